// Pose task groups of KinematicsSolver and the automatic switching of switching groups between
// the merged and split layouts at solve boundaries.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "kinematics/one_solve_override_scope.hpp"
#include "kinematics/pose_group_layout.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

double clamp_unit(double x) {
  if (!std::isfinite(x)) return 0.0;
  return std::min(1.0, std::max(0.0, x));
}

// 1 - (smallest level scale). A negative entry is the backend's mark of a level that ended in
// MIN_ERROR, not a scale: it presses the solve only when the level fell back to MIN_ERROR or the
// weighted fallback replaced the answer, and then counts as a scale of 0.
double task_scale_term(const VelocitySolverResult& result) {
  if (result.task_scales.empty()) return 0.0;
  double m = 1.0;
  for (std::size_t i = 0; i < result.task_scales.size(); ++i) {
    const double s = result.task_scales[i];
    if (!std::isfinite(s)) continue;
    if (s < 0.0) {
      const bool fell_back =
          (i < result.task_used_fallback.size() && result.task_used_fallback[i]) ||
          result.weighted_fallback_used;
      if (!fell_back) continue;
      m = std::min(m, 0.0);
      continue;
    }
    m = std::min(m, s);
  }
  return clamp_unit(1.0 - m);
}

}  // namespace

namespace detail {

void apply_group_layout(PoseTaskGroup& group, TaskLayout layout) {
  bool any_active = false;
  for (const auto* slot : {&group.position_task, &group.orientation_task, &group.merged_task})
    if (*slot && (*slot)->active) any_active = true;
  group.auto_layout = layout;
  if (any_active) group.set_active(true);
}

}  // namespace detail

std::shared_ptr<PoseTaskGroup> KinematicsSolver::add_pose_task_group(
    const std::string& name, const std::string& tcp_frame, int base_priority,
    int rotation_priority_offset, bool merged_pose, bool auto_switch) {
  if (pose_task_groups.count(name) != 0)
    throw std::runtime_error("Pose task group with name '" + name + "' already exists");
  if (merged_pose && auto_switch)
    throw std::runtime_error("Pose task group '" + name +
                             "' cannot use merged_pose and auto_switch together");
  const std::string position_name = name + "__position";
  const std::string orientation_name = name + "__orientation";
  if (task_map.count(name) != 0 ||
      (!merged_pose && (task_map.count(position_name) != 0 || task_map.count(orientation_name) != 0)))
    throw std::runtime_error("Pose task group '" + name + "' conflicts with an existing task name");

  // Every task is built before the first is registered: a missing frame leaves the solver as it was.
  const auto make = [&](const std::string& task_name, TaskType type, int priority) {
    auto task = std::make_shared<FrameTask>(task_name, robot_, tcp_frame, type, 0, 1.0);
    task->priority = priority;
    return task;
  };
  auto group = std::make_shared<PoseTaskGroup>();
  group->name = name;
  group->tcp_frame = tcp_frame;
  group->base_priority = base_priority;
  group->rotation_priority_offset = merged_pose ? 0 : rotation_priority_offset;
  group->merged_pose = merged_pose;
  group->auto_switch = auto_switch;
  group->auto_layout = TaskLayout::MERGED;
  std::vector<std::shared_ptr<FrameTask>> created;
  if (merged_pose) {
    group->position_task = make(name, TaskType::FRAME_POSE, base_priority);
    created = {group->position_task};
  } else {
    if (auto_switch) group->merged_task = make(name, TaskType::FRAME_POSE, base_priority);
    group->position_task = make(position_name, TaskType::FRAME_POSITION, base_priority);
    group->orientation_task = make(orientation_name, TaskType::FRAME_ORIENTATION,
                                   base_priority + rotation_priority_offset);
    if (auto_switch) created.push_back(group->merged_task);
    created.push_back(group->position_task);
    created.push_back(group->orientation_task);
  }
  for (const auto& task : created) {
    tasks_.push_back(task);
    task_map.emplace(task->name, task);
  }
  if (auto_switch) {
    group->position_task->active = false;
    group->orientation_task->active = false;
  }
  pose_task_groups.emplace(name, group);
  sort_tasks_by_priority();
  return group;
}

