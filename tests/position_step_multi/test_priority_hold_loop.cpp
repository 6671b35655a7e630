// The multi-target step's priority hold in a closed loop: a moving robot whose every step breaks
// a higher level's tolerance cannot stop at once; it brakes within its acceleration limits.
#include <cmath>
#include <string>

#include "position_step_multi/dual_arm_fixture.hpp"

namespace soravel {
namespace {

class PriorityHoldLoop : public test::DualArm {};

// The relative pose of the hands held within 1 mm / 0.01 rad at priority 0, both hands asked
// 5 cm forward at priority 1, the right arm locked: only the left arm moves the hands, so every
// step of the hands' level that moves breaks the relative pose. The left arm starts at 0.8 rad/s
// on its shoulder and elbow; at 5 rad/s^2 it needs 16 steps to stop. The final priority-safe
// search held such a robot at its start: 0.8 rad/s to rest in one step.
TEST_F(PriorityHoldLoop, AMovingRobotBrakesWithinItsAccelerationLimits) {
  constexpr double kDt = 0.01, kAcceleration = 5.0;
  solver.enable_acceleration_limits(true);
  solver.set_acceleration_limits(Eigen::VectorXd::Constant(15, kAcceleration));
  auto rel = solver.add_relative_frame_task("rel", "l_tcp", "r_tcp");
  auto left = solver.add_frame_task("left", "l_tcp", TaskType::FRAME_POSE);
  auto right = solver.add_frame_task("right", "r_tcp", TaskType::FRAME_POSE);
  rel->setPriority(0);
  left->setPriority(1);
  right->setPriority(1);
  std::vector<TaskTarget> targets{TaskTarget("rel", relative_pose(q0), 10.0, 10.0),
                                  TaskTarget("left", test::moved(pose_of("l_tcp", q0), {0.05, 0, 0}), 10.0, 10.0),
                                  TaskTarget("right", test::moved(pose_of("r_tcp", q0), {0.05, 0, 0}), 10.0, 10.0)};
  targets[0].priority_position_tolerance = 0.001;
  targets[0].priority_orientation_tolerance = 0.01;
  PositionStepOptions options;
  options.dt = kDt;
  options.locked_joint_indices = {8, 9, 10, 11, 12, 13, 14};
  Eigen::VectorXd v = Eigen::VectorXd::Zero(15);
  v[1] = 0.8;
  v[4] = -0.8;
  Eigen::VectorXd q = q0;
  int braking = 0, at_rest = 0;
  for (int k = 0; k < 40; ++k) {
    options.current_joint_velocity = v;
    const PositionIKResult r = solver.solve_position_step(q, targets, options);
    ASSERT_EQ(r.q_solution.size(), 15) << "step " << k << ": " << r.status_message;
    const Eigen::VectorXd next = robot->difference(q, r.q_solution) / kDt;
    for (int j = 0; j < 15; ++j)
      EXPECT_LE(std::abs(next[j] - v[j]), kAcceleration * kDt + 1e-9)
          << "step " << k << " joint " << j << " from " << v[j] << " to " << next[j] << ": " << r.status_message;
    EXPECT_TRUE(limit_violations(r.q_solution).empty()) << "step " << k;
    if (r.status_message == "solve_position_step decelerating before priority-safe hold") {
      ++braking;
      // Toward rest on every joint.
      for (int j = 0; j < 15; ++j) EXPECT_LE(std::abs(next[j]), std::abs(v[j]) + 1e-12) << "step " << k;
      EXPECT_EQ(r.status, SolverStatus::SUCCESS);
    }
    if (r.status_message.find("held current configuration because no priority-safe candidate") != std::string::npos) {
      ++at_rest;
      // Rest lay within the window.
      EXPECT_LE(v.cwiseAbs().maxCoeff(), kAcceleration * kDt + 1e-9) << "step " << k;
    }
    q = r.q_solution;
    v = next;
  }
  std::printf("%d braking steps before the priority-safe hold, %d held at rest\n", braking, at_rest);
  EXPECT_GT(braking, 0);
}

}  // namespace
}  // namespace soravel
