#include "detail/constraints/com_support_polygon_constraint.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "detail/constraints/fixed_frame_pose_constraint.hpp"
#include "detail/constraints/hard_row_assembly.hpp"
#include "detail/constraints/scalar_geometric_steps.hpp"
#include "detail/constraints/state_box_rows.hpp"
#include "soravel/rigid_body/com.hpp"
#include "rigid_body/kinematics_detail.hpp"
#include "soravel/rigid_body/kinematics.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

using Prepared = PreparationResult<PreparedComSupportPolygonConstraint>;
using geometric_steps::failed;
using geometric_steps::result;
using geometric_steps::tol;

constexpr double kKeep = 1.0 - kShapedRateAccelerationReserve;

}  // namespace

double com_polygon_row_braking(const ComSupportPolygonAccelerationPolicy& policy) {
  return std::min(policy.braking_acceleration, kKeep * policy.acceleration_limit);
}

namespace {

// The braking an inside edge's step must end within. The rows brake at most at the row braking
// and only linearly: the true path of a long step brakes up to about a percent less. So a step
// that starts within the envelope the rows aim at (the row braking less their reserve) ends
// within it too, leaving the next step that reserve; a state the caller gave past it need only
// end within the envelope of the policy's braking, where the next preparation still takes it.
double end_braking(const PreparedComSupportPolygonConstraint& prepared, Eigen::Index i) {
  const ComSupportPolygonAccelerationPolicy& policy = prepared.constraint.policy;
  const double aim = kKeep * com_polygon_row_braking(policy);
  const std::size_t k = static_cast<std::size_t>(i);
  if (k >= prepared.box.input_rows.size() || i >= prepared.edge_values.size()) {
    return policy.braking_acceleration;
  }
  const double gd = prepared.box.input_rows[k].rate;
  const double envelope = 2.0 * aim * std::max(-prepared.edge_values[i], 0.0);
  return gd > 0.0 && gd * gd > envelope + tol(envelope, gd * gd) ? policy.braking_acceleration : aim;
}

// An inside edge at the end of a step: its speed toward the edge within the envelope of the
// braking, also when the bound is moved out by the band the next preparation brings a state
// back from.
bool edge_braking_viable(double g, double gd, double braking) {
  if (gd <= 0.0) return true;
  const double envelope = 2.0 * braking * std::max(-g, 0.0);
  if (gd * gd > envelope + tol(envelope, gd * gd)) return false;
  const double relaxed = 2.0 * braking * (std::max(-g, 0.0) + kGeometricOutsideBand);
  return !(gd * gd > relaxed + (std::max(relaxed, gd * gd) + 1.0) * 1e-12);
}

// The support frame is fixed to the root, so its placement is that of any state.
SE3 support_placement(const RobotModel& model, rigid_body::Data& data, const std::string& frame,
                      const Eigen::VectorXd& q) {
  if (frame == "world") return SE3::Identity();
  rigid_body::forward_kinematics(model.model, data, q);
  // The frame the model's own queries resolve the name to, as the preparation does.
  const rigid_body::FrameIndex index =
      model.has_frame(frame) ? static_cast<rigid_body::FrameIndex>(model.get_frame_id(frame))
                             : static_cast<rigid_body::FrameIndex>(model.model.frames.size());
  if (index >= model.model.frames.size()) throw std::invalid_argument("CoM support frame not found");
  const rigid_body::Frame& f = model.model.frames[index];
  return data.oMi[f.parent_joint] * f.placement;
}

// N x - offset (with_offset) or N x per edge into out, sized once.
void project_on_edges(const SupportPolygonGeometry& geometry, const Eigen::Vector3d& x,
                      bool with_offset, Eigen::VectorXd& out) {
  out.resize(geometry.normals.rows());
  out.noalias() = geometry.normals * x.head<2>();
  if (with_offset) out -= geometry.offsets;
}

// The edges at (q, v) under the accelerations ddq, from one centre-of-mass pass: the path
// needs the edge accelerations, not the Jacobian that makes them linear in ddq.
// Evaluated in data without allocating once the outputs have their sizes.
void sample_edges(const RobotModel& model, rigid_body::Data& data, const SE3& support,
                  const SupportPolygonGeometry& geometry, const Eigen::VectorXd& q,
                  const Eigen::VectorXd& v, const Eigen::VectorXd& ddq, Eigen::VectorXd& values,
                  Eigen::VectorXd& rates, Eigen::VectorXd& accelerations) {
  // Only the centre of mass is read: the world-axes motions of the bodies are not needed.
  rigid_body::detail::forward_kinematics_local_motions(model.model, data, q, v, ddq);
  rigid_body::center_of_mass(model.model, data, rigid_body::KinematicLevel::ACCELERATION);
  const Eigen::Matrix3d Rt = support.rotation().transpose();
  const Eigen::Vector3d c = Rt * (data.com - support.translation());
  const Eigen::Vector3d cv = Rt * data.vcom;
  const Eigen::Vector3d ca = Rt * data.acom;
  if (!c.allFinite() || !cv.allFinite() || !ca.allFinite()) {
    throw std::invalid_argument("CoM path state is non-finite");
  }
  project_on_edges(geometry, c, true, values);
  project_on_edges(geometry, cv, false, rates);
  project_on_edges(geometry, ca, false, accelerations);
}

}  // namespace

