// Finish of the multi-target position step: the minimum-error retry, the continuation of the
// call's motion, the whole-call limits and the final priority-safe check, the result, its
// statuses and holds, and the solver's velocity memory and stall counters.
#include <algorithm>
#include <cmath>
#include <set>

#include "kinematics/collision/post_step_distance.hpp"
#include "kinematics/position_ik/position_limits.hpp"
#include "kinematics/position_step/position_step_multi.hpp"
#include "kinematics/position_step/position_step_recovery.hpp"
#include "kinematics/position_step/position_step_single.hpp"
#include "kinematics/position_step/position_step_support.hpp"
#include "soravel/position_ik.hpp"

namespace soravel {

namespace {

// Bound on a target's error sum, its position part plus its orientation part, in finish(). A
// target at 0.0015 and 0.001 sums to 0.0025 and so counts as unsatisfied, though each part alone
// lies below the bound.
constexpr double kHoldErrorLevel = 0.002;

}  // namespace

// Reads the model as it stands, so the caller has to move the robot to the configuration being
// reported first. A three-component error goes wholly to position_error. From six components on,
// the first three and the last three are measured apart. Any other size leaves both fields as they
// were.
void KinematicsSolver::MultiTargetPositionStep::describe_first_target() {
  if (bindings.empty()) return;
  Task& task = *bindings.front().task;
  task.update(robot);
  const Eigen::VectorXd e = task.getError();
  if (e.size() == 3) {
    result.position_error = e.norm();
    result.orientation_error = 0.0;
  } else if (e.size() >= 6) {
    result.position_error = e.head<3>().norm();
    result.orientation_error = e.tail<3>().norm();
  }
  // The kind check is what makes the static_cast valid: only a binding of kind FRAME_TASK is taken
  // to hold a FrameTask.
  if (bindings.front().kind == detail::PositionStepTargetKind::FRAME_TASK)
    result.achieved_pose =
        robot.get_frame_pose(static_cast<const FrameTask&>(task).frame_name).toHomogeneousMatrix();
  else
    result.achieved_pose = targets.front().target_pose;
}

// Works in two stages. The targets are commanded again from current_q, and a metric projection
// turns the loop's first-step velocity into one step of dt. Then a componentwise candidate may
// replace that step, but only if the errors measured at the projected step show that it is better.
// With priority specs the candidate must also pass the level test and a projection of its own.
void KinematicsSolver::MultiTargetPositionStep::continue_moving_targets() {
  KinematicsSolver& s = solver;
  const Eigen::VectorXd q_limit = q_work;
  // Errors and commands below belong to the start of the call, while the loop left the model at
  // its own end, so the model goes back before any task is updated.
  robot.update_configuration(current_q);
  bool commandable = true;
  double weight = 1.0;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    Task& task = *bindings[i].task;
    apply_target(i);
    task.update(robot);
    const Eigen::VectorXd e = task.getError();
    // An empty command, which stands for an error of unusable size, leaves the task's
    // target_velocity untouched.
    if (std::optional<Eigen::VectorXd> v = command_for(i, e)) task.target_velocity = std::move(*v);
    commandable = commandable &&
                  detail::has_commanded_pose_error(e, bindings[i].error_type(),
                                                   targets[i].position_gain,
                                                   targets[i].orientation_gain);
    // The smallest weight of the targets counts for the whole candidate, so a single target at 0
    // rules it out, and weights of 1.0 and 0.3 blend it at 0.3.
    weight = std::min(weight, s.position_step_task_terminal_prediction_weight(task, e));
  }
  // Without priority specs the candidate is judged by the target errors alone and torso bounds
  // would not hold it; a call that keeps them continues on the projection's solve.
  const std::vector<PositionStepPriorityConstraintSpec> specs = priority_specs(dt);
  std::optional<Eigen::VectorXd> candidate;
  // The candidate is estimated before the projection, from q_limit, because the projection is
  // handed q_work and may move it.
  if (!s.has_active_velocity_centroidal_hard_constraints() && commandable && weight > 0.0 &&
      !(torso && specs.empty()))
    candidate = s.estimate_position_step_componentwise_outer_candidate(
        current_q, entry_previous_velocity, options, dt, q_limit);
  std::optional<VelocitySolverResult> projected = s.apply_position_step_task_metric_projection(
      current_q, dt, first_step_velocity, locked, torso, specs, options.current_joint_velocity,
      q_work);
  // Without a projection the loop's last_result and elapsed stay in force, and finish() goes on
  // from them.
  if (!projected) return;
  last_result = std::move(*projected);
  elapsed = dt;
  const bool use_candidate = candidate && commandable && weight > 0.0;
  // Interpolates displacements from current_q instead of raw coordinates, so that the blend stays
  // a valid configuration for joints whose coordinates do not add. With weight 0.25, a projected
  // displacement of 0.04 and a candidate one of 0.08 give 0.04 + 0.25 * 0.04 = 0.05. It reads
  // q_work when called, so it must run before q_work is replaced, and it needs candidate to hold a
  // value.
  const auto blended = [&]() {
    if (weight >= 1.0) return *candidate;
    const Eigen::VectorXd d_w = robot.difference(current_q, q_work);
    const Eigen::VectorXd d_c = robot.difference(current_q, *candidate);
    return robot.integrate(current_q, d_w + weight * (d_c - d_w), 1.0);
  };
  // Keeps the reported velocity equal to the motion actually kept, once q_work may differ from
  // what the projection solved for.
  const auto set_velocity_from_motion = [&] {
    last_result.joint_velocities = robot.difference(current_q, q_work) / dt;
    robot.update_configuration(q_work);
  };
  if (specs.empty()) {
    if (!use_candidate) return;
    const ErrorPairs reference = target_errors_at(q_work);
    Eigen::VectorXd c = blended();
    // Tested twice because the acceleration limit rewrites c: a blend that passed may no longer
    // improve the errors after it is limited. If either test fails, q_work stays at the projected
    // step.
    if (non_worsening_improvement(c, reference)) {
      s.apply_position_step_outer_acceleration_limit(current_q, entry_previous_velocity, options, dt, c);
      if (non_worsening_improvement(c, reference)) q_work = c;
    }
    set_velocity_from_motion();
    return;
  }
  // The limit is tried on a copy as a probe, and q_work itself is not changed. The step counts as
  // settled if limiting it hardly moves it: with dt 0.01 and a constraint tolerance of 1e-4, by at
  // most 1e-5. A settled step gets its velocity from its motion at the end, otherwise the
  // projection's velocity stays.
  Eigen::VectorXd limited = q_work;
  bool settled = false;
  if (s.apply_position_step_outer_acceleration_limit(current_q, entry_previous_velocity, options, dt,
                                                     limited)) {
    const Eigen::VectorXd change = robot.difference(q_work, limited);
    settled = change.allFinite() &&
              change.norm() <= std::max(dt, 1e-9) * s.constraint_tolerance * 10.0;
  }
  if (!use_candidate) return;
  // Two yardsticks: the errors at current_q serve the level test, and those at the projected step
  // are what the candidate has to beat.
  const ErrorPairs entry = target_errors_at(current_q);
  const ErrorPairs reference = target_errors_at(q_work);
  Eigen::VectorXd c = blended();
  bool accepted = priority_safe_improvement(c, entry, reference);
  if (accepted) {
    s.apply_position_step_outer_acceleration_limit(current_q, entry_previous_velocity, options, dt, c);
    accepted = priority_safe_improvement(c, entry, reference);
  }
  std::optional<VelocitySolverResult> candidate_result;
  if (accepted) {
    // The limited candidate becomes a velocity and goes through the same projection as the first
    // step, with the same locked joints, torso bounds and specs. This may move c once more, hence
    // the third test. Size and finiteness are checked first, so that a broken result is never
    // evaluated.
    candidate_result = s.apply_position_step_task_metric_projection(
        current_q, dt, robot.difference(current_q, c) / std::max(dt, 1e-9), locked, torso, specs,
        options.current_joint_velocity, c);
    accepted = candidate_result && candidate_result->joint_velocities.size() == nv &&
               candidate_result->joint_velocities.allFinite() &&
               priority_safe_improvement(c, entry, reference);
  }
  if (accepted) {
    q_work = c;
    last_result = std::move(*candidate_result);
    settled = true;
  }
  if (settled)
    set_velocity_from_motion();
  else
    robot.update_configuration(q_work);
}

