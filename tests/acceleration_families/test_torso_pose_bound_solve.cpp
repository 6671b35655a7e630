// The torso pose bound family inside the acceleration solve: its refusals reach the caller
// unchanged, identifiers are shared with the other families, and a closed loop that pulls the
// bounded link across its bounds keeps every accepted next state inside them.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <iostream>
#include <map>
#include <random>
#include <string>

#include "acceleration/solve_road.hpp"
#include "acceleration_solve/fixtures.hpp"
#include "soravel/tasks.hpp"

namespace soravel {
namespace {

constexpr double kDt = 0.01;
constexpr double kAcceptance = 1e-8;  // the geometric families accept a value this far out
const char* kLink = "link6";

Eigen::Matrix4d homogeneous(const SE3& pose) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = pose.rotation();
  T.topRightCorner<3, 1>() = pose.translation();
  return T;
}

// The wrist may move 4 cm along each world axis and turn 0.3 rad about the reference's z axis
// from its pose at `q`; the other two rotation axes are free.
TorsoPoseBoundAccelerationConstraint wrist_bound(RobotModel& robot, const Eigen::VectorXd& q,
                                                 const std::string& id = "wrist") {
  robot.update_kinematics(q);
  TorsoPoseBoundAccelerationConstraint c;
  c.source_id = id;
  c.definition.frame_name = kLink;
  c.definition.reference_pose = homogeneous(robot.get_frame_pose(kLink));
  c.definition.lower_bounds << -0.04, -0.04, -0.04, -1.0, -1.0, -0.3;
  c.definition.upper_bounds = -c.definition.lower_bounds;
  c.definition.axis_mask << 1, 1, 1, 0, 0, 1;
  c.policy.rate_limits = Eigen::VectorXd::Constant(6, 0.5);
  c.policy.acceleration_limits = Eigen::VectorXd::Constant(6, 20.0);
  c.policy.lower_braking_accelerations = Eigen::VectorXd::Constant(6, 2.0);
  c.policy.upper_braking_accelerations = Eigen::VectorXd::Constant(6, 2.0);
  return c;
}

// (p - p_ref in world axes, log(R_ref^T R)) of the link at q, by the model's own placement.
Eigen::Matrix<double, 6, 1> pose_error(RobotModel& robot, const Eigen::Matrix4d& reference,
                                       const Eigen::VectorXd& q, const std::string& frame = kLink) {
  robot.update_kinematics(q);
  const SE3 pose = robot.get_frame_pose(frame);
  const Eigen::Matrix3d R_ref = reference.topLeftCorner<3, 3>();
  const Eigen::AngleAxisd turn(R_ref.transpose() * pose.rotation());
  Eigen::Matrix<double, 6, 1> e;
  e.head<3>() = pose.translation() - reference.topRightCorner<3, 1>();
  e.tail<3>() = turn.angle() * turn.axis();
  return e;
}

struct Arm {
  std::shared_ptr<RobotModel> robot = test::limited_arm(20.0);
  AccelerationSolver solver{robot};
  std::shared_ptr<FrameTask> tool;
  Eigen::VectorXd home = test::arm_home();
  Arm() {
    tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
    tool->solve_mode = TaskSolveMode::MIN_ERROR;
    AccelerationTaskReference gains;
    gains.proportional_gain = 60.0;
    gains.derivative_gain = 15.0;
    solver.set_task_reference("tool", gains);
    auto posture = solver.add_posture_task("posture", {});
    posture->setTargetConfiguration(home);
  }
};

// The seven geometric and balance blocks follow the contacts in this order, each with its own
// assembly and acceptance message.
TEST(TorsoPoseBoundSolve, BlockSitsBetweenTightFramePoseAndRelativePose) {
  using namespace detail;
  const std::pair<RowFamilySlotIndex, const char*> blocks[] = {
      {kTightPointSlot, "tight point"},
      {kTightFramePoseSlot, "tight frame pose"},
      {kTorsoPoseBoundSlot, "torso pose bound"},
      {kRelativePoseSlot, "relative pose"},
      {kComSupportPolygonSlot, "CoM support-polygon"},
      {kCapturePointSlot, "capture-point"},
      {kZmpSlot, "ZMP"},
  };
  std::size_t expected = kContactSlot + 1;
  for (const auto& [slot, family] : blocks) {
    EXPECT_EQ(slot, expected++) << family;
    EXPECT_EQ(std::string(kRowFamilies[slot].assembly_failure),
              std::string("failed to assemble ") + family + " acceleration constraints");
    EXPECT_EQ(std::string(kRowFamilies[slot].acceptance_failure),
              std::string("accepted acceleration violates ") + family + " acceleration constraints");
  }
  EXPECT_EQ(expected, kRowFamilySlotCount);
}

TEST(TorsoPoseBoundSolve, RefusalsComeThroughUnchanged) {
  Arm arm;
  RobotModel& robot = *arm.robot;
  const Eigen::VectorXd dq = Eigen::VectorXd::Zero(robot.nv());
  const TorsoPoseBoundAccelerationConstraint good = wrist_bound(robot, arm.home, "chest");
  TightFramePoseAccelerationConstraint tight;
  tight.source_id = "x";
  tight.definition.frame_name = "tool";
  robot.update_kinematics(arm.home);
  tight.definition.target_pose = homogeneous(robot.get_frame_pose("tool"));
  tight.definition.position_epsilon = 0.5;
  tight.definition.orientation_epsilon = 1.0;
  tight.policy = good.policy;
  RelativePoseAccelerationConstraint relative;
  relative.source_id = "x";
  relative.definition.frame_a = "link2";
  relative.definition.frame_b = "no_such_frame";
  relative.policy = good.policy;
  ContactAccelerationConstraint contact;
  contact.source_id = "x";
  contact.frame_name = "tool";

  auto with = [&](auto edit) {
    TorsoPoseBoundAccelerationConstraint c = good;
    edit(c);
    return c;
  };
  auto no_reference = [](TorsoPoseBoundAccelerationConstraint& c) { c.definition.reference_pose.reset(); };
  struct Case {
    std::string name;
    AccelerationSolveOptions options;
    SolverStatus status;
    std::string message;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto fill, SolverStatus status, std::string message) {
    Case c{std::move(name), {}, status, std::move(message)};
    fill(c.options);
    cases.push_back(std::move(c));
  };
  add("no reference pose", [&](auto& o) { o.torso_pose_bound_constraints = {with(no_reference)}; },
      SolverStatus::INVALID_INPUT, "torso pose bound constraint 'chest' reference_pose is required");
  add("empty source_id",
      [&](auto& o) { o.torso_pose_bound_constraints = {with([](auto& c) { c.source_id.clear(); })}; },
      SolverStatus::INVALID_INPUT, "torso pose bound constraint source_id must not be empty");
  add("unknown frame",
      [&](auto& o) {
        o.torso_pose_bound_constraints = {with([](auto& c) { c.definition.frame_name = "toe"; })};
      },
      SolverStatus::INVALID_INPUT, "torso pose bound constraint 'chest' frame_name must identify a robot frame");
  add("non-finite reference",
      [&](auto& o) {
        o.torso_pose_bound_constraints = {
            with([](auto& c) { (*c.definition.reference_pose)(0, 3) = NAN; })};
      },
      SolverStatus::NON_FINITE_INPUT, "torso pose bound constraint 'chest' reference pose must be finite");
  add("crossed bounds",
      [&](auto& o) {
        o.torso_pose_bound_constraints = {with([](auto& c) { c.definition.lower_bounds[5] = 0.5; })};
      },
      SolverStatus::INVALID_INPUT, "torso pose bound constraint 'chest' lower bounds exceed upper bounds");
  add("second entry fails",
      [&](auto& o) {
        o.torso_pose_bound_constraints = {
            good, with([](auto& c) { c.source_id = "hip"; c.definition.reference_pose.reset(); })};
      },
      SolverStatus::INVALID_INPUT, "torso pose bound constraint 'hip' reference_pose is required");
  add("twice in the family",
      [&](auto& o) { o.torso_pose_bound_constraints = {good, good}; }, SolverStatus::INVALID_INPUT,
      "duplicate acceleration constraint source_id 'chest'");
  // Across families the later one reports: the torso entry without a reference pose never gets
  // to its record step after a tight frame pose or a contact took its id ...
  add("tight frame pose then torso",
      [&](auto& o) {
        o.tight_frame_pose_constraints = {tight};
        o.torso_pose_bound_constraints = {with([](auto& c) { c.source_id = "x"; c.definition.reference_pose.reset(); })};
      },
      SolverStatus::INVALID_INPUT, "duplicate acceleration constraint source_id 'x'");
  add("contact then torso",
      [&](auto& o) {
        o.contact_acceleration_constraints = {contact};
        o.torso_pose_bound_constraints = {with([](auto& c) { c.source_id = "x"; c.definition.reference_pose.reset(); })};
      },
      SolverStatus::INVALID_INPUT, "duplicate acceleration constraint source_id 'x'");
  // ... and a relative pose with a bad frame is refused by the id a torso entry took first,
  add("torso then relative pose",
      [&](auto& o) {
        o.torso_pose_bound_constraints = {with([](auto& c) { c.source_id = "x"; })};
        o.relative_pose_constraints = {relative};
      },
      SolverStatus::INVALID_INPUT, "duplicate acceleration constraint source_id 'x'");
  // while a failing torso entry speaks before the relative pose is looked at.
  add("failing torso before relative pose",
      [&](auto& o) {
        o.torso_pose_bound_constraints = {with([](auto& c) { c.source_id = "x"; c.definition.reference_pose.reset(); })};
        o.relative_pose_constraints = {relative};
      },
      SolverStatus::INVALID_INPUT, "torso pose bound constraint 'x' reference_pose is required");

  for (const Case& c : cases) {
    const auto r = arm.solver.solve(arm.home, dq, kDt, c.options);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.status_message, c.message) << c.name;
    EXPECT_EQ(r.joint_accelerations.size(), 0) << c.name;
    EXPECT_EQ(r.q_solution.size(), 0) << c.name;
  }

