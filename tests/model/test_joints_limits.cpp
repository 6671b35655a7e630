// RobotModel joints, limits and configuration-space operations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "model/model_test_support.hpp"
#include "soravel/model.hpp"

using soravel::RobotModel;
using soravel::test::expect_throw_message;
using soravel::test::kArm;
using soravel::test::kModelData;

namespace {

// Runs on a floating-base arm, so the free base joint comes first and shifts the indices of the
// seven arm joints behind it. A second model with one continuous joint covers the case where
// configuration and velocity sizes differ.
TEST(RobotModelJoints, NamesIndicesAndSizes) {
  RobotModel robot(kArm, true);
  EXPECT_TRUE(robot.has_joint("universe"));
  EXPECT_EQ(robot.get_joint_id("universe"), 0);
  EXPECT_FALSE(robot.has_joint("elbow"));
  const auto names = robot.get_joint_names();
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names[0], "root_joint");
  // The name list leaves out "universe", which holds id 0, so the name at position k has id k + 1:
  // "root_joint" is 1 and the last of the eight names is 8.
  for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(robot.get_joint_id(names[k]), int(k) + 1);
  EXPECT_EQ(robot.get_joint_config_size("root_joint"), 7);
  EXPECT_EQ(robot.get_joint_velocity_size("root_joint"), 6);
  EXPECT_EQ(robot.get_joint_config_size("joint3"), 1);
  EXPECT_EQ(robot.get_joint_velocity_size("joint3"), 1);
  // The base takes 7 configuration and 6 velocity entries, and joint1 and joint2 take one of each,
  // so joint3 starts at 7 + 2 = 9 in q and at 6 + 2 = 8 in v.
  EXPECT_EQ(robot.get_joint_config_index("joint3"), 9);
  EXPECT_EQ(robot.get_joint_velocity_index("joint3"), 8);

  RobotModel wheel(kModelData + "no_geometry.urdf", false);
  // A continuous joint is stored as the cosine and sine of its angle, hence two configuration
  // entries for one velocity.
  EXPECT_EQ(wheel.get_joint_config_size("spin"), 2);
  EXPECT_EQ(wheel.get_joint_velocity_size("spin"), 1);

  // has_joint answers false for an unknown name, while these five lookups throw, all with the same
  // message.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { robot.get_joint_id("elbow"); }, [&] { robot.get_joint_config_index("elbow"); },
           [&] { robot.get_joint_config_size("elbow"); },
           [&] { robot.get_joint_velocity_index("elbow"); },
           [&] { robot.get_joint_velocity_size("elbow"); }}) {
    expect_throw_message<std::runtime_error>(call, "Joint not found: elbow");
  }
}

TEST(RobotModelLimits, DescriptionLimits) {
  RobotModel robot(kArm, false);
  const auto [lower, upper] = robot.get_joint_limits();
  EXPECT_DOUBLE_EQ(lower(0), -2.9);
  EXPECT_DOUBLE_EQ(upper(1), 1.9);
  EXPECT_DOUBLE_EQ(robot.get_velocity_limits()(2), 2.2);
  EXPECT_DOUBLE_EQ(robot.get_effort_limits()(0), 80.0);
  EXPECT_EQ(robot.get_velocity_limits().size(), 7);
}

