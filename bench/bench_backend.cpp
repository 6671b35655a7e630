// Benchmarks of the prioritized backend: the damped least-squares kernel, the Phase I certifier
// and the prioritized solve on problems of the size of a 7-DoF arm and of a humanoid.
#include <benchmark/benchmark.h>

#include <random>

#include "soravel/backend.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

MatrixXd random_matrix(Eigen::Index rows, Eigen::Index cols, std::mt19937& rng) {
  std::normal_distribution<double> gauss;
  MatrixXd m(rows, cols);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = gauss(rng);
  return m;
}

// Rows around a point away from the origin: the certifier has to search.
struct RowProblem {
  MatrixXd C;
  VectorXd lower;
  VectorXd upper;
};

RowProblem feasible_rows(int n, int m, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> width(0.05, 1.0);
  RowProblem p;
  p.C = random_matrix(m, n, rng);
  const VectorXd centre = VectorXd::Constant(n, 1.0) + 0.3 * random_matrix(n, 1, rng);
  const VectorXd y = p.C * centre;
  p.lower.resize(m);
  p.upper.resize(m);
  for (int k = 0; k < m; ++k) {
    p.lower(k) = y(k) - width(rng);
    p.upper(k) = y(k) + width(rng);
  }
  return p;
}

// n + 1 rows that cannot hold together, among loose rows.
RowProblem infeasible_rows(int n, int m, unsigned seed) {
  std::mt19937 rng(seed);
  RowProblem p;
  p.C = random_matrix(m, n, rng);
  Eigen::RowVectorXd sum = p.C.topRows(n).colwise().sum();
  p.C.row(n) = -sum;
  p.lower = VectorXd::Constant(m, -1e4);
  p.upper = VectorXd::Constant(m, 1e4);
  p.lower.head(n + 1).setConstant(-1e3);
  p.upper.head(n + 1).setConstant(-1.0);
  return p;
}

void BM_DampedLeastSquares(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const bool robust = state.range(2) != 0;
  std::mt19937 rng(1);
  const MatrixXd J = random_matrix(m, n, rng);
  double cond = 0.0;
  for (auto _ : state) {
    MatrixXd X = soravel::damped_least_squares_solve(J, 1e-6, 0.1, &cond, robust);
    benchmark::DoNotOptimize(X.data());
  }
}
BENCHMARK(BM_DampedLeastSquares)
    ->ArgNames({"vars", "rows", "robust"})
    ->Args({7, 30, 0})
    ->Args({7, 30, 1})
    ->Args({7, 6, 0})
    ->Args({36, 120, 0})
    ->Args({36, 120, 1})
    ->Args({36, 24, 0})
    ->Unit(benchmark::kMicrosecond);

void BM_PhaseOneFeasible(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const RowProblem p = feasible_rows(n, m, 2);
  soravel::PrioritizedSolveOptions options;
  options.solver_tolerance = 1e-10;
  VectorXd x;
  for (auto _ : state) {
    const int verdict = soravel::certify_hard_constraint_feasibility(p.C, p.lower, p.upper, options, x);
    if (verdict != 0) state.SkipWithError("expected a feasible verdict");
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_PhaseOneFeasible)
    ->ArgNames({"vars", "rows"})
    ->Args({7, 30})
    ->Args({36, 120})
    ->Unit(benchmark::kMicrosecond);

void BM_PhaseOneInfeasible(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int m = static_cast<int>(state.range(1));
  const RowProblem p = infeasible_rows(n, m, 3);
  soravel::PrioritizedSolveOptions options;
  options.solver_tolerance = 1e-10;
  VectorXd x;
  for (auto _ : state) {
    const int verdict = soravel::certify_hard_constraint_feasibility(p.C, p.lower, p.upper, options, x);
    if (verdict != 1) state.SkipWithError("expected a certified infeasible verdict");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_PhaseOneInfeasible)
    ->ArgNames({"vars", "rows"})
    ->Args({7, 30})
    ->Args({36, 120})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// Prioritized problems shaped like a velocity solve: task levels over a joint box and general
// rows (collision-like normals), the last level a posture level. Larger goal scales drive
// more levels against the rows. With posture_min_error the posture level is solved in the
// least-squares sense and saturates rows one by one.
struct PrioritizedProblem {
  std::vector<VectorXd> goals;
  std::vector<MatrixXd> jacobians;
  MatrixXd C;
  VectorXd lower;
  VectorXd upper;
  std::vector<soravel::ObjectiveSolveConfig> configs;
};

PrioritizedProblem prioritized_problem(int n, const std::vector<int>& dims, int rows, double scale,
                                       bool posture_min_error, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> width(0.5, 1.5);
  PrioritizedProblem p;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    const int m = dims[i];
    // The last level is a posture level (identity Jacobian).
    p.jacobians.push_back(i + 1 == dims.size() && m == n ? MatrixXd::Identity(n, n)
                                                         : random_matrix(m, n, rng));
    p.goals.push_back(scale * random_matrix(m, 1, rng));
    soravel::ObjectiveSolveConfig config;
    config.priority = static_cast<int>(i);
    config.allow_min_error_fallback = true;
    if (posture_min_error && i + 1 == dims.size()) config.mode = soravel::TaskSolveMode::MIN_ERROR;
    p.configs.push_back(config);
  }
  // Joint velocity rows twice (the velocity box and the position-limit box), then general rows.
  p.C.resize(rows, n);
  p.C.topRows(n).setIdentity();
  p.C.middleRows(n, n).setIdentity();
  p.C.bottomRows(rows - 2 * n) = random_matrix(rows - 2 * n, n, rng);
  p.lower.resize(rows);
  p.upper.resize(rows);
  for (int k = 0; k < rows; ++k) {
    p.lower(k) = -width(rng);
    p.upper(k) = width(rng);
  }
  return p;
}

void BM_PrioritizedSolve(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const double scale = static_cast<double>(state.range(1)) / 10.0;
  const bool min_error = state.range(2) != 0;
  const PrioritizedProblem p =
      n == 7 ? prioritized_problem(7, {6, 3, 7}, 28, scale, min_error, 4)
             : prioritized_problem(36, {12, 6, 3, 36}, 120, scale, min_error, 5);
  soravel::PrioritizedSolveOptions options;
  options.sr_tolerance = 0.1;  // the kinematics solver's defaults
  options.sr_damping = 0.1;
  const soravel::PrioritizedSolveProfile profile{1, 0.0, false};
  int below_full_scale = 0;
  for (auto _ : state) {
    const soravel::SolverResult r = soravel::computeMultiObjectiveVelocitySolutionEigen(
        p.goals, {}, p.jacobians, p.C, p.lower, p.upper, options, p.configs, nullptr, profile);
    if (r.status != soravel::SolverStatus::SUCCESS) state.SkipWithError(r.status_message.c_str());
    below_full_scale = 0;
    for (double s : r.task_scales) below_full_scale += s >= 0.0 && s < 1.0;
    benchmark::DoNotOptimize(r.solution.data());
  }
  state.counters["levels_below_full_scale"] = below_full_scale;
}
BENCHMARK(BM_PrioritizedSolve)
    ->ArgNames({"vars", "goal_scale_x10", "posture_min_error"})
    ->Args({7, 1, 0})
    ->Args({7, 10, 0})
    ->Args({7, 40, 0})
    ->Args({7, 10, 1})
    ->Args({36, 1, 0})
    ->Args({36, 10, 0})
    ->Args({36, 40, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
