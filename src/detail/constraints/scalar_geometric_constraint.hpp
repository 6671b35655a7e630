// Scalar geometric constraints: selected axes of a coordinate vector of any dimension held within
// [lower, upper], with per-axis rate and acceleration limits and braking accelerations. The tight
// point, frame pose, torso bound and relative pose families rest on these records and checks.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "detail/constraints/linearized_state_box.hpp"
#include "soravel/constraint_definitions.hpp"

namespace soravel::detail {

struct ScalarGeometricConstraintSpecification {
  std::string label;  // family label of every message, e.g. "tight point constraint"
  std::string source_id;
  std::int64_t dimension = 0;
  std::vector<int> active_axes;  // rows are made in this order
  Eigen::VectorXd lower_bounds;  // dimension
  Eigen::VectorXd upper_bounds;  // dimension
  GeometricConstraintAccelerationPolicy policy;
  // The axes moving toward a bound share the joint box's reach in their brakings: each one
  // alone reaches its braking within the box, but the joints that move them cannot give every
  // one its own reach at once.
  bool axes_share_braking = false;
  // Where set (size dimension), the acceleration each axis was found to reach upward and downward
  // within the joint box and the torque limits together: the shared braking takes its share of
  // that reach rather than of the box's alone, which the torques may not give. An infinite entry
  // (or none) says no reach was found: the box's alone counts.
  Eigen::VectorXd torque_reach_up{}, torque_reach_down{};
};

// The coordinates at the current state: d2c/dt2 = jacobian ddq + drift.
struct ScalarGeometricDifferential {
  Eigen::MatrixXd jacobian;  // dimension x nv
  Eigen::VectorXd drift;
  Eigen::VectorXd value;
  Eigen::VectorXd rate;
  Eigen::VectorXd acceleration;  // jacobian a + drift for the a the builder used
  std::optional<Eigen::Matrix3d> rotation;  // carried by the pose coordinates
};

struct ScalarGeometricConstraintResult {
  int status = 0;
  std::string message;
  bool lacks_braking_support = false;  // an axis's braking is out of the joint box's reach
};

struct AxisSelection {
  int status = 0;
  std::string message;
  std::vector<int> axes;  // ascending
};

struct PreparedScalarGeometricConstraint {
  ScalarGeometricConstraintSpecification specification;
  PreparedLinearizedStateBox state_box;  // one row per active axis
};

// Result of every family preparation; prepared is present exactly on success.
template <typename T>
struct PreparationResult {
  int status = 0;
  std::string message;
  std::optional<T> prepared;
};

// The shaped rate and acceleration rows keep this fraction of their limit in reserve, and the
// braking envelope they aim at this fraction of the braking. The rows are linear in the step
// while the true coordinate is not: the reserve absorbs the one-step residual, so a step the
// rows accept does not fail the exact checks at the full limits on that residual alone. The
// start state is refused only outside the full braking envelope, as the acceptance measures it,
// so a state a hair past the reduced envelope is brought back rather than refused.
inline constexpr double kShapedRateAccelerationReserve = 1e-2;

// How far past a value bound the acceptance of a step lets a coordinate end, and the band past a
// bound from which the next preparation brings a coordinate back: one width for both.
inline constexpr double kGeometricOutsideBand = 1e-8;

// Where the joint box reaches less than an axis's braking, the rows brake with this share of
// what it reaches (never less than the state needs, never more than the reach or the policy's
// braking), leaving a margin for the reach shrinking along the next steps. A reach below the
// floor share of the policy's braking is refused.
inline constexpr double kGeometricBrakingShare = 0.7;
inline constexpr double kGeometricBrakingFloor = 0.05;
// An axis whose braking need is at least this share of its policy's braking is moving toward
// that bound: with axes_share_braking, the axes so moving share the reach.
inline constexpr double kSharedBrakingApproach = 0.1;

// The braking of one side of an axis that the rows assume: policy is the policy's braking, reach
// the acceleration the joint box gives that side, distance and approach the coordinate's
// distance to the bound and its rate toward it. Below the floor the policy's braking stands (the
// support check then refuses the axis). `share` of the reach is this axis's where axes share it
// (never below what the state needs to stop before the bound).
double supported_geometric_braking(double policy, double reach, double distance, double approach,
                                   double share = 1.0);

// label + " '" + source_id + "'" and "accepted " in front of it.
std::string format_constraint_label(const ScalarGeometricConstraintSpecification& specification);
std::string format_accepted_constraint_label(
    const ScalarGeometricConstraintSpecification& specification);

// None of these throws for bad values.
ScalarGeometricConstraintResult validate_geometric_constraint_policy(
    const std::string& label, const std::string& source_id,
    const GeometricConstraintAccelerationPolicy& policy, std::int64_t dimension);

AxisSelection validate_geometric_constraint_axis_mask(const std::string& label,
                                                      const std::string& source_id,
                                                      const Eigen::Ref<const Eigen::VectorXd>& mask,
                                                      std::int64_t dimension);
// The same into a selection kept by the caller.
void validate_geometric_constraint_axis_mask(const std::string& label,
                                             const std::string& source_id,
                                             const Eigen::Ref<const Eigen::VectorXd>& mask,
                                             std::int64_t dimension, AxisSelection& out);

// Identity, bounds, axes and policy; every check below that takes such a record runs it first.
ScalarGeometricConstraintResult validate_state_bounds_and_axes(
    const ScalarGeometricConstraintSpecification& specification);

ScalarGeometricConstraintResult validate_scalar_geometric_differential(
    const ScalarGeometricConstraintSpecification& specification,
    const ScalarGeometricDifferential& differential, std::int64_t nv);

// Whether the joint acceleration box lets each active axis reach the braking the rows assume
// on each side (supported_geometric_braking of the policy's braking), and whether that braking
// stops the axis's motion toward each bound within the band past it, axis by axis by interval
// arithmetic. context is quoted in the messages.
ScalarGeometricConstraintResult validate_scalar_geometric_joint_box_support(
    const ScalarGeometricConstraintSpecification& specification,
    const ScalarGeometricDifferential& differential, const Eigen::VectorXd& lower,
    const Eigen::VectorXd& upper, const char* context);

// One shaped state-box row per active axis, then the braking support at the current state.
PreparationResult<PreparedScalarGeometricConstraint> prepare_scalar_geometric_constraint(
    const ScalarGeometricConstraintSpecification& specification,
    const ScalarGeometricDifferential& differential, double dt, std::int64_t nv,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);
// The same, moving the constraint record into the prepared record.
PreparationResult<PreparedScalarGeometricConstraint> prepare_scalar_geometric_constraint(
    ScalarGeometricConstraintSpecification&& specification,
    const ScalarGeometricDifferential& differential, double dt, std::int64_t nv,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);
// The same into a record kept by the caller, through its box input; both reuse their storage.
// On failure the record is unspecified.
ScalarGeometricConstraintResult prepare_scalar_geometric_constraint(
    const ScalarGeometricConstraintSpecification& specification,
    const ScalarGeometricDifferential& differential, double dt, std::int64_t nv,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, LinearizedStateBoxInput& box,
    PreparedScalarGeometricConstraint& out);

// The accepted ddq against the linearized rows: acceleration, end rate and end value of each
// active axis within the axis's full limits and bounds. The rows' accelerations go to
// `acceleration` when given (storage a caller keeps), else to a vector of its own.
ScalarGeometricConstraintResult validate_scalar_geometric_linearized_acceptance(
    const PreparedScalarGeometricConstraint& prepared, const Eigen::VectorXd& ddq, double dt,
    Eigen::VectorXd* acceleration = nullptr);

}  // namespace soravel::detail
