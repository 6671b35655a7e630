// Creation of the non-frame task classes through the solver: concrete type, default priority
// and weight, registration, and refusals that leave the registry as it was.
#include <functional>
#include <stdexcept>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

using AddFn = std::function<std::shared_ptr<Task>(KinematicsSolver&, const std::string&)>;

// The explicit concrete pointer in each lambda checks the return type at compile time.
struct CreationCase {
  // Goes to SCOPED_TRACE, so a failing check inside the loops names the row it came from.
  const char* label;
  // Erases the different add_* signatures behind one call, so the tests below can loop over rows.
  // Extra arguments such as joint lists or frame names are fixed inside each lambda; only the
  // solver and the task name vary.
  AddFn add;
  // Checks the runtime class after the lambda has widened the pointer to Task. It is needed
  // because type, priority and weight do not identify a class: the relative and absolute frame
  // rows share FRAME_POSE, 0 and 1.0.
  std::function<bool(const Task&)> is_concrete;
  TaskType type;
  int priority;
  // Compared with EXPECT_EQ, so it must be the very same double as the solver's default, not
  // merely close to it.
  double weight;
};

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so a wrong class
// shows up as a failed expectation. A class derived from T would also pass.
template <typename T>
bool is(const Task& task) {
  return dynamic_cast<const T*>(&task) != nullptr;
}

const std::vector<CreationCase>& creation_cases() {
  // Built on the first call and then shared by both tests that loop over it. The rows hold no
  // solver or task, so nothing carries over from one test to the next.
  static const std::vector<CreationCase> cases = {
      {"com",
       [](KinematicsSolver& s, const std::string& n) {
         std::shared_ptr<COMTask> t = s.add_com_task(n);
         return std::shared_ptr<Task>(t);
       },
       is<COMTask>, TaskType::COM, 0, 1.0},
      {"centroidal_momentum",
       [](KinematicsSolver& s, const std::string& n) {
         std::shared_ptr<CentroidalMomentumTask> t = s.add_centroidal_momentum_task(n);
         return std::shared_ptr<Task>(t);
       },
       is<CentroidalMomentumTask>, TaskType::CENTROIDAL_MOMENTUM, 0, 1.0},
      {"posture",
       [](KinematicsSolver& s, const std::string& n) {
         // The list has to name joints that the test arm has. Its contents do not affect the
         // defaults checked here; the last test in this group covers what the list selects.
         std::shared_ptr<PostureTask> t = s.add_posture_task(n, {1, 3});
         return std::shared_ptr<Task>(t);
       },
       is<PostureTask>, TaskType::POSTURE, 10, 0.1},
      {"manipulability",
       [](KinematicsSolver& s, const std::string& n) {
         // The FRAME_POSE argument describes the frame quantity and is not what getType() reports:
         // the row expects POSTURE.
         std::shared_ptr<ManipulabilityTask> t =
             s.add_manipulability_task(n, "tool", TaskType::FRAME_POSE);
         return std::shared_ptr<Task>(t);
       },
       is<ManipulabilityTask>, TaskType::POSTURE, 10, 1.0},
      {"joint_limit_avoidance",
       [](KinematicsSolver& s, const std::string& n) {
         // Both indices are in range and distinct, as this task requires; {0, 7} and {2, 2} are
         // refused further down.
         std::shared_ptr<JointLimitAvoidanceTask> t = s.add_joint_limit_avoidance_task(n, {0, 2});
         return std::shared_ptr<Task>(t);
       },
       is<JointLimitAvoidanceTask>, TaskType::POSTURE, 10, 0.01},
      {"joint",
       [](KinematicsSolver& s, const std::string& n) {
         std::shared_ptr<JointTask> t = s.add_joint_task(n, "joint4", 0.5);
         return std::shared_ptr<Task>(t);
       },
       is<JointTask>, TaskType::JOINT, 0, 1.0},
      {"relative_frame",
       [](KinematicsSolver& s, const std::string& n) {
         std::shared_ptr<RelativeFrameTask> t = s.add_relative_frame_task(n, "link3", "tool");
         return std::shared_ptr<Task>(t);
       },
       is<RelativeFrameTask>, TaskType::FRAME_POSE, 0, 1.0},
      {"absolute_frame",
       [](KinematicsSolver& s, const std::string& n) {
         std::shared_ptr<AbsoluteFrameTask> t =
             s.add_absolute_frame_task(n, "link3", "tool", 0.25);
         return std::shared_ptr<Task>(t);
       },
       is<AbsoluteFrameTask>, TaskType::FRAME_POSE, 0, 1.0},
  };
  return cases;
}

TEST(TaskCreation, EachOperationBuildsAndRegistersItsClass) {
  for (const CreationCase& c : creation_cases()) {
    SCOPED_TRACE(c.label);
    // Each row gets a new solver, because every row registers the same two names, "reach" and
    // "made", and would otherwise collide with the row before it.
    KinematicsSolver s(make_arm());
    // A task that is already registered lets the checks below show that the new one goes to index
    // 1 and leaves index 0 alone.
    const auto reach = s.add_frame_task("reach", "tool", TaskType::FRAME_POSE);
    const auto task = c.add(s, "made");
    // ASSERT rather than EXPECT, since the next lines dereference the pointer.
    ASSERT_TRUE(task);
    EXPECT_TRUE(c.is_concrete(*task));
    EXPECT_EQ(task->name, "made");
    EXPECT_EQ(task->getType(), c.type);
    EXPECT_EQ(task->priority, c.priority);
    EXPECT_EQ(task->weight, c.weight);
    EXPECT_EQ(s.get_task("made"), task);
    // Must stop the test on a wrong size, because the elements are indexed right after it.
    ASSERT_EQ(s.tasks().size(), 2u);
    EXPECT_EQ(s.tasks()[0], reach) << "appended, not sorted";
    EXPECT_EQ(s.tasks()[1], task);
    // The solver keeps tasks in an ordered list and in a map by name; both have to grow together
    // or lookups and iteration would disagree.
    EXPECT_EQ(Access::task_map(s).size(), 2u);
  }
}

