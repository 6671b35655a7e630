// Records exchanged between every solver of soravel and the prioritized backend.
#pragma once

#include <Eigen/Core>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "soravel/types.hpp"

namespace soravel {

// What ended a solve the way its status says, where the library's own decisions depend on it:
// the status message tells people, this value tells the library (it never reads the message).
enum class StatusReason : std::uint8_t {
  NONE,
  PHASE_ONE,                // the hard rows' Phase I certifier ended the solve
  NON_FINITE_STATE,         // the backend's iterates became non-finite
  PRIMARY_SCALE_COLLAPSED,  // the first level's scale reached zero under the constraints
};

// Result of a backend solve; the velocity, position and acceleration results derive from it.
struct SolverResult {
  std::vector<double> solution;
  SolverStatus status = SolverStatus::INVALID_INPUT;  // a result no solve has filled is no success
  double computation_time_ms = 0.0;
  std::uint32_t iterations = 0;
  double final_error = 0.0;
  // Per level: a SCALE level's s in [0, 1], the share of its goal the limits and rows let it
  // achieve: the largest scale of its goal its step fits at, and at the velocity level never more
  // than the share of the rate its step would add without any pin that the answer adds (pins the
  // level barely uses leave 1; a velocity answer fitted into the joint box afterwards scales s by
  // the share of the level's rate the fit keeps). 1: the limits did not hold the level back;
  // below 1: its rate falls short of its goal. A MIN_ERROR level reports -1 (see task_errors).
  std::vector<double> task_scales;
  std::vector<double> task_errors;
  std::vector<TaskSolveMode> task_modes_effective;
  std::vector<bool> task_used_fallback;
  std::string status_message;
  StatusReason status_reason = StatusReason::NONE;  // follows status_message
  double condition_number = 1.0;
};

// Per objective level of the prioritized solve.
struct ObjectiveSolveConfig {
  int priority = 0;
  TaskSolveMode mode = TaskSolveMode::SCALE;
  bool allow_min_error_fallback = false;
  bool gradient_objective = false;
};

// Numeric settings of one prioritized solve (defaults are those of the module function).
struct PrioritizedSolveOptions {
  double solver_tolerance = 1e-6;
  double solver_tight_tolerance = 1e-10;
  std::uint32_t max_iters = 20;
  double norm_threshold = 1e10;
  std::uint32_t max_zero_scale_iters = 2;
  double sr_tolerance = 1e-6;
  double sr_damping = 0.1;
};

// Selects the velocity-level (1) or acceleration-level (any other value) behaviour of the solve.
struct PrioritizedSolveProfile {
  int velocity_level = 1;
  double min_violation_tolerance = 0.0;
  bool skip_phase_one = false;
};

using BackendClock = std::chrono::system_clock;

// Whole microseconds since start, in milliseconds.
double elapsed_ms_since(BackendClock::time_point start);

// Failure before the levels are known: no solution, no level arrays.
SolverResult make_backend_failure_result(BackendClock::time_point start, SolverStatus status,
                                         const std::string& message);

// What a failure result of a solve with known levels reports per level.
struct BackendLevelFailureContext {
  Eigen::Index variable_count = 0;
  BackendClock::time_point start{};
  std::size_t level_count = 0;
  bool velocity_level = true;
  const std::vector<Eigen::VectorXd>* goals = nullptr;
  const std::vector<Eigen::VectorXd>* affine_biases = nullptr;
  const std::vector<ObjectiveSolveConfig>* objective_configs = nullptr;
};

SolverResult make_backend_level_failure_result(const BackendLevelFailureContext& context,
                                               SolverStatus status, const std::string& message);

// Failure result without timing.
SolverResult make_solver_result(SolverStatus status, const std::string& message);

}  // namespace soravel
