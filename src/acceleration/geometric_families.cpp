#include "acceleration/geometric_families.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "acceleration/solve_results.hpp"
#include "acceleration/solve_road.hpp"
#include "acceleration/torso_pose_bound_family.hpp"
#include "soravel/model.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

template <typename Family>
bool take(AccelerationSolveRoad& road, Family& family, RowFamilySlotIndex slot) {
  if (family.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(family.status), std::move(family.message));
  }
  road.row_families[slot] =
      RowFamilySlot{&family.rows, static_cast<Eigen::Index>(family.row_count)};
  road.geometric.any = true;
  return true;
}

// Tightening of the rows of a failed check for the one re-solve: the failure's measured excess,
// half again, plus a hair. Returns whether any row changed.
constexpr double kResolveFactor = 1.5;
constexpr double kResolveHair = 1e-9;
// The share of a rate the rows reach that the acceptance asks for (the rows' reserve).
constexpr double kKeepShare = 1.0 - kShapedRateAccelerationReserve;

// Whether some s meets lo <= W s + c <= up, each side within a hair; W has at most two columns.
// Inactive sides are infinite. The half-planes are written into a and b, kept by the caller.
bool slabs_meet(const Eigen::MatrixXd& W, const Eigen::VectorXd& c, const Eigen::VectorXd& lo,
                const Eigen::VectorXd& up, std::vector<Eigen::Vector2d>& a, std::vector<double>& b) {
  // As half-planes a . s <= b.
  a.clear();
  b.clear();
  const Eigen::Index r = W.cols();
  for (Eigen::Index k = 0; k < W.rows(); ++k) {
    Eigen::Vector2d w = Eigen::Vector2d::Zero();
    w.head(r) = W.row(k).transpose();
    if (std::isfinite(up[k])) {
      a.push_back(w);
      b.push_back(up[k] - c[k]);
    }
    if (std::isfinite(lo[k])) {
      a.push_back(-w);
      b.push_back(c[k] - lo[k]);
    }
  }
  // A box far beyond every row, so that a region that is not empty has corners even where a
  // side is inactive.
  if (r == 2) {
    double far = 1.0;
    for (const double x : b) far = std::max(far, std::abs(x));
    far *= 1e6;
    for (const Eigen::Vector2d& e : {Eigen::Vector2d(1.0, 0.0), Eigen::Vector2d(0.0, 1.0)}) {
      a.push_back(e);
      b.push_back(far);
      a.push_back(-e);
      b.push_back(far);
    }
  }
  const auto hair = [](double x) { return 1e-12 * (1.0 + std::abs(x)); };
  const auto holds = [&](const Eigen::Vector2d& s) {
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (a[k].dot(s) > b[k] + hair(b[k])) return false;
    }
    return true;
  };
  if (r == 0) return holds(Eigen::Vector2d::Zero());
  if (r == 1) {
    double from = -std::numeric_limits<double>::infinity(), to = -from;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (a[k].x() > 0.0) {
        to = std::min(to, b[k] / a[k].x());
      } else if (a[k].x() < 0.0) {
        from = std::max(from, b[k] / a[k].x());
      } else if (b[k] < -hair(b[k])) {
        return false;
      }
    }
    return from <= to + hair(to);
  }
  // A region that is not empty has a corner where two of the lines cross.
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t k = i + 1; k < a.size(); ++k) {
      Eigen::Matrix2d M;
      M << a[i].transpose(), a[k].transpose();
      const double det = M.determinant();
      if (!(std::abs(det) > 1e-12 * a[i].norm() * a[k].norm())) continue;
      if (holds(M.inverse() * Eigen::Vector2d(b[i], b[k]))) return true;
    }
  }
  return false;
}

// The m edge rows as slabs W s + c (into s.W and s.c) over the planar CoM acceleration they
// share; false where they share none.
bool share_planar_acceleration(const PreparedComSupportPolygonConstraint& p,
                               const AffineAccelerationConstraint& rows, Eigen::Index m,
                               ComRowTighteningScratch& s) {
  const Eigen::MatrixXd& N = p.geometry.normals;
  const auto edge_matrix = rows.coefficient_matrix.topRows(m);
  const auto edge_bias = rows.affine_bias.head(m);
  // The planar CoM acceleration the rows share, A = J ddq + d, and the directions ddq moves it in.
  // Each product is formed in kept storage before it is used: inside a larger expression it
  // would be evaluated into a temporary.
  const Eigen::Matrix2d NtN = N.transpose() * N;
  const Eigen::LDLT<Eigen::Matrix2d> normal(NtN);
  s.NtC.noalias() = N.transpose() * edge_matrix;
  s.J = normal.solve(s.NtC);
  const Eigen::MatrixXd& J = s.J;
  const Eigen::Vector2d Ntb = N.transpose() * edge_bias;
  const Eigen::Vector2d d = normal.solve(Ntb);
  const double scale = edge_matrix.norm() + edge_bias.norm() + 1.0;
  if (!J.allFinite() || !d.allFinite()) return false;
  s.NJ.noalias() = N * J;
  s.Nd.noalias() = N * d;
  if ((s.NJ - edge_matrix).norm() > 1e-9 * scale || (s.Nd - edge_bias).norm() > 1e-9 * scale) {
    return false;
  }
  Eigen::Matrix2d JJt;
  JJt.noalias() = J * J.transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> range(JJt);
  const Eigen::Vector2d ev = range.eigenvalues();
  const double top = std::max(ev.maxCoeff(), 0.0);
  Eigen::Index kept = 0;
  for (int k = 1; k >= 0; --k) kept += top > 0.0 && ev[k] > 1e-14 * top ? 1 : 0;
  s.U.resize(2, kept);
  for (int k = 1, col = 0; k >= 0; --k) {
    if (top > 0.0 && ev[k] > 1e-14 * top) s.U.col(col++) = range.eigenvectors().col(k);
  }
  s.W.noalias() = N * s.U;
  s.c.noalias() = N * d;
  return true;
}

// The m edge rows' sides (an inactive one infinite) into s.lo and s.up, the lower ones raised to
// what is wanted, and into s.ceiling the upper ones an outside edge may ease to: at most rest.
void outside_recovery_sides(const PreparedComSupportPolygonConstraint& p,
                            const AffineAccelerationConstraint& rows, Eigen::Index m,
                            const std::vector<std::pair<Eigen::Index, double>>& wanted_lower,
                            double dt, ComRowTighteningScratch& s) {
  const auto side = [&](const std::vector<bool>& active, Eigen::Index k) {
    return active.empty() || active[static_cast<std::size_t>(k)];
  };
  const double inf = std::numeric_limits<double>::infinity();
  Eigen::VectorXd& lo = s.lo;
  Eigen::VectorXd& up = s.up;
  Eigen::VectorXd& ceiling = s.ceiling;
  lo.resize(m);
  up.resize(m);
  ceiling.resize(m);
  for (Eigen::Index k = 0; k < m; ++k) {
    lo[k] = side(rows.lower_bound_active, k) ? rows.lower_bounds[k] : -inf;
    up[k] = side(rows.upper_bound_active, k) ? rows.upper_bounds[k] : inf;
    ceiling[k] = up[k];
  }
  for (const auto& [k, bound] : wanted_lower) lo[k] = std::max(lo[k], bound);
  for (const int e : p.outside_edges) {
    const StateBoxRowInput& R = p.box.input_rows[static_cast<std::size_t>(e)];
    // Non-worsening: the edge's rate after the step at most zero, within the row's acceleration.
    const double rest = std::min(R.acceleration_upper, -R.rate / dt);
    if (std::isfinite(rest)) ceiling[e] = std::max(up[e], rest);
  }
}

