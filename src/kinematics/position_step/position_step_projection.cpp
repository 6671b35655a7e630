// Task metric projection of the position step: a candidate limited joint by joint no longer moves
// the tasks as planned, so every active task is given the task-space image of a blend of the
// candidate's and a reference velocity, and one velocity solve realises them in priority order.
#include <algorithm>
#include <cmath>

#include "kinematics/position_ik/position_limits.hpp"
#include "kinematics/restore_on_exit.hpp"
#include "soravel/position_ik.hpp"

namespace soravel {

namespace {

// Compared with squared norms, so it corresponds to a length of 1e-6.
constexpr double kZeroSquared = 1e-12;

}  // namespace

// Weight of the candidate's image in the blend: 1 follows the limited candidate, 0 the reference
// velocity. A target that has moved since the last signature gets 1, a resting one 0, and pure
// orientation tasks 0.
double KinematicsSolver::position_step_task_terminal_prediction_weight(
    const Task& task, const Eigen::VectorXd& error) const {
  if (task.getType() == TaskType::FRAME_ORIENTATION) return 0.0;
  const auto motion = position_step_target_motion.find(task.getName());
  if (motion != position_step_target_motion.end()) {
    const double m = motion->second.translation_change;
    // Non-finite target motion is stored as infinity and counts as moved.
    if (!std::isfinite(m)) return 1.0;
    if (m <= 0.0 || m <= 1e-9) return 0.0;
    if (m >= 1e-6) return 1.0;
    const double t = (m - 1e-9) / 9.99e-7;
    // Cubic ramp between 1e-9 and 1e-6 without a jump or kink at the ends. For m = 5.005e-7, t is
    // 0.5 and the weight (3 - 1) * 0.25 = 0.5.
    return (3.0 - 2.0 * t) * t * t;
  }
  // Without a motion record a pose task is judged by its position error instead.
  if (task.getType() == TaskType::FRAME_POSE && error.size() > 5)
    return error.head<3>().squaredNorm() > kZeroSquared ? 1.0 : 0.0;
  return 1.0;
}

// Reads candidate_q as the planned motion and overwrites it with the projected one. On nullopt
// candidate_q is unchanged, though the robot may already stand at current_q; with a result the
// robot stands at candidate_q. The target velocities written to the tasks stay in place
// afterwards.
std::optional<VelocitySolverResult> KinematicsSolver::apply_position_step_task_metric_projection(
    const Eigen::VectorXd& current_q, double dt, const Eigen::VectorXd& reference_velocity,
    const std::vector<int>& locked_indices,
    const std::optional<TorsoPoseConstraintOptions>& torso_constraint,
    const std::vector<PositionStepPriorityConstraintSpec>& priority_specs,
    const Eigen::VectorXd& current_joint_velocity, Eigen::VectorXd& candidate_q) {
  const int nq = robot_->nq();
  const int nv = robot_->nv();
  if (!acceleration_limits_enabled || current_q.size() != nq || candidate_q.size() != nq)
    return std::nullopt;
  const Eigen::VectorXd dq = robot_->difference(current_q, candidate_q);
  const bool step_usable = dq.allFinite() && dq.squaredNorm() > kZeroSquared;
  const bool reference_usable = reference_velocity.size() == nv && reference_velocity.allFinite() &&
                                reference_velocity.squaredNorm() > kZeroSquared;
  if (!step_usable && !reference_usable) return std::nullopt;

  const double dt_e = std::max(1e-9, dt);
  // The solver's current joint velocity is put back on every exit from here on.
  detail::RestoreOnExit<std::optional<Eigen::VectorXd>> current_velocity(position_step_current_dq);
  if (current_joint_velocity.size() == nv)
    position_step_current_dq = current_joint_velocity;
  else
    position_step_current_dq.reset();

  // If only one of the two velocities is usable it fills both roles, so the blend reduces to its
  // image whatever the weight.
  const Eigen::VectorXd v_step = step_usable ? Eigen::VectorXd(dq / dt_e) : reference_velocity;
  const Eigen::VectorXd v_target = reference_usable ? reference_velocity : v_step;
  robot_->update_configuration(current_q);

  bool processed = false;
  for (const std::shared_ptr<Task>& task : tasks_) {
    if (!task || !task->active) continue;
    // The Jacobian and velocity command must belong to current_q, so the robot is set there before
    // this loop.
    task->update(*robot_);
    const Eigen::MatrixXd J = task->getJacobian();
    const Eigen::VectorXd e = task->getVelocity();
    if (J.cols() != nv || J.rows() == 0 || e.size() != J.rows()) continue;
    const Eigen::VectorXd a = J * v_step;
    const Eigen::VectorXd b = J * v_target;
    if (!a.allFinite() || !b.allFinite()) continue;
    Eigen::VectorXd c = Eigen::VectorXd::Zero(J.rows());
    const double w = position_step_task_terminal_prediction_weight(*task, task->getError());
    // With a = 0.10, b = 0.20 and w = 0.5 the blended component is 0.15.
    const Eigen::VectorXd d = b + w * (a - b);
    const PositionStepPriorityConstraintSpec* spec = nullptr;
    for (const PositionStepPriorityConstraintSpec& candidate : priority_specs)
      if (candidate.task.get() == task.get()) {
        spec = &candidate;
        break;
      }
    const Eigen::Index n = c.size();
    if (task->getType() == TaskType::FRAME_POSE && n == 6) {
      // A part gets a command only if the task itself asks for motion. A position command brings
      // the orientation part along, but an orientation command alone leaves the position part at
      // zero, so the solve holds the position.
      if (e.head<3>().squaredNorm() > kZeroSquared) {
        c.head<3>() = d.head<3>();
        c.tail<3>() = d.tail<3>();
      } else if (e.tail<3>().squaredNorm() > kZeroSquared) {
        c.tail<3>() = d.tail<3>();
      }
    } else if (e.squaredNorm() > kZeroSquared) {
      c = d;
    }
    // Parts with a positive priority tolerance take the task's own velocity instead of the blend,
    // so a constrained target keeps its original demand. Other parts keep the blend.
    if (spec) {
      if (n >= 6) {
        if (spec->position_tolerance > 0.0) c.head<3>() = e.head<3>();
        if (spec->orientation_tolerance > 0.0) c.tail<3>() = e.tail<3>();
      } else if (n >= 3) {
        const double tolerance = task->getType() == TaskType::FRAME_ORIENTATION
                                     ? spec->orientation_tolerance
                                     : spec->position_tolerance;
        if (tolerance > 0.0) c.head<3>() = e.head<3>();
      }
    }
    // The direct target velocity without a change of the task's counters.
    task->target_velocity = c;
    processed = true;
  }
  if (!processed) return std::nullopt;

  VelocitySolverResult r = solve_position_step_velocity(current_q, locked_indices, torso_constraint,
                                                        dt_e, priority_specs, true);
  // When the solve yields no finite velocity, candidate_q keeps its input value and the result is
  // still returned, so callers must check the velocities before using it.
  if (r.joint_velocities.size() == nv && r.joint_velocities.allFinite()) {
    candidate_q = robot_->integrate(current_q, r.joint_velocities, dt_e);
    if (position_limits_enabled) {
      const auto [lower, upper] = robot_->get_joint_limits();
      // Integration can overshoot a position limit; after this clamp candidate_q may no longer
      // match the returned velocity.
      detail::clamp_configuration_to_limits(candidate_q, lower, upper,
                                            velocity_to_config_index_cache(), nv);
    }
  }
  robot_->update_configuration(candidate_q);
  return r;
}

}  // namespace soravel
