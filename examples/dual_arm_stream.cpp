// Streaming dual-arm example: both hands of the bundled two-arm robot follow targets that move
// on a circle at 100 Hz, one position step per cycle. The grasp (the right hand's pose seen from
// the left hand) is the more important task and carries a priority tolerance, so the hands
// keep their relative pose while they move. Prints the tracking errors, the largest grasp drift
// and the largest joint-limit excess; exits with 1 when a limit was exceeded. With gain 20 the
// hands trail a target moving at v by about v / 20.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "soravel/kinematics_solver.hpp"

namespace {

Eigen::Matrix4d pose(const soravel::RobotModel& robot, const std::string& frame) {
  return robot.get_frame_pose(frame).toHomogeneousMatrix();
}

}  // namespace

int main() {
  try {
    using namespace soravel;
    const std::string urdf = std::string(SORAVEL_EXAMPLES_DIR) + "/robots/sora_dual/sora_dual.urdf";
    auto robot = std::make_shared<RobotModel>(urdf);
    KinematicsSolver solver(robot);
    const double dt = 0.01;
    solver.dt(dt);

    Eigen::VectorXd q(robot->nq());
    q << 0.1, 0.4, 0.2, -0.5, 0.9, 0.1, 0.3, 0.2, 0.4, -0.2, 0.5, 0.9, -0.1, 0.3, -0.2;
    robot->update_configuration(q);
    const Eigen::Matrix4d left0 = pose(*robot, "l_tcp");
    const Eigen::Matrix4d right0 = pose(*robot, "r_tcp");
    const Eigen::Matrix4d grasp = left0.inverse() * right0;

    auto hold = solver.add_relative_frame_task("grasp", "l_tcp", "r_tcp");
    auto left = solver.add_frame_task("left", "l_tcp", TaskType::FRAME_POSE);
    auto right = solver.add_frame_task("right", "r_tcp", TaskType::FRAME_POSE);
    hold->setPriority(0);
    left->setPriority(1);
    right->setPriority(1);

    PositionStepOptions options;
    options.dt = dt;
    const auto [lower, upper] = robot->get_joint_limits();
    const Eigen::VectorXd velocity_limits = robot->get_velocity_limits();

    const int cycles = 400;  // 4 s
    const double radius = 0.06;
    const double period = 2.0;
    double worst_grasp = 0.0;
    double worst_tracking = 0.0;
    double final_tracking = 0.0;
    double position_excess = 0.0;
    double velocity_excess = 0.0;
    int failed = 0;
    for (int k = 1; k <= cycles; ++k) {
      const double phase = 2.0 * M_PI * k * dt / period;
      // The same shift for both hands: the grasp stays valid along the whole path.
      const Eigen::Vector3d shift(0.0, radius * std::sin(phase), radius * (1.0 - std::cos(phase)));
      Eigen::Matrix4d left_target = left0;
      Eigen::Matrix4d right_target = right0;
      left_target.block<3, 1>(0, 3) += shift;
      right_target.block<3, 1>(0, 3) += shift;
      std::vector<TaskTarget> targets{TaskTarget("grasp", grasp, 20.0, 20.0),
                                      TaskTarget("left", left_target, 20.0, 20.0),
                                      TaskTarget("right", right_target, 20.0, 20.0)};
      targets[0].priority_position_tolerance = 1e-3;
      targets[0].priority_orientation_tolerance = 1e-2;
      const PositionIKResult r = solver.solve_position_step(q, targets, options);
      if (r.status != SolverStatus::SUCCESS && r.status != SolverStatus::NO_PROGRESS) ++failed;
      if (r.q_solution.size() != q.size()) {
        std::printf("cycle %d: %s\n", k, r.status_message.c_str());
        return 1;
      }
      const Eigen::VectorXd step = robot->difference(q, r.q_solution);
      q = r.q_solution;
      for (int i = 0; i < q.size(); ++i) {
        position_excess = std::max({position_excess, lower[i] - q[i], q[i] - upper[i]});
        velocity_excess = std::max(velocity_excess, std::abs(step[i]) / dt - velocity_limits[i]);
      }
      robot->update_configuration(q);
      const Eigen::Matrix4d now = pose(*robot, "l_tcp").inverse() * pose(*robot, "r_tcp");
      worst_grasp = std::max(worst_grasp, (now.block<3, 1>(0, 3) - grasp.block<3, 1>(0, 3)).norm());
      const double tracking =
          std::max((pose(*robot, "l_tcp").block<3, 1>(0, 3) - left_target.block<3, 1>(0, 3)).norm(),
                   (pose(*robot, "r_tcp").block<3, 1>(0, 3) - right_target.block<3, 1>(0, 3)).norm());
      if (k > 50) worst_tracking = std::max(worst_tracking, tracking);
      final_tracking = tracking;
    }
    std::printf("dual-arm stream: %d cycles at 100 Hz, circle radius %.2f m, period %.1f s\n",
                cycles, radius, period);
    std::printf("  hand tracking error after the first 0.5 s: max %.4f m, last %.4f m\n",
                worst_tracking, final_tracking);
    std::printf("  grasp drift (relative position): max %.6f m (tolerance 0.001 m)\n", worst_grasp);
    std::printf("  joint limit excess: position %.2e, velocity %.2e; failed steps: %d\n",
                std::max(position_excess, 0.0), std::max(velocity_excess, 0.0), failed);
    const bool limits_kept = position_excess <= 1e-9 && velocity_excess <= 1e-6;
    std::printf("  limits %s\n", limits_kept ? "kept" : "EXCEEDED");
    return limits_kept && failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dual_arm_stream: %s\n", e.what());
    return 1;
  }
}
