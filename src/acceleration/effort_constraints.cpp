#include "acceleration/effort_constraints.hpp"

#include "detail/constraints/affine_rows.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace soravel::detail {
namespace {

PreparedEffortConstraints effort_failure(SolverStatus status, std::string message) {
  PreparedEffortConstraints out;
  out.status = static_cast<int>(status);
  out.message = std::move(message);
  return out;
}

bool all_finite(const Eigen::MatrixXd& m) { return m.allFinite(); }

}  // namespace

PreparedEffortConstraints prepare_effort_constraints(const RobotModel& model,
                                                     const Eigen::VectorXd& q,
                                                     const Eigen::VectorXd& dq,
                                                     const EffortConstraintOptions& options) {
  const double m = options.margin_fraction;
  if (!std::isfinite(m)) {
    return effort_failure(SolverStatus::NON_FINITE_INPUT, "effort margin fraction must be finite");
  }
  if (m < 0.0 || m >= 1.0) {
    return effort_failure(SolverStatus::INVALID_INPUT, "effort margin fraction must be in [0, 1)");
  }
  const Eigen::Index nv = model.nv();
  Eigen::VectorXd limits;
  if (options.limits_override) {
    limits = *options.limits_override;
    if (limits.size() != nv) {
      return effort_failure(SolverStatus::SHAPE_MISMATCH, "effort limits override must have size nv");
    }
    if (!limits.allFinite()) {
      return effort_failure(SolverStatus::NON_FINITE_INPUT, "effort limits override must be finite");
    }
  } else {
    limits = model.get_effort_limits();
    if (limits.size() != nv) {
      return effort_failure(SolverStatus::SHAPE_MISMATCH, "model effort limits must have size nv");
    }
    if (!limits.allFinite()) {
      return effort_failure(SolverStatus::INVALID_INPUT,
                            "model effort limits must be finite and positive");
    }
  }
  if ((limits.array() <= 0.0).any()) {
    return effort_failure(SolverStatus::INVALID_INPUT, "effort limits must be strictly positive");
  }
  Eigen::VectorXd torque_limits = (1.0 - m) * limits;
  if (!torque_limits.allFinite() || !(torque_limits.array() > 0.0).all()) {
    return effort_failure(SolverStatus::INVALID_INPUT,
                          "effort margin must leave finite positive limits");
  }
  Eigen::MatrixXd mass;
  Eigen::VectorXd bias;
  try {
    mass = model.compute_mass_matrix(q);
    if (mass.rows() == mass.cols()) mass = 0.5 * (mass + mass.transpose()).eval();
    bias = model.rnea(q, dq, Eigen::VectorXd::Zero(nv));
  } catch (const std::exception& e) {
    return effort_failure(SolverStatus::NUMERICAL_ERROR,
                          std::string("effort dynamics evaluation failed: ") + e.what());
  }
  if (mass.rows() != nv || mass.cols() != nv || bias.size() != nv) {
    return effort_failure(SolverStatus::SHAPE_MISMATCH,
                          "effort dynamics returned inconsistent dimensions");
  }
  if (!all_finite(mass) || !bias.allFinite()) {
    return effort_failure(SolverStatus::NUMERICAL_ERROR, "effort dynamics returned non-finite values");
  }
  if (!(-torque_limits - bias).allFinite() || !(torque_limits - bias).allFinite()) {
    return effort_failure(SolverStatus::NUMERICAL_ERROR, "shifted effort bounds are not finite");
  }
  PreparedEffortConstraints out;
  out.mass_matrix = std::move(mass);
  out.bias = std::move(bias);
  out.limits = std::move(torque_limits);
  return out;
}

void single_joint_effort_reach(const PreparedEffortConstraints& prepared, Eigen::VectorXd& positive,
                               Eigen::VectorXd& negative) {
  const Eigen::Index n = prepared.limits.size();
  positive.setConstant(n, std::numeric_limits<double>::infinity());
  negative.setConstant(n, std::numeric_limits<double>::infinity());
  // Where holding the state breaks a limit, no joint's braking alone is assured.
  if ((prepared.bias.cwiseAbs().array() > prepared.limits.array()).any()) {
    positive.setZero();
    negative.setZero();
    return;
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      const double m = prepared.mass_matrix(j, i);
      const double room_up = prepared.limits[j] - prepared.bias[j];    // torque left upward
      const double room_down = prepared.limits[j] + prepared.bias[j];  // and downward
      if (m > 0.0) {
        positive[i] = std::min(positive[i], room_up / m);
        negative[i] = std::min(negative[i], room_down / m);
      } else if (m < 0.0) {
        positive[i] = std::min(positive[i], room_down / -m);
        negative[i] = std::min(negative[i], room_up / -m);
      }
    }
  }
}

