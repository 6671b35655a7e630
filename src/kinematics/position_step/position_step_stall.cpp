// Stall escape and no-progress rule of the position step. A solve that the joint-limit box holds
// at zero motion is freed by nudging the joints that sit on a limit back into their range; the
// nudge is kept only when no collision pair loses the clearance it had. The no-progress rule
// ends a call whose error and motion no longer change.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "kinematics/position_step/position_step_recovery.hpp"
#include "soravel/position_ik.hpp"

namespace soravel {

void KinematicsSolver::apply_position_step_stall_escape(const detail::PositionStepMotion& motion,
                                                        Eigen::VectorXd& q,
                                                        detail::PositionStepRecoveryState& state) {
  if (!motion.step_result || q.size() != robot_->nq()) return;
  const VelocitySolverResult& step = *motion.step_result;
  const double threshold = stall_handler.stall_dq_threshold;
  const double s =
      state.rejected_this_step || motion.velocity.size() == 0 ? 0.0 : motion.velocity.norm();
  const bool still = s < threshold;

  const std::vector<int>& map = velocity_to_config_index_cache();
  const auto [lower, upper] = robot_->get_joint_limits();
  const auto coordinate = [&](int i) -> int {
    if (i < 0 || static_cast<std::size_t>(i) >= map.size()) return -1;
    const int c = map[static_cast<std::size_t>(i)];
    if (c < 0 || c >= q.size() || c >= lower.size() || c >= upper.size()) return -1;
    return c;
  };
  const auto within = [](double gap, double window) { return gap >= 0.0 && gap < window; };

  std::vector<int> L = step.saturated_joints;
  const bool z = !step.task_scales.empty() && std::abs(step.task_scales[0]) <= 1e-6;
  bool armed = false;
  if (stall_handler.enabled && stall_handler.consecutive_stall_steps > 2) {
    armed = (motion.raw_error > 1e-4 && still && !L.empty()) ||
            step.status == SolverStatus::NUMERICAL_ERROR || step.status == SolverStatus::INFEASIBLE || z;
    if (armed) {
      // Joints near a limit that the box kept still without reporting them saturated.
      for (std::size_t i = 0; i < map.size(); ++i) {
        const int vi = static_cast<int>(i);
        if (std::find(L.begin(), L.end(), vi) != L.end()) continue;
        const int c = coordinate(vi);
        if (c < 0) continue;
        if (within(q[c] - lower[c], 0.002) || within(upper[c] - q[c], 0.002)) L.push_back(vi);
      }
    }
  }
  if (!still || L.empty()) return;

  double window = 0.0, nudge = 0.0;
  if (L.size() > 3) {
    window = armed ? 0.002 : 5e-4;
    nudge = armed ? 0.005 : 2e-4;
  } else if (armed) {
    window = 0.002;
    nudge = 0.005;
  } else {
    return;
  }

  Eigen::VectorXd q_n = q;
  bool changed = false;
  for (const int i : L) {
    const int c = coordinate(i);
    if (c < 0) continue;
    if (within(q[c] - lower[c], window)) {
      q_n[c] += nudge;
      changed = true;
    } else if (within(upper[c] - q[c], window)) {
      q_n[c] -= nudge;
      changed = true;
    }
  }
  if (!changed) return;
  const Eigen::Index n = std::min({q_n.size(), lower.size(), upper.size()});
  for (Eigen::Index c = 0; c < n; ++c) q_n[c] = std::clamp(q_n[c], lower[c], upper[c]);

  const bool active = collision_configured();
  const double F = active ? collision_config->min_distance : -1e-5;
  // Both distances are measured afresh at their own configuration, and every pair's margin is
  // compared as well: the closest pair before the nudge need not be the one it brings close.
  const std::vector<double> margins_before = evaluate_post_step_collision_recovery_margins(q);
  // Absent or non-finite distances are NaN.
  const auto finite_or_nan = [](const std::optional<double>& d) {
    return d && std::isfinite(*d) ? *d : std::numeric_limits<double>::quiet_NaN();
  };
  const double Db = finite_or_nan(evaluate_post_step_collision_distance_mutating(q));
  robot_->update_configuration(q_n);
  const std::vector<double> margins_after = evaluate_post_step_collision_recovery_margins(q_n);
  const double Da = finite_or_nan(evaluate_post_step_collision_distance_mutating(q_n));
  const bool has_b = std::isfinite(Db), has_a = std::isfinite(Da);

  bool drop = false;
  if (has_a) {
    if (has_b)
      drop = (Db >= F && Da < F) || (Db < F && Da < Db - 5e-4);
    else
      drop = Da < F;
  }
  if (!drop && active) drop = !recovery_margins_non_worsening(margins_before, margins_after, 0.0);
  if (drop) {
    robot_->update_configuration(q);
    return;
  }
  q = q_n;
  ++state.stall_escape_count;
  if (!state.inside_margin_recovery && has_b && has_a && Db < F) state.inside_margin_recovery = Da < F;
}

namespace detail {

bool PositionStepNoProgress::update(const PositionStepOptions& options,
                                    const VelocitySolverResult& previous_step_result, int nv,
                                    double raw_error, double previous_raw_error) {
  if (options.no_progress_max_steps <= 0) return false;
  const Eigen::VectorXd& dq = previous_step_result.joint_velocities;
  if (dq.size() == nv && dq.norm() <= options.no_progress_dq_norm_tolerance &&
      std::abs(raw_error - previous_raw_error) <= options.no_progress_error_tolerance) {
    ++counter;
    if (counter >= options.no_progress_max_steps) {
      triggered = true;
      return true;
    }
    return false;
  }
  counter = 0;
  return false;
}

}  // namespace detail
}  // namespace soravel
