// The native collision constraint inside AccelerationSolver::solve: the rows prepared at the
// current state bound the step, the accepted step is certified against the next state, and
// refusals come back as statuses with the constraint's diagnostics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"

using soravel::AccelerationSolveOptions;
using soravel::AccelerationSolver;
using soravel::AccelerationSolverResult;
using soravel::AccelerationTaskReference;
using soravel::CollisionConstraintAccelerationPolicy;
using soravel::CollisionConstraintDefinition;
using soravel::CollisionConstraintOutsidePolicy;
using soravel::RobotModel;
using soravel::SolverStatus;

namespace {

const std::string kSliders = std::string(SORAVEL_TEST_DATA_DIR) + "/model/four_sliders.urdf";

CollisionConstraintDefinition only(const std::string& a, const std::string& b, double m = 0.05) {
  CollisionConstraintDefinition def;
  def.min_distance = m;
  def.include_pairs = {{a, b}};
  return def;
}

Eigen::VectorXd at(double q1, double q2 = 0.5, double q3 = 0.5, double q4 = 0.5) {
  return Eigen::Vector4d(q1, q2, q3, q4);
}

// Four sliders with PD joint tasks toward targets, a native collision constraint and an
// acceleration box of 100.
struct SliderSolve {
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kSliders);
  AccelerationSolver solver{robot};
  AccelerationSolveOptions options;

  SliderSolve(const CollisionConstraintDefinition& def,
              const CollisionConstraintAccelerationPolicy& policy = {}) {
    options.acceleration_limits_override = Eigen::VectorXd::Constant(4, 100.0);
    solver.configure_collision_constraint(def, policy);
  }
  void pull(int joint, double target) {
    const std::string name = "pull_" + std::to_string(joint);
    // MIN_ERROR: when a collision row forces braking, a scaled task has no feasible scale.
    solver.add_joint_task(name, "slider_" + std::to_string(joint), target)->solve_mode =
        soravel::TaskSolveMode::MIN_ERROR;
    AccelerationTaskReference ref;
    ref.proportional_gain = 50.0;
    ref.derivative_gain = 10.0;
    solver.set_task_reference(name, ref);
  }
  // Smallest signed distance minus floor over every pair and 64 points of the step, measured by
  // the model's own distance query.
  double lowest_clearance(const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                          const Eigen::VectorXd& ddq, double dt, double floor) {
    double lowest = std::numeric_limits<double>::infinity();
    for (int k = 1; k <= 64; ++k) {
      const double t = dt * k / 64.0;
      robot->update_kinematics(q + t * dq + 0.5 * t * t * ddq);
      for (const double d : robot->compute_collision_distances()) lowest = std::min(lowest, d - floor);
    }
    return lowest;
  }
};

