#pragma once

#include <Eigen/Core>

namespace soravel::test {

// A configuration of the seven-joint test arm.
inline Eigen::VectorXd arm_configuration(double a0, double a1, double a2, double a3, double a4,
                                         double a5, double a6) {
  Eigen::VectorXd q(7);
  q << a0, a1, a2, a3, a4, a5, a6;
  return q;
}

}  // namespace soravel::test
