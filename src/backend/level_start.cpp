// A level starts from the answer of the levels above; at the first level that is rest, and rows
// that exclude rest (acceleration windows around a moving joint) would stop the level's step at
// once. The level starts instead from a point inside the rows that keeps the meaning of its
// scale: the point reaches s times the level's goal, s as large as a feasibility search finds.
#include "backend/level_start.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/QR>

#include "backend/feasibility.hpp"

namespace soravel::detail {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

bool inside(const VectorXd& y, const VectorXd& lo, const VectorXd& hi, double tol) {
  for (Index k = 0; k < y.size(); ++k) {
    if (!(y(k) >= lo(k) - tol && y(k) <= hi(k) + tol)) return false;
  }
  return true;
}

// The search meets the level's rows only to its tolerance: x moves onto Vr^T x = target exactly
// (Vr orthonormal), a move well inside the margin the rows were drawn in by.
void onto_level_rows(const MatrixXd& Vr, const VectorXd& target, VectorXd& x) {
  x += Vr * (target - Vr.transpose() * x);
}

// Likewise for the equality rows (contacts, locks): the search meets them only to its own
// tolerance, which may exceed the one the point is checked against. x moves onto them by the
// least move, and then onto the level's rows (Vr orthonormal, target its rate) when given.
void onto_equality_rows(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi,
                        const MatrixXd* Vr, const VectorXd* target, VectorXd& x) {
  std::vector<Index> rows;
  for (Index i = 0; i < C.rows(); ++i) {
    if (lo(i) == hi(i)) rows.push_back(i);
  }
  const Index e = static_cast<Index>(rows.size());
  const Index k = Vr != nullptr ? Vr->cols() : 0;
  if (e == 0) return;
  MatrixXd A(e + k, C.cols());
  VectorXd residual(e + k);
  for (Index i = 0; i < e; ++i) {
    const Index row = rows[static_cast<std::size_t>(i)];
    A.row(i) = C.row(row);
    residual(i) = lo(row) - C.row(row).dot(x);
  }
  if (k > 0) {
    A.bottomRows(k) = Vr->transpose();
    residual.tail(k) = *target - Vr->transpose() * x;
  }
  const VectorXd move = A.completeOrthogonalDecomposition().solve(residual);
  if (move.allFinite()) x += move;
}

}  // namespace

VectorXd nearest_on_segment(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi, double tol,
                            const VectorXd& a, const VectorXd& b) {
  const VectorXd ya = C * a;
  const VectorXd yb = C * b;
  double t = 0.0;
  for (Index k = 0; k < ya.size(); ++k) {
    const double d = yb(k) - ya(k);
    if (ya(k) > hi(k) && d < 0.0) t = std::max(t, (hi(k) - ya(k)) / d);
    if (ya(k) < lo(k) && d > 0.0) t = std::max(t, (lo(k) - ya(k)) / d);
  }
  t = std::min(t, 1.0);
  VectorXd x = a + t * (b - a);
  if (!x.allFinite() || !inside(C * x, lo, hi, tol)) return b;
  return x;
}

LevelStart find_level_start(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi,
                            const MatrixXd& Vr, const VectorXd& full_step, bool scaled,
                            const PrioritizedSolveOptions& options) {
  LevelStart start;
  const Index n = C.cols();
  const Index r = C.rows();
  const Index k = Vr.cols();
  const double tol = options.solver_tolerance;
  if (Vr.rows() != n || full_step.size() != n || !full_step.allFinite()) return start;

  // The search may return a point up to a small multiple of its tolerance outside a row: it
  // searches rows drawn in by a margin, so its points meet the caller's rows.
  const double t = std::max(options.solver_tolerance, 1e-12);
  VectorXd lo_in(r), hi_in(r);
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
  const VectorXd reach = Vr.transpose() * full_step;
  VectorXd point;
  FarkasCertificate certificate;

  // The full step. Only a goal the rows cannot serve at all asks why the search found no point.
  {
    MatrixXd A(r + k, n);
    A << C, Vr.transpose();
    VectorXd l(r + k), u(r + k);
    l << lo_in, reach;
    u << hi_in, reach;
    const bool no_goal = k == 0 || !(reach.lpNorm<Eigen::Infinity>() > 0.0);
    const int verdict = certify_hard_constraint_feasibility(A, l, u, options, point, &certificate,
                                                            true, no_goal);
    if (verdict == 0 && point.size() == n &&
        (onto_level_rows(Vr, reach, point), onto_equality_rows(C, lo, hi, &Vr, &reach, point),
         inside(C * point, lo, hi, tol))) {
      start.kind = LevelStartKind::REACHED;
      start.scale = 1.0;
      start.point = nearest_on_segment(C, lo, hi, tol, full_step, point);
      return start;
    }
    // Without a goal no scale changes what the level asks.
    if (verdict == 1 && no_goal) {
      start.kind = LevelStartKind::NO_SCALE;
      scaled = false;
    }
  }

  // Some scale s in [0, 1], as one more variable: Vr^T x - s reach = 0.
  if (scaled) {
    MatrixXd A = MatrixXd::Zero(r + k + 1, n + 1);
    A.topLeftCorner(r, n) = C;
    A.block(r, 0, k, n) = Vr.transpose();
    A.block(r, n, k, 1) = -reach;
    A(r + k, n) = 1.0;
    VectorXd l(r + k + 1), u(r + k + 1);
    l << lo_in, VectorXd::Zero(k), 0.0;
    u << hi_in, VectorXd::Zero(k), 1.0;
    VectorXd z;
    const int verdict =
        certify_hard_constraint_feasibility(A, l, u, options, z, &certificate, true);
    if (verdict == 0 && z.size() == n + 1) {
      const double s = std::min(1.0, std::max(0.0, z(n)));
      point = z.head(n);
      onto_level_rows(Vr, s * reach, point);
      const VectorXd scaled_reach = s * reach;
      onto_equality_rows(C, lo, hi, &Vr, &scaled_reach, point);
      if (inside(C * point, lo, hi, tol)) {
        start.kind = LevelStartKind::PARTIAL;
        start.scale = s;
        start.point = nearest_on_segment(C, lo, hi, tol, s * full_step, point);
        return start;
      }
    }
    if (verdict == 1) start.kind = LevelStartKind::NO_SCALE;
  }

  // The rows alone; drawn in, rows whose bounds others pin exactly in some other way may still
  // admit no point: then as they stand.
  const auto rows_alone = [&](const VectorXd& l, const VectorXd& u) {
    return certify_hard_constraint_feasibility(C, l, u, options, point, nullptr, false, false) == 0 &&
           point.size() == n &&
           (onto_equality_rows(C, lo, hi, nullptr, nullptr, point), inside(C * point, lo, hi, tol));
  };
  if (!rows_alone(lo_in, hi_in) && !rows_alone(lo, hi)) {
    start.kind = LevelStartKind::NONE;
    return start;
  }
  if (start.kind != LevelStartKind::NO_SCALE) start.kind = LevelStartKind::ROWS;
  start.point = nearest_on_segment(C, lo, hi, tol, VectorXd::Zero(n), point);
  return start;
}

}  // namespace soravel::detail
