// Pose task groups: creation in the three layouts and its refusals, and the automatic layout
// switch (binding score, hysteresis, cooldown, the split retry of a merged solve).
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

// NaN compares unequal to itself, so the score table that uses it as a "no collision constraint"
// marker has to test it with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A plain aggregate, so expected task lists can be written as brace-initialised tables and
// compared field by field.
struct TaskRow {
  std::string name;
  TaskType type;
  int priority;
  bool active;
};

// Rows keep the order of s.tasks(), so comparing them by index checks the solver's ordering as
// well as its contents.
std::vector<TaskRow> rows_of(const KinematicsSolver& s) {
  std::vector<TaskRow> rows;
  for (const auto& task : s.tasks())
    rows.push_back({task->name, task->getType(), task->priority, task->active});
  return rows;
}

void expect_rows(const KinematicsSolver& s, const std::vector<TaskRow>& expected) {
  const auto rows = rows_of(s);
  // Guards the indexed loop below. A fatal assertion in a helper returns from the helper alone, so
  // the calling test carries on after a size mismatch.
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(rows[i].name, expected[i].name);
    EXPECT_EQ(rows[i].type, expected[i].type);
    EXPECT_EQ(rows[i].priority, expected[i].priority);
    EXPECT_EQ(rows[i].active, expected[i].active);
  }
}

// The defaults put the split threshold at 0.5 and the merge threshold at 0.25. The tick count is
// passed on unaltered, so callers can also try zero and negative cooldowns.
SolverRuntimeConfig auto_layout(double high = 0.5, double low = 0.25, int ticks = 3) {
  SolverRuntimeConfig config;
  config.enable_auto_task_layout = true;
  config.auto_layout_binding_threshold_high = high;
  config.auto_layout_binding_threshold_low = low;
  config.auto_layout_cooldown_ticks = ticks;
  return config;
}

// A result whose only binding term is the task term 1 - scale.
VelocitySolverResult scored(double score) {
  // A score of 0.75 becomes a scale of 0.25, which the solver turns back into 1 - 0.25 = 0.75. The
  // one fallback flag pairs with the one scale and stays false, so it adds no term of its own.
  VelocitySolverResult result;
  result.status = SolverStatus::SUCCESS;
  result.task_scales = {1.0 - score};
  result.task_used_fallback = {false};
  return result;
}

// Reads all three slots without a null check, so it needs a switching group; the other two layouts
// leave at least one slot empty. All three flags are compared because a half-finished switch could
// leave both layouts running.
bool merged_active(const PoseTaskGroup& g) {
  return g.merged_task->active && !g.position_task->active && !g.orientation_task->active;
}
bool split_active(const PoseTaskGroup& g) {
  return !g.merged_task->active && g.position_task->active && g.orientation_task->active;
}

