// Priority constraints of the multi-target position step: targets of the more important levels
// may not lose more than their tolerance while the less important ones are served. The velocity
// solve gets rows for them (with acceleration limits); every integrated motion is also checked
// against them and cut back or re-solved with a smaller time step when it is not safe.
#include <algorithm>
#include <cmath>

#include "kinematics/position_step/position_step_multi.hpp"
#include "kinematics/position_step/position_step_single.hpp"
#include "kinematics/position_step/position_step_support.hpp"
#include "soravel/position_ik.hpp"

namespace soravel {

namespace {

// Absolute margin on summed errors, so rounding alone neither fails a level nor counts as an
// improvement.
constexpr double kLevelSlack = 1e-9;
// Twelve halvings resolve the fraction to 1/4096 of the step; when even that fraction fails, the
// search reports 0.
constexpr int kFractionHalvings = 12;
constexpr int kSearchAttempts = 8;

// Zero, negative, infinite and NaN tolerances fall back to the default, so level_test still checks
// such a target instead of skipping it.
double part_tolerance(double value) {
  return std::isfinite(value) && value > 0.0 ? value : detail::kDefaultPriorityTolerance;
}

bool finite_pairs(const std::pair<double, double>& a, const std::pair<double, double>& b) {
  return std::isfinite(a.first) && std::isfinite(a.second) && std::isfinite(b.first) &&
         std::isfinite(b.second);
}

}  // namespace

// The binary search requires constrained_levels to be sorted in ascending order.
bool KinematicsSolver::MultiTargetPositionStep::is_constrained_level(int priority) const {
  return std::binary_search(constrained_levels.begin(), constrained_levels.end(), priority);
}

// Builds the rows for the velocity solve. Without enabled acceleration limits of size nv the list
// is empty, and priority is then kept only by the checks on the integrated motion.
std::vector<KinematicsSolver::PositionStepPriorityConstraintSpec>
KinematicsSolver::MultiTargetPositionStep::priority_specs(double dt_s) const {
  std::vector<PositionStepPriorityConstraintSpec> specs;
  if (!solver.acceleration_limits_enabled || solver.acceleration_limits.size() != nv) return specs;
  for (std::size_t i = 0; i < bindings.size() && i < targets.size(); ++i) {
    const std::shared_ptr<Task>& task = bindings[i].task;
    if (!task || !task->active || !is_constrained_level(task->priority)) continue;
    const double p = detail::priority_spec_tolerance(targets[i].priority_position_tolerance);
    const double o = detail::priority_spec_tolerance(targets[i].priority_orientation_tolerance);
    // A negative value marks a part without a row. A target is dropped only when both parts are
    // negative; otherwise the negative one is passed along with the other.
    if (p < 0.0 && o < 0.0) continue;
    specs.push_back(PositionStepPriorityConstraintSpec{task, p, o, dt_s});
  }
  return specs;
}

// Moves the shared robot and the bound tasks to q and leaves them there, although the method is
// const; callers that need another configuration must set it again afterwards. Each binding must
// hold a task, and targets must be at least as long as bindings.
KinematicsSolver::MultiTargetPositionStep::ErrorPairs
KinematicsSolver::MultiTargetPositionStep::target_errors_at(const Eigen::VectorXd& q) const {
  robot.update_configuration(q);
  ErrorPairs pairs;
  pairs.reserve(bindings.size());
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    Task& task = *bindings[i].task;
    task.update(robot);
    pairs.push_back(detail::gated_pose_error_norms(task.getError(), bindings[i].error_type(),
                                                   targets[i].position_gain,
                                                   targets[i].orientation_gain));
  }
  return pairs;
}

