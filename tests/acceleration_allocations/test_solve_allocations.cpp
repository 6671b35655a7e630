// A closed loop of acceleration solves writing into one kept result allocates nothing after its
// first solve, and gives the by-value form's answer bit for bit. Eigen allocates through malloc,
// so the C entry points are counted (this executable's own replacement).
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"
#include "support/allocation_counter.hpp"
#include "support/control_loops.hpp"

extern "C" void* __libc_memalign(std::size_t alignment, std::size_t size);

SORAVEL_TEST_DEFINE_C_ALLOCATION_COUNTER()

void* operator new(std::size_t size, std::align_val_t alignment) {
  soravel::test::note_allocation();
  void* p = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace soravel {
namespace {

const std::string kRobots = std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/";

// One closed loop: a solver, its options and the target motion, each step fed back.
struct Loop {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<AccelerationSolver> solver;
  AccelerationSolveOptions options;
  Eigen::VectorXd home;
  std::function<void(double)> move_targets;  // from the loop's time
  double dt = 0.01;
  // Open loops solve every cycle from the home state at this velocity, as the benches of one
  // state do; closed ones start at rest and feed each step back.
  bool closed = true;
  Eigen::VectorXd start_velocity;
};

AccelerationTaskReference gains(double kp, double kd) {
  AccelerationTaskReference r;
  r.proportional_gain = kp;
  r.derivative_gain = kd;
  return r;
}

enum class ArmCase {
  kPosePosture,
  kDiagnostics,   // the same with the per-task diagnostics the options collect by default
  kBalance,       // a CoM support polygon and a capture point about the home CoM
  kCapturePoint,  // the capture point alone
  kRecords,       // a wide affine row, wide bounds on the pose task, a centroidal objective
  kRecordsLast,   // the same with the objective after the posture
  kEffort,        // under the URDF's torque limits (not binding)
};

// The bundled arm: a pose task on a circle and a posture, with the case's families.
Loop arm_loop(ArmCase which) {
  Loop loop;
  loop.robot = std::make_shared<RobotModel>(kRobots + "sora_arm7/sora_arm7.urdf");
  RobotModel& robot = *loop.robot;
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(robot.nv(), 20.0));
  loop.solver = std::make_unique<AccelerationSolver>(loop.robot);
  loop.home.resize(7);
  loop.home << 0.1, 0.5, -0.2, 1.3, 0.1, 0.6, 0.2;
  robot.update_kinematics(loop.home);
  auto tool = loop.solver->add_frame_task("tool", "tool", TaskType::FRAME_POSE);
  tool->solve_mode = TaskSolveMode::MIN_ERROR;
  loop.solver->set_task_reference("tool", gains(100.0, 20.0));
  auto posture = loop.solver->add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  posture->setTargetConfiguration(loop.home);
  const SE3 start = robot.get_frame_pose("tool");
  loop.move_targets = [tool, start](double t) {
    tool->setTargetPose(start.translation() +
                            0.08 * Eigen::Vector3d(std::cos(2 * t) - 1.0, std::sin(2 * t), 0.0),
                        start.rotation());
  };
  loop.options.collect_task_diagnostics = which == ArmCase::kDiagnostics;
  if (which == ArmCase::kEffort) loop.options.effort_constraints = EffortConstraintOptions{};
  if (which == ArmCase::kRecords || which == ArmCase::kRecordsLast) {
    const int n = robot.nv();
    AffineAccelerationConstraint row;
    row.source_id = "wide_row";
    row.coefficient_matrix = Eigen::MatrixXd::Zero(1, n);
    row.coefficient_matrix(0, 0) = 1.0;
    row.affine_bias = Eigen::VectorXd::Zero(1);
    row.lower_bounds = Eigen::VectorXd::Constant(1, -100.0);
    row.upper_bounds = Eigen::VectorXd::Constant(1, 100.0);
    loop.options.affine_constraints = {row};
    TaskAccelerationBounds bounds;
    bounds.source_id = "tool_bounds";
    bounds.task_name = "tool";
    bounds.lower_bounds = Eigen::VectorXd::Constant(6, -100.0);
    bounds.upper_bounds = Eigen::VectorXd::Constant(6, 100.0);
    loop.options.task_acceleration_bounds = {bounds};
    // Between the pose task and the posture, so that the levels are put in priority order.
    CentroidalMomentumRateObjective objective;
    objective.source_id = "centroidal_momentum_objective";
    objective.h_target = Eigen::VectorXd::Zero(6);
    objective.priority = which == ArmCase::kRecords ? 5 : 20;
    objective.solve_mode = TaskSolveMode::MIN_ERROR;
    loop.options.centroidal_momentum_rate_objectives = {objective};
  }
  if (which == ArmCase::kBalance || which == ArmCase::kCapturePoint) {
    test::add_arm_square_balance(robot, which == ArmCase::kBalance, loop.options);
  }
  return loop;
}

// The arm's tool held at its position only (on the circle) while link6 is a point contact, one
// joint's acceleration and another's next velocity locked at zero; or, with `effort_share`,
// the same position task under that share of the URDF's torque limits, without locks or
// contact.
Loop arm_position_loop(double effort_share) {
  Loop loop = arm_loop(ArmCase::kPosePosture);
  RobotModel& robot = *loop.robot;
  loop.solver->remove_task("tool");
  auto tool = test::add_pulled_frame_task(*loop.solver, "tool", "tool", TaskType::FRAME_POSITION,
                                          100.0, 20.0);
  robot.update_kinematics(loop.home);
  const Eigen::Vector3d start = robot.get_frame_pose("tool").translation();
  loop.move_targets = [tool, start](double t) {
    tool->setTargetPosition(start +
                            0.08 * Eigen::Vector3d(std::cos(2 * t) - 1.0, std::sin(2 * t), 0.0));
  };
  if (effort_share > 0.0) {
    EffortConstraintOptions effort;
    effort.margin_fraction = 1.0 - effort_share;
    loop.options.effort_constraints = effort;
    return loop;
  }
  loop.options.zero_acceleration_joint_indices = {6};
  loop.options.zero_next_velocity_joint_indices = {0};
  ContactAccelerationConstraint elbow;
  elbow.source_id = "link6";
  elbow.frame_name = "link6";
  elbow.type = ContactType::POINT_CONTACT;
  loop.options.contact_acceleration_constraints = {elbow};
  return loop;
}

// The arm at one moving state with a pose task a little off its tool and a zero posture, under
// acceleration limits of 10.
Loop arm_one_state_loop(bool with_records) {
  Loop loop;
  loop.robot = std::make_shared<RobotModel>(kRobots + "sora_arm7/sora_arm7.urdf");
  RobotModel& robot = *loop.robot;
  const int n = robot.nv();
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(n, 10.0));
  loop.solver = std::make_unique<AccelerationSolver>(loop.robot);
  auto pose = loop.solver->add_frame_task("pose", "tool", TaskType::FRAME_POSE);
  auto posture = loop.solver->add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  loop.home.resize(n);
  loop.home << 0.1, 0.5, -0.2, 1.3, 0.1, 0.6, 0.2;
  robot.update_configuration(loop.home);
  const SE3 tool = robot.get_frame_pose("tool");
  pose->setTargetPose(tool.translation() + Eigen::Vector3d(0.02, -0.01, 0.01), tool.rotation());
  posture->setTargetConfiguration(Eigen::VectorXd::Zero(n));
  loop.move_targets = [](double) {};
  loop.closed = false;
  loop.start_velocity = Eigen::VectorXd::LinSpaced(n, -0.2, 0.2);
  if (with_records) {
    // Default options (task diagnostics on) with one record in each of three lists.
    Loop records = arm_loop(ArmCase::kRecordsLast);
    loop.options.affine_constraints = records.options.affine_constraints;
    loop.options.task_acceleration_bounds = records.options.task_acceleration_bounds;
    loop.options.task_acceleration_bounds[0].task_name = "pose";
    loop.options.centroidal_momentum_rate_objectives =
        records.options.centroidal_momentum_rate_objectives;
  } else {
    loop.options.collect_task_diagnostics = false;
  }
  return loop;
}

// The dual arm holding its left gripper as a rigid contact, the right hand on a circle, with
// or without the URDF's torque limits.
Loop dual_contact_loop(bool effort) {
  Loop loop;
  loop.robot = std::make_shared<RobotModel>(kRobots + "sora_dual/sora_dual.urdf");
  RobotModel& robot = *loop.robot;
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(robot.nv(), 20.0));
  loop.solver = std::make_unique<AccelerationSolver>(loop.robot);
  loop.home.resize(robot.nv());
  loop.home << 0.1, 0.4, 0.2, -0.5, 0.9, 0.1, 0.3, 0.2, 0.4, -0.2, 0.5, 0.9, -0.1, 0.3, -0.2;
  robot.update_kinematics(loop.home);
  auto right = loop.solver->add_frame_task("right", "r_tcp", TaskType::FRAME_POSE);
  right->solve_mode = TaskSolveMode::MIN_ERROR;
  loop.solver->set_task_reference("right", gains(100.0, 20.0));
  auto posture = loop.solver->add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  posture->setTargetConfiguration(loop.home);
  const SE3 start = robot.get_frame_pose("r_tcp");
  loop.move_targets = [right, start](double t) {
    right->setTargetPose(start.translation() +
                             0.06 * Eigen::Vector3d(0.0, std::cos(2 * t) - 1.0, std::sin(2 * t)),
                         start.rotation());
  };
  ContactAccelerationConstraint grip;
  grip.source_id = "left_grip";
  grip.frame_name = "l_tcp";
  grip.type = ContactType::RIGID_CONTACT;
  loop.options.contact_acceleration_constraints = {grip};
  loop.options.collect_task_diagnostics = false;
  if (effort) loop.options.effort_constraints = EffortConstraintOptions{};
  return loop;
}

