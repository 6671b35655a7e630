// The iterative position IK: refusals, the loop's exits and traces, its limits and caps, the
// debug lines and the target given in the tool frame.
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "kinematics/solver_test_support.hpp"
#include "position_ik/arm_configuration.hpp"
#include "soravel/position_ik.hpp"

namespace soravel::test {
namespace {

// The tests call solve_position, or its tool-frame variant, on a seven-joint arm and check status,
// message, joint solution and per-pass error traces against each other. Targets mostly come from
// forward kinematics at a known configuration, so they are reachable unless a test shifts them.
// The fixture and the solver share one RobotModel: the helpers that read a pose move that model,
// and a solve leaves it at its solution, so the order of reads and solves matters. A derived
// fixture serves the tests that add torso, relative-pose or contact constraints.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kTool = "tool";

// GoogleTest builds a new fixture object for each test, so joint limits, constraints and debug
// settings changed in one test do not reach the next.
class SolvePosition : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = make_arm();
  // Members are initialized in declaration order, so robot has to stay above the solver that is
  // built from it.
  KinematicsSolver solver{robot};
  Eigen::VectorXd seed = arm_configuration(0.1, 0.4, -0.2, 1.0, 0.3, 0.6, -0.1);
  // Targets are taken as the tool pose at this configuration, which proves them reachable. Joint 3
  // goes from 1.0 in the seed to 1.2 here, a difference the joint limit test relies on.
  Eigen::VectorXd goal_q = arm_configuration(0.3, 0.6, -0.1, 1.2, 0.1, 0.4, 0.2);

