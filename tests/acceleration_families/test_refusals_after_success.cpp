// Closed loops from drawn starts toward drawn circles on an arm (ur10), the dual arm with meshes
// and pr2 (its 26 joints of one coordinate), at the robots' own torque limits, at 40 % of them
// and, for the two that hold themselves up at 40 %, at a share where they no longer do; dt 0.001,
// 0.005 and 0.02, 3,000 cycles each from one pinned seed, without the velocity collision lift. A
// refusal right after a SUCCESS must mean that no acceleration meets the robot's own limits: each
// is checked here by a search of its own (projected gradient over the acceleration box) for an
// acceleration that keeps the next state within its position and velocity limits, every torque
// within its limit and every joint able to stop short of its position limits in whole steps at
// its acceleration limit. Before the joint box's braking could give way to the acceleration
// limits, 19 such refusals had an answer (ur10 at 0.22, pr2).
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soravel/acceleration_solver.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"
#include "collision/collision_test_support.hpp"
#include "support/closed_loop_episodes.hpp"
#include "support/joint_feasibility_search.hpp"

namespace soravel {
namespace {

// A pair's distance along the step, linearised where the step coasting would put it at time t:
// value + gradient . (t^2 x / 2) >= floor, the gradient by central differences of the model's
// own distance.
struct DistanceRow {
  double t, value, floor;
  Eigen::VectorXd gradient;
};

struct LoopRobot {
  std::string name, urdf;
  std::vector<std::string> tools;
  std::vector<std::string> joints;  // actuated (empty: all)
  std::vector<double> shares;       // of the URDF's torque limits
  double start_clearance = 0.05;    // with the lift: how far apart a start's pairs are
};

std::string robots_dir() { return std::string(SORAVEL_TEST_DATA_DIR) + "/robots/"; }

struct Outcome : test::EpisodeOutcome {
  // With the lift: the limits' answer breaks a pair's floor in its step or while braking after.
  int answers_in_collision = 0;
  // With the lift: the least distance of a pair where a step ends (exact below the floor + 1 mm).
  double lowest = std::numeric_limits<double>::infinity();
};

// A start at rest and circles given instead of drawn: the run is that one episode.
struct PinnedEpisode {
  Eigen::VectorXd q;
  std::vector<Eigen::Vector3d> centres;
  std::vector<double> radius, omega;
};

// With `lift`, the solves are the velocity collision lift's on the robot's collision pairs (a
// floor of kLiftFloor) as the README has a user set them up: the pairs on one moving body, those
// of two bodies a joint joins, and those closer than the floor at the start (the middle of the
// joint ranges) left out.
constexpr double kLiftFloor = 0.02;

void exclude_pairs_by_recipe(RobotModel& robot, double floor) {
  test::exclude_adjacent_pairs(robot);
  const auto [lo, hi] = robot.get_joint_limits();
  robot.update_kinematics(0.5 * (lo + hi));
  const std::vector<double> d = robot.compute_collision_distances();
  const auto names = robot.get_collision_pair_names();
  std::vector<std::pair<std::string, std::string>> near;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i] < floor) near.push_back(names[i]);
  robot.apply_collision_exclusions(near);
}

// The model's own distance of each listed pair at q, or where the geometry's thresholded lower
// bound shows the pair beyond `above`, that bound (far cheaper on meshes).
std::vector<double> pair_distances(RobotModel& robot, const Eigen::VectorXd& q, const std::vector<std::size_t>& pairs,
                                   double above = std::numeric_limits<double>::infinity()) {
  robot.update_kinematics(q);
  rigid_body::update_geometry_placements(robot.model, robot.data, *robot.collision_model, *robot.collision_data);
  std::vector<double> d;
  for (const std::size_t k : pairs) {
    if (std::isfinite(above)) {
      const double bound =
          rigid_body::compute_distance_lower_bound(*robot.collision_model, *robot.collision_data, k, above);
      if (bound > above) {
        d.push_back(bound);
        continue;
      }
    }
    d.push_back(rigid_body::compute_distance(*robot.collision_model, *robot.collision_data, k).min_distance);
  }
  return d;
}

