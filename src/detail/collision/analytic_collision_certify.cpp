// Certificate of one accepted step of the native collision constraint. Under a constant joint
// acceleration the relative sphere centers of an all-prismatic robot move on a parabola; the
// certificate checks that model against the mid-step and next states and then proves, interval
// by interval, that each pair's distance stays above its floor over the whole step.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "detail/collision/analytic_collision.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

// Proves that one joint acceleration held over dt keeps each selected sphere pair above its floor,
// and raises row bounds where the end of a step falls short. Certification prepares the constraint
// at the next state, evaluates the pairs at mid-step, and checks both against a parabola built
// from the current state. It then bisects [0, dt] until each piece has a proven lower bound or the
// proof fails. Tightening builds the same parabola but looks only at its end. Both need a current
// constraint with status 0, and tightening needs its rows in the order of row_pairs.
constexpr int kInvalid = static_cast<int>(SolverStatus::INVALID_INPUT);
constexpr int kNumerical = static_cast<int>(SolverStatus::NUMERICAL_ERROR);
constexpr int kShape = static_cast<int>(SolverStatus::SHAPE_MISMATCH);
constexpr int kNoProgress = static_cast<int>(SolverStatus::NO_PROGRESS);
constexpr int kViolated = static_cast<int>(SolverStatus::COLLISION_VIOLATED);
// Each split halves an interval, so the shortest piece is dt / 2^24, about 6e-8 of the step.
constexpr int kMaxDepth = 24;

// Absolute near zero and relative for large values: around 0 the slack is 1e-8, around 3 it is
// 4e-8. A NaN on either side compares false and so counts as disagreement.
bool model_agrees(double x, double y) {
  return std::abs(x - y) <= (1.0 + std::max(std::abs(x), std::abs(y))) * 1e-8;
}
bool model_agrees(const Eigen::Vector3d& x, const Eigen::Vector3d& y) {
  return (x - y).norm() <= (1.0 + std::max(x.norm(), y.norm())) * 1e-8;
}

// Relative center Dc(t) = c0 + v0 t + a0 t^2 / 2 of one pair, and its distance |Dc(t)| - R.
struct CenterPath {
  Eigen::Vector3d c0;
  Eigen::Vector3d v0;
  Eigen::Vector3d a0;
  // Taken as center distance minus signed distance at the current state, so it stays fixed along
  // the path.
  double radii = 0.0;
  Eigen::Vector3d center(double t) const { return c0 + t * v0 + (0.5 * t * t) * a0; }
  Eigen::Vector3d velocity(double t) const { return v0 + t * a0; }
  double distance(double t) const { return center(t).norm() - radii; }
  // Exact minimum over [t0, t1] of n . Dc(t), a quadratic in t; a lower bound of |Dc(t)|.
  double projection_minimum(const Eigen::Vector3d& n, double t0, double t1) const {
    const double p = n.dot(c0);
    const double s = n.dot(v0);
    const double h = n.dot(a0);
    auto f = [&](double t) { return p + t * s + 0.5 * h * t * t; };
    // With h <= 0 the quadratic is concave or linear and its minimum is at an end; only h > 0 can
    // put it inside. For p = 1, s = -2, h = 4 on [0, 1] both ends give 1, but the vertex at 0.5
    // gives 0.5.
    double lowest = std::min(f(t0), f(t1));
    if (h > 0.0) {
      const double vertex = -s / h;
      if (vertex > t0 && vertex < t1) lowest = std::min(lowest, f(vertex));
    }
    return lowest;
  }
};

struct Interval {
  double t0;
  double t1;
  int depth;
};

}  // namespace

