#include "detail/constraints/fixed_frame_pose_constraint.hpp"

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "detail/constraints/scalar_geometric_steps.hpp"
#include "soravel/rigid_body/configuration.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

using geometric_steps::failed;
using geometric_steps::ok;
using geometric_steps::result;

const Eigen::VectorXd& stored_velocity(const RobotModel& model) {
  const Eigen::VectorXd& v = model.get_current_velocity();
  if (v.size() != model.nv()) {
    throw std::invalid_argument("stored joint velocity does not have nv entries");
  }
  return v;
}

template <typename Matrix>
bool same_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

bool consistent_pose_differential(const GeometricCoordinateDifferential& d, int nv) {
  return d.value.size() == 6 && d.rate.size() == 6 && d.drift.size() == 6 &&
         d.jacobian.rows() == 6 && d.jacobian.cols() == nv && d.value.allFinite() &&
         d.rate.allFinite() && d.jacobian.allFinite() && d.drift.allFinite();
}

// The pose coordinate at an explicit state, by the road the prepared constraint chose.
GeometricCoordinateDifferential pose_at_state(const PreparedFixedFramePoseConstraint& prepared,
                                              const RobotModel& model, rigid_body::Data& workspace,
                                              const SE3& reference, const Eigen::VectorXd& q,
                                              const Eigen::VectorXd& v) {
  if (prepared.angular_axes_active) {
    return evaluate_fixed_frame_pose_differential_at_state(model, workspace, prepared.frame_name,
                                                           reference, q, v);
  }
  return evaluate_pose_differential_at_reference(
      evaluate_frame_kinematic_differential_at_state(model, workspace, prepared.frame_name, q, v),
      reference, v);
}

// The same into the scratch's storage.
const GeometricCoordinateDifferential& pose_at_state(
    const PreparedFixedFramePoseConstraint& prepared, const RobotModel& model,
    FixedFramePoseCheckScratch& scratch, const SE3& reference, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v) {
  if (prepared.angular_axes_active) {
    evaluate_fixed_frame_pose_differential_at_state(model, *scratch.workspace, prepared.frame_name,
                                                    reference, q, v, scratch.differential,
                                                    scratch.pose);
  } else {
    scratch.pose = pose_at_state(prepared, model, *scratch.workspace, reference, q, v);
  }
  return scratch.pose;
}

// The families that stack stop rows of the joints braking together (both fixed frame pose ones).
bool stop_rows(FixedFramePoseFamilyKind family) {
  return family == FixedFramePoseFamilyKind::kTorsoPoseBound ||
         family == FixedFramePoseFamilyKind::kTightFramePose;
}

bool brakes_together_within_bounds(const PreparedFixedFramePoseConstraint& prepared,
                                   const RobotModel& model, const Eigen::VectorXd& q,
                                   const Eigen::VectorXd& v, double dt,
                                   const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& lower,
                                   const Eigen::VectorXd& upper);

// What the path evaluator reads, behind one reference so that the evaluator's closure is held
// without an allocation.
struct NonlinearPathContext {
  const PreparedFixedFramePoseConstraint& prepared;
  const RobotModel& model;
  FixedFramePoseCheckScratch& scratch;
  const Eigen::VectorXd& q;
  const Eigen::VectorXd& ddq;
  const SE3& reference;
  std::string accepted() const {
    return "accepted " + format_constraint_label(prepared.scalar_constraint.specification);
  }
};

void validate_nonlinear_path(const PreparedFixedFramePoseConstraint& prepared,
                             const RobotModel& model, FixedFramePoseCheckScratch& scratch,
                             const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                             const Eigen::VectorXd& ddq, double dt, const SE3& reference,
                             ScalarGeometricConstraintResult& out) {
  scratch.q_s.resize(model.nq());
  const NonlinearPathContext c{prepared, model, scratch, q, ddq, reference};
  const PathPointEvaluator evaluator = [&c](const ScalarGeometricPathPoint& point,
                                            ScalarGeometricCoordinateSample* sample) {
    return evaluate_path_point(c.model, c.q, point.displacement, c.scratch.q_s, true,
                               [&c] { return c.accepted(); },
                               [&](const Eigen::VectorXd& at) {
                                 fill_coordinate_sample(pose_at_state(c.prepared, c.model,
                                                                      c.scratch, c.reference, at,
                                                                      point.velocity),
                                                        c.ddq, sample);
                               });
  };
  const SegmentGuard guard = [&c](const ScalarGeometricPathSegment& segment) {
    if (!c.prepared.angular_axes_active) return ScalarGeometricConstraintResult{};
    ScalarGeometricConstraintResult check = validate_so3_log_rotation_segment(segment);
    if (!ok(check)) {
      check.message = c.accepted() + " nonlinear path segment failed SO(3) chart guard: " + check.message;
    }
    return check;
  };
  validate_scalar_geometric_path(prepared.scalar_constraint.specification, dq, ddq, dt,
                                 geometric_family_path_options(), evaluator, guard,
                                 scratch.segment, out);
}

}  // namespace

FixedFramePoseConstraintRecord make_tight_frame_pose_record(
    const TightFramePoseAccelerationConstraint& constraint) {
  FixedFramePoseConstraintRecord record;
  make_tight_frame_pose_record(constraint, record);
  return record;
}

void make_tight_frame_pose_record(const TightFramePoseAccelerationConstraint& constraint,
                                  FixedFramePoseConstraintRecord& record) {
  const TightFramePoseConstraintDefinition& definition = constraint.definition;
  record.family = FixedFramePoseFamilyKind::kTightFramePose;
  record.label = kTightFramePoseLabel;
  record.source_id = constraint.source_id;
  record.frame_name = definition.frame_name;
  record.reference_pose = definition.target_pose;
  const double pe = definition.position_epsilon;
  const double oe = definition.orientation_epsilon;
  record.lower_bounds << -pe, -pe, -pe, -oe, -oe, -oe;
  record.upper_bounds << pe, pe, pe, oe, oe, oe;
  record.axis_mask = definition.axis_mask;
  record.policy = constraint.policy;
}

