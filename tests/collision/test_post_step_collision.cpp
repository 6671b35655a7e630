// Post-step collision evaluation: certificates answer repeats without a query and keep the 16
// newest, the scalar distance answers for the configuration asked, a scan where an evaluation
// measured, command floors, the state-preserving variant, the acceptance rule and the debug
// queries.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "collision/collision_test_support.hpp"

namespace soravel::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PostStepCollision, RepeatsCostNoQueryAndTheCacheKeepsSixteen) {
  auto robot = make_spheres();
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  solver.enable_sphere_broadphase(false);  // every pair is queried unless a certificate answers
  const Eigen::VectorXd q0 = Eigen::Vector2d(-0.1, 0.0);
  const std::vector<double> first = solver.evaluate_post_step_collision_recovery_margins(q0);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NEAR(first[pair_index(*robot, "base_0", "a_0")], 0.2 - 0.05, 1e-12);
  const auto queries = solver.get_last_post_step_collision_exact_distance_queries();
  EXPECT_EQ(queries, 3u);
  EXPECT_EQ(solver.evaluate_post_step_collision_recovery_margins(q0), first);
  EXPECT_EQ(solver.get_last_post_step_collision_exact_distance_queries(), queries);
  EXPECT_EQ(Access::post_step_collision_certificates(solver).size(), 1u);
  // An exact comparison: 1e-15 away is another configuration.
  solver.evaluate_post_step_collision_recovery_margins(q0 + Eigen::Vector2d(1e-15, 0.0));
  EXPECT_EQ(Access::post_step_collision_certificates(solver).size(), 2u);

  for (int k = 0; k < 17; ++k)
    solver.evaluate_post_step_collision_recovery_margins(Eigen::Vector2d(0.01 * k, 0.0));
  const auto& cache = Access::post_step_collision_certificates(solver);
  ASSERT_EQ(cache.size(), 16u);
  EXPECT_EQ(cache.front()->configuration, Eigen::Vector2d(0.01, 0.0));
  EXPECT_EQ(cache.back()->configuration, Eigen::Vector2d(0.16, 0.0));
  EXPECT_TRUE(robot->get_current_configuration() == Eigen::Vector2d(0.16, 0.0));
}

TEST(PostStepCollision, FarPairsAreAnsweredByBounds) {
  auto robot = make_spheres();
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  solver.evaluate_post_step_collision_recovery_margins(Eigen::Vector2d(-0.25, -0.05));
  const auto queries = solver.get_last_post_step_collision_exact_distance_queries();
  const auto margins = solver.evaluate_post_step_collision_recovery_margins(Eigen::Vector2d(-0.25, -0.04));
  // The two pairs at their floor need queries; (a, b), 0.15 m away, is answered by its bound.
  EXPECT_EQ(queries, 2u);
  EXPECT_EQ(solver.get_last_post_step_collision_exact_distance_queries(), queries + 2);
  for (double m : margins) EXPECT_TRUE(std::isfinite(m));
}

TEST(PostStepCollision, ScalarDistanceAnswersForTheConfigurationAsked) {
  auto robot = make_spheres(-0.1, 0.5);  // (base, a) 0.2
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  solver.set_proximity_gated_collision_activation_enabled(false);
  solver.enable_sphere_broadphase(false);
  solver.compute_collision_constraint();
  ASSERT_NEAR(Access::last_collision_min_distance(solver), 0.2, 1e-12);
  const Eigen::VectorXd here = robot->get_current_configuration();
  EXPECT_NEAR(*solver.evaluate_post_step_collision_distance_mutating(here), 0.2, 1e-12);
  // Elsewhere the last scan's distance is no answer.
  const Eigen::VectorXd closer = Eigen::Vector2d(-0.2, 0.5);
  EXPECT_NEAR(*solver.evaluate_post_step_collision_distance_mutating(closer), 0.1, 1e-12);

  // The state-preserving variant leaves the model and the caches as they were.
  robot->update_kinematics(here);
  const auto certificates = Access::post_step_collision_certificates(solver);
  EXPECT_NEAR(*solver.evaluate_post_step_collision_distance(Eigen::Vector2d(-0.25, 0.5)), 0.05, 1e-12);
  EXPECT_TRUE(robot->get_current_configuration() == here);
  EXPECT_EQ(Access::post_step_collision_certificates(solver), certificates);
}

