// The configuration and result records of the module body, and the order they register in.
#include "records.h"

namespace soravel::python {
namespace {

void bind_solver_result(py::module_& m) {
  // Root of the result classes: the velocity result derives from it and the position result from
  // that one. A field bound here is therefore readable on all three, and needs no second binding
  // in the derived classes.
  py::class_<SolverResult> cls(m, "SolverResult", "Result from IK solve step");
  // Results come from solves only; Python is given no constructor for them.
  pycompat::no_ctor(cls);
  ro(cls, "solution", &SolverResult::solution,
     "The answer as a list: the joint velocities of a velocity solve, the joint accelerations of an acceleration "
     "solve; empty when it failed, and after solve_position (whose answer is q_solution)");
  ro(cls, "status", &SolverResult::status,
     "SUCCESS, or why not: a refusal of the input (INVALID_INPUT, NON_FINITE_INPUT, SHAPE_MISMATCH) or of the "
     "problem (INFEASIBLE, NO_PROGRESS, COLLISION_VIOLATED, NUMERICAL_ERROR); status_message says more");
  ro(cls, "computation_time_ms", &SolverResult::computation_time_ms, "Milliseconds the whole solve took");
  ro(cls, "iterations", &SolverResult::iterations,
     "Priority levels the backend solved (0 after solve_position: see PositionIKResult.iterations_used)");
  ro(cls, "final_error", &SolverResult::final_error, "The last level's remaining rate error (as in task_errors)");
  // If a level asks for 0.2 m/s along its goal and the limits let through 0.1, its share is 0.5.
  // The -1 of a MIN_ERROR level is a marker, not a share, so code that looks for the smallest
  // scale must leave it out, or such a level would pass for the worst one.
  ro(cls, "task_scales", &SolverResult::task_scales,
     "Per level: a SCALE level's share s in [0, 1] of its goal that its answer achieves along the "
     "goal within the limits (1: not held back; below 1: its rate falls short of its goal); a "
     "MIN_ERROR level reports -1 and its error in task_errors.");
  ro(cls, "task_errors", &SolverResult::task_errors, "Per level: the norm of the rate error its answer leaves");
  // The per-level lists share their index. A level 1 that fell back shows MIN_ERROR here, True in
  // task_used_fallback and -1 in task_scales. A level that was set to MIN_ERROR from the start
  // shows the same mode and scale but False for the fallback, so only that flag tells the two
  // apart.
  ro(cls, "task_modes_effective", &SolverResult::task_modes_effective,
     "Per level: the TaskSolveMode it was solved in (MIN_ERROR where a fallback replaced SCALE)");
  ro(cls, "task_used_fallback", &SolverResult::task_used_fallback,
     "Per level: True when it fell back from SCALE to its least error");
  ro(cls, "status_message", &SolverResult::status_message,
     "Empty on a plain SUCCESS; otherwise what happened, naming the offending input, task or constraint");
  // The inf value also satisfies a test such as condition_number > 1e6, so check for it first if
  // "not computed" and "badly conditioned" must be told apart.
  ro(cls, "condition_number", &SolverResult::condition_number,
     "Condition number of the backend's last solve (inf when it was not computed)");
}

void bind_velocity_result(py::module_& m) {
  using R = VelocitySolverResult;
  // Naming SolverResult as the base makes isinstance checks against it work in Python and brings
  // in its fields. It has to be registered before this line runs.
  py::class_<R, SolverResult> cls(m, "VelocitySolverResult", "Extended result for velocity-level solving");
  pycompat::no_ctor(cls);
  ro(cls, "saturated_joints", &R::saturated_joints);
  ro(cls, "limits_applied", &R::limits_applied);
  // A copy on every read: the result owns no view of it.
  cls.def_property_readonly("joint_velocities", [](const R& r) { return Eigen::VectorXd(r.joint_velocities); });
  // The timings from here to constraint_setup_time_ms break a solve down by stage, in the same
  // unit as computation_time_ms of the base record, so they can be compared with it directly.
  ro(cls, "pinocchio_kinematics_time_ms", &R::pinocchio_kinematics_time_ms,
     "Time spent in Pinocchio forward kinematics (ms)");
  ro(cls, "collision_constraint_time_ms", &R::collision_constraint_time_ms,
     "Time spent evaluating collision distances/constraints (ms)");
  ro(cls, "task_update_time_ms", &R::task_update_time_ms, "Time spent updating tasks (Jacobian computation) (ms)");
  ro(cls, "solver_computation_time_ms", &R::solver_computation_time_ms, "Time spent in core solver computation (ms)");
  ro(cls, "constraint_setup_time_ms", &R::constraint_setup_time_ms, "Time spent setting up constraint matrices (ms)");
  ro(cls, "collision_pairs_considered", &R::collision_pairs_considered,
     "Number of collision pairs considered this solve");
  ro(cls, "collision_exact_distance_queries", &R::collision_exact_distance_queries,
     "Number of exact collision distance queries this solve");
  ro(cls, "collision_bound_culled_pairs", &R::collision_bound_culled_pairs,
     "Number of pairs culled by conservative bounds this solve");
  ro(cls, "collision_budget_exhausted", &R::collision_budget_exhausted,
     "Whether the collision refinement budget was exhausted");
  ro(cls, "collision_sphere_culled_pairs", &R::collision_sphere_culled_pairs,
     "Number of collision pairs culled by sphere broadphase");
  // Read this flag before the weighted_advisory_ figures below: when it is False, there is no
  // advisor result behind them.
  ro(cls, "weighted_advisory_available", &R::weighted_advisory_available,
     "Whether constrained weighted-advisor diagnostics are available");
  // Tells whose velocity the caller received. Available advisor diagnostics alone leave the
  // prioritized answer in place; True here means that the answer itself came from the weighted
  // solve.
  ro(cls, "weighted_fallback_used", &R::weighted_fallback_used,
     "Whether the constrained weighted fallback replaced the prioritized solver output");
  ro(cls, "weighted_advisory_v_norm", &R::weighted_advisory_v_norm, "Norm of the constrained weighted-advisor velocity");
  ro(cls, "weighted_advisory_pos_task_error_norm", &R::weighted_advisory_pos_task_error_norm,
     "Position residual norm from the read-only weighted advisor");
  ro(cls, "weighted_advisory_ori_task_error_norm", &R::weighted_advisory_ori_task_error_norm,
     "Orientation residual norm from the read-only weighted advisor");
  ro(cls, "weighted_advisory_condition_number", &R::weighted_advisory_condition_number,
     "Condition number from the read-only weighted advisor");
  ro(cls, "advisor_position_weight_scale_current", &R::advisor_position_weight_scale_current,
     "Current advisor position-weight scale");
  ro(cls, "advisor_scale_adapt_active", &R::advisor_scale_adapt_active, "Whether advisor-scale PI updated this solve");
  // Together with binding_score this shows what the layout switcher chose and the score it used,
  // which helps when setting its thresholds in SolverRuntimeConfig.
  ro(cls, "active_task_layout", &R::active_task_layout, "Active TaskLayout selected by the optional auto-switcher");
  ro(cls, "recovery_stage", &R::recovery_stage, "Recovery stage that supplied the accepted velocity");
  ro(cls, "binding_score", &R::binding_score, "Binding score used by the optional auto-switcher");
  // From here on the fields describe the candidate requested by preferred_locked_joint_indices in
  // PositionStepOptions. They are bound on this class, and PositionIKResult inherits them.
  ro(cls, "preferred_lock_attempted", &R::preferred_lock_attempted);
  ro(cls, "preferred_lock_used", &R::preferred_lock_used);
  ro(cls, "preferred_lock_fallback_used", &R::preferred_lock_fallback_used);
  // This is the status of the candidate alone. A candidate can fail while the normal step that
  // follows succeeds, so judge the call by status.
  ro(cls, "preferred_lock_candidate_status", &R::preferred_lock_candidate_status);
  ro(cls, "preferred_lock_candidate_position_error", &R::preferred_lock_candidate_position_error);
  ro(cls, "preferred_lock_candidate_orientation_error", &R::preferred_lock_candidate_orientation_error);
  ro(cls, "preferred_lock_candidate_step_norm", &R::preferred_lock_candidate_step_norm);
  ro(cls, "preferred_lock_candidate_time_ms", &R::preferred_lock_candidate_time_ms);
}

}  // namespace

void bind_config_records(py::module_& m) {
  // The class_ handle is a local and may go at the end of the function: the module's attribute
  // keeps the Python class alive.
  py::class_<BasicSolverConfig> basic(m, "BasicSolverConfig", "Basic configuration for solver");
  basic.def(py::init<>());
  rw(basic, "epsilon", &BasicSolverConfig::epsilon);
  rw(basic, "iteration_limit", &BasicSolverConfig::iteration_limit);
  rw(basic, "regularization", &BasicSolverConfig::regularization);

  py::class_<JointConfiguration> joints(m, "JointConfiguration", "Joint positions container");
  joints.def(py::init<>());
  rw(joints, "positions", &JointConfiguration::positions);
}

void bind_base_results(py::module_& m) {
  // The base goes first, since registering VelocitySolverResult before SolverResult would throw
  // while the module is being imported.
  bind_solver_result(m);
  bind_velocity_result(m);
}

// A flat record without a base class. Its fields are copies, so it stays usable after the result
// is gone. A new diagnostic needs a member in SolveDiagnostics, its copy in make_solve_diagnostics
// and a line here; with the last one missing, Python cannot see it.
void bind_solve_diagnostics(py::module_& m) {
  using D = SolveDiagnostics;
  py::class_<D> cls(m, "SolveDiagnostics", "Bundled diagnostics copied from a single PositionIKResult.");
  pycompat::no_ctor(cls);
  ro(cls, "collision_rejection_count", &D::collision_rejection_count);
  ro(cls, "stall_escape_count", &D::stall_escape_count);
  ro(cls, "condition_number", &D::condition_number);
  // Here too the per-level lists are parallel: entry i of the scales, the fallback flags and the
  // modes belongs to the same level.
  ro(cls, "task_scales", &D::task_scales);
  ro(cls, "task_used_fallback", &D::task_used_fallback);
  ro(cls, "task_modes_effective", &D::task_modes_effective);
  // The result classes have no property of this name, so Python reads it through the diagnostics
  // property of PositionIKResult.
  ro(cls, "any_intervention", &D::any_intervention);
  ro(cls, "weighted_advisory_available", &D::weighted_advisory_available);
  ro(cls, "weighted_fallback_used", &D::weighted_fallback_used);
  ro(cls, "weighted_advisory_v_norm", &D::weighted_advisory_v_norm);
  ro(cls, "weighted_advisory_pos_task_error_norm", &D::weighted_advisory_pos_task_error_norm);
  ro(cls, "weighted_advisory_ori_task_error_norm", &D::weighted_advisory_ori_task_error_norm);
  ro(cls, "weighted_advisory_condition_number", &D::weighted_advisory_condition_number);
  ro(cls, "advisor_position_weight_scale_current", &D::advisor_position_weight_scale_current);
  ro(cls, "advisor_scale_adapt_active", &D::advisor_scale_adapt_active);
  ro(cls, "active_task_layout", &D::active_task_layout);
  ro(cls, "recovery_stage", &D::recovery_stage);
  ro(cls, "binding_score", &D::binding_score);
  // No doc text is given for these fields. Their names match those on VelocitySolverResult, so a
  // rename has to be made in both places for scripts that read either object.
  ro(cls, "preferred_lock_attempted", &D::preferred_lock_attempted);
  ro(cls, "preferred_lock_used", &D::preferred_lock_used);
  ro(cls, "preferred_lock_fallback_used", &D::preferred_lock_fallback_used);
  ro(cls, "preferred_lock_candidate_status", &D::preferred_lock_candidate_status);
  ro(cls, "preferred_lock_candidate_position_error", &D::preferred_lock_candidate_position_error);
  ro(cls, "preferred_lock_candidate_orientation_error", &D::preferred_lock_candidate_orientation_error);
  ro(cls, "preferred_lock_candidate_step_norm", &D::preferred_lock_candidate_step_norm);
  ro(cls, "preferred_lock_candidate_time_ms", &D::preferred_lock_candidate_time_ms);
}

void bind_runtime_config(py::module_& m) {
  using S = SolverRuntimeConfig;
  // A plain bundle of values: setting a field here changes this record and no solver by itself.
  py::class_<S> cls(m, "SolverRuntimeConfig", "Bundled runtime defaults for interactive solver loops.");
  cls.def(py::init<>());
  rw(cls, "damping", &S::damping);
  rw(cls, "position_step_max_steps", &S::position_step_max_steps);
  rw(cls, "adaptive_dt", &S::adaptive_dt);
  rw(cls, "adaptive_dt_max_scale", &S::adaptive_dt_max_scale);
  rw(cls, "adaptive_dt_reference_distance", &S::adaptive_dt_reference_distance);
  rw(cls, "joint_limit_non_worsening_enabled", &S::joint_limit_non_worsening_enabled,
     "Keep active scalar joint-limit slack from decreasing");
  // Slack is the distance left to the limit. With a margin of 0.1 rad and an upper limit of 2.0, a
  // joint at 1.95 has 0.05 left and may not move closer, while one at 1.85 has 0.15 left and is
  // still free to approach.
  rw(cls, "joint_limit_non_worsening_margin", &S::joint_limit_non_worsening_margin,
     "Distance from a finite scalar limit where non-worsening starts");
  // The advisor only reports, in the weighted_advisory_ fields of the result. It is
  // weighted_fallback_enabled below that lets a weighted candidate become the answer, and then
  // only where the prioritized solve did not succeed.
  rw(cls, "weighted_advisor_enabled", &S::weighted_advisor_enabled,
     "Enable constrained weighted-advisor diagnostics without changing the prioritized solver output");
  rw(cls, "weighted_fallback_enabled", &S::weighted_fallback_enabled,
     "Allow a feasible constrained weighted candidate to replace a non-success prioritized solve");
  // The two multipliers act on the advisor's objective only, so changing them does not reweight
  // the tasks of the prioritized solve.
  rw(cls, "advisor_position_weight_scale", &S::advisor_position_weight_scale,
     "Diagnostic advisor-only multiplier for FRAME_POSITION objective weights");
  rw(cls, "advisor_orientation_weight_scale", &S::advisor_orientation_weight_scale,
     "Diagnostic advisor-only multiplier for FRAME_ORIENTATION objective weights");
  rw(cls, "enable_advisor_scale_adapt", &S::enable_advisor_scale_adapt,
     "Enable default-off advisor-scale PI adaptation for experiments");
  rw(cls, "advisor_scale_adapt_ki", &S::advisor_scale_adapt_ki);
  rw(cls, "advisor_scale_adapt_target_ratio", &S::advisor_scale_adapt_target_ratio);
  rw(cls, "advisor_scale_min", &S::advisor_scale_min);
  rw(cls, "advisor_scale_max", &S::advisor_scale_max);
  rw(cls, "advisor_scale_epoch_s", &S::advisor_scale_epoch_s);
  // The switcher keeps state from one solve to the next, so the layout of a solve can depend on
  // those before it, and a single solve repeated alone need not show the same layout.
  rw(cls, "enable_auto_task_layout", &S::enable_auto_task_layout,
     "Enable opt-in stateful PoseTaskGroup merged/split layout switching at solve boundaries");
  rw(cls, "auto_layout_binding_threshold_high", &S::auto_layout_binding_threshold_high);
  rw(cls, "auto_layout_binding_threshold_low", &S::auto_layout_binding_threshold_low);
  rw(cls, "auto_layout_cooldown_ticks", &S::auto_layout_cooldown_ticks);
}

// Strict order: importers see the records registered in this order, and later records use
// earlier ones in their signatures.
void bind_records(py::module_& m) {
  bind_config_records(m);
  // Must come before bind_position_result, whose class derives from VelocitySolverResult.
  bind_base_results(m);
  // Must come before the position options, which expose the torso record as a property. Unlike a
  // missing base class, a type missing here would not stop the import, but the generated signature
  // would show its C++ name.
  bind_torso_options(m);
  bind_position_options(m);
  bind_task_target(m);
  bind_solve_diagnostics(m);
  bind_runtime_config(m);
  // Comes after both things it needs: the base class from bind_base_results and SolveDiagnostics,
  // which its diagnostics property hands out.
  bind_position_result(m);
}

}  // namespace soravel::python
