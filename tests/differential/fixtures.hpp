// Robots, states and numerical truth shared by the differential tests.
#pragma once

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <functional>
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

// Central first and second differences along q (+) (v t + a t^2 / 2).
struct PathDerivatives {
  Eigen::VectorXd first;
  Eigen::VectorXd second;
};

// Of a coordinate y(q).
PathDerivatives coordinate_derivatives(const DifferentialCase& c,
                                       const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& y,
                                       double h = 1e-3);

// Of a placement M(q): rows 0-2 its origin, rows 3-5 the world rotation vector
// log(R(t) R(0)^T), whose derivatives at 0 are the angular velocity and acceleration.
PathDerivatives placement_derivatives(const DifferentialCase& c,
                                      const std::function<SE3(const Eigen::VectorXd&)>& M,
                                      double h = 1e-3);

// |x - y| <= tol * max(1, |y|), with both printed on failure.
::testing::AssertionResult near(const Eigen::VectorXd& x, const Eigen::VectorXd& y, double tol);

}  // namespace soravel::test
