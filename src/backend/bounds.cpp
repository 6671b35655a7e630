// Bound tests of the backend. Inputs whose sizes do not fit count as violated: a caller that
// asks whether a point is inside rows it cannot be checked against must not hear "yes".
#include <cmath>
#include <limits>

#include "backend/feasibility.hpp"
#include "soravel/backend.hpp"

namespace soravel {

// Compares a point, or its row products C * x, with bounds. The boolean tests widen each bound by
// eps and stop at the first violation, while max_hard_row_violation scans every row and returns
// the largest excess, with no tolerance applied.
bool exceeds_upper_bounds(const Eigen::VectorXd& values, const Eigen::VectorXd& upper, double eps) {
  if (values.size() != upper.size()) return true;
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    // The limit itself passes: with upper 2 and eps 0.5, 2.5 is accepted and 2.75 is not.
    if (values(i) > upper(i) + eps) return true;
  }
  return false;
}

bool any_row_below_lower(const Eigen::MatrixXd& C, const Eigen::VectorXd& x,
                         const Eigen::VectorXd& lower, double eps) {
  // Must precede the product, which Eigen defines only for matching sizes.
  if (C.cols() != x.size() || C.rows() != lower.size()) return true;
  const Eigen::VectorXd y = C * x;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    if (y(i) < lower(i) - eps) return true;
  }
  return false;
}

bool any_row_above_upper(const Eigen::MatrixXd& C, const Eigen::VectorXd& x,
                         const Eigen::VectorXd& upper, double eps) {
  if (C.cols() != x.size() || C.rows() != upper.size()) return true;
  const Eigen::VectorXd y = C * x;
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    if (y(i) > upper(i) + eps) return true;
  }
  return false;
}

double max_hard_row_violation(const Eigen::MatrixXd& A, const Eigen::VectorXd& lower,
                              const Eigen::VectorXd& upper, const Eigen::VectorXd& x) {
  // The Ref views A's own storage, so forwarding copies no coefficients.
  return detail::max_hard_row_violation(Eigen::Ref<const Eigen::MatrixXd>(A), lower, upper, x);
}

namespace detail {

double max_hard_row_violation(const Eigen::Ref<const Eigen::MatrixXd>& A,
                              const Eigen::Ref<const Eigen::VectorXd>& lower,
                              const Eigen::Ref<const Eigen::VectorXd>& upper,
                              const Eigen::VectorXd& x) {
  // Tested before the sizes, so an empty row set gives 0 whatever the length of x.
  if (A.rows() == 0) return 0.0;
  if (A.cols() != x.size() || A.rows() != lower.size() || A.rows() != upper.size()) {
    // Infinity exceeds any finite tolerance the result is compared with.
    return std::numeric_limits<double>::infinity();
  }
  // Starting at zero keeps satisfied rows from giving a negative result.
  double worst = 0.0;
  for (Eigen::Index k = 0; k < A.rows(); ++k) {
    const double value = A.row(k).dot(x);
    const double below = lower(k) - value;
    const double above = value - upper(k);
    // An infinite product against an equal infinite bound gives NaN, which is skipped. For bounds
    // 1 and 3 and value 3.5, below is -2.5 and above is 0.5, so worst becomes 0.5.
    if (!std::isnan(below) && below > worst) worst = below;
    if (!std::isnan(above) && above > worst) worst = above;
  }
  return worst;
}

}  // namespace detail

}  // namespace soravel
