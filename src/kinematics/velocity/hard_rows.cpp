// Hard-row stacking, sanitising, softening, box consistency and clamping of the velocity solve.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kinematics/velocity/solver_rows.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

// Prepares the hard constraint rows and the box limits for the velocity solve. Blocks of rows are
// stacked into shared storage through a running row offset, and separate passes make the numbers
// finite, widen bounds, test rows against the box, clamp a result to its limits, and edit matrix
// columns or rows. The functions hold no state and mostly change their arguments in place, so the
// caller decides the order. Mismatched sizes throw when stacking, but make the consistency test
// return false and make softening and clamping do nothing.
int append_constraint_block(Eigen::MatrixXd& C, Eigen::VectorXd& lower, Eigen::VectorXd& upper,
                            int row_offset, int columns, const Eigen::MatrixXd& block_C,
                            const Eigen::VectorXd& block_lower, const Eigen::VectorXd& block_upper) {
  const Eigen::Index k = block_C.rows();
  if (k == 0) return row_offset;
  // A block that does not fit would write outside the stacked storage.
  if (row_offset < 0 || columns < 0 || block_lower.size() != k || block_upper.size() != k ||
      block_C.cols() < columns || C.cols() < columns || row_offset + k > C.rows() ||
      row_offset + k > lower.size() || row_offset + k > upper.size())
    throw std::logic_error("constraint block does not fit the stacked hard rows");
  // A block may have more columns than the stack uses; only the leading ones are copied.
  C.block(row_offset, 0, k, columns) = block_C.leftCols(columns);
  lower.segment(row_offset, k) = block_lower;
  upper.segment(row_offset, k) = block_upper;
  // The returned offset is where the next block starts; an empty block returns it unchanged.
  return row_offset + static_cast<int>(k);
}

namespace {
template <typename Derived>
void zero_non_finite(Eigen::DenseBase<Derived>& values) {
  // x * 0 is NaN exactly for the non-finite x, so one vectorised sum finds them; the values are
  // almost always finite, and then nothing is written.
  if (!std::isnan((values.derived().array() * 0.0).sum())) return;
  values = values.unaryExpr([](double v) { return std::isfinite(v) ? v : 0.0; });
}
}  // namespace

void sanitize_backend_problem(std::vector<Eigen::VectorXd>& goals,
                              std::vector<Eigen::MatrixXd>& jacobians, Eigen::MatrixXd& C,
                              Eigen::VectorXd& lower, Eigen::VectorXd& upper) {
  for (Eigen::VectorXd& goal : goals) zero_non_finite(goal);
  for (Eigen::MatrixXd& jacobian : jacobians) zero_non_finite(jacobian);
  zero_non_finite(C);
  // Takes the shortest of the three sizes, so the paired checks below never index past either
  // bound vector.
  const Eigen::Index rows = std::min({C.rows(), lower.size(), upper.size()});
  for (Eigen::Index i = 0; i < rows; ++i) {
    // Any non-finite value opens the side, even a lower bound of plus infinity.
    if (!std::isfinite(lower[i])) lower[i] = -kFiniteBackendBound;
    if (!std::isfinite(upper[i])) upper[i] = kFiniteBackendBound;
    // Crossed bounds collapse to their midpoint, leaving an equality: a lower of 3 with an upper
    // of 1 becomes 2 and 2. This runs after the finite replacement, so the average is finite as
    // well.
    if (lower[i] > upper[i]) lower[i] = upper[i] = 0.5 * (lower[i] + upper[i]);
  }
  // Bounds beyond the row count still must reach the backend finite.
  for (Eigen::Index i = rows; i < lower.size(); ++i)
    if (!std::isfinite(lower[i])) lower[i] = -kFiniteBackendBound;
  for (Eigen::Index i = rows; i < upper.size(); ++i)
    if (!std::isfinite(upper[i])) upper[i] = kFiniteBackendBound;
}

