// RobotModel frame, centre-of-mass, centroidal and dynamics queries: cache flags, shortcuts,
// failure tables, identities and finite differences on the bundled arm.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "model/model_test_support.hpp"
#include "soravel/model.hpp"

using soravel::ReferenceFrame;
using soravel::RobotModel;
using soravel::test::expect_throw_message;
using soravel::test::ArmState;
using soravel::test::kArm;

namespace {


// Each flag turns true at the first query that needs its quantity and stays true until the next
// update clears all four. The test walks through the queries in an order that shows which flag
// each one touches.
TEST(RobotModelQueries, CacheFlagsFollowTheTable) {
  RobotModel robot(kArm, true);
  const ArmState s(robot);
  robot.update_kinematics(s.q, s.v);
  const auto flags = [&] {
    return std::vector<bool>{robot.jacobians_computed, robot.com_computed,
                             robot.jacobian_time_variation_computed, robot.com_jacobian_bias_computed};
  };
  EXPECT_EQ(flags(), (std::vector<bool>{false, false, false, false}));
  // None of these five calls may set a flag. That includes the CoM Jacobian, which is not the
  // quantity com_computed stands for.
  robot.get_frame_pose("tool");
  robot.get_com_jacobian();
  robot.get_total_mass();
  robot.get_centroidal_momentum_matrix();
  robot.rnea(s.q, s.v, s.v);
  EXPECT_EQ(flags(), (std::vector<bool>{false, false, false, false}));
  const Eigen::MatrixXd J = robot.get_frame_jacobian("tool");
  EXPECT_EQ(flags(), (std::vector<bool>{true, false, false, false}));
  // The bias needs the time variation of the Jacobians, so it adds the third flag; the first was
  // already set by the Jacobian query.
  robot.get_frame_jacobian_bias("tool");
  EXPECT_EQ(flags(), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(robot.get_frame_jacobian("tool"), J);  // reuses what the bias query computed
  robot.get_com_position();
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, true, false}));
  robot.get_com_jacobian_bias();
  EXPECT_EQ(flags(), (std::vector<bool>{true, true, true, true}));
  robot.update_kinematics(s.q, s.v);
  EXPECT_EQ(flags(), (std::vector<bool>{false, false, false, false}));
  // The CoM velocity shares its flag with the CoM position, so asking for either one sets
  // com_computed.
  robot.get_com_velocity();
  EXPECT_EQ(flags(), (std::vector<bool>{false, true, false, false}));
  // update_configuration clears the flags just as update_kinematics does: com_computed was true
  // before this call. The point Jacobian then fills the same cache as the frame Jacobian.
  robot.update_configuration(s.q);
  robot.get_point_jacobian("tool", Eigen::Vector3d::Zero());
  EXPECT_EQ(flags(), (std::vector<bool>{true, false, false, false}));
}

// Compares a model whose caches were filled at an earlier state with one that has only seen the
// new state. Exact equality is expected, since both must run the same computation on the same
// input.
TEST(RobotModelQueries, CachedAnswersFollowEachUpdate) {
  RobotModel robot(kArm, true);
  RobotModel fresh(kArm, true);
  const ArmState s(robot);
  robot.update_kinematics(s.q, s.v);
  // These four queries fill all the caches at the old state, so an update that failed to clear one
  // would show up as a stale answer below.
  robot.get_frame_jacobian("link4");
  robot.get_frame_jacobian_bias("link4");
  robot.get_com_position();
  robot.get_com_jacobian_bias();
  const Eigen::VectorXd q2 = robot.integrate(s.q, s.v, 0.3);
  const Eigen::VectorXd v2 = -0.5 * s.v;
  robot.update_kinematics(q2, v2);
  fresh.update_kinematics(q2, v2);
  EXPECT_EQ(robot.get_frame_jacobian("link4", ReferenceFrame::LOCAL),
            fresh.get_frame_jacobian("link4", ReferenceFrame::LOCAL));
  EXPECT_EQ(robot.get_frame_jacobian_bias("link4", ReferenceFrame::WORLD),
            fresh.get_frame_jacobian_bias("link4", ReferenceFrame::WORLD));
  EXPECT_EQ(robot.get_com_position(), fresh.get_com_position());
  EXPECT_EQ(robot.get_com_jacobian_bias(), fresh.get_com_jacobian_bias());
  EXPECT_EQ(robot.get_com_velocity(), fresh.get_com_velocity());
}

