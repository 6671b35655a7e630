// The velocity balance loop (contact frames, CoM support polygon, capture point, velocity ZMP)
// with the centre of mass pulled past the toes, on a real humanoid: the rows hold the CoM inside
// and every solve is SUCCESS, its CoM scale saying how much the rows hold back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "soravel/kinematics_solver.hpp"

namespace soravel::test {
namespace {

struct PullRun {
  int successes = 0;
  double com_x = 0.0;
  double front = 0.0;      // the shrunk polygon's front edge
  double last_scale = 0.0;
  double capture_past = -1.0;  // largest distance of the capture point past the front edge
  double past_limit = 0.0;
};

// romeo on straight legs, soles on the ground; the polygon spans 8 cm behind and 14 cm ahead of
// the soles' frames, shrunk by 0.1.
PullRun pull(double reach, TaskSolveMode mode) {
  auto robot = std::make_shared<RobotModel>(
      std::string(SORAVEL_SOURCE_DIR) + "/tests/data/robots/romeo_laas_small/romeo_laas_small.urdf", true);
  Eigen::VectorXd q = robot->neutral_configuration();
  robot->update_configuration(q);
  q[2] -= robot->get_frame_pose("LLeg_effector").translation()[2];
  robot->update_configuration(q);
  const Eigen::Vector3d left = robot->get_frame_pose("LLeg_effector").translation();
  const Eigen::Vector3d right = robot->get_frame_pose("RLeg_effector").translation();
  Eigen::MatrixXd feet(4, 2);
  feet << left[0] - 0.08, right[1] - 0.05, left[0] + 0.14, right[1] - 0.05, left[0] + 0.14,
      left[1] + 0.05, left[0] - 0.08, left[1] + 0.05;
  KinematicsSolver solver(robot);
  solver.add_contact_frame("LLeg_effector", ContactType::RIGID_CONTACT);
  solver.add_contact_frame("RLeg_effector", ContactType::RIGID_CONTACT);
  solver.configure_com_constraint(feet, 0.1);
  solver.configure_capture_point_constraint(feet, 0.1);
  solver.configure_velocity_zmp_constraint(feet, 0.0);
  auto com = solver.add_com_task("com");
  com->setTargetPosition(robot->get_com_position() + Eigen::Vector3d(reach, 0.0, 0.0));
  com->setSolveMode(mode);
  auto posture = solver.add_posture_task("posture", {});
  posture->setTargetConfiguration(q);
  posture->setPriority(5);
  const auto [lower, upper] = robot->get_joint_limits();
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(robot->nv());
  PullRun run;
  run.front = left[0] + 0.14 - 0.1 * 0.22 / 2.0;
  for (int cycle = 0; cycle < 300; ++cycle) {
    const VelocitySolverResult r = solver.solve_velocity_with_state(q, dq);
    EXPECT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << cycle << ": " << r.status_message;
    if (r.joint_velocities.size() != robot->nv()) return run;
    run.successes += r.status == SolverStatus::SUCCESS ? 1 : 0;
    run.last_scale = r.task_scales.empty() ? -2.0 : r.task_scales[0];
    dq = r.joint_velocities;
    q = robot->integrate(q, dq, solver.dt());
    robot->update_configuration(q);
    for (int c = 7; c < q.size(); ++c)
      run.past_limit = std::max({run.past_limit, q[c] - upper[c], lower[c] - q[c]});
    const Eigen::Vector3d p = robot->get_com_position();
    const Eigen::Vector3d v = robot->get_com_jacobian() * dq;
    run.capture_past =
        std::max(run.capture_past, p[0] + v[0] / std::sqrt(9.81 / p[2]) - run.front);
  }
  run.com_x = robot->get_com_position()[0];
  return run;
}

// Before: from cycle 48, 58 NO_PROGRESS ("every level collapsed to scale 0 ..."), 55 INFEASIBLE
// ("final velocity-ZMP validation failed") and 112 more INFEASIBLE: pinning the front edge (the
// CoM's own x rate) together with the knees resting on their limits took the CoM level's rank
// and its scale collapsed to 0.
TEST(BalancePastTheFeet, TheRowsHoldTheCentreOfMassAndSaySo) {
  for (const TaskSolveMode mode : {TaskSolveMode::SCALE, TaskSolveMode::MIN_ERROR}) {
    for (const double reach : {0.3, 0.05}) {
      SCOPED_TRACE(std::string(mode == TaskSolveMode::SCALE ? "SCALE" : "MIN_ERROR") + ", " +
                   std::to_string(reach) + " m ahead");
      const PullRun run = pull(reach, mode);
      EXPECT_EQ(run.successes, 300);
      EXPECT_LE(run.past_limit, 1e-9);
      EXPECT_LE(run.com_x, run.front + 1e-4);
      EXPECT_LE(run.capture_past, 1e-3);
      if (reach == 0.3) {
        // Pulled past the toes, the CoM rests at the front edge.
        EXPECT_GT(run.com_x, run.front - 2e-3);
        // Held back by the rows: a SCALE task says by how much.
        if (mode == TaskSolveMode::SCALE) {
          EXPECT_LT(run.last_scale, 0.01);
        }
      }
    }
  }
}

}  // namespace
}  // namespace soravel::test
