// Post-step collision acceptance and recovery motion of the position step, on the two-slider
// spheres: sphere a at x = 0.5 + q_a and the base sphere at the origin (radius 0.1 each), so the
// (base, a) distance is 0.3 + q_a; sphere b at y = 0.3 + q_b is kept far away (q_b = 0.5).
#include <cmath>
#include <limits>
#include <vector>

#include "position_step_recovery/recovery_test_support.hpp"

namespace soravel {
namespace {

using test::Access;

constexpr double kDmin = 0.05;

class Acceptance : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(test::kSpheres);
  KinematicsSolver solver{robot};
  PositionStepOptions options;
  detail::PositionStepRecoveryState state;
  VelocitySolverResult step_result;

  void SetUp() override { solver.configure_collision_constraint(kDmin, {}, {}, true, 1); }

  static Eigen::VectorXd at(double distance_base_a) { return Eigen::Vector2d(distance_base_a - 0.3, 0.5); }

  // A step of a from distance d0 to distance d1 (tangent dt * v with dt = 0.01).
  detail::PositionStepMotion motion(double d0, double d1, double dt_step = 0.01) {
    detail::PositionStepMotion m;
    m.q_before = at(d0);
    m.displacement = at(d1) - at(d0);
    m.velocity = m.displacement / dt_step;
    m.dt_step = dt_step;
    m.dt = 0.01;
    m.step_result = &step_result;
    return m;
  }
  // Runs the acceptance on the step and returns the (base, a) distance it left.
  double accept(const detail::PositionStepMotion& m, const detail::PositionStepCandidateFilter& filter = {}) {
    Eigen::VectorXd q = m.q_before + m.displacement;
    robot->update_configuration(q);
    solver.accept_position_step_collision(m, options, q, state, filter);
    EXPECT_TRUE(robot->get_current_configuration().isApprox(q, 1e-15));
    return q[0] + 0.3;
  }
};

TEST_F(Acceptance, KeepShortenOrUndoTheStep) {
  struct Case {
    const char* name;
    double d0, d1, dt_step;
    double kept;  // distance the step leaves
    int rejections;
    bool violated;
  };
  const std::vector<Case> cases = {
      {"clear end", 0.3, 0.1, 0.01, 0.1, 0, false},
      {"just above the minimum distance", 0.3, kDmin + 1e-9, 0.01, kDmin + 1e-9, 0, false},
      {"half the step", 0.3, -0.05, 0.01, 0.125, 0, false},
      {"a quarter, measured over every pair after a long adaptive step", 0.3, -0.4, 0.05, 0.125, 0, false},
      // Clear before, every fraction below the minimum distance: the loop must end.
      {"clear start, no fraction passes", 0.06, -0.34, 0.01, 0.06, 1, true},
      // Inside the margin before and deeper after: undone, but the loop goes on.
      {"start inside the margin, deeper after", 0.03, -0.17, 0.01, 0.03, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state = {};
    EXPECT_NEAR(accept(motion(c.d0, c.d1, c.dt_step)), c.kept, 1e-9);
    EXPECT_EQ(state.collision_rejection_count, c.rejections);
    EXPECT_EQ(state.rejected_this_step, c.rejections > 0);
    EXPECT_EQ(state.collision_violated, c.violated);
  }
}

TEST_F(Acceptance, NothingRunsWithoutMotionOrWithoutCollisionAvoidance) {
  detail::PositionStepMotion m = motion(0.06, 0.06);
  EXPECT_NEAR(accept(m), 0.06, 1e-12);
  solver.clear_collision_constraint();
  EXPECT_NEAR(accept(motion(0.06, -0.34)), -0.34, 1e-12);
  EXPECT_EQ(state.collision_rejection_count, 0);
}

TEST_F(Acceptance, DeepPenetrationMayDeepenByAtMostTheTolerance) {
  // Already 3 cm inside: with deep recovery permitted the floor is 1e-4 below the start, so of a
  // step 3e-4 deeper only a quarter passes; a primary task solved in MIN_ERROR by choice keeps
  // the shallow rules, under which a drop within 5e-4 of the margins stands.
  const double d0 = -0.03, d1 = -0.0303;
  EXPECT_NEAR(accept(motion(d0, d1)), d0 - 0.25 * 3e-4, 1e-9);
  step_result.task_modes_effective = {TaskSolveMode::MIN_ERROR};
  step_result.task_used_fallback = {false};
  EXPECT_NEAR(accept(motion(d0, d1)), d1, 1e-9);
  // A fallback to MIN_ERROR, or excluded joints, permit the deep rule again.
  step_result.task_used_fallback = {true};
  EXPECT_NEAR(accept(motion(d0, d1)), d0 - 0.25 * 3e-4, 1e-9);
  step_result.task_used_fallback = {false};
  options.excluded_joint_indices = {1};
  EXPECT_NEAR(accept(motion(d0, d1)), d0 - 0.25 * 3e-4, 1e-9);
  EXPECT_EQ(state.collision_rejection_count, 0);
}

TEST_F(Acceptance, CandidateFilterDropsFractionsLikeTheDistanceRule) {
  std::vector<double> seen;
  const auto filter = [&](const Eigen::VectorXd& q_before, const Eigen::VectorXd& q_try) {
    EXPECT_NEAR(q_before[0] + 0.3, 0.3, 1e-12);
    seen.push_back(q_try[0] + 0.3);
    return seen.size() > 1;  // the first fraction that clears the floor fails the filter
  };
  EXPECT_NEAR(accept(motion(0.3, -0.05), filter), 0.2125, 1e-9);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NEAR(seen[0], 0.125, 1e-9);
  // A filter that refuses everything undoes the step.
  state = {};
  EXPECT_NEAR(accept(motion(0.3, -0.05), [](const Eigen::VectorXd&, const Eigen::VectorXd&) { return false; }),
              0.3, 1e-12);
  EXPECT_EQ(state.collision_rejection_count, 1);
  EXPECT_TRUE(state.collision_violated);
}

// --- recovery motion ---

class Recovery : public Acceptance {
 protected:
  // Rows at q, as the step's velocity solve would have left them.
  Eigen::VectorXd rows_at(double distance_base_a) {
    const Eigen::VectorXd q = at(distance_base_a);
    robot->update_configuration(q);
    solver.compute_collision_constraint();
    return q;
  }
  detail::PositionStepMotion still(const Eigen::VectorXd& q, double speed = 0.0) {
    detail::PositionStepMotion m;
    m.q_before = q;
    m.displacement = Eigen::Vector2d::Zero();
    m.velocity = Eigen::Vector2d(speed, 0.0);
    m.dt_step = m.dt = 0.01;
    m.step_result = &step_result;
    return m;
  }
};

TEST_F(Recovery, RejectedStepPushesAtLeastTheSmallestPushAlongTheRow) {
  struct Case {
    double d, pushed;
  };
  // Pushed by |d| up to 0.015, raised to 1e-4 after a rejection.
  for (const Case& c : std::vector<Case>{{-0.01, 0.01}, {-5e-5, 1e-4}, {-0.04, 0.015}}) {
    SCOPED_TRACE(c.d);
    Eigen::VectorXd q = rows_at(c.d);
    state = {};
    state.rejected_this_step = true;
    solver.apply_position_step_recovery_motion(still(q), q, state);
    EXPECT_NEAR(q[0] + 0.3, c.d + c.pushed, 1e-9);
    EXPECT_NEAR(q[1], 0.5, 1e-12);
    EXPECT_EQ(state.stall_escape_count, 1);
    EXPECT_TRUE(robot->get_current_configuration().isApprox(q, 1e-15));
  }
}

TEST_F(Recovery, PushThatDoesNotHelpLeavesEverythingUnchanged) {
  // Sphere a sits on its lower limit and cannot move away from the base (the clamp holds it).
  robot->set_joint_limits(Eigen::Vector2d(-0.31, -1.0), Eigen::Vector2d(-0.31, 1.0));
  Eigen::VectorXd q = rows_at(-0.01);
  const Eigen::VectorXd q0 = q;
  state.rejected_this_step = true;
  solver.apply_position_step_recovery_motion(still(q), q, state);
  EXPECT_TRUE(q == q0);
  EXPECT_TRUE(robot->get_current_configuration() == q0);
  EXPECT_EQ(state.stall_escape_count, 0);
  EXPECT_EQ(state.collision_rejection_count, 0);
}

TEST_F(Recovery, GatingNeedsAStalledOrRejectedStepNearTheMargin) {
  // Moving, or stalled but well clear of the margin: no push.
  Eigen::VectorXd q = rows_at(0.03);
  solver.apply_position_step_recovery_motion(still(q, 0.1), q, state);
  EXPECT_NEAR(q[0] + 0.3, 0.03, 1e-12);
  q = rows_at(0.2);
  solver.apply_position_step_recovery_motion(still(q), q, state);
  EXPECT_NEAR(q[0] + 0.3, 0.2, 1e-12);
  EXPECT_EQ(state.stall_escape_count, 0);
  // Stalled inside the margin: pushed toward the minimum distance.
  q = rows_at(0.03);
  solver.apply_position_step_recovery_motion(still(q), q, state);
  EXPECT_NEAR(q[0] + 0.3, 0.045, 1e-9);
  EXPECT_EQ(state.stall_escape_count, 1);
}

TEST_F(Recovery, FramePushWithoutRowsSeparatesTheClosestPair) {
  // No distance from the last row computation: the closest pair is looked up afresh and the
  // frame of its second object is pushed along the contact normal.
  Eigen::VectorXd q = at(0.03);
  robot->update_configuration(q);
  Access::last_collision_debug_list(solver).clear();
  Access::last_collision_min_distance(solver) = std::numeric_limits<double>::infinity();
  solver.apply_position_step_recovery_motion(still(q), q, state);
  EXPECT_NEAR(q[0] + 0.3, 0.045, 1e-9);
  EXPECT_EQ(state.stall_escape_count, 1);
}

TEST_F(Recovery, FramePushMovesTheFirstObjectAwayFromTheSecond) {
  // Only the (a, b) pair counts and b cannot move: the push falls to the frame of a, which must
  // move against the normal from a toward b to open the gap.
  solver.configure_collision_constraint(kDmin, {}, {{"base_0", "a_0"}, {"base_0", "b_0"}}, true, 1);
  robot->set_joint_limits(Eigen::Vector2d(-1.0, -0.15), Eigen::Vector2d(1.0, -0.15));
  Eigen::VectorXd q = Eigen::Vector2d(-0.35, -0.15);  // a at x = 0.15, b at y = 0.15
  robot->update_configuration(q);
  Access::last_collision_debug_list(solver).clear();
  Access::last_collision_min_distance(solver) = std::numeric_limits<double>::infinity();
  const double gap = std::sqrt(0.045) - 0.2;
  solver.apply_position_step_recovery_motion(still(q), q, state);
  EXPECT_NEAR(q[0], -0.35 + gap, 1e-6);
  EXPECT_NEAR(q[1], -0.15, 1e-12);
  EXPECT_EQ(state.stall_escape_count, 1);
}

}  // namespace
}  // namespace soravel
