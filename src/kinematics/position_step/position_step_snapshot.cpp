// Snapshot of the solver and model state a position step changes: a candidate computation runs
// between capture and restore and leaves no trace.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kinematics/pose_group_layout.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

// Copies out the solver and model state a trial may change and later writes it back, starting with
// the model's configuration. A member added to the capture must be added to the restore as well,
// or the trial's value stays behind. Task modes are kept with raw task pointers, so the tasks must
// outlive the snapshot. Restore does more than assign: it puts pose groups back in the restored
// layout and clears what was prepared for a velocity solve.
KinematicsSolver::PositionStepMutableStateSnapshot KinematicsSolver::capture_position_step_mutable_state()
    const {
  PositionStepMutableStateSnapshot s;
  s.configuration = robot_->get_current_configuration();
  s.task_modes.reserve(tasks_.size());
  for (const std::shared_ptr<Task>& task : tasks_) {
    if (!task) continue;
    // Each record carries its task's address, so restore does not depend on the order of the task
    // list, and skipped null entries do no harm.
    s.task_modes.push_back({task.get(), task->solve_mode, task->allow_min_error_fallback,
                            task->last_effective_mode, task->used_min_error_fallback});
  }
  // The values are matched to the record by position, while restore reads them by name. A swap of
  // two values of like type would compile and show up only after a restore.
  s.task_layout_state = {active_task_layout, auto_layout_cooldown_count, auto_layout_feedback_pending,
                         last_binding_score};
  s.advisor_scale_state = {advisor_position_weight_scale_current, advisor_ratio_sum,
                           advisor_epoch_elapsed_s, advisor_sample_count};
  s.previous_joint_velocities = previous_joint_velocities;
  s.merit_window = merit_window;
  s.stall_handler = stall_handler;
  s.elastic_band = elastic_band;
  s.collision_constraint = collision_config;
  s.collision_pair_overrides = collision_pair_min_distance_overrides;
  s.pending_collision_pair_overrides = pending_collision_pair_min_distance_overrides;
  s.non_worsening_collision_floors = non_worsening_collision_floors;
  s.position_step_collision_command_floors = position_step_collision_command_floors;
  s.collision_rows_locked_indices = collision_rows_locked_indices;
  s.last_collision_debug = last_collision_debug;
  s.last_collision_debug_list = last_collision_debug_list;
  s.collision_row_pair_indices = collision_row_pair_indices;
  s.collision_capped_pairs = collision_capped_pairs;
  s.collision_candidate_pair_indices = collision_candidate_pair_indices;
  // The entries and the valid flag taken next belong together: a flag restored without its entries
  // would vouch for distances measured during the trial.
  s.collision_pair_cache_entries = {collision_pair_cached, collision_pair_cached_distance,
                                    collision_pair_cached_frame_distance,
                                    collision_pair_cached_relative_rotation};
  s.collision_pair_cache_state = {collision_pair_cache_valid,
                                  collision_pair_cache_steps_since_full_scan,
                                  collision_pairs_considered,
                                  collision_exact_distance_queries,
                                  collision_bound_culled_pairs,
                                  collision_budget_exhausted,
                                  last_collision_min_distance,
                                  last_collision_min_floor_margin,
                                  last_collision_scan_was_full};
  // Saved with their time step and configuration, because the rows describe that one situation
  // only.
  s.last_collision_rows = last_collision_rows;
  s.last_collision_rows_dt = last_collision_rows_dt;
  s.last_collision_rows_configuration = last_collision_rows_configuration;
  s.post_step_collision_certificates = post_step_collision_certificates;
  s.post_step_collision_counters = {last_post_step_collision_exact_distance_queries,
                                    last_post_step_collision_motion_bound_culled_pairs};
  s.collision_activity = {collision_sphere_culled_pairs, last_joint_velocity_norm};
  s.collision_stuck_counts = collision_stuck_counts;
  s.collision_stuck_last_distance = collision_stuck_last_distance;
  return s;
}

