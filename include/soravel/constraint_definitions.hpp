// Public records through which a caller asks the acceleration solver for geometric and balance
// constraint families, and the per-constraint diagnostics two of those families return.
//
// Plain values: nothing is validated on construction. Each family checks its records when a solve
// prepares it. Every acceleration constraint record carries a source_id that must be non-empty and
// unique across all constraint families of one solve.
#pragma once

#include <Eigen/Core>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "soravel/types.hpp"

namespace soravel {

// Per-axis limits of a bounded geometric coordinate. Every vector must have the constraint's
// dimension; the default fits a 3-D constraint only, so the 6-D pose families need 6-vectors.
struct GeometricConstraintAccelerationPolicy {
  Eigen::VectorXd rate_limits = Eigen::VectorXd::Ones(3);
  Eigen::VectorXd acceleration_limits = Eigen::VectorXd::Ones(3);
  Eigen::VectorXd lower_braking_accelerations = Eigen::VectorXd::Ones(3);
  Eigen::VectorXd upper_braking_accelerations = Eigen::VectorXd::Ones(3);
};

namespace detail {
// The policy a pose constraint starts with: 1.0 on all six coordinates (translation, then
// rotation), so that a default-made pose constraint solves.
inline GeometricConstraintAccelerationPolicy six_axis_geometric_policy() {
  GeometricConstraintAccelerationPolicy policy;
  policy.rate_limits = Eigen::VectorXd::Ones(6);
  policy.acceleration_limits = Eigen::VectorXd::Ones(6);
  policy.lower_braking_accelerations = Eigen::VectorXd::Ones(6);
  policy.upper_braking_accelerations = Eigen::VectorXd::Ones(6);
  return policy;
}
}  // namespace detail

// A support polygon: one vertex per row, x in column 0 and y in column 1 (further columns are
// ignored). Only the convex hull of the vertices counts.
struct ComSupportPolygonConstraintDefinition {
  Eigen::MatrixXd support_polygon;
  double margin = 0.0;              // inward shrink, fraction of the characteristic size, [0, 1]
  std::string frame_name = "world";  // frame in whose x-y plane the vertices lie
  double proximity_fraction = 0.0;   // fraction of the inradius; 0 switches the threshold off
};

// Limits on the edge values g_i = n_i . c_xy - b_i (negative inside the polygon).
struct ComSupportPolygonAccelerationPolicy {
  double rate_limit = 0.4;
  double acceleration_limit = 0.1;
  double braking_acceleration = 0.1;
  double boundary_epsilon = 1e-4;
  double outside_recovery_scale = 0.2;
  double outside_min_recovery_speed = 0.01;
  ComSupportPolygonOutsidePolicy outside_policy = ComSupportPolygonOutsidePolicy::RECOVER_NON_WORSENING;
};

struct ComSupportPolygonAccelerationConstraint {
  std::string source_id;
  ComSupportPolygonConstraintDefinition definition;
  ComSupportPolygonAccelerationPolicy policy;
};

struct CapturePointAccelerationConstraint {
  std::string source_id;
  ComSupportPolygonConstraintDefinition definition;
  std::optional<double> omega;  // pendulum frequency (1/s); derived per solve when absent
};

struct CapturePointAccelerationDiagnostics {
  std::string source_id;
  Eigen::Vector2d predicted_point_xy = Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());
  Eigen::VectorXd half_plane_slacks;  // positive inside
  double min_slack = std::numeric_limits<double>::quiet_NaN();
  double frozen_omega = std::numeric_limits<double>::quiet_NaN();
  bool postvalidated = false;
};

struct ZmpAccelerationConstraint {
  std::string source_id;
  ComSupportPolygonConstraintDefinition definition;
  double fz_min = 1.0;  // smallest vertical contact force (N)
};

struct ZmpAccelerationDiagnostics {
  std::string source_id;
  Eigen::Vector2d predicted_point_xy = Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN());
  Eigen::VectorXd half_plane_slacks;  // positive inside
  double min_slack = std::numeric_limits<double>::quiet_NaN();
  double force_z = std::numeric_limits<double>::quiet_NaN();
  bool postvalidated = false;
};

struct TightFramePoseConstraintDefinition {
  std::string frame_name;
  Eigen::Matrix4d target_pose = Eigen::Matrix4d::Identity();  // world placement to hold
  double position_epsilon = 1e-5;                             // band half-width per axis (m)
  double orientation_epsilon = 1e-4;                          // band half-width per axis (rad)
  Eigen::Matrix<double, 6, 1> axis_mask = Eigen::Matrix<double, 6, 1>::Ones();
};

struct TightFramePoseAccelerationConstraint {
  std::string source_id;
  TightFramePoseConstraintDefinition definition;
  GeometricConstraintAccelerationPolicy policy = detail::six_axis_geometric_policy();  // 6 entries each
};

struct TorsoPoseBoundDefinition {
  std::string frame_name;
  std::optional<Eigen::Matrix4d> reference_pose;  // required by the preparation
  Eigen::Matrix<double, 6, 1> lower_bounds = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> upper_bounds = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> axis_mask = Eigen::Matrix<double, 6, 1>::Ones();
};

struct TorsoPoseBoundAccelerationConstraint {
  std::string source_id;
  TorsoPoseBoundDefinition definition;
  GeometricConstraintAccelerationPolicy policy = detail::six_axis_geometric_policy();  // 6 entries each
};

// Pose of frame_b in frame_a: c = (R_a^T (p_b - p_a); log(R_a^T R_b)).
struct RelativePoseConstraintDefinition {
  std::string frame_a;
  std::string frame_b;
  Eigen::Matrix<double, 6, 1> lower_bounds = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> upper_bounds = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Matrix<double, 6, 1> axis_mask = Eigen::Matrix<double, 6, 1>::Ones();
};

struct RelativePoseAccelerationConstraint {
  std::string source_id;
  RelativePoseConstraintDefinition definition;
  GeometricConstraintAccelerationPolicy policy = detail::six_axis_geometric_policy();  // 6 entries each
};

struct TightPointConstraintDefinition {
  std::string frame_name;
  Eigen::Vector3d target_point = Eigen::Vector3d::Zero();  // world position of the frame origin
  double position_epsilon = 1e-5;                          // band half-width per axis (m)
  Eigen::Vector3d axis_mask = Eigen::Vector3d::Ones();
};

struct TightPointAccelerationConstraint {
  std::string source_id;
  TightPointConstraintDefinition definition;
  GeometricConstraintAccelerationPolicy policy;
};

}  // namespace soravel
