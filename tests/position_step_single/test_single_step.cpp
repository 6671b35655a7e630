// Single-target position step: the state every exit hands back, the step count, the loop's end on
// a failed solve, the continuation of an unchanged target, the error report, the displacement
// limits, the adaptive time step, and the stall handler and torso reference of a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "support/solver_access.hpp"

namespace soravel {

namespace {

using test::Access;

// Two prismatic sliders: sphere a moves along x (frame "a" at x = 0.5 + q_a), sphere b along y;
// limits [-1, 1], velocity limit 1.
const std::string kSpheres = std::string(SORAVEL_TEST_DATA_DIR) + "/model/spheres.urdf";
const std::string kArm = std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf";

Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return T;
}

class SliderStep : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kSpheres);
  KinematicsSolver solver{robot};
  std::shared_ptr<FrameTask> reach;
  Eigen::VectorXd start = Eigen::Vector2d(0.0, 0.0);

  void SetUp() override {
    solver.dt(0.01);
    reach = solver.add_frame_task("reach", "a", TaskType::FRAME_POSITION);
  }
  PositionIKResult step(const Eigen::Matrix4d& target, const PositionStepOptions& options = {}) {
    return solver.solve_position_step(start, target, "reach", options);
  }
  bool any_target_velocity() const {
    for (const auto& name : {"reach", "other"})
      if (auto task = solver.get_task(name); task && task->target_velocity) return true;
    return false;
  }
};

TEST_F(SliderStep, EveryExitRestoresTheStoredVelocityDepthAndLockedList) {
  solver.add_frame_task("other", "b", TaskType::FRAME_POSITION);
  // The state of an outer call that this one runs inside.
  const Eigen::VectorXd outer_velocity = Eigen::Vector2d(0.3, -0.1);
  Access::position_step_current_dq(solver) = outer_velocity;
  Access::position_step_depth(solver) = 1;
  Access::position_step_locked_indices(solver) = {1};

  struct Case {
    const char* name;
    std::string task;
    PositionStepOptions options;
    bool throws;
  };
  PositionStepOptions moving;
  moving.current_joint_velocity = Eigen::Vector2d(0.05, 0.0);
  moving.locked_joint_indices = {0};
  moving.max_steps = 3;
  PositionStepOptions bad_options = moving;
  bad_options.locked_joint_indices = {7};
  PositionStepOptions bad_velocity;
  bad_velocity.current_joint_velocity = Eigen::Vector3d::Zero();
  const std::vector<Case> cases{
      {"solved", "reach", moving, false},
      {"options refused", "reach", bad_options, false},
      {"velocity refused", "reach", bad_velocity, false},
      {"no such task", "missing", moving, false},
      {"thrown from the solve", "reach", moving, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.throws) {
      Access::force_solve_exception(solver);
      EXPECT_ANY_THROW(solver.solve_position_step(start, translation(0.9, 0, 0), c.task, c.options));
    } else {
      const PositionIKResult r =
          solver.solve_position_step(start, translation(0.9, 0, 0), c.task, c.options);
      EXPECT_FALSE(r.status_message.empty() && r.status != SolverStatus::SUCCESS);
    }
    ASSERT_TRUE(Access::position_step_current_dq(solver).has_value());
    EXPECT_EQ(*Access::position_step_current_dq(solver), outer_velocity);
    EXPECT_EQ(Access::position_step_depth(solver), 1);
    EXPECT_EQ(Access::position_step_locked_indices(solver), std::vector<int>{1});
    EXPECT_FALSE(any_target_velocity());
  }
}

TEST_F(SliderStep, TopLevelCallLeavesNoStateBehind) {
  PositionStepOptions options;
  options.locked_joint_indices = {1};
  options.current_joint_velocity = Eigen::Vector2d(0.1, 0.0);
  const PositionIKResult r = step(translation(0.9, 0, 0), options);
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_FALSE(Access::position_step_current_dq(solver).has_value());
  EXPECT_EQ(Access::position_step_depth(solver), 0);
  EXPECT_TRUE(Access::position_step_locked_indices(solver).empty());
  EXPECT_FALSE(reach->target_velocity);
  // The locked joint stayed, the free one moved toward the target.
  EXPECT_EQ(r.q_solution[1], 0.0);
  EXPECT_GT(r.q_solution[0], 0.0);
}

