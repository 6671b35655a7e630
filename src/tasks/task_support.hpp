// Helpers shared by the task classes (not installed).
#pragma once

#include <Eigen/Core>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "soravel/model.hpp"
#include "soravel/tasks.hpp"

namespace soravel::detail {

// std::invalid_argument "Robot model cannot be null" for an empty pointer; returns the model.
const RobotModel& require_model(const std::shared_ptr<RobotModel>& robot);

// "Frame '<name>' not found in robot model" unless the model has the frame.
void require_frame(const RobotModel& model, const std::string& frame_name);

// 1.0 where the mask entry is nonzero, 0.0 where it is zero (NaN counts as nonzero).
Eigen::Vector3d mask_row_scale(const Eigen::Vector3d& mask);

// Zeroes the columns listed in excluded that lie in [0, cols).
void zero_excluded_columns(Eigen::Ref<Eigen::MatrixXd> J, const std::vector<int>& excluded);

bool is_excluded(const std::vector<int>& excluded, int index);

// mask .* (target - current), zeros without a target.
Eigen::Vector3d masked_position_error(const std::optional<Eigen::Vector3d>& target,
                                      const Eigen::Vector3d& current, const Eigen::Vector3d& mask);
// mask .* rotation_log_vector(target current^T), zeros without a target.
Eigen::Vector3d masked_orientation_error(const std::optional<Eigen::Matrix3d>& target,
                                         const Eigen::Matrix3d& current,
                                         const Eigen::Vector3d& mask);

// The six-row pose error of the frame-like tasks (position rows, then orientation rows).
Eigen::VectorXd masked_pose_error(const std::optional<Eigen::Vector3d>& target_position,
                                  const std::optional<Eigen::Matrix3d>& target_orientation,
                                  const Eigen::Vector3d& current_position,
                                  const Eigen::Matrix3d& current_orientation,
                                  const Eigen::Vector3d& position_mask,
                                  const Eigen::Vector3d& orientation_mask);

// (position scale, orientation scale) of a six-row task.
Eigen::VectorXd pose_row_scale(const Eigen::Vector3d& position_mask,
                               const Eigen::Vector3d& orientation_mask);

// J with row i multiplied by scale[i] (one entry per row).
Eigen::MatrixXd scale_rows(const Eigen::MatrixXd& J, const Eigen::VectorXd& scale);

// scale_rows(J, scale) with the excluded columns zeroed: getJacobian of the masked tasks.
Eigen::MatrixXd scaled_jacobian_without_excluded(const Eigen::MatrixXd& J,
                                                 const Eigen::VectorXd& scale,
                                                 const std::vector<int>& excluded);

// The controlled velocity indices, or 0 .. nv - 1 when none are listed.
std::vector<int> task_velocity_indices(const std::vector<int>& controlled, int nv);

// Stores both pose targets; bumps counter once when either was absent or differs exactly.
void store_pose_target(std::optional<Eigen::Vector3d>& target_position,
                       std::optional<Eigen::Matrix3d>& target_orientation,
                       const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation,
                       std::uint64_t& counter);

// std::invalid_argument unless rotation is finite, orthonormal within 1e-6 and of determinant +1:
// a zero, scaled or mirrored block is no orientation a frame can take, and the orientation error
// read from it drives the joints at full speed toward nothing.
void require_rotation(const Eigen::Matrix3d& rotation, const char* name);

// Wraps an angle to (-pi, pi].
double wrap_angle(double angle);

// The value of one velocity coordinate in q: the entry itself, or the angle of a continuous
// joint's (cos, sin) pair; empty when the coordinate reads nothing or lies outside q.
std::optional<double> coordinate_value(const Eigen::VectorXd& q, const VelocityCoordinate& c);

// target minus current of one coordinate (a continuous joint: the wrapped angle difference of
// the two pairs); 0 when the coordinate reads nothing.
double coordinate_difference(const Eigen::VectorXd& target, const Eigen::VectorXd& current,
                             const VelocityCoordinate& c);

}  // namespace soravel::detail
