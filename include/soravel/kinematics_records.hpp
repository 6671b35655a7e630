// Records of the kinematics solver: runtime configuration, torso options, task targets, pose task
// groups, the velocity result and the row blocks its constraint families produce.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "soravel/solver_records.hpp"
#include "soravel/tasks.hpp"
#include "soravel/types.hpp"

namespace soravel {

struct SolverRuntimeConfig {
  double damping = 0.1;
  int position_step_max_steps = 1;
  bool adaptive_dt = false;
  double adaptive_dt_max_scale = 5.0;
  double adaptive_dt_reference_distance = 0.05;
  bool joint_limit_non_worsening_enabled = false;
  double joint_limit_non_worsening_margin = 0.04;
  bool weighted_advisor_enabled = false;
  bool weighted_fallback_enabled = true;
  double advisor_position_weight_scale = 1.0;
  double advisor_orientation_weight_scale = 1.0;
  bool enable_advisor_scale_adapt = false;
  double advisor_scale_adapt_ki = 0.25;
  double advisor_scale_adapt_target_ratio = 0.5;
  double advisor_scale_min = 0.25;
  double advisor_scale_max = 8.0;
  double advisor_scale_epoch_s = 0.1;
  bool enable_auto_task_layout = false;
  double auto_layout_binding_threshold_high = 0.3;
  double auto_layout_binding_threshold_low = 0.15;
  int auto_layout_cooldown_ticks = 20;
};

// Field-by-field exact comparison (a NaN field never compares equal).
bool operator==(const SolverRuntimeConfig& a, const SolverRuntimeConfig& b);
inline bool operator!=(const SolverRuntimeConfig& a, const SolverRuntimeConfig& b) { return !(a == b); }

// Minimum velocity headroom kept away from nearby limits.
struct VelocityBoxHeadroomPolicy {
  bool enabled = false;
  double fraction = 0.1;
  double activation_margin = 0.01;
};

// Torso orientation objective and 6D torso pose bounds of the position solvers.
struct TorsoPoseConstraintOptions {
  bool enabled = false;
  std::string frame_name;
  std::optional<Eigen::Matrix3d> target_orientation;
  Eigen::Vector3d orientation_mask = Eigen::Vector3d(1.0, 1.0, 0.0);
  double orientation_gain = 1.0;
  std::optional<Eigen::Matrix4d> pose_bounds_reference_pose;
  std::optional<Eigen::VectorXd> pose_lower_bounds;
  std::optional<Eigen::VectorXd> pose_upper_bounds;
  Eigen::VectorXd pose_axis_mask = Eigen::VectorXd::Ones(6);
  Eigen::VectorXd velocity_limits = Eigen::VectorXd::Constant(6, 0.5);
  Eigen::VectorXd acceleration_limits = Eigen::VectorXd::Ones(6);
  VelocityBoxHeadroomPolicy velocity_box_headroom;
  bool pose_bound_softening_enabled = false;
  double pose_bound_softening_fraction = 0.1;
};

// One target of the multi-target position step.
struct TaskTarget {
  std::string task_name;
  Eigen::Matrix4d target_pose = Eigen::Matrix4d::Identity();
  double position_gain = 1.0;
  double orientation_gain = 1.0;
  Eigen::Matrix4d secondary_target_pose = Eigen::Matrix4d::Identity();
  bool has_secondary_target_pose = false;
  double priority_position_tolerance = -1.0;
  double priority_orientation_tolerance = -1.0;

  TaskTarget() = default;
  TaskTarget(std::string name, const Eigen::Matrix4d& pose, double pos_gain = 1.0,
             double ori_gain = 1.0)
      : task_name(std::move(name)), target_pose(pose), position_gain(pos_gain),
        orientation_gain(ori_gain) {}

