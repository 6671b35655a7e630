// A pair that always touches: the wrist body and the flange of a small arm overlap by 0.2 mm at
// every configuration, and no joint can part them. The rows ask such a pair to separate only as
// fast as its joints can give, which is not at all: the arm still does what its task asks,
// no joint is driven at full speed for the pair, the pair gets no worse, and the message names it.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "collision/collision_test_support.hpp"

namespace soravel::test {
namespace {

const std::string kArm = std::string(SORAVEL_TEST_DATA_DIR) + "/collision/touching_wrist_arm.urdf";

Eigen::VectorXd start() {
  Eigen::VectorXd q(6);
  q << 0.0, 0.5, 1.0, 0.0, 0.8, 0.0;
  return q;
}

TEST(CollisionTouchingPair, TheFixtureTouchesAtEveryConfiguration) {
  RobotModel robot(kArm);
  const std::uint64_t wrist = pair_index(robot, "wrist_link_0", "flange_link_0");
  const auto [lower, upper] = robot.get_joint_limits();
  for (int k = 0; k < 20; ++k) {
    Eigen::VectorXd q(6);
    for (int j = 0; j < 6; ++j) q[j] = lower[j] + (upper[j] - lower[j]) * (0.5 + 0.45 * std::sin(1.7 * k + j));
    robot.update_kinematics(q);
    EXPECT_NEAR(robot.compute_collision_distances()[wrist], -0.0002, 1e-9);
  }
  // Every other pair is clear at the start.
  robot.update_kinematics(start());
  const std::vector<double> d = robot.compute_collision_distances();
  for (std::size_t i = 0; i < d.size(); ++i)
    if (i != wrist) { EXPECT_GE(d[i], 0.025) << i; }
}

TEST(CollisionTouchingPair, TheArmStillFollowsItsTaskAndNoJointRunsAtFullSpeed) {
  for (const double min_distance : {0.02, 0.0}) {
    SCOPED_TRACE(min_distance);
    auto robot = std::make_shared<RobotModel>(kArm);
    KinematicsSolver solver(robot);
    solver.configure_collision_constraint(min_distance, {}, {}, true, 8);  // every pair
    auto task = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
    const std::uint64_t wrist = pair_index(*robot, "wrist_link_0", "flange_link_0");
    const Eigen::VectorXd limits = robot->get_velocity_limits();
    Eigen::VectorXd q = start();
    robot->update_kinematics(q);
    const Eigen::Vector3d goal = robot->get_frame_pose("tool").translation() - Eigen::Vector3d(0.0, 0.0, 0.05);
    task->setTargetPosition(goal);

    // One velocity solve: it succeeds, names the pair, and asks nothing of the other joints
    // for it (the task alone moves the arm, at a small gain).
    const VelocitySolverResult v = solver.solve_velocity(q);
    EXPECT_EQ(v.status, SolverStatus::SUCCESS) << v.status_message;
    EXPECT_NE(v.status_message.find("wrist_link_0"), std::string::npos) << v.status_message;
    EXPECT_NE(v.status_message.find("flange_link_0"), std::string::npos) << v.status_message;
    ASSERT_EQ(v.joint_velocities.size(), 6);
    EXPECT_LT((v.joint_velocities.cwiseAbs().array() / limits.array()).maxCoeff(), 0.1) << v.joint_velocities.transpose();

    // A closed loop of position steps takes the tool the 5 cm down.
    PositionStepOptions options;
    options.position_gain = 10.0;
    Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
    target.block<3, 1>(0, 3) = goal;
    for (int k = 0; k < 60; ++k) {
      const PositionIKResult r = solver.solve_position_step(q, target, "tool", options);
      ASSERT_EQ(r.q_solution.size(), 6) << r.status_message;
      EXPECT_EQ(r.status, SolverStatus::SUCCESS) << k << ": " << r.status_message;
      EXPECT_LT((r.joint_velocities.cwiseAbs().array() / limits.array()).maxCoeff(), 0.9) << k;
      q = r.q_solution;
      robot->update_kinematics(q);
      EXPECT_NEAR(robot->compute_collision_distances()[wrist], -0.0002, 1e-9);
    }
    robot->update_kinematics(q);
    EXPECT_LT((robot->get_frame_pose("tool").translation() - goal).norm(), 1e-3);
  }
}

// Rows inside a floor of 0.1 m: the pairs no joint parts (the flange on the wrist; the shoulder,
// a cylinder on the axis of its own joint, over the base) have zero rows and are asked
// for no separation; the pairs a joint parts keep the demand of the bound rule, up to a tenth
// of their fastest parting within the velocity limits.
TEST(CollisionTouchingPair, OnlyPairsNoJointPartsHaveTheirDemandCut) {
  auto robot = std::make_shared<RobotModel>(kArm);
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.1, {}, {}, true, 8);
  solver.set_proximity_gated_collision_activation_enabled(false);
  robot->update_kinematics(start());
  const auto rows = solver.compute_collision_constraint();
  ASSERT_TRUE(rows.has_value());
  const std::vector<std::uint64_t> pairs = Access::collision_row_pair_indices(solver);
  const auto debug = solver.get_last_collision_debug_list();
  ASSERT_EQ(pairs.size(), debug.size());
  const std::uint64_t wrist = pair_index(*robot, "wrist_link_0", "flange_link_0");
  const std::uint64_t shoulder = pair_index(*robot, "base_link_0", "shoulder_link_0");
  const Eigen::VectorXd limits = robot->get_velocity_limits();
  int kept = 0;
  std::vector<std::uint64_t> unparted;
  for (std::size_t r = 0; r < pairs.size(); ++r) {
    SCOPED_TRACE(debug[r].object_a + " / " + debug[r].object_b);
    const double rule = Access::row_bounds(solver, pairs[r], debug[r].distance, solver.dt()).first;
    if (!(rule > 0.0)) continue;  // outside the floor
    const double reach = rows->C.row(static_cast<Eigen::Index>(r)).cwiseAbs().dot(limits);
    if (reach < 1e-9) {
      unparted.push_back(pairs[r]);
      EXPECT_LE(rows->lower[static_cast<Eigen::Index>(r)], 0.0);
    } else {
      // A tenth of what every joint at its velocity limit gives, when the rule asks for more.
      ++kept;
      EXPECT_DOUBLE_EQ(rows->lower[static_cast<Eigen::Index>(r)], std::min(rule, 0.1 * reach));
    }
  }
  EXPECT_NE(std::find(unparted.begin(), unparted.end(), wrist), unparted.end());
  EXPECT_NE(std::find(unparted.begin(), unparted.end(), shoulder), unparted.end());
  EXPECT_GE(kept, 1);

