// The velocity-level balance families on the free-base quadruped of the reference folder, its
// four feet as point contacts and the polygon of the feet (margin 0.1): the four row builders at
// the current kinematics, and one velocity solve with and without all four families.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "soravel/kinematics_solver.hpp"

namespace {

using soravel::KinematicsSolver;
using soravel::RobotModel;
using soravel::SolverStatus;

const std::string kQuadruped =
    std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf";
// The order goes around the body, so the polygon rows built from it trace the outline of the feet.
// Listing LF, RF, LH, RH instead would trace a shape that crosses itself.
const char* const kFeet[] = {"LF_FOOT", "RF_FOOT", "RH_FOOT", "LH_FOOT"};

struct Quadruped {
  // The robot is declared ahead of the solver because the solver's initializer uses it.
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kQuadruped, true);
  KinematicsSolver solver{robot};
  Eigen::VectorXd stance, q, dq0;
  Eigen::MatrixXd polygon = Eigen::MatrixXd(4, 2);

  Quadruped() {
    stance = robot->neutral_configuration();
    stance[2] = 0.5;
    for (const char* leg : {"LF", "RF", "LH", "RH"}) {
      // The second letter of the leg name tells front from hind. Front legs get 0.4 and -0.8, hind
      // legs -0.4 and 0.8, so the two pairs bend in mirrored directions.
      const double front = leg[1] == 'F' ? 1.0 : -1.0;
      stance[robot->get_joint_config_index(std::string(leg) + "_HFE")] = 0.4 * front;
      stance[robot->get_joint_config_index(std::string(leg) + "_KFE")] = -0.8 * front;
    }
    // The foot positions and the centre of mass below are read from the model, so it must be at
    // the stance first.
    robot->update_kinematics(stance);
    for (int i = 0; i < 4; ++i) {
      polygon.row(i) = robot->get_frame_pose(kFeet[i]).translation().head<2>().transpose();
      solver.add_contact_frame(kFeet[i], soravel::ContactType::POINT_CONTACT);
    }
    auto com = solver.add_com_task("com");
    com->setTargetPosition(robot->get_com_position() + Eigen::Vector3d(0.3, 0.1, 0.0));
    solver.add_posture_task("posture")->setTargetConfiguration(stance);
    solver.get_task("posture")->setPriority(5);
    q = stance;
    // Only the base translation changes, so the feet move with it while the polygon and the
    // targets stay where the stance put them. The solve therefore starts slightly off the stance.
    q.head<3>() += Eigen::Vector3d(0.005, -0.003, -0.01);
    dq0 = Eigen::VectorXd::Constant(robot->nv(), 0.01);
  }

  // Kept apart from the constructor so that the same quadruped can be solved with or without the
  // balance families.
  void configure_balance() {
    solver.configure_com_constraint(polygon, 0.1);
    solver.configure_capture_point_constraint(polygon, 0.1);
    solver.configure_velocity_zmp_constraint(polygon, 0.1, "world", 5.0);
    // Momentum is mass times velocity, so this bound corresponds to the centre of mass moving at
    // 0.05 m/s. A 30 kg robot would get 1.5.
    const double h = 0.05 * robot->get_total_mass();
    // The three lower and upper values pair with the three ones in the six-entry selection: the
    // two horizontal linear components and the last angular one.
    solver.configure_centroidal_momentum_bounds(
        Eigen::Vector3d(-h, -h, -0.5), Eigen::Vector3d(h, h, 0.5),
        (Eigen::VectorXd(6) << 1, 1, 0, 0, 0, 1).finished());
  }
};

// Must be called before a Quadruped is created, because its constructor loads this file. On false
// the benchmark is already marked as skipped and the caller only has to return.
bool exists(benchmark::State& state) {
  if (std::filesystem::exists(kQuadruped)) return true;
  state.SkipWithError(("reference robot not found: " + kQuadruped).c_str());
  return false;
}

void BM_BalanceRowsQuadruped(benchmark::State& state) {
  if (!exists(state)) return;
  Quadruped quadruped;
  quadruped.configure_balance();
  KinematicsSolver& solver = quadruped.solver;
  // Most of the row builders take no configuration and work from the model's state, which the
  // constructor left at the stance. This moves it to the shifted q.
  quadruped.robot->update_kinematics(quadruped.q);
  for (auto _ : state) {
    auto com = solver.compute_com_constraint();
    auto momentum = solver.compute_centroidal_momentum_bounds_constraint();
    auto capture = solver.compute_capture_point_constraint();
    auto zmp = solver.compute_velocity_zmp_constraint(quadruped.dq0);
    benchmark::DoNotOptimize(com->C.data());
    benchmark::DoNotOptimize(momentum->C.data());
    benchmark::DoNotOptimize(capture->C.data());
    benchmark::DoNotOptimize(zmp->C.data());
  }
}
BENCHMARK(BM_BalanceRowsQuadruped);

// Argument 1: with the four families; 0: the same problem without them.
void BM_SolveVelocityQuadrupedBalance(benchmark::State& state) {
  if (!exists(state)) return;
  Quadruped quadruped;
  if (state.range(0) != 0) quadruped.configure_balance();
  KinematicsSolver& solver = quadruped.solver;
  // An untimed solve checks once that the problem can be solved. The loop repeats it with the same
  // q and dq0.
  const auto first = solver.solve_velocity_with_state(quadruped.q, quadruped.dq0);
  if (first.status != SolverStatus::SUCCESS) {
    state.SkipWithError(("first solve did not succeed: " + first.status_message).c_str());
    return;
  }
  for (auto _ : state) {
    auto result = solver.solve_velocity_with_state(quadruped.q, quadruped.dq0);
    benchmark::DoNotOptimize(result.joint_velocities.data());
  }
}
// The two arguments differ only in configure_balance(), so the difference in time is what the four
// families add to a solve.
BENCHMARK(BM_SolveVelocityQuadrupedBalance)->Arg(0)->Arg(1);

}  // namespace
