// Row helpers of the velocity solve: stacking, sanitising, softening and clamping of hard rows,
// and the projection of tagged constraint normals out of objective Jacobians.
#pragma once

#include <Eigen/Core>

#include <vector>

namespace soravel::detail {

// One joint-limit non-worsening row: coefficient times dq[index] >= -bound.
struct NearLimitRow {
  int index;
  double coefficient;
  double bound;
  bool repairable;
};

// Copies the block's rows into rows [row_offset, row_offset + k) of the stacked rows, columns
// [0, columns); returns row_offset + k. Throws std::logic_error when the block does not fit.
int append_constraint_block(Eigen::MatrixXd& C, Eigen::VectorXd& lower, Eigen::VectorXd& upper,
                            int row_offset, int columns, const Eigen::MatrixXd& block_C,
                            const Eigen::VectorXd& block_lower, const Eigen::VectorXd& block_upper);

// Non-finite goal and Jacobian entries become 0, non-finite row entries 0, non-finite bounds
// -/+1e10, crossed bounds their midpoint. Finite values are never changed.
void sanitize_backend_problem(std::vector<Eigen::VectorXd>& goals,
                              std::vector<Eigen::MatrixXd>& jacobians, Eigen::MatrixXd& C,
                              Eigen::VectorXd& lower, Eigen::VectorXd& upper);

// One pass of interval propagation of lower <= C x <= upper over the box; false when some
// variable's derived interval is empty by more than tolerance.
bool hard_rows_box_consistent(const Eigen::MatrixXd& C, const Eigen::VectorXd& lower,
                              const Eigen::VectorXd& upper, const Eigen::VectorXd& box_lower,
                              const Eigen::VectorXd& box_upper, double tolerance);

// Widens each row whose factor a > 1 around its midpoint to min(a, max(1, cap)) times its
// half-width.
void apply_bound_softening(Eigen::VectorXd& lower, Eigen::VectorXd& upper,
                           const Eigen::VectorXd& softening_factors, double cap);

// Clamps values[0, n) into their rows [lower_i, upper_i]; stacked also intersects with the
// second box in rows n .. 2n-1.
void clamp_to_box_rows(Eigen::Ref<Eigen::VectorXd> values, const Eigen::VectorXd& lower,
                       const Eigen::VectorXd& upper, bool stacked, int n);

// Zeroes every listed column that exists in the matrix.
void zero_excluded_joint_columns(Eigen::MatrixXd& matrix, const std::vector<int>& indices);

// Removes, row by row, the positive component along each tagged row's unit normal from every
// row of every matrix.
void project_out_masked_rows(std::vector<Eigen::MatrixXd>& matrices, const Eigen::MatrixXd& rows,
                             const std::vector<int>& row_tags);

}  // namespace soravel::detail
