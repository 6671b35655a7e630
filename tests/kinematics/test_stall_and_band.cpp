// The stall handler (relaxing and restoring the collision minimum distance) and the elastic band
// (widening the position limits of joints that block the primary task), driven by hand-made
// solve results.
#include <cmath>
#include <limits>
#include <vector>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

// Used both as an unusable setting and as the distance of a pair that has no usable measurement.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Stands for a pair distance that must not count as finite and for a widening without an upper
// bound, which the band refuses.
constexpr double kInf = std::numeric_limits<double>::infinity();

VelocitySolverResult outcome(double speed, SolverStatus status = SolverStatus::SUCCESS,
                             std::vector<int> saturated = {}) {
  // Only joint 3 moves, so the norm of the velocity equals the absolute value of the given speed.
  // Against the default stall threshold of 1e-5, a speed of 0 counts as stalled and 0.1 as moving.
  VelocitySolverResult r;
  r.status = status;
  r.joint_velocities = Eigen::VectorXd::Zero(7);
  r.joint_velocities[3] = speed;
  r.saturated_joints = std::move(saturated);
  return r;
}

// Feeds the handler with made-up results and pair distances, so no solve has to run. The usual
// order is to enable the handler, set the pairs and then pass in results, because each update
// reads the pairs that are stored at that moment.
class StallHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    KinematicsSolver::CollisionConstraintConfig config;
    config.min_distance = 0.05;
    config.activation_multiplier = 5.0;
    Access::collision_config(s) = config;
  }
  // Replaces the whole list, so a test only has to name the distances it needs for its next
  // updates.
  void pairs(std::vector<double> distances) {
    auto& list = Access::last_collision_debug_list(s);
    list.clear();
    for (const double d : distances) {
      KinematicsSolver::CollisionDebugInfo info;
      info.distance = d;
      list.push_back(info);
    }
  }
  // With the default threshold of 5, five of these solves make one burst. The handler may act in
  // the middle of the loop when n is larger or the count did not start at zero.
  void stalled_solves(int n, std::vector<int> saturated = {}) {
    for (int i = 0; i < n; ++i) s.stall_handler_update(outcome(0.0, SolverStatus::SUCCESS, saturated));
  }
  // This is the distance the collision configuration holds. It can differ from the handler's own
  // current distance, which may become negative.
  double collision_min_distance() { return Access::collision_config(s)->min_distance; }

  KinematicsSolver s{make_arm()};
};

