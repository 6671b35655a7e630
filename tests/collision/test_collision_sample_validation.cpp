// Collision sample validation: verdicts at and below the floors, reuse of the seed distances,
// the broadphase's shortcut, the refusal table, and the model left untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "collision/collision_test_support.hpp"
#include "soravel/kinematics_solver.hpp"
#include "support/panda_self_collision.hpp"
#include "support/reference.hpp"

using soravel::CollisionSampleValidationResult;
using soravel::KinematicsSolver;
using soravel::RobotModel;
using soravel::SolverStatus;

namespace {

const std::string kSliders = std::string(SORAVEL_TEST_DATA_DIR) + "/model/four_sliders.urdf";

// post_a_0|s1_0 is 0.0501 - q1 apart for q1 < 0.1501 (floor 0.05): q1 = 0.0001 puts it at its
// floor, 0.0011 1 mm below, 0.0021 2 mm below; above q1 = 0.3002 it is clear again.
Eigen::VectorXd sliders_at(double q1) { return Eigen::Vector4d(q1, 0.5, 0.5, 0.5); }

struct SolverOnSliders {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
};

SolverOnSliders make(bool broadphase = true) {
  SolverOnSliders s;
  s.robot = std::make_shared<RobotModel>(kSliders);
  s.solver = std::make_unique<KinematicsSolver>(s.robot);
  s.solver->enable_sphere_broadphase(broadphase);
  s.solver->configure_collision_constraint(0.05, {}, {}, true, 1);
  return s;
}

TEST(CollisionSampleValidation, FloorVerdictsWithAndWithoutBroadphase) {
  for (const bool broadphase : {true, false}) {
    SCOPED_TRACE(broadphase ? "broadphase on" : "broadphase off");
    SolverOnSliders s = make(broadphase);
    KinematicsSolver& solver = *s.solver;
    // From a clear seed: exactly at the floor passes, 1 mm below fails at the second sample.
    auto r = solver.validate_collision_samples(sliders_at(0.5), {sliders_at(0.4), sliders_at(0.0001)});
    EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.message;
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.samples, 2u);
    EXPECT_EQ(r.allowed_pairs, 14u);
    EXPECT_EQ(r.pairs_checked, 28u);
    EXPECT_EQ(r.conservative_checks, r.pairs_checked);
    EXPECT_EQ(r.exact_queries, r.initial_exact_queries + r.sample_exact_queries);
    // With the broadphase every pair of this seed is clear of its floor by its bounds alone.
    EXPECT_EQ(r.initial_exact_queries, broadphase ? 0u : 14u);
    EXPECT_EQ(r.sample_exact_queries + r.conservative_certified_pairs, r.pairs_checked);
    if (broadphase) {
      EXPECT_GT(r.conservative_certified_pairs, 0u);
    } else {
      EXPECT_EQ(r.conservative_certified_pairs, 0u);
    }
    EXPECT_EQ(r.kinematics_updates, 3u);
    EXPECT_EQ(r.geometry_updates, 3u);
    EXPECT_EQ(r.failing_sample, 0u);
    EXPECT_EQ(r.failing_pair, ~std::uint64_t{0});

    r = solver.validate_collision_samples(sliders_at(0.5), {sliders_at(0.4), sliders_at(0.0011)});
    EXPECT_EQ(r.status, SolverStatus::COLLISION_VIOLATED);
    EXPECT_EQ(r.message, "collision sample violated an effective collision floor");
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.failing_sample, 2u);
    EXPECT_EQ(r.failing_pair_key, "post_a_0|s1_0");
    EXPECT_EQ(r.failing_collision_pair, soravel::test::pair_index(*s.robot, "post_a_0", "s1_0"));
    EXPECT_TRUE(r.initial_certificate_reused);

    // From a seed 1 mm below: 1 mm below again passes, 2 mm below fails.
    r = solver.validate_collision_samples(sliders_at(0.0011), {sliders_at(0.0011)});
    EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.message;
    r = solver.validate_collision_samples(sliders_at(0.0011), {sliders_at(0.001), sliders_at(0.0021)});
    EXPECT_EQ(r.status, SolverStatus::COLLISION_VIOLATED);
    EXPECT_EQ(r.message, "collision sample worsened an initially violated pair");
    EXPECT_EQ(r.failing_sample, 2u);
  }
}

