// Allocation-light forms of the backend kernels. The decompositions live in kernels.cpp only, so
// that no other translation unit instantiates the SVD and COD templates.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <new>
#include <vector>

namespace soravel::detail {

// A matrix (or vector) view over storage that only grows: a buffer that meets changing shapes
// allocates only when it meets a larger one.
template <typename Plain>
class GrowingMatrix {
 public:
  using View = Eigen::Map<Plain>;
  View& shape(Eigen::Index rows, Eigen::Index cols) {
    const auto need = static_cast<std::size_t>(rows * cols);
    if (store_.size() < need) store_.resize(need);
    new (&view_) View(store_.data(), rows, cols);
    return view_;
  }
  View& shape(Eigen::Index size) {
    if (store_.size() < static_cast<std::size_t>(size)) store_.resize(static_cast<std::size_t>(size));
    new (&view_) View(store_.data(), size);
    return view_;
  }
  // Capacity for `size` entries; the view is left as it is.
  void reserve(Eigen::Index size) {
    if (store_.size() < static_cast<std::size_t>(size)) {
      store_.resize(static_cast<std::size_t>(size));
      new (&view_) View(store_.data(), view_.rows(), view_.cols());
    }
  }
  View& view() { return view_; }
  const View& view() const { return view_; }

 private:
  std::vector<double> store_;
  View view_{nullptr, Plain::RowsAtCompileTime == 1 ? 1 : 0, Plain::ColsAtCompileTime == 1 ? 1 : 0};
};

class LinearAlgebraWorkspace {
 public:
  LinearAlgebraWorkspace();
  ~LinearAlgebraWorkspace();
  LinearAlgebraWorkspace(const LinearAlgebraWorkspace&) = delete;
  LinearAlgebraWorkspace& operator=(const LinearAlgebraWorkspace&) = delete;

  // out = J# (n x m); the public damped_least_squares_solve is this with a fresh workspace.
  void damped_inverse(const Eigen::MatrixXd& J, double sr_tolerance, double sr_damping,
                      double* condition_number_out, bool robust, Eigen::MatrixXd& out);

  // Projected form: JN receives J N; out = (J N)# at the velocity level, N (J N)# otherwise.
  void projected_damped_inverse(const Eigen::MatrixXd& J, const Eigen::MatrixXd& N,
                                bool velocity_level, double sr_tolerance, double sr_damping,
                                double* condition_number_out, Eigen::MatrixXd& out);

  // Singular values (descending) and right singular vectors (thin) of the matrix that the last
  // damped_inverse inverted.
  const Eigen::VectorXd& last_singular_values() const;
  const Eigen::MatrixXd& last_right_singular_vectors() const;
  const Eigen::MatrixXd& last_left_singular_vectors() const;

  // Makes last_singular_values and last_right_singular_vectors read these, as the
  // damped_inverse that produced them left them (a kept copy of the same matrix's
  // decomposition); the left vectors read back afterwards are stale.
  void restore_decomposition(const Eigen::VectorXd& values, const Eigen::MatrixXd& right_vectors);

  // Singular values and thin right singular vectors of M alone, read back through the two
  // accessors above (no inverse is formed).
  void singular_decomposition(const Eigen::MatrixXd& M);

  // Singular values and thin right singular vectors of M with U^T b (b has M's row count),
  // read back through last_coefficients. The left singular vectors are not formed where the
  // rotations can carry b instead: last_left_singular_vectors is then stale.
  void singular_decomposition(const Eigen::MatrixXd& M, const Eigen::VectorXd& b);
  const Eigen::VectorXd& last_coefficients() const;

  // Singular values (descending) of M alone; no vectors are formed, and the right singular
  // vectors read back afterwards are stale.
  void singular_values(const Eigen::MatrixXd& M);

  // out = a b, without the blocking overhead of the general product for small sizes.
  static void multiply(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, Eigen::MatrixXd& out);

  // The condition number damped_inverse would report for J (singular values only).
  double condition_number(const Eigen::MatrixXd& J, double sr_tolerance);

  // Complete orthogonal decomposition of M with a prescribed rank threshold; the solves below
  // apply its pseudo-inverse.
  void cod_compute(const Eigen::MatrixXd& M, double threshold);
  Eigen::Index cod_rank() const;
  void cod_apply_pinv(const Eigen::MatrixXd& rhs, Eigen::MatrixXd& out) const;
  void cod_apply_pinv(const Eigen::VectorXd& rhs, Eigen::VectorXd& out) const;
  void cod_pinv(Eigen::MatrixXd& out) const;

  // Capacity for least_squares on problems up to rows x cols.
  void reserve_least_squares(Eigen::Index rows, Eigen::Index cols);
  // out = the least-squares solution of A out = b for A of full column rank (Householder QR);
  // out has A.cols() entries. Allocates only when A is larger than any before.
  void least_squares(const Eigen::Ref<const Eigen::MatrixXd>& A,
                     const Eigen::Ref<const Eigen::VectorXd>& b, Eigen::Ref<Eigen::VectorXd> out);

  // Rank of M by column-pivoting Householder QR with the given threshold.
  Eigen::Index colpiv_rank(const Eigen::MatrixXd& M, double threshold);

  // Buffers of singular_decomposition(M, b) and colpiv_rank(M) for M of this shape, so that
  // their first use allocates nothing.
  void reserve_decompositions(Eigen::Index rows, Eigen::Index cols);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace soravel::detail
