// Centre of mass over a convex support polygon at the acceleration level: one state-box row per
// polygon edge on g_i = n_i . c_xy - b_i (negative inside), with a braking envelope for an inside
// edge and a recovery rate for an outside one, and the acceptance of an accepted step along its
// nonlinear path and at the predicted next state.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "detail/constraints/hard_row_assembly.hpp"
#include "detail/constraints/linearized_state_box.hpp"
#include "detail/constraints/scalar_geometric_constraint.hpp"
#include "detail/constraints/scalar_geometric_path.hpp"
#include "detail/constraints/support_polygon.hpp"
#include "detail/differential/differential_internal.hpp"
#include "soravel/constraint_definitions.hpp"
#include "soravel/differential.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

inline constexpr const char* kComSupportPolygonLabel = "CoM support-polygon constraint";

// The CoM differential projected on the edges: g'' = jacobian ddq + drift.
struct ComEdgeProjection {
  Eigen::VectorXd values;
  Eigen::VectorXd rates;
  Eigen::MatrixXd jacobian;  // n x nv
  Eigen::VectorXd drift;
};

struct PreparedComSupportPolygonConstraint {
  ComSupportPolygonAccelerationConstraint constraint;
  SupportPolygonGeometry geometry;
  PreparedLinearizedStateBox box;  // one row per edge, in edge order
  Eigen::VectorXd edge_values;
  Eigen::VectorXd edge_slacks;
  Eigen::VectorXd recovery_rates;  // 0 for every edge that is not recovering
  std::vector<int> braking_edges;
  std::vector<int> outside_edges;
};

// The braking the rows assume toward an edge: within the rows' own acceleration reserve. The
// acceptance of a step holds its end state to the same braking.
double com_polygon_row_braking(const ComSupportPolygonAccelerationPolicy& policy);

// "CoM support-polygon constraint '<source_id>'".
std::string support_polygon_label(const ComSupportPolygonAccelerationConstraint& constraint);

ScalarGeometricConstraintResult validate_com_support_polygon_constraint(
    const ComSupportPolygonAccelerationConstraint& constraint, const RobotModel& model);

ComEdgeProjection project_com_rows_on_edges(const SupportPolygonGeometry& geometry,
                                            const GeometricCoordinateDifferential& com);

// The shared core of both preparations. context names the state in the messages.
PreparationResult<PreparedComSupportPolygonConstraint> build_support_polygon_edge_rows(
    const ComSupportPolygonAccelerationConstraint& constraint,
    const SupportPolygonGeometry& geometry, const GeometricCoordinateDifferential& com,
    const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq_lower, double dt,
    const Eigen::VectorXd& ddq_upper, const std::string& context,
    const Eigen::VectorXd* witness_candidate);

// At the model's current kinematics and stored velocity; every failure is a status.
PreparationResult<PreparedComSupportPolygonConstraint> prepare_com_support_polygon_constraint(
    const ComSupportPolygonAccelerationConstraint& constraint, const RobotModel& model, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper);

// At (q, dq), evaluated in data; the geometry is taken as prepared and nothing is validated.
PreparationResult<PreparedComSupportPolygonConstraint>
prepare_com_support_polygon_constraint_at_state(
    const ComSupportPolygonAccelerationConstraint& constraint,
    const SupportPolygonGeometry& geometry, const RobotModel& model, rigid_body::Data& data,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper,
    const Eigen::VectorXd* witness_candidate);

// The accepted ddq against the edge rows, along the nonlinear path of the step, and prepared
// again at the predicted next state within the next state's joint box. Leaves the model alone;
// evaluates in *workspace when given (made there on first use, kept for the next call).
ScalarGeometricConstraintResult validate_com_support_polygon_constraint_acceptance(
    const PreparedComSupportPolygonConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper,
    std::optional<rigid_body::Data>* workspace = nullptr);

struct ComPathExcess {
  Eigen::VectorXd upper;
  Eigen::VectorXd lower;
  Eigen::VectorXd acceleration_upper;
  Eigen::VectorXd acceleration_lower;
  double acceleration_time = 0.0;  // the sample where an edge's acceleration broke most, 0 if none
};

// What the tightening of a failed step's rows for a re-solve builds: the rows' values under the
// step, their bounds before it, and the easing of the outside edges' recovery in the plane of the
// CoM acceleration (the rows as half-planes there).
struct ComRowTighteningScratch {
  Eigen::VectorXd linear, lower_before, upper_before;
  std::vector<std::pair<Eigen::Index, double>> wanted_lower;
  Eigen::MatrixXd NtC, J, NJ, U, W;
  Eigen::VectorXd d, Nd, c, lo, up, ceiling, eased;
  std::vector<Eigen::Vector2d> normals;
  std::vector<double> offsets;
};

