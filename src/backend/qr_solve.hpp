// Eigen's ColPivHouseholderQR::solve and CompleteOrthogonalDecomposition::solve for one
// right-hand side without their heap temporaries (a copy of the right-hand side, one outer product
// per reflector, the permutation's mask): the same operations on the same element types in the
// same order, so the answer is bit for bit Eigen's.
#pragma once

#include <Eigen/QR>

#include <cmath>
#include <limits>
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

// Eigen's column-pivoting Householder QR with each reflector applied column by column: the
// column's product with the reflector, then its update, in one pass, where Eigen forms the
// products of the whole block first (a matrix-vector product), then updates its first row, then
// subtracts an outer product. Every sum runs in the order of Eigen's matrix-vector kernel (two
// lanes over pairs of entries from zero, the lanes added, the odd entry last), the norms and
// reflectors are Eigen's own calls on the same storage: the factorisation is Eigen's bit for bit,
// at about half its cost on the small systems of the certifier.
class ColPivHouseholderQr : public Eigen::ColPivHouseholderQR<Eigen::MatrixXd> {
#if defined(EIGEN_VECTORIZE_SSE2) && !defined(EIGEN_VECTORIZE_AVX) && !defined(EIGEN_VECTORIZE_FMA)
  static constexpr bool kColumnwise = true;  // the two-lane, unfused kernel written out below
#else
  static constexpr bool kColumnwise = false;
#endif

 public:
  using Base = Eigen::ColPivHouseholderQR<Eigen::MatrixXd>;
  ColPivHouseholderQr() = default;
  ColPivHouseholderQr(Eigen::Index rows, Eigen::Index cols)
      : Base(rows, cols), scaled_(rows > cols ? rows : 0) {}

  ColPivHouseholderQr& compute(const Eigen::MatrixXd& matrix) {
    m_qr = matrix;
    if (m_qr.rows() > m_qr.cols() && scaled_.size() < m_qr.rows()) scaled_.resize(m_qr.rows());
    factorize();
    return *this;
  }

 private:
  // The reflector of column k applied to the columns right of it, rows k on.
  void apply_reflector(Eigen::Index k) {
    const Eigen::Index rows = m_qr.rows() - k;
    const Eigen::Index cols = m_qr.cols() - k - 1;
    const double tau = m_hCoeffs.coeff(k);
    if (cols == 0) return;
    if (!kColumnwise || rows == 1 || cols == 1) {
      // Eigen's own paths: a scaling, or a dot product in its reduction order (and everything
      // where its kernels run wider lanes or fused products).
      m_qr.bottomRightCorner(rows, cols)
          .applyHouseholderOnTheLeft(m_qr.col(k).tail(rows - 1), m_hCoeffs.coeffRef(k), &m_temp.coeffRef(k + 1));
      return;
    }
    if (tau == 0.0) return;
    const Eigen::Index m = rows - 1;
    const double* v = m_qr.data() + k * m_qr.outerStride() + k + 1;
    // Eigen's temporary tau * essential: in the workspace of its matrix-vector product, which
    // holds it unless the matrix is taller than wide.
    double* scaled = m <= m_temp.size() ? m_temp.data() : scaled_.data();
    for (Eigen::Index i = 0; i < m; ++i) scaled[i] = tau * v[i];
    namespace ei = Eigen::internal;
    using Packet = ei::packet_traits<double>::type;
    const Eigen::Index stride = m_qr.outerStride();
    double* first = m_qr.data() + (k + 1) * stride + k;
    Eigen::Index j = 0;
    // Two columns at a time share the loads of the reflector. Each column's product is one
    // output of the matrix-vector kernel: pairs into one packet from zero, its lanes added, the
    // odd entry last.
    for (; j + 2 <= cols; j += 2) {
      double* x = first + j * stride;
      double* y = x + stride;
      Packet lanes_x = ei::pset1<Packet>(0.0), lanes_y = lanes_x;
      Eigen::Index i = 0;
      for (; i + 2 <= m; i += 2) {
        const Packet w = ei::ploadu<Packet>(v + i);
        lanes_x = ei::pmadd(ei::ploadu<Packet>(x + 1 + i), w, lanes_x);
        lanes_y = ei::pmadd(ei::ploadu<Packet>(y + 1 + i), w, lanes_y);
      }
      double sum_x = ei::predux(lanes_x), sum_y = ei::predux(lanes_y);
      if (i < m) {
        sum_x += x[1 + i] * v[i];
        sum_y += y[1 + i] * v[i];
      }
      double t_x = 0.0, t_y = 0.0;
      t_x += sum_x;
      t_y += sum_y;
      t_x += x[0];
      t_y += y[0];
      x[0] -= tau * t_x;
      y[0] -= tau * t_y;
      const Packet scale_x = ei::pset1<Packet>(t_x), scale_y = ei::pset1<Packet>(t_y);
      for (i = 0; i + 2 <= m; i += 2) {
        const Packet w = ei::ploadu<Packet>(scaled + i);
        ei::pstoreu(x + 1 + i, ei::psub(ei::ploadu<Packet>(x + 1 + i), ei::pmul(scale_x, w)));
        ei::pstoreu(y + 1 + i, ei::psub(ei::ploadu<Packet>(y + 1 + i), ei::pmul(scale_y, w)));
      }
      if (i < m) {
        x[1 + i] -= t_x * scaled[i];
        y[1 + i] -= t_y * scaled[i];
      }
    }
    if (j < cols) {
      double* x = first + j * stride;
      Packet lanes = ei::pset1<Packet>(0.0);
      Eigen::Index i = 0;
      for (; i + 2 <= m; i += 2) lanes = ei::pmadd(ei::ploadu<Packet>(x + 1 + i), ei::ploadu<Packet>(v + i), lanes);
      double sum = ei::predux(lanes);
      if (i < m) sum += x[1 + i] * v[i];
      double t = 0.0;
      t += sum;
      t += x[0];
      x[0] -= tau * t;
      const Packet scale = ei::pset1<Packet>(t);
      for (i = 0; i + 2 <= m; i += 2)
        ei::pstoreu(x + 1 + i, ei::psub(ei::ploadu<Packet>(x + 1 + i), ei::pmul(scale, ei::ploadu<Packet>(scaled + i))));
      if (i < m) x[1 + i] -= t * scaled[i];
    }
  }

