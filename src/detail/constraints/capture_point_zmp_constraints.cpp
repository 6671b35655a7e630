#include "detail/constraints/capture_point_zmp_constraints.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "detail/constraints/com_support_polygon_constraint.hpp"
#include "detail/constraints/scalar_geometric_steps.hpp"
#include "soravel/differential.hpp"
#include "soravel/rigid_body/com.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

// The mass of the bodies whose centre of mass and momentum the rows use. On a fixed base the
// root body is welded to the world and counts in neither, though get_total_mass() counts it.
double com_bodies_mass(const RobotModel& robot) {
  double mass = 0.0;
  for (std::size_t j = 1; j < robot.model.inertias.size(); ++j) mass += robot.model.inertias[j].mass();
  return mass;
}

using geometric_steps::result;

constexpr const char* kCapturePointLabel = "capture-point acceleration constraint";
constexpr const char* kZmpLabel = "ZMP acceleration constraint";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <typename Family>
Family family_failure(SolverStatus status, std::string message) {
  Family out;
  out.status = static_cast<int>(status);
  out.message = std::move(message);
  return out;
}

// Checks 1 to 3 of both families: identifier, frame name, frame fixed to the root.
bool check_support_frame(const RobotModel& model, const std::string& label,
                         const std::string& source_id, const std::string& frame, int& status,
                         std::string& message) {
  status = static_cast<int>(SolverStatus::INVALID_INPUT);
  if (source_id.empty()) {
    message = std::string(label) + " source_id must not be empty";
    return false;
  }
  const auto l = [&] { return format_name_suffix(label, source_id); };
  if (frame.empty() || (frame != "world" && !model.has_frame(frame))) {
    message = l() + " frame_name must identify world or a robot frame";
    return false;
  }
  if (!is_structurally_fixed_support_frame(model, frame)) {
    message = l() + " support frame must be world or structurally root-fixed; moving frames are "
                  "unsupported";
    return false;
  }
  status = 0;
  return true;
}

Eigen::Matrix3d support_rotation(const RobotModel& model, const std::string& frame) {
  if (frame == "world") return Eigen::Matrix3d::Identity();
  return model.get_frame_pose(frame).rotation();
}

// Slacks d - N p and their minimum (NaN unless all are finite).
void polygon_slacks(const SupportPolygonGeometry& geometry, const Eigen::Vector2d& p,
                    Eigen::VectorXd& slacks, double& min_slack) {
  // The product into the slacks first: the one expression would evaluate it into a temporary.
  slacks.noalias() = geometry.normals * p;
  slacks = geometry.offsets - slacks;
  min_slack = slacks.size() > 0 && slacks.allFinite() ? slacks.minCoeff() : kNaN;
}

// The CoM braking the support polygons in `frame` leave along any direction of their plane:
// each caps the CoM acceleration along every edge normal at its rows' share of its limit and
// brakes its edges at most at its braking. 0 without such a polygon.
double polygon_com_braking(const std::vector<ComSupportPolygonAccelerationConstraint>* polygons,
                           const std::string& frame) {
  if (polygons == nullptr) return 0.0;
  double braking = std::numeric_limits<double>::infinity();
  for (const ComSupportPolygonAccelerationConstraint& p : *polygons) {
    if (p.definition.frame_name != frame) continue;
    braking = std::min(braking, com_polygon_row_braking(p.policy));
  }
  return std::isfinite(braking) && braking > 0.0 ? braking : 0.0;
}

