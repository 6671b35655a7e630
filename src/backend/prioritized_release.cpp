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
// Each row's step depends only on the rows before it, so the rows the last call shares with this
// one from the front keep their factors and only the rest are taken in again (a search adds and
// drops one row a round).
void PrioritizedSolve::factor_working_rows(const std::vector<Index>& rows) {
  Workspace& w = ws_;
  const Index count = static_cast<Index>(rows.size());
  w.rel_Q.resize(n_, n_);
  w.rel_R.resize(n_, r_);
  w.rel_c.resize(n_);
  const auto shared = [&](const std::vector<Index>& done) {
    std::size_t same = 0;
    while (same < done.size() && same < rows.size() && done[same] == rows[same]) ++same;
    return same;
  };
  std::size_t same = w.rel_factored_valid ? shared(w.rel_factored) : 0;
  if (w.rel_factored_valid && w.rel_kept_valid) {
    // The factors kept before the last change serve a search that takes back what it just
    // dropped or added.
    const std::size_t kept = shared(w.rel_kept_rows);
    if (kept > same) {
      std::swap(w.rel_Q, w.rel_kept_Q);
      std::swap(w.rel_R, w.rel_kept_R);
      w.rel_pivot.swap(w.rel_kept_pivot);
      w.rel_factored.swap(w.rel_kept_rows);
      w.rel_rank_after.swap(w.rel_kept_rank_after);
      w.rel_largest_after.swap(w.rel_kept_largest_after);
      same = kept;
    }
  }
  std::vector<Index>& done = w.rel_factored;
  if (w.rel_factored_valid && same < done.size()) {
    w.rel_kept_Q = w.rel_Q;
    w.rel_kept_R = w.rel_R;
    w.rel_kept_pivot = w.rel_pivot;
    w.rel_kept_rows = done;
    w.rel_kept_rank_after = w.rel_rank_after;
    w.rel_kept_largest_after = w.rel_largest_after;
    w.rel_kept_valid = true;
  }
  done.resize(same);
  w.rel_rank_after.resize(same);
  w.rel_largest_after.resize(same);
  while (!w.rel_pivot.empty() && w.rel_pivot.back() >= static_cast<Index>(same)) w.rel_pivot.pop_back();
  rel_rank_ = same > 0 ? w.rel_rank_after[same - 1] : 0;
  double largest = same > 0 ? w.rel_largest_after[same - 1] : 0.0;
  w.rel_factored_valid = true;
  for (Index i = static_cast<Index>(same); i < count; ++i) {
    const Index k = rows[static_cast<std::size_t>(i)];
    done.push_back(k);
    const auto a = row_in_freedom(k);
    const double a_norm = a.norm();
    if (a_norm > largest) largest = a_norm;
    if (rel_rank_ < n_) {
      w.rel_q = a;
      auto coeffs = w.rel_R.col(i).head(rel_rank_);
      coeffs.setZero();
      for (int pass = 0; pass < 2 && rel_rank_ > 0; ++pass) {
        w.rel_c.head(rel_rank_).noalias() = w.rel_Q.leftCols(rel_rank_).transpose() * w.rel_q;
        w.rel_q.noalias() -= w.rel_Q.leftCols(rel_rank_) * w.rel_c.head(rel_rank_);
        coeffs += w.rel_c.head(rel_rank_);
      }
      // As in the saturation basis: back in the freedom, then orthogonal to the basis again.
      if (!n_identity_ && bring_into_freedom(w.N_prev, w.rel_q, w.rel_v, tight_) && rel_rank_ > 0) {
        w.rel_c.head(rel_rank_).noalias() = w.rel_Q.leftCols(rel_rank_).transpose() * w.rel_q;
        w.rel_q.noalias() -= w.rel_Q.leftCols(rel_rank_) * w.rel_c.head(rel_rank_);
        coeffs += w.rel_c.head(rel_rank_);
      }
      const double norm = w.rel_q.norm();
      if (norm > tol_ * largest && norm > 0.0 && std::isfinite(norm)) {
        w.rel_Q.col(rel_rank_) = w.rel_q / norm;
        w.rel_R(rel_rank_, i) = norm;
        w.rel_pivot.push_back(i);
        ++rel_rank_;
      }
    }
    w.rel_rank_after.push_back(rel_rank_);
    w.rel_largest_after.push_back(largest);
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

// At a velocity level no level above has narrowed, the freedom of the working rows is the
// complement of rel_Q's first rel_rank_ columns: on an orthonormal basis Z of it (from their
// Householder reflectors), the step is Z z with z the least-squares solution of J Z z = r by
// Householder QR. When J Z has full column rank well inside the threshold (a Frobenius bound on
// its condition) the truncated decomposition would keep every direction and give the same step,
// at many times the cost; otherwise (false) the decomposition decides, as it always does at the
// acceleration level.
bool PrioritizedSolve::step_on_freedom_basis(const VectorXd& r, VectorXd& p) {
  Workspace& w = ws_;
  const Index q = rel_rank_;
  const Index d = n_ - q;
  const MatrixXd& Jm = J();
  const Index m = Jm.rows();
  if (!velocity_ || !n_identity_ || d == 0 || d > m) return false;
  // Reflectors of the working rows' basis: H_0 ... H_{q-1} rel_Q = [R; 0].
  auto& H = w.rel_H.shape(n_, std::max<Index>(q, 1));
  auto& tau = w.rel_tau.shape(std::max(q, d));
  if (q > 0) H.leftCols(q) = w.rel_Q.leftCols(q);
  for (Index j = 0; j < q; ++j) {
    auto v = H.col(j).segment(j, n_ - j);
    const double norm = v.norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    const double beta = v(0) >= 0.0 ? -norm : norm;
    v(0) -= beta;
    tau(j) = 1.0 / (norm * (norm + std::fabs(v(0) + beta)));
    for (Index c = j + 1; c < q; ++c) {
      auto col = H.col(c).segment(j, n_ - j);
      col -= (tau(j) * v.dot(col)) * v;
    }
  }
  // Z = H_0 ... H_{q-1} [0; I]: the directions the working rows leave.
  auto& Z = w.rel_Z.shape(n_, d);
  Z.setZero();
  for (Index i = 0; i < d; ++i) Z(q + i, i) = 1.0;
  for (Index j = q - 1; j >= 0; --j) {
    const auto v = H.col(j).segment(j, n_ - j);
    for (Index c = 0; c < d; ++c) {
      auto col = Z.col(c).segment(j, n_ - j);
      col -= (tau(j) * v.dot(col)) * v;
    }
  }
  // J Z = Q R by reflectors, applied to r alongside.
  auto& A = w.rel_A.shape(m, d);
  A.noalias() = Jm * Z;
  auto& b = w.rel_b.shape(m);
  b = r;
  const double j_norm = Jm.norm();
  for (Index j = 0; j < d; ++j) {
    auto v = A.col(j).segment(j, m - j);
    const double norm = v.norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    const double beta = v(0) >= 0.0 ? -norm : norm;
    v(0) -= beta;
    const double t = 1.0 / (norm * (norm + std::fabs(v(0) + beta)));
    for (Index c = j + 1; c < d; ++c) {
      auto col = A.col(c).segment(j, m - j);
      col -= (t * v.dot(col)) * v;
    }
    auto rhs = b.segment(j, m - j);
    rhs -= (t * v.dot(rhs)) * v;
    tau(j) = beta;  // R's diagonal
  }
  // |R|_F / sqrt(d) bounds the largest singular value of J Z from below, |R|_F |R^-1|_F its
  // condition from above.
  double r_norm2 = 0.0;
  for (Index c = 0; c < d; ++c) {
    for (Index i = 0; i < c; ++i) r_norm2 += A(i, c) * A(i, c);
    r_norm2 += tau(c) * tau(c);
  }
  const double r_norm = std::sqrt(r_norm2);
  if (!(r_norm > tol_ * j_norm * std::sqrt(static_cast<double>(d)))) return false;
  // |R^-1|_F column by column, by back substitution.
  double inv_norm2 = 0.0;
  auto& e = w.rel_e_inv.shape(d);
  for (Index c = 0; c < d; ++c) {
    e.setZero();
    e(c) = 1.0;
    for (Index i = c; i >= 0; --i) {
      double value = e(i);
      for (Index k = i + 1; k <= c; ++k) value -= A(i, k) * e(k);
      e(i) = value / tau(i);
    }
    inv_norm2 += e.head(c + 1).squaredNorm();
  }
  if (!(r_norm * std::sqrt(inv_norm2) * tol_ < 1.0)) return false;
  auto& z = w.rel_e_inv.shape(d);
  for (Index i = d - 1; i >= 0; --i) {
    double value = b(i);
    for (Index k = i + 1; k < d; ++k) value -= A(i, k) * z(k);
    z(i) = value / tau(i);
  }
  p.noalias() = Z * z;
  return true;
}

void PrioritizedSolve::release_pins(bool step_answer) {
  Workspace& w = ws_;
  const VectorXd& lo = lower_in_use();
  const VectorXd& hi = upper_in_use();
  if (w.sat_rows.empty() || !w.x.allFinite()) return;
  // The rows' products with this level's freedom are new: no factors carry over.
  w.rel_factored_valid = false;
  w.rel_kept_valid = false;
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
  // The level's own step is the least damped error on its pins. Where its damping holds it
  // far from the least error they allow (a freedom near singular once a joint rests on its
  // limit), the search from the rows pinned above finds that least error.
  if (drop == -1 && step_answer && velocity_ && release_candidate(rows, side, w.x, false) == -2)
    drop = -2;
  if (drop == -1) return;

  // Primal active set from x: each round either steps toward the least error on the working
  // rows (stopping at the first row in the way, which joins them, so the working rows stay
  // independent) or releases one row by its multiplier. At the velocity level, with a multiplier
  // to go by, the search starts from the level's independent pins on their bounds less that one
  // (fewer rounds to the same least error); otherwise from the rows pinned above alone. An
  // acceleration level keeps the longer road: the checks after its step measure nonlinear rows
  // (the ZMP) at the next state, where another answer of the same least error can fall outside.
  const bool warm = velocity_ && drop >= 0;
  std::size_t kept = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Index k = rows[i];
    char& sd = side[static_cast<std::size_t>(k)];
    const bool independent = next < w.rel_pivot.size() &&
                             w.rel_pivot[next] == static_cast<Index>(i);
    if (independent) ++next;
    bool keep = sd == kHeld;
    if (!keep && warm && independent && static_cast<Index>(i) != drop) {
      keep = std::fabs(y(k) - (sd == kUpper ? hi(k) : lo(k))) <= tol_;
    }
    if (keep) {
      rows[kept++] = k;
    } else {
      sd = kFree;
    }
  }
  rows.resize(kept);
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
    LevelWorkspace& lw = *lw_;
    lw.rel_res = lw.target;
    lw.rel_res.noalias() -= J() * x;
    if (!step_on_freedom_basis(lw.rel_res, p)) {
      MatrixXd& F = w.rel_F;
      if (n_identity_) {
        F.setIdentity(n_, n_);
      } else {
        F = w.N_prev;
      }
      if (rel_rank_ > 0) F.noalias() -= w.rel_Q.leftCols(rel_rank_) * w.rel_Q.leftCols(rel_rank_).transpose();
      LinearAlgebraWorkspace::multiply(J(), F, lw.rel_JF);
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