// A refused call must leave both the limits and the configuration as they were. An accepted call
// stores the bounds and clamps current_configuration at once, but does not recompute the
// kinematics.
TEST(RobotModelLimits, SetJointLimitsChecksStoresAndClamps) {
  RobotModel robot(kArm, false);
  Eigen::VectorXd q = Eigen::VectorXd::Constant(7, 0.5);
  robot.update_configuration(q);
  // Taken with all joints at 0.5, to be compared with the pose reported after the clamp.
  const soravel::SE3 pose = robot.get_frame_pose("tool");
  const auto [lower0, upper0] = robot.get_joint_limits();

  Eigen::VectorXd lower = lower0, upper = upper0;
  lower(3) = 1.0;
  upper(3) = 0.5;
  expect_throw_message<std::invalid_argument>(
      [&] { robot.set_joint_limits(lower, upper); },
      "Joint limit lower bound greater than upper bound at index 3");
  // Sizes 6 and 8 lie on either side of nq = 7, and each bound vector is given the wrong size once
  // while the other is right.
  expect_throw_message<std::invalid_argument>(
      [&] { robot.set_joint_limits(Eigen::VectorXd::Zero(6), upper0); },
      "Joint limit vectors must have size nq (7)");
  expect_throw_message<std::invalid_argument>(
      [&] { robot.set_joint_limits(lower0, Eigen::VectorXd::Zero(8)); },
      "Joint limit vectors must have size nq (7)");
  EXPECT_EQ(robot.get_joint_limits().first, lower0);
  EXPECT_EQ(robot.current_configuration, q);

  // Equal bounds are accepted; values above an upper bound are clamped to it.
  lower = lower0;
  // Both vectors start again from the original limits, because index 3 still holds the crossed
  // pair 1.0 and 0.5 from the refused call.
  upper = upper0;
  lower(2) = upper(2) = 0.25;
  upper(4) = 0.1;
  robot.set_joint_limits(lower, upper);
  EXPECT_EQ(robot.get_joint_limits().first, lower);
  EXPECT_EQ(robot.get_joint_limits().second, upper);
  // Joints 2 and 4 drop from 0.5 to their new upper bounds 0.25 and 0.1. The other five already
  // lie within their limits and keep 0.5.
  Eigen::VectorXd clamped = q;
  clamped(2) = 0.25;
  clamped(4) = 0.1;
  EXPECT_EQ(robot.current_configuration, clamped);
  // No kinematics update: the pose still describes the last updated configuration.
  EXPECT_TRUE(robot.get_frame_pose("tool") == pose);
  // The flag stays true although current_configuration has changed, so frame queries keep
  // answering for the old 0.5 values until the next update call.
  EXPECT_TRUE(robot.kinematics_updated);

  // A NaN bound would restrict nothing while the caller meant a limit: refused, limits and
  // configuration kept.
  const auto before = robot.get_joint_limits();
  // Comparisons with NaN are false, so a plain "lower greater than upper" test would let this
  // bound through. It needs a check of its own.
  upper(5) = std::numeric_limits<double>::quiet_NaN();
  expect_throw_message<std::invalid_argument>([&] { robot.set_joint_limits(lower, upper); },
                                              "Joint limit upper[5] must not be NaN");
  // Made finite again so that the NaN in lower is the only one left to report.
  upper(5) = 1.0;
  lower(6) = std::numeric_limits<double>::quiet_NaN();
  expect_throw_message<std::invalid_argument>([&] { robot.set_joint_limits(lower, upper); },
                                              "Joint limit lower[6] must not be NaN");
  EXPECT_EQ(robot.get_joint_limits().first, before.first);
  EXPECT_EQ(robot.get_joint_limits().second, before.second);
  EXPECT_EQ(robot.current_configuration, clamped);
}

// Without custom values every velocity entry gets 100. A vector of the wrong size must not switch
// the custom flag on.
TEST(RobotModelLimits, AccelerationLimits) {
  RobotModel robot(kArm, false);
  EXPECT_FALSE(robot.has_custom_acceleration_limits());
  EXPECT_EQ(robot.get_acceleration_limits(), Eigen::VectorXd::Constant(7, 100.0));
  expect_throw_message<std::invalid_argument>(
      [&] { robot.set_acceleration_limits(Eigen::VectorXd::Ones(8)); },
      "Acceleration limits size must match number of velocity DoFs (nv)");
  EXPECT_FALSE(robot.has_custom_acceleration_limits());
  const Eigen::VectorXd limits = Eigen::VectorXd::LinSpaced(7, 1.0, 7.0);
  robot.set_acceleration_limits(limits);
  EXPECT_TRUE(robot.has_custom_acceleration_limits());
  EXPECT_EQ(robot.get_acceleration_limits(), limits);
}

