// Prioritized multi-objective solve: levels are met in order, each only in the freedom the levels
// above leave; hard rows that a level's step would violate are saturated (pinned inside their
// bounds) and a SCALE level shrinks its goal until its step fits.
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "backend/feasibility.hpp"
#include "backend/kernels.hpp"
#include "backend/level_start.hpp"
#include "backend/prioritized.hpp"
#include "soravel/backend.hpp"

namespace soravel {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kInf = std::numeric_limits<double>::infinity();

const char* const kMsgGoalsJacobians = "goals/jacobians size mismatch in Eigen input";
const char* const kMsgBiases = "affine biases/objectives size mismatch in Eigen input";
const char* const kMsgEmptyConstraints = "empty constraint matrix";
const char* const kMsgBoundsMismatch = "constraint rows must match lower/upper bounds";
const char* const kMsgNoObjectives = "no objectives provided";
const char* const kMsgNonFiniteConstraints = "constraints and bounds must contain only finite values";
const char* const kMsgCrossedBounds = "constraint lower bounds must not exceed upper bounds";
const char* const kMsgSofteningSize = "softening factors size must match constraint rows";
const char* const kMsgSofteningValue = "softening factors must be finite and >= 1";
const char* const kMsgJacobianDims = "objective Jacobian dimension mismatch";
const char* const kMsgBiasDims = "affine bias dimension mismatch";
const char* const kMsgNonFiniteObjectives = "objective matrices and vectors must be finite";
const char* const kMsgPhaseOneInfeasible = "hard constraint Phase I certified the system infeasible";
const char* const kMsgPhaseOneUndecided = "hard constraint Phase I did not reach a certified result";
const char* const kMsgIterationLimit = "iteration limit reached";
const char* const kMsgNoProgress = "no feasible scale satisfies the task equality";
const char* const kMsgNonFiniteState = "non-finite values generated in solver state";
const char* const kMsgViolation = "numerical constraint violation beyond epsilon after solve";
const char* const kMsgCollapsedOutside =
    "every level collapsed to scale 0 and the solution violates the hard constraints";
const char* const kMsgRowsInfeasible =
    "hard constraints certified infeasible; the solution violates them least";

// A running maximum that a NaN cannot poison.
void raise_to(double& running, double value) {
  if (value > running) running = value;
}

// Whether some row value y(k) lies below lo(k) - tol or above hi(k) + tol; NaN values do not.
bool any_row_outside(const VectorXd& y, const VectorXd& lo, const VectorXd& hi, double tol) {
  for (Index k = 0; k < y.size(); ++k) {
    if (y(k) < lo(k) - tol || y(k) > hi(k) + tol) return true;
  }
  return false;
}

// Largest violation of lo <= C x <= hi over the rows, each measured at unit row norm; a zero row
// counts by its raw bounds. y = C x.
double largest_normalised_violation(const MatrixXd& C, const VectorXd& y, const VectorXd& lo,
                                    const VectorXd& hi) {
  double worst = 0.0;
  for (Index k = 0; k < y.size(); ++k) {
    const double excess = std::max(lo(k) - y(k), y(k) - hi(k));
    if (!(excess > 0.0)) continue;
    const double norm = C.row(k).norm();
    raise_to(worst, norm > 0.0 ? excess / norm : excess);
  }
  return worst;
}

// At the velocity level no Phase I runs before the levels. When the answer x leaves a hard row,
// the rows may admit no solution at all: true when Phase I certifies that, and x then becomes
// the point that violates them least (x itself when it does no worse; replaced tells). y = C x
// on entry and on return.
bool certified_infeasible_rows(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi,
                               const PrioritizedSolveOptions& options, VectorXd& x, VectorXd& y,
                               bool& replaced, VectorXd* feasible = nullptr) {
  replaced = false;
  VectorXd point;
  detail::FarkasCertificate certificate;
  const int verdict =
      detail::certify_hard_constraint_feasibility(C, lo, hi, options, point, &certificate, true);
  if (verdict != 1) {
    if (verdict == 0 && feasible != nullptr) *feasible = point;
    return false;
  }
  const VectorXd& least = certificate.least_violating;
  if (least.size() == x.size() && least.allFinite()) {
    const VectorXd y_least = C * least;
    if (largest_normalised_violation(C, y_least, lo, hi) + options.solver_tolerance <
        largest_normalised_violation(C, y, lo, hi)) {
      x = least;
      y = y_least;
      replaced = true;
    }
  }
  return true;
}

// x = t p with the smallest t in [0, 1] that keeps every row of lo <= C x <= hi, p a point that
// meets them; y = C x. False when the result still leaves a row by more than tol.
bool move_into_rows(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi, double tol,
                    const VectorXd& p, VectorXd& x, VectorXd& y) {
  if (!p.allFinite()) return false;
  VectorXd candidate = detail::nearest_on_segment(C, lo, hi, tol, VectorXd::Zero(p.size()), p);
  VectorXd y_candidate = C * candidate;
  if (any_row_outside(y_candidate, lo, hi, tol)) return false;
  x = std::move(candidate);
  y = std::move(y_candidate);
  return true;
}

TaskSolveMode reported_mode(TaskSolveMode mode) {
  return mode == TaskSolveMode::SCALE_ELASTIC ? TaskSolveMode::SCALE : mode;
}

// Buffers reused from solve to solve of one thread; their sizes settle after the first solve of a
// given shape, so the level loop runs without allocating.
// Buffers of one level; a level keeps its shapes from solve to solve.
struct LevelWorkspace {
  detail::LinearAlgebraWorkspace la;
  MatrixXd P, P_raw, JN, HN, Vr, VrT, held_t, held_basis;
  VectorXd target, Jx_prev, tw, res, Ju, Pg, held_coeffs;
};

struct Workspace {
  detail::LinearAlgebraWorkspace la;       // rank tests and the single-level shortcut
  detail::LinearAlgebraWorkspace sat_ls;   // least squares on the saturated rows
  std::vector<std::unique_ptr<LevelWorkspace>> levels;
  MatrixXd N, N_prev, N_lvl, best_N, P, rank_tmp, NP, Nrank, row_products;
  VectorXd x, x_prev, y_prev, sat, best_sat, lower_u, upper_u, u, mv, best_mv, step, cand, y, a,
      b, ys, residual, target;
  detail::GrowingMatrix<MatrixXd> CsatN, Bsat;
  detail::GrowingMatrix<VectorXd> sat_rhs;
  std::vector<char> W, best_W, flagged, row_cached;
  std::vector<Index> sat_rows;
  // Orthonormal basis (first sat_rank columns of Qs) of the span of the saturated rows times
  // N_prev, grown one row at a time within a level; basis_rows lists the rows it has taken in.
  MatrixXd Qs;
  VectorXd zsat, qnew;
  std::vector<char> in_basis;
  std::vector<Index> basis_rows;
  Index sat_rank = 0;
  double basis_largest = 0.0;
  bool basis_valid = false;
  std::vector<double> scales;
  std::vector<int> modes;
  std::vector<bool> fallback;
  std::vector<bool> zero_goal_in_rows;