TEST(PoseTaskGroups, EachLayoutRegistersItsTasksSortedByPriority) {
  struct Case {
    const char* label;
    bool merged_pose, auto_switch;
    std::vector<TaskRow> rows;  // "late" (priority 5) was registered first
    TaskLayout layout;
    // Every case asks for an offset of 1. The merged layout has one task and no separate rotation
    // priority, so it is expected to store 0 instead.
    int stored_offset;
  };
  // With base priority 2 and offset 1, the position task gets 2 and the orientation task 2 + 1 =
  // 3. In the switching layout the pose task shares priority 2 with the position task, and the two
  // split tasks start inactive.
  const std::vector<Case> cases = {
      {"merged", true, false,
       {{"g", TaskType::FRAME_POSE, 2, true}, {"late", TaskType::FRAME_POSITION, 5, true}},
       TaskLayout::MERGED, 0},
      {"split", false, false,
       {{"g__position", TaskType::FRAME_POSITION, 2, true},
        {"g__orientation", TaskType::FRAME_ORIENTATION, 3, true},
        {"late", TaskType::FRAME_POSITION, 5, true}},
       TaskLayout::SPLIT, 1},
      {"switching", false, true,
       {{"g", TaskType::FRAME_POSE, 2, true},
        {"g__position", TaskType::FRAME_POSITION, 2, false},
        {"g__orientation", TaskType::FRAME_ORIENTATION, 3, false},
        {"late", TaskType::FRAME_POSITION, 5, true}},
       TaskLayout::MERGED, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    KinematicsSolver s(make_arm());
    // The priority is raised before the group is added. "late" is registered first yet expected
    // last, so plain registration order would fail the row comparison.
    s.add_frame_task("late", "tool", TaskType::FRAME_POSITION)->priority = 5;
    const auto g = s.add_pose_task_group("g", "tool", 2, 1, c.merged_pose, c.auto_switch);
    expect_rows(s, c.rows);
    // Stops the test here on a null group, since the checks below dereference it.
    ASSERT_TRUE(g);
    EXPECT_EQ(s.pose_task_group("g"), g);
    EXPECT_EQ(g->tcp_frame, "tool");
    EXPECT_EQ(g->base_priority, 2);
    EXPECT_EQ(g->rotation_priority_offset, c.stored_offset);
    EXPECT_EQ(g->current_layout(), c.layout);
    // This field is separate from current_layout(): a fixed split group reports SPLIT as its
    // current layout while auto_layout still holds MERGED.
    EXPECT_EQ(g->auto_layout, TaskLayout::MERGED);
    EXPECT_FALSE(g->target_set);
    // Slots hold the registered tasks themselves: the merged layout keeps its pose task in the
    // position slot, only the switching layout fills the merged slot.
    EXPECT_EQ(g->position_task, s.get_task(c.merged_pose ? "g" : "g__position"));
    // A typed empty pointer, standing for an unfilled slot in the two conditional expectations
    // below.
    const std::shared_ptr<Task> none;
    EXPECT_EQ(g->orientation_task, c.merged_pose ? none : s.get_task("g__orientation"));
    EXPECT_EQ(g->merged_task, c.auto_switch ? s.get_task("g") : none);
    EXPECT_EQ(g->position_task->frame_name, "tool");
  }
}

// Each case prepares a fresh solver, notes its state, makes one attempt and compares the state
// again. A refusal therefore has to come before anything is registered, or be fully undone.
TEST(PoseTaskGroups, CreationRefusalsLeaveTheSolverUnchanged) {
  struct Case {
    const char* label;
    std::string existing_task;  // registered before the attempt ("" for none)
    bool existing_group;        // a split group "g" exists already
    bool merged_pose, auto_switch;
    std::string frame;
    std::string message;  // "" when the group must be accepted
  };
  // The message names the group, not the task name that is taken, so one string serves every
  // conflict case.
  const std::string conflict = "Pose task group 'g' conflicts with an existing task name";
  // The third case breaks two rules at once and pins their order: the duplicate name is reported
  // before the flag clash. The missing-frame case uses the switching layout, which would register
  // three tasks, so a partial registration would show in the counts.
  const std::vector<Case> cases = {
      {"duplicate group", "", true, true, false, "tool",
       "Pose task group with name 'g' already exists"},
      {"both flags", "", false, true, true, "tool",
       "Pose task group 'g' cannot use merged_pose and auto_switch together"},
      {"duplicate checked before flags", "", true, true, true, "tool",
       "Pose task group with name 'g' already exists"},
      {"merged, name taken", "g", false, true, false, "tool", conflict},
      {"split, name taken", "g", false, false, false, "tool", conflict},
      {"split, orientation name taken", "g__orientation", false, false, false, "tool", conflict},
      {"switching, position name taken", "g__position", false, false, true, "tool", conflict},
      {"merged ignores split names", "g__position", false, true, false, "tool", ""},
      {"missing frame", "", false, false, true, "no_such_frame",
       "Frame 'no_such_frame' not found in robot model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    KinematicsSolver s(make_arm());
    if (!c.existing_task.empty()) s.add_frame_task(c.existing_task, "tool", TaskType::FRAME_POSE);
    // Stays null when no group was set up, so the last check covers both outcomes: the old group
    // is still the one found, or none has appeared.
    std::shared_ptr<PoseTaskGroup> before;
    if (c.existing_group) before = s.add_pose_task_group("g", "tool", 0, 1, false, false);
    // Counts are taken after the setup above and from both the task list and the name map, because
    // an entry left in just one of them would also be a change.
    const std::size_t tasks = s.tasks().size();
    const std::size_t entries = Access::task_map(s).size();
    const auto attempt = [&] {
      s.add_pose_task_group("g", c.frame, 0, 1, c.merged_pose, c.auto_switch);
    };
    // An accepted group adds tasks, so this case skips the unchanged-state checks below.
    if (c.message.empty()) {
      EXPECT_NO_THROW(attempt());
      continue;
    }
    // The exception type depends on the cause: name and flag conflicts raise runtime_error, while
    // an unknown frame raises invalid_argument.
    if (c.frame == "tool") {
      expect_throw_message<std::runtime_error>(attempt, c.message);
    } else {
      expect_throw_message<std::invalid_argument>(attempt, c.message);
    }
    EXPECT_EQ(s.tasks().size(), tasks);
    EXPECT_EQ(Access::task_map(s).size(), entries);
    EXPECT_EQ(s.pose_task_group("g"), before);
  }
}

TEST(PoseTaskGroups, RemovingAGroupOrOneOfItsTasks) {
  KinematicsSolver s(make_arm());
  s.add_pose_task_group("sw", "tool", 0, 1, false, true);
  const auto split = s.add_pose_task_group("sp", "tool", 0, 1, false, false);
  // "sw" is both the group's name and its merged task's name. Removing it takes the two split
  // tasks along with the group.
  s.remove_task("sw");
  EXPECT_EQ(s.pose_task_group("sw"), nullptr);
  for (const char* name : {"sw", "sw__position", "sw__orientation"})
    EXPECT_EQ(s.get_task(name), nullptr) << name;

  // Removing one half of a fixed split group dissolves the group but leaves the other half
  // registered as an ordinary task.
  s.remove_task("sp__position");
  EXPECT_EQ(s.pose_task_group("sp"), nullptr);
  // The local shared pointer keeps the group object alive after the solver has dropped it, so its
  // orientation task can still be compared.
  EXPECT_EQ(s.get_task("sp__orientation"), split->orientation_task);
  ASSERT_EQ(s.tasks().size(), 1u);

  // The leftover orientation task still holds its name.
  EXPECT_THROW(s.add_pose_task_group("sp", "tool", 0, 1, false, false), std::runtime_error);
  // Freeing the last name is what lets the group be created again under "sp".
  s.remove_task("sp__orientation");
  EXPECT_NO_THROW(s.add_pose_task_group("sp", "tool", 0, 1, false, false));
  // Clearing the tasks has to empty the group registry too, or a stale group would keep holding
  // task pointers and block its name.
  s.clear_tasks();
  EXPECT_TRUE(Access::pose_task_groups(s).empty());
}

// Scores fed one solve at a time; after each, the layout the next solve selects.
TEST(AutoTaskLayout, HysteresisAndCooldownTable) {
  // One solve: the score fed in, then the layout and the count of consecutive low solves expected
  // after the selection that follows.
  struct Step {
    double score;
    TaskLayout next;
    int count;
  };
  using L = TaskLayout;
  struct Case {
    const char* label;
    int ticks;
    std::vector<Step> steps;
  };
  // Both thresholds are strict. Merging puts the count back to 0, so a completed cooldown shows as
  // 0 and not as the tick limit. With -4 ticks the limit acts as 1: the score 0.1 is below 0.25,
  // the first low solve reaches the limit, and the group merges at once.
  const std::vector<Case> cases = {
      {"thresholds 0.5/0.25, three ticks", 3,
       {{0.4, L::MERGED, 0},   // between the thresholds: stays merged
        {0.5, L::MERGED, 0},   // at the high threshold: not above it
        {0.75, L::SPLIT, 0},   // above: split
        {0.4, L::SPLIT, 0},    // between: stays split
        {0.0, L::SPLIT, 1},    // low solves count
        {0.0, L::SPLIT, 2},
        {0.25, L::SPLIT, 0},   // at the low threshold: the count restarts
        {0.0, L::SPLIT, 1},
        {0.0, L::SPLIT, 2},
        {0.0, L::MERGED, 0},   // third consecutive low solve merges
        {0.0, L::MERGED, 0}}},
      {"zero ticks merge after one low solve", 0,
       {{1.0, L::SPLIT, 0}, {0.1, L::MERGED, 0}}},
      {"negative ticks as one", -4, {{1.0, L::SPLIT, 0}, {0.1, L::MERGED, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    KinematicsSolver s(make_arm());
    s.configure_runtime(auto_layout(0.5, 0.25, c.ticks));
    const auto g = s.add_pose_task_group("g", "tool", 0, 1, false, true);
    // A fixed split group serves as the control: it sits in the same solver through every switch
    // and must not follow.
    const auto fixed = s.add_pose_task_group("f", "tool", 0, 1, false, false);
    s.select_auto_task_layout();  // no feedback yet: nothing to decide
    EXPECT_EQ(Access::active_task_layout(s), L::MERGED);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // Feedback must come before selection, because it supplies the score that the selection acts
      // on.
      s.update_auto_task_layout_feedback(scored(c.steps[i].score));
      // The score passes through 1 - (1 - score), which can be off by a rounding step for values
      // such as 0.1, hence the tolerant comparison. The threshold values 0.5 and 0.25 survive
      // exactly, which the boundary steps rely on.
      EXPECT_DOUBLE_EQ(Access::last_binding_score(s), c.steps[i].score);
      s.select_auto_task_layout();
      EXPECT_EQ(Access::active_task_layout(s), c.steps[i].next);
      EXPECT_EQ(Access::auto_layout_cooldown_count(s), c.steps[i].count);
      EXPECT_EQ(g->current_layout(), c.steps[i].next);
      EXPECT_TRUE(c.steps[i].next == L::MERGED ? merged_active(*g) : split_active(*g));
      // A group without switching keeps its own layout and activity.
      EXPECT_EQ(fixed->current_layout(), L::SPLIT);
      EXPECT_TRUE(fixed->position_task->active && fixed->orientation_task->active);
    }
  }
}

// The score is the largest of several terms, each kept within 0 to 1: one minus the smallest
// finite scale, a level that fell back to MIN_ERROR, the share of saturated joints, and how far
// the collision distance has eaten into its margin.
TEST(AutoTaskLayout, BindingScoreTerms) {
  struct Case {
    const char* label;
    std::vector<double> scales;
    // May be shorter than the scales: the non-finite case passes three scales and no flags.
    std::vector<bool> used_fallback;
    bool weighted_fallback;
    int saturated;              // joints reported saturated (of the arm's 7)
    double min_distance;        // last collision row build; NaN: no collision constraint
    double score;
  };
  // With a margin of 0.1, a distance of 0.05 gives 1 - 0.05 / 0.1 = 0.5, 0.3 gives -2 and is
  // raised to 0, and -0.01 gives 1.1 and is cut to 1. In the last case the terms are 0.1 for the
  // scale, 1/7 for the joint and 0.2 for the collision, so 0.2 is the score.
  const std::vector<Case> cases = {
      {"smallest scale", {1.0, 0.4}, {false, false}, false, 0, kNaN, 0.6},
      {"non-finite scales ignored", {kNaN, kInf, 0.5}, {}, false, 0, kNaN, 0.5},
      {"only non-finite scales", {kNaN}, {}, false, 0, kNaN, 0.0},
      {"no levels", {}, {}, false, 0, kNaN, 0.0},
      {"scale above one", {1.5}, {false}, false, 0, kNaN, 0.0},
      // -1 marks a level that ran in MIN_ERROR: binding only when it got there by a fallback.
      {"configured MIN_ERROR level", {1.0, -1.0}, {false, false}, false, 0, kNaN, 0.0},
      {"MIN_ERROR after fallback", {1.0, -1.0}, {false, true}, false, 0, kNaN, 1.0},
      {"weighted fallback answer", {-1.0}, {false}, true, 0, kNaN, 1.0},
      {"saturated joints", {1.0}, {false}, false, 2, kNaN, 2.0 / 7.0},
      {"collision, half the margin", {1.0}, {false}, false, 0, 0.05, 0.5},
      {"collision, outside the margin", {1.0}, {false}, false, 0, 0.3, 0.0},
      {"collision, penetrating", {1.0}, {false}, false, 0, -0.01, 1.0},
      {"collision, no pair", {1.0}, {false}, false, 0, kInf, 0.0},
      {"largest term wins", {0.9}, {false}, false, 1, 0.08, 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    KinematicsSolver s(make_arm());
    // The saturation case expects 2/7, so a change of arm model should stop here rather than fail
    // as a wrong score.
    ASSERT_EQ(s.robot()->nv(), 7);
    s.configure_runtime(auto_layout());
    // For NaN cases the collision configuration is left untouched, which is how "no constraint" is
    // set up.
    if (!std::isnan(c.min_distance)) {
      KinematicsSolver::CollisionConstraintConfig config;
      config.activation_margin = 0.1;
      Access::collision_config(s) = config;
      Access::last_collision_min_distance(s) = c.min_distance;
    }
    VelocitySolverResult result;
    result.task_scales = c.scales;
    result.task_used_fallback = c.used_fallback;
    result.weighted_fallback_used = c.weighted_fallback;
    for (int i = 0; i < c.saturated; ++i) result.saturated_joints.push_back(i);
    s.update_auto_task_layout_feedback(result);
    // Feedback is marked pending even when the score is 0, since a low score also matters to the
    // cooldown.
    EXPECT_TRUE(Access::auto_layout_feedback_pending(s));
    EXPECT_NEAR(Access::last_binding_score(s), c.score, 1e-12);
  }

  // A disabled collision constraint adds nothing.
  KinematicsSolver s(make_arm());
  s.configure_runtime(auto_layout());
  KinematicsSolver::CollisionConstraintConfig config;
  config.enabled = false;
  config.activation_margin = 0.1;
  Access::collision_config(s) = config;
  // If enabled, distance 0 would give the full term 1 - 0 / 0.1 = 1. The fed result contributes 0,
  // so a score of 0 shows that the constraint was skipped.
  Access::last_collision_min_distance(s) = 0.0;
  s.update_auto_task_layout_feedback(scored(0.0));
  EXPECT_EQ(Access::last_binding_score(s), 0.0);
}

TEST(AutoTaskLayout, SwitchedOffIsInert) {
  KinematicsSolver s(make_arm());
  const auto g = s.add_pose_task_group("g", "tool", 0, 1, false, true);
  // No configuration is applied in this test, so switching stays at its default, off. The planted
  // pending flag and 0.9 would cause a split if selection ran, and the fed 1.0 would overwrite 0.9
  // if feedback ran.
  Access::auto_layout_feedback_pending(s) = true;
  Access::last_binding_score(s) = 0.9;
  s.update_auto_task_layout_feedback(scored(1.0));
  s.select_auto_task_layout();
  EXPECT_EQ(Access::last_binding_score(s), 0.9);
  EXPECT_EQ(Access::active_task_layout(s), TaskLayout::MERGED);
  EXPECT_TRUE(merged_active(*g));

  VelocitySolverResult merged = scored(1.0);
  // A failed merged solve is what triggers a retry when switching is on, so getting the same
  // status and message back shows the early return. The empty configuration passed below would be
  // refused by a real solve.
  merged.status = SolverStatus::INFEASIBLE;
  merged.status_message = "as solved";
  merged.active_task_layout = TaskLayout::MERGED;
  const auto out = s.retry_auto_task_layout_as_split_if_needed(
      Eigen::VectorXd(), merged, {}, std::nullopt, std::nullopt, {}, false);
  EXPECT_EQ(out.status, SolverStatus::INFEASIBLE);
  EXPECT_EQ(out.status_message, "as solved");
  EXPECT_TRUE(merged_active(*g));
}

TEST(AutoTaskLayout, SwitchLeavesADeactivatedGroupOffAndSyncsNewGroups) {
  KinematicsSolver s(make_arm());
  s.configure_runtime(auto_layout());
  const auto off = s.add_pose_task_group("off", "tool", 0, 1, false, true);
  // The layout and the on/off state are independent: the group still follows the switch to SPLIT,
  // but no task may be turned on by it.
  off->set_active(false);
  s.update_auto_task_layout_feedback(scored(1.0));
  s.select_auto_task_layout();
  ASSERT_EQ(Access::active_task_layout(s), TaskLayout::SPLIT);
  EXPECT_EQ(off->current_layout(), TaskLayout::SPLIT);
  for (const auto* task : {&off->merged_task, &off->position_task, &off->orientation_task})
    EXPECT_FALSE((*task)->active) << (*task)->name;
  // Reactivation must turn on the tasks of the layout reached while the group was off, not those
  // of the layout it was switched off in.
  off->set_active(true);
  EXPECT_TRUE(split_active(*off));

  // A group made while the solver runs split joins that layout at the next selection.
  const auto late = s.add_pose_task_group("late", "tool", 0, 1, false, true);
  EXPECT_TRUE(merged_active(*late));
  // 0.4 lies between the thresholds, so the solver stays split. The new group must still be
  // brought into line by a selection that changes no layout.
  s.update_auto_task_layout_feedback(scored(0.4));
  s.select_auto_task_layout();
  EXPECT_TRUE(split_active(*late));

  // Applying a configuration resets the layout state.
  s.configure_runtime(auto_layout());
  EXPECT_EQ(Access::active_task_layout(s), TaskLayout::MERGED);
  EXPECT_FALSE(Access::auto_layout_feedback_pending(s));
  EXPECT_EQ(Access::last_binding_score(s), 0.0);
}

// The retry runs a real velocity solve of the arm with one switching group.
class SplitRetry : public ::testing::Test {
 protected:
  // The cooldown is one tick, so a single low score is enough to merge. All three tasks get the
  // same target, so either layout aims at the same pose.
  void SetUp() override {
    solver.configure_runtime(auto_layout(0.5, 0.25, 1));
    group = solver.add_pose_task_group("g", "tool", 0, 1, false, true);
    q = Eigen::VectorXd::Constant(solver.robot()->nq(), 0.3);
    solver.robot()->update_configuration(q);
    const Eigen::Vector3d reach(0.3, 0.2, 0.5);
    for (const auto* task : {&group->merged_task, &group->position_task, &group->orientation_task})
      (*task)->setTargetPose(reach, Eigen::Matrix3d::Identity());
  }
  // Besides building the result, this feeds it to the solver, so the recorded binding score
  // matches the result before a retry looks at it. Each call therefore changes solver state.
  VelocitySolverResult merged(SolverStatus status, double score, std::string message = "") {
    VelocitySolverResult result = scored(score);
    result.status = status;
    result.status_message = std::move(message);
    result.active_task_layout = TaskLayout::MERGED;
    solver.update_auto_task_layout_feedback(result);
    return result;
  }
  VelocitySolverResult retry(const VelocitySolverResult& m, const Eigen::VectorXd& at,
                             std::vector<int> locked = {}) {
    // The optional 0.02 is supplied on every call, so the override test can check that no such
    // value remains on the solver afterwards.
    return solver.retry_auto_task_layout_as_split_if_needed(at, m, locked, std::nullopt, 0.02, {},
                                                            false);
  }

  // GoogleTest builds a new fixture for each test, so layout, score and cooldown do not carry over
  // between tests.
  KinematicsSolver solver{make_arm()};
  std::shared_ptr<PoseTaskGroup> group;
  Eigen::VectorXd q;
};

TEST_F(SplitRetry, NoRetryForAnUnboundSuccessOrASplitSolve) {
  // 0.5 equals the high threshold without exceeding it, so a successful solve is returned as it
  // came.
  EXPECT_EQ(retry(merged(SolverStatus::SUCCESS, 0.5, "calm"), q).status_message, "calm");
  auto split = merged(SolverStatus::INFEASIBLE, 1.0, "calm");
  // Status and score would both call for a retry; the layout recorded in the result is what rules
  // it out. The solver itself remains merged, since feedback without a selection does not switch.
  split.active_task_layout = TaskLayout::SPLIT;
  EXPECT_EQ(retry(split, q).status_message, "calm");
  EXPECT_EQ(Access::active_task_layout(solver), TaskLayout::MERGED);
  EXPECT_TRUE(merged_active(*group));
}

TEST_F(SplitRetry, BindingMergedSolveIsSolvedAgainSplitWithTheOverrides) {
  // The solve succeeded, so the retry rests on the score alone: 0.75 is above 0.5. Joint 0 is
  // passed as locked.
  const auto out = retry(merged(SolverStatus::SUCCESS, 0.75), q, {0});
  EXPECT_EQ(Access::active_task_layout(solver), TaskLayout::SPLIT);
  EXPECT_TRUE(split_active(*group));
  EXPECT_EQ(out.active_task_layout, TaskLayout::SPLIT);
  // Fatal, because the checks below index the solution and map seven values from its memory.
  ASSERT_EQ(out.solution.size(), 7u);
  EXPECT_EQ(out.solution[0], 0.0) << "the locked joint stays still";
  // The hand-built merged result sets no solution, so real motion here shows that a split solve
  // ran and its answer was returned.
  EXPECT_GT(Eigen::Map<const Eigen::VectorXd>(out.solution.data(), 7).norm(), 1e-6);
  const std::string head = "auto task layout retried split after binding merged solve";
  // Compares just the leading text, leaving room for a message from the split solve after it.
  EXPECT_EQ(out.status_message.substr(0, head.size()), head);
  // Overrides given for the retry must be gone once it returns; a lock on joint 0 left behind
  // could affect a later solve.
  EXPECT_TRUE(Access::one_solve_locked_indices(solver).empty());
  EXPECT_FALSE(Access::one_solve_scalar(solver).has_value());
  EXPECT_FALSE(Access::one_solve_reuse_kinematics(solver));
}

TEST_F(SplitRetry, FailedSplitKeepsASuccessfulMergedSolve) {
  const Eigen::VectorXd bad_q = Eigen::VectorXd::Zero(3);  // the split solve refuses it
  const std::string split_message =
      "auto task layout retried split after binding merged solve: current configuration size "
      "does not match robot nq in solve_velocity";
  // The merged result has no message of its own, so the returned one is built from the "kept"
  // prefix, the retry prefix and the split solve's own error.
  auto out = retry(merged(SolverStatus::SUCCESS, 0.75), bad_q);
  EXPECT_EQ(out.status, SolverStatus::SUCCESS);
  EXPECT_EQ(out.status_message,
            "auto task layout kept successful merged solve after failed split retry: " +
                split_message);
  EXPECT_EQ(Access::active_task_layout(solver), TaskLayout::SPLIT) << "the layout stays split";

  // The call above left the solver split. Reconfiguring resets it to merged, so the next retry
  // starts from the same state.
  solver.configure_runtime(auto_layout(0.5, 0.25, 1));
  out = retry(merged(SolverStatus::SUCCESS, 0.75, "merged note"), bad_q);
  EXPECT_EQ(out.status, SolverStatus::SUCCESS);
  // A message already on the merged result is kept as it is; the failure note is not added to it.
  EXPECT_EQ(out.status_message, "merged note");

  // A failed merged solve is retried whatever its score, and the split answer is returned.
  solver.configure_runtime(auto_layout(0.5, 0.25, 1));
  out = retry(merged(SolverStatus::INFEASIBLE, 0.0), bad_q);
  EXPECT_EQ(out.status, SolverStatus::INVALID_INPUT);
  // rfind with position 0 can match at the start alone, so this is a prefix test that leaves the
  // rest of the error text open.
  EXPECT_EQ(out.status_message.rfind("auto task layout retried split after non-success merged "
                                     "solve: current configuration size",
                                     0),
            0u);
}

// In numbers: 0.0 is below the low threshold of 0.25, and one counted low solve would already meet
// the one-tick cooldown from the fixture.
TEST_F(SplitRetry, ALowScoreBehindTheRetryDoesNotMergeItBack) {
  // With a one-tick cooldown the failed merged solve's low score would count toward merging if
  // the retried solve's own selection saw it; the retry must run split.
  const auto out = retry(merged(SolverStatus::INFEASIBLE, 0.0), q);
  // The result tells which layout was solved, the task flags which one is left in force; both have
  // to be split.
  EXPECT_EQ(out.active_task_layout, TaskLayout::SPLIT);
  EXPECT_TRUE(split_active(*group));
}

}  // namespace
}  // namespace soravel::test