std::string support_polygon_label(const ComSupportPolygonAccelerationConstraint& constraint) {
  return format_name_suffix(kComSupportPolygonLabel, constraint.source_id);
}

namespace {

// The checks of validate_com_support_polygon_constraint before its polygon: identifier and frame.
ScalarGeometricConstraintResult validate_frame(
    const ComSupportPolygonAccelerationConstraint& constraint, const RobotModel& model) {
  if (constraint.source_id.empty()) {
    return result(SolverStatus::INVALID_INPUT,
                  std::string(kComSupportPolygonLabel) + " source_id must not be empty");
  }
  const auto l = [&] { return support_polygon_label(constraint); };
  const std::string& frame = constraint.definition.frame_name;
  if (frame.empty() || (frame != "world" && !model.has_frame(frame))) {
    return result(SolverStatus::INVALID_INPUT, l() + " frame_name must identify world or a robot frame");
  }
  if (!is_structurally_fixed_support_frame(model, frame)) {
    return result(SolverStatus::INVALID_INPUT,
                  l() + " support frame must be world or structurally root-fixed; moving frames are "
                        "unsupported");
  }
  return {};
}

// The checks after the polygon: the policy.
ScalarGeometricConstraintResult validate_policy(
    const ComSupportPolygonAccelerationConstraint& constraint) {
  const auto l = [&] { return support_polygon_label(constraint); };
  const ComSupportPolygonAccelerationPolicy& p = constraint.policy;
  for (const double x : {p.rate_limit, p.acceleration_limit, p.braking_acceleration,
                         p.boundary_epsilon, p.outside_recovery_scale,
                         p.outside_min_recovery_speed}) {
    if (!std::isfinite(x)) {
      return result(SolverStatus::NON_FINITE_INPUT, l() + " policy must contain only finite values");
    }
  }
  const unsigned outside = static_cast<unsigned>(p.outside_policy);
  if (!(p.rate_limit > 0.0 && p.acceleration_limit > 0.0 && p.braking_acceleration > 0.0 &&
        p.acceleration_limit >= p.braking_acceleration && p.boundary_epsilon >= 0.0 &&
        p.outside_recovery_scale > 0.0 && p.outside_min_recovery_speed > 0.0 &&
        p.rate_limit >= p.outside_min_recovery_speed && outside <= 1u)) {
    return result(SolverStatus::INVALID_INPUT, l() + " policy magnitudes or outside policy are invalid");
  }
  return {};
}

const std::string& label_string() {
  static const std::string label = kComSupportPolygonLabel;  // built once, not at every solve
  return label;
}

// The checks of validate_com_support_polygon_constraint, leaving the polygon it prepared in
// geometry for a preparation to use.
ScalarGeometricConstraintResult validate_constraint(
    const ComSupportPolygonAccelerationConstraint& constraint, const RobotModel& model,
    SupportPolygonGeometryResult& geometry) {
  ScalarGeometricConstraintResult check = validate_frame(constraint, model);
  if (check.status != 0) return check;
  geometry = prepare_support_polygon_geometry(constraint.definition, label_string(),
                                              constraint.source_id);
  if (geometry.status != 0) return {geometry.status, std::move(geometry.message)};
  return validate_policy(constraint);
}

}  // namespace

ScalarGeometricConstraintResult validate_com_support_polygon_constraint(
    const ComSupportPolygonAccelerationConstraint& constraint, const RobotModel& model) {
  SupportPolygonGeometryResult geometry;
  return validate_constraint(constraint, model, geometry);
}

namespace {

void project_com_rows_on_edges(const SupportPolygonGeometry& geometry,
                               const GeometricCoordinateDifferential& com, ComEdgeProjection& out) {
  const Eigen::MatrixXd& N = geometry.normals;
  // Products straight into their results: no temporaries.
  out.values.noalias() = N * com.value.head<2>();
  out.values -= geometry.offsets;
  out.rates.noalias() = N * com.rate.head<2>();
  out.jacobian.noalias() = N * com.jacobian.topRows(2);
  out.drift.noalias() = N * com.drift.head<2>();
}

}  // namespace

