// The torso pose bound family of the acceleration solve: registry, record step, rows and the
// prepared constraints in input order.
#include <gtest/gtest.h>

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
  EXPECT_EQ(family.rows[0].coefficient_matrix.rows(), 6);
  EXPECT_EQ(family.rows[1].coefficient_matrix.rows(), 2);
  EXPECT_EQ(family.row_count, 8);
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

}  // namespace
}  // namespace soravel::detail