  // Moves the shared model to q before it reads the pose and leaves it there. A test that cares
  // where the model stands must set the configuration again after this call.
  Eigen::Matrix4d pose_at(const Eigen::VectorXd& q, const std::string& frame = kTool) {
    robot->update_configuration(q);
    return robot->get_frame_pose(frame).toHomogeneousMatrix();
  }
  // Returns tight tolerances with enough passes to meet them. The options come back by value, so a
  // test can change its copy freely.
  static PositionIKOptions precise() {
    PositionIKOptions options;
    options.position_tolerance = 1e-6;
    options.orientation_tolerance = 1e-6;
    options.dt = 0.1;
    options.max_iterations = 200;
    return options;
  }
};

// Rebuilds the tail of a status message from the errors in the result. %f prints six decimals, so
// 0.0000004 appears as 0.000000. The comparison is on text, and a change of format in the solver
// would break it.
std::string final_errors(const char* head, double p, double o) {
  char numbers[128];
  std::snprintf(numbers, sizeof(numbers), "final_position_error=%f, final_orientation_error=%f", p, o);
  return std::string(head) + numbers;
}

// Each row spoils otherwise valid input and expects one message. Several rows carry two errors at
// once, which pins the order of the checks: the first row has a wrong seed size and a wrong bias
// size, and the seed must be the one reported.
TEST_F(SolvePosition, RefusalsInOrderLeaveModelAndResultUntouched) {
  struct Case {
    const char* label;
    // std::function is needed here because some of the edits capture the torso helpers by
    // reference, which a function pointer cannot do.
    std::function<void(Eigen::VectorXd&, Eigen::Matrix4d&, std::string&, PositionIKOptions&)> edit;
    SolverStatus status;
    const char* message;
  };
  using V = Eigen::VectorXd;
  using T = Eigen::Matrix4d;
  using S = std::string;
  using O = PositionIKOptions;
  // Gives the constraint a frame that exists, so the rows built on it get past the frame checks
  // and fail at a later one.
  const auto torso_on = [](O& o) {
    o.torso_constraint.enabled = true;
    o.torso_constraint.frame_name = "link2";
  };
  // Sets valid bounds of 0.1 either way on six axes, so a row that uses it adds just the error it
  // is about.
  const auto torso_bounds = [&](O& o) {
    torso_on(o);
    o.torso_constraint.pose_lower_bounds = V::Constant(6, -0.1);
    o.torso_constraint.pose_upper_bounds = V::Constant(6, 0.1);
  };
  const SolverStatus bad = SolverStatus::INVALID_INPUT;
  // The two index rows show that entries are checked one by one from the front. In {1, 7, 1} the
  // 7, out of range for seven joints, comes before the repeated 1; in {1, 1, 7} the repeat comes
  // first and gives the duplicate message.
  const Case cases[] = {
      {"seed size", [](V& q, T&, S&, O& o) { q = V::Zero(6); o.nullspace_bias = V::Zero(3); }, bad,
       "seed_q size does not match robot nq in solve_position"},
      {"bias size", [](V&, T&, S&, O& o) { o.nullspace_bias = V::Zero(3); o.nullspace_active_joints = {9}; },
       bad, "nullspace_bias size does not match robot nq in solve_position"},
      {"active range", [](V&, T&, S&, O& o) { o.nullspace_active_joints = {1, 7, 1}; }, bad,
       "nullspace_active_joints contains out-of-range index"},
      {"active duplicate", [](V&, T&, S&, O& o) { o.nullspace_active_joints = {1, 1, 7}; }, bad,
       "nullspace_active_joints contains duplicate index"},
      {"weights all", [](V&, T&, S&, O& o) { o.nullspace_joint_weights = V::Ones(3); }, bad,
       "nullspace_joint_weights size mismatch for selected nullspace joints"},
      {"weights listed",
       [](V&, T&, S&, O& o) {
         // Weights are counted against the listed joints. Two joints are listed, so seven weights
         // are refused although seven would match the whole arm.
         o.nullspace_active_joints = {0, 2};
         o.nullspace_joint_weights = V::Ones(7);
       },
       bad, "nullspace_joint_weights size mismatch for selected nullspace joints"},
      {"torso frame empty", [](V&, T&, S&, O& o) { o.torso_constraint.enabled = true; }, bad,
       "torso_constraint.frame_name must be set when torso constraint is enabled"},
      {"torso frame unknown",
       [](V&, T&, S&, O& o) {
         o.torso_constraint.enabled = true;
         o.torso_constraint.frame_name = "nope";
       },
       bad, "torso_constraint.frame_name not found in robot model"},
      {"torso one bound",
       [&](V&, T&, S&, O& o) {
         // The paired-bounds helper is not used here, because it would set the lower bound as
         // well.
         torso_on(o);
         o.torso_constraint.pose_upper_bounds = V::Zero(6);
       },
       bad, "torso_constraint pose bounds require both lower and upper vectors"},
      {"torso reference",
       [&](V&, T&, S&, O& o) {
         torso_bounds(o);
         T ref = T::Identity();
         ref(1, 3) = kNaN;
         o.torso_constraint.pose_bounds_reference_pose = ref;
         // The mask has a wrong size too, yet the expected message is about the reference pose, so
         // that check must come before the size check.
         o.torso_constraint.pose_axis_mask = V::Ones(5);
       },
       bad, "torso_constraint.pose_bounds_reference_pose contains non-finite values"},
      {"torso sizes",
       [&](V&, T&, S&, O& o) {
         torso_bounds(o);
         o.torso_constraint.velocity_limits = V::Ones(5);
       },
       bad, "torso_constraint bounds, mask, velocity_limits, and acceleration_limits must all be size 6"},
      {"torso crossed",
       [&](V&, T&, S&, O& o) {
         torso_bounds(o);
         (*o.torso_constraint.pose_lower_bounds)[4] = 0.2;
         // A second error on axis 5. The crossed bounds on axis 4, 0.2 above 0.1, must be the ones
         // reported, so the axes are checked in rising order.
         o.torso_constraint.velocity_limits[5] = 0.0;
       },
       bad, "torso_constraint lower bound exceeds upper bound"},
      {"torso limit on constrained axis",
       [&](V&, T&, S&, O& o) {
         torso_bounds(o);
         // The mirror of the row before: the bad limit on axis 2 is met before the crossed bounds
         // on axis 4. Both kinds of check therefore run axis by axis, not as two separate sweeps.
         o.torso_constraint.acceleration_limits[2] = 0.0;
         (*o.torso_constraint.pose_lower_bounds)[4] = 0.2;
       },
       bad, "torso_constraint velocity/acceleration limits must be positive on constrained axes"},
      {"torso softening",
       [&](V&, T&, S&, O& o) {
         torso_bounds(o);
         // A mask entry of 0.5 counts as unconstrained. That lets the zero acceleration limit on
         // this axis pass, and the softening check is reached.
         o.torso_constraint.pose_axis_mask[2] = 0.5;
         o.torso_constraint.acceleration_limits[2] = 0.0;  // unconstrained axis: allowed
         o.torso_constraint.pose_bound_softening_fraction = 1.5;
       },
       bad, "torso_constraint.pose_bound_softening_fraction must be in [0, 1]"},
      {"torso headroom",
       [&](V&, T&, S&, O& o) {
         torso_bounds(o);
         // NaN is neither below 0 nor above 1, so a range test made of those two comparisons would
         // let it through. This row requires that it be refused.
         o.torso_constraint.velocity_box_headroom.fraction = kNaN;
       },
       bad, "torso_constraint.velocity_box_headroom.fraction must be in [0, 1]"},
      {"torso activation",
       [&](V&, T&, S&, O& o) {
         torso_bounds(o);
         o.torso_constraint.velocity_box_headroom.activation_margin = -0.1;
       },
       bad, "torso_constraint.velocity_box_headroom.activation_margin must be >= 0"},
      {"non-finite seed", [](V& q, T&, S&, O&) { q[2] = kNaN; }, SolverStatus::NON_FINITE_INPUT,
       "seed_q contains non-finite values in solve_position"},
      {"non-finite target", [](V&, T& t, S&, O&) { t(0, 3) = kNaN; }, SolverStatus::NON_FINITE_INPUT,
       "target_pose contains non-finite values in solve_position"},
      {"unknown frame", [](V&, T&, S& f, O&) { f = "nope"; }, bad,
       "frame_name not found in robot model in solve_position"},
      {"dt zero", [](V&, T&, S&, O& o) { o.dt = 0.0; }, bad, "dt must be finite and > 0 in solve_position"},
      {"dt negative", [](V&, T&, S&, O& o) { o.dt = -0.01; }, bad,
       "dt must be finite and > 0 in solve_position"},
  };
  // Computed before the loop because pose_at moves the model, which would spoil the untouched
  // check if it ran inside.
  const Eigen::Matrix4d target = pose_at(goal_q);
  // Differs from both the seed and the goal, so a refusal that had already moved the model to
  // either would be noticed.
  const Eigen::VectorXd untouched = arm_configuration(0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    robot->update_configuration(untouched);
    // The edits work on copies made afresh for each row, so the shared seed and target stay valid
    // for the next one.
    Eigen::VectorXd q = seed;
    Eigen::Matrix4d t = target;
    std::string frame = kTool;
    PositionIKOptions options;
    c.edit(q, t, frame, options);
    const PositionIKResult r = solver.solve_position(q, t, frame, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status_message, c.message);
    // A refused call leaves the solution empty instead of returning the seed, so a caller has to
    // look at the status before using it.
    EXPECT_EQ(r.q_solution.size(), 0);
    EXPECT_TRUE(r.position_error_trace.empty());
    EXPECT_TRUE(r.orientation_error_trace.empty());
    EXPECT_EQ(r.iterations_used, 0);
    EXPECT_EQ(r.position_error, 0.0);
    EXPECT_EQ(r.collision_rejection_count, 0);
    // Exact equality, without a tolerance: the refusal must come before the model is written at
    // all.
    EXPECT_TRUE(robot->get_current_configuration() == untouched);
  }
}

TEST_F(SolvePosition, SeedAtTargetTakesNoStep) {
  const Eigen::Matrix4d target = pose_at(seed);
  // Puts the model away from the seed, so success shows that the solver starts from the seed
  // argument and not from where the model happens to stand.
  robot->update_configuration(goal_q);
  const PositionIKResult r = solver.solve_position(seed, target, kTool, PositionIKOptions());
  EXPECT_EQ(r.status, SolverStatus::SUCCESS);
  // The first pass measures the error, records it and finds it within tolerance before any step.
  // That leaves one trace entry and zero iterations.
  EXPECT_EQ(r.position_error_trace.size(), 1u);
  EXPECT_EQ(r.orientation_error_trace.size(), 1u);
  EXPECT_EQ(r.iterations_used, 0);
  EXPECT_TRUE(r.q_solution == seed);
  EXPECT_TRUE(robot->get_current_configuration() == seed);
  EXPECT_TRUE(r.achieved_pose.isApprox(target, 1e-12));
  // The velocity part of the result is not written.
  EXPECT_TRUE(r.solution.empty());
  EXPECT_EQ(r.joint_velocities.size(), 0);
}

TEST_F(SolvePosition, ConvergesToAReachableTarget) {
  const Eigen::Matrix4d target = pose_at(goal_q);
  const PositionIKResult r = solver.solve_position(seed, target, kTool, precise());
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_LT(r.position_error, 1e-6);
  EXPECT_LT(r.orientation_error, 1e-6);
  EXPECT_GT(r.iterations_used, 0);
  // Convergence is noticed at the start of a pass that then takes no step, so the trace is one
  // longer than the step count. Five steps would leave six entries.
  EXPECT_EQ(r.position_error_trace.size(), static_cast<std::size_t>(r.iterations_used) + 1);
  EXPECT_EQ(r.orientation_error_trace.size(), r.position_error_trace.size());
  // The result is measured at q_solution, where the model stands.
  EXPECT_TRUE(robot->get_current_configuration() == r.q_solution);
  // This has to follow the check of the model's configuration. pose_at writes q_solution into the
  // model, and the earlier check would then pass whatever the solver had done.
  EXPECT_TRUE(pose_at(r.q_solution).isApprox(r.achieved_pose, 1e-12));
  EXPECT_NEAR((r.achieved_pose.topRightCorner<3, 1>() - target.topRightCorner<3, 1>()).norm(),
              r.position_error, 1e-12);
  robot->update_configuration(seed);
  const Eigen::Vector3d start = robot->get_frame_pose(kTool).translation();
  // The first trace entry belongs to the seed, before any step, so it equals the distance from the
  // seed's tool position to the target.
  EXPECT_NEAR(r.position_error_trace.front(), (start - target.topRightCorner<3, 1>()).norm(), 1e-12);
}

TEST_F(SolvePosition, ZeroIterationLimitRunsNoPassANegativeOneIsRefused) {
  const Eigen::Matrix4d far = pose_at(goal_q);
  const Eigen::Matrix4d here = pose_at(seed);
  {
    PositionIKOptions options;
    // The seed already meets the target here, so the refusal shows that the limit is checked
    // before the error is looked at.
    options.max_iterations = -5;
    const PositionIKResult r = solver.solve_position(seed, here, kTool, options);
    EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
    EXPECT_EQ(r.status_message, "max_iterations must be >= 0 in solve_position; got -5");
  }
  for (const int limit : {0}) {
    SCOPED_TRACE(limit);
    PositionIKOptions options;
    options.max_iterations = limit;
    PositionIKResult r = solver.solve_position(seed, here, kTool, options);
    EXPECT_EQ(r.status, SolverStatus::SUCCESS);
    // Without a pass nothing is traced, but the final error is still measured at the seed and
    // decides the status: success when the seed meets the target, infeasible when it does not.
    EXPECT_TRUE(r.position_error_trace.empty());
    EXPECT_EQ(r.iterations_used, 0);
    r = solver.solve_position(seed, far, kTool, options);
    EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
    EXPECT_EQ(r.status_message,
              final_errors("position IK did not reach tolerance (likely infeasible under active "
                           "constraints): ",
                           r.position_error, r.orientation_error));
    EXPECT_TRUE(r.q_solution == seed);
  }
}

TEST_F(SolvePosition, IterationLimitIsCappedAndNotReservedFor) {
  PositionIKOptions options;
  // Reserving a trace of eight-byte numbers for this limit would ask for about 17 GB, so the value
  // must be refused before any storage is sized from it.
  options.max_iterations = std::numeric_limits<int>::max();
  PositionIKResult r = solver.solve_position(seed, pose_at(seed), kTool, options);
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(r.status_message,
            "max_iterations must be <= 10000 in solve_position; got " +
                std::to_string(std::numeric_limits<int>::max()));
  EXPECT_TRUE(r.position_error_trace.empty());
  // The largest accepted value. The call still ends after one pass, since the seed is at the
  // target.
  options.max_iterations = 10000;
  r = solver.solve_position(seed, pose_at(seed), kTool, options);
  EXPECT_EQ(r.status, SolverStatus::SUCCESS);
  EXPECT_EQ(r.position_error_trace.size(), 1u);
}

TEST_F(SolvePosition, RunningOutOfIterationsKeepsTracesAtPassCount) {
  PositionIKOptions options;
  options.max_iterations = 3;
  const PositionIKResult r = solver.solve_position(seed, pose_at(goal_q), kTool, options);
  // The error still falls: the budget, not a constraint, ended the call, and the status says so.
  EXPECT_EQ(r.status, SolverStatus::NO_PROGRESS);
  EXPECT_EQ(r.status_message,
            final_errors("position IK used all 3 max_iterations while the error was still falling "
                         "(the iteration budget ended the call, not a constraint; raise "
                         "max_iterations or dt): ",
                         r.position_error, r.orientation_error));
  // Three passes measure and step, and none of them exits early. The trace therefore equals the
  // step count here, without the extra entry that a converged or stagnated call leaves.
  EXPECT_EQ(r.iterations_used, 3);
  EXPECT_EQ(r.position_error_trace.size(), 3u);
  // The final error is measured after the last step and is not in the trace.
  EXPECT_LT(r.position_error, r.position_error_trace.back());

  // Held back by the workspace, the error stops falling: the budget's end is INFEASIBLE.
  Eigen::Matrix4d unreachable = pose_at(goal_q);
  unreachable(0, 3) += 5.0;
  options.max_iterations = 60;
  // Higher than the 60 passes allowed, so the stagnation exit cannot fire first and the budget is
  // sure to end the call.
  options.stagnation_iterations = 1000;
  const PositionIKResult held = solver.solve_position(seed, unreachable, kTool, options);
  EXPECT_EQ(held.status, SolverStatus::INFEASIBLE) << held.status_message;
  EXPECT_EQ(held.iterations_used, 60);
  // rfind with position 0 can match only at the start of the string, so this is a test for a
  // prefix.
  EXPECT_EQ(held.status_message.rfind("position IK did not reach tolerance (likely infeasible", 0), 0u);
}

TEST_F(SolvePosition, StagnationOnAnUnreachableTarget) {
  Eigen::Matrix4d target = pose_at(goal_q);
  target(0, 3) += 5.0;  // far outside the workspace
  PositionIKOptions options = precise();
  options.stagnation_iterations = 2;
  PositionIKResult r = solver.solve_position(seed, target, kTool, options);
  EXPECT_EQ(r.status, SolverStatus::NO_PROGRESS);
  EXPECT_EQ(r.status_message,
            final_errors("position IK exited due to no progress near active bounds/constraints: ",
                         r.position_error, r.orientation_error));
  // Stagnation is found after a pass has measured its error and before it steps, which gives the
  // same one extra entry as convergence.
  EXPECT_EQ(r.position_error_trace.size(), static_cast<std::size_t>(r.iterations_used) + 1);
  EXPECT_LT(r.iterations_used, options.max_iterations);

  // The loop stops in the same way, but the flag changes how the stop is reported: both status and
  // message become those of an infeasible target.
  options.classify_stagnation_as_no_progress = false;
  r = solver.solve_position(seed, target, kTool, options);
  EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
  EXPECT_EQ(r.status_message.rfind("position IK did not reach tolerance", 0), 0u);

  // With one pass allowed without progress, the first such pass aborts: the loop has made at
  // most one pass more than it needed to find the stretched pose.
  options.stagnation_iterations = 1;
  // The first pass still takes its step. The second measures an improvement far below 1000, counts
  // it as no progress and aborts at the limit of one. That makes one iteration and two trace
  // entries.
  options.stagnation_tolerance = 1e3;  // no pass counts as progress
  r = solver.solve_position(seed, target, kTool, options);
  EXPECT_EQ(r.iterations_used, 1);
  EXPECT_EQ(r.position_error_trace.size(), 2u);
}

TEST_F(SolvePosition, StepCapsLimitTheMotionOfOnePass) {
  PositionIKOptions options;
  // With a single pass, the distance between the start and the achieved pose is the length of one
  // step.
  options.max_iterations = 1;
  options.dt = 0.1;
  options.max_linear_step = 0.005;
  options.max_angular_step = 0.0;  // no angular cap
  robot->update_configuration(seed);
  const Eigen::Vector3d start = robot->get_frame_pose(kTool).translation();
  Eigen::Matrix4d target = pose_at(seed);
  target(2, 3) -= 0.2;
  const PositionIKResult r = solver.solve_position(seed, target, kTool, options);
  const double moved = (r.achieved_pose.topRightCorner<3, 1>() - start).norm();
  // The target is 0.2 away and the cap is 0.005, so the step should fill the cap. The lower bound
  // shows that it does, and the upper one leaves 0.0002 for the error of a linearized step.
  EXPECT_GT(moved, 0.004);
  EXPECT_LT(moved, 0.0052);

  // Both caps off (and no velocity limit): the whole error goes into the first step (weight 10
  // times dt 0.1).
  options.max_linear_step = 0.0;
  // The joint velocity limits would also bound the step, so they have to go before the effect of
  // removing the cap can be seen.
  solver.enable_velocity_limits(false);
  const PositionIKResult free = solver.solve_position(seed, target, kTool, options);
  // The linearized step lands near the 0.2 asked for, not on it. The threshold of 0.15 leaves room
  // for that and is still 30 times the earlier cap.
  EXPECT_GT((free.achieved_pose.topRightCorner<3, 1>() - start).norm(), 0.15);
}

TEST_F(SolvePosition, PositionLimitsAndSeedBandHold) {
  Eigen::VectorXd lower, upper;
  std::tie(lower, upper) = robot->get_joint_limits();
  // Still above the seed's 1.0, so the solve starts inside the limits and meets the bound on its
  // way.
  upper[3] = 1.05;  // the goal needs joint 3 at 1.2
  robot->set_joint_limits(lower, upper);
  PositionIKResult r = solver.solve_position(seed, pose_at(goal_q), kTool, precise());
  EXPECT_NE(r.status, SolverStatus::SUCCESS);
  for (int i = 0; i < 7; ++i) {
    // Checked without slack: the solution has to lie inside the joint limits exactly, while the
    // seed band below is given 1e-9 for rounding.
    EXPECT_GE(r.q_solution[i], lower[i]);
    EXPECT_LE(r.q_solution[i], upper[i]);
  }

  // The seed band: no joint ends more than one velocity-limited step from the seed.
  robot->set_joint_limits(lower, Eigen::VectorXd::Constant(7, 2.9));
  PositionIKOptions options = precise();
  options.limit_change_from_seed = true;
  // Sets both the length of a pass and the width of the band, which is the joint's velocity limit
  // times 0.01.
  options.dt = 0.01;
  r = solver.solve_position(seed, pose_at(goal_q), kTool, options);
  const Eigen::VectorXd vmax = robot->get_velocity_limits();
  // The band is measured from the seed across the whole call, not per pass. Otherwise 200 passes
  // could carry a joint up to 200 times as far.
  for (int i = 0; i < 7; ++i) EXPECT_LE(std::abs(r.q_solution[i] - seed[i]), vmax[i] * 0.01 + 1e-9);
}

TEST_F(SolvePosition, ExcludedJointsStayAtTheSeed) {
  PositionIKOptions options = precise();
  options.excluded_joint_indices = {0, 4};
  const PositionIKResult r = solver.solve_position(seed, pose_at(goal_q), kTool, options);
  // Exact equality: an excluded joint must not pick up even a rounding error from the step.
  EXPECT_EQ(r.q_solution[0], seed[0]);
  EXPECT_EQ(r.q_solution[4], seed[4]);
  // Shows that the other joints moved, since a solve that did nothing would meet the two checks
  // above. The status is not tested, as five free joints cannot meet a general six-axis pose.
  EXPECT_GT((r.q_solution - seed).norm(), 1e-3);
}

TEST_F(SolvePosition, NullspaceTaskKeepsThePrimaryExact) {
  PositionIKOptions options = precise();
  // The bias has one entry per joint of the robot even though only four joints are active, while
  // the weights below follow the list of four.
  options.nullspace_bias = Eigen::VectorXd::Zero(7);
  options.nullspace_gain = 1.0;
  options.nullspace_active_joints = {0, 2, 4, 6};
  options.nullspace_joint_weights = Eigen::VectorXd::Ones(4);
  const PositionIKResult r = solver.solve_position(seed, pose_at(goal_q), kTool, options);
  // The pull towards the bias must use only the motion that leaves the tool pose alone, so the
  // tight tolerance is still met.
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_LT(r.position_error, 1e-6);
}

TEST_F(SolvePosition, StallRecoveryLeavesTheHandlerAsFound) {
  PositionIKOptions options;
  options.stall_recovery = true;
  options.max_iterations = 2;
  // The first solve starts with the handler off and the second with it on. The option may use the
  // handler during the call but must put back the state it found, in both cases.
  ASSERT_FALSE(solver.stall_handler_enabled());
  solver.solve_position(seed, pose_at(goal_q), kTool, options);
  EXPECT_FALSE(solver.stall_handler_enabled());
  solver.enable_stall_handler(0.0);
  solver.solve_position(seed, pose_at(goal_q), kTool, options);
  EXPECT_TRUE(solver.stall_handler_enabled());
}

TEST_F(SolvePosition, FailedVelocitySolveEndsTheLoop) {
  // A row no joint velocity inside the box can meet.
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(1, 7);
  // The row picks out the velocity of joint 0, which is then asked to lie between 50 and 60.
  C(0, 0) = 1.0;
  solver.set_linear_velocity_constraints(C, Eigen::VectorXd::Constant(1, 50.0),
                                         Eigen::VectorXd::Constant(1, 60.0));
  // A MIN_ERROR target level leaves the row violated; the backend reports the rows infeasible.
  PositionIKOptions options;
  options.primary_solve_mode = TaskSolveMode::MIN_ERROR;
  const PositionIKResult r = solver.solve_position(seed, pose_at(goal_q), kTool, options);
  EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
  EXPECT_FALSE(r.status_message.empty());
  // The failure comes in the first pass, after its error was recorded and before a step was
  // applied. Hence one trace entry, no iterations, and the seed returned as the solution.
  EXPECT_EQ(r.iterations_used, 0);
  EXPECT_EQ(r.position_error_trace.size(), 1u);
  EXPECT_TRUE(r.q_solution == seed);
}

// Captures std::cout for one scope.
class CoutCapture {
 public:
  // rdbuf installs the new buffer and returns the old one, which is kept for the destructor.
  CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  // The destructor body runs before the members are destroyed, so std::cout is pointed back before
  // buffer_ goes away. It also runs when a scope is left early.
  ~CoutCapture() { std::cout.rdbuf(previous_); }
  std::string text() const { return buffer_.str(); }