// The exact answers of an evaluation serve the next scan at that very configuration: no query
// again, and the same rows as a solver measuring afresh. Elsewhere, and where only the
// state-preserving evaluation measured, the scan queries as that solver does.
TEST(PostStepCollision, AScanWhereAnEvaluationMeasuredTakesItsExactAnswers) {
  const auto set_up = [](KinematicsSolver& s) {
    s.configure_collision_constraint(0.05, {}, {}, true, 3);
    s.set_proximity_gated_collision_activation_enabled(false);
    s.enable_sphere_broadphase(false);  // every pair is queried
  };
  auto robot = make_spheres();
  auto fresh_robot = make_spheres();
  KinematicsSolver solver(robot), fresh(fresh_robot);
  set_up(solver);
  set_up(fresh);
  const auto scan_both = [&](const Eigen::VectorXd& q) {
    robot->update_kinematics(q);
    fresh_robot->update_kinematics(q);
    const std::optional<CollisionConstraintRows> rows = solver.compute_collision_constraint();
    const std::optional<CollisionConstraintRows> expected = fresh.compute_collision_constraint();
    ASSERT_TRUE(rows && expected);
    EXPECT_TRUE(rows->C == expected->C);
    EXPECT_TRUE(rows->lower == expected->lower);
    EXPECT_TRUE(rows->upper == expected->upper);
  };

  const Eigen::VectorXd q = Eigen::Vector2d(-0.25, -0.04);  // (base, a) and (base, b) near 0.05
  solver.evaluate_post_step_collision_recovery_margins(q);
  EXPECT_EQ(solver.get_last_post_step_collision_exact_distance_queries(), 3u);
  scan_both(q);
  EXPECT_EQ(Access::collision_exact_distance_queries(solver), 0u);
  EXPECT_EQ(Access::collision_exact_distance_queries(fresh), 3u);

  scan_both(Eigen::Vector2d(-0.249, -0.04));
  EXPECT_EQ(Access::collision_exact_distance_queries(solver), Access::collision_exact_distance_queries(fresh));

  const Eigen::VectorXd other = Eigen::Vector2d(-0.24, -0.03);
  ASSERT_TRUE(solver.evaluate_post_step_collision_distance(other));
  scan_both(other);
  EXPECT_GT(Access::collision_exact_distance_queries(fresh), 0u);
  EXPECT_EQ(Access::collision_exact_distance_queries(solver), Access::collision_exact_distance_queries(fresh));
}

TEST(PostStepCollision, CommandFloorsOfPairsJustAboveTheirMinimum) {
  auto robot = make_spheres(-0.248, -0.045);  // (base, a) 0.052, (base, b) 0.055
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  solver.capture_position_step_collision_command_floor(robot->get_current_configuration());
  const auto& floors = Access::position_step_collision_command_floors(solver);
  ASSERT_EQ(floors.size(), 3u);
  EXPECT_NEAR(floors[pair_index(*robot, "base_0", "a_0")], 0.052, 1e-12);
  EXPECT_TRUE(std::isnan(floors[pair_index(*robot, "base_0", "b_0")]));
  solver.enable_acceleration_limits(true);
  solver.capture_position_step_collision_command_floor(robot->get_current_configuration());
  EXPECT_TRUE(Access::position_step_collision_command_floors(solver).empty());
}

