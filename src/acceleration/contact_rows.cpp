#include "acceleration/contact_rows.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "detail/constraints/affine_rows.hpp"

#include "soravel/differential.hpp"

namespace soravel::detail {

PreparedContactFamily prepare_contact_acceleration_constraints(
    const RobotModel& model, const std::vector<ContactAccelerationConstraint>& contacts,
    const Eigen::VectorXd& dq, double dt, SourceIdRegistry& source_ids) {
  PreparedContactFamily out;
  prepare_contact_acceleration_constraints(out, model, contacts, dq, dt, source_ids);
  return out;
}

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
  out.rows.resize(contacts.size());
  const auto fail = [&](SolverStatus status, const std::string& id, const std::string& what) {
    out.status = static_cast<int>(status);
    out.message = kLabel + " '" + id + what;
    out.rows.resize(filled);
  };
  const Eigen::Index nv = model.nv();
  for (const ContactAccelerationConstraint& contact : contacts) {
    const std::string& id = contact.source_id;
    if (!register_source_id(kLabel, id, source_ids, out.status, out.message)) {
      out.rows.resize(filled);
      return;
    }
    if (contact.frame_name.empty()) {
      return fail(SolverStatus::INVALID_INPUT, id, "' frame_name must not be empty");
    }
    const auto type = static_cast<unsigned>(contact.type);
    if (type > 1u) return fail(SolverStatus::INVALID_INPUT, id, "' has an unsupported contact type");
    if (!model.has_frame(contact.frame_name)) {
      return fail(SolverStatus::INVALID_INPUT, id,
                  "' references an unknown frame '" + contact.frame_name + "'");
    }
    // The frame's differential (LOCAL_WORLD_ALIGNED Jacobian and dJ v) in the family's storage.
    Eigen::MatrixXd& jacobian = out.jacobian;
    Eigen::VectorXd& bias = out.jacobian_bias;
    try {
      model.frame_jacobian_into(contact.frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED, jacobian);
      model.frame_jacobian_bias_into(contact.frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED, bias);
    } catch (const std::exception& e) {
      return fail(SolverStatus::NUMERICAL_ERROR, id,
                  std::string("' kinematic differential failed: ") + e.what());
    }
    if (jacobian.cols() != nv || jacobian.rows() != 6 || bias.size() != 6 ||
        !jacobian.allFinite() || !bias.allFinite()) {
      return fail(SolverStatus::NUMERICAL_ERROR, id, "' produced a non-finite kinematic row");
    }
    const Eigen::Index c = type == 0u ? 3 : 6;
    AffineAccelerationConstraint& rows = out.rows[filled];
    rows.source_id.assign(id);
    rows.coefficient_matrix = jacobian.topRows(c);
    rows.affine_bias = bias.head(c);
    rows.lower_bounds.setZero(c);
    // A moving frame is brought to rest within the step (see the header); one at rest keeps 0.
    if (dq.size() == nv && dt > 0.0) {
      for (Eigen::Index i = 0; i < c; ++i) {
        const double velocity = jacobian.row(i).dot(dq);
        if (velocity != 0.0 && std::isfinite(velocity)) rows.lower_bounds[i] = -velocity / dt;
      }
    }
    rows.upper_bounds = rows.lower_bounds;
    out.row_count += c;
    ++filled;
  }
}

bool has_moving_contact_rows(const PreparedContactFamily& contacts) {
  for (const AffineAccelerationConstraint& rows : contacts.rows) {
    for (Eigen::Index i = 0; i < rows.lower_bounds.size(); ++i) {
      if (rows.lower_bounds[i] == rows.upper_bounds[i] && rows.lower_bounds[i] != 0.0) return true;
    }
  }
  return false;
}

bool widen_moving_contact_rows(PreparedContactFamily& contacts) {
  bool widened = false;
  for (AffineAccelerationConstraint& rows : contacts.rows) {
    for (Eigen::Index i = 0; i < rows.lower_bounds.size(); ++i) {
      const double rest = rows.lower_bounds[i];
      if (rest != rows.upper_bounds[i] || rest == 0.0) continue;
      rows.lower_bounds[i] = std::min(rest, 0.0);
      rows.upper_bounds[i] = std::max(rest, 0.0);
      widened = true;
    }
  }
  return widened;
}

}  // namespace soravel::detail
