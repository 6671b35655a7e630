// Closed-loop velocity solves on a real humanoid (romeo_laas_small, free base, 39 DoF): both feet
// held by pose tasks, the centre of mass and both hands tracking moving targets, a posture below;
// 1,000 cycles per iteration, each solve at the configuration the last step reached. Cases: the
// plain solve with the grippers mid-range or resting on their limits, and the collision-aware
// solve (0.02 m floor, 8 rows) on the same robot dressed with the dense collision geometry of the
// tests (humanoid_dense.urdf, 1,000+ pairs once neighbours and pairs touching at the start are
// excluded), with the plain solve of that robot beside it. Per-cycle counters: median_us, p99_us
// (wall clock), cpu_median_us, cpu_p99_us (this thread's processor time, for a loaded machine),
// exact_mean (exact distance queries a cycle). With SORAVEL_BENCH_DIGEST_FILE set every solve
// appends "<case> <cycle> <digest>" to that file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collision_loop_support.hpp"
#include "result_digest.hpp"
#include "soravel/kinematics_solver.hpp"

namespace {

using soravel::KinematicsSolver;
using soravel::RobotModel;
using soravel::SolverStatus;
using soravel::TaskType;
using soravel_bench::exclude_adjacent_pairs;
using soravel_bench::percentile;
using soravel_bench::thread_seconds;

constexpr int kCycles = 1000;

const std::string kRomeo =
    std::string(SORAVEL_SOURCE_DIR) + "/tests/data/robots/romeo_laas_small/romeo_laas_small.urdf";
const std::string kDense = std::string(SORAVEL_SOURCE_DIR) + "/tests/data/collision/humanoid_dense.urdf";

std::uint64_t digest(const soravel::VelocitySolverResult& r) {
  soravel_bench::Digest d;
  d.value(static_cast<int>(r.status));
  d.bytes(r.status_message.data(), r.status_message.size());
  d.vector(r.joint_velocities);
  d.list(r.saturated_joints);
  return d.h;
}

// Knees bent, arms a little out and forward, elbows bent: nothing touches at the start.
Eigen::VectorXd stance(const RobotModel& robot, bool grippers_at_limits) {
  Eigen::VectorXd q = robot.neutral_configuration();
  const auto set = [&](const std::string& joint, double value) { q[robot.get_joint_config_index(joint)] = value; };
  for (const char* side : {"L", "R"}) {
    const std::string s(side);
    const double out = s == "L" ? 1.0 : -1.0;
    set(s + "HipPitch_joint", -0.35);
    set(s + "KneePitch_joint", 0.7);
    set(s + "AnklePitch_joint", -0.35);
    set(s + "ShoulderPitch_joint", 1.1);
    set(s + "ShoulderYaw_joint", 0.25 * out);
    set(s + "ElbowRoll_joint", -0.9 * out);
  }
  const auto [lower, upper] = robot.get_joint_limits();
  for (const char* gripper : {"l_gripper_joint", "r_gripper_joint"}) {
    const int i = robot.get_joint_config_index(gripper);
    q[i] = grippers_at_limits ? lower[i] : 0.5 * (lower[i] + upper[i]);
  }
  return q;
}

struct Humanoid {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
  Eigen::VectorXd start;
  std::shared_ptr<soravel::FrameTask> left, right;
  std::shared_ptr<soravel::COMTask> com;
  Eigen::Vector3d l0, r0, c0;

  Humanoid(const std::string& urdf, bool grippers_at_limits, bool collision) {
    robot = std::make_shared<RobotModel>(urdf, true);
    start = stance(*robot, grippers_at_limits);
    if (collision) exclude_adjacent_pairs(*robot, start, 0.03);
    solver = std::make_unique<KinematicsSolver>(robot);
    solver->set_damping(1e-3);
    solver->dt(0.01);
    if (collision) solver->configure_collision_constraint(0.02, {}, {}, true, 8);
    robot->update_kinematics(start);
    for (const char* foot : {"LLeg_effector", "RLeg_effector"}) {
      const auto pose = robot->get_frame_pose(foot);
      solver->add_frame_task(foot, foot, TaskType::FRAME_POSE)->setTargetPose(pose.translation(), pose.rotation());
    }
    com = solver->add_com_task("com");
    com->setPriority(1);
    left = solver->add_frame_task("left", "LArm_effector", TaskType::FRAME_POSITION);
    right = solver->add_frame_task("right", "RArm_effector", TaskType::FRAME_POSITION);
    left->setPriority(1);
    right->setPriority(1);
    auto posture = solver->add_posture_task("posture");
    posture->setTargetConfiguration(start);
    posture->setPriority(2);
    c0 = robot->get_com_position();
    l0 = robot->get_frame_pose("LArm_effector").translation();
    r0 = robot->get_frame_pose("RArm_effector").translation();
  }

