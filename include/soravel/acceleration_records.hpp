// Records of the acceleration solver: the row carriers of the acceleration level, the per-call
// options with the requests they hold, and the result with its diagnostics. Plain values:
// nothing is validated on construction, a solve checks what it reads.
//
// Row i of an AffineAccelerationConstraint means
//   lower_i <= (coefficient_matrix * qdd + affine_bias)_i <= upper_i
// on the sides whose active flag is set. An empty flag list makes every side of that kind active,
// wherever the record is read (stacking, validation, acceptance).
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "soravel/constraint_definitions.hpp"
#include "soravel/solver_records.hpp"
#include "soravel/types.hpp"

namespace soravel {

struct AffineAccelerationConstraint {
  std::string source_id;
  Eigen::MatrixXd coefficient_matrix;  // k x nv
  Eigen::VectorXd affine_bias;         // k
  Eigen::VectorXd lower_bounds;        // k, read only where active
  Eigen::VectorXd upper_bounds;        // k, read only where active
  std::vector<bool> lower_bound_active;  // k, or empty for all active
  std::vector<bool> upper_bound_active;  // k, or empty for all active
};

// The same layout bounding a next-step value with A frozen at the current state: row i bounds
// (A qd)_i + dt (A qdd + b)_i, that is A applied to the next velocity qd + dt qdd plus dt times the
// acceleration-level offset b.
struct FrozenNextVelocityConstraint {
  std::string source_id;
  Eigen::MatrixXd coefficient_matrix;  // k x nv
  Eigen::VectorXd affine_bias;
  Eigen::VectorXd lower_bounds;
  Eigen::VectorXd upper_bounds;
  std::vector<bool> lower_bound_active;
  std::vector<bool> upper_bound_active;
};

// Joint effort limits as hard rows: -limits <= M(q) qdd + bias(q, qd) <= limits.
struct EffortConstraintOptions {
  std::optional<Eigen::VectorXd> limits_override;  // nv; absent: the model's effort limits
  double margin_fraction = 0.0;                    // limits scaled by (1 - margin), in [0, 1)
};

// Bounds on the physical centroidal momentum rate Ag qdd + dAg qd (linear rows first).
struct CentroidalMomentumRateBounds {
  std::string source_id;
  Eigen::VectorXd lower_bounds;          // 6
  Eigen::VectorXd upper_bounds;          // 6
  std::vector<bool> axis_mask;           // 6, or empty for all six
  std::vector<bool> lower_bound_active;  // 6
  std::vector<bool> upper_bound_active;  // 6
};

// A contact frame held still: its acceleration J qdd + dJ qd is held at zero, or at -v / dt when
// it moves at v = J qd (the drift a step leaves), which brings it to rest within the step; where
// no acceleration does that within the other rows, between -v / dt and zero (it slows, at worst
// keeps its velocity). Near a singular pose of the chain holding the frame, where holding it at
// the step's end would take more than a tenth of the acceleration limits, the step is solved
// again with that chain's speed capped. The three linear rows of a point contact, all six rows
// of a rigid one.
struct ContactAccelerationConstraint {
  std::string source_id;
  std::string frame_name;
  ContactType type = ContactType::RIGID_CONTACT;
};

// Bounds on a registered active task's physical acceleration J_phys qdd + dJ qd, row by row.
struct TaskAccelerationBounds {
  std::string source_id;
  std::string task_name;
  Eigen::VectorXd lower_bounds;
  Eigen::VectorXd upper_bounds;
  std::vector<bool> lower_bound_active;  // empty: every lower side applies
  std::vector<bool> upper_bound_active;  // empty: every upper side applies
};

// Soft objective on the selected axes of the centroidal momentum rate:
// hdot ~ proportional_gain (h_target - h) + hdot_feedforward.
struct CentroidalMomentumRateObjective {
  std::string source_id;
  Eigen::VectorXd h_target;                                 // 6, linear then angular
  Eigen::VectorXd hdot_feedforward = Eigen::VectorXd::Zero(6);  // 6
  double proportional_gain = 0.0;
  std::vector<bool> axis_mask;  // 6, or empty for all six
  int priority = 0;
  TaskSolveMode solve_mode = TaskSolveMode::SCALE;  // SCALE or MIN_ERROR
  bool allow_min_error_fallback = false;
};

// The solve looks for y with qdd = reference_acceleration + S y, S a positive diagonal from the
// metric, so that least-norm preferences act on the metric-weighted deviation from the reference.
struct GeneralizedAccelerationAllocation {
  Eigen::VectorXd metric_diagonal;         // nv, finite, > 0
  Eigen::VectorXd reference_acceleration;  // nv, finite
};

struct AccelerationSolveOptions {
  std::optional<Eigen::VectorXd> acceleration_limits_override;  // nv
  bool apply_velocity_limits = true;
  bool apply_position_limits = true;
  bool allow_state_box_task_fallback = true;
  bool collect_task_diagnostics = true;
  std::optional<GeneralizedAccelerationAllocation> generalized_acceleration_allocation;
  std::optional<EffortConstraintOptions> effort_constraints;
  std::vector<AffineAccelerationConstraint> affine_constraints;
  std::vector<FrozenNextVelocityConstraint> frozen_next_velocity_constraints;
  std::vector<TaskAccelerationBounds> task_acceleration_bounds;
  std::vector<CentroidalMomentumRateObjective> centroidal_momentum_rate_objectives;
  std::vector<CentroidalMomentumRateBounds> centroidal_momentum_rate_bounds;
  std::vector<ContactAccelerationConstraint> contact_acceleration_constraints;
  std::vector<TightPointAccelerationConstraint> tight_point_constraints;
  std::vector<TightFramePoseAccelerationConstraint> tight_frame_pose_constraints;
  std::vector<RelativePoseAccelerationConstraint> relative_pose_constraints;
  std::vector<TorsoPoseBoundAccelerationConstraint> torso_pose_bound_constraints;
  std::vector<ComSupportPolygonAccelerationConstraint> com_support_polygon_constraints;
  std::vector<CapturePointAccelerationConstraint> capture_point_constraints;
  std::vector<ZmpAccelerationConstraint> zmp_constraints;
  std::vector<int> zero_acceleration_joint_indices;
  std::vector<int> zero_next_velocity_joint_indices;
  std::vector<int> fixed_current_position_joint_indices;
};

// AccelerationSolver::solve_with_velocity_collision: the number of configurations along the step
// (the last one its end) that the kinematics solver validates, in [1, 1024].
inline constexpr int kVelocityCollisionLiftMaxSubsteps = 1024;
struct VelocityCollisionLiftOptions {
  int validation_substeps = 1;
};

struct AccelerationTaskDiagnostics {
  std::string task_name;
  Eigen::VectorXd reference_acceleration;  // a_ref
  Eigen::VectorXd jacobian_bias;           // dJ qd
  Eigen::VectorXd achieved_acceleration;   // J_phys qdd, without the bias
  Eigen::VectorXd residual;                // achieved + bias - reference
  double scale = 1.0;
  TaskSolveMode effective_mode = TaskSolveMode::SCALE;
  bool used_min_error_fallback = false;
};

struct CentroidalMomentumRateDiagnostics {
  std::string source_id;
  Eigen::VectorXd target_momentum;
  Eigen::VectorXd reference_momentum_rate;
  Eigen::VectorXd current_momentum;
  Eigen::VectorXd bias_momentum_rate;      // dAg qd
  Eigen::VectorXd achieved_momentum_rate;  // Ag qdd + dAg qd
  Eigen::VectorXd residual;                // achieved - reference, all six axes
  std::vector<bool> selected_axes;
  double scale = 1.0;
  TaskSolveMode effective_mode = TaskSolveMode::SCALE;
  bool used_min_error_fallback = false;
};

struct AccelerationAllocationDiagnostics {
  bool applied = false;
  Eigen::VectorXd physical_metric_diagonal;
  Eigen::VectorXd reference_acceleration;
  Eigen::VectorXd weighted_physical_residual;  // sqrt(metric) (qdd - reference)
  double objective_value = 0.0;                // half its squared norm
};

// One selected sphere pair of the native collision constraint.
struct AccelerationAnalyticCollisionPairDiagnostics {
  std::uint64_t pair_index = 0;
  std::string pair_key;
  std::string object_a;
  std::string object_b;
  AccelerationCollisionRegime regime = AccelerationCollisionRegime::UNKNOWN;
  double minimum_distance = 0.0;
  double current_signed_distance = 0.0;
  double current_signed_distance_lower_bound = 0.0;
  double current_signed_distance_upper_bound = 0.0;
  double current_rate_lower_bound = 0.0;
  double current_rate_upper_bound = 0.0;
  double endpoint_signed_distance_lower_bound = 0.0;
  double lowest_path_signed_distance_lower_bound = 0.0;
  bool state_rate_shaping_active = false;
  bool braking_witness_required = false;
  bool step_certified = false;
};

// solution holds the accepted joint acceleration; per-task arrays hold one entry per task in
// level order. A failed solve carries no accepted motion.
struct AccelerationSolverResult : SolverResult {
  double preprocessing_time_ms = 0.0;
  double backend_computation_time_ms = 0.0;
  double postprocessing_time_ms = 0.0;
  Eigen::VectorXd joint_accelerations;
  Eigen::VectorXd joint_velocities_next;
  Eigen::VectorXd q_solution;
  bool acceleration_limits_applied = false;
  bool state_box_task_fallback_applied = false;
  std::vector<int> saturated_acceleration_indices;
  std::vector<int> saturated_velocity_indices;
  std::vector<int> saturated_position_indices;
  Eigen::VectorXd predicted_torques;
  bool effort_limits_applied = false;
  std::vector<int> saturated_effort_indices;
  std::vector<AccelerationTaskDiagnostics> task_diagnostics;
  AccelerationAllocationDiagnostics allocation_diagnostics;
  std::vector<CentroidalMomentumRateDiagnostics> centroidal_momentum_rate_diagnostics;
  std::vector<CapturePointAccelerationDiagnostics> capture_point_diagnostics;
  std::vector<ZmpAccelerationDiagnostics> zmp_diagnostics;
  bool velocity_collision_lift_applied = false;
  bool collision_endpoint_validated = false;
  bool collision_step_certified = false;
  std::uint64_t collision_validation_samples = 0;
  std::uint64_t collision_validation_allowed_pairs = 0;
  std::uint64_t collision_validation_pairs_checked = 0;
  std::uint64_t collision_validation_exact_queries = 0;
  std::uint64_t collision_validation_initial_exact_queries = 0;
  std::uint64_t collision_validation_sample_exact_queries = 0;
  std::uint64_t collision_validation_conservative_checks = 0;
  std::uint64_t collision_validation_conservative_certified_pairs = 0;
  std::uint64_t collision_validation_kinematics_updates = 0;
  std::uint64_t collision_validation_geometry_updates = 0;
  bool collision_validation_initial_certificate_reused = false;
  std::uint64_t collision_lift_pairs_considered = 0;
  std::uint64_t collision_lift_row_pairs = 0;
  std::uint64_t collision_lift_row_exact_queries = 0;
  bool native_collision_constraint_applied = false;
  std::vector<AccelerationAnalyticCollisionPairDiagnostics> native_collision_diagnostics;
  std::uint64_t native_collision_pair_evaluations = 0;
  std::uint64_t native_collision_path_visited_nodes = 0;
  std::uint64_t native_collision_certified_intervals = 0;
};

}  // namespace soravel
