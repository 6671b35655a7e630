// Prioritized multi-objective solve: levels are met in order, each only in the freedom the levels
// above leave; hard rows that a level's step would violate are saturated (pinned inside their
// bounds) and a SCALE level shrinks its goal until its step fits.
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "backend/feasibility.hpp"
#include "backend/kernels.hpp"
#include "backend/level_start.hpp"
#include "backend/prioritized.hpp"
#include "backend/prioritized_solve.hpp"
#include "soravel/backend.hpp"

namespace soravel {

using namespace detail::prioritized;

namespace {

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

// The verdict of the Phase I that follows the levels on these rows, where its certificate also
// shows that no x meets them within the tolerance the answer is checked to: every answer then
// leaves them, and that Phase I decides the result whatever the levels find.
bool rows_shown_empty(const MatrixXd& C, const VectorXd& lo, const VectorXd& hi,
                      const PrioritizedSolveOptions& options, Workspace& ws, int& verdict) {
  verdict = detail::certify_hard_constraint_feasibility(C, lo, hi, options, ws.phase_one_point,
                                                        nullptr, true);
  detail::last_certificate_rows(ws.infeasible_rows, ws.infeasible_sides);
  if (verdict == 1 && detail::last_certificate_excludes_rows(C, lo, hi, options.solver_tolerance)) {
    return true;
  }
  verdict = 0;
  return false;
}

// Room in `wait` for a verdict's copy of r rows on n variables, so that a wait allocates nothing
// after the first solve of the largest shape.
void reserve_waiting_verdict(detail::PhaseOneVerdictWait& wait, Index r, Index n) {
  wait.C.reserve(r * n);
  wait.lower.reserve(r);
  wait.upper.reserve(r);
}

// Whether the verdict of the Phase I on these rows, which decides the result written into out,
// may wait in `wait`; it then does, on a copy of the rows (one waits at a time).
bool verdict_waits(detail::PhaseOneVerdictWait& wait, const SolverResult& out, const MatrixXd& C,
                   const VectorXd& lo, const VectorXd& hi,
                   const PrioritizedSolveOptions& options) {
  if (!wait.allowed || wait.pending != nullptr) return false;
  wait.C.shape(C.rows(), C.cols()) = C;
  wait.lower.shape(lo.size()) = lo;
  wait.upper.shape(hi.size()) = hi;
  wait.options = options;
  wait.pending = &out;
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

// The first n entries of v, which grows to n when shorter and never shrinks, so that levels of
// different sizes share it without allocating.
Eigen::VectorBlock<VectorXd> head_of(VectorXd& v, Index n) {
  if (v.size() < n) v.resize(n);
  return v.head(n);
}

// Whether the part of the residual J x - r that no move in the level's freedom N can change
// (the part outside the range of J N) exceeds allowed: then no x in that freedom meets the
// equality, whatever the rows.
// The test's decomposition and products, kept on the thread by the shape of J.
struct ReachScratch {
  Index rows = -1;
  Index cols = -1;
  MatrixXd JN;
  Eigen::JacobiSVD<MatrixXd> svd;
  VectorXd coefficients, part, outside;
};

ReachScratch& thread_reach_scratch(Index rows, Index cols) {
  thread_local std::vector<std::unique_ptr<ReachScratch>> slots;
  for (const std::unique_ptr<ReachScratch>& slot : slots) {
    if (slot->rows == rows && slot->cols == cols) return *slot;
  }
  if (slots.size() >= 16) slots.clear();
  slots.push_back(std::make_unique<ReachScratch>());
  slots.back()->rows = rows;
  slots.back()->cols = cols;
  return *slots.back();
}

bool equality_out_of_reach(const MatrixXd& J, const LevelWorkspace& level,
                           const Eigen::Ref<const VectorXd>& residual,
                           const PrioritizedSolveOptions& options, double allowed) {
  ReachScratch& scratch = thread_reach_scratch(J.rows(), J.cols());
  if (!level.N_start_identity) scratch.JN.noalias() = J * level.N_start;
  const MatrixXd& JN = level.N_start_identity ? J : scratch.JN;
  if (JN.rows() == 0 || JN.cols() == 0) return residual.norm() > allowed;
  Eigen::JacobiSVD<MatrixXd>& svd = scratch.svd;
  svd.compute(JN, Eigen::ComputeThinU);
  const VectorXd& sv = svd.singularValues();
  Index rank = 0;
  if (sv.size() > 0 && sv(0) > 0.0) {
    while (rank < sv.size() && sv(rank) > options.solver_tolerance * sv(0)) ++rank;
  }
  const auto U = svd.matrixU().leftCols(rank);
  scratch.coefficients.noalias() = U.transpose() * residual;
  scratch.part.noalias() = U * scratch.coefficients;
  scratch.outside = residual - scratch.part;
  return scratch.outside.norm() > allowed;
}

TaskSolveMode reported_mode(TaskSolveMode mode) {
  return mode == TaskSolveMode::SCALE_ELASTIC ? TaskSolveMode::SCALE : mode;
}


// The answer's fields, written over what `result` held while its lists keep their storage.
void write_answer(SolverResult& result, SolverStatus status, const char* message, const VectorXd& x,
                  std::uint32_t iterations, double condition) {
  result.status = status;
  result.status_message.assign(message);
  result.status_reason = StatusReason::NONE;
  result.solution.assign(x.data(), x.data() + x.size());
  result.iterations = iterations;
  result.final_error = 0.0;
  result.condition_number = condition;
}

void solve_levels(SolverResult& out, const std::vector<VectorXd>& goals,
                  const std::vector<VectorXd>& affine_biases,
                  const std::vector<MatrixXd>& jacobians, const MatrixXd& C,
                  const VectorXd& lower, const VectorXd& upper,
                  const PrioritizedSolveOptions& options,
                  const std::vector<ObjectiveSolveConfig>& objective_configs,
                  const VectorXd* softening_factors, const PrioritizedSolveProfile& profile,
                  const std::vector<MatrixXd>* held_rows, BackendClock::time_point start,
                  bool& answer_inside, std::vector<VectorXd>* level_answers,
                  int* phase_one_verdict, detail::PhaseOneVerdictWait* verdict_wait);

// The solve into `out`, whose lists keep their storage; a Phase I verdict may wait in
// `verdict_wait`.
void solve_prioritized(SolverResult& out, const std::vector<VectorXd>& goals,
                       const std::vector<VectorXd>& affine_biases,
                       const std::vector<MatrixXd>& jacobians, const MatrixXd& C,
                       const VectorXd& lower, const VectorXd& upper,
                       const PrioritizedSolveOptions& options,
                       const std::vector<ObjectiveSolveConfig>& objective_configs,
                       const VectorXd* softening_factors, const PrioritizedSolveProfile& profile,
                       const std::vector<MatrixXd>* held_rows,
                       std::vector<VectorXd>* level_answers = nullptr,
                       detail::PhaseOneVerdictWait* verdict_wait = nullptr) {
  const auto start = BackendClock::now();
  // Written again: a verdict that waited for this result is no longer its own.
  if (verdict_wait != nullptr && verdict_wait->pending == &out) verdict_wait->pending = nullptr;
  const bool velocity = profile.velocity_level == 1;
  auto fail = [&](SolverStatus status, const char* message) {
    out = make_backend_failure_result(start, status, message);
  };
  auto fail_with_zeros = [&](SolverStatus status, const char* message) {
    out = make_backend_failure_result(start, status, message);
    out.solution.assign(static_cast<std::size_t>(C.cols()), 0.0);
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

  // Phase I on the rows that stay hard, at the acceleration level only. An optimum on fewer
  // binding rows than variables (equality rows of locks and contacts, a variable no binding row
  // involves) is certified too: its certificate is checked like any other. Its point is not
  // used, only its verdict; without softening the verdict waits for the levels' answer: an
  // answer that meets every row shows the rows feasible, and Phase I runs only when it does not.
  auto phase_one_failure = [&](int verdict) {
    BackendLevelFailureContext context;
    context.variable_count = n;
    context.start = start;
    context.level_count = L;
    context.velocity_level = velocity;
    context.goals = &goals;
    context.affine_biases = &affine_biases;
    context.objective_configs = &objective_configs;
    // Written over `out`, whose lists keep their storage (a holding row giving way solves again).
    if (verdict == 1) {
      detail::write_backend_level_failure_result(out, context, SolverStatus::INFEASIBLE,
                                                 kMsgPhaseOneInfeasible, StatusReason::PHASE_ONE);
    } else {
      detail::write_backend_level_failure_result(out, context, SolverStatus::NO_PROGRESS,
                                                 kMsgPhaseOneUndecided, StatusReason::PHASE_ONE);
    }
  };
  const bool phase_one = !velocity && !profile.skip_phase_one;
  if (phase_one && softening_factors != nullptr) {
    std::vector<Index> hard;
    hard.reserve(static_cast<std::size_t>(r));
    for (Index k = 0; k < r; ++k) {
      if ((*softening_factors)(k) <= 1.0) hard.push_back(k);
    }
    int verdict = 0;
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
      VectorXd& point = thread_workspace(r, n, jacobians).phase_one_point;
      verdict = detail::certify_hard_constraint_feasibility(Ch, lh, uh, options, point, nullptr,
                                                            true);
    }
    if (verdict != 0) return phase_one_failure(verdict);
  }
  bool answer_inside = false;
  // Where the levels' answer outside the rows hands the result to the Phase I below, a verdict
  // the levels found first.
  int verdict_first = 0;
  solve_levels(out, goals, affine_biases, jacobians, C, lower, upper, options, objective_configs,
               softening_factors, profile, held_rows, start, answer_inside, level_answers,
               phase_one && softening_factors == nullptr ? &verdict_first : nullptr, verdict_wait);
  if (verdict_first != 0) return phase_one_failure(verdict_first);
  if (phase_one && softening_factors == nullptr && !answer_inside) {
    VectorXd& point = thread_workspace(r, n, jacobians).phase_one_point;
    const int verdict =
        detail::certify_hard_constraint_feasibility(C, lower, upper, options, point, nullptr, true);
    detail::last_certificate_rows(thread_workspace(r, n, jacobians).infeasible_rows,
                                  thread_workspace(r, n, jacobians).infeasible_sides);
    if (verdict != 0) return phase_one_failure(verdict);
  }
}

// The levels of solve_prioritized once its input has passed the checks; answer_inside tells
// whether the answer is finite and meets every row.
void solve_levels(SolverResult& out, const std::vector<VectorXd>& goals,
                  const std::vector<VectorXd>& affine_biases,
                  const std::vector<MatrixXd>& jacobians, const MatrixXd& C,
                  const VectorXd& lower, const VectorXd& upper,
                  const PrioritizedSolveOptions& options,
                  const std::vector<ObjectiveSolveConfig>& objective_configs,
                  const VectorXd* softening_factors, const PrioritizedSolveProfile& profile,
                  const std::vector<MatrixXd>* held_rows, BackendClock::time_point start,
                  bool& answer_inside, std::vector<VectorXd>* level_answers,
                  int* phase_one_verdict, detail::PhaseOneVerdictWait* verdict_wait) {
  answer_inside = false;
  const bool velocity = profile.velocity_level == 1;
  const Index n = C.cols();
  const Index r = C.rows();
  const std::size_t L = goals.size();
  auto level_mode = [&](std::size_t i) {
    return i < objective_configs.size() ? objective_configs[i].mode : TaskSolveMode::SCALE;
  };
  auto level_fallback = [&](std::size_t i) {
    return i < objective_configs.size() && objective_configs[i].allow_min_error_fallback;
  };

  Workspace& ws = thread_workspace(r, n, jacobians);
  double condition = 1.0;

  // Single-level shortcut: one damped inverse and one product with C.
  if (softening_factors == nullptr && L == 1) {
    const TaskSolveMode mode = level_mode(0);
    VectorXd& t0 = ws.target;
    if (velocity) {
      t0 = goals[0];
    } else {
      t0 = goals[0] - affine_biases[0];
    }
    double cond = 1.0;
    ws.la.damped_inverse(jacobians[0], options.sr_tolerance, options.sr_damping, &cond, false, ws.P);
    VectorXd& x = ws.step;
    x.noalias() = ws.P * t0;
    condition = 1.0;
    raise_to(condition, cond);
    bool take = x.allFinite();
    if (take) {
      ws.y.noalias() = C * x;
      take = !any_row_outside(ws.y, lower, upper, options.solver_tolerance);
    }
    ws.residual.noalias() = jacobians[0] * x;
    ws.residual -= t0;
    const double error = ws.residual.norm();
    if (take && !(velocity || mode == TaskSolveMode::MIN_ERROR ||
                  error <= (t0.norm() + 1.0) * options.solver_tight_tolerance)) {
      take = false;
    }
    if (take) {
      answer_inside = true;
      if (level_answers != nullptr) {
        level_answers->resize(1);
        (*level_answers)[0] = x;
      }
      write_answer(out, SolverStatus::SUCCESS, "", x, 1, condition);
      out.task_scales.assign(1, mode == TaskSolveMode::MIN_ERROR ? -1.0 : 1.0);
      out.task_errors.assign(1, error);
      out.task_modes_effective.assign(1, reported_mode(mode));
      out.task_used_fallback.assign(1, false);
      out.computation_time_ms = elapsed_ms_since(start);
      return;
    }
  }

  const double eps = std::max({profile.min_violation_tolerance, options.solver_tolerance,
                               options.solver_tight_tolerance});
  PrioritizedSolve solve(ws, goals, affine_biases, jacobians, C, lower, upper, options,
                         softening_factors, velocity, eps, held_rows);
  solve.start(condition);
  solve.set_start_inside_rows(velocity);
  solve.set_phase_one_decides(phase_one_verdict != nullptr);
  bool rest_outside = false;
  if (!velocity) {
    ws.y.setZero(r);
    rest_outside = any_row_outside(ws.y, lower, upper, options.solver_tolerance);
    if (phase_one_verdict != nullptr && verdict_wait != nullptr) {
      reserve_waiting_verdict(*verdict_wait, r, n);
    }
    // Rows that exclude rest may admit no answer at all; where a certificate shows that, the
    // Phase I after the levels decides the result whatever they find (it is this very search),
    // and they need not run. The search runs first only where the rows of the last certificate
    // on this shape, weighted again, already exclude every point: rows that admit one pay
    // nothing more. Those rows' weights already show that no answer meets the rows as it is
    // checked and that the search finds no point, so the result is that search's refusal
    // (certified infeasible or undecided) whatever the levels find: where the caller lets the
    // verdict wait, neither runs now.
    if (rest_outside && phase_one_verdict != nullptr && !ws.infeasible_rows.empty() &&
        detail::rows_exclude_search_point(C, lower, upper, options, ws.infeasible_rows,
                                          ws.infeasible_sides)) {
      if (verdict_wait != nullptr && verdict_waits(*verdict_wait, out, C, lower, upper, options)) {
        *phase_one_verdict = 2;
        return;
      }
      if (rows_shown_empty(C, lower, upper, options, ws, *phase_one_verdict)) return;
    }
  }
  ws.scales.assign(L, 0.0);
  ws.modes.assign(L, 0);
  ws.fallback.assign(L, false);
  ws.zero_goal_in_rows.assign(L, false);
  if (level_answers != nullptr) level_answers->resize(L);
  bool non_finite = false;
  bool collapsed_outside = false;
  auto finish_result = [&](SolverStatus code) {
    const VectorXd& x = solve.solution();
    const char* message = "";
    StatusReason reason = StatusReason::NONE;
    switch (code) {
      case SolverStatus::SUCCESS: break;
      case SolverStatus::NO_PROGRESS:
        message = collapsed_outside ? kMsgCollapsedOutside : kMsgNoProgress;
        break;
      case SolverStatus::INFEASIBLE: message = kMsgRowsInfeasible; break;
      default:
        message = non_finite ? kMsgNonFiniteState : kMsgViolation;
        if (non_finite) reason = StatusReason::NON_FINITE_STATE;
        break;
    }
    write_answer(out, code, message, x, static_cast<std::uint32_t>(L), solve.condition());
    out.status_reason = reason;
    SolverResult& result = out;
    result.task_scales = ws.scales;
    result.task_errors.resize(L);
    for (std::size_t i = 0; i < L; ++i) {
      const Index rows = jacobians[i].rows();
      auto residual = head_of(ws.residual, rows);
      residual.noalias() = jacobians[i] * x;
      if (velocity) {
        residual -= goals[i];
      } else {
        auto target = head_of(ws.target, rows);
        target = goals[i] - affine_biases[i];
        residual -= target;
      }
      result.task_errors[i] = residual.norm();
    }
    result.task_modes_effective.resize(L);
    for (std::size_t i = 0; i < L; ++i) {
      result.task_modes_effective[i] =
          ws.modes[i] == 1 ? TaskSolveMode::MIN_ERROR : TaskSolveMode::SCALE;
    }
    result.task_used_fallback = ws.fallback;
    result.computation_time_ms = elapsed_ms_since(start);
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
    LevelOutcome level = solve.solve_level(i, mode, level_fallback(i));
    if (i == 0 && !velocity && rest_outside && !level.iteration_limit) {
      // From rest outside the rows a level pins the rows its step breaks at their bounds; pins
      // that turn dependent stall it, and it falls back toward rest, outside the rows, though
      // they admit a point. Such a first level is solved once more from a point inside them,
      // where its pins hold and a stall falls back inside. An answer inside them stands. Only
      // the first level decides, so no level below changes what it achieves.
      ws.y.noalias() = C * solve.solution();
      if (any_row_outside(ws.y, solve.lower_in_use(), solve.upper_in_use(),
                          options.solver_tolerance)) {
        solve.start(condition);
        solve.set_start_inside_rows(true);
        level = solve.solve_level(0, mode, level_fallback(0));
      }
    }
    // Every answer leaves these rows, so the Phase I after the levels decides the result, and
    // the level start has just run it.
    if (phase_one_verdict != nullptr && solve.rows_excluded()) {
      detail::last_certificate_rows(ws.infeasible_rows, ws.infeasible_sides);
      *phase_one_verdict = 1;
      return;
    }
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
        finish_result(SolverStatus::INFEASIBLE);
        return;
      }
    }
    if (level.iteration_limit) {
      out = make_backend_failure_result(start, SolverStatus::NUMERICAL_ERROR, kMsgIterationLimit);
      out.solution.assign(static_cast<std::size_t>(n), 0.0);
      out.task_scales.assign(L, 0.0);
      out.iterations = level.iterations;
      return;
    }
    ws.scales[i] = level.min_error ? -1.0 : level.scale;
    ws.modes[i] = level.min_error ? 1 : 0;
    ws.fallback[i] = level.used_fallback;
    ws.zero_goal_in_rows[i] = level.zero_goal_in_rows;
    if (level_answers != nullptr) (*level_answers)[i] = solve.solution();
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
      auto residual = head_of(ws.residual, jacobians[i].rows());
      residual.noalias() = jacobians[i] * x;
      if (residual.norm() > eps) {
        code = SolverStatus::NO_PROGRESS;
        break;
      }
    }
  }
  if (!velocity && code == SolverStatus::SUCCESS) {
    for (std::size_t i = 0; i < L; ++i) {
      if (ws.modes[i] == 1) continue;
      const Index rows = jacobians[i].rows();
      auto ri = head_of(ws.scaled_target, rows);
      ri = ws.scales[i] * goals[i] - affine_biases[i];
      auto residual = head_of(ws.residual, rows);
      residual.noalias() = jacobians[i] * x;
      residual -= ri;
      const double allowed = std::max(1.0, ri.norm()) * eps;
      // A level that cannot hold its equality in the freedom the levels above leave (a posture
      // below a pose task) keeps their answer, as at the velocity level: its scale and error say
      // how much it was served. Only a level whose equality was within reach fails the solve.
      if (residual.norm() > allowed &&
          !equality_out_of_reach(jacobians[i], ws.level(i), residual, options, allowed)) {
        code = SolverStatus::NO_PROGRESS;
        break;
      }
    }
  }
  non_finite = !x.allFinite();
  answer_inside = !outside && !non_finite;
  for (double s : ws.scales) non_finite = non_finite || !std::isfinite(s);
  if (non_finite) {
    x.setZero(n);
    ws.scales.assign(L, 0.0);
    code = SolverStatus::NUMERICAL_ERROR;
  }
  finish_result(code);
}

}  // namespace