TEST(NativeCollisionSolve, PullIntoAPostIsHeldAboveTheFloorAndEveryStepIsCertified) {
  SliderSolve s(only("post_a_0", "s1_0"));
  s.pull(1, 0.0);
  Eigen::VectorXd q = at(0.6), dq = Eigen::VectorXd::Zero(4);
  const double dt = 0.01;
  bool rows_seen = false;
  // The approach first accelerates inward as far as its rows allow, then brakes along its
  // envelope, whose rows ask for more braking at every step; each such step is certified.
  for (int step = 0; step < 400; ++step) {
    const AccelerationSolverResult r = s.solver.solve(q, dq, dt, s.options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "step " << step << ": " << r.status_message;
    EXPECT_TRUE(r.native_collision_constraint_applied);
    EXPECT_TRUE(r.collision_endpoint_validated && r.collision_step_certified);
    ASSERT_EQ(r.native_collision_diagnostics.size(), 1u);
    EXPECT_GE(r.native_collision_pair_evaluations, 2u);
    EXPECT_GE(r.native_collision_certified_intervals, 1u);
    rows_seen = rows_seen || r.native_collision_diagnostics[0].state_rate_shaping_active;
    EXPECT_GE(r.native_collision_diagnostics[0].lowest_path_signed_distance_lower_bound, 0.05 - 1e-9);
    // Only s1 near post_a matters here; the other pairs are far.
    EXPECT_GE(s.lowest_clearance(q, dq, r.joint_accelerations, dt, 0.05), -1e-9) << "step " << step;
    ASSERT_TRUE(r.q_solution.allFinite());
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  EXPECT_TRUE(rows_seen);
  // Held back at the post: the task toward x = 0 is not met, s1 comes to rest at the floor.
  const double clearance = q[0] - 0.2501 - 0.05;
  EXPECT_GE(clearance, -1e-9);
  EXPECT_LT(clearance, 1e-6);
  EXPECT_LT(std::abs(dq[0]), 1e-6);
}

TEST(NativeCollisionSolve, ASliderBrakingForItsLimitIsNotHeldBackByPairsItLeaves) {
  // s1 at 0.98 moving +0.6 m/s toward its limit 1.0, every pair selected: the far pairs s1 is
  // leaving (post_a among them) slow down as it brakes, at up to 60 m/s^2 of distance
  // deceleration. Their rows once capped that at the policy's inward acceleration of 0.1 and
  // Phase I found no answer at step 3; without the constraint all 40 steps run.
  for (const double dt : {0.001, 0.005, 0.01, 0.05}) {
    SliderSolve s(CollisionConstraintDefinition{});
    s.pull(1, 1.0);
    Eigen::VectorXd q = at(0.98), dq = Eigen::Vector4d(0.6, 0, 0, 0);
    const int steps = static_cast<int>(std::lround(0.4 / dt));
    for (int step = 0; step < steps; ++step) {
      const AccelerationSolverResult r = s.solver.solve(q, dq, dt, s.options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "dt " << dt << " step " << step << ": "
                                                 << r.status_message;
      ASSERT_TRUE(r.collision_step_certified);
      q = r.q_solution;
      dq = r.joint_velocities_next;
      ASSERT_LE(q[0], 1.0 + 1e-9) << "dt " << dt << " step " << step;
    }
    EXPECT_NEAR(q[0], 1.0, 1e-3) << dt;
    EXPECT_LT(std::abs(dq[0]), 0.05) << dt;
  }
}

TEST(NativeCollisionSolve, WeakJointsApproachWithinTheBrakingTheyHave) {
  // Acceleration limits of 0.05 against a minimum braking acceleration of 0.1: the guard rows of
  // the far approach must brake with the 0.05 the joints have. Drawn with 0.1, the pull outran
  // its brakes (from rest: 56 accepted steps beyond sqrt(2 0.05 gap), then Phase I failed 0.217 m
  // above the floor at 0.208 m/s, which needs 0.433 m to stop). The pair still lacks the policy's
  // authority once within the margin, and is refused there from a state the joints can stop from.
  for (const double v1 : {0.0, -0.2}) {
    SliderSolve s(only("post_a_0", "s1_0"));
    s.options.acceleration_limits_override = Eigen::VectorXd::Constant(4, 0.05);
    s.pull(1, 0.0);
    Eigen::VectorXd q = at(0.95), dq = Eigen::Vector4d(v1, 0, 0, 0);
    const double dt = 0.01;
    int accepted = 0;
    AccelerationSolverResult r;
    for (; accepted < 1000; ++accepted) {
      r = s.solver.solve(q, dq, dt, s.options);
      if (r.status != SolverStatus::SUCCESS) break;
      EXPECT_GE(s.lowest_clearance(q, dq, r.joint_accelerations, dt, 0.05), -1e-9) << "step " << accepted;
      q = r.q_solution;
      dq = r.joint_velocities_next;
      const double gap = q[0] - 0.2501 - 0.05;
      EXPECT_LE(dq[0] * dq[0], 2.0 * 0.05 * gap + 1e-9) << "step " << accepted << ", v1 " << v1;
    }
    EXPECT_GT(accepted, 300) << v1;
    EXPECT_EQ(r.status, SolverStatus::COLLISION_VIOLATED) << v1 << ": " << r.status_message;
    EXPECT_EQ(r.status_message, "predicted-state native collision pair 'post_a_0|s1_0' lacks outward braking authority");
    const double gap = q[0] - 0.2501 - 0.05;
    EXPECT_GT(gap, 0.05);
    EXPECT_LT(gap, 0.06);
  }
}

TEST(NativeCollisionSolve, RefusalTable) {
  struct Case {
    const char* label;
    CollisionConstraintOutsidePolicy outside;
    Eigen::VectorXd q;
    Eigen::VectorXd dq;
    bool affine;
    SolverStatus status;
    std::string message;
    bool applied;  // native_collision_constraint_applied, with its diagnostics
  };
  const Eigen::VectorXd rest = Eigen::VectorXd::Zero(4);
  const std::vector<Case> cases = {
      {"another hard family", CollisionConstraintOutsidePolicy::RECOVER_NON_WORSENING, at(0.6), rest,
       true, SolverStatus::INVALID_INPUT,
       "native collision certification currently permits joint state boxes, generalized "
       "allocation, and soft tasks only; another hard family lacks a predicted-state certificate "
       "provider",
       false},
      {"below the floor under REJECT", CollisionConstraintOutsidePolicy::REJECT, at(0.2501 + 0.048),
       rest, false, SolverStatus::COLLISION_VIOLATED,
       "current-state native collision pair 'post_a_0|s1_0' is below its configured minimum distance",
       true},
      {"beyond the braking envelope", CollisionConstraintOutsidePolicy::RECOVER_NON_WORSENING,
       at(0.40), Eigen::Vector4d(-0.3, 0, 0, 0), false, SolverStatus::COLLISION_VIOLATED,
       "current-state native collision state box: linearized state-box "
       "'native_collision:current-state' row 0: lower-bound braking envelope is already violated",
       true},
  };
  for (const Case& c : cases) {
    CollisionConstraintAccelerationPolicy policy;
    policy.outside_policy = c.outside;
    SliderSolve s(only("post_a_0", "s1_0"), policy);
    s.pull(1, 0.0);
    if (c.affine) {
      soravel::AffineAccelerationConstraint row;
      row.source_id = "row";
      row.coefficient_matrix = Eigen::MatrixXd::Identity(1, 4);
      row.affine_bias = Eigen::VectorXd::Zero(1);
      row.lower_bounds = Eigen::VectorXd::Constant(1, -1.0);
      row.upper_bounds = Eigen::VectorXd::Constant(1, 1.0);
      s.options.affine_constraints.push_back(row);
    }
    const AccelerationSolverResult r = s.solver.solve(c.q, c.dq, 0.01, s.options);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.status_message;
    EXPECT_EQ(r.status_message, c.message) << c.label;
    EXPECT_EQ(r.native_collision_constraint_applied, c.applied) << c.label;
    EXPECT_EQ(r.native_collision_diagnostics.size(), c.applied ? 1u : 0u) << c.label;
    EXPECT_EQ(r.joint_accelerations.size(), 0) << c.label;
    EXPECT_FALSE(r.acceleration_limits_applied) << c.label;  // fresh: refused before the backend
    EXPECT_FALSE(r.collision_step_certified) << c.label;
  }
}

TEST(NativeCollisionSolve, FarPairsAreCertifiedAndLeaveTheTaskAlone) {
  // Every pair, all far and at rest: the certificate covers every pair, and a task moving s2
  // away from everything is not held back.
  SliderSolve s(CollisionConstraintDefinition{});
  s.pull(2, 0.9);
  const AccelerationSolverResult r = s.solver.solve(at(0.6, 0.6, 0.6, 0.6), Eigen::VectorXd::Zero(4), 0.01,
                                                    s.options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_TRUE(r.native_collision_constraint_applied && r.collision_step_certified);
  EXPECT_EQ(r.native_collision_diagnostics.size(), 14u);
  EXPECT_NEAR(r.joint_accelerations[1], 50.0 * 0.3, 1e-9);  // the task, untouched
}

}  // namespace
