// Reads and writes KinematicsSolver state that has no public accessor, for the tests of every
// folder. The solver befriends one KinematicsSolverTestAccess per program, so there is one.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "soravel/rigid_body/geometry.hpp"

namespace soravel {

// Has no state of its own: the functions are static and work on the solver passed in, so whatever
// a test writes stays in that solver until something else changes it. There are three kinds:
// accessors generated by the macro, two helpers that put the solver into a prepared state, and
// thin forwarders to its member functions. Friendship goes by qualified name, so the struct has to
// stay in namespace soravel; tests in soravel::test reach it through the alias Access.
struct KinematicsSolverTestAccess {
// Each use defines a function named after the member: SORAVEL_SOLVER_MEMBER(damping) becomes
// damping(s), which returns a reference to s.damping. Assigning through it therefore changes the
// solver, while `auto x = Access::damping(s)` takes a copy. auto& follows the member's type, so a
// type change needs no edit here, but renaming or removing a listed member stops the build. The
// reference is good only while the solver lives.
#define SORAVEL_SOLVER_MEMBER(member) \
  static auto& member(KinematicsSolver& s) { return s.member; }
  // Tasks and settings.
  SORAVEL_SOLVER_MEMBER(tasks_)
  SORAVEL_SOLVER_MEMBER(task_map)
  SORAVEL_SOLVER_MEMBER(pose_task_groups)
  SORAVEL_SOLVER_MEMBER(contact_frames)
  SORAVEL_SOLVER_MEMBER(tolerance)
  SORAVEL_SOLVER_MEMBER(constraint_tolerance)
  SORAVEL_SOLVER_MEMBER(tight_tolerance)
  SORAVEL_SOLVER_MEMBER(max_iterations)
  SORAVEL_SOLVER_MEMBER(damping)
  SORAVEL_SOLVER_MEMBER(norm_threshold)
  SORAVEL_SOLVER_MEMBER(max_zero_scale_iters)
  SORAVEL_SOLVER_MEMBER(position_ik_debug)
  SORAVEL_SOLVER_MEMBER(limit_recovery_gain)
  SORAVEL_SOLVER_MEMBER(limit_recovery_enter_epsilon)
  SORAVEL_SOLVER_MEMBER(limit_recovery_exit_epsilon)
  SORAVEL_SOLVER_MEMBER(limit_exit_release_margin)
  SORAVEL_SOLVER_MEMBER(velocity_limits_enabled)
  SORAVEL_SOLVER_MEMBER(position_limits_enabled)
  SORAVEL_SOLVER_MEMBER(joint_velocity_limit_overrides)
  SORAVEL_SOLVER_MEMBER(joint_metric_weights)
  SORAVEL_SOLVER_MEMBER(timing_breakdown_enabled)
  SORAVEL_SOLVER_MEMBER(acceleration_limits_enabled)
  SORAVEL_SOLVER_MEMBER(acceleration_limits)
  SORAVEL_SOLVER_MEMBER(non_worsening_lower_states)
  SORAVEL_SOLVER_MEMBER(non_worsening_upper_states)
  SORAVEL_SOLVER_MEMBER(base_position_lower)
  SORAVEL_SOLVER_MEMBER(base_orientation_upper)
  SORAVEL_SOLVER_MEMBER(velocity_to_config_cache_nv)
  SORAVEL_SOLVER_MEMBER(jointly_excluded_joints)
  // Task layout and the weighted advisor.
  SORAVEL_SOLVER_MEMBER(active_task_layout)
  SORAVEL_SOLVER_MEMBER(auto_layout_cooldown_count)
  SORAVEL_SOLVER_MEMBER(auto_layout_feedback_pending)
  SORAVEL_SOLVER_MEMBER(last_binding_score)
  SORAVEL_SOLVER_MEMBER(advisor_position_weight_scale_current)
  SORAVEL_SOLVER_MEMBER(advisor_ratio_sum)
  SORAVEL_SOLVER_MEMBER(advisor_epoch_elapsed_s)
  SORAVEL_SOLVER_MEMBER(advisor_sample_count)
  SORAVEL_SOLVER_MEMBER(previous_joint_velocities)
  // One-solve overrides.
  SORAVEL_SOLVER_MEMBER(one_solve_locked_indices)
  SORAVEL_SOLVER_MEMBER(one_solve_torso_constraint)
  SORAVEL_SOLVER_MEMBER(one_solve_reuse_kinematics)
  SORAVEL_SOLVER_MEMBER(one_solve_scalar)
  SORAVEL_SOLVER_MEMBER(one_solve_flag)
  SORAVEL_SOLVER_MEMBER(one_solve_current_dq)
  SORAVEL_SOLVER_MEMBER(one_solve_priority_specs)
  // Position step: nesting, continuity, stall handler and elastic band.
  SORAVEL_SOLVER_MEMBER(position_step_current_dq)
  SORAVEL_SOLVER_MEMBER(position_step_depth)
  SORAVEL_SOLVER_MEMBER(position_step_locked_indices)
  SORAVEL_SOLVER_MEMBER(position_step_preferred_lock_active)
  SORAVEL_SOLVER_MEMBER(position_step_min_error_retry_active)
  SORAVEL_SOLVER_MEMBER(position_step_target_signature)
  SORAVEL_SOLVER_MEMBER(position_step_target_motion)
  SORAVEL_SOLVER_MEMBER(position_step_target_changed)
  SORAVEL_SOLVER_MEMBER(position_step_target_moved)
  SORAVEL_SOLVER_MEMBER(position_step_collision_command_floors)
  SORAVEL_SOLVER_MEMBER(merit_window)
  SORAVEL_SOLVER_MEMBER(stall_handler)
  SORAVEL_SOLVER_MEMBER(elastic_band)
  // Constraint configurations.
  SORAVEL_SOLVER_MEMBER(com_constraint)
  SORAVEL_SOLVER_MEMBER(centroidal_momentum_bounds)
  SORAVEL_SOLVER_MEMBER(capture_point_constraint)
  SORAVEL_SOLVER_MEMBER(velocity_zmp_constraint)
  SORAVEL_SOLVER_MEMBER(relative_pose_constraint)
  SORAVEL_SOLVER_MEMBER(linear_velocity_constraint)
  SORAVEL_SOLVER_MEMBER(tight_frame_pose_constraints)
  SORAVEL_SOLVER_MEMBER(tight_point_constraints)
  // Collision avoidance.
  SORAVEL_SOLVER_MEMBER(collision_config)
  SORAVEL_SOLVER_MEMBER(collision_pair_allowed_mask)
  SORAVEL_SOLVER_MEMBER(collision_pair_min_distance_overrides)
  SORAVEL_SOLVER_MEMBER(pending_collision_pair_min_distance_overrides)
  SORAVEL_SOLVER_MEMBER(non_worsening_collision_floors)
  SORAVEL_SOLVER_MEMBER(collision_rows_locked_indices)
  SORAVEL_SOLVER_MEMBER(collision_row_pair_indices)
  SORAVEL_SOLVER_MEMBER(collision_capped_pairs)
  SORAVEL_SOLVER_MEMBER(collision_candidate_pair_indices)
  SORAVEL_SOLVER_MEMBER(collision_configuration_revision)
  SORAVEL_SOLVER_MEMBER(collision_validation_cache_revision)
  SORAVEL_SOLVER_MEMBER(collision_validation_state_certificate)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_enabled)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_full_refresh_interval)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_candidate_distance_margin)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_max_cached_candidates)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_valid)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_steps_since_full_scan)
  SORAVEL_SOLVER_MEMBER(collision_pair_cached)
  SORAVEL_SOLVER_MEMBER(collision_pair_cached_distance)
  SORAVEL_SOLVER_MEMBER(collision_pairs_considered)
  SORAVEL_SOLVER_MEMBER(collision_exact_distance_queries)
  SORAVEL_SOLVER_MEMBER(collision_bound_culled_pairs)
  SORAVEL_SOLVER_MEMBER(collision_sphere_culled_pairs)
  SORAVEL_SOLVER_MEMBER(collision_budget_exhausted)
  SORAVEL_SOLVER_MEMBER(collision_stuck_counts)
  SORAVEL_SOLVER_MEMBER(collision_stuck_last_distance)
  SORAVEL_SOLVER_MEMBER(last_collision_min_distance)
  SORAVEL_SOLVER_MEMBER(last_collision_scan_was_full)
  SORAVEL_SOLVER_MEMBER(last_collision_scan_configuration)
  SORAVEL_SOLVER_MEMBER(last_collision_rows)
  SORAVEL_SOLVER_MEMBER(last_collision_rows_dt)
  SORAVEL_SOLVER_MEMBER(last_collision_rows_configuration)
  SORAVEL_SOLVER_MEMBER(last_collision_debug)
  SORAVEL_SOLVER_MEMBER(last_collision_debug_list)
  SORAVEL_SOLVER_MEMBER(last_joint_velocity_norm)
  SORAVEL_SOLVER_MEMBER(post_step_collision_certificates)
  SORAVEL_SOLVER_MEMBER(last_post_step_collision_exact_distance_queries)
