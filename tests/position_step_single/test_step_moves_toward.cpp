// A position step is a success only when it ends nearer its target than it started, and its
// status names only the machinery the caller configured.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "soravel/kinematics_solver.hpp"

namespace soravel {
namespace {

const std::string kArm = std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf";

TEST(PositionStepTowardTarget, AStepThatEndsFartherFromItsTargetIsNoSuccess) {
  // One step on the arm, no collision constraint, a target 5 cm away: long steps overshoot on
  // the linearisation (dt 10 ended 0.297 m away under SUCCESS, dt 1e6 named a collision margin).
  for (const double dt : {0.01, 1.0, 10.0, 100.0, 1e6}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    auto robot = std::make_shared<RobotModel>(kArm);
    KinematicsSolver solver(robot);
    solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
    Eigen::VectorXd q(7);
    q << 0.3, -0.7, 0.5, 1.1, -0.4, 0.8, 0.2;
    robot->update_kinematics(q);
    const Eigen::Vector3d start = robot->get_frame_pose("tool").translation();
    Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
    target.block<3, 1>(0, 3) = start + Eigen::Vector3d(0.05, 0.0, 0.0);
    PositionStepOptions options;
    options.dt = dt;
    const PositionIKResult r = solver.solve_position_step(q, target, "tool", options);
    ASSERT_EQ(r.q_solution.size(), 7) << r.status_message;
    robot->update_kinematics(r.q_solution);
    const double end = (robot->get_frame_pose("tool").translation() - target.block<3, 1>(0, 3)).norm();
    std::printf("dt %g: status %d, end %.4g m: %s\n", dt, static_cast<int>(r.status), end, r.status_message.c_str());
    if (r.status == SolverStatus::SUCCESS) { EXPECT_LT(end, 0.05) << r.status_message; }
    EXPECT_EQ(r.status_message.find("collision"), std::string::npos) << r.status_message;
    if (dt == 0.01) {
      EXPECT_EQ(r.status, SolverStatus::SUCCESS);
    }
  }
}

}  // namespace
}  // namespace soravel

namespace soravel {
namespace {

TEST(PositionStepTowardTarget, TheAccelerationLimitsHoldFromTheVelocityTheCallerGives) {
  // A fresh solver (its memory of the last answer is rest) and a robot moving at up to 0.8 rad/s
  // per joint: the step is held to the given velocity, not to rest. Measured from rest, every
  // one of 185 SUCCESS steps of 200 changed a joint's velocity at 57 to 70 rad/s^2 against a
  // limit of 5.
  auto robot = std::make_shared<RobotModel>(kArm);
  const int nv = robot->nv();
  const auto [lower, upper] = robot->get_joint_limits();
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  constexpr double dt = 0.01, amax = 5.0;
  int successes = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    KinematicsSolver solver(robot);
    solver.dt(dt);
    solver.set_acceleration_limits(Eigen::VectorXd::Constant(nv, amax));
    solver.enable_acceleration_limits(true);
    solver.add_frame_task("tool", "tool", TaskType::FRAME_POSE);
    Eigen::VectorXd q(nv);
    for (int i = 0; i < nv; ++i) q[i] = lower[i] + (upper[i] - lower[i]) * (0.5 + 0.4 * unit(rng));
    robot->update_kinematics(q);
    Eigen::Matrix4d target = robot->get_frame_pose("tool").toHomogeneousMatrix();
    for (int k = 0; k < 3; ++k) target(k, 3) += 0.2 * unit(rng);
    // Half the trials move fast, half slowly enough for the task to be followed.
    const double speed = trial % 2 == 0 ? 0.8 : 0.02;
    PositionStepOptions options;
    options.current_joint_velocity.resize(nv);
    for (int i = 0; i < nv; ++i) options.current_joint_velocity[i] = speed * unit(rng);
    const PositionIKResult r = solver.solve_position_step(q, target, "tool", options);
    ASSERT_EQ(r.q_solution.size(), q.size()) << r.status_message;
    const Eigen::VectorXd moved = robot->difference(q, r.q_solution) / dt;
    if (r.status != SolverStatus::SUCCESS) continue;
    ++successes;
    for (int i = 0; i < nv; ++i)
      EXPECT_LE(std::abs(moved[i] - options.current_joint_velocity[i]), amax * dt * (1.0 + 1e-6) + 1e-9)
          << "joint " << i << ": " << r.status_message;
  }
  EXPECT_GT(successes, 10);
}

}  // namespace
}  // namespace soravel
