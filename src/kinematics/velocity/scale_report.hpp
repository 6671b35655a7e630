// The task scales and errors of a velocity answer, measured against the levels as the caller
// posed them (before any family reduced a level's goal or rows).
#pragma once

#include <Eigen/Core>

#include <vector>

namespace soravel::detail {

// For each level whose posed goal differs from the caller's (`posed` against `goals`) and whose
// caller's goal and rows match in shape: its error becomes |J dq - g|, and a positive scale whose
// rate is not that scale times g (within `tolerance` times max(1, |g|)) becomes the share of g the
// rate achieves, rate . g / |g|^2 within [0, 1]. `rate` is storage.
void report_against_caller_levels(const std::vector<Eigen::VectorXd>& posed,
                                  const std::vector<Eigen::VectorXd>& goals,
                                  const std::vector<Eigen::MatrixXd>& jacobians,
                                  const Eigen::VectorXd& dq, double tolerance,
                                  std::vector<double>& scales, std::vector<double>& errors,
                                  Eigen::VectorXd& rate);

}  // namespace soravel::detail
