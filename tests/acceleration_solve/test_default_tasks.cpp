// A pose task and a posture with their defaults (SCALE, posture at priority 10) on the bundled
// robots: the posture cannot hold its equality in the one or few directions the pose leaves, and
// that must not fail the solve. The pose level reaches what it reaches without the posture.
#include <gtest/gtest.h>

#include <algorithm>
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
