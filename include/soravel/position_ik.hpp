// Records of the position-level solves of KinematicsSolver: the options of solve_position and
// solve_position_step, and the result every position-level solve returns. Included by
// kinematics_solver.hpp, so either header gives the whole interface.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "soravel/types.hpp"

namespace soravel {

// Settings of KinematicsSolver::solve_position and solve_position_in_tcp.
struct PositionIKOptions {
  double position_tolerance = 1e-3;
  double orientation_tolerance = 1e-3;
  int max_iterations = 100;
  double dt = 0.01;
  double stagnation_tolerance = 1e-6;
  int stagnation_iterations = 5;
  bool classify_stagnation_as_no_progress = true;
  bool limit_change_from_seed = false;
  std::optional<Eigen::VectorXd> nullspace_bias;
  double nullspace_gain = 0.1;
  std::vector<int> nullspace_active_joints;
  std::optional<Eigen::VectorXd> nullspace_joint_weights;
  TorsoPoseConstraintOptions torso_constraint;
  double max_linear_step = 0.3;
  double max_angular_step = 0.3;
  double position_gain = 1.0;
  double orientation_gain = 1.0;
  TaskSolveMode primary_solve_mode = TaskSolveMode::SCALE;
  bool primary_allow_min_error_fallback = false;
  std::vector<int> excluded_joint_indices;
  bool stall_recovery = false;
  bool elastic_band = false;
  // Restarts, off by default. When a pass finds the loop stagnated, or random_restart_after
  // passes (> 0) have gone by since the last start without converging, the loop starts over
  // from a configuration drawn uniformly from the middle 80 % of each joint's position range
  // (joints without finite limits and excluded joints keep the seed's value), at most
  // random_restarts times. The draw is repeatable: each call seeds its generator with random_restart_seed. A
  // restart counts as the pass's step; max_iterations bounds all passes together. When the last
  // start does not converge, the call returns the best configuration of all starts. Restarts
  // are never taken with limit_change_from_seed, contact frames, a collision or centre-of-mass
  // constraint, or torso pose bounds: each of these ties the answer to the seed.
  int random_restarts = 0;
  int random_restart_after = 0;
  std::uint32_t random_restart_seed = 0;
};

// Settings of both KinematicsSolver::solve_position_step overloads.
struct PositionStepOptions {
  double position_gain = 1.0;
  double orientation_gain = 1.0;
  int max_steps = 1;
  double dt = -1.0;  // <= 0: the solver's own time step
  Eigen::VectorXd current_joint_velocity;
  double max_linear_speed = 0.0;  // <= 0: unlimited, as the two limits below
  double max_angular_speed = 0.0;
  double max_configuration_step_norm = 0.0;
  std::string continuity_reference_frame;
  std::int64_t continuity_command_revision = -1;
  TorsoPoseConstraintOptions torso_constraint;
  std::vector<int> excluded_joint_indices;
  std::vector<int> locked_joint_indices;
  std::vector<int> integration_zero_velocity_indices;
  bool stall_recovery = false;
  bool elastic_band = false;
  bool limit_change_from_seed = false;
  int no_progress_max_steps = 0;
  double no_progress_error_tolerance = 1e-8;
  double no_progress_dq_norm_tolerance = 1e-8;
  bool adaptive_dt = false;
  double adaptive_dt_max_scale = 5.0;
  double adaptive_dt_reference_distance = 0.05;
  TaskSolveMode primary_solve_mode = TaskSolveMode::SCALE;
  bool primary_allow_min_error_fallback = false;
  std::vector<int> preferred_locked_joint_indices;
  TaskSolveMode preferred_lock_solve_mode = TaskSolveMode::MIN_ERROR;
  double preferred_lock_tracking_tolerance = 0.035;
  double preferred_lock_orientation_tolerance = 0.25;
  double preferred_lock_max_step_norm = 0.35;
  double preferred_lock_min_error_reduction_ratio = 0.02;
};

// Result of every position-level solve. Like its base, a fresh record reads INVALID_INPUT until
// a solve sets the status.
struct PositionIKResult : VelocitySolverResult {
  Eigen::VectorXd q_solution;
  Eigen::Matrix4d achieved_pose = Eigen::Matrix4d::Identity();
  double position_error = 0.0;
  double orientation_error = 0.0;
  int iterations_used = 0;
  std::vector<double> position_error_trace;
  std::vector<double> orientation_error_trace;
  int collision_rejection_count = 0;
  int stall_escape_count = 0;
  bool position_step_hold_active = false;
};

// True when every entry of indices lies in [0, nv); otherwise false, with the first bad entry
// named in *message (when given).
bool validate_nv_index_list(const std::vector<int>& indices, int nv, const std::string& list_name,
                            std::string* message = nullptr);

// The index lists and scalar gates of a position step, checked in a fixed order; the first
// failure is described in *message (when given).
bool validate_position_step_options(const PositionStepOptions& options, int nv,
                                    std::string* message = nullptr);

inline PositionStepOptions KinematicsSolver::make_position_step_options() const {
  PositionStepOptions options;
  options.max_steps = runtime_config_.position_step_max_steps;
  options.adaptive_dt = runtime_config_.adaptive_dt;
  options.adaptive_dt_max_scale = runtime_config_.adaptive_dt_max_scale;
  options.adaptive_dt_reference_distance = runtime_config_.adaptive_dt_reference_distance;
  return options;
}

}  // namespace soravel
