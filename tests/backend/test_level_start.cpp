// Velocity levels whose hard rows exclude rest, as acceleration windows around a moving joint do:
// a level that can be met inside the rows is met there, and one that cannot says so.
#include <gtest/gtest.h>

#include <random>

#include "soravel/backend.hpp"
#include "support/eigen_literals.hpp"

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

SolverResult solve(const std::vector<VectorXd>& goals, const std::vector<MatrixXd>& jacobians,
                   const MatrixXd& C, const VectorXd& lo, const VectorXd& hi,
                   const std::vector<ObjectiveSolveConfig>& configs = {}) {
  return soravel::computeMultiObjectiveVelocitySolutionEigen(goals, {}, jacobians, C, lo, hi,
                                                             PrioritizedSolveOptions{}, configs,
                                                             nullptr, kVelocity);
}

VectorXd solution_of(const SolverResult& r) {
  return Eigen::Map<const VectorXd>(r.solution.data(), static_cast<Index>(r.solution.size()));
}

double row_violation(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi, const VectorXd& x) {
  const VectorXd y = C * x;
  return std::max((lo - y).maxCoeff(), (y - hi).maxCoeff());
}

// Windows of half-width w around a random velocity (mostly excluding zero), two general rows
// around a point v inside the windows, and levels whose goals v meets: every level can be met
// in full inside the rows.
struct WindowProblem {
  MatrixXd C;
  VectorXd lo, hi, v;
  std::vector<MatrixXd> jacobians;
  std::vector<VectorXd> goals;
};

WindowProblem window_problem(std::mt19937& rng, Index n, const std::vector<Index>& level_rows,
                             double w) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto random = [&](Index r, Index c) {
    MatrixXd M(r, c);
    for (Index i = 0; i < r; ++i) {
      for (Index j = 0; j < c; ++j) M(i, j) = u(rng);
    }
    return M;
  };
  WindowProblem p;
  const VectorXd centre = random(n, 1);
  p.v = centre + 0.5 * w * random(n, 1);
  p.C.resize(n + 2, n);
  p.C.topRows(n).setIdentity();
  p.C.bottomRows(2) = random(2, n);
  p.lo.resize(n + 2);
  p.hi.resize(n + 2);
  p.lo.head(n) = centre.array() - w;
  p.hi.head(n) = centre.array() + w;
  const VectorXd extra = p.C.bottomRows(2) * p.v;
  p.lo.tail(2) = extra.array() - 0.5;
  p.hi.tail(2) = extra.array() + 0.5;
  for (Index m : level_rows) {
    p.jacobians.push_back(random(m, n));
    p.goals.push_back(p.jacobians.back() * p.v);
  }
  return p;
}

TEST(LevelStartOutsideRest, GoalReachableInsideTheWindowsIsMetInFull) {
  struct Case {
    const char* name;
    Index n;
    std::vector<Index> levels;
    double w;
  };
  const Case cases[] = {{"grasp 6x15", 15, {6}, 0.1},
                        {"6x7", 7, {6}, 0.1},
                        {"3x7", 7, {3}, 0.1},
                        {"two levels 3x7 and 2x7", 7, {3, 2}, 0.1}};
  std::mt19937 rng(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int trial = 0; trial < 25; ++trial) {
      SCOPED_TRACE(trial);
      const WindowProblem p = window_problem(rng, c.n, c.levels, c.w);
      const SolverResult r = solve(p.goals, p.jacobians, p.C, p.lo, p.hi);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      const VectorXd x = solution_of(r);
      EXPECT_LE(row_violation(p.C, p.lo, p.hi, x), 1e-6);
      // The same levels in wide rows: the damping leaves the same small error.
      const VectorXd wide = VectorXd::Constant(p.lo.size(), 100.0);
      const SolverResult free = solve(p.goals, p.jacobians, p.C, -wide, wide);
      EXPECT_EQ(r.task_scales[0], 1.0);
      EXPECT_LE(r.task_errors[0], free.task_errors[0] + 1e-6);
      // A lower level works from the point the first one took, which may leave it a little
      // short of its goal, but never collapsed.
      for (std::size_t i = 1; i < p.goals.size(); ++i) {
        EXPECT_GT(r.task_scales[i], 0.9) << "level " << i;
        const VectorXd scaled = r.task_scales[i] * p.goals[i];
        EXPECT_LE((p.jacobians[i] * x - scaled).norm(), 1e-6 * (1.0 + p.goals[i].norm()));
      }
    }
  }
}

