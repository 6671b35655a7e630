// The velocity collision lift on the bundled dual arm, whose forearm spheres are its one
// collision pair: the forearms driven into each other at speed, in closed loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soravel/acceleration_solver.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel::test {
namespace {

const std::string kDual = std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf";
constexpr double kMinDistance = 0.02;

struct DualLift {
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kDual);
  AccelerationSolver solver{robot};
  KinematicsSolver kinematics{robot};
  AccelerationSolveOptions options;
  std::shared_ptr<FrameTask> left, right;

  explicit DualLift(double acceleration_limit) {
    robot->set_acceleration_limits(Eigen::VectorXd::Constant(robot->nv(), acceleration_limit));
    options.effort_constraints = EffortConstraintOptions{};
    options.apply_velocity_limits = false;
    kinematics.configure_collision_constraint(kMinDistance, {}, {}, true, 4);
    left = solver.add_frame_task("left", "l_forearm_link", TaskType::FRAME_POSITION);
    right = solver.add_frame_task("right", "r_forearm_link", TaskType::FRAME_POSITION);
    left->solve_mode = TaskSolveMode::MIN_ERROR;
    right->solve_mode = TaskSolveMode::MIN_ERROR;
    auto posture = solver.add_posture_task("posture", {});
    posture->solve_mode = TaskSolveMode::MIN_ERROR;
    AccelerationTaskReference ref;
    ref.proportional_gain = 100.0;
    ref.derivative_gain = 20.0;
    solver.set_task_reference("left", ref);
    solver.set_task_reference("right", ref);
    ref.proportional_gain = 4.0;
    ref.derivative_gain = 4.0;
    solver.set_task_reference("posture", ref);
  }
  double distance(const Eigen::VectorXd& q) {
    robot->update_kinematics(q);
    return robot->compute_min_collision_distance();
  }
};

// What a run saw: refusals (the loop stops at the first), cycles with lifted rows, the lowest
// distance along the accepted steps, the fastest joint velocity reached and the accepted steps
// that ended with a joint within 1 % of its range from a position limit.
struct RunStats {
  int refused = 0, with_rows = 0, near_joint_limit = 0;
  double lowest = std::numeric_limits<double>::infinity(), fastest = 0.0;
};

// A closed loop of `cycles` cycles from the neutral configuration at rest; aim(t) sets the tasks'
// targets. Every accepted step, sampled at 64 points by the model's own distance, stays above
// the floor (or, for a pair that started below it, no lower than it started), and meets the
// joint, acceleration and (when applied) velocity limits and the torque limits by rnea. The loop
// goes on from every accepted state, so a refusal is a dead end: it is reported and ends the run.
template <typename Aim>
RunStats run_loop(DualLift& l, double dt, Aim aim, int cycles = 2000) {
  VelocityCollisionLiftOptions lift;
  lift.validation_substeps = 8;
  Eigen::VectorXd q = l.robot->neutral_configuration();
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(l.robot->nv());
  const auto [lo, hi] = l.robot->get_joint_limits();
  const Eigen::VectorXd a_max = l.robot->get_acceleration_limits();
  const Eigen::VectorXd v_max = l.robot->get_velocity_limits();
  const Eigen::VectorXd tau_max = l.robot->get_effort_limits();
  RunStats stats;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    aim(cycle * dt);
    const AccelerationSolverResult r =
        l.solver.solve_with_velocity_collision(l.kinematics, q, dq, dt, l.options, lift);
    if (r.status != SolverStatus::SUCCESS) {
      ++stats.refused;
      ADD_FAILURE() << "cycle " << cycle << " |dq| " << dq.norm() << " distance " << l.distance(q)
                    << ": " << r.status_message;
      break;
    }
    EXPECT_TRUE(r.collision_endpoint_validated);
    stats.with_rows += r.collision_lift_row_pairs > 0;
    const double floor = std::min(kMinDistance, l.distance(q));
    for (int k = 1; k <= 64; ++k) {
      const double s = dt * k / 64.0;
      const double d = l.distance(l.robot->integrate(q, s * dq + 0.5 * s * s * r.joint_accelerations, 1.0));
      EXPECT_GE(d, floor - 1e-8) << "cycle " << cycle << " point " << k;
      stats.lowest = std::min(stats.lowest, d);
    }
    const Eigen::VectorXd tau = l.robot->rnea(q, dq, r.joint_accelerations);
    for (int i = 0; i < l.robot->nv(); ++i) {
      EXPECT_LE(std::abs(r.joint_accelerations[i]), a_max[i] + 1e-8) << "cycle " << cycle << " joint " << i;
      EXPECT_GE(r.q_solution[i], lo[i] - 1e-8) << "cycle " << cycle << " joint " << i;
      EXPECT_LE(r.q_solution[i], hi[i] + 1e-8) << "cycle " << cycle << " joint " << i;
      if (l.options.apply_velocity_limits) {
        EXPECT_LE(std::abs(r.joint_velocities_next[i]), v_max[i] + 1e-8) << "cycle " << cycle << " joint " << i;
      }
      EXPECT_LE(std::abs(tau[i]), tau_max[i] * (1.0 + 1e-9) + 1e-9) << "cycle " << cycle << " joint " << i;
    }
    stats.near_joint_limit += ((r.q_solution - lo).array() < 0.01 * (hi - lo).array()).any() ||
                              ((hi - r.q_solution).array() < 0.01 * (hi - lo).array()).any();
    q = r.q_solution;
    dq = r.joint_velocities_next;
    stats.fastest = std::max(stats.fastest, dq.norm());
  }
  return stats;
}