void KinematicsSolver::select_auto_task_layout() {
  const SolverRuntimeConfig& config = runtime_config_;
  if (!config.enable_auto_task_layout) return;
  if (auto_layout_feedback_pending) {
    const double score = last_binding_score;
    if (active_task_layout == TaskLayout::MERGED) {
      if (score > config.auto_layout_binding_threshold_high) {
        active_task_layout = TaskLayout::SPLIT;
        auto_layout_cooldown_count = 0;
      }
    } else if (score < config.auto_layout_binding_threshold_low) {
      const int count = auto_layout_cooldown_count + 1;
      const int limit = config.auto_layout_cooldown_ticks >= 1 ? config.auto_layout_cooldown_ticks : 1;
      if (count < limit) {
        auto_layout_cooldown_count = count;
      } else {
        active_task_layout = TaskLayout::MERGED;
        auto_layout_cooldown_count = 0;
      }
    } else {
      auto_layout_cooldown_count = 0;
    }
  }
  for (auto& entry : pose_task_groups) {
    PoseTaskGroup& group = *entry.second;
    if (group.auto_switch && group.auto_layout != active_task_layout)
      detail::apply_group_layout(group, active_task_layout);
  }
}

void KinematicsSolver::update_auto_task_layout_feedback(const VelocitySolverResult& result) {
  if (!runtime_config_.enable_auto_task_layout) return;
  const double task_term = task_scale_term(result);
  const int nv = robot_->nv();
  const double saturation_term =
      nv >= 1 ? static_cast<double>(result.saturated_joints.size()) / static_cast<double>(nv) : 0.0;
  double collision_term = 0.0;
  if (collision_config && collision_config->enabled && std::isfinite(last_collision_min_distance))
    collision_term = clamp_unit(1.0 - last_collision_min_distance /
                                          std::max(1e-9, collision_config->activation_margin));
  auto_layout_feedback_pending = true;
  last_binding_score = std::max({collision_term, saturation_term, task_term});
}

VelocitySolverResult KinematicsSolver::retry_auto_task_layout_as_split_if_needed(
    const Eigen::VectorXd& q, VelocitySolverResult merged_result,
    const std::vector<int>& locked_indices,
    const std::optional<TorsoPoseConstraintOptions>& torso_constraint,
    std::optional<double> step_scalar,
    const std::vector<PositionStepPriorityConstraintSpec>& priority_specs,
    bool acceleration_anchor) {
  const bool merged_succeeded = merged_result.status == SolverStatus::SUCCESS;
  if (!runtime_config_.enable_auto_task_layout ||
      merged_result.active_task_layout != TaskLayout::MERGED ||
      !(last_binding_score > runtime_config_.auto_layout_binding_threshold_high || !merged_succeeded))
    return merged_result;

  active_task_layout = TaskLayout::SPLIT;
  auto_layout_cooldown_count = 0;
  for (auto& entry : pose_task_groups) {
    PoseTaskGroup& group = *entry.second;
    if (group.auto_switch && group.auto_layout != TaskLayout::SPLIT)
      detail::apply_group_layout(group, TaskLayout::SPLIT);
  }
  // The merged solve's score has been acted on by this switch; left pending, the retried solve's
  // own selection would count it toward merging again (and with a cooldown of one tick run the
  // "split" retry merged).
  auto_layout_feedback_pending = false;

  VelocitySolverResult split_result;
  {
    // Clears the overrides also when installing them fails before the solve runs.
    detail::OneSolveOverrideScope overrides(*this);
    one_solve_locked_indices = locked_indices;
    one_solve_torso_constraint = torso_constraint;
    one_solve_scalar = step_scalar;
    one_solve_priority_specs = priority_specs;
    one_solve_flag = acceleration_anchor;
    one_solve_reuse_kinematics = true;
    split_result = solve_velocity(q, true, false);
  }

  const std::string reason = merged_succeeded ? "binding merged solve" : "non-success merged solve";
  std::string message = "auto task layout retried split after " + reason;
  if (!split_result.status_message.empty()) message += ": " + split_result.status_message;
  split_result.status_message = std::move(message);

  if (merged_succeeded && split_result.status != SolverStatus::SUCCESS) {
    if (merged_result.status_message.empty()) {
      merged_result.status_message =
          "auto task layout kept successful merged solve after failed split retry: " +
          split_result.status_message;
      merged_result.status_reason = split_result.status_reason;
    }
    return merged_result;
  }
  return split_result;
}

}  // namespace soravel
