// SolveDiagnostics: a flat copy of the diagnostic fields of one position-level result.
#pragma once

#include <limits>
#include <vector>

#include "soravel/position_ik.hpp"
#include "soravel/types.hpp"

namespace soravel {

// Holds the diagnostic values of one position-level solve by value, detached from the result they
// came from. Data flows one way: make_solve_diagnostics reads a const PositionIKResult, fills a
// default-constructed record and returns it, so later changes to either object do not reach the
// other. All fields are plain copies except any_intervention, which is computed from four of the
// result's fields. The defaults are seen only in a record that was built without that function.
struct SolveDiagnostics {
  // Every construction from a result overwrites the first three; they still start defined.
  int collision_rejection_count = 0;
  int stall_escape_count = 0;
  double condition_number = 1.0;
  std::vector<double> task_scales;
  std::vector<bool> task_used_fallback;
  std::vector<TaskSolveMode> task_modes_effective;
  bool any_intervention = false;
  bool weighted_advisory_available = false;
  bool weighted_fallback_used = false;
  // NaN marks a norm that was not measured, which 0.0 would hide as a perfect value. NaN compares
  // unequal even to itself, so test with std::isnan, not ==.
  double weighted_advisory_v_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_pos_task_error_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_ori_task_error_norm = std::numeric_limits<double>::quiet_NaN();
  double weighted_advisory_condition_number = std::numeric_limits<double>::quiet_NaN();
  double advisor_position_weight_scale_current = 1.0;
  bool advisor_scale_adapt_active = false;
  TaskLayout active_task_layout = TaskLayout::SPLIT;
  SolverRecoveryStage recovery_stage = SolverRecoveryStage::PRIORITIZED;
  double binding_score = 0.0;
  bool preferred_lock_attempted = false;
  bool preferred_lock_used = false;
  bool preferred_lock_fallback_used = false;
  // Starts as a failure so that an unfilled record cannot pass for a solved candidate.
  SolverStatus preferred_lock_candidate_status = SolverStatus::INVALID_INPUT;
  double preferred_lock_candidate_position_error = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_orientation_error = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_step_norm = std::numeric_limits<double>::quiet_NaN();
  double preferred_lock_candidate_time_ms = 0.0;
};

// The diagnostics of `r`. A weighted fallback is not an intervention: it is an ordinary answer
// of the velocity solve.
inline SolveDiagnostics make_solve_diagnostics(const PositionIKResult& r) {
  // Each field is assigned by hand below: one added to the struct but not here would silently keep
  // its default.
  SolveDiagnostics d;
  d.collision_rejection_count = r.collision_rejection_count;
  d.stall_escape_count = r.stall_escape_count;
  d.condition_number = r.condition_number;
  d.task_scales = r.task_scales;
  d.task_used_fallback = r.task_used_fallback;
  d.task_modes_effective = r.task_modes_effective;
  // Zero rejections with two stall escapes gives true. A preferred lock that was attempted but
  // neither used nor replaced by its fallback does not count by itself.
  d.any_intervention = r.collision_rejection_count > 0 || r.stall_escape_count > 0 || r.preferred_lock_used ||
                       r.preferred_lock_fallback_used;
  d.weighted_advisory_available = r.weighted_advisory_available;
  d.weighted_fallback_used = r.weighted_fallback_used;
  d.weighted_advisory_v_norm = r.weighted_advisory_v_norm;
  d.weighted_advisory_pos_task_error_norm = r.weighted_advisory_pos_task_error_norm;
  d.weighted_advisory_ori_task_error_norm = r.weighted_advisory_ori_task_error_norm;
  d.weighted_advisory_condition_number = r.weighted_advisory_condition_number;
  d.advisor_position_weight_scale_current = r.advisor_position_weight_scale_current;
  d.advisor_scale_adapt_active = r.advisor_scale_adapt_active;
  d.active_task_layout = r.active_task_layout;
  d.recovery_stage = r.recovery_stage;
  d.binding_score = r.binding_score;
  d.preferred_lock_attempted = r.preferred_lock_attempted;
  d.preferred_lock_used = r.preferred_lock_used;
  d.preferred_lock_fallback_used = r.preferred_lock_fallback_used;
  // The candidate fields are copied whether or not preferred_lock_attempted is set, so readers
  // must check that flag themselves.
  d.preferred_lock_candidate_status = r.preferred_lock_candidate_status;
  d.preferred_lock_candidate_position_error = r.preferred_lock_candidate_position_error;
  d.preferred_lock_candidate_orientation_error = r.preferred_lock_candidate_orientation_error;
  d.preferred_lock_candidate_step_norm = r.preferred_lock_candidate_step_norm;
  d.preferred_lock_candidate_time_ms = r.preferred_lock_candidate_time_ms;
  return d;
}

}  // namespace soravel
