// What a velocity solve reports where its answer falls short of its goal for a reason other than
// a limit: a singular start says so, and only the caller's iteration limit ends a solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/tracking_scenes.hpp"

namespace soravel::test {
namespace {

// The README's loop (a pose task over a posture, default damping) on the bundled arm. From the
// straight arm (neutral_configuration) the tool cannot move across the arm's axis: the solve
// reached none of its goal's rate under SUCCESS and scale 1 and the loop stalled 5 cm off. It
// now reports the share it reaches and names the singularity; from the README's bent start the
// same target is reached.
TEST(SolveReports, SingularStartSaysSo) {
  struct Start {
    const char* label;
    bool bent;
  };
  for (const Start start : {Start{"straight (neutral)", false}, Start{"elbow bent (README)", true}}) {
    SCOPED_TRACE(start.label);
    auto robot = std::make_shared<RobotModel>(robot_file("sora_arm7"));
    KinematicsSolver solver(robot);
    solver.dt(0.01);
    Eigen::VectorXd q = robot->neutral_configuration();
    if (start.bent) q << 0.0, 0.5, 0.0, 1.3, 0.0, 0.6, 0.0;
    robot->update_configuration(q);
    const SE3 pose = robot->get_frame_pose("tool");
    const Eigen::Vector3d goal = pose.translation() + Eigen::Vector3d(0.0, 0.05, 0.0);
    auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSE);
    tool->setTargetPose(goal, pose.rotation());
    solver.add_posture_task("posture", {});
    int named = 0;
    for (int k = 0; k < 1000; ++k) {
      const VelocitySolverResult r = solver.solve_velocity(q);
      ASSERT_EQ(r.joint_velocities.size(), robot->nv()) << r.status_message;
      const bool singular = r.status_message.find("near singular along the goal") != std::string::npos;
      if (singular) {
        ++named;
        // The scale is the share of the goal's rate the answer reaches, and the unmet rate shows.
        EXPECT_LT(r.task_scales[0], 0.5);
        EXPECT_GT(r.task_errors[0], 0.5 * 0.05);
      } else {
        EXPECT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << k << ": " << r.status_message;
      }
      q = robot->integrate(q, r.joint_velocities, solver.dt());
    }
    robot->update_configuration(q);
    const double off = (robot->get_frame_pose("tool").translation() - goal).norm();
    if (start.bent) {
      EXPECT_EQ(named, 0);
      EXPECT_LT(off, 2e-3);
    } else {
      EXPECT_EQ(named, 1000) << "still " << off << " m off";
    }
  }
}

// The humanoid's collision loop under tight velocity limits (0.2 rad/s): the backend's iteration
// limit is the caller's only once the caller sets one; until then the solve has room for its rows.
TEST(SolveReports, TheIterationLimitIsTheCallersOnceSet) {
  CollisionScene scene("romeo_laas_small", 8);
  for (int i = 0; i < scene.robot->nv(); ++i) scene.solver->set_joint_velocity_limit(i, 0.2);
  for (int k = 1; k <= 100; ++k) {
    const VelocitySolverResult r = scene.step(k);
    ASSERT_EQ(r.joint_velocities.size(), scene.robot->nv()) << r.status_message;
    EXPECT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << k << ": " << r.status_message;
  }
  // Once set, each of the three levels (centre of mass, hands, posture) stops at it.
  scene.solver->set_max_iterations(1);
  for (int k = 101; k <= 120; ++k) EXPECT_LE(scene.step(k).iterations, 3u) << "cycle " << k;
}

// The collision-aware loop (hands on circles over a posture, self-collision at 0.02 m; the
// humanoid on both feet with its centre of mass first) under velocity limits of a few hundredths
// of a rad/s. A level whose step broke only rows it had pinned already (pins its freedom cannot
// all meet) pinned them again and again until "iteration limit reached", a limit the caller never
// set: romeo 43 of 3,000 cycles at 0.02 rad/s, 11 at 0.05. It now stops with the best it found.
TEST(SolveReports, TheLevelLoopEndsUnderTightVelocityLimits) {
  struct Case {
    const char* robot;
    int rows;
    double velocity_limit;
  };
  for (const Case c : {Case{"romeo_laas_small", 8, 0.02}, Case{"romeo_laas_small", 8, 0.05},
                       Case{"sora_dual", 1, 0.03}}) {
    SCOPED_TRACE(std::string(c.robot) + " at " + std::to_string(c.velocity_limit) + " rad/s");
    CollisionScene scene(c.robot, c.rows);
    const int nv = scene.robot->nv();
    for (int i = 0; i < nv; ++i) scene.solver->set_joint_velocity_limit(i, c.velocity_limit);
    int successes = 0;
    double fastest = 0.0;
    for (int k = 0; k < 1000; ++k) {
      const VelocitySolverResult r = scene.step(k);
      ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
      EXPECT_EQ(r.status_message.find("iteration limit"), std::string::npos) << "cycle " << k;
      successes += r.status == SolverStatus::SUCCESS ? 1 : 0;
      fastest = std::max(fastest, r.joint_velocities.cwiseAbs().maxCoeff());
    }
    EXPECT_EQ(successes, 1000);
    EXPECT_LE(fastest, c.velocity_limit + 1e-9);
  }
}

}  // namespace
}  // namespace soravel::test
