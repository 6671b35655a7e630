// The dual-arm fixture of the multi-target position step tests: a torso yaw joint and two
// seven-joint arms, with the hands held in front of the body.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kinematics/position_step/position_step_multi.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/position_ik.hpp"
#include "support/solver_access.hpp"

namespace soravel::test {

inline const std::string kDualArm =
    std::string(SORAVEL_TEST_DATA_DIR) + "/position_step/dual_arm.urdf";

// torso_yaw, then per arm shoulder pitch, roll, yaw, elbow, forearm roll, wrist pitch, wrist yaw.
inline Eigen::VectorXd dual_arm_start() {
  Eigen::VectorXd q(15);
  q << 0.1,                                  //
      0.4, 0.2, -0.5, 0.9, 0.1, 0.3, 0.2,    // left
      0.4, -0.2, 0.5, 0.9, -0.1, 0.3, -0.2;  // right
  return q;
}

inline Eigen::Matrix4d moved(const Eigen::Matrix4d& pose, const Eigen::Vector3d& shift) {
  Eigen::Matrix4d out = pose;
  out.block<3, 1>(0, 3) += shift;
  return out;
}

class DualArm : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kDualArm);
  KinematicsSolver solver{robot};
  Eigen::VectorXd q0 = dual_arm_start();

  Eigen::Matrix4d pose_of(const std::string& frame, const Eigen::VectorXd& q) {
    robot->update_configuration(q);
    return robot->get_frame_pose(frame).toHomogeneousMatrix();
  }
  // T_l^-1 T_r at q.
  Eigen::Matrix4d relative_pose(const Eigen::VectorXd& q) {
    return pose_of("l_tcp", q).inverse() * pose_of("r_tcp", q);
  }
  std::vector<int> limit_violations(const Eigen::VectorXd& q) const {
    const auto [lower, upper] = robot->get_joint_limits();
    std::vector<int> out;
    for (int i = 0; i < q.size(); ++i)
      if (q[i] < lower[i] - 1e-9 || q[i] > upper[i] + 1e-9) out.push_back(i);
    return out;
  }
};

}  // namespace soravel::test