// A refused state's collision rows for the search: at 8 times t of the step, each pair that the
// coasting step q + t dq leaves within 5 cm of its floor (the floor, or the pair's distance at q
// where it starts below it, which the step may not worsen), linearised there in t^2 x / 2.
constexpr double kRowMargin = 1e-5;  // above the floor: what the linearisation leaves out
std::vector<DistanceRow> collision_rows(RobotModel& robot, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                        double dt, const std::vector<double>& floors) {
  const int n = robot.nv();
  std::vector<std::size_t> all(floors.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<DistanceRow> rows;
  constexpr double h = 1e-6;
  for (int s = 1; s <= 8; ++s) {
    const double t = dt * s / 8.0;
    const Eigen::VectorXd base = q + t * dq;
    const std::vector<double> d = pair_distances(robot, base, all, kLiftFloor + 0.05);
    std::vector<std::size_t> near;
    for (const std::size_t i : all)
      if (std::isfinite(floors[i]) && d[i] < floors[i] + 0.05) near.push_back(i);
    if (near.empty()) continue;
    Eigen::MatrixXd gradient(near.size(), n);
    for (int k = 0; k < n; ++k) {
      const Eigen::VectorXd e = h * Eigen::VectorXd::Unit(n, k);
      const std::vector<double> up = pair_distances(robot, base + e, near);
      const std::vector<double> down = pair_distances(robot, base - e, near);
      for (std::size_t j = 0; j < near.size(); ++j) gradient(j, k) = (up[j] - down[j]) / (2.0 * h);
    }
    for (std::size_t j = 0; j < near.size(); ++j)
      rows.push_back({t, d[near[j]], floors[near[j]] + kRowMargin, gradient.row(j).transpose()});
  }
  return rows;
}

Outcome run(const LoopRobot& s, double effort_share, double dt, int cycles, unsigned seed,
            bool lift = false, const PinnedEpisode* pinned = nullptr) {
  auto robot = s.joints.empty() ? std::make_shared<RobotModel>(s.urdf)
                                : std::make_shared<RobotModel>(s.urdf, s.joints);
  const int n = robot->nv();
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 10.0));
  if (lift) exclude_pairs_by_recipe(*robot, kLiftFloor);
  std::vector<std::size_t> kept;  // the pairs the recipe keeps
  if (lift) {
    robot->update_kinematics(robot->neutral_configuration());
    const std::vector<double> d = robot->compute_collision_distances();
    for (std::size_t i = 0; i < d.size(); ++i)
      if (robot->collision_data->pair_active(i)) kept.push_back(i);
  }
  AccelerationSolver solver(robot);
  KinematicsSolver collisions(robot);
  if (lift) collisions.configure_collision_constraint(kLiftFloor, {}, {}, true, 4);
  VelocityCollisionLiftOptions lift_options;
  lift_options.validation_substeps = 4;
  std::vector<std::shared_ptr<FrameTask>> tools;
  for (const std::string& frame : s.tools) {
    auto t = solver.add_frame_task(frame, frame, TaskType::FRAME_POSITION);
    t->solve_mode = TaskSolveMode::MIN_ERROR;
    tools.push_back(t);
  }
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  EffortConstraintOptions effort;
  effort.limits_override = effort_share * robot->get_effort_limits();
  options.effort_constraints = effort;
  const auto limits = robot->get_joint_limits();
  const Eigen::VectorXd &lo = limits.first, &hi = limits.second;
  const Eigen::VectorXd v_max = robot->get_velocity_limits();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Outcome out;
  Eigen::VectorXd q(n), dq(n);
  std::vector<Eigen::Vector3d> centres(tools.size());
  std::vector<double> radius(tools.size()), omega(tools.size());
  std::vector<double> distances;  // with the lift: the kept pairs' distances at q
  int episodes = 0;
  const auto start = [&](Eigen::VectorXd& q, Eigen::VectorXd& dq) {
    if (pinned && episodes > 0) return false;
    // A start at rest: every other episode one whose gravity torques are within 90 % of the
    // limits (or the least loaded of the draws), the others any draw, which a robot that
    // cannot hold every pose may not hold. With the lift, only draws whose pairs are
    // s.start_clearance apart or more (2,000 draws at most; else the farthest one).
    Eigen::VectorXd draw(n), farthest(n);
    double least = std::numeric_limits<double>::infinity();
    double widest = -std::numeric_limits<double>::infinity();
    const int draws = pinned ? 0 : episodes % 2 == 0 ? 2000 : 1;
    ++episodes;
    int redraws = 0;
    for (int tries = 0; tries < draws && least >= 0.9; ++tries) {
      for (int i = 0; i < n; ++i) draw[i] = lo[i] + (0.15 + 0.7 * unit(rng)) * (hi[i] - lo[i]);
      const double load = (robot->compute_generalized_gravity(draw).cwiseAbs().array() /
                           effort.limits_override->array()).maxCoeff();
      if (load >= least) continue;
      if (lift) {
        const std::vector<double> d = pair_distances(*robot, draw, kept, s.start_clearance);
        const double apart = d.empty() ? std::numeric_limits<double>::infinity() : *std::min_element(d.begin(), d.end());
        if (apart > widest) {
          widest = apart;
          farthest = draw;
        }
        if (apart < s.start_clearance) {
          if (++redraws < 2000) --tries;
          continue;
        }
      }
      least = load;
      q = draw;
    }
    if (!std::isfinite(least)) q = pinned ? pinned->q : farthest;
    dq.setZero();
    posture->setTargetConfiguration(q);
    robot->update_kinematics(q);
    for (std::size_t t = 0; t < tools.size(); ++t) {
      centres[t] = robot->get_frame_pose(s.tools[t]).translation();
      radius[t] = 0.05 + 0.15 * unit(rng);
      omega[t] = 1.0 + 3.0 * unit(rng);
      if (pinned) {
        centres[t] = pinned->centres[t];
        radius[t] = pinned->radius[t];
        omega[t] = pinned->omega[t];
      }
    }
    if (lift) distances = pair_distances(*robot, q, kept, kLiftFloor);
    return true;
  };
  const auto solve = [&](int, double time, const Eigen::VectorXd& q, const Eigen::VectorXd& dq) {
    for (std::size_t t = 0; t < tools.size(); ++t) {
      const double phase = omega[t] * time;
      tools[t]->setTargetPosition(centres[t] + radius[t] * Eigen::Vector3d(std::cos(phase) - 1.0,
                                                                          std::sin(phase), 0.0));
    }
    AccelerationTaskReference ref;
    ref.proportional_gain = 100.0;
    ref.derivative_gain = 20.0;
    for (const std::string& frame : s.tools) solver.set_task_reference(frame, ref);
    return lift ? solver.solve_with_velocity_collision(collisions, q, dq, dt, options, lift_options)
                : solver.solve(q, dq, dt, options);
  };
  // Each pair's floor for this step: the floor, or its distance at q where it is below.
  const auto step_floors = [&]() {
    std::vector<double> floors(lift ? robot->collision_model->collision_pairs.size() : 0,
                               std::numeric_limits<double>::infinity());
    for (std::size_t j = 0; j < kept.size(); ++j) floors[kept[j]] = std::min(kLiftFloor, distances[j]);
    return floors;
  };
  const auto answer_exists = [&](int, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                 const AccelerationSolverResult&) {
    const std::vector<double> floors = step_floors();
    robot->update_kinematics(q, dq);
    test::JointFeasibility f{q, dq, lo, hi, robot->get_velocity_limits(),
                             robot->get_acceleration_limits(), *effort.limits_override,
                             robot->compute_mass_matrix(q), robot->rnea(q, dq, Eigen::VectorXd::Zero(n)), dt};
    if (lift) {
      // Each pair's distance at or above its floor, counted in the floor's metres.
      f.extra_rows = [rows = collision_rows(*robot, q, dq, dt, floors)](const Eigen::VectorXd& x,
                                                                       test::ViolationTally& tally) {
        for (const DistanceRow& row : rows) {
          const double lever = 0.5 * row.t * row.t;
          tally.add(row.floor - row.value - lever * row.gradient.dot(x), kLiftFloor,
                    (-lever * row.gradient).eval());
        }
      };
    }
    Eigen::VectorXd found;
    const double worst = f.least_violation(&found);
    bool clear = true;
    if (lift && worst <= 1e-9) {
      // The answer's step against the model's own distance, 16 samples along it, and then,
      // as for the position limits, every joint braking at its acceleration limit from where
      // it ends: an answer from which the pairs cannot stop above their floors is none.
      const Eigen::VectorXd a = robot->get_acceleration_limits();
      const Eigen::VectorXd q1 = q + dt * dq + 0.5 * dt * dt * found, dq1 = dq + dt * found;
      const double stop = (dq1.cwiseAbs().array() / a.array()).maxCoeff();
      for (int j = 1; j <= 32 && clear; ++j) {
        Eigen::VectorXd at(n);
        if (j <= 16) {
          const double t = dt * j / 16.0;
          at = q + t * dq + 0.5 * t * t * found;
        } else {
          const double t = stop * (j - 16) / 16.0;
          for (int i = 0; i < n; ++i) {
            const double tau = std::min(t, std::abs(dq1[i]) / a[i]);
            at[i] = q1[i] + (dq1[i] < 0.0 ? -1.0 : 1.0) * (std::abs(dq1[i]) * tau - 0.5 * a[i] * tau * tau);
          }
        }
        const std::vector<double> d = pair_distances(*robot, at, kept, kLiftFloor);
        for (std::size_t i = 0; i < kept.size(); ++i) clear = clear && d[i] >= floors[kept[i]] - 1e-9;
      }
      out.answers_in_collision += !clear;
    }
    return worst <= 1e-9 && clear;
  };
  const auto check = [&](int k, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                         const AccelerationSolverResult& r) {
    const std::vector<double> floors = step_floors();
    // Every success against the limits by the model's own inverse dynamics and integration.
    const Eigen::VectorXd torque = robot->rnea(q, dq, r.joint_accelerations);
    for (int i = 0; i < n; ++i) {
      const double limit = (*effort.limits_override)[i];
      EXPECT_LE(std::abs(torque[i]), limit * (1.0 + 1e-9) + 1e-9) << "cycle " << k << " joint " << i;
      EXPECT_LE(std::abs(r.joint_accelerations[i]), 10.0 + 1e-8) << "cycle " << k << " joint " << i;
      EXPECT_LE(std::abs(r.joint_velocities_next[i]), v_max[i] + 1e-8) << "cycle " << k << " joint " << i;
      EXPECT_GE(r.q_solution[i], lo[i] - 1e-8) << "cycle " << k << " joint " << i;
      EXPECT_LE(r.q_solution[i], hi[i] + 1e-8) << "cycle " << k << " joint " << i;
    }
    EXPECT_LE((r.joint_velocities_next - dq - dt * r.joint_accelerations).lpNorm<Eigen::Infinity>(), 1e-12);
    if (lift) {
      // The step against the model's own distance half way and at its end, the end's the
      // next step's start.
      for (const double t : {0.5 * dt, dt}) {
        distances = pair_distances(*robot, q + t * dq + 0.5 * t * t * r.joint_accelerations, kept,
                                   t == dt ? kLiftFloor + 0.001 : kLiftFloor);
        for (std::size_t i = 0; i < kept.size(); ++i)
          EXPECT_GE(distances[i], floors[kept[i]] - 1e-8) << "cycle " << k << " pair " << kept[i] << " at t " << t;
      }
      for (const double d : distances) out.lowest = std::min(out.lowest, d);
    }
  };
  test::run_episodes(cycles, dt, 3.0, q, dq, out, start, solve, answer_exists, check);
  return out;
}