// A failure stops at the failing pair of the failing sample: the counts are those of the work
// done up to there, and the samples after it are not visited.
TEST(CollisionSampleValidation, FailureCountsStopAtTheFailingPair) {
  for (const bool broadphase : {false, true}) {
    SCOPED_TRACE(broadphase ? "broadphase on" : "broadphase off");
    SolverOnSliders s = make(broadphase);
    const std::uint64_t u = soravel::test::pair_index(*s.robot, "post_a_0", "s1_0");
    // Every pair of four_sliders is allowed, so list position and pair index agree.
    const std::vector<Eigen::VectorXd> samples = {sliders_at(0.4), sliders_at(0.0011), sliders_at(0.3),
                                                  Eigen::Vector2d(0, 0)};
    for (const bool reused : {false, true}) {
      SCOPED_TRACE(reused ? "seed reused" : "seed measured");
      const auto r = s.solver->validate_collision_samples(sliders_at(0.5), samples);
      ASSERT_EQ(r.status, SolverStatus::COLLISION_VIOLATED) << r.message;
      EXPECT_FALSE(r.valid);
      EXPECT_EQ(r.failing_sample, 2u);
      EXPECT_EQ(r.failing_pair, u);
      EXPECT_EQ(r.failing_collision_pair, u);
      EXPECT_EQ(r.failing_pair_key, "post_a_0|s1_0");
      EXPECT_EQ(r.samples, 2u);
      EXPECT_EQ(r.allowed_pairs, 14u);
      EXPECT_EQ(r.pairs_checked, 14u + u + 1);
      EXPECT_EQ(r.conservative_checks, r.pairs_checked);
      EXPECT_EQ(r.initial_certificate_reused, reused);
      EXPECT_EQ(r.initial_exact_queries, reused || broadphase ? 0u : 14u);
      EXPECT_EQ(r.sample_exact_queries + r.conservative_certified_pairs, r.pairs_checked);
      EXPECT_EQ(r.exact_queries, r.initial_exact_queries + r.sample_exact_queries);
      if (!broadphase) {
        EXPECT_EQ(r.conservative_certified_pairs, 0u);
      }
      // The failing pair itself was measured, not certified by the bound.
      EXPECT_GE(r.sample_exact_queries, 1u);
      EXPECT_EQ(r.kinematics_updates, reused ? 2u : 3u);
      EXPECT_EQ(r.geometry_updates, r.kinematics_updates);
    }
  }
}

// Without the broadphase, so that a measured seed shows in the exact queries.
TEST(CollisionSampleValidation, SeedDistancesReusedUntilTheFloorsMove) {
  SolverOnSliders s = make(false);
  KinematicsSolver& solver = *s.solver;
  const Eigen::VectorXd seed = sliders_at(0.4);
  auto r = solver.validate_collision_samples(seed, {sliders_at(0.45)});
  ASSERT_TRUE(r.valid) << r.message;
  EXPECT_FALSE(r.initial_certificate_reused);
  EXPECT_EQ(r.initial_exact_queries, 14u);
  r = solver.validate_collision_samples(seed, {sliders_at(0.6)});
  ASSERT_TRUE(r.valid) << r.message;
  EXPECT_TRUE(r.initial_certificate_reused);
  EXPECT_EQ(r.initial_exact_queries, 0u);
  EXPECT_EQ(r.kinematics_updates, 1u);
  // Another seed, then the first again: measured anew.
  Eigen::VectorXd other = seed;
  other[1] = std::nextafter(other[1], 1.0);
  r = solver.validate_collision_samples(other, {sliders_at(0.6)});
  EXPECT_FALSE(r.initial_certificate_reused);
  r = solver.validate_collision_samples(other, {sliders_at(0.6)});
  EXPECT_TRUE(r.initial_certificate_reused);
  ASSERT_TRUE(solver.set_collision_min_distance(0.04));
  r = solver.validate_collision_samples(other, {sliders_at(0.6)});
  EXPECT_FALSE(r.initial_certificate_reused);
  EXPECT_EQ(r.initial_exact_queries, 14u);
  // A new configuration rebuilds the pair list too.
  solver.configure_collision_constraint(0.05, {{"s1_0", "s2_0"}}, {}, true, 1);
  r = solver.validate_collision_samples(other, {sliders_at(0.6)});
  EXPECT_FALSE(r.initial_certificate_reused);
  EXPECT_EQ(r.allowed_pairs, 1u);
}