ScalarGeometricConstraintResult make_torso_pose_bound_record(
    const TorsoPoseBoundAccelerationConstraint& constraint, FixedFramePoseConstraintRecord* out) {
  if (out == nullptr) {
    return result(SolverStatus::INVALID_INPUT, "torso pose bound constraint output record is missing");
  }
  const TorsoPoseBoundDefinition& definition = constraint.definition;
  if (!definition.reference_pose) {
    return result(SolverStatus::INVALID_INPUT, std::string(kTorsoPoseBoundLabel) + " '" +
                                                   constraint.source_id +
                                                   "' reference_pose is required");
  }
  out->family = FixedFramePoseFamilyKind::kTorsoPoseBound;
  out->label = kTorsoPoseBoundLabel;
  out->source_id = constraint.source_id;
  out->frame_name = definition.frame_name;
  out->reference_pose = *definition.reference_pose;
  out->lower_bounds = definition.lower_bounds;
  out->upper_bounds = definition.upper_bounds;
  out->axis_mask = definition.axis_mask;
  out->policy = constraint.policy;
  return {};
}

ScalarGeometricConstraintResult validate_reference_pose(const std::string& label,
                                                        const std::string& source_id,
                                                        const Eigen::Matrix4d& pose,
                                                        SE3* transform) {
  const auto l = [&] { return label + " '" + source_id + "'"; };
  if (!pose.allFinite()) {
    return result(SolverStatus::NON_FINITE_INPUT, l() + " reference pose must be finite");
  }
  const Eigen::RowVector4d bottom = pose.row(3);
  const Eigen::RowVector4d homogeneous(0.0, 0.0, 0.0, 1.0);
  if ((bottom - homogeneous).squaredNorm() > 1e-20 * std::min(1.0, bottom.squaredNorm())) {
    return result(SolverStatus::INVALID_INPUT, l() + " reference pose must be homogeneous");
  }
  const Eigen::Matrix3d rotation = pose.topLeftCorner<3, 3>();
  if (!is_valid_so3_rotation(rotation)) {
    return result(SolverStatus::INVALID_INPUT, l() + " reference pose rotation is invalid");
  }
  if (transform != nullptr) *transform = SE3(rotation, pose.topRightCorner<3, 1>());
  return {};
}

GeometricCoordinateDifferential evaluate_pose_differential_at_reference(
    const FrameKinematicDifferential& frame, const SE3& reference, const Eigen::VectorXd& v) {
  if (frame.jacobian.rows() != 6 || frame.jacobian.cols() != v.size()) {
    throw std::invalid_argument("frame differential does not fit the joint velocity");
  }
  GeometricCoordinateDifferential translation;
  translation.value = frame.placement.translation() - reference.translation();
  translation.jacobian = frame.jacobian.topRows(3);
  translation.rate = translation.jacobian * v;
  translation.drift = frame.jacobian_bias.head<3>();
  return promote_translation_to_pose_differential(translation, static_cast<int>(v.size()));
}

void fill_coordinate_sample(const GeometricCoordinateDifferential& d, const Eigen::VectorXd& ddq,
                            ScalarGeometricCoordinateSample* sample) {
  sample->values = d.value;
  sample->rates = d.rate;
  sample->accelerations = d.drift;
  sample->accelerations.noalias() += d.jacobian * ddq;
  sample->rotation = d.rotation;
}

ScalarGeometricCoordinateSample coordinate_sample_from_differential(
    const GeometricCoordinateDifferential& d, const Eigen::VectorXd& ddq) {
  ScalarGeometricCoordinateSample sample;
  fill_coordinate_sample(d, ddq, &sample);
  return sample;
}

void differential_to_scalar_geometric(const GeometricCoordinateDifferential& d,
                                      const Eigen::VectorXd& a, ScalarGeometricDifferential& out) {
  out.jacobian = d.jacobian;
  out.drift = d.drift;
  out.value = d.value;
  out.rate = d.rate;
  out.acceleration = d.drift;
  out.acceleration.noalias() += d.jacobian * a;
  out.rotation = d.rotation;
}

ScalarGeometricDifferential differential_to_scalar_geometric(const GeometricCoordinateDifferential& d,
                                                             const Eigen::VectorXd& a) {
  ScalarGeometricDifferential out;
  differential_to_scalar_geometric(d, a, out);
  return out;
}

void integrate_displacement(const RobotModel& model, const Eigen::VectorXd& q,
                            const Eigen::VectorXd& displacement, Eigen::VectorXd& out) {
  if (q.size() != model.nq() || displacement.size() != model.nv()) {
    out = model.integrate(q, displacement, 1.0);
    return;
  }
  out.resize(model.nq());
  rigid_body::integrate(model.model, q, displacement, out);
}

ScalarGeometricDifferential differential_to_scalar_geometric(GeometricCoordinateDifferential&& d,
                                                             const Eigen::VectorXd& a) {
  ScalarGeometricDifferential out;
  out.acceleration = d.drift;
  out.acceleration.noalias() += d.jacobian * a;
  out.jacobian = std::move(d.jacobian);
  out.drift = std::move(d.drift);
  out.value = std::move(d.value);
  out.rate = std::move(d.rate);
  out.rotation = d.rotation;
  return out;
}

ScalarGeometricPathValidationOptions geometric_family_path_options() {
  ScalarGeometricPathValidationOptions options;
  options.min_segments = 16;
  options.max_segments = 512;
  options.trust_step = 0.002;
  return options;
}

PreparationResult<PreparedFixedFramePoseConstraint> prepare_fixed_frame_pose_constraint(
    const FixedFramePoseConstraintRecord& record, const RobotModel& model, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  FixedFramePosePreparationScratch scratch;
  PreparedFixedFramePoseConstraint prepared;
  ScalarGeometricConstraintResult check =
      prepare_fixed_frame_pose_constraint(record, model, dt, lower, upper, scratch, prepared);
  if (!ok(check)) return failed(check.status, std::move(check.message));
  PreparationResult<PreparedFixedFramePoseConstraint> out;
  out.prepared.emplace(std::move(prepared));
  return out;
}