// Under a cap b on the CoM acceleration along an edge normal, a capture point x = g + g'/omega
// (edge coordinates, x <= 0 inside) moves as x' = g' + g''/omega: braking at b it still moves
// out by (g' - b/omega)^2 / (2 b) while the CoM speed toward the edge g' exceeds b/omega, and
// a state past that envelope leaves the polygon whatever the rows do. So each edge row also
// holds the step's end inside the envelope of a reduced braking; a state already past it is
// asked for nearly the whole cap, never more (the plain row still holds where it asks more).
// With u = n . c'' the row's value is k u + n . z0 (z0 the prediction at zero CoM acceleration)
// and the step's end has x = k u + n . z0 - d and g' = n . cd + dt u.
void hold_within_braking(const SupportPolygonGeometry& G, const Eigen::Vector2d& z0,
                         const Eigen::Vector2d& cd, double omega, double dt, double k, double cap,
                         Eigen::VectorXd& upper) {
  constexpr double kAimShare = 0.9;   // the envelope the step aims at, of the cap
  constexpr double kAskShare = 0.99;  // the most braking asked of a state past that envelope
  const double b = kAimShare * cap;
  for (Eigen::Index i = 0; i < G.normals.rows(); ++i) {
    const Eigen::Vector2d n = G.normals.row(i).transpose();
    const double x0 = n.dot(z0) - G.offsets[i];
    const double w0 = n.dot(cd) - b / omega;  // the excess speed at zero CoM acceleration
    const double u_row = -x0 / k;              // where the polygon row alone binds
    if (!std::isfinite(u_row) || !std::isfinite(w0) || !(w0 + dt * u_row > 0.0)) continue;
    // The excess speed w at the step's end on the envelope: x0 + k (w - w0) / dt + w^2/(2b) = 0,
    // whose constant term is negative here.
    const double r = k / dt;
    const double w = b * (std::sqrt(r * r - 2.0 * (x0 - r * w0) / b) - r);
    const double u = (w - w0) / dt;
    if (!std::isfinite(u)) continue;
    const double bound = u >= -kAskShare * cap ? G.offsets[i] - 0.5 * w * w / b
                                               : G.offsets[i] + x0 - k * kAskShare * cap;
    upper[i] = std::min(upper[i], bound);
  }
}

}  // namespace

std::string capture_point_constraint_label(const std::string& source_id) {
  return format_name_suffix(kCapturePointLabel, source_id);
}

std::string zmp_constraint_label(const std::string& source_id) {
  return format_name_suffix(kZmpLabel, source_id);
}

PreparedCapturePointConstraints prepare_capture_point_constraints(
    const RobotModel& model, const std::vector<CapturePointAccelerationConstraint>& constraints,
    SourceIdRegistry& registry, double dt) {
  PreparedCapturePointConstraints out;
  CapturePointPreparationScratch scratch;
  prepare_capture_point_constraints(model, constraints, registry, dt, out, scratch);
  return out;
}

