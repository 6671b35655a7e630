// Option records of the position solvers: the torso options with their headroom policy, the
// position IK and position step options, and the task targets of the multi-target step.
#include "records.h"

namespace soravel::python {

using pycompat::assign_optional_from_object;
using pycompat::assign_viewed;
using pycompat::optional_copy;
using pycompat::view_getter;

// Copies member by member rather than by plain struct assignment, so that the arrays Python can
// hold a view of go through assign_viewed. torso_member in the position records calls this when
// Python assigns torso_constraint. A member added to TorsoPoseConstraintOptions needs a line here
// too; without one, the assignment leaves the old value in dst.
void assign_torso_options(TorsoPoseConstraintOptions& dst, const TorsoPoseConstraintOptions& src) {
  dst.enabled = src.enabled;
  dst.frame_name = src.frame_name;
  // Plain assignment is enough for the optionals: their getters return copies, so no NumPy view
  // points into them. An empty optional in src clears the one in dst.
  dst.target_orientation = src.target_orientation;
  assign_viewed(dst.orientation_mask, src.orientation_mask);
  dst.orientation_gain = src.orientation_gain;
  dst.pose_bounds_reference_pose = src.pose_bounds_reference_pose;
  dst.pose_lower_bounds = src.pose_lower_bounds;
  dst.pose_upper_bounds = src.pose_upper_bounds;
  assign_viewed(dst.pose_axis_mask, src.pose_axis_mask);
  assign_viewed(dst.velocity_limits, src.velocity_limits);
  assign_viewed(dst.acceleration_limits, src.acceleration_limits);
  // A policy object that Python took from dst earlier refers to this very member, so it shows the
  // new values after the copy.
  dst.velocity_box_headroom = src.velocity_box_headroom;
  dst.pose_bound_softening_enabled = src.pose_bound_softening_enabled;
  dst.pose_bound_softening_fraction = src.pose_bound_softening_fraction;
}

namespace {

// An optional array field: None or a copy; the setter takes any object (None clears).
template <typename Cls, typename C, typename V>
void optional_array(Cls& cls, const char* name, std::optional<V> C::*field, const char* doc) {
  // The setter takes a py::object so that None reaches assign_optional_from_object instead of
  // being turned away by argument conversion. The member pointer is captured by value because the
  // lambdas outlive this call.
  cls.def_property(
      name, [field](const C& r) { return optional_copy(r.*field); },
      [field](C& r, const py::object& value) { assign_optional_from_object(r.*field, value); }, doc);
}

// A viewed array field: reads view the record's storage, writes go in place when the size holds.
template <typename Cls, typename C, typename V>
void viewed_array(Cls& cls, const char* name, V C::*field, const char* doc) {
  // The setter takes a V, so pybind11 converts the argument before the lambda runs: a value that
  // does not convert raises TypeError and leaves the field as it was.
  cls.def_property(
      name, view_getter(field), [field](C& r, const V& value) { assign_viewed(r.*field, value); }, doc);
}

// The torso options hold a policy by value. Python can edit that one in place through
// velocity_box_headroom, or fill a separate policy and assign it.
void bind_headroom_policy(py::module_& m) {
  using H = VelocityBoxHeadroomPolicy;
  py::class_<H> cls(m, "VelocityBoxHeadroomPolicy", "Shared velocity-box minimum-headroom policy");
  cls.def(py::init<>());
  rw(cls, "enabled", &H::enabled, "Enable minimum velocity headroom away from nearby limits");
  rw(cls, "fraction", &H::fraction, "Fraction in [0, 1] of velocity limit used as minimum headroom");
  rw(cls, "activation_margin", &H::activation_margin, "Position-margin threshold above which headroom can be injected");
}

void bind_torso_constraint_options(py::module_& m) {
  using T = TorsoPoseConstraintOptions;
  // How a field is bound decides what an element edit does. Reading pose_axis_mask gives a view of
  // the record, while reading pose_lower_bounds gives a copy: changing element 2 of that copy
  // leaves the record alone until the whole array is assigned back.
  py::class_<T> cls(m, "TorsoPoseConstraintOptions",
                    "Optional torso orientation tracking and 6D torso pose bounds for position IK");
  cls.def(py::init<>());
  rw(cls, "enabled", &T::enabled, "Enable torso secondary objective/constraints");
  rw(cls, "frame_name", &T::frame_name, "Torso frame name");
  optional_array(cls, "target_orientation", &T::target_orientation,
                 "Optional torso target orientation (3x3 rotation matrix). None => seed torso orientation");
  viewed_array(cls, "orientation_mask", &T::orientation_mask,
               "Orientation mask [roll, pitch, yaw] in radians (1=enabled, 0=disabled)");
  rw(cls, "orientation_gain", &T::orientation_gain, "Secondary torso orientation objective gain");
  optional_array(cls, "pose_bounds_reference_pose", &T::pose_bounds_reference_pose,
                 "Optional 4x4 homogeneous torso reference for pose bounds only. None => use torso frame at "
                 "seed_q. Fixed for all inner iterations; use in teleop to anchor bounds to session start (not "
                 "each tick's seed).");
  optional_array(cls, "pose_lower_bounds", &T::pose_lower_bounds,
                 "Optional 6D lower torso pose bounds vs pose reference (see pose_bounds_reference_pose). "
                 "Order/units: [x,y,z,rx,ry,rz] = [m,m,m,rad,rad,rad]");
  optional_array(cls, "pose_upper_bounds", &T::pose_upper_bounds,
                 "Optional 6D upper torso pose bounds vs pose reference (see pose_bounds_reference_pose). "
                 "Order/units: [x,y,z,rx,ry,rz] = [m,m,m,rad,rad,rad]");
  viewed_array(cls, "pose_axis_mask", &T::pose_axis_mask, "6D axis mask for torso pose bounds [x,y,z,rx,ry,rz]");
  viewed_array(cls, "velocity_limits", &T::velocity_limits,
               "Per-axis torso pose bound velocity limits (6D). Units: [m/s,m/s,m/s,rad/s,rad/s,rad/s]");
  viewed_array(cls, "acceleration_limits", &T::acceleration_limits,
               "Per-axis torso pose bound acceleration limits (6D). Units: "
               "[m/s^2,m/s^2,m/s^2,rad/s^2,rad/s^2,rad/s^2]");
  // The getter spells out a reference as its return type. With a plain lambda the policy would be
  // copied, and opts.velocity_box_headroom.enabled = True would change the copy only. The
  // property's default return policy keeps the options object alive as long as the reference.
  cls.def_property(
      "velocity_box_headroom", [](T& t) -> VelocityBoxHeadroomPolicy& { return t.velocity_box_headroom; },
      [](T& t, const VelocityBoxHeadroomPolicy& h) { t.velocity_box_headroom = h; },
      "Shared velocity-box minimum-headroom policy for torso pose bound rows");
  // This has storage of its own in the record: a write through this name does not touch
  // velocity_box_headroom.enabled. The same holds for the fraction below.
  rw(cls, "pose_bound_softening_enabled", &T::pose_bound_softening_enabled,
     "Deprecated alias for velocity_box_headroom.enabled");
  rw(cls, "pose_bound_softening_fraction", &T::pose_bound_softening_fraction,
     "Deprecated alias for velocity_box_headroom.fraction");
}

}  // namespace

void bind_torso_options(py::module_& m) {
  // The policy goes first because the torso options name it in the signature of their
  // velocity_box_headroom property.
  bind_headroom_policy(m);
  bind_torso_constraint_options(m);
}

void bind_task_target(py::module_& m) {
  using T = TaskTarget;
  py::class_<T> cls(m, "TaskTarget", "Per-task target and gains for multi-task solve_position_step()");
  cls.def(py::init<>());
  // With the default gains, TaskTarget("hand", pose) is a complete target. This constructor takes
  // no secondary pose; that comes from from_se3_pair or from setting the fields.
  cls.def(py::init<std::string, const Eigen::Matrix4d&, double, double>(), py::arg("task_name"),
          py::arg("target_pose"), py::arg("position_gain") = 1.0, py::arg("orientation_gain") = 1.0);
  rw(cls, "task_name", &T::task_name);
  viewed_array(cls, "target_pose", &T::target_pose, nullptr);
  viewed_array(cls, "secondary_target_pose", &T::secondary_target_pose, nullptr);
  rw(cls, "position_gain", &T::position_gain);
  rw(cls, "orientation_gain", &T::orientation_gain);
  // The setter of secondary_target_pose is handed only the array and leaves this flag as it was,
  // so code that fills the pose by hand sets both.
  rw(cls, "has_secondary_target_pose", &T::has_secondary_target_pose);
  rw(cls, "priority_position_tolerance", &T::priority_position_tolerance,
     "Admissible protected-task position error for an acceleration-aware finite-step viability row; <=0 keeps "
     "only the default final candidate guard");
  rw(cls, "priority_orientation_tolerance", &T::priority_orientation_tolerance,
     "Admissible protected-task orientation error for an acceleration-aware finite-step viability row; <=0 "
     "keeps only the default final candidate guard");
}

// After SE3 is registered, so that the signatures name the Python class.
void bind_task_target_factories(py::module_& m) {
  using T = TaskTarget;
  // Takes the existing Python class from the module, because registering TaskTarget a second time
  // would throw. bind_task_target must have run before, or the attribute lookup fails. The cast
  // itself checks nothing.
  auto cls = py::reinterpret_borrow<py::class_<T>>(m.attr("TaskTarget"));
  // The default gains repeat those of the constructor; keep them equal, or the same target built
  // in two ways would be tracked differently.
  cls.def_static("from_se3", &T::from_se3, py::arg("task_name"), py::arg("target_pose"),
                 py::arg("position_gain") = 1.0, py::arg("orientation_gain") = 1.0);
  cls.def_static("from_se3_pair", &T::from_se3_pair, py::arg("task_name"), py::arg("target_pose"),
                 py::arg("secondary_target_pose"), py::arg("position_gain") = 1.0,
                 py::arg("orientation_gain") = 1.0);
}

}  // namespace soravel::python