namespace {

// Whether every torque of `torque` lies within +-limits.
bool within_torque_limits(const Eigen::VectorXd& torque, const Eigen::VectorXd& limits) {
  return (torque.array().abs() <= limits.array()).all();
}

// Where some joint's torque at zero acceleration (gravity and the motion's terms) takes at least
// kTorqueReachLoad of its limit, what each active axis's acceleration reaches up and down within
// the joint box [lower, upper] and the torque limits together, along the segment from a point
// that meets both (rest clamped into the box, else the acceleration that brings the torques just
// inside their limits) toward the box's corner that extremizes the axis, as far as the torques
// allow. A witness, never more than the true reach. Left unset where no such point is found or
// the solve has no torque rows.
void reach_within_torque_limits(const ScalarGeometricDifferential& d, const std::vector<int>& axes,
                                const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                                FixedFramePosePreparationScratch& scratch,
                                ScalarGeometricConstraintSpecification& out) {
  // Storage kept from solve to solve: "no reach" is an infinite entry, which leaves an axis's
  // braking to the box alone.
  out.torque_reach_up.setConstant(out.dimension, std::numeric_limits<double>::infinity());
  out.torque_reach_down.setConstant(out.dimension, std::numeric_limits<double>::infinity());
  if (scratch.mass_matrix == nullptr || scratch.torque_bias == nullptr ||
      scratch.torque_limits == nullptr) {
    return;
  }
  const Eigen::MatrixXd& M = *scratch.mass_matrix;
  const Eigen::VectorXd& h = *scratch.torque_bias;
  const Eigen::VectorXd& limits = *scratch.torque_limits;
  const Eigen::Index nv = d.jacobian.cols();
  if (M.rows() != nv || M.cols() != nv || h.size() != nv || limits.size() != nv ||
      lower.size() != nv || upper.size() != nv || !(lower.array() <= upper.array()).all() ||
      !lower.allFinite() || !upper.allFinite() || !M.allFinite() || !h.allFinite() ||
      (limits.array() < 0.0).any()) {
    return;
  }
  if (!(h.array().abs() >= kTorqueReachLoad * limits.array()).any()) return;
  Eigen::VectorXd& rest = scratch.rest;
  Eigen::VectorXd& torque = scratch.rest_torque;
  rest = Eigen::VectorXd::Zero(nv).cwiseMax(lower).cwiseMin(upper);
  torque.noalias() = M * rest;
  torque += h;
  if (!within_torque_limits(torque, limits)) {
    // The torques a tenth inside their limits nearest those of rest, through M's factor (taken
    // again only where M is not the one factored last, bit for bit).
    if (!same_bits(scratch.factored_mass, M)) {
      scratch.mass_factor.compute(M);
      scratch.factored_mass = M;
    }
    if (scratch.mass_factor.info() != Eigen::Success) return;
    torque = h.cwiseMax(-0.9 * limits).cwiseMin(0.9 * limits) - h;
    rest = scratch.mass_factor.solve(torque);
    if (!rest.allFinite() || (rest.array() < lower.array()).any() ||
        (rest.array() > upper.array()).any()) {
      return;
    }
    torque.noalias() = M * rest;
    torque += h;
    if (!within_torque_limits(torque, limits)) return;
  }
  for (const int k : axes) {
    for (const double sign : {1.0, -1.0}) {
      Eigen::VectorXd& vertex = scratch.vertex;
      vertex.resize(nv);
      for (Eigen::Index j = 0; j < nv; ++j) {
        vertex[j] = sign * d.jacobian(k, j) >= 0.0 ? upper[j] : lower[j];
      }
      scratch.direction = vertex - rest;
      scratch.torque_direction.noalias() = M * scratch.direction;
      double s = 1.0;
      for (Eigen::Index i = 0; i < nv; ++i) {
        const double u = scratch.torque_direction[i];
        if (u > 0.0) s = std::min(s, (limits[i] - torque[i]) / u);
        if (u < 0.0) s = std::min(s, (-limits[i] - torque[i]) / u);
      }
      s = std::max(s, 0.0);
      const double reached = sign * (d.drift[k] + d.jacobian.row(k).dot(rest) +
                                     s * d.jacobian.row(k).dot(scratch.direction));
      (sign > 0.0 ? out.torque_reach_up : out.torque_reach_down)[k] = reached;
    }
  }
}

}  // namespace