// The name is held by a frame task while each row tries to add another class, so names must be
// unique across all task classes, not just within one.
TEST(TaskCreation, TakenNameIsRefusedAndTheSolverUnchanged) {
  for (const CreationCase& c : creation_cases()) {
    SCOPED_TRACE(c.label);
    KinematicsSolver s(make_arm());
    const auto first = s.add_frame_task("reach", "tool", TaskType::FRAME_POSE);
    // A taken name raises runtime_error, whereas bad constructor arguments raise invalid_argument
    // in the next test. Callers can tell the two apart by type.
    expect_throw_message<std::runtime_error>([&] { c.add(s, "reach"); },
                                             "Task with name 'reach' already exists");
    ASSERT_EQ(s.tasks().size(), 1u);
    EXPECT_EQ(s.tasks()[0], first);
    // The lookup must still give the first task; an insertion that overwrote the map entry before
    // refusing would fail here.
    EXPECT_EQ(s.get_task("reach"), first);
    EXPECT_EQ(Access::task_map(s).size(), 1u);
  }
}

TEST(TaskCreation, ConstructorErrorsPropagateAndRegisterNothing) {
  struct Bad {
    const char* label;
    // Returns nothing, so the lambdas can discard the differing pointer types without a cast.
    std::function<void(KinematicsSolver&)> add;
    std::string message;
  };
  // Each row breaks one argument and keeps the others usable, so the expected message has a single
  // cause. For example {2, 2} is within range and fails only for the repeat, while {0, 7} has no
  // repeat and fails only for the index.
  const std::vector<Bad> cases = {
      {"unknown joint", [](KinematicsSolver& s) { s.add_joint_task("bad", "nope", 0.0); },
       "Joint 'nope' not found in robot model"},
      {"manipulability frame",
       [](KinematicsSolver& s) { s.add_manipulability_task("bad", "nope", TaskType::FRAME_POSE); },
       "Frame 'nope' not found in robot model"},
      {"manipulability type",
       [](KinematicsSolver& s) { s.add_manipulability_task("bad", "tool", TaskType::COM); },
       "Invalid frame task type for ManipulabilityTask"},
      {"limit index", [](KinematicsSolver& s) { s.add_joint_limit_avoidance_task("bad", {0, 7}); },
       "Controlled joint index out of bounds"},
      {"limit repeat", [](KinematicsSolver& s) { s.add_joint_limit_avoidance_task("bad", {2, 2}); },
       "Controlled joint indices must be unique"},
      {"relative frame",
       [](KinematicsSolver& s) { s.add_relative_frame_task("bad", "tool", "nope"); },
       "Frame 'nope' not found in robot model"},
      {"absolute frame",
       [](KinematicsSolver& s) { s.add_absolute_frame_task("bad", "nope", "tool", 0.5); },
       "Frame 'nope' not found in robot model"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.label);
    KinematicsSolver s(make_arm());
    expect_throw_message<std::invalid_argument>([&] { c.add(s); }, c.message);
    // List and map are checked separately, since a failure between the two insertions could leave
    // an entry in just one of them.
    EXPECT_TRUE(s.tasks().empty());
    EXPECT_TRUE(Access::task_map(s).empty());
    // Nothing half-registered blocks the name.
    EXPECT_NO_THROW(s.add_com_task("bad"));
  }
}

TEST(TaskCreation, PostureListSelectsTheControlledDegreesOfFreedom) {
  KinematicsSolver s(make_arm());
  const int nv = s.robot()->model.nv;

  // An empty list means every degree of freedom. The stored index list stays empty rather than
  // being filled in, so code reading it must treat empty as "all", while the dimension is the full
  // nv.
  const auto all = s.add_posture_task("all", {});
  EXPECT_TRUE(all->getControlledJointIndices().empty());
  EXPECT_EQ(all->getDimension(), nv);
  // A tolerance of zero demands exact ones and zeros.
  EXPECT_TRUE(all->projection_matrix.isIdentity(0.0));
  EXPECT_EQ(all->priority, 10);
  EXPECT_EQ(all->weight, 0.1);

  const auto some = s.add_posture_task("some", {1, 3});
  EXPECT_EQ(some->getControlledJointIndices(), (std::vector<int>{1, 3}));
  EXPECT_EQ(some->getDimension(), 2);
  // The diagonal holds a one for each selected joint, so two joints add up to 2.0.
  EXPECT_EQ(some->projection_matrix.diagonal().sum(), 2.0);

  // The default argument is the empty list.
  EXPECT_EQ(s.add_posture_task("default")->getDimension(), nv);
}

}  // namespace
}  // namespace soravel::test
