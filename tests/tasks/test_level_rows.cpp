// writeLevelRows, the solver's in-place form of getVelocity and getJacobian: the same values to
// the bit, or a refusal that writes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "soravel/tasks.hpp"
#include "tasks/fixtures.hpp"

namespace soravel {
namespace {

// Compares the two ways of obtaining a task's goal and Jacobian: the getters, which return fresh
// matrices, and writeLevelRows, which fills rows the caller owns. A table of differently
// configured tasks is built, each is brought to two states, and both answers are compared bit for
// bit. Storage is filled with NaN beforehand, so an entry that was missed, or one written where it
// should not be, can be detected afterwards. Further tests cover the cases in which the in-place
// form must decline and leave the caller's storage alone, and a frame Jacobian written into reused
// storage.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Same shape and the same bits in every entry.
bool identical(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  // Shape comes first because the loop walks the raw storage: a 2 by 3 and a 3 by 2 matrix have
  // the same number of entries and could otherwise pass.
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  // Equality alone would let 0.0 match -0.0, so the sign bits are compared too. A NaN on either
  // side fails the equality, so a leftover fill value can never count as a match.
  for (Eigen::Index i = 0; i < a.size(); ++i)
    if (std::signbit(a.data()[i]) != std::signbit(b.data()[i]) || !(a.data()[i] == b.data()[i]))
      return false;
  return true;
}

// The task is built by a function instead of being stored, so the table only describes the setup
// and the test decides when construction happens.
struct Case {
  std::string what;
  std::shared_ptr<RobotModel> robot;
  std::function<std::shared_ptr<Task>(const std::shared_ptr<RobotModel>&)> make;
};

// The entries vary what can make the two forms drift apart: masks, weights, excluded columns, row
// order, a direct goal, and a continuous joint or free base.
std::vector<Case> cases() {
  const auto arm = test::load_arm();
  const auto anymal = test::load_anymal();
  const auto two_arm = test::load_two_arm();
  std::vector<Case> list;
  list.push_back({"pose task with fractional masks and excluded joints", arm, [](const auto& r) {
                    auto t = std::make_shared<FrameTask>("t", r, "tool", TaskType::FRAME_POSE, 0, 2.5);
                    t->setTargetPose(Eigen::Vector3d(0.3, -0.2, 0.5),
                                     Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())
                                         .toRotationMatrix());
                    // A half, a zero and a one tell apart scaling a row, blanking it and leaving
                    // it alone. The orientation mask below does the same for the last two.
                    t->setPositionMask(Eigen::Vector3d(0.5, 0.0, 1.0));
                    t->setOrientationMask(Eigen::Vector3d(1.0, 1.0, 0.0));
                    t->set_excluded_joint_indices({2, 5});
                    return t;
                  }});
  list.push_back({"position task with a direct target velocity", arm, [](const auto& r) {
                    auto t = std::make_shared<FrameTask>("t", r, "link4", TaskType::FRAME_POSITION);
                    // A direct velocity replaces weight times error as the goal, so this entry
                    // exercises that other branch.
                    t->setTargetVelocity(Eigen::Vector3d(0.1, -0.2, 0.3));
                    return t;
                  }});
  list.push_back({"orientation task without a target", arm, [](const auto& r) {
                    return std::make_shared<FrameTask>("t", r, "tool", TaskType::FRAME_ORIENTATION);
                  }});
  list.push_back({"posture of every joint on a turned floating base", anymal, [](const auto& r) {
                    auto t = std::make_shared<PostureTask>("p", r, 0, 0.7);
                    Eigen::VectorXd target = test::sample_configuration(*r, 3);
                    t->setTargetConfiguration(target);
                    // Evenly spaced weights give each coordinate its own value, so a weight read
                    // from a neighbouring index changes the result. The length is nq because
                    // weights are kept per configuration entry.
                    Eigen::VectorXd weights = Eigen::VectorXd::LinSpaced(r->nq(), 0.5, 2.0);
                    t->setJointWeights(weights);
                    // One excluded column lies in the base and one among the leg joints.
                    t->set_excluded_joint_indices({1, 9});
                    return t;
                  }});
  list.push_back({"posture of listed joints with a continuous one", two_arm, [](const auto& r) {
                    // Unsorted on purpose, with the continuous joint at index 3 last, so row order
                    // and the angle target of 2.9 are both put to the test.
                    auto t = std::make_shared<PostureTask>("p", r, std::vector<int>{4, 0, 3}, 0, 1.5);
                    t->setControlledJointTargets(Eigen::Vector3d(0.4, -0.3, 2.9));
                    t->setControlledJointWeights(Eigen::Vector3d(2.0, 0.5, 1.0));
                    return t;
                  }});
  list.push_back({"centre of mass with a mask and excluded base rows", anymal, [](const auto& r) {
                    auto t = std::make_shared<COMTask>("c", r, 0, 3.0);
                    t->setTargetPosition(Eigen::Vector3d(0.1, 0.05, 0.4));
                    t->setPositionMask(Eigen::Vector3d(1.0, 0.25, 0.0));
                    // Both excluded columns belong to the free base, one to its translation and
                    // one to its rotation.
                    t->set_excluded_joint_indices({0, 5});
                    return t;
                  }});
  return list;
}

TEST(LevelRows, MatchTheGettersBitForBit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    RobotModel& model = *c.robot;
    const std::shared_ptr<Task> task = c.make(c.robot);
    // The same task object goes through two states, so values kept from the first would show up in
    // the second.
    for (unsigned seed : {1u, 2u}) {
      test::set_state(*task, model, test::sample_configuration(model, seed));
      const Eigen::VectorXd velocity = task->getVelocity();
      const Eigen::MatrixXd jacobian = task->getJacobian();
      // Rows inside larger storage, as the solver stacks a level; NaN shows a missed entry.
      const int d = task->getDimension();
      // Two spare rows lie on each side of the task's own. With d = 6 the storage has 10 rows and
      // only rows 2 to 7 may be written.
      Eigen::VectorXd goal = Eigen::VectorXd::Constant(d + 4, kNaN);
      Eigen::MatrixXd rows = Eigen::MatrixXd::Constant(d + 4, model.nv(), kNaN);
      ASSERT_TRUE(task->writeLevelRows(goal.segment(2, d), rows.middleRows(2, d)));
      EXPECT_TRUE(identical(goal.segment(2, d), velocity));
      EXPECT_TRUE(identical(rows.middleRows(2, d), jacobian));
      // The spare rows must still be NaN, which shows that nothing was written outside the block
      // handed over.
      EXPECT_TRUE(goal.head(2).array().isNaN().all() && goal.tail(2).array().isNaN().all());
      EXPECT_TRUE(rows.topRows(2).array().isNaN().all() && rows.bottomRows(2).array().isNaN().all());
      // And the getters still answer the same after the in-place form.
      EXPECT_TRUE(identical(task->getVelocity(), velocity));
      // Exact again, so the in-place call may not disturb whatever state the getter reads.
      EXPECT_TRUE(identical(task->getJacobian(), jacobian));
    }
  }
}

