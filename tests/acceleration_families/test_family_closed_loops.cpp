// Closed loops per hard family: every accepted step is integrated and fed back, with targets that
// pull the robot against the family's bounds. No solve from a state that an accepted step made
// may fail for a reason of state, and every accepted step meets its limits by the numbers.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "acceleration_solve/fixtures.hpp"
#include "soravel/tasks.hpp"

namespace soravel {
namespace {

constexpr double kTol = 1e-8;

std::string robot_path(const std::string& name) {
  return std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/" + name + "/" + name + ".urdf";
}

// Failures that the state an accepted step left behind must never cause: the preparation's
// refusals of a state, at the current state or at the predicted next one.
bool is_state_refusal(const std::string& m) {
  for (const char* word : {"interval is empty", "current state is", "at the boundary",
                           "braking envelope", "Phase I", "phase I", "numerical constraint violation",
                           "outside with an outward", "current rate exceeds",
                           "braking witness is infeasible", "could not construct the predicted"}) {
    if (m.find(word) != std::string::npos) return true;
  }
  return false;
}

// A family's braking that the joint box at a state cannot give (the axis's reach within the box
// fell below what the state needs, or below the floor share of the policy's braking).
bool is_support_refusal(const std::string& m) {
  return m.find("braking support") != std::string::npos;
}

// An accepted step whose true path still broke the family's limits after the re-solves.
bool is_failed_step_check(const std::string& m) {
  return m.find("path violated") != std::string::npos || m.find("endpoint failed") != std::string::npos ||
         m.find("violates support polygon") != std::string::npos;
}

Eigen::Matrix4d homogeneous(const SE3& pose) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = pose.rotation();
  T.topRightCorner<3, 1>() = pose.translation();
  return T;
}

GeometricConstraintAccelerationPolicy policy(int dimension, double rate, double acceleration,
                                             double braking) {
  GeometricConstraintAccelerationPolicy p;
  p.rate_limits = Eigen::VectorXd::Constant(dimension, rate);
  p.acceleration_limits = Eigen::VectorXd::Constant(dimension, acceleration);
  p.lower_braking_accelerations = Eigen::VectorXd::Constant(dimension, braking);
  p.upper_braking_accelerations = Eigen::VectorXd::Constant(dimension, braking);
  return p;
}

// One family's loop: the robot, the solver with its tasks, and the per-episode setup, which
// returns the start state and sets the options and targets.
struct Loop {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<AccelerationSolver> solver;
  AccelerationSolveOptions options;
  std::shared_ptr<PostureTask> posture;
  std::shared_ptr<FrameTask> tool;
  // Start of an episode: the state and the options for it.
  std::function<void(std::mt19937&, Eigen::VectorXd*, Eigen::VectorXd*)> episode;
  // Moves the targets at time t.
  std::function<void(double)> drive = [](double) {};
  // Limit checks of a next state the solve accepted, by the numbers; empty when the state holds.
  std::function<std::string(const AccelerationSolverResult&)> check =
      [](const AccelerationSolverResult&) { return std::string(); };
  // Accepted steps that ended near the family's bound (counted by check): the loop pressed on it.
  int near_bound = 0;
  // A family whose episodes start outside its bound: how far outside each finished episode ended.
  std::vector<double> outside_at_end;
};

struct LoopRun {
  int cycles = 0;
  int successes = 0;
  int state_refusals = 0;
  int other_failures = 0;
  int support_refusals = 0;
  int failed_step_checks = 0;
  // Refusals of an episode's own start state: at rest, inside the family's bounds or, for a
  // family that starts outside, where resting is admissible and recovery within the limits is
  // possible; so a failure as well.
  int start_refusals = 0;
  std::string first_refusal;
  std::string first_start;
  std::string first_other;
};

// Episodes of at least 1.5 s, so that at the short step the robot reaches the bounds too.
LoopRun run_loop(Loop& loop, double dt, int cycles, std::uint32_t seed) {
  const int episode_length = std::max(400, static_cast<int>(1.5 / dt));
  std::mt19937 rng(seed);
  RobotModel& robot = *loop.robot;
  const int n = robot.nv();
  const auto [lo, hi] = robot.get_joint_limits();
  const Eigen::VectorXd vmax = robot.get_velocity_limits();
  LoopRun run;
  Eigen::VectorXd q, dq;
  int k = episode_length;
  while (run.cycles < cycles) {
    if (k >= episode_length) {
      loop.episode(rng, &q, &dq);
      k = 0;
    }
    loop.drive(k * dt);
    const AccelerationSolverResult r = loop.solver->solve(q, dq, dt, loop.options);
    ++run.cycles;
    ++k;
    if (r.status != SolverStatus::SUCCESS) {
      const std::string what = "cycle " + std::to_string(k) + ": " + r.status_message;
      if (k == 1) {
        if (run.start_refusals++ == 0) run.first_start = what;
      } else if (is_state_refusal(r.status_message)) {
        if (run.state_refusals++ == 0) run.first_refusal = what;
      } else if (is_support_refusal(r.status_message)) {
        if (run.support_refusals++ == 0) run.first_other = what;
      } else if (is_failed_step_check(r.status_message)) {
        if (run.failed_step_checks++ == 0) run.first_other = what;
      } else if (run.other_failures++ == 0) {
        run.first_other = what;
      }
      k = episode_length;  // a new episode
      continue;
    }
    ++run.successes;
    const Eigen::VectorXd& ddq = r.joint_accelerations;
    const Eigen::VectorXd& q_next = r.q_solution;
    const Eigen::VectorXd& v_next = r.joint_velocities_next;
    const Eigen::VectorXd a = robot.get_acceleration_limits();
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(std::abs(ddq[i]), a[i] + kTol) << "joint " << i;
      EXPECT_LE(std::abs(v_next[i]), vmax[i] + kTol) << "joint " << i;
      EXPECT_GE(q_next[i], lo[i] - kTol) << "joint " << i;
      EXPECT_LE(q_next[i], hi[i] + kTol) << "joint " << i;
    }
    const std::string bad = loop.check(r);
    EXPECT_TRUE(bad.empty()) << "cycle " << k << ": " << bad;
    if (!bad.empty()) return run;
    q = q_next;
    dq = v_next;
  }
  return run;
}

