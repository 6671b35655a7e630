// State the kinematics solver carries between solves (position-step continuity, stall handler,
// elastic band, constraint configurations, objective level buffers) and the records its stages
// hand each other. KinematicsSolver names each of them under its own scope.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "soravel/solver_records.hpp"
#include "soravel/tasks.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

struct PositionStepTargetSignature {
  std::vector<std::string> keys;
  std::vector<Eigen::Matrix4d> target_poses;
  std::vector<Eigen::Matrix4d> canonical_poses;
  std::vector<double> values;
  std::int64_t continuity_command_revision = -1;
};

struct PositionStepTargetMotion {
  double translation_change = 0.0;
  double rotation_change = 0.0;
};

// The continuity merit window of the position step: progress of the target errors over the
// last steps, the reversal and growth counts, and the hold latch they drive.
struct PositionStepMeritWindow {
  double base_error = 0.0;
  bool started = false;
  int key = 0;
  bool key_set = false;
  std::optional<std::vector<double>> baseline_errors;
  double progress_sum = 0.0;
  int count = 0;
  std::optional<Eigen::VectorXd> previous_step;
  int reversals = 0;
  std::optional<std::vector<double>> previous_target_errors;
  int growth_count = 0;
  bool latched = false;
  bool release_on_progress = true;
};

struct StallHandlerState {
  bool enabled = false;
  int stall_threshold = 5;
  double stall_dq_threshold = 1e-5;
  double restore_rate = 0.005;
  double floor_fraction = 0.3;
  double relax_clearance = 0.02;
  double step_fraction = 0.1;
  double nominal_min_distance = 0.0;
  double current_min_distance = 0.0;
  int consecutive_stall_steps = 0;
  // Stalled multi-target position-step calls: grows with the consecutive count there, and is
  // not reset by a call that moves.
  int stalled_position_steps = 0;
  bool configured = false;
};

struct ElasticBandState {
  bool enabled = false;
  double delta_max = 0.05;
  double expand_rate = 0.01;
  double decay_rate = 0.2;
  int stall_threshold = 3;
  bool expand_only_saturated = true;
  Eigen::VectorXd deltas;
};

struct ComConstraintConfig {
  bool enabled = false;
  Eigen::MatrixXd support_polygon;
  double margin = 0.0;
  std::string frame_name = "world";
  double com_vel_max = 0.4;
  double com_acc_max = 0.1;
  bool use_acceleration_limits = true;
  double proximity_threshold = std::numeric_limits<double>::infinity();
  Eigen::MatrixXd normals;
  Eigen::VectorXd offsets;
};

// Capture point and velocity ZMP share this record.
struct SupportPointConstraintConfig {
  bool enabled = false;
  Eigen::MatrixXd support_polygon;
  double margin = 0.0;
  std::string frame_name = "world";
  double height = -1.0;
  double omega = -1.0;
  double gravity_z = -9.81;
  double fz_min = 1.0;
  Eigen::MatrixXd normals;
  Eigen::VectorXd offsets;
};

struct CentroidalMomentumBoundsConfig {
  bool enabled = false;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  Eigen::VectorXd axis_mask;
};

struct RelativePoseConstraintConfig {
  bool enabled = false;
  std::string frame_a;
  std::string frame_b;
  Eigen::VectorXd lower_bounds;
  Eigen::VectorXd upper_bounds;
  Eigen::VectorXd axis_mask;
};

struct LinearVelocityConstraintConfig {
  bool enabled = false;
  Eigen::MatrixXd C;
  Eigen::VectorXd lower_bounds;
  Eigen::VectorXd upper_bounds;
};

struct TightFramePoseConstraint {
  std::string frame_name;
  Eigen::Matrix3d target_rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d target_translation = Eigen::Vector3d::Zero();
  double position_epsilon = 0.0;
  double orientation_epsilon = 0.0;
  Eigen::VectorXd axis_mask = Eigen::VectorXd::Ones(6);
};

struct TightPointConstraint {
  std::string frame_name;
  Eigen::Vector3d target_point = Eigen::Vector3d::Zero();
  double position_epsilon = 0.0;
  Eigen::Vector3d axis_mask = Eigen::Vector3d::Ones();
};

