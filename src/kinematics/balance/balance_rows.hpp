// Pieces the velocity-level balance constraints share: the blocking row, the pose of a support
// frame that must not move, and the pendulum frequency of the capture point.
#pragma once

#include <Eigen/Core>
#include <optional>
#include <string>

#include "soravel/kinematics_solver.hpp"

namespace soravel::detail {

// Open sides of the capture-point and ZMP rows: finite, so bound sanitation keeps them.
inline constexpr double kOpenBalanceBound = 1e100;

// One row 1 <= 0 dq <= 0: a constraint that cannot be formed makes the solve infeasible
// instead of dropping out of it.
VelocityConstraintRows blocking_balance_row(int nv);

// World pose of the support frame at the model's current kinematics; none when the frame moves
// with the joints (its world-aligned Jacobian is not zero).
std::optional<SE3> fixed_support_frame_pose(const RobotModel& robot, const std::string& frame_name);

// Pendulum frequency: the override, else sqrt(g / height override), else sqrt(g / com_height);
// none when it cannot be derived.
std::optional<double> capture_point_frequency(const SupportPointConstraintConfig& config,
                                              double com_height);

}  // namespace soravel::detail
