// Rows of the native collision constraint at one state: each selected sphere pair that can come
// near its floor gets a state-box row on its signed distance (floor, approach rate, braking
// envelope, recovery below the minimum distance), and one joint acceleration inside the box must
// brake every row at once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "detail/collision/analytic_collision.hpp"
#include "detail/constraints/linearized_state_box.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

constexpr int kInvalid = static_cast<int>(SolverStatus::INVALID_INPUT);
constexpr int kInfeasible = static_cast<int>(SolverStatus::INFEASIBLE);
constexpr int kViolated = static_cast<int>(SolverStatus::COLLISION_VIOLATED);

PreparedAnalyticCollisionPair exact_pair(BoundedCollisionPairDifferential&& d) {
  PreparedAnalyticCollisionPair p;
  p.pair_index = d.pair_index;
  p.pair_key = std::move(d.pair_key);
  p.object_a = std::move(d.object_a);
  p.object_b = std::move(d.object_b);
  p.center_a = d.center_a;
  p.center_b = d.center_b;
  p.witness_point_a = d.witness_point_a;
  p.witness_point_b = d.witness_point_b;
  p.normal = d.normal;
  p.relative_center_jacobian = std::move(d.relative_center_jacobian);
  p.relative_center_velocity = d.relative_center_velocity;
  p.relative_center_drift = d.relative_center_drift;
  p.signed_distance = d.signed_distance;
  p.jacobian = std::move(d.jacobian);
  p.rate = d.rate;
  p.drift = d.drift;
  return p;
}

bool box_valid(const Eigen::VectorXd& lo, const Eigen::VectorXd& up, Eigen::Index nv) {
  return lo.size() == nv && up.size() == nv && lo.allFinite() && up.allFinite() &&
         (lo.array() <= up.array()).all();
}

}  // namespace

