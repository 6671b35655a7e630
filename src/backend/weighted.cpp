// Constrained weighted solve: every objective stacked into one weighted, regularised
// least-squares objective, minimised under the hard rows by a primal active-set method.
#include <Eigen/Cholesky>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>

#include "backend/kernels.hpp"
#include "soravel/backend.hpp"

namespace soravel {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

// NaN, infinite and negative weights become 0, which zeroes the row instead of failing the solve
// and keeps the square root below real.
double sanitized_weight(double w) { return std::isfinite(w) && w >= 0.0 ? w : 0.0; }

}  // namespace

// Starts from the unconstrained minimiser and repeats: solve with the working rows held as
// equalities, add the most violated row, or, when none is violated, drop the row with the most
// negative multiplier. It ends when neither step applies, so intermediate points may lie outside
// the bounds.
SolverResult computeConstrainedWeightedVelocitySolutionEigen(
    const std::vector<VectorXd>& goals, const std::vector<MatrixXd>& jacobians, const MatrixXd& C,
    const VectorXd& lower, const VectorXd& upper, const std::vector<double>& objective_weights,
    const PrioritizedSolveOptions& options, const std::vector<VectorXd>& objective_row_weights) {
  const SolverResult bad_stack =
      make_solver_result(SolverStatus::INVALID_INPUT, "could not build weighted stacked objective");

  // Stack building.
  if (goals.empty() || goals.size() != jacobians.size()) return bad_stack;
  // Stays -1 until the first objective with rows fixes the width; objectives without rows are
  // skipped, whatever their column count.
  Index cols = -1;
  Index total_rows = 0;
  for (std::size_t i = 0; i < goals.size(); ++i) {
    const MatrixXd& J = jacobians[i];
    if (goals[i].size() != J.rows()) return bad_stack;
    if (J.rows() == 0) continue;
    if (cols < 0) {
      cols = J.cols();
    } else if (J.cols() != cols) {
      return bad_stack;
    }
    total_rows += J.rows();
  }
  if (total_rows == 0 || cols <= 0) return bad_stack;

  MatrixXd A(total_rows, cols);
  VectorXd y(total_rows);
  Index offset = 0;
  for (std::size_t i = 0; i < goals.size(); ++i) {
    const MatrixXd& J = jacobians[i];
    const Index d = J.rows();
    if (d == 0) continue;
    const double weight = i < objective_weights.size() ? sanitized_weight(objective_weights[i]) : 1.0;
    // Row weights of matching length replace the objective's weight, they do not multiply it.
    const bool per_row = i < objective_row_weights.size() && objective_row_weights[i].size() == d;
    for (Index k = 0; k < d; ++k) {
      const double wk = per_row ? sanitized_weight(objective_row_weights[i](k)) : weight;
      // The root goes on both sides so that the squared residual carries the weight: with weight 4
      // a residual of 3 becomes 6, and 36 = 4 * 9.
      const double root = std::sqrt(wk);
      A.row(offset + k) = root * J.row(k);
      y(offset + k) = root * goals[i](k);
    }
    offset += d;
  }

  if (C.cols() != cols || lower.size() != C.rows() || upper.size() != C.rows()) {
    return make_solver_result(SolverStatus::CONSTRAINT_BOUNDS_MISMATCH,
                              "constraint dimensions do not match weighted objective");
  }

  // One-sided rows a_j x <= b_j; absent (non-finite) sides are left out.
  std::vector<Index> source;
  // A lower bound is stored negated: 2 <= c x becomes -c x <= -2, with sign -1 and bound -2. A row
  // with two finite sides gives two entries.
  std::vector<double> sign;
  std::vector<double> bound;
  for (Index k = 0; k < C.rows(); ++k) {
    if (std::isfinite(upper(k))) {
      source.push_back(k);
      sign.push_back(1.0);
      bound.push_back(upper(k));
    }
    if (std::isfinite(lower(k))) {
      source.push_back(k);
      sign.push_back(-1.0);
      bound.push_back(-lower(k));
    }
  }
  const Index listed = static_cast<Index>(source.size());
  auto row_value = [&](Index j, const VectorXd& x) {
    return sign[static_cast<std::size_t>(j)] * C.row(source[static_cast<std::size_t>(j)]).dot(x);
  };

  // The floor keeps H positive definite in exact arithmetic even when A lacks full column rank or
  // every weight is 0. A tolerance of 1e-3 gives 1e-6, while 1e-8 would give 1e-16 and is lifted
  // to 1e-12.
  const double lambda2 = std::max(1e-12, options.sr_tolerance * options.sr_tolerance);
  MatrixXd H = A.transpose() * A;
  H.diagonal().array() += lambda2;
  const VectorXd g = A.transpose() * y;
  // H and g stay fixed through the loop, so this one factorisation serves every pass with an empty
  // working set.
  const Eigen::LDLT<MatrixXd> ldlt(H);

  const double t = options.solver_tolerance;
  const std::uint64_t limit =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(listed) + 20, options.max_iters);
  std::uint64_t count = 0;
  std::vector<Index> working;
  VectorXd x(cols);
  VectorXd multipliers;
  MatrixXd K;
  VectorXd rhs;
  Eigen::ColPivHouseholderQR<MatrixXd> qr;
  for (;;) {
    const Index w_count = static_cast<Index>(working.size());
    if (w_count == 0) {
      x = ldlt.solve(g);
      multipliers.resize(0);
    } else {
      // Optimality system of the equality problem: H x + a^T m = g and a x = b. In one variable
      // with H = 1, g = 3 and x <= 2, it gives x = 2 and m = 1, so the row stays; with g = 1, m =
      // -1 and the row is released.
      const Index size = cols + w_count;
      K.setZero(size, size);
      K.topLeftCorner(cols, cols) = H;
      rhs.resize(size);
      rhs.head(cols) = g;
      for (Index i = 0; i < w_count; ++i) {
        const Index j = working[static_cast<std::size_t>(i)];
        const Eigen::RowVectorXd a =
            sign[static_cast<std::size_t>(j)] * C.row(source[static_cast<std::size_t>(j)]);
        K.block(cols + i, 0, 1, cols) = a;
        K.block(0, cols + i, cols, 1) = a.transpose();
        rhs(cols + i) = bound[static_cast<std::size_t>(j)];
      }
      // The zero corner makes K indefinite, and dependent working rows make it singular, hence a
      // pivoted QR here.
      qr.compute(K);
      const VectorXd sol = qr.solve(rhs);
      x = sol.head(cols);
      multipliers = sol.tail(w_count);
    }
    // Must precede the violation scan, where comparisons with NaN are false and would pass for
    // feasibility.
    if (!x.allFinite()) {
      return make_solver_result(SolverStatus::NUMERICAL_ERROR,
                                "constrained weighted solve produced non-finite entries");
    }

    Index most_violated = -1;
    // Starting at the tolerance ignores smaller violations; on a tie the lower index wins.
    double worst = t;
    for (Index j = 0; j < listed; ++j) {
      const double v = row_value(j, x) - bound[static_cast<std::size_t>(j)];
      if (v > worst) {
        worst = v;
        most_violated = j;
      }
    }
    if (most_violated >= 0) {
      // A working row was just solved as an equality, so a remaining violation means the solve was
      // inaccurate, and adding it again would only duplicate a row of K.
      if (std::find(working.begin(), working.end(), most_violated) != working.end()) {
        return make_solver_result(SolverStatus::NUMERICAL_ERROR,
                                  "active constrained weighted row remained violated");
      }
      working.push_back(most_violated);
    } else {
      if (w_count == 0) break;
      Index smallest = 0;
      for (Index i = 1; i < w_count; ++i) {
        if (multipliers(i) < multipliers(smallest)) smallest = i;
      }
      if (!(multipliers(smallest) < -t)) break;
      // Only one row leaves per pass, since the other multipliers change once the system is solved
      // without it.
      working.erase(working.begin() + smallest);
    }
    // Counts changes of the working set; each is followed by another solve, hence count + 1
    // iterations on success, or 1 if the first point is already feasible.
    ++count;
    if (count >= limit) {
      return make_solver_result(SolverStatus::NO_PROGRESS,
                                "constrained weighted active set did not converge");
    }
  }

  for (Index j = 0; j < listed; ++j) {
    // Written as a negated <= so that a NaN row value, which the scan above passes over, is
    // rejected here.
    if (!(row_value(j, x) <= bound[static_cast<std::size_t>(j)] + t)) {
      return make_solver_result(SolverStatus::NUMERICAL_ERROR,
                                "constrained weighted result violates hard constraints");
    }
  }

  SolverResult result;
  result.status = SolverStatus::SUCCESS;
  result.solution.assign(x.data(), x.data() + cols);
  result.computation_time_ms = 0.0;
  result.iterations = static_cast<std::uint32_t>(count + 1);
  // Norm of the weighted residual, without the regularisation term. The whole stack is reported as
  // a single MIN_ERROR task, however many goals went in.
  result.final_error = (A * x - y).norm();
  result.task_scales = {-1.0};
  result.task_errors = {result.final_error};
  result.task_modes_effective = {TaskSolveMode::MIN_ERROR};
  result.task_used_fallback = {false};
  detail::LinearAlgebraWorkspace workspace;
  result.condition_number = workspace.condition_number(A, options.sr_tolerance);
  return result;
}

}  // namespace soravel
