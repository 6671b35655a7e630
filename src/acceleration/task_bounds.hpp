// Hard bounds on the physical acceleration rows of registered tasks.
#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/kept_row_families.hpp"
#include "acceleration/task_levels.hpp"
#include "soravel/acceleration_records.hpp"

namespace soravel::detail {

struct AccelerationSolveRoad;

// Checks every entry against the task rows of `levels` (assembled with retained differentials).
PreparedTaskAccelerationBounds prepare_task_acceleration_bounds(
    const std::vector<TaskAccelerationBounds>& entries, const AccelerationTaskLevels& levels,
    SourceIdRegistry& source_ids);

// One row record per entry: the task's physical Jacobian and drift with the entry's bounds,
// written over the records in `rows`. Only after prepare_task_acceleration_bounds succeeded for
// the same entries and levels.
void resolve_task_acceleration_bound_rows(const std::vector<TaskAccelerationBounds>& entries,
                                          const AccelerationTaskLevels& levels,
                                          std::vector<AffineAccelerationConstraint>& rows);

// The family's rows of the road's solve into its slot (see RowFamilyEntry::prepare).
bool prepare_task_bound_rows(AccelerationSolveRoad& road);

}  // namespace soravel::detail
