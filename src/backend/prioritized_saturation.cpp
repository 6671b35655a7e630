// Saturation of the hard rows a level's step would violate: the saturated rows are pinned inside
// their bounds, and the level moves only in the freedom they leave.
#include <algorithm>
#include <cmath>

#include "backend/prioritized_solve.hpp"

namespace soravel::detail::prioritized {

void PrioritizedSolve::refresh_saturation() {
  Workspace& w = ws_;
  const Index count = static_cast<Index>(w.sat_rows.size());
  auto& CsatN = w.CsatN.shape(count, n_);
  auto& sat_rhs = w.sat_rhs.shape(count);
  for (Index i = 0; i < count; ++i) {
    const Index k = w.sat_rows[static_cast<std::size_t>(i)];
    if (!w.row_cached[static_cast<std::size_t>(k)]) {
      w.row_products.col(k).noalias() = w.N_prev.transpose() * C_.row(k).transpose();
      w.row_cached[static_cast<std::size_t>(k)] = 1;
    }
    CsatN.row(i) = w.row_products.col(k).transpose();
    sat_rhs(i) = w.sat(k) - w.y_prev(k);
  }
  // A row that left the set (a restored best) invalidates the basis: start it again.
  bool keep = w.basis_valid;
  for (std::size_t j = 0; keep && j < w.basis_rows.size(); ++j) {
    keep = w.W[static_cast<std::size_t>(w.basis_rows[j])] != 0;
  }
  if (!keep) reset_saturation_basis();
  for (Index i = 0; i < count; ++i) {
    const Index k = w.sat_rows[static_cast<std::size_t>(i)];
    if (w.in_basis[static_cast<std::size_t>(k)]) continue;
    w.in_basis[static_cast<std::size_t>(k)] = 1;
    w.basis_rows.push_back(k);
    add_to_saturation_basis(w.row_products.col(k), C_.row(k).cwiseAbs().maxCoeff());
  }
  w.basis_valid = true;
  const Index rank = w.sat_rank;
  if (count > 0 && rank > 0) {
    // Csat N_prev = B Qs^T with B of full column rank, so its pseudo-inverse is Qs B^+.
    auto& Bsat = w.Bsat.shape(count, rank);
    Bsat.noalias() = CsatN * w.Qs.leftCols(rank);
    // zsat keeps n entries and lends its head, so that a rank change allocates nothing.
    if (w.zsat.size() < n_) w.zsat.resize(n_);
    w.sat_ls.least_squares(Bsat, sat_rhs, w.zsat.head(rank));
    if (!w.zsat.head(rank).allFinite()) {
      // Rows each independent of those before them can still be dependent together at the
      // rounding level (a collision row inside the joint rows pinned with it, but for its noise):
      // B then has a zero pivot. The least-norm answer over its numerical rank holds them.
      w.sat_ls.cod_compute(Bsat, tol_);
      VectorXd rhs = sat_rhs;
      VectorXd z;
      w.sat_ls.cod_apply_pinv(rhs, z);
      w.zsat.head(rank) = z;
    }
    w.u.noalias() = w.Qs.leftCols(rank) * w.zsat.head(rank);
  } else {
    w.u.setZero(n_);
  }
}

void PrioritizedSolve::reset_saturation_basis() {
  Workspace& w = ws_;
  w.in_basis.assign(static_cast<std::size_t>(r_), 0);
  w.basis_rows.clear();
  w.sat_rank = 0;
  w.basis_largest = 0.0;
  w.basis_noise = 0.0;
  w.Qs.resize(n_, std::min(n_, r_));
}

void PrioritizedSolve::add_to_saturation_basis(const Eigen::Ref<const VectorXd>& v,
                                               double row_size) {
  Workspace& w = ws_;
  const double v_norm = v.norm();
  if (!std::isfinite(v_norm)) return;
  // Taken as a direction, such a row's noise would be its own largest row met, and the least-norm
  // step holding it (noise over noise) would move the level at random.
  if (v_norm <= kNoiseFloor * static_cast<double>(n_) * row_size) return;
  if (v_norm > w.basis_largest) w.basis_largest = v_norm;
  if (w.sat_rank >= w.Qs.cols()) return;
  const Index rank = w.sat_rank;
  w.qnew = v;
  if (w.zsat.size() < n_) w.zsat.resize(n_);
  for (int pass = 0; pass < 2 && rank > 0; ++pass) {
    w.zsat.head(rank).noalias() = w.Qs.leftCols(rank).transpose() * w.qnew;
    w.qnew.noalias() -= w.Qs.leftCols(rank) * w.zsat.head(rank);
  }
  // Orthogonal to the basis again once back in the freedom.
  if (!n_identity_ && bring_into_freedom(w.N_prev, w.qnew, w.zsat.head(n_), tight_) && rank > 0) {
    w.zsat.head(rank).noalias() = w.Qs.leftCols(rank).transpose() * w.qnew;
    w.qnew.noalias() -= w.Qs.leftCols(rank) * w.zsat.head(rank);
  }
  const double norm = w.qnew.norm();
  if (!(norm > tol_ * w.basis_largest) || !(norm > 0.0)) return;
  // A direction from a row the levels above nearly used up is known only to its rounding over
  // its size; a remainder within what those errors leave of v is no direction either (taken, it
  // is noise over noise, outside the freedom: the posture moved the tool's rate).
  if (!(norm > w.basis_noise * v_norm)) return;
  w.basis_noise =
      std::max(w.basis_noise, kNoiseFloor * static_cast<double>(n_) * row_size / v_norm);
  w.Qs.col(rank) = w.qnew / norm;
  ++w.sat_rank;
}

void PrioritizedSolve::remove_saturated_span() {
  Workspace& w = ws_;
  w.N_lvl = w.N_prev;
  const Index rank = w.sat_rank;
  n_lvl_identity_ = n_identity_ && rank == 0;
  if (rank > 0) w.N_lvl.noalias() -= w.Qs.leftCols(rank) * w.Qs.leftCols(rank).transpose();
}

void PrioritizedSolve::compute_mv() {
  Workspace& w = ws_;
  if (w.sat_rows.empty()) {
    w.mv.setZero(n_);
    return;
  }
  lw_->Ju.noalias() = J() * w.u;
  w.mv = w.u;
  w.mv.noalias() -= lw_->P * lw_->Ju;
}

bool PrioritizedSolve::pull_back_into_rows() {
  Workspace& w = ws_;
  const VectorXd& lo = lower_in_use();
  const VectorXd& hi = upper_in_use();
  w.ys.noalias() = C_ * w.x;
  double t = 1.0;
  for (Index row = 0; row < r_; ++row) {
    const double y0 = w.y_prev(row);
    const double y1 = w.ys(row);
    if (!std::isfinite(y0) || !std::isfinite(y1)) continue;
    const double d = y1 - y0;
    if (y1 > hi(row) + tol_ && d > 0.0) {
      t = std::min(t, std::max(0.0, (hi(row) - y0) / d));
    } else if (y1 < lo(row) - tol_ && d < 0.0) {
      t = std::min(t, std::max(0.0, (lo(row) - y0) / d));
    }
  }
  if (!(t < 1.0)) return false;
  w.x = w.x_prev + t * (w.x - w.x_prev);
  return true;
}

}  // namespace soravel::detail::prioritized