  // Eigen's computeInPlace with apply_reflector in place of its reflector product.
  void factorize() {
    using std::abs;
    const Eigen::Index rows = m_qr.rows();
    const Eigen::Index cols = m_qr.cols();
    const Eigen::Index size = m_qr.diagonalSize();
    m_hCoeffs.resize(size);
    m_temp.resize(cols);
    m_colsTranspositions.resize(cols);
    Eigen::Index number_of_transpositions = 0;
    m_colNormsUpdated.resize(cols);
    m_colNormsDirect.resize(cols);
    for (Eigen::Index k = 0; k < cols; ++k) {
      m_colNormsDirect.coeffRef(k) = m_qr.col(k).norm();
      m_colNormsUpdated.coeffRef(k) = m_colNormsDirect.coeffRef(k);
    }
    const double eps = std::numeric_limits<double>::epsilon();
    const double threshold_helper =
        Eigen::numext::abs2<double>(m_colNormsUpdated.maxCoeff() * eps) / static_cast<double>(rows);
    const double norm_downdate_threshold = std::sqrt(eps);
    m_nonzero_pivots = size;
    m_maxpivot = 0.0;
    for (Eigen::Index k = 0; k < size; ++k) {
      Eigen::Index biggest_col_index;
      const double biggest_col_sq_norm =
          Eigen::numext::abs2(m_colNormsUpdated.tail(cols - k).maxCoeff(&biggest_col_index));
      biggest_col_index += k;
      if (m_nonzero_pivots == size && biggest_col_sq_norm < threshold_helper * static_cast<double>(rows - k))
        m_nonzero_pivots = k;
      m_colsTranspositions.coeffRef(k) = static_cast<int>(biggest_col_index);
      if (k != biggest_col_index) {
        m_qr.col(k).swap(m_qr.col(biggest_col_index));
        std::swap(m_colNormsUpdated.coeffRef(k), m_colNormsUpdated.coeffRef(biggest_col_index));
        std::swap(m_colNormsDirect.coeffRef(k), m_colNormsDirect.coeffRef(biggest_col_index));
        ++number_of_transpositions;
      }
      double beta;
      m_qr.col(k).tail(rows - k).makeHouseholderInPlace(m_hCoeffs.coeffRef(k), beta);
      m_qr.coeffRef(k, k) = beta;
      if (abs(beta) > m_maxpivot) m_maxpivot = abs(beta);
      apply_reflector(k);
      for (Eigen::Index j = k + 1; j < cols; ++j) {
        if (m_colNormsUpdated.coeffRef(j) != 0.0) {
          double temp = abs(m_qr.coeffRef(k, j)) / m_colNormsUpdated.coeffRef(j);
          temp = (1.0 + temp) * (1.0 - temp);
          temp = temp < 0.0 ? 0.0 : temp;
          const double temp2 =
              temp * Eigen::numext::abs2<double>(m_colNormsUpdated.coeffRef(j) / m_colNormsDirect.coeffRef(j));
          if (temp2 <= norm_downdate_threshold) {
            m_colNormsDirect.coeffRef(j) = m_qr.col(j).tail(rows - k - 1).norm();
            m_colNormsUpdated.coeffRef(j) = m_colNormsDirect.coeffRef(j);
          } else {
            m_colNormsUpdated.coeffRef(j) *= std::sqrt(temp);
          }
        }
      }
    }
    m_colsPermutation.setIdentity(static_cast<PermutationType::StorageIndex>(cols));
    for (PermutationType::StorageIndex k = 0; k < size; ++k)
      m_colsPermutation.applyTranspositionOnTheRight(k, static_cast<PermutationType::StorageIndex>(m_colsTranspositions.coeff(k)));
    m_det_pq = (number_of_transpositions % 2) ? -1 : 1;
    m_isInitialized = true;
  }

  Eigen::VectorXd scaled_;  // tau times the reflector's essential part on tall matrices
};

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