TEST_F(StallHandler, EnableDisableAndConfigure) {
  EXPECT_FALSE(s.stall_handler_enabled());
  // Each argument is limited separately: the threshold is at least 1, the restore rate at least 0,
  // and the floor fraction stays within 0 to 1.
  s.configure_stall_handler(0, -1.0, 2.0);
  EXPECT_EQ(s.stall_handler_threshold(), 1);
  EXPECT_EQ(s.stall_handler_restore_rate(), 0.0);
  EXPECT_EQ(s.stall_handler_floor_fraction(), 1.0);
  EXPECT_TRUE(Access::stall_handler(s).configured);
  EXPECT_FALSE(s.stall_handler_enabled()) << "configuring does not enable";
  s.configure_stall_handler(4, kNaN, -0.5);
  EXPECT_EQ(s.stall_handler_restore_rate(), 0.0);
  EXPECT_EQ(s.stall_handler_floor_fraction(), 0.0);
  s.configure_stall_handler(4, 0.01, kNaN);
  EXPECT_EQ(s.stall_handler_floor_fraction(), 0.0) << "NaN keeps the stored fraction";

  // A new solver is needed for each value, because enabling a handler that is already on keeps its
  // current distance.
  for (const double bad : {-3.0, kNaN}) {
    KinematicsSolver fresh(make_arm());
    fresh.enable_stall_handler(bad);
    EXPECT_TRUE(fresh.stall_handler_enabled());
    EXPECT_EQ(Access::stall_handler(fresh).nominal_min_distance, 0.0) << bad;
    EXPECT_EQ(fresh.stall_handler_current_min_distance(), 0.0) << bad;
  }

  // Margin = multiplier x max(nominal, collision minimum distance).
  s.enable_stall_handler(0.08);
  // The nominal 0.08 is larger than the collision distance of 0.05, so the margin is 5 x 0.08 =
  // 0.4.
  EXPECT_DOUBLE_EQ(Access::collision_config(s)->activation_margin, 0.4);
  auto& h = Access::stall_handler(s);
  h.current_min_distance = 0.03;
  h.consecutive_stall_steps = 2;
  s.enable_stall_handler(0.08 + 5e-9);
  EXPECT_EQ(h.nominal_min_distance, 0.08) << "a change within 1e-8 is ignored";
  // This change is large enough to count. The nominal value falls below the collision distance of
  // 0.05, which now decides the margin: 5 x 0.05 = 0.25.
  s.enable_stall_handler(0.02);
  EXPECT_EQ(h.nominal_min_distance, 0.02);
  EXPECT_EQ(s.stall_handler_current_min_distance(), 0.03) << "enabling again keeps the relaxed state";
  EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 2);
  EXPECT_DOUBLE_EQ(Access::collision_config(s)->activation_margin, 0.25);

  // The handler counts as relaxed while its current distance lies below the nominal one. At 0.03
  // it needs this larger nominal value before there is anything for disabling to undo.
  h.nominal_min_distance = 0.05;
  EXPECT_TRUE(s.stall_handler_is_relaxed());
  s.disable_stall_handler();
  EXPECT_FALSE(s.stall_handler_enabled());
  EXPECT_FALSE(s.stall_handler_is_relaxed());
  EXPECT_EQ(collision_min_distance(), 0.05);
  EXPECT_EQ(s.stall_handler_current_min_distance(), 0.05);
  EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 0);
  s.disable_stall_handler();  // off: nothing
  EXPECT_FALSE(s.stall_handler_enabled());
}

TEST_F(StallHandler, OffHandlerIgnoresSolves) {
  // The pair is well inside the minimum distance and ten solves are twice the threshold, so only
  // the handler being off explains the lack of a reaction.
  pairs({0.01});
  stalled_solves(10);
  EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 0);
  EXPECT_EQ(collision_min_distance(), 0.05);
}

TEST_F(StallHandler, BurstsOfStalledSolvesRelaxInSteps) {
  s.enable_stall_handler(0.05);
  // Each row: the closest pair during a burst of five stalled solves, and the distance after it.
  struct Row {
    // The rows share one handler and build on each other, so their order matters.
    double pair;
    double expected;
  };
  // One burst lowers the distance by 0.1 x 0.05 = 0.005. In the fourth row the pair at 0.04 is
  // already farther away than the current 0.035, so nothing changes. The last row would reach
  // 0.010 but is held at the floor of 0.015.
  const Row rows[] = {
      {0.04, 0.045}, {0.04, 0.040}, {0.039, 0.035},
      {0.04, 0.035},  // the pair is no longer within the effective distance
      {0.01, 0.030}, {0.01, 0.025}, {0.01, 0.020}, {0.01, 0.015},
      {0.01, 0.015},  // floor 0.3 x 0.05
  };
  for (const Row& row : rows) {
    // The closest finite pair decides, wherever it stands in the list; the NaN entry is skipped.
    pairs({0.2, row.pair, kNaN});
    stalled_solves(4);
    EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 4);
    stalled_solves(1);
    EXPECT_NEAR(s.stall_handler_current_min_distance(), row.expected, 1e-12) << row.pair;
    EXPECT_NEAR(collision_min_distance(), row.expected, 1e-12);
    // A full burst uses up the count even when the distance did not move, as in the fourth and
    // last rows.
    EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 0);
  }
  EXPECT_TRUE(s.stall_handler_is_relaxed());
}

