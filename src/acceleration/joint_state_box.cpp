#include "acceleration/joint_state_box.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "acceleration/solver_options.hpp"
#include "detail/constraints/state_box_rows.hpp"
#include "soravel/model.hpp"

#include <Eigen/Cholesky>

namespace soravel::detail {

double effort_limited_braking(double braking, double effort_reach, double distance,
                              double approach_rate) {
  double b = std::max(kEffortBrakingFloor * braking, kEffortBrakingShare * effort_reach);
  // The bound moves with the state: a joint the previous step left on its envelope may need a
  // little more than the bound gives here. It brakes with what it needs, up to the acceleration
  // limit, rather than being refused as already beyond its envelope.
  if (approach_rate > 0.0 && distance > 0.0) {
    b = std::max(b, (1.0 + 1e-9) * approach_rate * approach_rate / (2.0 * distance));
  }
  return std::min(braking, b);
}

StateBoxRowInput joint_state_box_row(double q, double dq, double lower, double upper,
                                     double velocity_limit, double acceleration_limit,
                                     bool position_limits, bool velocity_limits, double dt) {
  StateBoxRowInput row{};
  row.value = q;
  row.rate = dq;
  if (position_limits) {
    const double braking =
        joint_limit_braking(velocity_limit, acceleration_limit, velocity_limits, dt);
    row.lower = lower;
    row.upper = upper;
    row.has_lower = true;
    row.has_upper = true;
    row.lower_braking = braking;
    row.upper_braking = braking;
    // A measured position a hair past a limit, or a hair past its braking envelope, is brought
    // back rather than refused for ever: as far past as the acceptance of a step lets through.
    row.outside_band = kAcceptanceBand;
  }
  if (velocity_limits) {
    row.rate_lower = -velocity_limit;
    row.rate_upper = velocity_limit;
    row.has_rate_lower = true;
    row.has_rate_upper = true;
  }
  row.acceleration_lower = -acceleration_limit;
  row.acceleration_upper = acceleration_limit;
  row.has_acceleration_lower = true;
  row.has_acceleration_upper = true;
  return row;
}

// A joint any way past a position limit (up to its whole range), or moving toward it faster
// than its braking stops short of it, is brought back at what the box allows, never refused for
// ever (encoders report such states): the band reaches as far past the limit as braking at full
// rate from here takes it. A row within its limits and envelope is returned as it is.
StateBoxRowInput joint_row_past_its_limit(const StateBoxRowInput& row) {
  if (!(row.outside_band > 0.0) || !row.has_lower || !row.has_upper) return row;
  const auto overshoot = [](double past, double rate, double braking) {
    const double stop = rate > 0.0 && braking > 0.0 ? rate * rate / (2.0 * braking) : 0.0;
    return past + stop;
  };
  const double over = std::max(overshoot(row.value - row.upper, row.rate, row.upper_braking),
                               overshoot(row.lower - row.value, -row.rate, row.lower_braking));
  // Within the band the plain shaping brings it back already.
  if (!(over > row.outside_band) || !std::isfinite(over)) return row;
  // A reading more than the joint's whole range past a limit is no joint state: refused.
  const double past = std::max(row.value - row.upper, row.lower - row.value);
  if (!(past <= row.upper - row.lower)) return row;
  StateBoxRowInput widened = row;
  widened.outside_band = row.outside_band + over * (1.0 + 1e-9);
  return widened;
}

namespace {

// Largest rate toward a bound at the end of a step (from distance u and rate w toward it) that
// leaves a state from which braking at b in whole steps stops short of the bound:
// y^2 + b dt y <= 2 b u_end with u_end = u - dt (w + y) / 2. NaN when no such rate exists.
double discrete_braking_rate(double u, double w, double b, double dt) {
  const double r = b * b * dt * dt - b * dt * w + 2.0 * b * u;
  return r >= 0.0 ? std::sqrt(r) - b * dt : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

ShapedStateBoxRow shape_joint_state_box_row(const StateBoxRowInput& row, double dt) {
  ShapedStateBoxRow shaped = shape_state_box_row(joint_row_past_its_limit(row), dt);
  if (shaped.status != 0 || !row.has_lower || !row.has_upper) return shaped;
  // The shaping keeps the end of the step inside the continuous braking envelope v^2 <= 2 b d.
  // A joint on that envelope a short way from its limit cannot stop within the next step
  // without crossing it (it would need d >= v dt / 2): it has to turn at the limit and go on
  // back for the rest of the step, ending it moving away at nearly b dt, which throws every row
  // the joint moves out of its envelope. The end of the step is therefore kept inside the
  // envelope of braking in whole steps, v^2 + b dt v <= 2 b d: braking at b (or coming to rest
  // within the step) keeps a joint inside it, so the box never asks for that reversal. A state
  // already outside it brakes as hard as the shaped interval allows.
  const auto tie = [](double x, double y) {
    return (std::max(std::abs(x), std::abs(y)) + 1.0) * 1e-12;
  };
  const double lower = shaped.lower_acceleration;
  const double upper = shaped.upper_acceleration;
  const double to_upper = discrete_braking_rate(std::max(0.0, row.upper - row.value), row.rate,
                                                row.upper_braking, dt);
  const double upper_cap = std::isnan(to_upper) ? lower : (to_upper - row.rate) / dt;
  if (upper_cap < upper - tie(upper_cap, upper)) {
    shaped.upper_acceleration = std::max(upper_cap, lower);
    shaped.upper_reasons = kStateBoxBrakingAfterStep;
  }
  const double to_lower = discrete_braking_rate(std::max(0.0, row.value - row.lower), -row.rate,
                                                row.lower_braking, dt);
  const double lower_cap = std::isnan(to_lower) ? upper : (-to_lower - row.rate) / dt;
  if (lower_cap > lower + tie(lower_cap, lower)) {
    shaped.lower_acceleration = std::min(lower_cap, shaped.upper_acceleration);
    shaped.lower_reasons = kStateBoxBrakingAfterStep;
  }
  return shaped;
}

namespace {

// The contacts' rows A (each frame's Jacobian, its linear rows for a point contact) into
// box.coupled_rows; false where a frame or its Jacobian is not there or not finite.
bool held_frame_rows(PreparedJointStateBox& box, const RobotModel& model,
                     const std::vector<ContactAccelerationConstraint>& contacts) {
  const Eigen::Index nv = model.nv();
  Eigen::Index m = 0;
  for (const ContactAccelerationConstraint& c : contacts) {
    if (!model.has_frame(c.frame_name)) return false;  // the contact rows report it
    m += c.type == ContactType::POINT_CONTACT ? 3 : 6;
  }
  Eigen::MatrixXd& A = box.coupled_rows;
  A.resize(m, nv);
  Eigen::Index row = 0;
  for (const ContactAccelerationConstraint& c : contacts) {
    const Eigen::Index k = c.type == ContactType::POINT_CONTACT ? 3 : 6;
    try {
      model.frame_jacobian_into(c.frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED,
                                box.coupled_jacobian);
    } catch (const std::exception&) {
      return false;
    }
    if (box.coupled_jacobian.rows() != 6 || box.coupled_jacobian.cols() != nv) return false;
    A.middleRows(row, k) = box.coupled_jacobian.topRows(k);
    row += k;
  }
  return A.allFinite();
}

// The braking of a joint in a chain that holds a contact frame is not its own: the frame's rows
// make the other joints of the chain follow it. For each joint the contacts' rows A move, the
// least-norm acceleration that keeps A's rows at zero with the joint's own at 1 is
// d = p / p_i, p = (I - A^T (A A^T)^-1 A) e_i; what the joint reaches along it within the
// acceleration limits is min_j a_j / |d_j|. Joints A does not move reach their own limit
// (infinity here). A joint on its position limit's envelope braked at the whole acceleration
// limit while the contact made the others follow it beyond theirs: the dual arm's shoulder roll
// 0.04 rad from its limit at 1.5 rad/s, and no acceleration held the gripper (5 refusals over
// 10 seeds of the held-gripper loop at dt 0.005). False when there is nothing to bound.
bool contact_coupled_reach(PreparedJointStateBox& box, const RobotModel& model,
                           const Eigen::VectorXd& acceleration_limits,
                           const std::vector<ContactAccelerationConstraint>& contacts) {
  if (!held_frame_rows(box, model, contacts)) return false;
  const Eigen::Index nv = model.nv();
  const Eigen::MatrixXd& A = box.coupled_rows;
  const Eigen::Index m = A.rows();
  Eigen::MatrixXd& normal = box.coupled_normal;
  normal.resize(m, m);
  normal.noalias() = A * A.transpose();
  // A little damping keeps a chain at its singular pose solvable.
  const double damping = 1e-12 * (normal.diagonal().maxCoeff() + 1.0);
  normal.diagonal().array() += damping;
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(normal);
  if (llt.info() != Eigen::Success) return false;
  Eigen::VectorXd& reach = box.coupled_reach;
  Eigen::VectorXd& p = box.coupled_column;
  Eigen::VectorXd& y = box.coupled_solved;
  reach.setConstant(nv, std::numeric_limits<double>::infinity());
  p.resize(nv);
  y.resize(m);
  for (Eigen::Index i = 0; i < nv; ++i) {
    if (A.col(i).squaredNorm() == 0.0) continue;
    y = A.col(i);
    llt.solveInPlace(y);
    p.noalias() = -A.transpose() * y;
    p[i] += 1.0;
    if (!(p[i] > 1e-12) || !p.allFinite()) {
      reach[i] = 0.0;  // the contacts hold the joint still
      continue;
    }
    for (Eigen::Index j = 0; j < nv; ++j) {
      const double follow = std::abs(p[j]) / p[i];
      if (follow > 0.0) reach[i] = std::min(reach[i], acceleration_limits[j] / follow);
    }
  }
  return true;
}

}  // namespace

PreparedJointStateBox prepare_joint_state_box(const RobotModel& model, const Eigen::VectorXd& q,
                                              const Eigen::VectorXd& dq,
                                              const Eigen::VectorXd& acceleration_limits,
                                              const AccelerationSolveOptions& options, double dt) {
  PreparedJointStateBox box;
  prepare_joint_state_box(box, model, q, dq, acceleration_limits, options, dt);
  return box;
}

namespace {

// The box's storage for nv joints, no failure and no braking given way yet.
void reset_box(PreparedJointStateBox& box, Eigen::Index nv) {
  box.status = 0;
  box.message.clear();
  box.braking_gave_way = false;
  box.lower.resize(nv);
  box.upper.resize(nv);
  box.lower_reasons.assign(static_cast<std::size_t>(nv), 0u);
  box.upper_reasons.assign(static_cast<std::size_t>(nv), 0u);
  box.recovering.assign(static_cast<std::size_t>(nv), 0);
}

// The model's velocity and position limits, where the options apply them, fit for the box;
// false with the box's failure.
bool box_limits_usable(PreparedJointStateBox& box, const RobotModel& model,
                       const Eigen::VectorXd& q, const AccelerationSolveOptions& options) {
  const Eigen::Index nv = model.nv();
  const Eigen::VectorXd& v = model.velocity_limits();
  if (options.apply_velocity_limits && (v.size() != nv || !all_finite_and_positive(v))) {
    box.status = 1;
    box.message = "velocity limits must have size nv and be finite and positive";
    return false;
  }
  const Eigen::VectorXd& qmin = model.lower_joint_limits();
  const Eigen::VectorXd& qmax = model.upper_joint_limits();
  if (options.apply_position_limits) {
    bool ok = qmin.size() == q.size() && qmax.size() == q.size() && qmin.allFinite() &&
              qmax.allFinite();
    for (Eigen::Index i = 0; ok && i < qmin.size(); ++i) ok = qmin[i] <= qmax[i];
    if (!ok) {
      box.status = 1;
      box.message = "position limits must be finite, ordered, and have size nq";
      return false;
    }
  }
  return true;
}

// Joint i's row, its braking bounded by the torque limits' reach and the held contacts'.
StateBoxRowInput braked_joint_row(const PreparedJointStateBox& box, const RobotModel& model,
                                  const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                  const Eigen::VectorXd& acceleration_limits,
                                  const AccelerationSolveOptions& options, double dt,
                                  Eigen::Index i, bool reach, bool coupled) {
  const Eigen::VectorXd& v = model.velocity_limits();
  const Eigen::VectorXd& qmin = model.lower_joint_limits();
  const Eigen::VectorXd& qmax = model.upper_joint_limits();
  const Eigen::VectorXd& reach_up = box.reach_up;
  const Eigen::VectorXd& reach_down = box.reach_down;
  StateBoxRowInput row = joint_state_box_row(
      q[i], dq[i], options.apply_position_limits ? qmin[i] : 0.0,
      options.apply_position_limits ? qmax[i] : 0.0, options.apply_velocity_limits ? v[i] : 0.0,
      acceleration_limits[i], options.apply_position_limits, options.apply_velocity_limits, dt);
  if (reach) {
    row.lower_braking = effort_limited_braking(row.lower_braking, reach_up[i], q[i] - qmin[i],
                                               -dq[i]);
    row.upper_braking = effort_limited_braking(row.upper_braking, reach_down[i], qmax[i] - q[i],
                                               dq[i]);
  }
  if (coupled && std::isfinite(box.coupled_reach[i])) {
    row.lower_braking = effort_limited_braking(row.lower_braking, box.coupled_reach[i],
                                               q[i] - qmin[i], -dq[i]);
    row.upper_braking = effort_limited_braking(row.upper_braking, box.coupled_reach[i],
                                               qmax[i] - q[i], dq[i]);
  }
  return row;
}

}  // namespace

void prepare_joint_state_box(PreparedJointStateBox& box, const RobotModel& model,
                             const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                             const Eigen::VectorXd& acceleration_limits,
                             const AccelerationSolveOptions& options, double dt,
                             bool effort_reach) {
  const Eigen::Index nv = model.nv();
  reset_box(box, nv);
  if (!box_limits_usable(box, model, q, options)) return;
  // With contacts held, each joint's braking is also what it reaches with the frames held (a
  // departure from the box's own braking at the acceleration limit, which the contact rows made
  // a promise the chain could not keep), with the same margin as the torque limits' reach.
  const bool coupled = options.apply_position_limits &&
                       !options.contact_acceleration_constraints.empty() &&
                       contact_coupled_reach(box, model, acceleration_limits,
                                             options.contact_acceleration_constraints);
  for (Eigen::Index i = 0; i < nv; ++i) {
    StateBoxRowInput row = braked_joint_row(box, model, q, dq, acceleration_limits, options, dt, i,
                                            effort_reach, coupled);
    box.recovering[static_cast<std::size_t>(i)] =
        joint_row_past_its_limit(row).outside_band > row.outside_band;
    ShapedStateBoxRow shaped = shape_joint_state_box_row(row, dt);
    if (shaped.status != 0) {
      box.status = shaped.status;
      const std::string& name = velocity_joint_name(model, i);
      box.message = "joint state box joint " + std::to_string(i) +
                    (name.empty() ? "" : " '" + name + "'") + ": " + shaped.message;
      return;
    }
    box.lower[i] = shaped.lower_acceleration;
    box.upper[i] = shaped.upper_acceleration;
    box.lower_reasons[static_cast<std::size_t>(i)] = shaped.lower_reasons;
    box.upper_reasons[static_cast<std::size_t>(i)] = shaped.upper_reasons;
  }
}

bool state_box_excludes_zero(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  for (Eigen::Index i = 0; i < lower.size(); ++i) {
    if (lower[i] > kAcceptanceBand) return true;
  }
  for (Eigen::Index i = 0; i < upper.size(); ++i) {
    if (upper[i] < -kAcceptanceBand) return true;
  }
  return false;
}

}  // namespace soravel::detail
