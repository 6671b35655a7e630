// The weighted advisor (level weights, error norms, scale adaptation) and the checks of its
// fallback candidate.
#include <cmath>
#include <limits>

#include "kinematics/solver_test_support.hpp"
#include "kinematics/velocity/weighted_advisor.hpp"

namespace soravel::test {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A task whose error and Jacobian stay zero, so that only its type, row count, weight and priority
// matter. The tests hand the goals and Jacobians that count to the advisor separately.
class TypedTask : public ScriptedTask {
 public:
  // The default of 7 columns matches the 7-column Jacobians and constraint rows used by the tests
  // below.
  TypedTask(const std::string& name, int priority, TaskType type, int rows, double weight,
            int nv = 7)
      : ScriptedTask(name, priority, VectorXd::Zero(rows), MatrixXd::Zero(rows, nv)), type_(type) {
    // The parameter hides the inherited member of the same name, so the member needs this-> to be
    // reached.
    this->weight = weight;
  }
  TaskType getType() const override { return type_; }

 private:
  TaskType type_;
};

std::shared_ptr<Task> typed(const std::string& name, int priority, TaskType type, int rows,
                            double weight) {
  return std::make_shared<TypedTask>(name, priority, type, rows, weight);
}

// Sets the priority alone and leaves the other fields at their defaults. The priority is what ties
// a merged level, which has no single task, to its member tasks.
ObjectiveSolveConfig config_of(int priority) {
  ObjectiveSolveConfig config;
  config.priority = priority;
  return config;
}

TEST(WeightedAdvisor, LevelWeightsTable) {
  // Position scale 3, orientation scale 0.5. They differ from each other and from 1, so a swapped
  // or forgotten scale changes the expected numbers.
  const detail::AdvisorScales scales{3.0, 0.5};
  const auto pose = typed("pose", 1, TaskType::FRAME_POSE, 6, 2.0);
  const auto position = typed("position", 2, TaskType::FRAME_POSITION, 3, 2.0);
  // Priority 5 merges a position task of NaN weight and a posture task of weight 3; the inactive
  // task and the task of another priority are no members.
  const auto nan_position = typed("nan_position", 5, TaskType::FRAME_POSITION, 3, kNaN);
  const auto posture = typed("posture", 5, TaskType::POSTURE, 2, 3.0);
  const auto inactive = typed("inactive", 5, TaskType::FRAME_ORIENTATION, 3, 7.0);
  inactive->active = false;
  // Priority 6 merges an orientation task of negative weight with a COM task of infinite weight.
  const auto bad_orientation = typed("bad_orientation", 6, TaskType::FRAME_ORIENTATION, 3, -1.0);
  const auto bad_com = typed("bad_com", 6, TaskType::COM, 3, kInf);
  // The order matters: the rows of a merged level follow the order of its members in this list.
  // The inactive task sits between the two members of priority 5 to show that it takes up no rows.
  const std::vector<std::shared_ptr<Task>> tasks{pose,    position, nan_position,   inactive,
                                                 posture, bad_orientation, bad_com};
  const std::vector<ObjectiveSolveConfig> configs{config_of(1), config_of(2), config_of(5),
                                                  config_of(6)};
  // A null entry marks a merged level, whose members are looked up by the priority of its config.
  // Levels 0 and 1 name their single task directly.
  const std::vector<std::shared_ptr<Task>> level_tasks{pose, position, nullptr, nullptr};

  std::vector<double> objective_weights;
  std::vector<VectorXd> row_weights;
  detail::weighted_advisor_level_weights(tasks, configs, level_tasks, 4, scales, objective_weights,
                                         row_weights);
  ASSERT_EQ(objective_weights.size(), 4u);
  ASSERT_EQ(row_weights.size(), 4u);
  // Task weight times scale: 2 * 3 = 6 on the three position rows, 2 * 0.5 = 1 on the three
  // orientation rows.
  EXPECT_EQ(row_weights[0], (VectorXd(6) << 6, 6, 6, 1, 1, 1).finished());
  // A pose level keeps the plain task weight, because its rows need two different scales and no
  // single one fits the level.
  EXPECT_EQ(objective_weights[0], 2.0);
  EXPECT_EQ(row_weights[1], (VectorXd(3) << 6, 6, 6).finished());
  // A pure position level does take the scale: 2 * 3 = 6.
  EXPECT_EQ(objective_weights[1], 6.0);
  // NaN weight rows count as 1 (times the position scale) and stay out of the mean; the level
  // counts as a position level.
  EXPECT_EQ(row_weights[2], (VectorXd(5) << 3, 3, 3, 3, 3).finished());
  // The mean runs over the posture weight alone, which gives 3, times the position scale 3.
  // Counting the NaN weight as 1 would pull the mean below 3.
  EXPECT_EQ(objective_weights[2], 9.0);
  // Negative and infinite weights also count as 1. The orientation rows then get 1 * 0.5, while
  // the COM rows take neither scale and stay at 1.
  EXPECT_EQ(row_weights[3], (VectorXd(6) << 0.5, 0.5, 0.5, 1, 1, 1).finished());
  // No member has a usable weight, so the mean falls back to 1. The level counts as an orientation
  // level, hence 1 * 0.5.
  EXPECT_EQ(objective_weights[3], 0.5);
}

// Runs the weighted advisor alone, without a full solve. The solver lives through all runs of one
// test, so its adapted scale and sample count carry over from run to run.
class AdvisorRun : public ::testing::Test {
 protected:
  AdvisorRun() : solver(make_arm()) {}

