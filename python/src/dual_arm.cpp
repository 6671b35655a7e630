// Dual-arm tasks, the grasp divergence record, ECTSConfig and the coordination functions.
#include "common.h"

#include <Eigen/Geometry>

#include <memory>
#include <string>

namespace soravel::python {
namespace {

using Eigen::Matrix3d;
using Eigen::Matrix4d;
using pycompat::view_getter;
using Model = std::shared_ptr<RobotModel>;

// Rz(yaw) Ry(pitch) Rx(roll): about the fixed x, then y, then z axis.
Matrix3d rotation_from_rpy(double roll, double pitch, double yaw) {
  // Roll is the rightmost factor, so it acts on a vector first. With roll and yaw of 90 degrees
  // and no pitch, the y axis goes to z under Rx and stays there under the yaw, while the x axis is
  // untouched by Rx and then turns to y. Multiplying in the other order would send x to z instead.
  const Matrix3d Rx = Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()).toRotationMatrix();
  // Yaw and pitch are joined as quaternions and turned into a matrix once. Both factors come from
  // unit axes, so their product has unit length, which toRotationMatrix needs to give a true
  // rotation.
  const Eigen::Quaterniond yaw_pitch = Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())) *
                                       Eigen::Quaterniond(Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()));
  return yaw_pitch.toRotationMatrix() * Rx;
}

