// KinematicsSolver construction defaults, settings, runtime configuration, the one-solve override
// scope, the velocity result record and the services of the neighbouring groups.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kinematics/one_solve_override_scope.hpp"
#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

// Ordered comparisons with NaN are all false, so a clamp or range check can let it through unless
// it is written with NaN in mind. NaN also never equals itself, so expected NaN results below go
// through std::isnan rather than EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Flags share one table of doubles with counts and distances, so true becomes exactly 1.0 and
// false exactly 0.0.
double as_number(bool v) { return v ? 1.0 : 0.0; }
// A scoped enum has no implicit conversion to a number. Going through int keeps different
// enumerators different, because a double holds every 32-bit integer exactly.
template <typename E>
double as_enum(E v) { return static_cast<double>(static_cast<int>(v)); }

// Reads the state of a solver that has had nothing called on it but its constructor. Values with a
// public getter are mostly read through it and the rest through Access, so a changed default shows
// up here before it shifts the results of other tests.
TEST(KinematicsSolverState, ConstructionDefaults) {
  KinematicsSolver s(make_arm());
  const auto& stall = Access::stall_handler(s);
  const auto& band = Access::elastic_band(s);
  // Every checked value is reduced to a double so that one loop can compare them all. The name is
  // what identifies the failing entry, since the loop reports the same source line for each row.
  struct Row {
    const char* name;
    double actual;
    double expected;
  };
  // Containers are checked by size and optionals by has_value(), both expected as 0 when nothing
  // is configured. Some entries depend on each other: the enter and exit epsilons start equal, the
  // two collision revisions both start at 1, and the minimum distance reads -1 while no collision
  // configuration exists, although the last measured distance starts at infinity.
  const Row rows[] = {
      {"tasks", static_cast<double>(s.tasks().size()), 0},
      {"task_map", static_cast<double>(Access::task_map(s).size()), 0},
      {"pose_task_groups", static_cast<double>(Access::pose_task_groups(s).size()), 0},
      {"contact_frames", static_cast<double>(Access::contact_frames(s).size()), 0},
      {"dt", s.dt(), 0.01},
      {"tolerance", Access::tolerance(s), 0.1},
      {"constraint_tolerance", Access::constraint_tolerance(s), 1e-6},
      {"tight_tolerance", Access::tight_tolerance(s), 1e-10},
      {"max_iterations", static_cast<double>(Access::max_iterations(s)), 20},
      {"damping", Access::damping(s), 0.1},
      {"active_task_layout", as_enum(Access::active_task_layout(s)), as_enum(TaskLayout::MERGED)},
      {"auto_layout_cooldown_count", static_cast<double>(Access::auto_layout_cooldown_count(s)), 0},
      {"auto_layout_feedback_pending", as_number(Access::auto_layout_feedback_pending(s)), 0},
      {"last_binding_score", Access::last_binding_score(s), 0.0},
      {"advisor_position_weight_scale_current", Access::advisor_position_weight_scale_current(s), 1.0},
      {"advisor_ratio_sum", Access::advisor_ratio_sum(s), 0.0},
      {"advisor_epoch_elapsed_s", Access::advisor_epoch_elapsed_s(s), 0.0},
      {"advisor_sample_count", static_cast<double>(Access::advisor_sample_count(s)), 0},
      {"norm_threshold", Access::norm_threshold(s), 1e10},
      {"max_zero_scale_iters", static_cast<double>(Access::max_zero_scale_iters(s)), 2},
      {"position_ik_debug", as_number(Access::position_ik_debug(s)), 0},
      {"limit_recovery_gain", Access::limit_recovery_gain(s), 0.5},
      {"limit_recovery_enter_epsilon", Access::limit_recovery_enter_epsilon(s), 1e-4},
      {"limit_recovery_exit_epsilon", Access::limit_recovery_exit_epsilon(s), 1e-4},
      {"limit_exit_release_margin", Access::limit_exit_release_margin(s), 0.0},
      {"saturation_exit_behavior", as_number(s.saturation_exit_behavior_enabled()), 0},
      {"velocity_limits_enabled", as_number(Access::velocity_limits_enabled(s)), 1},
      {"position_limits_enabled", as_number(Access::position_limits_enabled(s)), 1},
      {"joint_velocity_limit_overrides", static_cast<double>(Access::joint_velocity_limit_overrides(s).size()), 0},
      {"joint_metric_weights", static_cast<double>(Access::joint_metric_weights(s).size()), 0},
      {"timing_breakdown_enabled", as_number(Access::timing_breakdown_enabled(s)), 0},
      {"acceleration_limits_enabled", as_number(Access::acceleration_limits_enabled(s)), 0},
      {"acceleration_limits", static_cast<double>(Access::acceleration_limits(s).size()), 0},
      {"previous_joint_velocities", static_cast<double>(s.get_previous_joint_velocities().size()), 0},
      {"non_worsening_lower_states", static_cast<double>(Access::non_worsening_lower_states(s).size()), 0},
      {"base_position_lower", as_number(Access::base_position_lower(s).has_value()), 0},
      {"base_orientation_upper", as_number(Access::base_orientation_upper(s).has_value()), 0},
      {"position_step_target_signature", as_number(Access::position_step_target_signature(s).has_value()), 0},
      {"position_step_target_changed", as_number(Access::position_step_target_changed(s)), 1},
      {"merit_window_release_on_progress", as_number(Access::merit_window(s).release_on_progress), 1},
      {"velocity_to_config_cache_nv", static_cast<double>(Access::velocity_to_config_cache_nv(s)), -1},
      {"stall.enabled", as_number(stall.enabled), 0},
      {"stall.stall_threshold", static_cast<double>(stall.stall_threshold), 5},
      {"stall.stall_dq_threshold", stall.stall_dq_threshold, 1e-5},
      {"stall.restore_rate", stall.restore_rate, 0.005},
      {"stall.floor_fraction", stall.floor_fraction, 0.3},
      {"stall.relax_clearance", stall.relax_clearance, 0.02},
      {"stall.step_fraction", stall.step_fraction, 0.1},
      {"stall.nominal_min_distance", stall.nominal_min_distance, 0.0},
      {"stall.current_min_distance", stall.current_min_distance, 0.0},
      {"stall.consecutive_stall_steps", static_cast<double>(stall.consecutive_stall_steps), 0},
      {"stall.configured", as_number(stall.configured), 0},
      {"band.enabled", as_number(band.enabled), 0},
      {"band.delta_max", band.delta_max, 0.05},
      {"band.expand_rate", band.expand_rate, 0.01},
      {"band.decay_rate", band.decay_rate, 0.2},
      {"band.stall_threshold", static_cast<double>(band.stall_threshold), 3},
      {"band.expand_only_saturated", as_number(band.expand_only_saturated), 1},
      {"band.deltas", static_cast<double>(band.deltas.size()), 0},
      {"com_constraint", as_number(Access::com_constraint(s).has_value()), 0},
      {"centroidal_momentum_bounds", as_number(Access::centroidal_momentum_bounds(s).has_value()), 0},
      {"capture_point_constraint", as_number(Access::capture_point_constraint(s).has_value()), 0},
      {"velocity_zmp_constraint", as_number(Access::velocity_zmp_constraint(s).has_value()), 0},
      {"relative_pose_constraint", as_number(Access::relative_pose_constraint(s).has_value()), 0},
      {"linear_velocity_constraint", as_number(Access::linear_velocity_constraint(s).has_value()), 0},
      {"tight_frame_pose_constraints", static_cast<double>(Access::tight_frame_pose_constraints(s).size()), 0},
      {"tight_point_constraints", static_cast<double>(Access::tight_point_constraints(s).size()), 0},
      {"collision_config", as_number(Access::collision_config(s).has_value()), 0},
      {"get_collision_min_distance", s.get_collision_min_distance(), -1.0},
      {"last_collision_min_distance", Access::last_collision_min_distance(s), kInf},
      {"collision_repulsion_deadband", s.get_collision_repulsion_deadband(), 0.0},
      {"collision_recovery_scale", s.get_collision_recovery_scale(), 0.2},
      {"collision_max_separation_speed", s.get_collision_max_separation_speed_nonpenetrating(), 0.15},
      {"non_worsening_collision_floor", as_number(s.get_non_worsening_collision_floor_enabled()), 0},
      {"collision_structural_floor", s.get_collision_structural_floor(), 0.005},
      {"collision_tuning_mode", as_enum(s.get_collision_tuning_mode()), as_enum(CollisionTuningMode::BALANCED)},
      {"sphere_broadphase_enabled", as_number(s.sphere_broadphase_enabled()), 1},
      {"collision_pair_cache_enabled", as_number(Access::collision_pair_cache_enabled(s)), 1},
      {"pair_cache_full_refresh_interval", static_cast<double>(Access::collision_pair_cache_full_refresh_interval(s)), 5},
      {"pair_cache_candidate_distance_margin", Access::collision_pair_cache_candidate_distance_margin(s), 0.05},
      {"pair_cache_max_cached_candidates", static_cast<double>(Access::collision_pair_cache_max_cached_candidates(s)), 256},
      {"refinement_time_budget_us", static_cast<double>(s.get_collision_refinement_time_budget_us()), 0},
      {"last_collision_debug", as_number(s.get_last_collision_debug().has_value()), 0},
      {"last_collision_debug_list", static_cast<double>(s.get_last_collision_debug_list().size()), 0},
      {"post_step_exact_queries", static_cast<double>(s.get_last_post_step_collision_exact_distance_queries()), 0},
      {"post_step_motion_bound_culled", static_cast<double>(s.get_last_post_step_collision_motion_bound_culled_pairs()), 0},
      {"last_joint_velocity_norm", Access::last_joint_velocity_norm(s), 0.0},
      {"collision_configuration_revision", static_cast<double>(Access::collision_configuration_revision(s)), 1},
      {"collision_validation_cache_revision", static_cast<double>(Access::collision_validation_cache_revision(s)), 1},
      {"validation_state_certificate", as_number(Access::collision_validation_state_certificate(s).has_value()), 0},
  };
  // Exact comparison is right here because nothing has been computed: both sides come from the
  // same literals or small counts. Infinity equals infinity, so the distance row passes too, while
  // a default of NaN would fail its row.
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
  // Comparing against a default-constructed configuration covers the fields that have no row in
  // the table.
  EXPECT_TRUE(s.runtime_config() == SolverRuntimeConfig());
  // The other tests size their joint vectors by this number, so a test arm with a different joint
  // count would break them as well.
  EXPECT_EQ(s.robot()->model.nv, 7);
}