TEST_F(StallHandler, SolvesInsideAPositionStepReadTheCallCountWithoutMovingIt) {
  // The position step counts one per stalled call; its solves relax on that count but neither
  // add to it nor clear it.
  s.enable_stall_handler(0.05);
  auto& h = Access::stall_handler(s);
  // A depth above zero tells the handler that the solve belongs to a running position step.
  Access::position_step_depth(s) = 1;
  pairs({0.04});
  // Seven stalled solves would pass the threshold outside a position step; here they leave no
  // count behind.
  stalled_solves(7);
  EXPECT_EQ(h.consecutive_stall_steps, 0);
  s.stall_handler_update(outcome(0.1, SolverStatus::INFEASIBLE));
  h.consecutive_stall_steps = 3;
  pairs({0.2});
  s.stall_handler_update(outcome(0.1));  // a moving solve far from every pair
  s.stall_handler_update(outcome(0.1, SolverStatus::INFEASIBLE));
  EXPECT_EQ(h.consecutive_stall_steps, 3);
  EXPECT_EQ(s.stall_handler_current_min_distance(), 0.05);
  // At the threshold a single stalled solve relaxes by one step, from 0.05 to 0.045. Relaxing is
  // the one case in this test where a solve inside the position step clears the count.
  h.consecutive_stall_steps = 5;  // five stalled calls
  pairs({0.04});
  stalled_solves(1);
  EXPECT_NEAR(s.stall_handler_current_min_distance(), 0.045, 1e-12);
  EXPECT_EQ(h.consecutive_stall_steps, 0);
  // Back outside the position step, each stalled solve adds one again.
  Access::position_step_depth(s) = 0;
  stalled_solves(2);
  EXPECT_EQ(h.consecutive_stall_steps, 2);
}

TEST_F(StallHandler, PenetratingPairRelaxesBelowItAndSaturationOnlyResets) {
  s.enable_stall_handler(0.05);
  pairs({0.03, -0.01});
  // Joint 2 is reported as saturated, so the stall is not put down to the collision distance. The
  // count still starts over at the threshold.
  stalled_solves(5, {2});
  EXPECT_EQ(s.stall_handler_current_min_distance(), 0.05) << "saturated joints: no relaxation";
  EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 0);
  // For a penetrating pair the distance goes straight to the clearance below it: -0.01 - 0.02 =
  // -0.03. The usual step and the floor of 0.015 do not apply.
  stalled_solves(5);
  EXPECT_NEAR(s.stall_handler_current_min_distance(), -0.03, 1e-12);
  EXPECT_EQ(collision_min_distance(), 0.0) << "the collision rows never use a negative distance";
  EXPECT_TRUE(s.stall_handler_is_relaxed());
}

TEST_F(StallHandler, DebugRecordStandsInForAListWithoutFiniteDistances) {
  s.enable_stall_handler(0.05);
  pairs({kInf, kNaN});
  KinematicsSolver::CollisionDebugInfo closest;
  closest.distance = -0.005;
  // With no finite entry in the list the single record is used instead, and the result is -0.005 -
  // 0.02 = -0.025.
  Access::last_collision_debug(s) = closest;
  stalled_solves(5);
  EXPECT_NEAR(s.stall_handler_current_min_distance(), -0.025, 1e-12);

  pairs({0.2});  // a finite list wins over the record
  // Put back to the nominal value, so that a relaxation caused by the old record, which is still
  // stored, would be visible.
  Access::stall_handler(s).current_min_distance = 0.05;
  stalled_solves(5);
  EXPECT_EQ(s.stall_handler_current_min_distance(), 0.05);
}