// Succeeds only when every pair passes; the first failure ends the work. Failures before the
// interval search, or in the checks that set it up, return bare, while a failure inside the search
// keeps the counters and the diagnostics gathered so far.
AnalyticCollisionStepCertificate certify_analytic_collision_step(
    const RobotModel& robot, CollisionDifferentialScratch& scratch,
    const CompiledAnalyticCollisionConstraint& compiled,
    const CollisionConstraintAccelerationPolicy& policy,
    const PreparedAnalyticCollisionConstraint& current, const Eigen::VectorXd& q,
    const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& q_next, const Eigen::VectorXd& dq_next, const Eigen::VectorXd& lo_next,
    const Eigen::VectorXd& up_next) {
  AnalyticCollisionStepCertificate out;
  auto refuse = [&out](int status, std::string message) {
    out.status = status;
    out.message = std::move(message);
    out.endpoint_validated = false;
    out.step_certified = false;
    return out;
  };
  // A failure that holds nothing else leaves the diagnostics empty and the counters 0.
  auto refuse_bare = [&](int status, std::string message) {
    out.diagnostics.clear();
    out.pair_evaluations = 0;
    out.path_visited_nodes = 0;
    out.certified_intervals = 0;
    return refuse(status, std::move(message));
  };
  const std::size_t n = compiled.pair_indices.size();
  // dt and the next box are not tested here because the preparation below rejects a non-positive
  // dt or an invalid box.
  if (current.status != 0 || current.pairs.size() != n || n == 0 || ddq.size() != robot.model.nv ||
      !ddq.allFinite()) {
    return refuse_bare(kInvalid, "native collision step certificate inputs are invalid");
  }

  const PreparedAnalyticCollisionConstraint predicted = prepare_analytic_collision_constraint(
      robot, scratch, compiled, policy, q_next, dq_next, dt, lo_next, up_next, "predicted-state");
  if (predicted.status != 0) return refuse_bare(predicted.status, predicted.message);

  // The predicted rows bound the next step, not this one: that the next state could be prepared
  // (inside its braking envelopes, with outward authority and a common braking witness) is what
  // keeps the next solve feasible. Asking this step's acceleration to meet them as well refuses
  // every approach that follows its envelope, since the envelope asks for more braking as the
  // distance shrinks; only a non-finite row value is refused.
  const AffineAccelerationConstraint& rows = predicted.rows;
  // With no active pair the preparation returns before it fills any rows, and there is nothing to
  // evaluate.
  if (rows.coefficient_matrix.rows() > 0) {
    const Eigen::VectorXd y = rows.coefficient_matrix * ddq + rows.affine_bias;
    if (!y.allFinite()) {
      return refuse_bare(kViolated,
                         "accepted acceleration is not executable in the predicted native collision hard set");
    }
  }

  const double h = 0.5 * dt;
  Eigen::VectorXd q_mid;
  try {
    // The displacement at half the step is already complete, h dq + h^2 ddq / 2, so it is
    // integrated over unit time rather than over h.
    q_mid = robot.integrate(q, h * dq + (0.5 * h * h) * ddq, 1.0);
  } catch (const std::exception& e) {
    return refuse_bare(kNumerical, std::string("native collision midpoint integration failed: ") + e.what());
  }
  const Eigen::VectorXd dq_mid = dq + h * ddq;
  const BoundedCollisionPairDifferentialList mid =
      evaluate_selected_bounded_collision_pair_differentials_at_state(robot, scratch, compiled.pair_indices,
                                                                      q_mid, dq_mid);
  if (mid.status != 0 || mid.differentials.empty()) {
    return refuse_bare(mid.status != 0 ? mid.status : kInvalid,
                       "native collision midpoint differential: " + mid.message);
  }
  if (mid.differentials.size() != n || predicted.pairs.size() != n) {
    return refuse_bare(kShape, "native collision path evidence has inconsistent pair counts");
  }

  // Each pair starts with the current state's values, where the path bounds are NaN and
  // step_certified is false. Pairs not reached before a failure keep these.
  out.diagnostics = current.diagnostics;
  out.pair_evaluations = predicted.pair_evaluations + mid.pair_evaluations;
  std::vector<Interval> stack;
  // The search is depth first and leaves at most one waiting right half per level, so this
  // capacity is not exceeded and pushing does not reallocate.
  stack.reserve(2 * kMaxDepth + 2);
  for (std::size_t i = 0; i < n; ++i) {
    const PreparedAnalyticCollisionPair& cur = current.pairs[i];
    const BoundedCollisionPairDifferential& md = mid.differentials[i];
    const PreparedAnalyticCollisionPair& next = predicted.pairs[i];
    const std::string& key = cur.pair_key;
    // The three lists are matched by index alone, so a changed order would check one pair's
    // parabola against another pair's states.
    if (md.pair_key != key || next.pair_key != key)
      return refuse_bare(kShape, "native collision path pair ordering changed during certification");

    CenterPath path;
    path.c0 = cur.center_b - cur.center_a;
    path.v0 = cur.relative_center_velocity;
    path.a0 = cur.relative_center_jacobian * ddq + cur.relative_center_drift;
    path.radii = path.c0.norm() - cur.signed_distance;
    // The interval proof holds for the parabola, not for the robot, so the parabola must first
    // reproduce positions, velocities and distances at h and dt. A negative radius sum cannot come
    // from two spheres and is refused too.
    const bool model_ok =
        std::isfinite(path.radii) && path.radii >= 0.0 &&
        model_agrees(path.center(h), Eigen::Vector3d(md.center_b - md.center_a)) &&
        model_agrees(path.center(dt), Eigen::Vector3d(next.center_b - next.center_a)) &&
        model_agrees(path.velocity(h), md.relative_center_velocity) &&
        model_agrees(path.velocity(dt), next.relative_center_velocity) &&
        model_agrees(path.distance(h), md.signed_distance) &&
        model_agrees(path.distance(dt), next.signed_distance);
    if (!model_ok) {
      return refuse_bare(kNoProgress, "native collision pair '" + key +
                                          "' did not satisfy the constant-acceleration sphere-center model");
    }

    AccelerationAnalyticCollisionPairDiagnostics* diag = i < out.diagnostics.size() ? &out.diagnostics[i] : nullptr;
    // A pair already below its minimum may not come closer than it is now: with a minimum of 0.05
    // and a current distance of 0.03 the floor is 0.03.
    const double f = std::min(compiled.minimum_distances[i], cur.signed_distance);
    // Rounding slack. Without it a pair starting exactly on its floor could fail on the last
    // digits of d0.
    const double tau = (1.0 + std::max(path.radii, std::abs(f))) * 1e-10;
    const double accel_norm = path.a0.norm();

    std::size_t visited = 0;
    std::size_t certified = 0;
    double lowest = std::numeric_limits<double>::infinity();
    int status = 0;
    std::string message;
    stack.clear();
    stack.push_back({0.0, dt, 0});
    while (!stack.empty()) {
      const Interval iv = stack.back();
      stack.pop_back();
      ++visited;
      const double tm = 0.5 * (iv.t0 + iv.t1);
      const double w = 0.5 * (iv.t1 - iv.t0);
      const Eigen::Vector3d cm = path.center(tm);
      const Eigen::Vector3d vm = path.velocity(tm);
      const double d0 = path.distance(iv.t0);
      const double dm = cm.norm() - path.radii;
      const double d1 = path.distance(iv.t1);
      // Comparisons with NaN are false, so without this test bad samples would slip past the
      // violation check below.
      if (!cm.allFinite() || !vm.allFinite() || !std::isfinite(d0) || !std::isfinite(dm) || !std::isfinite(d1)) {
        status = kNumerical;
        message = "native collision path proof for '" + key + "' produced non-finite evidence";
        break;
      }
      // These are distances on the path itself, not bounds, so one below the floor settles the
      // matter and further splitting cannot help.
      if (std::min({d0, dm, d1}) < f - tau) {
        status = kViolated;
        message = "native collision path for '" + key + "' crosses its certified distance floor";
        break;
      }
      // |Dc(t)| >= |Dc(tm)| - B on the interval; and |Dc(t)| >= n . Dc(t) for any unit n, whose
      // minimum over the interval is exact. The projections do not charge a tangential motion.
      const double bound = 0.5 * accel_norm * w * w + vm.norm() * w;
      double ell = cm.norm() - bound - path.radii;
      for (const double t : {iv.t0, tm, iv.t1}) {
        const Eigen::Vector3d c = path.center(t);
        const double norm = c.norm();
        // Each direction gives a valid lower bound, so the largest may be kept. Coincident centers
        // have no direction and are skipped, which avoids a division by zero.
        if (norm > 0.0) ell = std::max(ell, path.projection_minimum(c / norm, iv.t0, iv.t1) - path.radii);
      }
      if (!std::isfinite(bound) || !std::isfinite(ell)) {
        status = kNumerical;
        message = "native collision path bound for '" + key + "' was non-finite";
        break;
      }
      if (ell >= f - tau) {
        ++certified;
        // An interval accepted within the slack is recorded as the floor, so the reported lowest
        // bound does not fall below f.
        lowest = std::min(lowest, std::max(f, ell));
        continue;
      }
      // The samples did not cross the floor but the bound did not clear it either, so this is
      // reported as unproven rather than violated.
      if (iv.depth >= kMaxDepth) {
        status = kNoProgress;
        message = "native collision path for '" + key + "' could not be continuously certified";
        break;
      }
      // The two halves share tm and leave no gap. Taking the left one first walks the step in time
      // order, so the search meets the earlier part of the path before the later.
      stack.push_back({tm, iv.t1, iv.depth + 1});
      stack.push_back({iv.t0, tm, iv.depth + 1});  // left half on top
    }
    // Added before the status test so that a failed pair's work is counted as well.
    out.path_visited_nodes += visited;
    out.certified_intervals += certified;
    if (status != 0) return refuse(status, std::move(message));
    if (diag != nullptr) {
      diag->endpoint_signed_distance_lower_bound = next.signed_distance;
      diag->lowest_path_signed_distance_lower_bound = lowest;
      diag->step_certified = true;
    }
  }
  out.status = 0;
  out.message.clear();
  out.endpoint_validated = true;
  out.step_certified = true;
  return out;
}

