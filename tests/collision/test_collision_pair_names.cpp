// Collision avoidance configured by name on the panda reference robot: a link name where a
// geometry name is meant is refused (taken, it selected no pair and switched avoidance off
// without a word), and with the pairs of neighbouring links excluded, as an SRDF lists them, the
// robot starts with SUCCESS and a plain message instead of the slow start, named in the message,
// that those always-touching pairs give.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "support/reference.hpp"

namespace soravel::test {
namespace {

// The panda's ready pose, fingers 2 cm open.
Eigen::VectorXd ready_pose() {
  Eigen::VectorXd q(9);
  q << 0.0, -0.785, 0.0, -2.356, 0.0, 1.571, 0.785, 0.02, 0.02;
  return q;
}

// Geometry pairs on the same body or on bodies joined by one joint.
KinematicsSolver::CollisionPairNames adjacent_pairs(const RobotModel& robot) {
  const auto& geometry = *robot.collision_model;
  const auto& parents = robot.model.parents;
  KinematicsSolver::CollisionPairNames out;
  for (const auto& pair : geometry.collision_pairs) {
    const auto a = geometry.objects[pair.first].parent_joint;
    const auto b = geometry.objects[pair.second].parent_joint;
    if (a == b || parents[a] == b || parents[b] == a)
      out.emplace_back(geometry.objects[pair.first].name, geometry.objects[pair.second].name);
  }
  return out;
}

TEST(CollisionPairNames, ALinkNameIsRefused) {
  auto robot = std::make_shared<RobotModel>(reference_robot_urdf("panda"));
  ASSERT_TRUE(robot->has_collision_geometry());
  KinematicsSolver solver(robot);
  try {
    solver.add_collision_constraint({{"panda_link1", "panda_link6"}}, 0.02);
    ADD_FAILURE() << "a link name was taken as a geometry name";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "include_pairs names 'panda_link1', which is no collision geometry object (geometry "
              "names are the link's name and an index, e.g. '<link>_0'; "
              "RobotModel::get_collision_geometry_names lists them)");
  }
  // Nothing was configured; the geometry names themselves are taken.
  EXPECT_EQ(solver.get_collision_min_distance(), -1.0);
  solver.add_collision_constraint({{"panda_link1_0", "panda_link6_0"}}, 0.02);
  EXPECT_EQ(solver.get_active_collision_pairs().size(), 1u);
}

TEST(CollisionPairNames, ExcludingAdjacentPairsStartsWithSuccess) {
  auto robot = std::make_shared<RobotModel>(reference_robot_urdf("panda"));
  const Eigen::VectorXd q = ready_pose();
  const auto first_solve = [&](bool exclude) {
    KinematicsSolver solver(robot);
    auto tool = solver.add_frame_task("hand", "panda_hand", TaskType::FRAME_POSITION);
    robot->update_kinematics(q);
    tool->setTargetPosition(robot->get_frame_pose("panda_hand").translation() +
                            Eigen::Vector3d(0.05, 0.0, 0.0));
    solver.configure_collision_constraint(0.01, {}, exclude ? adjacent_pairs(*robot)
                                                            : KinematicsSolver::CollisionPairNames{},
                                          true, 8);
    return solver.solve_velocity(q);
  };
  // The always-touching neighbours are asked to part only as fast as a tenth of what their
  // joints can give: no joint runs at much more than that share of its limit (the hand's task
  // adds a little), and the message names them.
  const VelocitySolverResult with_neighbours = first_solve(false);
  EXPECT_NE(with_neighbours.status_message.find("'panda_link5_0' / 'panda_link6_0'"), std::string::npos)
      << with_neighbours.status_message;
  ASSERT_EQ(with_neighbours.joint_velocities.size(), robot->nv());
  EXPECT_LE((with_neighbours.joint_velocities.cwiseAbs().array() / robot->get_velocity_limits().array()).maxCoeff(),
            0.15)
      << with_neighbours.joint_velocities.transpose();
  // Excluded (here through the filter; RobotModel::apply_collision_exclusions removes them from
  // the model), the same first solve moves the hand.
  const VelocitySolverResult without = first_solve(true);
  EXPECT_EQ(without.status, SolverStatus::SUCCESS) << without.status_message;
  EXPECT_GT(without.joint_velocities.norm(), 1e-3);

  robot->apply_collision_exclusions(adjacent_pairs(*robot));
  KinematicsSolver solver(robot);
  solver.add_frame_task("hand", "panda_hand", TaskType::FRAME_POSITION);
  solver.configure_collision_constraint(0.01, {}, {}, true, 8);
  const VelocitySolverResult removed = solver.solve_velocity(q);
  EXPECT_EQ(removed.status, SolverStatus::SUCCESS) << removed.status_message;
}

}  // namespace
}  // namespace soravel::test