std::shared_ptr<PostureTask> add_posture(AccelerationSolver& solver, double gain) {
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  AccelerationTaskReference reference;
  reference.proportional_gain = gain;
  reference.derivative_gain = 2.0 * std::sqrt(gain);
  solver.set_task_reference("posture", reference);
  return posture;
}

// The bundled arm with a posture pulling to random targets; `make` adds the family.
Loop arm_loop(double acceleration) {
  Loop loop;
  loop.robot = test::limited_arm(acceleration);
  loop.solver = std::make_unique<AccelerationSolver>(loop.robot);
  loop.posture = add_posture(*loop.solver, 100.0);
  loop.options.collect_task_diagnostics = false;
  return loop;
}

Eigen::VectorXd random_arm_state(std::mt19937& rng, double spread) {
  return test::arm_home() + test::uniform(rng, 7, -spread, spread);
}

// Joint box: limits shrunk around the start, the posture target beyond them, and now and then a
// measured state a hair past a limit.
Loop joint_box_loop() {
  Loop loop = arm_loop(20.0);
  auto* l = &loop;
  const auto [model_lo, model_hi] = loop.robot->get_joint_limits();
  loop.episode = [l, model_lo = model_lo, model_hi = model_hi](std::mt19937& rng, Eigen::VectorXd* q,
                                                               Eigen::VectorXd* dq) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    *q = random_arm_state(rng, 0.3);
    Eigen::VectorXd lo(7), hi(7), a(7);
    for (int i = 0; i < 7; ++i) {
      lo[i] = std::max(model_lo[i], (*q)[i] - 0.02 - 0.3 * unit(rng));
      hi[i] = std::min(model_hi[i], (*q)[i] + 0.02 + 0.3 * unit(rng));
      a[i] = 2.0 + 40.0 * unit(rng);
    }
    l->robot->set_joint_limits(lo, hi);
    l->robot->set_acceleration_limits(a);
    l->posture->setTargetConfiguration(lo + (hi - lo).cwiseProduct(test::uniform(rng, 7, -0.5, 1.5)));
    *dq = Eigen::VectorXd::Zero(7);
  };
  loop.check = [l](const AccelerationSolverResult& r) {
    const auto [lo, hi] = l->robot->get_joint_limits();
    const double room = std::min((r.q_solution - lo).minCoeff(), (hi - r.q_solution).minCoeff());
    if (room < 1e-3) ++l->near_bound;
    return std::string();
  };
  return loop;
}

