// Pieces the velocity-level balance constraints share: the blocking row, the pose of a support
// frame, the pendulum frequency of the capture point, and the centroidal quantities of one state
// that the rows and the final checks of a solve read alike.
#pragma once

#include <Eigen/Core>
#include <optional>
#include <string>

#include "soravel/kinematics_solver.hpp"
#include "soravel/rigid_body/model.hpp"

namespace soravel::detail {

// Open sides of the capture-point and ZMP rows: finite, so bound sanitation keeps them.
inline constexpr double kOpenBalanceBound = 1e100;

// One row 1 <= 0 dq <= 0: a constraint that cannot be formed makes the solve infeasible
// instead of dropping out of it.
VelocityConstraintRows blocking_balance_row(int nv);

// World pose of the support frame at the model's current kinematics; none when the frame moves
// with the joints (its world-aligned Jacobian is not zero).
std::optional<SE3> fixed_support_frame_pose(const RobotModel& robot, const std::string& frame_name);

// World pose of a support frame fixed to the root ("world" or a frame on the universe joint),
// which no configuration changes.
SE3 root_fixed_support_frame_pose(const RobotModel& robot, const std::string& frame_name);

// Pendulum frequency: the override, else sqrt(g / height override), else sqrt(g / com_height);
// none when it cannot be derived.
std::optional<double> capture_point_frequency(const SupportPointConstraintConfig& config,
                                              double com_height);

// Centroidal momentum matrix Ag, centre of mass and, with a velocity v, the bias dAg v at one
// state, kept until another state is asked for: one solve's rows and final checks share it.
struct BalanceScratch {
  explicit BalanceScratch(const rigid_body::Model& model) : data(model) {}
  rigid_body::Data data;
  Eigen::VectorXd q;
  Eigen::VectorXd v;  // empty: Ag and the centre of mass only
  Eigen::Matrix<double, 6, 1> bias = Eigen::Matrix<double, 6, 1>::Zero();
  bool valid = false;

  // Evaluates (q, v) unless it holds it already (any v serves a call without one). Throws the
  // rigid-body layer's std::invalid_argument for wrong sizes.
  void evaluate(const rigid_body::Model& model, const Eigen::VectorXd& q_in,
                const Eigen::VectorXd* v_in);
  const Eigen::MatrixXd& Ag() const { return data.Ag; }
  const Eigen::Vector3d& com() const { return data.com; }
};

}  // namespace soravel::detail