// The dual arm with both hands on targets (the right one on a circle) and no contact.
Loop dual_plain_loop(double dt) {
  Loop loop = dual_contact_loop(false);
  loop.options.contact_acceleration_constraints.clear();
  auto left = test::add_pulled_frame_task(*loop.solver, "left", "l_tcp", TaskType::FRAME_POSE,
                                          100.0, 20.0);
  const SE3 held = loop.robot->get_frame_pose("l_tcp");
  left->setTargetPose(held.translation(), held.rotation());
  loop.dt = dt;
  return loop;
}

// The reference quadruped (fixed base) at one moving state, its CoM task a little ahead, plain
// or with its four feet held by affine rows.
Loop quadruped_one_state_loop(bool four_feet) {
  Loop loop;
  loop.robot = std::make_shared<RobotModel>(
      std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf", false);
  RobotModel& robot = *loop.robot;
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(12, 50.0));
  loop.solver = std::make_unique<AccelerationSolver>(loop.robot);
  auto com = loop.solver->add_com_task("com");
  com->solve_mode = TaskSolveMode::MIN_ERROR;
  auto posture = loop.solver->add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  loop.home.resize(12);
  loop.home << 0.1, 0.5, -0.9, -0.1, 0.5, -0.9, 0.1, -0.5, 0.9, -0.1, -0.5, 0.9;
  loop.start_velocity = Eigen::VectorXd::LinSpaced(12, -0.1, 0.1);
  robot.update_kinematics(loop.home, loop.start_velocity);
  com->setTargetPosition(robot.get_com_position() + Eigen::Vector3d(0.02, 0.0, 0.01));
  posture->setTargetConfiguration(loop.home);
  loop.move_targets = [](double) {};
  loop.closed = false;
  loop.options.collect_task_diagnostics = false;
  if (four_feet) {
    for (const char* foot : {"LF_FOOT", "RF_FOOT", "RH_FOOT", "LH_FOOT"}) {
      AffineAccelerationConstraint c;
      c.source_id = foot;
      c.coefficient_matrix = robot.get_frame_jacobian(foot).topRows(3);
      c.affine_bias = robot.get_frame_jacobian_bias(foot).head(3);
      c.lower_bounds = Eigen::Vector3d::Zero();
      c.upper_bounds = Eigen::Vector3d::Zero();
      loop.options.affine_constraints.push_back(c);
    }
  }
  return loop;
}

