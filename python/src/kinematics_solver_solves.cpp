// The solve entry points of KinematicsSolver and make_position_step_options. Input faults of a
// solve come back in the result's status; only conversion failures raise here.
#include "kinematics_solver.h"

#include <string>
#include <utility>
#include <vector>

namespace soravel::python {
namespace {

using S = KinematicsSolver;
using Eigen::VectorXd;

// Yields a new default argument for each binding that uses it, which keeps a numpy array out of
// static storage. The text "numpy.empty(0)" is what signatures display in place of the array's own
// repr.
const auto kEmptyQ = [] { return py::arg_v("current_q", VectorXd(), "numpy.empty(0)"); };

}  // namespace

// Three ways into the velocity solve: from a configuration, with an explicit joint velocity, and
// with the result cut down to the velocities. No call guard is given, so these bindings do not
// release the interpreter lock while a solve runs.
void bind_solver_velocity_solves(SolverClass& cls) {
  // current_q may be left out here and in solve_velocity_dq. It is required in
  // solve_velocity_with_state, where it comes before current_dq, which has no default.
  cls.def(
         "solve_velocity",
         [](S& s, const VectorXd& current_q, StrictBool apply_limits, StrictBool stall_recovery) {
           // Both switches have the same type, so their order here must match the names below:
           // limits first and on by default, stall recovery second and off by default.
           return s.solve_velocity(current_q, apply_limits, stall_recovery);
         },
         kEmptyQ(), py::arg("apply_limits") = StrictBool(true), py::arg("stall_recovery") = StrictBool(false),
         "Solve for joint velocities without integration. Returns velocities and identifies saturated joints. "
         "When stall_recovery=True, enables automatic stall detection and collision-margin relaxation / "
         "restoration. The handler stays active across calls so stall counts accumulate correctly in user loops.")
      .def(
          "solve_velocity_with_state",
          [](S& s, const VectorXd& current_q, const VectorXd& current_dq, StrictBool apply_limits,
             StrictBool stall_recovery) {
            // The configuration and the velocity are both plain vectors, and this layer does not
            // compare their sizes. On a robot where nq and nv are equal, a swapped call would look
            // well formed.
            return s.solve_velocity_with_state(current_q, current_dq, apply_limits, stall_recovery);
          },
          py::arg("current_q"), py::arg("current_dq"), py::arg("apply_limits") = StrictBool(true),
          py::arg("stall_recovery") = StrictBool(false),
          "Solve velocity IK with explicit current joint velocity state. Required when velocity-ZMP constraints "
          "are enabled.")
      .def(
          "solve_velocity_dq",
          [](S& s, const VectorXd& current_q, StrictBool apply_limits, StrictBool stall_recovery) {
            // The wrap builds an owned vector before the statement ends, so what Python receives
            // does not depend on how long the solve's result lives. The rest of the result is
            // dropped, the status included, so a caller who must tell a failed solve from a true
            // zero velocity should use solve_velocity.
            return VectorXd(std::move(s.solve_velocity(current_q, apply_limits, stall_recovery).joint_velocities));
          },
          kEmptyQ(), py::arg("apply_limits") = StrictBool(true), py::arg("stall_recovery") = StrictBool(false),
          "Solve for joint velocities and return only dq as a NumPy array. When stall_recovery=True, enables "
          "automatic stall handler.");
}

// PositionIKOptions and PositionStepOptions must be registered before this runs, because their
// defaults become Python objects during the definitions. The default step options are
// default-constructed, not filled from the runtime configuration; to use those values, pass the
// result of make_position_step_options().
void bind_solver_position_solves(SolverClass& cls) {
  // One default options record per argument, made at import and shared by every call that
  // omits it; the core reads it through a const reference.
  cls.def("solve_position", &S::solve_position, py::arg("seed_q"), py::arg("target_pose"), py::arg("frame_name"),
          py::arg_v("options", PositionIKOptions(), "PositionIKOptions()"),
          "Solve position-level IK to reach target pose. With options.classify_stagnation_as_no_progress=True, "
          "stagnation exits return SolverStatus.NO_PROGRESS.");
  // Tried in this order: a float64 (4, 4) array in Fortran order, an SE3, a sequence of
  // TaskTarget; other arrays convert to the first overload only in the converting pass.
  cls.def(
         "solve_position_step",
         [](S& s, const VectorXd& current_q, const Eigen::Matrix4d& target_pose, const std::string& frame_task_name,
            const PositionStepOptions& options) {
           // pybind11 tries the overloads twice, first without conversions. A current_q given as a
           // Python list therefore declines all of them in the first pass, and the choice falls to
           // the converting pass.
           return s.solve_position_step(current_q, target_pose, frame_task_name, options);
         },
         py::arg("current_q"), py::arg("target_pose"), py::arg("frame_task_name"),
         py::arg_v("options", PositionStepOptions(), "PositionStepOptions()"),
         "Stepping position IK using the solver's registered tasks. Sets the target pose on the named FrameTask, "
         "computes pose error internally, scales it by position_gain / orientation_gain, calls solve_velocity() up "
         "to max_steps times, integrating after each step. The task weight is left untouched. Unlike "
         "solve_position(), this does not create temporary tasks. The recovery state machine (stuck detection, "
         "collision homotopy, etc.) is automatically exercised. Optional no-progress detection can return "
         "SolverStatus.NO_PROGRESS. If a SCALE-family primary task is soft-infeasible, keeps a large residual, and "
         "only produces self-motion, the step returns SolverStatus.NO_PROGRESS with q_solution held at current_q. "
         "Preferred-lock candidate/fallback policy handoffs are evaluated as a single integration step from the "
         "entry configuration.")
      .def(
          "solve_position_step",
          [](S& s, const VectorXd& current_q, const rigid_body::SE3& target_pose, const std::string& frame_task_name,
             const PositionStepOptions& options) {
            // Turns the pose into a 4x4 matrix and calls the same core member as the matrix
            // overload, so the two cannot drift apart. A translation of (1, 2, 3) becomes the top
            // of the last column, above a bottom row of 0, 0, 0, 1.
            return s.solve_position_step(current_q, target_pose.toHomogeneousMatrix(), frame_task_name, options);
          },
          py::arg("current_q"), py::arg("target_pose"), py::arg("frame_task_name"),
          py::arg_v("options", PositionStepOptions(), "PositionStepOptions()"),
          "Stepping position IK overload that accepts SE3/Rt directly. Equivalent to passing "
          "target_pose.homogeneous().");
  // The targets are copied item by item; a sequence holding anything but TaskTarget declines.
  cls.def(
      "solve_position_step",
      [](S& s, const VectorXd& current_q, const std::vector<TaskTarget>& targets, const PositionStepOptions& options) {
        // There is no frame_task_name here, so a call such as solve_position_step(q, []) can match
        // just this overload, and it passes on zero targets. Nothing at this layer checks for an
        // empty list or for two targets naming the same task.
        return s.solve_position_step(current_q, targets, options);
      },
      py::arg("current_q"), py::arg("targets"), py::arg_v("options", PositionStepOptions(), "PositionStepOptions()"),
      "Stepping position IK for multiple registered pose tasks. Each TaskTarget carries task_name, target_pose, and "
      "per-task position/orientation gains. For each step, all task target velocities are computed from pose "
      "errors, then solve_velocity() is called once to preserve coordinated multi-task behavior. If the primary "
      "SCALE-family target is soft-infeasible, keeps a large residual, and only produces self-motion, the step "
      "returns SolverStatus.NO_PROGRESS with q_solution held at current_q. Preferred-lock candidate/fallback policy "
      "handoffs are evaluated as a single integration step from the entry configuration.");
  // A target relative to a frame composes on the right of that frame's pose. With the TCP at (0.5,
  // 0, 0) and turned 90 degrees about z, a relative move of (0.1, 0, 0) points to (0.5, 0.1, 0) in
  // the world, not to (0.6, 0, 0).
  cls.def("solve_position_in_tcp", &S::solve_position_in_tcp, py::arg("seed_q"), py::arg("relative_target"),
          py::arg("frame_name"), py::arg_v("options", PositionIKOptions(), "PositionIKOptions()"),
          "Solve position-level IK with target relative to TCP frame");
}

// Links the stored runtime configuration to the stepping solves, which take their options as an
// argument.
void bind_solver_position_step_options(SolverClass& cls) {
  // Since the record is fresh, a caller may edit it for one call without touching the stored
  // defaults or the default record shared by calls that omit options. Call it again after
  // configure_runtime to pick up new values.
  cls.def("make_position_step_options", &S::make_position_step_options,
          "Return fresh PositionStepOptions populated from runtime defaults.");
}

}  // namespace soravel::python