// Commands are rebuilt at current_q, one least-error step is solved from them, and its end is
// compared with entry over the active primary targets. The result is written only after that
// comparison succeeds, so a false return leaves its motion and status as they were.
bool KinematicsSolver::MultiTargetPositionStep::take_least_error_step(double entry,
                                                                     detail::LeastErrorCause cause) {
  KinematicsSolver& s = solver;
  if (s.has_active_velocity_centroidal_hard_constraints() || !priority_specs(dt).empty()) return false;
  robot.update_configuration(current_q);
  std::vector<PositionStepSingleCall::TargetCommand> commands;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    Task& task = *bindings[i].task;
    if (!task.active) continue;
    apply_target(i);
    task.update(robot);
    const Eigen::VectorXd e = task.getError();
    std::optional<Eigen::VectorXd> v = command_for(i, e);
    if (!v) return false;
    // The last field marks the targets of the primary level, the same ones whose errors decide
    // below whether the step is taken.
    commands.push_back({&task, e, std::move(*v), task.priority == primary_level});
  }
  Eigen::VectorXd q;
  std::optional<VelocitySolverResult> r = PositionStepSingleCall::least_error_step(
      s, current_q, dt, commands, locked, torso, {}, options, entry_previous_velocity, q);
  // Updating the tasks at current_q and measuring at q both move the model, so a rejected step has
  // to put it back at result.q_solution and describe the first target again there.
  const auto keep = [&] {
    robot.update_configuration(result.q_solution);
    describe_first_target();
    return false;
  };
  if (!r || r->status != SolverStatus::SUCCESS) return keep();
  const ErrorPairs end_pairs = target_errors_at(q);
  double end = 0.0;
  for (std::size_t i = 0; i < bindings.size() && i < end_pairs.size(); ++i)
    if (bindings[i].task->active && bindings[i].task->priority == primary_level)
      end += end_pairs[i].first + end_pairs[i].second;
  // Written as a negated less-than so that an equal or NaN error sum also keeps the existing
  // result.
  if (!(end < entry)) return keep();
  // Assigns only the VelocitySolverResult part of result. The configuration, the first target's
  // errors and the hold flag lie outside what r replaces here or must agree with the new motion,
  // so they are set one by one below.
  static_cast<VelocitySolverResult&>(result) = std::move(*r);
  q_work = q;
  result.q_solution = q;
  robot.update_configuration(q);
  describe_first_target();
  detail::set_position_step_velocities_from_displacement(result, robot, current_q, dt);
  result.status = SolverStatus::SUCCESS;
  result.status_message = detail::least_error_step_message(result.task_scales, cause);
  result.status_reason = StatusReason::NONE;
  result.position_step_hold_active = false;
  return true;
}

