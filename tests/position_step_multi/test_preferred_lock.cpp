// Preferred joint lock of the multi-target step: the locked candidate against the unlocked
// fallback, the result fields of both outcomes and the state after each.
#include <cmath>

#include "position_step_multi/dual_arm_fixture.hpp"

namespace soravel {
namespace {

using test::Access;

class PreferredLock : public test::DualArm {
 protected:
  std::shared_ptr<FrameTask> left;
  PositionStepOptions options;

  void SetUp() override {
    left = solver.add_frame_task("left", "l_tcp", TaskType::FRAME_POSITION);
    options.preferred_locked_joint_indices = {0};  // keep the torso still when possible
    options.max_steps = 5;
  }
  // A target `distance` ahead of the left hand, with a gain so small that one step barely
  // changes the error: the candidate ends where it started.
  std::vector<TaskTarget> ahead(double distance, double gain = 0.01) {
    return {TaskTarget("left", test::moved(pose_of("l_tcp", q0), {distance, 0.0, 0.0}), gain, gain)};
  }
};

TEST_F(PreferredLock, CandidateWithinTrackingToleranceIsAccepted) {
  const PositionIKResult r = solver.solve_position_step(q0, ahead(0.02), options);
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_TRUE(r.preferred_lock_attempted);
  EXPECT_TRUE(r.preferred_lock_used);
  EXPECT_FALSE(r.preferred_lock_fallback_used);
  EXPECT_EQ(r.preferred_lock_candidate_status, SolverStatus::SUCCESS);
  EXPECT_NEAR(r.preferred_lock_candidate_position_error, 0.02, 1e-5);
  EXPECT_EQ(r.preferred_lock_candidate_orientation_error, 0.0);
  EXPECT_NEAR(r.preferred_lock_candidate_step_norm, (r.q_solution - q0).norm(), 1e-12);
  EXPECT_GE(r.preferred_lock_candidate_time_ms, 0.0);
  EXPECT_EQ(r.iterations_used, 1);  // one step although five were asked for
  EXPECT_EQ(r.q_solution[0], q0[0]);  // the torso stayed
  EXPECT_GT((r.q_solution - q0).norm(), 0.0);
  EXPECT_FALSE(Access::position_step_preferred_lock_active(solver));
  EXPECT_EQ(Access::position_step_depth(solver), 0);
}

TEST_F(PreferredLock, CandidateThatNeitherTracksNorImprovesFallsBack) {
  const PositionIKResult r = solver.solve_position_step(q0, ahead(0.05), options);
  EXPECT_TRUE(r.preferred_lock_attempted);
  EXPECT_FALSE(r.preferred_lock_used);
  EXPECT_TRUE(r.preferred_lock_fallback_used);
  EXPECT_EQ(r.preferred_lock_candidate_status, SolverStatus::SUCCESS);
  EXPECT_GT(r.preferred_lock_candidate_position_error, 0.049);
  EXPECT_TRUE(std::isfinite(r.preferred_lock_candidate_step_norm));
  EXPECT_EQ(r.iterations_used, 1);
  EXPECT_NE(r.q_solution[0], q0[0]);  // the fallback may turn the torso
  EXPECT_FALSE(Access::position_step_preferred_lock_active(solver));
  EXPECT_EQ(Access::position_step_depth(solver), 0);
  EXPECT_TRUE(Access::position_step_locked_indices(solver).empty());
}

TEST_F(PreferredLock, CandidateThatCutsTheErrorEnoughIsAccepted) {
  // 5 cm away, but a fast gain cuts the error by far more than 2 % in the locked step.
  const PositionIKResult r = solver.solve_position_step(q0, ahead(0.05, 20.0), options);
  EXPECT_TRUE(r.preferred_lock_used) << r.preferred_lock_candidate_position_error;
  EXPECT_LT(r.preferred_lock_candidate_position_error, 0.05 * 0.98);
  EXPECT_EQ(r.q_solution[0], q0[0]);
}

TEST_F(PreferredLock, StepLimitRejectsALargeCandidate) {
  options.preferred_lock_max_step_norm = 1e-6;
  const PositionIKResult r = solver.solve_position_step(q0, ahead(0.05, 20.0), options);
  EXPECT_TRUE(r.preferred_lock_fallback_used);
  EXPECT_GT(r.preferred_lock_candidate_step_norm, 1e-6);
}

TEST_F(PreferredLock, SingleTargetStepDelegatesToTheLockedCandidate) {
  const Eigen::Matrix4d goal = test::moved(pose_of("l_tcp", q0), {0.02, 0.0, 0.0});
  left->setTargetPose(goal.block<3, 1>(0, 3), goal.block<3, 3>(0, 0));
  const PositionIKResult r = solver.solve_position_step(q0, goal, "left", options);
  EXPECT_TRUE(r.preferred_lock_attempted) << r.status_message;
  EXPECT_EQ(r.iterations_used, 1);
  EXPECT_TRUE(std::isfinite(r.preferred_lock_candidate_position_error));
  EXPECT_TRUE(r.preferred_lock_used);
  EXPECT_EQ(r.q_solution[0], q0[0]);
  EXPECT_FALSE(Access::position_step_preferred_lock_active(solver));
  EXPECT_EQ(Access::position_step_depth(solver), 0);
}

TEST_F(PreferredLock, SingleTargetStallMovesOneCountMultiTargetBoth) {
  // Each step follows its own rule: the single-target finish moves the consecutive count only,
  // the multi-target finish grows both counters.
  solver.enable_stall_handler(0.0);
  solver.configure_stall_handler(100, 0.2, 0.0);
  PositionStepOptions o;
  for (int i = 0; i < 15; ++i) o.locked_joint_indices.push_back(i);
  auto& handler = Access::stall_handler(solver);
  handler.consecutive_stall_steps = 4;
  handler.stalled_position_steps = 7;
  const Eigen::Matrix4d goal = test::moved(pose_of("l_tcp", q0), {0.05, 0.0, 0.0});
  const PositionIKResult single = solver.solve_position_step(q0, goal, "left", o);
  ASSERT_EQ(single.q_solution, q0) << single.status_message;
  ASSERT_FALSE(single.position_step_hold_active) << single.status_message;
  // One count for the call; the second counter belongs to the multi-target step.
  EXPECT_EQ(handler.consecutive_stall_steps, 5);
  EXPECT_EQ(handler.stalled_position_steps, 7);
  const int before = handler.consecutive_stall_steps;
  const PositionIKResult multi = solver.solve_position_step(q0, {TaskTarget("left", goal)}, o);
  ASSERT_EQ(multi.q_solution, q0);
  ASSERT_FALSE(multi.position_step_hold_active) << multi.status_message;
  EXPECT_EQ(handler.consecutive_stall_steps, before + 1);
  EXPECT_EQ(handler.stalled_position_steps, 8);
}

}  // namespace
}  // namespace soravel
