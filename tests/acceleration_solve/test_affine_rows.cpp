// The common row form: validation of the caller's lists, the inactive-side substitute, the
// stacked block and the acceptance tolerances.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "detail/constraints/affine_rows.hpp"
#include "detail/constraints/hard_row_assembly.hpp"

using namespace soravel;
using soravel::detail::SourceIdRegistry;

namespace {

// Checks how bounded acceleration rows pass from a caller's constraint to the solver's hard rows.
// Most tests start from one small valid constraint, change a single aspect and look at the
// outcome. Validation goes first and reports a status, a message and a row count, using a registry
// of identifiers that lives as long as the caller keeps it. Accepted rows are then stacked into a
// block, where a side that is switched off gets a large finite bound, and appended to an assembly
// that subtracts the bias. The last test takes finished accelerations and probes how far past a
// bound they may lie.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Two rows on three joints, both sides active, bounds around the bias.
AffineAccelerationConstraint two_rows(const std::string& id) {
  AffineAccelerationConstraint c;
  c.source_id = id;
  c.coefficient_matrix = Eigen::MatrixXd(2, 3);
  c.coefficient_matrix << 1.0, 0.0, 0.0, 0.0, 2.0, 0.0;
  c.affine_bias = Eigen::Vector2d(0.1, -0.2);
  c.lower_bounds = Eigen::Vector2d(-1.0, -1.0);
  c.upper_bounds = Eigen::Vector2d(1.0, 1.0);
  // The active-side flags stay empty, which validation accepts as both sides active; a non-empty
  // list must have one flag per row.
  return c;
}

// Validates one constraint for three joints. The registry is new on each call, so tests can reuse
// an id such as 'arm' without meeting the duplicate check.
detail::AccelerationConstraintFamilyValidation validate(const AffineAccelerationConstraint& c) {
  SourceIdRegistry ids;
  return detail::validate_acceleration_constraint_family(
      std::vector<AffineAccelerationConstraint>{c}, 3, ids);
}

}  // namespace

TEST(AffineRowValidation, RefusalsCarryTheirStatusAndMessage) {
  // One broken input and the exact refusal it must give. The edits capture nothing, so plain
  // function pointers can hold them.
  struct Case {
    const char* what;
    void (*edit)(AffineAccelerationConstraint&);
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"empty id", [](AffineAccelerationConstraint& c) { c.source_id.clear(); }, 1,
       "affine acceleration constraint source_id must not be empty"},
      {"no rows",
       [](AffineAccelerationConstraint& c) {
         // All four members shrink together, so the sizes still agree and the missing rows are the
         // only fault.
         c.coefficient_matrix.resize(0, 3);
         c.affine_bias.resize(0);
         c.lower_bounds.resize(0);
         c.upper_bounds.resize(0);
       },
       1, "affine acceleration constraint 'arm' must contain at least one row"},
      {"columns", [](AffineAccelerationConstraint& c) { c.coefficient_matrix.conservativeResize(2, 4); },
       3, "affine acceleration constraint 'arm' matrix must have nv columns"},
      {"bias", [](AffineAccelerationConstraint& c) { c.affine_bias.resize(3); }, 3,
       "affine acceleration constraint 'arm' bias must match matrix rows"},
      {"bounds", [](AffineAccelerationConstraint& c) { c.upper_bounds.resize(1); }, 5,
       "affine acceleration constraint 'arm' bounds must match matrix rows"},
      {"flags", [](AffineAccelerationConstraint& c) { c.lower_bound_active = {true}; }, 3,
       "affine acceleration constraint 'arm' active-side flags must match matrix rows"},
      {"infinite inactive bound",
       [](AffineAccelerationConstraint& c) {
         // Switching a side off does not excuse its number: the infinity sits on the inactive
         // upper side of row 0 and is still refused.
         c.upper_bound_active = {false, true};
         c.upper_bounds[0] = kInf;
       },
       6, "affine acceleration constraint 'arm' must contain only finite values"},
      {"crossed", [](AffineAccelerationConstraint& c) { c.lower_bounds[1] = 2.0; }, 1,
       "affine acceleration constraint 'arm' lower bound exceeds upper bound"},
      {"shifted",
       [](AffineAccelerationConstraint& c) {
         // Both numbers are finite, but upper minus bias is 1.7e308 + 1e308 = 2.7e308, past the
         // largest double of about 1.8e308.
         c.affine_bias[0] = -1e308;
         c.upper_bounds[0] = 1.7e308;
       },
       1, "affine acceleration constraint 'arm' shifted bound is not finite"},
      {"huge row",
       [](AffineAccelerationConstraint& c) {
         c.coefficient_matrix(0, 0) = 1e299;
         c.upper_bound_active = {false, true};
       },
       1,
       "affine acceleration constraint 'arm' inactive side cannot be represented in the finite "
       "backend range"},
  };
  for (const Case& k : cases) {
    AffineAccelerationConstraint c = two_rows("arm");
    // Some edits resize without filling the new entries, so the expected status relies on sizes
    // being judged before values.
    k.edit(c);
    const auto v = validate(c);
    EXPECT_EQ(v.status, k.status) << k.what;
    EXPECT_EQ(v.message, k.message) << k.what;
    EXPECT_EQ(v.row_count, 0) << k.what;
  }
}