void detail::settle_phase_one_verdict(PhaseOneVerdictWait& waiting, SolverResult& result) {
  if (waiting.pending != &result) return;
  waiting.pending = nullptr;
  // Anything written over the refusal since owns the result (the undecided refusal is the one
  // NO_PROGRESS with this reason).
  if (result.status != SolverStatus::NO_PROGRESS || result.status_reason != StatusReason::PHASE_ONE) {
    return;
  }
  // The search the solve would have run on these rows; it finds no point on them (the weights
  // that let the verdict wait show that), so its verdict is certified infeasible or undecided.
  const int verdict = detail::certify_hard_constraint_feasibility(
      waiting.C.view(), waiting.lower.view(), waiting.upper.view(), waiting.options, waiting.point,
      nullptr, true);
  if (verdict == 1) {
    result.status = SolverStatus::INFEASIBLE;
    result.status_message.assign(kMsgPhaseOneInfeasible);
  }
}

SolverResult computeMultiObjectiveVelocitySolutionEigen(
    const std::vector<VectorXd>& goals, const std::vector<VectorXd>& affine_biases,
    const std::vector<MatrixXd>& jacobians, const MatrixXd& C, const VectorXd& lower,
    const VectorXd& upper, const PrioritizedSolveOptions& options,
    const std::vector<ObjectiveSolveConfig>& objective_configs, const VectorXd* softening_factors,
    const PrioritizedSolveProfile& profile) {
  SolverResult result;
  solve_prioritized(result, goals, affine_biases, jacobians, C, lower, upper, options,
                    objective_configs, softening_factors, profile, nullptr);
  return result;
}

