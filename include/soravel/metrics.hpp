// Joint-limit and manipulability metrics. Pure functions of their arguments; they raise nothing
// of their own (degenerate ranges, missing bounds and empty inputs give 0 entries).
#pragma once

#include <Eigen/Core>
#include <utility>

namespace soravel {

// Per-joint proximity to the position limits and its total. With r = upper - lower and
// d = 2 (q - lower) / r - 1 the value is d^2 / ((1 + epsilon - d)(1 + epsilon + d)): 0 in the
// middle of the range, 1 / (epsilon (2 + epsilon)) at a limit. 0 for r < 1e-6, a non-finite
// bound, or a denominator below 1e-12. Reads q_lower and q_upper at every index of q; shorter
// limit vectors count as missing bounds there.
std::pair<Eigen::VectorXd, double> joint_limit_distance(const Eigen::VectorXd& q,
                                                        const Eigen::VectorXd& q_lower,
                                                        const Eigen::VectorXd& q_upper,
                                                        double epsilon);

// Negative gradient, with respect to q, of the total of joint_limit_distance: the direction
// that moves every joint toward the middle of its range. 0 where the value is 0 by rule.
Eigen::VectorXd joint_limit_distance_gradient(const Eigen::VectorXd& q,
                                              const Eigen::VectorXd& q_lower,
                                              const Eigen::VectorXd& q_upper, double epsilon);

// sqrt(max(det(J J^T), 0)), the determinant from a partial-pivot LU; 1.0 for a Jacobian with no
// rows.
double velocity_manipulability(const Eigen::MatrixXd& jacobian);

// velocity_manipulability(J) / (1 + s^2), s the total of joint_limit_distance.
double singularity_joint_limit_metric(const Eigen::VectorXd& q, const Eigen::MatrixXd& jacobian,
                                      const Eigen::VectorXd& q_lower,
                                      const Eigen::VectorXd& q_upper, double epsilon);

}  // namespace soravel
