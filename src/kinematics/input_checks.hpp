// Checks of solve inputs that the solves report in their status instead of computing with them.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>

#include "soravel/model.hpp"

namespace soravel::detail {

// A rotation block within 1e-6 of orthonormal with determinant +1; a zero, scaled or mirrored
// block is no orientation a frame can take.
bool is_rotation(const Eigen::Matrix3d& R);

// Why q (size nq, finite) is no configuration of the model: a free-flyer quaternion or the
// (cos, sin) pair of a continuous or planar joint whose norm is not 1 within 1e-3 (the
// kinematics use them as stored, so a zero one reads as no rotation at all). Empty when fine.
std::optional<std::string> configuration_fault(const RobotModel& robot, const Eigen::VectorXd& q,
                                               const char* name);

// Why frame_name cannot be driven: a frame that no joint moves. Empty when a joint moves it
// (or the model has no such frame; the caller reports that itself).
std::optional<std::string> fixed_frame_fault(const RobotModel& robot, const std::string& frame_name);

}  // namespace soravel::detail
