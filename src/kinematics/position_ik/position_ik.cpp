// Folder position_ik/: the iterative position IK (solve_position and its joint-limit helpers). It
// calls the velocity solve and collision/ through KinematicsSolver; position_step/ uses its joint
// limit helpers.
//
// Iterative position IK: drives one frame to a target pose by repeated velocity steps on
// temporary tasks of its own, with the joint box, the configured constraint rows and a collision
// check after every step.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>

#include "kinematics/input_checks.hpp"
#include "kinematics/position_ik/position_collision.hpp"
#include "kinematics/position_ik/position_limits.hpp"
#include "kinematics/velocity/solver_rows.hpp"
#include "kinematics/velocity/torso_and_tolerance_rows.hpp"
#include "soravel/backend.hpp"
#include "soravel/position_ik.hpp"
#include "soravel/detail/refusal.hpp"

namespace soravel {

namespace detail {

// Has no side effects and knows nothing of the model: solve_position measures both configurations,
// calls this and does the undoing itself. The two flags answer different questions. reject
// compares after with before, while stop looks only at the state before the step, so it tells
// whether the configuration being restored is itself acceptable.
PostStepCollisionDecision decide_post_step_collision(double min_distance,
                                                     std::optional<double> before,
                                                     std::optional<double> after,
                                                     const std::vector<double>& margins_before,
                                                     const std::vector<double>& margins_after) {
  // Infinity stands in for an absent distance so the comparisons below need no extra cases. With D
  // = 0.02, before absent and after 0.01 gives B = inf >= D and A < D, a rejection. With after
  // absent, A = inf is below nothing, so no distance clause can reject.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kViolatedDrop = 5e-4;
  constexpr double kDeepPenetration = -0.02;
  // Larger than kViolatedDrop, so for B < D the second clause already covers the third. The deep
  // clause decides alone only when D itself lies below -0.02: with D = -0.1, B = 0.0 and A = -0.05
  // neither of the first two clauses fires, but A < -0.02 and A < B - 0.02 do.
  constexpr double kDeepDrop = 0.02;
  const double D = min_distance;
  // No distance (no active pair) reads as far away on both sides: nothing can get closer.
  const bool before_finite = before && std::isfinite(*before);
  const bool after_finite = after && std::isfinite(*after);
  const double B = before_finite ? *before : kInf;
  const double A = after_finite ? *after : kInf;
  PostStepCollisionDecision decision;
  // Worked case with D = 0.02 and B = 0.015, already violated: A = 0.0146 loses 4e-4 and passes
  // the distance clauses, A = 0.0144 loses 6e-4 and is rejected. The small allowance lets a solve
  // that starts too close still move. The margin clause has no allowance, since its tolerance
  // argument is 0.0.
  decision.reject = (B >= D && A < D) || (B < D && A < B - kViolatedDrop) ||
                    (before_finite && after_finite && A < kDeepPenetration && A < B - kDeepDrop) ||
                    !recovery_margins_non_worsening(margins_before, margins_after, 0.0);
  if (decision.reject) {
    // Guards against a vacuous yes: with an empty list, or one holding only non-finite margins,
    // margins_safe stays true although nothing was checked, so the margins count only once a
    // finite one was seen.
    bool finite_margin = false;
    bool margins_safe = true;
    for (const double m : margins_before) {
      if (!std::isfinite(m)) continue;
      finite_margin = true;
      margins_safe = margins_safe && m >= 0.0;
    }
    // If neither the distance nor the margins show the old configuration to be acceptable, stop
    // stays false. The caller then restores it and spends further passes trying to get out of the
    // violation.
    decision.stop = B >= D || (finite_margin && margins_safe);
  }
  return decision;
}

}  // namespace detail

namespace {

constexpr const char* kDebugPrefix = "[soravel][IKDebug] ";
// Traces are sized for this many passes up front; longer runs grow them.
constexpr int kTraceReserveCap = 1024;
// Keeps the joint box this far inside each position limit. It is also the smallest inset for
// random restarts, so a drawn coordinate never starts within the margin.
constexpr double kBoxLimitMargin = 0.02;
// A joint counts as saturated for the stall handler when its velocity is this close to either side
// of its box row. With an upper bound of 1.0, a velocity of 0.995 is saturated and 0.98 is not.
constexpr double kSaturationBand = 0.01;
constexpr double kTightSoftening = 4.0;
// Fraction of a joint's range cut off at each end before a restart is drawn: a range of 2.0 loses
// 0.2 per side.
constexpr double kRestartRangeInset = 0.1;
// Every pass is a full solve: the cap bounds the length of one call.
constexpr int kMaxIterations = 10000;
// The error still falls at the end of the budget when the last 10 passes took more than 3 % off
// it: the budget, not a constraint, ended the call.
constexpr int kFallingWindow = 10;
// Stated for a full window of kFallingWindow passes. Shorter runs use a proportional share, as the
// result section of solve_position computes.
constexpr double kFallingFraction = 0.03;

// Fills the caller's result and returns a copy of it, so a check can refuse in one return
// statement. The remaining fields keep the values they had, which for an input refusal are the
// defaults.
PositionIKResult refused(PositionIKResult& result, SolverStatus status, const char* message) {
  result.status = status;
  result.status_message = message;
  return result;
}

// snprintf never writes past the buffer: %f prints a huge finite error with hundreds of digits,
// and such text is cut at 127 characters instead of overrunning.
std::string format_final_errors(const char* head, double position_error, double orientation_error) {
  char numbers[128];
  std::snprintf(numbers, sizeof(numbers), "final_position_error=%f, final_orientation_error=%f",
                position_error, orientation_error);
  return std::string(head) + numbers;
}

}  // namespace

namespace detail {

// Returns nullptr for usable options, otherwise the first fault as a string literal, so the
// pointer stays valid after the call. The order matters: the bounds must be known to exist before
// they are dereferenced, and the sizes must be checked before the per-axis loop indexes six
// entries.
const char* torso_option_fault(const TorsoPoseConstraintOptions& torso, const RobotModel& robot) {
  if (!torso.enabled) return nullptr;
  if (torso.frame_name.empty())
    return "torso_constraint.frame_name must be set when torso constraint is enabled";
  if (!robot.has_frame(torso.frame_name)) return "torso_constraint.frame_name not found in robot model";
  if (torso.pose_lower_bounds.has_value() != torso.pose_upper_bounds.has_value())
    return "torso_constraint pose bounds require both lower and upper vectors";
  // Without bounds no torso rows are built, so the limits, mask and fractions that only shape
  // those rows are not examined and may hold anything.
  if (!torso.pose_lower_bounds) return nullptr;
  if (torso.pose_bounds_reference_pose && !torso.pose_bounds_reference_pose->allFinite())
    return "torso_constraint.pose_bounds_reference_pose contains non-finite values";
  const Eigen::VectorXd& lower = *torso.pose_lower_bounds;
  const Eigen::VectorXd& upper = *torso.pose_upper_bounds;
  if (lower.size() != 6 || upper.size() != 6 || torso.pose_axis_mask.size() != 6 ||
      torso.velocity_limits.size() != 6 || torso.acceleration_limits.size() != 6)
    return "torso_constraint bounds, mask, velocity_limits, and acceleration_limits must all be size 6";
  for (int i = 0; i < 6; ++i) {
    if (lower[i] > upper[i]) return "torso_constraint lower bound exceeds upper bound";
    // A NaN limit is no positive limit either.
    if (torso.pose_axis_mask[i] > 0.5 &&
        !(torso.velocity_limits[i] > 0.0 && torso.acceleration_limits[i] > 0.0))
      return "torso_constraint velocity/acceleration limits must be positive on constrained axes";
  }
  // The explicit finiteness test also turns away NaN and the infinities.
  const auto unit = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; };
  if (!unit(torso.pose_bound_softening_fraction))
    return "torso_constraint.pose_bound_softening_fraction must be in [0, 1]";
  if (!unit(torso.velocity_box_headroom.fraction))
    return "torso_constraint.velocity_box_headroom.fraction must be in [0, 1]";
  const double margin = torso.velocity_box_headroom.activation_margin;
  if (!(std::isfinite(margin) && margin >= 0.0))
    return "torso_constraint.velocity_box_headroom.activation_margin must be >= 0";
  return nullptr;
}

}  // namespace detail

