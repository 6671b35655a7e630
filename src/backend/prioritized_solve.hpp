// The prioritized solve's state and stages, shared by the files that build it: the road
// (prioritized.cpp), the level iteration (prioritized_level.cpp), the saturation of hard rows
// (prioritized_saturation.cpp) and the held-row basis for the levels below (prioritized_held_rows.cpp).
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "backend/kernels.hpp"
#include "backend/level_start.hpp"
#include "soravel/backend.hpp"

namespace soravel::detail::prioritized {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Entries of a product below this many roundings of its largest factor entry (times the inner
// dimension) are noise.
constexpr double kNoiseFloor = 64.0 * std::numeric_limits<double>::epsilon();

// A running maximum that a NaN cannot poison.
inline void raise_to(double& running, double value) {
  if (value > running) running = value;
}

// q brought back into the freedom N (a projector) where the rounding of the products that formed
// it left more of it outside than N itself is known to (N drops entries below `known`): a row the
// levels above nearly used up, or a direction of a small singular value, is known only to its
// rounding over its small size. Taken off N, that part would open directions the levels above
// hold. True when q moved; q is left bit for bit otherwise. kept: n entries of scratch.
inline bool bring_into_freedom(const MatrixXd& N, Eigen::Ref<VectorXd> q,
                               Eigen::Ref<VectorXd> kept, double known) {
  kept = q;
  q.noalias() = N * kept;
  if ((kept - q).norm() <= known * kept.norm()) {
    q = kept;
    return false;
  }
  return true;
}

// Whether some row value y(k) lies below lo(k) - tol or above hi(k) + tol; NaN values do not.
inline bool any_row_outside(const VectorXd& y, const VectorXd& lo, const VectorXd& hi, double tol) {
  for (Index k = 0; k < y.size(); ++k) {
    if (y(k) < lo(k) - tol || y(k) > hi(k) + tol) return true;
  }
  return false;
}

// Buffers reused from solve to solve of one thread; their sizes settle after the first solve of a
// given shape, so the level loop runs without allocating.
// Buffers of one level; a level keeps its shapes from solve to solve.
struct LevelWorkspace {
  LinearAlgebraWorkspace la;
  LinearAlgebraWorkspace rel_la;  // the release search's least-squares steps
  MatrixXd P, P_raw, JN, HN, Vr, VrT, held_t, held_basis, rel_JF;
  // J N_lvl for the level's rank tests (the workspace's own buffer serves rows of other shapes).
  MatrixXd rank_JN;
  // The freedom the levels above left this level (acceleration level only; none when identity).
  MatrixXd N_start;
  bool N_start_identity = true;
  VectorXd target, Jx_prev, tw, res, Ju, Pg, held_coeffs, rel_e, rel_res;
  // J times the level's first, unpinned full step, and J x at the level start.
  VectorXd free_rate, start_rate;
  // The freedom N_lvl behind the last P of this level in this solve, with its damping and
  // condition number: a P asked for again in the same freedom is the one already formed.
  MatrixXd memo_N;
  bool memo_valid = false;
  double memo_damping = 0.0;
  double memo_condition = 1.0;
  std::vector<char> held_taken;
};

struct Workspace {
  LinearAlgebraWorkspace la;       // rank tests and the single-level shortcut
  LinearAlgebraWorkspace sat_ls;   // least squares on the saturated rows
  std::vector<std::unique_ptr<LevelWorkspace>> levels;
  MatrixXd N, N_prev, N_lvl, best_N, P, rank_tmp, NP, Nrank, row_products;
  // The pseudo-inverse of a row in the freedom (a column; NP keeps its square shape).
  MatrixXd row_pinv;
  VectorXd x, x_prev, y_prev, sat, best_sat, lower_u, upper_u, u, mv, best_mv, best_x, step, cand,
      y, a, b, ys, residual, target;
  // Rows within the tolerance of the bound a velocity level's step pushes against, from its
  // last scale test.
  std::vector<char> resting;
  GrowingMatrix<MatrixXd> CsatN, Bsat;
  GrowingMatrix<VectorXd> sat_rhs;
  std::vector<char> W, best_W, flagged, row_cached;
  std::vector<Index> sat_rows;
  // Orthonormal basis (first sat_rank columns of Qs) of the span of the saturated rows times
  // N_prev, grown one row at a time within a level; basis_rows lists the rows it has taken in.
  MatrixXd Qs;
  VectorXd zsat, qnew;
  // The saturation at the level start, and the buffers of the release test and search of a
  // MIN_ERROR level: the working rows' factors (rel_Q, rel_R, rel_pivot), the freedom they
  // leave (rel_F), the search's point, row values, step and its row values.
  std::vector<char> level_start_W, rel_side;
  std::vector<Index> rel_rows, rel_pivot;
  // The rows the working-row factors were last formed from, and the rank and largest row norm
  // after each of them; the same for the factors as they were before their last change.
  std::vector<Index> rel_factored, rel_rank_after, rel_kept_rows, rel_kept_pivot,
      rel_kept_rank_after;
  std::vector<double> rel_largest_after, rel_kept_largest_after;
  MatrixXd rel_kept_Q, rel_kept_R;
  bool rel_factored_valid = false;
  bool rel_kept_valid = false;
  MatrixXd rel_Q, rel_R, rel_F;
  // The search's steps on a basis of the working rows' freedom: their reflectors, the basis,
  // J times it and the right-hand side it reduces.
  GrowingMatrix<MatrixXd> rel_H, rel_Z, rel_A;
  GrowingMatrix<VectorXd> rel_tau, rel_b, rel_e_inv;
  VectorXd rel_g, rel_v, rel_c, rel_q, rel_lambda, rel_y, rel_x, rel_p, rel_cp;
  std::vector<char> in_basis;
  std::vector<Index> basis_rows;
  Index sat_rank = 0;
  double basis_largest = 0.0;
  // The largest relative error of a basis direction: its row's rounding over its product.
  double basis_noise = 0.0;
  bool basis_valid = false;
  std::vector<double> scales;
  std::vector<int> modes;
  std::vector<bool> fallback;
  std::vector<bool> zero_goal_in_rows;
  // The acceleration entry's rows at unit norm, and a level's scaled target in the final checks.
  MatrixXd normalised_rows;
  VectorXd normalised_lower, normalised_upper, scaled_target, phase_one_point;
  // The rows (and sides) of the last certificate that showed this shape's rows infeasible.
  std::vector<Index> infeasible_rows;
  std::vector<int> infeasible_sides;
  // The first level's start inside its rows.
  detail::LevelStart level_start;

  LevelWorkspace& level(std::size_t i) {
    while (levels.size() <= i) levels.push_back(std::make_unique<LevelWorkspace>());
    return *levels[i];
  }
};

// The thread's workspace for problems of this shape: rows x cols hard rows and the levels'
// Jacobians.
Workspace& thread_workspace(Index rows, Index cols, const std::vector<MatrixXd>& jacobians);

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
    reserve_for_shape();
    ws_.x.setZero(n_);
    ws_.N.setIdentity(n_, n_);
    n_identity_ = true;
    ws_.W.assign(static_cast<std::size_t>(r_), 0);
    ws_.sat.setZero(r_);
    ws_.sat_rows.clear();
    condition_ = condition;
    code_ = SolverStatus::SUCCESS;
    rows_excluded_ = false;
    if (softening_ != nullptr) {
      ws_.lower_u = lower_;
      ws_.upper_u = upper_;
    }
  }

