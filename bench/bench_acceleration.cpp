// Acceleration solver pieces that run every solve: one state-box row per joint, and the task
// levels of an arm with a pose and a posture task. allocs_per_iter counts heap allocations.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "acceleration/task_levels.hpp"
#include "detail/constraints/state_box_rows.hpp"

namespace {
// Times two parts of the acceleration solver in isolation and reports their heap use beside the
// time. The malloc replacement raises this shared counter; each benchmark reads it just before and
// just after its timed loop and reports the difference per iteration. Inputs are built before the
// first reading, so their allocations stay out of the result.
std::atomic<long> g_allocations{0};
}  // namespace

// Every heap allocation, Eigen's included, goes through malloc: count the calls.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* malloc(std::size_t size) {
  // Relaxed order is enough: only the total matters, and no other data is published through the
  // counter.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

using namespace soravel;

// Joint rows at random states inside their bounds and braking envelopes.
std::vector<detail::StateBoxRowInput> joint_rows(int count) {
  // The fixed seed gives the same rows on every run, which keeps timings comparable.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<detail::StateBoxRowInput> rows(static_cast<std::size_t>(count));
  for (detail::StateBoxRowInput& r : rows) {
    r.lower = -1.0 - unit(rng);
    r.upper = 1.0 + unit(rng);
    r.has_lower = r.has_upper = true;
    r.rate_lower = -2.0;
    r.rate_upper = 2.0;
    r.has_rate_lower = r.has_rate_upper = true;
    r.acceleration_lower = -10.0;
    r.acceleration_upper = 10.0;
    r.has_acceleration_lower = r.has_acceleration_upper = true;
    r.lower_braking = r.upper_braking = 10.0;
    // Keeping the value between its bounds keeps both square roots below from taking a negative
    // argument.
    r.value = r.lower + (r.upper - r.lower) * unit(rng);
    // Braking at 10 over a distance d stops a speed of at most sqrt(2 * 10 * d), capped here by
    // the rate limit 2. With d = 0.05 the cap is 1; from d = 0.2 on, the rate limit decides.
    const double vlo = -std::min(2.0, std::sqrt(20.0 * (r.value - r.lower)));
    const double vhi = std::min(2.0, std::sqrt(20.0 * (r.upper - r.value)));
    r.rate = vlo + (vhi - vlo) * unit(rng);
  }
  return rows;
}

void BM_ShapeStateBoxRow(benchmark::State& state) {
  const std::vector<detail::StateBoxRowInput> rows = joint_rows(256);
  std::size_t i = 0;
  const long before = g_allocations.load();
  for (auto _ : state) {
    detail::ShapedStateBoxRow out = detail::shape_state_box_row(rows[i], 0.01);
    benchmark::DoNotOptimize(out.lower_acceleration);
    benchmark::DoNotOptimize(out.upper_acceleration);
    // The mask wraps 255 to 0 and relies on there being exactly 256 rows; another count needs
    // another wrap.
    i = (i + 1) & 255;
  }
  state.counters["allocs_per_iter"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ShapeStateBoxRow);

void BM_ArmTaskLevels(benchmark::State& state) {
  auto robot = std::make_shared<RobotModel>(std::string(SORAVEL_SOURCE_DIR) +
                                            "/examples/robots/sora_arm7/sora_arm7.urdf");
  const int nv = robot->nv();
  const Eigen::VectorXd q = Eigen::VectorXd::LinSpaced(nv, -0.6, 0.9);
  const Eigen::VectorXd dq = Eigen::VectorXd::LinSpaced(nv, 0.8, -0.5);
  robot->update_kinematics(q, dq);
  std::vector<std::shared_ptr<Task>> tasks = {
      std::make_shared<FrameTask>("pose", robot, "tool", TaskType::FRAME_POSE, 0, 1.0),
      std::make_shared<PostureTask>("posture", robot, 10, 0.1)};
  std::vector<std::shared_ptr<Task>> active;
  std::unordered_map<std::string, AccelerationTaskReference> references;
  AccelerationTaskLevels levels;
  // Assembling once before the count leaves out whatever the first call allocates to size levels
  // and active.
  assemble_acceleration_task_levels(levels, tasks, active, references, *robot, dq, false);
  // After SkipWithError the timed loop runs no iterations, so goals[0] is not read from a failed
  // assembly.
  if (levels.status != 0) state.SkipWithError(levels.message.c_str());
  const long before = g_allocations.load();
  for (auto _ : state) {
    assemble_acceleration_task_levels(levels, tasks, active, references, *robot, dq, false);
    benchmark::DoNotOptimize(levels.goals[0].data());
  }
  state.counters["allocs_per_iter"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ArmTaskLevels);

}  // namespace