// The outside edges' recovery demands, eased where the tightened rows left no acceleration that
// meets them all: every polygon row bounds the same planar CoM acceleration, so a row tightened
// against the curvature of the step (an opposite edge's above all) can cross what an outside
// edge asks. Each demand is eased by the same share toward non-worsening (the edge ends the step
// at rest or moving in), just as far as the rows meet again in the plane; the acceptance then
// holds the step to the eased recovery rate.
enum class Easing { kNone, kEased, kBeyondRest };
Easing ease_outside_recovery(PreparedComSupportPolygonConstraint& p, AffineAccelerationConstraint& rows,
                           const std::vector<std::pair<Eigen::Index, double>>& wanted_lower,
                           double dt, ComRowTighteningScratch& s) {
  // The edge rows come first; rows of the step's path after them do not enter the easing.
  const Eigen::MatrixXd& N = p.geometry.normals;
  const Eigen::Index m = N.rows();
  if (p.outside_edges.empty() || rows.coefficient_matrix.rows() < m || N.cols() != 2 ||
      static_cast<Eigen::Index>(p.box.input_rows.size()) != m || p.recovery_rates.size() != m) {
    return Easing::kNone;
  }
  if (!share_planar_acceleration(p, rows, m, s)) return Easing::kNone;
  const Eigen::MatrixXd& W = s.W;
  const Eigen::VectorXd& c = s.c;
  outside_recovery_sides(p, rows, m, wanted_lower, dt, s);
  const Eigen::VectorXd& lo = s.lo;
  const Eigen::VectorXd& up = s.up;
  const Eigen::VectorXd& ceiling = s.ceiling;
  const auto eased = [&](double share) -> const Eigen::VectorXd& {
    s.eased = up + share * (ceiling - up);
    return s.eased;
  };
  const auto meet = [&](const Eigen::VectorXd& upper) {
    return slabs_meet(W, c, lo, upper, s.normals, s.offsets);
  };
  if (meet(up)) return Easing::kNone;
  if (!meet(ceiling)) return Easing::kBeyondRest;
  double from = 0.0, to = 1.0;
  for (int k = 0; k < 40; ++k) {
    const double mid = 0.5 * (from + to);
    (meet(eased(mid)) ? to : from) = mid;
  }
  // A tenth of the room left toward rest on top, so that the rows do not meet in one point only.
  const Eigen::VectorXd& bound = eased(to + 0.1 * (1.0 - to));
  for (const int e : p.outside_edges) {
    const std::size_t k = static_cast<std::size_t>(e);
    const double u = std::min(ceiling[e], bound[e] + kResolveHair);
    if (!(u > rows.upper_bounds[e])) continue;
    rows.upper_bounds[e] = u;
    // The linear rate after the step at the eased bound, less the rows' reserve.
    const double reach = -(p.box.input_rows[k].rate + dt * u);
    p.recovery_rates[e] = std::clamp(kKeepShare * reach, 0.0, p.recovery_rates[e]);
  }
  for (const auto& [k, b] : wanted_lower) {
    if (b <= rows.upper_bounds[k]) rows.lower_bounds[k] = std::max(rows.lower_bounds[k], b);
  }
  return Easing::kEased;
}