// The reference quadruped (fixed base) moving its CoM toward a point ahead over its four feet,
// within their support polygon and with a capture point, or the capture point alone.
Loop quadruped_loop(bool polygon) {
  Loop loop;
  loop.robot = std::make_shared<RobotModel>(
      std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf", false);
  RobotModel& robot = *loop.robot;
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(robot.nv(), 50.0));
  loop.solver = std::make_unique<AccelerationSolver>(loop.robot);
  loop.home.resize(12);
  loop.home << 0.1, 0.5, -0.9, -0.1, 0.5, -0.9, 0.1, -0.5, 0.9, -0.1, -0.5, 0.9;
  robot.update_kinematics(loop.home);
  auto com = loop.solver->add_com_task("com");
  com->solve_mode = TaskSolveMode::MIN_ERROR;
  loop.solver->set_task_reference("com", gains(20.0, 9.0));
  auto posture = loop.solver->add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  posture->setTargetConfiguration(loop.home);
  const Eigen::Vector3d start = robot.get_com_position();
  loop.move_targets = [com, start](double t) {
    com->setTargetPosition(start + Eigen::Vector3d(0.03 * std::sin(2 * t), 0.02, 0.01));
  };
  test::add_quadruped_feet_balance(robot, polygon, loop.options);
  loop.options.collect_task_diagnostics = false;
  return loop;
}

// The biped hung from its pelvis, knees bent, its CoM moved toward the left sole within the
// feet's support polygon and with a capture point.
Loop biped_loop() {
  Loop loop;
  loop.robot =
      std::make_shared<RobotModel>(kRobots + "sora_biped/sora_biped.urdf", false);
  RobotModel& robot = *loop.robot;
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(robot.nv(), 20.0));
  loop.solver = std::make_unique<AccelerationSolver>(loop.robot);
  loop.home = test::biped_example_stance(robot);
  robot.update_kinematics(loop.home);
  const SE3 ground = robot.get_frame_pose("ground");
  const Eigen::Vector3d left = ground.act_inv(robot.get_frame_pose("l_sole").translation());
  const Eigen::Vector3d right = ground.act_inv(robot.get_frame_pose("r_sole").translation());
  auto com = loop.solver->add_com_task("com");
  com->solve_mode = TaskSolveMode::MIN_ERROR;
  loop.solver->set_task_reference("com", gains(20.0, 9.0));
  auto posture = loop.solver->add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  posture->setTargetConfiguration(loop.home);
  const Eigen::Vector3d start = ground.act_inv(robot.get_com_position());
  const Eigen::Vector3d over_left(left.x() + 0.03, left.y() + 0.05, start.z());
  loop.move_targets = [com, ground, over_left](double) {
    com->setTargetPosition(ground.act(over_left));
  };
  test::add_biped_feet_balance(left, right, loop.options);
  loop.options.collect_task_diagnostics = false;
  return loop;
}

