// Task registry: creation with the duplicate refusal, lookups, priority order, removal of tasks
// and of pose task groups, and the continuity reset that removal implies.
#include <stdexcept>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

// Keeps the order of tasks(), so comparing the result checks both membership and order.
std::vector<std::string> names_of(const KinematicsSolver& s) {
  std::vector<std::string> names;
  for (const auto& task : s.tasks()) names.push_back(task->name);
  return names;
}

// A group as the solver builds it, from frame tasks registered by add_frame_task.
std::shared_ptr<PoseTaskGroup> register_group(KinematicsSolver& s, const std::string& name,
                                              bool merged_pose, bool auto_switch) {
  auto group = std::make_shared<PoseTaskGroup>();
  group->name = name;
  group->tcp_frame = "tool";
  group->merged_pose = merged_pose;
  group->auto_switch = auto_switch;
  if (merged_pose) {
    // A merged group has one full pose task, stored in position_task under the group's own name.
    // The orientation_task and merged_task slots stay null.
    group->position_task = s.add_frame_task(name, "tool", TaskType::FRAME_POSE);
  } else {
    // With auto_switch the full pose task is registered first, so the solver's list reads name,
    // name__position, name__orientation. Without it no task bears the group's plain name.
    if (auto_switch) group->merged_task = s.add_frame_task(name, "tool", TaskType::FRAME_POSE);
    group->position_task = s.add_frame_task(name + "__position", "tool", TaskType::FRAME_POSITION);
    group->orientation_task =
        s.add_frame_task(name + "__orientation", "tool", TaskType::FRAME_ORIENTATION);
  }
  // Stored last: if add_frame_task throws on a taken name, no group entry is left behind.
  Access::pose_task_groups(s)[name] = group;
  return group;
}

void mark_continuity(KinematicsSolver& s) {
  // Only the presence of a value matters to these tests, so a default-constructed signature is
  // enough to see whether an operation resets it.
  Access::position_step_target_signature(s) = KinematicsSolver::PositionStepTargetSignature{};
}
bool continuity_kept(KinematicsSolver& s) {
  return Access::position_step_target_signature(s).has_value();
}

TEST(TaskRegistry, AddFrameTaskRegistersAndReturnsTheSamePointer) {
  KinematicsSolver s(make_arm());
  // Set before the add, so the later check can tell "kept" from "was empty all along".
  mark_continuity(s);
  const auto task = s.add_frame_task("reach", "tool", TaskType::FRAME_POSE);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->name, "reach");
  EXPECT_EQ(task->priority, 0);
  EXPECT_EQ(task->weight, 1.0);
  EXPECT_EQ(task->getType(), TaskType::FRAME_POSE);
  EXPECT_EQ(s.get_task("reach"), task);
  ASSERT_EQ(s.tasks().size(), 1u);
  EXPECT_EQ(s.tasks()[0], task);
  EXPECT_EQ(task->robot, s.robot());
  EXPECT_TRUE(continuity_kept(s)) << "adding a task keeps the continuity state";
  // An unknown name gives a null pointer from both lookups, not an exception.
  EXPECT_EQ(s.get_task("missing"), nullptr);
  EXPECT_EQ(s.pose_task_group("missing"), nullptr);
}

TEST(TaskRegistry, FailuresLeaveTheRegistryUnchanged) {
  KinematicsSolver s(make_arm());
  const auto first = s.add_frame_task("reach", "tool", TaskType::FRAME_POSE);
  // Frame and type differ from the first task and are both valid, so the name alone causes the
  // refusal.
  expect_throw_message<std::runtime_error>(
      [&] { s.add_frame_task("reach", "link3", TaskType::FRAME_POSITION); },
      "Task with name 'reach' already exists");
  expect_throw_message<std::invalid_argument>(
      [&] { s.add_frame_task("ghost", "no_such_frame", TaskType::FRAME_POSE); },
      "Frame 'no_such_frame' not found in robot model");
  expect_throw_message<std::invalid_argument>(
      [&] { s.add_frame_task("com", "tool", TaskType::COM); }, "Invalid task type for FrameTask");
  EXPECT_EQ(names_of(s), std::vector<std::string>{"reach"});
  EXPECT_EQ(Access::task_map(s).size(), 1u);
  EXPECT_EQ(s.get_task("reach"), first);
  EXPECT_EQ(s.get_task("ghost"), nullptr);

  // Group names are not task names.
  register_group(s, "grip", false, false);
  // A split group without auto_switch registers only grip__position and grip__orientation, which
  // leaves "grip" free as a task name.
  EXPECT_NO_THROW(s.add_frame_task("grip", "tool", TaskType::FRAME_POSE));
}