TEST_F(SliderStep, RefusalsFillWhatTheCallerCanUse) {
  PositionStepOptions wrong_size;
  wrong_size.current_joint_velocity = Eigen::Vector3d::Zero();
  PositionStepOptions not_finite;
  not_finite.current_joint_velocity = Eigen::Vector2d(NAN, 0.0);
  struct Case {
    const char* name;
    Eigen::VectorXd q;
    Eigen::Matrix4d target;
    std::string task;
    PositionStepOptions options;
    SolverStatus status;
    std::string message;
    bool q_filled;
  };
  Eigen::Matrix4d nan_target = translation(0.9, 0, 0);
  nan_target(0, 3) = NAN;
  solver.add_com_task("com");
  const std::vector<Case> cases{
      {"q size", Eigen::Vector3d::Zero(), translation(0.9, 0, 0), "reach", {},
       SolverStatus::INVALID_INPUT, "current_q size does not match robot nq in solve_position_step", false},
      {"velocity size", start, translation(0.9, 0, 0), "reach", wrong_size, SolverStatus::INVALID_INPUT,
       "PositionStepOptions.current_joint_velocity size does not match robot nv", true},
      {"velocity not finite", start, translation(0.9, 0, 0), "reach", not_finite,
       SolverStatus::NON_FINITE_INPUT,
       "PositionStepOptions.current_joint_velocity contains non-finite values", true},
      {"no task", start, translation(0.9, 0, 0), "nope", {}, SolverStatus::INVALID_INPUT,
       "no task named 'nope' registered on this solver", false},
      {"not a frame task", start, translation(0.9, 0, 0), "com", {}, SolverStatus::INVALID_INPUT,
       "task 'com' is not a FrameTask", false},
      {"target not finite", start, nan_target, "reach", {}, SolverStatus::NON_FINITE_INPUT,
       "target_pose contains non-finite values in solve_position_step", false},
      {"q not finite", Eigen::Vector2d(NAN, 0.0), translation(0.9, 0, 0), "reach", {},
       SolverStatus::NON_FINITE_INPUT, "current_q contains non-finite values in solve_position_step",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PositionIKResult r = solver.solve_position_step(c.q, c.target, c.task, c.options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status_message, c.message);
    if (c.q_filled) {
      EXPECT_EQ(r.q_solution, c.q);
      EXPECT_EQ(r.joint_velocities, Eigen::VectorXd::Zero(2));
    } else {
      EXPECT_EQ(r.q_solution.size(), 0);
    }
  }
}

TEST_F(SliderStep, StepCountBelowOneMakesOneSolve) {
  PositionStepOptions one;
  const PositionIKResult reference = step(translation(0.9, 0, 0), one);
  for (int max_steps : {0, -3}) {
    KinematicsSolver fresh(robot);
    fresh.dt(0.01);
    fresh.add_frame_task("reach", "a", TaskType::FRAME_POSITION);
    PositionStepOptions options;
    options.max_steps = max_steps;
    const PositionIKResult r = fresh.solve_position_step(start, translation(0.9, 0, 0), "reach", options);
    EXPECT_EQ(r.iterations_used, 1);
    EXPECT_TRUE(r.q_solution.isApprox(reference.q_solution, 1e-12));
  }
  PositionStepOptions three;
  three.max_steps = 3;
  KinematicsSolver fresh(robot);
  fresh.dt(0.01);
  fresh.add_frame_task("reach", "a", TaskType::FRAME_POSITION);
  const PositionIKResult r = fresh.solve_position_step(start, translation(0.9, 0, 0), "reach", three);
  EXPECT_EQ(r.iterations_used, 3);
  EXPECT_GT(r.q_solution[0], 2.5 * reference.q_solution[0]);
}

TEST_F(SliderStep, ClearStartClosesOnTheMinimumDistanceOverTheAdaptiveStep) {
  // Sphere a starts 1 mm outside the minimum distance from the base sphere, and the adaptive time
  // step integrates each velocity up to a hundred times the solver's period. The collision rows
  // bound the approach over that step: the call closes in on the minimum and stops there, with
  // no step to undo.
  solver.configure_collision_constraint(0.05, {}, {}, true, 4);
  start = Eigen::Vector2d(-0.249, 0.0);
  PositionStepOptions options;
  options.locked_joint_indices = {1};
  options.adaptive_dt = true;
  options.adaptive_dt_reference_distance = 1e-4;
  options.adaptive_dt_max_scale = 100.0;
  options.max_steps = 3;
  const PositionIKResult r = step(translation(0.2, 0, 0), options);
  EXPECT_NE(r.status, SolverStatus::COLLISION_VIOLATED) << r.status_message;
  EXPECT_EQ(r.collision_rejection_count, 0);
  EXPECT_EQ(r.iterations_used, 3);
  ASSERT_EQ(r.q_solution.size(), 2);
  EXPECT_LT(r.q_solution[0], start[0]);
  EXPECT_EQ(r.q_solution[1], 0.0);
  EXPECT_EQ(robot->get_current_configuration(), r.q_solution);
  const std::optional<double> d = solver.evaluate_min_collision_distance(r.q_solution);
  ASSERT_TRUE(d);
  EXPECT_GE(*d, 0.05 - 1e-9);
  EXPECT_LE(*d, 0.05 + 2e-4);
}

TEST_F(SliderStep, RepeatedLongStepsSeeAPairThatWasFarAtTheLastFullScan) {
  // Sphere a starts 0.2 from the base sphere, beyond the pair cache's candidate distance, and
  // each call's adaptive step covers up to a second. The calls in between scan only the cached
  // candidates; the approaching pair must still bound the step, so every call ends where a
  // solver with no history would.
  solver.configure_collision_constraint(0.05, {}, {}, true, 4);
  PositionStepOptions options;
  options.locked_joint_indices = {1};
  options.adaptive_dt = true;
  options.adaptive_dt_reference_distance = 1e-4;
  options.adaptive_dt_max_scale = 100.0;
  start = Eigen::Vector2d(-0.1, 0.0);
  for (int call = 0; call < 4; ++call) {
    SCOPED_TRACE(testing::Message() << "call " << call << " from q_a " << start[0]);
    const PositionIKResult r = step(translation(0.2, 0, 0), options);
    ASSERT_NE(r.status, SolverStatus::COLLISION_VIOLATED) << r.status_message;
    ASSERT_EQ(r.q_solution.size(), 2);
    const std::optional<double> d = solver.evaluate_min_collision_distance(r.q_solution);
    ASSERT_TRUE(d);
    EXPECT_GE(*d, 0.05 - 1e-9);

    auto fresh_robot = std::make_shared<RobotModel>(kSpheres);
    KinematicsSolver fresh{fresh_robot};
    fresh.dt(0.01);
    fresh.add_frame_task("reach", "a", TaskType::FRAME_POSITION);
    fresh.configure_collision_constraint(0.05, {}, {}, true, 4);
    const PositionIKResult f = fresh.solve_position_step(start, translation(0.2, 0, 0), "reach", options);
    EXPECT_NEAR(r.q_solution[0], f.q_solution[0], 1e-9);
    start = r.q_solution;
  }
}

// A frame task whose Jacobian carries one column too many: no velocity solve can use it.
class MisshapenFrameTask : public FrameTask {
 public:
  using FrameTask::FrameTask;
  Eigen::MatrixXd getJacobian() const override {
    Eigen::MatrixXd J = FrameTask::getJacobian();
    J.conservativeResize(J.rows(), J.cols() + 1);
    J.rightCols<1>().setZero();
    return J;
  }
};

TEST_F(SliderStep, FailedSolveEndsTheLoopWithItsStatus) {
  // The velocity solve refuses the problem (SHAPE_MISMATCH); like every status other than
  // SUCCESS, NUMERICAL_ERROR and INFEASIBLE it ends the loop unintegrated.
  Access::register_task(
      solver, std::make_shared<MisshapenFrameTask>("misshapen", robot, "a", TaskType::FRAME_POSITION));
  PositionStepOptions options;
  options.max_steps = 4;
  const PositionIKResult r = solver.solve_position_step(start, translation(0.9, 0, 0), "misshapen", options);
  EXPECT_EQ(r.status, SolverStatus::SHAPE_MISMATCH) << r.status_message;
  EXPECT_EQ(r.status_message, "objective Jacobian dimension mismatch");
  EXPECT_EQ(r.iterations_used, 1);
  EXPECT_EQ(r.q_solution, start);
  EXPECT_EQ(robot->get_current_configuration(), start);
  EXPECT_FALSE(solver.get_task("misshapen")->target_velocity);
}

TEST_F(SliderStep, AdaptiveTimeStepScalesWithThePositionError) {
  // The commanded velocity is the error (gain 1), far below the velocity limit; a longer time
  // step lengthens the displacement in proportion.
  const auto displacement = [&](double error, bool adaptive) {
    KinematicsSolver fresh(robot);
    fresh.dt(0.01);
    fresh.set_damping(1e-6);
    fresh.add_frame_task("reach", "a", TaskType::FRAME_POSITION);
    PositionStepOptions options;
    options.adaptive_dt = adaptive;
    options.adaptive_dt_reference_distance = 0.05;
    options.adaptive_dt_max_scale = 3.0;
    return fresh.solve_position_step(start, translation(0.5 + error, 0, 0), "reach", options)
        .q_solution[0];
  };
  EXPECT_NEAR(displacement(0.1, true) / displacement(0.1, false), 2.0, 1e-6);
  EXPECT_NEAR(displacement(0.03, true) / displacement(0.03, false), 1.0, 1e-9);
  EXPECT_NEAR(displacement(0.5, true) / displacement(0.5, false), 3.0, 1e-6);
}

TEST_F(SliderStep, EnabledStallHandlerKeepsItsNominalDistance) {
  solver.configure_collision_constraint(0.05, {}, {}, true, 4);
  solver.enable_stall_handler(0.05);
  // The handler has relaxed the collision distance after a run of stalls.
  solver.set_collision_min_distance(0.02);
  Access::stall_handler(solver).current_min_distance = 0.02;
  PositionStepOptions options;
  options.stall_recovery = true;
  step(translation(0.9, 0, 0), options);
  EXPECT_DOUBLE_EQ(Access::stall_handler(solver).nominal_min_distance, 0.05);
  EXPECT_TRUE(solver.stall_handler_enabled());
}

TEST_F(SliderStep, StallCountFollowsTheCallsThatDoNotMove) {
  // Both joints locked: the call cannot move. Each stalled call counts once, however many
  // velocity solves it ran; a call that moves resets the count.
  PositionStepOptions held_still;
  held_still.stall_recovery = true;
  held_still.locked_joint_indices = {0, 1};
  for (const int max_steps : {1, 4}) {
    held_still.max_steps = max_steps;
    Access::stall_handler(solver).consecutive_stall_steps = 0;
    for (int call = 1; call <= 3; ++call) {
      const PositionIKResult still = step(translation(0.9, 0, 0), held_still);
      EXPECT_EQ(still.q_solution, start);
      EXPECT_FALSE(still.position_step_hold_active);
      EXPECT_EQ(solver.stall_handler_consecutive_stall_steps(), call) << "max_steps " << max_steps;
    }
  }
  PositionStepOptions free = held_still;
  free.locked_joint_indices.clear();
  const PositionIKResult moved = step(translation(0.9, 0, 0), free);
  EXPECT_GT(moved.q_solution[0], 0.0);
  EXPECT_EQ(solver.stall_handler_consecutive_stall_steps(), 0);
  // A plain velocity solve outside a position step still counts its own stalls.
  reach->setTargetPosition(Eigen::Vector3d(0.5, 0.0, 0.0));  // where sphere a stands at start
  solver.solve_velocity(start, true, false);
  EXPECT_EQ(solver.stall_handler_consecutive_stall_steps(), 1);
}

TEST_F(SliderStep, AccelerationAnchorSelectsTheLimitedSolveInsideAStep) {
  // Outside a position step every solve is held within a x dt of the previous velocity and
  // becomes the next previous velocity. Inside one, only the anchored solve is held, and the
  // step alone writes the velocity memory.
  solver.enable_acceleration_limits(true);
  solver.set_acceleration_limits(Eigen::Vector2d(1.0, 1.0));  // 0.01 rad/s per cycle
  reach->setTargetPosition(Eigen::Vector3d(0.9, 0.0, 0.0));
  struct Case {
    int depth;
    bool anchor;
    bool limited;
    bool remembered;
  };
  for (const Case c : {Case{0, false, true, true}, Case{1, false, false, false},
                       Case{1, true, true, false}}) {
    solver.set_previous_joint_velocities(Eigen::Vector2d::Zero());
    Access::position_step_depth(solver) = c.depth;
    Access::one_solve_flag(solver) = c.anchor;
    const VelocitySolverResult r = solver.solve_velocity(start, true, false);
    Access::position_step_depth(solver) = 0;
    ASSERT_EQ(r.joint_velocities.size(), 2);
    const double speed = r.joint_velocities.cwiseAbs().maxCoeff();
    if (c.limited)
      EXPECT_LE(speed, 0.01 + 1e-9) << c.depth << c.anchor;
    else
      EXPECT_GT(speed, 0.05) << c.depth << c.anchor;
    EXPECT_EQ(Access::previous_joint_velocities(solver),
              c.remembered ? r.joint_velocities : Eigen::VectorXd(Eigen::Vector2d::Zero()))
        << c.depth << c.anchor;
    EXPECT_FALSE(Access::one_solve_flag(solver)) << "consumed by the solve";
  }
}

TEST_F(SliderStep, TorsoReferenceIsTakenAtTheStartConfiguration) {
  // Sphere a may not leave its start position along x; the call drives sphere b.
  solver.remove_task("reach");
  solver.add_frame_task("other", "b", TaskType::FRAME_POSITION);
  PositionStepOptions options;
  options.torso_constraint.enabled = true;
  options.torso_constraint.frame_name = "a";
  Eigen::VectorXd mask = Eigen::VectorXd::Zero(6);
  mask[0] = 1.0;
  options.torso_constraint.pose_axis_mask = mask;
  options.torso_constraint.pose_lower_bounds = Eigen::VectorXd::Constant(6, -1e-3);
  options.torso_constraint.pose_upper_bounds = Eigen::VectorXd::Constant(6, 1e-3);
  // The model was last moved elsewhere.
  robot->update_configuration(Eigen::Vector2d(0.5, 0.0));
  const PositionIKResult r = solver.solve_position_step(start, translation(0, 0.6, 0), "other", options);
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_NEAR(r.q_solution[0], 0.0, 1e-9);
  EXPECT_GT(r.q_solution[1], 0.0);
}

TEST_F(SliderStep, LimitChangeFromSeedBoundsEveryJoint) {
  solver.add_frame_task("other", "b", TaskType::FRAME_POSITION)->setTargetPosition(
      Eigen::Vector3d(0, 0.9, 0));
  PositionStepOptions options;
  options.limit_change_from_seed = true;
  options.max_steps = 5;
  options.position_gain = 100.0;
  options.dt = 0.02;
  const PositionIKResult r = step(translation(1.4, 0, 0), options);
  // Velocity limit 1 on both sliders.
  EXPECT_LE(std::abs(r.q_solution[0] - start[0]), 1.0 * 0.02 + 1e-12);
  EXPECT_LE(std::abs(r.q_solution[1] - start[1]), 1.0 * 0.02 + 1e-12);
  EXPECT_GT(r.q_solution[0], 0.019);
}

TEST_F(SliderStep, UnchangedTargetWithAccelerationLimitsAdvancesOneNominalStep) {
  // Two solvers make the same first call; their second calls, toward the same target, differ
  // only in max_steps.
  const auto second_call = [&](int max_steps) {
    KinematicsSolver fresh(robot);
    fresh.dt(0.01);
    fresh.add_frame_task("reach", "a", TaskType::FRAME_POSITION);
    fresh.enable_acceleration_limits(true);
    fresh.set_acceleration_limits(Eigen::Vector2d(50.0, 50.0));
    const PositionIKResult first = fresh.solve_position_step(start, translation(0.9, 0, 0), "reach", {});
    PositionStepOptions options;
    options.max_steps = max_steps;
    const PositionIKResult second =
        fresh.solve_position_step(first.q_solution, translation(0.9, 0, 0), "reach", options);
    return std::make_pair(first, second);
  };
  const auto [first_1, second_1] = second_call(1);
  const auto [first_5, second_5] = second_call(5);
  ASSERT_EQ(second_5.status, SolverStatus::SUCCESS) << second_5.status_message;
  EXPECT_EQ(second_5.iterations_used, 5);
  ASSERT_TRUE(first_5.q_solution.isApprox(first_1.q_solution, 1e-12));
  EXPECT_TRUE(second_5.q_solution.isApprox(second_1.q_solution, 1e-12))
      << second_5.q_solution.transpose() << " vs " << second_1.q_solution.transpose();
  // That step obeys the acceleration limit around the first call's velocity.
  const double v1 = (first_1.q_solution[0] - start[0]) / 0.01;
  const double v2 = (second_5.q_solution[0] - first_5.q_solution[0]) / 0.01;
  EXPECT_LE(std::abs(v2 - v1), 50.0 * 0.01 + 1e-9);
  EXPECT_NEAR(second_5.joint_velocities[0], v2, 1e-9);
}

class ArmStep : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kArm);
  KinematicsSolver solver{robot};
  Eigen::VectorXd start;

  void SetUp() override {
    solver.dt(0.01);
    start = robot->neutral_configuration();
    start << 0.1, 0.4, 0.0, 1.0, 0.0, 0.5, 0.0;
  }
  Eigen::Matrix4d tool_pose_at(const Eigen::VectorXd& q) {
    robot->update_configuration(q);
    return robot->get_frame_pose("tool").toHomogeneousMatrix();
  }
};

