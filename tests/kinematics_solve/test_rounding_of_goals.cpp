// A share of a goal and a goal itself both have a rounding floor in the velocity solve: a rate
// along the goal at most 1e-6 of it is no motion toward (a hold is no SUCCESS), and a goal within
// the rows' rounding of zero (a tracker at its target) is met by any answer, never refused as
// collapsed. Rates measured by finite differences on a second model; refusals checked against an
// exact search over the cycle's limits and rows.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "model/model_test_support.hpp"  // kArm
#include "soravel/kinematics_solver.hpp"
#include "support/solver_access.hpp"

namespace soravel::test {
namespace {

using Access = KinematicsSolverTestAccess;

Eigen::Vector3d tool_rate(RobotModel& meter, const Eigen::VectorXd& q, const Eigen::VectorXd& dq) {
  constexpr double h = 1e-7;
  meter.update_configuration(q);
  const Eigen::Vector3d at = meter.get_frame_pose("tool").translation();
  meter.update_configuration(meter.integrate(q, dq, h));
  return (meter.get_frame_pose("tool").translation() - at) / h;
}

// The arm's tool held in a 1 cm box about where it starts (a tight point constraint) and driven
// at `gain` times its error toward a target beyond the box, the velocity solve as a position
// step runs it (there a collapse goes to the weighted fallback, not to the solve's toward-goal
// retry: the step's own least-error road answers the refusal). Once the least error no longer
// slides along the box, the weighted answer held the tool with a share of 1e-9 .. 6e-9 of its
// goal and passed as SUCCESS at scale -1 (344 such answers in these loops at gains 5 .. 0.1).
// Every SUCCESS now moves the tool along its command by more than the share floor (measured
// by finite differences, which read a share of 1e-6 as 0.98e-6 .. 1e-6).
TEST(RoundingOfGoals, AWeightedAnswerThatHoldsTheToolIsNoSuccess) {
  for (const double gain : {5.0, 0.5}) {
    SCOPED_TRACE("gain " + std::to_string(gain));
    auto robot = std::make_shared<RobotModel>(kArm);
    RobotModel meter(kArm);
    KinematicsSolver solver(robot);
    solver.dt(0.01);
    Eigen::VectorXd q(7);
    q << 0.1, 0.4, -0.2, 1.0, 0.3, 0.6, -0.1;
    robot->update_configuration(q);
    const Eigen::Vector3d p0 = robot->get_frame_pose("tool").translation();
    const Eigen::Vector3d target = p0 + Eigen::Vector3d(0.0, 0.06, 0.03);
    solver.add_tight_point_constraint("tool", p0, 0.01, Eigen::Vector3d::Ones());
    auto task = solver.add_frame_task("reach", "tool", TaskType::FRAME_POSITION);
    Access::position_step_depth(solver) = 1;
    int successes = 0, refusals = 0, weighted = 0;
    for (int k = 0; k < 200; ++k) {
      SCOPED_TRACE("cycle " + std::to_string(k));
      robot->update_configuration(q);
      const Eigen::Vector3d command = gain * (target - robot->get_frame_pose("tool").translation());
      task->setTargetPositionVelocity(command);
      const VelocitySolverResult r = solver.solve_velocity(q);
      ASSERT_EQ(r.joint_velocities.size(), 7) << r.status_message;
      if (r.status == SolverStatus::SUCCESS) {
        ++successes;
        weighted += r.weighted_fallback_used ? 1 : 0;
        const double share = tool_rate(meter, q, r.joint_velocities).dot(command) / command.squaredNorm();
        EXPECT_GT(share, 0.9e-6) << "scale " << r.task_scales[0] << ": " << r.status_message;
      } else {
        ++refusals;
      }
      q = robot->integrate(q, r.joint_velocities, solver.dt());
    }
    std::printf("gain %.2g: %d SUCCESS (%d weighted), %d refused\n", gain, successes, weighted, refusals);
    EXPECT_GT(successes, 0);
    EXPECT_GT(refusals, 0);
  }
}

// The arm's tool tracking a reachable pose at its tasks' own gains (position over orientation,
// weights 10) with a joint pressed against a limit 1e-4 rad from where it starts, under
// acceleration limits: the tracker converges, and as its goal falls below the rows' rounding
// (1.6e-8 .. 3.5e-7 m/s) the fit into the joint box, which moves joints by up to that rounding,
// took the share of the goal to 0 and the cycle was refused "primary task scale collapsed" (77
// such cycles in LimitsStopJoints' property loops, 229 in the wide one). Random starts and
// targets about the start, the pressed joint kept where it starts: no cycle is refused.
TEST(RoundingOfGoals, ATrackerAtItsTargetIsNotRefused) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> gauss;
  int refused = 0, converged = 0;
  std::string first;
  for (int trial = 0; trial < 12; ++trial) {
    auto robot = std::make_shared<RobotModel>(kArm);
    auto [lower, upper] = robot->get_joint_limits();
    const int pressed = trial % 7;
    Eigen::VectorXd q(7), there(7);
    for (int i = 0; i < 7; ++i) {
      q[i] = lower[i] + (0.15 + 0.7 * unit(rng)) * (upper[i] - lower[i]);
      there[i] = i == pressed ? q[i]
                              : std::clamp(q[i] + 0.3 * gauss(rng), lower[i] + 0.05 * (upper[i] - lower[i]),
                                           upper[i] - 0.05 * (upper[i] - lower[i]));
    }
    if (trial % 2 == 0) upper[pressed] = q[pressed] + 1e-4;
    else lower[pressed] = q[pressed] - 1e-4;
    robot->set_joint_limits(lower, upper);
    robot->update_configuration(there);
    const SE3 target = robot->get_frame_pose("tool");
    KinematicsSolver solver(robot);
    solver.set_damping(1e-3);
    solver.enable_acceleration_limits(true);
    auto position = solver.add_frame_task("position", "tool", TaskType::FRAME_POSITION);
    position->setTargetPosition(target.translation());
    position->setWeight(10.0);
    auto orientation = solver.add_frame_task("orientation", "tool", TaskType::FRAME_ORIENTATION);
    orientation->setTargetOrientation(target.rotation());
    orientation->setWeight(10.0);
    orientation->setPriority(1);
    double error = 0.0;
    for (int k = 0; k < 300; ++k) {
      const VelocitySolverResult r = solver.solve_velocity(q);
      ASSERT_EQ(r.joint_velocities.size(), 7) << r.status_message;
      if (r.status != SolverStatus::SUCCESS) {
        ++refused;
        if (first.empty())
          first = "trial " + std::to_string(trial) + " cycle " + std::to_string(k) + ": " + r.status_message;
      }
      q = robot->integrate(q, r.joint_velocities, solver.dt());
      robot->update_configuration(q);
      error = (robot->get_frame_pose("tool").translation() - target.translation()).norm();
    }
    converged += error < 1e-6 ? 1 : 0;
  }
  std::printf("trackers: %d of 12 converged, %d cycles refused\n", converged, refused);
  EXPECT_EQ(refused, 0) << first;
  EXPECT_GE(converged, 6);
}

}  // namespace
}  // namespace soravel::test
