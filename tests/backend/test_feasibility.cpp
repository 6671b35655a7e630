#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/QR>

#include "backend/feasibility.hpp"
#include "backend/level_start.hpp"
#include "soravel/backend.hpp"
#include "support/eigen_literals.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kInf = std::numeric_limits<double>::infinity();

soravel::PrioritizedSolveOptions with_tolerance(double t) {
  soravel::PrioritizedSolveOptions options;
  options.solver_tolerance = t;
  return options;
}

// Largest violation of the rows, each measured along its unit normal.
double normalised_violation(const MatrixXd& C, const VectorXd& lower, const VectorXd& upper,
                            const VectorXd& x) {
  double worst = 0.0;
  for (Eigen::Index k = 0; k < C.rows(); ++k) {
    const double norm = C.row(k).norm();
    if (norm == 0.0) continue;
    const double v = C.row(k).dot(x);
    worst = std::max({worst, (lower(k) - v) / norm, (v - upper(k)) / norm});
  }
  return worst;
}

// Checks a certificate independently of the certifier: non-negative weights on the normalised
// rows whose combination cancels in x and whose bounds combine to a negative number.
void expect_valid_certificate(const soravel::detail::FarkasCertificate& cert, const MatrixXd& C,
                              const VectorXd& lower, const VectorXd& upper) {
  ASSERT_EQ(cert.rows.size(), static_cast<std::size_t>(cert.weights.size()));
  ASSERT_FALSE(cert.rows.empty());
  Eigen::RowVectorXd combination = Eigen::RowVectorXd::Zero(C.cols());
  double bound = 0.0;
  double weight_sum = 0.0;
  for (std::size_t i = 0; i < cert.rows.size(); ++i) {
    const Eigen::Index k = cert.rows[i];
    const double w = cert.weights(static_cast<Eigen::Index>(i));
    EXPECT_GE(w, 0.0);
    const double norm = C.row(k).norm();
    const double side = cert.sides[i];
    combination += w * side * C.row(k) / norm;
    bound += w * (side > 0 ? upper(k) : -lower(k)) / norm;
    weight_sum += w;
  }
  EXPECT_NEAR(weight_sum, 1.0, 1e-12);
  EXPECT_LT(combination.norm(), 1e-12);
  EXPECT_LT(bound, -1e-6);
}

struct VerdictCase {
  const char* name;
  MatrixXd C;
  VectorXd lower;
  VectorXd upper;
  double tolerance;
  int verdict;
};

MatrixXd rows(std::initializer_list<std::initializer_list<double>> values) {
  MatrixXd m(static_cast<Eigen::Index>(values.size()),
             static_cast<Eigen::Index>(values.begin()->size()));
  Eigen::Index r = 0;
  for (const auto& row : values) {
    Eigen::Index c = 0;
    for (double v : row) m(r, c++) = v;
    ++r;
  }
  return m;
}

using soravel::test::vec;

TEST(PhaseOneCertifier, VerdictTable) {
  const double t = 1e-6;
  const VerdictCase cases[] = {
      {"no rows", MatrixXd(0, 3), VectorXd(0), VectorXd(0), t, 0},
      {"origin inside", rows({{1, 2}, {3, -1}}), vec({-1, -1}), vec({1, 1}), t, 0},
      {"origin inside within t", rows({{1, 0}}), vec({5e-7}), vec({1}), t, 0},
      {"zero row excludes zero", rows({{0, 0}}), vec({0.5}), vec({1.0}), t, 1},
      {"zero row within t is dropped", rows({{0, 0}, {1, 0}}), vec({-1e-7, 1}), vec({1e-7, 2}), t, 0},
      {"feasible box away from zero", rows({{1, 0}, {0, 1}, {1, 1}}), vec({2, 3, 4}), vec({4, 5, 8}), t, 0},
      {"two rows on one variable", rows({{1}, {1}}), vec({-10, 1}), vec({-1, 10}), t, 1},
      // Empty, but the optimum of the slack is a whole line: fewer than n + 1 rows bind, so no
      // certificate can be formed.
      {"scaled duplicate rows disagree", rows({{1, 1}, {2, 2}}), vec({5, -2}), vec({6, 8}), t, 2},
      {"triangle is empty", rows({{1, 1}, {1, 0}, {0, 1}}), vec({2, -5, -5}), vec({5, 0.5, 0.5}), t, 1},
      {"touching within t", rows({{1}, {1}}), vec({-10, 1 + 0.5 * t}), vec({1, 10}), t, 0},
      {"touching exactly", rows({{1, 0}, {-1, 0}}), vec({1, -1}), vec({3, 0}), t, 0},
      {"infinite upper side", rows({{1}}), vec({1}), vec({kInf}), t, 2},
      {"infinite lower side", rows({{1}}), vec({-kInf}), vec({-1}), t, 2},
      {"infinite coefficient", rows({{kInf, 1}}), vec({1}), vec({2}), t, 2},
      {"NaN bound", rows({{1}}), vec({std::nan("")}), vec({2}), t, 2},
      {"NaN bound on a zero row", rows({{0}, {1}}), vec({std::nan(""), 1}), vec({1, 2}), t, 2},
      {"zero tolerance", rows({{1, 0}, {0, 1}}), vec({1, 2}), vec({1, 3}), 0.0, 0},
      {"zero tolerance infeasible", rows({{1}, {-1}}), vec({1, 0}), vec({2, 5}), 0.0, 1},
  };
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    VectorXd x = VectorXd::Constant(7, 42.0);  // wrong size on purpose
    soravel::detail::FarkasCertificate cert;
    const int verdict = soravel::detail::certify_hard_constraint_feasibility(
        c.C, c.lower, c.upper, with_tolerance(c.tolerance), x, &cert);
    EXPECT_EQ(verdict, c.verdict);
    VectorXd x_public = VectorXd::Constant(7, 42.0);
    EXPECT_EQ(soravel::certify_hard_constraint_feasibility(c.C, c.lower, c.upper,
                                                           with_tolerance(c.tolerance), x_public),
              c.verdict);
    if (verdict == 0) {
      ASSERT_EQ(x.size(), c.C.cols());
      const double tt = std::max(c.tolerance, 1e-12);
      EXPECT_LE(normalised_violation(c.C, c.lower, c.upper, x), 100.0 * tt);
    } else {
      EXPECT_EQ(x, VectorXd::Constant(7, 42.0));
    }
    if (verdict == 1 && c.C.rows() > 0 && c.C.row(0).norm() > 0.0) {
      expect_valid_certificate(cert, c.C, c.lower, c.upper);
    }
  }
}

