// One velocity solve of the bundled 7-DoF arm (kinematics update included) with a pose task
// under joint position, velocity and non-worsening limits.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "soravel/kinematics_solver.hpp"

namespace {

void BM_SolveVelocityArmPose(benchmark::State& state) {
  const std::string path =
      std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf";
  auto robot = std::make_shared<soravel::RobotModel>(path);
  soravel::KinematicsSolver solver(robot);
  soravel::SolverRuntimeConfig config = solver.runtime_config();
  config.joint_limit_non_worsening_enabled = true;
  solver.configure_runtime(config);
  const auto [lower, upper] = robot->get_joint_limits();
  const Eigen::VectorXd q = lower + 0.3 * (upper - lower);
  robot->update_kinematics(lower + 0.5 * (upper - lower));
  const auto goal = robot->get_frame_pose("tool");
  auto tool = solver.add_frame_task("tool", "tool", soravel::TaskType::FRAME_POSE);
  tool->setTargetPose(goal.translation(), goal.rotation());
  for (auto _ : state) {
    auto result = solver.solve_velocity(q);
    benchmark::DoNotOptimize(result.joint_velocities.data());
  }
}
BENCHMARK(BM_SolveVelocityArmPose);

}  // namespace
