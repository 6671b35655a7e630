// The acceleration solver's enums and its row-form, geometric, collision-policy and task
// reference records (steps 2, 3, 4, 6 and 7 of bind_acceleration_solver).
#include "acceleration.h"

namespace soravel::python {

// Python names are listed by hand, so a new C++ enumerator has to be added here as well. The
// policy records have outside_policy fields, whose enums must be registered before Python reads or
// sets them.
void bind_acceleration_enums(py::module_& m) {
  pycompat::register_enum<ComSupportPolygonOutsidePolicy>(
      m, "ComSupportPolygonOutsidePolicy", nullptr,
      {{"REJECT", ComSupportPolygonOutsidePolicy::REJECT},
       {"RECOVER_NON_WORSENING", ComSupportPolygonOutsidePolicy::RECOVER_NON_WORSENING}});
  // The same two names as above, but a separate C++ type with its own Python class, so the two
  // policies are not interchangeable.
  pycompat::register_enum<CollisionConstraintOutsidePolicy>(
      m, "CollisionConstraintOutsidePolicy", nullptr,
      {{"REJECT", CollisionConstraintOutsidePolicy::REJECT},
       {"RECOVER_NON_WORSENING", CollisionConstraintOutsidePolicy::RECOVER_NON_WORSENING}});
  pycompat::register_enum<AccelerationCollisionRegime>(
      m, "AccelerationCollisionRegime", nullptr,
      {{"UNKNOWN", AccelerationCollisionRegime::UNKNOWN},
       {"STRICT_INTERIOR", AccelerationCollisionRegime::STRICT_INTERIOR},
       {"EXACT_FLOOR", AccelerationCollisionRegime::EXACT_FLOOR},
       {"BELOW_LIMIT_RECOVERY", AccelerationCollisionRegime::BELOW_LIMIT_RECOVERY}});
}

namespace {

// The seven fields shared by the affine and the frozen next-velocity rows.
template <typename R>
void bind_affine_rows(py::module_& m, const char* name) {
  // R must have all seven members under these names or the instantiation does not compile. A field
  // added here therefore has to exist in both record types.
  auto cls = value_record<R>(m, name);
  value_field(cls, "source_id", &R::source_id);
  // One matrix row bounds one combination of the unknowns. With the row [1, 0], a bias of 0.5 and
  // an upper bound of 2, the first unknown may be at most 1.5. A read gives a new array, so
  // writing one element of it does not change the record; assign the whole matrix.
  value_field(cls, "coefficient_matrix", &R::coefficient_matrix);
  value_field(cls, "affine_bias", &R::affine_bias);
  // Each setter writes its own field and compares it with no other, so the matrix, bounds and
  // flags may differ in length while Python fills the record.
  value_field(cls, "lower_bounds", &R::lower_bounds);
  value_field(cls, "upper_bounds", &R::upper_bounds);
  value_field(cls, "lower_bound_active", &R::lower_bound_active);
  value_field(cls, "upper_bound_active", &R::upper_bound_active);
}

// source_id, definition and policy: the point and pose families.
template <typename R>
void bind_geometric_constraint(py::module_& m, const char* name) {
  // Serves the records made of exactly a source, a definition and a policy. The capture-point and
  // ZMP records are bound by hand because they have a number of their own, omega or fz_min, in
  // place of a policy.
  auto cls = value_record<R>(m, name);
  value_field(cls, "source_id", &R::source_id);
  value_field(cls, "definition", &R::definition, kNestedRecordCopyDoc);
  value_field(cls, "policy", &R::policy, kNestedRecordCopyDoc);
}

}  // namespace

void bind_row_form_records(py::module_& m) {
  bind_affine_rows<AffineAccelerationConstraint>(m, "AffineAccelerationConstraint");
  bind_affine_rows<FrozenNextVelocityConstraint>(m, "FrozenNextVelocityConstraint");
  {
    using R = TaskAccelerationBounds;
    // The rows are found through the task's name, so unlike the affine records this one has no
    // coefficient matrix and no bias.
    auto cls = value_record<R>(m, "TaskAccelerationBounds");
    value_field(cls, "source_id", &R::source_id);
    value_field(cls, "task_name", &R::task_name);
    value_field(cls, "lower_bounds", &R::lower_bounds);
    value_field(cls, "upper_bounds", &R::upper_bounds);
    value_field(cls, "lower_bound_active", &R::lower_bound_active);
    value_field(cls, "upper_bound_active", &R::upper_bound_active);
  }
  {
    using R = CentroidalMomentumRateObjective;
    // Only Ag*ddq depends on the unknown acceleration; dAg*dq is fixed by the current state and
    // acts as an offset.
    auto cls = value_record<R>(m, "CentroidalMomentumRateObjective",
                               "Fixed-base physical hdot objective: Ag*ddq + dAg*dq.");
    value_field(cls, "source_id", &R::source_id);
    value_field(cls, "h_target", &R::h_target);
    value_field(cls, "hdot_feedforward", &R::hdot_feedforward);
    value_field(cls, "proportional_gain", &R::proportional_gain);
    value_field(cls, "axis_mask", &R::axis_mask);
    value_field(cls, "priority", &R::priority);
    value_field(cls, "solve_mode", &R::solve_mode);
    value_field(cls, "allow_min_error_fallback", &R::allow_min_error_fallback);
  }
  {
    using R = CentroidalMomentumRateBounds;
    // The bounds apply to the whole rate, offset included: if dAg*dq is 3 on an axis and the upper
    // bound is 5, Ag*ddq may be at most 2 there.
    auto cls = value_record<R>(m, "CentroidalMomentumRateBounds",
                               "Selected-axis hard bounds on physical centroidal momentum rate.");
    value_field(cls, "source_id", &R::source_id);
    value_field(cls, "lower_bounds", &R::lower_bounds);
    value_field(cls, "upper_bounds", &R::upper_bounds);
    value_field(cls, "axis_mask", &R::axis_mask);
    value_field(cls, "lower_bound_active", &R::lower_bound_active);
    value_field(cls, "upper_bound_active", &R::upper_bound_active);
  }
  {
    using R = GeneralizedAccelerationAllocation;
    // Only the diagonal of the metric is stored. AccelerationSolveOptions holds this record as an
    // optional value, so assigning one turns the transform on and None turns it off.
    auto cls = value_record<R>(m, "GeneralizedAccelerationAllocation");
    value_field(cls, "metric_diagonal", &R::metric_diagonal);
    value_field(cls, "reference_acceleration", &R::reference_acceleration);
  }
  {
    using R = EffortConstraintOptions;
    // None has a different meaning at each level: limits_override = None falls back to the URDF's
    // limits, while effort_constraints = None in the solve options sets no effort limits at all.
    auto cls = value_record<R>(m, "EffortConstraintOptions");
    value_field(cls, "limits_override", &R::limits_override,
                "Per-joint torque limits (size nv) used instead of the URDF's effort limits; None (the default) "
                "uses the URDF's. A read is a copy.");
    // With a limit of 50 and a margin of 0.2 the torque is bounded by 0.8 * 50 = 40. A margin of 1
    // would leave a bound of zero, which is why the range excludes it.
    value_field(cls, "margin_fraction", &R::margin_fraction,
                "Share of each limit kept in reserve, in [0, 1): the rows bound the torques by (1 - margin) times "
                "the limits (default 0).");
  }
  {
    using R = ContactAccelerationConstraint;
    auto cls = value_record<R>(m, "ContactAccelerationConstraint");
    value_field(cls, "source_id", &R::source_id);
    value_field(cls, "frame_name", &R::frame_name);
    value_field(cls, "type", &R::type);
  }
}

void bind_geometric_records(py::module_& m) {
  {
    using R = GeometricConstraintAccelerationPolicy;
    // The policy classes are registered ahead of the constraint records that have a `policy`
    // field, so that the signatures of those properties show Python names. Keep this order when
    // adding a family.
    auto cls = value_record<R>(m, "GeometricConstraintAccelerationPolicy");
    value_field(cls, "rate_limits", &R::rate_limits);
    value_field(cls, "acceleration_limits", &R::acceleration_limits);
    value_field(cls, "lower_braking_accelerations", &R::lower_braking_accelerations);
    value_field(cls, "upper_braking_accelerations", &R::upper_braking_accelerations);
  }
  {
    using R = ComSupportPolygonAccelerationPolicy;
    auto cls = value_record<R>(m, "ComSupportPolygonAccelerationPolicy");
    value_field(cls, "rate_limit", &R::rate_limit);
    value_field(cls, "acceleration_limit", &R::acceleration_limit);
    value_field(cls, "braking_acceleration", &R::braking_acceleration);
    value_field(cls, "boundary_epsilon", &R::boundary_epsilon);
    value_field(cls, "outside_recovery_scale", &R::outside_recovery_scale);
    value_field(cls, "outside_min_recovery_speed", &R::outside_min_recovery_speed);
    value_field(cls, "outside_policy", &R::outside_policy);
  }
  bind_geometric_constraint<ComSupportPolygonAccelerationConstraint>(m, "ComSupportPolygonAccelerationConstraint");
  {
    using R = CapturePointAccelerationConstraint;
    // omega divides the velocity in c + c'/omega, so it must not be zero, and a smaller value
    // moves the point further out: a velocity of 0.3 adds 0.1 at omega 3 but only 0.05 at omega 6.
    auto cls = value_record<R>(m, "CapturePointAccelerationConstraint",
                               "Predicted capture-point polygon constraint with per-solve frozen omega.");
    value_field(cls, "source_id", &R::source_id);
    value_field(cls, "definition", &R::definition, kNestedRecordCopyDoc);
    value_field(cls, "omega", &R::omega);
  }
  {
    using R = ZmpAccelerationConstraint;
    // The zero-moment point is a moment divided by the vertical force Fz: a moment of 10 gives an
    // offset of 0.05 at Fz = 200 and 0.1 at Fz = 100. The offset grows without bound as Fz nears
    // zero, hence the positive gate.
    auto cls = value_record<R>(m, "ZmpAccelerationConstraint",
                               "Physical centroidal-rate ZMP polygon rows with a positive Fz gate.");
    value_field(cls, "source_id", &R::source_id);
    value_field(cls, "definition", &R::definition, kNestedRecordCopyDoc);
    value_field(cls, "fz_min", &R::fz_min);
  }
  bind_geometric_constraint<TightPointAccelerationConstraint>(m, "TightPointAccelerationConstraint");
  bind_geometric_constraint<TightFramePoseAccelerationConstraint>(m, "TightFramePoseAccelerationConstraint");
  bind_geometric_constraint<RelativePoseAccelerationConstraint>(m, "RelativePoseAccelerationConstraint");
  bind_geometric_constraint<TorsoPoseBoundAccelerationConstraint>(m, "TorsoPoseBoundAccelerationConstraint");
}

void bind_collision_acceleration_policy(py::module_& m) {
  using R = CollisionConstraintAccelerationPolicy;
  auto cls = value_record<R>(m, "CollisionConstraintAccelerationPolicy");
  value_field(cls, "proximity_activation_enabled", &R::proximity_activation_enabled);
  value_field(cls, "activation_margin", &R::activation_margin);
  value_field(cls, "maximum_approach_rate", &R::maximum_approach_rate);
  value_field(cls, "maximum_inward_acceleration", &R::maximum_inward_acceleration);
  value_field(cls, "minimum_braking_acceleration", &R::minimum_braking_acceleration);
  value_field(cls, "outside_policy", &R::outside_policy);
  value_field(cls, "recovery_scale", &R::recovery_scale);
  // The two recovery rates are written one at a time, so they may be out of order for a moment
  // while Python changes both; a comparison inside either setter would refuse such a change.
  value_field(cls, "minimum_recovery_rate", &R::minimum_recovery_rate);
  value_field(cls, "maximum_recovery_rate", &R::maximum_recovery_rate);
}

void bind_task_reference(py::module_& m) {
  using R = AccelerationTaskReference;
  auto cls = value_record<R>(m, "AccelerationTaskReference");
  // With an empty v_des the velocity term becomes -kd J dq, which is pure damping of the task's
  // motion.
  value_field(cls, "desired_velocity", &R::desired_velocity,
              "Feed-forward task velocity v_des (the task's dimension, or empty for zero). A read is a copy.");
  value_field(cls, "desired_acceleration", &R::desired_acceleration,
              "Feed-forward task acceleration a_des (the task's dimension, or empty for zero). A read is a copy.");
  // For example, kp = 100, w = 1 and e = 0.02 give 2; kd = 20 with v_des = 0.1 and J dq = 0.05
  // gives 1; with a_des = 0.5 the reference is 3.5.
  value_field(cls, "proportional_gain", &R::proportional_gain,
              "kp of the task acceleration a_ref = kp w e + kd (v_des - J dq) + a_des (default 1, at least 0).");
  // For a unit weight the error follows a second-order system that is critically damped at kd = 2
  // sqrt(kp), so kp = 100 pairs with kd = 20. The gains are separate fields, and changing one does
  // not adjust the other.
  value_field(cls, "derivative_gain", &R::derivative_gain,
              "kd of the task acceleration a_ref = kp w e + kd (v_des - J dq) + a_des (default 1, at least 0).");
}

}  // namespace soravel::python
