// Frame Jacobian queries by frame index, for callers that resolve a frame's name once and keep
// the index: the same cached joint Jacobians and the same values as the queries by name.
#pragma once

#include <Eigen/Core>

#include "soravel/model.hpp"

namespace soravel::detail {

// RobotModel::frame_jacobian_into for the frame with index id (what get_frame_id gives).
void frame_jacobian_at(const RobotModel& robot, RobotModel::FrameIndex id, ReferenceFrame reference_frame,
                       Eigen::MatrixXd& J);
// RobotModel::frame_jacobian_bias_into for the frame with index id.
void frame_jacobian_bias_at(const RobotModel& robot, RobotModel::FrameIndex id, ReferenceFrame reference_frame,
                            Eigen::VectorXd& bias);

}  // namespace soravel::detail