TEST_F(StallHandler, MovingSolvesRestoreAndResetTheCount) {
  s.enable_stall_handler(0.05);
  auto& h = Access::stall_handler(s);
  // The gap to the nominal distance is 0.005, so the first step is 0.0005, larger than the minimum
  // step of 0.00025. The next gap of 0.0045 gives 0.00045.
  h.current_min_distance = 0.045;
  pairs({0.1});
  // step = max(0.1 x gap, 0.005 x 0.05), capped at min(nominal, 0.1 - 0.02).
  s.stall_handler_update(outcome(0.1));
  EXPECT_NEAR(s.stall_handler_current_min_distance(), 0.0455, 1e-12);
  EXPECT_NEAR(collision_min_distance(), 0.0455, 1e-12);
  s.stall_handler_update(outcome(0.1));
  EXPECT_NEAR(s.stall_handler_current_min_distance(), 0.04595, 1e-12);
  // Steps that only shrink with the gap would never quite arrive. Once the gap is below 0.0025 the
  // minimum step takes over, and the nominal distance is reached after about fifteen more solves.
  for (int i = 0; i < 200; ++i) s.stall_handler_update(outcome(0.1));
  EXPECT_NEAR(s.stall_handler_current_min_distance(), 0.05, 1e-12);
  EXPECT_FALSE(s.stall_handler_is_relaxed());

  // The restoration never comes closer than the clearance below the nearest pair.
  h.current_min_distance = 0.02;
  // The cap is 0.0415 - 0.02 = 0.0215. A step of a tenth of the gap would lead to 0.023, so the
  // cap cuts it short.
  pairs({0.0415});
  s.stall_handler_update(outcome(0.1));
  EXPECT_NEAR(s.stall_handler_current_min_distance(), 0.0215, 1e-12);
  s.stall_handler_update(outcome(0.1));
  EXPECT_NEAR(s.stall_handler_current_min_distance(), 0.0215, 1e-12) << "unchanged at the cap";
  pairs({0.03});
  s.stall_handler_update(outcome(0.1));
  EXPECT_NEAR(s.stall_handler_current_min_distance(), 0.0215, 1e-12) << "cap 0.01 lies below: no step down";

  // A moving solve that did not succeed resets the count and restores nothing.
  pairs({0.2});
  // The pair is now far enough away to allow restoring, so the unchanged distance below is due to
  // the failed status alone.
  stalled_solves(3);
  s.stall_handler_update(outcome(0.1, SolverStatus::INFEASIBLE));
  EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 0);
  EXPECT_NEAR(s.stall_handler_current_min_distance(), 0.0215, 1e-12);

  // A near pair keeps the count of a moving success; at the threshold it relaxes.
  pairs({0.01});
  stalled_solves(3);
  s.stall_handler_update(outcome(0.1));
  EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 3);
  h.consecutive_stall_steps = 5;  // as a position step counts its own stalls
  // The solve moves, but the near pair and the full count are enough to relax by 0.005, from
  // 0.0215 to 0.0165, still above the floor of 0.015.
  s.stall_handler_update(outcome(0.1));
  EXPECT_NEAR(s.stall_handler_current_min_distance(), 0.0165, 1e-12);
  EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 0);
}

TEST_F(StallHandler, ReachedTargetsCountAsStalledWithoutCollisionConstraint) {
  Access::collision_config(s).reset();
  // Without a configuration the getter returns -1, so the max turns it into a nominal distance of
  // 0.
  s.enable_stall_handler(std::max(0.0, s.get_collision_min_distance()));
  stalled_solves(2);
  EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 2);
  // 5e-6 is below the stall threshold of 1e-5, so a very slow solve adds to the count just as a
  // motionless one does.
  s.stall_handler_update(outcome(5e-6));
  EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 3);
  // A NaN speed is not below the threshold, so a failed solve ends the run of stalled ones.
  s.stall_handler_update(outcome(kNaN, SolverStatus::NUMERICAL_ERROR));
  EXPECT_EQ(s.stall_handler_consecutive_stall_steps(), 0);
}

// --- elastic band ---

VelocitySolverResult level0(double error, double scale, std::vector<int> saturated = {}) {
  // The second level always has an error and a scale of 0. An update that looked at it instead of
  // the first level would widen the band in cases where it has to shrink.
  VelocitySolverResult r;
  r.status = SolverStatus::SUCCESS;
  r.task_errors = {error, 1.0};
  r.task_scales = {scale, 0.0};
  r.saturated_joints = std::move(saturated);
  return r;
}

