// Least-error step of the position step: a scaled step keeps the direction of its goal, so under
// a velocity that the acceleration limits only let turn slowly it may end farther from its
// targets while another step within the same limits ends nearer. This step looks for the joint
// velocity of the cycle's box whose motion ends nearest the commanded end, by the measure the
// step reports (the sum of the targets' position and rotation error norms), and has the velocity
// solve realise it under every row; the finishes take it only where it ends nearer.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>

#include "kinematics/position_ik/position_limits.hpp"
#include "kinematics/restore_on_exit.hpp"
#include "kinematics/position_step/position_step_single.hpp"
#include "kinematics/velocity/scale_report.hpp"

namespace soravel {

namespace {

// The regularisation threshold of the solve that realises the chosen velocity: far below the
// singular values of a rate that a velocity within the box achieves, so that the rate is met
// whole (above it the backend damps every rate whose Jacobian is near rank-deficient).
constexpr double kRealisationRegularisation = 1e-6;

// One error part (a target's position or rotation rows) of the measure.
struct Part {
  Eigen::MatrixXd J;
  Eigen::VectorXd goal;
};

// min 1/2 v'Hv - b'v over [lower, upper] (H positive definite) by a primal active set from v:
// exact where coordinate sweeps crawl along a valley the axes do not follow (a met part of
// the measure weighs 1/floor, which makes the weighted problem ill-conditioned).
void box_quadratic_minimum(const Eigen::MatrixXd& H, const Eigen::VectorXd& b, const Eigen::VectorXd& lower,
                           const Eigen::VectorXd& upper, Eigen::VectorXd& v) {
  const Eigen::Index n = v.size();
  v = v.cwiseMax(lower).cwiseMin(upper);
  // -1 held at the lower bound, +1 at the upper one, 0 free; a joint whose bounds meet stays fixed.
  std::vector<int> side(static_cast<std::size_t>(n), 0);
  for (Eigen::Index j = 0; j < n; ++j) side[j] = v[j] <= lower[j] ? -1 : v[j] >= upper[j] ? 1 : 0;
  std::vector<Eigen::Index> free;
  Eigen::MatrixXd A;
  Eigen::VectorXd r, x;
  Eigen::LDLT<Eigen::MatrixXd> ldlt;
  // Each pass lowers the objective strictly; the bound is a guard against rounding only.
  for (Eigen::Index pass = 0; pass < 10 * (n + 2); ++pass) {
    free.clear();
    for (Eigen::Index j = 0; j < n; ++j)
      if (side[j] == 0) free.push_back(j);
    const Eigen::Index m = static_cast<Eigen::Index>(free.size());
    if (m > 0) {
      A.resize(m, m);
      r.resize(m);
      for (Eigen::Index a = 0; a < m; ++a) {
        r[a] = b[free[a]];
        for (Eigen::Index j = 0; j < n; ++j)
          if (side[j] != 0) r[a] -= H(free[a], j) * v[j];
        for (Eigen::Index c = 0; c < m; ++c) A(a, c) = H(free[a], free[c]);
      }
      ldlt.compute(A);
      x = ldlt.solve(r);
      if (!x.allFinite()) return;
      // Toward the free joints' optimum as far as their bounds let; a bound met holds its joint.
      double reach = 1.0;
      Eigen::Index blocking = -1;
      int blocking_side = 0;
      for (Eigen::Index a = 0; a < m; ++a) {
        const Eigen::Index j = free[a];
        const double d = x[a] - v[j];
        const int toward = d < 0.0 && x[a] < lower[j] ? -1 : d > 0.0 && x[a] > upper[j] ? 1 : 0;
        if (toward == 0) continue;
        const double t = ((toward < 0 ? lower[j] : upper[j]) - v[j]) / d;
        if (t < reach) {
          reach = t;
          blocking = j;
          blocking_side = toward;
        }
      }
      for (Eigen::Index a = 0; a < m; ++a) v[free[a]] += reach * (x[a] - v[free[a]]);
      if (blocking >= 0) {
        v[blocking] = blocking_side < 0 ? lower[blocking] : upper[blocking];
        side[blocking] = blocking_side;
        continue;
      }
    }
    // The free joints at their optimum: release the held joint whose bound pulls most against it.
    const Eigen::VectorXd gradient = H * v - b;
    const double noise = 1e-14 * std::max(1.0, b.cwiseAbs().maxCoeff());
    Eigen::Index release = -1;
    double pull = noise;
    for (Eigen::Index j = 0; j < n; ++j) {
      if (side[j] == 0 || lower[j] >= upper[j]) continue;
      const double p = side[j] < 0 ? -gradient[j] : gradient[j];
      if (p > pull) {
        pull = p;
        release = j;
      }
    }
    if (release < 0) return;
    side[release] = 0;
  }
}

// The velocity of [lower, upper] that minimises sum_p |goal_p - J_p v|: iteratively reweighted
// least squares (each part weighted by the inverse of its residual), each weighted problem
// solved exactly within the box from the last answer.
Eigen::VectorXd least_measure_velocity(const std::vector<Part>& parts, const Eigen::VectorXd& lower,
                                       const Eigen::VectorXd& upper, const Eigen::VectorXd& start) {
  const Eigen::Index nv = lower.size();
  Eigen::VectorXd v = start.cwiseMax(lower).cwiseMin(upper);
  double scale = 0.0;
  for (const Part& p : parts) scale = std::max(scale, p.goal.norm());
  // Residuals below this weigh no more than it: the reweighting stays bounded at a met part.
  const double floor = 1e-6 * std::max(scale, 1e-9);
  Eigen::MatrixXd H(nv, nv);
  Eigen::VectorXd b(nv);
  for (int round = 0; round < 8; ++round) {
    H.setZero();
    b.setZero();
    for (const Part& p : parts) {
      const double w = 1.0 / std::max((p.goal - p.J * v).norm(), floor);
      H.noalias() += w * p.J.transpose() * p.J;
      b.noalias() += w * p.J.transpose() * p.goal;
    }
    // A light pull toward the start: strictly convex along directions no part sees.
    const double ridge = 1e-9 * std::max(H.trace() / static_cast<double>(nv), 1e-12);
    H.diagonal().array() += ridge;
    b += ridge * start;
    box_quadratic_minimum(H, b, lower, upper, v);
  }
  return v;
}

}  // namespace

std::optional<VelocitySolverResult> KinematicsSolver::PositionStepSingleCall::least_error_step(
    KinematicsSolver& s, const Eigen::VectorXd& current_q, double dt,
    const std::vector<TargetCommand>& targets, const std::vector<int>& locked,
    const std::optional<TorsoPoseConstraintOptions>& torso,
    const std::vector<PositionStepPriorityConstraintSpec>& specs, const PositionStepOptions& options,
    const Eigen::VectorXd& previous_velocity, Eigen::VectorXd& candidate_q) {
  RobotModel& robot = *s.robot_;
  const int nv = robot.nv();
  if (targets.empty() || current_q.size() != robot.nq()) return std::nullopt;
  const double dt_e = std::max(1e-9, dt);

  // The cycle's box: velocity limits (an override replaces the model's), the acceleration window
  // about the previous velocity, the position limits at the end of the step, within the outer
  // limit's box. The velocity solve below keeps the exact rows.
  Eigen::VectorXd lower(nv), upper(nv), outer_lower, outer_upper;
  {
    const Eigen::VectorXd limits = position_step_velocity_limits(s);
    for (int j = 0; j < nv; ++j) {
      const double limit = j < limits.size() ? std::min(limits[j], 1e10) : 1e10;
      lower[j] = -limit;
      upper[j] = limit;
    }
    if (s.acceleration_limits_enabled && s.acceleration_limits.size() == nv && previous_velocity.size() == nv) {
      lower = lower.cwiseMax(previous_velocity - dt_e * s.acceleration_limits);
      upper = upper.cwiseMin(previous_velocity + dt_e * s.acceleration_limits);
    }
    if (s.position_limits_enabled) {
      const auto [q_lower, q_upper] = robot.get_joint_limits();
      for (const auto& joint : robot.model.joints) {
        if (joint.nq != 1 || joint.nv != 1) continue;
        const int i = joint.idx_q, j = joint.idx_v;
        if (std::isfinite(q_lower[i])) lower[j] = std::max(lower[j], (q_lower[i] - current_q[i]) / dt_e);
        if (std::isfinite(q_upper[i])) upper[j] = std::min(upper[j], (q_upper[i] - current_q[i]) / dt_e);
      }
    }
    // The outer limit that the motion passes keeps the position limits with its braking
    // intervals and margin: a velocity beyond them would be cut there, after the choice.
    if (previous_velocity.size() == nv &&
        outer_step_box(s, current_q, previous_velocity, options, dt_e, outer_lower, outer_upper)) {
      lower = lower.cwiseMax(outer_lower);
      upper = upper.cwiseMin(outer_upper);
    }
    for (const int j : locked)
      if (j >= 0 && j < nv) lower[j] = upper[j] = 0.0;
    // Where the limits leave no interval, the joint's nearest bound to rest; the solve decides.
    for (int j = 0; j < nv; ++j)
      if (lower[j] > upper[j]) lower[j] = upper[j] = std::abs(lower[j]) < std::abs(upper[j]) ? lower[j] : upper[j];
  }

  robot.update_configuration(current_q);
  std::vector<Part> parts;
  std::vector<Eigen::MatrixXd> jacobians(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const TargetCommand& target = targets[i];
    if (!target.task) return std::nullopt;
    target.task->update(robot);
    jacobians[i] = target.task->getJacobian();
    const Eigen::MatrixXd& J = jacobians[i];
    if (J.cols() != nv || J.rows() != target.velocity.size()) return std::nullopt;
    if (!target.least_error) continue;
    // Position and rotation rows are measured apart, as the step's error measure does; each
    // aims at its whole error in one step (within the speed caps); a part its gain leaves
    // uncommanded keeps its rate at zero.
    const Eigen::Index split = J.rows() >= 6 ? 3 : J.rows();
    const bool angular = split == J.rows() && target.task->getType() == TaskType::FRAME_ORIENTATION;
    const auto add = [&](Eigen::Index first, Eigen::Index rows, double cap) {
      Eigen::VectorXd goal = Eigen::VectorXd::Zero(rows);
      if (target.velocity.segment(first, rows).squaredNorm() > 0.0 && target.error.size() == J.rows()) {
        goal = target.error.segment(first, rows) / dt_e;
        const double norm = goal.norm();
        if (cap > 0.0 && norm > cap) goal *= cap / norm;
      }
      parts.push_back({J.middleRows(first, rows), std::move(goal)});
    };
    add(0, split, angular ? options.max_angular_speed : options.max_linear_speed);
    if (split < J.rows()) add(split, J.rows() - split, options.max_angular_speed);
  }
  const Eigen::VectorXd start = previous_velocity.size() == nv ? previous_velocity : Eigen::VectorXd::Zero(nv);
  const Eigen::VectorXd v_linear = least_measure_velocity(parts, lower, upper, start);
  if (!v_linear.allFinite()) return std::nullopt;
  // The linearisation's optimum may end farther by forward kinematics than a smaller change of
  // the robot's own velocity toward it: the nearest end of a few points of that segment.
  const auto measure_at = [&](const Eigen::VectorXd& v) {
    robot.update_configuration(robot.integrate(current_q, v, dt_e));
    double sum = 0.0;
    for (const TargetCommand& target : targets) {
      if (!target.least_error) continue;
      target.task->update(robot);
      const Eigen::VectorXd e = target.task->getError();
      if (e.size() != target.velocity.size()) return std::numeric_limits<double>::infinity();
      const Eigen::Index split = e.size() >= 6 ? 3 : e.size();
      if (target.velocity.head(split).squaredNorm() > 0.0) sum += e.head(split).norm();
      if (split < e.size() && target.velocity.tail(e.size() - split).squaredNorm() > 0.0)
        sum += e.tail(e.size() - split).norm();
    }
    return sum;
  };
  const Eigen::VectorXd from = start.cwiseMax(lower).cwiseMin(upper);
  Eigen::VectorXd v_star = v_linear;
  double nearest = measure_at(v_linear);
  for (const double t : {0.5, 0.25, 0.1}) {
    const Eigen::VectorXd v = from + t * (v_linear - from);
    const double m = measure_at(v);
    if (m < nearest) {
      nearest = m;
      v_star = v;
    }
  }
  robot.update_configuration(current_q);

  // Modes and goals come back on every exit, exceptions included.
  std::vector<std::pair<Task*, TaskSolveMode>> modes;
  struct PutBack {
    const std::vector<std::shared_ptr<Task>>& tasks;
    std::vector<std::pair<Task*, TaskSolveMode>>& modes;
    ~PutBack() {
      for (const auto& [task, mode] : modes) task->solve_mode = mode;
      for (const std::shared_ptr<Task>& task : tasks)
        if (task) task->target_velocity.reset();
    }
  } put_back{s.tasks_, modes};
  for (const std::shared_ptr<Task>& task : s.tasks_)
    if (task) task->target_velocity.reset();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Task* task = targets[i].task;
    task->target_velocity = targets[i].least_error ? Eigen::VectorXd(jacobians[i] * v_star) : targets[i].velocity;
    const TaskSolveMode mode = task->solve_mode;
    if (targets[i].least_error && (mode == TaskSolveMode::SCALE || mode == TaskSolveMode::SCALE_ELASTIC)) {
      modes.emplace_back(task, mode);
      task->solve_mode = TaskSolveMode::MIN_ERROR;
    }
  }

