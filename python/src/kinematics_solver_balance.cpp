// Balance families of the velocity solve: centroidal momentum bounds, capture point, velocity ZMP
// and the CoM support polygon, with the two side-effect-free evaluators. Validation, storage and
// row building are the core's own.
#include "kinematics_solver.h"

#include <string>

namespace soravel::python {
namespace {

using S = KinematicsSolver;

// A function rather than a ready-made argument: building the default converts an Eigen vector to a
// numpy array, which needs a running interpreter and so must not happen during static
// initialization. The last string is what help() shows in place of the array.
const auto kEmptyMask = [] { return py::arg_v("axis_mask", Eigen::VectorXd(), "numpy.empty(0)"); };

// The evaluators report bad values in the record, so only the argument conversion can raise.
py::dict evaluation_dict(const SupportPointEvaluation& r) {
  // Turns an evaluation record into a plain dict. Both evaluators use it, so their results carry
  // the same five keys, and renaming a key changes the Python interface of both.
  py::dict d;
  d["status"] = py::cast(r.status);
  d["message"] = py::str(r.message);
  // py::cast copies an lvalue by default, so the dict does not depend on r after the return.
  d["point"] = py::cast(r.point);
  d["slacks"] = py::cast(r.slacks);
  d["force_z"] = py::float_(r.force_z);
  return d;
}

// Python help text for configure_com_constraint; it repeats the default of proximity_fraction, so
// change both together. By the formula given, com_acc_max of 0.1 and 0.05 m left to the edge allow
// sqrt(2 * 0.1 * 0.05) = 0.1 m/s of approach. With the default com_vel_max of 0.4, the
// acceleration term is the tighter one until 0.8 m from the edge.
const char* const kComDoc =
    "Configure a CoM support-polygon inequality constraint.\n\nKeeps the 2D projection of the center of mass "
    "inside the given\nconvex polygon. Velocity and acceleration limits are applied to\nsmoothly saturate CoM "
    "velocity near the polygon boundary,\nbounding tipping energy.\n\nArgs:\n  support_polygon: Nx2 or Nx3 array "
    "of polygon vertices in the\n    XY plane of frame_name (Z column is ignored if Nx3).\n  margin: Fractional "
    "inward shrink in [0, 1]. Applied as margin *\n    char_size (mean distance centroid\u2192vertices). Matches "
    "feasibility check.\n  frame_name: Frame in which vertices are expressed.\n  com_vel_max: Maximum CoM velocity "
    "(m/s).\n  com_acc_max: Maximum CoM acceleration (m/s\u00b2).\n  use_acceleration_limits: If True, clamp "
    "approach velocity by\n    sqrt(2 * com_acc_max * margin) near boundary.\n  proximity_fraction: Fraction of "
    "the polygon inradius used as\n    the per-row activation distance.  A half-plane row is only\n    added to the "
    "QP when the CoM slack for that row is less than\n    proximity_fraction * inradius.  The inradius (minimum\n"
    "    perpendicular distance from centroid to any edge) is computed\n    automatically from the vertices.  Set to "
    "0 (default) to\n    disable proximity filtering and always include every row.\n    Use "
    "get_com_proximity_threshold() to read back the computed\n    threshold in metres.";

const char* const kProximityDoc =
    "Return the proximity threshold (m) computed by the last call to\nconfigure_com_constraint().  Equals "
    "proximity_fraction * inradius\nwhere the inradius is the minimum perpendicular distance from the\npolygon "
    "centroid to any edge.  Returns 0 if no constraint is set.";

}  // namespace

// Adds the centroidal momentum, capture-point and velocity-ZMP members. Each family has a
// configure and a clear method that change the solver; the momentum getter and the two evaluators
// take it as const and just report.
void bind_solver_balance(SolverClass& cls) {
  // The mask factory is called here, while the module is being initialized, so the interpreter is
  // available to build the default array.
  cls.def("configure_centroidal_momentum_bounds", &S::configure_centroidal_momentum_bounds, py::arg("lower_h"),
          py::arg("upper_h"), kEmptyMask(), "Configure hard selected-axis bounds on Ag(q) @ dq_command")
      .def("clear_centroidal_momentum_bounds", &S::clear_centroidal_momentum_bounds,
           "Disable hard centroidal momentum bounds")
      .def(
          "get_centroidal_momentum_bounds",
          [](const S& s) {
            // The tuple has the same order as the arguments of
            // configure_centroidal_momentum_bounds, so a caller can save it and later unpack it
            // into that method. Keep the two orders in step.
            return py::make_tuple(s.get_centroidal_momentum_bounds_lower(), s.get_centroidal_momentum_bounds_upper(),
                                  s.get_centroidal_momentum_bounds_axis_mask());
          },
          "Return (lower_h, upper_h, axis_mask) for configured hard centroidal momentum bounds")
      .def("configure_capture_point_constraint", &S::configure_capture_point_constraint,
           py::arg("support_polygon"), py::arg("margin") = 0.0, py::arg("frame_name") = "world",
           py::arg("height") = -1.0, py::arg("omega") = -1.0, py::arg("gravity_z") = -9.81,
           "Configure capture-point support-polygon constraint on commanded CoM velocity. The support frame must "
           "be world or structurally root-fixed.")
      .def("clear_capture_point_constraint", &S::clear_capture_point_constraint, "Disable capture-point constraint")
      .def("configure_velocity_zmp_constraint", &S::configure_velocity_zmp_constraint, py::arg("support_polygon"),
           py::arg("margin") = 0.0, py::arg("frame_name") = "world", py::arg("fz_min") = 1.0,
           py::arg("gravity_z") = -9.81,
           "Configure physical finite-difference velocity-ZMP support rows. Subsequent solves must use "
           "solve_velocity_with_state() with explicit current_dq.")
      .def("clear_velocity_zmp_constraint", &S::clear_velocity_zmp_constraint, "Disable velocity-ZMP constraint")
      .def(
          "evaluate_capture_point_constraint",
          [](const S& s, const Eigen::VectorXd& current_q, const Eigen::VectorXd& dq_command) {
            // Position and command are passed in explicitly, so a candidate command can be tried
            // without running a solve.
            return evaluation_dict(s.evaluate_capture_point_constraint(current_q, dq_command));
          },
          py::arg("current_q"), py::arg("dq_command"),
          "Evaluate capture-point constraint debug data without mutating solver state")
      .def(
          "evaluate_velocity_zmp_constraint",
          [](const S& s, const Eigen::VectorXd& current_q, const Eigen::VectorXd& current_dq,
             const Eigen::VectorXd& dq_command) {
            // Unlike the capture-point evaluator, this one also needs current_dq, because a finite
            // difference takes the velocity before and after the step. The three vectors have the
            // same type, so a wrong order would compile and give a wrong answer without an error.
            return evaluation_dict(s.evaluate_velocity_zmp_constraint(current_q, current_dq, dq_command));
          },
          py::arg("current_q"), py::arg("current_dq"), py::arg("dq_command"),
          "Evaluate velocity-ZMP debug data without mutating solver state");
}

// Adds the CoM polygon members in a step of their own, because the class's member order places
// them well after the other balance families.
void bind_solver_com_constraint(SolverClass& cls) {
  // A lambda is used so that use_acceleration_limits can be taken as StrictBool. Its default is
  // true, so the velocity clamp near the edge is on unless the caller turns it off.
  cls.def(
         "configure_com_constraint",
         [](S& s, const Eigen::MatrixXd& support_polygon, double margin, const std::string& frame_name,
            double com_vel_max, double com_acc_max, StrictBool use_acceleration_limits, double proximity_fraction) {
           // Four of these seven arguments are doubles, so the compiler would not notice two of
           // them being swapped; keep the order equal to the lambda's parameters and to the
           // py::arg list below.
           s.configure_com_constraint(support_polygon, margin, frame_name, com_vel_max, com_acc_max,
                                      use_acceleration_limits, proximity_fraction);
         },
         py::arg("support_polygon"), py::arg("margin") = 0.0, py::arg("frame_name") = "world",
         py::arg("com_vel_max") = 0.4, py::arg("com_acc_max") = 0.1,
         py::arg("use_acceleration_limits") = StrictBool(true), py::arg("proximity_fraction") = 0.0, kComDoc)
      .def("get_com_proximity_threshold", &S::get_com_proximity_threshold, kProximityDoc)
      .def("clear_com_constraint", &S::clear_com_constraint, "Disable CoM support-polygon constraint.");
}

}  // namespace soravel::python
