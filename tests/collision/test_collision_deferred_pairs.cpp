// Pairs the scan leaves unmeasured: on a robot with 1,000+ pairs, a velocity loop whose scans
// bound the pairs far beyond the rows' reach instead of measuring them answers bit for bit as
// the same loop whose scans measure every near pair (a time budget turns the deferral off), and
// its rows hold the pairs an exact query of every pair finds nearest.
#include <algorithm>
#include <cmath>
#include <set>

#include "collision/collision_test_support.hpp"
#include "soravel/tasks.hpp"

namespace soravel::test {
namespace {

const std::string kDense = std::string(SORAVEL_TEST_DATA_DIR) + "/collision/humanoid_dense.urdf";

struct DenseLoop {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
  std::shared_ptr<FrameTask> left, right;
  Eigen::Vector3d l0, r0;
  Eigen::VectorXd start;
  std::vector<std::pair<std::string, std::string>> excluded;

  explicit DenseLoop(bool measure_every_near_pair) {
    robot = std::make_shared<RobotModel>(kDense, true);
    start = robot->neutral_configuration();
    const auto set = [&](const std::string& joint, double value) { start[robot->get_joint_config_index(joint)] = value; };
    for (const char* side : {"L", "R"}) {
      const std::string s(side);
      const double out = s == "L" ? 1.0 : -1.0;
      set(s + "ShoulderPitch_joint", 1.1);
      set(s + "ShoulderYaw_joint", 0.25 * out);
      set(s + "ElbowRoll_joint", -0.9 * out);
    }
    // Neighbours and pairs touching at the start take no part.
    robot->update_kinematics(start);
    const auto& geometry = *robot->collision_model;
    const std::vector<double> d = robot->compute_collision_distances();
    for (std::size_t i = 0; i < geometry.collision_pairs.size(); ++i) {
      const auto& pair = geometry.collision_pairs[i];
      const auto ja = geometry.objects[pair.first].parent_joint;
      const auto jb = geometry.objects[pair.second].parent_joint;
      if (ja == jb || robot->model.parents[ja] == jb || robot->model.parents[jb] == ja || d[i] < 0.03)
        excluded.emplace_back(geometry.objects[pair.first].name, geometry.objects[pair.second].name);
    }
    robot->apply_collision_exclusions(excluded);
    solver = std::make_unique<KinematicsSolver>(robot);
    solver->set_damping(1e-3);
    solver->dt(0.01);
    solver->configure_collision_constraint(0.02, {}, {}, true, 8);
    if (measure_every_near_pair) solver->set_collision_refinement_time_budget_us(1 << 30);
    robot->update_kinematics(start);
    left = solver->add_frame_task("left", "LArm_effector", TaskType::FRAME_POSITION);
    right = solver->add_frame_task("right", "RArm_effector", TaskType::FRAME_POSITION);
    auto posture = solver->add_posture_task("posture");
    posture->setTargetConfiguration(start);
    posture->setPriority(1);
    l0 = robot->get_frame_pose("LArm_effector").translation();
    r0 = robot->get_frame_pose("RArm_effector").translation();
  }

  // The hands meet in front of the chest, folding the arms toward the torso.
  void move(int cycle) {
    const double s = std::min(1.0, 0.012 * cycle);
    const Eigen::Vector3d meet = 0.5 * (l0 + r0) + Eigen::Vector3d(-0.05, 0.0, 0.05);
    left->setTargetPosition((1.0 - s) * l0 + s * (meet + Eigen::Vector3d(0.0, 0.04, 0.0)));
    right->setTargetPosition((1.0 - s) * r0 + s * (meet - Eigen::Vector3d(0.0, 0.04, 0.0)));
  }
};

TEST(CollisionDeferredPairs, DenseHumanoidLoopAnswersAsWithEveryNearPairMeasured) {
  DenseLoop bounded(false), measured(true);
  // The independent measure: a model of its own, every admitted pair queried exactly.
  RobotModel truth(kDense, true);
  truth.apply_collision_exclusions(bounded.excluded);
  ASSERT_GE(bounded.robot->collision_model->collision_pairs.size(), 1000u);
  Eigen::VectorXd q = bounded.start;
  std::size_t bounded_queries = 0, measured_queries = 0;
  double nearest_seen = std::numeric_limits<double>::infinity();
  for (int cycle = 0; cycle < 160; ++cycle) {
    bounded.move(cycle);
    measured.move(cycle);
    const VelocitySolverResult a = bounded.solver->solve_velocity(q);
    const VelocitySolverResult b = measured.solver->solve_velocity(q);
    ASSERT_EQ(a.status, b.status) << cycle;
    ASSERT_EQ(a.joint_velocities.size(), bounded.robot->nv()) << cycle;
    for (Eigen::Index j = 0; j < a.joint_velocities.size(); ++j)
      ASSERT_EQ(a.joint_velocities[j], b.joint_velocities[j]) << "cycle " << cycle << " joint " << j;
    bounded_queries += a.collision_exact_distance_queries;
    measured_queries += b.collision_exact_distance_queries;

    if (cycle % 20 == 19) {
      // Every pair measured exactly where the solve started: the budget's nearest admitted pairs
      // all have rows, at the distances the rows were built at.
      RobotModel& robot = truth;
      robot.update_kinematics(q);
      const std::vector<double> d = robot.compute_collision_distances();
      const auto& geometry = *robot.collision_model;
      std::vector<std::pair<double, std::size_t>> order;
      for (std::size_t i = 0; i < d.size(); ++i)
        if (robot.collision_data->pair_active(i) && std::isfinite(d[i])) order.emplace_back(d[i], i);
      std::sort(order.begin(), order.end());
      ASSERT_GE(order.size(), 8u);
      nearest_seen = std::min(nearest_seen, order[0].first);
      std::set<std::pair<std::string, std::string>> rows;
      for (const auto& info : bounded.solver->get_last_collision_debug_list()) rows.emplace(info.object_a, info.object_b);
      for (std::size_t k = 0; k < 8; ++k) {
        const auto& pair = geometry.collision_pairs[order[k].second];
        const std::string& a_name = geometry.objects[pair.first].name;
        const std::string& b_name = geometry.objects[pair.second].name;
        EXPECT_TRUE(rows.count({a_name, b_name}) || rows.count({b_name, a_name}))
            << "cycle " << cycle << ": " << a_name << " / " << b_name << " at " << order[k].first;
      }
    }
    q = bounded.robot->integrate(q, a.joint_velocities, bounded.solver->dt());
  }
  // The loop reached the floors' neighbourhood, and the bounds spared most exact queries.
  EXPECT_LT(nearest_seen, 0.05);
  EXPECT_LT(2 * bounded_queries, measured_queries);
}

}  // namespace
}  // namespace soravel::test