#undef SORAVEL_SOLVER_MEMBER

  // Puts a task straight into the registry, past the checks of the add_*_task calls.
  static void register_task(KinematicsSolver& s, std::shared_ptr<Task> task) {
    // The list and the map share ownership of one task object, so both have to be filled. The task
    // must not be null, since its name is read next.
    s.tasks_.push_back(task);
    // emplace does not replace an existing entry in a standard map: with two tasks of one name the
    // list holds both, while the map still finds the first.
    s.task_map.emplace(task->getName(), task);
  }
  // A CoM support polygon on a frame the model does not have: every velocity solve throws the
  // model's exception from inside its row assembly.
  static void force_solve_exception(KinematicsSolver& s) {
    // emplace() builds a fresh configuration in place of an earlier one, so no old setting mixes
    // with those below.
    s.com_constraint.emplace();
    s.com_constraint->enabled = true;
    s.com_constraint->frame_name = "no such frame";
    // One row of normals for one offset keeps the sizes matched. With all entries zero the row
    // compares 0 with 0 wherever the center of mass is, so the frame name is what makes the solve
    // fail.
    s.com_constraint->normals = Eigen::MatrixXd::Zero(1, 2);
    s.com_constraint->offsets = Eigen::VectorXd::Zero(1);
  }

  // d and dt are neighbouring doubles, so swapping them still compiles. A caller that wants the
  // margin passes a pointer to receive it; the default nullptr is handed on unchanged.
  static std::pair<double, double> row_bounds(KinematicsSolver& s, std::uint64_t pair, double d,
                                              double dt, double* margin = nullptr) {
    return s.compute_collision_row_bounds(pair, d, dt, margin);
  }
  // The solver is const here, unlike in row_bounds. lower and margin are neighbouring doubles too,
  // so their order needs care. An Eigen expression passed as `row` is evaluated into a temporary
  // that lasts for the call.
  static double braking(const KinematicsSolver& s, double lower, double margin,
                        const Eigen::RowVectorXd& row, const std::vector<int>& locked, double dt) {
    return s.apply_collision_braking_bound(lower, margin, row, locked, dt);
  }
  // One scan as the row computation runs it: placements from the model's kinematics, the
  // scan, then the candidate update.
  static KinematicsSolver::CollisionPairScan scan(KinematicsSolver& s, double dt = 0.01,
                                                  bool predictive = false) {
    // A reference, so that the placements are written to the solver's own robot and not to a copy.
    RobotModel& robot = *s.robot();
    // No configuration is passed in: the placements follow from the kinematics already in
    // robot.data. The caller has to update the robot's kinematics for the wanted configuration
    // first, or the scan measures the previous one. Both collision pointers are dereferenced, so
    // the robot needs a collision model.
    rigid_body::update_geometry_placements(robot.model, robot.data, *robot.collision_model,
                                           *robot.collision_data);
    auto out = s.scan_collision_pairs(dt, predictive);
    // Runs before the return, so accessors read after scan() show the solver with this scan's
    // candidates applied. A test that needs the state from before has to read it before calling.
    s.update_collision_candidates(out);
    return out;
  }
  // Argument order matters, as with any less-than: swapping i and j asks the opposite question.
  static bool pair_less(const KinematicsSolver& s, std::uint64_t i, std::uint64_t j) {
    return s.collision_pair_less(i, j);
  }
  // The result may be empty, so a test has to check it before reading the distance. The
  // configuration is passed explicitly, and the solver is not const, so a test should not count on
  // its state being the same afterwards.
  static std::optional<double> min_distance_below(KinematicsSolver& s, const Eigen::VectorXd& q, double below) {
    return s.evaluate_min_collision_distance_below(q, below);
  }
  // Takes the same arguments as min_distance_below but returns the debug record instead of a bare
  // distance; it too may be empty.
  static std::optional<KinematicsSolver::CollisionDebugInfo> debug_below(KinematicsSolver& s,
                                                                        const Eigen::VectorXd& q, double below) {
    return s.evaluate_collision_debug_below(q, below);
  }
};

namespace test {
using Access = KinematicsSolverTestAccess;
}  // namespace test

}  // namespace soravel
