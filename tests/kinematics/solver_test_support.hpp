// Fixtures of the kinematics solver tests: a robot path, a scripted task and access to the
// solver's internal state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/model_test_support.hpp"  // kArm, expect_throw_message
#include "soravel/kinematics_solver.hpp"

namespace soravel {

// Reads and writes solver state that has no public accessor.
struct KinematicsSolverTestAccess {
#define SORAVEL_SOLVER_MEMBER(member) \
  static auto& member(KinematicsSolver& s) { return s.member; }
  SORAVEL_SOLVER_MEMBER(tasks_)
  SORAVEL_SOLVER_MEMBER(task_map)
  SORAVEL_SOLVER_MEMBER(pose_task_groups)
  SORAVEL_SOLVER_MEMBER(contact_frames)
  SORAVEL_SOLVER_MEMBER(tolerance)
  SORAVEL_SOLVER_MEMBER(constraint_tolerance)
  SORAVEL_SOLVER_MEMBER(tight_tolerance)
  SORAVEL_SOLVER_MEMBER(max_iterations)
  SORAVEL_SOLVER_MEMBER(damping)
  SORAVEL_SOLVER_MEMBER(active_task_layout)
  SORAVEL_SOLVER_MEMBER(auto_layout_cooldown_count)
  SORAVEL_SOLVER_MEMBER(auto_layout_feedback_pending)
  SORAVEL_SOLVER_MEMBER(last_binding_score)
  SORAVEL_SOLVER_MEMBER(advisor_position_weight_scale_current)
  SORAVEL_SOLVER_MEMBER(advisor_ratio_sum)
  SORAVEL_SOLVER_MEMBER(advisor_epoch_elapsed_s)
  SORAVEL_SOLVER_MEMBER(advisor_sample_count)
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
  SORAVEL_SOLVER_MEMBER(one_solve_locked_indices)
  SORAVEL_SOLVER_MEMBER(one_solve_torso_constraint)
  SORAVEL_SOLVER_MEMBER(one_solve_reuse_kinematics)
  SORAVEL_SOLVER_MEMBER(one_solve_scalar)
  SORAVEL_SOLVER_MEMBER(one_solve_flag)
  SORAVEL_SOLVER_MEMBER(one_solve_current_dq)
  SORAVEL_SOLVER_MEMBER(one_solve_priority_specs)
  SORAVEL_SOLVER_MEMBER(position_step_locked_indices)
  SORAVEL_SOLVER_MEMBER(position_step_depth)
  SORAVEL_SOLVER_MEMBER(position_step_target_signature)
  SORAVEL_SOLVER_MEMBER(position_step_target_changed)
  SORAVEL_SOLVER_MEMBER(position_step_target_moved)
  SORAVEL_SOLVER_MEMBER(position_step_collision_command_floors)
  SORAVEL_SOLVER_MEMBER(merit_window)
  SORAVEL_SOLVER_MEMBER(stall_handler)
  SORAVEL_SOLVER_MEMBER(elastic_band)
  SORAVEL_SOLVER_MEMBER(com_constraint)
  SORAVEL_SOLVER_MEMBER(centroidal_momentum_bounds)
  SORAVEL_SOLVER_MEMBER(capture_point_constraint)
  SORAVEL_SOLVER_MEMBER(velocity_zmp_constraint)
  SORAVEL_SOLVER_MEMBER(relative_pose_constraint)
  SORAVEL_SOLVER_MEMBER(linear_velocity_constraint)
  SORAVEL_SOLVER_MEMBER(tight_frame_pose_constraints)
  SORAVEL_SOLVER_MEMBER(tight_point_constraints)
  SORAVEL_SOLVER_MEMBER(collision_config)
  SORAVEL_SOLVER_MEMBER(post_step_collision_certificates)
  SORAVEL_SOLVER_MEMBER(last_collision_min_distance)
  SORAVEL_SOLVER_MEMBER(last_joint_velocity_norm)
  SORAVEL_SOLVER_MEMBER(collision_configuration_revision)
  SORAVEL_SOLVER_MEMBER(collision_validation_cache_revision)
  SORAVEL_SOLVER_MEMBER(collision_validation_state_certificate)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_enabled)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_full_refresh_interval)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_candidate_distance_margin)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_max_cached_candidates)
  SORAVEL_SOLVER_MEMBER(velocity_to_config_cache_nv)
  SORAVEL_SOLVER_MEMBER(last_collision_debug)
  SORAVEL_SOLVER_MEMBER(last_collision_debug_list)
  SORAVEL_SOLVER_MEMBER(jointly_excluded_joints)
#undef SORAVEL_SOLVER_MEMBER
};

namespace test {

inline const std::string kWheelBase =
    std::string(SORAVEL_TEST_DATA_DIR) + "/kinematics/wheel_base.urdf";

using Access = KinematicsSolverTestAccess;

inline std::shared_ptr<RobotModel> make_arm() { return std::make_shared<RobotModel>(kArm); }

// A task that answers with a fixed goal and Jacobian.
class ScriptedTask : public Task {
 public:
  ScriptedTask(const std::string& name, int priority, Eigen::VectorXd goal, Eigen::MatrixXd jacobian,
               TaskSolveMode mode = TaskSolveMode::SCALE, bool fallback = false, bool gradient = false)
      : Task(name, priority, 1.0), goal_(std::move(goal)), jacobian_(std::move(jacobian)),
        gradient_(gradient), dimension_(static_cast<int>(goal_.size())) {
    solve_mode = mode;
    allow_min_error_fallback = fallback;
  }
  void update(const RobotModel&) override {}
  Eigen::VectorXd getError() const override { return goal_; }
  Eigen::MatrixXd getJacobian() const override { return jacobian_; }
  int getDimension() const override { return dimension_; }
  TaskType getType() const override { return TaskType::POSTURE; }
  bool isGradientObjective() const override { return gradient_; }
  void set_dimension(int dimension) { dimension_ = dimension; }

 private:
  Eigen::VectorXd goal_;
  Eigen::MatrixXd jacobian_;
  bool gradient_;
  int dimension_;
};

}  // namespace test
}  // namespace soravel
