// Velocity collision rows: the row is the distance rate on both sides of contact, must-keep pairs
// overrule the row budget, reused rows are dropped when the floors change, rows of pairs the
// scan did not measure use fresh exact distances, and the velocity solve keeps pairs apart.
#include <cmath>
#include <limits>

#include "collision/collision_test_support.hpp"

namespace soravel::test {
namespace {

const std::string kArm = std::string(SORAVEL_TEST_DATA_DIR) + "/../../examples/robots/sora_arm7/sora_arm7.urdf";

// Central differences of pair i's exact distance at q.
Eigen::RowVectorXd distance_rate_fd(KinematicsSolver& solver, const Eigen::VectorXd& q, std::uint64_t i) {
  RobotModel& robot = *solver.robot();
  const double h = 1e-6;
  Eigen::RowVectorXd out(robot.nv());
  for (int j = 0; j < robot.nv(); ++j) {
    Eigen::VectorXd e = Eigen::VectorXd::Zero(robot.nv());
    e[j] = h;
    const double up = *solver.evaluate_min_collision_distance_targeted(robot.integrate(q, e, 1.0), {i});
    const double down = *solver.evaluate_min_collision_distance_targeted(robot.integrate(q, -e, 1.0), {i});
    out[j] = (up - down) / (2.0 * h);
  }
  robot.update_kinematics(q);
  return out;
}

TEST(CollisionRows, RowIsTheDistanceRateApartAndInPenetration) {
  struct Case {
    const char* what;
    bool arm;
    std::vector<double> q;
    const char* a;
    const char* b;
  };
  const std::vector<Case> cases = {
      {"spheres apart", false, {0.0, 0.0}, "base", "b"},
      {"spheres penetrating", false, {-0.35, 0.2}, "base", "a"},
      {"arm cylinders apart", true, {0.3, 1.9, 0.2, 2.4, 0.1, -0.5, 0.0}, "base_link", "link4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto robot = c.arm ? std::make_shared<RobotModel>(kArm) : make_spheres();
    KinematicsSolver solver(robot);
    // The spheres' nearest pair gets the single row; the arm's filter admits one pair.
    solver.configure_collision_constraint(
        0.05,
        c.arm ? KinematicsSolver::CollisionPairNames{{std::string(c.a) + "_0", std::string(c.b) + "_0"}}
              : KinematicsSolver::CollisionPairNames{},
        {}, true, 1);
    solver.set_proximity_gated_collision_activation_enabled(false);
    solver.enable_sphere_broadphase(false);
    const Eigen::VectorXd q = Eigen::Map<const Eigen::VectorXd>(c.q.data(), c.q.size());
    robot->update_kinematics(q);
    const auto rows = solver.compute_collision_constraint();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->C.rows(), 1);
    const std::uint64_t i = pair_index(*robot, std::string(c.a) + "_0", std::string(c.b) + "_0");
    ASSERT_EQ(Access::collision_row_pair_indices(solver), std::vector<std::uint64_t>{i});
    const double d = *solver.evaluate_min_collision_distance_targeted(q, {i});
    EXPECT_NEAR(rows->closest_distance, d, 1e-9);
    if (std::string(c.what).find("penetrating") != std::string::npos) EXPECT_LT(d, 0.0);
    else EXPECT_GT(d, 0.0);
    const Eigen::RowVectorXd fd = distance_rate_fd(solver, q, i);
    EXPECT_LT((rows->C.row(0) - fd).cwiseAbs().maxCoeff(), 1e-5) << rows->C << "\n" << fd;
    // Inside the floor the row demands separation: a positive distance rate.
    if (d < 0.05) {
      EXPECT_GT(rows->lower[0], 0.0);
    }
  }
}

TEST(CollisionRows, MustKeepPairsOverruleTheRowBudget) {
  auto robot = make_spheres(-0.28, -0.07);  // (base, a) 0.02, (base, b) 0.03
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  solver.set_proximity_gated_collision_activation_enabled(false);
  const auto rows = solver.compute_collision_constraint();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->C.rows(), 2);
  EXPECT_NEAR(rows->closest_distance, 0.02, 1e-9);
  const auto& debug = solver.get_last_collision_debug_list();
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_NEAR(debug[0].distance, 0.02, 1e-9);
  EXPECT_NEAR(debug[1].distance, 0.03, 1e-9);
  EXPECT_EQ(Access::collision_row_pair_indices(solver),
            (std::vector<std::uint64_t>{pair_index(*robot, "base_0", "a_0"),
                                        pair_index(*robot, "base_0", "b_0")}));
}

TEST(CollisionRows, GatingDropsPairsBeyondTheActivationReach) {
  auto robot = make_spheres(-0.1, 0.25);  // (base, a) 0.2, (base, b) 0.35
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 2);
  solver.set_collision_constraint_activation_multiplier(5.0);  // margin 0.25: reach 0.30
  solver.enable_sphere_broadphase(false);
  const auto rows = solver.compute_collision_constraint();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->C.rows(), 1);
  EXPECT_NEAR(rows->closest_distance, 0.2, 1e-9);
}