void prepare_capture_point_constraints(
    const RobotModel& model, const std::vector<CapturePointAccelerationConstraint>& constraints,
    SourceIdRegistry& registry, double dt, PreparedCapturePointConstraints& out,
    CapturePointPreparationScratch& scratch,
    const std::vector<ComSupportPolygonAccelerationConstraint>* polygons) {
  static const std::string kLabel = kCapturePointLabel;  // built once, not at every solve
  out.status = 0;
  out.message.clear();
  out.row_count = 0;
  const auto failure = [&](SolverStatus status, std::string message) {
    out.status = static_cast<int>(status);
    out.message = std::move(message);
    out.row_count = 0;
    out.rows.clear();
    out.constraints.clear();
  };
  // Entry j is written over the kept entry j; a polygon the kept entry was prepared from keeps
  // its geometry.
  if (out.constraints.size() > constraints.size()) out.constraints.resize(constraints.size());
  out.rows.resize(constraints.size());
  const Eigen::Index nv = model.nv();
  for (std::size_t j = 0; j < constraints.size(); ++j) {
    const CapturePointAccelerationConstraint& c = constraints[j];
    int status = 0;
    std::string& message = out.message;
    const std::string& frame = c.definition.frame_name;
    if (!check_support_frame(model, kLabel, c.source_id, frame, status, message)) {
      return failure(static_cast<SolverStatus>(status), std::move(message));
    }
    const auto l = [&] { return capture_point_constraint_label(c.source_id); };
    if (c.omega && !(std::isfinite(*c.omega) && *c.omega > 0.0)) {
      return failure(SolverStatus::INVALID_INPUT, l() + " omega must be positive when provided");
    }
    if (!registry.insert(c.source_id).second) {
      return failure(SolverStatus::INVALID_INPUT, duplicate_source_id_message(c.source_id));
    }
    const bool kept = j < out.constraints.size() &&
                      same_support_polygon_geometry(out.constraints[j].constraint.definition,
                                                    c.definition);
    if (!kept) {
      SupportPolygonGeometryResult geometry =
          prepare_support_polygon_geometry(c.definition, kLabel, c.source_id);
      if (geometry.status != 0) {
        return failure(static_cast<SolverStatus>(geometry.status), std::move(geometry.message));
      }
      if (j == out.constraints.size()) out.constraints.emplace_back();
      out.constraints[j].geometry = std::move(geometry.geometry);
    }
    PreparedCapturePointConstraint& prepared = out.constraints[j];
    GeometricCoordinateDifferential& com = scratch.com;
    try {
      evaluate_com_in_frame_differential(model, frame, scratch.com_scratch, com);
    } catch (const std::exception& e) {
      return failure(SolverStatus::NUMERICAL_ERROR,
                     l() + " current CoM evaluation failed: " + e.what());
    }
    if (com.value.size() != 3 || com.rate.size() != 3 || com.drift.size() != 3 ||
        com.jacobian.rows() != 3 || com.jacobian.cols() != nv || !com.value.allFinite() ||
        !com.rate.allFinite() || !com.drift.allFinite() || !com.jacobian.allFinite()) {
      return failure(SolverStatus::NUMERICAL_ERROR, l() + " produced non-finite CoM dynamics");
    }
    double omega = 0.0;
    if (c.omega) {
      omega = *c.omega;
    } else {
      const double h = com.value[2];
      const Eigen::Vector3d g = model.get_gravity();
      const double gz =
          frame == "world" ? g[2] : (support_rotation(model, frame).transpose() * g)[2];
      if (!std::isfinite(h) || !std::isfinite(gz) || !(h > 0.0) || !(gz < 0.0)) {
        return failure(SolverStatus::INVALID_INPUT,
                       l() + " cannot derive omega from nonpositive support-frame CoM "
                             "height or non-downward gravity");
      }
      const double w = -gz / h;
      if (!std::isfinite(w) || !(w > 0.0)) {
        return failure(SolverStatus::INVALID_INPUT, l() + " derived omega is not positive");
      }
      omega = std::sqrt(w);
    }
    const double k = (0.5 * dt) * dt + dt / omega;
    const Eigen::Vector2d c_xy = com.value.head<2>();
    const Eigen::Vector2d cd_xy = com.rate.head<2>();
    const Eigen::Vector2d Z = ((dt * cd_xy + c_xy) + cd_xy / omega) + k * com.drift.head<2>();
    const SupportPolygonGeometry& G = prepared.geometry;
    const Eigen::Index m = G.normals.rows();

    AffineAccelerationConstraint& rows = prepared.rows;
    rows.source_id = c.source_id;
    rows.coefficient_matrix.noalias() = (k * G.normals) * com.jacobian.topRows(2);
    rows.affine_bias.noalias() = G.normals * Z;
    rows.lower_bounds.setConstant(m, -1.0);
    rows.upper_bounds = G.offsets;
    rows.lower_bound_active.assign(static_cast<std::size_t>(m), false);
    rows.upper_bound_active.clear();
    const double braking = polygon_com_braking(polygons, frame);
    if (dt > 0.0 && braking > 0.0) {
      hold_within_braking(G, c_xy + dt * cd_xy + cd_xy / omega, cd_xy, omega, dt, k, braking,
                          rows.upper_bounds);
    }
    if (!rows.coefficient_matrix.allFinite() || !rows.affine_bias.allFinite()) {
      return failure(SolverStatus::NUMERICAL_ERROR, l() + " produced non-finite affine rows");
    }
    out.row_count += static_cast<std::size_t>(m);
    out.rows[j] = rows;
    prepared.constraint = c;
    prepared.frozen_omega = omega;
  }
}