// The edges' accelerations along the step, as rows linearized about the failed answer at the
// middle and the end of the step, and where the path broke the limit most when that is neither
// (into the scratch's path rows, in that order). Moving the start's bound in by what the path
// broke asks the start for what the end needs: with the joints fast near a singular pose the
// CoM's acceleration changes over a 10 ms step by 0.025 to 0.2 m/s^2 (the biped's limit is
// 0.1), and that crossed another row's braking demand while steps whose path stays within
// existed. The path also bends within the step: it broke the limit a quarter of the way in
// while its middle and end met their rows, and re-solves on those alone gave the same answer
// again. False where the path cannot be evaluated.
bool form_com_path_rows(AccelerationSolveRoad& road, const PreparedComSupportPolygonConstraint& p,
                        const Eigen::VectorXd& ddq) {
  const Eigen::Index edges = p.geometry.normals.rows();
  const Eigen::Index nv = road.ddq.size();
  ComSupportPolygonScratch& scratch = road.geometric.com_support_polygon_scratch;
  const double dt = road.dt;
  const double worst = scratch.excess.acceleration_time;
  const double apart = 1e-3 * dt;  // sample times are whole sixteenths of the step
  const bool elsewhere =
      worst > 0.0 && std::abs(worst - 0.5 * dt) > apart && std::abs(worst - dt) > apart;
  const double times[3] = {0.5 * dt, dt, worst};
  const int count = elsewhere ? 3 : 2;
  // The storage keeps the most rows met: the count changes from one failed step to the next.
  Eigen::MatrixXd& rows = scratch.path_rows;
  Eigen::VectorXd& bias = scratch.path_bias;
  scratch.path_row_count = count * edges;
  if (rows.rows() < scratch.path_row_count || rows.cols() != nv) rows.resize(3 * edges, nv);
  if (bias.size() < scratch.path_row_count) bias.resize(3 * edges);
  for (int k = 0; k < count; ++k) {
    try {
      rigid_body::Data& data = reusable_workspace(road.model, road.levels.state_workspace);
      linearize_com_path_edge_accelerations(p, road.model, data, road.q, road.dq, ddq,
                                            times[k], scratch, rows.middleRows(k * edges, edges),
                                            bias.segment(k * edges, edges));
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

// A record of the pool with `count` rows of `cols` columns, or one that takes that count: a new
// one while the pool is small, else the first.
AffineAccelerationConstraint& kept_record(std::vector<AffineAccelerationConstraint>& pool,
                                          Eigen::Index count, Eigen::Index cols) {
  for (AffineAccelerationConstraint& r : pool) {
    if (r.coefficient_matrix.rows() == count && r.coefficient_matrix.cols() == cols) return r;
  }
  // Five re-solves adding two or three sets of path rows each reach at most 16 counts.
  constexpr std::size_t kKeptCounts = 16;
  if (pool.size() < kKeptCounts) return pool.emplace_back();
  return pool.front();
}

// The scratch's path rows put after the rows of constraint j, within the rows' acceleration
// limits, and the family's row count with them. The rows are written into a kept record of
// the new count, which then takes the place of the old one (kept in its turn).
void append_com_path_rows(AccelerationSolveRoad& road, std::size_t j) {
  PreparedComSupportPolygonFamily& family = road.geometric.com_support_polygon;
  AffineAccelerationConstraint& rows = family.rows[j];
  ComSupportPolygonScratch& scratch = road.geometric.com_support_polygon_scratch;
  const Eigen::Index added = scratch.path_row_count;
  const Eigen::Index m = rows.coefficient_matrix.rows();
  const Eigen::Index cols = rows.coefficient_matrix.cols();
  const double limit = kKeepShare * family.prepared[j].constraint.policy.acceleration_limit;
  AffineAccelerationConstraint& grown = kept_record(scratch.kept_rows, m + added, cols);
  grown.source_id = rows.source_id;
  grown.coefficient_matrix.resize(m + added, cols);
  grown.coefficient_matrix.topRows(m) = rows.coefficient_matrix;
  grown.coefficient_matrix.bottomRows(added) = scratch.path_rows.topRows(added);
  grown.affine_bias.resize(m + added);
  grown.affine_bias.head(m) = rows.affine_bias;
  grown.affine_bias.tail(added) = scratch.path_bias.head(added);
  grown.lower_bounds.resize(m + added);
  grown.lower_bounds.head(m) = rows.lower_bounds;
  grown.lower_bounds.tail(added).setConstant(-limit);
  grown.upper_bounds.resize(m + added);
  grown.upper_bounds.head(m) = rows.upper_bounds;
  grown.upper_bounds.tail(added).setConstant(limit);
  grown.lower_bound_active = rows.lower_bound_active;
  grown.upper_bound_active = rows.upper_bound_active;
  for (std::vector<bool>* active : {&grown.lower_bound_active, &grown.upper_bound_active}) {
    if (!active->empty()) active->resize(static_cast<std::size_t>(m + added), true);
  }
  std::swap(rows, grown);
  family.row_count += added;
  road.row_families[kComSupportPolygonSlot].row_count = family.row_count;
}

// The answers the backend left after each level above the last, put onto the joint box as the
// accepted answer is (see acceptance.cpp), so that the first level's is the very answer a solve
// without the levels below would check; null where it left none (a single level).
std::vector<Eigen::VectorXd>* level_answers_on_box(AccelerationSolveRoad& road) {
  std::vector<Eigen::VectorXd>& answers = road.levels.level_answers;
  const Eigen::Index nv = road.ddq.size();
  if (road.levels.goals.size() < 2 || answers.size() != road.levels.goals.size()) return nullptr;
  for (const Eigen::VectorXd& answer : answers) {
    if (answer.size() != nv || !answer.allFinite()) return nullptr;
  }
  for (std::size_t k = 0; k + 1 < answers.size(); ++k) {
    Eigen::VectorXd& answer = answers[k];
    for (Eigen::Index i = 0; i < nv; ++i) {
      answer[i] = std::min(std::max(answer[i], road.joint_interval.lower[i]), road.joint_interval.upper[i]);
    }
  }
  return &answers;
}

// Every side of the first `count` rows that the tightening moved inward past the kept answer's
// value goes back to that value, never beyond the scratch's bound before the tightening. The
// values are written into the scratch's kept vector.
void keep_answer_within(AffineAccelerationConstraint& rows, const Eigen::VectorXd& keep,
                        Eigen::Index count, ComRowTighteningScratch& s) {
  if (keep.size() != rows.coefficient_matrix.cols() || rows.coefficient_matrix.rows() < count ||
      rows.lower_bounds.size() < count || rows.upper_bounds.size() < count ||
      s.lower_before.size() < count || s.upper_before.size() < count) {
    return;
  }
  auto value = s.linear.head(count);
  value.noalias() = rows.coefficient_matrix.topRows(count) * keep;
  value += rows.affine_bias.head(count);
  for (Eigen::Index i = 0; i < count; ++i) {
    if (rows.upper_bounds[i] < value[i]) {
      rows.upper_bounds[i] = std::min(value[i], s.upper_before[i]);
    }
    if (rows.lower_bounds[i] > value[i]) {
      rows.lower_bounds[i] = std::max(value[i], s.lower_before[i]);
    }
  }
}

// The path excess of constraint j's answer `ddq` into the scratch; false when it cannot be
// measured.
bool measure_path_excess(AccelerationSolveRoad& road, PreparedComSupportPolygonConstraint& p,
                         const Eigen::VectorXd& ddq, ComSupportPolygonScratch& scratch) {
  try {
    measure_com_support_polygon_path_excess(
        p, road.model, road.q, road.dq, ddq, road.dt,
        reusable_workspace(road.model, road.levels.state_workspace), scratch);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The path's accelerations get rows of their own; where those cannot be formed, their excess
// moves the bounds of the start as the other excesses do. Returns whether the rows were formed.
bool form_path_rows_or_fold_excess(AccelerationSolveRoad& road,
                                   PreparedComSupportPolygonConstraint& p,
                                   const Eigen::VectorXd& ddq, ComPathExcess& excess) {
  const bool path_rows =
      ((excess.acceleration_upper.array() > 0.0).any() ||
       (excess.acceleration_lower.array() > 0.0).any()) &&
      form_com_path_rows(road, p, ddq);
  if (!path_rows) {
    excess.upper = excess.upper.cwiseMax(excess.acceleration_upper);
    excess.lower = excess.lower.cwiseMax(excess.acceleration_lower);
  }
  return path_rows;
}

// The rows' values under the failed ddq and their bounds before the tightening, into the
// scratch's kept vectors, which only grow: a re-solve's rows carry the path rows of the one
// before.
void keep_rows_before(const AffineAccelerationConstraint& rows, const Eigen::VectorXd& ddq,
                      Eigen::Index m, Eigen::Index ml, Eigen::Index mu,
                      ComRowTighteningScratch& s) {
  if (s.linear.size() < m) s.linear.resize(m);
  if (s.lower_before.size() < ml) s.lower_before.resize(ml);
  if (s.upper_before.size() < mu) s.upper_before.resize(mu);
  auto linear = s.linear.head(m);
  linear.noalias() = rows.coefficient_matrix * ddq;
  linear += rows.affine_bias;
  s.lower_before.head(ml) = rows.lower_bounds;
  s.upper_before.head(mu) = rows.upper_bounds;
}

// Each side with an excess moved inward from the row's value under the failed ddq (kept in the
// scratch by keep_rows_before), which need not lie on the bound when the excess comes from the
// true path alone. A side that would cross the other is left alone: the backend refuses crossed
// rows. An outside edge's lower side that would cross its recovery demand goes to the scratch's
// wanted_lower, for easing that demand. Returns whether a side moved.
bool move_sides_inward(const PreparedComSupportPolygonConstraint& p,
                       AffineAccelerationConstraint& rows, const ComPathExcess& excess,
                       Eigen::Index m, ComRowTighteningScratch& s) {
  bool changed = false;
  auto linear = s.linear.head(m);
  std::vector<std::pair<Eigen::Index, double>>& wanted_lower = s.wanted_lower;
  wanted_lower.clear();
  for (Eigen::Index i = 0; i < excess.upper.size() && i < rows.upper_bounds.size(); ++i) {
    const bool inside = !(p.edge_slacks[i] < -p.constraint.policy.boundary_epsilon);
    if (excess.upper[i] > 0.0) {
      double bound = std::min(rows.upper_bounds[i], linear[i]) - kResolveFactor * excess.upper[i] -
                     kResolveHair;
      // The excess of an inside edge's end speed counts no distance the harder braking gains, so
      // it can ask more than the lower side leaves: then most of the room that is left.
      const double room = rows.upper_bounds[i] - rows.lower_bounds[i];
      if (inside && std::isfinite(bound) && bound < rows.lower_bounds[i] && room > 0.0) {
        bound = rows.lower_bounds[i] + 0.1 * room;
      }
      if (std::isfinite(bound) && bound >= rows.lower_bounds[i]) {
        rows.upper_bounds[i] = bound;
        changed = true;
      }
    }
    if (excess.lower[i] > 0.0) {
      const double bound = std::max(rows.lower_bounds[i], linear[i]) + kResolveFactor * excess.lower[i] +
                           kResolveHair;
      if (std::isfinite(bound) && bound <= rows.upper_bounds[i]) {
        rows.lower_bounds[i] = bound;
        changed = true;
      } else if (std::isfinite(bound) && p.edge_slacks[i] < -p.constraint.policy.boundary_epsilon) {
        wanted_lower.emplace_back(i, bound);
      }
    }
  }
  return changed;
}

// Whether to re-solve after the easing of the outside recovery, given whether a side moved.
bool resolve_after_easing(AccelerationSolveRoad& road, AffineAccelerationConstraint& rows,
                          Easing easing, Eigen::Index ml, Eigen::Index mu,
                          const ComRowTighteningScratch& s, bool changed) {
  switch (easing) {
    case Easing::kEased:
      return true;
    case Easing::kBeyondRest:
      // The curvature of this step alone ruled out even rest for an outside edge: it grows with
      // the square of the joint accelerations, so the re-solve searches half the joint box
      // instead, its rows as they were before this round.
      rows.lower_bounds = s.lower_before.head(ml);
      rows.upper_bounds = s.upper_before.head(mu);
      road.geometric.box_share *= 0.5;
      return true;
    case Easing::kNone:
      break;
  }
  return changed;
}

// The rows of constraint j tightened by what the failed answer `ddq` broke, for the re-solve;
// where `keep` is given, no side moves past that answer's value. Returns whether to re-solve.
bool tighten_com_rows(AccelerationSolveRoad& road, std::size_t j, const Eigen::VectorXd& ddq,
                      const Eigen::VectorXd* keep) {
  PreparedComSupportPolygonConstraint& p = road.geometric.com_support_polygon.prepared[j];
  AffineAccelerationConstraint& rows = road.geometric.com_support_polygon.rows[j];
  ComSupportPolygonScratch& scratch = road.geometric.com_support_polygon_scratch;
  ComRowTighteningScratch& s = scratch.tightening;
  if (!measure_path_excess(road, p, ddq, scratch)) return false;
  ComPathExcess& excess = scratch.excess;
  if (rows.coefficient_matrix.cols() != road.ddq.size() ||
      rows.affine_bias.size() != rows.coefficient_matrix.rows()) {
    return false;
  }
  const bool path_rows = form_path_rows_or_fold_excess(road, p, ddq, excess);
  const Eigen::Index m = rows.coefficient_matrix.rows();
  const Eigen::Index ml = rows.lower_bounds.size(), mu = rows.upper_bounds.size();
  keep_rows_before(rows, ddq, m, ml, mu, s);
  bool changed = move_sides_inward(p, rows, excess, m, s);
  const Easing easing = ease_outside_recovery(p, rows, s.wanted_lower, road.dt, s);
  if (path_rows && easing != Easing::kBeyondRest) {
    append_com_path_rows(road, j);
    changed = true;
  }
  // The rows there before keep the kept answer (the edge rows hold what the levels above it
  // achieve). The rows the path adds stand at their limit: widened to the kept answer's value
  // they let the levels below break the path as much again (the biped example's loop under drawn
  // postures was refused up to 40 cycles earlier), and the levels above find their rate within
  // them in the freedom they have (it never moved in those loops).
  if (keep && easing != Easing::kBeyondRest) {
    keep_answer_within(rows, *keep, std::min({m, ml, mu}), s);
  }
  return resolve_after_easing(road, rows, easing, ml, mu, s, changed);
}

// Rows whose point left the polygon at the next state: the gap between the point of the rows
// and the point of the true next state, taken off the row's own bound (`offsets`, before any
// tightening: a later re-solve measures its gap against that bound too).
bool tighten_half_planes(AffineAccelerationConstraint& rows, Eigen::Index first_plane,
                         const Eigen::VectorXd& ddq, const Eigen::VectorXd& slacks,
                         double scale, const Eigen::VectorXd& offsets) {
  if (slacks.size() + first_plane != rows.coefficient_matrix.rows() || !slacks.allFinite() ||
      offsets.size() != slacks.size() || !offsets.allFinite() || !std::isfinite(scale)) {
    return false;
  }
  const Eigen::VectorXd linear = rows.coefficient_matrix * ddq + rows.affine_bias;
  bool changed = false;
  for (Eigen::Index i = 0; i < slacks.size(); ++i) {
    if (slacks[i] >= 0.0) continue;
    const Eigen::Index r = first_plane + i;
    const double gap = offsets[i] - slacks[i] * scale - linear[r];
    if (!(gap > 0.0) || !std::isfinite(gap)) continue;
    const double bound = offsets[i] - kResolveFactor * gap - kResolveHair;
    if (!(bound < rows.upper_bounds[r])) continue;
    rows.upper_bounds[r] = bound;
    changed = true;
  }
  return changed;
}

// A row whose step broke its limits along the true path: its side moved inward from the row's
// acceleration under the failed ddq by the excess, half again, plus a hair. A side that would
// cross the other is left alone. The excess names the first rows (the axis rows; rows after
// them, as the torso bound's shared braking rows, are left alone).
bool tighten_scalar_rows(AccelerationSolveRoad& road, const RowPathExcess& excess,
                         AffineAccelerationConstraint& rows) {
  if (excess.upper.size() > rows.coefficient_matrix.rows() ||
      excess.lower.size() != excess.upper.size() ||
      rows.affine_bias.size() != rows.coefficient_matrix.rows() ||
      rows.coefficient_matrix.cols() != road.ddq.size()) {
    return false;
  }
  // The product first: in one expression it would be evaluated into a temporary. The kept
  // vector only grows, so that families of different row counts share it.
  Eigen::VectorXd& kept = road.geometric.failed_row_values;
  const Eigen::Index m = rows.coefficient_matrix.rows();
  if (kept.size() < m) kept.resize(m);
  auto linear = kept.head(m);
  linear.noalias() = rows.coefficient_matrix * road.ddq;
  linear += rows.affine_bias;
  bool changed = false;
  for (Eigen::Index i = 0; i < excess.upper.size(); ++i) {
    if (excess.upper[i] > 0.0) {
      const double bound = linear[i] - kResolveFactor * excess.upper[i] - kResolveHair;
      if (std::isfinite(bound) && bound < rows.upper_bounds[i] && bound >= rows.lower_bounds[i]) {
        rows.upper_bounds[i] = bound;
        changed = true;
      }
    }
    if (excess.lower[i] > 0.0) {
      const double bound = linear[i] + kResolveFactor * excess.lower[i] + kResolveHair;
      if (std::isfinite(bound) && bound > rows.lower_bounds[i] && bound <= rows.upper_bounds[i]) {
        rows.lower_bounds[i] = bound;
        changed = true;
      }
    }
  }
  return changed;
}

bool tighten_scalar_rows(AccelerationSolveRoad& road, const std::function<RowPathExcess()>& measure,
                         AffineAccelerationConstraint& rows) {
  RowPathExcess excess;
  try {
    excess = measure();
  } catch (const std::exception&) {
    return false;
  }
  return tighten_scalar_rows(road, excess, rows);
}

}  // namespace

PreparedTightPointFamily prepare_tight_point_family(
    const RobotModel& model, const std::vector<TightPointAccelerationConstraint>& constraints,
    double dt, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& registry) {
  return prepare_geometric_family<PreparedTightPointConstraint>(
      constraints, kTightPointLabel, registry,
      [&](const TightPointAccelerationConstraint& c) {
        return prepare_tight_point_constraint(c, model, dt, lower, upper);
      },
      [](const PreparedTightPointConstraint& p) -> const AffineAccelerationConstraint& {
        return p.scalar_constraint.state_box.constraint;
      });
}

PreparedRelativePoseFamily prepare_relative_pose_family(
    const RobotModel& model, const std::vector<RelativePoseAccelerationConstraint>& constraints,
    double dt, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& registry) {
  return prepare_geometric_family<PreparedRelativePoseConstraint>(
      constraints, kRelativePoseLabel, registry,
      [&](const RelativePoseAccelerationConstraint& c) {
        return prepare_relative_pose_constraint(c, model, dt, lower, upper);
      },
      [](const PreparedRelativePoseConstraint& p) -> const AffineAccelerationConstraint& {
        return p.scalar_constraint.state_box.constraint;
      });
}

void prepare_com_support_polygon_family(
    const RobotModel& model, const std::vector<ComSupportPolygonAccelerationConstraint>& constraints,
    double dt, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& registry, PreparedComSupportPolygonFamily& family,
    ComSupportPolygonScratch& scratch) {
  static const std::string kLabel = kComSupportPolygonLabel;  // built once, not at every solve
  family.status = 0;
  family.message.clear();
  family.row_count = 0;
  // Entry j is written over the kept entry j, which keeps the hull of its polygon.
  if (family.prepared.size() > constraints.size()) family.prepared.resize(constraints.size());
  family.rows.resize(constraints.size());
  for (std::size_t j = 0; j < constraints.size(); ++j) {
    const ComSupportPolygonAccelerationConstraint& c = constraints[j];
    if (!register_source_id(kLabel, c.source_id, registry, family.status, family.message)) return;
    if (j == family.prepared.size()) family.prepared.emplace_back();
    PreparedComSupportPolygonConstraint& prepared = family.prepared[j];
    ScalarGeometricConstraintResult r =
        prepare_com_support_polygon_constraint(c, model, dt, lower, upper, scratch, prepared);
    if (r.status != 0) {
      family.status = r.status;
      family.message = std::move(r.message);
      return;
    }
    const AffineAccelerationConstraint& rows = prepared.box.constraint;
    family.row_count += rows.coefficient_matrix.rows();
    // An entry that had path rows in the last solve goes back to storage of its own count.
    AffineAccelerationConstraint& kept = family.rows[j];
    const Eigen::Index count = rows.coefficient_matrix.rows();
    const Eigen::Index cols = rows.coefficient_matrix.cols();
    if (kept.coefficient_matrix.rows() != count || kept.coefficient_matrix.cols() != cols) {
      std::swap(kept, kept_record(scratch.kept_rows, count, cols));
    }
    kept = rows;
  }
}

bool prepare_tight_point_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& o = road.options;
  if (o.tight_point_constraints.empty()) return true;
  GeometricBalanceFamilies& g = road.geometric;
  g.tight_point = prepare_tight_point_family(road.model, o.tight_point_constraints, road.dt,
                                             road.joint_interval.lower, road.joint_interval.upper, road.source_ids);
  return take(road, g.tight_point, kTightPointSlot);
}

// The fixed frame pose families are the levels' storage, lent to the road: an empty list
// leaves none of a previous solve's entries.
bool prepare_tight_frame_pose_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& o = road.options;
  GeometricBalanceFamilies& g = road.geometric;
  // Prepared before the torso pose bound: the stop rows, and the axes' shared braking, stand
  // again at every solve.
  g.stop_rows_gave_way = false;
  g.fixed_frame_pose_preparation.axes_share_braking = true;
  // The torque limits' rows, where the solve has them, for the shared braking's reach (not on a
  // floating base, whose weight the contacts hold).
  FixedFramePosePreparationScratch& preparation = g.fixed_frame_pose_preparation;
  const StateTorqueDynamics torques =
      road.model.is_floating_base ? StateTorqueDynamics{} : state_torque_dynamics(road);
  preparation.mass_matrix = torques.mass_matrix;
  preparation.torque_bias = torques.bias;
  preparation.torque_limits = torques.limits;
  if (o.tight_frame_pose_constraints.empty()) {
    g.tight_frame_pose = PreparedFixedFramePoseFamily{};
    return true;
  }
  prepare_tight_frame_pose_family(road.model, o.tight_frame_pose_constraints, road.joint_interval.lower,
                                  road.joint_interval.upper, road.source_ids, road.dt, g.tight_frame_pose,
                                  road.geometric.fixed_frame_pose_preparation);
  return take(road, g.tight_frame_pose, kTightFramePoseSlot);
}

bool prepare_torso_pose_bound_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& o = road.options;
  GeometricBalanceFamilies& g = road.geometric;
  if (o.torso_pose_bound_constraints.empty()) {
    g.torso_pose_bound = PreparedFixedFramePoseFamily{};
    return true;
  }
  prepare_torso_pose_bound_family(road.model, o.torso_pose_bound_constraints, road.joint_interval.lower,
                                  road.joint_interval.upper, road.source_ids, road.dt, g.torso_pose_bound,
                                  road.geometric.fixed_frame_pose_preparation);
  return take(road, g.torso_pose_bound, kTorsoPoseBoundSlot);
}

namespace {

// The stop rows of a family's entry j follow its axis rows (stack_shared_braking_rows): as many
// rows again as the entry has active axes.
template <typename Family, typename Visit>
bool each_stop_row_block(Family& family, Visit&& visit) {
  bool any = false;
  for (std::size_t j = 0; j < family.prepared.size() && j < family.rows.size(); ++j) {
    const Eigen::Index m =
        static_cast<Eigen::Index>(family.prepared[j].scalar_constraint.specification.active_axes.size());
    if (family.rows[j].coefficient_matrix.rows() != 2 * m || m == 0) continue;
    any = true;
    visit(family.rows[j], m);
  }
  return any;
}

}  // namespace

bool stop_rows_may_give_way(const AccelerationSolveRoad& road, GiveWayReason reason) {
  if (reason != GiveWayReason::HARD_ROWS_INFEASIBLE || road.geometric.stop_rows_gave_way) {
    return false;
  }
  const auto none = [](const AffineAccelerationConstraint&, Eigen::Index) {};
  return (road.row_families[kTightFramePoseSlot].rows != nullptr &&
          each_stop_row_block(road.geometric.tight_frame_pose, none)) ||
         (road.row_families[kTorsoPoseBoundSlot].rows != nullptr &&
          each_stop_row_block(road.geometric.torso_pose_bound, none));
}

GiveWayOutcome stop_rows_give_way(AccelerationSolveRoad& road, GiveWayReason) {
  // The axis rows again with each axis braking at its own reach (the share was the stop rows'
  // assumption too), into the same storage; their identifiers were checked at the first
  // preparation.
  GeometricBalanceFamilies& g = road.geometric;
  g.fixed_frame_pose_preparation.axes_share_braking = false;
  const AccelerationSolveOptions& o = road.options;
  const auto again = [&](auto& family, const auto& constraints, auto prepare) {
    if (family.prepared.empty()) return true;
    SourceIdRegistry ids;
    const std::size_t entries = family.rows.size();
    prepare(road.model, constraints, road.joint_interval.lower, road.joint_interval.upper, ids, road.dt, family,
            g.fixed_frame_pose_preparation);
    return family.status == 0 && family.rows.size() == entries;
  };
  const bool prepared =
      (road.row_families[kTightFramePoseSlot].rows == nullptr ||
       again(g.tight_frame_pose, o.tight_frame_pose_constraints,
             [](auto&&... a) { prepare_tight_frame_pose_family(a...); })) &&
      (road.row_families[kTorsoPoseBoundSlot].rows == nullptr ||
       again(g.torso_pose_bound, o.torso_pose_bound_constraints,
             [](auto&&... a) { prepare_torso_pose_bound_family(a...); }));
  if (!prepared) return GiveWayOutcome::FAILED;
  // Both sides of every stop row set aside; the axis rows stay. The next preparation stacks them
  // again.
  const auto set_aside = [](AffineAccelerationConstraint& rows, Eigen::Index m) {
    for (std::vector<bool>* flags : {&rows.lower_bound_active, &rows.upper_bound_active}) {
      flags->resize(static_cast<std::size_t>(2 * m), true);
      std::fill(flags->begin() + m, flags->end(), false);
    }
  };
  each_stop_row_block(road.geometric.tight_frame_pose, set_aside);
  each_stop_row_block(road.geometric.torso_pose_bound, set_aside);
  road.geometric.stop_rows_gave_way = true;
  return GiveWayOutcome::GAVE_WAY;
}

bool prepare_relative_pose_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& o = road.options;
  if (o.relative_pose_constraints.empty()) return true;
  GeometricBalanceFamilies& g = road.geometric;
  g.relative_pose = prepare_relative_pose_family(road.model, o.relative_pose_constraints, road.dt,
                                                 road.joint_interval.lower, road.joint_interval.upper, road.source_ids);
  return take(road, g.relative_pose, kRelativePoseSlot);
}

