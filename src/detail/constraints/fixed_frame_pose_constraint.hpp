// Pose of one robot frame against a fixed world pose, held by the tight frame pose family
// (symmetric epsilons around a target) and the torso pose bound family (explicit bounds around a
// required reference). The coordinate is (p - p_ref in world axes, log(R_ref^T R)).
#pragma once

#include <Eigen/Core>
#include <Eigen/Cholesky>

#include <functional>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "detail/constraints/geometric_family_layer.hpp"
#include "detail/constraints/scalar_geometric_path.hpp"
#include "detail/constraints/scalar_geometric_steps.hpp"
#include "detail/differential/differential_internal.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/constraint_definitions.hpp"
#include "soravel/differential.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

using PoseVector = Eigen::Matrix<double, 6, 1>;

inline constexpr const char* kTightFramePoseLabel = "tight frame pose constraint";
inline constexpr const char* kTorsoPoseBoundLabel = "torso pose bound constraint";

// Which family a record is of, set by the family's record maker: the label only names it in
// messages. Both families stack the stop rows of the joints braking together; a record of
// neither has none.
enum class FixedFramePoseFamilyKind { kNeither, kTightFramePose, kTorsoPoseBound };

// One record for both families; they differ in the label and where the bounds come from.
struct FixedFramePoseConstraintRecord {
  FixedFramePoseFamilyKind family = FixedFramePoseFamilyKind::kNeither;
  std::string label;
  std::string source_id;
  std::string frame_name;
  Eigen::Matrix4d reference_pose = Eigen::Matrix4d::Identity();
  PoseVector lower_bounds = PoseVector::Zero();
  PoseVector upper_bounds = PoseVector::Zero();
  PoseVector axis_mask = PoseVector::Ones();
  GeometricConstraintAccelerationPolicy policy;
};

struct PreparedFixedFramePoseConstraint {
  FixedFramePoseFamilyKind family = FixedFramePoseFamilyKind::kNeither;
  std::string label;
  std::string source_id;
  std::string frame_name;
  Eigen::Matrix4d reference_pose = Eigen::Matrix4d::Identity();
  PoseVector lower_bounds = PoseVector::Zero();
  PoseVector upper_bounds = PoseVector::Zero();
  PoseVector axis_mask = PoseVector::Ones();
  GeometricConstraintAccelerationPolicy policy;
  std::vector<std::int32_t> active_axes;
  // A rotational axis is active: the full pose road, else the translation-only road.
  bool angular_axes_active = false;
  PreparedScalarGeometricConstraint scalar_constraint;
};

// Never fails; the preparation validates the record. An epsilon of 0 gives a lower bound -0.0.
FixedFramePoseConstraintRecord make_tight_frame_pose_record(
    const TightFramePoseAccelerationConstraint& constraint);
void make_tight_frame_pose_record(const TightFramePoseAccelerationConstraint& constraint,
                                  FixedFramePoseConstraintRecord& out);
// Fails for a null output and for a missing reference pose (the output is then untouched).
ScalarGeometricConstraintResult make_torso_pose_bound_record(
    const TorsoPoseBoundAccelerationConstraint& constraint, FixedFramePoseConstraintRecord* out);

// Reads the model's current kinematics and stored velocity; every failure is a status.
PreparationResult<PreparedFixedFramePoseConstraint> prepare_fixed_frame_pose_constraint(
    const FixedFramePoseConstraintRecord& record, const RobotModel& model, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);

// What the stop rows evaluate, kept by a caller that prepares them at every solve.
struct SharedBrakingScratch {
  std::optional<rigid_body::Data> workspace;
  FramePoseDifferentialScratch differential;
  GeometricCoordinateDifferential pose;
  Eigen::VectorXd ratio, braking, displacement, next_velocity, q_stop, zero;
};

