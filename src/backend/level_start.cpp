// A level starts from the answer of the levels above; at the first level that is rest, and rows
// that exclude rest (acceleration windows around a moving joint) would stop the level's step at
// once. The level starts instead from a point inside the rows that keeps the meaning of its
// scale: the point reaches s times the level's goal, s as large as a feasibility search finds.
#include "backend/level_start.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/QR>

#include "backend/feasibility.hpp"
#include "backend/kernels.hpp"
#include "backend/qr_solve.hpp"

namespace soravel::detail {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// A complete orthogonal decomposition kept with the shape it was made for.
struct ShapedCod {
  Index rows = 0;
  Index cols = 0;
  MatrixXd A;
  VectorXd residual, move, c, y;
  Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod;
};

// The thread's decompositions by shape, shared by the workspaces of every row count: they depend
// on the equality rows and the variables only, so a problem met with another row count
// allocates none. Each use computes before it reads.
ShapedCod& shaped_cod(Index rows, Index cols) {
  thread_local std::vector<std::unique_ptr<ShapedCod>> cods;
  for (const std::unique_ptr<ShapedCod>& slot : cods) {
    if (slot->rows == rows && slot->cols == cols) return *slot;
  }
  if (cods.size() >= 256) cods.clear();
  cods.push_back(std::make_unique<ShapedCod>());
  ShapedCod& slot = *cods.back();
  slot.rows = rows;
  slot.cols = cols;
  slot.A.resize(rows, cols);
  slot.residual.resize(rows);
  slot.cod = Eigen::CompleteOrthogonalDecomposition<MatrixXd>(rows, cols);
  slot.move.resize(cols);
  slot.c.resize(rows);
  slot.y.resize(cols);
  return slot;
}

// The search's buffers, one set per thread: a start found for a problem shape met before
// allocates nothing.
struct LevelStartWorkspace {
  VectorXd lo_in, hi_in, scaled_step, zero, point, z, y, ya, yb, move;
  // Sized by the level's rank (at most n) over storage that only grows.
  VectorXd reach_store, scaled_reach_store, rate_store, gap_store, column_norm_store;
  // The goal test's free direction, goal point and per-row terms.
  VectorXd free_dir, goal_point, side_low, side_high, along, slack_weight;
  // The searches' rows and bounds: the full step's and the scaled one's differ by a row and a
  // column, so their storage only grows.
  GrowingMatrix<MatrixXd> A;
  GrowingMatrix<VectorXd> l, u;
  std::vector<Index> equality_rows;
  // The rows that bounded the optimum of the last full-step search on this shape that found no
  // point (kept_count: that search's row count; -1 none).
  std::vector<Index> kept_rows;
  std::vector<int> kept_sides;
  Index kept_count = -1;

  ShapedCod& cod(Index rows, Index cols) { return shaped_cod(rows, cols); }

