// The freedom a level hands to the levels below: the directions its Jacobian (or the rows the
// caller asked it to hold) reaches are removed from the null space.
#include <algorithm>
#include <cmath>

#include "backend/prioritized_solve.hpp"

namespace soravel::detail::prioritized {

void PrioritizedSolve::keep_level_row_space() {
  const VectorXd& s = lw_->la.last_singular_values();
  const MatrixXd& V = lw_->la.last_right_singular_vectors();
  Index rank = 0;
  if (s.size() > 0 && s(0) > 0.0) {
    const double floor = tol_ * s(0);
    while (rank < s.size() && s(rank) > floor) ++rank;
  }
  lw_->Vr = V.leftCols(rank);
  if (n_identity_) return;
  // A direction of a small singular value is known only to the rounding over that value: as in
  // the pins' basis, back in the freedom and orthogonal to the directions before it. One left
  // mostly outside is noise.
  MatrixXd& Vr = lw_->Vr;
  Index kept = 0;
  for (Index i = 0; i < rank; ++i) {
    auto v = Vr.col(kept);
    if (kept < i) v = Vr.col(i);
    if (bring_into_freedom(ws_.N_prev, v, ws_.qnew, tight_)) {
      for (Index j = 0; j < kept; ++j) v -= Vr.col(j).dot(v) * Vr.col(j);
      const double inside = v.norm();
      if (!(inside > 0.5)) continue;
      v /= inside;
    }
    ++kept;
  }
  if (kept < rank) Vr.conservativeResize(Eigen::NoChange, kept);
}

void PrioritizedSolve::held_row_space(const MatrixXd& HN) {
  MatrixXd& R = lw_->held_t;
  R = HN.transpose();
  MatrixXd& Vr = lw_->held_basis;
  const Index k = R.cols();
  const Index most = std::min(k, n_);
  Vr.resize(n_, most);
  // A row taken into the basis is zero from then on: it is neither measured nor reduced again.
  std::vector<char>& taken = lw_->held_taken;
  taken.assign(static_cast<std::size_t>(k), 0);
  Index rank = 0;
  double first = 0.0;
  while (rank < most) {
    Index best = -1;
    double best_norm = 0.0;
    for (Index j = 0; j < k; ++j) {
      if (taken[static_cast<std::size_t>(j)]) continue;
      const double norm = R.col(j).squaredNorm();
      if (norm > best_norm) {
        best_norm = norm;
        best = j;
      }
    }
    const double norm = std::sqrt(best_norm);
    if (best < 0 || !std::isfinite(norm)) break;
    if (rank == 0) first = norm;
    if (!(norm > tol_ * first)) break;
    auto q = Vr.col(rank);
    q = R.col(best) / norm;
    // Once more against the basis so far: one pass loses orthogonality on close rows. The
    // sizes are small enough that column loops beat two general products.
    if (rank > 0) {
      VectorXd& c = lw_->held_coeffs;
      if (c.size() < rank) c.resize(Vr.cols());
      for (Index i = 0; i < rank; ++i) c(i) = Vr.col(i).dot(q);
      for (Index i = 0; i < rank; ++i) q -= c(i) * Vr.col(i);
      q.normalize();
    }
    taken[static_cast<std::size_t>(best)] = 1;
    // As in the pins' basis: back in the freedom (the taken row's column is free to hold what q
    // was), then orthogonal to the basis again; what is left inside meets the same threshold.
    if (!n_identity_ && bring_into_freedom(ws_.N_prev, q, R.col(best), tight_)) {
      if (rank > 0) {
        VectorXd& c = lw_->held_coeffs;
        for (Index i = 0; i < rank; ++i) c(i) = Vr.col(i).dot(q);
        for (Index i = 0; i < rank; ++i) q -= c(i) * Vr.col(i);
      }
      const double inside = q.norm();
      if (!(inside * norm > tol_ * first)) continue;
      q /= inside;
    }
    ++rank;
    // The last direction leaves nothing to reduce.
    if (rank == most) break;
    for (Index j = 0; j < k; ++j)
      if (!taken[static_cast<std::size_t>(j)]) R.col(j) -= q.dot(R.col(j)) * q;
  }
  lw_->Vr = Vr.leftCols(rank);
}

void PrioritizedSolve::project_for_levels_below() {
  Workspace& w = ws_;
  if (level_ + 1 >= jacobians_.size()) return;  // no level below
  if (const MatrixXd* H = held_rows()) {
    if (n_identity_) {
      held_row_space(*H);
    } else {
      detail::LinearAlgebraWorkspace::multiply(*H, w.N_prev, lw_->HN);
      held_row_space(lw_->HN);
    }
  }
  const MatrixXd& Vr = lw_->Vr;
  lw_->VrT = Vr.transpose();
  detail::LinearAlgebraWorkspace::multiply(Vr, lw_->VrT, w.NP);
  w.N = w.N_prev - w.NP;
  w.N = (w.N.array().abs() < tight_).select(0.0, w.N);
  n_identity_ = false;
}

}  // namespace soravel::detail::prioritized