// The check has to happen inside the constructor: it throws there, so no solver without a model
// ever comes into being and later calls need not expect one.
TEST(KinematicsSolverState, NullModelIsRefused) {
  expect_throw_message<std::invalid_argument>([] { KinematicsSolver s(nullptr); },
                                              "Robot model cannot be null");
}

// These setters pull an out-of-range value to the nearest allowed one and do not throw, unlike the
// acceleration setters further down, which refuse bad input.
TEST(KinematicsSolverState, SettingsClamps) {
  KinematicsSolver s(make_arm());
  // The gain is held within 0 to 1, so 1.5 is stored as 1 and -0.2 as 0.
  s.set_limit_recovery_gain(1.5);
  EXPECT_EQ(Access::limit_recovery_gain(s), 1.0);
  s.set_limit_recovery_gain(-0.2);
  EXPECT_EQ(Access::limit_recovery_gain(s), 0.0);
  // Only the negative enter value is corrected. The exit value of 0.5 is already at or above the
  // corrected enter value of 0 and passes unchanged.
  s.set_limit_recovery_hysteresis(-1.0, 0.5);
  EXPECT_EQ(Access::limit_recovery_enter_epsilon(s), 0.0);
  EXPECT_EQ(Access::limit_recovery_exit_epsilon(s), 0.5);
  // The exit epsilon may not lie below the enter epsilon. With 0.2 and 0.1 the exit value is
  // raised to 0.2, and the enter value is not lowered to meet it.
  s.set_limit_recovery_hysteresis(0.2, 0.1);
  EXPECT_EQ(Access::limit_recovery_enter_epsilon(s), 0.2);
  EXPECT_EQ(Access::limit_recovery_exit_epsilon(s), 0.2);
  // NaN does not leave the previous 0.2 in place: both values fall to 0, which still keeps the
  // exit value at or above the enter value.
  s.set_limit_recovery_hysteresis(kNaN, kNaN);
  EXPECT_EQ(Access::limit_recovery_enter_epsilon(s), 0.0);
  EXPECT_EQ(Access::limit_recovery_exit_epsilon(s), 0.0);
  s.set_limit_exit_release_margin(-3.0);
  EXPECT_EQ(Access::limit_exit_release_margin(s), 0.0);
  // A limit of zero is accepted without an exception, and a second call for the same joint
  // replaces the first value, so only 0.7 remains.
  s.set_joint_velocity_limit(2, 0.0);
  s.set_joint_velocity_limit(2, 0.7);
  EXPECT_EQ(Access::joint_velocity_limit_overrides(s).at(2), 0.7);

  // The damping is held in two places, in the solver's own field and in the runtime configuration.
  // The setter must write both, or the value reported by runtime_config() would differ from the
  // solver's field.
  s.set_damping(0.3);
  EXPECT_EQ(Access::damping(s), 0.3);
  EXPECT_EQ(s.runtime_config().damping, 0.3);
  // This setter writes the field that is called tolerance elsewhere, whose default is 0.1 in the
  // table above.
  s.set_regularization_epsilon(0.02);
  EXPECT_EQ(Access::tolerance(s), 0.02);

  // The scale is limited to the range from 0.01 to 2, so a request for 5 gives 2 and a request for
  // 0 gives 0.01, which means that this setter cannot switch the scale off.
  s.set_collision_recovery_scale(5.0);
  EXPECT_EQ(s.get_collision_recovery_scale(), 2.0);
  s.set_collision_recovery_scale(0.0);
  EXPECT_EQ(s.get_collision_recovery_scale(), 0.01);
  s.set_collision_repulsion_deadband(-0.1);
  EXPECT_EQ(s.get_collision_repulsion_deadband(), 0.0);
}

