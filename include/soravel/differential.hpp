// Differentials of geometric coordinates for the acceleration-level code.
//
// For a coordinate y(q) at a state (q, v) a differential holds y, the rate dy/dt = J v, the
// Jacobian J (nv columns) and the drift b with d2y/dt2 = J qdd + b; for a frame the drift is
// dJ v. Frame Jacobians are in LOCAL_WORLD_ALIGNED: rows 0-2 the velocity of the frame origin,
// rows 3-5 the angular velocity, both in world axes.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>

#include "soravel/model.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/rigid_body/spatial.hpp"

namespace soravel::detail {

struct FrameKinematicDifferential {
  SE3 placement;                      // world placement of the frame
  Eigen::MatrixXd jacobian;           // 6 x nv, LOCAL_WORLD_ALIGNED
  Eigen::Matrix<double, 6, 1> jacobian_bias = Eigen::Matrix<double, 6, 1>::Zero();  // dJ v
};

// Two frames evaluated at one and the same state.
struct RelativeFrameKinematicDifferential {
  FrameKinematicDifferential frame_a;
  FrameKinematicDifferential frame_b;
};

// Differential of a coordinate of dimension d (3 for points and the centre of mass, 6 for poses:
// translation rows first, then SO(3) logarithm coordinates).
struct GeometricCoordinateDifferential {
  Eigen::VectorXd value;
  Eigen::VectorXd rate;
  Eigen::MatrixXd jacobian;  // d x nv
  Eigen::VectorXd drift;
  std::optional<Eigen::Matrix3d> rotation;  // set only by the pose differentials
};

// Differential of phi = log(R) for a rotation moving as dR/dt = R [J_r v]x.
struct So3LogDifferential {
  Eigen::Vector3d value = Eigen::Vector3d::Zero();
  Eigen::Vector3d rate = Eigen::Vector3d::Zero();
  Eigen::MatrixXd jacobian;  // 3 x nv
  Eigen::Vector3d drift = Eigen::Vector3d::Zero();
  double angle = 0.0;
  double pi_margin = 0.0;  // pi - angle
};

// --- frames at the model's current state (set by RobotModel::update_kinematics) ---
// std::invalid_argument for an unknown frame; the model's getters' errors pass through.
FrameKinematicDifferential evaluate_frame_kinematic_differential(const RobotModel& robot,
                                                                 const std::string& frame);
RelativeFrameKinematicDifferential evaluate_relative_frame_kinematic_differential(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b);

// --- frames at an explicit state (q, v), computed in a workspace of robot.model ---
// The workspace is left holding the kinematics of (q, v). std::invalid_argument for an unknown
// frame, wrong sizes, non-finite entries or a workspace of another model. The overloads without
// a workspace allocate one per call.
FrameKinematicDifferential evaluate_frame_kinematic_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v);
FrameKinematicDifferential evaluate_frame_kinematic_differential_at_state(
    const RobotModel& robot, const std::string& frame, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v);
RelativeFrameKinematicDifferential evaluate_relative_frame_kinematic_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame_a,
    const std::string& frame_b, const Eigen::VectorXd& q, const Eigen::VectorXd& v);
RelativeFrameKinematicDifferential evaluate_relative_frame_kinematic_differential_at_state(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v);

// --- SO(3) logarithm ---
// Finite, ||R^T R - I||_F <= 1e-8 and |det R - 1| <= 1e-8. Never throws.
bool is_valid_so3_rotation(const Eigen::Matrix3d& R);

// R, the right (body) angular Jacobian J_r (3 x nv) with drift a (d omega/dt = J_r qdd + a), and v.
// std::invalid_argument for non-finite input, inconsistent sizes or an invalid rotation;
// std::domain_error within 0.001 rad of pi, where the logarithm has its branch cut.
So3LogDifferential evaluate_so3_log_differential(const Eigen::Matrix3d& R,
                                                 const Eigen::MatrixXd& right_jacobian,
                                                 const Eigen::Vector3d& right_drift,
                                                 const Eigen::VectorXd& v);

}  // namespace soravel::detail