// The arm's pose and posture loop with link4 held within a box about its home pose: the first
// level starts inside the box's rows when rest breaks them.
Loop arm_torso_bound_loop() {
  Loop loop = arm_loop(ArmCase::kPosePosture);
  RobotModel& robot = *loop.robot;
  loop.options.torso_pose_bound_constraints = {test::arm_link4_box(robot)};
  return loop;
}

// The loop under torque limits of 80 N m a joint and `shoulder` at the shoulder.
Loop with_shoulder_limit(Loop loop, double shoulder) {
  EffortConstraintOptions effort;
  Eigen::VectorXd limits = Eigen::VectorXd::Constant(loop.robot->nv(), 80.0);
  limits[1] = shoulder;
  effort.limits_override = limits;
  loop.options.effort_constraints = effort;
  return loop;
}

// The arm's loop under a shoulder torque limit a little above what holding the arm up takes: the
// limit binds on every cycle of the loop.
Loop arm_binding_effort_loop() {
  return with_shoulder_limit(arm_loop(ArmCase::kPosePosture), 28.0);
}

// The link4 box with the shoulder's limit a little below what holding the arm at home takes:
// the box's axes take their shared braking from what the joint box and the torques reach
// together, from torques just inside their limits while the arm cannot hold itself (the first
// 54 cycles), from rest after.
Loop arm_torso_bound_binding_effort_loop() {
  return with_shoulder_limit(arm_torso_bound_loop(), 29.4);
}

// The biped's loop without its balance families: the posture below the CoM task pins most
// joints at their box.
Loop biped_plain_loop() {
  Loop loop = biped_loop();
  loop.options.com_support_polygon_constraints.clear();
  loop.options.capture_point_constraints.clear();
  return loop;
}

// The arm's loop at dt 0.05 with its CoM 1 cm outside a 10 cm square: the edges it nears come
// in and go as braking rows, and each step's braking is checked on a stack of their count.
Loop arm_com_outside_loop() {
  Loop loop = arm_loop(ArmCase::kPosePosture);
  loop.dt = 0.05;
  const Eigen::Vector2d c = loop.robot->get_com_position().head<2>();
  loop.options.com_support_polygon_constraints = {
      test::arm_rectangle_polygon(c + Eigen::Vector2d(0.01, -0.05), c + Eigen::Vector2d(0.11, 0.05))};
  return loop;
}

// The biped example's loop: its stance, a CoM task pulling sideways past the feet's polygon
// under the default policy with a capture point, over a posture at the stance. Failed path
// checks re-solve with rows of the path's accelerations added.
Loop biped_example_loop() {
  Loop loop;
  loop.robot = std::make_shared<RobotModel>(kRobots + "sora_biped/sora_biped.urdf", false);
  RobotModel& robot = *loop.robot;
  robot.set_acceleration_limits(Eigen::VectorXd::Constant(robot.nv(), 20.0));
  loop.home = test::biped_example_stance(robot);
  robot.update_kinematics(loop.home);
  const SE3 ground = robot.get_frame_pose("ground");
  const Eigen::Vector3d left = ground.act_inv(robot.get_frame_pose("l_sole").translation());
  const Eigen::Vector3d right = ground.act_inv(robot.get_frame_pose("r_sole").translation());
  test::add_biped_feet_polygon(left, right, loop.options);
  loop.solver = std::make_unique<AccelerationSolver>(loop.robot);
  auto com = loop.solver->add_com_task("com");
  com->solve_mode = TaskSolveMode::MIN_ERROR;
  loop.solver->set_task_reference("com", gains(20.0, 9.0));
  auto posture = loop.solver->add_posture_task("posture", {});
  posture->setTargetConfiguration(loop.home);
  const Eigen::Vector3d start = ground.act_inv(robot.get_com_position());
  const Eigen::Vector3d target =
      ground.act(Eigen::Vector3d(left.x() + 0.03, left.y() + 0.05, start.z()));
  loop.move_targets = [com, target](double) { com->setTargetPosition(target); };
  return loop;
}

