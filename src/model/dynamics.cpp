// RobotModel dynamics and gravity.
#include "soravel/model.hpp"

namespace soravel {

void RobotModel::set_gravity(const Eigen::Vector3d& gravity) { model.gravity.head<3>() = gravity; }

Eigen::Vector3d RobotModel::get_gravity() const { return model.gravity.head<3>(); }

}  // namespace soravel