ComEdgeProjection project_com_rows_on_edges(const SupportPolygonGeometry& geometry,
                                            const GeometricCoordinateDifferential& com) {
  ComEdgeProjection out;
  project_com_rows_on_edges(geometry, com, out);
  return out;
}

ScalarGeometricConstraintResult build_support_polygon_edge_rows(
    const ComSupportPolygonAccelerationConstraint& constraint,
    const SupportPolygonGeometry& geometry, const GeometricCoordinateDifferential& com,
    const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq_lower, double dt,
    const Eigen::VectorXd& ddq_upper, const std::string& context,
    const Eigen::VectorXd* witness_candidate, ComSupportPolygonScratch& scratch,
    PreparedComSupportPolygonConstraint& out) {
  // The messages' prefixes, built only for a failure.
  const auto L = [&] { return support_polygon_label(constraint); };
  const auto P = [&] { return L() + " " + context; };
  const auto fail = [&](SolverStatus s, const char* text) { return result(s, P() + " " + text); };
  const auto fail_edge = [&](SolverStatus s, Eigen::Index i, const char* text) {
    return result(s, P() + " edge " + std::to_string(i) + " " + text);
  };

  const Eigen::Index nv = ddq_lower.size();
  if (com.value.size() != 3 || com.rate.size() != 3 || com.drift.size() != 3 ||
      com.jacobian.rows() != 3 || com.jacobian.cols() != nv || dq.size() != nv) {
    return fail(SolverStatus::SHAPE_MISMATCH, "CoM differential dimensions are inconsistent");
  }
  if (!com.value.allFinite() || !com.rate.allFinite() || !com.jacobian.allFinite() ||
      !com.drift.allFinite() || !dq.allFinite()) {
    return fail(SolverStatus::NUMERICAL_ERROR, "CoM differential was non-finite");
  }
  // Relative agreement alone fails where the rate cancels (mirrored limbs): rounding of J dq is
  // of the order of |J| |dq| eps, whatever the size of the result. The model also reports a
  // velocity whose entries all lie within 1e-12 of zero as rest.
  const Eigen::Vector3d jdq = com.jacobian * dq;
  if (!jdq.allFinite()) return fail(SolverStatus::NUMERICAL_ERROR, "CoM rate is inconsistent with J*dq");
  const double mismatch = (com.rate - jdq).squaredNorm();
  const double dq_norm = dq.norm();
  const bool model_rest = dq.size() == 0 || dq.cwiseAbs().maxCoeff() <= 1e-12;
  const double floor = com.jacobian.norm() * (model_rest ? dq_norm : 1e-12 * dq_norm);
  if (mismatch > 1e-20 * std::min(jdq.squaredNorm(), com.rate.squaredNorm()) &&
      mismatch > floor * floor) {
    return fail(SolverStatus::NUMERICAL_ERROR, "CoM rate is inconsistent with J*dq");
  }
  if (ddq_upper.size() != nv || !ddq_lower.allFinite() || !ddq_upper.allFinite() ||
      (ddq_lower.array() > ddq_upper.array()).any()) {
    return fail(SolverStatus::INVALID_INPUT, "joint acceleration box is invalid");
  }

  ComEdgeProjection& projection = scratch.projection;
  project_com_rows_on_edges(geometry, com, projection);
  const Eigen::Index n = projection.values.size();
  const ComSupportPolygonAccelerationPolicy& policy = constraint.policy;
  const double v = policy.rate_limit;
  const double a = policy.acceleration_limit;
  const double ab = policy.braking_acceleration;
  const double eps = policy.boundary_epsilon;
  const double p = geometry.proximity_threshold;

  // The Jacobian and drift trade storage with the box's input, which copies them into its rows.
  LinearizedStateBoxInput& input = scratch.input;
  input.source_id = constraint.source_id;
  input.matrix.swap(projection.jacobian);
  input.bias.swap(projection.drift);
  input.rows.clear();
  input.rows.reserve(static_cast<std::size_t>(n));
  Eigen::VectorXd& recovery = out.recovery_rates;
  recovery.setZero(n);
  std::vector<int>& braking_edges = out.braking_edges;
  std::vector<int>& outside_edges = out.outside_edges;
  braking_edges.clear();
  outside_edges.clear();

  // The rows keep a small reserve of the rate and acceleration limits: they are linear in the
  // step, the acceptance follows the true motion and holds it to the full limits.
  const double row_v = kKeep * v;
  const double row_a = kKeep * a;
  const double row_ab = com_polygon_row_braking(policy);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double g = projection.values[i];
    double gd = projection.rates[i];
    if (std::abs(gd) > v + tol(v, gd)) {
      return fail_edge(SolverStatus::INFEASIBLE, i, "current rate exceeds its hard limit");
    }
    StateBoxRowInput row;
    row.value = std::min(g, 0.0);
    row.rate = gd;
    row.has_upper = true;
    row.rate_lower = -row_v;
    row.rate_upper = row_v;
    row.has_rate_lower = row.has_rate_upper = true;
    row.acceleration_lower = -row_a;
    row.acceleration_upper = row_a;
    row.has_acceleration_lower = row.has_acceleration_upper = true;
    // A state is refused only outside the envelope of the policy's braking, as the acceptance
    // measures it; the step aims at the envelope of the rows' braking less a reserve. A state
    // that the acceptance let end a hair past the edge or its braking envelope is brought back.
    row.lower_braking = row.upper_braking = ab;
    row.braking_reserve = 1.0 - kKeep * row_ab / ab;
    row.outside_band = kGeometricOutsideBand;
    row.rate_reserve = kShapedRateAccelerationReserve;
    if (g > eps) {
      if (policy.outside_policy == ComSupportPolygonOutsidePolicy::REJECT) {
        return fail_edge(SolverStatus::INFEASIBLE, i, "is outside the support polygon");
      }
      const double rest = std::max(1e-8, (std::abs(gd) + 1.0) * 1e-12);
      if (gd > rest) {
        return fail_edge(SolverStatus::INFEASIBLE, i, "is outside with an outward rate");
      }
      // An outward rate inside the rest band is rounding: the row takes it as rest, since a row
      // at its bound with an outward rate cannot be shaped.
      if (gd > 0.0) gd = 0.0;
      const RecoveryRateResult r = compute_reachable_recovery_rate(
          g, -gd, dt, policy.outside_recovery_scale, policy.outside_min_recovery_speed, v, a, eps,
          0.9);
      if (r.status != 0) {
        return {r.status, P() + " edge " + std::to_string(i) + ": " + r.message};
      }
      recovery[i] = r.rate;
      outside_edges.push_back(static_cast<int>(i));
      row.value = g;
      row.rate = gd;
      row.upper = g;
      // The recovery rate, raised into the reserve where the rows' acceleration still reaches
      // it in this step: a demand beyond that would leave the row no acceleration at all.
      row.rate_upper = -std::min({r.rate / kKeep, row_v, std::max(r.rate, -gd + 0.9 * row_a * dt)});
      row.rate_reserve = 0.0;
    } else {
      const double s = std::max(-g, 0.0);
      const double h = std::max(0.0, 0.5 * a * dt * dt + dt * gd);
      const bool candidate =
          gd > 0.0 && ((std::isfinite(p) && s <= eps + p) || s <= gd * gd / (2.0 * ab) + h + eps);
      if (candidate) braking_edges.push_back(static_cast<int>(i));
      // A far edge needs no value bound this step: even at full acceleration toward it the
      // centre of mass ends the step with room to brake. Its braking envelope counts, at the
      // rate the step may reach, so that an approaching edge keeps its bound in time.
      const double reach_rate = std::max(gd, 0.0) + a * dt;
      const bool far =
          !candidate && s > h + p + eps && s > reach_rate * reach_rate / (2.0 * row_ab) + h + eps;
      if (far) row.has_upper = false;
    }
    input.rows.push_back(row);
  }

  PreparedLinearizedStateBox& box = out.box;
  prepare_linearized_state_box(input, dt, static_cast<std::int64_t>(nv), box);
  if (box.status != 0) return {box.status, P() + ": " + box.message};

  if (&out.constraint != &constraint) out.constraint = constraint;
  if (&out.geometry != &geometry) out.geometry = geometry;
  out.edge_slacks = -projection.values;
  out.edge_values = projection.values;

  if (!braking_edges.empty()) {
    std::vector<AccelerationBrakingWitnessRow>& witness = scratch.witness;
    witness.clear();
    witness.reserve(braking_edges.size());
    // Braking within the rows' own acceleration reserve.
    for (const int e : braking_edges) witness.push_back({e, row_ab, true});
    const BrakingWitnessResult w = validate_common_acceleration_braking_witness(
        box.constraint, ddq_lower, ddq_upper, witness, context, witness_candidate);
    if (w.status != 0) return {w.status, L() + " " + w.message};
  }
  return {};
}

