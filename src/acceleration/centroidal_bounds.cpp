#include "acceleration/centroidal_bounds.hpp"

#include <cmath>
#include <exception>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/solve_road.hpp"

namespace soravel::detail {

PreparedCentroidalMomentumRateBounds prepare_centroidal_momentum_rate_bounds(
    const RobotModel& model, const std::vector<CentroidalMomentumRateBounds>& bounds,
    SourceIdRegistry& source_ids) {
  static const std::string kLabel = "centroidal momentum-rate bounds";
  PreparedCentroidalMomentumRateBounds out;
  const auto fail = [&out](SolverStatus status, std::string message) {
    out.status = static_cast<int>(status);
    out.message = std::move(message);
    return out;
  };
  Eigen::MatrixXd ag;
  Eigen::VectorXd b;
  try {
    ag = model.get_centroidal_momentum_matrix();
    b = model.get_centroidal_momentum_matrix_bias();
  } catch (const std::exception& e) {
    return fail(SolverStatus::NUMERICAL_ERROR, kLabel + " failed: " + e.what());
  }
  if (ag.cols() != model.nv() || ag.rows() != 6 || b.size() != 6 || !ag.allFinite() ||
      !b.allFinite()) {
    return fail(SolverStatus::NUMERICAL_ERROR, kLabel + " produced non-finite dynamics");
  }
  out.rows.reserve(bounds.size());
  for (const CentroidalMomentumRateBounds& entry : bounds) {
    const std::string& id = entry.source_id;
    if (!register_source_id(kLabel, id, source_ids, out.status, out.message)) return out;
    const std::string named = kLabel + " '" + id;
    if (entry.lower_bounds.size() != 6 || entry.upper_bounds.size() != 6) {
      return fail(SolverStatus::CONSTRAINT_BOUNDS_MISMATCH, named + "' bounds must have size 6");
    }
    if (!entry.lower_bounds.allFinite() || !entry.upper_bounds.allFinite()) {
      return fail(SolverStatus::NON_FINITE_INPUT, named + "' must contain only finite bounds");
    }
    const std::vector<bool>& mask = entry.axis_mask;
    if (!mask.empty() && mask.size() != 6) {
      return fail(SolverStatus::SHAPE_MISMATCH, named + "' axis_mask must have size 6");
    }
    Eigen::Index k = 6;
    if (!mask.empty()) {
      k = 0;
      for (const bool m : mask) k += m ? 1 : 0;
      if (k == 0) return fail(SolverStatus::INVALID_INPUT, named + "' must select at least one axis");
    }
    const std::vector<bool>& lower_flags = entry.lower_bound_active;
    const std::vector<bool>& upper_flags = entry.upper_bound_active;
    if ((!lower_flags.empty() && lower_flags.size() != 6) ||
        (!upper_flags.empty() && upper_flags.size() != 6)) {
      return fail(SolverStatus::SHAPE_MISMATCH, named + "' active-side flags must have size 6");
    }
    AffineAccelerationConstraint rows;
    rows.source_id = id;
    rows.coefficient_matrix.resize(k, ag.cols());
    rows.affine_bias.resize(k);
    rows.lower_bounds.resize(k);
    rows.upper_bounds.resize(k);
    Eigen::Index r = 0;
    for (int i = 0; i < 6; ++i) {
      if (!mask.empty() && !mask[i]) continue;
      const bool la = lower_flags.empty() || lower_flags[i];
      const bool ua = upper_flags.empty() || upper_flags[i];
      const double lo = entry.lower_bounds[i];
      const double up = entry.upper_bounds[i];
      if (!la && !ua) {
        return fail(SolverStatus::INVALID_INPUT,
                    named + "' axis " + std::to_string(i) + " has no active bound side");
      }
      if (la && ua && lo > up) {
        return fail(SolverStatus::INVALID_INPUT, named + "' lower bound exceeds upper bound");
      }
      if ((la && !std::isfinite(lo - b[i])) || (ua && !std::isfinite(up - b[i]))) {
        return fail(SolverStatus::INVALID_INPUT, named + "' shifted bound is not finite");
      }
      double magnitude = 0.0;
      if (!inactive_bound_magnitude(ag, i, magnitude) || (!la && !std::isfinite(b[i] - magnitude)) ||
          (!ua && !std::isfinite(b[i] + magnitude))) {
        return fail(SolverStatus::INVALID_INPUT,
                    named + "' inactive side cannot be represented in the finite backend range");
      }
      rows.coefficient_matrix.row(r) = ag.row(i);
      rows.affine_bias[r] = b[i];
      rows.lower_bounds[r] = lo;
      rows.upper_bounds[r] = up;
      if (!lower_flags.empty()) rows.lower_bound_active.push_back(la);
      if (!upper_flags.empty()) rows.upper_bound_active.push_back(ua);
      ++r;
    }
    out.row_count += k;
    out.rows.push_back(std::move(rows));
  }
  return out;
}

bool prepare_centroidal_bound_rows(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& options = road.options;
  if (options.centroidal_momentum_rate_bounds.empty()) return true;
  road.centroidal_bounds = prepare_centroidal_momentum_rate_bounds(
      road.model, options.centroidal_momentum_rate_bounds, road.source_ids);
  if (road.centroidal_bounds.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(road.centroidal_bounds.status),
                           std::move(road.centroidal_bounds.message));
  }
  road.row_families[kCentroidalBoundsSlot] =
      RowFamilySlot{&road.centroidal_bounds.rows, road.centroidal_bounds.row_count};
  return true;
}

}  // namespace soravel::detail
