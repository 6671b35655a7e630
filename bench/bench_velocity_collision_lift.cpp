// The acceleration step under the velocity collision lift, beside the collision-aware velocity
// solve of the same robot at the same states: panda (its self-collision pairs, 8 validated
// samples) and the bundled dual arm (its forearm pair, with and without effort rows). The states
// are the accepted steps of a closed loop of the lift that carried lifted rows, so every timed
// call builds rows, solves and validates. One timing body serves every call and set-up; each
// benchmark also reports the median and the 99th percentile of its calls.
// With SORAVEL_BENCH_DIGEST_FILE set, every solve appends "<set-up> <record|lift|acceleration>
// <call> <digest>" to that file (see acceleration_digest.hpp), recording and timed calls alike,
// so that two builds can be compared solve by solve.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "acceleration_digest.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/kinematics_solver.hpp"
#include "support/panda_self_collision.hpp"

namespace {

using soravel::AccelerationSolver;
using soravel::KinematicsSolver;
using soravel::RobotModel;
using Clock = std::chrono::steady_clock;

struct State {
  Eigen::VectorXd q, dq;
};

// A robot, its lift set-up and the states to time; empty states when the set-up failed.
struct Setup {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<AccelerationSolver> solver;
  std::unique_ptr<KinematicsSolver> kinematics;  // the lift's collision solver
  std::unique_ptr<KinematicsSolver> velocity;    // the velocity solve's own
  soravel::AccelerationSolveOptions options;
  soravel::VelocityCollisionLiftOptions lift;
  double dt = 0.01;
  std::vector<State> states;
  std::string error;
  std::string name;  // of the digest lines
};

// Per-call times: the median and the 99th percentile, in microseconds.
void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Runs the lift's loop from q for `cycles` cycles, aim(cycle) setting the targets, and keeps the
// accepted states whose step carried lifted rows.
void record_states(Setup& s, Eigen::VectorXd q, int cycles, const std::function<void(int)>& aim) {
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(s.robot->nv());
  for (int cycle = 0; cycle < cycles; ++cycle) {
    aim(cycle);
    const auto r = s.solver->solve_with_velocity_collision(*s.kinematics, q, dq, s.dt, s.options, s.lift);
    soravel_bench::DigestFile::instance().line("%s record %d", soravel_bench::digest(r),
                                               s.name.c_str(), cycle);
    if (r.status != soravel::SolverStatus::SUCCESS) {
      dq.setZero();
      continue;
    }
    if (r.collision_lift_row_pairs > 0) s.states.push_back({q, dq});
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  if (s.states.empty()) s.error = "the loop reached no state with lifted rows";
}

// Panda under the lift's closed-loop test set-up: pairs 0.02 m apart at least, 6 rows at most,
// a hand task toward a target on the arm's base and a posture, acceleration limits 20.
Setup panda() {
  Setup s;
  const std::string path = std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/panda.urdf";
  if (!std::ifstream(path)) {
    s.error = "panda: URDF not found";
    return s;
  }
  s.name = "panda";
  constexpr double kMinDistance = 0.02;
  s.robot = std::make_shared<RobotModel>(path);
  std::mt19937 rng(44);
  soravel::test::exclude_panda_touching_pairs(*s.robot, kMinDistance, rng);
  s.robot->set_acceleration_limits(Eigen::VectorXd::Constant(s.robot->nv(), 20.0));
  s.solver = std::make_unique<AccelerationSolver>(s.robot);
  s.kinematics = std::make_unique<KinematicsSolver>(s.robot);
  s.kinematics->configure_collision_constraint(kMinDistance, {}, {}, true, 6);
  s.velocity = std::make_unique<KinematicsSolver>(s.robot);
  s.velocity->configure_collision_constraint(kMinDistance, {}, {}, true, 6);
  const Eigen::Vector3d target(0.05, 0.0, 0.25);
  auto hand = s.solver->add_frame_task("hand", "panda_hand", soravel::TaskType::FRAME_POSITION);
  hand->solve_mode = soravel::TaskSolveMode::MIN_ERROR;
  hand->setTargetPosition(target);
  s.solver->add_posture_task("posture", {})->solve_mode = soravel::TaskSolveMode::MIN_ERROR;
  soravel::AccelerationTaskReference ref;
  ref.proportional_gain = 25.0;
  ref.derivative_gain = 10.0;
  s.solver->set_task_reference("hand", ref);
  s.solver->set_task_reference("posture", ref);
  s.velocity->add_frame_task("hand", "panda_hand", soravel::TaskType::FRAME_POSITION)->setTargetPosition(target);
  s.lift.validation_substeps = 8;
  s.dt = 0.01;

  // A start 0.02 m clear of every floor, drawn within the inner 80 % of each joint's range.
  const auto [lower, upper] = s.robot->get_joint_limits();
  Eigen::VectorXd q(s.robot->nq());
  do {
    for (int i = 0; i < q.size(); ++i) {
      const double margin = 0.1 * (upper[i] - lower[i]);
      q[i] = std::uniform_real_distribution<double>(lower[i] + margin, upper[i] - margin)(rng);
    }
    s.robot->update_kinematics(q);
  } while (s.robot->compute_min_collision_distance() < kMinDistance + 0.02);
  record_states(s, q, 100, [](int) {});
  return s;
}

// The bundled dual arm, its forearms driven onto one point between them and apart again
// (acceleration limits 15, 8 validated samples, dt 0.005), with effort limits on or off.
Setup dual(bool effort) {
  Setup s;
  const std::string path = std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf";
  if (!std::ifstream(path)) {
    s.error = "sora_dual: URDF not found";
    return s;
  }
  s.name = effort ? "dual" : "dual_no_effort";
  constexpr double kMinDistance = 0.02;
  s.robot = std::make_shared<RobotModel>(path);
  s.robot->set_acceleration_limits(Eigen::VectorXd::Constant(s.robot->nv(), 15.0));
  if (effort) s.options.effort_constraints = soravel::EffortConstraintOptions{};
  s.solver = std::make_unique<AccelerationSolver>(s.robot);
  s.kinematics = std::make_unique<KinematicsSolver>(s.robot);
  s.kinematics->configure_collision_constraint(kMinDistance, {}, {}, true, 4);
  s.velocity = std::make_unique<KinematicsSolver>(s.robot);
  s.velocity->configure_collision_constraint(kMinDistance, {}, {}, true, 4);
  const Eigen::Vector3d left_target(0.3, -0.05, 0.45), right_target(0.3, 0.05, 0.45);
  auto left = s.solver->add_frame_task("left", "l_forearm_link", soravel::TaskType::FRAME_POSITION);
  auto right = s.solver->add_frame_task("right", "r_forearm_link", soravel::TaskType::FRAME_POSITION);
  left->solve_mode = soravel::TaskSolveMode::MIN_ERROR;
  right->solve_mode = soravel::TaskSolveMode::MIN_ERROR;
  s.solver->add_posture_task("posture", {})->solve_mode = soravel::TaskSolveMode::MIN_ERROR;
  soravel::AccelerationTaskReference ref;
  ref.proportional_gain = 100.0;
  ref.derivative_gain = 20.0;
  s.solver->set_task_reference("left", ref);
  s.solver->set_task_reference("right", ref);
  ref.proportional_gain = 4.0;
  ref.derivative_gain = 4.0;
  s.solver->set_task_reference("posture", ref);
  s.velocity->add_frame_task("left", "l_forearm_link", soravel::TaskType::FRAME_POSITION)->setTargetPosition(left_target);
  s.velocity->add_frame_task("right", "r_forearm_link", soravel::TaskType::FRAME_POSITION)->setTargetPosition(right_target);
  s.lift.validation_substeps = 8;
  s.dt = 0.005;
  record_states(s, s.robot->neutral_configuration(), 400, [&](int cycle) {
    const bool together = (cycle / 100) % 2 == 0;
    left->setTargetPosition(together ? left_target : Eigen::Vector3d(0.25, 0.25, 0.5));
    right->setTargetPosition(together ? right_target : Eigen::Vector3d(0.25, -0.25, 0.5));
  });
  return s;
}

// What the timed call is: the lift, the acceleration solve alone (no collision rows, no
// validation), or solve_velocity with the same collision constraint at the same configurations.
enum class Call { kLift, kAcceleration, kVelocity };

void time_calls(benchmark::State& state, Setup s, Call call) {
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<double> us;
  std::size_t i = 0, rows = 0, queries = 0, row_queries = 0;
  for (auto _ : state) {
    const State& x = s.states[i++ % s.states.size()];
    const Clock::time_point t0 = Clock::now();
    if (call == Call::kVelocity) {
      s.robot->update_kinematics(x.q);
      const soravel::VelocitySolverResult r = s.velocity->solve_velocity(x.q);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      benchmark::DoNotOptimize(r.joint_velocities.data());
      continue;
    }
    const auto r = call == Call::kLift
                       ? s.solver->solve_with_velocity_collision(*s.kinematics, x.q, x.dq, s.dt, s.options, s.lift)
                       : s.solver->solve(x.q, x.dq, s.dt, s.options);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    soravel_bench::DigestFile::instance().line(
        "%s %s %zu", soravel_bench::digest(r), s.name.c_str(),
        call == Call::kLift ? "lift" : "acceleration", i - 1);
    if (call == Call::kLift && (r.status != soravel::SolverStatus::SUCCESS || !r.collision_endpoint_validated)) {
      state.SkipWithError(("lifted step refused: " + r.status_message).c_str());
      return;
    }
    benchmark::DoNotOptimize(r.joint_accelerations.data());
    rows += r.collision_lift_row_pairs;
    queries += r.collision_validation_exact_queries;
    row_queries += r.collision_lift_row_exact_queries;
  }
  state.counters["states"] = static_cast<double>(s.states.size());
  if (call == Call::kLift) {
    const double n = static_cast<double>(std::max<std::size_t>(i, 1));
    state.counters["rows"] = static_cast<double>(rows) / n;
    // Exact distance queries of the sample validation per call.
    state.counters["validation_exact_queries"] = static_cast<double>(queries) / n;
    // Exact distance queries of the row build per call.
    state.counters["row_exact_queries"] = static_cast<double>(row_queries) / n;
  }
  report_percentiles(state, us);
}

void BM_SolveWithVelocityCollisionPanda(benchmark::State& state) { time_calls(state, panda(), Call::kLift); }
BENCHMARK(BM_SolveWithVelocityCollisionPanda)->Unit(benchmark::kMicrosecond);

void BM_SolveVelocityCollisionPandaLiftStates(benchmark::State& state) {
  time_calls(state, panda(), Call::kVelocity);
}
BENCHMARK(BM_SolveVelocityCollisionPandaLiftStates)->Unit(benchmark::kMicrosecond);

void BM_SolveAccelerationPandaLiftStates(benchmark::State& state) {
  time_calls(state, panda(), Call::kAcceleration);
}
BENCHMARK(BM_SolveAccelerationPandaLiftStates)->Unit(benchmark::kMicrosecond);

void BM_SolveWithVelocityCollisionDual(benchmark::State& state) { time_calls(state, dual(true), Call::kLift); }
BENCHMARK(BM_SolveWithVelocityCollisionDual)->Unit(benchmark::kMicrosecond);

void BM_SolveVelocityCollisionDualLiftStates(benchmark::State& state) {
  time_calls(state, dual(true), Call::kVelocity);
}
BENCHMARK(BM_SolveVelocityCollisionDualLiftStates)->Unit(benchmark::kMicrosecond);

void BM_SolveAccelerationDualLiftStates(benchmark::State& state) {
  time_calls(state, dual(true), Call::kAcceleration);
}
BENCHMARK(BM_SolveAccelerationDualLiftStates)->Unit(benchmark::kMicrosecond);

// The dual arm without effort rows, nearer the velocity solve's own set-up (which has none).
void BM_SolveWithVelocityCollisionDualNoEffort(benchmark::State& state) {
  time_calls(state, dual(false), Call::kLift);
}
BENCHMARK(BM_SolveWithVelocityCollisionDualNoEffort)->Unit(benchmark::kMicrosecond);

void BM_SolveAccelerationDualNoEffortLiftStates(benchmark::State& state) {
  time_calls(state, dual(false), Call::kAcceleration);
}
BENCHMARK(BM_SolveAccelerationDualNoEffortLiftStates)->Unit(benchmark::kMicrosecond);

}  // namespace
