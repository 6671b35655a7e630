// Outer acceleration limit of the position step and its braking certificate: the box around the
// previous velocity, locked joints, the position interval, the configuration step limit, and
// the braking roll-out, search and fallback against a scripted collision.
#include <cmath>
#include <limits>

#include "position_step/position_step_test_support.hpp"

namespace soravel {
namespace {

using test::ScriptedCollision;

constexpr double kDt = 0.01;

class OuterLimit : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(test::kSpheres);
  KinematicsSolver solver{robot};
  PositionStepOptions options;
  Eigen::VectorXd current = Eigen::Vector2d(0.1, -0.2);

  void SetUp() override {
    solver.enable_acceleration_limits(true);
    solver.set_acceleration_limits(Eigen::Vector2d(2.0, 3.0));
    solver.enable_position_limits(false);
  }
  // The velocity the limited candidate implies.
  Eigen::VectorXd limited_velocity(const Eigen::VectorXd& previous, const Eigen::VectorXd& wanted) {
    Eigen::VectorXd candidate = current + wanted * kDt;
    EXPECT_TRUE(solver.apply_position_step_outer_acceleration_limit(current, previous, options, kDt,
                                                                    candidate));
    EXPECT_TRUE(robot->get_current_configuration() == candidate);
    return (candidate - current) / kDt;
  }
};

TEST_F(OuterLimit, DoesNotApplyWithoutLimitsOrWithWrongSizes) {
  Eigen::VectorXd candidate = Eigen::Vector2d(0.3, 0.3);
  const Eigen::VectorXd previous = Eigen::Vector2d::Zero();
  robot->update_configuration(Eigen::Vector2d(0.5, 0.5));
  solver.enable_acceleration_limits(false);
  EXPECT_FALSE(solver.apply_position_step_outer_acceleration_limit(current, previous, options, kDt, candidate));
  solver.enable_acceleration_limits(true);
  EXPECT_FALSE(solver.apply_position_step_outer_acceleration_limit(current, Eigen::Vector3d::Zero(),
                                                                   options, kDt, candidate));
  Eigen::VectorXd short_candidate = Eigen::VectorXd::Zero(1);
  EXPECT_FALSE(solver.apply_position_step_outer_acceleration_limit(current, previous, options, kDt,
                                                                   short_candidate));
  KinematicsSolver unset(robot);
  unset.enable_acceleration_limits(true);  // no limit vector
  EXPECT_FALSE(unset.apply_position_step_outer_acceleration_limit(current, previous, options, kDt, candidate));
  EXPECT_TRUE(candidate == Eigen::Vector2d(0.3, 0.3));
  EXPECT_TRUE(robot->get_current_configuration() == Eigen::Vector2d(0.5, 0.5));
  EXPECT_FALSE(unset.estimate_position_step_componentwise_outer_candidate(current, previous, options,
                                                                          kDt, candidate));
}

TEST_F(OuterLimit, BoxIsOneAccelerationStepAroundThePreviousVelocity) {
  const Eigen::VectorXd previous = Eigen::Vector2d(0.1, -0.2);
  // a dt: 0.02 and 0.03, exactly the caller's limit.
  EXPECT_TRUE(limited_velocity(previous, Eigen::Vector2d(1.0, -1.0))
                  .isApprox(Eigen::Vector2d(0.12, -0.23), 1e-9));
  EXPECT_TRUE(limited_velocity(previous, Eigen::Vector2d(-1.0, 1.0))
                  .isApprox(Eigen::Vector2d(0.08, -0.17), 1e-9));
  // Inside the box the candidate is reproduced.
  EXPECT_TRUE(limited_velocity(previous, Eigen::Vector2d(0.11, -0.21))
                  .isApprox(Eigen::Vector2d(0.11, -0.21), 1e-9));
  // The model's velocity limit (1) bounds the box whatever the velocity-limit switch says.
  solver.enable_velocity_limits(false);
  solver.set_acceleration_limits(Eigen::Vector2d(100.0, 100.0));
  EXPECT_NEAR(limited_velocity(Eigen::Vector2d(0.9, 0.0), Eigen::Vector2d(3.0, 0.0))[0], 1.0, 1e-9);
  // A joint with acceleration limit 0 keeps its previous velocity.
  solver.set_acceleration_limits(Eigen::Vector2d(0.0, 3.0));
  EXPECT_NEAR(limited_velocity(previous, Eigen::Vector2d(0.5, -0.2))[0], 0.1, 1e-9);
}

TEST_F(OuterLimit, VelocityLimitOverrideReplacesTheModelLimitInTheBox) {
  // The velocity solve keeps the caller's override in place of the model's limit (1); the box
  // keeps the same limit, below it and above it. An override of 0 holds the joint still.
  solver.set_acceleration_limits(Eigen::Vector2d(200.0, 200.0));  // a window of +-2
  struct Case {
    double override_limit, expected;
  };
  const Case cases[] = {{0.3, 0.3}, {2.0, 2.0}, {0.0, 0.0}};
  for (const Case& c : cases) {
    solver.set_joint_velocity_limit(0, c.override_limit);
    EXPECT_NEAR(limited_velocity(Eigen::Vector2d(0.9, 0.0), Eigen::Vector2d(3.0, 0.0))[0], c.expected, 1e-9)
        << c.override_limit;
    EXPECT_NEAR(limited_velocity(Eigen::Vector2d(-0.9, 0.0), Eigen::Vector2d(-3.0, 0.0))[0], -c.expected, 1e-9)
        << c.override_limit;
  }
  // Lifted (+inf): the acceleration window alone bounds it; cleared: the model's limit again.
  solver.set_joint_velocity_limit(0, std::numeric_limits<double>::infinity());
  EXPECT_NEAR(limited_velocity(Eigen::Vector2d(0.9, 0.0), Eigen::Vector2d(3.0, 0.0))[0], 2.9, 1e-9);
  solver.clear_joint_velocity_limit_overrides();
  EXPECT_NEAR(limited_velocity(Eigen::Vector2d(0.9, 0.0), Eigen::Vector2d(3.0, 0.0))[0], 1.0, 1e-9);
}

TEST_F(OuterLimit, ListedJointsStandStillAndOtherEntriesAreIgnored) {
  const Eigen::VectorXd previous = Eigen::Vector2d(0.1, -0.2);
  for (const auto list : {&PositionStepOptions::excluded_joint_indices,
                          &PositionStepOptions::locked_joint_indices,
                          &PositionStepOptions::integration_zero_velocity_indices}) {
    options = PositionStepOptions();
    options.*list = {1, 7, -1};
    const Eigen::VectorXd v = limited_velocity(previous, Eigen::Vector2d(0.1, -0.2));
    EXPECT_NEAR(v[0], 0.1, 1e-9);
    EXPECT_EQ(v[1], 0.0);
  }
}

TEST_F(OuterLimit, PositionIntervalWinsWhenTheIntervalsDoNotMeet) {
  solver.enable_position_limits(true);
  solver.set_acceleration_limits(Eigen::Vector2d(0.1, 0.1));
  current = Eigen::Vector2d(0.999, 0.0);
  const Eigen::VectorXd previous = Eigen::Vector2d(0.9, 0.0);  // fast toward the upper limit 1
  const auto [lo, hi] =
      solver.calculate_velocity_box_constraint(0.999 + 1.0 - 1e-4, 1.0 - 0.999 - 1e-4, 1.0, 0.1, kDt, 0.0, 0.0);
  ASSERT_LT(hi, 0.9 - 0.001);  // the acceleration box [0.899, 0.901] lies above it
  const Eigen::VectorXd v = limited_velocity(previous, Eigen::Vector2d(0.9, 0.0));
  EXPECT_NEAR(v[0], hi, 1e-9);
  EXPECT_LE(current[0] + v[0] * kDt, 1.0);
  // Where the intervals meet, both hold.
  current = Eigen::Vector2d(0.0, 0.0);
  EXPECT_NEAR(limited_velocity(Eigen::Vector2d(0.3, 0.0), Eigen::Vector2d(0.5, 0.0))[0], 0.301, 1e-9);
}

TEST_F(OuterLimit, ConfigurationStepLimitBisectsTowardTheStopReference) {
  solver.set_acceleration_limits(Eigen::Vector2d(100.0, 100.0));
  options.max_configuration_step_norm = 0.001;  // 0.1 per unit time at dt 0.01
  const Eigen::VectorXd v = limited_velocity(Eigen::Vector2d::Zero(), Eigen::Vector2d(0.6, 0.8));
  EXPECT_LE(v.norm(), 0.1 + 1e-12);
  EXPECT_GT(v.norm(), 0.1 - 1e-9);
  EXPECT_TRUE(v.normalized().isApprox(Eigen::Vector2d(0.6, 0.8), 1e-9));
  // A stop reference beyond the limit itself is taken as it stands.
  solver.set_acceleration_limits(Eigen::Vector2d(1.0, 1.0));
  const Eigen::VectorXd rest = limited_velocity(Eigen::Vector2d(0.5, 0.0), Eigen::Vector2d(0.6, 0.8));
  EXPECT_TRUE(rest.isApprox(Eigen::Vector2d(0.49, 0.0), 1e-9));
  // Without a limit the box alone acts.
  options.max_configuration_step_norm = 0.0;
  EXPECT_TRUE(limited_velocity(Eigen::Vector2d(0.5, 0.0), Eigen::Vector2d(0.6, 0.8))
                  .isApprox(Eigen::Vector2d(0.51, 0.01), 1e-9));
}

TEST_F(OuterLimit, NonFiniteCandidateEntryStopsThatJointInsteadOfDrivingItToABoxEdge) {
  solver.set_acceleration_limits(Eigen::Vector2d(1.0, 1.0));
  const Eigen::VectorXd previous = Eigen::Vector2d(0.0, -0.5);
  Eigen::VectorXd candidate = Eigen::Vector2d(0.1 + 0.3 * kDt, std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(solver.apply_position_step_outer_acceleration_limit(current, previous, options, kDt, candidate));
  ASSERT_TRUE(candidate.allFinite());
  const Eigen::VectorXd v = (candidate - current) / kDt;
  EXPECT_NEAR(v[0], 0.01, 1e-9);
  EXPECT_NEAR(v[1], -0.49, 1e-9);  // the admissible velocity nearest to rest, not -0.51
}

TEST_F(OuterLimit, EstimateIgnoresCollisionAndLeavesTheModelAtTheCandidate) {
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  const Eigen::VectorXd previous = Eigen::Vector2d(0.1, -0.2);
  const Eigen::VectorXd candidate = current + Eigen::Vector2d(1.0, -1.0) * kDt;
  const std::optional<Eigen::VectorXd> estimate =
      solver.estimate_position_step_componentwise_outer_candidate(current, previous, options, kDt, candidate);
  ASSERT_TRUE(estimate);
  EXPECT_TRUE(((*estimate - current) / kDt).isApprox(Eigen::Vector2d(0.12, -0.23), 1e-9));
  EXPECT_TRUE(robot->get_current_configuration() == candidate);
  EXPECT_EQ(solver.get_collision_min_distance(), 0.05);  // switched on again
}

TEST_F(OuterLimit, CollisionAvoidanceKeepsAStateThatCanStillBrake) {
  // Sphere a closes on the base sphere at 0.5 m/s with 0.06 m left (minimum distance 0.05); at
  // 1 m/s^2 it needs 0.12 m to stop, so no step of its nominal motion can be certified.
  solver.enable_velocity_limits(false);
  solver.set_acceleration_limits(Eigen::Vector2d(1.0, 1.0));
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  current = Eigen::Vector2d(-0.24, 0.5);
  const Eigen::VectorXd previous = Eigen::Vector2d(-0.5, 0.0);
  Eigen::VectorXd candidate = current + previous * kDt;
  ASSERT_TRUE(solver.apply_position_step_outer_acceleration_limit(current, previous, options, kDt, candidate));
  const double distance = 0.3 + candidate[0];
  EXPECT_GE(distance, 0.05 - 1e-4);
  EXPECT_TRUE(robot->get_current_configuration() == candidate);
  // Far from the base the nominal step passes unchanged.
  current = Eigen::Vector2d(0.3, 0.5);
  candidate = current + previous * kDt;
  ASSERT_TRUE(solver.apply_position_step_outer_acceleration_limit(current, previous, options, kDt, candidate));
  EXPECT_TRUE(((candidate - current) / kDt).isApprox(previous, 1e-9));
}

// --- braking certificate against a scripted collision ---

class Braking : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(test::kSpheres);
  ScriptedCollision collision;
  detail::OuterStepSettings settings;
  Eigen::VectorXd q0 = Eigen::Vector2d(0.1, -0.2);

  void SetUp() override {
    collision.robot = robot;
    settings.dt = kDt;
    settings.acceleration_limits = Eigen::Vector2d(10.0, 10.0);  // braking step 0.101
    settings.velocity_limits = robot->get_velocity_limits();
    std::tie(settings.lower_limits, settings.upper_limits) = robot->get_joint_limits();
  }
  detail::OuterStepBraking braking() { return detail::OuterStepBraking(*robot, settings, collision); }
  // One pair row: the distance rate is the first joint's velocity, bounded below by lower.
  void one_row(double lower) {
    collision.row_block = [lower](const Eigen::VectorXd&) {
      return std::optional<CollisionConstraintRows>(test::rows(
          Eigen::RowVector2d(1.0, 0.0), Eigen::VectorXd::Constant(1, lower),
          Eigen::VectorXd::Constant(1, 1e10)));
    };
  }
};

TEST_F(Braking, StepCountAndBrake) {
  detail::OuterStepBraking b = braking();
  EXPECT_EQ(b.braking_step_count(Eigen::Vector2d::Zero()), 0);
  EXPECT_EQ(b.braking_step_count(Eigen::Vector2d(0.3, -0.101)), 3);
  EXPECT_EQ(b.braking_step_count(Eigen::Vector2d(0.3, 0.0)), 3);  // 0.3 / 0.1 = 3 exactly
  EXPECT_EQ(b.braking_step_count(Eigen::Vector2d(0.303, 0.0)), 4);
  EXPECT_TRUE(b.brake(Eigen::Vector2d(0.3, -0.05)).isApprox(Eigen::Vector2d(0.2, 0.0), 1e-15));
  settings.acceleration_limits = Eigen::Vector2d(0.0, 10.0);
  detail::OuterStepBraking stuck = braking();
  EXPECT_FALSE(stuck.braking_step_count(Eigen::Vector2d(0.1, 0.0)));
  EXPECT_EQ(stuck.braking_step_count(Eigen::Vector2d(1e-7, 0.0)), 0);  // within the tolerance
}

TEST_F(Braking, RestNeedsNoCollisionEvaluation) {
  detail::OuterStepBraking b = braking();
  b.capture_reference(q0);
  collision.evaluations = 0;
  EXPECT_TRUE(b.certify(q0, Eigen::Vector2d::Zero(), 1e-4));
  EXPECT_TRUE(b.certify(q0, Eigen::Vector2d(1e-14, 0.0), 1e-4));
  EXPECT_EQ(collision.evaluations, 0);
  // A clear braking path costs one evaluation per step.
  EXPECT_TRUE(b.certify(q0, Eigen::Vector2d(0.3, 0.0), 1e-4));
  EXPECT_EQ(collision.evaluations, 3);
}

TEST_F(Braking, JointThatCannotBrakeFailsAtOnce) {
  settings.acceleration_limits = Eigen::Vector2d(0.0, 10.0);
  detail::OuterStepBraking b = braking();
  one_row(-1.0);
  b.capture_reference(q0);
  collision.evaluations = 0;
  Eigen::VectorXd out_q, out_v;
  EXPECT_FALSE(b.certify(q0, Eigen::Vector2d(0.1, 0.0), 1e-4));
  EXPECT_FALSE(b.search(q0, Eigen::Vector2d(0.1, 0.0), &out_q, &out_v, 0.0));
  EXPECT_EQ(collision.evaluations, 0);
  EXPECT_EQ(out_q.size(), 0);
}

TEST_F(Braking, AcceptanceRuleOfTheScalarDistance) {
  collision.report_margins = false;  // the scalar rule alone
  struct Case {
    double start, after;
    bool accepted;
  };
  // Minimum distance 0.05: from at or above 0.0499 the distance must stay there; from below it
  // may lose at most 5e-4.
  const Case cases[] = {{0.06, 0.0499, true},  {0.06, 0.0498, false}, {0.03, 0.0296, true},
                        {0.03, 0.0294, false}};
  for (const Case& c : cases) {
    detail::OuterStepBraking b = braking();
    collision.distance = [&](const Eigen::VectorXd& q) { return q == q0 ? c.start : c.after; };
    b.capture_reference(q0);
    EXPECT_EQ(b.acceptable(Eigen::Vector2d(0.2, -0.2), 0.0), c.accepted) << c.start << " " << c.after;
  }
  // Without a valid distance only the margins decide.
  collision.report_margins = true;
  collision.report_distance = false;
  collision.distance = [&](const Eigen::VectorXd& q) { return q == q0 ? 0.03 : 0.0294; };
  detail::OuterStepBraking b = braking();
  b.capture_reference(q0);
  EXPECT_FALSE(b.acceptable(Eigen::Vector2d(0.2, -0.2), 0.0));  // margin -0.02 fell to -0.0206
  collision.distance = [&](const Eigen::VectorXd& q) { return q == q0 ? 0.03 : 0.0296; };
  b.capture_reference(q0);
  EXPECT_TRUE(b.acceptable(Eigen::Vector2d(0.2, -0.2), 0.0));
}

TEST_F(Braking, SearchWithoutRowsFails) {
  detail::OuterStepBraking b = braking();
  b.capture_reference(q0);
  Eigen::VectorXd out_q, out_v;
  EXPECT_FALSE(b.search(q0, Eigen::Vector2d(0.3, 0.0), &out_q, &out_v, 0.0));
  EXPECT_EQ(out_q.size(), 0);
  // Nothing to brake: the input state is the answer.
  EXPECT_TRUE(b.search(q0, Eigen::Vector2d::Zero(), &out_q, &out_v, 0.0));
  EXPECT_TRUE(out_q == q0);
}

TEST_F(Braking, SearchApproachesOnlyWithinTheRowsOwnBounds) {
  // Approaching the pair at 0.3: the strict attempt (no approach) is infeasible until the box
  // reaches rest, so the first steps come from the attempt toward rest within the row bound.
  one_row(-0.5);
  detail::OuterStepBraking b = braking();
  b.capture_reference(q0);
  Eigen::VectorXd out_q, out_v;
  EXPECT_TRUE(b.search(q0, Eigen::Vector2d(-0.3, 0.0), &out_q, &out_v, 0.0));
  EXPECT_TRUE(out_v.isApprox(Eigen::Vector2d(-0.2, 0.0), 1e-6));
  EXPECT_TRUE(out_q.isApprox(q0 + out_v * kDt, 1e-12));
  // A row that allows no such approach leaves no braking step at all.
  one_row(-0.1);
  out_q.resize(0);
  EXPECT_FALSE(b.search(q0, Eigen::Vector2d(-0.3, 0.0), &out_q, &out_v, 0.0));
  EXPECT_EQ(out_q.size(), 0);
}

TEST_F(Braking, CollisionRowsBindTheStepOfAMovingRobot) {
  // The box around the previous velocity excludes rest; the row s0 + s1 <= 0.5 cuts it.
  settings.acceleration_limits = Eigen::Vector2d(1.0, 1.0);
  collision.row_block = [](const Eigen::VectorXd&) {
    return std::optional<CollisionConstraintRows>(test::rows(
        Eigen::RowVector2d(1.0, 1.0), Eigen::VectorXd::Constant(1, -1.0),
        Eigen::VectorXd::Constant(1, 0.5)));
  };
  detail::OuterStepBraking b = braking();
  Eigen::VectorXd candidate = q0 + Eigen::Vector2d(0.5, 0.05) * kDt;
  detail::limit_outer_step_candidate(b, q0, Eigen::Vector2d(0.5, 0.0), 0.0, candidate);
  const Eigen::VectorXd v = (candidate - q0) / kDt;
  EXPECT_LE(v.sum(), 0.5 + 1e-6);  // the plain clamp (0.5, 0.01) would break the row
  EXPECT_TRUE(v.isApprox(Eigen::Vector2d(0.49, 0.01), 1e-6));
}

TEST_F(Braking, UnsafeNominalStepWithNoSafeBrakeStopsOnlyWithinTheAccelerationWindow) {
  // Any motion away from q0 loses the distance. From 0.05 (within one braking step 0.1 of rest)
  // the robot stops at the start, a braking step the certificate keeps; from 0.2 or -0.3 no
  // braking state is shown to keep the distance and rest lies outside the acceleration window:
  // the robot brakes at its limit.
  collision.distance = [&](const Eigen::VectorXd& q) { return (q - q0).norm() < 1e-12 ? 1.0 : 0.0; };
  struct Case {
    double previous, velocity;
    detail::OuterStepEnd end;
  };
  const Case cases[] = {{0.05, 0.0, detail::OuterStepEnd::CERTIFIED},
                        {0.2, 0.1, detail::OuterStepEnd::AT_LIMITS},
                        {-0.3, -0.2, detail::OuterStepEnd::AT_LIMITS}};
  for (const Case& c : cases) {
    detail::OuterStepBraking b = braking();
    Eigen::VectorXd candidate = q0 + Eigen::Vector2d(c.previous + 0.05, 0.0) * kDt;
    EXPECT_EQ(detail::limit_outer_step_candidate(b, q0, Eigen::Vector2d(c.previous, 0.0), 0.0, candidate), c.end)
        << c.previous;
    EXPECT_LE(((candidate - q0) / kDt - Eigen::Vector2d(c.velocity, 0.0)).norm(), 1e-9) << c.previous;
    EXPECT_TRUE(robot->get_current_configuration() == candidate);
  }
}

TEST_F(Braking, UnsafeNominalStepFallsBackToTheBrakingStep) {
  // The pair closes as the first joint advances: 0.2 of margin at q0, lost past +0.0025.
  collision.distance = [&](const Eigen::VectorXd& q) { return 0.25 - 80.0 * (q[0] - q0[0]); };
  detail::OuterStepBraking b = braking();
  const Eigen::VectorXd previous = Eigen::Vector2d(0.2, 0.0);
  Eigen::VectorXd candidate = q0 + Eigen::Vector2d(0.3, 0.0) * kDt;  // box: 0.2 +- 0.101
  EXPECT_EQ(detail::limit_outer_step_candidate(b, q0, previous, 0.0, candidate), detail::OuterStepEnd::CERTIFIED);
  const Eigen::VectorXd v = (candidate - q0) / kDt;
  // The braking step 0.099 is safe (its roll-out stays above the floor); the nominal 0.301 is not.
  EXPECT_GE(v[0], 0.099 - 1e-9);
  EXPECT_LT(v[0], 0.301);
  EXPECT_GE(collision.distance(candidate), 0.05);
}

TEST_F(Braking, LoopIntoAStateNoBrakeKeepsClearBrakesToRestWithinTheWindow) {
  // The caller asks to go on at 0.5 toward a pair 0.058 away (floor 0.05); braking at 10 in
  // steps of 0.01 s covers 0.01, so no braking state keeps the floor. Each cycle the limited
  // velocity is the next cycle's previous one: the robot brakes at its limit (0.4, 0.3, 0.2,
  // 0.1) until one braking step reaches rest, which the certificate keeps; below its floor it
  // may then lose no more than the allowed drop a cycle.
  const double start = q0[0];
  collision.distance = [start](const Eigen::VectorXd& q) { return 0.058 - (q[0] - start); };
  Eigen::VectorXd q = q0;
  Eigen::VectorXd previous = Eigen::Vector2d(0.5, 0.0);
  for (int k = 0; k < 10; ++k) {
    detail::OuterStepBraking b = braking();
    Eigen::VectorXd candidate = q + Eigen::Vector2d(0.5, 0.0) * kDt;
    const detail::OuterStepEnd end = detail::limit_outer_step_candidate(b, q, previous, 0.0, candidate);
    const Eigen::VectorXd v = (candidate - q) / kDt;
    EXPECT_LE((v - previous).cwiseAbs().maxCoeff(), 10.0 * kDt + 1e-9) << "cycle " << k;
    if (k < 4) {
      EXPECT_EQ(end, detail::OuterStepEnd::AT_LIMITS) << "cycle " << k;
      EXPECT_NEAR(v[0], 0.4 - 0.1 * k, 1e-9) << "cycle " << k;
    } else {
      EXPECT_EQ(end, detail::OuterStepEnd::CERTIFIED) << "cycle " << k;
      EXPECT_GE(collision.distance(candidate), collision.distance(q) - 5e-4) << "cycle " << k;
    }
    if (k == 3) {
      EXPECT_NEAR(collision.distance(candidate), 0.058 - 0.01, 1e-9);
    }
    q = candidate;
    previous = v;
  }
}

}  // namespace
}  // namespace soravel

