// The end of the acceleration solve road: the backend's answer is checked against the joint box
// and every family, the next state is integrated and checked against the limits, and the result
// gets its saturation lists and its per-task and centroidal report.
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/centroidal_objectives.hpp"
#include "acceleration/solve_results.hpp"
#include "acceleration/solve_road.hpp"
#include "acceleration/solver_options.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/configuration.hpp"
#include "soravel/tasks.hpp"

namespace soravel::detail {

namespace {

// Step 20.
bool accept_acceleration(AccelerationSolveRoad& road) {
  const Eigen::Index nv = road.model.nv();
  Eigen::VectorXd& ddq = road.ddq;
  if (ddq.size() != nv || !ddq.allFinite()) {
    return road.fail_working(SolverStatus::NUMERICAL_ERROR,
                             "backend returned an invalid acceleration vector");
  }
  for (std::size_t s = 0; s < road.row_families.size(); ++s) {
    const RowFamilyEntry& family = kRowFamilies[s];
    if (family.own) {
      if (family.own->accept && !family.own->accepted_last && !family.own->accept(road, ddq)) {
        return false;
      }
      continue;
    }
    const RowFamilySlot& slot = road.row_families[s];
    if (!slot.rows || family.accepts(road, *slot.rows, ddq)) continue;
    return family.refused_on_working
               ? road.fail_working(SolverStatus::NUMERICAL_ERROR, family.acceptance_failure)
               : road.fail_fresh(SolverStatus::NUMERICAL_ERROR, family.acceptance_failure);
  }
  for (const RowFamilyEntry& family : kRowFamilies) {
    if (family.own && family.own->accepted_last && !family.own->accept(road, ddq)) return false;
  }
  return true;
}

// Steps 21 to 23.
bool integrate_and_check_next_state(AccelerationSolveRoad& road) {
  AccelerationSolverResult& w = road.working;
  const double dt = road.dt;
  w.joint_velocities_next = road.dq + dt * road.ddq;
  try {
    // The model's integrate over one unit of the step, into the result's own storage.
    Eigen::VectorXd& step = road.levels.integration_step;
    step = dt * road.dq + (0.5 * dt * dt) * road.ddq;
    w.q_solution.resize(road.model.model.nq);
    rigid_body::integrate(road.model.model, road.q, step, w.q_solution);
  } catch (const std::exception& e) {
    return road.fail_working(SolverStatus::NUMERICAL_ERROR,
                             std::string("accepted acceleration integration failed: ") + e.what());
  }
  if (!w.joint_velocities_next.allFinite() || !w.q_solution.allFinite()) {
    return road.fail_working(SolverStatus::NUMERICAL_ERROR,
                             "accepted acceleration produced non-finite next state");
  }
  // Steps 22 and 23.
  return accept_next_state(road);
}

// The backend's per-level reports into the road, swapped so that both sides keep their
// storage between solves, and the result's per-task lists emptied.
void take_level_reports(AccelerationSolveRoad& road) {
  AccelerationSolverResult& w = road.working;
  road.level_scales.swap(w.task_scales);
  road.level_modes.swap(w.task_modes_effective);
  road.level_fallbacks.swap(w.task_used_fallback);
  w.task_scales.clear();
  w.task_errors.clear();
  w.task_modes_effective.clear();
  w.task_used_fallback.clear();
}

// One residual per task, kept between solves at its task's size, and room for every entry.
void reserve_task_reports(AccelerationSolveRoad& road) {
  AccelerationSolverResult& w = road.working;
  AccelerationTaskLevels& levels = road.levels;
  std::vector<Eigen::VectorXd>& residuals = road.levels.task_residuals;
  std::size_t task_count = 0;
  for (const auto& tasks : levels.level_tasks) task_count += tasks.size();
  if (residuals.size() < task_count) residuals.resize(task_count);
  // Both sides of the swap above grow to the task count and to the level count (objectives
  // have levels without tasks), whichever holds the per-task lists or the backend's next ones.
  const std::size_t entries = std::max(task_count, levels.goals.size());
  for (std::vector<double>* list : {&w.task_scales, &w.task_errors, &road.level_scales}) {
    list->reserve(entries);
  }
  for (std::vector<TaskSolveMode>* list : {&w.task_modes_effective, &road.level_modes}) {
    list->reserve(entries);
  }
  w.task_used_fallback.reserve(entries);
  road.level_fallbacks.reserve(entries);
}

// The entry of task i of level k, whose rows start at `offset` of the level's (moved past
// them): its scale, mode and fallback, its residual and error (returned), its diagnostics.
double report_task(AccelerationSolveRoad& road, std::size_t k, std::size_t i, Eigen::Index& offset,
                   Eigen::VectorXd& residual) {
  AccelerationSolverResult& w = road.working;
  AccelerationTaskLevels& levels = road.levels;
  const std::vector<double>& level_scales = road.level_scales;
  const std::vector<TaskSolveMode>& level_modes = road.level_modes;
  const std::vector<bool>& level_fallbacks = road.level_fallbacks;
  const Eigen::VectorXd& ddq = road.ddq;
  Task& task = *levels.level_tasks[k][i];
  const Eigen::Index d = task.getDimension();
  const double scale = k < level_scales.size() ? level_scales[k] : 1.0;
  const TaskSolveMode mode = k < level_modes.size() ? level_modes[k] : task.solve_mode;
  const bool used_fallback = k < level_fallbacks.size() ? level_fallbacks[k] : false;
  w.task_scales.push_back(scale);
  w.task_modes_effective.push_back(mode);
  w.task_used_fallback.push_back(used_fallback);

  const AccelerationTaskDifferential* diff = nullptr;
  const Eigen::VectorXd* reference = nullptr;
  if (road.retain_differentials && k < levels.level_differentials.size() &&
      i < levels.level_differentials[k].size()) {
    diff = &levels.level_differentials[k][i];
    reference = &levels.level_references[k][i];
    residual.noalias() = diff->physical_jacobian * ddq;
    residual += diff->jacobian_bias - *reference;
  } else {
    // Without retention the level rows are the physical rows (no excluded joints): the
    // allocation transformed copies of them, never the rows themselves.
    residual.noalias() = levels.jacobians[k].middleRows(offset, d) * ddq;
    residual += levels.affine_biases[k].segment(offset, d) - levels.goals[k].segment(offset, d);
  }
  const double error = residual.norm();
  w.task_errors.push_back(error);

  task.last_effective_mode = mode;
  task.used_min_error_fallback = used_fallback;

  if (road.options.collect_task_diagnostics && diff) {
    AccelerationTaskDiagnostics& t = next_record(
        w.task_diagnostics, levels.spare_task_diagnostics, w.task_diagnostics.size());
    t.task_name = task.name;
    t.reference_acceleration = *reference;
    t.jacobian_bias = diff->jacobian_bias;
    t.achieved_acceleration.noalias() = diff->physical_jacobian * ddq;
    t.residual = residual;
    t.scale = scale;
    t.effective_mode = mode;
    t.used_min_error_fallback = used_fallback;
  }
  offset += d;
  return error;
}

// Step 25: one entry per task, in level and stacking order.
void report_tasks(AccelerationSolveRoad& road) {
  AccelerationSolverResult& w = road.working;
  AccelerationTaskLevels& levels = road.levels;
  take_level_reports(road);
  reserve_task_reports(road);
  std::vector<Eigen::VectorXd>& residuals = levels.task_residuals;
  std::size_t task_index = 0;
  double sum = 0.0;
  for (std::size_t k = 0; k < levels.level_tasks.size(); ++k) {
    Eigen::Index offset = 0;
    for (std::size_t i = 0; i < levels.level_tasks[k].size(); ++i) {
      const double error = report_task(road, k, i, offset, residuals[task_index++]);
      sum += error * error;
    }
  }
  w.final_error = std::sqrt(sum);
  if (road.options.collect_task_diagnostics) {
    done_with_spare(w.task_diagnostics, levels.spare_task_diagnostics);
  }
}

// Step 26.
bool report_centroidal_objectives(AccelerationSolveRoad& road) {
  const auto& prepared = road.centroidal_objectives.objectives;
  if (prepared.empty()) return true;
  AccelerationSolverResult& w = road.working;
  AccelerationTaskLevels& levels = road.levels;
  evaluate_current_centroidal_momentum(levels, road.model, false);
  const Eigen::MatrixXd& Ag = levels.centroidal_map;
  w.centroidal_momentum_rate_diagnostics.reserve(prepared.size());
  std::vector<CentroidalMomentumRateDiagnostics>& spare = levels.spare_centroidal_diagnostics;
  for (std::size_t j = 0; j < prepared.size(); ++j) {
    const PreparedCentroidalMomentumRateObjective& p = prepared[j];
    CentroidalMomentumRateDiagnostics& d =
        next_record(w.centroidal_momentum_rate_diagnostics, spare, j);
    d.source_id = p.source_id;
    d.target_momentum = p.target_momentum;
    d.reference_momentum_rate = p.reference_momentum_rate;
    d.current_momentum = p.current_momentum;
    d.bias_momentum_rate = p.bias_momentum_rate;
    d.achieved_momentum_rate.noalias() = Ag * road.ddq;
    d.achieved_momentum_rate += p.bias_momentum_rate;
    d.residual = d.achieved_momentum_rate - p.reference_momentum_rate;
    d.selected_axes = p.selected_axes;
    const std::size_t k = static_cast<std::size_t>(p.level_index);
    d.scale = k < road.level_scales.size() ? road.level_scales[k] : 1.0;
    d.effective_mode = k < road.level_modes.size() ? road.level_modes[k] : TaskSolveMode::SCALE;
    d.used_min_error_fallback = k < road.level_fallbacks.size() ? road.level_fallbacks[k] : false;
    if (!d.achieved_momentum_rate.allFinite() || !d.residual.allFinite()) {
      w.centroidal_momentum_rate_diagnostics.pop_back();
      return road.fail_working(
          SolverStatus::NUMERICAL_ERROR,
          "accepted acceleration produced non-finite centroidal momentum-rate diagnostics");
    }
  }
  done_with_spare(w.centroidal_momentum_rate_diagnostics, spare);
  return true;
}

}  // namespace

bool accept_and_report(AccelerationSolveRoad& road) {
  if (!accept_acceleration(road) || !integrate_and_check_next_state(road)) return false;
  if (road.geometric.stop_rows_gave_way) {
    std::string& message = road.working.status_message;
    message = message.empty() ? std::string(kStopRowsGaveWay) : message + "; " + kStopRowsGaveWay;
  }
  // Step 24.
  list_saturated_joints(road);
  report_tasks(road);
  return report_centroidal_objectives(road);
}

}  // namespace soravel::detail
