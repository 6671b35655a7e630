// Robots, states and numerical truth shared by the differential tests.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <string>

#include "soravel/model.hpp"

namespace soravel::test {

struct DifferentialCase {
  std::string label;
  std::shared_ptr<RobotModel> robot;
  std::string frame_a;
  std::string frame_b;
  Eigen::VectorXd q;  // base turned away from the neutral orientation on the free-base robot
  Eigen::VectorXd v;
  Eigen::VectorXd a;
};

// The bundled arm and the free-base quadruped with a turned base.
DifferentialCase arm_case();
DifferentialCase quadruped_case();

// q (+) (v t + a t^2 / 2) on the configuration manifold.
Eigen::VectorXd along(const RobotModel& robot, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                      const Eigen::VectorXd& a, double t);

// World placement of a frame at q from forward kinematics alone.
SE3 frame_pose_at(const RobotModel& robot, const std::string& frame, const Eigen::VectorXd& q);

}  // namespace soravel::test
