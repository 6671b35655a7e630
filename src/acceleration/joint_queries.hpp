// Queries on the model's joints and limits that the acceleration families share.
#pragma once

#include <Eigen/Core>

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

}  // namespace soravel::detail
