/*
 * Turns the caller's bounds on task accelerations into hard affine rows for one solve. The entry
 * point first validates every entry against the assembled levels, then copies each task's
 * Jacobian, drift and bounds into kept row records, and last publishes those records in the road's
 * slot. Both passes find a task by name through the levels' retained differentials, so the levels
 * must be assembled with retention before either runs. The first invalid entry ends the solve
 * through the road's failure exit, with no slot set.
 */
#include "acceleration/task_bounds.hpp"

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <string>

#include "soravel/tasks.hpp"
#include "acceleration/solve_road.hpp"

namespace soravel::detail {

namespace {

constexpr const char* kLabel = "task acceleration bounds";

// The first task of that name in level and stacking order, with its retained differential.
const AccelerationTaskDifferential* find_task_differential(const AccelerationTaskLevels& levels,
                                                           const std::string& name) {
  for (std::size_t k = 0; k < levels.level_tasks.size(); ++k) {
    const auto& tasks = levels.level_tasks[k];
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (tasks[i] && tasks[i]->name == name) {
        // Level assembly fills level_tasks even when it clears the differentials, so a task can be
        // found here without a record. The caller then reports it like an unknown name.
        if (k >= levels.level_differentials.size() || i >= levels.level_differentials[k].size()) {
          return nullptr;
        }
        // Points into the levels' own storage, so it holds only until the levels are assembled
        // again.
        return &levels.level_differentials[k][i];
      }
    }
  }
  return nullptr;
}

// What an entry's bounds break on its task's rows: a status (0: nothing) and the words that
// follow the entry's name in the message.
struct BoundsFailure {
  // Cast to SolverStatus by prepare_task_bound_rows, so the numbers returned below must stay
  // values of that enum.
  int status = 0;
  std::string suffix;
};

// Entry e's bounds and sides on the task's physical rows J ddq + bias.
BoundsFailure check_bounds_on_rows(const TaskAccelerationBounds& e, const Eigen::MatrixXd& J,
                                   const Eigen::VectorXd& bias) {
  const Eigen::Index d = J.rows();
  if (d == 0) return {1, "task has no physical rows"};
  if (bias.size() != d) return {3, "task rows are inconsistent"};
  if (e.lower_bounds.size() != d || e.upper_bounds.size() != d) {
    return {5, "bounds must match physical task rows"};
  }
  const auto flags_fit = [d](const std::vector<bool>& f) {
    return f.empty() || static_cast<Eigen::Index>(f.size()) == d;
  };
  if (!flags_fit(e.lower_bound_active) || !flags_fit(e.upper_bound_active)) {
    return {3, "active-side flags must match physical task rows"};
  }
  // Covers inactive sides too: an open side is expressed by its flag, never by an infinite bound.
  if (!e.lower_bounds.allFinite() || !e.upper_bounds.allFinite()) {
    return {6, "must contain only finite bounds"};
  }
  for (Eigen::Index i = 0; i < d; ++i) {
    const bool lo = side_active(e.lower_bound_active, i);
    const bool hi = side_active(e.upper_bound_active, i);
    const double b = bias[i];
    if (!lo && !hi) {
      return {1, "row " + std::to_string(i) + " has no active bound side"};
    }
    // Equal bounds pass and pin the row to one value; crossed bounds matter only where both sides
    // are active.
    if (lo && hi && e.lower_bounds[i] > e.upper_bounds[i]) {
      return {1, "lower bound exceeds upper bound"};
    }
    // Moving the drift to the bound side gives lower - b <= J ddq <= upper - b. Two finite numbers
    // can still overflow here: 1e308 - (-1e308) is infinite.
    if ((lo && !std::isfinite(e.lower_bounds[i] - b)) ||
        (hi && !std::isfinite(e.upper_bounds[i] - b))) {
      return {1, "shifted bound is not finite"};
    }
    // An inactive lower side is checked at b - m and an inactive upper side at b + m. m itself
    // must be finite even where both sides are active.
    double m = 0.0;
    if (!inactive_bound_magnitude(J, i, m) || !std::isfinite(m) ||
        (!lo && !std::isfinite(b - m)) || (!hi && !std::isfinite(b + m))) {
      return {1, "inactive side cannot be represented in the finite backend range"};
    }
  }
  return {};
}

}  // namespace

