// The common row form of the acceleration solve: validation of the caller's affine and frozen
// next-velocity lists, the finite substitute for an inactive side, the stacking of a list of rows
// into one backend block and the test of an accepted acceleration against such a list.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "soravel/acceleration_records.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

struct HardRowBlock;
struct HardRowAssembly;

// The source_id values one solve has met so far, across every family. The names keep their
// storage when the registry is cleared for the next solve (a solve meets a few ids, searched in
// order).
class SourceIdRegistry {
 public:
  SourceIdRegistry() = default;
  SourceIdRegistry(std::initializer_list<std::string> ids) {
    for (const std::string& id : ids) insert(id);
  }
  // The second member is false when the id was met before.
  std::pair<const std::string*, bool> insert(const std::string& id) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (names_[i] == id) return {&names_[i], false};
    }
    if (count_ < names_.size()) {
      names_[count_].assign(id);
    } else {
      names_.push_back(id);
    }
    return {&names_[count_++], true};
  }
  std::size_t count(const std::string& id) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (names_[i] == id) return 1;
    }
    return 0;
  }
  void clear() { count_ = 0; }
  std::size_t size() const { return count_; }

 private:
  std::vector<std::string> names_;
  std::size_t count_ = 0;
};

struct AccelerationConstraintFamilyValidation {
  int status = 0;
  std::string message;
  std::int64_t row_count = 0;
};

// "duplicate acceleration constraint source_id '<id>'"
std::string duplicate_source_id_message(const std::string& source_id);

// Registers a non-empty, unseen source_id; otherwise writes the family's failure (status 1).
bool register_source_id(const std::string& label, const std::string& source_id,
                        SourceIdRegistry& registry, int& status, std::string& message);

AccelerationConstraintFamilyValidation validate_acceleration_constraint_family(
    const std::vector<AffineAccelerationConstraint>& constraints, Eigen::Index nv,
    SourceIdRegistry& registry);
AccelerationConstraintFamilyValidation validate_acceleration_constraint_family(
    const std::vector<FrozenNextVelocityConstraint>& constraints, Eigen::Index nv,
    SourceIdRegistry& registry);
// The affine list first; the frozen list only when it passed.
AccelerationConstraintFamilyValidation validate_acceleration_constraint_families(
    const std::vector<AffineAccelerationConstraint>& affine,
    const std::vector<FrozenNextVelocityConstraint>& frozen, Eigen::Index nv,
    SourceIdRegistry& registry);

// Largest finite row norm that still has a representable inactive side (max double / 1e10).
inline constexpr double kMaximumInactiveSideRowNorm = 1.7976931348623157e298;

// Stand-in distance of an inactive side of row `row`: 1e10 times the row's stable norm, 1e10 for
// a zero row. False when the norm is not finite or too large.
bool inactive_bound_magnitude(const Eigen::MatrixXd& coefficient_matrix, Eigen::Index row,
                              double& magnitude);
template <typename Record>
bool inactive_bound_magnitude(const Record& record, Eigen::Index row, double& magnitude) {
  return inactive_bound_magnitude(record.coefficient_matrix, row, magnitude);
}

inline bool side_active(const std::vector<bool>& flags, Eigen::Index row) {
  return flags.empty() || flags[static_cast<std::size_t>(row)];
}

// Every record's rows stacked in list order; inactive sides at bias -/+ the magnitude.
HardRowBlock make_row_family_block(const std::vector<AffineAccelerationConstraint>& rows,
                                   Eigen::Index nv, Eigen::Index total_rows);
// The same into an existing block (its storage is reused when the sizes match).
void fill_row_family_block(const std::vector<AffineAccelerationConstraint>& rows, Eigen::Index nv,
                           Eigen::Index total_rows, HardRowBlock& block);
// The same rows written straight into the assembly at its cursor (the stack is the same as
// appending the filled block). False, with the assembly unchanged, where the records do not fill
// total_rows rows or the rows do not fit.
bool append_row_family_rows(const std::vector<AffineAccelerationConstraint>& rows, Eigen::Index nv,
                            Eigen::Index total_rows, HardRowAssembly& assembly);

// The backend divides each hard row by its norm and accepts 1e-8 in those units, which on a row of
// large norm is looser than the acceptance of the answer. Each side of every row is pulled in by
// twice that tolerance (2e-8 |row|) where the interval is wider than four such pulls; equality and
// narrow rows keep their bounds.
void narrow_rows_to_backend_tolerance(HardRowBlock& block);
// The same for the sides of one row of norm row_norm.
void narrow_sides_to_backend_tolerance(double row_norm, double& lower, double& upper);

// Every active side holds within acceptance_band(max(|bound|, |value|)).
bool accepted_row_families_satisfied(const std::vector<AffineAccelerationConstraint>& rows,
                                     const Eigen::VectorXd& ddq);
bool accepted_row_family_satisfied(const AffineAccelerationConstraint& rows,
                                   const Eigen::VectorXd& ddq);
// The same test with the fixed tolerance 1e-7.
bool accepted_centroidal_momentum_rate_bounds_satisfied(
    const std::vector<AffineAccelerationConstraint>& rows, const Eigen::VectorXd& ddq);

}  // namespace soravel::detail