  // The CoM sways over the feet; the hands circle in front of the body and, with `inward`, are
  // pulled in to meet in front of the chest and back out, folding the arms toward the torso.
  void move(int cycle, bool inward) {
    const double t = cycle * solver->dt();
    com->setTargetPosition(c0 + Eigen::Vector3d(0.01 * std::sin(0.9 * t), 0.03 * std::sin(0.6 * t), -0.02));
    const Eigen::Vector3d circle(0.0, 0.05 * std::cos(1.3 * t), 0.05 * std::sin(1.3 * t));
    if (!inward) {
      left->setTargetPosition(l0 + circle);
      right->setTargetPosition(r0 - circle);
      return;
    }
    const double s = 0.5 - 0.5 * std::cos(0.8 * t);
    const Eigen::Vector3d meet = 0.5 * (l0 + r0) + Eigen::Vector3d(-0.05, 0.0, 0.05);
    left->setTargetPosition((1.0 - s) * l0 + s * (meet + Eigen::Vector3d(0.0, 0.04, 0.0)) + 0.3 * circle);
    right->setTargetPosition((1.0 - s) * r0 + s * (meet - Eigen::Vector3d(0.0, 0.04, 0.0)) - 0.3 * circle);
  }
};

void closed_loop(benchmark::State& state, const char* name, Humanoid& h, bool inward) {
  std::vector<double> times, cpu, queries;
  int successes = 0;
  for (auto _ : state) {
    times.clear();
    cpu.clear();
    queries.clear();
    successes = 0;
    Eigen::VectorXd q = h.start;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      h.move(cycle, inward);
      const double c0 = thread_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      const soravel::VelocitySolverResult r = h.solver->solve_velocity(q);
      const auto t1 = std::chrono::steady_clock::now();
      const double c1 = thread_seconds();
      soravel_bench::DigestFile::instance().line("%s %d", digest(r), name, cycle);
      if (r.joint_velocities.size() != h.robot->nv()) {
        state.SkipWithError(("solve failed: " + r.status_message).c_str());
        return;
      }
      times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      cpu.push_back(1e6 * (c1 - c0));
      queries.push_back(static_cast<double>(r.collision_exact_distance_queries));
      successes += r.status == SolverStatus::SUCCESS;
      q = h.robot->integrate(q, r.joint_velocities, h.solver->dt());
    }
  }
  double mean = 0.0;
  for (double x : queries) mean += x;
  state.counters["median_us"] = percentile(times, 0.5);
  state.counters["p99_us"] = percentile(times, 0.99);
  state.counters["cpu_median_us"] = percentile(cpu, 0.5);
  state.counters["cpu_p99_us"] = percentile(cpu, 0.99);
  state.counters["exact_mean"] = mean / std::max<std::size_t>(queries.size(), 1);
  state.counters["success"] = successes;
  state.counters["dof"] = h.robot->nv();
  if (h.robot->collision_model) state.counters["pairs"] = static_cast<double>(h.robot->collision_model->collision_pairs.size());
}

void BM_HumanoidVelocity(benchmark::State& state, const char* name, bool grippers_at_limits) {
  Humanoid h(kRomeo, grippers_at_limits, false);
  closed_loop(state, name, h, false);
}
BENCHMARK_CAPTURE(BM_HumanoidVelocity, grippers_mid, "plain_mid", false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HumanoidVelocity, grippers_at_limits, "plain_limits", true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The dense robot's loop with the arms folding in, without (the ratio's base) and with the
// collision rows.
void BM_HumanoidDenseVelocity(benchmark::State& state, const char* name, bool collision) {
  Humanoid h(kDense, false, collision);
  closed_loop(state, name, h, true);
}
BENCHMARK_CAPTURE(BM_HumanoidDenseVelocity, plain, "dense_plain", false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HumanoidDenseVelocity, collision, "dense_collision", true)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