// Pools the targets of a level and tests position and orientation separately, so one target may
// lose what another of its level gains. With a tolerance of 0.005 and baselines 0.002 and 0.020,
// the sum may reach 0.005 + 0.020 = 0.025; candidates 0.004 and 0.021 pass although the second
// grew. Mismatched sizes and non-finite errors fail the test.
bool KinematicsSolver::MultiTargetPositionStep::level_test(const ErrorPairs& baseline,
                                                           const ErrorPairs& candidate) const {
  if (baseline.size() != bindings.size() || candidate.size() != bindings.size()) return false;
  for (const int level : constrained_levels) {
    for (const bool position : {true, false}) {
      double sum = 0.0;
      double allowed = 0.0;
      bool any = false;
      for (std::size_t i = 0; i < bindings.size(); ++i) {
        const Task& task = *bindings[i].task;
        if (!task.active || task.priority != level) continue;
        const double b = position ? baseline[i].first : baseline[i].second;
        const double c = position ? candidate[i].first : candidate[i].second;
        if (!std::isfinite(b) || !std::isfinite(c)) return false;
        const double tolerance = part_tolerance(position ? targets[i].priority_position_tolerance
                                                         : targets[i].priority_orientation_tolerance);
        sum += c;
        // A target inside its tolerance may use it up, while one already outside contributes only
        // its present error and gets no further allowance.
        allowed += std::max(tolerance, b);
        any = true;
      }
      if (any && sum > allowed + kLevelSlack) return false;
    }
  }
  return true;
}

// Returns 1.0 when the whole motion passes, otherwise the largest fraction the bisection found to
// pass. The robot stands at q_to on each return, which callers rely on when they accept the
// motion.
double KinematicsSolver::MultiTargetPositionStep::priority_safe_fraction(
    const Eigen::VectorXd& q_from, const Eigen::VectorXd& q_to) const {
  if (constrained_levels.empty()) {
    robot.update_configuration(q_to);
    return 1.0;
  }
  const Eigen::VectorXd dq = robot.difference(q_from, q_to);
  if (!dq.allFinite() || dq.norm() <= 1e-12) {
    robot.update_configuration(q_to);
    return 1.0;
  }
  const ErrorPairs baseline = target_errors_at(q_from);
  if (level_test(baseline, target_errors_at(q_to))) return 1.0;
  // hi is a fraction that failed and lo one that passed, or the untested start at 0. For a limit
  // at 0.3 the search fails 0.5, passes 0.25, fails 0.375 and closes in from there. It assumes a
  // single crossing between passing and failing.
  double lo = 0.0;
  double hi = 1.0;
  for (int i = 0; i < kFractionHalvings; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (level_test(baseline, target_errors_at(robot.integrate(q_from, mid * dq, 1.0))))
      lo = mid;
    else
      hi = mid;
  }
  // The bisection left the robot at its last midpoint.
  robot.update_configuration(q_to);
  return lo;
}

// The constrained levels are tested against entry, while the gain of the other active targets is
// measured against reference, so the two baselines may come from different configurations. Without
// an active unconstrained target both sums stay 0 and the result is false. The robot is left at c.
bool KinematicsSolver::MultiTargetPositionStep::priority_safe_improvement(
    const Eigen::VectorXd& c, const ErrorPairs& entry, const ErrorPairs& reference) const {
  const ErrorPairs candidate = target_errors_at(c);
  if (entry.size() != bindings.size() || reference.size() != bindings.size()) return false;
  if (!level_test(entry, candidate)) return false;
  double before = 0.0;
  double after = 0.0;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Task& task = *bindings[i].task;
    if (!task.active || is_constrained_level(task.priority)) continue;
    if (!finite_pairs(reference[i], candidate[i])) return false;
    before += reference[i].first + reference[i].second;
    after += candidate[i].first + candidate[i].second;
  }
  return before > after + kLevelSlack;
}

