// Tight point constraint: a frame origin held in a band around a world point.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "detail/constraints/tight_point_constraint.hpp"
#include "geometric_constraints/fixtures.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {
namespace {

// Takes a point constraint on a seven-joint arm from validation through preparation to acceptance.
// Preparation repeats a validation failure or yields one row per active axis, made of coefficients
// and a bias; acceptance then judges a step from those rows, a state and an acceleration. The
// fixture's robot must hold the current q and dq before preparation, because that call receives
// neither.
constexpr double kDt = 0.01;

int code(SolverStatus s) { return static_cast<int>(s); }

// Members are initialised in declaration order before the constructor body runs, so robot, q and
// dq are ready when the state is written into the model. A test that edits q or dq later must call
// update_kinematics again, or the model keeps the old state.
struct ArmState {
  std::shared_ptr<RobotModel> robot = test::load_arm7();
  Eigen::VectorXd q = (Eigen::VectorXd(7) << -0.4, 0.7, 0.1, 1.2, -0.3, 0.5, 0.0).finished();
  Eigen::VectorXd dq = (Eigen::VectorXd(7) << 0.05, 0.1, -0.1, 0.05, 0.2, -0.1, 0.3).finished();
  Eigen::VectorXd box = test::joint_box(7, 50.0);
  ArmState() { robot->update_kinematics(q, dq); }
};

// Puts the target at the tool's position for arm.q, so the coordinate starts at zero, in the
// middle of the band, and a test can add its own fault or offset.
TightPointAccelerationConstraint point(const ArmState& arm, double epsilon) {
  TightPointAccelerationConstraint c;
  c.source_id = "tip";
  c.definition.frame_name = "tool";
  c.definition.target_point = test::frame_pose_at(*arm.robot, "tool", arm.q).translation();
  c.definition.position_epsilon = epsilon;
  c.policy = test::uniform_policy(3, 5.0, 50.0, 5.0);
  return c;
}

TEST(TightPoint, ValidationTable) {
  ArmState arm;
  const std::string l = "tight point constraint 'tip'";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(TightPointAccelerationConstraint&)> edit;
    SolverStatus status;
    std::string message;
  };
  // The first two rows carry several faults at once to pin the order of checks: source_id, then
  // frame, then finite numbers. The other rows break one thing each.
  const Case cases[] = {
      {"empty id before everything",
       [&](TightPointAccelerationConstraint& c) {
         c.source_id.clear();
         c.definition.frame_name = "nope";
         c.definition.position_epsilon = nan;
       },
       SolverStatus::INVALID_INPUT, "tight point constraint source_id must not be empty"},
      {"unknown frame before numbers",
       [&](TightPointAccelerationConstraint& c) {
         c.definition.frame_name = "nope";
         c.definition.position_epsilon = nan;
       },
       SolverStatus::INVALID_INPUT, l + " frame_name must identify a robot frame"},
      {"NaN epsilon", [&](TightPointAccelerationConstraint& c) { c.definition.position_epsilon = nan; },
       SolverStatus::NON_FINITE_INPUT, l + " definition must contain only finite values"},
      {"infinite target", [&](TightPointAccelerationConstraint& c) { c.definition.target_point[1] = inf; },
       SolverStatus::NON_FINITE_INPUT, l + " definition must contain only finite values"},
      {"epsilon 0", [](TightPointAccelerationConstraint& c) { c.definition.position_epsilon = 0.0; },
       SolverStatus::INVALID_INPUT, l + " position_epsilon must be greater than zero"},
      {"negative epsilon", [](TightPointAccelerationConstraint& c) { c.definition.position_epsilon = -1.0; },
       SolverStatus::INVALID_INPUT, l + " position_epsilon must be greater than zero"},
      {"mask", [](TightPointAccelerationConstraint& c) { c.definition.axis_mask.setZero(); },
       SolverStatus::INVALID_INPUT, l + " axis_mask must activate at least one axis"},
      {"policy", [](TightPointAccelerationConstraint& c) { c.policy = test::uniform_policy(6, 1, 1, 1); },
       SolverStatus::SHAPE_MISMATCH, l + " geometric policy vectors must all have size 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh valid constraint per case keeps one edit from leaking into the next.
    TightPointAccelerationConstraint constraint = point(arm, 1e-3);
    c.edit(constraint);
    const ScalarGeometricConstraintResult v = validate_tight_point_constraint(constraint, *arm.robot);
    EXPECT_EQ(v.status, code(c.status));
    EXPECT_EQ(v.message, c.message);
    // Preparation must refuse with the same message and leave prepared empty, so no rows exist for
    // a constraint that failed validation.
    const auto p = prepare_tight_point_constraint(constraint, *arm.robot, kDt, -arm.box, arm.box);
    EXPECT_EQ(p.message, c.message);
    EXPECT_FALSE(p.prepared.has_value());
  }
  // The default policy fits this family.
  TightPointAccelerationConstraint defaults = point(arm, 1e-3);
  defaults.policy = GeometricConstraintAccelerationPolicy();
  EXPECT_EQ(validate_tight_point_constraint(defaults, *arm.robot).status, 0);
}

TEST(TightPoint, MaskSelectsRowsAndTheBandCoversEveryAxis) {
  ArmState arm;
  // The constructor stored a moving state. With dq at zero the velocity-dependent bias vanishes,
  // which the last check relies on.
  arm.dq.setZero();
  arm.robot->update_kinematics(arm.q, arm.dq);
  TightPointAccelerationConstraint c = point(arm, 1e-4);
  c.definition.axis_mask << 1.0, 0.0, 1.0;
  c.policy = GeometricConstraintAccelerationPolicy();
  const auto out = prepare_tight_point_constraint(c, *arm.robot, kDt, -arm.box, arm.box);
  ASSERT_EQ(out.status, 0) << out.message;
  // Rows are packed while the bounds keep three entries: mask 1, 0, 1 gives two rows, so row 1
  // stands for axis 2 and is compared with Jacobian row 2. Using a row number as an axis number
  // would read the wrong bound.
  EXPECT_EQ(out.prepared->active_axes, (std::vector<std::int32_t>{0, 2}));
  const PreparedScalarGeometricConstraint& scalar = out.prepared->scalar_constraint;
  EXPECT_EQ(scalar.state_box.constraint.coefficient_matrix.rows(), 2);
  EXPECT_EQ(scalar.specification.lower_bounds, Eigen::Vector3d::Constant(-1e-4));
  EXPECT_EQ(scalar.specification.upper_bounds, Eigen::Vector3d::Constant(1e-4));
  const Eigen::MatrixXd J = arm.robot->get_frame_jacobian("tool");
  EXPECT_TRUE(scalar.state_box.constraint.coefficient_matrix.row(1).isApprox(J.row(2)));
  // At rest at the target: value zero and bias zero.
  EXPECT_NEAR(scalar.state_box.input_rows[0].value, 0.0, 1e-15);
  EXPECT_NEAR(scalar.state_box.constraint.affine_bias.norm(), 0.0, 1e-15);
}

TEST(TightPoint, RowsMatchFiniteDifferences) {
  ArmState arm;
  TightPointAccelerationConstraint c = point(arm, 0.05);
  // Moves the target off the tool but within the 0.05 band, so the rows are checked at a non-zero
  // value.
  c.definition.target_point += Eigen::Vector3d(0.01, -0.02, 0.005);
  const auto out = prepare_tight_point_constraint(c, *arm.robot, kDt, -arm.box, arm.box);
  ASSERT_EQ(out.status, 0) << out.message;
  const Eigen::VectorXd ddq = (Eigen::VectorXd(7) << -1.0, 0.4, 0.9, -0.3, 1.1, 0.2, -0.6).finished();
  const auto truth = test::path_differences(*arm.robot, arm.q, arm.dq, ddq, [&](const Eigen::VectorXd& q) {
    return test::point_coordinate(test::frame_pose_at(*arm.robot, "tool", q), c.definition.target_point);
  });
  const PreparedLinearizedStateBox& box = out.prepared->scalar_constraint.state_box;
  // A row gives the coordinate's acceleration, its coefficients times ddq plus the bias from the
  // present motion. The reference is built from a callback that supplies poses only, so an error
  // in the Jacobian or the bias is not repeated in it.
  const Eigen::VectorXd rows = box.constraint.coefficient_matrix * ddq + box.constraint.affine_bias;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(test::near_relative(box.input_rows[i].rate, truth.first[i], 1e-6));
    EXPECT_TRUE(test::near_relative(rows[i], truth.second[i], 1e-6));
  }
}

