#include "acceleration/task_levels.hpp"

#include <algorithm>
#include <cmath>

namespace soravel {
namespace {

const AccelerationTaskReference& default_reference() {
  static const AccelerationTaskReference reference;
  return reference;
}

void fail(AccelerationTaskLevels& levels, SolverStatus status, std::string message) {
  levels.status = static_cast<int>(status);
  levels.message = std::move(message);
}

bool reference_vector_fits(const Eigen::VectorXd& x, Eigen::Index d) {
  return x.size() == 0 || x.size() == d;
}

// Every per-level vector holds exactly count levels; the rows of dropped levels stay spare.
void resize_levels(AccelerationTaskLevels& levels, std::size_t count) {
  for (std::size_t k = count; k < levels.jacobians.size(); ++k) {
    levels.spare_jacobians.push_back(std::move(levels.jacobians[k]));
    levels.spare_goals.push_back(std::move(levels.goals[k]));
    levels.spare_biases.push_back(std::move(levels.affine_biases[k]));
  }
  levels.jacobians.resize(count);
  levels.goals.resize(count);
  levels.affine_biases.resize(count);
  levels.configs.resize(count);
  levels.level_tasks.resize(count);
  levels.level_differentials.resize(count);
  levels.level_references.resize(count);
}

// Every per-level vector holds at least count levels.
void grow_levels(AccelerationTaskLevels& levels, std::size_t count) {
  while (levels.jacobians.size() < count) append_acceleration_level(levels);
}

}  // namespace

namespace {

template <typename T>
void permute(std::vector<T>& values, const std::vector<std::size_t>& order) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Where the entry that belongs at i went: an earlier swap moved it on along the order.
    std::size_t j = order[i];
    while (j < i) j = order[j];
    if (j != i) std::swap(values[i], values[j]);
  }
}

}  // namespace

void permute_acceleration_levels(AccelerationTaskLevels& levels,
                                 const std::vector<std::size_t>& order) {
  permute(levels.jacobians, order);
  permute(levels.goals, order);
  permute(levels.affine_biases, order);
  permute(levels.configs, order);
  permute(levels.level_tasks, order);
  permute(levels.level_differentials, order);
  permute(levels.level_references, order);
}

void append_acceleration_level(AccelerationTaskLevels& levels) {
  levels.jacobians.emplace_back();
  levels.goals.emplace_back();
  levels.affine_biases.emplace_back();
  levels.configs.emplace_back();
  levels.level_tasks.emplace_back();
  levels.level_differentials.emplace_back();
  levels.level_references.emplace_back();
  const auto take = [](auto& spare, auto& to) {
    if (spare.empty()) return;
    to.swap(spare.back());
    spare.pop_back();
  };
  take(levels.spare_jacobians, levels.jacobians.back());
  take(levels.spare_goals, levels.goals.back());
  take(levels.spare_biases, levels.affine_biases.back());
  // Room for every level to be set aside, so that dropping levels allocates nothing.
  const std::size_t count = levels.jacobians.size();
  if (levels.spare_jacobians.capacity() < count) levels.spare_jacobians.reserve(count);
  if (levels.spare_goals.capacity() < count) levels.spare_goals.reserve(count);
  if (levels.spare_biases.capacity() < count) levels.spare_biases.reserve(count);
}