ScalarGeometricConstraintResult validate_capture_point_constraint_acceptance(
    const PreparedCapturePointConstraint& prepared, const RobotModel& model,
    const Eigen::VectorXd& q_next, const Eigen::VectorXd& dq_next,
    CapturePointAccelerationDiagnostics* diagnostics, std::optional<rigid_body::Data>* workspace) {
  const auto l = [&] { return capture_point_constraint_label(prepared.constraint.source_id); };
  // Only the position and velocity of the centre of mass are read.
  Eigen::Vector3d c;
  Eigen::Vector3d cd;
  try {
    std::optional<rigid_body::Data> local;
    rigid_body::Data& data = reusable_workspace(model, workspace != nullptr ? *workspace : local);
    const rigid_body::Model& m = model.model;
    if (q_next.size() != m.nq || dq_next.size() != m.nv || !q_next.allFinite() ||
        !dq_next.allFinite()) {
      throw std::invalid_argument("CoM explicit-state inputs are inconsistent");
    }
    rigid_body::center_of_mass(m, data, q_next, dq_next);
    const std::string& frame = prepared.constraint.definition.frame_name;
    SE3 support = SE3::Identity();
    if (frame != "world") {
      // The frame the model's own queries resolve the name to, as the preparation does.
      const rigid_body::FrameIndex index =
          model.has_frame(frame) ? static_cast<rigid_body::FrameIndex>(model.get_frame_id(frame))
                                 : static_cast<rigid_body::FrameIndex>(m.frames.size());
      if (index >= m.frames.size()) throw std::invalid_argument("CoM support frame not found");
      support = data.oMi[m.frames[index].parent_joint] * m.frames[index].placement;
    }
    if (!data.com.allFinite() || !data.vcom.allFinite()) {
      throw std::invalid_argument("CoM differential inputs are inconsistent");
    }
    const Eigen::Matrix3d Rt = support.rotation().transpose();
    c = Rt * (data.com - support.translation());
    cd = Rt * data.vcom;
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  l() + " accepted capture-point evaluation failed: " + e.what());
  }
  const double omega = prepared.frozen_omega;
  if (!c.allFinite() || !cd.allFinite() || !std::isfinite(omega) || !(omega > 0.0)) {
    return result(SolverStatus::NUMERICAL_ERROR, l() + " accepted capture-point state is non-finite");
  }
  const Eigen::Vector2d p = c.head<2>() + cd.head<2>() / omega;
  const bool inside = p.allFinite() && prepared.geometry.contains(p);
  if (diagnostics) {
    diagnostics->source_id = prepared.constraint.source_id;
    diagnostics->predicted_point_xy = p;
    polygon_slacks(prepared.geometry, p, diagnostics->half_plane_slacks, diagnostics->min_slack);
    diagnostics->frozen_omega = omega;
    diagnostics->postvalidated = inside;
  }
  if (!inside) {
    return result(SolverStatus::NUMERICAL_ERROR, l() + " accepted capture point violates support polygon");
  }
  return {};
}

