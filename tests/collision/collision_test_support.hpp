// Fixtures of the collision tests: robots with collision geometry and access to the solver's
// collision internals.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "soravel/kinematics_solver.hpp"
#include "soravel/rigid_body/geometry.hpp"

namespace soravel {

struct KinematicsSolverTestAccess {
#define SORAVEL_SOLVER_MEMBER(member) \
  static auto& member(KinematicsSolver& s) { return s.member; }
  SORAVEL_SOLVER_MEMBER(collision_config)
  SORAVEL_SOLVER_MEMBER(stall_handler)
  SORAVEL_SOLVER_MEMBER(post_step_collision_certificates)
  SORAVEL_SOLVER_MEMBER(collision_configuration_revision)
  SORAVEL_SOLVER_MEMBER(collision_validation_cache_revision)
  SORAVEL_SOLVER_MEMBER(collision_pair_allowed_mask)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_enabled)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_full_refresh_interval)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_candidate_distance_margin)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_max_cached_candidates)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_valid)
  SORAVEL_SOLVER_MEMBER(collision_pair_cache_steps_since_full_scan)
  SORAVEL_SOLVER_MEMBER(collision_pair_cached)
  SORAVEL_SOLVER_MEMBER(collision_pair_cached_distance)
  SORAVEL_SOLVER_MEMBER(collision_candidate_pair_indices)
  SORAVEL_SOLVER_MEMBER(collision_row_pair_indices)
  SORAVEL_SOLVER_MEMBER(collision_pairs_considered)
  SORAVEL_SOLVER_MEMBER(collision_exact_distance_queries)
  SORAVEL_SOLVER_MEMBER(collision_bound_culled_pairs)
  SORAVEL_SOLVER_MEMBER(collision_sphere_culled_pairs)
  SORAVEL_SOLVER_MEMBER(collision_budget_exhausted)
  SORAVEL_SOLVER_MEMBER(last_collision_min_distance)
  SORAVEL_SOLVER_MEMBER(last_collision_scan_was_full)
  SORAVEL_SOLVER_MEMBER(last_joint_velocity_norm)
  SORAVEL_SOLVER_MEMBER(non_worsening_collision_floors)
  SORAVEL_SOLVER_MEMBER(collision_stuck_counts)
  SORAVEL_SOLVER_MEMBER(position_step_depth)
  SORAVEL_SOLVER_MEMBER(position_step_collision_command_floors)
  SORAVEL_SOLVER_MEMBER(previous_joint_velocities)
  SORAVEL_SOLVER_MEMBER(pending_collision_pair_min_distance_overrides)
  SORAVEL_SOLVER_MEMBER(collision_pair_min_distance_overrides)
  SORAVEL_SOLVER_MEMBER(last_collision_rows)
  SORAVEL_SOLVER_MEMBER(one_solve_locked_indices)
  SORAVEL_SOLVER_MEMBER(last_collision_scan_configuration)
  SORAVEL_SOLVER_MEMBER(last_post_step_collision_exact_distance_queries)
  SORAVEL_SOLVER_MEMBER(acceleration_limits_enabled)
#undef SORAVEL_SOLVER_MEMBER

  static std::pair<double, double> row_bounds(KinematicsSolver& s, std::uint64_t pair, double d,
                                              double dt, double* margin = nullptr) {
    return s.compute_collision_row_bounds(pair, d, dt, margin);
  }
  static double braking(const KinematicsSolver& s, double lower, double margin,
                        const Eigen::RowVectorXd& row, const std::vector<int>& locked, double dt) {
    return s.apply_collision_braking_bound(lower, margin, row, locked, dt);
  }
  // One scan as the row computation runs it: placements from the model's kinematics, the
  // scan, then the candidate update.
  static KinematicsSolver::CollisionPairScan scan(KinematicsSolver& s, double dt = 0.01,
                                                  bool predictive = false) {
    RobotModel& robot = *s.robot();
    rigid_body::update_geometry_placements(robot.model, robot.data, *robot.collision_model,
                                           *robot.collision_data);
    auto out = s.scan_collision_pairs(dt, predictive);
    s.update_collision_candidates(out);
    return out;
  }
  static bool pair_less(const KinematicsSolver& s, std::uint64_t i, std::uint64_t j) {
    return s.collision_pair_less(i, j);
  }
};

namespace test {

using Access = KinematicsSolverTestAccess;

// Three spheres of radius 0.1 (base_0 at the origin, a_0 at x = 0.5 + q_a, b_0 at
// y = 0.3 + q_b); pairs (base, a) 0.3, (base, b) 0.1 and (a, b) at q = 0.
inline const std::string kSpheres = std::string(SORAVEL_TEST_DATA_DIR) + "/model/spheres.urdf";

inline std::shared_ptr<RobotModel> make_spheres(double qa = 0.0, double qb = 0.0) {
  auto robot = std::make_shared<RobotModel>(kSpheres);
  robot->update_configuration(Eigen::Vector2d(qa, qb));
  return robot;
}

// Index of the pair of two geometry objects (either order).
inline std::uint64_t pair_index(const RobotModel& robot, const std::string& a, const std::string& b) {
  const auto& g = *robot.collision_model;
  return g.find_collision_pair(rigid_body::CollisionPair(g.find_object(a), g.find_object(b)));
}

// A chain of `count` small spheres on prismatic joints along x, 5 cm apart, written to a
// temporary URDF: count * (count - 1) / 2 pairs of cheap exact queries.
inline std::string write_sphere_row(int count) {
  std::ostringstream urdf;
  urdf << "<?xml version=\"1.0\"?>\n<robot name=\"row\">\n";
  const auto link = [&](const std::string& name) {
    urdf << "<link name=\"" << name << "\"><inertial><mass value=\"0.1\"/><inertia ixx=\"0.001\" "
         << "ixy=\"0\" ixz=\"0\" iyy=\"0.001\" iyz=\"0\" izz=\"0.001\"/></inertial><collision>"
         << "<geometry><sphere radius=\"0.01\"/></geometry></collision></link>\n";
  };
  link("l0");
  for (int k = 1; k < count; ++k) {
    link("l" + std::to_string(k));
    urdf << "<joint name=\"j" << k << "\" type=\"prismatic\"><parent link=\"l0\"/><child link=\"l"
         << k << "\"/><origin xyz=\"" << 0.05 * k << " 0 0\"/><axis xyz=\"1 0 0\"/>"
         << "<limit lower=\"-1\" upper=\"1\" velocity=\"1\" effort=\"1\"/></joint>\n";
  }
  urdf << "</robot>\n";
  const std::string path = ::testing::TempDir() + "soravel_sphere_row.urdf";
  std::ofstream(path) << urdf.str();
  return path;
}

}  // namespace test
}  // namespace soravel
