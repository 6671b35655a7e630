// Collision constraint configuration: states, filters written into the model's collision data,
// activation margin rule, per-pair overrides and their latch, cache settings and presets.
#include <algorithm>
#include <cmath>

#include "collision/collision_test_support.hpp"

namespace soravel::test {
namespace {

// Each block starts from its own solver, because settings outlive a reconfigure and an earlier
// block's values would otherwise reach the next one's checks.
TEST(CollisionConfig, FreshSolverAndConfigureClamping) {
  KinematicsSolver solver(make_spheres());
  // -1.0 is the answer while no enabled constraint exists. It is distinct from 0.0, which is
  // accepted below as a real minimum distance.
  EXPECT_EQ(solver.get_collision_min_distance(), -1.0);
  EXPECT_FALSE(solver.get_proximity_gated_collision_activation_enabled());
  EXPECT_EQ(solver.get_collision_constraint_activation_multiplier(), 0.0);
  EXPECT_EQ(solver.get_collision_constraint_activation_margin(), 0.0);
  EXPECT_EQ(solver.get_collision_tuning_mode(), CollisionTuningMode::BALANCED);
  EXPECT_TRUE(solver.get_active_collision_pairs().empty());
  // The key joins the two names with "|" in lexicographic order, so both argument orders give one
  // key. The override maps are keyed this way, which is why a pair can be looked up without
  // knowing its stored order.
  EXPECT_EQ(solver.canonical_pair_key("torso", "hand"), "hand|torso");
  EXPECT_EQ(solver.canonical_pair_key("hand", "torso"), "hand|torso");
  EXPECT_EQ(solver.canonical_pair_key("x", "x"), "x|x");

  // A row budget below one is raised to one: 0 here and -3 below both end as max_constraints 1.
  solver.configure_collision_constraint(0.0, {}, {}, true, 0);
  EXPECT_EQ(solver.get_collision_min_distance(), 0.0);
  EXPECT_EQ(Access::collision_config(solver)->max_constraints, 1);
  solver.configure_collision_constraint(0.0, {}, {}, true, -3);
  EXPECT_EQ(Access::collision_config(solver)->max_constraints, 1);

  KinematicsSolver fresh(make_spheres());
  // The margin is the multiplier times the minimum distance, 5.0 * 0.05 = 0.25. With false as the
  // fourth argument, each pair's distance request has nearest points off but keeps the signed
  // distance.
  fresh.configure_collision_constraint(0.05, {}, {}, false, 2);
  EXPECT_DOUBLE_EQ(fresh.get_collision_constraint_activation_margin(), 0.25);
  EXPECT_EQ(fresh.get_collision_constraint_activation_multiplier(), 5.0);
  EXPECT_TRUE(fresh.get_proximity_gated_collision_activation_enabled());
  EXPECT_EQ(fresh.get_active_collision_pairs().size(), 3u);
  EXPECT_EQ(fresh.get_sphere_broadphase().entries.size(), 3u);
  for (const auto& request : fresh.robot()->collision_data->distance_requests) {
    EXPECT_FALSE(request.enable_nearest_points);
    EXPECT_TRUE(request.enable_signed_distance);
  }
  // Without configure_stall_handler, configuring sets the handler's collision defaults.
  EXPECT_EQ(fresh.stall_handler_threshold(), 3);
  EXPECT_EQ(fresh.stall_handler_restore_rate(), 0.2);
  EXPECT_EQ(fresh.stall_handler_floor_fraction(), 0.0);

  // The margin follows the multiplier at once, without a reconfigure: 0.0 * 0.05 = 0. A negative
  // multiplier is clamped to zero, so the margin cannot turn negative.
  fresh.set_collision_constraint_activation_multiplier(0.0);
  EXPECT_EQ(fresh.get_collision_constraint_activation_margin(), 0.0);
  fresh.set_collision_constraint_activation_multiplier(-2.0);
  EXPECT_EQ(fresh.get_collision_constraint_activation_multiplier(), 0.0);

  KinematicsSolver explicit_stall(make_spheres());
  // The order matters here: the handler is set up by hand first, and the later configure must
  // leave its threshold at 7 instead of writing the default 3 checked above.
  explicit_stall.configure_stall_handler(7, 0.01, 0.5);
  explicit_stall.configure_collision_constraint(0.05, {}, {}, true, 1);
  EXPECT_EQ(explicit_stall.stall_handler_threshold(), 7);
}

// A refused configure must leave the solver as it was: no configuration stored, not even a
// disabled one, and no new revision. Code that compares revisions would otherwise see a change
// that never took place.
TEST(CollisionConfig, NoGeometryIsRefusedBeforeAnyChange) {
  // One file's only collision mesh is missing; the other has no collision element at all.
  for (const char* file : {"missing_mesh.urdf", "no_geometry.urdf"}) {
    // Both files run through the same checks, so the trace names the one that failed.
    SCOPED_TRACE(file);
    auto robot =
        std::make_shared<RobotModel>(std::string(SORAVEL_TEST_DATA_DIR) + "/model/" + file);
    // The rest means nothing on a model that has geometry, so a wrong fixture ends the test here.
    ASSERT_FALSE(robot->has_collision_geometry());
    KinematicsSolver solver(robot);
    const auto revision = Access::collision_configuration_revision(solver);
    try {
      solver.configure_collision_constraint(0.05, {}, {}, true, 1);
      ADD_FAILURE() << "configure without geometry must throw";
    } catch (const std::runtime_error& e) {
      // The fixed sentence first, then what to check.
      EXPECT_EQ(std::string(e.what()).rfind("Collision geometry is not available for this robot model. Check ", 0), 0u)
          << e.what();
    }
    // The second way to add a constraint refuses with the same exception type, and the checks
    // after it cover both calls.
    EXPECT_THROW(solver.add_collision_constraint({}, 0.05), std::runtime_error);
    EXPECT_FALSE(Access::collision_config(solver).has_value());
    EXPECT_EQ(Access::collision_configuration_revision(solver), revision);
    // Override calls without geometry do nothing; the broadphase stays empty.
    solver.set_collision_pair_min_distance("", "", 0.1, false);
    // Enabling the broadphase does not throw on such a model; it just has nothing to build volumes
    // from.
    solver.enable_sphere_broadphase(true);
    EXPECT_TRUE(solver.get_sphere_broadphase().entries.empty());
    EXPECT_TRUE(solver.get_collision_pair_min_distance_overrides().empty());
    EXPECT_EQ(Access::collision_configuration_revision(solver), revision);
  }
}

// The margin is computed from the larger of the minimum distance and the handler's nominal
// distance. After the minimum drops to 0.02 the margin is 5.0 * 0.08 = 0.4, not 5.0 * 0.02 = 0.1,
// while the getter still reports the 0.02 that was set.
TEST(CollisionConfig, StallHandlerNominalDistanceRaisesTheMargin) {
  KinematicsSolver solver(make_spheres());
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  solver.enable_stall_handler(0.08);
  ASSERT_TRUE(solver.set_collision_min_distance(0.02));
  EXPECT_DOUBLE_EQ(solver.get_collision_min_distance(), 0.02);
  EXPECT_DOUBLE_EQ(solver.get_collision_constraint_activation_margin(), 0.4);
}

// The filters are written into the collision data of the robot that the test and the solver share,
// so the test can read the result on the model itself. Each configure replaces the earlier filters
// instead of adding to them.
TEST(CollisionConfig, FiltersWriteTheModelsActivePairs) {
  auto robot = make_spheres();
  KinematicsSolver solver(robot);
  const std::uint64_t base_a = pair_index(*robot, "base_0", "a_0");
  solver.configure_collision_constraint(0.05, {{"a_0", "base_0"}}, {}, true, 1);
  const auto active = solver.get_active_collision_pairs();
  ASSERT_EQ(active.size(), 1u);
  // Comparing canonical keys keeps the check independent of the order in which the pair's two
  // names are reported.
  EXPECT_EQ(solver.canonical_pair_key(active[0].first, active[0].second), "a_0|base_0");
  for (std::uint64_t k = 0; k < 3; ++k)
    EXPECT_EQ(robot->collision_data->pair_active(k), k == base_a) << k;
  // Every collision query of the shared model now skips the rejected pairs.
  EXPECT_TRUE(std::isinf(robot->compute_collision_distances()[pair_index(*robot, "base_0", "b_0")]));
  // This query answers by object names and has to agree with the active flags written above.
  EXPECT_TRUE(solver.collision_pair_allowed("base_0", "a_0"));
  EXPECT_FALSE(solver.collision_pair_allowed("base_0", "b_0"));

  // Listed in both: rejected.
  solver.configure_collision_constraint(0.05, {{"a_0", "base_0"}}, {{"base_0", "a_0"}}, true, 1);
  // The exclusion names the pair in the opposite order to the inclusion and still wins, so both
  // lists match regardless of order.
  EXPECT_TRUE(solver.get_active_collision_pairs().empty());
  EXPECT_FALSE(solver.collision_pair_allowed("a_0", "base_0"));

  // Exclusions alone; a reconfigure reactivates every other pair.
  solver.configure_collision_constraint(0.05, {}, {{"b_0", "a_0"}}, true, 1);
  // Three pairs less the excluded one leave two. The pair base_0 and b_0, switched off by the
  // first configure, is active again.
  EXPECT_EQ(solver.get_active_collision_pairs().size(), 2u);
  EXPECT_FALSE(robot->collision_data->pair_active(pair_index(*robot, "a_0", "b_0")));
  EXPECT_TRUE(robot->collision_data->pair_active(pair_index(*robot, "base_0", "b_0")));

  solver.clear_collision_constraint();
  EXPECT_EQ(solver.get_collision_min_distance(), -1.0);
  EXPECT_TRUE(solver.get_active_collision_pairs().empty());
  // With no enabled constraint a pair is not allowed, even one the last filters admitted.
  EXPECT_FALSE(solver.collision_pair_allowed("base_0", "a_0"));
  // Cleared means disabled, not forgotten: the gating getters still answer.
  EXPECT_TRUE(solver.get_proximity_gated_collision_activation_enabled());
}

// The configuration revision rises by one for each call that changes something. Configure, the new
// minimum distance, the first floor switch and the clear make four; the repeated switch adds none.
TEST(CollisionConfig, RevisionsAndCachesMoveWithTheConfiguration) {
  KinematicsSolver solver(make_spheres());
  const auto revision = Access::collision_configuration_revision(solver);
  const auto cache_revision = Access::collision_validation_cache_revision(solver);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  EXPECT_EQ(Access::collision_configuration_revision(solver), revision + 1);
  EXPECT_EQ(Access::collision_validation_cache_revision(solver), cache_revision + 1);
  solver.set_collision_min_distance(0.04);
  solver.set_non_worsening_collision_floor_enabled(true);
  solver.set_non_worsening_collision_floor_enabled(true);  // unchanged: no revision
  solver.clear_collision_constraint();
  EXPECT_EQ(Access::collision_configuration_revision(solver), revision + 4);
  // Without an enabled constraint the setter returns false and stores nothing, so the revision
  // stays at +4.
  EXPECT_FALSE(solver.set_collision_min_distance(0.04));
  EXPECT_EQ(Access::collision_configuration_revision(solver), revision + 4);
}

// Link names match geometry objects whose parent frame's name CONTAINS them: "" matches every
// object and "a" also matches the frame "base".
TEST(CollisionConfig, PairOverridesMatchParentFramesBySubstring) {
  auto robot = make_spheres();
  KinematicsSolver solver(robot);
  solver.set_collision_pair_min_distance("", "", 0.07, false);
  auto overrides = solver.get_collision_pair_min_distance_overrides();
  EXPECT_EQ(overrides.size(), 3u);
  // Clearing matches names by the same substring rule, so the empty names remove all three
  // overrides at once.
  solver.clear_collision_pair_min_distance("", "");
  EXPECT_TRUE(solver.get_collision_pair_min_distance_overrides().empty());

  // "a" names the frames a and base, "b" the frames b and base: all three pairs match.
  solver.set_collision_pair_min_distance("a", "b", 0.07, false);
  EXPECT_EQ(solver.get_collision_pair_min_distance_overrides().size(), 3u);
  solver.clear_collision_pair_min_distance("", "");

  // A name no geometry's frame holds is refused and changes nothing, the revision included.
  const auto revision = Access::collision_configuration_revision(solver);
  // The refusal is for a name that matches no geometry at all. Two names that match but form no
  // pair are accepted, as the calls below show.
  EXPECT_THROW(solver.set_collision_pair_min_distance("wrist", "base", 0.07, false),
               std::invalid_argument);
  EXPECT_TRUE(solver.get_collision_pair_min_distance_overrides().empty());
  EXPECT_EQ(Access::collision_configuration_revision(solver), revision);

  // Names that match geometry but form no pair between them add nothing.
  solver.set_collision_pair_min_distance("base", "base", 0.1, true);
  EXPECT_TRUE(solver.get_collision_pair_min_distance_overrides().empty());
  // With true as the last argument the override waits in the pending map until the pair is
  // measured far enough apart to meet it. The getter lists pending overrides as well as active
  // ones, hence the one entry found below.
  solver.set_collision_pair_min_distance("base", "b", 0.1, true);
  // "b" matches base too, but base_0 pairs with itself nowhere: the one match is base_0-b_0.
  overrides = solver.get_collision_pair_min_distance_overrides();
  ASSERT_EQ(overrides.size(), 1u);
  // "b_0" sorts before "base_0" because the underscore comes before the letter "a" in ASCII.
  EXPECT_EQ(overrides[0].first, "b_0|base_0");
  EXPECT_EQ(Access::pending_collision_pair_min_distance_overrides(solver).count("b_0|base_0"), 1u);
  solver.set_collision_pair_min_distance("base", "b", 0.1, false);  // moves it to the active map
  EXPECT_TRUE(Access::pending_collision_pair_min_distance_overrides(solver).empty());
  // A pair's override sits in one map at a time: setting it again with false takes it out of the
  // pending map and puts it into force at once.
  EXPECT_EQ(Access::collision_pair_min_distance_overrides(solver).at("b_0|base_0"), 0.1);

  // Overrides survive clear and configure.
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  solver.clear_collision_constraint();
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  // The count is still one, so reconfiguring neither drops the override nor adds a second entry
  // for the pair.
  EXPECT_EQ(solver.get_collision_pair_min_distance_overrides().size(), 1u);
}

TEST(CollisionConfig, CacheSettingsBudgetAndPresets) {
  KinematicsSolver solver(make_spheres());
  // Out-of-range settings are clamped, not refused: the refresh interval 0 becomes 1, the margin
  // -1.0 becomes 0.0 and the candidate limit 0 becomes 1.
  solver.enable_collision_pair_cache(true, 0, -1.0, 0);
  EXPECT_EQ(Access::collision_pair_cache_full_refresh_interval(solver), 1);
  EXPECT_EQ(Access::collision_pair_cache_candidate_distance_margin(solver), 0.0);
  EXPECT_EQ(Access::collision_pair_cache_max_cached_candidates(solver), 1);
  // NaN compares false with every number, so it needs its own check beside the negative case; it
  // also ends as 0.0.
  solver.enable_collision_pair_cache(true, 3, std::nan(""), 4);
  EXPECT_EQ(Access::collision_pair_cache_candidate_distance_margin(solver), 0.0);
  solver.set_collision_refinement_time_budget_us(-5);
  EXPECT_EQ(solver.get_collision_refinement_time_budget_us(), 0);

  // A preset before any configure creates a disabled configuration whose gating and
  // multiplier the later configure keeps.
  solver.set_collision_tuning_mode(CollisionTuningMode::SPEED);
  ASSERT_TRUE(Access::collision_config(solver).has_value());
  EXPECT_FALSE(Access::collision_config(solver)->enabled);
  EXPECT_EQ(solver.get_collision_min_distance(), -1.0);
  EXPECT_EQ(solver.get_collision_refinement_time_budget_us(), 300);
  EXPECT_EQ(Access::collision_pair_cache_full_refresh_interval(solver), 100);
  solver.configure_collision_constraint(0.04, {}, {}, true, 1);
  // The preset's 3.0 survives in place of the usual 5.0, so the margin is 3.0 * 0.04 = 0.12.
  EXPECT_EQ(solver.get_collision_constraint_activation_multiplier(), 3.0);
  EXPECT_DOUBLE_EQ(solver.get_collision_constraint_activation_margin(), 0.12);

  // Switching presets on a configured solver takes effect directly: gating goes off, the
  // multiplier and with it the margin fall to zero, and the pair cache, time budget and broadphase
  // are reset without another configure.
  solver.set_collision_tuning_mode(CollisionTuningMode::PRECISE);
  EXPECT_EQ(solver.get_collision_tuning_mode(), CollisionTuningMode::PRECISE);
  EXPECT_FALSE(solver.get_proximity_gated_collision_activation_enabled());
  EXPECT_EQ(solver.get_collision_constraint_activation_multiplier(), 0.0);
  EXPECT_EQ(solver.get_collision_constraint_activation_margin(), 0.0);
  EXPECT_FALSE(Access::collision_pair_cache_enabled(solver));
  EXPECT_EQ(Access::collision_pair_cache_full_refresh_interval(solver), 20);
  EXPECT_EQ(solver.get_collision_refinement_time_budget_us(), 0);
  EXPECT_FALSE(solver.sphere_broadphase_enabled());
  // Switching off keeps the built volumes.
  EXPECT_EQ(solver.get_sphere_broadphase().entries.size(), 3u);

  // A value outside the named modes is handled as SPEED. Coming from PRECISE makes this visible,
  // since the budget has to go from 0 back to 300 and the broadphase from off to on.
  solver.set_collision_tuning_mode(static_cast<CollisionTuningMode>(7));  // applies SPEED
  EXPECT_EQ(solver.get_collision_refinement_time_budget_us(), 300);
  EXPECT_TRUE(solver.sphere_broadphase_enabled());
}

// Switched off before the configure, the broadphase stays empty, whereas a configure with default
// settings fills it. Enabling it afterwards builds the volumes on the spot, with no second
// configure needed.
TEST(CollisionConfig, BroadphaseIsBuiltOnceWhenFirstEnabled) {
  KinematicsSolver solver(make_spheres());
  solver.enable_sphere_broadphase(false);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  EXPECT_TRUE(solver.get_sphere_broadphase().entries.empty());
  solver.enable_sphere_broadphase(true);
  EXPECT_EQ(solver.get_sphere_broadphase().entries.size(), 3u);
}

}  // namespace
}  // namespace soravel::test
