// Records of the position-level solves: PositionIKOptions, PositionStepOptions and
// PositionIKResult with its diagnostics.
#include "records.h"

namespace soravel::python {
namespace {

using pycompat::assign_optional_from_object;
using pycompat::assign_viewed;
using pycompat::optional_copy;
using pycompat::view_getter;

// The nested torso options: a reference that keeps the owner alive; assignment copies field by
// field so views into the member stay valid.
template <typename Cls, typename C>
void torso_member(Cls& cls, const char* doc) {
  // The return type is written out because a deduced one would copy the member, and
  // options.torso_constraint.enabled = True would then be lost with the temporary.
  cls.def_property(
      "torso_constraint", [](C& o) -> TorsoPoseConstraintOptions& { return o.torso_constraint; },
      [](C& o, const TorsoPoseConstraintOptions& t) { assign_torso_options(o.torso_constraint, t); }, doc);
}

template <typename Cls, typename C>
void optional_vector(Cls& cls, const char* name, std::optional<Eigen::VectorXd> C::*field, const char* doc) {
  // Reads give a copy, so changing one element of nullspace_bias means assigning the vector back.
  // The setter sees only the record and the value, not the robot, so it cannot compare the length
  // with nv.
  cls.def_property(
      name, [field](const C& r) { return optional_copy(r.*field); },
      [field](C& r, const py::object& value) { assign_optional_from_object(r.*field, value); }, doc);
}

// One text for both option records, so that the two descriptions of stall_recovery cannot drift
// apart.
constexpr const char* kStallRecoveryDoc =
    "When True, enable automatic stall recovery. Detects consecutive stalled velocity solves (non-success "
    "with near-zero ||dq||) and temporarily relaxes/restores the effective collision min_distance. Default "
    "False.";

// The defaults quoted in the doc strings are text only; the values come from PositionIKOptions
// itself. A default changed there must be changed here as well.
void bind_position_ik_options(py::module_& m) {
  using O = PositionIKOptions;
  py::class_<O> cls(m, "PositionIKOptions", "Options for position-level IK solving");
  cls.def(py::init<>());
  rw(cls, "position_tolerance", &O::position_tolerance);
  rw(cls, "orientation_tolerance", &O::orientation_tolerance);
  rw(cls, "max_iterations", &O::max_iterations,
     "Passes of the loop, at most 10000 (a larger value is reported as INVALID_INPUT). A call that uses them "
     "all while the error still falls returns NO_PROGRESS (the budget, not a constraint, ended it)");
  // The figures behind the text: weight 10 times dt 0.1 is 1, a full step toward the target in one
  // pass. With the default 0.01 the product is 0.1, so a pass aims at a tenth of the error; about
  // 0.35 of it is left after 10 passes and 0.1 after 22, if no limit holds the motion back.
  rw(cls, "dt", &O::dt,
     "Time step of every pass (default 0.01, a control period). The target task's weight is 10, so dt 0.1 "
     "takes full Gauss-Newton steps: with primary_solve_mode MIN_ERROR and, on the solver, velocity limits off "
     "and set_damping(1e-3), the setting for one-shot IK");
  rw(cls, "stagnation_tolerance", &O::stagnation_tolerance,
     "Minimum improvement required per iteration to avoid early termination");
  // Works together with stagnation_tolerance: the count is of consecutive passes, so with a value
  // of 5, four poor passes followed by one good one do not end the loop.
  rw(cls, "stagnation_iterations", &O::stagnation_iterations,
     "Number of consecutive stagnant iterations before aborting");
  rw(cls, "classify_stagnation_as_no_progress", &O::classify_stagnation_as_no_progress,
     "Default True. When enabled, stagnation-triggered exits return NO_PROGRESS instead of INFEASIBLE");
  // The window is centred on the seed, not on the previous pass, so passes do not add up. With a
  // velocity limit of 2 rad/s and dt 0.01, a joint ends within 0.02 rad of its seed after one pass
  // or after a hundred.
  rw(cls, "limit_change_from_seed", &O::limit_change_from_seed,
     "When True, tighten each solve_position iteration so q stays within seed_q \u00b1 velocity_limit*dt");
  optional_vector(cls, "nullspace_bias", &O::nullspace_bias, "Target configuration for nullspace control (optional)");
  rw(cls, "nullspace_gain", &O::nullspace_gain, "Nullspace task gain/weight");
  rw(cls, "nullspace_active_joints", &O::nullspace_active_joints,
     "List of joint indices for nullspace control (empty = all joints)");
  // On an arm with nv 7, an empty nullspace_active_joints goes with 7 weights, and a list such as
  // [1, 3, 5] goes with 3.
  optional_vector(cls, "nullspace_joint_weights", &O::nullspace_joint_weights,
                  "Optional per-joint nullspace weights. Size must match nv (all joints) or "
                  "len(nullspace_active_joints)");
  // Both template arguments are given because C appears in none of the helper's parameters and
  // cannot be deduced.
  torso_member<decltype(cls), O>(
      cls, "Optional torso orientation task and torso pose bounds for secondary-objective enforcement");
  // Indices count velocity components, not entries of q. The two differ after a joint whose sizes
  // differ: behind a Pinocchio free-flyer, with 7 entries in q and 6 in v, the next joint is
  // number 7 in q but number 6 here.
  rw(cls, "excluded_joint_indices", &O::excluded_joint_indices,
     "Nv-indices excluded from the temporary frame and nullspace posture tasks in solve_position (same "
     "convention as Task.set_excluded_joint_indices and PositionStepOptions.excluded_joint_indices)");
  // This bounds the distance a call can cover: at 0.05 m per pass, a target 1 m away needs at
  // least 20 passes, so max_iterations has to leave room for them.
  rw(cls, "max_linear_step", &O::max_linear_step, "Maximum linear step per iteration (meters)");
  rw(cls, "max_angular_step", &O::max_angular_step, "Maximum angular step per iteration (radians)");
  rw(cls, "position_gain", &O::position_gain, "Linear error gain used by position IK");
  rw(cls, "orientation_gain", &O::orientation_gain, "Angular error gain used by position IK");
  rw(cls, "primary_solve_mode", &O::primary_solve_mode, "Primary end-effector solve mode used by position IK");
  rw(cls, "primary_allow_min_error_fallback", &O::primary_allow_min_error_fallback,
     "Allow SCALE primary task to fall back to MIN_ERROR in position IK");
  rw(cls, "stall_recovery", &O::stall_recovery, kStallRecoveryDoc);
  rw(cls, "random_restarts", &O::random_restarts,
     "Most restarts from random configurations (default 0: none). When a pass finds the loop stagnated, or "
     "random_restart_after passes have gone by since the last start without converging, the loop starts "
     "over from a configuration drawn uniformly from the middle 80 % of each joint's range; max_iterations "
     "bounds all passes together, and a call whose last start does not converge returns the best "
     "configuration of all starts. Never taken with limit_change_from_seed, contact frames, a collision or "
     "centre-of-mass constraint, or torso pose bounds, which tie the answer to the seed");
  // Restarts share the pass budget. With max_iterations 300, random_restarts 5 and a value of 100
  // here, starts that keep improving slowly use about 100 passes each, so the budget runs out in
  // the third start and the remaining restarts are not taken.
  rw(cls, "random_restart_after", &O::random_restart_after,
     "Passes after which a start that has not converged is given up for a random restart (default 0: only "
     "a stagnated start is)");
  // Repeating a failed call with the same input and seed draws the same configurations again; a
  // caller who wants a different attempt changes the seed.
  rw(cls, "random_restart_seed", &O::random_restart_seed,
     "Seed of the restarts' draws (default 0): each call starts its generator from it, so a call repeats");
}

void bind_position_step_options(py::module_& m) {
  using O = PositionStepOptions;
  py::class_<O> cls(
      m, "PositionStepOptions",
      "Options for solve_position_step(): gains, timestep, and optional joint controls. Field names match "
      "PositionIKOptions where applicable (excluded_joint_indices uses the same nv convention as "
      "PositionIKOptions and Task.set_excluded_joint_indices). SCALE-family primary targets that are "
      "soft-infeasible and only induce self-motion return NO_PROGRESS with q_solution held at current_q.");
  cls.def(py::init<>());
  rw(cls, "position_gain", &O::position_gain, "Multiplier on the linear pose error (default 1.0)");
  rw(cls, "orientation_gain", &O::orientation_gain, "Multiplier on the angular pose error (default 1.0)");
  // Steps multiply the time covered by one call: 5 steps at dt 0.01 integrate up to 0.05 s when
  // adaptive_dt is off.
  rw(cls, "max_steps", &O::max_steps,
     "Number of velocity-IK iterations per call (default 1, at most 1000: a larger value is reported as "
     "INVALID_INPUT)");
  // A value of zero or less is a request for the solver's own step, so options left at the default
  // follow a later change of solver.dt.
  rw(cls, "dt", &O::dt, "Integration timestep per step; <=0 uses solver.dt (default -1); NaN and inf are refused");
  // An empty vector, not None, stands for no velocity, as the setter takes a vector. The getter
  // returns a view, and writes stay in place only while the size holds, so fetch the array again
  // after assigning one of another length.
  cls.def_property(
      "current_joint_velocity", view_getter(&O::current_joint_velocity),
      [](O& o, const Eigen::VectorXd& v) { assign_viewed(o.current_joint_velocity, v); },
      "Optional caller-owned current generalized velocity (size nv). Required when velocity-ZMP constraints "
      "are enabled; empty keeps the legacy stateless position-step path.");
  // These two limits are speeds, whereas PositionIKOptions limits the step itself. At dt 0.01, 0.5
  // m/s corresponds to 0.005 m per step.
  rw(cls, "max_linear_speed", &O::max_linear_speed,
     "Maximum linear speed magnitude in solve_position_step (m/s); <=0 means unlimited");
  rw(cls, "max_angular_speed", &O::max_angular_speed,
     "Maximum angular speed magnitude in solve_position_step (rad/s); <=0 means unlimited");
  // This bounds the call as a whole, not its steps: with 0.1 and max_steps 5, the five steps share
  // the 0.1.
  rw(cls, "max_configuration_step_norm", &O::max_configuration_step_norm,
     "Maximum configuration-space delta for the whole solve_position_step call; <=0 means unlimited");
  rw(cls, "continuity_reference_frame", &O::continuity_reference_frame,
     "Optional frame used to compare targets for stationary continuity without changing the IK target");
  // Zero is a real revision, so it cannot serve as a value for unset. A caller who moves the
  // target but keeps the same number tells the solver that the command has not changed.
  rw(cls, "continuity_command_revision", &O::continuity_command_revision,
     "Optional caller-owned command revision; values >= 0 override pose-derived continuity identity and must "
     "change with the source command (default -1 disables the override)");
  torso_member<decltype(cls), O>(cls, "Optional torso orientation task and torso pose bounds for step IK");
  rw(cls, "excluded_joint_indices", &O::excluded_joint_indices,
     "Same role as PositionIKOptions.excluded_joint_indices: merged into exclusions on the driven pose "
     "task(s) and all PostureTasks for each inner solve_velocity (restored after the step).");
  // The solve knows about these locks and can let other joints make up for them. The indices of
  // integration_zero_velocity_indices are zeroed after the solve instead, so motion it counted on
  // is missing from the integrated step.
  rw(cls, "locked_joint_indices", &O::locked_joint_indices,
     "Nv-indices forced to v=0 inside the velocity QP (bounds + zeroed Jacobian columns). Preferred for "
     "consistent diagnostics. Out-of-range \u2192 InvalidInput.");
  rw(cls, "integration_zero_velocity_indices", &O::integration_zero_velocity_indices,
     "Nv-indices zeroed on joint_velocities after each inner solve_velocity and before integrate (legacy "
     "post-QP mask). Out-of-range \u2192 InvalidInput.");
  rw(cls, "stall_recovery", &O::stall_recovery, kStallRecoveryDoc);
  rw(cls, "elastic_band", &O::elastic_band,
     "When True, enable elastic band joint limit expansion. Temporarily expands joint position limit margins "
     "when the solver is overconstrained by joint limits, keeping more DOFs active. Uses proven defaults "
     "(delta_max=0.05). Default False.");
  // The reference is the configuration at entry, so max_steps does not widen the window: ten steps
  // at 2 rad/s and dt 0.01 still stay within 0.02 rad, not 0.2.
  rw(cls, "limit_change_from_seed", &O::limit_change_from_seed,
     "When True, tighten each inner step so q stays within current_q(at entry) \u00b1 velocity_limit*dt");
  // The switch for the whole test: at zero or below, the two tolerances that follow have no
  // effect.
  rw(cls, "no_progress_max_steps", &O::no_progress_max_steps,
     "Consecutive low-progress inner steps before returning NO_PROGRESS (<=0 disables)");
  rw(cls, "no_progress_error_tolerance", &O::no_progress_error_tolerance,
     "Threshold on change in combined pose error used by no-progress detection");
  rw(cls, "no_progress_dq_norm_tolerance", &O::no_progress_dq_norm_tolerance,
     "Threshold on ||dq|| used by no-progress detection");
  // With a reference distance of 0.05 m and a maximum scale of 5, an error of 0.15 m gives scale
  // 3, so dt 0.01 becomes 0.03. An error of 0.5 m gives 10, cut to 5, and 0.02 m gives 0.4, raised
  // to 1: the step is never shortened.
  rw(cls, "adaptive_dt", &O::adaptive_dt,
     "Enable adaptive integration timestep. Scales dt by (position_error / reference_distance), clamped to "
     "[1x, max_scale]. Improves large-jump convergence without requiring gain tuning.");
  rw(cls, "adaptive_dt_max_scale", &O::adaptive_dt_max_scale,
     "Maximum dt multiplier when adaptive_dt=True (default 5.0)");
  rw(cls, "adaptive_dt_reference_distance", &O::adaptive_dt_reference_distance,
     "Position error (m) at which dt scale = 1.0 (default 0.05)");
  rw(cls, "primary_solve_mode", &O::primary_solve_mode, "Primary pose-task solve mode for active step targets");
  rw(cls, "primary_allow_min_error_fallback", &O::primary_allow_min_error_fallback,
     "Re-run solve_position_step once in MIN_ERROR when SCALE collapses under active constraints");
  // The candidate is an extra solve, so it costs time even when it is refused. The preferred_lock_
  // fields of the result tell whether it was tried and used, and what it reached.
  rw(cls, "preferred_locked_joint_indices", &O::preferred_locked_joint_indices,
     "Nv-indices to try locked in one extra candidate solve before the normal step. Accepted when continuity "
     "passes and each active target error is within tolerance or still making progress.");
  rw(cls, "preferred_lock_solve_mode", &O::preferred_lock_solve_mode,
     "Primary pose-task solve mode used only by the preferred-lock candidate");
  rw(cls, "preferred_lock_tracking_tolerance", &O::preferred_lock_tracking_tolerance,
     "Maximum active-target position error for accepting the preferred locked candidate (metres)");
  rw(cls, "preferred_lock_orientation_tolerance", &O::preferred_lock_orientation_tolerance,
     "Maximum active-target orientation error for accepting the preferred locked candidate (radians); <=0 "
     "disables this gate");
  rw(cls, "preferred_lock_max_step_norm", &O::preferred_lock_max_step_norm,
     "Maximum configuration step norm for accepting the preferred locked candidate; <=0 disables this gate");
  // The ratio is relative to the error before the step. With 0.2 and an error of 0.10 m, a
  // candidate that reaches 0.07 m has removed 0.3 of it and passes; one that reaches 0.09 m has
  // removed 0.1 and does not.
  rw(cls, "preferred_lock_min_error_reduction_ratio", &O::preferred_lock_min_error_reduction_ratio,
     "Minimum fractional active-target error reduction for accepting a preferred locked candidate that is "
     "still outside final tracking tolerance");
}

}  // namespace

void bind_position_options(py::module_& m) {
  // Both records expose torso_constraint, so bind_torso_options has to run before this for their
  // signatures to name the Python class.
  bind_position_ik_options(m);
  bind_position_step_options(m);
}

void bind_position_result(py::module_& m) {
  using R = PositionIKResult;
  // VelocitySolverResult must already be registered, because pybind11 throws on an unknown base
  // class. Through it Python also sees the fields of SolverResult, such as status, on this result.
  py::class_<R, VelocitySolverResult> cls(m, "PositionIKResult", "Result from position-level IK solving");
  pycompat::no_ctor(cls);
  // A view into the result, unlike achieved_pose below, which is copied on each read.
  cls.def_property_readonly("q_solution", view_getter(&R::q_solution),
                            "The configuration at which the call ended; the model holds it too. After solve_position "
                            "the answer is here (solution, of the base record, stays empty)");
  // Building a Matrix4d gives Python an array of its own, independent of the result.
  cls.def_property_readonly("achieved_pose", [](const R& r) { return Eigen::Matrix4d(r.achieved_pose); });
  ro(cls, "position_error", &R::position_error);
  ro(cls, "orientation_error", &R::orientation_error);
  ro(cls, "iterations_used", &R::iterations_used,
     "solve_position: the passes of its loop (iterations, of the base record, stays 0); the position steps: the "
     "velocity solves they integrated");
  ro(cls, "position_error_trace", &R::position_error_trace);
  ro(cls, "orientation_error_trace", &R::orientation_error_trace);
  ro(cls, "collision_rejection_count", &R::collision_rejection_count);
  ro(cls, "stall_escape_count", &R::stall_escape_count);
  ro(cls, "position_step_hold_active", &R::position_step_hold_active);
  // The bundle is built on each read, so code that needs several of its fields should read this
  // property once and keep the object.
  cls.def_property_readonly("diagnostics", [](const R& r) { return make_solve_diagnostics(r); });
}

}  // namespace soravel::python