// Every field the solve writes, bit for bit.
void expect_same_result(const AccelerationSolverResult& a, const AccelerationSolverResult& b,
                        const std::string& where) {
  const auto same = [](const Eigen::VectorXd& x, const Eigen::VectorXd& y) {
    return x.size() == y.size() &&
           std::memcmp(x.data(), y.data(), sizeof(double) * static_cast<std::size_t>(x.size())) == 0;
  };
  EXPECT_EQ(a.status, b.status) << where;
  EXPECT_EQ(a.status_message, b.status_message) << where;
  EXPECT_EQ(a.solution, b.solution) << where;
  EXPECT_EQ(a.task_scales, b.task_scales) << where;
  EXPECT_EQ(a.task_errors, b.task_errors) << where;
  EXPECT_EQ(a.task_modes_effective, b.task_modes_effective) << where;
  EXPECT_EQ(a.task_used_fallback, b.task_used_fallback) << where;
  EXPECT_EQ(a.iterations, b.iterations) << where;
  EXPECT_EQ(a.final_error, b.final_error) << where;
  EXPECT_EQ(a.condition_number, b.condition_number) << where;
  EXPECT_TRUE(same(a.joint_accelerations, b.joint_accelerations)) << where;
  EXPECT_TRUE(same(a.joint_velocities_next, b.joint_velocities_next)) << where;
  EXPECT_TRUE(same(a.q_solution, b.q_solution)) << where;
  EXPECT_TRUE(same(a.predicted_torques, b.predicted_torques)) << where;
  EXPECT_EQ(a.effort_limits_applied, b.effort_limits_applied) << where;
  EXPECT_EQ(a.saturated_acceleration_indices, b.saturated_acceleration_indices) << where;
  EXPECT_EQ(a.saturated_velocity_indices, b.saturated_velocity_indices) << where;
  EXPECT_EQ(a.saturated_position_indices, b.saturated_position_indices) << where;
  EXPECT_EQ(a.saturated_effort_indices, b.saturated_effort_indices) << where;
  EXPECT_EQ(a.state_box_task_fallback_applied, b.state_box_task_fallback_applied) << where;
  ASSERT_EQ(a.capture_point_diagnostics.size(), b.capture_point_diagnostics.size()) << where;
  for (std::size_t i = 0; i < a.capture_point_diagnostics.size(); ++i) {
    EXPECT_EQ(a.capture_point_diagnostics[i].predicted_point_xy,
              b.capture_point_diagnostics[i].predicted_point_xy)
        << where;
    EXPECT_TRUE(same(a.capture_point_diagnostics[i].half_plane_slacks,
                     b.capture_point_diagnostics[i].half_plane_slacks))
        << where;
  }
  ASSERT_EQ(a.task_diagnostics.size(), b.task_diagnostics.size()) << where;
  for (std::size_t i = 0; i < a.task_diagnostics.size(); ++i) {
    const AccelerationTaskDiagnostics& x = a.task_diagnostics[i];
    const AccelerationTaskDiagnostics& y = b.task_diagnostics[i];
    EXPECT_EQ(x.task_name, y.task_name) << where;
    EXPECT_TRUE(same(x.reference_acceleration, y.reference_acceleration)) << where;
    EXPECT_TRUE(same(x.jacobian_bias, y.jacobian_bias)) << where;
    EXPECT_TRUE(same(x.achieved_acceleration, y.achieved_acceleration)) << where;
    EXPECT_TRUE(same(x.residual, y.residual)) << where;
    EXPECT_EQ(x.scale, y.scale) << where;
  }
  ASSERT_EQ(a.centroidal_momentum_rate_diagnostics.size(),
            b.centroidal_momentum_rate_diagnostics.size())
      << where;
  for (std::size_t i = 0; i < a.centroidal_momentum_rate_diagnostics.size(); ++i) {
    const CentroidalMomentumRateDiagnostics& x = a.centroidal_momentum_rate_diagnostics[i];
    const CentroidalMomentumRateDiagnostics& y = b.centroidal_momentum_rate_diagnostics[i];
    EXPECT_EQ(x.source_id, y.source_id) << where;
    EXPECT_TRUE(same(x.current_momentum, y.current_momentum)) << where;
    EXPECT_TRUE(same(x.bias_momentum_rate, y.bias_momentum_rate)) << where;
    EXPECT_TRUE(same(x.achieved_momentum_rate, y.achieved_momentum_rate)) << where;
    EXPECT_TRUE(same(x.residual, y.residual)) << where;
    EXPECT_EQ(x.selected_axes, y.selected_axes) << where;
    EXPECT_EQ(x.scale, y.scale) << where;
  }
}

struct Scenario {
  const char* name;
  std::function<Loop()> make;
};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> list = {
      {"arm pose and posture", [] { return arm_loop(ArmCase::kPosePosture); }},
      {"arm pose and posture with task diagnostics",
       [] { return arm_loop(ArmCase::kDiagnostics); }},
      {"arm CoM polygon and capture point", [] { return arm_loop(ArmCase::kBalance); }},
      {"arm capture point", [] { return arm_loop(ArmCase::kCapturePoint); }},
      {"quadruped CoM polygon and capture point", [] { return quadruped_loop(true); }},
      {"quadruped capture point", [] { return quadruped_loop(false); }},
      {"biped CoM polygon and capture point", [] { return biped_loop(); }},
      {"arm affine row, task bounds and centroidal objective",
       [] { return arm_loop(ArmCase::kRecords); }},
      {"dual arm rigid contact", [] { return dual_contact_loop(false); }},
      {"dual arm rigid contact under torque limits", [] { return dual_contact_loop(true); }},
      {"arm link4 held in a box", arm_torso_bound_loop},
      {"arm under a binding shoulder torque limit", arm_binding_effort_loop},
      {"arm link4 held in a box under a binding shoulder torque limit",
       arm_torso_bound_binding_effort_loop},
      {"biped CoM over the left sole", biped_plain_loop},
      {"arm affine row, task bounds and centroidal objective after the posture",
       [] { return arm_loop(ArmCase::kRecordsLast); }},
      {"arm under the URDF's torque limits", [] { return arm_loop(ArmCase::kEffort); }},
      {"arm tool position with locks and a point contact", [] { return arm_position_loop(0.0); }},
      // Holding rows come in and go within the counted solves: the count of hard rows changes.
      {"arm tool position under 40 % of the URDF's torque limits",
       [] { return arm_position_loop(0.4); }},
      {"arm pose and zero posture at one state", [] { return arm_one_state_loop(false); }},
      {"arm pose and zero posture at one state with records",
       [] { return arm_one_state_loop(true); }},
      {"dual arm both hands on targets", [] { return dual_plain_loop(0.01); }},
      {"dual arm both hands on targets at dt 0.001", [] { return dual_plain_loop(0.001); }},
      {"quadruped CoM and posture at one state", [] { return quadruped_one_state_loop(false); }},
      {"quadruped four feet held at one state", [] { return quadruped_one_state_loop(true); }},
  };
  return list;
}

