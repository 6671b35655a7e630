// Queries on the model's joints and limits that the acceleration families share.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <string>

namespace soravel {
class RobotModel;
}

namespace soravel::detail {

// The name of the joint of velocity index i (the model's own string); empty where no joint has
// it.
const std::string& velocity_joint_name(const RobotModel& model, Eigen::Index i);

// Non-empty, every entry finite and > 0.
bool all_finite_and_positive(const Eigen::VectorXd& values);

// The deceleration the joint box assumes available to stop a joint before a position limit.
inline double joint_limit_braking(double velocity_limit, double acceleration_limit,
                                  bool velocity_limits, double dt) {
  double braking = acceleration_limit;
  // Nor more than a whole step can hold without reversing past the opposite velocity limit.
  if (velocity_limits && dt > 0.0) braking = std::min(braking, velocity_limit / dt);
  return braking;
}

}  // namespace soravel::detail
