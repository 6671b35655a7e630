// The multi-target position step: entry checks, the target signature, the targets and the step
// loop. Each step commands every target, solves once for all of them, integrates, keeps the
// motion priority-safe and collision-safe, and the finish decides what the call returns.
#include <algorithm>
#include <cmath>

#include "kinematics/input_checks.hpp"
#include "kinematics/position_step/position_step_multi.hpp"
#include "kinematics/position_step/position_step_recovery.hpp"
#include "kinematics/position_step/position_step_support.hpp"
#include "kinematics/restore_on_exit.hpp"
#include "kinematics/velocity/torso_and_tolerance_rows.hpp"
#include "soravel/detail/refusal.hpp"
#include "soravel/position_ik.hpp"

namespace soravel {

// Refusals return before the loop with a status and message. Once the loop is entered, each way
// out of it, a break included, ends in call.finish(). The solver's own members carry state between
// calls, and this method can run inside itself, so what it changes for one call is mostly held by
// restore guards, declared before the change they undo.
PositionIKResult KinematicsSolver::solve_position_step(const Eigen::VectorXd& current_q,
                                                       const std::vector<TaskTarget>& targets,
                                                       const PositionStepOptions& options) {
  MultiTargetPositionStep call(*this, current_q, targets, options);
  PositionIKResult& result = call.result;
  result.status = SolverStatus::INVALID_INPUT;
  const int nv = robot_->nv();
  // Because result is a reference into call, a refusal keeps whatever was already filled in there
  // and replaces only the status fields. The lambda returns a copy, so the answer outlives call.
  const auto refuse = [&](SolverStatus status, std::string message) {
    result.status = status;
    result.status_message = std::move(message);
    result.status_reason = StatusReason::NONE;
    return result;
  };

  // Input checks.
  if (refuse_position_step_entry(current_q, options, result)) return result;
  const Eigen::VectorXd& velocity = options.current_joint_velocity;
  // The robot's own velocity, when the caller gives it, is what the acceleration limits hold
  // the step to (the memory of the last answer need not be it).
  if (acceleration_limits_enabled && velocity.size() == nv) {
    // The solver's memory and the call's entry copy are set together so that both speak of the
    // same starting velocity. A velocity of another size, the empty one included, leaves both as
    // they were.
    previous_joint_velocities = velocity;
    call.entry_previous_velocity = velocity;
  }

  // The installed joint velocity of the call; the caller's comes back on every exit.
  detail::RestoreOnExit<std::optional<Eigen::VectorXd>> installed_velocity(position_step_current_dq);
  // Without a velocity of the right size the member is cleared, not left alone: a nested call
  // would otherwise work with the velocity its caller installed.
  if (velocity.size() == nv)
    position_step_current_dq = velocity;
  else
    position_step_current_dq.reset();

  // Targets and options.
  if (targets.empty())
    return refuse(SolverStatus::INVALID_INPUT, "targets must be non-empty in solve_position_step");
  // Refused here rather than thrown by the task's target setter further down.
  for (const TaskTarget& target : targets)
    if (!target.target_pose.allFinite() ||
        (target.has_secondary_target_pose && !target.secondary_target_pose.allFinite()))
      return refuse(SolverStatus::NON_FINITE_INPUT,
                    "target_pose contains non-finite values in solve_position_step");
  // A separate pass, after every pose is known to be finite: a non-finite pose in the last target
  // is reported as such even when an earlier target has a bad rotation block.
  for (const TaskTarget& target : targets) {
    if (!detail::is_rotation(target.target_pose.topLeftCorner<3, 3>()) ||
        (target.has_secondary_target_pose &&
         !detail::is_rotation(target.secondary_target_pose.topLeftCorner<3, 3>())))
      return refuse(SolverStatus::INVALID_INPUT,
                    "target_pose of '" + target.task_name +
                        "': the rotation block is not a rotation (orthonormal, determinant +1)");
    // The gains multiply the pose error: a negative one drives the frame away.
    for (const double gain : {target.position_gain, target.orientation_gain})
      if (!(std::isfinite(gain) && gain >= 0.0))
        return refuse(SolverStatus::INVALID_INPUT,
                      "gains of target '" + target.task_name + "' must be finite and >= 0; got " +
                          detail::value_text(gain));
  }
  {
    std::string message;
    if (!validate_position_step_options(options, nv, &message))
      return refuse(SolverStatus::INVALID_INPUT, message);
  }

  // Nesting.
  const int depth = position_step_depth;
  if (depth == 0) {
    // Cleared at the top level only, so that nested reruns do not wipe what the outer call has
    // counted so far.
    last_post_step_collision_exact_distance_queries = 0;
    last_post_step_collision_motion_bound_culled_pairs = 0;
    call.bookkeeping = true;
  } else {
    // A nested call keeps the books only as a rerun of a known kind: directly under the top call
    // with the preferred lock active, or down to depth 2 during a minimum-error retry, which
    // leaves room for a retry inside a locked rerun (0, then 1, then 2). Other nested calls run
    // with bookkeeping off.
    call.bookkeeping = (depth == 1 && position_step_preferred_lock_active) ||
                       (depth <= 2 && position_step_min_error_retry_active);
  }
  // The depth comes back on every exit from here on.
  detail::RestoreOnExit<int> depth_guard(position_step_depth);
  position_step_depth = depth + 1;

  // Continuity frame.
  std::optional<SE3> continuity_pose;
  if (!options.continuity_reference_frame.empty()) {
    if (!robot_->has_frame(options.continuity_reference_frame))
      return refuse(SolverStatus::INVALID_INPUT, "continuity_reference_frame not found in robot model");
    // The frame pose is read from the model's present state, which may belong to another
    // configuration, so the model is moved to current_q first.
    robot_->update_configuration(current_q);
    continuity_pose = robot_->get_frame_pose(options.continuity_reference_frame);
  }

  // Target signature of a top-level call.
  if (depth == 0) {
    PositionStepTargetSignature signature;
    // Each pose adds one key and one target pose, and a canonical pose only with a continuity
    // frame. The canonical list is therefore either empty or in step with the target poses; the
    // keys grow longer further down, where the entries starting with # are added.
    const auto add_pose = [&](const std::string& key, const std::string& task_name,
                              const Eigen::Matrix4d& pose) {
      signature.keys.push_back(key);
      signature.target_poses.push_back(pose);
      if (continuity_pose)
        signature.canonical_poses.push_back(
            canonicalize_position_step_signature_pose(task_name, pose, continuity_pose));
    };
    for (const TaskTarget& target : targets) {
      add_pose(target.task_name, target.task_name, target.target_pose);
      // The values go into one flat list without labels, so the order of insertion is what gives
      // each its meaning. Keep it the same for every call, or equal commands would compare as
      // different.
      signature.values.insert(signature.values.end(),
                              {target.position_gain, target.orientation_gain,
                               target.priority_position_tolerance,
                               target.priority_orientation_tolerance});
      if (target.has_secondary_target_pose)
        add_pose(target.task_name + "#secondary", target.task_name, target.secondary_target_pose);
    }
    signature.keys.push_back("#continuity:" + options.continuity_reference_frame);
    signature.keys.push_back("#torso:" + options.torso_constraint.frame_name);
    // Tasks that are not targets of this call are encoded too, so a policy changed on one of them
    // also shows in the signature.
    for (const std::shared_ptr<Task>& task : tasks_) {
      if (!task) continue;
      signature.keys.push_back("#policy:" + task->getName());
      const bool is_target =
          std::any_of(targets.begin(), targets.end(),
                      [&](const TaskTarget& t) { return t.task_name == task->getName(); });
      detail::encode_position_step_task_policy(signature.values, *task, !is_target);
    }
    detail::encode_position_step_option_values(signature.values, options);
    signature.continuity_command_revision = options.continuity_command_revision;
    update_position_step_target_motion_blocks(signature);
    // The comparison has to come before the update, which takes the signature by move. The moved
    // flag needs a stored signature as well as a change, so a first call does not count as a moved
    // target, and it is only ever raised here, not cleared.
    const bool changed = position_step_target_geometry_changed(signature);
    position_step_target_changed = changed;
    if (changed && position_step_target_signature) position_step_target_moved = true;
    if (update_position_step_target_signature(std::move(signature)))
      capture_position_step_collision_command_floor(current_q);
  }

  // Preferred lock.
  if (!options.preferred_locked_joint_indices.empty() && !position_step_preferred_lock_active)
    return solve_position_step_with_preferred_lock(current_q, targets, options);

  // Torso constraint. The missing reference pose is taken at current_q: the model may still
  // hold the configuration of an earlier call.
  if (options.torso_constraint.enabled) {
    if (const char* fault = detail::torso_option_fault(options.torso_constraint, *robot_))
      return refuse(SolverStatus::INVALID_INPUT, fault);
    // The constraint enters the call only with both bounds present. The missing reference pose is
    // written to the call's copy, as the caller's options are const.
    if (options.torso_constraint.pose_lower_bounds && options.torso_constraint.pose_upper_bounds) {
      call.torso = options.torso_constraint;
      if (!call.torso->pose_bounds_reference_pose) {
        robot_->update_configuration(current_q);
        call.torso->pose_bounds_reference_pose =
            robot_->get_frame_pose(call.torso->frame_name).toHomogeneousMatrix();
      }
    }
  }

  // Targets and their primary options.
  if (std::optional<std::string> fault = call.resolve_targets())
    return refuse(SolverStatus::INVALID_INPUT, std::move(*fault));
  if (!position_step_min_error_retry_active)
    for (const detail::PositionStepTargetBinding& binding : call.bindings)
      apply_position_step_primary_task_options(options, binding.task.get());

  // A handler that is already on is left alone; enabling it again would take its relaxed
  // distance as the new nominal one and ratchet the minimum distance down call after call.
  if (options.stall_recovery && !stall_handler.enabled)
    enable_stall_handler(std::max(get_collision_min_distance(), 0.0));
  if (options.elastic_band && !elastic_band.enabled) {
    enable_elastic_band(0.05);
    configure_elastic_band(0.05, 0.01, 0.2, 3, true);
  }

  // Preparation.
  call.q_work = current_q;
  call.q_seed = current_q;
  robot_->update_configuration(call.q_work);
  velocity_to_config_index_cache();
  call.velocity_limits = robot_->get_velocity_limits();
  call.locked = detail::position_step_locked_joint_indices(options);
  // The locked list is restored rather than emptied on every exit from here on, so that a nested
  // rerun (preferred lock, minimum-error retry) leaves its caller's list in force.
  detail::RestoreOnExit<std::vector<int>> locked_guard(position_step_locked_indices);
  position_step_locked_indices = call.locked;
  // Zero or a negative max_steps still runs one step.
  call.steps = options.max_steps > 0 ? options.max_steps : 1;
  call.compute_priority_levels();

  // The step loop.
  detail::PositionStepNoProgress progress;
  for (call.k = 0; call.k < call.steps; ++call.k) {
    const int k = call.k;
    call.recovery.rejected_this_step = false;
    if (!call.command_targets(k == 0)) break;
    // Skipped at the first step, which has no earlier result or error total to compare with; the
    // previous total is stored at the end of each completed step.
    if (k >= 1 && progress.update(options, call.last_result, nv, call.raw_total,
                                  call.previous_raw_total)) {
      call.no_progress = true;
      break;
    }
    call.set_commands(1.0);

    double dt_k = call.dt;
    // Far targets get a longer step. With dt 0.01, reference 0.1 and a maximum scale of 5, a
    // distance of 0.3 gives 0.03, a distance of 2 is capped at 0.05, and 0.05 keeps 0.01 since the
    // ratio never drops below 1. Requiring a maximum above 1 also keeps the clamp's bounds in
    // order. A floor margin below -1e-4 turns the stretching off.
    const double reference = options.adaptive_dt_reference_distance;
    const double d = call.largest_position_norm;
    const bool collision_deep = collision_configured() &&
                                std::isfinite(last_collision_min_floor_margin) &&
                                last_collision_min_floor_margin < -1e-4;
    if (options.adaptive_dt && reference > 1e-9 && options.adaptive_dt_max_scale > 1.0 &&
        std::isfinite(d) && d > 0.0 && !collision_deep)
      dt_k = call.dt * std::clamp(d / reference, 1.0, options.adaptive_dt_max_scale);

    call.acceleration_anchor = acceleration_limits_enabled && k == 0 && !position_step_target_changed;
    VelocitySolverResult r = call.solve_at(call.q_work, dt_k);
    if (options.stall_recovery &&
        (r.status == SolverStatus::NUMERICAL_ERROR || r.status == SolverStatus::INFEASIBLE ||
         r.status == SolverStatus::NO_PROGRESS) &&
        r.joint_velocities.size() == nv &&
        (!r.joint_velocities.allFinite() ||
         r.joint_velocities.norm() <= stall_handler.stall_dq_threshold)) {
      // One more try with a tenth of the command, for a failed solve that hardly moves or is not
      // finite. Its answer is taken only on SUCCESS; otherwise the first result stands. The next
      // step sets the full command again.
      call.set_commands(0.1);
      VelocitySolverResult retry = call.solve_at(call.q_work, dt_k);
      if (retry.status == SolverStatus::SUCCESS) r = std::move(retry);
    }
    call.last_result = std::move(r);
    call.steps_run = k + 1;
    call.step_executed = true;
    const SolverStatus status = call.last_result.status;
    // Numerical errors and infeasible solves go on, and their velocities are still integrated and
    // checked below. Any other failure stops here, before q_work moves, though the step already
    // counts in steps_run.
    if (status != SolverStatus::SUCCESS && status != SolverStatus::NUMERICAL_ERROR &&
        status != SolverStatus::INFEASIBLE)
      break;

    const Eigen::VectorXd q_prev = call.q_work;
    call.q_work = call.integrate_step(q_prev, call.last_result, dt_k);
    call.elapsed += dt_k;
    if (!call.select_priority_safe_step(q_prev, dt_k)) break;

    // Taken after the priority selection but before the collision handling, which may still change
    // the motion.
    if (k == 0 && call.last_result.joint_velocities.size() == nv &&
        call.last_result.joint_velocities.allFinite())
      call.first_step_velocity = call.last_result.joint_velocities;

    detail::PositionStepMotion motion;
    motion.q_before = q_prev;
    // Measured between the configurations, not as velocity times dt_k, so it describes the motion
    // left after the priority selection.
    motion.displacement = robot_->difference(q_prev, call.q_work);
    motion.velocity = call.last_result.joint_velocities;
    motion.dt_step = dt_k;
    motion.dt = call.dt;
    motion.raw_error = call.raw_total;
    motion.step_result = &call.last_result;
    detail::PositionStepCandidateFilter filter;
    if (!call.constrained_levels.empty())
      filter = [&call](const Eigen::VectorXd& q_before, const Eigen::VectorXd& q_try) {
        // Only a candidate that may be travelled whole passes: a fraction of 0.99 is refused. With
        // no constrained levels the filter stays empty.
        return call.priority_safe_fraction(q_before, q_try) >= 1.0;
      };
    accept_position_step_collision(motion, options, call.q_work, call.recovery, filter);
    if (call.recovery.collision_violated) break;
    apply_position_step_recovery_motion(motion, call.q_work, call.recovery);
    apply_position_step_stall_escape(motion, call.q_work, call.recovery);

    if (has_active_velocity_centroidal_hard_constraints()) {
      // Derived from where q_work ended after the collision, recovery and escape changes, so the
      // check sees the motion really made: 0.02 rad over a dt_k of 0.01 is 2 rad/s.
      const Eigen::VectorXd w = robot_->difference(q_prev, call.q_work) / std::max(dt_k, 1e-9);
      const Eigen::VectorXd* reference_velocity =
          one_solve_current_dq ? &*one_solve_current_dq
                               : (position_step_current_dq ? &*position_step_current_dq : nullptr);
      std::string message;
      if (!validate_centroidal_velocity_candidate(q_prev, reference_velocity, w, &message,
                                                  dt_k)) {
        // The configuration, the model and the reported velocity go back together, so the result
        // describes a robot at rest at q_prev. Motion from earlier steps is kept.
        call.q_work = q_prev;
        robot_->update_configuration(q_prev);
        call.last_result.status = SolverStatus::INFEASIBLE;
        call.last_result.status_message = message;
        call.last_result.status_reason = StatusReason::NONE;
        call.last_result.joint_velocities = Eigen::VectorXd::Zero(nv);
        detail::copy_velocities_to_solution(call.last_result);
        break;
      }
      call.last_result.joint_velocities = w;
      detail::copy_velocities_to_solution(call.last_result);
      // The next step's check then starts from the velocity just reached. The guard above gives
      // the caller's value back at the end.
      if (position_step_current_dq) *position_step_current_dq = w;
    }
    call.previous_raw_total = call.raw_total;
  }
  return call.finish();
}

}  // namespace soravel
