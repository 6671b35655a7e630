// Snapshot of the position step's mutable state: capture, change everything, restore, and the
// solver is as it was, down to the certificate objects and the pose groups' active tasks.
#include <cmath>
#include <limits>

#include "position_step/position_step_test_support.hpp"

namespace soravel {
namespace {

using test::Access;
using Snapshot = KinematicsSolver::PositionStepMutableStateSnapshot;
using Certificate = KinematicsSolver::PostStepCollisionDistanceCertificate;

// Captures the solver's mutable state in a snapshot, alters the solver, the robot model, the tasks
// and the pose group behind it, restores, and compares a second capture with the first. The
// fixture first gives many fields distinctive values, so that a restore which merely reset them to
// defaults would fail. The field-by-field comparison covers only what a snapshot holds, so the
// tests also read the robot, tasks and group directly. The other tests cover what restoring treats
// differently: one-shot inputs, groups it must not restart, and a configuration that does not fit
// the model. The last one checks that a distance query changes nothing.
std::shared_ptr<Certificate> certificate_handle() { return std::make_shared<Certificate>(); }

// The distance is also the x coordinate of point a, so records built with different distances
// differ in the point as well as in the number. point_b_world is not set here.
KinematicsSolver::CollisionDebugInfo debug(const std::string& a, double distance) {
  KinematicsSolver::CollisionDebugInfo info;
  info.object_a = a;
  info.object_b = "base_0";
  info.point_a_world = Eigen::Vector3d(distance, 0, 0);
  info.distance = distance;
  return info;
}

// Compares exactly, without a tolerance: a restored record is expected to be a copy, not a
// recomputed value.
void expect_same_debug(const KinematicsSolver::CollisionDebugInfo& a,
                       const KinematicsSolver::CollisionDebugInfo& b) {
  EXPECT_EQ(a.object_a, b.object_a);
  EXPECT_EQ(a.object_b, b.object_b);
  EXPECT_TRUE(a.point_a_world == b.point_a_world);
  EXPECT_TRUE(a.point_b_world == b.point_b_world);
  EXPECT_EQ(a.distance, b.distance);
}

// Every field of two snapshots.
void expect_same(const Snapshot& a, const Snapshot& b) {
  // Eigen's == is exact and expects both sides to have the same size. A size mismatch trips
  // Eigen's own assertion where those are enabled, rather than showing up as a failed expectation.
  EXPECT_TRUE(a.configuration == b.configuration);
  // The size check guards the indexing below. A failed ASSERT leaves only this helper, so the
  // calling test still runs its remaining checks. Entries are compared by position, so the same
  // tasks in another order count as a difference.
  ASSERT_EQ(a.task_modes.size(), b.task_modes.size());
  for (std::size_t i = 0; i < a.task_modes.size(); ++i) {
    EXPECT_EQ(a.task_modes[i].task, b.task_modes[i].task);
    EXPECT_EQ(a.task_modes[i].solve_mode, b.task_modes[i].solve_mode);
    EXPECT_EQ(a.task_modes[i].allow_min_error_fallback, b.task_modes[i].allow_min_error_fallback);
    EXPECT_EQ(a.task_modes[i].last_effective_mode, b.task_modes[i].last_effective_mode);
    EXPECT_EQ(a.task_modes[i].used_min_error_fallback, b.task_modes[i].used_min_error_fallback);
  }
  EXPECT_EQ(a.task_layout_state.active_layout, b.task_layout_state.active_layout);
  EXPECT_EQ(a.task_layout_state.cooldown_count, b.task_layout_state.cooldown_count);
  EXPECT_EQ(a.task_layout_state.feedback_pending, b.task_layout_state.feedback_pending);
  EXPECT_EQ(a.task_layout_state.binding_score, b.task_layout_state.binding_score);
  EXPECT_EQ(a.advisor_scale_state.position_weight_scale, b.advisor_scale_state.position_weight_scale);
  EXPECT_EQ(a.advisor_scale_state.ratio_sum, b.advisor_scale_state.ratio_sum);
  EXPECT_EQ(a.advisor_scale_state.epoch_elapsed_s, b.advisor_scale_state.epoch_elapsed_s);
  EXPECT_EQ(a.advisor_scale_state.sample_count, b.advisor_scale_state.sample_count);
  EXPECT_TRUE(a.previous_joint_velocities == b.previous_joint_velocities);
  const Snapshot::MeritWindow& wa = a.merit_window;
  const Snapshot::MeritWindow& wb = b.merit_window;
  EXPECT_EQ(wa.base_error, wb.base_error);
  EXPECT_EQ(wa.started, wb.started);
  EXPECT_EQ(wa.key, wb.key);
  EXPECT_EQ(wa.key_set, wb.key_set);
  EXPECT_EQ(wa.baseline_errors, wb.baseline_errors);
  EXPECT_EQ(wa.progress_sum, wb.progress_sum);
  EXPECT_EQ(wa.count, wb.count);
  // Presence is compared first, so that neither optional is dereferenced while empty; when both
  // are empty there is nothing more to compare.
  ASSERT_EQ(wa.previous_step.has_value(), wb.previous_step.has_value());
  if (wa.previous_step) {
    EXPECT_TRUE(*wa.previous_step == *wb.previous_step);
  }
  EXPECT_EQ(wa.reversals, wb.reversals);
  EXPECT_EQ(wa.previous_target_errors, wb.previous_target_errors);
  EXPECT_EQ(wa.growth_count, wb.growth_count);
  EXPECT_EQ(wa.latched, wb.latched);
  EXPECT_EQ(wa.release_on_progress, wb.release_on_progress);
  EXPECT_EQ(a.stall_handler.enabled, b.stall_handler.enabled);
  EXPECT_EQ(a.stall_handler.current_min_distance, b.stall_handler.current_min_distance);
  EXPECT_EQ(a.stall_handler.consecutive_stall_steps, b.stall_handler.consecutive_stall_steps);
  EXPECT_EQ(a.stall_handler.restore_rate, b.stall_handler.restore_rate);
  EXPECT_EQ(a.elastic_band.enabled, b.elastic_band.enabled);
  EXPECT_EQ(a.elastic_band.delta_max, b.elastic_band.delta_max);
  EXPECT_TRUE(a.elastic_band.deltas == b.elastic_band.deltas);
  ASSERT_EQ(a.collision_constraint.has_value(), b.collision_constraint.has_value());
  if (a.collision_constraint) {
    EXPECT_EQ(a.collision_constraint->enabled, b.collision_constraint->enabled);
    EXPECT_EQ(a.collision_constraint->min_distance, b.collision_constraint->min_distance);
    EXPECT_EQ(a.collision_constraint->include_pairs, b.collision_constraint->include_pairs);
    EXPECT_EQ(a.collision_constraint->exclude_pairs, b.collision_constraint->exclude_pairs);
  }
  EXPECT_EQ(a.collision_pair_overrides, b.collision_pair_overrides);
  EXPECT_EQ(a.pending_collision_pair_overrides, b.pending_collision_pair_overrides);
  EXPECT_EQ(a.non_worsening_collision_floors, b.non_worsening_collision_floors);
  ASSERT_EQ(a.position_step_collision_command_floors.size(), b.position_step_collision_command_floors.size());
  for (std::size_t i = 0; i < a.position_step_collision_command_floors.size(); ++i) {
    const double fa = a.position_step_collision_command_floors[i];
    const double fb = b.position_step_collision_command_floors[i];
    // NaN is not equal to itself, so two NaN entries are accepted as a match explicitly. For the
    // fixture's {0.3, NaN}, entry 0 passes by equality and entry 1 by the isnan pair; NaN against
    // a number still fails.
    EXPECT_TRUE(fa == fb || (std::isnan(fa) && std::isnan(fb)));
  }
  EXPECT_EQ(a.collision_rows_locked_indices, b.collision_rows_locked_indices);
  ASSERT_EQ(a.last_collision_debug.has_value(), b.last_collision_debug.has_value());
  if (a.last_collision_debug) expect_same_debug(*a.last_collision_debug, *b.last_collision_debug);
  ASSERT_EQ(a.last_collision_debug_list.size(), b.last_collision_debug_list.size());
  for (std::size_t i = 0; i < a.last_collision_debug_list.size(); ++i)
    expect_same_debug(a.last_collision_debug_list[i], b.last_collision_debug_list[i]);
  EXPECT_EQ(a.collision_row_pair_indices, b.collision_row_pair_indices);
  EXPECT_EQ(a.collision_capped_pairs, b.collision_capped_pairs);
  EXPECT_EQ(a.collision_candidate_pair_indices, b.collision_candidate_pair_indices);
  EXPECT_EQ(a.collision_pair_cache_entries.cached, b.collision_pair_cache_entries.cached);
  EXPECT_EQ(a.collision_pair_cache_entries.distances, b.collision_pair_cache_entries.distances);
  EXPECT_EQ(a.collision_pair_cache_state.valid, b.collision_pair_cache_state.valid);
  EXPECT_EQ(a.collision_pair_cache_state.steps_since_full_scan,
            b.collision_pair_cache_state.steps_since_full_scan);
  EXPECT_EQ(a.collision_pair_cache_state.closest_distance, b.collision_pair_cache_state.closest_distance);
  ASSERT_EQ(a.last_collision_rows.has_value(), b.last_collision_rows.has_value());
  if (a.last_collision_rows) {
    EXPECT_TRUE(a.last_collision_rows->C == b.last_collision_rows->C);
    EXPECT_TRUE(a.last_collision_rows->lower == b.last_collision_rows->lower);
  }
  // The same NaN rule as for the command floors: both NaN is a match, one NaN is not.
  EXPECT_TRUE(a.last_collision_rows_dt == b.last_collision_rows_dt ||
              (std::isnan(a.last_collision_rows_dt) && std::isnan(b.last_collision_rows_dt)));
  EXPECT_TRUE(a.last_collision_rows_configuration == b.last_collision_rows_configuration);
  EXPECT_EQ(a.post_step_collision_certificates, b.post_step_collision_certificates);  // same objects
  EXPECT_EQ(a.post_step_collision_counters.exact_distance_queries,
            b.post_step_collision_counters.exact_distance_queries);
  EXPECT_EQ(a.collision_activity.sphere_culled_pairs, b.collision_activity.sphere_culled_pairs);
  EXPECT_EQ(a.collision_activity.last_joint_velocity_norm, b.collision_activity.last_joint_velocity_norm);
  EXPECT_EQ(a.collision_stuck_counts, b.collision_stuck_counts);
  EXPECT_EQ(a.collision_stuck_last_distance, b.collision_stuck_last_distance);
}

// The test framework builds a new fixture for each test, so what one test does to the solver or
// the model cannot reach the next.
class StateSnapshot : public ::testing::Test {
 protected:
  // The tests and the solver share this one model object, so a configuration set through robot is
  // seen by the solver, and one written by a restore can be read back here.
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(test::kSpheres);
  // Must stay declared after robot: members are initialised in declaration order, and the solver
  // is built from that pointer.
  KinematicsSolver solver{robot};
  std::shared_ptr<FrameTask> reach;
  std::shared_ptr<PoseTaskGroup> group;
  // The fixture keeps its own reference, so this object stays alive even if the solver drops it.
  // Its address therefore cannot be reused by another certificate, which makes the later pointer
  // comparison meaningful.
  std::shared_ptr<Certificate> kept = certificate_handle();

