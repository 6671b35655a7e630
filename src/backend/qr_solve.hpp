// Eigen's ColPivHouseholderQR::solve for one right-hand side without its heap temporaries (a
// copy of the right-hand side and one outer product per reflector): the same operations on the
// same element types in the same order, so the answer is bit for bit Eigen's.
#pragma once

#include <Eigen/QR>

namespace soravel::detail {

// self = (I - tau [1; essential] [1; essential]^T) self for a one-column self.
template <typename Derived, typename Essential>
void apply_householder_on_the_left_column(Eigen::MatrixBase<Derived>& self,
                                          const Essential& essential, double tau,
                                          double* workspace) {
  if (self.rows() == 1) {
    self *= 1.0 - tau;
  } else if (tau != 0.0) {
    Eigen::Map<typename Eigen::internal::plain_row_type<typename Derived::PlainObject>::type> tmp(
        workspace, self.cols());
    Eigen::Block<Derived, Essential::SizeAtCompileTime, Derived::ColsAtCompileTime> bottom(
        self.derived(), 1, 0, self.rows() - 1, self.cols());
    tmp.noalias() = essential.adjoint() * bottom;
    tmp += self.row(0);
    self.row(0) -= tau * tmp;
    // Eigen forms tmp(0) (tau essential) in a temporary and subtracts it.
    bottom.col(0) -= tmp(0) * (tau * essential);
  }
}

// dst = qr.solve(rhs); c is scratch of rhs's size (resized only when it differs).
inline void solve_col_piv_householder(const Eigen::ColPivHouseholderQR<Eigen::MatrixXd>& qr,
                                      const Eigen::VectorXd& rhs, Eigen::VectorXd& c,
                                      Eigen::VectorXd& dst) {
  const Eigen::MatrixXd& m = qr.matrixQR();
  dst.resize(m.cols());
  const Eigen::Index nonzero_pivots = qr.nonzeroPivots();
  if (nonzero_pivots == 0) {
    dst.setZero();
    return;
  }
  c = rhs;
  double workspace = 0.0;
  const Eigen::Index rows = m.rows();
  for (Eigen::Index k = 0; k < nonzero_pivots; ++k) {
    const Eigen::Index length = rows - k;
    Eigen::Block<Eigen::VectorXd, Eigen::Dynamic, Eigen::Dynamic> sub(c, rows - length, 0, length, 1);
    const Eigen::Block<const Eigen::MatrixXd, Eigen::Dynamic, 1> essential(m, k + 1, k, rows - k - 1,
                                                                         1);
    apply_householder_on_the_left_column(sub, essential, qr.hCoeffs().coeff(k), &workspace);
  }
  m.topLeftCorner(nonzero_pivots, nonzero_pivots)
      .template triangularView<Eigen::Upper>()
      .solveInPlace(c.topRows(nonzero_pivots));
  const auto& indices = qr.colsPermutation().indices();
  for (Eigen::Index i = 0; i < nonzero_pivots; ++i) dst.row(indices.coeff(i)) = c.row(i);
  for (Eigen::Index i = nonzero_pivots; i < m.cols(); ++i) dst.row(indices.coeff(i)).setZero();
}

}  // namespace soravel::detail
