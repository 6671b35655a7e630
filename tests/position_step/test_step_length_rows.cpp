// Both position steps integrate over their own step (options.dt, or the adaptive step), which
// need not be the solver's period: every bounded row of their velocity solves must hold its
// bound over that step. Each configuration is checked against its bound by forward kinematics
// or a distance query, not against the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/model_test_support.hpp"  // kArm
#include "soravel/kinematics_solver.hpp"
#include "soravel/position_ik.hpp"
#include "support/solver_access.hpp"

namespace soravel::test {
namespace {

// Two prismatic sliders: sphere a along x at 0.5 + q_a, sphere b along y at 0.3 + q_b, both of
// radius 0.1 like the base sphere at the origin; limits [-1, 1], velocity limit 1.
const std::string kSliders = std::string(SORAVEL_TEST_DATA_DIR) + "/model/spheres.urdf";

Eigen::Matrix4d translation(const Eigen::Vector3d& p) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topRightCorner<3, 1>() = p;
  return T;
}

// First-order rows bound a step up to its curvature; the steps that end near a bound are short.
constexpr double kSlack = 2e-4;

// How far a configuration lies outside a bound (<= 0 inside).
using Excess = std::function<double(const Eigen::VectorXd&)>;

// A robot, a reaching task that the bound holds back, and the bound.
struct Scene {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
  Eigen::VectorXd start;
  std::string task;
  Eigen::Matrix4d target;
  Excess excess;
  PositionStepOptions options;
};

Eigen::Vector3d position_of(RobotModel& robot, const Eigen::VectorXd& q, const std::string& frame) {
  robot.update_configuration(q);
  return robot.get_frame_pose(frame).translation();
}

Scene arm_scene(double period) {
  Scene s;
  s.robot = std::make_shared<RobotModel>(kArm);
  s.solver = std::make_unique<KinematicsSolver>(s.robot);
  s.solver->dt(period);
  s.start.resize(7);
  s.start << 0.1, 0.4, -0.2, 1.0, 0.3, 0.6, -0.1;
  s.task = "reach";
  s.solver->add_frame_task(s.task, "tool", TaskType::FRAME_POSITION);
  const Eigen::Vector3d p0 = position_of(*s.robot, s.start, "tool");
  s.target = translation(p0 + Eigen::Vector3d(0.0, 0.06, 0.03));
  // A command that covers half its error per 0.1 s step.
  s.options.position_gain = 5.0;
  return s;
}

Scene tight_point_scene(double period, bool bound) {
  Scene s = arm_scene(period);
  const Eigen::Vector3d p0 = position_of(*s.robot, s.start, "tool");
  const double eps = 0.01;
  if (bound) s.solver->add_tight_point_constraint("tool", p0, eps, Eigen::Vector3d::Ones());
  RobotModel& robot = *s.robot;
  s.excess = [&robot, p0, eps](const Eigen::VectorXd& q) {
    return (position_of(robot, q, "tool") - p0).cwiseAbs().maxCoeff() - eps - kSlack;
  };
  return s;
}

Scene tight_pose_scene(double period, bool bound) {
  Scene s = arm_scene(period);
  RobotModel& robot = *s.robot;
  robot.update_configuration(s.start);
  const SE3 T0 = robot.get_frame_pose("tool");
  const double eps = 0.01;
  Eigen::VectorXd mask = Eigen::VectorXd::Zero(6);
  mask.head<3>().setOnes();
  if (bound)
    s.solver->add_tight_frame_pose_constraint("tool", T0.toHomogeneousMatrix(), eps, 0.05, mask);
  const Eigen::Vector3d p0 = T0.translation();
  s.excess = [&robot, p0, eps](const Eigen::VectorXd& q) {
    return (position_of(robot, q, "tool") - p0).cwiseAbs().maxCoeff() - eps - kSlack;
  };
  return s;
}

Scene relative_pose_scene(double period, bool bound) {
  Scene s = arm_scene(period);
  RobotModel& robot = *s.robot;
  const auto relative = [&robot](const Eigen::VectorXd& q) {
    robot.update_configuration(q);
    return Eigen::Vector3d(
        (robot.get_frame_pose("link2").inverse() * robot.get_frame_pose("tool")).translation());
  };
  const Eigen::Vector3d r0 = relative(s.start);
  const double eps = 0.01;
  Eigen::VectorXd lower = Eigen::VectorXd::Constant(6, -1e9);
  Eigen::VectorXd upper = Eigen::VectorXd::Constant(6, 1e9);
  lower.head<3>() = r0.array() - eps;
  upper.head<3>() = r0.array() + eps;
  Eigen::VectorXd mask = Eigen::VectorXd::Zero(6);
  mask.head<3>().setOnes();
  if (bound) s.solver->configure_relative_pose_constraint("link2", "tool", lower, upper, mask);
  s.excess = [relative, r0, eps](const Eigen::VectorXd& q) {
    return (relative(q) - r0).cwiseAbs().maxCoeff() - eps - kSlack;
  };
  return s;
}

Scene torso_scene(double period, bool bound) {
  Scene s = arm_scene(period);
  const double eps = 0.005;
  TorsoPoseConstraintOptions& t = s.options.torso_constraint;
  t.enabled = bound;
  t.frame_name = "link4";
  t.orientation_mask = Eigen::Vector3d::Zero();
  t.pose_lower_bounds = Eigen::VectorXd::Constant(6, -eps);
  t.pose_upper_bounds = Eigen::VectorXd::Constant(6, eps);
  t.pose_axis_mask << 1, 1, 1, 0, 0, 0;
  RobotModel& robot = *s.robot;
  const Eigen::Vector3d p0 = position_of(robot, s.start, "link4");
  // Bounds about the start, not about each call's own configuration.
  robot.update_configuration(s.start);
  t.pose_bounds_reference_pose = robot.get_frame_pose("link4").toHomogeneousMatrix();
  s.excess = [&robot, p0, eps](const Eigen::VectorXd& q) {
    return (position_of(robot, q, "link4") - p0).cwiseAbs().maxCoeff() - eps - kSlack;
  };
  return s;
}

// Sphere a slides toward the base sphere; the pair must stay 5 cm apart (q_a >= -0.25).
Scene collision_scene(double period, bool bound) {
  Scene s;
  s.robot = std::make_shared<RobotModel>(kSliders);
  s.solver = std::make_unique<KinematicsSolver>(s.robot);
  s.solver->dt(period);
  s.start = Eigen::Vector2d(-0.15, 0.0);
  s.task = "reach";
  s.solver->add_frame_task(s.task, "a", TaskType::FRAME_POSITION);
  s.target = translation(Eigen::Vector3d(0.15, 0.0, 0.0));
  const double minimum = 0.05;
  // Sphere surfaces along x: the distance is linear in q_a.
  if (bound) s.solver->configure_collision_constraint(minimum, {}, {}, true, 4);
  KinematicsSolver& solver = *s.solver;
  s.excess = [&solver, minimum, bound](const Eigen::VectorXd& q) {
    if (!bound) return minimum - (0.3 + q[0]) - 1e-6;
    const std::optional<double> d = solver.evaluate_min_collision_distance(q);
    return d ? minimum - *d - 1e-6 : 1.0;
  };
  return s;
}

using SceneMaker = std::function<Scene(double, bool)>;

struct StreamCase {
  const char* label;
  SceneMaker make;
  double period;
  double step;
  bool adaptive = false;
};

enum class Overload { SINGLE, MULTI };

PositionIKResult call(Scene& s, Overload overload, const Eigen::VectorXd& q) {
  if (overload == Overload::SINGLE) return s.solver->solve_position_step(q, s.target, s.task, s.options);
  return s.solver->solve_position_step(
      q, {TaskTarget(s.task, s.target, s.options.position_gain, s.options.orientation_gain)}, s.options);
}

// A stream of calls toward a target beyond the bound: no call may leave it, whatever its status.
TEST(PositionStepLength, EveryBoundHoldsOverTheStepOfBothOverloads) {
  const std::vector<StreamCase> cases = {
      {"tight point, step 10x the period", tight_point_scene, 0.01, 0.1},
      {"tight point, step shorter than the period", tight_point_scene, 0.1, 0.02},
      {"tight point, adaptive step", tight_point_scene, 0.01, 0.02, true},
      {"tight pose, step 10x the period", tight_pose_scene, 0.01, 0.1},
      {"relative pose, step 10x the period", relative_pose_scene, 0.01, 0.1},
      {"torso bounds, step 10x the period", torso_scene, 0.01, 0.1},
      {"collision distance, step 10x the period", collision_scene, 0.01, 0.1},
      {"collision distance, step shorter than the period", collision_scene, 0.1, 0.02},
  };
  for (const StreamCase& c : cases) {
    for (const Overload overload : {Overload::SINGLE, Overload::MULTI}) {
      SCOPED_TRACE(testing::Message() << c.label << (overload == Overload::SINGLE ? ", single" : ", multi"));
      Scene s = c.make(c.period, true);
      s.options.dt = c.step;
      if (c.adaptive) {
        s.options.adaptive_dt = true;
        s.options.adaptive_dt_reference_distance = 0.01;
        s.options.adaptive_dt_max_scale = 5.0;
      }
      // The bound must be what holds the robot back: without it the same stream leaves it.
      {
        Scene free = c.make(c.period, false);
        free.options.dt = s.options.dt;
        free.options.position_gain = s.options.position_gain;
        free.options.adaptive_dt = s.options.adaptive_dt;
        free.options.adaptive_dt_reference_distance = s.options.adaptive_dt_reference_distance;
        free.options.adaptive_dt_max_scale = s.options.adaptive_dt_max_scale;
        Eigen::VectorXd q = free.start;
        for (int cycle = 0; cycle < 60; ++cycle) q = call(free, overload, q).q_solution;
        ASSERT_GT(free.excess(q), 0.0);
      }
      Eigen::VectorXd q = s.start;
      double worst = -1.0;
      int successes = 0;
      for (int cycle = 0; cycle < 100; ++cycle) {
        const PositionIKResult r = call(s, overload, q);
        ASSERT_EQ(r.q_solution.size(), s.robot->nq()) << r.status_message;
        q = r.q_solution;
        const double e = s.excess(q);
        if (e > worst) worst = e;
        EXPECT_LE(e, 0.0) << "cycle " << cycle << ", status " << static_cast<int>(r.status) << ": "
                          << r.status_message;
        if (e > 0.0) break;
        successes += r.status == SolverStatus::SUCCESS ? 1 : 0;
      }
      EXPECT_LE(worst, 0.0);
      // Held at the bound, not short of it.
      EXPECT_GT(worst, -kSlack - 1e-3);
      EXPECT_GT(successes, 0);
    }
  }
}

// The velocity solve that a position step sets up, with the step's length installed: sphere a
// driven far beyond what the joint box (upper limit 1) or the collision rows (q_a >= -0.25)
// allow. Over the step it ends at the bound, not past it and not short of it by the ratio of
// the step to the period, and the answer is not refused as breaking a limit it keeps.
TEST(PositionStepLength, RowsOfTheStepsVelocitySolve) {
  struct Case {
    const char* label;
    double q_a;
    double target_x;
    bool collision;
  };
  const std::vector<Case> cases = {
      {"joint box near the upper limit", 0.97, 2.5, false},
      {"collision minimum distance", -0.2, -0.5, true},
  };
  for (const Case& c : cases) {
    for (const auto& [period, step] : std::vector<std::pair<double, double>>{
             {0.01, 0.1}, {0.1, 0.01}, {0.01, 0.01}}) {
      SCOPED_TRACE(testing::Message() << c.label << ", period " << period << ", step " << step);
      auto robot = std::make_shared<RobotModel>(kSliders);
      KinematicsSolver solver(robot);
      solver.dt(period);
      if (c.collision) solver.configure_collision_constraint(0.05, {}, {}, true, 4);
      auto reach = solver.add_frame_task("reach", "a", TaskType::FRAME_POSITION);
      reach->setTargetPosition(Eigen::Vector3d(c.target_x, 0.0, 0.0));
      reach->setWeight(100.0);  // asks far more than the velocity limit of 1
      const Eigen::VectorXd q = Eigen::Vector2d(c.q_a, 0.0);
      KinematicsSolverTestAccess::one_solve_scalar(solver) = step;
      const VelocitySolverResult r = solver.solve_velocity(q);
      ASSERT_EQ(r.joint_velocities.size(), 2) << r.status_message;
      EXPECT_EQ(r.status_message.find("limit broken"), std::string::npos) << r.status_message;
      EXPECT_FALSE(KinematicsSolverTestAccess::one_solve_scalar(solver));
      const Eigen::VectorXd end = robot->integrate(q, r.joint_velocities, step);
      // How far the step goes toward the bound: the bound itself, or the velocity limit.
      const double travel = std::abs(end[0] - q[0]);
      if (c.collision) {
        const std::optional<double> d = solver.evaluate_min_collision_distance(end);
        ASSERT_TRUE(d);
        EXPECT_GE(*d, 0.05 - 1e-9);
        EXPECT_GT(travel, std::min(0.9 * step, 0.25 + q[0] - 1e-3));
      } else {
        EXPECT_LE(end[0], 1.0 + 1e-9);
        EXPECT_GT(travel, std::min(0.9 * step, 1.0 - q[0] - 0.01));
      }
    }
  }
}

}  // namespace
}  // namespace soravel::test