TEST(PostStepCollision, RecoveryMarginsNonWorsening) {
  struct Case {
    std::vector<double> before, after;
    bool pass;
  };
  const std::vector<Case> cases = {
      {{-0.01}, {-0.0104}, true},  {{-0.01}, {-0.0106}, false}, {{0.1}, {kNaN}, false},
      {{kNaN}, {-0.001}, false},   {{}, {0.2}, true},           {{0.1}, {0.0}, true},
      {{0.1}, {-1e-9}, false},     {{0.1}, {}, false},          {{kNaN}, {kNaN}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(recovery_margins_non_worsening(c.before, c.after, 0.0), c.pass)
        << (c.before.empty() ? kNaN : c.before[0]) << " -> " << (c.after.empty() ? kNaN : c.after[0]);
}

// A walk over the mesh fixture in small steps: each evaluation reuses the last certificate, so
// most pairs are answered by the motion bound, and every distance kept in a certificate, exact or
// bound, is at most the exact distance. The queries that ask only whether some pair is nearer
// than a threshold answer as the full ones do whenever one is.
TEST(PostStepCollision, BoundsAlongAWalkNeverExceedTheExactDistances) {
  const std::string urdf = std::string(SORAVEL_TEST_DATA_DIR) + "/collision/dual_mesh_arms/dual_mesh_arms.urdf";
  auto robot = std::make_shared<RobotModel>(urdf);
  exclude_adjacent_pairs(*robot);
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.02, {}, {}, true, 8);
  RobotModel meter(urdf);  // exact distances on a model of its own
  exclude_adjacent_pairs(meter);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  Eigen::VectorXd q = robot->neutral_configuration();
  for (int side = 0; side < 2; ++side) {
    q[1 + 7 * side] = -0.4;
    q[4 + 7 * side] = side ? -0.9 : 0.9;
  }
  const std::size_t n = robot->collision_model->collision_pairs.size();
  int compared = 0, below = 0, clear = 0;
  for (int k = 0; k < 45; ++k) {
    // Small random steps, the elbows folding in so that the forearms reach the torso.
    for (int i = 0; i < q.size(); ++i) q[i] += 0.03 * unit(rng);
    q[4] += 0.05;
    q[11] -= 0.05;
    solver.evaluate_post_step_collision_recovery_margins(q);
    const auto& certificate = *Access::post_step_collision_certificates(solver).back();
    ASSERT_EQ(certificate.pair_distances.size(), n);
    meter.update_kinematics(q);
    const std::vector<double> exact = meter.compute_collision_distances();
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(certificate.pair_distances[i])) continue;
      ++compared;
      EXPECT_LE(certificate.pair_distances[i], exact[i] + 1e-9) << "pair " << i << " step " << k;
    }
    const double nearest = *std::min_element(exact.begin(), exact.end());
    for (const double threshold : {0.0, 0.02, 0.05}) {
      const std::optional<double> m = Access::min_distance_below(solver, q, threshold);
      const auto info = Access::debug_below(solver, q, threshold);
      if (nearest < threshold) {
        ++below;
        ASSERT_TRUE(m && info);
        EXPECT_NEAR(*m, nearest, 1e-9);
        EXPECT_NEAR(info->distance, nearest, 1e-9);
      } else {
        ++clear;
        if (m) { EXPECT_GE(*m, threshold); }
        if (info) { EXPECT_GE(info->distance, threshold); }
      }
    }
  }
  EXPECT_EQ(compared, 45 * static_cast<int>(n));
  EXPECT_GT(below, 0);
  EXPECT_GT(clear, 0);
  EXPECT_GT(solver.get_last_post_step_collision_motion_bound_culled_pairs(), 20 * n);
  EXPECT_LT(solver.get_last_post_step_collision_exact_distance_queries(), 3 * n);
}

// One row for two pairs just above their floor: the rowless pair, driven into the base, would end
// below its floor at every shortened step, so the step ends the call; the message names it.
TEST(PostStepCollision, AStepNoShorterFormKeepsNamesThePair) {
  auto robot = make_spheres(-0.2497, -0.0499);  // (base, a) 0.0503, (base, b) 0.0501
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  // Under acceleration limits (loose ones) no command floor keeps the second pair's row.
  solver.enable_acceleration_limits(true);
  solver.set_acceleration_limits(Eigen::Vector2d::Constant(1000.0));
  solver.add_frame_task("a", "a", TaskType::FRAME_POSITION);
  Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
  target(0, 3) = 0.2;
  PositionStepOptions options;
  options.position_gain = 20.0;
  const PositionIKResult r = solver.solve_position_step(Eigen::Vector2d(-0.2497, -0.0499), target, "a", options);
  ASSERT_EQ(r.status, SolverStatus::COLLISION_VIOLATED) << r.status_message;
  EXPECT_NE(r.status_message.find("'base_0' / 'a_0'"), std::string::npos) << r.status_message;
  EXPECT_TRUE(r.q_solution.isApprox(Eigen::Vector2d(-0.2497, -0.0499)));
}

