// Fixtures of the post-step phase tests: the robots and access to the solver state they read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kinematics/position_step/position_step_recovery.hpp"
#include "soravel/kinematics_solver.hpp"
#include "support/solver_access.hpp"

namespace soravel::test {

// Two prismatic sliders (x of sphere a, y of sphere b), limits [-1, 1], velocity limit 1.
inline const std::string kSpheres = std::string(SORAVEL_TEST_DATA_DIR) + "/model/spheres.urdf";
// Four sliders along x with limits [0, 1] and two fixed posts.
inline const std::string kFourSliders = std::string(SORAVEL_TEST_DATA_DIR) + "/model/four_sliders.urdf";

}  // namespace soravel::test
