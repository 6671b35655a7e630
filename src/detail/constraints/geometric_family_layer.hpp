// The family layer every one-at-a-time geometric family of the acceleration solve shares (tight
// point, tight frame pose, torso pose bound, relative pose, CoM support polygon): each entry's
// source_id checked against the solve's registry, then the entry prepared, the first failure
// ending the family.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "detail/constraints/scalar_geometric_constraint.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

// Entry j gives rows[j] and prepared[j].
template <typename Prepared>
struct PreparedGeometricFamily {
  int status = 0;
  std::string message;
  std::vector<AffineAccelerationConstraint> rows;
  std::vector<Prepared> prepared;
  std::int64_t row_count = 0;
};

// prepare(entry) -> PreparationResult<Prepared>; rows_of(prepared) -> its row block. The registry
// keeps every identifier inserted before a failure, the failing entry's own included.
template <typename Prepared, typename Entry, typename Prepare, typename RowsOf>
PreparedGeometricFamily<Prepared> prepare_geometric_family(const std::vector<Entry>& constraints,
                                                           const char* label,
                                                           SourceIdRegistry& registry,
                                                           Prepare&& prepare, RowsOf&& rows_of) {
  PreparedGeometricFamily<Prepared> family;
  family.rows.reserve(constraints.size());
  family.prepared.reserve(constraints.size());
  for (const Entry& entry : constraints) {
    if (!register_source_id(label, entry.source_id, registry, family.status, family.message)) {
      return family;
    }
    PreparationResult<Prepared> r = prepare(entry);
    if (r.status != 0) {
      family.status = r.status;
      family.message = std::move(r.message);
      return family;
    }
    // A success without its record cannot be stacked or re-validated.
    if (!r.prepared) {
      family.status = static_cast<int>(SolverStatus::NUMERICAL_ERROR);
      family.message = std::string(label) + " '" + entry.source_id +
                       "' preparation reported success without a prepared constraint";
      return family;
    }
    const AffineAccelerationConstraint& rows = rows_of(*r.prepared);
    family.row_count += rows.coefficient_matrix.rows();
    family.rows.push_back(rows);
    family.prepared.push_back(std::move(*r.prepared));
  }
  return family;
}

}  // namespace soravel::detail
