// A task's reported scale describes the answer: equal answers report equal scales, whatever joints
// rest on a limit the answer moves away from, and a scale below 1 goes with a rate short of the
// task's goal.
#include <cmath>
#include <random>

#include "kinematics/solver_test_support.hpp"
#include "support/reference.hpp"

namespace soravel::test {
namespace {

struct ScaleRobot {
  std::string name;
  std::string urdf;
  bool floating_base;
  std::vector<std::string> frames;  // FRAME_POSITION tasks at priority 0; the base's CoM at 1
};

struct Solved {
  VelocitySolverResult result;
  std::vector<std::shared_ptr<Task>> tasks;
};

// One solve at q with random targets (seeded), the limits of the model as given.
Solved solve_once(const ScaleRobot& sr, const std::shared_ptr<RobotModel>& robot,
                  const Eigen::VectorXd& q, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss;
  KinematicsSolver solver(robot);
  solver.set_damping(1e-3);
  robot->update_kinematics(q);
  Solved out;
  for (const std::string& frame : sr.frames) {
    auto task = solver.add_frame_task(frame, frame, TaskType::FRAME_POSITION);
    const double reach = sr.floating_base ? 0.01 : 0.3;
    task->setTargetPosition(robot->get_frame_pose(frame).translation() +
                            reach * Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng)));
    task->setWeight(10.0);
    out.tasks.push_back(task);
  }
  if (sr.floating_base) {
    auto com = solver.add_com_task("com");
    com->setPriority(1);
    com->setTargetPosition(robot->get_com_position() +
                           0.05 * Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng)));
    com->setWeight(10.0);
    out.tasks.push_back(com);
  }
  out.result = solver.solve_velocity(q);
  for (auto& task : out.tasks) task->update(*robot);
  return out;
}

TEST(TaskScales, DescribeTheAnswer) {
  const ScaleRobot robots[] = {
      {"arm", kArm, false, {"tool"}},
      {"dual arm", std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf",
       false, {"l_tcp", "r_tcp"}},
      {"quadruped", reference_path("robots/anymal_b/anymal_b.urdf"), true,
       {"LF_FOOT", "RF_FOOT", "LH_FOOT", "RH_FOOT"}},
  };
  std::mt19937 rng(55);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int compared = 0, short_scales = 0;
  for (const ScaleRobot& sr : robots) {
    for (int t = 0; t < 40; ++t) {
      SCOPED_TRACE(sr.name + " trial " + std::to_string(t));
      auto robot = std::make_shared<RobotModel>(sr.urdf, sr.floating_base);
      const auto [lower, upper] = robot->get_joint_limits();
      Eigen::VectorXd q = robot->neutral_configuration();
      const int first = sr.floating_base ? 7 : 0;
      for (int c = first; c < q.size(); ++c)
        if (std::isfinite(lower[c]) && std::isfinite(upper[c]))
          q[c] = sr.floating_base ? q[c] + 0.2 * (unit(rng) - 0.5)
                                  : lower[c] + (0.1 + 0.8 * unit(rng)) * (upper[c] - lower[c]);
      if (sr.floating_base) q[2] = 0.5;
      const unsigned seed = static_cast<unsigned>(1000 * t + 7);
      const Solved a = solve_once(sr, robot, q, seed);
      ASSERT_EQ(a.result.joint_velocities.size(), robot->nv());

      // A scale below 1 goes with a rate short of the goal: the level's, the goals of its
      // tasks stacked (the frames at priority 0, the centre of mass at 1).
      ASSERT_EQ(a.result.task_scales.size(), sr.floating_base ? 2u : 1u);
      for (std::size_t k = 0; k < a.result.task_scales.size(); ++k) {
        const double s = a.result.task_scales[k];
        if (!(s >= 0.0 && s < 1.0 - 1e-6)) continue;
        double along = 0.0, demand = 0.0;
        for (const auto& task : a.tasks) {
          if (task->getPriority() != static_cast<int>(k)) continue;
          const Eigen::VectorXd goal = task->getVelocity();
          along += (task->getJacobian() * a.result.joint_velocities).dot(goal);
          demand += goal.squaredNorm();
        }
        EXPECT_LT(along, demand * (1.0 - 1e-9)) << "level " << k << " scale " << s;
        ++short_scales;
      }

      // Every joint the answer moves gets a limit at its value on the side it moves away from:
      // the answer stays, and so must the scales.
      auto [lo2, hi2] = robot->get_joint_limits();
      const Eigen::VectorXd& dq = a.result.joint_velocities;
      for (const std::string& name : robot->get_joint_names()) {
        const int c = robot->get_joint_config_index(name);
        const int v = robot->get_joint_velocity_index(name);
        if (c < first || robot->get_joint_config_size(name) != 1 || v < 0) continue;
        if (dq[v] > 1e-6) lo2[c] = q[c];
        if (dq[v] < -1e-6) hi2[c] = q[c];
      }
      robot->set_joint_limits(lo2, hi2);
      const Solved b = solve_once(sr, robot, q, seed);
      ASSERT_EQ(b.result.joint_velocities.size(), robot->nv());
      // A joint an early candidate pushed onto its new limit stays pinned there: that answer
      // differs and is not compared.
      if ((b.result.joint_velocities - dq).norm() > 1e-9) continue;
      ASSERT_EQ(b.result.task_scales.size(), a.result.task_scales.size());
      for (std::size_t k = 0; k < a.result.task_scales.size(); ++k)
        EXPECT_NEAR(b.result.task_scales[k], a.result.task_scales[k], 1e-6) << "level " << k;
      ++compared;
    }
  }
  EXPECT_GE(compared, 30);
  EXPECT_GE(short_scales, 10);
}

