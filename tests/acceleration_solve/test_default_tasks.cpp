// A pose task and a posture with their defaults (SCALE, posture at priority 10) on the bundled
// robots: the posture cannot hold its equality in the one or few directions the pose leaves, and
// that must not fail the solve. The pose level reaches what it reaches without the posture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "fixtures.hpp"
#include "soravel/differential.hpp"
#include "soravel/tasks.hpp"

using namespace soravel;

namespace {

struct RobotCase {
  const char* urdf;  // under examples/robots
  const char* frame;
};

}  // namespace

TEST(AccelerationDefaultTasks, DefaultPostureBelowAPoseTaskSolves) {
  const RobotCase robots[] = {{"sora_arm7/sora_arm7.urdf", "tool"},
                              {"sora_dual/sora_dual.urdf", "r_tcp"},
                              {"sora_biped/sora_biped.urdf", "r_hand"}};
  for (const RobotCase& c : robots) {
    SCOPED_TRACE(c.urdf);
    auto robot = std::make_shared<RobotModel>(std::string(SORAVEL_SOURCE_DIR) +
                                              "/examples/robots/" + c.urdf);
    const int n = robot->nv();
    robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 50.0));
    AccelerationSolver solver(robot);
    auto pose = solver.add_frame_task("pose", c.frame, TaskType::FRAME_POSE);
    auto posture = solver.add_posture_task("posture", {});
    ASSERT_EQ(posture->solve_mode, TaskSolveMode::SCALE);
    ASSERT_EQ(pose->solve_mode, TaskSolveMode::SCALE);
    const auto [lo, hi] = robot->get_joint_limits();
    std::mt19937 rng(58);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int successes = 0;
    for (int k = 0; k < 40; ++k) {
      Eigen::VectorXd q(n);
      for (int i = 0; i < n; ++i) q[i] = lo[i] + (0.3 + 0.4 * unit(rng)) * (hi[i] - lo[i]);
      // At rest in half the cases, moving slowly in the others.
      const Eigen::VectorXd dq =
          k % 2 == 0 ? Eigen::VectorXd::Zero(n) : test::uniform(rng, n, -0.1, 0.1);
      robot->update_kinematics(q, dq);
      const SE3 here = robot->get_frame_pose(c.frame);
      pose->setTargetPose(here.translation() + test::uniform(rng, 3, -0.01, 0.01),
                          here.rotation());
      AccelerationSolveOptions options;
      posture->active = true;
      const AccelerationSolverResult r = solver.solve(q, dq, 0.01, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "case " << k << ": " << r.status_message;
      ++successes;
      ASSERT_EQ(r.task_scales.size(), 2u);
      EXPECT_GE(r.task_scales[1], 0.0);
      EXPECT_LE(r.task_scales[1], 1.0);
      EXPECT_GT(r.task_errors[1], 0.0);  // the posture is served only in part

      posture->active = false;
      const AccelerationSolverResult alone = solver.solve(q, dq, 0.01, options);
      ASSERT_EQ(alone.status, SolverStatus::SUCCESS) << alone.status_message;
      robot->update_kinematics(q, dq);
      pose->update(*robot);
      const auto diff = detail::evaluate_acceleration_task_differential(*pose, *robot, false);
      ASSERT_EQ(diff.status, 0);
      const Eigen::VectorXd with = diff.physical_jacobian * r.joint_accelerations;
      const Eigen::VectorXd without = diff.physical_jacobian * alone.joint_accelerations;
      EXPECT_LT((with - without).norm(), 1e-6 * (1.0 + without.norm())) << "case " << k;
    }
    EXPECT_EQ(successes, 40);
  }
}

// Hard rows that contradict each other name the requests behind them: a lock that holds joint 1
// at zero acceleration against a caller's row that asks it for at least 1 rad/s^2.
TEST(AccelerationDefaultTasks, ContradictingRequestsAreNamed) {
  auto robot = test::limited_arm(10.0);
  AccelerationSolver solver(robot);
  solver.add_frame_task("pose", "tool", TaskType::FRAME_POSE);
  const int n = robot->nv();
  AccelerationSolveOptions options;
  options.zero_acceleration_joint_indices = {1};
  AffineAccelerationConstraint push;
  push.source_id = "push";
  push.coefficient_matrix = Eigen::MatrixXd::Zero(1, n);
  push.coefficient_matrix(0, 1) = 1.0;
  push.affine_bias = Eigen::VectorXd::Zero(1);
  push.lower_bounds = Eigen::VectorXd::Constant(1, 1.0);
  push.upper_bounds = Eigen::VectorXd::Constant(1, 5.0);
  options.affine_constraints = {push};
  const AccelerationSolverResult r =
      solver.solve(test::arm_home(), Eigen::VectorXd::Zero(n), 0.01, options);
  EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
  EXPECT_NE(r.status_message.find("affine constraint 'push' row 0"), std::string::npos)
      << r.status_message;
  EXPECT_NE(r.status_message.find("joint locks row 0"), std::string::npos) << r.status_message;
  EXPECT_EQ(r.status_message.find("joint state box"), std::string::npos) << r.status_message;
}

