// RobotModel construction: members after loading, geometry loading, frame map, argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unistd.h>

#include "model/argument_checks.hpp"
#include "model/model_test_support.hpp"
#include "soravel/model.hpp"

using soravel::RobotModel;
namespace rigid_body = soravel::rigid_body;
using soravel::test::expect_throw_message;
using soravel::test::kArm;
using soravel::test::kModelData;

namespace {

// The constructor already runs the kinematics at the neutral configuration, so poses can be read
// at once. The quantities behind the four computed flags are left for later.
TEST(RobotModelConstruction, FullModelStartsInTheUpdatedNeutralState) {
  RobotModel robot(kArm, false);
  EXPECT_EQ(robot.model.nq, 7);
  EXPECT_EQ(robot.model.nv, 7);
  EXPECT_FALSE(robot.is_floating_base);
  EXPECT_EQ(robot.urdf_path, kArm);
  EXPECT_TRUE(robot.controlled_joint_names.empty());
  EXPECT_TRUE(robot.controlled_joint_indices.empty());
  EXPECT_FALSE(robot.custom_acceleration_limits.has_value());
  EXPECT_EQ(robot.current_configuration, Eigen::VectorXd::Zero(7));
  EXPECT_EQ(robot.current_velocity, Eigen::VectorXd::Zero(7));
  EXPECT_TRUE(robot.kinematics_updated);
  EXPECT_FALSE(robot.jacobians_computed);
  EXPECT_FALSE(robot.com_computed);
  EXPECT_FALSE(robot.jacobian_time_variation_computed);
  EXPECT_FALSE(robot.com_jacobian_bias_computed);
  // Loading counts as revision 1; an exclusion that really removes a pair raises the number.
  EXPECT_EQ(robot.collision_geometry_revision, 1u);
  EXPECT_FALSE(robot.collision_geometry_dirty);
  EXPECT_EQ(robot.get_gravity(), Eigen::Vector3d(0.0, 0.0, -9.81));
  EXPECT_EQ(robot.nq(), 7);
  EXPECT_EQ(robot.nv(), 7);
  EXPECT_TRUE(robot.has_collision_geometry());
  // Comparing addresses shows that the getters return references to the members, so a caller who
  // keeps one sees later updates instead of a snapshot.
  EXPECT_EQ(&robot.get_current_configuration(), &robot.current_configuration);
  EXPECT_EQ(&robot.get_current_velocity(), &robot.current_velocity);
  // The arm's tool sits 0.08 m past joint7; its pose is available without an explicit update.
  EXPECT_NO_THROW(robot.get_frame_pose("tool"));

  ASSERT_TRUE(robot.visual_model && robot.visual_data);
  ASSERT_TRUE(robot.collision_model && robot.collision_data);
  EXPECT_EQ(robot.visual_model->ngeoms(), 9u);
  // No pairs come from the file, so every pair of objects on different joints is listed.
  rigid_body::GeometryModel all = *robot.collision_model;
  all.add_all_collision_pairs();
  EXPECT_EQ(robot.collision_model->npairs(), all.npairs());
  EXPECT_GT(robot.collision_model->npairs(), 0u);
  // There is one result slot per pair, and a query writes to the slot with the index of its pair.
  EXPECT_EQ(robot.collision_data->distance_results.size(), robot.collision_model->npairs());
}

// A free-flyer base takes 7 configuration entries, 3 for position and 4 for a quaternion, but only
// 6 velocity entries. This arm therefore has nq = 14 and nv = 13, and joint1 starts at 7 in q but
// at 6 in v. Code that uses one index for both vectors breaks here.
TEST(RobotModelConstruction, FloatingBaseAddsTheRootJointInFront) {
  RobotModel fixed(kArm, false);
  RobotModel floating(kArm, true);
  EXPECT_TRUE(floating.is_floating_base);
  EXPECT_EQ(floating.model.nq, fixed.model.nq + 7);
  EXPECT_EQ(floating.model.nv, fixed.model.nv + 6);
  EXPECT_EQ(floating.get_joint_id("root_joint"), 1);
  EXPECT_EQ(floating.get_joint_config_index("joint1"), 7);
  EXPECT_EQ(floating.get_joint_velocity_index("joint1"), 6);
  Eigen::VectorXd neutral = Eigen::VectorXd::Zero(floating.model.nq);
  // Index 6 is the last quaternion entry, the scalar part. It must be 1 for the identity rotation,
  // as four zeros would describe no rotation.
  neutral(6) = 1.0;
  EXPECT_EQ(floating.current_configuration, neutral);
}

TEST(RobotModelConstruction, FailureTable) {
  expect_throw_message<std::runtime_error>([] { RobotModel("/nonexistent/robot.urdf", false); },
                                           "URDF file not found: /nonexistent/robot.urdf");
  // Parser errors pass unchanged (the rigid-body layer reports them as invalid_argument).
  EXPECT_THROW(RobotModel(kModelData + "garbage.xacro", false), std::invalid_argument);
}

// Visual and collision geometry are loaded separately. If one kind fails, its model and data both
// stay null and construction still succeeds, so users of either have to test the pointer first.
TEST(RobotModelConstruction, GeometryKindsLoadIndependentlyAndFailSilently) {
  RobotModel missing(kModelData + "missing_mesh.urdf", false);
  EXPECT_TRUE(missing.visual_model && missing.visual_data);
  EXPECT_FALSE(missing.collision_model);
  EXPECT_FALSE(missing.collision_data);
  EXPECT_FALSE(missing.has_collision_geometry());
  // Collision queries answer as for a robot without geometry.
  EXPECT_FALSE(missing.check_collision(1e9));
  // Infinity is the minimum over an empty set, so a comparison such as distance > margin still
  // holds without geometry.
  EXPECT_EQ(missing.compute_min_collision_distance(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(missing.compute_collision_distances().empty());
  EXPECT_TRUE(missing.get_collision_pair_names().empty());
  EXPECT_TRUE(missing.get_collision_geometry_names().empty());
  // Without a collision model the exclusions have nothing to act on, and the call must return
  // quietly rather than use the null pointer.
  EXPECT_NO_THROW(missing.apply_collision_exclusions({{"base_0", "tip_0"}}));

  RobotModel none(kModelData + "no_geometry.urdf", false);
  // A file that declares no geometry differs from one whose mesh fails to load: here the models
  // exist and hold zero objects. The queries give the same answers in both cases.
  ASSERT_TRUE(none.visual_model && none.visual_data && none.collision_model && none.collision_data);
  EXPECT_EQ(none.visual_model->ngeoms(), 0u);
  EXPECT_EQ(none.collision_model->ngeoms(), 0u);
  EXPECT_EQ(none.collision_model->npairs(), 0u);
  // An empty collision model is no collision geometry.
  EXPECT_FALSE(none.has_collision_geometry());
  EXPECT_FALSE(none.check_collision());
  EXPECT_EQ(none.compute_min_collision_distance(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(none.compute_collision_distances().empty());
}

TEST(RobotModelConstruction, RelativeMeshesResolveAgainstTheUrdfFolder) {
  RobotModel robot(kModelData + "mesh_arm.urdf", false);
  ASSERT_TRUE(robot.collision_model);
  ASSERT_TRUE(robot.visual_model);
  EXPECT_EQ(robot.collision_model->ngeoms(), 2u);
  // The stored path is the folder of the URDF file joined with the relative mesh path, so loading
  // does not depend on the working directory.
  EXPECT_EQ(robot.collision_model->objects[0].mesh_path, kModelData + "meshes/cube.stl");
}

// A path without a slash is a file in the working directory: its meshes resolve against ".".
TEST(RobotModelConstruction, BareFileNameResolvesMeshesInTheWorkingDirectory) {
  char previous[4096];
  // getcwd returns null if the path does not fit the buffer. The test then ends before the
  // directory is changed, as it could not be restored.
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(kModelData.c_str()), 0);
  std::unique_ptr<RobotModel> robot;
  // EXPECT is used because it lets the test go on after a failure. An ASSERT would return here and
  // leave the whole process, with any later tests, in the data folder.
  EXPECT_NO_THROW(robot = std::make_unique<RobotModel>("mesh_arm.urdf", false));
  ASSERT_EQ(chdir(previous), 0);
  // The pointer is still null if the constructor threw, so this guards the accesses below.
  ASSERT_TRUE(robot);
  EXPECT_EQ(robot->urdf_path, "mesh_arm.urdf");
  ASSERT_TRUE(robot->collision_model);
  EXPECT_EQ(robot->collision_model->objects[0].mesh_path, "./meshes/cube.stl");
}

TEST(RobotModelConstruction, FrameMapHoldsTheLastFrameOfAName) {
  RobotModel robot(kModelData + "mesh_arm.urdf", false);
  const auto names = robot.get_frame_names();
  ASSERT_EQ(names.size(), robot.model.frames.size());
  EXPECT_EQ(names.front(), "universe");
  // The joint frame "shared" comes before the link frame "shared".
  std::size_t first = names.size(), last = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "shared") {
      first = std::min(first, i);
      last = i;
    }
  }
  ASSERT_LT(first, last);
  EXPECT_EQ(robot.get_frame_id("shared"), last);
  // One name occurs twice and shares a single entry, so the map is one smaller than the list. That
  // also shows that the other names are unique, which the loop below relies on.
  EXPECT_EQ(robot.frame_map.size(), names.size() - 1);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != "shared") {
      EXPECT_EQ(robot.get_frame_id(names[i]), i);
    }
  }
  EXPECT_TRUE(robot.has_frame("universe"));
  EXPECT_FALSE(robot.has_frame("nowhere"));
  expect_throw_message<std::runtime_error>([&] { robot.get_frame_id("nowhere"); },
                                           "Frame not found: nowhere");
  expect_throw_message<std::runtime_error>([&] { robot.get_frame_pose("nowhere"); },
                                           "Frame not found: nowhere");
}

