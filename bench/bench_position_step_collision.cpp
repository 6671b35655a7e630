// The streaming position step with self-collision avoidance, one call per 10 ms cycle, next to
// the same step without collision and the collision-aware velocity solve at the same states (a
// second solver on its own copy of the robot, with the same tasks and targets, solves at the
// configuration each step starts from: vel_ counters). Both
// hands of a dual arm are pressed together in front of the torso and pulled in toward the chest
// and back out, so the arms' geometries meet one another. Robots: the bundled two-arm robot
// (examples/robots/sora_dual) and the two-arm mesh fixture of the collision tests (500+ mesh
// pairs). Per-cycle figures go to the counters: median, p99 and worst call time (wall clock;
// the cpu_ ones count this thread's processor time only), the exact distance queries of a call,
// and the nearest distance reached by the model's own query (every tenth cycle). On a shared
// machine run it pinned to one core and repeated, e.g. taskset -c 3 ... --benchmark_repetitions=5.
// With SORAVEL_BENCH_DIGEST_FILE set, every call appends "<stream> <cycle> <step|vel> <digest>" to
// that file, the digest hashing the status, message and every number of the result bit by bit,
// so that two builds can be compared call by call. Under callgrind with --collect-atstart=no each
// call is collected alone and dumped after itself (the dump's description names the stream, the
// cycle and the kind of call), which gives per-call instruction counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collision_loop_support.hpp"
#include "result_digest.hpp"
#include "soravel/kinematics_solver.hpp"

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#endif
#endif
#ifndef CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(label)
#endif

