// bind_kinematics_solver: CollisionDebugInfo, ContactType and the KinematicsSolver class with its
// members in their fixed order. This file holds construction, the task registry, the properties
// and __repr__; the other members live in kinematics_solver_*.cpp.
#include "kinematics_solver.h"

#include <memory>
#include <string>
#include <vector>

namespace soravel::python {

// Adds the constructor and the methods that create tasks. add_posture_task is bound twice: the
// form with a name alone passes an empty joint list, which stands for all joints, and the other
// requires the list, so the argument count separates them. The task_type defaults are converted to
// Python objects as this runs, so TaskType must already be registered; the text in arg_v is what
// help() prints for them.
void bind_solver_task_creation(SolverClass& cls) {
  using S = KinematicsSolver;
  // The model pointer holds a reference to the Python model, so solver.robot is that object and
  // the model lives as long as the solver or any task made from it.
  cls.def(py::init<std::shared_ptr<RobotModel>>(), py::arg("robot"),
          "Create a kinematics solver for the given robot model")
      .def("add_frame_task", &S::add_frame_task, py::arg("name"), py::arg("frame_name"),
           py::arg_v("task_type", TaskType::FRAME_POSE, "TaskType.FRAME_POSE"), "Add a frame tracking task")
      .def("add_com_task", &S::add_com_task, py::arg("name"), "Add a center of mass tracking task")
      .def("add_centroidal_momentum_task", &S::add_centroidal_momentum_task, py::arg("name"),
           "Add an absolute centroidal momentum tracking task")
      .def(
          "add_posture_task", [](S& s, const std::string& name) { return s.add_posture_task(name, {}); },
          py::arg("name"), "Add a posture regularization task for all joints")
      .def("add_posture_task", &S::add_posture_task, py::arg("name"), py::arg("controlled_joints"),
           "Add a posture regularization task for specific joints")
      .def("add_manipulability_task", &S::add_manipulability_task, py::arg("name"), py::arg("frame_name"),
           py::arg_v("frame_task_type", TaskType::FRAME_POSITION, "TaskType.FRAME_POSITION"),
           "Add a regularized frame manipulability gradient task")
      .def("add_joint_limit_avoidance_task", &S::add_joint_limit_avoidance_task, py::arg("name"),
           py::arg("controlled_joint_indices") = std::vector<int>{}, "Add a smooth joint-limit avoidance task")
      .def("add_joint_task", &S::add_joint_task, py::arg("name"), py::arg("joint_name"),
           py::arg("target_value") = 0.0, "Add a single joint tracking task")
      .def("add_relative_frame_task", &S::add_relative_frame_task, py::arg("name"), py::arg("frame_a"),
           py::arg("frame_b"), "Add a relative frame task (tracks T_a^{-1} * T_b)")
      .def("add_absolute_frame_task", &S::add_absolute_frame_task, py::arg("name"), py::arg("frame_a"),
           py::arg("frame_b"), py::arg("alpha") = 0.5,
           "Add an absolute frame task (weighted average of two frames)")
      .def(
          "add_pose_task_group",
          [](S& s, const std::string& name, const std::string& tcp_frame, int base_priority,
             int rotation_priority_offset, StrictBool merged_pose, StrictBool auto_switch) {
            // The lambda is there so that both flags arrive as StrictBool; binding the member's
            // address would use the core's own parameter types. They become ordinary flags in this
            // call.
            return s.add_pose_task_group(name, tcp_frame, base_priority, rotation_priority_offset, merged_pose,
                                         auto_switch);
          },
          py::arg("name"), py::arg("tcp_frame"), py::arg("base_priority") = 0,
          py::arg("rotation_priority_offset") = 1, py::arg("merged_pose") = StrictBool(false),
          py::arg("auto_switch") = StrictBool(false), "Add a pose task group adapter backed by regular frame tasks")
      .def("pose_task_group", &S::pose_task_group, py::arg("name"), "Get a pose task group by name");
}

// Adds the methods that look up or remove tasks by the name given when they were added, plus the
// two that act on the whole registry.
void bind_solver_task_registry(SolverClass& cls) {
  using S = KinematicsSolver;
  cls.def("remove_task", &S::remove_task, py::arg("name"), "Remove a task by name")
      .def("clear_tasks", &S::clear_tasks, "Remove all tasks")
      .def("clear_all_target_velocities", &S::clear_all_target_velocities,
           "Clear direct target velocities on all registered tasks.")
      .def("get_task", &S::get_task, py::arg("name"), "Get a task by name");
}

// Builds the Python solver class in steps. The helper types come first, then an empty class object
// is passed by reference to each step, which appends its members. Moving a step changes the member
// order and, for a name bound in more than one step, which overload pybind11 tries first.
void bind_kinematics_solver(py::module_& m) {
  using S = KinematicsSolver;
  // The helper types are registered before the class so that method signatures can show their
  // Python names. A default argument of an enum type would fail at import if the enum came later.
  bind_collision_debug_info(m);
  pycompat::register_enum<ContactType>(
      m, "ContactType", nullptr,
      {{"POINT_CONTACT", ContactType::POINT_CONTACT}, {"RIGID_CONTACT", ContactType::RIGID_CONTACT}});

  // SolverClass names no holder, so pybind11 uses unique_ptr: a solver created from Python is
  // owned by its Python object and deleted with it.
  SolverClass cls(m, "KinematicsSolver", "High-level kinematics solver providing simple API for IK problems");
  bind_solver_task_creation(cls);
  bind_solver_relative_pose(cls);
  bind_solver_task_registry(cls);
  bind_solver_velocity_solves(cls);
  bind_solver_limits(cls);
  bind_solver_balance(cls);
  bind_solver_position_solves(cls);
  // dt is one overloaded name, reading without an argument and writing with one. The lambdas pick
  // the overload, since the address of S::dt alone would be ambiguous. The property is bound here,
  // between two steps, to keep its place in the member order.
  cls.def_property(
      "dt", [](const S& s) { return s.dt(); }, [](S& s, double value) { s.dt(value); },
      "Time step for velocity integration");
  bind_solver_scalar_settings(cls);
  bind_solver_position_step_options(cls);
  bind_solver_recovery_settings(cls);
  bind_solver_collision(cls);
  bind_solver_stall_and_band(cls);
  // Kept apart from the other balance bindings because its members come later in the order, after
  // the stall handler and band.
  bind_solver_com_constraint(cls);
  bind_solver_generic_constraints(cls);
  bind_solver_collision_debug(cls);
  bind_solver_velocity_box(cls);
  // These close the class. The repr counts the registered tasks, so a solver with two tasks prints
  // as KinematicsSolver(tasks=2).
  cls.def_property_readonly("robot", &S::robot, "Get the robot model")
      .def_property_readonly("tasks", &S::tasks, "Get all tasks")
      .def("__repr__", [](const S& s) { return "KinematicsSolver(tasks=" + std::to_string(s.tasks().size()) + ")"; });
}

}  // namespace soravel::python