namespace {

// The caller's active tasks into active_tasks, in their order; false (levels failed) where one
// asks for a mode this solver does not take.
bool collect_active_tasks(AccelerationTaskLevels& levels,
                          const std::vector<std::shared_ptr<Task>>& tasks,
                          std::vector<std::shared_ptr<Task>>& active_tasks) {
  active_tasks.clear();
  for (const std::shared_ptr<Task>& task : tasks) {
    if (!task || !task->active) continue;
    if (task->solve_mode == TaskSolveMode::SCALE_ELASTIC) {
      fail(levels, SolverStatus::INVALID_INPUT,
           "AccelerationSolver does not support SCALE_ELASTIC tasks");
      return false;
    }
    active_tasks.push_back(task);
  }
  return true;
}

// With no active task, the one level asks for zero acceleration at least error.
void set_placeholder_level(AccelerationTaskLevels& levels, Eigen::Index nv) {
  resize_levels(levels, 1);
  levels.jacobians[0].setIdentity(nv, nv);
  levels.goals[0].setZero(nv);
  levels.affine_biases[0].setZero(nv);
  levels.configs[0] = ObjectiveSolveConfig{0, TaskSolveMode::MIN_ERROR, true, false};
  levels.level_tasks[0].clear();
  levels.level_differentials[0].clear();
  levels.level_references[0].clear();
  levels.placeholder_level = true;
}

// Ascending priority, equal priorities in their order.
void sort_by_priority(std::vector<std::shared_ptr<Task>>& active_tasks) {
  const auto by_priority = [](const std::shared_ptr<Task>& a, const std::shared_ptr<Task>& b) {
    return a->priority < b->priority;
  };
  if (std::is_sorted(active_tasks.begin(), active_tasks.end(), by_priority)) return;
  // A stable insertion sort: the order of std::stable_sort without its temporary buffer.
  for (std::size_t i = 1; i < active_tasks.size(); ++i) {
    std::shared_ptr<Task> task = std::move(active_tasks[i]);
    std::size_t j = i;
    for (; j > 0 && by_priority(task, active_tasks[j - 1]); --j) {
      active_tasks[j] = std::move(active_tasks[j - 1]);
    }
    active_tasks[j] = std::move(task);
  }
}

// What every level's rows are written from.
struct LevelInputs {
  const std::unordered_map<std::string, AccelerationTaskReference>& references;
  const RobotModel& model;
  const Eigen::VectorXd& dq;
  bool retain_task_differentials;
  bool control_only;  // at rest and nothing retained: the control Jacobians alone
};

// Task `slot` of level `level` (scratch: its record where none are retained) into the level's
// rows from offset, which it moves past them; false (levels failed) where its rows, reference
// or gains do not fit.
bool write_task_rows(AccelerationTaskLevels& levels, const LevelInputs& in, std::size_t level,
                     std::size_t slot, std::size_t scratch, Eigen::Index rows,
                     Eigen::Index& offset) {
  const std::shared_ptr<Task>& task = levels.level_tasks[level][slot];
  const RobotModel& model = in.model;
  const Eigen::Index nv = model.nv();
  const bool control_only = in.control_only;
  task->update(model);
  detail::AccelerationTaskDifferential& differential =
      in.retain_task_differentials ? levels.level_differentials[level][slot]
                                   : levels.scratch_differentials[scratch];
  detail::evaluate_acceleration_task_differential(*task, model, control_only, differential);
  if (differential.status != 0) {
    fail(levels, SolverStatus::INVALID_INPUT, differential.message);
    return false;
  }
  const Eigen::Index d = differential.control_jacobian.rows();
  // The level was sized from getDimension() before the update; write only what fits.
  if (offset + d > rows || differential.control_jacobian.cols() != nv ||
      differential.error.size() != d || differential.jacobian_bias.size() != d ||
      differential.row_scale.size() != d ||
      (!control_only && (differential.physical_jacobian.rows() != d ||
                         differential.physical_jacobian.cols() != nv))) {
    fail(levels, SolverStatus::INVALID_INPUT,
         task->name + ": acceleration task rows do not match the task dimension");
    return false;
  }
  const auto found = in.references.find(task->name);
  const AccelerationTaskReference& reference =
      found == in.references.end() ? default_reference() : found->second;
  if (!reference_vector_fits(reference.desired_velocity, d) ||
      !reference_vector_fits(reference.desired_acceleration, d) ||
      !reference.desired_velocity.allFinite() || !reference.desired_acceleration.allFinite()) {
    fail(levels, SolverStatus::INVALID_INPUT,
         task->name + ": acceleration reference is inconsistent");
    return false;
  }
  const double kp = reference.proportional_gain;
  const double kd = reference.derivative_gain;
  if (!std::isfinite(kp) || !std::isfinite(kd) || kp < 0.0 || kd < 0.0) {
    fail(levels, SolverStatus::INVALID_INPUT, task->name + ": acceleration gains invalid");
    return false;
  }

  auto a_ref = levels.goals[level].segment(offset, d);
  a_ref = (kp * task->weight) * differential.error;
  if (!control_only) a_ref.noalias() -= kd * (differential.physical_jacobian * in.dq);
  if (reference.desired_velocity.size() != 0) {
    a_ref.array() += differential.row_scale.array() * kd * reference.desired_velocity.array();
  }
  if (reference.desired_acceleration.size() != 0) {
    a_ref.array() += reference.desired_acceleration.array() * differential.row_scale.array();
  }
  levels.jacobians[level].middleRows(offset, d) = differential.control_jacobian;
  levels.affine_biases[level].segment(offset, d) = differential.jacobian_bias;
  if (in.retain_task_differentials) levels.level_references[level][slot] = a_ref;
  offset += d;
  return true;
}

// Level `level` from the active tasks [begin, end), which share one priority; false (levels
// failed) where they differ in mode or fallback or a task's rows do not fit.
bool assemble_level(AccelerationTaskLevels& levels, const LevelInputs& in,
                    const std::vector<std::shared_ptr<Task>>& active_tasks, std::size_t level,
                    std::size_t begin, std::size_t end) {
  const Eigen::Index nv = in.model.nv();
  grow_levels(levels, level + 1);
  std::vector<std::shared_ptr<Task>>& run = levels.level_tasks[level];
  run.assign(active_tasks.begin() + static_cast<std::ptrdiff_t>(begin),
             active_tasks.begin() + static_cast<std::ptrdiff_t>(end));
  Eigen::Index rows = 0;
  for (const std::shared_ptr<Task>& task : run) rows += task->getDimension();
  levels.jacobians[level].resize(rows, nv);
  levels.goals[level].resize(rows);
  levels.affine_biases[level].resize(rows);
  // Retained records are overwritten in place, so that their storage outlives the solve.
  if (in.retain_task_differentials) {
    levels.level_differentials[level].resize(run.size());
    levels.level_references[level].resize(run.size());
  } else {
    levels.level_differentials[level].clear();
    levels.level_references[level].clear();
  }

  const TaskSolveMode mode = run.front()->solve_mode;
  const bool fallback = run.front()->allow_min_error_fallback;
  Eigen::Index offset = 0;
  for (std::size_t slot = 0; slot < run.size(); ++slot) {
    const std::shared_ptr<Task>& task = run[slot];
    if (task->solve_mode != mode || task->allow_min_error_fallback != fallback) {
      fail(levels, SolverStatus::INVALID_INPUT,
           "same-priority acceleration tasks must share solve mode and fallback settings");
      return false;
    }
    if (!write_task_rows(levels, in, level, slot, begin + slot, rows, offset)) return false;
  }
  if (offset != rows) {
    fail(levels, SolverStatus::INVALID_INPUT,
         run.back()->name + ": acceleration task rows do not match the task dimension");
    return false;
  }
  levels.configs[level] = ObjectiveSolveConfig{run.front()->priority, mode, fallback, false};
  return true;
}

}  // namespace

