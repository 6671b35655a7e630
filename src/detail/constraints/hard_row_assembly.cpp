/*
 * Stacks hard rows lower <= C x <= upper into one fixed-size set, folding each block's bias into
 * its bounds, and uses such a stack to decide whether one joint acceleration can brake several
 * rows together. Rows enter as a finished block or through a range the caller opens and writes;
 * both move the same cursor, so the order of calls is the order of rows. Storage is prepared only
 * when the first rows arrive. The braking check fills a stack kept per thread, tries the caller's
 * candidate, and runs the feasibility solve only if that does not settle it.
 */
#include "detail/constraints/hard_row_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/feasibility.hpp"
#include "soravel/backend.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

// With zero rows the storage counts as ready at once, because no append or open_rows would ever
// prepare it. The matrix still gets its column count, which is_consistent() compares with cols;
// max() keeps a negative count away from Eigen.
HardRowAssembly::HardRowAssembly(int cols_in, std::int64_t rows_in, bool labels)
    : cols(cols_in),
      rows(rows_in),
      filled(0),
      matrix(0, std::max(cols_in, 0)),
      has_row_labels(labels),
      storage_ready(cols_in >= 0 && rows_in == 0) {}

void HardRowAssembly::restart(std::int64_t cols_in, std::int64_t rows_in,
                              std::int64_t capacity_rows) {
  cols = cols_in;
  rows = rows_in;
  filled = 0;
  has_row_labels = false;
  row_labels.clear();
  keeps_storage = true;
  storage_ready = false;
  // A negative size stays recorded, so append() and open_rows() refuse every later call and
  // is_consistent() is false.
  if (cols < 0 || rows < 0) return;
  // The vectors are sized together with the matrix, so its row count speaks for all four. With 12
  // rows kept, a request for 8 allocates nothing; a request for 15 with capacity 20 allocates 20.
  // resize() drops the old contents, harmless here as the cursor is back at 0.
  if (matrix.cols() != cols || matrix.rows() < rows) {
    const std::int64_t kept = std::max(rows, capacity_rows);
    matrix.resize(kept, cols);
    lower.resize(kept);
    upper.resize(kept);
    softening.resize(kept);
  }
}

bool HardRowAssembly::is_consistent() const {
  if (cols < 0 || rows < 0 || filled < 0 || filled > rows || !storage_ready) return false;
  const auto fits = [this](Eigen::Index size) {
    // Kept storage may be larger than the stack; otherwise the sizes must agree exactly.
    return keeps_storage ? size >= rows : size == rows;
  };
  if (!fits(matrix.rows()) || matrix.cols() != cols) return false;
  if (!fits(lower.size()) || lower.size() != matrix.rows() || upper.size() != matrix.rows() ||
      softening.size() != matrix.rows()) {
    return false;
  }
  return has_row_labels ? static_cast<std::int64_t>(row_labels.size()) == rows
                        : row_labels.empty();
}

void HardRowAssembly::make_storage_ready() {
  if (storage_ready && (keeps_storage || matrix.rows() == rows)) return;
  // Coefficients and bounds still hold an earlier stack's values in this branch, so every opened
  // row must be written before the stack is read. Softening is reset to 1 because writers of
  // opened rows leave it alone.
  if (keeps_storage) {
    // restart() sized the storage; only the rows in use are reset.
    softening.head(rows).setOnes();
  } else {
    // Until written, a row reads 0 <= 0 x <= 0, which holds for every x.
    matrix.setZero(rows, cols);
    lower.setZero(rows);
    upper.setZero(rows);
    softening.setOnes(rows);
    if (has_row_labels) row_labels.assign(static_cast<std::size_t>(rows), {});
  }
  storage_ready = true;
}

// The cursor moves before the caller has written anything, so a full, consistent assembly does not
// prove that its rows were filled. With rows = 7 and filled = 3, k = 4 returns 3 and fills the
// stack, while k = 5 returns -1.
std::int64_t HardRowAssembly::open_rows(std::int64_t k) {
  if (cols < 0 || rows < 0 || k < 0 || filled < 0 || filled + k > rows) return -1;
  if (k > 0) make_storage_ready();
  const std::int64_t first = filled;
  filled += k;
  return first;
}