  LevelWorkspace& level(std::size_t i) {
    while (levels.size() <= i) levels.push_back(std::make_unique<LevelWorkspace>());
    return *levels[i];
  }
};

Workspace& thread_workspace() {
  thread_local Workspace workspace;
  return workspace;
}

struct LevelOutcome {
  double scale = 0.0;
  bool min_error = false;
  bool used_fallback = false;
  bool iteration_limit = false;
  // A zero goal whose start broke a row: the level took the answer nearest its goal within the
  // rows, which may leave it short of its goal.
  bool zero_goal_in_rows = false;
  std::uint32_t iterations = 0;
};

class PrioritizedSolve {
 public:
  PrioritizedSolve(Workspace& ws, const std::vector<VectorXd>& goals,
                   const std::vector<VectorXd>& biases, const std::vector<MatrixXd>& jacobians,
                   const MatrixXd& C, const VectorXd& lower, const VectorXd& upper,
                   const PrioritizedSolveOptions& options, const VectorXd* softening, bool velocity,
                   double eps, const std::vector<MatrixXd>* held_rows)
      : ws_(ws), goals_(goals), biases_(biases), jacobians_(jacobians), C_(C), lower_(lower),
        upper_(upper), opt_(options), softening_(softening), velocity_(velocity), eps_(eps),
        held_rows_(held_rows),
        n_(C.cols()), r_(C.rows()), tol_(options.solver_tolerance),
        tight_(options.solver_tight_tolerance) {}

  void start(double condition) {
    ws_.x.setZero(n_);
    ws_.N.setIdentity(n_, n_);
    n_identity_ = true;
    ws_.W.assign(static_cast<std::size_t>(r_), 0);
    ws_.sat.setZero(r_);
    ws_.sat_rows.clear();
    condition_ = condition;
    code_ = SolverStatus::SUCCESS;
    if (softening_ != nullptr) {
      ws_.lower_u = lower_;
      ws_.upper_u = upper_;
    }
  }

  LevelOutcome solve_level(std::size_t level, TaskSolveMode mode, bool allow_fallback);

  const VectorXd& solution() const { return ws_.x; }
  VectorXd& solution() { return ws_.x; }
  double condition() const { return condition_; }
  SolverStatus code() const { return code_; }
  void set_code(SolverStatus code) { code_ = code; }
  const VectorXd& lower_in_use() const { return softening_ != nullptr ? ws_.lower_u : lower_; }
  const VectorXd& upper_in_use() const { return softening_ != nullptr ? ws_.upper_u : upper_; }

 private:
  const MatrixXd& J() const { return jacobians_[level_]; }
  const VectorXd& g() const { return goals_[level_]; }

  // P from N_lvl (condition recorded); velocity: (J N)#, acceleration: N (J N)# robust.
  void compute_P(double damping) {
    Workspace& w = ws_;
    LevelWorkspace& lw = *lw_;
    const MatrixXd& JN = level_times_N_lvl();
    double cond = 1.0;
    if (velocity_) {
      lw.la.damped_inverse(JN, opt_.sr_tolerance, damping, &cond, false, lw.P);
    } else {
      lw.la.damped_inverse(JN, opt_.sr_tolerance, damping, &cond, true, lw.P_raw);
      detail::LinearAlgebraWorkspace::multiply(w.N_lvl, lw.P_raw, lw.P);
    }
    raise_to(condition_, cond);
    p_current_ = damping == opt_.sr_damping;
  }

  // The condition number compute_P would record, without forming P. Once the running maximum is
  // infinite no value can change it.
  void record_condition_of_N_lvl() {
    if (condition_ == kInf) return;
    raise_to(condition_, lw_->la.condition_number(level_times_N_lvl(), opt_.sr_tolerance));
  }

  // J N_lvl; while N_lvl is still the identity of the first level, J itself.
  const MatrixXd& level_times_N_lvl() {
    if (n_lvl_identity_) return J();
    detail::LinearAlgebraWorkspace::multiply(J(), ws_.N_lvl, lw_->JN);
    return lw_->JN;
  }

  // The directions the level's Jacobian reaches in the freedom N_prev: the right singular vectors
  // of J N_prev above the rank threshold, from the decomposition behind the level's first P (or
  // the last singular_decomposition). The projector for the levels below is N_prev minus their
  // outer product.
  void keep_level_row_space() {
    const VectorXd& s = lw_->la.last_singular_values();
    const MatrixXd& V = lw_->la.last_right_singular_vectors();
    Index rank = 0;
    if (s.size() > 0 && s(0) > 0.0) {
      const double floor = tol_ * s(0);
      while (rank < s.size() && s(rank) > floor) ++rank;
    }
    lw_->Vr = V.leftCols(rank);
  }

  // An orthonormal basis (the columns of Vr) of the rows of HN, by Gram-Schmidt taking the
  // largest remaining row first: a row left below tol times the first one is dependent. Cheaper
  // than a singular value decomposition, and only the span is needed.
  void held_row_space(const MatrixXd& HN) {
    MatrixXd& R = lw_->held_t;
    R = HN.transpose();
    MatrixXd& Vr = lw_->held_basis;
    const Index k = R.cols();
    Vr.resize(n_, std::min(k, n_));
    Index rank = 0;
    double first = 0.0;
    while (rank < Vr.cols()) {
      Index best = -1;
      double best_norm = 0.0;
      for (Index j = 0; j < k; ++j) {
        const double norm = R.col(j).squaredNorm();
        if (norm > best_norm) {
          best_norm = norm;
          best = j;
        }
      }
      const double norm = std::sqrt(best_norm);
      if (best < 0 || !std::isfinite(norm)) break;
      if (rank == 0) first = norm;
      if (!(norm > tol_ * first)) break;
      auto q = Vr.col(rank);
      q = R.col(best) / norm;
      // Once more against the basis so far: one pass loses orthogonality on close rows. The
      // sizes are small enough that column loops beat two general products.
      if (rank > 0) {
        VectorXd& c = lw_->held_coeffs;
        if (c.size() < rank) c.resize(Vr.cols());
        for (Index i = 0; i < rank; ++i) c(i) = Vr.col(i).dot(q);
        for (Index i = 0; i < rank; ++i) q -= c(i) * Vr.col(i);
        q.normalize();
      }
      R.col(best).setZero();
      for (Index j = 0; j < k; ++j) R.col(j) -= q.dot(R.col(j)) * q;
      ++rank;
    }
    lw_->Vr = Vr.leftCols(rank);
  }

  // The rows the levels below must keep: the level's held rows where the caller gave them.
  const MatrixXd* held_rows() const {
    if (held_rows_ == nullptr || level_ >= held_rows_->size()) return nullptr;
    const MatrixXd& H = (*held_rows_)[level_];
    return H.rows() > 0 && H.cols() == n_ ? &H : nullptr;
  }

