// Success rate and time of solve_position on random reachable targets: 10,000 configurations
// drawn uniformly within the joint limits (fixed random seed), each one's tool pose taken as the
// target, every solve started from the middle of the joint ranges (the neutral configuration of
// the bundled arm). A solve succeeds when it ends within 1e-5 m and 1e-4 rad of its target.
// Reported per robot: success_rate (%), mean_us and p99_us (time per solve, microseconds).
// Robots: the bundled 7-DoF arm and the panda of the reference folder (its seven arm joints).
// The plain variants run one start; the *Restarts variants let solve_position restart from
// random configurations (PositionIKOptions::random_restarts) until it converges, and time the
// whole call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soravel/kinematics_solver.hpp"

namespace {

using soravel::KinematicsSolver;
using soravel::PositionIKOptions;
using soravel::RobotModel;

const std::string kArm =
    std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf";
const std::string kPanda = std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/panda.urdf";

constexpr int kTargets = 10000;
constexpr double kPositionTolerance = 1e-5;
constexpr double kOrientationTolerance = 1e-4;

// The protocol's settings: full Gauss-Newton steps (weight 10 times dt 0.1) with the least-squares
// target level (MIN_ERROR: a joint at its limit does not stop the others), 20 passes without
// progress before giving up, the joint position limits on, no velocity limit (a position solve
// is not a motion). The solver's singular-value threshold and damping are lowered from their
// velocity-control defaults (0.1 each) to 0.01 and 0.001.
struct Protocol {
  PositionIKOptions options;
  double tolerance = 0.01;
  double damping = 0.001;
};

Protocol single_start() {
  Protocol p;
  PositionIKOptions& options = p.options;
  options.position_tolerance = kPositionTolerance;
  options.orientation_tolerance = kOrientationTolerance;
  options.dt = 0.1;
  options.max_iterations = 100;
  options.stagnation_iterations = 20;
  options.primary_solve_mode = soravel::TaskSolveMode::MIN_ERROR;
  return p;
}

// With restarts a start that stops improving for 3 passes, or has not converged after 20, is
// given up for a fresh one; 300 passes in all. Larger steps (0.5 m, 0.5 rad) and less damping
// (threshold 0.001, damping 1e-4: near-singular targets converge at full rate) get through more
// targets per pass; the starts they lose to joint limits are what the restarts recover.
Protocol with_restarts() {
  Protocol p = single_start();
  PositionIKOptions& options = p.options;
  options.max_iterations = 300;
  options.stagnation_iterations = 3;
  options.max_linear_step = 0.5;
  options.max_angular_step = 0.5;
  options.random_restarts = 50;
  options.random_restart_after = 20;
  options.random_restart_seed = 1;
  p.tolerance = 0.001;
  p.damping = 1e-4;
  return p;
}

Eigen::VectorXd random_configuration(std::mt19937& rng, const Eigen::VectorXd& lower,
                                     const Eigen::VectorXd& upper) {
  Eigen::VectorXd q(lower.size());
  for (int i = 0; i < q.size(); ++i)
    q[i] = std::uniform_real_distribution<double>(lower[i], upper[i])(rng);
  return q;
}

void run_protocol(benchmark::State& state, std::shared_ptr<RobotModel> robot,
                  const std::string& frame, const Protocol& protocol) {
  KinematicsSolver solver(robot);
  solver.enable_velocity_limits(false);
  solver.set_tolerance(protocol.tolerance);
  solver.set_damping(protocol.damping);
  const auto [lower, upper] = robot->get_joint_limits();
  std::mt19937 rng(20261215);
  const Eigen::VectorXd seed = 0.5 * (lower + upper);
  std::vector<Eigen::Matrix4d> targets;
  targets.reserve(kTargets);
  for (int k = 0; k < kTargets; ++k) {
    robot->update_configuration(random_configuration(rng, lower, upper));
    targets.push_back(robot->get_frame_pose(frame).toHomogeneousMatrix());
  }
  const PositionIKOptions& options = protocol.options;
  std::vector<double> times_us(kTargets);
  int successes = 0;
  long iterations = 0;
  for (auto _ : state) {
    successes = 0;
    iterations = 0;
    for (int k = 0; k < kTargets; ++k) {
      const auto start = std::chrono::steady_clock::now();
      const auto result =
          solver.solve_position(seed, targets[static_cast<std::size_t>(k)], frame, options);
      const auto stop = std::chrono::steady_clock::now();
      iterations += result.iterations_used;
      if (result.position_error <= kPositionTolerance &&
          result.orientation_error <= kOrientationTolerance)
        ++successes;
      times_us[static_cast<std::size_t>(k)] =
          std::chrono::duration<double, std::micro>(stop - start).count();
    }
  }
  double sum = 0.0;
  for (const double t : times_us) sum += t;
  std::vector<double> sorted = times_us;
  std::sort(sorted.begin(), sorted.end());
  state.counters["success_rate"] = 100.0 * successes / kTargets;
  state.counters["mean_us"] = sum / kTargets;
  state.counters["p99_us"] = sorted[static_cast<std::size_t>(0.99 * (kTargets - 1))];
  state.counters["mean_iterations"] = static_cast<double>(iterations) / kTargets;
}

std::shared_ptr<RobotModel> panda() {
  const std::vector<std::string> joints = {"panda_joint1", "panda_joint2", "panda_joint3",
                                           "panda_joint4", "panda_joint5", "panda_joint6",
                                           "panda_joint7"};
  return std::make_shared<RobotModel>(kPanda, joints);
}

void BM_PositionIkArm(benchmark::State& state) {
  run_protocol(state, std::make_shared<RobotModel>(kArm), "tool", single_start());
}
void BM_PositionIkPanda(benchmark::State& state) {
  run_protocol(state, panda(), "panda_hand_tcp", single_start());
}
void BM_PositionIkArmRestarts(benchmark::State& state) {
  run_protocol(state, std::make_shared<RobotModel>(kArm), "tool", with_restarts());
}
void BM_PositionIkPandaRestarts(benchmark::State& state) {
  run_protocol(state, panda(), "panda_hand_tcp", with_restarts());
}

BENCHMARK(BM_PositionIkArm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionIkPanda)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionIkArmRestarts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionIkPandaRestarts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
