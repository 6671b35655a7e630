// Point, fixed-frame pose and relative pose differentials from frame differentials.
#include <stdexcept>

#include "detail/differential/differential_internal.hpp"

namespace soravel::detail {

// Turns frame differentials into a value with its rate, Jacobian and drift, for a point in another
// frame's axes, a frame's pose against a constant reference and the pose of one frame relative to
// another. The compute_ cores do the arithmetic; the evaluate_ functions fetch the frames, at the
// model's current state or at an explicit (q, v), and pass on the velocity that belongs to them.
// In 6-row results the position fills rows 0 to 2 and the rotation logarithm rows 3 to 5. The
// drift is the second derivative left at zero joint acceleration.
GeometricCoordinateDifferential compute_point_differential(const FrameKinematicDifferential& a,
                                                           const FrameKinematicDifferential& b,
                                                           const Eigen::VectorXd& v) {
  const Eigen::Matrix3d RaT = a.placement.rotation().transpose();
  const Eigen::Vector3d p = RaT * (b.placement.translation() - a.placement.translation());
  const Eigen::MatrixXd A = RaT * a.jacobian.bottomRows(3);
  const Eigen::MatrixXd P = RaT * (b.jacobian.topRows(3) - a.jacobian.topRows(3));

  GeometricCoordinateDifferential out;
  out.value = p;
  // p changes with the relative velocity r and also because Ra^T turns: p_dot = r - omega x p = r
  // + p x omega. The second part gives the + skew(p) * A.
  out.jacobian = P + rigid_body::skew(p) * A;
  const Eigen::Vector3d p_dot = out.jacobian * v;
  out.rate = p_dot;
  // Frame a turns at omega (its own axes); the relative velocity r is seen from turning axes.
  const Eigen::Vector3d omega = A * v;
  const Eigen::Vector3d r = P * v;
  const Eigen::Vector3d beta = RaT * a.jacobian_bias.tail<3>();
  // Product rule on r + p x omega. With omega = (0, 0, 1), p = (1, 0, 0), r = 0 and zero biases,
  // p_dot is (0, -1, 0) and the drift is -omega x p_dot = (-1, 0, 0), directed back toward the
  // axis.
  const Eigen::Vector3d drift = RaT * (b.jacobian_bias.head<3>() - a.jacobian_bias.head<3>()) +
                                p.cross(beta) - omega.cross(r) - omega.cross(p_dot);
  out.drift = drift;
  return out;
}

namespace {

// Core of the by-value and the in-place forms, which differ in who owns A, s and log_jacobian. v
// must be the velocity behind frame.jacobian_bias, or rate and drift would describe different
// motions.
void compute_frame_pose_differential(const FrameKinematicDifferential& frame, const SE3& reference,
                                     const Eigen::VectorXd& v, Eigen::MatrixXd& A,
                                     So3LogDifferential& s,
                                     Eigen::Matrix<double, 3, Eigen::Dynamic>& log_jacobian,
                                     GeometricCoordinateDifferential& out) {
  // Refused before out or the scratch is written; a NaN here would otherwise spread into the
  // error.
  if (!reference.translation().allFinite() || !reference.rotation().allFinite()) {
    throw std::invalid_argument("fixed frame pose reference must be finite");
  }
  const Eigen::Matrix3d& R = frame.placement.rotation();
  const Eigen::Matrix3d error_rotation = reference.rotation().transpose() * R;
  // The error rotation turns with the frame's body angular velocity.
  A.noalias() = R.transpose() * frame.jacobian.bottomRows(3);
  // No cross product is needed: differentiating R^T omega adds -omega x omega, taken in body axes,
  // which is zero. The relative pose does need one, as two different velocities meet there.
  const Eigen::Vector3d a = R.transpose() * frame.jacobian_bias.tail<3>();
  evaluate_so3_log_differential(error_rotation, A, a, v, s, log_jacobian);

  const Eigen::Index nv = frame.jacobian.cols();
  // The comma initialiser fills a vector but does not size it, so the resize comes first; at an
  // unchanged size it keeps the storage.
  out.value.resize(6);
  // The position error stays in world axes. With the frame at x = 1.5 and the reference at x =
  // 1.0, row 0 is 0.5 however the reference is turned, which is why the linear Jacobian rows are
  // copied unrotated.
  out.value << frame.placement.translation() - reference.translation(), s.value;
  out.jacobian.resize(6, nv);
  out.jacobian.topRows(3) = frame.jacobian.topRows(3);
  out.jacobian.bottomRows(3) = s.jacobian;
  out.rate.resize(6);
  out.rate.head<3>().noalias() = frame.jacobian.topRows(3) * v;
  out.rate.tail<3>() = s.rate;
  out.drift.resize(6);
  out.drift << frame.jacobian_bias.head<3>(), s.drift;
  // The frame's own rotation, not the error rotation whose logarithm is in the value.
  out.rotation = R;
}

}  // namespace

// Starts with empty scratch, so each call allocates; the pose is computed by the same core as in
// the in-place forms.
GeometricCoordinateDifferential compute_frame_pose_differential(
    const FrameKinematicDifferential& frame, const SE3& reference, const Eigen::VectorXd& v) {
  Eigen::MatrixXd A;
  So3LogDifferential s;
  Eigen::Matrix<double, 3, Eigen::Dynamic> log_jacobian;
  GeometricCoordinateDifferential out;
  compute_frame_pose_differential(frame, reference, v, A, s, log_jacobian, out);
  return out;
}

// Pads a 3-row differential with zero angular rows. The shapes are checked first because the
// copies below take exactly three rows and nv columns.
GeometricCoordinateDifferential promote_translation_to_pose_differential(
    const GeometricCoordinateDifferential& d3, int nv) {
  if (d3.value.size() != 3 || d3.rate.size() != 3 || d3.drift.size() != 3 ||
      d3.jacobian.rows() != 3 || d3.jacobian.cols() != nv) {
    throw std::invalid_argument("translation differential dimensions are inconsistent");
  }
  GeometricCoordinateDifferential out;
  out.value = Eigen::VectorXd::Zero(6);
  out.rate = Eigen::VectorXd::Zero(6);
  out.drift = Eigen::VectorXd::Zero(6);
  out.jacobian = Eigen::MatrixXd::Zero(6, nv);
  out.value.head<3>() = d3.value;
  out.rate.head<3>() = d3.rate;
  out.drift.head<3>() = d3.drift;
  out.jacobian.topRows(3) = d3.jacobian;
  return out;
}

GeometricCoordinateDifferential compute_pose_differential(
    const RelativeFrameKinematicDifferential& frames, const Eigen::VectorXd& v) {
  const FrameKinematicDifferential& a = frames.frame_a;
  const FrameKinematicDifferential& b = frames.frame_b;
  // Gives the position rows and leaves zeros in the angular ones, which are overwritten further
  // down.
  GeometricCoordinateDifferential out = promote_translation_to_pose_differential(
      compute_point_differential(a, b, v), static_cast<int>(v.size()));

  // R_a^T R_b turns with the relative angular velocity in frame b's axes.
  const Eigen::Matrix3d RbT = b.placement.rotation().transpose();
  const Eigen::MatrixXd P = RbT * (b.jacobian.bottomRows(3) - a.jacobian.bottomRows(3));
  const Eigen::Vector3d w = P * v;
  const Eigen::Vector3d omega_b = RbT * (b.jacobian.bottomRows(3) * v);
  // w is measured in frame b's axes, which turn at omega_b, hence the cross product. With equal
  // biases, omega_b = (0, 0, 2) and w = (1, 0, 0), alpha is (0, -2, 0).
  const Eigen::Vector3d alpha =
      RbT * (b.jacobian_bias.tail<3>() - a.jacobian_bias.tail<3>()) - omega_b.cross(w);
  const Eigen::Matrix3d relative = a.placement.rotation().transpose() * b.placement.rotation();
  const So3LogDifferential s = evaluate_so3_log_differential(relative, P, alpha, v);

  out.value.tail<3>() = s.value;
  out.rate.tail<3>() = s.rate;
  out.jacobian.bottomRows(3) = s.jacobian;
  out.drift.tail<3>() = s.drift;
  // Here it is Ra^T Rb, the rotation whose logarithm fills rows 3 to 5, unlike the fixed-reference
  // pose, which reports the frame's own rotation.
  out.rotation = relative;
  return out;
}

// The frame and the velocity both come from the model's current state, as the core requires.
GeometricCoordinateDifferential evaluate_fixed_frame_pose_differential(const RobotModel& robot,
                                                                       const std::string& frame,
                                                                       const SE3& reference) {
  const FrameKinematicDifferential f = evaluate_frame_kinematic_differential(robot, frame);
  return compute_frame_pose_differential(f, reference, robot.get_current_velocity());
}

// The same v goes to the kinematics and to the core, which keeps the bias and the rate at one
// velocity. A missing frame or a bad state throws before the reference is examined.
GeometricCoordinateDifferential evaluate_fixed_frame_pose_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame,
    const SE3& reference, const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  const FrameKinematicDifferential f =
      evaluate_frame_kinematic_differential_at_state(robot, workspace, frame, q, v);
  return compute_frame_pose_differential(f, reference, v);
}

