// Priority constraints of the multi-target step: the constrained levels, the tolerance rows handed
// to the velocity solve, the level test, the 12-halving safe fraction, the improvement tests and
// the reduced-step search of a step that is not priority-safe.
#include <cmath>
#include <limits>

#include "position_step_multi/dual_arm_fixture.hpp"

namespace soravel {
namespace {

using Step = KinematicsSolver::MultiTargetPositionStep;
using Pairs = Step::ErrorPairs;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class PriorityConstraints : public test::DualArm {
 protected:
  std::shared_ptr<RelativeFrameTask> rel;
  std::shared_ptr<FrameTask> left;
  std::shared_ptr<FrameTask> right;
  std::vector<TaskTarget> targets;
  PositionStepOptions options;

  void SetUp() override {
    rel = solver.add_relative_frame_task("rel", "l_tcp", "r_tcp");
    left = solver.add_frame_task("left", "l_tcp", TaskType::FRAME_POSE);
    right = solver.add_frame_task("right", "r_tcp", TaskType::FRAME_POSE);
    rel->setPriority(0);
    left->setPriority(1);
    right->setPriority(1);
    // The relative pose held where it is, both hands asked 5 cm forward.
    targets = {TaskTarget("rel", relative_pose(q0)),
               TaskTarget("left", test::moved(pose_of("l_tcp", q0), {0.05, 0, 0})),
               TaskTarget("right", test::moved(pose_of("r_tcp", q0), {0.05, 0, 0}))};
  }
  Step prepared() {
    Step step(solver, q0, targets, options);
    EXPECT_FALSE(step.resolve_targets());
    step.compute_priority_levels();
    for (std::size_t i = 0; i < targets.size(); ++i) step.apply_target(i);
    step.q_seed = q0;
    step.q_work = q0;
    return step;
  }
  // A configuration that moves the left hand alone (the relative pose changes).
  Eigen::VectorXd left_arm_moved(double amount) const {
    Eigen::VectorXd q = q0;
    q[1] += amount;
    q[4] -= amount;
    return q;
  }
};

TEST_F(PriorityConstraints, ConstrainedLevelsAreTheActiveLevelsAboveTheLeastImportant) {
  EXPECT_EQ(prepared().constrained_levels, std::vector<int>{0});
  EXPECT_EQ(prepared().primary_level, 0);
  rel->setPriority(1);
  EXPECT_TRUE(prepared().constrained_levels.empty());
  rel->setPriority(0);
  right->setPriority(2);
  EXPECT_EQ(prepared().constrained_levels, (std::vector<int>{0, 1}));
  rel->setActive(false);
  EXPECT_EQ(prepared().constrained_levels, std::vector<int>{1});
  EXPECT_EQ(prepared().primary_level, 1);
}

TEST_F(PriorityConstraints, SpecsOnlyWithAccelerationLimitsAndForConstrainedTolerances) {
  targets[0].priority_position_tolerance = 0.01;
  targets[1].priority_position_tolerance = 0.01;  // least important level: never a spec
  EXPECT_TRUE(prepared().priority_specs(0.01).empty());
  solver.enable_acceleration_limits(true);
  solver.set_acceleration_limits(Eigen::VectorXd::Constant(15, 20.0));
  struct Case {
    double position, orientation, spec_position, spec_orientation;
    bool spec;
  };
  for (const Case& c : {Case{0.01, -1.0, 0.01, -1.0, true}, Case{-1.0, 0.02, -1.0, 0.02, true},
                        Case{0.01, 0.02, 0.01, 0.02, true}, Case{0.0, kNaN, 0, 0, false},
                        Case{-1.0, std::numeric_limits<double>::infinity(), 0, 0, false}}) {
    targets[0].priority_position_tolerance = c.position;
    targets[0].priority_orientation_tolerance = c.orientation;
    const auto specs = prepared().priority_specs(0.004);
    ASSERT_EQ(specs.size(), c.spec ? 1u : 0u) << c.position << " " << c.orientation;
    if (!c.spec) continue;
    EXPECT_EQ(specs[0].task.get(), rel.get());
    EXPECT_EQ(specs[0].position_tolerance, c.spec_position);
    EXPECT_EQ(specs[0].orientation_tolerance, c.spec_orientation);
    EXPECT_EQ(specs[0].dt, 0.004);
  }
}

TEST_F(PriorityConstraints, LevelTestSumsEachPartAgainstToleranceOrBaseline) {
  targets[0].priority_orientation_tolerance = 0.01;
  const Step step = prepared();
  const auto test = [&](std::pair<double, double> b, std::pair<double, double> c) {
    return step.level_test(Pairs{b, {1, 1}, {1, 1}}, Pairs{c, {9, 9}, {9, 9}});
  };
  // The unconstrained targets (9 after 1) never count.
  EXPECT_TRUE(test({0.001, 0.0}, {0.0019, 0.0}));
  EXPECT_FALSE(test({0.001, 0.0}, {0.0021, 0.0}));    // default 0.002 per part
  EXPECT_TRUE(test({0.005, 0.0}, {0.005, 0.0}));      // an error above it may stay
  EXPECT_FALSE(test({0.005, 0.0}, {0.005 + 1e-8, 0.0}));
  EXPECT_TRUE(test({0.0, 0.0}, {0.0, 0.0099}));        // its own orientation tolerance
  EXPECT_FALSE(test({0.0, 0.0}, {0.0, 0.0101}));
  EXPECT_FALSE(test({kNaN, 0.0}, {0.0, 0.0}));
  EXPECT_FALSE(test({0.0, 0.0}, {0.0, kNaN}));
  EXPECT_FALSE(step.level_test(Pairs{{0, 0}}, Pairs{{0, 0}}));
  rel->setPriority(1);
  EXPECT_TRUE(prepared().level_test(Pairs{{0, 0}, {0, 0}, {0, 0}}, Pairs{{5, 5}, {5, 5}, {5, 5}}));
}

TEST_F(PriorityConstraints, SafeFractionIsTheLargestPassingFractionToTwelveHalvings) {
  targets[0].priority_position_tolerance = 0.004;
  targets[0].priority_orientation_tolerance = 1.0;  // the position part decides
  const Step step = prepared();
  const Eigen::VectorXd q_to = left_arm_moved(0.2);
  const double f = step.priority_safe_fraction(q0, q_to);
  ASSERT_GT(f, 0.0);
  ASSERT_LT(f, 1.0);
  EXPECT_EQ(robot->get_current_configuration(), q_to);
  // Independent check: the relative position error along the path against its tolerance.
  const Eigen::VectorXd dq = robot->difference(q0, q_to);
  const Eigen::Matrix4d held = relative_pose(q0);
  const auto drift = [&](double s) {
    const Eigen::Matrix4d now = relative_pose(robot->integrate(q0, dq, s));
    return (held.block<3, 1>(0, 3) - now.block<3, 1>(0, 3)).norm();
  };
  EXPECT_LE(drift(f), 0.004 + 1e-9);
  EXPECT_GT(drift(f + 1.0 / 4096.0), 0.004);
  // Whole steps that keep the level, and problems without a level, are safe.
  EXPECT_EQ(step.priority_safe_fraction(q0, left_arm_moved(1e-5)), 1.0);
  EXPECT_EQ(step.priority_safe_fraction(q0, q0), 1.0);
  rel->setPriority(1);
  EXPECT_EQ(prepared().priority_safe_fraction(q0, q_to), 1.0);
}

TEST_F(PriorityConstraints, ImprovementTests) {
  const Step step = prepared();
  Eigen::VectorXd toward = q0;
  toward[0] += 1e-3;  // the torso turns: both hands move, the relative pose stays
  const Pairs at_start = step.target_errors_at(q0);
  EXPECT_FALSE(step.non_worsening_improvement(q0, at_start));   // no strict decrease
  EXPECT_FALSE(step.priority_safe_improvement(q0, at_start, at_start));
  // Solve a step toward the hand targets and compare.
  solver.sort_tasks_by_priority();
  const VelocitySolverResult r = solver.solve_velocity(q0);
  ASSERT_EQ(r.joint_velocities.size(), 15);
  const Eigen::VectorXd better = robot->integrate(q0, r.joint_velocities, 0.01);
  EXPECT_TRUE(step.priority_safe_improvement(better, at_start, at_start));
  EXPECT_FALSE(step.priority_safe_improvement(left_arm_moved(0.2), at_start, at_start));
}

TEST_F(PriorityConstraints, PlainStepIsCutToTheSafeFractionOrHeld) {
  targets[0].priority_position_tolerance = 0.004;
  Step step = prepared();
  step.last_result.joint_velocities = Eigen::VectorXd::Ones(15);
  step.q_work = left_arm_moved(0.2);
  ASSERT_TRUE(step.plain_problem);
  EXPECT_TRUE(step.select_priority_safe_step(q0, 0.01));
  EXPECT_FALSE(step.priority_hold);
  const Eigen::VectorXd dq = robot->difference(q0, step.q_work);
  EXPECT_LT(dq.norm(), robot->difference(q0, left_arm_moved(0.2)).norm());
  EXPECT_TRUE(step.last_result.joint_velocities.isApprox(dq / 0.01));
  EXPECT_EQ(step.priority_safe_fraction(q0, step.q_work), 1.0);

  // A level already above its tolerance may not grow at all: the step holds.
  targets[0].target_pose = test::moved(relative_pose(q0), {0.01, 0, 0});
  Step held = prepared();
  held.last_result.joint_velocities = Eigen::VectorXd::Ones(15);
  const Eigen::VectorXd worse = left_arm_moved(0.05);
  const Pairs before = held.target_errors_at(q0);
  const Pairs after = held.target_errors_at(worse);
  ASSERT_GT(after[0].first, before[0].first);
  held.q_work = worse;
  EXPECT_FALSE(held.select_priority_safe_step(q0, 0.01));
  EXPECT_TRUE(held.priority_hold);
  EXPECT_EQ(held.q_work, q0);
  EXPECT_TRUE(held.last_result.joint_velocities.isZero());
}

TEST_F(PriorityConstraints, ResolvedStepIsResolvedWithSmallerTimeSteps) {
  // Acceleration limits make the problem not plain: the step is solved again from q_prev.
  solver.enable_acceleration_limits(true);
  solver.set_acceleration_limits(Eigen::VectorXd::Constant(15, 1e3));
  targets[0].priority_position_tolerance = 0.004;
  Step step = prepared();
  ASSERT_FALSE(step.plain_problem);
  ASSERT_TRUE(step.command_targets(true));
  step.q_work = left_arm_moved(0.2);
  EXPECT_TRUE(step.select_priority_safe_step(q0, 0.01));
  EXPECT_FALSE(step.priority_hold);
  EXPECT_EQ(step.priority_safe_fraction(q0, step.q_work), 1.0);
  EXPECT_EQ(step.last_result.joint_velocities.size(), 15);
}

}  // namespace
}  // namespace soravel