namespace {

// The smallest post-step distance (absent without any finite one) and each pair's margin to its
// effective floor at one configuration.
struct CollisionMeasurement {
  std::optional<double> distance;
  std::vector<double> margins;
};

// Thin wrapper that moves offset past the block just written. The caller starts offset at nv,
// behind the joint box, and must have sized C, lower and upper for every block it will append.
void append_rows(Eigen::MatrixXd& C, Eigen::VectorXd& lower, Eigen::VectorXd& upper, int& offset,
                 int nv, const Eigen::MatrixXd& block_C, const Eigen::VectorXd& block_lower,
                 const Eigen::VectorXd& block_upper) {
  offset = detail::append_constraint_block(C, lower, upper, offset, nv, block_C, block_lower,
                                           block_upper);
}

}  // namespace

// Input faults return early, before the model is moved. From the first model update on, every exit
// from the loop is a break into the shared result section, which recomputes the errors and settles
// the status. Code added to the loop should leave the same way, otherwise the trace, the errors
// and the stall handler reset at the end are skipped. On return the model stands at q_solution.
PositionIKResult KinematicsSolver::solve_position(const Eigen::VectorXd& seed_q,
                                                  const Eigen::Matrix4d& target_pose,
                                                  const std::string& frame_name,
                                                  const PositionIKOptions& options) {
  PositionIKResult result;
  result.status = SolverStatus::SUCCESS;
  RobotModel& robot = *robot_;
  const int nq = robot.nq();
  const int nv = robot.nv();

  // --- input checks, before anything is touched ---
  if (seed_q.size() != nq)
    return refused(result, SolverStatus::INVALID_INPUT,
                   "seed_q size does not match robot nq in solve_position");
  if (options.nullspace_bias && options.nullspace_bias->size() != nq)
    return refused(result, SolverStatus::INVALID_INPUT,
                   "nullspace_bias size does not match robot nq in solve_position");
  {
    // Marks each listed velocity index, so a repeat is found in one pass. The range check has to
    // come first because the index is used to address this vector.
    std::vector<bool> seen(static_cast<std::size_t>(std::max(nv, 0)), false);
    for (const int j : options.nullspace_active_joints) {
      if (j < 0 || j >= nv)
        return refused(result, SolverStatus::INVALID_INPUT,
                       "nullspace_active_joints contains out-of-range index");
      if (seen[static_cast<std::size_t>(j)])
        return refused(result, SolverStatus::INVALID_INPUT,
                       "nullspace_active_joints contains duplicate index");
      seen[static_cast<std::size_t>(j)] = true;
    }
  }
  if (options.nullspace_joint_weights) {
    // Weights follow the active joint list when there is one: with nv = 7 and active joints {1,
    // 3}, two weights are expected; with an empty list, seven.
    const std::size_t expected = options.nullspace_active_joints.empty()
                                     ? static_cast<std::size_t>(nv)
                                     : options.nullspace_active_joints.size();
    if (static_cast<std::size_t>(options.nullspace_joint_weights->size()) != expected)
      return refused(result, SolverStatus::INVALID_INPUT,
                     "nullspace_joint_weights size mismatch for selected nullspace joints");
  }
  {
    std::string message;
    if (!validate_nv_index_list(options.excluded_joint_indices, nv, "excluded_joint_indices", &message)) {
      result.status = SolverStatus::INVALID_INPUT;
      result.status_message = message;
      return result;
    }
  }
  const TorsoPoseConstraintOptions& torso = options.torso_constraint;
  if (const char* fault = detail::torso_option_fault(torso, robot))
    return refused(result, SolverStatus::INVALID_INPUT, fault);
  // Refused here rather than thrown from the model or the tasks in the middle of the solve.
  if (!seed_q.allFinite())
    return refused(result, SolverStatus::NON_FINITE_INPUT,
                   "seed_q contains non-finite values in solve_position");
  // This function reads only the top three rows, rotation and translation, so the bottom row is
  // not checked.
  if (!target_pose.topRows<3>().allFinite())
    return refused(result, SolverStatus::NON_FINITE_INPUT,
                   "target_pose contains non-finite values in solve_position");
  if (!robot.has_frame(frame_name))
    return refused(result, SolverStatus::INVALID_INPUT,
                   "frame_name not found in robot model in solve_position");
  // Reported rather than thrown by the target task below: no joint moves such a frame.
  if (const auto fault = detail::fixed_frame_fault(robot, frame_name))
    return refused(result, SolverStatus::INVALID_INPUT, fault->c_str());
  // A zero, scaled or mirrored block is no orientation: the loop would chase it and converge
  // on whatever its logarithm happens to give.
  if (!detail::is_rotation(target_pose.topLeftCorner<3, 3>()))
    return refused(result, SolverStatus::INVALID_INPUT,
                   "target_pose rotation block is not a rotation (orthonormal, determinant +1) "
                   "in solve_position");
  if (const auto fault = detail::configuration_fault(robot, seed_q, "seed_q"))
    return refused(result, SolverStatus::INVALID_INPUT, fault->c_str());
  // A step that is not positive would integrate backwards or not at all.
  if (!(std::isfinite(options.dt) && options.dt > 0.0))
    return refused(result, SolverStatus::INVALID_INPUT, "dt must be finite and > 0 in solve_position");
  // Gains multiply the target velocity: a negative one drives the frame away.
  const std::pair<double, const char*> gains[] = {{options.position_gain, "position_gain"},
                                                  {options.orientation_gain, "orientation_gain"},
                                                  {options.nullspace_gain, "nullspace_gain"}};
  // Written as a negated positive condition so that NaN is refused along with negative and
  // infinite gains. Zero is allowed.
  for (const auto& [gain, name] : gains) {
    if (!(std::isfinite(gain) && gain >= 0.0)) {
      result.status = SolverStatus::INVALID_INPUT;
      result.status_message = std::string(name) + " must be finite and >= 0 in solve_position; got " +
                              detail::value_text(gain);
      return result;
    }
  }
  // A negative count would skip every pass and report the seed as the answer.
  if (options.max_iterations < 0) {
    result.status = SolverStatus::INVALID_INPUT;
    result.status_message =
        "max_iterations must be >= 0 in solve_position; got " + std::to_string(options.max_iterations);
    return result;
  }
  // A bound on the call's length: every pass is a full solve.
  if (options.max_iterations > kMaxIterations) {
    result.status = SolverStatus::INVALID_INPUT;
    result.status_message = "max_iterations must be <= " + std::to_string(kMaxIterations) +
                            " in solve_position; got " + std::to_string(options.max_iterations);
    return result;
  }
  if (options.nullspace_bias && !options.nullspace_bias->allFinite())
    return refused(result, SolverStatus::NON_FINITE_INPUT,
                   "nullspace_bias contains non-finite values in solve_position");
  const double dt = options.dt;

  // --- temporary tasks ---
  FrameTask target_task("position_ik_task", robot_, frame_name, TaskType::FRAME_POSE, 0, 1.0);
  if (!options.excluded_joint_indices.empty())
    target_task.set_excluded_joint_indices(options.excluded_joint_indices);
  // Present only when the torso constraint is enabled. Its presence also decides the level of the
  // nullspace task, which moves from 1 to 2 behind it.
  std::optional<FrameTask> torso_task;
  if (torso.enabled) {
    torso_task.emplace("torso_orientation_task", robot_, torso.frame_name,
                       TaskType::FRAME_ORIENTATION, 0, 1.0);
    torso_task->setOrientationMask(torso.orientation_mask);
    torso_task->priority = 1;
    torso_task->solve_mode = TaskSolveMode::MIN_ERROR;
    torso_task->allow_min_error_fallback = false;
    torso_task->weight = torso.orientation_gain;
    if (!options.excluded_joint_indices.empty())
      torso_task->set_excluded_joint_indices(options.excluded_joint_indices);
  }
  std::optional<PostureTask> nullspace_task;
  if (options.nullspace_bias) {
    if (options.nullspace_active_joints.empty())
      nullspace_task.emplace("nullspace_task", robot_, 10, 0.1);
    else
      nullspace_task.emplace("nullspace_task", robot_, options.nullspace_active_joints, 10, 0.1);
    // The bias is a full configuration of nq entries even when only some joints are active,
    // whereas the weights are counted per velocity index or per listed joint.
    nullspace_task->setTargetConfiguration(*options.nullspace_bias);
    nullspace_task->weight = options.nullspace_gain;
    if (options.nullspace_joint_weights) {
      if (!options.nullspace_active_joints.empty() || nq != nv) {
        // Weights come per velocity index; without a list (and nq != nv) they go through the
        // per-joint form over every velocity index.
        if (options.nullspace_active_joints.empty()) {
          std::vector<int> all(static_cast<std::size_t>(nv));
          for (int i = 0; i < nv; ++i) all[static_cast<std::size_t>(i)] = i;
          nullspace_task->setControlledJointIndices(all);
        }
        nullspace_task->setControlledJointWeights(*options.nullspace_joint_weights);
      } else {
        nullspace_task->setJointWeights(*options.nullspace_joint_weights);
      }
    }
    // Must match the level number given to the backend in configs further down. The two are
    // written separately, so a change to the ordering has to be made in both places.
    nullspace_task->priority = torso_task ? 2 : 1;
    nullspace_task->solve_mode = TaskSolveMode::MIN_ERROR;
    nullspace_task->allow_min_error_fallback = false;
    if (!options.excluded_joint_indices.empty())
      nullspace_task->set_excluded_joint_indices(options.excluded_joint_indices);
  }

  // --- solver switches for the call ---
  bool stall_switched_on = false;
  // A handler the caller already enabled is left alone. The flag records that this call switched
  // it on, so only then is it switched off at the end. The clamp keeps a negative minimum distance
  // from being passed on.
  if (options.stall_recovery && !stall_handler.enabled) {
    enable_stall_handler(std::max(get_collision_min_distance(), 0.0));
    stall_switched_on = true;
  }
  if (options.elastic_band && !elastic_band.enabled) {
    robot.update_configuration(seed_q);
    enable_elastic_band(0.05);
    configure_elastic_band(0.05, 0.01, 0.2, 3, true);
  }

  Eigen::VectorXd q = seed_q;
  const Eigen::VectorXd& seed = seed_q;
  // From here on the model is updated whenever q changes, because the tasks, Jacobians and
  // constraint rows are all evaluated from the model's current configuration. A changed q without
  // this call would mix two configurations in one pass.
  robot.update_configuration(q);

  SE3 torso_reference;
  const bool torso_bounds = torso_task && torso.pose_lower_bounds && torso.pose_upper_bounds;
  // Runs while the model still stands at the seed: without an explicit target the torso keeps its
  // seed orientation, and without an explicit reference the pose bounds are measured from the seed
  // pose. Moving this below the loop's first step would change both.
  if (torso_task) {
    const SE3 torso_pose = robot.get_frame_pose(torso.frame_name);
    torso_task->setTargetOrientation(torso.target_orientation ? *torso.target_orientation
                                                              : Eigen::Matrix3d(torso_pose.rotation()));
    if (torso_bounds) {
      if (torso.pose_bounds_reference_pose) {
        const Eigen::Matrix4d& T = *torso.pose_bounds_reference_pose;
        torso_reference = SE3(Eigen::Matrix3d(T.topLeftCorner<3, 3>()), Eigen::Vector3d(T.topRightCorner<3, 1>()));
      } else {
        torso_reference = torso_pose;
      }
    }
  }
  target_task.setTargetPose(target_pose.topRightCorner<3, 1>(), target_pose.topLeftCorner<3, 3>());
  target_task.weight = 10.0;
  target_task.priority = 0;
  target_task.solve_mode = options.primary_solve_mode;
  target_task.allow_min_error_fallback = options.primary_allow_min_error_fallback;

  // --- fixed data of every pass ---
  const std::vector<int>& velocity_to_config = velocity_to_config_index_cache();
  const auto [position_lower, position_upper] = robot.get_joint_limits();
  // Taken as a copy, so the per-joint overrides apply to this call and leave the model's limits
  // untouched. Out-of-range indices are skipped, and a NaN override keeps the model's value.
  Eigen::VectorXd velocity_limits = robot.get_velocity_limits();
  for (const auto& [j, limit] : joint_velocity_limit_overrides)
    if (j >= 0 && j < velocity_limits.size() && !std::isnan(limit)) velocity_limits[j] = limit;
  const Eigen::VectorXd acceleration_limits_model = robot.get_acceleration_limits();
  const bool box_on = position_limits_enabled || velocity_limits_enabled;
  // The metric takes part only when it has exactly one weight per velocity index. Any other size,
  // including an empty vector, solves in plain joint coordinates.
  const bool weighted = joint_metric_weights.size() == nv && nv > 0;
  const bool collision_on = collision_config && collision_config->enabled;
  const bool relative_on = relative_pose_constraint && relative_pose_constraint->enabled;
  const std::vector<int>& excluded = options.excluded_joint_indices;

  PrioritizedSolveOptions backend_options;
  backend_options.solver_tolerance = constraint_tolerance;
  backend_options.solver_tight_tolerance = tight_tolerance;
  backend_options.max_iters = backend_iteration_limit(2 * static_cast<Eigen::Index>(robot_->nv()), 2);
  backend_options.norm_threshold = norm_threshold;
  backend_options.sr_tolerance = tolerance;
  backend_options.sr_damping = damping;
  // Clamped before the cast, because a negative setting converted to unsigned would become a huge
  // iteration count: -1 would read as 4294967295.
  const std::uint32_t zero_scale_setting = static_cast<std::uint32_t>(std::max(max_zero_scale_iters, 0));
  PrioritizedSolveProfile profile;
  profile.velocity_level = 1;
  profile.min_violation_tolerance = 0.0;
  profile.skip_phase_one = false;

  // One entry is written per pass started. A budget of 50 reserves 51 entries, a budget of 10000
  // reserves 1025 and grows from there if needed.
  const int reserve = std::min(std::max(options.max_iterations, 0), kTraceReserveCap) + 1;
  std::vector<double> position_trace;
  std::vector<double> orientation_trace;
  position_trace.reserve(static_cast<std::size_t>(reserve));
  orientation_trace.reserve(static_cast<std::size_t>(reserve));

  std::vector<Eigen::VectorXd> goals;
  std::vector<Eigen::MatrixXd> jacobians;
  std::vector<ObjectiveSolveConfig> configs;
  // At most three levels exist: target, torso and nullspace. The vectors are cleared rather than
  // recreated in each pass, so their storage is reused.
  goals.reserve(3);
  jacobians.reserve(3);
  configs.reserve(3);
  const std::vector<Eigen::VectorXd> no_biases;
  Eigen::VectorXd box_lower(nv), box_upper(nv);
  Eigen::MatrixXd C;
  Eigen::VectorXd lower, upper, softening;
  Eigen::VectorXd dq;
  Eigen::VectorXd q_old;
  // Measurement at the last accepted configuration, carried from pass to pass so that each checked
  // step needs only one new measurement. It remains right after a rejection because q goes back to
  // where it was taken.
  std::optional<CollisionMeasurement> collision_before;

  // Splits a six-entry task error into position (first three) and orientation (last three) norms.
  const auto errors_of = [](const Eigen::VectorXd& e) {
    return std::pair<double, double>(e.head<3>().norm(), e.tail<3>().norm());
  };

  bool converged = false;
  bool stagnated = false;
  bool collision_stop = false;
  int completed = 0;
  // Lowest error sum recorded since the current start. It is reset at each restart, unlike
  // best_of_starts, which spans all of them.
  double best = std::numeric_limits<double>::infinity();
  int without_progress = 0;

  // Restarts (off by default): see PositionIKOptions.
  const bool restarts_allowed = options.random_restarts > 0 && !options.limit_change_from_seed &&
                                !collision_on && !(com_constraint && com_constraint->enabled) &&
                                !relative_on && !has_contact_frames() && !torso_bounds;
  // A restart assigns q directly, without a solve, a clamp or a post-step collision check. It is
  // therefore ruled out where such a jump could leave the neighbourhood of the seed or land in
  // violation of the constraints named in the condition above.
  int restarts_left = restarts_allowed ? options.random_restarts : 0;
  int restarts_taken = 0;
  int passes_since_start = 0;
  std::optional<std::mt19937> restart_rng;
  // Engaged exactly when restarts are allowed. draw_restart dereferences it without a check, which
  // holds because restarts_left is positive only in that case. A fixed seed makes the sequence of
  // draws repeatable.
  if (restarts_allowed) restart_rng.emplace(options.random_restart_seed);
  double best_of_starts = std::numeric_limits<double>::infinity();
  Eigen::VectorXd best_q;
  const auto draw_restart = [&]() {
    // Starting from the seed means that excluded joints, joints without a mapped coordinate and
    // joints without a usable finite range keep their seed values.
    Eigen::VectorXd fresh = seed;
    std::vector<bool> held(static_cast<std::size_t>(nv), false);
    for (const int j : excluded)
      if (j >= 0 && j < nv) held[static_cast<std::size_t>(j)] = true;
    for (int i = 0; i < nv && i < static_cast<int>(velocity_to_config.size()); ++i) {
      const int c = velocity_to_config[static_cast<std::size_t>(i)];
      if (held[static_cast<std::size_t>(i)] || c < 0 || c >= nq || c >= position_lower.size() ||
          c >= position_upper.size())
        continue;
      // The middle of the range: a start close to a limit is soon caught there again.
      const double inset =
          std::max(kBoxLimitMargin, kRestartRangeInset * (position_upper[c] - position_lower[c]));
      // For limits -1 and 1 the inset is max(0.02, 0.2) = 0.2 and the draw lies in [-0.8, 0.8).
      // For a range of 0.1 the inset is 0.02, leaving 0.06. For a range of 0.03 lo exceeds hi, so
      // the joint is skipped, as it is when a limit is infinite.
      const double lo = position_lower[c] + inset;
      const double hi = position_upper[c] - inset;
      if (!(std::isfinite(lo) && std::isfinite(hi) && hi > lo)) continue;
      fresh[c] = std::uniform_real_distribution<double>(lo, hi)(*restart_rng);
    }
    return fresh;
  };

  // The condition only handles a budget of zero and never changes during the loop; every other end
  // is a break. With zero passes the seed goes straight to the result section, which reports
  // SUCCESS if it is within tolerance and INFEASIBLE otherwise.
  while (options.max_iterations > 0) {
    // 1. Errors at the working configuration.
    target_task.update(robot);
    const Eigen::VectorXd e = target_task.getError();
    const auto [p_err, o_err] = errors_of(e);
    position_trace.push_back(p_err);
    orientation_trace.push_back(o_err);
    if (position_ik_debug)
      std::cout << kDebugPrefix << "iter " << completed << " pos_err=" << p_err
                << " ori_err=" << o_err << std::endl;

    // 2. Convergence, 3. stagnation.
    if (p_err < options.position_tolerance && o_err < options.orientation_tolerance) {
      // Leaves before the pass is counted, so a seed already on target reports zero iterations and
      // one trace entry.
      converged = true;
      break;
    }
    // Position and orientation error are added as plain numbers, so stagnation_tolerance applies
    // to their total and a gain in one can offset a loss in the other.
    const double sum = p_err + o_err;
    if (restarts_allowed && sum < best_of_starts) {
      best_of_starts = sum;
      best_q = q;
    }
    bool stalled = false;
    // Progress is measured against the last recorded best, not the previous pass, so slow gains
    // add up. With best = 1.0 and a tolerance of 0.001, sums of 0.9996 and 0.9992 count as no
    // progress, while 0.9988 resets the counter. The first pass after a start always succeeds for
    // a finite sum, because best is infinite.
    if (best - options.stagnation_tolerance > sum) {
      best = sum;
      without_progress = 0;
    } else if (++without_progress >= options.stagnation_iterations) {
      stalled = true;
    }
    // Counts the current pass too: with random_restart_after = 50, the 51st pass of a start
    // evaluates its error and then restarts instead of stepping. Zero or less turns this trigger
    // off and leaves only stagnation.
    ++passes_since_start;
    const bool out_of_passes =
        options.random_restart_after > 0 && passes_since_start > options.random_restart_after;
    if (restarts_left > 0 && (stalled || out_of_passes)) {
      // A fresh start stands in for this pass's step.
      --restarts_left;
      ++restarts_taken;
      if (position_ik_debug)
        std::cout << kDebugPrefix << "restart " << restarts_taken
                  << " from a random configuration at iter " << completed << std::endl;
      q = draw_restart();
      robot.update_configuration(q);
      // Progress is forgotten so the new start is not judged against the error its predecessor
      // reached. collision_before needs no reset here, since restarts are never allowed together
      // with collision checking.
      best = std::numeric_limits<double>::infinity();
      without_progress = 0;
      passes_since_start = 0;
      // A restart uses up one unit of the iteration budget, so restarts cannot lengthen the call
      // beyond max_iterations. If the budget ends here the fresh configuration never gets a pass,
      // and the result section compares it with the best earlier one.
      ++completed;
      if (completed >= options.max_iterations) break;
      continue;
    }
    if (stalled) {
      if (position_ik_debug)
        std::cout << kDebugPrefix << "Stagnation detected after " << without_progress
                  << " iterations; aborting." << std::endl;
      // Reached only when no restart is left or none was allowed.
      stagnated = true;
      break;
    }

    // 4.-6. Objective levels: the capped target velocity, then torso and nullspace.
    goals.clear();
    jacobians.clear();
    configs.clear();
    Eigen::VectorXd v = target_task.getVelocity();
    if (v.size() > 5) {
      v.head<3>() *= options.position_gain;
      v.tail<3>() *= options.orientation_gain;
    }
    {
      // One common factor scales all six components, so the ratio of linear to angular motion is
      // kept. With dt = 0.01, max_linear_step = 0.05 and max_angular_step = 0.01 the caps are 5
      // and 1. Speeds of 10 and 4 ask for factors 0.5 and 0.25, and the smaller gives 2.5 and 1. A
      // step limit of zero or less disables that cap.
      double s = 1.0;
      const double linear = v.head<3>().norm();
      const double angular = v.tail<3>().norm();
      const double L = options.max_linear_step / dt;
      const double A = options.max_angular_step / dt;
      if (options.max_linear_step > 0.0 && linear > L) s = std::min(L / linear, 1.0);
      if (options.max_angular_step > 0.0 && angular > A) s = std::min(A / angular, s);
      v *= s;
    }
    // goals, jacobians and configs are parallel: entry k of each describes the same level, so they
    // must be pushed together and in priority order.
    goals.push_back(v);
    jacobians.push_back(target_task.getJacobian());
    // The backend is given SCALE for SCALE_ELASTIC; the other modes pass through unchanged.
    const TaskSolveMode primary_mode = options.primary_solve_mode == TaskSolveMode::SCALE_ELASTIC
                                           ? TaskSolveMode::SCALE
                                           : options.primary_solve_mode;
    configs.push_back({0, primary_mode, options.primary_allow_min_error_fallback, false});
    if (torso_task) {
      torso_task->update(robot);
      goals.push_back(torso_task->getVelocity());
      jacobians.push_back(torso_task->getJacobian());
      configs.push_back({1, TaskSolveMode::MIN_ERROR, false, false});
    }
    if (nullspace_task) {
      nullspace_task->update(robot);
      goals.push_back(nullspace_task->getVelocity());
      jacobians.push_back(nullspace_task->getJacobian());
      configs.push_back({torso_task ? 2 : 1, TaskSolveMode::MIN_ERROR, false, false});
    }

    // 7. Contact frames stay still: every level and row acts through P.
    std::optional<Eigen::MatrixXd> P;
    if (has_contact_frames()) {
      // Computed anew in each pass at the current configuration. Because the Jacobians are
      // multiplied by P here, the solution describes motion only after P is applied to it, which
      // step 14 does before integrating.
      P = compute_contact_projector();
      for (auto& J : jacobians) J = J * *P;
    }

    // 8. Constraint families at the working configuration.
    const auto prepare = [&](auto& rows) {
      // Does nothing for an absent family. The excluded columns are cleared before the projection
      // because multiplying by P combines columns; clearing afterwards would give different rows.
      if (!rows) return;
      detail::zero_excluded_joint_columns(rows->C, excluded);
      if (P) rows->C = rows->C * *P;
    };
    // Rows that bound a motion over time use this loop's step, not the solver's period: over a
    // longer step they would let the frame or pair through by the ratio of the two.
    std::optional<CollisionConstraintRows> collision_rows;
    if (collision_on) collision_rows = compute_collision_constraint(dt);
    prepare(collision_rows);
    std::optional<VelocityConstraintRows> com_rows;
    if (com_constraint && com_constraint->enabled) com_rows = compute_com_constraint(dt);
    // The step is P dq, so these rows must read P dq too.
    prepare(com_rows);
    std::optional<VelocityConstraintRows> relative_rows;
    if (relative_on) {
      relative_rows = compute_relative_pose_constraint();
      prepare(relative_rows);
      // The rows let an axis reach its bound in one solver period; this loop steps by dt.
      if (relative_rows) {
        // The explicit NaN test is needed because std::max(NaN, 1e-6) returns its first argument,
        // the NaN. Example of the rescaling: with a period of 0.002 and dt = 0.01 a bound of 1.0
        // becomes 0.2, and both allow the same travel, 1.0 * 0.002 = 0.2 * 0.01. Bounds of
        // kFiniteBackendBound size stand for no bound and are left as they are.
        const double period = std::isnan(dt_) ? 1e-6 : std::max(dt_, 1e-6);
        for (Eigen::Index r = 0; r < relative_rows->C.rows(); ++r) {
          for (double* bound : {&relative_rows->lower[r], &relative_rows->upper[r]})
            if (std::abs(*bound) < kFiniteBackendBound) *bound *= period / dt;
        }
      }
    }
    std::optional<VelocityConstraintRows> linear_rows = compute_linear_velocity_constraints();
    prepare(linear_rows);
    std::optional<VelocityConstraintRows> tight_frame_rows = compute_tight_frame_pose_constraints(dt);
    prepare(tight_frame_rows);
    std::optional<VelocityConstraintRows> tight_point_rows = compute_tight_point_constraints(dt);
    prepare(tight_point_rows);
    std::optional<JointLimitNonWorseningRows> torso_rows;
    if (torso_bounds) {
      // The excluded joints are handed to the builder, so unlike the other families these rows do
      // not go through prepare and only the projection remains to be done.
      torso_rows = detail::build_torso_pose_rows(*this, robot, torso, torso_reference, excluded, dt);
      if (torso_rows && P) torso_rows->C = torso_rows->C * *P;
    }

    // 9. The stack: joint box, then the families.
    const auto rows_of = [](const auto& block) -> int {
      return block ? static_cast<int>(block->C.rows()) : 0;
    };
    const int tight_count = rows_of(tight_frame_rows) + rows_of(tight_point_rows);
    // Must equal exactly what the append calls below write. A new constraint family has to be
    // added both here and there: a missing count overruns the matrix, and a surplus leaves empty
    // rows.
    const int n = nv + rows_of(collision_rows) + rows_of(com_rows) + rows_of(relative_rows) +
                  rows_of(torso_rows) + rows_of(linear_rows) + tight_count;
    C.setZero(n, nv);
    lower.setConstant(n, -kFiniteBackendBound);
    upper.setConstant(n, kFiniteBackendBound);
    // Row i is simply dq[i], so the first nv entries of lower and upper are the joint box. The
    // saturation test and the step clamp below rely on that position.
    C.topLeftCorner(nv, nv).setIdentity();
    box_lower.setConstant(-kFiniteBackendBound);
    box_upper.setConstant(kFiniteBackendBound);
    if (box_on) {
      constexpr double kInf = std::numeric_limits<double>::infinity();
      for (int i = 0; i < nv; ++i) {
        // Each box row reads its joint's own configuration coordinate; joints without one
        // (floating base, continuous joints) have no position margins.
        const int c = i < static_cast<int>(velocity_to_config.size())
                          ? velocity_to_config[static_cast<std::size_t>(i)]
                          : kVelocityToConfigUnmapped;
        // Infinity means no position limit on that side. It remains for unmapped joints and when
        // position limits are off, and it replaces a NaN margin, so the box function does not
        // receive NaN here.
        double to_lower = kInf;
        double to_upper = kInf;
        if (position_limits_enabled && c >= 0 && c < q.size() && c < position_lower.size() &&
            c < position_upper.size()) {
          // Distance left to the limit after the safety margin. It turns negative inside the
          // margin: with an upper limit of 1.0 and q = 0.99, to_upper is -0.01.
          to_lower = q[c] - position_lower[c] - kBoxLimitMargin;
          to_upper = position_upper[c] - q[c] - kBoxLimitMargin;
          if (std::isnan(to_lower)) to_lower = kInf;
          if (std::isnan(to_upper)) to_upper = kInf;
        }
        // Switching velocity limits off removes only this bound. The acceleration limit below is
        // passed in regardless of that switch.
        const double vmax = velocity_limits_enabled && i < velocity_limits.size()
                                ? velocity_limits[i]
                                : kFiniteBackendBound;
        const double amax =
            i < acceleration_limits_model.size() ? acceleration_limits_model[i] : kFiniteBackendBound;
        const auto [lo, hi] =
            calculate_velocity_box_constraint(to_lower, to_upper, vmax, amax, dt, -1.0, 0.01);
        box_lower[i] = lo;
        box_upper[i] = hi;
      }
      if (options.limit_change_from_seed)
        detail::apply_limit_change_from_seed(box_lower, box_upper, seed, q, velocity_limits,
                                             velocity_to_config, dt, nv);
    }
    lower.head(nv) = box_lower;
    upper.head(nv) = box_upper;
    int offset = nv;
    if (collision_rows)
      append_rows(C, lower, upper, offset, nv, collision_rows->C, collision_rows->lower,
                  collision_rows->upper);
    if (com_rows) append_rows(C, lower, upper, offset, nv, com_rows->C, com_rows->lower, com_rows->upper);
    if (relative_rows)
      append_rows(C, lower, upper, offset, nv, relative_rows->C, relative_rows->lower,
                  relative_rows->upper);
    if (torso_rows)
      append_rows(C, lower, upper, offset, nv, torso_rows->C, torso_rows->lower, torso_rows->upper);
    if (linear_rows)
      append_rows(C, lower, upper, offset, nv, linear_rows->C, linear_rows->lower, linear_rows->upper);
    // The two tight families are appended last so that they form one contiguous block from here to
    // the end, which the softening vector addresses as a single segment.
    const int tight_start = offset;
    if (tight_frame_rows)
      append_rows(C, lower, upper, offset, nv, tight_frame_rows->C, tight_frame_rows->lower,
                  tight_frame_rows->upper);
    if (tight_point_rows)
      append_rows(C, lower, upper, offset, nv, tight_point_rows->C, tight_point_rows->lower,
                  tight_point_rows->upper);

    // 10. Tight rows may be widened where they cannot hold inside the joint box.
    backend_options.max_zero_scale_iters = zero_scale_setting;
    if (tight_count > 0) {
      // Every row gets factor 1 except the tight block, which gets kTightSoftening. The vector is
      // used only when the hard rows turn out to be inconsistent with the joint box.
      softening.setOnes(n);
      softening.segment(tight_start, tight_count).setConstant(kTightSoftening);
      if (!detail::hard_rows_box_consistent(C, lower, upper, lower.head(nv), upper.head(nv),
                                            backend_options.solver_tolerance))
        detail::apply_bound_softening(lower, upper, softening, kTightSoftening);
      // Passes with tight rows allow at least 5 iterations: a setting of 2 becomes 5, a setting of
      // 20 stays. The value is reset at the top of this step in each pass, so the increase does
      // not leak into a later pass without tight rows.
      backend_options.max_zero_scale_iters = std::max<std::uint32_t>(zero_scale_setting, 5);
    }
    detail::sanitize_backend_problem(goals, jacobians, C, lower, upper);

    // 11. One backend call; the joint metric solves in scaled coordinates x = dq / w.
    if (weighted) {
      // Substituting dq = W x turns J dq into (J W) x, so scaling the columns is enough. Goals and
      // bounds stay as they are because the rows still evaluate the same physical velocities; the
      // box row for joint i becomes w_i x_i, which is dq[i].
      for (auto& J : jacobians) J = J * joint_metric_weights.asDiagonal();
      C = C * joint_metric_weights.asDiagonal();
    }
    const SolverResult answer = computeMultiObjectiveVelocitySolutionEigen(
        goals, no_biases, jacobians, C, lower, upper, backend_options, configs, nullptr, profile);
    // Filled with zeros first, so a solution that is empty or shorter than nv leaves the remaining
    // joints at rest.
    dq = Eigen::VectorXd::Zero(nv);
    for (int i = 0; i < nv && i < static_cast<int>(answer.solution.size()); ++i)
      dq[i] = answer.solution[static_cast<std::size_t>(i)];
    // Maps x back to joint velocities. Everything after this line, including the saturation test,
    // works in joint units.
    if (weighted) dq = dq.cwiseProduct(joint_metric_weights);

    // 12. Stall handler feedback.
    if (stall_handler.enabled) {
      // The handler is updated before the failure test below, so it also hears of solves that did
      // not succeed.
      VelocitySolverResult feedback;
      std::tie(feedback.status, feedback.status_message) = resolve_velocity_status(
          answer.status, answer.status_message, answer.task_scales, answer.task_modes_effective,
          answer.task_used_fallback, goals.front().norm());
      feedback.joint_velocities = dq;
      // Saturation is judged against each joint's own box row only.
      for (int i = 0; i < nv; ++i)
        if (std::abs(dq[i] - lower[i]) <= kSaturationBand || std::abs(dq[i] - upper[i]) <= kSaturationBand)
          feedback.saturated_joints.push_back(i);
      stall_handler_update(feedback);
    }

    // 13. A failed solve ends the loop, except an infeasible one while the stall handler works.
    const bool proceed = answer.status == SolverStatus::SUCCESS ||
                         (stall_handler.enabled && answer.status == SolverStatus::INFEASIBLE);
    // q still holds the last accepted configuration here. The copied status is not SUCCESS, which
    // makes the result section leave it and its message alone. An infeasible answer accepted for
    // the stall handler is instead integrated like any other.
    if (!proceed) {
      result.status = answer.status;
      result.status_message = answer.status_message;
      if (position_ik_debug)
        std::cout << kDebugPrefix << "velocity solver failure at iter " << completed
                  << " status=" << static_cast<int>(answer.status) << std::endl;
      break;
    }

    // 14. The step, kept inside the box and the position limits.
    if (P)
      dq = *P * dq;
    else
      detail::clamp_to_box_rows(dq, lower, upper, false, nv);
    if (position_limits_enabled && dq.size() == nv) {
      if (elastic_band.enabled && elastic_band.deltas.size() == nv) {
        // The widened limits are copies made from the model's limits in each pass, so the band's
        // deltas do not accumulate over the iterations.
        Eigen::VectorXd widened_lower = position_lower;
        Eigen::VectorXd widened_upper = position_upper;
        detail::widen_limits_by_elastic_band(widened_lower, widened_upper, elastic_band.deltas,
                                             velocity_to_config, nv);
        detail::clamp_step_to_position_limits(dq, q, widened_lower, widened_upper,
                                              velocity_to_config, dt, nv);
      } else {
        detail::clamp_step_to_position_limits(dq, q, position_lower, position_upper,
                                              velocity_to_config, dt, nv);
      }
    }
    // Kept for two undo paths: a step that becomes non-finite and a step the collision rule
    // rejects.
    q_old = q;
    // Goes through the model instead of adding dq * dt, because q has nq entries and dq has nv,
    // and the two can differ.
    q = robot.integrate(q, dq, dt);
    if (position_limits_enabled)
      detail::clamp_configuration_to_limits(q, position_lower, position_upper, velocity_to_config, nv);
    // An absurd (finite) target or gain without a step cap can carry q out of the finite range:
    // the call ends at the last finite configuration instead of computing with it.
    if (!q.allFinite()) {
      q = q_old;
      robot.update_configuration(q);
      result.status = SolverStatus::NUMERICAL_ERROR;
      result.status_message =
          "position IK step left the finite range (target, gains or dt too large); q_solution is "
          "the last finite configuration";
      break;
    }
    robot.update_configuration(q);

    // 15. Post-step collision check.
    if (collision_on && (q - q_old).squaredNorm() > 1e-12) {
      // Reached only if q moved by more than 1e-6 in norm (1e-12 squared). Shorter steps are not
      // checked.
      const double D = collision_config->min_distance;
      // The solver's post-step evaluation: per-pair minimum distances and floors, and its
      // certificates answer a configuration seen before without a query. Leaves the model at q.
      const auto measure = [&](const Eigen::VectorXd& at) {
        CollisionMeasurement m;
        m.margins = evaluate_post_step_collision_recovery_margins(at);
        m.distance = evaluate_post_step_collision_distance_mutating(at);
        return m;
      };
      // Measured only at the first check; afterwards the stored value is reused. The order of the
      // two measurements matters: q comes last, so the model is left at q when the step is
      // accepted.
      if (!collision_before) collision_before = measure(q_old);
      CollisionMeasurement after = measure(q);
      const detail::PostStepCollisionDecision decision = detail::decide_post_step_collision(
          D, collision_before->distance, after.distance, collision_before->margins, after.margins);
      if (decision.reject) {
        // q and the model go back together. Without a stop the pass still counts towards the
        // budget, and the next one starts from the restored configuration.
        q = q_old;
        robot.update_configuration(q);
        ++result.collision_rejection_count;
        if (decision.stop) {
          collision_stop = true;
          break;
        }
      } else {
        // The accepted configuration's measurement becomes the reference for the next step.
        collision_before = std::move(after);
      }
    }

    // 16.
    ++completed;
    if (completed >= options.max_iterations) break;
  }

  // --- result ---
  if (restarts_taken > 0 && !converged && best_q.size() == nq) {
    // The last start failed: keep the best configuration any start reached.
    target_task.update(robot);
    const auto [p_last, o_last] = errors_of(target_task.getError());
    // best_of_starts holds errors taken at the start of passes, so it does not include the last
    // step. The current q is therefore evaluated afresh and kept unless an earlier one was
    // strictly better.
    if (best_of_starts < p_last + o_last) {
      q = best_q;
      robot.update_configuration(q);
    }
  }
  result.q_solution = q;
  result.achieved_pose = robot.get_frame_pose(frame_name).toHomogeneousMatrix();
  // The last trace entry was usually taken before the last step, so the reported errors are
  // computed again at the configuration actually returned.
  target_task.update(robot);
  std::tie(result.position_error, result.orientation_error) = errors_of(target_task.getError());
  result.iterations_used = completed;
  result.position_error_trace = std::move(position_trace);
  result.orientation_error_trace = std::move(orientation_trace);
  const double P_err = result.position_error;
  const double O_err = result.orientation_error;
  if (converged || result.status != SolverStatus::SUCCESS) {
    // The status and message already stand.
  } else if (P_err <= options.position_tolerance && O_err <= options.orientation_tolerance) {
    // Catches a final step that reached the target just as the budget ran out, after which no pass
    // was left to notice it.
    result.status = SolverStatus::SUCCESS;
  } else if (stagnated || completed >= options.max_iterations) {
    // Trace entry k holds the error sum at the start of pass k; the final errors follow the
    // last pass.
    const std::size_t passes = result.position_error_trace.size();
    // A run with fewer than ten passes is judged over the passes it has.
    const std::size_t window = std::min<std::size_t>(kFallingWindow, passes);
    bool still_falling = false;
    // With restarts the trace mixes starts and the answer may be an earlier start's best.
    if (!stagnated && restarts_taken == 0 && window > 0) {
      const std::size_t k = passes - window;
      const double before = result.position_error_trace[k] + result.orientation_error_trace[k];
      // Entry k lies window passes before the end. With ten passes and a sum of 0.5 at entry k,
      // the final sum must be below 0.5 * 0.97 = 0.485. With only five passes the required drop is
      // halved to 1.5 %, so the limit is 0.4925.
      still_falling = P_err + O_err < before * (1.0 - kFallingFraction * static_cast<double>(window) /
                                                          kFallingWindow);
    }
    if (still_falling) {
      result.status = SolverStatus::NO_PROGRESS;
      result.status_message = format_final_errors(
          ("position IK used all " + std::to_string(options.max_iterations) +
           " max_iterations while the error was still falling (the iteration budget ended the "
           "call, not a constraint; raise max_iterations or dt): ")
              .c_str(),
          P_err, O_err);
    } else if (stagnated && options.classify_stagnation_as_no_progress) {
      // The caller chooses through classify_stagnation_as_no_progress how a stagnated run is
      // named; otherwise it is reported as INFEASIBLE like an exhausted budget whose error had
      // levelled off.
      result.status = SolverStatus::NO_PROGRESS;
      result.status_message = format_final_errors(
          "position IK exited due to no progress near active bounds/constraints: ", P_err, O_err);
    } else {
      result.status = SolverStatus::INFEASIBLE;
      result.status_message = format_final_errors(
          "position IK did not reach tolerance (likely infeasible under active constraints): ",
          P_err, O_err);
    }
  } else {
    // Given the exits of the loop, this branch is entered by a collision stop ahead of the budget,
    // and its status is replaced just below. It also catches any new break that sets no status of
    // its own.
    result.status = SolverStatus::NUMERICAL_ERROR;
    if (result.status_message.empty())
      result.status_message = "position IK terminated without convergence due to numerical instability";
  }
  // Comes after the classification so that it overrides whatever was chosen there.
  if (collision_stop) {
    result.status = SolverStatus::COLLISION_VIOLATED;
    result.status_message =
        "solve_position: no step could maintain collision min_distance; q_solution is the last "
        "safe configuration";
  }
  if (position_ik_debug)
    std::cout << kDebugPrefix << "solve_position finished with status="
              << static_cast<int>(result.status) << " iterations=" << completed
              << " final_pos_err=" << P_err << " final_ori_err=" << O_err << std::endl;
  // Only undoes what this call switched on; a handler enabled by the caller keeps running.
  if (stall_switched_on) disable_stall_handler();
  return result;
}

