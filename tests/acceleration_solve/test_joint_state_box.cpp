// The joint state box, the native collision preconditions and the result builders.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "acceleration/joint_state_box.hpp"
#include "acceleration/native_collision_road.hpp"
#include "acceleration/solve_results.hpp"
#include "acceleration/solve_road.hpp"
#include "detail/constraints/state_box_rows.hpp"
#include "acceleration/allocation_transform.hpp"
#include "soravel/model.hpp"

using namespace soravel;

namespace {

// Builds a new model on each call, so a test may change limits on its robot, as set_joint_limits
// does further down, without touching the other tests.
std::shared_ptr<RobotModel> arm() {
  return std::make_shared<RobotModel>(std::string(SORAVEL_SOURCE_DIR) +
                                      "/examples/robots/sora_arm7/sora_arm7.urdf");
}

}  // namespace

// Compares exactly, not within a tolerance: with both switches off the acceleration limits must
// pass through unchanged as -a and +a, even though the joints move close to their velocity limit.
TEST(JointStateBox, LimitSwitchesOffGiveTheAccelerationBox) {
  auto robot = arm();
  const int n = robot->nv();
  Eigen::VectorXd q = Eigen::VectorXd::Zero(n), dq = Eigen::VectorXd::Constant(n, 1.9);
  // Each joint gets a different limit, so a result stored under the wrong index would fail the
  // comparison.
  const Eigen::VectorXd a = Eigen::VectorXd::LinSpaced(n, 1.0, 7.0);
  AccelerationSolveOptions options;
  options.apply_velocity_limits = false;
  options.apply_position_limits = false;
  const auto box = detail::prepare_joint_state_box(*robot, q, dq, a, options, 0.01);
  ASSERT_EQ(box.status, 0) << box.message;
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(box.lower[i], -a[i]);
    EXPECT_EQ(box.upper[i], a[i]);
    EXPECT_EQ(box.lower_reasons[i], 1u);
    EXPECT_EQ(box.upper_reasons[i], 1u);
  }
  // With the velocity limits on, a joint at 1.9 of 2.0 rad/s may gain only 0.1 / dt.
  options.apply_velocity_limits = true;
  // The factor 100 lifts joint 0's acceleration limit from 1 to 100 rad/s^2. The velocity limit
  // leaves (2.0 - 1.9) / 0.01 = 10, so it is now the tighter of the two. With the unscaled limits
  // the upper bound would still be 1 and the velocity limit would not show.
  const auto limited = detail::prepare_joint_state_box(*robot, q, dq, a * 100.0, options, 0.01);
  ASSERT_EQ(limited.status, 0) << limited.message;
  EXPECT_NEAR(limited.upper[0], (robot->get_velocity_limits()[0] - 1.9) / 0.01, 1e-9);
  // The reason code tells which limit set this side of the interval: 1 for the acceleration limit
  // in the loop above, 2 for the velocity limit here.
  EXPECT_EQ(limited.upper_reasons[0], 2u);
}