// Tightens a copy of the box row by row and reports false once a variable's interval becomes
// empty. With x0 + x1 in [3, 4] and both variables in [0, 1], x0 would need at least 3 - 1 = 2,
// above its limit of 1. It makes one pass, so true means no conflict was found, not that a
// solution exists.
bool hard_rows_box_consistent(const Eigen::MatrixXd& C, const Eigen::VectorXd& lower,
                              const Eigen::VectorXd& upper, const Eigen::VectorXd& box_lower,
                              const Eigen::VectorXd& box_upper, double tolerance) {
  if (C.rows() != lower.size() || C.rows() != upper.size() || C.cols() != box_lower.size() ||
      C.cols() != box_upper.size())
    return false;
  if (C.rows() == 0) return true;
  constexpr double kTiny = 1e-12;
  Eigen::VectorXd xl = box_lower;
  Eigen::VectorXd xu = box_upper;
  for (Eigen::Index i = 0; i < C.cols(); ++i) {
    for (Eigen::Index j = 0; j < C.rows(); ++j) {
      const double c = C(j, i);
      // Avoids dividing by a near-zero coefficient; the negated test also skips NaN.
      if (!(std::abs(c) > kTiny)) continue;
      // Range of the row's other terms over the current box. An unbounded variable makes its
      // side of the range infinite, so the row then bounds x_i on that side not at all.
      double smin = 0.0;
      double smax = 0.0;
      for (Eigen::Index k = 0; k < C.cols(); ++k) {
        const double a = C(j, k);
        if (k == i || !(std::abs(a) > kTiny)) continue;
        const double at_lower = a * xl[k];
        const double at_upper = a * xu[k];
        smin += std::min(at_lower, at_upper);
        smax += std::max(at_lower, at_upper);
      }
      const double from_lower = (lower[j] - smax) / c;
      const double from_upper = (upper[j] - smin) / c;
      // Dividing by a negative coefficient swaps which row bound limits the variable from below.
      const double derived_lower = c > 0.0 ? from_lower : from_upper;
      const double derived_upper = c > 0.0 ? from_upper : from_lower;
      // Tightened limits are used at once by later rows and variables. A NaN candidate fails the
      // comparison and leaves the limit alone.
      if (derived_lower > xl[i]) xl[i] = derived_lower;
      if (derived_upper < xu[i]) xu[i] = derived_upper;
      if (xl[i] > xu[i] + tolerance) return false;
    }
  }
  return true;
}

// Widens each interval about its midpoint. For [-1, 3] with factor 3 and cap 2, the half width 2
// grows to 4 and the result is [-3, 5].
void apply_bound_softening(Eigen::VectorXd& lower, Eigen::VectorXd& upper,
                           const Eigen::VectorXd& softening_factors, double cap) {
  if (lower.size() != upper.size() || lower.size() != softening_factors.size() || lower.size() == 0)
    return;
  // A cap below 1, or NaN, counts as 1, so softening never narrows an interval.
  const double limit = std::max(1.0, cap);
  for (Eigen::Index i = 0; i < lower.size(); ++i) {
    const double a = softening_factors[i];
    if (!(std::isfinite(a) && a > 1.0)) continue;
    const double half = 0.5 * (upper[i] - lower[i]);
    // Equality rows have zero half width and stay equalities; crossed or infinite bounds are left
    // alone too.
    if (!(std::isfinite(half) && half > 0.0)) continue;
    const double mid = 0.5 * (lower[i] + upper[i]);
    const double w = std::min(a, limit) * half;
    lower[i] = mid - w;
    upper[i] = mid + w;
  }
}

void clamp_to_box_rows(Eigen::Ref<Eigen::VectorXd> values, const Eigen::VectorXd& lower,
                       const Eigen::VectorXd& upper, bool stacked, int n) {
  if (n < 1 || values.size() < n || lower.size() < n || upper.size() < n) return;
  // In stacked form, entries i and n + i both limit value i, so the tighter of each pair applies.
  if (stacked && lower.size() >= 2 * n && upper.size() >= 2 * n) {
    for (int i = 0; i < n; ++i) {
      const double lo = std::max(lower[i], lower[n + i]);
      const double hi = std::min(upper[i], upper[n + i]);
      // The upper limit is applied last and wins if the limits cross: 2 below and 1 above gives 1.
      values[i] = std::min(hi, std::max(lo, values[i]));
    }
    return;
  }
  for (int i = 0; i < n; ++i) values[i] = std::min(upper[i], std::max(lower[i], values[i]));
}

void zero_excluded_joint_columns(Eigen::MatrixXd& matrix, const std::vector<int>& indices) {
  for (const int index : indices)
    if (index >= 0 && index < matrix.cols()) matrix.col(index).setZero();
}

// For each tagged row, removes from the matrix rows their positive component along it. With a
// tagged row [3, 0], the direction is [1, 0], and a matrix row [2, 1] has component 2 and becomes
// [0, 1].
void project_out_masked_rows(std::vector<Eigen::MatrixXd>& matrices, const Eigen::MatrixXd& rows,
                             const std::vector<int>& row_tags) {
  for (Eigen::Index r = 0; r < rows.rows(); ++r) {
    if (r >= static_cast<Eigen::Index>(row_tags.size()) || row_tags[static_cast<std::size_t>(r)] == 0)
      continue;
    const Eigen::RowVectorXd n = rows.row(r);
    const double squared_norm = n.squaredNorm();
    // Near-zero rows have no usable direction to normalise.
    if (!(squared_norm > 1e-12)) continue;
    const Eigen::RowVectorXd u = n / std::sqrt(squared_norm);
    for (Eigen::MatrixXd& M : matrices) {
      if (M.rows() == 0 || M.cols() != u.size()) continue;
      for (Eigen::Index m = 0; m < M.rows(); ++m) {
        const double s = M.row(m).dot(u);
        // Rows with a zero or negative component are kept unchanged.
        if (s > 0.0) M.row(m) -= s * u;
      }
    }
  }
}

}  // namespace soravel::detail
