#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/QR>

#include <cmath>
#include <limits>
#include <random>
#include <cstring>
#include <string>
#include <thread>

#include "backend/prioritized.hpp"
#include "soravel/backend.hpp"
#include "support/eigen_literals.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using soravel::ObjectiveSolveConfig;
using soravel::PrioritizedSolveOptions;
using soravel::PrioritizedSolveProfile;
using soravel::SolverResult;
using soravel::SolverStatus;
using soravel::TaskSolveMode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const PrioritizedSolveProfile kVelocity{1, 0.0, false};
const PrioritizedSolveProfile kAcceleration{0, 1e-8, false};

// The options the acceleration solver calls the backend with.
PrioritizedSolveOptions acceleration_solver_options() {
  PrioritizedSolveOptions options;
  options.solver_tolerance = 1e-10;
  options.solver_tight_tolerance = 1e-12;
  options.max_iters = 50;
  options.sr_tolerance = 1e-10;
  options.sr_damping = 0.0;
  return options;
}

using soravel::test::mat;
using soravel::test::vec;

// One call of the prioritized solve; every field has a valid default.
struct Problem {
  std::vector<VectorXd> goals{vec({0.1, 0.2})};
  std::vector<VectorXd> biases;
  std::vector<MatrixXd> jacobians{MatrixXd::Identity(2, 2)};
  MatrixXd C = MatrixXd::Identity(2, 2);
  VectorXd lower = VectorXd::Constant(2, -1.0);
  VectorXd upper = VectorXd::Constant(2, 1.0);
  PrioritizedSolveOptions options;
  std::vector<ObjectiveSolveConfig> configs;
  VectorXd softening;
  bool soften = false;
  PrioritizedSolveProfile profile = kVelocity;

  SolverResult solve() const {
    return soravel::computeMultiObjectiveVelocitySolutionEigen(
        goals, biases, jacobians, C, lower, upper, options, configs, soften ? &softening : nullptr,
        profile);
  }
};

VectorXd solution_of(const SolverResult& r) {
  return Eigen::Map<const VectorXd>(r.solution.data(), static_cast<Eigen::Index>(r.solution.size()));
}

ObjectiveSolveConfig config(TaskSolveMode mode, bool fallback = false) {
  ObjectiveSolveConfig c;
  c.mode = mode;
  c.allow_min_error_fallback = fallback;
  return c;
}

struct CheckCase {
  const char* name;
  void (*edit)(Problem&);
  SolverStatus status;
  const char* message;
  bool zero_solution;  // otherwise the solution is empty
};

TEST(PrioritizedInputChecks, EveryCheckInOrder) {
  const CheckCase cases[] = {
      {"goals/jacobians counts", [](Problem& p) { p.goals.push_back(vec({1.0})); },
       SolverStatus::SHAPE_MISMATCH, "goals/jacobians size mismatch in Eigen input", false},
      {"count before empty rows",
       [](Problem& p) { p.goals.push_back(vec({1.0})); p.C.resize(0, 2); },
       SolverStatus::SHAPE_MISMATCH, "goals/jacobians size mismatch in Eigen input", false},
      {"velocity biases of the wrong count", [](Problem& p) { p.biases = {vec({0}), vec({0})}; },
       SolverStatus::SHAPE_MISMATCH, "affine biases/objectives size mismatch in Eigen input", false},
      {"acceleration without biases", [](Problem& p) { p.profile = kAcceleration; },
       SolverStatus::SHAPE_MISMATCH, "affine biases/objectives size mismatch in Eigen input", false},
      {"no rows, even without goals",
       [](Problem& p) { p.C.resize(0, 2); p.goals.clear(); p.jacobians.clear(); },
       SolverStatus::EMPTY_PROBLEM, "empty constraint matrix", false},
      {"no columns", [](Problem& p) { p.C.resize(2, 0); }, SolverStatus::EMPTY_PROBLEM,
       "empty constraint matrix", false},
      {"lower size", [](Problem& p) { p.lower = vec({-1}); }, SolverStatus::CONSTRAINT_BOUNDS_MISMATCH,
       "constraint rows must match lower/upper bounds", false},
      {"upper size", [](Problem& p) { p.upper = vec({1, 1, 1}); },
       SolverStatus::CONSTRAINT_BOUNDS_MISMATCH, "constraint rows must match lower/upper bounds", false},
      {"no objectives", [](Problem& p) { p.goals.clear(); p.jacobians.clear(); },
       SolverStatus::EMPTY_PROBLEM, "no objectives provided", false},
      {"NaN lower", [](Problem& p) { p.lower(1) = kNaN; }, SolverStatus::NON_FINITE_INPUT,
       "constraints and bounds must contain only finite values", true},
      {"infinite upper", [](Problem& p) { p.upper(0) = kInf; }, SolverStatus::NON_FINITE_INPUT,
       "constraints and bounds must contain only finite values", true},
      {"infinite coefficient", [](Problem& p) { p.C(0, 1) = -kInf; }, SolverStatus::NON_FINITE_INPUT,
       "constraints and bounds must contain only finite values", true},
      {"crossed bounds", [](Problem& p) { p.lower(0) = 1; p.upper(0) = 0; }, SolverStatus::INVALID_INPUT,
       "constraint lower bounds must not exceed upper bounds", false},
      {"crossed bounds before softening",
       [](Problem& p) { p.lower(0) = 1; p.upper(0) = 0; p.soften = true; p.softening = vec({0.5}); },
       SolverStatus::INVALID_INPUT, "constraint lower bounds must not exceed upper bounds", false},
      {"softening size", [](Problem& p) { p.soften = true; p.softening = vec({1}); },
       SolverStatus::SHAPE_MISMATCH, "softening factors size must match constraint rows", false},
      {"softening below 1", [](Problem& p) { p.soften = true; p.softening = vec({1, 0.5}); },
       SolverStatus::INVALID_INPUT, "softening factors must be finite and >= 1", false},
      {"softening NaN", [](Problem& p) { p.soften = true; p.softening = vec({kNaN, 1}); },
       SolverStatus::INVALID_INPUT, "softening factors must be finite and >= 1", false},
      {"Jacobian columns", [](Problem& p) { p.jacobians[0] = MatrixXd::Identity(2, 3); },
       SolverStatus::SHAPE_MISMATCH, "objective Jacobian dimension mismatch", false},
      {"goal size", [](Problem& p) { p.goals[0] = vec({1, 2, 3}); }, SolverStatus::SHAPE_MISMATCH,
       "objective Jacobian dimension mismatch", false},
      {"bias size", [](Problem& p) { p.profile = kAcceleration; p.biases = {vec({0})}; },
       SolverStatus::SHAPE_MISMATCH, "affine bias dimension mismatch", false},
      {"NaN Jacobian", [](Problem& p) { p.jacobians[0](1, 1) = kNaN; }, SolverStatus::NON_FINITE_INPUT,
       "objective matrices and vectors must be finite", true},
      {"infinite goal", [](Problem& p) { p.goals[0](0) = kInf; }, SolverStatus::NON_FINITE_INPUT,
       "objective matrices and vectors must be finite", true},
      {"NaN bias at the acceleration level",
       [](Problem& p) { p.profile = kAcceleration; p.biases = {vec({0, kNaN})}; },
       SolverStatus::NON_FINITE_INPUT, "objective matrices and vectors must be finite", true},
      {"level 0 is checked completely before level 1",
       [](Problem& p) {
         p.goals[0](0) = kNaN;
         p.goals.push_back(vec({1, 2, 3}));
         p.jacobians.push_back(MatrixXd::Identity(2, 2));
       },
       SolverStatus::NON_FINITE_INPUT, "objective matrices and vectors must be finite", true},
      {"level 1 shape after a sound level 0",
       [](Problem& p) { p.goals.push_back(vec({1, 2, 3})); p.jacobians.push_back(MatrixXd::Identity(2, 2)); },
       SolverStatus::SHAPE_MISMATCH, "objective Jacobian dimension mismatch", false},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p;
    c.edit(p);
    const SolverResult r = p.solve();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status_message, c.message);
    if (c.zero_solution) {
      EXPECT_EQ(r.solution, std::vector<double>(2, 0.0));
    } else {
      EXPECT_TRUE(r.solution.empty());
    }
    EXPECT_TRUE(r.task_scales.empty());
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_EQ(r.condition_number, 1.0);
  }
}

TEST(PrioritizedInputChecks, AcceptedInputs) {
  Problem equal_bounds;
  equal_bounds.lower = vec({0.1, 0.2});
  equal_bounds.upper = vec({0.1, 0.2});
  EXPECT_EQ(equal_bounds.solve().status, SolverStatus::SUCCESS);

  // At the velocity level biases of the right count are never read, NaN or not.
  Problem unread_biases;
  unread_biases.biases = {vec({kNaN})};
  EXPECT_EQ(unread_biases.solve().status, SolverStatus::SUCCESS);
}