// Separates three outcomes that callers must tell apart: status 0 with a recovery interval, status
// 7 for a state that no allowed acceleration can handle, and status 1 for limits that are unusable
// whatever the state is.
TEST(JointStateBox, BadLimitsAndStatesAreRefused) {
  auto robot = arm();
  const int n = robot->nv();
  const Eigen::VectorXd q = Eigen::VectorXd::Zero(n), dq = Eigen::VectorXd::Zero(n);
  const Eigen::VectorXd a = Eigen::VectorXd::Constant(n, 5.0);
  const AccelerationSolveOptions options;

  // These are copies of the model's limits. They first measure how far a state lies outside, and
  // hi is later edited and written back to the model.
  Eigen::VectorXd lo = robot->get_joint_limits().first, hi = robot->get_joint_limits().second;
  Eigen::VectorXd beyond = q;
  beyond[2] = hi[2] + 0.01;
  // A state past its limit is not refused: the joint is brought back at its full braking.
  auto box = detail::prepare_joint_state_box(*robot, beyond, dq, a, options, 0.01);
  ASSERT_EQ(box.status, 0) << box.message;
  // Both sides collapse onto -a, here -5, so the interval is a single point and the solve has no
  // choice but full braking for this joint.
  EXPECT_DOUBLE_EQ(box.upper[2], -a[2]);
  EXPECT_DOUBLE_EQ(box.lower[2], -a[2]);
  // The flag is set per joint: joint 2 is recovering while joint 1, which is inside its limits,
  // keeps its ordinary interval.
  EXPECT_EQ(box.recovering[2], 1);
  EXPECT_EQ(box.recovering[1], 0);

  // A reading more than the joint's whole range past a limit is refused, naming the joint.
  beyond[2] = hi[2] + 1.01 * (hi[2] - lo[2]);
  // The allowed excess scales with the joint's own range. A joint with a range of 4 rad would be
  // 4.04 rad past its limit here and is refused, while the 0.01 rad above was taken as
  // recoverable.
  box = detail::prepare_joint_state_box(*robot, beyond, dq, a, options, 0.01);
  EXPECT_EQ(box.status, 7);
  EXPECT_EQ(box.message, "joint state box joint 2 '" + robot->get_joint_names()[2] +
                             "': current state is above its upper bound");

  // A rate far past its limit leaves no interval: the refusal names the joint.
  Eigen::VectorXd fast = dq;
  // At ten times its limit v the joint would have to shed 9v within the 0.01 s step, a
  // deceleration of 900v. The acceleration limit of 5 cannot supply that, so the bound from the
  // velocity limit falls below the one from the acceleration limit.
  fast[3] = 10.0 * robot->get_velocity_limits()[3];
  box = detail::prepare_joint_state_box(*robot, q, fast, a, options, 0.01);
  EXPECT_EQ(box.status, 7);
  EXPECT_EQ(box.message, "joint state box joint 3 '" + robot->get_joint_names()[3] +
                             "': state-box acceleration interval is empty");

  hi[1] = std::numeric_limits<double>::infinity();  // the model takes it, the box does not
  // This changes the model itself, so it has to come after the checks that rely on the original
  // limits.
  robot->set_joint_limits(lo, hi);
  box = detail::prepare_joint_state_box(*robot, q, dq, a, options, 0.01);
  // Unusable limits give a message about the whole vector and name no joint, unlike the status 7
  // refusals.
  EXPECT_EQ(box.status, 1);
  EXPECT_EQ(box.message, "position limits must be finite, ordered, and have size nq");

}

// Pins the tolerance of the zero test and the strictness of the positivity test, including what an
// empty vector gives.
TEST(JointStateBox, ZeroExclusionAndPositivity) {
  // One joint is enough: the first interval [0, 1] contains zero, but the second, [0.2, 0.5], does
  // not.
  EXPECT_TRUE(detail::state_box_excludes_zero(Eigen::Vector2d(0.0, 0.2), Eigen::Vector2d(1.0, 0.5)));
  EXPECT_TRUE(detail::state_box_excludes_zero(Eigen::Vector2d(-1.0, -1.0), Eigen::Vector2d(1.0, -2e-8)));
  // A lower bound of 1e-8 still counts as touching zero, while the upper bound of -2e-8 in the
  // line above counts as excluding it. Rounding noise in a bound therefore does not make zero look
  // unreachable.
  EXPECT_FALSE(detail::state_box_excludes_zero(Eigen::Vector2d(-1e-9, 1e-8), Eigen::Vector2d(1e-9, 1.0)));
  // An empty vector has no bad entry, so a plain check of every element would accept it. Missing
  // limits must be refused instead.
  EXPECT_FALSE(detail::all_finite_and_positive(Eigen::VectorXd()));
  EXPECT_FALSE(detail::all_finite_and_positive(Eigen::Vector2d(1.0, std::nan(""))));
  EXPECT_FALSE(detail::all_finite_and_positive(Eigen::Vector2d(1.0, 0.0)));
  // Positivity has no tolerance: a tiny value passes, and only zero, negative or non-finite
  // entries fail.
  EXPECT_TRUE(detail::all_finite_and_positive(Eigen::Vector2d(1.0, 1e-300)));
}

