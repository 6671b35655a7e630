// Evaluators and encoders of the position step.
#include <cmath>
#include <limits>

#include "position_step/position_step_test_support.hpp"
#include "support/eigen_literals.hpp"

namespace soravel {
namespace {

// Checks the free helper functions behind the position step, mostly by calling them directly with
// small hand-computed inputs: error norms and their gating by gains, velocity and configuration
// clamps, the stuck-task decision, progress thresholds and the number vectors that encode options
// and task policy. Each test builds its own robot, task or options, so tests can run in any order.
// Within a test the order does matter, because several reuse a result, task or vector that an
// earlier call changed. NaN serves both as an expected value and as an input that must never count
// as progress.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::vec;

TEST(PositionStepEvaluators, GatedNormsAndCommandedError) {
  struct Case {
    Eigen::VectorXd error;
    TaskType type;
    double gp, go;
    double p, o;  // expected norms (NaN: NaN)
    bool commanded;
  };
  // In the 3-4-5 rows a norm of 5 comes from (3, 4, 0). For a posture error of seven entries the
  // head (1, 2, 2) gives 3 and the last three (0, 3, 4) give 5, while the 9 between them enters
  // neither. Four entries cannot hold both blocks, hence NaN. A pose counts as commanded only if
  // both gated norms are nonzero, so a zero position gain makes it false even with an orientation
  // error of 2.
  const Case cases[] = {
      {vec({3, 4, 0}), TaskType::FRAME_ORIENTATION, 1, 0, 0, 0, false},  // gain 0 hides it
      {vec({3, 4, 0}), TaskType::FRAME_ORIENTATION, 0, 1, 0, 5, true},
      {vec({3, 4, 0}), TaskType::FRAME_POSITION, 1, 0, 5, 0, true},
      {vec({3, 4, 0, 0, 0, 0}), TaskType::FRAME_POSE, 1, 1, 5, 0, false},  // orientation matches
      {vec({3, 4, 0, 0, 0, 2}), TaskType::FRAME_POSE, 1, 1, 5, 2, true},
      {vec({3, 4, 0, 0, 0, 2}), TaskType::FRAME_POSE, 0, 1, 0, 2, false},
      {vec({1, 2, 2, 9, 0, 3, 4}), TaskType::POSTURE, 1, 1, 3, 5, true},  // tail three
      {vec({1, 2, 2, 9}), TaskType::POSTURE, 1, 1, kNaN, kNaN, false},
  };
  for (const Case& c : cases) {
    const auto [p, o] = detail::gated_pose_error_norms(c.error, c.type, c.gp, c.go);
    // NaN compares unequal to itself, so these rows need isnan instead of the equality checks.
    if (std::isnan(c.p)) {
      EXPECT_TRUE(std::isnan(p) && std::isnan(o));
    } else {
      EXPECT_DOUBLE_EQ(p, c.p) << c.error.transpose();
      EXPECT_DOUBLE_EQ(o, c.o) << c.error.transpose();
    }
    EXPECT_EQ(detail::has_commanded_pose_error(c.error, c.type, c.gp, c.go), c.commanded)
        << c.error.transpose();
  }
}

TEST(PositionStepEvaluators, VelocityCommandCapKeepsDirections) {
  Eigen::VectorXd v = vec({3, 4, 0, 0, 0, 2});
  // The two halves are capped separately: (3, 4, 0) has norm 5 and shrinks by 1/5 to (0.6, 0.8,
  // 0), while the angular 2 becomes 0.5. One common factor would not give this result.
  detail::clamp_pose_velocity_command(v, 1.0, 0.5);
  EXPECT_TRUE(v.isApprox(vec({0.6, 0.8, 0, 0, 0, 0.5}), 1e-15));
  Eigen::VectorXd free = vec({3, 4, 0, 0, 0, 2});
  // A cap of zero or below leaves its half unlimited; it does not stop the motion.
  detail::clamp_pose_velocity_command(free, 0.0, -1.0);
  EXPECT_TRUE(free == vec({3, 4, 0, 0, 0, 2}));
  Eigen::VectorXd short_vector = vec({3, 4, 0});
  // A vector without six entries is left alone, even though its norm of 5 is above the cap.
  detail::clamp_pose_velocity_command(short_vector, 1.0, 1.0);
  EXPECT_TRUE(short_vector == vec({3, 4, 0}));
}

TEST(PositionStepEvaluators, ConfigurationStepNormOnTheManifold) {
  // A free-flyer robot: the clamp works on the tangent, and the result stays a valid
  // configuration 0.1 away from the seed along the same direction.
  RobotModel robot(std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf", true);
  const Eigen::VectorXd seed = robot.neutral_configuration();
  Eigen::VectorXd tangent = Eigen::VectorXd::LinSpaced(robot.nv(), -1.0, 1.0);
  // The tangent gets length 0.3, three times the limit used below, so the clamp has to act. It has
  // nv entries, whereas a free-flyer configuration has one more for its quaternion.
  tangent *= 0.3 / tangent.norm();
  Eigen::VectorXd q = robot.integrate(seed, tangent, 1.0);
  // A limit of 0 switches the clamp off: it reports false and q must stay bit for bit what
  // integrate returned.
  EXPECT_FALSE(detail::clamp_configuration_step_norm(robot, seed, q, 0.0));
  EXPECT_TRUE(q == robot.integrate(seed, tangent, 1.0));
  EXPECT_TRUE(detail::clamp_configuration_step_norm(robot, seed, q, 0.1));
  // The step is measured with difference, since subtracting configurations entry by entry would
  // not give the tangent once a quaternion is involved.
  const Eigen::VectorXd d = robot.difference(seed, q);
  EXPECT_NEAR(d.norm(), 0.1, 1e-12);
  EXPECT_TRUE(d.normalized().isApprox(tangent.normalized(), 1e-9));
  // Entries 3 to 6 are the base quaternion; plain scaling of configuration entries would lose its
  // unit length.
  EXPECT_NEAR(q.segment<4>(3).norm(), 1.0, 1e-12);
  // Already within the limit, or a wrong size: unchanged.
  const Eigen::VectorXd inside = q;
  EXPECT_FALSE(detail::clamp_configuration_step_norm(robot, seed, q, 0.2));
  EXPECT_TRUE(q == inside);
  Eigen::VectorXd wrong = Eigen::VectorXd::Zero(3);
  EXPECT_FALSE(detail::clamp_configuration_step_norm(robot, seed, wrong, 0.1));
}

TEST(PositionStepEvaluators, VelocitiesFromDisplacementAndLockedJoints) {
  RobotModel robot(test::kSpheres);
  PositionIKResult result;
  result.q_solution = Eigen::Vector2d(0.2, -0.1);
  // With a time step of 0 the divisor becomes 1e-9 instead, so the displacement 0.2 - 0.1 gives
  // 1e8 rather than infinity. The second joint did not move and stays exactly 0.
  detail::set_position_step_velocities_from_displacement(result, robot, Eigen::Vector2d(0.1, -0.1), 0.0);
  EXPECT_NEAR(result.joint_velocities[0], 0.1 / 1e-9, 1e-3);
  EXPECT_EQ(result.joint_velocities[1], 0.0);
  ASSERT_EQ(result.solution.size(), 2u);
  EXPECT_EQ(result.solution[0], result.joint_velocities[0]);
  // The same q_solution is reused with a new start: (0.2 - 0.2) / 0.5 = 0 and (-0.1 - 0.1) / 0.5 =
  // -0.4.
  detail::set_position_step_velocities_from_displacement(result, robot, Eigen::Vector2d(0.2, 0.1), 0.5);
  EXPECT_TRUE(result.joint_velocities.isApprox(Eigen::Vector2d(0.0, -0.4), 1e-15));

  PositionStepOptions options;
  options.locked_joint_indices = {3, 1};
  options.excluded_joint_indices = {1, 5};
  // The union is sorted and free of duplicates: joint 1 is in both lists but appears once.
  EXPECT_EQ(detail::position_step_locked_joint_indices(options), (std::vector<int>{1, 3, 5}));
}

TEST(PositionStepEvaluators, PrimaryTaskOptions) {
  KinematicsSolver solver(std::make_shared<RobotModel>(test::kSpheres));
  auto task = solver.add_frame_task("a", "a", TaskType::FRAME_POSITION);
  PositionStepOptions options;
  options.primary_solve_mode = TaskSolveMode::SCALE_ELASTIC;
  task->solve_mode = TaskSolveMode::MIN_ERROR;
  task->allow_min_error_fallback = true;
  // The mode in the options does not override a task set to MIN_ERROR; further down, a task set to
  // SCALE does take SCALE_ELASTIC.
  solver.apply_position_step_primary_task_options(options, task.get());
  EXPECT_EQ(task->solve_mode, TaskSolveMode::MIN_ERROR);
  EXPECT_TRUE(task->allow_min_error_fallback);  // false never clears the task's flag
  task->solve_mode = TaskSolveMode::SCALE;
  task->allow_min_error_fallback = false;
  options.primary_allow_min_error_fallback = true;
  solver.apply_position_step_primary_task_options(options, task.get());
  EXPECT_EQ(task->solve_mode, TaskSolveMode::SCALE_ELASTIC);
  EXPECT_TRUE(task->allow_min_error_fallback);
  // A null task is accepted; the check is that the call returns.
  solver.apply_position_step_primary_task_options(options, nullptr);
}

TEST(PositionStepEvaluators, SoftInfeasibleNeedsAStuckCollapsedScaleTask) {
  PositionIKResult r;
  r.status = SolverStatus::SUCCESS;
  r.task_scales = {0.0};
  r.task_modes_effective = {TaskSolveMode::SCALE};
  r.task_used_fallback = {false};
  r.q_solution = Eigen::Vector2d(0.1, 0.0);
  const Eigen::VectorXd start = Eigen::Vector2d::Zero();
  // Fixes the start error at 0.5, so the cases vary only the result and the final error. With
  // 0.499 the error fell by 0.001, under the 0.005 threshold, which counts as stuck.
  const auto soft = [&](const PositionIKResult& result, double final_error) {
    return detail::primary_scale_task_soft_infeasible(result, start, 0.5, final_error, 0.2, 0.0,
                                                      false, false);
  };
  EXPECT_FALSE(soft(r, 0.49));  // fell by 0.01 >= max(0.005, 0.002)
  EXPECT_TRUE(soft(r, 0.499));
  PositionIKResult collapsed = r;
  // An infeasible status qualifies only when it stems from the collapsed primary scale; the
  // generic infeasible result below does not.
  collapsed.status = SolverStatus::INFEASIBLE;
  collapsed.status_message = "velocity solve: primary task scale collapsed";
  collapsed.status_reason = StatusReason::PRIMARY_SCALE_COLLAPSED;
  EXPECT_TRUE(soft(collapsed, 0.499));
  collapsed.status_message = "infeasible";
  collapsed.status_reason = StatusReason::NONE;
  EXPECT_FALSE(soft(collapsed, 0.499));
  // From here on variants of the accepted case show what rules it out: a scale of 0.5, a joint
  // motion of only 0.005, a fallback already used, or other trailing arguments.
  PositionIKResult scaled = r;
  scaled.task_scales = {0.5};
  EXPECT_FALSE(soft(scaled, 0.499));
  PositionIKResult still = r;
  still.q_solution = Eigen::Vector2d(0.005, 0.0);  // no self-motion
  EXPECT_FALSE(soft(still, 0.499));
  PositionIKResult fallback = r;
  fallback.task_used_fallback = {true};
  EXPECT_FALSE(soft(fallback, 0.499));
  EXPECT_FALSE(detail::primary_scale_task_soft_infeasible(r, start, 0.5, 0.499, 0.04, 0.2, false, false));
  EXPECT_FALSE(detail::primary_scale_task_soft_infeasible(r, start, 0.5, 0.499, 0.2, 0.0, true, false));
}

TEST(PositionStepEvaluators, ProbeMeasuresAtTrialConfigurations) {
  auto robot = std::make_shared<RobotModel>(test::kSpheres);
  FrameTask task("a", robot, "a", TaskType::FRAME_POSITION);
  task.setTargetPosition(Eigen::Vector3d(0.8, 0.0, 0.0));
  const detail::CommandedPoseErrorProbe probe{*robot, task, 1.0, 1.0};
  const auto [p, o] = probe.at(Eigen::Vector2d(0.1, 0.0));
  EXPECT_NEAR(p, 0.2, 1e-12);
  EXPECT_EQ(o, 0.0);
  // The reference pair is the one measured at 0.1. Orientation error is 0 on both sides, so an
  // unchanged orientation does not block a reduction in position. A NaN reference yields false.
  EXPECT_TRUE(probe.reduces(Eigen::Vector2d(0.2, 0.0), {p, o}));
  EXPECT_FALSE(probe.reduces(Eigen::Vector2d(0.1, 0.0), {p, o}));  // equal is no reduction
  EXPECT_FALSE(probe.reduces(Eigen::Vector2d(0.0, 0.0), {p, o}));
  EXPECT_FALSE(probe.reduces(Eigen::Vector2d(0.2, 0.0), {kNaN, o}));
}

TEST(PositionStepEvaluators, OptionEncodingIgnoresTheFieldsTheSignatureKeepsElsewhere) {
  PositionStepOptions a;
  std::vector<double> base;
  // The expected length adds up to 67. A new option field that is encoded changes this sum, so
  // both must be updated together.
  detail::encode_position_step_option_values(base, a);
  // 30 scalars, the torso matrices (absent ones as one flag) and four empty lists.
  EXPECT_EQ(base.size(), 30u + 1 + (2 + 3) + 1 + 1 + 1 + 3 * (2 + 6) + 4);
  PositionStepOptions b = a;
  b.continuity_reference_frame = "base";
  b.continuity_command_revision = 12;
  b.current_joint_velocity = Eigen::Vector2d(0.1, 0.2);
  std::vector<double> same;
  detail::encode_position_step_option_values(same, b);
  EXPECT_EQ(same, base);
  // Every other field counts: one from each group.
  const auto differs = [&](PositionStepOptions o) {
    std::vector<double> values;
    detail::encode_position_step_option_values(values, o);
    return values != base;
  };
  PositionStepOptions gain = a;
  gain.orientation_gain = 0.5;
  PositionStepOptions torso = a;
  torso.torso_constraint.target_orientation = Eigen::Matrix3d::Identity();
  PositionStepOptions locks = a;
  locks.preferred_locked_joint_indices = {1};
  PositionStepOptions headroom = a;
  headroom.torso_constraint.velocity_box_headroom.activation_margin = 0.02;
  EXPECT_TRUE(differs(gain));
  EXPECT_TRUE(differs(torso));
  EXPECT_TRUE(differs(locks));
  EXPECT_TRUE(differs(headroom));
}

TEST(PositionStepEvaluators, TaskPolicyOfATargetLeavesOutItsTargetRevision) {
  auto robot = std::make_shared<RobotModel>(test::kSpheres);
  FrameTask task("a", robot, "a", TaskType::FRAME_POSITION, 2, 0.5);
  task.set_excluded_joint_indices({1});
  std::vector<double> target, other;
  detail::encode_position_step_task_policy(target, task, false);
  task.setTargetPosition(Eigen::Vector3d(0.7, 0.0, 0.0));  // bumps the target revision only
  std::vector<double> target_after;
  detail::encode_position_step_task_policy(target_after, task, false);
  EXPECT_EQ(target, target_after);
  // Encoded after the target moved, so entry 7 is compared with the revision the task holds now.
  detail::encode_position_step_task_policy(other, task, true);
  EXPECT_EQ(other[7], static_cast<double>(task.target_revision));
  EXPECT_EQ(target.size(), 10u);
  // These checks address entries by position, so a value inserted earlier in the encoding shifts
  // them.
  EXPECT_EQ(target[0], static_cast<double>(static_cast<int>(TaskType::FRAME_POSITION)));
  EXPECT_EQ(target[1], 2.0);
  EXPECT_EQ(target[2], 0.5);
  EXPECT_EQ(target[8], 1.0);
  EXPECT_EQ(target[9], 1.0);
}

TEST(PositionStepEvaluators, ProgressTest) {
  EXPECT_FALSE(detail::progress_exceeds(1.0, 0.0, 1e-12, 0.002, 0.0));  // scale too small
  EXPECT_FALSE(detail::progress_exceeds(kNaN, 0.0, 1.0, 0.002, 0.0));
  // The drop must beat the larger of scale times 0.002 and the absolute floor. Here 0.01 exceeds
  // 0.002, while 0.001 in the next line does not. With scale 0.001 the product is only 2e-6, but
  // the floor of 1e-3 still rejects a drop of 1e-4.
  EXPECT_TRUE(detail::progress_exceeds(0.5, 0.49, 1.0, 0.002, 1e-5));
  EXPECT_FALSE(detail::progress_exceeds(0.5, 0.499, 1.0, 0.002, 1e-5));
  EXPECT_FALSE(detail::progress_exceeds(0.5, 0.4999, 0.001, 0.002, 1e-3));  // floor decides
  // The rounding floor: a drop below 2^-46 of the values never counts.
  EXPECT_FALSE(detail::progress_exceeds(1e3, 1e3 - 1e-12, 1e-9, 1e-9, 0.0));
}

}  // namespace
}  // namespace soravel
