// Closed loops from drawn starts toward drawn circles on an arm (ur10), the dual arm with meshes
// and pr2 (its 26 joints of one coordinate), at the robots' own torque limits, at 40 % of them
// and, for the two that hold themselves up at 40 %, at a share where they no longer do; dt 0.001,
// 0.005 and 0.02, 3,000 cycles each from one pinned seed, without the velocity collision lift. A
// refusal right after a SUCCESS must mean that no acceleration meets the robot's own limits: each
// is checked here by a search of its own (projected gradient over the acceleration box) for an
// acceleration that keeps the next state within its position and velocity limits, every torque
// within its limit and every joint able to stop short of its position limits in whole steps at
// its acceleration limit. Before the joint box's braking could give way to the acceleration
// limits, 19 such refusals had an answer (ur10 at 0.22, pr2).
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "soravel/acceleration_solver.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"

namespace soravel {
namespace {

// The largest violation, in the limits' own units, of each row at acceleration x: next position
// and velocity, torque, and the whole-step stopping distance v^2 + a dt v <= 2 a d toward each
// position limit; with its gradient's contribution to grad (0.5 sum of squares).
struct Feasibility {
  const RobotModel& robot;
  Eigen::VectorXd q, dq, lo, hi, v, a, tau;
  Eigen::MatrixXd M;
  Eigen::VectorXd h;
  double dt;

  double violations(const Eigen::VectorXd& x, Eigen::VectorXd* grad) const {
    const Eigen::Index n = x.size();
    double worst = 0.0;
    if (grad) grad->setZero(n);
    const auto add = [&](double excess, double scale, const auto& direction) {
      if (excess <= 0.0) return;
      worst = std::max(worst, excess / scale);
      if (grad) *grad += (excess / (scale * scale)) * direction;
    };
    const Eigen::VectorXd torque = M * x + h;
    for (Eigen::Index i = 0; i < n; ++i) {
      const Eigen::VectorXd e = Eigen::VectorXd::Unit(n, i);
      const double p = q[i] + dt * dq[i] + 0.5 * dt * dt * x[i];
      const double w = dq[i] + dt * x[i];
      const double range = hi[i] - lo[i];
      add(p - hi[i], range, (0.5 * dt * dt) * e);
      add(lo[i] - p, range, (-0.5 * dt * dt) * e);
      add(w - v[i], v[i], dt * e);
      add(-v[i] - w, v[i], -dt * e);
      // Stopping short of each limit: for the upper one, f = w^2 + a dt w - 2 a (hi - p) <= 0
      // once w > 0; its scale is the velocity squared the limit allows.
      const double s = 2.0 * a[i] * range;
      if (w > 0.0) {
        add(w * w + a[i] * dt * w - 2.0 * a[i] * (hi[i] - p), s,
            ((2.0 * w + a[i] * dt) * dt + a[i] * dt * dt) * e);
      } else if (w < 0.0) {
        add(w * w - a[i] * dt * w - 2.0 * a[i] * (p - lo[i]), s,
            ((2.0 * w - a[i] * dt) * dt - a[i] * dt * dt) * e);
      }
      add(torque[i] - tau[i], tau[i], M.row(i).transpose().eval());
      add(-tau[i] - torque[i], tau[i], (-M.row(i).transpose()).eval());
    }
    return worst;
  }