bool prepare_com_support_polygon_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& o = road.options;
  GeometricBalanceFamilies& g = road.geometric;
  if (o.com_support_polygon_constraints.empty()) {
    g.com_support_polygon.rows.clear();
    g.com_support_polygon.prepared.clear();
    g.com_support_polygon.row_count = 0;
    return true;
  }
  prepare_com_support_polygon_family(road.model, o.com_support_polygon_constraints, road.dt,
                                     road.joint_interval.lower, road.joint_interval.upper, road.source_ids,
                                     g.com_support_polygon,
                                     road.geometric.com_support_polygon_scratch);
  return take(road, g.com_support_polygon, kComSupportPolygonSlot);
}

bool prepare_capture_point_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& o = road.options;
  GeometricBalanceFamilies& g = road.geometric;
  if (o.capture_point_constraints.empty()) {
    g.capture_point.rows.clear();
    g.capture_point.constraints.clear();
    g.capture_point.row_count = 0;
    return true;
  }
  prepare_capture_point_constraints(road.model, o.capture_point_constraints, road.source_ids,
                                    road.dt, g.capture_point, road.geometric.capture_point_preparation,
                                    &o.com_support_polygon_constraints);
  return take(road, g.capture_point, kCapturePointSlot);
}

bool prepare_zmp_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& o = road.options;
  if (o.zmp_constraints.empty()) return true;
  GeometricBalanceFamilies& g = road.geometric;
  g.zmp = prepare_zmp_constraints(road.model, o.zmp_constraints, road.source_ids, road.dt,
                                  &road.levels.state_workspace);
  return take(road, g.zmp, kZmpSlot);
}

