// Origin of one robot frame held within a symmetric band around a world target point on the
// selected world axes: the coordinate p - t.
#pragma once

#include <Eigen/Core>

#include <optional>

#include <cstdint>
#include <vector>

#include "detail/constraints/fixed_frame_pose_constraint.hpp"
#include "detail/constraints/scalar_geometric_path.hpp"
#include "soravel/constraint_definitions.hpp"
#include "soravel/differential.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

inline constexpr const char* kTightPointLabel = "tight point constraint";

struct PreparedTightPointConstraint {
  TightPointAccelerationConstraint constraint;
  std::vector<std::int32_t> active_axes;
  PreparedScalarGeometricConstraint scalar_constraint;
};

// Reads the model's frame table only.
ScalarGeometricConstraintResult validate_tight_point_constraint(
    const TightPointAccelerationConstraint& constraint, const RobotModel& model);

// Reads the model's current kinematics and stored velocity; every failure is a status.
PreparationResult<PreparedTightPointConstraint> prepare_tight_point_constraint(
    const TightPointAccelerationConstraint& constraint, const RobotModel& model, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);

// Linearized rows, nonlinear path, braking support at the predicted next state; evaluates in
// *kept_workspace when given (made there on first use, kept for the next call), else in its own.
ScalarGeometricConstraintResult validate_tight_point_constraint_acceptance(
    const PreparedTightPointConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    std::optional<rigid_body::Data>* kept_workspace = nullptr);

// The row excess of the accepted step along its true path (see the fixed frame pose family).
// Throws what the evaluation throws.
RowPathExcess measure_tight_point_path_excess(const PreparedTightPointConstraint& prepared,
                                              const RobotModel& model, const Eigen::VectorXd& q,
                                              const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                              double dt);

// Value p - t, rate J[0..2] v, acceleration J[0..2] a + b[0..2]; no rotation.
ScalarGeometricCoordinateSample tight_point_coordinate_sample(
    const TightPointAccelerationConstraint& constraint, const FrameKinematicDifferential& frame,
    const Eigen::VectorXd& v, const Eigen::VectorXd& a);
ScalarGeometricDifferential tight_point_differential(
    const TightPointAccelerationConstraint& constraint, const FrameKinematicDifferential& frame,
    const Eigen::VectorXd& v, const Eigen::VectorXd& a);

// The path evaluator of this family, exposed so that it can be run on any path: evaluates the
// frame at q (+) displacement in the given workspace.
PathPointEvaluator make_tight_point_path_point(const TightPointAccelerationConstraint& constraint,
                                               const RobotModel& model, const Eigen::VectorXd& q,
                                               const Eigen::VectorXd& ddq,
                                               rigid_body::Data& workspace);

}  // namespace soravel::detail