// The order of the phases matters. The motion is settled first, and only then is the result built
// from it. After that each status rule reads what the earlier ones left, and a hold may still
// replace q_solution. The velocity memory and the stall counters come last because they must
// describe the motion that is finally returned.
PositionIKResult KinematicsSolver::MultiTargetPositionStep::finish() {
  KinematicsSolver& s = solver;
  const double dt_e = std::max(dt, 1e-9);

  // Minimum-error retry of the whole call.
  const auto promote = [this](PositionStepPromotionRecords* records) {
    // Only active tasks at the smallest priority number are switched, and of these only the ones
    // in a SCALE mode. With active priorities 1, 1 and 2, the two at 1 are candidates. Each old
    // mode is recorded before it is overwritten so that it can be put back. False means there was
    // nothing to switch.
    records->clear();
    int smallest = INT_MAX;
    bool any = false;
    for (const detail::PositionStepTargetBinding& b : bindings)
      if (b.task && b.task->active) {
        smallest = std::min(smallest, b.task->priority);
        any = true;
      }
    if (!any) return false;
    for (const detail::PositionStepTargetBinding& b : bindings) {
      Task* task = b.task.get();
      if (!task || !task->active || task->priority != smallest) continue;
      if (task->solve_mode != TaskSolveMode::SCALE && task->solve_mode != TaskSolveMode::SCALE_ELASTIC)
        continue;
      records->emplace_back(task, task->solve_mode);
      task->solve_mode = TaskSolveMode::MIN_ERROR;
    }
    return !records->empty();
  };
  const auto rerun = [this] { return solver.solve_position_step(current_q, targets, options); };
  // A retry that yields a result is returned at once, so none of the phases below touch it.
  if (std::optional<PositionIKResult> retry = s.attempt_min_error_position_step_retry(
          current_q, options, dt, step_executed, last_result, q_work, promote, rerun))
    return std::move(*retry);

  // Continuation.
  if (!s.position_step_target_changed) {
    // With unchanged targets and acceleration limits on, the loop's whole motion is replaced by
    // one step of dt at its first velocity. This is skipped if the loop moved by no more than 1e-6
    // in norm (1e-12 squared), so that a call which stood still is not set in motion here.
    if (s.acceleration_limits_enabled && first_step_velocity.size() == nv &&
        robot.difference(current_q, q_work).squaredNorm() > 1e-12) {
      q_work = robot.integrate(current_q, first_step_velocity, dt);
      elapsed = dt;
      if (s.position_limits_enabled) {
        const auto [lower, upper] = robot.get_joint_limits();
        detail::clamp_configuration_to_limits(q_work, lower, upper, s.velocity_to_config_index_cache(), nv);
      }
      robot.update_configuration(q_work);
    }
  } else {
    continue_moving_targets();
  }

  // Whole-call limits and the final priority-safe check.
  if (detail::clamp_configuration_step_norm(robot, q_seed, q_work, options.max_configuration_step_norm))
    robot.update_configuration(q_work);
  // Looks at q_work at the moment of the call. It is asked before the outer limit, after it, and
  // again after the final search, since both steps can change q_work.
  const auto at_start = [&] { return robot.difference(current_q, q_work).squaredNorm() <= 1e-12; };
  const bool moving = !at_start();
  const std::optional<detail::OuterStepEnd> outer_end =
      PositionStepSingleCall::limit_outer_step(s, current_q, entry_previous_velocity, options, dt, q_work);
  const bool outer_limited = outer_end.has_value();
  // A moving candidate that the outer limit takes all the way back to the start (no state toward
  // it is shown to brake without losing collision distance) did nothing that was asked; one it
  // could only brake at the acceleration limits may lose that distance.
  const bool outer_held = outer_limited && moving && s.collision_configured() && at_start();
  // Kept for the exact comparison below: the uncertified-brake mark applies only if the final
  // search left the braked configuration as it was.
  const Eigen::VectorXd q_outer = q_work;
  final_priority_safe_search();
  const bool braking_held = outer_held && at_start();
  const bool braked_uncertified = outer_end == detail::OuterStepEnd::AT_LIMITS && q_work == q_outer;

  // No command outlives the call.
  for (const std::shared_ptr<Task>& task : s.tasks_)
    if (task) task->target_velocity.reset();

  // Final centroidal check of the velocity the motion realised over the time it covers.
  const double realised_time = std::max(dt_e, elapsed);
  if (s.has_active_velocity_centroidal_hard_constraints()) {
    const Eigen::VectorXd w = robot.difference(current_q, q_work) / realised_time;
    const Eigen::VectorXd* reference =
        options.current_joint_velocity.size() == nv ? &options.current_joint_velocity : nullptr;
    std::string message;
    if (!s.validate_centroidal_velocity_candidate(current_q, reference, w, &message,
                                                  realised_time)) {
      // A rejected velocity cancels the whole motion: the call ends at current_q with zero
      // velocity and reports INFEASIBLE with the validator's message.
      q_work = current_q;
      last_result.status = SolverStatus::INFEASIBLE;
      last_result.status_message = message;
      last_result.status_reason = StatusReason::NONE;
      last_result.joint_velocities = Eigen::VectorXd::Zero(nv);
    } else {
      last_result.joint_velocities = w;
    }
    detail::copy_velocities_to_solution(last_result);
    // Set in both branches so that the assembly below takes over last_result, which now holds the
    // outcome of this check, instead of reporting that no step ran.
    step_executed = true;
  }

  // Result assembly.
  robot.update_configuration(q_work);
  result.q_solution = q_work;
  result.iterations_used = steps_run;
  describe_first_target();
  if (!step_executed) {
    if (!refused) {
      result.status = SolverStatus::INVALID_INPUT;
      result.status_message = "no solve step executed in solve_position_step";
      result.status_reason = StatusReason::NONE;
    }
  } else {
    if (last_result.joint_velocities.size() == nv) detail::copy_velocities_to_solution(last_result);
    // The assignment below overwrites status and message with those of the last solve, so a
    // refusal of the targets is saved first and written back afterwards.
    const bool keep_refusal = result.status == SolverStatus::INVALID_INPUT && refused;
    const std::string refusal = result.status_message;
    static_cast<VelocitySolverResult&>(result) = last_result;
    if (keep_refusal) {
      result.status = SolverStatus::INVALID_INPUT;
      result.status_message = refusal;
      result.status_reason = StatusReason::NONE;
    }
    // With automatic layout off, the layout is derived from the frame tasks: MERGED needs at least
    // one pose task and no separate position or orientation task. One pose task together with one
    // position task gives SPLIT, and so does a call without frame tasks.
    if (!s.runtime_config_.enable_auto_task_layout) {
      bool pose = false;
      bool part = false;
      for (const detail::PositionStepTargetBinding& b : bindings) {
        if (b.kind != detail::PositionStepTargetKind::FRAME_TASK) continue;
        const TaskType type = b.task->getType();
        pose = pose || type == TaskType::FRAME_POSE;
        part = part || type == TaskType::FRAME_POSITION || type == TaskType::FRAME_ORIENTATION;
      }
      result.active_task_layout = pose && !part ? TaskLayout::MERGED : TaskLayout::SPLIT;
    }
  }
  result.collision_rejection_count = recovery.collision_rejection_count;
  result.stall_escape_count = recovery.stall_escape_count;

  // Status overrides.
  const double stall_threshold = s.stall_handler.stall_dq_threshold;
  const auto is = [&](SolverStatus status) { return result.status == status; };
  if (no_progress && !is(SolverStatus::INVALID_INPUT)) {
    result.status = SolverStatus::NO_PROGRESS;
    result.status_message = "solve_position_step exited due to no progress near active bounds/constraints";
    result.status_reason = StatusReason::NONE;
  }
  // Unlike the no-progress rule above, this one also replaces INVALID_INPUT.
  if (recovery.collision_violated) {
    result.status = SolverStatus::COLLISION_VIOLATED;
    result.status_message =
        "solve_position_step (multi-target): no step could maintain collision min_distance; "
        "q_solution is the last safe configuration";
    result.status_reason = StatusReason::NONE;
    if (!recovery.violated_pair.empty()) result.status_message += "; " + recovery.violated_pair;
  }
  const auto ended_inside_margin = [&] {
    if (is(SolverStatus::SUCCESS)) {
      result.status = SolverStatus::NO_PROGRESS;
      result.status_message = "solve_position_step applied recovery motion inside collision margin";
      result.status_reason = StatusReason::NONE;
    }
    // Set even if the status was not SUCCESS and stays unchanged, because the soft-infeasible
    // check and the least-error attempt below both depend on it.
    inside_margin_mark = true;
  };
  const auto recovery_rule = [&] {
    // Without a collision constraint the nudges measure the bare geometry; no margin to report.
    if (recovery.inside_margin_recovery && s.collision_configured()) {
      // The margin case comes first, so a stall escape cannot turn a step that ended inside the
      // margin into a success. Otherwise an escape that moved farther than dt_e times the stall
      // threshold lifts a status such as NO_PROGRESS to SUCCESS.
      ended_inside_margin();
    } else if (recovery.stall_escape_count > 0 && result.q_solution.size() == current_q.size() &&
               !is(SolverStatus::SUCCESS) && !is(SolverStatus::INVALID_INPUT) &&
               !is(SolverStatus::COLLISION_VIOLATED) &&
               (result.q_solution - current_q).norm() > dt_e * stall_threshold) {
      result.status = SolverStatus::SUCCESS;
      result.status_message = "solve_position_step applied constraint recovery motion";
      result.status_reason = StatusReason::NONE;
    }
  };
  if (s.collision_configured()) {
    if (recovery.stall_escape_count > 0 || recovery.collision_rejection_count > 0 ||
        recovery.inside_margin_recovery) {
      // The 1e-4 slack keeps a pair resting on the bound from counting as inside: with a minimum
      // distance of 0.02 only distances under 0.0199 do. Both ways of answering use this same
      // limit.
      const double below = s.get_collision_min_distance() - 1e-4;
      // The post-step walk at q_work, when there was one, answers without querying the pairs again.
      std::optional<bool> inside =
          robot.has_collision_geometry()
              ? detail::recorded_pair_below(s.post_step_collision_certificates, *robot.collision_data,
                                            robot.collision_model->collision_pairs.size(), q_work, below,
                                            s.sphere_broadphase.margin >= 0.0)
              : std::nullopt;
      if (!inside) {
        const std::optional<double> m = s.evaluate_min_collision_distance_below(q_work, below);
        // No distance, or one that is not finite, counts as not inside the margin.
        inside = m && std::isfinite(*m) && *m < below;
      }
      if (*inside)
        ended_inside_margin();
      else
        recovery_rule();
    }
  } else {
    recovery_rule();
  }
  if (braking_held && is(SolverStatus::SUCCESS)) {
    result.status = SolverStatus::NO_PROGRESS;
    result.status_message =
        "solve_position_step held current configuration because no step from it brakes within the "
        "acceleration limits without losing collision distance";
    result.status_reason = StatusReason::NONE;
  } else if (braked_uncertified && is(SolverStatus::SUCCESS)) {
    detail::report_uncertified_brake(result);
  }
  if (priority_hold && !is(SolverStatus::INVALID_INPUT) && !is(SolverStatus::COLLISION_VIOLATED)) {
    // A priority hold that stands still is reported as a hold without progress. One that still
    // moves is braking toward rest, so it counts as SUCCESS with the hold flag off.
    if (robot.difference(current_q, q_work).squaredNorm() <= 1e-12) {
      result.position_step_hold_active = true;
      result.status = SolverStatus::NO_PROGRESS;
      result.status_message =
          "solve_position_step held current configuration because no priority-safe candidate "
          "passed final constraint validation";
      result.status_reason = StatusReason::NONE;
    } else {
      result.position_step_hold_active = false;
      result.status = SolverStatus::SUCCESS;
      result.status_message = "solve_position_step decelerating before priority-safe hold";
      result.status_reason = StatusReason::NONE;
      if (priority_brake_uncertified) detail::report_uncertified_brake(result);
    }
  }

  // Holds return current_q or one braking step toward rest.
  const auto hold = [&](const char* braked_message, SolverStatus held_status,
                        const char* held_message) {
    // Tries to brake first, since stopping dead could ask for more deceleration than the limits
    // allow, and falls back to current_q. Only the standing case sets the hold flag and clears the
    // previous velocity, because after a braking step the joints are still moving.
    Eigen::VectorXd q_b = current_q;
    bool uncertified = false;
    const bool braked = PositionStepSingleCall::continuity_brake(s, current_q, entry_previous_velocity, options,
                                                                 dt, q_b, &uncertified);
    result.q_solution = braked ? q_b : current_q;
    result.position_step_hold_active = !braked;
    robot.update_configuration(result.q_solution);
    describe_first_target();
    result.status = braked ? SolverStatus::SUCCESS : held_status;
    result.status_message = braked ? braked_message : held_message;
    result.status_reason = StatusReason::NONE;
    detail::set_position_step_velocities_from_displacement(result, robot, current_q, dt);
    s.last_joint_velocity_norm = result.joint_velocities.norm();
    if (!braked && s.previous_joint_velocities.size() == nv) s.previous_joint_velocities.setZero();
    if (uncertified) detail::report_uncertified_brake(result);
    return braked;
  };

  // Continuity hold.
  double final_primary_maximum = std::numeric_limits<double>::quiet_NaN();
  double final_position = 0.0;
  double final_orientation = 0.0;
  if (!priority_hold) {
    const ErrorPairs final_pairs = target_errors_at(q_work);
    std::vector<double> final_sums(final_pairs.size());
    std::set<int> levels;
    for (std::size_t i = 0; i < final_pairs.size(); ++i) {
      final_sums[i] = final_pairs[i].first + final_pairs[i].second;
      const Task& task = *bindings[i].task;
      if (!task.active) continue;
      levels.insert(task.priority);
      if (task.priority != primary_level) continue;
      // NaN stands for no active primary target yet, which a start value of 0.0 could not tell
      // apart from a perfect match.
      final_primary_maximum = std::isnan(final_primary_maximum)
                                  ? final_sums[i]
                                  : std::max(final_primary_maximum, final_sums[i]);
      final_position = std::max(final_position, final_pairs[i].first);
      final_orientation = std::max(final_orientation, final_pairs[i].second);
    }
    int hold_level = primary_level;
    // The set is walked in ascending order, so the first level with an unsatisfied target is
    // judged. Entry errors count too, so a level solved during this call still qualifies. If level
    // 0 stays at 0.001 and level 1 goes from 0.01 to 0.008, level 1 is chosen. If no level
    // qualifies, the primary one is used.
    for (const int level : levels) {
      bool unsatisfied = false;
      for (std::size_t i = 0; i < bindings.size(); ++i) {
        const Task& task = *bindings[i].task;
        if (task.active && task.priority == level &&
            std::max(final_sums[i], entry_sums.size() > i ? entry_sums[i] : 0.0) > kHoldErrorLevel)
          unsatisfied = true;
      }
      if (unsatisfied) {
        hold_level = level;
        break;
      }
    }
    double initial_error = 0.0;
    double final_error = 0.0;
    std::vector<double> entry_list, final_list, entry_components, final_components;
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      const Task& task = *bindings[i].task;
      if (!task.active || task.priority != hold_level || i >= entry_sums.size()) continue;
      initial_error += entry_sums[i];
      final_error += final_sums[i];
      entry_list.push_back(entry_sums[i]);
      final_list.push_back(final_sums[i]);
      // Position and orientation parts alternate in the same order in both component lists, so
      // equal indices compare the same part of the same target.
      entry_components.push_back(entry_pairs[i].first);
      entry_components.push_back(entry_pairs[i].second);
      final_components.push_back(final_pairs[i].first);
      final_components.push_back(final_pairs[i].second);
    }
    const bool extra_constraints = torso.has_value() || !priority_specs(dt).empty();
    const double step_norm = result.q_solution.size() == current_q.size()
                                 ? robot.difference(current_q, result.q_solution).norm()
                                 : std::numeric_limits<double>::quiet_NaN();
    continuity_hold = s.should_hold_position_step_for_continuity(
        result, current_q, initial_error, final_error, entry_list, final_list, entry_components,
        final_components, hold_level, step_norm, bookkeeping, recovery.collision_violated,
        extra_constraints);
    if (continuity_hold) {
      // Here the sum over the level counts, not each target alone: two targets starting at 0.0015
      // each make 0.003, and the hold is then reported as NO_PROGRESS.
      const bool satisfied = initial_error <= kHoldErrorLevel;
      hold("solve_position_step decelerating before continuity hold",
           satisfied ? SolverStatus::SUCCESS : SolverStatus::NO_PROGRESS,
           satisfied ? "solve_position_step held satisfied stationary target at the current "
                       "configuration"
                     : "solve_position_step held current configuration because the nominal step "
                       "did not reduce commanded task error");
    }
  }

  // Soft-infeasible primary task.
  bool soft_hold = false;
  // Skipped after an earlier hold, which has already chosen the returned motion. After a priority
  // hold the final maxima were not even computed.
  if (!priority_hold && !continuity_hold &&
      detail::primary_scale_task_soft_infeasible(result, current_q, entry_primary_maximum,
                                                 final_primary_maximum, final_position,
                                                 final_orientation, recovery.collision_violated,
                                                 inside_margin_mark)) {
    soft_hold = true;
    hold("solve_position_step decelerating before soft-infeasible continuity hold",
         SolverStatus::NO_PROGRESS,
         "solve_position_step held current configuration because the primary SCALE task was "
         "soft-infeasible");
  }

  // Velocities of the returned motion and the final centroidal enforcement.
  detail::set_position_step_velocities_from_displacement(result, robot, current_q, dt);
  if (!s.enforce_final_position_step_centroidal_candidate(current_q, options.current_joint_velocity,
                                                           realised_time, result)) {
    describe_first_target();
    s.last_joint_velocity_norm = 0.0;
  }

  // A step whose primary targets end farther away than they started is no success.
  const bool held = priority_hold || continuity_hold || soft_hold;
  if (is(SolverStatus::SUCCESS) && result.q_solution.size() == current_q.size()) {
    const ErrorPairs end_pairs = target_errors_at(result.q_solution);
    double entry = 0.0, end = 0.0;
    for (std::size_t i = 0; i < bindings.size() && i < end_pairs.size() && i < entry_sums.size(); ++i) {
      const Task& task = *bindings[i].task;
      if (!task.active || task.priority != primary_level) continue;
      entry += entry_sums[i];
      end += end_pairs[i].first + end_pairs[i].second;
    }
    describe_first_target();
    // The evaluation order carries the logic. A held step keeps the status its hold gave it and no
    // other step is tried. Otherwise the least-error step gets its chance, and only if it fails
    // too does the call report NO_PROGRESS.
    if (detail::position_step_moved_away(entry, end) && !(held || take_least_error_step(entry))) {
      result.status = SolverStatus::NO_PROGRESS;
      result.status_message = detail::position_step_moved_away_message(entry, end);
      result.status_reason = StatusReason::NONE;
    }
  } else if (!recovery.collision_violated && !inside_margin_mark) {
    // Neither the velocity solve's refusal of a first level that no scale fits (its direction
    // under the rows) nor a continuity hold that stands still short of its target shows that no
    // step ends nearer: the least-error road is tried there too, and the refusal or the hold
    // stands where it does not end nearer.
    const bool refused = !held && detail::primary_scale_refusal(result);
    // Only a hold that really stands still qualifies; a braking one reports SUCCESS with the hold
    // flag off and does not reach this branch that way.
    const bool held_still = continuity_hold && is(SolverStatus::NO_PROGRESS) && result.position_step_hold_active;
    double entry = 0.0;
    for (std::size_t i = 0; i < bindings.size() && i < entry_sums.size(); ++i)
      if (bindings[i].task->active && bindings[i].task->priority == primary_level) entry += entry_sums[i];
    if (refused || held_still)
      take_least_error_step(entry, refused ? detail::LeastErrorCause::COLLAPSED : detail::LeastErrorCause::HELD);
  }

  // Velocity memory and stall counters.
  if (s.acceleration_limits_enabled && result.joint_velocities.size() == nv)
    s.previous_joint_velocities = result.joint_velocities;
  if (s.stall_handler.enabled) {
    // A continuity hold is not counted as a stall, and like a real motion it ends the consecutive
    // run. The total in stalled_position_steps is never reset here. With dt 0.01 and a threshold
    // of 0.01, a motion under 1e-4 counts as stalled.
    if (!continuity_hold && result.q_solution.size() == current_q.size() &&
        (result.q_solution - current_q).norm() < dt_e * stall_threshold) {
      ++s.stall_handler.consecutive_stall_steps;
      ++s.stall_handler.stalled_position_steps;
    } else {
      s.stall_handler.consecutive_stall_steps = 0;
    }
  }
  return result;
}

}  // namespace soravel
