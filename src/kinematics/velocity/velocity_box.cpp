// Joint velocity box of the velocity solve and the joint-limit non-worsening rows.
#include <algorithm>
#include <cmath>

#include "kinematics/velocity/velocity_frame.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

// Limits joint speeds so that a position limit can still be respected under bounded deceleration.
// limit_braking_bound finds the highest speed that, dropping by acceleration * dt each step, uses
// up exactly the given distance; for distance 3, acceleration 1 and dt 1 it takes n = 2 and
// returns 2, travelling 2 + 1. The velocity box applies it to both sides of an interval and adds
// recovery and headroom. The near-limit rows apply it to the distance left before a margin, and
// forbid further approach inside that margin. Their per-joint states carry over between calls, so
// the caller must keep them.
double limit_braking_bound(double distance, double acceleration, double dt) {
  const double d = std::isnan(distance) ? 0.0 : std::max(distance, 0.0);
  if (d <= 0.0) return 0.0;
  // A NaN step counts as no step at all, like a zero one.
  const double step = std::isnan(dt) ? 1e-9 : std::max(dt, 1e-9);
  if (!std::isfinite(acceleration) || acceleration <= 0.0) return d / step;
  const double r = d / (acceleration * step * step);
  double n = std::ceil((std::sqrt(8.0 * r + 1.0) - 1.0) / 2.0 - 1e-12);
  n = std::max(n, 1.0);
  const double v = ((n * (n - 1.0) / 2.0 + r) / n) * acceleration * step;
  return std::min(v, d / step);
}

std::pair<double, double> KinematicsSolver::calculate_velocity_box_constraint(
    double position_margin_lower, double position_margin_upper, double velocity_limit,
    double acceleration_limit, double dt, double min_velocity_headroom,
    double headroom_activation_margin) const {
  const double a = position_margin_lower;
  const double b = position_margin_upper;
  const double v = velocity_limit;
  const double h = limit_recovery_enter_epsilon;
  // With both limits violated neither direction is a recovery, so the full speed range is
  // returned.
  if (a < -h && b < -h) return {-v, v};

  // A step that is not positive would flip the position-to-velocity bounds.
  const double step = (std::isfinite(dt) && dt > 0.0) ? dt : 1e-9;
  // A violated side counts as distance zero, which stops outward motion; the recovery below may
  // then demand inward motion.
  const double ap = a > 0.0 ? a : 0.0;
  const double bp = b > 0.0 ? b : 0.0;
  double lo = std::max(-v, -ap / step);
  double hi = std::min(v, bp / step);
  if (acceleration_limits_enabled) {
    lo = std::max(lo, -limit_braking_bound(ap, acceleration_limit, step));
    hi = std::min(hi, limit_braking_bound(bp, acceleration_limit, step));
  } else {
    const double lower_product = 2.0 * acceleration_limit * ap;
    const double upper_product = 2.0 * acceleration_limit * bp;
    // This is the continuous stopping speed: acceleration 2 and distance 1 give 2. A negative or
    // NaN product fails the test and leaves the position bound in force.
    if (lower_product >= 0.0) lo = std::max(lo, -std::sqrt(lower_product));
    if (upper_product >= 0.0) hi = std::min(hi, std::sqrt(upper_product));
  }

  const bool lower_violated = a < -h;
  const bool upper_violated = b < -h;
  if (lower_violated || upper_violated) {
    // Recovery aims at a point still `release` outside the limit. With a = -0.03, release 0.01,
    // gain 0.5 and step 0.1, lo becomes 0.5 * 0.02 / 0.1 = 0.1. Within the release distance the
    // demand is zero, so the joint may rest but not move further out.
    const double release = std::max(limit_recovery_exit_epsilon - h, limit_exit_release_margin);
    const double k = limit_recovery_gain;
    if (lower_violated) {
      lo = std::max(lo, std::min(v, k * std::max(0.0, -a - release) / step));
    } else {
      hi = std::min(hi, std::max(-v, -k * std::max(0.0, -b - release) / step));
    }
  } else {
    double headroom = 0.0;
    double activation = 0.0;
    // A non-negative argument sets the headroom, zero turning it off. A negative one falls back to
    // a tenth of the velocity limit, and only if saturation_exit_behavior is set.
    if (min_velocity_headroom >= 0.0) {
      headroom = min_velocity_headroom;
      activation = std::max(headroom_activation_margin, 0.0);
    } else if (min_velocity_headroom < 0.0 && saturation_exit_behavior) {
      headroom = 0.1 * v;
      activation = 0.01;
    }
    if (headroom > 0.0) {
      // Headroom widens a bound even past the braking speed, so it is granted only while the
      // distance on that side exceeds the activation margin.
      if (lo > -headroom && a > activation) lo = -headroom;
      if (hi < headroom && b > activation) hi = headroom;
    }
  }

  // Recovery from one limit can ask for more than the other side allows. With lo = 1 and hi = 0.1
  // both become 0.55, so the interval returned is never crossed here.
  if (lo > hi) {
    const double mid = 0.5 * (lo + hi);
    lo = mid;
    hi = mid;
  }
  return {lo, hi};
}

