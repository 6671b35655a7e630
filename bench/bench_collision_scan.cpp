// The collision pair scan of the kinematics solver on panda: a full scan with and without the
// sphere broadphase, and cached scans between full ones, over a cycle of configurations.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "soravel/rigid_body/rigid_body.hpp"

namespace soravel {

// The bench reaches the scan the way the row computation runs it.
struct KinematicsSolverTestAccess {
  static void scan(KinematicsSolver& s) {
    RobotModel& robot = *s.robot();
    rigid_body::update_geometry_placements(robot.model, robot.data, *robot.collision_model,
                                           *robot.collision_data);
    s.collision_exact_distance_queries = 0;
    const auto out = s.scan_collision_pairs(0.01, false);
    s.update_collision_candidates(out);
  }
  static std::size_t exact(KinematicsSolver& s) { return s.collision_exact_distance_queries; }
};

}  // namespace soravel

namespace {

namespace rb = soravel::rigid_body;
using soravel::KinematicsSolver;
using soravel::RobotModel;

void Scan(benchmark::State& state, bool broadphase, bool cache) {
  const std::string path = std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/panda.urdf";
  if (!std::ifstream(path)) {
    state.SkipWithError("panda: URDF not found");
    return;
  }
  auto robot = std::make_shared<RobotModel>(path);
  KinematicsSolver solver(robot);
  solver.enable_sphere_broadphase(broadphase);
  solver.configure_collision_constraint(0.05, {}, {}, true, 4);
  solver.enable_collision_pair_cache(cache, 5, 0.05, 256);

  std::vector<Eigen::VectorXd> qs;
  rb::RandomGenerator rng(3);
  const Eigen::VectorXd lower = robot->model.lower_position_limit.cwiseMax(-1.0);
  const Eigen::VectorXd upper = robot->model.upper_position_limit.cwiseMin(1.0);
  for (int i = 0; i < 8; ++i) qs.push_back(rb::random_configuration(robot->model, lower, upper, rng));

  std::size_t i = 0, exact = 0, scans = 0;
  for (auto _ : state) {
    // A slow drift between the sampled configurations, as a control loop sees them.
    const Eigen::VectorXd& a = qs[(i / 16) % qs.size()];
    const Eigen::VectorXd& b = qs[(i / 16 + 1) % qs.size()];
    robot->update_configuration(a + (b - a) * static_cast<double>(i % 16) / 16.0);
    ++i;
    soravel::KinematicsSolverTestAccess::scan(solver);
    exact += soravel::KinematicsSolverTestAccess::exact(solver);
    ++scans;
  }
  state.counters["pairs"] = static_cast<double>(robot->collision_model->collision_pairs.size());
  state.counters["exact_per_scan"] = scans ? static_cast<double>(exact) / scans : 0.0;
}

void FullScanPanda(benchmark::State& state) { Scan(state, false, false); }
BENCHMARK(FullScanPanda)->Unit(benchmark::kMicrosecond);
void FullScanBroadphasePanda(benchmark::State& state) { Scan(state, true, false); }
BENCHMARK(FullScanBroadphasePanda)->Unit(benchmark::kMicrosecond);
void CachedScanBroadphasePanda(benchmark::State& state) { Scan(state, true, true); }
BENCHMARK(CachedScanBroadphasePanda)->Unit(benchmark::kMicrosecond);

}  // namespace
