// Robots and helpers of the acceleration-level balance tests: the point mass on three sliders
// (its configuration is its centre of mass), the biped and the quadruped with fixed bases.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <random>
#include <string>

#include "soravel/model.hpp"
#include "support/reference.hpp"

namespace soravel::test {

inline const std::string kPointMassUrdf =
    std::string(SORAVEL_TEST_DATA_DIR) + "/balance/point_mass.urdf";
inline const std::string kBipedUrdf =
    std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_biped/sora_biped.urdf";

inline std::shared_ptr<RobotModel> point_mass(double acceleration_limit = 10.0) {
  auto robot = std::make_shared<RobotModel>(kPointMassUrdf, false);
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(robot->nv(), acceleration_limit));
  return robot;
}

inline Eigen::MatrixXd unit_square() {
  Eigen::MatrixXd square(4, 2);
  square << 0, 0, 1, 0, 1, 1, 0, 1;
  return square;
}

inline Eigen::VectorXd random_vector(std::mt19937& rng, int n, double lo, double hi) {
  std::uniform_real_distribution<double> d(lo, hi);
  Eigen::VectorXd v(n);
  for (int i = 0; i < n; ++i) v[i] = d(rng);
  return v;
}

// The biped hung from its pelvis, knees bent, with the frame "ground" at its sole height.
inline std::shared_ptr<RobotModel> fixed_biped(double acceleration_limit = 20.0) {
  auto robot = std::make_shared<RobotModel>(kBipedUrdf, false);
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(robot->nv(), acceleration_limit));
  return robot;
}

inline Eigen::VectorXd biped_stance(const RobotModel& robot) {
  Eigen::VectorXd q = robot.neutral_configuration();
  for (const char* side : {"l", "r"}) {
    const std::string s(side);
    q[robot.get_joint_config_index(s + "_hip_pitch")] = -0.35;
    q[robot.get_joint_config_index(s + "_knee")] = 0.7;
    q[robot.get_joint_config_index(s + "_ankle_pitch")] = -0.35;
    q[robot.get_joint_config_index(s + "_shoulder_pitch")] = 0.2;
    q[robot.get_joint_config_index(s + "_elbow")] = -0.4;
  }
  return q;
}

inline std::shared_ptr<RobotModel> fixed_quadruped(double acceleration_limit = 50.0) {
  auto robot = std::make_shared<RobotModel>(reference_robot_urdf("anymal_b"), false);
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(robot->nv(), acceleration_limit));
  return robot;
}

inline Eigen::VectorXd quadruped_stance() {
  Eigen::VectorXd q(12);
  q << 0.1, 0.5, -0.9, -0.1, 0.5, -0.9, 0.1, -0.5, 0.9, -0.1, -0.5, 0.9;
  return q;
}

}  // namespace soravel::test
