// SolveDiagnostics: defined defaults, a faithful copy of a position result, and which mechanisms
// count as an intervention.
#include <gtest/gtest.h>

#include <cmath>

#include "soravel/solve_diagnostics.hpp"

namespace soravel {
namespace {

// The tests fill a PositionIKResult by hand, pass it to make_solve_diagnostics and read the
// returned record, so no solver runs. Most fields are expected to arrive unchanged, while
// any_intervention is computed from several of them. The copy test checks values field by field,
// and the last test walks a table that makes one edit per row and compares the flag.
TEST(SolveDiagnostics, FreshRecordHoldsNoUndefinedValues) {
  const SolveDiagnostics d;
  EXPECT_EQ(d.collision_rejection_count, 0);
  EXPECT_EQ(d.stall_escape_count, 0);
  EXPECT_EQ(d.condition_number, 1.0);
  EXPECT_FALSE(d.any_intervention);
  EXPECT_TRUE(std::isnan(d.weighted_advisory_v_norm));
  EXPECT_EQ(d.preferred_lock_candidate_status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(d.active_task_layout, TaskLayout::SPLIT);
}

TEST(SolveDiagnostics, CopiesEveryDiagnosticField) {
  PositionIKResult r;
  r.collision_rejection_count = 2;
  r.stall_escape_count = 3;
  r.condition_number = 42.0;
  r.task_scales = {1.0, 0.5};
  r.task_used_fallback = {false, true};
  r.task_modes_effective = {TaskSolveMode::SCALE, TaskSolveMode::MIN_ERROR};
  r.weighted_advisory_available = true;
  r.weighted_fallback_used = true;
  // Neighbouring fields get different values, here 0.1 to 0.4, so two fields swapped in the copy
  // would fail the test.
  r.weighted_advisory_v_norm = 0.1;
  r.weighted_advisory_pos_task_error_norm = 0.2;
  r.weighted_advisory_ori_task_error_norm = 0.3;
  r.weighted_advisory_condition_number = 0.4;
  r.advisor_position_weight_scale_current = 2.0;
  r.advisor_scale_adapt_active = true;
  r.active_task_layout = TaskLayout::MERGED;
  r.recovery_stage = SolverRecoveryStage::WEIGHTED_FALLBACK;
  r.binding_score = 0.7;
  r.preferred_lock_attempted = true;
  r.preferred_lock_candidate_status = SolverStatus::NO_PROGRESS;
  r.preferred_lock_candidate_position_error = 0.01;
  r.preferred_lock_candidate_orientation_error = 0.02;
  r.preferred_lock_candidate_step_norm = 0.03;
  r.preferred_lock_candidate_time_ms = 4.0;
  const SolveDiagnostics d = make_solve_diagnostics(r);
  EXPECT_EQ(d.collision_rejection_count, 2);
  EXPECT_EQ(d.stall_escape_count, 3);
  EXPECT_EQ(d.condition_number, 42.0);
  EXPECT_EQ(d.task_scales, r.task_scales);
  EXPECT_EQ(d.task_used_fallback, r.task_used_fallback);
  EXPECT_EQ(d.task_modes_effective, r.task_modes_effective);
  EXPECT_TRUE(d.weighted_advisory_available && d.weighted_fallback_used && d.advisor_scale_adapt_active);
  // Exact comparison is right for a plain copy. A field left out of it would still hold its NaN
  // default and compare unequal.
  EXPECT_EQ(d.weighted_advisory_v_norm, 0.1);
  EXPECT_EQ(d.weighted_advisory_pos_task_error_norm, 0.2);
  EXPECT_EQ(d.weighted_advisory_ori_task_error_norm, 0.3);
  EXPECT_EQ(d.weighted_advisory_condition_number, 0.4);
  EXPECT_EQ(d.advisor_position_weight_scale_current, 2.0);
  EXPECT_EQ(d.active_task_layout, TaskLayout::MERGED);
  EXPECT_EQ(d.recovery_stage, SolverRecoveryStage::WEIGHTED_FALLBACK);
  EXPECT_EQ(d.binding_score, 0.7);
  EXPECT_TRUE(d.preferred_lock_attempted);
  // These two flags stay false in the source, which shows that an attempted lock is not reported
  // as a used one.
  EXPECT_FALSE(d.preferred_lock_used || d.preferred_lock_fallback_used);
  EXPECT_EQ(d.preferred_lock_candidate_status, SolverStatus::NO_PROGRESS);
  EXPECT_EQ(d.preferred_lock_candidate_position_error, 0.01);
  EXPECT_EQ(d.preferred_lock_candidate_orientation_error, 0.02);
  EXPECT_EQ(d.preferred_lock_candidate_step_norm, 0.03);
  EXPECT_EQ(d.preferred_lock_candidate_time_ms, 4.0);
}

TEST(SolveDiagnostics, InterventionsAreRejectionsEscapesAndPreferredLocks) {
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing. One
    // with a capture would not convert.
    void (*edit)(PositionIKResult&);
    bool intervention;
  };
  // A count of 1 already raises the flag. The first row guards against a flag that is stuck at
  // true, and the last two name events that are recorded without counting as interventions.
  const Case cases[] = {
      {"nothing", [](PositionIKResult&) {}, false},
      {"collision rejection", [](PositionIKResult& r) { r.collision_rejection_count = 1; }, true},
      {"stall escape", [](PositionIKResult& r) { r.stall_escape_count = 1; }, true},
      {"preferred lock used", [](PositionIKResult& r) { r.preferred_lock_used = true; }, true},
      {"preferred lock fallback", [](PositionIKResult& r) { r.preferred_lock_fallback_used = true; }, true},
      {"weighted fallback only", [](PositionIKResult& r) { r.weighted_fallback_used = true; }, false},
      {"preferred lock only attempted", [](PositionIKResult& r) { r.preferred_lock_attempted = true; }, false},
  };
  for (const Case& c : cases) {
    // A new result per row keeps edits apart. With a shared one, the rejection count set in the
    // second row would still raise the flag in the rows that expect false.
    PositionIKResult r;
    c.edit(r);
    // The rows share this one assertion, so the label is what tells a failing row from the others.
    EXPECT_EQ(make_solve_diagnostics(r).any_intervention, c.intervention) << c.label;
  }
}

}  // namespace
}  // namespace soravel