// Starts from a set of options that is accepted and adds one hard family at a time, so each
// refusal can only come from the family just added.
TEST(NativeCollisionPreconditions, OnlySoftFamiliesCombineWithNativeCollision) {
  AccelerationSolveOptions options;
  options.acceleration_limits_override = Eigen::VectorXd::Ones(2);
  options.generalized_acceleration_allocation = GeneralizedAccelerationAllocation{};
  options.centroidal_momentum_rate_objectives.emplace_back();
  // A marker value: the accepted case must leave the caller's message alone rather than clear it.
  std::string message = "untouched";
  EXPECT_TRUE(detail::native_collision_certification_supported(options, &message));
  EXPECT_EQ(message, "untouched");

  const std::string refusal =
      "native collision certification currently permits joint state boxes, generalized "
      "allocation, and soft tasks only; another hard family lacks a predicted-state certificate "
      "provider";
  AccelerationSolveOptions lock = options;
  // Locking a joint to zero acceleration is a hard constraint, so one locked index is enough for a
  // refusal.
  lock.zero_acceleration_joint_indices = {0};
  EXPECT_FALSE(detail::native_collision_certification_supported(lock, &message));
  EXPECT_EQ(message, refusal);
  AccelerationSolveOptions effort = options;
  effort.effort_constraints = EffortConstraintOptions{};
  // The message pointer is optional: with nullptr the refusal is still reported through the return
  // value.
  EXPECT_FALSE(detail::native_collision_certification_supported(effort, nullptr));
  AccelerationSolveOptions zmp = options;
  zmp.zmp_constraints.emplace_back();
  EXPECT_FALSE(detail::native_collision_certification_supported(zmp, nullptr));

  const auto snapshot = detail::snapshot_native_collision_configuration(
      {CollisionGeometryPair{"a", "b"}}, {0.05}, {3});
  EXPECT_EQ(snapshot.status, 0);
  EXPECT_TRUE(snapshot.message.empty());
  ASSERT_EQ(snapshot.pairs.size(), 1u);
  EXPECT_EQ(snapshot.pairs[0].geometry_b, "b");
  // The pair sits at position 0 of the snapshot but keeps the index 3 it was given, so the two
  // numberings must not be mixed.
  EXPECT_EQ(snapshot.pair_indices[0], 3u);
  EXPECT_EQ(snapshot.minimum_distances[0], 0.05);
}

