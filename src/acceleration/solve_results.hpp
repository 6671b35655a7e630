// Result builders of the acceleration solve: the allocation diagnostics of an accepted step and the
// two forms of a failure result, which never carry an accepted motion.
#pragma once

#include <Eigen/Core>

#include <string>

#include "soravel/acceleration_records.hpp"

namespace soravel::detail {

struct PreparedAccelerationAllocationTransform;

// Fills the metric, the reference, sqrt(metric) (ddq - reference) and half its squared norm;
// false (and nothing written) when one of them is not finite.
bool fill_allocation_diagnostics(AccelerationAllocationDiagnostics& diagnostics,
                                 const PreparedAccelerationAllocationTransform& allocation,
                                 const Eigen::VectorXd& ddq);

// Empties the solution data of `result` (accelerations, next state, torques, effort saturation,
// allocation diagnostics) and moves what remains into `out`.
void move_failed_acceleration_result(AccelerationSolverResult& out,
                                     AccelerationSolverResult& result);

// Empties the solution data of `result` in place (as move_failed_acceleration_result does).
void clear_failed_acceleration_result(AccelerationSolverResult& result);

// Gives `result` the values of a default-constructed result while the storage of its lists and
// message stays for the next solve to fill. The joint accelerations, next velocities and next
// configuration keep their storage and values (a successful solve overwrites them, a failure
// empties them); the predicted torques and the allocation diagnostics keep theirs only when
// keep_torques and keep_allocation say that this solve writes them.
void reset_acceleration_result(AccelerationSolverResult& result, bool keep_torques,
                               bool keep_allocation);

// A fresh failure result carrying the velocity collision lift's fields of `lift` (the step is
// never reported certified).
AccelerationSolverResult make_failed_acceleration_result(SolverStatus status,
                                                         const std::string& message,
                                                         const AccelerationSolverResult& lift);

}  // namespace soravel::detail