bool HardRowAssembly::append(HardRowBlock& block) {
  const std::int64_t k = block.matrix.rows();
  // Every shape is tested before the first write, which is what leaves the assembly unchanged on
  // failure. Labels of a block are checked even where the assembly keeps none and drops them.
  if (cols < 0 || rows < 0 || block.matrix.cols() != cols || block.bias.size() != k ||
      block.lower.size() != k || block.upper.size() != k ||
      (block.softening.size() != 0 && block.softening.size() != k) ||
      (!block.row_labels.empty() && static_cast<std::int64_t>(block.row_labels.size()) != k) ||
      filled < 0 || filled + k > rows) {
    return false;
  }
  if (k == 0) return true;
  // Kept storage is excluded because the move would replace the larger buffer with one of exactly
  // k rows. After this path the caller must not count on the block's matrix, softening or labels.
  if (filled == 0 && k == rows && !keeps_storage) {
    // One block fills the assembly: take its storage.
    matrix = std::move(block.matrix);
    // lower <= C x + bias becomes lower - bias <= C x: a lower bound of 1 with bias 3 is stacked
    // as -2.
    lower = block.lower - block.bias;
    upper = block.upper - block.bias;
    if (block.softening.size() == k) {
      softening = std::move(block.softening);
    } else {
      softening.setOnes(rows);
    }
    if (has_row_labels) {
      if (block.row_labels.empty()) {
        // One empty list per row keeps the label count that is_consistent() demands.
        row_labels.assign(static_cast<std::size_t>(rows), {});
      } else {
        row_labels = std::move(block.row_labels);
      }
    }
    storage_ready = true;
    filled = rows;
    return true;
  }
  // Must come before the writes below, since it may allocate and clear the storage. Rows whose
  // block brings no softening or labels keep the defaults set here.
  make_storage_ready();
  matrix.middleRows(filled, k) = block.matrix;
  lower.segment(filled, k) = block.lower - block.bias;
  upper.segment(filled, k) = block.upper - block.bias;
  if (block.softening.size() == k) softening.segment(filled, k) = block.softening;
  if (has_row_labels && !block.row_labels.empty()) {
    std::copy(block.row_labels.begin(), block.row_labels.end(),
              row_labels.begin() + static_cast<std::ptrdiff_t>(filled));
  }
  filled += k;
  return true;
}

bool append_affine_constraint_rows(HardRowAssembly* assembly,
                                   const AffineAccelerationConstraint& constraint) {
  if (assembly == nullptr) return false;
  const Eigen::Index n = constraint.coefficient_matrix.rows();
  const auto flags_fit = [n](const std::vector<bool>& flags) {
    return flags.empty() || static_cast<Eigen::Index>(flags.size()) == n;
  };
  if (!flags_fit(constraint.lower_bound_active) || !flags_fit(constraint.upper_bound_active) ||
      constraint.affine_bias.size() != n || constraint.lower_bounds.size() != n ||
      constraint.upper_bounds.size() != n) {
    return false;
  }
  // The block is a copy, so append() may move from it without touching the constraint.
  HardRowBlock block;
  block.matrix = constraint.coefficient_matrix;
  block.bias = constraint.affine_bias;
  block.lower = constraint.lower_bounds;
  block.upper = constraint.upper_bounds;
  for (Eigen::Index i = 0; i < n; ++i) {
    const bool lower_active =
        constraint.lower_bound_active.empty() || constraint.lower_bound_active[i];
    const bool upper_active =
        constraint.upper_bound_active.empty() || constraint.upper_bound_active[i];
    if (lower_active && upper_active) continue;
    // stableNorm guards the squares of large entries against overflow.
    const double g = std::max(1.0, constraint.coefficient_matrix.row(i).stableNorm()) *
                     kFiniteBackendBound;
    if (!lower_active) block.lower(i) = block.bias(i) - g;
    if (!upper_active) block.upper(i) = block.bias(i) + g;
  }
  return assembly->append(block);
}

