// Robots and solvers shared by the acceleration solve tests.
#pragma once

#include <Eigen/Core>

#include <memory>
#include <random>
#include <string>

#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"

namespace soravel::test {

inline std::string arm_urdf() {
  return std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf";
}

// The bundled arm with acceleration limits set, so that a solve needs no override.
inline std::shared_ptr<RobotModel> limited_arm(double acceleration = 10.0) {
  auto robot = std::make_shared<RobotModel>(arm_urdf());
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(robot->nv(), acceleration));
  return robot;
}

// A configuration well inside the arm's limits, away from its straight-arm singularity.
inline Eigen::VectorXd arm_home() {
  Eigen::VectorXd q(7);
  q << 0.1, 0.5, -0.2, 1.3, 0.1, 0.6, 0.2;
  return q;
}

inline Eigen::VectorXd uniform(std::mt19937& rng, int n, double lo, double hi) {
  std::uniform_real_distribution<double> d(lo, hi);
  Eigen::VectorXd v(n);
  for (int i = 0; i < n; ++i) v[i] = d(rng);
  return v;
}

}  // namespace soravel::test