// What the solver keeps is not the given weights but one scale per joint, normalised by the
// geometric mean. Multiplying all weights by a common factor therefore leaves the scales as they
// are.
TEST(KinematicsSolverState, JointMetricWeights) {
  KinematicsSolver s(make_arm());
  // Weights (4, 1, 4, 1, 4, 1, 1): geometric mean 4^(3/7), scales sqrt(g / w).
  Eigen::VectorXd w(7);
  w << 4, 1, 4, 1, 4, 1, 1;
  s.set_joint_metric_weights(w);
  // Three weights of 4 and four of 1 multiply to 64, whose seventh root is about 1.811. The heavy
  // joints then get a scale of sqrt(1.811 / 4), about 0.673, and the light ones about 1.346, so
  // that the product of all seven scales is 1.
  const double g = std::pow(4.0, 3.0 / 7.0);
  ASSERT_EQ(Access::joint_metric_weights(s).size(), 7);
  EXPECT_NEAR(Access::joint_metric_weights(s)[0], std::sqrt(g / 4.0), 1e-15);
  EXPECT_NEAR(Access::joint_metric_weights(s)[1], std::sqrt(g), 1e-15);
  // Weights this close to 1 count as no weighting at all. The stored vector goes back to size 0,
  // its state after construction, and the scales from the previous call do not survive.
  Eigen::VectorXd near_ones = Eigen::VectorXd::Ones(7);
  near_ones[3] += 5e-13;
  s.set_joint_metric_weights(near_ones);
  EXPECT_EQ(Access::joint_metric_weights(s).size(), 0);
  // With the zero raised to 1e-12 all seven weights are equal, so the geometric mean is also 1e-12
  // and every scale is sqrt(1), which is 1. Without that floor the mean would be 0 and the first
  // scale would be 0 divided by 0.
  Eigen::VectorXd zero = Eigen::VectorXd::Constant(7, 1e-12);
  zero[0] = 0.0;  // a zero weight counts as 1e-12
  s.set_joint_metric_weights(zero);
  EXPECT_NEAR(Access::joint_metric_weights(s)[0], 1.0, 1e-12);
}