  // The default C has no rows and the default bounds are empty, which means no hard constraints.
  // The level tasks come first here but after the configs in the solver's input, so mind the order
  // when editing the call.
  void run(const std::vector<std::shared_ptr<Task>>& level_tasks, const std::vector<VectorXd>& goals,
           const std::vector<MatrixXd>& jacobians, const std::vector<ObjectiveSolveConfig>& configs,
           const MatrixXd& C = MatrixXd::Zero(0, 7), const VectorXd& lower = VectorXd(),
           const VectorXd& upper = VectorXd()) {
    // A fresh result for each run makes a field that the advisor leaves alone show its default
    // rather than the value of the run before.
    result = VelocitySolverResult();
    const PrioritizedSolveOptions options;
    solver.run_weighted_advisor(advisory, {goals, jacobians, configs, level_tasks, C, lower, upper, options},
                                result);
  }

  KinematicsSolver solver;
  KinematicsSolver::WeightedAdvisoryResult advisory;
  VelocitySolverResult result;
};

TEST_F(AdvisorRun, PoseLevelsGiveErrorNormsFromTheirRows) {
  // Zero Jacobians: the residual is the goal itself.
  const auto pose = typed("pose", 1, TaskType::FRAME_POSE, 6, 1.0);
  // The position rows (3, 4, 0) have norm 5 and the orientation rows (0, 0, 2) norm 2. Over all
  // six rows that is sqrt(9 + 16 + 4) = sqrt(29).
  run({pose}, {(VectorXd(6) << 3, 4, 0, 0, 0, 2).finished()}, {MatrixXd::Zero(6, 7)}, {config_of(1)});
  ASSERT_TRUE(advisory.available);
  EXPECT_EQ(advisory.status, SolverStatus::SUCCESS);
  // No motion can reduce the residual when the Jacobian is zero, so the answer is to stand still.
  EXPECT_TRUE(advisory.velocity.isZero());
  EXPECT_EQ(advisory.v_norm, 0.0);
  ASSERT_EQ(advisory.objective_residual_norms.size(), 1u);
  EXPECT_DOUBLE_EQ(advisory.objective_residual_norms[0], std::sqrt(29.0));
  EXPECT_TRUE(result.weighted_advisory_available);
  EXPECT_DOUBLE_EQ(result.weighted_advisory_pos_task_error_norm, 5.0);
  EXPECT_DOUBLE_EQ(result.weighted_advisory_ori_task_error_norm, 2.0);
  EXPECT_EQ(result.weighted_advisory_condition_number, advisory.condition_number);
  EXPECT_FALSE(result.advisor_scale_adapt_active);

  // A merged level (position rows, then pose rows): the position task supplies e_pos, the pose
  // task's last three rows e_ori.
  auto& tasks = Access::tasks_(solver);
  // The level task passed below is null, so the advisor has to find the members in the solver's
  // own task list. This reference writes straight into that list.
  tasks = {typed("p", 3, TaskType::FRAME_POSITION, 3, 1.0), typed("f", 3, TaskType::FRAME_POSE, 6, 1.0)};
  // Rows 0 to 2 belong to the position task, 3 to 5 to the pose task's position and 6 to 8 to its
  // orientation. The nines are there to be ignored: counted in, they would raise e_pos from 1 to
  // about 15.6.
  run({nullptr}, {(VectorXd(9) << 0, 0, 1, 9, 9, 9, 0, 3, 4).finished()}, {MatrixXd::Zero(9, 7)},
      {config_of(3)});
  ASSERT_TRUE(advisory.available);
  EXPECT_DOUBLE_EQ(result.weighted_advisory_pos_task_error_norm, 1.0);
  EXPECT_DOUBLE_EQ(result.weighted_advisory_ori_task_error_norm, 5.0);
}

TEST_F(AdvisorRun, FailedWeightedSolveLeavesTheResultFieldsAtTheirDefaults) {
  // x1 >= 1 and x1 <= -1 at once.
  MatrixXd C = MatrixXd::Zero(2, 7);
  C(0, 0) = C(1, 0) = 1.0;
  const auto position = typed("position", 1, TaskType::FRAME_POSITION, 3, 1.0);
  // The objective can be met on its own, since joints 0 to 2 drive its three rows directly. Only
  // the contradicting hard rows can make this solve fail.
  MatrixXd J = MatrixXd::Zero(3, 7);
  J.leftCols(3).setIdentity();
  run({position}, {VectorXd::Ones(3)}, {J}, {config_of(1)}, C, (VectorXd(2) << 1, -kInf).finished(),
      (VectorXd(2) << kInf, -1).finished());
  EXPECT_FALSE(advisory.available);
  EXPECT_NE(advisory.status, SolverStatus::SUCCESS);
  EXPECT_FALSE(advisory.message.empty());
  // The norm is NaN, not 0, so a failed run cannot be mistaken for one that chose not to move.
  EXPECT_TRUE(std::isnan(advisory.v_norm));
  EXPECT_FALSE(result.weighted_advisory_available);
  EXPECT_TRUE(std::isnan(result.weighted_advisory_v_norm));
  EXPECT_TRUE(std::isnan(result.weighted_advisory_pos_task_error_norm));
}

TEST_F(AdvisorRun, ScaleAdaptationGrowsByEpochsWithinItsBounds) {
  // Level 0 (position) cannot move: e_pos = 1; level 1 (orientation) is met: e_ori = 0. The
  // ratio is 1 against the target 0.5, so each epoch multiplies the scale by exp(0.125).
  MatrixXd J_ori = MatrixXd::Zero(3, 7);
  J_ori.leftCols(3).setIdentity();
  const std::vector<std::shared_ptr<Task>> level_tasks{
      typed("position", 1, TaskType::FRAME_POSITION, 3, 1.0),
      typed("orientation", 2, TaskType::FRAME_ORIENTATION, 3, 1.0)};
  const std::vector<VectorXd> goals{(VectorXd(3) << 1, 0, 0).finished(), VectorXd::Zero(3)};
  const std::vector<MatrixXd> jacobians{MatrixXd::Zero(3, 7), J_ori};
  const std::vector<ObjectiveSolveConfig> configs{config_of(1), config_of(2)};
  // With a step of 0.05 s and an epoch of 0.1 s, two runs make up one epoch.
  solver.dt(0.05);

  // start is the scale expected right after configure_runtime, cap the value at which growth must
  // stop.
  struct Case {
    double min, max, start, cap;
  };
  // The second case gives its bounds crossed, and they act as the range 2 to 4. The solver is
  // shared, so its scale stands at 8 when that case begins. Starting at 2 rather than 4 shows that
  // configuring restarts the scale from 1 and then clamps it, instead of clamping the running
  // value.
  for (const Case& c : {Case{0.25, 8.0, 1.0, 8.0}, Case{4.0, 2.0, 2.0, 4.0}}) {
    SCOPED_TRACE(c.min);
    SolverRuntimeConfig config;
    config.enable_advisor_scale_adapt = true;
    config.advisor_scale_adapt_ki = 0.25;
    config.advisor_scale_adapt_target_ratio = 0.5;
    config.advisor_scale_min = c.min;
    config.advisor_scale_max = c.max;
    config.advisor_scale_epoch_s = 0.1;
    solver.configure_runtime(config);
    double expected = c.start;
    // 24 epochs are enough for both cases: from 1 to 8 at a factor of exp(0.125) takes 17 epochs,
    // from 2 to 4 takes 6.
    for (int epoch = 1; epoch <= 24; ++epoch) {
      // First half of the epoch: the run is only sampled, and the scale must not move yet.
      run(level_tasks, goals, jacobians, configs);
      ASSERT_TRUE(advisory.available);
      // The reported errors are unweighted. They stay at 1 and 0 however far the scale has grown,
      // so each epoch sees the same ratio.
      EXPECT_EQ(result.weighted_advisory_pos_task_error_norm, 1.0);
      EXPECT_EQ(result.weighted_advisory_ori_task_error_norm, 0.0);
      EXPECT_FALSE(result.advisor_scale_adapt_active);
      EXPECT_DOUBLE_EQ(result.advisor_position_weight_scale_current, expected);
      // The second run completes the 0.1 s, and the adapted scale already shows in this run's
      // result.
      run(level_tasks, goals, jacobians, configs);
      expected = std::min(c.cap, expected * std::exp(0.125));
      EXPECT_TRUE(result.advisor_scale_adapt_active);
      EXPECT_NEAR(result.advisor_position_weight_scale_current, expected, 1e-12 * expected);
      EXPECT_EQ(Access::advisor_position_weight_scale_current(solver),
                result.advisor_position_weight_scale_current);
      // Closing an epoch empties the samples, so the next one starts its count anew.
      EXPECT_EQ(Access::advisor_sample_count(solver), 0);
    }
    // Makes sure that the loop really reached the limit. Exact comparison works because std::min
    // returns the cap itself.
    EXPECT_EQ(expected, c.cap);
  }
}

// The advisory's own velocity is left unset, so the reported solution can only come from the
// candidate passed beside it. The two task scales of the failed answer must be replaced, not
// extended.
TEST(WeightedFallback, ApplyReportsOneMinErrorLevel) {
  KinematicsSolver::WeightedAdvisoryResult advisory;
  advisory.available = true;
  advisory.objective_residual_norms = {0.25, 0.5};
  advisory.condition_number = 12.0;
  SolverResult answer;
  answer.status = SolverStatus::INFEASIBLE;
  answer.task_scales = {0.0, 1.0};
  VelocitySolverResult result;
  const VectorXd candidate = VectorXd::LinSpaced(7, 0.1, 0.7);
  KinematicsSolver::apply_weighted_fallback(advisory, candidate, "level 0 collapsed", answer, result);
  EXPECT_EQ(answer.status, SolverStatus::SUCCESS);
  EXPECT_EQ(answer.status_message,
            "constrained weighted fallback accepted after prioritized solver: level 0 collapsed");
  EXPECT_EQ(Eigen::Map<const VectorXd>(answer.solution.data(), 7), candidate);
  // The final error is the residual of the first level, not the largest or the sum of both.
  EXPECT_EQ(answer.final_error, 0.25);
  // One entry of -1 stands for the whole weighted solve, although the advisory covers two levels.
  // Only task_errors keeps one value per level.
  EXPECT_EQ(answer.task_scales, std::vector<double>{-1.0});
  EXPECT_EQ(answer.task_errors, advisory.objective_residual_norms);
  EXPECT_EQ(answer.task_modes_effective, std::vector<TaskSolveMode>{TaskSolveMode::MIN_ERROR});
  // This flag stays false even here. The use of the weighted fallback is reported in the velocity
  // result instead.
  EXPECT_EQ(answer.task_used_fallback, std::vector<bool>{false});
  EXPECT_EQ(answer.condition_number, 12.0);
  EXPECT_TRUE(result.weighted_fallback_used);
  EXPECT_EQ(result.recovery_stage, SolverRecoveryStage::WEIGHTED_FALLBACK);
}

// Puts a candidate velocity through the solver's acceptance checks at a fixed bent configuration.
// The robot is shared with the solver, so updating its kinematics here also sets the state that
// the checks read. It must be declared before the solver, which is built from it.
class FallbackAcceptance : public ::testing::Test {
 protected:
  FallbackAcceptance() : robot(make_arm()), solver(robot) {
    q = robot->neutral_configuration();
    q << 0.3, -0.7, 0.5, 1.1, -0.4, 0.8, 0.2;
    robot->update_kinematics(q);
  }