// (base, a) starts 2 cm inside its 5 cm minimum with its task at rest, so the step stalls and is
// pushed out, 1.6 cm: still inside, which the step reports; the next push ends outside, which it
// does not. The model's own distance query at each step's end is the reference, for the single-
// and the multi-target step.
TEST(PostStepCollision, ARecoveringStepThatEndsInsideTheMarginReportsIt) {
  constexpr double kMin = 0.05;
  const std::string inside_message = "solve_position_step applied recovery motion inside collision margin";
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi" : "single");
    auto robot = make_spheres(-0.27, 0.5);  // (base, a) 0.03; b far from both
    KinematicsSolver solver(robot);
    solver.configure_collision_constraint(kMin, {}, {}, true, 1);
    Access::stall_handler(solver).stall_dq_threshold = 1.0;  // the slow recovery counts as a stall
    solver.add_frame_task("a", "a", TaskType::FRAME_POSITION);
    Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
    target.topRightCorner<3, 1>() = robot->get_frame_pose("a").translation();
    PositionStepOptions options;
    options.position_gain = 20.0;
    Eigen::VectorXd q = Eigen::Vector2d(-0.27, 0.5);
    double before = 0.03;
    for (const bool ends_inside : {true, false}) {
      SCOPED_TRACE(ends_inside);
      const PositionIKResult r = multi ? solver.solve_position_step(q, {TaskTarget("a", target, 20.0, 1.0)}, options)
                                       : solver.solve_position_step(q, target, "a", options);
      ASSERT_EQ(r.q_solution.size(), 2);
      EXPECT_GE(r.stall_escape_count, 1);
      robot->update_kinematics(r.q_solution);
      const std::vector<double> d = robot->compute_collision_distances();
      const double closest = *std::min_element(d.begin(), d.end());
      EXPECT_GT(closest, before + 1e-3);
      ASSERT_EQ(closest < kMin - 1e-4, ends_inside) << closest;
      if (ends_inside) {
        EXPECT_EQ(r.status, SolverStatus::NO_PROGRESS);
        EXPECT_EQ(r.status_message, inside_message);
      } else {
        EXPECT_NE(r.status_message, inside_message);
      }
      before = closest;
      q = r.q_solution;
    }
  }
}