TEST(TaskRegistry, SortIsStableByAscendingPriority) {
  KinematicsSolver s(make_arm());
  const int priorities[] = {10, 0, 10, 5};
  const char* names[] = {"a", "b", "c", "d"};
  // Priorities are set through the returned pointer after registration, so the solver is not told
  // of the change and the order stays as inserted until a sort is asked for.
  for (int i = 0; i < 4; ++i) s.add_frame_task(names[i], "tool", TaskType::FRAME_POSITION)->priority = priorities[i];
  EXPECT_EQ(names_of(s), (std::vector<std::string>{"a", "b", "c", "d"})) << "no sorting on insertion";
  s.sort_tasks_by_priority();
  // Priorities 10, 0, 10, 5 sort to b(0), d(5), a(10), c(10). The tie between a and c keeps
  // insertion order, which an unstable sort would not guarantee.
  EXPECT_EQ(names_of(s), (std::vector<std::string>{"b", "d", "a", "c"}));
  // Raising b from 0 to 20 moves it from first to last on the next sort, while d, a and c keep
  // their relative order.
  s.get_task("b")->priority = 20;
  s.sort_tasks_by_priority();
  EXPECT_EQ(names_of(s), (std::vector<std::string>{"d", "a", "c", "b"}));
}

TEST(TaskRegistry, RemoveTask) {
  KinematicsSolver s(make_arm());
  const auto kept = s.add_frame_task("kept", "tool", TaskType::FRAME_POSITION);
  const auto gone = s.add_frame_task("gone", "link4", TaskType::FRAME_POSITION);
  s.add_frame_task("last", "link2", TaskType::FRAME_ORIENTATION);

  mark_continuity(s);
  s.remove_task("nowhere");
  EXPECT_TRUE(continuity_kept(s)) << "an unknown name changes nothing";
  EXPECT_EQ(s.tasks().size(), 3u);

  s.remove_task("gone");
  EXPECT_FALSE(continuity_kept(s));
  EXPECT_EQ(names_of(s), (std::vector<std::string>{"kept", "last"}));
  EXPECT_EQ(s.get_task("gone"), nullptr);
  // A count of 1 proves that the list and the map have both let go of the task.
  EXPECT_EQ(gone.use_count(), 1) << "the caller's pointer alone keeps the task";
  EXPECT_EQ(gone->name, "gone");
}

TEST(TaskRegistry, RemovingAGroupMemberDissolvesTheGroup) {
  KinematicsSolver s(make_arm());
  register_group(s, "grip", false, false);
  // The group cannot work with a missing member, so it is dropped, but its other task stays
  // registered as an ordinary one.
  s.remove_task("grip__position");
  EXPECT_EQ(s.pose_task_group("grip"), nullptr);
  EXPECT_EQ(names_of(s), std::vector<std::string>{"grip__orientation"});
  EXPECT_NE(s.get_task("grip__orientation"), nullptr);
}

TEST(TaskRegistry, RemovingAGroupRemovesItsTasks) {
  KinematicsSolver s(make_arm());
  const auto other = s.add_frame_task("other", "link3", TaskType::FRAME_POSE);
  const auto group = register_group(s, "grip", false, true);
  register_group(s, "merged", true, false);
  // One for "other", three for the auto-switching group and one for the merged group.
  EXPECT_EQ(s.tasks().size(), 5u);
  EXPECT_EQ(s.pose_task_group("grip"), group);

  // "grip" names both the group and its full pose task. The group wins: all three of its tasks go,
  // not just the one with that name.
  s.remove_task("grip");
  EXPECT_EQ(s.pose_task_group("grip"), nullptr);
  EXPECT_EQ(names_of(s), (std::vector<std::string>{"other", "merged"}));
  EXPECT_TRUE(group->merged_task) << "a caller's group keeps its tasks";

  s.remove_task("merged");
  EXPECT_EQ(names_of(s), std::vector<std::string>{"other"});
  EXPECT_TRUE(Access::pose_task_groups(s).empty());
}

