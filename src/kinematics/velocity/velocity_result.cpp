// The velocity solve, third stage: the backend call, repairs of an unusable answer, status
// resolution, the final fit into the joint box, the result fields and the carried state.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <tuple>

#include <Eigen/Cholesky>

#include "kinematics/velocity/scale_report.hpp"
#include "kinematics/velocity/solver_rows.hpp"
#include "kinematics/velocity/velocity_frame.hpp"
#include "kinematics/velocity/weighted_advisor.hpp"
#include "backend/prioritized.hpp"
#include "soravel/backend.hpp"

namespace soravel {

namespace {

// The joint box of the final answer: the identity rows' bounds and, while the position limits
// are on, each joint's box row (infinite where it has none).
struct JointBox {
  const Eigen::VectorXd& lower;
  const Eigen::VectorXd& upper;
  const Eigen::VectorXd* box_lower;
  const Eigen::VectorXd* box_upper;
  int nv;

  // Each joint's interval; crossed where a box row lies inside a violated limit.
  void intervals(Eigen::VectorXd& lo, Eigen::VectorXd& hi) const {
    lo = lower.head(nv);
    hi = upper.head(nv);
    if (!box_lower) return;
    for (int i = 0; i < nv && i < box_lower->size(); ++i) {
      if (std::isfinite((*box_lower)[i])) lo[i] = std::max(lo[i], (*box_lower)[i]);
      if (std::isfinite((*box_upper)[i])) hi[i] = std::min(hi[i], (*box_upper)[i]);
    }
  }

