// Continuity hold of the position step: a merit window over the steps toward a stationary target
// decides when repeating nominal steps only produces jitter and the step should hold instead;
// the continuity brake turns such a hold into one step of maximum deceleration.
#include <algorithm>
#include <cmath>

#include "kinematics/position_step/position_step_single.hpp"
#include "kinematics/position_step/position_step_support.hpp"
#include "soravel/position_ik.hpp"

namespace soravel {

namespace {

// The number of steps gathered before progress is judged, the error at or below which the target
// counts as reached, and the growth that is ignored as noise.
constexpr int kMeritWindowLength = 20;
constexpr double kSatisfiedError = 0.002;
constexpr double kGrowth = 1e-4;

bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Ties give the earliest index. An empty vector gives 0, which is no valid index, so callers check
// for elements or bounds before using it.
std::size_t first_max_index(const std::vector<double>& values) {
  return static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

}  // namespace

// Judges the nominal step before any hold replaces it and returns true when it should be
// discarded. The state lives in merit_window across calls: steps are gathered until the window is
// full, then it either restarts on progress or latches. A latched window keeps holding until
// progress releases it, where that is allowed, or until a reset.
bool KinematicsSolver::should_hold_position_step_for_continuity(
    const PositionIKResult& result, const Eigen::VectorXd& current_q, double initial_error,
    double final_error, const std::vector<double>& initial_target_errors,
    const std::vector<double>& final_target_errors,
    const std::vector<double>& initial_component_errors,
    const std::vector<double>& final_component_errors, int hold_level, double step_norm,
    bool enabled, bool collision_violated, bool extra_constraints) {
  using detail::progress_exceeds;
  if (!enabled) return false;

  // Errors gathered at another priority level are not comparable, so a new level starts afresh.
  // This is the one place in this function that drops the baseline.
  if (!merit_window.key_set || merit_window.key != hold_level) {
    reset_position_step_merit_window();
    merit_window.baseline_errors.reset();
    merit_window.key = hold_level;
    merit_window.key_set = true;
  }

  const bool regular = (result.status == SolverStatus::SUCCESS ||
                        result.status == SolverStatus::NO_PROGRESS) &&
                       !collision_violated;
  if (!regular) {
    // A rejected step that did not move leaves the window as it was.
    if (collision_violated && result.collision_rejection_count > 0 &&
        result.stall_escape_count == 0 && std::isfinite(step_norm) && step_norm <= 1e-12)
      return false;
    reset_position_step_merit_window();
    return false;
  }

  // Steps shaped by collision recovery say nothing about plain convergence, and a NaN would make
  // the comparisons below quietly false. Both restart the window.
  if (result.collision_rejection_count != 0 || result.stall_escape_count != 0 ||
      result.q_solution.size() != current_q.size() || !std::isfinite(initial_error) ||
      !std::isfinite(final_error) || initial_target_errors.empty() ||
      initial_target_errors.size() != final_target_errors.size() ||
      initial_component_errors.empty() ||
      initial_component_errors.size() != final_component_errors.size() ||
      !all_finite(initial_target_errors) || !all_finite(final_target_errors) ||
      !all_finite(initial_component_errors) || !all_finite(final_component_errors) ||
      !std::isfinite(step_norm)) {
    reset_position_step_merit_window();
    return false;
  }

  const auto in_force = [](const auto& config) { return config && config->enabled; };
  // The quick growth test is limited to a target that moved earlier and is now at rest, with none
  // of the listed constraints active, as those could raise a component error for good reason.
  const bool eligible =
      !acceleration_limits_enabled && position_step_target_moved && !position_step_target_changed &&
      !collision_configured() && !in_force(com_constraint) && !in_force(relative_pose_constraint) &&
      !extra_constraints && get_linear_velocity_constraint_rows() == 0 &&
      tight_frame_pose_constraints.empty() && tight_point_constraints.empty() &&
      contact_frames.empty();
  if (eligible) {
    // The baseline is taken at the first eligible step, and its largest component is the one
    // watched. From {0.05, 0.20} the second is followed: a final 0.2002 exceeds 0.2001 and holds,
    // 0.20005 does not.
    if (!merit_window.baseline_errors) merit_window.baseline_errors = initial_component_errors;
    const std::vector<double>& baseline = *merit_window.baseline_errors;
    const std::size_t i = first_max_index(baseline);
    if (i < final_component_errors.size() && final_component_errors[i] > baseline[i] + kGrowth) {
      // Latches at once without waiting for a full window. With release_on_progress false, later
      // progress does not end this hold; a reset has to.
      merit_window.latched = true;
      merit_window.release_on_progress = false;
      merit_window.started = true;
      merit_window.base_error = initial_error;
      merit_window.progress_sum = 0.0;
      merit_window.count = 0;
      merit_window.previous_step.reset();
      merit_window.reversals = 0;
      merit_window.previous_target_errors = initial_target_errors;
      merit_window.growth_count = 0;
      return true;
    }
  }

  if (!merit_window.started) {
    merit_window.started = true;
    merit_window.base_error = initial_error;
  }
  const Eigen::VectorXd delta = robot_->difference(current_q, result.q_solution);
  // Two successive steps pointing against each other count as a reversal. Both must be longer than
  // 1e-4, so tiny steps of random direction are not taken for jitter.
  if (merit_window.previous_step && merit_window.previous_step->size() == delta.size() &&
      delta.size() != 0 && merit_window.previous_step->norm() > 1e-4 && delta.norm() > 1e-4 &&
      merit_window.previous_step->dot(delta) < 0.0)
    ++merit_window.reversals;
  merit_window.previous_step = delta;
  if (merit_window.previous_target_errors && !merit_window.previous_target_errors->empty() &&
      merit_window.previous_target_errors->size() == final_target_errors.size()) {
    // Growth is judged on the target that was worst after the previous step, against its error at
    // that time.
    const std::vector<double>& previous = *merit_window.previous_target_errors;
    const std::size_t i = first_max_index(previous);
    if (final_target_errors[i] > previous[i] + kGrowth) ++merit_window.growth_count;
  }
  merit_window.previous_target_errors = final_target_errors;
  ++merit_window.count;
  // Adds up the path length and not the net displacement, so steps that go back and forth still
  // raise the motion that progress is measured against.
  merit_window.progress_sum += std::max(step_norm, 0.0);

  // The nominal step is still solved during a hold, which is how progress can show here. A moving
  // step on an already satisfied target stays held, so that it does not start the jitter again.
  if (merit_window.latched) {
    if (!merit_window.release_on_progress) return true;
    if (step_norm > 1e-12 && initial_error <= kSatisfiedError) return true;
    if (progress_exceeds(initial_error, final_error, step_norm, 0.002, 1e-5)) {
      reset_position_step_merit_window();
      return false;
    }
    return true;
  }

  // With automatic layout the window has to outlast the layout cooldown: 30 ticks give a length of
  // 31, while 10 ticks leave it at 20.
  const int length = runtime_config_.enable_auto_task_layout
                         ? std::max(kMeritWindowLength, runtime_config_.auto_layout_cooldown_ticks + 1)
                         : kMeritWindowLength;
  if (merit_window.count < length) return false;
  const bool satisfied = final_error <= kSatisfiedError;
  const bool p5 = progress_exceeds(merit_window.base_error, final_error, merit_window.progress_sum,
                                   0.05, 1e-5);
  // A single growth is enough, but reversals count just when the error did not also fall clearly
  // over the window.
  const bool stagnating =
      merit_window.growth_count > 0 || (merit_window.reversals > 0 && !p5);
  bool revision_in_use = position_step_target_signature &&
                         position_step_target_signature->continuity_command_revision >= 0;
  bool progress = p5;
  // Without a command revision a weaker test decides, with a floor that grows with the window: 20
  // steps give 20 * 1e-6 = 2e-5.
  if (!revision_in_use) {
    progress = progress_exceeds(merit_window.base_error, final_error, merit_window.progress_sum,
                                0.002, merit_window.count * 1e-6);
    revision_in_use = false;
  }
  // The window restarts from the error just reached, so each window has to earn its own progress
  // and cannot live on an earlier gain.
  if (!stagnating && !satisfied && progress) {
    merit_window.started = true;
    merit_window.progress_sum = 0.0;
    merit_window.count = 0;
    merit_window.base_error = final_error;
    merit_window.previous_step.reset();
    merit_window.previous_target_errors.reset();
    merit_window.reversals = 0;
    merit_window.growth_count = 0;
    return false;
  }
  merit_window.latched = true;
  merit_window.started = true;
  // Plain slow progress may be released later. A commanded revision, stagnation or a satisfied
  // target keeps the hold until a reset.
  merit_window.release_on_progress = !(revision_in_use || stagnating || satisfied);
  merit_window.progress_sum = 0.0;
  merit_window.count = 0;
  // The held step is discarded, so the error to compare with is the one at the start and not the
  // one it would have reached.
  merit_window.base_error = initial_error;
  return true;
}

bool KinematicsSolver::compute_position_step_continuity_brake(const Eigen::VectorXd& current_q,
                                                              const Eigen::VectorXd& previous_velocity,
                                                              const PositionStepOptions& options,
                                                              double dt, Eigen::VectorXd& braked_q) {
  return PositionStepSingleCall::continuity_brake(*this, current_q, previous_velocity, options, dt, braked_q,
                                                  nullptr);
}

// Builds the step of maximum deceleration and returns true while it still moves. On the early exit
// braked_q is left as passed in, and after a failed check it is the start, so callers should use
// it just on true.
bool KinematicsSolver::PositionStepSingleCall::continuity_brake(KinematicsSolver& s,
                                                                const Eigen::VectorXd& current_q,
                                                                const Eigen::VectorXd& previous_velocity,
                                                                const PositionStepOptions& options, double dt,
                                                                Eigen::VectorXd& braked_q, bool* uncertified) {
  RobotModel& robot = *s.robot_;
  const int nv = robot.nv();
  if (uncertified) *uncertified = false;
  if (!s.acceleration_limits_enabled || previous_velocity.size() != nv ||
      s.acceleration_limits.size() != nv || current_q.size() != robot.nq())
    return false;
  const double dt_e = std::max(1e-9, dt);
  const double tol = s.constraint_tolerance;
  Eigen::VectorXd v_b(nv);
  for (int k = 0; k < nv; ++k) {
    // Each joint loses at most limit times dt of speed and does not cross zero. With a limit of 2
    // and dt = 0.01, b is 0.02: 0.05 becomes 0.03, -0.05 becomes -0.03 and 0.01 becomes 0.
    const double b = s.acceleration_limits[k] * dt_e;
    const double v = previous_velocity[k];
    v_b[k] = v > b ? v - b : (v < -b ? v + b : 0.0);
  }
  braked_q = robot.integrate(current_q, v_b, dt_e);
  const std::optional<detail::OuterStepEnd> end =
      limit_outer_step(s, current_q, previous_velocity, options, dt_e, braked_q);
  // The outer limit may have changed braked_q, so the velocity is derived again from the real
  // displacement before it is checked against the acceleration limits.
  const Eigen::VectorXd v_r = robot.difference(current_q, braked_q) / dt_e;
  bool within = v_r.size() == nv && v_r.allFinite();
  for (int k = 0; within && k < nv; ++k) {
    within = std::abs(v_r[k] - previous_velocity[k]) <= s.acceleration_limits[k] * dt_e + 10.0 * tol;
  }
  if (!within) {
    braked_q = current_q;
    robot.update_configuration(braked_q);
    return false;
  }
  // A remaining velocity within the tolerance counts as standing, and the caller then holds at the
  // start exactly.
  const bool braked = v_r.norm() > 10.0 * tol;
  if (uncertified) *uncertified = braked && end == detail::OuterStepEnd::AT_LIMITS;
  return braked;
}

}  // namespace soravel
