// Task scales and errors against the caller's own levels: a family may replace a level by its
// projection off some rows (a collision pair at its floor), the damped inverse lets only part of
// a weak direction through, a recovery or a shifted origin adds its own rate; then neither the
// backend's scale nor the reduced level's error says how much of the asked rate the answer
// achieves.
#include "kinematics/velocity/scale_report.hpp"

#include <algorithm>
#include <cmath>

namespace soravel::detail {

void report_against_caller_levels(const std::vector<Eigen::VectorXd>& goals,
                                  const std::vector<Eigen::MatrixXd>& jacobians,
                                  const std::vector<Eigen::MatrixXd>& fallback_jacobians,
                                  const std::vector<ObjectiveSolveConfig>& asked,
                                  const std::vector<bool>& used_fallback, const Eigen::VectorXd& dq,
                                  double tolerance, bool answered, std::vector<double>& scales,
                                  std::vector<double>& errors, Eigen::VectorXd& rate) {
  for (std::size_t k = 0; k < goals.size(); ++k) {
    const Eigen::VectorXd& g = goals[k];
    const Eigen::MatrixXd* J = k < jacobians.size() && jacobians[k].size() > 0 ? &jacobians[k]
                               : k < fallback_jacobians.size()                ? &fallback_jacobians[k]
                                                                              : nullptr;
    if (!J || J->cols() != dq.size() || J->rows() != g.size() || g.size() == 0) continue;
    if (rate.size() < g.size()) rate.resize(g.size());
    auto level_rate = rate.head(g.size());
    level_rate.noalias() = *J * dq;
    if (k < errors.size()) errors[k] = (level_rate - g).norm();
    if (k >= scales.size()) continue;
    double& scale = scales[k];
    const double demand = g.squaredNorm();
    if (scale < 0.0) {
      // The -1 of a MIN_ERROR level, unless the caller asked SCALE and the solve chose the
      // least error on its own.
      const bool own_fallback = k < asked.size() && asked[k].mode == TaskSolveMode::SCALE &&
                                !asked[k].allow_min_error_fallback && k < used_fallback.size() &&
                                used_fallback[k];
      if (!own_fallback || !(demand > 1e-24)) continue;
      const double share = share_of_goal(level_rate.dot(g), demand);
      scale = std::isfinite(share) ? share : 0.0;
      continue;
    }
    // A refusal's zero says its level collapsed; an answer's zero is measured like any scale
    // (posed about the robot's velocity, scale 0 keeps the rate that velocity gives the level).
    if (!(scale > 0.0) && !(scale == 0.0 && answered)) continue;
    const double allowance = rate_allowance(tolerance, std::sqrt(demand));
    if (!(std::sqrt(demand) > allowance)) continue;
    if ((level_rate - scale * g).norm() <= allowance) continue;
    const double share = share_of_goal(level_rate.dot(g), demand);
    if (std::isfinite(share)) scale = share;
  }
}

}  // namespace soravel::detail