constexpr double kDt = 0.01;
constexpr int kCountedSolves = 100;

// The loop's state is the kept result's own next state, passed back into the next solve; a twin
// loop solves by value from its own copy of the state, and both answers must agree.
TEST(AccelerationSolveAllocations, KeptResultLoopAllocatesNothingAfterItsFirstSolve) {
  for (const Scenario& scenario : scenarios()) {
    Loop kept = scenario.make();
    Loop by_value = scenario.make();
    AccelerationSolverResult result;
    const double dt = kept.dt;
    const Eigen::VectorXd q = kept.home;
    const Eigen::VectorXd dq = kept.closed ? Eigen::VectorXd::Zero(kept.robot->nv())
                                           : kept.start_velocity;
    kept.move_targets(0.0);
    by_value.move_targets(0.0);
    kept.solver->solve(q, dq, dt, kept.options, result);
    ASSERT_EQ(result.status, SolverStatus::SUCCESS) << scenario.name << ": " << result.status_message;
    AccelerationSolverResult reference = by_value.solver->solve(q, dq, dt, by_value.options);
    expect_same_result(result, reference, scenario.name);
    long allocations = 0;
    for (int cycle = 1; cycle <= kCountedSolves; ++cycle) {
      const double t = cycle * dt;
      kept.move_targets(t);
      by_value.move_targets(t);
      long solve_allocations = 0;
      if (kept.closed) {
        // By value first, from a copy: the kept loop hands the solve its own result's state.
        const Eigen::VectorXd q_next = result.q_solution;
        const Eigen::VectorXd dq_next = result.joint_velocities_next;
        reference = by_value.solver->solve(q_next, dq_next, dt, by_value.options);
        test::AllocationCounter counter;
        kept.solver->solve(result.q_solution, result.joint_velocities_next, dt, kept.options,
                           result);
        solve_allocations = counter.count();
      } else {
        reference = by_value.solver->solve(q, dq, dt, by_value.options);
        test::AllocationCounter counter;
        kept.solver->solve(q, dq, dt, kept.options, result);
        solve_allocations = counter.count();
      }
      allocations += solve_allocations;
      const std::string where = std::string(scenario.name) + ", cycle " + std::to_string(cycle);
      ASSERT_EQ(result.status, SolverStatus::SUCCESS) << where << ": " << result.status_message;
      expect_same_result(result, reference, where);
    }
    EXPECT_EQ(allocations, 0) << scenario.name << ": allocations in " << kCountedSolves
                              << " solves after the first";
  }
}

// A loop alone on its thread, so that nothing another solve kept on the thread serves it, whose
// count of hard rows changes from solve to solve: run once, and again over the same cycles from
// the same start, the second run gives the first one's answers and allocates nothing, every
// count it meets having been met once.
TEST(AccelerationSolveAllocations, LoopWhoseHardRowCountChangesAllocatesNothingOnceEachCountWasMet) {
  struct Case {
    const char* name;
    std::function<Loop()> make;
    int cycles;
  };
  const Case cases[] = {
      // Holding rows of the effort limits come in and go.
      {"arm tool position under 40 % of the URDF's torque limits",
       [] { return arm_position_loop(0.4); }, 400},
      // Braking rows of the polygon's edges come in and go.
      {"arm CoM 1 cm outside a 10 cm square at dt 0.05", arm_com_outside_loop, 400},
      // Path rows come in within a solve and go in the next; the example's loop is refused at
      // its cycle 138.
      {"biped example", biped_example_loop, 136},
  };
  for (const Case& c : cases) {
    const int cycles = c.cycles;
    std::thread([&] {
      Loop loop = c.make();
      AccelerationSolverResult result;
      std::vector<Eigen::VectorXd> first_run;
      long second_run_allocations = 0;
      for (int run = 0; run < 2; ++run) {
        Eigen::VectorXd q = loop.home;
        Eigen::VectorXd dq = Eigen::VectorXd::Zero(loop.robot->nv());
        for (int cycle = 0; cycle < cycles; ++cycle) {
          loop.move_targets(cycle * loop.dt);
          test::AllocationCounter counter;
          loop.solver->solve(q, dq, loop.dt, loop.options, result);
          const long allocations = counter.count();
          const std::string where = std::string(c.name) + ", run " + std::to_string(run) +
                                    ", cycle " + std::to_string(cycle);
          ASSERT_EQ(result.status, SolverStatus::SUCCESS) << where << ": " << result.status_message;
          if (run == 0) {
            first_run.push_back(result.q_solution);
          } else {
            second_run_allocations += allocations;
            EXPECT_EQ(result.q_solution, first_run[static_cast<std::size_t>(cycle)]) << where;
          }
          q = result.q_solution;
          dq = result.joint_velocities_next;
        }
      }
      EXPECT_EQ(second_run_allocations, 0) << c.name << ": allocations over " << cycles
                                           << " solves of the second run";
    }).join();
  }
}