// Returns false and leaves `out` untouched when no row is needed, so `out` may be read only after
// true. The caller's `rows` and `out` can be reused to save allocations.
bool detail::near_limit_rows_into(const RobotModel& robot,
                                  const std::vector<int>& velocity_to_config,
                                  const std::vector<int>& excluded_indices,
                                  bool use_acceleration_limits,
                                  const Eigen::VectorXd& acceleration_limits, double margin,
                                  double dt, std::vector<int>& lower_states,
                                  std::vector<int>& upper_states,
                                  std::vector<NearLimitRow>& rows, JointLimitNonWorseningRows& out) {
  // This exit comes before the states are touched, so latched values survive a call with an
  // unusable margin.
  if (!std::isfinite(margin) || margin <= 0.0) return false;
  constexpr double kReachedLimit = 1e-4;
  const Eigen::VectorXd& lower_limits = robot.lower_joint_limits();
  const Eigen::VectorXd& upper_limits = robot.upper_joint_limits();
  const Eigen::VectorXd& q = robot.get_current_configuration();
  const Eigen::VectorXd& vmax = robot.velocity_limits();
  const int nv = robot.nv();
  if (static_cast<int>(lower_states.size()) != nv) lower_states.assign(nv, 0);
  if (static_cast<int>(upper_states.size()) != nv) upper_states.assign(nv, 0);
  rows.clear();

  // One side of one joint: distance to its limit, its latched state and the row's sign.
  auto side = [&](int i, double distance, int& state, double coefficient) {
    // State 1 means inside the margin, state 2 that the limit was reached. State 2 is kept until
    // the distance exceeds the margin: with margin 0.01, a joint at 0.00005 latches, stays
    // repairable at 0.005 and clears at 0.02.
    if (distance <= margin) {
      if (distance <= kReachedLimit) {
        state = 2;
      } else if (state == 0) {
        state = 1;
      }
      rows.push_back({i, coefficient, 0.0, state == 2});
      return;
    }
    state = 0;
    if (!use_acceleration_limits || i >= acceleration_limits.size() || i >= vmax.size()) return;
    const double alpha = acceleration_limits[i];
    if (!(std::isfinite(alpha) && alpha > 0.0 && std::isfinite(vmax[i]) && vmax[i] > 0.0)) return;
    // Braking is measured to the margin, not the limit, so the bound falls to zero where the
    // zero-bound row takes over. A row that would not be tighter than the velocity limit is left
    // out.
    const double beta = limit_braking_bound(distance - margin, alpha, dt);
    if (beta < vmax[i] - 1e-12) rows.push_back({i, coefficient, beta, false});
  };

  // The first six velocities of a floating base belong to the base and get no joint-limit row.
  const int first = robot.is_floating_base ? 6 : 0;
  for (int i = first; i < nv; ++i) {
    const bool excluded =
        std::find(excluded_indices.begin(), excluded_indices.end(), i) != excluded_indices.end();
    const int c = i < static_cast<int>(velocity_to_config.size()) ? velocity_to_config[i] : -1;
    const bool mapped = c >= 0 && c < q.size() && c < lower_limits.size() &&
                        c < upper_limits.size() && std::isfinite(lower_limits[c]) &&
                        std::isfinite(upper_limits[c]);
    if (excluded || !mapped) {
      // Clearing the states keeps an old latch from returning when the joint is considered again.
      lower_states[i] = 0;
      upper_states[i] = 0;
      continue;
    }
    // The sign turns both sides into the same form: +1 gives dq >= -bound at the lower limit, and
    // -1 gives dq <= bound at the upper.
    side(i, q[c] - lower_limits[c], lower_states[i], 1.0);
    side(i, upper_limits[c] - q[c], upper_states[i], -1.0);
  }
  if (rows.empty()) return false;

  const int count = static_cast<int>(rows.size());
  out.C.setZero(count, nv);
  out.lower.resize(count);
  out.upper.setConstant(count, kFiniteBackendBound);
  out.repairable.assign(static_cast<std::size_t>(count), false);
  for (int r = 0; r < count; ++r) {
    out.C(r, rows[r].index) = rows[r].coefficient;
    out.lower[r] = -rows[r].bound;
    out.repairable[r] = rows[r].repairable;
  }
  return true;
}

// Runs near_limit_rows_into with storage of its own for each call; only the two state vectors
// persist, through the caller.
std::optional<JointLimitNonWorseningRows> clamp_velocity_box_near_limits(
    const RobotModel& robot, const std::vector<int>& velocity_to_config,
    const std::vector<int>& excluded_indices, bool use_acceleration_limits,
    const Eigen::VectorXd& acceleration_limits, double margin, double dt,
    std::vector<int>& lower_states, std::vector<int>& upper_states) {
  std::vector<detail::NearLimitRow> entries;
  JointLimitNonWorseningRows rows;
  if (!detail::near_limit_rows_into(robot, velocity_to_config, excluded_indices,
                                    use_acceleration_limits, acceleration_limits, margin, dt,
                                    lower_states, upper_states, entries, rows))
    return std::nullopt;
  return rows;
}

}  // namespace soravel
