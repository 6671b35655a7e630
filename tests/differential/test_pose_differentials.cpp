// Point, pose, relative pose, centre-of-mass-in-frame and tool-point differentials against
// central differences along q (+) (v t + a t^2 / 2), on the arm and the turned free-base
// quadruped.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "detail/differential/differential_internal.hpp"
#include "differential/fixtures.hpp"
#include "soravel/differential.hpp"
#include "soravel/rigid_body/com.hpp"
#include "soravel/rigid_body/lie.hpp"

namespace soravel::test {
namespace {

using detail::GeometricCoordinateDifferential;

// Used to place a rotation 5e-4 short of pi, inside the 0.001 range that the logarithm refuses.
constexpr double kPi = 3.141592653589793;

// rate = J v, and the path's first and second derivatives are J v and J a + drift.
void expect_follows_path(const DifferentialCase& c, const GeometricCoordinateDifferential& d,
                         const PathDerivatives& n, const std::string& what) {
  // The products below need one column per velocity coordinate. A failed ASSERT leaves only this
  // helper, so the calling test goes on with its next checks.
  ASSERT_EQ(d.jacobian.cols(), c.robot->nv()) << what;
  // An identity within the returned record, so it is held to rounding. The two checks against the
  // path carry finite-difference error and get wider bounds, the second derivative the widest.
  EXPECT_TRUE(near(d.rate, d.jacobian * c.v, 1e-12)) << what;
  EXPECT_TRUE(near(d.rate, n.first, 1e-5)) << c.label << " " << what << " rate";
  // The velocity along the path is v + a t, so differentiating J(q) u once gives J a plus the
  // change of J times v, and that last part is the drift. For y = q^2 at q = 1, v = 2, a = 3: J =
  // 2, J a = 6, the drift is 2 v^2 = 8, and the second derivative is 14.
  EXPECT_TRUE(near(d.jacobian * c.a + d.drift, n.second, 1e-4))
      << c.label << " " << what << " second derivative";
  // The velocity-only part is large enough for the test to see it.
  EXPECT_GT(d.drift.norm(), 1e-2) << c.label << " " << what;
}

// The origin of b in the axes of a, Ra^T (pb - pa), computed from placements alone so that it does
// not lean on the differentials under test.
Eigen::Vector3d point_in(const RobotModel& robot, const std::string& a, const std::string& b,
                         const Eigen::VectorXd& q) {
  const SE3 Ma = frame_pose_at(robot, a, q);
  return Ma.act_inv(frame_pose_at(robot, b, q).translation());
}

// The parameter is a function, not a finished case: `GetParam()()` runs arm_case or quadruped_case
// inside the test body rather than when the suite is registered.
class PoseDifferential : public ::testing::TestWithParam<std::function<DifferentialCase()>> {};

// One six-row path function serves both evaluators: its first three coordinates are the expected
// point, all six the expected pose.
TEST_P(PoseDifferential, PointAndRelativePoseFollowThePath) {
  const DifferentialCase c = GetParam()();
  const RobotModel& robot = *c.robot;
  // Ma^-1 Mb, stacked as translation above the rotation logarithm. The order must match the rows
  // of the pose differential, because value, rate and drift are compared entry by entry.
  auto relative_pose = [&](const Eigen::VectorXd& q) {
    const SE3 rel = frame_pose_at(robot, c.frame_a, q).act_inv(frame_pose_at(robot, c.frame_b, q));
    Eigen::VectorXd y(6);
    y << rel.translation(), rigid_body::log3(rel.rotation());
    return y;
  };
  const PathDerivatives n = coordinate_derivatives(c, relative_pose);

  // Takes q and v as arguments and needs no update_kinematics call first, so the robot can stay
  // const here.
  const GeometricCoordinateDifferential point =
      detail::evaluate_relative_pose_translation_differential_at_state(robot, c.frame_a, c.frame_b,
                                                                       c.q, c.v);
  EXPECT_TRUE(near(point.value, point_in(robot, c.frame_a, c.frame_b, c.q), 1e-12));
  // A pure point has no rotation to report and leaves the optional empty, while the pose below
  // must fill it.
  EXPECT_FALSE(point.rotation.has_value());
  expect_follows_path(c, point, {n.first.head(3), n.second.head(3)}, "point");

  const GeometricCoordinateDifferential pose =
      detail::evaluate_relative_pose_differential_at_state(robot, c.frame_a, c.frame_b, c.q, c.v);
  EXPECT_TRUE(near(pose.value, relative_pose(c.q), 1e-12));
  ASSERT_TRUE(pose.rotation.has_value());
  const SE3 Ma = frame_pose_at(robot, c.frame_a, c.q), Mb = frame_pose_at(robot, c.frame_b, c.q);
  // The reported rotation is that of b seen from a, Ra^T Rb, the same matrix whose logarithm fills
  // the last three values.
  EXPECT_TRUE(pose.rotation->isApprox(Ma.rotation().transpose() * Mb.rotation(), 1e-12));
  expect_follows_path(c, pose, n, "relative pose");
}

// The error angle decides between the series and the closed forms of the logarithm.
TEST_P(PoseDifferential, FixedFramePoseFollowsThePathAtSmallAndLargeErrors) {
  // For each error angle a reference is built around the frame's present placement, and the error
  // to that fixed reference is then followed along the path.
  const DifferentialCase c = GetParam()();
  const RobotModel& robot = *c.robot;
  const SE3 M0 = frame_pose_at(robot, c.frame_a, c.q);
  // One workspace serves all three angles, so a result that depended on what an earlier call left
  // in it would show up here.
  rigid_body::Data workspace(robot.model);
  // 0.05 lies below the switch at 0.1 and uses the series; 1.0 and 2.8 use the closed forms. 2.8
  // is still about 0.34 short of pi, well outside the guard.
  for (const double angle : {0.05, 1.0, 2.8}) {
    // With Rref = R0 exp(w), the error rotation Rref^T R0 is exp(-w), and its logarithm has the
    // length of w. The axis is normalized, so that length is exactly the chosen angle. The shifted
    // translation keeps the first three errors away from zero.
    const SE3 reference(
        M0.rotation() * rigid_body::exp3(Eigen::Vector3d(0.6, -0.3, 0.74).normalized() * angle),
        M0.translation() + Eigen::Vector3d(0.1, -0.2, 0.05));
    // The two halves use different axes: the translation error is a plain difference in world
    // axes, the rotation error is the logarithm of Rref^T R. Swapping the factors to R^T Rref
    // would flip the sign of the last three rows.
    auto pose_error = [&](const Eigen::VectorXd& q) {
      const SE3 M = frame_pose_at(robot, c.frame_a, q);
      Eigen::VectorXd y(6);
      y << M.translation() - reference.translation(),
          rigid_body::log3(reference.rotation().transpose() * M.rotation());
      return y;
    };
    const GeometricCoordinateDifferential d =
        detail::evaluate_fixed_frame_pose_differential_at_state(robot, workspace, c.frame_a,
                                                                reference, c.q, c.v);
    EXPECT_TRUE(near(d.value, pose_error(c.q), 1e-12));
    // The logarithm returns the shortest rotation vector, so its length gives back the angle only
    // while that stays below pi, as all three do.
    EXPECT_NEAR(d.value.tail(3).norm(), angle, 1e-9);
    ASSERT_TRUE(d.rotation.has_value());
    // Here the reported rotation is the frame's own world rotation, not the error rotation whose
    // logarithm is in the value.
    EXPECT_TRUE(d.rotation->isApprox(M0.rotation(), 1e-12));
    expect_follows_path(c, d, coordinate_derivatives(c, pose_error),
                        "fixed pose at angle " + std::to_string(angle));
  }
}

// Every evaluator here comes in two forms: one reads the state held by the robot, the other takes
// q and v. Both must give the same record for the same state.
TEST_P(PoseDifferential, CurrentStateEntryPointsMatchTheExplicitState) {
  const DifferentialCase c = GetParam()();
  RobotModel& robot = *c.robot;
  // Has to come first: the forms without q and v work from the kinematics this call stores in the
  // robot.
  robot.update_kinematics(c.q, c.v);
  const SE3 reference(rigid_body::exp3(Eigen::Vector3d(0.2, 0.4, -0.1)),
                      Eigen::Vector3d(0.3, 0.1, 0.2));
  // In each pair the current-state result stands first and the explicit-state one second, which is
  // the order the structured binding below relies on.
  const std::pair<GeometricCoordinateDifferential, GeometricCoordinateDifferential> pairs[] = {
      {detail::evaluate_fixed_frame_pose_differential(robot, c.frame_a, reference),
       detail::evaluate_fixed_frame_pose_differential_at_state(robot, c.frame_a, reference, c.q,
                                                               c.v)},
      {detail::evaluate_relative_pose_differential(robot, c.frame_a, c.frame_b),
       detail::evaluate_relative_pose_differential_at_state(robot, c.frame_a, c.frame_b, c.q, c.v)},
      {detail::evaluate_relative_pose_translation_differential(robot, c.frame_a, c.frame_b),
       detail::evaluate_relative_pose_translation_differential_at_state(robot, c.frame_a, c.frame_b,
                                                                        c.q, c.v)},
      {detail::evaluate_com_in_frame_differential(robot, c.frame_b),
       detail::evaluate_com_in_frame_differential_at_state(robot, c.frame_b, c.q, c.v)},
  };
  // The two forms need not agree bit for bit, so each part gets a bound near rounding, with the
  // widest, 1e-9, on the drift.
  for (const auto& [current, at_state] : pairs) {
    EXPECT_TRUE(near(current.value, at_state.value, 1e-12));
    EXPECT_TRUE(near(current.rate, at_state.rate, 1e-10));
    EXPECT_LT((current.jacobian - at_state.jacobian).norm(), 1e-10);
    EXPECT_TRUE(near(current.drift, at_state.drift, 1e-9));
  }
}

// The support frame stays where it is at q: only the centre of mass moves.
TEST_P(PoseDifferential, CentreOfMassInAFrameFollowsThePath) {
  const DifferentialCase c = GetParam()();
  const RobotModel& robot = *c.robot;
  // A new Data per call makes each sample depend on q alone and leaves the robot's stored state
  // untouched. The declared return type turns the result into the dynamic vector that the path
  // functions work with.
  auto com_at = [&](const Eigen::VectorXd& q) -> Eigen::VectorXd {
    rigid_body::Data data(robot.model);
    return rigid_body::center_of_mass(robot.model, data, q);
  };
  // Computed once, outside the path function. Evaluating it again at each sample would add the
  // support frame's own motion to the numerical derivatives, and they would no longer match.
  const SE3 support = frame_pose_at(robot, c.frame_b, c.q);
  // `c_str()` gives both list entries the type `const char*`; a literal next to a std::string
  // would leave the list without a common type to deduce. The loop variable turns each into a
  // std::string.
  for (const std::string frame : {"world", c.frame_b.c_str()}) {
    const SE3 T = frame == "world" ? SE3::Identity() : support;
    auto in_frame = [&](const Eigen::VectorXd& q) -> Eigen::VectorXd {
      return T.act_inv(Eigen::Vector3d(com_at(q)));
    };
    const GeometricCoordinateDifferential d =
        detail::evaluate_com_in_frame_differential_at_state(robot, frame, c.q, c.v);
    EXPECT_TRUE(near(d.value, in_frame(c.q), 1e-12)) << frame;
    EXPECT_FALSE(d.rotation.has_value());
    expect_follows_path(c, d, coordinate_derivatives(c, in_frame), "CoM in " + frame);
  }
  // At rest neither the rate nor the drift remains.
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(robot.nv());
  const GeometricCoordinateDifferential rest =
      detail::evaluate_com_in_frame_differential_at_state(robot, c.frame_b, c.q, zero);
  // A precision of 0.0 accepts exact zeros only. That is fair here, since the rate is linear and
  // the drift quadratic in the velocity, so no rounding is left at v = 0.
  EXPECT_TRUE(rest.rate.isZero(0.0));
  EXPECT_TRUE(rest.drift.isZero(0.0));
}

// A tool point off the frame's origin and turned against it: lever arm and centripetal terms.
TEST_P(PoseDifferential, ToolPointFollowsThePath) {
  const DifferentialCase c = GetParam()();
  const RobotModel& robot = *c.robot;
  const SE3 offset(rigid_body::exp3(Eigen::Vector3d(0.4, -0.9, 0.3)),
                   Eigen::Vector3d(0.12, -0.07, 0.2));
  // The tool result is made in two steps: the frame's differential from the robot, then the offset
  // applied to that record with nothing but v. The same v must be used in both, as the added bias
  // depends on it.
  const detail::FrameKinematicDifferential frame =
      detail::evaluate_frame_kinematic_differential_at_state(robot, c.frame_a, c.q, c.v);
  // With r the world vector from the frame to the tool, the linear velocity gains w x r and the
  // linear bias gains alpha x r + w x (w x r). The angular rows stay as they are, because both
  // points belong to one rigid body.
  const detail::FrameKinematicDifferential tool =
      detail::apply_fixed_tcp_offset(frame, offset, c.v);
  // The offset multiplies from the right, so it is given in the frame's own axes and turns with
  // the frame.
  EXPECT_TRUE(tool.placement.isApprox(frame_pose_at(robot, c.frame_a, c.q) * offset, 1e-12));
  // These derivatives are compared with the frame Jacobian's rows, so the last three are angular
  // velocity and acceleration, not the derivatives of a rotation logarithm as in the pose tests.
  const PathDerivatives n = placement_derivatives(
      c, [&](const Eigen::VectorXd& q) { return frame_pose_at(robot, c.frame_a, q) * offset; });
  EXPECT_TRUE(near(tool.jacobian * c.v, n.first, 1e-5)) << c.label;
  EXPECT_TRUE(near(tool.jacobian * c.a + tool.jacobian_bias, n.second, 1e-4)) << c.label;
  // Shows that the offset terms carry real weight in this state; with a tiny difference the
  // comparison above could pass without them.
  EXPECT_GT((tool.jacobian_bias - frame.jacobian_bias).norm(), 1e-2);

  // An identity offset must hand the record back unchanged to the last bit, hence the exact
  // comparisons without a tolerance.
  const detail::FrameKinematicDifferential same =
      detail::apply_fixed_tcp_offset(frame, SE3::Identity(), c.v);
  EXPECT_EQ(same.placement, frame.placement);
  EXPECT_EQ(same.jacobian, frame.jacobian);
  EXPECT_EQ(same.jacobian_bias, frame.jacobian_bias);
}

// Ma^-1 Ma is the identity at every q, so the contributions of the two frames have to cancel in
// value, Jacobian and drift. It also takes the logarithm at angle zero, where a division by the
// angle would give NaN.
TEST_P(PoseDifferential, SameFrameTwiceGivesZeroPointAndRotationRows) {
  const DifferentialCase c = GetParam()();
  const GeometricCoordinateDifferential d = detail::evaluate_relative_pose_differential_at_state(
      *c.robot, c.frame_a, c.frame_a, c.q, c.v);
  EXPECT_TRUE(d.value.isZero(1e-14));
  EXPECT_TRUE(d.jacobian.isZero(1e-14));
  EXPECT_TRUE(d.drift.isZero(1e-12));
}

// The name generator goes by position, so index 0 must remain the arm; reordering the values
// without changing it would swap the labels in the test names.
INSTANTIATE_TEST_SUITE_P(Robots, PoseDifferential,
                         ::testing::Values(std::function<DifferentialCase()>(arm_case),
                                           std::function<DifferentialCase()>(quadruped_case)),
                         [](const auto& info) { return info.index == 0 ? "arm" : "quadruped"; });

// E is named by the caller and F deduced. The whole message must match, and an exception of
// another standard type is reported with its text instead of ending the test. std::domain_error
// and std::invalid_argument do not derive from each other, so a mix-up between them is noticed.
template <typename E, typename F>
void expect_throws(F&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception: " << e.what() << ", expected: " << message;
  }
}

TEST(PoseDifferentialRefusals, ReferencesPromotionAndTheBranchGuard) {
  const DifferentialCase c = arm_case();
  RobotModel& robot = *c.robot;
  robot.update_kinematics(c.q, c.v);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const SE3 M0 = frame_pose_at(robot, c.frame_a, c.q);

  // Only one translation entry is spoiled and the rotation stays valid, so the refusal must come
  // from the finiteness check on the reference.
  SE3 not_finite = M0;
  not_finite.translation()[1] = nan;
  expect_throws<std::invalid_argument>(
      [&] { detail::evaluate_fixed_frame_pose_differential(robot, c.frame_a, not_finite); },
      "fixed frame pose reference must be finite");
  // An entry that is finite but off by 1e-3 passes the finiteness check and is refused by the
  // logarithm, hence the different message.
  SE3 skewed = M0;
  skewed.rotation()(0, 1) += 1e-3;
  expect_throws<std::invalid_argument>(
      [&] { detail::evaluate_fixed_frame_pose_differential(robot, c.frame_a, skewed); },
      "SO(3) log differential requires a valid rotation matrix");
  // At the frame's own placement the error is zero and the rotation rows are the body rows.
  const GeometricCoordinateDifferential at_self =
      detail::evaluate_fixed_frame_pose_differential(robot, c.frame_a, M0);
  EXPECT_TRUE(at_self.value.isZero(1e-14));
  const Eigen::MatrixXd J = robot.get_frame_jacobian(c.frame_a);
  // At zero error the derivative of the logarithm is the identity, so the rotation rows reduce to
  // R^T times the world angular rows.
  EXPECT_LT((at_self.jacobian.bottomRows(3) - M0.rotation().transpose() * J.bottomRows(3)).norm(),
            1e-13);

  // Rotations within 0.001 of pi: the pose rows are refused, the translation rows are not.
  const SE3 near_pi(M0.rotation() * rigid_body::exp3(Eigen::Vector3d(0, 0.6, 0.8) * (kPi - 5e-4)),
                    M0.translation());
  const std::string guard = "SO(3) log differential is inside the near-pi branch guard";
  expect_throws<std::domain_error>(
      [&] { detail::evaluate_fixed_frame_pose_differential(robot, c.frame_a, near_pi); }, guard);
  // Both frames start as frame_a, then only the placement of the second is replaced. The relative
  // rotation thus lies 5e-4 from pi without searching for a configuration that turns so far, and
  // the Jacobians keep their sizes.
  detail::RelativeFrameKinematicDifferential frames =
      detail::evaluate_relative_frame_kinematic_differential(robot, c.frame_a, c.frame_a);
  frames.frame_b.placement = near_pi;
  expect_throws<std::domain_error>([&] { detail::compute_pose_differential(frames, c.v); }, guard);
  // The point needs translations and the rotation of the first frame but no logarithm, so the same
  // input has to pass.
  EXPECT_NO_THROW(detail::compute_point_differential(frames.frame_a, frames.frame_b, c.v));

  const GeometricCoordinateDifferential point =
      detail::evaluate_relative_pose_translation_differential(robot, c.frame_a, c.frame_b);
  // Promotion pads a three-row record to the six rows of a pose: rows 0 to 2 are copied exactly,
  // rows 3 to 5 are exact zeros.
  const GeometricCoordinateDifferential promoted =
      detail::promote_translation_to_pose_differential(point, robot.nv());
  EXPECT_TRUE(promoted.value.tail(3).isZero(0.0));
  EXPECT_TRUE(promoted.rate.tail(3).isZero(0.0));
  EXPECT_TRUE(promoted.drift.tail(3).isZero(0.0));
  EXPECT_TRUE(promoted.jacobian.bottomRows(3).isZero(0.0));
  EXPECT_EQ(promoted.jacobian.topRows(3), point.jacobian);
  // The point has nv columns, so asking for nv + 1 contradicts the record itself.
  expect_throws<std::invalid_argument>(
      [&] { detail::promote_translation_to_pose_differential(point, robot.nv() + 1); },
      "translation differential dimensions are inconsistent");
}

TEST(PoseDifferentialRefusals, CentreOfMassAndToolPointInputs) {
  const DifferentialCase c = quadruped_case();
  RobotModel& robot = *c.robot;
  robot.update_kinematics(c.q, c.v);
  const double nan = std::numeric_limits<double>::quiet_NaN();

  // Only "world" exactly is the identity; the world frame itself is unchanged.
  const GeometricCoordinateDifferential world =
      detail::evaluate_com_in_frame_differential(robot, "world");
  // Compared without tolerance: for "world" the robot's own centre of mass and Jacobian must come
  // back without even the rounding of a transform.
  EXPECT_EQ(world.value, Eigen::VectorXd(robot.get_com_position()));
  EXPECT_EQ(world.jacobian, robot.get_com_jacobian());
  // An unknown frame is refused by both forms but not alike: the current-state form throws a
  // std::runtime_error naming the frame, the explicit-state form a std::invalid_argument with a
  // fixed text.
  expect_throws<std::runtime_error>(
      [&] { detail::evaluate_com_in_frame_differential(robot, "World"); },
      "Frame not found: World");
  expect_throws<std::invalid_argument>(
      [&] { detail::evaluate_com_in_frame_differential_at_state(robot, "World", c.q, c.v); },
      "CoM support frame not found");
  Eigen::VectorXd v_nan = c.v;
  v_nan[2] = nan;
  const std::string state = "CoM explicit-state inputs are inconsistent";
  expect_throws<std::invalid_argument>(
      [&] { detail::evaluate_com_in_frame_differential_at_state(robot, "world", c.q, v_nan); },
      state);
  expect_throws<std::invalid_argument>(
      [&] {
        // q is cut to five entries while v stays complete, so this refusal rests on the size of q
        // alone.
        detail::evaluate_com_in_frame_differential_at_state(robot, "world", c.q.head(5), c.v);
      },
      state);
  const Eigen::MatrixXd Jc = robot.get_com_jacobian();
  const Eigen::Vector3d com = robot.get_com_position(), zero3 = Eigen::Vector3d::Zero();
  const std::string composition = "CoM differential inputs are inconsistent";
  expect_throws<std::invalid_argument>(
      [&] {
        // Jc has nv columns, so nv - 1 is the only inconsistent argument.
        detail::compose_com_in_frame_differential(com, zero3, Jc, zero3, SE3::Identity(),
                                                  robot.nv() - 1);
      },
      composition);
  // A single NaN in the support rotation is enough for refusal, and with the same message as the
  // wrong column count.
  SE3 bad_support;
  bad_support.rotation()(2, 2) = nan;
  expect_throws<std::invalid_argument>(
      [&] {
        detail::compose_com_in_frame_differential(com, zero3, Jc, zero3, bad_support, robot.nv());
      },
      composition);

  const detail::FrameKinematicDifferential frame =
      detail::evaluate_frame_kinematic_differential(robot, c.frame_a);
  SE3 bad_offset;
  bad_offset.translation()[0] = nan;
  const std::string tcp = "TCP differential inputs are inconsistent";
  expect_throws<std::invalid_argument>(
      [&] { detail::apply_fixed_tcp_offset(frame, bad_offset, c.v); }, tcp);
  // Finite values, but only four velocities against nv Jacobian columns; size and finiteness
  // errors share one message.
  expect_throws<std::invalid_argument>(
      [&] { detail::apply_fixed_tcp_offset(frame, SE3::Identity(), c.v.head(4)); }, tcp);
}

// A model without joints: no columns, and nothing moves.
TEST(PoseDifferentialRefusals, ModelWithoutJointsGivesEmptyJacobiansAndZeroDrift) {
  // The empty list leaves no joint in the model. The ASSERT below confirms it before the zero-size
  // vectors are used.
  RobotModel robot(std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf",
                   std::vector<std::string>{});
  ASSERT_EQ(robot.nv(), 0);
  const Eigen::VectorXd q(robot.nq()), none(0);
  const GeometricCoordinateDifferential d =
      detail::evaluate_relative_pose_differential_at_state(robot, "tool", "link2", q, none);
  EXPECT_EQ(d.jacobian.rows(), 6);
  EXPECT_EQ(d.jacobian.cols(), 0);
  // Eigen defines a 6 x 0 matrix times an empty vector as six zeros, so the rate still has its
  // full length.
  EXPECT_TRUE(d.rate.isZero(0.0));
  EXPECT_TRUE(d.drift.isZero(0.0));
  const detail::FrameKinematicDifferential tool = detail::apply_fixed_tcp_offset(
      detail::evaluate_frame_kinematic_differential_at_state(robot, "tool", q, none),
      SE3(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0, 0)), none);
  EXPECT_TRUE(tool.jacobian_bias.isZero(0.0));
}

