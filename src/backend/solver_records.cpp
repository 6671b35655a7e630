/*
 * Fills SolverResult records, chiefly for solves that end in failure, and turns a start time into
 * elapsed milliseconds. The level variant delegates to a writer in detail that overwrites a record
 * passed by reference, shaping it as a zero solution with one scale, error, mode and fallback
 * entry per level. The other builders set just the status, message, reason and a neutral condition
 * number, and one of them adds the elapsed time.
 */
#include "soravel/solver_records.hpp"

#include "backend/prioritized.hpp"

#include <algorithm>

namespace soravel {

double elapsed_ms_since(BackendClock::time_point start) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(BackendClock::now() - start).count();
  // The integer division drops everything below a microsecond before the step to milliseconds:
  // 1234567 ns becomes 1234, then 1.234.
  return static_cast<double>(ns / 1000) / 1000.0;
}

SolverResult make_backend_failure_result(BackendClock::time_point start, SolverStatus status,
                                         const std::string& message) {
  SolverResult result;
  result.status = status;
  result.status_message = message;
  result.status_reason = StatusReason::NONE;
  result.condition_number = 1.0;
  result.computation_time_ms = elapsed_ms_since(start);
  return result;
}

SolverResult make_backend_level_failure_result(const BackendLevelFailureContext& context,
                                               SolverStatus status, const std::string& message) {
  SolverResult result;
  detail::write_backend_level_failure_result(result, context, status, message.c_str());
  return result;
}

namespace detail {

void write_backend_level_failure_result(SolverResult& result,
                                        const BackendLevelFailureContext& context,
                                        SolverStatus status, const char* message,
                                        StatusReason reason) {
  result.status = status;
  result.status_message.assign(message);
  result.status_reason = reason;
  result.condition_number = 1.0;
  result.iterations = 0;
  result.final_error = 0.0;
  // A negative variable count is clamped to zero first, because the cast to an unsigned size would
  // turn it into a huge length.
  result.solution.assign(static_cast<std::size_t>(std::max<Eigen::Index>(0, context.variable_count)),
                         0.0);
  const std::size_t levels = context.level_count;
  result.task_scales.clear();
  result.task_errors.clear();
  result.task_modes_effective.clear();
  result.task_scales.reserve(levels);
  result.task_errors.reserve(levels);
  result.task_modes_effective.reserve(levels);
  result.task_used_fallback.assign(levels, false);
  for (std::size_t i = 0; i < levels; ++i) {
    double error = 0.0;
    if (context.goals != nullptr && i < context.goals->size()) {
      const Eigen::VectorXd& goal = (*context.goals)[i];
      // The bias counts only off the velocity level and when its size equals the goal's, which the
      // subtraction needs. With goal (3, 4) the error is 5; a bias of (3, 0) makes it 4. A level
      // without a goal keeps error 0.
      const bool has_bias = !context.velocity_level && context.affine_biases != nullptr &&
                            i < context.affine_biases->size() &&
                            (*context.affine_biases)[i].size() == goal.size();
      error = has_bias ? (goal - (*context.affine_biases)[i]).norm() : goal.norm();
    }
    TaskSolveMode mode = TaskSolveMode::SCALE;
    if (context.objective_configs != nullptr && i < context.objective_configs->size()) {
      mode = (*context.objective_configs)[i].mode;
    }
    // Elastic levels are reported as plain SCALE, so they also get scale 0; a MIN_ERROR level gets
    // -1.
    if (mode == TaskSolveMode::SCALE_ELASTIC) mode = TaskSolveMode::SCALE;
    result.task_errors.push_back(error);
    result.task_scales.push_back(mode == TaskSolveMode::MIN_ERROR ? -1.0 : 0.0);
    result.task_modes_effective.push_back(mode);
  }
  result.computation_time_ms = elapsed_ms_since(context.start);
}

}  // namespace detail

SolverResult make_solver_result(SolverStatus status, const std::string& message) {
  SolverResult result;
  result.status = status;
  result.status_message = message;
  result.status_reason = StatusReason::NONE;
  result.condition_number = 1.0;
  return result;
}

}  // namespace soravel
