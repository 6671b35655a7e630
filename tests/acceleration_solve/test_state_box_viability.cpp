// Viability of the joint state box: every next state reached with an acceleration from the box has
// a non-empty box again, also when one step of the acceleration limit exceeds the velocity limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "acceleration/joint_state_box.hpp"
#include "acceleration_solve/fixtures.hpp"
#include "detail/constraints/state_box_rows.hpp"
#include "soravel/tasks.hpp"
#include "support/reference.hpp"

using namespace soravel;

namespace {

struct Limits {
  double v_max;
  double a_max;
  double dt;
};

struct JointState {
  double p;
  double v;
};

// Exact integration of a constant acceleration over the step, as the solver integrates.
JointState step(JointState s, double a, double dt) {
  return {s.p + dt * s.v + 0.5 * dt * dt * a, s.v + dt * a};
}

detail::ShapedStateBoxRow shape(JointState s, double lo, double hi, const Limits& l) {
  return detail::shape_joint_state_box_row(
      detail::joint_state_box_row(s.p, s.v, lo, hi, l.v_max, l.a_max, true, true, l.dt), l.dt);
}

// Limits where one step of the acceleration limit is below, at and far above the velocity limit.
std::vector<Limits> limit_table() {
  std::vector<Limits> table;
  for (double v_max : {0.05, 0.2, 1.0})
    for (double a_max : {2.0, 30.0, 300.0})
      for (double dt : {0.001, 0.004, 0.01, 0.02}) table.push_back({v_max, a_max, dt});
  return table;
}

}  // namespace

// One joint pulled by a gain-100 task toward a target beyond its limit, from rest and from the
// fastest speed away from the limit that its braking allows, and one driven by random picks in
// its box (its ends often): the box never empties, and the pulled joint settles on the limit.
TEST(JointStateBoxViability, AJointDrivenIntoItsLimitsKeepsANonEmptyBox) {
  const double lo = 0.0, hi = 0.04;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Limits& l : limit_table()) {
    const double braking = detail::joint_limit_braking(l.v_max, l.a_max, true, l.dt);
    for (const double v0 : {0.0, -std::min(l.v_max, std::sqrt(2.0 * braking * 0.02))}) {
      for (const bool random_picks : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "v_max " << l.v_max << " a_max " << l.a_max << " dt "
                                          << l.dt << " v0 " << v0 << " random " << random_picks);
        JointState s{0.02, v0};
        for (int k = 0; k < 2000; ++k) {
          const auto box = shape(s, lo, hi, l);
          ASSERT_EQ(box.status, 0) << "step " << k << " p=" << s.p << " v=" << s.v << ": "
                                   << box.message;
          const double wanted = 100.0 * (hi + 1.0 - s.p) - 20.0 * s.v;
          double a = std::clamp(wanted, box.lower_acceleration, box.upper_acceleration);
          if (random_picks) {
            const double x = unit(rng);
            const double w = box.upper_acceleration - box.lower_acceleration;
            a = x < 0.3 ? box.upper_acceleration
                        : x < 0.6 ? box.lower_acceleration : box.lower_acceleration + w * unit(rng);
          }
          s = step(s, a, l.dt);
          ASSERT_GE(s.p, lo - 1e-12);
          ASSERT_LE(s.p, hi + 1e-12);
          ASSERT_LE(std::abs(s.v), l.v_max * (1.0 + 1e-12));
        }
        if (!random_picks) {
          EXPECT_NEAR(s.p, hi, 1e-9);
          EXPECT_NEAR(s.v, 0.0, 1e-7);
        }
      }
    }
  }
}