// A pure offset on a frame that only spins: the tool point's bias is the centripetal term.
TEST(ToolPoint, SpinningFrameGivesTheCentripetalTerm) {
  // Built by hand without a robot. Only the Jacobian is set; the expected numbers hold for an
  // unturned frame with no bias of its own.
  detail::FrameKinematicDifferential frame;
  frame.jacobian = Eigen::MatrixXd::Zero(6, 1);
  frame.jacobian(5, 0) = 1.0;  // turning about world z
  const Eigen::VectorXd v = Eigen::VectorXd::Constant(1, 3.0);
  const SE3 offset(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.5, 0, 0));
  // The spin is w = (0, 0, 3) and the arm r = (0.5, 0, 0). Then w x r = (0, 1.5, 0) is the tool's
  // velocity, and w x (w x r) = (-4.5, 0, 0) points back to the axis.
  const detail::FrameKinematicDifferential tool = detail::apply_fixed_tcp_offset(frame, offset, v);
  EXPECT_TRUE(
      near(tool.jacobian_bias, (Eigen::VectorXd(6) << -4.5, 0, 0, 0, 0, 0).finished(), 1e-15));
  EXPECT_TRUE(
      near(tool.jacobian * v, (Eigen::VectorXd(6) << 0, 1.5, 0, 0, 0, 3).finished(), 1e-15));
}

}  // namespace
}  // namespace soravel::test