TEST(RefusalsAfterSuccess, OnlyWhereNoAccelerationMeetsTheRobotsLimits) {
  const std::string pr2 = robots_dir() + "pr2/pr2.urdf";
  // 40 % of the dual arm's and ur10's torques still hold them up everywhere; the lowest share
  // of each is one at which they no longer do. pr2 cannot hold its arms at its own limits.
  const std::vector<LoopRobot> setups = {
      {"ur10", robots_dir() + "ur10/ur10.urdf", {"tool0"}, {}, {1.0, 0.4, 0.22}},
      {"sora_dual", std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf",
       {"l_tcp", "r_tcp"}, {}, {1.0, 0.4, 0.15}},
      {"pr2", pr2, {"l_gripper_tool_frame", "r_gripper_tool_frame"},
       test::single_coordinate_joints(pr2), {1.0, 0.4}},
  };
  for (const LoopRobot& s : setups) {
    for (const double share : s.shares) {
      for (const double dt : {0.001, 0.005, 0.02}) {
        SCOPED_TRACE(s.name + " effort " + std::to_string(share) + " dt " + std::to_string(dt));
        const Outcome o = run(s, share, dt, 3000, 5);
        EXPECT_EQ(o.feasible_refusals, 0) << o.dead_ends();
      }
    }
  }
}