// What the preparations and the acceptance build on their way, kept by a caller that prepares
// and checks at every solve, so that they allocate nothing once their sizes are met.
struct ComSupportPolygonScratch {
  ComInFrameScratch com_differential;
  GeometricCoordinateDifferential com;
  ComEdgeProjection projection;
  LinearizedStateBoxInput input;
  std::vector<AccelerationBrakingWitnessRow> witness;
  Eigen::VectorXd row_accelerations;  // of the accepted step
  ScalarGeometricConstraintSpecification path;
  ScalarGeometricPathSegment segment;
  Eigen::VectorXd q_t, step, q_next, dq_next;
  PreparedComSupportPolygonConstraint next;  // the rows at the predicted next state
  // The path's accelerations linearized at one time of the step.
  GeometricCoordinateDifferential path_side;
  Eigen::MatrixXd path_rate, path_rows;  // the first path_row_count rows formed
  Eigen::VectorXd v_t, q_side, path_bias, path_com_acceleration;
  Eigen::Index path_row_count = 0;
  // A failed step's path excess, the path velocity its measure samples, and the tightening.
  ComPathExcess excess;
  Eigen::VectorXd path_velocity, path_values, path_rates, path_accelerations;
  ComRowTighteningScratch tightening;
  // The storage of a failed path sample's message: lent to the failure, handed back once the
  // caller has copied the message.
  std::string path_message;
  // The same for the checks of the answers the levels above the last left (acceleration road).
  std::string level_message;
  // Row records of the counts the family's entries have had (with and without path rows), so
  // that an entry changing its count takes storage kept for that count.
  std::vector<AffineAccelerationConstraint> kept_rows;
};

// The in-place forms: the result into `out`, whose storage is reused (unspecified after a
// failure). `out` keeps its geometry while its constraint's polygon, margin and proximity
// fraction stay those of `constraint`.
ScalarGeometricConstraintResult build_support_polygon_edge_rows(
    const ComSupportPolygonAccelerationConstraint& constraint,
    const SupportPolygonGeometry& geometry, const GeometricCoordinateDifferential& com,
    const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq_lower, double dt,
    const Eigen::VectorXd& ddq_upper, const std::string& context,
    const Eigen::VectorXd* witness_candidate, ComSupportPolygonScratch& scratch,
    PreparedComSupportPolygonConstraint& out);
ScalarGeometricConstraintResult prepare_com_support_polygon_constraint(
    const ComSupportPolygonAccelerationConstraint& constraint, const RobotModel& model, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper,
    ComSupportPolygonScratch& scratch, PreparedComSupportPolygonConstraint& out);
ScalarGeometricConstraintResult prepare_com_support_polygon_constraint_at_state(
    const ComSupportPolygonAccelerationConstraint& constraint,
    const SupportPolygonGeometry& geometry, const RobotModel& model, rigid_body::Data& data,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper,
    const Eigen::VectorXd* witness_candidate, ComSupportPolygonScratch& scratch,
    PreparedComSupportPolygonConstraint& out);
// The acceptance in the workspace and scratch the caller keeps.
ScalarGeometricConstraintResult validate_com_support_polygon_constraint_acceptance(
    const PreparedComSupportPolygonConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper,
    std::optional<rigid_body::Data>& workspace, ComSupportPolygonScratch& scratch);

// How far the true motion of the step took each edge beyond what the acceptance allows, as the
// amount by which the edge's acceleration would have had to be lower (upper) or higher (lower):
// the rows are linear in the step, the motion is not. Zero where the step stayed within. Samples
// the path of the acceptance in data, into scratch.excess; an evaluation that raises passes the
// exception on. The excess of the path's acceleration over its bounds is kept apart from that
// of the value, rate and end.
void measure_com_support_polygon_path_excess(
    const PreparedComSupportPolygonConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    rigid_body::Data& data, ComSupportPolygonScratch& scratch);

// The edges' accelerations at time t of the step under ddq from (q, dq), as rows affine in the
// step's acceleration that meet them at ddq and follow them to first order about it: rows
// (edges x nv) ddq + bias. Evaluated in data; an evaluation that raises passes the exception on.
void linearize_com_path_edge_accelerations(const PreparedComSupportPolygonConstraint& prepared,
                                           const RobotModel& model, rigid_body::Data& data,
                                           const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                           const Eigen::VectorXd& ddq, double t,
                                           ComSupportPolygonScratch& scratch,
                                           Eigen::Ref<Eigen::MatrixXd> rows,
                                           Eigen::Ref<Eigen::VectorXd> bias);

// The path evaluator of the acceptance, exposed so that it can be run on any path.
PathPointEvaluator make_com_support_polygon_path_point(
    const PreparedComSupportPolygonConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& ddq, double dt, rigid_body::Data& data);

}  // namespace soravel::detail
