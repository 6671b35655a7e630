// A reach whose only answer has a joint on its limit gets there: the joint box lets a joint travel
// all the way to its limit, and a joint past it is still brought back.
#include <Eigen/SVD>
#include <cmath>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

// The bundled arm with its wrist aligned (joint5 at 0) and joint6 on its upper limit (2.0): there
// the tool Jacobian's null direction leaves joint6 alone, and joint6 is lowest along the arm's
// self-motion, so every answer near it has joint6 on its limit or past it.
Eigen::VectorXd limit_answer(int which) {
  Eigen::VectorXd q(7);
  if (which == 0) q << 0.5, 1.2, 0.6, 0.9, 0.0, 2.0, 1.2;
  else q << -0.97, 1.47, 0.58, 0.76, 0.0, 2.0, 0.5;
  return q;
}

Eigen::Matrix<double, 6, 1> pose_error(RobotModel& robot, const Eigen::VectorXd& q, const SE3& target) {
  robot.update_kinematics(q);
  const SE3 pose = robot.get_frame_pose("tool");
  Eigen::Matrix<double, 6, 1> e;
  e.head<3>() = target.translation() - pose.translation();
  const Eigen::AngleAxisd turn(Eigen::Matrix3d(target.rotation() * pose.rotation().transpose()));
  e.tail<3>() = turn.angle() * turn.axis();
  return e;
}

struct ReachRun {
  int successes = 0;  // after the first 0.5 s
  double error_at_2s = 0.0;
  double joint_at_2s = 0.0;
  double past_limit = 0.0;  // largest step of any joint past a limit after the first 0.5 s
};

ReachRun run_reach(const Eigen::VectorXd& answer, const Eigen::VectorXd& start, TaskSolveMode mode) {
  auto robot = make_arm();
  KinematicsSolver solver(robot);
  solver.dt(0.01);
  solver.set_damping(1e-3);
  robot->update_kinematics(answer);
  const SE3 target = robot->get_frame_pose("tool");
  auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSE);
  tool->setTargetPose(target.translation(), target.rotation());
  tool->setWeight(10.0);
  tool->setSolveMode(mode);
  solver.add_posture_task("posture", {})->setPriority(1);
  const auto [lower, upper] = robot->get_joint_limits();
  Eigen::VectorXd q = start;
  ReachRun run;
  for (int k = 1; k <= 200; ++k) {
    const VelocitySolverResult r = solver.solve_velocity(q);
    if (r.joint_velocities.size() != robot->nv()) {
      ADD_FAILURE() << r.status_message;
      return run;
    }
    if (k > 50) run.successes += r.status == SolverStatus::SUCCESS ? 1 : 0;
    q = robot->integrate(q, r.joint_velocities, solver.dt());
    if (k > 50)
      run.past_limit = std::max({run.past_limit, (q - upper).maxCoeff(), (lower - q).maxCoeff()});
  }
  run.error_at_2s = pose_error(*robot, q, target).head<3>().norm();
  run.joint_at_2s = q[5];
  return run;
}

TEST(LimitsReach, TheFixtureNeedsJoint6OnItsLimit) {
  auto robot = make_arm();
  for (int which = 0; which < 2; ++which) {
    const Eigen::VectorXd answer = limit_answer(which);
    robot->update_kinematics(answer);
    const SE3 target = robot->get_frame_pose("tool");
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(robot->get_frame_jacobian("tool"), Eigen::ComputeFullV);
    const Eigen::VectorXd null = svd.matrixV().col(6);
    EXPECT_GT(svd.singularValues()[5], 0.05);
    EXPECT_LT(std::abs(null[5]), 1e-9);
    // Off along the self-motion on either side, then back onto the target by Newton steps:
    // joint6 ends higher both ways.
    for (const double along : {-0.05, 0.05}) {
      Eigen::VectorXd q = answer + along * null;
      for (int i = 0; i < 30; ++i)
        q += robot->get_frame_jacobian("tool").completeOrthogonalDecomposition().solve(
            pose_error(*robot, q, target));
      EXPECT_LT(pose_error(*robot, q, target).norm(), 1e-12);
      EXPECT_GT(q[5], 2.0 + 1e-5) << "which " << which << " along " << along;
    }
  }
}

// From 0.6 rad short on joint6 (0.148 m, 0.6 rad off), the tool pose at 10/s over a posture: the
// tool within 1e-6 m by 2 s with joint6 on its limit, as a SCALE or a MIN_ERROR task. Before, the
// box kept joint6 1e-4 short and the tool stopped 2.5e-5 m off (4e-5 m as MIN_ERROR); and a
// MIN_ERROR level kept its damped step on the pinned joint, which in the near singular freedom
// it leaves closes 3e-4 of the error a cycle (1.4e-5 m off after 10 s). From 0.02 rad past its
// limit, joint6 is brought back.
TEST(LimitsReach, AReachThatNeedsAJointOnItsLimitGetsThere) {
  for (int which = 0; which < 2; ++which) {
    const Eigen::VectorXd answer = limit_answer(which);
    for (const double offset : {-0.6, 0.02}) {
      for (const TaskSolveMode mode : {TaskSolveMode::SCALE, TaskSolveMode::MIN_ERROR}) {
        SCOPED_TRACE("target " + std::to_string(which) + ", joint6 offset " +
                     std::to_string(offset) + (mode == TaskSolveMode::SCALE ? ", SCALE" : ", MIN_ERROR"));
        Eigen::VectorXd start = answer;
        start[5] += offset;
        const ReachRun run = run_reach(answer, start, mode);
        EXPECT_EQ(run.successes, 150);
        EXPECT_LT(run.error_at_2s, 1e-6);
        EXPECT_GT(run.joint_at_2s, 2.0 - 1e-6);
        EXPECT_LE(run.past_limit, 1e-12);
      }
    }
  }
}

}  // namespace
}  // namespace soravel::test