// Closed loops of position steps that start with (base, a) inside its 5 cm minimum. With one row
// and (base, b) just above its floor under a posture that drives b into the base, the row goes
// to the nearer (base, a); the step that would take (base, b) below its floor is cut, and
// (base, b) keeps a row from then on, so a parts at full speed (without that, every later step
// was cut and held back: SUCCESS at 37.7 mm for ever). A step that ends with a pair below its
// floor is the rows' recovery: SUCCESS, naming the pair, also when the recovery asked is not cut
// (4 mm inside, a task on b only: a parts at 0.2 of the gap a step). Distances by the closed form
// of the fixture, single and multi target.
TEST(PostStepCollision, RecoveringLoopsGetBackAboveTheFloorAndNameThePairOnTheWay) {
  constexpr double kMin = 0.05;
  struct Case {
    const char* name;
    Eigen::Vector2d start;
    bool posture;
    const char* frame;
    Eigen::Vector3d target;
    int recovered_by;  // the call whose step ends outside the margin, at the latest
  };
  const std::vector<Case> cases = {
      {"one row, (base, b) on its floor, posture into the base", {-0.27, -0.0497}, true, "a", {0.4, 0.0, 0.0}, 3},
      {"30 mm inside, a pulled out", {-0.28, 0.5}, false, "a", {0.4, 0.0, 0.0}, 3},
      {"4 mm inside, a task on b", {-0.254, 0.5}, false, "b", {0.0, 0.85, 0.0}, 15},
  };
  for (const Case& c : cases) {
    for (const bool multi : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (multi ? ", multi" : ", single"));
      auto robot = make_spheres(c.start[0], c.start[1]);
      KinematicsSolver solver(robot);
      solver.configure_collision_constraint(kMin, {}, {}, true, 1);
      solver.enable_acceleration_limits(true);
      solver.set_acceleration_limits(Eigen::Vector2d::Constant(1000.0));
      if (c.posture) solver.add_posture_task("posture")->setTargetConfiguration(Eigen::Vector2d(0.3, -0.3));
      solver.add_frame_task(c.frame, c.frame, TaskType::FRAME_POSITION);
      Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
      target.topRightCorner<3, 1>() = c.target;
      PositionStepOptions options;
      options.position_gain = 20.0;
      Eigen::VectorXd q = c.start;
      Eigen::VectorXd v = Eigen::Vector2d::Zero();
      int recovered_at = -1;
      for (int k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        options.current_joint_velocity = v;
        const PositionIKResult r = multi ? solver.solve_position_step(q, {TaskTarget(c.frame, target, 20.0, 1.0)}, options)
                                         : solver.solve_position_step(q, target, c.frame, options);
        ASSERT_EQ(r.q_solution.size(), 2) << r.status_message;
        ASSERT_EQ(r.joint_velocities.size(), 2) << r.status_message;
        const double base_a = 0.3 + r.q_solution[0], base_b = 0.1 + r.q_solution[1];
        const double was = 0.3 + q[0];
        // (base, b) stays above its floor; (base, a) parts at least at its row's recovery rate
        // (0.2 of the gap a step, at most a tenth of the slider's 1 m/s) until it is out.
        EXPECT_GE(base_b, kMin - 1e-4);
        if (was < kMin - 1e-4) { EXPECT_GE(base_a - was, std::min(0.2 * (kMin - was), 0.1 * solver.dt()) - 1e-9); }
        if (base_a < kMin - 1e-4) {
          EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
          EXPECT_NE(r.status_message.find("collision pair 'base_0' / 'a_0' was at"), std::string::npos) << r.status_message;
        } else if (recovered_at < 0) {
          recovered_at = k;
        }
        if (recovered_at >= 0) {
          EXPECT_GE(base_a, kMin - 1e-4);
          EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
        }
        q = r.q_solution;
        v = r.joint_velocities;
      }
      EXPECT_GE(recovered_at, 0);
      EXPECT_LE(recovered_at, c.recovered_by);
      robot->update_kinematics(q);
      EXPECT_LT((robot->get_frame_pose(c.frame).translation() - c.target).norm(), 0.015);
    }
  }
}

// The mesh arms with one row, both hands and a posture below them, and acceleration limits.
struct MeshArms {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
  std::unique_ptr<RobotModel> meter;  // the model's own distance query, on its own copy

  explicit MeshArms(double acceleration_limit) {
    const std::string urdf = std::string(SORAVEL_TEST_DATA_DIR) + "/collision/dual_mesh_arms/dual_mesh_arms.urdf";
    robot = std::make_shared<RobotModel>(urdf);
    exclude_adjacent_pairs(*robot);
    meter = std::make_unique<RobotModel>(urdf);
    exclude_adjacent_pairs(*meter);
    Eigen::VectorXd home = robot->neutral_configuration();
    for (int side = 0; side < 2; ++side) {
      home[1 + 7 * side] = -0.4;
      home[4 + 7 * side] = side ? -0.9 : 0.9;
    }
    solver = std::make_unique<KinematicsSolver>(robot);
    solver->dt(0.01);
    solver->configure_collision_constraint(0.02, {}, {}, true, 1);
    solver->enable_acceleration_limits(true);
    solver->set_acceleration_limits(Eigen::VectorXd::Constant(robot->nv(), acceleration_limit));
    robot->update_kinematics(home);
    solver->add_frame_task("left", "l_tcp", TaskType::FRAME_POSITION);
    solver->add_frame_task("right", "r_tcp", TaskType::FRAME_POSITION);
    auto posture = solver->add_posture_task("posture");
    posture->setTargetConfiguration(home);
    posture->setPriority(1);
  }
  double distance(const Eigen::VectorXd& q) {
    meter->update_kinematics(q);
    return meter->compute_min_collision_distance();
  }
  PositionIKResult step(bool multi, const Eigen::VectorXd& q, const Eigen::Matrix4d& left, const Eigen::Matrix4d& right,
                        const PositionStepOptions& options, bool left_alone = true) {
    if (multi)
      return solver->solve_position_step(q, {TaskTarget("left", left, 20.0, 20.0), TaskTarget("right", right, 20.0, 20.0)},
                                         options);
    return left_alone ? solver->solve_position_step(q, left, "left", options)
                      : solver->solve_position_step(q, right, "right", options);
  }
};

