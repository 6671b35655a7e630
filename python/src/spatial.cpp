// ReferenceFrame, SE3 and the rotation and quaternion functions.
#include "common.h"

#include <sstream>
#include <tuple>

#include "soravel/rigid_body/lie.hpp"

namespace soravel::python {
namespace {

namespace rb = soravel::rigid_body;
using rb::Matrix3d;
using rb::SE3;
using rb::Vector3d;

// Shows the translation but only a placeholder for the rotation, so two poses that differ in
// rotation alone print the same text. The transpose puts the vector on one row; a translation of
// (1, 0.5, 0) prints as "  1 0.5   0", padded to the widest value.
std::string se3_repr(const SE3& M) {
  std::ostringstream out;
  // Eigen's default format: one row, values in %g with 6 digits, right-aligned to the widest.
  out << "SE3(translation=" << M.translation().transpose() << ", rotation=<3x3 matrix>)";
  return out.str();
}

void bind_se3(py::module_& m) {
  // R, t and A have no setter, so assigning to them raises an AttributeError; rotation and
  // translation are the writable names. The operators carry is_operator, which makes an operand of
  // another type return NotImplemented instead of raising at once, so Python can try the other
  // side. act and actInv undo each other: with a quarter turn about z and t = (1, 0, 0), act takes
  // (1, 0, 0) to (1, 1, 0) and actInv takes it back.
  py::class_<SE3>(
      m, "SE3",
      "Rigid transform: a rotation (3 x 3) and a translation (3). rotation and translation read as new arrays: "
      "writing into one changes nothing, assigning it back does")
      .def(py::init<>())
      .def(py::init<const Matrix3d&, const Vector3d&>(), py::arg("rotation"), py::arg("translation"),
           "Create SE3 from rotation matrix and translation vector")
      .def_static(
          "Rt", [](const Matrix3d& R, const Vector3d& t) { return SE3(R, t); }, py::arg("R"), py::arg("t"),
          "Constructor from a rotation matrix R and a translation vector t")
      .def_property(
          "rotation", [](const SE3& M) { return Matrix3d(M.rotation()); },
          [](SE3& M, const Matrix3d& R) { M.rotation(R); })
      .def_property(
          "translation", [](const SE3& M) { return Vector3d(M.translation()); },
          [](SE3& M, const Vector3d& t) { M.translation(t); })
      .def(
          "homogeneous", [](const SE3& M) { return M.toHomogeneousMatrix(); },
          "Get 4x4 homogeneous transformation matrix")
      .def_property_readonly(
          "R", [](const SE3& M) { return Matrix3d(M.rotation()); }, "Rotation matrix (alias for rotation)")
      .def_property_readonly(
          "t", [](const SE3& M) { return Vector3d(M.translation()); },
          "Translation vector (alias for translation)")
      .def_property_readonly(
          "A", [](const SE3& M) { return M.toHomogeneousMatrix(); },
          "4x4 homogeneous matrix (alias for homogeneous())")
      .def("inverse", &SE3::inverse)
      .def(
          "__mul__", [](const SE3& a, const SE3& b) { return a * b; }, py::is_operator(),
          "Compose two SE3 transforms: (T1 * T2) gives world-to-frame for T2 expressed in T1's frame. "
          "Pinocchio convention: ^A M_B * ^B M_C = ^A M_C.")
      .def(
          "__eq__", [](const SE3& a, const SE3& b) { return a == b; }, py::is_operator(),
          "Equality comparison")
      .def(
          "__ne__", [](const SE3& a, const SE3& b) { return a != b; }, py::is_operator(),
          "Inequality comparison")
      .def(
          "act", [](const SE3& M, const Vector3d& p) { return M.act(p); }, py::arg("point"),
          "Transform a point from this frame to the parent frame: R * p + t")
      .def(
          "actInv", [](const SE3& M, const Vector3d& p) { return M.act_inv(p); }, py::arg("point"),
          "Transform a point from the parent frame into this frame: R^T * (p - t)")
      .def("__repr__", &se3_repr);
}

void bind_rotations(py::module_& m) {
  // The angle never exceeds pi, so log3 gives back the input of exp3 only for vectors shorter than
  // that. A turn of 270 degrees about z comes back as 90 degrees about -z, about (0, 0, -1.571).
  m.def(
      "log3", [](const Matrix3d& R) { return rb::log3(R); }, py::arg("rotation"),
      "SO(3) logarithm: rotation matrix (3x3) to 3D axis-angle vector (rotation axis * angle in radians), "
      "with the angle in [0, pi]");
  // The vector's length is the angle, so no separate angle is passed: (0, 0, pi/2) turns the x
  // axis onto the y axis, and the zero vector gives the identity.
  m.def(
      "exp3", [](const Vector3d& omega) { return rb::exp3(omega); }, py::arg("omega"),
      "SO(3) exponential: 3D axis-angle vector omega (rotation axis * angle in radians) to rotation "
      "matrix (3x3)");
  m.def(
      "matrix_to_quaternion_wxyz",
      [](const Matrix3d& R) {
        const auto q = rb::quaternion_from_matrix(R);
        // quaternion_from_matrix puts the scalar last, at index 3, so it is moved to the front
        // here. The identity arrives as (0, 0, 0, 1) and leaves as (1, 0, 0, 0).
        return std::make_tuple(q(3), q(0), q(1), q(2));
      },
      py::arg("rotation"),
      "Rotation matrix (3x3) to unit quaternion, returned as a tuple (w, x, y, z) with the scalar first");
  // Takes the scalar first but builds the vector with it last, the order matrix_from_quaternion
  // expects. Length does not matter because of the normalising: (2, 0, 0, 0) gives the identity,
  // as (1, 0, 0, 0) does.
  m.def(
      "quaternion_wxyz_to_matrix",
      [](double w, double x, double y, double z) { return rb::matrix_from_quaternion(rb::Vector4d(x, y, z, w)); },
      py::arg("w"), py::arg("x"), py::arg("y"), py::arg("z"),
      "Quaternion (w, x, y, z), scalar first, to rotation matrix (3x3); the quaternion is normalised first");
  // Needs no reordering, as scalar last is already the order used underneath. The result is an
  // array, not a tuple as in the wxyz version.
  m.def(
      "matrix_to_quaternion_xyzw", [](const Matrix3d& R) { return rb::quaternion_from_matrix(R); },
      py::arg("rotation"),
      "Rotation matrix (3x3) to unit quaternion, returned as an array [x, y, z, w] with the scalar last");
  // Takes four separate numbers, so an array has to be unpacked with *. A wrong order raises no
  // error: the wxyz identity (1, 0, 0, 0) passed here is a half turn about x.
  m.def(
      "quaternion_xyzw_to_matrix",
      [](double x, double y, double z, double w) { return rb::matrix_from_quaternion(rb::Vector4d(x, y, z, w)); },
      py::arg("x"), py::arg("y"), py::arg("z"), py::arg("w"),
      "Quaternion (x, y, z, w), scalar last, to rotation matrix (3x3); the quaternion is normalised first");
}

}  // namespace

void bind_spatial(py::module_& m) {
  pycompat::register_enum<rb::ReferenceFrame>(m, "ReferenceFrame", nullptr,
                                              {{"WORLD", rb::ReferenceFrame::WORLD},
                                               {"LOCAL", rb::ReferenceFrame::LOCAL},
                                               {"LOCAL_WORLD_ALIGNED", rb::ReferenceFrame::LOCAL_WORLD_ALIGNED}});
  bind_se3(m);
  // These functions exchange only matrices, vectors, numbers and tuples, so they don't depend on
  // the SE3 class registered just before.
  bind_rotations(m);
}

}  // namespace soravel::python