  LevelOutcome solve_level(std::size_t level, TaskSolveMode mode, bool allow_fallback);

  // Capacity for every row list and saturation buffer of this problem's shape, so that a
  // saturation or release met for the first time in a later solve allocates nothing.
  void reserve_for_shape() {
    Workspace& w = ws_;
    const auto rows = static_cast<std::size_t>(r_);
    for (std::vector<char>* list : {&w.W, &w.best_W, &w.level_start_W, &w.row_cached, &w.flagged,
                                    &w.resting, &w.in_basis, &w.rel_side}) {
      list->reserve(rows);
    }
    for (std::vector<Index>* list :
         {&w.sat_rows, &w.basis_rows, &w.rel_rows, &w.rel_pivot, &w.rel_factored,
          &w.rel_rank_after, &w.rel_kept_rows, &w.rel_kept_pivot, &w.rel_kept_rank_after}) {
      list->reserve(rows);
    }
    w.rel_largest_after.reserve(rows);
    w.rel_kept_largest_after.reserve(rows);
    w.CsatN.reserve(r_ * n_);
    w.Bsat.reserve(r_ * n_);
    w.sat_rhs.reserve(r_);
    w.sat_ls.reserve_least_squares(r_, n_);
    // Buffers no solve has used yet take the size a level gives them first; one in use keeps
    // whatever size its last use gave it.
    const auto first = [](VectorXd& v, Index size) {
      if (v.size() == 0) v.resize(size);
    };
    for (VectorXd* v : {&w.x_prev, &w.mv, &w.u, &w.step, &w.cand, &w.best_mv, &w.best_x, &w.qnew}) {
      first(*v, n_);
    }
    for (VectorXd* v : {&w.y_prev, &w.ys, &w.best_sat}) first(*v, r_);
    if (w.best_N.size() == 0) w.best_N.resize(n_, n_);
    for (std::size_t i = 0; i < jacobians_.size(); ++i) {
      LevelWorkspace& lw = w.level(i);
      const Index m = jacobians_[i].rows();
      for (VectorXd* v : {&lw.res, &lw.Ju, &lw.Jx_prev, &lw.tw, &lw.target, &lw.start_rate,
                          &lw.free_rate}) {
        first(*v, m);
      }
      first(lw.Pg, n_);
      first(lw.rel_e, m);
      first(lw.rel_res, m);
      if (lw.rank_JN.size() == 0) lw.rank_JN.resize(m, n_);
      if (lw.rel_JF.size() == 0) lw.rel_JF.resize(m, n_);
      if (lw.JN.size() == 0) lw.JN.resize(m, n_);
      lw.la.reserve_decompositions(m, n_);
      lw.rel_la.reserve_decompositions(m, n_);
    }
    // The release test and search of a MIN_ERROR level.
    if (w.rel_Q.size() == 0) w.rel_Q.resize(n_, n_);
    if (w.rel_R.size() == 0) w.rel_R.resize(n_, r_);
    if (w.rel_kept_Q.size() == 0) w.rel_kept_Q.resize(n_, n_);
    if (w.rel_kept_R.size() == 0) w.rel_kept_R.resize(n_, r_);
    if (w.rel_F.size() == 0) w.rel_F.resize(n_, n_);
    for (MatrixXd* M : {&w.Nrank, &w.NP, &w.N, &w.N_prev, &w.N_lvl}) {
      if (M->size() == 0) M->resize(n_, n_);
    }
    if (w.rank_tmp.size() == 0) w.rank_tmp.resize(1, n_);
    if (w.row_products.size() == 0) w.row_products.resize(n_, r_);
    if (w.Qs.size() == 0) w.Qs.resize(n_, std::min(n_, r_));
    if (w.zsat.size() < n_) w.zsat.resize(n_);
    first(w.level_start.point, n_);
    for (VectorXd* v : {&w.rel_g, &w.rel_v, &w.rel_c, &w.rel_q, &w.rel_x, &w.rel_p}) first(*v, n_);
    for (VectorXd* v : {&w.rel_lambda, &w.rel_y, &w.rel_cp}) first(*v, r_);
    w.rel_H.reserve(n_ * n_);
    w.rel_tau.reserve(n_);
    w.rel_Z.reserve(n_ * n_);
    w.rel_e_inv.reserve(n_);
    Index widest = 0;
    for (const MatrixXd& J : jacobians_) widest = std::max(widest, J.rows());
    w.rel_A.reserve(widest * n_);
    w.rel_b.reserve(widest);
    // A first level outside its rows starts from a point inside them.
    detail::reserve_level_start(C_, lower_, upper_);
  }

