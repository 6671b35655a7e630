// Eigen's ColPivHouseholderQR::solve and CompleteOrthogonalDecomposition::solve for one
// right-hand side without their heap temporaries (a copy of the right-hand side, one outer product
// per reflector, the permutation's mask): the same operations on the same element types in the
// same order, so the answer is bit for bit Eigen's.
#pragma once

#include <Eigen/QR>

#include <utility>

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

// dst = cod.solve(rhs); c and y are scratch (resized only when their size differs).
inline void solve_complete_orthogonal(
    const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>& cod, const Eigen::VectorXd& rhs,
    Eigen::VectorXd& c, Eigen::VectorXd& y, Eigen::VectorXd& dst) {
  const Eigen::MatrixXd& m = cod.matrixQTZ();
  const Eigen::Index cols = m.cols();
  const Eigen::Index rows = m.rows();
  dst.resize(cols);
  const Eigen::Index rank = cod.rank();
  if (rank == 0) {
    dst.setZero();
    return;
  }
  // c = Q^T rhs.
  c = rhs;
  double workspace = 0.0;
  for (Eigen::Index k = 0; k < rank; ++k) {
    Eigen::Block<Eigen::VectorXd, Eigen::Dynamic, Eigen::Dynamic> sub(c, k, 0, rows - k, 1);
    const Eigen::Block<const Eigen::MatrixXd, Eigen::Dynamic, 1> essential(m, k + 1, k, rows - k - 1,
                                                                         1);
    apply_householder_on_the_left_column(sub, essential, cod.hCoeffs().coeff(k), &workspace);
  }
  // T z = c(0:rank), then y = Z^T [z; 0].
  y.resize(cols);
  y.head(rank) = c.head(rank);
  m.topLeftCorner(rank, rank).template triangularView<Eigen::Upper>().solveInPlace(y.head(rank));
  if (rank < cols) {
    y.tail(cols - rank).setZero();
    for (Eigen::Index k = 0; k < rank; ++k) {
      if (k != rank - 1) std::swap(y(k), y(rank - 1));
      // A middle-rows block, as Eigen's: its inner product is a dot, not a row-vector product.
      Eigen::Block<Eigen::VectorXd, Eigen::Dynamic, 1> sub(y, rank - 1, 0, cols - rank + 1, 1);
      apply_householder_on_the_left_column(sub, m.row(k).tail(cols - rank).adjoint(),
                                           cod.zCoeffs().coeff(k), &workspace);
      if (k != rank - 1) std::swap(y(k), y(rank - 1));
    }
  }
  // x = P y.
  const auto& indices = cod.colsPermutation().indices();
  for (Eigen::Index i = 0; i < cols; ++i) dst(indices.coeff(i)) = y(i);
}

}  // namespace soravel::detail