  // Projected gradient with backtracking from rest and from full braking of each joint's
  // velocity; the least worst violation met, and where given the acceleration that met it.
  double least_violation(Eigen::VectorXd* found = nullptr) const {
    const Eigen::Index n = q.size();
    const auto project = [&](Eigen::VectorXd& x) { x = x.cwiseMax(-a).cwiseMin(a); };
    double best = std::numeric_limits<double>::infinity();
    std::vector<Eigen::VectorXd> starts = {Eigen::VectorXd::Zero(n),
                                           (-dq / dt).cwiseMax(-a).cwiseMin(a)};
    // Gravity held where it can be: M x = -h.
    starts.push_back(M.ldlt().solve(-h).cwiseMax(-a).cwiseMin(a));
    for (Eigen::VectorXd x : starts) {
      Eigen::VectorXd g(n), trial(n), tg(n);
      double worst = violations(x, &g);
      double step = 1.0;
      for (int it = 0; it < 4000 && worst > 0.0; ++it) {
        const double f0 = g.squaredNorm();
        bool moved = false;
        for (int k = 0; k < 60; ++k) {
          trial = x - step * g;
          project(trial);
          const double w = violations(trial, &tg);
          if (w < worst || tg.squaredNorm() < f0) {
            x = trial;
            g = tg;
            worst = w;
            step *= 2.0;
            moved = true;
            break;
          }
          step *= 0.5;
        }
        if (!moved) break;
      }
      if (worst < best && found) *found = x;
      best = std::min(best, worst);
      if (best == 0.0) break;
    }
    return best;
  }
};

struct LoopRobot {
  std::string name, urdf;
  std::vector<std::string> tools;
  std::vector<std::string> joints;  // actuated (empty: all)
  std::vector<double> shares;       // of the URDF's torque limits
};

// The joints of `urdf` with one configuration coordinate (pr2's continuous joints have two, which
// the acceleration solver does not take).
std::vector<std::string> single_coordinate_joints(const std::string& urdf) {
  RobotModel full(urdf);
  std::vector<std::string> names;
  for (const std::string& name : full.get_joint_names()) {
    if (full.get_joint_config_size(name) == 1) names.push_back(name);
  }
  return names;
}

std::string robots_dir() { return std::string(SORAVEL_TEST_DATA_DIR) + "/robots/"; }

struct Outcome {
  int solves = 0, refusals_after_success = 0, feasible_refusals = 0;
  int answers_in_collision = 0;  // with the lift: the limits' answer breaks a pair's floor
  std::string first;
};

// With `lift`, the solves are the velocity collision lift's on the robot's collision pairs (a
// floor of kLiftFloor), and a refused state's answer by the limits is an answer only where the
// step it makes, sampled by the model's own distance, stays above that floor (or no lower than
// the state, for a pair already below it).
constexpr double kLiftFloor = 0.02;
Outcome run(const LoopRobot& s, double effort_share, double dt, int cycles, unsigned seed,
            bool lift = false) {
  auto robot = s.joints.empty() ? std::make_shared<RobotModel>(s.urdf)
                                : std::make_shared<RobotModel>(s.urdf, s.joints);
  const int n = robot->nv();
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 10.0));
  AccelerationSolver solver(robot);
  KinematicsSolver collisions(robot);
  if (lift) collisions.configure_collision_constraint(kLiftFloor, {}, {}, true, 4);
  VelocityCollisionLiftOptions lift_options;
  lift_options.validation_substeps = 4;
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
  EffortConstraintOptions effort;
  effort.limits_override = effort_share * robot->get_effort_limits();
  options.effort_constraints = effort;
  const auto [lo, hi] = robot->get_joint_limits();
  const Eigen::VectorXd v_max = robot->get_velocity_limits();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Outcome out;
  Eigen::VectorXd q(n), dq(n);
  std::vector<Eigen::Vector3d> centres(tools.size());
  std::vector<double> radius(tools.size()), omega(tools.size());
  bool fresh = true, after_success = false;
  int episodes = 0;
  int episode_cycle = 0;
  for (int k = 0; k < cycles; ++k) {
    if (fresh) {
      // A start at rest: every other episode one whose gravity torques are within 90 % of the
      // limits (or the least loaded of the draws), the others any draw, which a robot that
      // cannot hold every pose may not hold.
      Eigen::VectorXd draw(n);
      double least = std::numeric_limits<double>::infinity();
      const int draws = episodes++ % 2 == 0 ? 2000 : 1;
      int redraws = 0;
      for (int tries = 0; tries < draws && least >= 0.9; ++tries) {
        for (int i = 0; i < n; ++i) draw[i] = lo[i] + (0.15 + 0.7 * unit(rng)) * (hi[i] - lo[i]);
        if (lift) {
          // With the lift, a start with its pairs 5 cm apart or more (2,000 draws at most).
          robot->update_kinematics(draw);
          if (robot->compute_min_collision_distance() < 0.05 && ++redraws < 2000) {
            --tries;
            continue;
          }
        }
        const double load = (robot->compute_generalized_gravity(draw).cwiseAbs().array() /
                             effort.limits_override->array()).maxCoeff();
        if (load < least) {
          least = load;
          q = draw;
        }
      }
      dq.setZero();
      posture->setTargetConfiguration(q);
      robot->update_kinematics(q);
      for (std::size_t t = 0; t < tools.size(); ++t) {
        centres[t] = robot->get_frame_pose(s.tools[t]).translation();
        radius[t] = 0.05 + 0.15 * unit(rng);
        omega[t] = 1.0 + 3.0 * unit(rng);
      }
      fresh = false;
      after_success = false;
      episode_cycle = 0;
    }
    const double time = episode_cycle * dt;
    for (std::size_t t = 0; t < tools.size(); ++t) {
      const double phase = omega[t] * time;
      tools[t]->setTargetPosition(centres[t] + radius[t] * Eigen::Vector3d(std::cos(phase) - 1.0,
                                                                          std::sin(phase), 0.0));
    }
    AccelerationTaskReference ref;
    ref.proportional_gain = 100.0;
    ref.derivative_gain = 20.0;
    for (const std::string& frame : s.tools) solver.set_task_reference(frame, ref);
    ++out.solves;
    const AccelerationSolverResult r =
        lift ? solver.solve_with_velocity_collision(collisions, q, dq, dt, options, lift_options)
             : solver.solve(q, dq, dt, options);
    ++episode_cycle;
    if (r.status != SolverStatus::SUCCESS) {
      if (after_success) {
        ++out.refusals_after_success;
        robot->update_kinematics(q, dq);
        Feasibility f{*robot, q, dq, lo, hi, robot->get_velocity_limits(),
                      robot->get_acceleration_limits(), *effort.limits_override,
                      robot->compute_mass_matrix(q), robot->rnea(q, dq, Eigen::VectorXd::Zero(n)), dt};
        Eigen::VectorXd found;
        const double worst = f.least_violation(&found);
        bool clear = true;
        if (lift && worst <= 1e-9) {
          robot->update_kinematics(q);
          const double floor = std::min(kLiftFloor, robot->compute_min_collision_distance());
          for (int k = 1; k <= 16 && clear; ++k) {
            const double t = dt * k / 16.0;
            robot->update_kinematics(q + t * dq + 0.5 * t * t * found);
            clear = robot->compute_min_collision_distance() >= floor - 1e-9;
          }
          out.answers_in_collision += !clear;
        }
        if (worst <= 1e-9 && clear) {
          ++out.feasible_refusals;
          if (out.first.empty()) {
            std::ostringstream m;
            m << "cycle " << k << ": " << r.status_message;
            out.first = m.str();
          }
        }
      }
      fresh = true;
      continue;
    }
    // Every success against the limits by the model's own inverse dynamics and integration.
    const Eigen::VectorXd torque = robot->rnea(q, dq, r.joint_accelerations);
    for (int i = 0; i < n; ++i) {
      const double limit = (*effort.limits_override)[i];
      EXPECT_LE(std::abs(torque[i]), limit * (1.0 + 1e-9) + 1e-9) << "cycle " << k << " joint " << i;
      EXPECT_LE(std::abs(r.joint_accelerations[i]), 10.0 + 1e-8) << "cycle " << k << " joint " << i;
      EXPECT_LE(std::abs(r.joint_velocities_next[i]), v_max[i] + 1e-8) << "cycle " << k << " joint " << i;
      EXPECT_GE(r.q_solution[i], lo[i] - 1e-8) << "cycle " << k << " joint " << i;
      EXPECT_LE(r.q_solution[i], hi[i] + 1e-8) << "cycle " << k << " joint " << i;
    }
    EXPECT_LE((r.joint_velocities_next - dq - dt * r.joint_accelerations).lpNorm<Eigen::Infinity>(), 1e-12);
    after_success = true;
    q = r.q_solution;
    dq = r.joint_velocities_next;
    if (episode_cycle * dt >= 3.0) fresh = true;
  }
  return out;
}

