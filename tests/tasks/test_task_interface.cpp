// The Task base behaviour, the exact-change rule and construction refusals shared by all tasks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "soravel/tasks.hpp"
#include "tasks/fixtures.hpp"

namespace soravel {
namespace {

// Pins down the behaviour that tasks share, whatever quantity they control. It starts with the
// comparison that decides whether a setter has changed anything, then uses a centre of mass task
// as the example for defaults, the goal velocity, the revision counters and excluded joints. The
// last two tests go through the constructors of the different task classes, first with a null
// model and then for the type, dimension and gradient flag they report. The fixture builds its
// task and model in a fixed order, and its tests read the error and Jacobian from the one update
// made there.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The rule is Eigen's isApprox at precision zero: two vectors are the same only if the squared
// norm of their difference is not above zero. The table fixes the odd results that follow from
// squaring and from non-finite values.
TEST(ExactChange, FollowsIsApproxWithPrecisionZero) {
  using Eigen::Vector3d;
  struct Case {
    const char* what;
    Vector3d a, b;
    bool changed;
  };
  // Equal infinities subtract to NaN, and a comparison with NaN is false, so they count as changed
  // just as NaN does. In the last entry the difference of 1e-170 squares to 1e-340, below the
  // smallest double, so it becomes zero and the change goes unseen.
  const Case cases[] = {
      {"equal", Vector3d(1, 2, 3), Vector3d(1, 2, 3), false},
      {"one entry differs", Vector3d(1, 2, 3), Vector3d(1, 2, 3.0000000001), true},
      {"signed zeros", Vector3d(0.0, 0.0, 0.0), Vector3d(-0.0, 0.0, -0.0), false},
      {"NaN on both sides", Vector3d(kNaN, 0, 0), Vector3d(kNaN, 0, 0), true},
      {"infinity on both sides", Vector3d(kInf, 0, 0), Vector3d(kInf, 0, 0), true},
      {"difference underflows", Vector3d(1e-170, 0, 0), Vector3d(2e-170, 0, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::exactly_changed(c.a, c.b), c.changed) << c.what;
  }
  // Vectors of different length count as changed even when they hold only zeros, and two empty
  // ones count as equal.
  EXPECT_TRUE(detail::exactly_changed(Eigen::VectorXd::Zero(2), Eigen::VectorXd::Zero(3)));
  EXPECT_FALSE(detail::exactly_changed(Eigen::VectorXd(), Eigen::VectorXd()));
  // Plain numbers follow the same rule as vectors: NaN always counts as a change, the sign of zero
  // does not.
  EXPECT_TRUE(detail::exactly_changed(1.0, kNaN));
  EXPECT_TRUE(detail::exactly_changed(kNaN, kNaN));
  EXPECT_FALSE(detail::exactly_changed(0.0, -0.0));
}

class TaskBase : public ::testing::Test {
 protected:
  // The task is built with priority 2 and weight 3.0, values that differ from each other so that
  // swapped arguments would show. The configuration is set afterwards, so the update is needed
  // before error and Jacobian describe it.
  void SetUp() override {
    model = test::load_arm();
    task = std::make_shared<COMTask>("com", model, 2, 3.0);
    model->update_configuration(test::sample_configuration(*model, 1));
    task->update(*model);
  }
  std::shared_ptr<RobotModel> model;
  std::shared_ptr<COMTask> task;
};

// Pins the state of a task on which no setter has been called. The solve modes matter to the
// solver, so a changed default would alter results without any call site changing.
TEST_F(TaskBase, NewTaskDefaultsAndWeightTimesError) {
  EXPECT_EQ(task->name, "com");
  EXPECT_EQ(task->priority, 2);
  EXPECT_TRUE(task->active);
  EXPECT_EQ(task->solve_mode, TaskSolveMode::SCALE);
  EXPECT_FALSE(task->allow_min_error_fallback);
  EXPECT_EQ(task->last_effective_mode, TaskSolveMode::SCALE);
  EXPECT_FALSE(task->used_min_error_fallback);
  EXPECT_FALSE(task->target_velocity.has_value());
  EXPECT_EQ(task->revision, 0u);
  EXPECT_EQ(task->target_revision, 0u);
  EXPECT_FALSE(task->isGradientObjective());
  // Without a direct target velocity the goal is weight times error, here 3 times the error.
  EXPECT_TRUE(task->getVelocity().isApprox(3.0 * task->getError()));
  // A weight of zero gives a zero goal but keeps its three entries, so the task still fills its
  // rows.
  task->setWeight(0.0);
  EXPECT_TRUE(task->getVelocity().isZero(0.0));
  EXPECT_EQ(task->getVelocity().size(), 3);
}

TEST_F(TaskBase, TargetVelocityRevisionRule) {
  const Eigen::VectorXd v = Eigen::Vector3d(0.1, -0.2, 0.3);
  task->clearTargetVelocity();  // nothing set: no change
  EXPECT_EQ(task->revision, 0u);
  // Set twice with equal values: the first call counts because nothing was set before, the second
  // does not.
  task->setTargetVelocity(v);
  task->setTargetVelocity(v);
  EXPECT_EQ(task->revision, 1u);
  task->setTargetVelocity(Eigen::Vector3d(0.1, -0.2, 0.4));
  EXPECT_EQ(task->revision, 2u);
  task->setTargetVelocity(Eigen::VectorXd::Zero(4));  // another size counts as a change
  EXPECT_EQ(task->revision, 3u);
  const Eigen::VectorXd with_nan = Eigen::Vector3d(kNaN, 0, 0);
  // A vector with NaN is refused before it is stored, so the goal of size 4 from the call above is
  // still there.
  test::expect_invalid_argument([&] { task->setTargetVelocity(with_nan); },
                                "Target velocity must be finite");
  EXPECT_EQ(task->revision, 3u);
  EXPECT_EQ(task->target_velocity->size(), 4);

  task->setTargetVelocity(v);
  task->setWeight(0.0);
  EXPECT_EQ(task->getVelocity(), v);  // the direct goal wins whatever weight and error
  // The counter is compared with a snapshot, so this step does not depend on how many changes came
  // before it.
  const std::uint64_t before = task->revision;
  task->clearTargetVelocity();
  EXPECT_EQ(task->revision, before + 1);
  // With the direct goal gone, weight and error take effect again. The weight must be raised from
  // zero first, or the comparison would hold trivially.
  task->setWeight(2.0);
  EXPECT_TRUE(task->getVelocity().isApprox(2.0 * task->getError()));
  // The separate target counter stays at zero, since a goal velocity is not a change of the target
  // position.
  EXPECT_EQ(task->target_revision, 0u);
}

TEST_F(TaskBase, PlainSettersAndExclusionsDoNotCount) {
  task->setPriority(7);
  task->setWeight(0.5);
  task->setActive(false);
  task->setSolveMode(TaskSolveMode::MIN_ERROR);
  task->setAllowMinErrorFallback(true);
  // A snapshot with nothing excluded, used to show that a refused list changes nothing and that
  // clearing the list restores the matrix exactly.
  const Eigen::MatrixXd J = task->getJacobian();
  // Outside [0, nv): refused, the list stays as it was.
  EXPECT_THROW(task->set_excluded_joint_indices({-1, 7, 99}), std::invalid_argument);
  EXPECT_TRUE(task->get_excluded_joint_indices().empty());
  EXPECT_EQ(task->getJacobian(), J);
  // A repeated index is accepted and kept as given. Blanking the column twice does the same as
  // blanking it once.
  task->set_excluded_joint_indices({2, 2});
  EXPECT_TRUE(task->getJacobian().col(2).isZero(0.0));
  EXPECT_EQ(task->get_excluded_joint_indices(), (std::vector<int>{2, 2}));
  // The column returns without a new update, so exclusion is applied on the way out and the stored
  // Jacobian stays whole.
  task->clear_excluded_joint_indices();
  EXPECT_EQ(task->getJacobian(), J);
  // None of the calls in this test may raise either counter. Code that watches the counters
  // therefore does not learn of a new weight, priority, mode or exclusion list.
  EXPECT_EQ(task->revision, 0u);
  EXPECT_EQ(task->target_revision, 0u);
  EXPECT_EQ(task->getPriority(), 7);
  EXPECT_FALSE(task->isActive());
  EXPECT_EQ(task->getSolveMode(), TaskSolveMode::MIN_ERROR);
  EXPECT_TRUE(task->getAllowMinErrorFallback());
}

TEST(TaskConstruction, NullModelIsRefusedByEveryTask) {
  // A default constructed shared pointer is null. The check has to come before the model is used,
  // for instance to look up a joint or frame name.
  const std::shared_ptr<RobotModel> none;
  // Each constructor is wrapped in a function so that it runs inside the try block below. Classes
  // with several constructors appear once for each form, since each needs the check.
  const std::vector<std::pair<const char*, std::function<void()>>> constructors = {
      {"FrameTask", [&] { FrameTask("t", none, "tool", TaskType::FRAME_POSE, 0, 1.0); }},
      {"COMTask", [&] { COMTask("t", none, 0, 1.0); }},
      {"CentroidalMomentumTask", [&] { CentroidalMomentumTask("t", none, 0, 1.0); }},
      {"PostureTask", [&] { PostureTask("t", none, 0, 1.0); }},
      {"PostureTask (list)", [&] { PostureTask("t", none, std::vector<int>{0}, 0, 1.0); }},
      {"JointTask (name)", [&] { JointTask("t", none, "joint1", 0.0, 0, 1.0); }},
      {"JointTask (index)", [&] { JointTask("t", none, 0, 0.0, 0, 1.0); }},
      {"MultiJointTask (names)",
       [&] {
         MultiJointTask("t", none, std::vector<std::string>{"joint1"}, Eigen::VectorXd(), 0, 1.0);
       }},
      {"MultiJointTask (indices)",
       [&] { MultiJointTask("t", none, std::vector<int>{0}, Eigen::VectorXd(), 0, 1.0); }},
      {"JointLimitAvoidanceTask", [&] { JointLimitAvoidanceTask("t", none, {}, 0, 1.0); }},
      {"ManipulabilityTask",
       [&] { ManipulabilityTask("t", none, "tool", TaskType::FRAME_POSE, 0, 1.0); }},
      {"RelativeFrameTask", [&] { RelativeFrameTask("t", none, "link4", "tool", 0, 1.0); }},
      {"AbsoluteFrameTask", [&] { AbsoluteFrameTask("t", none, "link4", "tool", 0.5, 0, 1.0); }},
  };
  for (const auto& entry : constructors) {
    // Three outcomes are told apart: no exception, the expected type with its exact message, and
    // anything else. Catching the last one lets the loop go on and report the remaining classes.
    try {
      entry.second();
      ADD_FAILURE() << entry.first << " accepted a null model";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Robot model cannot be null") << entry.first;
    } catch (...) {
      ADD_FAILURE() << entry.first << " threw something else";
    }
  }
}

TEST(TaskConstruction, SmallQueriesPerClass) {
  const auto model = test::load_arm();
  const int nv = model->model.nv;
  // Dimension is the number of rows the task hands to the solver, so it has to agree with the size
  // of its error.
  struct Case {
    std::shared_ptr<Task> task;
    TaskType type;
    int dimension;
    bool gradient;
  };
  // The manipulability and joint limit tasks report the posture type, so the type alone does not
  // tell them from a real posture task; the gradient flag does. A dimension follows the list where
  // one is given, such as 3 for joints 0, 4 and 5, and is nv for a posture of the whole robot.
  const Case cases[] = {
      {std::make_shared<FrameTask>("a", model, "tool", TaskType::FRAME_POSITION, 0, 1.0),
       TaskType::FRAME_POSITION, 3, false},
      {std::make_shared<FrameTask>("b", model, "tool", TaskType::FRAME_ORIENTATION, 0, 1.0),
       TaskType::FRAME_ORIENTATION, 3, false},
      {std::make_shared<FrameTask>("c", model, "tool", TaskType::FRAME_POSE, 0, 1.0),
       TaskType::FRAME_POSE, 6, false},
      {std::make_shared<COMTask>("d", model, 0, 1.0), TaskType::COM, 3, false},
      {std::make_shared<CentroidalMomentumTask>("e", model, 0, 1.0), TaskType::CENTROIDAL_MOMENTUM,
       6, false},
      {std::make_shared<PostureTask>("f", model, 0, 1.0), TaskType::POSTURE, nv, false},
      {std::make_shared<PostureTask>("g", model, std::vector<int>{1, 3}, 0, 1.0), TaskType::POSTURE,
       2, false},
      {std::make_shared<JointTask>("h", model, 2, 0.0, 0, 1.0), TaskType::JOINT, 1, false},
      {std::make_shared<MultiJointTask>("i", model, std::vector<int>{0, 4, 5}, Eigen::VectorXd(), 0,
                                        1.0),
       TaskType::JOINT, 3, false},
      {std::make_shared<ManipulabilityTask>("j", model, "tool", TaskType::FRAME_POSE, 10, 1.0),
       TaskType::POSTURE, nv, true},
      {std::make_shared<JointLimitAvoidanceTask>("k", model, std::vector<int>{1, 2}, 10, 1.0),
       TaskType::POSTURE, 2, true},
      {std::make_shared<RelativeFrameTask>("l", model, "link4", "tool", 0, 1.0),
       TaskType::FRAME_POSE, 6, false},
      {std::make_shared<AbsoluteFrameTask>("m", model, "link4", "tool", 0.5, 0, 1.0),
       TaskType::FRAME_POSE, 6, false},
  };
  for (const Case& c : cases) {
    // The one-letter task names identify the table entry when one of these checks fails.
    EXPECT_EQ(c.task->getType(), c.type) << c.task->name;
    EXPECT_EQ(c.task->getDimension(), c.dimension) << c.task->name;
    EXPECT_EQ(c.task->isGradientObjective(), c.gradient) << c.task->name;
  }
}

}  // namespace
}  // namespace soravel
