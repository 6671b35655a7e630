// Hard-row helpers of the velocity solve: stacking, sanitising, box consistency, softening,
// clamping, excluded columns and the projection of tagged normals.
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kinematics/velocity/solver_rows.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The return value is the next free row: a block without rows leaves it at 1, and two rows written
// from row 1 move it to 3.
TEST(HardRows, AppendConstraintBlock) {
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(4, 3);
  Eigen::VectorXd lower = Eigen::VectorXd::Zero(4), upper = Eigen::VectorXd::Zero(4);
  EXPECT_EQ(append_constraint_block(C, lower, upper, 1, 3, Eigen::MatrixXd(0, 3), Eigen::VectorXd(),
                                    Eigen::VectorXd()),
            1);
  const Eigen::MatrixXd block = (Eigen::MatrixXd(2, 3) << 1, 2, 3, 4, 5, 6).finished();
  EXPECT_EQ(append_constraint_block(C, lower, upper, 1, 3, block, Eigen::Vector2d(-1, -2),
                                    Eigen::Vector2d(1, 2)),
            3);
  EXPECT_EQ(C.middleRows(1, 2), block);
  // The neighbours on both sides must still be zero, which shows that the start row is honoured
  // and nothing outside rows 1 and 2 is written.
  EXPECT_TRUE(C.row(0).isZero() && C.row(3).isZero());
  EXPECT_EQ(lower, Eigen::Vector4d(0, -1, -2, 0));
  EXPECT_EQ(upper, Eigen::Vector4d(0, 1, 2, 0));
  // A block that would run past the stacked rows is refused rather than written out of bounds.
  EXPECT_THROW(append_constraint_block(C, lower, upper, 3, 3, block, Eigen::Vector2d::Zero(),
                                       Eigen::Vector2d::Zero()),
               std::logic_error);
}

TEST(HardRows, SanitizeTable) {
  struct Case {
    double lower, upper, expected_lower, expected_upper;
  };
  // A bound that is not finite is replaced by the substitute of its own side, whatever its sign,
  // so an upper bound of -inf becomes the large positive one. A pair that is crossed, before or
  // after that, collapses to its midpoint: 3 and 1 give 2 and 2, and 2e10 against a substitute of
  // 1e10 gives 1.5e10 twice. Finite bounds in order stay as they are, even 1e300, which is larger
  // than the substitute.
  const Case cases[] = {
      {kNaN, -5.0, -kFiniteBackendBound, -5.0},
      {3.0, 1.0, 2.0, 2.0},
      {-kInf, kInf, -kFiniteBackendBound, kFiniteBackendBound},
      {kNaN, kNaN, -kFiniteBackendBound, kFiniteBackendBound},
      {2e10, kNaN, 1.5e10, 1.5e10},  // the substitute bound crosses a finite one
      {5.0, -kInf, 5.0, kFiniteBackendBound},
      {-1e-300, 1e300, -1e-300, 1e300},
  };
  const Eigen::Index n = static_cast<Eigen::Index>(std::size(cases));
  // The matrix is all ones except for two non-finite entries, which must become 0, and one tiny
  // finite entry, which must not be rounded away.
  Eigen::MatrixXd C = Eigen::MatrixXd::Ones(n, 2);
  C(0, 1) = kNaN;
  C(2, 0) = -kInf;
  C(3, 0) = 1e-300;
  Eigen::VectorXd lower(n), upper(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    lower[i] = cases[i].lower;
    upper[i] = cases[i].upper;
  }
  // The goal has three entries and the Jacobian one row, because entries are cleaned one by one
  // here and the two lists need not match in shape.
  std::vector<Eigen::VectorXd> goals = {Eigen::Vector3d(kInf, 1e300, kNaN)};
  std::vector<Eigen::MatrixXd> jacobians = {(Eigen::MatrixXd(1, 2) << -kInf, 7.0).finished()};
  sanitize_backend_problem(goals, jacobians, C, lower, upper);
  for (Eigen::Index i = 0; i < n; ++i) {
    EXPECT_EQ(lower[i], cases[i].expected_lower) << "row " << i;
    EXPECT_EQ(upper[i], cases[i].expected_upper) << "row " << i;
  }
  EXPECT_EQ(goals[0], Eigen::Vector3d(0.0, 1e300, 0.0));
  EXPECT_EQ(jacobians[0], (Eigen::MatrixXd(1, 2) << 0.0, 7.0).finished());
  EXPECT_EQ(C(0, 1), 0.0);
  EXPECT_EQ(C(2, 0), 0.0);
  EXPECT_EQ(C(3, 0), 1e-300) << "finite values are never changed";
}