  // Buffers of a level start on rows x n with equality_count equality rows, whatever rank the
  // level has.
  void reserve(Index rows, Index n, Index equality_count) {
    for (VectorXd* v :
         {&lo_in, &hi_in, &y, &ya, &yb, &side_low, &side_high, &along, &slack_weight}) {
      if (v->size() != rows) v->resize(rows);
    }
    for (VectorXd* v : {&scaled_step, &zero, &point, &move, &free_dir, &goal_point}) {
      if (v->size() != n) v->resize(n);
    }
    for (VectorXd* v :
         {&reach_store, &scaled_reach_store, &rate_store, &gap_store, &column_norm_store}) {
      if (v->size() < n) v->resize(n);
    }
    if (z.size() != n + 1) z.resize(n + 1);
    A.reserve((rows + n + 1) * (n + 1));
    l.reserve(rows + n + 1);
    u.reserve(rows + n + 1);
    equality_rows.reserve(static_cast<std::size_t>(rows));
    kept_rows.reserve(static_cast<std::size_t>(n + 2));
    kept_sides.reserve(static_cast<std::size_t>(n + 2));
    if (equality_count > 0) {
      for (Index k = 0; k <= n; ++k) cod(equality_count + k, n);
    }
  }
};

// By the rows' shape: problems of several shapes on one thread keep the sizes of each.
LevelStartWorkspace& thread_level_start_workspace(Index rows, Index cols) {
  struct Slot {
    Index rows;
    Index cols;
    std::unique_ptr<LevelStartWorkspace> workspace;
  };
  thread_local std::vector<Slot> slots;
  for (const Slot& slot : slots) {
    if (slot.rows == rows && slot.cols == cols) return *slot.workspace;
  }
  if (slots.size() >= 16) slots.clear();
  slots.push_back(Slot{rows, cols, std::make_unique<LevelStartWorkspace>()});
  return *slots.back().workspace;
}

bool inside(const VectorXd& y, const VectorXd& lo, const VectorXd& hi, double tol) {
  for (Index k = 0; k < y.size(); ++k) {
    if (!(y(k) >= lo(k) - tol && y(k) <= hi(k) + tol)) return false;
  }
  return true;
}

// Whether C x meets the rows; y receives C x.
bool rows_hold(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi, double tol,
               const VectorXd& x, VectorXd& y) {
  y.noalias() = C * x;
  return inside(y, lo, hi, tol);
}

// The search meets the level's rows only to its tolerance: x moves onto Vr^T x = target exactly
// (Vr orthonormal), a move well inside the margin the rows were drawn in by.
void onto_level_rows(LevelStartWorkspace& ws, const MatrixXd& Vr,
                     const Eigen::Ref<const VectorXd>& target, VectorXd& x) {
  const Index k = Vr.cols();
  auto rate = ws.rate_store.head(k);
  auto gap = ws.gap_store.head(k);
  rate.noalias() = Vr.transpose() * x;
  gap = target - rate;
  ws.move.noalias() = Vr * gap;
  x += ws.move;
}

// Likewise for the equality rows (contacts, locks): the search meets them only to its own
// tolerance, which may exceed the one the point is checked against. x moves onto them by the
// least move, and then onto the level's rows (Vr orthonormal, target its rate) when given.
void onto_equality_rows(LevelStartWorkspace& ws, const MatrixXd& C, const VectorXd& lo,
                        const VectorXd& hi, const MatrixXd* Vr,
                        const Eigen::Ref<const VectorXd>* target, VectorXd& x) {
  std::vector<Index>& rows = ws.equality_rows;
  rows.clear();
  for (Index i = 0; i < C.rows(); ++i) {
    if (lo(i) == hi(i)) rows.push_back(i);
  }
  const Index e = static_cast<Index>(rows.size());
  const Index k = Vr != nullptr ? Vr->cols() : 0;
  if (e == 0) return;
  ShapedCod& slot = ws.cod(e + k, C.cols());
  MatrixXd& A = slot.A;
  VectorXd& residual = slot.residual;
  for (Index i = 0; i < e; ++i) {
    const Index row = rows[static_cast<std::size_t>(i)];
    A.row(i) = C.row(row);
    residual(i) = lo(row) - C.row(row).dot(x);
  }
  if (k > 0) {
    A.bottomRows(k) = Vr->transpose();
    auto rate = ws.rate_store.head(k);
    rate.noalias() = Vr->transpose() * x;
    residual.tail(k) = *target - rate;
  }
  slot.cod.compute(A);
  solve_complete_orthogonal(slot.cod, residual, slot.c, slot.y, slot.move);
  if (slot.move.allFinite()) x += slot.move;
}

// nearest_on_segment into out, which may be neither a nor b.
void nearest_on_segment_into(LevelStartWorkspace& ws, const MatrixXd& C, const VectorXd& lo,
                             const VectorXd& hi, double tol, const VectorXd& a,
                             const VectorXd& b, VectorXd& out) {
  ws.ya.noalias() = C * a;
  ws.yb.noalias() = C * b;
  const VectorXd& ya = ws.ya;
  const VectorXd& yb = ws.yb;
  double t = 0.0;
  for (Index k = 0; k < ya.size(); ++k) {
    const double d = yb(k) - ya(k);
    if (ya(k) > hi(k) && d < 0.0) t = std::max(t, (hi(k) - ya(k)) / d);
    if (ya(k) < lo(k) && d > 0.0) t = std::max(t, (lo(k) - ya(k)) / d);
  }
  t = std::min(t, 1.0);
  out = a + t * (b - a);
  if (!out.allFinite() || !rows_hold(C, lo, hi, tol, out, ws.y)) out = b;
}

// Whether the rows lo <= C x <= hi and the level's rows Vr^T x = reach (Vr orthonormal) are
// so far apart that a Phase I search on them must fail: a lower bound on the largest
// normalised violation of every x exceeds the search's acceptance (100 t) with a wide margin.
// Where the level's rows leave at most one free direction (the common case of a 6-row goal
// on 7 joints) the bound is exact for a relaxation of the search's problem and costs a few
// hundred products; with more freedom no verdict (false).
//
// With x within s of every row (normalised), Vr^T x = reach + e with |e_j| <= s |v_j|; on the
// free direction f (unit, orthogonal to Vr), x = Vr (reach + e) + f z, so each row needs
//   lo_i - m_i - s w_i <= g_i z <= hi_i - m_i + s w_i,
// m_i = c_i Vr reach, g_i = c_i f, w_i = |c_i| + sum_j |c_i v_j| |v_j|. Intervals on the line
// meet when every two meet (and a row with g_i = 0 holds by itself), which gives the least s.
bool goal_excluded(LevelStartWorkspace& ws, const MatrixXd& C, const VectorXd& lo,
                   const VectorXd& hi, const MatrixXd& Vr, const Eigen::Ref<const VectorXd>& reach,
                   double t) {
  const Index n = C.cols();
  const Index r = C.rows();
  const Index k = Vr.cols();
  if (k + 1 < n || k > n || k == 0) return false;
  if (!lo.allFinite() || !hi.allFinite() || !reach.allFinite() || !Vr.allFinite()) return false;
  VectorXd& f = ws.free_dir;
  if (k < n) {
    // The axis Vr covers least, less its part in Vr (twice, for orthogonality to roundoff).
    Index axis = 0;
    double least = Vr.row(0).squaredNorm();
    for (Index i = 1; i < n; ++i) {
      const double covered = Vr.row(i).squaredNorm();
      if (covered < least) {
        least = covered;
        axis = i;
      }
    }
    f.setZero();
    f(axis) = 1.0;
    for (int pass = 0; pass < 2; ++pass) {
      auto rate = ws.rate_store.head(k);
      rate.noalias() = Vr.transpose() * f;
      ws.move.noalias() = Vr * rate;
      f -= ws.move;
      const double norm = f.norm();
      if (!(norm > 1e-3)) return false;
      f /= norm;
    }
    auto rate = ws.rate_store.head(k);
    rate.noalias() = Vr.transpose() * f;
    if (!(rate.lpNorm<Eigen::Infinity>() <= 1e-12)) return false;
  }
  ws.goal_point.noalias() = Vr * reach;
  double scale = 1.0;
  for (Index j = 0; j < k; ++j) scale = std::max(scale, std::abs(reach(j)));
  auto column_norm = ws.column_norm_store.head(k);
  for (Index j = 0; j < k; ++j) column_norm(j) = Vr.col(j).norm();
  for (Index i = 0; i < r; ++i) {
    const double norm = C.row(i).norm();
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    double w = norm;
    for (Index j = 0; j < k; ++j) w += std::abs(C.row(i).dot(Vr.col(j))) * column_norm(j);
    const double m = C.row(i).dot(ws.goal_point);
    const double g = k < n ? C.row(i).dot(f) : 0.0;
    // lo - m - s w <= g z <= hi - m + s w, oriented so that along = |g|.
    const double low = lo(i) - m;
    const double high = hi(i) - m;
    ws.side_low(i) = g >= 0.0 ? low : -high;
    ws.side_high(i) = g >= 0.0 ? high : -low;
    ws.along(i) = std::abs(g);
    ws.slack_weight(i) = w;
    scale = std::max({scale, std::abs(lo(i)), std::abs(hi(i)), std::abs(m)});
  }
  double least_violation = 0.0;
  for (Index i = 0; i < r; ++i) {
    const double li = ws.side_low(i);
    const double ai = ws.along(i);
    const double wi = ws.slack_weight(i);
    if (ai == 0.0) {
      least_violation = std::max({least_violation, li / wi, -ws.side_high(i) / wi});
      continue;
    }
    for (Index j = 0; j < r; ++j) {
      const double aj = ws.along(j);
      // z >= (l_i - s w_i) / a_i and z <= (h_j + s w_j) / a_j.
      const double need = li * aj - ws.side_high(j) * ai;
      if (need > 0.0) {
        least_violation = std::max(least_violation, need / (wi * aj + ws.slack_weight(j) * ai));
      }
    }
  }
  if (!std::isfinite(least_violation)) return false;
  return least_violation > 1000.0 * t + 1e-9 * scale;
}

}  // namespace