// States inside the limits, the velocity limit and the braking envelope the box assumes (with
// states on the envelope and on the limits drawn often): the box is not empty, and each of its
// ends and a point inside lead to a next state whose box is not empty.
TEST(JointStateBoxViability, EveryAccelerationInTheBoxLeadsToANonEmptyBox) {
  std::mt19937 rng(91);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int next_states = 0;
  for (const Limits& l : limit_table()) {
    SCOPED_TRACE(::testing::Message() << "v_max " << l.v_max << " a_max " << l.a_max << " dt "
                                      << l.dt);
    const double braking = detail::joint_limit_braking(l.v_max, l.a_max, true, l.dt);
    // Ranges from two braking distances from full speed (or one step at full speed) up to wide
    // ones; a range shorter than that is not held viable by these rows.
    const double reach = std::max(l.v_max * l.v_max / braking, l.v_max * l.dt);
    for (int n = 0; n < 2000; ++n) {
      const double lo = -1.0 + unit(rng);
      const double hi = lo + reach * (1.0 + 40.0 * unit(rng));
      const double pick = unit(rng);
      const double p = pick < 0.1 ? lo : pick < 0.2 ? hi : lo + (hi - lo) * unit(rng);
      const double v_down = -std::min(l.v_max, std::sqrt(2.0 * braking * (p - lo)));
      const double v_up = std::min(l.v_max, std::sqrt(2.0 * braking * (hi - p)));
      const double side = unit(rng);
      const double v = side < 0.25 ? v_down : side < 0.5 ? v_up : v_down + (v_up - v_down) * unit(rng);
      const JointState s{p, v};
      const auto box = shape(s, lo, hi, l);
      ASSERT_EQ(box.status, 0) << "p=" << p << " v=" << v << " [" << lo << ", " << hi << "]: "
                               << box.message;
      const double w = box.upper_acceleration - box.lower_acceleration;
      for (const double a : {box.lower_acceleration, box.upper_acceleration,
                             box.lower_acceleration + w * unit(rng)}) {
        const JointState next = step(s, a, l.dt);
        const auto next_box = shape(next, lo, hi, l);
        ASSERT_EQ(next_box.status, 0) << "p=" << p << " v=" << v << " a=" << a << " ["
                                      << lo << ", " << hi << "] -> p=" << next.p
                                      << " v=" << next.v << ": " << next_box.message;
        ++next_states;
      }
    }
  }
  EXPECT_EQ(next_states, 3 * 2000 * static_cast<int>(limit_table().size()));
}

// The panda in a closed loop: effort at 30 % of the URDF's, a gain-100 tool task toward a target
// out of reach, acceleration limits 30 (the fingers' one-step speed 0.3 exceeds their limit
// 0.2). No accepted step leads into a state whose joint box is empty or already lost its braking
// envelope (a braking end taken within the solver's tolerance once did).
TEST(JointStateBoxViability, PandaClosedLoopNeverEmptiesTheJointBox) {
  auto robot = std::make_shared<RobotModel>(test::reference_robot_urdf("panda"));
  const int n = robot->nv();
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 30.0));
  AccelerationSolver solver(robot);
  auto tool = solver.add_frame_task("tool", "panda_hand_tcp", TaskType::FRAME_POSITION);
  tool->solve_mode = TaskSolveMode::MIN_ERROR;
  AccelerationTaskReference reference;
  reference.proportional_gain = 100.0;
  reference.derivative_gain = 10.0;
  solver.set_task_reference("tool", reference);
  auto posture = solver.add_posture_task("posture", {});
  const auto [lo, hi] = robot->get_joint_limits();
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  EffortConstraintOptions effort;
  effort.limits_override = 0.3 * robot->get_effort_limits();
  options.effort_constraints = effort;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::map<std::string, int> endings;
  int steps = 0;
  for (int episode = 0; episode < 50; ++episode) {
    Eigen::VectorXd q(n);
    for (int i = 0; i < n; ++i) q[i] = lo[i] + (0.1 + 0.8 * unit(rng)) * (hi[i] - lo[i]);
    Eigen::VectorXd dq = Eigen::VectorXd::Zero(n);
    posture->setTargetConfiguration(q);
    tool->setTargetPosition(Eigen::Vector3d(test::uniform(rng, 3, -1.0, 1.0)).normalized() * 2.0);
    std::string ending = "ran all 200 steps";
    for (int k = 0; k < 200; ++k, ++steps) {
      AccelerationSolverResult r;
      ASSERT_NO_THROW(r = solver.solve(q, dq, 0.01, options));
      if (r.status != SolverStatus::SUCCESS) {
        ending = r.status_message;
        break;
      }
      for (int i = 0; i < n; ++i) {
        ASSERT_GE(r.q_solution[i], lo[i] - 1e-8) << "episode " << episode << " step " << k;
        ASSERT_LE(r.q_solution[i], hi[i] + 1e-8) << "episode " << episode << " step " << k;
      }
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
    ++endings[ending];
  }
  std::ostringstream summary;
  for (const auto& [ending, count] : endings) summary << count << " x " << ending << "\n";
  // Other endings (the effort rows refusing the braking the box needs) are statuses of their own.
  for (const auto& [ending, count] : endings) {
    EXPECT_EQ(ending.find("interval is empty"), std::string::npos) << summary.str();
    EXPECT_EQ(ending.find("braking envelope"), std::string::npos) << summary.str();
  }
  EXPECT_GT(steps, 50);
}
