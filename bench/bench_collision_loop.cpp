// Closed-loop velocity solves with self-collision rows, as a controller runs them: 2,000 cycles
// toward moving targets, each solve at the configuration the last step reached. Per-cycle
// figures go to the counters: median, p99 and worst solve time (wall clock; the cpu_ ones
// count this thread's processor time only, for a loaded machine), and the exact distance queries
// a cycle made (mean, p99, worst). Robots: panda (meshes), the free-base quadruped (boxes,
// cylinders, spheres) and the two-arm mesh fixture of the collision tests (500+ pairs); pairs on
// adjacent joints and pairs touching at the start are excluded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collision_loop_support.hpp"
#include "soravel/kinematics_solver.hpp"

namespace {

using soravel::KinematicsSolver;
using soravel::RobotModel;
using soravel::SolverStatus;
using soravel::TaskType;
using soravel_bench::exclude_adjacent_pairs;
using soravel_bench::percentile;
using soravel_bench::thread_seconds;

constexpr int kCycles = 2000;

// Runs the loop: `move(cycle)` sets the targets of the cycle.
void closed_loop(benchmark::State& state, RobotModel& robot, KinematicsSolver& solver,
                 const Eigen::VectorXd& start, const std::function<void(int)>& move) {
  std::vector<double> times, cpu, queries;
  int successes = 0;
  double rows = 0.0, nearest = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    times.clear();
    cpu.clear();
    queries.clear();
    successes = 0;
    rows = 0.0;
    Eigen::VectorXd q = start;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      move(cycle);
      const double c0 = thread_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      const soravel::VelocitySolverResult r = solver.solve_velocity(q);
      const auto t1 = std::chrono::steady_clock::now();
      const double c1 = thread_seconds();
      if (r.joint_velocities.size() != robot.nv()) {
        state.SkipWithError(("solve failed: " + r.status_message).c_str());
        return;
      }
      times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      cpu.push_back(1e6 * (c1 - c0));
      queries.push_back(static_cast<double>(r.collision_exact_distance_queries));
      successes += r.status == SolverStatus::SUCCESS;
      rows += static_cast<double>(solver.get_last_collision_debug_list().size());
      if (solver.get_last_collision_debug()) nearest = std::min(nearest, solver.get_last_collision_debug()->distance);
      q = robot.integrate(q, r.joint_velocities, solver.dt());
    }
  }
  double mean = 0.0;
  for (double x : queries) mean += x;
  state.counters["median_us"] = percentile(times, 0.5);
  state.counters["p99_us"] = percentile(times, 0.99);
  state.counters["max_us"] = percentile(times, 1.0);
  state.counters["cpu_median_us"] = percentile(cpu, 0.5);
  state.counters["cpu_p99_us"] = percentile(cpu, 0.99);
  state.counters["exact_mean"] = mean / std::max<std::size_t>(queries.size(), 1);
  state.counters["exact_p99"] = percentile(queries, 0.99);
  state.counters["exact_max"] = percentile(queries, 1.0);
  state.counters["pairs"] = static_cast<double>(robot.collision_model->collision_pairs.size());
  state.counters["success"] = successes;
  state.counters["rows_mean"] = rows / kCycles;
  state.counters["nearest_m"] = nearest;
}

