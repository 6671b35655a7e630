// The streaming position step on ordinary tracking under velocity and acceleration limits: a
// step that moves toward its targets within every limit is SUCCESS; any other status is checked
// against an independent search for such a step.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "support/honest_scale.hpp"
#include "support/stream_answer_check.hpp"
#include "support/tracking_scenes.hpp"

namespace soravel::test {
namespace {

struct Tally {
  std::map<std::string, int> counts;
  int not_success = 0, unexplained = 0;
  std::string first_unexplained;
};

// Runs the stream for `steps` steps; the dual arms through the multi-target overload, a single
// tool through the single-target one.
Tally run_stream(StreamScene& scene, const std::string& name, int steps) {
  AnswerCheck check(name, scene);
  // The independent search on a copy of the scene leaves the solver's model as the solve left it.
  const StreamScene checker(name);
  Tally tally;
  run_checked_stream(
      scene, check, nullptr, steps,
      [&](int k) {
        return scene.frames.size() == 1
                   ? scene.solver->solve_position_step(scene.q, scene.target(0, k), scene.frames[0], scene.options)
                   : scene.solver->solve_position_step(scene.q, scene.targets(k), scene.options);
      },
      [&](int k, const PositionIKResult& r, const Eigen::VectorXd& before) {
        if (r.status == SolverStatus::SUCCESS) return;
        ++tally.not_success;
        ++tally.counts[r.status_message];
        check_no_nearer_end(checker, scene.q, before, k, r, tally.unexplained, tally.first_unexplained);
      });
  return tally;
}

std::string describe(const Tally& tally) {
  std::string text;
  for (const auto& [message, count] : tally.counts) text += "\n  " + std::to_string(count) + " x " + message;
  return text;
}

// The grippers on 10 cm circles in y-z with a 0.15 m jump every 5 s and a wrist roll, gains 20,
// limits 1 rad/s and 5 rad/s^2: the acceleration window of a moving robot excludes zero velocity,
// which collapsed the primary's scale and failed a third of the steps (sora_dual 1,196, pr2 371,
// ur10 1,312 of 3,000). What is left is the single arm carried past its target by its own speed
// after the jumps: steps that end farther from the target with no step within the limits that
// would end nearer (measured: 30 not SUCCESS, none where a nearer end exists; 38 and 8 while a
// step whose scaled road ended farther was not looked at again within the same box).
TEST(StreamTracking, OrdinaryTrackingUnderAccelerationLimitsIsSuccess) {
  struct Case {
    const char* robot;
    int most_not_success;
    int most_unexplained;
  };
  for (const Case c : {Case{"sora_dual", 0, 0}, Case{"pr2", 0, 0}, Case{"ur10", 30, 0}}) {
    SCOPED_TRACE(c.robot);
    StreamScene scene(c.robot);
    const Tally tally = run_stream(scene, c.robot, 3000);
    std::printf("%s: %d of 3000 not SUCCESS, %d where a nearer end exists\n", c.robot, tally.not_success,
                tally.unexplained);
    EXPECT_LE(tally.unexplained, c.most_unexplained) << tally.first_unexplained << describe(tally);
    EXPECT_LE(tally.not_success, c.most_not_success) << describe(tally);
  }
}

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

// Posed about the middle of a box that excludes zero, a lower level still leaves the rate the
// higher one achieves as it was: the tool's rate with a posture below it equals the rate alone.
// ur10's tool moves away from its target faster than the window can reverse: both solves are
// refused, each where no joint velocity of the cycle moves the tool toward its goal.
TEST(StreamTracking, APostureBelowLeavesTheToolRateOfAMovingArm) {
  for (const char* name : {"ur10", "sora_arm7"}) {
    SCOPED_TRACE(name);
    auto robot = std::make_shared<RobotModel>(robot_file(name));
    const int nv = robot->nv();
    const Eigen::VectorXd q = mid_range_configuration(*robot);
    robot->update_configuration(q);
    const std::string tool = tool_frames(name)[0];
    const SE3 pose = robot->get_frame_pose(tool);
    Eigen::VectorXd moving(nv);
    for (int i = 0; i < nv; ++i) moving[i] = 0.5 * std::sin(1.3 * i + 0.4);
    Eigen::VectorXd rates[2];
    SolverStatus statuses[2];
    for (const bool posture : {false, true}) {
      KinematicsSolver solver(robot);
      solver.dt(0.01);
      for (int i = 0; i < nv; ++i) solver.set_joint_velocity_limit(i, 1.0);
      solver.enable_acceleration_limits(true);
      solver.set_acceleration_limits(Eigen::VectorXd::Constant(nv, 5.0));
      solver.set_previous_joint_velocities(moving);
      auto task = solver.add_frame_task("tool", tool, TaskType::FRAME_POSE);
      task->setPriority(0);
      task->setTargetPose(pose.translation() + Eigen::Vector3d(0.02, -0.01, 0.01), pose.rotation());
      if (posture) solver.add_posture_task("posture")->setPriority(1);
      const VelocitySolverResult r = solver.solve_velocity(q);
      ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
      robot->update_configuration(q);
      const Eigen::MatrixXd J = robot->get_frame_jacobian(tool, ReferenceFrame::LOCAL_WORLD_ALIGNED);
      statuses[posture] = r.status;
      if (r.status != SolverStatus::SUCCESS) {
        Eigen::VectorXd lo, hi;
        cycle_box(*robot, q, moving, 5.0, 0.01, lo, hi);
        lo = lo.cwiseMax(-1.0);
        hi = hi.cwiseMin(1.0);
        const Eigen::VectorXd goal = task->getVelocity();
        const BoxProgrammeResult best = most_toward_on_contacts(*robot, {}, J, goal, lo, hi);
        EXPECT_LE(best.bound, 1e-6 * goal.squaredNorm()) << "refused, but a motion toward fits: " << r.status_message;
      }
      rates[posture] = J * r.joint_velocities;
    }
    EXPECT_EQ(statuses[0], statuses[1]);
    EXPECT_LE((rates[1] - rates[0]).norm(), 1e-6) << rates[0].transpose() << "\n" << rates[1].transpose();
  }
}

}  // namespace
}  // namespace soravel::test
