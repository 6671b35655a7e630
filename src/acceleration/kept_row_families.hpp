// The lock, contact and task-bound families of the acceleration solve with the storage they keep
// between solves (so that a steady loop allocates nothing); a solve's road works in them.
#pragma once

#include <Eigen/Core>

#include <string>
#include <vector>

#include "acceleration/prepared_records.hpp"
#include "detail/constraints/affine_rows.hpp"

namespace soravel::detail {

struct PreparedTaskAccelerationBounds {
  int status = 0;
  std::string message;
  Eigen::Index row_count = 0;
};

struct LockRowFamily {
  PreparedAccelerationLocks prepared;  // no rows unless a lock list is non-empty
  bool present = false;                // the solve has a lock list
};

struct TaskBoundRowFamily {
  PreparedTaskAccelerationBounds prepared;
  std::vector<AffineAccelerationConstraint> rows;  // one record per bounds entry
};

struct KeptRowFamilies {
  LockRowFamily locks;
  PreparedContactFamily contacts;
  TaskBoundRowFamily task_bounds;

  // Fresh for the next solve, but for the storage kept between solves (a member added here is
  // reset here or kept).
  void restart() {
    locks.present = false;
    task_bounds.prepared.status = 0;
    task_bounds.prepared.message.clear();
    task_bounds.prepared.row_count = 0;
  }
};

}  // namespace soravel::detail