// Both forearms pulled hard onto one point between them, then apart, once a second, with the
// joints' velocity limits off so that they meet at up to 12 rad/s: the approach brakes in time
// and no solve is refused, at rest or moving. (Before, the lifted rows had no braking envelope:
// a few cycles in, a step ended just above the floor closing faster than any braking could
// stop, and the next solve was infeasible.)
TEST(VelocityCollisionLiftDual, ForearmsDrivenTogetherBrakeInTimeAndNeverDeadEnd) {
  for (const double dt : {0.005, 0.001}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    DualLift l(15.0);
    l.options.apply_velocity_limits = false;
    const RunStats stats = run_loop(l, dt, [&](double t) {
      const bool together = static_cast<int>(t / 0.5) % 2 == 0;
      l.left->setTargetPosition(together ? Eigen::Vector3d(0.3, -0.05, 0.45) : Eigen::Vector3d(0.25, 0.25, 0.5));
      l.right->setTargetPosition(together ? Eigen::Vector3d(0.3, 0.05, 0.45) : Eigen::Vector3d(0.25, -0.25, 0.5));
    });
    std::cout << "dt " << dt << ": refused " << stats.refused << ", cycles with rows "
              << stats.with_rows << ", lowest distance " << stats.lowest << " m, fastest |dq| "
              << stats.fastest << "\n";
    EXPECT_EQ(stats.refused, 0);
    EXPECT_GT(stats.fastest, 5.0);
    EXPECT_LT(stats.lowest, kMinDistance + 0.005);  // the forearms did come to their floor
  }
}

// Random targets for both forearms in the space between the arms, new ones every 0.4 s, the
// joints' velocity limits on and off, 8 validated samples, draws 1 to 6: no COLLISION_VIOLATED
// and no other refusal either.
TEST(VelocityCollisionLiftDual, RandomTargetsNeverViolateOrDeadEnd) {
  for (const double dt : {0.005, 0.001}) {
    for (const bool velocity_limits : {true, false}) {
     for (const unsigned draw : {1u, 2u, 3u, 4u, 5u, 6u}) {
      SCOPED_TRACE("dt " + std::to_string(dt) + (velocity_limits ? ", velocity limits" : "") + ", draw " +
                   std::to_string(draw));
      DualLift l(15.0);
      l.options.apply_velocity_limits = velocity_limits;
      std::mt19937 rng(draw);
      std::uniform_real_distribution<double> x(0.15, 0.4), y(-0.15, 0.15), z(0.3, 0.6);
      int period = -1;
      const RunStats stats = run_loop(l, dt, [&](double t) {
        if (static_cast<int>(t / 0.4) == period) return;
        period = static_cast<int>(t / 0.4);
        l.left->setTargetPosition(Eigen::Vector3d(x(rng), y(rng), z(rng)));
        l.right->setTargetPosition(Eigen::Vector3d(x(rng), y(rng), z(rng)));
      });
      std::cout << "dt " << dt << (velocity_limits ? " (velocity limits)" : "") << ", draw " << draw
                << ": refused " << stats.refused << ", cycles with rows " << stats.with_rows
                << ", lowest distance " << stats.lowest << " m\n";
      EXPECT_EQ(stats.refused, 0);
     }
    }
  }
}