  // The freedom of the levels below. Every level binds them, whatever it achieved: a zero goal
  // holds a zero rate, a collapsed scale holds the rate the levels above left.
  void project_for_levels_below() {
    Workspace& w = ws_;
    if (level_ + 1 >= jacobians_.size()) return;  // no level below
    if (const MatrixXd* H = held_rows()) {
      if (n_identity_) {
        held_row_space(*H);
      } else {
        detail::LinearAlgebraWorkspace::multiply(*H, w.N_prev, lw_->HN);
        held_row_space(lw_->HN);
      }
    }
    const MatrixXd& Vr = lw_->Vr;
    lw_->VrT = Vr.transpose();
    detail::LinearAlgebraWorkspace::multiply(Vr, lw_->VrT, w.NP);
    w.N = w.N_prev - w.NP;
    w.N = (w.N.array().abs() < tight_).select(0.0, w.N);
    n_identity_ = false;
  }

  // Csat N_prev and Csat x_prev over the saturated rows, the basis of their span and u, the
  // least-norm solution of Csat N_prev u = sat - Csat x_prev. The product of a row with N_prev is
  // kept for the level: rows are only added within it, so the basis grows by Gram-Schmidt steps
  // instead of a decomposition of all rows at every saturation.
  void refresh_saturation() {
    Workspace& w = ws_;
    const Index count = static_cast<Index>(w.sat_rows.size());
    auto& CsatN = w.CsatN.shape(count, n_);
    auto& sat_rhs = w.sat_rhs.shape(count);
    for (Index i = 0; i < count; ++i) {
      const Index k = w.sat_rows[static_cast<std::size_t>(i)];
      if (!w.row_cached[static_cast<std::size_t>(k)]) {
        w.row_products.col(k).noalias() = w.N_prev.transpose() * C_.row(k).transpose();
        w.row_cached[static_cast<std::size_t>(k)] = 1;
      }
      CsatN.row(i) = w.row_products.col(k).transpose();
      sat_rhs(i) = w.sat(k) - w.y_prev(k);
    }
    // A row that left the set (a restored best) invalidates the basis: start it again.
    bool keep = w.basis_valid;
    for (std::size_t j = 0; keep && j < w.basis_rows.size(); ++j) {
      keep = w.W[static_cast<std::size_t>(w.basis_rows[j])] != 0;
    }
    if (!keep) reset_saturation_basis();
    for (Index i = 0; i < count; ++i) {
      const Index k = w.sat_rows[static_cast<std::size_t>(i)];
      if (w.in_basis[static_cast<std::size_t>(k)]) continue;
      w.in_basis[static_cast<std::size_t>(k)] = 1;
      w.basis_rows.push_back(k);
      add_to_saturation_basis(w.row_products.col(k));
    }
    w.basis_valid = true;
    const Index rank = w.sat_rank;
    if (count > 0 && rank > 0) {
      // Csat N_prev = B Qs^T with B of full column rank, so its pseudo-inverse is Qs B^+.
      auto& Bsat = w.Bsat.shape(count, rank);
      Bsat.noalias() = CsatN * w.Qs.leftCols(rank);
      w.sat_ls.least_squares(Bsat, sat_rhs, w.zsat);
      w.u.noalias() = w.Qs.leftCols(rank) * w.zsat;
    } else {
      w.u.setZero(n_);
    }
  }

  void reset_saturation_basis() {
    Workspace& w = ws_;
    w.in_basis.assign(static_cast<std::size_t>(r_), 0);
    w.basis_rows.clear();
    w.sat_rank = 0;
    w.basis_largest = 0.0;
    w.Qs.resize(n_, std::min(n_, r_));
  }

  // One Gram-Schmidt step (twice, for orthogonality on close rows). A row whose remainder is
  // below tol times the largest row norm met is dependent, the rank threshold of a pivoted
  // decomposition.
  void add_to_saturation_basis(const Eigen::Ref<const VectorXd>& v) {
    Workspace& w = ws_;
    const double v_norm = v.norm();
    if (!std::isfinite(v_norm)) return;
    if (v_norm > w.basis_largest) w.basis_largest = v_norm;
    if (w.sat_rank >= w.Qs.cols()) return;
    const Index rank = w.sat_rank;
    w.qnew = v;
    for (int pass = 0; pass < 2 && rank > 0; ++pass) {
      w.zsat.noalias() = w.Qs.leftCols(rank).transpose() * w.qnew;
      w.qnew.noalias() -= w.Qs.leftCols(rank) * w.zsat;
    }
    const double norm = w.qnew.norm();
    if (!(norm > tol_ * w.basis_largest) || !(norm > 0.0)) return;
    w.Qs.col(rank) = w.qnew / norm;
    ++w.sat_rank;
  }

  // N_lvl = N_prev minus the projector onto the span of the saturated rows.
  void remove_saturated_span() {
    Workspace& w = ws_;
    w.N_lvl = w.N_prev;
    const Index rank = w.sat_rank;
    n_lvl_identity_ = n_identity_ && rank == 0;
    if (rank > 0) w.N_lvl.noalias() -= w.Qs.leftCols(rank) * w.Qs.leftCols(rank).transpose();
  }

  // Largest violation of the rows at x_prev (y_prev = C x_prev); NaN differences are skipped.
  double violation_at_start(const VectorXd& lo, const VectorXd& hi) const {
    double worst = 0.0;
    for (Index k = 0; k < r_; ++k) {
      const double below = lo(k) - ws_.y_prev(k);
      const double above = ws_.y_prev(k) - hi(k);
      if (below > worst) worst = below;
      if (above > worst) worst = above;
    }
    return worst;
  }

  // M (sat - Csat x_prev) with M = (I - P J) pinv(Csat N_prev).
  void compute_mv() {
    Workspace& w = ws_;
    if (w.sat_rows.empty()) {
      w.mv.setZero(n_);
      return;
    }
    lw_->Ju.noalias() = J() * w.u;
    w.mv = w.u;
    w.mv.noalias() -= lw_->P * lw_->Ju;
  }

  // x_prev + P (tw - J x_prev) + mv into out.
  void candidate(const VectorXd& tw, VectorXd& out) {
    Workspace& w = ws_;
    lw_->res = tw - lw_->Jx_prev;
    out = w.x_prev + w.mv;
    out.noalias() += lw_->P * lw_->res;
  }

  void scaled_target(double s, VectorXd& out) const {
    out = s * g();
    if (!velocity_) out -= biases_[level_];
  }

  void saturate(Index k, double value, bool& new_row) {
    Workspace& w = ws_;
    if (!w.W[static_cast<std::size_t>(k)]) {
      new_row = true;
      w.W[static_cast<std::size_t>(k)] = 1;
      w.sat_rows.insert(std::lower_bound(w.sat_rows.begin(), w.sat_rows.end(), k), k);
    }
    w.sat(k) = value;
  }

