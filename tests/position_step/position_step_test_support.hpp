// Fixtures of the position step tests: the two-slider robot, access to the solver's continuity
// and collision state, and a scripted collision for the braking routines.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kinematics/position_step_support.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

struct KinematicsSolverTestAccess {
#define SORAVEL_SOLVER_MEMBER(member) \
  static auto& member(KinematicsSolver& s) { return s.member; }
  SORAVEL_SOLVER_MEMBER(active_task_layout)
  SORAVEL_SOLVER_MEMBER(auto_layout_cooldown_count)
  SORAVEL_SOLVER_MEMBER(last_binding_score)
  SORAVEL_SOLVER_MEMBER(advisor_position_weight_scale_current)
  SORAVEL_SOLVER_MEMBER(advisor_sample_count)
  SORAVEL_SOLVER_MEMBER(previous_joint_velocities)
  SORAVEL_SOLVER_MEMBER(one_solve_locked_indices)
  SORAVEL_SOLVER_MEMBER(one_solve_priority_specs)
  SORAVEL_SOLVER_MEMBER(one_solve_scalar)
  SORAVEL_SOLVER_MEMBER(one_solve_reuse_kinematics)
  SORAVEL_SOLVER_MEMBER(one_solve_torso_constraint)
  SORAVEL_SOLVER_MEMBER(position_step_locked_indices)
  SORAVEL_SOLVER_MEMBER(position_step_target_signature)
  SORAVEL_SOLVER_MEMBER(position_step_target_motion)
  SORAVEL_SOLVER_MEMBER(position_step_target_changed)
  SORAVEL_SOLVER_MEMBER(position_step_target_moved)
  SORAVEL_SOLVER_MEMBER(position_step_collision_command_floors)
  SORAVEL_SOLVER_MEMBER(merit_window)
  SORAVEL_SOLVER_MEMBER(stall_handler)
  SORAVEL_SOLVER_MEMBER(elastic_band)
  SORAVEL_SOLVER_MEMBER(collision_config)
  SORAVEL_SOLVER_MEMBER(collision_pair_min_distance_overrides)
  SORAVEL_SOLVER_MEMBER(pending_collision_pair_min_distance_overrides)
  SORAVEL_SOLVER_MEMBER(non_worsening_collision_floors)
  SORAVEL_SOLVER_MEMBER(collision_rows_locked_indices)
  SORAVEL_SOLVER_MEMBER(last_collision_debug)
  SORAVEL_SOLVER_MEMBER(last_collision_debug_list)
  SORAVEL_SOLVER_MEMBER(collision_row_pair_indices)
  SORAVEL_SOLVER_MEMBER(collision_candidate_pair_indices)
  SORAVEL_SOLVER_MEMBER(collision_pair_cached)
  SORAVEL_SOLVER_MEMBER(collision_pair_cached_distance)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_valid)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_steps_since_full_scan)
  SORAVEL_SOLVER_MEMBER(last_collision_min_distance)
  SORAVEL_SOLVER_MEMBER(last_collision_rows)
  SORAVEL_SOLVER_MEMBER(last_collision_rows_dt)
  SORAVEL_SOLVER_MEMBER(last_collision_rows_configuration)
  SORAVEL_SOLVER_MEMBER(post_step_collision_certificates)
  SORAVEL_SOLVER_MEMBER(last_post_step_collision_exact_distance_queries)
  SORAVEL_SOLVER_MEMBER(collision_sphere_culled_pairs)
  SORAVEL_SOLVER_MEMBER(last_joint_velocity_norm)
  SORAVEL_SOLVER_MEMBER(collision_stuck_counts)
  SORAVEL_SOLVER_MEMBER(collision_stuck_last_distance)
  SORAVEL_SOLVER_MEMBER(contact_frames)
#undef SORAVEL_SOLVER_MEMBER
};

namespace test {

using Access = KinematicsSolverTestAccess;

// Two prismatic sliders (x of sphere a, y of sphere b), limits [-1, 1], velocity limit 1.
inline const std::string kSpheres = std::string(SORAVEL_TEST_DATA_DIR) + "/model/spheres.urdf";

inline Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return T;
}

inline CollisionConstraintRows rows(const Eigen::MatrixXd& C, const Eigen::VectorXd& lower,
                                    const Eigen::VectorXd& upper) {
  CollisionConstraintRows out;
  out.C = C;
  out.lower = lower;
  out.upper = upper;
  return out;
}

// A collision whose margins, distances and rows the test scripts per configuration. It counts
// the margin evaluations.
class ScriptedCollision : public detail::OuterStepCollision {
 public:
  bool is_active = true;
  double minimum = 0.05;
  // Margins and distance at q (a single pair).
  std::function<double(const Eigen::VectorXd&)> distance = [](const Eigen::VectorXd&) { return 1.0; };
  std::function<std::optional<CollisionConstraintRows>(const Eigen::VectorXd&)> row_block =
      [](const Eigen::VectorXd&) { return std::optional<CollisionConstraintRows>(); };
  int evaluations = 0;
  bool report_margins = true;   // false: no pair margins, only the scalar distance
  bool report_distance = true;  // false: no valid scalar distance
  std::shared_ptr<RobotModel> robot;

  bool active() const override { return is_active; }
  double min_distance() const override { return minimum; }
  std::vector<double> margins(const Eigen::VectorXd& q) override {
    ++evaluations;
    last_ = distance(q);
    if (!report_margins) return {};
    return {last_ - minimum};
  }
  std::optional<double> distance_from_current_results() override {
    if (!report_distance) return std::nullopt;
    return last_;
  }
  std::optional<CollisionConstraintRows> rows() override {
    return row_block(robot->get_current_configuration());
  }

 private:
  double last_ = 1.0;
};

}  // namespace test
}  // namespace soravel