// Takes the steps of evaluate_frame_kinematic_differential, but has the model write the Jacobian
// and the bias into the scratch, so their storage survives between calls. The name is checked
// before the scratch is changed.
void evaluate_fixed_frame_pose_differential(const RobotModel& robot, const std::string& frame,
                                            const SE3& reference,
                                            FramePoseDifferentialScratch& scratch,
                                            GeometricCoordinateDifferential& out) {
  if (!robot.has_frame(frame)) {
    throw std::invalid_argument("frame differential requires an existing robot frame");
  }
  FrameKinematicDifferential& f = scratch.frame;
  f.placement = robot.get_frame_pose(frame);
  robot.frame_jacobian_into(frame, ReferenceFrame::LOCAL_WORLD_ALIGNED, f.jacobian);
  robot.frame_jacobian_bias_into(frame, ReferenceFrame::LOCAL_WORLD_ALIGNED, scratch.frame_bias);
  // Copies a dynamic vector into the fixed-size bias, so the model has to deliver six entries.
  f.jacobian_bias = scratch.frame_bias;
  compute_frame_pose_differential(f, reference, robot.get_current_velocity(),
                                  scratch.body_angular_jacobian, scratch.log,
                                  scratch.log_jacobian, out);
}

// The frame differential stays in scratch.frame until the next call overwrites it, so one scratch
// must not serve two evaluations at the same time.
void evaluate_fixed_frame_pose_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame,
    const SE3& reference, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
    FramePoseDifferentialScratch& scratch, GeometricCoordinateDifferential& out) {
  evaluate_frame_kinematic_differential_at_state(robot, workspace, frame, q, v, scratch.frame,
                                                 scratch.frame_jacobian_variation);
  compute_frame_pose_differential(scratch.frame, reference, v, scratch.body_angular_jacobian,
                                  scratch.log, scratch.log_jacobian, out);
}

