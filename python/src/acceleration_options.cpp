// AccelerationSolveOptions and VelocityCollisionLiftOptions: the per-call options of the acceleration solves (step 5 of
// bind_acceleration_solver). The setters check types only; every value test is the solve's.
#include "acceleration.h"

namespace soravel::python {

void bind_acceleration_options(py::module_& m) {
  using R = AccelerationSolveOptions;
  auto cls = value_record<R>(m, "AccelerationSolveOptions");
  value_field(cls, "acceleration_limits_override", &R::acceleration_limits_override);
  value_field(cls, "apply_velocity_limits", &R::apply_velocity_limits);
  value_field(cls, "apply_position_limits", &R::apply_position_limits);
  value_field(cls, "allow_state_box_task_fallback", &R::allow_state_box_task_fallback,
              "Allow an explicit MIN_ERROR fallback when the compatible state box requires nonzero braking "
              "acceleration.");
  value_field(cls, "collect_task_diagnostics", &R::collect_task_diagnostics,
              "Retain rich per-task acceleration diagnostics. Disable in latency-sensitive loops that only "
              "require scales and errors.");
  value_field(cls, "generalized_acceleration_allocation", &R::generalized_acceleration_allocation,
              kNestedRecordCopyDoc);
  value_field(cls, "effort_constraints", &R::effort_constraints, kNestedRecordCopyDoc);
  item_list(cls, "affine_constraints", &R::affine_constraints);
  item_list(cls, "frozen_next_velocity_constraints", &R::frozen_next_velocity_constraints);
  item_list(cls, "task_acceleration_bounds", &R::task_acceleration_bounds);
  item_list(cls, "centroidal_momentum_rate_objectives", &R::centroidal_momentum_rate_objectives);
  item_list(cls, "centroidal_momentum_rate_bounds", &R::centroidal_momentum_rate_bounds);
  item_list(cls, "contact_acceleration_constraints", &R::contact_acceleration_constraints);
  item_list(cls, "tight_point_constraints", &R::tight_point_constraints);
  item_list(cls, "tight_frame_pose_constraints", &R::tight_frame_pose_constraints);
  item_list(cls, "relative_pose_constraints", &R::relative_pose_constraints);
  item_list(cls, "torso_pose_bound_constraints", &R::torso_pose_bound_constraints);
  item_list(cls, "com_support_polygon_constraints", &R::com_support_polygon_constraints);
  item_list(cls, "capture_point_constraints", &R::capture_point_constraints);
  item_list(cls, "zmp_constraints", &R::zmp_constraints);
  value_field(cls, "zero_acceleration_joint_indices", &R::zero_acceleration_joint_indices);
  value_field(cls, "zero_next_velocity_joint_indices", &R::zero_next_velocity_joint_indices);
  value_field(cls, "fixed_current_position_joint_indices", &R::fixed_current_position_joint_indices);

  auto lift = value_record<VelocityCollisionLiftOptions>(m, "VelocityCollisionLiftOptions");
  value_field(lift, "validation_substeps", &VelocityCollisionLiftOptions::validation_substeps);
}

}  // namespace soravel::python
