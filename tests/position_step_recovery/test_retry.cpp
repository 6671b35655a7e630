// Minimum-error retry of a position step with scripted promotion and rerun: when it is tried,
// what the rerun sees, and what is left after a kept or a rejected retry.
#include <stdexcept>
#include <string>
#include <vector>

#include "position_step_recovery/recovery_test_support.hpp"

namespace soravel {
namespace {

using test::Access;
using Records = KinematicsSolver::PositionStepPromotionRecords;

constexpr double kDt = 0.01;

// The tests call the retry directly with a hand-written last velocity result and two callbacks.
// The promote callback changes the task, the rerun callback returns a prepared answer, and no real
// step is solved, so each outcome depends only on the inputs a test sets.
class Retry : public ::testing::Test {
 protected:
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(test::kSpheres);
  // Built from robot, so robot has to stay declared above it: members are initialised in
  // declaration order.
  KinematicsSolver solver{robot};
  std::shared_ptr<FrameTask> reach;
  PositionStepOptions options;
  VelocitySolverResult last;
  Eigen::VectorXd q = Eigen::Vector2d(0.1, 0.2);
  // Counts calls of the promotion callback, including those that promote nothing, so 0 means the
  // retry was refused before it reached the callback.
  int promotions = 0;
  int reruns = 0;
  // What the rerun returns (q_solution and status), and what it sees of the solver.
  PositionIKResult scripted;
  // Starts at a mode other than the expected MIN_ERROR, so a rerun that never ran cannot pass the
  // check.
  TaskSolveMode mode_in_rerun = TaskSolveMode::SCALE;
  bool flag_in_rerun = false;

  // The defaults describe a retry that may run and would be kept: fallback permitted, and a rerun
  // that succeeds and moves the first slider by 0.01.
  void SetUp() override {
    reach = solver.add_frame_task("reach", "a", TaskType::FRAME_POSITION);
    options.primary_allow_min_error_fallback = true;
    scripted.q_solution = q + Eigen::Vector2d(0.01, 0.0);
    scripted.status = SolverStatus::SUCCESS;
  }

