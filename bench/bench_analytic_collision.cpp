// The native collision constraint of the acceleration solver: compiling a definition against
// the collision catalog (per pair), and preparing and certifying one step.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "detail/collision/analytic_collision.hpp"
#include "soravel/model.hpp"

namespace {

using soravel::RobotModel;
namespace sd = soravel::detail;

std::string model_path(const char* name) {
  return std::string(SORAVEL_SOURCE_DIR) + "/tests/data/model/" + name;
}

// Shared body of the two catalog benchmarks, which differ only in the URDF. The file is probed
// before the model is built, so a missing file is reported as a skipped benchmark.
void CompileCatalog(benchmark::State& state, const char* file) {
  const std::string path = model_path(file);
  if (!std::ifstream(path)) {
    state.SkipWithError("URDF not found");
    return;
  }
  RobotModel robot(path);
  soravel::CollisionConstraintDefinition definition;
  const soravel::CollisionConstraintAccelerationPolicy policy;
  // Kept outside the loop because each compiled result dies with its iteration. Model and
  // definition do not change, so the last count stands for all iterations.
  std::size_t pairs = 0;
  for (auto _ : state) {
    const auto compiled = sd::compile_analytic_collision_constraint(robot, definition, policy);
    pairs = compiled.pair_indices.size();
    benchmark::DoNotOptimize(compiled.pair_indices.data());
  }
  // The first counter is the plain pair count. The second is inverted from a rate, which gives
  // time / (pairs * iterations): 6 pairs at 12 us per iteration would show as 2 us.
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

// One step of a slider pulled toward post_a with every pair of four_sliders selected: the
// current-state preparation, then the certificate of the step (predicted preparation, mid-step
// evaluation, path proof).
void BM_NativeCollisionPrepareCertify(benchmark::State& state) {
  const std::string path = model_path("four_sliders.urdf");
  if (!std::ifstream(path)) {
    state.SkipWithError("URDF not found");
    return;
  }
  RobotModel robot(path);
  // The scratch is created once and passed to both calls in the loop, so its construction is not
  // timed.
  sd::CollisionDifferentialScratch scratch(robot);
  const soravel::CollisionConstraintAccelerationPolicy policy;
  // Compilation is also left out of the timing here, since CompileCatalog measures it. The empty
  // definition applies no selection of its own.
  const auto compiled = sd::compile_analytic_collision_constraint(robot, {}, policy);
  // The declarators initialize from left to right, so up can be derived from lo. The result is a
  // symmetric range of -100 to 100 for each of the four sliders.
  const Eigen::VectorXd lo = Eigen::VectorXd::Constant(4, -100.0), up = -lo;
  const Eigen::VectorXd q = Eigen::Vector4d(0.45, 0.3, 0.6, 0.2);
  const Eigen::VectorXd dq = Eigen::Vector4d(-0.05, 0.1, -0.1, 0.05);
  const Eigen::VectorXd ddq = Eigen::Vector4d(0.2, -0.1, 0.1, 0.0);
  const double dt = 0.01;
  // The next state is the constant-acceleration step from q, dq and ddq. For the first slider,
  // 0.45 - 0.0005 + 0.00001 = 0.44951, and its velocity goes from -0.05 to -0.048. The certificate
  // receives both ends of the step along with ddq and dt, so a change to one of these values must
  // carry through to the others.
  const Eigen::VectorXd q_next = q + dt * dq + 0.5 * dt * dt * ddq;
  const Eigen::VectorXd dq_next = dq + dt * ddq;
  std::size_t rows = 0, nodes = 0;
  for (auto _ : state) {
    const auto prepared = sd::prepare_analytic_collision_constraint(robot, scratch, compiled, policy, q, dq, dt,
                                                                    lo, up, "current-state");
    // The certificate takes the preparation of the same iteration as input, so the two calls
    // cannot be swapped or timed apart without keeping that result.
    const auto certificate = sd::certify_analytic_collision_step(robot, scratch, compiled, policy, prepared, q, dq,
                                                                 ddq, dt, q_next, dq_next, lo, up);
    // Either status can end the run. The messages are joined so that the text of whichever call
    // failed is shown, and the return skips the counters.
    if (prepared.status != 0 || certificate.status != 0) {
      state.SkipWithError((prepared.message + certificate.message).c_str());
      return;
    }
    rows = static_cast<std::size_t>(prepared.rows.coefficient_matrix.rows());
    nodes = certificate.path_visited_nodes;
    benchmark::DoNotOptimize(certificate.diagnostics.data());
  }
  state.counters["pairs"] = static_cast<double>(compiled.pair_indices.size());
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["path_nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_NativeCollisionPrepareCertify)->Unit(benchmark::kMicrosecond);

}  // namespace