Prepared build_support_polygon_edge_rows(const ComSupportPolygonAccelerationConstraint& constraint,
                                         const SupportPolygonGeometry& geometry,
                                         const GeometricCoordinateDifferential& com,
                                         const Eigen::VectorXd& dq,
                                         const Eigen::VectorXd& ddq_lower, double dt,
                                         const Eigen::VectorXd& ddq_upper,
                                         const std::string& context,
                                         const Eigen::VectorXd* witness_candidate) {
  ComSupportPolygonScratch scratch;
  Prepared out;
  PreparedComSupportPolygonConstraint& prepared = out.prepared.emplace();
  ScalarGeometricConstraintResult r =
      build_support_polygon_edge_rows(constraint, geometry, com, dq, ddq_lower, dt, ddq_upper,
                                      context, witness_candidate, scratch, prepared);
  if (r.status != 0) return failed(r.status, std::move(r.message));
  return out;
}

namespace {

const std::string& current_state_context() {
  static const std::string context = "current-state";
  return context;
}

const std::string& next_state_context() {
  static const std::string context = "predicted next-state";
  return context;
}

}  // namespace

ScalarGeometricConstraintResult prepare_com_support_polygon_constraint(
    const ComSupportPolygonAccelerationConstraint& constraint, const RobotModel& model, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper,
    ComSupportPolygonScratch& scratch, PreparedComSupportPolygonConstraint& out) {
  ScalarGeometricConstraintResult check = validate_frame(constraint, model);
  if (check.status != 0) return check;
  // The hull of a polygon `out` was prepared from is kept.
  if (out.geometry.normals.rows() == 0 ||
      !same_support_polygon_geometry(out.constraint.definition, constraint.definition)) {
    SupportPolygonGeometryResult geometry = prepare_support_polygon_geometry(
        constraint.definition, label_string(), constraint.source_id);
    if (geometry.status != 0) {
      out.geometry = SupportPolygonGeometry();
      return {geometry.status, std::move(geometry.message)};
    }
    out.geometry = std::move(geometry.geometry);
    out.constraint.definition = constraint.definition;
  }
  check = validate_policy(constraint);
  if (check.status != 0) return check;
  try {
    evaluate_com_in_frame_differential(model, constraint.definition.frame_name,
                                       scratch.com_differential, scratch.com);
    return build_support_polygon_edge_rows(constraint, out.geometry, scratch.com,
                                           model.get_current_velocity(), ddq_lower, dt, ddq_upper,
                                           current_state_context(), nullptr, scratch, out);
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  support_polygon_label(constraint) + " current evaluation failed: " + e.what());
  }
}

