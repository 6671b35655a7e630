#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "soravel/backend.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using soravel::SolverStatus;
using soravel::TaskSolveMode;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

MatrixXd diag2(double a, double b) {
  MatrixXd m = MatrixXd::Zero(2, 2);
  m(0, 0) = a;
  m(1, 1) = b;
  return m;
}

TEST(SolverRecords, FailureResultsCarryOnlyStatusAndMessage) {
  const auto start = soravel::BackendClock::now();
  const soravel::SolverResult r =
      soravel::make_backend_failure_result(start, SolverStatus::EMPTY_PROBLEM, "empty constraint matrix");
  EXPECT_EQ(r.status, SolverStatus::EMPTY_PROBLEM);
  EXPECT_EQ(r.status_message, "empty constraint matrix");
  EXPECT_TRUE(r.solution.empty());
  EXPECT_TRUE(r.task_scales.empty());
  EXPECT_TRUE(r.task_errors.empty());
  EXPECT_TRUE(r.task_modes_effective.empty());
  EXPECT_TRUE(r.task_used_fallback.empty());
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.condition_number, 1.0);

  const soravel::SolverResult plain = soravel::make_solver_result(SolverStatus::NO_PROGRESS, "m");
  EXPECT_EQ(plain.status, SolverStatus::NO_PROGRESS);
  EXPECT_EQ(plain.computation_time_ms, 0.0);
  EXPECT_EQ(plain.condition_number, 1.0);
  EXPECT_TRUE(plain.solution.empty());
}