// The previous joint velocities belong to the acceleration limits: switching the limits on starts
// them from zero, and switching them off empties the vector. The refused calls below must leave
// stored values as they were.
TEST(KinematicsSolverState, AccelerationState) {
  KinematicsSolver s(make_arm());
  // The entries run from 0.1 to 0.7 in steps of 0.1, so no two joints share a value and a mixed-up
  // order would fail the comparison.
  const Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(7, 0.1, 0.7);
  // Stored while the limits are still off, so the next call has something to wipe. Velocities set
  // before enabling do not carry over, which is why callers must enable first and set afterwards.
  s.set_previous_joint_velocities(v);
  s.enable_acceleration_limits(true);
  EXPECT_TRUE(s.get_previous_joint_velocities().isZero());
  s.set_previous_joint_velocities(v);
  EXPECT_EQ(s.get_previous_joint_velocities(), v);
  s.enable_acceleration_limits(false);
  EXPECT_EQ(s.get_previous_joint_velocities().size(), 0);

  expect_throw_message<std::invalid_argument>([&] { s.set_acceleration_limits(Eigen::VectorXd::Ones(6)); },
                                              "acceleration limits must have size nv");
  // A valid set of limits goes in first, so that the refusal of the next vector can be seen to
  // leave it in place.
  s.set_acceleration_limits(Eigen::VectorXd::Constant(7, 3.0));
  Eigen::VectorXd bad = Eigen::VectorXd::Constant(7, 3.0);
  // One bad entry is enough to refuse the whole vector. The other six are valid, so a check of
  // only the first or last joint would miss it.
  bad[4] = -1.0;
  expect_throw_message<std::invalid_argument>([&] { s.set_acceleration_limits(bad); },
                                              "acceleration limits must be finite and non-negative");
  // The limits of 3.0 are still stored, so the setter checks its whole argument before it writes
  // anything.
  EXPECT_EQ(Access::acceleration_limits(s), Eigen::VectorXd::Constant(7, 3.0));
  // The limit vector is reused as a velocity vector, now with NaN in the same place. Its size is
  // right, so the refusal comes from the finiteness check and not from the size check.
  bad[4] = kNaN;
  expect_throw_message<std::invalid_argument>([&] { s.set_previous_joint_velocities(bad); },
                                              "previous joint velocities must be finite");
  expect_throw_message<std::invalid_argument>([&] { s.set_previous_joint_velocities(Eigen::VectorXd::Zero(8)); },
                                              "previous joint velocities must have size nv");
}

