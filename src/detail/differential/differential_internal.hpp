// Internal steps of the differentials, shared by their sources and reached by the tests.
#pragma once

#include <Eigen/Core>

#include <string>

#include "soravel/differential.hpp"

namespace soravel::detail {

// Sizes and finiteness of (q, v) and the workspace's fit to robot.model; throws
// std::invalid_argument.
void validate_frame_differential_scratch(const RobotModel& robot,
                                         const rigid_body::Data& workspace,
                                         const Eigen::VectorXd& q, const Eigen::VectorXd& v);

// Reads a frame's differential out of a workspace whose kinematics, Jacobians and their time
// variation are already computed at (q, v).
FrameKinematicDifferential compute_frame_kinematic_differential(const RobotModel& robot,
                                                                rigid_body::Data& workspace,
                                                                const std::string& frame,
                                                                const Eigen::VectorXd& v);

// The same written into `out`, with dJ as the scratch of the Jacobian's time variation; once
// their sizes are met nothing is allocated.
void compute_frame_kinematic_differential(const RobotModel& robot, rigid_body::Data& workspace,
                                          const std::string& frame, const Eigen::VectorXd& v,
                                          FrameKinematicDifferential& out, Eigen::MatrixXd& dJ);

// evaluate_frame_kinematic_differential_at_state written into `out`, dJ as above.
void evaluate_frame_kinematic_differential_at_state(const RobotModel& robot,
                                                    rigid_body::Data& workspace,
                                                    const std::string& frame,
                                                    const Eigen::VectorXd& q,
                                                    const Eigen::VectorXd& v,
                                                    FrameKinematicDifferential& out,
                                                    Eigen::MatrixXd& dJ);

// evaluate_so3_log_differential written into `out`, with `product` the scratch of its Jacobian.
void evaluate_so3_log_differential(const Eigen::Matrix3d& R, const Eigen::MatrixXd& right_jacobian,
                                   const Eigen::Vector3d& right_drift, const Eigen::VectorXd& v,
                                   So3LogDifferential& out,
                                   Eigen::Matrix<double, 3, Eigen::Dynamic>& product);

// Storage of a fixed frame pose differential at explicit states, kept by a caller that evaluates
// many of them.
struct FramePoseDifferentialScratch {
  FrameKinematicDifferential frame;
  Eigen::MatrixXd frame_jacobian_variation;  // 6 x nv
  Eigen::MatrixXd body_angular_jacobian;     // 3 x nv
  So3LogDifferential log;
  Eigen::Matrix<double, 3, Eigen::Dynamic> log_jacobian;
  Eigen::VectorXd frame_bias;  // the model's frame Jacobian bias, before the fixed-size copy
};

// What the centre of mass in a support frame is evaluated through: the world CoM Jacobian and a
// zero acceleration, kept by a caller that evaluates at every solve.
struct ComInFrameScratch {
  Eigen::MatrixXd jacobian;
  Eigen::VectorXd zero;
};

// The centre of mass in a support frame written into `out`, reusing its storage. The current
// state's form reads the model's caches as evaluate_com_in_frame_differential does; the explicit
// state's evaluates in `workspace`. The same exceptions as the by-value forms.
void evaluate_com_in_frame_differential(const RobotModel& robot, const std::string& frame,
                                        ComInFrameScratch& scratch,
                                        GeometricCoordinateDifferential& out);
void evaluate_com_in_frame_differential_at_state(const RobotModel& robot,
                                                 rigid_body::Data& workspace,
                                                 const std::string& frame, const Eigen::VectorXd& q,
                                                 const Eigen::VectorXd& v,
                                                 ComInFrameScratch& scratch,
                                                 GeometricCoordinateDifferential& out);

// evaluate_fixed_frame_pose_differential written into `out` through `scratch`.
void evaluate_fixed_frame_pose_differential(const RobotModel& robot, const std::string& frame,
                                            const SE3& reference,
                                            FramePoseDifferentialScratch& scratch,
                                            GeometricCoordinateDifferential& out);

// evaluate_fixed_frame_pose_differential_at_state written into `out` through `scratch`.
void evaluate_fixed_frame_pose_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame,
    const SE3& reference, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
    FramePoseDifferentialScratch& scratch, GeometricCoordinateDifferential& out);

// c1(theta), the coefficient of [phi]x^2 in the inverse right Jacobian of SO(3), and
// c2 = (1/theta) dc1/dtheta; series below theta = 0.1.
struct So3LogCoefficients {
  double c1 = 0.0;
  double c2 = 0.0;
};
So3LogCoefficients so3_log_coefficients(double theta);

// Cores of the point and pose differentials; they only combine the frames' blocks.
// Origin of frame_b in frame_a coordinates, 3 rows.
GeometricCoordinateDifferential compute_point_differential(const FrameKinematicDifferential& a,
                                                           const FrameKinematicDifferential& b,
                                                           const Eigen::VectorXd& v);
// Pose of a frame against a constant reference, 6 rows.
GeometricCoordinateDifferential compute_frame_pose_differential(
    const FrameKinematicDifferential& frame, const SE3& reference, const Eigen::VectorXd& v);
// Pose of frame_b relative to frame_a, 6 rows.
GeometricCoordinateDifferential compute_pose_differential(
    const RelativeFrameKinematicDifferential& frames, const Eigen::VectorXd& v);

// Coefficients of the left Jacobian of SO(3), J_l = I + d [psi]x + m [psi]x^2, and their time
// derivatives for sigma = psi . psi_dot; series below theta = 0.1.
struct So3LeftJacobianCoefficients {
  double d = 0.0;
  double m = 0.0;
  double d_dot = 0.0;
  double m_dot = 0.0;
};
So3LeftJacobianCoefficients so3_left_jacobian_coefficients(double theta, double sigma);

}  // namespace soravel::detail