// Queries at an explicit state never disturb the caches of the current state.
TEST(RobotModelQueries, ExplicitStateQueriesLeaveTheCurrentStateAlone) {
  RobotModel robot(kArm, true);
  const ArmState s(robot);
  robot.update_kinematics(s.q, s.v);
  // Reference answers at the current state, compared exactly after the explicit-state calls.
  const Eigen::MatrixXd J = robot.get_frame_jacobian("tool", ReferenceFrame::LOCAL);
  const Eigen::VectorXd bias = robot.get_frame_jacobian_bias("tool");
  const Eigen::Vector3d com = robot.get_com_position();
  const soravel::SE3 pose = robot.get_frame_pose("tool");

  // The sampled value is not used; the call is here because it too must leave the current
  // configuration alone.
  const Eigen::VectorXd other = robot.random_configuration();
  // The base part is kept and the seven arm joints are mirrored, which gives a different state
  // without touching the base quaternion.
  Eigen::VectorXd q_other = s.q;
  q_other.tail(7) = -s.q.tail(7);
  robot.rnea(q_other, s.v, s.v);
  robot.compute_mass_matrix(q_other);
  robot.compute_coriolis(q_other, s.v);
  robot.compute_generalized_gravity(q_other);
  robot.compute_centroidal_momentum(q_other, s.v);
  robot.compute_centroidal_momentum_matrix(q_other);
  robot.compute_centroidal_momentum_matrix_time_variation(q_other, -s.v);
  (void)other;

  // The frame Jacobian and CoM were cached before the calls above. If one of those calls wrote its
  // results into the data behind these caches, the flags would still be true and the answers would
  // belong to q_other.
  EXPECT_EQ(robot.get_frame_jacobian("tool", ReferenceFrame::LOCAL), J);
  EXPECT_EQ(robot.get_frame_jacobian_bias("tool"), bias);
  EXPECT_EQ(robot.get_com_position(), com);
  EXPECT_TRUE(robot.get_frame_pose("tool") == pose);
  EXPECT_EQ(robot.current_configuration, s.q);
  EXPECT_EQ(robot.current_velocity, s.v);
}

// With zero velocity the three velocity-dependent queries return exact zeros without computing
// anything, which is why the flags stay false and an unknown frame name goes unnoticed.
TEST(RobotModelQueries, ZeroVelocityShortcuts) {
  RobotModel robot(kArm, false);
  robot.update_configuration(Eigen::VectorXd::Constant(7, 0.3));
  EXPECT_EQ(robot.get_com_velocity(), Eigen::Vector3d::Zero());
  EXPECT_EQ(robot.get_com_jacobian_bias(), Eigen::Vector3d::Zero());
  EXPECT_EQ(robot.get_frame_jacobian_bias("tool"), Eigen::VectorXd::Zero(6));
  // At zero velocity the bias query does not resolve the name.
  EXPECT_EQ(robot.get_frame_jacobian_bias("nowhere"), Eigen::VectorXd::Zero(6));
  EXPECT_FALSE(robot.com_computed || robot.com_jacobian_bias_computed ||
               robot.jacobian_time_variation_computed);

  // 1e-13 counts as zero for the CoM velocity only.
  robot.update_kinematics(Eigen::VectorXd::Constant(7, 0.3), Eigen::VectorXd::Constant(7, 1e-13));
  EXPECT_EQ(robot.get_com_velocity(), Eigen::Vector3d::Zero());
  EXPECT_FALSE(robot.com_computed);
  // The CoM bias has no such tolerance: 1e-13 is not zero to it, so it computes and sets its flag.
  robot.get_com_jacobian_bias();
  EXPECT_TRUE(robot.com_jacobian_bias_computed);
  // The frame bias also treats 1e-13 as motion, so it now looks the name up and fails.
  expect_throw_message<std::runtime_error>([&] { robot.get_frame_jacobian_bias("nowhere"); },
                                           "Frame not found: nowhere");
}

// Shows which queries need up-to-date kinematics, which update call each message asks for, and
// that a missing update is reported ahead of an unknown frame.
TEST(RobotModelQueries, FailureTable) {
  RobotModel robot(kArm, false);
  const std::string config = "Kinematics not updated. Call update_configuration() first.";
  const std::string kin = "Kinematics not updated. Call update_kinematics() first.";
  // Cleared by hand to put the model into the state where the queries must refuse to answer.
  robot.kinematics_updated = false;
  // The kinematics check comes before the name.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { robot.get_frame_pose("nowhere"); }, config},
      {[&] { robot.get_frame_jacobian("nowhere"); }, config},
      {[&] { robot.get_point_jacobian("nowhere", Eigen::Vector3d::Zero()); }, config},
      {[&] { robot.get_frame_jacobian_bias("nowhere"); }, kin},
      {[&] { robot.get_com_position(); }, config},
      {[&] { robot.get_com_velocity(); }, config},
      {[&] { robot.get_com_jacobian(); }, config},
      {[&] { robot.get_com_jacobian_bias(); }, kin},
  };
  for (const auto& [call, message] : cases) expect_throw_message<std::runtime_error>(call, message);
  // These need no kinematics.
  EXPECT_NO_THROW(robot.get_total_mass());
  EXPECT_NO_THROW(robot.get_centroidal_momentum());
  EXPECT_TRUE(robot.has_frame("tool"));

  // With the kinematics valid again, the name lookup is reached. The frame bias is absent from
  // this list because at zero velocity it returns before resolving the name.
  robot.update_configuration(Eigen::VectorXd::Zero(7));
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { robot.get_frame_jacobian("nowhere"); },
           [&] { robot.get_point_jacobian("nowhere", Eigen::Vector3d::Zero()); }}) {
    expect_throw_message<std::runtime_error>(call, "Frame not found: nowhere");
  }
}

