// Closed loop of the native collision constraint: four sliders, every pair selected, random
// joint targets from rest. Every accepted step keeps every pair above its floor at 64 points of
// the step, by the model's own distance; every refusal is a status with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"

namespace soravel {
namespace {

const std::string kSliders = std::string(SORAVEL_TEST_DATA_DIR) + "/model/four_sliders.urdf";

TEST(NativeCollisionRandomized, TwoThousandCyclesStayAboveEveryFloor) {
  auto robot = std::make_shared<RobotModel>(kSliders);
  AccelerationSolver solver(robot);
  solver.configure_collision_constraint(CollisionConstraintDefinition{}, {});
  ASSERT_EQ(solver.get_active_collision_pairs().size(), 14u);
  const double floor = solver.get_collision_min_distance();
  std::vector<std::shared_ptr<JointTask>> tasks;
  for (int j = 1; j <= 4; ++j) {
    const std::string name = "joint_" + std::to_string(j);
    tasks.push_back(solver.add_joint_task(name, "slider_" + std::to_string(j), 0.5));
    tasks.back()->solve_mode = TaskSolveMode::MIN_ERROR;
    AccelerationTaskReference ref;
    ref.proportional_gain = 25.0;
    ref.derivative_gain = 10.0;
    solver.set_task_reference(name, ref);
  }
  AccelerationSolveOptions options;
  options.acceleration_limits_override = Eigen::VectorXd::Constant(4, 10.0);

  std::mt19937 rng(39);
  std::uniform_real_distribution<double> target(0.0, 1.0);
  Eigen::VectorXd q = Eigen::VectorXd::Constant(4, 0.5), dq = Eigen::VectorXd::Zero(4);
  const double dt = 0.01;
  int accepted = 0, refused = 0, with_rows = 0;
  double lowest = std::numeric_limits<double>::infinity();
  for (int cycle = 0; cycle < 2000; ++cycle) {
    if (cycle % 100 == 0) {
      // Targets near 0 drive s1 into post_a and s4 toward post_b.
      for (auto& t : tasks) t->setTargetValue(target(rng) < 0.4 ? 0.0 : target(rng));
    }
    const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
    if (r.status != SolverStatus::SUCCESS) {
      ++refused;
      if (refused <= 3) std::cout << "cycle " << cycle << ": " << r.status_message << "\n";
      EXPECT_FALSE(r.status_message.empty()) << "cycle " << cycle;
      EXPECT_EQ(r.joint_accelerations.size(), 0) << "cycle " << cycle;
      continue;  // the controller keeps its state and goes on
    }
    ++accepted;
    ASSERT_TRUE(r.collision_step_certified && r.collision_endpoint_validated) << "cycle " << cycle;
    for (const auto& d : r.native_collision_diagnostics) with_rows += d.state_rate_shaping_active;
    const Eigen::VectorXd& ddq = r.joint_accelerations;
    for (int k = 1; k <= 64; ++k) {
      const double t = dt * k / 64.0;
      robot->update_kinematics(q + t * dq + 0.5 * t * t * ddq);
      for (const double d : robot->compute_collision_distances()) lowest = std::min(lowest, d - floor);
    }
    ASSERT_GE(lowest, -1e-9) << "cycle " << cycle;
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  std::cout << "accepted " << accepted << ", refused " << refused << ", pair rows " << with_rows
            << ", lowest clearance " << lowest << " m\n";
  EXPECT_GT(with_rows, 100);  // the run came near the posts often
  EXPECT_GT(accepted, 1900);
}

}  // namespace
}  // namespace soravel
