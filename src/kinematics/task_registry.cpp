// Task registry of KinematicsSolver: creation, lookup, removal and priority order.
#include <algorithm>

#include "soravel/kinematics_solver.hpp"

namespace soravel {

// Creates tasks under a name, finds and removes them, and keeps them ordered by priority. The add
// methods differ only in the task type and constructor arguments they hand to register_new_task.
// The same tasks are held in two places, tasks_ for ordered iteration and task_map for lookup by
// name, and pose task groups add a third index over some of them, so removal has to update all
// three. Removing or clearing tasks also resets the position-step continuity state.
std::shared_ptr<FrameTask> KinematicsSolver::add_frame_task(const std::string& name,
                                                            const std::string& frame_name,
                                                            TaskType task_type) {
  return register_new_task<FrameTask>(name, frame_name, task_type, 0, 1.0);
}

std::shared_ptr<COMTask> KinematicsSolver::add_com_task(const std::string& name) {
  return register_new_task<COMTask>(name, 0, 1.0);
}

std::shared_ptr<CentroidalMomentumTask> KinematicsSolver::add_centroidal_momentum_task(
    const std::string& name) {
  return register_new_task<CentroidalMomentumTask>(name, 0, 1.0);
}

std::shared_ptr<PostureTask> KinematicsSolver::add_posture_task(
    const std::string& name, const std::vector<int>& controlled_joints) {
  // An empty joint list selects the constructor that takes no list, instead of passing an empty
  // one on.
  if (controlled_joints.empty()) return register_new_task<PostureTask>(name, 10, 0.1);
  return register_new_task<PostureTask>(name, controlled_joints, 10, 0.1);
}

std::shared_ptr<ManipulabilityTask> KinematicsSolver::add_manipulability_task(
    const std::string& name, const std::string& frame_name, TaskType frame_task_type) {
  return register_new_task<ManipulabilityTask>(name, frame_name, frame_task_type, 10, 1.0);
}

std::shared_ptr<JointLimitAvoidanceTask> KinematicsSolver::add_joint_limit_avoidance_task(
    const std::string& name, const std::vector<int>& controlled_joint_indices) {
  return register_new_task<JointLimitAvoidanceTask>(name, controlled_joint_indices, 10, 0.01);
}

std::shared_ptr<JointTask> KinematicsSolver::add_joint_task(const std::string& name,
                                                            const std::string& joint_name,
                                                            double target_value) {
  return register_new_task<JointTask>(name, joint_name, target_value, 0, 1.0);
}

std::shared_ptr<RelativeFrameTask> KinematicsSolver::add_relative_frame_task(
    const std::string& name, const std::string& frame_a, const std::string& frame_b) {
  return register_new_task<RelativeFrameTask>(name, frame_a, frame_b, 0, 1.0);
}

std::shared_ptr<AbsoluteFrameTask> KinematicsSolver::add_absolute_frame_task(
    const std::string& name, const std::string& frame_a, const std::string& frame_b,
    double alpha) {
  return register_new_task<AbsoluteFrameTask>(name, frame_a, frame_b, alpha, 0, 1.0);
}

std::shared_ptr<Task> KinematicsSolver::get_task(const std::string& name) const {
  const auto it = task_map.find(name);
  // An unknown name gives a null pointer, not an exception, so callers must test the result.
  return it == task_map.end() ? nullptr : it->second;
}

std::shared_ptr<PoseTaskGroup> KinematicsSolver::pose_task_group(const std::string& name) const {
  const auto it = pose_task_groups.find(name);
  return it == pose_task_groups.end() ? nullptr : it->second;
}

// Group names are looked up before task names, so a name used by both removes the whole group.
void KinematicsSolver::remove_task(const std::string& name) {
  const auto group_it = pose_task_groups.find(name);
  if (group_it != pose_task_groups.end()) {
    // This copy keeps the group, and the task names read from it below, alive once the map entry
    // is gone.
    const std::shared_ptr<PoseTaskGroup> group = group_it->second;
    // The group must leave the map before the recursive calls: a member task with the group's own
    // name would otherwise find the group again and recurse without end.
    pose_task_groups.erase(group_it);
    for (const auto* slot : {&group->position_task, &group->orientation_task, &group->merged_task})
      if (*slot) remove_task((*slot)->name);
    return;
  }

  const auto task_it = task_map.find(name);
  if (task_it == task_map.end()) return;

  // Placed after the lookup, so an unknown name leaves the continuity state untouched.
  reset_position_step_continuity_state();
  // Holds the task until the method returns. In the recursive call, name refers to the task's own
  // string, which the loop below still reads after both containers have let go of the task.
  const std::shared_ptr<Task> task = task_it->second;
  task_map.erase(task_it);
  // Matches by pointer and keeps the relative order of the remaining tasks, so a sorted list stays
  // sorted.
  tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), task), tasks_.end());

  // A group that lost one of its tasks is dissolved; its other tasks stay registered.
  for (auto it = pose_task_groups.begin(); it != pose_task_groups.end();) {
    const PoseTaskGroup& group = *it->second;
    const bool holds = (group.position_task && group.position_task->name == name) ||
                       (group.orientation_task && group.orientation_task->name == name) ||
                       (group.merged_task && group.merged_task->name == name);
    // Erasing returns the next valid iterator; advancing the erased one would be undefined.
    it = holds ? pose_task_groups.erase(it) : std::next(it);
  }
}

void KinematicsSolver::clear_tasks() {
  tasks_.clear();
  task_map.clear();
  pose_task_groups.clear();
  reset_position_step_continuity_state();
}

void KinematicsSolver::clear_all_target_velocities() {
  for (const auto& task : tasks_) task->clearTargetVelocity();
}

void KinematicsSolver::sort_tasks_by_priority() {
  const auto by_priority = [](const std::shared_ptr<Task>& a, const std::shared_ptr<Task>& b) {
    return a->priority < b->priority;
  };
  // Already strictly increasing: nothing to do (the common case once sorted).
  bool strictly_increasing = true;
  // Equal neighbours count as unsorted here: priorities 0, 0, 10 go on to the sort, which leaves
  // them as they are.
  for (std::size_t i = 1; i < tasks_.size() && strictly_increasing; ++i)
    strictly_increasing = tasks_[i - 1]->priority < tasks_[i]->priority;
  if (strictly_increasing) return;
  // Lower values come first, and stability keeps tasks of equal priority in their existing order.
  std::stable_sort(tasks_.begin(), tasks_.end(), by_priority);
}

}  // namespace soravel