SupportFrameCentroidalDynamics evaluate_centroidal_dynamics_at_state(
    const RobotModel& model, const ZmpAccelerationConstraint& constraint,
    const std::optional<Eigen::VectorXd>& q, const std::optional<Eigen::VectorXd>& v,
    rigid_body::Data* workspace) {
  const std::string& frame = constraint.definition.frame_name;
  const bool at_state = q.has_value() && v.has_value();
  const Eigen::MatrixXd A =
      at_state ? model.compute_centroidal_momentum_matrix(*q, *v) : model.get_centroidal_momentum_matrix();
  const Eigen::VectorXd b = at_state ? model.compute_centroidal_momentum_matrix_bias(*q, *v)
                                     : model.get_centroidal_momentum_matrix_bias();
  if (A.rows() != 6 || b.size() != 6) {
    throw std::invalid_argument("centroidal momentum matrix must have six rows");
  }
  const Eigen::Matrix3d Rt = support_rotation(model, frame).transpose();
  SupportFrameCentroidalDynamics out;
  out.centroidal_matrix.resize(6, A.cols());
  out.centroidal_matrix.topRows(3).noalias() = Rt * A.topRows(3);
  out.centroidal_matrix.bottomRows(3).noalias() = Rt * A.bottomRows(3);
  out.centroidal_bias.head<3>() = Rt * b.head<3>();
  out.centroidal_bias.tail<3>() = Rt * b.tail<3>();
  if (!at_state) {
    out.com_position = evaluate_com_in_frame_differential(model, frame).value.head<3>();
  } else if (workspace != nullptr) {
    out.com_position =
        evaluate_com_in_frame_differential_at_state(model, *workspace, frame, *q, *v).value.head<3>();
  } else {
    out.com_position = evaluate_com_in_frame_differential_at_state(model, frame, *q, *v).value.head<3>();
  }
  out.gravity = Rt * model.get_gravity();
  return out;
}

namespace {

// The force gate f_z >= fz_min, then per half-plane (n . p - d) f_z <= 0, where p is the ZMP of
// the momentum rate A qdd + b at the state that d describes.
AffineAccelerationConstraint zmp_rows(const ZmpAccelerationConstraint& c,
                                      const SupportPolygonGeometry& G,
                                      const SupportFrameCentroidalDynamics& d, double M) {
  const Eigen::MatrixXd& A = d.centroidal_matrix;
  const auto& b = d.centroidal_bias;
  const Eigen::Vector3d beta = b.head<3>() - M * d.gravity;
  const Eigen::Vector3d& cm = d.com_position;
  const Eigen::Index m = G.normals.rows();
  AffineAccelerationConstraint rows;
  rows.source_id = c.source_id;
  rows.coefficient_matrix.resize(m + 1, A.cols());
  rows.affine_bias.resize(m + 1);
  rows.lower_bounds = Eigen::VectorXd::Constant(m + 1, -1.0);
  rows.upper_bounds = Eigen::VectorXd::Zero(m + 1);
  rows.coefficient_matrix.row(0) = A.row(2);
  rows.affine_bias[0] = beta[2];
  rows.lower_bounds[0] = c.fz_min;
  for (Eigen::Index i = 1; i <= m; ++i) {
    const double nx = G.normals(i - 1, 0);
    const double ny = G.normals(i - 1, 1);
    const double s = nx * cm.x() + ny * cm.y() - G.offsets[i - 1];
    rows.coefficient_matrix.row(i) = s * A.row(2) - nx * A.row(4) - (cm.z() * nx) * A.row(0) +
                                     ny * A.row(3) - (cm.z() * ny) * A.row(1);
    rows.affine_bias[i] =
        s * beta[2] - nx * b[4] - (cm.z() * nx) * beta[0] + ny * b[3] - (cm.z() * ny) * beta[1];
  }
  rows.lower_bound_active.assign(static_cast<std::size_t>(m + 1), false);
  rows.upper_bound_active.assign(static_cast<std::size_t>(m + 1), true);
  rows.lower_bound_active[0] = true;
  rows.upper_bound_active[0] = false;
  return rows;
}

}  // namespace