// Random targets anywhere in reach of each forearm, new ones every 0.4 s: the forearms come to
// their floor and the joints to their limits, and no solve from a state an accepted step made is
// refused. 10,000 cycles with the velocity limits on; and draw 8 at dt 0.05 with them off, where
// the joints reach 9 rad/s and the pair's inward drift outweighs all the joints give along its
// normal (before, a step ended 18 mm above the floor closing from where even every joint braking
// at its full limit crossed it, and cycle 523 was refused).
TEST(VelocityCollisionLiftDual, LongRandomLoopsNeverDeadEnd) {
  struct Case {
    double dt;
    unsigned draw;
    bool velocity_limits;
    int cycles;
  };
  for (const Case& c : {Case{0.001, 3, true, 10000}, Case{0.005, 3, true, 10000}, Case{0.05, 3, true, 10000},
                        Case{0.05, 8, false, 2000},
                        // At 10 rad/s the step's higher orders took the pair past its envelope.
                        Case{0.05, 54, false, 2000},
                        // The rows drawn where the step starts promised a next rate up to 0.3 m/s
                        // more outward than the step gave, the acceleration acting through the
                        // pair's row as it turned along the step: a step ended past the envelope
                        // (draw 132) or with the inward drift beyond all the joints give along
                        // the normal (draws 20 and 172), and a sample of the next was below the
                        // floor.
                        Case{0.05, 20, false, 2000}, Case{0.05, 132, false, 2000},
                        Case{0.05, 172, false, 2000}}) {
    SCOPED_TRACE("dt " + std::to_string(c.dt) + ", draw " + std::to_string(c.draw) +
                 (c.velocity_limits ? ", velocity limits" : ""));
    DualLift l(15.0);
    l.options.apply_velocity_limits = c.velocity_limits;
    std::mt19937 rng(c.draw);
    std::uniform_real_distribution<double> x(0.0, 0.5), y(-0.35, 0.35), z(0.2, 0.8);
    int period = -1;
    const RunStats stats = run_loop(
        l, c.dt,
        [&](double t) {
          if (static_cast<int>(t / 0.4) == period) return;
          period = static_cast<int>(t / 0.4);
          const Eigen::Vector3d left(x(rng), y(rng), z(rng));
          const Eigen::Vector3d right(x(rng), y(rng), z(rng));
          l.left->setTargetPosition(left);
          l.right->setTargetPosition(right);
        },
        c.cycles);
    std::cout << "dt " << c.dt << ", draw " << c.draw << ": refused " << stats.refused << ", cycles with rows "
              << stats.with_rows << ", near a joint limit " << stats.near_joint_limit << ", lowest distance "
              << stats.lowest << " m, fastest |dq| " << stats.fastest << "\n";
    EXPECT_EQ(stats.refused, 0);
    EXPECT_GT(stats.with_rows, c.cycles / 10);         // the pair was close enough for its rows
    EXPECT_GT(stats.near_joint_limit, c.cycles / 100);  // and the joints were driven to their limits
    EXPECT_LT(stats.lowest, kMinDistance + 0.01);       // and came near their floor
    if (!c.velocity_limits) {
      EXPECT_GT(stats.fastest, 8.0);
    }
  }
}

}  // namespace
}  // namespace soravel::test
