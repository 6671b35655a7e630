// Dual-arm absolute and relative frame differentials against central differences of their
// placements along q (+) (v t + a t^2 / 2), on the arm and the turned free-base quadruped.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "detail/differential/differential_internal.hpp"
#include "differential/fixtures.hpp"
#include "soravel/differential.hpp"
#include "soravel/rigid_body/lie.hpp"
#include "soravel/tasks.hpp"

namespace soravel::test {
namespace {

using detail::EctsFrameDifferential;

constexpr double kPi = 3.141592653589793;

// The two grasp frames: frame_a and frame_b of the case with tool offsets. The second offset is
// chosen so that the tool rotations differ by `angle` at q.
struct Grasp {
  SE3 offset_1;
  SE3 offset_2;
};

Grasp grasp_with_relative_angle(const DifferentialCase& c, double angle) {
  Grasp g;
  g.offset_1 =
      SE3(rigid_body::exp3(Eigen::Vector3d(0.3, 0.2, -0.5)), Eigen::Vector3d(0.05, 0.1, -0.08));
  const SE3 tool_1 = frame_pose_at(*c.robot, c.frame_a, c.q) * g.offset_1;
  const SE3 M2 = frame_pose_at(*c.robot, c.frame_b, c.q);
  const Eigen::Matrix3d R2 =
      tool_1.rotation() * rigid_body::exp3(Eigen::Vector3d(-0.2, 0.9, 0.4).normalized() * angle);
  g.offset_2 = SE3(M2.rotation().transpose() * R2, Eigen::Vector3d(-0.04, 0.07, 0.12));
  return g;
}

void expect_follows_path(const DifferentialCase& c, const EctsFrameDifferential& d,
                         const PathDerivatives& n, const std::string& what) {
  ASSERT_EQ(d.jacobian.cols(), c.robot->nv());
  EXPECT_TRUE(near(d.velocity, d.jacobian * c.v, 1e-12)) << what;
  EXPECT_TRUE(near(d.velocity, n.first, 1e-5)) << c.label << " " << what << " velocity";
  EXPECT_TRUE(near(d.jacobian * c.a + d.jacobian_bias, n.second, 1e-4))
      << c.label << " " << what << " acceleration";
}

class EctsDifferential : public ::testing::TestWithParam<std::function<DifferentialCase()>> {};

// Small relative angles take the series of the left Jacobian, larger ones the closed forms.
TEST_P(EctsDifferential, AbsoluteFrameFollowsThePath) {
  const DifferentialCase c = GetParam()();
  RobotModel& robot = *c.robot;
  robot.update_kinematics(c.q, c.v);
  for (const double angle : {0.02, 0.15, 1.2, 2.9}) {
    const Grasp g = grasp_with_relative_angle(c, angle);
    for (const double alpha : {0.25, 0.5, 0.9}) {
      const std::string what = "angle " + std::to_string(angle) + " alpha " + std::to_string(alpha);
      auto absolute = [&](const Eigen::VectorXd& q) {
        return compute_absolute_frame(frame_pose_at(robot, c.frame_a, q) * g.offset_1,
                                      frame_pose_at(robot, c.frame_b, q) * g.offset_2, alpha);
      };
      const EctsFrameDifferential d = detail::evaluate_absolute_ects_task_differential(
          robot, c.frame_a, c.frame_b, g.offset_1, g.offset_2, alpha);
      EXPECT_TRUE(d.placement.isApprox(absolute(c.q), 1e-12)) << what;
      // Tight enough to see a wrong derivative of the left Jacobian's coefficients.
      expect_follows_path(c, d, placement_derivatives(c, absolute), what);
    }
  }
}

TEST_P(EctsDifferential, TranslationAndRelativeVariantsFollowThePath) {
  const DifferentialCase c = GetParam()();
  RobotModel& robot = *c.robot;
  robot.update_kinematics(c.q, c.v);
  const Grasp g = grasp_with_relative_angle(c, 2.0);
  const double alpha = 0.3;

  const EctsFrameDifferential translation = detail::evaluate_absolute_ects_translation_differential(
      robot, c.frame_a, c.frame_b, g.offset_1, g.offset_2, alpha);
  auto blended = [&](const Eigen::VectorXd& q) {
    return SE3(Eigen::Matrix3d::Identity(),
               alpha * (frame_pose_at(robot, c.frame_a, q) * g.offset_1).translation() +
                   (1 - alpha) * (frame_pose_at(robot, c.frame_b, q) * g.offset_2).translation());
  };
  EXPECT_TRUE(translation.placement.isApprox(blended(c.q), 1e-12));
  EXPECT_EQ(translation.placement.rotation(), Eigen::Matrix3d::Identity());
  EXPECT_TRUE(translation.jacobian.bottomRows(3).isZero(0.0));
  EXPECT_TRUE(translation.jacobian_bias.tail<3>().isZero(0.0));
  expect_follows_path(c, translation, placement_derivatives(c, blended), "translation");

  // Frame 2 seen from frame 1: translation rows the origin in frame 1, angular rows the relative
  // angular velocity in frame 1's axes, i.e. the world-axes rate of R1^T R2 seen from frame 1.
  const EctsFrameDifferential relative =
      detail::evaluate_relative_ects_task_differential(robot, c.frame_a, c.frame_b);
  auto relative_pose = [&](const Eigen::VectorXd& q) {
    return frame_pose_at(robot, c.frame_a, q).act_inv(frame_pose_at(robot, c.frame_b, q));
  };
  EXPECT_TRUE(relative.placement.isApprox(relative_pose(c.q), 1e-12));
  expect_follows_path(c, relative, placement_derivatives(c, relative_pose), "relative");
  // The same rows as the relative frame task's Jacobian.
  RelativeFrameTask task("relative", c.robot, c.frame_a, c.frame_b);
  task.update(robot);
  EXPECT_LT((relative.jacobian - task.jacobian).norm(), 1e-12);

  const EctsFrameDifferential self =
      detail::evaluate_relative_ects_task_differential(robot, c.frame_a, c.frame_a);
  EXPECT_TRUE(self.placement.translation().isZero(1e-14));
  EXPECT_TRUE(self.placement.rotation().isIdentity(1e-14));
  EXPECT_TRUE(self.jacobian.isZero(1e-14));
  EXPECT_TRUE(self.velocity.isZero(1e-13));
  EXPECT_TRUE(self.jacobian_bias.isZero(1e-12));
}

// At the ends of the range the result is one tool frame, exactly, even for opposite rotations.
TEST_P(EctsDifferential, EndsOfTheRangeGiveOneToolFrameAndEqualToolsGiveTheirFrame) {
  const DifferentialCase c = GetParam()();
  RobotModel& robot = *c.robot;
  robot.update_kinematics(c.q, c.v);
  const Grasp opposite = grasp_with_relative_angle(c, kPi);
  const detail::RelativeFrameKinematicDifferential frames =
      detail::evaluate_relative_frame_kinematic_differential(robot, c.frame_a, c.frame_b);
  const std::pair<double, detail::FrameKinematicDifferential> ends[] = {
      {1.0, detail::apply_fixed_tcp_offset(frames.frame_a, opposite.offset_1, c.v)},
      {0.0, detail::apply_fixed_tcp_offset(frames.frame_b, opposite.offset_2, c.v)}};
  for (const auto& [alpha, tool] : ends) {
    const EctsFrameDifferential d = detail::evaluate_absolute_ects_task_differential(
        robot, c.frame_a, c.frame_b, opposite.offset_1, opposite.offset_2, alpha);
    EXPECT_EQ(d.placement, tool.placement) << alpha;
    EXPECT_EQ(d.jacobian, tool.jacobian) << alpha;
    EXPECT_EQ(d.jacobian_bias, tool.jacobian_bias) << alpha;
    EXPECT_EQ(d.velocity, tool.jacobian * c.v) << alpha;
  }
  // Strictly inside the range the opposite rotations meet the branch guard.
  try {
    detail::evaluate_absolute_ects_task_differential(robot, c.frame_a, c.frame_b, opposite.offset_1,
                                                     opposite.offset_2, 0.5);
    ADD_FAILURE() << "no exception near pi";
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "SO(3) log differential is inside the near-pi branch guard");
  }