PreparedZmpConstraints prepare_zmp_constraints(const RobotModel& model,
                                               const std::vector<ZmpAccelerationConstraint>& constraints,
                                               SourceIdRegistry& registry, double dt,
                                               std::optional<rigid_body::Data>* workspace) {
  using Out = PreparedZmpConstraints;
  Out out;
  out.rows.reserve(constraints.size());
  out.constraints.reserve(constraints.size());
  const Eigen::Index nv = model.nv();
  for (const ZmpAccelerationConstraint& c : constraints) {
    int status = 0;
    std::string message;
    if (!check_support_frame(model, kZmpLabel, c.source_id, c.definition.frame_name, status, message)) {
      return family_failure<Out>(static_cast<SolverStatus>(status), std::move(message));
    }
    const auto l = [&] { return zmp_constraint_label(c.source_id); };
    if (!(std::isfinite(c.fz_min) && c.fz_min > 0.0)) {
      return family_failure<Out>(SolverStatus::INVALID_INPUT, l() + " fz_min must be positive");
    }
    if (!registry.insert(c.source_id).second) {
      return family_failure<Out>(SolverStatus::INVALID_INPUT, duplicate_source_id_message(c.source_id));
    }
    SupportPolygonGeometryResult geometry =
        prepare_support_polygon_geometry(c.definition, kZmpLabel, c.source_id);
    if (geometry.status != 0) {
      return family_failure<Out>(static_cast<SolverStatus>(geometry.status), std::move(geometry.message));
    }
    SupportFrameCentroidalDynamics d;
    try {
      d = evaluate_centroidal_dynamics_at_state(model, c, std::nullopt, std::nullopt);
    } catch (const std::exception& e) {
      return family_failure<Out>(SolverStatus::NUMERICAL_ERROR,
                                 l() + " centroidal-rate evaluation failed: " + e.what());
    }
    if (d.centroidal_matrix.cols() != nv || !d.centroidal_matrix.allFinite() ||
        !d.centroidal_bias.allFinite() || !d.com_position.allFinite() || !d.gravity.allFinite()) {
      return family_failure<Out>(SolverStatus::NUMERICAL_ERROR,
                                 l() + " produced non-finite centroidal-rate rows");
    }
    const double M = com_bodies_mass(model);
    AffineAccelerationConstraint rows = zmp_rows(c, geometry.geometry, d, M);
    if (dt > 0.0) {
      // The acceptance holds the ZMP of the step's end, where the momentum rate of fast limbs
      // differs much from that of its start: the same rows at (q (+) dt dq, dq), with the
      // matrix 3 A_e - 2 A = A_e + 2 dt dA, which adds the bias's share of the velocity change
      // dt ddq to first order for the force (for the moment as far as it is symmetric).
      try {
        const Eigen::VectorXd& q0 = model.get_current_configuration();
        const Eigen::VectorXd& v0 = model.get_current_velocity();
        const Eigen::VectorXd q_end = model.integrate(q0, dt * v0, 1.0);
        std::optional<rigid_body::Data> local;
        rigid_body::Data& data = reusable_workspace(model, workspace != nullptr ? *workspace : local);
        SupportFrameCentroidalDynamics e =
            evaluate_centroidal_dynamics_at_state(model, c, q_end, v0, &data);
        e.centroidal_matrix = 3.0 * e.centroidal_matrix - 2.0 * d.centroidal_matrix;
        const AffineAccelerationConstraint end = zmp_rows(c, geometry.geometry, e, M);
        const Eigen::Index k = rows.coefficient_matrix.rows();
        rows.coefficient_matrix.conservativeResize(2 * k, nv);
        rows.coefficient_matrix.bottomRows(k) = end.coefficient_matrix;
        for (Eigen::VectorXd* x : {&rows.affine_bias, &rows.lower_bounds, &rows.upper_bounds}) {
          x->conservativeResize(2 * k);
        }
        rows.affine_bias.tail(k) = end.affine_bias;
        rows.lower_bounds.tail(k) = end.lower_bounds;
        rows.upper_bounds.tail(k) = end.upper_bounds;
        rows.lower_bound_active.insert(rows.lower_bound_active.end(), end.lower_bound_active.begin(),
                                       end.lower_bound_active.end());
        rows.upper_bound_active.insert(rows.upper_bound_active.end(), end.upper_bound_active.begin(),
                                       end.upper_bound_active.end());
      } catch (const std::exception& ex) {
        return family_failure<Out>(SolverStatus::NUMERICAL_ERROR,
                                   l() + " step-end centroidal-rate evaluation failed: " + ex.what());
      }
    }
    if (!rows.coefficient_matrix.allFinite() || !rows.affine_bias.allFinite()) {
      return family_failure<Out>(SolverStatus::NUMERICAL_ERROR, l() + " produced non-finite ZMP rows");
    }
    out.row_count += static_cast<std::size_t>(rows.coefficient_matrix.rows());
    out.rows.push_back(rows);
    out.constraints.push_back(PreparedZmpConstraint{c, std::move(geometry.geometry), std::move(rows)});
  }
  return out;
}

