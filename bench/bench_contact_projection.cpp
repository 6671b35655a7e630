// The contact projector of one velocity solve: the free-base quadruped reference robot (nv 18)
// standing on four point contacts, and the bundled arm with its tool held rigidly. The quadruped
// comes from tests/data/reference.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "soravel/kinematics_solver.hpp"

namespace {

void run(benchmark::State& state, const std::string& path, bool floating_base,
         const std::vector<std::string>& contacts, soravel::ContactType type) {
  if (!std::ifstream(path)) {
    state.SkipWithError("URDF not found");
    return;
  }
  auto robot = std::make_shared<soravel::RobotModel>(path, floating_base);
  const auto [lower, upper] = robot->get_joint_limits();
  Eigen::VectorXd q = robot->neutral_configuration();
  // Bend the joints away from the neutral pose where both limits are finite.
  for (Eigen::Index i = floating_base ? 7 : 0; i < q.size(); ++i)
    if (std::isfinite(lower[i]) && std::isfinite(upper[i]) && upper[i] - lower[i] < 100.0)
      q[i] = lower[i] + 0.4 * (upper[i] - lower[i]);
  robot->update_kinematics(q);
  soravel::KinematicsSolver solver(robot);
  solver.configure_contact_frames(contacts, type);
  for (auto _ : state) {
    // A new configuration each cycle drops the model's Jacobian cache, as in a solve.
    robot->update_kinematics(q);
    Eigen::MatrixXd P = solver.compute_contact_projector();
    benchmark::DoNotOptimize(P.data());
  }
}

void BM_ContactProjectorQuadrupedFourFeet(benchmark::State& state) {
  run(state, std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf", true,
      {"LF_FOOT", "RF_FOOT", "LH_FOOT", "RH_FOOT"}, soravel::ContactType::POINT_CONTACT);
}
BENCHMARK(BM_ContactProjectorQuadrupedFourFeet);

void BM_ContactProjectorArmRigidTool(benchmark::State& state) {
  run(state, std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf", false,
      {"tool"}, soravel::ContactType::RIGID_CONTACT);
}
BENCHMARK(BM_ContactProjectorArmRigidTool);

// The kinematics update alone, to subtract from the figures above.
void BM_QuadrupedKinematicsUpdate(benchmark::State& state) {
  const std::string path = std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf";
  if (!std::ifstream(path)) {
    state.SkipWithError("URDF not found");
    return;
  }
  auto robot = std::make_shared<soravel::RobotModel>(path, true);
  const Eigen::VectorXd q = robot->neutral_configuration();
  for (auto _ : state) robot->update_kinematics(q);
}
BENCHMARK(BM_QuadrupedKinematicsUpdate);

}  // namespace
