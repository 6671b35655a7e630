/*
 * Turns contact frames into equality rows on the joint acceleration, and can loosen those rows or
 * add a cap on joint speed where they ask too much. One PreparedContactFamily carries the state:
 * the frames' records come first in its rows, at most one cap record follows them, and the next_
 * members describe the end of a step. predicted_holding_share fills those members, so it has to
 * run before held_chain_fastest and cap_held_chain_speed read them. keep_held_chain_speed_cap has
 * to run before a new cap is written if restore_held_chain_speed_cap is to bring the former one
 * back.
 */
#include "acceleration/contact_rows.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include <Eigen/Cholesky>

#include "detail/constraints/affine_rows.hpp"
#include "detail/differential/differential_internal.hpp"
#include "soravel/differential.hpp"
#include "soravel/rigid_body/configuration.hpp"
#include "acceleration/solve_road.hpp"

namespace soravel::detail {

PreparedContactFamily prepare_contact_acceleration_constraints(
    const RobotModel& model, const std::vector<ContactAccelerationConstraint>& contacts,
    const Eigen::VectorXd& dq, double dt, SourceIdRegistry& source_ids) {
  PreparedContactFamily out;
  prepare_contact_acceleration_constraints(out, model, contacts, dq, dt, source_ids);
  return out;
}

namespace {

// What a contact's record or its frame's differential breaks: a status (SUCCESS: nothing) and
// the words that follow the contact's identifier in the message.
struct ContactFailure {
  SolverStatus status = SolverStatus::SUCCESS;
  std::string what;
};

// The contact's frame checked, and its differential (LOCAL_WORLD_ALIGNED Jacobian and dJ v)
// in the family's storage.
ContactFailure read_contact_frame(PreparedContactFamily& out, const RobotModel& model,
                                  const ContactAccelerationConstraint& contact) {
  if (contact.frame_name.empty()) {
    return {SolverStatus::INVALID_INPUT, "' frame_name must not be empty"};
  }
  // As unsigned, a negative stored value becomes a large one, so the one comparison below refuses
  // it too.
  const auto type = static_cast<unsigned>(contact.type);
  if (type > 1u) return {SolverStatus::INVALID_INPUT, "' has an unsupported contact type"};
  if (!model.has_frame(contact.frame_name)) {
    return {SolverStatus::INVALID_INPUT,
            "' references an unknown frame '" + contact.frame_name + "'"};
  }
  Eigen::MatrixXd& jacobian = out.jacobian;
  Eigen::VectorXd& bias = out.jacobian_bias;
  try {
    model.frame_jacobian_into(contact.frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED, jacobian);
    model.frame_jacobian_bias_into(contact.frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED, bias);
  } catch (const std::exception& e) {
    return {SolverStatus::NUMERICAL_ERROR,
            std::string("' kinematic differential failed: ") + e.what()};
  }
  const Eigen::Index nv = model.nv();
  // Shape and finiteness share one check, so a Jacobian or bias of the wrong size is reported with
  // the same message.
  if (jacobian.cols() != nv || jacobian.rows() != 6 || bias.size() != 6 ||
      !jacobian.allFinite() || !bias.allFinite()) {
    return {SolverStatus::NUMERICAL_ERROR, "' produced a non-finite kinematic row"};
  }
  return {};
}

// The first c rows of the frame's differential as the contact's rows.
void write_contact_rows(AffineAccelerationConstraint& rows, const std::string& id,
                        const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& bias,
                        Eigen::Index c, const Eigen::VectorXd& dq, double dt) {
  const Eigen::Index nv = jacobian.cols();
  rows.source_id.assign(id);
  rows.coefficient_matrix = jacobian.topRows(c);
  rows.affine_bias = bias.head(c);
  rows.lower_bounds.setZero(c);
  // A moving frame is brought to rest within the step (see the header); one at rest keeps 0.
  if (dq.size() == nv && dt > 0.0) {
    for (Eigen::Index i = 0; i < c; ++i) {
      const double velocity = jacobian.row(i).dot(dq);
      // An axis moving at 0.02 m/s with dt = 0.01 s gets -0.02 / 0.01 = -2 m/s^2. A non-finite
      // velocity leaves the 0 set above.
      if (velocity != 0.0 && std::isfinite(velocity)) rows.lower_bounds[i] = -velocity / dt;
    }
  }
  // Equal sides make each row an equality. has_moving_contact_rows and widen_moving_contact_rows
  // know a braking row by exactly equal, non-zero sides, so both must hold the same bits.
  rows.upper_bounds = rows.lower_bounds;
}

}  // namespace

// Stops at the first contact that fails, with the status and message telling of it and row_count
// covering the contacts before it.
void prepare_contact_acceleration_constraints(
    PreparedContactFamily& out, const RobotModel& model,
    const std::vector<ContactAccelerationConstraint>& contacts, const Eigen::VectorXd& dq,
    double dt, SourceIdRegistry& source_ids) {
  static const std::string kLabel = "contact acceleration constraint";
  out.status = 0;
  out.message.clear();
  out.row_count = 0;
  // The records of the contacts before a failure stay, as they were met.
  std::size_t filled = 0;
  // With the same contacts as in the last solve, this also drops a cap record left behind the
  // frames' records, while the records that stay keep their matrices' storage.
  out.rows.resize(contacts.size());
  const auto fail = [&](SolverStatus status, const std::string& id, const std::string& what) {
    out.status = static_cast<int>(status);
    out.message = kLabel + " '" + id + what;
    out.rows.resize(filled);
  };
  for (const ContactAccelerationConstraint& contact : contacts) {
    const std::string& id = contact.source_id;
    if (!register_source_id(kLabel, id, source_ids, out.status, out.message)) {
      out.rows.resize(filled);
      return;
    }
    ContactFailure f = read_contact_frame(out, model, contact);
    if (f.status != SolverStatus::SUCCESS) return fail(f.status, id, f.what);
    // read_contact_frame has refused every type but 0 and 1, so the other branch is the six-row
    // contact.
    const Eigen::Index c = static_cast<unsigned>(contact.type) == 0u ? 3 : 6;
    write_contact_rows(out.rows[filled], id, out.jacobian, out.jacobian_bias, c, dq, dt);
    out.row_count += c;
    ++filled;
  }
  // Written only once every contact has passed. After a failure both keep their former values,
  // which is why the loops over the frames' records are bounded by rows.size() as well.
  out.frame_records = filled;
  out.frame_row_count = out.row_count;
}

// Looks at the frames' records alone, so a cap record is never taken for a moving frame. A row
// already widened has unequal sides and no longer counts.
bool has_moving_contact_rows(const PreparedContactFamily& contacts) {
  for (std::size_t r = 0; r < std::min(contacts.frame_records, contacts.rows.size()); ++r) {
    const AffineAccelerationConstraint& rows = contacts.rows[r];
    for (Eigen::Index i = 0; i < rows.lower_bounds.size(); ++i) {
      if (rows.lower_bounds[i] == rows.upper_bounds[i] && rows.lower_bounds[i] != 0.0) return true;
    }
  }
  return false;
}

bool widen_moving_contact_rows(PreparedContactFamily& contacts) {
  bool widened = false;
  for (std::size_t r = 0; r < std::min(contacts.frame_records, contacts.rows.size()); ++r) {
    AffineAccelerationConstraint& rows = contacts.rows[r];
    for (Eigen::Index i = 0; i < rows.lower_bounds.size(); ++i) {
      const double rest = rows.lower_bounds[i];
      if (rest != rows.upper_bounds[i] || rest == 0.0) continue;
      // A rest of -2 becomes [-2, 0] and a rest of 3 becomes [0, 3]. The sides then differ, so a
      // second call passes over the row and returns false if no other is left.
      rows.lower_bounds[i] = std::min(rest, 0.0);
      rows.upper_bounds[i] = std::max(rest, 0.0);
      widened = true;
    }
  }
  return widened;
}

namespace {

// The least-norm acceleration holding every frame at (q, v), J+ dJ v, as the largest share of
// a joint's acceleration limit; the rows in contacts.next_rows. 0 where it cannot be evaluated.
double holding_share_at(PreparedContactFamily& contacts, const RobotModel& model,
                        const std::vector<ContactAccelerationConstraint>& list,
                        const Eigen::VectorXd& q, const Eigen::VectorXd& v, Eigen::Index m,
                        const Eigen::VectorXd& acceleration_limits) {
  const Eigen::Index nv = model.nv();
  Eigen::MatrixXd& A = contacts.next_rows;
  Eigen::VectorXd& b = contacts.next_bias;
  A.resize(m, nv);
  b.resize(m);
  try {
    if (!contacts.workspace) contacts.workspace.emplace(model.model);
    Eigen::Index row = 0;
    for (const ContactAccelerationConstraint& c : list) {
      const Eigen::Index k = c.type == ContactType::POINT_CONTACT ? 3 : 6;
      evaluate_frame_kinematic_differential_at_state(model, *contacts.workspace, c.frame_name, q,
                                                     v, contacts.next_frame,
                                                     contacts.next_jacobian_variation);
      // The contacts' rows are stacked in list order; m was summed with the same 3 or 6 per
      // contact, so the blocks fill A and b exactly.
      A.middleRows(row, k) = contacts.next_frame.jacobian.topRows(k);
      b.segment(row, k) = contacts.next_frame.jacobian_bias.head(k);
      row += k;
    }
  } catch (const std::exception&) {
    return 0.0;  // the next solve reports it
  }
  if (!A.allFinite() || !b.allFinite()) return 0.0;
  Eigen::MatrixXd& normal = contacts.next_normal;
  normal.resize(m, m);
  normal.noalias() = A * A.transpose();
  // Redundant contact rows make A A^T singular, and its Cholesky factorisation could then fail.
  // The small shift scales with the largest diagonal entry, and the added 1 keeps it above zero
  // for an all-zero matrix: a largest entry of 3 gives 4e-12.
  normal.diagonal().array() += 1e-12 * (normal.diagonal().maxCoeff() + 1.0);
  // Factorised in place through the Ref: next_normal holds the factor from here on, no longer A
  // A^T.
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(normal);
  if (llt.info() != Eigen::Success) return 0.0;
  contacts.next_solved = b;
  llt.solveInPlace(contacts.next_solved);
  // A^T (A A^T)^-1 b is the least-norm solution of A x = b. The holding acceleration is its
  // negative, but only magnitudes are read below.
  contacts.next_need.noalias() = A.transpose() * contacts.next_solved;
  double share = 0.0;
  for (Eigen::Index i = 0; i < nv; ++i) {
    // A need of 15 against a limit of 10 gives 1.5; above 1 some joint cannot hold the frames. A
    // non-zero need against a limit of 0 gives infinity, which is returned as 0.
    share = std::max(share, std::abs(contacts.next_need[i]) / acceleration_limits[i]);
  }
  return std::isfinite(share) ? share : 0.0;
}

}  // namespace

// A positive share means that next_v and next_rows describe this step. A 0 does not assure it,
// since an early return can leave them as an earlier call filled them.
double predicted_holding_share(PreparedContactFamily& contacts, const RobotModel& model,
                               const std::vector<ContactAccelerationConstraint>& list,
                               const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                               const Eigen::VectorXd& ddq, double dt,
                               const Eigen::VectorXd& acceleration_limits) {
  const Eigen::Index nv = model.nv();
  // The record count differs from the list where the family was prepared for other contacts.
  // Writing !(dt > 0.0) refuses a NaN step too.
  if (list.empty() || contacts.frame_records != list.size() || dq.size() != nv ||
      ddq.size() != nv || acceleration_limits.size() != nv || !(dt > 0.0)) {
    return 0.0;
  }
  Eigen::Index m = 0;
  for (const ContactAccelerationConstraint& c : list) {
    m += c.type == ContactType::POINT_CONTACT ? 3 : 6;
  }
  Eigen::VectorXd& v = contacts.next_v;
  v = dq;
  v.noalias() += dt * ddq;
  contacts.next_step = dt * dq;
  // Constant acceleration over the step: dt = 0.1, dq = 1 and ddq = -2 give a velocity of 0.8 and
  // a displacement of 0.1 - 0.01 = 0.09.
  contacts.next_step.noalias() += (0.5 * dt * dt) * ddq;
  try {
    contacts.next_q.resize(model.model.nq);
    // The displacement has one entry per velocity coordinate, while q may have another size, so it
    // is integrated rather than added.
    rigid_body::integrate(model.model, q, contacts.next_step, contacts.next_q);
  } catch (const std::exception&) {
    return 0.0;
  }
  return holding_share_at(contacts, model, list, contacts.next_q, v, m, acceleration_limits);
}

double held_chain_fastest(const PreparedContactFamily& contacts) {
  const Eigen::MatrixXd& A = contacts.next_rows;
  const Eigen::VectorXd& v = contacts.next_v;
  double fastest = 0.0;
  if (v.size() != A.cols()) return fastest;
  for (Eigen::Index i = 0; i < A.cols(); ++i) {
    // A joint that moves none of the held frames has a zero column and is left out, however fast
    // it turns.
    if (A.col(i).squaredNorm() != 0.0) fastest = std::max(fastest, std::abs(v[i]));
  }
  return fastest;
}

void keep_held_chain_speed_cap(PreparedContactFamily& contacts) {
  contacts.had_cap = contacts.rows.size() > contacts.frame_records;
  // A copy, so that cap_held_chain_speed can overwrite the last record without touching what is
  // kept.
  if (contacts.had_cap) contacts.previous_cap = contacts.rows.back();
}

// Each capped joint gets a row with a single 1, which makes the row its own acceleration; the
// sides keep dq + dt qdd within [-cap, cap] as far as the joint box allows. A further call
// rewrites the same record, so caps do not pile up.
bool cap_held_chain_speed(PreparedContactFamily& contacts, const Eigen::VectorXd& dq,
                          const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, double dt,
                          double cap) {
  const Eigen::MatrixXd& A = contacts.next_rows;
  const Eigen::Index nv = A.cols();
  if (!(cap > 0.0) || !std::isfinite(cap) || !(dt > 0.0) || dq.size() != nv ||
      lower.size() != nv || upper.size() != nv || contacts.frame_records == 0 ||
      contacts.rows.size() < contacts.frame_records) {
    return false;
  }
  // The count uses the same column test as the filling loop below. The two must stay alike, or r
  // would not end at k.
  Eigen::Index k = 0;
  for (Eigen::Index i = 0; i < nv; ++i) {
    if (A.col(i).squaredNorm() != 0.0) ++k;
  }
  if (k == 0) return false;
  if (contacts.rows.size() == contacts.frame_records) {
    contacts.rows.emplace_back();
    // The cap borrows the first contact's identifier. frame_records is above 0 here, so the front
    // record is a frame's and not the one just added.
    contacts.rows.back().source_id = contacts.rows.front().source_id;
  }
  AffineAccelerationConstraint& rows = contacts.rows.back();
  rows.coefficient_matrix.setZero(k, nv);
  rows.affine_bias.setZero(k);
  rows.lower_bounds.resize(k);
  rows.upper_bounds.resize(k);
  Eigen::Index r = 0;
  for (Eigen::Index i = 0; i < nv; ++i) {
    if (A.col(i).squaredNorm() == 0.0) continue;
    rows.coefficient_matrix(r, i) = 1.0;
    // At most the box's braking a step toward the cap: the rows always meet the box.
    rows.lower_bounds[r] = std::min((-cap - dq[i]) / dt, upper[i]);
    // With dq = 2, cap = 1, dt = 0.1 and a box lower side of -5, the cap alone would ask for -10;
    // the row takes -5, and the joint stays above the cap after this step.
    rows.upper_bounds[r] = std::max((cap - dq[i]) / dt, lower[i]);
    ++r;
  }
  // Built from the frames' own count, so that rewriting a cap does not count its former rows
  // again.
  contacts.row_count = contacts.frame_row_count + k;
  return true;
}

// Does nothing where no cap record follows the frames' records. Otherwise it also clears had_cap,
// so a second call without a new keep removes the cap altogether.
void restore_held_chain_speed_cap(PreparedContactFamily& contacts) {
  if (contacts.rows.size() <= contacts.frame_records) return;
  if (contacts.had_cap) {
    contacts.rows.back() = contacts.previous_cap;
  } else {
    contacts.rows.resize(contacts.frame_records);
  }
  contacts.row_count =
      contacts.frame_row_count + (contacts.rows.size() > contacts.frame_records
                                      ? contacts.rows.back().coefficient_matrix.rows()
                                      : 0);
  contacts.had_cap = false;
}

bool prepare_contact_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& options = road.options;
  // Without contacts the slot is not filled here, and the kept family stays as the last solve left
  // it.
  if (options.contact_acceleration_constraints.empty()) return true;
  PreparedContactFamily& contacts = road.kept.contacts;
  contacts.held_chain = {};
  prepare_contact_acceleration_constraints(contacts, road.model,
                                           options.contact_acceleration_constraints, road.dq,
                                           road.dt, road.source_ids);
  if (contacts.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(contacts.status),
                           std::move(contacts.message));
  }
  // The slot holds the address of the kept rows, so rows widened or capped later are seen through
  // it.
  road.row_families[kContactSlot] = RowFamilySlot{&contacts.rows, contacts.row_count};
  return true;
}

}  // namespace soravel::detail
