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

// c1(theta), the coefficient of [phi]x^2 in the inverse right Jacobian of SO(3), and
// c2 = (1/theta) dc1/dtheta; series below theta = 0.1.
struct So3LogCoefficients {
  double c1 = 0.0;
  double c2 = 0.0;
};
So3LogCoefficients so3_log_coefficients(double theta);

}  // namespace soravel::detail
