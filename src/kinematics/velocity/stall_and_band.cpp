// Stall handler and elastic band: the two recovery aids the velocity solve updates after every
// solve. The handler acts only through the collision minimum-distance setter; the band's deltas
// are read by the joint velocity box and the Jacobian clamp near joint limits.
#include <algorithm>
#include <cmath>
#include <limits>

#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

constexpr double kDistanceTolerance = 1e-8;

double non_negative(double v) { return v > 0.0 ? v : 0.0; }  // NaN gives 0

// A NaN request keeps the stored value: neither end of the range is a safe guess.
double clamped_unit(double v, double current) {
  if (std::isnan(v)) return current;
  return std::min(1.0, std::max(0.0, v));
}

}  // namespace

// --- stall handler ---

void KinematicsSolver::enable_stall_handler(double nominal_min_distance) {
  const double d = non_negative(nominal_min_distance);
  StallHandlerState& h = stall_handler;
  if (!h.enabled) {
    h.enabled = true;
    h.consecutive_stall_steps = 0;
    h.nominal_min_distance = d;
    h.current_min_distance = d;
  } else if (std::abs(d - h.nominal_min_distance) > kDistanceTolerance) {
    h.nominal_min_distance = d;
  }
  if (collision_config && collision_config->enabled && collision_config->activation_multiplier > 0.0) {
    const double margin = collision_config->activation_multiplier *
                          std::max(h.nominal_min_distance, collision_config->min_distance);
    // Rows built under the old margin may not be reused under the new one.
    if (margin != collision_config->activation_margin) ++collision_configuration_revision;
    collision_config->activation_margin = margin;
  }
}

void KinematicsSolver::disable_stall_handler() {
  StallHandlerState& h = stall_handler;
  if (!h.enabled) return;
  // Still enabled during the call, so the activation margin follows the nominal distance.
  set_collision_min_distance(h.nominal_min_distance);
  h.consecutive_stall_steps = 0;
  h.enabled = false;
  h.current_min_distance = h.nominal_min_distance;
}

void KinematicsSolver::configure_stall_handler(int stall_threshold, double restore_rate,
                                               double floor_fraction) {
  StallHandlerState& h = stall_handler;
  h.stall_threshold = std::max(1, stall_threshold);
  h.restore_rate = non_negative(restore_rate);
  h.floor_fraction = clamped_unit(floor_fraction, h.floor_fraction);
  h.configured = true;
}

bool KinematicsSolver::stall_handler_is_relaxed() const {
  return stall_handler.enabled &&
         stall_handler.nominal_min_distance - kDistanceTolerance > stall_handler.current_min_distance;
}

void KinematicsSolver::stall_handler_update(const VelocitySolverResult& result) {
  StallHandlerState& h = stall_handler;
  if (!h.enabled) return;

  const double speed = result.joint_velocities.norm();
  const bool stalled = speed < h.stall_dq_threshold;
  const bool unsaturated = result.saturated_joints.empty();

  double d_min = std::numeric_limits<double>::infinity();
  bool near = false;
  bool penetrating = false;
  bool any_finite = false;
  const auto observe = [&](double d) {
    if (!std::isfinite(d)) return;
    any_finite = true;
    d_min = std::min(d_min, d);
    near = near || d <= h.current_min_distance;
    penetrating = penetrating || d < 0.0;
  };
  for (const CollisionDebugInfo& pair : last_collision_debug_list) observe(pair.distance);
  if (!any_finite && last_collision_debug) observe(last_collision_debug->distance);

  const auto apply = [&](double distance) {
    h.current_min_distance = distance;
    // The rows use at most 0 below; the handler keeps the unclamped value.
    set_collision_min_distance(std::max(0.0, distance));
  };

  // Inside a position step the count is the step's: one per stalled call, kept by its finish.
  // The solves of the call read it to relax but do not add to it or clear it.
  const bool counting = position_step_depth == 0;
  bool relax = false;
  if (stalled) {
    if (counting) ++h.consecutive_stall_steps;
    if (h.consecutive_stall_steps < h.stall_threshold) return;
    relax = true;
  } else if (result.status != SolverStatus::SUCCESS) {
    if (counting) h.consecutive_stall_steps = 0;
    return;
  } else if (near && h.consecutive_stall_steps >= h.stall_threshold) {
    relax = true;
  } else if (!near && counting) {
    h.consecutive_stall_steps = 0;
  }

  if (relax) {
    if (unsaturated) {
      const double floor = h.floor_fraction * h.nominal_min_distance;
      if (penetrating)
        apply(d_min - h.relax_clearance);
      else if (near && h.current_min_distance > floor)
        apply(std::max(floor, h.current_min_distance - h.step_fraction * h.nominal_min_distance));
    }
    h.consecutive_stall_steps = 0;
    return;
  }

  // Restoration toward the nominal distance, never closer than the clearance below the nearest pair.
  if (!(h.nominal_min_distance - kDistanceTolerance > h.current_min_distance)) return;
  const double step = std::max(h.step_fraction * (h.nominal_min_distance - h.current_min_distance),
                               h.restore_rate * h.nominal_min_distance);
  double cap = h.nominal_min_distance;
  if (std::isfinite(d_min)) cap = std::min(cap, d_min - h.relax_clearance);
  const double candidate = std::min(h.current_min_distance + step, cap);
  if (candidate > h.current_min_distance) apply(candidate);
}