  // By default there are no hard rows and the contact check is off, so each test switches on just
  // the check it is about.
  bool accept(const VectorXd& v, const MatrixXd& C = MatrixXd::Zero(0, 7),
              const VectorXd& lower = VectorXd(), const VectorXd& upper = VectorXd(),
              bool contacts = false) {
    return solver.accept_weighted_fallback(v, {C, lower, upper, contacts, q, step});
  }

  std::shared_ptr<RobotModel> robot;
  KinematicsSolver solver;
  VectorXd q;
  double step = 0.01;
};

TEST_F(FallbackAcceptance, HardRowsAllowTenTimesTheConstraintTolerance) {
  // Default constraint tolerance 1e-6: rows may be exceeded by 1e-5.
  MatrixXd C = MatrixXd::Zero(1, 7);
  C(0, 0) = 1.0;
  const VectorXd lower = VectorXd::Constant(1, -1.0);
  const VectorXd upper = VectorXd::Constant(1, 1.0);
  struct Case {
    const char* name;
    VectorXd v;
    bool accepted;
  };
  const auto with_x1 = [](double x) {
    VectorXd v = VectorXd::Zero(7);
    v[0] = x;
    return v;
  };
  // The two values just above the upper bound lie on either side of the allowed 1e-5. NaN needs a
  // case of its own because every ordering comparison with it is false, so a plain test for
  // "exceeds the bound" would let it through.
  const Case cases[] = {
      {"inside", with_x1(0.5), true},
      {"upper + 0.5e-5", with_x1(1.0 + 0.5e-5), true},
      {"upper + 2e-5", with_x1(1.0 + 2e-5), false},
      {"lower - 2e-5", with_x1(-1.0 - 2e-5), false},
      {"NaN entry", with_x1(kNaN), false},
      {"wrong size", VectorXd::Zero(6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accept(c.v, C, lower, upper), c.accepted);
  }
}

TEST_F(FallbackAcceptance, ContactFramesMustStayStill) {
  Access::contact_frames(solver) = {{"tool", ContactType::POINT_CONTACT}};
  // A zero motion passes with the contact check on, so the refusals below come from the motion and
  // not from the mere presence of a contact.
  EXPECT_TRUE(accept(VectorXd::Zero(7), MatrixXd::Zero(0, 7), VectorXd(), VectorXd(), true));
  VectorXd v = VectorXd::Zero(7);
  v[1] = 1e-3;
  EXPECT_FALSE(accept(v, MatrixXd::Zero(0, 7), VectorXd(), VectorXd(), true));
  // The tool lies on the last joint's axis: spinning it moves no point of a point contact, but
  // turns a rigid one.
  VectorXd spin = VectorXd::Zero(7);
  spin[6] = 1e-3;
  EXPECT_TRUE(accept(spin, MatrixXd::Zero(0, 7), VectorXd(), VectorXd(), true));
  Access::contact_frames(solver) = {{"tool", ContactType::RIGID_CONTACT}};
  EXPECT_FALSE(accept(spin, MatrixXd::Zero(0, 7), VectorXd(), VectorXd(), true));
}

TEST_F(FallbackAcceptance, CentreOfMassMayNotMoveFurtherOutside) {
  const Eigen::Vector3d com = robot->get_com_position();
  KinematicsSolver::ComConstraintConfig config;
  config.enabled = true;
  config.normals = (MatrixXd(1, 2) << 1, 0).finished();
  // Puts the support edge 0.01 short of the current centre of mass: n . com - offset = 0.01. The
  // robot therefore starts outside its support.
  config.offsets = VectorXd::Constant(1, com.x() - 0.01);
  Access::com_constraint(solver) = config;
  EXPECT_NEAR(solver.com_support_violation(), 0.01, 1e-15);

  // Candidates that move the CoM along x by a chosen amount within the step.
  const Eigen::RowVectorXd jx = robot->get_com_jacobian().row(0);
  // The smallest joint velocity with the wanted effect: jx * v * step = dx, to first order,
  // because jx * jx^T cancels the division by the squared norm.
  const auto shifting = [&](double dx) { return VectorXd(jx.transpose() * (dx / step / jx.squaredNorm())); };
  // Standing still is accepted despite the existing violation of 0.01. The check compares the
  // violation after the step with the one before and does not ask for zero.
  EXPECT_TRUE(accept(VectorXd::Zero(7)));
  EXPECT_FALSE(accept(shifting(1e-8)));
  EXPECT_TRUE(accept(shifting(-1e-6)));
  // The look-ahead leaves the model at q.
  EXPECT_EQ(robot->get_com_position(), com);
  EXPECT_EQ(robot->get_current_configuration(), q);

  // The base link sits at the origin, so measuring in it changes nothing.
  Access::com_constraint(solver)->frame_name = "base_link";
  EXPECT_NEAR(solver.com_support_violation(), 0.01, 1e-12);
  // A disabled constraint reports no violation, although the centre of mass still lies outside.
  Access::com_constraint(solver)->enabled = false;
  EXPECT_EQ(solver.com_support_violation(), 0.0);
}

TEST_F(FallbackAcceptance, RelativePoseViolationOverSelectedAxes) {
  EXPECT_EQ(solver.relative_pose_bound_violation(), 0.0);
  const SE3 a = robot->get_frame_pose("link1");
  const SE3 b = robot->get_frame_pose("tool");
  // The tool's position seen from link1, in link1's axes. The bounds act on these coordinates, not
  // on world ones.
  const Eigen::Vector3d offset = a.rotation().transpose() * (b.translation() - a.translation());
  KinematicsSolver::RelativePoseConstraintConfig config;
  config.enabled = true;
  config.frame_a = "link1";
  config.frame_b = "tool";
  config.lower_bounds = VectorXd::Constant(6, -10.0);
  config.upper_bounds = VectorXd::Constant(6, 10.0);
  // Places the upper x bound 0.02 below the present value, so x is the one violated axis.
  config.upper_bounds[0] = offset.x() - 0.02;
  config.axis_mask = VectorXd::Ones(6);
  Access::relative_pose_constraint(solver) = config;
  EXPECT_NEAR(solver.relative_pose_bound_violation(), 0.02, 1e-12);
  // Masking out the violated axis has to bring the total to exactly zero.
  Access::relative_pose_constraint(solver)->axis_mask[0] = 0.0;
  EXPECT_EQ(solver.relative_pose_bound_violation(), 0.0);
}

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

// The weighted fallback replaces a failed prioritized answer, but its answer is a success only
// when the primary task moves as asked: along its goal, by a positive share. An answer that
// gives up the goal (a zero motion) or turns it keeps the prioritized status and says so.
TEST(WeightedFallbackStatus, AnAnswerThatDropsThePrimaryTaskIsNoSuccess) {
  struct Case {
    const char* label;
    TaskType type;
    double acceleration_limit;  // <= 0: off
    int joint_far_out;          // -1: none
  };
  const Case cases[] = {
      {"acceleration limits 0", TaskType::FRAME_POSITION, 0.0, -1},
      {"acceleration limits 0, pose task", TaskType::FRAME_POSE, 0.0, -1},
      {"a joint at 100 rad against 2 pi limits", TaskType::FRAME_POSE, -1.0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto robot = make_arm();
    const int nv = robot->nv();
    // Wide limits of about 6.28 rad make the 100 rad of the last case lie far outside on the upper
    // side.
    robot->set_joint_limits(Eigen::VectorXd::Constant(nv, -2.0 * M_PI),
                            Eigen::VectorXd::Constant(nv, 2.0 * M_PI));
    KinematicsSolver solver(robot);
    // Zero is applied as a real limit here; only a negative value, as in the last case, skips this
    // block. From a previous velocity of zero, a limit of zero leaves no velocity but zero within
    // reach.
    if (c.acceleration_limit >= 0.0) {
      solver.set_acceleration_limits(VectorXd::Constant(nv, c.acceleration_limit));
      solver.enable_acceleration_limits(true);
      solver.set_previous_joint_velocities(VectorXd::Zero(nv));
    }
    auto tool = solver.add_frame_task("tool", "tool", c.type);
    VectorXd q(nv);
    q << 0.3, -0.7, 0.5, 1.1, -0.4, 0.8, 0.2;
    robot->update_kinematics(q);
    tool->setTargetPose(robot->get_frame_pose("tool").translation() + Eigen::Vector3d(0.05, 0, 0),
                        Eigen::Matrix3d::Identity());
    // Moves the joint only after the target was set from the ordinary configuration, so the target
    // itself stays an ordinary pose near that one.
    if (c.joint_far_out >= 0) q[c.joint_far_out] = 100.0;
    const VelocitySolverResult r = solver.solve_velocity(q);
    // An answer without success still carries a full velocity vector, and the checks below index
    // into it.
    ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
    EXPECT_NE(r.status, SolverStatus::SUCCESS) << r.status_message;
    EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
    EXPECT_NE(r.status_message.find("primary task scale collapsed to zero"), std::string::npos)
        << r.status_message;
    // The velocity limits must hold for the unsuccessful answer too, since a caller may still read
    // it.
    const VectorXd vmax = robot->get_velocity_limits();
    for (int i = 0; i < nv; ++i) EXPECT_LE(std::abs(r.joint_velocities[i]), vmax[i] + 1e-9);
    // The tolerance of 0.0 asks for exact zeros, not just small numbers.
    if (c.acceleration_limit == 0.0) { EXPECT_TRUE(r.joint_velocities.isZero(0.0)); }
    // The joint far out is brought back, not pushed further.
    if (c.joint_far_out >= 0) { EXPECT_LT(r.joint_velocities[c.joint_far_out], 0.0); }
  }
}

TEST(WeightedFallbackStatus, AnAnswerAlongThePrimaryGoalIsStillASuccess) {
  // Nothing holds the primary task back: whichever road gives the answer, it is a success with
  // the primary rate along its goal.
  auto robot = make_arm();
  const int nv = robot->nv();
  KinematicsSolver solver(robot);
  auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
  VectorXd q(nv);
  q << 0.3, -0.7, 0.5, 1.1, -0.4, 0.8, 0.2;
  robot->update_kinematics(q);
  // A target just 0.01 away along x, with no acceleration limits set by the test, so the
  // prioritized solve has room to follow it.
  tool->setTargetPosition(robot->get_frame_pose("tool").translation() + Eigen::Vector3d(0.01, 0, 0));
  const VelocitySolverResult r = solver.solve_velocity(q);
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  // The prioritized answer has to do by itself: a success reached through the weighted fallback
  // would fail here.
  EXPECT_FALSE(r.weighted_fallback_used);
}

}  // namespace
}  // namespace soravel::test