// Binds the two-frame relative task. Its constructor, setters and target capture go straight to
// the native class, while the read-only properties are served by getters.
void bind_relative_frame_task(py::module_& m) {
  using T = RelativeFrameTask;
  // Listing Task as a base lets Python pass this object wherever a Task is accepted. pybind11
  // requires that base to be registered before this line runs, and the shared_ptr holder has to
  // agree with the one used for the base.
  py::class_<T, Task, std::shared_ptr<T>>(m, "RelativeFrameTask")
      .def(py::init([](const std::string& name, Model model, const std::string& frame_a, const std::string& frame_b,
                       int priority, double weight) {
             // model arrives by value and is moved on, which avoids one reference count change.
             // The task is built as a shared_ptr to match the declared holder.
             return std::make_shared<T>(name, std::move(model), frame_a, frame_b, priority, weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("frame_a"), py::arg("frame_b"), py::arg("priority") = 0,
           py::arg("weight") = 1.0, "Create a relative frame task (tracks T_a^{-1} * T_b)")
      .def("set_target_pose", &T::setTargetPose, py::arg("position"), py::arg("rotation"),
           "Set target relative pose (position + orientation)")
      .def("set_position_mask", &T::setPositionMask, py::arg("mask"), "Set position mask (1=controlled, 0=free)")
      .def("set_orientation_mask", &T::setOrientationMask, py::arg("mask"),
           "Set orientation mask (1=controlled, 0=free)")
      .def("capture_current_as_target", &T::captureCurrentAsTarget, "Capture current relative pose as target")
      .def_property_readonly("current_position", view_getter(&T::current_position), "Current relative position")
      .def_property_readonly("current_orientation", view_getter(&T::current_orientation),
                             "Current relative orientation")
      .def_property_readonly("frame_a", [](const T& t) { return t.getFrameA(); }, "Frame A name")
      .def_property_readonly("frame_b", [](const T& t) { return t.getFrameB(); }, "Frame B name");
}

// Binds the blended-frame task, which adds a coordination ratio, TCP offsets and grasp calibration
// to the pose interface. Its constructor differs from the relative task's in position: the fifth
// argument is alpha here and priority there, so positional calls cannot be carried over from one
// class to the other.
void bind_absolute_frame_task(py::module_& m) {
  using T = AbsoluteFrameTask;
  py::class_<T, Task, std::shared_ptr<T>>(m, "AbsoluteFrameTask")
      .def(py::init([](const std::string& name, Model model, const std::string& frame_a, const std::string& frame_b,
                       double alpha, int priority, double weight) {
             // alpha must stay ahead of priority. Both are arithmetic and convert to each other
             // implicitly, so a swap could compile and quietly turn a ratio of 0.5 into priority
             // 0.
             return std::make_shared<T>(name, std::move(model), frame_a, frame_b, alpha, priority, weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("frame_a"), py::arg("frame_b"), py::arg("alpha") = 0.5,
           py::arg("priority") = 0, py::arg("weight") = 1.0,
           "Create an absolute frame task (weighted average of two frames)")
      .def("set_target_pose", &T::setTargetPose, py::arg("position"), py::arg("rotation"),
           "Set target absolute pose (position + orientation)")
      .def("set_alpha", &T::set_alpha, py::arg("alpha"), "Set coordination ratio [0,1]")
      .def("get_alpha", &T::get_alpha, "Get coordination ratio")
      .def("set_position_mask", &T::setPositionMask, py::arg("mask"), "Set position mask")
      .def("set_orientation_mask", &T::setOrientationMask, py::arg("mask"), "Set orientation mask")
      .def("set_tcp_offsets", &T::setTcpOffsets, py::arg("offset_a"), py::arg("offset_b"),
           "Set virtual TCP offsets (4x4 matrices)")
      .def("set_object_center_frame", &T::setObjectCenterFrame, py::arg("object_frame"),
           "Auto-compute TCP offsets so both virtual TCPs coincide at object_frame")
      .def(
          "calibrate_grasp_offsets",
          [](T& t, const Matrix4d& T_L_FK, const Matrix4d& T_R_FK) { t.calibrate_grasp_offsets(T_L_FK, T_R_FK); },
          py::arg("T_L_FK"), py::arg("T_R_FK"), "Calibrate rigid arm-to-object offsets from the current task pose")
      .def(
          "set_target_from_arm_targets",
          [](T& t, const Matrix4d& T_L_target, const Matrix4d& T_R_target) {
            // The arm targets are meant to be used with calibrated offsets, so callers run
            // calibrate_grasp_offsets first and can check grasp_offsets_calibrated. The Matrix4d
            // parameters make pybind11 reject arrays that are not 4x4 before the task is reached.
            t.set_target_from_arm_targets(T_L_target, T_R_target);
          },
          py::arg("T_L_target"), py::arg("T_R_target"), "Map calibrated per-arm targets to this absolute task target")
      .def(
          "get_grasp_divergence", [](const T& t) -> const T::GraspDivergenceDiagnostic& { return t.get_grasp_divergence(); },
          py::return_value_policy::reference_internal, "Last left/right implied object-pose divergence")
      .def_property_readonly(
          "grasp_offsets_calibrated", [](const T& t) { return t.grasp_offsets_calibrated; },
          "Whether grasp offsets have been calibrated")
      .def_property_readonly("current_position", view_getter(&T::current_position), "Current absolute position")
      .def_property_readonly("current_orientation", view_getter(&T::current_orientation),
                             "Current absolute orientation")
      .def_property_readonly("frame_a", [](const T& t) { return t.getFrameA(); }, "Frame A name")
      .def_property_readonly("frame_b", [](const T& t) { return t.getFrameB(); }, "Frame B name");
}

}  // namespace

// Entry point for the dual-arm bindings. The task classes go first even though one of them returns
// the divergence record, because pybind11 looks up a returned type when the method is called, not
// when it is defined.
void bind_dual_arm(py::module_& m) {
  bind_relative_frame_task(m);
  bind_absolute_frame_task(m);

  using D = AbsoluteFrameTask::GraspDivergenceDiagnostic;
  // Python obtains this record from get_grasp_divergence on an absolute task. That method returns
  // a reference into the task with reference_internal, so the Python object keeps the task alive
  // and shows later changes to the stored record.
  py::class_<D> divergence(m, "GraspDivergenceDiagnostic");
  pycompat::no_ctor(divergence);
  // The suffixes carry the units, metres and radians. These getters return plain numbers, so a
  // value read earlier does not change when the record does.
  divergence.def_property_readonly("linear_m", [](const D& d) { return d.linear_m; })
      .def_property_readonly("angular_rad", [](const D& d) { return d.angular_rad; });

  // A mutable value type with two settings. The coordinated setter takes StrictBool and converts
  // it to the bool member.
  py::class_<ECTSConfig>(m, "ECTSConfig", "Configuration for ECTS coordination mode")
      .def(py::init<>())
      .def_property(
          "alpha", [](const ECTSConfig& c) { return c.alpha; }, [](ECTSConfig& c, double alpha) { c.alpha = alpha; },
          "Coordination ratio [0,1]")
      .def_property(
          "coordinated", [](const ECTSConfig& c) { return c.coordinated; },
          [](ECTSConfig& c, StrictBool coordinated) { c.coordinated = coordinated; }, "Whether arms are coordinated");

  // Binding by plain address works as long as the name has a single overload; a second
  // map_ects_mode would make the address ambiguous. The custom-ratio variant has its own name.
  m.def("map_ects_mode", &map_ects_mode, py::arg("mode"),
        "Map a named coordination mode to ECTSConfig.\n\n"
        "Supported modes: orthogonal, serial_left, serial_right, parallel, blended");
  m.def("map_ects_mode_blended", &map_ects_mode_blended, py::arg("ratio"),
        "Map a blended coordination mode with custom ratio");
  // alpha has no default here, unlike in the AbsoluteFrameTask constructor, so the caller has to
  // choose the ratio.
  m.def("compute_absolute_frame", &compute_absolute_frame, py::arg("T_1"), py::arg("T_2"), py::arg("alpha"),
        "Compute the ECTS absolute frame from two end-effector poses");
  // The result is the second pose seen from the first. With identity rotations and translations
  // (1,0,0) and (1,2,0), it is a translation of (0,2,0).
  m.def("compute_relative_frame", &compute_relative_frame, py::arg("T_1"), py::arg("T_2"),
        "Compute the ECTS relative frame T_1.inverse() * T_2");
  // Angles are in radians, as Eigen's AngleAxisd expects.
  m.def("rotation_from_rpy", &rotation_from_rpy, py::arg("roll"), py::arg("pitch"), py::arg("yaw"),
        "Create rotation matrix from roll-pitch-yaw angles");
}

}  // namespace soravel::python
