// Operations of the collision and position-step groups that the velocity solve and the weighted
// fallback rely on.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "soravel/detail/refusal.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

bool recovery_margins_non_worsening(const std::vector<double>& before,
                                    const std::vector<double>& after, double floor) {
  constexpr double kAllowedDrop = 5e-4;
  const std::size_t count = std::max(before.size(), after.size());
  for (std::size_t i = 0; i < count; ++i) {
    const bool finite_before = i < before.size() && std::isfinite(before[i]);
    const bool finite_after = i < after.size() && std::isfinite(after[i]);
    if (finite_before && !finite_after) return false;
    if (!finite_after) continue;
    if (!finite_before || before[i] >= floor) {
      if (after[i] < floor) return false;
    } else if (after[i] < before[i] - kAllowedDrop) {
      return false;
    }
  }
  return true;
}

// --- collision avoidance ---

double KinematicsSolver::get_collision_min_distance() const {
  return collision_config && collision_config->enabled ? collision_config->min_distance : -1.0;
}

bool KinematicsSolver::set_collision_min_distance(double d) {
  // A caller's NaN or negative floor is a mistake (it was read as 0); the stall handler clamps
  // its relaxed distance itself.
  detail::require_finite_non_negative(d, "min_distance");
  if (!(collision_config && collision_config->enabled)) return false;
  CollisionConstraintConfig& config = *collision_config;
  config.min_distance = d;
  if (config.activation_multiplier > 0.0) {
    const double reference = stall_handler.enabled
                                 ? std::max(config.min_distance, stall_handler.nominal_min_distance)
                                 : config.min_distance;
    config.activation_margin = config.activation_multiplier * reference;
  } else {
    config.activation_margin = 0.0;
  }
  post_step_collision_certificates.clear();
  ++collision_configuration_revision;
  invalidate_collision_validation_state_certificates();
  return true;
}

// --- position step ---

void KinematicsSolver::reset_position_step_merit_window() {
  merit_window.started = false;
  merit_window.progress_sum = 0.0;
  merit_window.count = 0;
  merit_window.previous_step.reset();
  merit_window.reversals = 0;
  merit_window.previous_target_errors.reset();
  merit_window.growth_count = 0;
  merit_window.latched = false;
  merit_window.release_on_progress = true;
}

void KinematicsSolver::reset_position_step_continuity_state() {
  position_step_target_signature.reset();
  position_step_target_motion.clear();
  position_step_target_moved = false;
  position_step_collision_command_floors.clear();
  merit_window.key_set = false;
  merit_window.baseline_errors.reset();
  reset_position_step_merit_window();
}

}  // namespace soravel
