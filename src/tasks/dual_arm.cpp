// Dual-arm frames (absolute and relative) and the two tasks built on them.
#include <Eigen/Geometry>
#include <stdexcept>

#include "soravel/tasks.hpp"
#include "tasks/task_support.hpp"

namespace soravel {

namespace rb = rigid_body;

// Names are matched exactly, including case. "parallel" and "blended" yield the same
// configuration, and "orthogonal" is the only mode with the second field false.
ECTSConfig map_ects_mode(const std::string& mode) {
  if (mode == "orthogonal") return ECTSConfig{0.5, false};
  if (mode == "serial_left") return ECTSConfig{1.0, true};
  if (mode == "serial_right") return ECTSConfig{0.0, true};
  if (mode == "parallel") return ECTSConfig{0.5, true};
  if (mode == "blended") return ECTSConfig{0.5, true};
  throw std::invalid_argument(
      "Unknown ECTS mode: " + mode +
      ". Supported: orthogonal, serial_left, serial_right, parallel, blended");
}

// The ratio is stored as given; 0.5 reproduces the "blended" mode of map_ects_mode.
ECTSConfig map_ects_mode_blended(double ratio) { return ECTSConfig{ratio, true}; }

namespace {

// A rotation matrix with rounding error converts to a quaternion slightly off unit length, while
// slerp expects unit inputs. The norm test avoids a division by zero.
Eigen::Quaterniond unit_quaternion(const Eigen::Matrix3d& R) {
  Eigen::Quaterniond q(R);
  const double norm = q.norm();
  if (norm > 0.0) q.coeffs() /= norm;
  return q;
}

}  // namespace

// alpha is the share of T_1: 1 returns its pose and 0 that of T_2. With alpha 0.25 and x positions
// 0 and 1 the result is x = 0.75. Slerp measures its parameter from q_1, hence 1 - alpha there.
SE3 compute_absolute_frame(const SE3& T_1, const SE3& T_2, double alpha) {
  const Eigen::Vector3d translation = alpha * T_1.translation() + (1.0 - alpha) * T_2.translation();
  const Eigen::Quaterniond q_1 = unit_quaternion(T_1.rotation());
  const Eigen::Quaterniond q_2 = unit_quaternion(T_2.rotation());
  // Eigen's slerp: shortest arc, linear weights when the quaternions are parallel to within
  // machine epsilon; no renormalisation, so an alpha outside [0, 1] extrapolates.
  const Eigen::Quaterniond blended = q_1.slerp(1.0 - alpha, q_2);
  return SE3(Eigen::Matrix3d(blended.toRotationMatrix()), translation);
}

// Pose of T_2 seen from T_1, in the axes of T_1. Without rotation, x positions 1 and 3 give x = 2.
SE3 compute_relative_frame(const SE3& T_1, const SE3& T_2) { return T_1.inverse() * T_2; }

// Uses the same weights as compute_absolute_frame, so the linear rows are the derivative of its
// blended translation. Both inputs need equal sizes and the same axes.
Eigen::MatrixXd compute_absolute_jacobian(const Eigen::MatrixXd& J_1, const Eigen::MatrixXd& J_2,
                                          double alpha) {
  return alpha * J_1 + (1.0 - alpha) * J_2;
}

// Expects world-aligned Jacobians with the linear rows on top, R as the rotation of the first
// frame and p as the relative translation in that frame's axes.
Eigen::MatrixXd compute_relative_jacobian(const Eigen::MatrixXd& J_1, const Eigen::MatrixXd& J_2,
                                          const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
  const Eigen::Index n = J_1.cols();
  Eigen::MatrixXd J(6, n);
  const Eigen::Matrix3d Rt = R.transpose();
  // Differentiating p = R^T (p_2 - p_1) gives the rotated velocity difference plus p x (R^T w_1),
  // because the first frame turns too. With R = I, p = (1, 0, 0), a still second frame and w_1 =
  // (0, 0, 1), the extra term is (0, -1, 0).
  J.topRows(3) = Rt * (J_2.topRows(3) - J_1.topRows(3)) + rb::skew(p) * (Rt * J_1.bottomRows(3));
  J.bottomRows(3) = Rt * (J_2.bottomRows(3) - J_1.bottomRows(3));
  return J;
}

// ---------------------------------------------------------------------------------------------
// RelativeFrameTask
// ---------------------------------------------------------------------------------------------

RelativeFrameTask::RelativeFrameTask(const std::string& name,
                                     std::shared_ptr<RobotModel> robot_model,
                                     const std::string& frame_a_name,
                                     const std::string& frame_b_name, int priority, double weight)
    : Task(name, priority, weight),
      robot(std::move(robot_model)),
      frame_a(frame_a_name),
      frame_b(frame_b_name) {
  // The checks use the member because the robot_model parameter has already been moved from.
  const RobotModel& model = detail::require_model(robot);
  detail::require_frame(model, frame_a);
  detail::require_frame(model, frame_b);
}

void RelativeFrameTask::update(const RobotModel& model) {
  const SE3 T_a = model.get_frame_pose(frame_a);
  const SE3 T_b = model.get_frame_pose(frame_b);
  const SE3 T_rel = compute_relative_frame(T_a, T_b);
  // compute_relative_jacobian rotates into the axes of frame_a itself, so both Jacobians must
  // arrive world-aligned.
  const Eigen::MatrixXd J_a =
      model.get_frame_jacobian(frame_a, ReferenceFrame::LOCAL_WORLD_ALIGNED);
  const Eigen::MatrixXd J_b =
      model.get_frame_jacobian(frame_b, ReferenceFrame::LOCAL_WORLD_ALIGNED);
  current_position = T_rel.translation();
  current_orientation = T_rel.rotation();
  // current_position is passed as the lever arm p, so it must already hold the new relative
  // translation.
  jacobian = compute_relative_jacobian(J_a, J_b, T_a.rotation(), current_position);
}

Eigen::VectorXd RelativeFrameTask::getError() const {
  return detail::masked_pose_error(target_position, target_orientation, current_position,
                                   current_orientation, position_mask, orientation_mask);
}

Eigen::VectorXd RelativeFrameTask::referenceRowScale() const {
  return detail::pose_row_scale(position_mask, orientation_mask);
}

// Excluded joints keep their columns here; getJacobian is the variant that takes
// excluded_joint_indices into account.
Eigen::MatrixXd RelativeFrameTask::buildPhysicalJacobian() const {
  return detail::scale_rows(jacobian, referenceRowScale());
}

Eigen::MatrixXd RelativeFrameTask::getJacobian() const {
  return detail::scaled_jacobian_without_excluded(jacobian, referenceRowScale(),
                                                  excluded_joint_indices);
}

// Both parts are checked before either is stored, so a bad rotation cannot leave a new position
// paired with the old orientation.
void RelativeFrameTask::setTargetPose(const Eigen::Vector3d& position,
                                      const Eigen::Matrix3d& rotation) {
  detail::require_finite(position, "Target position must be finite");
  detail::require_rotation(rotation, "Target orientation");
  detail::store_pose_target(target_position, target_orientation, position, rotation,
                            target_revision);
}

// Takes the pose of the last update, not a fresh one from the model, and passes through the same
// checks as any other target.
void RelativeFrameTask::captureCurrentAsTarget() {
  setTargetPose(current_position, current_orientation);
}

// ---------------------------------------------------------------------------------------------
// AbsoluteFrameTask
// ---------------------------------------------------------------------------------------------

AbsoluteFrameTask::AbsoluteFrameTask(const std::string& name,
                                     std::shared_ptr<RobotModel> robot_model,
                                     const std::string& frame_a_name,
                                     const std::string& frame_b_name, double coordination_ratio,
                                     int priority, double weight)
    : Task(name, priority, weight),
      robot(std::move(robot_model)),
      frame_a(frame_a_name),
      frame_b(frame_b_name),
      alpha(coordination_ratio) {
  const RobotModel& model = detail::require_model(robot);
  detail::require_frame(model, frame_a);
  detail::require_frame(model, frame_b);
}

namespace {

// World-aligned Jacobian of a tool point fixed in a frame: the frame's linear rows gain the
// lever arm r = R t_offset (v_tcp = v + w x r).
Eigen::MatrixXd tool_point_jacobian(const Eigen::MatrixXd& J, const SE3& frame_pose,
                                    const SE3& offset) {
  // The offset is given in the frame's own axes; rotating it matches the world-aligned rows of J.
  const Eigen::Vector3d r = frame_pose.rotation() * offset.translation();
  // Only an exactly zero lever arm takes the shortcut. An offset that merely rotates also lands
  // here, as a fixed rotation does not change the angular velocity.
  if (r.isZero(0.0)) return J;
  Eigen::MatrixXd J_tool = J;
  // Since -r x w equals w x r, r = (0.1, 0, 0) and w = (0, 0, 1) add (0, 0.1, 0) to the linear
  // velocity.
  J_tool.topRows(3) -= rb::skew(r) * J.bottomRows(3);
  return J_tool;
}

}  // namespace

void AbsoluteFrameTask::update(const RobotModel& model) {
  const SE3 T_a = model.get_frame_pose(frame_a);
  const SE3 T_b = model.get_frame_pose(frame_b);
  const SE3 tcp_a = T_a * tcp_offset_a;
  const SE3 tcp_b = T_b * tcp_offset_b;
  const SE3 T_abs = compute_absolute_frame(tcp_a, tcp_b, alpha);
  const Eigen::MatrixXd J_a =
      model.get_frame_jacobian(frame_a, ReferenceFrame::LOCAL_WORLD_ALIGNED);
  const Eigen::MatrixXd J_b =
      model.get_frame_jacobian(frame_b, ReferenceFrame::LOCAL_WORLD_ALIGNED);
  // Set only after the model queries have succeeded; calibrate_grasp_offsets relies on it to know
  // that the stored pose was computed.
  absolute_frame_updated = true;
  current_position = T_abs.translation();
  current_orientation = T_abs.rotation();
  // The error follows the TCPs, so the position rows must too: include the offsets' lever arms.
  jacobian = compute_absolute_jacobian(tool_point_jacobian(J_a, T_a, tcp_offset_a),
                                       tool_point_jacobian(J_b, T_b, tcp_offset_b), alpha);
}

Eigen::VectorXd AbsoluteFrameTask::getError() const {
  return detail::masked_pose_error(target_position, target_orientation, current_position,
                                   current_orientation, position_mask, orientation_mask);
}

Eigen::VectorXd AbsoluteFrameTask::referenceRowScale() const {
  return detail::pose_row_scale(position_mask, orientation_mask);
}

Eigen::MatrixXd AbsoluteFrameTask::buildPhysicalJacobian() const {
  return detail::scale_rows(jacobian, referenceRowScale());
}

Eigen::MatrixXd AbsoluteFrameTask::getJacobian() const {
  return detail::scaled_jacobian_without_excluded(jacobian, referenceRowScale(),
                                                  excluded_joint_indices);
}

void AbsoluteFrameTask::setTargetPose(const Eigen::Vector3d& position,
                                      const Eigen::Matrix3d& rotation) {
  detail::require_finite(position, "Target position must be finite");
  detail::require_rotation(rotation, "Target orientation");
  detail::store_pose_target(target_position, target_orientation, position, rotation,
                            target_revision);
}

// Stores both offsets together and raises revision once, even if both differ. Repeating the same
// offsets changes nothing. The stored pose and Jacobian follow at the next update().
void AbsoluteFrameTask::store_tcp_offsets(const SE3& offset_a, const SE3& offset_b) {
  const bool changed = detail::exactly_changed(tcp_offset_a, offset_a) ||
                       detail::exactly_changed(tcp_offset_b, offset_b);
  if (!changed) return;
  tcp_offset_a = offset_a;
  tcp_offset_b = offset_b;
  ++revision;
}

void AbsoluteFrameTask::setTcpOffsets(const Eigen::Matrix4d& offset_a,
                                      const Eigen::Matrix4d& offset_b) {
  store_tcp_offsets(SE3(offset_a), SE3(offset_b));
}

// Chooses the offsets so that T_a * offset_a and T_b * offset_b both equal the object pose. With
// no rotation, a frame at x = 0.3 and an object at x = 0.5 give an offset of 0.2. The frame poses
// come from the task's own robot, so its state must match the given object pose.
void AbsoluteFrameTask::setObjectCenterFrame(const Eigen::Matrix4d& object_frame) {
  const SE3 object(object_frame);
  const SE3 T_a = robot->get_frame_pose(frame_a);
  const SE3 T_b = robot->get_frame_pose(frame_b);
  store_tcp_offsets(T_a.inverse() * object, T_b.inverse() * object);
}

// Records where each arm sits relative to the absolute frame of the last update. T_L and T_R
// should therefore describe that same state. The inverses satisfy T_L * left_object_offset =
// T_abs, which set_target_from_arm_targets uses to get from an arm back to the object.
void AbsoluteFrameTask::calibrate_grasp_offsets(const SE3& T_L, const SE3& T_R) {
  if (!absolute_frame_updated) {
    throw std::runtime_error(
        "AbsoluteFrameTask::calibrate_grasp_offsets: call update(model) before calibrating grasp "
        "offsets");
  }
  const SE3 T_abs(current_orientation, current_position);
  const SE3 T_abs_inverse = T_abs.inverse();
  left_grasp_offset = T_abs_inverse * T_L;
  right_grasp_offset = T_abs_inverse * T_R;
  left_object_offset = left_grasp_offset.inverse();
  right_object_offset = right_grasp_offset.inverse();
  ++revision;
  grasp_offsets_calibrated = true;
  // An earlier divergence was measured with the old offsets, so it is reset.
  grasp_divergence = GraspDivergenceDiagnostic{};
}

void AbsoluteFrameTask::calibrate_grasp_offsets(const Eigen::Matrix4d& T_L,
                                                const Eigen::Matrix4d& T_R) {
  calibrate_grasp_offsets(SE3(T_L), SE3(T_R));
}

void AbsoluteFrameTask::set_target_from_arm_targets(const SE3& T_L_target, const SE3& T_R_target) {
  if (!grasp_offsets_calibrated) {
    throw std::runtime_error(
        "AbsoluteFrameTask::set_target_from_arm_targets: grasp offsets not calibrated; call "
        "calibrate_grasp_offsets first");
  }
  // Each arm target predicts an object pose through its calibrated offset. The two agree when the
  // targets keep the calibrated grasp.
  const SE3 object_left = T_L_target * left_object_offset;
  const SE3 object_right = T_R_target * right_object_offset;
  // The disagreement is recorded before blending hides it: predictions at x = 0.50 and 0.54 give
  // linear_m = 0.04 and a target at x = 0.52.
  grasp_divergence.linear_m = (object_left.translation() - object_right.translation()).norm();
  grasp_divergence.angular_rad =
      rotation_log_vector(object_left.rotation().transpose() * object_right.rotation()).norm();
  // Both predictions count equally here, whatever alpha the task uses for its current frame.
  const SE3 target = compute_absolute_frame(object_left, object_right, 0.5);
  setTargetPose(target.translation(), target.rotation());
}

void AbsoluteFrameTask::set_target_from_arm_targets(const Eigen::Matrix4d& T_L_target,
                                                    const Eigen::Matrix4d& T_R_target) {
  set_target_from_arm_targets(SE3(T_L_target), SE3(T_R_target));
}

}  // namespace soravel