TEST(SolverRecords, LevelFailureResultReportsEveryLevel) {
  const std::vector<VectorXd> goals = {VectorXd::Constant(2, 3.0), VectorXd::Constant(1, 4.0),
                                       VectorXd::Constant(1, 1.0)};
  const std::vector<VectorXd> biases = {VectorXd::Constant(2, 1.0), VectorXd::Constant(1, 1.0),
                                        VectorXd::Constant(1, 1.0)};
  soravel::ObjectiveSolveConfig min_error;
  min_error.mode = TaskSolveMode::MIN_ERROR;
  soravel::ObjectiveSolveConfig elastic;
  elastic.mode = TaskSolveMode::SCALE_ELASTIC;
  const std::vector<soravel::ObjectiveSolveConfig> configs = {elastic, min_error};

  soravel::BackendLevelFailureContext context;
  context.variable_count = 5;
  context.start = soravel::BackendClock::now();
  context.level_count = 3;
  context.goals = &goals;
  context.affine_biases = &biases;
  context.objective_configs = &configs;

  for (const bool velocity : {true, false}) {
    context.velocity_level = velocity;
    const soravel::SolverResult r =
        soravel::make_backend_level_failure_result(context, SolverStatus::INFEASIBLE, "msg");
    EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
    EXPECT_EQ(r.solution, std::vector<double>(5, 0.0));
    EXPECT_EQ(r.task_scales, (std::vector<double>{0.0, -1.0, 0.0}));
    EXPECT_EQ(r.task_used_fallback, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(r.task_modes_effective,
              (std::vector<TaskSolveMode>{TaskSolveMode::SCALE, TaskSolveMode::MIN_ERROR,
                                          TaskSolveMode::SCALE}));
    const std::vector<double> errors =
        velocity ? std::vector<double>{std::sqrt(18.0), 4.0, 1.0}
                 : std::vector<double>{std::sqrt(8.0), 3.0, 0.0};
    ASSERT_EQ(r.task_errors.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(r.task_errors[i], errors[i]);
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_EQ(r.condition_number, 1.0);
  }
}

TEST(SolverRecords, ElapsedTimeIsTruncatedToWholeMicroseconds) {
  const auto start = soravel::BackendClock::now() - std::chrono::nanoseconds(1234567);
  const double ms = soravel::elapsed_ms_since(start);
  EXPECT_GE(ms, 1.234);
  EXPECT_LT(ms, 50.0);
  EXPECT_NEAR(ms * 1000.0, std::round(ms * 1000.0), 1e-6);
}

struct DampedCase {
  const char* name;
  MatrixXd J;
  double p0;
  double p1;
  bool robust;
  MatrixXd expected;
  double condition;
};

TEST(DampedLeastSquares, SmallMatricesWithKnownAnswers) {
  MatrixXd tall(3, 2);
  tall << 1, 0, 0, 0.05, 0, 0;
  // s = (1, 0.05); det(J J^T) = 0 gives lambda2 = 0.01; lam_2 = 0.75 * 0.1.
  MatrixXd tall_expected = MatrixXd::Zero(2, 3);
  tall_expected(0, 0) = 1.0 / 1.01;
  tall_expected(1, 1) = 0.05 / (0.0025 + 0.01 + 0.075);
  const DampedCase cases[] = {
      {"identity", MatrixXd::Identity(2, 2), 0.1, 0.1, false, MatrixXd::Identity(2, 2), 1.0},
      {"identity robust", MatrixXd::Identity(2, 2), 0.1, 0.1, true, MatrixXd::Identity(2, 2), 1.0},
      {"rank one", diag2(1, 0), 0.1, 0.1, false, diag2(1 / 1.01, 0), kInf},
      {"rank one robust", diag2(1, 0), 0.1, 0.1, true, diag2(1 / 1.01, 0), kInf},
      {"truncated", diag2(1, 1e-3), 0.1, 0.0, true, diag2(1, 0), 1000.0},
      // Not robust, the same matrix is damped rather than truncated: (1 - 1e-8) 0.01 of damping.
      {"damped small direction", diag2(1, 1e-3), 0.1, 0.0, false,
       diag2(1.0 / (1.0 + (1 - 1e-8) * 0.01), 1e-3 / (1e-6 + (1 - 1e-8) * 0.01)), 1000.0},
      {"tall robust", tall, 0.1, 0.1, true, tall_expected, 20.0},
      {"tall plain", tall, 0.1, 0.1, false, tall_expected, 20.0},
      // d ratio 1e40 > 2^52: the robust path leaves the LU answer for the SVD fallback.
      {"ill conditioned robust", diag2(1, 1e-20), 1e-30, 0.1, true, diag2(1, 1e20), 1e20},
  };
  for (const DampedCase& c : cases) {
    SCOPED_TRACE(c.name);
    double cond = -1.0;
    const MatrixXd X = soravel::damped_least_squares_solve(c.J, c.p0, c.p1, &cond, c.robust);
    ASSERT_EQ(X.rows(), c.J.cols());
    ASSERT_EQ(X.cols(), c.J.rows());
    EXPECT_TRUE(X.isApprox(c.expected, 1e-12)) << X;
    if (std::isinf(c.condition)) {
      EXPECT_TRUE(std::isinf(cond));
    } else {
      EXPECT_NEAR(cond, c.condition, 1e-9 * c.condition);
    }
  }
}

// Matrices near the ends of the double range keep their singular values, on the small-matrix
// path as on the large one: every diagonal entry is s / (s^2 + p0^2 + p1) with s = 1e-170.
TEST(DampedLeastSquares, TinyMatricesAreNotLost) {
  const double s = 1e-170;
  const double expected = s / (s * s + 1e-12 + 0.1);
  for (const Eigen::Index n : {Eigen::Index{3}, Eigen::Index{20}}) {
    SCOPED_TRACE(n);
    const MatrixXd X = soravel::damped_least_squares_solve(MatrixXd(s * MatrixXd::Identity(n, n)), 1e-6, 0.1, nullptr, false);
    EXPECT_TRUE(X.isApprox(expected * MatrixXd::Identity(n, n), 1e-12)) << X(0, 0);
  }
  // Large entries: the inverse of 1e160 I3 is 1e-160 I3.
  const MatrixXd big = soravel::damped_least_squares_solve(MatrixXd(1e160 * MatrixXd::Identity(3, 3)), 1e-6, 0.1, nullptr, false);
  EXPECT_TRUE(big.isApprox(1e-160 * MatrixXd::Identity(3, 3), 1e-12)) << big(0, 0);
}

// A 36 x 36 near-projector (fourteen unit singular values, one of 1e-9, the rest 0), the shape a
// posture level takes under the levels above: the divide-and-conquer SVD used to lose a singular
// pair on such clusters, and the damped inverse came out wrong by order one. Truth from the
// construction M = Q diag(d) Q^T: the inverse is Q diag(gain(d)) Q^T.
TEST(DampedLeastSquares, ClusteredSingularValuesOfLargeMatrices) {
  const double p0 = 0.1;
  const double p1 = 0.1;
  for (const int c : {3, 8, 12, 22}) {
    SCOPED_TRACE(c);
    MatrixXd A(36, 36);
    for (int i = 0; i < 36; ++i)
      for (int j = 0; j < 36; ++j) A(i, j) = std::sin(0.37 * c * (i + 1) + 1.3 * (j + 1) * (i + 2));
    const MatrixXd Q = Eigen::HouseholderQR<MatrixXd>(A).householderQ() * MatrixXd::Identity(36, 36);
    VectorXd d = VectorXd::Zero(36);
    d.head(14).setOnes();
    d(14) = 1e-9;
    const MatrixXd M = Q * d.asDiagonal() * Q.transpose();
    // det(M M^T) = 0, so the global damping is p0^2; values below p0 get the selective damping.
    VectorXd gain = VectorXd::Zero(36);
    for (int i = 0; i < 15; ++i) {
      const double ratio = std::min(d(i) / p0, 1.0);
      gain(i) = d(i) / (d(i) * d(i) + p0 * p0 + (1.0 - ratio * ratio) * p1);
    }
    const MatrixXd expected = Q * gain.asDiagonal() * Q.transpose();
    for (const bool robust : {false, true}) {
      const MatrixXd X = soravel::damped_least_squares_solve(M, p0, p1, nullptr, robust);
      EXPECT_LT((X - expected).norm(), 1e-9) << robust;
    }
    // A tall low-rank block (more rows than columns: global damping p0^2) against the
    // eigenvectors of T^T T: T# = V diag(1 / (s^2 + p0^2 + lam(s))) V^T T^T; its transpose
    // gives the wide case.
    const MatrixXd tall = M.leftCols(20);
    const Eigen::SelfAdjointEigenSolver<MatrixXd> eig(tall.transpose() * tall);
    VectorXd inv(20);
    for (int i = 0; i < 20; ++i) {
      const double sv = std::sqrt(std::max(eig.eigenvalues()(i), 0.0));
      const double ratio = std::min(sv / p0, 1.0);
      inv(i) = 1.0 / (sv * sv + p0 * p0 + (1.0 - ratio * ratio) * p1);
    }
    const MatrixXd truth = eig.eigenvectors() * inv.asDiagonal() * eig.eigenvectors().transpose() * tall.transpose();
    EXPECT_LT((soravel::damped_least_squares_solve(tall, p0, p1, nullptr, false) - truth).norm(), 1e-7);
    EXPECT_LT((soravel::damped_least_squares_solve(MatrixXd(tall.transpose()), p0, p1, nullptr, false) -
               truth.transpose()).norm(), 1e-7);
  }
}

// Large matrices made of small independent blocks (a free-base posture level: a 3 x 3 block on
// the base translation, one entry for every other coordinate), rows and columns shuffled, with
// ties and negative entries. With a rank-1 2 x 2 block and an empty row and column, the damped
// inverse against the eigenvectors of J^T J, J# = V diag(1 / (s^2 + p0^2 + lam(s))) V^T J^T
// (the empty row makes det(J J^T) 0, so the global damping is p0^2); of full rank, the
// condition number against a dense SVD.
TEST(DampedLeastSquares, BlockStructuredLargeMatrices) {
  const double p0 = 0.1;
  const double p1 = 0.1;
  std::mt19937 rng(11);
  std::normal_distribution<double> gauss;
  for (const int n : {34, 39}) {
    SCOPED_TRACE(n);
    std::vector<int> rows(n), cols(n);
    for (int i = 0; i < n; ++i) rows[i] = cols[i] = i;
    std::shuffle(rows.begin(), rows.end(), rng);
    std::shuffle(cols.begin(), cols.end(), rng);
    MatrixXd block3(3, 3);
    for (int i = 0; i < block3.size(); ++i) block3.data()[i] = gauss(rng);
    const auto build = [&](bool deficient) {
      MatrixXd B = MatrixXd::Zero(n, n);
      B.topLeftCorner(3, 3) = block3;
      if (deficient) {
        B.block(3, 3, 2, 2) << 1.0, 2.0, 0.5, 1.0;  // rank 1; row and column n - 1 stay empty
      } else {
        B.block(3, 3, 2, 2) << 1.0, 2.0, -0.5, 1.5;
        B(n - 1, n - 1) = 3.0;
      }
      for (int i = 5; i < n - 1; ++i) B(i, i) = i % 4 == 0 ? 0.5 : (i % 7 == 0 ? -2.0 : 1.0);
      MatrixXd J(n, n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) J(rows[i], cols[j]) = B(i, j);
      return J;
    };
    const MatrixXd J = build(true);
    const Eigen::SelfAdjointEigenSolver<MatrixXd> eig(J.transpose() * J);
    VectorXd inv(n);
    for (int i = 0; i < n; ++i) {
      const double sv = std::sqrt(std::max(eig.eigenvalues()(i), 0.0));
      const double ratio = std::min(sv / p0, 1.0);
      inv(i) = 1.0 / (sv * sv + p0 * p0 + (1.0 - ratio * ratio) * p1);
    }
    const MatrixXd truth = eig.eigenvectors() * inv.asDiagonal() * eig.eigenvectors().transpose() * J.transpose();
    for (const bool robust : {false, true}) {
      double cond = 0.0;
      const MatrixXd X = soravel::damped_least_squares_solve(J, p0, p1, &cond, robust);
      EXPECT_LT((X - truth).norm(), 1e-12 * truth.norm()) << robust;
      EXPECT_TRUE(std::isinf(cond));  // a zero singular value
    }
    const MatrixXd F = build(false);
    const VectorXd s = Eigen::JacobiSVD<MatrixXd>(F).singularValues();
    double cond = 0.0;
    const MatrixXd X = soravel::damped_least_squares_solve(F, 1e-6, 0.0, &cond, false);
    EXPECT_NEAR(cond, s(0) / s(n - 1), 1e-12 * s(0) / s(n - 1));
    EXPECT_LT((F * X - MatrixXd::Identity(n, n)).norm(), 1e-12 * n);
  }
}

TEST(DampedLeastSquares, EmptyAndProjectedForms) {
  double cond = -1.0;
  const MatrixXd empty = soravel::damped_least_squares_solve(MatrixXd(0, 3), 0.1, 0.1, &cond, false);
  EXPECT_EQ(empty.rows(), 3);
  EXPECT_EQ(empty.cols(), 0);
  EXPECT_EQ(cond, 1.0);
  EXPECT_EQ(soravel::damped_least_squares_solve(MatrixXd::Identity(2, 2), 0.1, 0.1, nullptr, true),
            MatrixXd::Identity(2, 2));

  const MatrixXd N = diag2(1, 0);
  for (const bool velocity : {true, false}) {
    const MatrixXd X =
        soravel::damped_least_squares_solve(MatrixXd::Identity(2, 2), N, velocity, 0.1, 0.1, &cond);
    EXPECT_TRUE(X.isApprox(diag2(1 / 1.01, 0), 1e-12)) << X;
    EXPECT_TRUE(std::isinf(cond));
  }

  // At the acceleration level the step lies in the range of N.
  std::mt19937 rng(7);
  std::normal_distribution<double> gauss;
  MatrixXd J(3, 5);
  MatrixXd B(2, 5);
  for (int i = 0; i < J.size(); ++i) J.data()[i] = gauss(rng);
  for (int i = 0; i < B.size(); ++i) B.data()[i] = gauss(rng);
  const MatrixXd P = MatrixXd::Identity(5, 5) - soravel::cod_pseudo_inverse(B, 1e-12) * B;
  const MatrixXd X = soravel::damped_least_squares_solve(J, P, false, 1e-6, 0.1, nullptr);
  EXPECT_LT((B * X).norm(), 1e-12);
}

// Well-conditioned random problems: the damped inverse is the minimum-norm inverse.
TEST(DampedLeastSquares, RandomWellPosedMatchDenseMinimumNormSolve) {
  std::mt19937 rng(11);
  std::normal_distribution<double> gauss;
  for (int trial = 0; trial < 56; ++trial) {
    // The last trials are large enough for the divide-and-conquer SVD.
    const int n = trial < 50 ? 3 + trial % 6 : 24;
    const int m = trial < 50 ? 1 + trial % n : 18;
    MatrixXd J(m, n);
    for (int i = 0; i < J.size(); ++i) J.data()[i] = gauss(rng);
    VectorXd g(m);
    for (int i = 0; i < m; ++i) g(i) = gauss(rng);
    // Singular values from the eigenvalues of J J^T (ascending).
    const Eigen::SelfAdjointEigenSolver<MatrixXd> eig(J * J.transpose());
    const VectorXd s = eig.eigenvalues().cwiseSqrt();
    if (s(0) < 0.2) continue;
    const VectorXd reference = J.transpose() * (J * J.transpose()).llt().solve(g);
    for (const bool robust : {false, true}) {
      double cond = 0.0;
      const MatrixXd X = soravel::damped_least_squares_solve(J, 0.1, 0.1, &cond, robust);
      EXPECT_LT((X * g - reference).norm(), 1e-10 * (1.0 + reference.norm()));
      EXPECT_NEAR(cond, s(m - 1) / s(0), 1e-9 * cond);
    }
  }
}

// Rank-deficient matrices: the truncated robust inverse (no selective damping) is the
// pseudo-inverse, whichever SVD serves the size.
TEST(DampedLeastSquares, TruncatedInverseOfRankDeficientMatrices) {
  std::mt19937 rng(17);
  std::normal_distribution<double> gauss;
  for (const auto& [rows, cols, rank] :
       {std::tuple<int, int, int>{6, 7, 3}, {7, 7, 1}, {9, 4, 2}, {20, 24, 5}, {30, 18, 17}}) {
    MatrixXd A(rows, rank), B(rank, cols);
    for (int i = 0; i < A.size(); ++i) A.data()[i] = gauss(rng);
    for (int i = 0; i < B.size(); ++i) B.data()[i] = gauss(rng);
    const MatrixXd J = A * B;
    double cond = 0.0;
    const MatrixXd X = soravel::damped_least_squares_solve(J, 1e-8, 0.0, &cond, true);
    const MatrixXd reference = soravel::cod_pseudo_inverse(J, 1e-10);
    EXPECT_TRUE(X.isApprox(reference, 1e-8)) << rows << "x" << cols;
    EXPECT_TRUE(std::isinf(cond));
  }
}

TEST(CodPseudoInverse, RankTruncationAndRandomFullRank) {
  MatrixXd ones = MatrixXd::Ones(2, 2);
  EXPECT_TRUE(soravel::cod_pseudo_inverse(ones, 1e-6).isApprox(MatrixXd::Constant(2, 2, 0.25), 1e-14));
  EXPECT_TRUE(soravel::cod_pseudo_inverse(diag2(1, 1e-9), 1e-6).isApprox(diag2(1, 0), 1e-14));
  EXPECT_TRUE(soravel::cod_pseudo_inverse(diag2(1, 1e-3), 1e-6).isApprox(diag2(1, 1e3), 1e-12));
  // Expression form.
  EXPECT_TRUE(soravel::cod_pseudo_inverse(2.0 * ones, 1e-6).isApprox(MatrixXd::Constant(2, 2, 0.125), 1e-14));
  const MatrixXd empty = soravel::cod_pseudo_inverse(MatrixXd(0, 3), 1e-6);
  EXPECT_EQ(empty.rows(), 3);
  EXPECT_EQ(empty.cols(), 0);

  std::mt19937 rng(3);
  std::normal_distribution<double> gauss;
  for (int trial = 0; trial < 20; ++trial) {
    MatrixXd A(6, 4);
    for (int i = 0; i < A.size(); ++i) A.data()[i] = gauss(rng);
    const MatrixXd reference = (A.transpose() * A).llt().solve(A.transpose());
    EXPECT_TRUE(soravel::cod_pseudo_inverse(A, 1e-10).isApprox(reference, 1e-9));
    const MatrixXd wide = A.transpose();
    EXPECT_TRUE(soravel::cod_pseudo_inverse(wide, 1e-10).isApprox(reference.transpose(), 1e-9));
  }
}

TEST(BoundTests, StrictComparisonsAndNaN) {
  const MatrixXd C = MatrixXd::Identity(1, 1);
  const VectorXd bound = VectorXd::Constant(1, 1.0);
  const double eps = 1e-6;
  const double at_lower = 1.0 - eps;
  const double at_upper = 1.0 + eps;
  EXPECT_FALSE(soravel::any_row_below_lower(C, VectorXd::Constant(1, at_lower), bound, eps));
  EXPECT_TRUE(soravel::any_row_below_lower(C, VectorXd::Constant(1, std::nextafter(at_lower, -kInf)), bound, eps));
  EXPECT_FALSE(soravel::any_row_above_upper(C, VectorXd::Constant(1, at_upper), bound, eps));
  EXPECT_TRUE(soravel::any_row_above_upper(C, VectorXd::Constant(1, std::nextafter(at_upper, kInf)), bound, eps));
  EXPECT_FALSE(soravel::exceeds_upper_bounds(VectorXd::Constant(1, at_upper), bound, eps));
  EXPECT_TRUE(soravel::exceeds_upper_bounds(VectorXd::Constant(1, std::nextafter(at_upper, kInf)), bound, eps));
  EXPECT_FALSE(soravel::any_row_below_lower(C, VectorXd::Constant(1, kNaN), bound, eps));
  EXPECT_FALSE(soravel::any_row_above_upper(C, VectorXd::Constant(1, kNaN), bound, eps));
  EXPECT_FALSE(soravel::exceeds_upper_bounds(VectorXd::Constant(1, kNaN), bound, eps));
  // Sizes that do not fit are never reported as inside.
  EXPECT_TRUE(soravel::exceeds_upper_bounds(VectorXd::Zero(2), bound, eps));
  EXPECT_TRUE(soravel::any_row_below_lower(C, VectorXd::Zero(2), bound, eps));
}

TEST(MaxHardRowViolation, Table) {
  MatrixXd A(2, 2);
  A << 1, 0, 0, 1;
  const VectorXd lower = VectorXd::Constant(2, -1.0);
  const VectorXd upper = VectorXd::Constant(2, 1.0);
  struct Case {
    const char* name;
    VectorXd x;
    double expected;
  };
  const Case cases[] = {
      {"inside", VectorXd::Zero(2), 0.0},
      {"on the bound", VectorXd::Constant(2, 1.0), 0.0},
      {"below", (VectorXd(2) << -1.5, 0.0).finished(), 0.5},
      {"above wins", (VectorXd(2) << -1.5, 3.0).finished(), 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(soravel::max_hard_row_violation(A, lower, upper, c.x), c.expected);
  }
  MatrixXd with_nan = A;
  with_nan(0, 0) = kNaN;
  EXPECT_DOUBLE_EQ(soravel::max_hard_row_violation(with_nan, lower, upper, (VectorXd(2) << 5.0, 1.25).finished()), 0.25);
  EXPECT_EQ(soravel::max_hard_row_violation(MatrixXd(0, 2), VectorXd(0), VectorXd(0), VectorXd::Zero(2)), 0.0);
  EXPECT_TRUE(std::isinf(soravel::max_hard_row_violation(A, lower, upper, VectorXd::Zero(3))));
}

}  // namespace
