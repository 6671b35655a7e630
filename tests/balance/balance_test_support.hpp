// Robots and helpers of the balance tests: the bundled biped, the reference quadruped, and a
// point mass on three sliders whose centre of mass is its configuration.
#pragma once

#include <Eigen/Core>
#include <memory>
#include <string>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "support/reference.hpp"

namespace soravel::test {

inline const std::string kBiped =
    std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_biped/sora_biped.urdf";
inline const std::string kPointMass =
    std::string(SORAVEL_TEST_DATA_DIR) + "/balance/point_mass.urdf";

inline Eigen::MatrixXd unit_square() {
  Eigen::MatrixXd square(4, 2);
  square << 0, 0, 1, 0, 1, 1, 0, 1;
  return square;
}

// The quadruped standing on its four feet with bent knees, base 0.5 m up.
inline Eigen::VectorXd quadruped_stance(const RobotModel& robot) {
  Eigen::VectorXd q = robot.neutral_configuration();
  q[2] = 0.5;
  for (const char* leg : {"LF", "RF", "LH", "RH"}) {
    const double front = leg[1] == 'F' ? 1.0 : -1.0;
    q[robot.get_joint_config_index(std::string(leg) + "_HFE")] = 0.4 * front;
    q[robot.get_joint_config_index(std::string(leg) + "_KFE")] = -0.8 * front;
  }
  return q;
}

inline const std::vector<std::string>& quadruped_feet() {
  static const std::vector<std::string> feet{"LF_FOOT", "RF_FOOT", "RH_FOOT", "LH_FOOT"};
  return feet;
}

// The biped with bent knees, soles flat on z = 0.
inline Eigen::VectorXd biped_stance(RobotModel& robot) {
  Eigen::VectorXd q = robot.neutral_configuration();
  for (const char* side : {"l", "r"}) {
    const std::string s(side);
    q[robot.get_joint_config_index(s + "_hip_pitch")] = -0.35;
    q[robot.get_joint_config_index(s + "_knee")] = 0.7;
    q[robot.get_joint_config_index(s + "_ankle_pitch")] = -0.35;
    q[robot.get_joint_config_index(s + "_shoulder_pitch")] = 0.2;
    q[robot.get_joint_config_index(s + "_elbow")] = -0.4;
  }
  robot.update_kinematics(q);
  q[2] -= robot.get_frame_pose("l_sole").translation().z();
  return q;
}

// Corners of the biped's two soles (feet 0.22 x 0.10, from 0.08 behind to 0.14 ahead of the ankle)
// in world x-y at the model's current kinematics.
inline Eigen::MatrixXd biped_feet_polygon(const RobotModel& robot) {
  Eigen::MatrixXd corners(8, 2);
  int row = 0;
  for (const char* sole : {"l_sole", "r_sole"}) {
    const SE3 pose = robot.get_frame_pose(sole);
    for (const double x : {-0.08, 0.14})
      for (const double y : {-0.05, 0.05})
        corners.row(row++) = (pose.rotation() * Eigen::Vector3d(x, y, 0.0) + pose.translation())
                                 .head<2>()
                                 .transpose();
  }
  return corners;
}

inline Eigen::MatrixXd quadruped_feet_polygon(const RobotModel& robot) {
  Eigen::MatrixXd corners(4, 2);
  int row = 0;
  for (const std::string& foot : quadruped_feet())
    corners.row(row++) = robot.get_frame_pose(foot).translation().head<2>().transpose();
  return corners;
}

}  // namespace soravel::test