// Stricter than the level test: no position or orientation part of a single target may grow beyond
// the slack, whatever its level, and the total must still fall.
bool KinematicsSolver::MultiTargetPositionStep::non_worsening_improvement(
    const Eigen::VectorXd& c, const ErrorPairs& reference) const {
  const ErrorPairs candidate = target_errors_at(c);
  if (reference.size() != candidate.size()) return false;
  double before = 0.0;
  double after = 0.0;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    if (!finite_pairs(reference[i], candidate[i])) return false;
    if (candidate[i].first > reference[i].first + kLevelSlack ||
        candidate[i].second > reference[i].second + kLevelSlack)
      return false;
    before += reference[i].first + reference[i].second;
    after += candidate[i].first + candidate[i].second;
  }
  return std::isfinite(before) && std::isfinite(after) && before > after + kLevelSlack;
}

// Checks one inner step from q_prev to q_work. A plain problem is shortened along its own
// displacement; otherwise the velocity is solved again with a smaller time step. False means that
// q_work was put back to q_prev and priority_hold is set.
bool KinematicsSolver::MultiTargetPositionStep::select_priority_safe_step(
    const Eigen::VectorXd& q_prev, double dt_k) {
  const double f = priority_safe_fraction(q_prev, q_work);
  if (f >= 1.0) return true;
  if (plain_problem) {
    if (f > 0.0) {
      const Eigen::VectorXd q_s = robot.integrate(q_prev, robot.difference(q_prev, q_work), f);
      // Tests the configuration that will really be kept, and a pass also leaves the robot there.
      if (priority_safe_fraction(q_prev, q_s) >= 1.0) {
        q_work = q_s;
        // The shortened displacement is spread over the full dt_k, so a step cut to a quarter
        // reports a quarter of the velocity.
        last_result.joint_velocities = robot.difference(q_prev, q_s) / std::max(dt_k, 1e-9);
        detail::copy_velocities_to_solution(last_result);
        robot.update_configuration(q_work);
        return true;
      }
    }
  } else {
    // The passing fraction gives the first guess: with dt_k = 0.02, f = 0.25 starts at 0.005, and
    // f = 0 starts at 0.01.
    double dt_r = f > 0.0 ? f * dt_k : 0.5 * dt_k;
    for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
      set_commands(1.0);
      // The preceding fraction check left the robot at the end of the tried motion, so it must
      // return to q_prev before the next solve.
      robot.update_configuration(q_prev);
      VelocitySolverResult r = solve_at(q_prev, dt_r);
      // Infeasible and numerically failed solves are still tried when their velocities are finite,
      // because the priority check below judges the motion itself.
      const bool usable = (r.status == SolverStatus::SUCCESS ||
                           r.status == SolverStatus::NUMERICAL_ERROR ||
                           r.status == SolverStatus::INFEASIBLE) &&
                          r.joint_velocities.size() == nv && r.joint_velocities.allFinite();
      if (!usable) {
        dt_r *= 0.5;
        continue;
      }
      const Eigen::VectorXd q_try = integrate_step(q_prev, r, dt_r);
      const double g = priority_safe_fraction(q_prev, q_try);
      if (g >= 1.0) {
        last_result = std::move(r);
        q_work = q_try;
        robot.update_configuration(q_work);
        return true;
      }
      // g is below 1 here, so dt_r shrinks on every failed try.
      dt_r *= g > 0.0 ? g : 0.5;
    }
  }
  // Priority hold inside the step.
  q_work = q_prev;
  robot.update_configuration(q_prev);
  if (last_result.joint_velocities.size() == nv) last_result.joint_velocities.setZero();
  priority_hold = true;
  return false;
}

