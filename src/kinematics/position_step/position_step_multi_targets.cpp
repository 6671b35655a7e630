// Targets of the multi-target position step: binding each target to its registered pose task,
// the priority levels, and the per-step commands, velocity solve and integration.
#include <algorithm>
#include <cmath>
#include <set>

#include "kinematics/position_ik/position_limits.hpp"
#include "kinematics/position_step/position_step_multi.hpp"
#include "kinematics/position_step/position_step_support.hpp"
#include "kinematics/velocity/solver_rows.hpp"
#include "soravel/position_ik.hpp"

namespace soravel {

// A non-positive options.dt falls back to the solver's own dt_. No target is looked up here:
// resolve_targets has to succeed before any method that indexes bindings and commands is used.
KinematicsSolver::MultiTargetPositionStep::MultiTargetPositionStep(
    KinematicsSolver& solver_, const Eigen::VectorXd& current_q_,
    const std::vector<TaskTarget>& targets_, const PositionStepOptions& options_)
    : solver(solver_), robot(*solver_.robot_), current_q(current_q_), targets(targets_),
      options(options_), nv(solver_.robot_->nv()),
      dt(options_.dt > 0.0 ? options_.dt : solver_.dt_),
      entry_previous_velocity(solver_.previous_joint_velocities) {}

// Keeps bindings[i] paired with targets[i], since the later loops index both with one i. The first
// unknown, null or unsupported task ends the call with an error text; bindings then holds only the
// targets before it and commands is not resized, so the step must not go on.
std::optional<std::string> KinematicsSolver::MultiTargetPositionStep::resolve_targets() {
  bindings.clear();
  bindings.reserve(targets.size());
  for (const TaskTarget& target : targets) {
    const auto it = solver.task_map.find(target.task_name);
    if (it == solver.task_map.end() || !it->second)
      return "no task named '" + target.task_name + "' registered on this solver";
    const std::shared_ptr<Task>& task = it->second;
    detail::PositionStepTargetBinding binding{task, detail::PositionStepTargetKind::FRAME_TASK};
    // The dynamic casts settle the kind once, and apply_target relies on it for its static casts.
    // A new task type needs a branch here and a case there.
    if (dynamic_cast<FrameTask*>(task.get()))
      binding.kind = detail::PositionStepTargetKind::FRAME_TASK;
    else if (dynamic_cast<AbsoluteFrameTask*>(task.get()))
      binding.kind = detail::PositionStepTargetKind::ABSOLUTE_FRAME_TASK;
    else if (dynamic_cast<RelativeFrameTask*>(task.get()))
      binding.kind = detail::PositionStepTargetKind::RELATIVE_FRAME_TASK;
    else
      return "task '" + target.task_name + "' is not a supported pose task type";
    bindings.push_back(std::move(binding));
  }
  commands.assign(bindings.size(), Eigen::VectorXd());
  return std::nullopt;
}

// A smaller number is a more important level, and inactive tasks do not count. Active priorities
// 0, 1, 1 and 3 give primary_level 0 and constrained_levels {0, 1}: the set drops the duplicate
// and sorts, and level 3 is left out because nothing ranks below it. With no active task
// primary_level stays INT_MAX and the list is empty.
void KinematicsSolver::MultiTargetPositionStep::compute_priority_levels() {
  primary_level = INT_MAX;
  int least_important = INT_MIN;
  std::set<int> levels;
  for (const detail::PositionStepTargetBinding& binding : bindings) {
    if (!binding.task || !binding.task->active) continue;
    primary_level = std::min(primary_level, binding.task->priority);
    least_important = std::max(least_important, binding.task->priority);
    levels.insert(binding.task->priority);
  }
  constrained_levels.clear();
  for (const int level : levels)
    if (level < least_important) constrained_levels.push_back(level);

  const KinematicsSolver& s = solver;
  // True only when none of the limits and constraints tested here is in play. A new kind of
  // constraint has to join this test, or the problem would still count as plain while that
  // constraint is active.
  plain_problem = !s.acceleration_limits_enabled && !torso && !s.collision_configured() &&
                  !(s.com_constraint && s.com_constraint->enabled) &&
                  !s.has_active_velocity_centroidal_hard_constraints() &&
                  !(s.relative_pose_constraint && s.relative_pose_constraint->enabled) &&
                  s.get_linear_velocity_constraint_rows() == 0 &&
                  s.tight_frame_pose_constraints.empty() && s.tight_point_constraints.empty() &&
                  s.contact_frames.empty();
}

void KinematicsSolver::MultiTargetPositionStep::apply_target(std::size_t i) const {
  const TaskTarget& target = targets[i];
  const Eigen::Vector3d position = target.target_pose.block<3, 1>(0, 3);
  const Eigen::Matrix3d rotation = target.target_pose.block<3, 3>(0, 0);
  Task* task = bindings[i].task.get();
  switch (bindings[i].kind) {
    case detail::PositionStepTargetKind::FRAME_TASK:
      static_cast<FrameTask*>(task)->setTargetPose(position, rotation);
      break;
    case detail::PositionStepTargetKind::ABSOLUTE_FRAME_TASK: {
      auto* absolute = static_cast<AbsoluteFrameTask*>(task);
      // Only an absolute task reads the secondary pose; for the other two kinds the flag has no
      // effect here.
      if (target.has_secondary_target_pose)
        absolute->set_target_from_arm_targets(target.target_pose, target.secondary_target_pose);
      else
        absolute->setTargetPose(position, rotation);
      break;
    }
    case detail::PositionStepTargetKind::RELATIVE_FRAME_TASK:
      static_cast<RelativeFrameTask*>(task)->setTargetPose(position, rotation);
      break;
  }
}

// Gain times error, then a speed cap. Three entries are one position or orientation error; with
// six or more the first three are position and the last three orientation. Any other size gives
// nullopt, which command_targets turns into INVALID_INPUT.
std::optional<Eigen::VectorXd> KinematicsSolver::MultiTargetPositionStep::command_for(
    std::size_t i, const Eigen::VectorXd& e) const {
  const TaskTarget& target = targets[i];
  if (e.size() == 3) {
    const bool orientation = bindings[i].error_type() == TaskType::FRAME_ORIENTATION;
    const double gain = orientation ? target.orientation_gain : target.position_gain;
    const double cap = orientation ? options.max_angular_speed : options.max_linear_speed;
    Eigen::VectorXd v = gain * e;
    const double n = v.norm();
    // Scaling the whole vector keeps its direction. With gain 2, an error of norm 0.5 and a cap of
    // 0.4, the norm of 1.0 shrinks to 0.4. A cap of zero or less means no cap.
    if (cap > 0.0 && n > cap) v *= cap / n;
    return v;
  }
  if (e.size() >= 6) {
    Eigen::VectorXd v(6);
    v.head<3>() = target.position_gain * e.head<3>();
    v.tail<3>() = target.orientation_gain * e.tail<3>();
    detail::clamp_pose_velocity_command(v, options.max_linear_speed, options.max_angular_speed);
    return v;
  }
  return std::nullopt;
}

// Errors are measured with the robot model as it stands, so it must already be at the wanted
// configuration. With entry set, the call also stores the entry figures, which later passes leave
// alone. On false, result holds the refusal and commands has new values only for the targets
// before the bad one.
bool KinematicsSolver::MultiTargetPositionStep::command_targets(bool entry) {
  raw_total = 0.0;
  largest_position_norm = 0.0;
  double primary_maximum = std::numeric_limits<double>::quiet_NaN();
  if (entry) {
    entry_sums.assign(bindings.size(), 0.0);
    entry_pairs.assign(bindings.size(), {0.0, 0.0});
  }
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const TaskTarget& target = targets[i];
    Task& task = *bindings[i].task;
    apply_target(i);
    task.update(robot);
    const Eigen::VectorXd e = task.getError();
    const TaskType type = bindings[i].error_type();
    std::optional<Eigen::VectorXd> v = command_for(i, e);
    if (!v) {
      result.status = SolverStatus::INVALID_INPUT;
      result.status_message = "task '" + target.task_name + "' has invalid pose error dimension";
      result.status_reason = StatusReason::NONE;
      refused = true;
      return false;
    }
    double raw = 0.0;
    if (e.size() == 3) {
      raw = e.norm();
      if (type != TaskType::FRAME_ORIENTATION) largest_position_norm = std::max(largest_position_norm, raw);
    } else {
      const double p = e.head<3>().norm();
      // Gains play no part in raw: norms of 0.03 and 0.1 give 0.13, while largest_position_norm
      // sees only the 0.03.
      raw = p + e.tail<3>().norm();
      largest_position_norm = std::max(largest_position_norm, p);
    }
    commands[i] = std::move(*v);
    raw_total += raw;
    // NaN means that no active target of the primary level has been met yet. The isnan test is
    // needed because std::max(NaN, raw) returns its first argument, so the NaN would never go
    // away.
    if (task.active && task.priority == primary_level)
      primary_maximum = std::isnan(primary_maximum) ? raw : std::max(primary_maximum, raw);
    if (entry) {
      entry_pairs[i] =
          detail::gated_pose_error_norms(e, type, target.position_gain, target.orientation_gain);
      entry_sums[i] = entry_pairs[i].first + entry_pairs[i].second;
    }
  }
  if (entry) entry_primary_maximum = primary_maximum;
  return true;
}