TEST(HardRows, BoxConsistency) {
  // Each row is solved for one variable at a time with the others at the ends of their box. For x0
  // + x1 >= 3 and x1 <= 1 this gives x0 >= 2, which the box limit of 1 rules out.
  const Eigen::Vector2d box_lower(-1, -1), box_upper(1, 1);
  const Eigen::MatrixXd sum = (Eigen::MatrixXd(1, 2) << 1, 1).finished();
  const auto consistent = [&](const Eigen::MatrixXd& C, double lo, double hi) {
    return hard_rows_box_consistent(C, Eigen::VectorXd::Constant(1, lo), Eigen::VectorXd::Constant(1, hi),
                                    box_lower, box_upper, 1e-6);
  };
  EXPECT_FALSE(consistent(sum, 3.0, kFiniteBackendBound)) << "x0 >= 2 > 1";
  EXPECT_TRUE(consistent(sum, 2.0, kFiniteBackendBound)) << "x0 = x1 = 1 meets it exactly";
  EXPECT_TRUE(consistent(sum, -kFiniteBackendBound, 2.0));
  // A negative coefficient turns the side around: -x0 >= 1.5 becomes an upper bound on x0, below
  // the box's -1.
  EXPECT_FALSE(consistent((Eigen::MatrixXd(1, 2) << -1, 0).finished(), 1.5, 3.0)) << "x0 <= -1.5";
  // Within the box this row cannot exceed 2e-13, so it never reaches 5, yet the answer is true. A
  // true result therefore means that no contradiction was derived, not that a solution exists.
  EXPECT_TRUE(consistent((Eigen::MatrixXd(1, 2) << 1e-13, -1e-13).finished(), 5.0, 6.0))
      << "negligible coefficients derive nothing";
  EXPECT_TRUE(hard_rows_box_consistent(Eigen::MatrixXd(0, 2), Eigen::VectorXd(), Eigen::VectorXd(),
                                       box_lower, box_upper, 1e-6));
  // Both bound vectors are uninitialised, so the false result has to come from their sizes and not
  // from their contents.
  EXPECT_FALSE(hard_rows_box_consistent(sum, Eigen::VectorXd(2), Eigen::VectorXd(1), box_lower,
                                        box_upper, 1e-6))
      << "mismatched sizes";

  // Later rows see the bounds tightened by earlier ones: x0 >= 0.5, then x0 + x1 <= -0.8 gives
  // x1 <= -1.3 < -1.
  const Eigen::MatrixXd chain = (Eigen::MatrixXd(2, 2) << 1, 0, 1, 1).finished();
  EXPECT_FALSE(hard_rows_box_consistent(chain, Eigen::Vector2d(0.5, -kFiniteBackendBound),
                                        Eigen::Vector2d(kFiniteBackendBound, -0.8), box_lower,
                                        box_upper, 1e-6));

  // An unbounded partner variable can absorb any row value.
  const Eigen::Vector2d open_lower(-1, -kInf), open_upper(1, kInf);
  EXPECT_TRUE(hard_rows_box_consistent(sum, Eigen::VectorXd::Constant(1, 5.0),
                                       Eigen::VectorXd::Constant(1, 5.0), open_lower, open_upper, 1e-6));
}

TEST(HardRows, SofteningTable) {
  struct Case {
    double lower, upper, factor, cap, expected_lower, expected_upper;
  };
  // The interval grows about its centre by the factor, which is limited to the range from 1 to the
  // cap. For [0, 2] with factor 3 and cap 1.5 the centre is 1 and the half width becomes 1.5,
  // which gives [-0.5, 2.5]. Factors below 1 and NaN act as 1, so softening never narrows an
  // interval in this table.
  const Case cases[] = {
      {0.0, 2.0, 3.0, 1.5, -0.5, 2.5},
      {0.0, 2.0, 0.5, 1.5, 0.0, 2.0},
      {0.0, 2.0, 1.2, 4.0, -0.2, 2.2},
      {0.0, 2.0, 3.0, 0.2, 0.0, 2.0},   // cap below 1 acts as 1
      {0.0, 2.0, kNaN, 4.0, 0.0, 2.0},
      {1.0, 1.0, 3.0, 4.0, 1.0, 1.0},   // empty interval
      {2.0, 1.0, 3.0, 4.0, 2.0, 1.0},   // crossed interval
  };
  for (const Case& c : cases) {
    Eigen::VectorXd lower = Eigen::VectorXd::Constant(1, c.lower);
    Eigen::VectorXd upper = Eigen::VectorXd::Constant(1, c.upper);
    apply_bound_softening(lower, upper, Eigen::VectorXd::Constant(1, c.factor), c.cap);
    EXPECT_DOUBLE_EQ(lower[0], c.expected_lower) << c.factor << " cap " << c.cap;
    EXPECT_DOUBLE_EQ(upper[0], c.expected_upper) << c.factor << " cap " << c.cap;
  }
  Eigen::VectorXd lower = Eigen::Vector2d(0, 0), upper = Eigen::Vector2d(2, 2);
  // One factor for two rows is a mismatch, so the call must return without applying the factor to
  // the first row alone.
  apply_bound_softening(lower, upper, Eigen::VectorXd::Constant(1, 3.0), 4.0);
  EXPECT_EQ(upper, Eigen::Vector2d(2, 2)) << "size mismatch changes nothing";
}

