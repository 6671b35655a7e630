// The AccelerationSolver class (step 9 of bind_acceleration_solver): thin dispatch to the core,
// members in their fixed order, each with a docstring. The model comes in as a shared pointer that keeps
// the Python RobotModel alive; tasks go out as their most derived class, the same object each time.
#include "acceleration.h"

#include <memory>
#include <string>
#include <vector>

namespace soravel::python {

// Publishes AccelerationSolver to Python: its constructor, a static capability query, task
// registration, the native collision constraint and two ways to solve. A caller creates the solver
// on a robot, adds tasks, then stores references, which are refused for a name not yet registered,
// and solves once per cycle, passing q_solution and joint_velocities_next back in as the next
// state. Tasks, references and the native constraint persist in the solver between calls, while
// the state, dt and options arrive with each call. The option records and TaskType must be
// registered beforehand, because pybind11 converts default arguments while a method is being
// defined.
void bind_acceleration_solver_class(py::module_& m) {
  using S = AccelerationSolver;
  using Eigen::VectorXd;
  // No holder type is named, so pybind11 uses its default, std::unique_ptr: the Python object
  // alone owns the solver, and no bound function can take it as a shared_ptr. Only the robot model
  // is shared. There is no trampoline class either, so a method overridden in a Python subclass is
  // not seen by calls made inside the core.
  py::class_<S> cls(
      m, "AccelerationSolver",
      "Acceleration-level prioritized solver for a fixed-base robot whose joints each have one coordinate: "
      "one solve per control cycle returns the joint accelerations and the state at the end of the step "
      "(q_solution, joint_velocities_next) under the joint box, the effort limits and the hard families of its "
      "AccelerationSolveOptions. Needs acceleration limits (RobotModel.set_acceleration_limits or "
      "options.acceleration_limits_override). A floating-base model is refused.");
  // Most members are bound by plain member pointer, which compiles only while the core has one
  // overload of each name; a second add_frame_task, say, would make &S::add_frame_task ambiguous
  // and call for py::overload_cast. The empty default of controlled_joints is one Python list made
  // at registration, yet nothing leaks from call to call, since every call converts it to a new
  // std::vector. The texts given to py::arg_v are what help() shows in the signature, in place of
  // the default object's repr.
  cls.def(py::init<std::shared_ptr<RobotModel>>(), py::arg("robot"),
          "Create a solver on the robot model (shared, kept alive by the solver and its tasks)")
      .def_static("capabilities", &S::capabilities,
                  "What the solver supports. supports_analytic_sphere_collision_constraints is the "
                  "native collision constraint of configure_collision_constraint: sphere-sphere pairs "
                  "on a fixed-base robot whose joints are all prismatic (any other robot is refused "
                  "when it is configured). A robot with revolute joints keeps its collision pairs "
                  "apart with solve_with_velocity_collision and a KinematicsSolver's collision "
                  "constraint.")
      .def("add_frame_task", &S::add_frame_task, py::arg("name"), py::arg("frame_name"),
           py::arg_v("task_type", TaskType::FRAME_POSE, "TaskType.FRAME_POSE"),
           "Register a frame task (position, orientation or pose of frame_name) and return it; set its target "
           "on the returned FrameTask. ValueError for an empty or taken name or a frame the robot lacks")
      .def("add_com_task", &S::add_com_task, py::arg("name"), "Register a centre-of-mass task and return it")
      .def("add_posture_task", &S::add_posture_task, py::arg("name"),
           py::arg("controlled_joints") = std::vector<int>{},
           "Register a posture task over the listed velocity indices (empty: every joint) and return it; its "
           "default priority 10 puts it below the other tasks")
      .def("add_joint_task", &S::add_joint_task, py::arg("name"), py::arg("joint_name"),
           py::arg("target_value") = 0.0, "Register a task on one joint's position and return it")
      .def("set_task_reference", &S::set_task_reference, py::arg("name"), py::arg("reference"),
           "Store a copy of the AccelerationTaskReference (gains, feed-forward velocity and acceleration) of the "
           "named task, replacing an earlier one. ValueError for an unknown task, a size other than the task's "
           "dimension, or values and gains that are not finite or negative")
      .def("get_task", &S::get_task, py::arg("name"), "The registered task of that name, or None")
      .def("remove_task", &S::remove_task, py::arg("name"), "Remove the named task and its reference (no error when absent)")
      .def("clear_tasks", &S::clear_tasks, "Remove every task and every task reference")
      .def("configure_collision_constraint", &S::configure_collision_constraint, py::arg("definition"),
           py::arg("policy"),
           "Configure the native collision constraint: certified rows on sphere-sphere pairs, for a fixed-base "
           "robot whose joints are all prismatic only (another robot is refused with ValueError). This is not "
           "KinematicsSolver.configure_collision_constraint: for a robot with revolute joints, configure that "
           "one on a KinematicsSolver of the same model and call solve_with_velocity_collision")
      .def("clear_collision_constraint", &S::clear_collision_constraint, "Remove the native collision constraint")
      .def("has_collision_constraint", &S::has_collision_constraint,
           "True while a native collision constraint with at least one pair is configured")
      .def("get_collision_min_distance", &S::get_collision_min_distance,
           "The native collision constraint's min_distance, -1.0 when none is configured")
      .def("get_collision_constraint_definition", &S::get_collision_constraint_definition,
           "A copy of the native collision constraint's definition, or None")
      .def("get_collision_constraint_policy", &S::get_collision_constraint_policy,
           "A copy of the native collision constraint's policy, or None")
      .def("get_active_collision_pairs", &S::get_active_collision_pairs,
           "The sphere pairs the native collision constraint selected (a new list)");
  // One default options record, made here once and shared by every call that omits it: the
  // core reads it through a const reference and never writes it.
  cls.def(
      "solve",
      [](S& s, const VectorXd& q, const VectorXd& dq, double dt, const AccelerationSolveOptions& options) {
        // options is passed on by reference, so the core reads the very record the Python caller
        // holds. Nothing in this binding releases the GIL, which keeps other Python threads from
        // changing that record or the solver's tasks in the middle of a solve. Adding a call guard
        // that releases it would take this protection away.
        return s.solve(q, dq, dt, options);
      },
      py::arg("q"), py::arg("dq"), py::arg("dt"),
      py::arg_v("options", AccelerationSolveOptions(), "AccelerationSolveOptions()"),
      "One control cycle from the state (q, dq) over dt seconds: the joint accelerations that realise the tasks "
      "in priority order under every limit and hard family of options, re-validated, with the state at the "
      "end of the step (q_solution, joint_velocities_next) to start the next cycle from. Bad input and failed "
      "solves are reported in the result's status and status_message, never raised");
  // Its own default records, again made once: the lift adds its rows to a private copy.
  cls.def(
      "solve_with_velocity_collision",
      [](S& s, KinematicsSolver& collision_solver, const VectorXd& q, const VectorXd& dq, double dt,
         const AccelerationSolveOptions& options, const VelocityCollisionLiftOptions& lift_options) {
        // collision_solver is a non-const reference: the core works on the caller's own
        // KinematicsSolver, not on a copy, and may change its state. q and dq share one type, as
        // they do in solve, so swapping them here would compile without a warning; keep this
        // order, the lambda's parameters and the py::arg names in step. The GIL stays held here
        // too, which covers both solvers.
        return s.solve_with_velocity_collision(collision_solver, q, dq, dt, options, lift_options);
      },
      py::arg("collision_solver"), py::arg("q"), py::arg("dq"), py::arg("dt"),
      py::arg_v("options", AccelerationSolveOptions(), "AccelerationSolveOptions()"),
      py::arg_v("lift_options", VelocityCollisionLiftOptions(), "VelocityCollisionLiftOptions()"),
      "solve() with self-collision avoidance for any robot: the collision rows of collision_solver, a "
      "KinematicsSolver on the same RobotModel whose configure_collision_constraint is set, lifted onto the "
      "step; lift_options.validation_substeps samples of the accepted step are checked with its distances, and a "
      "step a sample finds below a floor is refused with COLLISION_VIOLATED");
}

}  // namespace soravel::python
