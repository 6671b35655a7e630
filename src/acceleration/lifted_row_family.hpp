// The velocity collision lift's rows as a family of the acceleration solve: the lift builds them
// for its step and keeps them here for the solves of its call; each is a frozen next-velocity
// record, so that the solve validates, labels and accepts them as it does the caller's frozen
// rows, stacked right after those.
#pragma once

#include <Eigen/Core>

#include <utility>
#include <vector>

#include "acceleration/frozen_next_velocity.hpp"
#include "soravel/acceleration_records.hpp"

namespace soravel::detail {

struct AccelerationSolveRoad;

struct LiftedRowFamily {
  // In stacking order: the lift's stopping caps where set, then the lifted rows.
  std::vector<FrozenNextVelocityConstraint> records;
  bool capped = false;
  // Set by the lift for the solves of its call, which alone stack the records.
  bool in_force = false;
  PreparedFrozenNextVelocityConstraints prepared;  // the records' rows of a solve

  // The lifted rows alone, in force for the solves to come.
  void start(FrozenNextVelocityConstraint rows) {
    records.clear();
    records.push_back(std::move(rows));
    capped = false;
    in_force = true;
  }
  // The stopping caps before the lifted rows, and without them again.
  void cap(FrozenNextVelocityConstraint caps) {
    records.insert(records.begin(), std::move(caps));
    capped = true;
  }
  void drop_caps() {
    records.erase(records.begin());
    capped = false;
  }
  // The lifted rows; there are records while the family is in force.
  FrozenNextVelocityConstraint& lifted_rows() { return records.back(); }
};

// The records checked where the family is in force (see RowFamilyEntry::validate), and their
// rows into the family's slot (see RowFamilyEntry::prepare).
bool validate_lifted_rows(AccelerationSolveRoad& road);
bool prepare_lifted_rows(AccelerationSolveRoad& road);

// Whether the answer ddq meets the records, on their next-velocity values.
bool lifted_rows_accept(const AccelerationSolveRoad& road,
                        const std::vector<AffineAccelerationConstraint>& rows,
                        const Eigen::VectorXd& ddq);

}  // namespace soravel::detail
