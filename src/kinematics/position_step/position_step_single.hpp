// What the road of one single-target position step hands to its finish.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kinematics/position_step/position_step_recovery.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/position_ik.hpp"
#include "soravel/tasks.hpp"

namespace soravel {

namespace detail {

// The commanded task velocity of a frame task's pose error and its raw error norm.
struct PositionStepCommand {
  Eigen::VectorXd velocity;
  double raw_error = 0.0;
};
// Gains and speed caps of the options on a 3-entry (position or orientation) or 6-entry (pose)
// error; none for any other size.
std::optional<PositionStepCommand> position_step_command(const Eigen::VectorXd& error, TaskType type,
                                                         const PositionStepOptions& options);

}  // namespace detail

struct KinematicsSolver::PositionStepSingleCall {
  PositionStepSingleCall(const Eigen::VectorXd& current_q_in, const Eigen::Matrix4d& target_pose_in,
                         const std::string& task_name_in, const PositionStepOptions& options_in,
                         FrameTask& task_in)
      : current_q(current_q_in),
        target_pose(target_pose_in),
        task_name(task_name_in),
        options(options_in),
        task(task_in) {}

  const Eigen::VectorXd& current_q;
  const Eigen::Matrix4d& target_pose;
  const std::string& task_name;
  const PositionStepOptions& options;
  FrameTask& task;
  double dt = 0.01;  // the resolved time step
  Eigen::VectorXd entry_previous_velocity;
  std::vector<int> locked;
  std::optional<TorsoPoseConstraintOptions> torso;
  bool bookkeeping = false;

  // The loop's working state.
  Eigen::VectorXd q;
  int steps = 0;
  bool solved = false;  // at least one velocity solve completed
  VelocitySolverResult step_result;
  Eigen::VectorXd first_velocity;  // of the first solve, when it had nv finite entries
  // Time the motion from current_q to q covers: the loop's integrated steps, or one nominal
  // step once the finish replaces them by one.
  double elapsed = 0.0;
  double entry_error_sum = 0.0;
  std::pair<double, double> entry_errors{0.0, 0.0};
  double entry_raw_error = 0.0;
  bool no_progress = false;
  detail::PositionStepRecoveryState recovery;
};

}  // namespace soravel
