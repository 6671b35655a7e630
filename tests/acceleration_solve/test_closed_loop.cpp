// Closed loop on the bundled arm: every accepted step is integrated and fed back as the next
// state, under random position and acceleration limits, with moving targets, cycles at rest and
// cycles at zero error. Limits are checked from the numbers, not from the result's flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "fixtures.hpp"
#include "soravel/differential.hpp"
#include "soravel/tasks.hpp"

using namespace soravel;

namespace {

constexpr double kDt = 0.01;
constexpr double kTol = 1e-8;

bool is_box_refusal(const std::string& m) {
  return m.find("braking envelope") != std::string::npos ||
         m.find("at the boundary") != std::string::npos ||
         m.find("current state is") != std::string::npos ||
         m.find("interval is empty") != std::string::npos;
}

}  // namespace

TEST(AccelerationClosedLoop, LimitsHoldAndThePoseLevelIgnoresThePosture) {
  auto robot = std::make_shared<RobotModel>(test::arm_urdf());
  const int n = robot->nv();
  const Eigen::VectorXd model_lo = robot->get_joint_limits().first;
  const Eigen::VectorXd model_hi = robot->get_joint_limits().second;
  const Eigen::VectorXd v_max = robot->get_velocity_limits();
  AccelerationSolver solver(robot);
  auto pose = solver.add_frame_task("pose", "tool", TaskType::FRAME_POSE);
  auto posture = solver.add_posture_task("posture", {});
  AccelerationTaskReference pose_reference;
  pose_reference.proportional_gain = 100.0;
  pose_reference.derivative_gain = 20.0;

  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int cycles = 0, successes = 0, priority_checks = 0, lean_cycles = 0, saturated_cycles = 0;
  double worst_priority = 0.0;
  while (cycles < 10000) {
    // An episode: limits shrunk around a random start, a random acceleration authority with
    // a dt <= v_max / 2, a circle for the tool and a posture target that may lie at a limit.
    Eigen::VectorXd q = test::arm_home() + test::uniform(rng, n, -0.4, 0.4);
    Eigen::VectorXd lo(n), hi(n), a(n);
    for (int i = 0; i < n; ++i) {
      lo[i] = std::max(model_lo[i], q[i] - 0.05 - unit(rng) * 0.6);
      hi[i] = std::min(model_hi[i], q[i] + 0.05 + unit(rng) * 0.6);
      a[i] = 0.5 + unit(rng) * (v_max[i] / (2.0 * kDt) - 0.5) * (unit(rng) < 0.5 ? 0.1 : 1.0);
    }
    robot->set_joint_limits(lo, hi);
    robot->set_acceleration_limits(a);
    Eigen::VectorXd dq = Eigen::VectorXd::Zero(n);
    robot->update_kinematics(q, dq);
    const SE3 start = robot->get_frame_pose("tool");
    const double radius = 0.02 + 0.1 * unit(rng);
    const double omega = 0.5 + 3.0 * unit(rng);
    const Eigen::Vector3d axis_x = Eigen::Vector3d(test::uniform(rng, 3, -1.0, 1.0)).normalized();
    const Eigen::Vector3d axis_y = axis_x.unitOrthogonal();
    posture->setTargetConfiguration(lo + (hi - lo).cwiseProduct(test::uniform(rng, n, 0.0, 1.0)));
    const int length = 200 + static_cast<int>(unit(rng) * 400);
    const bool rest_first = unit(rng) < 0.5;
    // The pose in MIN_ERROR, or in SCALE falling back to MIN_ERROR when no scale of its whole
    // direction fits the limits.
    const bool scale = unit(rng) < 0.5;
    pose->solve_mode = scale ? TaskSolveMode::SCALE : TaskSolveMode::MIN_ERROR;
    pose->allow_min_error_fallback = scale;
    for (int k = 0; k < length && cycles < 10000; ++k, ++cycles) {
      // At rest on the target at the start of half the episodes: zero error and zero velocity.
      const bool at_rest = rest_first && k < 5;
      const double t = at_rest ? 0.0 : (k + 1) * kDt;
      const double phase = omega * t;
      const Eigen::Vector3d offset =
          radius * (axis_x * (std::cos(phase) - 1.0) + axis_y * std::sin(phase));
      pose->setTargetPose(start.translation() + offset, start.rotation());
      Eigen::VectorXd v_des = Eigen::VectorXd::Zero(6), a_des = Eigen::VectorXd::Zero(6);
      if (!at_rest) {
        v_des.head(3) = radius * omega * (-axis_x * std::sin(phase) + axis_y * std::cos(phase));
        a_des.head(3) = -radius * omega * omega * (axis_x * std::cos(phase) + axis_y * std::sin(phase));
      }
      pose_reference.desired_velocity = v_des;
      pose_reference.desired_acceleration = a_des;
      solver.set_task_reference("pose", pose_reference);

      AccelerationSolveOptions options;
      options.collect_task_diagnostics = unit(rng) < 0.7;
      if (!options.collect_task_diagnostics) ++lean_cycles;
      posture->active = true;
      const AccelerationSolverResult r = solver.solve(q, dq, kDt, options);
      ASSERT_FALSE(is_box_refusal(r.status_message))
          << "cycle " << cycles << ": the state the solver made is refused: " << r.status_message;
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << cycles << ": " << r.status_message;
      ++successes;
      const Eigen::VectorXd ddq = r.joint_accelerations;
      const Eigen::VectorXd v_next = dq + kDt * ddq;
      const Eigen::VectorXd q_next = q + kDt * dq + 0.5 * kDt * kDt * ddq;
      for (int i = 0; i < n; ++i) {
        ASSERT_LE(std::abs(ddq[i]), a[i] + kTol) << "cycle " << cycles << " joint " << i;
        ASSERT_LE(std::abs(v_next[i]), v_max[i] + kTol) << "cycle " << cycles << " joint " << i;
        ASSERT_GE(q_next[i], lo[i] - kTol) << "cycle " << cycles << " joint " << i;
        ASSERT_LE(q_next[i], hi[i] + kTol) << "cycle " << cycles << " joint " << i;
      }
      ASSERT_LT((r.q_solution - q_next).norm(), 1e-12);
      if (!r.saturated_acceleration_indices.empty() || !r.saturated_position_indices.empty() ||
          !r.saturated_velocity_indices.empty()) {
        ++saturated_cycles;
      }

      // Strict priority: without the posture the pose level reaches the same acceleration.
      if (cycles % 3 == 0) {
        robot->update_kinematics(q, dq);
        pose->update(*robot);
        const auto diff = detail::evaluate_acceleration_task_differential(*pose, *robot, false);
        ASSERT_EQ(diff.status, 0);
        posture->active = false;
        const AccelerationSolverResult alone = solver.solve(q, dq, kDt, options);
        posture->active = true;
        ASSERT_EQ(alone.status, SolverStatus::SUCCESS) << alone.status_message;
        const Eigen::VectorXd with = diff.physical_jacobian * ddq;
        const Eigen::VectorXd without = diff.physical_jacobian * alone.joint_accelerations;
        const double gap = (with - without).norm() / (1.0 + without.norm());
        worst_priority = std::max(worst_priority, gap);
        EXPECT_LT(gap, 1e-6) << "cycle " << cycles;
        ++priority_checks;
      }
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
  }
  EXPECT_EQ(successes, 10000);
  EXPECT_GT(priority_checks, 3000);
  EXPECT_GT(lean_cycles, 1000);
  EXPECT_GT(saturated_cycles, 100);  // the limits were met, not avoided
  RecordProperty("worst_priority_gap", std::to_string(worst_priority));
}
