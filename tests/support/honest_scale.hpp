// A velocity answer's level (the first unless said) against the caller's command, the rate measured independently
// (finite differences of forward kinematics on a second model).
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "support/box_linear_programme.hpp"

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

// The box of joint velocities that keep every limit of a cycle of the velocity solve, independent
// of the solver: the acceleration window about `previous` (every coordinate, a free base's
// too), the velocity limit, the next position inside the joint's range, and a speed toward each
// position limit that later steps, each slowing by a dt, stop short of.
inline void cycle_box(const RobotModel& robot, const Eigen::VectorXd& q, const Eigen::VectorXd& previous,
                      double acceleration, double dt, Eigen::VectorXd& lo, Eigen::VectorXd& hi) {
  lo = previous.array() - acceleration * dt;
  hi = previous.array() + acceleration * dt;
  // Distance a speed u covers this step and while braking to rest after it.
  const auto travel = [&](double u) {
    double d = u * dt;
    for (int k = 1; u - k * acceleration * dt > 0.0; ++k) d += (u - k * acceleration * dt) * dt;
    return d;
  };
  const auto fastest = [&](double distance) {
    double slow = 0.0, fast = std::max(distance, 0.0) / dt;
    for (int it = 0; it < 100; ++it) {
      const double m = 0.5 * (slow + fast);
      (travel(m) <= distance ? slow : fast) = m;
    }
    return slow;
  };
  const Eigen::VectorXd& lower = robot.lower_joint_limits();
  const Eigen::VectorXd& upper = robot.upper_joint_limits();
  for (const auto& joint : robot.model.joints) {
    if (joint.nq != 1) continue;
    const int c = joint.idx_q, v = joint.idx_v;
    const double vmax = robot.velocity_limits()[v];
    lo[v] = std::max({lo[v], -vmax, -(q[c] - lower[c]) / dt, -fastest(q[c] - lower[c])});
    hi[v] = std::min({hi[v], vmax, (upper[c] - q[c]) / dt, fastest(upper[c] - q[c])});
    // A window edge and the braking speed that meet leave that one point (within rounding).
    if (lo[v] > hi[v] && lo[v] - hi[v] < 1e-9) lo[v] = hi[v] = 0.5 * (lo[v] + hi[v]);
  }
}

// The most g . J dq over that box with every contact frame held (all six rows of each), exactly
// (a linear programme): its bound says no joint velocity of the cycle does better.
inline BoxProgrammeResult most_toward_on_contacts(const RobotModel& robot, const std::vector<const char*>& contacts,
                                                  const Eigen::MatrixXd& J, const Eigen::VectorXd& command,
                                                  const Eigen::VectorXd& lo, const Eigen::VectorXd& hi) {
  Eigen::MatrixXd A(6 * contacts.size(), robot.nv());
  for (std::size_t f = 0; f < contacts.size(); ++f)
    A.middleRows(6 * f, 6) = robot.get_frame_jacobian(contacts[f], ReferenceFrame::LOCAL_WORLD_ALIGNED);
  return maximise_over_box(J.transpose() * command, A, Eigen::VectorXd::Zero(A.rows()), lo, hi);
}

}  // namespace soravel::test
