// Preconditioning of objective levels against one family of one-sided hard rows, so that a level
// whose own motion pushes into a violated row keeps the rest of its motion instead of being
// scaled to zero by the backend.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "backend/kernels.hpp"
#include "soravel/backend.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kNegligibleSquaredNorm = 1e-12;
// Below this share of its own velocity let through by its collision rows a level counts as
// held at their floor: scaled, it would all but stop, so it keeps the rest of its motion.
constexpr double kHeldShare = 0.01;
// Below this many multiply-adds the coefficient-wise product beats the blocked general one.
constexpr Eigen::Index kSmallProduct = 4096;

// A NaN bound or row value never counts as a violation.
bool violated(double value, double lower, double eps) { return value < lower - eps; }

// Buffers of one level: its shapes stay from solve to solve while those of other levels differ.
struct PreconditionLevel {
  detail::LinearAlgebraWorkspace la;
  MatrixXd J_projected, copy_product;
  VectorXd x, d, coeffs;
};

// Buffers kept from solve to solve of one thread: the level loop runs without allocating once
// the shapes have settled.
struct PreconditionWorkspace {
  MatrixXd N, P;
  VectorXd values, repaired_values, corrected, v, rate;
  std::vector<std::unique_ptr<PreconditionLevel>> levels;

  PreconditionLevel& level(std::size_t i) {
    while (levels.size() <= i) levels.push_back(std::make_unique<PreconditionLevel>());
    return *levels[i];
  }
};

// Number of singular values above threshold times the largest (the pseudo-inverse's rank).
Index rank_above(const VectorXd& sv, double threshold) {
  if (sv.size() == 0 || !(sv[0] > 0.0)) return 0;
  Index rank = 0;
  while (rank < sv.size() && sv[rank] > threshold * sv[0]) ++rank;
  return rank;
}

// Null-space correction of x: pushes it, largest deficit first, back over the rows while staying
// a solution of the level (N projects onto the level's null space). True when it ends with every
// row satisfied.
bool repairable_in_null_space(PreconditionWorkspace& w, const VectorXd& x, const MatrixXd& C,
                              const VectorXd& lower, double eps) {
  const MatrixXd& N = w.N;
  VectorXd& corrected = w.corrected;
  corrected = x;
  const Index rounds = std::max<Index>(1, 4 * C.rows());
  // The rounds repeat small products: the coefficient-wise form skips the general product's
  // dispatch where the sizes allow.
  const bool small = C.rows() * C.cols() <= kSmallProduct && N.size() <= kSmallProduct;
  for (Index round = 0; round < rounds; ++round) {
    if (small)
      w.repaired_values.noalias() = C.lazyProduct(corrected);
    else
      w.repaired_values.noalias() = C * corrected;
    Index worst = -1;
    double worst_deficit = eps;
    for (Index k = 0; k < C.rows(); ++k) {
      const double deficit = lower[k] - w.repaired_values[k];
      if (deficit > worst_deficit) {
        worst_deficit = deficit;
        worst = k;
      }
    }
    if (worst < 0) break;
    if (small)
      w.v.noalias() = N.lazyProduct(C.row(worst).transpose());
    else
      w.v.noalias() = N * C.row(worst).transpose();
    const double q = w.v.squaredNorm();
    if (q <= kNegligibleSquaredNorm) break;
    corrected += (worst_deficit / q) * w.v;
  }
  w.repaired_values.noalias() = C * corrected;
  for (Index k = 0; k < C.rows(); ++k)
    if (violated(w.repaired_values[k], lower[k], eps)) return false;
  return true;
}

// Collision rows (the form whose goal is not projected) bound each pair's rate from below, a
// negative bound being the fastest approach the pair may take: the share s = min lower_k / C_k x
// over the violated rows is the largest multiple of the level's own velocity x that meets them
// (0 when one of them allows no approach).
double approach_share(const VectorXd& values, const VectorXd& lower, double eps) {
  double s = 1.0;
  for (Index k = 0; k < lower.size(); ++k) {
    if (!violated(values[k], lower[k], eps)) continue;
    // C_k x < lower_k < 0 here, so the ratio lies in (0, 1).
    s = lower[k] < 0.0 ? std::min(s, lower[k] / values[k]) : 0.0;
  }
  return s;
}