void GeometricBalanceFamilies::restart() {
  // Every member but the kept ones, as a fresh set has them.
  any = false;
  resolve_requested = false;
  resolves = 0;
  box_share = 1.0;
  stop_rows_gave_way = false;
  tight_point = PreparedTightPointFamily{};
  relative_pose = PreparedRelativePoseFamily{};
  zmp = PreparedZmpConstraints{};
}

namespace {

// The road's fresh failure with a failed check's status and message.
bool fail_check(AccelerationSolveRoad& road, ScalarGeometricConstraintResult& r) {
  return road.fail_fresh(static_cast<SolverStatus>(r.status), std::move(r.message));
}

// One fixed frame pose family (tight frame pose or torso pose bound) at the accepted step.
bool validate_predicted_fixed_frame_pose(AccelerationSolveRoad& road,
                                         const JointAccelerationInterval& next_box,
                                         PreparedFixedFramePoseFamily* family) {
  GeometricBalanceFamilies& g = road.geometric;
  AccelerationSolverResult& w = road.working;
  const RobotModel& model = road.model;
  const Eigen::VectorXd& lo = next_box.lower;
  const Eigen::VectorXd& hi = next_box.upper;
  // A failed check here is most often followed by a re-solve on tightened rows: its message is
  // written in kept storage, room made for it at the first solve.
  ScalarGeometricConstraintResult& check = road.geometric.fixed_frame_pose_check;
  if (!family->prepared.empty()) {
    constexpr std::size_t kMessageRoom = 256;
    if (check.message.capacity() < kMessageRoom) check.message.reserve(kMessageRoom);
    if (w.status_message.capacity() < kMessageRoom) w.status_message.reserve(kMessageRoom);
  }
  for (std::size_t j = 0; j < family->prepared.size(); ++j) {
    const PreparedFixedFramePoseConstraint& p = family->prepared[j];
    // Room for what a failure's tightening takes, made while every check passes.
    if (j < family->rows.size()) {
      Eigen::VectorXd& kept = road.geometric.failed_row_values;
      const Eigen::Index m = family->rows[j].coefficient_matrix.rows();
      if (kept.size() < m) kept.resize(m);
    }
    validate_fixed_frame_pose_constraint_acceptance(p, model, road.q, road.dq, road.ddq, road.dt,
                                                    lo, hi, road.geometric.fixed_frame_pose_scratch,
                                                    check);
    if (check.status != 0) {
      g.resolve_requested = false;
      if (g.resolves < kGeometricResolveLimit && j < family->rows.size()) {
        FixedFramePoseCheckScratch& scratch = road.geometric.fixed_frame_pose_scratch;
        try {
          measure_fixed_frame_pose_path_excess(p, road.model, road.q, road.dq, road.ddq, road.dt,
                                               scratch);
          g.resolve_requested = tighten_scalar_rows(road, scratch.excess, family->rows[j]);
        } catch (const std::exception&) {
        }
      }
      return road.fail_fresh_copy(static_cast<SolverStatus>(check.status), check.message);
    }
  }
  return true;
}

}  // namespace