SolverResult detail::prioritized_solve_holding_rows(
    const std::vector<VectorXd>& goals, const std::vector<VectorXd>& affine_biases,
    const std::vector<MatrixXd>& jacobians, const MatrixXd& C, const VectorXd& lower,
    const VectorXd& upper, const PrioritizedSolveOptions& options,
    const std::vector<ObjectiveSolveConfig>& objective_configs, const VectorXd* softening_factors,
    const PrioritizedSolveProfile& profile, const std::vector<MatrixXd>& held_rows) {
  SolverResult result;
  solve_prioritized(result, goals, affine_biases, jacobians, C, lower, upper, options,
                    objective_configs, softening_factors, profile, &held_rows);
  return result;
}

namespace {

PrioritizedSolveProfile acceleration_profile(bool skip_phase_one) {
  PrioritizedSolveProfile profile;
  profile.velocity_level = 0;
  profile.min_violation_tolerance = 1e-8;
  profile.skip_phase_one = skip_phase_one;
  return profile;
}

bool is_unit_row(const Eigen::Ref<const MatrixXd>& C, Index i) {
  bool one = false;
  for (Index j = 0; j < C.cols(); ++j) {
    const double c = C(i, j);
    if (c == 0.0) continue;
    if (one || std::fabs(c) != 1.0) return false;
    one = true;
  }
  return one;
}

void normalise_and_solve(SolverResult& result, const std::vector<VectorXd>& goals,
                         const std::vector<VectorXd>& affine_biases,
                         const std::vector<MatrixXd>& jacobians,
                         const Eigen::Ref<const MatrixXd>& C,
                         const Eigen::Ref<const VectorXd>& lower,
                         const Eigen::Ref<const VectorXd>& upper,
                         const PrioritizedSolveOptions& options,
                         const std::vector<ObjectiveSolveConfig>& objective_configs,
                         const PrioritizedSolveProfile& profile,
                         std::vector<VectorXd>* level_answers,
                         detail::PhaseOneVerdictWait* verdict_wait) {
  // The normalised rows live in the thread's workspace; the solve reads them, never writes them.
  Workspace& ws = thread_workspace(C.rows(), C.cols(), jacobians);
  MatrixXd& Cs = ws.normalised_rows;
  VectorXd& ls = ws.normalised_lower;
  VectorXd& us = ws.normalised_upper;
  Cs = C;
  ls = lower;
  us = upper;
  if (C.rows() > 0 && C.rows() == lower.size() && C.rows() == upper.size()) {
    for (Index i = 0; i < C.rows(); ++i) {
      // A unit row (one entry +-1, the others zero) has norm 1 exactly, and dividing by 1
      // changes no bit.
      if (is_unit_row(C, i)) continue;
      const double norm = C.row(i).stableNorm();
      if (norm == 0.0 || std::isnan(norm) || std::fabs(norm) > std::numeric_limits<double>::max()) {
        continue;
      }
      Cs.row(i) /= norm;
      ls(i) /= norm;
      us(i) /= norm;
    }
  }
  solve_prioritized(result, goals, affine_biases, jacobians, Cs, ls, us, options,
                    objective_configs, nullptr, profile, nullptr, level_answers, verdict_wait);
}

}  // namespace

