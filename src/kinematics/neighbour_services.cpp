// Operations of the collision, position-step and balance groups that the velocity solve and the
// weighted fallback rely on. Where a group's own configuration operations are not part of this
// library yet, its queries answer "none configured".
#include <algorithm>
#include <cmath>
#include <stdexcept>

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
  if (!(collision_config && collision_config->enabled)) return false;
  CollisionConstraintConfig& config = *collision_config;
  config.min_distance = d > 0.0 ? d : 0.0;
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

// --- balance constraints ---

namespace {
template <typename Config>
bool in_force(const std::optional<Config>& config) {
  return config && config->enabled;
}
}  // namespace

std::optional<VelocityConstraintRows> KinematicsSolver::compute_com_constraint() {
  if (!in_force(com_constraint)) return std::nullopt;
  throw std::logic_error("CoM support polygon rows are not available in this build");
}

std::optional<VelocityConstraintRows> KinematicsSolver::compute_centroidal_momentum_bounds_constraint() {
  if (!in_force(centroidal_momentum_bounds)) return std::nullopt;
  throw std::logic_error("centroidal momentum bound rows are not available in this build");
}

std::optional<VelocityConstraintRows> KinematicsSolver::compute_capture_point_constraint() {
  if (!in_force(capture_point_constraint)) return std::nullopt;
  throw std::logic_error("capture point rows are not available in this build");
}

std::optional<VelocityConstraintRows> KinematicsSolver::compute_velocity_zmp_constraint(
    const Eigen::VectorXd&) {
  if (!in_force(velocity_zmp_constraint)) return std::nullopt;
  throw std::logic_error("velocity-ZMP rows are not available in this build");
}

bool KinematicsSolver::has_active_velocity_centroidal_hard_constraints() const {
  return in_force(capture_point_constraint) || in_force(centroidal_momentum_bounds) ||
         in_force(velocity_zmp_constraint);
}

bool KinematicsSolver::validate_centroidal_velocity_candidate(const Eigen::VectorXd&,
                                                              const Eigen::VectorXd*,
                                                              const Eigen::VectorXd&,
                                                              std::string*) {
  if (!has_active_velocity_centroidal_hard_constraints()) return true;
  throw std::logic_error("centroidal velocity validation is not available in this build");
}

}  // namespace soravel