TEST(CollisionSampleValidation, ModelStateAndPlacementsUnchanged) {
  SolverOnSliders s = make();
  RobotModel& robot = *s.robot;
  robot.update_kinematics(sliders_at(0.8), Eigen::Vector4d(0.1, 0.2, 0.3, 0.4));
  robot.compute_collision_distances();
  const Eigen::VectorXd q0 = robot.get_current_configuration();
  const Eigen::VectorXd v0 = robot.get_current_velocity();
  const auto oMi = robot.data.oMi;
  const auto oMg = robot.collision_data->oMg;
  std::vector<double> results;
  for (const auto& d : robot.collision_data->distance_results) results.push_back(d.min_distance);
  const auto r = s.solver->validate_collision_samples(sliders_at(0.6), {sliders_at(0.5), sliders_at(0.4)});
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.message;
  EXPECT_EQ(robot.get_current_configuration(), q0);
  EXPECT_EQ(robot.get_current_velocity(), v0);
  for (std::size_t j = 0; j < oMi.size(); ++j) {
    EXPECT_EQ(robot.data.oMi[j].translation(), oMi[j].translation());
    EXPECT_EQ(robot.data.oMi[j].rotation(), oMi[j].rotation());
  }
  for (std::size_t g = 0; g < oMg.size(); ++g)
    EXPECT_EQ(robot.collision_data->oMg[g].translation(), oMg[g].translation());
  for (std::size_t k = 0; k < results.size(); ++k)
    EXPECT_EQ(robot.collision_data->distance_results[k].min_distance, results[k]);
}

TEST(CollisionSampleValidation, RefusalTable) {
  const double nan = std::nan("");
  struct Case {
    const char* label;
    std::function<CollisionSampleValidationResult()> run;
    SolverStatus status;
    std::string message;
    std::uint64_t failing_sample;
  };
  SolverOnSliders s = make();
  KinematicsSolver& solver = *s.solver;
  const Eigen::VectorXd q = sliders_at(0.5);
  auto unconfigured = std::make_shared<RobotModel>(kSliders);
  KinematicsSolver bare(unconfigured);
  auto cleared_robot = std::make_shared<RobotModel>(kSliders);
  KinematicsSolver cleared(cleared_robot);
  cleared.configure_collision_constraint(0.05, {}, {}, true, 1);
  cleared.clear_collision_constraint();
  auto empty_robot = std::make_shared<RobotModel>(kSliders);
  KinematicsSolver empty(empty_robot);
  empty.configure_collision_constraint(0.05, {}, {}, true, 1);
  std::fill(empty_robot->collision_data->active_collision_pairs.begin(),
            empty_robot->collision_data->active_collision_pairs.end(), false);
  auto torn_robot = std::make_shared<RobotModel>(kSliders);
  KinematicsSolver torn(torn_robot);
  torn.configure_collision_constraint(0.05, {}, {}, true, 1);
  torn_robot->collision_data->active_collision_pairs.pop_back();
  auto gone_robot = std::make_shared<RobotModel>(kSliders);
  KinematicsSolver gone(gone_robot);
  gone.configure_collision_constraint(0.05, {}, {}, true, 1);
  gone_robot->collision_data.reset();

  const std::vector<Case> cases = {
      {"no samples", [&] { return solver.validate_collision_samples(Eigen::Vector2d(0, 0), {}); },
       SolverStatus::INVALID_INPUT, "collision sample sequence must not be empty", 0},
      {"short seed", [&] { return solver.validate_collision_samples(Eigen::Vector2d(0, 0), {q}); },
       SolverStatus::SHAPE_MISMATCH, "collision sample seed must have size nq", 0},
      {"nan seed", [&] { return solver.validate_collision_samples(Eigen::Vector4d(0, nan, 0, 0), {q}); },
       SolverStatus::NON_FINITE_INPUT, "collision sample seed must be finite", 0},
      {"not configured", [&] { return bare.validate_collision_samples(q, {q}); }, SolverStatus::INVALID_INPUT,
       "collision sample validation requires configured collision pairs", 0},
      {"cleared", [&] { return cleared.validate_collision_samples(q, {q}); }, SolverStatus::INVALID_INPUT,
       "collision sample validation requires configured collision pairs", 0},
      {"no geometry data", [&] { return gone.validate_collision_samples(q, {q}); }, SolverStatus::INVALID_INPUT,
       "collision sample validation requires collision geometry", 0},
      {"mask torn", [&] { return torn.validate_collision_samples(q, {q}); }, SolverStatus::INVALID_INPUT,
       "collision sample validation topology or masks are inconsistent", 0},
      {"nothing active", [&] { return empty.validate_collision_samples(q, {q}); }, SolverStatus::INVALID_INPUT,
       "collision sample validation found no allowed active pairs", 0},
      {"second sample short", [&] { return solver.validate_collision_samples(q, {q, Eigen::Vector3d::Zero()}); },
       SolverStatus::SHAPE_MISMATCH, "collision samples must have size nq", 2},
      {"third sample nan", [&] { return solver.validate_collision_samples(q, {q, q, Eigen::Vector4d(0, 0, nan, 0)}); },
       SolverStatus::NON_FINITE_INPUT, "collision samples must be finite", 3},
  };
  for (const Case& c : cases) {
    const CollisionSampleValidationResult r = c.run();
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.message, c.message) << c.label;
    EXPECT_FALSE(r.valid) << c.label;
    EXPECT_EQ(r.failing_sample, c.failing_sample) << c.label;
  }
}

}  // namespace

