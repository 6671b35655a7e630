// The acceleration solver's output records (step 8 of bind_acceleration_solver): no constructor,
// read-only properties. Arrays, lists and the allocation record are copies on every read; the
// lists of diagnostics records are items that refer into the result and keep it alive.
#include "acceleration.h"

namespace soravel::python {
namespace {

// Publishes the solver's output types to Python as read-only classes, each built from pointers to
// members of the core record. bind_acceleration_results is the one way in: it registers the small
// diagnostics records first, then the result whose lists carry such records, then the capability
// flags. output_record opens a class and closes its constructor, and bind_point_diagnostics serves
// the two balance records that differ in a single field. No state is kept between these calls, and
// a member added to a core record stays invisible to Python until it gets its own line here.
template <typename T>
py::class_<T> output_record(py::module_& m, const char* name) {
  py::class_<T> cls(m, name);
  pycompat::no_ctor(cls);
  // py::class_ is a counted handle on the Python type, so returning it by value is cheap, and
  // fields added through the returned handle land on the type the module already holds.
  return cls;
}

// Works through member names rather than a common base: R must have the five members named below,
// which the compiler checks when the template is instantiated. The one field that differs comes in
// as a pointer to a double member together with its Python name, so a record whose extra field has
// another type does not fit.
template <typename R>
void bind_point_diagnostics(py::module_& m, const char* name, double R::*fifth, const char* fifth_name) {
  auto cls = output_record<R>(m, name);
  output_field(cls, "source_id", &R::source_id);
  output_field(cls, "predicted_point_xy", &R::predicted_point_xy);
  output_field(cls, "half_plane_slacks", &R::half_plane_slacks);
  output_field(cls, "min_slack", &R::min_slack);
  // Sits between min_slack and postvalidated. For the capture point record the order is therefore
  // source_id, predicted_point_xy, half_plane_slacks, min_slack, frozen_omega, postvalidated; the
  // ZMP record has force_z in that place.
  output_field(cls, fifth_name, fifth);
  output_field(cls, "postvalidated", &R::postvalidated);
}

void bind_result(py::module_& m) {
  using R = AccelerationSolverResult;
  // Naming SolverResult as the base lets Python read status, status_message and
  // computation_time_ms, none of which is registered below. pybind11 looks the base up at this
  // point and throws if it is unknown, which would fail the import, so SolverResult has to be
  // registered in an earlier step.
  py::class_<R, SolverResult> cls(
      m, "AccelerationSolverResult",
      "Result of AccelerationSolver.solve and solve_with_velocity_collision: status and status_message first, "
      "then the step (joint_accelerations) and the state at its end (q_solution, joint_velocities_next), the "
      "limits and efforts that bound it and the diagnostics of its tasks, balance rows and collision rows");
  // output_record cannot serve here because it creates a class without a base or a docstring, so
  // the constructor is closed by hand.
  pycompat::no_ctor(cls);
  // The three partial times follow one another within a solve: with 0.3 before the backend, 1.1 in
  // it and 0.2 after it, computation_time_ms should come to about 1.6.
  output_field(cls, "preprocessing_time_ms", &R::preprocessing_time_ms,
               "Milliseconds from the start of the solve to the backend call");
  output_field(cls, "backend_computation_time_ms", &R::backend_computation_time_ms,
               "Milliseconds of the backend call");
  output_field(cls, "postprocessing_time_ms", &R::postprocessing_time_ms,
               "Milliseconds from the backend's return to the end of the solve (computation_time_ms covers the whole solve)");
  // A failed solve leaves this array and the two state arrays after it empty, which is not the
  // same as a zero step. A control loop that feeds them back has to look at status first.
  output_field(cls, "joint_accelerations", &R::joint_accelerations,
               "The joint accelerations of the step (size nv; empty when the solve failed)");
  // Worked for one joint: dq = 0.5, ddq = 2.0 and dt = 0.01 give 0.5 + 0.01 * 2.0 = 0.52.
  output_field(cls, "joint_velocities_next", &R::joint_velocities_next,
               "The joint velocities at the end of the step, dq + dt ddq: the next cycle's dq (empty when the solve failed)");
  output_field(cls, "q_solution", &R::q_solution,
               "The configuration at the end of the step: the next cycle's q (empty when the solve failed)");
  output_field(cls, "acceleration_limits_applied", &R::acceleration_limits_applied,
               "True when joint acceleration limits bounded the step");
  output_field(cls, "state_box_task_fallback_applied", &R::state_box_task_fallback_applied,
               "True when the state forced braking and a task whose scale found no fit took its least error instead (allow_state_box_task_fallback)");
  // The saturation lists hold velocity indices, so an entry i points straight at
  // joint_accelerations[i]. Every read builds a new list; code that loops over one should keep it
  // in a local variable.
  output_field(cls, "saturated_acceleration_indices", &R::saturated_acceleration_indices,
               "Velocity indices whose acceleration sits on a bound set by its acceleration limit");
  // A velocity limit acts on the acceleration through the step length: with a limit of 1.0, dq =
  // 0.98 and dt = 0.01, the next velocity stays within it only while ddq is at most (1.0 - 0.98) /
  // 0.01 = 2.0.
  output_field(cls, "saturated_velocity_indices", &R::saturated_velocity_indices,
               "Velocity indices whose acceleration sits on a bound set by its velocity limit");
  output_field(cls, "saturated_position_indices", &R::saturated_position_indices,
               "Velocity indices whose acceleration sits on a bound set by its position limits (braking before them)");
  // Empty rather than zero when effort constraints are off, so check its length before indexing it
  // with a velocity index.
  output_field(cls, "predicted_torques", &R::predicted_torques,
               "The inverse-dynamics torques M(q) ddq + h(q, dq) of the step (effort constraints on; else empty)");
  output_field(cls, "effort_limits_applied", &R::effort_limits_applied,
               "True when effort constraints bounded the step");
  output_field(cls, "saturated_effort_indices", &R::saturated_effort_indices,
               "Velocity indices whose predicted torque lies on its limit");
  // Bound with output_items, unlike the plain fields. Since an item keeps its result alive,
  // storing a single record from each cycle also keeps every array of that cycle's result in
  // memory.
  output_items(cls, "task_diagnostics", &R::task_diagnostics,
               "One AccelerationTaskDiagnostics per task (collect_task_diagnostics); items refer into this result");
  // A single record and not a list, hence output_field: two reads give two separate objects. It is
  // there even when no allocation was requested, so applied has to be read before its other fields
  // mean anything.
  output_field(cls, "allocation_diagnostics", &R::allocation_diagnostics,
               "The allocation transform as used (applied False without generalized_acceleration_allocation); a copy");
  output_items(cls, "centroidal_momentum_rate_diagnostics", &R::centroidal_momentum_rate_diagnostics,
               "One record per centroidal momentum-rate objective; items refer into this result");
  output_items(cls, "capture_point_diagnostics", &R::capture_point_diagnostics,
               "One record per capture point constraint (predicted point, slacks, frozen_omega, postvalidated); items refer into this result");
  output_items(cls, "zmp_diagnostics", &R::zmp_diagnostics,
               "One record per ZMP constraint (predicted point, slacks, force_z, postvalidated); items refer into this result");
  // The fields from here to collision_lift_row_exact_queries belong to
  // solve_with_velocity_collision. The native_ fields further down describe a different mechanism,
  // and neither group stands in for the other.
  output_field(cls, "velocity_collision_lift_applied", &R::velocity_collision_lift_applied,
               "True when solve_with_velocity_collision lifted collision rows onto the step");
  // Speaks for the end of the step alone. A pair that dips under its floor midway and recovers can
  // leave this true while collision_step_certified is false.
  output_field(cls, "collision_endpoint_validated", &R::collision_endpoint_validated,
               "True when the lift's validation found every pair above its floor at the end of the step");
  output_field(cls, "collision_step_certified", &R::collision_step_certified,
               "True when the lift's validation certified every sample of the step");
  output_field(cls, "collision_validation_samples", &R::collision_validation_samples,
               "Samples of the step the lift validated");
  output_field(cls, "collision_validation_allowed_pairs", &R::collision_validation_allowed_pairs,
               "Collision pairs the lift's validation considered");
  // Counts checks and not pairs: 10 pairs, each checked at 4 samples, make 40.
  output_field(cls, "collision_validation_pairs_checked", &R::collision_validation_pairs_checked,
               "Pair checks the lift's validation made over all samples");
  // The total of the two counters that follow: 3 queries at the start state and 12 at the samples
  // give 15.
  output_field(cls, "collision_validation_exact_queries", &R::collision_validation_exact_queries,
               "Exact distance queries of the lift's validation (initial and samples)");
  output_field(cls, "collision_validation_initial_exact_queries", &R::collision_validation_initial_exact_queries,
               "Exact distance queries of the lift's validation at the start state");
  output_field(cls, "collision_validation_sample_exact_queries", &R::collision_validation_sample_exact_queries,
               "Exact distance queries of the lift's validation at the samples");
  output_field(cls, "collision_validation_conservative_checks", &R::collision_validation_conservative_checks,
               "Pair checks the lift's validation settled by a bound, without a query");
  output_field(cls, "collision_validation_conservative_certified_pairs", &R::collision_validation_conservative_certified_pairs,
               "Pairs a conservative bound settled without an exact query");
  output_field(cls, "collision_validation_kinematics_updates", &R::collision_validation_kinematics_updates,
               "Kinematics updates the lift's validation made");
  output_field(cls, "collision_validation_geometry_updates", &R::collision_validation_geometry_updates,
               "Geometry placement updates the lift's validation made");
  output_field(cls, "collision_validation_initial_certificate_reused", &R::collision_validation_initial_certificate_reused,
               "True when the start state's distances came from the kinematics solver's last certificate");
  output_field(cls, "collision_lift_pairs_considered", &R::collision_lift_pairs_considered,
               "Collision pairs the lift considered for rows");
  // A part of collision_lift_pairs_considered: with 12 pairs considered and 3 here, 9 were looked
  // at and got no row.
  output_field(cls, "collision_lift_row_pairs", &R::collision_lift_row_pairs,
               "Collision pairs that got a lifted row");
  output_field(cls, "collision_lift_row_exact_queries", &R::collision_lift_row_exact_queries,
               "Exact distance queries the lift's row build made");
  output_field(cls, "native_collision_constraint_applied", &R::native_collision_constraint_applied,
               "True when the native collision constraint (configure_collision_constraint) bounded the step");
  output_items(cls, "native_collision_diagnostics", &R::native_collision_diagnostics,
               "One record per native collision pair; items refer into this result");
  output_field(cls, "native_collision_pair_evaluations", &R::native_collision_pair_evaluations,
               "Pair evaluations of the native collision certificate");
  output_field(cls, "native_collision_path_visited_nodes", &R::native_collision_path_visited_nodes,
               "Path nodes the native collision certificate visited");
  output_field(cls, "native_collision_certified_intervals", &R::native_collision_certified_intervals,
               "Step intervals the native collision certificate certified");
}

// These flags reach Python through the static AccelerationSolver.capabilities, so a caller can
// read them before it has a robot or a solver.
void bind_capabilities(py::module_& m) {
  using R = AccelerationSolverCapabilities;
  auto cls = output_record<R>(m, "AccelerationSolverCapabilities");
  output_field(cls, "supports_fixed_base_scalar_joints", &R::supports_fixed_base_scalar_joints);
  output_field(cls, "supports_floating_base", &R::supports_floating_base);
  output_field(cls, "supports_scale_elastic", &R::supports_scale_elastic);
  output_field(cls, "supports_collision_constraints", &R::supports_collision_constraints);
  // Narrower than general collision support: it stands for the native constraint, which takes
  // sphere-sphere pairs on a fixed-base robot with prismatic joints only. For revolute joints the
  // flag to read is supports_velocity_collision_lift.
  output_field(cls, "supports_analytic_sphere_collision_constraints",
               &R::supports_analytic_sphere_collision_constraints);
  output_field(cls, "supports_effort_constraints", &R::supports_effort_constraints);
  output_field(cls, "supports_fixed_base_contact_kinematics", &R::supports_fixed_base_contact_kinematics);
  output_field(cls, "supports_tight_point_constraints", &R::supports_tight_point_constraints);
  output_field(cls, "supports_tight_frame_pose_constraints", &R::supports_tight_frame_pose_constraints);
  output_field(cls, "supports_relative_pose_constraints", &R::supports_relative_pose_constraints);
  output_field(cls, "supports_torso_pose_bound_constraints", &R::supports_torso_pose_bound_constraints);
  output_field(cls, "supports_com_support_polygon_constraints", &R::supports_com_support_polygon_constraints);
  output_field(cls, "supports_fixed_base_capture_point_constraints",
               &R::supports_fixed_base_capture_point_constraints);
  output_field(cls, "supports_fixed_base_zmp_constraints", &R::supports_fixed_base_zmp_constraints);
  output_field(cls, "supports_fixed_base_centroidal_momentum_rate_objective",
               &R::supports_fixed_base_centroidal_momentum_rate_objective);
  output_field(cls, "supports_fixed_base_centroidal_momentum_rate_bounds",
               &R::supports_fixed_base_centroidal_momentum_rate_bounds);
  output_field(cls, "supports_floating_base_centroidal_momentum_rate",
               &R::supports_floating_base_centroidal_momentum_rate);
  output_field(cls, "supports_velocity_collision_lift", &R::supports_velocity_collision_lift);
  output_field(cls, "supports_dynamic_contact", &R::supports_dynamic_contact);
  output_field(cls, "supports_dynamic_balance", &R::supports_dynamic_balance);
}

}  // namespace

// Each block has its own scope so that R and cls can be reused for the next record without
// clashing. Inside a block R must match the type given to output_record, as both the class and the
// member pointers depend on it.
void bind_acceleration_results(py::module_& m) {
  {
    using R = AccelerationTaskDiagnostics;
    auto cls = output_record<R>(m, "AccelerationTaskDiagnostics");
    output_field(cls, "task_name", &R::task_name);
    output_field(cls, "reference_acceleration", &R::reference_acceleration);
    output_field(cls, "jacobian_bias", &R::jacobian_bias);
    output_field(cls, "achieved_acceleration", &R::achieved_acceleration);
    output_field(cls, "residual", &R::residual);
    output_field(cls, "scale", &R::scale);
    output_field(cls, "effective_mode", &R::effective_mode);
    output_field(cls, "used_min_error_fallback", &R::used_min_error_fallback);
  }
  {
    using R = AccelerationAllocationDiagnostics;
    auto cls = output_record<R>(m, "AccelerationAllocationDiagnostics");
    output_field(cls, "applied", &R::applied);
    output_field(cls, "physical_metric_diagonal", &R::physical_metric_diagonal);
    output_field(cls, "reference_acceleration", &R::reference_acceleration);
    output_field(cls, "weighted_physical_residual", &R::weighted_physical_residual);
    output_field(cls, "objective_value", &R::objective_value);
  }
  {
    using R = CentroidalMomentumRateDiagnostics;
    // Shares residual, scale, effective_mode and used_min_error_fallback by name with
    // AccelerationTaskDiagnostics, so Python code can handle both kinds of record alike; a rename
    // in one block breaks that unless the other follows.
    auto cls = output_record<R>(m, "CentroidalMomentumRateDiagnostics");
    output_field(cls, "source_id", &R::source_id);
    output_field(cls, "target_momentum", &R::target_momentum);
    output_field(cls, "reference_momentum_rate", &R::reference_momentum_rate);
    output_field(cls, "current_momentum", &R::current_momentum);
    output_field(cls, "bias_momentum_rate", &R::bias_momentum_rate);
    output_field(cls, "achieved_momentum_rate", &R::achieved_momentum_rate);
    output_field(cls, "residual", &R::residual);
    output_field(cls, "selected_axes", &R::selected_axes);
    output_field(cls, "scale", &R::scale);
    output_field(cls, "effective_mode", &R::effective_mode);
    output_field(cls, "used_min_error_fallback", &R::used_min_error_fallback);
  }
  // The record type is spelled out instead of deduced from the member pointer: for a member
  // inherited from a base, the pointer's type names the base, and deduction would then register
  // the wrong class.
  bind_point_diagnostics<CapturePointAccelerationDiagnostics>(
      m, "CapturePointAccelerationDiagnostics", &CapturePointAccelerationDiagnostics::frozen_omega, "frozen_omega");
  bind_point_diagnostics<ZmpAccelerationDiagnostics>(m, "ZmpAccelerationDiagnostics",
                                                     &ZmpAccelerationDiagnostics::force_z, "force_z");
  {
    using R = AccelerationAnalyticCollisionPairDiagnostics;
    auto cls = output_record<R>(m, "AccelerationAnalyticCollisionPairDiagnostics");
    output_field(cls, "pair_index", &R::pair_index);
    output_field(cls, "pair_key", &R::pair_key);
    output_field(cls, "object_a", &R::object_a);
    output_field(cls, "object_b", &R::object_b);
    output_field(cls, "regime", &R::regime);
    output_field(cls, "minimum_distance", &R::minimum_distance);
    output_field(cls, "current_signed_distance", &R::current_signed_distance);
    // Distances come as bounds, and the lower one is what to hold against minimum_distance: a
    // lower bound of 0.021 clears a floor of 0.020, while an upper bound of 0.021 proves nothing.
    output_field(cls, "current_signed_distance_lower_bound", &R::current_signed_distance_lower_bound);
    output_field(cls, "current_signed_distance_upper_bound", &R::current_signed_distance_upper_bound);
    output_field(cls, "current_rate_lower_bound", &R::current_rate_lower_bound);
    output_field(cls, "current_rate_upper_bound", &R::current_rate_upper_bound);
    output_field(cls, "endpoint_signed_distance_lower_bound", &R::endpoint_signed_distance_lower_bound);
    output_field(cls, "lowest_path_signed_distance_lower_bound", &R::lowest_path_signed_distance_lower_bound);
    output_field(cls, "state_rate_shaping_active", &R::state_rate_shaping_active);
    output_field(cls, "braking_witness_required", &R::braking_witness_required);
    output_field(cls, "step_certified", &R::step_certified);
  }
  // The diagnostics classes are in place by now. pybind11 looks up an element's class only on
  // conversion, so a record left unregistered would not stop the import but raise a TypeError when
  // Python reads the list.
  bind_result(m);
  bind_capabilities(m);
}

}  // namespace soravel::python