bool accept_tight_point_next_state(AccelerationSolveRoad& road,
                                   const JointAccelerationInterval& next_box) {
  GeometricBalanceFamilies& g = road.geometric;
  const RobotModel& model = road.model;
  const Eigen::VectorXd& lo = next_box.lower;
  const Eigen::VectorXd& hi = next_box.upper;
  ScalarGeometricConstraintResult r;
  for (std::size_t j = 0; j < g.tight_point.prepared.size(); ++j) {
    const PreparedTightPointConstraint& p = g.tight_point.prepared[j];
    r = validate_tight_point_constraint_acceptance(p, model, road.q, road.dq, road.ddq, road.dt, lo,
                                                   hi, &road.levels.state_workspace);
    if (r.status != 0) {
      g.resolve_requested =
          g.resolves < kGeometricResolveLimit && j < g.tight_point.rows.size() &&
          tighten_scalar_rows(road, [&] {
            return measure_tight_point_path_excess(p, road.model, road.q, road.dq, road.ddq, road.dt);
          }, g.tight_point.rows[j]);
      return fail_check(road, r);
    }
  }
  return true;
}

bool accept_tight_frame_pose_next_state(AccelerationSolveRoad& road,
                                        const JointAccelerationInterval& next_box) {
  return validate_predicted_fixed_frame_pose(road, next_box, &road.geometric.tight_frame_pose);
}

