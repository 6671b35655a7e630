// A MIN_ERROR level pins the rows its step breaks and never lets one go while it iterates, so from
// a point inside the rows it can stop short of the least error they allow (a pin that holds the
// step back from where the goal pulls). Once the level has an answer inside every row, the pins it
// set itself are tested by the sign of their multipliers and a primal active-set search releases
// them one at a time, staying inside the rows. Rows pinned by the levels above are never released,
// and every move stays in the freedom the levels above left, so what they achieve is unchanged.
#include <algorithm>
#include <cmath>

#include "backend/prioritized_solve.hpp"

namespace soravel::detail::prioritized {

namespace {

enum Side : char { kFree = 0, kLower = 1, kUpper = 2, kHeld = 3 };

}  // namespace

// The working rows' multipliers at x: N_prev J^T (J x - t) + (C_A N_prev)^T lambda = 0 in the
// least-squares sense. Returns the working row (index into rows) whose multiplier says the error
// falls when it moves inside its bounds by more than the threshold, -1 when none does, and -2
// when x is not the least error on its working rows (a stalled level pulled back into the rows).
Index PrioritizedSolve::release_candidate(const std::vector<Index>& rows,
                                          const std::vector<char>& side, const VectorXd& x) {
  Workspace& w = ws_;
  const Index count = static_cast<Index>(rows.size());
  if (count == 0) return -1;
  MatrixXd& A = w.rel_A;  // (C_A N_prev)^T, n x count
  A.resize(n_, count);
  for (Index i = 0; i < count; ++i) {
    const Index k = rows[static_cast<std::size_t>(i)];
    if (n_identity_) {
      A.col(i) = C_.row(k).transpose();
    } else {
      A.col(i).noalias() = w.N_prev * C_.row(k).transpose();
    }
  }
  w.rel_e.noalias() = J() * x;
  w.rel_e -= lw_->target;
  w.rel_g.noalias() = J().transpose() * w.rel_e;
  if (!n_identity_) {
    w.rel_v.noalias() = w.N_prev * w.rel_g;
    w.rel_g = w.rel_v;
  }
  const double g_norm = w.rel_g.norm();
  if (!(g_norm > tight_)) return -1;
  w.rel_g = -w.rel_g;
  w.la.cod_compute(A, tol_);
  rel_independent_ = w.la.cod_rank() == count;
  w.la.cod_apply_pinv(w.rel_g, w.rel_lambda);
  // The stationarity left over: a working set that does not explain the gradient is no vertex of
  // the search (the level's damped step), and its multipliers say nothing.
  w.rel_v.noalias() = A * w.rel_lambda;
  if (!((w.rel_v - w.rel_g).norm() <= 1e-6 * g_norm)) return -2;
  Index worst = -1;
  double worst_value = 0.0;
  for (Index i = 0; i < count; ++i) {
    const char sd = side[static_cast<std::size_t>(rows[static_cast<std::size_t>(i)])];
    if (sd != kLower && sd != kUpper) continue;
    const double scale = A.col(i).norm();
    if (!(scale > 0.0)) continue;
    // At an upper bound the error falls inward when lambda < 0; at a lower bound when lambda > 0.
    const double wrong = (sd == kUpper ? -w.rel_lambda(i) : w.rel_lambda(i)) * scale;
    if (wrong > 1e-9 * g_norm && wrong > worst_value) {
      worst_value = wrong;
      worst = i;
    }
  }
  return worst;
}

void PrioritizedSolve::release_pins() {
  Workspace& w = ws_;
  const VectorXd& lo = lower_in_use();
  const VectorXd& hi = upper_in_use();
  if (w.sat_rows.empty() || !w.x.allFinite()) return;
  // The level's own pins, each at one of its bounds; rows pinned above it stay as they are.
  std::vector<char>& side = w.rel_side;
  side.assign(static_cast<std::size_t>(r_), kFree);
  std::vector<Index>& rows = w.rel_rows;
  rows.clear();
  bool own = false;
  w.rel_y.noalias() = C_ * w.x;
  for (const Index k : w.sat_rows) {
    const std::size_t ks = static_cast<std::size_t>(k);
    rows.push_back(k);
    const double width = hi(k) - lo(k);
    if (w.level_start_W[ks] || !(width > 2.0 * tol_)) {
      side[ks] = kHeld;
    } else if (std::fabs(w.sat(k) - hi(k)) <= tol_) {
      side[ks] = kUpper;
      own = true;
    } else if (std::fabs(w.sat(k) - lo(k)) <= tol_) {
      side[ks] = kLower;
      own = true;
    } else {
      side[ks] = kHeld;
    }
  }
  if (!own) return;
  if (any_row_outside(w.rel_y, lo, hi, tol_)) return;
  Index drop = release_candidate(rows, side, w.x);
  // Multipliers of independent rows are unique: their signs settle it. Dependent pins (more than
  // the freedom, or a pin in the span of others) admit many, and only the search can tell.
  if (drop == -1 && rel_independent_) return;

  // Primal active set from x, starting from the rows pinned above alone: the working rows stay
  // where they are, the free rows inside their bounds; each round either steps toward the least
  // error on the working rows (stopping at the first row in the way, which joins them, so the
  // working rows stay independent) or releases one row by its multiplier.
  for (auto it = rows.begin(); it != rows.end();) {
    char& sd = side[static_cast<std::size_t>(*it)];
    if (sd == kHeld) {
      ++it;
    } else {
      sd = kFree;
      it = rows.erase(it);
    }
  }
  drop = -1;
  VectorXd x = w.x;
  VectorXd y = w.rel_y;
  const double error_before = (J() * x - lw_->target).norm();
  const std::size_t limit = 2 * static_cast<std::size_t>(r_) + 8;
  bool done = false;
  for (std::size_t round = 0; round < limit; ++round) {
    if (drop == -2) drop = -1;
    if (drop >= 0) {
      side[static_cast<std::size_t>(rows[static_cast<std::size_t>(drop)])] = kFree;
      rows.erase(rows.begin() + drop);
      drop = -1;
    }
    // The freedom of the working rows within N_prev, and the least-squares step in it.
    const Index count = static_cast<Index>(rows.size());
    MatrixXd CA(count, n_);
    for (Index i = 0; i < count; ++i) CA.row(i) = C_.row(rows[static_cast<std::size_t>(i)]);
    MatrixXd F = n_identity_ ? MatrixXd::Identity(n_, n_) : MatrixXd(w.N_prev);
    if (count > 0) {
      const MatrixXd CAN = CA * F;
      MatrixXd pinv;
      w.la.cod_compute(CAN, tol_);
      w.la.cod_pinv(pinv);
      F -= pinv * CAN;
    }
    // An orthonormal basis of the freedom (F is a projector: its columns span it), so that the
    // least-squares step is taken in directions of unit length and a freedom that is gone gives
    // no step rather than a large one through a tiny residue.
    MatrixXd Z(n_, n_);
    Index d = 0;
    for (Index j = 0; j < n_ && d < n_; ++j) {
      VectorXd q = F.col(j);
      for (int pass = 0; pass < 2 && d > 0; ++pass) {
        q -= Z.leftCols(d) * (Z.leftCols(d).transpose() * q);
      }
      const double qn = q.norm();
      if (qn > 1e-6) Z.col(d++) = q / qn;
    }
    VectorXd p = VectorXd::Zero(n_);
    if (d > 0) {
      const MatrixXd JZ = J() * Z.leftCols(d);
      const VectorXd res = lw_->target - J() * x;
      VectorXd z;
      w.la.cod_compute(JZ, tol_);
      w.la.cod_apply_pinv(res, z);
      p.noalias() = Z.leftCols(d) * z;
    }
    if (!p.allFinite()) return;
    if (p.norm() <= tight_ * (1.0 + x.norm())) {
      drop = release_candidate(rows, side, x);
      if (drop == -2) drop = -1;
      if (drop < 0) {
        done = true;
        break;
      }
      continue;
    }
    const VectorXd cp = C_ * p;
    double alpha = 1.0;
    Index block = -1;
    for (Index k = 0; k < r_; ++k) {
      if (side[static_cast<std::size_t>(k)] != kFree) continue;
      const double d = cp(k);
      if (d > 0.0 && y(k) + d > hi(k)) {
        const double a = std::max(0.0, (hi(k) - y(k)) / d);
        if (a < alpha) {
          alpha = a;
          block = k;
        }
      } else if (d < 0.0 && y(k) + d < lo(k)) {
        const double a = std::max(0.0, (lo(k) - y(k)) / d);
        if (a < alpha) {
          alpha = a;
          block = k;
        }
      }
    }
    x += alpha * p;
    y.noalias() = C_ * x;
    if (block >= 0) {
      side[static_cast<std::size_t>(block)] = cp(block) > 0.0 ? kUpper : kLower;
      rows.insert(std::lower_bound(rows.begin(), rows.end(), block), block);
    }
  }
  const double error_after = (J() * x - lw_->target).norm();
  if (!done || !x.allFinite() || any_row_outside(y, lo, hi, tol_)) return;
  if (!(error_after < error_before - tight_)) return;

  // The answer and the rows it pins for the levels below.
  w.x = x;
  std::fill(w.W.begin(), w.W.end(), 0);
  for (const Index k : rows) {
    w.W[static_cast<std::size_t>(k)] = 1;
    if (side[static_cast<std::size_t>(k)] != kHeld) {
      w.sat(k) = std::min(hi(k), std::max(y(k), lo(k)));
    }
  }
  rebuild_sat_rows();
}

}  // namespace soravel::detail::prioritized
