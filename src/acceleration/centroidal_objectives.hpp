// Soft objectives on the centroidal momentum rate, as objective levels that join the task levels.
#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/task_levels.hpp"
#include "soravel/acceleration_records.hpp"

namespace soravel {
class RobotModel;
}

namespace soravel::detail {

std::vector<bool> default_axis_mask(const std::vector<bool>& axis_mask);
long count_selected_axes(const std::vector<bool>& axis_mask);

// Appends one level per objective (replacing the placeholder level) and reorders all levels by
// priority, stably, so a task level precedes an objective of the same priority. The record is
// the levels' own (levels.centroidal_objectives); it, every level and the centroidal quantities
// keep their storage in the levels, so that a solve of the same shape allocates nothing.
void assemble_centroidal_momentum_rate_objectives(
    AccelerationTaskLevels& levels, const std::vector<CentroidalMomentumRateObjective>& objectives,
    const RobotModel& model, SourceIdRegistry& source_ids);

// Ag, h and dAg v of the model's current state into the levels' kept storage, evaluated in the
// levels' centroidal workspace. Exceptions pass through.
void evaluate_current_centroidal_momentum(AccelerationTaskLevels& levels, const RobotModel& model,
                                          bool momentum_and_bias);

}  // namespace soravel::detail
