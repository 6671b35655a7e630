// What the road of one single-target position step hands to its finish.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kinematics/position_step/position_step_recovery.hpp"
#include "kinematics/position_step/position_step_support.hpp"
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

  // One target of least_error_step: its task, its error and command at the start, and whether
  // its level minimises its error (a lower target keeps its mode and command).
  struct TargetCommand {
    Task* task = nullptr;
    Eigen::VectorXd error;
    Eigen::VectorXd velocity;
    bool least_error = true;
  };
  // Where the call's own step ends farther from its targets, the limits may still hold a step
  // that ends nearer: the velocity of this cycle's joint box (velocity limits, acceleration
  // window, position limits, within the outer limit's box) whose linearised end is nearest the
  // least-error targets by the step's measure (sum of position and rotation error norms),
  // realised by one velocity solve at current_q with those targets' SCALE levels in MIN_ERROR
  // under every row (the joints it holds on a bound of zero held still), then the outer
  // acceleration limit. Modes and commands are put back. Its first scale is the share of the
  // commanded rate the motion realises. candidate_q receives the motion; none when the solve
  // gave no usable velocity or the motion breaks the acceleration window. Under collision
  // avoidance the motion passes the road's own collision acceptance, and none where that undoes
  // it, the outer limit cannot certify its brake or it ends inside the collision margin.
  static std::optional<VelocitySolverResult> least_error_step(
      KinematicsSolver& solver, const Eigen::VectorXd& current_q, double dt,
      const std::vector<TargetCommand>& targets, const std::vector<int>& locked,
      const std::optional<TorsoPoseConstraintOptions>& torso,
      const std::vector<PositionStepPriorityConstraintSpec>& specs,
      const PositionStepOptions& options, const Eigen::VectorXd& previous_velocity,
      Eigen::VectorXd& candidate_q);
  // The call's result replaced by least_error_step's where that ends nearer the target than the
  // call started (as position_step_moved_away reads it), SUCCESS; false (nothing changed but
  // the model's configuration, put back at the result's) where it does not. `cause`: what it
  // replaces (the message says so).
  static bool take_least_error_step(KinematicsSolver& solver, PositionStepSingleCall& call,
                                    PositionIKResult& result,
                                    detail::LeastErrorCause cause = detail::LeastErrorCause::ENDED_FARTHER);

  // apply_position_step_outer_acceleration_limit, telling how the limit ended; none where it
  // does not apply (candidate_q and the model then untouched).
  static std::optional<detail::OuterStepEnd> limit_outer_step(
      KinematicsSolver& solver, const Eigen::VectorXd& current_q, const Eigen::VectorXd& previous_velocity,
      const PositionStepOptions& options, double dt, Eigen::VectorXd& candidate_q);
  // The outer limit's settings for this call (limits, backend, position-limit intervals).
  static detail::OuterStepSettings outer_step_settings(KinematicsSolver& solver, const PositionStepOptions& options,
                                                       double dt);
  // The box of velocities the outer limit keeps a candidate in (velocity limits, the acceleration
  // window about previous_velocity, the position limits' braking intervals); false where it does
  // not apply.
  static bool outer_step_box(KinematicsSolver& solver, const Eigen::VectorXd& current_q,
                             const Eigen::VectorXd& previous_velocity, const PositionStepOptions& options,
                             double dt, Eigen::VectorXd& lower, Eigen::VectorXd& upper);
  // compute_position_step_continuity_brake; *uncertified (when given) tells whether the brake
  // is one the outer limit could not show to keep collision distance.
  static bool continuity_brake(KinematicsSolver& solver, const Eigen::VectorXd& current_q,
                               const Eigen::VectorXd& previous_velocity, const PositionStepOptions& options,
                               double dt, Eigen::VectorXd& braked_q, bool* uncertified);
  // The velocity limit of every joint the position step's boxes keep: the model's where finite
  // and positive, else +inf, replaced by the caller's override where one is set, as the
  // velocity solve replaces it.
  static Eigen::VectorXd position_step_velocity_limits(const KinematicsSolver& solver);
};

}  // namespace soravel
