// The velocity solve: entry checks, kinematics and task updates, objective levels, the joint
// velocity box and hard rows, the backend call and the result.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "kinematics/solver_rows.hpp"
#include "soravel/backend.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

// Runs one velocity solve from configuration to reported joint velocity. solve_velocity refreshes
// the kinematics, groups the active tasks into priority levels, stacks bounds and constraint rows
// in one matrix, calls the backend, then clamps and re-validates what comes back.
// solve_velocity_with_state first stores the current joint velocity as a one-solve override and
// hands over. resolve_velocity_status turns a backend success into INFEASIBLE when the first level
// was scaled to nothing. previous_joint_velocities carries over between calls and bounds the next
// step while acceleration limits are on.
std::pair<SolverStatus, std::string> resolve_velocity_status(
    SolverStatus status, const std::string& message, const std::vector<double>& task_scales,
    const std::vector<TaskSolveMode>& task_modes_effective,
    const std::vector<bool>& task_used_fallback, double demand) {
  if (status != SolverStatus::SUCCESS) return {status, message};
  // A first level solved in MIN_ERROR mode or through the fallback is exempt, since its scale does
  // not tell how much of the goal was reached.
  const bool exempt = (!task_modes_effective.empty() &&
                       task_modes_effective.front() == TaskSolveMode::MIN_ERROR) ||
                      (!task_used_fallback.empty() && task_used_fallback.front());
  // The demand test keeps a goal of zero from counting as a failure: with nothing asked for, a
  // zero scale loses nothing.
  if (demand > 1e-9 && !task_scales.empty() && std::abs(task_scales.front()) <= 1e-9 && !exempt)
    return {SolverStatus::INFEASIBLE, "primary task scale collapsed to zero under active constraints"};
  return {SolverStatus::SUCCESS, message};
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Zero step of the refusals that still know the problem size.
void zero_step(VelocitySolverResult& result, int nv) {
  result.solution.assign(static_cast<std::size_t>(nv), 0.0);
  result.joint_velocities = Eigen::VectorXd::Zero(nv);
}

}  // namespace

VelocitySolverResult KinematicsSolver::solve_velocity_with_state(const Eigen::VectorXd& current_q,
                                                                 const Eigen::VectorXd& current_dq,
                                                                 bool apply_limits,
                                                                 bool stall_recovery) {
  // Refusals clear the overrides too: a stale override must not leak into a later solve.
  OneSolveOverrideScope overrides(*this);
  const int nv = robot_->nv();
  if (current_dq.size() != nv) {
    VelocitySolverResult result;
    result.status = SolverStatus::INVALID_INPUT;
    result.status_message = "current_dq size does not match robot nv in solve_velocity_with_state";
    zero_step(result, nv);
    return result;
  }
  if (!current_dq.allFinite()) {
    VelocitySolverResult result;
    result.status = SolverStatus::NON_FINITE_INPUT;
    result.status_message = "current_dq contains non-finite values in solve_velocity_with_state";
    zero_step(result, nv);
    return result;
  }
  // Set after both checks, so a refused velocity is not stored. solve_velocity reads it back as
  // dq.
  one_solve_current_dq = current_dq;
  return solve_velocity(current_q, apply_limits, stall_recovery);
}

