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

struct PreparedCentroidalMomentumRateObjective {
  std::string source_id;
  Eigen::VectorXd target_momentum;          // 6
  Eigen::VectorXd reference_momentum_rate;  // 6, all axes
  Eigen::VectorXd current_momentum;         // 6
  Eigen::VectorXd bias_momentum_rate;       // 6
  std::vector<bool> selected_axes;          // 6
  long level_index = 0;                     // after the priority reordering
};

struct PreparedCentroidalMomentumRateObjectives {
  int status = 0;
  std::string message;
  std::vector<PreparedCentroidalMomentumRateObjective> objectives;
};

std::vector<bool> default_axis_mask(const std::vector<bool>& axis_mask);
long count_selected_axes(const std::vector<bool>& axis_mask);

// Appends one level per objective (replacing the placeholder level) and reorders all levels by
// priority, stably, so a task level precedes an objective of the same priority.
PreparedCentroidalMomentumRateObjectives assemble_centroidal_momentum_rate_objectives(
    AccelerationTaskLevels& levels, const std::vector<CentroidalMomentumRateObjective>& objectives,
    const RobotModel& model, SourceIdRegistry& source_ids);

}  // namespace soravel::detail
