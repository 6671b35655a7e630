/*
 * Drives one robot frame toward a target position, orientation or both. update() reads the pose
 * and frame Jacobian from the model and keeps the blocks the task type needs; the error and
 * Jacobian methods then work from that stored state. Pose tasks stack position in rows 0-2 and
 * orientation in rows 3-5 throughout, so errors, scales and Jacobian rows stay paired. The error
 * is recomputed on request, while the Jacobian with masks and exclusions applied is cached behind
 * cache_valid, which update(), the exclusion methods and the pose target setters clear.
 * writeLevelRows fills a caller's buffers directly.
 */
#include <algorithm>
#include <stdexcept>
#include <typeinfo>

#include "soravel/rigid_body/lie.hpp"
#include "soravel/tasks.hpp"
#include "tasks/task_support.hpp"

namespace soravel {

Eigen::Vector3d rotation_log_vector(const Eigen::Matrix3d& M) {
  // The layer's log3 keeps its accuracy up to and at pi, where the antisymmetric part vanishes.
  return rigid_body::log3(M);
}

namespace {

// The switches further down send types other than FRAME_POSITION and FRAME_ORIENTATION to their
// default branch as a pose, so unrelated types must be stopped here.
TaskType checked_frame_task_type(TaskType type) {
  if (type != TaskType::FRAME_POSITION && type != TaskType::FRAME_ORIENTATION &&
      type != TaskType::FRAME_POSE) {
    throw std::invalid_argument("Invalid task type for FrameTask");
  }
  return type;
}

}  // namespace

FrameTask::FrameTask(const std::string& name, std::shared_ptr<RobotModel> robot_model,
                     const std::string& frame, TaskType type, int priority, double weight)
    : Task(name, priority, weight),
      robot(std::move(robot_model)),
      frame_name(frame),
      task_type(type) {
  // robot_model has been moved from by now, so the checks go through the robot member. The model
  // is checked first because the frame lookups below use it.
  const RobotModel& model = detail::require_model(robot);
  checked_frame_task_type(task_type);
  detail::require_frame(model, frame_name);
  // A frame on the world never moves: its task would report success with a zero step.
  if (model.model.frames[model.get_frame_id(frame_name)].parent_joint == 0) {
    throw std::invalid_argument("Frame '" + frame_name +
                                "' is fixed to the world; no joint can move it");
  }
}

void FrameTask::update(const RobotModel& model) {
  const SE3 pose = model.get_frame_pose(frame_name);
  // The Jacobian is taken at the frame origin along world axes, which matches the world-axis
  // rotation error of target * current transposed. Linear rows come first, angular rows last.
  model.frame_jacobian_into(frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED, frame_jacobian);
  current_position = pose.translation();
  current_orientation = pose.rotation();
  if (task_type != TaskType::FRAME_ORIENTATION) linear_jacobian = frame_jacobian.topRows(3);
  if (task_type != TaskType::FRAME_POSITION) angular_jacobian = frame_jacobian.bottomRows(3);
  // cached_jacobian still describes the previous pose; without this reset getJacobian would return
  // it.
  cache_valid = false;
}

// Rebuilds cached_error on each call instead of tracking validity, so a target set after update()
// shows up in the next error without another update.
void FrameTask::refresh_error() const {
  switch (task_type) {
    case TaskType::FRAME_POSITION:
      cached_error =
          detail::masked_position_error(target_position, current_position, position_mask);
      break;
    case TaskType::FRAME_ORIENTATION:
      cached_error = detail::masked_orientation_error(target_orientation, current_orientation,
                                                      orientation_mask);
      break;
    default:
      cached_error.resize(6);
      cached_error.head<3>() =
          detail::masked_position_error(target_position, current_position, position_mask);
      cached_error.tail<3>() =
          detail::masked_orientation_error(target_orientation, current_orientation, orientation_mask);
      break;
  }
}

Eigen::VectorXd FrameTask::getError() const {
  refresh_error();
  return cached_error;
}

void FrameTask::writeError(Eigen::VectorXd& error) const {
  refresh_error();
  error = cached_error;
}

Eigen::VectorXd FrameTask::referenceRowScale() const {
  Eigen::VectorXd scale;
  writeReferenceRowScale(scale);
  return scale;
}

// One factor per task row, taken from the same masks as the Jacobian rows. A pose task with
// position z masked off gives 1, 1, 0 followed by the three orientation factors.
void FrameTask::writeReferenceRowScale(Eigen::VectorXd& scale) const {
  switch (task_type) {
    case TaskType::FRAME_POSITION:
      scale = detail::mask_row_scale(position_mask);
      break;
    case TaskType::FRAME_ORIENTATION:
      scale = detail::mask_row_scale(orientation_mask);
      break;
    default:
      scale.resize(6);
      scale.head<3>() = detail::mask_row_scale(position_mask);
      scale.tail<3>() = detail::mask_row_scale(orientation_mask);
      break;
  }
}

Eigen::MatrixXd FrameTask::buildPhysicalJacobian() const {
  Eigen::MatrixXd J;
  writePhysicalJacobian(J);
  return J;
}

// Masks are applied here but exclusions are not: the columns of excluded joints keep their values,
// unlike in write_jacobian.
void FrameTask::writePhysicalJacobian(Eigen::MatrixXd& J) const {
  Eigen::Matrix<double, 6, 1> scale;
  switch (task_type) {
    case TaskType::FRAME_POSITION:
      J = linear_jacobian;
      scale.head<3>() = detail::mask_row_scale(position_mask);
      break;
    case TaskType::FRAME_ORIENTATION:
      J = angular_jacobian;
      scale.head<3>() = detail::mask_row_scale(orientation_mask);
      break;
    default:
      // Before the first update both blocks are empty and so is the stack.
      if (linear_jacobian.cols() == angular_jacobian.cols()) {
        J.resize(linear_jacobian.rows() + angular_jacobian.rows(), linear_jacobian.cols());
        J << linear_jacobian, angular_jacobian;
      } else {
        J.resize(0, 0);
      }
      scale.head<3>() = detail::mask_row_scale(position_mask);
      scale.tail<3>() = detail::mask_row_scale(orientation_mask);
      break;
  }
  // Before the first update J has no rows, so the loop must follow J and not the task type alone.
  // Position and orientation tasks fill just the first three scales, which is why they stop at 3.
  const Eigen::Index rows =
      std::min<Eigen::Index>(J.rows(), task_type == TaskType::FRAME_POSE ? 6 : 3);
  for (Eigen::Index i = 0; i < rows; ++i) J.row(i) *= scale[i];
}

Eigen::Index FrameTask::stacked_rows() const {
  switch (task_type) {
    case TaskType::FRAME_POSITION:
      return linear_jacobian.rows();
    case TaskType::FRAME_ORIENTATION:
      return angular_jacobian.rows();
    default:
      // Before the first update both blocks are empty and so is the stack.
      return linear_jacobian.cols() == angular_jacobian.cols()
                 ? linear_jacobian.rows() + angular_jacobian.rows()
                 : 0;
  }
}

Eigen::Index FrameTask::stacked_cols() const {
  if (task_type == TaskType::FRAME_ORIENTATION) return angular_jacobian.cols();
  if (task_type == TaskType::FRAME_POSE && linear_jacobian.cols() != angular_jacobian.cols()) return 0;
  return linear_jacobian.cols();
}

// J is a view onto the caller's storage and cannot grow, so refresh_jacobian resizes first and
// writeLevelRows checks the shape before calling.
void FrameTask::write_jacobian(Eigen::Ref<Eigen::MatrixXd> J) const {
  // buildPhysicalJacobian with the excluded columns zeroed; J has stacked_rows() x stacked_cols().
  Eigen::Vector3d first_scale, second_scale;
  switch (task_type) {
    case TaskType::FRAME_POSITION:
      J = linear_jacobian;
      first_scale = detail::mask_row_scale(position_mask);
      break;
    case TaskType::FRAME_ORIENTATION:
      J = angular_jacobian;
      first_scale = detail::mask_row_scale(orientation_mask);
      break;
    default:
      if (J.rows() > 0) {
        J.topRows(linear_jacobian.rows()) = linear_jacobian;
        J.bottomRows(angular_jacobian.rows()) = angular_jacobian;
      }
      first_scale = detail::mask_row_scale(position_mask);
      second_scale = detail::mask_row_scale(orientation_mask);
      break;
  }
  const Eigen::Index scaled_rows =
      std::min<Eigen::Index>(J.rows(), task_type == TaskType::FRAME_POSE ? 6 : 3);
  // second_scale is read from row 3 on, which only a pose task reaches; the other types leave it
  // unset.
  for (Eigen::Index i = 0; i < scaled_rows; ++i) {
    // The scales are 1 or 0; a product with 1 changes no value.
    const double scale = i < 3 ? first_scale[i] : second_scale[i - 3];
    if (scale != 1.0) J.row(i) *= scale;
  }
  detail::zero_excluded_columns(J, excluded_joint_indices);
}

void FrameTask::refresh_jacobian() const {
  if (cache_valid) return;
  cached_jacobian.resize(stacked_rows(), stacked_cols());
  write_jacobian(cached_jacobian);
  cache_valid = true;
}

Eigen::MatrixXd FrameTask::getJacobian() const {
  refresh_jacobian();
  return cached_jacobian;
}

// Writes the velocity and Jacobian rows of this task into the caller's storage. The checks come
// before the first write, so a false return leaves both outputs untouched and the caller can take
// the by-value path.
bool FrameTask::writeLevelRows(Eigen::Ref<Eigen::VectorXd> velocity,
                               Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  // A subclass may answer getVelocity or getJacobian its own way: it keeps the by-value path.
  if (typeid(*this) != typeid(FrameTask)) return false;
  const Eigen::Index d = getDimension();
  if (velocity.size() != d || jacobian.rows() != d) return false;
  if (target_velocity && target_velocity->size() != d) return false;
  if (stacked_rows() != d || stacked_cols() != jacobian.cols()) return false;
  // An explicit target velocity replaces the feedback term and is not multiplied by weight.
  // Otherwise an error of 0.02 with weight 5 asks for a velocity of 0.1.
  if (target_velocity) {
    velocity = *target_velocity;
  } else {
    refresh_error();
    velocity = cached_error * weight;
  }
  // From the blocks straight into the level; the cache is left for getJacobian to fill.
  if (cache_valid)
    jacobian = cached_jacobian;
  else
    write_jacobian(jacobian);
  return true;
}

void FrameTask::set_excluded_joint_indices(const std::vector<int>& indices) {
  Task::set_excluded_joint_indices(indices);
  cache_valid = false;
}

void FrameTask::clear_excluded_joint_indices() {
  Task::clear_excluded_joint_indices();
  cache_valid = false;
}

void FrameTask::setTargetVelocity(const Eigen::VectorXd& velocity) {
  if (task_type == TaskType::FRAME_POSITION && velocity.size() != 3) {
    throw std::invalid_argument("Position task requires 3D velocity");
  }
  if (task_type == TaskType::FRAME_ORIENTATION && velocity.size() != 3) {
    throw std::invalid_argument("Orientation task requires 3D angular velocity");
  }
  if (task_type == TaskType::FRAME_POSE && velocity.size() != 6) {
    throw std::invalid_argument("Pose task requires 6D velocity (linear + angular)");
  }
  Task::setTargetVelocity(velocity);
}

void FrameTask::setTargetPositionVelocity(const Eigen::Vector3d& velocity) {
  if (task_type == TaskType::FRAME_ORIENTATION) {
    throw std::runtime_error("Cannot set position velocity for orientation-only task");
  }
  if (task_type == TaskType::FRAME_POSITION) {
    setTargetVelocity(velocity);
    return;
  }
  // The angular half is set to zero, not kept: on a pose task this method and
  // setTargetAngularVelocity replace each other's values. To set both halves, pass six numbers to
  // setTargetVelocity.
  Eigen::VectorXd full = Eigen::VectorXd::Zero(6);
  full.head<3>() = velocity;
  setTargetVelocity(full);
}

void FrameTask::setTargetAngularVelocity(const Eigen::Vector3d& omega) {
  if (task_type == TaskType::FRAME_POSITION) {
    throw std::runtime_error("Cannot set angular velocity for position-only task");
  }
  if (task_type == TaskType::FRAME_ORIENTATION) {
    setTargetVelocity(omega);
    return;
  }
  Eigen::VectorXd full = Eigen::VectorXd::Zero(6);
  full.tail<3>() = omega;
  setTargetVelocity(full);
}

Eigen::Vector3d FrameTask::computeOrientationError(const Eigen::Matrix3d& current,
                                                   const Eigen::Matrix3d& target) const {
  // The current rotation is undone on the right, so the vector lies in world axes. A current turn
  // of 30 degrees about z and a target of 90 give about (0, 0, 1.047).
  return rotation_log_vector(target * current.transpose());
}

void FrameTask::setTargetPosition(const Eigen::Vector3d& position) {
  detail::require_finite(position, "Target position must be finite");
  detail::store_if_changed(target_position, position, target_revision);
  cache_valid = false;
}

void FrameTask::setTargetOrientation(const Eigen::Matrix3d& rotation) {
  detail::require_rotation(rotation, "Target orientation");
  detail::store_if_changed(target_orientation, rotation, target_revision);
  cache_valid = false;
}

void FrameTask::setTargetPose(const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation) {
  // Both inputs are checked before either is stored, so a bad rotation cannot leave a new position
  // paired with the old orientation.
  detail::require_finite(position, "Target position must be finite");
  detail::require_rotation(rotation, "Target orientation");
  detail::store_pose_target(target_position, target_orientation, position, rotation,
                            target_revision);
  cache_valid = false;
}

}  // namespace soravel