ScalarGeometricConstraintResult prepare_fixed_frame_pose_constraint(
    const FixedFramePoseConstraintRecord& record, const RobotModel& model, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    FixedFramePosePreparationScratch& scratch, PreparedFixedFramePoseConstraint& prepared) {
  if (record.label.empty() || record.source_id.empty()) {
    return result(SolverStatus::INVALID_INPUT, "fixed frame pose constraint identity is invalid");
  }
  const auto l = [&] { return record.label + " '" + record.source_id + "'"; };
  if (record.frame_name.empty() || !model.has_frame(record.frame_name)) {
    return result(SolverStatus::INVALID_INPUT, l() + " frame_name must identify a robot frame");
  }
  SE3 reference;
  ScalarGeometricConstraintResult check =
      validate_reference_pose(record.label, record.source_id, record.reference_pose, &reference);
  if (!ok(check)) return check;
  const PoseVector& lo = record.lower_bounds;
  const PoseVector& hi = record.upper_bounds;
  if (!lo.allFinite() || !hi.allFinite()) {
    return result(SolverStatus::NON_FINITE_INPUT, l() + " bounds must contain only finite values");
  }
  if (record.family == FixedFramePoseFamilyKind::kTightFramePose) {
    const bool epsilon_shape = lo[0] == lo[1] && lo[1] == lo[2] && hi[0] == hi[1] &&
                               hi[1] == hi[2] && lo[3] == lo[4] && lo[4] == lo[5] &&
                               hi[3] == hi[4] && hi[4] == hi[5] && lo[0] < 0.0 && 0.0 < hi[0] &&
                               lo[3] < 0.0 && 0.0 < hi[3];
    if (!epsilon_shape) {
      return result(SolverStatus::INVALID_INPUT,
                    l() + " epsilons must be finite and greater than zero");
    }
  }
  if ((lo.array() > hi.array()).any()) {
    return result(SolverStatus::INVALID_INPUT, l() + " lower bounds exceed upper bounds");
  }
  AxisSelection& axes = scratch.axes;
  validate_geometric_constraint_axis_mask(record.label, record.source_id, record.axis_mask, 6,
                                          axes);
  if (axes.status != static_cast<int>(SolverStatus::SUCCESS)) {
    return result(static_cast<SolverStatus>(axes.status), std::move(axes.message));
  }
  check = validate_geometric_constraint_policy(record.label, record.source_id, record.policy, 6);
  if (!ok(check)) return check;
  const bool angular = std::any_of(axes.axes.begin(), axes.axes.end(), [](int k) { return k > 2; });

  GeometricCoordinateDifferential& differential = scratch.differential;
  try {
    if (angular) {
      evaluate_fixed_frame_pose_differential(model, record.frame_name, reference, scratch.frame,
                                             differential);
    } else {
      differential = evaluate_pose_differential_at_reference(
          evaluate_frame_kinematic_differential(model, record.frame_name), reference,
          stored_velocity(model));
    }
  } catch (const std::domain_error& e) {
    return result(SolverStatus::INVALID_INPUT,
                  l() + " is inside the SO(3) near-pi chart guard: " + e.what());
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR, l() + " evaluation failed: " + e.what());
  }
  const int nv = model.nv();
  if (!consistent_pose_differential(differential, nv)) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  l() + " differential was non-finite or inconsistent");
  }

  ScalarGeometricConstraintSpecification& specification = scratch.specification;
  specification.label = record.label;
  specification.source_id = record.source_id;
  specification.dimension = 6;
  specification.active_axes = axes.axes;
  specification.lower_bounds = lo;
  specification.upper_bounds = hi;
  specification.policy = record.policy;
  specification.axes_share_braking = stop_rows(record.family) && scratch.axes_share_braking;
  scratch.zero.setZero(nv);
  differential_to_scalar_geometric(differential, scratch.zero, scratch.scalar);
  if (specification.axes_share_braking) {
    reach_within_torque_limits(scratch.scalar, axes.axes, lower, upper, scratch, specification);
  } else {
    specification.torque_reach_up.setConstant(specification.dimension,
                                              std::numeric_limits<double>::infinity());
    specification.torque_reach_down.setConstant(specification.dimension,
                                                std::numeric_limits<double>::infinity());
  }
  prepared.family = record.family;
  prepared.label = record.label;
  prepared.source_id = record.source_id;
  prepared.frame_name = record.frame_name;
  prepared.reference_pose = record.reference_pose;
  prepared.lower_bounds = lo;
  prepared.upper_bounds = hi;
  prepared.axis_mask = record.axis_mask;
  prepared.policy = record.policy;
  prepared.active_axes.assign(axes.axes.begin(), axes.axes.end());
  prepared.angular_axes_active = angular;
  check = prepare_scalar_geometric_constraint(specification, scratch.scalar, dt, nv, lower, upper,
                                              scratch.box, prepared.scalar_constraint);
  // The braking support at the state (the preparation's last step) is not needed where the
  // joints that move the frame stop it within its bounds by braking together.
  if (!ok(check)) {
    if (!stop_rows(record.family) || !check.lacks_braking_support) {
      return check;
    }
    prepared.scalar_constraint.specification = specification;
    if (!brakes_together_within_bounds(prepared, model, model.get_current_configuration(),
                                       stored_velocity(model), dt, differential.jacobian, lower,
                                       upper)) {
      return check;
    }
  }
  return {};
}

