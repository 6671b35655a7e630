// RobotModel state updates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "model/model_test_support.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/kinematics.hpp"

using soravel::RobotModel;
namespace rigid_body = soravel::rigid_body;
using soravel::test::expect_throw_message;
using soravel::test::kArm;

namespace {

// Exercises how RobotModel stores a state and what depends on it. An update copies q and v into
// storage that keeps its address, then places the frames, and the tests compare the outcome with a
// separate rigid_body::Data run through the same functions. Further tests show that a call with a
// wrong size leaves the earlier state whole, and that a pose query first requires updated
// kinematics.
TEST(RobotModelState, UpdatesStoreTheStateAndPlaceEveryFrame) {
  RobotModel robot(kArm, true);
  const int nq = robot.model.nq, nv = robot.model.nv;
  Eigen::VectorXd q = robot.neutral_configuration();
  q.head<3>() << 0.3, 0.1, -0.2;
  // With a floating base the seven arm joints follow the seven root entries, so nq is 14. Only the
  // root position and the arm are written, which leaves the neutral quaternion at unit length.
  q.tail(7) = Eigen::VectorXd::LinSpaced(7, -0.6, 0.6);
  const Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(nv, -1.0, 1.0);

  // The state lives in the same storage for the model's life (views taken earlier stay valid).
  const double* q_storage = robot.current_configuration.data();
  const double* v_storage = robot.current_velocity.data();
  robot.update_kinematics(q, v);
  EXPECT_EQ(robot.current_configuration, q);
  EXPECT_EQ(robot.current_velocity, v);
  rigid_body::Data fresh(robot.model);
  rigid_body::forward_kinematics(robot.model, fresh, q, v);
  rigid_body::update_frame_placements(robot.model, fresh);
  for (const std::string& name : robot.get_frame_names()) {
    // Exact equality is fair here because both sides come from the same functions and the same
    // input.
    EXPECT_TRUE(robot.get_frame_pose(name) == fresh.oMf[robot.get_frame_id(name)]) << name;
  }
  EXPECT_EQ(robot.data.ov[5], fresh.ov[5]);

  // update_configuration zeroes the velocity; an empty v in update_kinematics does the same.
  robot.update_configuration(q);
  EXPECT_EQ(robot.current_velocity, Eigen::VectorXd::Zero(nv));
  // Brings back a nonzero velocity, so that the zeros checked next can only come from the empty v.
  robot.update_kinematics(q, v);
  robot.update_kinematics(q, Eigen::VectorXd());
  EXPECT_EQ(robot.current_velocity, Eigen::VectorXd::Zero(nv));
  EXPECT_TRUE(robot.kinematics_updated);

  // NaN entries are stored as given.
  Eigen::VectorXd bad = q;
  bad(8) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NO_THROW(robot.update_configuration(bad));
  EXPECT_TRUE(std::isnan(robot.current_configuration(8)));
  EXPECT_NO_THROW(robot.update_kinematics(q, Eigen::VectorXd::Constant(nv, NAN)));
  robot.set_joint_limits(robot.model.lower_position_limit, robot.model.upper_position_limit);
  // The addresses are compared last, after updates with good, empty and NaN input and a change of
  // limits, so a reallocation in one of them would show.
  EXPECT_EQ(robot.current_configuration.data(), q_storage);
  EXPECT_EQ(robot.current_velocity.data(), v_storage);
  EXPECT_EQ(robot.current_configuration.size(), nq);
}

TEST(RobotModelState, SizeMismatchesChangeNothing) {
  RobotModel robot(kArm, false);
  const Eigen::VectorXd q = Eigen::VectorXd::Constant(7, 0.1), v = Eigen::VectorXd::Constant(7, 0.2);
  robot.update_kinematics(q, v);
  robot.jacobians_computed = true;  // stands for a cached quantity
  const soravel::SE3 pose = robot.get_frame_pose("tool");
  expect_throw_message<std::runtime_error>(
      [&] { robot.update_configuration(Eigen::VectorXd::Zero(6)); },
      "Configuration vector size mismatch. Expected 7, got 6");
  expect_throw_message<std::runtime_error>(
      [&] { robot.update_kinematics(Eigen::VectorXd::Zero(8), v); },
      "Configuration vector size mismatch. Expected 7, got 8");
  // The configuration has the right size and only the velocity is wrong. Both sizes must therefore
  // be checked before anything is stored, or the zeros would replace the 0.1 entries expected
  // below.
  expect_throw_message<std::runtime_error>(
      [&] { robot.update_kinematics(Eigen::VectorXd::Zero(7), Eigen::VectorXd::Zero(8)); },
      "Velocity vector size mismatch. Expected 7, got 8");
  EXPECT_EQ(robot.current_configuration, q);
  EXPECT_EQ(robot.current_velocity, v);
  EXPECT_TRUE(robot.jacobians_computed);
  EXPECT_TRUE(robot.get_frame_pose("tool") == pose);
}

TEST(RobotModelState, FramePoseNeedsAnUpdate) {
  RobotModel robot(kArm, false);
  // Cleared by hand to reach the error path. The unknown frame name then shows which check comes
  // first.
  robot.kinematics_updated = false;
  // The kinematics check comes before the name is resolved.
  expect_throw_message<std::runtime_error>(
      [&] { robot.get_frame_pose("nowhere"); },
      "Kinematics not updated. Call update_configuration() first.");
  // Looking up an id needs no kinematics, so it works while the flag is still false.
  EXPECT_NO_THROW(robot.get_frame_id("tool"));
}

}  // namespace