// Checks the allocation diagnostics against hand-computed numbers, then which fields of a result
// survive a failure and which are dropped.
TEST(AccelerationResults, AllocationDiagnosticsAndFailureForms) {
  const auto allocation = detail::prepare_acceleration_allocation_transform(
      Eigen::Vector3d(1.0, 4.0, 9.0), Eigen::Vector3d(0.5, -1.0, 0.0), 3);
  ASSERT_EQ(allocation.status, 0) << allocation.message;
  AccelerationAllocationDiagnostics d;
  // Each residual is sqrt(metric) times (acceleration - reference). The roots are 1, 2 and 3,
  // which gives 1 * (0.5 - 0.5) = 0, 2 * (0 + 1) = 2 and 3 * (-2 - 0) = -6.
  ASSERT_TRUE(detail::fill_allocation_diagnostics(d, allocation, Eigen::Vector3d(0.5, 0.0, -2.0)));
  EXPECT_TRUE(d.applied);
  EXPECT_EQ(d.weighted_physical_residual[0], 0.0);  // on its reference
  EXPECT_DOUBLE_EQ(d.weighted_physical_residual[1], 2.0);
  EXPECT_DOUBLE_EQ(d.weighted_physical_residual[2], -6.0);
  // Half the squared norm: 0.5 * (0 + 4 + 36) = 20.
  EXPECT_DOUBLE_EQ(d.objective_value, 0.5 * d.weighted_physical_residual.squaredNorm());
  AccelerationAllocationDiagnostics untouched;
  // A non-finite acceleration returns false before anything is written, so the caller never sees
  // half-filled diagnostics.
  EXPECT_FALSE(detail::fill_allocation_diagnostics(
      untouched, allocation, Eigen::Vector3d(std::numeric_limits<double>::infinity(), 0.0, 0.0)));
  EXPECT_FALSE(untouched.applied);
  EXPECT_EQ(untouched.weighted_physical_residual.size(), 0);

  // The fields checked below are filled first, so an empty one afterwards was dropped on purpose
  // and not merely left at its default.
  AccelerationSolverResult working;
  working.status = SolverStatus::NUMERICAL_ERROR;
  working.status_message = "kept";
  working.solution = {1.0};
  working.joint_accelerations = Eigen::VectorXd::Ones(1);
  working.joint_velocities_next = Eigen::VectorXd::Ones(1);
  working.q_solution = Eigen::VectorXd::Ones(1);
  working.predicted_torques = Eigen::VectorXd::Ones(1);
  working.saturated_effort_indices = {0};
  working.saturated_velocity_indices = {0};
  working.task_errors = {0.5};
  working.allocation_diagnostics = d;
  AccelerationSolverResult out;
  // A failed result must not carry anything that could be applied as motion. Accelerations, next
  // state, torques and the raw solution go, while the message and the task errors stay to explain
  // the failure.
  detail::move_failed_acceleration_result(out, working);
  EXPECT_EQ(out.status_message, "kept");
  EXPECT_TRUE(out.solution.empty());
  // Sizes cannot be negative, so a sum of zero proves that all four vectors are empty.
  EXPECT_EQ(out.joint_accelerations.size() + out.joint_velocities_next.size() +
                out.q_solution.size() + out.predicted_torques.size(),
            0);
  EXPECT_TRUE(out.saturated_effort_indices.empty());
  // Velocity saturation is kept although the effort saturation list above is cleared.
  EXPECT_EQ(out.saturated_velocity_indices, std::vector<int>{0});
  EXPECT_EQ(out.task_errors, std::vector<double>{0.5});
  EXPECT_FALSE(out.allocation_diagnostics.applied);

  AccelerationSolverResult lift;
  lift.velocity_collision_lift_applied = true;
  lift.collision_endpoint_validated = true;
  lift.collision_step_certified = true;
  lift.collision_validation_samples = 4;
  lift.collision_validation_geometry_updates = 9;
  lift.collision_lift_row_exact_queries = 7;
  lift.joint_accelerations = Eigen::VectorXd::Ones(2);
  // Builds the failure from a status and a message and takes only the collision lift's record from
  // the last argument.
  const AccelerationSolverResult failed = detail::make_failed_acceleration_result(
      SolverStatus::INVALID_INPUT, "velocity collision lift validation_substeps must be in [1, 1024]",
      lift);
  EXPECT_EQ(failed.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(failed.condition_number, 1.0);
  EXPECT_TRUE(failed.velocity_collision_lift_applied);
  EXPECT_TRUE(failed.collision_endpoint_validated);
  // The certificate is dropped although the source had it set: a failed solve returns no step that
  // it could refer to. The endpoint flag and the work counters stay.
  EXPECT_FALSE(failed.collision_step_certified);
  EXPECT_EQ(failed.collision_validation_samples, 4u);
  EXPECT_EQ(failed.collision_validation_geometry_updates, 9u);
  EXPECT_EQ(failed.collision_lift_row_exact_queries, 7u);
  EXPECT_EQ(failed.joint_accelerations.size(), 0);
}

TEST(NativeCollisionPreconditions, AnUncertifiedStepIsNeverASuccess) {
  // Both outputs start with stale values, so the call has to write the status and also clear the
  // message.
  SolverStatus status = SolverStatus::INVALID_INPUT;
  std::string message = "stale";
  detail::native_certification_outcome(0, "", true, true, status, message);
  EXPECT_EQ(status, SolverStatus::SUCCESS);
  EXPECT_TRUE(message.empty());
  // Status 0 with a flag left false: the step was not certified, whatever the status says.
  for (const auto& [endpoint, certified] : {std::pair{true, false}, std::pair{false, true}}) {
    detail::native_certification_outcome(0, "", endpoint, certified, status, message);
    EXPECT_EQ(status, SolverStatus::NUMERICAL_ERROR);
    // The message passed in is empty, so this text must come from the function itself; otherwise
    // the refusal would have no explanation.
    EXPECT_NE(message.find("did not certify"), std::string::npos);
  }
  // With a nonzero status the given message is passed on unchanged and the status becomes a
  // collision violation, not the numerical error used for a missing certificate.
  detail::native_certification_outcome(9, "pair went below its floor", false, false, status,
                                       message);
  EXPECT_EQ(status, SolverStatus::COLLISION_VIOLATED);
  EXPECT_EQ(message, "pair went below its floor");
}

TEST(JointStateBox, AStateRoundedOntoItsBoundIsNotRefused) {
  // A braking step that ends on the bound: the position rounds onto the lower limit while the
  // velocity keeps -1e-9, a stopping distance of 1.6e-20 m, far inside the position's rounding.
  detail::StateBoxRowInput row;
  // The value equals the lower bound to the last digit, so there is no distance left in which the
  // small outward rate could be stopped.
  row.value = 0.69883102565181898;
  row.rate = -9.759848912603873e-10;
  row.lower = 0.69883102565181898;
  row.upper = 1.5250423252796479;
  row.has_lower = row.has_upper = true;
  row.rate_lower = -2.2;
  row.rate_upper = 2.2;
  row.has_rate_lower = row.has_rate_upper = true;
  row.acceleration_lower = -29.227184679602274;
  row.acceleration_upper = 29.227184679602274;
  row.has_acceleration_lower = row.has_acceleration_upper = true;
  row.lower_braking = row.upper_braking = 29.227184679602274;
  const auto shaped = detail::shape_state_box_row(row, 0.01);
  ASSERT_EQ(shaped.status, 0) << shaped.message;
  // Shedding 9.76e-10 within the 0.01 s step takes about 9.8e-8, so the lower bound must be
  // positive but tiny. A large value here would kick the joint away from its limit for the sake of
  // rounding noise.
  EXPECT_GT(shaped.lower_acceleration, 0.0);  // it has to turn back inward
  EXPECT_LT(shaped.lower_acceleration, 1e-6);
  // A real outward motion at the bound is still refused, on either side.
  row.rate = -0.1;
  // Stopping from 0.1 takes 0.1^2 / (2 * 29.2), about 1.7e-4, far more than rounding can explain.
  EXPECT_EQ(detail::shape_state_box_row(row, 0.01).message, "outward lower-bound rate at the boundary");
  row.value = row.upper;
  // Even this slow rate needs about 1.7e-8 to stop, many orders of magnitude above the spacing of
  // doubles near 1.5, so it counts as real motion.
  row.rate = 1e-3;
  EXPECT_EQ(detail::shape_state_box_row(row, 0.01).message, "outward upper-bound rate at the boundary");
  // The mirror image of the first case: a stopping distance of about 1.6e-20 at the upper bound is
  // accepted too.
  row.rate = 9.7e-10;
  EXPECT_EQ(detail::shape_state_box_row(row, 0.01).status, 0);
}