// The robot is declared before the solver because members are initialised in that order and the
// solver is built from it. Both share the same model, so a configuration written through robot is
// seen by the solver.
class ElasticBand : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = make_arm();
  KinematicsSolver s{robot};
  Eigen::VectorXd& deltas() { return Access::elastic_band(s).deltas; }
};

TEST_F(ElasticBand, ConfigureAndQueries) {
  // The query returns seven zeros even though the stored vector is still empty, so callers need
  // not handle a missing band.
  EXPECT_EQ(s.elastic_band_deltas(), Eigen::VectorXd::Zero(7)) << "never allocated";
  EXPECT_EQ(s.elastic_band_max_delta(), 0.0);
  EXPECT_FALSE(s.elastic_band_is_expanded());

  const auto& band = Access::elastic_band(s);
  s.configure_elastic_band(-1.0, -1.0, 2.0, 0, false);
  EXPECT_EQ(band.delta_max, 0.0);
  EXPECT_EQ(band.expand_rate, 0.0);
  EXPECT_EQ(band.decay_rate, 1.0);
  EXPECT_EQ(band.stall_threshold, 1);
  EXPECT_FALSE(band.expand_only_saturated);
  EXPECT_FALSE(s.elastic_band_enabled());
  s.configure_elastic_band(kNaN, kNaN, kNaN, 4, true);
  EXPECT_EQ(band.delta_max, 0.0);
  EXPECT_EQ(band.expand_rate, 0.0);
  EXPECT_EQ(band.decay_rate, 1.0) << "NaN keeps the stored rate";
  s.configure_elastic_band(kInf, 0.01, -0.5, 3, true);
  EXPECT_EQ(band.delta_max, 0.0) << "an unbounded widening would never decay";
  EXPECT_EQ(band.decay_rate, 0.0);
  EXPECT_TRUE(band.deltas.size() == 0) << "configuring leaves the deltas alone";

  // Enabling allocates one delta per joint, even when the negative maximum has been raised to 0
  // and nothing can widen.
  s.enable_elastic_band(-2.0);
  EXPECT_TRUE(s.elastic_band_enabled());
  EXPECT_EQ(band.delta_max, 0.0);
  EXPECT_EQ(band.deltas.size(), 7);
  deltas()[4] = 0.03;
  s.enable_elastic_band(0.05);
  EXPECT_EQ(band.delta_max, 0.05);
  EXPECT_EQ(s.elastic_band_max_delta(), 0.03) << "enabling while on only changes delta_max";
  EXPECT_TRUE(s.elastic_band_is_expanded());
  // Disabling sets the deltas to zero but keeps the vector at seven entries.
  s.disable_elastic_band();
  EXPECT_FALSE(s.elastic_band_enabled());
  EXPECT_EQ(band.deltas, Eigen::VectorXd::Zero(7));
  EXPECT_EQ(s.elastic_band_max_delta(), 0.0);
}

TEST_F(ElasticBand, JointsAtALimitStartWidened) {
  const auto [lower, upper] = robot->get_joint_limits();
  Eigen::VectorXd q = Eigen::VectorXd::Zero(7);
  q[0] = upper[0] - 0.0005;
  q[1] = lower[1] + 0.0009;
  q[2] = lower[2] + 0.0011;
  q[3] = upper[3] + 0.01;  // already past the limit
  // The configuration has to be in place before the band is enabled, because the starting deltas
  // are derived from it at that moment. Distances of 0.0005 and 0.0009 count as at the limit,
  // 0.0011 does not.
  robot->current_configuration = q;
  s.configure_elastic_band(0.05, 0.01, 0.2, 3, true);
  s.enable_elastic_band(0.004);
  Eigen::VectorXd expected = Eigen::VectorXd::Zero(7);
  expected[0] = expected[1] = expected[3] = 0.004;  // min(delta_max, expand_rate)
  EXPECT_EQ(s.elastic_band_deltas(), expected);
}

