// Folder position_step/: the streaming position step, single and multi-target (signature, hold,
// braking, outer limit, acceptance, recovery, stall escape, retry, priority, preferred lock). It
// calls the velocity solve, collision/ and the joint limit helpers of position_ik/.
//
// Single-target position step: one control cycle toward a pose target of a registered frame task.
// The step drives the caller's own task with a direct target velocity and runs the ordinary
// velocity solve (every configured task and constraint) up to max_steps times, integrating and
// checking each step; the finish (position_step_finish.cpp) turns the loop's end into the result.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "kinematics/input_checks.hpp"
#include "kinematics/position_ik/position_limits.hpp"
#include "kinematics/position_step/position_step_single.hpp"
#include "kinematics/position_step/position_step_support.hpp"
#include "kinematics/restore_on_exit.hpp"
#include "kinematics/velocity/torso_and_tolerance_rows.hpp"

namespace soravel {

namespace detail {

// Turns a pose error into a capped task velocity and runs the control cycle around it: entry
// checks, target signature, an optional hand-over to the preferred-lock run, then a loop of error,
// command, velocity solve, shaping, integration and post-step checks. The loop keeps its state in
// one PositionStepSingleCall, which the finish receives with the result. Nesting depth, locked
// list, stored joint velocity and task target velocities are shared with nested calls, so scope
// guards restore or clear them on exit. The signature must be handled before the first solve, and
// the model must stand at q before the task's error is read.
std::optional<PositionStepCommand> position_step_command(const Eigen::VectorXd& error, TaskType type,
                                                         const PositionStepOptions& options) {
  PositionStepCommand command;
  const Eigen::Index d = error.size();
  if (d == 3) {
    command.raw_error = error.norm();
    // With three entries, a type other than FRAME_ORIENTATION is treated as a position error, with
    // the linear gain and cap.
    const bool orientation = type == TaskType::FRAME_ORIENTATION;
    const double gain = orientation ? options.orientation_gain : options.position_gain;
    const double cap = orientation ? options.max_angular_speed : options.max_linear_speed;
    command.velocity = gain * error;
    const double norm = command.velocity.norm();
    // Scales the whole vector, so the direction toward the target survives the cap. An error of
    // norm 0.5 with gain 2 asks for speed 1.0, and a cap of 0.4 then multiplies the entries by
    // 0.4. A cap of zero or less means no cap.
    if (cap > 0.0 && norm > cap) command.velocity *= cap / norm;
    return command;
  }
  if (d >= 6) {
    // The two norms are added without gains or caps, so the loop judges progress on the error
    // itself: 0.03 in position and 0.04 in rotation give 0.07. The units are mixed, so this is a
    // measure to compare between steps, not a distance.
    command.raw_error = error.head<3>().norm() + error.tail<3>().norm();
    command.velocity.resize(6);
    command.velocity.head<3>() = options.position_gain * error.head<3>();
    command.velocity.tail<3>() = options.orientation_gain * error.tail<3>();
    // Clamped after both gains are in, with separate caps for the linear and the angular half.
    clamp_pose_velocity_command(command.velocity, options.max_linear_speed,
                                options.max_angular_speed);
    return command;
  }
  // No command can be formed for such a size; the step loop turns this into INVALID_INPUT.
  return std::nullopt;
}

}  // namespace detail

namespace {

constexpr double kMovedSquared = 1e-12;

// The direct target velocities a step sets never outlive the call, also when a solve throws.
class ClearTargetVelocitiesOnExit {
 public:
  // Keeps a reference, not a copy, so the task list must outlive the guard, and a task added
  // during the call is cleared too.
  explicit ClearTargetVelocitiesOnExit(const std::vector<std::shared_ptr<Task>>& tasks)
      : tasks_(tasks) {}
  ~ClearTargetVelocitiesOnExit() {
    // Goes over the whole list rather than the driven task alone, and skips null entries.
    for (const std::shared_ptr<Task>& task : tasks_)
      if (task) task->target_velocity.reset();
  }
  // A copy would clear the targets a second time when it died, possibly while the step still needs
  // them.
  ClearTargetVelocitiesOnExit(const ClearTargetVelocitiesOnExit&) = delete;
  ClearTargetVelocitiesOnExit& operator=(const ClearTargetVelocitiesOnExit&) = delete;