// configure_runtime either applies a configuration completely or refuses it without a trace. An
// accepted one also clears the state that earlier solves have built up, even when most settings
// stay the same.
TEST(KinematicsSolverState, ConfigureRuntime) {
  KinematicsSolver s(make_arm());
  const std::string refusal =
      "joint_limit_non_worsening_margin must be finite and > 0 when joint_limit_non_worsening_enabled is true";
  // Each of these margins breaks the rule in its own way: zero is not greater than 0, -0.1 is
  // negative, infinity is greater than 0 but not finite, and NaN fails both parts.
  for (const double margin : {0.0, kNaN, -0.1, kInf}) {
    SolverRuntimeConfig bad;
    bad.joint_limit_non_worsening_enabled = true;
    bad.joint_limit_non_worsening_margin = margin;
    // The valid damping travels with the bad margin as a marker. If the solver copied fields
    // before checking them, the damping would read 0.7 after the refusal instead of its default of
    // 0.1.
    bad.damping = 0.7;
    expect_throw_message<std::invalid_argument>([&] { s.configure_runtime(bad); }, refusal);
    EXPECT_TRUE(s.runtime_config() == SolverRuntimeConfig()) << margin;
    EXPECT_EQ(Access::damping(s), 0.1);
  }

  // The margin is examined only when the non-worsening option is on, so the same zero that was
  // refused above passes here.
  SolverRuntimeConfig off;
  off.joint_limit_non_worsening_margin = 0.0;
  EXPECT_NO_THROW(s.configure_runtime(off));

  // Adaptive and continuity state is reset; a bad advisor scale restarts at 1.
  Access::active_task_layout(s) = TaskLayout::SPLIT;
  // The planted values all differ from those expected after the call, because a field that already
  // held its reset value would pass even if the reset were dropped.
  Access::auto_layout_cooldown_count(s) = 4;
  Access::advisor_sample_count(s) = 3;
  Access::advisor_ratio_sum(s) = 2.0;
  Access::non_worsening_lower_states(s) = {1, 0, 1};
  Access::position_step_target_signature(s) = KinematicsSolver::PositionStepTargetSignature{};
  Access::merit_window(s).count = 9;
  SolverRuntimeConfig config;
  config.damping = 0.25;
  config.advisor_position_weight_scale = -2.0;
  config.position_step_max_steps = 4;
  // One call both installs the new settings and performs the resets. Anything that has to outlast
  // a reconfiguration must therefore be set again after it.
  s.configure_runtime(config);
  // The configuration is kept as given, with the scale of -2 still in it. Only the working scale
  // is corrected, so the two can differ after this call.
  EXPECT_TRUE(s.runtime_config() == config);
  EXPECT_EQ(Access::damping(s), 0.25);
  EXPECT_EQ(Access::advisor_position_weight_scale_current(s), 1.0);
  EXPECT_EQ(Access::advisor_sample_count(s), 0);
  EXPECT_EQ(Access::advisor_ratio_sum(s), 0.0);
  EXPECT_TRUE(Access::non_worsening_lower_states(s).empty());
  EXPECT_EQ(Access::active_task_layout(s), TaskLayout::MERGED);
  EXPECT_EQ(Access::auto_layout_cooldown_count(s), 0);
  EXPECT_FALSE(Access::position_step_target_signature(s).has_value());
  EXPECT_EQ(Access::merit_window(s).count, 0);

  // A positive finite scale becomes the working scale directly. It also gives the NaN case below a
  // value other than 1 to move away from.
  config.advisor_position_weight_scale = 2.5;
  s.configure_runtime(config);
  EXPECT_EQ(Access::advisor_position_weight_scale_current(s), 2.5);
  config.advisor_position_weight_scale = kNaN;
  s.configure_runtime(config);
  EXPECT_EQ(Access::advisor_position_weight_scale_current(s), 1.0);
  // The stored NaN needs isnan because comparing it with == would be false. For the same reason a
  // whole-configuration comparison like the one above would not suit this case.
  EXPECT_TRUE(std::isnan(s.runtime_config().advisor_position_weight_scale));
}

// Fills the override fields that expect_overrides_cleared checks, so the two functions must be
// kept in step: a new override needs a line in both. The position step's locked joints are set as
// well, as the one field that has to survive.
void install_overrides(KinematicsSolver& s, const std::shared_ptr<Task>& task) {
  Access::one_solve_locked_indices(s) = {1, 3};
  // For the optional fields it is their presence that matters, so default-constructed options are
  // enough to show whether the field was emptied.
  Access::one_solve_torso_constraint(s) = TorsoPoseConstraintOptions{};
  Access::one_solve_reuse_kinematics(s) = true;
  Access::one_solve_scalar(s) = 0.02;
  Access::one_solve_flag(s) = true;
  Access::one_solve_current_dq(s) = Eigen::VectorXd::Ones(7);
  // The spec keeps a shared pointer to the task, which raises the task's use count. The caller
  // uses that count to see whether the spec was really destroyed.
  Access::one_solve_priority_specs(s).push_back({task, 0.01, 0.02, 0.01});
  Access::position_step_locked_indices(s) = {5};
}