namespace {

// The kept storage of the thread's witness checks: rows of a family change in count from solve
// to solve (edges come in range and go), so the stack keeps the most rows met.
struct WitnessScratch {
  std::vector<char> seen;
  HardRowAssembly assembly;
  Eigen::MatrixXd target_rows;  // the witness rows, m of them at the top
  Eigen::VectorXd point;
};

// One scratch per thread needs no lock. Its contents outlive the call, so each check must reset or
// overwrite what it reads.
WitnessScratch& thread_witness_scratch() {
  thread_local WitnessScratch scratch;
  return scratch;
}

// The bounds an affine row puts in a stack (lower - bias, upper - bias), an inactive side at
// bias -+ g (g from coefficients, the row's own) as append_affine_constraint_rows puts it. The
// row is taken as the block it is: the norm's rounding follows where its first entry lies.
template <typename Row>
void stacked_affine_bounds(const Row& coefficients, double bias,
                           double lower, double upper, bool lower_active, bool upper_active,
                           double& lower_out, double& upper_out) {
  if (!lower_active || !upper_active) {
    const double g = std::max(1.0, coefficients.stableNorm()) * kFiniteBackendBound;
    if (!lower_active) lower = bias - g;
    if (!upper_active) upper = bias + g;
  }
  // An inactive side is not shortened to -+g: adding and then subtracting the bias rounds as it
  // does through append().
  lower_out = lower - bias;
  upper_out = upper - bias;
}

// max_hard_row_violation over the assembly's stacked rows.
double stacked_violation(const HardRowAssembly& assembly, const Eigen::VectorXd& x) {
  // The stacked views stop at the first `rows` rows; kept rows below them are leftovers and must
  // not be measured.
  return max_hard_row_violation(assembly.stacked_matrix(), assembly.stacked_lower(),
                                assembly.stacked_upper(), x);
}

}  // namespace