// The same loops on the dual arm with the velocity collision lift keeping its forearms 2 cm
// apart (its one pair), from starts 5 cm or more apart. The search of the refusals keeps its
// answer only where the step it makes stays above the floor.
TEST(RefusalsAfterSuccess, WithTheLiftOnlyWhereNoAccelerationMeetsTheLimitsAndTheFloor) {
  const LoopRobot dual{"sora_dual",
                       std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf",
                       {"l_tcp", "r_tcp"}, {}, {1.0, 0.4}};
  for (const double share : dual.shares) {
    for (const double dt : {0.001, 0.005, 0.02}) {
      SCOPED_TRACE("sora_dual with the lift, effort " + std::to_string(share) + " dt " +
                   std::to_string(dt));
      const Outcome o = run(dual, share, dt, 3000, 5, true);
      EXPECT_EQ(o.feasible_refusals, 0) << o.dead_ends();
    }
  }
}

// The lift on the arm, its pairs set up by the README's recipe.
TEST(RefusalsAfterSuccess, WithTheLiftOnTheArmOnlyWhereNoAccelerationMeetsTheLimitsAndFloors) {
  const LoopRobot ur10{"ur10", robots_dir() + "ur10/ur10.urdf", {"tool0"}, {}, {1.0, 0.4}};
  for (const double share : ur10.shares) {
    for (const double dt : {0.001, 0.005, 0.02}) {
      SCOPED_TRACE("ur10 with the lift, effort " + std::to_string(share) + " dt " + std::to_string(dt));
      const Outcome o = run(ur10, share, dt, 3000, 5, true);
      EXPECT_EQ(o.feasible_refusals, 0) << o.dead_ends();
    }
  }
}

