// The iterative position IK with a collision constraint: a step into the minimum distance ends
// the solve at the last safe configuration, a pair filter that keeps no pair checks nothing, and
// from inside the minimum distance only recovering steps are kept; the rows hold the minimum at
// the solve's own step.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "soravel/kinematics_solver.hpp"

namespace soravel {
namespace {

const std::string kSpheres = std::string(SORAVEL_TEST_DATA_DIR) + "/model/spheres.urdf";

class SolvePositionCollision : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kSpheres);
  KinematicsSolver solver{robot};
  // Sphere b moved away: only the pair (base, a) comes close.
  Eigen::VectorXd seed = Eigen::Vector2d(0.0, 0.5);

  // Sphere a's pose with its centre at x (distance to the base sphere: x - 0.2).
  Eigen::Matrix4d a_at(double x) {
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T(0, 3) = x;
    return T;
  }
  static PositionIKOptions options() {
    PositionIKOptions o;
    o.dt = 0.1;  // 0.3 m steps: the first one jumps from 0.3 m of clearance into the base
    o.position_tolerance = 1e-6;
    return o;
  }
};

TEST_F(SolvePositionCollision, StepIntoTheMinimumDistanceStopsAtTheSeed) {
  solver.enable_velocity_limits(false);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  const PositionIKResult r = solver.solve_position(seed, a_at(0.15), "a", options());
  EXPECT_EQ(r.status, SolverStatus::COLLISION_VIOLATED);
  EXPECT_EQ(r.status_message,
            "solve_position: no step could maintain collision min_distance; q_solution is the "
            "last safe configuration");
  EXPECT_TRUE(r.q_solution == seed);
  EXPECT_TRUE(robot->get_current_configuration() == seed);
  EXPECT_GE(r.collision_rejection_count, 1);
  EXPECT_EQ(r.position_error_trace.size(), static_cast<std::size_t>(r.iterations_used) + 1);
}

// (Names that are no geometry are refused; a filter that keeps only another pair lets a through.)
TEST_F(SolvePositionCollision, FilterThatKeepsOnlyAnotherPairChecksNotThisOne) {
  solver.enable_velocity_limits(false);
  solver.configure_collision_constraint(0.05, {{"b_0", "base_0"}}, {}, true, 1);
  const PositionIKResult r = solver.solve_position(seed, a_at(0.15), "a", options());
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_EQ(r.collision_rejection_count, 0);
  EXPECT_NEAR(r.q_solution[0], -0.35, 1e-6);
}

TEST_F(SolvePositionCollision, FromInsideTheMinimumOnlyRecoveringStepsAreKept) {
  solver.enable_velocity_limits(false);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  const Eigen::VectorXd inside = Eigen::Vector2d(-0.28, 0.5);  // 0.02 m apart
  // Moving away is accepted.
  PositionIKResult r = solver.solve_position(inside, a_at(0.6), "a", options());
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_EQ(r.collision_rejection_count, 0);
  // Moving further in is refused: the collision rows push the pair back out instead, and no
  // kept step brings it closer than it started.
  r = solver.solve_position(inside, a_at(0.15), "a", options());
  EXPECT_NE(r.status, SolverStatus::SUCCESS);
  ASSERT_EQ(r.q_solution.size(), 2);
  EXPECT_GE(r.q_solution[0], inside[0] - 1e-9);
  EXPECT_GT(r.iterations_used, 1);
}

// The collision rows bound the pass's own step (0.1 s), not the solver's period (0.01 s): with
// velocity limits on, the solve closes in on the minimum distance and stops there, as it does
// when both steps are equal, instead of stepping into it and ending at the seed.
TEST_F(SolvePositionCollision, RowsHoldTheMinimumDistanceAtThePassStep) {
  const auto distance = [&](const Eigen::VectorXd& q) {
    robot->update_configuration(q);
    return robot->get_frame_pose("a").translation().x() - 0.2;
  };
  for (const double pass_dt : {0.01, 0.1}) {
    SCOPED_TRACE(pass_dt);
    KinematicsSolver s(robot);
    s.configure_collision_constraint(0.05, {}, {}, true, 1);
    PositionIKOptions o = options();
    o.dt = pass_dt;
    o.max_iterations = 300;
    const PositionIKResult r = s.solve_position(seed, a_at(0.15), "a", o);
    EXPECT_EQ(r.status, SolverStatus::NO_PROGRESS) << r.status_message;
    EXPECT_EQ(r.collision_rejection_count, 0);
    ASSERT_EQ(r.q_solution.size(), 2);
    EXPECT_GE(distance(r.q_solution), 0.05 - 1e-6);
    EXPECT_LE(distance(r.q_solution), 0.05 + 1e-3);
  }
}

}  // namespace
}  // namespace soravel
