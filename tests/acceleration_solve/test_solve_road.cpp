// The order of the solve's checks, the families it prepares and the result it builds on failure.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "acceleration/centroidal_objectives.hpp"
#include "fixtures.hpp"
#include "soravel/tasks.hpp"

using namespace soravel;
using soravel::test::arm_home;
using soravel::test::limited_arm;

namespace {

constexpr double kDt = 0.01;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds the single row lo <= qdd[joint] <= hi. Equal bounds turn it into an equality, which the
// contradiction test relies on.
AffineAccelerationConstraint joint_row(const std::string& id, int nv, int joint, double lo,
                                       double hi) {
  AffineAccelerationConstraint c;
  c.source_id = id;
  c.coefficient_matrix = Eigen::MatrixXd::Zero(1, nv);
  c.coefficient_matrix(0, joint) = 1.0;
  c.affine_bias = Eigen::VectorXd::Zero(1);
  c.lower_bounds = Eigen::VectorXd::Constant(1, lo);
  c.upper_bounds = Eigen::VectorXd::Constant(1, hi);
  return c;
}

}  // namespace

// Where an input has two faults, the message shows which check runs first. The later cases each
// pass the earlier checks and fail at the next one.
TEST(AccelerationSolveChecks, InputsAreCheckedInOrder) {
  auto robot = limited_arm();
  AccelerationSolver solver(robot);
  const int n = robot->nv();
  const Eigen::VectorXd q = arm_home(), dq = Eigen::VectorXd::Zero(n);
  const AccelerationSolveOptions options;

  // Wrong in size and full of NaN at once: the shape message proves that sizes are compared before
  // any value is read.
  Eigen::VectorXd long_q = Eigen::VectorXd::Constant(n + 1, kNaN);
  auto r = solver.solve(long_q, dq, kDt, options);
  EXPECT_EQ(r.status, SolverStatus::SHAPE_MISMATCH);
  EXPECT_EQ(r.status_message, "q and dq must match robot nq/nv");

  Eigen::VectorXd bad_q = q;
  bad_q[3] = kNaN;
  // The state and the time step share one finiteness check. An infinite dt has to be caught here
  // because it would pass the test for being positive.
  for (const auto& [qq, dt] : {std::pair{bad_q, kDt}, std::pair{q, kNaN},
                               std::pair{q, std::numeric_limits<double>::infinity()}}) {
    r = solver.solve(qq, dq, dt, options);
    EXPECT_EQ(r.status, SolverStatus::NON_FINITE_INPUT);
    EXPECT_EQ(r.status_message, "q, dq, and dt must be finite");
  }
  // Zero is finite, so it gets past the previous check and is stopped by the one for the sign.
  r = solver.solve(q, dq, 0.0, options);
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(r.status_message, "dt must be positive");
  EXPECT_GE(r.computation_time_ms, 0.0);
  // The refusal comes before any preparation, so only the total time is measured and the limits
  // are not reported as applied.
  EXPECT_EQ(r.preprocessing_time_ms, 0.0);
  EXPECT_FALSE(r.acceleration_limits_applied);

  // The model's default limits do not count: explicit ones are required.
  auto plain = std::make_shared<RobotModel>(soravel::test::arm_urdf());
  AccelerationSolver plain_solver(plain);
  r = plain_solver.solve(q, dq, kDt, options);
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(r.status_message,
            "AccelerationSolver requires explicit acceleration limits; pass an override or call "
            "RobotModel::set_acceleration_limits()");
  // The first vector runs from 0 to 1, so its first entry is not positive. The second is one entry
  // short. Both get the same message.
  for (const Eigen::VectorXd& limits :
       {Eigen::VectorXd(Eigen::VectorXd::Ones(n).cwiseProduct(Eigen::VectorXd::LinSpaced(n, 0, 1))),
        Eigen::VectorXd(Eigen::VectorXd::Ones(n - 1))}) {
    AccelerationSolveOptions o;
    o.acceleration_limits_override = limits;
    r = plain_solver.solve(q, dq, kDt, o);
    EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
    EXPECT_EQ(r.status_message, "acceleration limits must have size nv and be finite and positive");
  }
  AccelerationSolveOptions o;
  // An override is enough on its own: the same model that was refused above now solves.
  o.acceleration_limits_override = Eigen::VectorXd::Constant(n, 3.0);
  r = plain_solver.solve(q, dq, kDt, o);
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;

  // A state beyond its position limit is brought back, not refused.
  Eigen::VectorXd out_q = q;
  out_q[0] = robot->get_joint_limits().second[0] + 0.1;
  r = solver.solve(out_q, dq, kDt, options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  // Only a move toward the limit is required. The acceleration limit may not allow the full 0.1 to
  // be recovered in one step.
  EXPECT_LT(r.q_solution[0], out_q[0]);
}

// With nothing to track, each joint gets the value of its interval that is closest to zero. That
// is zero itself, unless the limits force the joint to act.
TEST(AccelerationSolveChecks, WithoutTasksTheAnswerIsTheBoxPointNearestZero) {
  auto robot = limited_arm(10.0);
  AccelerationSolver solver(robot);
  const int n = robot->nv();
  Eigen::VectorXd q = arm_home(), dq = Eigen::VectorXd::Zero(n);
  // Joint 1 rushes at its upper limit: it has to brake, so zero lies outside its interval.
  const double hi = robot->get_joint_limits().second[1];
  // Stopping from 0.6 at 10 rad/s^2 takes 0.6^2 / 20 = 0.018, just inside the 0.02 left. One more
  // step without braking would use up 0.006 and leave 0.014, which is too short, so braking must
  // start now.
  q[1] = hi - 0.02;
  dq[1] = 0.6;
  // This joint moves but is not near a limit. Its acceleration must still be zero, since nothing
  // asks for it to be stopped.
  dq[4] = -0.3;
  AccelerationSolveOptions options;
  auto r = solver.solve(q, dq, kDt, options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  ASSERT_EQ(r.joint_accelerations.size(), n);
  EXPECT_LT(r.joint_accelerations[1], -1e-3);
  for (int i = 0; i < n; ++i) {
    if (i != 1) {
      EXPECT_NEAR(r.joint_accelerations[i], 0.0, 1e-9) << i;
    }
  }
  EXPECT_FALSE(r.saturated_position_indices.empty());
  EXPECT_EQ(r.saturated_position_indices[0], 1);
  EXPECT_TRUE(r.task_scales.empty() && r.task_errors.empty() && r.task_diagnostics.empty());
  EXPECT_EQ(r.final_error, 0.0);
  // The flag reports that zero was outside the box and that the nearest allowed point was taken.
  EXPECT_TRUE(r.state_box_task_fallback_applied);
  EXPECT_TRUE(r.acceleration_limits_applied);
  EXPECT_GT(r.preprocessing_time_ms, 0.0);
  // The raw solution holds the same accelerations as a plain vector, one entry per joint.
  ASSERT_EQ(r.solution.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(r.solution[1], r.joint_accelerations[1]);
  EXPECT_TRUE(r.joint_velocities_next.isApprox(dq + kDt * r.joint_accelerations));

  options.allow_state_box_task_fallback = false;
  r = solver.solve(q, dq, kDt, options);
  // Without a task there is nothing the fallback could relax, so switching it off changes the flag
  // but not the success.
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_FALSE(r.state_box_task_fallback_applied);
}

// Takes one block of rows through the checks for active sides and finite values, then solves with
// it, and ends with two rows that cannot both hold.
TEST(AccelerationSolveFamilies, AffineRowsAreValidatedStackedAndAccepted) {
  auto robot = limited_arm();
  AccelerationSolver solver(robot);
  const int n = robot->nv();
  const Eigen::VectorXd q = arm_home(), dq = Eigen::VectorXd::Zero(n);

  AccelerationSolveOptions options;
  AffineAccelerationConstraint arm = joint_row("arm", n, 0, 0.5, 0.7);
  // The resize keeps the first row and leaves the new ones unset, so they must be filled right
  // after it. The identity makes row 1 act on joint 0 and row 2 on joint 1.
  arm.coefficient_matrix.conservativeResize(3, n);
  arm.coefficient_matrix.bottomRows(2).setIdentity();
  arm.affine_bias = Eigen::Vector3d(0.0, 0.0, 0.0);
  arm.lower_bounds = Eigen::Vector3d(0.5, -1.0, -1.0);
  arm.upper_bounds = Eigen::Vector3d(0.7, 1.0, 1.0);
  // Both flags of row 2 are off, so the row would restrict nothing. It is refused as an input
  // error instead of being dropped silently.
  arm.lower_bound_active = {true, true, false};
  arm.upper_bound_active = {true, true, false};
  options.affine_constraints = {arm};
  auto r = solver.solve(q, dq, kDt, options);
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(r.status_message, "affine acceleration constraint 'arm' row 2 has no active bound side");

  options.affine_constraints[0].upper_bound_active = {true, true, true};
  // The lower side of row 2 is switched off, yet its value must still be finite: the flags do not
  // excuse a bad number.
  options.affine_constraints[0].lower_bounds[2] = std::numeric_limits<double>::infinity();
  r = solver.solve(q, dq, kDt, options);
  EXPECT_EQ(r.status, SolverStatus::NON_FINITE_INPUT);

  // Joint 0 must accelerate by at least 0.5 even though no task asks for motion.
  options.affine_constraints[0].lower_bounds[2] = -1.0;
  r = solver.solve(q, dq, kDt, options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  // Row 0 allows 0.5 to 0.7 and row 1 allows -1 to 1 for the same joint. The value closest to zero
  // that meets both is 0.5.
  EXPECT_NEAR(r.joint_accelerations[0], 0.5, 1e-7);
  EXPECT_GE(r.joint_accelerations[0], 0.5 - 1e-8);

  // Contradicting rows: the backend's refusal, with its timings and no motion.
  options.affine_constraints = {joint_row("up", n, 2, 1.0, 1.0), joint_row("down", n, 2, -1.0, -1.0)};
  r = solver.solve(q, dq, kDt, options);
  // Only the failure is fixed here, not which status it carries.
  EXPECT_NE(r.status, SolverStatus::SUCCESS);
  // The limits had already been prepared when the conflict was found, unlike in the refusals of
  // bad input, where this flag stays false.
  EXPECT_TRUE(r.acceleration_limits_applied);
  EXPECT_EQ(r.joint_accelerations.size(), 0);
  EXPECT_TRUE(r.solution.empty());
  EXPECT_EQ(r.q_solution.size(), 0);
  EXPECT_GT(r.preprocessing_time_ms, 0.0);
  EXPECT_GE(r.postprocessing_time_ms, 0.0);
  // The total includes the preprocessing, so it can never be the smaller number.
  EXPECT_GE(r.computation_time_ms, r.preprocessing_time_ms);
}

// One set of source ids covers affine rows, task bounds and momentum objectives, so a report that
// names an id points to exactly one entry.
TEST(AccelerationSolveFamilies, SourceIdsAreUniqueAcrossFamilies) {
  auto robot = limited_arm();
  AccelerationSolver solver(robot);
  const int n = robot->nv();
  solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
  AccelerationSolveOptions options;
  options.affine_constraints = {joint_row("shared", n, 0, -1.0, 1.0)};
  TaskAccelerationBounds bounds;
  bounds.source_id = "shared";
  // The bound is valid in every other respect: its task exists and its sizes fit the three
  // position rows. The repeated id is its only fault.
  bounds.task_name = "tool";
  bounds.lower_bounds = Eigen::Vector3d::Constant(-1.0);
  bounds.upper_bounds = Eigen::Vector3d::Constant(1.0);
  options.task_acceleration_bounds = {bounds};
  auto r = solver.solve(arm_home(), Eigen::VectorXd::Zero(n), kDt, options);
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(r.status_message, "duplicate acceleration constraint source_id 'shared'");

  // With the bounds removed, the affine row and the objective are the only pair left that can
  // collide.
  options.task_acceleration_bounds.clear();
  CentroidalMomentumRateObjective objective;
  objective.source_id = "shared";
  // The target gets its six entries so that the size check on objectives cannot be what refuses
  // it.
  objective.h_target = Eigen::VectorXd::Zero(6);
  options.centroidal_momentum_rate_objectives = {objective};
  r = solver.solve(arm_home(), Eigen::VectorXd::Zero(n), kDt, options);
  EXPECT_EQ(r.status_message, "duplicate acceleration constraint source_id 'shared'");
}

// Runs one valid bound through a table of single faults, then checks that a tight bound really
// holds in the solved acceleration, one side at a time.
TEST(AccelerationSolveFamilies, TaskBoundsAreValidatedAndHeld) {
  auto robot = limited_arm(20.0);
  AccelerationSolver solver(robot);
  const int n = robot->nv();
  auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
  tool->solve_mode = TaskSolveMode::MIN_ERROR;  // each axis on its own, not one scaled direction
  auto idle = solver.add_joint_task("idle", "joint3", 0.0);
  // The task exists but is switched off. A bound on it would have no rows to act on and is refused
  // just like one on an unknown name.
  idle->active = false;
  const Eigen::VectorXd q = arm_home(), dq = Eigen::VectorXd::Zero(n);
  // The target below is an offset from the current tool position, so the model must be at this
  // state first.
  robot->update_kinematics(q, dq);
  // A target 0.2 m away pulls hard: the tool would accelerate at about 0.2 m/s^2 per axis.
  tool->setTargetPosition(robot->get_frame_pose("tool").translation() + Eigen::Vector3d(0.2, 0.1, -0.1));
  AccelerationTaskReference reference;
  reference.proportional_gain = 50.0;
  solver.set_task_reference("tool", reference);

  TaskAccelerationBounds bounds;
  bounds.source_id = "tool bound";
  bounds.task_name = "tool";
  bounds.lower_bounds = Eigen::Vector3d::Constant(-2.0);
  bounds.upper_bounds = Eigen::Vector3d(4.0, 3.0, 2.0);
  // Each case changes one thing in a valid bound through a plain function pointer, which works
  // because the lambdas capture nothing.
  struct Case {
    void (*edit)(TaskAccelerationBounds&);
    SolverStatus status;
    std::string message;
  };
  const Case cases[] = {
      {[](TaskAccelerationBounds& b) { b.upper_bounds = Eigen::VectorXd::Ones(6); },
       SolverStatus::CONSTRAINT_BOUNDS_MISMATCH,
       "task acceleration bounds 'tool bound' bounds must match physical task rows"},
      {[](TaskAccelerationBounds& b) { b.lower_bound_active = {true, true}; },
       SolverStatus::SHAPE_MISMATCH,
       "task acceleration bounds 'tool bound' active-side flags must match physical task rows"},
      {[](TaskAccelerationBounds& b) { b.task_name = "nope"; }, SolverStatus::INVALID_INPUT,
       "task acceleration bounds 'tool bound' references an unknown or inactive task 'nope'"},
      {[](TaskAccelerationBounds& b) { b.task_name = "idle"; }, SolverStatus::INVALID_INPUT,
       "task acceleration bounds 'tool bound' references an unknown or inactive task 'idle'"},
      {[](TaskAccelerationBounds& b) { b.upper_bounds[1] = kNaN; }, SolverStatus::NON_FINITE_INPUT,
       "task acceleration bounds 'tool bound' must contain only finite bounds"},
      {[](TaskAccelerationBounds& b) {
         // Row 0 keeps its lower side and row 2 its upper side, so row 1 is the only one left with
         // neither.
         b.lower_bound_active = {true, false, false};
         b.upper_bound_active = {false, false, true};
       },
       SolverStatus::INVALID_INPUT, "task acceleration bounds 'tool bound' row 1 has no active bound side"},
      {[](TaskAccelerationBounds& b) { b.lower_bounds[0] = 5.0; }, SolverStatus::INVALID_INPUT,
       "task acceleration bounds 'tool bound' lower bound exceeds upper bound"},
      {[](TaskAccelerationBounds& b) { b.source_id.clear(); }, SolverStatus::INVALID_INPUT,
       "task acceleration bounds source_id must not be empty"},
  };
  for (const Case& c : cases) {
    AccelerationSolveOptions options;
    // A fresh copy for each case keeps one fault from carrying over into the next.
    TaskAccelerationBounds b = bounds;
    c.edit(b);
    options.task_acceleration_bounds = {b};
    const auto r = solver.solve(q, dq, kDt, options);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.status_message, c.message);
  }
  AccelerationSolveOptions twice;
  TaskAccelerationBounds again = bounds;
  // The ids differ, so this is not the duplicate id refusal: a task may have only one set of
  // bounds.
  again.source_id = "again";
  twice.task_acceleration_bounds = {bounds, again};
  EXPECT_EQ(solver.solve(q, dq, kDt, twice).status_message,
            "duplicate task acceleration bounds for task 'tool'");

  // Held: the tool's acceleration stays inside a box much smaller than what the gain asks for.
  AccelerationSolveOptions options;
  // Copies the valid bound and narrows it to half a unit, which makes the limit bind on x while
  // the opened upper side lets y pass the same value.
  TaskAccelerationBounds tight = bounds;
  tight.lower_bounds = Eigen::Vector3d::Constant(-0.5);
  tight.upper_bounds = Eigen::Vector3d::Constant(0.5);
  tight.upper_bound_active = {true, false, true};  // x may not exceed 0.5, y is open upward
  options.task_acceleration_bounds = {tight};
  const auto r = solver.solve(q, dq, kDt, options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  ASSERT_EQ(r.task_diagnostics.size(), 1u);
  const auto& d = r.task_diagnostics[0];
  // The tool's full acceleration is the joint part plus the velocity-dependent part. The second is
  // zero here because the joints are at rest.
  const Eigen::VectorXd a = d.achieved_acceleration + d.jacobian_bias;
  EXPECT_LE(a[0], 0.5 + 1e-8);
  EXPECT_GT(a[1], 0.5 + 1e-3);  // the open side is not held
  EXPECT_GE(a[2], -0.5 - 1e-8);
  // Being below the limit is not enough: resting on it shows that the task still pushes and that
  // the bound is what stops it.
  EXPECT_NEAR(a[0], 0.5, 1e-6);  // the bound binds
}

// Compares the reported momentum quantities with ones computed from the robot model, then checks
// two refusals of a malformed objective.
TEST(AccelerationSolveFamilies, CentroidalObjectivesJoinTheLevelsAfterEqualPriorityTasks) {
  auto robot = limited_arm(20.0);
  AccelerationSolver solver(robot);
  const int n = robot->nv();
  solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
  // The joints move at different speeds, so the momentum is not zero and the gain has something to
  // act on.
  const Eigen::VectorXd q = arm_home(), dq = Eigen::VectorXd::LinSpaced(n, -0.2, 0.3);
  CentroidalMomentumRateObjective objective;
  objective.source_id = "momentum";
  objective.h_target = Eigen::VectorXd::Zero(6);
  objective.proportional_gain = 2.0;
  // Only axes 0 and 2 are controlled. The diagnostics below still report all six.
  objective.axis_mask = {true, false, true, false, false, false};
  AccelerationSolveOptions options;
  options.centroidal_momentum_rate_objectives = {objective};
  const auto r = solver.solve(q, dq, kDt, options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  ASSERT_EQ(r.centroidal_momentum_rate_diagnostics.size(), 1u);
  const auto& d = r.centroidal_momentum_rate_diagnostics[0];
  EXPECT_EQ(d.source_id, "momentum");
  const Eigen::MatrixXd Ag = robot->compute_centroidal_momentum_matrix(q, dq);
  const Eigen::VectorXd h = Ag * dq;
  EXPECT_LT((d.current_momentum - h).norm(), 1e-10);
  // With a zero target the reference is gain * (0 - h) = -2h.
  EXPECT_LT((d.reference_momentum_rate - (-2.0 * h)).norm(), 1e-10);
  // The achieved rate is Ag qdd plus the part caused by the motion itself, so leaving out the bias
  // would fail here.
  EXPECT_LT((d.achieved_momentum_rate - (Ag * r.joint_accelerations + d.bias_momentum_rate)).norm(),
            1e-9);
  EXPECT_LT((d.residual - (d.achieved_momentum_rate - d.reference_momentum_rate)).norm(), 1e-12);
  EXPECT_EQ(d.selected_axes, (std::vector<bool>{true, false, true, false, false, false}));
  // One task entry: the objective is a level of its own, not a task.
  EXPECT_EQ(r.task_errors.size(), 1u);

  // A refused objective ends the solve with its own message.
  options.centroidal_momentum_rate_objectives[0].solve_mode = TaskSolveMode::SCALE_ELASTIC;
  // Only the mode was changed in an objective that has just been accepted, so the refusal is due
  // to the mode alone.
  auto bad = solver.solve(q, dq, kDt, options);
  EXPECT_EQ(bad.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(bad.status_message, "centroidal momentum-rate objective 'momentum' only supports SCALE or MIN_ERROR");
  // A default-built objective has no target of six entries. It gets an id so that the message can
  // name it.
  options.centroidal_momentum_rate_objectives[0] = CentroidalMomentumRateObjective{};
  options.centroidal_momentum_rate_objectives[0].source_id = "m";
  bad = solver.solve(q, dq, kDt, options);
  EXPECT_EQ(bad.status, SolverStatus::CONSTRAINT_BOUNDS_MISMATCH);
  EXPECT_EQ(bad.status_message,
            "centroidal momentum-rate objective 'm' h_target and hdot_feedforward must have size 6");
}

// Calls the assembly functions directly to see the levels the solver works on: their order, the
// rows of a masked objective, and whether the same storage can be used again.
TEST(AccelerationSolveFamilies, ObjectiveLevelsAreOrderedStablyByPriority) {
  auto robot = limited_arm();
  const int n = robot->nv();
  const Eigen::VectorXd q = arm_home(), dq = Eigen::VectorXd::Constant(n, 0.1);
  // The assembly takes dq but no q, so the configuration must already be in the model.
  robot->update_kinematics(q, dq);
  std::vector<std::shared_ptr<Task>> tasks = {
      std::make_shared<JointTask>("j", robot, "joint2", 0.3, 0, 1.0),
      std::make_shared<PostureTask>("p", robot, 10, 0.1)};
  std::vector<std::shared_ptr<Task>> active;
  AccelerationTaskLevels levels;
  assemble_acceleration_task_levels(levels, tasks, active, {}, *robot, dq, false);
  ASSERT_EQ(levels.status, 0) << levels.message;
  ASSERT_EQ(levels.configs.size(), 2u);

  // Three objectives with priorities 0, -1 and 0: one must move ahead of the tasks, the other two
  // must queue behind the task of equal priority.
  CentroidalMomentumRateObjective same, first, later;
  same.source_id = "same";
  same.h_target = Eigen::VectorXd::Zero(6);
  first = same;
  first.source_id = "first";
  first.priority = -1;
  first.axis_mask = {true, false, true, false, false, false};
  later = same;
  later.source_id = "later";  // same priority as "same": keeps its list order
  detail::SourceIdRegistry ids;
  detail::assemble_centroidal_momentum_rate_objectives(levels, {same, first, later}, *robot, ids);
  // A reference into the levels, so it shows the new contents after the second assembly further
  // down without being fetched again.
  const detail::PreparedCentroidalMomentumRateObjectives& prepared = levels.centroidal_objectives;
  ASSERT_EQ(prepared.status, 0) << prepared.message;
  ASSERT_EQ(levels.configs.size(), 5u);
  std::vector<int> priorities;
  for (const auto& c : levels.configs) priorities.push_back(c.priority);
  // The levels are first (-1), task j (0), same (0), later (0) and task p (10). The sort keeps
  // equal priorities in the order in which they were added.
  EXPECT_EQ(priorities, (std::vector<int>{-1, 0, 0, 0, 10}));
  ASSERT_EQ(levels.level_tasks[1].size(), 1u);  // the task's level before the objective's
  EXPECT_EQ(levels.level_tasks[1][0]->name, "j");
  ASSERT_EQ(prepared.objectives.size(), 3u);
  // The prepared objectives stay in list order, and level_index tells where each one went: same to
  // 2, first to 0, later to 3.
  EXPECT_EQ(prepared.objectives[0].level_index, 2);
  EXPECT_EQ(prepared.objectives[1].level_index, 0);
  EXPECT_EQ(prepared.objectives[2].level_index, 3);
  // The masked objective: rows 0 and 2 of Ag, goal r - dAg qd on those axes only.
  const Eigen::MatrixXd Ag = robot->get_centroidal_momentum_matrix();
  const Eigen::VectorXd bias = robot->get_centroidal_momentum_matrix_bias();
  ASSERT_EQ(levels.jacobians[0].rows(), 2);
  // The kept rows are packed together, so axis 2 ends up in row 1 of the level.
  EXPECT_TRUE(levels.jacobians[0].row(1).isApprox(Ag.row(2)));
  const Eigen::VectorXd r = prepared.objectives[1].reference_momentum_rate;
  // The bias has already been subtracted in the goal, so the level's own affine bias must be zero
  // or it would be counted twice.
  EXPECT_NEAR(levels.goals[0][1], r[2] - bias[2], 1e-12);
  EXPECT_TRUE(levels.affine_biases[0].isZero());
  EXPECT_EQ(prepared.objectives[1].current_momentum.size(), 6);

  // The next solve's assembly over the same levels, moved by the priority order, builds the same
  // levels again.
  const std::vector<Eigen::MatrixXd> jacobians = levels.jacobians;
  const std::vector<Eigen::VectorXd> goals = levels.goals;
  assemble_acceleration_task_levels(levels, tasks, active, {}, *robot, dq, false);
  ASSERT_EQ(levels.status, 0) << levels.message;
  // Without clearing the registry, the three ids would count as duplicates of the first round.
  ids.clear();
  detail::assemble_centroidal_momentum_rate_objectives(levels, {same, first, later}, *robot, ids);
  ASSERT_EQ(prepared.status, 0) << prepared.message;
  std::vector<int> again;
  for (const auto& c : levels.configs) again.push_back(c.priority);
  EXPECT_EQ(again, priorities);
  ASSERT_EQ(levels.jacobians.size(), jacobians.size());
  for (std::size_t k = 0; k < jacobians.size(); ++k) {
    // Exact equality is meant: the same inputs must give the same numbers, with nothing left over
    // from the levels that the sort had moved.
    EXPECT_EQ(levels.jacobians[k], jacobians[k]) << "level " << k;
    EXPECT_EQ(levels.goals[k], goals[k]) << "level " << k;
  }
  ASSERT_EQ(levels.level_tasks[1].size(), 1u);
  EXPECT_EQ(levels.level_tasks[1][0]->name, "j");
  EXPECT_EQ(prepared.objectives[1].level_index, 0);

  // Without tasks the placeholder level gives way to the objective's.
  AccelerationTaskLevels empty;
  assemble_acceleration_task_levels(empty, {}, active, {}, *robot, dq, false);
  ASSERT_TRUE(empty.placeholder_level);
  ids.clear();
  detail::assemble_centroidal_momentum_rate_objectives(empty, {same}, *robot, ids);
  ASSERT_EQ(empty.centroidal_objectives.status, 0);
  EXPECT_FALSE(empty.placeholder_level);
  ASSERT_EQ(empty.jacobians.size(), 1u);
  EXPECT_EQ(empty.jacobians[0].rows(), 6);
}
