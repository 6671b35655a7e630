// The pair scan: full and cached scans, the cache bound and broadphase culls, braking samples
// under acceleration limits, and the time budget.
#include <algorithm>

#include "collision/collision_test_support.hpp"

namespace soravel::test {
namespace {

struct ScanCounts {
  std::size_t considered, exact, bound_culled, sphere_culled;
};
ScanCounts counts(KinematicsSolver& s) {
  return {Access::collision_pairs_considered(s), Access::collision_exact_distance_queries(s),
          Access::collision_bound_culled_pairs(s), Access::collision_sphere_culled_pairs(s)};
}
void reset_counts(KinematicsSolver& s) {
  Access::collision_pairs_considered(s) = 0;
  Access::collision_exact_distance_queries(s) = 0;
  Access::collision_bound_culled_pairs(s) = 0;
  Access::collision_sphere_culled_pairs(s) = 0;
}

TEST(CollisionScan, FullAndCachedScanInterval) {
  auto robot = make_spheres();
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);

  solver.enable_collision_pair_cache(false, 5, 0.05, 256);
  for (int k = 0; k < 3; ++k) {
    Access::scan(solver);
    EXPECT_TRUE(Access::last_collision_scan_was_full(solver)) << k;
  }

  solver.enable_collision_pair_cache(true, 5, 0.05, 256);
  for (int k = 1; k <= 7; ++k) {
    reset_counts(solver);
    const auto scan = Access::scan(solver);
    const bool full = k == 1 || k == 7;
    EXPECT_EQ(Access::last_collision_scan_was_full(solver), full) << k;
    // Far pairs never reach the exact query: the broadphase bound of spheres is their distance.
    EXPECT_EQ(counts(solver).exact, 1u) << k;
    EXPECT_EQ(counts(solver).sphere_culled, full ? 2u : 0u) << k;
    ASSERT_EQ(scan.evaluated.size(), 1u);
    EXPECT_EQ(scan.evaluated[0].second, pair_index(*robot, "base_0", "b_0"));
    EXPECT_NEAR(Access::last_collision_min_distance(solver), 0.1, 1e-12);
  }
  EXPECT_EQ(Access::collision_candidate_pair_indices(solver),
            std::vector<std::uint64_t>{pair_index(*robot, "base_0", "b_0")});
}

TEST(CollisionScan, CachedMeasurementCullsAnUnmovedPair) {
  auto robot = make_spheres();
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  solver.enable_sphere_broadphase(false);
  Access::scan(solver);  // full: every pair measured and cached
  EXPECT_EQ(counts(solver).exact, 3u);
  const std::uint64_t base_a = pair_index(*robot, "base_0", "a_0");
  Access::collision_row_pair_indices(solver) = {base_a};
  reset_counts(solver);
  Access::scan(solver);
  // (base, a) measured at 0.3 with unmoved frames: bound 0.295 > 0.1 culls it; (base, b) at
  // 0.1 has bound 0.095 and is measured again.
  EXPECT_FALSE(Access::last_collision_scan_was_full(solver));
  const ScanCounts c = counts(solver);
  EXPECT_EQ(c.considered, 2u);
  EXPECT_EQ(c.exact, 1u);
  EXPECT_EQ(c.bound_culled, 1u);
  EXPECT_EQ(c.sphere_culled, 0u);
}

TEST(CollisionScan, UnconfiguredScanMeasuresEveryActivePair) {
  auto robot = make_spheres();
  KinematicsSolver solver(robot);
  const auto scan = Access::scan(solver);
  EXPECT_EQ(counts(solver).exact, 3u);
  EXPECT_TRUE(scan.evaluated.empty());
  ASSERT_TRUE(scan.closest.has_value());
  EXPECT_EQ(*scan.closest, pair_index(*robot, "base_0", "b_0"));
}

// Under the predictive flag a skip must hold over the whole braking motion.
TEST(CollisionScan, BrakingSamplesGuardEverySkip) {
  struct Case {
    const char* what;
    bool broadphase;
    Eigen::Vector2d limits, velocity;
    std::size_t exact;
  };
  const Case cases[] = {
      {"moving away", true, {1.0, 1.0}, {0.1, 0.0}, 1},
      {"broadphase off", false, {1.0, 1.0}, {0.1, 0.0}, 3},
      {"a joint that cannot brake", true, {0.0, 1.0}, {0.5, 0.0}, 3},
      {"braking through the base", true, {1.0, 1.0}, {-1.0, 0.0}, 3},
      {"standing still", true, {1.0, 1.0}, {0.0, 0.0}, 1},
      // Braking would take tens of thousands of steps: no skip rather than that many samples.
      {"a horizon too long to sample", true, {1e-3, 1.0}, {0.5, 0.0}, 3},
  };
  for (const Case& c : cases) {
    auto robot = make_spheres();
    KinematicsSolver solver(robot);
    solver.enable_sphere_broadphase(c.broadphase);
    solver.configure_collision_constraint(0.05, {}, {}, true, 1);
    solver.enable_acceleration_limits(true);
    solver.set_acceleration_limits(c.limits);
    Access::previous_joint_velocities(solver) = c.velocity;
    Access::scan(solver, 0.01, true);
    EXPECT_EQ(counts(solver).exact, c.exact) << c.what;
    EXPECT_EQ(robot->get_current_configuration(), Eigen::Vector2d::Zero()) << c.what;
  }
}

TEST(CollisionScan, BudgetStopsACachedScanNearestFirst) {
  constexpr int kSpheres = 40;
  auto robot = make_sphere_row(kSpheres);
  robot->update_configuration(Eigen::VectorXd::Zero(kSpheres - 1));
  const std::size_t pairs = robot->collision_model->collision_pairs.size();
  ASSERT_EQ(pairs, static_cast<std::size_t>(kSpheres * (kSpheres - 1) / 2));
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.0, {}, {}, true, 1);
  solver.enable_collision_pair_cache(true, 5, 10.0, 1000);  // every pair stays a candidate
  // A budget that never runs out: the scans measure every candidate (without a budget they
  // leave the pairs a bound keeps beyond the one row's reach unmeasured).
  solver.set_collision_refinement_time_budget_us(1 << 30);
  Access::scan(solver);
  ASSERT_EQ(Access::collision_candidate_pair_indices(solver).size(), pairs);
  EXPECT_FALSE(Access::collision_budget_exhausted(solver));

