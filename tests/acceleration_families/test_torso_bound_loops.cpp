// Closed loops with a torso pose bound on an elbow link (all six axes) while both grippers follow
// drawn circles (the dual arm with meshes and pr2, at their own torque limits). Every SUCCESS is
// checked by the model's own integration, inverse dynamics and placement: next-state limits,
// torques and the bound at the next state. A refusal right after a SUCCESS is checked by the
// independent joint search (projected gradient over the acceleration box) for an acceleration that
// keeps the next state within the joint limits, every torque within its limit, every joint able
// to stop short of its position limits, with the bound's rows added: the bounded link within its
// bounds (at the step's end and where an axis turns within the step), rate and acceleration
// limits and braking envelope (at the policy's braking) on every axis at once.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"
#include "support/closed_loop_episodes.hpp"
#include "support/joint_feasibility_search.hpp"

namespace soravel {
namespace {

using Pose6 = Eigen::Matrix<double, 6, 1>;

Eigen::Matrix4d homogeneous(const SE3& pose) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = pose.rotation();
  T.topRightCorner<3, 1>() = pose.translation();
  return T;
}

// (p - p_ref in world axes, log(R_ref^T R)) of the frame at q, by the model's own placement.
Pose6 pose_error(RobotModel& robot, const std::string& frame, const Eigen::Matrix4d& reference,
                 const Eigen::VectorXd& q) {
  robot.update_kinematics(q);
  const SE3 pose = robot.get_frame_pose(frame);
  const Eigen::Matrix3d R_ref = reference.topLeftCorner<3, 3>();
  const Eigen::AngleAxisd turn(R_ref.transpose() * pose.rotation());
  Pose6 e;
  e.head<3>() = pose.translation() - reference.topRightCorner<3, 1>();
  e.tail<3>() = turn.angle() * turn.axis();
  return e;
}

// The bound's coordinate along the step q + t dq + t^2/2 x, by finite differences of the
// placement: value, rate and, for an acceleration x, drift + J x.
struct BoundLinearization {
  Pose6 value, rate, drift;
  Eigen::Matrix<double, 6, Eigen::Dynamic> J;
};

BoundLinearization linearize_bound(RobotModel& robot, const std::string& frame,
                                   const Eigen::Matrix4d& reference, const Eigen::VectorXd& q,
                                   const Eigen::VectorXd& dq) {
  const Eigen::Index n = q.size();
  const double h = 1e-5;
  BoundLinearization b;
  b.value = pose_error(robot, frame, reference, q);
  const Pose6 ahead = pose_error(robot, frame, reference, q + h * dq);
  const Pose6 behind = pose_error(robot, frame, reference, q - h * dq);
  b.rate = (ahead - behind) / (2.0 * h);
  // Along q + t dq the second derivative is the drift (x = 0).
  const double hd = 1e-4;
  b.drift = (pose_error(robot, frame, reference, q + hd * dq) - 2.0 * b.value +
             pose_error(robot, frame, reference, q - hd * dq)) /
            (hd * hd);
  b.J.resize(6, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::VectorXd e = Eigen::VectorXd::Unit(n, i);
    b.J.col(i) = (pose_error(robot, frame, reference, q + h * e) -
                  pose_error(robot, frame, reference, q - h * e)) /
                 (2.0 * h);
  }
  return b;
}

struct BoundSpec {
  std::string frame;
  Eigen::Matrix4d reference;
  Pose6 lower, upper;
  Pose6 mask = Pose6::Ones();
  double rate = 0.0, acceleration = 0.0, braking = 0.0;
};

// The bound's rows for the search, on every axis at acceleration x: its acceleration, its next
// value and rate, its value where it turns within the step, and its braking envelope
// r^2 <= 2 b d toward each side, in the limits' own units.
void add_bound_rows(const BoundSpec& bound, const BoundLinearization& lin, double dt,
                    const Eigen::VectorXd& x, test::ViolationTally& tally) {
  const Pose6 acc = lin.drift + lin.J * x;
  for (int k = 0; k < 6; ++k) {
    if (bound.mask[k] == 0.0) continue;
    const Eigen::VectorXd Jk = lin.J.row(k).transpose();
    const double value = lin.value[k] + dt * lin.rate[k] + 0.5 * dt * dt * acc[k];
    const double rate = lin.rate[k] + dt * acc[k];
    const double range = bound.upper[k] - bound.lower[k];
    tally.add(acc[k] - bound.acceleration, bound.acceleration, Jk);
    tally.add(-bound.acceleration - acc[k], bound.acceleration, (-Jk).eval());
    tally.add(value - bound.upper[k], range, (0.5 * dt * dt) * Jk);
    tally.add(bound.lower[k] - value, range, (-0.5 * dt * dt) * Jk);
    // Within the step too: where the axis turns back before the step's end (its rate and
    // acceleration of opposite signs), the value it turns at, p - r^2 / 2a, as the solver's
    // acceptance holds the bound along the whole step.
    const double r0 = lin.rate[k];
    if (r0 * acc[k] < 0.0 && -r0 / acc[k] < dt) {
      const double turn = lin.value[k] - 0.5 * r0 * r0 / acc[k];
      const double slope = 0.5 * r0 * r0 / (acc[k] * acc[k]);
      tally.add(turn - bound.upper[k], range, (slope * Jk).eval());
      tally.add(bound.lower[k] - turn, range, (-slope * Jk).eval());
    }
    tally.add(rate - bound.rate, bound.rate, dt * Jk);
    tally.add(-bound.rate - rate, bound.rate, (-dt) * Jk);
    const double b = bound.braking;
    const double s = bound.rate * bound.rate;
    if (rate > 0.0) {
      tally.add(rate * rate - 2.0 * b * (bound.upper[k] - value), s,
                (2.0 * rate * dt + b * dt * dt) * Jk);
    } else if (rate < 0.0) {
      tally.add(rate * rate - 2.0 * b * (value - bound.lower[k]), s,
                (2.0 * rate * dt - b * dt * dt) * Jk);
    }
  }
}

struct BoundLoop {
  std::string name, urdf;
  std::vector<std::string> tools;
  std::vector<std::string> joints;  // actuated (empty: all)
  std::string bounded;              // the elbow link
  // The same bounds held by the tight frame pose family (as epsilons about the reference).
  bool tight_frame_pose = false;
};

using Outcome = test::EpisodeOutcome;

std::string robots_dir() { return std::string(SORAVEL_TEST_DATA_DIR) + "/robots/"; }

// The bound on the dual arm's left elbow, both tools on circles; the same on pr2.
BoundLoop sora_dual_loop() {
  return {"sora_dual", std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf",
          {"l_tcp", "r_tcp"}, {}, "l_elbow_link"};
}
BoundLoop pr2_loop() {
  const std::string pr2 = robots_dir() + "pr2/pr2.urdf";
  return {"pr2", pr2, {"l_gripper_tool_frame", "r_gripper_tool_frame"},
          test::single_coordinate_joints(pr2), "l_elbow_flex_link"};
}

// Episodes of 3 s from drawn starts at rest (the bound's reference the elbow's pose there), both
// grippers on drawn 5-20 cm circles with their velocity and acceleration fed forward; an episode
// ends at a refusal.
// `gave_way` counts the successes after the bound's stop rows gave way (the answer says so).
Outcome run(const BoundLoop& s, double dt, int cycles, unsigned seed, int* gave_way = nullptr) {
  auto robot = s.joints.empty() ? std::make_shared<RobotModel>(s.urdf)
                                : std::make_shared<RobotModel>(s.urdf, s.joints);
  const int n = robot->nv();
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 10.0));
  AccelerationSolver solver(robot);
  std::vector<std::shared_ptr<FrameTask>> tools;
  for (const std::string& frame : s.tools) {
    auto t = solver.add_frame_task(frame, frame, TaskType::FRAME_POSITION);
    t->solve_mode = TaskSolveMode::MIN_ERROR;
    tools.push_back(t);
  }
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  options.effort_constraints = EffortConstraintOptions{};
  const Eigen::VectorXd tau = robot->get_effort_limits();
  const auto limits = robot->get_joint_limits();
  const Eigen::VectorXd &lo = limits.first, &hi = limits.second;
  const Eigen::VectorXd v_max = robot->get_velocity_limits();
  BoundSpec spec;
  spec.frame = s.bounded;
  spec.lower << -0.03, -0.03, -0.03, -0.1, -0.1, -0.1;
  spec.upper = -spec.lower;
  spec.rate = 0.5;
  spec.acceleration = 20.0;
  spec.braking = 2.0;
  TorsoPoseBoundAccelerationConstraint bound;
  bound.source_id = "elbow";
  bound.definition.frame_name = s.bounded;
  bound.definition.lower_bounds = spec.lower;
  bound.definition.upper_bounds = spec.upper;
  spec.mask = bound.definition.axis_mask;
  bound.policy.rate_limits = Eigen::VectorXd::Constant(6, spec.rate);
  bound.policy.acceleration_limits = Eigen::VectorXd::Constant(6, spec.acceleration);
  bound.policy.lower_braking_accelerations = Eigen::VectorXd::Constant(6, spec.braking);
  bound.policy.upper_braking_accelerations = Eigen::VectorXd::Constant(6, spec.braking);

  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Outcome out;
  Eigen::VectorXd q(n), dq(n);
  std::vector<Eigen::Vector3d> centres(tools.size());
  std::vector<double> radius(tools.size()), omega(tools.size());
  const auto start = [&](Eigen::VectorXd& q, Eigen::VectorXd& dq) {
    // The least loaded of up to 2,000 draws, the first whose gravity torques are within 90 %
    // of the limits: a start the robot cannot hold falls whatever the solver does.
    Eigen::VectorXd draw(n);
    double least = std::numeric_limits<double>::infinity();
    for (int tries = 0; tries < 2000 && least >= 0.9; ++tries) {
      for (int i = 0; i < n; ++i) draw[i] = lo[i] + (0.15 + 0.7 * unit(rng)) * (hi[i] - lo[i]);
      const double load =
          (robot->compute_generalized_gravity(draw).cwiseAbs().array() / tau.array()).maxCoeff();
      if (load < least) {
        least = load;
        q = draw;
      }
    }
    dq.setZero();
    posture->setTargetConfiguration(q);
    robot->update_kinematics(q);
    spec.reference = homogeneous(robot->get_frame_pose(s.bounded));
    bound.definition.reference_pose = spec.reference;
    if (s.tight_frame_pose) {
      TightFramePoseAccelerationConstraint hold;
      hold.source_id = bound.source_id;
      hold.definition.frame_name = s.bounded;
      hold.definition.target_pose = spec.reference;
      hold.definition.position_epsilon = spec.upper[0];
      hold.definition.orientation_epsilon = spec.upper[3];
      hold.policy = bound.policy;
      options.tight_frame_pose_constraints = {hold};
    } else {
      options.torso_pose_bound_constraints = {bound};
    }
    for (std::size_t t = 0; t < tools.size(); ++t) {
      centres[t] = robot->get_frame_pose(s.tools[t]).translation();
      radius[t] = 0.05 + 0.15 * unit(rng);
      omega[t] = 1.0 + 3.0 * unit(rng);
    }
    return true;
  };
  const auto solve = [&](int, double time, const Eigen::VectorXd& q, const Eigen::VectorXd& dq) {
    for (std::size_t t = 0; t < tools.size(); ++t) {
      const double w = omega[t], phase = w * time, r = radius[t];
      tools[t]->setTargetPosition(centres[t] +
                                  r * Eigen::Vector3d(std::cos(phase) - 1.0, std::sin(phase), 0.0));
      AccelerationTaskReference ref;
      ref.proportional_gain = 100.0;
      ref.derivative_gain = 20.0;
      ref.desired_velocity = r * w * Eigen::Vector3d(-std::sin(phase), std::cos(phase), 0.0);
      ref.desired_acceleration =
          -r * w * w * Eigen::Vector3d(std::cos(phase), std::sin(phase), 0.0);
      solver.set_task_reference(s.tools[t], ref);
    }
    return solver.solve(q, dq, dt, options);
  };
  const auto answer_exists = [&](int, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                 const AccelerationSolverResult&) {
    robot->update_kinematics(q, dq);
    test::JointFeasibility f{q, dq, lo, hi, v_max, robot->get_acceleration_limits(), tau,
                             robot->compute_mass_matrix(q), robot->rnea(q, dq, Eigen::VectorXd::Zero(n)),
                             dt};
    f.extra_rows = [&spec, dt, lin = linearize_bound(*robot, s.bounded, spec.reference, q, dq)](
                       const Eigen::VectorXd& x, test::ViolationTally& tally) {
      add_bound_rows(spec, lin, dt, x, tally);
    };
    return f.least_violation() <= 1e-9;
  };
  const auto check = [&](int k, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                         const AccelerationSolverResult& r) {
    if (gave_way && r.status_message.find("stop rows gave way") != std::string::npos) ++*gave_way;
    // The step by the model's own integration, inverse dynamics and placement.
    const Eigen::VectorXd& x = r.joint_accelerations;
    const Eigen::VectorXd q_next = robot->integrate(q, dt * dq + 0.5 * dt * dt * x, 1.0);
    EXPECT_LE((r.q_solution - q_next).lpNorm<Eigen::Infinity>(), 1e-12) << "cycle " << k;
    EXPECT_LE((r.joint_velocities_next - dq - dt * x).lpNorm<Eigen::Infinity>(), 1e-12) << "cycle " << k;
    const Eigen::VectorXd torque = robot->rnea(q, dq, x);
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(std::abs(torque[i]), tau[i] * (1.0 + 1e-9) + 1e-9) << "cycle " << k << " joint " << i;
      EXPECT_LE(std::abs(x[i]), 10.0 + 1e-8) << "cycle " << k << " joint " << i;
      EXPECT_LE(std::abs(r.joint_velocities_next[i]), v_max[i] + 1e-8) << "cycle " << k << " joint " << i;
      EXPECT_GE(q_next[i], lo[i] - 1e-8) << "cycle " << k << " joint " << i;
      EXPECT_LE(q_next[i], hi[i] + 1e-8) << "cycle " << k << " joint " << i;
    }
    const Pose6 e = pose_error(*robot, s.bounded, spec.reference, q_next);
    for (int i = 0; i < 6; ++i) {
      if (spec.mask[i] == 0.0) continue;
      EXPECT_GE(e[i], spec.lower[i] - 1e-8) << "cycle " << k << " axis " << i;
      EXPECT_LE(e[i], spec.upper[i] + 1e-8) << "cycle " << k << " axis " << i;
    }
  };
  test::run_episodes(cycles, dt, 3.0, q, dq, out, start, solve, answer_exists, check);
  return out;
}

