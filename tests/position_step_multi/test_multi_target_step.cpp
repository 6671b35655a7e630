// The multi-target position step on the dual-arm fixture: entry checks, relative and absolute
// frame targets, priority tolerances, the solver state every exit restores, and the fixes of the
// stall handler and torso reference.
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "position_step_multi/dual_arm_fixture.hpp"

namespace soravel {
namespace {

using test::Access;

class MultiTargetStep : public test::DualArm {
 protected:
  std::shared_ptr<RelativeFrameTask> rel;
  std::shared_ptr<AbsoluteFrameTask> abs;
  PositionStepOptions options;

  void SetUp() override {
    rel = solver.add_relative_frame_task("rel", "l_tcp", "r_tcp");
    abs = solver.add_absolute_frame_task("abs", "l_tcp", "r_tcp", 0.5);
    rel->setPriority(0);
    abs->setPriority(1);
  }
  Eigen::Matrix4d absolute_pose(const Eigen::VectorXd& q) {
    robot->update_configuration(q);
    abs->update(*robot);
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.block<3, 3>(0, 0) = abs->getCurrentOrientation();
    T.block<3, 1>(0, 3) = abs->getCurrentPosition();
    return T;
  }
  std::vector<TaskTarget> carry(const Eigen::Vector3d& shift) {
    return {TaskTarget("rel", relative_pose(q0)),
            TaskTarget("abs", test::moved(absolute_pose(q0), shift))};
  }
};

TEST_F(MultiTargetStep, RelativeAndAbsoluteTargetsMoveTheObjectAndHoldTheGrasp) {
  const Eigen::Matrix4d held = relative_pose(q0);
  const Eigen::Matrix4d goal = test::moved(absolute_pose(q0), {0.03, 0.0, 0.02});
  std::vector<TaskTarget> targets{TaskTarget("rel", held, 20.0, 20.0),
                                  TaskTarget("abs", goal, 20.0, 20.0)};
  Eigen::VectorXd q = q0;
  for (int cycle = 0; cycle < 60; ++cycle) {
    const PositionIKResult r = solver.solve_position_step(q, targets, options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << cycle << ": " << r.status_message;
    ASSERT_EQ(r.q_solution.size(), q.size());
    q = r.q_solution;
    EXPECT_EQ(r.iterations_used, 1);
    EXPECT_TRUE(r.achieved_pose.isApprox(held));  // the first target is a relative frame task
  }
  const Eigen::Matrix4d reached = absolute_pose(q);
  EXPECT_LT((reached.block<3, 1>(0, 3) - goal.block<3, 1>(0, 3)).norm(), 2e-3);
  const Eigen::Matrix4d grasp = relative_pose(q);
  EXPECT_LT((grasp.block<3, 1>(0, 3) - held.block<3, 1>(0, 3)).norm(), 1e-3);
  EXPECT_TRUE(limit_violations(q).empty());
  for (const auto& task : solver.tasks()) EXPECT_FALSE(task->target_velocity) << task->getName();
}

TEST_F(MultiTargetStep, MovingTargetsUnderAccelerationLimitsKeepTheGraspTolerance) {
  // Acceleration limits bring in the priority rows, the continuation with the task metric
  // projection and the outer limit; the grasp tolerance still holds every cycle.
  solver.enable_acceleration_limits(true);
  solver.set_acceleration_limits(Eigen::VectorXd::Constant(15, 10.0));
  solver.set_previous_joint_velocities(Eigen::VectorXd::Zero(15));
  const Eigen::Matrix4d held = relative_pose(q0);
  const Eigen::Matrix4d start = absolute_pose(q0);
  Eigen::VectorXd q = q0;
  Eigen::VectorXd v_prev = Eigen::VectorXd::Zero(15);
  for (int cycle = 1; cycle <= 80; ++cycle) {
    const double s = 0.04 * std::sin(0.05 * cycle);
    std::vector<TaskTarget> targets{TaskTarget("rel", held, 20.0, 20.0),
                                    TaskTarget("abs", test::moved(start, {0.0, s, s}), 20.0, 20.0)};
    targets[0].priority_position_tolerance = 1e-3;
    targets[0].priority_orientation_tolerance = 1e-2;
    const PositionIKResult r = solver.solve_position_step(q, targets, options);
    ASSERT_TRUE(r.status == SolverStatus::SUCCESS || r.status == SolverStatus::NO_PROGRESS)
        << cycle << ": " << r.status_message;
    const Eigen::VectorXd v = robot->difference(q, r.q_solution) / 0.01;
    EXPECT_LE(((v - v_prev) / 0.01).cwiseAbs().maxCoeff(), 10.0 + 1e-6) << cycle;
    v_prev = v;
    q = r.q_solution;
    const Eigen::Matrix4d grasp = relative_pose(q);
    ASSERT_LE((grasp.block<3, 1>(0, 3) - held.block<3, 1>(0, 3)).norm(), 1e-3 + 1e-9) << cycle;
  }
  EXPECT_TRUE(limit_violations(q).empty());
}

TEST_F(MultiTargetStep, ForearmsKeepTheirMinimumDistanceWhileTheHandsAreDrivenTogether) {
  // The two forearm spheres form the only collision pair. Both hands are driven to the midpoint
  // between them; the post-step acceptance keeps the pair at its minimum distance.
  solver.configure_collision_constraint(0.05, {}, {}, true, 4);
  rel->setActive(false);
  abs->setActive(false);
  auto left = solver.add_frame_task("left", "l_tcp", TaskType::FRAME_POSITION);
  auto right = solver.add_frame_task("right", "r_tcp", TaskType::FRAME_POSITION);
  const Eigen::Vector3d middle =
      0.5 * (pose_of("l_tcp", q0).block<3, 1>(0, 3) + pose_of("r_tcp", q0).block<3, 1>(0, 3));
  Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
  target.block<3, 1>(0, 3) = middle;
  const std::vector<TaskTarget> targets{TaskTarget("left", target, 20.0, 0.0),
                                        TaskTarget("right", target, 20.0, 0.0)};
  Eigen::VectorXd q = q0;
  double closest = std::numeric_limits<double>::infinity();
  for (int cycle = 0; cycle < 80; ++cycle) {
    const PositionIKResult r = solver.solve_position_step(q, targets, options);
    ASSERT_NE(r.status, SolverStatus::COLLISION_VIOLATED) << cycle << ": " << r.status_message;
    q = r.q_solution;
    const std::optional<double> d = solver.evaluate_min_collision_distance(q);
    ASSERT_TRUE(d);
    closest = std::min(closest, *d);
  }
  EXPECT_GE(closest, 0.05 - 1e-3);
  EXPECT_LT(closest, 0.07);  // the arms did come close
}

TEST_F(MultiTargetStep, EntryFailuresAreReportedInOrder) {
  solver.add_posture_task("posture");
  struct Case {
    std::vector<std::string> names;
    std::string message;
  };
  for (const Case& c :
       {Case{{}, "targets must be non-empty in solve_position_step"},
        Case{{"posture"}, "task 'posture' is not a supported pose task type"},
        Case{{"rel", "ghost", "posture"}, "no task named 'ghost' registered on this solver"}}) {
    std::vector<TaskTarget> targets;
    for (const std::string& name : c.names) targets.emplace_back(name, Eigen::Matrix4d::Identity());
    const PositionIKResult r = solver.solve_position_step(q0, targets, options);
    EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
    EXPECT_EQ(r.status_message, c.message);
    EXPECT_EQ(r.q_solution.size(), 0);
  }
  PositionStepOptions bad = options;
  bad.current_joint_velocity = Eigen::VectorXd::Constant(15, std::nan(""));
  const PositionIKResult r = solver.solve_position_step(q0, carry({0, 0, 0}), bad);
  EXPECT_EQ(r.status, SolverStatus::NON_FINITE_INPUT);
  EXPECT_EQ(r.q_solution, q0);
  EXPECT_TRUE(r.joint_velocities.isZero());
  EXPECT_EQ(solver.solve_position_step(Eigen::VectorXd::Zero(3), carry({0, 0, 0}), options).status_message,
            "current_q size does not match robot nq in solve_position_step");
  // Non-finite input is refused in the status, not thrown by the model or the task setters.
  Eigen::VectorXd nan_q = q0;
  nan_q(1) = std::nan("");
  EXPECT_EQ(solver.solve_position_step(nan_q, carry({0, 0, 0}), options).status_message,
            "current_q contains non-finite values in solve_position_step");
  std::vector<TaskTarget> nan_targets = carry({0, 0, 0});
  nan_targets.back().target_pose(0, 3) = std::nan("");
  const PositionIKResult nan_target = solver.solve_position_step(q0, nan_targets, options);
  EXPECT_EQ(nan_target.status, SolverStatus::NON_FINITE_INPUT);
  EXPECT_EQ(nan_target.status_message, "target_pose contains non-finite values in solve_position_step");
}

TEST_F(MultiTargetStep, EveryExitRestoresVelocityDepthAndLockedList) {
  // An outer call's list and velocity as a nested call finds them.
  Access::position_step_locked_indices(solver) = {3};
  const Eigen::VectorXd outer_velocity = Eigen::VectorXd::Constant(15, 0.01);
  Access::position_step_current_dq(solver) = outer_velocity;
  PositionStepOptions o = options;
  o.locked_joint_indices = {5, 2};
  o.current_joint_velocity = Eigen::VectorXd::Zero(15);
  const auto check = [&](const char* path) {
    EXPECT_EQ(Access::position_step_locked_indices(solver), std::vector<int>{3}) << path;
    EXPECT_EQ(Access::position_step_depth(solver), 0) << path;
    ASSERT_TRUE(Access::position_step_current_dq(solver)) << path;
    EXPECT_EQ(*Access::position_step_current_dq(solver), outer_velocity) << path;
  };
  EXPECT_EQ(solver.solve_position_step(q0, carry({0.01, 0, 0}), o).status, SolverStatus::SUCCESS);
  check("success");
  EXPECT_EQ(solver.solve_position_step(q0, {}, o).status, SolverStatus::INVALID_INPUT);
  check("refusal");
  // A secondary pose on an uncalibrated absolute task throws from the task.
  std::vector<TaskTarget> throwing = carry({0, 0, 0});
  throwing[1].has_secondary_target_pose = true;
  EXPECT_THROW(solver.solve_position_step(q0, throwing, o), std::runtime_error);
  check("exception");
}

TEST_F(MultiTargetStep, PriorityToleranceHoldsTheGraspWhileTheObjectIsPulledAway) {
  // The object target lies far outside the arms' common reach along y: serving it fully would
  // break the grasp. With a tolerance of 1 mm on the relative pose the grasp stays within it.
  std::vector<TaskTarget> targets{TaskTarget("rel", relative_pose(q0), 20.0, 20.0),
                                  TaskTarget("abs", test::moved(absolute_pose(q0), {0.0, 0.6, 0.3}),
                                             20.0, 20.0)};
  targets[0].priority_position_tolerance = 1e-3;
  targets[0].priority_orientation_tolerance = 1e-2;
  const Eigen::Matrix4d held = relative_pose(q0);
  Eigen::VectorXd q = q0;
  double worst = 0.0;
  for (int cycle = 0; cycle < 40; ++cycle) {
    const PositionIKResult r = solver.solve_position_step(q, targets, options);
    ASSERT_TRUE(r.status == SolverStatus::SUCCESS || r.status == SolverStatus::NO_PROGRESS)
        << cycle << ": " << r.status_message;
    q = r.q_solution;
    const Eigen::Matrix4d grasp = relative_pose(q);
    worst = std::max(worst, (grasp.block<3, 1>(0, 3) - held.block<3, 1>(0, 3)).norm());
  }
  EXPECT_LE(worst, 1e-3 + 1e-9);
  EXPECT_GT(robot->difference(q0, q).norm(), 0.05);  // the object still moved
  EXPECT_TRUE(limit_violations(q).empty());
}

TEST_F(MultiTargetStep, PriorityHoldIsReportedWhenNoSafeMotionExists) {
  // The grasp is already 2 cm off its target, so its error may not grow at all. The velocity
  // solve is blind to it (every column excluded), and the left hand is pulled away from the
  // right: every fraction of that step loses grasp, and the call holds.
  std::vector<int> all(15);
  for (int i = 0; i < 15; ++i) all[i] = i;
  rel->set_excluded_joint_indices(all);
  solver.add_frame_task("apart", "l_tcp", TaskType::FRAME_POSITION)->setPriority(1);
  std::vector<TaskTarget> targets{
      TaskTarget("rel", test::moved(relative_pose(q0), {0.0, 0.02, 0.0}), 1e-9, 1e-9),
      TaskTarget("apart", test::moved(pose_of("l_tcp", q0), {0.0, 0.3, 0.0}), 20.0, 0.0)};
  targets[0].priority_orientation_tolerance = 1.0;
  const PositionIKResult r = solver.solve_position_step(q0, targets, options);
  EXPECT_EQ(r.status, SolverStatus::NO_PROGRESS);
  EXPECT_EQ(r.status_message,
            "solve_position_step held current configuration because no priority-safe candidate "
            "passed final constraint validation");
  EXPECT_TRUE(r.position_step_hold_active);
  EXPECT_EQ(r.q_solution, q0);
  EXPECT_TRUE(r.joint_velocities.isZero());
  // Without the level (one priority) the same step moves.
  rel->setPriority(1);
  EXPECT_GT(robot->difference(q0, solver.solve_position_step(q0, targets, options).q_solution).norm(),
            1e-3);
}

TEST_F(MultiTargetStep, AnEnabledStallHandlerKeepsItsNominalDistance) {
  solver.enable_stall_handler(0.05);
  PositionStepOptions o = options;
  o.stall_recovery = true;
  for (int cycle = 0; cycle < 3; ++cycle) solver.solve_position_step(q0, carry({0.01, 0, 0}), o);
  EXPECT_EQ(Access::stall_handler(solver).nominal_min_distance, 0.05);
}

TEST_F(MultiTargetStep, StalledCallsGrowBothStallCounters) {
  solver.enable_stall_handler(0.0);
  solver.configure_stall_handler(100, 0.2, 0.0);
  PositionStepOptions o = options;
  o.locked_joint_indices.resize(15);
  for (int i = 0; i < 15; ++i) o.locked_joint_indices[i] = i;
  auto& handler = Access::stall_handler(solver);
  handler.consecutive_stall_steps = 4;
  handler.stalled_position_steps = 7;
  const PositionIKResult stalled = solver.solve_position_step(q0, carry({0.05, 0, 0}), o);
  EXPECT_EQ(stalled.q_solution, q0);
  EXPECT_FALSE(stalled.position_step_hold_active) << stalled.status_message;
  // One count for the call, none from its velocity solves.
  EXPECT_EQ(handler.consecutive_stall_steps, 5);
  EXPECT_EQ(handler.stalled_position_steps, 8);
  // A call that moves resets the consecutive count only.
  solver.solve_position_step(q0, carry({0.05, 0, 0}), options);
  EXPECT_EQ(handler.consecutive_stall_steps, 0);
  EXPECT_EQ(handler.stalled_position_steps, 8);
}

TEST_F(MultiTargetStep, TorsoReferenceIsTakenAtCurrentQ) {
  // The model still holds another configuration (torso turned 0.5 rad further) when the call
  // starts; torso bounds of +/-5 mrad in yaw around the missing reference keep the torso where
  // it is at current_q.
  Eigen::VectorXd elsewhere = q0;
  elsewhere[0] += 0.5;
  robot->update_configuration(elsewhere);
  PositionStepOptions o = options;
  o.torso_constraint.enabled = true;
  o.torso_constraint.frame_name = "torso";
  Eigen::VectorXd lower = Eigen::VectorXd::Constant(6, -1.0);
  Eigen::VectorXd upper = Eigen::VectorXd::Constant(6, 1.0);
  lower[5] = -0.005;
  upper[5] = 0.005;
  o.torso_constraint.pose_lower_bounds = lower;
  o.torso_constraint.pose_upper_bounds = upper;
  o.torso_constraint.pose_axis_mask = Eigen::VectorXd::Zero(6);
  o.torso_constraint.pose_axis_mask[5] = 1.0;
  // Only the torso may move, and the object target asks it to turn back: a reference taken at
  // the stale configuration reads current_q as a bound violation and pulls the torso toward the
  // other yaw instead.
  for (int i = 1; i < 15; ++i) o.locked_joint_indices.push_back(i);
  Eigen::VectorXd turned = q0;
  turned[0] -= 0.05;
  std::vector<TaskTarget> targets{TaskTarget("abs", absolute_pose(turned), 20.0, 20.0)};
  robot->update_configuration(elsewhere);
  const PositionIKResult r = solver.solve_position_step(q0, targets, o);
  ASSERT_EQ(r.q_solution.size(), 15) << r.status_message;
  EXPECT_LE(r.q_solution[0], q0[0] + 1e-6) << r.status_message;
  EXPECT_GT(r.q_solution[0], q0[0] - 0.005 - 1e-6);
}

}  // namespace
}  // namespace soravel