BrakingWitnessResult validate_common_acceleration_braking_witness(
    const AffineAccelerationConstraint& rows, const Eigen::VectorXd& box_lower,
    const Eigen::VectorXd& box_upper, const std::vector<AccelerationBrakingWitnessRow>& witness,
    const std::string& label, const Eigen::VectorXd* candidate) {
  BrakingWitnessResult out;
  // Without witness rows nothing is checked, not even the shapes or the family's rows against the
  // box.
  if (witness.empty()) return out;
  const auto fail = [&](SolverStatus status, const char* text) {
    out.status = static_cast<int>(status);
    out.message = label + text;
    return out;
  };
  const Eigen::Index nv = rows.coefficient_matrix.cols();
  const Eigen::Index n = rows.coefficient_matrix.rows();
  const auto flags_fit = [n](const std::vector<bool>& flags) {
    return flags.empty() || static_cast<Eigen::Index>(flags.size()) == n;
  };
  // Bounds of inactive sides must be finite as well, although they are replaced further down.
  if (nv < 1 || n < 1 || rows.affine_bias.size() != n || rows.lower_bounds.size() != n ||
      rows.upper_bounds.size() != n || !rows.coefficient_matrix.allFinite() ||
      !rows.affine_bias.allFinite() || !rows.lower_bounds.allFinite() ||
      !rows.upper_bounds.allFinite() || box_lower.size() != nv || box_upper.size() != nv ||
      !box_lower.allFinite() || !box_upper.allFinite() || (box_lower.array() > box_upper.array()).any() ||
      label.empty()) {
    return fail(SolverStatus::INVALID_INPUT, " common braking witness inputs are invalid");
  }
  WitnessScratch& scratch = thread_witness_scratch();
  std::vector<char>& seen = scratch.seen;
  seen.assign(static_cast<std::size_t>(n), 0);
  // Refusing a repeated row bounds m by n, which the capacity below relies on, and also means no
  // row can be asked to brake on both sides.
  for (const AccelerationBrakingWitnessRow& w : witness) {
    if (w.row < 0 || w.row >= n || seen[static_cast<std::size_t>(w.row)] ||
        !std::isfinite(w.braking_acceleration) || w.braking_acceleration <= 0.0) {
      return fail(SolverStatus::INVALID_INPUT, " common braking witness rows are invalid");
    }
    seen[static_cast<std::size_t>(w.row)] = 1;
  }
  if (!flags_fit(rows.lower_bound_active) || !flags_fit(rows.upper_bound_active)) {
    return fail(SolverStatus::SHAPE_MISMATCH, " common braking witness assembly failed");
  }

  // The stack: the joint box, the family's rows, and each witness row's braking side.
  const Eigen::Index m = static_cast<Eigen::Index>(witness.size());
  HardRowAssembly& assembly = scratch.assembly;
  // Every witness row is a distinct row of the family, so m <= n.
  assembly.restart(nv, nv + n + m, nv + 2 * n);
  const std::int64_t box_first = assembly.open_rows(nv);
  const std::int64_t rows_first = assembly.open_rows(n);
  const std::int64_t targets_first = assembly.open_rows(m);
  if (box_first < 0 || rows_first < 0 || targets_first < 0 || assembly.filled != assembly.rows ||
      !assembly.is_consistent()) {
    return fail(SolverStatus::SHAPE_MISMATCH, " common braking witness assembly failed");
  }
  // The box becomes identity rows with no bias, so its bounds go in as they are.
  assembly.matrix.middleRows(box_first, nv).setIdentity();
  assembly.lower.segment(box_first, nv) = box_lower;
  assembly.upper.segment(box_first, nv) = box_upper;
  assembly.matrix.middleRows(rows_first, n) = rows.coefficient_matrix;
  for (Eigen::Index i = 0; i < n; ++i) {
    const bool lower_active = rows.lower_bound_active.empty() || rows.lower_bound_active[i];
    const bool upper_active = rows.upper_bound_active.empty() || rows.upper_bound_active[i];
    stacked_affine_bounds(rows.coefficient_matrix.row(i), rows.affine_bias(i),
                          rows.lower_bounds(i), rows.upper_bounds(i), lower_active, upper_active,
                          assembly.lower(rows_first + i), assembly.upper(rows_first + i));
  }
  // Each witness row's far side is inactive; its norm is taken from a copy of the row at the
  // top of a matrix of its own, as the copy the rows were once built in.
  Eigen::MatrixXd& target_rows = scratch.target_rows;
  if (target_rows.cols() != nv || target_rows.rows() < m) target_rows.resize(std::max(m, n), nv);
  for (Eigen::Index j = 0; j < m; ++j) {
    const AccelerationBrakingWitnessRow& w = witness[static_cast<std::size_t>(j)];
    target_rows.row(j) = rows.coefficient_matrix.row(w.row);
    assembly.matrix.row(targets_first + j) = target_rows.row(j);
    // The 0.0 is a placeholder on the inactive side, replaced by the wide bound. For b = 2 on the
    // upper side with bias 0.5, the row value must be <= -2, so the stacked upper bound is -2.5.
    const double lower = w.upper_side ? 0.0 : w.braking_acceleration;
    const double upper = w.upper_side ? -w.braking_acceleration : 0.0;
    stacked_affine_bounds(target_rows.row(j), rows.affine_bias(w.row), lower, upper,
                          !w.upper_side, w.upper_side, assembly.lower(targets_first + j),
                          assembly.upper(targets_first + j));
  }

  constexpr double kWitnessTolerance = 1e-8;
  // A missing, missized or non-finite candidate is no error; the check goes on to the solve.
  if (candidate != nullptr && candidate->size() == nv && candidate->allFinite() &&
      stacked_violation(assembly, *candidate) <= kWitnessTolerance) {
    return out;
  }
  PrioritizedSolveOptions settings;
  // Well below kWitnessTolerance, so the solver's own error leaves room under the limit its point
  // is measured against.
  settings.solver_tolerance = 1e-12;
  settings.solver_tight_tolerance = 1e-12;
  settings.max_iters = 50;
  settings.norm_threshold = 1e10;
  settings.max_zero_scale_iters = 2;
  settings.sr_tolerance = 1e-6;
  settings.sr_damping = 0.1;
  Eigen::VectorXd& point = scratch.point;
  // A checked certificate on fewer rows than a vertex needs still proves infeasibility.
  const int verdict = certify_hard_constraint_feasibility(
      assembly.stacked_matrix(), assembly.stacked_lower(), assembly.stacked_upper(), settings,
      point, nullptr, true);
  // Only this verdict is reported as infeasible. Any other failure, including a point that misses
  // the tolerance when measured again, ends as NO_PROGRESS, so numerical trouble is not taken for
  // a proof.
  if (verdict == 1) {
    return fail(SolverStatus::INFEASIBLE, " common braking witness is infeasible");
  }
  if (verdict != 0 || point.size() != nv || !point.allFinite() ||
      stacked_violation(assembly, point) > kWitnessTolerance) {
    return fail(SolverStatus::NO_PROGRESS, " common braking witness could not be certified");
  }
  return out;
}

}  // namespace soravel::detail