TEST(AffineRowValidation, RowWithoutActiveSideIsNamedByIndex) {
  AffineAccelerationConstraint c = two_rows("arm");
  // The first two rows are kept, but the added one is uninitialized until the next statement fills
  // it.
  c.coefficient_matrix.conservativeResize(3, 3);
  c.coefficient_matrix.row(2) << 0.0, 0.0, 1.0;
  c.affine_bias.conservativeResize(3);
  c.affine_bias[2] = 0.0;
  c.lower_bounds = Eigen::Vector3d::Constant(-1.0);
  c.upper_bounds = Eigen::Vector3d::Constant(1.0);
  // Row 0 keeps only its lower side and row 1 only its upper, which is enough; row 2 has neither,
  // and the message counts from zero.
  c.lower_bound_active = {true, false, false};
  c.upper_bound_active = {false, true, false};
  const auto v = validate(c);
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.message, "affine acceleration constraint 'arm' row 2 has no active bound side");

  // The huge row's norm is checked even when both sides are active.
  AffineAccelerationConstraint huge = two_rows("arm");
  huge.coefficient_matrix(1, 1) = 1e300;
  EXPECT_EQ(validate(huge).status, 1);
  // A zero row with an inactive side is fine.
  AffineAccelerationConstraint zero = two_rows("arm");
  zero.coefficient_matrix.row(0).setZero();
  zero.upper_bound_active = {false, true};
  const auto ok = validate(zero);
  EXPECT_EQ(ok.status, 0) << ok.message;
  EXPECT_EQ(ok.row_count, 2);
}

TEST(AffineRowValidation, IdentifiersAreSharedAcrossLists) {
  FrozenNextVelocityConstraint frozen;
  frozen.source_id = "shared";
  frozen.coefficient_matrix = Eigen::MatrixXd::Identity(1, 3);
  frozen.affine_bias = Eigen::VectorXd::Zero(1);
  frozen.lower_bounds = Eigen::VectorXd::Constant(1, -1.0);
  frozen.upper_bounds = Eigen::VectorXd::Constant(1, 1.0);
  SourceIdRegistry ids;
  // Both lists register in the same registry, so an id used once in each still counts as a
  // duplicate.
  auto v = detail::validate_acceleration_constraint_families({two_rows("shared")}, {frozen}, 3, ids);
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.message, "duplicate acceleration constraint source_id 'shared'");

  frozen.source_id = "frozen";
  // The frozen list's message names its own label, and its shifted bounds are not checked here.
  frozen.affine_bias[0] = -1e308;
  frozen.upper_bounds[0] = 1.7e308;
  ids.clear();
  v = detail::validate_acceleration_constraint_families({two_rows("a")}, {frozen}, 3, ids);
  EXPECT_EQ(v.status, 0) << v.message;
  // The count covers both lists: two affine rows plus one frozen row.
  EXPECT_EQ(v.row_count, 3);
  frozen.lower_bound_active = {false};
  frozen.upper_bound_active = {false};
  // The previous call registered 'frozen'; without clearing, this call would report a duplicate
  // instead of the missing side.
  ids.clear();
  v = detail::validate_acceleration_constraint_families({}, {frozen}, 3, ids);
  EXPECT_EQ(v.message, "frozen next-velocity constraint 'frozen' row 0 has no active bound side");
}

