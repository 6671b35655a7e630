// A streaming multi-target position step on the dual arm with self-collision avoidance and the
// robot's joint velocity passed in: every SUCCESS keeps the velocity and acceleration limits
// over the motion it returns (the weighted fallback once reported SUCCESS while a joint went from
// +0.83 to 0 rad/s in one 10 ms step).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "soravel/kinematics_solver.hpp"

namespace soravel {
namespace {

const std::string kDual = std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf";

TEST(StreamingDualArm, EverySuccessKeepsTheVelocityAndAccelerationLimits) {
  constexpr double dt = 0.01, vmax = 1.0, amax = 5.0;
  for (const TaskType type : {TaskType::FRAME_POSITION, TaskType::FRAME_POSE}) {
    SCOPED_TRACE(type == TaskType::FRAME_POSE ? "pose targets" : "position targets");
    auto robot = std::make_shared<RobotModel>(kDual);
    const int nv = robot->nv();
    KinematicsSolver solver(robot);
    solver.dt(dt);
    for (int i = 0; i < nv; ++i) solver.set_joint_velocity_limit(i, vmax);
    solver.set_acceleration_limits(Eigen::VectorXd::Constant(nv, amax));
    solver.enable_acceleration_limits(true);
    solver.configure_collision_constraint(0.02, {}, {}, true, 8);
    solver.add_frame_task("left", "l_tcp", type);
    solver.add_frame_task("right", "r_tcp", type);
    Eigen::VectorXd q = robot->neutral_configuration();
    q << 0.1, -0.3, 0.2, 0.1, 0.8, 0.0, 0.3, 0.0, -0.3, -0.2, -0.1, 0.8, 0.0, 0.3, 0.0;
    robot->update_kinematics(q);
    const Eigen::Matrix4d left = robot->get_frame_pose("l_tcp").toHomogeneousMatrix();
    const Eigen::Matrix4d right = robot->get_frame_pose("r_tcp").toHomogeneousMatrix();
    Eigen::VectorXd velocity = Eigen::VectorXd::Zero(nv);
    int successes = 0;
    // The grippers swap sides every 8 s.
    for (int step = 0; step < 1600; ++step) {
      const bool swapped = (step / 800) % 2 == 0;
      PositionStepOptions options;
      options.current_joint_velocity = velocity;
      const std::vector<TaskTarget> targets = {{"left", swapped ? right : left, 5.0, 5.0},
                                               {"right", swapped ? left : right, 5.0, 5.0}};
      const PositionIKResult r = solver.solve_position_step(q, targets, options);
      ASSERT_EQ(r.q_solution.size(), q.size()) << r.status_message;
      const Eigen::VectorXd moved = robot->difference(q, r.q_solution) / dt;
      if (r.status == SolverStatus::SUCCESS) {
        ++successes;
        for (int i = 0; i < nv; ++i) {
          ASSERT_LE(std::abs(moved[i]), vmax + 1e-6) << "step " << step << " joint " << i << ": " << r.status_message;
          // Within the rows' tolerance, as in the random loops: a brake the outer limit re-solves
          // against the collision rows meets its window to the backend's tolerance.
          ASSERT_LE(std::abs(moved[i] - velocity[i]), amax * dt + 1e-6)
              << "step " << step << " joint " << i << " from " << velocity[i] << " to " << moved[i]
              << ": " << r.status_message;
        }
      }
      q = r.q_solution;
      velocity = moved;
    }
    // Swapped, the grippers run into each other within 1.5 s and stop at the collision floor; the
    // steps after that hold still (NO_PROGRESS). 400 counted the answers of a primary scale
    // collapsed by the acceleration window, which jittered against the other arm under SUCCESS.
    EXPECT_GT(successes, 100);
  }
}

}  // namespace
}  // namespace soravel
