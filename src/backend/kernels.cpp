// Damped least-squares and pseudo-inverse kernels. This is the only translation unit of the
// backend that instantiates Eigen's SVD and complete orthogonal decomposition.
#include "backend/kernels.hpp"

#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>

#include "soravel/backend.hpp"

namespace soravel::detail {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// BDCSVD hands matrices with fewer columns than this to JacobiSVD; doing so ourselves lets the
// decomposition objects be reused without changing the result.
constexpr Index kBdcSwitchColumns = 16;
constexpr double kWellConditionedRatio = 4503599627370496.0;   // 2^52
constexpr double kInverseAccuracy = 1.4901161193847656e-08;    // 2^-26

// min(s / p0, 1); a threshold that is not positive damps nothing.
double damping_ratio(double s, double p0) {
  if (!(p0 > 0.0)) return 1.0;
  return std::min(s / p0, 1.0);
}

double selective_damping(double s, double p0, double p1) {
  const double ratio = damping_ratio(s, p0);
  const double lam = (1.0 - ratio * ratio) * p1;
  return lam > 0.0 ? lam : 0.0;
}

}  // namespace

struct LinearAlgebraWorkspace::Impl {
  enum SvdKind { kValues = 0, kFullU = 1, kThinUV = 2, kSvdKinds = 3 };

  MatrixXd G, A, Ainv, R, X, JN, M_tmp, U, V;
  VectorXd sv;
  Eigen::JacobiSVD<MatrixXd> jacobi[kSvdKinds];
  Eigen::BDCSVD<MatrixXd> bdc[kSvdKinds];
  Eigen::PartialPivLU<MatrixXd> lu;
  Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod;
  bool cod_empty = true;
  Index cod_rows = 0;
  Index cod_cols = 0;
  Eigen::ColPivHouseholderQR<MatrixXd> qr;

  static unsigned options_of(SvdKind kind) {
    switch (kind) {
      case kFullU: return Eigen::ComputeFullU;
      case kThinUV: return Eigen::ComputeThinU | Eigen::ComputeThinV;
      default: return 0;
    }
  }

  // Singular values into sv and, as the kind asks, U and V. A matrix with non-finite entries has
  // NaN singular values (and vectors), so that the NaN reaches the caller's finiteness checks.
  void svd(const MatrixXd& J, SvdKind kind) {
    const Index k = std::min(J.rows(), J.cols());
    if (!J.allFinite()) {
      sv.setConstant(k, kNaN);
      if (kind == kFullU) U.setConstant(J.rows(), J.rows(), kNaN);
      if (kind == kThinUV) {
        U.setConstant(J.rows(), k, kNaN);
        V.setConstant(J.cols(), k, kNaN);
      }
      return;
    }
    const unsigned options = options_of(kind);
    if (J.cols() < kBdcSwitchColumns) {
      auto& dec = jacobi[kind];
      dec.compute(J, options);
      sv = dec.singularValues();
      if (kind != kValues) U = dec.matrixU();
      if (kind == kThinUV) V = dec.matrixV();
    } else {
      auto& dec = bdc[kind];
      dec.compute(J, options);
      sv = dec.singularValues();
      if (kind != kValues) U = dec.matrixU();
      if (kind == kThinUV) V = dec.matrixV();
    }
  }

  double condition_from_values(Index k, double p0) const {
    if (k == 0) return 1.0;
    const double smallest = sv(k - 1);
    if (smallest <= 1e-4 * p0) return kInf;
    return sv(0) / smallest;
  }