// Storage kept on the thread serves every solver on it: a loop's answers are those it gives
// alone on a thread of its own, bit for bit, also when the solves of other problems (other
// robots, row counts and families) come between its own.
TEST(AccelerationSolveAllocations, AnswersDoNotDependOnTheSolvesOfOthersOnTheThread) {
  struct Case {
    const char* name;
    std::function<Loop()> make;
  };
  const Case cases[] = {
      {"biped example", biped_example_loop},
      {"arm CoM 1 cm outside a 10 cm square at dt 0.05", arm_com_outside_loop},
      {"arm tool position under 40 % of the URDF's torque limits",
       [] { return arm_position_loop(0.4); }},
      {"dual arm rigid contact under torque limits", [] { return dual_contact_loop(true); }},
  };
  constexpr int kCycles = 130;
  // Each loop's configurations, solved alone; with `others`, every other loop solves one step
  // of its own between two of the loop's.
  const auto run = [&](std::size_t which, bool others) {
    std::vector<Eigen::VectorXd> path;
    std::thread([&] {
      std::vector<Loop> loops;
      for (const Case& c : cases) loops.push_back(c.make());
      std::vector<Eigen::VectorXd> q, dq;
      for (const Loop& loop : loops) {
        q.push_back(loop.home);
        dq.push_back(Eigen::VectorXd::Zero(loop.robot->nv()));
      }
      AccelerationSolverResult result;
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        for (std::size_t k = 0; k < loops.size(); ++k) {
          if (k != which && !others) continue;
          Loop& loop = loops[k];
          loop.move_targets(cycle * loop.dt);
          loop.solver->solve(q[k], dq[k], loop.dt, loop.options, result);
          if (result.status != SolverStatus::SUCCESS) {
            q[k] = loop.home;
            dq[k].setZero();
          } else {
            q[k] = result.q_solution;
            dq[k] = result.joint_velocities_next;
          }
          if (k == which) path.push_back(q[k]);
        }
      }
    }).join();
    return path;
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const std::vector<Eigen::VectorXd> alone = run(k, false);
    const std::vector<Eigen::VectorXd> among_others = run(k, true);
    ASSERT_EQ(alone.size(), static_cast<std::size_t>(kCycles)) << cases[k].name;
    ASSERT_EQ(among_others.size(), alone.size()) << cases[k].name;
    EXPECT_NE(alone.front(), alone.back()) << cases[k].name << " did not move";
    for (std::size_t cycle = 0; cycle < alone.size(); ++cycle) {
      ASSERT_EQ(alone[cycle], among_others[cycle]) << cases[k].name << ", cycle " << cycle;
    }
  }
}

