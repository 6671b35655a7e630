// Exponential and logarithm maps of SO(3) and SE(3), and quaternion conversions.
#pragma once

#include "soravel/rigid_body/spatial.hpp"

namespace soravel::rigid_body {

// Rotation by angle |w| about w / |w| (Rodrigues, with series near 0).
Matrix3d exp3(const Vector3d& w);

// Rotation vector w with |w| in [0, pi] and exp3(w) = R. Accurate over the whole range, pi
// included (at pi either of the two opposite vectors may come back). An R that is slightly off
// SO(3) gives the log of a nearby rotation. Never throws; a non-finite entry gives NaN.
Vector3d log3(const Matrix3d& R);
// Same, also returning the angle |w|.
Vector3d log3(const Matrix3d& R, double& theta);

// exp6([v; w]) = (exp3(w), V v), V = I + ((1 - cos t)/t^2)[w]x + ((t - sin t)/t^3)[w]x^2.
SE3 exp6(const Vector6d& nu);
// Inverse of exp6 with the angular part from log3 (|w| in [0, pi]).
Vector6d log6(const SE3& M);

// Unit quaternion (x, y, z, w) of a rotation matrix; no sign is imposed on w.
Vector4d quaternion_from_matrix(const Matrix3d& R);
// Rotation matrix of a quaternion (x, y, z, w); the quaternion is normalised first.
Matrix3d matrix_from_quaternion(const Vector4d& xyzw);

}  // namespace soravel::rigid_body