// Each row runs one result for several solves from the same starting deltas and checks joint
// 2 (saturated in some rows) and joint 5 (never saturated).
TEST_F(ElasticBand, UpdateSequences) {
  // The two expected lists may differ in length; each joint is checked only as far as its own list
  // goes.
  struct Row {
    const char* name;
    VelocitySolverResult result;
    double start;
    std::vector<double> joint2;
    std::vector<double> joint5;
  };
  // A successful result with no level data at all: both joints have to shrink as they would for a
  // satisfied task.
  VelocitySolverResult empty_levels;
  empty_levels.status = SolverStatus::SUCCESS;
  // A scale of 0.2 adds 0.006 per solve up to the maximum of 0.05. A scale of 0 raises a delta
  // from 0 to 0.025 and later by 0.01 per solve. Each decay multiplies by 0.8, so an unsaturated
  // joint in the collapsed row shows 0.025 x 0.8 = 0.02, then (0.02 + 0.01) x 0.8 = 0.024. A
  // satisfied task decays twice, giving 0.0064 from 0.01. The indices -1 and 7 fit no joint and
  // are skipped.
  const Row rows[] = {
      {"blocked, joint 2 saturated", level0(0.3, 0.2, {2, -1, 7}), 0.01,
       {0.016, 0.022, 0.028, 0.034, 0.040, 0.046, 0.05, 0.05}, {0.008, 0.0064, 0.00512}},
      {"collapsed, nothing saturated", level0(0.3, 0.0), 0.0,
       {0.02, 0.024, 0.0272, 0.02976}, {0.02, 0.024, 0.0272, 0.02976}},
      {"satisfied", level0(1e-5, 1.0, {2}), 0.01, {0.008, 0.0064}, {0.0064, 0.004096}},
      {"no level arrays", empty_levels, 0.01, {0.0064, 0.004096}, {0.0064, 0.004096}},
      {"blocked, nothing saturated", level0(0.3, 0.2), 0.01, {0.008, 0.0064}, {0.008, 0.0064}},
      {"collapsed without error", level0(0.0, 0.0, {2}), 0.0, {0.025, 0.035}, {0.0, 0.0}},
  };
  for (const Row& row : rows) {
    KinematicsSolver solver(robot);
    solver.enable_elastic_band(0.05);
    // Written after enabling, which sets the deltas itself.
    Access::elastic_band(solver).deltas = Eigen::VectorXd::Constant(7, row.start);
    for (std::size_t k = 0; k < std::max(row.joint2.size(), row.joint5.size()); ++k) {
      solver.elastic_band_update(row.result);
      const Eigen::VectorXd d = solver.elastic_band_deltas();
      if (k < row.joint2.size()) {
        EXPECT_NEAR(d[2], row.joint2[k], 1e-12) << row.name << " solve " << k;
      }
      if (k < row.joint5.size()) {
        EXPECT_NEAR(d[5], row.joint5[k], 1e-12) << row.name << " solve " << k;
      }
    }
  }
}

TEST_F(ElasticBand, CollapsedLevelSettlesAtFourFifthsOfDeltaMax) {
  s.enable_elastic_band(0.05);
  // Each solve turns d into (d + 0.01) x 0.8, which stands still at d = 0.04. The distance to that
  // value shrinks by a fifth per solve, so 150 solves are plenty.
  for (int i = 0; i < 150; ++i) s.elastic_band_update(level0(0.3, 0.0));
  EXPECT_NEAR(s.elastic_band_max_delta(), 0.04, 1e-9);
  EXPECT_NEAR(s.elastic_band_deltas().minCoeff(), 0.04, 1e-9);
}

