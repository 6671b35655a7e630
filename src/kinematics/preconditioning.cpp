// Preconditioning of objective levels against one family of one-sided hard rows, so that a level
// whose own motion pushes into a violated row keeps the rest of its motion instead of being
// scaled to zero by the backend.
#include <algorithm>
#include <cmath>

#include "backend/kernels.hpp"
#include "soravel/backend.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kNegligibleSquaredNorm = 1e-12;

// A NaN bound or row value never counts as a violation.
bool violated(double value, double lower, double eps) { return value < lower - eps; }

// Null-space correction of x: pushes it, largest deficit first, back over the rows while staying
// a solution of the level. True when it ends with every row satisfied.
bool repairable_in_null_space(const MatrixXd& J, detail::LinearAlgebraWorkspace& cod_of_J,
                              const VectorXd& x, const MatrixXd& C, const VectorXd& lower,
                              double eps) {
  const Index nv = J.cols();
  MatrixXd N;
  cod_of_J.cod_apply_pinv(J, N);
  N = MatrixXd::Identity(nv, nv) - N;
  VectorXd corrected = x;
  const Index rounds = std::max<Index>(1, 4 * C.rows());
  for (Index round = 0; round < rounds; ++round) {
    const VectorXd values = C * corrected;
    Index worst = -1;
    double worst_deficit = eps;
    for (Index k = 0; k < C.rows(); ++k) {
      const double deficit = lower[k] - values[k];
      if (deficit > worst_deficit) {
        worst_deficit = deficit;
        worst = k;
      }
    }
    if (worst < 0) break;
    const VectorXd v = N * C.row(worst).transpose();
    const double q = v.squaredNorm();
    if (q <= kNegligibleSquaredNorm) break;
    corrected += (worst_deficit / q) * v;
  }
  const VectorXd values = C * corrected;
  for (Index k = 0; k < C.rows(); ++k)
    if (violated(values[k], lower[k], eps)) return false;
  return true;
}

}  // namespace

bool KinematicsSolver::precondition_constraint_family(
    std::vector<VectorXd>& goals, std::vector<MatrixXd>& jacobians,
    const std::vector<bool>& level_selection, const MatrixXd& C, const VectorXd& lower,
    const std::vector<bool>& repairable_rows, double epsilon, double conditioning_limit,
    bool project_goal, std::vector<VectorXd>* goal_copies, std::vector<MatrixXd>* jacobian_copies) {
  if (lower.size() != C.rows() || jacobians.empty()) return false;
  const double eps = epsilon >= 1e-10 ? epsilon : 1e-10;
  const Index rows = C.rows();
  const Index nv = C.cols();
  const bool flags_apply = static_cast<Index>(repairable_rows.size()) == rows;
  const bool conditioning_test = std::isfinite(conditioning_limit) && conditioning_limit > 0.0;
  // Decompositions go through the backend's kernels, in buffers kept from solve to solve.
  thread_local detail::LinearAlgebraWorkspace workspace;
  bool projected_any = false;

  for (std::size_t i = 0; i < goals.size() && i < jacobians.size(); ++i) {
    if (i >= level_selection.size() || !level_selection[i]) continue;
    // Read only until the level is replaced at the end of its turn.
    const MatrixXd& J = jacobians[i];
    const VectorXd& g = goals[i];
    if (J.rows() != g.size() || J.cols() != nv || J.rows() == 0) continue;

    // x = J# g, J# the pseudo-inverse at threshold eps.
    workspace.cod_compute(J, eps);
    VectorXd x;
    workspace.cod_apply_pinv(g, x);
    if (!x.allFinite()) continue;
    const VectorXd values = C * x;
    bool any_violated = false;
    bool all_repairable = flags_apply;
    for (Index k = 0; k < rows; ++k) {
      if (!violated(values[k], lower[k], eps)) continue;
      any_violated = true;
      all_repairable = all_repairable && repairable_rows[static_cast<std::size_t>(k)];
    }
    if (!any_violated) continue;

    bool repair = all_repairable;
    if (conditioning_test && !repair) {
      // Singular values only: the decomposition of J for x stays in place for the repair.
      thread_local detail::LinearAlgebraWorkspace values;
      values.singular_values(J);
      const VectorXd& sv = values.last_singular_values();
      // An ill-conditioned level loses too much by projection: try the repair first.
      repair = sv.size() > 0 &&
               conditioning_limit >= sv[sv.size() - 1] / std::max(1e-12, sv[0]);
    }
    if (repair && repairable_in_null_space(J, workspace, x, C, lower, eps)) continue;

    // Projector onto the complement of the violated rows' normals.
    MatrixXd P = MatrixXd::Identity(nv, nv);
    bool marked = false;
    for (Index k = 0; k < rows; ++k) {
      if (C.row(k).squaredNorm() <= kNegligibleSquaredNorm) continue;
      if (!violated(values[k], lower[k], eps)) continue;
      const VectorXd v = P * C.row(k).transpose();
      const double r = v.squaredNorm();
      if (r <= kNegligibleSquaredNorm) continue;
      P.noalias() -= (v * v.transpose()) / r;
      marked = true;
    }
    if (!marked) continue;

    const MatrixXd J_projected = J * P;
    VectorXd d;
    if (project_goal) {
      workspace.cod_compute(J_projected, eps);
      VectorXd reachable;
      workspace.cod_apply_pinv(g, reachable);
      d.noalias() = J_projected * reachable;
    } else {
      d.noalias() = J_projected * x;
    }
    // Thin left singular vectors of J P are the right singular vectors of its transpose.
    workspace.singular_decomposition(J_projected.transpose());
    const VectorXd& sv = workspace.last_singular_values();
    const MatrixXd& U = workspace.last_right_singular_vectors();
    const double threshold = static_cast<double>(std::max(J_projected.rows(), J_projected.cols())) *
                             eps * std::max(1.0, sv.size() > 0 ? sv[0] : 0.0);
    Index rank = 0;
    while (rank < sv.size() && sv[rank] > threshold) ++rank;

    if (jacobian_copies) {
      if (jacobian_copies->empty() && goal_copies) {
        *goal_copies = goals;
        *jacobian_copies = jacobians;
      }
      if (i < jacobian_copies->size()) {
        // The copy keeps the level's original rows (an earlier family may have reduced the
        // level itself), so it is projected in place to stay paired with its goal copy.
        MatrixXd& copy = (*jacobian_copies)[i];
        if (copy.cols() == nv)
          copy = copy * P;
        else
          copy = J_projected;
      }
    }
    if (rank > 0) {
      jacobians[i] = U.leftCols(rank).transpose() * J_projected;
      goals[i] = U.leftCols(rank).transpose() * d;
    }
    projected_any = true;
  }
  return projected_any;
}

}  // namespace soravel
