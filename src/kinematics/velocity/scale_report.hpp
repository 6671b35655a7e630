// The task scales and errors of a velocity answer, measured against the levels as the caller
// posed them (before any family reduced a level's goal or rows, or the damped inverse, a
// recovery or a shifted origin changed what the rate achieves).
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "soravel/solver_records.hpp"

namespace soravel::detail {

// A share of a goal at most this is rounding of an answer that does not move along the goal: no
// answer below it is taken as a motion toward its goal (a hold is none), whatever road made it.
inline constexpr double kLeastShareAlongGoal = 1e-6;

// The rate error the backend's rounding may leave on a level whose goal has norm `goal_norm`
// (its rows met to `tolerance`): 10 tolerances, at least 1e-8, per unit of goal above 1. A goal
// within it of zero is met by any answer within it, a hold included: no share of it can be told,
// and no status refuses it as collapsed.
inline double rate_allowance(double tolerance, double goal_norm) {
  return std::max(1e-8, std::isfinite(tolerance) ? 10.0 * tolerance : 0.0) * std::max(1.0, goal_norm);
}

// The share of a goal g a rate achieves along it, `along` = rate . g over `demand` = |g|^2,
// within [0, 1]; NaN where that quotient is not finite (no share can be told). The caller
// guards a goal too small to measure against.
inline double share_of_goal(double along, double demand) {
  const double share = along / demand;
  return std::isfinite(share) ? std::clamp(share, 0.0, 1.0) : std::numeric_limits<double>::quiet_NaN();
}

// For each level whose caller's goal and rows match in shape (`jacobians[k]` empty: the
// `fallback_jacobians[k]`): its error becomes |J dq - g|, and its scale the share of g the rate
// achieves, rate . g / |g|^2 within [0, 1], where the reported one does not say it:
// - a positive scale, or in an `answered` solve (SUCCESS) a zero one, whose rate is not that
//   scale times g (within 10 `tolerance` times max(1, |g|)); a goal within that allowance of
//   zero keeps its scale: no share of it can be told from rounding;
// - a level the caller asked as SCALE without a fallback (`asked`) that took the solve's own
//   least-error fallback (`used_fallback`, its scale then -1), whatever road the solve took.
// A level that ended in MIN_ERROR otherwise keeps its -1. `rate` is storage.
void report_against_caller_levels(const std::vector<Eigen::VectorXd>& goals,
                                  const std::vector<Eigen::MatrixXd>& jacobians,
                                  const std::vector<Eigen::MatrixXd>& fallback_jacobians,
                                  const std::vector<ObjectiveSolveConfig>& asked,
                                  const std::vector<bool>& used_fallback, const Eigen::VectorXd& dq,
                                  double tolerance, bool answered, std::vector<double>& scales,
                                  std::vector<double>& errors, Eigen::VectorXd& rate);

}  // namespace soravel::detail