// The sizes are nq = 7 + 7 = 14 and nv = 6 + 7 = 13, so integrate and difference cannot be plain
// vector sums on the base part.
TEST(RobotModelConfigurationSpace, FloatingBaseOperations) {
  RobotModel robot(kArm, true);
  const int nq = robot.model.nq, nv = robot.model.nv;
  Eigen::VectorXd q = robot.neutral_configuration();
  EXPECT_EQ(q, robot.current_configuration);
  q.head<3>() << 0.1, -0.2, 0.3;
  // Entries 3 to 6 are the base quaternion, which must have unit length. The raw values have norm
  // sqrt(0.95), about 0.975.
  q.segment<4>(3) = Eigen::Vector4d(0.1, 0.2, 0.3, 0.9).normalized();
  q.tail(7).setConstant(0.2);
  Eigen::VectorXd v(nv);
  // Gives 0.1, -0.2, 0.3 up to 1.3. The two base triples have norms of about 0.37 and 0.88, both
  // below pi, so difference can recover v; a turn beyond pi would come back as the shorter one.
  for (int i = 0; i < nv; ++i) v(i) = 0.1 * (i + 1) * (i % 2 ? -1.0 : 1.0);

  EXPECT_EQ(robot.integrate(q, v, 0.0), q);
  const Eigen::VectorXd q1 = robot.integrate(q, v, 1.0);
  EXPECT_NEAR(q1.segment<4>(3).norm(), 1.0, 1e-14);
  EXPECT_LT((robot.difference(q, q1) - v).norm(), 1e-12);
  EXPECT_LT((robot.integrate(q, v, 0.5) - robot.integrate(q, 0.5 * v, 1.0)).norm(), 1e-15);
  // The arm's joints are vectors: plain sums and differences.
  EXPECT_LT((q1.tail(7) - q.tail(7) - v.tail(7)).norm(), 1e-15);

  // Only the quaternion is scaled, so normalize has to restore it and leave the position and arm
  // joints untouched.
  Eigen::VectorXd doubled = q;
  doubled.segment<4>(3) *= 2.0;
  const Eigen::VectorXd normalized = robot.normalize(doubled);
  EXPECT_LT((normalized - q).norm(), 1e-15);

  const Eigen::VectorXd before = robot.current_configuration;
  for (int k = 0; k < 5; ++k) {
    const Eigen::VectorXd r = robot.random_configuration();
    ASSERT_EQ(r.size(), nq);
    EXPECT_NEAR(r.segment<4>(3).norm(), 1.0, 1e-12);
    // The first seven entries belong to the base and are skipped; the arm joints must fall within
    // their position limits.
    for (int i = 7; i < nq; ++i) {
      EXPECT_GE(r(i), robot.model.lower_position_limit(i));
      EXPECT_LE(r(i), robot.model.upper_position_limit(i));
    }
  }
  EXPECT_EQ(robot.current_configuration, before);

  // The wrong sizes are 13 for q and 14 for v, which is also what a caller who swapped the two
  // arguments would pass.
  const Eigen::VectorXd qs = Eigen::VectorXd::Zero(nq - 1), vs = Eigen::VectorXd::Zero(nv + 1);
  expect_throw_message<std::runtime_error>([&] { robot.integrate(qs, v, 1.0); },
                                           "Configuration vector size mismatch. Expected 14, got 13");
  expect_throw_message<std::runtime_error>([&] { robot.integrate(q, vs, 1.0); },
                                           "Velocity vector size mismatch. Expected 13, got 14");
  expect_throw_message<std::runtime_error>(
      [&] { robot.difference(qs, q); }, "q0 configuration vector size mismatch. Expected 14, got 13");
  expect_throw_message<std::runtime_error>(
      [&] { robot.difference(q, qs); }, "q1 configuration vector size mismatch. Expected 14, got 13");
  expect_throw_message<std::runtime_error>([&] { robot.normalize(qs); },
                                           "Configuration vector size mismatch. Expected 14, got 13");
}

TEST(RobotModelConfigurationSpace, ContinuousJointWrapsOnTheCircle) {
  RobotModel wheel(kModelData + "no_geometry.urdf", false);
  const Eigen::VectorXd q = wheel.neutral_configuration();
  EXPECT_EQ(q, Eigen::Vector2d(1.0, 0.0));
  const Eigen::VectorXd v = Eigen::VectorXd::Constant(1, 3.0);
  const Eigen::VectorXd q1 = wheel.integrate(q, v, 1.0);
  EXPECT_NEAR(q1(0), std::cos(3.0), 1e-15);
  EXPECT_NEAR(q1(1), std::sin(3.0), 1e-15);
  EXPECT_NEAR(wheel.difference(q, q1)(0), 3.0, 1e-12);
  // A turn of 6 rad passes pi, so the shortest way back is 6 - 2 pi, about -0.283. The 3 rad turn
  // above stays below pi and returns unchanged.
  EXPECT_NEAR(wheel.difference(q, wheel.integrate(q, 2.0 * v, 1.0))(0), 6.0 - 2.0 * M_PI, 1e-12);
}

}  // namespace
