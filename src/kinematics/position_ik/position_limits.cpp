// Joint-limit helpers of the position solvers.
#include "kinematics/position_ik/position_limits.hpp"

#include <algorithm>
#include <cmath>

namespace soravel::detail {

namespace {

// In configuration units. Only the step clamp insets the limits by this much; the configuration
// clamp lets q sit exactly on a limit.
constexpr double kStepLimitMargin = 1e-4;

// Configuration index of velocity index i when it can index every vector of size `size`.
int mapped(const std::vector<int>& velocity_to_config, int i, Eigen::Index size) {
  // The subscript is unchecked, so i must be below the map's size; callers ensure this by looping
  // to mapped_count.
  const int c = velocity_to_config[static_cast<std::size_t>(i)];
  return c >= 0 && c < size ? c : -1;
}

// A map shorter than n leaves the remaining velocity indices untouched, and an empty one gives
// zero, which turns the widening and both clamps into no-ops.
int mapped_count(const std::vector<int>& velocity_to_config, int n) {
  return std::min(n, static_cast<int>(velocity_to_config.size()));
}

}  // namespace

void apply_limit_change_from_seed(Eigen::VectorXd& lower, Eigen::VectorXd& upper,
                                  const Eigen::VectorXd& seed, const Eigen::VectorXd& q,
                                  const Eigen::VectorXd& velocity_limits,
                                  const std::vector<int>& velocity_to_config, double dt, int n) {
  // The negated comparison also turns away a NaN dt, which dt <= 0.0 would let through to the
  // divisions below.
  if (!(dt > 0.0) || n <= 0 || lower.size() < n || upper.size() < n || velocity_limits.size() < n ||
      seed.size() == 0 || q.size() == 0)
    return;
  const Eigen::Index m = std::min(seed.size(), q.size());
  const bool identity = velocity_to_config.empty();
  const int count = identity ? n : mapped_count(velocity_to_config, n);
  for (int i = 0; i < count; ++i) {
    const int c = identity ? (i < m ? i : -1) : mapped(velocity_to_config, i, m);
    if (c < 0) continue;
    // A negative velocity limit gives f = 0 and pins the coordinate to the seed. A NaN limit stays
    // NaN here, and the argument order of the max and min below then keeps the existing bounds.
    const double f = std::max(velocity_limits[i] * dt, 0.0);
    // With seed 1.0, q 1.05, velocity limit 1 and dt 0.1, f is 0.1 and the velocity box becomes at
    // most [-1.5, 0.5].
    lower[i] = std::max(lower[i], (seed[c] - f - q[c]) / dt);
    upper[i] = std::min(upper[i], (seed[c] + f - q[c]) / dt);
    if (upper[i] < lower[i]) lower[i] = upper[i] = 0.5 * (lower[i] + upper[i]);
  }
}

void widen_limits_by_elastic_band(Eigen::VectorXd& lower, Eigen::VectorXd& upper,
                                  const Eigen::VectorXd& widths,
                                  const std::vector<int>& velocity_to_config, int n) {
  // Widths are read by velocity index i but the limits by configuration index c, so the width
  // count caps the loop and the limit sizes cap the mapping.
  const int count = std::min<int>(mapped_count(velocity_to_config, n), static_cast<int>(widths.size()));
  for (int i = 0; i < count; ++i) {
    const int c = mapped(velocity_to_config, i, std::min(lower.size(), upper.size()));
    if (c < 0 || !std::isfinite(lower[c]) || !std::isfinite(upper[c])) continue;
    lower[c] -= widths[i];
    upper[c] += widths[i];
  }
}

void clamp_step_to_position_limits(Eigen::VectorXd& dq, const Eigen::VectorXd& q,
                                   const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                                   const std::vector<int>& velocity_to_config, double dt, int n) {
  if (!(dt > 0.0) || n <= 0 || dq.size() < n || q.size() == 0) return;
  const Eigen::Index size = std::min({q.size(), lower.size(), upper.size()});
  const int count = mapped_count(velocity_to_config, n);
  for (int i = 0; i < count; ++i) {
    const int c = mapped(velocity_to_config, i, size);
    if (c < 0 || !std::isfinite(q[c]) || !std::isfinite(lower[c]) || !std::isfinite(upper[c]))
      continue;
    // For q 1.01, upper limit 1 and dt 0.01, hi is -1.01: a coordinate already past its limit is
    // forced back inside.
    const double hi = (upper[c] - kStepLimitMargin - q[c]) / dt;
    const double lo = (lower[c] + kStepLimitMargin - q[c]) / dt;
    // Limits closer than 2e-4 make hi < lo; the margins cancel in the average, leaving the
    // velocity that reaches the midpoint in one dt.
    dq[i] = hi >= lo ? std::min(hi, std::max(lo, dq[i])) : 0.5 * (lo + hi);
  }
}

void clamp_configuration_to_limits(Eigen::VectorXd& q, const Eigen::VectorXd& lower,
                                   const Eigen::VectorXd& upper,
                                   const std::vector<int>& velocity_to_config, int n) {
  if (q.size() == 0 || lower.size() == 0 || upper.size() == 0 || n <= 0) return;
  const Eigen::Index size = std::min({q.size(), lower.size(), upper.size()});
  const int count = mapped_count(velocity_to_config, n);
  for (int i = 0; i < count; ++i) {
    const int c = mapped(velocity_to_config, i, size);
    if (c < 0 || !std::isfinite(q[c]) || !std::isfinite(lower[c]) || !std::isfinite(upper[c]))
      continue;
    // The upper limit is applied last, so it wins if the two limits are crossed.
    q[c] = std::min(upper[c], std::max(lower[c], q[c]));
  }
}

}  // namespace soravel::detail