// What a preparation builds on its way, kept by a caller that prepares at every solve.
struct FixedFramePosePreparationScratch {
  FixedFramePoseConstraintRecord record;
  AxisSelection axes;
  FramePoseDifferentialScratch frame;
  GeometricCoordinateDifferential differential;
  Eigen::VectorXd zero;
  ScalarGeometricDifferential scalar;
  ScalarGeometricConstraintSpecification specification;
  LinearizedStateBoxInput box;
  SharedBrakingScratch shared_braking;
  // The axes of a family with stop rows share the joints' reach in their brakings; set aside
  // with the stop rows where they give way (the axes then brake at their own reach).
  bool axes_share_braking = true;
  // The torque limits' rows, -limits <= mass_matrix qdd + bias <= limits, where the solve has
  // them (null otherwise): the shared braking takes its share of what the box and the torques
  // reach together.
  const Eigen::MatrixXd* mass_matrix = nullptr;
  const Eigen::VectorXd* torque_bias = nullptr;
  const Eigen::VectorXd* torque_limits = nullptr;
  // What finding that reach works in: the factor of factored_mass, the M it was taken of.
  Eigen::LLT<Eigen::MatrixXd> mass_factor;
  Eigen::MatrixXd factored_mass;
  Eigen::VectorXd rest, rest_torque, vertex, direction, torque_direction;
};

// The same into a record kept by the caller (unspecified after a failure), through `scratch`;
// both reuse their storage.
ScalarGeometricConstraintResult prepare_fixed_frame_pose_constraint(
    const FixedFramePoseConstraintRecord& record, const RobotModel& model, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    FixedFramePosePreparationScratch& scratch, PreparedFixedFramePoseConstraint& out);

struct RowPathExcess {
  Eigen::VectorXd lower;  // the row's lower side must rise by this much
  Eigen::VectorXd upper;  // the row's upper side must fall by this much
};

// The states and samples a path excess is measured at, kept by a caller that measures often.
struct PathExcessScratch {
  Eigen::VectorXd q_s, velocity, displacement;
  ScalarGeometricCoordinateSample sample;
};

// What the acceptance checks evaluate at the states of a step, kept by a caller that checks at
// every solve so that the checks allocate nothing once its sizes are met.
struct FixedFramePoseCheckScratch {
  std::optional<rigid_body::Data> workspace;
  FramePoseDifferentialScratch differential;
  GeometricCoordinateDifferential pose;
  Eigen::VectorXd q_s;
  ScalarGeometricPathSegment segment;
  Eigen::VectorXd step, q_next, v_next;
  ScalarGeometricDifferential next;
  Eigen::VectorXd row_accelerations;
  // The path excess of a failed check and what it is measured through.
  RowPathExcess excess;
  PathExcessScratch path;
};

// The accepted ddq against the linearized rows, along the nonlinear path of the step and at the
// predicted next state (braking support within the next-state joint box). Evaluates in the
// scratch's workspace (its own one without a scratch): the model's state is left untouched.
ScalarGeometricConstraintResult validate_fixed_frame_pose_constraint_acceptance(
    const PreparedFixedFramePoseConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    FixedFramePoseCheckScratch* scratch = nullptr);
// The same into `out`, whose message keeps its storage (a failed path sample is described there
// without an allocation once it has grown); `kept` says that the scratch outlives the call.
void validate_fixed_frame_pose_constraint_acceptance(
    const PreparedFixedFramePoseConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    FixedFramePoseCheckScratch& scratch, ScalarGeometricConstraintResult& out, bool kept = true);

// How far each row's acceleration under the accepted ddq must move inward for the step's true
// path to meet the bounds and limits it broke: state and rate excesses at time t of the step
// become accelerations through t^2 / 2 and t, an endpoint braking shortfall through dt. Zero
// where nothing broke. Throws what the evaluation throws.
// The same for any scalar geometric constraint, with the coordinates sampled at (q, v) by
// `sample_at`.
RowPathExcess measure_scalar_geometric_path_excess(
    const ScalarGeometricConstraintSpecification& specification, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const std::function<void(const Eigen::VectorXd&, const Eigen::VectorXd&,
                             ScalarGeometricCoordinateSample*)>& sample_at);
