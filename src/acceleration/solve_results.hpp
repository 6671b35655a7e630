// Result builders of the acceleration solve: the allocation diagnostics of an accepted step and the
// two forms of a failure result, which never carry an accepted motion.
#pragma once

#include <Eigen/Core>

#include <string>
#include <utility>
#include <vector>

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

// The storage of a result's motion vectors while a failure leaves them empty, kept by the solver
// so that the next solve (or the re-solve after a failed check) fills them without allocating.
struct FailedResultStorage {
  Eigen::VectorXd joint_accelerations, joint_velocities_next, q_solution, predicted_torques;
  std::vector<double> answer;  // a failed run's answer, which the words of its refusal read
};

// Empties the solution data of `result` in place (as move_failed_acceleration_result does); with
// `kept`, the motion vectors' storage goes there.
void clear_failed_acceleration_result(AccelerationSolverResult& result,
                                      FailedResultStorage* kept = nullptr);

// Gives `result` the values of a default-constructed result while the storage of its lists and
// message stays for the next solve to fill. The joint accelerations, next velocities and next
// configuration keep their storage and values (a successful solve overwrites them, a failure
// empties them); the predicted torques and the allocation diagnostics keep theirs only when
// keep_torques and keep_allocation say that this solve writes them. With `kept`, motion vectors
// a failure emptied take back the storage it set aside there, and torques this solve does not
// write leave theirs there.
void reset_acceleration_result(AccelerationSolverResult& result, bool keep_torques,
                               bool keep_allocation, FailedResultStorage* kept = nullptr);

// Diagnostics records of a result set aside before the result is reset, so that the next ones
// written take their storage: set_aside moves every record of `from` onto `spare`; next_record
// appends a record to `to`, the j-th spare one when there is one. After the last record,
// done_with_spare empties `spare` and keeps room for as many as `to` holds.
template <typename T>
void set_aside(std::vector<T>& from, std::vector<T>& spare) {
  for (T& record : from) {
    if (spare.size() == spare.capacity()) break;  // no room: not worth an allocation
    spare.push_back(std::move(record));
  }
  from.clear();
}
template <typename T>
T& next_record(std::vector<T>& to, std::vector<T>& spare, std::size_t j) {
  T& record = to.emplace_back();
  if (j < spare.size()) std::swap(record, spare[j]);
  return record;
}
template <typename T>
void done_with_spare(const std::vector<T>& to, std::vector<T>& spare) {
  spare.clear();
  spare.reserve(to.size());
}

// A fresh failure result carrying the velocity collision lift's fields of `lift` (the step is
// never reported certified).
AccelerationSolverResult make_failed_acceleration_result(SolverStatus status,
                                                         const std::string& message,
                                                         const AccelerationSolverResult& lift);

}  // namespace soravel::detail