  // Into the identity row, then into the box row, which wins where the two disagree.
  void clamp(Eigen::Ref<Eigen::VectorXd> solution) const {
    detail::clamp_to_box_rows(solution, lower, upper, false, nv);
    if (!box_lower) return;
    for (int i = 0; i < nv && i < box_lower->size(); ++i) {
      if (std::isfinite((*box_lower)[i])) solution[i] = std::max(solution[i], (*box_lower)[i]);
      if (std::isfinite((*box_upper)[i])) solution[i] = std::min(solution[i], (*box_upper)[i]);
    }
  }
};

// The joint box of a solve frame (a template: the frame type is private to the solver).
template <typename Frame>
JointBox joint_box(const Frame& frame, int nv, bool position_limits) {
  return {frame.lower, frame.upper, position_limits ? &frame.box_lower : nullptr,
          position_limits ? &frame.box_upper : nullptr, nv};
}

// A projected answer keeps the contacts still only as a whole: clamping single joints would
// move the contact frames. Scale it uniformly into every interval that holds zero; true when
// some joint still lies outside its interval afterwards (then it is clamped, and the contacts
// give way to the limits). The backend meets its rows to within slack: an excess that small is
// rounding and is clamped joint by joint instead, or a joint resting on a zero bound would stop
// the whole answer for it. lo and hi are storage.
bool fit_projected_into_joint_box(const JointBox& box, Eigen::Ref<Eigen::VectorXd> solution,
                                  double slack, Eigen::VectorXd& lo, Eigen::VectorXd& hi) {
  const int nv = box.nv;
  box.intervals(lo, hi);
  double scale = 1.0;
  for (int i = 0; i < nv; ++i) {
    if (!(lo[i] <= 0.0 && 0.0 <= hi[i])) continue;
    if (solution[i] > hi[i] + slack) scale = std::min(scale, hi[i] / solution[i]);
    if (solution[i] < lo[i] - slack) scale = std::min(scale, lo[i] / solution[i]);
  }
  solution *= std::max(scale, 0.0);
  bool outside = false;
  for (int i = 0; i < nv; ++i)
    outside = outside || solution[i] < lo[i] - slack || solution[i] > hi[i] + slack;
  box.clamp(solution);
  return outside;
}

// The rows' tolerance as a slack on the joint box (none when the tolerance is not a positive
// number).
double box_slack(double tolerance) {
  return std::isfinite(tolerance) && tolerance > 0.0 ? tolerance : 0.0;
}

// Storage of an answer's settling into the joint box, kept by the solve frame.
struct SettleStorage {
  Eigen::VectorXd& projected;
  Eigen::VectorXd& lo;
  Eigen::VectorXd& hi;
};

// An answer as the final one is made: onto the contacts where a projector holds them, then, where
// the box applies (`bounded`), fitted into it whole under the projector, else clamped joint by
// joint.
void settle_into_joint_box(const std::optional<Eigen::MatrixXd>& projector, const JointBox& box,
                           bool bounded, double slack, Eigen::VectorXd& v, SettleStorage storage) {
  if (projector) {
    storage.projected.noalias() = *projector * v;
    v.swap(storage.projected);
    if (bounded) fit_projected_into_joint_box(box, v, slack, storage.lo, storage.hi);
  } else if (bounded) {
    box.clamp(v);
  }
}

// The first limit the answer breaks, "" when it keeps them all: the joint's position limit over
// the frame's step, its velocity limit, and the acceleration limit against the previous velocity
// over dt (the period the identity rows bound that change over). The box may have had to give
// one of them up (a joint already too fast to brake in time, a centroidal refusal zeroing the
// answer).
template <typename Frame>
std::string limit_breach(const Frame& frame, const Eigen::Ref<const Eigen::VectorXd>& dq,
                         double dt) {
  const Eigen::Index nv = dq.size();
  constexpr double kSlack = 1e-6;
  char text[160];
  for (Eigen::Index i = 0; i < nv; ++i) {
    if (i < static_cast<Eigen::Index>(frame.position_limited.size()) &&
        frame.position_limited[static_cast<std::size_t>(i)]) {
      const double next = frame.joint_position[i] + frame.step * dq[i];
      if ((dq[i] < 0.0 && next < frame.joint_lower[i] - 1e-9) ||
          (dq[i] > 0.0 && next > frame.joint_upper[i] + 1e-9)) {
        std::snprintf(text, sizeof text,
                      "position limit broken at velocity index %d: the step ends at %.6g, "
                      "past [%.6g, %.6g]",
                      static_cast<int>(i), next, frame.joint_lower[i], frame.joint_upper[i]);
        return text;
      }
    }
    if (i < frame.velocity_limits.size() && std::abs(dq[i]) > frame.velocity_limits[i] + kSlack) {
      std::snprintf(text, sizeof text,
                    "velocity limit broken at velocity index %d: %.6g exceeds %.6g",
                    static_cast<int>(i), dq[i], frame.velocity_limits[i]);
      return text;
    }
    if (frame.inter_tick && i < frame.previous_velocities.size()) {
      const double change = std::abs(dq[i] - frame.previous_velocities[i]);
      const double allowed = frame.acceleration_limits[i] * dt;
      // The answer is clamped into the acceleration window: only rounding may lie beyond it.
      if (change > allowed * (1.0 + 1e-9) + 1e-12) {
        std::snprintf(text, sizeof text,
                      "acceleration limit broken at velocity index %d: the velocity changes by "
                      "%.6g in one step, the limit allows %.6g",
                      static_cast<int>(i), change, allowed);
        return text;
      }
    }
  }
  return {};
}

// Whether the weighted fallback's answer realises the first level as a prioritized SCALE level
// must to succeed: its rate is a share of that level's goal above rounding, in the goal's
// direction. A weighted answer trades the first level for the ones below it; one that gives up
// the goal (a hold) or turns it may still move the robot, but is no success. A goal within the
// rounding allowance of zero is met by any answer within it.
template <typename Levels>
bool fallback_keeps_first_level(const Levels& levels, const Eigen::VectorXd& candidate,
                                double tolerance) {
  if (levels.goals.empty() || levels.jacobians.empty()) return true;
  const Eigen::VectorXd& goal = levels.goals.front();
  const Eigen::MatrixXd& J = levels.jacobians.front();
  const double demand = goal.squaredNorm();
  const double allowance = detail::rate_allowance(tolerance, std::sqrt(demand));
  if (!(std::sqrt(demand) > allowance)) return true;  // nothing measurable asked of it
  if (J.rows() != goal.size() || J.cols() != candidate.size()) return false;
  const Eigen::VectorXd rate = J * candidate;
  const double share = rate.dot(goal) / demand;
  if (!(share > detail::kLeastShareAlongGoal)) return false;
  return (rate - std::min(share, 1.0) * goal).norm() <= allowance;
}

// After the final fit: each level's residual is the answer's own, and each SCALE level's scale
// is the backend's times the share of that level's rate in the backend's answer the fitted answer
// keeps (the fit clamps or scales joints into their box). An answer the fit leaves alone keeps
// the backend's scales, so equal answers report equal scales whatever joints rest on a limit, and
// a scale below 1 goes with a rate short of its goal: the backend's s g, or less once fitted.
template <typename Levels>
void report_achieved_rates(const Levels& levels, VelocitySolverResult& result,
                           const Eigen::VectorXd& backend_answer, double tolerance,
                           Eigen::VectorXd& rate, Eigen::VectorXd& backend_rate) {
  const Eigen::VectorXd& dq = result.joint_velocities;
  const auto& goals = levels.goals;
  const auto& jacobians = levels.jacobians;
  const auto fits = [&](std::size_t k) {
    return k < jacobians.size() && jacobians[k].cols() == dq.size() &&
           jacobians[k].rows() == goals[k].size();
  };
  // rate: storage for the largest level, so that levels of other sizes reuse it.
  Eigen::Index most = 0;
  for (const auto& goal : goals) most = std::max(most, goal.size());
  if (rate.size() < most) rate.resize(most);
  if (backend_rate.size() < most) backend_rate.resize(most);
  if (result.task_errors.size() == goals.size())
    for (std::size_t k = 0; k < goals.size(); ++k)
      if (fits(k)) {
        auto level_rate = rate.head(goals[k].size());
        level_rate.noalias() = jacobians[k] * dq;
        result.task_errors[k] = (level_rate - goals[k]).norm();
      }
  if (backend_answer.size() != dq.size() || backend_answer == dq) return;
  for (std::size_t k = 0; k < goals.size() && k < result.task_scales.size(); ++k) {
    double& scale = result.task_scales[k];
    if (!(scale > 0.0) || !fits(k)) continue;  // MIN_ERROR levels report -1
    // The fit moves joints by up to the rows' rounding: no share of a goal within it is told.
    const double goal_norm = goals[k].norm();
    if (!(goal_norm > detail::rate_allowance(tolerance, goal_norm))) continue;
    auto level_rate = rate.head(goals[k].size());
    auto level_backend = backend_rate.head(goals[k].size());
    level_rate.noalias() = jacobians[k] * dq;
    level_backend.noalias() = jacobians[k] * backend_answer;
    const double kept_norm = level_backend.squaredNorm();
    if (!(kept_norm > 1e-24)) continue;
    const double share = level_rate.dot(level_backend) / kept_norm;
    if (std::isfinite(share)) scale *= std::clamp(share, 0.0, 1.0);
  }
}

// Whether the first level is SCALE with a goal of its size (configurations missing for a level
// read as SCALE).
template <typename Levels>
bool first_level_scales(const Levels& levels) {
  return !levels.goals.empty() && !levels.jacobians.empty() &&
         levels.jacobians.front().rows() == levels.goals.front().size() &&
         (levels.objective_configs.empty() ||
          levels.objective_configs.front().mode == TaskSolveMode::SCALE);
}

// Joint j's velocity limit in the solve (infinite where the frame has none).
template <typename Frame>
double velocity_limit(const Frame& frame, int j, int nv) {
  return frame.velocity_limits.size() == nv ? frame.velocity_limits[j]
                                            : std::numeric_limits<double>::infinity();
}

// The least motion of joint j's box (its identity row and box row) where that box excludes
// zero, as for a joint past its position limit being brought back: its recovery rate. 0 where
// the box holds zero or is crossed.
template <typename Frame>
double least_box_motion(const Frame& frame, int j) {
  const double lo = std::max(frame.lower[j], frame.box_lower[j]);
  const double hi = std::min(frame.upper[j], frame.box_upper[j]);
  if (!(lo <= hi) || (lo <= 0.0 && hi >= 0.0)) return 0.0;
  return lo > 0.0 ? lo : hi;
}

// Whether some joint's recovery takes its whole velocity limit: a joint far past its limit.
template <typename Frame>
bool recovery_at_velocity_limit(const Frame& frame, int nv) {
  if (frame.lower.size() < nv || frame.upper.size() < nv || frame.box_lower.size() != nv ||
      frame.box_upper.size() != nv)
    return false;
  for (int j = 0; j < nv; ++j) {
    const double least = least_box_motion(frame, j);
    if (least != 0.0 && !(std::abs(least) < velocity_limit(frame, j, nv))) return true;
  }
  return false;
}

// The joints not being brought back take back what they can of the recovery's rate on the first
// level (damped least squares in the solve's joint metric), as far as every row the recovery
// alone keeps lets them: what is left of the origin's rate on that level is what the recovery
// must move it by. Joints resting on a bound, or held still, take no part.
template <typename Levels, typename Frame>
void compensate_recovery(const Levels& levels, Frame& frame, int nv, const Eigen::VectorXd& weights,
                         double damping) {
  if (levels.jacobians.empty() || levels.goals.empty()) return;
  const Eigen::MatrixXd& J = levels.jacobians.front();
  if (J.cols() != nv || J.rows() != levels.goals.front().size() || J.rows() == 0) return;
  const Eigen::VectorXd& origin = frame.origin;
  Eigen::VectorXd& metric = frame.compensation_metric;
  metric.setZero(nv);
  bool any = false;
  for (int j = 0; j < nv; ++j) {
    const double lo = std::max(frame.lower[j], frame.box_lower[j]);
    const double hi = std::min(frame.upper[j], frame.box_upper[j]);
    if (origin[j] != 0.0 || !(lo < 0.0 && hi > 0.0)) continue;
    const double w = weights.size() == nv ? weights[j] : 1.0;
    metric[j] = w * w;
    any = true;
  }
  if (!any) return;
  Eigen::MatrixXd& gram = frame.compensation_gram;
  gram.noalias() = J * metric.asDiagonal() * J.transpose();
  gram.diagonal().array() += std::max(damping * damping, 1e-12);
  Eigen::VectorXd& compensation = frame.compensation;
  compensation.noalias() = J * origin;
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> factor(gram);
  if (factor.info() != Eigen::Success) return;
  factor.solveInPlace(compensation);
  const Eigen::VectorXd rows_rate = J.transpose() * compensation;
  compensation = -metric.cwiseProduct(rows_rate);
  if (!compensation.allFinite()) return;
  // As far as every row lets it: a row the recovery alone keeps is kept.
  Eigen::VectorXd& at = frame.compensation_rows;
  at.noalias() = frame.C * origin;
  const Eigen::VectorXd along = frame.C * compensation;
  double reach = 1.0;
  for (Eigen::Index i = 0; i < at.size(); ++i) {
    const double lo = frame.lower[i], hi = frame.upper[i], c = at[i], d = along[i];
    if (!(c >= lo && c <= hi)) continue;
    if (d > 0.0 && std::isfinite(hi)) reach = std::min(reach, (hi - c) / d);
    if (d < 0.0 && std::isfinite(lo)) reach = std::min(reach, (lo - c) / d);
  }
  if (reach > 0.0) frame.origin += reach * compensation;
}

// Under acceleration limits the joint box may exclude zero velocity: the robot moves and cannot
// stop within one step. A SCALE level measures its rate from zero, so then not even scale 0 has
// an answer in the box and the level collapses to 0 on ordinary tracking. The problem is then
// posed about the middle of the box (the previous velocity where the acceleration window lies
// inside the other limits), from which every direction of change is open: the same feasible
// set, scale 0 keeps that velocity, scale 1 meets the goal. The identity rows' bounds are read
// there, and a joint's box row where it leaves the window's middle out (a joint braking toward
// its position limit): posed outside that row, scale 0 is no answer of the box itself and the
// level collapsed to it where its goal could be followed. A box that holds zero leaves the
// problem untouched, bit for bit.
// The same holds where a joint past its position limit is being brought back: its box row
// excludes zero. The problem is then posed about the least motion of the box (the recovery rate
// on that joint, zero elsewhere), where scale 0 is the recovery alone. Only while that rate is
// below the joint's velocity limit (a little past the limit): a joint far out keeps the problem
// posed about zero, whose answer says the recovery leaves no room for the goal. The other joints
// take back what they can of the recovery's rate on the first level; a first SCALE level then
// asks its own goal on top of what is left (J dq = J o + s g): the goal's share scales the
// task's own part only, not the recovery, whose rate a share below 1 would otherwise give up.
template <typename Levels, typename Frame>
bool box_middle_origin(const Levels& levels, Frame& frame, int nv, const Eigen::VectorXd& weights,
                       double damping) {
  frame.recovery_posed = false;
  if (frame.C.rows() < nv || frame.C.cols() != nv || frame.lower.size() < nv ||
      frame.upper.size() < nv)
    return false;
  const bool inter_tick = frame.inter_tick && frame.previous_velocities.size() == nv;
  bool zero_outside = false;
  for (int j = 0; inter_tick && j < nv && !zero_outside; ++j)
    zero_outside = frame.lower[j] > 0.0 || frame.upper[j] < 0.0;
  Eigen::VectorXd& origin = frame.origin;
  origin.setZero(nv);
  // A window edge and a braking bound that meet (a joint braking at the full deceleration its
  // window allows) may cross by rounding: that one point is still the joint's box.
  const auto meeting = [](double a, double b) {
    return 1e-12 * std::max({1.0, std::abs(a), std::abs(b)});
  };
  if (zero_outside) {
    for (int j = 0; j < nv; ++j) {
      const double lo = frame.lower[j], hi = frame.upper[j];
      if (!(lo <= hi)) continue;
      origin[j] = 0.5 * (lo + hi);
      // Inside the joint's box row too where that row leaves the window's middle out (braking
      // toward a position limit): there scale 0 keeps a velocity every row allows.
      if (frame.box_lower.size() == nv && frame.box_upper.size() == nv &&
          !(origin[j] >= frame.box_lower[j] && origin[j] <= frame.box_upper[j])) {
        const double blo = std::max(lo, frame.box_lower[j]);
        const double bhi = std::min(hi, frame.box_upper[j]);
        if (blo <= bhi + meeting(blo, bhi)) origin[j] = 0.5 * (blo + bhi);
      }
    }
    // Contact frames stay still: the point is taken onto them (the answer is P x, P o = o), and
    // kept only where it still lies in every joint's box.
    if (frame.projector) {
      if (frame.projector->rows() != nv || frame.projector->cols() != nv) return false;
      frame.compensation.noalias() = *frame.projector * origin;
      origin.swap(frame.compensation);
      const bool rows = frame.box_lower.size() == nv && frame.box_upper.size() == nv;
      for (int j = 0; j < nv; ++j) {
        double lo = frame.lower[j], hi = frame.upper[j];
        if (rows && std::isfinite(frame.box_lower[j])) lo = std::max(lo, frame.box_lower[j]);
        if (rows && std::isfinite(frame.box_upper[j])) hi = std::min(hi, frame.box_upper[j]);
        const double slack = meeting(lo, hi);
        if (!(origin[j] >= lo - slack && origin[j] <= hi + slack)) return false;
      }
    }
  } else {
    // A recovery's compensation works on the joints themselves, not through the contacts.
    if (frame.projector) return false;
    if (frame.box_lower.size() != nv || frame.box_upper.size() != nv) return false;
    for (int j = 0; j < nv; ++j) {
      const double least = least_box_motion(frame, j);
      if (least == 0.0) continue;
      if (!(std::abs(least) < velocity_limit(frame, j, nv))) return false;
      origin[j] = least;
      zero_outside = true;
    }
    if (!zero_outside) return false;
    frame.recovery_posed = true;
    compensate_recovery(levels, frame, nv, weights, damping);
  }
  frame.origin_goals.resize(levels.goals.size());
  for (std::size_t k = 0; k < levels.goals.size(); ++k) {
    Eigen::VectorXd& goal = frame.origin_goals[k];
    goal = levels.goals[k];
    if (k < levels.jacobians.size() && levels.jacobians[k].cols() == nv &&
        levels.jacobians[k].rows() == goal.size())
      goal.noalias() -= levels.jacobians[k] * origin;
  }
  if (frame.recovery_posed && first_level_scales(levels)) {
    frame.recovery_first_goal = frame.origin_goals.front();
    frame.origin_goals.front() = levels.goals.front();
  } else {
    frame.recovery_first_goal.resize(0);
  }
  frame.origin_lower = frame.lower;
  frame.origin_upper = frame.upper;
  frame.origin_lower.noalias() -= frame.C * origin;
  frame.origin_upper.noalias() -= frame.C * origin;
  return true;
}

// A first SCALE level whose answer reaches much less of its goal than its scale says, and whose
// damped least-squares step without any limit or row would too (a Jacobian near singular along
// the goal: a straight arm asked to stretch or to move across its axis), reports the share it
// reaches, and the message says so; a share within rounding of 0 is no motion toward the goal, INFEASIBLE.
// Returns whether it did. The damping keeps more than half the rate of every direction whose
// singular value exceeds it, so only directions below the damping are named singular.
template <typename Levels>
bool report_primary_shortfall(const Levels& levels, VelocitySolverResult& result,
                              Eigen::VectorXd& rate, double damping) {
  constexpr double kShortfall = 0.5;
  const Eigen::VectorXd& dq = result.joint_velocities;
  if (levels.goals.empty() || levels.jacobians.empty() || result.task_scales.empty()) return false;
  if (result.status != SolverStatus::SUCCESS) return false;
  if (!levels.objective_configs.empty() && levels.objective_configs[0].mode != TaskSolveMode::SCALE)
    return false;
  const Eigen::VectorXd& goal = levels.goals[0];
  const Eigen::MatrixXd& J = levels.jacobians[0];
  double& scale = result.task_scales[0];
  const double demand = goal.squaredNorm();
  if (!(scale > 0.0) || !(demand > 1e-18) || J.cols() != dq.size() || J.rows() != goal.size())
    return false;
  rate.resize(goal.size());
  rate.noalias() = J * dq;
  const double share = detail::share_of_goal(rate.dot(goal), demand);
  if (!(share < kShortfall * scale)) return false;
  // The same goal without limits or rows: J J^T (J J^T + damping^2)^-1 g.
  Eigen::MatrixXd gram = J * J.transpose();
  gram.diagonal().array() += std::max(damping * damping, 1e-12);
  const Eigen::VectorXd free_rate = J * (J.transpose() * gram.ldlt().solve(goal));
  const double free_share = free_rate.dot(goal) / demand;
  if (!(free_share < kShortfall)) return false;
  scale = share;
  char text[200];
  std::snprintf(text, sizeof text,
                "primary task reaches %.3g of its goal's rate (rate error %.3g): its Jacobian is "
                "near singular along the goal",
                share, std::sqrt((rate - goal).squaredNorm()));
  if (!(share > detail::kLeastShareAlongGoal)) {
    result.status = SolverStatus::INFEASIBLE;
    result.status_message = text;
    result.status_reason = StatusReason::NONE;
  } else {
    result.status_message = result.status_message.empty() ? text : result.status_message + "; " + text;
  }
  return true;
}

}  // namespace

void KinematicsSolver::finish_velocity_solve(VelocitySolveFrame& frame, VelocitySolverResult& result) {
  const int nv = robot_->nv();
  ObjectiveLevels& levels = objective_levels;
  result.constraint_setup_time_ms = frame.constraint_setup_time_ms;

  PrioritizedSolveOptions options;
  options.solver_tolerance = constraint_tolerance;
  options.solver_tight_tolerance = tight_tolerance;
  options.max_iters = backend_iteration_limit(frame.C.rows(), levels.goals.size());
  options.norm_threshold = norm_threshold;
  options.max_zero_scale_iters = frame.max_zero_scale_iters;
  options.sr_tolerance = tolerance;
  options.sr_damping = damping;
  const PrioritizedSolveProfile profile{1, 0.0, false};
  const Eigen::VectorXd* softening = frame.softening ? &*frame.softening : nullptr;
  // The advisor runs on the same levels (or the preconditioning copies) and hard rows.
  WeightedAdvisoryResult advisory;
  const WeightedAdvisorInputs advisor_inputs{
      frame.copies_in_use ? frame.goal_copies : levels.goals,
      frame.copies_in_use ? frame.jacobian_copies : levels.jacobians,
      levels.objective_configs,
      levels.level_tasks,
      frame.C,
      frame.lower,
      frame.upper,
      options};
  if (runtime_config_.weighted_advisor_enabled && !levels.goals.empty())
    run_weighted_advisor(advisory, advisor_inputs, result);

  // A level changed by conditioning (columns cut near a limit, directions projected out) holds
  // its task's own rows, and its cut columns, for the levels below.
  // The rows live in held_storage between cycles and are swapped into place for the solve, so
  // that every level that holds nothing reads 0 x 0.
  std::vector<Eigen::MatrixXd>& held = frame.held_rows;
  std::vector<Eigen::MatrixXd>& held_storage = frame.held_storage;
  if (held_storage.size() < held.size()) held_storage.resize(held.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].size() == 0) continue;  // left filled by a solve that threw
    held[i].swap(held_storage[i]);
    held[i].resize(0, 0);
  }
  bool holding = false;
  for (std::size_t i = 0; i < levels.jacobians.size() && i < frame.unconditioned_jacobians.size();
       ++i) {
    const Eigen::MatrixXd& now = levels.jacobians[i];
    const Eigen::MatrixXd& before = frame.unconditioned_jacobians[i];
    if (before.cols() != nv || before.rows() == 0) continue;
    if (now.rows() == before.rows() && now.cols() == before.cols() && now == before) continue;
    const std::vector<int> none;
    const std::vector<int>& cut = i < frame.cut_columns.size() ? frame.cut_columns[i] : none;
    if (!holding) {
      holding = true;
      if (held.size() < levels.jacobians.size()) held.resize(levels.jacobians.size());
      if (held_storage.size() < held.size()) held_storage.resize(held.size());
    }
    Eigen::MatrixXd& rows = held[i];
    rows.swap(held_storage[i]);
    rows.setZero(before.rows() + static_cast<Eigen::Index>(cut.size()), nv);
    rows.topRows(before.rows()) = before;
    for (std::size_t k = 0; k < cut.size(); ++k)
      rows(before.rows() + static_cast<Eigen::Index>(k), cut[k]) = 1.0;
  }
  // Posed about a point of the joint box when that box excludes zero velocity. A failed answer
  // there would keep the robot's velocity (its zero is that point); it gives way to the answer
  // posed about zero, whose failures brake.
  const bool shift = box_middle_origin(levels, frame, nv, joint_metric_weights, damping);
  if (shift) frame.origin_configs = levels.objective_configs;
  if (shift && frame.inter_tick) {
    // The rate cannot turn faster than the acceleration limits let it: a SCALE level whose
    // direction does not fit in such a box at any scale takes its least error there instead of
    // giving up the motion.
    for (ObjectiveSolveConfig& config : frame.origin_configs)
      if (config.mode == TaskSolveMode::SCALE) config.allow_min_error_fallback = true;
  }
  const auto solve_rows = [&](bool shifted, const std::vector<Eigen::MatrixXd>& jacobians,
                              const Eigen::MatrixXd& C, const Eigen::VectorXd& row_lower,
                              const Eigen::VectorXd& row_upper,
                              const Eigen::VectorXd* row_softening,
                              const std::vector<Eigen::MatrixXd>& held_rows,
                              const std::vector<ObjectiveSolveConfig>& configs) {
    const std::vector<Eigen::VectorXd>& goals = shifted ? frame.origin_goals : levels.goals;
    SolverResult answer =
        holding ? detail::prioritized_solve_holding_rows(goals, {}, jacobians, C, row_lower,
                                                          row_upper, options, configs,
                                                          row_softening, profile, held_rows)
                : computeMultiObjectiveVelocitySolutionEigen(goals, {}, jacobians, C, row_lower,
                                                             row_upper, options, configs,
                                                             row_softening, profile);
    // Back about zero, in the coordinates solved in (dq = W x under joint weights).
    const bool weighted = joint_metric_weights.size() == nv;
    if (shifted && static_cast<int>(answer.solution.size()) == nv)
      for (int i = 0; i < nv; ++i)
        answer.solution[i] += weighted ? frame.origin[i] / joint_metric_weights[i] : frame.origin[i];
    return answer;
  };
  const auto solve = [&](bool shifted, const std::vector<Eigen::MatrixXd>& jacobians,
                         const Eigen::MatrixXd& C, const std::vector<Eigen::MatrixXd>& held_rows,
                         const std::vector<ObjectiveSolveConfig>* retry) {
    return solve_rows(shifted, jacobians, C, shifted ? frame.origin_lower : frame.lower,
                      shifted ? frame.origin_upper : frame.upper, softening, held_rows,
                      retry ? *retry : shifted ? frame.origin_configs : levels.objective_configs);
  };
  // A first SCALE level that only scale 0 fits (a joint on its limit that the goal's direction
  // would move further out, where the task fixes that joint, or one being brought back whose
  // task rate points out) takes its least error instead, when that answer moves along the goal:
  // its scale is then the share of the goal it achieves. One that does not keeps the collapse,
  // and its refusal; so does a joint far past its limit, whose recovery takes its whole velocity
  // limit.
  const double first_demand = levels.goals.empty() ? 0.0 : levels.goals.front().squaredNorm();
  const bool may_retry = !levels.objective_configs.empty() &&
                         levels.objective_configs.front().mode == TaskSolveMode::SCALE &&
                         !levels.objective_configs.front().allow_min_error_fallback &&
                         first_demand > 1e-18 && !recovery_at_velocity_limit(frame, nv);
  const bool inside_step = position_step_depth > 0;
  // A first goal the rows' rounding could hide is met by any answer: no share of it is told.
  const bool measurable_goal =
      std::sqrt(first_demand) > detail::rate_allowance(constraint_tolerance, std::sqrt(first_demand));
  const SettleStorage settle_storage{frame.projected_velocity, frame.interval_lower,
                                     frame.interval_upper};
  // The share of the first level's goal an answer's rate achieves along that goal (NaN where the
  // shapes do not fit).
  // The first level's rate under a retry's answer, in the frame's kept storage.
  const auto first_rate = [&](Eigen::Index rows) {
    if (frame.level_rate.size() < rows) frame.level_rate.resize(rows);
    return frame.level_rate.head(rows);
  };
  const auto first_share = [&](const std::vector<Eigen::MatrixXd>& jacobians,
                               const SolverResult& answer) {
    if (static_cast<int>(answer.solution.size()) != nv || jacobians.front().cols() != nv ||
        jacobians.front().rows() != levels.goals.front().size())
      return std::numeric_limits<double>::quiet_NaN();
    auto rate = first_rate(jacobians.front().rows());
    rate.noalias() =
        jacobians.front() * Eigen::Map<const Eigen::VectorXd>(answer.solution.data(), nv);
    return rate.dot(levels.goals.front()) / first_demand;
  };
  const auto collapsed = [&](const SolverResult& answer) {
    return answer.status == SolverStatus::SUCCESS && !answer.task_scales.empty() &&
           std::abs(answer.task_scales.front()) <= 1e-9 &&
           (answer.task_used_fallback.empty() || !answer.task_used_fallback.front());
  };
  // The share an answer keeps once fitted into the joint box as the final answer will be: a
  // retry whose rows the backend could not all meet (a box of one point) may move along the
  // goal only outside that box.
  const auto fitted_share = [&](const SolverResult& answer) {
    Eigen::VectorXd& dq = frame.retry_velocity;
    dq = Eigen::Map<const Eigen::VectorXd>(answer.solution.data(), nv);
    if (joint_metric_weights.size() == nv) dq.array() *= joint_metric_weights.array();
    settle_into_joint_box(frame.projector, joint_box(frame, nv, position_limits_enabled),
                          frame.apply_limits && frame.C.rows() >= nv,
                          box_slack(constraint_tolerance), dq, settle_storage);
    auto rate = first_rate(levels.jacobians.front().rows());
    rate.noalias() = levels.jacobians.front() * dq;
    return detail::share_of_goal(rate.dot(levels.goals.front()), first_demand);
  };
  // A retry's answer taken where it moves along the goal: SUCCESS with that share as its scale.
  const auto take_retry = [&](const std::vector<Eigen::MatrixXd>& jacobians, SolverResult& retry,
                              SolverResult& answer) {
    if (retry.status != SolverStatus::SUCCESS || retry.task_scales.empty() ||
        retry.task_used_fallback.empty())
      return false;
    const double share = first_share(jacobians, retry);
    if (!(share > detail::kLeastShareAlongGoal) ||
        !(fitted_share(retry) > detail::kLeastShareAlongGoal))
      return false;
    retry.task_scales.front() = std::min(share, 1.0);
    retry.task_used_fallback.front() = true;
    answer = std::move(retry);
    return true;
  };
  // The retries ask the first level's goal measured from zero (about a recovery: the goal less
  // what the recovery moves it by), in MIN_ERROR; the levels below keep its rate.
  const auto retry_solve = [&](bool shifted, const std::vector<Eigen::MatrixXd>& jacobians,
                               const Eigen::MatrixXd& C, const Eigen::VectorXd& row_lower,
                               const Eigen::VectorXd& row_upper,
                               const Eigen::VectorXd* row_softening,
                               const std::vector<Eigen::MatrixXd>& held_rows) {
    const bool swap_goal = shifted && frame.recovery_posed && !frame.origin_goals.empty() &&
                           frame.recovery_first_goal.size() == frame.origin_goals.front().size();
    if (swap_goal) frame.origin_goals.front().swap(frame.recovery_first_goal);
    SolverResult retry =
        solve_rows(shifted, jacobians, C, row_lower, row_upper, row_softening, held_rows,
                   frame.retry_configs);
    if (swap_goal) frame.origin_goals.front().swap(frame.recovery_first_goal);
    return retry;
  };
  const auto least_error_retry = [&](bool shifted, const std::vector<Eigen::MatrixXd>& jacobians,
                                     const Eigen::MatrixXd& C,
                                     const std::vector<Eigen::MatrixXd>& held_rows,
                                     SolverResult& answer) {
    std::vector<ObjectiveSolveConfig>& configs = frame.retry_configs;
    configs = shifted ? frame.origin_configs : levels.objective_configs;
    // The caller's level allowed no fallback (may_retry); the one the shifted posing allowed
    // (above) took it only where no scale fitted, not where scale 0 did (a joint on its limit
    // that the goal's direction would move further out). Inside a position step a collapse of
    // that kind goes to the step's own least-error road, which measures the step's error.
    if (configs.empty() ||
        (configs.front().allow_min_error_fallback && !frame.projector && inside_step))
      return false;
    configs.front().mode = TaskSolveMode::MIN_ERROR;
    SolverResult retry =
        retry_solve(shifted, jacobians, C, shifted ? frame.origin_lower : frame.lower,
                    shifted ? frame.origin_upper : frame.upper, softening, held_rows);
    return take_retry(jacobians, retry, answer);
  };
  // Where the least error does not move along the goal (about a recovery whose own rate on the
  // first level outweighs what it wins back, or a box that excludes zero and lies mostly across
  // the goal), a motion toward the goal may still fit: the least error among the answers that
  // move along the goal by a share of it, one more row, the share lowered down the ladder to
  // just above rounding. None fitting keeps the refusal.
  constexpr double kLeastShares[] = {1e-3, 1e-4, 1e-5, 3e-6};
  const auto toward_goal_retry = [&](bool shifted, const std::vector<Eigen::MatrixXd>& jacobians,
                                     const Eigen::MatrixXd& C,
                                     const std::vector<Eigen::MatrixXd>& held_rows,
                                     SolverResult& answer) {
    const Eigen::Index rows = C.rows();
    const Eigen::VectorXd& goal = levels.goals.front();
    const Eigen::VectorXd& row_lower = shifted ? frame.origin_lower : frame.lower;
    const Eigen::VectorXd& row_upper = shifted ? frame.origin_upper : frame.upper;
    if (row_lower.size() != rows || row_upper.size() != rows ||
        (softening && softening->size() != rows))
      return false;
    Eigen::MatrixXd& rows_C = frame.progress_C;
    rows_C.resize(rows + 1, nv);
    rows_C.topRows(rows) = C;
    // Measured in shares of the goal, so that the backend's tolerance on it is one too.
    rows_C.row(rows).noalias() = (goal.transpose() * jacobians.front()) / first_demand;
    const double from_origin =
        shifted ? goal.dot(levels.jacobians.front() * frame.origin) / first_demand : 0.0;
    frame.progress_lower.resize(rows + 1);
    frame.progress_lower.head(rows) = row_lower;
    frame.progress_upper.resize(rows + 1);
    frame.progress_upper.head(rows) = row_upper;
    // The backend takes finite bounds only: one no answer in the joint box comes near.
    frame.progress_upper[rows] = 1e10;
    const Eigen::VectorXd* row_softening = nullptr;
    if (softening) {
      frame.progress_softening.resize(rows + 1);
      frame.progress_softening.head(rows) = *softening;
      frame.progress_softening[rows] = 1.0;
      row_softening = &frame.progress_softening;
    }
    for (const double least : kLeastShares) {
      frame.progress_lower[rows] = least - from_origin;
      SolverResult retry = retry_solve(shifted, jacobians, rows_C, frame.progress_lower,
                                       frame.progress_upper, row_softening, held_rows);
      if (take_retry(jacobians, retry, answer)) return true;
    }
    return false;
  };
  // A collapsed first level's retries. About a recovery the backend's scale is the share of the
  // task's own part; the answer's rate also carries what the recovery moves the level by, so the
  // scale reported is the share of the goal that rate achieves, and one that does not move
  // along the goal has collapsed.
  bool searched = false;
  const bool windowed = frame.inter_tick && frame.acceleration_limits.size() == nv &&
                        (frame.acceleration_limits.array() < kFiniteBackendBound).all();
  const auto settle_first_level = [&](bool shifted, const std::vector<Eigen::MatrixXd>& jacobians,
                                      const Eigen::MatrixXd& C,
                                      const std::vector<Eigen::MatrixXd>& held_rows,
                                      SolverResult& answer) {
    const bool about_recovery = shifted && frame.recovery_posed;
    if (shifted && answer.status == SolverStatus::SUCCESS && !answer.task_scales.empty()) {
      const bool own_fallback =
          !answer.task_used_fallback.empty() && answer.task_used_fallback.front();
      const double share = first_share(jacobians, answer);
      double& scale = answer.task_scales.front();
      if (about_recovery && !own_fallback) {
        if (std::isfinite(share))
          scale = share > detail::kLeastShareAlongGoal ? std::min(scale, share) : 0.0;
      } else if (measurable_goal && !inside_step && std::isfinite(share) &&
                 !(share > detail::kLeastShareAlongGoal &&
                   fitted_share(answer) > detail::kLeastShareAlongGoal)) {
        // About the robot's velocity a positive scale keeps part of that velocity's rate, and
        // the least error there may too: a rate moving against the goal is no motion toward,
        // a collapse. Inside a position step the step's finish measures the step's own error.
        scale = 0.0;
        if (own_fallback) answer.task_used_fallback.front() = false;
      }
    }
    // The answer posed about zero after a collapse posed about the robot's velocity: the same
    // box, searched already.
    if (!collapsed(answer) || searched) return;
    searched = true;
    if (least_error_retry(shifted, jacobians, C, held_rows, answer)) return;
    // Under contact frames only where the acceleration window bounds every coordinate: without
    // it a motion toward at a small share took the whole body fast (17.6 rad/s for 1e-3 of a
    // balance goal), its contacts held only to the projector's rounding.
    if ((about_recovery || ((!frame.projector || windowed) && !inside_step)) &&
        !frame.retry_configs.empty() &&
        frame.retry_configs.front().mode == TaskSolveMode::MIN_ERROR)
      toward_goal_retry(shifted, jacobians, C, held_rows, answer);
  };
  const auto solve_both = [&](const std::vector<Eigen::MatrixXd>& jacobians,
                              const Eigen::MatrixXd& C,
                              const std::vector<Eigen::MatrixXd>& held_rows) {
    if (shift) {
      SolverResult answer = solve(true, jacobians, C, held_rows, nullptr);
      if (answer.status == SolverStatus::SUCCESS) {
        if (may_retry) settle_first_level(true, jacobians, C, held_rows, answer);
        // Posed about the robot's velocity, one that still does not move along the goal would
        // keep that velocity: it is refused with the answer posed about zero, which brakes.
        // About a recovery its scale 0 is the recovery alone, kept.
        if (!(may_retry && measurable_goal && !inside_step && !frame.recovery_posed &&
              collapsed(answer)))
          return answer;
      }
    }
    SolverResult answer = solve(false, jacobians, C, held_rows, nullptr);
    if (may_retry) settle_first_level(false, jacobians, C, held_rows, answer);
    return answer;
  };
  SolverResult backend;
  if (joint_metric_weights.size() == nv) {
    // Solve in scaled coordinates dq = W x, so heavier joints move less.
    std::vector<Eigen::MatrixXd> weighted;
    weighted.reserve(levels.jacobians.size());
    for (const auto& jacobian : levels.jacobians)
      weighted.push_back(jacobian * joint_metric_weights.asDiagonal());
    const Eigen::MatrixXd weighted_C = frame.C * joint_metric_weights.asDiagonal();
    for (auto& rows : held)
      if (rows.rows() > 0) rows = rows * joint_metric_weights.asDiagonal();
    backend = solve_both(weighted, weighted_C, held);
    if (static_cast<int>(backend.solution.size()) == nv)
      for (int i = 0; i < nv; ++i) backend.solution[i] *= joint_metric_weights[i];
  } else {
    backend = solve_both(levels.jacobians, frame.C, held);
  }
  for (std::size_t i = 0; i < held.size(); ++i)
    if (held[i].size() > 0) held[i].swap(held_storage[i]);

  // An unusable answer becomes a zero step; the rest of the stage still runs on it.
  const bool non_finite_entry = std::any_of(backend.solution.begin(), backend.solution.end(),
                                            [](double x) { return !std::isfinite(x); });
  bool repaired = true;
  if (non_finite_entry) {
    backend.status = SolverStatus::NON_FINITE_INPUT;
    backend.status_message = "backend returned non-finite velocity entries; using zero velocity step";
  } else if (backend.status == SolverStatus::NON_FINITE_INPUT) {
    backend.status_message = "backend produced non-finite internal state; using zero velocity step";
  } else if (backend.status == SolverStatus::NUMERICAL_ERROR &&
             backend.status_reason == StatusReason::NON_FINITE_STATE) {
    backend.status = SolverStatus::NO_PROGRESS;
    backend.status_message = "backend generated non-finite internal state; using zero velocity step";
  } else {
    repaired = false;
  }
  if (repaired) {
    backend.status_reason = StatusReason::NONE;
    backend.solution.assign(static_cast<std::size_t>(nv), 0.0);
    backend.final_error = 0.0;
  }
  if (frame.projector && static_cast<int>(backend.solution.size()) == nv) {
    const Eigen::VectorXd projected =
        *frame.projector * Eigen::Map<const Eigen::VectorXd>(backend.solution.data(), nv);
    backend.solution.assign(projected.data(), projected.data() + nv);
  }
  // A first goal within the rounding allowance of zero is met by any answer: no collapse of it
  // is refused (a tracker at its target asks a rate below the rows' rounding).
  const double first_norm = levels.goals.empty() ? 0.0 : levels.goals.front().norm();
  const double demand =
      first_norm > detail::rate_allowance(constraint_tolerance, first_norm) ? first_norm : 0.0;
  StatusReason reason = backend.status_reason;
  auto [status, message] =
      resolve_velocity_status(backend.status, backend.status_message, backend.task_scales,
                              backend.task_modes_effective, backend.task_used_fallback, demand,
                              &reason);

  const bool bounded = frame.apply_limits && frame.C.rows() >= nv;
  const JointBox box = joint_box(frame, nv, position_limits_enabled);
  // A failed prioritized answer may give way to a validated weighted one.
  if (runtime_config_.weighted_fallback_enabled && status != SolverStatus::SUCCESS &&
      status != SolverStatus::NON_FINITE_INPUT && !levels.goals.empty()) {
    if (!advisory.available) run_weighted_advisor(advisory, advisor_inputs, result);
    if (advisory.available && advisory.velocity.size() == nv) {
      // Checked inside the box like the prioritized answer, kept whole for the contacts.
      const auto settle = [&](Eigen::VectorXd& v) {
        settle_into_joint_box(frame.projector, box, bounded, box_slack(constraint_tolerance), v,
                              settle_storage);
      };
      Eigen::VectorXd candidate = advisory.velocity;
      settle(candidate);
      // Strict priority: the levels below may not change the rate the first level gets alone;
      // where they do, they work only where that rate leaves them free, or not at all.
      if (advisor_inputs.goals.size() > 1) {
        const double orientation = runtime_config_.advisor_orientation_weight_scale;
        const detail::AdvisorScales scales{
            advisor_position_weight_scale_current,
            std::isfinite(orientation) && orientation >= 0.0 ? orientation : 1.0};
        Eigen::VectorXd alone;
        if (detail::weighted_advisor_answer(tasks_, advisor_inputs, scales, 1, nullptr, alone) &&
            alone.size() == nv) {
          settle(alone);
          const Eigen::MatrixXd& J = advisor_inputs.jacobians.front();
          const Eigen::VectorXd rate = J * alone;
          const double allowance =
              detail::rate_allowance(constraint_tolerance, advisor_inputs.goals.front().norm());
          if ((J * candidate - rate).norm() > allowance) {
            Eigen::VectorXd held;
            const bool kept =
                detail::weighted_advisor_answer(tasks_, advisor_inputs, scales,
                                                advisor_inputs.goals.size(), &rate, held) &&
                held.size() == nv;
            if (kept) settle(held);
            candidate = kept && (J * held - rate).norm() <= allowance ? held : alone;
          }
        }
      }
      // A candidate that breaks a joint limit the caller set is refused like one that breaks a
      // row; one that keeps them but not the first level moves the robot under the prioritized
      // status, which says what held the task back.
      if (accept_weighted_fallback(candidate, {frame.C, frame.lower, frame.upper,
                                               frame.projector.has_value(), frame.q, frame.step}) &&
          limit_breach(frame, candidate, dt_).empty()) {
        const bool kept = fallback_keeps_first_level(levels, candidate, constraint_tolerance);
        const SolverStatus prioritized = status;
        const std::string prioritized_message = message;
        const StatusReason prioritized_reason = reason;
        apply_weighted_fallback(advisory, candidate, message, backend, result);
        // The fallback's message carries the prioritized one, and so its reason.
        std::tie(status, message) = resolve_velocity_status(
            backend.status, backend.status_message, backend.task_scales,
            backend.task_modes_effective, backend.task_used_fallback, demand, &reason);
        if (!kept && status == SolverStatus::SUCCESS) {
          reason = prioritized_reason;
          status = prioritized;
          message =
              "constrained weighted fallback used, but its answer does not realise the primary "
              "task as asked, after prioritized solver: " + prioritized_message;
        }
      }
    }
  }

  // Layout and result fields.
  if (runtime_config_.enable_auto_task_layout) {
    result.active_task_layout = active_task_layout;
  } else {
    bool pose = false, split = false;
    for (const auto& task : levels.level_tasks) {
      if (!task) continue;
      const TaskType type = task->getType();
      pose = pose || type == TaskType::FRAME_POSE;
      split = split || type == TaskType::FRAME_POSITION || type == TaskType::FRAME_ORIENTATION;
    }
    result.active_task_layout = pose && !split ? TaskLayout::MERGED : TaskLayout::SPLIT;
  }
  result.binding_score = last_binding_score;
  result.solution = std::move(backend.solution);
  result.iterations = backend.iterations;
  result.final_error = backend.final_error;
  result.task_scales = std::move(backend.task_scales);
  result.task_errors = std::move(backend.task_errors);
  result.task_modes_effective = std::move(backend.task_modes_effective);
  result.task_used_fallback = std::move(backend.task_used_fallback);
  result.condition_number = backend.condition_number;
  result.computation_time_ms = backend.computation_time_ms;
  result.solver_computation_time_ms = backend.computation_time_ms;
  result.limits_applied = frame.apply_limits;
  for (std::size_t k = 0; k < result.task_modes_effective.size() &&
                          k < result.task_used_fallback.size() && k < levels.level_tasks.size();
       ++k) {
    if (!levels.level_tasks[k]) continue;
    levels.level_tasks[k]->last_effective_mode = result.task_modes_effective[k];
    levels.level_tasks[k]->used_min_error_fallback = result.task_used_fallback[k];
  }
  result.status = status;
  result.status_message = message;
  result.status_reason = reason;
  if (result.solution.empty()) {
    last_joint_velocity_norm = 0.0;
  } else {
    frame.backend_answer = Eigen::Map<const Eigen::VectorXd>(
        result.solution.data(), static_cast<Eigen::Index>(result.solution.size()));
    fit_answer(frame, result);
    report_achieved_rates(levels, result, frame.backend_answer, constraint_tolerance,
                          frame.level_rate, frame.backend_level_rate);
    const bool stalled = report_primary_shortfall(levels, result, frame.level_rate, damping);
    if (result.status == SolverStatus::SUCCESS && !stalled)
      std::tie(result.status, result.status_message) = resolve_velocity_status(
          result.status, result.status_message, result.task_scales, result.task_modes_effective,
          result.task_used_fallback, demand, &result.status_reason);
    // After the status: the measure describes the answer and refuses none. Every level against
    // the caller's goal, rows (the Jacobian before any clamp near a limit or projection) and mode:
    // a SCALE level on the solve's own fallback reports its share, not the -1 of MIN_ERROR.
    detail::report_against_caller_levels(frame.copies_in_use ? frame.goal_copies : levels.goals,
                                         frame.unconditioned_jacobians, levels.jacobians,
                                         levels.objective_configs, result.task_used_fallback,
                                         result.joint_velocities, constraint_tolerance,
                                         result.status == SolverStatus::SUCCESS, result.task_scales,
                                         result.task_errors, frame.level_rate);
  }
  // A collision pair below its floor that failed the solve, or that the rows could not ask to
  // part at full recovery speed, is named.
  if (const std::string note = collision_floor_note(result.status != SolverStatus::SUCCESS); !note.empty())
    result.status_message = result.status_message.empty() ? note : result.status_message + "; " + note;
  stall_handler_update(result);
  elastic_band_update(result);
  update_auto_task_layout_feedback(result);
}

