// A MIN_ERROR level reaches the least error its rows allow: pins that hold its step back are
// released. Checked against an enumeration of every active set on small problems.
#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <random>

#include "backend/prioritized_solve.hpp"
#include "soravel/backend.hpp"
#include "support/allocation_counter.hpp"
#include "support/eigen_literals.hpp"

SORAVEL_TEST_DEFINE_ALLOCATION_COUNTER()

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using soravel::ObjectiveSolveConfig;
using soravel::PrioritizedSolveOptions;
using soravel::PrioritizedSolveProfile;
using soravel::SolverResult;
using soravel::SolverStatus;
using soravel::TaskSolveMode;
using soravel::test::mat;
using soravel::test::vec;

const PrioritizedSolveProfile kVelocity{1, 0.0, false};
const PrioritizedSolveProfile kAcceleration{0, 1e-8, false};

ObjectiveSolveConfig min_error() {
  ObjectiveSolveConfig c;
  c.mode = TaskSolveMode::MIN_ERROR;
  return c;
}

VectorXd solution_of(const SolverResult& r) {
  return Eigen::Map<const VectorXd>(r.solution.data(), static_cast<Index>(r.solution.size()));
}

SolverResult solve(const std::vector<VectorXd>& goals, const std::vector<MatrixXd>& jacobians,
                   const MatrixXd& C, const VectorXd& lo, const VectorXd& hi,
                   const PrioritizedSolveProfile& profile) {
  std::vector<VectorXd> biases;
  for (const VectorXd& g : goals) biases.push_back(VectorXd::Zero(g.size()));
  const std::vector<ObjectiveSolveConfig> configs(goals.size(), min_error());
  return soravel::computeMultiObjectiveVelocitySolutionEigen(
      goals, profile.velocity_level == 1 ? std::vector<VectorXd>{} : biases, jacobians, C, lo, hi,
      PrioritizedSolveOptions{}, configs, nullptr, profile);
}

// The least |J x - t| over lo <= C x <= hi for J of full column rank: the optimum solves the
// equality problem of its active set, so every choice of rows at their lower or upper bound is
// tried and the best point that meets all rows is kept.
double least_error_by_enumeration(const MatrixXd& J, const VectorXd& t, const MatrixXd& C,
                                  const VectorXd& lo, const VectorXd& hi) {
  const Index n = J.cols();
  const Index r = C.rows();
  double best = std::numeric_limits<double>::infinity();
  Index combos = 1;
  for (Index k = 0; k < r; ++k) combos *= 3;
  for (Index code = 0; code < combos; ++code) {
    std::vector<Index> rows;
    std::vector<double> values;
    Index c = code;
    for (Index k = 0; k < r; ++k, c /= 3) {
      if (c % 3 == 1) rows.push_back(k), values.push_back(lo(k));
      if (c % 3 == 2) rows.push_back(k), values.push_back(hi(k));
    }
    const Index a = static_cast<Index>(rows.size());
    if (a > n) continue;
    // KKT system of min |J x - t|^2 subject to C_A x = b_A.
    MatrixXd K = MatrixXd::Zero(n + a, n + a);
    VectorXd rhs(n + a);
    K.topLeftCorner(n, n) = J.transpose() * J;
    rhs.head(n) = J.transpose() * t;
    for (Index i = 0; i < a; ++i) {
      K.block(0, n + i, n, 1) = C.row(rows[i]).transpose();
      K.block(n + i, 0, 1, n) = C.row(rows[i]);
      rhs(n + i) = values[i];
    }
    Eigen::FullPivLU<MatrixXd> lu(K);
    if (!lu.isInvertible()) continue;
    const VectorXd x = lu.solve(rhs).head(n);
    if (soravel::max_hard_row_violation(C, lo, hi, x) > 1e-10) continue;
    best = std::min(best, (J * x - t).norm());
  }
  return best;
}

// x0 <= 1, 1 <= x1 <= 2, x0 + x1 <= 1.5 with a task pulling x0 to 10: rest breaks x1 >= 1. The
// level used to keep the pin it set first and stop at x0 = 0 (error 10); x0 = 0.5 is the least.
TEST(PrioritizedRelease, PinHoldingTheStepBackIsReleased) {
  const MatrixXd C = mat(3, 2, {1, 0, 0, 1, 1, 1});
  const VectorXd lo = vec({-1, 1, -10});
  const VectorXd hi = vec({1, 2, 1.5});
  for (const PrioritizedSolveProfile& profile : {kAcceleration, kVelocity}) {
    SCOPED_TRACE(profile.velocity_level);
    const SolverResult r = solve({vec({10})}, {mat(1, 2, {1, 0})}, C, lo, hi, profile);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const VectorXd x = solution_of(r);
    EXPECT_NEAR(x(0), 0.5, 1e-9);
    EXPECT_NEAR(x(1), 1.0, 1e-9);
    EXPECT_NEAR(r.task_errors[0], 9.5, 1e-9);
    EXPECT_EQ(r.task_scales[0], -1.0);
    // A posture below moves only in what the task leaves: x1 alone, held by the pinned sum.
    const SolverResult two = solve({vec({10}), vec({0, 1.8})},
                                   {mat(1, 2, {1, 0}), MatrixXd::Identity(2, 2)}, C, lo, hi, profile);
    ASSERT_EQ(two.status, SolverStatus::SUCCESS) << two.status_message;
    EXPECT_NEAR(two.task_errors[0], 9.5, 1e-9);
    EXPECT_LE(soravel::max_hard_row_violation(C, lo, hi, solution_of(two)), 1e-9);
  }
}