// Expects the position step's locked joints to be exactly {5}, so it is only valid after
// install_overrides has run on the same solver.
void expect_overrides_cleared(KinematicsSolver& s) {
  EXPECT_TRUE(Access::one_solve_locked_indices(s).empty());
  EXPECT_FALSE(Access::one_solve_torso_constraint(s).has_value());
  EXPECT_FALSE(Access::one_solve_reuse_kinematics(s));
  EXPECT_FALSE(Access::one_solve_scalar(s).has_value());
  EXPECT_FALSE(Access::one_solve_flag(s));
  EXPECT_FALSE(Access::one_solve_current_dq(s).has_value());
  EXPECT_TRUE(Access::one_solve_priority_specs(s).empty());
  // Not a one-solve override: the position step owns it for its whole call.
  EXPECT_EQ(Access::position_step_locked_indices(s), std::vector<int>{5});
}

// The overrides must not outlive one solve, whichever way the solve ends. The checks run after the
// scope has gone, first by leaving its block and then by unwinding after an exception.
TEST(KinematicsSolverState, OneSolveOverrideScopeClearsOnReturnAndException) {
  KinematicsSolver s(make_arm());
  // The task is never solved or updated here. It serves only as an object whose owners can be
  // counted.
  auto task = std::make_shared<ScriptedTask>("t", 0, Eigen::VectorXd::Zero(1), Eigen::MatrixXd::Zero(1, 7));
  install_overrides(s, task);
  { detail::OneSolveOverrideScope scope(s); }
  expect_overrides_cleared(s);
  // A count of 1 means that the local variable is the only owner left. A leftover copy in the
  // solver would keep the task alive after its caller had dropped it.
  EXPECT_EQ(task.use_count(), 1) << "the cleared specs still hold the task";

  // The first scope has emptied the fields, so they are filled again; otherwise the second check
  // would pass without the scope doing anything.
  install_overrides(s, task);
  // EXPECT_THROW catches outside the inner block, so the scope object has already been destroyed
  // by unwinding when the checks below read the solver.
  EXPECT_THROW(
      {
        detail::OneSolveOverrideScope scope(s);
        throw std::runtime_error("task update failed");
      },
      std::runtime_error);
  expect_overrides_cleared(s);
  EXPECT_EQ(task.use_count(), 1);
}

// Covers the two states a caller can meet without any solve having run: a fresh result and a
// result that has been moved from.
TEST(VelocitySolverResult, DefaultsAndMove) {
  VelocitySolverResult r;
  // A result that nobody filled in reads as a failure, so a path that returns early without
  // setting a status is not taken for a success.
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
  EXPECT_TRUE(r.solution.empty());
  EXPECT_EQ(r.condition_number, 1.0);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.joint_velocities.size(), 0);
  EXPECT_FALSE(r.limits_applied);
  // These diagnostics start as NaN and not as 0, which keeps a measured zero apart from a value
  // that was never written. Code that reads them has to test with isnan first.
  EXPECT_TRUE(std::isnan(r.weighted_advisory_v_norm));
  EXPECT_TRUE(std::isnan(r.weighted_advisory_pos_task_error_norm));
  EXPECT_TRUE(std::isnan(r.weighted_advisory_ori_task_error_norm));
  EXPECT_TRUE(std::isnan(r.weighted_advisory_condition_number));
  EXPECT_TRUE(std::isnan(r.preferred_lock_candidate_position_error));
  EXPECT_TRUE(std::isnan(r.preferred_lock_candidate_orientation_error));
  EXPECT_TRUE(std::isnan(r.preferred_lock_candidate_step_norm));
  EXPECT_EQ(r.preferred_lock_candidate_status, SolverStatus::INVALID_INPUT);
  // The default layout of a result is SPLIT while a new solver starts as MERGED, so the field says
  // nothing about the solver until a solve has written it.
  EXPECT_EQ(r.active_task_layout, TaskLayout::SPLIT);
  EXPECT_EQ(r.recovery_stage, SolverRecoveryStage::PRIORITIZED);
  EXPECT_EQ(r.advisor_position_weight_scale_current, 1.0);

  r.solution = {1.0, 2.0};
  r.task_scales = {0.5};
  r.saturated_joints = {3};
  r.joint_velocities = Eigen::VectorXd::Ones(7);
  r.status_message = "a message long enough to leave the small-string buffer";
  r.binding_score = 0.4;
  // The source is read after the move on purpose: its vectors and text must be empty, which shows
  // that the buffers were handed over and not copied. The plain number is checked only in the new
  // object.
  VelocitySolverResult moved(std::move(r));
  EXPECT_EQ(moved.solution.size(), 2u);
  EXPECT_EQ(moved.joint_velocities.size(), 7);
  EXPECT_EQ(moved.binding_score, 0.4);
  EXPECT_TRUE(r.solution.empty());
  EXPECT_TRUE(r.task_scales.empty());
  EXPECT_TRUE(r.saturated_joints.empty());
  EXPECT_EQ(r.joint_velocities.size(), 0);
  EXPECT_TRUE(r.status_message.empty());
}

