#include "soravel/rigid_body/lie.hpp"

#include <cmath>
#include <limits>

#include "rigid_body/rotation_detail.hpp"

namespace soravel::rigid_body {

namespace {

// Below this angle the closed forms lose digits to cancellation; the series are exact to rounding.
constexpr double kSeriesAngle = 1e-3;

}  // namespace

Matrix3d exp3(const Vector3d& w) {
  const double t2 = w.squaredNorm();
  const double t = std::sqrt(t2);
  double a;  // sin t / t
  double b;  // (1 - cos t) / t^2
  double c;  // cos t
  if (t < kSeriesAngle) {
    a = 1.0 - t2 / 6.0 * (1.0 - t2 / 20.0);
    b = 0.5 - t2 / 24.0 * (1.0 - t2 / 30.0);
    c = 1.0 - t2 * b;
  } else {
    const double s_half = std::sin(0.5 * t);
    a = std::sin(t) / t;
    b = 2.0 * s_half * s_half / t2;
    c = std::cos(t);
  }
  return detail::rodrigues(w, c, a, b);
}

Vector3d log3(const Matrix3d& R, double& theta) {
  if (!R.allFinite()) {
    theta = std::numeric_limits<double>::quiet_NaN();
    return Vector3d::Constant(theta);
  }
  // Through the quaternion: its largest-pivot construction keeps full precision at every
  // angle, including pi, and a slightly non-orthonormal R lands on a nearby rotation.
  const Eigen::Quaterniond q(R);
  Vector3d axis = q.vec();
  double qw = q.w();
  if (qw < 0.0) {
    axis = -axis;
    qw = -qw;
  }
  const double n = axis.norm();
  theta = 2.0 * std::atan2(n, qw);
  if (n == 0.0) {
    return Vector3d::Zero();
  }
  return (theta / n) * axis;
}

Vector3d log3(const Matrix3d& R) {
  double theta;
  return log3(R, theta);
}

SE3 exp6(const Vector6d& nu) {
  const Vector3d v = nu.head<3>();
  const Vector3d w = nu.tail<3>();
  const double t2 = w.squaredNorm();
  const double t = std::sqrt(t2);
  double b;  // (1 - cos t) / t^2
  double c;  // (t - sin t) / t^3
  if (t < kSeriesAngle) {
    b = 0.5 - t2 / 24.0 * (1.0 - t2 / 30.0);
    c = 1.0 / 6.0 - t2 / 120.0 * (1.0 - t2 / 42.0);
  } else {
    const double s_half = std::sin(0.5 * t);
    b = 2.0 * s_half * s_half / t2;
    c = (t - std::sin(t)) / (t2 * t);
  }
  const Vector3d wxv = w.cross(v);
  const Vector3d p = v + b * wxv + c * w.cross(wxv);
  return SE3(exp3(w), p);
}

Vector6d log6(const SE3& M) {
  double t;
  const Vector3d w = log3(M.rotation(), t);
  const double t2 = t * t;
  double d;  // (1 - (t/2) cot(t/2)) / t^2
  if (t < kSeriesAngle) {
    d = 1.0 / 12.0 + t2 / 720.0 * (1.0 + t2 / 42.0);
  } else {
    const double h = 0.5 * t;
    d = (1.0 - h * std::cos(h) / std::sin(h)) / t2;
  }
  const Vector3d& p = M.translation();
  const Vector3d wxp = w.cross(p);
  Vector6d out;
  out.head<3>() = p - 0.5 * wxp + d * w.cross(wxp);
  out.tail<3>() = w;
  return out;
}

Vector4d quaternion_from_matrix(const Matrix3d& R) {
  Eigen::Quaterniond q(R);
  q.normalize();
  return q.coeffs();
}

Matrix3d matrix_from_quaternion(const Vector4d& xyzw) {
  Eigen::Quaterniond q(xyzw(3), xyzw(0), xyzw(1), xyzw(2));
  q.normalize();
  return q.toRotationMatrix();
}

}  // namespace soravel::rigid_body