namespace {

// The share of joint j's acceleration limit it brakes with among the joints braking together.
double shared_braking_limit(const RobotModel& model, Eigen::Index j) {
  return kSharedBrakingShare * (model.has_custom_acceleration_limits()
                                    ? model.custom_acceleration_limits_view()[j]
                                    : RobotModel::DEFAULT_ACCELERATION_LIMIT);
}

// Whether joint j, braking with the others from (q, v) over T, would pass its position limit:
// it then brakes harder, to stop at the limit `room` away (a constant braking keeps that stop
// where it is), where its full acceleration limit can stop it there.
bool stops_at_position_limit(const RobotModel& model, const Eigen::VectorXd& q,
                             const Eigen::VectorXd& v, double T, Eigen::Index j, double* room) {
  const Eigen::VectorXd& lo = model.lower_joint_limits();
  const Eigen::VectorXd& hi = model.upper_joint_limits();
  if (model.nq() != model.nv() || lo.size() != q.size() || hi.size() != q.size()) return false;
  const double left = v[j] > 0.0 ? hi[j] - q[j] : lo[j] - q[j];
  if (!std::isfinite(left) || !(left * v[j] > 0.0) || !(std::abs(0.5 * T * v[j]) > std::abs(left))) {
    return false;
  }
  if (0.5 * v[j] * v[j] / std::abs(left) > shared_braking_limit(model, j) / kSharedBrakingShare) {
    return false;
  }
  *room = left;
  return true;
}

// Where the joints that move the frame (a nonzero column of `moving`) stop if they all brake
// together from (q, v): scratch.ratio holds each one's |v| / (share of its limit) with its sign,
// scratch.braking and scratch.displacement their accelerations and the way to the stop, and
// scratch.pose the frame's pose there by the model's own placement (not evaluated where
// `linear_stop` comes back true: a stop inside the SO(3) chart guard, a turn near pi from the
// reference, far outside any bound the chart can hold).
struct SharedBrakingStop {
  double horizon = 0.0;  // the braking time, from the joints' velocities
  double T = 0.0;        // the same, at least a step (a braking shorter than a step ends within it)
  bool linear_stop = false;
};

ScalarGeometricConstraintResult brake_together(const PreparedFixedFramePoseConstraint& prepared,
                                               const RobotModel& model, const SE3& reference,
                                               const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                               double dt, const Eigen::MatrixXd& moving,
                                               SharedBrakingScratch& scratch,
                                               SharedBrakingStop& stop) {
  const ScalarGeometricConstraintSpecification& s = prepared.scalar_constraint.specification;
  const Eigen::Index nv = model.nv();
  // The Euclidean norm of each one's |v| / (share of its limit), never less than the slowest
  // one's alone, and smooth in the velocities, so that the rows' linearization of where they
  // stop holds past one step (a largest one would jump from joint to joint).
  Eigen::VectorXd& ratio = scratch.ratio;
  ratio.setZero(nv);
  for (Eigen::Index j = 0; j < nv; ++j) {
    if (moving.col(j).cwiseAbs().maxCoeff() == 0.0) continue;
    ratio[j] = v[j] / shared_braking_limit(model, j);
  }
  stop.horizon = ratio.norm();
  if (!std::isfinite(stop.horizon)) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  format_constraint_label(s) + " shared braking time is non-finite");
  }
  stop.T = std::max(stop.horizon, dt);
  Eigen::VectorXd& braking = scratch.braking;
  braking.setZero(nv);
  Eigen::VectorXd& displacement = scratch.displacement;
  displacement.setZero(nv);
  for (Eigen::Index j = 0; j < nv; ++j) {
    if (ratio[j] == 0.0) continue;
    double room = 0.0;
    if (stops_at_position_limit(model, q, v, stop.T, j, &room)) {
      braking[j] = -0.5 * v[j] * v[j] / room;
      displacement[j] = room;
    } else {
      braking[j] = -v[j] / stop.T;
      displacement[j] = 0.5 * stop.T * v[j];
    }
  }
  stop.linear_stop = false;
  try {
    rigid_body::Data& workspace = reusable_workspace(model, scratch.workspace);
    integrate_displacement(model, q, displacement, scratch.q_stop);
    scratch.zero.setZero(nv);
    if (prepared.angular_axes_active) {
      evaluate_fixed_frame_pose_differential_at_state(model, workspace, prepared.frame_name, reference,
                                                      scratch.q_stop, scratch.zero,
                                                      scratch.differential, scratch.pose);
    } else {
      scratch.pose =
          pose_at_state(prepared, model, workspace, reference, scratch.q_stop, scratch.zero);
    }
  } catch (const std::domain_error&) {
    stop.linear_stop = true;
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  format_constraint_label(s) + " shared braking evaluation failed: " + e.what());
  }
  if (!stop.linear_stop && !consistent_pose_differential(scratch.pose, static_cast<int>(nv))) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  format_constraint_label(s) + " shared braking differential was non-finite");
  }
  return {};
}

// Whether the joints that move the frame (a nonzero column of the active axes' rows of
// `jacobian`, the pose's at (q, v)), braking together from (q, v), stop it within the bounds of
// every active axis, each braking within [lower, upper]. Such a state can be braked on all axes
// at once, so an axis whose own reach within the box falls short there (a coordinate at an
// extreme of what its joints reach, its row of the Jacobian nearly zero) is not refused for it.
// Taken only where an axis lacks support: its storage is its own.
bool brakes_together_within_bounds(const PreparedFixedFramePoseConstraint& prepared,
                                   const RobotModel& model, const Eigen::VectorXd& q,
                                   const Eigen::VectorXd& v, double dt,
                                   const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& lower,
                                   const Eigen::VectorXd& upper) {
  SharedBrakingScratch scratch;
  const ScalarGeometricConstraintSpecification& s = prepared.scalar_constraint.specification;
  const Eigen::Index nv = model.nv();
  SE3 reference;
  if (jacobian.rows() != 6 || jacobian.cols() != nv || v.size() != nv || q.size() != model.nq() || lower.size() != nv ||
      upper.size() != nv || !(dt > 0.0) ||
      !ok(validate_reference_pose(prepared.label, prepared.source_id, prepared.reference_pose,
                                  &reference))) {
    return false;
  }
  // The moving joints are those of the active axes' rows.
  if (s.active_axes.empty()) return false;
  Eigen::MatrixXd moving(static_cast<Eigen::Index>(s.active_axes.size()), nv);
  for (std::size_t i = 0; i < s.active_axes.size(); ++i) {
    moving.row(static_cast<Eigen::Index>(i)) = jacobian.row(s.active_axes[i]);
  }
  SharedBrakingStop stop;
  if (!ok(brake_together(prepared, model, reference, q, v, dt, moving, scratch, stop)) ||
      stop.linear_stop) {
    return false;
  }
  // A joint the box holds to another braking (harder near its own position limit) brakes at the
  // nearest the box allows: at a constant braking each joint still stops where it stopped.
  bool moved = false;
  for (Eigen::Index j = 0; j < nv; ++j) {
    if (moving.col(j).cwiseAbs().maxCoeff() == 0.0) continue;
    const double b = scratch.braking[j];
    if (b >= lower[j] && b <= upper[j]) continue;
    const double held = std::min(std::max(b, lower[j]), upper[j]);
    if (!(held * v[j] < 0.0)) return false;  // the box leaves the joint no braking
    scratch.displacement[j] = -0.5 * v[j] * v[j] / held;
    moved = true;
  }
  if (moved) {
    try {
      rigid_body::Data& workspace = reusable_workspace(model, scratch.workspace);
      integrate_displacement(model, q, scratch.displacement, scratch.q_stop);
      scratch.pose = pose_at_state(prepared, model, workspace, reference, scratch.q_stop, scratch.zero);
    } catch (const std::exception&) {
      return false;
    }
    if (!consistent_pose_differential(scratch.pose, static_cast<int>(nv))) return false;
  }
  // A stop the stop rows' linearization let slip past a bound by no more than their margin is
  // theirs to bring back.
  for (const int k : s.active_axes) {
    const double w = scratch.pose.value[k];
    const double margin = kSharedBrakingMargin * (s.upper_bounds[k] - s.lower_bounds[k]);
    if (!(w >= s.lower_bounds[k] - margin && w <= s.upper_bounds[k] + margin)) return false;
  }
  return true;
}

}  // namespace