// The lift on pr2, its pairs set up by the README's recipe, at its own torque limits and at 40 %
// of them, one step and effort share per test (each its own ctest entry, so that they run side
// by side: pr2's lifted solves, among 430 mesh pairs, take 5-30 ms). pr2's pairs lie a few
// centimetres apart in almost every pose (the head and the laser's mount, the fingers): its
// starts are any with every pair 2 mm above the floor.
// Before the lifted rows' bounds beyond the box's reach took the acceleration limits in, 13 of
// its refusals at effort 0.4 in 3,000 cycles at 0.005 had an answer (the first at cycle 103).
constexpr int kPr2LiftCycles = 3000;

void pr2_lift_loops(double dt, double share) {
  const std::string pr2 = robots_dir() + "pr2/pr2.urdf";
  const LoopRobot robot{"pr2", pr2, {"l_gripper_tool_frame", "r_gripper_tool_frame"},
                        test::single_coordinate_joints(pr2), {share}, kLiftFloor + 0.002};
  SCOPED_TRACE("pr2 with the lift, effort " + std::to_string(share) + " dt " + std::to_string(dt));
  const Outcome o = run(robot, share, dt, kPr2LiftCycles, 5, true);
  EXPECT_EQ(o.feasible_refusals, 0) << o.dead_ends();
}