  void SetUp() override {
    reach = solver.add_frame_task("reach", "a", TaskType::FRAME_POSITION);
    reach->setTargetPosition(Eigen::Vector3d(0.7, 0.0, 0.0));
    group = solver.add_pose_task_group("tool", "b", 1, 1, false, true);  // switching, MERGED
    // The configuration that the snapshots hold and that the tests expect to find again after a
    // restore.
    robot->update_configuration(Eigen::Vector2d(0.1, -0.2));
    reach->solve_mode = TaskSolveMode::SCALE_ELASTIC;
    Access::previous_joint_velocities(solver) = Eigen::Vector2d(0.3, 0.4);
    Access::merit_window(solver).count = 4;
    // Filled here and reset by change_everything, so a restore has to bring back both the presence
    // of the optional and its contents.
    Access::merit_window(solver).baseline_errors = std::vector<double>{0.2, 0.1};
    Access::merit_window(solver).previous_step = Eigen::Vector2d(0.01, 0.0);
    solver.enable_elastic_band(0.05);
    // Written after the band is enabled, so the deltas stand whatever enabling it sets up.
    Access::elastic_band(solver).deltas = Eigen::Vector2d(0.01, 0.0);
    // The collision state below is written directly, after this call, so configuring the
    // constraint cannot disturb it.
    solver.configure_collision_constraint(0.05, {}, {}, true, 1);
    Access::non_worsening_collision_floors(solver)["a_0|base_0"] = 0.04;
    // The NaN makes the comparison of the floors go through its special case.
    Access::position_step_collision_command_floors(solver) = {0.3, std::nan("")};
    Access::last_collision_debug(solver) = debug("a_0", 0.3);
    Access::last_collision_debug_list(solver) = {debug("a_0", 0.3)};
    Access::collision_row_pair_indices(solver) = {0};
    Access::collision_capped_pairs(solver) = {0};
    Access::post_step_collision_certificates(solver) = {kept};
    Access::collision_stuck_counts(solver) = {{0, 2}};
  }