// Constructs a workspace per call; the forms taking one avoid this when many states are evaluated.
GeometricCoordinateDifferential evaluate_fixed_frame_pose_differential_at_state(
    const RobotModel& robot, const std::string& frame, const SE3& reference,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  rigid_body::Data workspace(robot.model);
  return evaluate_fixed_frame_pose_differential_at_state(robot, workspace, frame, reference, q, v);
}

// Both frames and the velocity are read from the model separately, so its state must not change
// during the call.
GeometricCoordinateDifferential evaluate_relative_pose_differential(const RobotModel& robot,
                                                                    const std::string& frame_a,
                                                                    const std::string& frame_b) {
  return compute_pose_differential(
      evaluate_relative_frame_kinematic_differential(robot, frame_a, frame_b),
      robot.get_current_velocity());
}

// Both frames come out of a single kinematic pass in the workspace, at the v that the core then
// uses.
GeometricCoordinateDifferential evaluate_relative_pose_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame_a,
    const std::string& frame_b, const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  return compute_pose_differential(evaluate_relative_frame_kinematic_differential_at_state(
                                       robot, workspace, frame_a, frame_b, q, v),
                                   v);
}

GeometricCoordinateDifferential evaluate_relative_pose_differential_at_state(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  rigid_body::Data workspace(robot.model);
  return evaluate_relative_pose_differential_at_state(robot, workspace, frame_a, frame_b, q, v);
}

// Frame b's rotation and angular rows are not used and no logarithm is taken, so the result has 3
// rows and does not depend on how b is turned.
GeometricCoordinateDifferential evaluate_relative_pose_translation_differential(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b) {
  const RelativeFrameKinematicDifferential f =
      evaluate_relative_frame_kinematic_differential(robot, frame_a, frame_b);
  return compute_point_differential(f.frame_a, f.frame_b, robot.get_current_velocity());
}

// Still evaluates both complete frame differentials; what it saves over the relative pose is the
// rotation part of the core.
GeometricCoordinateDifferential evaluate_relative_pose_translation_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame_a,
    const std::string& frame_b, const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  const RelativeFrameKinematicDifferential f =
      evaluate_relative_frame_kinematic_differential_at_state(robot, workspace, frame_a, frame_b, q,
                                                              v);
  return compute_point_differential(f.frame_a, f.frame_b, v);
}

// The temporary workspace fits the model by construction and is dropped on return.
GeometricCoordinateDifferential evaluate_relative_pose_translation_differential_at_state(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  rigid_body::Data workspace(robot.model);
  return evaluate_relative_pose_translation_differential_at_state(robot, workspace, frame_a,
                                                                  frame_b, q, v);
}

}  // namespace soravel::detail