// Uses what the last command_targets call stored. The explicit VectorXd gives both arms of the
// conditional one type, as the bare product is an Eigen expression.
void KinematicsSolver::MultiTargetPositionStep::set_commands(double scale) const {
  // The direct target velocity, without the checks and the revision of setTargetVelocity.
  for (std::size_t i = 0; i < bindings.size(); ++i)
    bindings[i].task->target_velocity = scale == 1.0 ? commands[i] : Eigen::VectorXd(scale * commands[i]);
}

VelocitySolverResult KinematicsSolver::MultiTargetPositionStep::solve_at(const Eigen::VectorXd& q,
                                                                         double dt_s) {
  const std::vector<PositionStepPriorityConstraintSpec> specs = priority_specs(dt_s);
  return solver.solve_position_step_velocity(q, locked, torso, dt_s, specs, acceleration_anchor);
}

// v refers to r.joint_velocities, so the caller sees the velocity after the zeroing and velocity
// clamps, but not the effect of the configuration clamps that follow integration. On both return
// paths the robot model ends at the returned configuration.
Eigen::VectorXd KinematicsSolver::MultiTargetPositionStep::integrate_step(
    const Eigen::VectorXd& q_from, VelocitySolverResult& r, double dt_s) {
  Eigen::VectorXd& v = r.joint_velocities;
  if (v.size() != nv) {
    robot.update_configuration(q_from);
    return q_from;
  }
  const std::vector<int>& index_map = solver.velocity_to_config_index_cache();
  for (const int i : options.integration_zero_velocity_indices)
    if (i >= 0 && i < nv) v[i] = 0.0;
  if (options.limit_change_from_seed) {
    Eigen::VectorXd lower = Eigen::VectorXd::Constant(nv, -1e10);
    Eigen::VectorXd upper = Eigen::VectorXd::Constant(nv, 1e10);
    detail::apply_limit_change_from_seed(lower, upper, q_seed, q_from, velocity_limits, index_map,
                                         dt, nv);
    detail::clamp_to_box_rows(v, lower, upper, false, nv);
  }
  std::pair<Eigen::VectorXd, Eigen::VectorXd> limits;
  if (solver.position_limits_enabled) {
    limits = robot.get_joint_limits();
    // These are copies: the elastic band widens the bounds for the velocity clamp only, and limits
    // keeps the model's own values for the clamp after integration.
    Eigen::VectorXd lower = limits.first;
    Eigen::VectorXd upper = limits.second;
    if (solver.elastic_band.enabled && solver.elastic_band.deltas.size() == nv)
      detail::widen_limits_by_elastic_band(lower, upper, solver.elastic_band.deltas, index_map, nv);
    detail::clamp_step_to_position_limits(v, q_from, lower, upper, index_map, dt_s, nv);
  }
  Eigen::VectorXd q = robot.integrate(q_from, v, dt_s);
  if (solver.position_limits_enabled)
    detail::clamp_configuration_to_limits(q, limits.first, limits.second, index_map, nv);
  // Measured from q_seed, not q_from, so the bound concerns the total change since the seed rather
  // than this one integration.
  detail::clamp_configuration_step_norm(robot, q_seed, q, options.max_configuration_step_norm);
  robot.update_configuration(q);
  return q;
}

}  // namespace soravel