  // A joint the chosen velocity holds on a bound of zero (on its position limit's margin) stays
  // still in the solve too: another answer of the same task rate may move it out, and the outer
  // limit would stop it there, away from the answer.
  std::vector<int> held = locked;
  if (outer_lower.size() == nv)
    for (int j = 0; j < nv; ++j)
      if (std::abs(v_star[j]) <= 1e-12 && (v_star[j] == lower[j] || v_star[j] == upper[j]) &&
          (std::abs(outer_lower[j]) <= 1e-12 || std::abs(outer_upper[j]) <= 1e-12))
        held.push_back(j);
  // The solve's acceleration window is about the robot's velocity at the start, whatever a hold
  // has already set the memory to (a held call rests it at zero); the memory comes back after.
  detail::RestoreOnExit<Eigen::VectorXd> memory(s.previous_joint_velocities);
  if (previous_velocity.size() == nv) s.previous_joint_velocities = previous_velocity;
  // The rates asked are those of a velocity within the box, so they need no damping to stay
  // bounded; the backend's damping below its regularisation threshold (global where the free
  // joints' det(J J^T) falls below the threshold squared, as with joints held on their limits)
  // would shorten them, and the realisation would end off the chosen velocity, mostly farther.
  detail::RestoreOnExit<double> regularisation(s.tolerance);
  s.tolerance = std::min(s.tolerance, kRealisationRegularisation);
  VelocitySolverResult r = s.solve_position_step_velocity(current_q, held, torso, dt_e, specs, true);
  if (r.joint_velocities.size() != nv || !r.joint_velocities.allFinite()) return std::nullopt;
  candidate_q = robot.integrate(current_q, r.joint_velocities, dt_e);
  if (s.position_limits_enabled) {
    const auto [q_lower, q_upper] = robot.get_joint_limits();
    detail::clamp_configuration_to_limits(candidate_q, q_lower, q_upper, s.velocity_to_config_index_cache(), nv);
  }
  // The velocity rows keep the pairs apart to first order only: the step is measured again as
  // the road's own steps are, and taken only where it is kept whole or shortened.
  if (s.collision_configured()) {
    detail::PositionStepMotion motion;
    motion.q_before = current_q;
    motion.velocity = r.joint_velocities;
    motion.displacement = dt_e * r.joint_velocities;
    motion.dt_step = dt_e;
    motion.dt = dt_e;
    motion.step_result = &r;
    detail::PositionStepRecoveryState state;
    s.accept_position_step_collision(motion, options, candidate_q, state);
    if (state.rejected_this_step || state.collision_violated) return std::nullopt;
  }
  const std::optional<detail::OuterStepEnd> end =
      limit_outer_step(s, current_q, previous_velocity, options, dt_e, candidate_q);
  r.joint_velocities = robot.difference(current_q, candidate_q) / dt_e;
  // A motion the outer limit could only stop or brake (no braking state kept the collision
  // distance) is no step of this road, nor one that breaks the acceleration window.
  if ((end && *end != detail::OuterStepEnd::CERTIFIED) ||
      (s.acceleration_limits_enabled && s.acceleration_limits.size() == nv && previous_velocity.size() == nv &&
      ((r.joint_velocities - previous_velocity).cwiseAbs() - dt_e * s.acceleration_limits).maxCoeff() >
           10.0 * s.constraint_tolerance))
    return std::nullopt;
  // Nor one that ends inside the collision margin, which the road reports as no success.
  if (s.collision_configured()) {
    const double below = s.get_collision_min_distance() - 1e-4;
    const std::optional<double> m = s.evaluate_min_collision_distance_below(candidate_q, below);
    if (m && std::isfinite(*m) && *m < below) return std::nullopt;
  }
  r.solution.assign(r.joint_velocities.data(), r.joint_velocities.data() + nv);

  // The share of the commanded rate the motion realises, over the least-error targets.
  double through = 0.0, asked = 0.0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!targets[i].least_error) continue;
    through += (jacobians[i] * r.joint_velocities).dot(targets[i].velocity);
    asked += targets[i].velocity.squaredNorm();
  }
  if (!r.task_scales.empty()) {
    const double share =
        asked > 0.0 ? detail::share_of_goal(through, asked) : std::numeric_limits<double>::quiet_NaN();
    r.task_scales[0] = std::isfinite(share) ? share : 1.0;
  }
  robot.update_configuration(candidate_q);
  return r;
}

}  // namespace soravel
