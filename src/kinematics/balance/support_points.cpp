// Capture point and velocity ZMP of the velocity solve: a point of the support plane that the
// commanded joint velocity moves, kept inside a support polygon, one row per polygon edge.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "detail/constraints/support_polygon.hpp"
#include "kinematics/balance/balance_rows.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/rigid_body/centroidal.hpp"

namespace soravel {

namespace detail {

// One row of zero coefficients bounded below by 1 and above by 0: since 0 times any velocity is 0,
// no dq can satisfy it. The compute methods return it when a balance constraint is set but cannot
// be evaluated, because an empty optional would mean no constraint at all.
VelocityConstraintRows blocking_balance_row(int nv) {
  VelocityConstraintRows rows;
  rows.C = Eigen::MatrixXd::Zero(1, nv);
  rows.lower = Eigen::VectorXd::Constant(1, 1.0);
  rows.upper = Eigen::VectorXd::Constant(1, 0.0);
  rows.row_tags = {1};
  return rows;
}

// Decides from the frame Jacobian at the robot's current configuration: a norm above 1e-10 means
// some joint moves the frame there, and the result is empty. Callers must turn that into a
// blocking row. World returns first because it needs no frame lookup.
std::optional<SE3> fixed_support_frame_pose(const RobotModel& robot,
                                            const std::string& frame_name) {
  if (frame_name == "world") return SE3::Identity();
  const Eigen::MatrixXd J =
      robot.get_frame_jacobian(frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED);
  if (J.norm() > 1e-10) return std::nullopt;
  return robot.get_frame_pose(frame_name);
}

// Reads the placement stored in the model, so the pose is independent of the robot's current
// configuration and suits the evaluate methods, which take their own q. It holds only for world or
// a frame attached directly to the universe; the configure methods check the frame beforehand.
SE3 root_fixed_support_frame_pose(const RobotModel& robot, const std::string& frame_name) {
  if (frame_name == "world") return SE3::Identity();
  // On the universe joint, whose frame is the world's.
  return robot.model.frames[robot.get_frame_id(frame_name)].placement;
}

// Refreshes the centroidal quantities for q_in, and the velocity bias too when v_in is given.
// Repeated calls with the same state return at once. A result computed with a velocity also serves
// a later request without one at the same q, but not the other way round.
void BalanceScratch::evaluate(const rigid_body::Model& model, const Eigen::VectorXd& q_in,
                              const Eigen::VectorXd* v_in) {
  // Sizes are compared before values because Eigen's vector comparison requires equal sizes.
  const bool same_q = valid && q.size() == q_in.size() && q == q_in;
  if (same_q && (v_in == nullptr || (v.size() == v_in->size() && v == *v_in))) return;
  // Cleared before the computation and set again only at the end, so an exception midway cannot
  // leave half-updated data marked as current.
  valid = false;
  if (v_in != nullptr) {
    // The bias is the map's time variation times the velocity: the momentum rate that remains when
    // the joint velocity does not change.
    bias.noalias() = rigid_body::centroidal_map_time_variation(model, data, q_in, *v_in) * *v_in;
    v = *v_in;
  } else {
    rigid_body::centroidal_map(model, data, q_in);
    // An empty v records that bias does not belong to this q, so the next request with a velocity
    // recomputes it.
    v.resize(0);
  }
  q = q_in;
  valid = true;
}

// Picks the pendulum frequency by priority: a positive configured omega, then a positive
// configured height, then the CoM height measured along the support frame's z axis. From a height
// h it is sqrt(|g| / h): with gravity -9.81 and h = 1.09 the ratio is 9 and omega is 3. The result
// is empty when no usable height exists.
std::optional<double> capture_point_frequency(const SupportPointConstraintConfig& config,
                                              double com_height) {
  if (config.omega > 0.0) return config.omega;
  const double g = std::abs(config.gravity_z);
  double omega;
  if (config.height > 0.0) {
    omega = std::sqrt(g / config.height);
  } else if (std::isfinite(com_height) && com_height > 0.0) {
    omega = std::sqrt(g / com_height);
  } else {
    return std::nullopt;
  }
  // A tiny height can overflow the quotient to infinity, and callers divide by omega, so only a
  // finite positive value may leave here.
  if (!(std::isfinite(omega) && omega > 0.0)) return std::nullopt;
  return omega;
}

}  // namespace detail

namespace {

// The mass of the bodies whose centre of mass and momentum the rows use: a root body welded to
// the world (fixed base) counts in neither, though get_total_mass() counts it.
double com_bodies_mass(const RobotModel& robot) {
  double mass = 0.0;
  for (std::size_t j = 1; j < robot.model.inertias.size(); ++j) mass += robot.model.inertias[j].mass();
  return mass;
}

using detail::kOpenBalanceBound;

bool engaged(const std::optional<detail::SupportPointConstraintConfig>& config) {
  return config && config->enabled;
}

// Geometry of a support-point constraint, refused with the geometry's own message.
detail::SupportPolygonGeometry prepare_support_geometry(const Eigen::MatrixXd& support_polygon,
                                                        double margin, const char* label) {
  // The proximity fraction keeps its default here: both callers store only the normals and offsets
  // of the result.
  ComSupportPolygonConstraintDefinition definition;
  definition.support_polygon = support_polygon;
  definition.margin = margin;
  detail::SupportPolygonGeometryResult prepared =
      detail::prepare_support_polygon_geometry(definition, label, "ik");
  if (prepared.status != 0) throw std::invalid_argument(prepared.message);
  return std::move(prepared.geometry);
}

// phi_i of one half-plane for the wrench rows W (rows 0-2 the support force F, rows 3-5 the
// torque T about the CoM, support-frame axes): phi_i <= 0 puts the ZMP inside the half-plane
// while F_z > 0.
template <typename Wrench>
auto zmp_half_plane(double nx, double ny, double b, const Eigen::Vector3d& c, const Wrench& W) {
  // This is (n . p - b) * F_z with the ZMP p written out, which removes the division and leaves an
  // expression linear in the wrench. With n = (1, 0), b = 0.1, c = (0, 0, 1), F = (10, 0, 100) and
  // no torque, p_x is -0.1 and the result is -10 - 10 = -20. The returned Eigen expression still
  // refers to W, so use it in the same statement.
  return nx * (c.x() * W.row(2) - W.row(4) - c.z() * W.row(0)) +
         ny * (c.y() * W.row(2) + W.row(3) - c.z() * W.row(1)) - b * W.row(2);
}

}  // namespace

// Created on first use and shared by the ZMP rows and both explicit-state evaluations, const ones
// included. A caller must finish reading its results before another evaluate() with a different
// state overwrites them.
detail::BalanceScratch& KinematicsSolver::balance_scratch() const {
  if (!balance_scratch_) balance_scratch_ = std::make_shared<detail::BalanceScratch>(robot_->model);
  return *balance_scratch_;
}

// --- capture point ---

void KinematicsSolver::configure_capture_point_constraint(const Eigen::MatrixXd& support_polygon,
                                                          double margin,
                                                          const std::string& frame_name,
                                                          double height, double omega,
                                                          double gravity_z) {
  const RobotModel& robot = *robot_;
  // Checked before the fixed-frame test so that an unknown name gets its own message.
  if (frame_name != "world" && !robot.has_frame(frame_name))
    throw std::invalid_argument("unknown capture-point support frame: " + frame_name);
  if (!detail::is_structurally_fixed_support_frame(robot, frame_name))
    throw std::invalid_argument(
        "capture-point support frame must be world or structurally root-fixed");
  detail::SupportPolygonGeometry geometry =
      prepare_support_geometry(support_polygon, margin, "capture-point");
  if (!(std::isfinite(gravity_z) && gravity_z < 0.0 && std::isfinite(omega) &&
        std::isfinite(height)))
    throw std::invalid_argument(
        "capture-point omega and height must be finite and gravity_z must be finite and negative");
  // Without a positive omega the height decides: a positive one is used as given, a negative one
  // asks for the measured CoM height at solve time, and exactly zero is refused.
  if (omega <= 0.0 && height == 0.0)
    throw std::invalid_argument(
        "capture-point height must be positive when provided as an override");

  // Filled locally and moved into place last, so a call that throws above leaves the previous
  // constraint in force.
  SupportPointConstraintConfig config;
  config.enabled = true;
  config.support_polygon = support_polygon;
  config.margin = margin;
  config.frame_name = frame_name;
  config.height = height;
  config.omega = omega;
  config.gravity_z = gravity_z;
  config.normals = std::move(geometry.normals);
  config.offsets = std::move(geometry.offsets);
  capture_point_constraint = std::move(config);
}

void KinematicsSolver::clear_capture_point_constraint() { capture_point_constraint.reset(); }

// The capture point is c + c_rate / omega, with c_rate = Js * dq, so each edge n . p <= b becomes
// (n . Js / omega) dq <= b - n . c. With omega = 3 and the CoM 0.05 inside an edge, the speed
// toward it may reach 0.15. A CoM beyond the edge makes the bound negative and demands motion
// back. Uses the robot's current kinematics and no step length.
std::optional<VelocityConstraintRows> KinematicsSolver::compute_capture_point_constraint() {
  if (!engaged(capture_point_constraint)) return std::nullopt;
  const SupportPointConstraintConfig& config = *capture_point_constraint;
  const RobotModel& robot = *robot_;
  const int nv = robot.nv();
  const std::optional<SE3> support = detail::fixed_support_frame_pose(robot, config.frame_name);
  if (!support) return detail::blocking_balance_row(nv);
  const Eigen::Matrix3d RT = support->rotation().transpose();
  const Eigen::Vector3d c = RT * (robot.get_com_position() - support->translation());
  const std::optional<double> omega = detail::capture_point_frequency(config, c.z());
  if (!omega) return detail::blocking_balance_row(nv);

  // The support frame does not move, so rotating the CoM Jacobian into its axes is enough and no
  // frame velocity is subtracted. The first two rows lie in the support plane.
  const Eigen::MatrixXd Js = (RT * robot.get_com_jacobian()).topRows(2);
  const Eigen::Index m = config.normals.rows();
  VelocityConstraintRows rows;
  rows.C = config.normals * Js / *omega;
  // Each edge limits motion outward only, so the lower side stays open.
  rows.lower = Eigen::VectorXd::Constant(m, -kOpenBalanceBound);
  rows.upper = config.offsets - config.normals * c.head<2>();
  rows.row_tags.assign(static_cast<std::size_t>(m), 0);
  return rows;
}

// Computes the capture point for an explicit q and dq, leaving the robot's own state unread. Input
// problems and exceptions are reported through the status. A negative slack does not change the
// status, so the caller has to inspect the slacks.
SupportPointEvaluation KinematicsSolver::evaluate_capture_point_constraint(
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq) const {
  SupportPointEvaluation out;
  const RobotModel& robot = *robot_;
  // Returns a copy of out as filled so far, so values set before a failure reach the caller
  // together with the status.
  const auto fail = [&out](SolverStatus status, std::string message) {
    out.status = status;
    out.message = std::move(message);
    return out;
  };
  if (q.size() != robot.nq() || dq.size() != robot.nv())
    return fail(SolverStatus::INVALID_INPUT, "q/dq size mismatch");
  if (!q.allFinite() || !dq.allFinite())
    return fail(SolverStatus::NON_FINITE_INPUT, "q/dq contains non-finite values");
  if (!engaged(capture_point_constraint))
    return fail(SolverStatus::INVALID_INPUT, "capture-point constraint is not configured");
  const SupportPointConstraintConfig& config = *capture_point_constraint;

  // The CoM velocity is the linear momentum over the mass; the support frame is fixed to the
  // root, so its pose does not depend on q.
  Eigen::Vector3d c, c_rate;
  try {
    detail::BalanceScratch& scratch = balance_scratch();
    // No velocity is passed since only the map and the CoM are needed; a scratch already filled
    // for this q by a ZMP call is reused.
    scratch.evaluate(robot.model, q, nullptr);
    const SE3 support = detail::root_fixed_support_frame_pose(robot, config.frame_name);
    const Eigen::Matrix3d RT = support.rotation().transpose();
    c = RT * (scratch.com() - support.translation());
    c_rate = RT * (scratch.Ag().topRows<3>() * dq) / scratch.data.mass;
    // Thrown inside the try block on purpose of reporting: the handler below turns it into
    // NUMERICAL_ERROR like any other exception.
    if (!c.allFinite() || !c_rate.allFinite())
      throw std::invalid_argument("CoM explicit-state quantities are not finite");
  } catch (const std::exception& e) {
    return fail(SolverStatus::NUMERICAL_ERROR,
                std::string("capture-point explicit-state evaluation failed: ") + e.what());
  }
  const std::optional<double> omega = detail::capture_point_frequency(config, c.z());
  if (!omega)
    return fail(SolverStatus::INVALID_INPUT,
                "capture-point omega cannot be derived from support-frame CoM height");
  out.point = c.head<2>() + c_rate.head<2>() / *omega;
  // Slack is the distance inside each margin-adjusted edge when the normals have unit length, and
  // is negative beyond it.
  out.slacks = config.offsets - config.normals * out.point;
  return out;
}

// --- velocity ZMP ---

void KinematicsSolver::configure_velocity_zmp_constraint(const Eigen::MatrixXd& support_polygon,
                                                         double margin,
                                                         const std::string& frame_name,
                                                         double fz_min, double gravity_z) {
  const RobotModel& robot = *robot_;
  if (frame_name != "world" && !robot.has_frame(frame_name))
    throw std::invalid_argument("unknown velocity-ZMP support frame: " + frame_name);
  if (!detail::is_structurally_fixed_support_frame(robot, frame_name))
    throw std::invalid_argument(
        "velocity-ZMP support frame must be world or structurally root-fixed");
  // A strictly positive fz_min matters beyond contact itself: the edge rows are multiplied by F_z
  // and keep their meaning only while it is positive.
  if (!(std::isfinite(fz_min) && fz_min > 0.0 && std::isfinite(gravity_z) && gravity_z < 0.0))
    throw std::invalid_argument(
        "velocity-ZMP fz_min must be positive and gravity_z must be finite and negative");
  detail::SupportPolygonGeometry geometry =
      prepare_support_geometry(support_polygon, margin, "velocity-ZMP");

  SupportPointConstraintConfig config;
  config.enabled = true;
  config.support_polygon = support_polygon;
  config.margin = margin;
  config.frame_name = frame_name;
  // Negative height and omega mark both as not given; the ZMP rows and evaluation do not read
  // them.
  config.height = -1.0;
  config.omega = -1.0;
  config.gravity_z = gravity_z;
  config.fz_min = fz_min;
  config.normals = std::move(geometry.normals);
  config.offsets = std::move(geometry.offsets);
  velocity_zmp_constraint = std::move(config);
}

void KinematicsSolver::clear_velocity_zmp_constraint() { velocity_zmp_constraint.reset(); }

std::optional<VelocityConstraintRows> KinematicsSolver::compute_velocity_zmp_constraint(
    const Eigen::VectorXd& current_dq) {
  return compute_velocity_zmp_constraint(current_dq, dt_);
}

// Writes the support wrench as G * dq + g0, linear in the commanded velocity, then turns each
// polygon edge into one row and adds a last row for the least vertical force. The step must match
// the one used in the later evaluation, since the same velocity change over a shorter step needs a
// larger force.
std::optional<VelocityConstraintRows> KinematicsSolver::compute_velocity_zmp_constraint(
    const Eigen::VectorXd& current_dq, double step) {
  if (!engaged(velocity_zmp_constraint)) return std::nullopt;
  const SupportPointConstraintConfig& config = *velocity_zmp_constraint;
  const RobotModel& robot = *robot_;
  const int nv = robot.nv();
  const std::optional<SE3> support = detail::fixed_support_frame_pose(robot, config.frame_name);
  if (!support) return detail::blocking_balance_row(nv);
  // The size test comes first, and a bad measured velocity blocks the solve because the momentum
  // change cannot be formed without it.
  if (current_dq.size() != nv || !current_dq.allFinite()) return detail::blocking_balance_row(nv);
  const Eigen::Matrix3d RT = support->rotation().transpose();
  detail::BalanceScratch& scratch = balance_scratch();
  scratch.evaluate(robot.model, robot.get_current_configuration(), &current_dq);

  // Momentum rate over the step: A (dq - dq0) / step + a, in the support frame's axes.
  const double u = std::isfinite(step) && step > 0.0 ? step : std::max(1e-6, dt_);
  Eigen::Matrix<double, 6, Eigen::Dynamic> A(6, nv);
  A.topRows<3>().noalias() = RT * scratch.Ag().topRows<3>();
  A.bottomRows<3>().noalias() = RT * scratch.Ag().bottomRows<3>();
  Eigen::Matrix<double, 6, 1> a;
  a.head<3>() = RT * scratch.bias.head<3>();
  a.tail<3>() = RT * scratch.bias.tail<3>();
  const Eigen::Matrix<double, 6, 1> h = A * current_dq;
  const Eigen::Matrix<double, 6, Eigen::Dynamic> G = A / u;
  // The wrench at dq = 0: the bias minus the present momentum spread over the step. With u = 0.01,
  // stopping a momentum of 1 takes a force of 100 against it.
  Eigen::Matrix<double, 6, 1> g0 = a - h / u;
  const Eigen::Vector3d c = RT * (scratch.com() - support->translation());
  const double weight = com_bodies_mass(robot) * std::abs(config.gravity_z);
  // Momentum rate is support force plus gravity, so the support force is the rate plus the weight.
  // The weight points along world z and must be rotated for a tilted support frame. A mass of 50
  // under gravity -9.81 adds 490.5.
  g0.head<3>() +=
      RT * Eigen::Vector3d(0.0, 0.0, weight);  // the support force that holds the weight

  const Eigen::Index m = config.normals.rows();
  VelocityConstraintRows rows;
  rows.C.resize(m + 1, nv);
  rows.lower = Eigen::VectorXd::Constant(m + 1, -kOpenBalanceBound);
  rows.upper = Eigen::VectorXd::Constant(m + 1, kOpenBalanceBound);
  rows.row_tags.assign(static_cast<std::size_t>(m + 1), 0);
  for (Eigen::Index i = 0; i < m; ++i) {
    const double nx = config.normals(i, 0), ny = config.normals(i, 1), b = config.offsets[i];
    // The half-plane expression is linear, so G gives the coefficients of dq and g0 the constant;
    // moving the constant to the right-hand side gives the upper bound.
    rows.C.row(i) = zmp_half_plane(nx, ny, b, c, G);
    rows.upper[i] = -zmp_half_plane(nx, ny, b, c, g0).value();
  }
  // Vertical force is G.row(2) * dq + g0[2], kept at or above fz_min. Without this row a negative
  // F_z would reverse the sense of the edge rows.
  rows.C.row(m) = G.row(2);
  rows.lower[m] = config.fz_min - g0[2];
  // The rows scale with the weight over the step, so the backend's tolerance (relative to the
  // row norm) is far looser than the evaluation's exact force and 1e-6 m slack tests: each row
  // keeps that much inside.
  for (Eigen::Index i = 0; i <= m; ++i) {
    // Edge rows are tightened from above and the force row from below, the only sides they bound.
    // For example, a tolerance of 1e-6 and a row norm of 5000 move the bound by 0.005.
    const double inset = constraint_tolerance * rows.C.row(i).norm();
    if (!std::isfinite(inset)) continue;
    if (i < m)
      rows.upper[i] -= inset;
    else
      rows.lower[i] += inset;
  }
  return rows;
}

SupportPointEvaluation KinematicsSolver::evaluate_velocity_zmp_constraint(
    const Eigen::VectorXd& q, const Eigen::VectorXd& current_dq,
    const Eigen::VectorXd& dq_command) const {
  return evaluate_velocity_zmp_constraint(q, current_dq, dq_command, dt_);
}

// Recomputes force and ZMP for the given command with the same momentum balance as the rows, but
// with the real division by F_z. A failed check yields INFEASIBLE.
SupportPointEvaluation KinematicsSolver::evaluate_velocity_zmp_constraint(
    const Eigen::VectorXd& q, const Eigen::VectorXd& current_dq, const Eigen::VectorXd& dq_command,
    double step) const {
  SupportPointEvaluation out;
  const RobotModel& robot = *robot_;
  const auto fail = [&out](SolverStatus status, std::string message) {
    out.status = status;
    out.message = std::move(message);
    return out;
  };
  const int nv = robot.nv();
  if (q.size() != robot.nq() || current_dq.size() != nv || dq_command.size() != nv)
    return fail(SolverStatus::INVALID_INPUT, "q/current_dq/dq_command size mismatch");
  if (!q.allFinite() || !current_dq.allFinite() || !dq_command.allFinite())
    return fail(SolverStatus::NON_FINITE_INPUT,
                "q/current_dq/dq_command contains non-finite values");
  if (!engaged(velocity_zmp_constraint))
    return fail(SolverStatus::INVALID_INPUT, "velocity-ZMP constraint is not configured");
  const SupportPointConstraintConfig& config = *velocity_zmp_constraint;

  // Everything at (q, current_dq) in the scratch: the support frame is fixed to the root, so the
  // model's own kinematics are not read.
  Eigen::Vector3d c, F, T;
  try {
    detail::BalanceScratch& scratch = balance_scratch();
    scratch.evaluate(robot.model, q, &current_dq);
    const SE3 support = detail::root_fixed_support_frame_pose(robot, config.frame_name);
    const Eigen::Matrix3d RT = support.rotation().transpose();
    c = RT * (scratch.com() - support.translation());
    const double u = std::isfinite(step) && step > 0.0 ? step : std::max(1e-6, dt_);
    // Equals G * dq_command + g0 of the rows before the weight is added, here still in world axes;
    // the rotation follows once the weight is in.
    const Eigen::Matrix<double, 6, 1> rate =
        scratch.Ag() * (dq_command - current_dq) / u + scratch.bias;
    const double weight = com_bodies_mass(robot) * std::abs(config.gravity_z);
    F = RT * (rate.head<3>() + Eigen::Vector3d(0.0, 0.0, weight));
    T = RT * rate.tail<3>();
    if (!c.allFinite()) throw std::invalid_argument("CoM explicit-state quantities are not finite");
  } catch (const std::exception& e) {
    return fail(SolverStatus::NUMERICAL_ERROR,
                std::string("velocity-ZMP explicit-state evaluation failed: ") + e.what());
  }
  // Stored before the checks so that an infeasible result still reports the force.
  out.force_z = F.z();
  if (!(std::isfinite(F.z()) && F.z() > 0.0))
    return fail(SolverStatus::INFEASIBLE, "velocity-ZMP force denominator is not positive finite");
  // The point where the wrench has no horizontal torque. With c = (0.02, 0, 0.8), F = (50, 0, 500)
  // and T = 0, x is 0.02 - 40 / 500 = -0.06: accelerating forward moves the ZMP backward.
  out.point = Eigen::Vector2d(c.x() - (T.y() + c.z() * F.x()) / F.z(),
                              c.y() + (T.x() - c.z() * F.y()) / F.z());
  out.slacks = config.offsets - config.normals * out.point;
  // From here on the failure message is empty; force_z, point and slacks are already filled and
  // show which limit was missed.
  if (config.fz_min > F.z()) return fail(SolverStatus::INFEASIBLE, "");
  // minCoeff() needs a non-empty vector, hence the size test. A point outside an edge by no more
  // than constraint_tolerance still passes.
  if (out.slacks.size() > 0 && out.slacks.minCoeff() < -constraint_tolerance)
    return fail(SolverStatus::INFEASIBLE, "");
  return out;
}

}  // namespace soravel