struct CollisionConstraintConfig {
  bool enabled = true;
  double min_distance = 0.05;
  double upper_bound_distance = 10.0;
  double bound_margin = 1e-4;
  bool proximity_gated_activation_enabled = true;
  double activation_margin = 0.0;
  double activation_multiplier = 5.0;
  bool nearest_points_all_pairs = true;
  std::unordered_set<std::string> include_pairs;
  std::unordered_set<std::string> exclude_pairs;
  int max_constraints = 1;
};

// Distances of the sample validation's pairs at its last seed, with the keys under which they
// stay valid; dropped whenever the collision configuration moves.
struct CollisionValidationStateCertificate {
  Eigen::VectorXd seed;
  std::vector<double> distances;  // one per validation pair, in list order
  // The joints' world placements at the seed, from which the samples' travel is measured.
  std::vector<Eigen::Matrix3d> joint_rotations;
  std::vector<Eigen::Vector3d> joint_translations;
  const void* geometry_model = nullptr;
  std::uint64_t geometry_revision = 0;
  std::uint64_t cache_revision = 0;
  std::uint64_t configuration_revision = 0;
};
// One pair checked by the sample validation.
struct CollisionValidationPair {
  std::uint64_t pair_index = 0;
  std::uint64_t geometry_a = 0;
  std::uint64_t geometry_b = 0;
  std::string key;
};
// The pair distances evaluated at one configuration (exact, or a lower bound where the exact
// query was skipped; NaN outside the mask) with the joint placements there. Never changed once
// made; shared by pointer.
struct PostStepCollisionDistanceCertificate {
  Eigen::VectorXd configuration;
  std::vector<unsigned char> pair_mask;
  std::vector<double> pair_distances;
  std::vector<Eigen::Vector3d> joint_translations;
  std::vector<Eigen::Matrix3d> joint_rotations;
};

// The per-solve lists of objective levels and the group of equal-priority tasks being
// collected; their storage is reused from solve to solve.
struct ObjectiveLevels {
  std::vector<Eigen::VectorXd> goals;
  std::vector<Eigen::MatrixXd> jacobians;
  std::vector<ObjectiveSolveConfig> objective_configs;
  std::vector<std::shared_ptr<Task>> level_tasks;
  std::vector<bool> level_is_scale;
  std::vector<bool> level_is_elastic;
  std::vector<std::shared_ptr<Task>> priority_group;
  int current_priority = std::numeric_limits<int>::min();
  // Storage of the merged levels of the last solve, handed back to the next one's levels.
  std::vector<Eigen::VectorXd> spare_goals;
  std::vector<Eigen::MatrixXd> spare_jacobians;

  void clear();
  // Appends the level(s) of priority_group (one merged level for compatible modes, else one
  // level per task) and empties the group. nv is the Jacobian column count.
  void flush_priority_level(int nv);
};

// One run of the weighted advisor (constrained weighted solve on the solve's levels).
struct WeightedAdvisoryResult {
  bool available = false;
  Eigen::VectorXd velocity;
  double v_norm = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> objective_residual_norms;
  double condition_number = std::numeric_limits<double>::quiet_NaN();
  SolverStatus status = SolverStatus::INVALID_INPUT;
  std::string message;
};
// What the advisor reads of one velocity solve: its levels (or the preconditioning copies in
// their place), the stacked hard rows and the backend options.
struct WeightedAdvisorInputs {
  const std::vector<Eigen::VectorXd>& goals;
  const std::vector<Eigen::MatrixXd>& jacobians;
  const std::vector<ObjectiveSolveConfig>& objective_configs;
  const std::vector<std::shared_ptr<Task>>& level_tasks;
  const Eigen::MatrixXd& C;
  const Eigen::VectorXd& lower;
  const Eigen::VectorXd& upper;
  const PrioritizedSolveOptions& options;
};
// What a fallback candidate is checked against: the stacked hard rows, whether the solve has
// contact frames, its configuration and the integration step of the candidate.
struct WeightedFallbackCheck {
  const Eigen::MatrixXd& C;
  const Eigen::VectorXd& lower;
  const Eigen::VectorXd& upper;
  bool with_contacts;
  const Eigen::VectorXd& q;
  double step;
};

// The hard row row . dq >= bound that keeps a priority task's error within its tolerance.
struct PriorityToleranceRow {
  Eigen::VectorXd row;
  double bound = 0.0;
};

}  // namespace soravel::detail
