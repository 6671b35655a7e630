// Closed loops of the native collision constraint: four sliders, every pair selected, random
// joint targets, some at the position limits. Every accepted step keeps every pair above its
// floor at 64 points of the step, by the model's own distance, and the next solve from the state
// it made finds an answer: a slider braking for its position limit slows or reverses pairs far
// from it, and no collision row may forbid that braking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"

namespace soravel {
namespace {

const std::string kSliders = std::string(SORAVEL_TEST_DATA_DIR) + "/model/four_sliders.urdf";

struct Loop {
  int refused = 0;
  int first_refusal = -1;
  std::string message;
  int near_limit = 0;  // cycles with a slider within 3 cm of a position limit
};

// The sliders' joint tasks, for least error, each pulled toward its target at kp 25, kd 10.
std::vector<std::shared_ptr<JointTask>> add_slider_tasks(AccelerationSolver& solver) {
  std::vector<std::shared_ptr<JointTask>> tasks;
  for (int j = 1; j <= 4; ++j) {
    const std::string name = "joint_" + std::to_string(j);
    tasks.push_back(solver.add_joint_task(name, "slider_" + std::to_string(j), 0.5));
    tasks.back()->solve_mode = TaskSolveMode::MIN_ERROR;
    AccelerationTaskReference ref;
    ref.proportional_gain = 25.0;
    ref.derivative_gain = 10.0;
    solver.set_task_reference(name, ref);
  }
  return tasks;
}

Loop run_sliders(double acceleration_limit, double dt, std::uint32_t seed, int cycles) {
  auto robot = std::make_shared<RobotModel>(kSliders);
  AccelerationSolver solver(robot);
  solver.configure_collision_constraint(CollisionConstraintDefinition{}, {});
  EXPECT_EQ(solver.get_active_collision_pairs().size(), 14u);
  const double floor = solver.get_collision_min_distance();
  const std::vector<std::shared_ptr<JointTask>> tasks = add_slider_tasks(solver);
  AccelerationSolveOptions options;
  options.acceleration_limits_override = Eigen::VectorXd::Constant(4, acceleration_limit);

  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Eigen::VectorXd q = Eigen::VectorXd::Constant(4, 0.5), dq = Eigen::VectorXd::Zero(4);
  // New targets about every second of motion.
  const int period = std::max(20, static_cast<int>(std::lround(1.0 / dt)));
  Loop loop;
  double lowest = std::numeric_limits<double>::infinity();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    if (cycle % period == 0) {
      // Targets at 0 drive s1 into post_a and s4 toward post_b; targets at 0 and 1 drive the
      // sliders into their position limits.
      for (auto& t : tasks) {
        const double u = unit(rng);
        t->setTargetValue(u < 0.3 ? 0.0 : u > 0.8 ? 1.0 : unit(rng));
      }
    }
    const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
    if (r.status != SolverStatus::SUCCESS) {
      // The controller keeps its state and goes on.
      if (loop.refused++ == 0) {
        loop.first_refusal = cycle;
        loop.message = r.status_message;
      }
      EXPECT_FALSE(r.status_message.empty());
      continue;
    }
    EXPECT_TRUE(r.collision_step_certified && r.collision_endpoint_validated) << "cycle " << cycle;
    const Eigen::VectorXd& ddq = r.joint_accelerations;
    for (int k = 1; k <= 64; ++k) {
      const double t = dt * k / 64.0;
      robot->update_kinematics(q + t * dq + 0.5 * t * t * ddq);
      for (const double d : robot->compute_collision_distances()) lowest = std::min(lowest, d - floor);
    }
    EXPECT_GE(lowest, -1e-9) << "cycle " << cycle;
    for (int i = 0; i < 4; ++i) {
      EXPECT_LE(std::abs(ddq[i]), acceleration_limit + 1e-8) << "cycle " << cycle;
      EXPECT_GE(r.q_solution[i], -1e-8) << "cycle " << cycle;
      EXPECT_LE(r.q_solution[i], 1.0 + 1e-8) << "cycle " << cycle;
      EXPECT_LE(std::abs(r.joint_velocities_next[i]), 1.0 + 1e-8) << "cycle " << cycle;
    }
    loop.near_limit += (r.q_solution.array() < 0.03).any() || (r.q_solution.array() > 0.97).any();
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  return loop;
}

TEST(NativeCollisionRandomized, EveryAcceptedStepStaysAboveEveryFloorAndTheNextSolveGoesOn) {
  const struct {
    double acceleration_limit, dt;
    std::uint32_t seed;
  } cases[] = {{10.0, 0.01, 39},  {100.0, 0.01, 39}, {10.0, 0.001, 7},  {100.0, 0.001, 8},
               {10.0, 0.005, 9},  {100.0, 0.005, 10}, {10.0, 0.05, 11},  {100.0, 0.05, 12},
               {100.0, 0.001, 1}, {100.0, 0.001, 2},  {100.0, 0.001, 3}, {100.0, 0.001, 4},
               {100.0, 0.005, 1}, {100.0, 0.005, 2},  {100.0, 0.005, 3}, {100.0, 0.005, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE("acceleration limit " + std::to_string(c.acceleration_limit) + ", dt " +
                 std::to_string(c.dt) + ", seed " + std::to_string(c.seed));
    const Loop loop = run_sliders(c.acceleration_limit, c.dt, c.seed, 10000);
    EXPECT_EQ(loop.refused, 0) << "first at cycle " << loop.first_refusal << ": " << loop.message;
    EXPECT_GT(loop.near_limit, 100);  // the sliders were driven into their limits
  }
}

// A state that loop reached at dt 0.05 and acceleration limits 100: s2 and s3, half a metre
// apart, separate at 0.88 m/s while both brake toward their targets at over 20 m/s^2. Over the
// 50 ms step their relative velocity turns, and the true distance rate at the end of the step
// is -0.37 m/s where the rows' straight-line model of the distance gives -0.21: beyond the
// pair's braking envelope, which the next state's rows then refuse. The one re-solve raises the
// row by what the true motion fell short.
TEST(NativeCollisionRandomized, LongStepWhoseTrueEndLeavesAnEnvelope) {
  auto robot = std::make_shared<RobotModel>(kSliders);
  AccelerationSolver solver(robot);
  solver.configure_collision_constraint(CollisionConstraintDefinition{}, {});
  const double targets[4] = {0.77318, 1.0, 0.0, 0.563109};
  const std::vector<std::shared_ptr<JointTask>> tasks = add_slider_tasks(solver);
  for (int j = 0; j < 4; ++j) tasks[j]->setTargetValue(targets[j]);
  AccelerationSolveOptions options;
  options.acceleration_limits_override = Eigen::VectorXd::Constant(4, 100.0);
  Eigen::VectorXd q(4), v(4);
  q << 0.89581895905690534, 0.19744941763365725, 0.53865133524507547, 0.40199594227546803;
  v << 0.052130168120284565, -0.62782591316167236, 0.93710325459908772, -0.20051083319249061;
  const double dt = 0.05;
  const AccelerationSolverResult r = solver.solve(q, v, dt, options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_TRUE(r.collision_step_certified && r.collision_endpoint_validated);
  // And from the state it made the next solve goes on.
  const AccelerationSolverResult next = solver.solve(r.q_solution, r.joint_velocities_next, dt, options);
  EXPECT_EQ(next.status, SolverStatus::SUCCESS) << next.status_message;
  // s2 and s3 (post-free pair): at the end of the step within the envelope of the policy's
  // braking, by the model's own distance and its rate from a central difference.
  const double floor = solver.get_collision_min_distance();
  const double braking = CollisionConstraintAccelerationPolicy{}.minimum_braking_acceleration;
  const auto distances_at = [&](double t) {
    robot->update_kinematics(q + t * v + 0.5 * t * t * r.joint_accelerations);
    return robot->compute_collision_distances();
  };
  const std::vector<double> end = distances_at(dt);
  const std::vector<double> before = distances_at(dt - 1e-6), after = distances_at(dt + 1e-6);
  for (std::size_t i = 0; i < end.size(); ++i) {
    const double rate = (after[i] - before[i]) / 2e-6;
    if (rate < 0.0) {
      EXPECT_LE(rate * rate, 2.0 * braking * (end[i] - floor) + 1e-6) << "pair " << i;
    }
  }
}

// A state that loop reached at dt 0.001 and acceleration limits 100 (seed 4): s1, driven into
// post_a, is 5.4e-8 m above the floor and closing at 1e-4 m/s. The step brakes it onto the
// floor's envelope and ends 8e-11 m above the floor, still closing at 4e-6 m/s; that end lies
// within the tie band of the floor, whose rows then took the pair's own distance as its floor
// and refused any closing rate there, so that every solve from this state was refused. The pair
// rests on its floor while its target presses it there, and leaves it once the target lets go.
TEST(NativeCollisionRandomized, StepOntoTheFloorsTieBandIsTakenByTheNextSolve) {
  auto robot = std::make_shared<RobotModel>(kSliders);
  AccelerationSolver solver(robot);
  solver.configure_collision_constraint(CollisionConstraintDefinition{}, {});
  const double targets[4] = {0.0, 0.0, 1.0, 0.0};
  const std::vector<std::shared_ptr<JointTask>> tasks = add_slider_tasks(solver);
  for (int j = 0; j < 4; ++j) tasks[j]->setTargetValue(targets[j]);
  AccelerationSolveOptions options;
  options.acceleration_limits_override = Eigen::VectorXd::Constant(4, 100.0);
  Eigen::VectorXd q(4), v(4);
  q << 0.30010005360352404, 0.036467919720897725, 0.92328548629436513, 0.026906957068430531;
  v << -0.00010302183147696084, -0.14447088010710549, 0.29725065500396547, -0.073058041990935116;
  const double dt = 0.001;
  const double floor = solver.get_collision_min_distance();
  const auto distances_at = [&](const Eigen::VectorXd& x) {
    robot->update_kinematics(x);
    std::vector<double> d = robot->compute_collision_distances();
    for (double& e : d) e -= floor;
    return d;
  };
  // The pair of s1 and post_a: the one on its floor.
  const std::vector<double> start = distances_at(q);
  const auto pair = std::min_element(start.begin(), start.end()) - start.begin();
  ASSERT_GT(start[pair], 0.0);
  ASSERT_LT(start[pair], 1e-7);
  const auto run = [&](int cycles) {
    for (int cycle = 0; cycle < cycles; ++cycle) {
      const AccelerationSolverResult r = solver.solve(q, v, dt, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << cycle << ": " << r.status_message;
      ASSERT_TRUE(r.collision_step_certified && r.collision_endpoint_validated) << "cycle " << cycle;
      q = r.q_solution;
      v = r.joint_velocities_next;
      const std::vector<double> d = distances_at(q);
      ASSERT_GE(*std::min_element(d.begin(), d.end()), -1e-9) << "cycle " << cycle;
    }
  };
  // Held on the floor: every solve goes on and no pair goes below it.
  run(300);
  EXPECT_LT(distances_at(q)[pair], 1e-7);
  // Let go: s1 leaves the floor region.
  tasks[0]->setTargetValue(0.6);
  run(1000);
  EXPECT_GT(distances_at(q)[pair], 0.1);
}

}  // namespace
}  // namespace soravel