  // Within its budget, a cached scan measures every candidate.
  reset_counts(solver);
  Access::scan(solver);
  EXPECT_EQ(counts(solver).exact, pairs);

  solver.set_collision_refinement_time_budget_us(1);
  reset_counts(solver);
  const auto scan = Access::scan(solver);
  EXPECT_FALSE(Access::last_collision_scan_was_full(solver));
  EXPECT_TRUE(Access::collision_budget_exhausted(solver));
  EXPECT_LT(counts(solver).exact, pairs);
  // Visited nearest first (all pairs are cached and nothing moved).
  for (std::size_t k = 1; k < scan.evaluated.size(); ++k)
    EXPECT_LE(scan.evaluated[k - 1].first, scan.evaluated[k].first + 1e-15);
}

TEST(CollisionScan, BudgetOrderPutsMeasuredPairsFirst) {
  auto robot = make_spheres();
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  auto& cached = Access::collision_pair_cached(solver);
  auto& distance = Access::collision_pair_cached_distance(solver);
  cached = {0, 1, 1};
  distance = {0.01, 0.2, 0.2};
  EXPECT_TRUE(Access::pair_less(solver, 1, 0));   // measured before unmeasured
  EXPECT_FALSE(Access::pair_less(solver, 0, 1));
  EXPECT_TRUE(Access::pair_less(solver, 1, 2));   // equal distances: by index
  EXPECT_FALSE(Access::pair_less(solver, 2, 1));
  distance[2] = 0.1;
  EXPECT_TRUE(Access::pair_less(solver, 2, 1));   // nearer first
  EXPECT_FALSE(Access::pair_less(solver, 1, 1));
}

}  // namespace
}  // namespace soravel::test