// A task whose getJacobian answers differently from its base class's.
class ShiftedFrameTask : public FrameTask {
 public:
  using FrameTask::FrameTask;
  // Twice the base answer: an in-place form that used the base class's rows would be off by a
  // factor of two, so it has to decline for this type.
  Eigen::MatrixXd getJacobian() const override { return 2.0 * FrameTask::getJacobian(); }
};

TEST(LevelRows, RefuseWithoutWritingWhereTheShapeOrTheAnswerMayDiffer) {
  const auto arm = test::load_arm();
  const int nv = arm->nv();
  // True only if the call returned false and both buffers are still entirely NaN. A refusal that
  // had already written something therefore counts as a failure.
  const auto refused = [&](const Task& task, Eigen::Index rows, Eigen::Index cols) {
    Eigen::VectorXd goal = Eigen::VectorXd::Constant(rows, kNaN);
    Eigen::MatrixXd J = Eigen::MatrixXd::Constant(rows, cols, kNaN);
    const bool wrote = task.writeLevelRows(goal, J);
    return !wrote && goal.array().isNaN().all() && J.array().isNaN().all();
  };
  FrameTask pose("t", arm, "tool", TaskType::FRAME_POSE);
  ShiftedFrameTask shifted("s", arm, "tool", TaskType::FRAME_POSE);
  PostureTask posture("p", arm);
  COMTask com("c", arm);
  arm->update_kinematics(test::sample_configuration(*arm, 5));
  // The tasks were built before this configuration was set, so each needs an update before its
  // rows mean anything.
  for (Task* task : std::vector<Task*>{&pose, &shifted, &posture, &com}) task->update(*arm);

  EXPECT_TRUE(refused(shifted, 6, nv)) << "a subclass keeps its own getters";
  // A pose task has 6 rows and nv columns. One row too few and one column too many are each
  // refused, and the next two checks do the same for the other task types.
  EXPECT_TRUE(refused(pose, 5, nv));
  EXPECT_TRUE(refused(pose, 6, nv + 1));
  EXPECT_TRUE(refused(com, 3, nv - 1));
  EXPECT_TRUE(refused(posture, nv, nv + 1));
  // The base Task::setTargetVelocity takes any size: a posture velocity that does not fit its
  // rows stays with the getters, where the solve reports the mismatch.
  posture.setTargetVelocity(Eigen::VectorXd::Ones(nv - 1));
  EXPECT_TRUE(refused(posture, nv, nv));
  // The counterpart to the refusal above: with the size corrected the same call writes, so it was
  // the velocity length that made it decline.
  posture.setTargetVelocity(Eigen::VectorXd::Ones(nv));
  EXPECT_FALSE(refused(posture, nv, nv));
}

TEST(LevelRows, FrameJacobianIntoKeptStorageMatchesTheGetter) {
  const auto arm = test::load_arm();
  arm->update_kinematics(test::sample_configuration(*arm, 7));
  Eigen::MatrixXd J = Eigen::MatrixXd::Constant(2, 3, kNaN);  // resized by the call
  // The matrix is reused from frame to frame. After the first pass it has the right size but holds
  // the previous frame's numbers, so an entry that is not overwritten would show.
  for (const ReferenceFrame frame :
       {ReferenceFrame::LOCAL_WORLD_ALIGNED, ReferenceFrame::WORLD, ReferenceFrame::LOCAL}) {
    arm->frame_jacobian_into("link4", frame, J);
    EXPECT_TRUE(identical(J, arm->get_frame_jacobian("link4", frame)));
  }
}

}  // namespace
}  // namespace soravel