TEST(PrioritizedWorkedExamples, IdentityWithWideAndNarrowBounds) {
  Problem wide;
  SolverResult r = wide.solve();
  EXPECT_EQ(r.status, SolverStatus::SUCCESS);
  EXPECT_EQ(r.solution, (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_EQ(r.task_scales, (std::vector<double>{1.0}));
  EXPECT_EQ(r.condition_number, 1.0);
  EXPECT_EQ(r.status_message, "");

  Problem narrow;
  narrow.lower.setConstant(-0.05);
  narrow.upper.setConstant(0.05);
  r = narrow.solve();
  EXPECT_EQ(r.status, SolverStatus::SUCCESS);
  ASSERT_EQ(r.solution.size(), 2u);
  EXPECT_NEAR(r.solution[0], 0.025, 1e-15);
  EXPECT_NEAR(r.solution[1], 0.05, 1e-15);
  EXPECT_NEAR(r.task_scales[0], 0.25, 1e-15);
  EXPECT_NEAR(r.task_errors[0], (vec({0.025, 0.05}) - vec({0.1, 0.2})).norm(), 1e-15);
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_EQ(r.task_modes_effective, (std::vector<TaskSolveMode>{TaskSolveMode::SCALE}));
  EXPECT_EQ(r.task_used_fallback, (std::vector<bool>{false}));
}

TEST(PrioritizedWorkedExamples, MinimumErrorFallback) {
  Problem p;
  p.lower.setConstant(-1e-9);
  p.upper.setConstant(1e-9);
  p.configs = {config(TaskSolveMode::SCALE, true)};
  const SolverResult r = p.solve();
  EXPECT_EQ(r.status, SolverStatus::SUCCESS);
  ASSERT_EQ(r.solution.size(), 2u);
  EXPECT_NEAR(r.solution[0], 1e-9, 1e-18);
  EXPECT_NEAR(r.solution[1], 1e-9, 1e-18);
  EXPECT_EQ(r.task_scales, (std::vector<double>{-1.0}));
  EXPECT_EQ(r.task_modes_effective, (std::vector<TaskSolveMode>{TaskSolveMode::MIN_ERROR}));
  EXPECT_EQ(r.task_used_fallback, (std::vector<bool>{true}));
}

TEST(PrioritizedWorkedExamples, InfeasibleAccelerationRows) {
  Problem p;
  p.profile = kAcceleration;
  p.C = mat(2, 1, {1, 1});
  p.lower = vec({1, -10});
  p.upper = vec({10, -1});
  p.goals = {vec({0})};
  p.biases = {vec({0})};
  p.jacobians = {MatrixXd::Ones(1, 1)};
  SolverResult r = p.solve();
  EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
  EXPECT_EQ(r.status_message, "hard constraint Phase I certified the system infeasible");
  EXPECT_EQ(r.task_scales, (std::vector<double>{0.0}));
  EXPECT_EQ(r.task_errors, (std::vector<double>{0.0}));
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.solution, (std::vector<double>{0.0}));

  // Without Phase I the levels run and the answer fails the final bound test.
  p.profile.skip_phase_one = true;
  r = p.solve();
  EXPECT_NE(r.status, SolverStatus::INFEASIBLE);
  EXPECT_NE(r.status, SolverStatus::SUCCESS);
  EXPECT_EQ(r.task_scales.size(), 1u);

  // Rows that may soften are not sent to Phase I.
  p.profile.skip_phase_one = false;
  p.soften = true;
  p.softening = vec({1.0, 2.0});
  EXPECT_NE(p.solve().status, SolverStatus::INFEASIBLE);
}

// A MIN_ERROR level followed by a SCALE level of scale 1 sums to 0; the answer leaves the rows
// and must not be reported as a success. The rows admit no x at all, so that is what it says.
TEST(PrioritizedFinalChecks, MovedSolutionIsAlwaysBoundTested) {
  Problem p;
  p.C = mat(2, 1, {1, 1});
  p.lower = vec({1, -10});
  p.upper = vec({10, -1});
  p.goals = {vec({0}), vec({0})};
  p.jacobians = {MatrixXd::Ones(1, 1), MatrixXd::Ones(1, 1)};
  p.configs = {config(TaskSolveMode::MIN_ERROR), config(TaskSolveMode::SCALE)};
  const SolverResult r = p.solve();
  EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
  EXPECT_EQ(r.status_message, "hard constraints certified infeasible; the solution violates them least");
}

// When every level ends at scale 0 while x = 0 leaves rows that can be met, the answer is not
// left outside them under SUCCESS: it moves to the point nearest rest on the segment to a
// feasible point, every scale stays 0. Here 1 <= x0 <= 10 gives x0 = 1. With a second level on
// x1 (free in [-1, 1]) the first level still collapses, while the second reaches the scale its
// row allows from there, 0.2 of its goal 5.
TEST(PrioritizedFinalChecks, EveryLevelAtScaleZeroStillMeetsTheRows) {
  Problem p;
  p.C = MatrixXd::Ones(1, 1);
  p.lower = vec({1});
  p.upper = vec({10});
  p.goals = {vec({-1})};
  p.jacobians = {MatrixXd::Ones(1, 1)};
  SolverResult r = p.solve();
  EXPECT_EQ(r.task_scales, (std::vector<double>{0.0}));
  ASSERT_EQ(r.solution.size(), 1u);
  EXPECT_NEAR(r.solution[0], 1.0, 1e-9);
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;

  p.C = MatrixXd::Identity(2, 2);
  p.lower = vec({0.5, -1});
  p.upper = vec({1, 1});
  MatrixXd j0(1, 2), j1(1, 2);
  j0 << 1, 0;
  j1 << 0, 1;
  p.goals = {vec({-3}), vec({5})};
  p.jacobians = {j0, j1};
  r = p.solve();
  ASSERT_EQ(r.solution.size(), 2u);
  EXPECT_GE(r.solution[0], 0.5 - 1e-9);
  EXPECT_LE(r.solution[0], 1.0 + 1e-9);
  EXPECT_NEAR(r.solution[1], 1.0, 1e-9);
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  ASSERT_EQ(r.task_scales.size(), 2u);
  EXPECT_EQ(r.task_scales[0], 0.0);
  EXPECT_NEAR(r.task_scales[1], 0.2, 1e-9);
}

// Hard rows that admit no x (50 <= x0 against the box |x0| <= 2) are never a success, however
// the levels end (collapsed scale, fallback, zero goal, iteration limit, other variables free):
// the answer is the point with the least largest row violation, x0 = 26, the others untouched.
TEST(PrioritizedFinalChecks, InfeasibleHardRowsAreReportedWithTheLeastViolatingAnswer) {
  struct Case {
    const char* name;
    Eigen::Index n;
    std::vector<VectorXd> goals;
    std::vector<MatrixXd> jacobians;
    std::vector<ObjectiveSolveConfig> configs;
  };
  const Case cases[] = {
      {"one variable, goal toward the row", 1, {vec({0.5})}, {MatrixXd::Ones(1, 1)}, {}},
      {"one variable, goal away", 1, {vec({-0.5})}, {MatrixXd::Ones(1, 1)}, {}},
      {"one variable, zero goal", 1, {vec({0.0})}, {MatrixXd::Ones(1, 1)}, {}},
      {"one variable, fallback allowed", 1, {vec({0.5})}, {MatrixXd::Ones(1, 1)},
       {config(TaskSolveMode::SCALE, true)}},
      {"a free second variable", 2, {vec({0.5})}, {mat(1, 2, {1, 0})}, {}},
      {"two levels", 2, {vec({0.5}), vec({0.5})}, {mat(1, 2, {1, 0}), mat(1, 2, {0, 1})}, {}},
      {"two levels with fallback", 2, {vec({0.5}), vec({0.5})},
       {mat(1, 2, {1, 0}), mat(1, 2, {0, 1})},
       {config(TaskSolveMode::SCALE, true), config(TaskSolveMode::SCALE, true)}},
      {"minimum error", 2, {vec({0.5})}, {mat(1, 2, {1, 0})}, {config(TaskSolveMode::MIN_ERROR)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p;
    p.C = MatrixXd::Zero(1 + c.n, c.n);
    p.C(0, 0) = 1.0;
    p.C.bottomRows(c.n).setIdentity();
    p.lower = VectorXd::Constant(1 + c.n, -2.0);
    p.upper = VectorXd::Constant(1 + c.n, 2.0);
    p.lower(0) = 50.0;
    p.upper(0) = 1e10;
    p.goals = c.goals;
    p.jacobians = c.jacobians;
    p.configs = c.configs;
    const SolverResult r = p.solve();
    EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
    EXPECT_EQ(r.status_message,
              "hard constraints certified infeasible; the solution violates them least");
    ASSERT_EQ(r.solution.size(), static_cast<std::size_t>(c.n));
    EXPECT_NEAR(r.solution[0], 26.0, 1e-6);
    if (c.n > 1) {
      EXPECT_NEAR(r.solution[1], 0.0, 1e-6);
    }
    ASSERT_EQ(r.task_scales.size(), c.goals.size());
    ASSERT_EQ(r.task_errors.size(), c.goals.size());
    for (std::size_t i = 0; i < c.goals.size(); ++i) {
      EXPECT_LE(r.task_scales[i], 0.0);
      EXPECT_NEAR(r.task_errors[i], (c.jacobians[i] * solution_of(r) - c.goals[i]).norm(), 1e-12);
    }
  }
}

TEST(PrioritizedLevels, CollapsedSecondLevelKeepsTheAnswerAbove) {
  // Acceleration level: the second level's bias already drives row 1 to its bound.
  Problem p;
  p.profile = kAcceleration;
  p.goals = {vec({0.5}), vec({1.0})};
  p.biases = {vec({0.0}), vec({-1.0})};
  p.jacobians = {mat(1, 2, {1, 0}), mat(1, 2, {0, 1})};
  const SolverResult r = p.solve();
  EXPECT_EQ(r.task_scales, (std::vector<double>{1.0, 0.0}));
  ASSERT_EQ(r.solution.size(), 2u);
  EXPECT_NEAR(r.solution[0], 0.5, 1e-12);
  EXPECT_NEAR(r.solution[1], 0.0, 1e-12);
  EXPECT_EQ(r.status, SolverStatus::NO_PROGRESS);
  EXPECT_EQ(r.status_message, "no feasible scale satisfies the task equality");
}

// Acceleration level: a SCALE level below one that takes part of its row space cannot hold its
// equality in the freedom left (a posture below a pose task). The answer above stands, the level
// does what the freedom allows, and the solve succeeds, as at the velocity level; with the row
// x2 <= 0.1 it is held back and its scale says so. A level whose equality is within reach but
// missed still fails (CollapsedSecondLevelKeepsTheAnswerAbove).
TEST(PrioritizedLevels, SecondLevelBeyondTheFreedomLeftKeepsTheAnswerAbove) {
  struct Case {
    const char* name;
    double x2_upper;
    double x2;
  };
  const Case cases[] = {{"free", 10.0, 0.3}, {"held back by a row", 0.1, 0.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p;
    p.profile = kAcceleration;
    p.goals = {vec({0.5, -0.2}), vec({0.1, 0.4, 0.3})};
    p.biases = {vec({0.0, 0.0}), vec({0.0, 0.0, 0.0})};
    p.jacobians = {mat(2, 3, {1, 0, 0, 0, 1, 0}), MatrixXd::Identity(3, 3)};
    p.C = MatrixXd::Identity(3, 3);
    p.lower = VectorXd::Constant(3, -10.0);
    p.upper = VectorXd::Constant(3, 10.0);
    p.upper(2) = c.x2_upper;
    const SolverResult r = p.solve();
    EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const VectorXd x = solution_of(r);
    EXPECT_NEAR(x(0), 0.5, 1e-12);
    EXPECT_NEAR(x(1), -0.2, 1e-12);
    EXPECT_NEAR(x(2), c.x2, 1e-9);
    ASSERT_EQ(r.task_scales.size(), 2u);
    EXPECT_EQ(r.task_scales[0], 1.0);
    EXPECT_GE(r.task_scales[1], 0.0);
    EXPECT_LE(r.task_scales[1], 1.0);
    EXPECT_NEAR(r.task_errors[1], (p.jacobians[1] * x - p.goals[1]).norm(), 1e-12);
  }
}

// A level whose goal is zero (or below the tight tolerance) holds a zero rate: the level below
// moves only in its null space.
TEST(PrioritizedLevels, ZeroGoalLevelBindsTheLevelsBelow) {
  for (const double first_goal : {0.0, 1e-11, 1.1e-10}) {
    SCOPED_TRACE(first_goal);
    Problem p;
    p.goals = {vec({first_goal}), vec({0.3})};
    p.jacobians = {mat(1, 3, {1, 0, 0}), mat(1, 3, {1, 1, 0})};
    p.C = MatrixXd::Identity(3, 3);
    p.lower = VectorXd::Constant(3, -10.0);
    p.upper = VectorXd::Constant(3, 10.0);
    const SolverResult r = p.solve();
    EXPECT_EQ(r.status, SolverStatus::SUCCESS);
    EXPECT_EQ(r.task_scales, (std::vector<double>{1.0, 1.0}));
    const VectorXd x = solution_of(r);
    EXPECT_NEAR(x(0), first_goal, 1e-10);  // a goal below the tight tolerance is no motion
    EXPECT_NEAR(x(1), 0.3 - first_goal, 1e-9);
    EXPECT_NEAR(x(2), 0.0, 1e-12);
    EXPECT_EQ(r.iterations, 2u);
  }
}

// A zero-goal level whose hard rows exclude zero (1 <= x0 <= 2): no scale of its goal helps, so
// the answer is the nearest one within the rows, x0 = 1, the level reports what the rows held
// back (error 1, scale 0 or -1), the level below still moves in its null space, and the status
// is NO_PROGRESS. When the rows leave the level's goal reachable the solve succeeds.
TEST(PrioritizedLevels, ZeroGoalLevelWhoseRowsExcludeZeroEndsInsideThem) {
  struct Case {
    const char* name;
    MatrixXd first;
    TaskSolveMode mode;
    bool second_level;
    double x0, x1, first_error;
    SolverStatus status;
  };
  const Case cases[] = {
      {"scale", mat(1, 2, {1, 0}), TaskSolveMode::SCALE, false, 1.0, 0.0, 1.0,
       SolverStatus::NO_PROGRESS},
      {"scale, level below", mat(1, 2, {1, 0}), TaskSolveMode::SCALE, true, 1.0, 0.5, 1.0,
       SolverStatus::NO_PROGRESS},
      {"minimum error", mat(1, 2, {1, 0}), TaskSolveMode::MIN_ERROR, false, 1.0, 0.0, 1.0,
       SolverStatus::NO_PROGRESS},
      {"minimum error, level below", mat(1, 2, {1, 0}), TaskSolveMode::MIN_ERROR, true, 1.0, 0.5,
       1.0, SolverStatus::NO_PROGRESS},
      {"goal on the free variable", mat(1, 2, {0, 1}), TaskSolveMode::SCALE, false, 1.0, 0.0, 0.0,
       SolverStatus::SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p;
    p.C = mat(1, 2, {1, 0});
    p.lower = vec({1.0});
    p.upper = vec({2.0});
    p.goals = {vec({0.0})};
    p.jacobians = {c.first};
    p.configs = {config(c.mode)};
    if (c.second_level) {
      p.goals.push_back(vec({0.5}));
      p.jacobians.push_back(mat(1, 2, {0, 1}));
      p.configs.push_back(config(TaskSolveMode::SCALE));
    }
    const SolverResult r = p.solve();
    EXPECT_EQ(r.status, c.status) << r.status_message;
    ASSERT_EQ(r.solution.size(), 2u);
    EXPECT_NEAR(r.solution[0], c.x0, 1e-9);
    EXPECT_NEAR(r.solution[1], c.x1, 1e-9);
    ASSERT_EQ(r.task_errors.size(), p.goals.size());
    EXPECT_NEAR(r.task_errors[0], c.first_error, 1e-9);
    if (c.first_error > 0.0) {
      EXPECT_EQ(r.task_scales[0], c.mode == TaskSolveMode::MIN_ERROR ? -1.0 : 0.0);
    }
    if (c.second_level) {
      EXPECT_NEAR(r.task_errors[1], 0.0, 1e-9);
    }
  }
}

// A zero-goal level below a moving one brings its rows back to zero rate where the freedom
// allows, and binds the level after it.
TEST(PrioritizedLevels, ZeroGoalLevelUndoesTheRateLeftFromAbove) {
  Problem p;
  p.goals = {vec({0.4}), vec({0.0}), vec({1.0})};
  p.jacobians = {mat(1, 3, {1, 1, 0}), mat(1, 3, {0, 1, 0}), mat(1, 3, {0, 1, 1})};
  p.C = MatrixXd::Identity(3, 3);
  p.lower = VectorXd::Constant(3, -10.0);
  p.upper = VectorXd::Constant(3, 10.0);
  const SolverResult r = p.solve();
  EXPECT_EQ(r.status, SolverStatus::SUCCESS);
  const VectorXd x = solution_of(r);
  EXPECT_NEAR(x(0) + x(1), 0.4, 1e-9);
  EXPECT_NEAR(x(1), 0.0, 1e-9);
  EXPECT_NEAR(x(2), 1.0, 1e-9);
}

// Level B collapses to scale 0 under the row x0 <= 0.6 and keeps the answer of A; level C may
// not worsen B's error from there.
TEST(PrioritizedLevels, CollapsedLevelKeepsWhatItAchieved) {
  Problem p;
  p.C = mat(3, 2, {1, 0, 0, 1, 1, 0});
  p.lower = vec({-1, -1, -0.6});
  p.upper = vec({1, 1, 0.6});
  p.goals = {vec({1.0}), vec({-0.2}), vec({0.9})};
  p.jacobians = {mat(1, 2, {1, 1}), mat(1, 2, {0, 1}), mat(1, 2, {0, 1})};
  Problem two = p;
  two.goals.pop_back();
  two.jacobians.pop_back();
  const SolverResult r2 = two.solve();
  ASSERT_EQ(r2.status, SolverStatus::SUCCESS);
  EXPECT_EQ(r2.task_scales[1], 0.0);
  const SolverResult r3 = p.solve();
  ASSERT_EQ(r3.status, SolverStatus::SUCCESS);
  ASSERT_EQ(r3.task_errors.size(), 3u);
  EXPECT_NEAR(r3.task_errors[0], r2.task_errors[0], 1e-9);
  EXPECT_LE(r3.task_errors[1], r2.task_errors[1] + 1e-9);
  EXPECT_NEAR(solution_of(r3)(0), solution_of(r2)(0), 1e-9);
  EXPECT_NEAR(solution_of(r3)(1), solution_of(r2)(1), 1e-9);
}

TEST(PrioritizedLevels, IterationLimit) {
  Problem p;
  p.options.max_iters = 0;
  // The single-level shortcut does not iterate.
  EXPECT_EQ(p.solve().status, SolverStatus::SUCCESS);
  p.goals.push_back(vec({0.1}));
  p.jacobians.push_back(mat(1, 2, {1, 1}));
  const SolverResult r = p.solve();
  EXPECT_EQ(r.status, SolverStatus::NUMERICAL_ERROR);
  EXPECT_EQ(r.status_message, "iteration limit reached");
  EXPECT_EQ(r.solution, std::vector<double>(2, 0.0));
  EXPECT_EQ(r.task_scales, std::vector<double>(2, 0.0));
  EXPECT_TRUE(r.task_errors.empty());
  EXPECT_EQ(r.condition_number, 1.0);
}

TEST(PrioritizedLevels, SaturatedRowKeepsItsValueForLowerLevels) {
  // Level 0 pins x0 at its bound; level 1 wants x0 + x1 = 2 and may only move x1.
  Problem p;
  p.goals = {vec({3.0}), vec({2.0})};
  p.jacobians = {mat(1, 2, {1, 0}), mat(1, 2, {1, 1})};
  p.lower = vec({-0.5, -5});
  p.upper = vec({0.5, 5});
  const SolverResult r = p.solve();
  EXPECT_EQ(r.status, SolverStatus::SUCCESS);
  EXPECT_NEAR(r.solution[0], 0.5, 1e-12);
  EXPECT_NEAR(r.solution[1], 1.5, 1e-12);
}

// Softened row (1, 1) of bounds [-1, 1] in an acceleration-level level whose bias alone drives
// it out: the scale collapses, the row widens by half its width per collapse, capped by its
// factor, and the level ends with the row on the widened bound.
TEST(PrioritizedSoftening, SoftenedRowWidensUpToItsFactor) {
  struct Case {
    double factor;
    double row_value;
  };
  for (const Case c : {Case{3.0, 1.5}, Case{1.2, 1.2}}) {
    SCOPED_TRACE(c.factor);
    Problem p;
    p.profile = kAcceleration;
    p.options.max_zero_scale_iters = 2;
    p.goals = {vec({1.0})};
    p.biases = {vec({-2.0})};
    p.jacobians = {mat(1, 2, {1, 0})};
    p.C = mat(1, 2, {1, 1});
    p.lower = vec({-1});
    p.upper = vec({1});
    p.soften = true;
    p.softening = vec({c.factor});
    const SolverResult r = p.solve();
    EXPECT_EQ(r.status, SolverStatus::SUCCESS);
    const VectorXd x = solution_of(r);
    EXPECT_NEAR(x(0), 3.0, 1e-9);
    EXPECT_NEAR(x(0) + x(1), c.row_value, 1e-9);
  }
}

// Null-space projection solve of the levels (no rows active): x_i = x + Z (J Z)^+ (g - J x),
// Z an orthonormal basis of the freedom the levels above leave.
VectorXd nullspace_projection_solve(const std::vector<MatrixXd>& Js, const std::vector<VectorXd>& gs,
                                    Eigen::Index n) {
  VectorXd x = VectorXd::Zero(n);
  MatrixXd Z = MatrixXd::Identity(n, n);
  for (std::size_t i = 0; i < Js.size() && Z.cols() > 0; ++i) {
    const MatrixXd JZ = Js[i] * Z;
    const VectorXd e = gs[i] - Js[i] * x;
    // Minimum-norm least squares through a complete orthogonal decomposition.
    const Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod(JZ);
    x += Z * cod.solve(e);
    const Eigen::FullPivHouseholderQR<MatrixXd> qr(JZ.transpose());
    const Eigen::Index rank = qr.rank();
    const MatrixXd Q = qr.matrixQ();
    Z = Z * Q.rightCols(Z.cols() - rank);
  }
  return x;
}

MatrixXd random_matrix(Eigen::Index r, Eigen::Index c, std::mt19937& rng) {
  std::normal_distribution<double> gauss;
  MatrixXd m(r, c);
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = gauss(rng);
  return m;
}

TEST(PrioritizedRandom, StrictPriorityMatchesNullSpaceProjection) {
  std::mt19937 rng(21);
  for (const bool velocity : {true, false}) {
    SCOPED_TRACE(velocity ? "velocity level" : "acceleration level");
    for (int trial = 0; trial < 30; ++trial) {
      const Eigen::Index n = 7 + trial % 5;
      // At the velocity level the last level cannot be met fully; at the acceleration level
      // every level must hold its equality, so the stack fits in the variables.
      const std::vector<Eigen::Index> dims =
          velocity ? std::vector<Eigen::Index>{3, 2, n} : std::vector<Eigen::Index>{3, 2, 1};
      Problem p;
      p.profile = velocity ? kVelocity : kAcceleration;
      p.goals.clear();
      p.jacobians.clear();
      std::vector<VectorXd> targets;
      for (Eigen::Index m : dims) {
        p.jacobians.push_back(random_matrix(m, n, rng));
        p.goals.push_back(random_matrix(m, 1, rng));
        if (!velocity) p.biases.push_back(random_matrix(m, 1, rng));
        targets.push_back(velocity ? p.goals.back() : VectorXd(p.goals.back() - p.biases.back()));
      }
      p.C = random_matrix(10, n, rng);
      p.lower = VectorXd::Constant(10, -1e3);
      p.upper = VectorXd::Constant(10, 1e3);
      const SolverResult r = p.solve();
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      const VectorXd expected = nullspace_projection_solve(p.jacobians, targets, n);
      EXPECT_LT((solution_of(r) - expected).norm(), 1e-8 * (1.0 + expected.norm())) << "trial " << trial;
      EXPECT_EQ(r.task_scales, std::vector<double>(3, 1.0));
    }
  }
}

// With rows active, adding a lower level never changes how well the levels above are met.
TEST(PrioritizedRandom, LowerLevelNeverDegradesAHigherOne) {
  std::mt19937 rng(33);
  std::uniform_real_distribution<double> width(0.05, 0.5);
  int compared = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const Eigen::Index n = 7;
    Problem p;
    p.goals.clear();
    p.jacobians.clear();
    for (Eigen::Index m : {3, 2, 4}) {
      p.jacobians.push_back(random_matrix(m, n, rng));
      p.goals.push_back(random_matrix(m, 1, rng));
    }
    p.C.resize(n + 6, n);
    p.C.topRows(n).setIdentity();
    p.C.bottomRows(6) = random_matrix(6, n, rng);
    p.lower.resize(n + 6);
    p.upper.resize(n + 6);
    for (Eigen::Index k = 0; k < n + 6; ++k) {
      p.lower(k) = -width(rng);
      p.upper(k) = width(rng);
    }
    SolverResult previous;
    for (std::size_t levels = 1; levels <= 3; ++levels) {
      Problem q = p;
      q.goals.resize(levels);
      q.jacobians.resize(levels);
      q.soften = true;  // same path for every stack height: no single-level shortcut
      q.softening = VectorXd::Ones(n + 6);
      const SolverResult r = q.solve();
      if (r.status != SolverStatus::SUCCESS) break;
      if (levels > 1) {
        for (std::size_t i = 0; i + 1 < levels; ++i) {
          // Collapsed levels (scale 0) included: what a level achieved stays.
          EXPECT_EQ(r.task_scales[i], previous.task_scales[i]);
          EXPECT_LE(r.task_errors[i], previous.task_errors[i] + 1e-7) << "trial " << trial;
          ++compared;
        }
      }
      previous = r;
    }
  }
  EXPECT_GT(compared, 30);
}

// A row of the first level's own rows (a CoM polygon edge under a CoM task) bounded at exactly
// what that level achieves: the posture below cannot move it, and at its start the row rests on
// its bound within a rounding, on either side. Read as broken at every scale, it once stopped
// the posture at scale 0. The posture must get its scale and the exact null-space answer.
TEST(PrioritizedLevels, RowTheLevelDoesNotMoveRestingOnItsBoundLeavesItsScale) {
  const PrioritizedSolveOptions acceleration_options = acceleration_solver_options();
  int on_bound = 0;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const Eigen::Index n = 7 + seed % 11, m = 2 + seed % 4;
    Problem p;
    p.profile = kAcceleration;
    p.options = acceleration_options;
    const MatrixXd J0 = random_matrix(m, n, rng);
    const VectorXd g0 = random_matrix(m, 1, rng), b0 = 0.1 * random_matrix(m, 1, rng);
    const VectorXd g1 = 0.1 * random_matrix(n, 1, rng);
    const VectorXd w = random_matrix(m, 1, rng);
    p.C.resize(n + 2, n);
    p.C.topRows(n).setIdentity();
    p.C.row(n) = w.transpose() * J0;
    p.C.row(n + 1) = -p.C.row(n);
    p.lower = VectorXd::Constant(n + 2, -100.0);
    p.upper = VectorXd::Constant(n + 2, 100.0);
    p.goals = {g0};
    p.biases = {b0};
    p.jacobians = {J0};
    p.configs = {config(TaskSolveMode::MIN_ERROR)};
    const SolverResult first = p.solve();
    ASSERT_EQ(first.status, SolverStatus::SUCCESS) << first.status_message;
    const VectorXd x0 = solution_of(first);
    // The edge and its opposite bounded at the rate the first level gives them.
    const double edge = p.C.row(n).dot(x0);
    p.upper(n) = edge;
    p.lower(n + 1) = -edge;
    p.goals.push_back(g1);
    p.biases.push_back(VectorXd::Zero(n));
    p.jacobians.push_back(MatrixXd::Identity(n, n));
    p.configs.push_back(config(TaskSolveMode::SCALE));
    const SolverResult r = p.solve();
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const VectorXd x = solution_of(r);
    const MatrixXd N0 = MatrixXd::Identity(n, n) -
                        Eigen::CompleteOrthogonalDecomposition<MatrixXd>(J0).pseudoInverse() * J0;
    EXPECT_LT((J0 * (x - x0)).norm(), 1e-9);
    EXPECT_LT((x - (x0 + N0 * (g1 - x0))).norm(), 1e-9);
    EXPECT_EQ(r.task_scales.at(1), 1.0);
    on_bound += std::abs(p.C.row(n).dot(x) - edge) < 1e-12;
  }
  EXPECT_EQ(on_bound, 12);
}

// A row the first level pins that lies in that level's own rows (a CoM polygon edge under a CoM
// task) leaves nothing in the freedom of the levels below: its product with their projector is
// rounding noise. Taken as a direction, that noise once became the pins' basis there and the
// least-norm step holding the row (noise over noise) moved the posture level at random, or
// broke rows so that it gave up at scale 0. The opposite edge bounds the same rate from the
// other side and rests on its bound, unpinned, within a rounding: read as broken at every
// scale, it too once stopped the posture at scale 0. The posture must get the exact null-space
// answer.
TEST(PrioritizedLevels, RowUsedUpByTheLevelAboveLeavesTheLevelsBelowTheirFreedom) {
  const PrioritizedSolveOptions acceleration_options = acceleration_solver_options();
  struct Case {
    Eigen::Index n, m;
    std::uint32_t seed;
  };
  const Case cases[] = {{17, 3, 1}, {17, 3, 2}, {12, 3, 3}, {7, 2, 4}, {9, 4, 5}, {17, 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " m " + std::to_string(c.m) + " seed " + std::to_string(c.seed));
    std::mt19937 rng(c.seed);
    Problem p;
    p.profile = kAcceleration;
    p.options = acceleration_options;
    const MatrixXd J0 = random_matrix(c.m, c.n, rng);
    const VectorXd g0 = random_matrix(c.m, 1, rng);
    const VectorXd b0 = 0.1 * random_matrix(c.m, 1, rng);
    const VectorXd g1 = 0.1 * random_matrix(c.n, 1, rng);
    // An edge of the first level's rows bounded at half of what its unbounded step gives (the
    // level pins it), and the opposite edge, the same row negated with the same bound.
    const VectorXd w = random_matrix(c.m, 1, rng);
    const double free_edge = w.dot(g0 - b0);
    p.C.resize(c.n + 2, c.n);
    p.C.topRows(c.n).setIdentity();
    p.C.row(c.n) = w.transpose() * J0;
    p.C.row(c.n + 1) = -p.C.row(c.n);
    p.lower = VectorXd::Constant(c.n + 2, -100.0);
    p.upper = VectorXd::Constant(c.n + 2, 100.0);
    const double bound = 0.5 * free_edge;
    (free_edge > 0.0 ? p.upper : p.lower)(c.n) = bound;
    (free_edge > 0.0 ? p.lower : p.upper)(c.n + 1) = -bound;
    p.configs = {config(TaskSolveMode::MIN_ERROR), config(TaskSolveMode::SCALE)};
    p.goals = {g0};
    p.biases = {b0};
    p.jacobians = {J0};
    p.configs.resize(1);
    const SolverResult first = p.solve();
    ASSERT_EQ(first.status, SolverStatus::SUCCESS) << first.status_message;
    const VectorXd x0 = solution_of(first);
    ASSERT_NEAR(p.C.row(c.n).dot(x0), bound, 1e-8) << "the first level did not pin the edge";
    p.goals.push_back(g1);
    p.biases.push_back(VectorXd::Zero(c.n));
    p.jacobians.push_back(MatrixXd::Identity(c.n, c.n));
    p.configs = {config(TaskSolveMode::MIN_ERROR), config(TaskSolveMode::SCALE)};
    const SolverResult r = p.solve();
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const VectorXd x = solution_of(r);
    // The first level's rate as it was, and the posture's goal in the freedom left: x0 + N0 (g1 - x0).
    const MatrixXd N0 = MatrixXd::Identity(c.n, c.n) -
                        Eigen::CompleteOrthogonalDecomposition<MatrixXd>(J0).pseudoInverse() * J0;
    const VectorXd expected = x0 + N0 * (g1 - x0);
    EXPECT_LT((J0 * (x - x0)).norm(), 1e-9);
    EXPECT_LT((x - expected).norm(), 1e-9) << "posture answer off by " << (x - expected).transpose();
    EXPECT_EQ(r.task_scales.at(1), 1.0);
  }
}

// Two rows the first level pins, one of them nearly used up by it (a small share of it left in
// the freedom of the levels below), the other dependent on it there. The first one's direction in
// that freedom is known only to its rounding over that share; the second one's remainder against
// it is that error, and was once taken as a direction of the pins' basis: the step holding the
// pins' rounding went along noise outside the freedom and the posture moved the first level's rate
// (a torso bound under a tool task, after rounding-level changes upstream). That direction also
// lies partly outside the freedom: taken off it as it was, it left directions there that the
// posture's own step took for freedom, and the posture left both pins (at the acceleration level
// seeds 7, 15, 27 and 32 of a millionth raised the first level's error by 1.1 to 4.9; at the
// velocity level every seed moved its rate, by up to 299 with a billionth).
TEST(PrioritizedLevels, PinsDependentInTheFreedomBelowLeaveTheFirstLevelsRate) {
  struct Case {
    const char* name;
    PrioritizedSolveProfile profile;
    PrioritizedSolveOptions options;
    double share;  // of the first row left in the freedom below
  };
  const PrioritizedSolveOptions acceleration = acceleration_solver_options();
  const Case cases[] = {{"acceleration, a millionth", kAcceleration, acceleration, 1e-6},
                        {"acceleration, 1e-8", kAcceleration, acceleration, 1e-8},
                        {"velocity, a millionth", kVelocity, PrioritizedSolveOptions{}, 1e-6},
                        {"velocity, a billionth", kVelocity, PrioritizedSolveOptions{}, 1e-9}};
  for (const Case& c : cases) {
    const bool velocity = c.profile.velocity_level == 1;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      const Eigen::Index n = 7, m = 6;
      Problem p;
      p.profile = c.profile;
      p.options = c.options;
      const MatrixXd J0 = random_matrix(m, n, rng);
      const VectorXd g0 = random_matrix(m, 1, rng), b0 = 0.1 * random_matrix(m, 1, rng);
      const VectorXd g1 = random_matrix(n, 1, rng);
      const VectorXd free_direction = Eigen::FullPivLU<MatrixXd>(J0).kernel().col(0).normalized();
      const VectorXd target = velocity ? g0 : VectorXd(g0 - b0);
      const VectorXd x_free = Eigen::CompleteOrthogonalDecomposition<MatrixXd>(J0).solve(target);
      p.C.resize(n + 2, n);
      p.C.topRows(n).setIdentity();
      p.C.row(n) = random_matrix(1, m, rng) * J0 + c.share * free_direction.transpose();
      p.C.row(n + 1) = random_matrix(1, m, rng) * J0 + 0.4 * free_direction.transpose();
      p.lower = VectorXd::Constant(n + 2, -100.0);
      p.upper = VectorXd::Constant(n + 2, 100.0);
      // Each row bounded at half of what the first level's unbounded step gives it.
      for (Eigen::Index k = n; k < n + 2; ++k) {
        const double free_value = p.C.row(k).dot(x_free);
        (free_value > 0.0 ? p.upper : p.lower)(k) = 0.5 * free_value;
      }
      p.goals = {g0};
      if (!velocity) p.biases = {b0};
      p.jacobians = {J0};
      p.configs = {config(TaskSolveMode::MIN_ERROR)};
      const SolverResult first = p.solve();
      ASSERT_EQ(first.status, SolverStatus::SUCCESS) << first.status_message;
      const VectorXd x0 = solution_of(first);
      p.goals.push_back(g1);
      if (!velocity) p.biases.push_back(VectorXd::Zero(n));
      p.jacobians.push_back(MatrixXd::Identity(n, n));
      p.configs.push_back(config(TaskSolveMode::MIN_ERROR));
      const SolverResult r = p.solve();
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      const VectorXd x = solution_of(r);
      EXPECT_LT((J0 * (x - x0)).norm(), 1e-9);
      EXPECT_NEAR(r.task_errors.at(0), first.task_errors.at(0), 1e-9);
      EXPECT_LE(soravel::max_hard_row_violation(p.C, p.lower, p.upper, x),
                p.options.solver_tolerance);
      // A row the first level left on its bound is one it pinned: the posture holds it there.
      for (Eigen::Index k = n; k < n + 2; ++k) {
        const double at_x0 = p.C.row(k).dot(x0);
        if (std::min(at_x0 - p.lower(k), p.upper(k) - at_x0) < 1e-9) {
          EXPECT_NEAR(p.C.row(k).dot(x), at_x0, 1e-9) << "row " << k;
        }
      }
    }
  }
}

// A middle level whose Jacobian is nearly singular in the freedom the first leaves it (two rows
// apart there by sigma only): the direction of its small singular value is known only to the
// rounding over sigma and lies partly outside that freedom. Taken off it as it was, it left
// directions there that the posture below took for freedom: the posture moved the first level's
// rate, by up to 11 at the acceleration level (22 to 40 of the 40 seeds) and by 2e-6 at the
// velocity level with sigma 1e-5, above its tolerance. Both levels above keep their rates.
TEST(PrioritizedLevels, NearlySingularMiddleLevelLeavesTheLevelsAboveTheirRates) {
  struct Case {
    const char* name;
    PrioritizedSolveProfile profile;
    PrioritizedSolveOptions options;
    double sigma;
  };
  const PrioritizedSolveOptions acceleration = acceleration_solver_options();
  const PrioritizedSolveOptions velocity{};
  const Case cases[] = {{"acceleration, 1e-5", kAcceleration, acceleration, 1e-5},
                        {"acceleration, 1e-7", kAcceleration, acceleration, 1e-7},
                        {"acceleration, 1e-9", kAcceleration, acceleration, 1e-9},
                        {"velocity, 1e-5", kVelocity, velocity, 1e-5}};
  for (const Case& c : cases) {
    const bool at_velocity = c.profile.velocity_level == 1;
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      const Eigen::Index n = 7;
      Problem p;
      p.profile = c.profile;
      p.options = c.options;
      const MatrixXd J0 = random_matrix(4, n, rng);
      // An orthonormal basis of the first level's freedom.
      const Eigen::HouseholderQR<MatrixXd> qr(Eigen::FullPivLU<MatrixXd>(J0).kernel());
      const MatrixXd F = qr.householderQ() * MatrixXd::Identity(n, 3);
      MatrixXd J1(2, n);
      J1.row(0) = random_matrix(1, 4, rng) * J0 + F.col(0).transpose();
      J1.row(1) =
          random_matrix(1, 4, rng) * J0 + F.col(0).transpose() + c.sigma * F.col(1).transpose();
      p.C = MatrixXd::Identity(n, n);
      p.lower = VectorXd::Constant(n, -100.0);
      p.upper = VectorXd::Constant(n, 100.0);
      p.jacobians = {J0, J1};
      p.goals = {random_matrix(4, 1, rng), random_matrix(2, 1, rng)};
      if (!at_velocity) p.biases = {VectorXd::Zero(4), VectorXd::Zero(2)};
      p.configs = {config(TaskSolveMode::MIN_ERROR), config(TaskSolveMode::MIN_ERROR)};
      const SolverResult above = p.solve();
      ASSERT_EQ(above.status, SolverStatus::SUCCESS) << above.status_message;
      p.jacobians.push_back(MatrixXd::Identity(n, n));
      p.goals.push_back(random_matrix(n, 1, rng));
      if (!at_velocity) p.biases.push_back(VectorXd::Zero(n));
      p.configs.push_back(config(TaskSolveMode::MIN_ERROR));
      const SolverResult r = p.solve();
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      const VectorXd moved = solution_of(r) - solution_of(above);
      EXPECT_LT((J0 * moved).norm(), std::max(1e-9, c.options.solver_tolerance));
      // A direction below the rank threshold is not the middle level's own.
      EXPECT_LT((J1 * moved).norm(), c.options.solver_tolerance);
    }
  }
}

// Random problems whose rows admit x = 0. SCALE levels always end inside the rows. A MIN_ERROR
// level keeps its whole goal and may pin rows it cannot hold together; such an answer must then
// be reported as a failure, never as a success outside the rows.
TEST(PrioritizedRandom, HardRowsHoldOnFeasibleProblems) {
  for (const bool with_min_error : {false, true}) {
    SCOPED_TRACE(with_min_error ? "with a MIN_ERROR level" : "SCALE levels");
    std::mt19937 rng(44);
    std::uniform_real_distribution<double> width(0.01, 0.3);
    for (int trial = 0; trial < 100; ++trial) {
      const Eigen::Index n = trial % 2 == 0 ? 7 : 12;
      const Eigen::Index extra = 10;
      Problem p;
      p.goals.clear();
      p.jacobians.clear();
      for (Eigen::Index m : {Eigen::Index{6}, Eigen::Index{3}, n}) {
        p.jacobians.push_back(random_matrix(m, n, rng));
        p.goals.push_back(random_matrix(m, 1, rng));
      }
      p.configs = {config(TaskSolveMode::SCALE, trial % 3 == 0),
                   config(with_min_error ? TaskSolveMode::MIN_ERROR : TaskSolveMode::SCALE),
                   config(TaskSolveMode::SCALE, true)};
      p.C.resize(n + extra, n);
      p.C.topRows(n).setIdentity();
      p.C.bottomRows(extra) = random_matrix(extra, n, rng);
      p.lower.resize(n + extra);
      p.upper.resize(n + extra);
      for (Eigen::Index k = 0; k < n + extra; ++k) {
        p.lower(k) = -width(rng);
        p.upper(k) = width(rng);
      }
      const SolverResult r = p.solve();
      const double violation = soravel::max_hard_row_violation(p.C, p.lower, p.upper, solution_of(r));
      if (!with_min_error) {
        EXPECT_EQ(r.status, SolverStatus::SUCCESS) << "trial " << trial;
      }
      if (r.status == SolverStatus::SUCCESS) {
        EXPECT_LE(violation, p.options.solver_tolerance) << "trial " << trial;
      } else {
        EXPECT_EQ(r.status, SolverStatus::NUMERICAL_ERROR);
        EXPECT_GT(violation, p.options.solver_tolerance) << "trial " << trial;
      }
    }
  }
}

// A bound stops the variable it binds, not the level: one variable bounded to +-1e-9 (or
// +-1e-3) while six others are free leaves a redundant 3 x 7 level its full goal. The level once
// committed the first scaled step (scale ~7e-9 and a median 0.063 in 189 of 200 cases).
TEST(PrioritizedLevels, OneTightlyBoundedVariableLeavesTheLevelItsGoal) {
  for (const double tight : {1e-9, 1e-3}) {
    SCOPED_TRACE(tight);
    std::mt19937 rng(46);
    for (int trial = 0; trial < 200; ++trial) {
      Problem p;
      p.jacobians = {random_matrix(3, 7, rng)};
      VectorXd goal = random_matrix(3, 1, rng);
      p.goals = {0.1 * goal / goal.norm()};
      p.C = MatrixXd::Identity(7, 7);
      p.lower = VectorXd::Constant(7, -10.0);
      p.upper = VectorXd::Constant(7, 10.0);
      const Eigen::Index bound = trial % 7;
      p.lower(bound) = -tight;
      p.upper(bound) = tight;
      const SolverResult r = p.solve();
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "trial " << trial << ": " << r.status_message;
      EXPECT_EQ(r.task_scales[0], 1.0) << "trial " << trial;
      const VectorXd x = solution_of(r);
      EXPECT_LT((p.jacobians[0] * x - p.goals[0]).norm(), 1e-9) << "trial " << trial;
      EXPECT_LE(std::abs(x(bound)), tight + p.options.solver_tolerance) << "trial " << trial;
    }
  }
}

// The stopping row of a level is pinned and the level goes on; where that leaves it less than
// its rows it keeps the best scale found. A later level stopped by a row that the level above
// left exactly on its bound goes on in the other variables instead of giving up at scale 0.
TEST(PrioritizedLevels, StoppingRowIsPinnedAndTheLevelGoesOn) {
  // Row x0 <= 0 sits on its bound; level 1 wants x0 + x1 = 0.3.
  Problem later;
  later.goals = {vec({0.5}), vec({0.3})};
  later.jacobians = {mat(1, 3, {0, 0, 1}), mat(1, 3, {1, 1, 0})};
  later.C = MatrixXd::Identity(3, 3);
  later.lower = vec({-1, -1, -1});
  later.upper = vec({0, 1, 1});
  SolverResult r = later.solve();
  ASSERT_EQ(r.status, SolverStatus::SUCCESS);
  EXPECT_EQ(r.task_scales, (std::vector<double>{1.0, 1.0}));
  VectorXd x = solution_of(r);
  EXPECT_NEAR(x(0), 0.0, 1e-12);
  EXPECT_NEAR(x(1), 0.3, 1e-12);
  EXPECT_NEAR(x(2), 0.5, 1e-12);

  // Two rows stop a 1 x 3 level in turn: x0 <= 0.02 first, then x1 <= 0.05; the third variable
  // carries the rest. With the third variable bounded too the level keeps the best scale found.
  Problem first;
  first.goals = {vec({0.3})};
  first.jacobians = {mat(1, 3, {1, 1, 1})};
  first.C = MatrixXd::Identity(3, 3);
  first.lower = VectorXd::Constant(3, -1.0);
  first.upper = vec({0.02, 0.05, 1});
  r = first.solve();
  ASSERT_EQ(r.status, SolverStatus::SUCCESS);
  EXPECT_EQ(r.task_scales[0], 1.0);
  x = solution_of(r);
  EXPECT_NEAR(x(0), 0.02, 1e-12);
  EXPECT_NEAR(x(1), 0.05, 1e-12);
  EXPECT_NEAR(x(2), 0.23, 1e-12);
  first.upper(2) = 0.08;
  r = first.solve();
  ASSERT_EQ(r.status, SolverStatus::SUCCESS);
  EXPECT_NEAR(r.task_scales[0], 0.5, 1e-12);
  EXPECT_NEAR(solution_of(r).sum(), 0.15, 1e-12);
  EXPECT_LE(soravel::max_hard_row_violation(first.C, first.lower, first.upper, solution_of(r)),
            first.options.solver_tolerance);
}

TEST(NormalisedEntry, RowsReachTheBackendAtUnitNorm) {
  Problem p;
  p.profile = kAcceleration;
  p.goals = {vec({2.0, 1.0})};
  p.biases = {vec({0.5, 0.0})};
  p.C = mat(3, 2, {3, 4, 0, 0, 1, 0});
  p.lower = vec({5, -1, -0.5});
  p.upper = vec({10, 1, 0.5});
  const SolverResult normalised = soravel::normalize_hard_rows_and_solve(
      p.goals, p.biases, p.jacobians, p.C, p.lower, p.upper, p.options, p.configs, false, false);
  Problem scaled = p;
  scaled.C.row(0) = vec({0.6, 0.8}).transpose();
  scaled.lower(0) = 1;
  scaled.upper(0) = 2;
  const SolverResult direct = scaled.solve();
  EXPECT_EQ(normalised.status, direct.status);
  EXPECT_EQ(normalised.solution, direct.solution);
  EXPECT_EQ(normalised.task_scales, direct.task_scales);

  const SolverResult raw = soravel::normalize_hard_rows_and_solve(
      p.goals, p.biases, p.jacobians, p.C, p.lower, p.upper, p.options, p.configs, true, false);
  const SolverResult unscaled = p.solve();
  EXPECT_EQ(raw.solution, unscaled.solution);
  EXPECT_EQ(raw.status, unscaled.status);

  // A row with an infinite coefficient keeps its raw values and is refused by the backend.
  p.C(2, 1) = kInf;
  EXPECT_EQ(soravel::normalize_hard_rows_and_solve(p.goals, p.biases, p.jacobians, p.C, p.lower,
                                                   p.upper, p.options, p.configs, false, false)
                .status,
            SolverStatus::NON_FINITE_INPUT);
  // Sizes that disagree go on unscaled and are reported by the backend.
  EXPECT_EQ(soravel::normalize_hard_rows_and_solve(p.goals, p.biases, p.jacobians, p.C, vec({1}),
                                                   p.upper, p.options, p.configs, false, false)
                .status,
            SolverStatus::CONSTRAINT_BOUNDS_MISMATCH);
}

}  // namespace

