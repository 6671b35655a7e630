// Streaming example: the bundled 7-DoF arm's tool follows a target that moves on a circle, one
// solve_position_step call per 100 Hz control cycle, with the joint velocity and acceleration
// limits on. Every cycle's joint velocity is checked against both limits, and the tracking error
// is printed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "soravel/kinematics_solver.hpp"

namespace {

constexpr double kDt = 0.01;
constexpr double kRadius = 0.1;
constexpr double kPeriod = 4.0;  // seconds per turn: 0.157 m/s along the circle
constexpr int kCycles = 800;     // two turns
constexpr double kAcceleration = 8.0;  // rad/s^2 on every joint
constexpr double kPi = 3.14159265358979323846;

}  // namespace

int main() {
  const std::string path = std::string(SORAVEL_EXAMPLES_DIR) + "/robots/sora_arm7/sora_arm7.urdf";
  try {
    auto robot = std::make_shared<soravel::RobotModel>(path);
    soravel::KinematicsSolver solver(robot);
    solver.dt(kDt);
    solver.set_damping(1e-3);
    const int nv = robot->nv();
    solver.enable_velocity_limits(true);
    solver.enable_acceleration_limits(true);
    solver.set_acceleration_limits(Eigen::VectorXd::Constant(nv, kAcceleration));
    solver.add_frame_task("tool", "tool", soravel::TaskType::FRAME_POSITION);

    Eigen::VectorXd q(robot->nq());
    q << 0.0, 0.5, 0.0, 1.3, 0.0, 0.6, 0.0;
    robot->update_configuration(q);
    const Eigen::Vector3d start = robot->get_frame_pose("tool").translation();
    // The circle (in a horizontal plane) passes through the start point of the tool.
    const Eigen::Vector3d center = start - Eigen::Vector3d(kRadius, 0.0, 0.0);
    const auto target_at = [&](double t) {
      const double a = 2.0 * kPi * t / kPeriod;
      Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
      T.block<3, 1>(0, 3) = center + kRadius * Eigen::Vector3d(std::cos(a), std::sin(a), 0.0);
      return T;
    };

    const Eigen::VectorXd velocity_limits = robot->get_velocity_limits();
    soravel::PositionStepOptions options;
    // The commanded tool velocity is 20 times the error: the tool lags the target by about
    // speed / 20.
    options.position_gain = 20.0;
    Eigen::VectorXd v = Eigen::VectorXd::Zero(nv);
    double worst_velocity_ratio = 0.0, worst_acceleration_ratio = 0.0;
    int velocity_violations = 0, acceleration_violations = 0, failures = 0;
    double max_error = 0.0, sum_error = 0.0, total_us = 0.0;
    int tracked = 0;
    std::printf("position step circle: radius %.2f m, period %.1f s, %d cycles at %.0f Hz, "
                "acceleration limit %.1f rad/s^2\n",
                kRadius, kPeriod, kCycles, 1.0 / kDt, kAcceleration);
    for (int k = 1; k <= kCycles; ++k) {
      const Eigen::Matrix4d target = target_at(k * kDt);
      options.current_joint_velocity = v;
      const auto begin = std::chrono::steady_clock::now();
      const soravel::PositionIKResult r = solver.solve_position_step(q, target, "tool", options);
      total_us +=
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
      if (r.status != soravel::SolverStatus::SUCCESS || r.q_solution.size() != q.size()) ++failures;
      if (r.q_solution.size() != q.size()) break;
      const Eigen::VectorXd v_next = robot->difference(q, r.q_solution) / kDt;
      for (int i = 0; i < nv; ++i) {
        const double velocity_ratio = std::abs(v_next[i]) / velocity_limits[i];
        const double acceleration_ratio = std::abs(v_next[i] - v[i]) / (kAcceleration * kDt);
        worst_velocity_ratio = std::max(worst_velocity_ratio, velocity_ratio);
        worst_acceleration_ratio = std::max(worst_acceleration_ratio, acceleration_ratio);
        // A relative 1e-6 covers the rounding of the configuration difference.
        if (velocity_ratio > 1.0 + 1e-6) ++velocity_violations;
        if (acceleration_ratio > 1.0 + 1e-6) ++acceleration_violations;
      }
      q = r.q_solution;
      v = v_next;
      const double error = (r.achieved_pose.block<3, 1>(0, 3) - target.block<3, 1>(0, 3)).norm();
      // The first half second brings the tool up to the circle's speed.
      if (k * kDt >= 0.5) {
        max_error = std::max(max_error, error);
        sum_error += error;
        ++tracked;
      }
      if (k % 100 == 0)
        std::printf("  t %4.2f s  tracking error %.5f m  |dq| %.4f rad/s  %s\n", k * kDt, error,
                    v.norm(), r.status_message.empty() ? "ok" : r.status_message.c_str());
    }
    std::printf("  tracking error after 0.5 s: mean %.5f m, max %.5f m\n",
                tracked > 0 ? sum_error / tracked : 0.0, max_error);
    std::printf("  largest joint speed %.3f of its limit, largest joint acceleration %.3f of its "
                "limit\n",
                worst_velocity_ratio, worst_acceleration_ratio);
    std::printf("  velocity limit exceeded %d times, acceleration limit exceeded %d times, %d "
                "calls not SUCCESS\n",
                velocity_violations, acceleration_violations, failures);
    std::printf("  mean solve_position_step %.1f us\n", total_us / kCycles);
    if (velocity_violations > 0 || acceleration_violations > 0) {
      std::fprintf(stderr, "position_step_circle: a joint limit was exceeded\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "position_step_circle: %s\n", e.what());
    return 1;
  }
  return 0;
}