TEST(RobotModelQueries, PointJacobianAndTotalMass) {
  RobotModel robot(kArm, true);
  const ArmState s(robot);
  robot.update_configuration(s.q);
  // A point at zero offset is the frame origin, so its Jacobian equals the three linear rows of
  // the frame Jacobian in world-aligned axes.
  EXPECT_EQ(robot.get_point_jacobian("link5", Eigen::Vector3d::Zero()),
            robot.get_frame_jacobian("link5", ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows(3));
  // The tool frame is link7's frame moved 0.08 m along its z axis.
  const Eigen::MatrixXd tool = robot.get_frame_jacobian("tool").topRows(3);
  const soravel::SE3 link7 = robot.get_frame_pose("link7"), tool_pose = robot.get_frame_pose("tool");
  // act_inv expresses the tool origin in link7's own axes, which is how get_point_jacobian expects
  // its point.
  const Eigen::Vector3d offset = link7.act_inv(tool_pose.translation());
  EXPECT_LE((robot.get_point_jacobian("link7", offset) - tool).norm(), 1e-12);
  // Link masses of the description: 4 + 3.5 + 3 + ... as the URDF lists them.
  double mass = 0.0;
  for (const auto& inertia : robot.model.inertias) mass += inertia.mass();
  EXPECT_NEAR(robot.get_total_mass(), mass, 1e-12);
  // Two sums that were both zero would also agree, so this lower bound shows that real masses were
  // read.
  EXPECT_GT(robot.get_total_mass(), 4.0);
}

// CoM velocity and bias against central differences of the CoM Jacobian along q (+) t v.
TEST(RobotModelQueries, ComBiasMatchesFiniteDifferences) {
  RobotModel robot(kArm, true);
  const ArmState s(robot);
  const double h = 1e-6;
  // The step goes through integrate rather than q + h v, which would leave the base quaternion off
  // unit length.
  robot.update_configuration(robot.integrate(s.q, s.v, h));
  // v is held fixed on both sides, so the difference of the two products divided by 2h
  // approximates the Jacobian's rate of change times v, which is the bias.
  const Eigen::Vector3d plus = robot.get_com_jacobian() * s.v;
  const Eigen::Vector3d c_plus = robot.get_com_position();
  robot.update_configuration(robot.integrate(s.q, s.v, -h));
  const Eigen::Vector3d minus = robot.get_com_jacobian() * s.v;
  const Eigen::Vector3d c_minus = robot.get_com_position();
  // The model now sits at the backward step, so it must return to the centre state with velocity v
  // before the analytic values are read.
  robot.update_kinematics(s.q, s.v);
  EXPECT_LE((robot.get_com_jacobian_bias() - (plus - minus) / (2 * h)).norm(), 1e-7);
  EXPECT_LE((robot.get_com_velocity() - (c_plus - c_minus) / (2 * h)).norm(), 1e-7);
  EXPECT_LE((robot.get_com_velocity() - robot.get_com_jacobian() * s.v).norm(), 1e-12);
  // Frame bias: the classical acceleration of the frame origin at zero joint acceleration.
  robot.update_configuration(robot.integrate(s.q, s.v, h));
  // The Jacobian has six rows, so the angular part of the bias is checked along with the linear
  // part.
  const Eigen::VectorXd jp = robot.get_frame_jacobian("tool") * s.v;
  robot.update_configuration(robot.integrate(s.q, s.v, -h));
  const Eigen::VectorXd jm = robot.get_frame_jacobian("tool") * s.v;
  robot.update_kinematics(s.q, s.v);
  EXPECT_LE((robot.get_frame_jacobian_bias("tool") - (jp - jm) / (2 * h)).norm(), 1e-7);
}

}  // namespace
