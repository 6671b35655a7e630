// A velocity answer's level (the first unless said) against the caller's command, the rate measured independently
// (finite differences of forward kinematics on a second model).
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>

#include "soravel/kinematics_solver.hpp"

namespace soravel::test {

// The scale is the share of the command the measured rate achieves along it, and the task error
// is the measured rate's distance from the command.
inline void expect_honest(const VelocitySolverResult& r, const Eigen::Ref<const Eigen::VectorXd>& rate,
                          const Eigen::Ref<const Eigen::VectorXd>& command, std::size_t level = 0) {
  ASSERT_GT(r.task_scales.size(), level);
  ASSERT_GT(r.task_errors.size(), level);
  const double share = std::clamp(rate.dot(command) / command.squaredNorm(), 0.0, 1.0);
  EXPECT_NEAR(r.task_scales[level], share, 0.01)
      << "level " << level << ": rate " << rate.transpose() << ", command " << command.transpose();
  EXPECT_NEAR(r.task_errors[level], (rate - command).norm(), 0.01 * command.norm()) << "level " << level;
}

}  // namespace soravel::test
