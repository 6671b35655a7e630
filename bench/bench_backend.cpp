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
