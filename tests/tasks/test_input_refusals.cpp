// Tasks refuse what they could never achieve: a frame that no joint moves, non-finite targets,
// gains and weights (which the solve would sanitise into a silent zero row), a negative weight
// (the gain: it drives the task away), an excluded or controlled joint the robot lacks (it excludes
// or controls nothing) and a target orientation that is no rotation.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "soravel/tasks.hpp"
#include "tasks/fixtures.hpp"

namespace soravel {
namespace {

// Runs calls that tasks must refuse and checks both the exact message and that nothing changed.
// The first test covers frames that no joint carries, which depends on whether the base floats.
// The second builds one task of each kind on a shared floating-base model, gives some of them
// known values, and then drives a table of bad calls through a single loop that compares the
// revision counters of all the tasks around each call. After the loop the stored values are read
// back, so a setter that wrote before throwing would be caught even if it left the counters alone.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TaskInputRefusals, FramesFixedToTheWorldAreRefused) {
  for (bool floating : {false, true}) {
    SCOPED_TRACE(floating ? "floating base" : "fixed base");
    const auto model = test::load_arm(floating);
    for (TaskType type : {TaskType::FRAME_POSITION, TaskType::FRAME_ORIENTATION, TaskType::FRAME_POSE})
      test::expect_invalid_argument([&] { FrameTask("t", model, "universe", type, 0, 1.0); },
                                    "Frame 'universe' is fixed to the world; no joint can move it");
    // Every frame a joint carries is still accepted, the base link of a floating base included.
    EXPECT_NO_THROW(FrameTask("t", model, "tool", TaskType::FRAME_POSE, 0, 1.0));
    // The same link is accepted or refused depending on the model: a floating base has a root
    // joint that carries base_link, while on a fixed base nothing does.
    if (floating) {
      EXPECT_NO_THROW(FrameTask("t", model, "base_link", TaskType::FRAME_POSE, 0, 1.0));
    }
  }
  // On a fixed base the base link does not move either.
  test::expect_invalid_argument(
      [&] { FrameTask("t", test::load_arm(), "base_link", TaskType::FRAME_POSITION, 0, 1.0); },
      "Frame 'base_link' is fixed to the world; no joint can move it");
}

TEST(TaskInputRefusals, NonFiniteTargetsGainsAndWeightsAndForeignJoints) {
  const auto model = test::load_two_arm(true);
  const int nq = model->model.nq;
  FrameTask pose("pose", model, "l_tcp", TaskType::FRAME_POSE, 0, 1.0);
  // Sets values that differ from zero, so the checks after the loop can tell a kept target from
  // one that was reset or overwritten.
  pose.setTargetPose(Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Matrix3d::Identity());
  COMTask com("com", model, 0, 1.0);
  PostureTask posture("posture", model, std::vector<int>{6, 7}, 0, 1.0);
  JointTask joint("joint", model, "l_wrist", 0.1, 0, 1.0);
  MultiJointTask multi("multi", model, std::vector<std::string>{"torso_yaw", "l_wrist"},
                       Eigen::Vector2d(0.1, 0.2), 0, 1.0);
  RelativeFrameTask relative("relative", model, "l_tcp", "r_tcp", 0, 1.0);
  AbsoluteFrameTask absolute("absolute", model, "l_tcp", "r_tcp", 0.5, 0, 1.0);
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  const Eigen::Matrix3d mirror = Eigen::Vector3d(1, 1, -1).asDiagonal();
  Eigen::Matrix3d nan_rotation = I;
  // A single bad entry off the diagonal: a finiteness check that looked only at the diagonal would
  // let it through.
  nan_rotation(1, 2) = kNaN;
  const Eigen::Vector3d nan3(kNaN, 0, 0), inf3(0, -kInf, 0);
  Eigen::VectorXd nan_q = Eigen::VectorXd::Zero(nq);
  // The NaN sits in the last entry, so the whole vector has to be examined before the setter
  // accepts it.
  nan_q[nq - 1] = kNaN;
  const int nv = model->nv();
  // Valid indices run from 0 to nv - 1, and each message ends with the first offending value,
  // which the cases append to this prefix.
  const std::string last_index = "[0, " + std::to_string(nv - 1) + "]; got ";
  // Done before the loop, so this change is already in the counters when they are first read. The
  // list {2} must survive the refused {3, nv}, whose first entry is valid by itself.
  pose.set_excluded_joint_indices({2});

  struct Case {
    const char* label;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"frame target position NaN", [&] { pose.setTargetPosition(nan3); },
       "Target position must be finite"},
      {"frame target position inf", [&] { pose.setTargetPosition(inf3); },
       "Target position must be finite"},
      {"frame target orientation", [&] { pose.setTargetOrientation(nan_rotation); },
       "Target orientation must be finite"},
      {"frame target pose", [&] { pose.setTargetPose(inf3, I); }, "Target position must be finite"},
      {"frame target velocity", [&] { pose.setTargetPositionVelocity(nan3); },
       "Target velocity must be finite"},
      {"frame position mask", [&] { pose.setPositionMask(nan3); }, "Position mask must be finite"},
      {"frame orientation mask", [&] { pose.setOrientationMask(inf3); },
       "Orientation mask must be finite"},
      {"task weight NaN", [&] { pose.setWeight(kNaN); }, "Task weight must be finite and >= 0; got nan"},
      {"task weight inf", [&] { pose.setWeight(kInf); }, "Task weight must be finite and >= 0; got inf"},
      {"task weight negative", [&] { com.setWeight(-1.0); }, "Task weight must be finite and >= 0; got -1"},
      {"weight at construction",
       [&] { FrameTask("w", model, "l_tcp", TaskType::FRAME_POSE, 0, kNaN); },
       "Task weight must be finite and >= 0; got nan"},
      {"negative weight at construction", [&] { PostureTask("w", model, 0, -0.5); },
       "Task weight must be finite and >= 0; got -0.5"},
      {"excluded index nv", [&] { pose.set_excluded_joint_indices({3, nv}); },
       "excluded_joint_indices must list valid nv indices in " + last_index + std::to_string(nv)},
      {"excluded index -1", [&] { posture.set_excluded_joint_indices({-1}); },
       "excluded_joint_indices must list valid nv indices in " + last_index + "-1"},
      {"excluded index of a joint-space task", [&] { joint.set_excluded_joint_indices({99}); },
       "excluded_joint_indices must list valid nv indices in " + last_index + "99"},
      {"com target", [&] { com.setTargetPosition(nan3); }, "Target position must be finite"},
      {"com mask", [&] { com.setPositionMask(inf3); }, "Position mask must be finite"},
      {"posture target", [&] { posture.setTargetConfiguration(nan_q); },
       "Target configuration must be finite"},
      {"posture reference", [&] { posture.setReferenceConfiguration(nan_q); },
       "Reference configuration must be finite"},
      {"posture joint targets", [&] { posture.setControlledJointTargets(Eigen::Vector2d(0, kNaN)); },
       "Target values must be finite"},
      {"posture joint weights", [&] { posture.setControlledJointWeights(Eigen::Vector2d(kInf, 1)); },
       "Weights must be finite"},
      {"posture weights", [&] { posture.setJointWeights(nan_q); }, "Joint weights must be finite"},
      {"joint target", [&] { joint.setTargetValue(kInf); }, "Target value must be finite"},
      {"joint target at construction", [&] { JointTask("j", model, "l_wrist", kNaN, 0, 1.0); },
       "Target value must be finite"},
      {"multi-joint targets", [&] { multi.setTargetValues(Eigen::Vector2d(kNaN, 0)); },
       "Target values must be finite"},
      {"multi-joint target", [&] { multi.setTargetValue(1, kNaN); }, "Target value must be finite"},
      {"multi-joint weights", [&] { multi.setJointWeights(Eigen::Vector2d(1, kNaN)); },
       "Weights must be finite"},
      {"multi-joint targets at construction",
       [&] {
         // One joint with one target value, so the sizes agree and only the infinite value can be
         // the reason for the refusal.
         MultiJointTask("m", model, std::vector<std::string>{"l_wrist"}, Eigen::VectorXd::Constant(1, kInf),
                        0, 1.0);
       },
       "Target values must be finite"},
      {"relative target", [&] { relative.setTargetPose(nan3, I); }, "Target position must be finite"},
      {"relative mask", [&] { relative.setOrientationMask(nan3); },
       "Orientation mask must be finite"},
      {"absolute target", [&] { absolute.setTargetPose(Eigen::Vector3d::Zero(), nan_rotation); },
       "Target orientation must be finite"},
      {"absolute alpha", [&] { absolute.set_alpha(kInf); }, "Alpha must be finite"},
      {"posture joint index 99", [&] { posture.setControlledJointIndices({6, 99}); },
       "controlled_joint_indices must list valid nv indices in " + last_index + "99"},
      {"posture joint index -1", [&] { posture.setControlledJointIndices({-1}); },
       "controlled_joint_indices must list valid nv indices in " + last_index + "-1"},
      {"posture joint index at construction",
       [&] { PostureTask("p", model, std::vector<int>{nv}, 0, 1.0); },
       "controlled_joint_indices must list valid nv indices in " + last_index + std::to_string(nv)},
      {"zero target orientation", [&] { pose.setTargetOrientation(Eigen::Matrix3d::Zero()); },
       "Target orientation must be a rotation (orthonormal, determinant +1); got determinant 0, "
       "max |R^T R - I| 1"},
      {"scaled target orientation", [&] { pose.setTargetOrientation(1000.0 * I); },
       "Target orientation must be a rotation (orthonormal, determinant +1); got determinant 1e+09, "
       "max |R^T R - I| 999999"},
      {"doubled target orientation in a pose", [&] { pose.setTargetPose(Eigen::Vector3d::Zero(), 2.0 * I); },
       "Target orientation must be a rotation (orthonormal, determinant +1); got determinant 8, "
       "max |R^T R - I| 3"},
      {"mirrored target orientation in a pose", [&] { pose.setTargetPose(Eigen::Vector3d::Zero(), mirror); },
       "Target orientation must be a rotation (orthonormal, determinant +1); got determinant -1, "
       "max |R^T R - I| 0"},
      {"mirrored relative target", [&] { relative.setTargetPose(Eigen::Vector3d::Zero(), mirror); },
       "Target orientation must be a rotation (orthonormal, determinant +1); got determinant -1, "
       "max |R^T R - I| 0"},
      {"scaled absolute target", [&] { absolute.setTargetPose(Eigen::Vector3d::Zero(), 2.0 * I); },
       "Target orientation must be a rotation (orthonormal, determinant +1); got determinant 8, "
       "max |R^T R - I| 3"},
  };
  const std::vector<const Task*> tasks = {&pose, &com, &posture, &joint, &multi, &relative, &absolute};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::uint64_t> before;
    // Packs two counters into one number: revision 2 and target revision 3 give 3002. A rise in
    // either one changes the sum, so a single comparison per task covers both.
    for (const Task* t : tasks) before.push_back(t->revision + 1000 * t->target_revision);
    test::expect_invalid_argument(c.call, c.message);
    // Checks every task, not just the one that was called, because they share a model and a
    // refused call must not disturb its neighbours either.
    for (std::size_t i = 0; i < tasks.size(); ++i)
      EXPECT_EQ(tasks[i]->revision + 1000 * tasks[i]->target_revision, before[i]);
  }
  // The refused calls kept every value.
  EXPECT_EQ(*pose.target_position, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(*pose.target_orientation, I);
  // No velocity target was ever accepted, so the refused NaN must leave the optional empty rather
  // than holding a value.
  EXPECT_FALSE(pose.target_velocity.has_value());
  EXPECT_EQ(pose.position_mask, Eigen::Vector3d::Ones());
  EXPECT_EQ(pose.getWeight(), 1.0);
  EXPECT_EQ(com.getWeight(), 1.0);
  EXPECT_EQ(pose.get_excluded_joint_indices(), std::vector<int>{2});
  // The only exclusion tried on this task was -1, so its list must still be empty.
  EXPECT_TRUE(posture.get_excluded_joint_indices().empty());
  EXPECT_EQ(com.getTargetPosition(), Eigen::Vector3d::Zero());
  EXPECT_TRUE(posture.getTargetConfiguration().allFinite());
  // Weights start at one. Both the per-joint setter and the full-vector setter were refused, and
  // neither may have written the entries that were finite.
  EXPECT_TRUE(posture.getJointWeights().isOnes());
  EXPECT_EQ(joint.getTargetValue(), 0.1);
  EXPECT_EQ(multi.getTargetValues(), Eigen::Vector2d(0.1, 0.2));
  EXPECT_EQ(multi.getJointWeights(), Eigen::Vector2d::Ones());
  EXPECT_EQ(absolute.get_alpha(), 0.5);
  EXPECT_EQ(posture.getControlledJointIndices(), (std::vector<int>{6, 7}));
  // A rotation within rounding of orthonormal is still taken.
  const Eigen::Matrix3d turned = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  EXPECT_NO_THROW(pose.setTargetOrientation(turned * (1.0 + 1e-9)));
}

}  // namespace
}  // namespace soravel
