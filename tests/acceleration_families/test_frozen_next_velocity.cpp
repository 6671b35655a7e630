// Frozen next-velocity rows: the rewrite into acceleration rows with its guards, the test of the
// accepted answer, and the rows inside the solve.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/frozen_next_velocity.hpp"
#include "acceleration_solve/fixtures.hpp"
#include "soravel/tasks.hpp"

namespace soravel {
namespace {

// Checks rows of the form lo <= A dq + dt (A ddq + b) <= hi at three levels: their rewrite into
// rows on ddq, the refusals of that rewrite, and a full solve. The first and last tests share
// their numbers, so the limits worked out for the rewritten row are also where the solver has to
// land. The builders here supply the constraints: every row of one gets the same two bounds, and
// the activity flags keep their defaults unless a test sets them.
FrozenNextVelocityConstraint frozen(const std::string& id, const Eigen::MatrixXd& a,
                                    const Eigen::VectorXd& b, double lo, double hi) {
  FrozenNextVelocityConstraint c;
  c.source_id = id;
  c.coefficient_matrix = a;
  c.affine_bias = b;
  c.lower_bounds = Eigen::VectorXd::Constant(a.rows(), lo);
  c.upper_bounds = Eigen::VectorXd::Constant(a.rows(), hi);
  return c;
}

FrozenNextVelocityConstraint first_joint(double b, double hi) {
  FrozenNextVelocityConstraint c =
      frozen("v0", Eigen::RowVector2d(1.0, 0.0), Eigen::VectorXd::Constant(1, b), 0.0, hi);
  c.lower_bound_active = {false};
  return c;
}

// (A dq) + dt (A ddq + b) <= 0.5 with A = [1, 0], dq = [0.2, 0], dt = 0.1: ddq_0 <= 3 for b = 0
// and ddq_0 <= 1 for b = 2 (the offset enters once, scaled by dt).
TEST(FrozenNextVelocity, RowsCarryTheOffsetScaledByTheStep) {
  const Eigen::Vector2d dq(0.2, 0.0);
  const double dt = 0.1;
  for (const auto& [b, limit] : {std::pair{0.0, 3.0}, std::pair{2.0, 1.0}}) {
    const auto p = detail::prepare_frozen_next_velocity_constraints({first_joint(b, 0.5)}, dq, dt);
    ASSERT_EQ(p.status, 0) << p.message;
    // Fatal on failure, because the first row is indexed right after.
    ASSERT_EQ(p.row_count, 1);
    const AffineAccelerationConstraint& row = p.rows[0];
    EXPECT_DOUBLE_EQ(row.coefficient_matrix(0, 0), 0.1);
    EXPECT_EQ(row.coefficient_matrix(0, 1), 0.0);
    // Solves the row for ddq_0. Its bias has to hold A dq + dt b, which is 0.2 for b = 0 and 0.2 +
    // 0.1 * 2 = 0.4 for b = 2; that leaves 0.3 / 0.1 = 3 and 0.1 / 0.1 = 1.
    EXPECT_DOUBLE_EQ((0.5 - row.affine_bias[0]) / row.coefficient_matrix(0, 0), limit);
    EXPECT_EQ(row.lower_bound_active, std::vector<bool>{false});

    // The acceptance check takes the constraints as given, not the rewritten rows. The 9.0 on
    // joint 1 in its first call must change nothing, since that joint's coefficient is zero.
    const std::vector<FrozenNextVelocityConstraint> list = {first_joint(b, 0.5)};
    // 2e-8 over the bound in next-velocity units is refused, 5e-9 accepted.
    EXPECT_TRUE(detail::accepted_frozen_next_velocity_satisfied(list, dq, Eigen::Vector2d(limit, 9.0), dt));
    // The step turns the excess acceleration into next velocity: 0.1 * 5e-8 = 5e-9 here and 0.1 *
    // 2e-7 = 2e-8 in the call after it.
    EXPECT_TRUE(detail::accepted_frozen_next_velocity_satisfied(
        list, dq, Eigen::Vector2d(limit + 5e-8, 0.0), dt));
    EXPECT_FALSE(detail::accepted_frozen_next_velocity_satisfied(
        list, dq, Eigen::Vector2d(limit + 2e-7, 0.0), dt));
  }
}

TEST(FrozenNextVelocity, PreparationGuards) {
  // The smallest positive double: half of it rounds to zero, so a nonzero product would vanish
  // unnoticed.
  const double kTiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    FrozenNextVelocityConstraint c;
    Eigen::VectorXd dq;
    double dt;
    // Begins with the quote that closes the source id, because the expected message is put
    // together as prefix, id and suffix.
    std::string suffix;
  };
  const Eigen::Vector2d dq(0.2, -0.1);
  // Here 1e290 * 1e10 = 1e300 is still finite, so the coefficient guard lets it through and the
  // switched-off upper side is what gets refused.
  FrozenNextVelocityConstraint inactive = frozen("x", Eigen::RowVector2d(1e290, 0.0),
                                                 Eigen::VectorXd::Zero(1), -1.0, 1.0);
  inactive.upper_bound_active = {false};
  // All inputs are finite; the trouble arises in the products and sums. In order: 1e300 * 1e10
  // overflows; 1e-300 * 1e-30 underflows to zero; 0.5 * kTiny is lost from A dq; 1e308 + 1e308
  // overflows in A dq; 2 * 1e308 overflows in dt b; and shifting the lower bound by A dq = 1e308
  // gives -2.7e308, beyond the range of a double.
  const Case cases[] = {
      {frozen("x", Eigen::RowVector2d(1e300, 0.0), Eigen::VectorXd::Zero(1), -1.0, 1.0), dq, 1e10,
       "' transformed coefficient is not reliable"},
      {frozen("x", Eigen::RowVector2d(1e-300, 0.0), Eigen::VectorXd::Zero(1), -1.0, 1.0), dq, 1e-30,
       "' transformed coefficient is not reliable"},
      {frozen("x", Eigen::RowVector2d(0.5, 0.0), Eigen::VectorXd::Zero(1), -1.0, 1.0),
       Eigen::Vector2d(kTiny, 0.0), 0.1, "' transformed bias is not reliable"},
      {frozen("x", Eigen::RowVector2d(1e308, 1e308), Eigen::VectorXd::Zero(1), -1.0, 1.0),
       Eigen::Vector2d(1.0, 1.0), 1e-3, "' transformed bias is not reliable"},
      {frozen("x", Eigen::RowVector2d(1.0, 0.0), Eigen::VectorXd::Constant(1, 1e308), -1.0, 1e308),
       Eigen::Vector2d(0.0, 0.0), 2.0, "' transformed bias is not reliable"},
      {frozen("x", Eigen::RowVector2d(1e300, 0.0), Eigen::VectorXd::Zero(1), -1.7e308, 1.0),
       Eigen::Vector2d(1e8, 0.0), 1.0, "' transformed bound is not reliable"},
      {inactive, dq, 1e10, "' inactive side cannot be represented in the finite backend range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    // The list passes the family validation; only its rewrite fails.
    detail::SourceIdRegistry ids;
    ASSERT_EQ(detail::validate_acceleration_constraint_family(
                  std::vector<FrozenNextVelocityConstraint>{c.c}, 2, ids).status, 0);
    const auto p = detail::prepare_frozen_next_velocity_constraints({c.c}, c.dq, c.dt);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.message, "frozen next-velocity constraint 'x" + c.suffix);
  }
}

// The arm at motion, a joint task pushing joint 0 hard, and its next velocity bounded.
TEST(FrozenNextVelocity, SolveHoldsTheNextVelocity) {
  auto robot = test::limited_arm(200.0);
  AccelerationSolver solver(robot);
  const int nv = robot->nv();
  auto push = solver.add_joint_task("push", "joint1", 1.0);
  AccelerationTaskReference reference;
  // The gain makes the task ask for more than the frozen row allows, so the row and not the task
  // decides the acceleration of joint 0.
  reference.proportional_gain = 1e4;
  solver.set_task_reference("push", reference);
  const Eigen::VectorXd q = test::arm_home();
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(nv);
  dq[0] = 0.2;
  const double dt = 0.1;
  // Joint velocity limit 2 keeps the box above the frozen bound.
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(1, nv);
  a(0, 0) = 1.0;
  AccelerationSolveOptions options;
  // Position limits could cap joint 0 as well, and the result would then no longer show the frozen
  // row alone.
  options.apply_position_limits = false;
  for (const auto& [b, limit] : {std::pair{0.0, 3.0}, std::pair{2.0, 1.0}}) {
    FrozenNextVelocityConstraint c = frozen("v0", a, Eigen::VectorXd::Constant(1, b), 0.0, 0.5);
    c.lower_bound_active = {false};
    options.frozen_next_velocity_constraints = {c};
    const auto r = solver.solve(q, dq, dt, options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    // Equality, not just an upper limit: a row that is too tight fails here as surely as one that
    // is dropped.
    EXPECT_NEAR(r.joint_accelerations[0], limit, 1e-7) << b;
    // The reported next velocity leaves out the offset, so dt b is added back: for b = 2 it is 0.2
    // + 0.1 * 1 + 0.1 * 2 = 0.5.
    EXPECT_LE(r.joint_velocities_next[0] + dt * b, 0.5 + 1e-8);
  }
  // Validation and preparation refusals come through unchanged.
  FrozenNextVelocityConstraint wide = frozen("big", a * 1e300, Eigen::VectorXd::Zero(1), -1.0, 1.0);
  options.frozen_next_velocity_constraints = {wide};
  // The coefficient 1e300 is finite by itself and overflows only once multiplied by this step, so
  // the refusal comes from the preparation.
  auto r = solver.solve(q, dq, 1e10, options);
  EXPECT_EQ(r.status, SolverStatus::NUMERICAL_ERROR);
  EXPECT_EQ(r.status_message, "frozen next-velocity constraint 'big' transformed coefficient is not reliable");
  AffineAccelerationConstraint affine;
  affine.source_id = "big";
  affine.coefficient_matrix = a;
  affine.affine_bias = Eigen::VectorXd::Zero(1);
  affine.lower_bounds = Eigen::VectorXd::Constant(1, -100.0);
  affine.upper_bounds = Eigen::VectorXd::Constant(1, 100.0);
  // The frozen constraint 'big' is still in the options, so the id now occurs in two families: ids
  // have to be unique across families, not just within one list. At dt = 0.1 its coefficient is a
  // finite 1e299, so the overflow from before plays no part.
  options.affine_constraints = {affine};
  r = solver.solve(q, dq, dt, options);
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(r.status_message, "duplicate acceleration constraint source_id 'big'");
  (void)push;
}

}  // namespace
}  // namespace soravel
