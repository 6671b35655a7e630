// Joint locks of one acceleration step (zero acceleration, zero next velocity, current position
// kept) as equality rows on qdd, with the index validation and the test of the accepted answer.
//
// A fixed-current-position lock asks dt qd + dt^2 qdd / 2 = 0, so qdd = -2 qd / dt: the joint
// returns to its position at the end of the step but leaves it with the velocity -qd.
#pragma once

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "acceleration/prepared_records.hpp"
#include "detail/constraints/hard_row_assembly.hpp"
#include "soravel/acceleration_records.hpp"

namespace soravel::detail {

// Range, then duplicates within the list, then overlap with the lists validated before (`taken`,
// one flag per joint; made nv false flags when it has another size). Marks the list's indices.
bool validate_acceleration_lock_indices(const std::vector<int>& indices, const char* label,
                                        std::int64_t nv, std::vector<bool>& taken, int& status,
                                        std::string& message);

// Rows ordered by list (zero acceleration, zero next velocity, current position), then by index.
PreparedAccelerationLocks prepare_acceleration_locks(const AccelerationSolveOptions& options,
                                                     const Eigen::VectorXd& dq, double dt);
// The same into `out`, whose storage is reused.
void prepare_acceleration_locks(PreparedAccelerationLocks& out,
                                const AccelerationSolveOptions& options, const Eigen::VectorXd& dq,
                                double dt);

HardRowBlock make_acceleration_lock_row_block(const PreparedAccelerationLocks& prepared,
                                              Eigen::Index nv);
// The same rows written into block, reusing its storage.
void fill_acceleration_lock_row_block(const PreparedAccelerationLocks& prepared, Eigen::Index nv,
                                      HardRowBlock& block);

// Within the acceptance band (absolute) on qdd_i, on the next velocity and on the step's
// displacement.
bool accepted_acceleration_locks_satisfied(const AccelerationSolveOptions& options,
                                           const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                           double dt);

// Guarded arithmetic: a product is reliable when finite and, with both factors non-zero,
// non-zero; a quotient when finite and non-zero.
inline bool reliable_product(double a, double b, double& out) {
  out = a * b;
  return std::isfinite(out) && (a == 0.0 || b == 0.0 || out != 0.0);
}
inline bool reliable_quotient(double a, double b, double& out) {
  out = a / b;
  return std::isfinite(out) && out != 0.0;
}

}  // namespace soravel::detail