// Random boxes and coupling rows around a random point (rest inside them or not), a square task
// pulled far: the answer meets the rows and has the least error an enumeration of active sets
// finds. A posture below never changes what the task achieved.
TEST(PrioritizedRelease, RandomRowsReachTheLeastError) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  std::uniform_real_distribution<double> width(0.1, 1.0);
  auto random = [&](Index r, Index c) {
    MatrixXd m(r, c);
    for (Index i = 0; i < r; ++i)
      for (Index j = 0; j < c; ++j) m(i, j) = uni(rng);
    return m;
  };
  int released = 0;
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const PrioritizedSolveProfile& profile = trial % 2 == 0 ? kAcceleration : kVelocity;
    const Index n = 2 + trial % 3;
    const Index coupling = 1 + trial % 3;
    MatrixXd C(n + coupling, n);
    C.topRows(n).setIdentity();
    C.bottomRows(coupling) = random(coupling, n);
    const VectorXd centre = (trial % 4 < 2 ? 1.5 : 0.3) * random(n, 1);
    const VectorXd mid = C * centre;
    VectorXd lo(C.rows()), hi(C.rows());
    for (Index k = 0; k < C.rows(); ++k) {
      lo(k) = mid(k) - width(rng) * C.row(k).norm();
      hi(k) = mid(k) + width(rng) * C.row(k).norm();
    }
    const MatrixXd J = random(n, n) + 2.0 * MatrixXd::Identity(n, n);
    const VectorXd t = 5.0 * random(n, 1);
    const SolverResult r = solve({t}, {J}, C, lo, hi, profile);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const VectorXd x = solution_of(r);
    EXPECT_LE(soravel::max_hard_row_violation(C, lo, hi, x), 1e-9);
    const double least = least_error_by_enumeration(J, t, C, lo, hi);
    EXPECT_NEAR((J * x - t).norm(), least, 1e-8);
    if ((J * x - t).norm() > 1e-6) ++released;

    // A task on fewer rows than variables, then a posture: the posture keeps the task's error.
    const MatrixXd Jt = J.topRows(n - 1);
    const VectorXd tt = t.head(n - 1);
    const SolverResult above = solve({tt}, {Jt}, C, lo, hi, profile);
    const SolverResult both = solve({tt, random(n, 1)}, {Jt, MatrixXd::Identity(n, n)}, C, lo, hi,
                                    profile);
    ASSERT_EQ(above.status, SolverStatus::SUCCESS) << above.status_message;
    ASSERT_EQ(both.status, SolverStatus::SUCCESS) << both.status_message;
    EXPECT_NEAR(both.task_errors[0], above.task_errors[0], 1e-9 * (1.0 + above.task_errors[0]));
    EXPECT_LE(soravel::max_hard_row_violation(C, lo, hi, solution_of(both)), 1e-9);
  }
  // Most tasks pulled this far are held back by the rows.
  EXPECT_GT(released, 150);
}

// The level's test and search keep their buffers in the solve's workspace: after the first solve
// of a shape a level whose pins are released, one whose pins hold and one whose pins are
// dependent allocate nothing.
TEST(PrioritizedRelease, LevelAllocatesNothingAfterTheFirstSolveOfAShape) {
  namespace pr = soravel::detail::prioritized;
  struct Case {
    const char* name;
    MatrixXd C;
    VectorXd lo, hi, t;
    MatrixXd J;
    double x0;  // the answer's first entry
  };
  const std::vector<Case> cases = {
      // From rest inside the rows: the level pins x1 >= -3 (the worst row) first, then x1 >= -1.5
      // and x0 <= 4; the first pin's multiplier is wrong and the search lets it go.
      {"released", mat(3, 2, {1, 0, 0, 1, 0, 1.5}), vec({-1.5, -1.5, -4.5}), vec({4, 1, 3.5}),
       vec({10, -15}), MatrixXd::Identity(2, 2), 4.0},
      // The box stops the pull; its pin's multiplier has the right sign.
      {"held", mat(2, 2, {1, 0, 0, 1}), vec({-1, -1}), vec({1, 1}), vec({10, 0.5}),
       MatrixXd::Identity(2, 2), 1.0},
      // The same joint bound twice (a box row and a limit row): dependent pins.
      {"dependent", mat(3, 2, {1, 0, 0, 1, 1, 0}), vec({-1, -1, -2}), vec({1, 1, 1}),
       vec({10, 0.5}), MatrixXd::Identity(2, 2), 1.0},
  };
  PrioritizedSolveOptions options;
  options.sr_damping = 1e-4;
  options.sr_tolerance = 1e-3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool velocity : {true, false}) {
      SCOPED_TRACE(velocity);
      const std::vector<VectorXd> goals = {c.t};
      const std::vector<VectorXd> biases = {VectorXd::Zero(c.t.size())};
      const std::vector<MatrixXd> jacobians = {c.J};
      pr::Workspace& ws = pr::thread_workspace(c.C.rows(), c.C.cols(), jacobians);
      auto run = [&]() {
        pr::PrioritizedSolve solve(ws, goals, biases, jacobians, c.C, c.lo, c.hi, options, nullptr,
                                   velocity, 1e-6, nullptr);
        solve.start(1.0);
        solve.set_start_inside_rows(true);
        solve.solve_level(0, TaskSolveMode::MIN_ERROR, false);
        return solve.solution()(0);
      };
      ASSERT_NEAR(run(), c.x0, 1e-6);
      soravel::test::AllocationCounter counter;
      const double x0 = run();
      EXPECT_EQ(counter.count(), 0);
      EXPECT_NEAR(x0, c.x0, 1e-6);
    }
  }
}

}  // namespace
