// Absolute and relative frames of a dual-arm grasp at the model's current state.
#include <cmath>
#include <stdexcept>

#include "detail/differential/differential_internal.hpp"
#include "soravel/tasks.hpp"

namespace soravel::detail {

namespace {

// Combines the kinematics of two frames into the placement, 6 x nv Jacobian, velocity and Jacobian
// bias of one absolute or one relative frame. The absolute forms check alpha, read the model's
// current velocity, carry both frames to their tools and blend them with weight alpha on the first
// and 1 - alpha on the second; the task form also blends the rotations, through the logarithm of
// R1^T R2. The relative form takes the bare frames, with neither offsets nor alpha. Linear rows
// come first and angular rows last, and the velocity is the Jacobian times v.
constexpr double kSeriesBelow = 0.1;

// Keeps both weights, alpha and 1 - alpha, in [0, 1]. NaN compares false with both bounds, so it
// is the isfinite test that catches it.
void require_alpha(double alpha) {
  if (!std::isfinite(alpha) || alpha < 0.0 || alpha > 1.0) {
    throw std::invalid_argument("ECTS alpha must be finite and in [0, 1]");
  }
}

struct ToolFrames {
  FrameKinematicDifferential first;
  FrameKinematicDifferential second;
};

// v has to be the model's current velocity, the one the frames' Jacobian biases belong to.
ToolFrames tool_frames(const RobotModel& robot, const std::string& frame_1,
                       const std::string& frame_2, const SE3& offset_1, const SE3& offset_2,
                       const Eigen::VectorXd& v) {
  const RelativeFrameKinematicDifferential frames =
      evaluate_relative_frame_kinematic_differential(robot, frame_1, frame_2);
  return {apply_fixed_tcp_offset(frames.frame_a, offset_1, v),
          apply_fixed_tcp_offset(frames.frame_b, offset_2, v)};
}

EctsFrameDifferential as_ects(const FrameKinematicDifferential& f, const Eigen::VectorXd& v) {
  EctsFrameDifferential out;
  out.placement = f.placement;
  out.jacobian = f.jacobian;
  out.velocity = f.jacobian * v;
  out.jacobian_bias = f.jacobian_bias;
  return out;
}

}  // namespace

So3LeftJacobianCoefficients so3_left_jacobian_coefficients(double theta, double sigma) {
  const double t = theta * theta;
  So3LeftJacobianCoefficients k;
  if (theta < kSeriesBelow) {
    // The closed forms cancel catastrophically near 0.
    k.d = 0.5 - t / 24.0 + t * t / 720.0 - t * t * t / 40320.0;
    k.m = 1.0 / 6.0 - t / 120.0 + t * t / 5040.0 - t * t * t / 362880.0;
    // theta_dot = sigma / theta, so a derivative is sigma times (1/theta) d/dtheta, which is 2
    // d/dt in terms of t. For d the leading term is 2 * (-1/24) = -1/12.
    k.d_dot = sigma * (t / 180.0 - 1.0 / 12.0 - t * t / 6720.0);
    k.m_dot = sigma * (t / 1260.0 - 1.0 / 60.0 - t * t / 60480.0);
    return k;
  }
  const double s = std::sin(theta);
  const double c = std::cos(theta);
  k.d = (1.0 - c) / t;
  k.m = (theta - s) / (t * theta);
  k.d_dot = sigma * (theta * s - 2.0 * (1.0 - c)) / (t * t);
  k.m_dot = sigma * (3.0 * s - (c + 2.0) * theta) / (t * t * theta);
  return k;
}

EctsFrameDifferential evaluate_absolute_ects_translation_differential(
    const RobotModel& robot, const std::string& frame_1, const std::string& frame_2,
    const SE3& offset_1, const SE3& offset_2, double alpha) {
  require_alpha(alpha);
  const Eigen::VectorXd& v = robot.get_current_velocity();
  const ToolFrames tools = tool_frames(robot, frame_1, frame_2, offset_1, offset_2, v);
  const double beta = 1.0 - alpha;

  EctsFrameDifferential out;
  // With alpha = 0.25 and tools at x = 0 and x = 4, the point lies at 0.25 * 0 + 0.75 * 4 = 3. The
  // rotation is held at the identity, which the zero angular rows and bias match.
  out.placement = SE3(Eigen::Matrix3d::Identity(), alpha * tools.first.placement.translation() +
                                                       beta * tools.second.placement.translation());
  out.jacobian = Eigen::MatrixXd::Zero(6, tools.first.jacobian.cols());
  out.jacobian.topRows(3) =
      alpha * tools.first.jacobian.topRows(3) + beta * tools.second.jacobian.topRows(3);
  out.velocity = out.jacobian * v;
  out.jacobian_bias.setZero();
  out.jacobian_bias.head<3>() =
      alpha * tools.first.jacobian_bias.head<3>() + beta * tools.second.jacobian_bias.head<3>();
  return out;
}

EctsFrameDifferential evaluate_absolute_ects_task_differential(const RobotModel& robot,
                                                               const std::string& frame_1,
                                                               const std::string& frame_2,
                                                               const SE3& offset_1,
                                                               const SE3& offset_2, double alpha) {
  require_alpha(alpha);
  const Eigen::VectorXd& v = robot.get_current_velocity();
  const ToolFrames tools = tool_frames(robot, frame_1, frame_2, offset_1, offset_2, v);
  // The end points are the tool frames themselves; no logarithm, so no branch guard.
  if (alpha == 1.0) return as_ects(tools.first, v);
  if (alpha == 0.0) return as_ects(tools.second, v);

  const FrameKinematicDifferential& f1 = tools.first;
  const FrameKinematicDifferential& f2 = tools.second;
  const Eigen::Matrix3d& R1 = f1.placement.rotation();
  const Eigen::Matrix3d& R2 = f2.placement.rotation();
  const auto J_ang_1 = f1.jacobian.bottomRows(3);
  const auto J_ang_2 = f2.jacobian.bottomRows(3);

  // phi = log(R1^T R2) with its differential, as for the relative pose.
  const Eigen::MatrixXd P = R2.transpose() * (J_ang_2 - J_ang_1);
  const Eigen::Vector3d w = P * v;
  const Eigen::Vector3d omega_2 = R2.transpose() * (J_ang_2 * v);
  // w is expressed in tool 2's axes, which turn themselves; differentiating R2^T gives the
  // -omega_2 x w term.
  const Eigen::Vector3d a =
      R2.transpose() * (f2.jacobian_bias.tail<3>() - f1.jacobian_bias.tail<3>()) - omega_2.cross(w);
  const So3LogDifferential phi = evaluate_so3_log_differential(R1.transpose() * R2, P, a, v);

  // The absolute rotation is R1 exp(psi) with psi = (1 - alpha) phi.
  const double beta = 1.0 - alpha;
  // With alpha = 0.25 and phi a turn of 0.8 rad, psi is a turn of 0.6 rad, three quarters of the
  // way from tool 1 to tool 2.
  const Eigen::Vector3d psi = beta * phi.value;
  const Eigen::Vector3d psi_dot = beta * phi.rate;
  if (!psi.allFinite() || !psi_dot.allFinite()) {
    throw std::invalid_argument("SO(3) exponential differential inputs must be finite");
  }
  const double theta = std::sqrt(psi.squaredNorm());
  const So3LeftJacobianCoefficients k = so3_left_jacobian_coefficients(theta, psi.dot(psi_dot));
  const Eigen::Matrix3d S = rigid_body::skew(psi);
  const Eigen::Matrix3d L = Eigen::Matrix3d::Identity() + k.d * S + k.m * S * S;
  // The left Jacobian turns psi_dot into the angular velocity of exp(psi) in tool 1's axes, so R1
  // * u adds directly to omega_1.
  const Eigen::Vector3d u = L * psi_dot;
  const Eigen::Vector3d psi_x_psi_dot = psi.cross(psi_dot);
  // Product rule on L, applied to psi_dot. The terms holding psi_dot x psi_dot vanish, so d enters
  // only through d_dot, and m keeps only psi_dot x (psi x psi_dot).
  const Eigen::Vector3d L_dot_psi_dot = k.d_dot * psi_x_psi_dot +
                                        k.m_dot * psi.cross(psi_x_psi_dot) +
                                        k.m * psi_dot.cross(psi_x_psi_dot);

  EctsFrameDifferential out;
  out.placement = compute_absolute_frame(f1.placement, f2.placement, alpha);
  out.jacobian.resize(6, f1.jacobian.cols());
  out.jacobian.topRows(3) = alpha * f1.jacobian.topRows(3) + beta * f2.jacobian.topRows(3);
  out.jacobian.bottomRows(3) = J_ang_1 + R1 * (beta * L * phi.jacobian);
  out.velocity = out.jacobian * v;
  const Eigen::Vector3d omega_1 = J_ang_1 * v;
  out.jacobian_bias.head<3>() =
      alpha * f1.jacobian_bias.head<3>() + beta * f2.jacobian_bias.head<3>();
  // Derivative of omega_1 + R1 * u at zero joint acceleration: the turning of R1 gives the cross
  // product, phi's drift passes through beta * L, and the change of L adds the last term.
  out.jacobian_bias.tail<3>() = f1.jacobian_bias.tail<3>() + omega_1.cross(R1 * u) +
                                R1 * (beta * L * phi.drift + L_dot_psi_dot);
  return out;
}

// The angular rows hold the relative angular velocity in frame 1's axes, not the rate of a
// rotation logarithm, so none is evaluated here. The linear rows come from
// compute_point_differential, which already accounts for frame 1's own turning.
EctsFrameDifferential evaluate_relative_ects_task_differential(const RobotModel& robot,
                                                               const std::string& frame_1,
                                                               const std::string& frame_2) {
  const Eigen::VectorXd& v = robot.get_current_velocity();
  const RelativeFrameKinematicDifferential frames =
      evaluate_relative_frame_kinematic_differential(robot, frame_1, frame_2);
  const FrameKinematicDifferential& f1 = frames.frame_a;
  const FrameKinematicDifferential& f2 = frames.frame_b;
  const Eigen::Matrix3d R1T = f1.placement.rotation().transpose();

  const GeometricCoordinateDifferential point = compute_point_differential(f1, f2, v);
  EctsFrameDifferential out;
  out.placement = f1.placement.act_inv(f2.placement);
  out.jacobian.resize(6, f1.jacobian.cols());
  out.jacobian.topRows(3) = point.jacobian;
  out.jacobian.bottomRows(3) = R1T * (f2.jacobian.bottomRows(3) - f1.jacobian.bottomRows(3));
  out.velocity = out.jacobian * v;
  // Relative angular velocity in frame 1's turning axes.
  const Eigen::Vector3d omega = R1T * (f1.jacobian.bottomRows(3) * v);
  const Eigen::Vector3d w_rel = out.velocity.tail<3>();
  out.jacobian_bias.head<3>() = point.drift;
  // The cross product is there because R1^T turns. With omega = (0, 0, 1) and w_rel = (1, 0, 0) it
  // contributes (0, -1, 0).
  out.jacobian_bias.tail<3>() =
      R1T * (f2.jacobian_bias.tail<3>() - f1.jacobian_bias.tail<3>()) - omega.cross(w_rel);
  return out;
}

}  // namespace soravel::detail
