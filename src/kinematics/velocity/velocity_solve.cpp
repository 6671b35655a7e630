// Folder velocity/: the velocity solve of KinematicsSolver (frame, objective levels, preconditioning,
// hard-row families, joint box, contact projection, weighted advisor and fallback, stall handler,
// elastic band, result). It calls the backend, the tasks, the model and collision/ for its rows.
//
// The velocity solve, first stage: entry checks, kinematics and task updates, objective levels
// and the rows of the constraint families. The later stages live in velocity_rows.cpp and
// velocity_result.cpp.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kinematics/input_checks.hpp"
#include "kinematics/one_solve_override_scope.hpp"
#include "kinematics/restore_on_exit.hpp"
#include "kinematics/velocity/solver_rows.hpp"
#include "kinematics/velocity/velocity_frame.hpp"

namespace soravel {

std::pair<SolverStatus, std::string> resolve_velocity_status(
    SolverStatus status, const std::string& message, const std::vector<double>& task_scales,
    const std::vector<TaskSolveMode>& task_modes_effective,
    const std::vector<bool>& task_used_fallback, double demand, StatusReason* reason) {
  if (status != SolverStatus::SUCCESS) return {status, message};
  const bool exempt = (!task_modes_effective.empty() &&
                       task_modes_effective.front() == TaskSolveMode::MIN_ERROR) ||
                      (!task_used_fallback.empty() && task_used_fallback.front());
  if (demand > 1e-9 && !task_scales.empty() && std::abs(task_scales.front()) <= 1e-9 && !exempt) {
    if (reason != nullptr) *reason = StatusReason::PRIMARY_SCALE_COLLAPSED;
    return {SolverStatus::INFEASIBLE, "primary task scale collapsed to zero under active constraints"};
  }
  return {SolverStatus::SUCCESS, message};
}

namespace {

// Zero step of the refusals that still know the problem size.
void zero_step(VelocitySolverResult& result, int nv) {
  result.solution.assign(static_cast<std::size_t>(nv), 0.0);
  result.joint_velocities = Eigen::VectorXd::Zero(nv);
}

// Right-multiplies a family's rows by the contact projector while projection is active.
template <typename Rows>
void project_rows(std::optional<Rows>& rows, const std::optional<Eigen::MatrixXd>& projector) {
  if (rows && projector) rows->C = rows->C * *projector;
}

}  // namespace

VelocitySolverResult KinematicsSolver::solve_velocity_with_state(const Eigen::VectorXd& current_q,
                                                                 const Eigen::VectorXd& current_dq,
                                                                 bool apply_limits,
                                                                 bool stall_recovery) {
  // Refusals clear the overrides too: a stale override must not leak into a later solve.
  detail::OneSolveOverrideScope overrides(*this);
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
  one_solve_current_dq = current_dq;
  return solve_velocity(current_q, apply_limits, stall_recovery);
}

VelocitySolverResult KinematicsSolver::solve_velocity(const Eigen::VectorXd& current_q,
                                                      bool apply_limits, bool stall_recovery) {
  detail::OneSolveOverrideScope overrides(*this);
  if (stall_recovery && !stall_handler.enabled)
    enable_stall_handler(std::max(get_collision_min_distance(), 0.0));
  // The kept buffers, unless a solve further up the stack is using them.
  std::optional<VelocitySolveFrame> own_frame;
  if (!velocity_frame_buffers) velocity_frame_buffers = std::make_shared<VelocitySolveFrame>();
  const bool nested = velocity_frame_busy;
  if (nested) own_frame.emplace();
  VelocitySolveFrame& frame = nested ? *own_frame : *velocity_frame_buffers;
  if (!nested) frame.begin_cycle();
  detail::RestoreOnExit<bool> busy_scope(velocity_frame_busy);
  velocity_frame_busy = true;
  frame.apply_limits = apply_limits;
  frame.timing = timing_breakdown_enabled;
  frame.step = one_solve_scalar && std::isfinite(*one_solve_scalar) && *one_solve_scalar > 0.0
                   ? *one_solve_scalar
                   : dt_;
  VelocitySolverResult result;
  RobotModel& robot = *robot_;
  const int nq = robot.nq();
  const int nv = robot.nv();
  select_auto_task_layout();

  frame.q = current_q.size() > 0 ? current_q : robot.get_current_configuration();
  const Eigen::VectorXd& q = frame.q;
  if (q.size() != nq) {
    result.status = SolverStatus::INVALID_INPUT;
    result.status_message = "current configuration size does not match robot nq in solve_velocity";
    return result;
  }
  // Answers that know the problem size but have nothing to solve: a zero step.
  const auto zero_answer = [&](SolverStatus status, const char* message) -> VelocitySolverResult& {
    result.status = status;
    result.status_message = message;
    zero_step(result, nv);
    result.limits_applied = apply_limits;
    last_joint_velocity_norm = 0.0;
    return result;
  };
  if (!q.allFinite())
    return zero_answer(SolverStatus::NON_FINITE_INPUT,
                  "current configuration contains non-finite values in solve_velocity");
  if (const auto fault = detail::configuration_fault(robot, q, "current configuration"))
    return zero_answer(SolverStatus::INVALID_INPUT, fault->c_str());
  frame.dq = one_solve_current_dq;
  if (!frame.dq && position_step_current_dq) frame.dq = position_step_current_dq;
  if (!frame.dq && velocity_zmp_constraint && velocity_zmp_constraint->enabled)
    return zero_answer(SolverStatus::INVALID_INPUT,
                  "velocity-ZMP constraint requires explicit current_dq; use "
                  "solve_velocity_with_state or PositionStepOptions.current_joint_velocity");

  // Kinematics.
  {
    const auto start = BackendClock::now();
    const Eigen::VectorXd& model_q = robot.get_current_configuration();
    const bool reuse = current_q.size() > 0 && one_solve_reuse_kinematics &&
                       model_q.size() == nq && (current_q - model_q).squaredNorm() <= 1e-24;
    if (!reuse) robot.update_kinematics(q, Eigen::VectorXd());
    if (frame.timing) result.pinocchio_kinematics_time_ms = reuse ? 0.0 : elapsed_ms_since(start);
  }

  // Tasks. An elastic task switches the band on the first time (only the first one counts).
  const auto elastic = std::find_if(tasks_.begin(), tasks_.end(), [](const auto& task) {
    return task->isActive() && task->solve_mode == TaskSolveMode::SCALE_ELASTIC;
  });
  if (elastic != tasks_.end() && !elastic_band.enabled) {
    enable_elastic_band(0.05);
    configure_elastic_band(0.05, 0.01, 0.2, 3, true);
  }
  sort_tasks_by_priority();
  {
    const auto start = BackendClock::now();
    for (const auto& task : tasks_)
      if (task->isActive()) task->update(robot);
    if (frame.timing) result.task_update_time_ms = elapsed_ms_since(start);
  }

  // Objective levels.
  ObjectiveLevels& levels = objective_levels;
  levels.clear();
  levels.goals.reserve(tasks_.size());
  levels.jacobians.reserve(tasks_.size());
  levels.current_priority = std::numeric_limits<int>::min();
  jointly_excluded_joints.clear();
  // Per joint: how many active tasks exclude it, and the last task that counted it (a task
  // listing a joint twice counts once).
  std::vector<int>& exclusion_count = frame.exclusion_count;
  std::vector<int>& counted_by = frame.counted_by;
  exclusion_count.assign(static_cast<std::size_t>(nv), 0);
  counted_by.assign(static_cast<std::size_t>(nv), 0);
  int active_tasks = 0;
  for (const auto& task : tasks_) {
    if (!task->isActive()) continue;
    ++active_tasks;
    for (int index : task->get_excluded_joint_indices()) {
      if (index < 0 || index >= nv) continue;
      const auto j = static_cast<std::size_t>(index);
      if (counted_by[j] == active_tasks) continue;
      counted_by[j] = active_tasks;
      ++exclusion_count[j];
    }
    if (!levels.priority_group.empty() && task->priority != levels.current_priority)
      levels.flush_priority_level(nv);
    if (levels.priority_group.empty() || task->priority != levels.current_priority)
      levels.current_priority = task->priority;
    levels.priority_group.push_back(task);
  }
  levels.flush_priority_level(nv);
  if (active_tasks > 0)
    for (int i = 0; i < nv; ++i)
      if (exclusion_count[static_cast<std::size_t>(i)] == active_tasks)
        jointly_excluded_joints.push_back(i);

  const std::vector<int>& velocity_to_config = velocity_to_config_index_cache();
  frame.velocity_to_config = &velocity_to_config;
  for (int index : one_solve_locked_indices) {
    if (index < 0 || index >= nv) continue;
    for (auto& jacobian : levels.jacobians)
      if (jacobian.cols() == nv && jacobian.rows() > 0) jacobian.col(index).setZero();
  }
  // Contact frames stay still: every level and every row family acts through P.
  if (has_contact_frames()) {
    frame.projector = compute_contact_projector();
    // Contact Jacobians overflow at absurd (finite) configurations; no answer could hold them.
    if (!frame.projector->allFinite())
      return zero_answer(SolverStatus::NON_FINITE_INPUT,
                    "contact projector is not finite at the current configuration");
  }
  if (frame.projector)
    for (auto& jacobian : levels.jacobians)
      if (jacobian.cols() == nv) jacobian = jacobian * *frame.projector;
  const bool limits_on = apply_limits && position_limits_enabled;
  // Conditioning below happens only with the limits applied.
  if (apply_limits) frame.unconditioned_jacobians = levels.jacobians;
  else frame.unconditioned_jacobians.clear();
  if (limits_on) {
    clamp_jacobians_near_joint_limits(levels.jacobians, levels.goals, levels.objective_configs,
                                      velocity_to_config);
    // A cut column is closed to the levels below as well: the joint stays with the box rather
    // than being handed to lower tasks, which would move this level's task through it.
    if (frame.cut_columns.size() < levels.jacobians.size())
      frame.cut_columns.resize(levels.jacobians.size());
    for (std::size_t j = 0; j < levels.jacobians.size(); ++j) {
      const Eigen::MatrixXd& before = frame.unconditioned_jacobians[j];
      const Eigen::MatrixXd& after = levels.jacobians[j];
      if (before.cols() != nv || after.cols() != nv || before.rows() != after.rows()) continue;
      // Entry by entry as col(i) != col(i) compares them (a NaN differs from itself).
      const Eigen::Index rows = before.rows();
      for (int i = 0; i < nv; ++i) {
        const double* b = before.data() + i * rows;
        const double* a = after.data() + i * rows;
        Eigen::Index r = 0;
        while (r < rows && b[r] == a[r]) ++r;
        if (r < rows) frame.cut_columns[j].push_back(i);
      }
    }
  }

  if (levels.goals.empty()) {
    zero_answer(SolverStatus::SUCCESS, "").limits_applied = false;  // nothing asked, nothing limited
    return result;
  }

  // One set of acceleration limits for every row that reads one.
  {
    // The model's limits (get_acceleration_limits) without their copy.
    if (robot.custom_acceleration_limits) {
      const Eigen::VectorXd& model_limits = *robot.custom_acceleration_limits;
      const Eigen::Index n = std::min<Eigen::Index>(nv, model_limits.size());
      frame.acceleration_limits.setConstant(nv, kFiniteBackendBound);
      frame.acceleration_limits.head(n) = model_limits.head(n);
    } else {
      frame.acceleration_limits.setConstant(nv, RobotModel::DEFAULT_ACCELERATION_LIMIT);
    }
    const bool own = acceleration_limits_enabled && acceleration_limits.size() == nv;
    if (own)
      frame.acceleration_limits = robot.has_custom_acceleration_limits()
                                      ? frame.acceleration_limits.cwiseMin(acceleration_limits)
                                      : acceleration_limits;
    frame.inter_tick = acceleration_limits_enabled && previous_joint_velocities.size() == nv &&
                       (own || robot.has_custom_acceleration_limits()) &&
                       (position_step_depth == 0 || one_solve_flag);
    if (frame.inter_tick) frame.previous_velocities = previous_joint_velocities;
  }

  // Constraint families built in this library version.
  if (limits_on && runtime_config_.joint_limit_non_worsening_enabled &&
      detail::near_limit_rows_into(robot, velocity_to_config, jointly_excluded_joints,
                                   acceleration_limits_enabled, frame.acceleration_limits,
                                   runtime_config_.joint_limit_non_worsening_margin, frame.step,
                                   non_worsening_lower_states, non_worsening_upper_states,
                                   frame.near_limit_entries, frame.spare_near_limit_rows))
    frame.near_limit_rows = std::move(frame.spare_near_limit_rows);
  project_rows(frame.near_limit_rows, frame.projector);
  if (collision_config && collision_config->enabled) {
    const auto start = BackendClock::now();
    frame.collision_rows = compute_collision_constraint(std::max(1e-6, frame.step));
    if (frame.timing) result.collision_constraint_time_ms = elapsed_ms_since(start);
    result.collision_pairs_considered = collision_pairs_considered;
    result.collision_exact_distance_queries = collision_exact_distance_queries;
    result.collision_bound_culled_pairs = collision_bound_culled_pairs;
    result.collision_budget_exhausted = collision_budget_exhausted;
    result.collision_sphere_culled_pairs = collision_sphere_culled_pairs;
    if (frame.collision_rows)
      detail::zero_excluded_joint_columns(frame.collision_rows->C, jointly_excluded_joints);
    project_rows(frame.collision_rows, frame.projector);
  }
  // Levels whose own answer would push into the near-limit or collision rows are repaired or
  // projected before the backend sees them; the copies keep the levels as posed, for the advisor
  // and for the result's scales, which are measured against them.
  auto* goal_copies = &frame.goal_copies;
  auto* jacobian_copies = &frame.jacobian_copies;
  // Taken before the families rather than inside them, so their storage is kept between cycles.
  if ((frame.near_limit_rows || (apply_limits && frame.collision_rows)))
    frame.take_level_copies(levels.goals, levels.jacobians);
  bool projected = false;
  if (frame.near_limit_rows)
    projected |= precondition_constraint_family(
        levels.goals, levels.jacobians, levels.level_is_scale, frame.near_limit_rows->C,
        frame.near_limit_rows->lower, frame.near_limit_rows->repairable, constraint_tolerance,
        tolerance, true, goal_copies, jacobian_copies);
  if (apply_limits && frame.collision_rows) {
    std::vector<bool>& selection = frame.level_selection;
    selection = levels.level_is_scale;
    const auto& debug = last_collision_debug_list;
    const Eigen::Index rows = frame.collision_rows->C.rows();
    for (Eigen::Index k = 0; k < rows && k < static_cast<Eigen::Index>(debug.size()); ++k) {
      if (debug[static_cast<std::size_t>(k)].distance <= 1e-4 &&
          frame.collision_rows->lower[k] > constraint_tolerance) {
        // A pair in contact that must separate: elastic levels may not push into it either.
        for (std::size_t i = 0; i < selection.size() && i < levels.level_is_elastic.size(); ++i)
          selection[i] = selection[i] || levels.level_is_elastic[i];
        break;
      }
    }
    projected |= precondition_constraint_family(
        levels.goals, levels.jacobians, selection, frame.collision_rows->C,
        frame.collision_rows->lower, {}, constraint_tolerance, 0.0, false, goal_copies,
        jacobian_copies);
  }
  frame.copies_in_use = projected;

  // Balance families; the CoM reach and the ZMP's momentum rate are timed by the step.
  if (com_constraint && com_constraint->enabled) {
    frame.com_rows = compute_com_constraint(frame.step);
    if (frame.com_rows) detail::zero_excluded_joint_columns(frame.com_rows->C, jointly_excluded_joints);
    project_rows(frame.com_rows, frame.projector);
  }
  frame.momentum_rows = compute_centroidal_momentum_bounds_constraint();
  project_rows(frame.momentum_rows, frame.projector);
  frame.capture_rows = compute_capture_point_constraint();
  project_rows(frame.capture_rows, frame.projector);
  if (frame.dq) frame.zmp_rows = compute_velocity_zmp_constraint(*frame.dq, frame.step);
  project_rows(frame.zmp_rows, frame.projector);
  // Tagged rows of these families also leave the levels: no level may push along their normals.
  const auto project_out = [&](const std::optional<VelocityConstraintRows>& rows) {
    if (!apply_limits || !rows) return;
    detail::project_out_masked_rows(levels.jacobians, rows->C, rows->row_tags);
    if (frame.copies_in_use)
      detail::project_out_masked_rows(frame.jacobian_copies, rows->C, rows->row_tags);
  };
  const auto pose_family = [&](std::optional<VelocityConstraintRows> rows, bool tagged) {
    if (rows) detail::zero_excluded_joint_columns(rows->C, jointly_excluded_joints);
    project_rows(rows, frame.projector);
    if (tagged) project_out(rows);
    return rows;
  };
  project_out(frame.com_rows);
  if (relative_pose_constraint && relative_pose_constraint->enabled)
    frame.relative_rows = pose_family(compute_relative_pose_constraint(frame.step), true);
  frame.linear_rows = pose_family(compute_linear_velocity_constraints(), false);
  frame.tight_frame_rows = pose_family(compute_tight_frame_pose_constraints(frame.step), true);
  frame.tight_point_rows = pose_family(compute_tight_point_constraints(frame.step), true);
  frame.torso_rows = compute_torso_pose_constraint(frame.step);
  project_rows(frame.torso_rows, frame.projector);
  if (apply_limits) {
    // Projection and locked columns are already in these rows.
    frame.priority_rows = compute_priority_tolerance_constraint(frame.projector);
    if (frame.priority_rows) {
      const int m = priority_tolerance_min_priority();
      std::vector<bool>& selection = frame.level_selection;
      selection.assign(levels.objective_configs.size(), false);
      for (std::size_t i = 0; i < selection.size(); ++i)
        selection[i] = levels.objective_configs[i].priority > m &&
                       levels.objective_configs[i].mode == TaskSolveMode::SCALE;
      if (!frame.copies_in_use) frame.take_level_copies(levels.goals, levels.jacobians);
      const bool projected_here = precondition_constraint_family(
          levels.goals, levels.jacobians, selection, frame.priority_rows->C,
          frame.priority_rows->lower, {}, constraint_tolerance, 0.0, true, goal_copies,
          jacobian_copies);
      frame.copies_in_use = frame.copies_in_use || projected_here;
    }
  }

  assemble_velocity_rows(frame);
  finish_velocity_solve(frame, result);
  return result;
}

}  // namespace soravel
