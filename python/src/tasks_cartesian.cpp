// FrameTask, COMTask and CentroidalMomentumTask.
#include "common.h"

#include <memory>
#include <string>

namespace soravel::python {

using pycompat::view_getter;
using Model = std::shared_ptr<RobotModel>;

// Needs TaskType and Task registered beforehand, the first for the default of task_type and the
// second as the base class. bind_tasks sees to this by calling bind_task_base first.
void bind_frame_task(py::module_& m) {
  // set_target_velocity is bound again on this class although Task has one: Python finds the
  // derived attribute first, so a FrameTask gets the call through FrameTask. The current position
  // and orientation have no setter, so scripts can change the targets but cannot assign the
  // measured pose.
  py::class_<FrameTask, Task, std::shared_ptr<FrameTask>>(
      m, "FrameTask",
      "Task on a frame's position, orientation or pose (task_type FRAME_POSITION, FRAME_ORIENTATION or FRAME_POSE): "
      "its error is target minus current, translation first, then rotation as SO(3) logarithm coordinates, and its "
      "velocity goal is weight times that error per second. Solvers make it with add_frame_task; set the target "
      "with set_target_pose, set_target_position or set_target_orientation")
      .def(py::init([](const std::string& name, Model model, const std::string& frame_name, TaskType task_type,
                       int priority, double weight) {
             // The shared pointer arrives by value and is moved on, which saves one change of the
             // reference count. With the defaults, priority 0 and weight 1.0, the task gets the
             // same settings as one made by AccelerationSolver::add_frame_task.
             return std::make_shared<FrameTask>(name, std::move(model), frame_name, task_type, priority, weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("frame_name"),
           py::arg_v("task_type", TaskType::FRAME_POSE, "TaskType.FRAME_POSE"), py::arg("priority") = 0,
           py::arg("weight") = 1.0, "Create a frame tracking task")
      .def("set_target_position", &FrameTask::setTargetPosition, py::arg("position"), "Set desired position")
      .def("set_target_orientation", &FrameTask::setTargetOrientation, py::arg("rotation"),
           "Set desired orientation as rotation matrix")
      .def("set_target_pose", &FrameTask::setTargetPose, py::arg("position"), py::arg("rotation"),
           "Set desired pose (position + orientation)")
      .def("set_target_position_velocity", &FrameTask::setTargetPositionVelocity, py::arg("velocity"),
           "Set target linear velocity (3D)")
      .def("set_target_angular_velocity", &FrameTask::setTargetAngularVelocity, py::arg("omega"),
           "Set target angular velocity (3D)")
      .def(
          "set_target_velocity", [](FrameTask& t, const Eigen::VectorXd& velocity) { t.setTargetVelocity(velocity); },
          py::arg("velocity"), "Set full spatial velocity (linear + angular)")
      .def("set_position_mask", &FrameTask::setPositionMask, py::arg("mask"),
           "Set position mask (which axes to control)")
      .def("set_orientation_mask", &FrameTask::setOrientationMask, py::arg("mask"),
           "Set orientation mask (which axes to control)")
      .def_property_readonly("current_position", view_getter(&FrameTask::current_position), "Current frame position")
      .def_property_readonly("current_orientation", view_getter(&FrameTask::current_orientation),
                             "Current frame orientation");
}

// Binds two tasks that take no frame or joint selection: their constructors need just a name, a
// model, a priority and a weight. Task must already be registered, as both derive from it.
void bind_momentum_tasks(py::module_& m) {
  // Listing Task as the base gives this class the shared methods, update with its size check among
  // them, so only the target, the mask and the measured position are added here.
  py::class_<COMTask, Task, std::shared_ptr<COMTask>>(m, "COMTask")
      .def(py::init([](const std::string& name, Model model, int priority, double weight) {
             // The factory returns a shared_ptr, which pybind11 takes over as the holder, so no
             // second owner with its own count is created for the same object.
             return std::make_shared<COMTask>(name, std::move(model), priority, weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("priority") = 0, py::arg("weight") = 1.0,
           "Create a center of mass tracking task")
      .def("set_target_position", &COMTask::setTargetPosition, py::arg("position"), "Set desired COM position")
      .def("set_position_mask", &COMTask::setPositionMask, py::arg("mask"), "Set position mask (which axes to control)")
      .def_property_readonly("current_position", view_getter(&COMTask::current_position), "Current COM position");

  // The target and the axis mask are written through methods and read back through properties
  // without setters. Assigning to target_momentum in Python therefore raises an AttributeError; a
  // change has to go through set_target_momentum.
  py::class_<CentroidalMomentumTask, Task, std::shared_ptr<CentroidalMomentumTask>>(m, "CentroidalMomentumTask")
      .def(py::init([](const std::string& name, Model model, int priority, double weight) {
             // Same argument order and defaults as COMTask, so positional calls look alike for
             // both: a third argument of 2 is the priority, and the weight stays 1.0.
             return std::make_shared<CentroidalMomentumTask>(name, std::move(model), priority, weight);
           }),
           py::arg("name"), py::arg("model"), py::arg("priority") = 0, py::arg("weight") = 1.0,
           "Create an absolute centroidal momentum tracking task")
      .def("set_target_momentum", &CentroidalMomentumTask::setTargetMomentum, py::arg("momentum"),
           "Set target centroidal momentum [linear; angular]")
      .def("set_axis_mask", &CentroidalMomentumTask::setAxisMask, py::arg("mask"),
           "Set selected momentum axes [linear; angular], nonzero = selected")
      .def_property_readonly("target_momentum", view_getter(&CentroidalMomentumTask::target_momentum))
      .def_property_readonly("axis_mask", view_getter(&CentroidalMomentumTask::axis_mask));
}

}  // namespace soravel::python
