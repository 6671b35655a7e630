// Bounds of the collision rows: each row limits the rate of one pair's distance. The pair's
// required distance (override or global minimum) and effective floor (lowered to a
// non-worsening floor, raised to a position-step command floor) set where approach must stop
// and how fast a pair inside its floor must separate.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

// A pair that sat this long inside its floor without the robot moving gets the stronger push.
constexpr int kStuckComputations = 9;

}  // namespace

std::pair<double, double> KinematicsSolver::resolve_collision_recovery_distances(
    std::uint64_t pair_index, double distance) {
  if (!collision_configured())
    throw std::logic_error("collision recovery distances require a configured constraint");
  if (!robot_->collision_model || pair_index >= robot_->collision_model->collision_pairs.size())
    throw std::out_of_range("collision recovery pair index is invalid");
  double required = collision_config->min_distance;
  double effective = required;
  // Without per-pair floors of any kind the pair's key is not needed (nor built).
  if (!pending_collision_pair_min_distance_overrides.empty() || !collision_pair_min_distance_overrides.empty() ||
      non_worsening_collision_floor_enabled) {
    const rigid_body::GeometryModel& geometry = *robot_->collision_model;
    const rigid_body::CollisionPair& pair = geometry.collision_pairs[pair_index];
    const std::string key =
        canonical_pair_key(geometry.objects[pair.first].name, geometry.objects[pair.second].name);

    // The latch: a pending override applies from the first time the pair is measured clear of it.
    const auto pending = pending_collision_pair_min_distance_overrides.find(key);
    if (pending != pending_collision_pair_min_distance_overrides.end() && distance >= pending->second) {
      collision_pair_min_distance_overrides[key] = pending->second;
      pending_collision_pair_min_distance_overrides.erase(pending);
      post_step_collision_certificates.clear();
      ++collision_configuration_revision;
      invalidate_collision_validation_state_certificates();
    }
    const auto active = collision_pair_min_distance_overrides.find(key);
    if (active != collision_pair_min_distance_overrides.end()) required = active->second;

    effective = required;
    if (non_worsening_collision_floor_enabled) {
      auto floor = non_worsening_collision_floors.find(key);
      if (floor == non_worsening_collision_floors.end()) {
        // Fixed at first sight: a pair already too close only has to keep the structural floor.
        const double value = required > distance ? std::min(collision_structural_floor, required) : required;
        floor = non_worsening_collision_floors.emplace(key, value).first;
      }
      effective = std::min(required, floor->second);
    }
  }
  if (!acceleration_limits_enabled && position_step_depth > 0 &&
      pair_index < position_step_collision_command_floors.size()) {
    const double command = position_step_collision_command_floors[pair_index];
    if (std::isfinite(command)) effective = std::max(effective, command - 1e-4);
  }
  return {required, effective};
}

std::pair<double, double> KinematicsSolver::compute_collision_row_bounds(std::uint64_t pair_index,
                                                                         double distance, double dt,
                                                                         double* margin) {
  const auto [required, effective] = resolve_collision_recovery_distances(pair_index, distance);
  if (margin) *margin = distance - effective;
  const CollisionConstraintConfig& c = *collision_config;
  const double m = c.bound_margin;
  const double s = collision_recovery_scale;
  const double vmax = collision_max_separation_speed_nonpenetrating;
  const double w = collision_repulsion_deadband;
  const double d = distance;

  bool stuck = false;
  if (0.0 <= d && d < effective - 0.003 && last_joint_velocity_norm < 1e-6) {
    int& count = collision_stuck_counts[pair_index];
    double& last = collision_stuck_last_distance.emplace(pair_index, 0.0).first->second;
    if (std::isfinite(last) && d <= last + 1e-6) {
      ++count;
      stuck = count > kStuckComputations;
    } else {
      count = 1;
    }
    last = d;
  } else {
    collision_stuck_counts.erase(pair_index);
    collision_stuck_last_distance.erase(pair_index);
  }

  double lower;
  if (d >= effective + w) {
    lower = (effective + m - d) / dt;  // approach down to just above the floor in one step
  } else if (d >= effective) {
    lower = 0.0;  // inside the deadband: no approach
  } else if (d >= 0.0) {
    lower = std::min(std::max(0.0, s * (effective + m - d) / dt), vmax);
    if (stuck) {
      const double push = std::min(std::max(s * (required + m - d) / dt, 0.1), vmax);
      lower = std::max(lower, push);
    }
  } else {
    lower = std::clamp((effective + m - d) / dt, 0.05, 0.5);  // penetration: separate, unscaled
  }
  const double upper = (c.upper_bound_distance - m + d) / dt;
  return {lower, upper};
}

double KinematicsSolver::apply_collision_braking_bound(double lower, double margin,
                                                       const Eigen::Ref<const Eigen::RowVectorXd>& row,
                                                       const std::vector<int>& locked_indices,
                                                       double dt) const {
  const Eigen::Index nv = robot_->model.nv;
  if (!acceleration_limits_enabled || acceleration_limits.size() != nv || !std::isfinite(margin) ||
      !(margin > 0.0))
    return lower;
  const double m = collision_config ? collision_config->bound_margin : 1e-4;
  double a_n = 0.0;
  for (Eigen::Index j = 0; j < nv && j < row.size(); ++j) {
    if (std::find(locked_indices.begin(), locked_indices.end(), static_cast<int>(j)) !=
        locked_indices.end())
      continue;
    a_n = std::max(a_n, std::abs(row[j]) * acceleration_limits[j]);
  }
  // The fastest approach from which deceleration a_n still stops the pair at its floor.
  const double v_b = std::sqrt(2.0 * a_n * std::max(margin - m, 0.0)) - a_n * dt;
  return std::max(lower, -std::max(v_b, 0.0));
}

}  // namespace soravel
