// Time per solve_position_step call while the bundled 7-DoF arm's tool follows a target moving on
// a circle (radius 0.1 m, 4 s per turn) at 100 Hz, with the joint velocity and acceleration
// limits on (8 rad/s^2): the run of examples/position_step_circle.cpp. Each iteration is one
// control cycle; the run restarts from its first cycle after two turns.
// Variants: position target (FRAME_POSITION) and pose target with a fixed orientation
// (FRAME_POSE).
// The multi-target step on the bundled two-arm robot (torso yaw and two 7-joint arms), one call
// per 10 ms cycle: the run of examples/dual_arm_stream.cpp (a grasp held with a priority
// tolerance while both hands follow a circle, no acceleration limits), and the same grasp with a
// carried object whose target moves under acceleration limits of 10 rad/s^2 (priority rows,
// task metric projection and the outer limit in every call).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "soravel/kinematics_solver.hpp"

namespace {

using soravel::KinematicsSolver;
using soravel::RobotModel;

const std::string kArm =
    std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf";
constexpr double kDt = 0.01;
constexpr double kRadius = 0.1;
constexpr double kPeriod = 4.0;
constexpr int kCycles = 800;
constexpr double kPi = 3.14159265358979323846;

void follow_circle(benchmark::State& state, soravel::TaskType type) {
  auto robot = std::make_shared<RobotModel>(kArm);
  KinematicsSolver solver(robot);
  solver.dt(kDt);
  solver.set_damping(1e-3);
  const int nv = robot->nv();
  solver.enable_acceleration_limits(true);
  solver.set_acceleration_limits(Eigen::VectorXd::Constant(nv, 8.0));
  solver.add_frame_task("tool", "tool", type);

  Eigen::VectorXd q_start(robot->nq());
  q_start << 0.0, 0.5, 0.0, 1.3, 0.0, 0.6, 0.0;
  robot->update_configuration(q_start);
  const auto start_pose = robot->get_frame_pose("tool");
  const Eigen::Vector3d center = start_pose.translation() - Eigen::Vector3d(kRadius, 0.0, 0.0);
  soravel::PositionStepOptions options;
  options.position_gain = 20.0;
  options.orientation_gain = 20.0;

  Eigen::VectorXd q = q_start;
  Eigen::VectorXd v = Eigen::VectorXd::Zero(nv);
  int k = 0;
  int failures = 0;
  for (auto _ : state) {
    if (k == kCycles) {
      state.PauseTiming();
      k = 0;
      q = q_start;
      v.setZero();
      solver.set_previous_joint_velocities(v);
      state.ResumeTiming();
    }
    ++k;
    const double a = 2.0 * kPi * k * kDt / kPeriod;
    Eigen::Matrix4d target = start_pose.toHomogeneousMatrix();
    target.block<3, 1>(0, 3) = center + kRadius * Eigen::Vector3d(std::cos(a), std::sin(a), 0.0);
    options.current_joint_velocity = v;
    const soravel::PositionIKResult r = solver.solve_position_step(q, target, "tool", options);
    if (r.status != soravel::SolverStatus::SUCCESS) ++failures;
    v = robot->difference(q, r.q_solution) / kDt;
    q = r.q_solution;
    benchmark::DoNotOptimize(q.data());
  }
  state.counters["not_success"] = failures;
}

void BM_PositionStepCirclePosition(benchmark::State& state) {
  follow_circle(state, soravel::TaskType::FRAME_POSITION);
}
void BM_PositionStepCirclePose(benchmark::State& state) {
  follow_circle(state, soravel::TaskType::FRAME_POSE);
}

const std::string kDualArm =
    std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf";

Eigen::VectorXd dual_arm_start() {
  Eigen::VectorXd q(15);
  q << 0.1, 0.4, 0.2, -0.5, 0.9, 0.1, 0.3, 0.2, 0.4, -0.2, 0.5, 0.9, -0.1, 0.3, -0.2;
  return q;
}

Eigen::Matrix4d frame_pose(const RobotModel& robot, const std::string& frame) {
  return robot.get_frame_pose(frame).toHomogeneousMatrix();
}

// Runs `cycles` calls per pass; `targets_at(k)` gives cycle k's targets.
template <typename Targets>
void run_multi_target(benchmark::State& state, KinematicsSolver& solver, RobotModel& robot,
                      int cycles, Targets targets_at) {
  const Eigen::VectorXd q_start = dual_arm_start();
  soravel::PositionStepOptions options;
  options.dt = kDt;
  Eigen::VectorXd q = q_start;
  int k = 0;
  int failures = 0;
  for (auto _ : state) {
    if (k == cycles) {
      state.PauseTiming();
      k = 0;
      q = q_start;
      solver.set_previous_joint_velocities(Eigen::VectorXd::Zero(robot.nv()));
      state.ResumeTiming();
    }
    ++k;
    const soravel::PositionIKResult r = solver.solve_position_step(q, targets_at(k), options);
    if (r.status != soravel::SolverStatus::SUCCESS) ++failures;
    q = r.q_solution;
    benchmark::DoNotOptimize(q.data());
  }
  state.counters["not_success"] = failures;
}

void BM_MultiTargetStepDualArmCircle(benchmark::State& state) {
  auto robot = std::make_shared<RobotModel>(kDualArm);
  KinematicsSolver solver(robot);
  solver.dt(kDt);
  robot->update_configuration(dual_arm_start());
  const Eigen::Matrix4d left0 = frame_pose(*robot, "l_tcp");
  const Eigen::Matrix4d right0 = frame_pose(*robot, "r_tcp");
  const Eigen::Matrix4d grasp = left0.inverse() * right0;
  solver.add_relative_frame_task("grasp", "l_tcp", "r_tcp")->setPriority(0);
  solver.add_frame_task("left", "l_tcp", soravel::TaskType::FRAME_POSE)->setPriority(1);
  solver.add_frame_task("right", "r_tcp", soravel::TaskType::FRAME_POSE)->setPriority(1);
  run_multi_target(state, solver, *robot, 400, [&](int k) {
    const double phase = 2.0 * kPi * k * kDt / 2.0;
    const Eigen::Vector3d shift(0.0, 0.06 * std::sin(phase), 0.06 * (1.0 - std::cos(phase)));
    Eigen::Matrix4d left = left0, right = right0;
    left.block<3, 1>(0, 3) += shift;
    right.block<3, 1>(0, 3) += shift;
    std::vector<soravel::TaskTarget> targets{soravel::TaskTarget("grasp", grasp, 20.0, 20.0),
                                             soravel::TaskTarget("left", left, 20.0, 20.0),
                                             soravel::TaskTarget("right", right, 20.0, 20.0)};
    targets[0].priority_position_tolerance = 1e-3;
    targets[0].priority_orientation_tolerance = 1e-2;
    return targets;
  });
}

void BM_MultiTargetStepDualArmCarryAccelerationLimited(benchmark::State& state) {
  auto robot = std::make_shared<RobotModel>(kDualArm);
  KinematicsSolver solver(robot);
  solver.dt(kDt);
  solver.enable_acceleration_limits(true);
  solver.set_acceleration_limits(Eigen::VectorXd::Constant(robot->nv(), 10.0));
  solver.set_previous_joint_velocities(Eigen::VectorXd::Zero(robot->nv()));
  robot->update_configuration(dual_arm_start());
  const Eigen::Matrix4d grasp = frame_pose(*robot, "l_tcp").inverse() * frame_pose(*robot, "r_tcp");
  solver.add_relative_frame_task("grasp", "l_tcp", "r_tcp")->setPriority(0);
  auto object = solver.add_absolute_frame_task("object", "l_tcp", "r_tcp", 0.5);
  object->setPriority(1);
  object->update(*robot);
  Eigen::Matrix4d object0 = Eigen::Matrix4d::Identity();
  object0.block<3, 3>(0, 0) = object->getCurrentOrientation();
  object0.block<3, 1>(0, 3) = object->getCurrentPosition();
  run_multi_target(state, solver, *robot, 200, [&](int k) {
    const double s = 0.04 * std::sin(0.05 * k);
    Eigen::Matrix4d target = object0;
    target.block<3, 1>(0, 3) += Eigen::Vector3d(0.0, s, s);
    std::vector<soravel::TaskTarget> targets{soravel::TaskTarget("grasp", grasp, 20.0, 20.0),
                                             soravel::TaskTarget("object", target, 20.0, 20.0)};
    targets[0].priority_position_tolerance = 1e-3;
    targets[0].priority_orientation_tolerance = 1e-2;
    return targets;
  });
}

BENCHMARK(BM_PositionStepCirclePosition)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PositionStepCirclePose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiTargetStepDualArmCircle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiTargetStepDualArmCarryAccelerationLimited)->Unit(benchmark::kMicrosecond);

}  // namespace
