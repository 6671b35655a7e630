// Row carriers of the acceleration level.
//
// Row i of an AffineAccelerationConstraint means
//   lower_i <= (coefficient_matrix * qdd + affine_bias)_i <= upper_i
// on the sides whose active flag is set. An empty flag list makes every side of that kind active,
// wherever the record is read (stacking, validation, acceptance).
#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

namespace soravel {

struct AffineAccelerationConstraint {
  std::string source_id;
  Eigen::MatrixXd coefficient_matrix;  // k x nv
  Eigen::VectorXd affine_bias;         // k
  Eigen::VectorXd lower_bounds;        // k, read only where active
  Eigen::VectorXd upper_bounds;        // k, read only where active
  std::vector<bool> lower_bound_active;  // k, or empty for all active
  std::vector<bool> upper_bound_active;  // k, or empty for all active
};

// The same layout bounding the next velocity qd + dt * qdd instead of the acceleration.
struct FrozenNextVelocityConstraint {
  std::string source_id;
  Eigen::MatrixXd coefficient_matrix;  // k x nv
  Eigen::VectorXd affine_bias;
  Eigen::VectorXd lower_bounds;
  Eigen::VectorXd upper_bounds;
  std::vector<bool> lower_bound_active;
  std::vector<bool> upper_bound_active;
};

}  // namespace soravel