TEST(RefusalsAfterSuccessPr2Lift, AtOneMillisecondFullEffort) { pr2_lift_loops(0.001, 1.0); }
TEST(RefusalsAfterSuccessPr2Lift, AtOneMillisecondReducedEffort) { pr2_lift_loops(0.001, 0.4); }
TEST(RefusalsAfterSuccessPr2Lift, AtFiveMillisecondsFullEffort) { pr2_lift_loops(0.005, 1.0); }
TEST(RefusalsAfterSuccessPr2Lift, AtFiveMillisecondsReducedEffort) { pr2_lift_loops(0.005, 0.4); }
TEST(RefusalsAfterSuccessPr2Lift, AtTwentyMillisecondsFullEffort) { pr2_lift_loops(0.02, 1.0); }
TEST(RefusalsAfterSuccessPr2Lift, AtTwentyMillisecondsReducedEffort) { pr2_lift_loops(0.02, 0.4); }

// One episode of the pr2 lift loops at its own torque limits, dt 0.005 (seed 5), pinned (its
// start at rest and its circles), run for `cycles`.
Outcome pinned_pr2_lift_episode(int cycles) {
  const std::string pr2 = robots_dir() + "pr2/pr2.urdf";
  const LoopRobot robot{"pr2", pr2, {"l_gripper_tool_frame", "r_gripper_tool_frame"},
                        test::single_coordinate_joints(pr2), {1.0}, kLiftFloor + 0.002};
  PinnedEpisode episode;
  episode.q.resize(26);
  episode.q << 0.071917538504314496, -0.37523612135009143, 0.43068188214687336, 1.3200150019133436,
      0.70441201688982436, 2.0302817849570376, -1.8952299013395981, -1.1363960771741648, 0.2255787985389876,
      0.46182419540773717, 0.13473165787937982, 0.1393611818145496, 0.16218705128247904, 0.28223484048493902,
      -0.33451989559665163, -1.138248081793797, 1.1023766543383333, -1.8610419856990617, -0.61629115514030719,
      -0.3899745857537642, 0.4230170164390944, 0.41339434287163873, 0.14885705750243022, 0.36128620724175892,
      0.27497143822773412, 0.31152482227188227;
  episode.centres = {{0.25549923415539816, 0.21032698423312607, 0.67619105778282584},
                     {0.392978412793767, -0.37571691766732673, 0.14239845551391034}};
  episode.radius = {0.08757319849624827, 0.084424534488401759};
  episode.omega = {2.9873614275909146, 3.4680273097666339};
  return run(robot, 1.0, 0.005, cycles, 5, true, &episode);
}

// pr2 at its own torque limits, dt 0.005, one episode of the loops above (pinned): the right
// gripper's finger closes on the base at 4.25 cm/s while the torques hold the shoulders back.
// The feature-jump raise of its aim left it no height, so its envelope asked more than the
// torques give; the easing let it on at its speed from 0.42 mm above the floor, and at 0.21 mm
// (cycle 35) no braking stopped it: the solve was refused. Braked at least as hard as stops it
// where the rows hold it (their margin above the floor), it comes to rest there and the loop
// goes on.
TEST(RefusalsAfterSuccess, WithTheLiftPr2BrakesAPairItsEnvelopeAsksTooMuchOf) {
  const Outcome o = pinned_pr2_lift_episode(110);
  EXPECT_EQ(o.solves, 110) << "a refusal ended the episode";
  EXPECT_LT(o.lowest, kLiftFloor + 5e-4) << "the pair did not come to its floor";
}

// The same episode to its end (3 s). From cycle 100 the right gripper's finger tips closed on
// each other at 0.11 m/s, their four joints at their velocity limits, while the base pair above
// rested at its floor. The feature-jump raise of that pair's aim took all its height, and at
// rest there its envelope asked the whole joint box; no answer met it, and the easing let every
// other pair on at its speed, the tips too, each cycle until no braking stopped them
// (COLLISION_VIOLATED at cycle 125). A pair at its aim now only stops its approach, and the
// others, eased, still brake with the least that stops them where the rows hold them; the left
// gripper's tips, which then closed the same way (cycle 218), come to rest too.
TEST(RefusalsAfterSuccess, WithTheLiftPr2FingerTipsBrakeWhileAnotherPairHoldsItsFloor) {
  const Outcome o = pinned_pr2_lift_episode(600);
  EXPECT_EQ(o.solves, 600) << "a refusal ended the episode";
}

}  // namespace
}  // namespace soravel
