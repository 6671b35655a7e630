// Effort rows and their torque check; joint locks: index validation, rows and acceptance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "acceleration/effort_constraints.hpp"
#include "acceleration/lock_rows.hpp"
#include "acceleration/acceleration_test_support.hpp"

namespace soravel {
namespace {

using detail::PreparedEffortConstraints;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The path is relative to the acceleration_families directory of the test data. The caller holds
// the returned pointer, and the model lives only as long as that pointer is kept.
std::shared_ptr<RobotModel> family_model(const std::string& file) {
  return std::make_shared<RobotModel>(test::acceleration_data("acceleration_families/" + file));
}

struct ArmState {
  Eigen::VectorXd q, dq;
};

// Positions and velocities are nonzero and differ from joint to joint, so the bias term carries
// velocity effects and a swapped joint index would show up. The ramps are deterministic, which
// keeps each run on the same state.
ArmState arm_state(const RobotModel& model) {
  ArmState s;
  s.q = Eigen::VectorXd::LinSpaced(model.nq(), 0.3, -0.4);
  s.dq = Eigen::VectorXd::LinSpaced(model.nv(), 0.5, -0.7);
  return s;
}

TEST(EffortConstraints, PreparationFailuresTable) {
  const auto arm = test::acceleration_arm();
  const auto zero = family_model("two_link_zero_effort.urdf");
  struct Case {
    // Raw pointer: the arm and zero shared pointers above own the models and must outlive the
    // table.
    const RobotModel* model;
    std::optional<Eigen::VectorXd> override_limits;
    double margin;
    int status;
    std::string message;
  };
  const Eigen::VectorXd arm40 = Eigen::VectorXd::Constant(arm->nv(), 40.0);
  Eigen::VectorXd with_zero = arm40;
  with_zero[3] = 0.0;
  Eigen::VectorXd with_inf = arm40;
  with_inf[1] = kInf;
  // Each row spoils one input and expects an exact message. A NaN margin has to give status 6, not
  // 1, so finiteness is told apart from range; every ordered comparison with NaN is false, so a
  // plain test for "below 0 or at least 1" would let it through. The limits override follows the
  // same split: an infinite entry gives 6, a zero entry 1 and a wrong length 3.
  const Case cases[] = {
      {arm.get(), std::nullopt, 1.0, 1, "effort margin fraction must be in [0, 1)"},
      {arm.get(), std::nullopt, -0.1, 1, "effort margin fraction must be in [0, 1)"},
      {arm.get(), std::nullopt, kNaN, 6, "effort margin fraction must be finite"},
      {zero.get(), std::nullopt, 0.0, 1, "effort limits must be strictly positive"},
      {arm.get(), with_zero, 0.0, 1, "effort limits must be strictly positive"},
      {arm.get(), with_inf, 0.0, 6, "effort limits override must be finite"},
      {arm.get(), Eigen::VectorXd::Ones(3), 0.0, 3, "effort limits override must have size nv"},
  };
  for (const Case& c : cases) {
    EffortConstraintOptions options;
    options.limits_override = c.override_limits;
    options.margin_fraction = c.margin;
    // The state is sized from the row's own model because the table mixes two models. A finite
    // zero state leaves the options or the model's limits as the cause of failure.
    const Eigen::VectorXd q = Eigen::VectorXd::Zero(c.model->nq());
    const Eigen::VectorXd dq = Eigen::VectorXd::Zero(c.model->nv());
    const PreparedEffortConstraints p = detail::prepare_effort_constraints(*c.model, q, dq, options);
    EXPECT_EQ(p.status, c.status) << c.message;
    EXPECT_EQ(p.message, c.message);
    // A failed preparation must hand back empty members, so partial results cannot be mistaken for
    // usable ones.
    EXPECT_EQ(p.mass_matrix.size(), 0);
    EXPECT_EQ(p.bias.size(), 0);
    EXPECT_EQ(p.limits.size(), 0);
  }
}

TEST(EffortConstraints, RowsBoundInverseDynamicsAtMotion) {
  const auto arm = test::acceleration_arm();
  const ArmState s = arm_state(*arm);
  EffortConstraintOptions options;
  options.limits_override = Eigen::VectorXd::Constant(arm->nv(), 40.0);
  options.margin_fraction = 0.25;
  const PreparedEffortConstraints p = detail::prepare_effort_constraints(*arm, s.q, s.dq, options);
  ASSERT_EQ(p.status, 0) << p.message;
  // The margin shrinks each limit by its fraction: 40 * (1 - 0.25) = 30.
  EXPECT_TRUE(p.limits.isApprox(Eigen::VectorXd::Constant(arm->nv(), 30.0)));
  // Independent: M ddq + h against rnea along a few accelerations.
  for (int k = 0; k < 3; ++k) {
    const Eigen::VectorXd ddq = Eigen::VectorXd::Random(arm->nv()) * 3.0;
    const Eigen::VectorXd tau = arm->rnea(s.q, s.dq, ddq);
    EXPECT_LE((p.mass_matrix * ddq + p.bias - tau).cwiseAbs().maxCoeff(), 1e-9);
  }
  // A precision of zero accepts only exactly equal entries, so both triangles of the mass matrix
  // must hold identical values, not merely close ones.
  EXPECT_TRUE(p.mass_matrix.isApprox(p.mass_matrix.transpose(), 0.0));

  const detail::HardRowBlock block = detail::make_effort_row_block(p, arm->nv());
  ASSERT_EQ(block.matrix.rows(), arm->nv());
  for (Eigen::Index i = 0; i < arm->nv(); ++i) {
    // The row bounds are pulled inward by 2e-8 times the norm of the mass matrix row. With a row
    // norm of 1.5 the pull is 3e-8 and the upper bound becomes 29.99999997. The bounds are not
    // shifted by the bias, which travels separately in the block.
    const double pull = 2e-8 * p.mass_matrix.row(i).stableNorm();
    EXPECT_NEAR(block.upper[i], 30.0 - pull, 1e-15 * 30);
    EXPECT_NEAR(block.lower[i], -30.0 + pull, 1e-15 * 30);
  }
  EXPECT_TRUE(block.bias.isApprox(p.bias));
  // A size that disagrees with the prepared data yields a block without rows, so callers have to
  // look at the row count.
  EXPECT_EQ(detail::make_effort_row_block(p, arm->nv() + 1).matrix.rows(), 0);
}

TEST(EffortConstraints, AcceptedTorquesAndSaturation) {
  const auto arm = test::acceleration_arm();
  const ArmState s = arm_state(*arm);
  EffortConstraintOptions options;
  const PreparedEffortConstraints p = detail::prepare_effort_constraints(*arm, s.q, s.dq, options);
  ASSERT_EQ(p.status, 0) << p.message;
  const Eigen::VectorXd ddq = Eigen::VectorXd::LinSpaced(arm->nv(), -0.2, 0.3);
  const detail::AcceptedEffortEvaluation e = detail::evaluate_accepted_effort(*arm, s.q, s.dq, ddq);
  ASSERT_EQ(e.status, 0);
  EXPECT_TRUE(e.torques.isApprox(arm->rnea(s.q, s.dq, ddq)));

  std::vector<int> saturated;
  // These torques are set by hand and do not belong to ddq. Joints left at zero stay clear of
  // their limits and must not be listed as saturated.
  Eigen::VectorXd torques = Eigen::VectorXd::Zero(arm->nv());
  torques[2] = -(p.limits[2] + 0.5e-8);  // at the limit within the tolerance
  // On the backend's narrowed row, 2e-8 |row| inside; 1e-4 inside is free.
  torques[5] = p.limits[5] - 2e-8 * p.mass_matrix.row(5).stableNorm();
  torques[6] = p.limits[6] - 1e-4;
  EXPECT_EQ(detail::check_accepted_effort(p, torques, ddq, saturated).status, 0);
  // Saturated joints are listed by ascending index without their side: joint 2 sits at its lower
  // limit and joint 5 at its upper one.
  EXPECT_EQ(saturated, (std::vector<int>{2, 5}));
  // An excess of 0.5e-8 passed above while 1e-6 fails here, which brackets the acceptance
  // tolerance.
  torques[4] = p.limits[4] + 1e-6;
  const detail::EffortAcceptance over = detail::check_accepted_effort(p, torques, ddq, saturated);
  EXPECT_EQ(over.status, 2);
  EXPECT_EQ(over.message, "accepted acceleration violates effort constraints");
  // A NaN torque counts as a violation with status 2, unlike a NaN acceleration, which the
  // evaluation below reports as 6.
  torques[4] = kNaN;
  EXPECT_EQ(detail::check_accepted_effort(p, torques, ddq, saturated).status, 2);

  EXPECT_EQ(detail::evaluate_accepted_effort(*arm, s.q, s.dq, Eigen::VectorXd::Zero(2)).status, 3);
  Eigen::VectorXd bad = ddq;
  bad[0] = kNaN;
  const auto nan_eval = detail::evaluate_accepted_effort(*arm, s.q, s.dq, bad);
  EXPECT_EQ(nan_eval.status, 6);
  EXPECT_EQ(nan_eval.message, "accepted acceleration must be finite");
  EXPECT_EQ(nan_eval.torques.size(), 0);
}

TEST(AccelerationLocks, IndexValidationTable) {
  constexpr int nv = 7;
  struct Case {
    std::vector<int> zero_acc, zero_vel, fixed;
    std::string message;
  };
  // Valid indices run from 0 to nv - 1, so nv itself is refused. The {nv, nv} row is both repeated
  // and out of range, and the range error must win. The overlap rows cover the first list against
  // the third as well as against the second.
  const Case cases[] = {
      {{2, 2}, {}, {}, "zero_acceleration_joint_indices contains duplicate joint index"},
      {{}, {nv}, {}, "zero_next_velocity_joint_indices contains out-of-range joint index"},
      {{}, {-1}, {}, "zero_next_velocity_joint_indices contains out-of-range joint index"},
      {{}, {}, {nv, nv}, "fixed_current_position_joint_indices contains out-of-range joint index"},
      {{1}, {4}, {1}, "acceleration lock joint indices overlap across policies"},
      {{0, 1}, {1}, {}, "acceleration lock joint indices overlap across policies"},
  };
  for (const Case& c : cases) {
    AccelerationSolveOptions options;
    options.zero_acceleration_joint_indices = c.zero_acc;
    options.zero_next_velocity_joint_indices = c.zero_vel;
    options.fixed_current_position_joint_indices = c.fixed;
    const auto p = detail::prepare_acceleration_locks(options, Eigen::VectorXd::Zero(nv), 0.01);
    EXPECT_EQ(p.status, 1) << c.message;
    EXPECT_EQ(p.message, c.message);
  }
  std::vector<bool> taken;
  int status = 0;
  std::string message;
  // An empty list is valid and must leave no joint marked as taken.
  EXPECT_TRUE(detail::validate_acceleration_lock_indices({}, "x", nv, taken, status, message));
  EXPECT_EQ(std::count(taken.begin(), taken.end(), true), 0);
}

TEST(AccelerationLocks, RowsOrderedByListThenIndex) {
  AccelerationSolveOptions options;
  options.fixed_current_position_joint_indices = {3, 1};
  options.zero_acceleration_joint_indices = {5};
  options.zero_next_velocity_joint_indices = {6, 0};
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(7);
  dq[1] = 0.5;
  dq[0] = 0.2;
  // A large velocity on the zero-acceleration joint shows that its target stays 0 whatever the
  // joint's speed.
  dq[5] = 9.0;
  const double dt = 0.01;
  const auto p = detail::prepare_acceleration_locks(options, dq, dt);
  ASSERT_EQ(p.status, 0) << p.message;
  // Rows follow the policy order zero acceleration, zero next velocity, fixed position, with
  // indices sorted inside each list: {5}, then {6, 0} as 0, 6, then {3, 1} as 1, 3.
  const std::vector<int> joints = {5, 0, 6, 1, 3};
  // A zero next velocity needs -dq/dt, so joint 0 gets -0.2 / 0.01 = -20. A fixed position needs
  // -2 dq/dt, so joint 1 gets -2 * 0.5 / 0.01 = -100. Joints 6 and 3 are at rest and get 0.
  const std::vector<double> targets = {0.0, -20.0, 0.0, -100.0, 0.0};
  ASSERT_EQ(p.matrix.rows(), 5);
  for (int r = 0; r < 5; ++r) {
    EXPECT_EQ(p.matrix.row(r).sum(), 1.0);
    EXPECT_EQ(p.matrix(r, joints[r]), 1.0);
    EXPECT_NEAR(p.targets[r], targets[r], 1e-12);
  }
  const detail::HardRowBlock block = detail::make_acceleration_lock_row_block(p, 7);
  // Equal bounds turn each lock into an equality row.
  EXPECT_EQ(block.lower, block.upper);
  EXPECT_TRUE(block.bias.isZero(0.0));

  // The targets satisfy the acceptance; the fixed joint returns with its velocity reversed.
  Eigen::VectorXd ddq = Eigen::VectorXd::Zero(7);
  for (int r = 0; r < 5; ++r) ddq[joints[r]] = p.targets[r];
  EXPECT_TRUE(detail::accepted_acceleration_locks_satisfied(options, dq, ddq, dt));
  const Eigen::VectorXd next = dq + dt * ddq;
  EXPECT_NEAR(next[1], -0.5, 1e-12);
  // The displacement over the step cancels: 0.01 * 0.5 - 0.5 * 0.0001 * 100 = 0.005 - 0.005.
  EXPECT_NEAR(dt * dq[1] + 0.5 * dt * dt * ddq[1], 0.0, 1e-15);
  EXPECT_NEAR(next[0], 0.0, 1e-15);
}

TEST(AccelerationLocks, TargetGuardsAndAcceptanceTolerance) {
  AccelerationSolveOptions options;
  options.zero_next_velocity_joint_indices = {0};
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(2);
  // This is the smallest positive double. Divided by the step of 4 it rounds to zero, so the
  // target would lose a nonzero velocity, and preparation must refuse it.
  dq[0] = 5e-324;
  auto p = detail::prepare_acceleration_locks(options, dq, 4.0);
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.message, "acceleration lock target cannot be represented finitely");
  dq[0] = 1e308;
  // Joint 0 may belong to one policy only; leaving it in the old list would trigger the overlap
  // error with status 1 instead.
  options.zero_next_velocity_joint_indices.clear();
  options.fixed_current_position_joint_indices = {0};
  EXPECT_EQ(detail::prepare_acceleration_locks(options, dq, 1.0).status, 2);  // -2 dq overflows
  dq[0] = kNaN;
  options.fixed_current_position_joint_indices.clear();
  options.zero_acceleration_joint_indices = {0};
  // The NaN velocity is refused even though a zero-acceleration target does not depend on
  // velocity.
  EXPECT_EQ(detail::prepare_acceleration_locks(options, dq, 1.0).status, 2);