// Clamp or fit into the joint box, centroidal validation, carried velocity and saturation.
void KinematicsSolver::fit_answer(VelocitySolveFrame& frame, VelocitySolverResult& result) {
  const int nv = robot_->nv();
  Eigen::Map<Eigen::VectorXd> solution(result.solution.data(),
                                       static_cast<Eigen::Index>(result.solution.size()));
  const bool bounded = frame.apply_limits && frame.C.rows() >= nv && solution.size() >= nv;
  const JointBox box = joint_box(frame, nv, position_limits_enabled);
  if (bounded) {
    if (!frame.projector) {
      box.clamp(solution);
    } else if (fit_projected_into_joint_box(box, solution, box_slack(constraint_tolerance),
                                            frame.interval_lower, frame.interval_upper) &&
               result.status == SolverStatus::SUCCESS) {
      result.status = SolverStatus::INFEASIBLE;
      result.status_message =
          "joint velocity box conflicts with the contact projection; velocity clamped into the box";
      result.status_reason = StatusReason::NONE;
    }
  }
  if (has_active_velocity_centroidal_hard_constraints()) {
    std::string validation_message;
    const Eigen::VectorXd candidate = solution;
    if (!validate_centroidal_velocity_candidate(frame.q, frame.dq ? &*frame.dq : nullptr, candidate,
                                                &validation_message, frame.step)) {
      result.status = SolverStatus::INFEASIBLE;
      result.status_message = validation_message;
      result.status_reason = StatusReason::NONE;
      solution.setZero();
    }
  }
  // Collision rows are linear and capped in number: the step is measured where it lands and
  // scaled back when a pair would end below its floor; the task scales say so (through the share
  // of each level's rate the fitted answer keeps).
  if (solution.size() == nv) hold_collision_floor(frame.q, frame.step, solution, result);
  // A broken limit is never a success, and the message names it whatever the status.
  if (solution.size() == nv) {
    const std::string breach = limit_breach(frame, solution, dt_);
    if (!breach.empty()) {
      if (result.status == SolverStatus::SUCCESS) {
        result.status = SolverStatus::INFEASIBLE;
        result.status_message = breach;
        result.status_reason = StatusReason::NONE;
      } else {
        result.status_message =
            result.status_message.empty() ? breach : breach + "; " + result.status_message;
      }
    }
  }
  result.joint_velocities = solution;
  last_joint_velocity_norm = result.joint_velocities.norm();
  if (acceleration_limits_enabled && position_step_depth == 0)
    previous_joint_velocities = result.joint_velocities;
  if (bounded) {
    Eigen::VectorXd& lo = frame.interval_lower;
    Eigen::VectorXd& hi = frame.interval_upper;
    box.intervals(lo, hi);
    const auto saturated = [&](int i) {
      const double v = result.joint_velocities[i];
      return v <= lo[i] + 0.01 || v >= hi[i] - 0.01;
    };
    // Counted first: the list is allocated once.
    int count = 0;
    for (int i = 0; i < nv; ++i) count += saturated(i) ? 1 : 0;
    result.saturated_joints.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < nv; ++i)
      if (saturated(i)) result.saturated_joints.push_back(i);
  }
}

}  // namespace soravel
