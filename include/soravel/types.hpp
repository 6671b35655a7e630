// Enums and constants shared by every area of soravel.
#pragma once

namespace soravel {

enum class TaskType {
  FRAME_POSITION = 0,
  FRAME_ORIENTATION = 1,
  FRAME_POSE = 2,
  COM = 3,
  POSTURE = 4,
  JOINT = 5,
  CENTROIDAL_MOMENTUM = 6,
};

enum class TaskSolveMode { SCALE = 0, MIN_ERROR = 1, SCALE_ELASTIC = 2 };

enum class SolverStatus {
  SUCCESS = 0,
  INVALID_INPUT = 1,
  NUMERICAL_ERROR = 2,
  SHAPE_MISMATCH = 3,
  EMPTY_PROBLEM = 4,
  CONSTRAINT_BOUNDS_MISMATCH = 5,
  NON_FINITE_INPUT = 6,
  INFEASIBLE = 7,
  NO_PROGRESS = 8,
  COLLISION_VIOLATED = 9,
};

enum class TaskLayout { SPLIT = 0, MERGED = 1 };

enum class SolverRecoveryStage { PRIORITIZED = 0, WEIGHTED_FALLBACK = 1 };

enum class CollisionTuningMode { PRECISE = 0, BALANCED = 1, SPEED = 2 };

enum class ContactType { POINT_CONTACT = 0, RIGID_CONTACT = 1 };

enum class CollisionConstraintOutsidePolicy { REJECT = 0, RECOVER_NON_WORSENING = 1 };

enum class ComSupportPolygonOutsidePolicy { REJECT = 0, RECOVER_NON_WORSENING = 1 };

enum class AccelerationCollisionRegime {
  UNKNOWN = 0,
  STRICT_INTERIOR = 1,
  EXACT_FLOOR = 2,
  BELOW_LIMIT_RECOVERY = 3,
};

// Finite magnitude that stands in for an absent side of a bounded hard row.
inline constexpr double kFiniteBackendBound = 1e10;

}  // namespace soravel