ScalarGeometricConstraintResult stack_shared_braking_rows(
    const PreparedFixedFramePoseConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt, const Eigen::VectorXd& lower,
    const Eigen::VectorXd& upper, SharedBrakingScratch& scratch,
    const AffineAccelerationConstraint& rows, AffineAccelerationConstraint& out) {
  const ScalarGeometricConstraintSpecification& s = prepared.scalar_constraint.specification;
  const Eigen::Index m = static_cast<Eigen::Index>(s.active_axes.size());
  const Eigen::Index nv = model.nv();
  if (rows.coefficient_matrix.rows() != m || rows.coefficient_matrix.cols() != nv ||
      dq.size() != nv || q.size() != model.nq() || !(dt > 0.0)) {
    return result(SolverStatus::SHAPE_MISMATCH,
                  format_constraint_label(s) + " shared braking dimensions are inconsistent");
  }
  SE3 reference;
  ScalarGeometricConstraintResult check =
      validate_reference_pose(prepared.label, prepared.source_id, prepared.reference_pose, &reference);
  if (!ok(check)) return check;
  const auto limit = [&](Eigen::Index j) { return shared_braking_limit(model, j); };
  // The joints that move the frame (a column of the axis rows) and where they stop; the axis
  // rows' own linearization at the state stands in for a stop inside the SO(3) chart guard, so
  // that it refuses nothing.
  SharedBrakingStop stop;
  check = brake_together(prepared, model, reference, q, dq, dt, rows.coefficient_matrix, scratch,
                         stop);
  if (!ok(check)) return check;
  const double horizon = stop.horizon;
  const double T = stop.T;
  const bool linear_stop = stop.linear_stop;
  Eigen::VectorXd& ratio = scratch.ratio;
  const Eigen::VectorXd& braking = scratch.braking;
  const Eigen::VectorXd& displacement = scratch.displacement;
  const GeometricCoordinateDifferential& pose = scratch.pose;
  if (linear_stop &&
      prepared.scalar_constraint.state_box.input_rows.size() != static_cast<std::size_t>(m)) {
    return result(SolverStatus::SHAPE_MISMATCH,
                  format_constraint_label(s) + " shared braking dimensions are inconsistent");
  }
  // From the step's end the braking takes T1 more (at least a step), and a step x moves the
  // stop by G x: G = (dt^2 / 2 + T1 dt / 2) I plus, while the braking takes longer than a step,
  // the stretch the step gives the braking time, v1 (dT1/dx)^T / 2 with
  // dT1/dx_j = dt ratio1_j / (T1 share limit_j).
  const double T1 = std::max(T - dt, dt);
  const double lever = 0.5 * dt * dt + 0.5 * T1 * dt;
  const bool stretches = horizon - dt > dt;
  scratch.next_velocity = dq + dt * braking;
  if (stretches) {
    for (Eigen::Index j = 0; j < nv; ++j) {
      ratio[j] = ratio[j] == 0.0 ? 0.0 : 0.5 * dt * scratch.next_velocity[j] / (limit(j) * limit(j) * T1);
    }
  }
  // A joint that stops at its position limit stops there whatever the step: neither its column
  // nor its velocity moves the stop.
  double room = 0.0;
  const auto held = [&](Eigen::Index j) {
    return braking[j] != 0.0 && stops_at_position_limit(model, q, dq, T, j, &room);
  };
  for (Eigen::Index j = 0; j < nv; ++j) {
    if (held(j)) scratch.next_velocity[j] = 0.0;
  }
  const bool box_valid = lower.size() == nv && upper.size() == nv && lower.allFinite() &&
                         upper.allFinite() && (lower.array() <= upper.array()).all();
  // The axis rows first, then the stop rows; sizes met before allocate nothing.
  out.source_id = rows.source_id;
  out.coefficient_matrix.resize(2 * m, nv);
  out.affine_bias.resize(2 * m);
  out.lower_bounds.resize(2 * m);
  out.upper_bounds.resize(2 * m);
  out.coefficient_matrix.topRows(m) = rows.coefficient_matrix;
  out.affine_bias.head(m) = rows.affine_bias;
  out.lower_bounds.head(m) = rows.lower_bounds;
  out.upper_bounds.head(m) = rows.upper_bounds;
  const auto flags = [m](const std::vector<bool>& in, std::vector<bool>& flags_out) {
    flags_out.assign(in.begin(), in.end());
    if (!flags_out.empty()) flags_out.resize(static_cast<std::size_t>(2 * m), true);
  };
  flags(rows.lower_bound_active, out.lower_bound_active);
  flags(rows.upper_bound_active, out.upper_bound_active);
  for (Eigen::Index i = 0; i < m; ++i) {
    const int k = s.active_axes[static_cast<std::size_t>(i)];
    auto row = out.coefficient_matrix.row(m + i);
    const Eigen::MatrixXd& source = linear_stop ? rows.coefficient_matrix : pose.jacobian;
    const auto jacobian = source.row(linear_stop ? i : k);
    row = lever * jacobian;
    for (Eigen::Index j = 0; j < nv; ++j) {
      if (held(j)) row[j] = 0.0;
    }
    // The frame's rate at the step's end (its Jacobian is zero on the joints that do not move it).
    if (stretches) row += jacobian.dot(scratch.next_velocity) * ratio.transpose();
    const double stop =
        linear_stop ? prepared.scalar_constraint.state_box.input_rows[static_cast<std::size_t>(i)].value +
                          rows.coefficient_matrix.row(i).dot(displacement)
                    : pose.value[k];
    const double margin = kSharedBrakingMargin * (s.upper_bounds[k] - s.lower_bounds[k]);
    out.affine_bias[m + i] = stop - row.dot(braking);
    // A stop inside the bounds less the margin stays there and one past it is kept from growing;
    // one outside the bounds themselves (where the rows gave way, or a long step carried it) is
    // asked back toward them by a share of how far the joint box moves it inward this step.
    const double L = s.lower_bounds[k];
    const double U = s.upper_bounds[k];
    out.lower_bounds[m + i] = std::min(L + margin, stop);
    out.upper_bounds[m + i] = std::max(U - margin, stop);
    if (box_valid && (stop < L || stop > U)) {
      double inward = 0.0;  // the most the box moves the stop toward the bounds
      for (Eigen::Index j = 0; j < nv; ++j) {
        const double c = stop < L ? row[j] : -row[j];
        inward += c * ((c > 0.0 ? upper[j] : lower[j]) - braking[j]);
      }
      const double pull =
          std::isfinite(inward) ? kSharedBrakingPullShare * std::max(inward, 0.0) : 0.0;
      if (stop < L) out.lower_bounds[m + i] = std::min(L, stop + pull);
      if (stop > U) out.upper_bounds[m + i] = std::max(U, stop - pull);
    }
  }
  return {};
}

