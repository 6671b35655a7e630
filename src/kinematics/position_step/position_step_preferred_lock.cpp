// Preferred joint lock of a position step: one step with the preferred joints locked is kept
// when it still tracks the target well enough; otherwise the solver state is taken back and one
// step without the preference runs instead.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "kinematics/restore_on_exit.hpp"
#include "soravel/position_ik.hpp"

namespace soravel {

namespace {

using ErrorPair = std::pair<double, double>;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Puts the model back at the configuration it held when the scope began.
struct ConfigurationScope {
  RobotModel& robot;
  Eigen::VectorXd q;
  // q is a copy, so later updates of the model do not change what the destructor puts back.
  explicit ConfigurationScope(RobotModel& model)
      : robot(model), q(model.get_current_configuration()) {}
  ~ConfigurationScope() {
    if (q.size() == robot.nq()) robot.update_configuration(q);
  }
};

bool usable_configuration(const RobotModel& robot, const Eigen::VectorXd& q) {
  return q.size() == robot.nq() && q.allFinite();
}

// Sorted union without duplicates: {4, 1} and {1, 2} become {1, 2, 4}.
void merge_indices(std::vector<int>& list, const std::vector<int>& extra) {
  list.insert(list.end(), extra.begin(), extra.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Accepted when the error is within tolerance, or fell from above it by the required share.
bool tracks(double before, double after, double tolerance, double ratio) {
  // The error functions below return infinity for an error they cannot measure, so such a
  // candidate is refused here.
  if (!std::isfinite(after)) return false;
  if (after <= tolerance) return true;
  // With tolerance 0.001 and ratio 0.1, going from 0.05 to 0.04 passes, as the drop of 0.01
  // exceeds 0.005; going to 0.047 fails. The floor of 1e-4 refuses negligible gains when the ratio
  // is tiny. An error that starts within tolerance and leaves it is refused too.
  return std::isfinite(before) && tolerance < before && after < before &&
         before - after >= std::max(ratio * before, 1e-4);
}

}  // namespace

// run performs one step with the options it is given, and target_errors returns the position and
// orientation error at a configuration. Both overloads below share this logic. The accepted
// candidate keeps the solver state its run produced; a refused one costs a second solve.
PositionIKResult KinematicsSolver::run_position_step_with_preferred_lock(
    const Eigen::VectorXd& current_q, const PositionStepOptions& options,
    const std::function<PositionIKResult(const PositionStepOptions&)>& run,
    const std::function<std::pair<double, double>(const Eigen::VectorXd&)>& target_errors) {
  PositionStepOptions fallback = options;
  fallback.max_steps = 1;
  PositionStepOptions candidate = options;
  candidate.max_steps = 1;
  // The preferred joints join both the locked list and the list zeroed at integration. Clearing
  // the preference afterwards keeps the candidate from asking for the same lock again.
  merge_indices(candidate.locked_joint_indices, options.preferred_locked_joint_indices);
  merge_indices(candidate.integration_zero_velocity_indices, options.preferred_locked_joint_indices);
  candidate.preferred_locked_joint_indices.clear();
  candidate.primary_allow_min_error_fallback = false;
  candidate.primary_solve_mode = options.preferred_lock_solve_mode;

  // Has to be captured before the first run, or the fallback would start from state the refused
  // candidate had already changed.
  const PositionStepMutableStateSnapshot snapshot = capture_position_step_mutable_state();
  detail::RestoreOnExit<bool> flag_scope(position_step_preferred_lock_active);
  position_step_preferred_lock_active = true;

  const auto start = std::chrono::steady_clock::now();
  PositionIKResult locked = run(candidate);
  const auto stop = std::chrono::steady_clock::now();
  const double time_ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(stop - start).count()) /
      1000.0;

  const ErrorPair before = target_errors(current_q);
  const ErrorPair after = target_errors(locked.q_solution);
  const double step = locked.q_solution.size() == current_q.size()
                          ? (locked.q_solution - current_q).norm()
                          : std::numeric_limits<double>::quiet_NaN();
  const double otol = options.preferred_lock_orientation_tolerance;
  const double smax = options.preferred_lock_max_step_norm;
  const double ratio = options.preferred_lock_min_error_reduction_ratio;
  // NO_PROGRESS is allowed because a step that hardly moves can already be within tolerance.
  // Orientation and step size count only when their limits are positive. If the sizes differ, step
  // is NaN, which the finite test refuses.
  const bool accepted =
      (locked.status == SolverStatus::SUCCESS || locked.status == SolverStatus::NO_PROGRESS) &&
      locked.q_solution.size() > 0 && locked.q_solution.allFinite() &&
      tracks(before.first, after.first, options.preferred_lock_tracking_tolerance, ratio) &&
      (!(otol > 0.0) || tracks(before.second, after.second, otol, ratio)) &&
      (!(smax > 0.0) || (std::isfinite(step) && step <= smax));

  // The candidate fields describe the locked run even when out is the fallback result, so a caller
  // can see why the lock was dropped.
  const auto report = [&](PositionIKResult& out, bool used) {
    out.preferred_lock_attempted = true;
    out.preferred_lock_used = used;
    out.preferred_lock_fallback_used = !used;
    out.preferred_lock_candidate_status = locked.status;
    out.preferred_lock_candidate_position_error = after.first;
    out.preferred_lock_candidate_orientation_error = after.second;
    out.preferred_lock_candidate_step_norm = step;
    out.preferred_lock_candidate_time_ms = time_ms;
  };
  if (accepted) {
    report(locked, true);
    return locked;
  }
  // Must come before the second run, which should see the solver as the candidate first found it.
  restore_position_step_mutable_state(snapshot);
  PositionIKResult unlocked = run(fallback);
  report(unlocked, false);
  return unlocked;
}

PositionIKResult KinematicsSolver::solve_position_step_with_preferred_lock(
    const Eigen::VectorXd& current_q, const Eigen::Matrix4d& target_pose,
    const std::string& task_name, const PositionStepOptions& options) {
  // Returns the position error first and the orientation error second. An unusable configuration,
  // a missing task or one that is not a FrameTask gives an infinite position error. The task keeps
  // the target pose set here, while the scope puts the model back.
  const auto errors = [&](const Eigen::VectorXd& q) -> ErrorPair {
    if (!usable_configuration(*robot_, q)) return {kInf, 0.0};
    ConfigurationScope scope(*robot_);
    robot_->update_configuration(q);
    const auto it = task_map.find(task_name);
    auto* task = it == task_map.end() ? nullptr : dynamic_cast<FrameTask*>(it->second.get());
    if (!task) return {kInf, 0.0};
    task->setTargetPose(target_pose.block<3, 1>(0, 3), target_pose.block<3, 3>(0, 0));
    task->update(*robot_);
    const Eigen::VectorXd e = task->getError();
    // The part that a three-entry error lacks is reported as 0, which passes any non-negative
    // tolerance, so only the measured part decides.
    if (e.size() == 3)
      return task->getType() == TaskType::FRAME_ORIENTATION ? ErrorPair{0.0, e.norm()}
                                                             : ErrorPair{e.norm(), 0.0};
    if (e.size() >= 6) return {e.head<3>().norm(), e.tail<3>().norm()};
    return {kInf, 0.0};
  };
  return run_position_step_with_preferred_lock(
      current_q, options,
      [&](const PositionStepOptions& o) { return solve_position_step(current_q, target_pose, task_name, o); },
      errors);
}

PositionIKResult KinematicsSolver::solve_position_step_with_preferred_lock(
    const Eigen::VectorXd& current_q, const std::vector<TaskTarget>& targets,
    const PositionStepOptions& options) {
  // Takes the largest error over the targets, so one badly tracked target is enough to refuse the
  // lock: errors of (0.01, 0.2) and (0.03, 0.05) give (0.03, 0.2). Unknown and unsupported tasks
  // are skipped.
  const auto errors = [&](const Eigen::VectorXd& q) -> ErrorPair {
    if (!usable_configuration(*robot_, q)) return {kInf, 0.0};
    ConfigurationScope scope(*robot_);
    robot_->update_configuration(q);
    double position = 0.0;
    double orientation = 0.0;
    bool contributed = false;
    for (const TaskTarget& target : targets) {
      const auto it = task_map.find(target.task_name);
      if (it == task_map.end() || !it->second) continue;
      Task* task = it->second.get();
      const Eigen::Vector3d p = target.target_pose.block<3, 1>(0, 3);
      const Eigen::Matrix3d R = target.target_pose.block<3, 3>(0, 0);
      bool orientation_only = false;
      if (auto* frame = dynamic_cast<FrameTask*>(task)) {
        frame->setTargetPose(p, R);
        orientation_only = frame->getType() == TaskType::FRAME_ORIENTATION;
      } else if (auto* absolute = dynamic_cast<AbsoluteFrameTask*>(task)) {
        if (target.has_secondary_target_pose)
          absolute->set_target_from_arm_targets(target.target_pose, target.secondary_target_pose);
        else
          absolute->setTargetPose(p, R);
      } else if (auto* relative = dynamic_cast<RelativeFrameTask*>(task)) {
        relative->setTargetPose(p, R);
      } else {
        continue;
      }
      task->update(*robot_);
      const Eigen::VectorXd e = task->getError();
      if (e.size() == 3) {
        (orientation_only ? orientation : position) =
            std::max(orientation_only ? orientation : position, e.norm());
        contributed = true;
      } else if (e.size() >= 6) {
        position = std::max(position, e.head<3>().norm());
        orientation = std::max(orientation, e.tail<3>().norm());
        contributed = true;
      }
    }
    // Without this, a list in which no target could be measured would return two zeros and look
    // like perfect tracking.
    if (!contributed) return {kInf, 0.0};
    return {position, orientation};
  };
  return run_position_step_with_preferred_lock(
      current_q, options,
      [&](const PositionStepOptions& o) { return solve_position_step(current_q, targets, o); },
      errors);
}

}  // namespace soravel