namespace soravel {
namespace {

// --- closed loop into a state no braking keeps clear ---

// Sphere a closes on the base sphere at 0.2 m/s with 1 cm left above its 0.05 m floor, its
// target inside the base; at 1 m/s^2 it needs 2 cm to stop, so no state is shown to brake
// without losing collision distance. The robot cannot stop at once (the step used to, 0.2 m/s
// to 0 in one step): every answer, whatever its status, keeps the acceleration limits, no
// SUCCESS takes the pair below its floor, and once at rest the loop brings it back.
TEST(OuterLimitLoop, RobotThatCannotBrakeInTimeBrakesAtItsLimits) {
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi-target" : "single target");
    auto robot = std::make_shared<RobotModel>(test::kSpheres);
    KinematicsSolver solver{robot};
    solver.dt(kDt);
    solver.enable_acceleration_limits(true);
    solver.set_acceleration_limits(Eigen::Vector2d(1.0, 1.0));
    solver.add_frame_task("reach", "a", TaskType::FRAME_POSITION);
    solver.configure_collision_constraint(0.05, {}, {}, true, 1);
    Eigen::VectorXd q = Eigen::Vector2d(-0.24, 0.5);  // (base, a) 0.06 apart
    Eigen::VectorXd previous = Eigen::Vector2d(-0.2, 0.0);
    solver.set_previous_joint_velocities(previous);
    const Eigen::Matrix4d target = test::translation(0.1, 0.0, 0.0);  // inside the base sphere
    const auto distance = [](const Eigen::VectorXd& x) { return 0.3 + x[0]; };
    double lowest = distance(q);
    for (int k = 0; k < 60; ++k) {
      const PositionIKResult r = multi ? solver.solve_position_step(q, {TaskTarget("reach", target)}, {})
                                       : solver.solve_position_step(q, target, "reach", {});
      ASSERT_EQ(r.q_solution.size(), 2) << "step " << k << ": " << r.status_message;
      const Eigen::VectorXd v = (r.q_solution - q) / kDt;
      EXPECT_LE((v - previous).cwiseAbs().maxCoeff(), 1.0 * kDt + 1e-9)
          << "step " << k << " from " << previous.transpose() << " to " << v.transpose() << ": "
          << r.status_message;
      if (r.status == SolverStatus::SUCCESS) {
        EXPECT_GE(distance(r.q_solution), std::min(0.05, distance(q)) - 1e-4) << "step " << k;
      }
      lowest = std::min(lowest, distance(r.q_solution));
      q = r.q_solution;
      previous = v;
    }
    EXPECT_GT(lowest, 0.06 - 0.021);  // the 2 cm the brake needs
    EXPECT_GE(distance(q), 0.05 - 1e-4);
  }
}

}  // namespace
}  // namespace soravel