// --- elastic band ---

void KinematicsSolver::enable_elastic_band(double delta_max) {
  ElasticBandState& band = elastic_band;
  // An infinite widening would never decay again.
  const double d = std::isfinite(delta_max) ? non_negative(delta_max) : 0.0;
  band.delta_max = d;
  if (band.enabled) return;
  band.enabled = true;

  const int nv = robot_->model.nv;
  band.deltas = Eigen::VectorXd::Zero(nv);
  // Joints already at a limit start widened, so the first solve can move them.
  constexpr double kAtLimit = 0.001;
  const auto [lower, upper] = robot_->get_joint_limits();
  const Eigen::VectorXd& q = robot_->current_configuration;
  const std::vector<int>& velocity_to_config = velocity_to_config_index_cache();
  const double start = std::min(band.delta_max, band.expand_rate);
  for (int i = 0; i < nv && i < static_cast<int>(velocity_to_config.size()); ++i) {
    const int c = velocity_to_config[static_cast<std::size_t>(i)];
    if (c < 0 || c >= lower.size() || c >= upper.size() || c >= q.size()) continue;
    if (!std::isfinite(lower[c]) || !std::isfinite(upper[c])) continue;
    if (q[c] - lower[c] < kAtLimit || upper[c] - q[c] < kAtLimit) band.deltas[i] = start;
  }
}

void KinematicsSolver::disable_elastic_band() {
  elastic_band.enabled = false;
  elastic_band.deltas.setZero();
}

void KinematicsSolver::configure_elastic_band(double delta_max, double expand_rate,
                                              double decay_rate, int stall_threshold,
                                              bool expand_only_saturated) {
  ElasticBandState& band = elastic_band;
  band.delta_max = std::isfinite(delta_max) ? non_negative(delta_max) : 0.0;
  band.expand_rate = non_negative(expand_rate);
  band.decay_rate = clamped_unit(decay_rate, band.decay_rate);
  band.stall_threshold = std::max(1, stall_threshold);
  band.expand_only_saturated = expand_only_saturated;
}

Eigen::VectorXd KinematicsSolver::elastic_band_deltas() const {
  if (elastic_band.enabled && elastic_band.deltas.size() > 0) return elastic_band.deltas;
  return Eigen::VectorXd::Zero(robot_->model.nv);
}

double KinematicsSolver::elastic_band_max_delta() const {
  if (elastic_band.enabled && elastic_band.deltas.size() > 0) return elastic_band.deltas.maxCoeff();
  return 0.0;
}

bool KinematicsSolver::elastic_band_is_expanded() const {
  return elastic_band_max_delta() > 1e-10;
}

void KinematicsSolver::elastic_band_update(const VelocitySolverResult& result) {
  ElasticBandState& band = elastic_band;
  if (!band.enabled) return;
  const int nv = robot_->model.nv;
  if (band.deltas.size() != nv) band.deltas = Eigen::VectorXd::Zero(nv);

  constexpr double kCollapsed = 1e-6;
  const bool has_scale = !result.task_scales.empty();
  const double S = has_scale ? result.task_scales[0] : 1.0;
  const bool has_error = !result.task_errors.empty();
  const double E = has_error ? result.task_errors[0] : 0.0;
  bool blocked = false;
  bool hold = false;
  if (has_error && E > 1e-4) {
    blocked = has_scale && S < 0.5;
    hold = true;
  } else {
    blocked = hold = has_scale && S < kCollapsed;
  }

  std::vector<bool> saturated(static_cast<std::size_t>(nv), false);
  bool any_saturated = false;
  for (const int j : result.saturated_joints) {
    if (j < 0 || j >= nv) continue;
    saturated[static_cast<std::size_t>(j)] = true;
    any_saturated = true;
  }

  const bool collapsed = S < kCollapsed;
  if (blocked && (any_saturated || collapsed)) {
    const double growth = band.expand_rate > 0.0 ? band.expand_rate * std::max(0.0, 1.0 - 2.0 * S) : 0.0;
    const double floor = collapsed ? 0.5 * band.delta_max : 0.0;
    const bool widen_all = !band.expand_only_saturated || (collapsed && !any_saturated);
    for (int i = 0; i < nv; ++i) {
      if (!widen_all && !saturated[static_cast<std::size_t>(i)]) continue;
      band.deltas[i] = std::min(band.delta_max, std::max(floor, band.deltas[i] + growth));
    }
  }

  const double keep = 1.0 - band.decay_rate;
  const auto decay = [&](double& delta) {
    if (!(delta > 0.0)) return;
    delta *= keep;
    if (delta < 1e-8) delta = 0.0;
  };
  for (int i = 0; i < nv; ++i)
    if (!saturated[static_cast<std::size_t>(i)]) decay(band.deltas[i]);
  if (!hold)
    for (int i = 0; i < nv; ++i) decay(band.deltas[i]);

  // A delta_max lowered since the last widening binds every joint, widened or not.
  for (int i = 0; i < nv; ++i) {
    double& delta = band.deltas[i];
    if (!(delta > 0.0))
      delta = 0.0;
    else if (delta > band.delta_max)
      delta = band.delta_max;
  }
}

}  // namespace soravel