// Every SUCCESS on both robots passes the model's own checks; on pr2 no refusal right after a
// SUCCESS has an answer by the search.
TEST(TorsoPoseBoundLoops, EverySuccessHoldsAndPr2NeverDeadEnds) {
  const BoundLoop dual = sora_dual_loop();
  const BoundLoop arm = pr2_loop();
  {
    SCOPED_TRACE("sora_dual");
    const Outcome o = run(dual, 0.005, 2000, 1);
    std::cout << "sora_dual elbow bound: " << o.summary() << "\n";
    EXPECT_GT(o.successes, 1900);
  }
  {
    SCOPED_TRACE("pr2");
    const Outcome o = run(arm, 0.005, 4000, 1);
    std::cout << "pr2 elbow bound: " << o.summary() << "\n";
    EXPECT_GT(o.successes, 3900);
    EXPECT_EQ(o.feasible_refusals, 0) << o.dead_ends();
  }
}

// On the dual arm the grippers' pull drives several of the bound's axes onto their braking
// envelopes at once while the joints that move the link run fast; each axis's envelope alone
// assumes it brakes within the joint box by itself. Before the bound's rows kept the link inside
// where those joints, braking together, stop, 8 and 9 of 4,000 solves failed right after a
// SUCCESS here (seeds 1 and 2), 4 and 6 of them where the search found an acceleration. Seed 4
// passed the link's height through an extreme of what its joints reach (the axis's Jacobian row
// near zero) and its braking support was refused there, once, although the joints braking
// together stopped the link well inside.
TEST(TorsoPoseBoundLoops, DualArmStepsLeaveAStateTheNextSolveAnswers) {
  const BoundLoop dual = sora_dual_loop();
  for (const unsigned seed : {1u, 2u, 4u}) {
    SCOPED_TRACE("sora_dual seed " + std::to_string(seed));
    const Outcome o = run(dual, 0.005, 4000, seed);
    EXPECT_EQ(o.feasible_refusals, 0) << o.dead_ends();
  }
}

