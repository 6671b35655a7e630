// The fixed-size stack of hard rows lower <= C x <= upper of an acceleration-level solve, the
// blocks appended to it, and the check that one joint acceleration brakes a family's rows at once.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

#include "soravel/acceleration_records.hpp"

namespace soravel::detail {

// Carried through appends untouched; no caller fills it.
struct HardRowLabel {
  std::string source;
  std::string name;
  std::int32_t index = 0;
  std::int32_t kind = 0;
};

// Rows lower <= matrix x + bias <= upper.
struct HardRowBlock {
  Eigen::MatrixXd matrix;
  Eigen::VectorXd bias;
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  Eigen::VectorXd softening;                        // empty, or one factor per row
  std::vector<std::vector<HardRowLabel>> row_labels;  // empty, or one list per row
};

struct HardRowAssembly {
  std::int64_t cols = 0;
  std::int64_t rows = 0;    // capacity the finished assembly must hold
  std::int64_t filled = 0;  // rows appended so far
  // rows x cols once storage is ready. After restart() the storage may hold more rows, kept from
  // a larger stack: the stacked rows are the first `rows` (stacked_matrix() and the like).
  Eigen::MatrixXd matrix;
  Eigen::VectorXd lower;    // stacked lower - bias
  Eigen::VectorXd upper;    // stacked upper - bias
  Eigen::VectorXd softening;
  bool has_row_labels = false;
  bool storage_ready = false;
  bool keeps_storage = false;  // set by restart()
  std::vector<std::vector<HardRowLabel>> row_labels;

  HardRowAssembly() = default;
  HardRowAssembly(int cols, std::int64_t rows, bool has_row_labels);

  // Empties the assembly for `rows` rows of `cols` columns, without labels, in the storage kept
  // from earlier stacks: it grows to the most rows asked (at least capacity_rows) and never
  // shrinks, so that a row count changing from solve to solve allocates nothing once the largest
  // has been met.
  void restart(std::int64_t cols, std::int64_t rows, std::int64_t capacity_rows);

  bool is_consistent() const;
  // False, with the assembly unchanged, for a malformed block or one that does not fit. The
  // block's storage may be moved into the assembly (not after restart()).
  bool append(HardRowBlock& block);
  // Room for k rows at the cursor, for the caller to write (coefficients, lower - bias and
  // upper - bias; not softened): the first row's index, or -1 with the assembly unchanged where
  // they do not fit.
  std::int64_t open_rows(std::int64_t k);

  auto stacked_matrix() const { return matrix.topRows(rows); }
  auto stacked_lower() const { return lower.head(rows); }
  auto stacked_upper() const { return upper.head(rows); }

 private:
  void make_storage_ready();  // where the storage is not ready for `rows` rows yet
};

// An inactive side (an empty flag list counts as all active) becomes bias -+ max(1, |row|) 1e10.
// A non-empty flag list must have one entry per row. False for a null assembly or a failed append.
bool append_affine_constraint_rows(HardRowAssembly* assembly,
                                   const AffineAccelerationConstraint& constraint);

struct AccelerationBrakingWitnessRow {
  int row = 0;                      // row of the family's constraint
  double braking_acceleration = 0;  // b > 0
  bool upper_side = false;          // false: row value >= b; true: row value <= -b
};

struct BrakingWitnessResult {
  int status = 0;
  std::string message;
};

// Whether one acceleration inside [box_lower, box_upper] satisfies the family's rows and brakes
// every witness row at once. label prefixes every message (it names the family and source_id).
BrakingWitnessResult validate_common_acceleration_braking_witness(
    const AffineAccelerationConstraint& rows, const Eigen::VectorXd& box_lower,
    const Eigen::VectorXd& box_upper, const std::vector<AccelerationBrakingWitnessRow>& witness,
    const std::string& label, const Eigen::VectorXd* candidate);

}  // namespace soravel::detail
