// Collision row bounds: the bound table, the stuck push, required and effective floors (override
// latch, non-worsening floors, command floors) and the braking bound.
#include <cmath>

#include "collision/collision_test_support.hpp"

namespace soravel::test {
namespace {

struct BoundsFixture : ::testing::Test {
  std::shared_ptr<RobotModel> robot = make_spheres();
  KinematicsSolver solver{robot};
  std::uint64_t pair = 0;
  void SetUp() override {
    solver.configure_collision_constraint(0.05, {}, {}, true, 1);
    pair = pair_index(*robot, "base_0", "a_0");
  }
};

// dt 0.01, margin 1e-4, required = effective = 0.05, scale 0.2, vmax 0.15.
TEST_F(BoundsFixture, BoundTable) {
  struct Case {
    double d, deadband, lower;
  };
  const Case cases[] = {
      {0.10, 0.0, -4.99},   // approach to just above the floor in one step
      {0.049, 0.0, 0.022},  // inside: scaled recovery
      {0.0, 0.0, 0.15},     // capped at vmax
      {-0.001, 0.0, 0.5},   // penetration: clamped to [0.05, 0.5]
      {0.055, 0.01, 0.0},   // inside the deadband: no approach
      {0.065, 0.01, (0.0501 - 0.065) / 0.01},
  };
  for (const Case& c : cases) {
    solver.set_collision_repulsion_deadband(c.deadband);
    double margin = 0.0;
    const auto [lower, upper] = Access::row_bounds(solver, pair, c.d, 0.01, &margin);
    EXPECT_NEAR(lower, c.lower, 1e-12) << c.d;
    EXPECT_NEAR(upper, (10.0 - 1e-4 + c.d) / 0.01, 1e-9) << c.d;
    EXPECT_NEAR(margin, c.d - 0.05, 1e-15) << c.d;
  }
  // A shallow penetration still separates at 0.05 m/s at least.
  solver.set_collision_repulsion_deadband(0.0);
  EXPECT_NEAR(Access::row_bounds(solver, pair, -1e-5, 10.0).first, 0.05, 1e-15);
}

TEST_F(BoundsFixture, StuckPairGetsTheStrongerPushFromItsTenthComputation) {
  solver.set_collision_recovery_scale(0.01);  // scaled recovery 0.0301 m/s, below the push
  Access::last_joint_velocity_norm(solver) = 0.0;
  for (int k = 1; k <= 12; ++k) {
    const double lower = Access::row_bounds(solver, pair, 0.02, 0.01).first;
    EXPECT_NEAR(lower, k >= 10 ? 0.1 : 0.0301, 1e-12) << k;
  }
  // Moving away resets the count; a moving robot is never stuck.
  EXPECT_NEAR(Access::row_bounds(solver, pair, 0.021, 0.01).first, 0.0291, 1e-12);
  EXPECT_EQ(Access::collision_stuck_counts(solver).at(pair), 1);
  Access::last_joint_velocity_norm(solver) = 1e-3;
  Access::row_bounds(solver, pair, 0.021, 0.01);
  EXPECT_EQ(Access::collision_stuck_counts(solver).count(pair), 0u);
}

TEST_F(BoundsFixture, PendingOverrideLatchesOnceClear) {
  solver.set_collision_pair_min_distance("base", "a", 0.08, true);
  const auto revision = Access::collision_configuration_revision(solver);
  auto [required, effective] = solver.resolve_collision_recovery_distances(pair, 0.07);
  EXPECT_EQ(required, 0.05);
  EXPECT_EQ(Access::pending_collision_pair_min_distance_overrides(solver).size(), 1u);
  std::tie(required, effective) = solver.resolve_collision_recovery_distances(pair, 0.09);
  EXPECT_EQ(required, 0.08);
  EXPECT_EQ(effective, 0.08);
  EXPECT_TRUE(Access::pending_collision_pair_min_distance_overrides(solver).empty());
  EXPECT_EQ(Access::collision_configuration_revision(solver), revision + 1);
  // Latched for good: closer again, the override stays.
  EXPECT_EQ(solver.resolve_collision_recovery_distances(pair, 0.01).first, 0.08);
}

TEST_F(BoundsFixture, NonWorseningAndCommandFloors) {
  solver.set_non_worsening_collision_floor_enabled(true);
  const std::uint64_t other = pair_index(*robot, "base_0", "b_0");
  EXPECT_EQ(solver.resolve_collision_recovery_distances(pair, 0.02).second, 0.005);
  EXPECT_EQ(solver.resolve_collision_recovery_distances(other, 0.06).second, 0.05);
  // Fixed at first sight.
  EXPECT_EQ(solver.resolve_collision_recovery_distances(pair, 0.2).second, 0.005);
  EXPECT_EQ(solver.resolve_collision_recovery_distances(other, 0.0).second, 0.05);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);  // empties the floors
  EXPECT_TRUE(Access::non_worsening_collision_floors(solver).empty());
  solver.set_non_worsening_collision_floor_enabled(false);