// A frame's origin held within eps of where it starts, the posture pulling it away. The band is
// at least what the braking covers in one step (see the tight frame pose loop).
Loop tight_point_loop(double dt) {
  Loop loop = arm_loop(20.0);
  auto* l = &loop;
  const double eps = std::max(1e-3, 2.0 * dt * dt);
  loop.episode = [l, eps](std::mt19937& rng, Eigen::VectorXd* q, Eigen::VectorXd* dq) {
    *q = random_arm_state(rng, 0.3);
    *dq = Eigen::VectorXd::Zero(7);
    l->robot->update_kinematics(*q);
    TightPointAccelerationConstraint c;
    c.source_id = "tip";
    c.definition.frame_name = "tool";
    c.definition.target_point = l->robot->get_frame_pose("tool").translation();
    c.definition.position_epsilon = eps;
    c.policy = policy(3, 0.2, 5.0, 2.0);
    l->options.tight_point_constraints = {c};
    l->posture->setTargetConfiguration(random_arm_state(rng, 0.8));
  };
  loop.check = [l](const AccelerationSolverResult& r) {
    l->robot->update_kinematics(r.q_solution);
    const auto& c = l->options.tight_point_constraints[0].definition;
    const double e = (l->robot->get_frame_pose("tool").translation() - c.target_point).cwiseAbs().maxCoeff();
    if (e > 0.9 * c.position_epsilon) ++l->near_bound;
    return e <= c.position_epsilon + kTol ? std::string() : "tip error " + std::to_string(e);
  };
  return loop;
}

// The band is at least what the pose's braking covers in one step: in a narrower band a state
// near one bound, still approaching it, can only stop before it by a constant acceleration over
// the step that ends beyond the other bound's braking envelope.
Loop tight_frame_pose_loop(double dt) {
  Loop loop = arm_loop(20.0);
  auto* l = &loop;
  const double band = std::max(2e-3, 2.0 * dt * dt);
  loop.episode = [l, band](std::mt19937& rng, Eigen::VectorXd* q, Eigen::VectorXd* dq) {
    *q = random_arm_state(rng, 0.3);
    *dq = Eigen::VectorXd::Zero(7);
    l->robot->update_kinematics(*q);
    TightFramePoseAccelerationConstraint c;
    c.source_id = "hold";
    c.definition.frame_name = "tool";
    c.definition.target_pose = homogeneous(l->robot->get_frame_pose("tool"));
    c.definition.position_epsilon = band;
    c.definition.orientation_epsilon = 10.0 * band;
    c.definition.axis_mask << 1, 1, 1, 1, 1, 0;
    c.policy = policy(6, 0.3, 5.0, 2.0);
    l->options.tight_frame_pose_constraints = {c};
    l->posture->setTargetConfiguration(random_arm_state(rng, 0.8));
  };
  loop.check = [l](const AccelerationSolverResult& r) {
    const auto& d = l->options.tight_frame_pose_constraints[0].definition;
    l->robot->update_kinematics(r.q_solution);
    const Eigen::Vector3d e = l->robot->get_frame_pose("tool").translation() - d.target_pose.topRightCorner<3, 1>();
    if (e.cwiseAbs().maxCoeff() > d.position_epsilon + kTol) return "tool off by " + std::to_string(e.cwiseAbs().maxCoeff());
    if (e.cwiseAbs().maxCoeff() > 0.9 * d.position_epsilon) ++l->near_bound;
    return std::string();
  };
  return loop;
}