 private:
  // Has to stay above previous_: members are initialized in this order, and the initializer of
  // previous_ already uses this stream's buffer.
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

TEST_F(SolvePosition, DebugLines) {
  solver.enable_position_ik_debug(true);
  Eigen::Matrix4d target = pose_at(goal_q);
  target(0, 3) += 5.0;
  PositionIKOptions options;
  // One pass without progress is enough to stop, which keeps the output to two iteration lines and
  // also brings out the stagnation line.
  options.stagnation_iterations = 1;
  options.stagnation_tolerance = 1e3;
  PositionIKResult r;
  std::string text;
  {
    CoutCapture capture;
    r = solver.solve_position(seed, target, kTool, options);
    // Copied to the outer string while the capture is alive, because its buffer ends with the
    // scope.
    text = capture.text();
  }
  // The expected text is streamed from the result itself. Both sides use the default six
  // significant digits, so the lines can be compared as text without parsing numbers.
  std::ostringstream expected;
  for (std::size_t n = 0; n < r.position_error_trace.size(); ++n)
    expected << "[soravel][IKDebug] iter " << n << " pos_err=" << r.position_error_trace[n]
             << " ori_err=" << r.orientation_error_trace[n] << "\n";
  expected << "[soravel][IKDebug] Stagnation detected after 1 iterations; aborting.\n";
  // The status is printed as its number. This line comes last, after the stagnation notice, and
  // reports the final errors instead of a trace entry.
  expected << "[soravel][IKDebug] solve_position finished with status=" << static_cast<int>(r.status)
           << " iterations=" << r.iterations_used << " final_pos_err=" << r.position_error
           << " final_ori_err=" << r.orientation_error << "\n";
  EXPECT_EQ(text, expected.str());
  EXPECT_EQ(r.status, SolverStatus::NO_PROGRESS);

  // A failed velocity solve names its pass and status.
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(1, 7);
  C(0, 0) = 1.0;
  solver.set_linear_velocity_constraints(C, Eigen::VectorXd::Constant(1, 50.0),
                                         Eigen::VectorXd::Constant(1, 60.0));
  {
    CoutCapture capture;
    PositionIKOptions min_error;
    min_error.primary_solve_mode = TaskSolveMode::MIN_ERROR;
    r = solver.solve_position(seed, pose_at(goal_q), kTool, min_error);
    text = capture.text();
  }
  std::ostringstream failure;
  failure << "[soravel][IKDebug] velocity solver failure at iter 0 status=" << static_cast<int>(r.status)
          << "\n";
  // Looks for the one line, since the output of the same call holds others around it.
  EXPECT_NE(text.find(failure.str()), std::string::npos) << text;

  solver.enable_position_ik_debug(false);
  {
    CoutCapture capture;
    // This call still runs one pass, which would print an iteration line if debugging were on, so
    // the empty capture does show that it is off.
    solver.solve_position(seed, pose_at(seed), kTool, PositionIKOptions());
    EXPECT_TRUE(capture.text().empty());
  }
}

TEST_F(SolvePosition, TargetInToolFrame) {
  const Eigen::Matrix4d at_seed = pose_at(seed);
  // The offset must be taken from the tool pose at the seed. With the model moved elsewhere, a
  // solver that read the model's current pose would miss the expected result.
  robot->update_configuration(goal_q);
  // An identity offset makes the tool pose at the seed the target, so the seed comes back
  // unchanged.
  PositionIKResult r =
      solver.solve_position_in_tcp(seed, Eigen::Matrix4d::Identity(), kTool, PositionIKOptions());
  EXPECT_EQ(r.status, SolverStatus::SUCCESS);
  EXPECT_TRUE(r.q_solution == seed);
  EXPECT_TRUE(r.achieved_pose.isApprox(at_seed, 1e-12));

  Eigen::Matrix4d offset = Eigen::Matrix4d::Identity();
  offset(2, 3) = 0.05;  // 5 cm along the tool's own z axis
  r = solver.solve_position_in_tcp(seed, offset, kTool, precise());
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  // Multiplying on the right applies the offset along the tool's axes. The other order would move
  // the target along the z axis of the base.
  EXPECT_TRUE(r.achieved_pose.isApprox(at_seed * offset, 1e-5));

  // Bad seeds and frames are reported, not thrown.
  r = solver.solve_position_in_tcp(Eigen::VectorXd::Zero(3), offset, kTool, PositionIKOptions());
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
  r = solver.solve_position_in_tcp(seed, offset, "nope", PositionIKOptions());
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
}

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

class SolvePositionRows : public SolvePosition {
 protected:
  // Like pose_at, this moves the shared model to q and leaves it there.
  Eigen::Vector3d position_of(const Eigen::VectorXd& q, const std::string& frame) {
    robot->update_configuration(q);
    return robot->get_frame_pose(frame).translation();
  }
};

TEST_F(SolvePositionRows, TorsoPoseBoundsHoldTheTorsoFrame) {
  const Eigen::Vector3d torso_start = position_of(seed, "link4");
  PositionIKOptions free = precise();
  const PositionIKResult unbounded = solver.solve_position(seed, pose_at(goal_q), kTool, free);
  // Without this baseline the bounded check could pass for an arm that hardly moves. A distance
  // above 0.03 means that at least one axis moved more than 0.017, beyond the 0.011 accepted
  // below.
  ASSERT_GT((position_of(unbounded.q_solution, "link4") - torso_start).norm(), 0.03);

  PositionIKOptions options = precise();
  TorsoPoseConstraintOptions& torso = options.torso_constraint;
  torso.enabled = true;
  torso.frame_name = "link4";
  torso.orientation_mask = Eigen::Vector3d::Zero();  // bounds only
  // These bounds are offsets from the pose the frame starts in, as no reference pose is given. The
  // test accordingly measures from torso_start.
  torso.pose_lower_bounds = Eigen::VectorXd::Constant(6, -0.01);
  torso.pose_upper_bounds = Eigen::VectorXd::Constant(6, 0.01);
  // The first three entries are translation. The other three bounds are set but masked out,
  // because the vectors must hold six entries.
  torso.pose_axis_mask << 1, 1, 1, 0, 0, 0;
  const PositionIKResult r = solver.solve_position(seed, pose_at(goal_q), kTool, options);
  const Eigen::Vector3d offset = position_of(r.q_solution, "link4") - torso_start;
  // The rows bound the step to first order; a step of 0.1 s overshoots by its curvature only.
  EXPECT_LE(offset.cwiseAbs().maxCoeff(), 0.01 + 1e-3) << offset.transpose();
  EXPECT_GT(r.iterations_used, 0);
}

// A configured relative pose bound holds in solve_position as in solve_velocity: the tool, seen
// from link2, stays within 2 cm of where it started although the target lies farther.
TEST_F(SolvePositionRows, RelativePoseBoundsHold) {
  // Moves the model to q and gives the tool position in the axes of link2. The explicit Vector3d
  // copies the result before the temporary pose it comes from is destroyed.
  const auto relative = [&](const Eigen::VectorXd& q) {
    robot->update_configuration(q);
    return Eigen::Vector3d(
        (robot->get_frame_pose("link2").inverse() * robot->get_frame_pose(kTool)).translation());
  };
  const Eigen::Vector3d start = relative(seed);
  const PositionIKResult unbounded = solver.solve_position(seed, pose_at(goal_q), kTool, precise());
  // Proves that the bounds will matter: left alone, the tool moves over 5 cm on some axis, against
  // the 2.1 cm accepted below.
  ASSERT_GT((relative(unbounded.q_solution) - start).cwiseAbs().maxCoeff(), 0.05);

  Eigen::VectorXd lower = Eigen::VectorXd::Constant(6, -1e9);
  Eigen::VectorXd upper = Eigen::VectorXd::Constant(6, 1e9);
  // These bounds are positions in link2, so they are built around start. The torso bounds in the
  // previous test are offsets around zero instead.
  lower.head<3>() = start.array() - 0.02;
  upper.head<3>() = start.array() + 0.02;
  Eigen::VectorXd mask = Eigen::VectorXd::Zero(6);
  mask.head<3>().setOnes();
  solver.configure_relative_pose_constraint("link2", kTool, lower, upper, mask);
  // The solve's own step (0.1 s) is longer than the solver's period (0.01 s).
  const PositionIKResult r = solver.solve_position(seed, pose_at(goal_q), kTool, precise());
  ASSERT_EQ(r.q_solution.size(), robot->nq()) << r.status_message;
  const Eigen::Vector3d offset = relative(r.q_solution) - start;
  // First-order rows: a step overshoots by its curvature only.
  EXPECT_LE(offset.cwiseAbs().maxCoeff(), 0.02 + 1e-3) << offset.transpose();
  EXPECT_GT(r.iterations_used, 0);
  // The bounds keep the tool short of the target, so a success would mean that they had been
  // dropped.
  EXPECT_NE(r.status, SolverStatus::SUCCESS) << r.status_message;
}

TEST_F(SolvePositionRows, ContactFrameStaysStill) {
  solver.add_contact_frame("link3", ContactType::POINT_CONTACT);
  const Eigen::Vector3d contact_start = position_of(seed, "link3");
  PositionIKOptions options = precise();
  options.max_iterations = 20;
  Eigen::Matrix4d target = pose_at(seed);
  target(2, 3) -= 0.05;
  const PositionIKResult r = solver.solve_position(seed, target, kTool, options);
  // Rules out the trivial case in which the contact holds because the arm did not move.
  EXPECT_GT((r.q_solution - seed).norm(), 1e-3);
  // The contact restrains velocity, and each finite step drifts a little from it, hence a
  // tolerance instead of equality.
  EXPECT_LT((position_of(r.q_solution, "link3") - contact_start).norm(), 1e-3);
}

TEST_F(SolvePositionRows, JointMetricWeightsStillReachTheTarget) {
  // The weights run 1.0, 1.5, 2.0 and so on up to 4.0. They change which joints do the work, not
  // which poses can be reached, so the tight tolerance must still be met.
  solver.set_joint_metric_weights(Eigen::VectorXd::LinSpaced(7, 1.0, 4.0));
  const PositionIKResult r = solver.solve_position(seed, pose_at(goal_q), kTool, precise());
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_LT(r.position_error, 1e-6);
}

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

// A MIN_ERROR target under six torso bound rows: every pass must hand back a step that meets the
// rows, never a numerical failure of the level that could not reach its goal.
TEST_F(SolvePosition, MinErrorTargetUnderTorsoBoundsNeverFailsNumerically) {
  PositionIKOptions options;
  options.primary_solve_mode = TaskSolveMode::MIN_ERROR;
  options.torso_constraint.enabled = true;
  options.torso_constraint.frame_name = "link4";
  options.torso_constraint.pose_lower_bounds = Eigen::VectorXd::Constant(6, -0.05);
  options.torso_constraint.pose_upper_bounds = Eigen::VectorXd::Constant(6, 0.05);
  options.max_iterations = 40;
  const auto [lower, upper] = robot->get_joint_limits();
  // Eigen's Random draws from std::rand, so a fixed seed repeats the same 20 pairs on a given C
  // library.
  std::srand(7);
  int failures = 0;
  for (int trial = 0; trial < 20; ++trial) {
    // Random gives values from -1 to 1. Adding one and halving maps them to 0 to 1.
    const Eigen::VectorXd u = 0.5 * (Eigen::VectorXd::Random(7) + Eigen::VectorXd::Ones(7));
    const Eigen::VectorXd v = 0.5 * (Eigen::VectorXd::Random(7) + Eigen::VectorXd::Ones(7));
    // Keeps the start in the middle 80 percent of each joint's range. With limits of -2 and 2, u =
    // 0 gives -1.6 and u = 1 gives 1.6.
    const Eigen::VectorXd start = lower + (0.1 * Eigen::VectorXd::Ones(7) + 0.8 * u).cwiseProduct(upper - lower);
    const Eigen::VectorXd goal = lower + (0.1 * Eigen::VectorXd::Ones(7) + 0.8 * v).cwiseProduct(upper - lower);
    const PositionIKResult r = solver.solve_position(start, pose_at(goal), kTool, options);
    // Other outcomes are accepted, since a random goal may well lie beyond what the torso bounds
    // allow. Counting instead of stopping lets the 20 trials finish and reports how many failed.
    if (r.status == SolverStatus::NUMERICAL_ERROR) ++failures;
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace soravel::test