  std::vector<double> floors(3, std::numeric_limits<double>::quiet_NaN());
  floors[pair] = 0.052;
  Access::position_step_collision_command_floors(solver) = floors;
  EXPECT_EQ(solver.resolve_collision_recovery_distances(pair, 0.1).second, 0.05);  // no step running
  Access::position_step_depth(solver) = 1;
  EXPECT_NEAR(solver.resolve_collision_recovery_distances(pair, 0.1).second, 0.0519, 1e-15);
  EXPECT_EQ(solver.resolve_collision_recovery_distances(other, 0.1).second, 0.05);  // NaN floor
  solver.enable_acceleration_limits(true);  // command floors apply without acceleration limits only
  EXPECT_EQ(solver.resolve_collision_recovery_distances(pair, 0.1).second, 0.05);
  Access::position_step_depth(solver) = 0;
}

TEST_F(BoundsFixture, BrakingBound) {
  const Eigen::RowVector2d row(1.0, 0.5);
  // Without acceleration limits the bound is left alone.
  EXPECT_EQ(Access::braking(solver, -5.0, 0.02, row, {}, 0.01), -5.0);
  solver.enable_acceleration_limits(true);
  solver.set_acceleration_limits(Eigen::Vector2d(2.0, 2.0));
  // a_n = 2: v_b = sqrt(2 * 2 * 0.0199) - 0.02.
  const double v_b = std::sqrt(4.0 * 0.0199) - 0.02;
  EXPECT_NEAR(v_b, 0.2621, 1e-4);
  EXPECT_NEAR(Access::braking(solver, -5.0, 0.02, row, {}, 0.01), -v_b, 1e-15);
  // Locking joint 0 leaves a_n = 1.
  EXPECT_NEAR(Access::braking(solver, -5.0, 0.02, row, {0}, 0.01),
              -(std::sqrt(2.0 * 0.0199) - 0.01), 1e-15);
  // A tighter bound stays; a margin too small to brake forbids approach; a pair inside its
  // floor (margin <= 0) keeps its recovery bound.
  EXPECT_EQ(Access::braking(solver, -0.1, 0.02, row, {}, 0.01), -0.1);
  EXPECT_EQ(Access::braking(solver, -5.0, 1e-4, row, {}, 0.01), 0.0);
  EXPECT_EQ(Access::braking(solver, 0.02, -0.01, row, {}, 0.01), 0.02);
}

TEST(CollisionBounds, RefusedOutsideAConfiguredConstraint) {
  auto robot = make_spheres();
  KinematicsSolver solver(robot);
  try {
    solver.resolve_collision_recovery_distances(0, 0.1);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "collision recovery distances require a configured constraint");
  }
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  try {
    solver.resolve_collision_recovery_distances(3, 0.1);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "collision recovery pair index is invalid");
  }
}

}  // namespace
}  // namespace soravel::test
