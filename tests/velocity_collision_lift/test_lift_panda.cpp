// The velocity collision lift in a closed loop on panda: self-collision rows of a kinematics
// solver bound every acceleration step toward random reachable targets, no configuration along
// an accepted step lies below the minimum distance, and no solve is refused: no step is
// COLLISION_VIOLATED and none leaves a state the next solve finds no answer from.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "soravel/acceleration_solver.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/rigid_body/geometry.hpp"
#include "support/panda_self_collision.hpp"
#include "support/reference.hpp"

namespace soravel::test {
namespace {

constexpr double kMinDistance = 0.02;

TEST(VelocityCollisionLiftPanda, FiveHundredCyclesStayAboveTheMinimumDistance) {
  // Draw 2 ended COLLISION_VIOLATED (a mesh pair's next rate more inward than its rows allowed,
  // step after step) and, once that was mended, in a dead end (two pairs past their envelopes
  // asking for braking the joints could not give together). Of draws 1 to 20, 4, 10, 12, 16 and
  // 20 then ended COLLISION_VIOLATED from a state a SUCCESS had left: a finger at its velocity
  // limit counted on for braking, far pairs' demands easing every envelope at once, and a mesh
  // pair's other features coming in at the speed its surfaces slid past each other. At dt 0.005
  // and 0.02 draws 39, 12, 17 and 37 then ended COLLISION_VIOLATED where a pair closing at up
  // to 0.3 m/s had its aim raised only for the square of the rate its other features came in
  // with (a few cycles each: the run stops short after the state that failed).
  struct Run {
    unsigned draw;
    double dt;
    int cycles;
  };
  std::vector<Run> runs = {{46u, 0.01, 500}, {39u, 0.005, 400}, {12u, 0.02, 100},
                           {17u, 0.02, 110}, {37u, 0.02, 110}};
  for (unsigned draw = 1; draw <= 20; ++draw) runs.push_back({draw, 0.01, 500});
  for (const Run& run : runs) {
  const unsigned seed = run.draw;
  const double dt = run.dt;
  const int cycles = run.cycles;
  SCOPED_TRACE("draw " + std::to_string(seed) + ", dt " + std::to_string(dt));
  std::mt19937 rng(seed);
  auto robot = std::make_shared<RobotModel>(reference_robot_urdf("panda"));
  exclude_panda_touching_pairs(*robot, kMinDistance, rng);
  ASSERT_GT(robot->get_collision_pair_names().size(), 10u);
  const int nv = robot->nv();
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(nv, 20.0));
  const auto [lower, upper] = robot->get_joint_limits();
  const auto draw = [&]() {
    Eigen::VectorXd q(robot->nq());
    for (int i = 0; i < q.size(); ++i) {
      const double margin = 0.1 * (upper[i] - lower[i]);
      q[i] = std::uniform_real_distribution<double>(lower[i] + margin, upper[i] - margin)(rng);
    }
    return q;
  };
  const auto smallest = [&](const Eigen::VectorXd& q) {
    robot->update_kinematics(q);
    return robot->compute_min_collision_distance();
  };

  AccelerationSolver solver(robot);
  KinematicsSolver kinematics(robot);
  kinematics.configure_collision_constraint(kMinDistance, {}, {}, true, 6);
  auto hand = solver.add_frame_task("hand", "panda_hand", TaskType::FRAME_POSITION);
  hand->solve_mode = TaskSolveMode::MIN_ERROR;
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  AccelerationTaskReference ref;
  ref.proportional_gain = 25.0;
  ref.derivative_gain = 10.0;
  solver.set_task_reference("hand", ref);
  solver.set_task_reference("posture", ref);
  AccelerationSolveOptions options;
  VelocityCollisionLiftOptions lift;
  lift.validation_substeps = 8;
  // Strict priority under the lifted rows and the joint limits: the hand alone, with its own
  // kinematics solver, reaches the hand acceleration the hand above the posture reaches.
  AccelerationSolver alone(robot);
  KinematicsSolver alone_kinematics(robot);
  alone_kinematics.configure_collision_constraint(kMinDistance, {}, {}, true, 6);
  auto alone_hand = alone.add_frame_task("hand", "panda_hand", TaskType::FRAME_POSITION);
  alone_hand->solve_mode = TaskSolveMode::MIN_ERROR;
  alone.set_task_reference("hand", ref);
  int priority_checks = 0;
  double worst_priority = 0.0;

  const std::vector<Eigen::Vector3d> body = {{0.05, 0.0, 0.25}, {0.0, 0.15, 0.45}, {0.1, -0.1, 0.6}};
  Eigen::VectorXd q;
  do q = draw(); while (smallest(q) < kMinDistance + 0.02);
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(nv);
  int accepted = 0, violated = 0, other = 0, lifted_rows = 0;
  double lowest = std::numeric_limits<double>::infinity();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    if (cycle % 50 == 0) {
      // Alternately a reachable target (the hand where a random clear configuration puts it)
      // and one on the arm's own base and shoulder, which the rows must hold the hand off.
      if (cycle % 100 == 0) {
        Eigen::VectorXd goal;
        do goal = draw(); while (smallest(goal) < kMinDistance);
        robot->update_kinematics(goal);
        const Eigen::Vector3d target = robot->get_frame_pose("panda_hand").translation();
        hand->setTargetPosition(target);
        alone_hand->setTargetPosition(target);
      } else {
        hand->setTargetPosition(body[static_cast<std::size_t>(cycle / 100) % body.size()]);
        alone_hand->setTargetPosition(body[static_cast<std::size_t>(cycle / 100) % body.size()]);
      }
    }
    const AccelerationSolverResult r = solver.solve_with_velocity_collision(kinematics, q, dq, dt,
                                                                           options, lift);
    ASSERT_TRUE(r.velocity_collision_lift_applied) << r.status_message;
    if (r.status != SolverStatus::SUCCESS) {
      EXPECT_FALSE(r.status_message.empty());
      EXPECT_EQ(r.joint_accelerations.size(), 0);
      (r.status == SolverStatus::COLLISION_VIOLATED ? violated : other) += 1;
      dq.setZero();  // no command this cycle: the arm is held where it is
      continue;
    }
    ++accepted;
    lifted_rows += r.collision_lift_row_pairs > 0;
    ASSERT_TRUE(r.collision_endpoint_validated);
    ASSERT_EQ(r.collision_validation_samples, 8u);
    if (cycle % 10 == 0) {
      const AccelerationSolverResult a =
          alone.solve_with_velocity_collision(alone_kinematics, q, dq, dt, options, lift);
      if (a.status == SolverStatus::SUCCESS) {
        robot->update_kinematics(q, dq);
        const Eigen::MatrixXd J =
            robot->get_frame_jacobian("panda_hand", ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows<3>();
        const Eigen::Vector3d with = J * r.joint_accelerations, without = J * a.joint_accelerations;
        const double gap = (with - without).norm() / (1.0 + without.norm());
        worst_priority = std::max(worst_priority, gap);
        EXPECT_LT(gap, 1e-6) << "cycle " << cycle;
        ++priority_checks;
      }
    }
    // 64 points along the step by the model's own distance query, on every pair that starts
    // within 0.1 m of its floor (no point of the arm moves 4 cm in a step at its velocity limits).
    robot->update_kinematics(q);
    const std::vector<double> start = robot->compute_collision_distances();
    const Eigen::VectorXd& ddq = r.joint_accelerations;
    for (int k = 1; k <= 64; ++k) {
      const double t = dt * k / 64.0;
      robot->update_kinematics(robot->integrate(q, t * dq + 0.5 * t * t * ddq, 1.0));
      rigid_body::update_geometry_placements(robot->model, robot->data, *robot->collision_model,
                                             *robot->collision_data);
      for (std::size_t i = 0; i < start.size(); ++i) {
        if (!(start[i] < kMinDistance + 0.1)) continue;
        const double d = rigid_body::compute_distance(*robot->collision_model, *robot->collision_data, i).min_distance;
        // A pair that starts inside its minimum distance may not get closer than it started.
        const double floor = std::min(kMinDistance, start[i]);
        EXPECT_GE(d, floor - 1e-5) << "cycle " << cycle << " point " << k << " pair " << i;
        lowest = std::min(lowest, d);
      }
    }
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  std::cout << "accepted " << accepted << ", COLLISION_VIOLATED " << violated << ", other "
            << other << ", cycles with lifted rows " << lifted_rows << ", lowest distance "
            << lowest << " m\n";
  EXPECT_EQ(violated, 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(accepted, cycles);
  EXPECT_GT(lifted_rows, cycles / 25);  // the run came near enough to the arm itself to be bounded
  std::cout << "strict priority: " << priority_checks << " checks, worst gap " << worst_priority << "\n";
  EXPECT_GT(priority_checks, cycles / 12);
  }
}

// The lift widens the kinematics solver's row selection for its own call only: a solver the lift
// uses answers its caller's velocity solves as a twin that never saw a lift does, at every
// state of a lifted approach (the same rows on the same pairs, the same velocities), and the
// lift's own rows keep the wider selection from call to call.
TEST(VelocityCollisionLiftPanda, LiftCallsLeaveTheCallersVelocitySolvesAsTheyWere) {
  std::mt19937 rng(46);
  auto robot = std::make_shared<RobotModel>(reference_robot_urdf("panda"));
  exclude_panda_touching_pairs(*robot, kMinDistance, rng);
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(robot->nv(), 20.0));
  AccelerationSolver solver(robot);
  KinematicsSolver used(robot), twin(robot);
  const Eigen::Vector3d target(0.05, 0.0, 0.25);  // on the arm's base: the rows hold the hand off
  for (KinematicsSolver* k : {&used, &twin}) {
    k->configure_collision_constraint(kMinDistance, {}, {}, true, 2);
    k->add_frame_task("hand", "panda_hand", TaskType::FRAME_POSITION)->setTargetPosition(target);
  }
  auto hand = solver.add_frame_task("hand", "panda_hand", TaskType::FRAME_POSITION);
  hand->solve_mode = TaskSolveMode::MIN_ERROR;
  hand->setTargetPosition(target);
  AccelerationTaskReference ref;
  ref.proportional_gain = 25.0;
  ref.derivative_gain = 10.0;
  solver.set_task_reference("hand", ref);
  VelocityCollisionLiftOptions lift;
  lift.validation_substeps = 4;

  // A clear start within the inner 80 % of each joint's range.
  const auto [lower, upper] = robot->get_joint_limits();
  Eigen::VectorXd q(robot->nq());
  do {
    for (int i = 0; i < q.size(); ++i) {
      const double margin = 0.1 * (upper[i] - lower[i]);
      q[i] = std::uniform_real_distribution<double>(lower[i] + margin, upper[i] - margin)(rng);
    }
    robot->update_kinematics(q);
  } while (robot->compute_min_collision_distance() < kMinDistance + 0.02);
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(robot->nv());
  std::size_t widest = 0;
  for (int cycle = 0; cycle < 40; ++cycle) {
    const AccelerationSolverResult r =
        solver.solve_with_velocity_collision(used, q, dq, 0.01, AccelerationSolveOptions{}, lift);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << cycle << ": " << r.status_message;
    widest = std::max<std::size_t>(widest, r.collision_lift_row_pairs);
    // Twice at this state and once half a step on: the last rows reused at the same
    // configuration, and hysteresis and candidates carried to the next.
    for (const Eigen::VectorXd& at : {q, q, robot->integrate(q, dq, 0.005)}) {
      robot->update_kinematics(at);
      const VelocitySolverResult a = used.solve_velocity(at);
      const auto rows_a = used.get_last_collision_debug_list();
      robot->update_kinematics(at);
      const VelocitySolverResult b = twin.solve_velocity(at);
      const auto rows_b = twin.get_last_collision_debug_list();
      ASSERT_EQ(a.status, b.status) << "cycle " << cycle;
      ASSERT_EQ(rows_a.size(), rows_b.size()) << "cycle " << cycle;
      for (std::size_t i = 0; i < rows_a.size(); ++i) {
        EXPECT_EQ(rows_a[i].object_a, rows_b[i].object_a) << "cycle " << cycle << " row " << i;
        EXPECT_EQ(rows_a[i].object_b, rows_b[i].object_b) << "cycle " << cycle << " row " << i;
        EXPECT_NEAR(rows_a[i].distance, rows_b[i].distance, 1e-9) << "cycle " << cycle << " row " << i;
      }
      ASSERT_EQ(a.joint_velocities.size(), b.joint_velocities.size());
      EXPECT_LE((a.joint_velocities - b.joint_velocities).cwiseAbs().maxCoeff(), 1e-9) << "cycle " << cycle;
    }
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  EXPECT_GT(widest, 2u);  // the lift's selection was wider than the callers' two rows
}

}  // namespace
}  // namespace soravel::test
