// Level weights of the weighted advisor.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

#include "soravel/detail/kinematics_solver_state.hpp"
#include "soravel/solver_records.hpp"
#include "soravel/tasks.hpp"

namespace soravel::detail {

// Position and orientation scales of the advisor for this run.
struct AdvisorScales {
  double position = 1.0;
  double orientation = 1.0;
};

// One objective weight and one row-weight vector per level. A level with one task weighs its
// rows by the task's weight; a merged level (no task of its own) by the weights of the active
// tasks of its priority, taken in the order of tasks. Position rows carry the position scale,
// orientation rows the orientation scale.
void weighted_advisor_level_weights(const std::vector<std::shared_ptr<Task>>& tasks,
                                    const std::vector<ObjectiveSolveConfig>& objective_configs,
                                    const std::vector<std::shared_ptr<Task>>& level_tasks,
                                    std::size_t level_count, const AdvisorScales& scales,
                                    std::vector<double>& objective_weights,
                                    std::vector<Eigen::VectorXd>& row_weights);

// The advisor's answer on the first `level_count` levels, with the first level's rate held at
// held_rate when one is given (extra equality rows). False when it has no finite answer.
bool weighted_advisor_answer(const std::vector<std::shared_ptr<Task>>& tasks,
                             const WeightedAdvisorInputs& in, const AdvisorScales& scales,
                             std::size_t level_count, const Eigen::VectorXd* held_rate,
                             Eigen::VectorXd& answer);

}  // namespace soravel::detail