  const VectorXd& solution() const { return ws_.x; }
  VectorXd& solution() { return ws_.x; }
  double condition() const { return condition_; }
  SolverStatus code() const { return code_; }
  void set_code(SolverStatus code) { code_ = code; }
  // Whether a first level whose rows exclude rest starts from a point inside them (always at the
  // velocity level).
  void set_start_inside_rows(bool inside) { start_inside_ = inside; }
  // Whether the Phase I on the rows decides the result wherever the answer leaves them (the
  // acceleration level without softening): a level start that finds them certified infeasible
  // by a certificate showing every answer to leave them then stops the level there.
  void set_phase_one_decides(bool decides) { phase_one_decides_ = decides; }
  // That happened: the Phase I on the rows gives verdict 1.
  bool rows_excluded() const { return rows_excluded_; }
  const VectorXd& lower_in_use() const { return softening_ != nullptr ? ws_.lower_u : lower_; }
  const VectorXd& upper_in_use() const { return softening_ != nullptr ? ws_.upper_u : upper_; }

 private:
  const MatrixXd& J() const { return jacobians_[level_]; }
  const VectorXd& g() const { return goals_[level_]; }

  // P from N_lvl (condition recorded); velocity: (J N)#, acceleration: N (J N)# robust.
  void compute_P(double damping);

  // The condition number compute_P would record, without forming P. Once the running maximum is
  // infinite no value can change it.
  void record_condition_of_N_lvl();

  // J N_lvl; while N_lvl is still the identity of the first level, J itself.
  const MatrixXd& level_times_N_lvl() {
    if (n_lvl_identity_) return J();
    LinearAlgebraWorkspace::multiply(J(), ws_.N_lvl, lw_->JN);
    // At the acceleration level a freedom the pins have used up leaves J N_lvl at the rounding
    // level of the products that formed N_lvl: no direction to invert (rotating that noise to
    // convergence takes the most sweeps of any decomposition a solve makes).
    if (!velocity_ && lw_->JN.size() > 0) {
      const double floor = kNoiseFloor * static_cast<double>(n_) * J().cwiseAbs().maxCoeff();
      if (lw_->JN.cwiseAbs().maxCoeff() <= floor && lw_->JN.allFinite()) lw_->JN.setZero();
    }
    return lw_->JN;
  }