namespace {

// A first acceleration level whose rows exclude rest. The level used to pin the rows its step
// broke at their bounds from rest and, once the pins were dependent, fall back toward rest: the
// answer left a row (row 1 by 0.25 below: x1 = 0.75 against x1 >= 1) although the rows admit a
// point. The effort rows of an arm held against gravity are of this kind.
struct RestOutsideCase {
  const char* name;
  std::vector<ObjectiveSolveConfig> configs;
  std::vector<MatrixXd> jacobians;
  std::vector<VectorXd> goals;
};

Problem rest_outside_rows(const RestOutsideCase& c) {
  Problem p;
  p.profile = kAcceleration;
  // x0 <= 1, 1 <= x1 <= 2, x0 + x1 <= 1.5: rest breaks x1 >= 1; (0.5, 1) meets them all.
  p.C = mat(3, 2, {1, 0, 0, 1, 1, 1});
  p.lower = vec({-1, 1, -10});
  p.upper = vec({1, 2, 1.5});
  p.configs = c.configs;
  p.jacobians = c.jacobians;
  p.goals = c.goals;
  p.biases.clear();
  for (const VectorXd& g : p.goals) p.biases.push_back(VectorXd::Zero(g.size()));
  return p;
}

}  // namespace

TEST(PrioritizedAccelerationStart, RestOutsideTheRowsEndsInsideThem) {
  const RestOutsideCase cases[] = {
      {"MIN_ERROR pulled past the rows", {config(TaskSolveMode::MIN_ERROR)}, {mat(1, 2, {1, 0})},
       {vec({10})}},
      {"SCALE with fallback", {config(TaskSolveMode::SCALE, true)}, {mat(1, 2, {1, 0})}, {vec({10})}},
      {"SCALE within reach", {config(TaskSolveMode::SCALE)}, {mat(1, 2, {1, 0})}, {vec({0.4})}},
      {"two MIN_ERROR levels",
       {config(TaskSolveMode::MIN_ERROR), config(TaskSolveMode::MIN_ERROR)},
       {mat(1, 2, {1, 0}), mat(1, 2, {0, 1})},
       {vec({10}), vec({5})}},
  };
  for (const RestOutsideCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Problem p = rest_outside_rows(c);
    ASSERT_EQ(soravel::max_hard_row_violation(p.C, p.lower, p.upper, VectorXd::Zero(2)), 1.0);
    const SolverResult r = p.solve();
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const VectorXd x = solution_of(r);
    EXPECT_LE(soravel::max_hard_row_violation(p.C, p.lower, p.upper, x), p.options.solver_tolerance);
    if (c.configs[0].mode == TaskSolveMode::SCALE && !c.configs[0].allow_min_error_fallback) {
      // Within reach: the whole goal, no less.
      EXPECT_EQ(r.task_scales[0], 1.0);
      EXPECT_NEAR(x(0), 0.4, 1e-12);
    }
    if (c.jacobians.size() == 2) {
      // The second level keeps to what the first achieved.
      const Problem first = rest_outside_rows({c.name, {c.configs[0]}, {c.jacobians[0]}, {c.goals[0]}});
      const SolverResult above = first.solve();
      ASSERT_EQ(above.status, SolverStatus::SUCCESS);
      EXPECT_NEAR(r.task_errors[0], above.task_errors[0], 1e-10);
    }
  }
}

