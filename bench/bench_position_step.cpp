// Time per solve_position_step call while the bundled 7-DoF arm's tool follows a target moving on
// a circle (radius 0.1 m, 4 s per turn) at 100 Hz, with the joint velocity and acceleration
// limits on (8 rad/s^2): the run of examples/position_step_circle.cpp. Each iteration is one
// control cycle; the run restarts from its first cycle after two turns.
// Variants: position target (FRAME_POSITION) and pose target with a fixed orientation
// (FRAME_POSE).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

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

BENCHMARK(BM_PositionStepCirclePosition)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PositionStepCirclePose)->Unit(benchmark::kMicrosecond);

}  // namespace
