// Position step option checks: their order, their messages and what they let through.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "soravel/position_ik.hpp"

namespace soravel {
namespace {

// Pins down the option checks and default values of the position solver's records. A table edits
// one fresh PositionStepOptions per row, runs validate_position_step_options for seven joints and
// compares both the answer and the exact message. The index-list check is then called directly for
// its edge cases, and the last test fixes the defaults that callers get when they set nothing.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct OptionCase {
  const char* label;
  // Changes an options object that starts from the defaults, so a row states only what differs
  // from them.
  std::function<void(PositionStepOptions&)> edit;
  const char* message;  // empty: the options pass
};

TEST(PositionStepOptions, ChecksRunInOrderWithTheirMessages) {
  // Seven joints make 0 to 6 the valid indices. A list reports its first bad entry and accepts
  // repeats, so {3, 3, 100} fails on 100 and not on the second 3. Some scalars must be finite and
  // >= 0, while the orientation tolerance and the maximum lock step need only be finite, so -1.0
  // passes for those two.
  const OptionCase cases[] = {
      {"defaults", [](PositionStepOptions&) {}, ""},
      {"excluded", [](PositionStepOptions& o) { o.excluded_joint_indices = {0, 7}; },
       "excluded_joint_indices must list valid nv indices in [0, 6]; got 7"},
      {"locked", [](PositionStepOptions& o) { o.locked_joint_indices = {9}; },
       "locked_joint_indices must list valid nv indices in [0, 6]; got 9"},
      {"integration", [](PositionStepOptions& o) { o.integration_zero_velocity_indices = {-1, 2}; },
       "integration_zero_velocity_indices must list valid nv indices in [0, 6]; got -1"},
      {"preferred", [](PositionStepOptions& o) { o.preferred_locked_joint_indices = {3, 3, 100}; },
       "preferred_locked_joint_indices must list valid nv indices in [0, 6]; got 100"},
      {"step norm negative", [](PositionStepOptions& o) { o.max_configuration_step_norm = -1.0; },
       "max_configuration_step_norm must be finite and >= 0"},
      {"step norm NaN", [](PositionStepOptions& o) { o.max_configuration_step_norm = kNaN; },
       "max_configuration_step_norm must be finite and >= 0"},
      {"tracking", [](PositionStepOptions& o) { o.preferred_lock_tracking_tolerance = -0.1; },
       "preferred_lock_tracking_tolerance must be finite and >= 0"},
      {"orientation inf", [](PositionStepOptions& o) { o.preferred_lock_orientation_tolerance = kInf; },
       "preferred_lock_orientation_tolerance must be finite"},
      {"orientation negative passes",
       [](PositionStepOptions& o) { o.preferred_lock_orientation_tolerance = -1.0; }, ""},
      {"max step NaN", [](PositionStepOptions& o) { o.preferred_lock_max_step_norm = kNaN; },
       "preferred_lock_max_step_norm must be finite"},
      {"max step negative passes",
       [](PositionStepOptions& o) { o.preferred_lock_max_step_norm = -1.0; }, ""},
      {"ratio inf", [](PositionStepOptions& o) { o.preferred_lock_min_error_reduction_ratio = kInf; },
       "preferred_lock_min_error_reduction_ratio must be finite and >= 0"},
      {"ratio zero passes",
       [](PositionStepOptions& o) { o.preferred_lock_min_error_reduction_ratio = 0.0; }, ""},
      {"duplicates pass", [](PositionStepOptions& o) { o.locked_joint_indices = {1, 1, 1}; }, ""},
      // Every check fails: the first decides.
      {"first failure wins",
       [](PositionStepOptions& o) {
         // Two lists and two scalars are bad at once, and the message names the excluded list, so
         // that check must run before the other three.
         o.excluded_joint_indices = {8};
         o.locked_joint_indices = {9};
         o.max_configuration_step_norm = -1.0;
         o.preferred_lock_min_error_reduction_ratio = kNaN;
       },
       "excluded_joint_indices must list valid nv indices in [0, 6]; got 8"},
      {"scalar order",
       [](PositionStepOptions& o) {
         // Assigned in the opposite order to the checks: the maximum step is set first, yet the
         // tracking tolerance is reported. The order therefore comes from the validator and not
         // from the edit.
         o.preferred_lock_max_step_norm = kNaN;
         o.preferred_lock_tracking_tolerance = kNaN;
       },
       "preferred_lock_tracking_tolerance must be finite and >= 0"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.label);
    PositionStepOptions options;
    c.edit(options);
    // A marker that shows whether the validator wrote to the string. On success it must still be
    // there, so callers can't rely on the message being cleared.
    std::string message = "untouched";
    const bool ok = validate_position_step_options(options, 7, &message);
    EXPECT_EQ(ok, std::string(c.message).empty());
    EXPECT_EQ(message, ok ? std::string("untouched") : std::string(c.message));
    // Without a message string the answer is the same.
    EXPECT_EQ(validate_position_step_options(options, 7, nullptr), ok);
  }
}

TEST(PositionStepOptions, IndexListWithoutJointsShowsAnEmptyRange) {
  std::string message;
  // With no joints even index 0 is invalid. The printed upper end stops at 0 instead of going to
  // -1, so the text shows [0, 0] although nothing in that range is accepted.
  EXPECT_FALSE(validate_nv_index_list({0}, 0, "locked_joint_indices", &message));
  EXPECT_EQ(message, "locked_joint_indices must list valid nv indices in [0, 0]; got 0");
  // An empty list has no entry to reject, so it passes even when there are no joints.
  EXPECT_TRUE(validate_nv_index_list({}, 0, "locked_joint_indices", &message));
  EXPECT_FALSE(validate_nv_index_list({-1, 0}, 3, "x", nullptr));
}

// The expected values are written out as literals, so a changed default has to be changed here as
// well. Callers who leave a field alone depend on these numbers.
TEST(PositionRecords, DefaultsAreTheDocumentedOnes) {
  const PositionIKOptions ik;
  EXPECT_EQ(ik.max_iterations, 100);
  EXPECT_EQ(ik.stagnation_iterations, 5);
  EXPECT_TRUE(ik.classify_stagnation_as_no_progress);
  EXPECT_DOUBLE_EQ(ik.nullspace_gain, 0.1);
  EXPECT_DOUBLE_EQ(ik.max_linear_step, 0.3);
  EXPECT_DOUBLE_EQ(ik.max_angular_step, 0.3);
  EXPECT_EQ(ik.primary_solve_mode, TaskSolveMode::SCALE);
  // An empty optional keeps "not set" apart from a vector of zeros or of size zero.
  EXPECT_FALSE(ik.nullspace_bias.has_value());
  EXPECT_FALSE(ik.nullspace_joint_weights.has_value());
  EXPECT_FALSE(ik.torso_constraint.enabled);
  EXPECT_FALSE(ik.elastic_band);

  const PositionStepOptions step;
  EXPECT_DOUBLE_EQ(step.dt, -1.0);
  EXPECT_EQ(step.continuity_command_revision, -1);
  EXPECT_EQ(step.no_progress_max_steps, 0);
  EXPECT_DOUBLE_EQ(step.no_progress_error_tolerance, 1e-8);
  EXPECT_DOUBLE_EQ(step.no_progress_dq_norm_tolerance, 1e-8);
  // Differs from the default of the primary solve above, which is SCALE, so the two modes must not
  // be merged into one shared default.
  EXPECT_EQ(step.preferred_lock_solve_mode, TaskSolveMode::MIN_ERROR);
  // This default and the next three must also stay within the validator's rules, because the
  // "defaults" row of the table expects an untouched object to pass.
  EXPECT_DOUBLE_EQ(step.preferred_lock_tracking_tolerance, 0.035);
  EXPECT_DOUBLE_EQ(step.preferred_lock_orientation_tolerance, 0.25);
  EXPECT_DOUBLE_EQ(step.preferred_lock_max_step_norm, 0.35);
  EXPECT_DOUBLE_EQ(step.preferred_lock_min_error_reduction_ratio, 0.02);

  const PositionIKResult result;
  // A fresh result holds no configuration, so its size has to be checked before an entry is read.
  EXPECT_EQ(result.q_solution.size(), 0);
  // A tolerance of zero asks for the exact identity and not merely a pose close to it.
  EXPECT_TRUE(result.achieved_pose.isIdentity(0.0));
  EXPECT_EQ(result.iterations_used, 0);
  EXPECT_FALSE(result.position_step_hold_active);
  // NaN is unequal to itself, so an equality check could never pass here. It also keeps "no
  // candidate step" apart from a step of norm zero.
  EXPECT_TRUE(std::isnan(result.preferred_lock_candidate_step_norm));
}

}  // namespace
}  // namespace soravel
