/*
 * Checks rigid transforms, spatial motions and forces, inertias and the SO(3) and SE(3)
 * exponentials against algebraic identities, explicit 6x6 matrices and hand-computed values.
 * Six-vectors hold the linear part in entries 0 to 2 and the angular part in 3 to 5, and the
 * expected values depend on that order. Random inputs come from locally seeded generators, so the
 * tests share no state and can run in any order. Many tolerances sit near double rounding, so
 * rearranging a formula in the library can break a test without being mathematically wrong.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "soravel/rigid_body/lie.hpp"
#include "soravel/rigid_body/spatial.hpp"

namespace rb = soravel::rigid_body;
using rb::Matrix3d;
using rb::Matrix6d;
using rb::SE3;
using rb::Vector3d;
using rb::Vector6d;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Builds the rotation with Eigen, so it serves as a reference for exp3 that does not go through
// the tested code. The axis is normalised so that its length does not affect the angle.
Matrix3d angle_axis(double angle, const Vector3d& axis) {
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

// The factor 3.0 keeps the angle within 3 radians of zero, short of a half turn. C++ does not fix
// the order in which the arguments draw from rng, so poses may differ between compilers; callers
// should test identities, not particular values.
SE3 random_pose(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Vector3d axis(u(rng), u(rng), u(rng));
  return SE3(angle_axis(3.0 * u(rng), axis), Vector3d(u(rng), u(rng), u(rng)));
}

Vector6d random6(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Vector6d x;
  for (int i = 0; i < 6; ++i) x(i) = u(rng);
  return x;
}

}  // namespace

TEST(SE3, GroupIdentitiesAndHomogeneousMatrix) {
  std::mt19937 rng(7);
  for (int k = 0; k < 20; ++k) {
    const SE3 A = random_pose(rng);
    const SE3 B = random_pose(rng);
    EXPECT_TRUE((A * A.inverse()).isApprox(SE3::Identity(), 1e-14));
    EXPECT_TRUE((A * B).inverse().isApprox(B.inverse() * A.inverse(), 1e-14));
    const Eigen::Matrix4d H = A.toHomogeneousMatrix();
    EXPECT_TRUE(H.isApprox(A.toHomogeneousMatrix()));
    // Exact equality is intended: the round trip must copy the entries and not re-orthonormalise
    // the rotation.
    EXPECT_TRUE(SE3::fromHomogeneousMatrix(H) == A);
    EXPECT_TRUE((A * B).toHomogeneousMatrix().isApprox(H * B.toHomogeneousMatrix(), 1e-14));
    const Vector3d x(0.3, -0.2, 0.9);
    EXPECT_TRUE(A.act_inv(A.act(x)).isApprox(x, 1e-14));
    EXPECT_TRUE(A.act_inv(B).isApprox(A.inverse() * B, 1e-14));
  }
  EXPECT_EQ(SE3(), SE3::Identity());
  // The bottom row of a homogeneous matrix is not read.
  Eigen::Matrix4d H = Eigen::Matrix4d::Identity();
  // The 5.0 would disturb a conversion that used the whole matrix, yet the translation must still
  // come out as (2, 0, 0).
  H(3, 0) = 5.0;
  H(0, 3) = 2.0;
  EXPECT_EQ(SE3(H).translation(), Vector3d(2.0, 0.0, 0.0));
}

TEST(SE3, InverseUsesTransposeAndEqualityIsExact) {
  Matrix3d R;
  // Deliberately not a rotation, so that transpose and true inverse differ. The determinant is
  // 3.5, so a real inverse would have 1 / 3.5 at (0, 0), where the transpose has 2.
  R << 2.0, 0.5, 0.0, 0.0, 1.0, 3.0, 1.0, 0.0, 1.0;
  const Vector3d p(1.0, 2.0, 3.0);
  const SE3 M(R, p);
  EXPECT_EQ(M.inverse().rotation(), R.transpose());
  EXPECT_EQ(M.inverse().translation(), -(R.transpose() * p));
  SE3 N = M;
  EXPECT_TRUE(N == M);
  // The next double above 1.0 is the smallest possible change, so an equality with any tolerance
  // would fail here.
  N.translation().x() = std::nextafter(1.0, 2.0);
  EXPECT_TRUE(N != M);
  N.translation(p);
  N.rotation(Matrix3d::Identity());
  EXPECT_EQ(N.rotation(), Matrix3d::Identity());
  EXPECT_FALSE(N == M);
}

TEST(SE3, ActionsOnMotionsAndForces) {
  std::mt19937 rng(11);
  for (int k = 0; k < 20; ++k) {
    const SE3 M = random_pose(rng);
    const Vector6d m = random6(rng);
    const Vector6d m2 = random6(rng);
    const Vector6d f = random6(rng);
    // The 6x6 matrix is the common reference for the four actions: motions use Ad and its inverse,
    // forces use the inverse transpose and the transpose. Pairing them this way is what keeps the
    // power m . f unchanged below.
    const Matrix6d Ad = rb::action_matrix(M);
    EXPECT_TRUE(M.act_motion(m).isApprox(Ad * m, 1e-14));
    EXPECT_TRUE(M.act_inv_motion(m).isApprox(Ad.inverse() * m, 1e-13));
    EXPECT_TRUE(M.act_force(f).isApprox(Ad.inverse().transpose() * f, 1e-13));
    EXPECT_TRUE(M.act_inv_force(f).isApprox(Ad.transpose() * f, 1e-13));
    EXPECT_TRUE(M.dual_action_matrix().isApprox(Ad.inverse().transpose(), 1e-13));
    // Power is frame independent.
    EXPECT_NEAR(M.act_motion(m).dot(M.act_force(f)), m.dot(f), 1e-13);
    // Cross products: matrices, and covariance under Ad.
    EXPECT_TRUE(rb::motion_cross(m, m2).isApprox(rb::motion_cross_matrix(m) * m2, 1e-14));
    EXPECT_TRUE(rb::force_cross(m, f).isApprox(-rb::motion_cross_matrix(m).transpose() * f, 1e-14));
    EXPECT_TRUE(rb::force_cross_matrix(m).isApprox(-rb::motion_cross_matrix(m).transpose(), 1e-14));
    // Transforming the cross product must equal the cross product of the transformed motions,
    // which catches a mix-up of linear and angular blocks.
    EXPECT_TRUE(M.act_motion(rb::motion_cross(m, m2))
                    .isApprox(rb::motion_cross(M.act_motion(m), M.act_motion(m2)), 1e-13));
  }
  // Linear part of a pure rotation seen from a displaced origin: v = p x w.
  const SE3 shift(Matrix3d::Identity(), Vector3d(1.0, 0.0, 0.0));
  // A unit rotation about z goes in entry 5. With p = (1, 0, 0) and w = (0, 0, 1), p x w is (0,
  // -1, 0), the expected linear part.
  Vector6d spin = Vector6d::Zero();
  spin(5) = 1.0;
  EXPECT_TRUE(shift.act_motion(spin).head<3>().isApprox(Vector3d(0.0, -1.0, 0.0)));
}

TEST(Inertia, MatrixTransformAndSum) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto random_inertia = [&]() {
    Matrix3d A;
    for (int i = 0; i < 9; ++i) A(i) = u(rng);
    // The mass stays between 0.5 and 1.5, and A times its transpose plus 0.1 on the diagonal is
    // positive definite, so the inertia is invertible.
    return rb::Inertia(1.0 + u(rng) * 0.5, Vector3d(u(rng), u(rng), u(rng)),
                       A * A.transpose() + 0.1 * Matrix3d::Identity());
  };
  for (int k = 0; k < 10; ++k) {
    const rb::Inertia Y1 = random_inertia();
    const rb::Inertia Y2 = random_inertia();
    const SE3 M = random_pose(rng);
    const Matrix6d Ad_inv = rb::action_matrix(M).inverse();
    // Motions map with Ad, so the inertia takes the inverse on both sides; this keeps the kinetic
    // energy the same in either frame.
    EXPECT_TRUE(Y1.se3_action(M).matrix().isApprox(Ad_inv.transpose() * Y1.matrix() * Ad_inv, 1e-12));
    EXPECT_TRUE(Y1.se3_action(M).se3_action_inverse(M).matrix().isApprox(Y1.matrix(), 1e-12));
    EXPECT_TRUE((Y1 + Y2).matrix().isApprox(Y1.matrix() + Y2.matrix(), 1e-12));
    const Vector6d m = random6(rng);
    EXPECT_TRUE((Y1 * m).isApprox(Y1.matrix() * m, 1e-13));
  }
  // With two zero masses a mass-weighted centre would be 0 / 0. The sum must still have a finite
  // lever, and the rotational inertias simply add to twice the identity.
  const rb::Inertia massless(0.0, Vector3d(1.0, 2.0, 3.0), Matrix3d::Identity());
  const rb::Inertia sum = massless + massless;
  EXPECT_EQ(sum.mass(), 0.0);
  EXPECT_TRUE(sum.lever().allFinite());
  EXPECT_EQ(sum.inertia(), 2.0 * Matrix3d::Identity());
  EXPECT_EQ(rb::Inertia::Zero().matrix(), Matrix6d::Zero());
}

TEST(Lie, Exp3MatchesAngleAxisAndLog3InvertsItOverTheWholeRange) {
  // Values crowd around 0, 1e-3 and pi, where rounding or a change of formula would show. The
  // square of 1e-300 underflows to zero. The list stops short of pi because there w and -w give
  // the same rotation and the round trip has no single answer.
  const std::vector<double> angles = {0.0,        1e-300,     1e-12,      1e-8,  9.99e-4, 1e-3,
                                      1.001e-3,   1e-2,       0.5,        2.0,   3.0,     kPi - 1e-2,
                                      kPi - 1e-3, kPi - 1e-6, kPi - 1e-9, kPi - 1e-12};
  // The last axis has a z component of about 1e-9 beside two large ones, which tests whether small
  // components survive near a half turn.
  const std::vector<Vector3d> axes = {Vector3d::UnitX(), Vector3d::UnitY(), Vector3d::UnitZ(),
                                      Vector3d(1, 2, 3).normalized(),
                                      Vector3d(-0.3, 0.1, -0.9).normalized(),
                                      Vector3d(1, 1, 1e-9).normalized()};
  for (const Vector3d& axis : axes) {
    for (double angle : angles) {
      SCOPED_TRACE(testing::Message() << "angle " << angle << " axis " << axis.transpose());
      const Vector3d w = angle * axis;
      const Matrix3d R = rb::exp3(w);
      EXPECT_LE((R - angle_axis(angle, axis)).cwiseAbs().maxCoeff(), 1e-15);
      EXPECT_LE((R * R.transpose() - Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-15);
      // Starts at -1 so that an output left unwritten fails the angle check, even for angle 0.
      double theta = -1.0;
      const Vector3d w_back = rb::log3(R, theta);
      EXPECT_LE((w_back - w).norm(), 2e-15);
      EXPECT_NEAR(theta, angle, 2e-15);
      EXPECT_LE((rb::exp3(w_back) - R).cwiseAbs().maxCoeff(), 1e-15);
    }
  }
}

TEST(Lie, Log3AtExactlyPi) {
  // These diagonal matrices are the half turns about x, y and z.
  std::vector<Matrix3d> rotations = {Eigen::Vector3d(1, -1, -1).asDiagonal(),
                                     Eigen::Vector3d(-1, 1, -1).asDiagonal(),
                                     Eigen::Vector3d(-1, -1, 1).asDiagonal()};
  const Vector3d a = Vector3d(1, -2, 0.5).normalized();
  // This is the half turn about a, since it maps a to 2a - a = a. A symmetric matrix has no skew
  // part, from which the axis is usually read, so log3 must find it another way.
  rotations.push_back(2.0 * a * a.transpose() - Matrix3d::Identity());  // exactly symmetric
  for (const Matrix3d& R : rotations) {
    double theta = 0.0;
    const Vector3d w = rb::log3(R, theta);
    EXPECT_NEAR(theta, kPi, 1e-15);
    EXPECT_NEAR(w.norm(), kPi, 1e-15);
    EXPECT_LE((rb::exp3(w) - R).cwiseAbs().maxCoeff(), 1e-15);
  }
  // The axis of the last case, up to sign.
  const Vector3d w = rb::log3(rotations.back());
  // The absolute value accepts a or -a, which describe the same half turn.
  EXPECT_NEAR(std::abs(w.normalized().dot(a)), 1.0, 1e-15);
}

TEST(Lie, Log3OfNonRotationsNeverThrows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Matrix3d R = Matrix3d::Identity();
  // A single bad entry must make the whole result NaN, so that a caller sees it in whichever
  // component it reads.
  R(1, 2) = nan;
  EXPECT_TRUE(rb::log3(R).array().isNaN().all());
  R(1, 2) = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(rb::log3(R).array().isNaN().all());
  EXPECT_TRUE(rb::exp3(Vector3d(nan, 0, 0)).array().isNaN().any());
  // Slightly off SO(3): the log of a nearby rotation.
  Matrix3d noisy = rb::exp3(Vector3d(0.2, -0.4, 1.1));
  noisy(0, 1) += 1e-9;
  const Vector3d w = rb::log3(noisy);
  EXPECT_LE((w - Vector3d(0.2, -0.4, 1.1)).norm(), 1e-8);
  // Neither matrix is a rotation, so only finiteness is required and the value is left open.
  EXPECT_TRUE(rb::log3(Matrix3d::Zero()).allFinite());
  EXPECT_TRUE(rb::log3(-Matrix3d::Identity()).allFinite());
}

TEST(Lie, Exp6IsAOneParameterSubgroupAndLog6InvertsIt) {
  std::mt19937 rng(5);
  std::vector<Vector6d> twists;
  // The log6 round trip below holds only for angular parts shorter than pi. Components reach 2, so
  // a length up to 3.46 is possible in principle; a new seed or factor must keep the draws below
  // pi.
  for (int k = 0; k < 10; ++k) twists.push_back(random6(rng) * 2.0);
  for (double angle : {0.0, 1e-9, 5e-4, kPi - 1e-3, kPi - 1e-8}) {
    Vector6d nu;
    nu.head<3>() = Vector3d(0.4, -1.2, 0.7);
    nu.tail<3>() = angle * Vector3d(-1, 2, 1).normalized();
    twists.push_back(nu);
  }
  for (const Vector6d& nu : twists) {
    SCOPED_TRACE(testing::Message() << "nu " << nu.transpose());
    const SE3 M = rb::exp6(nu);
    // Splitting works because both factors share one axis; for two different twists the
    // exponentials would not combine like this.
    EXPECT_TRUE(M.isApprox(rb::exp6(0.5 * nu) * rb::exp6(0.5 * nu), 1e-14));
    EXPECT_TRUE(M.isApprox(rb::exp6(0.25 * nu) * rb::exp6(0.75 * nu), 1e-14));
    EXPECT_LE((rb::log6(M) - nu).norm(), 1e-13);
    // Bitwise equality ties the rotation of exp6 to exp3, so the two must compute it identically.
    EXPECT_EQ(M.rotation(), rb::exp3(nu.tail<3>()));
  }
  // Pure translation; and a half turn about the z axis through (1, 0, 0).
  Vector6d pure = Vector6d::Zero();
  pure.head<3>() = Vector3d(1, 2, 3);
  EXPECT_TRUE(rb::exp6(pure).translation().isApprox(Vector3d(1, 2, 3)));
  Vector6d screw = Vector6d::Zero();
  screw(5) = kPi;
  screw.head<3>() = Vector3d(1, 0, 0).cross(screw.tail<3>());  // v = c x w
  // A half turn about that axis carries the origin to the far side, from (0, 0, 0) to (2, 0, 0).
  // Here v = (0, -pi, 0).
  EXPECT_LE((rb::exp6(screw).translation() - Vector3d(2, 0, 0)).norm(), 1e-15);
  EXPECT_LE((rb::log6(rb::exp6(screw)) - screw).norm(), 1e-14);
}

TEST(Lie, QuaternionConversionsUseXyzwOrder) {
  const Matrix3d Rz = angle_axis(kPi / 2, Vector3d::UnitZ());
  const rb::Vector4d q = rb::quaternion_from_matrix(Rz);
  const double s = std::sqrt(0.5);
  // Since q and -q are the same rotation, magnitudes are compared first: a quarter turn about z
  // has z = w = sin 45 degrees. The next check then requires equal signs, as opposite ones would
  // mean a turn of -90 degrees.
  EXPECT_LE((q.cwiseAbs() - rb::Vector4d(0, 0, s, s)).norm(), 1e-15);
  EXPECT_GT(q(2) * q(3), 0.0);
  EXPECT_LE((rb::matrix_from_quaternion(q) - Rz).norm(), 1e-15);
  // Not normalised on input: normalised first.
  EXPECT_LE((rb::matrix_from_quaternion(3.0 * q) - Rz).norm(), 1e-15);
  std::mt19937 rng(9);
  for (int k = 0; k < 10; ++k) {
    const Matrix3d R = random_pose(rng).rotation();
    const rb::Vector4d qk = rb::quaternion_from_matrix(R);
    EXPECT_NEAR(qk.norm(), 1.0, 1e-15);
    EXPECT_LE((rb::matrix_from_quaternion(qk) - R).norm(), 1e-14);
  }
}