  // The single-target promotion: the frame task in SCALE or SCALE_ELASTIC goes to MIN_ERROR.
  std::function<bool(Records*)> promote() {
    return [this](Records* records) {
      ++promotions;
      if (!reach->active ||
          (reach->solve_mode != TaskSolveMode::SCALE && reach->solve_mode != TaskSolveMode::SCALE_ELASTIC))
        return false;
      // The old mode is recorded before it is overwritten; the record is what allows the caller to
      // put SCALE or SCALE_ELASTIC back afterwards.
      records->emplace_back(reach.get(), reach->solve_mode);
      reach->solve_mode = TaskSolveMode::MIN_ERROR;
      return true;
    };
  }
  std::function<PositionIKResult()> rerun() {
    // Captures this, so scripted is read when the rerun is called and a test may change it up to
    // that point.
    return [this]() {
      ++reruns;
      mode_in_rerun = reach->solve_mode;
      flag_in_rerun = Access::position_step_min_error_retry_active(solver);
      return scripted;
    };
  }
  // The step starts at q and q_candidate is where the nominal step ended; passing q itself means
  // the robot stood still.
  std::optional<PositionIKResult> attempt(const Eigen::VectorXd& q_candidate, bool allowed = true) {
    return solver.attempt_min_error_position_step_retry(q, options, kDt, allowed, last, q_candidate,
                                                        promote(), rerun());
  }
};

// Each row sets the constraints, the nominal result and whether the robot moved, and expects a
// retry or none. With collision or CoM active, a success needs a nearly collapsed scale: 5e-5
// triggers the retry, 2e-4 does not, and an empty scale list does not either. A numerical error
// counts only when the robot stood still, whatever the scale. With neither constraint, only an
// infeasible result reported as a collapsed primary scale is retried.
TEST_F(Retry, DecisionTable) {
  struct Case {
    const char* name;
    bool collision;
    bool com;  // a configured CoM support constraint (enabled)
    SolverStatus status;
    std::vector<double> scales;
    std::string message;
    bool moved;  // the nominal step moved the robot
    bool attempted;
  };
  const std::string collapsed = "primary task scale collapsed to zero under active constraints";
  const std::vector<Case> cases = {
      {"collision, success, scale 5e-5", true, false, SolverStatus::SUCCESS, {5e-5}, "", true, true},
      {"collision, success, scale 2e-4", true, false, SolverStatus::SUCCESS, {2e-4}, "", true, false},
      {"collision, no progress, scale 0", true, false, SolverStatus::NO_PROGRESS, {0.0}, "", true, true},
      {"collision, success, no scales", true, false, SolverStatus::SUCCESS, {}, "", true, false},
      {"collision, infeasible, scale 5e-5", true, false, SolverStatus::INFEASIBLE, {5e-5}, "", true, true},
      {"collision, infeasible, scale 0.5", true, false, SolverStatus::INFEASIBLE, {0.5}, "", true, false},
      {"collision, numerical error, standing", true, false, SolverStatus::NUMERICAL_ERROR, {1.0}, "", false, true},
      {"collision, numerical error, moving", true, false, SolverStatus::NUMERICAL_ERROR, {0.0}, "", true, false},
      {"collision, empty problem", true, false, SolverStatus::EMPTY_PROBLEM, {0.0}, "", false, false},
      {"CoM, success, scale 5e-5", false, true, SolverStatus::SUCCESS, {5e-5}, "", true, true},
      {"CoM, numerical error, standing", false, true, SolverStatus::NUMERICAL_ERROR, {1.0}, "", false, true},
      {"none, infeasible, collapsed", false, false, SolverStatus::INFEASIBLE, {0.5}, collapsed, true, true},
      {"none, infeasible, other message", false, false, SolverStatus::INFEASIBLE, {0.0}, "rows infeasible", true, false},
      {"none, success, scale 0", false, false, SolverStatus::SUCCESS, {0.0}, "", true, false},
      {"none, numerical error, standing", false, false, SolverStatus::NUMERICAL_ERROR, {0.0}, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The solver is shared by all rows, so both constraints are set or cleared each time;
    // otherwise a row would inherit those of the row before.
    if (c.collision)
      solver.configure_collision_constraint(0.05, {}, {}, true, 1);
    else
      solver.clear_collision_constraint();
    if (c.com) {
      Access::com_constraint(solver).emplace();
      Access::com_constraint(solver)->enabled = true;
    } else {
      Access::com_constraint(solver).reset();
    }
    last = VelocitySolverResult();
    last.status = c.status;
    last.task_scales = c.scales;
    last.status_message = c.message;
    // The reason is kept in step with the message, so a row never describes a collapse in one
    // field and not in the other.
    last.status_reason =
        c.message == collapsed ? StatusReason::PRIMARY_SCALE_COLLAPSED : StatusReason::NONE;
    promotions = 0;
    const Eigen::VectorXd candidate = c.moved ? Eigen::VectorXd(q + Eigen::Vector2d(1e-3, 0.0)) : q;
    EXPECT_EQ(attempt(candidate).has_value(), c.attempted);
    // A refused row must not even call the promotion.
    EXPECT_EQ(promotions, c.attempted ? 1 : 0);
    // The mode is back after a kept retry too: the promotion lasts for the rerun only.
    EXPECT_EQ(reach->solve_mode, TaskSolveMode::SCALE);
  }
  // A disabled CoM constraint counts as none.
  Access::com_constraint(solver)->enabled = false;
  solver.clear_collision_constraint();
  last.status = SolverStatus::SUCCESS;
  last.task_scales = {0.0};
  EXPECT_FALSE(attempt(q + Eigen::Vector2d(1e-3, 0.0)));
}

// The last result would open the retry, so each refusal comes from the one condition changed just
// before it: the option, the caller's permission, or the flag of a retry already running, which
// prevents nesting.
TEST_F(Retry, PermissionFlagAndMinErrorTaskStopIt) {
  last.status = SolverStatus::INFEASIBLE;
  last.status_message = "primary task scale collapsed to zero under active constraints";
  last.status_reason = StatusReason::PRIMARY_SCALE_COLLAPSED;
  options.primary_allow_min_error_fallback = false;
  EXPECT_FALSE(attempt(q));
  options.primary_allow_min_error_fallback = true;
  EXPECT_FALSE(attempt(q, false));
  Access::position_step_min_error_retry_active(solver) = true;
  EXPECT_FALSE(attempt(q));
  Access::position_step_min_error_retry_active(solver) = false;
  EXPECT_EQ(promotions, 0);
  // A task already in MIN_ERROR is not promoted: no rerun.
  reach->solve_mode = TaskSolveMode::MIN_ERROR;
  EXPECT_FALSE(attempt(q));
  // The callback was asked once and declined, which ends the attempt before the rerun.
  EXPECT_EQ(promotions, 1);
  EXPECT_EQ(reruns, 0);
}

TEST_F(Retry, RerunRunsPromotedAndItsResultIsKeptWhenItMovesOrSucceeds) {
  last.status = SolverStatus::INFEASIBLE;
  last.status_message = "primary task scale collapsed to zero under active constraints";
  last.status_reason = StatusReason::PRIMARY_SCALE_COLLAPSED;
  // Differs from the fixture's SCALE, so the final check shows that the recorded mode returns and
  // not a fixed one.
  reach->solve_mode = TaskSolveMode::SCALE_ELASTIC;
  struct Case {
    bool moves;
    SolverStatus status;
  };
  // Either ground is enough alone: the first rerun moves 1e-3 but is infeasible, the second stands
  // still but succeeds.
  for (const Case& c : std::vector<Case>{{true, SolverStatus::INFEASIBLE}, {false, SolverStatus::SUCCESS}}) {
    scripted.q_solution = c.moves ? Eigen::VectorXd(q + Eigen::Vector2d(1e-3, 0.0)) : q;
    scripted.status = c.status;
    const std::optional<PositionIKResult> result = attempt(q);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->q_solution == scripted.q_solution);
    EXPECT_EQ(mode_in_rerun, TaskSolveMode::MIN_ERROR);
    EXPECT_TRUE(flag_in_rerun);
    EXPECT_FALSE(Access::position_step_min_error_retry_active(solver));
    EXPECT_EQ(reach->solve_mode, TaskSolveMode::SCALE_ELASTIC);
  }
}

// With dt = 0.01 the standstill bound is 1e-7, so a rerun that moves 5e-8 counts as still; having
// failed as well, it is dropped and no result is returned.
TEST_F(Retry, RejectedRetryRestoresTheSnapshot) {
  last.status = SolverStatus::INFEASIBLE;
  last.status_message = "primary task scale collapsed to zero under active constraints";
  last.status_reason = StatusReason::PRIMARY_SCALE_COLLAPSED;
  // Gives the model and the solver's velocities known values before the attempt, to compare with
  // after the rerun has overwritten them.
  robot->update_configuration(q);
  Access::previous_joint_velocities(solver) = Eigen::Vector2d(0.3, 0.4);
  // The rerun stands still (within dt x 1e-5), fails, and changes solver and model state.
  scripted.q_solution = q + Eigen::Vector2d(5e-8, 0.0);
  scripted.status = SolverStatus::INFEASIBLE;
  const auto changing = [&]() {
    // Changes a task field the promotion does not record, so only the snapshot can bring it back.
    reach->allow_min_error_fallback = true;
    Access::previous_joint_velocities(solver) = Eigen::Vector2d(-1.0, 0.0);
    robot->update_configuration(Eigen::Vector2d(-0.5, 0.5));
    return scripted;
  };
  EXPECT_FALSE(solver.attempt_min_error_position_step_retry(q, options, kDt, true, last, q, promote(), changing));
  EXPECT_EQ(reach->solve_mode, TaskSolveMode::SCALE);
  EXPECT_FALSE(reach->allow_min_error_fallback);
  EXPECT_TRUE(Access::previous_joint_velocities(solver) == Eigen::Vector2d(0.3, 0.4));
  EXPECT_TRUE(robot->get_current_configuration() == q);
}

// The promote callback touches only the reach task, so the split seen in the rerun is the retry's
// own work. The scripted rerun succeeds, so the layout is restored after a kept retry, not just a
// rejected one.
TEST_F(Retry, RerunSplitsSwitchingGroupsAndRestoresTheLayout) {
  auto group = solver.add_pose_task_group("tool", "b", 1, 1, false, true);  // switching, MERGED
  SolverRuntimeConfig config = solver.runtime_config();
  config.enable_auto_task_layout = true;
  solver.configure_runtime(config);
  Access::active_task_layout(solver) = TaskLayout::MERGED;
  Access::auto_layout_cooldown_count(solver) = 4;
  last.status = SolverStatus::INFEASIBLE;
  last.status_message = "primary task scale collapsed to zero under active constraints";
  last.status_reason = StatusReason::PRIMARY_SCALE_COLLAPSED;
  // Both observers start at the opposite of what is expected, so they pass only if the rerun
  // really looked.
  TaskLayout seen = TaskLayout::MERGED;
  bool split_active = false;
  const auto looking = [&]() {
    seen = group->auto_layout;
    // Read inside the rerun, because the merged task is active again by the time the attempt
    // returns.
    split_active = group->position_task->active && group->orientation_task->active && !group->merged_task->active;
    return scripted;
  };
  ASSERT_TRUE(solver.attempt_min_error_position_step_retry(q, options, kDt, true, last, q, promote(), looking));
  EXPECT_EQ(seen, TaskLayout::SPLIT);
  EXPECT_TRUE(split_active);
  EXPECT_EQ(Access::active_task_layout(solver), TaskLayout::MERGED);
  // The cooldown is not put back to 4: it ends at zero, unlike the layout.
  EXPECT_EQ(Access::auto_layout_cooldown_count(solver), 0);
  EXPECT_EQ(group->auto_layout, TaskLayout::MERGED);
  EXPECT_TRUE(group->merged_task->active);
  EXPECT_FALSE(group->position_task->active);
}

// The rerun throws after the promotion has been made, so the flag and the task mode must be
// restored while the exception passes through to the caller.
TEST_F(Retry, ExceptionFromTheRerunLeavesNoPromotionBehind) {
  last.status = SolverStatus::INFEASIBLE;
  last.status_message = "primary task scale collapsed to zero under active constraints";
  last.status_reason = StatusReason::PRIMARY_SCALE_COLLAPSED;
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not fit the rerun's signature.
  const auto throwing = []() -> PositionIKResult { throw std::runtime_error("rerun failed"); };
  EXPECT_THROW(solver.attempt_min_error_position_step_retry(q, options, kDt, true, last, q, promote(), throwing),
               std::runtime_error);
  EXPECT_FALSE(Access::position_step_min_error_retry_active(solver));
  EXPECT_EQ(reach->solve_mode, TaskSolveMode::SCALE);
}

}  // namespace
}  // namespace soravel