// Rows drawn around a random point away from rest (a joint box and coupling rows, as effort rows
// of an arm under gravity): the rows admit a point, rest breaks some of them. Under a task pulled
// far and a posture, both MIN_ERROR, every answer meets the rows, and the posture never changes
// what the task achieved.
TEST(PrioritizedAccelerationStart, RandomRowsExcludingRestAreMet) {
  std::mt19937 rng(52);
  std::uniform_real_distribution<double> width(0.05, 1.0);
  int successes = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const Eigen::Index n = 7;
    const Eigen::Index coupling = 7;
    Problem p;
    p.profile = kAcceleration;
    const VectorXd centre = 3.0 * random_matrix(n, 1, rng);
    p.C.resize(n + coupling, n);
    p.C.topRows(n).setIdentity();
    p.C.bottomRows(coupling) = random_matrix(coupling, n, rng);
    const VectorXd mid = p.C * centre;
    p.lower.resize(n + coupling);
    p.upper.resize(n + coupling);
    for (Eigen::Index k = 0; k < n + coupling; ++k) {
      const double norm = p.C.row(k).norm();
      p.lower(k) = mid(k) - width(rng) * norm;
      p.upper(k) = mid(k) + width(rng) * norm;
    }
    p.jacobians = {random_matrix(3, n, rng), MatrixXd::Identity(n, n)};
    p.goals = {50.0 * random_matrix(3, 1, rng), random_matrix(n, 1, rng)};
    p.biases = {random_matrix(3, 1, rng), VectorXd::Zero(n)};
    p.configs = {config(TaskSolveMode::MIN_ERROR), config(TaskSolveMode::MIN_ERROR)};
    const SolverResult r = soravel::normalize_hard_rows_and_solve(
        p.goals, p.biases, p.jacobians, p.C, p.lower, p.upper, p.options, p.configs, false, false);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "trial " << trial << ": " << r.status_message;
    ++successes;
    const VectorXd x = solution_of(r);
    EXPECT_LE(soravel::max_hard_row_violation(p.C, p.lower, p.upper, x), 1e-9 * (1.0 + mid.norm()))
        << "trial " << trial;
    const SolverResult above = soravel::normalize_hard_rows_and_solve(
        {p.goals[0]}, {p.biases[0]}, {p.jacobians[0]}, p.C, p.lower, p.upper, p.options,
        {p.configs[0]}, false, false);
    ASSERT_EQ(above.status, SolverStatus::SUCCESS) << "trial " << trial;
    EXPECT_NEAR(r.task_errors[0], above.task_errors[0], 1e-8 * (1.0 + above.task_errors[0]))
        << "trial " << trial;
  }
  EXPECT_EQ(successes, 200);
}

