// The AccelerationSolver class (step 9 of bind_acceleration_solver): thin dispatch to the core,
// members in their fixed order, no docstrings but that of capabilities. The model comes in as a shared pointer that keeps
// the Python RobotModel alive; tasks go out as their most derived class, the same object each time.
#include "acceleration.h"

#include <memory>
#include <string>
#include <vector>

namespace soravel::python {

void bind_acceleration_solver_class(py::module_& m) {
  using S = AccelerationSolver;
  using Eigen::VectorXd;
  py::class_<S> cls(m, "AccelerationSolver");
  cls.def(py::init<std::shared_ptr<RobotModel>>(), py::arg("robot"))
      .def_static("capabilities", &S::capabilities,
                  "What the solver supports. supports_analytic_sphere_collision_constraints is the "
                  "native collision constraint of configure_collision_constraint: sphere-sphere pairs "
                  "on a fixed-base robot whose joints are all prismatic (any other robot is refused "
                  "when it is configured). A robot with revolute joints keeps its collision pairs "
                  "apart with solve_with_velocity_collision and a KinematicsSolver's collision "
                  "constraint.")
      .def("add_frame_task", &S::add_frame_task, py::arg("name"), py::arg("frame_name"),
           py::arg_v("task_type", TaskType::FRAME_POSE, "TaskType.FRAME_POSE"))
      .def("add_com_task", &S::add_com_task, py::arg("name"))
      .def("add_posture_task", &S::add_posture_task, py::arg("name"),
           py::arg("controlled_joints") = std::vector<int>{})
      .def("add_joint_task", &S::add_joint_task, py::arg("name"), py::arg("joint_name"),
           py::arg("target_value") = 0.0)
      .def("set_task_reference", &S::set_task_reference, py::arg("name"), py::arg("reference"))
      .def("get_task", &S::get_task, py::arg("name"))
      .def("remove_task", &S::remove_task, py::arg("name"))
      .def("clear_tasks", &S::clear_tasks)
      .def("configure_collision_constraint", &S::configure_collision_constraint, py::arg("definition"),
           py::arg("policy"))
      .def("clear_collision_constraint", &S::clear_collision_constraint)
      .def("has_collision_constraint", &S::has_collision_constraint)
      .def("get_collision_min_distance", &S::get_collision_min_distance)
      .def("get_collision_constraint_definition", &S::get_collision_constraint_definition)
      .def("get_collision_constraint_policy", &S::get_collision_constraint_policy)
      .def("get_active_collision_pairs", &S::get_active_collision_pairs);
  // One default options record, made here once and shared by every call that omits it: the
  // core reads it through a const reference and never writes it.
  cls.def(
      "solve",
      [](S& s, const VectorXd& q, const VectorXd& dq, double dt, const AccelerationSolveOptions& options) {
        return s.solve(q, dq, dt, options);
      },
      py::arg("q"), py::arg("dq"), py::arg("dt"),
      py::arg_v("options", AccelerationSolveOptions(), "AccelerationSolveOptions()"));
  // Its own default records, again made once: the lift adds its rows to a private copy.
  cls.def(
      "solve_with_velocity_collision",
      [](S& s, KinematicsSolver& collision_solver, const VectorXd& q, const VectorXd& dq, double dt,
         const AccelerationSolveOptions& options, const VelocityCollisionLiftOptions& lift_options) {
        return s.solve_with_velocity_collision(collision_solver, q, dq, dt, options, lift_options);
      },
      py::arg("collision_solver"), py::arg("q"), py::arg("dq"), py::arg("dt"),
      py::arg_v("options", AccelerationSolveOptions(), "AccelerationSolveOptions()"),
      py::arg_v("lift_options", VelocityCollisionLiftOptions(), "VelocityCollisionLiftOptions()"));
}

}  // namespace soravel::python