namespace {

// Panda's pairs without those that touch everywhere, random seeds with a pair near or inside its
// floor and short random motions sampled at eight points: the
// validation with its bounds gives the verdict, message and failing sample and pair of the one
// that measures every pair exactly, with fewer exact queries, at the seed above all; a second
// call from the same seed (reusing the seed's bounds) gives it again. With non-worsening floors
// too, since their first-sight floor depends on the seed distance.
TEST(CollisionSampleValidation, BoundsGiveTheVerdictsOfExactDistances) {
  auto robot = std::make_shared<RobotModel>(soravel::test::reference_robot_urdf("panda"));
  std::mt19937 exclusions(44);
  soravel::test::exclude_panda_touching_pairs(*robot, 0.02, exclusions);
  for (const bool non_worsening : {false, true}) {
    SCOPED_TRACE(non_worsening ? "non-worsening floors" : "fixed floors");
    KinematicsSolver bounded(robot), exact(robot);
    exact.enable_sphere_broadphase(false);
    for (KinematicsSolver* solver : {&bounded, &exact}) {
      solver->configure_collision_constraint(0.06, {}, {}, true, 6);
      solver->set_non_worsening_collision_floor_enabled(non_worsening);
    }
    std::mt19937 rng(non_worsening ? 3 : 4);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const auto [lower, upper] = robot->get_joint_limits();
    std::uint64_t seed_queries[2] = {0, 0}, sample_queries[2] = {0, 0};
    int failed = 0;
    for (int trial = 0; trial < 30; ++trial) {
      // A seed with some pair near or inside its floor, so that bounds and floors meet.
      Eigen::VectorXd seed(robot->nq()), step(robot->nq());
      do {
        for (int i = 0; i < seed.size(); ++i)
          seed[i] = 0.5 * (lower[i] + upper[i]) + 0.45 * (upper[i] - lower[i]) * unit(rng);
        robot->update_kinematics(seed);
      } while (robot->compute_min_collision_distance() > 0.065);
      for (int i = 0; i < step.size(); ++i) step[i] = (trial % 2 ? 0.3 : 0.05) * unit(rng);
      std::vector<Eigen::VectorXd> samples;
      for (int k = 1; k <= 8; ++k) samples.push_back(seed + step * k / 8.0);
      for (int repeat = 0; repeat < 2; ++repeat) {
        const CollisionSampleValidationResult b = bounded.validate_collision_samples(seed, samples);
        const CollisionSampleValidationResult e = exact.validate_collision_samples(seed, samples);
        const std::string label = "trial " + std::to_string(trial) + (repeat ? ", again" : "");
        ASSERT_EQ(b.status, e.status) << label << ": " << b.message << " / " << e.message;
        EXPECT_EQ(b.message, e.message) << label;
        EXPECT_EQ(b.valid, e.valid) << label;
        EXPECT_EQ(b.failing_sample, e.failing_sample) << label;
        EXPECT_EQ(b.failing_pair, e.failing_pair) << label;
        EXPECT_EQ(b.samples, e.samples) << label;
        EXPECT_EQ(b.initial_certificate_reused, repeat == 1) << label;
        EXPECT_EQ(e.initial_certificate_reused, repeat == 1) << label;
        EXPECT_EQ(b.sample_exact_queries + b.conservative_certified_pairs, b.pairs_checked) << label;
        EXPECT_EQ(e.conservative_certified_pairs, 0u) << label;
        EXPECT_LE(b.exact_queries, e.exact_queries) << label;
        seed_queries[0] += b.initial_exact_queries;
        seed_queries[1] += e.initial_exact_queries;
        sample_queries[0] += b.sample_exact_queries;
        sample_queries[1] += e.sample_exact_queries;
        failed += repeat == 0 && !b.valid;
      }
    }
    std::cout << "exact queries at the seeds " << seed_queries[0] << " of " << seed_queries[1]
              << ", at the samples " << sample_queries[0] << " of " << sample_queries[1] << "; "
              << failed << " of 30 motions refused\n";
    EXPECT_LT(2 * seed_queries[0], seed_queries[1]);
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, 30);
  }
}

}  // namespace