  void damped_inverse(const MatrixXd& J, double p0, double p1, double* cond_out, bool robust,
                      MatrixXd& out) {
    const Index m = J.rows();
    const Index n = J.cols();
    const Index k = std::min(m, n);
    if (k == 0) {
      if (cond_out != nullptr) *cond_out = 1.0;
      out.setZero(n, m);
      return;
    }

    G.noalias() = J * J.transpose();
    const bool vectors_first = robust && (m > n || p1 == 0.0);
    svd(J, vectors_first ? kThinUV : kValues);
    if (cond_out != nullptr) *cond_out = condition_from_values(k, p0);

    // Global damping grows from 0 to p0^2 as det(J J^T) falls from p0^2 to 0.
    lu.compute(G);
    const double w = lu.determinant();
    const double t = p0 * p0;
    double lambda2 = 0.0;
    if (w < t) {
      double r = w / t;
      if (!(r > 0.0)) r = 0.0;
      if (r > 1.0) r = 1.0;
      lambda2 = (1.0 - r * r) * t;
    }
    A = G;
    A.diagonal().array() += lambda2;

    if (robust && p1 == 0.0) {
      VectorXd gains(k);
      for (Index i = 0; i < k; ++i) gains(i) = sv(i) > p0 ? 1.0 / sv(i) : 0.0;
      out.noalias() = V * gains.asDiagonal() * U.transpose();
      return;
    }
    if (robust && m > n) {
      VectorXd gains(k);
      for (Index i = 0; i < k; ++i) {
        gains(i) = sv(i) / (sv(i) * sv(i) + lambda2 + selective_damping(sv(i), p0, p1));
      }
      out.noalias() = V * gains.asDiagonal() * U.transpose();
      return;
    }

    bool well_conditioned = true;
    bool any_selective = false;
    double d_min = kInf;
    double d_max = 0.0;
    for (Index i = 0; i < k; ++i) {
      const double lam = selective_damping(sv(i), p0, p1);
      if (lam > 0.0) any_selective = true;
      const double d = sv(i) * sv(i) + lambda2 + lam;
      d_min = std::min(d_min, d);
      d_max = std::max(d_max, d);
    }
    if (robust) well_conditioned = d_min > 0.0 && d_max / d_min <= kWellConditionedRatio;
    if (any_selective) {
      // The singular values of this decomposition equal those above.
      svd(J, kFullU);
      for (Index i = 0; i < k; ++i) {
        const double lam = selective_damping(sv(i), p0, p1);
        if (lam > 0.0) A.noalias() += lam * U.col(i) * U.col(i).transpose();
      }
    }

    lu.compute(A);
    Ainv = lu.inverse();
    if (!robust) {
      out.noalias() = J.transpose() * Ainv;
      return;
    }
    X.noalias() = J.transpose() * Ainv;
    R.noalias() = A * Ainv;
    R.diagonal().array() -= 1.0;
    const double e = R.norm();
    if (well_conditioned && X.allFinite() && R.allFinite() &&
        e <= static_cast<double>(std::max<Index>(m, 1)) * kInverseAccuracy) {
      out.swap(X);
      return;
    }
    // Fallback through a fresh SVD with the damping applied per singular value.
    svd(J, kThinUV);
    VectorXd gains(k);
    for (Index i = 0; i < k; ++i) {
      const double ratio = damping_ratio(sv(i), p0);
      double lam = (1.0 - ratio * ratio) * p1;
      if (!(lam > 0.0)) lam = 0.0;
      const double D = lam + sv(i) * sv(i) + lambda2;
      gains(i) = D > 0.0 ? sv(i) / D : 0.0;
    }
    out.noalias() = V * gains.asDiagonal() * U.transpose();
  }
};

LinearAlgebraWorkspace::LinearAlgebraWorkspace() : impl_(std::make_unique<Impl>()) {}
LinearAlgebraWorkspace::~LinearAlgebraWorkspace() = default;

void LinearAlgebraWorkspace::damped_inverse(const MatrixXd& J, double sr_tolerance,
                                            double sr_damping, double* condition_number_out,
                                            bool robust, MatrixXd& out) {
  impl_->damped_inverse(J, sr_tolerance, sr_damping, condition_number_out, robust, out);
}

