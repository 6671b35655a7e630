// Frame differentials against finite differences of forward kinematics, on the arm and on the
// free-base quadruped with a turned base.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "differential/fixtures.hpp"
#include "soravel/differential.hpp"
#include "soravel/rigid_body/jacobians.hpp"
#include "soravel/rigid_body/kinematics.hpp"
#include "soravel/rigid_body/lie.hpp"

namespace soravel::test {
namespace {

using detail::FrameKinematicDifferential;

// Central first and second differences of the frame's placement along q (+) (v t + a t^2 / 2):
// rows 0-2 the origin, rows 3-5 the world rotation vector log(R(t) R(0)^T).
struct PoseDerivatives {
  // Comparable to the Jacobian times the path's velocity at t = 0.
  Eigen::Matrix<double, 6, 1> first;
  // Comparable to jacobian * a + jacobian_bias, and to the bias alone only when a is zero.
  Eigen::Matrix<double, 6, 1> second;
};

// Takes v and a as arguments instead of reading them from the case, so that a caller can move
// along a single velocity coordinate. Three forward kinematics runs, at t = 0, h and -h, serve
// both differences.
PoseDerivatives numerical_derivatives(const DifferentialCase& c, const std::string& frame,
                                      const Eigen::VectorXd& v, const Eigen::VectorXd& a,
                                      double h) {
  const RobotModel& robot = *c.robot;
  const SE3 m0 = frame_pose_at(robot, frame, c.q);
  const SE3 mp = frame_pose_at(robot, frame, along(robot, c.q, v, a, h));
  const SE3 mm = frame_pose_at(robot, frame, along(robot, c.q, v, a, -h));
  // Multiplying by R(0)^T on the right leaves a rotation expressed in world axes, which matches
  // the angular rows of the Jacobian. R(0)^T on the left would give the frame's own axes instead.
  const Eigen::Vector3d wp = rigid_body::log3(mp.rotation() * m0.rotation().transpose());
  const Eigen::Vector3d wm = rigid_body::log3(mm.rotation() * m0.rotation().transpose());
  PoseDerivatives d;
  d.first << (mp.translation() - mm.translation()) / (2 * h), (wp - wm) / (2 * h);
  // The world rotation vector's second derivative at 0 is the angular acceleration.
  d.second << (mp.translation() - 2 * m0.translation() + mm.translation()) / (h * h),
      (wp + wm) / (h * h);
  return d;
}

// The parameter is a factory, not a finished case. Each test calls it and gets its own robot, so
// kinematics stored by update_kinematics in one test cannot reach another.
class FrameDifferential : public ::testing::TestWithParam<std::function<DifferentialCase()>> {};

TEST_P(FrameDifferential, JacobianMatchesCentralDifferencesColumnByColumn) {
  const DifferentialCase c = GetParam()();
  const FrameKinematicDifferential d =
      detail::evaluate_frame_kinematic_differential_at_state(*c.robot, c.frame_a, c.q, c.v);
  const int nv = c.robot->nv();
  ASSERT_EQ(d.jacobian.rows(), 6);
  ASSERT_EQ(d.jacobian.cols(), nv);
  EXPECT_TRUE(d.placement.isApprox(frame_pose_at(*c.robot, c.frame_a, c.q), 1e-12));
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(nv);
  // With a unit velocity along coordinate k and no acceleration, J v is column k, so the first
  // difference isolates that column. On the free-base robot this covers the base columns as well
  // as the joints.
  for (int k = 0; k < nv; ++k) {
    const Eigen::VectorXd e = Eigen::VectorXd::Unit(nv, k);
    // Only the first difference is used here, so h can be tiny: truncation shrinks with h^2 =
    // 1e-12 and rounding is about 1e-16 / 1e-6 = 1e-10, both well under the 1e-7 limit.
    const PoseDerivatives n = numerical_derivatives(c, c.frame_a, e, zero, 1e-6);
    EXPECT_LT((d.jacobian.col(k) - n.first).norm(), 1e-7) << c.label << " column " << k;
  }
}

// Differentiating the velocity J v along the path gives J a plus the rate of J times v. The second
// difference therefore checks the bias once J a is added, and the nonzero a also shows that the
// bias does not already contain the acceleration term.
TEST_P(FrameDifferential, BiasMatchesSecondDifferencesAlongAnAcceleratedPath) {
  const DifferentialCase c = GetParam()();
  for (const std::string& frame : {c.frame_a, c.frame_b}) {
    const FrameKinematicDifferential d =
        detail::evaluate_frame_kinematic_differential_at_state(*c.robot, frame, c.q, c.v);
    // The second difference divides rounding by h^2. With h = 1e-3 that is about 1e-16 / 1e-6 =
    // 1e-10, whereas the 1e-6 used for the columns would leave about 1e-4, as large as the
    // tolerance.
    const PoseDerivatives n = numerical_derivatives(c, frame, c.v, c.a, 1e-3);
    EXPECT_LT((d.jacobian * c.v - n.first).norm(), 1e-5) << c.label << " " << frame;
    const Eigen::Matrix<double, 6, 1> expected = d.jacobian * c.a + d.jacobian_bias;
    // The limit is absolute up to a norm of 1 and relative above it: a second derivative of norm
    // 20 may be off by 2e-3.
    EXPECT_LT((expected - n.second).norm(), 1e-4 * std::max(1.0, n.second.norm()))
        << c.label << " " << frame << "\nexpected " << expected.transpose() << "\nnumerical "
        << n.second.transpose();
    // The velocity-only part is not negligible, so the test above sees it.
    EXPECT_GT(d.jacobian_bias.norm(), 1e-2) << c.label << " " << frame;
  }
}

TEST_P(FrameDifferential, CurrentStateMatchesExplicitStateAndWorkspaceIsReusable) {
  const DifferentialCase c = GetParam()();
  // The evaluators without a state argument read what this call stored, so it has to come first.
  c.robot->update_kinematics(c.q, c.v);
  const detail::RelativeFrameKinematicDifferential current =
      detail::evaluate_relative_frame_kinematic_differential(*c.robot, c.frame_a, c.frame_b);

  rigid_body::Data workspace(c.robot->model);
  // A first call at another state must not leak into the second.
  detail::evaluate_frame_kinematic_differential_at_state(*c.robot, workspace, c.frame_b,
                                                         along(*c.robot, c.q, c.v, c.a, 0.3),
                                                         -c.v);
  const detail::RelativeFrameKinematicDifferential at_state =
      detail::evaluate_relative_frame_kinematic_differential_at_state(
          *c.robot, workspace, c.frame_a, c.frame_b, c.q, c.v);
  // Pointers pair up the matching halves without copying their matrices.
  const std::pair<const FrameKinematicDifferential*, const FrameKinematicDifferential*> halves[] = {
      {&current.frame_a, &at_state.frame_a}, {&current.frame_b, &at_state.frame_b}};
  for (const auto& [x, y] : halves) {
    EXPECT_TRUE(x->placement.isApprox(y->placement, 1e-12)) << c.label;
    EXPECT_LT((x->jacobian - y->jacobian).norm(), 1e-10) << c.label;
    EXPECT_LT((x->jacobian_bias - y->jacobian_bias).norm(), 1e-9) << c.label;
  }
  // The two frames must differ, or the comparisons above could not notice swapped halves.
  EXPECT_FALSE(current.frame_a.placement.isApprox(current.frame_b.placement, 1e-6));
  // The workspace holds the state's frame placements afterwards.
  EXPECT_TRUE(workspace.oMf[c.robot->model.find_frame(c.frame_a)].isApprox(
      at_state.frame_a.placement, 1e-14));
}

// The explicit state places only the frame's own joints: after a deeper frame at another state
// it gives what the whole model's kinematics give, bit for bit, and so does the deeper frame
// after a shallower one.
TEST_P(FrameDifferential, ExplicitStateIsTheWholeModelsBitForBit) {
  const DifferentialCase c = GetParam()();
  const rigid_body::Model& model = c.robot->model;
  rigid_body::Data workspace(model), whole(model);
  const Eigen::VectorXd q_other = along(*c.robot, c.q, c.v, c.a, 0.3);
  // Running both orders makes each frame once the leftover and once the one under test, so stale
  // joints are tried from either side.
  for (const auto& [first, second] : {std::pair{c.frame_a, c.frame_b}, {c.frame_b, c.frame_a}}) {
    detail::evaluate_frame_kinematic_differential_at_state(*c.robot, workspace, first, q_other,
                                                           -c.v);
    const FrameKinematicDifferential d = detail::evaluate_frame_kinematic_differential_at_state(
        *c.robot, workspace, second, c.q, c.v);
    const rigid_body::FrameIndex index = model.find_frame(second);
    // The time variation call takes no state of its own and works from what forward kinematics
    // left in the data, so this order is required.
    rigid_body::forward_kinematics(model, whole, c.q, c.v);
    rigid_body::compute_joint_jacobians_time_variation(model, whole);
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(6, model.nv), dJ = J;
    rigid_body::frame_jacobian(model, whole, index, ReferenceFrame::LOCAL_WORLD_ALIGNED, J);
    rigid_body::frame_jacobian_time_variation(model, whole, index,
                                              ReferenceFrame::LOCAL_WORLD_ALIGNED, dJ);
    const Eigen::VectorXd bias = dJ * c.v;
    // These comparisons have no tolerance. A change that only reorders floating-point operations
    // in one of the two routes can fail here even if its result is numerically just as good.
    EXPECT_EQ(d.placement, whole.oMf[index]) << c.label << " " << second;
    EXPECT_EQ(d.jacobian, J) << c.label << " " << second;
    EXPECT_EQ(d.jacobian_bias, bias) << c.label << " " << second;
  }
}

// The bias is linear in the rate of the Jacobian and in v, so at rest it has to vanish exactly. A
// tolerance of 0.0 accepts a negative zero but rejects any rounding residue or NaN, through the
// stored state and the explicit one alike.
TEST_P(FrameDifferential, ZeroVelocityGivesExactlyZeroBias) {
  const DifferentialCase c = GetParam()();
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(c.robot->nv());
  c.robot->update_kinematics(c.q, zero);
  EXPECT_TRUE(detail::evaluate_frame_kinematic_differential(*c.robot, c.frame_a)
                  .jacobian_bias.isZero(0.0));
  EXPECT_TRUE(
      detail::evaluate_frame_kinematic_differential_at_state(*c.robot, c.frame_a, c.q, zero)
          .jacobian_bias.isZero(0.0));
}

// Naming one frame twice is valid input, and the second half must not be disturbed by the
// evaluation of the first.
TEST_P(FrameDifferential, SameFrameTwiceGivesIdenticalHalves) {
  const DifferentialCase c = GetParam()();
  const auto d = detail::evaluate_relative_frame_kinematic_differential_at_state(
      *c.robot, c.frame_a, c.frame_a, c.q, c.v);
  EXPECT_EQ(d.frame_a.placement, d.frame_b.placement);
  EXPECT_EQ(d.frame_a.jacobian, d.frame_b.jacobian);
  EXPECT_EQ(d.frame_a.jacobian_bias, d.frame_b.jacobian_bias);
}

INSTANTIATE_TEST_SUITE_P(Robots, FrameDifferential,
                         ::testing::Values(std::function<DifferentialCase()>(arm_case),
                                           std::function<DifferentialCase()>(quadruped_case)));

// Compares the whole message, since the type alone could not tell one refusal from another. The
// std::invalid_argument handler must stay ahead of the std::exception one, which would otherwise
// catch it as a base class.
template <typename F>
void expect_invalid_argument(F&& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception: " << e.what() << ", expected: " << message;
  }
}

// Several calls carry more than one fault at once. The message that comes back then shows which
// check ran first, so reordering the checks fails here even if every fault is still refused.
TEST(FrameDifferentialRefusals, EachFaultGetsItsOwnMessageInOrder) {
  const DifferentialCase c = quadruped_case();
  const RobotModel& robot = *c.robot;
  c.robot->update_kinematics(c.q, c.v);
  const std::string missing = "frame differential requires an existing robot frame";
  const std::string sizes = "frame differential state dimensions are inconsistent";
  const std::string finite = "frame differential state must contain only finite values";
  const std::string scratch = "frame differential scratch data does not match the robot model";
  const double nan = std::numeric_limits<double>::quiet_NaN();

  Eigen::VectorXd v_nan = c.v;
  v_nan[4] = nan;
  // Both one entry short and non-finite, so it can trigger either the size or the finiteness
  // message.
  Eigen::VectorXd q_short_nan = c.q.head(c.q.size() - 1);
  q_short_nan[0] = nan;
  const DifferentialCase arm = arm_case();
  rigid_body::Data foreign(arm.robot->model);
  rigid_body::Data own(robot.model);

  expect_invalid_argument([&] { detail::evaluate_frame_kinematic_differential(robot, "nope"); },
                          missing);
  expect_invalid_argument(
      [&] { detail::evaluate_relative_frame_kinematic_differential(robot, c.frame_a, "nope"); },
      missing);
  // The name is tested before the state, and both names before anything else.
  expect_invalid_argument(
      [&] {
        // Four arguments are bad here: the second name, the workspace, q and v. Only the name may
        // be reported.
        detail::evaluate_relative_frame_kinematic_differential_at_state(
            robot, foreign, c.frame_a, "nope", q_short_nan, v_nan);
      },
      missing);
  // A wrong size is reported before a non-finite entry.
  expect_invalid_argument(
      [&] {
        detail::evaluate_frame_kinematic_differential_at_state(robot, own, c.frame_a,
                                                               q_short_nan, c.v);
      },
      sizes);
  expect_invalid_argument(
      [&] {
        // The same size message must also cover a velocity that is too short while q is valid.
        detail::evaluate_frame_kinematic_differential_at_state(robot, own, c.frame_a, c.q,
                                                               c.v.head(3));
      },
      sizes);
  expect_invalid_argument(
      [&] { detail::evaluate_frame_kinematic_differential_at_state(robot, c.frame_a, c.q, v_nan); },
      finite);
  // The workspace is tested last, before any kinematics run in it.
  expect_invalid_argument(
      [&] {
        // Names, sizes and values are all good, which leaves the arm's workspace as the only
        // reason to refuse the quadruped.
        detail::evaluate_frame_kinematic_differential_at_state(robot, foreign, c.frame_a, c.q,
                                                               c.v);
      },
      scratch);
  // A new Data of the same model shows what construction alone leaves behind. Exact equality with
  // it means that neither refused call above wrote joint placements into the foreign workspace.
  const rigid_body::Data untouched(arm.robot->model);
  for (std::size_t i = 0; i < foreign.oMi.size(); ++i) {
    EXPECT_EQ(foreign.oMi[i], untouched.oMi[i]);
  }
}

TEST(FrameDifferentialRefusals, ModelWithoutJointsGivesEmptyJacobiansAndZeroBias) {
  RobotModel robot(std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf",
                   std::vector<std::string>{});
  // The empty joint list leaves no degrees of freedom; the checks below mean nothing otherwise, so
  // the test stops here if that fails.
  ASSERT_EQ(robot.nv(), 0);
  const Eigen::VectorXd none(0);
  const auto d = detail::evaluate_relative_frame_kinematic_differential_at_state(
      robot, "tool", "link2", Eigen::VectorXd(robot.nq()), none);
  // The Jacobian keeps its six rows with no columns, so callers can still multiply it by an empty
  // velocity and get a six-vector of zeros.
  EXPECT_EQ(d.frame_a.jacobian.rows(), 6);
  EXPECT_EQ(d.frame_a.jacobian.cols(), 0);
  EXPECT_TRUE(d.frame_a.jacobian_bias.isZero(0.0));
  EXPECT_TRUE(d.frame_b.jacobian_bias.isZero(0.0));
}

}  // namespace
}  // namespace soravel::test