TEST(PhaseOneCertifier, OriginInsideGivesZeroVector) {
  VectorXd x;
  EXPECT_EQ(soravel::certify_hard_constraint_feasibility(rows({{1, 1, 1}}), vec({-1}), vec({1}),
                                                         with_tolerance(1e-6), x),
            0);
  EXPECT_EQ(x, VectorXd::Zero(3));
}

// Random polytopes around a known interior point that excludes the origin.
TEST(PhaseOneCertifier, RandomFeasibleRowsGiveAPointInside) {
  std::mt19937 rng(5);
  std::normal_distribution<double> gauss;
  std::uniform_real_distribution<double> width(0.05, 1.0);
  for (const auto& [n, m] : {std::pair<int, int>{7, 30}, {36, 120}, {3, 10}}) {
    for (int trial = 0; trial < 10; ++trial) {
      MatrixXd C(m, n);
      for (int i = 0; i < C.size(); ++i) C.data()[i] = gauss(rng);
      VectorXd centre(n);
      for (int i = 0; i < n; ++i) centre(i) = 2.0 + gauss(rng);
      const VectorXd y = C * centre;
      VectorXd lower(m), upper(m);
      for (int k = 0; k < m; ++k) {
        lower(k) = y(k) - width(rng);
        upper(k) = y(k) + width(rng);
      }
      VectorXd x;
      const int verdict =
          soravel::certify_hard_constraint_feasibility(C, lower, upper, with_tolerance(1e-9), x);
      EXPECT_EQ(verdict, 0) << "n=" << n << " trial " << trial;
      if (verdict == 0) {
        EXPECT_LE(normalised_violation(C, lower, upper, x), 1e-7);
      }
    }
  }
}

// n + 1 rows whose positive combination cancels, with bounds that combine to a negative number,
// among rows that leave plenty of room: empty, with a full-size certificate.
TEST(PhaseOneCertifier, RandomInfeasibleRowsAreCertified) {
  std::mt19937 rng(9);
  std::normal_distribution<double> gauss;
  std::uniform_real_distribution<double> positive(0.5, 1.5);
  for (const auto& [n, extra] : {std::pair<int, int>{7, 22}, {36, 83}, {2, 3}}) {
    for (int trial = 0; trial < 5; ++trial) {
      const int m = n + 1 + extra;
      MatrixXd C(m, n);
      VectorXd lower(m), upper(m);
      VectorXd weights(n + 1);
      for (int i = 0; i <= n; ++i) weights(i) = positive(rng);
      Eigen::RowVectorXd sum = Eigen::RowVectorXd::Zero(n);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) C(i, j) = gauss(rng);
        sum += weights(i) * C.row(i);
      }
      C.row(n) = -sum / weights(n);
      // a_i x <= -1 for all of them: sum w_i a_i x = 0 <= -sum w_i, impossible.
      for (int i = 0; i <= n; ++i) {
        lower(i) = -1e3;
        upper(i) = -1.0;
      }
      for (int k = n + 1; k < m; ++k) {
        for (int j = 0; j < n; ++j) C(k, j) = gauss(rng);
        lower(k) = -1e4;
        upper(k) = 1e4;
      }
      VectorXd x = VectorXd::Constant(2, 5.0);
      soravel::detail::FarkasCertificate cert;
      const int verdict = soravel::detail::certify_hard_constraint_feasibility(
          C, lower, upper, with_tolerance(1e-9), x, &cert);
      EXPECT_EQ(verdict, 1) << "n=" << n << " trial " << trial;
      EXPECT_EQ(x, VectorXd::Constant(2, 5.0));
      if (verdict == 1) {
        EXPECT_EQ(cert.rows.size(), static_cast<std::size_t>(n + 1));
        expect_valid_certificate(cert, C, lower, upper);
      }
    }
  }
}

}  // namespace

