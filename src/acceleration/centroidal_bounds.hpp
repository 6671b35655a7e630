// Bounds on the physical centroidal momentum rate, lower <= Ag qdd + dAg qd <= upper, on the
// selected axes (linear first).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/prepared_records.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

struct AccelerationSolveRoad;

// Reads Ag and dAg qd at the model's kinematics as last updated (the solve's q and qd).
PreparedCentroidalMomentumRateBounds prepare_centroidal_momentum_rate_bounds(
    const RobotModel& model, const std::vector<CentroidalMomentumRateBounds>& bounds,
    SourceIdRegistry& source_ids);

// The family's rows of the road's solve into its slot (see RowFamilyEntry::prepare).
bool prepare_centroidal_bound_rows(AccelerationSolveRoad& road);

}  // namespace soravel::detail