// A kept result written by a solve of another problem carries nothing of it over: the torques
// of a solve under torque limits are gone after a solve without them, and a failure leaves no
// motion behind.
TEST(AccelerationSolveAllocations, KeptResultCarriesNothingFromAnotherProblem) {
  Loop loop = dual_contact_loop(true);
  loop.move_targets(0.0);
  const Eigen::VectorXd q = loop.home;
  const Eigen::VectorXd dq = Eigen::VectorXd::Zero(loop.robot->nv());
  AccelerationSolverResult result;
  loop.solver->solve(q, dq, kDt, loop.options, result);
  ASSERT_EQ(result.status, SolverStatus::SUCCESS) << result.status_message;
  ASSERT_EQ(result.predicted_torques.size(), loop.robot->nv());

  AccelerationSolveOptions without_effort = loop.options;
  without_effort.effort_constraints.reset();
  loop.solver->solve(q, dq, kDt, without_effort, result);
  expect_same_result(result, loop.solver->solve(q, dq, kDt, without_effort), "without torque limits");
  EXPECT_EQ(result.predicted_torques.size(), 0);
  EXPECT_FALSE(result.effort_limits_applied);

  loop.solver->solve(q, dq, -kDt, loop.options, result);
  expect_same_result(result, loop.solver->solve(q, dq, -kDt, loop.options), "negative dt");
  EXPECT_EQ(result.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(result.joint_accelerations.size(), 0);
  EXPECT_EQ(result.q_solution.size(), 0);
  EXPECT_TRUE(result.solution.empty());
  EXPECT_TRUE(result.task_scales.empty());
}

// One solver and one kept result through a run of different problems: each answer is the one a
// fresh solver gives, so that nothing the solver keeps (a polygon's hull, a family's entries,
// the levels of objectives and their order) outlives the problem it was made for.
TEST(AccelerationSolveAllocations, KeptStorageFollowsTheProblemFromSolveToSolve) {
  Loop kept = arm_loop(ArmCase::kPosePosture);
  kept.move_targets(0.3);
  const Eigen::Vector3d c = kept.robot->get_com_position();
  const auto polygon = [&](std::initializer_list<Eigen::Vector2d> corners) {
    Eigen::MatrixXd vertices(static_cast<Eigen::Index>(corners.size()), 2);
    Eigen::Index row = 0;
    for (const Eigen::Vector2d& corner : corners) {
      vertices.row(row++) = (c.head<2>() + corner).transpose();
    }
    return vertices;
  };
  const Eigen::MatrixXd square =
      polygon({{-0.2, -0.2}, {0.2, -0.2}, {0.2, 0.2}, {-0.2, 0.2}});
  const Eigen::MatrixXd shifted =
      polygon({{-0.15, -0.25}, {0.25, -0.25}, {0.25, 0.15}, {-0.15, 0.15}});
  const Eigen::MatrixXd triangle = polygon({{-0.3, -0.2}, {0.3, -0.2}, {0.0, 0.3}});
  const auto balance = [](const Eigen::MatrixXd& vertices, bool with_polygon, double margin) {
    AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    ComSupportPolygonAccelerationConstraint support;
    support.source_id = "polygon";
    support.definition.support_polygon = vertices;
    support.definition.margin = margin;
    support.policy.rate_limit = 0.5;
    support.policy.acceleration_limit = 5.0;
    support.policy.braking_acceleration = 1.0;
    CapturePointAccelerationConstraint capture;
    capture.source_id = "capture";
    capture.definition = support.definition;
    if (with_polygon) options.com_support_polygon_constraints = {support};
    options.capture_point_constraints = {capture};
    return options;
  };
  const auto objectives = [](std::initializer_list<int> priorities) {
    AccelerationSolveOptions options;
    for (const int priority : priorities) {
      CentroidalMomentumRateObjective objective;
      objective.source_id = "objective " + std::to_string(priority);
      objective.h_target = Eigen::VectorXd::Zero(6);
      objective.priority = priority;
      objective.solve_mode = TaskSolveMode::MIN_ERROR;
      if (priority > 10) objective.axis_mask = {true, true, true, false, false, false};
      options.centroidal_momentum_rate_objectives.push_back(objective);
    }
    return options;
  };
  // The elbow's origin within 5 cm of where it is, and the tool within a box about its pose
  // seen from link2.
  const auto geometric = [&](bool relative) {
    AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    if (!relative) {
      TightPointAccelerationConstraint point;
      point.source_id = "elbow";
      point.definition.frame_name = "link4";
      point.definition.target_point = kept.robot->get_frame_pose("link4").translation();
      point.definition.position_epsilon = 0.05;
      options.tight_point_constraints = {point};
      return options;
    }
    const SE3 a = kept.robot->get_frame_pose("link2");
    const SE3 b = kept.robot->get_frame_pose("tool");
    const Eigen::Matrix3d R = a.rotation().transpose() * b.rotation();
    const Eigen::AngleAxisd turn(R);
    Eigen::Matrix<double, 6, 1> now;
    now << a.rotation().transpose() * (b.translation() - a.translation()),
        turn.angle() * turn.axis();
    Eigen::Matrix<double, 6, 1> band;
    band << 0.1, 0.1, 0.1, 0.3, 0.3, 0.3;
    RelativePoseAccelerationConstraint pose;
    pose.source_id = "tool from link2";
    pose.definition.frame_a = "link2";
    pose.definition.frame_b = "tool";
    pose.definition.lower_bounds = now - band;
    pose.definition.upper_bounds = now + band;
    options.relative_pose_constraints = {pose};
    return options;
  };
  struct Step {
    const char* name;
    AccelerationSolveOptions options;
  };
  const std::vector<Step> steps = {
      {"square", balance(square, true, 0.0)},
      {"shifted square", balance(shifted, true, 0.0)},
      {"shifted square with a margin", balance(shifted, true, 0.2)},
      {"triangle", balance(triangle, true, 0.0)},
      {"capture point over the square", balance(square, false, 0.0)},
      {"no families", AccelerationSolveOptions{}},
      {"objective between the tasks", objectives({5})},
      {"objectives before, between and after the tasks", objectives({-1, 5, 20})},
      {"objective after the tasks", objectives({20})},
      {"objectives between the tasks again", objectives({5, 7})},
      {"tight point", geometric(false)},
      {"relative pose", geometric(true)},
      {"square again", balance(square, true, 0.0)},
  };
  const Eigen::VectorXd q = kept.home;
  const Eigen::VectorXd dq = Eigen::VectorXd::Constant(kept.robot->nv(), 0.05);
  AccelerationSolverResult result;
  for (int round = 0; round < 2; ++round) {
    for (const Step& step : steps) {
      Loop fresh = arm_loop(ArmCase::kPosePosture);
      fresh.move_targets(0.3);
      const AccelerationSolverResult reference = fresh.solver->solve(q, dq, kDt, step.options);
      ASSERT_EQ(reference.status, SolverStatus::SUCCESS)
          << step.name << ": " << reference.status_message;
      kept.solver->solve(q, dq, kDt, step.options, result);
      expect_same_result(result, reference, step.name);
    }
  }
}

}  // namespace
}  // namespace soravel
