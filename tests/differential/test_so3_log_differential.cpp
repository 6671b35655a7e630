// SO(3) logarithm differential against finite differences of log3 along rotations with a known
// body velocity and acceleration, across the series, closed-form and near-pi ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "detail/differential/differential_internal.hpp"
#include "differential/fixtures.hpp"
#include "soravel/differential.hpp"
#include "soravel/rigid_body/lie.hpp"

namespace soravel::test {
namespace {

// Must be the same double as the one behind `pi_margin`, since the identity test compares the two
// exactly.
constexpr double kPi = 3.141592653589793;

// The axis may have any nonzero length; normalizing makes the angle argument the true rotation
// angle.
Eigen::Matrix3d rotation_about(const Eigen::Vector3d& axis, double angle) {
  return rigid_body::exp3(axis.normalized() * angle);
}

// R(t) = R0 exp(x t + alpha t^2 / 2) has body velocity x and body acceleration alpha at t = 0.
TEST(So3LogDifferential, RateAndDriftMatchFiniteDifferencesAcrossAngles) {
  // Four columns for three rows, so a mix-up between velocity coordinates and rotation components
  // cannot pass unnoticed.
  const Eigen::Vector3d axis(0.3, -0.8, 0.5);
  Eigen::MatrixXd Jr(3, 4);
  Jr << 0.4, -1.1, 0.2, 0.7, 0.9, 0.3, -0.5, 0.1, -0.2, 0.6, 0.8, -0.4;
  const Eigen::Vector4d v(0.5, -0.3, 0.8, 0.2);
  const Eigen::Vector3d a(0.7, -0.4, 0.25);
  // The evaluator gets Jr and v separately, while the path below needs only their product, the
  // body velocity.
  const Eigen::Vector3d x = Jr * v;
  // 0.0999, 0.1 and 0.1001 straddle the change from series to closed form; the last angle has a
  // margin of 0.0011, just outside the guard at 0.001.
  for (const double angle : {0.0, 1e-3, 0.05, 0.0999, 0.1, 0.1001, 1.0, 2.5, kPi - 0.0011}) {
    const Eigen::Matrix3d R0 = rotation_about(axis, angle);
    const auto d = detail::evaluate_so3_log_differential(R0, Jr, a, v);
    EXPECT_NEAR(d.angle, angle, 1e-12);
    EXPECT_NEAR(d.pi_margin, kPi - angle, 1e-12);
    EXPECT_LT((d.jacobian * v - d.rate).norm(), 1e-13);
    // Near pi the logarithm bends sharply; a small step keeps the path inside the guard.
    const double h = angle > 3.0 ? 1e-6 : 1e-4;
    // The bracket leaves its mark on the body velocity only from t^2 on, because w x w' starts at
    // that order for w = x t + a t^2 / 2. The body acceleration at t = 0 is therefore exactly a.
    auto phi = [&](double t) { return rigid_body::log3(R0 * rigid_body::exp3(x * t + 0.5 * t * t * a)); };
    const Eigen::Vector3d p0 = phi(0), pp = phi(h), pm = phi(-h);
    const Eigen::Vector3d rate = (pp - pm) / (2 * h);
    // Dividing by h^2 magnifies rounding: 1e-16 becomes about 1e-8 for h = 1e-4 but 1e-4 for h =
    // 1e-6. This is why the bound on the drift is so much wider near pi.
    const Eigen::Vector3d second = (pp - 2 * p0 + pm) / (h * h);
    // Acts as a relative bound for a large drift and an absolute one for a drift below 1.
    const double scale = std::max(1.0, d.drift.norm());
    EXPECT_LT((d.rate - rate).norm(), 1e-7 * std::max(1.0, rate.norm())) << "angle " << angle;
    EXPECT_LT((d.drift - second).norm(), (angle > 3.0 ? 2e-2 : 1e-5) * scale)
        << "angle " << angle << "\nanalytic " << d.drift.transpose() << "\nnumerical "
        << second.transpose();
  }
}

// At angle zero the derivative of the logarithm is the identity and its velocity terms vanish, so
// the inputs must come back as rate, Jacobian and drift.
TEST(So3LogDifferential, IdentityIsTheBodyVelocityItself) {
  Eigen::MatrixXd Jr = Eigen::MatrixXd::Random(3, 5);
  const Eigen::VectorXd v = Eigen::VectorXd::Random(5);
  const Eigen::Vector3d a(0.2, -0.1, 0.4);
  const auto d = detail::evaluate_so3_log_differential(Eigen::Matrix3d::Identity(), Jr, a, v);
  EXPECT_EQ(d.angle, 0.0);
  EXPECT_EQ(d.pi_margin, kPi);
  EXPECT_TRUE(d.rate.isApprox(Jr * v, 1e-15));
  EXPECT_TRUE(d.jacobian.isApprox(Jr, 1e-15));
  EXPECT_TRUE(d.drift.isApprox(a, 1e-15));
  // The closed forms divide by the angle, so zero has to come from the series. Its constant terms
  // are the limits: c1 = 1/12 + th^2/720 + ..., and c2 = c1'/th, which gives 2/720 = 1/360.
  const auto c = detail::so3_log_coefficients(0.0);
  EXPECT_EQ(c.c1, 1.0 / 12.0);
  EXPECT_EQ(c.c2, 1.0 / 360.0);
}

// Closed forms in extended precision as the truth; at 0.1 the doubles' closed form is used, just
// below it the series, and both agree with the truth to the closed form's rounding.
TEST(So3LogDifferential, SeriesAndClosedFormAgreeAtTheSwitch) {
  // c2 is the derivative of c1 divided by the angle, so the two expressions must be changed
  // together. The `long double` argument selects the `long double` sine and cosine; a double there
  // would lose the extra digits.
  auto truth = [](long double th) {
    const long double t = th * th, s = std::sin(th), c = std::cos(th);
    const long double c1 = 1.0L / t - (1.0L + c) / (2.0L * th * s);
    const long double c2 =
        1.0L / (2.0L * t * (1.0L - c)) - 2.0L / (t * t) + (1.0L + c) / (2.0L * th * t * s);
    return std::pair<long double, long double>(c1, c2);
  };
  // `nextafter` gives the largest double below 0.1. It takes the other branch at practically the
  // same angle, so any difference comes from the formulas and not from the slope of the
  // coefficients.
  for (const double theta : {0.1, std::nextafter(0.1, 0.0), 0.09, 0.05}) {
    const auto ours = detail::so3_log_coefficients(theta);
    const auto [c1, c2] = truth(theta);
    EXPECT_NEAR(ours.c1, static_cast<double>(c1), 1e-13) << theta;
    // The double closed form of c2 cancels down to about 1e-10 at 0.1.
    EXPECT_NEAR(ours.c2, static_cast<double>(c2), theta >= 0.1 ? 5e-10 : 2e-11) << theta;
  }
  // Compares the branches with each other: a jump here would make the drift discontinuous in the
  // angle.
  const auto below = detail::so3_log_coefficients(std::nextafter(0.1, 0.0));
  const auto at = detail::so3_log_coefficients(0.1);
  EXPECT_NEAR(below.c1, at.c1, 1e-13);
  EXPECT_NEAR(below.c2, at.c2, 5e-10);
}

// At pi the rotation vectors pi n and -pi n describe the same rotation, so the logarithm jumps and
// has no derivative there.
TEST(So3LogDifferential, NearPiGuard) {
  const Eigen::Vector3d axis(0.0, 0.6, 0.8);
  const Eigen::MatrixXd Jr = Eigen::MatrixXd::Identity(3, 3);
  const Eigen::Vector3d v(0.1, 0.2, 0.3), a = Eigen::Vector3d::Zero();
  EXPECT_NO_THROW(detail::evaluate_so3_log_differential(rotation_about(axis, kPi - 0.0011), Jr, a, v));
  // The listed margins include 0.001 itself, the edge of the guard, and 0.0, a half turn exactly
  // as far as doubles allow.
  for (const double margin : {0.001, 0.0005, 0.0}) {
    try {
      detail::evaluate_so3_log_differential(rotation_about(axis, kPi - margin), Jr, a, v);
      ADD_FAILURE() << "accepted pi - " << margin;
    } catch (const std::domain_error& e) {
      EXPECT_STREQ(e.what(), "SO(3) log differential is inside the near-pi branch guard");
    }
  }
}

TEST(So3LogDifferential, RefusalsAndRotationValidity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Eigen::Matrix3d R = rotation_about(Eigen::Vector3d(1, 2, 3), 0.7);
  // Negating one column keeps the columns orthonormal but makes the determinant -1, so a test of
  // R^T R alone would let it pass.
  Eigen::Matrix3d reflection = R;
  reflection.col(2) *= -1.0;
  Eigen::Matrix3d skewed = R;
  // The accepted error lies between 1e-10 and 1e-7: this entry must be refused, the one in
  // `slightly_off` accepted.
  skewed(0, 1) += 1e-7;
  Eigen::Matrix3d slightly_off = R;
  slightly_off(0, 1) += 1e-10;
  Eigen::Matrix3d with_nan = R;
  with_nan(1, 1) = nan;
  EXPECT_TRUE(detail::is_valid_so3_rotation(R));
  EXPECT_TRUE(detail::is_valid_so3_rotation(slightly_off));
  EXPECT_FALSE(detail::is_valid_so3_rotation(reflection));
  EXPECT_FALSE(detail::is_valid_so3_rotation(skewed));
  EXPECT_FALSE(detail::is_valid_so3_rotation(with_nan));
  EXPECT_FALSE(detail::is_valid_so3_rotation(2.0 * R));

  const Eigen::MatrixXd Jr = Eigen::MatrixXd::Identity(3, 3);
  const Eigen::Vector3d a = Eigen::Vector3d::Zero();
  const Eigen::VectorXd v = Eigen::Vector3d(0.1, 0.2, 0.3);
  // Wrong in two ways, NaN entries and four of them against three columns, so the message reveals
  // which check runs first.
  Eigen::VectorXd v_nan = Eigen::VectorXd::Constant(4, nan);
  // Returns the refusal text, or "accepted" if the call succeeds. Only std::invalid_argument is
  // caught; another exception type escapes and fails the test.
  auto message = [&](const Eigen::Matrix3d& rot, const Eigen::MatrixXd& J,
                     const Eigen::VectorXd& vel) -> std::string {
    try {
      detail::evaluate_so3_log_differential(rot, J, a, vel);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "accepted";
  };
  const std::string finite = "SO(3) log differential inputs must contain only finite values";
  const std::string sizes = "SO(3) right angular Jacobian dimensions are inconsistent";
  const std::string rotation = "SO(3) log differential requires a valid rotation matrix";
  EXPECT_EQ(message(R, Jr, v_nan), finite);  // finiteness before the size test
  EXPECT_EQ(message(with_nan, Jr, v), finite);
  EXPECT_EQ(message(R, Jr, Eigen::VectorXd::Zero(4)), sizes);
  // Here the three columns fit v and the row count is wrong; the line above has it the other way
  // round.
  EXPECT_EQ(message(R, Eigen::MatrixXd::Identity(2, 3), v), sizes);
  EXPECT_EQ(message(reflection, Jr, v), rotation);
  EXPECT_EQ(message(skewed, Jr, v), rotation);
}

TEST(So3LogDifferential, NoVelocityColumns) {
  const Eigen::Matrix3d R = rotation_about(Eigen::Vector3d(1, 0, 1), 1.2);
  const Eigen::Vector3d a(0.3, 0.1, -0.2);
  // Without columns the body velocity is zero, but the bias a still acts, so the drift is not
  // empty. It must equal the drift for one zero column at zero velocity.
  const auto d = detail::evaluate_so3_log_differential(R, Eigen::MatrixXd(3, 0), a,
                                                       Eigen::VectorXd(0));
  EXPECT_EQ(d.jacobian.cols(), 0);
  EXPECT_TRUE(d.rate.isZero(0.0));
  const auto with_columns = detail::evaluate_so3_log_differential(R, Eigen::MatrixXd::Zero(3, 1),
                                                                  a, Eigen::VectorXd::Zero(1));
  EXPECT_TRUE(d.drift.isApprox(with_columns.drift, 1e-15));  // M a
}

// On the robots: the body angular Jacobian and drift of a frame give the differential of that
// frame's rotation logarithm along q (+) (v t + a t^2 / 2).
TEST(So3LogDifferential, FrameRotationLogarithmOnTheRobots) {
  for (const DifferentialCase& c : {arm_case(), quadruped_case()}) {
    const auto f =
        detail::evaluate_frame_kinematic_differential_at_state(*c.robot, c.frame_a, c.q, c.v);
    const Eigen::Matrix3d R = f.placement.rotation();
    // The frame's angular rows are in world axes, while the logarithm differential wants body
    // axes, hence R^T on the left.
    const Eigen::MatrixXd Jr = R.transpose() * f.jacobian.bottomRows<3>();
    // Turning the bias the same way is enough: the derivative of R^T adds a term in w x w, which
    // is zero.
    const Eigen::Vector3d ar = R.transpose() * f.jacobian_bias.tail<3>();
    const auto d = detail::evaluate_so3_log_differential(R, Jr, ar, c.v);
    // Keeps the frame angles in the closed-form range and away from pi, where the logarithm would
    // jump between the samples at -h and h.
    ASSERT_GT(d.angle, 0.2) << c.label;
    ASSERT_LT(d.angle, 2.9) << c.label;
    const double h = 1e-3;
    auto phi = [&](double t) {
      return rigid_body::log3(frame_pose_at(*c.robot, c.frame_a, along(*c.robot, c.q, c.v, c.a, t))
                                  .rotation());
    };
    const Eigen::Vector3d p0 = phi(0), pp = phi(h), pm = phi(-h);
    EXPECT_LT((d.rate - (pp - pm) / (2 * h)).norm(), 1e-5) << c.label;
    const Eigen::Vector3d second = (pp - 2 * p0 + pm) / (h * h);
    EXPECT_LT((d.jacobian * c.a + d.drift - second).norm(), 1e-4 * std::max(1.0, second.norm()))
        << c.label;
  }
}

}  // namespace
}  // namespace soravel::test
