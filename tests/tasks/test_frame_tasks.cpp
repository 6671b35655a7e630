// FrameTask and the task rotation logarithm.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "soravel/rigid_body/lie.hpp"
#include "soravel/tasks.hpp"
#include "tasks/fixtures.hpp"

namespace soravel {
namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(RotationLogVector, ExactOverTheWholeRange) {
  const Eigen::Vector3d axes[] = {Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitZ(),
                                  Eigen::Vector3d(1, 1, 1).normalized(),
                                  Eigen::Vector3d(-0.3, 0.8, 0.52).normalized()};
  // The angles crowd both ends of [0, pi], where a logarithm is hardest to compute: near zero it
  // divides two vanishing numbers, and near pi the antisymmetric part of R, which normally gives
  // the axis, vanishes.
  const double angles[] = {0.0, 1e-9, 1e-7, 1e-3, 0.5, 2.0, 3.0, kPi - 1e-6, kPi - 1e-10, kPi};
  for (const Eigen::Vector3d& axis : axes) {
    for (double angle : angles) {
      const Eigen::Matrix3d R = rigid_body::exp3(angle * axis);
      const Eigen::Vector3d w = rotation_log_vector(R);
      EXPECT_NEAR(w.norm(), angle, 1e-9) << "angle " << angle;
      // The round trip is checked for every angle, because it holds even where the axis may come
      // back with the opposite sign.
      EXPECT_TRUE(rigid_body::exp3(w).isApprox(R, 1e-12)) << "angle " << angle;
      // At pi a rotation about an axis equals the one about its negative, so the vector itself is
      // compared only away from there.
      if (angle < kPi - 1e-3) {
        // isApprox is relative to the smaller norm, which at angle 0 would demand an exact zero;
        // that case is covered by the norm check above.
        EXPECT_TRUE(w.isApprox(angle * axis, 1e-8) || angle == 0.0) << "angle " << angle;
      }
    }
  }
  // Small-angle case of a rotation about z: about (0, 0, 1e-7).
  const Eigen::Vector3d small = rotation_log_vector(rigid_body::exp3(Eigen::Vector3d(0, 0, 1e-7)));
  // The tolerance is about 1e-13 of the value, so a shortcut that rounds small angles to zero
  // would fail.
  EXPECT_NEAR(small.z(), 1e-7, 1e-20);
  EXPECT_TRUE(rotation_log_vector(Eigen::Matrix3d::Identity()).isZero(0.0));
}

class FrameTaskTest : public ::testing::Test {
 protected:
  // Each test gets its own model, already placed at q. A task built on it still has to be updated
  // before its pose is read.
  void SetUp() override {
    model = test::load_arm();
    q = test::sample_configuration(*model, 3);
    model->update_kinematics(q);
  }
  std::shared_ptr<RobotModel> model;
  Eigen::VectorXd q;
};

TEST_F(FrameTaskTest, HalfTurnErrorIsPiNotZero) {
  FrameTask task("o", model, "tool", TaskType::FRAME_ORIENTATION, 0, 1.0);
  task.update(*model);
  const Eigen::Matrix3d current = task.getCurrentOrientation();
  const Eigen::Vector3d axis = Eigen::Vector3d(0.2, -0.5, 0.7).normalized();
  // The half turn multiplies on the left, so its axis is given in world axes. R - R^T is zero for
  // this rotation, and an error built from it alone would report the target as reached.
  task.setTargetOrientation(rigid_body::exp3(kPi * axis) * current);
  const Eigen::Vector3d error = task.getError();
  EXPECT_NEAR(error.norm(), kPi, 1e-9);
  // Both directions of the axis describe the same half turn, so the sign is left open.
  EXPECT_NEAR(std::abs(error.normalized().dot(axis)), 1.0, 1e-9);
}

void expect_error_jacobian_consistent(const std::shared_ptr<RobotModel>& model,
                                      const std::string& frame, TaskType type, unsigned seed) {
  const Eigen::VectorXd q = test::sample_configuration(*model, seed);
  FrameTask task("t", model, frame, type, 0, 1.0);
  // The state comes before the target, because the target is built from the task's current pose.
  test::set_state(task, *model, q);
  // Orientation target at the current orientation (error zero, so its derivative is -omega);
  // position target anywhere.
  task.setTargetPose(task.getCurrentPosition() + Eigen::Vector3d(0.3, -0.2, 0.1),
                     task.getCurrentOrientation());
  const Eigen::MatrixXd D = test::error_derivative(task, *model, q);
  EXPECT_LT(test::max_abs_difference(D, -task.getJacobian()), 1e-6)
      << frame << " type " << static_cast<int>(type);
}

TEST(FrameTaskDerivatives, ErrorAndJacobianAgreeWithFiniteDifferences) {
  for (bool floating : {false, true}) {
    const auto arm = test::load_arm(floating);
    for (TaskType type :
         {TaskType::FRAME_POSITION, TaskType::FRAME_ORIENTATION, TaskType::FRAME_POSE}) {
      // The seed is the same for the three types, so they are compared at one configuration for
      // each base.
      expect_error_jacobian_consistent(arm, "tool", type, 11);
    }
    expect_error_jacobian_consistent(arm, "link4", TaskType::FRAME_POSE, 12);
  }
  const auto anymal = test::load_anymal();
  expect_error_jacobian_consistent(anymal, "LF_FOOT", TaskType::FRAME_POSE, 13);
  expect_error_jacobian_consistent(anymal, "base", TaskType::FRAME_POSE, 14);
}

TEST_F(FrameTaskTest, MasksScaleErrorsAndSelectJacobianRows) {
  FrameTask task("p", model, "tool", TaskType::FRAME_POSE, 0, 1.0);
  task.update(*model);
  // The position and rotation offsets give the entries checked below nonzero errors to scale.
  task.setTargetPose(
      task.getCurrentPosition() + Eigen::Vector3d(0.1, 0.2, 0.3),
      rigid_body::exp3(Eigen::Vector3d(0.1, 0.0, 0.2)) * task.getCurrentOrientation());
  const Eigen::VectorXd error = task.getError();
  const Eigen::MatrixXd J = task.getJacobian();

  // The zero on y should clear row 1 of the error and the Jacobian. The 0.5 on the first angular
  // axis should halve error entry 3 and leave Jacobian row 3 alone.
  task.setPositionMask(Eigen::Vector3d(1, 0, 1));
  task.setOrientationMask(Eigen::Vector3d(0.5, 1, 1));
  EXPECT_EQ(task.revision, 2u);
  const Eigen::VectorXd masked = task.getError();
  const Eigen::MatrixXd masked_J = task.getJacobian();
  EXPECT_EQ(masked[1], 0.0);
  EXPECT_DOUBLE_EQ(masked[3], 0.5 * error[3]);
  EXPECT_DOUBLE_EQ(masked[0], error[0]);
  EXPECT_TRUE(masked_J.row(1).isZero(0.0));
  EXPECT_EQ(masked_J.row(3), J.row(3));
  Eigen::VectorXd scale(6);
  // The row scale records whether a row is selected, not its weight: the 0.5 becomes 1.
  scale << 1, 0, 1, 1, 1, 1;
  EXPECT_EQ(task.referenceRowScale(), scale);

  // The same mask again changes nothing, not even the cache flag.
  task.getJacobian();
  // This has to hold first; otherwise the unchanged flag below would prove nothing.
  ASSERT_TRUE(task.cache_valid);
  task.setOrientationMask(Eigen::Vector3d(0.5, 1, 1));
  EXPECT_TRUE(task.cache_valid);
  EXPECT_EQ(task.revision, 2u);
  // Going from 0.5 to 1 selects the same rows, but it is still a change of mask and drops the
  // cached Jacobian.
  task.setOrientationMask(Eigen::Vector3d(1, 1, 1));
  EXPECT_FALSE(task.cache_valid);
  // A mask holding an infinity is refused and changes nothing.
  const Eigen::Vector3d infinite(std::numeric_limits<double>::infinity(), 1, 1);
  test::expect_invalid_argument([&] { task.setPositionMask(infinite); },
                                "Position mask must be finite");
  test::expect_invalid_argument([&] { task.setOrientationMask(-infinite); },
                                "Orientation mask must be finite");
  // Three accepted mask changes are counted; the repeated mask and the two refused ones are not.
  EXPECT_EQ(task.revision, 3u);
  // The earlier setTargetPose replaced position and orientation together and counts once.
  EXPECT_EQ(task.target_revision, 1u);
}

TEST_F(FrameTaskTest, TargetsAndTheirCounter) {
  FrameTask task("p", model, "tool", TaskType::FRAME_POSE, 0, 1.0);
  task.update(*model);
  EXPECT_TRUE(task.getError().isZero(0.0));  // no targets at all
  const Eigen::Vector3d p = task.getCurrentPosition() + Eigen::Vector3d(0.05, 0, 0);
  task.setTargetPosition(p);
  const Eigen::VectorXd error = task.getError();
  ASSERT_EQ(error.size(), 6);
  EXPECT_TRUE(error.tail<3>().isZero(0.0));  // orientation target still absent
  EXPECT_NEAR(error[0], 0.05, 1e-15);
  // The same position again is not a new target.
  task.setTargetPosition(p);
  EXPECT_EQ(task.target_revision, 1u);

  const Eigen::Matrix3d R = task.getCurrentOrientation();
  task.setTargetPose(p, R);  // the orientation was absent: counts
  task.setTargetPose(p, R);
  EXPECT_EQ(task.target_revision, 2u);
  // The position is unchanged here; a new orientation alone is enough to count the pose as new.
  task.setTargetPose(p, rigid_body::exp3(Eigen::Vector3d(0, 0, 0.1)) * R);
  EXPECT_EQ(task.target_revision, 3u);
  task.setTargetOrientation(R);
  EXPECT_EQ(task.target_revision, 4u);
  // Targets leave revision untouched, so a reader of the counters can tell a new goal from a
  // changed task setup.
  EXPECT_EQ(task.revision, 0u);

  // The cached Jacobian never hides a new target from the error.
  task.getJacobian();
  // There is no update after this call: the error must follow the target at once, while the cached
  // Jacobian, which does not depend on it, may stay.
  task.setTargetPosition(p + Eigen::Vector3d(0, 0.1, 0));
  EXPECT_NEAR(task.getError()[1], 0.1, 1e-12);
}

TEST_F(FrameTaskTest, ExcludedColumns) {
  FrameTask task("p", model, "tool", TaskType::FRAME_POSITION, 0, 1.0);
  task.update(*model);
  const Eigen::MatrixXd J = task.getJacobian();
  // Valid indices run from 0 to nv - 1, so both entries are out of range. The call is refused and
  // the Jacobian keeps its columns.
  EXPECT_THROW(task.set_excluded_joint_indices({model->model.nv, -1}), std::invalid_argument);
  EXPECT_EQ(task.getJacobian(), J);
  task.set_excluded_joint_indices({1});
  const Eigen::MatrixXd excluded = task.getJacobian();
  EXPECT_TRUE(excluded.col(1).isZero(0.0));
  EXPECT_EQ(excluded.col(0), J.col(0));
  EXPECT_EQ(task.buildPhysicalJacobian(), J);  // exclusions are applied in getJacobian only
  // Clearing brings the full column back, so excluding a joint does not destroy its values.
  task.clear_excluded_joint_indices();
  EXPECT_EQ(task.getJacobian(), J);
}

TEST_F(FrameTaskTest, TargetVelocities) {
  FrameTask pose("p", model, "tool", TaskType::FRAME_POSE, 0, 1.0);
  pose.setTargetPositionVelocity(Eigen::Vector3d(1, 2, 3));
  pose.setTargetAngularVelocity(Eigen::Vector3d(4, 5, 6));
  Eigen::VectorXd expected(6);
  // The second setter replaces the whole 6-vector: the linear 1, 2, 3 set just before is gone, and
  // zeros stand beside the angular part.
  expected << 0, 0, 0, 4, 5, 6;
  EXPECT_EQ(*pose.target_velocity, expected);
  // Target velocities count in revision, once per accepted call.
  EXPECT_EQ(pose.revision, 2u);

  FrameTask position("x", model, "tool", TaskType::FRAME_POSITION, 0, 1.0);
  FrameTask orientation("o", model, "tool", TaskType::FRAME_ORIENTATION, 0, 1.0);
  // Pairs a call with the message it must produce. The lambdas capture the tasks by reference and
  // run while these are still in scope.
  struct Failure {
    const char* message;
    std::function<void()> call;
  };
  const Failure size_failures[] = {
      {"Position task requires 3D velocity",
       [&] { position.setTargetVelocity(Eigen::VectorXd::Zero(6)); }},
      {"Orientation task requires 3D angular velocity",
       [&] { orientation.setTargetVelocity(Eigen::VectorXd::Zero(2)); }},
      {"Pose task requires 6D velocity (linear + angular)",
       [&] { pose.setTargetVelocity(Eigen::VectorXd::Zero(3)); }},
  };
  for (const Failure& f : size_failures) {
    test::expect_throw_message<std::invalid_argument>([&] { f.call(); }, f.message);
  }
  // Asking a task for a part it does not have raises runtime_error, whereas a vector of the wrong
  // size above raises invalid_argument; callers can tell the two apart.
  const Failure kind_failures[] = {
      {"Cannot set position velocity for orientation-only task",
       [&] { orientation.setTargetPositionVelocity(Eigen::Vector3d::Zero()); }},
      {"Cannot set angular velocity for position-only task",
       [&] { position.setTargetAngularVelocity(Eigen::Vector3d::Zero()); }},
  };
  for (const Failure& f : kind_failures) {
    test::expect_throw_message<std::runtime_error>([&] { f.call(); }, f.message);
  }
  // A refused call leaves the optional empty, not filled with zeros, and does not count.
  EXPECT_FALSE(position.target_velocity.has_value());
  EXPECT_FALSE(orientation.target_velocity.has_value());
  EXPECT_EQ(pose.revision, 2u);
}

TEST_F(FrameTaskTest, ConstructionFailures) {
  // COM is a valid TaskType but not one of the three frame types this class accepts.
  test::expect_throw_message<std::invalid_argument>(
      [&] { FrameTask("t", model, "tool", TaskType::COM, 0, 1.0); },
      "Invalid task type for FrameTask");
  // The type is checked before the frame.
  test::expect_throw_message<std::invalid_argument>(
      [&] { FrameTask("t", model, "nope", TaskType::JOINT, 0, 1.0); },
      "Invalid task type for FrameTask");
  // With a valid type the constructor gets as far as the frame lookup, and the message names the
  // missing frame.
  test::expect_throw_message<std::invalid_argument>(
      [&] { FrameTask("t", model, "nope", TaskType::FRAME_POSE, 0, 1.0); },
      "Frame 'nope' not found in robot model");
}

}  // namespace
}  // namespace soravel
