// Acceleration-level tracking: the bundled 7-DoF arm's tool follows a pose that moves on a circle,
// one AccelerationSolver::solve per 100 Hz control cycle. The pose task gets the circle's velocity
// and acceleration as feed-forward, a posture keeps the arm near its start at a lower priority, and
// the position, velocity and acceleration limits are on. The example integrates q and v from each
// result, prints the tracking error and how much of each limit was used, and fails when a cycle
// fails or a limit is exceeded.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"

namespace {

constexpr double kDt = 0.01;
constexpr double kRadius = 0.1;
constexpr double kPeriod = 4.0;  // seconds per turn: 0.157 m/s, 0.247 m/s^2 along the circle
constexpr int kCycles = 800;     // two turns
constexpr double kAcceleration = 8.0;  // rad/s^2 on every joint
constexpr double kPi = 3.14159265358979323846;
constexpr double kSlack = 1e-9;  // rounding allowed on a limit ratio

}  // namespace

int main() {
  const std::string path = std::string(SORAVEL_EXAMPLES_DIR) + "/robots/sora_arm7/sora_arm7.urdf";
  try {
    auto robot = std::make_shared<soravel::RobotModel>(path);
    const int nv = robot->nv();
    robot->set_acceleration_limits(Eigen::VectorXd::Constant(nv, kAcceleration));
    soravel::AccelerationSolver solver(robot);
    auto tool = solver.add_frame_task("tool", "tool", soravel::TaskType::FRAME_POSE);
    auto posture = solver.add_posture_task("posture", {});  // priority 10: the freedom the tool leaves

    Eigen::VectorXd q(robot->nq());
    q << 0.0, 0.5, 0.0, 1.3, 0.0, 0.6, 0.0;
    Eigen::VectorXd v = Eigen::VectorXd::Zero(nv);
    posture->setTargetConfiguration(q);
    robot->update_configuration(q);
    const soravel::SE3 start = robot->get_frame_pose("tool");
    // The circle (in a horizontal plane) passes through the start point of the tool.
    const Eigen::Vector3d center = start.translation() - Eigen::Vector3d(kRadius, 0.0, 0.0);
    const double w = 2.0 * kPi / kPeriod;

    // Critically damped tracking at 10 rad/s on top of the feed-forward.
    soravel::AccelerationTaskReference reference;
    reference.proportional_gain = 100.0;
    reference.derivative_gain = 20.0;
    reference.desired_velocity = Eigen::VectorXd::Zero(6);
    reference.desired_acceleration = Eigen::VectorXd::Zero(6);

    const Eigen::VectorXd v_max = robot->get_velocity_limits();
    const auto limits = robot->get_joint_limits();
    soravel::AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    double worst_acceleration = 0.0, worst_velocity = 0.0, worst_position = 0.0;
    double max_error = 0.0, sum_error = 0.0, total_us = 0.0;
    int failures = 0, tracked = 0;
    std::printf("acceleration circle: radius %.2f m, period %.1f s, %d cycles at %.0f Hz, "
                "acceleration limit %.1f rad/s^2\n",
                kRadius, kPeriod, kCycles, 1.0 / kDt, kAcceleration);
    const auto on_circle = [&](double t) {
      return Eigen::Vector3d(std::cos(w * t), std::sin(w * t), 0.0);
    };
    for (int k = 1; k <= kCycles; ++k) {
      // The reference of the state at the start of the step; the step ends at t = k dt.
      const double t = (k - 1) * kDt;
      const Eigen::Vector3d radial = on_circle(t);
      const Eigen::Vector3d tangent(-radial.y(), radial.x(), 0.0);
      tool->setTargetPose(center + kRadius * radial, start.rotation());
      reference.desired_velocity.head(3) = kRadius * w * tangent;
      reference.desired_acceleration.head(3) = -kRadius * w * w * radial;
      solver.set_task_reference("tool", reference);

      const auto begin = std::chrono::steady_clock::now();
      const soravel::AccelerationSolverResult r = solver.solve(q, v, kDt, options);
      total_us +=
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
      if (r.status != soravel::SolverStatus::SUCCESS) {
        std::printf("cycle %d failed: %s\n", k, r.status_message.c_str());
        ++failures;
        break;
      }
      for (int i = 0; i < nv; ++i) {
        const double mid = 0.5 * (limits.first[i] + limits.second[i]);
        const double half = 0.5 * (limits.second[i] - limits.first[i]);
        worst_acceleration = std::max(worst_acceleration, std::abs(r.joint_accelerations[i]) / kAcceleration);
        worst_velocity = std::max(worst_velocity, std::abs(r.joint_velocities_next[i]) / v_max[i]);
        worst_position = std::max(worst_position, std::abs(r.q_solution[i] - mid) / half);
      }
      q = r.q_solution;
      v = r.joint_velocities_next;
      robot->update_configuration(q);
      const double error =
          (robot->get_frame_pose("tool").translation() - (center + kRadius * on_circle(k * kDt))).norm();
      if (k * kDt >= 0.5) {  // after the start-up transient
        max_error = std::max(max_error, error);
        sum_error += error;
        ++tracked;
      }
    }
    std::printf("tracking error after 0.5 s: mean %.2e m, max %.2e m\n",
                tracked ? sum_error / tracked : 0.0, max_error);
    std::printf("largest |qdd|/a %.3f, |v|/v_max %.3f, position use %.3f\n", worst_acceleration,
                worst_velocity, worst_position);
    std::printf("solve time: mean %.1f us\n", total_us / kCycles);
    const bool ok = failures == 0 && worst_acceleration <= 1.0 + kSlack &&
                    worst_velocity <= 1.0 + kSlack && worst_position <= 1.0 + kSlack;
    std::printf("%s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "acceleration circle: %s\n", e.what());
    return 1;
  }
}