// The stop rows assume the joints that move the link brake together at a share of their limits;
// where the joint box (and on pr2 the shoulder lift at its torque limit) leaves no acceleration
// that meets them with the axis rows, they give way for the step and the answer says so. Before
// they did, these loops refused 1 and 2 solves right after a SUCCESS where the search found an
// acceleration (sora_dual seed 3 at cycle 198, pr2 seed 3 at cycles 1687 and 2411). pr2's loop
// no longer needs the give-way since its axes' braking is taken within the torque limits
// (SharedBrakingWithinTheTorqueLimits).
TEST(TorsoPoseBoundLoops, StopRowsGiveWayWhereTheJointLimitsLeaveThemNoAnswer) {
  const BoundLoop dual = sora_dual_loop();
  const BoundLoop arm = pr2_loop();
  struct Case {
    const BoundLoop* loop;
    double dt;
    unsigned seed;
    bool gives_way;
  };
  for (const Case& c : {Case{&dual, 0.005, 3u, true}, Case{&arm, 0.02, 3u, false}}) {
    SCOPED_TRACE(c.loop->name + " dt " + std::to_string(c.dt) + " seed " + std::to_string(c.seed));
    int gave_way = 0;
    const Outcome o = run(*c.loop, c.dt, 4000, c.seed, &gave_way);
    EXPECT_EQ(o.feasible_refusals, 0) << o.dead_ends();
    if (c.gives_way) {
      EXPECT_GT(gave_way, 0);
    }
    // Before the axes shared the reach 1 and 2 (none with an answer).
    EXPECT_EQ(o.refusals_after_success, 0) << o.dead_ends();
  }
}

