#include "acceleration/effort_constraints.hpp"

#include "detail/constraints/affine_rows.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "soravel/model.hpp"
#include "soravel/rigid_body/dynamics.hpp"

namespace soravel::detail {
namespace {

bool all_finite(const Eigen::MatrixXd& m) { return m.allFinite(); }

}  // namespace

PreparedEffortConstraints prepare_effort_constraints(const RobotModel& model,
                                                     const Eigen::VectorXd& q,
                                                     const Eigen::VectorXd& dq,
                                                     const EffortConstraintOptions& options) {
  PreparedEffortConstraints out;
  prepare_effort_constraints(out, model, q, dq, options, nullptr);
  return out;
}

void prepare_effort_constraints(PreparedEffortConstraints& out, const RobotModel& model,
                                const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                const EffortConstraintOptions& options, rigid_body::Data* data) {
  const auto fail = [&out](SolverStatus status, std::string message) {
    out.status = static_cast<int>(status);
    out.message = std::move(message);
    out.mass_matrix.resize(0, 0);
    out.bias.resize(0);
    out.limits.resize(0);
  };
  out.status = 0;
  out.message.clear();
  const double m = options.margin_fraction;
  if (!std::isfinite(m)) {
    return fail(SolverStatus::NON_FINITE_INPUT, "effort margin fraction must be finite");
  }
  if (m < 0.0 || m >= 1.0) {
    return fail(SolverStatus::INVALID_INPUT, "effort margin fraction must be in [0, 1)");
  }
  const Eigen::Index nv = model.nv();
  const Eigen::VectorXd& limits = options.limits_override ? *options.limits_override
                                                          : model.model.effort_limit;
  if (options.limits_override) {
    if (limits.size() != nv) {
      return fail(SolverStatus::SHAPE_MISMATCH, "effort limits override must have size nv");
    }
    if (!limits.allFinite()) {
      return fail(SolverStatus::NON_FINITE_INPUT, "effort limits override must be finite");
    }
  } else {
    if (limits.size() != nv) {
      return fail(SolverStatus::SHAPE_MISMATCH, "model effort limits must have size nv");
    }
    if (!limits.allFinite()) {
      return fail(SolverStatus::INVALID_INPUT, "model effort limits must be finite and positive");
    }
  }
  if ((limits.array() <= 0.0).any()) {
    return fail(SolverStatus::INVALID_INPUT, "effort limits must be strictly positive");
  }
  Eigen::VectorXd& torque_limits = out.limits;
  torque_limits = (1.0 - m) * limits;
  if (!torque_limits.allFinite() || !(torque_limits.array() > 0.0).all()) {
    return fail(SolverStatus::INVALID_INPUT, "effort margin must leave finite positive limits");
  }
  Eigen::MatrixXd& mass = out.mass_matrix;
  Eigen::VectorXd& bias = out.bias;
  try {
    // With a workspace, the model's crba and rnea run in it, so that nothing is allocated.
    Eigen::MatrixXd own_mass;
    if (data != nullptr && (q.size() != model.model.nq || dq.size() != nv)) {
      throw std::runtime_error("configuration and velocity must match the model");
    }
    if (data == nullptr) own_mass = model.compute_mass_matrix(q);
    const Eigen::MatrixXd& M = data != nullptr ? rigid_body::crba(model.model, *data, q) : own_mass;
    mass.resize(M.rows(), M.cols());
    if (M.rows() == M.cols()) {
      for (Eigen::Index j = 0; j < M.cols(); ++j) {
        for (Eigen::Index i = 0; i < M.rows(); ++i) mass(i, j) = 0.5 * (M(i, j) + M(j, i));
      }
    } else {
      mass = M;
    }
    out.zero_acceleration.setZero(nv);
    if (data != nullptr) {
      bias = rigid_body::rnea(model.model, *data, q, dq, out.zero_acceleration);
    } else {
      bias = model.rnea(q, dq, out.zero_acceleration);
    }
  } catch (const std::exception& e) {
    return fail(SolverStatus::NUMERICAL_ERROR,
                std::string("effort dynamics evaluation failed: ") + e.what());
  }
  if (mass.rows() != nv || mass.cols() != nv || bias.size() != nv) {
    return fail(SolverStatus::SHAPE_MISMATCH, "effort dynamics returned inconsistent dimensions");
  }
  if (!all_finite(mass) || !bias.allFinite()) {
    return fail(SolverStatus::NUMERICAL_ERROR, "effort dynamics returned non-finite values");
  }
  if (!(-torque_limits - bias).allFinite() || !(torque_limits - bias).allFinite()) {
    return fail(SolverStatus::NUMERICAL_ERROR, "shifted effort bounds are not finite");
  }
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
  evaluate_accepted_effort(out, model, q, dq, ddq, nullptr);
  return out;
}

void evaluate_accepted_effort(AcceptedEffortEvaluation& out, const RobotModel& model,
                              const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                              const Eigen::VectorXd& ddq, rigid_body::Data* data) {
  out.status = 0;
  out.message.clear();
  const auto fail = [&out](SolverStatus status, std::string message) {
    out.status = static_cast<int>(status);
    out.message = std::move(message);
    out.torques.resize(0);
  };
  if (ddq.size() != model.nv()) {
    return fail(SolverStatus::SHAPE_MISMATCH, "accepted acceleration must have size nv");
  }
  if (!ddq.allFinite()) {
    return fail(SolverStatus::NON_FINITE_INPUT, "accepted acceleration must be finite");
  }
  try {
    if (data != nullptr && (q.size() != model.model.nq || dq.size() != model.nv())) {
      throw std::runtime_error("configuration and velocity must match the model");
    }
    if (data != nullptr) {
      out.torques = rigid_body::rnea(model.model, *data, q, dq, ddq);
    } else {
      out.torques = model.rnea(q, dq, ddq);
    }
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
