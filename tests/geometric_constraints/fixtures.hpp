// Robots, policies and numerical truth shared by the geometric constraint tests.
#pragma once

#include <Eigen/Core>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "soravel/constraint_definitions.hpp"
#include "soravel/model.hpp"

namespace soravel::test {

std::shared_ptr<RobotModel> load_arm7();
std::shared_ptr<RobotModel> load_dual();
// One revolute joint about z; frame "tip" at radius 1 m.
std::shared_ptr<RobotModel> load_swing_point();

GeometricConstraintAccelerationPolicy uniform_policy(int dimension, double rate, double acceleration,
                                                     double braking);

// The same bound on every joint: [-a, a].
Eigen::VectorXd joint_box(int nv, double a);

// World placement of a frame at q from forward kinematics alone.
SE3 frame_pose_at(const RobotModel& robot, const std::string& frame, const Eigen::VectorXd& q);

// Coordinates computed straight from frame poses.
Eigen::VectorXd point_coordinate(const SE3& frame, const Eigen::Vector3d& target);
Eigen::VectorXd fixed_pose_coordinate(const SE3& frame, const SE3& reference);
Eigen::VectorXd relative_pose_coordinate(const SE3& a, const SE3& b);

// q (+) (dq t + ddq t^2 / 2).
Eigen::VectorXd along(const RobotModel& robot, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                      const Eigen::VectorXd& ddq, double t);

// Central first and second differences of y(q(t)) at t = 0.
struct PathDifferences {
  Eigen::VectorXd first;
  Eigen::VectorXd second;
};
PathDifferences path_differences(const RobotModel& robot, const Eigen::VectorXd& q,
                                 const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                 const std::function<Eigen::VectorXd(const Eigen::VectorXd&)>& y,
                                 double h = 1e-4);

// |x - y| <= tol * max(1, |y|) entry by entry.
::testing::AssertionResult near_relative(double x, double y, double tol);

// A rotation of angle about a unit axis, as a homogeneous pose with translation p.
Eigen::Matrix4d homogeneous(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& p);

}  // namespace soravel::test
