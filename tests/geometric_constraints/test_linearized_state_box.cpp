// Linearized state box: one shaped acceleration interval per linear coordinate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "detail/constraints/linearized_state_box.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {
namespace {

constexpr double kDt = 0.01;
constexpr int kNv = 2;

// At rest inside [-1, 1], rate within +-1, acceleration within +-10, braking 1: the shaped
// interval is exactly [-10, 10] (the acceleration bounds decide).
StateBoxRowInput resting_row() {
  StateBoxRowInput row;
  row.lower = -1.0;
  row.upper = 1.0;
  // Each bound has its own flag next to its value, so a new bound needs both set here.
  row.has_lower = row.has_upper = true;
  row.rate_lower = -1.0;
  row.rate_upper = 1.0;
  row.has_rate_lower = row.has_rate_upper = true;
  row.acceleration_lower = -10.0;
  row.acceleration_upper = 10.0;
  row.has_acceleration_lower = row.has_acceleration_upper = true;
  row.lower_braking = 1.0;
  row.upper_braking = 1.0;
  return row;
}

LinearizedStateBoxInput three_rows() {
  LinearizedStateBoxInput input;
  input.source_id = "box";
  input.matrix.resize(3, kNv);
  // The comma initializer fills row by row into the size set just before: (1, 0), (0, 1), (1, 1).
  // The third row couples both joints, and the three biases differ, so rows that get mixed up show
  // in the comparisons.
  input.matrix << 1.0, 0.0, 0.0, 1.0, 1.0, 1.0;
  input.bias = Eigen::Vector3d(0.1, -0.2, 0.3);
  input.rows.assign(3, resting_row());
  return input;
}

struct FailureCase {
  const char* name;
  // A plain function pointer, so an edit can only be a lambda without captures; everything it
  // needs must be a constant or come through its argument.
  void (*edit)(LinearizedStateBoxInput&);
  SolverStatus status;
  const char* message;
};

TEST(LinearizedStateBox, FailuresInTheirOrder) {
  const FailureCase cases[] = {
      {"empty id is reported before sizes",
       [](LinearizedStateBoxInput& in) {
         // Two faults at once: the bias length is wrong too, and the expected message shows that
         // the id is checked first.
         in.source_id.clear();
         in.bias.resize(1);
       },
       SolverStatus::INVALID_INPUT, "linearized state-box source_id must not be empty"},
      {"no rows is a shape mismatch",
       [](LinearizedStateBoxInput& in) {
         // All three parts shrink together, so the sizes still agree with each other and the
         // refusal comes from the row count of zero itself.
         in.matrix.resize(0, kNv);
         in.bias.resize(0);
         in.rows.clear();
       },
       SolverStatus::SHAPE_MISMATCH, "linearized state-box dimensions are inconsistent"},
      {"wrong column count",
       [](LinearizedStateBoxInput& in) { in.matrix.conservativeResize(3, kNv + 1); },
       SolverStatus::SHAPE_MISMATCH, "linearized state-box dimensions are inconsistent"},
      {"NaN bias before any shaping",
       [](LinearizedStateBoxInput& in) {
         in.bias[1] = std::numeric_limits<double>::quiet_NaN();
         in.rows[0].value = 5.0;  // would fail its shaping
       },
       SolverStatus::NON_FINITE_INPUT, "linearized state-box matrix and bias must be finite"},
      {"third row fails as row 2",
       [](LinearizedStateBoxInput& in) { in.rows[2].value = 1.5; },
       SolverStatus::INFEASIBLE,
       "linearized state-box 'box' row 2: current state is above its upper bound"},
      {"zero row outside its interval",
       [](LinearizedStateBoxInput& in) {
         // With zero coefficients no joint acceleration can change the row, so its acceleration is
         // the bias alone. 10 + 1e-9 lies outside [-10, 10] by more than the tie tolerance of
         // 1.1e-11.
         in.matrix.row(1).setZero();
         in.bias[1] = 10.0 + 1e-9;
       },
       SolverStatus::INFEASIBLE,
       "linearized state-box 'box' has an infeasible zero acceleration row"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new input for each case, since the edits change it in place and must not add up.
    LinearizedStateBoxInput input = three_rows();
    c.edit(input);
    const PreparedLinearizedStateBox out = prepare_linearized_state_box(input, kDt, kNv);
    EXPECT_EQ(out.status, static_cast<int>(c.status));
    EXPECT_EQ(out.message, c.message);
    // A failure must leave no partial result behind: rows shaped before the failing one are
    // dropped as well, as the case failing at row 2 shows.
    EXPECT_TRUE(out.shaped_rows.empty());
    EXPECT_TRUE(out.input_rows.empty());
    EXPECT_EQ(out.constraint.coefficient_matrix.size(), 0);
  }
}

TEST(LinearizedStateBox, ZeroRowsWithinTheirToleranceAreKept) {
  // The interval is [-10, 10]; its tie tolerance at 10 is 1.1e-11.
  for (const double bias : {0.0, 10.0, 10.0 + 5e-12, -10.0 - 5e-12}) {
    SCOPED_TRACE(bias);
    LinearizedStateBoxInput input = three_rows();
    input.matrix.row(1).setZero();
    input.bias[1] = bias;
    const PreparedLinearizedStateBox out = prepare_linearized_state_box(input, kDt, kNv);
    // Fatal, because the lines below index row 1 of matrices that a failure leaves empty.
    ASSERT_EQ(out.status, 0) << out.message;
    EXPECT_TRUE(out.message.empty());
    // The row reaches the solve as 0 ddq + bias within its interval.
    EXPECT_EQ(out.constraint.coefficient_matrix.row(1).norm(), 0.0);
    // The bias is kept as given, not clamped: for 10 + 5e-12 the row still carries that value
    // while its upper bound stays at 10. The tolerance decides only whether the row is admitted.
    EXPECT_EQ(out.constraint.affine_bias[1], bias);
    EXPECT_EQ(out.constraint.lower_bounds[1], -10.0);
    EXPECT_EQ(out.constraint.upper_bounds[1], 10.0);
  }
}

TEST(LinearizedStateBox, SuccessCarriesRowsBoundsAndReasons) {
  const LinearizedStateBoxInput input = three_rows();
  const PreparedLinearizedStateBox out = prepare_linearized_state_box(input, kDt, kNv);
  ASSERT_EQ(out.status, 0) << out.message;
  EXPECT_EQ(out.constraint.source_id, "box");
  EXPECT_EQ(out.constraint.coefficient_matrix, input.matrix);
  EXPECT_EQ(out.constraint.affine_bias, input.bias);
  // The sizes are fatal checks because the loop below indexes both vectors.
  ASSERT_EQ(out.shaped_rows.size(), 3u);
  ASSERT_EQ(out.input_rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out.constraint.lower_bounds[i], out.shaped_rows[i].lower_acceleration);
    EXPECT_EQ(out.constraint.upper_bounds[i], out.shaped_rows[i].upper_acceleration);
    EXPECT_TRUE(out.constraint.lower_bound_active[i]);
    EXPECT_TRUE(out.constraint.upper_bound_active[i]);
    EXPECT_EQ(out.shaped_rows[i].lower_reasons, 1u);
    // The inputs are returned beside the shaped rows, so a caller can still read the original
    // state bound of 1, which differs from the acceleration bound of 10.
    EXPECT_EQ(out.input_rows[i].upper, 1.0);
  }
}

}  // namespace
}  // namespace soravel::detail
