// A velocity answer's first level against the caller's command, the rate measured independently
// (finite differences of forward kinematics on a second model).
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>

#include "soravel/kinematics_solver.hpp"

namespace soravel::test {

// The scale is the share of the command the measured rate achieves along it, and the task error
// is the measured rate's distance from the command.
inline void expect_honest(const VelocitySolverResult& r, const Eigen::Vector3d& rate,
                          const Eigen::Vector3d& command) {
  ASSERT_FALSE(r.task_scales.empty());
  ASSERT_FALSE(r.task_errors.empty());
  const double share = std::clamp(rate.dot(command) / command.squaredNorm(), 0.0, 1.0);
  EXPECT_NEAR(r.task_scales[0], share, 0.01) << "rate " << rate.transpose() << ", command " << command.transpose();
  EXPECT_NEAR(r.task_errors[0], (rate - command).norm(), 0.01 * command.norm());
}

}  // namespace soravel::test