void LinearAlgebraWorkspace::projected_damped_inverse(const MatrixXd& J, const MatrixXd& N,
                                                      bool velocity_level, double sr_tolerance,
                                                      double sr_damping,
                                                      double* condition_number_out,
                                                      MatrixXd& out) {
  Impl& w = *impl_;
  w.JN.noalias() = J * N;
  if (velocity_level) {
    w.damped_inverse(w.JN, sr_tolerance, sr_damping, condition_number_out, false, out);
    return;
  }
  // Multiplying by N keeps the step in the range of N even when the inverse is inexact.
  w.damped_inverse(w.JN, sr_tolerance, sr_damping, condition_number_out, true, w.M_tmp);
  out.noalias() = N * w.M_tmp;
}

double LinearAlgebraWorkspace::condition_number(const MatrixXd& J, double sr_tolerance) {
  const Index k = std::min(J.rows(), J.cols());
  if (k == 0) return 1.0;
  impl_->svd(J, Impl::kValues);
  return impl_->condition_from_values(k, sr_tolerance);
}

void LinearAlgebraWorkspace::cod_compute(const MatrixXd& M, double threshold) {
  Impl& w = *impl_;
  w.cod_rows = M.rows();
  w.cod_cols = M.cols();
  w.cod_empty = M.size() == 0;
  if (w.cod_empty) return;
  w.cod.setThreshold(threshold);
  w.cod.compute(M);
}

Index LinearAlgebraWorkspace::cod_rank() const {
  return impl_->cod_empty ? 0 : impl_->cod.rank();
}

void LinearAlgebraWorkspace::cod_apply_pinv(const MatrixXd& rhs, MatrixXd& out) const {
  const Impl& w = *impl_;
  if (w.cod_empty) {
    out.setZero(w.cod_cols, rhs.cols());
    return;
  }
  out = w.cod.solve(rhs);
}

void LinearAlgebraWorkspace::cod_apply_pinv(const VectorXd& rhs, VectorXd& out) const {
  const Impl& w = *impl_;
  if (w.cod_empty) {
    out.setZero(w.cod_cols);
    return;
  }
  out = w.cod.solve(rhs);
}

void LinearAlgebraWorkspace::cod_pinv(MatrixXd& out) const {
  const Impl& w = *impl_;
  if (w.cod_empty) {
    out.setZero(w.cod_cols, w.cod_rows);
    return;
  }
  out = w.cod.pseudoInverse();
}

Index LinearAlgebraWorkspace::colpiv_rank(const MatrixXd& M, double threshold) {
  if (M.size() == 0) return 0;
  Impl& w = *impl_;
  w.qr.setThreshold(threshold);
  w.qr.compute(M);
  return w.qr.rank();
}

}  // namespace soravel::detail

namespace soravel {

Eigen::MatrixXd damped_least_squares_solve(const Eigen::MatrixXd& J, double sr_tolerance,
                                           double sr_damping, double* condition_number_out,
                                           bool robust) {
  detail::LinearAlgebraWorkspace workspace;
  Eigen::MatrixXd out;
  workspace.damped_inverse(J, sr_tolerance, sr_damping, condition_number_out, robust, out);
  return out;
}

Eigen::MatrixXd damped_least_squares_solve(const Eigen::MatrixXd& J, const Eigen::MatrixXd& N,
                                           bool velocity_level, double sr_tolerance,
                                           double sr_damping, double* condition_number_out) {
  detail::LinearAlgebraWorkspace workspace;
  Eigen::MatrixXd out;
  if (J.cols() != N.rows()) {
    // A projector that does not fit J leaves nothing to invert.
    if (condition_number_out != nullptr) *condition_number_out = 1.0;
    out.setZero(N.cols(), J.rows());
    return out;
  }
  workspace.projected_damped_inverse(J, N, velocity_level, sr_tolerance, sr_damping,
                                     condition_number_out, out);
  return out;
}

Eigen::MatrixXd cod_pseudo_inverse(const Eigen::MatrixXd& M, double threshold) {
  detail::LinearAlgebraWorkspace workspace;
  workspace.cod_compute(M, threshold);
  Eigen::MatrixXd out;
  workspace.cod_pinv(out);
  return out;
}

}  // namespace soravel