Prepared prepare_com_support_polygon_constraint(
    const ComSupportPolygonAccelerationConstraint& constraint, const RobotModel& model, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper) {
  ComSupportPolygonScratch scratch;
  Prepared out;
  PreparedComSupportPolygonConstraint& prepared = out.prepared.emplace();
  ScalarGeometricConstraintResult r = prepare_com_support_polygon_constraint(
      constraint, model, dt, ddq_lower, ddq_upper, scratch, prepared);
  if (r.status != 0) return failed(r.status, std::move(r.message));
  return out;
}

ScalarGeometricConstraintResult prepare_com_support_polygon_constraint_at_state(
    const ComSupportPolygonAccelerationConstraint& constraint,
    const SupportPolygonGeometry& geometry, const RobotModel& model, rigid_body::Data& data,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper,
    const Eigen::VectorXd* witness_candidate, ComSupportPolygonScratch& scratch,
    PreparedComSupportPolygonConstraint& out) {
  try {
    evaluate_com_in_frame_differential_at_state(model, data, constraint.definition.frame_name, q,
                                                dq, scratch.com_differential, scratch.com);
    return build_support_polygon_edge_rows(constraint, geometry, scratch.com, dq, ddq_lower, dt,
                                           ddq_upper, next_state_context(), witness_candidate,
                                           scratch, out);
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  support_polygon_label(constraint) + " predicted evaluation failed: " + e.what());
  }
}

Prepared prepare_com_support_polygon_constraint_at_state(
    const ComSupportPolygonAccelerationConstraint& constraint,
    const SupportPolygonGeometry& geometry, const RobotModel& model, rigid_body::Data& data,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper,
    const Eigen::VectorXd* witness_candidate) {
  ComSupportPolygonScratch scratch;
  Prepared out;
  PreparedComSupportPolygonConstraint& prepared = out.prepared.emplace();
  ScalarGeometricConstraintResult r = prepare_com_support_polygon_constraint_at_state(
      constraint, geometry, model, data, q, dq, dt, ddq_lower, ddq_upper, witness_candidate,
      scratch, prepared);
  if (r.status != 0) return failed(r.status, std::move(r.message));
  return out;
}