  // The directions the level's Jacobian reaches in the freedom N_prev: the right singular vectors
  // of J N_prev above the rank threshold, from the decomposition behind the level's first P (or
  // the last singular_decomposition). The projector for the levels below is N_prev minus their
  // outer product.
  void keep_level_row_space();

  // An orthonormal basis (the columns of Vr) of the rows of HN, by Gram-Schmidt taking the
  // largest remaining row first: a row left below tol times the first one is dependent. Cheaper
  // than a singular value decomposition, and only the span is needed.
  void held_row_space(const MatrixXd& HN);

  // The rows the levels below must keep: the level's held rows where the caller gave them.
  const MatrixXd* held_rows() const {
    if (held_rows_ == nullptr || level_ >= held_rows_->size()) return nullptr;
    const MatrixXd& H = (*held_rows_)[level_];
    return H.rows() > 0 && H.cols() == n_ ? &H : nullptr;
  }

  // The freedom of the levels below. Every level binds them, whatever it achieved: a zero goal
  // holds a zero rate, a collapsed scale holds the rate the levels above left.
  void project_for_levels_below();

  // Csat N_prev and Csat x_prev over the saturated rows, the basis of their span and u, the
  // least-norm solution of Csat N_prev u = sat - Csat x_prev. The product of a row with N_prev is
  // kept for the level: rows are only added within it, so the basis grows by Gram-Schmidt steps
  // instead of a decomposition of all rows at every saturation.
  void refresh_saturation();

  void reset_saturation_basis();

  // One Gram-Schmidt step (twice, for orthogonality on close rows). A row whose remainder is
  // below tol times the largest row norm met is dependent, the rank threshold of a pivoted
  // decomposition. row_size is the largest entry of the row before its product with N_prev: a
  // product at the rounding level of that (a row the levels above have used up) is no direction.
  void add_to_saturation_basis(const Eigen::Ref<const VectorXd>& v, double row_size);

  // N_lvl = N_prev minus the projector onto the span of the saturated rows.
  void remove_saturated_span();

  // Largest violation of the rows at x_prev (y_prev = C x_prev); NaN differences are skipped.
  double violation_at_start(const VectorXd& lo, const VectorXd& hi) const;

  // M (sat - Csat x_prev) with M = (I - P J) pinv(Csat N_prev).
  void compute_mv();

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
    w.best_x = w.x;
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
  // that breaks no row x_prev meets (and worsens none it already breaks); true when it moved.
  bool pull_back_into_rows();

  // Rest breaks the rows of the first level (windows around a moving joint; at the acceleration
  // level also effort, lock and contact rows): the level starts from a point inside them that
  // reaches a scale of its goal, or ends there when that point settles it (true). A zero goal that the rows exclude goes on from the point to the least
  // error within the rows, like any zero-goal level whose start breaks a row.
  bool start_inside_rows(bool& is_min_error, bool allow_fallback, LevelOutcome& out,
                         double& start_scale);

  // A MIN_ERROR level that ends inside every row releases the pins it set whose multipliers say
  // the error falls inside them, by a primal active-set search in its freedom; the answer is
  // taken only when it meets every row and has less error. step_answer: the level's answer is
  // its own (damped) step on its pins, not a point pulled back from one.
  void release_pins(bool step_answer);
  Index release_candidate(const std::vector<Index>& rows, const std::vector<char>& side,
                          const VectorXd& x, bool step_answer);
  void factor_working_rows(const std::vector<Index>& rows);
  bool step_on_freedom_basis(const VectorXd& r, VectorXd& p);
  Eigen::Ref<const VectorXd> row_in_freedom(Index k);

  // Row k of the caller's bounds widened to w times its half-width around its midpoint.
  void widen_softened_rows(std::uint32_t zero_count, std::uint32_t z0);

  // Whether a velocity level may pin the row that stops its step and seek a larger scale in the
  // freedom left: a plain SCALE decision on a violated full candidate with an iteration left for
  // it. A level that already misses some of its rows in its freedom would stop at the pin's rank
  // test, and like the other retries the pins are bounded by max_zero_scale_iters.
  bool may_seek_larger_scale(bool plain_scale, bool violated, std::uint32_t k) const {
    return plain_scale && violated && k + 1 < opt_.max_iters && level_rank_ >= J().rows() &&
           seeks_ <= opt_.max_zero_scale_iters;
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
  // Rank of the level's Jacobian in its freedom: at the level start, then after each saturation.
  Index level_rank_ = 0;
  // Rows the level has pinned to seek a larger scale.
  std::uint32_t seeks_ = 0;
  bool start_inside_ = true;
  bool phase_one_decides_ = false;
  bool rows_excluded_ = false;
  // Rank of the working rows in the level's freedom, from the last factor_working_rows.
  Index rel_rank_ = 0;
};

}  // namespace soravel::detail::prioritized