void detail::normalize_hard_rows_and_solve_into(
    SolverResult& result, const std::vector<VectorXd>& goals,
    const std::vector<VectorXd>& affine_biases, const std::vector<MatrixXd>& jacobians,
    const MatrixXd& C, const VectorXd& lower, const VectorXd& upper,
    const PrioritizedSolveOptions& options, const std::vector<ObjectiveSolveConfig>& objective_configs,
    bool skip_row_normalisation, bool skip_phase_one, std::vector<VectorXd>* level_answers,
    PhaseOneVerdictWait* verdict_wait) {
  const PrioritizedSolveProfile profile = acceleration_profile(skip_phase_one);
  if (skip_row_normalisation) {
    solve_prioritized(result, goals, affine_biases, jacobians, C, lower, upper, options,
                      objective_configs, nullptr, profile, nullptr, level_answers, verdict_wait);
    return;
  }
  normalise_and_solve(result, goals, affine_biases, jacobians, C, lower, upper, options,
                      objective_configs, profile, level_answers, verdict_wait);
}

void detail::normalize_hard_rows_and_solve_into(
    SolverResult& result, const std::vector<VectorXd>& goals,
    const std::vector<VectorXd>& affine_biases, const std::vector<MatrixXd>& jacobians,
    const Eigen::Ref<const MatrixXd>& C, const Eigen::Ref<const VectorXd>& lower,
    const Eigen::Ref<const VectorXd>& upper, const PrioritizedSolveOptions& options,
    const std::vector<ObjectiveSolveConfig>& objective_configs,
    std::vector<VectorXd>* level_answers, PhaseOneVerdictWait* verdict_wait) {
  normalise_and_solve(result, goals, affine_biases, jacobians, C, lower, upper, options,
                      objective_configs, acceleration_profile(false), level_answers, verdict_wait);
}

SolverResult normalize_hard_rows_and_solve(const std::vector<VectorXd>& goals,
                                           const std::vector<VectorXd>& affine_biases,
                                           const std::vector<MatrixXd>& jacobians,
                                           const MatrixXd& C, const VectorXd& lower,
                                           const VectorXd& upper,
                                           const PrioritizedSolveOptions& options,
                                           const std::vector<ObjectiveSolveConfig>& objective_configs,
                                           bool skip_row_normalisation, bool skip_phase_one) {
  SolverResult result;
  detail::normalize_hard_rows_and_solve_into(result, goals, affine_biases, jacobians, C, lower,
                                             upper, options, objective_configs,
                                             skip_row_normalisation, skip_phase_one);
  return result;
}

}  // namespace soravel