namespace {

// An arm tip swinging and sliding past a post (closed form in the model's comment), sampled at
// eight points: a pair's bound carried to a sample over its geometries' travel (from the seed
// over each one's motion in the world, from an earlier sample over their motion relative to each
// other) must take in the tip's sweep about the swing's joint as well as the joint's own shift, so the
// verdict and the failing sample are those of the exact distances and of the closed form, from a
// fresh seed and from the same seed's kept distances.
TEST(CollisionSampleValidation, CarriedBoundsFollowTurnsAndShifts) {
  const std::string path = std::string(SORAVEL_TEST_DATA_DIR) + "/model/swing_arm.urdf";
  auto robot = std::make_shared<RobotModel>(path);
  KinematicsSolver bounded(robot), exact(robot);
  exact.enable_sphere_broadphase(false);
  for (KinematicsSolver* solver : {&bounded, &exact}) solver->configure_collision_constraint(0.05, {}, {}, true, 1);
  const auto closed_form = [](const Eigen::VectorXd& q) {
    return std::hypot(0.5 * std::cos(q[1]) - 0.5, q[0] + 0.5 * std::sin(q[1])) - 0.1;
  };
  struct Case {
    const char* label;
    Eigen::Vector2d from, to;  // (slide, swing)
  };
  const std::vector<Case> cases = {{"swing in", {0.0, 0.45}, {0.0, 0.25}},
                                   {"slide in", {0.21, 0.0}, {0.01, 0.0}},
                                   {"both in", {0.12, 0.3}, {-0.02, 0.1}},
                                   {"swing, clear", {0.0, 0.6}, {0.0, 0.4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Eigen::VectorXd> samples;
    std::uint64_t expected = 0;
    for (int k = 1; k <= 8; ++k) {
      samples.push_back(c.from + (c.to - c.from) * k / 8.0);
      if (expected == 0 && closed_form(samples.back()) < 0.05 - 1e-8) expected = static_cast<std::uint64_t>(k);
    }
    ASSERT_GT(closed_form(c.from), 0.05);
    for (int repeat = 0; repeat < 2; ++repeat) {
      const CollisionSampleValidationResult b = bounded.validate_collision_samples(c.from, samples);
      const CollisionSampleValidationResult e = exact.validate_collision_samples(c.from, samples);
      EXPECT_EQ(b.initial_certificate_reused, repeat == 1);
      EXPECT_EQ(b.valid, expected == 0) << b.message;
      EXPECT_EQ(e.valid, expected == 0) << e.message;
      EXPECT_EQ(b.failing_sample, expected);
      EXPECT_EQ(e.failing_sample, expected);
    }
  }
}

}  // namespace