namespace {

// One sample of the acceptance's path; the support placement is found at the first one.
struct ComPathContext {
  const PreparedComSupportPolygonConstraint& prepared;
  const RobotModel& model;
  const Eigen::VectorXd& q;
  const Eigen::VectorXd& ddq;
  double dt;
  rigid_body::Data& data;
  Eigen::VectorXd& q_t;
  std::optional<SE3> support;
  std::string* message_storage = nullptr;  // lent to a failure's message when given
};

ScalarGeometricConstraintResult evaluate_com_path_point(ComPathContext& c,
                                                        const ScalarGeometricPathPoint& point,
                                                        ScalarGeometricCoordinateSample* sample) {
  const PreparedComSupportPolygonConstraint& prepared = c.prepared;
  try {
    if (!c.support) {
      c.support =
          support_placement(c.model, c.data, prepared.constraint.definition.frame_name, c.q);
    }
    integrate_displacement(c.model, c.q, point.displacement, c.q_t);
    sample_edges(c.model, c.data, *c.support, prepared.geometry, c.q_t, point.velocity, c.ddq,
                 sample->values, sample->rates, sample->accelerations);
    sample->rotation.reset();
    const ComSupportPolygonAccelerationPolicy& policy = prepared.constraint.policy;
    const double v = policy.rate_limit;
    const double a = policy.acceleration_limit;
    const double eps = policy.boundary_epsilon;
    const double dt = c.dt;
    const bool endpoint = point.index == point.segment_count;
    for (Eigen::Index i = 0; i < sample->values.size(); ++i) {
      const double g = sample->values[i];
      const double gd = sample->rates[i];
      const double gdd = sample->accelerations[i];
      const double g0 = prepared.edge_values[i];
      const bool was_outside = prepared.edge_slacks[i] < -eps;
      const auto edge = [&](const char* what, const char* suffix) {
        ScalarGeometricConstraintResult failure;
        failure.status = static_cast<int>(SolverStatus::NUMERICAL_ERROR);
        if (c.message_storage != nullptr) failure.message = std::move(*c.message_storage);
        failure.message.assign("nonlinear CoM support-polygon ");
        failure.message.append(what).append(" edge ").append(std::to_string(i)).append(suffix);
        return failure;
      };
      const double B = was_outside ? g0 : eps;
      if (g > B + tol(B, g)) return edge("path violated", " state bound");
      if (std::abs(gd) > v + tol(v, gd)) return edge("path violated", " rate bound");
      if (std::abs(gdd) > a + tol(a, gdd)) return edge("path violated", " acceleration bound");
      if (!endpoint) continue;
      if (was_outside) {
        const double r = prepared.recovery_rates[i];
        if (gd > -r + tol(r, gd)) return edge("endpoint failed", " recovery-rate target");
        if (g > g0 - 0.25 * dt * r + tol(g0, g)) {
          return edge("endpoint failed", " deterministic recovery improvement");
        }
      } else if (!edge_braking_viable(g, gd, end_braking(prepared, i))) {
        return edge("endpoint failed", " braking viability");
      }
    }
    return {};
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  std::string("accepted CoM support-polygon path failed: ") + e.what());
  }
}

}  // namespace

PathPointEvaluator make_com_support_polygon_path_point(
    const PreparedComSupportPolygonConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& ddq, double dt, rigid_body::Data& data) {
  return [&prepared, &model, &q, &ddq, dt, &data, q_t = Eigen::VectorXd(model.nq()),
          support = std::optional<SE3>()](
             const ScalarGeometricPathPoint& point,
             ScalarGeometricCoordinateSample* sample) mutable -> ScalarGeometricConstraintResult {
    ComPathContext context{prepared, model, q, ddq, dt, data, q_t, support};
    ScalarGeometricConstraintResult r = evaluate_com_path_point(context, point, sample);
    support = context.support;
    return r;
  };
}

ScalarGeometricConstraintResult validate_com_support_polygon_constraint_acceptance(
    const PreparedComSupportPolygonConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper,
    std::optional<rigid_body::Data>* workspace) {
  std::optional<rigid_body::Data> local;
  ComSupportPolygonScratch scratch;
  return validate_com_support_polygon_constraint_acceptance(
      prepared, model, q, dq, ddq, dt, ddq_lower, ddq_upper,
      workspace != nullptr ? *workspace : local, scratch);
}

