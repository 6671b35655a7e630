// Randomized solves with effort limits, joint locks and a point contact: every success meets its
// families by an independent computation, every other outcome is a status.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "acceleration_solve/fixtures.hpp"
#include "soravel/tasks.hpp"
#include "support/control_loops.hpp"
#include "support/reference.hpp"

namespace soravel {
namespace {

// Solves seeded random states and recomputes from the robot model what each success promises:
// torques by inverse dynamics for the effort limits, joint motion and frame acceleration for the
// locks and the contact. A state that is not solved does not fail a test as long as it comes with
// a message, so minimum counts at the end keep a solver that refuses everything from passing. One
// solver serves all states of a run, with its tasks retargeted before each solve. The step is
// shared by the solves and the checks, which divide by it to get the acceleration that stops a
// frame.
constexpr double kDt = 0.01;

// Counts states, not joints: successes and statuses add up to the states drawn, and saturated is
// the part of the successes with at least one torque at its limit.
struct EffortRun {
  int successes = 0;
  int saturated = 0;
  int statuses = 0;
};

// Random states within the limits, a far tool target pulled at gain 100 and a posture, effort at
// 30 to 50 % of the URDF's limits.
EffortRun run_effort(const std::string& urdf, const std::string& tool_frame, std::uint32_t seed) {
  auto robot = test::robot_with_acceleration_limits(urdf, 30.0);
  const int n = robot->nv();
  AccelerationSolver solver(robot);
  auto tool =
      test::add_pulled_frame_task(solver, "tool", tool_frame, TaskType::FRAME_POSITION, 100.0, 10.0);
  auto posture = solver.add_posture_task("posture", {});
  const auto [lo, hi] = robot->get_joint_limits();
  const Eigen::VectorXd urdf_effort = robot->get_effort_limits();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  EffortRun run;
  for (int k = 0; k < 500; ++k) {
    Eigen::VectorXd q(n);
    // Keeps each joint in the middle 80 % of its range: limits of -1 and 1 give draws from -0.8 to
    // 0.8.
    for (int i = 0; i < n; ++i) q[i] = lo[i] + (0.1 + 0.8 * unit(rng)) * (hi[i] - lo[i]);
    // Joints with a range below 0.4 get proportionally slower draws, as they have little room to
    // stop: a range of 0.04 scales the 0.3 down to 0.03.
    const Eigen::VectorXd dq = test::uniform(rng, n, -0.3, 0.3).cwiseProduct(
        Eigen::VectorXd::Constant(n, 1.0).cwiseMin((hi - lo) / 0.4));
    posture->setTargetConfiguration(q);
    tool->setTargetPosition(Eigen::Vector3d(test::uniform(rng, 3, -1.0, 1.0)).normalized() * 2.0);
    AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    EffortConstraintOptions effort;
    effort.limits_override = (0.3 + 0.2 * unit(rng)) * urdf_effort;
    options.effort_constraints = effort;
    AccelerationSolverResult r;
    EXPECT_NO_THROW(r = solver.solve(q, dq, kDt, options));
    if (r.status != SolverStatus::SUCCESS) {
      EXPECT_FALSE(r.status_message.empty());
      // A refused solve must not hand back an acceleration that a caller could apply by mistake.
      EXPECT_EQ(r.joint_accelerations.size(), 0);
      ++run.statuses;
      continue;
    }
    ++run.successes;
    const Eigen::VectorXd tau = robot->rnea(q, dq, r.joint_accelerations);
    const Eigen::VectorXd& limit = *effort.limits_override;
    bool at_limit = false;
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(std::abs(tau[i]), limit[i] + 1e-8) << "state " << k << " joint " << i;
      // A torque within 1e-6 below its limit counts as being at it, a wider band than the 1e-8
      // allowed above.
      at_limit = at_limit || std::abs(tau[i]) >= limit[i] - 1e-6;
    }
    // Checked in one direction only: each reported joint must be at its limit, but a joint at its
    // limit that goes unreported does not fail.
    for (const int i : r.saturated_effort_indices) {
      EXPECT_GE(std::abs(tau[i]), limit[i] - 1e-6) << "state " << k << " joint " << i;
    }
    if (at_limit) ++run.saturated;
  }
  return run;
}

// Both minimum counts refer to the 500 states of one run, and the fixed seed keeps the draws the
// same from run to run.
TEST(RandomizedFamilies, EffortLimitsHoldOnTheArmAndThePanda) {
  const struct {
    std::string urdf, tool;
  } robots[] = {{test::arm_urdf(), "tool"},
                {test::reference_robot_urdf("panda"), "panda_hand_tcp"}};
  for (const auto& robot : robots) {
    SCOPED_TRACE(robot.urdf);
    const EffortRun run = run_effort(robot.urdf, robot.tool, 17);
    // A quarter of the states hold a torque at its limit, or the run proves nothing.
    EXPECT_GE(run.saturated, 125) << run.successes << " successes, " << run.statuses << " statuses";
    EXPECT_GE(run.successes, 400);
  }
}

// The frame's world-aligned velocity along q(t) = q + t dq + t^2 ddq / 2, differentiated at t = 0.
Eigen::Vector3d contact_drift(RobotModel& robot, const std::string& frame, const Eigen::VectorXd& q,
                              const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq) {
  // Moves the shared model to the displaced state and leaves it there, so the Jacobian and bias at
  // q have to be read before the drift is computed.
  const auto velocity = [&](double t) {
    const Eigen::VectorXd vt = dq + t * ddq;
    robot.update_kinematics(robot.integrate(q, t * dq + 0.5 * t * t * ddq, 1.0), vt);
    return Eigen::Vector3d(
        (robot.get_frame_jacobian(frame, ReferenceFrame::LOCAL_WORLD_ALIGNED) * vt).head<3>());
  };
  // The error of the central difference falls with h squared, about 1e-10, while rounding in
  // velocities of order one, divided by 2h, stays near 1e-11.
  const double h = 1e-5;
  return (velocity(h) - velocity(-h)) / (2.0 * h);
}

TEST(RandomizedFamilies, LocksAndAPointContactHoldOverTheStep) {
  auto robot = test::limited_arm(200.0);
  const int n = robot->nv();
  AccelerationSolver solver(robot);
  auto posture = solver.add_posture_task("posture", {});
  AccelerationTaskReference reference;
  reference.proportional_gain = 50.0;
  solver.set_task_reference("posture", reference);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int successes = 0, locked = 0, eased = 0;
  for (int k = 0; k < 400; ++k) {
    const Eigen::VectorXd q = test::arm_home() + test::uniform(rng, n, -0.3, 0.3);
    const Eigen::VectorXd dq = test::uniform(rng, n, -0.3, 0.3);
    posture->setTargetConfiguration(q + test::uniform(rng, n, -0.5, 0.5));
    // Up to one joint per lock list, drawn without repetition, in any order.
    std::vector<int> joints(n);
    for (int i = 0; i < n; ++i) joints[i] = i;
    std::shuffle(joints.begin(), joints.end(), rng);
    AccelerationSolveOptions options;
    std::vector<int>* lists[] = {&options.zero_acceleration_joint_indices,
                                 &options.zero_next_velocity_joint_indices,
                                 &options.fixed_current_position_joint_indices};
    std::size_t next = 0;
    for (std::vector<int>* list : lists) {
      // The index advances only when a list takes a joint, so no joint lands in two lists and the
      // index ends as the number of locks. With joints 4, 0, 2 in front and only the first and
      // third list drawn, they get 4 and 0 and it ends at 2. The arm needs at least three joints
      // for this.
      if (unit(rng) < 0.6) list->push_back(joints[next++]);
    }
    const bool with_contact = unit(rng) < 0.7;
    if (with_contact) {
      ContactAccelerationConstraint contact;
      contact.source_id = "grip";
      contact.frame_name = "tool";
      contact.type = ContactType::POINT_CONTACT;
      options.contact_acceleration_constraints = {contact};
    }
    AccelerationSolverResult r;
    EXPECT_NO_THROW(r = solver.solve(q, dq, kDt, options));
    if (r.status != SolverStatus::SUCCESS) {
      EXPECT_FALSE(r.status_message.empty());
      continue;
    }
    ++successes;
    locked += static_cast<int>(next);
    const Eigen::VectorXd& ddq = r.joint_accelerations;
    for (const int i : options.zero_acceleration_joint_indices) EXPECT_LE(std::abs(ddq[i]), 1e-8);
    for (const int i : options.zero_next_velocity_joint_indices) {
      EXPECT_LE(std::abs(r.joint_velocities_next[i]), 1e-8);
    }
    for (const int i : options.fixed_current_position_joint_indices) {
      EXPECT_LE(std::abs(r.q_solution[i] - q[i]), 1e-8);
      // Holding the position over the step needs dq dt + ddq dt^2 / 2 = 0, so ddq = -2 dq / dt and
      // the velocity comes out reversed: 0.2 gives -40 and ends at 0.2 - 0.4 = -0.2.
      EXPECT_NEAR(r.joint_velocities_next[i], -dq[i], 1e-7);
    }
    if (with_contact) {
      // Puts the model back at this state, since the drift check of an earlier state left it
      // elsewhere.
      robot->update_kinematics(q, dq);
      const Eigen::MatrixXd J =
          robot->get_frame_jacobian("tool", ReferenceFrame::LOCAL_WORLD_ALIGNED);
      const Eigen::VectorXd bias =
          robot->get_frame_jacobian_bias("tool", ReferenceFrame::LOCAL_WORLD_ALIGNED);
      // The random state moves the held frame: the rows bring it to rest within the step. Where
      // no acceleration does so within the other rows (an affine row of that value refuses the
      // state), the frame's acceleration lies between coming to rest and keeping its velocity.
      const Eigen::Vector3d v = J.topRows(3) * dq;
      const Eigen::Vector3d a = J.topRows(3) * ddq + bias.head(3);
      // Rest at the end of the step means v + kDt a = 0: a frame moving at 0.02 needs an
      // acceleration of -2.
      if ((a + v / kDt).norm() > 1e-8) {
        ++eased;
        // Keeps the locks and swaps the contact for an equality at the stopping acceleration. If
        // that can be solved, the contact was eased without need.
        AccelerationSolveOptions exact = options;
        exact.contact_acceleration_constraints.clear();
        AffineAccelerationConstraint rest;
        rest.source_id = "grip";
        rest.coefficient_matrix = J.topRows(3);
        rest.affine_bias = bias.head(3);
        rest.lower_bounds = -v / kDt;
        rest.upper_bounds = rest.lower_bounds;
        exact.affine_constraints = {rest};
        EXPECT_EQ(solver.solve(q, dq, kDt, exact).status, SolverStatus::INFEASIBLE) << "state " << k;
        for (int i = 0; i < 3; ++i) {
          // The sign of v decides which end of the interval is zero: 0.02 allows -2 to 0, and
          // -0.02 allows 0 to 2.
          EXPECT_GE(a[i], std::min(-v[i] / kDt, 0.0) - 1e-8) << "state " << k << " axis " << i;
          EXPECT_LE(a[i], std::max(-v[i] / kDt, 0.0) + 1e-8) << "state " << k << " axis " << i;
        }
      }
      // Differentiating the motion itself would expose a wrong Jacobian bias, which the checks
      // above would take over unnoticed. The tolerance grows with the stopping acceleration, the
      // scale of the values compared.
      EXPECT_LE((contact_drift(*robot, "tool", q, dq, ddq) - a).norm(), 1e-6 * (1.0 + v.norm() / kDt))
          << "state " << k;
    }
  }
  EXPECT_GE(successes, 340);
  // Counts single locks over all successes, up to three per state, so that the lock checks cannot
  // pass for want of locks.
  EXPECT_GE(locked, 300);
  EXPECT_LE(eased, 10);  // 5 of the 393 successes
}

}  // namespace
}  // namespace soravel
