// Per-call time of ordinary tracking loops on real robots, median and 99th percentile over the
// calls of the run (counters median_us, p99_us: the thread's CPU time, so that other load on the
// machine does not count; with the count of calls that were no success):
// - the streaming position step on the dual arms (bundled sora_dual, pr2): both hands on circles
//   with jumps and a wrist roll under velocity limits 1 rad/s and acceleration limits 5 rad/s^2
//   (tests/support/tracking_scenes.hpp, StreamScene; restarted after 3,000 steps);
// - the same stream with self-collision on pr2, romeo_laas_small and anymal_c, the tools on
//   random clear joint paths (StreamScene with a seed and self-collision);
// - the collision-aware velocity solve on pr2 and the free-base humanoid romeo_laas_small: hands
//   on circles over a posture (the humanoid's feet as contacts, its centre of mass first),
//   self-collision at 0.02 m with 8 rows (CollisionScene; restarted after 3,000 cycles).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/tracking_scenes.hpp"

namespace {

using soravel::SolverStatus;
constexpr int kRunLength = 3000;

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e6 * static_cast<double>(t.tv_sec) + 1e-3 * static_cast<double>(t.tv_nsec);
}

void report(benchmark::State& state, std::vector<double>& times_us, int not_success) {
  if (times_us.empty()) return;
  std::sort(times_us.begin(), times_us.end());
  state.counters["median_us"] = times_us[times_us.size() / 2];
  state.counters["p99_us"] = times_us[std::min(times_us.size() - 1, times_us.size() * 99 / 100)];
  state.counters["not_success"] = not_success;
}

// One call per iteration on a scene made by `make`, made again after kRunLength calls; `call`
// runs call k on the scene and returns its result.
template <typename Make, typename Call>
void run_loop(benchmark::State& state, Make make, Call call) {
  auto scene = make();
  std::vector<double> times_us;
  int not_success = 0;
  int k = 0;
  for (auto _ : state) {
    if (k == kRunLength) {
      state.PauseTiming();
      scene = make();
      k = 0;
      state.ResumeTiming();
    }
    ++k;
    const double start = thread_cpu_us();
    const SolverStatus status = call(*scene, k);
    times_us.push_back(thread_cpu_us() - start);
    if (status != SolverStatus::SUCCESS) ++not_success;
  }
  report(state, times_us, not_success);
}

// The streaming position step on the scenes `make` makes.
template <typename Make>
void run_stream(benchmark::State& state, Make make) {
  std::vector<soravel::TaskTarget> targets;
  run_loop(state, make, [&](soravel::test::StreamScene& scene, int k) {
    state.PauseTiming();
    targets = scene.targets(k);
    state.ResumeTiming();
    const auto r = scene.solver->solve_position_step(scene.q, targets, scene.options);
    if (r.q_solution.size() == scene.q.size()) scene.q = r.q_solution;
    return r.status;
  });
}

void BM_StreamTracking(benchmark::State& state, const std::string& robot) {
  run_stream(state, [&] { return std::make_unique<soravel::test::StreamScene>(robot); });
}
BENCHMARK_CAPTURE(BM_StreamTracking, sora_dual, std::string("sora_dual"))->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK_CAPTURE(BM_StreamTracking, pr2, std::string("pr2"))->Unit(benchmark::kMicrosecond)->Iterations(3000);

// The streaming position step with self-collision (0.02 m, 8 rows) on the dual arm, the humanoid
// and the quadruped: the tools on the random clear joint paths of the randomized loop test.
void BM_StreamTrackingSelfCollision(benchmark::State& state, const std::string& robot) {
  run_stream(state, [&] { return std::make_unique<soravel::test::StreamScene>(robot, 5.0, 7, true); });
}
BENCHMARK_CAPTURE(BM_StreamTrackingSelfCollision, pr2, std::string("pr2"))->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK_CAPTURE(BM_StreamTrackingSelfCollision, romeo_laas_small, std::string("romeo_laas_small"))
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3000);
BENCHMARK_CAPTURE(BM_StreamTrackingSelfCollision, anymal_c, std::string("anymal_c"))
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3000);

void BM_CollisionVelocitySolve(benchmark::State& state, const std::string& robot) {
  run_loop(
      state, [&] { return std::make_unique<soravel::test::CollisionScene>(robot, 8); },
      [](soravel::test::CollisionScene& scene, int k) { return scene.step(k).status; });
}
BENCHMARK_CAPTURE(BM_CollisionVelocitySolve, pr2, std::string("pr2"))->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK_CAPTURE(BM_CollisionVelocitySolve, romeo_laas_small, std::string("romeo_laas_small"))
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3000);

}  // namespace
