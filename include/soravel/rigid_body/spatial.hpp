// Spatial algebra: rigid transforms, 6-D motion and force vectors, spatial inertias.
//
// Conventions: a pose M = (R, p) maps child coordinates to parent coordinates. Motion vectors are
// [linear; angular], force vectors [force; torque]. Ad(M) = [[R, [p]x R], [0, R]] acts on motions,
// forces transform with Ad(M)^-T.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <iosfwd>

namespace soravel::rigid_body {

using Vector3d = Eigen::Vector3d;
using Vector4d = Eigen::Vector4d;
using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix3d = Eigen::Matrix3d;
using Matrix4d = Eigen::Matrix4d;
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using VectorXd = Eigen::VectorXd;
using MatrixXd = Eigen::MatrixXd;

// [w]x, the matrix of the cross product w x (.).
inline Matrix3d skew(const Vector3d& w) {
  Matrix3d S;
  S << 0.0, -w.z(), w.y(), w.z(), 0.0, -w.x(), -w.y(), w.x(), 0.0;
  return S;
}

// Inverse of skew: the vector of the skew-symmetric part's entries (no symmetrisation).
inline Vector3d unskew(const Matrix3d& S) { return Vector3d(S(2, 1), S(0, 2), S(1, 0)); }

// Rigid transform, stored as a rotation matrix and a translation (no quaternion, no padding).
class SE3 {
 public:
  // Identity.
  SE3() : R_(Matrix3d::Identity()), p_(Vector3d::Zero()) {}
  SE3(const Matrix3d& rotation, const Vector3d& translation) : R_(rotation), p_(translation) {}
  SE3(const Eigen::Quaterniond& rotation, const Vector3d& translation)
      : R_(rotation.normalized().toRotationMatrix()), p_(translation) {}
  // From a homogeneous matrix: rotation from the upper-left block, translation from the last
  // column's first three entries; the bottom row is not read.
  explicit SE3(const Matrix4d& homogeneous)
      : R_(homogeneous.topLeftCorner<3, 3>()), p_(homogeneous.topRightCorner<3, 1>()) {}

  static SE3 Identity() { return SE3(); }
  static SE3 fromHomogeneousMatrix(const Matrix4d& homogeneous) { return SE3(homogeneous); }

  const Matrix3d& rotation() const { return R_; }
  Matrix3d& rotation() { return R_; }
  void rotation(const Matrix3d& R) { R_ = R; }
  const Vector3d& translation() const { return p_; }
  Vector3d& translation() { return p_; }
  void translation(const Vector3d& p) { p_ = p; }

  void setIdentity() {
    R_.setIdentity();
    p_.setZero();
  }

  // (R^T, -R^T p); uses the transpose even when R is not orthonormal.
  SE3 inverse() const { return SE3(R_.transpose(), -(R_.transpose() * p_)); }

  SE3 operator*(const SE3& other) const { return SE3(R_ * other.R_, R_ * other.p_ + p_); }
  SE3& operator*=(const SE3& other) {
    p_ += R_ * other.p_;
    R_ = R_ * other.R_;
    return *this;
  }

  // Exact comparison of every entry.
  bool operator==(const SE3& other) const { return R_ == other.R_ && p_ == other.p_; }
  bool operator!=(const SE3& other) const { return !(*this == other); }
  bool isApprox(const SE3& other, double prec = Eigen::NumTraits<double>::dummy_precision()) const {
    // Relative to the homogeneous matrices, so a zero translation compares sensibly.
    return toHomogeneousMatrix().isApprox(other.toHomogeneousMatrix(), prec);
  }
  bool isIdentity(double prec = Eigen::NumTraits<double>::dummy_precision()) const {
    return R_.isIdentity(prec) && p_.isZero(prec);
  }