void KinematicsSolver::restore_position_step_mutable_state(
    const PositionStepMutableStateSnapshot& s) {
  // A snapshot whose configuration has another size, such as an empty one, leaves the model where
  // it is; the rest is still restored.
  if (s.configuration.size() == robot_->nq()) robot_->update_configuration(s.configuration);
  for (const PositionStepTaskModeRecord& record : s.task_modes) {
    if (!record.task) continue;
    // Sets the requested mode and the record of what the last solve used, so a fallback taken
    // during the trial is not reported as the real one.
    record.task->solve_mode = record.solve_mode;
    record.task->allow_min_error_fallback = record.allow_min_error_fallback;
    record.task->last_effective_mode = record.last_effective_mode;
    record.task->used_min_error_fallback = record.used_min_error_fallback;
  }
  active_task_layout = s.task_layout_state.active_layout;
  auto_layout_cooldown_count = s.task_layout_state.cooldown_count;
  auto_layout_feedback_pending = s.task_layout_state.feedback_pending;
  last_binding_score = s.task_layout_state.binding_score;
  // The advisor's scale and its running sums go back together; otherwise samples from a discarded
  // trial would weigh in its next decision.
  advisor_position_weight_scale_current = s.advisor_scale_state.position_weight_scale;
  advisor_ratio_sum = s.advisor_scale_state.ratio_sum;
  advisor_epoch_elapsed_s = s.advisor_scale_state.epoch_elapsed_s;
  advisor_sample_count = s.advisor_scale_state.sample_count;
  previous_joint_velocities = s.previous_joint_velocities;
  merit_window = s.merit_window;

  // Assigning active_task_layout above changes only the solver's own record, so groups the trial
  // switched must be switched back here. A layout other than SPLIT or MERGED leaves them alone.
  const TaskLayout layout = active_task_layout;
  if (layout == TaskLayout::SPLIT || layout == TaskLayout::MERGED)
    for (auto& entry : pose_task_groups) {
      PoseTaskGroup* group = entry.second.get();
      // Only groups that switch automatically are touched, and only when their layout differs, so
      // a group laid out by hand keeps its form.
      if (group && group->auto_switch && group->auto_layout != layout)
        detail::apply_group_layout(*group, layout);
    }

  stall_handler = s.stall_handler;
  elastic_band = s.elastic_band;
  collision_config = s.collision_constraint;
  // Active and pending overrides are both restored, so one the trial applied is pending again and
  // one it queued is gone.
  collision_pair_min_distance_overrides = s.collision_pair_overrides;
  pending_collision_pair_min_distance_overrides = s.pending_collision_pair_overrides;
  non_worsening_collision_floors = s.non_worsening_collision_floors;
  position_step_collision_command_floors = s.position_step_collision_command_floors;
  collision_rows_locked_indices = s.collision_rows_locked_indices;
  last_collision_debug = s.last_collision_debug;
  last_collision_debug_list = s.last_collision_debug_list;
  collision_row_pair_indices = s.collision_row_pair_indices;
  collision_capped_pairs = s.collision_capped_pairs;
  collision_candidate_pair_indices = s.collision_candidate_pair_indices;
  collision_pair_cached = s.collision_pair_cache_entries.cached;
  collision_pair_cached_distance = s.collision_pair_cache_entries.distances;
  collision_pair_cached_frame_distance = s.collision_pair_cache_entries.frame_distances;
  collision_pair_cached_relative_rotation = s.collision_pair_cache_entries.relative_rotations;
  const PositionStepMutableStateSnapshot::CollisionPairCacheState& c = s.collision_pair_cache_state;
  collision_pair_cache_valid = c.valid;
  collision_pair_cache_steps_since_full_scan = c.steps_since_full_scan;
  collision_pairs_considered = c.pairs_considered;
  collision_exact_distance_queries = c.exact_distance_queries;
  collision_bound_culled_pairs = c.bound_culled_pairs;
  collision_budget_exhausted = c.budget_exhausted;
  last_collision_min_distance = c.closest_distance;
  last_collision_min_floor_margin = c.min_floor_margin;
  last_collision_scan_was_full = c.last_scan_was_full;
  last_collision_rows = s.last_collision_rows;
  last_collision_rows_dt = s.last_collision_rows_dt;
  last_collision_rows_configuration = s.last_collision_rows_configuration;
  post_step_collision_certificates = s.post_step_collision_certificates;
  // Queries made during the trial drop out of these totals; a caller that wants them counted must
  // read them before restoring.
  last_post_step_collision_exact_distance_queries = s.post_step_collision_counters.exact_distance_queries;
  last_post_step_collision_motion_bound_culled_pairs =
      s.post_step_collision_counters.motion_bound_culled_pairs;
  collision_sphere_culled_pairs = s.collision_activity.sphere_culled_pairs;
  last_joint_velocity_norm = s.collision_activity.last_joint_velocity_norm;
  // Counts and last distances go back as a pair, so a discarded trial does not bring a collision
  // pair closer to being seen as stuck.
  collision_stuck_counts = s.collision_stuck_counts;
  collision_stuck_last_distance = s.collision_stuck_last_distance;

  // A restored solver never carries a half-prepared velocity solve.
  one_solve_locked_indices.clear();
  // This list is not part of the snapshot and ends up empty, so a step that continues after a
  // restore has to set its locked joints again.
  position_step_locked_indices.clear();
  one_solve_torso_constraint.reset();
  one_solve_reuse_kinematics = false;
  one_solve_scalar.reset();
  one_solve_priority_specs.clear();
}

}  // namespace soravel
