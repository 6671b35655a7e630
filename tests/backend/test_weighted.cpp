/*
 * Runs the constrained weighted least-squares solve on problems of one or two variables whose
 * answers can be worked out by hand. Each test starts from the same small default problem, changes
 * the fields it cares about and calls solve(), which passes those fields to the backend.
 * Successful cases pin the solution, the iteration count and the per-task reports. Failing cases
 * pin the status, the message and an empty solution, while contradicting or NaN rows must only not
 * end in SUCCESS.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "soravel/backend.hpp"
#include "support/eigen_literals.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using soravel::SolverResult;
using soravel::SolverStatus;

// Marks the missing side of a one-sided row; a row with both sides infinite must not affect the
// answer.
constexpr double kInf = std::numeric_limits<double>::infinity();

using soravel::test::vec;

// Returning MatrixXd rather than auto evaluates the transpose here, so the result does not refer
// to the temporary column.
MatrixXd row(std::initializer_list<double> values) { return vec(values).transpose(); }

// The default problem pulls x to (2, 0.5) inside the box [-1, 1]^2, so untouched it gives (1,
// 0.5). An edit that changes the shape of one field has to change the matching ones too, or the
// solve reports a mismatch instead of an answer.
struct Weighted {
  std::vector<VectorXd> goals{vec({2.0, 0.5})};
  std::vector<MatrixXd> jacobians{MatrixXd::Identity(2, 2)};
  MatrixXd C = MatrixXd::Identity(2, 2);
  VectorXd lower = VectorXd::Constant(2, -1.0);
  VectorXd upper = VectorXd::Constant(2, 1.0);
  // Left empty, every objective counts with weight 1.
  std::vector<double> weights;
  std::vector<VectorXd> row_weights;
  soravel::PrioritizedSolveOptions options;

  SolverResult solve() const {
    return soravel::computeConstrainedWeightedVelocitySolutionEigen(goals, jacobians, C, lower, upper,
                                                                    weights, options, row_weights);
  }
};

// A failed ASSERT leaves only this helper, and the calling test goes on with its own checks. The
// size is asserted before the loop so that no missing entry is read.
void expect_solution(const SolverResult& r, const VectorXd& expected) {
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  ASSERT_EQ(r.solution.size(), static_cast<std::size_t>(expected.size()));
  for (Eigen::Index i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(r.solution[static_cast<std::size_t>(i)], expected(i), 1e-9) << i;
  }
}

// Objectives x0 = 1 and x0 = 3; x1 is held in [-1, 1].
void two_goals_on_x0(Weighted& w) {
  // No objective sees x1 here, so its column in the stack is zero and the cases expect x1 = 0.
  w.goals = {vec({1.0}), vec({3.0})};
  w.jacobians = {row({1, 0}), row({1, 0})};
  w.C = row({0, 1});
  w.lower = vec({-1});
  w.upper = vec({1});
}

// One objective with rows x = 1 and x = 3 on a single variable.
void two_rows_on_one_variable(Weighted& w) {
  // With row weights 3 and 1 the least-squares answer is (3*1 + 1*3) / 4 = 1.5, so a weight
  // multiplies the squared residual; with equal weights it is the mean, 2.
  w.goals = {vec({1.0, 3.0})};
  w.jacobians = {MatrixXd::Ones(2, 1)};
  w.C = MatrixXd::Ones(1, 1);
  w.lower = vec({-10});
  w.upper = vec({10});
}

TEST(WeightedSolve, ActiveSetAnswers) {
  struct Case {
    const char* name;
    void (*edit)(Weighted&);
    VectorXd expected;
    // One solve plus one more for each row that joins the active set: 1 when no row binds, 2 for
    // one, 3 for two.
    unsigned iterations;
  };
  // In the case with weights 4 and -1 the negative weight drops its goal: x0 = 1 is the first goal
  // alone, where using -1 as given would yield (4*1 - 1*3) / 3 = 1/3.
  const Case cases[] = {
      {"box clamps one coordinate", [](Weighted&) {}, vec({1.0, 0.5}), 2},
      {"no hard rows", [](Weighted& w) { w.C.resize(0, 2); w.lower.resize(0); w.upper.resize(0); },
       vec({2.0, 0.5}), 1},
      {"rows without finite sides contribute nothing",
       [](Weighted& w) { w.lower.setConstant(-kInf); w.upper.setConstant(kInf); }, vec({2.0, 0.5}), 1},
      {"one-sided row",
       [](Weighted& w) { w.C = row({1, 1}); w.lower = vec({-kInf}); w.upper = vec({1.5}); },
       vec({1.5, 0.0}), 2},  // projection of (2, 0.5) on x0 + x1 = 1.5
      {"lower side binds",
       [](Weighted& w) { w.goals = {vec({-3.0, 0.0})}; w.C = row({1, 0}); w.lower = vec({-1}); w.upper = vec({kInf}); },
       vec({-1.0, 0.0}), 2},
      {"two rows join", [](Weighted& w) { w.goals = {vec({3.0, -3.0})}; }, vec({1.0, -1.0}), 3},
      {"weights 4 and -1",
       [](Weighted& w) { two_goals_on_x0(w); w.weights = {4.0, -1.0}; }, vec({1.0, 0.0}), 1},
      {"missing weights count as 1", [](Weighted& w) { two_goals_on_x0(w); }, vec({2.0, 0.0}), 1},
      {"row weights replace the objective weight",
       [](Weighted& w) { two_rows_on_one_variable(w); w.weights = {0.0}; w.row_weights = {vec({3.0, 1.0})}; },
       vec({1.5}), 1},
      {"row weights of the wrong size are ignored",
       [](Weighted& w) { two_rows_on_one_variable(w); w.row_weights = {vec({3.0})}; }, vec({2.0}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Weighted w;
    c.edit(w);
    const SolverResult r = w.solve();
    expect_solution(r, c.expected);
    EXPECT_EQ(r.iterations, c.iterations);
    // All objectives are stacked into one level, so the per-task lists hold a single entry even
    // when there are two goals.
    EXPECT_EQ(r.task_scales, (std::vector<double>{-1.0}));
    EXPECT_EQ(r.task_modes_effective, (std::vector<soravel::TaskSolveMode>{soravel::TaskSolveMode::MIN_ERROR}));
    EXPECT_EQ(r.task_used_fallback, (std::vector<bool>{false}));
    ASSERT_EQ(r.task_errors.size(), 1u);
    EXPECT_EQ(r.task_errors[0], r.final_error);
    EXPECT_EQ(r.computation_time_ms, 0.0);
    // The cases share only this lower bound; the exact value is pinned in FinalErrorAndCondition.
    EXPECT_GE(r.condition_number, 1.0);
  }
}

TEST(WeightedSolve, FinalErrorAndCondition) {
  Weighted w;
  // The Jacobian becomes diag(2, 0.5), whose singular values give the condition number 2 / 0.5 =
  // 4. The normal matrix would give 16, so the check also fixes which matrix is measured.
  w.jacobians = {MatrixXd::Identity(2, 2) * 2.0};
  w.jacobians[0](1, 1) = 0.5;
  const SolverResult r = w.solve();
  ASSERT_EQ(r.status, SolverStatus::SUCCESS);
  // x = (1, 1): residuals (2 - 2, 0.5 - 0.5) with x1 = 1 from 0.5 x1 = 0.5.
  EXPECT_NEAR(r.solution[0], 1.0, 1e-9);
  EXPECT_NEAR(r.solution[1], 1.0, 1e-9);
  EXPECT_NEAR(r.final_error, 0.0, 1e-9);
  EXPECT_NEAR(r.condition_number, 4.0, 1e-12);
}

// Messages are compared whole, so rewording one in the backend breaks this test. Each edit spoils
// one aspect of a fresh default problem, which ties the status to that aspect.
TEST(WeightedSolve, Failures) {
  struct Case {
    const char* name;
    void (*edit)(Weighted&);
    SolverStatus status;
    const char* message;
  };
  const Case cases[] = {
      {"no goals", [](Weighted& w) { w.goals.clear(); w.jacobians.clear(); }, SolverStatus::INVALID_INPUT,
       "could not build weighted stacked objective"},
      {"goal and Jacobian counts", [](Weighted& w) { w.goals.push_back(vec({1})); },
       SolverStatus::INVALID_INPUT, "could not build weighted stacked objective"},
      {"goal size", [](Weighted& w) { w.goals = {vec({1, 2, 3})}; }, SolverStatus::INVALID_INPUT,
       "could not build weighted stacked objective"},
      {"column counts differ",
       [](Weighted& w) { w.goals.push_back(vec({1})); w.jacobians.push_back(row({1, 2, 3})); },
       SolverStatus::INVALID_INPUT, "could not build weighted stacked objective"},
      {"no objective rows", [](Weighted& w) { w.goals = {VectorXd(0)}; w.jacobians = {MatrixXd(0, 2)}; },
       SolverStatus::INVALID_INPUT, "could not build weighted stacked objective"},
      {"constraint columns", [](Weighted& w) { w.C = MatrixXd::Identity(2, 3); },
       SolverStatus::CONSTRAINT_BOUNDS_MISMATCH, "constraint dimensions do not match weighted objective"},
      {"bound sizes", [](Weighted& w) { w.upper = vec({1}); }, SolverStatus::CONSTRAINT_BOUNDS_MISMATCH,
       "constraint dimensions do not match weighted objective"},
      {"NaN goal", [](Weighted& w) { w.goals[0](0) = std::nan(""); }, SolverStatus::NUMERICAL_ERROR,
       "constrained weighted solve produced non-finite entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Weighted w;
    c.edit(w);
    const SolverResult r = w.solve();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status_message, c.message);
    EXPECT_TRUE(r.solution.empty());
    // A failed solve still reports 1, the smallest value a condition number can have.
    EXPECT_EQ(r.condition_number, 1.0);
  }
}

TEST(WeightedSolve, ContradictingRowsNeverSucceed) {
  Weighted w;
  w.C = MatrixXd::Ones(2, 1);
  w.goals = {vec({0.0})};
  w.jacobians = {MatrixXd::Ones(1, 1)};
  // The two rows demand x <= -1 and x >= 1 at once, and the goal x = 0 meets neither. The exact
  // failure status is left open.
  w.lower = vec({-kInf, 1.0});
  w.upper = vec({-1.0, kInf});
  const SolverResult r = w.solve();
  EXPECT_NE(r.status, SolverStatus::SUCCESS);
  EXPECT_FALSE(r.status_message.empty());

  // A NaN row can never be checked: never a success either.
  Weighted nan_row;
  nan_row.C(1, 1) = std::nan("");
  EXPECT_NE(nan_row.solve().status, SolverStatus::SUCCESS);
}

}  // namespace