Loop relative_pose_loop() {
  Loop loop = arm_loop(20.0);
  auto* l = &loop;
  loop.episode = [l](std::mt19937& rng, Eigen::VectorXd* q, Eigen::VectorXd* dq) {
    *q = random_arm_state(rng, 0.3);
    *dq = Eigen::VectorXd::Zero(7);
    l->robot->update_kinematics(*q);
    const SE3 a = l->robot->get_frame_pose("link3");
    const SE3 b = l->robot->get_frame_pose("tool");
    const Eigen::Vector3d p = a.rotation().transpose() * (b.translation() - a.translation());
    RelativePoseAccelerationConstraint c;
    c.source_id = "pair";
    c.definition.frame_a = "link3";
    c.definition.frame_b = "tool";
    c.definition.axis_mask << 1, 1, 1, 0, 0, 0;
    c.definition.lower_bounds.head<3>() = p - Eigen::Vector3d::Constant(0.03);
    c.definition.upper_bounds.head<3>() = p + Eigen::Vector3d::Constant(0.03);
    c.policy = policy(6, 0.5, 10.0, 0.5);
    l->options.relative_pose_constraints = {c};
    l->posture->setTargetConfiguration(random_arm_state(rng, 0.8));
  };
  loop.check = [l](const AccelerationSolverResult& r) {
    l->robot->update_kinematics(r.q_solution);
    const SE3 a = l->robot->get_frame_pose("link3");
    const SE3 b = l->robot->get_frame_pose("tool");
    const Eigen::Vector3d p = a.rotation().transpose() * (b.translation() - a.translation());
    const auto& d = l->options.relative_pose_constraints[0].definition;
    if (((p - d.lower_bounds.head<3>()).minCoeff() < 3e-3) || ((d.upper_bounds.head<3>() - p).minCoeff() < 3e-3)) {
      ++l->near_bound;
    }
    for (int i = 0; i < 3; ++i) {
      if (p[i] < d.lower_bounds[i] - kTol || p[i] > d.upper_bounds[i] + kTol) {
        return "relative position axis " + std::to_string(i) + " at " + std::to_string(p[i]);
      }
    }
    return std::string();
  };
  return loop;
}

// The CoM of the arm over a square of half side 5 cm, placed so that the CoM starts `offset`
// outside one edge (inside when negative). The default policy brakes at its whole acceleration
// limit; at the long step the curvature of a hard-pulled arm's CoM path exceeds the rows' 1 %
// reserve there, so that step brakes at 80 % of the limit. An edge still outside after a step
// does not move further out (its rate by central differences of the CoM position).
Loop com_polygon_loop(double offset, double dt) {
  Loop loop = arm_loop(20.0);
  auto* l = &loop;
  auto worst = std::make_shared<double>();
  auto edges = std::make_shared<Eigen::MatrixXd>();
  loop.episode = [l, offset, dt, worst, edges](std::mt19937& rng, Eigen::VectorXd* q, Eigen::VectorXd* dq) {
    if (edges->size() > 0) l->outside_at_end.push_back(*worst);
    *q = random_arm_state(rng, 0.3);
    *dq = Eigen::VectorXd::Zero(7);
    l->robot->update_kinematics(*q);
    const Eigen::Vector3d com = l->robot->get_com_position();
    const Eigen::Vector2d centre = com.head<2>() - Eigen::Vector2d(0.05 + offset, 0.0);
    Eigen::MatrixXd square(4, 2);
    square << 0.05, 0.05, -0.05, 0.05, -0.05, -0.05, 0.05, -0.05;
    square.rowwise() += centre.transpose();
    ComSupportPolygonAccelerationConstraint c;
    c.source_id = "polygon";
    c.definition.support_polygon = square;
    if (dt >= 0.05) c.policy.braking_acceleration = 0.8 * c.policy.acceleration_limit;
    l->options.com_support_polygon_constraints = {c};
    l->posture->setTargetConfiguration(random_arm_state(rng, 0.8));
    *worst = std::max(offset, c.policy.boundary_epsilon);
    *edges = square;
  };
  // The largest edge value never grows past where the episode started (or the edge band).
  const auto edge_values = [l, edges](const Eigen::VectorXd& q) {
    l->robot->update_kinematics(q);
    const Eigen::Vector2d c = l->robot->get_com_position().head<2>();
    const Eigen::Vector2d lo = edges->colwise().minCoeff(), hi = edges->colwise().maxCoeff();
    return Eigen::Vector4d(c.x() - hi.x(), lo.x() - c.x(), c.y() - hi.y(), lo.y() - c.y());
  };
  loop.check = [l, worst, edge_values](const AccelerationSolverResult& r) {
    const Eigen::Vector4d values = edge_values(r.q_solution);
    Eigen::Index i = 0;
    const double g = values.maxCoeff(&i);
    if (g > *worst + kTol) return "CoM " + std::to_string(g) + " outside its square";
    const double eps = l->options.com_support_polygon_constraints[0].policy.boundary_epsilon;
    if (g > eps) {
      const double h = 1e-6;
      const double rate = (edge_values(l->robot->integrate(r.q_solution, r.joint_velocities_next, h))[i] -
                           edge_values(l->robot->integrate(r.q_solution, r.joint_velocities_next, -h))[i]) /
                          (2.0 * h);
      if (rate > 1e-7) return "CoM outside moves out at " + std::to_string(rate);
    }
    if (g > -5e-3) ++l->near_bound;
    *worst = std::max(g, eps);
    return std::string();
  };
  return loop;
}

