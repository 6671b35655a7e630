// AccelerationSolveOptions and VelocityCollisionLiftOptions: the per-call options of the acceleration solves (step 5 of
// bind_acceleration_solver). The setters check types only; every value test is the solve's.
#include "acceleration.h"

#include <string>

namespace soravel::python {
namespace {

// Appended to the docstring of every list of records.
const std::string kItemListDoc =
    " Each read makes a new list whose items are the stored records: a write into an item changes the "
    "options, an append to the list is lost; assign a list to replace them all.";

}  // namespace

// Plain and nested values go through value_field, lists of records through item_list; the choice
// decides whether Python gets a copy or the stored element. pybind11 builds signatures while a
// property is defined, so a record type registered after this step would appear there under its
// C++ name.
void bind_acceleration_options(py::module_& m) {
  using R = AccelerationSolveOptions;
  auto cls = value_record<R>(m, "AccelerationSolveOptions");
  // pybind11 converts the argument before the setter body runs, so a value of the wrong type
  // raises TypeError and leaves the earlier limits in place.
  value_field(cls, "acceleration_limits_override", &R::acceleration_limits_override,
              "Per-joint acceleration limits (size nv) used instead of the model's (RobotModel."
              "set_acceleration_limits); None (the default) uses the model's. A read is a copy.");
  value_field(cls, "apply_velocity_limits", &R::apply_velocity_limits,
              "The joint state box includes the model's velocity limits (default True).");
  value_field(cls, "apply_position_limits", &R::apply_position_limits,
              "The joint state box includes the model's position limits, braking before them (default True).");
  value_field(cls, "allow_state_box_task_fallback", &R::allow_state_box_task_fallback,
              "Allow an explicit MIN_ERROR fallback when the compatible state box requires nonzero braking "
              "acceleration.");
  value_field(cls, "collect_task_diagnostics", &R::collect_task_diagnostics,
              "Retain rich per-task acceleration diagnostics. Disable in latency-sensitive loops that only "
              "require scales and errors.");
  // A chained write such as options.generalized_acceleration_allocation.metric_diagonal = d sets
  // the field of a temporary copy and is lost. While the field is None there is no record to read,
  // so a new one has to be assigned.
  value_field(cls, "generalized_acceleration_allocation", &R::generalized_acceleration_allocation,
              "Diagonal allocation metric and reference acceleration of the objective transform; None (the "
              "default) solves without it. A copy: changing the record read here changes nothing; read it, "
              "change it and assign it back.");
  value_field(cls, "effort_constraints", &R::effort_constraints,
              "Effort limits on the predicted torques M(q) ddq + h(q, dq): EffortConstraintOptions() uses the "
              "URDF's; None (the default) sets none. A copy: changing the record read here changes nothing; read "
              "it, change it and assign it back.");
  // kItemListDoc is a std::string, so the sum is one as well; that is why item_list takes a string
  // where value_field takes a plain pointer. pybind11 copies the text, so the temporary need not
  // outlive the call.
  item_list(cls, "affine_constraints", &R::affine_constraints,
            "Bounded rows lower <= A ddq + bias <= upper on the joint acceleration." + kItemListDoc);
  item_list(cls, "frozen_next_velocity_constraints", &R::frozen_next_velocity_constraints,
            "Bounded rows on the joint velocity at the end of the step." + kItemListDoc);
  // After a new list is assigned, items from an earlier read stay usable but are detached: writing
  // to them no longer reaches the options.
  item_list(cls, "task_acceleration_bounds", &R::task_acceleration_bounds,
            "Hard bounds on the acceleration of named tasks." + kItemListDoc);
  item_list(cls, "centroidal_momentum_rate_objectives", &R::centroidal_momentum_rate_objectives,
            "Soft objectives on the centroidal momentum rate." + kItemListDoc);
  item_list(cls, "centroidal_momentum_rate_bounds", &R::centroidal_momentum_rate_bounds,
            "Hard bounds on selected axes of the centroidal momentum rate." + kItemListDoc);
  // Rows add up over the list: two POINT_CONTACT entries and one RIGID_CONTACT give 2 * 3 + 6 = 12
  // rows.
  item_list(cls, "contact_acceleration_constraints", &R::contact_acceleration_constraints,
            "Frames held still: a POINT_CONTACT holds the frame's origin (3 rows), a RIGID_CONTACT the whole "
            "frame (6 rows)." + kItemListDoc);
  // The items refer to stored records, but their `definition` and `policy` are read as copies.
  // Writing tight_point_constraints[0].source_id reaches the options, while
  // tight_point_constraints[0].policy.rate_limits = v does not; assign the changed policy back to
  // the item.
  item_list(cls, "tight_point_constraints", &R::tight_point_constraints,
            "A frame's origin held at a point." + kItemListDoc);
  item_list(cls, "tight_frame_pose_constraints", &R::tight_frame_pose_constraints,
            "A frame held at a pose." + kItemListDoc);
  item_list(cls, "relative_pose_constraints", &R::relative_pose_constraints,
            "One frame's pose seen from another held within bounds." + kItemListDoc);
  item_list(cls, "torso_pose_bound_constraints", &R::torso_pose_bound_constraints,
            "A frame's pose held within bounds around a reference pose." + kItemListDoc);
  item_list(cls, "com_support_polygon_constraints", &R::com_support_polygon_constraints,
            "The centre of mass kept over a support polygon." + kItemListDoc);
  // For example, c = 0.02, c' = 0.1 and omega = 4 put the point at 0.02 + 0.1 / 4 = 0.045, which
  // is what must lie inside the polygon.
  item_list(cls, "capture_point_constraints", &R::capture_point_constraints,
            "The capture point c + c'/omega kept inside a support polygon." + kItemListDoc);
  item_list(cls, "zmp_constraints", &R::zmp_constraints,
            "The zero-moment point of the step kept inside a support polygon." + kItemListDoc);
  // This and the next two lists fix different quantities. A joint moving at 0.5 keeps 0.5 when
  // listed here; listed in zero_next_velocity_joint_indices, with a constant acceleration over a
  // step of 0.01, it needs -0.5 / 0.01 = -50. Appending to a list that was read changes only the
  // copy.
  value_field(cls, "zero_acceleration_joint_indices", &R::zero_acceleration_joint_indices,
              "Velocity indices whose acceleration is zero: they keep their velocity. A read is a new list.");
  value_field(cls, "zero_next_velocity_joint_indices", &R::zero_next_velocity_joint_indices,
              "Velocity indices whose velocity is zero at the end of the step. A read is a new list.");
  value_field(cls, "fixed_current_position_joint_indices", &R::fixed_current_position_joint_indices,
              "Velocity indices whose position at the end of the step is the current one. A read is a new list.");

  auto lift = value_record<VelocityCollisionLiftOptions>(m, "VelocityCollisionLiftOptions");
  // value_field has no range test, so the setter does not hold the number to the range given in
  // the docstring.
  value_field(lift, "validation_substeps", &VelocityCollisionLiftOptions::validation_substeps,
              "Equally spaced samples of the accepted step checked with the kinematics solver's distances, 1 to "
              "1024 (default 1; 8 suit control rates of 100 to 1000 Hz).");
}

}  // namespace soravel::python