VelocitySolverResult KinematicsSolver::solve_velocity(const Eigen::VectorXd& current_q,
                                                      bool apply_limits, bool stall_recovery) {
  OneSolveOverrideScope overrides(*this);
  (void)stall_recovery;  // the stall handler is not part of this build
  const bool timing = timing_breakdown_enabled;
  VelocitySolverResult result;
  RobotModel& robot = *robot_;
  const int nq = robot.nq();
  const int nv = robot.nv();

  // An empty argument means "use the model's own configuration". The result is a copy, so it stays
  // fixed while the model is updated below.
  const Eigen::VectorXd q = current_q.size() > 0 ? current_q : robot.get_current_configuration();
  if (q.size() != nq) {
    result.status = SolverStatus::INVALID_INPUT;
    result.status_message = "current configuration size does not match robot nq in solve_velocity";
    return result;
  }
  if (!q.allFinite()) {
    result.status = SolverStatus::NON_FINITE_INPUT;
    result.status_message = "current configuration contains non-finite values in solve_velocity";
    zero_step(result, nv);
    result.limits_applied = apply_limits;
    last_joint_velocity_norm = 0.0;
    return result;
  }
  std::optional<Eigen::VectorXd> dq = one_solve_current_dq;
  // The velocity-ZMP rows are built from the present joint velocity, so a solve without one is
  // refused before any kinematics work.
  if (!dq && velocity_zmp_constraint && velocity_zmp_constraint->enabled) {
    result.status = SolverStatus::INVALID_INPUT;
    result.status_message =
        "velocity-ZMP constraint requires explicit current_dq; use solve_velocity_with_state or "
        "PositionStepOptions.current_joint_velocity";
    zero_step(result, nv);
    result.limits_applied = apply_limits;
    last_joint_velocity_norm = 0.0;
    return result;
  }

  // Kinematics.
  {
    const auto start = BackendClock::now();
    const Eigen::VectorXd& model_q = robot.get_current_configuration();
    // Reuse needs the caller's permission and a model already within 1e-12 of the requested
    // configuration (the limit of 1e-24 is on the squared distance). An empty current_q does not
    // qualify, so the model is then updated.
    const bool reuse = current_q.size() > 0 && one_solve_reuse_kinematics &&
                       model_q.size() == nq && (current_q - model_q).squaredNorm() <= 1e-24;
    if (!reuse) robot.update_kinematics(q, Eigen::VectorXd());
    if (timing) result.pinocchio_kinematics_time_ms = reuse ? 0.0 : elapsed_ms_since(start);
  }

  // Tasks.
  sort_tasks_by_priority();
  {
    const auto start = BackendClock::now();
    // Runs after the kinematics update because the tasks read their state from the robot.
    for (const auto& task : tasks_)
      if (task->isActive()) task->update(robot);
    if (timing) result.task_update_time_ms = elapsed_ms_since(start);
  }

  // Objective levels.
  ObjectiveLevels& levels = objective_levels;
  levels.clear();
  levels.goals.reserve(tasks_.size());
  levels.jacobians.reserve(tasks_.size());
  levels.current_priority = std::numeric_limits<int>::min();
  jointly_excluded_joints.clear();
  std::vector<int> exclusion_count(static_cast<std::size_t>(nv), 0);
  int active_tasks = 0;
  for (const auto& task : tasks_) {
    if (!task->isActive()) continue;
    ++active_tasks;
    // Counts a joint once per task even if the task lists it twice. Otherwise one task's duplicate
    // could push the count up to active_tasks and mark a joint as excluded by everyone.
    std::vector<int> seen;
    for (int index : task->get_excluded_joint_indices()) {
      if (index < 0 || index >= nv || std::find(seen.begin(), seen.end(), index) != seen.end())
        continue;
      seen.push_back(index);
      ++exclusion_count[static_cast<std::size_t>(index)];
    }
    // A change of priority closes the group collected so far. This depends on the list being
    // sorted, and the flush must come before current_priority is overwritten below, while it still
    // belongs to the old group.
    if (!levels.priority_group.empty() && task->priority != levels.current_priority)
      levels.flush_priority_level(nv);
    if (levels.priority_group.empty() || task->priority != levels.current_priority)
      levels.current_priority = task->priority;
    levels.priority_group.push_back(task);
  }
  // The loop flushes on a change of priority, so the last group is still pending here.
  levels.flush_priority_level(nv);
  // A joint counts as jointly excluded when every active task excludes it: with three active tasks
  // its count must be 3. The guard stops a count of 0 from matching when no task is active.
  if (active_tasks > 0)
    for (int i = 0; i < nv; ++i)
      if (exclusion_count[static_cast<std::size_t>(i)] == active_tasks)
        jointly_excluded_joints.push_back(i);

  const std::vector<int> velocity_to_config = velocity_to_config_index_cache();
  // Clearing a locked joint's column makes the levels plan without its motion; its velocity bounds
  // are set to zero further down.
  for (int index : one_solve_locked_indices) {
    if (index < 0 || index >= nv) continue;
    for (auto& jacobian : levels.jacobians)
      if (jacobian.cols() == nv && jacobian.rows() > 0) jacobian.col(index).setZero();
  }
  const bool limits_on = apply_limits && position_limits_enabled;
  if (limits_on)
    clamp_jacobians_near_joint_limits(levels.jacobians, levels.goals, levels.objective_configs,
                                      velocity_to_config);

  // With no goal there is nothing to solve, so this is a success with zero velocity and not an
  // error.
  if (levels.goals.empty()) {
    result.status = SolverStatus::SUCCESS;
    result.status_message.clear();
    zero_step(result, nv);
    result.limits_applied = false;
    last_joint_velocity_norm = 0.0;
    return result;
  }

  // Constraint families built in this library version.
  std::optional<JointLimitNonWorseningRows> near_limit_rows;
  if (limits_on && runtime_config_.joint_limit_non_worsening_enabled)
    near_limit_rows = clamp_velocity_box_near_limits(
        robot, velocity_to_config, jointly_excluded_joints, acceleration_limits_enabled,
        acceleration_limits, runtime_config_.joint_limit_non_worsening_margin, dt_,
        non_worsening_lower_states, non_worsening_upper_states);
  // Balance families throw when configured but not available; calling them keeps that refusal.
  std::optional<VelocityConstraintRows> com_rows = compute_com_constraint();
  std::optional<VelocityConstraintRows> momentum_rows = compute_centroidal_momentum_bounds_constraint();
  std::optional<VelocityConstraintRows> capture_rows = compute_capture_point_constraint();
  std::optional<VelocityConstraintRows> zmp_rows;
  // Without a joint velocity no ZMP rows are built; an enabled ZMP constraint has already been
  // refused above in that case.
  if (dq) zmp_rows = compute_velocity_zmp_constraint(*dq);

  // Joint box.
  const auto setup_start = BackendClock::now();
  // The infinities are reversed on purpose as "no entry" marks: later code tests isfinite and
  // ignores them. The near bounds below instead start at wide finite values, so max and min can
  // tighten them directly.
  Eigen::VectorXd box_lower = Eigen::VectorXd::Constant(nv, kInf);
  Eigen::VectorXd box_upper = Eigen::VectorXd::Constant(nv, -kInf);
  Eigen::VectorXd identity_lower = Eigen::VectorXd::Constant(nv, kInf);
  Eigen::VectorXd identity_upper = Eigen::VectorXd::Constant(nv, -kInf);
  Eigen::VectorXd near_lower = Eigen::VectorXd::Constant(nv, -kFiniteBackendBound);
  Eigen::VectorXd near_upper = Eigen::VectorXd::Constant(nv, kFiniteBackendBound);
  if (near_limit_rows) {
    const auto& rows = *near_limit_rows;
    for (Eigen::Index r = 0; r < rows.C.rows(); ++r) {
      for (Eigen::Index j = 0; j < rows.C.cols(); ++j) {
        // Each row constrains one joint, taken as the first coefficient above 0.5 in size.
        // Dividing c * v >= lower by a negative c flips the inequality: c = -1 with lower = -0.2
        // means v <= 0.2, hence the upper bound.
        const double c = rows.C(r, j);
        if (std::abs(c) <= 0.5) continue;
        if (c > 0.5) near_lower[j] = std::max(near_lower[j], rows.lower[r] / c);
        else near_upper[j] = std::min(near_upper[j], rows.lower[r] / c);
        break;
      }
    }
  }
  struct BoxRow {
    int index;
    double lower;
    double upper;
  };
  std::vector<BoxRow> box_rows;
  std::vector<bool> locked(static_cast<std::size_t>(nv), false);
  for (int index : one_solve_locked_indices)
    if (index >= 0 && index < nv) locked[static_cast<std::size_t>(index)] = true;
  const Eigen::VectorXd velocity_limits = robot.get_velocity_limits();
  if (limits_on) {
    auto [position_lower, position_upper] = robot.get_joint_limits();
    const Eigen::VectorXd& model_q = robot.get_current_configuration();
    const Eigen::VectorXd model_acceleration = robot.get_acceleration_limits();
    // Works on the local copies of the limits, widening both sides by the joint's delta: limits of
    // -1 and 1 with delta 0.05 become -1.05 and 1.05. Joints without finite limits stay as they
    // are.
    if (elastic_band.enabled && elastic_band.deltas.size() == nv && nv > 0) {
      for (int i = 0; i < nv && i < static_cast<int>(velocity_to_config.size()); ++i) {
        const int c = velocity_to_config[static_cast<std::size_t>(i)];
        if (c == kVelocityToConfigUnmapped || c < 0 || c >= position_lower.size() ||
            c >= position_upper.size() || !std::isfinite(position_lower[c]) ||
            !std::isfinite(position_upper[c]))
          continue;
        position_lower[c] -= elastic_band.deltas[i];
        position_upper[c] += elastic_band.deltas[i];
      }
    }
    // Keeps the divisions by the time step below finite when dt_ is zero or negative.
    const double dt_eff = std::max(1e-6, dt_);
    const int base = robot.is_floating_base ? 6 : 0;
    for (int i = 0; i < nv; ++i) {
      const double vmax = i < velocity_limits.size() ? velocity_limits[i] : kFiniteBackendBound;
      const double amax = i < model_acceleration.size() ? model_acceleration[i] : kFiniteBackendBound;
      const bool is_locked = locked[static_cast<std::size_t>(i)];
      auto box = [&](double da, double db) {
        return calculate_velocity_box_constraint(da, db, vmax, amax, dt_, -1.0, 0.01);
      };
      // A box counts as binding when it cuts more than 0.1 % off the velocity limit on either
      // side. With vmax = 2 that is a lower bound above -1.998 or an upper bound below 1.998;
      // looser boxes would add rows without effect.
      auto binding = [&](const std::pair<double, double>& p) {
        return p.first > 0.001 * vmax - vmax || p.second < vmax - 0.001 * vmax;
      };
      // Records the box twice: as a stacked row for the backend and per joint for the final clamp
      // and the saturation test, which must see the same numbers.
      auto write_box = [&](double lo, double hi) {
        box_rows.push_back({i, lo, hi});
        box_lower[i] = lo;
        box_upper[i] = hi;
      };
      if (i < base) {
        const auto& lower_b = i < 3 ? base_position_lower : base_orientation_lower;
        const auto& upper_b = i < 3 ? base_position_upper : base_orientation_upper;
        if (lower_b && upper_b) {
          const double da = q[i] - (*lower_b)[i % 3] - 1e-4;
          const double db = (*upper_b)[i % 3] - q[i] - 1e-4;
          auto p = is_locked ? std::pair<double, double>(0.0, 0.0) : box(da, db);
          if (is_locked || binding(p)) write_box(p.first, p.second);
        } else if (is_locked) {
          // A locked joint gets its zero box even where no position limits apply.
          write_box(0.0, 0.0);
        }
        continue;
      }
      const int c = i < static_cast<int>(velocity_to_config.size())
                        ? velocity_to_config[static_cast<std::size_t>(i)]
                        : kVelocityToConfigUnmapped;
      const bool usable = c != kVelocityToConfigUnmapped && c >= 0 && c < model_q.size() &&
                          c < position_lower.size() && c < position_upper.size() &&
                          std::isfinite(position_lower[c]) && std::isfinite(position_upper[c]);
      if (!usable) {
        if (is_locked) write_box(0.0, 0.0);
        continue;
      }
      // Distances to the two limits, each shortened by 1e-4 so that the box closes slightly before
      // the limit itself.
      const double da = model_q[c] - position_lower[c] - 1e-4;
      const double db = position_upper[c] - model_q[c] - 1e-4;
      const bool near = near_lower[i] > -kFiniteBackendBound || near_upper[i] < kFiniteBackendBound;
      if (!near && !is_locked) {
        // Skips a joint that cannot reach a limit at full speed within one step and can also brake
        // in the distance left. With vmax = 2, a step of 0.01 and amax = 10, both distances must
        // be at least 0.2, since sqrt(2 * 10 * 0.2) = 2.
        bool safe = vmax <= da / dt_eff && vmax <= db / dt_eff;
        if (std::isfinite(amax) && amax > 0.0)
          safe = safe && vmax <= std::sqrt(2.0 * amax * std::max(da, 0.0)) &&
                 vmax <= std::sqrt(2.0 * amax * std::max(db, 0.0));
        if (safe) continue;
      }
      auto p = box(da, db);
      // Intersects the position box with the near-limit bounds. The lock is applied afterwards so
      // that its zero replaces whatever the intersection gave.
      p.first = std::max(near_lower[i], p.first);
      p.second = std::min(near_upper[i], p.second);
      if (is_locked) p = {0.0, 0.0};
      // A near-limit joint also tightens its identity row, not just its box row. Its finite
      // identity bounds later mark it for the crossing repair after the acceleration bound.
      if (near) {
        write_box(p.first, p.second);
        identity_lower[i] = p.first;
        identity_upper[i] = p.second;
      } else if (binding(p) || is_locked) {
        write_box(p.first, p.second);
      }
    }
  }

  // Stacked rows: identity, box, then the families.
  const auto rows_of = [](const auto& block) -> Eigen::Index { return block ? block->C.rows() : 0; };
  // Must count exactly the blocks appended below; a family added to the append loop has to be
  // added here too, or the rows would not fit.
  const Eigen::Index n = nv + (limits_on ? static_cast<Eigen::Index>(box_rows.size()) : 0) +
                         rows_of(com_rows) + rows_of(momentum_rows) + rows_of(capture_rows) +
                         rows_of(zmp_rows);
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(n, nv);
  Eigen::VectorXd lower = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd upper = Eigen::VectorXd::Zero(n);
  C.topLeftCorner(nv, nv).setIdentity();
  const bool velocity_on = apply_limits && velocity_limits_enabled;
  for (int j = 0; j < nv; ++j) {
    // Rows without an active velocity limit get a large finite bound instead of infinity.
    const double l = velocity_on && j < velocity_limits.size() ? velocity_limits[j] : kFiniteBackendBound;
    lower[j] = -l;
    upper[j] = l;
  }
  // An override replaces the bound, so it can widen as well as tighten, and it holds even when the
  // general velocity limits are off. Indices outside the joint range are ignored.
  for (const auto& [j, l] : joint_velocity_limit_overrides) {
    if (j < 0 || j >= nv) continue;
    lower[j] = -l;
    upper[j] = l;
  }
  // Runs after the overrides, so an override cannot loosen a near-limit bound, and the lock comes
  // last so that zero prevails over both.
  for (int j = 0; j < nv; ++j) {
    if (std::isfinite(identity_lower[j])) lower[j] = std::max(lower[j], identity_lower[j]);
    if (std::isfinite(identity_upper[j])) upper[j] = std::min(upper[j], identity_upper[j]);
    if (locked[static_cast<std::size_t>(j)]) lower[j] = upper[j] = 0.0;
  }
  int offset = nv;
  if (limits_on) {
    for (const auto& row : box_rows) {
      C(offset, row.index) = 1.0;
      lower[offset] = row.lower;
      upper[offset] = row.upper;
      ++offset;
    }
  }
  for (auto* block : {&com_rows, &momentum_rows, &capture_rows, &zmp_rows}) {
    if (!*block) continue;
    Eigen::MatrixXd block_C = (*block)->C;
    // Works on a copy of the block; joints that every task excludes are removed from the rows so
    // that a constraint does not recruit them.
    detail::zero_excluded_joint_columns(block_C, jointly_excluded_joints);
    offset = detail::append_constraint_block(C, lower, upper, offset, nv, block_C, (*block)->lower,
                                             (*block)->upper);
  }

  // Inter-tick acceleration bound on the identity rows.
  if (acceleration_limits_enabled && previous_joint_velocities.size() == nv &&
      acceleration_limits.size() == nv) {
    for (int j = 0; j < nv; ++j) {
      // The largest change of velocity in one step, widened by 1 %. A step of 0.01 with limit 10
      // gives 0.1, so a previous velocity of 0.5 allows 0.399 to 0.601.
      const double a = dt_ * acceleration_limits[j];
      const double p = previous_joint_velocities[j];
      lower[j] = std::max(lower[j], p - a - 0.01 * a);
      upper[j] = std::min(upper[j], p + a + 0.01 * a);
    }
    if (near_limit_rows) {
      for (int j = 0; j < nv; ++j) {
        if (!(std::isfinite(identity_lower[j]) && std::isfinite(identity_upper[j]))) continue;
        // The acceleration interval can miss the near-limit box altogether, which would leave
        // lower above upper. The row is then fixed at the point of the near-limit box closest to
        // the previous velocity, so the position side takes precedence over the acceleration side.
        if (upper[j] >= lower[j]) continue;
        const double v =
            std::min(identity_upper[j], std::max(identity_lower[j], previous_joint_velocities[j]));
        lower[j] = upper[j] = v;
      }
    }
  }
  detail::sanitize_backend_problem(levels.goals, levels.jacobians, C, lower, upper);
  if (timing) result.constraint_setup_time_ms = elapsed_ms_since(setup_start);

  // Backend.
  PrioritizedSolveOptions options;
  options.solver_tolerance = constraint_tolerance;
  options.solver_tight_tolerance = tight_tolerance;
  // Negative settings are raised to zero before the cast, as they would otherwise wrap to huge
  // unsigned counts.
  options.max_iters = static_cast<std::uint32_t>(std::max(max_iterations, 0));
  options.norm_threshold = norm_threshold;
  options.max_zero_scale_iters = static_cast<std::uint32_t>(std::max(max_zero_scale_iters, 0));
  options.sr_tolerance = tolerance;
  options.sr_damping = damping;
  const PrioritizedSolveProfile profile{1, 0.0, false};
  const bool metric = joint_metric_weights.size() == nv;
  SolverResult backend;
  if (metric) {
    std::vector<Eigen::MatrixXd> weighted;
    weighted.reserve(levels.jacobians.size());
    // Solves for y with v = W * y. Jacobians and constraint rows are both multiplied by W, so J *
    // W * y and C * W * y still equal J * v and C * v, and goals and bounds stay unchanged.
    for (const auto& jacobian : levels.jacobians)
      weighted.push_back(jacobian * joint_metric_weights.asDiagonal());
    const Eigen::MatrixXd weighted_C = C * joint_metric_weights.asDiagonal();
    backend = computeMultiObjectiveVelocitySolutionEigen(levels.goals, {}, weighted, weighted_C,
                                                         lower, upper, options,
                                                         levels.objective_configs, nullptr, profile);
    // Converts y back to joint velocities. Everything after this point, including the clamp, works
    // on v.
    if (static_cast<int>(backend.solution.size()) == nv)
      for (int i = 0; i < nv; ++i) backend.solution[i] *= joint_metric_weights[i];
  } else {
    backend = computeMultiObjectiveVelocitySolutionEigen(levels.goals, {}, levels.jacobians, C,
                                                         lower, upper, options,
                                                         levels.objective_configs, nullptr, profile);
  }
  // Checked on the entries themselves, ahead of the status, so a NaN is caught even when the
  // backend reports success.
  const bool non_finite_entry = std::any_of(backend.solution.begin(), backend.solution.end(),
                                            [](double x) { return !std::isfinite(x); });
  bool repaired = true;
  if (non_finite_entry) {
    backend.status = SolverStatus::NON_FINITE_INPUT;
    backend.status_message = "backend returned non-finite velocity entries; using zero velocity step";
  } else if (backend.status == SolverStatus::NON_FINITE_INPUT) {
    backend.status_message = "backend produced non-finite internal state; using zero velocity step";
  } else if (backend.status == SolverStatus::NUMERICAL_ERROR &&
             backend.status_message == "non-finite values generated in solver state") {
    // Matched by the exact message text, so other numerical errors keep their status and solution;
    // changing that text in the backend would disable this branch.
    backend.status = SolverStatus::NO_PROGRESS;
    backend.status_message = "backend generated non-finite internal state; using zero velocity step";
  } else {
    repaired = false;
  }
  // In the three cases above the solution is replaced with a full-length zero vector, so the later
  // steps run on finite numbers.
  if (repaired) {
    backend.solution.assign(static_cast<std::size_t>(nv), 0.0);
    backend.final_error = 0.0;
  }
  const double demand = levels.goals.empty() ? 0.0 : levels.goals.front().norm();
  const auto [status, message] =
      resolve_velocity_status(backend.status, backend.status_message, backend.task_scales,
                              backend.task_modes_effective, backend.task_used_fallback, demand);

  // Layout and result fields.
  if (runtime_config_.enable_auto_task_layout) {
    result.active_task_layout = active_task_layout;
  } else {
    bool pose = false, split = false;
    for (const auto& task : levels.level_tasks) {
      // Merged levels have no task of their own and do not influence the layout.
      if (!task) continue;
      const TaskType type = task->getType();
      pose = pose || type == TaskType::FRAME_POSE;
      split = split || type == TaskType::FRAME_POSITION || type == TaskType::FRAME_ORIENTATION;
    }
    // MERGED requires a pose level and no separate position or orientation level; with neither
    // kind present the layout is reported as SPLIT.
    result.active_task_layout = pose && !split ? TaskLayout::MERGED : TaskLayout::SPLIT;
  }
  result.binding_score = last_binding_score;
  result.status = status;
  result.status_message = message;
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
  result.limits_applied = apply_limits;
  // Bounded by the shortest of the three lists, since the backend may report fewer entries than
  // there are levels.
  for (std::size_t k = 0; k < result.task_modes_effective.size() &&
                          k < result.task_used_fallback.size() && k < levels.level_tasks.size();
       ++k) {
    if (!levels.level_tasks[k]) continue;
    levels.level_tasks[k]->last_effective_mode = result.task_modes_effective[k];
    levels.level_tasks[k]->used_min_error_fallback = result.task_used_fallback[k];
  }
  if (result.solution.empty()) {
    last_joint_velocity_norm = 0.0;
    return result;
  }

  // A view on result.solution, not a copy: clamping or zeroing it below changes the reported
  // solution as well.
  Eigen::Map<Eigen::VectorXd> solution(result.solution.data(),
                                       static_cast<Eigen::Index>(result.solution.size()));
  const bool clamp = apply_limits && C.rows() >= nv && solution.size() >= nv;
  if (clamp) {
    // The backend may overshoot a bound by its tolerance. The identity bounds are applied first
    // and the position box last, so where the two disagree the box decides.
    detail::clamp_to_box_rows(solution, lower, upper, false, nv);
    if (position_limits_enabled) {
      for (int i = 0; i < nv && i < box_lower.size(); ++i) {
        if (std::isfinite(box_lower[i])) solution[i] = std::max(solution[i], box_lower[i]);
        if (std::isfinite(box_upper[i])) solution[i] = std::min(solution[i], box_upper[i]);
      }
    }
  }
  // Comes after the clamp because moving single joints can break a balance row that the backend's
  // answer satisfied. A rejected candidate becomes a zero step with status INFEASIBLE.
  if (has_active_velocity_centroidal_hard_constraints()) {
    std::string validation_message;
    const Eigen::VectorXd candidate = solution;
    if (!validate_centroidal_velocity_candidate(q, dq ? &*dq : nullptr, candidate,
                                                &validation_message)) {
      result.status = SolverStatus::INFEASIBLE;
      result.status_message = validation_message;
      solution.setZero();
    }
  }
  // Taken after clamping and validation, so the joint velocities, their norm and the stored
  // previous velocity describe the step that is returned.
  result.joint_velocities = solution;
  last_joint_velocity_norm = result.joint_velocities.norm();
  // After a rejection this stores zeros, and the next call's acceleration bound starts from rest.
  if (acceleration_limits_enabled) previous_joint_velocities = result.joint_velocities;
  if (clamp) {
    for (int i = 0; i < nv; ++i) {
      // The effective interval is the identity bounds cut by the box, as in the clamp above. A
      // velocity within 0.01 of either end counts as saturated, which includes a joint locked at
      // zero.
      double lo = lower[i], hi = upper[i];
      if (position_limits_enabled && i < box_lower.size()) {
        if (std::isfinite(box_lower[i])) lo = std::max(lo, box_lower[i]);
        if (std::isfinite(box_upper[i])) hi = std::min(hi, box_upper[i]);
      }
      const double v = result.joint_velocities[i];
      if (v <= lo + 0.01 || v >= hi - 0.01) result.saturated_joints.push_back(i);
    }
  }
  return result;
}

}  // namespace soravel