// A wide two-arm robot: one elbow link held within 0.1 rad about one axis while the other hand
// tracks a circle, with effort limits on.
Loop torso_bound_loop() {
  Loop loop;
  loop.robot = std::make_shared<RobotModel>(robot_path("sora_dual"));
  const int n = loop.robot->nv();
  loop.robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 20.0));
  loop.solver = std::make_unique<AccelerationSolver>(loop.robot);
  loop.tool = loop.solver->add_frame_task("hand", "r_tcp", TaskType::FRAME_POSITION);
  loop.tool->solve_mode = TaskSolveMode::MIN_ERROR;
  AccelerationTaskReference gains;
  gains.proportional_gain = 100.0;
  gains.derivative_gain = 20.0;
  loop.solver->set_task_reference("hand", gains);
  loop.posture = add_posture(*loop.solver, 10.0);
  loop.options.collect_task_diagnostics = false;
  EffortConstraintOptions effort;
  loop.options.effort_constraints = effort;
  auto* l = &loop;
  auto centre = std::make_shared<Eigen::Vector3d>();
  auto radius = std::make_shared<double>();
  loop.episode = [l, n, centre, radius](std::mt19937& rng, Eigen::VectorXd* q, Eigen::VectorXd* dq) {
    const auto [lo, hi] = l->robot->get_joint_limits();
    *q = 0.5 * (lo + hi) + 0.3 * (hi - lo).cwiseProduct(test::uniform(rng, n, -0.5, 0.5));
    *dq = Eigen::VectorXd::Zero(n);
    l->robot->update_kinematics(*q);
    TorsoPoseBoundAccelerationConstraint c;
    c.source_id = "torso";
    c.definition.frame_name = "l_elbow_link";
    c.definition.reference_pose = homogeneous(l->robot->get_frame_pose("l_elbow_link"));
    c.definition.axis_mask << 0, 0, 0, 0, 0, 1;
    c.definition.lower_bounds(5) = -0.1;
    c.definition.upper_bounds(5) = 0.1;
    c.policy = policy(6, 1.0, 20.0, 5.0);
    l->options.torso_pose_bound_constraints = {c};
    l->posture->setTargetConfiguration(*q);
    *centre = l->robot->get_frame_pose("r_tcp").translation();
    *radius = 0.05 + 0.15 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  };
  loop.check = [l](const AccelerationSolverResult& r) {
    const auto& d = l->options.torso_pose_bound_constraints[0].definition;
    l->robot->update_kinematics(r.q_solution);
    const Eigen::Matrix3d R_ref = d.reference_pose->topLeftCorner<3, 3>();
    const Eigen::AngleAxisd turn(R_ref.transpose() * l->robot->get_frame_pose("l_elbow_link").rotation());
    const double z = (turn.angle() * turn.axis()).z();
    if (z < d.lower_bounds(5) - kTol || z > d.upper_bounds(5) + kTol) return "elbow turn " + std::to_string(z);
    if (std::abs(z) > 0.09) ++l->near_bound;
    return std::string();
  };
  loop.drive = [l, centre, radius](double t) {
    l->tool->setTargetPosition(*centre + *radius * Eigen::Vector3d(std::cos(2 * t) - 1.0, std::sin(2 * t), 0.0));
  };
  return loop;
}

