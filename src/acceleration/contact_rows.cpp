#include "acceleration/contact_rows.hpp"

#include <exception>

#include "detail/constraints/affine_rows.hpp"

#include "soravel/differential.hpp"

namespace soravel::detail {

PreparedContactFamily prepare_contact_acceleration_constraints(
    const RobotModel& model, const std::vector<ContactAccelerationConstraint>& contacts,
    SourceIdRegistry& source_ids) {
  static const std::string kLabel = "contact acceleration constraint";
  PreparedContactFamily out;
  out.rows.reserve(contacts.size());
  const auto fail = [&out](SolverStatus status, std::string message) {
    out.status = static_cast<int>(status);
    out.message = std::move(message);
    return out;
  };
  const Eigen::Index nv = model.nv();
  for (const ContactAccelerationConstraint& contact : contacts) {
    const std::string& id = contact.source_id;
    if (!register_source_id(kLabel, id, source_ids, out.status, out.message)) return out;
    const std::string named = kLabel + " '" + id;
    if (contact.frame_name.empty()) {
      return fail(SolverStatus::INVALID_INPUT, named + "' frame_name must not be empty");
    }
    const auto type = static_cast<unsigned>(contact.type);
    if (type > 1u) return fail(SolverStatus::INVALID_INPUT, named + "' has an unsupported contact type");
    if (!model.has_frame(contact.frame_name)) {
      return fail(SolverStatus::INVALID_INPUT,
                  named + "' references an unknown frame '" + contact.frame_name + "'");
    }
    FrameKinematicDifferential differential;
    try {
      differential = evaluate_frame_kinematic_differential(model, contact.frame_name);
    } catch (const std::exception& e) {
      return fail(SolverStatus::NUMERICAL_ERROR,
                  named + "' kinematic differential failed: " + e.what());
    }
    if (differential.jacobian.cols() != nv || differential.jacobian.rows() != 6 ||
        !differential.jacobian.allFinite() || !differential.jacobian_bias.allFinite()) {
      return fail(SolverStatus::NUMERICAL_ERROR, named + "' produced a non-finite kinematic row");
    }
    const Eigen::Index c = type == 0u ? 3 : 6;
    AffineAccelerationConstraint rows;
    rows.source_id = id;
    rows.coefficient_matrix = differential.jacobian.topRows(c);
    rows.affine_bias = differential.jacobian_bias.head(c);
    rows.lower_bounds = Eigen::VectorXd::Zero(c);
    rows.upper_bounds = Eigen::VectorXd::Zero(c);
    out.row_count += c;
    out.rows.push_back(std::move(rows));
  }
  return out;
}

}  // namespace soravel::detail
