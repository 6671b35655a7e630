// Centre of mass seen from a fixed support frame, and tool points on a frame.
#include <stdexcept>

#include "detail/differential/differential_internal.hpp"
#include "rigid_body/kinematics_detail.hpp"
#include "soravel/rigid_body/com.hpp"
#include "soravel/rigid_body/jacobians.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel::detail {

namespace {
// Computes the center of mass and its derivatives in the axes of a support frame, and moves a
// frame's differential to a tool point rigidly attached to it. The center-of-mass path has two
// sources: the robot's current state, or an explicit (q, v) evaluated in a separate workspace.
// Both gather position, velocity, Jacobian and drift in world axes and finish in the same compose
// step. The support is treated as stationary, so its own motion adds no terms. Inconsistent input
// is reported by throwing std::invalid_argument.
constexpr const char* kWorld = "world";
}  // namespace

namespace {

// Subtracts the support origin from the position only and rotates all four quantities by the
// transposed support rotation. With the support at (1, 0, 0) turned 90 degrees about z, a center
// of mass at (1, 2, 0) becomes (2, 0, 0).
void compose_com_in_frame_differential(const Eigen::Vector3d& com,
                                       const Eigen::Vector3d& com_velocity,
                                       const Eigen::MatrixXd& com_jacobian,
                                       const Eigen::Vector3d& com_drift, const SE3& support_frame,
                                       int nv, GeometricCoordinateDifferential& out) {
  // Checked before anything is written, so out keeps its previous contents when this throws.
  if (com_jacobian.rows() != 3 || com_jacobian.cols() != nv || !com.allFinite() ||
      !com_velocity.allFinite() || !com_jacobian.allFinite() || !com_drift.allFinite() ||
      !support_frame.translation().allFinite() || !support_frame.rotation().allFinite()) {
    throw std::invalid_argument("CoM differential inputs are inconsistent");
  }
  const Eigen::Matrix3d RT = support_frame.rotation().transpose();
  out.value = RT * (com - support_frame.translation());
  out.rate = RT * com_velocity;
  out.jacobian.noalias() = RT * com_jacobian;
  out.drift = RT * com_drift;
  // A center of mass has no orientation, and out may be reused from an earlier evaluation, so an
  // old rotation must be cleared.
  out.rotation.reset();
}

}  // namespace

GeometricCoordinateDifferential compose_com_in_frame_differential(
    const Eigen::Vector3d& com, const Eigen::Vector3d& com_velocity,
    const Eigen::MatrixXd& com_jacobian, const Eigen::Vector3d& com_drift, const SE3& support_frame,
    int nv) {
  GeometricCoordinateDifferential out;
  // The extra out argument selects the overload in the unnamed namespace, so this is not a
  // recursive call.
  compose_com_in_frame_differential(com, com_velocity, com_jacobian, com_drift, support_frame, nv,
                                    out);
  return out;
}

// Reads the state the robot currently holds. The scratch and out can be kept between calls to
// reuse their matrix storage.
void evaluate_com_in_frame_differential(const RobotModel& robot, const std::string& frame,
                                        ComInFrameScratch& scratch,
                                        GeometricCoordinateDifferential& out) {
  // The name "world" is matched before any lookup and gives the identity, so no model frame is
  // needed for it.
  const SE3 support = frame == kWorld ? SE3::Identity() : robot.get_frame_pose(frame);
  const Eigen::Vector3d drift = robot.get_com_jacobian_bias();
  if (robot.kinematics_updated) {
    // get_com_jacobian's computation, written into kept storage instead of a copy.
    if (!robot.jacobians_computed) rigid_body::compute_joint_jacobians(robot.model, robot.data);
    scratch.jacobian = rigid_body::com_jacobian(robot.model, robot.data);
  } else {
    scratch.jacobian = robot.get_com_jacobian();  // refuses the state as the getter does
  }
  const Eigen::Vector3d velocity = robot.get_com_velocity();
  const Eigen::Vector3d position = robot.get_com_position();
  compose_com_in_frame_differential(position, velocity, scratch.jacobian, drift, support,
                                    robot.nv(), out);
}

// Convenience form with a scratch of its own, which allocates its matrices anew on each call.
GeometricCoordinateDifferential evaluate_com_in_frame_differential(const RobotModel& robot,
                                                                   const std::string& frame) {
  ComInFrameScratch scratch;
  GeometricCoordinateDifferential out;
  evaluate_com_in_frame_differential(robot, frame, scratch, out);
  return out;
}

