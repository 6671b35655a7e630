// This folder owns the constraint families of the acceleration level and their shared machinery:
// the common row form (affine_rows), state-box shaping and the linearized state box, hard-row
// assembly, the scalar geometric framework with its path check and family loop, and the tight
// point, fixed frame pose, relative pose, support polygon, CoM support polygon, capture point and
// ZMP rows. It calls the public headers, the rigid-body layer and the backend's feasibility check;
// never src/acceleration or the collision constraint.
//
#include "detail/constraints/affine_rows.hpp"

#include <algorithm>
#include <cmath>

#include "acceleration/solver_options.hpp"
#include "detail/constraints/hard_row_assembly.hpp"

namespace soravel::detail {

namespace {

// Strings once, so that a validation builds no label.
const std::string kAffineLabel = "affine acceleration constraint";
const std::string kFrozenLabel = "frozen next-velocity constraint";

// Callable that writes the status and message and returns false, so a check can fail in one
// statement. It holds references only, so it must not outlive the record or the result. Each
// suffix begins with the closing quote: id "a" with "' bias must match matrix rows" reads "affine
// acceleration constraint 'a' bias must match matrix rows".
struct Failure {
  AccelerationConstraintFamilyValidation& out;
  const std::string& label;
  const std::string& source_id;
  bool operator()(int status, const char* suffix) const {
    out.status = status;
    out.message = label + " '" + source_id + suffix;
    return false;
  }
};

// The checks both lists share (layout, sizes, finiteness), then the row checks; `shifted_checks`
// adds the shifted-bound and inactive-side checks the acceleration rows need.
template <typename Record>
bool validate_record(const Record& c, Eigen::Index nv, const std::string& label,
                     bool shifted_checks, SourceIdRegistry& registry,
                     AccelerationConstraintFamilyValidation& out) {
  // The id enters the registry before the other checks run, so a record that fails later still
  // leaves its id there. Validating the same list again needs a cleared registry.
  if (!register_source_id(label, c.source_id, registry, out.status, out.message)) return false;
  const Failure fail{out, label, c.source_id};
  const Eigen::Index rows = c.coefficient_matrix.rows();
  if (rows == 0) return fail(1, "' must contain at least one row");
  if (c.coefficient_matrix.cols() != nv) return fail(3, "' matrix must have nv columns");
  if (c.affine_bias.size() != rows) return fail(3, "' bias must match matrix rows");
  if (c.lower_bounds.size() != rows || c.upper_bounds.size() != rows) {
    return fail(5, "' bounds must match matrix rows");
  }
  // An empty flag list means that every row is active. A non-empty one needs one entry per row,
  // since side_active indexes it without a range check.
  const auto flags_fit = [rows](const std::vector<bool>& f) {
    return f.empty() || static_cast<Eigen::Index>(f.size()) == rows;
  };
  if (!flags_fit(c.lower_bound_active) || !flags_fit(c.upper_bound_active)) {
    return fail(3, "' active-side flags must match matrix rows");
  }
  // Bounds of inactive sides must be finite too: an open side is expressed by its flag, not by an
  // infinite bound.
  if (!c.coefficient_matrix.allFinite() || !c.affine_bias.allFinite() ||
      !c.lower_bounds.allFinite() || !c.upper_bounds.allFinite()) {
    return fail(6, "' must contain only finite values");
  }
  for (Eigen::Index i = 0; i < rows; ++i) {
    const bool lo = side_active(c.lower_bound_active, i);
    const bool hi = side_active(c.upper_bound_active, i);
    const double b = c.affine_bias[i];
    // The order matters only where both sides are active; an inactive side's stored number is
    // never used as a bound. Equal bounds pass and form an equality row.
    if (lo && hi && c.lower_bounds[i] > c.upper_bounds[i]) {
      return fail(1, "' lower bound exceeds upper bound");
    }
    // Finite operands can still overflow in the difference: 1.5e308 - (-1.5e308) is infinite.
    // append_row_family_rows stores exactly these bound-minus-bias values.
    if (shifted_checks && ((lo && !std::isfinite(c.lower_bounds[i] - b)) ||
                           (hi && !std::isfinite(c.upper_bounds[i] - b)))) {
      return fail(1, "' shifted bound is not finite");
    }
    // The message is composed here because it carries the row index, while Failure takes a fixed
    // suffix.
    if (!lo && !hi) {
      out.status = 1;
      out.message = label + " '" + c.source_id + "' row " + std::to_string(i) +
                    " has no active bound side";
      return false;
    }
    // row_bounds later puts an inactive side at b - m or b + m, so that sum must be finite here.
    // The norm limit applies to every row, including rows with both sides active.
    if (shifted_checks) {
      double m = 0.0;
      if (!inactive_bound_magnitude(c.coefficient_matrix, i, m) ||
          (!lo && !std::isfinite(b - m)) || (!hi && !std::isfinite(b + m))) {
        return fail(1, "' inactive side cannot be represented in the finite backend range");
      }
    }
  }
  // Rows are counted only once the whole record has passed.
  out.row_count += rows;
  return true;
}

template <typename Record>
AccelerationConstraintFamilyValidation validate_list(const std::vector<Record>& list,
                                                     Eigen::Index nv, const std::string& label,
                                                     bool shifted_checks,
                                                     SourceIdRegistry& registry) {
  AccelerationConstraintFamilyValidation out;
  for (const Record& c : list) {
    if (!validate_record(c, nv, label, shifted_checks, registry, out)) {
      // Earlier records have already added their rows. If a 3-row record passes and the next one
      // fails, the count goes back from 3 to 0, and the failing record's status and message are
      // kept.
      out.row_count = 0;
      return out;
    }
  }
  return out;
}

double side_tolerance(double bound, double value) {
  return acceptance_band(std::max(std::abs(bound), std::abs(value)));
}

// Shared by the two acceptance tests; tolerance < 0 selects the relative rule.
bool record_satisfied(const AffineAccelerationConstraint& c, const Eigen::VectorXd& ddq,
                      double fixed_tolerance) {
  // A size mismatch counts as not satisfied and is caught before the products below. The flag
  // lists are not checked again; their length must already fit the rows.
  const Eigen::Index rows = c.coefficient_matrix.rows();
  if (c.coefficient_matrix.cols() != ddq.size() || c.affine_bias.size() != rows ||
      c.lower_bounds.size() != rows || c.upper_bounds.size() != rows) {
    return false;
  }
  bool ok = true;
  for (Eigen::Index i = 0; i < rows; ++i) {
    const double value = c.coefficient_matrix.row(i).dot(ddq) + c.affine_bias[i];
    // Without this test a NaN would pass, because both comparisons below are false for it.
    if (!std::isfinite(value)) return false;
    if (side_active(c.lower_bound_active, i)) {
      const double lo = c.lower_bounds[i];
      // With the fixed tolerance 1e-7 and a lower bound of 2, a value of 1.99999995 passes, since
      // the limit is 1.9999999.
      const double tol = fixed_tolerance >= 0.0 ? fixed_tolerance : side_tolerance(lo, value);
      if (value < lo - tol) ok = false;
    }
    if (side_active(c.upper_bound_active, i)) {
      const double hi = c.upper_bounds[i];
      const double tol = fixed_tolerance >= 0.0 ? fixed_tolerance : side_tolerance(hi, value);
      if (value > hi + tol) ok = false;
    }
  }
  return ok;
}

}  // namespace

std::string duplicate_source_id_message(const std::string& source_id) {
  return "duplicate acceleration constraint source_id '" + source_id + "'";
}

bool register_source_id(const std::string& label, const std::string& source_id,
                        SourceIdRegistry& registry, int& status, std::string& message) {
  // Tested before the insertion, so an empty id never enters the registry. On success status and
  // message are left as they were.
  if (source_id.empty()) {
    status = 1;
    message = label + " source_id must not be empty";
    return false;
  }
  // The insertion is also the lookup. The message names no family label, since the earlier holder
  // of the id may belong to another family.
  if (!registry.insert(source_id).second) {
    status = 1;
    message = duplicate_source_id_message(source_id);
    return false;
  }
  return true;
}

AccelerationConstraintFamilyValidation validate_acceleration_constraint_family(
    const std::vector<AffineAccelerationConstraint>& constraints, Eigen::Index nv,
    SourceIdRegistry& registry) {
  return validate_list(constraints, nv, kAffineLabel, true, registry);
}

AccelerationConstraintFamilyValidation validate_acceleration_constraint_family(
    const std::vector<FrozenNextVelocityConstraint>& constraints, Eigen::Index nv,
    SourceIdRegistry& registry) {
  // The shifted-bound and inactive-side checks of frozen rows belong to their transformed rows.
  return validate_list(constraints, nv, kFrozenLabel, false, registry);
}

AccelerationConstraintFamilyValidation validate_acceleration_constraint_families(
    const std::vector<AffineAccelerationConstraint>& affine,
    const std::vector<FrozenNextVelocityConstraint>& frozen, Eigen::Index nv,
    SourceIdRegistry& registry) {
  // Both calls share one registry, so a frozen record that reuses an affine record's id fails as a
  // duplicate. Passing lists of 4 and 2 rows give a count of 6.
  AccelerationConstraintFamilyValidation out =
      validate_acceleration_constraint_family(affine, nv, registry);
  if (out.status != 0) return out;
  const AccelerationConstraintFamilyValidation second =
      validate_acceleration_constraint_family(frozen, nv, registry);
  if (second.status != 0) return second;
  out.row_count += second.row_count;
  return out;
}

bool inactive_bound_magnitude(const Eigen::MatrixXd& coefficient_matrix, Eigen::Index row,
                              double& magnitude) {
  // stableNorm scales the entries before squaring them, so an entry such as 1e200 does not
  // overflow. On false, magnitude keeps the caller's value.
  const double n = coefficient_matrix.row(row).stableNorm();
  if (!std::isfinite(n)) return false;
  if (n > 0.0) {
    if (n > kMaximumInactiveSideRowNorm) return false;
    // Since |a . ddq| <= |a| |ddq|, a side this far from the bias cannot bind while |ddq| stays
    // below kFiniteBackendBound.
    magnitude = kFiniteBackendBound * n;
  } else {
    // A zero row's value is its bias whatever ddq is; scaling by its norm would collapse the
    // substitute side onto the bias.
    magnitude = kFiniteBackendBound;
  }
  return true;
}

namespace {

// A row's bounds on its value; an inactive side stands a finite distance beyond the bias.
void row_bounds(const AffineAccelerationConstraint& c, Eigen::Index i, double& lower,
                double& upper) {
  const double b = c.affine_bias[i];
  // This default stands if the magnitude call below fails, since its result is not read. Rows that
  // passed the affine validation do not get there.
  double m = kFiniteBackendBound;
  const bool lo = side_active(c.lower_bound_active, i);
  const bool hi = side_active(c.upper_bound_active, i);
  if (!lo || !hi) inactive_bound_magnitude(c.coefficient_matrix, i, m);
  // Example: row [3 4] has norm 5, so with bias 1, an inactive lower side and an active upper
  // bound 2, the bounds are 1 - 5e10 and 2.
  lower = lo ? c.lower_bounds[i] : b - m;
  upper = hi ? c.upper_bounds[i] : b + m;
}

}  // namespace

// The block keeps the bias apart and its bounds limit the full value A ddq + b, whereas
// append_row_family_rows folds the bias into the bounds. total_rows must be the sum of the
// records' rows.
void fill_row_family_block(const std::vector<AffineAccelerationConstraint>& rows, Eigen::Index nv,
                           Eigen::Index total_rows, HardRowBlock& block) {
  block.matrix.resize(total_rows, nv);
  block.bias.resize(total_rows);
  block.lower.resize(total_rows);
  block.upper.resize(total_rows);
  block.softening.resize(0);
  block.row_labels.clear();
  Eigen::Index offset = 0;
  for (const AffineAccelerationConstraint& c : rows) {
    const Eigen::Index k = c.coefficient_matrix.rows();
    // Validation guarantees the layout; a record that does not fit ends the copy.
    if (offset + k > total_rows || c.coefficient_matrix.cols() != nv) break;
    block.matrix.middleRows(offset, k) = c.coefficient_matrix;
    block.bias.segment(offset, k) = c.affine_bias;
    for (Eigen::Index i = 0; i < k; ++i) {
      row_bounds(c, i, block.lower[offset + i], block.upper[offset + i]);
    }
    offset += k;
  }
  if (offset != total_rows) {
    // Rows the records do not fill: a block the assembly refuses (its bias misses rows).
    block.bias.resize(0);
  }
}

bool append_row_family_rows(const std::vector<AffineAccelerationConstraint>& rows, Eigen::Index nv,
                            Eigen::Index total_rows, HardRowAssembly& assembly) {
  // A dry run over the sizes comes before open_rows, so that a list that does not fit is refused
  // while the assembly is still untouched.
  Eigen::Index offset = 0;
  for (const AffineAccelerationConstraint& c : rows) {
    const Eigen::Index k = c.coefficient_matrix.rows();
    if (offset + k > total_rows || c.coefficient_matrix.cols() != nv) break;
    offset += k;
  }
  if (offset != total_rows || assembly.cols != nv) return false;
  if (total_rows == 0) return true;
  const std::int64_t first = assembly.open_rows(total_rows);
  // A negative index means that the assembly did not open the rows.
  if (first < 0) return false;
  offset = first;
  for (const AffineAccelerationConstraint& c : rows) {
    const Eigen::Index k = c.coefficient_matrix.rows();
    if (offset - first + k > total_rows) break;
    assembly.matrix.middleRows(offset, k) = c.coefficient_matrix;
    for (Eigen::Index i = 0; i < k; ++i) {
      double lower = 0.0, upper = 0.0;
      row_bounds(c, i, lower, upper);
      const double b = c.affine_bias[i];
      // The assembly has bounds on A ddq alone, so the bias moves across: bounds [-1, 3] with bias
      // 0.5 become [-1.5, 2.5].
      assembly.lower[offset + i] = lower - b;
      assembly.upper[offset + i] = upper - b;
    }
    offset += k;
  }
  return true;
}

// The bias is not needed: the pull depends only on the row's norm and the interval's width, and
// shifting both bounds changes neither. A block whose bound sizes do not match its rows is left as
// it is.
void narrow_rows_to_backend_tolerance(HardRowBlock& block) {
  if (block.lower.size() != block.matrix.rows() || block.upper.size() != block.matrix.rows()) {
    return;
  }
  for (Eigen::Index i = 0; i < block.matrix.rows(); ++i) {
    narrow_sides_to_backend_tolerance(block.matrix.row(i).stableNorm(), block.lower[i],
                                      block.upper[i]);
  }
}

void narrow_sides_to_backend_tolerance(double row_norm, double& lower, double& upper) {
  // For a row of norm 100 the pull is 2e-6, so [0, 1] becomes [2e-6, 0.999998], while an interval
  // of width 8e-6 or less stays as it is.
  const double pull = 2e-8 * row_norm;
  // Taking two pulls from a width above four leaves more than half of it, so the sides cannot
  // cross. A non-finite norm changes nothing.
  if (std::isfinite(pull) && upper - lower > 4.0 * pull) {
    lower += pull;
    upper -= pull;
  }
}

HardRowBlock make_row_family_block(const std::vector<AffineAccelerationConstraint>& rows,
                                   Eigen::Index nv, Eigen::Index total_rows) {
  HardRowBlock block;
  fill_row_family_block(rows, nv, total_rows, block);
  return block;
}

bool accepted_row_family_satisfied(const AffineAccelerationConstraint& rows,
                                   const Eigen::VectorXd& ddq) {
  // The negative tolerance selects the relative rule, where the band follows the larger of |bound|
  // and |value|.
  return record_satisfied(rows, ddq, -1.0);
}

bool accepted_row_families_satisfied(const std::vector<AffineAccelerationConstraint>& rows,
                                     const Eigen::VectorXd& ddq) {
  // An empty list is satisfied. A record whose column count differs from the size of ddq is not.
  for (const AffineAccelerationConstraint& c : rows) {
    if (!record_satisfied(c, ddq, -1.0)) return false;
  }
  return true;
}

bool accepted_centroidal_momentum_rate_bounds_satisfied(
    const std::vector<AffineAccelerationConstraint>& rows, const Eigen::VectorXd& ddq) {
  for (const AffineAccelerationConstraint& c : rows) {
    // The tolerance is absolute here: a bound of 1000 gets the same 1e-7 as a bound of 1.
    if (!record_satisfied(c, ddq, 1e-7)) return false;
  }
  return true;
}

}  // namespace soravel::detail
