// One velocity solve (kinematics update included) under joint position, velocity and
// non-worsening limits: the bundled 7-DoF arm with a pose task, alone and with a posture task,
// and the free-base quadruped of the reference folder holding its four feet, its centre of mass
// and a posture at three priorities.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "soravel/kinematics_solver.hpp"

namespace {

using soravel::KinematicsSolver;
using soravel::RobotModel;
using soravel::SolverStatus;
using soravel::TaskType;

const std::string kArm =
    std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf";
const std::string kQuadruped =
    std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf";

void enable_non_worsening(KinematicsSolver& solver) {
  soravel::SolverRuntimeConfig config = solver.runtime_config();
  config.joint_limit_non_worsening_enabled = true;
  solver.configure_runtime(config);
}

// Times solve_velocity(q) once a first solve has shown that the problem solves.
void run_solves(benchmark::State& state, KinematicsSolver& solver, const Eigen::VectorXd& q) {
  const auto first = solver.solve_velocity(q);
  if (first.status != SolverStatus::SUCCESS) {
    state.SkipWithError(("first solve did not succeed: " + first.status_message).c_str());
    return;
  }
  for (auto _ : state) {
    auto result = solver.solve_velocity(q);
    benchmark::DoNotOptimize(result.joint_velocities.data());
  }
}

// The arm at 30 % of its joint ranges, its tool driven to the pose it has at mid-range.
struct ArmProblem {
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kArm);
  KinematicsSolver solver{robot};
  Eigen::VectorXd q, mid;
  ArmProblem() {
    enable_non_worsening(solver);
    const auto [lower, upper] = robot->get_joint_limits();
    q = lower + 0.3 * (upper - lower);
    mid = lower + 0.5 * (upper - lower);
    robot->update_kinematics(mid);
    const auto goal = robot->get_frame_pose("tool");
    auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSE);
    tool->setTargetPose(goal.translation(), goal.rotation());
  }
};

void BM_SolveVelocityArmPose(benchmark::State& state) {
  ArmProblem arm;
  run_solves(state, arm.solver, arm.q);
}
BENCHMARK(BM_SolveVelocityArmPose);

void BM_SolveVelocityArmPosePosture(benchmark::State& state) {
  ArmProblem arm;
  arm.solver.add_posture_task("posture")->setTargetConfiguration(arm.mid);
  run_solves(state, arm.solver, arm.q);
}
BENCHMARK(BM_SolveVelocityArmPosePosture);

// Standing: base 0.5 m up, hips straight, knees bent inward (front HFE +, hind HFE -). The
// feet are driven to where they stand in that stance, the centre of mass 2 cm ahead of it, the
// posture to the stance; the measured state has the base a little off, so that every level has
// an error to correct.
void BM_SolveVelocityQuadrupedStance(benchmark::State& state) {
  if (!std::filesystem::exists(kQuadruped)) {
    state.SkipWithError(("reference robot not found: " + kQuadruped).c_str());
    return;
  }
  auto robot = std::make_shared<RobotModel>(kQuadruped, true);
  KinematicsSolver solver(robot);
  enable_non_worsening(solver);

  Eigen::VectorXd stance = robot->neutral_configuration();
  stance[2] = 0.5;
  for (const char* leg : {"LF", "RF", "LH", "RH"}) {
    const double front = leg[1] == 'F' ? 1.0 : -1.0;
    stance[robot->get_joint_config_index(std::string(leg) + "_HFE")] = 0.4 * front;
    stance[robot->get_joint_config_index(std::string(leg) + "_KFE")] = -0.8 * front;
  }
  robot->update_kinematics(stance);

  for (const char* leg : {"LF", "RF", "LH", "RH"}) {
    const std::string foot = std::string(leg) + "_FOOT";
    auto task = solver.add_frame_task(foot, foot, TaskType::FRAME_POSITION);
    task->setTargetPosition(robot->get_frame_pose(foot).translation());
  }
  auto com = solver.add_com_task("com");
  com->setPriority(1);
  com->setTargetPosition(robot->get_com_position() + Eigen::Vector3d(0.02, 0.0, 0.0));
  solver.add_posture_task("posture")->setTargetConfiguration(stance);

  Eigen::VectorXd q = stance;
  q.head<3>() += Eigen::Vector3d(0.005, -0.003, -0.01);
  q.segment<4>(3) = Eigen::Quaterniond(Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitZ())).coeffs();
  run_solves(state, solver, q);
}
BENCHMARK(BM_SolveVelocityQuadrupedStance);

}  // namespace