TEST(RobotModelConstruction, MovesKeepTheGeometry) {
  RobotModel robot(kArm, false);
  // The count is taken before the move, since robot should not be read afterwards.
  const std::size_t pairs = robot.collision_model->npairs();
  RobotModel moved(std::move(robot));
  ASSERT_TRUE(moved.collision_model);
  EXPECT_EQ(moved.collision_model->npairs(), pairs);
  // The query runs on the new object without another update, so the placements and the updated
  // flag must have moved along with the geometry.
  EXPECT_EQ(moved.compute_collision_distances().size(), pairs);
}

TEST(RobotModelArgumentChecks, MessagesAndOrder) {
  using soravel::detail::validate_configuration_vector;
  using soravel::detail::validate_vector_finite;
  using soravel::detail::validate_velocity_vector;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Eigen::VectorXd q7 = Eigen::VectorXd::Zero(7);
  expect_throw_message<std::invalid_argument>(
      [] { validate_configuration_vector(Eigen::VectorXd::Zero(3), 7); },
      "Configuration vector size mismatch. Expected 7, got 3");
  q7(2) = nan;
  expect_throw_message<std::invalid_argument>([&] { validate_configuration_vector(q7, 7); },
                                              "Configuration vector entries must be finite");
  // The size is tested before the entries.
  expect_throw_message<std::invalid_argument>([&] { validate_configuration_vector(q7, 6); },
                                              "Configuration vector size mismatch. Expected 6, got 7");
  Eigen::VectorXd v = Eigen::VectorXd::Zero(2);
  v(1) = -inf;
  expect_throw_message<std::invalid_argument>([&] { validate_velocity_vector(v, 2); },
                                              "Velocity vector entries must be finite");
  expect_throw_message<std::invalid_argument>(
      [] { validate_velocity_vector(Eigen::VectorXd(), 4); },
      "Velocity vector size mismatch. Expected 4, got 0");
  // The second argument is the label put in front of the message, which lets one check serve
  // several kinds of vector.
  expect_throw_message<std::invalid_argument>(
      [&] { validate_vector_finite(Eigen::Vector2d(1.0, inf), "Acceleration"); },
      "Acceleration vector entries must be finite");
  // 1e308 is close to the largest double but still finite. A check through the squared norm would
  // overflow to infinity and wrongly refuse it.
  const Eigen::Vector3d ok(1.0, -2.0, 1e308);
  // The check hands the vector back, so it can be used inside an expression or an initializer.
  EXPECT_EQ(validate_velocity_vector(ok, 3), ok);
  // An empty vector is valid when the expected size is 0.
  EXPECT_NO_THROW(validate_configuration_vector(Eigen::VectorXd(), 0));
}

}  // namespace
