// Hard constraint families of the velocity solve other than collision and the joint box: the
// relative pose, caller rows, contact frames and tight point and pose constraints, and the joint
// velocity box calculator. Validation and row building are the core's own.
#include "kinematics_solver.h"

#include <string>
#include <vector>

namespace soravel::python {
namespace {

using S = KinematicsSolver;

// Builds a new argument object per use. A namespace-scope py::arg_v would own a numpy array
// created during static initialisation, before the module is set up, and released at process exit,
// when the interpreter may be gone. The argument name is fixed in here, so the helper fits just
// parameters called axis_mask.
const auto kEmptyMask = [] { return py::arg_v("axis_mask", Eigen::VectorXd(), "numpy.empty(0)"); };

// The bounds apply to T_a^{-1} * T_b, the pose of frame_b seen from frame_a, so swapping the
// frames changes the meaning of the numbers. With both frames unrotated, a at x = 0.2 and b at x =
// 0.5, the first entry is 0.3, and bounds of 0.25 and 0.35 leave 0.05 m of play each way.
const char* const kRelativePoseDoc =
    "Configure a relative pose inequality constraint.\n\nConstrains each masked axis of T_a^{-1} * T_b to stay "
    "within\nthe given bounds. Uses relative Jacobian as QP inequality rows.\n\nArgs:\n  frame_a: Reference frame "
    "name\n  frame_b: Target frame name\n  lower_bounds: 6D lower bounds (pos xyz + ori xyz)\n  upper_bounds: 6D "
    "upper bounds (pos xyz + ori xyz)\n  axis_mask: 6D mask (1=constrained, 0=free). Empty = all.";

}  // namespace

// Has one configure and one clear member and no add member, unlike the contact and tight
// constraints bound further down.
void bind_solver_relative_pose(SolverClass& cls) {
  // lower_bounds precedes upper_bounds and both are vectors, so keywords are the surer way to call
  // this. The mask may be left out, in which case an empty vector is passed and not six ones.
  cls.def("configure_relative_pose_constraint", &S::configure_relative_pose_constraint, py::arg("frame_a"),
          py::arg("frame_b"), py::arg("lower_bounds"), py::arg("upper_bounds"), kEmptyMask(), kRelativePoseDoc)
      .def("clear_relative_pose_constraint", &S::clear_relative_pose_constraint, "Disable relative pose constraint");
}

// ContactType has to be registered before this runs: pybind11 converts a default argument to a
// Python object while the member is being defined, and an unknown type makes the import fail.
void bind_solver_generic_constraints(SolverClass& cls) {
  // One row of C pairs with one entry in each bound. C = [1, -1] with bounds -0.1 and 0.1 keeps
  // two joint velocities within 0.1 of each other. By the docstrings, set replaces earlier rows
  // and append adds to them. The point mask defaults to three ones, unlike the empty mask of the
  // pose constraint; eval() turns the Ones() expression into a plain vector before conversion.
  cls.def("set_linear_velocity_constraints", &S::set_linear_velocity_constraints, py::arg("C"),
          py::arg("lower_bounds"), py::arg("upper_bounds"),
          "Replace user-defined linear velocity constraints.\n\nEnforces lower_bounds <= C @ dq <= upper_bounds.")
      .def("append_linear_velocity_constraints", &S::append_linear_velocity_constraints, py::arg("C"),
           py::arg("lower_bounds"), py::arg("upper_bounds"), "Append user-defined linear velocity constraints.")
      .def("clear_linear_velocity_constraints", &S::clear_linear_velocity_constraints,
           "Clear all user-defined linear velocity constraints.")
      .def("get_linear_velocity_constraint_rows", &S::get_linear_velocity_constraint_rows,
           "Return active user-defined linear constraint row count.")
      .def("add_contact_frame", &S::add_contact_frame, py::arg("frame_name"),
           py::arg_v("contact_type", ContactType::RIGID_CONTACT, "ContactType.RIGID_CONTACT"),
           "Add a contact frame for contact-root Jacobian projection.\n\nPOINT_CONTACT constrains linear velocity "
           "only (3 rows).\nRIGID_CONTACT constrains full spatial velocity (6 rows).")
      .def("configure_contact_frames", &S::configure_contact_frames, py::arg("frame_names"),
           py::arg_v("contact_type", ContactType::RIGID_CONTACT, "ContactType.RIGID_CONTACT"),
           "Clear and configure multiple contact frames with a shared contact type.")
      .def("clear_contact_frames", &S::clear_contact_frames, "Disable contact-root Jacobian projection.")
      .def("has_contact_frames", &S::has_contact_frames, "Return true if contact-root projection is active.")
      .def("add_tight_frame_pose_constraint", &S::add_tight_frame_pose_constraint, py::arg("frame_name"),
           py::arg("target_pose"), py::arg("position_epsilon") = 1e-5, py::arg("orientation_epsilon") = 1e-4,
           kEmptyMask(), "Add a tight 6D frame pose epsilon-box constraint.")
      .def("clear_tight_frame_pose_constraints", &S::clear_tight_frame_pose_constraints,
           "Clear all tight frame pose constraints.")
      .def("add_tight_point_constraint", &S::add_tight_point_constraint, py::arg("frame_name"),
           py::arg("target_point"), py::arg("position_epsilon") = 1e-5,
           py::arg_v("axis_mask", Eigen::Vector3d::Ones().eval(), "numpy.ones(3)"),
           "Add a tight 3D point epsilon-box constraint.")
      .def("clear_tight_point_constraints", &S::clear_tight_point_constraints, "Clear all tight point constraints.");
}

// Exposes the bound calculation on its own, so a caller can look at a velocity box without running
// a solve.
void bind_solver_velocity_box(SolverClass& cls) {
  // Bound with def, so it is called on a solver instance. The first five arguments have no
  // default, dt included: the caller's own time step must be given, and leaving it out raises
  // TypeError.
  cls.def("calculate_velocity_box_constraint", &S::calculate_velocity_box_constraint,
          py::arg("position_margin_lower"), py::arg("position_margin_upper"), py::arg("velocity_limit"),
          py::arg("acceleration_limit"), py::arg("dt"), py::arg("min_velocity_headroom") = -1.0,
          py::arg("headroom_activation_margin") = 0.01,
          "Compute velocity bounds from position/velocity/acceleration limits.");
}

}  // namespace soravel::python
