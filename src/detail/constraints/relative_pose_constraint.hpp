// Pose of frame_b seen from frame_a, (R_a^T (p_b - p_a), log(R_a^T R_b)), held within per-axis
// bounds; both frames may move.
#pragma once

#include <Eigen/Core>

#include <optional>

#include <cstdint>
#include <string>
#include <vector>

#include "detail/constraints/fixed_frame_pose_constraint.hpp"

namespace soravel::detail {

inline constexpr const char* kRelativePoseLabel = "relative pose constraint";

struct PreparedRelativePoseConstraint {
  std::string source_id;
  std::string frame_a;
  std::string frame_b;
  PoseVector lower_bounds = PoseVector::Zero();
  PoseVector upper_bounds = PoseVector::Zero();
  PoseVector axis_mask = PoseVector::Ones();
  GeometricConstraintAccelerationPolicy policy;
  std::vector<std::int32_t> active_axes;
  bool angular_axes_active = false;
  // 1 on the velocity coordinates of joints that move one frame but not the other; zeros when no
  // rotational axis is active.
  Eigen::VectorXd angular_path_support_mask;
  PreparedScalarGeometricConstraint scalar_constraint;
};

PreparationResult<PreparedRelativePoseConstraint> prepare_relative_pose_constraint(
    const RelativePoseAccelerationConstraint& constraint, const RobotModel& model, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);

// Evaluates in *kept_workspace when given (made there on first use, kept for the next call).
ScalarGeometricConstraintResult validate_relative_pose_constraint_acceptance(
    const PreparedRelativePoseConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    std::optional<rigid_body::Data>* kept_workspace = nullptr);

// The row excess of the accepted step along its true path (see the fixed frame pose family).
// Throws what the evaluation throws.
RowPathExcess measure_relative_pose_path_excess(const PreparedRelativePoseConstraint& prepared,
                                                const RobotModel& model, const Eigen::VectorXd& q,
                                                const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                                double dt);

// nv entries: 1.0 for joints in exactly one of the two frames' chains to the root. Zeros when a
// frame does not exist.
Eigen::VectorXd relative_pose_angular_path_support_mask(const RobotModel& model,
                                                        const std::string& frame_a,
                                                        const std::string& frame_b);

}  // namespace soravel::detail
