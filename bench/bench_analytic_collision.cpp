// The native collision constraint of the acceleration solver: compiling a definition against
// the collision catalog (per pair), and preparing and certifying one step.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "detail/analytic_collision.hpp"
#include "soravel/model.hpp"

namespace {

using soravel::RobotModel;
namespace sd = soravel::detail;

std::string model_path(const char* name) {
  return std::string(SORAVEL_SOURCE_DIR) + "/tests/data/model/" + name;
}

void CompileCatalog(benchmark::State& state, const char* file) {
  const std::string path = model_path(file);
  if (!std::ifstream(path)) {
    state.SkipWithError("URDF not found");
    return;
  }
  RobotModel robot(path);
  soravel::CollisionConstraintDefinition definition;
  const soravel::CollisionConstraintAccelerationPolicy policy;
  std::size_t pairs = 0;
  for (auto _ : state) {
    const auto compiled = sd::compile_analytic_collision_constraint(robot, definition, policy);
    pairs = compiled.pair_indices.size();
    benchmark::DoNotOptimize(compiled.pair_indices.data());
  }
  state.counters["pairs"] = static_cast<double>(pairs);
  // Seconds per pair; the console shows it scaled (ns, us).
  state.counters["per_pair"] = benchmark::Counter(static_cast<double>(pairs),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_CompileAnalyticCollision_FourSliders(benchmark::State& state) {
  CompileCatalog(state, "four_sliders.urdf");
}
void BM_CompileAnalyticCollision_SixteenSliders(benchmark::State& state) {
  CompileCatalog(state, "sixteen_sliders.urdf");
}
BENCHMARK(BM_CompileAnalyticCollision_FourSliders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileAnalyticCollision_SixteenSliders)->Unit(benchmark::kMicrosecond);

}  // namespace
