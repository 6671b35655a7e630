// Minimum-error retry of a position step. A primary task that SCALE mode shrank to (almost)
// nothing under the hard constraints leaves the robot standing although the target could be
// approached; the step then runs once more with the primary tasks minimising their error. The
// rerun starts from a snapshot and is rolled back unless it moves the robot or succeeds.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "kinematics/pose_group_layout.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

// Puts every switching pose task group in layout (SPLIT or MERGED).
void apply_layout_to_groups(
    std::unordered_map<std::string, std::shared_ptr<PoseTaskGroup>>& groups, TaskLayout layout) {
  for (auto& entry : groups) {
    PoseTaskGroup* group = entry.second.get();
    if (group && group->auto_switch && group->auto_layout != layout) detail::apply_group_layout(*group, layout);
  }
}

}  // namespace

std::optional<PositionIKResult> KinematicsSolver::attempt_min_error_position_step_retry(
    const Eigen::VectorXd& q, const PositionStepOptions& options, double dt, bool allowed,
    const VelocitySolverResult& velocity_result, const Eigen::VectorXd& q_candidate,
    const std::function<bool(PositionStepPromotionRecords*)>& promote,
    const std::function<PositionIKResult()>& rerun) {
  if (!options.primary_allow_min_error_fallback || position_step_min_error_retry_active || !allowed)
    return std::nullopt;
  if (!promote || !rerun) return std::nullopt;

  const double step_threshold = std::max(1e-9, dt) * stall_handler.stall_dq_threshold;
  const double moved = q_candidate.size() == q.size() ? (q_candidate - q).norm()
                                                      : std::numeric_limits<double>::infinity();
  const bool scale_near_zero =
      !velocity_result.task_scales.empty() && std::abs(velocity_result.task_scales[0]) <= 1e-4;
  const bool collapsed =
      velocity_result.status_reason == StatusReason::PRIMARY_SCALE_COLLAPSED;
  const bool constrained = collision_configured() || (com_constraint && com_constraint->enabled);
  bool attempt = false;
  switch (velocity_result.status) {
    case SolverStatus::INFEASIBLE:
      attempt = collapsed || (constrained && scale_near_zero);
      break;
    case SolverStatus::NUMERICAL_ERROR:
      attempt = constrained && moved <= step_threshold;
      break;
    case SolverStatus::SUCCESS:
    case SolverStatus::NO_PROGRESS:
      attempt = constrained && scale_near_zero;
      break;
    default:
      break;
  }
  if (!attempt) return std::nullopt;

  const PositionStepMutableStateSnapshot snapshot = capture_position_step_mutable_state();
  PositionStepPromotionRecords promoted;
  const TaskLayout remembered_layout = active_task_layout;
  bool layout_switched = false;
  // Gives the promoted tasks their modes back and restores the layout; also on an exception.
  const auto put_back = [&]() {
    position_step_min_error_retry_active = false;
    for (const auto& [task, mode] : promoted)
      if (task) task->solve_mode = mode;
    promoted.clear();
    if (layout_switched) {
      layout_switched = false;
      active_task_layout = remembered_layout;
      if (remembered_layout == TaskLayout::SPLIT || remembered_layout == TaskLayout::MERGED)
        apply_layout_to_groups(pose_task_groups, remembered_layout);
    }
  };
  struct Guard {
    const std::function<void()> run;
    ~Guard() { run(); }
  } guard{put_back};

  if (!promote(&promoted)) return std::nullopt;  // nothing was changed
  if (runtime_config_.enable_auto_task_layout) {
    layout_switched = true;
    active_task_layout = TaskLayout::SPLIT;
    auto_layout_cooldown_count = 0;
    apply_layout_to_groups(pose_task_groups, TaskLayout::SPLIT);
  }
  position_step_min_error_retry_active = true;
  PositionIKResult retry = rerun();
  put_back();

  const double retry_moved = retry.q_solution.size() == q.size()
                                 ? (retry.q_solution - q).norm()
                                 : 0.0;
  if (retry_moved > step_threshold || retry.status == SolverStatus::SUCCESS) return retry;
  restore_position_step_mutable_state(snapshot);
  return std::nullopt;
}

}  // namespace soravel