// Leaves the robot's stored state alone: the robot supplies the model and the name lookup, and the
// kinematics go into workspace. That workspace must have been built for the same model.
void evaluate_com_in_frame_differential_at_state(const RobotModel& robot,
                                                 rigid_body::Data& workspace,
                                                 const std::string& frame, const Eigen::VectorXd& q,
                                                 const Eigen::VectorXd& v,
                                                 ComInFrameScratch& scratch,
                                                 GeometricCoordinateDifferential& out) {
  const rigid_body::Model& model = robot.model;
  if (q.size() != model.nq || v.size() != model.nv || !q.allFinite() || !v.allFinite()) {
    throw std::invalid_argument("CoM explicit-state inputs are inconsistent");
  }
  scratch.zero.setZero(model.nv);
  // With zero joint acceleration the centre-of-mass acceleration is the drift; the bodies'
  // world-axes motions are not read.
  rigid_body::detail::forward_kinematics_local_motions(model, workspace, q, v, scratch.zero);
  // Needs the sweep above, since the center of mass is accumulated from the joint placements,
  // velocities and accelerations it wrote. The ACCELERATION level is what fills acom, read below
  // as the drift.
  rigid_body::center_of_mass(model, workspace, rigid_body::KinematicLevel::ACCELERATION);
  const Eigen::Vector3d position = workspace.com;
  const Eigen::Vector3d velocity = workspace.vcom;
  const Eigen::Vector3d drift = workspace.acom;
  // The sweep has placed the joints at q: the Jacobians need no second pass.
  rigid_body::compute_joint_jacobians(model, workspace);
  scratch.jacobian = rigid_body::com_jacobian(model, workspace);

  SE3 support = SE3::Identity();
  if (frame != kWorld) {
    // The joint sweep does not place the frames, so this extra pass is made only when a support
    // other than the world is named.
    rigid_body::update_frame_placements(model, workspace);
    // The frame the model's own queries resolve the name to, as the preparation does.
    const rigid_body::FrameIndex index =
        robot.has_frame(frame) ? static_cast<rigid_body::FrameIndex>(robot.get_frame_id(frame))
                               : static_cast<rigid_body::FrameIndex>(model.frames.size());
    // An unknown name was mapped to frames.size(), one past the last valid index, so this single
    // check covers it as well as a bad id.
    if (index >= model.frames.size()) throw std::invalid_argument("CoM support frame not found");
    support = workspace.oMf[index];
  }
  compose_com_in_frame_differential(position, velocity, scratch.jacobian, drift, support, model.nv,
                                    out);
}

GeometricCoordinateDifferential evaluate_com_in_frame_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  ComInFrameScratch scratch;
  GeometricCoordinateDifferential out;
  evaluate_com_in_frame_differential_at_state(robot, workspace, frame, q, v, scratch, out);
  return out;
}

GeometricCoordinateDifferential evaluate_com_in_frame_differential_at_state(
    const RobotModel& robot, const std::string& frame, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v) {
  // Builds a complete workspace for one call. Repeated evaluations are cheaper through the
  // overloads that take one from the caller.
  rigid_body::Data workspace(robot.model);
  return evaluate_com_in_frame_differential_at_state(robot, workspace, frame, q, v);
}

// Moves a frame's placement, Jacobian and bias from its origin to a point fixed on the same body.
// The offset's rotation changes the placement only, because every point of a rigid body shares one
// angular velocity.
FrameKinematicDifferential apply_fixed_tcp_offset(const FrameKinematicDifferential& frame,
                                                  const SE3& offset, const Eigen::VectorXd& v) {
  if (frame.jacobian.rows() != 6 || v.size() != frame.jacobian.cols() ||
      !offset.rotation().allFinite() || !offset.translation().allFinite()) {
    throw std::invalid_argument("TCP differential inputs are inconsistent");
  }
  const Eigen::Matrix3d& R = frame.placement.rotation();
  FrameKinematicDifferential out;
  out.placement = frame.placement * offset;
  // The offset is given in frame axes, while the Jacobian and bias rows are combined in world
  // axes, so the lever is rotated first.
  const Eigen::Vector3d r = R * offset.translation();
  out.jacobian = frame.jacobian;
  // Adds omega x r to the linear rows, written as minus skew(r) times the angular rows. The
  // angular rows stay as copied.
  out.jacobian.topRows(3) -= rigid_body::skew(r) * frame.jacobian.bottomRows(3);
  const Eigen::Vector3d omega = frame.jacobian.bottomRows(3) * v;
  const Eigen::Vector3d alpha = frame.jacobian_bias.tail<3>();
  // Adds the angular bias acting on the lever and the centripetal term. For omega (0, 0, 2), a
  // lever of (0.5, 0, 0) and zero alpha, the linear bias gains (-2, 0, 0), pointing back to the
  // axis.
  out.jacobian_bias.head<3>() =
      frame.jacobian_bias.head<3>() + alpha.cross(r) + omega.cross(omega.cross(r));
  out.jacobian_bias.tail<3>() = alpha;
  return out;
}

}  // namespace soravel::detail
