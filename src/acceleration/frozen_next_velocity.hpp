// Frozen next-velocity rows: bounds on (A qd) + dt (A qdd + b), rewritten into acceleration rows
// dt A qdd + (A qd + dt b) of the common row form, and the test of the accepted answer. Every
// product and sum is guarded, so that an overflow or an underflow to zero is a refusal.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "soravel/acceleration_records.hpp"

namespace soravel::detail {

struct AccelerationSolveRoad;
enum RowFamilySlotIndex : std::size_t;

struct PreparedFrozenNextVelocityConstraints {
  int status = 0;
  std::string message;
  std::vector<AffineAccelerationConstraint> rows;  // one per input constraint
  std::int64_t row_count = 0;
};

// On a list the family validation has accepted; every failure has status 2.
PreparedFrozenNextVelocityConstraints prepare_frozen_next_velocity_constraints(
    const std::vector<FrozenNextVelocityConstraint>& constraints, const Eigen::VectorXd& dq,
    double dt);

// Each active side within acceptance_band(max(|bound|, |value|)) of the value recomputed from
// the caller's rows; a guard failure is a violation.
bool accepted_frozen_next_velocity_satisfied(
    const std::vector<FrozenNextVelocityConstraint>& constraints, const Eigen::VectorXd& dq,
    const Eigen::VectorXd& ddq, double dt);

// The records' checks, in the registry of the road's source ids, and their rows at the road's
// (dq, dt) into `prepared` and the road's slot `slot`; false after the road's failure.
bool validate_frozen_next_velocity_records(AccelerationSolveRoad& road,
                                           const std::vector<FrozenNextVelocityConstraint>& records);
bool prepare_frozen_next_velocity_records(
    AccelerationSolveRoad& road, const std::vector<FrozenNextVelocityConstraint>& records,
    PreparedFrozenNextVelocityConstraints& prepared, RowFamilySlotIndex slot);

// The family's requests checked (see RowFamilyEntry::validate), and its rows of the road's solve
// into its slot (see RowFamilyEntry::prepare).
bool validate_frozen_next_velocity_rows(AccelerationSolveRoad& road);
bool prepare_frozen_next_velocity_rows(AccelerationSolveRoad& road);

}  // namespace soravel::detail