TEST(HardRows, ClampToBoxRows) {
  // Four rows hold two boxes for two variables: rows 0 and 1 are [-1, 1], rows 2 and 3 are [-0.5,
  // 2].
  const Eigen::VectorXd lower = (Eigen::VectorXd(4) << -1, -1, -0.5, -0.5).finished();
  const Eigen::VectorXd upper = (Eigen::VectorXd(4) << 1, 1, 2, 2).finished();
  Eigen::VectorXd values = Eigen::Vector2d(-3.0, 3.0);
  // With the flag set, both boxes apply and the tighter side wins: -3 rises to -0.5 from the
  // second box, and 3 drops to 1 from the first.
  clamp_to_box_rows(values, lower, upper, true, 2);
  EXPECT_EQ(values, Eigen::Vector2d(-0.5, 1.0));
  values = Eigen::Vector2d(-3.0, 3.0);
  clamp_to_box_rows(values, lower, upper, false, 2);
  EXPECT_EQ(values, Eigen::Vector2d(-1.0, 1.0));
  values = Eigen::Vector2d(-3.0, 3.0);
  clamp_to_box_rows(values, lower.head(2), upper.head(2), true, 2);
  EXPECT_EQ(values, Eigen::Vector2d(-1.0, 1.0)) << "without a second box the stacked form falls back";
  values = Eigen::Vector2d(-3.0, 3.0);
  clamp_to_box_rows(values, lower.head(1), upper.head(1), false, 2);
  EXPECT_EQ(values, Eigen::Vector2d(-3.0, 3.0)) << "too few bounds: untouched";

  std::vector<double> solution = {5.0, -5.0, 9.0};
  // The map writes straight into the vector. The count of 2 limits the clamp, so the third value
  // stays 9 although the bounds have four rows.
  clamp_to_box_rows(Eigen::Map<Eigen::VectorXd>(solution.data(), 3), lower, upper, false, 2);
  EXPECT_EQ(solution, (std::vector<double>{1.0, -1.0, 9.0}));
}

TEST(HardRows, ZeroExcludedJointColumns) {
  Eigen::MatrixXd M = Eigen::MatrixXd::Ones(2, 3);
  // Only index 1 names a column of this matrix. The others, including 3, which is just one past
  // the end, must be skipped without a write.
  zero_excluded_joint_columns(M, {1, -1, 3, 7});
  EXPECT_EQ(M, (Eigen::MatrixXd(2, 3) << 1, 0, 1, 1, 0, 1).finished());
}

TEST(HardRows, ProjectOutMaskedRows) {
  Eigen::MatrixXd rows(3, 2);
  // If the untagged row acted, the second column of the first matrix would lose its 1 and 5. The
  // tagged zero row has no direction, and normalising it would divide by zero.
  rows << 2, 0,   // tagged: normal +x
          0, 1,   // untagged
          0, 0;   // tagged, zero norm
  std::vector<Eigen::MatrixXd> matrices = {(Eigen::MatrixXd(2, 2) << 3, 1, -2, 5).finished(),
                                           Eigen::MatrixXd(), Eigen::MatrixXd::Ones(1, 3)};
  // The normal is scaled to length 1 and only a positive component along it is removed, so (3, 1)
  // becomes (0, 1) while (-2, 5) is kept.
  project_out_masked_rows(matrices, rows, {1, 0, 1});
  EXPECT_EQ(matrices[0], (Eigen::MatrixXd(2, 2) << 0, 1, -2, 5).finished())
      << "a row with a negative component along the normal stays";
  EXPECT_EQ(matrices[2], Eigen::MatrixXd::Ones(1, 3)) << "other column count: left alone";

  // Rows act one after another on already projected matrices.
  Eigen::MatrixXd two(2, 2);
  // The first row turns (1, 1) into (0, 1). Along the second normal (1, 1)/sqrt(2) that has the
  // component 1/sqrt(2), and removing it leaves (-0.5, 0.5). In the reverse order the result would
  // be zero, so the order of the rows matters.
  two << 1, 0, 1, 1;
  std::vector<Eigen::MatrixXd> chained = {(Eigen::MatrixXd(1, 2) << 1, 1).finished()};
  project_out_masked_rows(chained, two, {1, 1});
  EXPECT_NEAR(chained[0](0, 0), -0.5, 1e-15);
  EXPECT_NEAR(chained[0](0, 1), 0.5, 1e-15);
}

}  // namespace
}  // namespace soravel::detail