  static TaskTarget from_se3(const std::string& task_name, const SE3& target_pose,
                             double position_gain = 1.0, double orientation_gain = 1.0) {
    return TaskTarget(task_name, target_pose.toHomogeneousMatrix(), position_gain, orientation_gain);
  }
  static TaskTarget from_se3_pair(const std::string& task_name, const SE3& target_pose,
                                  const SE3& secondary_target_pose, double position_gain = 1.0,
                                  double orientation_gain = 1.0) {
    TaskTarget target(task_name, target_pose.toHomogeneousMatrix(), position_gain, orientation_gain);
    target.secondary_target_pose = secondary_target_pose.toHomogeneousMatrix();
    target.has_secondary_target_pose = true;
    return target;
  }
};

// One tool frame driven by a merged pose task, a split position/orientation pair, or all three
// with automatic switching. Made only by KinematicsSolver::add_pose_task_group. In the merged
// mode the single pose task sits in the position slot.
struct PoseTaskGroup {
  std::string name;
  std::string tcp_frame;
  int base_priority = 0;
  int rotation_priority_offset = 0;
  bool merged_pose = false;
  bool auto_switch = false;
  TaskLayout auto_layout = TaskLayout::MERGED;
  std::shared_ptr<FrameTask> position_task;
  std::shared_ptr<FrameTask> orientation_task;
  std::shared_ptr<FrameTask> merged_task;
  Eigen::Matrix4d last_target = Eigen::Matrix4d::Identity();
  double last_position_gain = 1.0;
  double last_rotation_gain = 1.0;
  bool target_set = false;

  TaskLayout current_layout() const {
    if (auto_switch) return auto_layout;
    return merged_pose ? TaskLayout::MERGED : TaskLayout::SPLIT;
  }

  void set_active(bool active) {
    if (!auto_switch) {
      if (position_task) position_task->active = active;
      if (orientation_task) orientation_task->active = active;
      return;
    }
    const bool merged = active && auto_layout == TaskLayout::MERGED;
    const bool split = active && auto_layout != TaskLayout::MERGED;
    if (merged_task) merged_task->active = merged;
    if (position_task) position_task->active = split;
    if (orientation_task) orientation_task->active = split;
  }

  void set_solve_mode(TaskSolveMode mode) {
    for (const auto* slot : {&position_task, &orientation_task, &merged_task})
      if (*slot) (*slot)->solve_mode = mode;
  }

  void set_allow_min_error_fallback(bool allow) {
    for (const auto* slot : {&position_task, &orientation_task, &merged_task})
      if (*slot) (*slot)->allow_min_error_fallback = allow;
  }

  void set_target(const Eigen::Matrix4d& target_pose, double position_gain, double rotation_gain) {
    last_target = target_pose;
    last_position_gain = position_gain;
    last_rotation_gain = rotation_gain;
    target_set = true;
  }

  std::vector<TaskTarget> task_targets() const {
    if (!target_set)
      throw std::runtime_error("PoseTaskGroup '" + name +
                               "': set_target() must be called before task_targets()");
    std::vector<TaskTarget> targets;
    const auto add = [&](const std::shared_ptr<FrameTask>& task, double pos_gain, double ori_gain) {
      TaskTarget target(task ? task->name : std::string(), last_target, pos_gain, ori_gain);
      targets.push_back(std::move(target));
    };
    if (auto_switch) {
      add(merged_task, last_position_gain, last_rotation_gain);
      add(position_task, last_position_gain, 0.0);
      add(orientation_task, 0.0, last_rotation_gain);
    } else if (merged_pose) {
      add(position_task, last_position_gain, last_rotation_gain);
    } else {
      add(position_task, last_position_gain, 0.0);
      add(orientation_task, 0.0, last_rotation_gain);
    }
    return targets;
  }
};

// Result of one velocity solve: the backend result extended by the accepted joint velocity and
// the solve's diagnostics. Starts as the default velocity result (status INVALID_INPUT).
struct VelocitySolverResult : SolverResult {
  VelocitySolverResult() { status = SolverStatus::INVALID_INPUT; }

