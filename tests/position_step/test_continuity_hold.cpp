// Continuity hold of the position step (the merit window over steps toward a stationary target)
// and the continuity brake.
#include <cmath>
#include <limits>

#include "position_step/position_step_test_support.hpp"

namespace soravel {
namespace {

using test::Access;

class ContinuityHold : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(test::kSpheres);
  KinematicsSolver solver{robot};
  Eigen::VectorXd q = Eigen::Vector2d(0.1, 0.0);

  PositionIKResult step_result(double dx = 0.01) const {
    PositionIKResult r;
    r.status = SolverStatus::SUCCESS;
    r.q_solution = q + Eigen::Vector2d(dx, 0.0);
    return r;
  }
  // One step from error `before` to `after` with one target and one component.
  bool step(double before, double after, double step_norm = 0.01, int level = 0,
            const PositionIKResult* result = nullptr) {
    const PositionIKResult r = result ? *result : step_result();
    return solver.should_hold_position_step_for_continuity(r, q, before, after, {before}, {after},
                                                           {before}, {after}, level, step_norm, true,
                                                           false, false);
  }
};

TEST_F(ContinuityHold, DisabledDecisionChangesNothing) {
  Access::merit_window(solver).count = 3;
  EXPECT_FALSE(solver.should_hold_position_step_for_continuity(step_result(), q, 0.5, 0.5, {0.5},
                                                               {0.5}, {0.5}, {0.5}, 0, 0.01, false,
                                                               false, false));
  EXPECT_EQ(Access::merit_window(solver).count, 3);
  EXPECT_FALSE(Access::merit_window(solver).key_set);
}

TEST_F(ContinuityHold, TwentiethStepWithoutProgressLatchesAndProgressReleases) {
  for (int i = 1; i < 20; ++i) ASSERT_FALSE(step(0.5, 0.5)) << "step " << i;
  EXPECT_EQ(Access::merit_window(solver).count, 19);
  EXPECT_TRUE(step(0.5, 0.5));
  EXPECT_TRUE(Access::merit_window(solver).latched);
  EXPECT_TRUE(Access::merit_window(solver).release_on_progress);
  EXPECT_TRUE(step(0.5, 0.4995, 1.0));  // 5e-4 over a step norm of 1: ratio below 0.002
  // 0.5 -> 0.49 over a step norm of 1.0: ratio 0.01 >= 0.002 releases the hold.
  EXPECT_FALSE(step(0.5, 0.49, 1.0));
  EXPECT_FALSE(Access::merit_window(solver).latched);
  EXPECT_EQ(Access::merit_window(solver).count, 0);
}

TEST_F(ContinuityHold, WindowWithProgressRestartsAndOneWithGrowthLatchesForGood) {
  double e = 0.5;
  for (int i = 1; i <= 20; ++i, e -= 0.01) ASSERT_FALSE(step(e, e - 0.01)) << "step " << i;
  EXPECT_EQ(Access::merit_window(solver).count, 0);  // restarted at the final error
  EXPECT_NEAR(Access::merit_window(solver).base_error, e, 1e-12);

  // The same progress with one growing target error latches, and progress no longer releases.
  for (int i = 1; i <= 20; ++i, e -= 0.01) {
    const double after = i == 5 ? e + 0.001 : e - 0.01;
    const bool hold = step(e, after);
    ASSERT_EQ(hold, i == 20) << "step " << i;
  }
  EXPECT_FALSE(Access::merit_window(solver).release_on_progress);
  EXPECT_TRUE(step(0.2, 0.1, 1.0));
}

TEST_F(ContinuityHold, ReversalsWithoutEnoughProgressLatch) {
  PositionIKResult back = step_result(-0.01);
  PositionIKResult forth = step_result(0.01);
  bool hold = false;
  for (int i = 1; i <= 20; ++i) hold = step(0.5, 0.4999, 0.01, 0, i % 2 ? &forth : &back);
  EXPECT_TRUE(hold);
  EXPECT_EQ(Access::merit_window(solver).reversals, 19);
  EXPECT_FALSE(Access::merit_window(solver).release_on_progress);
}

TEST_F(ContinuityHold, CommandRevisionAsksForFivePercentOfThePath) {
  KinematicsSolver::PositionStepTargetSignature signature;
  signature.continuity_command_revision = 4;
  Access::position_step_target_signature(solver) = signature;
  // 20 steps of 0.01 path each (0.2 in total) reducing the error by 0.005: 2.5 % of the path.
  double e = 0.5;
  bool hold = false;
  for (int i = 1; i <= 20; ++i, e -= 0.00025) hold = step(e, e - 0.00025);
  EXPECT_TRUE(hold);
  EXPECT_FALSE(Access::merit_window(solver).release_on_progress);  // a revision is in use
  // Without a revision the same window shows progress (0.2 % of the path and count x 1e-6).
  solver.reset_position_step_continuity_state();
  e = 0.5;
  for (int i = 1; i <= 20; ++i, e -= 0.00025) hold = step(e, e - 0.00025);
  EXPECT_FALSE(hold);
}

TEST_F(ContinuityHold, LevelChangeRestartsTheWindowAndTheBaseline) {
  for (int i = 0; i < 5; ++i) step(0.5, 0.5);
  Access::merit_window(solver).baseline_errors = std::vector<double>{0.5};
  EXPECT_FALSE(step(0.5, 0.5, 0.01, 1));
  EXPECT_EQ(Access::merit_window(solver).count, 1);
  EXPECT_FALSE(Access::merit_window(solver).baseline_errors);
  EXPECT_EQ(Access::merit_window(solver).key, 1);
}

TEST_F(ContinuityHold, IrregularStepsResetOrKeepTheWindow) {
  for (int i = 0; i < 5; ++i) step(0.5, 0.5);
  // A collision-rejected step that did not move keeps the window.
  PositionIKResult rejected = step_result(0.0);
  rejected.collision_rejection_count = 1;
  EXPECT_FALSE(solver.should_hold_position_step_for_continuity(rejected, q, 0.5, 0.5, {0.5}, {0.5},
                                                               {0.5}, {0.5}, 0, 0.0, true, true,
                                                               false));
  EXPECT_EQ(Access::merit_window(solver).count, 5);
  // A failed solve, or non-finite errors, reset it.
  PositionIKResult failed = step_result();
  failed.status = SolverStatus::INFEASIBLE;
  EXPECT_FALSE(step(0.5, 0.5, 0.01, 0, &failed));
  EXPECT_EQ(Access::merit_window(solver).count, 0);
  for (int i = 0; i < 5; ++i) step(0.5, 0.5);
  EXPECT_FALSE(step(0.5, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(Access::merit_window(solver).count, 0);
  for (int i = 0; i < 5; ++i) step(0.5, 0.5);
  EXPECT_FALSE(step(0.5, 0.5, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(Access::merit_window(solver).count, 0);
}

TEST_F(ContinuityHold, ImmediateHoldOnGrowthOnlyForAFreeStoppedTarget) {
  const auto grow = [&]() {
    return solver.should_hold_position_step_for_continuity(step_result(), q, 0.4, 0.45, {0.4}, {0.45},
                                                           {0.3, 0.1}, {0.3002, 0.1}, 0, 0.01, true,
                                                           false, false);
  };
  // The target never moved: no immediate hold.
  EXPECT_FALSE(grow());
  solver.reset_position_step_continuity_state();
  Access::position_step_target_moved(solver) = true;
  Access::position_step_target_changed(solver) = false;
  EXPECT_TRUE(grow());
  EXPECT_TRUE(Access::merit_window(solver).latched);
  EXPECT_FALSE(Access::merit_window(solver).release_on_progress);
  EXPECT_EQ(*Access::merit_window(solver).previous_target_errors, std::vector<double>{0.4});
  // With acceleration limits (or any other hard rows) the growth alone holds nothing.
  solver.reset_position_step_continuity_state();
  Access::position_step_target_moved(solver) = true;
  solver.enable_acceleration_limits(true);
  EXPECT_FALSE(grow());
  solver.enable_acceleration_limits(false);
  solver.reset_position_step_continuity_state();
  Access::position_step_target_moved(solver) = true;
  solver.add_contact_frame("a");
  EXPECT_FALSE(grow());
}

TEST_F(ContinuityHold, LatchedHoldNearTheTargetStays) {
  for (int i = 0; i < 20; ++i) step(0.5, 0.5);
  ASSERT_TRUE(Access::merit_window(solver).latched);
  Access::merit_window(solver).release_on_progress = true;
  EXPECT_TRUE(step(0.002, 0.0, 1.0));  // already within 0.002: a moving step keeps the hold
}

// --- continuity brake ---

class ContinuityBrake : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(test::kSpheres);
  KinematicsSolver solver{robot};
  PositionStepOptions options;
  Eigen::VectorXd braked;

  void SetUp() override {
    solver.enable_acceleration_limits(true);
    solver.set_acceleration_limits(Eigen::Vector2d(1.0, 1.0));
    solver.enable_position_limits(false);
  }
};

TEST_F(ContinuityBrake, OneStepOfMaximumDeceleration) {
  const Eigen::VectorXd q = Eigen::Vector2d(0.1, 0.0);
  EXPECT_TRUE(solver.compute_position_step_continuity_brake(q, Eigen::Vector2d(0.5, -0.005), options,
                                                            0.01, braked));
  EXPECT_TRUE(((braked - q) / 0.01).isApprox(Eigen::Vector2d(0.49, 0.0), 1e-9));
  EXPECT_TRUE(robot->get_current_configuration() == braked);
  // From rest the brake stays at the start and reports no motion.
  EXPECT_FALSE(solver.compute_position_step_continuity_brake(q, Eigen::Vector2d::Zero(), options, 0.01,
                                                             braked));
  EXPECT_TRUE(braked.isApprox(q, 1e-15));
  // Without acceleration limits nothing is braked.
  solver.enable_acceleration_limits(false);
  braked = Eigen::Vector2d(9, 9);
  EXPECT_FALSE(solver.compute_position_step_continuity_brake(q, Eigen::Vector2d(0.5, 0.0), options,
                                                             0.01, braked));
  EXPECT_TRUE(braked == Eigen::Vector2d(9, 9));
}

TEST_F(ContinuityBrake, LimitThatLeavesTheAccelerationStepGivesUp) {
  // Fast toward a near position limit: the limited state is further from the previous velocity
  // than one acceleration step.
  solver.enable_position_limits(true);
  solver.set_acceleration_limits(Eigen::Vector2d(0.1, 0.1));
  const Eigen::VectorXd q = Eigen::Vector2d(0.999, 0.0);
  EXPECT_FALSE(solver.compute_position_step_continuity_brake(q, Eigen::Vector2d(0.9, 0.0), options,
                                                             0.01, braked));
  EXPECT_TRUE(braked == q);
  EXPECT_TRUE(robot->get_current_configuration() == q);
}

}  // namespace
}  // namespace soravel