bool accept_torso_pose_bound_next_state(AccelerationSolveRoad& road,
                                        const JointAccelerationInterval& next_box) {
  return validate_predicted_fixed_frame_pose(road, next_box, &road.geometric.torso_pose_bound);
}

bool accept_relative_pose_next_state(AccelerationSolveRoad& road,
                                     const JointAccelerationInterval& next_box) {
  GeometricBalanceFamilies& g = road.geometric;
  const RobotModel& model = road.model;
  const Eigen::VectorXd& lo = next_box.lower;
  const Eigen::VectorXd& hi = next_box.upper;
  ScalarGeometricConstraintResult r;
  for (std::size_t j = 0; j < g.relative_pose.prepared.size(); ++j) {
    const PreparedRelativePoseConstraint& p = g.relative_pose.prepared[j];
    r = validate_relative_pose_constraint_acceptance(p, model, road.q, road.dq, road.ddq, road.dt,
                                                     lo, hi, &road.levels.state_workspace);
    if (r.status != 0) {
      g.resolve_requested =
          g.resolves < kGeometricResolveLimit && j < g.relative_pose.rows.size() &&
          tighten_scalar_rows(road, [&] {
            return measure_relative_pose_path_excess(p, road.model, road.q, road.dq, road.ddq,
                                                     road.dt);
          }, g.relative_pose.rows[j]);
      return fail_check(road, r);
    }
  }
  return true;
}

namespace {

// Of the level answers above the last, the first that fails `check` (the last stands for the
// whole answer ddq): into `from` its answer and into `keep` the answer of the level before it;
// its failure into r where the whole answer passed.
template <typename Check>
void first_failing_level(const std::vector<Eigen::VectorXd>& answers, const Eigen::VectorXd& ddq,
                         const Check& check, bool whole_failed, ScalarGeometricConstraintResult& r,
                         ComSupportPolygonScratch& com_scratch, const Eigen::VectorXd*& from,
                         const Eigen::VectorXd*& keep) {
  std::size_t first = answers.size() - 1;
  for (std::size_t k = 0; k + 1 < answers.size(); ++k) {
    if (answers[k] == ddq) {
      first = k;
      break;
    }
    // Its message in storage of its own (the whole answer's may hold the other).
    std::swap(com_scratch.path_message, com_scratch.level_message);
    ScalarGeometricConstraintResult level = check(answers[k]);
    std::swap(com_scratch.path_message, com_scratch.level_message);
    if (level.status == 0) continue;
    first = k;
    from = &answers[k];
    if (whole_failed) {
      com_scratch.level_message = std::move(level.message);
    } else {
      r = std::move(level);
    }
    break;
  }
  if (first > 0) keep = &answers[first - 1];
}

// Entry j's failed check r, its rows tightened from the answer `from` (keep: the answer held
// within them) where a re-solve is left. True where the check's failure stands aside (a level's
// answer failed under a whole answer that passes, and asks no re-solve); false after the road's
// failure.
bool settle_com_failure(AccelerationSolveRoad& road, std::size_t j, bool whole_failed,
                        ScalarGeometricConstraintResult& r, const Eigen::VectorXd& from,
                        const Eigen::VectorXd* keep) {
  GeometricBalanceFamilies& g = road.geometric;
  ComSupportPolygonScratch& com_scratch = road.geometric.com_support_polygon_scratch;
  const bool requested =
      g.resolves < kGeometricResolveLimit && tighten_com_rows(road, j, from, keep);
  // Handed back to the storage it was lent from.
  std::string& storage = whole_failed ? com_scratch.path_message : com_scratch.level_message;
  if (!whole_failed && !requested) {
    storage = std::move(r.message);
    return true;
  }
  g.resolve_requested = requested;
  // Copied into the result's storage, the message's own handed back for the next failure.
  road.fail_fresh_copy(static_cast<SolverStatus>(r.status), r.message);
  storage = std::move(r.message);
  return false;
}

}  // namespace