TEST_F(ArmStep, OrientationOnlyErrorIsReportedAsPositionError) {
  solver.add_frame_task("turn", "tool", TaskType::FRAME_ORIENTATION);
  Eigen::VectorXd goal = start;
  goal[6] += 0.4;
  const Eigen::Matrix4d target = tool_pose_at(goal);
  const PositionIKResult r = solver.solve_position_step(start, target, "turn", {});
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_EQ(r.orientation_error, 0.0);
  EXPECT_GT(r.position_error, 0.3);
  EXPECT_LT(r.position_error, 0.4);
  EXPECT_TRUE(r.achieved_pose.isApprox(tool_pose_at(r.q_solution), 1e-12));
}

TEST_F(ArmStep, TorsoBoundsAndAccelerationLimitsHoldWhileTheTargetMoves) {
  // The tool follows a fast circle that pulls link4 against its torso bounds. Each call's motion
  // keeps within the caller's acceleration limit of the previous one and link4 within its bounds,
  // whatever the number of inner solves and either overload.
  const double a_max = 8.0, band = 0.01;
  solver.set_damping(1e-3);
  solver.enable_acceleration_limits(true);
  solver.set_acceleration_limits(Eigen::VectorXd::Constant(7, a_max));
  solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
  Eigen::VectorXd q0(7);
  q0 << 0.0, 0.5, 0.0, 1.3, 0.0, 0.6, 0.0;
  const Eigen::Matrix4d tool0 = tool_pose_at(q0);
  const Eigen::Matrix4d link4 = robot->get_frame_pose("link4").toHomogeneousMatrix();
  PositionStepOptions options;
  options.position_gain = 20.0;
  TorsoPoseConstraintOptions& torso = options.torso_constraint;
  torso.enabled = true;
  torso.frame_name = "link4";
  torso.pose_axis_mask = Eigen::VectorXd::Zero(6);
  torso.pose_axis_mask.head<3>().setOnes();
  torso.pose_bounds_reference_pose = link4;
  torso.pose_lower_bounds = Eigen::VectorXd::Constant(6, -band);
  torso.pose_upper_bounds = Eigen::VectorXd::Constant(6, band);
  for (const bool multi : {false, true}) {
    for (const int steps : {1, 3}) {
      options.max_steps = steps;
      Eigen::VectorXd q = q0, v = Eigen::VectorXd::Zero(7);
      solver.set_previous_joint_velocities(v);
      double worst_band = 0.0, worst_acceleration = 0.0;
      for (int k = 1; k <= 150; ++k) {
        const double phase = 2.0 * M_PI * k * 0.01 / 1.5;
        Eigen::Matrix4d target = tool0;
        target.block<3, 1>(0, 3) += Eigen::Vector3d(0.15 * (std::cos(phase) - 1.0),
                                                    0.15 * std::sin(phase), 0.05 * std::sin(2 * phase));
        options.current_joint_velocity = v;
        const PositionIKResult r =
            multi ? solver.solve_position_step(q, {TaskTarget("tool", target, 20.0, 1.0)}, options)
                  : solver.solve_position_step(q, target, "tool", options);
        ASSERT_EQ(r.q_solution.size(), 7) << r.status_message;
        const Eigen::VectorXd v_next = robot->difference(q, r.q_solution) / 0.01;
        worst_acceleration =
            std::max(worst_acceleration, ((v_next - v) / 0.01).cwiseAbs().maxCoeff());
        v = v_next;
        q = r.q_solution;
        robot->update_configuration(q);
        worst_band = std::max(worst_band, (robot->get_frame_pose("link4").translation() -
                                           link4.block<3, 1>(0, 3)).cwiseAbs().maxCoeff());
      }
      EXPECT_LE(worst_band, band + 5e-5) << "multi " << multi << ", max_steps " << steps;
      EXPECT_LE(worst_acceleration, a_max + 1e-6) << "multi " << multi << ", max_steps " << steps;
      EXPECT_GT(worst_band, 0.9 * band) << "the bounds were reached";
    }
  }
}

}  // namespace
}  // namespace soravel