// Each axis's braking envelope assumes the joint box's whole reach for that axis; with two or
// three axes moving toward their bounds at once the joints that move the link cannot give each
// its own, and a step riding every envelope left a state no acceleration could brake from on all
// axes at once (axes within 0.1 mm of their bounds, each needing nearly its full braking). These
// loops refused right after a SUCCESS there (sora_dual seed 5 at cycle 2548; dt 0.02 seed 2 at
// cycles 1851 and 3369), with no answer by the search; the axes moving toward a bound now share
// the reach in their brakings.
TEST(TorsoPoseBoundLoops, AxesMovingTowardTheirBoundsShareTheJointsReach) {
  const BoundLoop dual = sora_dual_loop();
  struct Case {
    double dt;
    unsigned seed;
  };
  for (const Case& c : {Case{0.005, 5u}, Case{0.02, 2u}}) {
    SCOPED_TRACE("sora_dual dt " + std::to_string(c.dt) + " seed " + std::to_string(c.seed));
    const Outcome o = run(dual, c.dt, 4000, c.seed);
    EXPECT_EQ(o.refusals_after_success, 0) << o.summary();
  }
}

// Where the stop rows give way (or a 20 ms step carries the stop past a bound), the joints braking
// together stop the link outside its bounds. Kept only from growing there, axis 1's stop stayed
// 2.6 mm past its bound for 47 cycles (sora_dual seed 3 at dt 0.005, cycles 200-246) until three
// axes rode their envelopes at once and no acceleration braked them all; each loop here refused
// right after a SUCCESS (1, 2, 1 and 2 times, none with an answer by the search). A stop outside
// its bounds is now asked back toward them at a share of what the joint box gives.
TEST(TorsoPoseBoundLoops, StopsOutsideTheBoundsAreBroughtBack) {
  struct Case {
    bool tight_frame_pose;
    double dt;
  };
  for (const Case& c : {Case{false, 0.005}, Case{false, 0.02}, Case{true, 0.005}, Case{true, 0.02}}) {
    BoundLoop dual = sora_dual_loop();
    dual.tight_frame_pose = c.tight_frame_pose;
    SCOPED_TRACE(std::string(c.tight_frame_pose ? "tight frame pose" : "torso pose bound") +
                 " dt " + std::to_string(c.dt) + " seed 3");
    const Outcome o = run(dual, c.dt, 4000, 3u);
    EXPECT_EQ(o.refusals_after_success, 0) << o.summary();
  }
}