  void rebuild_sat_rows() {
    Workspace& w = ws_;
    w.sat_rows.clear();
    for (Index k = 0; k < r_; ++k) {
      if (w.W[static_cast<std::size_t>(k)]) w.sat_rows.push_back(k);
    }
  }

  void save_best(double s, int iteration) {
    Workspace& w = ws_;
    w.best_W = w.W;
    w.best_sat = w.sat;
    w.best_N = w.N_lvl;
    w.best_mv = w.mv;
    best_scale_ = s;
    best_iteration_ = iteration;
  }

  void restore_best() {
    Workspace& w = ws_;
    w.W = w.best_W;
    w.sat = w.best_sat;
    rebuild_sat_rows();
    w.N_lvl = w.best_N;
    n_lvl_identity_ = false;
    w.mv = w.best_mv;
    p_current_ = false;
  }

  // The saturated rows are held only up to the damping, so a MIN_ERROR level that stalls can
  // hand back a step that breaks them. x goes back along its step from x_prev to the last point
  // that breaks no row x_prev meets (and worsens none it already breaks).
  void pull_back_into_rows() {
    Workspace& w = ws_;
    const VectorXd& lo = lower_in_use();
    const VectorXd& hi = upper_in_use();
    w.ys.noalias() = C_ * w.x;
    double t = 1.0;
    for (Index row = 0; row < r_; ++row) {
      const double y0 = w.y_prev(row);
      const double y1 = w.ys(row);
      if (!std::isfinite(y0) || !std::isfinite(y1)) continue;
      const double d = y1 - y0;
      if (y1 > hi(row) + tol_ && d > 0.0) {
        t = std::min(t, std::max(0.0, (hi(row) - y0) / d));
      } else if (y1 < lo(row) - tol_ && d < 0.0) {
        t = std::min(t, std::max(0.0, (lo(row) - y0) / d));
      }
    }
    if (t < 1.0) w.x = w.x_prev + t * (w.x - w.x_prev);
  }

  // Rest breaks the rows of the first level (windows around a moving joint): the level starts
  // from a point inside them that reaches a scale of its goal, or ends there when that point
  // settles it (true). A zero goal that the rows exclude goes on from the point to the least
  // error within the rows, like any zero-goal level whose start breaks a row.
  bool start_inside_rows(bool& is_min_error, bool allow_fallback, LevelOutcome& out,
                         double& start_scale) {
    using Kind = detail::LevelStartKind;
    Workspace& w = ws_;
    lw_->Pg.noalias() = lw_->P * g();
    // The full step from rest inside the rows: the iteration takes it as it stands.
    w.ys.noalias() = C_ * lw_->Pg;
    if (!any_row_outside(w.ys, lower_in_use(), upper_in_use(), tol_)) return false;
    const detail::LevelStart st = detail::find_level_start(
        C_, lower_in_use(), upper_in_use(), lw_->Vr, lw_->Pg, !is_min_error, opt_);
    if (st.kind == Kind::NONE) return false;
    w.x = st.point;
    const bool collapsed = st.kind == Kind::NO_SCALE && !is_min_error && g().lpNorm<1>() >= tight_;
    if (st.kind == Kind::REACHED || (collapsed && !allow_fallback)) {
      project_for_levels_below();
      out.scale = collapsed ? 0.0 : 1.0;
      out.min_error = !collapsed && is_min_error;
      return true;
    }
    if (collapsed) {
      is_min_error = true;
      out.used_fallback = true;
    }
    if (st.kind == Kind::PARTIAL) start_scale = st.scale;
    w.x_prev = w.x;
    w.y_prev.noalias() = C_ * w.x_prev;
    lw_->Jx_prev.noalias() = J() * w.x_prev;
    return false;
  }

  // Row k of the caller's bounds widened to w times its half-width around its midpoint.
  void widen_softened_rows(std::uint32_t zero_count, std::uint32_t z0) {
    Workspace& w = ws_;
    for (Index k = 0; k < r_; ++k) {
      const double f = (*softening_)(k);
      if (!(f > 1.0)) continue;
      const double h = (upper_(k) - lower_(k)) / 2.0;
      const double mid = (upper_(k) + lower_(k)) / 2.0;
      if (!(std::isfinite(h) && h > 0.0)) continue;
      const double widen = std::min(1.0 + 0.5 * (static_cast<double>(zero_count) + 1.0 -
                                                 static_cast<double>(z0)),
                                    f);
      w.lower_u(k) = mid - widen * h;
      w.upper_u(k) = mid + widen * h;
    }
  }