TEST(CollisionRows, LockedPairsGetNoRowAndBadTimeStepsThrow) {
  auto robot = make_spheres(-0.28, 0.5);
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  for (double dt : {0.0, -0.01, std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::infinity()})
    EXPECT_THROW(solver.compute_collision_constraint(dt), std::invalid_argument) << dt;
  Access::one_solve_locked_indices(solver) = {0};  // slider_a moves the only near pair
  EXPECT_FALSE(solver.compute_collision_constraint().has_value());
  Access::one_solve_locked_indices(solver).clear();
  const auto linearized = solver.linearize_collision_velocity_constraint(0.02);
  ASSERT_TRUE(linearized.has_value());
  EXPECT_EQ(linearized->row_dt, 0.02);
  EXPECT_EQ(linearized->C.rows(), 1);
}

TEST(CollisionRows, ReuseAtTheSameConfigurationUntilTheFloorsChange) {
  auto robot = make_spheres(-0.1, 0.1);  // (base, a) 0.2, (base, b) 0.2
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  solver.enable_sphere_broadphase(false);
  // No periodic full scan, and a candidate margin that keeps both pairs measured.
  solver.enable_collision_pair_cache(true, 100, 0.5, 256);
  const auto first = solver.compute_collision_constraint();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(Access::collision_exact_distance_queries(solver), 0u);
  const auto again = solver.compute_collision_constraint();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Access::collision_exact_distance_queries(solver), 0u);
  EXPECT_EQ(again->C, first->C);
  EXPECT_EQ(again->lower, first->lower);

  // A new floor must reach the rows at once, even where the robot stands still.
  ASSERT_TRUE(solver.set_collision_min_distance(0.1));
  const auto raised = solver.compute_collision_constraint();
  ASSERT_TRUE(raised.has_value());
  EXPECT_GT(Access::collision_exact_distance_queries(solver), 0u);
  const double dt = std::max(1e-6, solver.dt());
  EXPECT_NEAR(raised->lower[0], (0.1 + 1e-4 - 0.2) / dt, 1e-9);
  EXPECT_NEAR(first->lower[0], (0.05 + 1e-4 - 0.2) / dt, 1e-9);

  // So must a per-pair minimum distance and the stall handler's new activation margin.
  solver.set_collision_pair_min_distance("base", "a", 0.15, false);
  solver.set_collision_pair_min_distance("base", "b", 0.15, false);
  const auto overridden = solver.compute_collision_constraint();
  ASSERT_TRUE(overridden.has_value());
  EXPECT_NEAR(overridden->lower[0], (0.15 + 1e-4 - 0.2) / dt, 1e-9);
  solver.compute_collision_constraint();
  EXPECT_EQ(Access::collision_exact_distance_queries(solver), 0u);
  solver.enable_stall_handler(0.3);
  solver.compute_collision_constraint();
  EXPECT_GT(Access::collision_exact_distance_queries(solver), 0u);
}

TEST(CollisionRows, RowsOfUnmeasuredPairsUseFreshExactDistances) {
  auto robot = make_spheres(0.1, 0.2);  // (base, a) 0.4, (base, b) 0.3
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 2);
  solver.set_proximity_gated_collision_activation_enabled(false);
  solver.enable_sphere_broadphase(false);
  ASSERT_TRUE(solver.compute_collision_constraint().has_value());
  // A small move: the cached scan culls both row pairs, which keep their rows by hysteresis.
  // Their stored results are stale or, after a post-step evaluation, mere bounds.
  const Eigen::VectorXd q1 = Eigen::Vector2d(0.1, 0.21);
  robot->update_kinematics(q1);
  for (auto& result : robot->collision_data->distance_results) result.min_distance = 0.123;
  const auto rows = solver.compute_collision_constraint();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->C.rows(), 2);
  EXPECT_GT(Access::collision_bound_culled_pairs(solver), 0u);
  const auto& debug = solver.get_last_collision_debug_list();
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_NEAR(debug[0].distance, 0.31, 1e-9);
  EXPECT_NEAR(debug[1].distance, 0.4, 1e-9);
  const double dt = std::max(1e-6, solver.dt());
  EXPECT_NEAR(rows->lower[0], (0.05 + 1e-4 - 0.31) / dt, 1e-9);
}

TEST(CollisionRows, VelocitySolveStopsAtTheMinimumDistance) {
  auto robot = make_spheres(0.0, 0.5);  // (base, a) 0.3
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  auto task = solver.add_frame_task("a", "a", TaskType::FRAME_POSITION);
  task->setTargetPosition(Eigen::Vector3d(0.1, 0.0, 0.0));  // inside the base sphere
  Eigen::VectorXd q = robot->get_current_configuration();
  double smallest = std::numeric_limits<double>::infinity();
  for (int k = 0; k < 200; ++k) {
    const VelocitySolverResult r = solver.solve_velocity(q);
    ASSERT_EQ(r.joint_velocities.size(), 2) << r.status_message;
    q = robot->integrate(q, r.joint_velocities, solver.dt());
    robot->update_kinematics(q);
    smallest = std::min(smallest, *solver.evaluate_min_collision_distance());
  }
  EXPECT_GE(smallest, 0.05 - 1e-6);
  EXPECT_LT(smallest, 0.06);  // it did get there
}

}  // namespace
}  // namespace soravel::test
