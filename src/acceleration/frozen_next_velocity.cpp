/*
 * Turns bounds on the velocity one step ahead into rows on the acceleration being solved for, and
 * later tests an accepted acceleration against the caller's own bounds. Validation must come
 * first, because preparation indexes the bias, the bounds and dq by the matrix's sizes without
 * checking them. Preparation then fills a record and leaves a pointer to its rows in the road's
 * slot. The acceptance test reads none of that prepared state, so rounding in the scaled rows
 * cannot hide a violation from it.
 */
#include "acceleration/frozen_next_velocity.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/lock_rows.hpp"
#include "acceleration/solver_options.hpp"
#include "acceleration/solve_road.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {
namespace {

// Row i of A times x with reliable products and finite partial sums.
bool reliable_row_dot(const Eigen::MatrixXd& a, Eigen::Index i, const Eigen::VectorXd& x,
                      double& sum) {
  // On false, sum holds a partial result that callers must drop; a matrix without columns gives 0
  // and true.
  sum = 0.0;
  for (Eigen::Index j = 0; j < a.cols(); ++j) {
    double p = 0.0;
    if (!reliable_product(a(i, j), x[j], p)) return false;
    sum += p;
    // Finite products can still add up to infinity, so each partial sum is tested too.
    if (!std::isfinite(sum)) return false;
  }
  return true;
}

}  // namespace

PreparedFrozenNextVelocityConstraints prepare_frozen_next_velocity_constraints(
    const std::vector<FrozenNextVelocityConstraint>& constraints, const Eigen::VectorXd& dq,
    double dt) {
  PreparedFrozenNextVelocityConstraints out;
  out.rows.reserve(constraints.size());
  for (const FrozenNextVelocityConstraint& c : constraints) {
    // The suffix begins with the quote that closes the source id. Rows already prepared from
    // earlier constraints stay in the returned record, so status must be read before them.
    const auto fail = [&out, &c](const char* suffix) {
      out.status = static_cast<int>(SolverStatus::NUMERICAL_ERROR);
      out.message = "frozen next-velocity constraint '" + c.source_id + suffix;
      return out;
    };
    AffineAccelerationConstraint row;
    row.source_id = c.source_id;
    row.lower_bounds = c.lower_bounds;
    row.upper_bounds = c.upper_bounds;
    row.lower_bound_active = c.lower_bound_active;
    row.upper_bound_active = c.upper_bound_active;
    const Eigen::MatrixXd& a = c.coefficient_matrix;
    row.coefficient_matrix.resize(a.rows(), a.cols());
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      for (Eigen::Index j = 0; j < a.cols(); ++j) {
        if (!reliable_product(dt, a(i, j), row.coefficient_matrix(i, j))) {
          return fail("' transformed coefficient is not reliable");
        }
      }
    }
    row.affine_bias.resize(a.rows());
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      double s = 0.0;
      double step = 0.0;
      // With a row [1 2], dq = [3 4], b = 5 and dt = 0.01, s is 11 and step is 0.05, so the bias
      // is 11.05; an upper bound of 12 then leaves 0.95 for the scaled row times qdd.
      if (!reliable_row_dot(a, i, dq, s) || !reliable_product(dt, c.affine_bias[i], step) ||
          !std::isfinite(s + step)) {
        return fail("' transformed bias is not reliable");
      }
      const double bias = s + step;
      row.affine_bias[i] = bias;
      const bool lo = side_active(c.lower_bound_active, i);
      const bool hi = side_active(c.upper_bound_active, i);
      // The stored bounds stay unshifted; this only makes sure that subtracting the bias from them
      // later stays finite. An inactive side's bound is not read here.
      if ((lo && !std::isfinite(c.lower_bounds[i] - bias)) ||
          (hi && !std::isfinite(c.upper_bounds[i] - bias))) {
        return fail("' transformed bound is not reliable");
      }
      double m = 0.0;
      // An inactive side is tested with the magnitude m taken from the scaled row instead of a
      // bound. m is computed even when both sides are active, so its failure refuses such a row as
      // well.
      if (!inactive_bound_magnitude(row.coefficient_matrix, i, m) ||
          (!lo && !std::isfinite(bias - m)) || (!hi && !std::isfinite(bias + m))) {
        return fail("' inactive side cannot be represented in the finite backend range");
      }
    }
    // Counts matrix rows, not constraints: two constraints of 3 and 2 rows give 5.
    out.row_count += a.rows();
    out.rows.push_back(std::move(row));
  }
  return out;
}