// The lowest level of a humanoid (romeo on both feet: CoM first, both hands, then the posture)
// reports the same scales whether its grippers rest on a limit or sit mid-range: the grippers
// carry no task, so the answers and errors agree, and so must the scales (the posture reported
// 0.0 on the limits against 1.0 mid-range).
TEST(TaskScales, TheLowestLevelOfAHumanoidIgnoresGrippersOnTheirLimits) {
  struct Run {
    std::vector<std::vector<double>> scales, errors;
  };
  const auto run = [](double gripper) {
    auto robot = std::make_shared<RobotModel>(
        std::string(SORAVEL_SOURCE_DIR) + "/tests/data/robots/romeo_laas_small/romeo_laas_small.urdf", true);
    KinematicsSolver solver(robot);
    solver.set_damping(1e-3);
    Eigen::VectorXd q = robot->neutral_configuration();
    const auto [lower, upper] = robot->get_joint_limits();
    for (int c = 7; c < q.size(); ++c)
      if (std::isfinite(lower[c]) && std::isfinite(upper[c])) q[c] = 0.5 * (lower[c] + upper[c]);
    for (const char* g : {"l_gripper_joint", "r_gripper_joint"}) q[robot->get_joint_config_index(g)] = gripper;
    robot->update_configuration(q);
    for (const char* foot : {"LLeg_effector", "RLeg_effector"}) solver.add_contact_frame(foot);
    auto com = solver.add_com_task("com");
    com->setWeight(5.0);
    com->setTargetPosition(robot->get_com_position() + Eigen::Vector3d(0.01, 0.01, -0.01));
    for (const char* hand : {"LArm_effector", "RArm_effector"}) {
      auto task = solver.add_frame_task(hand, hand, TaskType::FRAME_POSITION);
      task->setPriority(1);
      task->setWeight(5.0);
      task->setTargetPosition(robot->get_frame_pose(hand).translation() + Eigen::Vector3d(0.05, 0.0, 0.05));
    }
    solver.add_posture_task("posture", {})->setPriority(2);
    Run out;
    for (int k = 0; k < 300; ++k) {
      const VelocitySolverResult r = solver.solve_velocity(q);
      EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      if (r.joint_velocities.size() != robot->nv()) break;
      out.scales.push_back(r.task_scales);
      out.errors.push_back(r.task_errors);
      q = robot->integrate(q, r.joint_velocities, solver.dt());
      robot->update_configuration(q);
    }
    return out;
  };
  const Run mid = run(0.5);
  ASSERT_EQ(mid.scales.size(), 300u);
  for (const double gripper : {0.0, 1.0}) {
    SCOPED_TRACE("grippers on " + std::to_string(gripper));
    const Run rest = run(gripper);
    ASSERT_EQ(rest.scales.size(), mid.scales.size());
    int compared = 0;
    for (std::size_t k = 0; k < mid.scales.size(); ++k) {
      ASSERT_EQ(rest.scales[k].size(), 3u);
      ASSERT_EQ(rest.scales[k].size(), mid.scales[k].size());
      bool same = true;
      for (std::size_t l = 0; l < 3; ++l) same = same && std::abs(rest.errors[k][l] - mid.errors[k][l]) <= 1e-5;
      if (!same) continue;
      ++compared;
      for (std::size_t l = 0; l < 3; ++l)
        EXPECT_NEAR(rest.scales[k][l], mid.scales[k][l], 1e-6) << "cycle " << k << " level " << l;
    }
    EXPECT_GE(compared, 250);
  }
}

}  // namespace
}  // namespace soravel::test
