// A position step is a success only when it ends nearer its target than it started, and its
// status names only the machinery the caller configured.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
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
    if (r.status == SolverStatus::SUCCESS) EXPECT_LT(end, 0.05) << r.status_message;
    EXPECT_EQ(r.status_message.find("collision"), std::string::npos) << r.status_message;
    if (dt == 0.01) {
      EXPECT_EQ(r.status, SolverStatus::SUCCESS);
    }
  }
}

}  // namespace
}  // namespace soravel