  std::vector<int> saturated_joints;
  bool limits_applied = false;
  Eigen::VectorXd joint_velocities;
  double pinocchio_kinematics_time_ms = 0.0;
  double collision_constraint_time_ms = 0.0;
  double task_update_time_ms = 0.0;
  double solver_computation_time_ms = 0.0;
  double constraint_setup_time_ms = 0.0;
  std::size_t collision_pairs_considered = 0;
  std::size_t collision_exact_distance_queries = 0;
  std::size_t collision_bound_culled_pairs = 0;
  bool collision_budget_exhausted = false;
  std::size_t collision_sphere_culled_pairs = 0;
  bool weighted_advisory_available = false;
  bool weighted_fallback_used = false;
  double weighted_advisory_v_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_pos_task_error_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_ori_task_error_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_condition_number = std::numeric_limits<double>::quiet_NaN();
  double advisor_position_weight_scale_current = 1.0;
  bool advisor_scale_adapt_active = false;
  TaskLayout active_task_layout = TaskLayout::SPLIT;
  SolverRecoveryStage recovery_stage = SolverRecoveryStage::PRIORITIZED;
  double binding_score = 0.0;
  // Filled by the position step only.
  bool preferred_lock_attempted = false;
  bool preferred_lock_used = false;
  bool preferred_lock_fallback_used = false;
  SolverStatus preferred_lock_candidate_status = SolverStatus::INVALID_INPUT;
  double preferred_lock_candidate_position_error = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_orientation_error = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_step_norm = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_time_ms = 0.0;
};

// Optional row block lower <= C dq <= upper of one velocity-level constraint family. A nonzero
// row tag marks a row whose normal is removed from the objective Jacobians.
struct VelocityConstraintRows {
  Eigen::MatrixXd C;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  std::vector<int> row_tags;
};

// Outcome of a capture-point or velocity-ZMP evaluation: the point in the support plane, the
// slack b_i - n_i . point of every half-plane (positive inside) and, for the ZMP, the vertical
// support force.
struct SupportPointEvaluation {
  SolverStatus status = SolverStatus::SUCCESS;
  std::string message;
  Eigen::Vector2d point = Eigen::Vector2d::Zero();
  Eigen::VectorXd slacks;
  double force_z = std::numeric_limits<double>::quiet_NaN();
};

// One-sided rows that keep joints from moving further into a position limit. Each row of C has a
// single +1 (lower limit) or -1 (upper limit) in the joint's column; upper is kFiniteBackendBound.
// A repairable row may have its violations repaired inside a level's null space.
struct JointLimitNonWorseningRows {
  Eigen::MatrixXd C;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  std::vector<bool> repairable;
};

// Collision rows of one velocity solve, one row per protected pair: row r times dq is the rate
// of that pair's distance. The closest fields describe the pair of row 0.
struct CollisionConstraintRows {
  Eigen::MatrixXd C;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  double closest_distance = std::numeric_limits<double>::infinity();
  std::string object_a;
  std::string object_b;
  Eigen::Vector3d point_a_world = Eigen::Vector3d::Zero();
  Eigen::Vector3d point_b_world = Eigen::Vector3d::Zero();
};

// The same rows with the row time step they were built for, for acceleration-level callers.
struct LinearizedCollisionConstraint {
  Eigen::MatrixXd C;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  double row_dt = 0.0;
  double closest_distance = std::numeric_limits<double>::infinity();
  std::string object_a;
  std::string object_b;
  Eigen::Vector3d point_a_world = Eigen::Vector3d::Zero();
  Eigen::Vector3d point_b_world = Eigen::Vector3d::Zero();
};

// Outcome of KinematicsSolver::validate_collision_samples. The counts stand as far as the call
// got; the failing fields name the sample (1-based) and pair of a failed check.
struct CollisionSampleValidationResult {
  SolverStatus status = SolverStatus::SUCCESS;
  std::string message;
  bool valid = false;
  std::uint64_t samples = 0;
  std::uint64_t allowed_pairs = 0;
  std::uint64_t pairs_checked = 0;
  std::uint64_t exact_queries = 0;
  std::uint64_t initial_exact_queries = 0;
  std::uint64_t sample_exact_queries = 0;
  std::uint64_t conservative_checks = 0;
  std::uint64_t conservative_certified_pairs = 0;
  std::uint64_t kinematics_updates = 0;
  std::uint64_t geometry_updates = 0;
  bool initial_certificate_reused = false;
  std::uint64_t failing_sample = 0;
  std::uint64_t failing_pair = ~std::uint64_t{0};
  std::uint64_t failing_collision_pair = ~std::uint64_t{0};
  std::string failing_pair_key;
};

}  // namespace soravel
