// bind_constraint_definitions: the records that describe the acceleration solver's native
// collision constraint and the geometry of its polygon, point and pose families.
#include "acceleration.h"

namespace soravel::python {

// Registers the eight constraint records on the module, one per brace scope, so the alias R and
// the variable cls can be reused without clashing. Each scope names the native struct once through
// R, creates its Python class, then attaches the members one at a time. The quoted strings are the
// names Python code uses, so renaming a C++ member only means editing the member pointer, while
// changing a string breaks scripts.
void bind_constraint_definitions(py::module_& m) {
  {
    using R = CollisionGeometryPair;
    auto cls = value_record<R>(m, "CollisionGeometryPair");
    value_field(cls, "geometry_a", &R::geometry_a);
    value_field(cls, "geometry_b", &R::geometry_b);
  }
  {
    using R = CollisionPairMinimumDistance;
    auto cls = value_record<R>(m, "CollisionPairMinimumDistance");
    // pair is itself a record, hence the extra doc string that the scalar fields do not pass.
    value_field(cls, "pair", &R::pair, kNestedRecordCopyDoc);
    value_field(cls, "min_distance", &R::min_distance);
  }
  {
    using R = CollisionConstraintDefinition;
    auto cls = value_record<R>(m, "CollisionConstraintDefinition");
    value_field(cls, "min_distance", &R::min_distance);
    // The three collection members go through item_list, while the single min_distance above uses
    // value_field.
    item_list(cls, "include_pairs", &R::include_pairs);
    item_list(cls, "exclude_pairs", &R::exclude_pairs);
    item_list(cls, "pair_minimum_distances", &R::pair_minimum_distances);
  }
  {
    using R = ComSupportPolygonConstraintDefinition;
    auto cls = value_record<R>(m, "ComSupportPolygonConstraintDefinition");
    value_field(cls, "support_polygon", &R::support_polygon);
    value_field(cls, "margin", &R::margin);
    value_field(cls, "frame_name", &R::frame_name);
    value_field(cls, "proximity_fraction", &R::proximity_fraction);
  }
  {
    using R = RelativePoseConstraintDefinition;
    auto cls = value_record<R>(m, "RelativePoseConstraintDefinition");
    value_field(cls, "frame_a", &R::frame_a);
    value_field(cls, "frame_b", &R::frame_b);
    // This family states its range as two bounds between two named frames; the two tight records
    // below hold one frame, a target and an epsilon instead.
    value_field(cls, "lower_bounds", &R::lower_bounds);
    value_field(cls, "upper_bounds", &R::upper_bounds);
    value_field(cls, "axis_mask", &R::axis_mask);
  }
  {
    using R = TightPointConstraintDefinition;
    auto cls = value_record<R>(m, "TightPointConstraintDefinition");
    value_field(cls, "frame_name", &R::frame_name);
    value_field(cls, "target_point", &R::target_point);
    value_field(cls, "position_epsilon", &R::position_epsilon);
    value_field(cls, "axis_mask", &R::axis_mask);
  }
  {
    using R = TightFramePoseConstraintDefinition;
    auto cls = value_record<R>(m, "TightFramePoseConstraintDefinition");
    value_field(cls, "frame_name", &R::frame_name);
    value_field(cls, "target_pose", &R::target_pose);
    value_field(cls, "position_epsilon", &R::position_epsilon);
    // Orientation has its own epsilon because an angle and a length share no unit.
    value_field(cls, "orientation_epsilon", &R::orientation_epsilon);
    value_field(cls, "axis_mask", &R::axis_mask);
  }
  {
    using R = TorsoPoseBoundDefinition;
    auto cls = value_record<R>(m, "TorsoPoseBoundDefinition");
    value_field(cls, "frame_name", &R::frame_name);
    value_field(cls, "reference_pose", &R::reference_pose);
    value_field(cls, "lower_bounds", &R::lower_bounds);
    value_field(cls, "upper_bounds", &R::upper_bounds);
    value_field(cls, "axis_mask", &R::axis_mask);
  }
}

}  // namespace soravel::python
