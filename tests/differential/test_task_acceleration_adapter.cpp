// Tasks in acceleration form: every supported kind's drift against a numerical time derivative
// of its rows' rate J(q(t)) u(t) along q (+) (v t + a t^2 / 2) with u = v + a t, on the arm and
// the turned free-base quadruped; and the adapter's statuses and messages.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

#include "differential/fixtures.hpp"
#include "soravel/differential.hpp"
#include "soravel/rigid_body/lie.hpp"
#include "soravel/tasks.hpp"

namespace soravel::test {
namespace {

using detail::AccelerationTaskDifferential;
using detail::evaluate_acceleration_task_differential;

// Joint names with one velocity coordinate each (the free flyer left out).
std::vector<std::string> scalar_joints(const RobotModel& robot) {
  // Keeps the robot's joint order. supported_tasks takes entries 0, 1 and 2, so a robot needs at
  // least three such joints.
  std::vector<std::string> names;
  for (const std::string& name : robot.get_joint_names()) {
    if (robot.get_joint_velocity_size(name) == 1) names.push_back(name);
  }
  return names;
}

// w is a rotation vector, its length the angle in radians; p fills the last column. The bottom row
// stays 0 0 0 1 from the identity.
Eigen::Matrix4d homogeneous(const Eigen::Vector3d& w, const Eigen::Vector3d& p) {
  Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
  M.topLeftCorner<3, 3>() = rigid_body::exp3(w);
  M.topRightCorner<3, 1>() = p;
  return M;
}

// One task of every supported kind, with masks, weights and offsets that change the rows.
std::vector<std::shared_ptr<Task>> supported_tasks(const DifferentialCase& c) {
  // The tasks share the case's robot rather than holding copies, so one update_kinematics call
  // changes the state that all of them see.
  const std::shared_ptr<RobotModel>& robot = c.robot;
  const std::vector<std::string> joints = scalar_joints(*robot);
  std::vector<std::shared_ptr<Task>> tasks;
  tasks.push_back(
      std::make_shared<FrameTask>("position", robot, c.frame_a, TaskType::FRAME_POSITION));
  tasks.push_back(
      std::make_shared<FrameTask>("orientation", robot, c.frame_b, TaskType::FRAME_ORIENTATION));
  auto pose = std::make_shared<FrameTask>("pose", robot, c.frame_a, TaskType::FRAME_POSE);
  // Zeroes the middle rotation row only, so a mask applied to the wrong half or the wrong row
  // would change the result.
  pose->setOrientationMask(Eigen::Vector3d(1, 0, 1));
  pose->setTargetPose(Eigen::Vector3d(0.3, 0.1, 0.4),
                      rigid_body::exp3(Eigen::Vector3d(0.1, 0.2, 0.3)));
  tasks.push_back(pose);
  auto com = std::make_shared<COMTask>("com", robot);
  com->setPositionMask(Eigen::Vector3d(1, 1, 0));
  tasks.push_back(com);
  auto posture = std::make_shared<PostureTask>("posture", robot);
  // One weight per position coordinate, nq and not nv. The values all differ, so a weight that
  // lands on the wrong row is noticed.
  Eigen::VectorXd weights = Eigen::VectorXd::LinSpaced(robot->nq(), 0.5, 2.0);
  posture->setJointWeights(weights);
  tasks.push_back(posture);
  // Base position and orientation indices among the listed ones on the free base.
  tasks.push_back(std::make_shared<PostureTask>("posture list", robot,
                                                std::vector<int>{0, 2, 4, robot->nv() - 1}));
  tasks.push_back(std::make_shared<JointTask>("joint", robot, joints[1], 0.2));
  // Skips joints[1], so the two rows do not belong to neighbouring entries of the joint list. The
  // last argument is left as an empty vector.
  tasks.push_back(std::make_shared<MultiJointTask>(
      "joints", robot, std::vector<std::string>{joints[0], joints[2]}, Eigen::VectorXd()));
  auto relative = std::make_shared<RelativeFrameTask>("relative", robot, c.frame_a, c.frame_b);
  relative->setPositionMask(Eigen::Vector3d(0, 1, 1));
  tasks.push_back(relative);
  auto absolute = std::make_shared<AbsoluteFrameTask>("absolute", robot, c.frame_a, c.frame_b, 0.3);
  // Both offsets turn and shift, and they differ from each other, so each side adds its own
  // lever-arm terms to the rows and the drift.
  absolute->setTcpOffsets(
      homogeneous(Eigen::Vector3d(0.2, -0.4, 0.1), Eigen::Vector3d(0.1, 0.05, -0.15)),
      homogeneous(Eigen::Vector3d(-0.3, 0.1, 0.5), Eigen::Vector3d(-0.08, 0.12, 0.1)));
  tasks.push_back(absolute);
  return tasks;
}

// The order matters: the robot takes the state, the task recomputes from the robot, and the
// adapter then reads both. The call leaves robot and task at (q, u), so anything needed from an
// earlier state must be read before the next call; the returned record is a copy and stays valid.
AccelerationTaskDifferential evaluate_at(const DifferentialCase& c, Task& task,
                                         const Eigen::VectorXd& q, const Eigen::VectorXd& u) {
  c.robot->update_kinematics(q, u);
  task.update(*c.robot);
  return evaluate_acceleration_task_differential(task, *c.robot, false);
}

// Takes a function returning a case, so the robot is obtained when the test runs.
class TaskAcceleration : public ::testing::TestWithParam<std::function<DifferentialCase()>> {};

// For each task the record at t = 0 is compared with a central difference of the rows' rate, using
// records at t = h and t = -h.
TEST_P(TaskAcceleration, DriftIsTheTimeDerivativeOfTheRowsRate) {
  const DifferentialCase c = GetParam()();
  const double h = 1e-3;
  for (const std::shared_ptr<Task>& task : supported_tasks(c)) {
    const AccelerationTaskDifferential d = evaluate_at(c, *task, c.q, c.v);
    // Stops here on failure, because a failed record has empty matrices and the products below
    // would not fit.
    ASSERT_EQ(d.status, 0) << task->name << ": " << d.message;
    EXPECT_TRUE(d.message.empty());
    ASSERT_EQ(d.physical_jacobian.cols(), c.robot->nv());
    const Eigen::Index rows = d.physical_jacobian.rows();
    ASSERT_EQ(d.error.size(), rows);
    ASSERT_EQ(d.row_scale.size(), rows);
    // Read before the two shifted evaluations, which update this same task. The tolerance of 0.0
    // asks for the task's own error, unchanged.
    EXPECT_TRUE(near(d.error, task->getError(), 0.0)) << task->name;
    // No joint is excluded in these tasks, so nothing separates the two Jacobians.
    EXPECT_EQ(d.control_jacobian, d.physical_jacobian) << task->name;

    // The velocity has to move with the position: at t = h the path has q (+) (v h + a h^2 / 2)
    // and u = v + a h. Keeping u = v would remove J a from the numerical derivative.
    const Eigen::VectorXd up = c.v + h * c.a, um = c.v - h * c.a;
    const AccelerationTaskDifferential plus =
        evaluate_at(c, *task, along(*c.robot, c.q, c.v, c.a, h), up);
    const AccelerationTaskDifferential minus =
        evaluate_at(c, *task, along(*c.robot, c.q, c.v, c.a, -h), um);
    // Each Jacobian is multiplied by the velocity of its own sample. The difference over 2 h
    // approximates J a plus the change of J times v, which is the left side of the check below.
    const Eigen::VectorXd numerical =
        (plus.physical_jacobian * up - minus.physical_jacobian * um) / (2 * h);
    EXPECT_TRUE(near(d.physical_jacobian * c.a + d.jacobian_bias, numerical, 1e-4))
        << c.label << " " << task->name;
  }
}

// The free base turns and moves: the base position rows of a posture task have a drift.
TEST_P(TaskAcceleration, RowsThatMoveWithTheStateHaveADrift) {
  const DifferentialCase c = GetParam()();
  for (const std::shared_ptr<Task>& task : supported_tasks(c)) {
    const AccelerationTaskDifferential d = evaluate_at(c, *task, c.q, c.v);
    // Rows that select joint coordinates do not depend on q, so their drift is exactly zero. A
    // posture task belongs here only on a fixed base. A new task kind in supported_tasks with
    // constant rows must be added to this condition.
    const bool constant_rows =
        dynamic_cast<JointTask*>(task.get()) || dynamic_cast<MultiJointTask*>(task.get()) ||
        (dynamic_cast<PostureTask*>(task.get()) && !c.robot->is_floating_base);
    if (constant_rows) {
      EXPECT_TRUE(d.jacobian_bias.isZero(0.0)) << task->name;
    } else {
      // A lower bound, so that a drift wrongly left at zero cannot pass.
      EXPECT_GT(d.jacobian_bias.norm(), 1e-2) << c.label << " " << task->name;
    }
  }
}

// Index 0 is the arm because arm_case stands first; the order of the values and the names must
// agree.
INSTANTIATE_TEST_SUITE_P(Robots, TaskAcceleration,
                         ::testing::Values(std::function<DifferentialCase()>(arm_case),
                                           std::function<DifferentialCase()>(quadruped_case)),
                         [](const auto& info) { return info.index == 0 ? "arm" : "quadruped"; });

// Masked rows carry a zero row scale in the Jacobian and the drift alike; excluded joints zero
// their columns in the control Jacobian only.
TEST(TaskAccelerationAdapter, RowScaleAndExcludedColumns) {
  const DifferentialCase c = arm_case();
  c.robot->update_kinematics(c.q, c.v);
  FrameTask task("pose", c.robot, c.frame_a, TaskType::FRAME_POSE);
  // Mask and exclusion are both set before update, so the task computes its rows with them in
  // place. The mask zeroes row 1, the exclusion column 2, which lets the checks tell the two
  // effects apart.
  task.setPositionMask(Eigen::Vector3d(1, 0, 1));
  task.set_excluded_joint_indices({2});
  task.update(*c.robot);
  const AccelerationTaskDifferential d =
      evaluate_acceleration_task_differential(task, *c.robot, false);
  ASSERT_EQ(d.status, 0) << d.message;
  EXPECT_EQ(d.row_scale, (Eigen::VectorXd(6) << 1, 0, 1, 1, 1, 1).finished());
  EXPECT_TRUE(d.physical_jacobian.row(1).isZero(0.0));
  EXPECT_EQ(d.jacobian_bias[1], 0.0);
  // Row 0 has a drift in this state, so the zero in row 1 comes from the mask and not from a robot
  // whose drift vanishes.
  EXPECT_NE(d.jacobian_bias[0], 0.0);
  EXPECT_TRUE(d.control_jacobian.col(2).isZero(0.0));
  // The physical Jacobian must keep column 2: the joint is barred from control but still moves the
  // frame.
  EXPECT_GT(d.physical_jacobian.col(2).norm(), 1e-3);
  Eigen::MatrixXd others = d.physical_jacobian;
  others.col(2).setZero();
  // Exact equality: apart from the zeroed column the two Jacobians are the same numbers.
  EXPECT_EQ(d.control_jacobian, others);
}

// The control-only form: the task's own Jacobian, zero drifts, no physical Jacobian.
TEST(TaskAccelerationAdapter, ControlOnlyFormUsesTheTasksJacobian) {
  const DifferentialCase c = quadruped_case();
  c.robot->update_kinematics(c.q, c.v);
  for (const std::shared_ptr<Task>& task : supported_tasks(c)) {
    // Set before update, so the task's Jacobian compared below is the one computed with the
    // exclusion in place.
    task->set_excluded_joint_indices({7});
    task->update(*c.robot);
    const AccelerationTaskDifferential d =
        evaluate_acceleration_task_differential(*task, *c.robot, true);
    ASSERT_EQ(d.status, 0) << task->name << ": " << d.message;
    EXPECT_EQ(d.physical_jacobian.size(), 0) << task->name;
    EXPECT_EQ(d.control_jacobian, task->getJacobian()) << task->name;
    EXPECT_TRUE(d.jacobian_bias.isZero(0.0));
    // The drift is zero but not empty: it keeps one entry per row, so a caller can add it without
    // a special case.
    EXPECT_EQ(d.jacobian_bias.size(), d.control_jacobian.rows());
    EXPECT_EQ(d.row_scale.size(), d.control_jacobian.rows());
  }
  // The smallest case, a single row: one scale of 1 and one zero drift.
  JointTask joint("joint", c.robot, scalar_joints(*c.robot)[0], 0.1);
  joint.update(*c.robot);
  const AccelerationTaskDifferential d =
      evaluate_acceleration_task_differential(joint, *c.robot, true);
  EXPECT_EQ(d.row_scale, Eigen::VectorXd::Ones(1));
  EXPECT_EQ(d.jacobian_bias, Eigen::VectorXd::Zero(1));
}

// Status 0 means success, 1 a task kind the adapter does not support, 2 a supported task whose
// evaluation failed. The test builds tasks for each outcome and compares the full messages.
TEST(TaskAccelerationAdapter, StatusTable) {
  const DifferentialCase c = arm_case();
  const std::shared_ptr<RobotModel>& robot = c.robot;
  robot->update_kinematics(c.q, c.v);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both fragments begin with the quote that closes the task name; the table entries open it.
  const std::string refused = "' does not support acceleration differential: ";
  const std::string failed = "' acceleration differential failed: ";

  auto momentum = std::make_shared<CentroidalMomentumTask>("momentum", robot);
  auto manipulability = std::make_shared<ManipulabilityTask>("manipulability", robot, c.frame_a);
  auto limits = std::make_shared<JointLimitAvoidanceTask>("limits", robot);
  // The object is a FrameTask but its type field says COM. The adapter must notice the
  // disagreement instead of evaluating centre-of-mass rows.
  auto mistyped = std::make_shared<FrameTask>("mistyped", robot, c.frame_a, TaskType::FRAME_POSE);
  mistyped->task_type = TaskType::COM;
  auto com_nan = std::make_shared<COMTask>("com", robot);
  auto lost = std::make_shared<FrameTask>("lost", robot, c.frame_a, TaskType::FRAME_POSITION);
  auto lost_relative =
      std::make_shared<RelativeFrameTask>("lost relative", robot, c.frame_a, c.frame_b);
  auto joint = std::make_shared<JointTask>("joint", robot, "joint2", 0.4);
  // All tasks are updated while still intact. The NaN and the unknown frame names are put in
  // afterwards, so it is the adapter and not update that meets them. The list type is spelled out
  // because the pointers have different classes.
  for (Task* task : std::initializer_list<Task*>{momentum.get(), manipulability.get(), limits.get(),
                                                 mistyped.get(), com_nan.get(), lost.get(),
                                                 lost_relative.get(), joint.get()}) {
    task->update(*robot);
  }
  com_nan->current_position[1] = nan;
  lost->frame_name = "nope";
  lost_relative->frame_b = "nope";

  struct Case {
    Task* task;
    bool control_only;
    int status;
    std::string message;
  };
  // Unsupported kinds give the same refusal in both modes. For the NaN the status is 2 both times,
  // but each mode reports it with its own check. An unknown frame also gives status 2, with the
  // text of the step that looked it up.
  const Case cases[] = {
      {momentum.get(), false, 1, "task 'momentum" + refused + "custom task type"},
      {momentum.get(), true, 1, "task 'momentum" + refused + "custom task type"},
      {manipulability.get(), false, 1,
       "task 'manipulability" + refused + "manipulability acceleration rows are not implemented"},
      {manipulability.get(), true, 1,
       "task 'manipulability" + refused + "manipulability acceleration rows are not implemented"},
      {limits.get(), false, 1,
       "task 'limits" + refused + "joint-limit avoidance acceleration rows are not implemented"},
      {limits.get(), true, 1,
       "task 'limits" + refused + "joint-limit avoidance acceleration rows are not implemented"},
      {mistyped.get(), false, 1, "task 'mistyped" + refused + "invalid frame task type"},
      {com_nan.get(), false, 2,
       "task 'com" + failed + "acceleration task differential contains non-finite values"},
      {com_nan.get(), true, 2,
       "task 'com" + failed + "control-only acceleration task differential is inconsistent"},
      {lost.get(), false, 2, "task 'lost" + failed + "Frame not found: nope"},
      {lost_relative.get(), false, 2,
       "task 'lost relative" + failed + "frame differential requires an existing robot frame"},
      {joint.get(), false, 0, ""},
      {joint.get(), true, 0, ""},
  };
  for (const Case& k : cases) {
    AccelerationTaskDifferential d;
    // Failures must arrive as a status and a message, never as an exception from this call.
    ASSERT_NO_THROW(d = evaluate_acceleration_task_differential(*k.task, *robot, k.control_only))
        << k.task->name;
    EXPECT_EQ(d.status, k.status) << k.task->name << " control_only " << k.control_only;
    EXPECT_EQ(d.message, k.message) << k.task->name << " control_only " << k.control_only;
    if (d.status != 0) {
      // Sizes cannot be negative, so a sum of zero means that all five members are empty and no
      // partial result is left behind.
      EXPECT_EQ(d.physical_jacobian.size() + d.control_jacobian.size() + d.error.size() +
                    d.jacobian_bias.size() + d.row_scale.size(),
                0)
          << k.task->name;
    }
  }

  // Two rows everywhere except the drift, which has three; that is the only inconsistency.
  AccelerationTaskDifferential record;
  record.physical_jacobian = Eigen::MatrixXd::Ones(2, robot->nv());
  record.error = Eigen::VectorXd::Zero(2);
  record.row_scale = Eigen::VectorXd::Ones(2);
  record.jacobian_bias = Eigen::VectorXd::Zero(3);
  try {
    // Called directly, because this step throws where the adapter's entry point returns a status.
    detail::TaskAccelerationDifferentialAdapter::finish_success(*joint, record);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "acceleration task differential has inconsistent dimensions");
  }
  // The record is passed by reference and must be marked as failed even though the call ended in
  // an exception.
  EXPECT_EQ(record.status, 2);
}

}  // namespace
}  // namespace soravel::test
