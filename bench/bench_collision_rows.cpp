// The velocity solve with self-collision rows on the bundled arm and on panda, and the cost of
// one collision row on a row of sphere pairs (exact query, point Jacobians, bounds). The lift of
// those rows onto the acceleration step has its own program (bench_velocity_collision_lift).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "support/temporary_files.hpp"

namespace {

using soravel::KinematicsSolver;
using soravel::RobotModel;

// Pairs within `reach` at a few sampled configurations every time: neighbouring links.
void exclude_always_touching(RobotModel& robot, double reach) {
  const auto names = robot.get_collision_pair_names();
  std::vector<bool> touching(names.size(), true);
  const auto [lower, upper] = robot.get_joint_limits();
  for (int k = 0; k < 8; ++k) {
    Eigen::VectorXd q = robot.neutral_configuration();
    for (int i = 0; i < robot.nq(); ++i)
      q[i] = lower[i] + (upper[i] - lower[i]) * ((k * 7 + i * 3) % 11) / 10.0;
    robot.update_kinematics(k == 0 ? robot.neutral_configuration() : q);
    const std::vector<double> d = robot.compute_collision_distances();
    for (std::size_t i = 0; i < d.size(); ++i) touching[i] = touching[i] && d[i] <= reach;
  }
  std::vector<std::pair<std::string, std::string>> excluded;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (touching[i]) excluded.push_back(names[i]);
  robot.apply_collision_exclusions(excluded);
}

// solve_velocity of a position task that folds the robot onto itself, on a slow drift between
// two configurations (a control loop never repeats a configuration exactly).
void SolveWithCollisionRows(benchmark::State& state, const std::string& path, const char* frame,
                            Eigen::VectorXd (*start)(const RobotModel&)) {
  if (!std::ifstream(path)) {
    state.SkipWithError("URDF not found");
    return;
  }
  auto robot = std::make_shared<RobotModel>(path);
  exclude_always_touching(*robot, 0.03);
  KinematicsSolver solver(robot);
  solver.set_damping(1e-3);
  solver.configure_collision_constraint(0.03, {}, {}, true, 8);
  const Eigen::VectorXd q0 = start(*robot);
  robot->update_kinematics(q0);
  auto task = solver.add_frame_task("tool", frame, soravel::TaskType::FRAME_POSITION);
  task->setTargetPosition(Eigen::Vector3d(0.12, 0.0, 0.08));
  Eigen::VectorXd q1 = q0;
  q1.array() += 0.02;
  std::size_t i = 0, rows = 0, solves = 0, queries = 0;
  for (auto _ : state) {
    const Eigen::VectorXd q = q0 + (q1 - q0) * static_cast<double>(i % 32) / 32.0;
    ++i;
    robot->update_kinematics(q);
    const soravel::VelocitySolverResult r = solver.solve_velocity(q);
    benchmark::DoNotOptimize(r.joint_velocities.data());
    rows += solver.get_last_collision_debug_list().size();
    queries += r.collision_exact_distance_queries;
    ++solves;
  }
  state.counters["rows"] = benchmark::Counter(static_cast<double>(rows) / std::max<std::size_t>(solves, 1));
  state.counters["exact_queries"] =
      benchmark::Counter(static_cast<double>(queries) / std::max<std::size_t>(solves, 1));
}

Eigen::VectorXd arm_fold(const RobotModel& robot) {
  Eigen::VectorXd q = robot.neutral_configuration();
  q[1] = 1.2;
  q[3] = 2.2;
  return q;
}

Eigen::VectorXd panda_fold(const RobotModel& robot) {
  Eigen::VectorXd q = robot.neutral_configuration();
  q[1] = 0.9;
  q[3] = -2.6;
  q[5] = 2.8;
  return q;
}

void BM_SolveVelocityArmCollision(benchmark::State& state) {
  SolveWithCollisionRows(state, std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf",
                         "tool", arm_fold);
}
BENCHMARK(BM_SolveVelocityArmCollision)->Unit(benchmark::kMicrosecond);

void BM_SolveVelocityPandaCollision(benchmark::State& state) {
  SolveWithCollisionRows(state, std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/panda.urdf",
                         "panda_hand", panda_fold);
}
BENCHMARK(BM_SolveVelocityPandaCollision)->Unit(benchmark::kMicrosecond);

// `count` spheres of radius 0.01 on prismatic joints along x, 5 cm apart (URDF text).
std::string sphere_row_urdf(int count) {
  std::ostringstream urdf;
  urdf << "<?xml version=\"1.0\"?>\n<robot name=\"row\">\n";
  const auto link = [&](const std::string& name) {
    urdf << "<link name=\"" << name << "\"><inertial><mass value=\"0.1\"/><inertia ixx=\"0.001\" "
         << "ixy=\"0\" ixz=\"0\" iyy=\"0.001\" iyz=\"0\" izz=\"0.001\"/></inertial><collision>"
         << "<geometry><sphere radius=\"0.01\"/></geometry></collision></link>\n";
  };
  link("l0");
  for (int k = 1; k < count; ++k) {
    link("l" + std::to_string(k));
    urdf << "<joint name=\"j" << k << "\" type=\"prismatic\"><parent link=\"l" << k - 1
         << "\"/><child link=\"l" << k << "\"/><origin xyz=\"0.05 0 0\"/><axis xyz=\"1 0 0\"/>"
         << "<limit lower=\"-1\" upper=\"1\" velocity=\"1\" effort=\"1\"/></joint>\n";
  }
  urdf << "</robot>\n";
  return urdf.str();
}

// One compute_collision_constraint with every near pair inside its floor (so every one keeps a
// row); the time per row covers the pair's exact query, its two point Jacobians and its bounds.
void BM_CollisionRowsPrimitivePairs(benchmark::State& state) {
  // A file of this run's own, checked and removed on every exit; the model is read at once.
  const soravel::test::TemporaryFile urdf("bench_sphere_row", ".urdf", sphere_row_urdf(12));
  auto robot = std::make_shared<RobotModel>(urdf.path());
  KinematicsSolver solver(robot);
  solver.configure_collision_constraint(0.2, {}, {}, false, 64);
  solver.set_proximity_gated_collision_activation_enabled(false);
  const Eigen::VectorXd q0 = Eigen::VectorXd::Zero(robot->nq());
  const Eigen::VectorXd q1 = Eigen::VectorXd::Constant(robot->nq(), 1e-4);
  std::size_t i = 0, rows = 0, calls = 0;
  for (auto _ : state) {
    robot->update_kinematics(i++ % 2 ? q1 : q0);  // never an exact repeat: no reuse
    const auto out = solver.compute_collision_constraint();
    rows += out ? static_cast<std::size_t>(out->C.rows()) : 0;
    ++calls;
  }
  const double per_call = static_cast<double>(rows) / std::max<std::size_t>(calls, 1);
  state.counters["rows"] = per_call;
  // Seconds per row (the whole call divided by its rows: an upper bound of one row's cost).
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(rows),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CollisionRowsPrimitivePairs)->Unit(benchmark::kMicrosecond);

}  // namespace