void reserve_level_start(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi) {
  const Index r = C.rows();
  Index equality_count = 0;
  for (Index i = 0; i < r; ++i) equality_count += lo(i) == hi(i) ? 1 : 0;
  thread_level_start_workspace(r, C.cols()).reserve(r, C.cols(), equality_count);
  // The full step's search has up to r + n rows, the scaled one's one row and variable more.
  reserve_hard_constraint_feasibility(C.cols(), r + C.cols());
  reserve_hard_constraint_feasibility(C.cols() + 1, r + C.cols() + 1);
}

bool level_goal_excluded(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi,
                         const MatrixXd& Vr, const VectorXd& reach,
                         const PrioritizedSolveOptions& options) {
  if (lo.size() != C.rows() || hi.size() != C.rows() || Vr.rows() != C.cols() ||
      reach.size() != Vr.cols()) {
    return false;
  }
  LevelStartWorkspace& ws = thread_level_start_workspace(C.rows(), C.cols());
  ws.reserve(C.rows(), C.cols(), 0);
  return goal_excluded(ws, C, lo, hi, Vr, reach, std::max(options.solver_tolerance, 1e-12));
}

VectorXd nearest_on_segment(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi, double tol,
                            const VectorXd& a, const VectorXd& b) {
  VectorXd x;
  nearest_on_segment_into(thread_level_start_workspace(C.rows(), C.cols()), C, lo, hi, tol, a, b,
                          x);
  return x;
}