  // Points: child to parent coordinates and back.
  Vector3d act(const Vector3d& point) const { return R_ * point + p_; }
  Vector3d act_inv(const Vector3d& point) const { return R_.transpose() * (point - p_); }
  // Composition: act(M) = this * M, act_inv(M) = this^-1 * M.
  SE3 act(const SE3& other) const { return *this * other; }
  SE3 act_inv(const SE3& other) const {
    return SE3(R_.transpose() * other.R_, R_.transpose() * (other.p_ - p_));
  }

  // Motions [v; w]: Ad(M) m and Ad(M)^-1 m.
  Vector6d act_motion(const Vector6d& m) const {
    Vector6d out;
    const Vector3d w = R_ * m.tail<3>();
    out.head<3>() = R_ * m.head<3>() + p_.cross(w);
    out.tail<3>() = w;
    return out;
  }
  Vector6d act_inv_motion(const Vector6d& m) const {
    Vector6d out;
    out.head<3>() = R_.transpose() * (m.head<3>() - p_.cross(m.tail<3>()));
    out.tail<3>() = R_.transpose() * m.tail<3>();
    return out;
  }
  // Forces [f; t]: Ad(M)^-T f and Ad(M)^T f.
  Vector6d act_force(const Vector6d& f) const {
    Vector6d out;
    const Vector3d force = R_ * f.head<3>();
    out.head<3>() = force;
    out.tail<3>() = R_ * f.tail<3>() + p_.cross(force);
    return out;
  }
  Vector6d act_inv_force(const Vector6d& f) const {
    Vector6d out;
    out.head<3>() = R_.transpose() * f.head<3>();
    out.tail<3>() = R_.transpose() * (f.tail<3>() - p_.cross(f.head<3>()));
    return out;
  }

  // Ad(M) (6x6, acts on motions) and Ad(M)^-T (acts on forces).
  Matrix6d action_matrix() const {
    Matrix6d A;
    A.topLeftCorner<3, 3>() = R_;
    A.topRightCorner<3, 3>() = skew(p_) * R_;
    A.bottomLeftCorner<3, 3>().setZero();
    A.bottomRightCorner<3, 3>() = R_;
    return A;
  }
  Matrix6d dual_action_matrix() const {
    Matrix6d A;
    A.topLeftCorner<3, 3>() = R_;
    A.topRightCorner<3, 3>().setZero();
    A.bottomLeftCorner<3, 3>() = skew(p_) * R_;
    A.bottomRightCorner<3, 3>() = R_;
    return A;
  }

  Matrix4d toHomogeneousMatrix() const {
    Matrix4d H = Matrix4d::Identity();
    H.topLeftCorner<3, 3>() = R_;
    H.topRightCorner<3, 1>() = p_;
    return H;
  }

 private:
  Matrix3d R_;
  Vector3d p_;
};

// Prints "R =" and "p =" blocks (for examples and test failure messages).
std::ostream& operator<<(std::ostream& os, const SE3& M);

inline Matrix6d action_matrix(const SE3& M) { return M.action_matrix(); }

// Motion cross product: (v1, w1) x (v2, w2) = (w1 x v2 + v1 x w2, w1 x w2).
inline Vector6d motion_cross(const Vector6d& m1, const Vector6d& m2) {
  Vector6d out;
  out.head<3>() = m1.tail<3>().cross(m2.head<3>()) + m1.head<3>().cross(m2.tail<3>());
  out.tail<3>() = m1.tail<3>().cross(m2.tail<3>());
  return out;
}

// Dual cross product of a motion on a force: (v, w) x* (f, t) = (w x f, w x t + v x f).
inline Vector6d force_cross(const Vector6d& m, const Vector6d& f) {
  Vector6d out;
  out.head<3>() = m.tail<3>().cross(f.head<3>());
  out.tail<3>() = m.tail<3>().cross(f.tail<3>()) + m.head<3>().cross(f.head<3>());
  return out;
}

// 6x6 matrix of m x (.), and of m x* (.) (= -(m x)^T).
inline Matrix6d motion_cross_matrix(const Vector6d& m) {
  Matrix6d X;
  const Matrix3d W = skew(m.tail<3>());
  X.topLeftCorner<3, 3>() = W;
  X.topRightCorner<3, 3>() = skew(m.head<3>());
  X.bottomLeftCorner<3, 3>().setZero();
  X.bottomRightCorner<3, 3>() = W;
  return X;
}
inline Matrix6d force_cross_matrix(const Vector6d& m) {
  Matrix6d X;
  const Matrix3d W = skew(m.tail<3>());
  X.topLeftCorner<3, 3>() = W;
  X.topRightCorner<3, 3>().setZero();
  X.bottomLeftCorner<3, 3>() = skew(m.head<3>());
  X.bottomRightCorner<3, 3>() = W;
  return X;
}

// Spatial inertia of a body at a frame origin: mass m, centre of mass c (the lever, in frame
// coordinates) and rotational inertia Ic about the centre of mass in frame axes.
class Inertia {
 public:
  Inertia() : m_(0.0), c_(Vector3d::Zero()), I_(Matrix3d::Zero()) {}
  Inertia(double mass, const Vector3d& lever, const Matrix3d& inertia_about_com)
      : m_(mass), c_(lever), I_(inertia_about_com) {}