TEST(AffineRowBlock, InactiveSidesStandAtTheScaledSubstitute) {
  AffineAccelerationConstraint c = two_rows("a");
  c.coefficient_matrix.row(0) << 0.3, 0.4, 0.0;  // norm 0.5
  c.coefficient_matrix.row(1).setZero();
  c.lower_bound_active = {true, false};
  c.upper_bound_active = {false, true};
  double m = 0.0;
  ASSERT_TRUE(detail::inactive_bound_magnitude(c, 0, m));
  EXPECT_DOUBLE_EQ(m, 5e9);
  ASSERT_TRUE(detail::inactive_bound_magnitude(c, 1, m));
  EXPECT_EQ(m, 1e10);
  // Three equal entries of 1e-3 / sqrt(3) give a norm of 1e-3, hence 1e10 * 1e-3 = 1e7.
  Eigen::MatrixXd tiny = Eigen::MatrixXd::Constant(1, 3, 1e-3 / std::sqrt(3.0));
  ASSERT_TRUE(detail::inactive_bound_magnitude(tiny, 0, m));
  EXPECT_NEAR(m, 1e7, 1e-3);  // proportional, not floored at 1e10
  Eigen::MatrixXd nan_row = Eigen::MatrixXd::Constant(1, 3, std::nan(""));
  EXPECT_FALSE(detail::inactive_bound_magnitude(nan_row, 0, m));

  AffineAccelerationConstraint second = two_rows("b");
  // Two constraints of two rows each make four rows over three joints, stacked in list order.
  const detail::HardRowBlock block = detail::make_row_family_block({c, second}, 3, 4);
  ASSERT_EQ(block.matrix.rows(), 4);
  EXPECT_EQ(block.softening.size(), 0);
  EXPECT_TRUE(block.row_labels.empty());
  EXPECT_EQ(block.lower[0], -1.0);
  EXPECT_DOUBLE_EQ(block.upper[0], 0.1 + 5e9);
  EXPECT_DOUBLE_EQ(block.lower[1], -0.2 - 1e10);
  EXPECT_EQ(block.upper[1], 1.0);
  EXPECT_TRUE(block.matrix.bottomRows(2).isApprox(second.coefficient_matrix));
  EXPECT_EQ(block.bias[3], -0.2);

  // Appended, the bounds are shifted by the bias: the inactive side is -/+ the magnitude itself.
  detail::HardRowAssembly assembly(3, 4, false);
  detail::HardRowBlock copy = block;
  ASSERT_TRUE(assembly.append(copy));
  // Adding 0.1 to 5e9 and taking it off again can round, so the comparison allows a few units in
  // the last place.
  EXPECT_DOUBLE_EQ(assembly.upper[0], 5e9);
  EXPECT_DOUBLE_EQ(assembly.lower[1], -1e10);
}

TEST(AffineRowAcceptance, ToleranceIsRelativeAboveOneAndFixedForCentroidalBounds) {
  AffineAccelerationConstraint c;
  c.source_id = "a";
  // With an identity row and zero bias, the row value equals the acceleration passed in.
  c.coefficient_matrix = Eigen::MatrixXd::Identity(1, 1);
  c.affine_bias = Eigen::VectorXd::Zero(1);
  c.lower_bounds = Eigen::VectorXd::Constant(1, -1e9);
  c.upper_bounds = Eigen::VectorXd::Constant(1, 1e9);
  const std::vector<AffineAccelerationConstraint> big{c};
  // At a bound of 1e9 an excess of 1e-4 passes and 2e-3 fails, while at a bound of 1 the limit
  // lies between 5e-9 and 5e-8.
  EXPECT_TRUE(detail::accepted_row_families_satisfied(big, Eigen::VectorXd::Constant(1, 1e9 + 1e-4)));
  EXPECT_FALSE(detail::accepted_row_families_satisfied(big, Eigen::VectorXd::Constant(1, 1e9 + 2e-3)));

  // The vector above holds its own copy, so these edits leave it unchanged.
  c.lower_bounds[0] = -1.0;
  c.upper_bounds[0] = 1.0;
  const std::vector<AffineAccelerationConstraint> unit{c};
  // An excess of 5e-8 separates the two checks: too much for ordinary rows, accepted for
  // centroidal bounds, which in turn refuse 2e-7.
  const Eigen::VectorXd above = Eigen::VectorXd::Constant(1, 1.0 + 5e-8);
  EXPECT_FALSE(detail::accepted_row_families_satisfied(unit, above));
  EXPECT_TRUE(detail::accepted_centroidal_momentum_rate_bounds_satisfied(unit, above));
  EXPECT_FALSE(detail::accepted_centroidal_momentum_rate_bounds_satisfied(
      unit, Eigen::VectorXd::Constant(1, 1.0 + 2e-7)));
  EXPECT_TRUE(detail::accepted_row_families_satisfied(unit, Eigen::VectorXd::Constant(1, 1.0 + 5e-9)));

  // Inactive sides are not tested; a non-finite value never passes.
  c.upper_bound_active = {false};
  // The value 50 is far above the upper bound of 1, but only the lower bound of -1 still counts.
  EXPECT_TRUE(detail::accepted_row_families_satisfied({c}, Eigen::VectorXd::Constant(1, 50.0)));
  EXPECT_FALSE(detail::accepted_row_families_satisfied(
      {c}, Eigen::VectorXd::Constant(1, std::numeric_limits<double>::quiet_NaN())));
}