// On pr2 the left shoulder lift needs most of its torque limit to hold the arm; the axes'
// brakings were a share of what the joint box gives each, whose corners lie far outside what
// that torque gives. At dt 0.02 a step riding two or three envelopes (each needing nearly the
// policy's braking of the elbow's height) left a state no acceleration within the torques
// braked: each loop refused once right after a SUCCESS (seed 2 at cycle 3413, 3 at 2628, 4 at
// 1027; none with an answer by the search). The brakings are now a share of what the box and
// the torques give together where a joint is so loaded.
TEST(TorsoPoseBoundLoops, SharedBrakingWithinTheTorqueLimits) {
  const BoundLoop arm = pr2_loop();
  for (const unsigned seed : {2u, 4u}) {
    SCOPED_TRACE("pr2 dt 0.02 seed " + std::to_string(seed));
    const Outcome o = run(arm, 0.02, 4000, seed);
    EXPECT_EQ(o.refusals_after_success, 0) << o.summary();
  }
}

// The tight frame pose family brakes each axis by the same envelopes and had the same dead end:
// held about the elbow's start by its epsilons (the bounds above), the loop failed 8, 9 and 10
// times in 4,000 solves right after a SUCCESS (seeds 1, 2 and 3), 4, 6 and 9 of them where the
// search found an acceleration. It now stacks the same stop rows, which give way where the hard
// rows leave them no answer (in a 2 mm band, FamilyClosedLoops, they would otherwise refuse).
TEST(TorsoPoseBoundLoops, TightFramePoseStepsLeaveAStateTheNextSolveAnswers) {
  BoundLoop dual = sora_dual_loop();
  dual.tight_frame_pose = true;
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("sora_dual tight frame pose seed " + std::to_string(seed));
    const Outcome o = run(dual, 0.005, 4000, seed);
    EXPECT_EQ(o.feasible_refusals, 0) << o.dead_ends();
  }
}

}  // namespace
}  // namespace soravel