bool accepted_frozen_next_velocity_satisfied(
    const std::vector<FrozenNextVelocityConstraint>& constraints, const Eigen::VectorXd& dq,
    const Eigen::VectorXd& ddq, double dt) {
  for (const FrozenNextVelocityConstraint& c : constraints) {
    const Eigen::MatrixXd& a = c.coefficient_matrix;
    if (a.rows() == 0) continue;
    // The loops below index by the matrix's sizes, so a mismatch is reported as a violation before
    // anything is read.
    if (a.cols() != dq.size() || a.cols() != ddq.size() || c.affine_bias.size() != a.rows() ||
        c.lower_bounds.size() != a.rows() || c.upper_bounds.size() != a.rows()) {
      return false;
    }
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
      double s = 0.0;
      double t = 0.0;
      if (!reliable_row_dot(a, i, dq, s) || !reliable_row_dot(a, i, ddq, t)) return false;
      const double rate = t + c.affine_bias[i];
      double step = 0.0;
      if (!std::isfinite(rate) || !reliable_product(dt, rate, step)) return false;
      const double value = step + s;
      if (!std::isfinite(value)) return false;
      // Each side gets its own band, which grows with the larger of its bound and the value.
      const auto tol = [value](double bound) {
        return acceptance_band(std::max(std::abs(bound), std::abs(value)));
      };
      if (side_active(c.lower_bound_active, i) && value < c.lower_bounds[i] - tol(c.lower_bounds[i])) {
        return false;
      }
      if (side_active(c.upper_bound_active, i) && value > c.upper_bounds[i] + tol(c.upper_bounds[i])) {
        return false;
      }
    }
  }
  return true;
}

bool validate_frozen_next_velocity_records(AccelerationSolveRoad& road,
                                           const std::vector<FrozenNextVelocityConstraint>& records) {
  AccelerationConstraintFamilyValidation v =
      validate_acceleration_constraint_family(records, road.model.nv(), road.source_ids);
  if (v.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(v.status), std::move(v.message));
  }
  return true;
}

bool validate_frozen_next_velocity_rows(AccelerationSolveRoad& road) {
  return validate_frozen_next_velocity_records(road, road.options.frozen_next_velocity_constraints);
}

bool prepare_frozen_next_velocity_records(
    AccelerationSolveRoad& road, const std::vector<FrozenNextVelocityConstraint>& records,
    PreparedFrozenNextVelocityConstraints& prepared, RowFamilySlotIndex slot) {
  prepared = prepare_frozen_next_velocity_constraints(records, road.dq, road.dt);
  if (prepared.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(prepared.status),
                           std::move(prepared.message));
  }
  // The slot points into prepared, which must therefore outlive the slot's use. On failure the
  // slot keeps what it held.
  road.row_families[slot] = RowFamilySlot{&prepared.rows, prepared.row_count};
  return true;
}

bool prepare_frozen_next_velocity_rows(AccelerationSolveRoad& road) {
  const std::vector<FrozenNextVelocityConstraint>& list =
      road.options.frozen_next_velocity_constraints;
  // An empty list succeeds without touching the slot or road.kept.frozen.
  return list.empty() ||
         prepare_frozen_next_velocity_records(road, list, road.kept.frozen, kFrozenNextVelocitySlot);
}

}  // namespace soravel::detail
