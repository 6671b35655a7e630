// A tool on a circle under torque limits that leave the arm little more than it needs to hold
// itself up: the holding rows keep it out of the poses it cannot hold, and must not hold it back
// where the torque it has suffices. Closed loops at dt 0.001, the tool's target with its
// velocity and acceleration as feed-forward, every success checked by inverse dynamics.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "acceleration_solve/fixtures.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"

namespace soravel {
namespace {

struct Tracking {
  int refusals = 0;
  double worst = 0.0;  // largest tool error after the first second, m
  double highest_load = 0.0;  // largest |torque| / limit over the successes
};

// The tool on a horizontal circle of `radius` at 0.5 Hz from the pose at `start`, gains 100 / 20
// with the circle's velocity and acceleration fed forward, a posture at `start` below it,
// acceleration limits 3, torque limits at `share` of the URDF's, dt 0.001, 5,000 cycles. A
// refusal holds the arm where it is, at rest.
Tracking track_circle(const std::string& urdf, const std::string& frame, const Eigen::VectorXd& start,
                      double share, double radius) {
  auto robot = std::make_shared<RobotModel>(urdf);
  const int n = robot->nv();
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 3.0));
  AccelerationSolver solver(robot);
  auto tool = solver.add_frame_task("tool", frame, TaskType::FRAME_POSITION);
  tool->solve_mode = TaskSolveMode::MIN_ERROR;
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  posture->setTargetConfiguration(start);
  const Eigen::VectorXd limit = share * robot->get_effort_limits();
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  EffortConstraintOptions effort;
  effort.limits_override = limit;
  options.effort_constraints = effort;
  robot->update_configuration(start);
  const Eigen::Vector3d centre = robot->get_frame_pose(frame).translation();
  const double dt = 0.001, w = M_PI;
  const auto on_circle = [&](double t) {
    return Eigen::Vector3d(centre + radius * Eigen::Vector3d(std::cos(w * t) - 1.0, std::sin(w * t), 0.0));
  };
  Tracking out;
  Eigen::VectorXd q = start, dq = Eigen::VectorXd::Zero(n);
  for (int k = 0; k < 5000; ++k) {
    const double t = k * dt;
    tool->setTargetPosition(on_circle(t));
    AccelerationTaskReference reference;
    reference.proportional_gain = 100.0;
    reference.derivative_gain = 20.0;
    reference.desired_velocity = radius * w * Eigen::Vector3d(-std::sin(w * t), std::cos(w * t), 0.0);
    reference.desired_acceleration =
        -radius * w * w * Eigen::Vector3d(std::cos(w * t), std::sin(w * t), 0.0);
    solver.set_task_reference("tool", reference);
    const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
    if (r.status != SolverStatus::SUCCESS) {
      ++out.refusals;
      dq.setZero();
      continue;
    }
    const Eigen::VectorXd torque = robot->rnea(q, dq, r.joint_accelerations);
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(std::abs(torque[i]), limit[i] * (1.0 + 1e-9) + 1e-9) << "cycle " << k << " joint " << i;
      out.highest_load = std::max(out.highest_load, std::abs(torque[i]) / limit[i]);
    }
    q = r.q_solution;
    dq = r.joint_velocities_next;
    if (t >= 1.0) {
      robot->update_configuration(q);
      out.worst = std::max(out.worst, (robot->get_frame_pose(frame).translation() - on_circle(t + dt)).norm());
    }
  }
  return out;
}

std::string ur10() { return std::string(SORAVEL_TEST_DATA_DIR) + "/robots/ur10/ur10.urdf"; }

// Shoulder and elbow of ur10 bent so that at 21 % of its torques holding the start takes 0.98 of
// the shoulder's limit and the circle, tracked exactly, 1.012 of it at most.
Eigen::VectorXd ur10_start() {
  Eigen::VectorXd q(6);
  q << 0.3, -1.0, 1.9, -1.9, -1.57, 0.0;
  return q;
}

TEST(EffortTracking, AnArmNearWhatItCanHoldTracksAsTheTorqueAllows) {
  // The holding rows once let a gravity torque close on its limit at no more than half its
  // distance from it per second, whatever torque was left to brake it: the tool fell 9.1 mm
  // behind at 25 % of ur10's torques (holding the circle takes 0.85 of them) and 35 mm at 21 %;
  // the bundled arm followed at 38 %. Now the rate is what the braking left to the torque and
  // the joint box allows, at these short steps. The figure to meet: 1.5 times the 4.1 mm of a
  // task-space inverse-dynamics controller on the same loop at 21 %.
  for (const double share : {0.30, 0.25, 0.21}) {
    SCOPED_TRACE("ur10 at " + std::to_string(share));
    const Tracking run = track_circle(ur10(), "tool0", ur10_start(), share, 0.05);
    EXPECT_EQ(run.refusals, 0);
    EXPECT_LE(run.worst, 1.5 * 4.1e-3);
  }
  SCOPED_TRACE("bundled arm at 0.38");
  const Tracking arm = track_circle(test::arm_urdf(), "tool", test::arm_home(), 0.38, 0.05);
  EXPECT_EQ(arm.refusals, 0);
  EXPECT_LE(arm.worst, 1.5 * 4.1e-3);
}

TEST(EffortTracking, TorquesTooLowToFollowAreNeverRefused) {
  // At 17 % of ur10's torques a 20 cm circle needs more than the arm has: it falls behind, held
  // by its rows and its torques, and every step is still an answer.
  Eigen::VectorXd start(6);
  start << 0.3, -1.4, 2.6, -1.9, -1.57, 0.0;  // holding it takes half the torques
  const Tracking run = track_circle(ur10(), "tool0", start, 0.17, 0.20);
  EXPECT_EQ(run.refusals, 0);
  EXPECT_GT(run.highest_load, 0.99);  // it used the torque it had
}

}  // namespace
}  // namespace soravel