// The same into `excess` through `scratch`, both reusing their storage.
void measure_scalar_geometric_path_excess(
    const ScalarGeometricConstraintSpecification& specification, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const std::function<void(const Eigen::VectorXd&, const Eigen::VectorXd&,
                             ScalarGeometricCoordinateSample*)>& sample_at,
    PathExcessScratch& scratch, RowPathExcess& excess);
// The fixed frame pose family's excess into scratch.excess, evaluated in the scratch.
void measure_fixed_frame_pose_path_excess(const PreparedFixedFramePoseConstraint& prepared,
                                          const RobotModel& model, const Eigen::VectorXd& q,
                                          const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                          double dt, FixedFramePoseCheckScratch& scratch);
// With a scratch, evaluated in its workspace and differentials.
RowPathExcess measure_fixed_frame_pose_path_excess(const PreparedFixedFramePoseConstraint& prepared,
                                                   const RobotModel& model,
                                                   const Eigen::VectorXd& q,
                                                   const Eigen::VectorXd& dq,
                                                   const Eigen::VectorXd& ddq, double dt,
                                                   FixedFramePoseCheckScratch* scratch = nullptr);

// The joints that move the frame braking together: every one decelerating along its velocity so
// that all come to rest at once, none at more than this share of its acceleration limit. That braking stays available at every state along it and stops them where it stopped
// them before, so a frame that lies within its bounds where they stop can always be braked; each
// axis braking on its own within the joint box cannot promise that for all axes at once.
inline constexpr double kSharedBrakingShare = 0.7;


// The rows stop rows keep inside each bound by this share of its width: what the linearization
// of where the joints stop leaves out over a step, and the bulge of the frame's path while they
// brake along a straight line of joint space.
inline constexpr double kSharedBrakingMargin = 0.02;

// The torque limits bound the shared braking's reach where some joint needs at least this share
// of its limit to hold the state at zero acceleration: there the joint box's corners lie far
// outside what the torques give (a shoulder that cannot hold its arm), while a lightly loaded
// robot reaches its box's braking within its torques as before.
inline constexpr double kTorqueReachLoad = 0.5;

// A stop outside the bounds is asked back toward them by this share of how far the joint box
// moves it inward in one step: a state the rows let out (where they gave way) is brought back
// within a few steps, and the rest of the box is left to the other rows.
inline constexpr double kSharedBrakingPullShare = 0.5;

// `axis_rows` (the prepared axis rows, one per active axis) into `out`, followed by one row per
// active axis: the axis where the joints that move the frame, braking together from the step's
// end, come to rest, linearized about the step that starts that braking now, within the axis's
// bounds less the margin (widened to that step's value where it lies between them and the
// bounds; where it lies outside the bounds, asked back toward them by kSharedBrakingPullShare of
// what the joint box [lower, upper] gives). (q, dq) is the state the constraint was prepared at;
// the model's state is left alone. `out` reuses its storage.
ScalarGeometricConstraintResult stack_shared_braking_rows(
    const PreparedFixedFramePoseConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt, const Eigen::VectorXd& lower,
    const Eigen::VectorXd& upper, SharedBrakingScratch& scratch,
    const AffineAccelerationConstraint& axis_rows, AffineAccelerationConstraint& out);

// --- steps shared with the relative pose family ---

// Finite, homogeneous bottom row (relative 1e-10), valid rotation block; writes the transform.
ScalarGeometricConstraintResult validate_reference_pose(const std::string& label,
                                                        const std::string& source_id,
                                                        const Eigen::Matrix4d& pose,
                                                        SE3* transform);

// Translation rows of a frame against the reference, promoted to six rows with zero rotation.
GeometricCoordinateDifferential evaluate_pose_differential_at_reference(
    const FrameKinematicDifferential& frame, const SE3& reference, const Eigen::VectorXd& v);

// acceleration = drift + jacobian a.
ScalarGeometricDifferential differential_to_scalar_geometric(
    const GeometricCoordinateDifferential& differential, const Eigen::VectorXd& a);