// Lock and contact rows are equalities: when they contradict each other Phase I's optimum binds
// fewer rows than variables (a variable no binding row involves). Its certificate is checked all
// the same, and the solve reports the rows infeasible instead of leaving them undecided.
TEST(PrioritizedAccelerationStart, ContradictingEqualityRowsAreCertifiedInfeasible) {
  Problem p;
  p.profile = kAcceleration;
  // x0 + x1 = 1 and x0 + x1 = 2 in a box; x2 is free.
  p.C = mat(5, 3, {1, 1, 0, 1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});
  p.lower = vec({1, 2, -10, -10, -10});
  p.upper = vec({1, 2, 10, 10, 10});
  p.goals = {vec({1, 0, 0})};
  p.biases = {vec({0, 0, 0})};
  p.jacobians = {MatrixXd::Identity(3, 3)};
  p.configs = {config(TaskSolveMode::MIN_ERROR)};
  const SolverResult r = p.solve();
  EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
  EXPECT_EQ(r.status_message, "hard constraint Phase I certified the system infeasible");
  // Consistent equalities in the same box are met.
  p.upper(1) = p.lower(1) = 1.0;
  const SolverResult met = p.solve();
  ASSERT_EQ(met.status, SolverStatus::SUCCESS) << met.status_message;
  EXPECT_LE(soravel::max_hard_row_violation(p.C, p.lower, p.upper, solution_of(met)),
            p.options.solver_tolerance);
}

