// KinematicsSolver construction, runtime configuration records and one-solve override clearing.
#include <stdexcept>
#include <utility>

#include "soravel/kinematics_solver.hpp"

namespace soravel {

// Covers the solver's basic life cycle: comparing two runtime configuration records, constructing
// around a shared robot model, and dropping the settings meant for a single solve. The comparison
// is exact, floating-point fields included, so a rounding difference makes two records unequal and
// a NaN field makes a record unequal even to itself. Construction refuses a null model, which is
// why other methods can use robot_ without testing it.
bool operator==(const SolverRuntimeConfig& a, const SolverRuntimeConfig& b) {
  // A new field of the record needs its own term in this chain, or two records that differ only
  // there compare equal.
  return a.damping == b.damping && a.position_step_max_steps == b.position_step_max_steps &&
         a.adaptive_dt == b.adaptive_dt && a.adaptive_dt_max_scale == b.adaptive_dt_max_scale &&
         a.adaptive_dt_reference_distance == b.adaptive_dt_reference_distance &&
         a.joint_limit_non_worsening_enabled == b.joint_limit_non_worsening_enabled &&
         a.joint_limit_non_worsening_margin == b.joint_limit_non_worsening_margin &&
         a.weighted_advisor_enabled == b.weighted_advisor_enabled &&
         a.weighted_fallback_enabled == b.weighted_fallback_enabled &&
         a.advisor_position_weight_scale == b.advisor_position_weight_scale &&
         a.advisor_orientation_weight_scale == b.advisor_orientation_weight_scale &&
         a.enable_advisor_scale_adapt == b.enable_advisor_scale_adapt &&
         a.advisor_scale_adapt_ki == b.advisor_scale_adapt_ki &&
         a.advisor_scale_adapt_target_ratio == b.advisor_scale_adapt_target_ratio &&
         a.advisor_scale_min == b.advisor_scale_min && a.advisor_scale_max == b.advisor_scale_max &&
         a.advisor_scale_epoch_s == b.advisor_scale_epoch_s &&
         a.enable_auto_task_layout == b.enable_auto_task_layout &&
         a.auto_layout_binding_threshold_high == b.auto_layout_binding_threshold_high &&
         a.auto_layout_binding_threshold_low == b.auto_layout_binding_threshold_low &&
         a.auto_layout_cooldown_ticks == b.auto_layout_cooldown_ticks;
}

KinematicsSolver::KinematicsSolver(std::shared_ptr<RobotModel> robot) : robot_(std::move(robot)) {
  // Tests the member, because the parameter has already been moved from and is empty here.
  if (!robot_) throw std::invalid_argument("Robot model cannot be null");
}

KinematicsSolver::KinematicsSolver(KinematicsSolver&&) = default;
KinematicsSolver& KinematicsSolver::operator=(KinematicsSolver&&) = default;
KinematicsSolver::~KinematicsSolver() = default;

// Each step only empties or resets a member, so calling it with no override set changes nothing.
void KinematicsSolver::clear_one_solve_overrides() noexcept {
  one_solve_locked_indices.clear();
  one_solve_torso_constraint.reset();
  one_solve_reuse_kinematics = false;
  one_solve_scalar.reset();
  // Releases the task pointers the specs hold.
  one_solve_priority_specs.clear();
  one_solve_flag = false;
  one_solve_current_dq.reset();
}

}  // namespace soravel