void BM_PandaSelfCollisionLoop(benchmark::State& state) {
  const std::string path = std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/panda.urdf";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("panda: URDF not found");
    return;
  }
  auto robot = std::make_shared<RobotModel>(path);
  Eigen::VectorXd q = robot->neutral_configuration();
  q[1] = 0.3;
  q[3] = -2.0;
  q[5] = 2.0;
  exclude_adjacent_pairs(*robot, q, 0.03);
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.02, {}, {}, true, 8);
  robot->update_kinematics(q);
  const Eigen::Vector3d centre = robot->get_frame_pose("panda_hand").translation();
  auto hand = solver.add_frame_task("hand", "panda_hand", TaskType::FRAME_POSITION);
  auto posture = solver.add_posture_task("posture");
  posture->setTargetConfiguration(q);
  posture->setPriority(1);
  // The hand sweeps a slow figure that folds the arm toward its own links and back.
  closed_loop(state, *robot, solver, q, [&](int cycle) {
    const double t = cycle * solver.dt();
    hand->setTargetPosition(centre + Eigen::Vector3d(0.25 * std::sin(0.7 * t), 0.3 * std::sin(1.1 * t),
                                                     0.15 * std::cos(0.5 * t) - 0.15));
  });
}
BENCHMARK(BM_PandaSelfCollisionLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_QuadrupedSelfCollisionLoop(benchmark::State& state) {
  const std::string path = std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("quadruped: URDF not found");
    return;
  }
  auto robot = std::make_shared<RobotModel>(path, true);
  Eigen::VectorXd stance = robot->neutral_configuration();
  stance[2] = 0.5;
  for (const char* leg : {"LF", "RF", "LH", "RH"}) {
    const double front = leg[1] == 'F' ? 1.0 : -1.0;
    stance[robot->get_joint_config_index(std::string(leg) + "_HFE")] = 0.4 * front;
    stance[robot->get_joint_config_index(std::string(leg) + "_KFE")] = -0.8 * front;
  }
  exclude_adjacent_pairs(*robot, stance, 0.03);
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.02, {}, {}, true, 8);
  robot->update_kinematics(stance);
  std::vector<std::pair<std::shared_ptr<soravel::FrameTask>, Eigen::Vector3d>> feet;
  for (const char* leg : {"LF", "RF", "LH", "RH"}) {
    const std::string foot = std::string(leg) + "_FOOT";
    auto task = solver.add_frame_task(foot, foot, TaskType::FRAME_POSITION);
    feet.emplace_back(task, robot->get_frame_pose(foot).translation());
    task->setTargetPosition(feet.back().second);
  }
  auto com = solver.add_com_task("com");
  com->setPriority(1);
  const Eigen::Vector3d com0 = robot->get_com_position();
  solver.add_posture_task("posture")->setTargetConfiguration(stance);
  // The body sways on a circle while the left front foot steps in toward the right one.
  closed_loop(state, *robot, solver, stance, [&](int cycle) {
    const double t = cycle * solver.dt();
    com->setTargetPosition(com0 + Eigen::Vector3d(0.04 * std::cos(1.3 * t), 0.04 * std::sin(1.3 * t), 0.0));
    feet[0].first->setTargetPosition(feet[0].second + Eigen::Vector3d(0.0, -0.15 * (0.5 - 0.5 * std::cos(0.9 * t)),
                                                                       0.08 * std::abs(std::sin(0.9 * t))));
  });
}
BENCHMARK(BM_QuadrupedSelfCollisionLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DualMeshArmsSelfCollisionLoop(benchmark::State& state) {
  const std::string path =
      std::string(SORAVEL_SOURCE_DIR) + "/tests/data/collision/dual_mesh_arms/dual_mesh_arms.urdf";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("dual mesh arms: URDF not found");
    return;
  }
  auto robot = std::make_shared<RobotModel>(path);
  Eigen::VectorXd q = robot->neutral_configuration();
  for (int side = 0; side < 2; ++side) {
    const int first = 1 + 7 * side;
    q[first + 0] = -0.4;
    q[first + 3] = 0.9 * (side ? -1.0 : 1.0);
  }
  exclude_adjacent_pairs(*robot, q, 0.03);
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.02, {}, {}, true, 8);
  robot->update_kinematics(q);
  auto left = solver.add_frame_task("left", "l_tcp", TaskType::FRAME_POSITION);
  auto right = solver.add_frame_task("right", "r_tcp", TaskType::FRAME_POSITION);
  const Eigen::Vector3d l0 = robot->get_frame_pose("l_tcp").translation();
  const Eigen::Vector3d r0 = robot->get_frame_pose("r_tcp").translation();
  auto posture = solver.add_posture_task("posture");
  posture->setTargetConfiguration(q);
  posture->setPriority(1);
  // The hands are pressed together in front of the torso, then pulled in to the chest, and
  // back out: the arms' links meet one another and the torso.
  const Eigen::Vector3d middle = 0.5 * (l0 + r0);
  const Eigen::Vector3d chest(0.12, 0.0, 0.55);
  closed_loop(state, *robot, solver, q, [&](int cycle) {
    const double t = cycle * solver.dt();
    const double s = 0.5 - 0.5 * std::cos(0.8 * t);   // out and in
    const double c = 0.5 - 0.5 * std::cos(0.37 * t);  // toward the chest
    const Eigen::Vector3d meet = (1.0 - c) * middle + c * chest;
    const Eigen::Vector3d side(0.0, 0.02, 0.03 * std::sin(1.7 * t));
    left->setTargetPosition((1.0 - s) * l0 + s * (meet - side));
    right->setTargetPosition((1.0 - s) * r0 + s * (meet + side));
  });
}
BENCHMARK(BM_DualMeshArmsSelfCollisionLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