  AccelerationSolveOptions next_velocity;
  next_velocity.zero_next_velocity_joint_indices = {1};
  const Eigen::VectorXd v = (Eigen::VectorXd(2) << 0.0, 0.3).finished();
  const double dt = 0.01;
  // Picks the acceleration that leaves joint 1 with next velocity r: for r = 5e-9 it is (5e-9 -
  // 0.3) / 0.01, giving 0.3 + dt * ddq = 5e-9 up to rounding.
  const auto with_residual = [&](double r) {
    Eigen::VectorXd ddq = Eigen::VectorXd::Zero(2);
    ddq[1] = (r - v[1]) / dt;
    return detail::accepted_acceleration_locks_satisfied(next_velocity, v, ddq, dt);
  };
  // The tolerance lies between 5e-9 and 2e-8 and applies to the velocity. The accepted 5e-9
  // corresponds to an acceleration error of 5e-7, far above the 2e-8 refused below for a
  // zero-acceleration lock.
  EXPECT_FALSE(with_residual(2e-8));
  EXPECT_TRUE(with_residual(5e-9));

  AccelerationSolveOptions zero_acc;
  zero_acc.zero_acceleration_joint_indices = {0};
  EXPECT_FALSE(detail::accepted_acceleration_locks_satisfied(
      zero_acc, v, (Eigen::VectorXd(2) << 2e-8, 0.0).finished(), dt));
  EXPECT_FALSE(detail::accepted_acceleration_locks_satisfied(
      zero_acc, v, (Eigen::VectorXd(2) << kNaN, 0.0).finished(), dt));
}

}  // namespace
}  // namespace soravel