  Workspace& ws_;
  const std::vector<VectorXd>& goals_;
  const std::vector<VectorXd>& biases_;
  const std::vector<MatrixXd>& jacobians_;
  const MatrixXd& C_;
  const VectorXd& lower_;
  const VectorXd& upper_;
  const PrioritizedSolveOptions& opt_;
  const VectorXd* softening_;
  const bool velocity_;
  const double eps_;
  const std::vector<MatrixXd>* held_rows_;
  const Index n_;
  const Index r_;
  const double tol_;
  const double tight_;
  double condition_ = 1.0;
  SolverStatus code_ = SolverStatus::SUCCESS;
  std::size_t level_ = 0;
  LevelWorkspace* lw_ = nullptr;
  bool p_current_ = false;
  // N (the freedom left by the levels above) and N_lvl are still the identity.
  bool n_identity_ = true;
  bool n_lvl_identity_ = true;
  double best_scale_ = 0.0;
  int best_iteration_ = -1;
};

LevelOutcome PrioritizedSolve::solve_level(std::size_t level, TaskSolveMode mode,
                                           bool allow_fallback) {
  Workspace& w = ws_;
  level_ = level;
  lw_ = &w.level(level);
  const MatrixXd& Jm = J();
  const VectorXd& gv = g();
  const Index m = Jm.rows();
  const VectorXd& lo = lower_in_use();
  const VectorXd& hi = upper_in_use();
  const double p1 = opt_.sr_damping;

  LevelOutcome out;
  bool is_min_error = mode == TaskSolveMode::MIN_ERROR;

  w.x_prev = w.x;
  w.N_prev = w.N;
  w.N_lvl = w.N_prev;
  n_lvl_identity_ = n_identity_;
  w.y_prev.noalias() = C_ * w.x_prev;
  w.row_products.resize(n_, r_);
  w.row_cached.assign(static_cast<std::size_t>(r_), 0);
  w.basis_valid = false;
  const double viol_start = violation_at_start(lo, hi);
  lw_->Jx_prev.noalias() = Jm * w.x_prev;
  lw_->target = gv;
  if (!velocity_) lw_->target -= biases_[level];

  compute_P(p1);
  keep_level_row_space();
  double start_scale = 0.0;
  if (velocity_ && level == 0 && any_row_outside(w.y_prev, lo, hi, tol_) &&
      start_inside_rows(is_min_error, allow_fallback, out, start_scale)) {
    return out;
  }
  // A level with nothing to do (no goal and no rate from the levels above, or its target met)
  // runs no iteration, but still holds its rows for the levels below.
  bool active;
  // A zero goal stays zero under every scale, so when the start breaks a row no scale can help:
  // the level is solved for the least error within the rows instead (its error then shows what
  // the rows hold back), rather than handing on an answer outside them.
  const bool zero_goal_in_rows = velocity_ && gv.lpNorm<1>() < tight_ && viol_start > tol_;
  if (velocity_) {
    active = gv.lpNorm<1>() >= tight_ || lw_->Jx_prev.lpNorm<1>() >= tight_ || zero_goal_in_rows;
    if (zero_goal_in_rows) is_min_error = true;
  } else {
    active = viol_start > tol_ || (lw_->target - lw_->Jx_prev).lpNorm<1>() >= tight_;
  }
  if (!active) {
    project_for_levels_below();
    out.scale = 1.0;
    out.min_error = is_min_error;
    return out;
  }
  refresh_saturation();

  double s = 1.0;
  Index c = 0;
  std::uint32_t k = 0;
  std::uint32_t zero_count = 0;
  std::uint32_t stall = 0;
  const std::uint32_t z0 = opt_.max_zero_scale_iters > 3 ? opt_.max_zero_scale_iters / 2 : 1;
  w.best_W = w.W;
  w.best_sat = w.sat;
  w.best_N.setZero(n_, n_);
  w.best_mv.setZero(n_);
  best_scale_ = start_scale;
  best_iteration_ = -1;
  w.flagged.assign(static_cast<std::size_t>(r_), 0);

  for (;;) {
    // Full candidate.
    compute_mv();
    candidate(lw_->target, w.cand);
    w.y.noalias() = C_ * w.cand;
    bool violated = any_row_outside(w.y, lo, hi, tol_);

    // Scale and critical row.
    const bool plain_scale_level = !is_min_error;
    bool plain_scale = plain_scale_level;
    bool gave_up = false;
    if (is_min_error) {
      s = 1.0;
      c = 0;
      if (violated) {
        double worst = -1.0;
        for (Index row = 0; row < r_; ++row) {
          const double v = std::max(0.0, lo(row) - w.y(row)) + std::max(0.0, w.y(row) - hi(row));
          if (v > worst) {
            worst = v;
            c = row;
          }
        }
      }
    } else {
      lw_->Pg.noalias() = lw_->P * gv;
      w.a.noalias() = C_ * lw_->Pg;
      w.b = w.y - w.a;
      const double a_norm = w.a.norm();
      c = 0;
      if (a_norm > opt_.norm_threshold) {
        s = 0.0;
        code_ = SolverStatus::NUMERICAL_ERROR;
      } else if (velocity_) {
        if (a_norm < tol_) {
          s = 1.0;
        } else {
          double smallest = kInf;
          for (Index row = 0; row < r_; ++row) {
            double q;
            const double ak = w.a(row);
            const double lok = lo(row) - w.b(row);
            const double hik = hi(row) - w.b(row);
            if (w.W[static_cast<std::size_t>(row)]) {
              q = kInf;
            } else if (std::fabs(ak) <= 1e-10 || std::fabs(ak) >= 1e10) {
              q = 1.0;
            } else if (ak < 0.0) {
              q = (lok >= 0.0 || hik < ak) ? 1.0 : lok / ak;
            } else {
              q = (hik <= 0.0 || ak < lok) ? 1.0 : hik / ak;
            }
            q = std::min(q, 1.0);
            if (q < smallest) {
              smallest = q;
              c = row;
            }
          }
          s = smallest;
        }
      } else {
        double upper_end = 1.0;
        double lower_end = 0.0;
        for (Index row = 0; row < r_; ++row) {
          if (w.W[static_cast<std::size_t>(row)]) continue;
          const double ak = w.a(row);
          const double lok = lo(row) - w.b(row);
          const double hik = hi(row) - w.b(row);
          double smin;
          double smax;
          if (!std::isfinite(lok) || !std::isfinite(hik) || !std::isfinite(ak) || hik < lok) {
            smin = 1.0;
            smax = 0.0;
          } else if (std::fabs(ak) > 1e-10) {
            if (ak > 0.0) {
              smin = std::max(lok / ak, 0.0);
              smax = std::min(hik / ak, 1.0);
            } else {
              smin = std::max(hik / ak, 0.0);
              smax = std::min(lok / ak, 1.0);
            }
          } else if (lok > 0.0 || hik < 0.0) {
            smin = 1.0;
            smax = 0.0;
          } else {
            smin = 0.0;
            smax = 1.0;
          }
          if (smax < upper_end) {
            upper_end = smax;
            c = row;
          }
          if (smin > lower_end) {
            lower_end = smin;
            if (lower_end > upper_end + tol_) c = row;
          }
        }
        s = lower_end <= upper_end + tol_ ? std::min(1.0, std::max(0.0, upper_end)) : 0.0;
      }
      if (!std::isfinite(s)) s = 0.0;

      // Decision.
      bool may_saturate = true;
      if (!velocity_ && violated && s <= tol_) {
        w.rank_tmp.noalias() = C_.row(c) * w.N_lvl;
        w.la.cod_compute(w.rank_tmp, tol_);
        w.la.cod_pinv(w.NP);
        w.Nrank = w.N_lvl;
        w.Nrank.noalias() -= w.NP * w.rank_tmp;
        w.rank_tmp.noalias() = Jm * w.Nrank;
        may_saturate = w.la.colpiv_rank(w.rank_tmp, tol_) >= m;
      }
      if (s <= tol_ && allow_fallback && (velocity_ || !violated || !may_saturate)) {
        is_min_error = true;
        s = 1.0;
        zero_count = 0;
        out.used_fallback = true;
        plain_scale = false;
      } else if (softening_ != nullptr && s > 0.0) {
        s = std::max(s, tol_);
      }
      if (!is_min_error) {
        if (s == 0.0) {
          ++zero_count;
          if (level > 0) {
            w.x = w.x_prev;
            s = 0.0;
            gave_up = true;
          }
        } else {
          zero_count = 0;
        }
      }
    }

    bool committed = false;
    bool stopped = false;
    bool n_lvl_changed = false;
    if (!gave_up) {
      if (k >= opt_.max_iters) {
        w.x = w.x_prev;
        out.iteration_limit = true;
        out.iterations = k;
        return out;
      }
      if (softening_ != nullptr && !is_min_error && zero_count >= z0) {
        widen_softened_rows(zero_count, z0);
      }

      // Scaled candidate.
      scaled_target(is_min_error ? 1.0 : s, lw_->tw);
      candidate(lw_->tw, w.step);
      w.ys.noalias() = C_ * w.step;
      bool any_flag = false;
      for (Index row = 0; row < r_; ++row) {
        const bool f = w.ys(row) < lo(row) - tol_ || w.ys(row) > hi(row) + tol_;
        w.flagged[static_cast<std::size_t>(row)] = f;
        any_flag = any_flag || f;
      }

      bool saturate_now = any_flag;
      if (!any_flag) {
        const bool seek_larger = !velocity_ && plain_scale && violated && s < 1.0 - tol_;
        if (!seek_larger) {
          w.x = w.step;
          save_best(s, static_cast<int>(k));
          committed = true;
        } else {
          if (s >= best_scale_) {
            w.x = w.step;
            save_best(s, static_cast<int>(k));
          }
          saturate_now = true;
        }
      }

      if (saturate_now) {
        bool new_row = false;
        auto clamp_value = [&](Index row) { return std::min(hi(row), std::max(w.ys(row), lo(row))); };
        if (s == 1.0 && plain_scale && any_flag && !w.flagged[static_cast<std::size_t>(c)]) {
          for (Index row = 0; row < r_; ++row) {
            if (w.flagged[static_cast<std::size_t>(row)]) saturate(row, clamp_value(row), new_row);
          }
        } else {
          saturate(c, clamp_value(c), new_row);
        }

        refresh_saturation();
        remove_saturated_span();
        n_lvl_changed = true;
        p_current_ = false;

        if (!is_min_error) {
          Index rank = 0;
          if (w.N_lvl.cwiseAbs().colwise().sum().maxCoeff() >= tight_) {
            w.rank_tmp.noalias() = Jm * w.N_lvl;
            rank = w.la.colpiv_rank(w.rank_tmp, tol_);
          }
          if (rank < m || zero_count > opt_.max_zero_scale_iters) {
            bool skip_recompute = false;
            const bool recent_best =
                best_iteration_ >= 0 && best_iteration_ + 1 >= static_cast<int>(k);
            if (velocity_ || recent_best) {
              restore_best();
              s = best_scale_;
            } else if (viol_start <= tol_) {
              w.x = w.x_prev;
              w.W = w.best_W;
              w.sat = w.best_sat;
              rebuild_sat_rows();
              w.N_lvl = w.N_prev;
              n_lvl_identity_ = n_identity_;
              w.mv.setZero(n_);
              s = 0.0;
              skip_recompute = true;
            } else {
              s = 0.0;
              compute_P(p1);
              compute_mv();
            }
            if (!skip_recompute) {
              scaled_target(s, lw_->tw);
              double damping = p1;
              if (plain_scale && rank > 0 && rank < m) {
                damping = p1 * static_cast<double>(m) / static_cast<double>(rank);
              }
              if (!p_current_ || damping != p1) compute_P(damping);
              candidate(lw_->tw, w.x);
            }
            stopped = true;
          }
        } else {
          if (!new_row) {
            ++stall;
            if (stall > opt_.max_zero_scale_iters) {
              if (best_scale_ > tol_) {
                restore_best();
                s = best_scale_;
              } else {
                s = 1.0;
                compute_P(p1);
                compute_mv();
              }
              scaled_target(1.0, lw_->tw);
              if (!p_current_) compute_P(p1);
              candidate(lw_->tw, w.x);
              pull_back_into_rows();
              stopped = true;
            }
          } else {
            stall = 0;
          }
        }
      }
    }

    if (k == opt_.max_iters) {
      out.iteration_limit = true;
      out.iterations = k;
      return out;
    }
    ++k;

    const bool keep_going = violated && !committed && !stopped && !gave_up;
    if (!keep_going) {
      if (n_lvl_changed && !p_current_) record_condition_of_N_lvl();
      break;
    }
    if (!p_current_) compute_P(p1);
  }

  // A level held back (scale below 1, even 0) keeps what it achieved: the levels below may not
  // move its rows either.
  project_for_levels_below();
  out.scale = s;
  out.min_error = is_min_error;
  out.iterations = k;
  if (zero_goal_in_rows) {
    out.zero_goal_in_rows = true;
    // A level asked to scale reports scale 0: the rows, not its goal, set its rate.
    if (mode != TaskSolveMode::MIN_ERROR) {
      out.min_error = false;
      out.scale = 0.0;
    }
  }
  return out;
}

SolverResult solve_prioritized(const std::vector<VectorXd>& goals,
                               const std::vector<VectorXd>& affine_biases,
                               const std::vector<MatrixXd>& jacobians, const MatrixXd& C,
                               const VectorXd& lower, const VectorXd& upper,
                               const PrioritizedSolveOptions& options,
                               const std::vector<ObjectiveSolveConfig>& objective_configs,
                               const VectorXd* softening_factors,
                               const PrioritizedSolveProfile& profile,
                               const std::vector<MatrixXd>* held_rows) {
  const auto start = BackendClock::now();
  const bool velocity = profile.velocity_level == 1;
  auto fail = [&](SolverStatus status, const char* message) {
    return make_backend_failure_result(start, status, message);
  };
  auto fail_with_zeros = [&](SolverStatus status, const char* message) {
    SolverResult result = make_backend_failure_result(start, status, message);
    result.solution.assign(static_cast<std::size_t>(C.cols()), 0.0);
    return result;
  };

  // Input checks, in order.
  if (goals.size() != jacobians.size()) return fail(SolverStatus::SHAPE_MISMATCH, kMsgGoalsJacobians);
  if (!(velocity && affine_biases.empty()) && affine_biases.size() != goals.size()) {
    return fail(SolverStatus::SHAPE_MISMATCH, kMsgBiases);
  }
  if (C.cols() == 0 || C.rows() == 0) return fail(SolverStatus::EMPTY_PROBLEM, kMsgEmptyConstraints);
  const Index n = C.cols();
  const Index r = C.rows();
  if (lower.size() != r || upper.size() != lower.size()) {
    return fail(SolverStatus::CONSTRAINT_BOUNDS_MISMATCH, kMsgBoundsMismatch);
  }
  if (goals.empty()) return fail(SolverStatus::EMPTY_PROBLEM, kMsgNoObjectives);
  if (!C.allFinite() || !lower.allFinite() || !upper.allFinite()) {
    return fail_with_zeros(SolverStatus::NON_FINITE_INPUT, kMsgNonFiniteConstraints);
  }
  for (Index k = 0; k < r; ++k) {
    if (lower(k) > upper(k)) return fail(SolverStatus::INVALID_INPUT, kMsgCrossedBounds);
  }
  if (softening_factors != nullptr) {
    if (softening_factors->size() != r) return fail(SolverStatus::SHAPE_MISMATCH, kMsgSofteningSize);
    for (Index k = 0; k < r; ++k) {
      const double f = (*softening_factors)(k);
      if (!std::isfinite(f) || f < 1.0) return fail(SolverStatus::INVALID_INPUT, kMsgSofteningValue);
    }
  }
  const std::size_t L = goals.size();
  for (std::size_t i = 0; i < L; ++i) {
    const MatrixXd& J = jacobians[i];
    if (J.cols() != n || goals[i].size() != J.rows()) {
      return fail(SolverStatus::SHAPE_MISMATCH, kMsgJacobianDims);
    }
    if (!velocity && affine_biases[i].size() != goals[i].size()) {
      return fail(SolverStatus::SHAPE_MISMATCH, kMsgBiasDims);
    }
    if (!J.allFinite() || !goals[i].allFinite() || (!velocity && !affine_biases[i].allFinite())) {
      return fail_with_zeros(SolverStatus::NON_FINITE_INPUT, kMsgNonFiniteObjectives);
    }
  }

  auto level_mode = [&](std::size_t i) {
    return i < objective_configs.size() ? objective_configs[i].mode : TaskSolveMode::SCALE;
  };
  auto level_fallback = [&](std::size_t i) {
    return i < objective_configs.size() && objective_configs[i].allow_min_error_fallback;
  };
  auto target_of = [&](std::size_t i) -> VectorXd {
    return velocity ? goals[i] : VectorXd(goals[i] - affine_biases[i]);
  };

  // Phase I on the rows that stay hard, at the acceleration level only.
  if (!velocity && !profile.skip_phase_one) {
    // Without softening every row is hard: certify C itself rather than a copy of it.
    int verdict = 0;
    VectorXd point;
    if (softening_factors == nullptr) {
      verdict = certify_hard_constraint_feasibility(C, lower, upper, options, point);
    } else {
      std::vector<Index> hard;
      hard.reserve(static_cast<std::size_t>(r));
      for (Index k = 0; k < r; ++k) {
        if ((*softening_factors)(k) <= 1.0) hard.push_back(k);
      }
      if (!hard.empty()) {
        const Index h = static_cast<Index>(hard.size());
        MatrixXd Ch(h, n);
        VectorXd lh(h), uh(h);
        for (Index i = 0; i < h; ++i) {
          const Index k = hard[static_cast<std::size_t>(i)];
          Ch.row(i) = C.row(k);
          lh(i) = lower(k);
          uh(i) = upper(k);
        }
        verdict = certify_hard_constraint_feasibility(Ch, lh, uh, options, point);
      }
    }
    if (verdict != 0) {
      BackendLevelFailureContext context;
      context.variable_count = n;
      context.start = start;
      context.level_count = L;
      context.velocity_level = velocity;
      context.goals = &goals;
      context.affine_biases = &affine_biases;
      context.objective_configs = &objective_configs;
      return verdict == 1
                 ? make_backend_level_failure_result(context, SolverStatus::INFEASIBLE,
                                                     kMsgPhaseOneInfeasible)
                 : make_backend_level_failure_result(context, SolverStatus::NO_PROGRESS,
                                                     kMsgPhaseOneUndecided);
    }
  }

  Workspace& ws = thread_workspace();
  double condition = 1.0;

  // Single-level shortcut: one damped inverse and one product with C.
  if (softening_factors == nullptr && L == 1) {
    const TaskSolveMode mode = level_mode(0);
    const VectorXd t0 = target_of(0);
    double cond = 1.0;
    ws.la.damped_inverse(jacobians[0], options.sr_tolerance, options.sr_damping, &cond, false, ws.P);
    VectorXd x = ws.P * t0;
    condition = 1.0;
    raise_to(condition, cond);
    bool take = x.allFinite();
    if (take) {
      ws.y.noalias() = C * x;
      take = !any_row_outside(ws.y, lower, upper, options.solver_tolerance);
    }
    const double error = (jacobians[0] * x - t0).norm();
    if (take && !(velocity || mode == TaskSolveMode::MIN_ERROR ||
                  error <= (t0.norm() + 1.0) * options.solver_tight_tolerance)) {
      take = false;
    }
    if (take) {
      SolverResult result;
      result.status = SolverStatus::SUCCESS;
      result.solution.assign(x.data(), x.data() + n);
      result.iterations = 1;
      result.final_error = 0.0;
      result.task_scales = {mode == TaskSolveMode::MIN_ERROR ? -1.0 : 1.0};
      result.task_errors = {error};
      result.task_modes_effective = {reported_mode(mode)};
      result.task_used_fallback = {false};
      result.condition_number = condition;
      result.computation_time_ms = elapsed_ms_since(start);
      return result;
    }
  }

  const double eps = std::max({profile.min_violation_tolerance, options.solver_tolerance,
                               options.solver_tight_tolerance});
  PrioritizedSolve solve(ws, goals, affine_biases, jacobians, C, lower, upper, options,
                         softening_factors, velocity, eps, held_rows);
  solve.start(condition);
  ws.scales.assign(L, 0.0);
  ws.modes.assign(L, 0);
  ws.fallback.assign(L, false);
  ws.zero_goal_in_rows.assign(L, false);
  bool non_finite = false;
  bool collapsed_outside = false;
  auto finish_result = [&](SolverStatus code) {
    const VectorXd& x = solve.solution();
    SolverResult result;
    result.solution.assign(x.data(), x.data() + n);
    result.task_scales = ws.scales;
    result.task_errors.resize(L);
    for (std::size_t i = 0; i < L; ++i) {
      ws.residual.noalias() = jacobians[i] * x;
      if (velocity) {
        ws.residual -= goals[i];
      } else {
        ws.target = goals[i] - affine_biases[i];
        ws.residual -= ws.target;
      }
      result.task_errors[i] = ws.residual.norm();
    }
    result.task_modes_effective.resize(L);
    for (std::size_t i = 0; i < L; ++i) {
      result.task_modes_effective[i] =
          ws.modes[i] == 1 ? TaskSolveMode::MIN_ERROR : TaskSolveMode::SCALE;
    }
    result.task_used_fallback = ws.fallback;
    result.iterations = static_cast<std::uint32_t>(L);
    result.final_error = 0.0;
    result.condition_number = solve.condition();
    result.status = code;
    switch (code) {
      case SolverStatus::SUCCESS: break;
      case SolverStatus::NO_PROGRESS:
        result.status_message = collapsed_outside ? kMsgCollapsedOutside : kMsgNoProgress;
        break;
      case SolverStatus::INFEASIBLE: result.status_message = kMsgRowsInfeasible; break;
      default: result.status_message = non_finite ? kMsgNonFiniteState : kMsgViolation; break;
    }
    result.computation_time_ms = elapsed_ms_since(start);
    return result;
  };
  // The scales once x was replaced by the least-violating point: no level's goal was served.
  auto zero_scales = [&]() {
    for (std::size_t j = 0; j < L; ++j) ws.scales[j] = ws.modes[j] == 1 ? -1.0 : 0.0;
  };

  for (std::size_t i = 0; i < L; ++i) {
    const TaskSolveMode mode = level_mode(i);
    ws.modes[i] = mode == TaskSolveMode::MIN_ERROR ? 1 : 0;
    if (softening_factors != nullptr) {
      ws.lower_u = lower;
      ws.upper_u = upper;
    }
    const LevelOutcome level = solve.solve_level(i, mode, level_fallback(i));
    if (level.iteration_limit && velocity) {
      // Rows that admit no solution can keep a level iterating to the limit: say so instead.
      VectorXd& x = solve.solution();
      x.setZero(n);
      ws.y.setZero(r);
      bool replaced = false;
      if (any_row_outside(ws.y, solve.lower_in_use(), solve.upper_in_use(),
                          options.solver_tolerance) &&
          certified_infeasible_rows(C, solve.lower_in_use(), solve.upper_in_use(), options, x,
                                    ws.y, replaced)) {
        for (std::size_t j = i + 1; j < L; ++j) ws.modes[j] = level_mode(j) == TaskSolveMode::MIN_ERROR;
        zero_scales();
        return finish_result(SolverStatus::INFEASIBLE);
      }
    }
    if (level.iteration_limit) {
      SolverResult result = make_backend_failure_result(start, SolverStatus::NUMERICAL_ERROR,
                                                        kMsgIterationLimit);
      result.solution.assign(static_cast<std::size_t>(n), 0.0);
      result.task_scales.assign(L, 0.0);
      result.iterations = level.iterations;
      return result;
    }
    ws.scales[i] = level.min_error ? -1.0 : level.scale;
    ws.modes[i] = level.min_error ? 1 : 0;
    ws.fallback[i] = level.used_fallback;
    ws.zero_goal_in_rows[i] = level.zero_goal_in_rows;
  }

  // Final checks with the bounds in use.
  VectorXd& x = solve.solution();
  const VectorXd& lo = solve.lower_in_use();
  const VectorXd& hi = solve.upper_in_use();
  SolverStatus code = solve.code();
  // One product C x for both sides.
  ws.y.noalias() = C * x;
  const bool outside = any_row_outside(ws.y, lo, hi, options.solver_tolerance);
  // The bound test runs whenever some level moved the solution: a MIN_ERROR level (-1) or a
  // positive scale. When every level collapsed to scale 0 it is skipped, unless the rows
  // themselves admit no solution: that is never a success.
  bool bound_test = !velocity;
  for (double s : ws.scales) {
    if (s != 0.0) bound_test = true;
  }
  if (bound_test && outside) code = SolverStatus::NUMERICAL_ERROR;
  if (velocity && outside) {
    bool replaced = false;
    VectorXd feasible;
    if (certified_infeasible_rows(C, lo, hi, options, x, ws.y, replaced, &feasible)) {
      code = SolverStatus::INFEASIBLE;
      if (replaced) zero_scales();
    } else if (code == SolverStatus::SUCCESS) {
      // The rows can be met, but every level collapsed and left x outside them. The answer
      // becomes the point nearest rest on the way to the certifier's feasible point (the rows
      // are convex, so the feasible part of that segment is one interval); the scales stay 0.
      if (!(feasible.size() == n && move_into_rows(C, lo, hi, options.solver_tolerance, feasible, x, ws.y))) {
        code = SolverStatus::NO_PROGRESS;
        collapsed_outside = true;
      }
    }
  }
  if (velocity && code == SolverStatus::SUCCESS) {
    // A zero-goal level that the rows moved is a success only where its goal is still met.
    for (std::size_t i = 0; i < L; ++i) {
      if (!ws.zero_goal_in_rows[i]) continue;
      ws.residual.noalias() = jacobians[i] * x;
      if (ws.residual.norm() > eps) {
        code = SolverStatus::NO_PROGRESS;
        break;
      }
    }
  }
  if (!velocity && code == SolverStatus::SUCCESS) {
    for (std::size_t i = 0; i < L; ++i) {
      if (ws.modes[i] == 1) continue;
      const VectorXd ri = ws.scales[i] * goals[i] - affine_biases[i];
      if ((jacobians[i] * x - ri).norm() > std::max(1.0, ri.norm()) * eps) {
        code = SolverStatus::NO_PROGRESS;
        break;
      }
    }
  }
  non_finite = !x.allFinite();
  for (double s : ws.scales) non_finite = non_finite || !std::isfinite(s);
  if (non_finite) {
    x.setZero(n);
    ws.scales.assign(L, 0.0);
    code = SolverStatus::NUMERICAL_ERROR;
  }
  return finish_result(code);
}

}  // namespace