PreparedTaskAccelerationBounds prepare_task_acceleration_bounds(
    const std::vector<TaskAccelerationBounds>& entries, const AccelerationTaskLevels& levels,
    SourceIdRegistry& source_ids) {
  PreparedTaskAccelerationBounds out;
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const TaskAccelerationBounds& e = entries[n];
    // Zeroing row_count drops what earlier valid entries had added, so a failed preparation
    // reports no rows.
    const auto fail = [&](int status, const std::string& suffix) {
      out.status = status;
      out.message = std::string(kLabel) + " '" + e.source_id + "' " + suffix;
      out.row_count = 0;
      return out;
    };
    static const std::string kLabelString = kLabel;  // built once, not at every solve
    if (!register_source_id(kLabelString, e.source_id, source_ids, out.status, out.message)) {
      out.row_count = 0;
      return out;
    }
    if (e.task_name.empty()) return fail(1, "task_name must not be empty");
    const auto same_task = [&](const TaskAccelerationBounds& earlier) {
      return earlier.task_name == e.task_name;
    };
    // Compares only with the entries before this one, so the second entry for a task is the one
    // that fails.
    if (std::any_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n), same_task)) {
      out.status = 1;
      out.message = "duplicate task acceleration bounds for task '" + e.task_name + "'";
      out.row_count = 0;
      return out;
    }
    const AccelerationTaskDifferential* diff = find_task_differential(levels, e.task_name);
    if (!diff) return fail(1, "references an unknown or inactive task '" + e.task_name + "'");
    const BoundsFailure f = check_bounds_on_rows(e, diff->physical_jacobian, diff->jacobian_bias);
    if (f.status != 0) return fail(f.status, f.suffix);
    // Bounds on tasks of 3 and 6 rows make a row_count of 9, though they become two records.
    out.row_count += diff->physical_jacobian.rows();
  }
  return out;
}

void resolve_task_acceleration_bound_rows(const std::vector<TaskAccelerationBounds>& entries,
                                          const AccelerationTaskLevels& levels,
                                          std::vector<AffineAccelerationConstraint>& rows) {
  std::size_t count = 0;
  for (const TaskAccelerationBounds& e : entries) {
    const AccelerationTaskDifferential* diff = find_task_differential(levels, e.task_name);
    if (!diff) continue;  // cannot happen after a successful preparation
    // Existing records are overwritten in place; the vector grows only when this solve has more
    // entries than it holds.
    if (rows.size() <= count) rows.emplace_back();
    AffineAccelerationConstraint& r = rows[count++];
    r.source_id = e.source_id;
    r.coefficient_matrix = diff->physical_jacobian;
    r.affine_bias = diff->jacobian_bias;
    r.lower_bounds = e.lower_bounds;
    r.upper_bounds = e.upper_bounds;
    r.lower_bound_active = e.lower_bound_active;
    r.upper_bound_active = e.upper_bound_active;
  }
  // Drops leftovers of a longer earlier list: with three old records and two entries now, the
  // third would otherwise remain as a stale constraint.
  rows.resize(count);
}

bool prepare_task_bound_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& options = road.options;
  if (options.task_acceleration_bounds.empty()) return true;
  TaskBoundRowFamily& bounds = road.kept.task_bounds;
  bounds.prepared = prepare_task_acceleration_bounds(options.task_acceleration_bounds,
                                                     road.levels, road.source_ids);
  if (bounds.prepared.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(bounds.prepared.status),
                           std::move(bounds.prepared.message));
  }
  resolve_task_acceleration_bound_rows(options.task_acceleration_bounds, road.levels,
                                       bounds.rows);
  // The slot keeps a pointer to the kept vector, not a copy, so later changes to those records
  // show through it.
  road.row_families[kTaskBoundsSlot] = RowFamilySlot{&bounds.rows, bounds.prepared.row_count};
  return true;
}

}  // namespace soravel::detail