// Returns true if at least one lower bound was raised, so the caller can tell that the rows differ
// from those ddq was found with. Inputs whose sizes do not match return false and leave the rows
// untouched.
bool tighten_analytic_collision_rows_by_true_end(const CompiledAnalyticCollisionConstraint& compiled,
                                                 const PreparedAnalyticCollisionConstraint& current,
                                                 const Eigen::VectorXd& ddq, double dt,
                                                 AffineAccelerationConstraint& rows) {
  const Eigen::Index r = rows.coefficient_matrix.rows();
  if (current.status != 0 || static_cast<Eigen::Index>(current.row_pairs.size()) != r ||
      static_cast<Eigen::Index>(current.row_braking.size()) != r || rows.affine_bias.size() != r ||
      rows.lower_bounds.size() != r || rows.upper_bounds.size() != r ||
      rows.coefficient_matrix.cols() != ddq.size() || !ddq.allFinite() || !(dt > 0.0)) {
    return false;
  }
  // The correction is overshot by half because it rests on a linear estimate; kHair keeps the new
  // bound above the present value even for a tiny shortfall.
  constexpr double kFactor = 1.5;
  constexpr double kHair = 1e-9;
  bool changed = false;
  for (Eigen::Index k = 0; k < r; ++k) {
    const std::size_t i = current.row_pairs[static_cast<std::size_t>(k)];
    if (i >= current.pairs.size() || i >= current.diagnostics.size() || i >= compiled.minimum_distances.size()) {
      // Rows already raised stay raised, so the result must still report them.
      return changed;
    }
    const PreparedAnalyticCollisionPair& pair = current.pairs[i];
    CenterPath path;
    path.c0 = pair.center_b - pair.center_a;
    path.v0 = pair.relative_center_velocity;
    path.a0 = pair.relative_center_jacobian * ddq + pair.relative_center_drift;
    path.radii = path.c0.norm() - pair.signed_distance;
    const Eigen::Vector3d c1 = path.center(dt);
    const double norm = c1.norm();
    if (!(norm > 0.0) || !std::isfinite(path.radii)) continue;
    const double d1 = norm - path.radii;
    // Time derivative of the center distance at dt: the relative velocity projected on the line of
    // centers.
    const double r1 = c1.dot(path.velocity(dt)) / norm;
    const double floor = std::min(compiled.minimum_distances[i], pair.signed_distance);
    // The end rate the row aims at: within the reduced envelope at the true end distance.
    const double b = (1.0 - current.braking_reserve) * current.row_braking[static_cast<std::size_t>(k)];
    // The fastest approach that braking b can still stop at the floor. With row braking 2, reserve
    // 0.1 and 0.1 of distance left, b = 1.8 and wanted = -sqrt(0.36) = -0.6. At or below the floor
    // it is zero, so no approach is accepted.
    const double wanted = -std::sqrt(2.0 * b * std::max(d1 - floor, 0.0));
    double shortfall = 0.0;  // in the row's acceleration
    if (r1 < wanted) shortfall = (wanted - r1) / dt;
    // A constant acceleration moves the distance by a dt^2 / 2, hence the factor 2. Being 0.0001
    // short with dt = 0.01 asks for 2 more; the larger of the rate and distance demands is kept.
    if (d1 < floor) shortfall = std::max(shortfall, 2.0 * (floor - d1) / (dt * dt));
    if (!(shortfall > 0.0) || !std::isfinite(shortfall)) continue;
    const double value = rows.coefficient_matrix.row(k).dot(ddq) + rows.affine_bias[k];
    // An empty flag list means that every bound on that side is active.
    const bool lower_active = rows.lower_bound_active.empty() || rows.lower_bound_active[static_cast<std::size_t>(k)];
    const bool upper_active = rows.upper_bound_active.empty() || rows.upper_bound_active[static_cast<std::size_t>(k)];
    double bound = value + kFactor * shortfall + kHair;
    if (lower_active) bound = std::max(bound, rows.lower_bounds[k]);
    // A bound above the active upper limit would leave the row without a solution, so such a row
    // keeps its old bound.
    if (!std::isfinite(bound) || (upper_active && bound > rows.upper_bounds[k])) continue;
    rows.lower_bounds[k] = bound;
    if (!rows.lower_bound_active.empty()) rows.lower_bound_active[static_cast<std::size_t>(k)] = true;
    changed = true;
  }
  return changed;
}

}  // namespace soravel::detail