TEST_F(ElasticBand, WidenAllJointsAndDecayToExactZero) {
  s.enable_elastic_band(0.05);
  s.configure_elastic_band(0.05, 0.01, 0.5, 3, false);
  s.elastic_band_update(level0(0.3, 0.0, {2}));
  EXPECT_NEAR(s.elastic_band_deltas()[2], 0.025, 1e-12);
  EXPECT_NEAR(s.elastic_band_deltas()[5], 0.0125, 1e-12) << "widened, then decayed as unsaturated";
  // Even at one halving per solve, 40 solves would leave about 2e-14 of 0.025. An exact zero
  // therefore requires that tiny deltas are set to 0, and without that the band would go on
  // reporting itself as expanded.
  for (int i = 0; i < 40; ++i) s.elastic_band_update(level0(0.0, 1.0));
  EXPECT_EQ(s.elastic_band_deltas(), Eigen::VectorXd::Zero(7));
  EXPECT_FALSE(s.elastic_band_is_expanded());
}

TEST_F(ElasticBand, UpdateResizesAndHonoursALoweredDeltaMax) {
  s.enable_elastic_band(0.05);
  // A vector of the wrong size is replaced by seven zeros; the old entries are not carried over.
  deltas() = Eigen::VectorXd::Constant(3, 0.04);
  s.elastic_band_update(level0(0.3, 0.7, {2}));
  EXPECT_EQ(s.elastic_band_deltas(), Eigen::VectorXd::Zero(7));

  // Joint 2 is saturated but not widened (scale 0.7 is not blocked), so it neither grows nor
  // decays; the lowered delta_max still binds it.
  deltas()[2] = 0.05;
  // Lowering the maximum does not touch the delta yet. The next update cuts it from 0.05 to 0.01.
  s.enable_elastic_band(0.01);
  s.elastic_band_update(level0(0.3, 0.7, {2}));
  EXPECT_EQ(s.elastic_band_deltas()[2], 0.01);

  s.disable_elastic_band();
  // Set after disabling, because disabling clears the deltas.
  deltas()[2] = 0.05;
  s.elastic_band_update(level0(0.3, 0.0));
  EXPECT_EQ(deltas()[2], 0.05) << "an off band is not updated";
}

// The near-limit Jacobian clamp leaves joints whose limits the band widened by more than 5e-4.
TEST_F(ElasticBand, WidenedJointsEscapeTheNearLimitClamp) {
  const auto [lower, upper] = robot->get_joint_limits();
  Eigen::VectorXd q = Eigen::VectorXd::Zero(7);
  // Both joints are close enough to their lower limits to be widened by 0.01 on enabling. Joint 1
  // is then set to the boundary value by hand.
  q[0] = lower[0] + 2e-4;
  q[1] = lower[1] + 2e-4;
  robot->current_configuration = q;
  s.enable_elastic_band(0.05);
  EXPECT_EQ(deltas()[0], 0.01);
  deltas()[1] = 5e-4;

  const auto clamp = [&] {
    // A gradient level whose motion heads into both lower limits.
    std::vector<Eigen::MatrixXd> jacobians = {Eigen::MatrixXd::Constant(1, 7, -1.0)};
    std::vector<ObjectiveSolveConfig> configs(1);
    configs[0].gradient_objective = true;
    s.clamp_jacobians_near_joint_limits(jacobians, {Eigen::VectorXd::Constant(1, 1.0)}, configs,
                                        s.velocity_to_config_index_cache());
    // Copies the row into a vector of its own. Returning the row expression would refer to a
    // matrix that is destroyed when the lambda ends.
    return Eigen::RowVectorXd(jacobians[0].row(0));
  };
  Eigen::RowVectorXd J = clamp();
  EXPECT_EQ(J[0], -1.0) << "widened";
  EXPECT_EQ(J[1], 0.0) << "a delta of exactly 5e-4 is not enough";
  s.disable_elastic_band();
  // The delta is put back by hand after disabling cleared it, so the clamp has to look at whether
  // the band is on and not only at the size of the delta.
  deltas()[0] = 0.01;
  J = clamp();
  EXPECT_EQ(J[0], 0.0) << "an off band widens nothing";
}

}  // namespace
}  // namespace soravel::test
