// Fixtures of the post-step phase tests: the robots and access to the solver state they read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kinematics/position_step_recovery.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

struct KinematicsSolverTestAccess {
#define SORAVEL_SOLVER_MEMBER(member) \
  static auto& member(KinematicsSolver& s) { return s.member; }
  SORAVEL_SOLVER_MEMBER(stall_handler)
  SORAVEL_SOLVER_MEMBER(last_collision_debug_list)
  SORAVEL_SOLVER_MEMBER(last_collision_min_distance)
  SORAVEL_SOLVER_MEMBER(com_constraint)
  SORAVEL_SOLVER_MEMBER(active_task_layout)
  SORAVEL_SOLVER_MEMBER(auto_layout_cooldown_count)
  SORAVEL_SOLVER_MEMBER(previous_joint_velocities)
  SORAVEL_SOLVER_MEMBER(position_step_min_error_retry_active)
#undef SORAVEL_SOLVER_MEMBER
};

namespace test {

using Access = KinematicsSolverTestAccess;

// Two prismatic sliders (x of sphere a, y of sphere b), limits [-1, 1], velocity limit 1.
inline const std::string kSpheres = std::string(SORAVEL_TEST_DATA_DIR) + "/model/spheres.urdf";
// Four sliders along x with limits [0, 1] and two fixed posts.
inline const std::string kFourSliders = std::string(SORAVEL_TEST_DATA_DIR) + "/model/four_sliders.urdf";

}  // namespace test
}  // namespace soravel