// A caller's row that excludes rest (joint 2 must accelerate by at least 0.5 rad/s^2) forces the
// motion as the joint box does near a limit: a SCALE task that asks joint 2 to hold still falls
// back to its least error instead of failing, unless the caller turns the fallback off.
TEST(AccelerationDefaultTasks, RowsThatExcludeRestAllowTheFallback) {
  auto robot = test::limited_arm(10.0);
  AccelerationSolver solver(robot);
  auto hold = solver.add_joint_task("hold", "joint2", test::arm_home()[1]);
  ASSERT_EQ(hold->solve_mode, TaskSolveMode::SCALE);
  const int n = robot->nv();
  AffineAccelerationConstraint push;
  push.source_id = "push";
  push.coefficient_matrix = Eigen::MatrixXd::Zero(1, n);
  push.coefficient_matrix(0, 1) = 1.0;
  push.affine_bias = Eigen::VectorXd::Zero(1);
  push.lower_bounds = Eigen::VectorXd::Constant(1, 0.5);
  push.upper_bounds = Eigen::VectorXd::Constant(1, 5.0);
  for (const bool fallback : {true, false}) {
    SCOPED_TRACE(fallback);
    AccelerationSolveOptions options;
    options.affine_constraints = {push};
    options.allow_state_box_task_fallback = fallback;
    const AccelerationSolverResult r =
        solver.solve(test::arm_home(), Eigen::VectorXd::Zero(n), 0.01, options);
    EXPECT_EQ(r.state_box_task_fallback_applied, fallback);
    if (fallback) {
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      EXPECT_EQ(r.task_used_fallback, std::vector<bool>{true});
      EXPECT_NEAR(r.joint_accelerations[1], 0.5, 1e-8);  // as close to rest as the row allows
    } else {
      EXPECT_NE(r.status, SolverStatus::SUCCESS);
    }
  }
}

// Both grippers of the dual arm on pose tasks and a posture, all at their defaults, toward
// targets 5 cm out and down, from the straight (singular) neutral arms and from bent ones. Scale
// 0 of a pose task keeps the gripper's velocity, which at the straight arms, or while the elbows
// come straight at speed, needs accelerations the joint box does not give: no scale held and the
// loop from neutral was refused on 284 of 300 cycles, from the bent arms on 204. Where no scale
// holds the tasks fall back to their least error and the result says so.
TEST(AccelerationDefaultTasks, BothGrippersFromStraightOrBentArmsSolve) {
  auto robot = std::make_shared<RobotModel>(std::string(SORAVEL_SOURCE_DIR) +
                                            "/examples/robots/sora_dual/sora_dual.urdf");
  const int n = robot->nv();
  const double acceleration = 10.0, dt = 0.01;
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, acceleration));
  const auto [lo, hi] = robot->get_joint_limits();
  const Eigen::VectorXd v_max = robot->get_velocity_limits();
  for (const bool bent : {false, true}) {
    SCOPED_TRACE(bent ? "bent" : "straight");
    Eigen::VectorXd q = robot->neutral_configuration();
    for (int i = 0; bent && i < n; ++i) q[i] = std::clamp(q[i] + (i % 2 == 0 ? 0.5 : -0.5), lo[i], hi[i]);
    Eigen::VectorXd dq = Eigen::VectorXd::Zero(n);
    robot->update_configuration(q);
    AccelerationSolver solver(robot);
    const char* frames[] = {"r_tcp", "l_tcp"};
    Eigen::Vector3d targets[2];
    for (int k = 0; k < 2; ++k) {
      auto task = solver.add_frame_task(frames[k], frames[k], TaskType::FRAME_POSE);
      const SE3 pose = robot->get_frame_pose(frames[k]);
      targets[k] = pose.translation() + Eigen::Vector3d(0.05, 0.0, -0.05);
      task->setTargetPose(targets[k], pose.rotation());
    }
    solver.add_posture_task("posture", {});
    const AccelerationSolveOptions options;
    const double start_error = 2.0 * 0.05 * std::sqrt(2.0);  // both grippers
    int fell_back = 0;
    for (int k = 0; k < 300; ++k) {
      const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << k << ": " << r.status_message;
      const bool fallback =
          std::find(r.task_used_fallback.begin(), r.task_used_fallback.end(), true) !=
          r.task_used_fallback.end();
      if (fallback) {
        EXPECT_TRUE(r.state_box_task_fallback_applied) << "cycle " << k;
        ++fell_back;
      }
      for (int i = 0; i < n; ++i) {
        EXPECT_LE(std::abs(r.joint_accelerations[i]), acceleration + 1e-8) << "cycle " << k;
        EXPECT_LE(std::abs(r.joint_velocities_next[i]), v_max[i] + 1e-8) << "cycle " << k;
        EXPECT_GE(r.q_solution[i], lo[i] - 1e-8) << "cycle " << k;
        EXPECT_LE(r.q_solution[i], hi[i] + 1e-8) << "cycle " << k;
      }
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
    EXPECT_GT(fell_back, 0);  // the start that refused before
    robot->update_configuration(q);
    double error = 0.0;
    for (int k = 0; k < 2; ++k) {
      error += (robot->get_frame_pose(frames[k]).translation() - targets[k]).norm();
    }
    EXPECT_LT(error, 0.8 * start_error);  // the grippers went toward them (at gains 1)
  }
}