namespace {

// An empty set whose slack optimum is a whole line (fewer than n + 1 rows bind): the plain
// certifier leaves it without a verdict, the entry that accepts fewer rows proves it, and its
// least-violating point has the optimal largest violation.
TEST(PhaseOneCertifier, FewerBindingRowsAreCertifiedOnRequest) {
  struct Case {
    const char* name;
    MatrixXd C;
    VectorXd lower, upper;
    double least_violation;
  };
  const Case cases[] = {
      {"scaled duplicate rows disagree", rows({{1, 1}, {2, 2}}), vec({5, -2}), vec({6, 8}),
       0.5 / std::sqrt(2.0)},
      {"one row on one of three variables against its box",
       rows({{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}), vec({50, -2, -2, -2}),
       vec({1e10, 2, 2, 2}), 24.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorXd x;
    EXPECT_EQ(soravel::certify_hard_constraint_feasibility(c.C, c.lower, c.upper,
                                                           with_tolerance(1e-6), x),
              2);
    soravel::detail::FarkasCertificate cert;
    EXPECT_EQ(soravel::detail::certify_hard_constraint_feasibility(
                  c.C, c.lower, c.upper, with_tolerance(1e-6), x, &cert, true),
              1);
    expect_valid_certificate(cert, c.C, c.lower, c.upper);
    ASSERT_EQ(cert.least_violating.size(), c.C.cols());
    EXPECT_NEAR(normalised_violation(c.C, c.lower, c.upper, cert.least_violating),
                c.least_violation, 1e-9);
  }
}

}  // namespace

namespace {

// The level start's test that a goal lies far outside the rows against the Phase I search on
// the stacked rows: a goal some point inside the rows meets is never excluded, an excluded one
// is never found feasible, and goals well outside are excluded, with one free direction or
// none. More freedom gives no verdict.
TEST(LevelGoalExclusion, AgreesWithThePhaseOneSearch) {
  std::mt19937 rng(11);
  std::normal_distribution<double> gauss;
  std::uniform_real_distribution<double> width(0.2, 2.0);
  const soravel::PrioritizedSolveOptions options = with_tolerance(1e-6);
  const int n = 7;
  int far = 0;
  int far_excluded = 0;
  for (const int k : {n - 1, n, n - 2}) {
    for (int trial = 0; trial < 60; ++trial) {
      // A joint box around a point away from rest and a few general rows through it.
      const int extra = trial % 7;
      MatrixXd C(n + extra, n);
      C.topRows(n).setIdentity();
      for (int i = n; i < n + extra; ++i) {
        for (int j = 0; j < n; ++j) C(i, j) = gauss(rng);
      }
      VectorXd centre(n);
      for (int j = 0; j < n; ++j) centre(j) = 3.0 * gauss(rng);
      const VectorXd y = C * centre;
      VectorXd lower(C.rows()), upper(C.rows());
      for (int i = 0; i < C.rows(); ++i) {
        lower(i) = y(i) - width(rng);
        upper(i) = y(i) + width(rng);
      }
      MatrixXd G(n, k);
      for (int i = 0; i < G.size(); ++i) G.data()[i] = gauss(rng);
      const MatrixXd Vr = Eigen::HouseholderQR<MatrixXd>(G).householderQ() * MatrixXd::Identity(n, k);
      // Inside (on the centre, or a little off it), just outside, far outside.
      const int kind = trial % 4;
      VectorXd goal = centre;
      if (kind == 1) goal += 0.05 * VectorXd::Random(n);
      if (kind == 2) goal += 1e-5 * VectorXd::Random(n) + 2.5 * VectorXd::Ones(n);
      if (kind == 3) goal += (5.0 + 50.0 * width(rng)) * VectorXd::Random(n).normalized();
      const VectorXd reach = Vr.transpose() * goal;
      const bool excluded =
          soravel::detail::level_goal_excluded(C, lower, upper, Vr, reach, options);
      MatrixXd A(C.rows() + k, n);
      A << C, Vr.transpose();
      VectorXd l(A.rows()), u(A.rows());
      l << lower, reach;
      u << upper, reach;
      VectorXd x;
      const int verdict = soravel::detail::certify_hard_constraint_feasibility(
          A, l, u, options, x, nullptr, true, true);
      SCOPED_TRACE(::testing::Message() << "k=" << k << " trial " << trial);
      if (k < n - 1) {
        EXPECT_FALSE(excluded);
        continue;
      }
      if (kind == 0) {
        EXPECT_EQ(verdict, 0);
        EXPECT_FALSE(excluded);
      }
      if (excluded) {
        EXPECT_NE(verdict, 0);
      }
      if (kind == 3 && verdict == 1) {
        ++far;
        far_excluded += excluded ? 1 : 0;
      }
    }
  }
  EXPECT_GT(far, 10);
  EXPECT_GE(far_excluded, far * 3 / 4);
}

}  // namespace