// The fixed biped's centre of mass over a rectangle around where it starts; the posture swings
// arms and legs. `family` adds a capture point or a ZMP constraint on that rectangle. The ZMP
// follows the accelerations, which die down soon after a target is set: its posture takes a new
// random target every quarter second, so that also at the short step an episode presses the ZMP
// against the rectangle again and again (one target per episode pressed it in 15 and 85 of 10,000
// steps on seeds 4 and 8 at dt 0.001).
Loop biped_balance_loop(bool zmp) {
  Loop loop;
  loop.robot = std::make_shared<RobotModel>(robot_path("sora_biped"));
  const int n = loop.robot->nv();
  loop.robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 10.0));
  loop.solver = std::make_unique<AccelerationSolver>(loop.robot);
  loop.posture = add_posture(*loop.solver, 50.0);
  loop.options.collect_task_diagnostics = false;
  auto* l = &loop;
  auto targets = std::make_shared<std::vector<Eigen::VectorXd>>();
  loop.episode = [l, n, zmp, targets](std::mt19937& rng, Eigen::VectorXd* q, Eigen::VectorXd* dq) {
    const auto [lo, hi] = l->robot->get_joint_limits();
    const Eigen::VectorXd mid = 0.5 * (lo + hi);
    *q = mid + 0.2 * (hi - lo).cwiseProduct(test::uniform(rng, n, -0.5, 0.5));
    *dq = Eigen::VectorXd::Zero(n);
    l->robot->update_kinematics(*q);
    const Eigen::Vector2d com = l->robot->get_com_position().head<2>();
    Eigen::MatrixXd box(4, 2);
    box << 0.03, 0.025, -0.03, 0.025, -0.03, -0.025, 0.03, -0.025;
    box.rowwise() += com.transpose();
    ComSupportPolygonConstraintDefinition support;
    support.support_polygon = box;
    if (zmp) {
      ZmpAccelerationConstraint c;
      c.source_id = "zmp";
      c.definition = support;
      l->options.zmp_constraints = {c};
    } else {
      CapturePointAccelerationConstraint c;
      c.source_id = "capture";
      c.definition = support;
      c.omega = 3.5;  // the fixed biped's pelvis is its world origin: no height to derive it from
      l->options.capture_point_constraints = {c};
    }
    targets->clear();
    for (int i = 0; i < (zmp ? 8 : 1); ++i) {
      targets->push_back(mid + 0.6 * (hi - lo).cwiseProduct(test::uniform(rng, n, -0.5, 0.5)));
    }
  };
  loop.drive = [l, targets](double t) {
    const std::size_t i = static_cast<std::size_t>(t / 0.25) % targets->size();
    l->posture->setTargetConfiguration((*targets)[i]);
  };
  // The point at the step's end stays inside the rectangle, measured from the model's own centre
  // of mass and momentum, not from the solver's rows: the capture point c + v / omega at the
  // next state; the ZMP of the momentum rate at the step's end (central differences of the
  // momentum along the step's motion) on the plane z = 0. Each agrees with the point the
  // acceptance predicted (the ZMP within 1e-12 over these loops).
  auto mass = std::make_shared<double>(0.0);
  loop.check = [l, zmp, mass](const AccelerationSolverResult& r) {
    RobotModel& robot = *l->robot;
    const Eigen::VectorXd& q = r.q_solution;
    const Eigen::VectorXd& v = r.joint_velocities_next;
    Eigen::Vector2d point, predicted;
    if (zmp) {
      if (*mass == 0.0) {  // the mass the momentum counts (the fixed root link's left out)
        const Eigen::VectorXd probe = Eigen::VectorXd::Ones(robot.nv());
        robot.update_kinematics(q, probe);
        const Eigen::Vector3d vc = robot.get_com_velocity();
        *mass = robot.compute_centroidal_momentum(q, probe).head<3>().dot(vc) / vc.squaredNorm();
      }
      const Eigen::VectorXd& a = r.joint_accelerations;
      const auto momentum = [&](double t) -> Eigen::VectorXd {
        return robot.compute_centroidal_momentum(robot.integrate(q, t * v + 0.5 * t * t * a, 1.0), v + t * a);
      };
      const double h = 1e-6;
      const Eigen::VectorXd rate = (momentum(h) - momentum(-h)) / (2.0 * h);
      robot.update_kinematics(q, v);
      const Eigen::Vector3d c = robot.get_com_position();
      const Eigen::Vector3d f = rate.head<3>() - *mass * robot.get_gravity();
      point << c.x() - (c.z() * f.x() + rate[4]) / f.z(), c.y() + (rate[3] - c.z() * f.y()) / f.z();
      predicted = r.zmp_diagnostics.at(0).predicted_point_xy;
    } else {
      robot.update_kinematics(q, v);
      const double omega = *l->options.capture_point_constraints.at(0).omega;
      point = robot.get_com_position().head<2>() + robot.get_com_velocity().head<2>() / omega;
      predicted = r.capture_point_diagnostics.at(0).predicted_point_xy;
    }
    if (!((point - predicted).norm() <= 1e-8)) {
      return "point " + std::to_string((point - predicted).norm()) + " from the predicted one";
    }
    const auto& box = (zmp ? l->options.zmp_constraints.at(0).definition
                           : l->options.capture_point_constraints.at(0).definition).support_polygon;
    const Eigen::Vector2d lo = box.colwise().minCoeff(), hi = box.colwise().maxCoeff();
    const double slack = std::min((point - lo).minCoeff(), (hi - point).minCoeff());
    if (slack < 5e-3) ++l->near_bound;
    return slack >= -2.0 * kTol ? std::string() : "point " + std::to_string(-slack) + " outside";
  };
  return loop;
}