  // Each valid list on its own is solved; the tight frame pose and the torso bound together too.
  AccelerationSolveOptions both;
  both.tight_frame_pose_constraints = {tight};
  both.torso_pose_bound_constraints = {good};
  const auto r = arm.solver.solve(arm.home, dq, kDt, both);
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
}

// 300 cycles at 100 Hz, gravity and effort limits on, joint position and velocity limits on. The
// tool target jumps every 50 cycles, most jumps far enough that the wrist would leave its box:
// every accepted next state has the wrist inside its bounds on the masked axes.
TEST(TorsoPoseBoundSolve, ClosedLoopKeepsTheBoundedLinkInside) {
  Arm arm;
  RobotModel& robot = *arm.robot;
  ASSERT_GT(robot.get_gravity().norm(), 9.0);
  const int nv = robot.nv();
  const TorsoPoseBoundAccelerationConstraint bound = wrist_bound(robot, arm.home);
  const Eigen::Matrix4d& reference = *bound.definition.reference_pose;
  AccelerationSolveOptions options;
  options.collect_task_diagnostics = false;
  options.effort_constraints = EffortConstraintOptions{};
  ASSERT_TRUE(options.apply_position_limits && options.apply_velocity_limits);
  AccelerationSolveOptions free_options = options;
  options.torso_pose_bound_constraints = {bound};

  robot.update_kinematics(arm.home);
  const Eigen::Vector3d tool0 = robot.get_frame_pose("tool").translation();
  const Eigen::Vector3d offsets[] = {{0.25, 0.0, 0.0},  {0.0, -0.25, 0.1}, {0.02, 0.01, 0.0},
                                     {-0.2, 0.15, -0.2}, {0.0, 0.0, 0.3},   {-0.3, -0.2, 0.0}};
  const auto& lower = bound.definition.lower_bounds;
  const auto& upper = bound.definition.upper_bounds;
  const auto& mask = bound.definition.axis_mask;
  std::map<std::string, int> statuses;
  int successes = 0, binding = 0, at_bound = 0;
  double worst = -1.0;  // largest excess over a bound at an accepted next state
  Eigen::VectorXd q = arm.home, dq = Eigen::VectorXd::Zero(nv);
  for (int k = 0; k < 300; ++k) {
    arm.tool->setTargetPosition(tool0 + offsets[(k / 50) % 6]);
    AccelerationSolverResult r;
    ASSERT_NO_THROW(r = arm.solver.solve(q, dq, kDt, options)) << k;
    if (r.status != SolverStatus::SUCCESS) {
      ++statuses[std::to_string(static_cast<int>(r.status)) + " " + r.status_message.substr(0, 400)];
      EXPECT_FALSE(r.status_message.empty());
      EXPECT_EQ(r.q_solution.size(), 0);
      dq.setZero();  // the controller holds its position and tries again
      continue;
    }
    ++successes;
    ++statuses["0 SUCCESS"];
    const Eigen::Matrix<double, 6, 1> e = pose_error(robot, reference, r.q_solution);
    double slack = 1.0;
    for (int i = 0; i < 6; ++i) {
      if (mask[i] == 0.0) continue;
      EXPECT_GE(e[i], lower[i] - kAcceptance) << "cycle " << k << " axis " << i;
      EXPECT_LE(e[i], upper[i] + kAcceptance) << "cycle " << k << " axis " << i;
      worst = std::max({worst, lower[i] - e[i], e[i] - upper[i]});
      slack = std::min({slack, e[i] - lower[i], upper[i] - e[i]});
    }
    at_bound += slack < 1e-3;
    // Binding: the same state solved without the bound gives another acceleration.
    const auto free = arm.solver.solve(q, dq, kDt, free_options);
    binding += free.status != SolverStatus::SUCCESS ||
               (free.joint_accelerations - r.joint_accelerations).norm() > 1e-6;
    q = r.q_solution;
    dq = r.joint_velocities_next;
  }
  std::cout << "torso bound closed loop: " << successes << " of 300 SUCCESS, " << binding
            << " binding, " << at_bound << " within 1 mm (or mrad) of a bound, largest excess "
            << worst << "\n";
  for (const auto& [status, count] : statuses) std::cout << "  " << count << " x " << status << "\n";
  // Riding the braking envelope or a limit is accepted: the rows aim inside a reduced envelope,
  // and a step whose true path broke a limit is solved once more on rows tightened by the excess.
  EXPECT_GE(successes, 285);
  EXPECT_GE(binding, 30);
  EXPECT_GE(at_bound, 20);
}