void find_level_start(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi,
                      const MatrixXd& Vr, const VectorXd& full_step, bool scaled,
                      const PrioritizedSolveOptions& options, LevelStart& start) {
  LevelStartWorkspace& ws = thread_level_start_workspace(C.rows(), C.cols());
  start.kind = LevelStartKind::NONE;
  start.scale = 0.0;
  start.rows_excluded = false;
  const Index n = C.cols();
  const Index r = C.rows();
  const Index k = Vr.cols();
  const double tol = options.solver_tolerance;
  if (Vr.rows() != n || full_step.size() != n || !full_step.allFinite()) return;

  // The search may return a point up to a small multiple of its tolerance outside a row: it
  // searches rows drawn in by a margin, so its points meet the caller's rows.
  const double t = std::max(options.solver_tolerance, 1e-12);
  Index equality_count = 0;
  for (Index i = 0; i < r; ++i) equality_count += lo(i) == hi(i) ? 1 : 0;
  ws.reserve(r, n, equality_count);
  VectorXd& lo_in = ws.lo_in;
  VectorXd& hi_in = ws.hi_in;
  for (Index i = 0; i < r; ++i) {
    const double margin = std::min(200.0 * t * C.row(i).norm(), 0.5 * (hi(i) - lo(i)));
    lo_in(i) = lo(i) + margin;
    hi_in(i) = hi(i) - margin;
  }
  // A row along an equality row (the same row negated: opposite polygon edges, one held at its
  // braking) may have its bound just where the equality holds it: drawn in, it leaves no point.
  for (Index e = 0; e < r; ++e) {
    if (lo(e) != hi(e)) continue;
    const double ne = C.row(e).norm();
    for (Index i = 0; i < r; ++i) {
      if (i == e || lo(i) == hi(i)) continue;
      if (std::abs(C.row(i).dot(C.row(e))) >= (1.0 - 1e-12) * C.row(i).norm() * ne) {
        lo_in(i) = lo(i);
        hi_in(i) = hi(i);
      }
    }
  }
  const Eigen::Ref<const VectorXd> reach = ws.reach_store.head(k);
  ws.reach_store.head(k).noalias() = Vr.transpose() * full_step;
  VectorXd& point = ws.point;

  // The full step. Only a goal the rows cannot serve at all asks why the search found no point.
  {
    auto& A = ws.A.shape(r + k, n);
    A << C, Vr.transpose();
    auto& l = ws.l.shape(r + k);
    auto& u = ws.u.shape(r + k);
    l << lo_in, reach;
    u << hi_in, reach;
    const bool no_goal = k == 0 || !(reach.lpNorm<Eigen::Infinity>() > 0.0);
    // A goal far outside the rows fails the search at its optimum, after a dozen
    // factorisations; the bound says so at once. So do the rows that bounded the last such
    // optimum, weighted again on these rows (a control loop meets the same conflict cycle
    // after cycle): only a point would change what follows.
    int verdict = 2;
    if (no_goal || !(goal_excluded(ws, C, lo_in, hi_in, Vr, reach, t) ||
                     (ws.kept_count == r + k &&
                      rows_exclude_search_point(A, l, u, options, ws.kept_rows, ws.kept_sides)))) {
      verdict = certify_hard_constraint_feasibility(A, l, u, options, point, nullptr, true,
                                                    no_goal);
      last_optimum_rows(ws.kept_rows, ws.kept_sides);
      ws.kept_count = ws.kept_rows.empty() ? -1 : r + k;
    }
    if (verdict == 0 && point.size() == n &&
        (onto_level_rows(ws, Vr, reach, point),
         onto_equality_rows(ws, C, lo, hi, &Vr, &reach, point),
         rows_hold(C, lo, hi, tol, point, ws.y))) {
      start.kind = LevelStartKind::REACHED;
      start.scale = 1.0;
      nearest_on_segment_into(ws, C, lo, hi, tol, full_step, point, start.point);
      return;
    }
    // Without a goal no scale changes what the level asks.
    if (verdict == 1 && no_goal) {
      start.kind = LevelStartKind::NO_SCALE;
      scaled = false;
    }
  }

  // Some scale s in [0, 1], as one more variable: Vr^T x - s reach = 0.
  if (scaled) {
    auto& A = ws.A.shape(r + k + 1, n + 1);
    A.setZero();
    A.topLeftCorner(r, n) = C;
    A.block(r, 0, k, n) = Vr.transpose();
    A.block(r, n, k, 1) = -reach;
    A(r + k, n) = 1.0;
    auto& l = ws.l.shape(r + k + 1);
    auto& u = ws.u.shape(r + k + 1);
    l << lo_in, VectorXd::Zero(k), 0.0;
    u << hi_in, VectorXd::Zero(k), 1.0;
    VectorXd& z = ws.z;
    const int verdict = certify_hard_constraint_feasibility(A, l, u, options, z, nullptr, true);
    if (verdict == 0 && z.size() == n + 1) {
      const double s = std::min(1.0, std::max(0.0, z(n)));
      point = z.head(n);
      auto scaled_reach_block = ws.scaled_reach_store.head(k);
      scaled_reach_block = s * reach;
      const Eigen::Ref<const VectorXd> scaled_reach = scaled_reach_block;
      onto_level_rows(ws, Vr, scaled_reach, point);
      onto_equality_rows(ws, C, lo, hi, &Vr, &scaled_reach, point);
      if (rows_hold(C, lo, hi, tol, point, ws.y)) {
        start.kind = LevelStartKind::PARTIAL;
        start.scale = s;
        ws.scaled_step = s * full_step;
        nearest_on_segment_into(ws, C, lo, hi, tol, ws.scaled_step, point, start.point);
        return;
      }
    }
    if (verdict == 1) start.kind = LevelStartKind::NO_SCALE;
  }

  // The rows alone; drawn in, rows whose bounds others pin exactly in some other way may still
  // admit no point: then as they stand. That search is the Phase I on the rows themselves, and
  // where it finds no point its verdict is asked for as well (the same search to its optimum).
  const auto rows_alone = [&](const VectorXd& lower, const VectorXd& upper, bool as_they_stand) {
    const int verdict = certify_hard_constraint_feasibility(C, lower, upper, options, point,
                                                            nullptr, as_they_stand, as_they_stand);
    if (as_they_stand && verdict == 1 && last_certificate_excludes_rows(C, lower, upper, tol)) {
      start.rows_excluded = true;
    }
    return verdict == 0 && point.size() == n &&
           (onto_equality_rows(ws, C, lo, hi, nullptr, nullptr, point),
            rows_hold(C, lo, hi, tol, point, ws.y));
  };
  if (!rows_alone(lo_in, hi_in, false) && !rows_alone(lo, hi, true)) {
    start.kind = LevelStartKind::NONE;
    return;
  }
  if (start.kind != LevelStartKind::NO_SCALE) start.kind = LevelStartKind::ROWS;
  ws.zero.setZero(n);
  nearest_on_segment_into(ws, C, lo, hi, tol, ws.zero, point, start.point);
}

}  // namespace soravel::detail