// Compares the margins before and after a step, entry by entry. The third argument of the function
// is the floor, which is 0 in every case here.
TEST(KinematicsSolverServices, RecoveryMarginsNonWorsening) {
  struct Case {
    std::vector<double> before;
    std::vector<double> after;
    bool expected;
  };
  // Above the floor a margin may shrink freely, as 0.1 to 0.05 does. Below it only a small further
  // loss passes: from -0.01 to -0.0104 is a loss of 4e-4 and is accepted, while -0.0106 is a loss
  // of 6e-4 and is refused. Entries are matched by position, so a shorter second list counts as a
  // lost pair.
  const Case cases[] = {
      {{0.1, 0.2}, {0.05, 0.3}, true},
      {{0.1}, {-0.01}, false},           // above the floor, then below it
      {{-0.01}, {-0.0104}, true},        // below the floor, dropping less than 5e-4
      {{-0.01}, {-0.0106}, false},       // dropping more
      {{-0.01}, {-0.005}, true},         // recovering
      {{0.1, 0.2}, {0.1}, false},        // a finite pair disappears
      {{0.1}, {kNaN}, false},            // a finite pair becomes non-finite
      {{kNaN}, {kNaN}, true},            // never finite: ignored
      {{kNaN}, {-0.01}, false},          // not finite before: must end above the floor
      {{0.1}, {0.1, -0.02}, false},      // a new pair below the floor
      {{0.1}, {0.1, 0.02}, true},
      {{}, {}, true},
  };
  // Both lists are printed with a failure, since the cases carry no names.
  for (const Case& c : cases)
    EXPECT_EQ(recovery_margins_non_worsening(c.before, c.after, 0.0), c.expected)
        << ::testing::PrintToString(c.before) << " -> " << ::testing::PrintToString(c.after);
}

// Without any configuration the services answer with false, an empty optional or an empty list and
// do not throw, so callers can ask without checking first.
TEST(KinematicsSolverServices, NothingConfigured) {
  KinematicsSolver s(make_arm());
  // The setter does not create a collision configuration; it reports false, and the getter keeps
  // returning -1.
  EXPECT_FALSE(s.set_collision_min_distance(0.05));
  EXPECT_EQ(s.get_collision_min_distance(), -1.0);
  EXPECT_FALSE(s.compute_collision_constraint().has_value());
  // Three entries do not fit an arm with seven joints, yet the call returns an empty list instead
  // of failing on the size.
  EXPECT_TRUE(s.evaluate_post_step_collision_recovery_margins(Eigen::VectorXd::Zero(3)).empty());
  EXPECT_FALSE(s.compute_com_constraint().has_value());
  EXPECT_FALSE(s.compute_centroidal_momentum_bounds_constraint().has_value());
  EXPECT_FALSE(s.compute_capture_point_constraint().has_value());
  EXPECT_FALSE(s.compute_velocity_zmp_constraint(Eigen::VectorXd::Zero(7)).has_value());
  EXPECT_FALSE(s.has_active_velocity_centroidal_hard_constraints());
  std::string message;
  // Nothing to test: any finite candidate passes, a non-finite one never does.
  EXPECT_TRUE(s.validate_centroidal_velocity_candidate(Eigen::VectorXd::Zero(7), nullptr,
                                                       Eigen::VectorXd::Ones(7), &message));
  EXPECT_TRUE(message.empty());
  // The finiteness check applies even though no centroidal constraint exists. The same message
  // string is passed again, and this time the reason is written into it.
  EXPECT_FALSE(s.validate_centroidal_velocity_candidate(Eigen::VectorXd::Zero(7), nullptr,
                                                        Eigen::VectorXd::Constant(7, kNaN), &message));
  EXPECT_EQ(message, "final centroidal validation found non-finite velocity");
}