// Takes the target relative to the frame's pose at the seed, in the frame's own axes: an identity
// rotation with translation (0, 0, 0.1) asks for 0.1 along the frame's z axis as it points at the
// seed. An unusable seed or unknown frame is passed straight on, and solve_position refuses it
// before using the target.
PositionIKResult KinematicsSolver::solve_position_in_tcp(const Eigen::VectorXd& seed_q,
                                                         const Eigen::Matrix4d& relative_target,
                                                         const std::string& frame_name,
                                                         const PositionIKOptions& options) {
  // The frame pose at the seed needs a usable seed and frame; solve_position reports the rest.
  if (seed_q.size() != robot_->nq() || !seed_q.allFinite() || !robot_->has_frame(frame_name))
    return solve_position(seed_q, relative_target, frame_name, options);
  // The pose must be read at the seed, not at whatever configuration the model held from earlier
  // use. It is evaluated once, so the target stays fixed while the solve moves the frame.
  robot_->update_configuration(seed_q);
  const Eigen::Matrix4d T = robot_->get_frame_pose(frame_name).toHomogeneousMatrix();
  // Multiplying on the right applies the offset in the frame's axes; the reverse order would apply
  // it in the axes in which T is expressed. Non-finite entries in relative_target carry into the
  // product and are refused by solve_position.
  return solve_position(seed_q, T * relative_target, frame_name, options);
}

}  // namespace soravel