// Whether the level left whole, which the backend scales at least to share s of its rate, ends
// nearer its own rate J x than the projected level's J P x (w.P the projector).
bool scaling_keeps_more(PreconditionWorkspace& w, const MatrixXd& J, const VectorXd& x, double s) {
  w.v.noalias() = w.P * x;
  w.v -= x;  // the part of x the projection removes (its sign does not matter)
  w.rate.noalias() = J * w.v;
  const double projected_miss = w.rate.norm();
  w.rate.noalias() = J * x;
  return (1.0 - s) * w.rate.norm() <= projected_miss;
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
  // Decompositions go through the backend's kernels: one singular value decomposition of the
  // level gives its inverse, condition and null space, one of the projected level its rank and
  // row basis.
  thread_local PreconditionWorkspace w;
  bool projected_any = false;

  for (std::size_t i = 0; i < goals.size() && i < jacobians.size(); ++i) {
    if (i >= level_selection.size() || !level_selection[i]) continue;
    // Read only until the level is replaced at the end of its turn.
    const MatrixXd& J = jacobians[i];
    const VectorXd& g = goals[i];
    if (J.rows() != g.size() || J.cols() != nv || J.rows() == 0) continue;
    PreconditionLevel& lw = w.level(i);
    detail::LinearAlgebraWorkspace& la = lw.la;

    // x = J# g, J# the pseudo-inverse at threshold eps; only U^T g is needed of U.
    la.singular_decomposition(J, g);
    const VectorXd& sv_J = la.last_singular_values();
    const Index rank_J = rank_above(sv_J, eps);
    const MatrixXd& V_J = la.last_right_singular_vectors();
    lw.coeffs = la.last_coefficients().head(rank_J);
    lw.coeffs.array() /= sv_J.head(rank_J).array();
    lw.x.noalias() = V_J.leftCols(rank_J) * lw.coeffs;
    const VectorXd& x = lw.x;
    if (!x.allFinite()) continue;
    w.values.noalias() = C * x;
    bool any_violated = false;
    bool all_repairable = flags_apply;
    for (Index k = 0; k < rows; ++k) {
      if (!violated(w.values[k], lower[k], eps)) continue;
      any_violated = true;
      all_repairable = all_repairable && repairable_rows[static_cast<std::size_t>(k)];
    }
    if (!any_violated) continue;

    // Projected off the collision rows' normals, a level would hold every such pair at rate zero
    // and report its scale against the projected goal. Where its rows let a share of its own
    // velocity through, the level is left whole when motion in its null space meets the rows
    // (the backend then meets its goal) or when the backend's scale loses less of it than the
    // projection; the backend's scale then says what the rows let through. A level whose rows
    // let almost nothing through (a pair at its floor) keeps the rest of its motion by projection.
    const double share = project_goal ? 0.0 : approach_share(w.values, lower, eps);
    const bool approach_allowed = share >= kHeldShare;
    bool repair = all_repairable || approach_allowed;
    if (conditioning_test && !repair) {
      const VectorXd& sv = sv_J;
      // An ill-conditioned level loses too much by projection: try the repair first.
      repair = sv.size() > 0 &&
               conditioning_limit >= sv[sv.size() - 1] / std::max(1e-12, sv[0]);
    }
    if (repair) {
      // N = I - J# J: the level's null space.
      w.N.setIdentity(nv, nv);
      const auto Vr = V_J.leftCols(rank_J);
      if (nv * nv * rank_J <= kSmallProduct)
        w.N.noalias() -= Vr.lazyProduct(Vr.transpose());
      else
        w.N.noalias() -= Vr * Vr.transpose();
      if (repairable_in_null_space(w, x, C, lower, eps)) continue;
    }

    // Projector onto the complement of the violated rows' normals (values still C x).
    w.P.setIdentity(nv, nv);
    bool marked = false;
    for (Index k = 0; k < rows; ++k) {
      if (C.row(k).squaredNorm() <= kNegligibleSquaredNorm) continue;
      if (!violated(w.values[k], lower[k], eps)) continue;
      w.v.noalias() = w.P * C.row(k).transpose();
      const double r = w.v.squaredNorm();
      if (r <= kNegligibleSquaredNorm) continue;
      w.P.noalias() -= (w.v * w.v.transpose()) / r;
      marked = true;
    }
    if (!marked) continue;

    if (approach_allowed && scaling_keeps_more(w, J, x, share)) continue;

    const MatrixXd& P = w.P;
    detail::LinearAlgebraWorkspace::multiply(J, P, lw.J_projected);
    const MatrixXd& J_projected = lw.J_projected;
    // J P = U S V^T: the level becomes its first rank rows in the basis U, S_r V_r^T, with the
    // goal U_r^T d; neither needs U itself, only U^T g.
    la.singular_decomposition(J_projected, g);
    const VectorXd& sv = la.last_singular_values();
    const MatrixXd& V = la.last_right_singular_vectors();
    const VectorXd& Utg = la.last_coefficients();
    const double threshold = static_cast<double>(std::max(J_projected.rows(), J_projected.cols())) *
                             eps * std::max(1.0, sv.size() > 0 ? sv[0] : 0.0);
    Index rank = 0;
    while (rank < sv.size() && sv[rank] > threshold) ++rank;
    VectorXd& d = lw.d;
    if (project_goal) {
      // The reachable part of the goal, J P (J P)# g at threshold eps, is U_reach U_reach^T g.
      const Index reach = std::min(rank_above(sv, eps), rank);
      d.setZero(rank);
      d.head(reach) = Utg.head(reach);
    } else {
      // U_r^T J P x = S_r V_r^T x.
      d.noalias() = V.leftCols(rank).transpose() * x;
      d.array() *= sv.head(rank).array();
    }

    if (jacobian_copies) {
      if (jacobian_copies->empty() && goal_copies) {
        *goal_copies = goals;
        *jacobian_copies = jacobians;
      }
      if (i < jacobian_copies->size()) {
        // The copy keeps the level's original rows (an earlier family may have reduced the
        // level itself), so it is projected in place to stay paired with its goal copy.
        MatrixXd& copy = (*jacobian_copies)[i];
        if (copy.cols() == nv) {
          detail::LinearAlgebraWorkspace::multiply(copy, P, lw.copy_product);
          copy = lw.copy_product;
        } else {
          copy = J_projected;
        }
      }
    }
    if (rank > 0) {
      goals[i] = d;
      jacobians[i].noalias() = sv.head(rank).asDiagonal() * V.leftCols(rank).transpose();
    }
    projected_any = true;
  }
  return projected_any;
}

}  // namespace soravel