// No failure at all: not from a state an accepted step made (no state refusal, no braking the
// joint box cannot give, no step still breaking the true path after the re-solves, nothing
// else), nor at an episode's start.
void expect_no_refusal(const LoopRun& run, int cycles) {
  EXPECT_EQ(run.cycles, cycles);
  EXPECT_EQ(run.state_refusals, 0) << "first: " << run.first_refusal;
  EXPECT_EQ(run.other_failures, 0) << "first: " << run.first_other;
  EXPECT_EQ(run.support_refusals, 0) << "first: " << run.first_other;
  EXPECT_EQ(run.failed_step_checks, 0) << "first: " << run.first_other;
  EXPECT_EQ(run.start_refusals, 0) << "first: " << run.first_start;
}

struct FamilyCase {
  const char* name;
  std::function<Loop(double)> make;
};

const FamilyCase kFamilies[] = {
    {"joint box", [](double) { return joint_box_loop(); }},
    {"tight point", tight_point_loop},
    {"tight frame pose", tight_frame_pose_loop},
    {"relative pose", [](double) { return relative_pose_loop(); }},
    {"torso bound", [](double) { return torso_bound_loop(); }},
    {"CoM polygon inside", [](double dt) { return com_polygon_loop(-0.02, dt); }},
    {"CoM polygon 1 cm outside", [](double dt) { return com_polygon_loop(0.01, dt); }},
    {"CoM polygon 5 cm outside", [](double dt) { return com_polygon_loop(0.05, dt); }},
    {"capture point", [](double) { return biped_balance_loop(false); }},
    {"ZMP", [](double) { return biped_balance_loop(true); }},
};

void run_family(const FamilyCase& family, double dt, std::uint32_t seed) {
  const int cycles = 10000;
  SCOPED_TRACE(std::string(family.name) + " dt " + std::to_string(dt) + " seed " + std::to_string(seed));
  Loop loop = family.make(dt);
  const LoopRun run = run_loop(loop, dt, cycles, seed);
  std::cout << family.name << " dt " << dt << " seed " << seed << ": " << run.successes << " ok, "
            << run.state_refusals << " state refusals (" << run.first_refusal << "), " << run.other_failures
            << " other (" << run.first_other << "), " << run.support_refusals << " support, "
            << run.failed_step_checks << " failed step checks, " << run.start_refusals << " start refusals ("
            << run.first_start << ")\n";
  std::cout << "  " << loop.near_bound << " accepted steps near the bound\n";
  EXPECT_GE(100 * loop.near_bound, run.successes) << "the loop did not press on the bound";
  expect_no_refusal(run, cycles);
  // A CoM that starts outside is back within the edge band by the episode's end.
  if (!loop.options.com_support_polygon_constraints.empty()) {
    const double eps = loop.options.com_support_polygon_constraints[0].policy.boundary_epsilon;
    for (std::size_t e = 0; e < loop.outside_at_end.size(); ++e) {
      EXPECT_LE(loop.outside_at_end[e], eps + kTol) << "episode " << e << " ended outside";
    }
  }
}

TEST(FamilyClosedLoops, NoAcceptedStepEndsInARefusedState) {
  for (const FamilyCase& family : kFamilies) {
    for (const double dt : {0.001, 0.005, 0.05}) run_family(family, dt, 7);
  }
}

// At the long step the true CoM path of a hard-pulled arm curves past the acceleration limit,
// and the re-solve's rows for that (an opposite edge's above all) used to cross the outside
// edge's recovery demand: 31 to 49 of the about 56 episode starts and 1 or 2 later states per
// seed were refused.
// The ZMP loop on more seeds at every step length: no refusal, and each presses on the bound.
TEST(FamilyClosedLoops, ZmpIsPressedOnOtherSeeds) {
  for (const FamilyCase& family : kFamilies) {
    if (std::string(family.name) != "ZMP") continue;
    for (const std::uint32_t seed : {4u, 8u}) {
      for (const double dt : {0.001, 0.005, 0.05}) run_family(family, dt, seed);
    }
  }
}

