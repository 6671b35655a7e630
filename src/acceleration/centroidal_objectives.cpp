#include "acceleration/centroidal_objectives.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <utility>

#include "soravel/model.hpp"

namespace soravel::detail {

namespace {

// Rebuilds every per-level vector in the order `order` (new position -> old index).
template <typename T>
void permute(std::vector<T>& values, const std::vector<std::size_t>& order) {
  std::vector<T> sorted;
  sorted.reserve(values.size());
  for (std::size_t old_index : order) sorted.push_back(std::move(values[old_index]));
  values = std::move(sorted);
}

void drop_placeholder_level(AccelerationTaskLevels& levels) {
  if (!levels.placeholder_level) return;
  // The placeholder is the only level the task assembly produced.
  levels.jacobians.clear();
  levels.goals.clear();
  levels.affine_biases.clear();
  levels.configs.clear();
  levels.level_tasks.clear();
  levels.level_differentials.clear();
  levels.level_references.clear();
  levels.placeholder_level = false;
}

}  // namespace

std::vector<bool> default_axis_mask(const std::vector<bool>& axis_mask) {
  if (!axis_mask.empty()) return axis_mask;
  return std::vector<bool>(6, true);
}

long count_selected_axes(const std::vector<bool>& axis_mask) {
  if (axis_mask.empty()) return 6;
  return static_cast<long>(std::count(axis_mask.begin(), axis_mask.end(), true));
}

PreparedCentroidalMomentumRateObjectives assemble_centroidal_momentum_rate_objectives(
    AccelerationTaskLevels& levels, const std::vector<CentroidalMomentumRateObjective>& objectives,
    const RobotModel& model, SourceIdRegistry& source_ids) {
  PreparedCentroidalMomentumRateObjectives out;
  drop_placeholder_level(levels);

  Eigen::MatrixXd Ag;
  Eigen::VectorXd h, hb;
  try {
    Ag = model.get_centroidal_momentum_matrix();
    h = model.get_centroidal_momentum();
    hb = model.get_centroidal_momentum_matrix_bias();
  } catch (const std::exception& e) {
    out.status = 2;
    out.message = std::string("centroidal momentum-rate objective failed: ") + e.what();
    return out;
  }
  if (Ag.cols() != model.nv() || Ag.rows() != 6 || h.size() != 6 || hb.size() != 6 ||
      !Ag.allFinite() || !h.allFinite() || !hb.allFinite()) {
    out.status = 2;
    out.message = "centroidal momentum-rate objective produced non-finite dynamics";
    return out;
  }

  out.objectives.reserve(objectives.size());
  for (const CentroidalMomentumRateObjective& o : objectives) {
    if (!register_source_id("centroidal momentum-rate objective", o.source_id, source_ids,
                            out.status, out.message)) {
      return out;
    }
    const std::string P = "centroidal momentum-rate objective '" + o.source_id + "'";
    const auto fail = [&](int status, const char* suffix) {
      out.status = status;
      out.message = P + suffix;
      return out;
    };
    if (o.h_target.size() != 6 || o.hdot_feedforward.size() != 6) {
      return fail(5, " h_target and hdot_feedforward must have size 6");
    }
    if (!o.h_target.allFinite() || !o.hdot_feedforward.allFinite() ||
        !std::isfinite(o.proportional_gain)) {
      return fail(6, " must contain only finite values");
    }
    if (o.proportional_gain < 0.0) return fail(1, " proportional_gain must be non-negative");
    if (!o.axis_mask.empty() && o.axis_mask.size() != 6) {
      return fail(3, " axis_mask must have size 6");
    }
    if (count_selected_axes(o.axis_mask) == 0) return fail(1, " must select at least one axis");
    const int mode = static_cast<int>(o.solve_mode);
    if (mode != static_cast<int>(TaskSolveMode::SCALE) &&
        mode != static_cast<int>(TaskSolveMode::MIN_ERROR)) {
      return fail(1, " only supports SCALE or MIN_ERROR");
    }
    Eigen::VectorXd r = (o.h_target - h) * o.proportional_gain + o.hdot_feedforward;
    if (!r.allFinite()) return fail(6, " reference is not finite");

    const std::vector<bool> mask = default_axis_mask(o.axis_mask);
    const Eigen::Index k = count_selected_axes(o.axis_mask);
    Eigen::MatrixXd J(k, Ag.cols());
    Eigen::VectorXd goal(k);
    Eigen::Index row = 0;
    for (Eigen::Index j = 0; j < 6; ++j) {
      if (!mask[static_cast<std::size_t>(j)]) continue;
      J.row(row) = Ag.row(j);
      goal[row] = r[j] - hb[j];
      ++row;
    }
    const long level_index = static_cast<long>(levels.jacobians.size());
    levels.jacobians.push_back(std::move(J));
    levels.goals.push_back(std::move(goal));
    levels.affine_biases.push_back(Eigen::VectorXd::Zero(k));
    ObjectiveSolveConfig config;
    config.priority = o.priority;
    config.mode = o.solve_mode;
    config.allow_min_error_fallback = o.allow_min_error_fallback;
    config.gradient_objective = false;
    levels.configs.push_back(config);
    levels.level_tasks.emplace_back();
    levels.level_differentials.emplace_back();
    levels.level_references.emplace_back();

    PreparedCentroidalMomentumRateObjective& p = out.objectives.emplace_back();
    p.source_id = o.source_id;
    p.target_momentum = o.h_target;
    p.reference_momentum_rate = std::move(r);
    p.current_momentum = h;
    p.bias_momentum_rate = hb;
    p.selected_axes = mask;
    p.level_index = level_index;
  }

  // Stable priority order: task levels come first among equal priorities, objectives keep their
  // list order.
  const std::size_t L = levels.configs.size();
  std::vector<std::size_t> order(L);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return levels.configs[a].priority < levels.configs[b].priority;
  });
  bool identity = true;
  for (std::size_t i = 0; i < L; ++i) identity = identity && order[i] == i;
  if (identity) return out;
  permute(levels.jacobians, order);
  permute(levels.goals, order);
  permute(levels.affine_biases, order);
  permute(levels.configs, order);
  permute(levels.level_tasks, order);
  permute(levels.level_differentials, order);
  permute(levels.level_references, order);
  std::vector<long> new_position(L);
  for (std::size_t i = 0; i < L; ++i) new_position[order[i]] = static_cast<long>(i);
  for (PreparedCentroidalMomentumRateObjective& p : out.objectives) {
    p.level_index = new_position[static_cast<std::size_t>(p.level_index)];
  }
  return out;
}

}  // namespace soravel::detail