// The configuration is written straight into the solver, so the distance logic runs without any
// collision geometry being set up.
TEST(KinematicsSolverServices, CollisionMinDistanceOnConfiguredState) {
  KinematicsSolver s(make_arm());
  KinematicsSolver::CollisionConstraintConfig config;
  config.min_distance = 0.03;
  config.activation_multiplier = 5.0;
  Access::collision_config(s) = config;
  // A certificate is planted so that its removal can be observed; it must not outlive a change of
  // the distance it was issued for.
  Access::collision_validation_state_certificate(s) =
      KinematicsSolver::CollisionValidationStateCertificate{};
  const auto revision = Access::collision_configuration_revision(s);

  EXPECT_EQ(s.get_collision_min_distance(), 0.03);
  // Zero is a valid distance and counts as configured, which is why the unconfigured state is
  // reported as -1 and not as 0.
  EXPECT_TRUE(s.set_collision_min_distance(0.0));
  EXPECT_EQ(s.get_collision_min_distance(), 0.0);
  // The activation margin is recomputed from the multiplier on each accepted call: 5 x 0.04 gives
  // 0.2.
  EXPECT_TRUE(s.set_collision_min_distance(0.04));
  EXPECT_DOUBLE_EQ(Access::collision_config(s)->activation_margin, 0.2);
  // Two accepted calls since the revision was noted, each with a new distance, give two steps.
  EXPECT_EQ(Access::collision_configuration_revision(s), revision + 2);
  EXPECT_FALSE(Access::collision_validation_state_certificate(s).has_value());

  // While the stall handler runs, the margin follows the larger of the two distances.
  Access::stall_handler(s).enabled = true;
  // With a nominal distance of 0.1 and a new distance of 0.02 the margin is 5 x 0.1 = 0.5.
  // Following the new distance alone would give 0.1.
  Access::stall_handler(s).nominal_min_distance = 0.1;
  EXPECT_TRUE(s.set_collision_min_distance(0.02));
  EXPECT_DOUBLE_EQ(Access::collision_config(s)->activation_margin, 0.5);
  Access::collision_config(s)->activation_multiplier = 0.0;
  // The distance is the same as before, but the call still succeeds and picks up the changed
  // multiplier, giving a margin of 0.
  EXPECT_TRUE(s.set_collision_min_distance(0.02));
  EXPECT_EQ(Access::collision_config(s)->activation_margin, 0.0);

  // A configuration that is present but disabled behaves as if there were none. The refused 0.07
  // is not remembered either: the stored distance stays 0.02 for when it is enabled again.
  Access::collision_config(s)->enabled = false;
  EXPECT_FALSE(s.set_collision_min_distance(0.07));
  EXPECT_EQ(s.get_collision_min_distance(), -1.0);
  EXPECT_EQ(Access::collision_config(s)->min_distance, 0.02);
}

// A revision step invalidates results cached for the old settings, so repeating a value must not
// cause one and a real change must.
TEST(KinematicsSolverServices, CollisionFloorSettersStepTheRevisionOnChangeOnly) {
  KinematicsSolver s(make_arm());
  const auto revision = Access::collision_configuration_revision(s);
  Access::collision_validation_state_certificate(s) =
      KinematicsSolver::CollisionValidationStateCertificate{};
  // Both calls repeat the defaults of a new solver, so the revision and the certificate have to
  // stay untouched.
  s.set_collision_structural_floor(0.005);
  s.set_non_worsening_collision_floor_enabled(false);
  EXPECT_EQ(Access::collision_configuration_revision(s), revision);
  EXPECT_TRUE(Access::collision_validation_state_certificate(s).has_value());
  s.set_collision_structural_floor(0.01);
  EXPECT_EQ(Access::collision_configuration_revision(s), revision + 1);
  EXPECT_FALSE(Access::collision_validation_state_certificate(s).has_value());
  s.set_non_worsening_collision_floor_enabled(true);
  EXPECT_EQ(Access::collision_configuration_revision(s), revision + 2);
  s.set_collision_structural_floor(-1.0);
  EXPECT_EQ(s.get_collision_structural_floor(), 0.0);
}

// The reset clears what the position step remembers between calls, with one exception: the flag
// that says the target changed is left for its owner to decide.
TEST(KinematicsSolverServices, ContinuityResetKeepsTargetChangedFlag) {
  KinematicsSolver s(make_arm());
  Access::position_step_target_signature(s) = KinematicsSolver::PositionStepTargetSignature{};
  // Set to false, the opposite of its value after construction, so a reset that restored the
  // default would be noticed.
  Access::position_step_target_changed(s) = false;
  Access::position_step_target_moved(s) = true;
  Access::position_step_collision_command_floors(s) = {0.01};
  Access::merit_window(s).key_set = true;
  Access::merit_window(s).baseline_errors = std::vector<double>{0.1};
  Access::merit_window(s).count = 4;
  // This one does return to its default of true, along with the empty key, the missing baseline
  // and the zero count of the merit window.
  Access::merit_window(s).release_on_progress = false;
  s.reset_position_step_continuity_state();
  EXPECT_FALSE(Access::position_step_target_signature(s).has_value());
  EXPECT_FALSE(Access::position_step_target_changed(s));
  EXPECT_FALSE(Access::position_step_target_moved(s));
  EXPECT_TRUE(Access::position_step_collision_command_floors(s).empty());
  EXPECT_FALSE(Access::merit_window(s).key_set);
  EXPECT_FALSE(Access::merit_window(s).baseline_errors.has_value());
  EXPECT_EQ(Access::merit_window(s).count, 0);
  EXPECT_TRUE(Access::merit_window(s).release_on_progress);
}

}  // namespace
}  // namespace soravel::test