ScalarGeometricConstraintResult validate_fixed_frame_pose_constraint_acceptance(
    const PreparedFixedFramePoseConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    FixedFramePoseCheckScratch* kept) {
  ScalarGeometricConstraintResult out;
  if (kept != nullptr) {
    validate_fixed_frame_pose_constraint_acceptance(prepared, model, q, dq, ddq, dt, lower, upper,
                                                    *kept, out);
  } else {
    FixedFramePoseCheckScratch own;
    validate_fixed_frame_pose_constraint_acceptance(prepared, model, q, dq, ddq, dt, lower, upper,
                                                    own, out, false);
  }
  return out;
}

void validate_fixed_frame_pose_constraint_acceptance(
    const PreparedFixedFramePoseConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    FixedFramePoseCheckScratch& scratch, ScalarGeometricConstraintResult& out, bool kept) {
  out = validate_scalar_geometric_linearized_acceptance(
      prepared.scalar_constraint, ddq, dt, kept ? &scratch.row_accelerations : nullptr);
  if (!ok(out)) return;
  SE3 reference;
  out = validate_reference_pose(prepared.label, prepared.source_id, prepared.reference_pose,
                                &reference);
  if (!ok(out)) return;
  const ScalarGeometricConstraintSpecification& specification =
      prepared.scalar_constraint.specification;
  out = acceptance_workspace(specification, model, kept, scratch.workspace);
  if (!ok(out)) return;
  if (kept) {
    // What measuring a failed check's path excess takes, sized while the checks pass.
    const Eigen::Index m = static_cast<Eigen::Index>(specification.active_axes.size());
    scratch.excess.lower.resize(m);
    scratch.excess.upper.resize(m);
    PathExcessScratch& path = scratch.path;
    path.q_s.resize(model.nq());
    path.velocity.resize(model.nv());
    path.displacement.resize(model.nv());
    path.sample.values.resize(specification.dimension);
    path.sample.rates.resize(specification.dimension);
    path.sample.accelerations.resize(specification.dimension);
  }
  validate_nonlinear_path(prepared, model, scratch, q, dq, ddq, dt, reference, out);
  if (!ok(out)) return;
  // The path's last sample (in the segment's start once the samples have traded places) is the
  // predicted next state whenever its time rounds to dt: its pose is not evaluated again.
  const Eigen::VectorXd& last_velocity = scratch.segment.start.point.velocity;
  out = validate_predicted_next_state_support(
      specification, model, q, dq, ddq, dt, lower, upper, true,
      [&](const Eigen::VectorXd& q_next,
          const Eigen::VectorXd& v_next) -> const ScalarGeometricDifferential& {
        const bool at_last_sample = same_bits(q_next, scratch.q_s) && same_bits(v_next, last_velocity);
        differential_to_scalar_geometric(
            at_last_sample ? scratch.pose
                           : pose_at_state(prepared, model, scratch, reference, q_next, v_next),
            ddq, scratch.next);
        return scratch.next;
      },
      scratch.step, scratch.q_next, scratch.v_next);
  // A next state whose axis lacks support, as at the preparation.
  if (!ok(out) && stop_rows(prepared.family) && out.lacks_braking_support &&
      brakes_together_within_bounds(prepared, model, scratch.q_next, scratch.v_next, dt,
                                    scratch.next.jacobian, lower, upper)) {
    out = {};
  }
}