// Judges the net motion of the whole call, from current_q to q_work, since steps that each passed
// against their own start can add up to a larger loss. True keeps a motion that passed; false
// reports a hold, even if the hold took a braking step.
bool KinematicsSolver::MultiTargetPositionStep::final_priority_safe_search() {
  const double f = priority_safe_fraction(current_q, q_work);
  if (f >= 1.0) return true;
  const Eigen::VectorXd dq = robot.difference(current_q, q_work);
  const double dt_e = std::max(dt, 1e-9);
  // The hold stops where rest lies in the acceleration window; a robot that cannot stop at once
  // takes one braking step toward rest within it instead.
  const auto hold = [&] {
    Eigen::VectorXd q_b = current_q;
    bool uncertified = false;
    const bool braked = PositionStepSingleCall::continuity_brake(solver, current_q, entry_previous_velocity,
                                                                 options, dt, q_b, &uncertified);
    q_work = braked ? q_b : current_q;
    if (braked) {
      last_result.joint_velocities = robot.difference(current_q, q_work) / dt_e;
      detail::copy_velocities_to_solution(last_result);
    }
    priority_brake_uncertified = braked && uncertified;
    robot.update_configuration(q_work);
    priority_hold = true;
    return false;
  };
  if (plain_problem) {
    if (f <= 0.0) return hold();
    const Eigen::VectorXd q_s = robot.integrate(current_q, dq, f);
    if (priority_safe_fraction(current_q, q_s) < 1.0) return hold();
    q_work = q_s;
    last_result.joint_velocities = robot.difference(current_q, q_s) / dt_e;
    detail::copy_velocities_to_solution(last_result);
    step_executed = true;
    robot.update_configuration(q_work);
    return true;
  }
  const double d_min = solver.get_collision_min_distance();
  // The final motion may not bring a pair closer than the step that started it allowed.
  const auto collision_test = [&](const Eigen::VectorXd& q_s) {
    // Start and end are measured by the same evaluation, and a missing or non-finite distance at
    // either one rejects the motion.
    const std::optional<double> d0 = solver.evaluate_post_step_collision_distance_mutating(current_q);
    const std::vector<double> m0 = solver.evaluate_post_step_collision_recovery_margins(current_q);
    const std::optional<double> d1 = solver.evaluate_post_step_collision_distance_mutating(q_s);
    const std::vector<double> m1 = solver.evaluate_post_step_collision_recovery_margins(q_s);
    if (!d0 || !d1 || !std::isfinite(*d0) || !std::isfinite(*d1)) return false;
    if (!recovery_margins_non_worsening(m0, m1, 0.0)) return false;
    // A start below the minimum may lose at most 5e-4, and a start at or above it may end at most
    // 1e-4 below the minimum. With d_min = 0.02, a start at 0.015 needs 0.0145, and a start at
    // 0.03 needs 0.0199.
    return *d0 < d_min ? *d1 >= *d0 - 5e-4 : *d1 >= d_min - 1e-4;
  };
  double s = f > 0.0 ? f : 0.5;
  for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
    Eigen::VectorXd q_s = robot.integrate(current_q, dq, s);
    const std::vector<PositionStepPriorityConstraintSpec> specs = priority_specs(dt);
    // The empty reference velocity makes the projection aim at the image of q_s alone. It rewrites
    // q_s in place, so each attempt begins with a fresh q_s along dq.
    std::optional<VelocitySolverResult> p = solver.apply_position_step_task_metric_projection(
        current_q, dt, Eigen::VectorXd(), locked, torso, specs, options.current_joint_velocity, q_s);
    if (!p || p->joint_velocities.size() != nv || !p->joint_velocities.allFinite()) {
      s *= 0.5;
      continue;
    }
    if (solver.acceleration_limits_enabled &&
        !solver.apply_position_step_outer_acceleration_limit(current_q, entry_previous_velocity,
                                                             options, dt, q_s)) {
      s *= 0.5;
      continue;
    }
    const bool collision_passed = !solver.collision_configured() || collision_test(q_s);
    // Evaluated after the collision test, because it leaves the robot at q_s and its result scales
    // the next attempt.
    const double g = priority_safe_fraction(current_q, q_s);
    if (g >= 1.0 && collision_passed) {
      q_work = q_s;
      // Derived from the final q_s, which the position limit clamp may have moved away from the
      // solver's own velocity.
      p->joint_velocities = robot.difference(current_q, q_s) / dt_e;
      last_result = std::move(*p);
      step_executed = true;
      robot.update_configuration(q_work);
      return true;
    }
    s *= g > 0.0 ? g : 0.5;
  }
  return hold();
}

}  // namespace soravel