TEST(RefusalsAfterSuccess, OnlyWhereNoAccelerationMeetsTheRobotsLimits) {
  const std::string pr2 = robots_dir() + "pr2/pr2.urdf";
  // 40 % of the dual arm's and ur10's torques still hold them up everywhere; the lowest share
  // of each is one at which they no longer do. pr2 cannot hold its arms at its own limits.
  const std::vector<LoopRobot> setups = {
      {"ur10", robots_dir() + "ur10/ur10.urdf", {"tool0"}, {}, {1.0, 0.4, 0.22}},
      {"sora_dual", std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf",
       {"l_tcp", "r_tcp"}, {}, {1.0, 0.4, 0.15}},
      {"pr2", pr2, {"l_gripper_tool_frame", "r_gripper_tool_frame"},
       single_coordinate_joints(pr2), {1.0, 0.4}},
  };
  for (const LoopRobot& s : setups) {
    for (const double share : s.shares) {
      for (const double dt : {0.001, 0.005, 0.02}) {
        SCOPED_TRACE(s.name + " effort " + std::to_string(share) + " dt " + std::to_string(dt));
        const Outcome o = run(s, share, dt, 3000, 5);
        EXPECT_EQ(o.feasible_refusals, 0) << o.refusals_after_success << " refusals after a success in "
                                          << o.solves << " solves; first with an answer at " << o.first;
      }
    }
  }
}

// The same loops on the dual arm with the velocity collision lift keeping its forearms 2 cm
// apart (its one pair), from starts 5 cm or more apart. The search of the refusals keeps its
// answer only where the step it makes stays above the floor.
TEST(RefusalsAfterSuccess, WithTheLiftOnlyWhereNoAccelerationMeetsTheLimitsAndTheFloor) {
  const LoopRobot dual{"sora_dual",
                       std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf",
                       {"l_tcp", "r_tcp"}, {}, {1.0, 0.4}};
  for (const double share : dual.shares) {
    for (const double dt : {0.005, 0.02}) {
      SCOPED_TRACE("sora_dual with the lift, effort " + std::to_string(share) + " dt " +
                   std::to_string(dt));
      const Outcome o = run(dual, share, dt, 3000, 5, true);
      EXPECT_EQ(o.feasible_refusals, 0) << o.refusals_after_success << " refusals after a success in "
                                        << o.solves << " solves; first with an answer at " << o.first;
    }
  }
}

}  // namespace
}  // namespace soravel
