// Settings members of KinematicsSolver: limit switches, per-joint limits, the joint metric, the
// acceleration state, base bounds, scalar settings and the runtime configuration. The clamps
// and refusals are the core's own.
#include "kinematics_solver.h"

namespace soravel::python {
namespace {

using S = KinematicsSolver;

// A bool switch that takes True or False only.
template <void (S::*Setter)(bool)>
void bool_setter(SolverClass& cls, const char* name, const char* arg, const char* doc) {
  // Setter is a template argument, so the lambda captures nothing and each instantiation calls its
  // own member. Handing StrictBool to the member converts it to bool at this point; a number such
  // as 1 has been refused with TypeError by then. The helper returns void, so a .def chain cannot
  // run on through it and the callers start again with cls.def.
  cls.def(
      name, [](S& s, StrictBool enable) { (s.*Setter)(enable); }, py::arg(arg), doc);
}

}  // namespace

// The switches and the limit values are separate members: enabling a family passes no numbers, and
// setting numbers flips no switch in this layer.
void bind_solver_limits(SolverClass& cls) {
  // The member pointer in angle brackets and the Python name are written separately, and the
  // compiler does not compare them. A copied line with just the string changed would bind the new
  // name to the old switch.
  bool_setter<&S::enable_velocity_limits>(cls, "enable_velocity_limits", "enable",
                                          "Enable or disable velocity limit constraints");
  // nv_idx counts velocity entries, not configuration entries. With a quaternion floating base,
  // the configuration has 7 base values and the velocity has 6, so the first joint after the base
  // is 7 in q but 6 here. The metric weights are indexed the same way, one per velocity entry.
  cls.def("set_joint_velocity_limit", &S::set_joint_velocity_limit, py::arg("nv_idx"), py::arg("limit"),
          "Override one joint's velocity limit (nv index); throttles that joint so the solver recruits other DOFs to "
          "keep tracking")
      .def("clear_joint_velocity_limit_overrides", &S::clear_joint_velocity_limit_overrides,
           "Clear all per-joint velocity-limit overrides")
      .def("set_joint_metric_weights", &S::set_joint_metric_weights, py::arg("weights"),
           "Soft per-joint joint-space metric (size nv): higher weight => that joint contributes less to the achieved "
           "task motion (weighted least-norm). All-ones is a no-op. Torso-vs-arm contribution knob.")
      .def("clear_joint_metric_weights", &S::clear_joint_metric_weights,
           "Clear the joint-space metric (restore unweighted solve)");
  // Takes a switch alone; the binding has no argument for the position limits themselves.
  bool_setter<&S::enable_position_limits>(cls, "enable_position_limits", "enable",
                                          "Enable or disable position limit constraints");
  // An acceleration limit bounds the change from the previous velocity, so this switch goes with
  // set_acceleration_limits and the reference velocity bound below.
  bool_setter<&S::enable_acceleration_limits>(cls, "enable_acceleration_limits", "enable",
                                              "Enable or disable inter-tick acceleration limit constraints");
  // With a limit of 10 rad/s^2, a step of 0.01 s and a reference of 0.5 rad/s, the next velocity
  // may lie between 0.4 and 0.6 rad/s. If the outer controller scales or clips a solution before
  // applying it, the reference should be set to what was applied, or the window is centred on a
  // motion that did not happen.
  cls.def("set_acceleration_limits", &S::set_acceleration_limits, py::arg("limits"),
          "Set per-joint acceleration limits (rad/s^2)")
      .def("set_previous_joint_velocities", &S::set_previous_joint_velocities, py::arg("velocities"),
           "Synchronize acceleration state to the joint velocity applied by the outer controller")
      .def("get_previous_joint_velocities", &S::get_previous_joint_velocities,
           "Return the joint velocity used as the acceleration reference")
      .def("set_base_position_bounds", &S::set_base_position_bounds, py::arg("lower"), py::arg("upper"),
           "Set floating-base position bounds (3D)")
      .def("set_base_orientation_bounds", &S::set_base_orientation_bounds, py::arg("lower"), py::arg("upper"),
           "Set floating-base orientation bounds (3D, in velocity space)")
      .def("clear_base_bounds", &S::clear_base_bounds, "Clear floating-base bounds (use unlimited bounds)");
}

// Two of these names are easily confused: set_tolerance and set_constraint_tolerance are
// documented as different quantities, while set_regularization_epsilon is documented as another
// name for the first.
void bind_solver_scalar_settings(SolverClass& cls) {
  // set_regularization_epsilon and set_constraint_tolerance both call their argument epsilon, so
  // the keyword does not show which quantity is being set; the method name has to be checked.
  cls.def("set_tolerance", &S::set_tolerance, py::arg("tolerance"),
          "Set singular-value damping threshold for the regularized pseudoinverse (default 0.1).")
      .def("set_regularization_epsilon", &S::set_regularization_epsilon, py::arg("epsilon"),
           "Alias of set_tolerance(): set singular-value damping threshold for the regularized pseudoinverse.")
      .def("set_constraint_tolerance", &S::set_constraint_tolerance, py::arg("epsilon"),
           "Set constraint violation deadband and COD pseudoinverse relative threshold (VelocitySolverConfig.epsilon).");
  // Concerns fields of the returned result, so a caller who reads the timing breakdown turns this
  // on before the solve.
  bool_setter<&S::enable_timing_breakdown>(cls, "enable_timing_breakdown", "enable",
                                           "Enable/disable detailed timing breakdown fields in VelocitySolverResult");
  // configure_runtime acts at two times: damping at once, position-step defaults when
  // make_position_step_options() is next called. An options record made earlier keeps its old
  // values.
  cls.def("set_max_iterations", &S::set_max_iterations, py::arg("max_iter"), "Set maximum solver iterations")
      .def("set_damping", &S::set_damping, py::arg("damping"), "Set singularity robust damping factor")
      .def("configure_runtime", &S::configure_runtime, py::arg("config"),
           "Apply bundled runtime defaults. Stamps damping immediately and stores position-step defaults for "
           "make_position_step_options().")
      .def("reset_adaptive_state", &S::reset_adaptive_state,
           "Reset default-off stateful runtime adapters without changing the stored runtime configuration.")
      .def("runtime_config", &S::runtime_config, "Return the last-applied runtime defaults.");
}

// Covers behaviour at and just beyond the joint limits, together with a deprecated switch and a
// logging switch.
void bind_solver_recovery_settings(SolverClass& cls) {
  // Separate enter and exit thresholds stop recovery from flipping on and off each tick while a
  // joint hovers at one value. Both are plain numbers, so pass them by keyword.
  cls.def("set_limit_recovery_gain", &S::set_limit_recovery_gain, py::arg("gain"),
          "Set joint limit recovery gain in [0, 1]")
      .def("set_limit_recovery_hysteresis", &S::set_limit_recovery_hysteresis, py::arg("enter_epsilon"),
           py::arg("exit_epsilon"), "Set enter/exit hysteresis epsilons for joint-limit recovery.")
      .def("set_limit_exit_release_margin", &S::set_limit_exit_release_margin, py::arg("margin"),
           "Set release margin that relaxes tiny post-limit recovery forcing.");
  // The getter for this switch is bound just below, under a name that does not begin with get_.
  bool_setter<&S::enable_saturation_exit_behavior>(cls, "enable_saturation_exit_behavior", "enable",
                                                   "Enable velocity-box softening near limits (disabled by default).");
  cls.def("saturation_exit_behavior_enabled", &S::saturation_exit_behavior_enabled,
          "Return whether saturation-exit softening is enabled.");
  // Keeps the name callable for existing scripts. The argument is still checked, so passing 1
  // raises TypeError although the switch is documented as having no effect.
  bool_setter<&S::set_solver_recovery_enabled>(cls, "set_solver_recovery_enabled", "enable",
                                               "Deprecated no-op. Recovery state machine has been removed.");
  // Not a read-back of the setter above: by its docstring it gives False even after True was set.
  cls.def("solver_recovery_enabled", &S::solver_recovery_enabled, "Deprecated no-op. Always returns False.");
  bool_setter<&S::enable_position_ik_debug>(cls, "enable_position_ik_debug", "enable",
                                            "Enable verbose logging for position IK iterations");
}

}  // namespace soravel::python