ScalarGeometricConstraintResult validate_com_support_polygon_constraint_acceptance(
    const PreparedComSupportPolygonConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    const Eigen::VectorXd& ddq_lower, const Eigen::VectorXd& ddq_upper,
    std::optional<rigid_body::Data>& workspace, ComSupportPolygonScratch& scratch) {
  const AffineAccelerationConstraint& rows = prepared.box.constraint;
  if (ddq.size() != rows.coefficient_matrix.cols() || !ddq.allFinite()) {
    return result(SolverStatus::SHAPE_MISMATCH,
                  "accepted CoM support-polygon validation dimensions are inconsistent");
  }
  // The product first: in one expression it would be evaluated into a temporary.
  Eigen::VectorXd& y = scratch.row_accelerations;
  y.noalias() = rows.coefficient_matrix * ddq;
  y += rows.affine_bias;
  if (!y.allFinite()) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  "accepted CoM support-polygon acceleration is non-finite");
  }
  // The rows were shaped inside a reserve; the linearized step is held to the full limits.
  const ComSupportPolygonAccelerationPolicy& policy = prepared.constraint.policy;
  const double v = policy.rate_limit;
  const double a = policy.acceleration_limit;
  const std::vector<StateBoxRowInput>& inputs = prepared.box.input_rows;
  for (std::size_t k = 0; k < inputs.size() && static_cast<Eigen::Index>(k) < y.size(); ++k) {
    const StateBoxRowInput& R = inputs[k];
    const double yi = y[static_cast<Eigen::Index>(k)];
    if (yi < -a - tol(a, yi) || yi > a + tol(a, yi)) {
      return result(SolverStatus::NUMERICAL_ERROR,
                    "accepted CoM support-polygon violated acceleration bounds");
    }
    // An outside edge keeps its recovery rate, also one that a re-solve eased to rest.
    const Eigen::Index e = static_cast<Eigen::Index>(k);
    const double rate_upper =
        prepared.edge_slacks[e] < -policy.boundary_epsilon ? -prepared.recovery_rates[e] : v;
    const double w = R.rate + dt * yi;
    if (w < -v - tol(v, w) || w > rate_upper + tol(rate_upper, w)) {
      return result(SolverStatus::NUMERICAL_ERROR, "accepted CoM support-polygon violated rate bounds");
    }
    if (R.has_upper) {
      const double x = R.value + dt * R.rate + 0.5 * dt * dt * yi;
      if (x > R.upper + tol(R.upper, x)) {
        return result(SolverStatus::NUMERICAL_ERROR,
                      "accepted CoM support-polygon violated endpoint bounds");
      }
    }
  }

  // Anything the acceptance's own steps raise (the workspace, the predicted integration) is a
  // failed check of this step, not an exception out of the solve.
  try {
    rigid_body::Data& data = reusable_workspace(model, workspace);
    const Eigen::Index n = y.size();
    ScalarGeometricConstraintSpecification& specification = scratch.path;
    specification.label = kComSupportPolygonLabel;
    specification.source_id = prepared.constraint.source_id;
    specification.dimension = n;
    specification.active_axes.resize(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) {
      specification.active_axes[static_cast<std::size_t>(i)] = static_cast<int>(i);
    }
    specification.lower_bounds.setConstant(n, -1e9);
    specification.upper_bounds.setConstant(n, 1e9);
    specification.policy.rate_limits.setConstant(n, v);
    specification.policy.acceleration_limits.setConstant(n, a);
    specification.policy.lower_braking_accelerations.setConstant(n, policy.braking_acceleration);
    specification.policy.upper_braking_accelerations = specification.policy.lower_braking_accelerations;
    scratch.q_t.resize(model.nq());
    ComPathContext context{prepared, model,       q,           ddq, dt,
                           data,     scratch.q_t, std::nullopt, &scratch.path_message};
    // One reference captured: the evaluator needs no storage of its own.
    const PathPointEvaluator evaluator = [&context](const ScalarGeometricPathPoint& point,
                                                    ScalarGeometricCoordinateSample* sample) {
      return evaluate_com_path_point(context, point, sample);
    };
    ScalarGeometricConstraintResult path =
        validate_scalar_geometric_path(specification, dq, ddq, dt, geometric_family_path_options(),
                                       evaluator, SegmentGuard(), scratch.segment);
    if (path.status != 0) return path;

    scratch.step = dt * dq + (0.5 * dt * dt) * ddq;
    integrate_displacement(model, q, scratch.step, scratch.q_next);
    scratch.dq_next = dq + dt * ddq;
    ScalarGeometricConstraintResult next = prepare_com_support_polygon_constraint_at_state(
        prepared.constraint, prepared.geometry, model, data, scratch.q_next, scratch.dq_next, dt,
        ddq_lower, ddq_upper, &ddq, scratch, scratch.next);
    if (next.status != 0) {
      return result(SolverStatus::NUMERICAL_ERROR,
                    "accepted CoM support-polygon predicted support failed: " + next.message);
    }
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  std::string("accepted CoM support-polygon predicted support failed: ") + e.what());
  }
  return {};
}

