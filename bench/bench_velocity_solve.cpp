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

// A MIN_ERROR pose task pulling joints 1, 3 and 5 into their lower limits: the arm starts 0.01 rad
// above them and the tool's target is its pose with them 0.3 rad below, so that the level pins
// their box rows and the test of those pins runs every solve.
void BM_SolveVelocityArmMinErrorAtLimits(benchmark::State& state) {
  ArmProblem arm;
  const Eigen::VectorXd lower = arm.robot->get_joint_limits().first;
  Eigen::VectorXd q = arm.mid;
  Eigen::VectorXd beyond = arm.mid;
  for (int i : {1, 3, 5}) {
    q[i] = lower[i] + 0.01;
    beyond[i] = lower[i] - 0.3;
  }
  arm.robot->update_kinematics(beyond);
  const auto goal = arm.robot->get_frame_pose("tool");
  auto tool = std::dynamic_pointer_cast<soravel::FrameTask>(arm.solver.get_task("tool"));
  tool->setTargetPose(goal.translation(), goal.rotation());
  tool->solve_mode = soravel::TaskSolveMode::MIN_ERROR;
  run_solves(state, arm.solver, q);
}
BENCHMARK(BM_SolveVelocityArmMinErrorAtLimits);

// The free-base biped of the tests with a seven-joint gripper on each hand, its soles held by pose
// tasks and its centre of mass moved 5 cm to the side and 3 cm down, the fourteen gripper joints
// and both elbows resting on a limit: one closed loop of 300 cycles per iteration, the centre of
// mass level in SCALE (0) or MIN_ERROR (1) mode.
void BM_SolveVelocityBipedGrippersAtLimits(benchmark::State& state) {
  const std::string urdf =
      std::string(SORAVEL_SOURCE_DIR) + "/tests/data/kinematics/sora_biped_grippers.urdf";
  auto robot = std::make_shared<RobotModel>(urdf, true);
  Eigen::VectorXd start = robot->neutral_configuration();
  for (const char* side : {"l", "r"}) {
    const std::string s(side);
    start[robot->get_joint_config_index(s + "_hip_pitch")] = -0.25;
    start[robot->get_joint_config_index(s + "_knee")] = 0.5;
    start[robot->get_joint_config_index(s + "_ankle_pitch")] = -0.25;
  }
  double error = 0.0;
  for (auto _ : state) {
    KinematicsSolver solver(robot);
    solver.set_damping(1e-3);
    solver.dt(0.01);
    Eigen::VectorXd q = start;
    robot->update_kinematics(q);
    for (const char* sole : {"l_sole", "r_sole"}) {
      const auto pose = robot->get_frame_pose(sole);
      solver.add_frame_task(sole, sole, TaskType::FRAME_POSE)
          ->setTargetPose(pose.translation(), pose.rotation());
    }
    auto com = solver.add_com_task("com");
    com->setPriority(1);
    com->setWeight(10.0);
    if (state.range(0) != 0) com->solve_mode = soravel::TaskSolveMode::MIN_ERROR;
    const Eigen::Vector3d goal = robot->get_com_position() + Eigen::Vector3d(0.0, 0.05, -0.03);
    com->setTargetPosition(goal);
    for (int k = 0; k < 300; ++k) {
      const auto r = solver.solve_velocity(q);
      q = robot->integrate(q, r.joint_velocities, solver.dt());
      robot->update_kinematics(q);
    }
    error = (robot->get_com_position() - goal).norm();
  }
  state.counters["com_error_mm"] = 1e3 * error;
}
BENCHMARK(BM_SolveVelocityBipedGrippersAtLimits)
    ->ArgNames({"min_error"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The control loop: each cycle solves at the configuration the last step reached, with the
// non-worsening rows on (and off, for comparison). The arm starts at 30 % of its ranges and is
// sent back there every 400 cycles, so the loop keeps both moving and settled cycles. With
// at_limits joints 1, 3 and 5 start 0.01 rad above their lower limits and the posture pulls
// them below, so that the limit rows and the clamp near limits are in play.
void BM_SolveVelocityArmClosedLoop(benchmark::State& state) {
  ArmProblem arm;
  if (state.range(0) == 0) {
    soravel::SolverRuntimeConfig config = arm.solver.runtime_config();
    config.joint_limit_non_worsening_enabled = false;
    arm.solver.configure_runtime(config);
  }
  Eigen::VectorXd posture = arm.mid;
  Eigen::VectorXd start = arm.q;
  if (state.range(1) != 0) {
    const Eigen::VectorXd lower = arm.robot->get_joint_limits().first;
    for (int i : {1, 3, 5}) {
      start[i] = lower[i] + 0.01;
      posture[i] = lower[i] - 0.3;
    }
  }
  arm.solver.add_posture_task("posture")->setTargetConfiguration(posture);
  Eigen::VectorXd q = start;
  const double dt = arm.solver.dt();
  int cycle = 0;
  double saturated = 0.0;
  double scale = 0.0;
  for (auto _ : state) {
    if (++cycle % 400 == 0) q = start;
    const auto result = arm.solver.solve_velocity(q);
    if (result.joint_velocities.size() != q.size()) {
      state.SkipWithError(("solve failed: " + result.status_message).c_str());
      break;
    }
    q = arm.robot->integrate(q, result.joint_velocities, dt);
    saturated += static_cast<double>(result.saturated_joints.size());
    scale += result.task_scales.empty() ? 0.0 : result.task_scales.front();
    benchmark::DoNotOptimize(q.data());
  }
  state.counters["saturated_joints"] = benchmark::Counter(saturated, benchmark::Counter::kAvgIterations);
  state.counters["first_scale"] = benchmark::Counter(scale, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SolveVelocityArmClosedLoop)
    ->ArgNames({"non_worsening", "at_limits"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1});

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
