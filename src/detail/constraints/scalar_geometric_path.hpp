// Validation of an accepted step along its nonlinear path: under constant ddq over dt from
// (q, dq), the constrained coordinates are evaluated at evenly spaced times by a family's
// evaluator and held to the constraint record's bounds and limits; a family's guard may examine each
// pair of consecutive samples.
#pragma once

#include <Eigen/Core>

#include <functional>
#include <optional>

#include "detail/constraints/scalar_geometric_constraint.hpp"

namespace soravel::detail {

// The SO(3) logarithm coordinates are not used at or beyond this rotation angle.
inline constexpr double kScalarGeometricChartGuardAngle = 3.1405926535897932;  // pi - 0.001

struct ScalarGeometricPathValidationOptions {
  int min_segments = 16;
  int max_segments = 512;
  double trust_step = 0.002;  // largest joint travel per segment
};

struct ScalarGeometricPathPoint {
  int index = 0;  // 0 .. segment_count
  int segment_count = 0;
  double time = 0.0;
  Eigen::VectorXd displacement;  // dq t + ddq t^2 / 2, tangent displacement from q
  Eigen::VectorXd velocity;      // dq + ddq t
};

struct ScalarGeometricCoordinateSample {
  Eigen::VectorXd values;
  Eigen::VectorXd rates;
  Eigen::VectorXd accelerations;  // under the accepted ddq
  // The rotation that the last three values describe as SO(3) logarithm coordinates; read only
  // by the SO(3) segment guard.
  std::optional<Eigen::Matrix3d> rotation;
  // The path's segment guard accepted this sample as a segment's end, so its rotation need not
  // be checked again as the next segment's start.
  bool guarded = false;
};

struct ScalarGeometricPathSample {
  ScalarGeometricPathPoint point;
  ScalarGeometricCoordinateSample sample;
};

struct ScalarGeometricPathSegment {
  ScalarGeometricPathSample start;
  ScalarGeometricPathSample end;
};

using PathPointEvaluator = std::function<ScalarGeometricConstraintResult(
    const ScalarGeometricPathPoint&, ScalarGeometricCoordinateSample*)>;
using SegmentGuard =
    std::function<ScalarGeometricConstraintResult(const ScalarGeometricPathSegment&)>;

// Segments needed to keep each joint's travel per segment within the trust step, at least
// min_segments. On failure fills *result and returns 0; a null result returns 0 at once.
int scalar_geometric_path_segment_count(const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                        double dt,
                                        const ScalarGeometricConstraintSpecification& specification,
                                        const ScalarGeometricPathValidationOptions& options,
                                        ScalarGeometricConstraintResult* result);

// Bounds, rate and acceleration limits of each active axis; at the endpoint also the ability to
// brake before the bound being approached.
ScalarGeometricConstraintResult validate_scalar_geometric_sample_acceptance(
    const ScalarGeometricConstraintSpecification& specification,
    const ScalarGeometricCoordinateSample& sample, bool endpoint);

// Runs the evaluator at the n + 1 sample times and the guard (when given) on the n segments.
// An exception thrown by a callback is reported as a failure, never passed on.
ScalarGeometricConstraintResult validate_scalar_geometric_path(
    const ScalarGeometricConstraintSpecification& specification, const Eigen::VectorXd& dq,
    const Eigen::VectorXd& ddq, double dt, const ScalarGeometricPathValidationOptions& options,
    const PathPointEvaluator& evaluator, const SegmentGuard& guard);
// The same in a segment the caller keeps, so that its samples allocate nothing once sized.
ScalarGeometricConstraintResult validate_scalar_geometric_path(
    const ScalarGeometricConstraintSpecification& specification, const Eigen::VectorXd& dq,
    const Eigen::VectorXd& ddq, double dt, const ScalarGeometricPathValidationOptions& options,
    const PathPointEvaluator& evaluator, const SegmentGuard& guard,
    ScalarGeometricPathSegment& segment);
// The same into `out`, whose message keeps its storage: a sample that breaks the limits is
// described there without an allocation once the message has grown to its size.
void validate_scalar_geometric_path(const ScalarGeometricConstraintSpecification& specification,
                                    const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                    double dt, const ScalarGeometricPathValidationOptions& options,
                                    const PathPointEvaluator& evaluator, const SegmentGuard& guard,
                                    ScalarGeometricPathSegment& segment,
                                    ScalarGeometricConstraintResult& out);

// Keeps a segment's SO(3) logarithm coordinates clear of the angle pi: the rotation change must
// be covered by the segment's tangent excursion (entries weighted by the optional 0/1 support
// mask), and the coordinates plus that excursion must stay below the chart guard angle.
ScalarGeometricConstraintResult validate_so3_log_rotation_segment(
    const ScalarGeometricPathSegment& segment);
ScalarGeometricConstraintResult validate_so3_log_rotation_segment(
    const ScalarGeometricPathSegment& segment, const Eigen::VectorXd& support_mask);
ScalarGeometricConstraintResult validate_so3_log_rotation_segment(
    const ScalarGeometricPathSegment& segment, const Eigen::VectorXd* support_mask);

}  // namespace soravel::detail