  // Changes every field of the snapshot.
  void change_everything() {
    robot->update_configuration(Eigen::Vector2d(-0.3, 0.5));
    for (const auto& task : solver.tasks()) {
      task->solve_mode = TaskSolveMode::MIN_ERROR;
      // Toggled rather than assigned, so it differs from the captured value whatever that was.
      task->allow_min_error_fallback = !task->allow_min_error_fallback;
      task->last_effective_mode = TaskSolveMode::MIN_ERROR;
      task->used_min_error_fallback = true;
    }
    // The layout is recorded both in the solver and in the switching group. Both move to SPLIT, so
    // a restore that repaired only one of them would be noticed.
    Access::active_task_layout(solver) = TaskLayout::SPLIT;
    group->auto_layout = TaskLayout::SPLIT;
    group->set_active(true);
    Access::auto_layout_cooldown_count(solver) = 3;
    Access::last_binding_score(solver) = 0.7;
    Access::advisor_position_weight_scale_current(solver) = 2.0;
    Access::advisor_sample_count(solver) = 9;
    Access::previous_joint_velocities(solver) = Eigen::Vector2d(-1.0, 0.0);
    Access::merit_window(solver).base_error = 0.9;
    Access::merit_window(solver).started = true;
    Access::merit_window(solver).key = 5;
    Access::merit_window(solver).key_set = true;
    Access::merit_window(solver).baseline_errors.reset();
    Access::merit_window(solver).progress_sum = 0.4;
    Access::merit_window(solver).count = 11;
    Access::merit_window(solver).previous_step.reset();
    Access::merit_window(solver).reversals = 2;
    Access::merit_window(solver).previous_target_errors = std::vector<double>{0.5};
    Access::merit_window(solver).growth_count = 1;
    Access::merit_window(solver).latched = true;
    Access::merit_window(solver).release_on_progress = false;
    Access::stall_handler(solver).consecutive_stall_steps = 7;
    Access::stall_handler(solver).current_min_distance = 0.01;
    Access::elastic_band(solver).deltas = Eigen::Vector2d(0.05, 0.05);
    // Goes through the configured constraint, so one must exist when this function is called.
    Access::collision_config(solver)->min_distance = 0.2;
    // No solve follows before the restore, so the pair need not name real objects.
    Access::collision_config(solver)->exclude_pairs.insert("x|y");
    Access::collision_pair_min_distance_overrides(solver)["a_0|base_0"] = 0.1;
    Access::pending_collision_pair_min_distance_overrides(solver)["b_0|base_0"] = 0.1;
    // Containers filled in SetUp are emptied here, while others left alone there are filled, so a
    // restore must be able to refill as well as to clear.
    Access::non_worsening_collision_floors(solver).clear();
    Access::position_step_collision_command_floors(solver).clear();
    Access::collision_rows_locked_indices(solver) = {1};
    Access::last_collision_debug(solver).reset();
    // The list grows from one record to two while the single record above is removed, so the
    // restore has to shrink one and recreate the other.
    Access::last_collision_debug_list(solver).push_back(debug("b_0", 0.1));
    Access::collision_row_pair_indices(solver) = {1, 2};
    Access::collision_capped_pairs(solver) = {2};
    Access::collision_candidate_pair_indices(solver) = {2};
    Access::collision_pair_cached(solver) = {1, 1, 1};
    Access::collision_pair_cached_distance(solver) = {0.1, 0.2, 0.3};
    Access::collision_pair_cache_valid(solver) = true;
    Access::collision_pair_cache_steps_since_full_scan(solver) = 4;
    Access::last_collision_min_distance(solver) = 0.1;
    Access::last_collision_rows(solver) =
        test::rows(Eigen::MatrixXd::Ones(1, 2), Eigen::VectorXd::Zero(1), Eigen::VectorXd::Ones(1));
    Access::last_collision_rows_dt(solver) = 0.01;
    Access::last_collision_rows_configuration(solver) = Eigen::Vector2d(0.1, 0.1);
    Access::post_step_collision_certificates(solver).push_back(certificate_handle());
    Access::last_post_step_collision_exact_distance_queries(solver) = 12;
    Access::collision_sphere_culled_pairs(solver) = 3;
    Access::last_joint_velocity_norm(solver) = 0.8;
    Access::collision_stuck_counts(solver).clear();
    Access::collision_stuck_last_distance(solver)[1] = 0.2;
  }
};

TEST_F(StateSnapshot, RestoreUndoesEveryChangedField) {
  const Snapshot before = solver.capture_position_step_mutable_state();
  // Guards against a capture that misses tasks: both snapshots would then lack the same entries
  // and still compare equal.
  ASSERT_EQ(before.task_modes.size(), solver.tasks().size());
  // A real solve changes the model, the modes and the layout state, then every field changes.
  solver.clear_collision_constraint();
  solver.solve_velocity(Eigen::Vector2d(0.1, -0.2));
  // change_everything writes through the constraint, which was cleared for the solve, so it has to
  // be configured again first.
  solver.configure_collision_constraint(0.05, {}, {}, true, 1);
  change_everything();
  solver.restore_position_step_mutable_state(before);
  // A field that capture left out would go unnoticed here, since it would be absent from both
  // snapshots. The checks below therefore look at the live objects.
  expect_same(solver.capture_position_step_mutable_state(), before);

  EXPECT_TRUE(robot->get_current_configuration() == Eigen::Vector2d(0.1, -0.2));
  EXPECT_EQ(reach->solve_mode, TaskSolveMode::SCALE_ELASTIC);
  // SetUp changes solve_mode but not last_effective_mode, so SCALE is what the capture found on
  // the task. The requested and the effective mode are separate values and both must return, here
  // from MIN_ERROR.
  EXPECT_EQ(reach->last_effective_mode, TaskSolveMode::SCALE);
  // The certificate added after the capture is gone; the one held at capture is the same object.
  ASSERT_EQ(Access::post_step_collision_certificates(solver).size(), 1u);
  EXPECT_EQ(Access::post_step_collision_certificates(solver)[0].get(), kept.get());
  // The switching group is MERGED again, with its merged task running.
  EXPECT_EQ(group->auto_layout, TaskLayout::MERGED);
  // The comparison above does not look at the active flags, so they are checked here. MERGED means
  // that the merged task runs and the two split tasks do not; with all three active, both layouts
  // would drive the tool at once.
  EXPECT_TRUE(group->merged_task->active);
  EXPECT_FALSE(group->position_task->active);
  EXPECT_FALSE(group->orientation_task->active);
}

TEST_F(StateSnapshot, RestoreClearsTheOneShotInputsAndKeepsTheSignature) {
  const Snapshot before = solver.capture_position_step_mutable_state();
  // These inputs are set after the capture, as if a solve had been prepared and then abandoned.
  // Left in place they would leak into a later solve: one_solve_scalar, for instance, is the step
  // length that solve_velocity takes up and clears.
  Access::one_solve_locked_indices(solver) = {1};
  Access::position_step_locked_indices(solver) = {0};
  Access::one_solve_torso_constraint(solver) = TorsoPoseConstraintOptions();
  Access::one_solve_reuse_kinematics(solver) = true;
  Access::one_solve_scalar(solver) = 0.02;
  Access::one_solve_priority_specs(solver).push_back({reach, 0.01, -1.0, 0.01});
  // Also set after the capture, but expected to survive, so a restore that wiped everything newer
  // than the snapshot would fail.
  KinematicsSolver::PositionStepTargetSignature signature;
  signature.keys = {"reach"};
  Access::position_step_target_signature(solver) = signature;
  solver.restore_position_step_mutable_state(before);
  EXPECT_TRUE(Access::one_solve_locked_indices(solver).empty());
  EXPECT_TRUE(Access::position_step_locked_indices(solver).empty());
  EXPECT_FALSE(Access::one_solve_torso_constraint(solver));
  EXPECT_FALSE(Access::one_solve_reuse_kinematics(solver));
  EXPECT_FALSE(Access::one_solve_scalar(solver));
  EXPECT_TRUE(Access::one_solve_priority_specs(solver).empty());
  // The continuity state outside the merit window is never rolled back.
  ASSERT_TRUE(Access::position_step_target_signature(solver));
}

TEST_F(StateSnapshot, GroupsWithoutSwitchingOrSwitchedOffAreLeftAlone) {
  auto fixed = solver.add_pose_task_group("fixed", "a", 3, 1, false, false);  // split, no switching
  // Taken after the second group is added, so that the snapshot covers its tasks too.
  const Snapshot before = solver.capture_position_step_mutable_state();
  Access::active_task_layout(solver) = TaskLayout::SPLIT;
  group->auto_layout = TaskLayout::SPLIT;
  group->set_active(false);  // the caller switched the tool off
  // Changed after the capture and meant to stay changed, because this group does not switch
  // layouts.
  fixed->position_task->active = false;
  solver.restore_position_step_mutable_state(before);
  // Layout and activity are handled separately: the group returns to MERGED although it is
  // switched off, but its merged task is not started again. Restarting it would override the
  // caller's choice.
  EXPECT_EQ(group->auto_layout, TaskLayout::MERGED);
  EXPECT_FALSE(group->merged_task->active);
  EXPECT_FALSE(fixed->position_task->active);
}

TEST_F(StateSnapshot, ConfigurationOfTheWrongSizeStaysOut) {
  Snapshot snapshot = solver.capture_position_step_mutable_state();
  // Five entries cannot fit a model with two joints.
  snapshot.configuration = Eigen::VectorXd::Zero(5);
  // A marker that differs from the fixture's 4, to show that the rest of the snapshot is still
  // applied when the configuration is skipped.
  snapshot.merit_window.count = 13;
  robot->update_configuration(Eigen::Vector2d(0.4, 0.4));
  solver.restore_position_step_mutable_state(snapshot);
  // The model keeps the configuration it had just before the restore, not the one at capture, and
  // no exception is raised.
  EXPECT_TRUE(robot->get_current_configuration() == Eigen::Vector2d(0.4, 0.4));
  EXPECT_EQ(Access::merit_window(solver).count, 13);
}

TEST_F(StateSnapshot, PostStepDistanceLeavesNoTrace) {
  solver.clear_collision_constraint();
  // Captured with no constraint configured, so the comparison below also shows that the query does
  // not leave one behind.
  const Snapshot before = solver.capture_position_step_mutable_state();
  // Sphere a at x = 0.5 + 0.1: 0.4 from the base; sphere b at y = 0.3 + 0.2: 0.3 from it.
  const std::optional<double> d = solver.evaluate_post_step_collision_distance(Eigen::Vector2d(0.0, 0.2));
  // Stops the test before an empty optional is dereferenced.
  ASSERT_TRUE(d);
  // For sphere b the centres are 0.5 apart, and the two radii take off 0.2 together, which leaves
  // 0.3. This value is computed, so it gets a tolerance, unlike the copied state.
  EXPECT_NEAR(*d, 0.3, 1e-9);
  expect_same(solver.capture_position_step_mutable_state(), before);
  // The configuration from SetUp, not the (0.0, 0.2) that was passed to the query.
  EXPECT_TRUE(robot->get_current_configuration() == Eigen::Vector2d(0.1, -0.2));
  // An empty q is the current configuration; another size is refused.
  ASSERT_TRUE(solver.evaluate_post_step_collision_distance(Eigen::VectorXd()));
  // Three entries do not fit the two joints. A wrong size throws here, whereas a restore passes
  // over it silently.
  EXPECT_THROW(solver.evaluate_post_step_collision_distance(Eigen::VectorXd::Zero(3)),
               std::runtime_error);
}

}  // namespace
}  // namespace soravel
