// Finish of the single-target position step: once the step loop has ended, the minimum-error
// retry, the continuation of the loop's motion, the whole-call limits, the result, its status,
// the continuity and soft-infeasibility holds and the memory the next call starts from.
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "kinematics/collision/post_step_distance.hpp"
#include "kinematics/position_ik/position_limits.hpp"
#include "kinematics/position_step/position_step_single.hpp"
#include "kinematics/position_step/position_step_support.hpp"

namespace soravel {

// Last centroidal check on the finished result, with true meaning the result may stand. On a pass
// the average velocity over dt is written into both velocity fields. On a refusal the result
// becomes a hold at the start with zero velocity. The achieved pose and the errors are not touched
// here, so a caller that gets false has to measure them again.
bool KinematicsSolver::enforce_final_position_step_centroidal_candidate(
    const Eigen::VectorXd& current_q, const Eigen::VectorXd& current_joint_velocity, double dt,
    PositionIKResult& result) {
  if (!has_active_velocity_centroidal_hard_constraints()) return true;
  const int nv = robot_->nv();
  if (result.q_solution.size() != current_q.size()) return true;
  // The floor keeps the division finite when dt is zero. finish_position_step passes its realised
  // time here, so v is the mean velocity over the whole motion and not over one nominal step.
  const double span = std::max(dt, 1e-9);
  const Eigen::VectorXd v = robot_->difference(current_q, result.q_solution) / span;
  // A measured velocity of the wrong size is passed on as null, so that a vector that does not
  // match nv is not read as a reference.
  const Eigen::VectorXd* reference =
      current_joint_velocity.size() == nv ? &current_joint_velocity : nullptr;
  std::string message;
  if (validate_centroidal_velocity_candidate(current_q, reference, v, &message, span)) {
    result.joint_velocities = v;
    result.solution.assign(v.data(), v.data() + v.size());
    return true;
  }
  // The model goes back together with the result, because the caller's measurement after a refusal
  // reads whatever configuration the model holds.
  robot_->update_configuration(current_q);
  result.q_solution = current_q;
  result.joint_velocities = Eigen::VectorXd::Zero(nv);
  result.solution.assign(static_cast<std::size_t>(nv), 0.0);
  result.status = SolverStatus::INFEASIBLE;
  result.status_message = message;
  result.status_reason = StatusReason::NONE;
  result.position_step_hold_active = true;
  return false;
}

// Tries one least-error step from the start configuration as a replacement for the finished
// result. It is taken when its summed gated error ends strictly below the error at entry.
// Otherwise the result stays as it was, the model returns to result.q_solution, and false lets the
// caller keep its own status.
bool KinematicsSolver::PositionStepSingleCall::take_least_error_step(KinematicsSolver& s,
                                                                    PositionStepSingleCall& call,
                                                                    PositionIKResult& result,
                                                                    detail::LeastErrorCause cause) {
  RobotModel& robot = *s.robot_;
  const PositionStepOptions& options = call.options;
  FrameTask& task = call.task;
  // The model may stand at the end of the finished step, while the command has to come from the
  // error at the start, so the configuration is set back before the task is updated.
  robot.update_configuration(call.current_q);
  task.update(robot);
  const Eigen::VectorXd e0 = task.getError();
  const std::optional<detail::PositionStepCommand> command =
      detail::position_step_command(e0, task.getType(), options);
  Eigen::VectorXd q;
  std::optional<VelocitySolverResult> r;
  // Without a command there is nothing to solve, so r stays empty and the rejection below covers
  // this case together with a failed solve.
  if (command)
    r = least_error_step(s, call.current_q, call.dt, {{&task, e0, command->velocity}}, call.locked,
                         call.torso, {}, options, call.entry_previous_velocity, q);
  if (!r || r->status != SolverStatus::SUCCESS) {
    robot.update_configuration(result.q_solution);
    return false;
  }
  // The error is read from the model as least_error_step left it, since no configuration update
  // comes in between.
  task.update(robot);
  const std::pair<double, double> end = detail::gated_pose_error_norms(
      task.getError(), task.getType(), options.position_gain, options.orientation_gain);
  // The negated comparison also refuses a NaN error. An equal error is no gain either: with 0.10
  // at entry, an end of 0.10 is refused and 0.09 is taken.
  if (!(end.first + end.second < call.entry_error_sum)) {
    robot.update_configuration(result.q_solution);
    return false;
  }
  // This assigns just the VelocitySolverResult part. The pose, the errors and the hold flag belong
  // to the finished step until the lines below replace them.
  static_cast<VelocitySolverResult&>(result) = std::move(*r);
  call.q = q;
  result.q_solution = q;
  result.achieved_pose = robot.get_frame_pose(task.getFrameName()).toHomogeneousMatrix();
  const Eigen::VectorXd e = task.getError();
  // A three-element error is taken whole as the position error. In a six-element one the head is
  // position and the tail is orientation.
  result.position_error = e.size() == 3 ? e.norm() : e.head<3>().norm();
  result.orientation_error = e.size() >= 6 ? e.tail<3>().norm() : 0.0;
  // The velocities reported by the solve are replaced by displacement over dt, so that they match
  // the returned q_solution.
  detail::set_position_step_velocities_from_displacement(result, robot, call.current_q, call.dt);
  result.status = SolverStatus::SUCCESS;
  result.status_message = detail::least_error_step_message(result.task_scales, cause);
  result.status_reason = StatusReason::NONE;
  result.position_step_hold_active = false;
  return true;
}

// Turns the state left by the step loop into the returned result. The order matters: the retry may
// replace the call entirely, the continuation and the limits settle q, the result is measured at
// that q, and the status rules and holds then judge the measurement. The memory for the next call
// is written last, from the motion really returned. Both call and the solver's members are changed
// on the way.
PositionIKResult KinematicsSolver::finish_position_step(PositionStepSingleCall& call,
                                                        PositionIKResult result) {
  RobotModel& robot = *robot_;
  const int nv = robot.nv();
  FrameTask& task = call.task;
  const PositionStepOptions& options = call.options;
  const Eigen::VectorXd& current_q = call.current_q;
  const double dt = call.dt;
  Eigen::VectorXd& q = call.q;
  const std::vector<int>& velocity_to_config = velocity_to_config_index_cache();
  // Does nothing when position limits are off. The index map is needed because velocity and
  // configuration indices can differ.
  const auto clamp_to_joint_limits = [&](Eigen::VectorXd& x) {
    if (!position_limits_enabled) return;
    const auto [lower, upper] = robot.get_joint_limits();
    detail::clamp_configuration_to_limits(x, lower, upper, velocity_to_config, nv);
  };

  // Minimum-error retry: the whole step once more with the target task in MIN_ERROR.
  {
    FrameTask* target = &task;
    // Switches the target to MIN_ERROR and reports whether it did. An inactive target, or one in
    // another mode, gives false. The old mode is recorded before it is overwritten, as it could
    // not be recovered afterwards.
    const auto promote = [target](PositionStepPromotionRecords* records) {
      if (!target->active) return false;
      const TaskSolveMode mode = target->solve_mode;
      if (mode != TaskSolveMode::SCALE && mode != TaskSolveMode::SCALE_ELASTIC) return false;
      if (records) records->emplace_back(target, mode);
      target->solve_mode = TaskSolveMode::MIN_ERROR;
      return true;
    };
    // The rerun goes through the public entry with the same inputs and so can reach this point
    // again. By then the target is in MIN_ERROR, promote returns false, and the retry does not
    // nest further.
    const auto rerun = [this, &call]() {
      return solve_position_step(call.current_q, call.target_pose, call.task_name, call.options);
    };
    std::optional<PositionIKResult> retry = attempt_min_error_position_step_retry(
        current_q, options, dt, call.solved, call.step_result, q, promote, rerun);
    // The retry's result is returned as it is, so the continuation, limits, status rules and
    // memory updates below do not run a second time on top of it.
    if (retry) return std::move(*retry);
  }

  // Continuation.
  bool continuation_accepted = false;
  std::optional<detail::OuterStepEnd> outer_end;  // of the outer limit that made q
  bool projected = false;
  if (!position_step_target_changed) {
    // An unchanged target advances by exactly one nominal step of the first solve: with
    // acceleration limits only that solve was limited around the previous velocity.
    if (acceleration_limits_enabled && call.first_velocity.size() == nv &&
        robot.difference(current_q, q).squaredNorm() > 1e-12) {
      q = robot.integrate(current_q, call.first_velocity, dt);
      // The motion now covers one step, whatever time the loop had added up. The centroidal check
      // further down divides by this time.
      call.elapsed = dt;
      clamp_to_joint_limits(q);
      robot.update_configuration(q);
    }
  } else {
    // Keeps the loop's end, because the projection below may overwrite q while the candidate is
    // built from where the loop arrived.
    const Eigen::VectorXd q_loop = q;
    robot.update_configuration(current_q);
    task.update(robot);
    const Eigen::VectorXd e0 = task.getError();
    const bool commanded = detail::has_commanded_pose_error(e0, task.getType(), options.position_gain,
                                                            options.orientation_gain);
    // The command velocity is handed to the projection through the task itself. It is cleared
    // again for the registered tasks once the continuation is done.
    if (const auto command = detail::position_step_command(e0, task.getType(), options))
      task.target_velocity = command->velocity;
    const double w = position_step_task_terminal_prediction_weight(task, e0);
    // The componentwise candidate is judged by the commanded error alone; torso bounds would not
    // hold it, so a call that keeps them continues on the projection's solve.
    std::optional<Eigen::VectorXd> candidate;
    if (!has_active_velocity_centroidal_hard_constraints() && commanded && w > 0.0 && !call.torso)
      candidate = estimate_position_step_componentwise_outer_candidate(
          current_q, call.entry_previous_velocity, options, dt, q_loop);
    // May replace q, which is passed by reference. When it yields a solve, that solve also becomes
    // the step result, and the projected flag gets it copied into the returned result even if the
    // loop had solved nothing.
    std::optional<VelocitySolverResult> projection = apply_position_step_task_metric_projection(
        current_q, dt, call.first_velocity, call.locked, call.torso, {},
        options.current_joint_velocity, q);
    if (projection) {
      call.step_result = std::move(*projection);
      projected = true;
      call.elapsed = dt;
    }
    if (commanded && candidate && w > 0.0) {
      const detail::CommandedPoseErrorProbe probe{robot, task, options.position_gain,
                                                  options.orientation_gain};
      // The projected q, or the loop's q if there was no projection, is the configuration the
      // candidate has to beat.
      const Eigen::VectorXd q_c = q;
      const std::pair<double, double> reference = probe.at(q_c);
      Eigen::VectorXd q_candidate = *candidate;
      // A weight below one blends the two displacements from the start: with w = 0.25, 0.4 and 0.8
      // give 0.4 + 0.25 * 0.4 = 0.5. The integration time is 1.0 because the blend is already a
      // displacement and not a velocity.
      if (w < 1.0) {
        const Eigen::VectorXd d_c = robot.difference(current_q, q_c);
        const Eigen::VectorXd d_candidate = robot.difference(current_q, *candidate);
        q_candidate = robot.integrate(current_q, d_c + w * (d_candidate - d_c), 1.0);
      }
      // The test is made twice because the outer limit may change the candidate. One that reduced
      // the error before being limited may no longer do so afterwards, and then q stays as it was.
      if (probe.reduces(q_candidate, reference)) {
        const std::optional<detail::OuterStepEnd> end = PositionStepSingleCall::limit_outer_step(
            *this, current_q, call.entry_previous_velocity, options, dt, q_candidate);
        if (probe.reduces(q_candidate, reference)) {
          q = q_candidate;
          call.step_result.joint_velocities = robot.difference(current_q, q) / dt;
          call.elapsed = dt;
          // The accepted candidate has already been through the outer limit, so the whole-call
          // limits below skip it unless the norm clamp changes q again.
          continuation_accepted = true;
          outer_end = end;
        }
      }
    }
    // The model was moved to the start above, so it is brought back to the chosen q.
    robot.update_configuration(q);
  }

  // A command velocity left on a task would act as feedforward in a later solve, so it is dropped
  // from the registered tasks and not just from the target.
  for (const std::shared_ptr<Task>& registered : tasks_)
    if (registered) registered->target_velocity.reset();

  // Whole-call limits.
  const bool norm_clamped = detail::clamp_configuration_step_norm(
      robot, current_q, q, options.max_configuration_step_norm);
  // Taken between the norm clamp and the outer limit, so that the comparison below can tell a step
  // the limit cancelled from one that was not moving anyway.
  const bool moving = robot.difference(current_q, q).squaredNorm() > 1e-12;
  bool outer_limited = false;
  // A norm clamp shortens q after the candidate was limited, so the earlier outer limit no longer
  // describes it and has to be applied again.
  if (norm_clamped || !continuation_accepted) {
    if (norm_clamped) robot.update_configuration(q);
    outer_end = PositionStepSingleCall::limit_outer_step(*this, current_q, call.entry_previous_velocity,
                                                         options, dt, q);
    outer_limited = outer_end.has_value();
  }
  // A moving candidate that the outer limit takes all the way back to the start (no state toward
  // it is shown to brake without losing collision distance) did nothing that was asked; one it
  // could only brake at the acceleration limits may lose that distance.
  const bool braking_held = outer_limited && moving && collision_configured() &&
                            robot.difference(current_q, q).squaredNorm() <= 1e-12;
  // An empty outer_end compares unequal, so this is false when no outer limit shaped q.
  const bool braked_uncertified = outer_end == detail::OuterStepEnd::AT_LIMITS;

  // The centroidal checks judge the velocity the motion realised over the time it covers.
  const double realised_time = std::max(dt, call.elapsed);
  const bool centroidal = has_active_velocity_centroidal_hard_constraints();
  if (centroidal) {
    const Eigen::VectorXd v_eff = robot.difference(current_q, q) / std::max(realised_time, 1e-9);
    const Eigen::VectorXd* reference =
        options.current_joint_velocity.size() == nv ? &options.current_joint_velocity : nullptr;
    std::string message;
    if (validate_centroidal_velocity_candidate(current_q, reference, v_eff, &message,
                                               realised_time)) {
      call.step_result.joint_velocities = v_eff;
      call.step_result.solution.assign(v_eff.data(), v_eff.data() + v_eff.size());
    } else {
      // A refused motion is dropped as a whole. Setting q here is enough for the pose and the
      // errors, which are measured further down after the model has been moved to q.
      q = current_q;
      call.step_result.status = SolverStatus::INFEASIBLE;
      call.step_result.status_message = message;
      call.step_result.status_reason = StatusReason::NONE;
      call.step_result.joint_velocities = Eigen::VectorXd::Zero(nv);
      call.step_result.solution.assign(static_cast<std::size_t>(nv), 0.0);
    }
  }

  // Result assembly.
  Eigen::VectorXd final_error;
  // Measures at the model's present configuration and not at result.q_solution, so the model has
  // to be updated first. It also refreshes final_error, which the checks near the end read again.
  const auto measure_at_model = [&]() {
    result.achieved_pose = robot.get_frame_pose(task.getFrameName()).toHomogeneousMatrix();
    task.update(robot);
    final_error = task.getError();
    if (final_error.size() == 3) {
      result.position_error = final_error.norm();
      result.orientation_error = 0.0;
    } else if (final_error.size() >= 6) {
      result.position_error = final_error.head<3>().norm();
      result.orientation_error = final_error.tail<3>().norm();
    }
  };
  robot.update_configuration(q);
  // The step result is copied when the loop, the projection or the centroidal check has filled it.
  // Otherwise the status that came in with result stands.
  if (call.solved || projected || centroidal) {
    if (call.step_result.joint_velocities.size() == nv)
      call.step_result.solution.assign(call.step_result.joint_velocities.data(),
                                       call.step_result.joint_velocities.data() + nv);
    static_cast<VelocitySolverResult&>(result) = call.step_result;
  }
  if (!runtime_config_.enable_auto_task_layout)
    result.active_task_layout =
        task.getType() == TaskType::FRAME_POSE ? TaskLayout::MERGED : TaskLayout::SPLIT;
  result.q_solution = q;
  result.iterations_used = call.steps;
  result.collision_rejection_count = call.recovery.collision_rejection_count;
  result.stall_escape_count = call.recovery.stall_escape_count;
  measure_at_model();

  // Status rules.
  const bool violated = call.recovery.collision_violated;
  // The stall threshold acts as a rate: a threshold of 0.01 and a dt of 0.005 make any step below
  // 5e-5 a stall.
  const double stall_step = std::max(1e-9, dt) * stall_handler.stall_dq_threshold;
  // Plain coordinate difference, unlike the robot.difference used elsewhere. The NaN for
  // mismatched sizes makes both the larger and the smaller comparison with stall_step false.
  const auto plain_step = [&]() {
    return result.q_solution.size() == current_q.size() ? (result.q_solution - current_q).norm()
                                                        : std::numeric_limits<double>::quiet_NaN();
  };
  bool inside_margin = false;
  // The rules run from weaker to stronger, so later ones overwrite earlier ones. No progress
  // spares an invalid input, while the collision violation after it replaces any status.
  if (call.no_progress && result.status != SolverStatus::INVALID_INPUT) {
    result.status = SolverStatus::NO_PROGRESS;
    result.status_message = "solve_position_step exited due to no progress near active bounds/constraints";
    result.status_reason = StatusReason::NONE;
  }
  if (violated) {
    result.status = SolverStatus::COLLISION_VIOLATED;
    result.status_message =
        "solve_position_step: no step could maintain collision min_distance; q_solution is the "
        "last safe configuration";
    result.status_reason = StatusReason::NONE;
    if (!call.recovery.violated_pair.empty()) result.status_message += "; " + call.recovery.violated_pair;
  }
  // Without a collision constraint the nudges measure the bare geometry; no margin to report.
  bool ended_inside = collision_configured() && call.recovery.inside_margin_recovery;
  if (collision_configured() &&
      (result.stall_escape_count >= 1 || result.collision_rejection_count >= 1 ||
       call.recovery.inside_margin_recovery)) {
    // The slack keeps a pair resting on the margin from counting as inside: a minimum distance of
    // 0.02 reports distances below 0.0199.
    const double below = get_collision_min_distance() - 1e-4;
    // The post-step walk at q, when there was one, answers without querying the pairs again.
    const std::optional<bool> recorded =
        robot.has_collision_geometry()
            ? detail::recorded_pair_below(post_step_collision_certificates, *robot.collision_data,
                                          robot.collision_model->collision_pairs.size(), q, below,
                                          sphere_broadphase.margin >= 0.0)
            : std::nullopt;
    // The recorded answer has three states. An empty one means the walk cannot tell for this q,
    // and then the distance is evaluated directly.
    if (recorded) {
      if (*recorded) ended_inside = true;
    } else {
      const std::optional<double> m = evaluate_min_collision_distance_below(q, below);
      if (m && std::isfinite(*m) && *m < below) ended_inside = true;
    }
  }
  // Just a success is downgraded, so a more specific failure keeps its message. The inside_margin
  // flag is set either way, since the soft-infeasibility test and the least-error road depend on
  // it.
  if (ended_inside) {
    inside_margin = true;
    if (result.status == SolverStatus::SUCCESS) {
      result.status = SolverStatus::NO_PROGRESS;
      result.status_message = "solve_position_step applied recovery motion inside collision margin";
      result.status_reason = StatusReason::NONE;
    }
  } else if (result.stall_escape_count > 0 && result.q_solution.size() == current_q.size() &&
             result.status != SolverStatus::SUCCESS &&
             result.status != SolverStatus::INVALID_INPUT &&
             result.status != SolverStatus::COLLISION_VIOLATED && plain_step() > stall_step) {
    result.status = SolverStatus::SUCCESS;
    result.status_message = "solve_position_step applied constraint recovery motion";
    result.status_reason = StatusReason::NONE;
  }

  // Both acceleration reports apply to a success alone. Coming after the recovery rule, they also
  // cover a success that rule has just granted.
  if (braking_held && result.status == SolverStatus::SUCCESS) {
    result.status = SolverStatus::NO_PROGRESS;
    result.status_message =
        "solve_position_step held current configuration because no step from it brakes within the "
        "acceleration limits without losing collision distance";
    result.status_reason = StatusReason::NONE;
  } else if (braked_uncertified && result.status == SolverStatus::SUCCESS) {
    detail::report_uncertified_brake(result);
  }

  // Holds: the start configuration, or one braking step toward it.
  const std::pair<double, double> final_errors = detail::gated_pose_error_norms(
      final_error, task.getType(), options.position_gain, options.orientation_gain);
  bool hold_uncertified = false;  // the hold's brake is not shown to keep collision distance
  // Replaces the nominal step by one braking step, or by the start itself if there is nothing left
  // to brake, and returns whether it still moves. Configuration, pose, errors and velocities are
  // renewed together, but the status is left to the caller.
  const auto hold_at_start = [&]() {
    Eigen::VectorXd q_brake = current_q;
    const bool braked = PositionStepSingleCall::continuity_brake(
        *this, current_q, call.entry_previous_velocity, options, dt, q_brake, &hold_uncertified);
    result.position_step_hold_active = !braked;
    q = braked ? q_brake : current_q;
    robot.update_configuration(q);
    result.q_solution = q;
    measure_at_model();
    detail::set_position_step_velocities_from_displacement(result, robot, current_q, dt);
    last_joint_velocity_norm = result.joint_velocities.norm();
    // Once the robot stands, the next call has to limit its acceleration from rest and not from
    // the old velocity.
    if (!braked && previous_joint_velocities.size() == nv) previous_joint_velocities.setZero();
    return braked;
  };
  const double final_sum = final_errors.first + final_errors.second;
  const double step_norm = result.q_solution.size() == current_q.size()
                               ? robot.difference(current_q, result.q_solution).norm()
                               : std::numeric_limits<double>::quiet_NaN();
  const bool continuity_hold = should_hold_position_step_for_continuity(
      result, current_q, call.entry_error_sum, final_sum, {call.entry_error_sum}, {final_sum},
      {call.entry_errors.first, call.entry_errors.second}, {final_errors.first, final_errors.second},
      task.getPriority(), step_norm, call.bookkeeping, violated, call.torso.has_value());
  if (continuity_hold) {
    // A braking step still counts as success. Standing still does so when the entry error was
    // already small: a sum of 0.0015 is a satisfied target, while 0.05 is no progress.
    if (hold_at_start()) {
      result.status = SolverStatus::SUCCESS;
      result.status_message = "solve_position_step decelerating before continuity hold";
      result.status_reason = StatusReason::NONE;
      if (hold_uncertified) detail::report_uncertified_brake(result);
    } else if (call.entry_error_sum <= 0.002) {
      result.status = SolverStatus::SUCCESS;
      result.status_message = "solve_position_step held satisfied stationary target at the current configuration";
      result.status_reason = StatusReason::NONE;
    } else {
      result.status = SolverStatus::NO_PROGRESS;
      result.status_message =
          "solve_position_step held current configuration because the nominal step did not reduce "
          "commanded task error";
      result.status_reason = StatusReason::NONE;
    }
  }
  bool soft_hold = false;
  // Tested just when the continuity hold did not act, since a second hold_at_start would work on a
  // result that is already held.
  if (!continuity_hold &&
      detail::primary_scale_task_soft_infeasible(
          result, current_q, call.entry_raw_error, result.position_error + result.orientation_error,
          result.position_error, result.orientation_error, violated, inside_margin)) {
    soft_hold = true;
    if (hold_at_start()) {
      result.status = SolverStatus::SUCCESS;
      result.status_message = "solve_position_step decelerating before soft-infeasible continuity hold";
      result.status_reason = StatusReason::NONE;
      if (hold_uncertified) detail::report_uncertified_brake(result);
    } else {
      result.status = SolverStatus::NO_PROGRESS;
      result.status_message =
          "solve_position_step held current configuration because the primary SCALE task was "
          "soft-infeasible";
      result.status_reason = StatusReason::NONE;
    }
  }

  detail::set_position_step_velocities_from_displacement(result, robot, current_q, dt);
  // Rewrites the velocities over the realised time when centroidal constraints are active. After a
  // refusal the result stands at the start, so the pose and final_error are measured again before
  // the last check uses them.
  if (!enforce_final_position_step_centroidal_candidate(current_q, options.current_joint_velocity,
                                                        realised_time, result)) {
    measure_at_model();
    last_joint_velocity_norm = 0.0;
  }

  // A step that ends farther from its target than it started (a long step overshooting on the
  // linearisation, a brake carrying the frame away) is no success, whatever road it took.
  if (result.status == SolverStatus::SUCCESS) {
    const std::pair<double, double> end = detail::gated_pose_error_norms(
        final_error, task.getType(), options.position_gain, options.orientation_gain);
    const double end_sum = end.first + end.second;
    // The order of the operands matters: the least-error step is tried last, after the cases that
    // rule it out, and it changes result when it succeeds. The failure below is reported when no
    // such step was allowed or none ended nearer.
    if (detail::position_step_moved_away(call.entry_error_sum, end_sum) &&
        !(continuity_hold || soft_hold || centroidal ||
          PositionStepSingleCall::take_least_error_step(*this, call, result))) {
      result.status = SolverStatus::NO_PROGRESS;
      result.status_message = detail::position_step_moved_away_message(call.entry_error_sum, end_sum);
      result.status_reason = StatusReason::NONE;
    }
  } else if (!(centroidal || violated || inside_margin)) {
    // Neither the velocity solve's refusal of a first level that no scale fits (its direction
    // under the rows) nor a continuity hold that stands still short of its target shows that no
    // step ends nearer: the least-error road is tried there too, and the refusal or the hold
    // stands where it does not end nearer.
    const bool refused = !(continuity_hold || soft_hold) && detail::primary_scale_refusal(result);
    const bool held_still =
        continuity_hold && result.status == SolverStatus::NO_PROGRESS && result.position_step_hold_active;
    // The return value is not needed: a success has already rewritten result with its own status,
    // and a failure has left the refusal or the hold in place.
    if (refused || held_still)
      PositionStepSingleCall::take_least_error_step(
          *this, call, result, refused ? detail::LeastErrorCause::COLLAPSED : detail::LeastErrorCause::HELD);
  }

  // Memory of the next call.
  if (acceleration_limits_enabled && result.joint_velocities.size() == nv)
    previous_joint_velocities = result.joint_velocities;
  if (stall_handler.enabled) {
    const bool held = continuity_hold || soft_hold;
    // A deliberate hold is not a stall and clears the count, as does a step of at least
    // stall_step. The count therefore covers consecutive short steps.
    if (!held && plain_step() < stall_step)
      ++stall_handler.consecutive_stall_steps;
    else
      stall_handler.consecutive_stall_steps = 0;
  }
  return result;
}

}  // namespace soravel