  // Both tool points on one frame: psi = 0 and the blend is that frame.
  const EctsFrameDifferential same = detail::evaluate_absolute_ects_task_differential(
      robot, c.frame_a, c.frame_a, opposite.offset_1, opposite.offset_1, 0.5);
  const detail::FrameKinematicDifferential tool =
      detail::apply_fixed_tcp_offset(frames.frame_a, opposite.offset_1, c.v);
  EXPECT_TRUE(same.placement.isApprox(tool.placement, 1e-14));
  EXPECT_LT((same.jacobian - tool.jacobian).norm(), 1e-13);
  EXPECT_TRUE(near(same.jacobian_bias, tool.jacobian_bias, 1e-13));
}

INSTANTIATE_TEST_SUITE_P(Robots, EctsDifferential,
                         ::testing::Values(std::function<DifferentialCase()>(arm_case),
                                           std::function<DifferentialCase()>(quadruped_case)),
                         [](const auto& info) { return info.index == 0 ? "arm" : "quadruped"; });

TEST(EctsDifferentialRefusals, AlphaIsTestedBeforeTheFrames) {
  const DifferentialCase c = arm_case();
  c.robot->update_kinematics(c.q, c.v);
  const std::string message = "ECTS alpha must be finite and in [0, 1]";
  for (const double alpha : {-0.1, 1.1, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity()}) {
    for (const auto& call : {&detail::evaluate_absolute_ects_task_differential,
                             &detail::evaluate_absolute_ects_translation_differential}) {
      try {
        call(*c.robot, "nope", c.frame_b, SE3(), SE3(), alpha);
        ADD_FAILURE() << "no exception for alpha " << alpha;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message) << alpha;
      }
    }
  }
}

// Series and closed forms of the left Jacobian's coefficients agree across the switch, and the
// time derivatives are the derivatives of the coefficients along theta(t).
TEST(EctsDifferential, LeftJacobianCoefficientsAcrossTheSwitch) {
  auto closed = [](long double th) {
    const long double t = th * th, s = std::sin(th), c = std::cos(th);
    return std::pair<long double, long double>((1 - c) / t, (th - s) / (t * th));
  };
  for (const double theta : {0.1, std::nextafter(0.1, 0.0), 0.05, 0.5, 2.0}) {
    const double sigma = 0.7 * theta;  // psi . psi_dot with theta_dot = 0.7
    const auto k = detail::so3_left_jacobian_coefficients(theta, sigma);
    const auto [d, m] = closed(theta);
    EXPECT_NEAR(k.d, static_cast<double>(d), 1e-14) << theta;
    EXPECT_NEAR(k.m, static_cast<double>(m), 1e-13) << theta;
    const long double h = 1e-5L;
    const auto [dp, mp] = closed(theta + h);
    const auto [dm, mm] = closed(theta - h);
    EXPECT_NEAR(k.d_dot, static_cast<double>(0.7L * (dp - dm) / (2 * h)), 1e-9) << theta;
    EXPECT_NEAR(k.m_dot, static_cast<double>(0.7L * (mp - mm) / (2 * h)), 1e-9) << theta;
  }
}

}  // namespace
}  // namespace soravel::test