bool accept_com_support_polygon_next_state(AccelerationSolveRoad& road,
                                           const JointAccelerationInterval& next_box) {
  GeometricBalanceFamilies& g = road.geometric;
  const RobotModel& model = road.model;
  const Eigen::VectorXd& lo = next_box.lower;
  const Eigen::VectorXd& hi = next_box.upper;
  ScalarGeometricConstraintResult r;
  // A re-solve's rows are built from the answer that broke the check and move with all of it:
  // built from the whole answer they would move with the levels below the first, and the
  // re-solve would change what the first achieves (the CoM task's rate, held by the path rows
  // at their limit, by 4e-5 under a posture). So each level's answer is checked as the solve
  // without the levels below would check it (within the whole answer's next joint box, which
  // only the next state's support reads), and the rows come from the first that fails, the
  // answer of the level before kept within them. Where only the whole answer fails, the last
  // level broke the check. A level's answer that fails under a whole answer that passes asks
  // for the re-solve too, as the solve without the levels below makes it (else the CoM's rate
  // moved by 0.19 in the biped example's loop under a drawn posture); the whole answer stands
  // where no re-solve is left.
  std::vector<Eigen::VectorXd>* answers =
      g.com_support_polygon.prepared.empty() ? nullptr : level_answers_on_box(road);
  ComSupportPolygonScratch& com_scratch = road.geometric.com_support_polygon_scratch;
  for (std::size_t j = 0; j < g.com_support_polygon.prepared.size(); ++j) {
    const auto check = [&](const Eigen::VectorXd& ddq) {
      return validate_com_support_polygon_constraint_acceptance(
          g.com_support_polygon.prepared[j], model, road.q, road.dq, ddq, road.dt, lo, hi,
          road.levels.state_workspace, com_scratch);
    };
    r = check(road.ddq);
    const bool whole_failed = r.status != 0;
    // The first level whose answer fails (the last stands for the whole answer), and the answer
    // of the level before it. Without a re-solve left the whole answer's verdict stands; a
    // level's answer equal to the whole one (the levels below left it) has the whole's verdict.
    const Eigen::VectorXd* from = &road.ddq;
    const Eigen::VectorXd* keep = nullptr;
    if (answers && g.resolves < kGeometricResolveLimit) {
      first_failing_level(*answers, road.ddq, check, whole_failed, r, com_scratch, from, keep);
    }
    if (r.status != 0 && !settle_com_failure(road, j, whole_failed, r, *from, keep)) return false;
  }
  return true;
}

// At the next state itself, not within its box.
bool accept_capture_point_next_state(AccelerationSolveRoad& road, const JointAccelerationInterval&) {
  GeometricBalanceFamilies& g = road.geometric;
  AccelerationSolverResult& w = road.working;
  const RobotModel& model = road.model;
  ScalarGeometricConstraintResult r;
  std::vector<CapturePointAccelerationDiagnostics>& spare =
      road.levels.spare_capture_point_diagnostics;
  for (std::size_t j = 0; j < g.capture_point.constraints.size(); ++j) {
    // The record is written in its place in the result, and taken off again on a failure.
    CapturePointAccelerationDiagnostics& d = next_record(w.capture_point_diagnostics, spare, j);
    // Unset until the check writes the record: a kept record's slacks are not this step's.
    d.predicted_point_xy.setConstant(std::numeric_limits<double>::quiet_NaN());
    r = validate_capture_point_constraint_acceptance(g.capture_point.constraints[j], model,
                                                     w.q_solution, w.joint_velocities_next, &d,
                                                     &road.levels.state_workspace);
    if (r.status != 0) {
      g.resolve_requested =
          g.resolves < kGeometricResolveLimit && d.predicted_point_xy.allFinite() &&
          tighten_half_planes(g.capture_point.rows[j], 0, road.ddq, d.half_plane_slacks, 1.0,
                              g.capture_point.constraints[j].geometry.offsets);
      w.capture_point_diagnostics.pop_back();
      return fail_check(road, r);
    }
  }
  if (!g.capture_point.constraints.empty()) {
    done_with_spare(w.capture_point_diagnostics, spare);
  }
  return true;
}

// At the next state itself, not within its box.
bool accept_zmp_next_state(AccelerationSolveRoad& road, const JointAccelerationInterval&) {
  GeometricBalanceFamilies& g = road.geometric;
  AccelerationSolverResult& w = road.working;
  const RobotModel& model = road.model;
  ScalarGeometricConstraintResult r;
  for (std::size_t j = 0; j < g.zmp.constraints.size(); ++j) {
    ZmpAccelerationDiagnostics d;
    r = validate_zmp_constraint_acceptance(g.zmp.constraints[j], model, w.q_solution,
                                           w.joint_velocities_next, road.ddq, &d,
                                           &road.levels.state_workspace);
    if (r.status != 0) {
      if (g.resolves < kGeometricResolveLimit && std::isfinite(d.force_z)) {
        AffineAccelerationConstraint& rows = g.zmp.rows[j];
        // The acceptance measures the step's end: its rows, where the preparation made them.
        const Eigen::Index k = d.half_plane_slacks.size() + 1;
        const Eigen::Index gate_row = rows.coefficient_matrix.rows() == 2 * k ? k : 0;
        const double gate =
            rows.coefficient_matrix.row(gate_row).dot(road.ddq) + rows.affine_bias[gate_row];
        const double fz_min = g.zmp.constraints[j].constraint.fz_min;
        bool changed = false;
        if (d.force_z < fz_min && gate > d.force_z) {
          rows.lower_bounds[gate_row] =
              std::max(rows.lower_bounds[gate_row], fz_min + kResolveFactor * (gate - d.force_z)) +
              kResolveHair;
          changed = true;
        } else if (d.force_z > 0.0) {
          // Half-plane rows are (n . p - d) f_z: the slack in metres times the force.
          changed = tighten_half_planes(rows, gate_row + 1, road.ddq, d.half_plane_slacks, d.force_z,
                                        Eigen::VectorXd::Zero(d.half_plane_slacks.size()));
        }
        g.resolve_requested = changed;
      }
      return fail_check(road, r);
    }
    w.zmp_diagnostics.push_back(std::move(d));
  }
  return true;
}

}  // namespace soravel::detail
