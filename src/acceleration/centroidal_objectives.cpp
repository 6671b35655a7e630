/*
 * Turns centroidal momentum-rate objectives into solver levels beside those of the task assembly.
 * The current map, momentum and bias are evaluated into the shared levels record, then each
 * objective is validated, given a reference rate and appended as a level of its own. Only when all
 * are appended are the levels sorted by priority, with each objective's level index updated to
 * follow its level. On failure the function returns before that sort, with the status and message
 * in the prepared record, so the status has to be tested before the levels are used.
 */
#include "acceleration/centroidal_objectives.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>
#include <utility>

#include "soravel/model.hpp"
#include "soravel/rigid_body/centroidal.hpp"

namespace soravel::detail {

namespace {

// These lists run in parallel, one entry per level, so they are emptied together. A placeholder
// left in place would count as a real level and shift the index of each objective appended after
// it.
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

// An empty mask means all axes and gives 6, while six false entries give 0, which callers can
// refuse.
long count_selected_axes(const std::vector<bool>& axis_mask) {
  if (axis_mask.empty()) return 6;
  return static_cast<long>(std::count(axis_mask.begin(), axis_mask.end(), true));
}

// Without momentum_and_bias only the map is refreshed; the momentum and bias in levels keep their
// earlier values and may belong to another state.
void evaluate_current_centroidal_momentum(AccelerationTaskLevels& levels, const RobotModel& model,
                                          bool momentum_and_bias) {
  const Eigen::VectorXd& q = model.get_current_configuration();
  const Eigen::VectorXd& v = model.get_current_velocity();
  if (q.size() != model.nq() || v.size() != model.nv()) {
    // The model's own queries say what is wrong.
    levels.centroidal_map = model.get_centroidal_momentum_matrix();
    if (momentum_and_bias) {
      levels.centroidal_momentum = model.get_centroidal_momentum();
      levels.centroidal_bias = model.get_centroidal_momentum_matrix_bias();
    }
    return;
  }
  std::optional<rigid_body::Data>& data = levels.centroidal_workspace;
  // The workspace is created on first use and then reused, which avoids building it again at each
  // evaluation.
  if (!data) data.emplace(model.model);
  levels.centroidal_map = rigid_body::centroidal_map(model.model, *data, q);
  if (!momentum_and_bias) return;
  levels.centroidal_momentum = rigid_body::centroidal_momentum(model.model, *data, q, v);
  // The product is dAg v, the part of the momentum rate that remains at zero qdd. noalias is valid
  // because the right side does not read centroidal_bias.
  levels.centroidal_bias.noalias() =
      rigid_body::centroidal_map_time_variation(model.model, *data, q, v) * v;
}

namespace {

void fail_objective(PreparedCentroidalMomentumRateObjectives& out,
                    const CentroidalMomentumRateObjective& o, int status, const char* suffix) {
  out.status = status;
  out.message = "centroidal momentum-rate objective '" + o.source_id + "'" + suffix;
}

// False, with out's status and message set, where o is malformed or its source id is taken.
bool valid_objective(const CentroidalMomentumRateObjective& o, SourceIdRegistry& source_ids,
                     PreparedCentroidalMomentumRateObjectives& out) {
  static const std::string kLabel = "centroidal momentum-rate objective";  // built once
  // The id is registered before the other checks, so a later refusal in this function does not
  // take it back out of the registry.
  if (!register_source_id(kLabel, o.source_id, source_ids, out.status, out.message)) {
    return false;
  }
  if (o.h_target.size() != 6 || o.hdot_feedforward.size() != 6) {
    fail_objective(out, o, 5, " h_target and hdot_feedforward must have size 6");
    return false;
  }
  if (!o.h_target.allFinite() || !o.hdot_feedforward.allFinite() ||
      !std::isfinite(o.proportional_gain)) {
    fail_objective(out, o, 6, " must contain only finite values");
    return false;
  }
  // The finite test has to come first, as a NaN gain would pass this comparison. A gain of zero is
  // allowed and leaves the feedforward alone as the reference.
  if (o.proportional_gain < 0.0) {
    fail_objective(out, o, 1, " proportional_gain must be non-negative");
    return false;
  }
  if (!o.axis_mask.empty() && o.axis_mask.size() != 6) {
    fail_objective(out, o, 3, " axis_mask must have size 6");
    return false;
  }
  if (count_selected_axes(o.axis_mask) == 0) {
    fail_objective(out, o, 1, " must select at least one axis");
    return false;
  }
  const int mode = static_cast<int>(o.solve_mode);
  if (mode != static_cast<int>(TaskSolveMode::SCALE) &&
      mode != static_cast<int>(TaskSolveMode::MIN_ERROR)) {
    fail_objective(out, o, 1, " only supports SCALE or MIN_ERROR");
    return false;
  }
  return true;
}

// o's level appended, its selected rows of Ag qdd ~ r - dAg v (r: p's reference momentum rate),
// and the rest of p from o.
void append_objective_level(AccelerationTaskLevels& levels,
                            const CentroidalMomentumRateObjective& o,
                            PreparedCentroidalMomentumRateObjective& p) {
  const Eigen::MatrixXd& Ag = levels.centroidal_map;
  const Eigen::VectorXd& h = levels.centroidal_momentum;
  const Eigen::VectorXd& hb = levels.centroidal_bias;
  const Eigen::VectorXd& r = p.reference_momentum_rate;
  if (o.axis_mask.empty()) {
    p.selected_axes.assign(6, true);
  } else {
    p.selected_axes = o.axis_mask;
  }
  const std::vector<bool>& mask = p.selected_axes;
  const Eigen::Index k = count_selected_axes(o.axis_mask);
  // Read before the append, so the old level count is the index of the new level.
  const long level_index = static_cast<long>(levels.jacobians.size());
  append_acceleration_level(levels);
  // The references are taken after the append, because growing the lists can move their elements.
  Eigen::MatrixXd& J = levels.jacobians.back();
  Eigen::VectorXd& goal = levels.goals.back();
  J.resize(k, Ag.cols());
  goal.resize(k);
  Eigen::Index row = 0;
  // Selected axes are packed into consecutive rows: a mask choosing axes 0 and 2 fills rows 0 and
  // 1. With a reference rate of 10 and a bias of 3 the goal for Ag qdd is 7.
  for (Eigen::Index j = 0; j < 6; ++j) {
    if (!mask[static_cast<std::size_t>(j)]) continue;
    J.row(row) = Ag.row(j);
    goal[row] = r[j] - hb[j];
    ++row;
  }
  // The bias has already been subtracted from the goal; putting it here as well would count it
  // twice.
  levels.affine_biases.back().setZero(k);
  ObjectiveSolveConfig& config = levels.configs.back();
  config = ObjectiveSolveConfig{};
  config.priority = o.priority;
  config.mode = o.solve_mode;
  config.allow_min_error_fallback = o.allow_min_error_fallback;
  config.gradient_objective = false;

  // p may be an entry kept from an earlier call, so a field that is not assigned again would still
  // show the old objective's value.
  p.source_id = o.source_id;
  p.target_momentum = o.h_target;
  p.current_momentum = h;
  p.bias_momentum_rate = hb;
  p.level_index = level_index;
}

// Stable priority order: task levels come first among equal priorities, objectives keep their
// list order. An insertion sort, the order of a stable sort without its buffer.
void order_levels_by_priority(AccelerationTaskLevels& levels) {
  const std::size_t L = levels.configs.size();
  std::vector<std::size_t>& order = levels.level_order;
  order.resize(L);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The comparison is strict, so equal priorities are never exchanged; with <= the order would no
  // longer be stable.
  const auto before = [&](std::size_t a, std::size_t b) {
    return levels.configs[a].priority < levels.configs[b].priority;
  };
  // order lists old indices in their new sequence. Priorities (1, 2, 0) give order (2, 0, 1): old
  // level 2 comes first.
  for (std::size_t i = 1; i < L; ++i) {
    const std::size_t entry = order[i];
    std::size_t j = i;
    for (; j > 0 && before(entry, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = entry;
  }
  bool identity = true;
  for (std::size_t i = 0; i < L; ++i) identity = identity && order[i] == i;
  // When nothing moves, the level indices recorded during the append are already right.
  if (identity) return;
  permute_acceleration_levels(levels, order);
  // Kept, so that the next task assembly finds each level's storage where it left it.
  std::vector<std::size_t>& new_position = levels.level_positions;
  new_position.resize(L);
  // This inverts order, from old index to new. Order (2, 0, 1) gives positions (1, 2, 0), so an
  // objective recorded at level 2 is now at level 0.
  for (std::size_t i = 0; i < L; ++i) new_position[order[i]] = i;
  for (PreparedCentroidalMomentumRateObjective& p : levels.centroidal_objectives.objectives) {
    p.level_index = static_cast<long>(new_position[static_cast<std::size_t>(p.level_index)]);
  }
}

}  // namespace

void assemble_centroidal_momentum_rate_objectives(
    AccelerationTaskLevels& levels, const std::vector<CentroidalMomentumRateObjective>& objectives,
    const RobotModel& model, SourceIdRegistry& source_ids) {
  PreparedCentroidalMomentumRateObjectives& out = levels.centroidal_objectives;
  // The record is reused between calls, so an earlier failure must be cleared before anything else
  // can report one.
  out.status = 0;
  out.message.clear();
  drop_placeholder_level(levels);

  try {
    evaluate_current_centroidal_momentum(levels, model, true);
  } catch (const std::exception& e) {
    out.objectives.clear();
    out.status = 2;
    out.message = std::string("centroidal momentum-rate objective failed: ") + e.what();
    return;
  }
  const Eigen::MatrixXd& Ag = levels.centroidal_map;
  const Eigen::VectorXd& h = levels.centroidal_momentum;
  const Eigen::VectorXd& hb = levels.centroidal_bias;
  // The sizes are verified here because the append step indexes Ag, h and the bias by axis without
  // checks.
  if (Ag.cols() != model.nv() || Ag.rows() != 6 || h.size() != 6 || hb.size() != 6 ||
      !Ag.allFinite() || !h.allFinite() || !hb.allFinite()) {
    out.objectives.clear();
    out.status = 2;
    out.message = "centroidal momentum-rate objective produced non-finite dynamics";
    return;
  }

  // Entries written over the kept ones; a failure leaves only those written before it.
  out.objectives.resize(objectives.size());
  std::size_t written = 0;
  for (const CentroidalMomentumRateObjective& o : objectives) {
    if (!valid_objective(o, source_ids, out)) {
      out.objectives.resize(written);
      return;
    }
    PreparedCentroidalMomentumRateObjective& p = out.objectives[written];
    Eigen::VectorXd& r = p.reference_momentum_rate;
    // The reference feeds back the momentum error and adds the feedforward: target 2, current 1.5,
    // gain 10 and feedforward 1 give 10 * 0.5 + 1 = 6. Finite inputs can still overflow, hence the
    // test that follows.
    r = (o.h_target - h) * o.proportional_gain + o.hdot_feedforward;
    if (!r.allFinite()) {
      fail_objective(out, o, 6, " reference is not finite");
      out.objectives.resize(written);
      return;
    }
    // The append reads p's reference rate, so that has to be computed and checked first.
    append_objective_level(levels, o, p);
    ++written;
  }
  order_levels_by_priority(levels);
}

}  // namespace soravel::detail