ScalarGeometricDifferential differential_to_scalar_geometric(
    GeometricCoordinateDifferential&& differential, const Eigen::VectorXd& a);
void differential_to_scalar_geometric(const GeometricCoordinateDifferential& differential,
                                      const Eigen::VectorXd& a, ScalarGeometricDifferential& out);
ScalarGeometricCoordinateSample coordinate_sample_from_differential(
    const GeometricCoordinateDifferential& differential, const Eigen::VectorXd& ddq);
// The same into an existing sample, reusing its storage.
void fill_coordinate_sample(const GeometricCoordinateDifferential& differential,
                            const Eigen::VectorXd& ddq, ScalarGeometricCoordinateSample* sample);

// The validation options every geometric family uses.
ScalarGeometricPathValidationOptions geometric_family_path_options();

// --- fixed frame pose families of the acceleration solve (tight frame pose, torso pose bound) ---

using PreparedFixedFramePoseFamily = PreparedGeometricFamily<PreparedFixedFramePoseConstraint>;

// The rows a fixed frame pose family stacks for one prepared constraint.
inline const AffineAccelerationConstraint& fixed_frame_pose_rows(
    const PreparedFixedFramePoseConstraint& prepared) {
  return prepared.scalar_constraint.state_box.constraint;
}

// Checks each source_id against the solve's registry (grown by this call), converts and
// prepares every constraint in list order; the first failure stops the family.
PreparedFixedFramePoseFamily prepare_tight_frame_pose_family(
    const RobotModel& model, const std::vector<TightFramePoseAccelerationConstraint>& constraints,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& source_ids, double dt);
// The same into a family kept by the caller: entry j is written over the kept entry j, so that
// a solve with the list of the previous one allocates nothing.
void prepare_tight_frame_pose_family(
    const RobotModel& model, const std::vector<TightFramePoseAccelerationConstraint>& constraints,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, SourceIdRegistry& source_ids,
    double dt, PreparedFixedFramePoseFamily& family, FixedFramePosePreparationScratch& scratch);

// The family layer over kept storage: make_record(entry, record) fills the record of an entry
// after its identifier has been registered; stack_rows(prepared, axis_rows, out) writes the
// entry's rows from its axis rows (a copy, or with rows of the family's own after them).
template <typename Entry, typename MakeRecord, typename StackRows>
void prepare_fixed_frame_pose_family(const std::vector<Entry>& constraints,
                                     const std::string& label,
                                     SourceIdRegistry& registry, const RobotModel& model,
                                     double dt, const Eigen::VectorXd& lower,
                                     const Eigen::VectorXd& upper, MakeRecord&& make_record,
                                     StackRows&& stack_rows,
                                     PreparedFixedFramePoseFamily& family,
                                     FixedFramePosePreparationScratch& scratch) {
  family.status = 0;
  family.message.clear();
  family.row_count = 0;
  family.rows.resize(constraints.size());
  family.prepared.resize(constraints.size());
  std::size_t j = 0;
  for (; j < constraints.size(); ++j) {
    const Entry& entry = constraints[j];
    if (!register_source_id(label, entry.source_id, registry, family.status, family.message)) {
      break;
    }
    ScalarGeometricConstraintResult r = make_record(entry, scratch.record);
    if (r.status == 0) {
      r = prepare_fixed_frame_pose_constraint(scratch.record, model, dt, lower, upper, scratch,
                                              family.prepared[j]);
    }
    if (r.status == 0) {
      r = stack_rows(family.prepared[j], fixed_frame_pose_rows(family.prepared[j]), family.rows[j]);
    }
    if (r.status != 0) {
      family.status = r.status;
      family.message = std::move(r.message);
      break;
    }
    family.row_count += family.rows[j].coefficient_matrix.rows();
  }
  // After a failure the family holds the entries before it.
  family.rows.resize(j);
  family.prepared.resize(j);
}

}  // namespace soravel::detail