// Rows that no answer can meet end the acceleration solve in the Phase I refusal whatever the
// levels find. A caller that solves again after either refusal lets its verdict wait; settled,
// the result is the one the solve gives at once, field by field, and a result written again
// since keeps what was written.
TEST(PhaseOneVerdictWait, SettledVerdictIsTheSolvesOwn) {
  // x0 + x1 >= 3 in the box [-1, 1]^3: no point; x2 free within its box.
  const MatrixXd C = mat(4, 3, {1, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1});
  const VectorXd lower = vec({3, -1, -1, -1});
  const VectorXd upper = vec({10, 1, 1, 1});
  const std::vector<VectorXd> goals = {vec({0.5, 0.1, 0.2}), vec({0, 0, 0})};
  const std::vector<VectorXd> biases = {vec({0, 0, 0}), vec({0, 0, 0})};
  const std::vector<MatrixXd> jacobians = {MatrixXd::Identity(3, 3), MatrixXd::Identity(3, 3)};
  const std::vector<ObjectiveSolveConfig> configs = {config(TaskSolveMode::SCALE),
                                                     config(TaskSolveMode::MIN_ERROR)};
  const PrioritizedSolveOptions options = acceleration_solver_options();
  using soravel::detail::PhaseOneVerdictWait;
  const auto solve = [&](SolverResult& r, const VectorXd& lo, PhaseOneVerdictWait* wait = nullptr) {
    soravel::detail::normalize_hard_rows_and_solve_into(r, goals, biases, jacobians, C, lo, upper,
                                                        options, configs, nullptr, wait);
  };
  // The first solve of the shape certifies the rows and keeps its certificate's rows.
  SolverResult reference;
  solve(reference, lower);
  ASSERT_EQ(reference.status, SolverStatus::INFEASIBLE);
  EXPECT_EQ(reference.status_message, "hard constraint Phase I certified the system infeasible");
  solve(reference, lower);
  ASSERT_EQ(reference.status, SolverStatus::INFEASIBLE);

  SolverResult waiting;
  PhaseOneVerdictWait wait;
  wait.allowed = true;
  solve(waiting, lower, &wait);
  EXPECT_EQ(waiting.status, SolverStatus::NO_PROGRESS);
  EXPECT_EQ(waiting.status_reason, soravel::StatusReason::PHASE_ONE);
  soravel::detail::settle_phase_one_verdict(wait, waiting);
  EXPECT_EQ(waiting.status, reference.status);
  EXPECT_EQ(waiting.status_message, reference.status_message);
  EXPECT_EQ(waiting.status_reason, reference.status_reason);
  EXPECT_EQ(waiting.solution, reference.solution);
  EXPECT_EQ(waiting.task_scales, reference.task_scales);
  EXPECT_EQ(waiting.task_errors, reference.task_errors);
  EXPECT_EQ(waiting.task_modes_effective, reference.task_modes_effective);
  EXPECT_EQ(waiting.task_used_fallback, reference.task_used_fallback);
  EXPECT_EQ(waiting.iterations, reference.iterations);
  EXPECT_EQ(waiting.condition_number, reference.condition_number);
  // Settled once: a second call changes nothing.
  soravel::detail::settle_phase_one_verdict(wait, waiting);
  EXPECT_EQ(waiting.status, SolverStatus::INFEASIBLE);

  // Not allowed, or while another result's verdict waits: the verdict comes at once.
  SolverResult first, second, exact;
  wait.allowed = false;
  solve(exact, lower, &wait);
  EXPECT_EQ(exact.status, SolverStatus::INFEASIBLE);
  wait.allowed = true;
  solve(first, lower, &wait);
  solve(second, lower, &wait);
  EXPECT_EQ(first.status, SolverStatus::NO_PROGRESS);
  EXPECT_EQ(second.status, SolverStatus::INFEASIBLE);
  // Written again on rows that admit an answer: that answer stands.
  solve(first, vec({-10, -1, -1, -1}), &wait);
  ASSERT_EQ(first.status, SolverStatus::SUCCESS) << first.status_message;
  const std::vector<double> answer = first.solution;
  soravel::detail::settle_phase_one_verdict(wait, first);
  EXPECT_EQ(first.status, SolverStatus::SUCCESS);
  EXPECT_EQ(first.solution, answer);
}

