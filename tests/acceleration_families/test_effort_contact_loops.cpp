// Closed loops with torque limits, contacts and locks, 10,000 cycles at each of dt 0.001, 0.005
// and 0.05: every accepted step is integrated and fed back, every success is checked by full inverse dynamics and the contact's own kinematics, and the
// next solve from the state it made finds an answer. Braking toward a position limit assumes
// only what the torque limits give; a held contact's rows are met to the backend's tolerance.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "acceleration/effort_constraints.hpp"
#include "acceleration_solve/fixtures.hpp"
#include "soravel/tasks.hpp"
#include "support/control_loops.hpp"
#include "support/reference.hpp"

namespace soravel {
namespace {

std::string dual_urdf() {
  return std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf";
}

TEST(EffortBraking, SingleJointReachIsWhatTheTorqueLimitsGive) {
  // Against inverse dynamics: joint i alone at its reach (the others unaccelerated) keeps every
  // torque within its limit and brings one to it; a state whose holding torque already exceeds
  // a limit reaches nothing.
  auto robot = std::make_shared<RobotModel>(test::arm_urdf());
  const int n = robot->nv();
  std::mt19937 rng(3);
  for (int k = 0; k < 50; ++k) {
    const Eigen::VectorXd q = test::arm_home() + test::uniform(rng, n, -1.0, 1.0);
    const Eigen::VectorXd dq = test::uniform(rng, n, -1.0, 1.0);
    EffortConstraintOptions options;
    options.limits_override = (k < 40 ? 1.0 : 0.1) * robot->get_effort_limits();
    const auto prepared = detail::prepare_effort_constraints(*robot, q, dq, options);
    ASSERT_EQ(prepared.status, 0) << prepared.message;
    Eigen::VectorXd up, down;
    detail::single_joint_effort_reach(prepared, up, down);
    const Eigen::VectorXd hold = robot->rnea(q, dq, Eigen::VectorXd::Zero(n));
    const bool holdable = (hold.cwiseAbs().array() <= prepared.limits.array()).all();
    for (int i = 0; i < n; ++i) {
      for (const double reach : {up[i], -down[i]}) {
        if (!holdable) {
          EXPECT_EQ(reach, 0.0) << "state " << k << " joint " << i;
          continue;
        }
        const Eigen::VectorXd tau = robot->rnea(q, dq, reach * Eigen::VectorXd::Unit(n, i));
        const double slack = (prepared.limits - tau.cwiseAbs()).minCoeff();
        EXPECT_GE(slack, -1e-9 * prepared.limits.maxCoeff()) << "state " << k << " joint " << i;
        EXPECT_LE(slack, 1e-9 * prepared.limits.maxCoeff()) << "state " << k << " joint " << i;
      }
    }
  }
}

using test::Episode;
using test::EpisodeLoop;
using test::LoopRun;
using test::LoopStep;

std::shared_ptr<RobotModel> robot_at(const std::string& urdf, double acceleration) {
  return test::robot_with_acceleration_limits(urdf, acceleration);
}

Eigen::VectorXd random_pose(const RobotModel& robot, std::mt19937& rng) {
  const auto [lo, hi] = robot.get_joint_limits();
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Eigen::VectorXd q(robot.nq());
  for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = lo[i] + unit(rng) * (hi[i] - lo[i]);
  return q;
}

// Holding row i applied to ddq, and the truth it stands for: g_j'' along q(t) = q + t dq +
// t^2 ddq / 2 by central differences of the gravity torques, plus kHoldingRate dt / den times
// the change of the motion's torque C(q, v) v at q + dt dq with the velocity dq + dt ddq (den =
// dt (1 + kHoldingRate dt / 2)) by central differences of inverse dynamics; scale: the row's
// terms in magnitude.
struct HoldingRowCheck {
  double row, truth, scale;
};
HoldingRowCheck check_holding_row(const RobotModel& robot, const Eigen::VectorXd& q,
                                  const Eigen::VectorXd& dq, double dt,
                                  const detail::PreparedEffortConstraints& prepared, Eigen::Index i,
                                  const Eigen::VectorXd& ddq) {
  const int j = prepared.holding_joints[static_cast<std::size_t>(i)];
  const Eigen::Index n = robot.nv();
  const auto g = [&](double t) {
    return robot.compute_generalized_gravity(q + t * dq + 0.5 * t * t * ddq)[j];
  };
  const double h = 1e-3;
  const Eigen::VectorXd q1 = q + dt * dq;
  const auto motion = [&](double e) {
    const Eigen::VectorXd v = dq + e * ddq;
    return robot.rnea(q1, v, Eigen::VectorXd::Zero(n))[j] - robot.compute_generalized_gravity(q1)[j];
  };
  const double den = dt * (1.0 + 0.5 * detail::kHoldingRate * dt);
  HoldingRowCheck out;
  out.truth = (g(h) - 2.0 * g(0.0) + g(-h)) / (h * h) +
              detail::kHoldingRate * dt / den * (motion(h) - motion(-h)) / (2.0 * h);
  out.row = prepared.holding_matrix.row(i).dot(ddq) + prepared.holding_bias[i];
  out.scale = prepared.holding_matrix.row(i).cwiseAbs().dot(ddq.cwiseAbs()) +
              std::abs(prepared.holding_bias[i]);
  return out;
}

TEST(EffortHolding, GravityTorqueBoundHoldsInEveryPose) {
  // Against the gravity torques of random poses: never below them, and for some joint within
  // twice what the poses reach (the lever of a straight chain).
  for (const std::string& urdf : {test::arm_urdf(), test::reference_robot_urdf("panda"), dual_urdf()}) {
    SCOPED_TRACE(urdf);
    const auto robot = robot_at(urdf, 30.0);
    const Eigen::VectorXd bound = detail::gravity_torque_bound(*robot);
    ASSERT_EQ(bound.size(), robot->nv());
    ASSERT_TRUE(bound.allFinite());
    Eigen::VectorXd most = Eigen::VectorXd::Zero(robot->nv());
    std::mt19937 rng(5);
    for (int k = 0; k < 3000; ++k) {
      const Eigen::VectorXd g = robot->compute_generalized_gravity(random_pose(*robot, rng));
      most = most.cwiseMax(g.cwiseAbs());
      for (int j = 0; j < robot->nv(); ++j) EXPECT_LE(std::abs(g[j]), bound[j] * (1.0 + 1e-12) + 1e-12 * bound.maxCoeff()) << "joint " << j;
    }
    EXPECT_GE((most.array() / bound.array().max(1e-300)).maxCoeff(), 0.5);
  }
}

TEST(EffortHolding, RowsAreTheGravityTorquesSecondDerivative) {
  // Each holding row applied to an acceleration is g_j'' along q(t) = q + t dq + t^2 ddq / 2,
  // against central differences of the gravity torques, plus kHoldingRate dt / den times the
  // change of the motion's torque C(q, v) v at q + dt dq with the velocity dq + dt ddq (den =
  // dt (1 + kHoldingRate dt / 2)), against central differences of inverse dynamics; its bounds
  // are ordered, and a row for a joint that holds itself in every pose is left out.
  const auto robot = robot_at(test::arm_urdf(), 30.0);
  const int n = robot->nv();
  const Eigen::VectorXd bound = detail::gravity_torque_bound(*robot);
  EffortConstraintOptions options;
  options.limits_override = 0.3 * robot->get_effort_limits();
  std::mt19937 rng(9);
  int rows = 0;
  for (int k = 0; k < 200; ++k) {
    const Eigen::VectorXd q = random_pose(*robot, rng);
    const Eigen::VectorXd dq = test::uniform(rng, n, -1.5, 1.5);
    detail::PreparedEffortConstraints prepared = detail::prepare_effort_constraints(*robot, q, dq, options);
    ASSERT_EQ(prepared.status, 0);
    const double dt = k % 2 ? 0.005 : 0.05;
    // A box as wide as the acceleration limits, so that every row that can bind is there.
    const Eigen::VectorXd wide = Eigen::VectorXd::Constant(n, 30.0);
    detail::prepare_effort_holding_rows(*robot, q, dq, wide, -wide, wide, dt, true, prepared);
    ASSERT_EQ(prepared.holding_matrix.rows(), static_cast<Eigen::Index>(prepared.holding_joints.size()));
    for (std::size_t r = 0; r < prepared.holding_joints.size(); ++r) {
      const int j = prepared.holding_joints[r];
      const Eigen::Index i = static_cast<Eigen::Index>(r);
      EXPECT_GE(bound[j], (*options.limits_override)[j]) << "joint " << j;
      EXPECT_LE(prepared.holding_lower[i], prepared.holding_upper[i]);
      const Eigen::VectorXd ddq = test::uniform(rng, n, -20.0, 20.0);
      const HoldingRowCheck c = check_holding_row(*robot, q, dq, dt, prepared, i, ddq);
      // The rows take forward differences (step 1e-6) for G.
      EXPECT_NEAR(c.row, c.truth, 1e-4 * c.scale + 1e-6) << "state " << k << " joint " << j;
      ++rows;
    }
  }
  EXPECT_GE(rows, 100);
}

TEST(EffortHolding, RelaxingKeepsTheMostLoadedJointsRowThenNone) {
  // Against the gravity torques: of several rows the one kept is that of the joint whose
  // gravity torque is the largest share of its limit, unchanged; a single row goes.
  const auto robot = robot_at(test::reference_robot_urdf("panda"), 30.0);
  const int n = robot->nv();
  EffortConstraintOptions options;
  options.limits_override = 0.185 * robot->get_effort_limits();
  const Eigen::VectorXd wide = Eigen::VectorXd::Constant(n, 30.0);
  std::mt19937 rng(13);
  int relaxed = 0;
  for (int k = 0; k < 200; ++k) {
    const Eigen::VectorXd q = random_pose(*robot, rng);
    const Eigen::VectorXd dq = test::uniform(rng, n, -1.0, 1.0);
    detail::PreparedEffortConstraints prepared =
        detail::prepare_effort_constraints(*robot, q, dq, options);
    ASSERT_EQ(prepared.status, 0);
    detail::prepare_effort_holding_rows(*robot, q, dq, wide, -wide, wide, 0.05, true, prepared);
    const detail::PreparedEffortConstraints before = prepared;
    const std::size_t rows = before.holding_joints.size();
    const bool kept = detail::relax_effort_holding_rows(*robot, q, prepared);
    if (rows < 2) {
      EXPECT_FALSE(kept) << "state " << k;
      EXPECT_TRUE(prepared.holding_joints.empty());
      EXPECT_EQ(detail::effort_row_count(prepared, n), n);
      continue;
    }
    ASSERT_TRUE(kept) << "state " << k;
    ++relaxed;
    const Eigen::VectorXd g = robot->compute_generalized_gravity(q);
    std::size_t most = 0;
    for (std::size_t r = 1; r < rows; ++r) {
      const int j = before.holding_joints[r], m = before.holding_joints[most];
      if (std::abs(g[j]) / prepared.limits[j] > std::abs(g[m]) / prepared.limits[m]) most = r;
    }
    const Eigen::Index i = static_cast<Eigen::Index>(most);
    ASSERT_EQ(prepared.holding_joints, std::vector<int>{before.holding_joints[most]});
    EXPECT_EQ(prepared.holding_matrix, before.holding_matrix.row(i));
    EXPECT_EQ(prepared.holding_bias[0], before.holding_bias[i]);
    EXPECT_EQ(prepared.holding_lower[0], before.holding_lower[i]);
    EXPECT_EQ(prepared.holding_upper[0], before.holding_upper[i]);
    EXPECT_EQ(detail::effort_row_count(prepared, n), n + 1);
    EXPECT_FALSE(detail::relax_effort_holding_rows(*robot, q, prepared));
    EXPECT_TRUE(prepared.holding_joints.empty());
    EXPECT_EQ(detail::effort_row_count(prepared, n), n);
  }
  EXPECT_GE(relaxed, 20);
}

TEST(EffortHolding, RowsOfOneHoldingArmReadItsChainAloneFromAnyWorkspace) {
  // The dual arm with only the left arm unable to hold itself: its rows read the torso and the
  // left arm alone (the right arm's columns are zero), are g_j'' against central differences
  // of the gravity torques, and are the same bit for bit prepared afresh or in storage kept
  // from state to state with the effort rows' workspace.
  const auto robot = robot_at(dual_urdf(), 30.0);
  const int n = robot->nv();
  ASSERT_EQ(n, 15);
  const Eigen::VectorXd bound = detail::gravity_torque_bound(*robot);
  EffortConstraintOptions options;
  Eigen::VectorXd limits = Eigen::VectorXd::Constant(n, 1.5 * bound.maxCoeff());
  for (int j = 1; j <= 7; ++j) limits[j] = std::max(0.2 * bound[j], 0.1);
  options.limits_override = limits;
  const Eigen::VectorXd wide = Eigen::VectorXd::Constant(n, 30.0);
  rigid_body::Data data(robot->model);
  detail::PreparedEffortConstraints kept;
  std::mt19937 rng(21);
  int rows = 0;
  for (int k = 0; k < 100; ++k) {
    const Eigen::VectorXd q = random_pose(*robot, rng);
    const Eigen::VectorXd dq = test::uniform(rng, n, -1.5, 1.5);
    const double dt = k % 2 ? 0.005 : 0.05;
    detail::PreparedEffortConstraints fresh = detail::prepare_effort_constraints(*robot, q, dq, options);
    detail::prepare_effort_constraints(kept, *robot, q, dq, options, &data);
    ASSERT_EQ(fresh.status, 0);
    ASSERT_EQ(kept.status, 0);
    detail::prepare_effort_holding_rows(*robot, q, dq, wide, -wide, wide, dt, true, fresh);
    detail::prepare_effort_holding_rows(*robot, q, dq, wide, -wide, wide, dt, true, kept);
    ASSERT_EQ(kept.holding_joints, fresh.holding_joints) << "state " << k;
    EXPECT_TRUE(kept.holding_matrix == fresh.holding_matrix) << "state " << k;
    EXPECT_TRUE(kept.holding_bias == fresh.holding_bias) << "state " << k;
    EXPECT_TRUE(kept.holding_lower == fresh.holding_lower) << "state " << k;
    EXPECT_TRUE(kept.holding_upper == fresh.holding_upper) << "state " << k;
    for (std::size_t r = 0; r < fresh.holding_joints.size(); ++r) {
      const int j = fresh.holding_joints[r];
      const Eigen::Index i = static_cast<Eigen::Index>(r);
      EXPECT_TRUE(j >= 1 && j <= 7) << "joint " << j;
      EXPECT_TRUE((fresh.holding_matrix.row(i).tail(7).array() == 0.0).all()) << "state " << k;
      const Eigen::VectorXd ddq = test::uniform(rng, n, -20.0, 20.0);
      const HoldingRowCheck c = check_holding_row(*robot, q, dq, dt, fresh, i, ddq);
      EXPECT_NEAR(c.row, c.truth, 1e-4 * c.scale + 1e-6) << "state " << k << " joint " << j;
      ++rows;
    }
  }
  EXPECT_GE(rows, 30);
}

TEST(EffortHolding, APosturePullingIntoAPoseTheArmCannotHoldStopsShortOfIt) {
  // The posture's target needs more shoulder torque than 30 % of the URDF's gives. Before the
  // holding rows the arm swung toward it, fell past what it could hold, and every solve once
  // the shoulder reached its velocity limit was infeasible. Now it closes on its limit ever
  // slower, and stays where it holds itself.
  const auto robot = robot_at(test::arm_urdf(), 30.0);
  const int n = robot->nv();
  const Eigen::VectorXd limit = 0.3 * robot->get_effort_limits();
  std::mt19937 rng(21);
  Eigen::VectorXd start, target;
  for (int k = 0; k < 10000 && (start.size() == 0 || target.size() == 0); ++k) {
    const Eigen::VectorXd q = random_pose(*robot, rng);
    const double ratio = (robot->compute_generalized_gravity(q).cwiseAbs().array() / limit.array()).maxCoeff();
    if (ratio < 0.4 && start.size() == 0) start = q;
    if (ratio > 1.5 && target.size() == 0) target = q;
  }
  ASSERT_GT(start.size(), 0);
  ASSERT_GT(target.size(), 0);
  for (const double dt : {0.001, 0.005, 0.05}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    AccelerationSolver solver(robot);
    auto posture = solver.add_posture_task("posture", {});
    posture->solve_mode = TaskSolveMode::MIN_ERROR;
    posture->setTargetConfiguration(target);
    AccelerationTaskReference reference;
    reference.proportional_gain = 100.0;
    reference.derivative_gain = 20.0;
    solver.set_task_reference("posture", reference);
    AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    EffortConstraintOptions effort;
    effort.limits_override = limit;
    options.effort_constraints = effort;
    Eigen::VectorXd q = start, dq = Eigen::VectorXd::Zero(n);
    double closest = 0.0;
    int held = 0;  // successes that say the holding rows held them back
    const int cycles = static_cast<int>(std::lround(4.0 / dt));
    for (int k = 0; k < cycles; ++k) {
      const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << k << ": " << r.status_message;
      held += r.status_message.rfind("gravity torque holding held the step back at joint", 0) == 0;
      const Eigen::VectorXd tau = robot->rnea(q, dq, r.joint_accelerations);
      EXPECT_LE((tau.cwiseAbs() - limit).maxCoeff(), 1e-8) << "cycle " << k;
      q = r.q_solution;
      dq = r.joint_velocities_next;
      const double ratio = (robot->compute_generalized_gravity(q).cwiseAbs().array() / limit.array()).maxCoeff();
      EXPECT_LT(ratio, 1.0) << "cycle " << k;
      closest = std::max(closest, ratio);
    }
    EXPECT_GT(closest, 0.8);  // it went as far as it could
    EXPECT_GT(held, 0);       // and said what held it
  }
}

// The tool tracks a circle at gain 100 under torque limits at `fraction` of the URDF's, a
// posture below it, from random starts whose gravity torque is within half the limits. A refusal
// ends the episode (the controller would have to stop).
LoopRun run_tracking(const std::string& urdf, const std::string& frame, double fraction,
                     double radius, double dt, int cycles, std::uint32_t seed) {
  auto robot = robot_at(urdf, 30.0);
  const int n = robot->nv();
  AccelerationSolver solver(robot);
  auto tool =
      test::add_pulled_frame_task(solver, "tool", frame, TaskType::FRAME_POSITION, 100.0, 20.0);
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  const auto [lo, hi] = robot->get_joint_limits();
  const Eigen::VectorXd v_max = robot->get_velocity_limits();
  const Eigen::VectorXd limit = fraction * robot->get_effort_limits();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  EffortConstraintOptions effort;
  effort.limits_override = limit;
  options.effort_constraints = effort;
  EpisodeLoop loop;
  loop.start = [&] {
    Episode e;
    e.q.resize(n);
    const Eigen::VectorXd rest = Eigen::VectorXd::Zero(n);
    // Until a pose within half the limits: the panda at 18.5 % once drew none in 1,000 tries and
    // started at 2.3 times its shoulder's limit, at rest, where no acceleration holds it.
    for (int tries = 0;; ++tries) {
      for (int i = 0; i < n; ++i) e.q[i] = lo[i] + (0.2 + 0.6 * unit(rng)) * (hi[i] - lo[i]);
      if ((robot->rnea(e.q, rest, rest).cwiseAbs().array() < 0.5 * limit.array()).all()) break;
      if (tries == 100000) {
        ADD_FAILURE() << "no start within half the torque limits";
        break;
      }
    }
    e.dq = rest;
    posture->setTargetConfiguration(e.q);
    robot->update_kinematics(e.q, e.dq);
    e.centre = robot->get_frame_pose(frame).translation();
    e.radius = radius * (0.5 + unit(rng));
    e.omega = 1.0 + 3.0 * unit(rng);
    return e;
  };
  loop.check = [&](const LoopStep& step, LoopRun& run) {
    const AccelerationSolverResult& res = step.result;
    const Eigen::VectorXd& ddq = res.joint_accelerations;
    const Eigen::VectorXd tau = robot->rnea(step.q, step.dq, ddq);
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(std::abs(tau[i]), limit[i] * (1.0 + 1e-9) + 1e-9) << "joint " << i;
      EXPECT_LE(std::abs(ddq[i]), 30.0 + 1e-8) << "joint " << i;
      EXPECT_LE(std::abs(res.joint_velocities_next[i]), v_max[i] + 1e-8) << "joint " << i;
      EXPECT_GE(res.q_solution[i], lo[i] - 1e-8) << "joint " << i;
      EXPECT_LE(res.q_solution[i], hi[i] + 1e-8) << "joint " << i;
    }
    const Eigen::VectorXd gravity = robot->compute_generalized_gravity(res.q_solution);
    run.unholdable_states += (gravity.cwiseAbs().array() > limit.array()).any();
  };
  return test::run_episodes(solver, *tool, options, dt, cycles, loop);
}

struct Robot {
  std::string urdf, frame;
};

std::vector<Robot> arm_and_panda() {
  return {{test::arm_urdf(), "tool"}, {test::reference_robot_urdf("panda"), "panda_hand_tcp"}};
}

TEST(EffortClosedLoop, FullTorqueLimitsNeverDeadEnd) {
  // Fast circles drive joints to their velocity and position limits. The joint box once braked
  // toward a position limit with the whole acceleration limit, which the torque limits did not
  // give: the shoulder falling toward its limit needed more than its limit to stop, and every
  // later solve was infeasible.
  for (const Robot& robot : arm_and_panda()) {
    for (const double dt : {0.001, 0.005, 0.05}) {
      SCOPED_TRACE(robot.frame + " dt " + std::to_string(dt));
      const LoopRun run = run_tracking(robot.urdf, robot.frame, 1.0, 0.4, dt, 10000, 7);
      EXPECT_EQ(run.solves, 10000);
      EXPECT_EQ(run.successes, run.solves) << summary(run);
    }
  }
}

TEST(EffortClosedLoop, ThirtyPercentTorqueLimitsNeverDeadEnd) {
  // At 30 % of the URDF's torques neither arm holds itself up everywhere (the shoulder's gravity
  // torque reaches 44 N m against 24). A loop that tracked into such a pose fell, and once the
  // shoulder reached its velocity limit no acceleration kept it (2 and 28 of 10,000 episodes
  // ended so on the arm at dt 0.005 and 0.05, 2, 9 and 53 on the panda; at 18.5 % the arm's
  // 1, 8 and 99). The holding rows keep every gravity torque within its limit, closing on it
  // ever slower; where they leave no acceleration within the other rows the row of the most
  // loaded joint alone takes the step, and failing that the torque rows alone. Dropping every row
  // at once ended 2 of the panda's 10,000 cycles at 18.5 %, dt 0.05: its shoulder and elbow rows
  // at odds while the base spun at its velocity limit, the steps free of them carried the
  // shoulder past holding, and it fell until no acceleration kept its velocity limits.
  struct Case {
    Robot robot;
    double fraction;
  };
  const std::vector<Robot> robots = arm_and_panda();
  for (const Case& c : {Case{robots[0], 0.3}, Case{robots[1], 0.3}, Case{robots[0], 0.185},
                        Case{robots[1], 0.185}}) {
    for (const double dt : {0.001, 0.005, 0.05}) {
      SCOPED_TRACE(c.robot.frame + " at " + std::to_string(c.fraction) + " dt " + std::to_string(dt));
      const LoopRun run = run_tracking(c.robot.urdf, c.robot.frame, c.fraction, 0.1, dt, 10000, 11);
      EXPECT_EQ(run.solves, 10000);
      EXPECT_EQ(run.successes, run.solves) << summary(run);
      // No step ends past holding. Rows counting gravity alone against the limits let the arm at
      // 18.5 %, dt 0.05 end one so: held at its limit, gravity left nothing to brake the motion.
      EXPECT_EQ(run.unholdable_states, 0);
    }
  }
}

TEST(EffortClosedLoop, AnArmThatCannotHoldItsHomePoseNeverDeadEnds) {
  // The control benchmark's binding case: the tool on a circle, a posture toward home, 27 N m at
  // the shoulder where holding home at rest takes 29.6. With no holding rows past holding the
  // arm fell toward the shoulder's position limit, gravity and the other joints' speeds taking
  // all its torque, until no acceleration braked it (refused once in 3,100 cycles at dt 0.01,
  // twice at 0.001, five times at 0.005, once at 0.05). Rows past holding alone, or with the
  // motion's torque at the step's end, only put the refusal off (cycles 129 and 131 at dt 0.01):
  // within holding, the shoulder nearing its limit had no torque left for the braking the joint
  // box counts on.
  auto robot = robot_at(test::arm_urdf(), 20.0);
  const int n = robot->nv();
  const Eigen::VectorXd home = test::arm_home();
  robot->update_kinematics(home);
  AccelerationSolver solver(robot);
  auto tool =
      test::add_pulled_frame_task(solver, "tool", "tool", TaskType::FRAME_POSE, 100.0, 20.0);
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  posture->setTargetConfiguration(home);
  const SE3 start = robot->get_frame_pose("tool");
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  EffortConstraintOptions effort;
  Eigen::VectorXd limit = Eigen::VectorXd::Constant(n, 80.0);
  limit[1] = 27.0;
  effort.limits_override = limit;
  options.effort_constraints = effort;
  ASSERT_GT(robot->compute_generalized_gravity(home).cwiseAbs()[1], 1.09 * limit[1]);
  for (const double dt : {0.001, 0.005, 0.01, 0.05}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    Eigen::VectorXd q = home, dq = Eigen::VectorXd::Zero(n);
    int refused = 0;
    for (int k = 0; k < 3100; ++k) {
      const double phase = 2.0 * k * dt;
      tool->setTargetPose(start.translation() + 0.08 * Eigen::Vector3d(std::cos(phase) - 1.0,
                                                                       std::sin(phase), 0.0),
                          start.rotation());
      const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
      if (r.status != SolverStatus::SUCCESS) {
        ADD_FAILURE() << "cycle " << k << ": " << r.status_message;
        ++refused;
        q = home;
        dq.setZero();
        continue;
      }
      const Eigen::VectorXd tau = robot->rnea(q, dq, r.joint_accelerations);
      EXPECT_LE((tau.cwiseAbs() - limit).maxCoeff(), 1e-8) << "cycle " << k;
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
    EXPECT_EQ(refused, 0);
  }
}

// The dual arm holds its left gripper (a rigid or a point contact) under its torque limits while
// the right hand tracks a circle.
// The least-norm acceleration that holds the dual arm's l_tcp at (q, dq) against its velocity
// products, J+ dJ dq, as the largest share of the joints' 30 rad/s^2.
// The loop's grip on the left gripper.
ContactAccelerationConstraint grip_contact(ContactType type) {
  ContactAccelerationConstraint contact;
  contact.source_id = "grip";
  contact.frame_name = "l_tcp";
  contact.type = type;
  return contact;
}

// A state of the held-gripper loop saved as a line: kind (rigid or point), dt, seed, cycle, then
// q, dq, the tool's target point and the posture's target.
struct HeldGripperState {
  std::string kind;
  double dt = 0.0;
  int seed = 0, cycle = 0;
  Eigen::VectorXd q, dq, target;
  Eigen::Vector3d point;
  int rows() const { return kind == "rigid" ? 6 : 3; }
  ContactType type() const {
    return kind == "rigid" ? ContactType::RIGID_CONTACT : ContactType::POINT_CONTACT;
  }
};

// Every state of `file` (lines starting with '#' are comments); a line that does not read fails.
std::vector<HeldGripperState> read_held_gripper_states(std::istream& file, int n) {
  std::vector<HeldGripperState> states;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    HeldGripperState s;
    s.q.resize(n);
    s.dq.resize(n);
    s.target.resize(n);
    in >> s.kind >> s.dt >> s.seed >> s.cycle;
    for (int i = 0; i < n; ++i) in >> s.q[i];
    for (int i = 0; i < n; ++i) in >> s.dq[i];
    for (int i = 0; i < 3; ++i) in >> s.point[i];
    for (int i = 0; i < n; ++i) in >> s.target[i];
    if (in.fail()) {
      ADD_FAILURE() << "unreadable state: " << line.substr(0, 40);
      continue;
    }
    states.push_back(std::move(s));
  }
  return states;
}

double holding_share(RobotModel& robot, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                     int rows) {
  robot.update_kinematics(q, dq);
  const Eigen::MatrixXd J =
      robot.get_frame_jacobian("l_tcp", ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows(rows);
  const Eigen::VectorXd bias =
      robot.get_frame_jacobian_bias("l_tcp", ReferenceFrame::LOCAL_WORLD_ALIGNED).head(rows);
  const Eigen::MatrixXd normal = J * J.transpose();
  return (J.transpose() * normal.ldlt().solve(bias)).cwiseAbs().maxCoeff() / 30.0;
}

// `held_need`: the largest holding_share at the end of an accepted step.
LoopRun run_holding(ContactType type, double dt, int cycles, std::uint32_t seed, int& eased,
                    double& held_need) {
  auto robot = robot_at(dual_urdf(), 30.0);
  const int n = robot->nv();
  AccelerationSolver solver(robot);
  auto tool =
      test::add_pulled_frame_task(solver, "tool", "r_tcp", TaskType::FRAME_POSITION, 100.0, 20.0);
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  const auto [lo, hi] = robot->get_joint_limits();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  options.effort_constraints = EffortConstraintOptions{};
  options.contact_acceleration_constraints = {grip_contact(type)};
  const int rows = type == ContactType::RIGID_CONTACT ? 6 : 3;
  const Eigen::VectorXd limit = robot->get_effort_limits();
  eased = 0;
  held_need = 0.0;
  EpisodeLoop loop;
  loop.start = [&] {
    Episode e;
    e.q.resize(n);
    for (int i = 0; i < n; ++i) e.q[i] = lo[i] + (0.3 + 0.4 * unit(rng)) * (hi[i] - lo[i]);
    e.dq = Eigen::VectorXd::Zero(n);
    posture->setTargetConfiguration(e.q);
    robot->update_kinematics(e.q, e.dq);
    e.centre = robot->get_frame_pose("r_tcp").translation();
    e.radius = 0.05 + 0.15 * unit(rng);
    e.omega = 1.0 + 3.0 * unit(rng);
    return e;
  };
  loop.check = [&](const LoopStep& step, LoopRun& run) {
    const Eigen::VectorXd& ddq = step.result.joint_accelerations;
    const Eigen::VectorXd tau = robot->rnea(step.q, step.dq, ddq);
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(std::abs(tau[i]), limit[i] * (1.0 + 1e-9) + 1e-9) << "joint " << i;
    }
    robot->update_kinematics(step.q, step.dq);
    const Eigen::MatrixXd J =
        robot->get_frame_jacobian("l_tcp", ReferenceFrame::LOCAL_WORLD_ALIGNED);
    const Eigen::VectorXd bias =
        robot->get_frame_jacobian_bias("l_tcp", ReferenceFrame::LOCAL_WORLD_ALIGNED);
    // The frame's acceleration brings what it moves to rest within the step, or where no
    // acceleration does so within the limits, lies between that and keeping its velocity.
    const Eigen::VectorXd rest = -(J.topRows(rows) * step.dq) / dt;
    const Eigen::VectorXd a = J.topRows(rows) * ddq + bias.head(rows);
    if ((a - rest).norm() > 1e-7) {
      ++eased;
      for (int i = 0; i < rows; ++i) {
        EXPECT_GE(a[i], std::min(rest[i], 0.0) - 1e-7) << "cycle " << step.cycle << " row " << i;
        EXPECT_LE(a[i], std::max(rest[i], 0.0) + 1e-7) << "cycle " << step.cycle << " row " << i;
      }
    }
    const Eigen::VectorXd& next = step.result.joint_velocities_next;
    held_need = std::max(held_need, holding_share(*robot, step.result.q_solution, next, rows));
    robot->update_kinematics(step.result.q_solution, next);
    const double speed =
        (robot->get_frame_jacobian("l_tcp", ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows(rows) * next)
            .norm();
    run.fastest_held_frame = std::max(run.fastest_held_frame, speed);
  };
  return test::run_episodes(solver, *tool, options, dt, cycles, loop);
}

TEST(EffortClosedLoop, AHeldGripperUnderTorqueLimitsNeverDeadEnds) {
  // A step integrated along rows that hold the gripper's acceleration at zero (q + dq dt +
  // ddq dt^2 / 2) leaves it moving by O(dt^2), and zero acceleration kept that velocity: the
  // drift added up to 0.4 m/s at dt 0.05 until the arm could not reach where the gripper had
  // gone (the elbow straight) and no acceleration kept the frame's; 18 (rigid) and 28 (point) of
  // the episodes at dt 0.05 ended so. The rows now bring a moving gripper to rest within the
  // step, so what a step leaves is O(dt^2) and does not add up. Two faults ended these loops
  // before. The first level starts from a point the Phase I search found
  // inside the rows; that point met the contact's equality rows only to the search's own
  // tolerance, 5e-10 off, which the level's start test (1e-10) refused, and the level ran from
  // rest outside the rows to an answer off the contact: "numerical constraint violation beyond
  // epsilon after solve". And the Phase I search itself, on a face where its objective could not
  // fall, kept stepping along the noise of its KKT solve until its iteration limit: "hard
  // constraint Phase I did not reach a certified result".
  // Seeds 2, 7 and 9 at dt 0.005 ran the holding arm's shoulder roll onto its position limit's
  // braking envelope, which counted on braking it at 30 rad/s^2 while holding the gripper made
  // the other joints follow it beyond their limits (5 refusals; the joint box now brakes a joint
  // of a held chain with what it reaches with the frame held).
  struct Run {
    ContactType type;
    double dt;
    std::uint32_t seed;
  };
  std::vector<Run> runs;
  for (const ContactType type : {ContactType::RIGID_CONTACT, ContactType::POINT_CONTACT}) {
    for (const double dt : {0.001, 0.005, 0.05}) runs.push_back({type, dt, 1});
  }
  for (const std::uint32_t seed : {2u, 7u, 9u}) runs.push_back({ContactType::RIGID_CONTACT, 0.005, seed});
  // Point seed 10 at dt 0.05 ended near the singular pose with the holding arm's joints at
  // their velocity limits, where holding the frame took 38 rad/s^2; see
  // HeldGripperStepsNearASingularPoseEndWhereTheNextSolveGoesOn.
  runs.push_back({ContactType::POINT_CONTACT, 0.05, 10});
  // Rigid seeds 8 and 10 at dt 0.05 brought the elbow straight with the gripper held.
  for (const std::uint32_t seed : {8u, 10u}) runs.push_back({ContactType::RIGID_CONTACT, 0.05, seed});
  for (const Run& r : runs) {
    const ContactType type = r.type;
    const double dt = r.dt;
    SCOPED_TRACE(std::string(type == ContactType::RIGID_CONTACT ? "rigid" : "point") + " dt " +
                 std::to_string(dt) + " seed " + std::to_string(r.seed));
    int eased = 0;
    double held_need = 0.0;
    const LoopRun run = run_holding(type, dt, 10000, r.seed, eased, held_need);
    EXPECT_EQ(run.solves, 10000);
    // Every step ends where the frame's velocity products take at most a quarter of the
    // acceleration limits (the speed cap aims at a tenth).
    EXPECT_LE(held_need, 0.25 * (1.0 + 1e-6));
    // Once at dt 0.05 the torso, at its velocity limit, turned the holding arm close to a
    // singular pose (the least singular value of the gripper's Jacobian 0.02): bringing the
    // frame, moving at 0.27 m/s, to rest within the step asked 56 rad/s^2 of joints limited to
    // 30 (keeping its velocity 44). Such a step now eases the frame's rows (see
    // HeldGripperStatesTheExactRowsRefuseGoOn).
    EXPECT_EQ(refusals(run), 0) << summary(run);
    EXPECT_LE(eased, 1);  // once, at rigid dt 0.05
    // Up to 1,600 dt^2 when the drift added up; about 200 dt^2 at most since.
    EXPECT_LE(run.fastest_held_frame, 400.0 * dt * dt) << summary(run);
  }
}

TEST(EffortClosedLoop, HeldGripperStatesTheExactRowsRefuseGoOn) {
  // States of the loop above over seeds 1 to 10 that a step accepted and the next solve refused:
  // the frame brought to rest within the step asked more than the acceleration limits give, at
  // dt 0.05 (8 rigid, 4 point) near the holding arm's singular pose (least singular value 0.014
  // to 0.07) with three to six of its joints at their velocity limits, and once at dt 0.005 (a
  // second one there lies past the braking the joint box now gives a held chain, and the loop
  // no longer goes there).
  // Each is refused by those rows as they were (an affine row of the same value), and solved now
  // with the frame's acceleration between coming to rest and keeping its velocity.
  std::ifstream file(std::string(SORAVEL_TEST_DATA_DIR) +
                     "/acceleration_families/held_gripper_states.txt");
  ASSERT_TRUE(file.good()) << "held_gripper_states.txt is missing";
  auto robot = robot_at(dual_urdf(), 30.0);
  const int n = robot->nv();
  AccelerationSolver solver(robot);
  auto tool =
      test::add_pulled_frame_task(solver, "tool", "r_tcp", TaskType::FRAME_POSITION, 100.0, 20.0);
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  const Eigen::VectorXd limit = robot->get_effort_limits();
  const Eigen::VectorXd v_max = robot->get_velocity_limits();
  int states = 0;
  for (HeldGripperState state : read_held_gripper_states(file, n)) {
    SCOPED_TRACE(state.kind + " dt " + std::to_string(state.dt) + " seed " +
                 std::to_string(state.seed) + " cycle " + std::to_string(state.cycle));
    ++states;
    tool->setTargetPosition(state.point);
    posture->setTargetConfiguration(state.target);
    const double dt = state.dt;
    const int rows = state.rows();
    Eigen::VectorXd& q = state.q;
    Eigen::VectorXd& dq = state.dq;
    robot->update_kinematics(q, dq);
    const Eigen::MatrixXd J =
        robot->get_frame_jacobian("l_tcp", ReferenceFrame::LOCAL_WORLD_ALIGNED).topRows(rows);
    const Eigen::VectorXd bias =
        robot->get_frame_jacobian_bias("l_tcp", ReferenceFrame::LOCAL_WORLD_ALIGNED).head(rows);
    const Eigen::VectorXd rest = -(J * dq) / dt;
    AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    options.effort_constraints = EffortConstraintOptions{};
    AffineAccelerationConstraint exact;
    exact.source_id = "grip";
    exact.coefficient_matrix = J;
    exact.affine_bias = bias;
    exact.lower_bounds = rest;
    exact.upper_bounds = rest;
    options.affine_constraints = {exact};
    EXPECT_EQ(solver.solve(q, dq, dt, options).status, SolverStatus::INFEASIBLE);
    options.affine_constraints.clear();
    options.contact_acceleration_constraints = {grip_contact(state.type())};
    const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    const Eigen::VectorXd& ddq = r.joint_accelerations;
    const Eigen::VectorXd a = J * ddq + bias;
    for (int i = 0; i < rows; ++i) {
      EXPECT_GE(a[i], std::min(rest[i], 0.0) - 1e-7) << "row " << i;
      EXPECT_LE(a[i], std::max(rest[i], 0.0) + 1e-7) << "row " << i;
    }
    const Eigen::VectorXd tau = robot->rnea(q, dq, ddq);
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(std::abs(tau[i]), limit[i] * (1.0 + 1e-9) + 1e-9) << "joint " << i;
      EXPECT_LE(std::abs(ddq[i]), 30.0 + 1e-8) << "joint " << i;
      EXPECT_LE(std::abs(r.joint_velocities_next[i]), v_max[i] + 1e-8) << "joint " << i;
    }
  }
  EXPECT_EQ(states, 13);
}

TEST(EffortClosedLoop, HeldGripperStepsNearASingularPoseEndWhereTheNextSolveGoesOn) {
  // States of the loop above (seeds 1 to 10 at dt 0.05) from which a step was accepted whose
  // end the next solve refused: close to the holding arm's singular pose (least singular value
  // 0.009 to 0.023) the step left up to five of its joints at their velocity limits, and holding
  // the frame there took 34 to 41 rad/s^2 against a 30 limit, even keeping its velocity. The
  // step is now solved again with the chain's speed at its end capped where what holding takes
  // there exceeds a tenth of the limits; from these states, already fast, it ends within them,
  // and the next two solves find an answer too, each within the torque limits by inverse
  // dynamics and the joint limits.
  std::ifstream file(std::string(SORAVEL_TEST_DATA_DIR) +
                     "/acceleration_families/held_gripper_precursors.txt");
  ASSERT_TRUE(file.good()) << "held_gripper_precursors.txt is missing";
  auto robot = robot_at(dual_urdf(), 30.0);
  const int n = robot->nv();
  AccelerationSolver solver(robot);
  auto tool =
      test::add_pulled_frame_task(solver, "tool", "r_tcp", TaskType::FRAME_POSITION, 100.0, 20.0);
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  const Eigen::VectorXd limit = robot->get_effort_limits();
  const Eigen::VectorXd v_max = robot->get_velocity_limits();
  const auto [lo, hi] = robot->get_joint_limits();
  int states = 0;
  for (HeldGripperState state : read_held_gripper_states(file, n)) {
    SCOPED_TRACE(state.kind + " dt " + std::to_string(state.dt) + " seed " +
                 std::to_string(state.seed) + " cycle " + std::to_string(state.cycle));
    ++states;
    tool->setTargetPosition(state.point);
    posture->setTargetConfiguration(state.target);
    const double dt = state.dt;
    const int rows = state.rows();
    Eigen::VectorXd& q = state.q;
    Eigen::VectorXd& dq = state.dq;
    AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    options.effort_constraints = EffortConstraintOptions{};
    options.contact_acceleration_constraints = {grip_contact(state.type())};
    for (int step = 0; step < 3; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      const Eigen::VectorXd& ddq = r.joint_accelerations;
      const Eigen::VectorXd tau = robot->rnea(q, dq, ddq);
      for (int i = 0; i < n; ++i) {
        EXPECT_LE(std::abs(tau[i]), limit[i] * (1.0 + 1e-9) + 1e-9) << "joint " << i;
        EXPECT_LE(std::abs(ddq[i]), 30.0 + 1e-8) << "joint " << i;
        EXPECT_LE(std::abs(r.joint_velocities_next[i]), v_max[i] + 1e-8) << "joint " << i;
        EXPECT_GE(r.q_solution[i], lo[i] - 1e-8) << "joint " << i;
        EXPECT_LE(r.q_solution[i], hi[i] + 1e-8) << "joint " << i;
      }
      // 1.15 to 1.36 where the step was not solved again; from these states, already fast,
      // the cap cannot always be met at once (0.61 and 0.54 at the point's first two steps).
      const double share = holding_share(*robot, r.q_solution, r.joint_velocities_next, rows);
      EXPECT_LE(share, 0.7);
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
  }
  EXPECT_EQ(states, 3);
}

TEST(EffortClosedLoop, LockedJointsUnderTorqueLimitsNeverDeadEnd) {
  // Up to one joint in each lock list (zero acceleration, zero next velocity, fixed position)
  // while the tool tracks a circle under the full torque limits.
  auto robot = robot_at(test::arm_urdf(), 30.0);
  const int n = robot->nv();
  AccelerationSolver solver(robot);
  auto tool =
      test::add_pulled_frame_task(solver, "tool", "tool", TaskType::FRAME_POSITION, 100.0, 20.0);
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  const auto [lo, hi] = robot->get_joint_limits();
  const Eigen::VectorXd limit = robot->get_effort_limits();
  for (const double dt : {0.001, 0.005, 0.05}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int locked = 0;
    const int cycles = 10000;
    AccelerationSolveOptions options;  // drawn anew for each episode
    EpisodeLoop loop;
    loop.start = [&] {
      Episode e;
      e.q.resize(n);
      for (int i = 0; i < n; ++i) e.q[i] = lo[i] + (0.2 + 0.6 * unit(rng)) * (hi[i] - lo[i]);
      e.dq = Eigen::VectorXd::Zero(n);
      posture->setTargetConfiguration(e.q);
      robot->update_kinematics(e.q, e.dq);
      e.centre = robot->get_frame_pose("tool").translation();
      e.radius = 0.1 + 0.2 * unit(rng);
      e.omega = 1.0 + 3.0 * unit(rng);
      options = AccelerationSolveOptions{};
      options.collect_task_diagnostics = false;
      options.effort_constraints = EffortConstraintOptions{};
      std::vector<int> joints(n);
      for (int i = 0; i < n; ++i) joints[i] = i;
      std::shuffle(joints.begin(), joints.end(), rng);
      std::vector<int>* lists[] = {&options.zero_acceleration_joint_indices,
                                   &options.zero_next_velocity_joint_indices,
                                   &options.fixed_current_position_joint_indices};
      std::size_t next = 0;
      for (std::vector<int>* list : lists) {
        if (unit(rng) < 0.6) list->push_back(joints[next++]);
      }
      locked += static_cast<int>(next);
      return e;
    };
    loop.check = [&](const LoopStep& step, LoopRun&) {
      const AccelerationSolverResult& res = step.result;
      const Eigen::VectorXd& ddq = res.joint_accelerations;
      const Eigen::VectorXd tau = robot->rnea(step.q, step.dq, ddq);
      for (int i = 0; i < n; ++i) {
        EXPECT_LE(std::abs(tau[i]), limit[i] * (1.0 + 1e-9) + 1e-9) << "joint " << i;
      }
      for (const int i : options.zero_acceleration_joint_indices) EXPECT_LE(std::abs(ddq[i]), 1e-8);
      for (const int i : options.zero_next_velocity_joint_indices) {
        EXPECT_LE(std::abs(res.joint_velocities_next[i]), 1e-8);
      }
      for (const int i : options.fixed_current_position_joint_indices) {
        EXPECT_LE(std::abs(res.q_solution[i] - step.q[i]), 1e-8);
      }
    };
    const LoopRun run = test::run_episodes(solver, *tool, options, dt, cycles, loop);
    EXPECT_EQ(run.solves, cycles);
    EXPECT_EQ(run.successes, run.solves) << summary(run);
    EXPECT_GE(locked, 10);
  }
}

TEST(EffortClosedLoop, ASavedHeldGripperStateSolves) {
  // A state of the loop above that ended in the numerical error.
  auto robot = robot_at(dual_urdf(), 30.0);
  const int n = robot->nv();
  AccelerationSolver solver(robot);
  auto tool =
      test::add_pulled_frame_task(solver, "tool", "r_tcp", TaskType::FRAME_POSITION, 100.0, 20.0);
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  Eigen::VectorXd q(n), dq(n);
  q << 0.7232307617972753, 0.33415017256339252, -0.75415961192985415, -0.15344591458419876,
      0.04202750250923544, 1.2512958709141011, 0.061595744958720333, 0.042308499680453047,
      1.1857587832207239, -0.38926967260162321, 0.60484385574053612, -0.065302976573489269,
      -0.069450940379067488, -0.065073807183814975, -0.070956313143324304;
  dq << -0.067520650739056484, -0.78418542967581994, -0.26244849903800282, 0.36761658660383345,
      1.2499999999000209, 2, 1.2499999999000067, 1.4000000000000004, 0.20868560646935919,
      -0.23066900537225471, 0.045829152880914922, -0.35000000000000353, 2, 0.39999999999999752,
      0.39999999999999436;
  tool->setTargetPosition(
      Eigen::Vector3d(-0.038874120941569806, 0.14998112158515428, -0.015356775418760977));
  AccelerationSolveOptions options;
  options.effort_constraints = EffortConstraintOptions{};
  options.contact_acceleration_constraints = {grip_contact(ContactType::POINT_CONTACT)};
  const AccelerationSolverResult r = solver.solve(q, dq, 0.005, options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  robot->update_kinematics(q, dq);
  const Eigen::MatrixXd J = robot->get_frame_jacobian("l_tcp", ReferenceFrame::LOCAL_WORLD_ALIGNED);
  const Eigen::VectorXd bias = robot->get_frame_jacobian_bias("l_tcp", ReferenceFrame::LOCAL_WORLD_ALIGNED);
  // The gripper moves a little here (2.4 mm/s): the rows bring it to rest within the step.
  EXPECT_LE((J.topRows(3) * (r.joint_accelerations + dq / 0.005) + bias.head(3)).norm(), 1e-8);
  const Eigen::VectorXd tau = robot->rnea(q, dq, r.joint_accelerations);
  EXPECT_LE((tau.cwiseAbs() - robot->get_effort_limits()).maxCoeff(), 1e-8);
}

}  // namespace
}  // namespace soravel
