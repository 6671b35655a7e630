// Dual-arm frame functions, RelativeFrameTask and AbsoluteFrameTask.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "soravel/rigid_body/lie.hpp"
#include "soravel/tasks.hpp"
#include "tasks/fixtures.hpp"

namespace soravel {
namespace {

constexpr double kPi = 3.14159265358979323846;
using rigid_body::exp3;

// Rotation about z by an angle in radians; the blend cases use it because their results can be
// worked out by hand.
Eigen::Matrix3d Rz(double angle) { return exp3(Eigen::Vector3d(0, 0, angle)); }

TEST(EctsModes, NamedModesAndBlend) {
  struct Row {
    const char* mode;
    double alpha;
    bool coordinated;
  };
  // "orthogonal" and "parallel" share alpha 0.5 and differ just in the coordinated flag, so alpha
  // alone does not identify a mode.
  const Row rows[] = {{"orthogonal", 0.5, false},
                      {"serial_left", 1.0, true},
                      {"serial_right", 0.0, true},
                      {"parallel", 0.5, true},
                      {"blended", 0.5, true}};
  for (const Row& row : rows) {
    const ECTSConfig config = map_ects_mode(row.mode);
    EXPECT_EQ(config.alpha, row.alpha) << row.mode;
    EXPECT_EQ(config.coordinated, row.coordinated) << row.mode;
  }
  // Names are matched exactly: a different case, a shortened name or a trailing space is refused,
  // and the message quotes the name as it was given.
  for (const char* unknown : {"Serial_right", "serial", "", "parallel "}) {
    test::expect_throw_message<std::invalid_argument>(
        [&] { map_ects_mode(unknown); },
        std::string("Unknown ECTS mode: ") + unknown +
            ". Supported: orthogonal, serial_left, serial_right, parallel, blended");
  }
  // Alpha is neither clamped to [0, 1] nor refused outside it; 1.7 is passed through.
  const ECTSConfig blended = map_ects_mode_blended(1.7);
  EXPECT_EQ(blended.alpha, 1.7);
  EXPECT_TRUE(blended.coordinated);
  const ECTSConfig defaults;
  EXPECT_EQ(defaults.alpha, 0.5);
  EXPECT_TRUE(defaults.coordinated);
}

TEST(AbsoluteFrame, WorkedCases) {
  const SE3 T(exp3(Eigen::Vector3d(0.3, -0.2, 0.9)), Eigen::Vector3d(0.1, 0.2, 0.3));
  // Blending a pose with itself must return it for any weight, including 1.5, which extrapolates
  // beyond the first frame.
  for (double alpha : {0.0, 0.25, 0.5, 1.0, 1.5}) {
    EXPECT_TRUE(compute_absolute_frame(T, T, alpha).isApprox(T, 1e-14)) << alpha;
  }
  const SE3 A(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
  const SE3 B(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0));
  // Alpha is the weight of the first frame: 0.25 * 0 + 0.75 * 1 = 0.75 along x.
  EXPECT_TRUE(
      compute_absolute_frame(A, B, 0.25).translation().isApprox(Eigen::Vector3d(0.75, 0, 0)));

  const SE3 quarter(Rz(kPi / 2), Eigen::Vector3d::Zero());
  // The rotation follows the same weighting: alpha 0.5 stops halfway at 45 degrees, 1 keeps the
  // first frame and 0 reaches the second.
  EXPECT_TRUE(compute_absolute_frame(A, quarter, 0.5).rotation().isApprox(Rz(kPi / 4), 1e-14));
  EXPECT_TRUE(compute_absolute_frame(A, quarter, 1.0).rotation().isApprox(A.rotation(), 1e-14));
  EXPECT_TRUE(
      compute_absolute_frame(A, quarter, 0.0).rotation().isApprox(quarter.rotation(), 1e-14));

  // Shortest arc: -170 and +170 degrees blend through 180, not through 0.
  const double a = 170.0 * kPi / 180.0;
  // The two rotations are 340 degrees apart one way and 20 the other. Ten degrees from either end
  // along the short way is 180, whereas averaging the angles would give 0.
  const SE3 left(Rz(-a), Eigen::Vector3d::Zero()), right(Rz(a), Eigen::Vector3d::Zero());
  EXPECT_TRUE(compute_absolute_frame(left, right, 0.5).rotation().isApprox(Rz(kPi), 1e-12));

  // Half a turn apart: a quarter turn about the common axis, either way round.
  const SE3 half(Rz(kPi), Eigen::Vector3d::Zero());
  const Eigen::Vector3d w = rotation_log_vector(compute_absolute_frame(A, half, 0.5).rotation());
  EXPECT_NEAR(w.norm(), kPi / 2, 1e-12);
  EXPECT_NEAR(std::abs(w.z()), kPi / 2, 1e-12);
}

TEST(RelativeFrame, FramesAndJacobians) {
  const SE3 T(exp3(Eigen::Vector3d(0.3, -0.2, 0.9)), Eigen::Vector3d(0.1, 0.2, 0.3));
  // The relative frame is inverse(first) * second, so equal frames give the identity. The checks
  // below expand it: rotation R1^T R2 and translation R1^T (p2 - p1), both expressed in the first
  // frame.
  EXPECT_TRUE(compute_relative_frame(T, T).isIdentity(1e-14));
  const SE3 U(exp3(Eigen::Vector3d(-0.4, 0.1, 0.2)), Eigen::Vector3d(-0.5, 0.7, 0.1));
  const SE3 rel = compute_relative_frame(T, U);
  EXPECT_TRUE(rel.rotation().isApprox(T.rotation().transpose() * U.rotation()));
  EXPECT_TRUE(
      rel.translation().isApprox(T.rotation().transpose() * (U.translation() - T.translation())));

  // The identities tested here hold for any matrices, so random ones will do. Rows 0 to 2 are
  // linear and rows 3 to 5 angular.
  const Eigen::MatrixXd J1 = Eigen::MatrixXd::Random(6, 5), J2 = Eigen::MatrixXd::Random(6, 5);
  const Eigen::Matrix3d R = T.rotation();
  // Two frames that move alike at zero distance have no relative motion, so the contributions
  // cancel.
  EXPECT_TRUE(compute_relative_jacobian(J1, J1, R, Eigen::Vector3d::Zero()).isZero(1e-15));
  Eigen::MatrixXd expected(6, 5);
  // With the first arm at rest, what remains is the second arm's motion turned into the first
  // frame. The offset (1, 2, 3) leaves no trace, because the lever term depends on the first arm's
  // angular velocity.
  expected << R.transpose() * J2.topRows(3), R.transpose() * J2.bottomRows(3);
  EXPECT_TRUE(
      compute_relative_jacobian(Eigen::MatrixXd::Zero(6, 5), J2, R, Eigen::Vector3d(1, 2, 3))
          .isApprox(expected));
  // At the ends of alpha one Jacobian is returned unchanged, so exact equality can be asked for.
  EXPECT_EQ(compute_absolute_jacobian(J1, J2, 1.0), J1);
  EXPECT_EQ(compute_absolute_jacobian(J1, J2, 0.0), J2);
}

// A model with the two frames a dual-arm task is built on. The names point to string literals, so
// the struct needs no copies of them.
struct Robot {
  std::shared_ptr<RobotModel> model;
  const char* frame_a;
  const char* frame_b;
};

// On the 7-DoF arm both frames belong to one arm, so some joints move both; the two-arm robot and
// the quadruped have their frames on different limbs. Each call loads new models.
std::vector<Robot> dual_frame_robots() {
  std::vector<Robot> robots = {{test::load_arm(false), "link4", "tool"},
                               {test::load_arm(true), "link4", "tool"},
                               {test::load_two_arm(false), "l_tcp", "r_tcp"},
                               {test::load_two_arm(true), "l_tcp", "r_tcp"}};
  robots.push_back({test::load_anymal(), "LF_FOOT", "RH_FOOT"});
  return robots;
}

TEST(RelativeFrameTaskTest, ErrorAndJacobianAgreeWithFiniteDifferences) {
  unsigned seed = 20;
  for (const Robot& robot : dual_frame_robots()) {
    const Eigen::VectorXd q = test::sample_configuration(*robot.model, ++seed);
    RelativeFrameTask task("rel", robot.model, robot.frame_a, robot.frame_b, 0, 1.0);
    test::set_state(task, *robot.model, q);
    // The position target is shifted, which adds a constant that vanishes in the difference. The
    // orientation target equals the current one, because the derivative of the rotation logarithm
    // is the identity only at zero error; elsewhere -J would not match.
    task.setTargetPose(task.getCurrentPosition() + Eigen::Vector3d(0.1, 0.0, -0.2),
                       task.getCurrentOrientation());
    const Eigen::MatrixXd D = test::error_derivative(task, *robot.model, q);
    EXPECT_LT(test::max_abs_difference(D, -task.getJacobian()), 1e-6) << robot.frame_a;
  }
}

TEST(RelativeFrameTaskTest, TargetsMasksAndExclusions) {
  const auto model = test::load_arm();
  model->update_kinematics(test::sample_configuration(*model, 4));
  // With one frame given twice the relative pose is the identity in any configuration, which makes
  // the expected values known without a reference.
  RelativeFrameTask same("same", model, "tool", "tool", 0, 1.0);
  same.update(*model);
  EXPECT_TRUE(same.getCurrentOrientation().isIdentity(1e-15));
  EXPECT_TRUE(same.getCurrentPosition().isZero(1e-15));
  same.captureCurrentAsTarget();
  // The second capture finds the same pose, so it is not counted as a new target.
  same.captureCurrentAsTarget();
  EXPECT_EQ(same.target_revision, 1u);
  EXPECT_TRUE(same.getError().isZero(0.0));

  RelativeFrameTask task("rel", model, "link4", "tool", 0, 1.0);
  task.update(*model);
  // Without a target the error is zero, yet the Jacobian is that of the real relative motion.
  EXPECT_TRUE(task.getError().isZero(0.0));
  EXPECT_FALSE(task.getJacobian().isZero(0.0));
  // The shift and the rotation make the position and angular errors nonzero, so the mask checks
  // below have something to scale.
  task.setTargetPose(task.getCurrentPosition() + Eigen::Vector3d(0.1, 0.2, 0.3),
                     exp3(Eigen::Vector3d(0.1, 0.2, 0.0)) * task.getCurrentOrientation());
  const Eigen::VectorXd error = task.getError();
  const Eigen::MatrixXd J = task.getJacobian();
  task.setPositionMask(Eigen::Vector3d(1, 0, 0.5));
  // An identical mask is ignored, hence a counter of 1 after two calls.
  task.setPositionMask(Eigen::Vector3d(1, 0, 0.5));
  EXPECT_EQ(task.revision, 1u);
  EXPECT_EQ(task.getError()[1], 0.0);
  // The 0.5 halves the error, but the Jacobian row stays whole; a zero clears both, as row 1
  // shows.
  EXPECT_DOUBLE_EQ(task.getError()[2], 0.5 * error[2]);
  EXPECT_TRUE(task.getJacobian().row(1).isZero(0.0));
  EXPECT_EQ(task.getJacobian().row(2), J.row(2));
  Eigen::VectorXd scale(6);
  // The row scale holds 0 or 1 for each row, so the 0.5 on z appears as 1.
  scale << 1, 0, 1, 1, 1, 1;
  EXPECT_EQ(task.referenceRowScale(), scale);
  task.set_excluded_joint_indices({0});
  EXPECT_TRUE(task.getJacobian().col(0).isZero(0.0));
  // buildPhysicalJacobian ignores the exclusion and still returns column 0, but it does apply the
  // mask: row 1 is multiplied by zero.
  EXPECT_EQ(task.buildPhysicalJacobian().col(0), (J.col(0).array() * scale.array()).matrix());
}

TEST(DualArmTasks, ConstructionFailures) {
  const auto model = test::load_arm();
  struct Case {
    const char* a;
    const char* b;
    const char* message;
  };
  // The first frame is looked up before the second: with both names wrong, the message is about
  // nope_a.
  const Case cases[] = {{"nope_a", "nope_b", "Frame 'nope_a' not found in robot model"},
                        {"tool", "nope_b", "Frame 'nope_b' not found in robot model"}};
  for (const Case& c : cases) {
    test::expect_throw_message<std::invalid_argument>(
        [&] { RelativeFrameTask("r", model, c.a, c.b, 0, 1.0); }, c.message);
    test::expect_throw_message<std::invalid_argument>(
        [&] { AbsoluteFrameTask("r", model, c.a, c.b, 0.5, 0, 1.0); }, c.message);
  }
}

// Turns a pose into the 4x4 form that the offset, object frame and calibration calls accept, with
// (0, 0, 0, 1) as bottom row.
Eigen::Matrix4d homogeneous(const SE3& T) {
  Eigen::Matrix4d H = Eigen::Matrix4d::Identity();
  H.topLeftCorner<3, 3>() = T.rotation();
  H.topRightCorner<3, 1>() = T.translation();
  return H;
}

TEST(AbsoluteFrameTaskTest, FollowsEitherTcpAtTheEndsOfAlpha) {
  const auto model = test::load_two_arm();
  model->update_kinematics(test::sample_configuration(*model, 5));
  const SE3 offset_a(exp3(Eigen::Vector3d(0.1, 0.2, 0.3)), Eigen::Vector3d(0.05, -0.02, 0.1));
  const SE3 offset_b(exp3(Eigen::Vector3d(-0.3, 0.0, 0.1)), Eigen::Vector3d(0.0, 0.04, 0.03));
  for (double alpha : {1.0, 0.0}) {
    AbsoluteFrameTask task("abs", model, "l_tcp", "r_tcp", alpha, 0, 1.0);
    task.update(*model);
    // The exact comparison with 1.0 is sound because alpha comes straight from the literals in the
    // loop.
    const SE3 tcp = alpha == 1.0 ? model->get_frame_pose("l_tcp") : model->get_frame_pose("r_tcp");
    EXPECT_TRUE(SE3(task.getCurrentOrientation(), task.getCurrentPosition()).isApprox(tcp, 1e-14));
    // LOCAL_WORLD_ALIGNED gives the velocity of the frame's origin along world axes, the
    // convention the task's own rows follow.
    const Eigen::MatrixXd J = model->get_frame_jacobian(alpha == 1.0 ? "l_tcp" : "r_tcp",
                                                        ReferenceFrame::LOCAL_WORLD_ALIGNED);
    EXPECT_TRUE(task.getJacobian().isApprox(J, 1e-14));

    task.setTcpOffsets(homogeneous(offset_a), homogeneous(offset_b));
    // The task is updated again after the offsets change, so that the pose read next includes
    // them.
    task.update(*model);
    // The offset multiplies on the right: it is expressed in the TCP's own axes and turns with it.
    const SE3 moved = tcp * (alpha == 1.0 ? offset_a : offset_b);
    EXPECT_TRUE(
        SE3(task.getCurrentOrientation(), task.getCurrentPosition()).isApprox(moved, 1e-14));
  }
}

TEST(AbsoluteFrameTaskTest, JacobianIncludesTcpLeverArms) {
  unsigned seed = 40;
  for (const Robot& robot : dual_frame_robots()) {
    const Eigen::VectorXd q = test::sample_configuration(*robot.model, ++seed);
    robot.model->update_kinematics(q);
    // The offsets are different and have nonzero translations. A rotating TCP then also moves the
    // offset point by omega x r, and a Jacobian without that term would fail the position rows.
    const SE3 offset_a(exp3(Eigen::Vector3d(0.1, 0.2, 0.3)), Eigen::Vector3d(0.05, -0.02, 0.1));
    const SE3 offset_b(exp3(Eigen::Vector3d(-0.3, 0.0, 0.1)), Eigen::Vector3d(0.0, 0.04, 0.03));
    for (double alpha : {0.0, 0.3, 1.0}) {
      AbsoluteFrameTask task("abs", robot.model, robot.frame_a, robot.frame_b, alpha, 0, 1.0);
      task.setTcpOffsets(homogeneous(offset_a), homogeneous(offset_b));
      test::set_state(task, *robot.model, q);
      // A constant position shift does not affect the derivative; the orientation error is kept at
      // zero so that the logarithm adds no factor of its own.
      task.setTargetPose(task.getCurrentPosition() + Eigen::Vector3d(0.1, 0.1, 0.1),
                         task.getCurrentOrientation());
      const Eigen::MatrixXd D = test::error_derivative(task, *robot.model, q);
      const Eigen::MatrixXd J = task.getJacobian();
      // The position rows follow the TCPs for every alpha; the blended angular rows are exact
      // where the blend degenerates to one TCP.
      EXPECT_LT(test::max_abs_difference(D.topRows(3), -J.topRows(3)), 1e-6) << alpha;
      if (alpha == 0.0 || alpha == 1.0) {
        EXPECT_LT(test::max_abs_difference(D, -J), 1e-6) << alpha;
      }
    }
    // With both TCPs at one object frame the rotations coincide and every row is exact.
    AbsoluteFrameTask task("abs", robot.model, robot.frame_a, robot.frame_b, 0.5, 0, 1.0);
    // The object sits 0.1 along x and 0.05 along z from the first frame's origin, with a rotation
    // of its own, so the offsets to it are not trivial.
    const SE3 object(
        exp3(Eigen::Vector3d(0.2, 0.1, -0.3)),
        robot.model->get_frame_pose(robot.frame_a).translation() + Eigen::Vector3d(0.1, 0.0, 0.05));
    task.setObjectCenterFrame(homogeneous(object));
    // The state must be q again here, because the object frame was placed relative to the robot in
    // that configuration.
    test::set_state(task, *robot.model, q);
    EXPECT_TRUE(task.getCurrentPosition().isApprox(object.translation(), 1e-12));
    EXPECT_TRUE(task.getCurrentOrientation().isApprox(object.rotation(), 1e-12));
    // The target is the object pose itself, which makes the error zero at q, the point where -J is
    // the exact derivative of the angular rows.
    task.setTargetPose(object.translation(), object.rotation());
    const Eigen::MatrixXd D = test::error_derivative(task, *robot.model, q);
    EXPECT_LT(test::max_abs_difference(D, -task.getJacobian()), 1e-6);
  }
}

TEST(AbsoluteFrameTaskTest, OffsetsAlphaAndTheirCounter) {
  const auto model = test::load_two_arm();
  // The constructor accepts an alpha above 1, as the mode functions do.
  AbsoluteFrameTask task("abs", model, "l_tcp", "r_tcp", 1.5, 0, 1.0);
  EXPECT_EQ(task.get_alpha(), 1.5);
  // Identity offsets are the initial ones, so setting them is no change.
  task.setTcpOffsets(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
  EXPECT_EQ(task.revision, 0u);
  Eigen::Matrix4d bottom = Eigen::Matrix4d::Identity();
  bottom(3, 0) = 7.0;  // the bottom row is not read
  task.setTcpOffsets(bottom, bottom);
  EXPECT_EQ(task.revision, 0u);
  Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
  moved(0, 3) = 0.1;
  // The first call changes the offsets and counts once; the repeat does not.
  task.setTcpOffsets(moved, moved);
  task.setTcpOffsets(moved, moved);
  EXPECT_EQ(task.revision, 1u);
  task.set_alpha(1.5);
  EXPECT_EQ(task.revision, 1u);
  task.set_alpha(0.25);
  EXPECT_EQ(task.revision, 2u);
  // NaN compares unequal to everything, so it would pass for a change of alpha; it has to be
  // refused before it is stored or counted.
  test::expect_invalid_argument([&] { task.set_alpha(std::numeric_limits<double>::quiet_NaN()); },
                                "Alpha must be finite");
  EXPECT_EQ(task.get_alpha(), 0.25);
  EXPECT_EQ(task.revision, 2u);
  // Offsets and alpha count in revision, leaving target_revision to the targets.
  EXPECT_EQ(task.target_revision, 0u);
}

// The order the task requires is update, then calibrate_grasp_offsets, then
// set_target_from_arm_targets; the first two checks call the later steps too early.
TEST(AbsoluteFrameTaskTest, GraspCalibrationWorkflow) {
  const auto model = test::load_two_arm();
  model->update_kinematics(test::sample_configuration(*model, 6));
  AbsoluteFrameTask task("abs", model, "l_tcp", "r_tcp", 0.5, 0, 1.0);
  const SE3 T_L = model->get_frame_pose("l_tcp"), T_R = model->get_frame_pose("r_tcp");
  // Updating the model is not enough: the task itself has not been updated yet, and calibration
  // needs its current pose.
  test::expect_throw_message<std::runtime_error>(
      [&] { task.calibrate_grasp_offsets(T_L, T_R); },
      "AbsoluteFrameTask::calibrate_grasp_offsets: call update(model) before calibrating grasp "
      "offsets");
  test::expect_throw_message<std::runtime_error>(
      [&] { task.set_target_from_arm_targets(T_L, T_R); },
      "AbsoluteFrameTask::set_target_from_arm_targets: grasp offsets not calibrated; call "
      "calibrate_grasp_offsets first");
  // Refused calls leave the calibration flag and the counter as they were.
  EXPECT_FALSE(task.grasp_offsets_calibrated);
  EXPECT_EQ(task.revision, 0u);

  task.update(*model);
  // The matrix and the pose overloads do the same job. The second call repeats the values and
  // still counts, unlike the plain setters, which skip unchanged input.
  task.calibrate_grasp_offsets(homogeneous(T_L), homogeneous(T_R));
  task.calibrate_grasp_offsets(T_L, T_R);
  EXPECT_EQ(task.revision, 2u);  // every calibration counts
  EXPECT_TRUE(task.grasp_offsets_calibrated);

  // The arm targets are the poses used for calibration, so both arms agree on where the object is:
  // the divergence is zero and the target is the current absolute pose.
  task.set_target_from_arm_targets(T_L, T_R);
  EXPECT_EQ(task.target_revision, 1u);
  EXPECT_NEAR(task.get_grasp_divergence().linear_m, 0.0, 1e-14);
  EXPECT_NEAR(task.get_grasp_divergence().angular_rad, 0.0, 1e-7);
  // ASSERT stops the test here, because the lines below dereference both optionals.
  ASSERT_TRUE(task.target_position && task.target_orientation);
  EXPECT_TRUE(task.target_position->isApprox(task.getCurrentPosition(), 1e-14));
  EXPECT_TRUE(task.target_orientation->isApprox(task.getCurrentOrientation(), 1e-14));
  EXPECT_TRUE(task.getError().isZero(1e-7));

  const Eigen::Vector3d before = *task.target_position;
  // Only the left arm's target moves, by 0.02 along x. The arms now disagree by 0.02, and with
  // alpha 0.5 the blended target moves by half of that, 0.01.
  const SE3 shifted(T_L.rotation(), T_L.translation() + Eigen::Vector3d(0.02, 0, 0));
  task.set_target_from_arm_targets(shifted, T_R);
  EXPECT_NEAR(task.get_grasp_divergence().linear_m, 0.02, 1e-12);
  EXPECT_NEAR(task.get_grasp_divergence().angular_rad, 0.0, 1e-7);
  EXPECT_TRUE((*task.target_position - before).isApprox(Eigen::Vector3d(0.01, 0, 0), 1e-10));
  EXPECT_EQ(task.target_revision, 2u);

  // The right target turns by 0.2 rad about the world z axis while its position stays, so the
  // angular divergence is 0.2.
  const SE3 turned(exp3(Eigen::Vector3d(0, 0, 0.2)) * T_R.rotation(), T_R.translation());
  task.set_target_from_arm_targets(T_L, turned);
  EXPECT_NEAR(task.get_grasp_divergence().angular_rad, 0.2, 1e-9);

  task.calibrate_grasp_offsets(T_L, T_R);  // a new calibration resets the divergence
  EXPECT_EQ(task.get_grasp_divergence().linear_m, 0.0);
  EXPECT_EQ(task.get_grasp_divergence().angular_rad, 0.0);
}

}  // namespace
}  // namespace soravel
