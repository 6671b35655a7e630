// The change of variables qdd = a0 + S y of a generalized acceleration allocation, with S a
// positive diagonal centred on the geometric mean of the metric: ||y||^2 = sum m_i (qdd_i -
// a0_i)^2 / G, so the backend's least-norm preference acts on the metric-weighted deviation.
#pragma once

#include <Eigen/Core>

#include <string>

namespace soravel::detail {

struct TransformedHardRows {
  int status = 0;
  std::string message;
  Eigen::MatrixXd matrix;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
};

struct TransformedMatrix {
  int status = 0;
  std::string message;
  Eigen::MatrixXd matrix;
};

struct TransformedVector {
  int status = 0;
  std::string message;
  Eigen::VectorXd values;
};

struct PreparedAccelerationAllocationTransform {
  int status = 0;
  std::string message;
  Eigen::VectorXd metric_diagonal;
  Eigen::VectorXd reference_acceleration;  // a0
  Eigen::VectorXd scale;                   // diagonal of S, > 0
  Eigen::VectorXd inverse_scale;

  bool is_valid() const;
  // J S.
  TransformedMatrix transform_objective_matrix(const Eigen::MatrixXd& J) const;
  // bias + J a0: an objective J qdd + bias ~ goal reads (J S) y + (bias + J a0) ~ goal.
  TransformedVector transform_objective_bias(const Eigen::MatrixXd& J,
                                             const Eigen::VectorXd& bias) const;
  // C S, lower - C a0, upper - C a0.
  TransformedHardRows transform_backend_hard_rows(const Eigen::MatrixXd& C,
                                                  const Eigen::VectorXd& lower,
                                                  const Eigen::VectorXd& upper) const;
  // a0 + S y.
  TransformedVector reconstruct_physical_acceleration(const Eigen::VectorXd& y) const;
  // S^-1 r: a physical acceleration difference in allocation coordinates.
  TransformedVector inverse_scale_physical_residual(const Eigen::VectorXd& r) const;
};

// Never throws for bad input; a failure leaves the four vectors empty.
PreparedAccelerationAllocationTransform prepare_acceleration_allocation_transform(
    const Eigen::VectorXd& metric_diagonal, const Eigen::VectorXd& reference_acceleration,
    long nv);

}  // namespace soravel::detail
