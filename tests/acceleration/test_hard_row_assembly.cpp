// Hard-row assembly, affine row stacking and the common braking witness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "detail/constraints/hard_row_assembly.hpp"
#include "soravel/backend.hpp"

using namespace soravel;
using namespace soravel::detail;

namespace {

HardRowBlock block_of(const Eigen::MatrixXd& m, double lower, double upper, double bias = 0.0) {
  HardRowBlock b;
  b.matrix = m;
  b.bias = Eigen::VectorXd::Constant(m.rows(), bias);
  b.lower = Eigen::VectorXd::Constant(m.rows(), lower);
  b.upper = Eigen::VectorXd::Constant(m.rows(), upper);
  return b;
}

AffineAccelerationConstraint rows_of(const Eigen::MatrixXd& m, const Eigen::VectorXd& bias,
                                     double lower, double upper) {
  AffineAccelerationConstraint c;
  c.source_id = "rows";
  c.coefficient_matrix = m;
  c.affine_bias = bias;
  c.lower_bounds = Eigen::VectorXd::Constant(m.rows(), lower);
  c.upper_bounds = Eigen::VectorXd::Constant(m.rows(), upper);
  return c;
}

}  // namespace

TEST(HardRowAssembly, AppendsAtTheCursorAndRefusesWhatDoesNotFit) {
  HardRowAssembly a(2, 3, false);
  EXPECT_FALSE(a.storage_ready);
  HardRowBlock empty = block_of(Eigen::MatrixXd(0, 2), 0.0, 0.0);
  EXPECT_TRUE(a.append(empty));
  EXPECT_FALSE(a.storage_ready);  // an empty block prepares nothing

  HardRowBlock two = block_of(Eigen::MatrixXd::Ones(2, 2), -1.0, 2.0, 0.5);
  two.softening = Eigen::Vector2d(0.25, 0.5);
  ASSERT_TRUE(a.append(two));
  EXPECT_EQ(a.filled, 2);
  HardRowBlock too_many = block_of(Eigen::MatrixXd::Ones(2, 2), 0.0, 1.0);
  EXPECT_FALSE(a.append(too_many));
  EXPECT_EQ(a.filled, 2);
  HardRowBlock wrong_cols = block_of(Eigen::MatrixXd::Ones(1, 3), 0.0, 1.0);
  EXPECT_FALSE(a.append(wrong_cols));
  HardRowBlock bad_softening = block_of(Eigen::MatrixXd::Ones(1, 2), 0.0, 1.0);
  bad_softening.softening = Eigen::Vector2d(1.0, 1.0);
  EXPECT_FALSE(a.append(bad_softening));
  EXPECT_EQ(a.filled, 2);

  HardRowBlock last = block_of(Eigen::MatrixXd::Identity(1, 2), -3.0, 3.0);
  ASSERT_TRUE(a.append(last));
  ASSERT_TRUE(a.is_consistent());
  EXPECT_EQ(a.lower(0), -1.5);  // stored as bound - bias
  EXPECT_EQ(a.upper(1), 1.5);
  EXPECT_EQ(a.softening(0), 0.25);
  EXPECT_EQ(a.softening(2), 1.0);  // no factors given: not softened
  EXPECT_EQ(a.matrix(2, 0), 1.0);

  // One block filling an empty assembly is taken whole.
  HardRowAssembly whole(2, 2, true);
  HardRowBlock full = block_of(Eigen::MatrixXd::Ones(2, 2), 0.0, 1.0, 1.0);
  ASSERT_TRUE(whole.append(full));
  EXPECT_TRUE(whole.is_consistent());
  EXPECT_EQ(whole.row_labels.size(), 2u);
  EXPECT_EQ(whole.lower(0), -1.0);
  EXPECT_TRUE(whole.softening.isOnes());
}

// A restarted assembly stacks in the storage of the largest stack so far: a stack of fewer or
// as many rows as its capacity keeps the same storage, and the stacked rows are its first rows.
TEST(HardRowAssembly, RestartKeepsTheLargestStorageAndStacksInItsFirstRows) {
  HardRowAssembly a;
  a.restart(2, 2, 4);
  ASSERT_EQ(a.matrix.rows(), 4);
  const double* storage = a.matrix.data();
  const std::int64_t first = a.open_rows(1);
  ASSERT_EQ(first, 0);
  a.matrix.row(0) << 1.0, 2.0;
  a.lower(0) = -1.0;
  a.upper(0) = 1.0;
  EXPECT_EQ(a.open_rows(2), -1);  // does not fit the two rows asked
  HardRowBlock last = block_of(Eigen::MatrixXd::Identity(1, 2), -3.0, 3.0, 1.0);
  ASSERT_TRUE(a.append(last));
  ASSERT_TRUE(a.is_consistent());
  EXPECT_EQ(a.stacked_matrix(), (Eigen::Matrix2d() << 1.0, 2.0, 1.0, 0.0).finished());
  EXPECT_EQ(a.stacked_lower(), Eigen::Vector2d(-1.0, -4.0));
  EXPECT_EQ(a.stacked_upper(), Eigen::Vector2d(1.0, 2.0));
  EXPECT_TRUE(a.softening.head(2).isOnes());

  for (const std::int64_t rows : {4, 1, 3}) {
    a.restart(2, rows, 0);
    HardRowBlock block = block_of(Eigen::MatrixXd::Constant(rows, 2, 2.0), 0.0, 1.0);
    ASSERT_TRUE(a.append(block)) << rows;  // one block filling it is copied, not taken
    ASSERT_TRUE(a.is_consistent()) << rows;
    EXPECT_EQ(a.matrix.data(), storage) << rows;
    EXPECT_EQ(a.stacked_matrix().rows(), rows);
    EXPECT_TRUE((a.stacked_matrix().array() == 2.0).all()) << rows;
  }
  a.restart(2, 6, 0);  // more rows than kept: the storage grows
  EXPECT_EQ(a.matrix.rows(), 6);
  a.restart(3, 2, 0);  // other columns
  EXPECT_EQ(a.matrix.cols(), 3);
  EXPECT_FALSE(a.is_consistent());  // nothing stacked yet
}

