// Small evaluators of the position step: gated error norms, velocity and step caps, the velocity
// reported from a displacement, the locked joints, the primary-task options, the soft
// infeasibility test and the encoders of the target signature's values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "kinematics/position_step/position_step_support.hpp"

namespace soravel {

namespace detail {

namespace {

// Measures the error of a pose task, judges whether a step made progress, applies caps and
// flattens options into numbers. CommandedPoseErrorProbe moves the robot and refreshes the task
// before it calls gated_pose_error_norms(), which zeroes a part whose gain is not positive and
// returns NaN for an error size it does not handle. reduces() then answers false on such NaN
// values. The encoders append to one shared vector in a fixed order, writing sizes and presence
// flags ahead of the variable parts.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Compared with squared norms, so it corresponds to an error norm of 1e-6.
constexpr double kZeroSquared = 1e-12;

double flag(bool value) { return value ? 1.0 : 0.0; }

// Writes the shape first, then the entries column by column. The row [5 7] gives 1, 2, 5, 7 and
// the same numbers as a column give 2, 1, 5, 7, so the two stay distinct.
void append_matrix(std::vector<double>& values, const Eigen::MatrixXd& m) {
  values.push_back(static_cast<double>(m.rows()));
  values.push_back(static_cast<double>(m.cols()));
  for (Eigen::Index c = 0; c < m.cols(); ++c)
    for (Eigen::Index r = 0; r < m.rows(); ++r) values.push_back(m(r, c));
}

// An absent matrix adds a single 0, which keeps it apart from a present but empty one, encoded as
// 1 followed by its shape.
template <typename T>
void append_optional_matrix(std::vector<double>& values, const std::optional<T>& m) {
  values.push_back(flag(m.has_value()));
  if (m) append_matrix(values, *m);
}

// The leading count keeps neighbouring lists apart: {1}, {2, 3} gives 1, 1, 2, 2, 3 while {1, 2},
// {3} gives 2, 1, 2, 1, 3.
void append_indices(std::vector<double>& values, const std::vector<int>& indices) {
  values.push_back(static_cast<double>(indices.size()));
  for (const int i : indices) values.push_back(static_cast<double>(i));
}

}  // namespace

// An entry of 0.01 and an end of 0.0101 count as moved away; 0.0005 to 0.0015 does not, since the
// end is still under kSatisfied. A non-finite entry gives false, but a NaN end fails both
// comparisons and gives true.
bool position_step_moved_away(double entry, double end) {
  if (!std::isfinite(entry)) return false;
  // An end within the level the holds call satisfied has reached its target; a held target
  // drifts by the linearisation's second order while another one moves.
  constexpr double kSatisfied = 0.002;
  return !(end <= entry + 1e-6 * (1.0 + entry) || end <= kSatisfied);
}

std::string position_step_moved_away_message(double entry, double end) {
  char text[160];
  std::snprintf(text, sizeof text,
                "solve_position_step ended farther from its target than it started (commanded "
                "error %.6g -> %.6g)",
                entry, end);
  return text;
}

// An empty scale list is reported as the full rate, 1. A cause other than COLLAPSED or HELD gets
// the last text.
std::string least_error_step_message(const std::vector<double>& scales, LeastErrorCause cause) {
  const char* replaced = cause == LeastErrorCause::COLLAPSED ? "the scaled step's first level collapsed to scale 0"
                         : cause == LeastErrorCause::HELD    ? "the nominal steps stopped reducing the commanded error"
                                                             : "the scaled step ended farther from its target";
  char text[220];
  std::snprintf(text, sizeof text,
                "solve_position_step took the least-error step within the limits (%.3g of the "
                "commanded rate): %s",
                scales.empty() ? 1.0 : scales.front(), replaced);
  return text;
}

bool primary_scale_refusal(const PositionIKResult& result) {
  return result.status == SolverStatus::INFEASIBLE &&
         result.status_reason == StatusReason::PRIMARY_SCALE_COLLAPSED && result.q_solution.size() > 0;
}

// Replaces just the status, message and reason; the motion already stored in result stays as it
// is.
void report_uncertified_brake(VelocitySolverResult& result) {
  result.status = SolverStatus::NO_PROGRESS;
  result.status_message =
      "solve_position_step braked at the acceleration limits because no step from it is shown to "
      "brake without losing collision distance";
  result.status_reason = StatusReason::NONE;
}

// Returns position first, orientation second. A three-element error fills one slot, chosen by
// type, and the other is 0. For (0.03, 0.04, 0, 0, 0, 0.2) with gains 1 and 0 the result is {0.05,
// 0}.
std::pair<double, double> gated_pose_error_norms(const Eigen::VectorXd& error, TaskType type,
                                                 double position_gain, double orientation_gain) {
  const Eigen::Index d = error.size();
  if (d == 3) {
    if (type == TaskType::FRAME_ORIENTATION)
      return {0.0, orientation_gain > 0.0 ? error.norm() : 0.0};
    return {position_gain > 0.0 ? error.norm() : 0.0, 0.0};
  }
  if (d >= 6)
    return {position_gain > 0.0 ? error.head<3>().norm() : 0.0,
            orientation_gain > 0.0 ? error.tail<3>().norm() : 0.0};
  return {kNaN, kNaN};
}

bool has_commanded_pose_error(const Eigen::VectorXd& error, TaskType type, double position_gain,
                              double orientation_gain) {
  const Eigen::Index d = error.size();
  if (d == 3) {
    const double gain = type == TaskType::FRAME_ORIENTATION ? orientation_gain : position_gain;
    return gain > 0.0 && error.squaredNorm() > kZeroSquared;
  }
  if (d >= 6)
    return position_gain > 0.0 && orientation_gain > 0.0 &&
           error.head<3>().squaredNorm() > kZeroSquared &&
           error.tail<3>().squaredNorm() > kZeroSquared;
  return false;
}

// Scales the linear and angular parts separately, so each keeps its direction. A linear part (3,
// 4, 0) with a cap of 2 is multiplied by 0.4 and becomes (1.2, 1.6, 0). A cap of zero or less
// disables that limit, and a vector shorter than six is left alone.
void clamp_pose_velocity_command(Eigen::VectorXd& velocity, double max_linear_speed,
                                 double max_angular_speed) {
  if (velocity.size() < 6) return;
  const double n = velocity.head<3>().norm();
  if (max_linear_speed > 0.0 && n > max_linear_speed && n > 1e-12)
    velocity.head<3>() *= max_linear_speed / n;
  const double m = velocity.tail<3>().norm();
  if (max_angular_speed > 0.0 && m > max_angular_speed && m > 1e-12)
    velocity.tail<3>() *= max_angular_speed / m;
}

// Returns true only when q was shortened. A displacement of norm 0.5 with max_norm 0.2 is scaled
// by 0.4 and applied again from q_seed; mismatched sizes or a non-finite norm leave q unchanged.
bool clamp_configuration_step_norm(const RobotModel& robot, const Eigen::VectorXd& q_seed,
                                   Eigen::VectorXd& q, double max_norm) {
  const int nq = robot.nq();
  if (!(max_norm > 0.0) || q_seed.size() != nq || q.size() != nq) return false;
  Eigen::VectorXd d = robot.difference(q_seed, q);
  const double n = d.norm();
  if (!(std::isfinite(n) && n > max_norm && n > 1e-12)) return false;
  d *= max_norm / n;
  // The time is 1.0 because d is already a displacement, not a velocity.
  q = robot.integrate(q_seed, d, 1.0);
  return true;
}

// Derives the velocity from the final configuration, so it matches the motion reported, and copies
// it into solution to keep both fields equal. The floor on dt prevents a division by zero. A size
// mismatch leaves both fields as they were.
void set_position_step_velocities_from_displacement(PositionIKResult& result,
                                                    const RobotModel& robot,
                                                    const Eigen::VectorXd& current_q, double dt) {
  if (result.q_solution.size() != current_q.size()) return;
  result.joint_velocities = robot.difference(current_q, result.q_solution) / std::max(dt, 1e-9);
  result.solution.assign(result.joint_velocities.data(),
                         result.joint_velocities.data() + result.joint_velocities.size());
}

std::vector<int> position_step_locked_joint_indices(const PositionStepOptions& options) {
  std::vector<int> indices = options.locked_joint_indices;
  indices.insert(indices.end(), options.excluded_joint_indices.begin(),
                 options.excluded_joint_indices.end());
  // unique() removes only neighbouring repeats, so the sort must come first: {4, 1} joined with
  // {1, 2} ends as {1, 2, 4}.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return indices;
}

// True only when the first task's scale has collapsed, no collision, stall escape or fallback
// accounts for it, a large error remains, and the robot moved without gaining much on the target.
bool primary_scale_task_soft_infeasible(const PositionIKResult& result,
                                        const Eigen::VectorXd& current_q, double entry_error,
                                        double final_error, double final_position_error,
                                        double final_orientation_error, bool collision_violated,
                                        bool inside_collision_margin) {
  constexpr double kCollapsedScale = 1e-4;
  const bool scale_collapsed =
      !result.task_scales.empty() && std::abs(result.task_scales.front()) <= kCollapsedScale;
  // A numerical error is admitted only together with a collapsed scale; an infeasible status needs
  // the matching reason.
  const bool status_ok =
      result.status == SolverStatus::SUCCESS ||
      (result.status == SolverStatus::INFEASIBLE &&
       result.status_reason == StatusReason::PRIMARY_SCALE_COLLAPSED) ||
      (result.status == SolverStatus::NUMERICAL_ERROR && scale_collapsed);
  if (!status_ok) return false;
  if (collision_violated || inside_collision_margin || result.stall_escape_count != 0 ||
      result.collision_rejection_count != 0 || result.q_solution.size() != current_q.size())
    return false;
  if (result.task_scales.empty() || result.task_modes_effective.empty()) return false;
  const TaskSolveMode mode = result.task_modes_effective.front();
  if (mode != TaskSolveMode::SCALE && mode != TaskSolveMode::SCALE_ELASTIC) return false;
  if (!result.task_used_fallback.empty() && result.task_used_fallback.front()) return false;
  if (!scale_collapsed) return false;
  // Written as a negation so that NaN in both errors ends the test with false.
  if (!(final_position_error > 0.05 || final_orientation_error > 0.25)) return false;
  if (!((result.q_solution - current_q).norm() > 0.01)) return false;
  if (!(std::isfinite(entry_error) && std::isfinite(final_error) && entry_error > 0.0)) return false;
  // From an entry error of 0.5 the threshold is 0.005, so ending at 0.497 is too little progress
  // and gives true. Below 0.2 the fixed 0.002 takes over. An error that grew gives a negative
  // difference and also true.
  return entry_error - final_error < std::max(0.01 * entry_error, 0.002);
}

// The robot must be updated before the task, since the task computes its error from the robot.
// Both are left at q, even though the method is const.
std::pair<double, double> CommandedPoseErrorProbe::at(const Eigen::VectorXd& q) const {
  robot.update_configuration(q);
  task.update(robot);
  return gated_pose_error_norms(task.getError(), task.getType(), position_gain, orientation_gain);
}

// Neither part may rise and their sum must fall, each judged with a tolerance of 1e-9. From (0.10,
// 0.20), reaching (0.08, 0.20) passes, but (0.05, 0.21) fails although its sum is smaller.
bool CommandedPoseErrorProbe::reduces(const Eigen::VectorXd& q,
                                      const std::pair<double, double>& reference) const {
  const auto [p, o] = at(q);
  const auto [p_r, o_r] = reference;
  if (!(std::isfinite(p_r) && std::isfinite(o_r) && std::isfinite(p) && std::isfinite(o)))
    return false;
  return p <= p_r + 1e-9 && o <= o_r + 1e-9 && p_r + o_r > p + o + 1e-9;
}

// The position in the vector is what identifies a value, so reordering entries changes the
// encoding. An option left out of this function can change without altering the encoded values.
void encode_position_step_option_values(std::vector<double>& values,
                                        const PositionStepOptions& options) {
  const TorsoPoseConstraintOptions& torso = options.torso_constraint;
  const auto mode = [](TaskSolveMode m) { return static_cast<double>(static_cast<int>(m)); };
  const double scalars[] = {
      options.position_gain,
      options.orientation_gain,
      static_cast<double>(options.max_steps),
      options.dt,
      options.max_linear_speed,
      options.max_angular_speed,
      options.max_configuration_step_norm,
      flag(options.adaptive_dt),
      options.adaptive_dt_max_scale,
      options.adaptive_dt_reference_distance,
      mode(options.primary_solve_mode),
      flag(options.primary_allow_min_error_fallback),
      flag(options.stall_recovery),
      flag(options.elastic_band),
      flag(options.limit_change_from_seed),
      static_cast<double>(options.no_progress_max_steps),
      options.no_progress_error_tolerance,
      options.no_progress_dq_norm_tolerance,
      mode(options.preferred_lock_solve_mode),
      options.preferred_lock_tracking_tolerance,
      options.preferred_lock_orientation_tolerance,
      options.preferred_lock_max_step_norm,
      options.preferred_lock_min_error_reduction_ratio,
      flag(torso.enabled),
      torso.orientation_gain,
      flag(torso.pose_bound_softening_enabled),
      torso.pose_bound_softening_fraction,
      flag(torso.velocity_box_headroom.enabled),
      torso.velocity_box_headroom.fraction,
      torso.velocity_box_headroom.activation_margin,
  };
  values.insert(values.end(), std::begin(scalars), std::end(scalars));
  append_optional_matrix(values, torso.target_orientation);
  append_matrix(values, torso.orientation_mask);
  append_optional_matrix(values, torso.pose_bounds_reference_pose);
  append_optional_matrix(values, torso.pose_lower_bounds);
  append_optional_matrix(values, torso.pose_upper_bounds);
  append_matrix(values, torso.pose_axis_mask);
  append_matrix(values, torso.velocity_limits);
  append_matrix(values, torso.acceleration_limits);
  append_indices(values, options.excluded_joint_indices);
  append_indices(values, options.locked_joint_indices);
  append_indices(values, options.integration_zero_velocity_indices);
  append_indices(values, options.preferred_locked_joint_indices);
}

void encode_position_step_task_policy(std::vector<double>& values, const Task& task,
                                      bool not_a_target) {
  values.push_back(static_cast<double>(static_cast<int>(task.getType())));
  values.push_back(static_cast<double>(task.priority));
  values.push_back(task.weight);
  values.push_back(flag(task.active));
  values.push_back(static_cast<double>(static_cast<int>(task.solve_mode)));
  values.push_back(flag(task.allow_min_error_fallback));
  values.push_back(static_cast<double>(task.revision));
  // For a target the slot holds 0, so a new target revision alone does not change these values,
  // while the slot still keeps later entries in place.
  values.push_back(not_a_target ? static_cast<double>(task.target_revision) : 0.0);
  append_indices(values, task.excluded_joint_indices);
}

// The drop must reach the largest of scale * ratio, floor and a rounding allowance. From 1.0 to
// 0.98 with scale 1, ratio 0.01 and floor 0.001, the drop of 0.02 passes the 0.01 required.
bool progress_exceeds(double before, double after, double scale, double ratio, double floor) {
  if (!(std::isfinite(before) && std::isfinite(after) && std::isfinite(scale) && scale > 1e-12))
    return false;
  constexpr double kRounding = 1.4210854715202004e-14;  // 2^-46
  // Keeps an unchanged value from counting as progress when ratio and floor are both 0: a drop of
  // 0 is still below the allowance.
  const double rounding = std::max(after, std::max(before, 1.0)) * kRounding;
  return before - after >= std::max(scale * ratio, std::max(floor, rounding));
}

}  // namespace detail

// SCALE in the options leaves the task's own mode in force, and a task already set to MIN_ERROR
// keeps it. The fallback flag can be switched on here but not off. A null task is ignored.
void KinematicsSolver::apply_position_step_primary_task_options(const PositionStepOptions& options,
                                                                Task* task) const {
  if (!task) return;
  if (options.primary_solve_mode != TaskSolveMode::SCALE &&
      task->solve_mode != TaskSolveMode::MIN_ERROR)
    task->solve_mode = options.primary_solve_mode;
  if (options.primary_allow_min_error_fallback) task->allow_min_error_fallback = true;
}

}  // namespace soravel
