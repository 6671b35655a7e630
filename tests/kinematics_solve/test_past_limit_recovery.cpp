// A pose task that starts with a joint a little past its position limit: the recovery brings the
// joint back while the task moves toward its target, and each cycle is a success that says how
// much of the asked rate got through.
#include <algorithm>
#include <cmath>

#include "kinematics/solver_test_support.hpp"
#include "support/tracking_scenes.hpp"  // mid_range_configuration

namespace soravel::test {
namespace {

// Cycles the recovery needs from `excess` past the limit: each cycle takes back the gain's share
// of the excess read 1e-4 further out, at most the velocity limit's worth.
int recovery_cycles(double excess, double gain, double vmax, double dt) {
  int n = 0;
  for (; excess > 0.0; ++n) excess -= std::min(vmax * dt, gain * (excess + 1e-4));
  return n;
}

// joint6 of the bundled arm from 1e-3 and 0.05 rad past its limit, the tool held where it starts
// or asked onto or just inside the limit while the other joints move, as SCALE and as MIN_ERROR
// over a posture, position and velocity limits on. Every cycle is SUCCESS; the joint never goes
// further out, is back inside within the cycles the recovery gain gives and keeps every limit
// from then on; a SCALE task reports a scale in (0, 1]; the tool rate is the one the task alone
// gets (the posture below changes nothing). Before, the recovery row excluded zero velocity, a
// SCALE level measured from zero had no answer, and from 0.05 rad past the first 3 cycles were
// INFEASIBLE.
TEST(PastLimitRecovery, APoseTaskFromPastALimitSucceedsWhileTheJointComesBack) {
  constexpr int joint = 5;
  for (const double offset : {1e-3, 0.05}) {
    for (const double aim : {offset, 0.0, -0.01}) {
      for (const TaskSolveMode mode : {TaskSolveMode::SCALE, TaskSolveMode::MIN_ERROR}) {
        SCOPED_TRACE(std::to_string(offset) + " past, aim " + std::to_string(aim) +
                     (mode == TaskSolveMode::SCALE ? ", SCALE" : ", MIN_ERROR"));
        auto robot = make_arm();
        auto lone_robot = make_arm();
        KinematicsSolver solver(robot);
        KinematicsSolver lone(lone_robot);  // the same pose task without the posture
        const auto [lower, upper] = robot->get_joint_limits();
        const Eigen::VectorXd vmax = robot->get_velocity_limits();
        Eigen::VectorXd q = mid_range_configuration(*robot);
        Eigen::VectorXd goal = q;
        if (aim != offset) goal.array() += 0.02;
        goal[joint] = upper[joint] + aim;
        robot->update_kinematics(goal);
        const SE3 target = robot->get_frame_pose("tool");
        for (KinematicsSolver* s : {&solver, &lone}) {
          s->dt(0.01);
          auto tool = s->add_frame_task("tool", "tool", TaskType::FRAME_POSE);
          tool->setTargetPose(target.translation(), target.rotation());
          tool->setWeight(10.0);
          tool->setSolveMode(mode);
        }
        solver.add_posture_task("posture", {})->setPriority(1);
        q[joint] = upper[joint] + offset;
        const int back_by = recovery_cycles(offset, 0.5, vmax[joint], 0.01);
        double excess = offset;
        for (int k = 0; k < 100; ++k) {
          const VelocitySolverResult r = solver.solve_velocity(q);
          ASSERT_EQ(r.joint_velocities.size(), robot->nv()) << r.status_message;
          EXPECT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << k << ": " << r.status_message;
          if (mode == TaskSolveMode::SCALE) {
            EXPECT_GT(r.task_scales[0], 0.0) << "cycle " << k;
            EXPECT_LE(r.task_scales[0], 1.0) << "cycle " << k;
          }
          const VelocitySolverResult alone = lone.solve_velocity(q);
          ASSERT_EQ(alone.joint_velocities.size(), robot->nv()) << alone.status_message;
          const Eigen::MatrixXd J = robot->get_frame_jacobian("tool");
          EXPECT_LT((J * (r.joint_velocities - alone.joint_velocities)).norm(), 1e-6) << "cycle " << k;
          for (int i = 0; i < robot->nv(); ++i)
            EXPECT_LE(std::abs(r.joint_velocities[i]), vmax[i] * (1.0 + 1e-9)) << "cycle " << k;
          q = robot->integrate(q, r.joint_velocities, solver.dt());
          const double now = q[joint] - upper[joint];
          EXPECT_LE(now, std::max(excess, 1e-12)) << "cycle " << k;
          excess = std::max(now, 0.0);
          if (k + 1 >= back_by) {
            EXPECT_LE((q - upper).maxCoeff(), 1e-12) << "cycle " << k;
            EXPECT_LE((lower - q).maxCoeff(), 1e-12) << "cycle " << k;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace soravel::test