Eigen::Matrix4d at(double x, double y, double z) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return pose;
}

// The mesh arms with acceleration limits of 200, the hands pressed together, the left one about to
// move on along its floor (0.1 mm above it) from nearly at rest. What the step's acceptance lets
// through (a pair at or above its floor) the outer limit's braking check accepts too: the old
// check wanted the 0.1 mm kept, so every call held the start for ever, and a stream alternating
// the hands cycled through move, move, hold. Every call now moves, toward the target, and ends at
// or above the floor by the model's own distance query; single and multi target.
TEST(PostStepCollision, AContactOnItsFloorMovesOnAlongIt) {
  const Eigen::Matrix4d left = at(1.0502852539633369, -0.03, 1.0651931440532951);
  const Eigen::Matrix4d right = at(1.0502852539633369, 0.03, 1.0651931440532951);
  Eigen::VectorXd start(15), v0(15);
  start << 0.038725457501178957, -1.1408006485887148, -0.23663940799534597, -0.14465283449527744, 1.2610496776903564,
      -0.024177482141325059, 0.23507588275648539, -0.0071467456735273384, 0.34168304175097464, -0.16169043953828782,
      0.09858734900782648, -1.2901596836724907, -0.01266450933126338, -0.25272860395682561, 2.7216153851996286e-05;
  v0 << 0.040460407611907917, 0.045190535708239388, 0.029347081222760862, 0.012778333467400316, 0.0068925242883377535,
      0.0027347276227818879, 0.00024302815430643498, -0.00041577868861034442, 0.048354504609549043,
      -0.027297003868193004, 0.010520100315990211, 0.013748747632003067, -0.003094069383983121,
      0.0038410403568500673, 1.1684671688356457e-05;
  struct Case {
    const char* name;
    bool multi, alternate;
    int calls;
  };
  for (const Case c : {Case{"single, left", false, false, 12}, Case{"multi", true, false, 12},
                       Case{"single, the hands in turn", false, true, 8}}) {
    SCOPED_TRACE(c.name);
    MeshArms arms(200.0);
    ASSERT_NEAR(arms.distance(start), 0.0201, 5e-6);
    PositionStepOptions options;
    options.dt = 0.01;
    options.position_gain = 20.0;
    Eigen::VectorXd q = start, v = v0;
    double error = std::numeric_limits<double>::infinity();
    for (int k = 0; k < c.calls; ++k) {
      SCOPED_TRACE(k);
      options.current_joint_velocity = v;
      const PositionIKResult r = arms.step(c.multi, q, left, right, options, !c.alternate || k % 2 == 0);
      ASSERT_EQ(r.q_solution.size(), 15) << r.status_message;
      EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      EXPECT_GT((r.q_solution - q).norm(), 1e-4);
      EXPECT_GE(arms.distance(r.q_solution), 0.02 - 1e-4);
      if (!c.alternate) {
        EXPECT_LT(r.position_error, error);
        error = r.position_error;
      }
      q = r.q_solution;
      v = r.joint_velocities;
    }
  }
}

