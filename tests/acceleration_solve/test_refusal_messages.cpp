// A refused acceleration solve names what conflicts: the task that found no scale, the joints
// and the limits whose rows leave no acceleration, the torque that holding the state needs where
// it breaks a limit; and its result keeps each task's diagnostics.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <memory>
#include <string>
#include <vector>

#include "acceleration_solve/fixtures.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"

namespace soravel {
namespace {

TEST(RefusalMessages, ATorqueLimitHoldingTheStateBreaksNamesTheJointAndTheTorque) {
  // pr2 (its joints of one coordinate) at its neutral pose needs 52.1 N m at each shoulder lift
  // against 30; with accelerations of at most 0.01 rad/s^2 no torque within the limits exists.
  const std::string urdf = std::string(SORAVEL_TEST_DATA_DIR) + "/robots/pr2/pr2.urdf";
  std::vector<std::string> joints;
  {
    RobotModel full(urdf);
    for (const std::string& name : full.get_joint_names()) {
      if (full.get_joint_config_size(name) == 1) joints.push_back(name);
    }
  }
  auto robot = std::make_shared<RobotModel>(urdf, joints);
  const int n = robot->nv();
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 0.01));
  AccelerationSolver solver(robot);
  solver.add_posture_task("posture", {})->setTargetConfiguration(robot->neutral_configuration());
  AccelerationSolveOptions options;
  options.effort_constraints = EffortConstraintOptions{};
  const AccelerationSolverResult r = solver.solve(robot->neutral_configuration(),
                                                  Eigen::VectorXd::Zero(n), 0.01, options);
  ASSERT_EQ(r.status, SolverStatus::INFEASIBLE);
  const int lift = robot->get_joint_velocity_index("l_shoulder_lift_joint");
  const double need = robot->compute_generalized_gravity(robot->neutral_configuration())[lift];
  char torque[64];
  std::snprintf(torque, sizeof torque, "%.4g against its limit 30", need);
  EXPECT_NE(r.status_message.find("effort limits joints"), std::string::npos) << r.status_message;
  EXPECT_NE(r.status_message.find(std::to_string(lift) + " 'l_shoulder_lift_joint' (holding the state needs " +
                                  torque + ")"),
            std::string::npos)
      << r.status_message;
  EXPECT_NE(r.status_message.find("'r_shoulder_lift_joint' (holding the state needs"), std::string::npos)
      << r.status_message;
  // The failed result keeps the posture's diagnostics, without an achieved acceleration.
  ASSERT_EQ(r.task_diagnostics.size(), 1u);
  EXPECT_EQ(r.task_diagnostics[0].task_name, "posture");
  EXPECT_EQ(r.task_diagnostics[0].reference_acceleration.size(), n);
  EXPECT_EQ(r.task_diagnostics[0].achieved_acceleration.size(), 0);
}

TEST(RefusalMessages, ATaskWithoutAScaleIsNamedWithTheRowsThatLeaveItNone) {
  // A joint rushing at its upper limit must brake at its whole acceleration limit, and the tool's
  // pose task (SCALE, no fallback) cannot keep its own drift at any scale with it.
  auto robot = test::limited_arm(10.0);
  const int n = robot->nv();
  AccelerationSolver solver(robot);
  Eigen::VectorXd q = test::arm_home(), dq = Eigen::VectorXd::Zero(n);
  const double hi = robot->get_joint_limits().second[1];
  q[1] = hi - 0.02;
  dq[1] = 0.6;
  robot->update_configuration(q);
  auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSE);
  const SE3 pose = robot->get_frame_pose("tool");
  tool->setTargetPose(pose.translation(), pose.rotation());
  AccelerationSolveOptions options;
  options.allow_state_box_task_fallback = false;
  const AccelerationSolverResult r = solver.solve(q, dq, 0.01, options);
  ASSERT_EQ(r.status, SolverStatus::NO_PROGRESS) << r.status_message;
  EXPECT_EQ(r.status_message.rfind("no feasible scale satisfies the task equality: task 'tool' "
                                   "conflicts with joint state box joint",
                                   0),
            0u)
      << r.status_message;
  ASSERT_EQ(r.task_diagnostics.size(), 1u);
  EXPECT_EQ(r.task_diagnostics[0].task_name, "tool");
}

}  // namespace
}  // namespace soravel