TEST(HardRowAssembly, AffineRowsGetFarBoundsOnInactiveSides) {
  Eigen::MatrixXd m(3, 2);
  m << 0.3, 0.4,  // norm 0.5: far bound max(1, 0.5) 1e10
      0.0, 3.0,   // norm 3
      0.0, 0.0;   // zero row
  AffineAccelerationConstraint c = rows_of(m, Eigen::Vector3d(0.0, 0.0, 2.0), -1.0, 1.0);
  c.upper_bound_active = {false, false, true};
  HardRowAssembly a(2, 3, false);
  ASSERT_TRUE(append_affine_constraint_rows(&a, c));
  EXPECT_EQ(a.upper(0), 1e10);
  EXPECT_EQ(a.upper(1), 3e10);
  EXPECT_EQ(a.upper(2), 1.0 - 2.0);
  EXPECT_EQ(a.lower(2), -1.0 - 2.0);  // empty lower list: every lower side active

  // A flag list that is not one per row is refused without writing.
  AffineAccelerationConstraint short_flags = c;
  short_flags.lower_bound_active = {true};
  HardRowAssembly b(2, 3, false);
  EXPECT_FALSE(append_affine_constraint_rows(&b, short_flags));
  EXPECT_EQ(b.filled, 0);
  EXPECT_FALSE(append_affine_constraint_rows(nullptr, c));

  // The violation measure is never negative and ignores nothing it can judge.
  EXPECT_EQ(max_hard_row_violation(a.matrix, a.lower, a.upper, Eigen::Vector2d(0.0, 0.0)), 1.0);
  const Eigen::Vector2d inside(0.0, 0.1);
  EXPECT_EQ(max_hard_row_violation(m.topRows(2), -Eigen::Vector2d::Ones(), Eigen::Vector2d::Ones(),
                                   inside),
            0.0);
}

TEST(BrakingWitness, DecidesWhetherOneAccelerationBrakesEveryRow) {
  const Eigen::MatrixXd rows = Eigen::MatrixXd::Identity(2, 2);
  const AffineAccelerationConstraint family = rows_of(rows, Eigen::Vector2d::Zero(), -5.0, 5.0);
  const Eigen::VectorXd box_lower = Eigen::Vector2d::Constant(-1.0);
  const Eigen::VectorXd box_upper = Eigen::Vector2d::Constant(1.0);
  const std::string label = "test family 'a'";

  // No witness rows: success even for malformed rows.
  AffineAccelerationConstraint malformed;
  EXPECT_EQ(validate_common_acceleration_braking_witness(malformed, box_lower, box_upper, {}, label,
                                                         nullptr)
                .status,
            0);

  const std::vector<AccelerationBrakingWitnessRow> both = {{0, 0.5, false}, {1, 0.5, true}};
  EXPECT_EQ(validate_common_acceleration_braking_witness(family, box_lower, box_upper, both, label,
                                                         nullptr)
                .status,
            0);
  const Eigen::VectorXd good(Eigen::Vector2d(0.6, -0.6));
  EXPECT_EQ(validate_common_acceleration_braking_witness(family, box_lower, box_upper, both, label,
                                                         &good)
                .status,
            0);

  const auto twice = validate_common_acceleration_braking_witness(
      family, box_lower, box_upper, {{0, 0.5, false}, {0, 0.5, true}}, label, nullptr);
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.message, label + " common braking witness rows are invalid");
  const auto bad_box = validate_common_acceleration_braking_witness(
      family, box_upper, box_lower, both, label, nullptr);
  EXPECT_EQ(bad_box.status, 1);
  EXPECT_EQ(bad_box.message, label + " common braking witness inputs are invalid");

  // Braking beyond the box: infeasible.
  const auto beyond = validate_common_acceleration_braking_witness(
      family, box_lower, box_upper, {{0, 2.0, false}}, label, nullptr);
  EXPECT_EQ(beyond.status, 7);
  EXPECT_EQ(beyond.message, label + " common braking witness is infeasible");

  // Only zero acceleration allowed against a need of 0.1: never a success, even when a
  // candidate that misses the target is offered.
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(2);
  const Eigen::VectorXd zero_candidate = Eigen::VectorXd::Zero(2);
  for (const Eigen::VectorXd* candidate : {static_cast<const Eigen::VectorXd*>(nullptr), &zero_candidate}) {
    const auto frozen = validate_common_acceleration_braking_witness(
        family, zero, zero, {{0, 0.1, false}}, label, candidate);
    EXPECT_TRUE(frozen.status == 7 || frozen.status == 8) << frozen.status;
  }
}
