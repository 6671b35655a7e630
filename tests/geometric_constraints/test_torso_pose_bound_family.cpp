// The torso pose bound family of the acceleration solve: registry, record step, rows and the
// prepared constraints in input order.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <string>
#include <unordered_set>

#include "acceleration/torso_pose_bound_family.hpp"
#include "geometric_constraints/fixtures.hpp"

namespace soravel::detail {
namespace {

constexpr double kDt = 0.01;

struct Arm {
  std::shared_ptr<RobotModel> robot = test::load_arm7();
  Eigen::VectorXd q = (Eigen::VectorXd(7) << 0.3, 0.5, -0.2, 1.0, 0.4, -0.6, 0.2).finished();
  Eigen::VectorXd dq = (Eigen::VectorXd(7) << 0.1, -0.2, 0.15, 0.05, -0.1, 0.2, 0.1).finished();
  Eigen::VectorXd box = test::joint_box(7, 50.0);
  Arm() { robot->update_kinematics(q, dq); }
  Eigen::Matrix4d pose(const std::string& frame) const {
    const SE3 p = test::frame_pose_at(*robot, frame, q);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = p.rotation();
    T.topRightCorner<3, 1>() = p.translation();
    return T;
  }
};

TorsoPoseBoundAccelerationConstraint torso(const std::string& id, const std::string& frame,
                                           const std::optional<Eigen::Matrix4d>& reference) {
  TorsoPoseBoundAccelerationConstraint c;
  c.source_id = id;
  c.definition.frame_name = frame;
  c.definition.reference_pose = reference;
  c.definition.lower_bounds << -0.2, -0.2, -0.2, -0.5, -0.5, -0.5;
  c.definition.upper_bounds = -c.definition.lower_bounds;
  c.policy = test::uniform_policy(6, 5.0, 50.0, 5.0);
  return c;
}

TEST(TorsoPoseBoundFamily, PreparesEachEntryInOrder) {
  Arm arm;
  std::vector<TorsoPoseBoundAccelerationConstraint> list = {
      torso("chest", "link4", arm.pose("link4")), torso("wrist", "link6", arm.pose("link6"))};
  list[1].definition.axis_mask << 1, 0, 1, 0, 0, 0;
  soravel::detail::SourceIdRegistry ids = {"earlier"};
  const PreparedFixedFramePoseFamily family =
      prepare_torso_pose_bound_family(*arm.robot, list, -arm.box, arm.box, ids, kDt);
  ASSERT_EQ(family.status, 0) << family.message;
  ASSERT_EQ(family.rows.size(), 2u);
  ASSERT_EQ(family.prepared.size(), 2u);
  // Per active axis its row and its stop row of the joints braking together.
  EXPECT_EQ(family.rows[0].coefficient_matrix.rows(), 12);
  EXPECT_EQ(family.rows[1].coefficient_matrix.rows(), 4);
  EXPECT_EQ(family.row_count, 16);
  EXPECT_EQ(family.rows[1].source_id, "wrist");
  EXPECT_EQ(family.prepared[0].frame_name, "link4");
  EXPECT_EQ(family.prepared[1].label, "torso pose bound constraint");
  EXPECT_EQ(ids.size(), 3u);

  // The prepared constraint accepts a zero acceleration at this state and its own rows hold it.
  const Eigen::VectorXd ddq = Eigen::VectorXd::Zero(7);
  for (std::size_t j = 0; j < 2; ++j) {
    const ScalarGeometricConstraintResult accepted = validate_fixed_frame_pose_constraint_acceptance(
        family.prepared[j], *arm.robot, arm.q, arm.dq, ddq, kDt, -arm.box, arm.box);
    EXPECT_EQ(accepted.status, 0) << accepted.message;
  }
}

TEST(TorsoPoseBoundFamily, FirstFailureEndsTheFamily) {
  Arm arm;
  const Eigen::Matrix4d here = arm.pose("link4");
  struct Case {
    std::vector<TorsoPoseBoundAccelerationConstraint> list;
    SolverStatus status;
    std::string message;
    std::size_t prepared;
    std::size_t registered;  // besides "tight"
  };
  TorsoPoseBoundAccelerationConstraint bad_frame = torso("b", "no_such_frame", here);
  const Case cases[] = {
      {{torso("a", "link4", std::nullopt)}, SolverStatus::INVALID_INPUT,
       "torso pose bound constraint 'a' reference_pose is required", 0, 1},
      {{torso("", "link4", here)}, SolverStatus::INVALID_INPUT,
       "torso pose bound constraint source_id must not be empty", 0, 0},
      {{torso("a", "link4", here), torso("a", "link4", here)}, SolverStatus::INVALID_INPUT,
       "duplicate acceleration constraint source_id 'a'", 1, 1},
      {{torso("tight", "link4", here)}, SolverStatus::INVALID_INPUT,
       "duplicate acceleration constraint source_id 'tight'", 0, 0},
      {{torso("a", "link4", here), torso("c", "link4", std::nullopt), torso("d", "link4", here)},
       SolverStatus::INVALID_INPUT, "torso pose bound constraint 'c' reference_pose is required", 1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    soravel::detail::SourceIdRegistry ids = {"tight"};
    const PreparedFixedFramePoseFamily family =
        prepare_torso_pose_bound_family(*arm.robot, c.list, -arm.box, arm.box, ids, kDt);
    EXPECT_EQ(family.status, static_cast<int>(c.status));
    EXPECT_EQ(family.message, c.message);
    EXPECT_EQ(family.prepared.size(), c.prepared);
    EXPECT_EQ(family.rows.size(), c.prepared);
    EXPECT_EQ(ids.size(), c.registered + 1);
  }
  // A preparation failure is the family's, unchanged.
  soravel::detail::SourceIdRegistry ids;
  const PreparedFixedFramePoseFamily family =
      prepare_torso_pose_bound_family(*arm.robot, {bad_frame}, -arm.box, arm.box, ids, kDt);
  EXPECT_NE(family.status, 0);
  EXPECT_EQ(family.message.rfind("torso pose bound constraint 'b'", 0), 0u) << family.message;
}

// (p - p_ref in world axes, log(R_ref^T R)) of the frame at q, by the model's own placement.
PoseVector pose_error(const RobotModel& robot, const std::string& frame,
                      const Eigen::Matrix4d& reference, const Eigen::VectorXd& q) {
  const SE3 pose = test::frame_pose_at(robot, frame, q);
  const Eigen::Matrix3d R_ref = reference.topLeftCorner<3, 3>();
  const Eigen::AngleAxisd turn(R_ref.transpose() * pose.rotation());
  PoseVector e;
  e.head<3>() = pose.translation() - reference.topRightCorner<3, 1>();
  e.tail<3>() = turn.angle() * turn.axis();
  return e;
}

// One bound on link4 about `reference`, prepared at the arm's state (set in its model here).
PreparedFixedFramePoseFamily chest_at_state(Arm& arm, const Eigen::Matrix4d& reference) {
  arm.robot->update_kinematics(arm.q, arm.dq);
  soravel::detail::SourceIdRegistry ids;
  return prepare_torso_pose_bound_family(*arm.robot, {torso("chest", "link4", reference)},
                                         -arm.box, arm.box, ids, kDt);
}

// The stop rows against the braking they stand for, computed here from the model's placement:
// from the step's end, the joints that move the frame brake along their velocities to rest at
// once, in T = |v_j / (0.7 a_j)| (Euclidean over those joints) or a step. The braking step
// itself keeps the stop where it was, the rows' value there is that stop exactly, and any other
// step's stop is the rows' value up to second order in how far the step is from the braking.
TEST(TorsoPoseBoundFamily, StopRowsAreWhereTheJointsBrakingTogetherStop) {
  Arm arm;
  const Eigen::VectorXd a = (Eigen::VectorXd(7) << 8.0, 8.0, 6.0, 6.0, 10.0, 10.0, 10.0).finished();
  arm.robot->set_acceleration_limits(a);
  arm.dq *= 6.0;
  const Eigen::Matrix4d reference = arm.pose("link4");
  const PreparedFixedFramePoseFamily family = chest_at_state(arm, reference);
  ASSERT_EQ(family.status, 0) << family.message;
  const AffineAccelerationConstraint& rows = family.rows[0];
  ASSERT_EQ(rows.coefficient_matrix.rows(), 12);
  // The joints that move link4, by the placement.
  std::vector<bool> moves(7, false);
  for (int j = 0; j < 7; ++j) {
    const Eigen::VectorXd e = 1e-4 * Eigen::VectorXd::Unit(7, j);
    moves[j] = (pose_error(*arm.robot, "link4", reference, arm.q + e) -
                pose_error(*arm.robot, "link4", reference, arm.q - e)).norm() > 1e-9;
  }
  const auto stop_of = [&](const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
    Eigen::VectorXd ratio = Eigen::VectorXd::Zero(7);
    for (int j = 0; j < 7; ++j) ratio[j] = moves[j] ? v[j] / (0.7 * a[j]) : 0.0;
    const double T = std::max(ratio.norm(), kDt);
    Eigen::VectorXd displacement = Eigen::VectorXd::Zero(7);
    for (int j = 0; j < 7; ++j) displacement[j] = moves[j] ? 0.5 * T * v[j] : 0.0;
    return std::make_pair(arm.robot->integrate(q, displacement, 1.0), T);
  };
  const auto next_stop = [&](const Eigen::VectorXd& x) {
    const Eigen::VectorXd q1 = arm.robot->integrate(arm.q, kDt * arm.dq + 0.5 * kDt * kDt * x, 1.0);
    return pose_error(*arm.robot, "link4", reference, stop_of(q1, arm.dq + kDt * x).first);
  };
  const auto row_values = [&](const Eigen::VectorXd& x) {
    return (rows.coefficient_matrix.bottomRows(6) * x + rows.affine_bias.tail(6)).eval();
  };
  const auto [q_stop, T] = stop_of(arm.q, arm.dq);
  ASSERT_GT(T, 3.0 * kDt);
  Eigen::VectorXd braking = Eigen::VectorXd::Zero(7);
  for (int j = 0; j < 7; ++j) braking[j] = moves[j] ? -arm.dq[j] / T : 0.0;
  const PoseVector here = pose_error(*arm.robot, "link4", reference, q_stop);
  EXPECT_LE((next_stop(braking) - here).lpNorm<Eigen::Infinity>(), 1e-9);
  EXPECT_LE((row_values(braking) - here).lpNorm<Eigen::Infinity>(), 1e-9);
  // Within the bounds less 2 % of their width, the state's stop being inside them.
  const PoseVector width = 0.4 * PoseVector::Ones() + 0.6 * (PoseVector() << 0, 0, 0, 1, 1, 1).finished();
  ASSERT_TRUE((here.cwiseAbs().array() < 0.48 * width.array()).all()) << here.transpose();
  EXPECT_LE((rows.upper_bounds.tail(6) - (0.5 * width - 0.02 * width)).lpNorm<Eigen::Infinity>(), 1e-15);
  EXPECT_LE((rows.lower_bounds.tail(6) + (0.5 * width - 0.02 * width)).lpNorm<Eigen::Infinity>(), 1e-15);
  // Off the braking step the rows are the stop's first order: halving the step's offset from
  // the braking quarters their error (0.3 allows for the rest of the series).
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    Eigen::VectorXd d(7);
    for (int j = 0; j < 7; ++j) d[j] = 10.0 * unit(rng);
    const auto error = [&](double s) {
      const Eigen::VectorXd x = braking + s * d;
      return (row_values(x) - next_stop(x)).lpNorm<Eigen::Infinity>();
    };
    const double full = error(1.0);
    const double half = error(0.5);
    EXPECT_LE(half, 0.3 * full + 1e-12) << "trial " << trial << ": " << full << " then " << half;
  }
}

// An axis the joint box gives no braking of its own (here a box with room for no acceleration at
// all) is refused only where the joints that move the frame cannot brake together within the box
// to a stop inside the bounds: at rest they are stopped where they are; moving, they cannot
// brake.
TEST(TorsoPoseBoundFamily, AnAxisWithoutReachStandsWhereTheJointsBrakingTogetherStopInside) {
  Arm arm;
  const Eigen::VectorXd none = Eigen::VectorXd::Zero(7);
  const Eigen::VectorXd moving = arm.dq;
  for (const bool at_rest : {true, false}) {
    SCOPED_TRACE(at_rest ? "at rest" : "moving");
    arm.robot->update_kinematics(arm.q, at_rest ? none : moving);
    soravel::detail::SourceIdRegistry ids;
    const PreparedFixedFramePoseFamily family = prepare_torso_pose_bound_family(
        *arm.robot, {torso("chest", "link4", arm.pose("link4"))}, none, none, ids, kDt);
    if (at_rest) {
      EXPECT_EQ(family.status, 0) << family.message;
    } else {
      EXPECT_EQ(family.status, static_cast<int>(SolverStatus::INFEASIBLE));
      EXPECT_EQ(family.message,
                "torso pose bound constraint 'chest' current-state axis 0 lacks lower-side braking "
                "support: no acceleration within the joint box brakes it (axis_mask can leave the "
                "axis out)");
    }
  }
}

// A joint whose share of the braking together would carry it past its position limit brakes
// harder, to stop at the limit: the stop rows are where the frame is with that joint at its limit
// and the others where they stop, and that joint's constant braking keeps it there.
TEST(TorsoPoseBoundFamily, StopRowsHoldAJointAtItsPositionLimit) {
  Arm arm;
  const Eigen::VectorXd a = Eigen::VectorXd::Constant(7, 8.0);
  arm.robot->set_acceleration_limits(a);
  arm.dq *= 6.0;
  const Eigen::VectorXd hi = arm.robot->upper_joint_limits();
  // Joint 1 moves link4 at 1.2 rad/s toward its upper limit, 0.1 rad away: braking with the
  // others it would need more than that.
  const int held = 1;
  arm.dq[held] = 1.2;
  arm.q[held] = hi[held] - 0.1;
  const Eigen::Matrix4d reference = arm.pose("link4");
  const PreparedFixedFramePoseFamily family = chest_at_state(arm, reference);
  ASSERT_EQ(family.status, 0) << family.message;
  const AffineAccelerationConstraint& rows = family.rows[0];
  // The joints that move link4 (by the placement), their braking time and where they stop.
  Eigen::VectorXd ratio = Eigen::VectorXd::Zero(7);
  for (int j = 0; j < 7; ++j) {
    const Eigen::VectorXd e = 1e-4 * Eigen::VectorXd::Unit(7, j);
    const bool moves = (pose_error(*arm.robot, "link4", reference, arm.q + e) -
                        pose_error(*arm.robot, "link4", reference, arm.q - e)).norm() > 1e-9;
    ratio[j] = moves ? arm.dq[j] / (0.7 * a[j]) : 0.0;
  }
  ASSERT_NE(ratio[held], 0.0);
  const double T = std::max(ratio.norm(), kDt);
  ASSERT_GT(0.5 * T * arm.dq[held], 0.1);
  Eigen::VectorXd displacement = Eigen::VectorXd::Zero(7), braking = Eigen::VectorXd::Zero(7);
  const Eigen::VectorXd lo = arm.robot->lower_joint_limits();
  for (int j = 0; j < 7; ++j) {
    if (ratio[j] == 0.0) continue;
    displacement[j] = 0.5 * T * arm.dq[j];
    braking[j] = -arm.dq[j] / T;
    if (j != held) {
      ASSERT_TRUE(arm.q[j] + displacement[j] < hi[j] && arm.q[j] + displacement[j] > lo[j]);
    }
  }
  displacement[held] = 0.1;
  braking[held] = -arm.dq[held] * arm.dq[held] / (2.0 * 0.1);
  const PoseVector stop =
      pose_error(*arm.robot, "link4", reference, arm.robot->integrate(arm.q, displacement, 1.0));
  const Eigen::VectorXd values = rows.coefficient_matrix.bottomRows(6) * braking + rows.affine_bias.tail(6);
  EXPECT_LE((values - stop).lpNorm<Eigen::Infinity>(), 1e-9);
  // After that braking's step the joint, still braking as hard, stops at its limit.
  const double q1 = arm.q[held] + kDt * arm.dq[held] + 0.5 * kDt * kDt * braking[held];
  const double v1 = arm.dq[held] + kDt * braking[held];
  EXPECT_NEAR(q1 + v1 * v1 / (2.0 * -braking[held]), hi[held], 1e-12);
}

}  // namespace
}  // namespace soravel::detail