// The give-way ladder solves the same levels again on other hard rows; where a run pins the same
// rows in the same order it meets projectors formed before on its thread. Such a run answers
// field by field as on a thread that formed none, the levels below the pinned one included.
TEST(ProjectorMemo, LevelRunAgainAnswersAsOnAFreshThread) {
  std::mt19937 rng(152);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Eigen::Index n = 8;
  const Eigen::Index rows = 14;
  Problem p;
  p.profile = kAcceleration;
  p.options = acceleration_solver_options();
  p.jacobians = {MatrixXd::NullaryExpr(3, n, [&] { return u(rng); }), MatrixXd::Identity(n, n)};
  p.goals = {vec({6, -4, 5}), VectorXd::Constant(n, 2.0)};
  p.biases = {VectorXd::Zero(3), VectorXd::Zero(n)};
  p.configs = {config(TaskSolveMode::MIN_ERROR), config(TaskSolveMode::MIN_ERROR)};
  p.C = MatrixXd::NullaryExpr(rows, n, [&] { return u(rng); });
  p.lower = VectorXd::Constant(rows, -0.3);
  p.upper = VectorXd::Constant(rows, 0.3);
  // The same rows and one more that no step comes near, as a rung of the ladder keeps them.
  Problem rung = p;
  rung.C.conservativeResize(rows + 1, Eigen::NoChange);
  rung.C.row(rows) = VectorXd::Unit(n, 0).transpose();
  rung.lower.conservativeResize(rows + 1);
  rung.upper.conservativeResize(rows + 1);
  rung.lower(rows) = -1e6;
  rung.upper(rows) = 1e6;

  const auto expect_same = [](const SolverResult& a, const SolverResult& b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.status_message, b.status_message);
    EXPECT_EQ(a.solution, b.solution);
    EXPECT_EQ(a.task_scales, b.task_scales);
    EXPECT_EQ(a.task_errors, b.task_errors);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(std::memcmp(&a.condition_number, &b.condition_number, sizeof(double)), 0);
  };
  SolverResult fresh_first, fresh_rung;
  std::thread([&] {
    fresh_first = p.solve();
    std::thread([&] { fresh_rung = rung.solve(); }).join();
  }).join();
  ASSERT_EQ(fresh_first.status, SolverStatus::SUCCESS) << fresh_first.status_message;
  // Pinned rows hold the first level back from its goal.
  ASSERT_GT(fresh_first.task_errors[0], 0.1);
  std::thread([&] {
    const SolverResult first = p.solve();
    expect_same(first, fresh_first);
    expect_same(rung.solve(), fresh_rung);
    // And the first rows again after the rung.
    expect_same(p.solve(), fresh_first);
  }).join();
}
