// Capture point and ZMP of the acceleration solve. Both keep a point of the support plane inside
// a support polygon: the capture point c_xy + c'_xy / omega of the step's end (omega frozen per
// solve), and the zero-moment point of the contact wrench, whose rows are the half-planes
// multiplied by the vertical contact force, with a floor on that force.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "detail/differential/differential_internal.hpp"
#include "detail/constraints/scalar_geometric_constraint.hpp"
#include "detail/constraints/support_polygon.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/constraint_definitions.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

std::string capture_point_constraint_label(const std::string& source_id);
std::string zmp_constraint_label(const std::string& source_id);

struct PreparedCapturePointConstraint {
  CapturePointAccelerationConstraint constraint;
  SupportPolygonGeometry geometry;
  AffineAccelerationConstraint rows;  // n_i . xi_next <= d_i
  double frozen_omega = 0.0;
};

struct PreparedCapturePointConstraints {
  int status = 0;
  std::string message;
  std::vector<AffineAccelerationConstraint> rows;
  std::vector<PreparedCapturePointConstraint> constraints;
  std::size_t row_count = 0;
};

// Reads the model's current kinematics; source ids are registered in registry.
PreparedCapturePointConstraints prepare_capture_point_constraints(
    const RobotModel& model, const std::vector<CapturePointAccelerationConstraint>& constraints,
    SourceIdRegistry& registry, double dt);

// What the preparation evaluates the CoM through, kept by a caller that prepares every solve.
struct CapturePointPreparationScratch {
  ComInFrameScratch com_scratch;
  GeometricCoordinateDifferential com;
};

// The same into a family kept by the caller: entry j is written over the kept entry j, whose
// geometry stays while the polygon it was built from does, so that a solve with the list of the
// previous one allocates nothing. After a failure the family holds no entries. CoM support
// polygons of the same solve (`polygons`) cap the CoM acceleration: a capture point in the frame
// of one is also held where that cap can still stop it (see hold_within_braking).
void prepare_capture_point_constraints(
    const RobotModel& model, const std::vector<CapturePointAccelerationConstraint>& constraints,
    SourceIdRegistry& registry, double dt, PreparedCapturePointConstraints& out,
    CapturePointPreparationScratch& scratch,
    const std::vector<ComSupportPolygonAccelerationConstraint>* polygons = nullptr);

// The exact capture point at the next state with the frozen omega; fills diagnostics when given.
// Evaluates in *workspace when given (made there on first use, kept for the next call).
ScalarGeometricConstraintResult validate_capture_point_constraint_acceptance(
    const PreparedCapturePointConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q_next, const Eigen::VectorXd& dq_next,
    CapturePointAccelerationDiagnostics* diagnostics,
    std::optional<rigid_body::Data>* workspace = nullptr);

// Centroidal quantities of one state in support-frame axes.
struct SupportFrameCentroidalDynamics {
  Eigen::MatrixXd centroidal_matrix;  // 6 x nv, linear rows first
  Eigen::Matrix<double, 6, 1> centroidal_bias = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Vector3d com_position = Eigen::Vector3d::Zero();
  Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
};

// At the model's current state without (q, v), else at (q, v), the CoM evaluated in *workspace
// when given. Exceptions pass through.
SupportFrameCentroidalDynamics evaluate_centroidal_dynamics_at_state(
    const RobotModel& model, const ZmpAccelerationConstraint& constraint,
    const std::optional<Eigen::VectorXd>& q, const std::optional<Eigen::VectorXd>& v,
    rigid_body::Data* workspace = nullptr);

struct PreparedZmpConstraint {
  ZmpAccelerationConstraint constraint;
  SupportPolygonGeometry geometry;
  AffineAccelerationConstraint rows;  // row 0 the force gate, then one per half-plane; then the step end's
};

struct PreparedZmpConstraints {
  int status = 0;
  std::string message;
  std::vector<AffineAccelerationConstraint> rows;
  std::vector<PreparedZmpConstraint> constraints;
  std::size_t row_count = 0;
};

// Rows 0 .. m at the current state (the force gate, then one per half-plane); with dt > 0 the
// same m + 1 rows at the step's end follow, evaluated in *workspace when given.
PreparedZmpConstraints prepare_zmp_constraints(const RobotModel& model,
                                               const std::vector<ZmpAccelerationConstraint>& constraints,
                                               SourceIdRegistry& registry, double dt = 0.0,
                                               std::optional<rigid_body::Data>* workspace = nullptr);

// The ZMP and the vertical force of the next state under the accepted ddq. Evaluates the CoM in
// *workspace when given (made there on first use, kept for the next call).
ScalarGeometricConstraintResult validate_zmp_constraint_acceptance(
    const PreparedZmpConstraint& prepared, const RobotModel& model, const Eigen::VectorXd& q_next,
    const Eigen::VectorXd& dq_next, const Eigen::VectorXd& ddq,
    ZmpAccelerationDiagnostics* diagnostics, std::optional<rigid_body::Data>* workspace = nullptr);

void fill_zmp_acceptance_diagnostics(const PreparedZmpConstraint& prepared,
                                     const Eigen::Vector2d& p, bool postvalidated,
                                     ZmpAccelerationDiagnostics* diagnostics, double fz);

}  // namespace soravel::detail
