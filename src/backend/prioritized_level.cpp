// One level of the prioritized solve: the iteration that takes the level's step, saturates the
// rows it would break and shrinks a SCALE level's goal until the step fits.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "backend/level_start.hpp"
#include "backend/prioritized_solve.hpp"

namespace soravel::detail::prioritized {

namespace {

bool same_bits(const MatrixXd& a, const MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// The acceleration level's projectors formed on this thread lately, by the bits of the Jacobian
// and the freedom that formed them: the give-way ladder runs the levels again on other hard
// rows, and where those pin the same rows in the same order each P asked for is one formed
// already (the same inputs to the same computation: the same P, decomposition and condition).
// One memo a level shape, every entry sized when the shape is first met, so that keeping an
// entry allocates nothing.
class ProjectorMemo {
 public:
  struct Entry {
    MatrixXd N, P, V;
    VectorXd values;
    double tolerance = 0.0;
    double damping = 0.0;
    double condition = 1.0;
    std::uint64_t signature = 0;
    bool valid = false;
  };

  // The memo for a level of m rows over n variables.
  static ProjectorMemo& for_shape(Index m, Index n) {
    thread_local std::vector<std::unique_ptr<ProjectorMemo>> memos;
    for (const auto& memo : memos) {
      if (memo->J_.rows() == m && memo->J_.cols() == n) return *memo;
    }
    if (memos.size() >= kShapes) memos.erase(memos.begin());
    memos.push_back(std::make_unique<ProjectorMemo>(m, n));
    return *memos.back();
  }

  ProjectorMemo(Index m, Index n) : J_(MatrixXd::Zero(m, n)) {
    const Index k = std::min(m, n);
    for (Entry& e : entries_) {
      e.N.resize(n, n);
      e.P.resize(n, m);
      e.V.resize(n, k);
      e.values.resize(k);
    }
  }

  // The entry formed from J and N (nullptr where none is kept). signature: N's diagonal's, which
  // tells most entries apart before their bits are compared.
  const Entry* find(const MatrixXd& J, const MatrixXd& N, std::uint64_t signature,
                    double tolerance, double damping) const {
    if (!same_bits(J_, J)) return nullptr;
    for (const Entry& e : entries_) {
      if (e.valid && e.signature == signature && e.tolerance == tolerance &&
          e.damping == damping && same_bits(e.N, N)) {
        return &e;
      }
    }
    return nullptr;
  }

  static std::uint64_t signature_of(const MatrixXd& N) {
    std::uint64_t h = 1469598103934665603ull;
    const Index d = std::min(N.rows(), N.cols());
    for (Index i = 0; i < d; ++i) {
      const double value = N(i, i);
      std::uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      h = (h ^ bits) * 1099511628211ull;
    }
    return h;
  }

  // Keeps a P formed from J and N in place of the oldest entry (all of them where J is another
  // Jacobian); a decomposition of another shape than the entries' is not kept.
  void keep(const MatrixXd& J, const MatrixXd& N, std::uint64_t signature, double tolerance,
            double damping, const MatrixXd& P, const VectorXd& values, const MatrixXd& V,
            double condition) {
    const Entry& shape = entries_[0];
    if (!same_shape(N, shape.N) || !same_shape(P, shape.P) || !same_shape(V, shape.V) ||
        values.size() != shape.values.size()) {
      return;
    }
    if (!same_bits(J_, J)) {
      J_ = J;
      for (Entry& e : entries_) e.valid = false;
    }
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.signature = signature;
    copy_bits(N, e.N);
    copy_bits(P, e.P);
    copy_bits(V, e.V);
    copy_bits(values, e.values);
    e.tolerance = tolerance;
    e.damping = damping;
    e.condition = condition;
    e.valid = true;
  }

 private:
  template <typename A, typename B>
  static bool same_shape(const A& a, const B& b) {
    return a.rows() == b.rows() && a.cols() == b.cols();
  }
  // dst = src for storage of the same shape (one block copy).
  template <typename Plain>
  static void copy_bits(const Plain& src, Plain& dst) {
    std::memcpy(dst.data(), src.data(), sizeof(double) * static_cast<std::size_t>(src.size()));
  }

  // Room for the pins of one run of a level: the run again finds the first run's.
  static constexpr std::size_t kEntries = 32;
  static constexpr std::size_t kShapes = 8;
  MatrixXd J_;
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0;
};

}  // namespace

void PrioritizedSolve::compute_P(double damping) {
  Workspace& w = ws_;
  LevelWorkspace& lw = *lw_;
  // A pin that adds no direction to the saturated span (a row pinned again, or one dependent on
  // the pins) leaves N_lvl as it was, bit for bit, and with it P and its decomposition.
  if (lw.memo_valid && lw.memo_damping == damping && same_bits(lw.memo_N, w.N_lvl)) {
    raise_to(condition_, lw.memo_condition);
    p_current_ = damping == opt_.sr_damping;
    return;
  }
  double cond = 1.0;
  if (velocity_) {
    lw.la.damped_inverse(level_times_N_lvl(), opt_.sr_tolerance, damping, &cond, false, lw.P);
  } else {
    ProjectorMemo& memo = ProjectorMemo::for_shape(J().rows(), n_);
    const std::uint64_t signature = ProjectorMemo::signature_of(w.N_lvl);
    if (const ProjectorMemo::Entry* seen =
            memo.find(J(), w.N_lvl, signature, opt_.sr_tolerance, damping)) {
      lw.P = seen->P;
      lw.la.restore_decomposition(seen->values, seen->V);
      cond = seen->condition;
    } else {
      lw.la.damped_inverse(level_times_N_lvl(), opt_.sr_tolerance, damping, &cond, true, lw.P_raw);
      detail::LinearAlgebraWorkspace::multiply(w.N_lvl, lw.P_raw, lw.P);
      memo.keep(J(), w.N_lvl, signature, opt_.sr_tolerance, damping, lw.P,
                lw.la.last_singular_values(), lw.la.last_right_singular_vectors(), cond);
    }
  }
  raise_to(condition_, cond);
  p_current_ = damping == opt_.sr_damping;
  lw.memo_valid = true;
  lw.memo_damping = damping;
  lw.memo_condition = cond;
  lw.memo_N = w.N_lvl;
}

void PrioritizedSolve::record_condition_of_N_lvl() {
  if (condition_ == kInf) return;
  // The singular values it leaves are not those of the last P.
  lw_->memo_valid = false;
  raise_to(condition_, lw_->la.condition_number(level_times_N_lvl(), opt_.sr_tolerance));
}

double PrioritizedSolve::violation_at_start(const VectorXd& lo, const VectorXd& hi) const {
  double worst = 0.0;
  for (Index k = 0; k < r_; ++k) {
    const double below = lo(k) - ws_.y_prev(k);
    const double above = ws_.y_prev(k) - hi(k);
    if (below > worst) worst = below;
    if (above > worst) worst = above;
  }
  return worst;
}

bool PrioritizedSolve::start_inside_rows(bool& is_min_error, bool allow_fallback, LevelOutcome& out,
                                       double& start_scale) {
  using Kind = detail::LevelStartKind;
  Workspace& w = ws_;
  // At the acceleration level the full step serves the goal less the bias, and a scaled step is
  // no multiple of it: the search there seeks the full step or the rows alone, and the iteration
  // finds the scale from that point.
  lw_->Pg.noalias() = lw_->P * lw_->target;
  // The full step from rest inside the rows: the iteration takes it as it stands.
  w.ys.noalias() = C_ * lw_->Pg;
  if (!any_row_outside(w.ys, lower_in_use(), upper_in_use(), tol_)) return false;
  detail::LevelStart& st = w.level_start;
  detail::find_level_start(C_, lower_in_use(), upper_in_use(), lw_->Vr, lw_->Pg,
                           velocity_ && !is_min_error, opt_, st);
  if (st.rows_excluded && phase_one_decides_ && !velocity_) {
    rows_excluded_ = true;
    return true;
  }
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

void PrioritizedSolve::widen_softened_rows(std::uint32_t zero_count, std::uint32_t z0) {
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

LevelOutcome PrioritizedSolve::solve_level(std::size_t level, TaskSolveMode mode,
                                           bool allow_fallback) {
  Workspace& w = ws_;
  level_ = level;
  lw_ = &w.level(level);
  lw_->memo_valid = false;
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
  if (!velocity_) {
    lw_->N_start_identity = n_identity_;
    if (!n_identity_) lw_->N_start = w.N_prev;
  }
  w.y_prev.noalias() = C_ * w.x_prev;
  w.level_start_W = w.W;
  w.row_products.resize(n_, r_);
  w.row_cached.assign(static_cast<std::size_t>(r_), 0);
  w.basis_valid = false;
  double viol_start = violation_at_start(lo, hi);
  lw_->Jx_prev.noalias() = Jm * w.x_prev;
  lw_->target = gv;
  if (!velocity_) lw_->target -= biases_[level];

  compute_P(p1);
  // The rate the level's full step would add without any pin: what its scale is measured by.
  if (velocity_) {
    lw_->res = lw_->target - lw_->Jx_prev;
    lw_->Pg.noalias() = lw_->P * lw_->res;
    lw_->free_rate.noalias() = Jm * lw_->Pg;
    lw_->start_rate = lw_->Jx_prev;
  }
  keep_level_row_space();
  level_rank_ = lw_->Vr.cols();
  seeks_ = 0;
  double start_scale = 0.0;
  if ((velocity_ || start_inside_) && level == 0 && any_row_outside(w.y_prev, lo, hi, tol_) &&
      start_inside_rows(is_min_error, allow_fallback, out, start_scale)) {
    return out;
  }
  // Started inside the rows, an acceleration level stays inside: its pins hold from there, and a
  // level that stalls falls back toward that point rather than toward rest outside them.
  if (!velocity_) viol_start = violation_at_start(lo, hi);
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
  if (velocity_ && !w.sat_rows.empty()) {
    // Rows pinned by the levels above hold in this level's freedom too: a step that moved them
    // would break them at every scale and spend the level's pins and rank on rows it cannot
    // help.
    remove_saturated_span();
    compute_P(p1);
  }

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
  w.best_x = w.x_prev;
  best_scale_ = start_scale;
  best_iteration_ = -1;
  w.flagged.assign(static_cast<std::size_t>(r_), 0);
  // Whether x is the level's step on its pins (not a point pulled back from one).
  bool step_answer = false;

  for (;;) {
    // Full candidate.
    compute_mv();
    candidate(lw_->target, w.cand);
    w.y.noalias() = C_ * w.cand;
    bool violated = any_row_outside(w.y, lo, hi, tol_);

    // Scale and critical row.
    bool resting_known = false;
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
        // A full step that meets every row to the tolerance is taken whole: a row resting on its
        // bound would otherwise scale it to nothing for a push inside the tolerance.
        if (a_norm < tol_ || !violated) {
          s = 1.0;
        } else {
          double smallest = kInf;
          w.resting.assign(static_cast<std::size_t>(r_), 0);
          resting_known = true;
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
            // Within the tolerance of the bound the step pushes toward: resting on it.
            if (!w.W[static_cast<std::size_t>(row)] && std::fabs(ak) > 1e-10 &&
                (ak < 0.0 ? -lok : hik) <= tol_) {
              w.resting[static_cast<std::size_t>(row)] = 1;
            }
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
          } else if (lok > tol_ || hik < -tol_) {
            // A row the level does not move holds at every scale within the tolerance the rows
            // are met to: one resting on its bound by a rounding does not stop the level.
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
        w.la.cod_pinv(w.row_pinv);
        w.Nrank = w.N_lvl;
        w.Nrank.noalias() -= w.row_pinv * w.rank_tmp;
        lw_->rank_JN.noalias() = Jm * w.Nrank;
        may_saturate = lw_->la.colpiv_rank(lw_->rank_JN, tol_) >= m;
      }
      if (s <= tol_ && allow_fallback && (velocity_ || !violated || !may_saturate)) {
        is_min_error = true;
        s = 1.0;
        zero_count = 0;
        // Passes on the scaled road do not count as the least-error road's stalls.
        if (velocity_) stall = 0;
        out.used_fallback = true;
        plain_scale = false;
      } else if (softening_ != nullptr && s > 0.0) {
        s = std::max(s, tol_);
      }
      if (!is_min_error) {
        if (s == 0.0) {
          ++zero_count;
          // At the velocity level the row that stops the step is pinned and the level goes on
          // in what is left (below); it gives up only when that cannot help.
          if (level > 0 && !(velocity_ && may_seek_larger_scale(plain_scale, violated, k))) {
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
    bool seeking = false;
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

      // Scaled candidate; at scale 1 its target is the full candidate's, bit for bit, and so
      // are the step and its row values.
      const double step_scale = is_min_error ? 1.0 : s;
      scaled_target(step_scale, lw_->tw);
      if (step_scale == 1.0) {
        w.step = w.cand;
        w.ys = w.y;
      } else {
        candidate(lw_->tw, w.step);
        w.ys.noalias() = C_ * w.step;
      }
      bool any_flag = false;
      for (Index row = 0; row < r_; ++row) {
        const bool f = w.ys(row) < lo(row) - tol_ || w.ys(row) > hi(row) + tol_;
        w.flagged[static_cast<std::size_t>(row)] = f;
        any_flag = any_flag || f;
      }

      bool saturate_now = any_flag;
      if (!any_flag) {
        // A row that stops a scaled step is pinned at its bound and a larger scale is sought in
        // the freedom that remains, keeping the best scale found.
        const bool seek_larger =
            s < 1.0 - tol_ && (velocity_ ? may_seek_larger_scale(plain_scale, violated, k)
                                         : plain_scale && violated);
        if (!seek_larger) {
          if (velocity_ && best_iteration_ >= 0 && best_scale_ > s) {
            // The last pin found less than an earlier one.
            restore_best();
            w.x = w.best_x;
            s = best_scale_;
          } else {
            w.x = w.step;
            save_best(s, static_cast<int>(k));
          }
          committed = true;
          step_answer = true;
        } else {
          // A later velocity level's collapsed step keeps the rate the levels above left, as
          // when it gives up.
          if (velocity_ ? s > best_scale_ || (level == 0 && best_iteration_ < 0)
                        : s >= best_scale_) {
            w.x = w.step;
            save_best(s, static_cast<int>(k));
          }
          saturate_now = true;
          seeking = true;
          ++seeks_;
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
          // The scaled step meets the row that stops it and breaks only rows resting on their
          // bounds: those are pinned first, and the scale is found again in what they leave. The
          // stopping row may be the level's own coordinates (a CoM polygon edge under a CoM
          // task), and pinned with them it would take a rank the level needs.
          bool resting_flagged = false;
          if (resting_known && any_flag && !w.flagged[static_cast<std::size_t>(c)]) {
            resting_flagged = true;
            for (Index row = 0; row < r_ && resting_flagged; ++row)
              if (w.flagged[static_cast<std::size_t>(row)] && !w.resting[static_cast<std::size_t>(row)])
                resting_flagged = false;
          }
          if (!resting_flagged) saturate(c, clamp_value(c), new_row);
          if (resting_known) {
            // Rows resting on the bounds the step pushes against (joints on a limit) are pinned
            // with the row that stops it: one at a time they would spend the level's seeks, or
            // stay broken under every scale while other pins use up its freedom.
            for (Index row = 0; row < r_; ++row) {
              if (w.resting[static_cast<std::size_t>(row)] && !w.W[static_cast<std::size_t>(row)])
                saturate(row, clamp_value(row), new_row);
            }
          }
        }

        refresh_saturation();
        remove_saturated_span();
        n_lvl_changed = true;
        p_current_ = false;

        if (!is_min_error) {
          Index rank = 0;
          if (w.N_lvl.cwiseAbs().colwise().sum().maxCoeff() >= tight_) {
            if (seeking) {
              // The next iteration's P decomposes J N_lvl anyway: its singular values give
              // the rank.
              compute_P(p1);
              const VectorXd& sv = lw_->la.last_singular_values();
              if (sv.size() > 0 && sv(0) > 0.0)
                while (rank < sv.size() && sv(rank) > tol_ * sv(0)) ++rank;
            } else {
              lw_->rank_JN.noalias() = Jm * w.N_lvl;
              rank = lw_->la.colpiv_rank(lw_->rank_JN, tol_);
            }
          }
          level_rank_ = rank;
          // A seeking velocity level pins a new row each time: its rank test ends it.
          const bool collapsed_too_often =
              zero_count > opt_.max_zero_scale_iters && !(velocity_ && seeking && new_row);
          // A step that breaks only rows already pinned gains nothing from pinning them again
          // (pins the freedom cannot all meet stay broken at their bounds, and the pass repeats
          // for ever): after a few such passes the level stops with the best it found.
          stall = new_row ? 0 : stall + 1;
          const bool stalled = stall > opt_.max_zero_scale_iters;
          if (rank < m || collapsed_too_often || stalled) {
            bool skip_recompute = false;
            const bool recent_best =
                best_iteration_ >= 0 && best_iteration_ + 1 >= static_cast<int>(k);
            if (velocity_ && best_iteration_ >= 0) {
              // Back to the best candidate found, as it was checked against the rows.
              restore_best();
              w.x = w.best_x;
              s = best_scale_;
              skip_recompute = true;
            } else if (velocity_ || recent_best) {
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
              step_answer = !pull_back_into_rows();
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

  if (is_min_error) release_pins(step_answer);
  // A level held back (scale below 1, even 0) keeps what it achieved: the levels below may not
  // move its rows either.
  project_for_levels_below();
  if (velocity_ && !is_min_error && s > 0.0) {
    // The scale describes the answer: pins that leave a full scale in a freedom where the level
    // reaches little of its goal (a joint at a limit next to a singularity) give no full scale.
    // Its share of the rate the unpinned step adds; pins the level barely uses leave it whole.
    const double demand = lw_->free_rate.squaredNorm();
    if (demand > 1e-24) {
      lw_->Ju.noalias() = Jm * w.x;
      lw_->Ju -= lw_->start_rate;
      const double share = lw_->Ju.dot(lw_->free_rate) / demand;
      if (std::isfinite(share) && share < s - 1e-9) s = std::max(share, 0.0);
    }
  }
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

Workspace& thread_workspace(Index rows, Index cols, const std::vector<MatrixXd>& jacobians) {
  // One workspace per problem shape (hard rows, variables and each level's rows): a controller
  // that alternates problems (a solve with and without held rows) keeps the sizes of each.
  struct Slot {
    std::vector<Index> shape;
    std::unique_ptr<Workspace> workspace;
  };
  thread_local std::vector<Slot> slots;
  const auto same_shape = [&](const std::vector<Index>& shape) {
    if (shape.size() != jacobians.size() + 2 || shape[0] != rows || shape[1] != cols) return false;
    for (std::size_t i = 0; i < jacobians.size(); ++i) {
      if (shape[i + 2] != jacobians[i].rows()) return false;
    }
    return true;
  };
  for (const Slot& slot : slots) {
    if (same_shape(slot.shape)) return *slot.workspace;
  }
  if (slots.size() >= 16) slots.clear();
  std::vector<Index> shape = {rows, cols};
  for (const MatrixXd& J : jacobians) shape.push_back(J.rows());
  slots.push_back(Slot{std::move(shape), std::make_unique<Workspace>()});
  return *slots.back().workspace;
}

}  // namespace soravel::detail::prioritized