SolverResult computeMultiObjectiveVelocitySolutionEigen(
    const std::vector<VectorXd>& goals, const std::vector<VectorXd>& affine_biases,
    const std::vector<MatrixXd>& jacobians, const MatrixXd& C, const VectorXd& lower,
    const VectorXd& upper, const PrioritizedSolveOptions& options,
    const std::vector<ObjectiveSolveConfig>& objective_configs, const VectorXd* softening_factors,
    const PrioritizedSolveProfile& profile) {
  return solve_prioritized(goals, affine_biases, jacobians, C, lower, upper, options,
                           objective_configs, softening_factors, profile, nullptr);
}

SolverResult detail::prioritized_solve_holding_rows(
    const std::vector<VectorXd>& goals, const std::vector<VectorXd>& affine_biases,
    const std::vector<MatrixXd>& jacobians, const MatrixXd& C, const VectorXd& lower,
    const VectorXd& upper, const PrioritizedSolveOptions& options,
    const std::vector<ObjectiveSolveConfig>& objective_configs, const VectorXd* softening_factors,
    const PrioritizedSolveProfile& profile, const std::vector<MatrixXd>& held_rows) {
  return solve_prioritized(goals, affine_biases, jacobians, C, lower, upper, options,
                           objective_configs, softening_factors, profile, &held_rows);
}