void assemble_acceleration_task_levels(
    AccelerationTaskLevels& levels, const std::vector<std::shared_ptr<Task>>& tasks,
    std::vector<std::shared_ptr<Task>>& active_tasks,
    const std::unordered_map<std::string, AccelerationTaskReference>& references,
    const RobotModel& model, const Eigen::VectorXd& dq, bool retain_task_differentials) {
  levels.status = 0;
  levels.message.clear();
  levels.placeholder_level = false;
  // Levels a priority order moved go back to where they were built, with their storage.
  if (!levels.level_positions.empty()) {
    if (levels.level_positions.size() == levels.jacobians.size()) {
      permute_acceleration_levels(levels, levels.level_positions);
    }
    levels.level_positions.clear();
  }
  if (!collect_active_tasks(levels, tasks, active_tasks)) return;
  if (active_tasks.empty()) {
    set_placeholder_level(levels, model.nv());
    return;
  }
  sort_by_priority(active_tasks);

  // A NaN entry is not zero, so it asks for the full evaluation.
  const bool control_only =
      !retain_task_differentials && (dq.size() == 0 || (dq.array() == 0.0).all());
  if (!retain_task_differentials && levels.scratch_differentials.size() < active_tasks.size()) {
    levels.scratch_differentials.resize(active_tasks.size());
  }
  const LevelInputs in{references, model, dq, retain_task_differentials, control_only};
  std::size_t level = 0;
  for (std::size_t begin = 0; begin < active_tasks.size(); ++level) {
    const int priority = active_tasks[begin]->priority;
    std::size_t end = begin;
    while (end < active_tasks.size() && active_tasks[end]->priority == priority) ++end;
    if (!assemble_level(levels, in, active_tasks, level, begin, end)) return;
    begin = end;
  }
  resize_levels(levels, level);
}

}  // namespace soravel