// The mesh arms with acceleration limits of 50, at rest with a hand 0.1 mm above its floor: the
// first call from the state is cut (COLLISION_VIOLATED), and the next ones from it find a step
// that no state on the way to can be shown to brake without losing collision distance, so the
// outer limit holds the start. That is no SUCCESS: the single-target step said so, the
// multi-target one returned SUCCESS with no motion and no message. In the calls after, every
// SUCCESS moves and none ends below the floor; the multi-target step goes on (the single-target
// one, its left hand alone, stays held).
TEST(PostStepCollision, AStepTheBrakingCertificateHoldsAtTheStartIsNoSuccess) {
  const std::string held_message =
      "solve_position_step held current configuration because no step from it brakes within the "
      "acceleration limits without losing collision distance";
  const Eigen::Matrix4d left = at(0.080503404325421704, -0.022412820037883623, 0.54194379057981534);
  const Eigen::Matrix4d right = at(0.15223340115668521, -0.025016461332301423, 0.5187154595099891);
  Eigen::VectorXd start(15);
  start << 0.64369335228591351, -1.3524332341136325, -0.82771249483151954, -0.31171523128090162, 2.3005840209381598,
      -0.36370958478513971, 1.3185107714053284, -0.025583088327232006, 0.90036695013887824, -0.23606032265554094,
      -0.60089085374973916, -2.2443943188165902, -0.29637534874828925, -1.3929345563526234, 0.061988875209969874;
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi" : "single");
    MeshArms arms(50.0);
    ASSERT_NEAR(arms.distance(start), 0.020105, 1e-6);
    PositionStepOptions options;
    options.dt = 0.01;
    options.position_gain = 20.0;
    options.current_joint_velocity = Eigen::VectorXd::Zero(15);
    const PositionIKResult cut = arms.step(multi, start, left, right, options);
    EXPECT_EQ(cut.status, SolverStatus::COLLISION_VIOLATED) << cut.status_message;
    const PositionIKResult held = arms.step(multi, start, left, right, options);
    ASSERT_EQ(held.q_solution.size(), 15);
    EXPECT_TRUE(held.q_solution == start);
    EXPECT_GT(held.position_error, 0.05);
    EXPECT_EQ(held.status, SolverStatus::NO_PROGRESS) << held.status_message;
    EXPECT_EQ(held.status_message, held_message);

    int moved = 0;
    Eigen::VectorXd q = start, v = held.joint_velocities;
    for (int k = 0; k < 8; ++k) {
      SCOPED_TRACE(k);
      options.current_joint_velocity = v;
      const PositionIKResult r = arms.step(multi, q, left, right, options);
      ASSERT_EQ(r.q_solution.size(), 15) << r.status_message;
      const bool step = (r.q_solution - q).norm() > 1e-9;
      moved += step;
      if (r.status == SolverStatus::SUCCESS) { EXPECT_TRUE(step || r.position_error < 0.005) << r.position_error; }
      EXPECT_GE(arms.distance(r.q_solution), 0.02 - 1e-4);
      q = r.q_solution;
      v = r.joint_velocities;
    }
    if (multi) { EXPECT_GE(moved, 4); }
  }
}

TEST(CollisionDebugQueries, ClosestPairMinimaAndOverrideViolations) {
  auto robot = make_spheres(-0.35, 0.5);  // (base, a) penetrating by 0.05
  KinematicsSolver solver(robot);
  // The filter keeps only (a, b), yet the read-outs cover every active pair of the model...
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  const Eigen::Vector2d v(0.3, -0.2);
  robot->update_kinematics(robot->get_current_configuration(), v);
  const auto info = solver.evaluate_collision_debug();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->object_a, "base_0");
  EXPECT_EQ(info->object_b, "a_0");
  EXPECT_NEAR(info->distance, -0.05, 1e-9);
  EXPECT_NEAR((info->point_a_world - info->point_b_world).norm(), 0.05, 1e-9);
  EXPECT_NEAR(*solver.evaluate_min_collision_distance(Eigen::Vector2d(0.0, 0.0)), 0.1, 1e-12);
  EXPECT_TRUE(robot->get_current_velocity() == Eigen::VectorXd(v));  // restored
  EXPECT_THROW(solver.evaluate_min_collision_distance(Eigen::VectorXd::Zero(3)), std::runtime_error);
  EXPECT_THROW(solver.evaluate_collision_debug(Eigen::Vector2d(kNaN, 0.0)), std::runtime_error);
  EXPECT_FALSE(solver.evaluate_min_collision_distance_targeted(Eigen::VectorXd(), {7, 9}).has_value());

  EXPECT_FALSE(solver.evaluate_per_pair_override_violations(Eigen::Vector2d(-0.22, 0.5)).has_value());
  solver.set_collision_pair_min_distance("base", "a", 0.1, false);
  EXPECT_NEAR(*solver.evaluate_per_pair_override_violations(Eigen::Vector2d(-0.22, 0.5)), -0.02, 1e-12);
}

}  // namespace
}  // namespace soravel::test
