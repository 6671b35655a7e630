// Default-constructed result records: what a reader sees in a record no solve has filled.
#include <gtest/gtest.h>

#include <cmath>

#include "soravel/position_ik.hpp"

namespace soravel {
namespace {

// Two helpers check the defaults in layers. The velocity check runs the base check first, and the
// test passes a PositionIKResult through the velocity check before it reads the fields that the
// position record adds. A changed default in a shared field therefore shows up through the larger
// records too. The checks are EXPECT macros, so one wrong default does not hide those after it.
void expect_base_defaults(const SolverResult& r) {
  EXPECT_TRUE(r.solution.empty());
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(r.computation_time_ms, 0.0);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.final_error, 0.0);
  EXPECT_TRUE(r.task_scales.empty() && r.task_errors.empty());
  EXPECT_TRUE(r.task_modes_effective.empty() && r.task_used_fallback.empty());
  EXPECT_TRUE(r.status_message.empty());
  EXPECT_EQ(r.condition_number, 1.0);
}

void expect_velocity_defaults(const VelocitySolverResult& r) {
  expect_base_defaults(r);
  EXPECT_TRUE(r.saturated_joints.empty());
  EXPECT_FALSE(r.limits_applied);
  EXPECT_EQ(r.joint_velocities.size(), 0);
  // One sum covers four counters: as counts cannot be negative, a zero sum means four zeros.
  EXPECT_EQ(r.collision_pairs_considered + r.collision_exact_distance_queries + r.collision_bound_culled_pairs +
                r.collision_sphere_culled_pairs,
            0u);
  EXPECT_FALSE(r.weighted_advisory_available || r.weighted_fallback_used || r.collision_budget_exhausted);
  // NaN compares unequal even to itself, so an equality check could not pass here. It also keeps
  // "not measured" apart from a real error of 0.0.
  EXPECT_TRUE(std::isnan(r.weighted_advisory_v_norm) && std::isnan(r.weighted_advisory_pos_task_error_norm) &&
              std::isnan(r.weighted_advisory_ori_task_error_norm) &&
              std::isnan(r.weighted_advisory_condition_number));
  EXPECT_EQ(r.advisor_position_weight_scale_current, 1.0);
  EXPECT_EQ(r.active_task_layout, TaskLayout::SPLIT);
  EXPECT_EQ(r.recovery_stage, SolverRecoveryStage::PRIORITIZED);
  EXPECT_EQ(r.binding_score, 0.0);
  EXPECT_FALSE(r.preferred_lock_attempted || r.preferred_lock_used || r.preferred_lock_fallback_used);
  EXPECT_EQ(r.preferred_lock_candidate_status, SolverStatus::INVALID_INPUT);
  EXPECT_TRUE(std::isnan(r.preferred_lock_candidate_position_error) &&
              std::isnan(r.preferred_lock_candidate_orientation_error) &&
              std::isnan(r.preferred_lock_candidate_step_norm));
  EXPECT_EQ(r.preferred_lock_candidate_time_ms, 0.0);
}

TEST(ResultRecords, FreshRecordsReadAsUnfilled) {
  expect_base_defaults(SolverResult{});
  expect_velocity_defaults(VelocitySolverResult{});
  // A const object without an initializer compiles only if the type gives its members values by
  // default.
  const PositionIKResult r;
  expect_velocity_defaults(r);
  EXPECT_EQ(r.q_solution.size(), 0);
  // Eigen leaves a fresh fixed-size matrix uninitialized, so the record has to set the identity
  // itself. Tolerance 0.0 demands exact entries.
  EXPECT_TRUE(r.achieved_pose.isIdentity(0.0));
  EXPECT_EQ(r.position_error + r.orientation_error, 0.0);
  EXPECT_EQ(r.iterations_used + r.collision_rejection_count + r.stall_escape_count, 0);
  EXPECT_TRUE(r.position_error_trace.empty() && r.orientation_error_trace.empty());
  EXPECT_FALSE(r.position_step_hold_active);
}

}  // namespace
}  // namespace soravel
