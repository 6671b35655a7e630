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

// A fresh failure result carrying the velocity collision lift's fields of `lift` (the step is
// never reported certified).
AccelerationSolverResult make_failed_acceleration_result(SolverStatus status,
                                                         const std::string& message,
                                                         const AccelerationSolverResult& lift);

}  // namespace soravel::detail