TEST(TaskRegistry, ClearTasksAndTargetVelocities) {
  KinematicsSolver s(make_arm());
  const auto a = s.add_frame_task("a", "tool", TaskType::FRAME_POSITION);
  const auto b = s.add_frame_task("b", "tool", TaskType::FRAME_POSE);
  a->setTargetVelocity(Eigen::Vector3d(0.1, 0.0, 0.0));
  // Read after setTargetVelocity, so that any change made by that call is not counted in the
  // comparison below.
  const auto revision = a->revision;
  const auto revision_b = b->revision;
  s.clear_all_target_velocities();
  EXPECT_FALSE(a->target_velocity.has_value());
  // Clearing a velocity that was set counts as exactly one change to the task.
  EXPECT_EQ(a->revision, revision + 1);
  EXPECT_EQ(b->revision, revision_b) << "no target velocity, no change";

  register_group(s, "grip", true, false);
  mark_continuity(s);
  const auto active_layout = TaskLayout::SPLIT;
  // Given a definite value beforehand, so the last check can show that clear_tasks leaves it
  // alone.
  Access::active_task_layout(s) = active_layout;
  s.clear_tasks();
  EXPECT_TRUE(s.tasks().empty());
  EXPECT_TRUE(Access::task_map(s).empty());
  EXPECT_TRUE(Access::pose_task_groups(s).empty());
  EXPECT_FALSE(continuity_kept(s));
  EXPECT_EQ(Access::active_task_layout(s), active_layout) << "the layout state is not touched";
}

TEST(PoseTaskGroup, SlotOperations) {
  KinematicsSolver s(make_arm());
  const auto group = register_group(s, "grip", false, true);
  // With auto_switch, the group starts in the merged layout until auto_layout is changed.
  EXPECT_EQ(group->current_layout(), TaskLayout::MERGED);
  // Activating a group enables only the slots of its current layout, so the merged task and the
  // split pair are not active together.
  group->set_active(true);
  EXPECT_TRUE(group->merged_task->active);
  EXPECT_FALSE(group->position_task->active);
  group->auto_layout = TaskLayout::SPLIT;
  // Called again after the layout change to bring the active flags in line: the merged task goes
  // off and the split tasks go on.
  group->set_active(true);
  EXPECT_FALSE(group->merged_task->active);
  EXPECT_TRUE(group->orientation_task->active);
  group->set_active(false);
  EXPECT_FALSE(group->orientation_task->active || group->position_task->active || group->merged_task->active);
  group->set_solve_mode(TaskSolveMode::MIN_ERROR);
  group->set_allow_min_error_fallback(true);
  // Mode and fallback reach all three slots, whatever the layout, and even though the group was
  // just deactivated.
  for (const auto& task : {group->position_task, group->orientation_task, group->merged_task}) {
    EXPECT_EQ(task->solve_mode, TaskSolveMode::MIN_ERROR);
    EXPECT_TRUE(task->allow_min_error_fallback);
  }

  expect_throw_message<std::runtime_error>([&] { group->task_targets(); },
                                           "PoseTaskGroup 'grip': set_target() must be called before task_targets()");
  Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
  target(0, 3) = 0.4;
  // The two numbers are the position gain and the orientation gain; 3.0 reappears in the
  // orientation entry below.
  group->set_target(target, 2.0, 3.0);
  const auto targets = group->task_targets();
  // One entry per filled slot, in the order merged, position, orientation, and regardless of which
  // slots are active. The split entries carry a zero gain for the half they do not control.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].task_name, "grip");
  EXPECT_EQ(targets[1].task_name, "grip__position");
  EXPECT_EQ(targets[2].task_name, "grip__orientation");
  EXPECT_EQ(targets[1].orientation_gain, 0.0);
  EXPECT_EQ(targets[2].position_gain, 0.0);
  EXPECT_EQ(targets[2].orientation_gain, 3.0);
  EXPECT_EQ(targets[0].target_pose, target);
  // No tolerance was passed to set_target, and the entry then holds -1.0.
  EXPECT_EQ(targets[0].priority_position_tolerance, -1.0);

  const auto merged = register_group(s, "m", true, false);
  EXPECT_EQ(merged->current_layout(), TaskLayout::MERGED);
  // Runs with merged_task and orientation_task null, so set_active has to skip empty slots.
  merged->set_active(false);
  EXPECT_FALSE(merged->position_task->active);
}

}  // namespace
}  // namespace soravel::test