  static Inertia Zero() { return Inertia(); }

  double mass() const { return m_; }
  double& mass() { return m_; }
  const Vector3d& lever() const { return c_; }
  Vector3d& lever() { return c_; }
  const Matrix3d& inertia() const { return I_; }
  Matrix3d& inertia() { return I_; }

  // The same body expressed in the parent frame of M (this inertia is given in M's child frame).
  Inertia se3_action(const SE3& M) const {
    return Inertia(m_, M.act(c_), M.rotation() * I_ * M.rotation().transpose());
  }
  // The same body expressed in M's child frame (this inertia is given in M's parent frame).
  Inertia se3_action_inverse(const SE3& M) const {
    return Inertia(m_, M.act_inv(c_), M.rotation().transpose() * I_ * M.rotation());
  }

  // Two bodies rigidly joined: masses add, the CoM is mass weighted, the rotational inertia
  // about the new CoM follows the parallel-axis theorem. Two massless bodies give lever 0.
  Inertia& operator+=(const Inertia& other) {
    const double m = m_ + other.m_;
    const Vector3d d = c_ - other.c_;
    const double mu = m > 0.0 ? m_ * other.m_ / m : 0.0;
    if (m > 0.0) {
      c_ = (m_ * c_ + other.m_ * other.c_) / m;
    } else {
      c_.setZero();
    }
    I_ += other.I_;
    I_ += mu * (d.squaredNorm() * Matrix3d::Identity() - d * d.transpose());
    m_ = m;
    return *this;
  }
  Inertia operator+(const Inertia& other) const {
    Inertia sum(*this);
    sum += other;
    return sum;
  }

  // [[m I3, -m[c]x], [m[c]x, Ic - m[c]x[c]x]].
  Matrix6d matrix() const {
    Matrix6d Y;
    const Matrix3d C = skew(c_);
    Y.topLeftCorner<3, 3>() = m_ * Matrix3d::Identity();
    Y.topRightCorner<3, 3>() = -m_ * C;
    Y.bottomLeftCorner<3, 3>() = m_ * C;
    Y.bottomRightCorner<3, 3>() = I_ - m_ * C * C;
    return Y;
  }

  // Momentum of a motion at the frame origin: matrix() * m without building the matrix.
  Vector6d operator*(const Vector6d& motion) const {
    Vector6d h;
    const Vector3d v = motion.head<3>();
    const Vector3d w = motion.tail<3>();
    h.head<3>() = m_ * (v - c_.cross(w));
    h.tail<3>() = c_.cross(h.head<3>()) + I_ * w;
    return h;
  }

  bool operator==(const Inertia& other) const {
    return m_ == other.m_ && c_ == other.c_ && I_ == other.I_;
  }
  bool operator!=(const Inertia& other) const { return !(*this == other); }

 private:
  double m_;
  Vector3d c_;
  Matrix3d I_;
};

}  // namespace soravel::rigid_body