 private:
  const std::vector<std::shared_ptr<Task>>& tasks_;
};

// Writes into the caller's result and also returns it, so it serves both `return refuse(...)` and
// callers that only want the result filled. Fields other than the three status ones keep what they
// held, which lets a refusal carry a hold configuration.
PositionIKResult refuse(PositionIKResult& result, SolverStatus status, std::string message) {
  result.status = status;
  result.status_message = std::move(message);
  result.status_reason = StatusReason::NONE;
  return result;
}

}  // namespace

// Hands one velocity solve its settings through the one_solve members, so they must be set before
// solve_velocity is called. The retry gets the first answer and the same settings again as
// arguments, and what it returns is the answer of the step.
VelocitySolverResult KinematicsSolver::solve_position_step_velocity(
    const Eigen::VectorXd& q, const std::vector<int>& locked_indices,
    const std::optional<TorsoPoseConstraintOptions>& torso_constraint, double dt,
    const std::vector<PositionStepPriorityConstraintSpec>& priority_specs, bool acceleration_anchor) {
  one_solve_locked_indices = locked_indices;
  one_solve_torso_constraint = torso_constraint;
  one_solve_scalar = dt;
  one_solve_priority_specs = priority_specs;
  // The step loop brings the model to q before it calls this, which is what makes reusing the
  // kinematics valid. A new caller has to do the same.
  one_solve_reuse_kinematics = true;
  one_solve_flag = acceleration_anchor;
  VelocitySolverResult r = solve_velocity(q, true, false);
  return retry_auto_task_layout_as_split_if_needed(q, std::move(r), locked_indices, torso_constraint,
                                                   dt, priority_specs, acceleration_anchor);
}

// Returns true when the call must stop, with the reason already in the result. The checks build on
// each other: the size is tested before the values, and current_q is accepted before the velocity
// is looked at, because a velocity refusal hands current_q back.
bool KinematicsSolver::refuse_position_step_entry(const Eigen::VectorXd& current_q,
                                                  const PositionStepOptions& options,
                                                  PositionIKResult& result) const {
  const int nv = robot_->nv();
  if (current_q.size() != robot_->nq()) {
    refuse(result, SolverStatus::INVALID_INPUT,
           "current_q size does not match robot nq in solve_position_step");
    return true;
  }
  // Refused here rather than thrown by the model's kinematics further down.
  if (!current_q.allFinite()) {
    refuse(result, SolverStatus::NON_FINITE_INPUT,
           "current_q contains non-finite values in solve_position_step");
    return true;
  }
  if (const auto fault = detail::configuration_fault(*robot_, current_q, "current_q")) {
    refuse(result, SolverStatus::INVALID_INPUT, *fault);
    return true;
  }
  const Eigen::VectorXd& velocity = options.current_joint_velocity;
  // By now current_q has passed its checks, so these refusals can answer with a hold: the given
  // configuration and nv zero velocities. The refusals above have no valid configuration to
  // return.
  const auto refuse_velocity = [&](SolverStatus status, const char* message) {
    result.q_solution = current_q;
    result.joint_velocities = Eigen::VectorXd::Zero(nv);
    result.solution.assign(static_cast<std::size_t>(nv), 0.0);
    refuse(result, status, message);
    return true;
  };
  // An empty velocity means it was not given. That is accepted unless the velocity-ZMP constraint
  // is enabled, which cannot work without one.
  if (velocity.size() != 0) {
    if (velocity.size() != nv)
      return refuse_velocity(SolverStatus::INVALID_INPUT,
                             "PositionStepOptions.current_joint_velocity size does not match robot nv");
    if (!velocity.allFinite())
      return refuse_velocity(SolverStatus::NON_FINITE_INPUT,
                             "PositionStepOptions.current_joint_velocity contains non-finite values");
  } else if (velocity_zmp_constraint && velocity_zmp_constraint->enabled) {
    return refuse_velocity(SolverStatus::INVALID_INPUT,
                           "velocity-ZMP constraint requires PositionStepOptions.current_joint_velocity");
  }
  return false;
}

PositionIKResult KinematicsSolver::solve_position_step(const Eigen::VectorXd& current_q,
                                                       const Eigen::Matrix4d& target_pose,
                                                       const std::string& task_name,
                                                       const PositionStepOptions& options) {
  RobotModel& robot = *robot_;
  const int nv = robot.nv();

  // --- entry and input checks ---
  PositionIKResult result;
  result.status = SolverStatus::INVALID_INPUT;
  // A dt of zero, below zero or NaN fails the comparison and falls back to the solver's own step.
  const double dt = options.dt > 0.0 ? options.dt : dt_;
  // Copied before any solve runs, so the finish gets the velocity the cycle started from, whatever
  // is written to the member meanwhile.
  Eigen::VectorXd entry_previous_velocity = previous_joint_velocities;

  if (refuse_position_step_entry(current_q, options, result)) return result;
  const Eigen::VectorXd& velocity_in = options.current_joint_velocity;
  // The robot's own velocity, when the caller gives it, is what the acceleration limits hold
  // the step to (the memory of the last answer need not be it).
  if (acceleration_limits_enabled && velocity_in.size() == nv) {
    previous_joint_velocities = velocity_in;
    entry_previous_velocity = velocity_in;
  }

  // The caller's stored joint velocity comes back on every exit from here on.
  detail::RestoreOnExit<std::optional<Eigen::VectorXd>> stored_velocity(position_step_current_dq);
  // The entry check left only two sizes, nv and zero. For zero the member is emptied, so a
  // velocity stored earlier is not taken for the current one.
  if (velocity_in.size() == nv)
    position_step_current_dq = velocity_in;
  else
    position_step_current_dq.reset();

  {
    std::string message;
    if (!validate_position_step_options(options, nv, &message))
      return refuse(result, SolverStatus::INVALID_INPUT, message);
  }
  // Refused here rather than thrown by the task's target setter (the preferred-lock candidate
  // below sets it too).
  if (!target_pose.allFinite())
    return refuse(result, SolverStatus::NON_FINITE_INPUT,
                  "target_pose contains non-finite values in solve_position_step");
  // Finite entries are not enough: a scaled or mirrored block is finite as well, yet it describes
  // no orientation.
  if (!detail::is_rotation(target_pose.topLeftCorner<3, 3>()))
    return refuse(result, SolverStatus::INVALID_INPUT,
                  "target_pose rotation block is not a rotation (orthonormal, determinant +1) in "
                  "solve_position_step");

  // --- nesting ---
  // The depth and the outer call's locked list come back on every exit from here on.
  detail::RestoreOnExit<int> depth_guard(position_step_depth);
  // A nested call overwrites this list with its own locked joints further down; without the guard
  // the outer call would go on with the wrong ones.
  detail::RestoreOnExit<std::vector<int>> locked_guard(position_step_locked_indices);
  const int depth_before = position_step_depth;
  bool bookkeeping = true;
  if (depth_before == 0) {
    // Reset by the outermost call only, so a nested run does not wipe what was counted before it.
    last_post_step_collision_exact_distance_queries = 0;
    last_post_step_collision_motion_bound_culled_pairs = 0;
  } else {
    // A nested call keeps bookkeeping only as a preferred-lock run directly under the top call, or
    // as a min-error retry at most two levels down. A retry inside a locked candidate enters with
    // depth 2 and keeps it; a nested call with neither flag set does not.
    bookkeeping = (depth_before == 1 && position_step_preferred_lock_active) ||
                  (depth_before <= 2 && position_step_min_error_retry_active);
  }
  position_step_depth = depth_before + 1;

  std::optional<SE3> continuity_pose;
  if (!options.continuity_reference_frame.empty()) {
    if (!robot.has_frame(options.continuity_reference_frame))
      return refuse(result, SolverStatus::INVALID_INPUT,
                    "continuity_reference_frame not found in robot model");
    // The reference pose has to be read at current_q, and the model may still stand where an
    // earlier call left it.
    robot.update_configuration(current_q);
    continuity_pose = robot.get_frame_pose(options.continuity_reference_frame);
  }

  // --- continuity signature (top-level calls) ---
  if (depth_before == 0) {
    // Collects what defines the command: target, frames, gains, task policies and option values.
    // Nested calls skip this block, so they work with the verdict the top call reached.
    PositionStepTargetSignature signature;
    signature.keys.push_back(task_name);
    signature.target_poses.push_back(target_pose);
    if (continuity_pose)
      signature.canonical_poses.push_back(
          canonicalize_position_step_signature_pose(task_name, target_pose, continuity_pose));
    // The prefixes keep frame names and task names apart in one key list. The key is added even
    // when the name is empty, so a cleared frame also shows up as a difference.
    signature.keys.push_back("#continuity:" + options.continuity_reference_frame);
    signature.keys.push_back("#torso:" + options.torso_constraint.frame_name);
    signature.values.push_back(options.position_gain);
    signature.values.push_back(options.orientation_gain);
    // Policies of the other tasks count too, since they share the solve with the driven one.
    for (const std::shared_ptr<Task>& task : tasks_) {
      if (!task) continue;
      signature.keys.push_back("#policy:" + task->getName());
      detail::encode_position_step_task_policy(signature.values, *task,
                                               task->getName() != task_name);
    }
    detail::encode_position_step_option_values(signature.values, options);
    signature.continuity_command_revision = options.continuity_command_revision;

    update_position_step_target_motion_blocks(signature);
    // This comparison and the had_signature read must stay ahead of the update below, which takes
    // the new signature by move.
    const bool changed = position_step_target_geometry_changed(signature);
    const bool had_signature = position_step_target_signature.has_value();
    position_step_target_changed = changed;
    // The first call has nothing to compare with, so it may count as changed but not as moved.
    if (changed && had_signature) position_step_target_moved = true;
    if (update_position_step_target_signature(std::move(signature)))
      capture_position_step_collision_command_floor(current_q);
  }

  // --- preferred joint lock: the whole call runs as a locked candidate against a fallback ---
  if (!options.preferred_locked_joint_indices.empty() && !position_step_preferred_lock_active)
    return solve_position_step_with_preferred_lock(current_q, target_pose, task_name, options);

  // --- torso bounds ---
  std::optional<TorsoPoseConstraintOptions> torso;
  const TorsoPoseConstraintOptions& torso_options = options.torso_constraint;
  if (torso_options.enabled) {
    if (const char* fault = detail::torso_option_fault(torso_options, robot))
      return refuse(result, SolverStatus::INVALID_INPUT, fault);
    // Enabled options with one bound or none pass the check but leave `torso` empty, so no bounds
    // reach the solve.
    if (torso_options.pose_lower_bounds && torso_options.pose_upper_bounds) {
      // Works on a copy, because the default reference pose is written into it and the options
      // belong to the caller.
      torso = torso_options;
      if (!torso->pose_bounds_reference_pose) {
        // The default reference is the torso pose at the start of this cycle, not wherever the
        // model was last moved.
        robot.update_configuration(current_q);
        torso->pose_bounds_reference_pose =
            robot.get_frame_pose(torso_options.frame_name).toHomogeneousMatrix();
      }
    }
  }

  const auto found = task_map.find(task_name);
  if (found == task_map.end() || !found->second)
    return refuse(result, SolverStatus::INVALID_INPUT,
                  "no task named '" + task_name + "' registered on this solver");
  FrameTask* frame_task = dynamic_cast<FrameTask*>(found->second.get());
  if (!frame_task)
    return refuse(result, SolverStatus::INVALID_INPUT,
                  "task '" + task_name + "' is not a FrameTask");
  FrameTask& task = *frame_task;

  // --- task setup ---
  ClearTargetVelocitiesOnExit clear_target_velocities(tasks_);
  task.setTargetPose(Eigen::Vector3d(target_pose.topRightCorner<3, 1>()),
                     Eigen::Matrix3d(target_pose.topLeftCorner<3, 3>()));
  // Skipped inside a min-error retry, so the settings the task has at that point are not
  // overwritten by the options.
  if (!position_step_min_error_retry_active) apply_position_step_primary_task_options(options, &task);
  // An enabled handler keeps its nominal distance: re-enabling it with the (possibly relaxed)
  // current distance would ratchet the nominal one down call after call.
  if (options.stall_recovery && !stall_handler.enabled)
    enable_stall_handler(std::max(get_collision_min_distance(), 0.0));
  // A band that is already enabled is not configured again, so its settings and deltas carry over
  // from call to call.
  if (options.elastic_band && !elastic_band.enabled) {
    robot.update_configuration(current_q);
    enable_elastic_band(0.05);
    configure_elastic_band(0.05, 0.01, 0.2, 3, true);
  }

  PositionStepSingleCall call(current_q, target_pose, task_name, options, task);
  call.dt = dt;
  call.entry_previous_velocity = std::move(entry_previous_velocity);
  call.torso = std::move(torso);
  call.bookkeeping = bookkeeping;
  call.q = current_q;
  // A reference, so what the loop integrates lands directly in the state the finish reads.
  Eigen::VectorXd& q = call.q;
  robot.update_configuration(q);
  // nq may differ from nv, so a joint's velocity index need not be its configuration index; the
  // limit helpers need this map.
  const std::vector<int> velocity_to_config = velocity_to_config_index_cache();
  const Eigen::VectorXd velocity_limits = robot.get_velocity_limits();
  call.locked = detail::position_step_locked_joint_indices(options);
  position_step_locked_indices = call.locked;
  // At least one pass runs, even for a max_steps of zero or less.
  const int n = std::max(1, options.max_steps);

  // --- step loop ---
  detail::PositionStepNoProgress no_progress;
  double previous_raw_error = 0.0;
  for (int k = 0; k < n; ++k) {
    call.recovery.rejected_this_step = false;
    // After an ordinary pass the model already stands at q and the update is saved. The comparison
    // catches a q that was changed afterwards without moving the model.
    if (robot.get_current_configuration() != q) robot.update_configuration(q);

    // Command.
    task.update(robot);
    const Eigen::VectorXd e = task.getError();
    const std::optional<detail::PositionStepCommand> command =
        detail::position_step_command(e, task.getType(), options);
    // Leaves by break, so the finish still runs; on the first pass `solved` is false at that
    // point.
    if (!command) {
      result.status = SolverStatus::INVALID_INPUT;
      result.status_message = "frame task has invalid pose error dimension for solve_position_step";
      result.status_reason = StatusReason::NONE;
      break;
    }
    task.target_velocity = command->velocity;
    const double r = command->raw_error;
    // The first pass records the error at the start of the call. Progress can only be judged from
    // the second pass on, when there is an earlier solve and error to compare with.
    if (k == 0) {
      call.entry_errors = detail::gated_pose_error_norms(e, task.getType(), options.position_gain,
                                                         options.orientation_gain);
      call.entry_error_sum = call.entry_errors.first + call.entry_errors.second;
      call.entry_raw_error = r;
    } else if (no_progress.update(options, call.step_result, nv, r, previous_raw_error)) {
      // Stops before another solve, so q and step_result remain those of the previous pass.
      call.no_progress = true;
      break;
    }

    // Time step of this step.
    double dt_k = dt;
    if (options.adaptive_dt && options.adaptive_dt_reference_distance > 1e-9 &&
        options.adaptive_dt_max_scale > 1.0) {
      const double p = e.head<3>().norm();
      // A floor margin more than 1e-4 below zero rules out a longer step; a smaller dip does not.
      // A non-finite margin is no reading and does not count as pressed.
      const bool pressed = collision_configured() && std::isfinite(last_collision_min_floor_margin) &&
                           last_collision_min_floor_margin < -1e-4;
      // Far from the target the step grows with the distance. With dt 0.01, reference distance
      // 0.05 and p 0.2 the ratio is 4; a maximum scale of 3 limits it, giving 0.03. Nearer than
      // 0.05 the lower bound of 1.0 keeps the nominal dt.
      if (std::isfinite(p) && p > 0.0 && !pressed)
        dt_k = std::max(1.0, std::min(options.adaptive_dt_max_scale,
                                      p / options.adaptive_dt_reference_distance)) *
               dt;
    }

    // Velocity solve.
    const bool anchor = acceleration_limits_enabled && k == 0 && !position_step_target_changed;
    call.step_result = solve_position_step_velocity(q, call.locked, call.torso, dt_k, {}, anchor);
    call.solved = true;
    call.steps = k + 1;
    const SolverStatus status = call.step_result.status;
    // INFEASIBLE and NUMERICAL_ERROR go on, since the checks below decide whether their velocity
    // can be integrated. Other failures end the loop with q as it was.
    if (status != SolverStatus::SUCCESS && status != SolverStatus::NUMERICAL_ERROR &&
        status != SolverStatus::INFEASIBLE)
      break;

    // Shaping.
    Eigen::VectorXd v = call.step_result.joint_velocities;
    const bool full = v.size() == nv;
    if (full) {
      // Zeroed after the solve, so the other joints keep their velocities and do not make up for
      // the missing motion. Indices outside 0 to nv-1 are ignored.
      for (int i : options.integration_zero_velocity_indices)
        if (i >= 0 && i < nv) v[i] = 0.0;
      if (options.limit_change_from_seed) {
        // Starts as good as unbounded, so joints the helper does not narrow keep their velocity.
        Eigen::VectorXd lower = Eigen::VectorXd::Constant(nv, -1e10);
        Eigen::VectorXd upper = Eigen::VectorXd::Constant(nv, 1e10);
        detail::apply_limit_change_from_seed(lower, upper, current_q, q, velocity_limits,
                                             velocity_to_config, dt, nv);
        // The upper bound is applied last and wins should the two ever cross.
        v = v.cwiseMax(lower).cwiseMin(upper);
      }
    }

    // Integration.
    const Eigen::VectorXd q_before = q;
    std::pair<Eigen::VectorXd, Eigen::VectorXd> limits;
    if (position_limits_enabled) limits = robot.get_joint_limits();
    if (position_limits_enabled && full) {
      // Copies, because the elastic band changes the limits for the velocity clamp only; the
      // configuration clamp after integration uses the model's own.
      Eigen::VectorXd lower = limits.first;
      Eigen::VectorXd upper = limits.second;
      if (elastic_band.enabled && elastic_band.deltas.size() == nv)
        detail::widen_limits_by_elastic_band(lower, upper, elastic_band.deltas, velocity_to_config,
                                             nv);
      // Must use dt_k, the time the velocity is integrated over. With the nominal dt a stretched
      // step could run past a limit.
      detail::clamp_step_to_position_limits(v, q, lower, upper, velocity_to_config, dt_k, nv);
    }
    // A velocity of the wrong size or with a non-finite entry is never integrated; q then stays,
    // and the post-step checks see zero displacement.
    const bool usable = full && v.allFinite();
    if (k == 0 && usable) call.first_velocity = v;
    if (full) call.step_result.joint_velocities = v;
    if (usable) {
      q = robot.integrate(q, v, dt_k);
      // Adds the real length of each step, so passes of 0.03 and 0.01 make 0.04 rather than two
      // nominal steps.
      call.elapsed += dt_k;
    }
    // Runs without a usable velocity too, so it also brings back a q that was outside the limits
    // before this pass.
    if (position_limits_enabled)
      detail::clamp_configuration_to_limits(q, limits.first, limits.second, velocity_to_config, nv);
    // Measured from current_q, not q_before, so it bounds the motion of the whole call and not
    // that of a single pass.
    detail::clamp_configuration_step_norm(robot, current_q, q, options.max_configuration_step_norm);
    robot.update_configuration(q);

    // Post-step checks.
    detail::PositionStepMotion motion;
    motion.q_before = q_before;
    // Empty when there was no usable velocity, which sets that case apart from a real velocity of
    // zero. It is the velocity before the configuration clamps, so q may have moved by less.
    motion.velocity = usable ? v : Eigen::VectorXd();
    motion.displacement = usable ? Eigen::VectorXd(dt_k * v) : Eigen::VectorXd::Zero(nv);
    motion.dt_step = dt_k;
    motion.dt = dt;
    motion.raw_error = r;
    motion.step_result = &call.step_result;
    // Acceptance comes first because a violation ends the loop, and recovery or stall escape must
    // not build on a rejected motion.
    accept_position_step_collision(motion, options, q, call.recovery);
    if (call.recovery.collision_violated) break;
    apply_position_step_recovery_motion(motion, q, call.recovery);
    apply_position_step_stall_escape(motion, q, call.recovery);

    if (has_active_velocity_centroidal_hard_constraints()) {
      // Clamps, recovery and escape may have changed q since the solve, so the velocity is taken
      // from the motion itself: 0.02 over 0.01 s is 2.0. The floor on dt_k prevents a division by
      // zero.
      const Eigen::VectorXd v_eff = robot.difference(q_before, q) / std::max(dt_k, 1e-9);
      const Eigen::VectorXd* reference = one_solve_current_dq       ? &*one_solve_current_dq
                                         : position_step_current_dq ? &*position_step_current_dq
                                                                    : nullptr;
      std::string message;
      if (validate_centroidal_velocity_candidate(q_before, reference, v_eff, &message, dt_k)) {
        // The result now reports the motion that was checked, not the one the solver proposed.
        call.step_result.joint_velocities = v_eff;
        call.step_result.solution.assign(v_eff.data(), v_eff.data() + v_eff.size());
        // Updated only if a velocity was given, so the next pass is checked against this one and
        // an absent velocity stays absent. The guard restores the caller's value on exit.
        if (position_step_current_dq) position_step_current_dq = v_eff;
      } else {
        // Undoes this pass only; motion accepted in earlier passes stays in q. The model goes back
        // with it, so the two agree when the finish runs.
        q = q_before;
        robot.update_configuration(q);
        call.step_result.status = SolverStatus::INFEASIBLE;
        call.step_result.status_message = message;
        call.step_result.status_reason = StatusReason::NONE;
        call.step_result.joint_velocities = Eigen::VectorXd::Zero(nv);
        call.step_result.solution.assign(static_cast<std::size_t>(nv), 0.0);
        break;
      }
    }
    previous_raw_error = r;
  }

  // The finish runs before the local guards are destroyed, so it still sees this call's depth,
  // locked list and target velocities.
  return finish_position_step(call, std::move(result));
}

}  // namespace soravel