HardRowBlock make_effort_row_block(const PreparedEffortConstraints& prepared, Eigen::Index nv) {
  HardRowBlock block;
  fill_effort_row_block(prepared, nv, block);
  return block;
}

void fill_effort_row_block(const PreparedEffortConstraints& prepared, Eigen::Index nv,
                           HardRowBlock& block) {
  block.softening.resize(0);
  block.row_labels.clear();
  if (prepared.mass_matrix.cols() != nv) {
    block.matrix.resize(0, nv);
    block.bias.resize(0);
    block.lower.resize(0);
    block.upper.resize(0);
    return;
  }
  block.matrix = prepared.mass_matrix;
  block.bias = prepared.bias;
  block.lower = -prepared.limits;
  block.upper = prepared.limits;
  narrow_rows_to_backend_tolerance(block);
}

AcceptedEffortEvaluation evaluate_accepted_effort(const RobotModel& model,
                                                  const Eigen::VectorXd& q,
                                                  const Eigen::VectorXd& dq,
                                                  const Eigen::VectorXd& ddq) {
  AcceptedEffortEvaluation out;
  const auto fail = [&out](SolverStatus status, std::string message) {
    out.status = static_cast<int>(status);
    out.message = std::move(message);
    out.torques.resize(0);
    return out;
  };
  if (ddq.size() != model.nv()) {
    return fail(SolverStatus::SHAPE_MISMATCH, "accepted acceleration must have size nv");
  }
  if (!ddq.allFinite()) {
    return fail(SolverStatus::NON_FINITE_INPUT, "accepted acceleration must be finite");
  }
  try {
    out.torques = model.rnea(q, dq, ddq);
  } catch (const std::exception& e) {
    return fail(SolverStatus::NUMERICAL_ERROR,
                std::string("inverse dynamics evaluation failed: ") + e.what());
  }
  if (out.torques.size() != model.nv()) {
    return fail(SolverStatus::SHAPE_MISMATCH, "inverse dynamics returned inconsistent dimensions");
  }
  if (!out.torques.allFinite()) {
    return fail(SolverStatus::NUMERICAL_ERROR, "inverse dynamics returned non-finite torques");
  }
  return out;
}

EffortAcceptance check_accepted_effort(const PreparedEffortConstraints& prepared,
                                       const Eigen::VectorXd& torques, const Eigen::VectorXd& ddq,
                                       std::vector<int>& saturated) {
  EffortAcceptance out;
  saturated.clear();
  const Eigen::Index n = prepared.limits.size();
  if (torques.size() != n || prepared.mass_matrix.rows() != n) {
    out.status = static_cast<int>(SolverStatus::NUMERICAL_ERROR);
    out.message = "accepted acceleration violates effort constraints";
    return out;
  }
  const double ddq_norm = ddq.stableNorm();
  for (Eigen::Index i = 0; i < n; ++i) {
    const double limit = prepared.limits[i];
    const double row_norm = prepared.mass_matrix.row(i).stableNorm();
    const double tol = std::max(1e-8, 1e-12 * std::max(limit, row_norm * ddq_norm));
    const double magnitude = std::abs(torques[i]);
    if (!(magnitude <= limit + tol)) {
      saturated.clear();
      out.status = static_cast<int>(SolverStatus::NUMERICAL_ERROR);
      out.message = "accepted acceleration violates effort constraints";
      return out;
    }
    // The backend's row stands 2e-8 |row| inside the limit and holds within 1e-8 |row|: a torque
    // that close below its limit is held there.
    if (limit - magnitude <= tol + 3e-8 * row_norm) saturated.push_back(static_cast<int>(i));
  }
  return out;
}

}  // namespace soravel::detail