TEST(FamilyClosedLoops, CoMOutsideItsPolygonIsBroughtBackOnOtherSeeds) {
  for (const FamilyCase& family : kFamilies) {
    if (std::string(family.name).find("outside") == std::string::npos) continue;
    for (const std::uint32_t seed : {1u, 4u, 6u}) run_family(family, 0.05, seed);
  }
}

// Saved episode starts at rest 1 and 5 cm outside, at dt 0.05, whose first answer curves past
// the CoM acceleration limit: the re-solve eases the recovery demand (the first) or, where the
// curvature rules out even rest, searches half the joint box (the second). Each step succeeds,
// within the joint limits, with the CoM no further out and not moving out.
TEST(FamilyClosedLoops, CurvedFirstStepFromOutsideIsTaken) {
  struct Start {
    const char* name;
    std::vector<double> q, target;
  };
  const Start starts[] = {
      {"eased", {-0.16445408172395584, 0.6023168248419849, -0.14416068991203607, 1.4029924550681991,
                 0.04707272750668548, 0.41853053619151448, 0.073777786366438114},
       {-0.47260778720843966, 0.95330315630380102, -0.33993784754178463, 0.55467409603979001,
        0.29844797356059571, 0.85701715983035454, -0.1224075221463421}},
      {"half box", {0.30611687131226717, 0.75509189549951494, 0.022183885266246595, 1.5011540245643218,
                    -0.043416752593354868, 0.32145491295142936, 0.037257602134471324},
       {-0.36211111078217528, -0.010847049011139642, -0.49421404948919639, 0.88566176831777965,
        -0.099410505723280779, 0.81226236536983409, -0.24314796677830958}},
  };
  const double dt = 0.05;
  for (const Start& start : starts) {
    for (const double offset : {0.01, 0.05}) {
      SCOPED_TRACE(std::string(start.name) + " offset " + std::to_string(offset));
      Loop loop = arm_loop(20.0);
      const Eigen::VectorXd q = Eigen::Map<const Eigen::VectorXd>(start.q.data(), 7);
      loop.posture->setTargetConfiguration(Eigen::Map<const Eigen::VectorXd>(start.target.data(), 7));
      loop.robot->update_kinematics(q);
      const double x0 = loop.robot->get_com_position().x();
      ComSupportPolygonAccelerationConstraint c;
      c.source_id = "polygon";
      Eigen::MatrixXd square(4, 2);
      square << 0.05, 0.05, -0.05, 0.05, -0.05, -0.05, 0.05, -0.05;
      square.rowwise() += (loop.robot->get_com_position().head<2>() - Eigen::Vector2d(0.05 + offset, 0.0)).transpose();
      c.definition.support_polygon = square;
      c.policy.braking_acceleration = 0.8 * c.policy.acceleration_limit;
      loop.options.com_support_polygon_constraints = {c};
      const AccelerationSolverResult r = loop.solver->solve(q, Eigen::VectorXd::Zero(7), dt, loop.options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
      const auto [lo, hi] = loop.robot->get_joint_limits();
      const Eigen::VectorXd a = loop.robot->get_acceleration_limits();
      for (int i = 0; i < 7; ++i) {
        EXPECT_LE(std::abs(r.joint_accelerations[i]), a[i] + kTol) << "joint " << i;
        EXPECT_GE(r.q_solution[i], lo[i] - kTol) << "joint " << i;
        EXPECT_LE(r.q_solution[i], hi[i] + kTol) << "joint " << i;
      }
      // The outside edge is x = x0 - offset: its value is x - (x0 - offset).
      const double h = 1e-6;
      const auto x_at = [&](const Eigen::VectorXd& qq) {
        loop.robot->update_kinematics(qq);
        return loop.robot->get_com_position().x();
      };
      EXPECT_LE(x_at(r.q_solution), x0 + kTol);
      const double rate = (x_at(loop.robot->integrate(r.q_solution, r.joint_velocities_next, h)) -
                           x_at(loop.robot->integrate(r.q_solution, r.joint_velocities_next, -h))) / (2.0 * h);
      EXPECT_LE(rate, 1e-7);
    }
  }
}

}  // namespace
}  // namespace soravel
