// The velocity solve with self-collision rows on the bundled arm and on panda, the acceleration
// step of panda with those rows lifted onto it, and the cost of one collision row on a row of
// sphere pairs (exact query, point Jacobians, bounds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "soravel/acceleration_solver.hpp"
#include "soravel/kinematics_solver.hpp"
#include "support/panda_self_collision.hpp"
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

// One acceleration step of panda under the velocity collision lift, 8 validated samples: the
// kinematics solver's self-collision rows (0.02 m, 6 at most) lifted onto the step, the solve,
// and the validation of the samples. The pair set, tasks and limits are those of the lift's
// closed-loop test; the states are the accepted steps of such a loop, from a clear start pulled
// toward a target on the arm's base, that carried lifted rows. (The fold above starts inside the
// minimum distance of pairs the arm cannot move apart within one step's acceleration: there the
// lifted rows are infeasible and no step is solved.)
void BM_SolveWithVelocityCollisionPanda(benchmark::State& state) {
  const std::string path = std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/panda.urdf";
  if (!std::ifstream(path)) {
    state.SkipWithError("panda: URDF not found");
    return;
  }
  constexpr double kMinDistance = 0.02;
  auto robot = std::make_shared<RobotModel>(path);
  std::mt19937 rng(44);
  soravel::test::exclude_panda_touching_pairs(*robot, kMinDistance, rng);
  const int nv = robot->nv();
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(nv, 20.0));
  soravel::AccelerationSolver solver(robot);
  KinematicsSolver kinematics(robot);
  kinematics.configure_collision_constraint(kMinDistance, {}, {}, true, 6);
  auto hand = solver.add_frame_task("hand", "panda_hand", soravel::TaskType::FRAME_POSITION);
  hand->solve_mode = soravel::TaskSolveMode::MIN_ERROR;
  hand->setTargetPosition(Eigen::Vector3d(0.05, 0.0, 0.25));
  solver.add_posture_task("posture", {})->solve_mode = soravel::TaskSolveMode::MIN_ERROR;
  soravel::AccelerationTaskReference ref;
  ref.proportional_gain = 25.0;
  ref.derivative_gain = 10.0;
  solver.set_task_reference("hand", ref);
  solver.set_task_reference("posture", ref);
  const soravel::AccelerationSolveOptions options;
  soravel::VelocityCollisionLiftOptions lift;
  lift.validation_substeps = 8;
  const double dt = 0.01;

  // A start 0.02 m clear of every floor, drawn within the inner 80 % of each joint's range.
  const auto [lower, upper] = robot->get_joint_limits();
  Eigen::VectorXd q(robot->nq());
  do {
    for (int i = 0; i < q.size(); ++i) {
      const double margin = 0.1 * (upper[i] - lower[i]);
      q[i] = std::uniform_real_distribution<double>(lower[i] + margin, upper[i] - margin)(rng);
    }
    robot->update_kinematics(q);
  } while (robot->compute_min_collision_distance() < kMinDistance + 0.02);
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(nv);
  std::vector<std::pair<Eigen::VectorXd, Eigen::VectorXd>> states;
  for (int cycle = 0; cycle < 100; ++cycle) {
    const auto r = solver.solve_with_velocity_collision(kinematics, q, dq, dt, options, lift);
    if (r.status != soravel::SolverStatus::SUCCESS) {
      dq.setZero();
      continue;
    }
    if (r.collision_lift_row_pairs > 0) states.emplace_back(q, dq);
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  if (states.empty()) {
    state.SkipWithError("the loop reached no state with lifted rows");
    return;
  }

  std::size_t i = 0, solves = 0, rows = 0, queries = 0;
  for (auto _ : state) {
    const auto& s = states[i++ % states.size()];
    const auto r = solver.solve_with_velocity_collision(kinematics, s.first, s.second, dt, options, lift);
    if (r.status != soravel::SolverStatus::SUCCESS || !r.collision_endpoint_validated) {
      state.SkipWithError(("lifted step refused: " + r.status_message).c_str());
      return;
    }
    benchmark::DoNotOptimize(r.joint_accelerations.data());
    ++solves;
    rows += r.collision_lift_row_pairs;
    queries += r.collision_validation_exact_queries;
  }
  const double n = static_cast<double>(std::max<std::size_t>(solves, 1));
  state.counters["states"] = static_cast<double>(states.size());
  state.counters["rows"] = static_cast<double>(rows) / n;
  // Exact distance queries of the validation per call (the seed's pairs and the samples' pairs
  // the sphere bound does not clear).
  state.counters["validation_exact_queries"] = static_cast<double>(queries) / n;
}
BENCHMARK(BM_SolveWithVelocityCollisionPanda)->Unit(benchmark::kMicrosecond);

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
