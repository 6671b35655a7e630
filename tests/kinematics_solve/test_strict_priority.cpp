// Strict priority in the velocity solve: a lower task never changes the rate a higher task
// achieves, at zero error and next to joint limits included, with the limits applied.
#include <cmath>
#include <fstream>
#include <random>

#include "kinematics/solver_test_support.hpp"
#include "support/reference.hpp"

namespace soravel::test {
namespace {

void enable_non_worsening(KinematicsSolver& solver, bool on) {
  SolverRuntimeConfig config = solver.runtime_config();
  config.joint_limit_non_worsening_enabled = on;
  solver.configure_runtime(config);
}

// The rate a task achieves with dq, through its own (unconditioned) Jacobian at the solved state.
Eigen::VectorXd achieved_rate(const Task& task, const VelocitySolverResult& r) {
  return task.getJacobian() * r.joint_velocities;
}

// A frame task holding the arm's tool where it is, under a posture task pulling elsewhere: the
// tool stays still.
TEST(StrictPriority, ZeroErrorFrameTaskHoldsUnderPosture) {
  for (const double posture_weight : {0.1, 1.0}) {
    SCOPED_TRACE(posture_weight);
    auto robot = std::make_shared<RobotModel>(kArm);
    KinematicsSolver solver(robot);
    robot->update_kinematics(robot->neutral_configuration());
    auto posture = solver.add_posture_task("posture");
    posture->setWeight(posture_weight);
    Eigen::VectorXd q(7);
    q << 0.4, -0.6, 0.3, -1.2, 0.5, 0.9, -0.3;
    robot->update_kinematics(q);
    auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
    tool->setTargetPosition(robot->get_frame_pose("tool").translation());

    const VelocitySolverResult r = solver.solve_velocity(q);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    EXPECT_LT(achieved_rate(*tool, r).norm(), 1e-6);
    EXPECT_GT(r.joint_velocities.norm(), 1e-3);  // the posture still acts in the null space
  }
}

// Joint 3 sits 3e-4 rad above its lower limit, where the clamp cuts the tool task's column; the
// posture task below may not move the tool through that joint.
TEST(StrictPriority, ClampNearLimitKeepsTheHigherRate) {
  for (const bool non_worsening : {false, true}) {
    SCOPED_TRACE(non_worsening ? "non-worsening rows on" : "non-worsening rows off");
    auto robot = std::make_shared<RobotModel>(kArm);
    const Eigen::VectorXd lower = robot->get_joint_limits().first;
    Eigen::VectorXd q(7);
    q << 0.3, 0.5, -0.4, lower[3] + 3e-4, 0.6, -0.7, 0.2;
    Eigen::VectorXd posture_target = q;
    posture_target[3] = 0.0;
    posture_target[1] = -0.5;

    Eigen::Vector3d rates[2];
    for (const bool with_posture : {false, true}) {
      KinematicsSolver solver(robot);
      solver.set_damping(1e-3);
      enable_non_worsening(solver, non_worsening);
      robot->update_kinematics(q);
      auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
      tool->setTargetPosition(robot->get_frame_pose("tool").translation() +
                              Eigen::Vector3d(0.05, -0.05, 0.05));
      if (with_posture) {
        auto posture = solver.add_posture_task("posture");
        posture->setTargetConfiguration(posture_target);
        posture->setWeight(1.0);
      }
      const VelocitySolverResult r = solver.solve_velocity(q);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      rates[with_posture ? 1 : 0] = achieved_rate(*tool, r);
    }
    EXPECT_LT((rates[1] - rates[0]).norm(), 1e-6) << rates[0].transpose() << " / "
                                                  << rates[1].transpose();
  }
}

// Randomised: a higher task alone and with a posture task below, on the fixed-base arm and the
// free-base quadruped, joints near and away from limits, zero and non-zero higher goals, SCALE
// and MIN_ERROR, limits on and off. The higher task's achieved rate does not change.
struct RobotCase {
  std::string name;
  std::string urdf;
  bool floating_base;
  std::vector<std::string> frames;
};

TEST(StrictPriority, RandomisedLowerTaskNeverMovesTheHigherRate) {
  const std::string quadruped = reference_path("robots/anymal_b/anymal_b.urdf");
  ASSERT_TRUE(std::ifstream(quadruped).good()) << "missing " << quadruped;
  const RobotCase robots[] = {
      {"arm", kArm, false, {"tool"}},
      {"quadruped", quadruped, true, {"LF_FOOT", "RH_FOOT"}},
  };
  std::mt19937 rng(16);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> gauss;
  int compared = 0;
  for (const RobotCase& rc : robots) {
    auto robot = std::make_shared<RobotModel>(rc.urdf, rc.floating_base);
    const int nv = robot->nv();
    const auto [lower, upper] = robot->get_joint_limits();
    for (int trial = 0; trial < 48; ++trial) {
      SCOPED_TRACE(rc.name + " trial " + std::to_string(trial));
      const bool near_limits = trial % 2 == 0;
      const bool zero_goal = trial % 3 == 0;
      const bool min_error = trial % 4 == 1;
      const bool limits = trial % 5 != 4;
      const bool non_worsening = trial % 7 < 3;
      const TaskType type = trial % 2 == 1 ? TaskType::FRAME_POSE : TaskType::FRAME_POSITION;
      const std::string frame = rc.frames[static_cast<std::size_t>(trial) % rc.frames.size()];

      // A configuration inside the limits; near_limits puts some joints within 5e-4 of one.
      Eigen::VectorXd q = robot->neutral_configuration();
      const int first = rc.floating_base ? 7 : 0;
      for (int c = first; c < q.size(); ++c) {
        if (!std::isfinite(lower[c]) || !std::isfinite(upper[c])) continue;
        q[c] = lower[c] + (0.1 + 0.8 * unit(rng)) * (upper[c] - lower[c]);
        if (near_limits && unit(rng) < 0.4)
          q[c] = unit(rng) < 0.5 ? lower[c] + 5e-4 * unit(rng) : upper[c] - 5e-4 * unit(rng);
      }
      robot->update_kinematics(q);
      const auto pose = robot->get_frame_pose(frame);
      Eigen::Vector3d target = pose.translation();
      Eigen::Matrix3d rotation = pose.rotation();
      if (!zero_goal) {
        target += 0.05 * Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng));
        rotation = rotation * Eigen::AngleAxisd(0.1 * gauss(rng), Eigen::Vector3d::UnitX()).matrix();
      }
      Eigen::VectorXd posture_target = q;
      for (int c = first; c < q.size(); ++c) posture_target[c] += 0.5 * gauss(rng);

      VelocitySolverResult results[2];
      Eigen::VectorXd rates[2];
      for (const bool with_posture : {false, true}) {
        KinematicsSolver solver(robot);
        enable_non_worsening(solver, non_worsening);
        robot->update_kinematics(q);
        auto task = solver.add_frame_task("high", frame, type);
        if (type == TaskType::FRAME_POSE)
          task->setTargetPose(target, rotation);
        else
          task->setTargetPosition(target);
        if (min_error) task->solve_mode = TaskSolveMode::MIN_ERROR;
        if (with_posture) {
          auto posture = solver.add_posture_task("posture");
          posture->setTargetConfiguration(posture_target);
          posture->setWeight(1.0);
        }
        const int i = with_posture ? 1 : 0;
        results[i] = solver.solve_velocity(q, limits);
        ASSERT_EQ(results[i].joint_velocities.size(), nv) << results[i].status_message;
        rates[i] = achieved_rate(*task, results[i]);
      }
      if (results[0].status != SolverStatus::SUCCESS || results[1].status != SolverStatus::SUCCESS)
        continue;
      ++compared;
      EXPECT_LT((rates[1] - rates[0]).norm(), 1e-6 * std::max(1.0, rates[0].norm()))
          << "alone " << rates[0].transpose() << "\nwith posture " << rates[1].transpose()
          << "\nscales " << results[1].task_scales[0];
    }
  }
  EXPECT_GT(compared, 60);
}

}  // namespace
}  // namespace soravel::test