SolverResult normalize_hard_rows_and_solve(const std::vector<VectorXd>& goals,
                                           const std::vector<VectorXd>& affine_biases,
                                           const std::vector<MatrixXd>& jacobians,
                                           const MatrixXd& C, const VectorXd& lower,
                                           const VectorXd& upper,
                                           const PrioritizedSolveOptions& options,
                                           const std::vector<ObjectiveSolveConfig>& objective_configs,
                                           bool skip_row_normalisation, bool skip_phase_one) {
  PrioritizedSolveProfile profile;
  profile.velocity_level = 0;
  profile.min_violation_tolerance = 1e-8;
  profile.skip_phase_one = skip_phase_one;
  if (skip_row_normalisation) {
    return computeMultiObjectiveVelocitySolutionEigen(goals, affine_biases, jacobians, C, lower,
                                                      upper, options, objective_configs, nullptr,
                                                      profile);
  }
  MatrixXd Cs = C;
  VectorXd ls = lower;
  VectorXd us = upper;
  if (C.rows() > 0 && C.rows() == lower.size() && C.rows() == upper.size()) {
    for (Index i = 0; i < C.rows(); ++i) {
      const double norm = C.row(i).stableNorm();
      if (norm == 0.0 || std::isnan(norm) || std::fabs(norm) > std::numeric_limits<double>::max()) {
        continue;
      }
      Cs.row(i) /= norm;
      ls(i) /= norm;
      us(i) /= norm;
    }
  }
  return computeMultiObjectiveVelocitySolutionEigen(goals, affine_biases, jacobians, Cs, ls, us,
                                                    options, objective_configs, nullptr, profile);
}

}  // namespace soravel
