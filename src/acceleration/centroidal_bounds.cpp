/*
 * Turns bounds on the centroidal momentum rate into affine rows on qdd and places them in the
 * solve's row-family slot. The map Ag and its bias are read once from the model and shared by all
 * entries, so the kinematics must be current before the call. Each entry then registers its source
 * id, has its shapes and flags checked, and has its selected axes copied into rows. The fill step
 * relies on the sizes and the axis count established by the check step. The first failure ends the
 * preparation, with its status and message in the returned record.
 */
#include "acceleration/centroidal_bounds.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/centroidal_objectives.hpp"
#include "acceleration/solve_road.hpp"

namespace soravel::detail {

namespace {

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::string& bounds_label() {
  static const std::string kLabel = "centroidal momentum-rate bounds";
  return kLabel;
}

// The preparation's failure: its status and message in `out`; false.
bool fail(PreparedCentroidalMomentumRateBounds& out, SolverStatus status, std::string message) {
  out.status = static_cast<int>(status);
  out.message = std::move(message);
  return false;
}

// Ag and dAg qd at the model's kinematics; false after the failure where they are not finite.
bool read_centroidal_dynamics(const RobotModel& model, Eigen::MatrixXd& ag, Eigen::VectorXd& b,
                              PreparedCentroidalMomentumRateBounds& out) {
  const std::string& kLabel = bounds_label();
  try {
    ag = model.get_centroidal_momentum_matrix();
    b = model.get_centroidal_momentum_matrix_bias();
  } catch (const std::exception& e) {
    return fail(out, SolverStatus::NUMERICAL_ERROR, kLabel + " failed: " + e.what());
  }
  // The row and size tests are what let the fill step index Ag and b by axis 0 to 5 without
  // further checks. A wrong shape gives the same status and message as a non-finite value.
  if (ag.cols() != model.nv() || ag.rows() != 6 || b.size() != 6 || !ag.allFinite() ||
      !b.allFinite()) {
    return fail(out, SolverStatus::NUMERICAL_ERROR, kLabel + " produced non-finite dynamics");
  }
  return true;
}

// The entry's bounds, mask and flags checked, k the number of axes it selects; false after the
// failure.
bool check_bound_entry(const CentroidalMomentumRateBounds& entry, const std::string& named,
                       Eigen::Index& k, PreparedCentroidalMomentumRateBounds& out) {
  if (entry.lower_bounds.size() != 6 || entry.upper_bounds.size() != 6) {
    return fail(out, SolverStatus::CONSTRAINT_BOUNDS_MISMATCH,
                named + "' bounds must have size 6");
  }
  // This holds for inactive sides as well: a side is switched off by its flag, not by an infinite
  // bound.
  if (!entry.lower_bounds.allFinite() || !entry.upper_bounds.allFinite()) {
    return fail(out, SolverStatus::NON_FINITE_INPUT, named + "' must contain only finite bounds");
  }
  const std::vector<bool>& mask = entry.axis_mask;
  if (!mask.empty() && mask.size() != 6) {
    return fail(out, SolverStatus::SHAPE_MISMATCH, named + "' axis_mask must have size 6");
  }
  // An empty mask counts as all six axes, so only a full-length mask of false values gives zero
  // here.
  k = count_selected_axes(mask);
  if (k == 0) {
    return fail(out, SolverStatus::INVALID_INPUT, named + "' must select at least one axis");
  }
  const std::vector<bool>& lower_flags = entry.lower_bound_active;
  const std::vector<bool>& upper_flags = entry.upper_bound_active;
  if ((!lower_flags.empty() && lower_flags.size() != 6) ||
      (!upper_flags.empty() && upper_flags.size() != 6)) {
    return fail(out, SolverStatus::SHAPE_MISMATCH, named + "' active-side flags must have size 6");
  }
  return true;
}

// The entry's k rows on its selected axes; false after the failure where an axis's bounds
// cannot be posed.
bool fill_bound_rows(const CentroidalMomentumRateBounds& entry, const std::string& named,
                     const Eigen::MatrixXd& ag, const Eigen::VectorXd& b, Eigen::Index k,
                     AffineAccelerationConstraint& rows,
                     PreparedCentroidalMomentumRateBounds& out) {
  const std::vector<bool>& mask = entry.axis_mask;
  const std::vector<bool>& lower_flags = entry.lower_bound_active;
  const std::vector<bool>& upper_flags = entry.upper_bound_active;
  rows.source_id = entry.source_id;
  rows.coefficient_matrix.resize(k, ag.cols());
  rows.affine_bias.resize(k);
  rows.lower_bounds.resize(k);
  rows.upper_bounds.resize(k);
  // r counts the rows written while i walks the axes, so selected axes are packed together: a mask
  // choosing axes 0 and 2 fills rows 0 and 1. k must be the count for this same mask, or the
  // writes would run past the rows or leave some unset.
  Eigen::Index r = 0;
  for (int i = 0; i < 6; ++i) {
    if (!mask.empty() && !mask[i]) continue;
    // An empty flag list means the side is active on every axis.
    const bool la = lower_flags.empty() || lower_flags[i];
    const bool ua = upper_flags.empty() || upper_flags[i];
    const double lo = entry.lower_bounds[i];
    const double up = entry.upper_bounds[i];
    if (!la && !ua) {
      return fail(out, SolverStatus::INVALID_INPUT,
                  named + "' axis " + std::to_string(i) + " has no active bound side");
    }
    // The order matters only when both sides are active; equal bounds are allowed and pin the axis
    // to one value.
    if (la && ua && lo > up) {
      return fail(out, SolverStatus::INVALID_INPUT, named + "' lower bound exceeds upper bound");
    }
    // The bound on Ag qdd alone is the given bound minus b: a lower bound of -10 with b = 2
    // becomes -12. The difference is only tested here, since the row stores bound and bias
    // separately.
    if ((la && !std::isfinite(lo - b[i])) || (ua && !std::isfinite(up - b[i]))) {
      return fail(out, SolverStatus::INVALID_INPUT, named + "' shifted bound is not finite");
    }
    // An inactive side must still be expressible as a finite number around b: b - magnitude for
    // the lower side, b + magnitude for the upper. A false return refuses the axis even when both
    // sides are active.
    double magnitude = 0.0;
    if (!inactive_bound_magnitude(ag, i, magnitude) || (!la && !std::isfinite(b[i] - magnitude)) ||
        (!ua && !std::isfinite(b[i] + magnitude))) {
      return fail(out, SolverStatus::INVALID_INPUT,
                  named + "' inactive side cannot be represented in the finite backend range");
    }
    rows.coefficient_matrix.row(r) = ag.row(i);
    rows.affine_bias[r] = b[i];
    rows.lower_bounds[r] = lo;
    rows.upper_bounds[r] = up;
    // Flags are copied per selected row, so a non-empty list ends with k entries. An empty list
    // stays empty and keeps its meaning of all active.
    if (!lower_flags.empty()) rows.lower_bound_active.push_back(la);
    if (!upper_flags.empty()) rows.upper_bound_active.push_back(ua);
    ++r;
  }
  return true;
}

}  // namespace

PreparedCentroidalMomentumRateBounds prepare_centroidal_momentum_rate_bounds(
    const RobotModel& model, const std::vector<CentroidalMomentumRateBounds>& bounds,
    SourceIdRegistry& source_ids) {
  const std::string& kLabel = bounds_label();
  PreparedCentroidalMomentumRateBounds out;
  Eigen::MatrixXd ag;
  Eigen::VectorXd b;
  if (!read_centroidal_dynamics(model, ag, b, out)) return out;
  out.rows.reserve(bounds.size());
  for (const CentroidalMomentumRateBounds& entry : bounds) {
    const std::string& id = entry.source_id;
    if (!register_source_id(kLabel, id, source_ids, out.status, out.message)) return out;
    const std::string named = kLabel + " '" + id;
    Eigen::Index k = 6;
    if (!check_bound_entry(entry, named, k, out)) return out;
    AffineAccelerationConstraint rows;
    if (!fill_bound_rows(entry, named, ag, b, k, rows, out)) return out;
    // row_count is the total over the entries: one with two axes and one with six give 8 rows in
    // two constraints.
    out.row_count += k;
    out.rows.push_back(std::move(rows));
  }
  return out;
}

bool prepare_centroidal_bound_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& options = road.options;
  // Without bounds the model is not queried and the slot is left untouched.
  if (options.centroidal_momentum_rate_bounds.empty()) return true;
  road.kept.centroidal_bounds = prepare_centroidal_momentum_rate_bounds(
      road.model, options.centroidal_momentum_rate_bounds, road.source_ids);
  if (road.kept.centroidal_bounds.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(road.kept.centroidal_bounds.status),
                           std::move(road.kept.centroidal_bounds.message));
  }
  // The slot receives the address of the kept rows, which is why the result is stored in road.kept
  // and not in a local; the kept record must outlive every use of the slot.
  road.row_families[kCentroidalBoundsSlot] =
      RowFamilySlot{&road.kept.centroidal_bounds.rows, road.kept.centroidal_bounds.row_count};
  return true;
}

}  // namespace soravel::detail
