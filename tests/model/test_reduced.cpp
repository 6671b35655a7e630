// RobotModel reduced to a list of actuated joints.
#include <gtest/gtest.h>

#include <stdexcept>

#include "model/model_test_support.hpp"
#include "soravel/model.hpp"

using soravel::RobotModel;
using soravel::test::expect_throw_message;
using soravel::test::kArm;

namespace {

using Names = std::vector<std::string>;

// Compares an arm reduced to two joints with the full arm whose other five joints are held at
// zero. Frames, mass and collision distances must agree, because locking a joint only fixes it in
// place.
TEST(RobotModelReduced, LockedJointsStayAtNeutralAndFramesKeepTheirPlaces) {
  RobotModel full(kArm, false);
  // The list is deliberately out of order: the reduced model keeps the order of the full one, so
  // joint2 comes first.
  RobotModel reduced(kArm, Names{"joint4", "joint2"}, false);
  EXPECT_EQ(reduced.model.nq, 2);
  EXPECT_EQ(reduced.get_joint_names(), (Names{"joint2", "joint4"}));
  EXPECT_EQ(reduced.get_frame_names(), full.get_frame_names());
  EXPECT_EQ(reduced.urdf_path, kArm);
  EXPECT_FALSE(reduced.is_floating_base);
  EXPECT_TRUE(reduced.controlled_joint_names.empty());
  EXPECT_EQ(reduced.current_configuration, Eigen::VectorXd::Zero(2));
  EXPECT_NEAR(reduced.get_total_mass(), full.get_total_mass(), 1e-12);
  // Index 0 is now joint2, whose upper limit 1.9 sits at index 1 in the full model.
  EXPECT_DOUBLE_EQ(reduced.get_joint_limits().second(0), 1.9);

  Eigen::VectorXd q_full = Eigen::VectorXd::Zero(7);
  q_full(1) = 0.4;
  q_full(3) = -0.9;
  full.update_configuration(q_full);
  // The two values follow model order: 0.4 for joint2 and -0.9 for joint4, matching entries 1 and
  // 3 of q_full.
  reduced.update_configuration(Eigen::Vector2d(0.4, -0.9));
  for (const char* name : {"link3", "link6", "tool"}) {
    EXPECT_TRUE(reduced.get_frame_pose(name).isApprox(full.get_frame_pose(name), 1e-14)) << name;
  }

  // Geometry hangs on the reduced model: links welded together lose their pairs, the distances
  // of the others are unchanged.
  ASSERT_TRUE(reduced.collision_model && reduced.collision_data);
  EXPECT_LT(reduced.collision_model->npairs(), full.collision_model->npairs());
  const auto full_names = full.get_collision_pair_names();
  const auto full_d = full.compute_collision_distances();
  const auto names = reduced.get_collision_pair_names();
  const auto d = reduced.compute_collision_distances();
  std::size_t matched = 0;
  for (std::size_t k = 0; k < names.size(); ++k) {
    for (std::size_t i = 0; i < full_names.size(); ++i) {
      if (full_names[i] == names[k]) {
        EXPECT_NEAR(d[k], full_d[i], 1e-12) << names[k].first << " " << names[k].second;
        ++matched;
      }
    }
  }
  // Without this count, a reduced pair with no namesake in the full model would be skipped by the
  // loops and never compared.
  EXPECT_EQ(matched, names.size());
}

// An empty list locks every arm joint, leaving nq = 0 on a fixed base and 7 on a floating one. A
// list of all joints must give back the full model.
TEST(RobotModelReduced, ListsThatLockEverythingOrNothing) {
  RobotModel full(kArm, true);
  RobotModel none(kArm, Names{}, false);
  EXPECT_EQ(none.model.nq, 0);
  EXPECT_TRUE(none.get_joint_names().empty());
  RobotModel base_only(kArm, Names{}, true);
  EXPECT_EQ(base_only.model.nq, 7);
  EXPECT_EQ(base_only.get_joint_names(), (Names{"root_joint"}));

  Names all = full.get_joint_names();
  all.erase(all.begin());  // root_joint stays even when it is not listed
  // "universe" is accepted and has no effect, and the second "joint3" does not add a joint.
  all.push_back("universe");
  all.push_back("joint3");
  RobotModel same(kArm, all, true);
  EXPECT_EQ(same.get_joint_names(), full.get_joint_names());
  EXPECT_EQ(same.model.nq, full.model.nq);
  EXPECT_EQ(same.model.nframes, full.model.nframes);
  EXPECT_EQ(same.collision_model->npairs(), full.collision_model->npairs());
  // Naming the root joint explicitly is allowed and does not duplicate it.
  RobotModel with_root(kArm, Names{"root_joint", "joint1"}, true);
  EXPECT_EQ(with_root.get_joint_names(), (Names{"root_joint", "joint1"}));
}

// A single unknown name refuses the whole list, even beside a valid one.
TEST(RobotModelReduced, FailureTable) {
  expect_throw_message<std::runtime_error>([] { RobotModel("/nonexistent.urdf", Names{"joint1"}, false); },
                                           "URDF file not found: /nonexistent.urdf");
  expect_throw_message<std::runtime_error>([] { RobotModel(kArm, Names{"joint1", "elbow"}, false); },
                                           "Actuated joint 'elbow' not found in model.");
  // Without a floating base there is no joint "root_joint".
  expect_throw_message<std::runtime_error>([] { RobotModel(kArm, Names{"root_joint"}, false); },
                                           "Actuated joint 'root_joint' not found in model.");
}

}  // namespace