  // The solve's message says of each pair it names what the rows did: no joint parts it, or it
  // is asked for a tenth of its joints' reach; and the distance is the one at the solve's start.
  auto task = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
  task->setTargetPosition(robot->get_frame_pose("tool").translation() - Eigen::Vector3d(0.0, 0.0, 0.05));
  const VelocitySolverResult v = solver.solve_velocity(start());
  int unparted_named = 0, capped_named = 0;
  for (std::size_t r = 0; r < pairs.size(); ++r) {
    const std::string name = "collision pair '" + debug[r].object_a + "' / '" + debug[r].object_b + "'";
    if (v.status_message.find(name) == std::string::npos) continue;
    const double rule = Access::row_bounds(solver, pairs[r], debug[r].distance, solver.dt()).first;
    const double reach = rows->C.row(static_cast<Eigen::Index>(r)).cwiseAbs().dot(limits);
    char distance[32];
    std::snprintf(distance, sizeof distance, "%.4g", debug[r].distance);
    std::string clause = name + " was at " + distance + " m where the solve started, below its floor 0.1 m";
    if (reach < 1e-9) {
      clause += ", and no joint parts it";
      ++unparted_named;
    } else if (0.1 * reach < rule) {
      clause += ", and is asked to part no faster than a tenth of what its joints can give";
      ++capped_named;
    }
    EXPECT_NE(v.status_message.find(clause), std::string::npos) << clause << "\n" << v.status_message;
  }
  EXPECT_GE(unparted_named, 1) << v.status_message;
  EXPECT_GE(capped_named, 1) << v.status_message;
}

}  // namespace
}  // namespace soravel::test