void measure_com_support_polygon_path_excess(
    const PreparedComSupportPolygonConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double dt,
    rigid_body::Data& data, ComSupportPolygonScratch& scratch) {
  const Eigen::Index n = prepared.edge_values.size();
  ComPathExcess& out = scratch.excess;
  out.upper.setZero(n);
  out.lower.setZero(n);
  out.acceleration_upper.setZero(n);
  out.acceleration_lower.setZero(n);
  out.acceleration_time = 0.0;
  double worst = 0.0;
  const ComSupportPolygonAccelerationPolicy& policy = prepared.constraint.policy;
  const double v = policy.rate_limit;
  const double a = policy.acceleration_limit;
  const double eps = policy.boundary_epsilon;
  Eigen::VectorXd& q_t = scratch.q_t;
  q_t.resize(model.nq());
  const SE3 support = support_placement(model, data, prepared.constraint.definition.frame_name, q);
  const int segments = geometric_family_path_options().min_segments;
  for (int k = 0; k <= segments; ++k) {
    const double t = dt * k / segments;
    scratch.step = t * dq + (0.5 * t * t) * ddq;
    integrate_displacement(model, q, scratch.step, q_t);
    scratch.path_velocity = dq + t * ddq;
    sample_edges(model, data, support, prepared.geometry, q_t, scratch.path_velocity, ddq,
                 scratch.path_values, scratch.path_rates, scratch.path_accelerations);
    const Eigen::VectorXd& gdd = scratch.path_accelerations;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double g = scratch.path_values[i], gd = scratch.path_rates[i];
      const bool was_outside = prepared.edge_slacks[i] < -eps;
      const double B = was_outside ? prepared.edge_values[i] : eps;
      double up = (gd - v) / dt;
      if (t > 0.0) up = std::max(up, 2.0 * (g - B) / (t * t));
      double down = (-v - gd) / dt;
      if (k == segments) {
        if (was_outside) {
          up = std::max(up, (gd + prepared.recovery_rates[i]) / dt);
        } else if (gd > 0.0) {
          up = std::max(up, (gd - std::sqrt(2.0 * end_braking(prepared, i) * std::max(-g, 0.0))) / dt);
        }
      }
      out.upper[i] = std::max(out.upper[i], up);
      out.lower[i] = std::max(out.lower[i], down);
      out.acceleration_upper[i] = std::max(out.acceleration_upper[i], gdd[i] - a);
      out.acceleration_lower[i] = std::max(out.acceleration_lower[i], -a - gdd[i]);
      const double broken = std::max(gdd[i] - a, -a - gdd[i]);
      if (broken > worst) {
        worst = broken;
        out.acceleration_time = t;
      }
    }
  }
}

void linearize_com_path_edge_accelerations(const PreparedComSupportPolygonConstraint& prepared,
                                           const RobotModel& model, rigid_body::Data& data,
                                           const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                           const Eigen::VectorXd& ddq, double t,
                                           ComSupportPolygonScratch& scratch,
                                           Eigen::Ref<Eigen::MatrixXd> rows,
                                           Eigen::Ref<Eigen::VectorXd> bias) {
  // At t the CoM accelerates by J(q_t) ddq + drift(q_t, v_t), v_t = dq + t ddq. The drift is
  // quadratic in the velocity and the CoM Jacobian's derivatives are symmetric (second
  // derivatives of the CoM), so the drift moves with ddq by 2 t dJ(q_t, v_t); q_t moves with
  // ddq by t^2 / 2 only, which is left out.
  const std::string& frame = prepared.constraint.definition.frame_name;
  GeometricCoordinateDifferential& com = scratch.com;
  GeometricCoordinateDifferential& side = scratch.path_side;
  scratch.step = t * dq + (0.5 * t * t) * ddq;
  scratch.q_t.resize(model.nq());
  integrate_displacement(model, q, scratch.step, scratch.q_t);
  scratch.v_t = dq + t * ddq;
  const Eigen::VectorXd& v_t = scratch.v_t;
  evaluate_com_in_frame_differential_at_state(model, data, frame, scratch.q_t, v_t,
                                              scratch.com_differential, com);
  // dJ(q_t, v_t) by central differences along v_t.
  const double h = 1e-6 / std::max(1.0, v_t.norm());
  scratch.q_side.resize(model.nq());
  Eigen::MatrixXd& rate = scratch.path_rate;
  for (const double s : {h, -h}) {
    scratch.step = s * v_t;
    integrate_displacement(model, scratch.q_t, scratch.step, scratch.q_side);
    evaluate_com_in_frame_differential_at_state(model, data, frame, scratch.q_side, v_t,
                                                scratch.com_differential, side);
    if (s > 0.0) {
      rate = side.jacobian.topRows(2);
    } else {
      rate -= side.jacobian.topRows(2);
    }
  }
  rate *= t / h;  // 2 t dJ
  rate += com.jacobian.topRows(2);
  const Eigen::MatrixXd& N = prepared.geometry.normals;
  rows.noalias() = N * rate;
  // The product first: in one expression it would be evaluated into a temporary.
  Eigen::VectorXd& acceleration = scratch.path_com_acceleration;
  acceleration.noalias() = com.jacobian * ddq;
  acceleration += com.drift;
  const Eigen::Vector2d a = acceleration.head<2>();
  if (!rows.allFinite() || !a.allFinite()) {
    throw std::invalid_argument("CoM path acceleration is non-finite");
  }
  bias.noalias() = N * a;
  bias.noalias() -= rows * ddq;
}

}  // namespace soravel::detail