// A level below one started inside the rows moves only in the first level's null space.
TEST(LevelStartOutsideRest, LowerLevelKeepsTheFirstLevelsRate) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    WindowProblem p = window_problem(rng, 7, {3, 3}, 0.1);
    p.goals[1] *= 5.0;  // out of reach: the second level saturates rows
    const SolverResult one = solve({p.goals[0]}, {p.jacobians[0]}, p.C, p.lo, p.hi);
    const SolverResult both = solve(p.goals, p.jacobians, p.C, p.lo, p.hi);
    ASSERT_EQ(one.status, SolverStatus::SUCCESS) << one.status_message;
    ASSERT_EQ(both.status, SolverStatus::SUCCESS) << both.status_message;
    EXPECT_EQ(both.task_scales[0], 1.0);
    const VectorXd x = solution_of(both);
    EXPECT_LE(row_violation(p.C, p.lo, p.hi, x), 1e-6);
    EXPECT_LE((p.jacobians[0] * x - p.jacobians[0] * solution_of(one)).norm(), 1e-6);
  }
}

// Goals beyond the rows: the level reaches the largest scale they allow, meeting s times its
// goal, not a collapse to scale 0 at rest.
TEST(LevelStartOutsideRest, GoalBeyondTheRowsReachesTheLargestScale) {
  struct Case {
    const char* name;
    MatrixXd J;
    VectorXd g;
    VectorXd lo, hi;
    double scale;
  };
  const Case cases[] = {
      {"one joint", mat(1, 2, {1, 0}), vec({4}), vec({1, -1}), vec({2, 1}), 0.5},
      {"sum of two windows", mat(1, 2, {1, 1}), vec({8}), vec({1, 1}), vec({2, 2}), 0.5},
      {"window on the far side", mat(1, 2, {1, 0}), vec({-3}), vec({-2, 0.5}), vec({-1, 1}),
       2.0 / 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SolverResult r = solve({c.g}, {c.J}, MatrixXd::Identity(2, 2), c.lo, c.hi);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const VectorXd x = solution_of(r);
    EXPECT_LE(row_violation(MatrixXd::Identity(2, 2), c.lo, c.hi, x), 1e-9);
    EXPECT_NEAR(r.task_scales[0], c.scale, 1e-6);
    EXPECT_NEAR((c.J * x)(0), r.task_scales[0] * c.g(0), 1e-6);
  }
}

// A minimum-error level outside rest: its full goal where the rows allow it, else the least
// error inside them.
TEST(LevelStartOutsideRest, MinimumErrorLevel) {
  ObjectiveSolveConfig min_error;
  min_error.mode = TaskSolveMode::MIN_ERROR;
  const MatrixXd C = MatrixXd::Identity(2, 2);
  SolverResult r = solve({vec({1.5})}, {mat(1, 2, {1, 1})}, C, vec({1, -1}), vec({2, 1}),
                         {min_error});
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_NEAR(r.task_errors[0], 0.0, 1e-6);
  EXPECT_LE(row_violation(C, vec({1, -1}), vec({2, 1}), solution_of(r)), 1e-9);

  r = solve({vec({-3})}, {mat(1, 2, {1, 1})}, C, vec({1, -1}), vec({2, 1}), {min_error});
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_LE(row_violation(C, vec({1, -1}), vec({2, 1}), solution_of(r)), 1e-9);
  EXPECT_NEAR(r.task_errors[0], 3.0, 1e-6);  // x = (1, -1) is the nearest
}

}  // namespace
