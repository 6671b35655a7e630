/*
 * Turns the three joint lock lists of a solve into equality rows on the acceleration, one per
 * locked joint, and tests an answer against the same lists. Preparation validates the lists
 * through one shared flag array, counts the flags to size the matrix, then writes the rows, which
 * the block filler copies with equal lower and upper bounds. Acceptance does not read the prepared
 * rows: it works out the next velocity or displacement again from dq, ddq and dt. Products and
 * quotients that overflow, or vanish from non-zero factors, count as failures.
 */
#include "acceleration/lock_rows.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "acceleration/solver_options.hpp"

namespace soravel::detail {
namespace {

enum class LockKind { ZeroAcceleration, ZeroNextVelocity, FixedPosition };

struct LockList {
  const std::vector<int>* indices;
  const char* label;
  LockKind kind;
};

// This order is also the row order. The entries point into options, which must outlive them.
std::array<LockList, 3> lock_lists(const AccelerationSolveOptions& options) {
  return {{{&options.zero_acceleration_joint_indices, "zero_acceleration_joint_indices",
            LockKind::ZeroAcceleration},
           {&options.zero_next_velocity_joint_indices, "zero_next_velocity_joint_indices",
            LockKind::ZeroNextVelocity},
           {&options.fixed_current_position_joint_indices, "fixed_current_position_joint_indices",
            LockKind::FixedPosition}}};
}

// With v = 0.5 and dt = 0.01 the target is 0 for zero acceleration, -50 for zero next velocity and
// -100 for a fixed position.
bool lock_target(LockKind kind, double v, double dt, double& target) {
  if (!std::isfinite(v)) return false;
  // A joint at rest needs no acceleration under any kind, and has to be caught here because
  // reliable_quotient refuses a zero result.
  if (kind == LockKind::ZeroAcceleration || v == 0.0) {
    target = 0.0;
    return true;
  }
  if (kind == LockKind::ZeroNextVelocity) return reliable_quotient(-v, dt, target);
  double twice = 0.0;
  return reliable_product(-2.0, v, twice) && reliable_quotient(twice, dt, target);
}

}  // namespace

bool validate_acceleration_lock_indices(const std::vector<int>& indices, const char* label,
                                        std::int64_t nv, std::vector<bool>& taken, int& status,
                                        std::string& message) {
  if (static_cast<std::int64_t>(taken.size()) != nv) taken.assign(static_cast<std::size_t>(nv), false);
  for (auto it = indices.begin(); it != indices.end(); ++it) {
    const int index = *it;
    // The range test comes first because the index addresses taken below.
    if (index < 0 || index >= nv) {
      status = static_cast<int>(SolverStatus::INVALID_INPUT);
      message = std::string(label) + " contains out-of-range joint index";
      return false;
    }
    // The lists are short: a scan instead of a set keeps the solve from allocating.
    if (std::find(indices.begin(), it, index) != it) {
      status = static_cast<int>(SolverStatus::INVALID_INPUT);
      message = std::string(label) + " contains duplicate joint index";
      return false;
    }
    // Repeats within this list were caught above, so a flag already set belongs to an earlier
    // list.
    if (taken[static_cast<std::size_t>(index)]) {
      status = static_cast<int>(SolverStatus::INVALID_INPUT);
      message = "acceleration lock joint indices overlap across policies";
      return false;
    }
    taken[static_cast<std::size_t>(index)] = true;
  }
  return true;
}

PreparedAccelerationLocks prepare_acceleration_locks(const AccelerationSolveOptions& options,
                                                     const Eigen::VectorXd& dq, double dt) {
  PreparedAccelerationLocks out;
  prepare_acceleration_locks(out, options, dq, dt);
  return out;
}

// Invalid indices leave an empty matrix, but a target that cannot be represented leaves the rows
// written so far, so the status must be read before the rows.
void prepare_acceleration_locks(PreparedAccelerationLocks& out,
                                const AccelerationSolveOptions& options, const Eigen::VectorXd& dq,
                                double dt) {
  out.status = 0;
  out.message.clear();
  const Eigen::Index nv = dq.size();
  std::vector<bool>& taken = out.taken;
  taken.assign(static_cast<std::size_t>(nv), false);
  const auto lists = lock_lists(options);
  for (const LockList& list : lists) {
    if (!validate_acceleration_lock_indices(*list.indices, list.label, nv, taken, out.status,
                                            out.message)) {
      out.matrix.resize(0, 0);
      out.targets.resize(0);
      return;
    }
  }
  // Validation has ruled out repeats, so the set flags number as many as the indices of the three
  // lists together, and r below ends at k.
  const Eigen::Index k = static_cast<Eigen::Index>(std::count(taken.begin(), taken.end(), true));
  out.matrix.setZero(k, nv);
  out.targets.setZero(k);
  Eigen::Index r = 0;
  std::vector<int>& sorted = out.sorted;
  for (const LockList& list : lists) {
    // Sorted in a kept copy, as the options are const: lists {4, 1} and {2} with an empty third
    // give rows for joints 1, 4 and 2.
    sorted.assign(list.indices->begin(), list.indices->end());
    std::sort(sorted.begin(), sorted.end());
    for (const int i : sorted) {
      double target = 0.0;
      if (!lock_target(list.kind, dq[i], dt, target)) {
        out.status = static_cast<int>(SolverStatus::NUMERICAL_ERROR);
        out.message = "acceleration lock target cannot be represented finitely";
        return;
      }
      out.matrix(r, i) = 1.0;
      out.targets[r] = target;
      ++r;
    }
  }
}

HardRowBlock make_acceleration_lock_row_block(const PreparedAccelerationLocks& prepared,
                                              Eigen::Index nv) {
  HardRowBlock block;
  fill_acceleration_lock_row_block(prepared, nv, block);
  return block;
}

void fill_acceleration_lock_row_block(const PreparedAccelerationLocks& prepared, Eigen::Index nv,
                                      HardRowBlock& block) {
  block.softening.resize(0);
  block.row_labels.clear();
  // The 0 by 0 matrix of a failed validation ends here for a non-zero nv: no rows, but still nv
  // columns.
  if (prepared.matrix.cols() != nv) {
    block.matrix.resize(0, nv);
    block.bias.resize(0);
    block.lower.resize(0);
    block.upper.resize(0);
    return;
  }
  block.matrix = prepared.matrix;
  block.bias.setZero(prepared.matrix.rows());
  block.lower = prepared.targets;
  block.upper = prepared.targets;
}

bool accepted_acceleration_locks_satisfied(const AccelerationSolveOptions& options,
                                           const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                           double dt) {
  const Eigen::Index nv = std::min(dq.size(), ddq.size());
  for (const LockList& list : lock_lists(options)) {
    for (const int i : *list.indices) {
      if (i < 0 || i >= nv) return false;
      const double a = ddq[i];
      const double v = dq[i];
      switch (list.kind) {
        case LockKind::ZeroAcceleration:
          // Written as a negated comparison so that a NaN acceleration is refused too.
          if (!(std::abs(a) <= kAcceptanceBand)) return false;
          break;
        case LockKind::ZeroNextVelocity: {
          double step = 0.0;
          if (!reliable_product(dt, a, step)) return false;
          const double next = std::abs(v + step);
          if (!(std::isfinite(next) && next <= kAcceptanceBand)) return false;
          break;
        }
        case LockKind::FixedPosition: {
          const double h = 0.5 * dt;
          // Halving the smallest subnormal dt rounds to zero, which would silently drop the
          // acceleration's part of the displacement.
          if (dt != 0.0 && h == 0.0) return false;
          double d = 0.0;
          if (!reliable_product(h, a, d)) return false;
          // The displacement is dt times the mean velocity v + dt a / 2: v = 0.5, dt = 0.01 and a
          // = -100 give d = -0.5 and a mean of 0.
          const double mean = d + v;
          if (!std::isfinite(mean)) return false;
          double displacement = 0.0;
          if (!reliable_product(dt, mean, displacement)) return false;
          if (!(std::abs(displacement) <= kAcceptanceBand)) return false;
          break;
        }
      }
    }
  }
  return true;
}

}  // namespace soravel::detail
