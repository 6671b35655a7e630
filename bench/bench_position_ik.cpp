// Success rate and time of solve_position on random reachable targets: 10,000 configurations
// drawn uniformly within the joint limits (fixed random seed), each one's tool pose taken as the
// target, every solve started from the middle of the joint ranges (the neutral configuration of
// the bundled arm). A solve succeeds when it ends within 1e-5 m and 1e-4 rad of its target.
// Reported per robot: success_rate (%), mean_us and p99_us (time per solve, microseconds).
// Robots: the bundled 7-DoF arm and the panda of the reference folder (its seven arm joints).
// The *Restarts variants call solve_position again from further fixed random seeds (at most
// kRestarts more) until one call succeeds; their time is that of all calls for one target.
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

constexpr int kRestarts = 20;

// The protocol's settings: full Gauss-Newton steps (weight 10 times dt 0.1) with the least-squares
// target level (MIN_ERROR: a joint at its limit does not stop the others), 20 passes without
// progress before giving up, the joint position limits on, no velocity limit (a position solve
// is not a motion). The solver's singular-value threshold and damping are lowered from their
// velocity-control defaults (0.1 each) to 0.01 and 0.001.
PositionIKOptions protocol_options() {
  PositionIKOptions options;
  options.position_tolerance = kPositionTolerance;
  options.orientation_tolerance = kOrientationTolerance;
  options.dt = 0.1;
  options.max_iterations = 100;
  options.stagnation_iterations = 20;
  options.primary_solve_mode = soravel::TaskSolveMode::MIN_ERROR;
  return options;
}

Eigen::VectorXd random_configuration(std::mt19937& rng, const Eigen::VectorXd& lower,
                                     const Eigen::VectorXd& upper) {
  Eigen::VectorXd q(lower.size());
  for (int i = 0; i < q.size(); ++i)
    q[i] = std::uniform_real_distribution<double>(lower[i], upper[i])(rng);
  return q;
}

void run_protocol(benchmark::State& state, std::shared_ptr<RobotModel> robot,
                  const std::string& frame, int restarts) {
  KinematicsSolver solver(robot);
  solver.enable_velocity_limits(false);
  solver.set_tolerance(0.01);
  solver.set_damping(0.001);
  const auto [lower, upper] = robot->get_joint_limits();
  std::mt19937 rng(20261215);
  std::vector<Eigen::VectorXd> seeds = {0.5 * (lower + upper)};
  for (int k = 0; k < restarts; ++k) seeds.push_back(random_configuration(rng, lower, upper));
  std::vector<Eigen::Matrix4d> targets;
  targets.reserve(kTargets);
  for (int k = 0; k < kTargets; ++k) {
    robot->update_configuration(random_configuration(rng, lower, upper));
    targets.push_back(robot->get_frame_pose(frame).toHomogeneousMatrix());
  }
  const PositionIKOptions options = protocol_options();
  std::vector<double> times_us(kTargets);
  int successes = 0;
  long iterations = 0;
  for (auto _ : state) {
    successes = 0;
    iterations = 0;
    for (int k = 0; k < kTargets; ++k) {
      const auto start = std::chrono::steady_clock::now();
      for (const Eigen::VectorXd& seed : seeds) {
        const auto result =
            solver.solve_position(seed, targets[static_cast<std::size_t>(k)], frame, options);
        iterations += result.iterations_used;
        if (result.position_error <= kPositionTolerance &&
            result.orientation_error <= kOrientationTolerance) {
          ++successes;
          break;
        }
      }
      const auto stop = std::chrono::steady_clock::now();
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
  run_protocol(state, std::make_shared<RobotModel>(kArm), "tool", 0);
}
void BM_PositionIkPanda(benchmark::State& state) { run_protocol(state, panda(), "panda_hand_tcp", 0); }
void BM_PositionIkArmRestarts(benchmark::State& state) {
  run_protocol(state, std::make_shared<RobotModel>(kArm), "tool", kRestarts);
}
void BM_PositionIkPandaRestarts(benchmark::State& state) {
  run_protocol(state, panda(), "panda_hand_tcp", kRestarts);
}

BENCHMARK(BM_PositionIkArm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionIkPanda)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionIkArmRestarts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionIkPandaRestarts)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