void measure_scalar_geometric_path_excess(
    const ScalarGeometricConstraintSpecification& s, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const std::function<void(const Eigen::VectorXd&, const Eigen::VectorXd&,
                             ScalarGeometricCoordinateSample*)>& sample_at,
    PathExcessScratch& scratch, RowPathExcess& excess) {
  const std::size_t m = s.active_axes.size();
  excess.lower.setZero(static_cast<Eigen::Index>(m));
  excess.upper.setZero(static_cast<Eigen::Index>(m));
  ScalarGeometricConstraintResult count;
  const int n = scalar_geometric_path_segment_count(dq, ddq, dt, s, geometric_family_path_options(), &count);
  if (n == 0) return;
  Eigen::VectorXd& q_s = scratch.q_s;
  q_s.resize(model.nq());
  ScalarGeometricCoordinateSample& sample = scratch.sample;
  const auto raise = [](double& held, double x) {
    if (std::isfinite(x) && x > held) held = x;
  };
  for (int j = 1; j <= n; ++j) {
    const double t = static_cast<double>(j) * dt / static_cast<double>(n);
    Eigen::VectorXd& velocity = scratch.velocity;
    velocity = dq + t * ddq;
    scratch.displacement = t * dq + (0.5 * t * t) * ddq;
    integrate_displacement(model, q, scratch.displacement, q_s);
    sample_at(q_s, velocity, &sample);
    for (std::size_t i = 0; i < m; ++i) {
      const int k = s.active_axes[i];
      const Eigen::Index row = static_cast<Eigen::Index>(i);
      const double w = sample.values[k];
      const double r = sample.rates[k];
      const double a = sample.accelerations[k];
      const double L = s.lower_bounds[k];
      const double U = s.upper_bounds[k];
      const double R = s.policy.rate_limits[k];
      const double C = s.policy.acceleration_limits[k];
      raise(excess.lower[row], 2.0 * (L - w) / (t * t));
      raise(excess.upper[row], 2.0 * (w - U) / (t * t));
      raise(excess.lower[row], (-R - r) / t);
      raise(excess.upper[row], (r - R) / t);
      raise(excess.lower[row], -C - a);
      raise(excess.upper[row], a - C);
      if (j == n && r < 0.0) {
        const double b = s.policy.lower_braking_accelerations[k];
        raise(excess.lower[row], (-r - std::sqrt(2.0 * b * std::max(w - L, 0.0))) / dt);
      }
      if (j == n && r > 0.0) {
        const double b = s.policy.upper_braking_accelerations[k];
        raise(excess.upper[row], (r - std::sqrt(2.0 * b * std::max(U - w, 0.0))) / dt);
      }
    }
  }
}

RowPathExcess measure_scalar_geometric_path_excess(
    const ScalarGeometricConstraintSpecification& s, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const std::function<void(const Eigen::VectorXd&, const Eigen::VectorXd&,
                             ScalarGeometricCoordinateSample*)>& sample_at) {
  PathExcessScratch scratch;
  RowPathExcess excess;
  measure_scalar_geometric_path_excess(s, model, q, dq, ddq, dt, sample_at, scratch, excess);
  return excess;
}

namespace {

// What the fixed frame pose family's path sampler reads, behind one reference so that its
// closure is held without an allocation.
struct PathExcessContext {
  const PreparedFixedFramePoseConstraint& prepared;
  const RobotModel& model;
  FixedFramePoseCheckScratch& scratch;
  const SE3& reference;
  const Eigen::VectorXd& ddq;
};

}  // namespace

void measure_fixed_frame_pose_path_excess(const PreparedFixedFramePoseConstraint& prepared,
                                          const RobotModel& model, const Eigen::VectorXd& q,
                                          const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                          double dt, FixedFramePoseCheckScratch& scratch) {
  const ScalarGeometricConstraintSpecification& s = prepared.scalar_constraint.specification;
  RowPathExcess& excess = scratch.excess;
  SE3 reference;
  if (!ok(validate_reference_pose(prepared.label, prepared.source_id, prepared.reference_pose,
                                  &reference))) {
    excess.lower.setZero(static_cast<Eigen::Index>(s.active_axes.size()));
    excess.upper.setZero(static_cast<Eigen::Index>(s.active_axes.size()));
    return;
  }
  reusable_workspace(model, scratch.workspace);
  const PathExcessContext c{prepared, model, scratch, reference, ddq};
  measure_scalar_geometric_path_excess(
      s, model, q, dq, ddq, dt,
      [&c](const Eigen::VectorXd& q_s, const Eigen::VectorXd& velocity,
           ScalarGeometricCoordinateSample* sample) {
        fill_coordinate_sample(pose_at_state(c.prepared, c.model, c.scratch, c.reference, q_s,
                                             velocity),
                               c.ddq, sample);
      },
      scratch.path, excess);
}

RowPathExcess measure_fixed_frame_pose_path_excess(const PreparedFixedFramePoseConstraint& prepared,
                                                   const RobotModel& model,
                                                   const Eigen::VectorXd& q,
                                                   const Eigen::VectorXd& dq,
                                                   const Eigen::VectorXd& ddq, double dt,
                                                   FixedFramePoseCheckScratch* kept) {
  std::optional<FixedFramePoseCheckScratch> own;
  FixedFramePoseCheckScratch& scratch = kept != nullptr ? *kept : own.emplace();
  measure_fixed_frame_pose_path_excess(prepared, model, q, dq, ddq, dt, scratch);
  return scratch.excess;
}

PreparedFixedFramePoseFamily prepare_tight_frame_pose_family(
    const RobotModel& model, const std::vector<TightFramePoseAccelerationConstraint>& constraints,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    SourceIdRegistry& source_ids, double dt) {
  PreparedFixedFramePoseFamily family;
  FixedFramePosePreparationScratch scratch;
  prepare_tight_frame_pose_family(model, constraints, lower, upper, source_ids, dt, family,
                                  scratch);
  return family;
}

void prepare_tight_frame_pose_family(
    const RobotModel& model, const std::vector<TightFramePoseAccelerationConstraint>& constraints,
    const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, SourceIdRegistry& source_ids,
    double dt, PreparedFixedFramePoseFamily& family, FixedFramePosePreparationScratch& scratch) {
  static const std::string kLabel = kTightFramePoseLabel;  // built once, not at every solve
  const Eigen::VectorXd& q = model.get_current_configuration();
  const Eigen::VectorXd& dq = model.get_current_velocity();
  prepare_fixed_frame_pose_family(
      constraints, kLabel, source_ids, model, dt, lower, upper,
      [](const TightFramePoseAccelerationConstraint& c, FixedFramePoseConstraintRecord& record) {
        make_tight_frame_pose_record(c, record);
        return ScalarGeometricConstraintResult{};
      },
      // Each entry's axis rows, then its stop rows of the joints braking together.
      [&](const PreparedFixedFramePoseConstraint& prepared,
          const AffineAccelerationConstraint& axis_rows, AffineAccelerationConstraint& out) {
        return stack_shared_braking_rows(prepared, model, q, dq, dt, lower, upper,
                                         scratch.shared_braking, axis_rows, out);
      },
      family, scratch);
}

}  // namespace soravel::detail
