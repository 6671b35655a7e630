/*
 * Prepares and applies the substitution that turns a problem in qdd into one in y, so that a plain
 * least-norm solution weighs each component by the metric. A record is prepared from the metric
 * diagonal and a reference; objectives and hard rows are then mapped into y, and a solution in y
 * is mapped back. The same record has to serve both directions, since another one would bring a
 * different scale or reference. Failures travel as a status and message in the result: each
 * operation refuses an invalid record first, then wrong shapes, then non-finite input, and last a
 * non-finite product.
 */
#include "acceleration/allocation_transform.hpp"

#include <cmath>

#include "soravel/types.hpp"

namespace soravel::detail {
namespace {

constexpr const char* kIllConditioned =
    "acceleration allocation metric is too ill-conditioned for the diagonal transform";

// Starts from a fresh Result, so anything the calling operation had already computed in its own
// out is dropped and the matrices or vectors come back empty.
template <typename Result>
Result failed(SolverStatus status, std::string message) {
  Result out;
  out.status = static_cast<int>(status);
  out.message = std::move(message);
  return out;
}

PreparedAccelerationAllocationTransform refused(SolverStatus status, const char* message) {
  return failed<PreparedAccelerationAllocationTransform>(status, message);
}

// Gives an operation on an invalid transform the status and message it repeats; false when valid.
template <typename Result>
bool refuse_if_invalid(const PreparedAccelerationAllocationTransform& t, Result* out) {
  if (t.is_valid()) return false;
  // A hand-made record with status 0 that breaks the rule is no more usable than a failed one.
  out->status = t.status != 0 ? t.status : static_cast<int>(SolverStatus::INVALID_INPUT);
  out->message = t.message.empty() ? "acceleration allocation transform is not prepared" : t.message;
  return true;
}

}  // namespace

// Sizes are compared before values. metric_diagonal is not examined because the operations read
// only the scales and the reference.
bool PreparedAccelerationAllocationTransform::is_valid() const {
  // An empty transform is no transform: its operations would succeed with empty output.
  const Eigen::Index n = scale.size();
  return status == 0 && n > 0 && reference_acceleration.size() == n && inverse_scale.size() == n &&
         reference_acceleration.allFinite() && scale.allFinite() && inverse_scale.allFinite() &&
         (scale.array() > 0.0).all() && (inverse_scale.array() > 0.0).all();
}

PreparedAccelerationAllocationTransform prepare_acceleration_allocation_transform(
    const Eigen::VectorXd& metric_diagonal, const Eigen::VectorXd& reference_acceleration,
    long nv) {
  if (nv <= 0 || metric_diagonal.size() != nv || reference_acceleration.size() != nv) {
    return refused(SolverStatus::SHAPE_MISMATCH,
                   "acceleration allocation metric and reference must have size nv");
  }
  if (!metric_diagonal.allFinite() || !reference_acceleration.allFinite()) {
    return refused(SolverStatus::NON_FINITE_INPUT,
                   "acceleration allocation metric and reference must be finite");
  }
  if ((metric_diagonal.array() <= 0.0).any()) {
    return refused(SolverStatus::INVALID_INPUT,
                   "acceleration allocation metric diagonal must be positive");
  }
  const Eigen::ArrayXd g = metric_diagonal.array().log();
  // A log spread of at most 1000 keeps every exponent used for the scale within 500 in magnitude,
  // because the mean lies between the extremes. exp(500) is about 1.4e217, so neither the scale
  // nor its inverse overflows or reaches zero.
  if (!g.allFinite() || g.maxCoeff() - g.minCoeff() > 1000.0) {
    return refused(SolverStatus::INVALID_INPUT, kIllConditioned);
  }
  // The mean of the logs is the log of the geometric mean; summing logs avoids the product of the
  // entries, which could overflow or underflow.
  const double mu = g.sum() / static_cast<double>(nv);
  if (!std::isfinite(mu)) return refused(SolverStatus::INVALID_INPUT, kIllConditioned);

  PreparedAccelerationAllocationTransform out;
  out.metric_diagonal = metric_diagonal;
  out.reference_acceleration = reference_acceleration;
  // With equal entries the scale is one in exact arithmetic, but g - mu can carry a rounding
  // error. Setting ones makes the scaling leave a matrix exactly as it was. A single-entry metric
  // takes this branch too.
  if ((metric_diagonal.array() == metric_diagonal(0)).all()) {
    out.scale.setOnes(nv);
  } else {
    // Each scale is sqrt(G / m_i), with G the geometric mean. For a metric of (1, 4), G is 2 and
    // the scales are about (1.414, 0.707): the heavier component moves less per unit of y.
    out.scale = (-0.5 * (g - mu)).exp().matrix();
  }
  out.inverse_scale = out.scale.cwiseInverse();
  if (!out.scale.allFinite() || !out.inverse_scale.allFinite() || (out.scale.array() <= 0.0).any() ||
      (out.inverse_scale.array() <= 0.0).any()) {
    return refused(SolverStatus::INVALID_INPUT, kIllConditioned);
  }
  return out;
}

TransformedMatrix PreparedAccelerationAllocationTransform::transform_objective_matrix(
    const Eigen::MatrixXd& J) const {
  TransformedMatrix out;
  if (refuse_if_invalid(*this, &out)) return out;
  if (J.cols() != scale.size()) {
    return failed<TransformedMatrix>(SolverStatus::SHAPE_MISMATCH,
                                     "acceleration allocation objective matrix must have nv columns");
  }
  if (!J.allFinite()) {
    return failed<TransformedMatrix>(SolverStatus::NON_FINITE_INPUT,
                                     "acceleration allocation objective matrix must be finite");
  }
  // Column j is multiplied by scale(j), without forming a dense S.
  out.matrix = J * scale.asDiagonal();
  // Finite factors can still overflow when multiplied, so the product needs its own test.
  if (!out.matrix.allFinite()) {
    return failed<TransformedMatrix>(
        SolverStatus::NUMERICAL_ERROR,
        "acceleration allocation objective matrix transform is not finite");
  }
  return out;
}

TransformedVector PreparedAccelerationAllocationTransform::transform_objective_bias(
    const Eigen::MatrixXd& J, const Eigen::VectorXd& bias) const {
  TransformedVector out;
  if (refuse_if_invalid(*this, &out)) return out;
  if (J.cols() != scale.size() || J.rows() != bias.size()) {
    return failed<TransformedVector>(
        SolverStatus::SHAPE_MISMATCH,
        "acceleration allocation objective bias dimensions are inconsistent");
  }
  if (!J.allFinite() || !bias.allFinite()) {
    return failed<TransformedVector>(SolverStatus::NON_FINITE_INPUT,
                                     "acceleration allocation objective bias inputs must be finite");
  }
  // The scale plays no part here, only the reference does. With J = (1 2), a0 = (3, 4) and bias 5
  // the result is 5 + 11 = 16, and the goal stays unchanged.
  out.values = bias;
  out.values.noalias() += J * reference_acceleration;
  if (!out.values.allFinite()) {
    return failed<TransformedVector>(SolverStatus::NUMERICAL_ERROR,
                                     "acceleration allocation objective bias transform is not finite");
  }
  return out;
}

TransformedHardRows PreparedAccelerationAllocationTransform::transform_backend_hard_rows(
    const Eigen::MatrixXd& C, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) const {
  TransformedHardRows out;
  if (refuse_if_invalid(*this, &out)) return out;
  if (C.cols() != scale.size() || lower.size() != C.rows() || upper.size() != C.rows()) {
    return failed<TransformedHardRows>(SolverStatus::SHAPE_MISMATCH,
                                       "acceleration allocation hard-row dimensions are inconsistent");
  }
  // Both sides must be finite, so an infinite bound for a one-sided row is refused here; the
  // caller has to supply a finite number instead.
  if (!C.allFinite() || !lower.allFinite() || !upper.allFinite()) {
    return failed<TransformedHardRows>(SolverStatus::NON_FINITE_INPUT,
                                       "acceleration allocation hard-row inputs must be finite");
  }
  // One shift serves both sides, so an equality row with lower == upper stays an exact equality. A
  // row (1 2) with a0 = (3, 4) has shift 11, and bounds [0, 20] become [-11, 9].
  const Eigen::VectorXd shift = C * reference_acceleration;
  out.matrix = C * scale.asDiagonal();
  out.lower = lower - shift;
  out.upper = upper - shift;
  if (!shift.allFinite() || !out.matrix.allFinite() || !out.lower.allFinite() ||
      !out.upper.allFinite()) {
    return failed<TransformedHardRows>(SolverStatus::NUMERICAL_ERROR,
                                       "acceleration allocation hard-row transform is not finite");
  }
  return out;
}

TransformedVector PreparedAccelerationAllocationTransform::reconstruct_physical_acceleration(
    const Eigen::VectorXd& y) const {
  TransformedVector out;
  if (refuse_if_invalid(*this, &out)) return out;
  if (y.size() != scale.size()) {
    return failed<TransformedVector>(SolverStatus::SHAPE_MISMATCH,
                                     "acceleration allocation solver variable must have size nv");
  }
  if (!y.allFinite()) {
    return failed<TransformedVector>(SolverStatus::NON_FINITE_INPUT,
                                     "acceleration allocation solver variable must be finite");
  }
  // A zero y gives back the reference itself. With scale 0.5, reference 3 and y = 4 the
  // acceleration is 5.
  out.values = (y.array() * scale.array() + reference_acceleration.array()).matrix();
  if (!out.values.allFinite()) {
    return failed<TransformedVector>(SolverStatus::NUMERICAL_ERROR,
                                     "acceleration allocation reconstruction is not finite");
  }
  return out;
}

TransformedVector PreparedAccelerationAllocationTransform::inverse_scale_physical_residual(
    const Eigen::VectorXd& r) const {
  TransformedVector out;
  if (refuse_if_invalid(*this, &out)) return out;
  if (r.size() != scale.size()) {
    return failed<TransformedVector>(SolverStatus::SHAPE_MISMATCH,
                                     "acceleration allocation physical residual must have size nv");
  }
  if (!r.allFinite()) {
    return failed<TransformedVector>(SolverStatus::NON_FINITE_INPUT,
                                     "acceleration allocation physical residual must be finite");
  }
  // r is a difference of accelerations, so the reference has already cancelled and must not be
  // subtracted again. With scale 0.5 the inverse is 2, and a difference of 5 - 3 = 2 maps to y =
  // 4.
  out.values = (r.array() * inverse_scale.array()).matrix();
  if (!out.values.allFinite()) {
    return failed<TransformedVector>(SolverStatus::NUMERICAL_ERROR,
                                     "acceleration allocation inverse scaling is not finite");
  }
  return out;
}

}  // namespace soravel::detail
