// Scalar geometric constraint framework: policy, axis mask, constraint record, differential and
// braking-support checks, preparation and linearized acceptance.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "detail/constraints/scalar_geometric_constraint.hpp"
#include "geometric_constraints/fixtures.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {
namespace {

// Fewer joints than the 3 coordinates of most cases, so coordinates 0 and 2 share joint 0 and
// their rows differ only by scale and drift.
constexpr int kNv = 2;
constexpr double kDt = 0.01;

int code(SolverStatus s) { return static_cast<int>(s); }

// A valid record that the tests then break in one place. Label and id form the prefix "tight point
// constraint 'p'" of the messages. Axis 0 alone is active, which lets a test tell checks on all
// coordinates from checks on active ones.
ScalarGeometricConstraintSpecification specification(int dimension) {
  ScalarGeometricConstraintSpecification s;
  s.label = "tight point constraint";
  s.source_id = "p";
  s.dimension = dimension;
  s.active_axes = {0};
  s.lower_bounds = Eigen::VectorXd::Constant(dimension, -0.1);
  s.upper_bounds = Eigen::VectorXd::Constant(dimension, 0.1);
  // Rate limit 1, acceleration limit 2 and braking 1 on each axis; the numbers in the braking and
  // acceptance tests follow from these.
  s.policy = test::uniform_policy(dimension, 1.0, 2.0, 1.0);
  return s;
}

// The coordinate i moves with joint i % nv; at rest at zero.
ScalarGeometricDifferential differential(int dimension) {
  ScalarGeometricDifferential d;
  d.jacobian = Eigen::MatrixXd::Zero(dimension, kNv);
  // For three coordinates the rows are (1, 0), (0, 2) and (3, 0), with drifts 0.01, 0.03 and 0.05,
  // so a row can be recognized by its numbers.
  for (int i = 0; i < dimension; ++i) d.jacobian(i, i % kNv) = 1.0 + i;
  d.drift = Eigen::VectorXd::LinSpaced(dimension, 0.01, 0.05);
  d.value = Eigen::VectorXd::Zero(dimension);
  d.rate = Eigen::VectorXd::Zero(dimension);
  // Equal to the drift, which is the coordinate's acceleration when the joints do not accelerate.
  d.acceleration = d.drift;
  return d;
}

TEST(ScalarGeometricFramework, AxisMaskTable) {
  struct Case {
    Eigen::VectorXd mask;
    int status;
    std::vector<int> axes;
    std::string suffix;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first case shows that entries within a small tolerance of 0 or 1 count as binary: 1 + 5e-9
  // is on and -5e-9 is off, whereas 0.5 is refused. An empty suffix stands for success.
  const Case cases[] = {
      {Eigen::Vector3d(1.0 + 5e-9, 0.0, -5e-9), 0, {0}, ""},
      {Eigen::Vector3d(1.0, 0.5, 1.0), code(SolverStatus::INVALID_INPUT), {}, " must be binary"},
      {Eigen::Vector3d(0.0, 0.0, 0.0), code(SolverStatus::INVALID_INPUT), {},
       " must activate at least one axis"},
      {Eigen::Vector3d(1.0, nan, 0.0), code(SolverStatus::NON_FINITE_INPUT), {},
       " must contain only finite values"},
      {Eigen::Vector2d(1.0, 1.0), code(SolverStatus::SHAPE_MISMATCH), {}, " must have size 3"},
      {Eigen::Vector3d(1.0, 0.0, 1.0), 0, {0, 2}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    const AxisSelection out = validate_geometric_constraint_axis_mask("fam", "id", c.mask, 3);
    EXPECT_EQ(out.status, c.status);
    // Compared for the failures too: a refused mask must not return a partial list of axes.
    EXPECT_EQ(out.axes, c.axes);
    EXPECT_EQ(out.message, c.suffix.empty() ? "" : "fam 'id' axis_mask" + c.suffix);
  }
}

TEST(ScalarGeometricFramework, PolicyTable) {
  const std::string q = "fam 'id' geometric policy";
  GeometricConstraintAccelerationPolicy defaults;
  EXPECT_EQ(validate_geometric_constraint_policy("fam", "id", defaults, 3).status, 0);
  // The same default policy passes for 3 axes and fails for 6, so a family with six axes has to
  // set its own vectors.
  const ScalarGeometricConstraintResult six = validate_geometric_constraint_policy("fam", "id", defaults, 6);
  EXPECT_EQ(six.status, code(SolverStatus::SHAPE_MISMATCH));
  EXPECT_EQ(six.message, q + " vectors must all have size 6");

  GeometricConstraintAccelerationPolicy equal = test::uniform_policy(3, 1.0, 2.0, 2.0);
  EXPECT_EQ(validate_geometric_constraint_policy("fam", "id", equal, 3).status, 0);
  GeometricConstraintAccelerationPolicy larger = equal;
  // The next double above 2 is already refused, so the comparison with the acceleration limit is
  // exact: equal values pass, and there is no tolerance above them.
  larger.upper_braking_accelerations[1] = std::nextafter(2.0, 3.0);
  const ScalarGeometricConstraintResult refused =
      validate_geometric_constraint_policy("fam", "id", larger, 3);
  EXPECT_EQ(refused.status, code(SolverStatus::INVALID_INPUT));
  EXPECT_EQ(refused.message, q + " braking magnitudes cannot exceed acceleration limits");
  GeometricConstraintAccelerationPolicy zero = equal;
  // Zero is refused along with negative values, and a single bad entry in any position is enough.
  zero.rate_limits[2] = 0.0;
  EXPECT_EQ(validate_geometric_constraint_policy("fam", "id", zero, 3).message,
            q + " magnitudes must be positive");
  GeometricConstraintAccelerationPolicy infinite = equal;
  // Infinity cannot be used to mean "no limit"; it is reported as non-finite input.
  infinite.acceleration_limits[0] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(validate_geometric_constraint_policy("fam", "id", infinite, 3).status,
            code(SolverStatus::NON_FINITE_INPUT));
}

TEST(ScalarGeometricFramework, SpecificationTable) {
  struct Case {
    const char* name;
    void (*edit)(ScalarGeometricConstraintSpecification&);
    SolverStatus status;
    std::string message;
  };
  const std::string p = "tight point constraint 'p'";
  // Each edit breaks one thing in a record with 3 coordinates. The crossed bound is on axis 1,
  // which is not active, so the order of the bounds is checked for all coordinates. Axis 3 is the
  // first index out of range.
  const Case cases[] = {
      {"empty label", [](ScalarGeometricConstraintSpecification& s) { s.label.clear(); },
       SolverStatus::INVALID_INPUT, "scalar geometric constraint identity is invalid"},
      {"bound sizes", [](ScalarGeometricConstraintSpecification& s) { s.upper_bounds.resize(2); },
       SolverStatus::SHAPE_MISMATCH, p + " state bounds have inconsistent dimensions"},
      {"crossed bounds", [](ScalarGeometricConstraintSpecification& s) { s.lower_bounds[1] = 0.2; },
       SolverStatus::INVALID_INPUT, p + " state lower bounds exceed upper bounds"},
      {"no axes", [](ScalarGeometricConstraintSpecification& s) { s.active_axes.clear(); },
       SolverStatus::INVALID_INPUT, p + " must activate at least one axis"},
      {"axes {0, 0}", [](ScalarGeometricConstraintSpecification& s) { s.active_axes = {0, 0}; },
       SolverStatus::INVALID_INPUT, p + " active axes must not contain duplicates"},
      {"axes {0, 3}", [](ScalarGeometricConstraintSpecification& s) { s.active_axes = {0, 3}; },
       SolverStatus::SHAPE_MISMATCH, p + " active axes are inconsistent"},
      {"policy last",
       [](ScalarGeometricConstraintSpecification& s) { s.policy.rate_limits[0] = -1.0; },
       SolverStatus::INVALID_INPUT, p + " geometric policy magnitudes must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScalarGeometricConstraintSpecification s = specification(3);
    // The edit works on a copy built for this case, so no earlier change is left in the record.
    c.edit(s);
    const ScalarGeometricConstraintResult out = validate_state_bounds_and_axes(s);
    EXPECT_EQ(out.status, code(c.status));
    EXPECT_EQ(out.message, c.message);
  }
}

TEST(ScalarGeometricFramework, DifferentialAndSupportChecks) {
  const ScalarGeometricConstraintSpecification s = specification(3);
  const std::string p = "tight point constraint 'p'";
  ScalarGeometricDifferential d = differential(3);
  EXPECT_EQ(validate_scalar_geometric_differential(s, d, kNv).status, 0);
  ScalarGeometricDifferential short_rate = d;
  short_rate.rate.resize(2);
  EXPECT_EQ(validate_scalar_geometric_differential(s, short_rate, kNv).message,
            p + " differential dimensions are inconsistent");
  ScalarGeometricDifferential nan_acceleration = d;
  // Coordinate 2 is not active, yet its NaN is refused, so the check covers the full vectors. The
  // status is NUMERICAL_ERROR because these values are computed rather than supplied by the user.
  nan_acceleration.acceleration[2] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(validate_scalar_geometric_differential(s, nan_acceleration, kNv).status,
            code(SolverStatus::NUMERICAL_ERROR));

  const Eigen::VectorXd box = test::joint_box(kNv, 10.0);
  EXPECT_EQ(validate_scalar_geometric_joint_box_support(s, d, -box, box, "current-state").status, 0);
  // A coordinate no joint moves: amin = amax = 0 lacks lower-side braking first.
  ScalarGeometricDifferential frozen = d;
  // Clearing the Jacobian is not enough: the drift of 0.01 would remain as an acceleration, so
  // both are set to zero to make the reach exactly 0.
  frozen.jacobian.setZero();
  frozen.drift.setZero();
  const ScalarGeometricConstraintResult lacks =
      validate_scalar_geometric_joint_box_support(s, frozen, -box, box, "current-state");
  EXPECT_EQ(lacks.status, code(SolverStatus::INFEASIBLE));
  EXPECT_EQ(lacks.message, p + " current-state axis 0 lacks lower-side braking support: no acceleration within the joint box brakes it (axis_mask can leave the axis out)");
  // Only upward accelerations reachable: the upper side lacks support.
  const ScalarGeometricConstraintResult upward = validate_scalar_geometric_joint_box_support(
      s, d, Eigen::VectorXd::Constant(kNv, 2.0), box, "predicted next-state");
  // Joint accelerations from 2 to 10 give axis 0 between 2.01 and 10.01. The lower side can brake
  // with those, but the upper side needs a negative acceleration and has none.
  EXPECT_EQ(upward.message, p + " predicted next-state axis 0 lacks upper-side braking support: no acceleration within the joint box brakes it (axis_mask can leave the axis out)");
  const ScalarGeometricConstraintResult crossed =
      validate_scalar_geometric_joint_box_support(s, d, box, -box, "current-state");
  // The limits are passed the wrong way round, lower 10 and upper -10. The box is refused as a
  // whole, and the message names no axis.
  EXPECT_EQ(crossed.message, p + " current-state joint acceleration support box is invalid");
}

// The braking the rows assume on a side is the policy's where the joint box reaches 1 / 0.7 of
// it, else 0.7 of the reach, raised to what the state needs (v^2 / 2d), never beyond the reach;
// a reach below 5 % of the policy's braking leaves the policy's braking for the support check
// to refuse.
TEST(ScalarGeometricFramework, BrakingIsWhatTheJointBoxReaches) {
  struct Case {
    // Reach is the largest acceleration away from the bound that the joint box gives, distance the
    // room left, and approach the speed toward the bound, negative when moving away.
    double reach, distance, approach, braking;
  };
  // At a reach of 0.5 the usual share is 0.7 * 0.5 = 0.35. A speed of 0.27 with 0.1 left needs
  // 0.27^2 / 0.2 = 0.3645, which is more, so the need wins, raised by a factor of 1 + 1e-9. At 0.3
  // with 0.01 left the need is 0.09 / 0.02 = 4.5, cut to the reach.
  const Case cases[] = {
      {2.0, 0.1, 0.0, 1.0},
      {1.0 / kGeometricBrakingShare, 0.1, 0.0, 1.0},
      {1.2, 0.1, 0.0, 0.84},
      {0.5, 0.1, 0.0, 0.35},
      {0.5, 0.1, -0.3, 0.35},                  // moving away needs nothing
      {0.5, 0.1, 0.27, 0.3645 * (1 + 1e-9)},   // the state needs 0.3645
      {0.5, 0.01, 0.3, 0.5},                   // needs 4.5: no more than the reach
      {0.06, 0.1, 0.0, 0.042},
      {0.04, 0.1, 0.0, 1.0},                   // below the floor
      {-0.2, 0.1, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.reach) + " " + std::to_string(c.approach));
    // The tolerance is far below the 3.6e-10 that the factor 1 + 1e-9 adds to 0.3645, so leaving
    // that factor out would fail the case.
    EXPECT_NEAR(supported_geometric_braking(1.0, c.reach, c.distance, c.approach), c.braking, 1e-15);
  }

  // Axis 0 accelerates as ddq_0 + 0.01: a box of +-0.5 reaches 0.51 up and 0.49 down, half the
  // policy's braking of 1. The preparation brakes with 0.7 of each.
  const ScalarGeometricConstraintSpecification s = specification(3);
  const std::string p = "tight point constraint 'p'";
  const Eigen::VectorXd half = test::joint_box(kNv, 0.5);
  ScalarGeometricDifferential d = differential(3);
  const auto out = prepare_scalar_geometric_constraint(s, d, kDt, kNv, -half, half);
  ASSERT_EQ(out.status, 0) << out.message;
  // The sides cross over: a coordinate nearing its lower bound is braked by accelerating up, so
  // the lower braking comes from the upward reach of 0.51 and the upper braking from the downward
  // 0.49.
  EXPECT_DOUBLE_EQ(out.prepared->state_box.input_rows[0].lower_braking, 0.7 * 0.51);
  EXPECT_DOUBLE_EQ(out.prepared->state_box.input_rows[0].upper_braking, 0.7 * 0.49);
  // A full box keeps the policy's braking.
  const Eigen::VectorXd full = test::joint_box(kNv, 10.0);
  const auto wide = prepare_scalar_geometric_constraint(s, d, kDt, kNv, -full, full);
  ASSERT_EQ(wide.status, 0) << wide.message;
  // 0.7 of the reach of 10.01 is about 7, well above the policy's braking of 1, so the policy
  // value is used unchanged and can be compared exactly.
  EXPECT_EQ(wide.prepared->state_box.input_rows[0].lower_braking, 1.0);
  // 0.04 up is below the floor of 0.05.
  const Eigen::VectorXd narrow = test::joint_box(kNv, 0.03);
  // Downward the reach is only 0.02, so both sides fall short of the floor. The message names the
  // lower side because that one is checked first.
  EXPECT_EQ(validate_scalar_geometric_joint_box_support(s, d, -narrow, narrow, "current-state").message,
            p + " current-state axis 0 lacks lower-side braking support: no acceleration within the joint box brakes it (axis_mask can leave the axis out)");
  // 0.01 from the upper bound: at 0.09 toward it the state needs 0.405, which the box reaches; at
  // 0.1 it needs 0.5, beyond the 0.49 the box gives, and the side is refused.
  d.value[0] = 0.09;
  // The need of 0.405 is more than the usual share of 0.7 * 0.49 = 0.343, and the state still
  // passes: the share sets the normal braking, and only the full reach limits what a state may ask
  // for.
  d.rate[0] = 0.09;
  EXPECT_EQ(validate_scalar_geometric_joint_box_support(s, d, -half, half, "predicted next-state").status, 0);
  d.rate[0] = 0.1;
  const ScalarGeometricConstraintResult fast =
      validate_scalar_geometric_joint_box_support(s, d, -half, half, "predicted next-state");
  EXPECT_EQ(fast.status, code(SolverStatus::INFEASIBLE));
  EXPECT_EQ(fast.message, p + " predicted next-state axis 0 lacks upper-side braking support: no acceleration within the joint box brakes it (axis_mask can leave the axis out)");
}

TEST(ScalarGeometricFramework, PreparationKeepsTheAxisOrder) {
  ScalarGeometricConstraintSpecification s = specification(3);
  // Deliberately out of numerical order: the rows must follow this list and not be sorted, because
  // the position in active_axes is what maps a row back to its coordinate.
  s.active_axes = {2, 0};
  const ScalarGeometricDifferential d = differential(3);
  const Eigen::VectorXd box = test::joint_box(kNv, 10.0);
  const auto out = prepare_scalar_geometric_constraint(s, d, kDt, kNv, -box, box);
  ASSERT_EQ(out.status, 0) << out.message;
  ASSERT_TRUE(out.prepared.has_value());
  const AffineAccelerationConstraint& rows = out.prepared->state_box.constraint;
  ASSERT_EQ(rows.coefficient_matrix.rows(), 2);
  // Row 0 is coordinate 2, so its coefficients, bias and limits must all come from index 2; a mix
  // of row and axis indices would show up here.
  EXPECT_EQ(rows.coefficient_matrix.row(0), d.jacobian.row(2));
  EXPECT_EQ(rows.coefficient_matrix.row(1), d.jacobian.row(0));
  EXPECT_EQ(rows.affine_bias[0], d.drift[2]);
  EXPECT_EQ(rows.source_id, "p");
  // Rate and acceleration rows keep their reserve below the policy's limits.
  const double keep = 1.0 - kShapedRateAccelerationReserve;
  EXPECT_DOUBLE_EQ(out.prepared->state_box.input_rows[0].acceleration_upper, 2.0 * keep);
  EXPECT_DOUBLE_EQ(out.prepared->state_box.input_rows[0].rate_lower, -1.0 * keep);
  // The state bound has no such reserve: the row carries the specified 0.1 exactly.
  EXPECT_EQ(out.prepared->state_box.input_rows[0].upper, 0.1);
}

TEST(ScalarGeometricFramework, PreparationFailuresCarryThePrefix) {
  ScalarGeometricConstraintSpecification s = specification(3);
  ScalarGeometricDifferential d = differential(3);
  d.value[0] = 0.2;  // above its bound
  const Eigen::VectorXd box = test::joint_box(kNv, 10.0);
  const auto out = prepare_scalar_geometric_constraint(s, d, kDt, kNv, -box, box);
  // The message of the failing row comes back with the constraint's label and id in front and an
  // axis number, so the user can find the coordinate without knowing the row order.
  EXPECT_EQ(out.status, code(SolverStatus::INFEASIBLE));
  EXPECT_EQ(out.message,
            "tight point constraint 'p': axis 0: current state is above its upper bound");
  EXPECT_FALSE(out.prepared.has_value());
}

// The acceptance lets a value end beyond its bound by its tolerance (1e-8 here); the next
// preparation takes such a value as on the bound, and refuses one farther out.
TEST(ScalarGeometricFramework, AValueTheAcceptanceAdmittedIsBroughtBack) {
  const ScalarGeometricConstraintSpecification s = specification(3);
  const Eigen::VectorXd box = test::joint_box(kNv, 10.0);
  // Half the tolerance of 1e-8, once above the upper bound and once below the lower one, because
  // the two sides are handled separately.
  for (const double excess : {5e-9, -5e-9}) {
    ScalarGeometricDifferential d = differential(3);
    const double bound = excess > 0.0 ? 0.1 : -0.1;
    d.value[0] = bound + excess;
    const auto out = prepare_scalar_geometric_constraint(s, d, kDt, kNv, -box, box);
    ASSERT_EQ(out.status, 0) << excess << " " << out.message;
    const StateBoxRowInput& row = out.prepared->state_box.input_rows[0];
    // The value is stored as measured, still 5e-9 outside. It is not clamped to the bound, so the
    // correction has to come from the shaped interval.
    EXPECT_EQ(row.value, d.value[0]);
    // Every acceleration of the row ends the step back on the bound.
    const ShapedStateBoxRow& shaped = out.prepared->state_box.shaped_rows[0];
    const double far = excess > 0.0 ? shaped.lower_acceleration : shaped.upper_acceleration;
    // The end of the interval that corrects least, and so the one that matters most. If even this
    // acceleration brings the value back, those between it and the far end do as well.
    const double near = excess > 0.0 ? shaped.upper_acceleration : shaped.lower_acceleration;
    for (const double a : {far, near}) {
      // At rest only the last term counts. Moving back by 5e-9 within one step takes 5e-9 / (0.5 *
      // 0.01^2) = 1e-4, so above the upper bound the shaped interval has to end at about -1e-4 or
      // lower.
      const double end = row.value + row.rate * kDt + 0.5 * kDt * kDt * a;
      if (excess > 0.0) {
        EXPECT_LE(end, bound + 1e-15) << a;
      } else {
        EXPECT_GE(end, bound - 1e-15) << a;
      }
    }
  }
  ScalarGeometricDifferential d = differential(3);
  // Twice the tolerance outside, which is more than an acceptance would have let through, so this
  // is treated as a violated bound.
  d.value[0] = 0.1 + 2e-8;
  EXPECT_EQ(prepare_scalar_geometric_constraint(s, d, kDt, kNv, -box, box).status,
            code(SolverStatus::INFEASIBLE));
}

TEST(ScalarGeometricFramework, LinearizedAcceptanceTable) {
  const ScalarGeometricConstraintSpecification s = specification(3);
  const ScalarGeometricDifferential d = differential(3);  // row 0: 1.0 * ddq_0 + 0.01
  const Eigen::VectorXd box = test::joint_box(kNv, 10.0);
  const auto prepared = prepare_scalar_geometric_constraint(s, d, kDt, kNv, -box, box);
  ASSERT_EQ(prepared.status, 0) << prepared.message;
  const std::string a = "accepted tight point constraint 'p'";
  struct Case {
    double ddq0;
    double dt;
    std::string message;
  };
  // Axis 0 accelerates as ddq0 + 0.01. A ddq0 of 1.985 gives 1.995, still under the limit of 2,
  // while 2.1 gives 2.11 and -2.1 gives -2.09, each beyond its side. A step of zero is refused as
  // an invalid input.
  const Case cases[] = {
      {0.5, kDt, ""},
      // The rows hold a reserve; the acceptance holds the full limit 2.
      {1.985, kDt, ""},
      {2.1, kDt, a + " violated linearized acceleration upper bound"},
      {-2.1, kDt, a + " violated linearized acceleration lower bound"},
      {0.5, 0.0, a + " validation inputs are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ddq0);
    // Joint 1 has no effect on axis 0, the only active one, so its entry can stay at zero.
    const Eigen::Vector2d ddq(c.ddq0, 0.0);
    const ScalarGeometricConstraintResult out =
        validate_scalar_geometric_linearized_acceptance(*prepared.prepared, ddq, c.dt);
    EXPECT_EQ(out.message, c.message);
    // Status and message have to agree: an empty message exactly when the step is accepted.
    EXPECT_EQ(out.status == 0, c.message.empty());
  }
  // Three entries against rows with two columns must be reported as a status before any product is
  // formed.
  EXPECT_EQ(validate_scalar_geometric_linearized_acceptance(*prepared.prepared,
                                                            Eigen::Vector3d::Zero(), kDt)
                .message,
            a + " validation dimensions are inconsistent");
  // A rate that the step carries past its limit.
  ScalarGeometricConstraintSpecification wide = s;
  // Bounds of 10 on each side keep the position out of play, so that the rate is what decides.
  wide.lower_bounds.setConstant(-10.0);
  wide.upper_bounds.setConstant(10.0);
  ScalarGeometricDifferential moving = d;
  // 0.99 is below the rate limit of 1, so the preparation succeeds. An acceleration of 1.99 + 0.01
  // = 2 is just at its own limit, but over the step it carries the rate to 0.99 + 0.01 * 2 = 1.01,
  // which the acceptance must refuse.
  moving.rate[0] = 0.99;
  const auto fast = prepare_scalar_geometric_constraint(wide, moving, kDt, kNv, -box, box);
  ASSERT_EQ(fast.status, 0) << fast.message;
  EXPECT_EQ(validate_scalar_geometric_linearized_acceptance(*fast.prepared, Eigen::Vector2d(1.99, 0), kDt)
                .message,
            a + " violated linearized rate upper bound");
}

}  // namespace
}  // namespace soravel::detail