PreparedAnalyticCollisionConstraint prepare_analytic_collision_constraint(
    const RobotModel& robot, CollisionDifferentialScratch& scratch,
    const CompiledAnalyticCollisionConstraint& compiled,
    const CollisionConstraintAccelerationPolicy& policy, const Eigen::VectorXd& q,
    const Eigen::VectorXd& dq, double dt, const Eigen::VectorXd& lo, const Eigen::VectorXd& up,
    const std::string& label) {
  PreparedAnalyticCollisionConstraint out;
  auto refuse = [&out](int status, std::string message) -> PreparedAnalyticCollisionConstraint& {
    out.status = status;
    out.message = std::move(message);
    return out;
  };
  const Eigen::Index nv = robot.model.nv;
  const std::size_t n = compiled.pair_indices.size();
  if (compiled.status != 0 || n == 0 || compiled.minimum_distances.size() != n ||
      compiled.pairs.size() != n || !std::isfinite(dt) || dt <= 0.0 || !box_valid(lo, up, nv) ||
      label.empty()) {
    return std::move(refuse(kInvalid, "native collision preparation inputs are invalid"));
  }

  BoundedCollisionPairDifferentialList list =
      evaluate_selected_bounded_collision_pair_differentials_at_state(robot, scratch, compiled.pair_indices, q, dq);
  if (list.status != 0 || list.differentials.empty()) {
    return std::move(refuse(list.status != 0 ? list.status : kInvalid,
                            label + " native collision differential: " + list.message));
  }
  if (list.differentials.size() != n) {
    return std::move(refuse(kInvalid, label + " native collision catalog changed after configuration"));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const BoundedCollisionPairDifferential& d = list.differentials[i];
    if (d.pair_index != compiled.pair_indices[i] ||
        d.pair_key != make_unordered_pair_key(compiled.pairs[i].geometry_a, compiled.pairs[i].geometry_b)) {
      return std::move(refuse(kInvalid, label + " native collision catalog changed after configuration"));
    }
  }
  out.pair_evaluations = list.pair_evaluations;
  out.diagnostics.reserve(n);
  out.pairs.reserve(n);

  const double braking = policy.minimum_braking_acceleration;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LinearizedStateBoxInput box;
  box.source_id = "native_collision:" + label;
  std::vector<std::size_t> active_pairs;
  std::vector<double> witnessed;  // braking asked of each row, 0 for none
  std::vector<StateBoxRowInput> rows;
  rows.reserve(n);
  active_pairs.reserve(n);
  out.row_braking.reserve(n);

  for (std::size_t i = 0; i < n; ++i) {
    BoundedCollisionPairDifferential& d = list.differentials[i];
    const double m = compiled.minimum_distances[i];
    const double dist = d.signed_distance;
    const double tol = (1.0 + std::max(m, std::abs(dist))) * 1e-10;

    AccelerationAnalyticCollisionPairDiagnostics diag;
    diag.pair_index = d.pair_index;
    diag.pair_key = d.pair_key;
    diag.object_a = d.object_a;
    diag.object_b = d.object_b;
    diag.minimum_distance = m;
    diag.current_signed_distance = dist;
    diag.current_signed_distance_lower_bound = d.signed_distance_lower_bound;
    diag.current_signed_distance_upper_bound = d.signed_distance_upper_bound;
    diag.current_rate_lower_bound = d.rate_lower_bound;
    diag.current_rate_upper_bound = d.rate_upper_bound;
    diag.endpoint_signed_distance_lower_bound = nan;
    diag.lowest_path_signed_distance_lower_bound = nan;
    diag.state_rate_shaping_active = false;
    diag.braking_witness_required = false;
    diag.step_certified = false;
    diag.regime = dist < m - tol   ? AccelerationCollisionRegime::BELOW_LIMIT_RECOVERY
                  : dist > m + tol ? AccelerationCollisionRegime::STRICT_INTERIOR
                                   : AccelerationCollisionRegime::EXACT_FLOOR;
    const std::string& key = d.pair_key;
    const bool below = diag.regime == AccelerationCollisionRegime::BELOW_LIMIT_RECOVERY;
    const bool interior = diag.regime == AccelerationCollisionRegime::STRICT_INTERIOR;
    if (below && policy.outside_policy == CollisionConstraintOutsidePolicy::REJECT) {
      out.diagnostics.push_back(std::move(diag));
      return std::move(refuse(kViolated, label + " native collision pair '" + key +
                                             "' is below its configured minimum distance"));
    }
    // A pair below its minimum distance may not get closer than it is; one on it, within the
    // tie band, may still come down to it, as the step that brought it there aimed.
    const double floor = std::min(m, dist);

    // Range of the distance acceleration over the joint acceleration box.
    // reach: the outward acceleration the joints give at their acceleration limits, whatever
    // the state's shaping of the box (a joint braking for a position limit pins a side of it
    // only for a few steps).
    double a_min = d.drift;
    double a_max = d.drift;
    double reach = d.drift;
    for (Eigen::Index k = 0; k < nv; ++k) {
      const double c = d.jacobian(0, k);
      const double x = c * lo[k];
      const double y = c * up[k];
      a_min += std::min(x, y);
      a_max += std::max(x, y);
      reach += std::max(std::abs(x), std::abs(y));
    }
    const std::string authority_message =
        label + " native collision pair '" + key + "' lacks outward braking authority";
    if (!std::isfinite(a_min) || !std::isfinite(a_max) || !std::isfinite(reach)) {
      out.diagnostics.push_back(std::move(diag));
      return std::move(refuse(kViolated, authority_message));
    }

    // Activity: a strictly interior pair gets a row when the worst case of this step brings it
    // within the activation margin. It also gets one, a guard row, when the worst case would
    // leave it approaching faster than its braking envelope allows at the distance it would
    // then have: a row that first appears beyond its envelope is already infeasible, a dead end
    // that accepted steps could reach. A guard row only caps the approach; it asks for no
    // outward authority and no braking witness until the pair comes within the margin.
    // Its envelope brakes with what the joints can give, never with more: an envelope drawn
    // with the policy's braking where the joints give less lets the approach outrun its brakes.
    const double guard_braking = reach > 0.0 ? std::min(braking, reach) : braking;
    // The rows are linear in the step and the distance is not: a step that ends on a row's
    // envelope may end the true distance a little beyond it, by more the longer the step. The
    // rows aim inside the envelope of a reduced braking (a share growing with dt) and refuse a
    // state only beyond the full one; a pair gets its guard row before the worst case could
    // leave the reduced envelope.
    const double reserve = std::min(0.5, 10.0 * dt);
    bool active = !policy.proximity_activation_enabled || !interior;
    bool guard_only = false;
    if (!active) {
      const double s = std::max(0.0, -d.rate);
      const double a = std::max(0.0, -a_min);
      const double end_distance = dist - (s * dt + 0.5 * a * dt * dt);
      if (end_distance <= m + policy.activation_margin) {
        active = true;
      } else {
        const double end_speed = s + a * dt;
        guard_only =
            end_speed * end_speed > 2.0 * (1.0 - reserve) * guard_braking * (end_distance - m);
      }
    }

    // Outward braking is needed only where a pair may come near its floor, and only as far as
    // it does not separate already: a pair moving apart at rate r has r / dt of it in hand for
    // this step (a joint at its velocity limit moving the pair apart can push it no faster).
    const double braking_needed = braking - std::max(0.0, d.rate) / dt;
    if (active && a_max < braking_needed - 1e-8) {
      out.diagnostics.push_back(std::move(diag));
      return std::move(refuse(kViolated, authority_message));
    }

    // The approach and inward caps bound how fast a pair may start to close, not how fast a
    // separating pair may slow down (it may come to rest within the step and then close as one
    // at rest may), and they never forbid the braking the joint box forces (the joints whose
    // box excludes zero, at the side nearest to it): a row refusing that braking leaves the box
    // and the row without a common acceleration. The floor and the envelope still bind it.
    double forced = d.drift;
    for (Eigen::Index k = 0; k < nv; ++k) {
      forced += d.jacobian(0, k) * std::clamp(0.0, lo[k], up[k]);
    }
    double rate_floor = std::min(-policy.maximum_approach_rate, d.rate + dt * forced);
    if (below) {
      const RecoveryRateResult recovery = compute_reachable_recovery_rate(
          m - dist, d.rate, dt, policy.recovery_scale, policy.minimum_recovery_rate,
          policy.maximum_recovery_rate, a_max, tol, 0.9);
      if (recovery.status != 0) {
        out.diagnostics.push_back(std::move(diag));
        return std::move(refuse(recovery.status, label + " native collision pair '" + key +
                                                     "' recovery rate: " + recovery.message));
      }
      rate_floor = recovery.rate;
    }

    diag.state_rate_shaping_active = active || guard_only;
    diag.braking_witness_required = active;
    out.diagnostics.push_back(std::move(diag));
    if (active || guard_only) {
      StateBoxRowInput row;
      row.value = dist;
      row.rate = d.rate;
      row.lower = floor;
      row.has_lower = true;
      row.rate_lower = rate_floor;
      row.has_rate_lower = true;
      // A guard row keeps the pair within its envelope and nothing more: beyond the margin,
      // a pair may be slowed or reversed as hard as the joints need (to brake one joint for
      // its position limit, the others may have to follow it).
      row.acceleration_lower = std::min(
          -policy.maximum_inward_acceleration - std::max(0.0, d.rate) / dt, forced);
      row.has_acceleration_lower = active;
      if (!active) {
        row.acceleration_lower = 0.0;
        row.rate_lower = 0.0;
        row.has_rate_lower = false;
      }
      // The row's upper end is at least the braking acceleration it is asked to keep (the
      // authority test passes within a slack), so that the shaping accepts it; the joint box
      // bounds the acceleration anyway.
      const double row_braking = active ? braking : guard_braking;
      row.acceleration_upper = std::max(a_max, row_braking);
      row.has_acceleration_upper = true;
      row.lower_braking = row_braking;
      row.upper_braking = row_braking;
      row.braking_reserve = reserve;
      rows.push_back(row);
      active_pairs.push_back(i);
      out.row_braking.push_back(row_braking);
      witnessed.push_back(active ? std::max(0.0, braking_needed) : 0.0);
    }
    out.pairs.push_back(exact_pair(std::move(d)));
  }

  out.braking_reserve = std::min(0.5, 10.0 * dt);
  out.row_pairs = std::move(active_pairs);
  const std::vector<std::size_t>& active = out.row_pairs;
  if (active.empty()) return out;

  const Eigen::Index r = static_cast<Eigen::Index>(active.size());
  box.matrix.resize(r, nv);
  box.bias.resize(r);
  for (Eigen::Index k = 0; k < r; ++k) {
    const PreparedAnalyticCollisionPair& p = out.pairs[active[static_cast<std::size_t>(k)]];
    box.matrix.row(k) = p.jacobian.row(0);
    box.bias[k] = p.drift;
  }
  box.rows = std::move(rows);
  PreparedLinearizedStateBox shaped = prepare_linearized_state_box(std::move(box), dt, nv);
  if (shaped.status != 0) {
    return std::move(refuse(shaped.status == kInfeasible ? kViolated : shaped.status,
                            label + " native collision state box: " + shaped.message));
  }
  out.rows = std::move(shaped.constraint);
  out.braking_witness_rows.reserve(static_cast<std::size_t>(r));
  for (Eigen::Index k = 0; k < r; ++k) {
    const double asked = witnessed[static_cast<std::size_t>(k)];
    if (asked > 0.0) out.braking_witness_rows.push_back({static_cast<int>(k), asked, false});
  }

  const BrakingWitnessResult witness = validate_common_acceleration_braking_witness(
      out.rows, lo, up, out.braking_witness_rows, label + " native collision", nullptr);
  if (witness.status != 0) {
    return std::move(refuse(witness.status == kInfeasible ? kViolated : witness.status, witness.message));
  }
  return out;
}

}  // namespace soravel::detail
