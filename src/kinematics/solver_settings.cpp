// Setters of the solver's limits, metric, acceleration state and runtime configuration.
#include <cmath>
#include <stdexcept>
#include <string>

#include "soravel/kinematics_solver.hpp"
#include "soravel/detail/refusal.hpp"

namespace soravel {

void KinematicsSolver::dt(double value) {
  // Written as a negated conjunction so that NaN, infinities, zero and negatives all throw before
  // dt_ changes.
  if (!(std::isfinite(value) && value > 0.0)) throw std::invalid_argument("dt must be finite and > 0");
  dt_ = value;
}

// Stores 1 / sqrt(w / g) per joint, g being the geometric mean of the weights. For weights {1, 4},
// g is 2 and the stored factors are about {1.414, 0.707}: a heavier joint gets a smaller factor.
// Only the ratios between weights matter, apart from the floor. The checks precede the assignment,
// so a throw keeps the earlier metric.
void KinematicsSolver::set_joint_metric_weights(const Eigen::VectorXd& weights) {
  const Eigen::Index n = weights.size();
  if (n == 0) {
    clear_joint_metric_weights();
    return;
  }
  if (n != robot_->model.nv) throw std::invalid_argument("joint metric weights must have size nv");
  if (!weights.allFinite()) throw std::invalid_argument("joint metric weights must be finite");
  for (Eigen::Index i = 0; i < n; ++i)
    detail::refuse_unless(weights[i] >= 0.0, "joint metric weight " + std::to_string(i), ">= 0",
                          weights[i]);
  // All zero would read as all equal, that is unweighted: no metric anyone meant.
  if ((weights.array() == 0.0).all())
    throw std::invalid_argument("joint metric weights must not all be 0");
  Eigen::VectorXd floored(n);
  double log_sum = 0.0;
  bool all_ones = true;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double w = weights[i];
    // A zero weight is allowed beside non-zero ones; the floor keeps its logarithm and its inverse
    // root finite.
    floored[i] = w > 1e-12 ? w : 1e-12;
    log_sum += std::log(floored[i]);
    if (std::abs(w - 1.0) > 1e-12) all_ones = false;
  }
  if (all_ones) {
    clear_joint_metric_weights();
    return;
  }
  // Averaging logarithms gives the geometric mean without forming a product that could overflow or
  // underflow.
  const double g = std::exp(log_sum / static_cast<double>(n));
  joint_metric_weights = (floored / g).cwiseSqrt().cwiseInverse();
}

// Each enabling call zeroes the previous velocities, even if limits were already on, so a moving
// robot's velocity has to be set after this call.
void KinematicsSolver::enable_acceleration_limits(bool enable) {
  acceleration_limits_enabled = enable;
  if (enable)
    previous_joint_velocities.setZero(robot_->model.nv);
  else
    previous_joint_velocities.resize(0);
}

// A zero limit is accepted. Storing limits does not switch them on; that is a separate flag.
void KinematicsSolver::set_acceleration_limits(const Eigen::VectorXd& limits) {
  if (limits.size() != robot_->model.nv)
    throw std::invalid_argument("acceleration limits must have size nv");
  for (Eigen::Index i = 0; i < limits.size(); ++i)
    if (!std::isfinite(limits[i]) || limits[i] < 0.0)
      throw std::invalid_argument("acceleration limits must be finite and non-negative");
  acceleration_limits = limits;
}

void KinematicsSolver::set_previous_joint_velocities(const Eigen::VectorXd& velocities) {
  if (velocities.size() != robot_->model.nv)
    throw std::invalid_argument("previous joint velocities must have size nv");
  if (!velocities.allFinite())
    throw std::invalid_argument("previous joint velocities must be finite");
  previous_joint_velocities = velocities;
}

// Both checks run before the first write, so a rejected configuration leaves the solver as it was.
// The margin is checked only when its feature is enabled.
void KinematicsSolver::configure_runtime(const SolverRuntimeConfig& config) {
  detail::require_finite_non_negative(config.damping, "damping");
  if (config.joint_limit_non_worsening_enabled &&
      !(std::isfinite(config.joint_limit_non_worsening_margin) &&
        config.joint_limit_non_worsening_margin > 0.0))
    throw std::invalid_argument(
        "joint_limit_non_worsening_margin must be finite and > 0 when "
        "joint_limit_non_worsening_enabled is true");
  runtime_config_ = config;
  damping = config.damping;
  // Must follow the assignment of runtime_config_, from which it reads the advisor scale.
  reset_adaptive_state();
  reset_auto_task_layout_state();
  reset_position_step_continuity_state();
}

void KinematicsSolver::reset_adaptive_state() {
  const double s = runtime_config_.advisor_position_weight_scale;
  // Zero is kept as a valid scale; a negative or non-finite one falls back to 1.
  advisor_position_weight_scale_current = (std::isfinite(s) && s >= 0.0) ? s : 1.0;
  advisor_ratio_sum = 0.0;
  advisor_epoch_elapsed_s = 0.0;
  advisor_sample_count = 0;
  non_worsening_lower_states.clear();
  non_worsening_upper_states.clear();
}

void KinematicsSolver::reset_auto_task_layout_state() {
  active_task_layout = TaskLayout::MERGED;
  auto_layout_cooldown_count = 0;
  auto_layout_feedback_pending = false;
  last_binding_score = 0.0;
}

}  // namespace soravel