namespace {

using soravel::KinematicsSolver;
using soravel::RobotModel;
using soravel::SolverStatus;
using soravel::TaskType;
using soravel_bench::exclude_adjacent_pairs;
using soravel_bench::percentile;
using soravel_bench::thread_seconds;

constexpr int kCycles = 1500;
constexpr double kDt = 0.01;

enum class Mode { kPlainStep, kCollisionStep, kCollisionMultiStep };

std::uint64_t digest(const soravel::VelocitySolverResult& r) {
  soravel_bench::Digest d;
  d.value(static_cast<int>(r.status));
  d.bytes(r.status_message.data(), r.status_message.size());
  d.list(r.solution);
  d.list(r.task_scales);
  d.list(r.task_errors);
  for (const bool b : r.task_used_fallback) d.value(b);
  for (const auto m : r.task_modes_effective) d.value(static_cast<int>(m));
  d.value(r.iterations);
  d.value(r.final_error);
  d.value(r.condition_number);
  d.vector(r.joint_velocities);
  d.list(r.saturated_joints);
  d.value(r.limits_applied);
  return d.h;
}

std::uint64_t digest(const soravel::PositionIKResult& r) {
  soravel_bench::Digest d;
  d.value(digest(static_cast<const soravel::VelocitySolverResult&>(r)));
  d.vector(r.q_solution);
  d.bytes(r.achieved_pose.data(), 16 * sizeof(double));
  d.value(r.position_error);
  d.value(r.orientation_error);
  d.value(r.iterations_used);
  d.list(r.position_error_trace);
  d.list(r.orientation_error_trace);
  d.value(r.collision_rejection_count);
  d.value(r.stall_escape_count);
  d.value(r.position_step_hold_active);
  return d.h;
}


struct Robot {
  std::string path;
  Eigen::VectorXd start;
  Eigen::Vector3d chest;
};

Robot sora_dual() {
  Eigen::VectorXd q(15);
  q << 0.0, 0.4, 0.2, -0.5, 0.9, 0.1, 0.3, 0.2, 0.4, -0.2, 0.5, 0.9, -0.1, 0.3, -0.2;
  return {std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf", q,
          Eigen::Vector3d(0.25, 0.0, 0.9)};
}

Robot dual_mesh_arms() {
  Robot r{std::string(SORAVEL_SOURCE_DIR) + "/tests/data/collision/dual_mesh_arms/dual_mesh_arms.urdf",
          Eigen::VectorXd(), Eigen::Vector3d(0.12, 0.0, 0.55)};
  r.start = RobotModel(r.path).neutral_configuration();
  for (int side = 0; side < 2; ++side) {
    const int first = 1 + 7 * side;
    r.start[first + 0] = -0.4;
    r.start[first + 3] = 0.9 * (side ? -1.0 : 1.0);
  }
  return r;
}

// A solver with both hand tasks and a posture task below them; collision rows when asked.
struct Setup {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
  std::shared_ptr<soravel::FrameTask> left, right;
};

Setup make_setup(const Robot& robot_case, bool collision) {
  Setup s;
  s.robot = std::make_shared<RobotModel>(robot_case.path);
  exclude_adjacent_pairs(*s.robot, robot_case.start, 0.03);
  s.solver = std::make_unique<KinematicsSolver>(s.robot);
  s.solver->dt(kDt);
  if (collision) s.solver->configure_collision_constraint(0.02, {}, {}, true, 8);
  s.robot->update_kinematics(robot_case.start);
  s.left = s.solver->add_frame_task("left", "l_tcp", TaskType::FRAME_POSITION);
  s.right = s.solver->add_frame_task("right", "r_tcp", TaskType::FRAME_POSITION);
  auto posture = s.solver->add_posture_task("posture");
  posture->setTargetConfiguration(robot_case.start);
  posture->setPriority(1);
  return s;
}

void stream(benchmark::State& state, const std::string& name, const Robot& robot_case, Mode mode) {
  if (!std::filesystem::exists(robot_case.path)) {
    state.SkipWithError(("URDF not found: " + robot_case.path).c_str());
    return;
  }
  Setup main = make_setup(robot_case, mode != Mode::kPlainStep);
  RobotModel* robot = main.robot.get();
  KinematicsSolver& solver = *main.solver;
  auto& left = main.left;
  auto& right = main.right;
  Setup shadow;
  if (mode != Mode::kPlainStep) shadow = make_setup(robot_case, true);
  // Measures the nearest distance on its own copy, leaving the solvers' geometry data alone,
  // after the stream: between two calls its queries would evict the solver's data, and the
  // call after each would be timed cold.
  RobotModel meter(robot_case.path);
  exclude_adjacent_pairs(meter, robot_case.start, 0.03);
  const Eigen::Vector3d l0 = robot->get_frame_pose("l_tcp").translation();
  const Eigen::Vector3d r0 = robot->get_frame_pose("r_tcp").translation();
  const Eigen::Vector3d middle = 0.5 * (l0 + r0);
  soravel::PositionStepOptions options;
  options.dt = kDt;

  std::vector<double> times, cpu, queries, velocity_times, velocity_cpu;
  int successes = 0;
  double nearest = std::numeric_limits<double>::infinity();
  std::vector<Eigen::VectorXd> reached;
  char label[160];
  soravel_bench::DigestFile& digests = soravel_bench::DigestFile::instance();
  for (auto _ : state) {
    times.clear();
    cpu.clear();
    queries.clear();
    velocity_times.clear();
    velocity_cpu.clear();
    successes = 0;
    reached.clear();
    Eigen::VectorXd q = robot_case.start;
    solver.reset_position_step_continuity_state();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      const double t = cycle * kDt;
      const double s = 0.5 - 0.5 * std::cos(0.8 * t);   // out and in
      const double c = 0.5 - 0.5 * std::cos(0.37 * t);  // toward the chest
      const Eigen::Vector3d meet = (1.0 - c) * middle + c * robot_case.chest;
      const Eigen::Vector3d side(0.0, 0.02, 0.03 * std::sin(1.7 * t));
      const Eigen::Vector3d lt = (1.0 - s) * l0 + s * (meet - side);
      const Eigen::Vector3d rt = (1.0 - s) * r0 + s * (meet + side);
      left->setTargetPosition(lt);
      right->setTargetPosition(rt);
      Eigen::Matrix4d lpose = Eigen::Matrix4d::Identity(), rpose = Eigen::Matrix4d::Identity();
      lpose.block<3, 1>(0, 3) = lt;
      rpose.block<3, 1>(0, 3) = rt;

      if (shadow.solver) {
        shadow.left->setTargetPosition(lt);
        shadow.right->setTargetPosition(rt);
        const double c0 = thread_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        CALLGRIND_TOGGLE_COLLECT;
        const soravel::VelocitySolverResult r = shadow.solver->solve_velocity(q);
        CALLGRIND_TOGGLE_COLLECT;
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = thread_seconds();
        std::snprintf(label, sizeof label, "%s %d vel", name.c_str(), cycle);
        CALLGRIND_DUMP_STATS_AT(label);
        if (digests.enabled()) digests.line("%s %d vel", digest(r), name.c_str(), cycle);
        if (r.joint_velocities.size() != robot->nv()) {
          state.SkipWithError(("velocity solve failed: " + r.status_message).c_str());
          return;
        }
        velocity_times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        velocity_cpu.push_back(1e6 * (c1 - c0));
      }

      const double c0 = thread_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      Eigen::VectorXd next;
      bool success = false;
      std::uint64_t exact = 0;
      std::uint64_t result_digest = 0;
      if (mode == Mode::kCollisionMultiStep) {
        const std::vector<soravel::TaskTarget> targets{soravel::TaskTarget("left", lpose, 20.0, 20.0),
                                                       soravel::TaskTarget("right", rpose, 20.0, 20.0)};
        CALLGRIND_TOGGLE_COLLECT;
        const soravel::PositionIKResult r = solver.solve_position_step(q, targets, options);
        CALLGRIND_TOGGLE_COLLECT;
        if (digests.enabled()) result_digest = digest(r);
        next = r.q_solution;
        success = r.status == SolverStatus::SUCCESS;
        exact = solver.get_last_post_step_collision_exact_distance_queries();
      } else {
        // One hand per call, alternating: the single-target step.
        const bool l = cycle % 2 == 0;
        options.position_gain = 20.0;
        CALLGRIND_TOGGLE_COLLECT;
        const soravel::PositionIKResult r =
            solver.solve_position_step(q, l ? lpose : rpose, l ? "left" : "right", options);
        CALLGRIND_TOGGLE_COLLECT;
        if (digests.enabled()) result_digest = digest(r);
        next = r.q_solution;
        success = r.status == SolverStatus::SUCCESS;
        exact = solver.get_last_post_step_collision_exact_distance_queries();
      }
      const auto t1 = std::chrono::steady_clock::now();
      const double c1 = thread_seconds();
      std::snprintf(label, sizeof label, "%s %d step", name.c_str(), cycle);
      CALLGRIND_DUMP_STATS_AT(label);
      digests.line("%s %d step", result_digest, name.c_str(), cycle);
      if (next.size() != robot->nq()) {
        state.SkipWithError("the call returned no configuration");
        return;
      }
      times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      cpu.push_back(1e6 * (c1 - c0));
      queries.push_back(static_cast<double>(exact));
      successes += success;
      q = next;
      if (cycle % 10 == 0) reached.push_back(q);
    }
    for (const Eigen::VectorXd& x : reached) {
      if (!meter.has_collision_geometry()) break;
      meter.update_kinematics(x);
      nearest = std::min(nearest, meter.compute_min_collision_distance());
    }
  }
  state.counters["median_us"] = percentile(times, 0.5);
  state.counters["p99_us"] = percentile(times, 0.99);
  state.counters["max_us"] = percentile(times, 1.0);
  state.counters["cpu_median_us"] = percentile(cpu, 0.5);
  state.counters["cpu_p99_us"] = percentile(cpu, 0.99);
  state.counters["exact_p99"] = percentile(queries, 0.99);
  if (!velocity_times.empty()) {
    state.counters["vel_median_us"] = percentile(velocity_times, 0.5);
    state.counters["vel_p99_us"] = percentile(velocity_times, 0.99);
    state.counters["vel_max_us"] = percentile(velocity_times, 1.0);
    state.counters["vel_cpu_median_us"] = percentile(velocity_cpu, 0.5);
    state.counters["vel_cpu_p99_us"] = percentile(velocity_cpu, 0.99);
  }
  state.counters["pairs"] = static_cast<double>(robot->collision_model ? robot->collision_model->collision_pairs.size() : 0);
  state.counters["success"] = successes;
  state.counters["nearest_m"] = nearest;
}

// One streamed run a benchmark, named as its function.
#define STREAM_CASE(func, robot, mode)                                    \
  void func(benchmark::State& s) { stream(s, #func, robot(), mode); }    \
  BENCHMARK(func)->Iterations(1)->Unit(benchmark::kMillisecond)

STREAM_CASE(BM_SoraDualPlainStep, sora_dual, Mode::kPlainStep);
STREAM_CASE(BM_SoraDualCollisionStep, sora_dual, Mode::kCollisionStep);
STREAM_CASE(BM_SoraDualCollisionMultiStep, sora_dual, Mode::kCollisionMultiStep);
STREAM_CASE(BM_MeshArmsPlainStep, dual_mesh_arms, Mode::kPlainStep);
STREAM_CASE(BM_MeshArmsCollisionStep, dual_mesh_arms, Mode::kCollisionStep);
STREAM_CASE(BM_MeshArmsCollisionMultiStep, dual_mesh_arms, Mode::kCollisionMultiStep);

}  // namespace