void fill_zmp_acceptance_diagnostics(const PreparedZmpConstraint& prepared,
                                     const Eigen::Vector2d& p, bool postvalidated,
                                     ZmpAccelerationDiagnostics* diagnostics, double fz) {
  diagnostics->source_id = prepared.constraint.source_id;
  diagnostics->predicted_point_xy = p;
  polygon_slacks(prepared.geometry, p, diagnostics->half_plane_slacks, diagnostics->min_slack);
  diagnostics->force_z = fz;
  diagnostics->postvalidated = postvalidated;
}

ScalarGeometricConstraintResult validate_zmp_constraint_acceptance(
    const PreparedZmpConstraint& prepared, const RobotModel& model, const Eigen::VectorXd& q_next,
    const Eigen::VectorXd& dq_next, const Eigen::VectorXd& ddq,
    ZmpAccelerationDiagnostics* diagnostics, std::optional<rigid_body::Data>* workspace) {
  const auto l = [&] { return zmp_constraint_label(prepared.constraint.source_id); };
  SupportFrameCentroidalDynamics d;
  try {
    std::optional<rigid_body::Data> local;
    rigid_body::Data& data = reusable_workspace(model, workspace != nullptr ? *workspace : local);
    d = evaluate_centroidal_dynamics_at_state(model, prepared.constraint, q_next, dq_next, &data);
  } catch (const std::exception& e) {
    return result(SolverStatus::NUMERICAL_ERROR, l() + " accepted ZMP evaluation failed: " + e.what());
  }
  if (ddq.size() != d.centroidal_matrix.cols() || !ddq.allFinite() ||
      !d.centroidal_matrix.allFinite() || !d.centroidal_bias.allFinite() ||
      !d.com_position.allFinite() || !d.gravity.allFinite()) {
    return result(SolverStatus::NUMERICAL_ERROR, l() + " accepted ZMP state is non-finite");
  }
  const double M = com_bodies_mass(model);
  const Eigen::Matrix<double, 6, 1> hd = d.centroidal_matrix * ddq + d.centroidal_bias;
  const Eigen::Vector3d f = hd.head<3>() - M * d.gravity;
  const Eigen::Vector3d kd = hd.tail<3>();
  const Eigen::Vector3d& c = d.com_position;
  const Eigen::Vector2d p(c.x() - (c.z() * f.x() + kd.y()) / f.z(),
                          c.y() + (kd.x() - c.z() * f.y()) / f.z());
  const double fz_min = prepared.constraint.fz_min;
  if (!std::isfinite(f.z()) || f.z() < fz_min - geometric_steps::tol(fz_min, f.z())) {
    if (diagnostics) fill_zmp_acceptance_diagnostics(prepared, p, false, diagnostics, f.z());
    return result(SolverStatus::NUMERICAL_ERROR, l() + " accepted ZMP vertical force is below fz_min");
  }
  const bool inside = p.allFinite() && prepared.geometry.contains(p);
  if (diagnostics) fill_zmp_acceptance_diagnostics(prepared, p, inside, diagnostics, f.z());
  if (!inside) return result(SolverStatus::NUMERICAL_ERROR, l() + " accepted ZMP violates support polygon");
  return {};
}

}  // namespace soravel::detail
