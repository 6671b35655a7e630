// A MIN_ERROR level pins the rows its step breaks and never lets one go while it iterates, so from
// a point inside the rows it can stop short of the least error they allow (a pin that holds the
// step back from where the goal pulls). Once the level has an answer inside every row, the pins it
// set itself are tested by the sign of their multipliers and, only when one says the error falls
// inside its bounds, a primal active-set search releases them one at a time, staying inside the
// rows. Rows pinned by the levels above are never released, and every move stays in the freedom
// the levels above left, so what they achieve is unchanged. Every buffer lives in the workspace:
// after the first solve of a shape the test and the search allocate nothing.
#include <algorithm>
#include <cmath>

#include "backend/prioritized_solve.hpp"

namespace soravel::detail::prioritized {

namespace {

enum Side : char { kFree = 0, kLower = 1, kUpper = 2, kHeld = 3 };

}  // namespace

// N_prev C_k^T, kept for the level (its freedom does not change while it lasts).
Eigen::Ref<const VectorXd> PrioritizedSolve::row_in_freedom(Index k) {
  Workspace& w = ws_;
  if (!w.row_cached[static_cast<std::size_t>(k)]) {
    w.row_products.col(k).noalias() = w.N_prev.transpose() * C_.row(k).transpose();
    w.row_cached[static_cast<std::size_t>(k)] = 1;
  }
  return w.row_products.col(k);
}

// Gram-Schmidt (twice) on the working rows in the level's freedom, in their order: the columns of
// rel_Q span them, A = Q R on the independent ones (rel_pivot lists them), and a row whose
// remainder falls below tol times the largest row met is dependent, as in the saturation basis.
void PrioritizedSolve::factor_working_rows(const std::vector<Index>& rows) {
  Workspace& w = ws_;
  const Index count = static_cast<Index>(rows.size());
  w.rel_Q.resize(n_, n_);
  w.rel_R.resize(n_, r_);
  w.rel_c.resize(n_);
  w.rel_pivot.clear();
  rel_rank_ = 0;
  double largest = 0.0;
  for (Index i = 0; i < count; ++i) {
    const auto a = row_in_freedom(rows[static_cast<std::size_t>(i)]);
    const double a_norm = a.norm();
    if (a_norm > largest) largest = a_norm;
    if (rel_rank_ >= n_) continue;
    w.rel_q = a;
    auto coeffs = w.rel_R.col(i).head(rel_rank_);
    coeffs.setZero();
    for (int pass = 0; pass < 2 && rel_rank_ > 0; ++pass) {
      w.rel_c.head(rel_rank_).noalias() = w.rel_Q.leftCols(rel_rank_).transpose() * w.rel_q;
      w.rel_q.noalias() -= w.rel_Q.leftCols(rel_rank_) * w.rel_c.head(rel_rank_);
      coeffs += w.rel_c.head(rel_rank_);
    }
    const double norm = w.rel_q.norm();
    if (!(norm > tol_ * largest) || !(norm > 0.0) || !std::isfinite(norm)) continue;
    w.rel_Q.col(rel_rank_) = w.rel_q / norm;
    w.rel_R(rel_rank_, i) = norm;
    w.rel_pivot.push_back(i);
    ++rel_rank_;
  }
}

// The working rows' multipliers at x, from the factors of factor_working_rows:
// N_prev J^T (J x - t) + (C_A N_prev)^T lambda = 0 in the least-squares sense, dependent rows
// taking none. Any multipliers of the right signs certify the least error on the rows, so a wrong
// sign is the only reason to search. Returns the working row (index into rows) whose multiplier
// says the error falls when it moves inside its bounds by more than the threshold, -1 when none
// does, and -2 when x is not the least error on its working rows (a stalled level pulled back into
// the rows). The level's own step is the least damped error on its pins: the gradient it leaves
// in their freedom is the damping's, not a pin's, and is not tested (step_answer).
Index PrioritizedSolve::release_candidate(const std::vector<Index>& rows,
                                          const std::vector<char>& side, const VectorXd& x,
                                          bool step_answer) {
  Workspace& w = ws_;
  const Index count = static_cast<Index>(rows.size());
  if (count == 0) return -1;
  lw_->rel_e.noalias() = J() * x;
  lw_->rel_e -= lw_->target;
  w.rel_g.noalias() = J().transpose() * lw_->rel_e;
  if (!n_identity_) {
    w.rel_v.noalias() = w.N_prev * w.rel_g;
    w.rel_g = w.rel_v;
  }
  const double g_norm = w.rel_g.norm();
  if (!(g_norm > tight_)) return -1;
  w.rel_g = -w.rel_g;
  const Index q = rel_rank_;
  // Q^T (-g), then the triangular system of the independent rows.
  w.rel_c.head(q).noalias() = w.rel_Q.leftCols(q).transpose() * w.rel_g;
  if (!step_answer) {
    w.rel_v = w.rel_g;
    w.rel_v.noalias() -= w.rel_Q.leftCols(q) * w.rel_c.head(q);
    if (!(w.rel_v.norm() <= 1e-6 * g_norm)) return -2;
  }
  w.rel_lambda.setZero(r_);
  for (Index l = q - 1; l >= 0; --l) {
    double value = w.rel_c(l);
    for (Index j = l + 1; j < q; ++j) {
      value -= w.rel_R(l, w.rel_pivot[static_cast<std::size_t>(j)]) *
               w.rel_lambda(w.rel_pivot[static_cast<std::size_t>(j)]);
    }
    w.rel_lambda(w.rel_pivot[static_cast<std::size_t>(l)]) =
        value / w.rel_R(l, w.rel_pivot[static_cast<std::size_t>(l)]);
  }
  Index worst = -1;
  double worst_value = 0.0;
  for (Index i = 0; i < count; ++i) {
    const Index k = rows[static_cast<std::size_t>(i)];
    const char sd = side[static_cast<std::size_t>(k)];
    if (sd != kLower && sd != kUpper) continue;
    const double scale = w.row_products.col(k).norm();
    if (!(scale > 0.0)) continue;
    // At an upper bound the error falls inward when lambda < 0; at a lower bound when lambda > 0.
    const double wrong = (sd == kUpper ? -w.rel_lambda(i) : w.rel_lambda(i)) * scale;
    // A multiplier on a row off its bound (dependent pins that x cannot all meet) certifies
    // nothing.
    if (-wrong > 1e-9 * g_norm && std::fabs(w.rel_y(k) - (sd == kUpper ? upper_in_use()(k)
                                                                       : lower_in_use()(k))) > tol_) {
      return -2;
    }
    if (wrong > 1e-9 * g_norm && wrong > worst_value) {
      worst_value = wrong;
      worst = i;
    }
  }
  return worst;
}

void PrioritizedSolve::release_pins(bool step_answer) {
  Workspace& w = ws_;
  const VectorXd& lo = lower_in_use();
  const VectorXd& hi = upper_in_use();
  if (w.sat_rows.empty() || !w.x.allFinite()) return;
  // The level's own pins, each at one of its bounds; rows pinned above it stay as they are.
  std::vector<char>& side = w.rel_side;
  side.assign(static_cast<std::size_t>(r_), kFree);
  std::vector<Index>& rows = w.rel_rows;
  rows.clear();
  rows.reserve(static_cast<std::size_t>(r_));
  w.rel_pivot.reserve(static_cast<std::size_t>(std::min(n_, r_)));
  bool own = false;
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
  VectorXd& y = w.rel_y;
  y.noalias() = C_ * w.x;
  if (any_row_outside(y, lo, hi, tol_)) return;
  factor_working_rows(rows);
  Index drop = release_candidate(rows, side, w.x, step_answer);
  if (drop == -1) return;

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
  VectorXd& x = w.rel_x;
  x = w.x;
  VectorXd& p = w.rel_p;
  VectorXd& cp = w.rel_cp;
  lw_->rel_e.noalias() = J() * x;
  lw_->rel_e -= lw_->target;
  const double error_before = lw_->rel_e.norm();
  const std::size_t limit = 2 * static_cast<std::size_t>(r_) + 8;
  bool done = false;
  for (std::size_t round = 0; round < limit; ++round) {
    if (drop >= 0) {
      side[static_cast<std::size_t>(rows[static_cast<std::size_t>(drop)])] = kFree;
      rows.erase(rows.begin() + drop);
      drop = -1;
    }
    // The freedom of the working rows within N_prev (a projector), and the least-norm
    // least-squares step in it. A freedom that is gone leaves singular values at the rounding
    // level, below the threshold: no step rather than a large one through a tiny residue.
    factor_working_rows(rows);
    MatrixXd& F = w.rel_F;
    if (n_identity_) {
      F.setIdentity(n_, n_);
    } else {
      F = w.N_prev;
    }
    if (rel_rank_ > 0) F.noalias() -= w.rel_Q.leftCols(rel_rank_) * w.rel_Q.leftCols(rel_rank_).transpose();
    LevelWorkspace& lw = *lw_;
    LinearAlgebraWorkspace::multiply(J(), F, lw.rel_JF);
    lw.rel_res = lw.target;
    lw.rel_res.noalias() -= J() * x;
    lw.rel_la.singular_decomposition(lw.rel_JF, lw.rel_res);
    const VectorXd& sv = lw.rel_la.last_singular_values();
    p.setZero(n_);
    // Gone directions leave J F at the rounding level of J itself.
    if (sv.size() > 0 && sv(0) > tol_ * J().norm()) {
      const MatrixXd& V = lw.rel_la.last_right_singular_vectors();
      const VectorXd& coeffs = lw.rel_la.last_coefficients();
      for (Index i = 0; i < sv.size() && sv(i) > tol_ * sv(0); ++i) {
        p.noalias() += (coeffs(i) / sv(i)) * V.col(i);
      }
    }
    if (!p.allFinite()) return;
    if (p.norm() <= tight_ * (1.0 + x.norm())) {
      drop = release_candidate(rows, side, x, false);
      if (drop < 0) {
        done = true;
        break;
      }
      continue;
    }
    cp.noalias() = C_ * p;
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
  if (!done || !x.allFinite() || any_row_outside(y, lo, hi, tol_)) return;
  lw_->rel_e.noalias() = J() * x;
  lw_->rel_e -= lw_->target;
  if (!(lw_->rel_e.norm() < error_before - tight_)) return;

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