TEST(TightPoint, AcceptanceReportsEveryFailureAsAStatus) {
  ArmState arm;
  arm.dq.setZero();
  arm.robot->update_kinematics(arm.q, arm.dq);
  const auto out = prepare_tight_point_constraint(point(arm, 1e-4), *arm.robot, kDt, -arm.box, arm.box);
  ASSERT_EQ(out.status, 0) << out.message;
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(7);
  EXPECT_EQ(validate_tight_point_constraint_acceptance(*out.prepared, *arm.robot, arm.q, zero, zero,
                                                       kDt, -arm.box, arm.box)
                .status,
            0);
  // Leaving the band within the step: the linearized rows already refuse it.
  const Eigen::VectorXd push = arm.robot->get_frame_jacobian("tool").row(0).transpose() * 100.0;
  EXPECT_EQ(validate_tight_point_constraint_acceptance(*out.prepared, *arm.robot, arm.q, zero, push,
                                                       kDt, -arm.box, arm.box)
                .status,
            code(SolverStatus::NUMERICAL_ERROR));
  // The rows were prepared with the wide box, but the box passed here counts as well: with zero
  // width it leaves nothing to brake with, so even a resting step is refused.
  const ScalarGeometricConstraintResult unsupported = validate_tight_point_constraint_acceptance(
      *out.prepared, *arm.robot, arm.q, zero, zero, kDt, zero, zero);
  EXPECT_EQ(unsupported.status, code(SolverStatus::NUMERICAL_ERROR));
  EXPECT_EQ(unsupported.message,
            "tight point constraint 'tip' predicted next-state axis 0 lacks lower-side braking support: no acceleration within the joint box brakes it (axis_mask can leave the axis out)");
  // One joint value for a seven-joint arm makes the integration throw, and the caller still gets a
  // result.
  const ScalarGeometricConstraintResult thrown = validate_tight_point_constraint_acceptance(
      *out.prepared, *arm.robot, Eigen::VectorXd::Zero(1), zero, zero, kDt, -arm.box, arm.box);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the exception's wording open.
  EXPECT_EQ(thrown.message.rfind("accepted tight point constraint 'tip' nonlinear path integration failed: ", 0),
            0u)
      << thrown.message;
}

}  // namespace
}  // namespace soravel::detail