// Random frames, bounds, masks (rotation axes included), policies and pose targets, effort limits
// on in a third of the runs: no accepted next state lies outside a masked bound, no solve throws.
TEST(TorsoPoseBoundSolve, RandomBoundsNeverAcceptAStateOutside) {
  const char* frames[] = {"link5", "link6", "link7", "tool"};
  std::map<std::string, int> statuses;
  int successes = 0, cycles = 0, near = 0;
  for (int seed = 0; seed < 12; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto robot = test::limited_arm(5.0 + 30.0 * u(rng));
    AccelerationSolver solver(robot);
    const bool pose = seed % 2 == 1;
    auto tool = solver.add_frame_task("tool", "tool", pose ? TaskType::FRAME_POSE : TaskType::FRAME_POSITION);
    tool->solve_mode = TaskSolveMode::MIN_ERROR;
    AccelerationTaskReference gains;
    gains.proportional_gain = 20.0 + 200.0 * u(rng);
    gains.derivative_gain = 2.0 * std::sqrt(gains.proportional_gain);
    solver.set_task_reference("tool", gains);
    auto posture = solver.add_posture_task("posture", {});
    const Eigen::VectorXd home = test::arm_home() + test::uniform(rng, 7, -0.3, 0.3);
    posture->setTargetConfiguration(home);
    const std::string frame = frames[seed % 4];
    robot->update_kinematics(home);
    TorsoPoseBoundAccelerationConstraint c;
    c.source_id = "bound";
    c.definition.frame_name = frame;
    c.definition.reference_pose = homogeneous(robot->get_frame_pose(frame));
    for (int i = 0; i < 6; ++i) {
      const double half = i < 3 ? 0.01 + 0.1 * u(rng) : 0.05 + 0.5 * u(rng);
      const double shift = (u(rng) - 0.5) * half;  // the reference off centre, still inside
      c.definition.lower_bounds[i] = std::min(0.0, -half + shift);
      c.definition.upper_bounds[i] = std::max(0.0, half + shift);
      c.definition.axis_mask[i] = u(rng) < 0.6 ? 1.0 : 0.0;
    }
    if (c.definition.axis_mask.isZero()) c.definition.axis_mask[0] = 1.0;
    c.policy.rate_limits = Eigen::VectorXd::Constant(6, 0.2 + u(rng));
    c.policy.acceleration_limits = Eigen::VectorXd::Constant(6, 2.0 + 20.0 * u(rng));
    c.policy.lower_braking_accelerations = Eigen::VectorXd::Constant(6, 0.5 + u(rng));
    c.policy.upper_braking_accelerations = Eigen::VectorXd::Constant(6, 0.5 + u(rng));
    AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    if (seed % 3 == 0) options.effort_constraints = EffortConstraintOptions{};
    options.torso_pose_bound_constraints = {c};
    Eigen::VectorXd q = home, dq = Eigen::VectorXd::Zero(7);
    for (int k = 0; k < 300; ++k, ++cycles) {
      if (k % 40 == 0) {
        robot->update_kinematics(q);
        const SE3 at = robot->get_frame_pose("tool");
        tool->setTargetPosition(at.translation() + test::uniform(rng, 3, -0.4, 0.4));
        if (pose) {
          const Eigen::Vector3d axis = test::uniform(rng, 3, -1.0, 1.0).normalized();
          tool->setTargetOrientation(Eigen::AngleAxisd(2.0 * u(rng), axis) * at.rotation());
        }
      }
      AccelerationSolverResult r;
      ASSERT_NO_THROW(r = solver.solve(q, dq, kDt, options)) << seed << " " << k;
      if (r.status != SolverStatus::SUCCESS) {
        ++statuses[std::to_string(static_cast<int>(r.status)) + " " + r.status_message.substr(0, 400)];
        EXPECT_EQ(r.q_solution.size(), 0);
        dq.setZero();
        continue;
      }
      ++successes;
      const Eigen::Matrix<double, 6, 1> e =
          pose_error(*robot, *c.definition.reference_pose, r.q_solution, frame);
      for (int i = 0; i < 6; ++i) {
        if (c.definition.axis_mask[i] == 0.0) continue;
        EXPECT_GE(e[i], c.definition.lower_bounds[i] - kAcceptance) << seed << " " << k << " " << i;
        EXPECT_LE(e[i], c.definition.upper_bounds[i] + kAcceptance) << seed << " " << k << " " << i;
        near += std::min(e[i] - c.definition.lower_bounds[i], c.definition.upper_bounds[i] - e[i]) < 1e-3;
      }
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
  }
  std::cout << "random torso bounds: " << successes << " of " << cycles << " SUCCESS, " << near
            << " axis samples within 1e-3 of a bound; failures by message:\n";
  for (const auto& [status, count] : statuses) std::cout << "  " << count << " x " << status << "\n";
  EXPECT_GT(successes, cycles * 97 / 100);
  EXPECT_GT(near, 100);
}

}  // namespace
}  // namespace soravel
