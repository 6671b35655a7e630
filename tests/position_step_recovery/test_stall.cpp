// Stall escape and no-progress rule of the position step, on four sliders with limits [0, 1] and
// two fixed posts: (s1, post_a) is 0.0501 apart at q_1 = 0 and closes as s1 leaves its lower
// limit; (s4, post_b) is 0.05005 apart at q_4 = 0 and opens as s4 leaves it.
#include <vector>

#include "position_step_recovery/recovery_test_support.hpp"

namespace soravel {
namespace {

using test::Access;

class StallEscape : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(test::kFourSliders);
  KinematicsSolver solver{robot};
  detail::PositionStepRecoveryState state;
  VelocitySolverResult step_result;
  detail::PositionStepMotion motion;

  void SetUp() override {
    motion.velocity = Eigen::VectorXd::Zero(4);
    motion.dt_step = motion.dt = 0.01;
    motion.raw_error = 0.5;
    motion.step_result = &step_result;
  }
  Eigen::VectorXd escape(Eigen::VectorXd q) {
    motion.q_before = q;
    robot->update_configuration(q);
    solver.apply_position_step_stall_escape(motion, q, state);
    EXPECT_TRUE(robot->get_current_configuration() == q);
    return q;
  }
  void arm() {
    Access::stall_handler(solver).enabled = true;
    Access::stall_handler(solver).consecutive_stall_steps = 3;
  }
};

TEST_F(StallEscape, WithoutTheHandlerOnlyMoreThanThreeSaturatedJointsAreNudged) {
  // Within 5e-4 of a limit: nudged by 2e-4 inward; 6e-4 away: left alone.
  step_result.saturated_joints = {0, 1, 2, 3};
  const Eigen::VectorXd q = escape(Eigen::Vector4d(0.5, 1e-4, 1.0 - 3e-4, 6e-4));
  EXPECT_TRUE(q.isApprox(Eigen::Vector4d(0.5, 3e-4, 1.0 - 5e-4, 6e-4), 1e-12));
  EXPECT_EQ(state.stall_escape_count, 1);
  // Three saturated joints are not enough, and a moving step is not stalled.
  step_result.saturated_joints = {1, 2, 3};
  EXPECT_TRUE(escape(Eigen::Vector4d(0.5, 1e-4, 0.5, 0.5)) == Eigen::Vector4d(0.5, 1e-4, 0.5, 0.5));
  step_result.saturated_joints = {0, 1, 2, 3};
  motion.velocity = Eigen::Vector4d(0.0, 1e-3, 0.0, 0.0);
  EXPECT_TRUE(escape(Eigen::Vector4d(0.5, 1e-4, 0.5, 0.5)) == Eigen::Vector4d(0.5, 1e-4, 0.5, 0.5));
  EXPECT_EQ(state.stall_escape_count, 1);
}

TEST_F(StallEscape, ArmedInfeasibleSolveFreesAJointOneMillimetreInside) {
  arm();
  step_result.status = SolverStatus::INFEASIBLE;
  const Eigen::VectorXd q = escape(Eigen::Vector4d(0.5, 0.001, 0.5, 0.5));
  EXPECT_TRUE(q.isApprox(Eigen::Vector4d(0.5, 0.006, 0.5, 0.5), 1e-12));
  EXPECT_EQ(state.stall_escape_count, 1);
}

TEST_F(StallEscape, ArmingNeedsThreeStalledCallsAndAReason) {
  const Eigen::VectorXd q0 = Eigen::Vector4d(0.5, 0.001, 0.5, 0.5);
  struct Case {
    const char* name;
    int stalled;
    SolverStatus status;
    std::vector<double> scales;
    double raw_error;
    bool nudged;
  };
  const std::vector<Case> cases = {
      {"two stalled calls", 2, SolverStatus::INFEASIBLE, {}, 0.5, false},
      {"successful solve, no saturated joint", 3, SolverStatus::SUCCESS, {1.0}, 0.5, false},
      {"collapsed first task scale", 3, SolverStatus::SUCCESS, {1e-7}, 1e-5, true},
      {"numerical error", 3, SolverStatus::NUMERICAL_ERROR, {1.0}, 1e-5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm();
    Access::stall_handler(solver).consecutive_stall_steps = c.stalled;
    step_result.status = c.status;
    step_result.task_scales = c.scales;
    motion.raw_error = c.raw_error;
    const Eigen::VectorXd q = escape(q0);
    EXPECT_NEAR(q[1], c.nudged ? 0.006 : 0.001, 1e-12);
  }
}

TEST_F(StallEscape, NudgeThatBringsAClearPairBelowTheMinimumDistanceIsDropped) {
  // The rows of the last computation hold only (s4, post_b), the closest pair, and the candidate
  // list nothing else: the distance over those pairs does not see (s1, post_a) close.
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  solver.enable_collision_pair_cache(true, 5, 0.0, 1);
  const Eigen::VectorXd q0 = Eigen::Vector4d::Zero();
  robot->update_configuration(q0);
  solver.compute_collision_constraint();
  step_result.saturated_joints = {0, 1, 2, 3};
  EXPECT_TRUE(escape(q0) == q0);
  EXPECT_EQ(state.stall_escape_count, 0);
  // Without post_a's pair in the way the same nudge stays.
  solver.configure_collision_constraint(0.05, {}, {{"s1_0", "post_a_0"}}, true, 1);
  robot->update_configuration(q0);
  solver.compute_collision_constraint();
  EXPECT_TRUE(escape(q0).isApprox(Eigen::Vector4d::Constant(2e-4), 1e-12));
  EXPECT_EQ(state.stall_escape_count, 1);
}

TEST_F(StallEscape, NudgeInsideTheMarginMarksTheRecovery) {
  // With a minimum distance of 0.06 both posts start inside it; the nudge closes (s1, post_a)
  // by 2e-4, within the tolerated drop, and does not clear it.
  solver.configure_collision_constraint(0.06, {}, {}, true, 1);
  step_result.saturated_joints = {0, 1, 2, 3};
  const Eigen::VectorXd q = escape(Eigen::Vector4d::Zero());
  EXPECT_EQ(state.stall_escape_count, 1);
  EXPECT_TRUE(q.isApprox(Eigen::Vector4d::Constant(2e-4), 1e-12));
  EXPECT_TRUE(state.inside_margin_recovery);
}

// --- no-progress rule ---

TEST(NoProgress, EndsAfterTheConfiguredNumberOfStillSteps) {
  PositionStepOptions options;
  VelocitySolverResult still;
  still.joint_velocities = Eigen::VectorXd::Zero(2);
  VelocitySolverResult moving = still;
  moving.joint_velocities = Eigen::Vector2d(1e-3, 0.0);

  options.no_progress_max_steps = 2;
  detail::PositionStepNoProgress rule;
  EXPECT_FALSE(rule.update(options, still, 2, 0.3, 0.3));
  EXPECT_FALSE(rule.update(options, moving, 2, 0.3, 0.3));  // motion resets the count
  EXPECT_EQ(rule.counter, 0);
  EXPECT_FALSE(rule.update(options, still, 2, 0.3, 0.2));   // so does a changing error
  EXPECT_FALSE(rule.update(options, still, 2, 0.3, 0.3));
  EXPECT_TRUE(rule.update(options, still, 2, 0.3, 0.3 + 1e-9));
  EXPECT_TRUE(rule.triggered);

  // A velocity of the wrong size never counts, and with 0 the rule never acts.
  detail::PositionStepNoProgress sized;
  EXPECT_FALSE(sized.update(options, still, 3, 0.3, 0.3));
  EXPECT_EQ(sized.counter, 0);
  options.no_progress_max_steps = 0;
  detail::PositionStepNoProgress off;
  for (int k = 0; k < 5; ++k) EXPECT_FALSE(off.update(options, still, 2, 0.3, 0.3));
  EXPECT_FALSE(off.triggered);
}

}  // namespace
}  // namespace soravel
