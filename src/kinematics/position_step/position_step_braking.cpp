// Braking certificate of the outer acceleration limit: a state (q, v) is kept only when the
// robot can still brake from it to rest within its acceleration limits without losing collision
// distance; the search builds such a braking sequence step by step when plain braking fails.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kinematics/position_ik/position_limits.hpp"
#include "kinematics/position_step/position_step_support.hpp"
#include "soravel/backend.hpp"

namespace soravel::detail {

namespace {

// Decides whether a velocity can be taken down to rest while every state on the way passes the
// collision test. certify() counts the plain braking steps and rolls them out; if that fails,
// search() asks the solver for one velocity after another. Both judge states through acceptable(),
// which compares against reference_, so capture_reference() has to run first. Those tests and the
// row queries share robot_ and move its configuration, so code that needs another state must set
// it again.
constexpr double kCountSlack = 1e-12;

// ceil(|v| / b - 1e-12) without overflowing an int.
long long steps_to_rest(double v, double b) {
  // The slack absorbs rounding in the quotient: 3.0000000000000004 counts as 3 steps, where a bare
  // ceil would give 4.
  const double n = std::ceil(std::abs(v) / b - kCountSlack);
  if (!(n > 0.0)) return 0;
  // The cap comes before the cast, so an infinite or huge quotient becomes INT_MAX and
  // braking_step_count() can narrow the result to int.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int>::max());
  return static_cast<long long>(std::min(n, kMax));
}

}  // namespace

SolverResult run_position_step_outer_backend(const std::vector<Eigen::VectorXd>& goals,
                                             const std::vector<Eigen::MatrixXd>& jacobians,
                                             const Eigen::MatrixXd& C, const Eigen::VectorXd& lower,
                                             const Eigen::VectorXd& upper,
                                             const PrioritizedSolveOptions& options,
                                             const std::vector<ObjectiveSolveConfig>& configs) {
  static const std::vector<Eigen::VectorXd> kNoBiases;
  const PrioritizedSolveProfile profile{1, 0.0, false};
  return computeMultiObjectiveVelocitySolutionEigen(goals, kNoBiases, jacobians, C, lower, upper,
                                                    options, configs, nullptr, profile);
}

// Finds the velocity closest to goal in the shifted variable x = s - center, where center is zero
// clamped into the first nv bounds. This relies on those rows being the identity, as search()
// stacks them. With bounds [0.2, 0.5] and goal 0.4, center is 0.2, the solver sees [0, 0.3] and
// goal 0.2, and adding center back gives 0.4.
SolverResult solve_outer_step_velocity(const Eigen::VectorXd& goal, const Eigen::MatrixXd& C,
                                       const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                                       const PrioritizedSolveOptions& options) {
  const Eigen::Index nv = C.cols();
  const Eigen::VectorXd center =
      Eigen::VectorXd::Zero(nv).cwiseMax(lower.head(nv)).cwiseMin(upper.head(nv));
  const Eigen::VectorXd shift = C * center;
  static const std::vector<ObjectiveSolveConfig> kConfigs{{0, TaskSolveMode::MIN_ERROR, false, false}};
  SolverResult answer = run_position_step_outer_backend(
      {goal - center}, {Eigen::MatrixXd::Identity(nv, nv)}, C, lower - shift, upper - shift,
      options, kConfigs);
  if (static_cast<Eigen::Index>(answer.solution.size()) == nv)
    for (Eigen::Index k = 0; k < nv; ++k)
      answer.solution[static_cast<std::size_t>(k)] += center[k];
  return answer;
}

// Judges the answer by its numbers and ignores the solver's status: right size, finite, and each
// row within slack of its bounds. The negated comparison also rejects a NaN row value. s may be
// overwritten even when the result is false.
bool outer_step_row_solution(const SolverResult& answer, const Eigen::MatrixXd& C,
                             const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                             double slack, Eigen::VectorXd& s) {
  const Eigen::Index nv = C.cols();
  if (static_cast<Eigen::Index>(answer.solution.size()) != nv) return false;
  s = Eigen::Map<const Eigen::VectorXd>(answer.solution.data(), nv);
  if (!s.allFinite()) return false;
  const Eigen::VectorXd values = C * s;
  for (Eigen::Index r = 0; r < values.size(); ++r)
    if (!(values[r] >= lower[r] - slack && values[r] <= upper[r] + slack)) return false;
  return true;
}

// Clamping to the position limits can shorten the motion, so the displacement may be less than v *
// dt; search() therefore recomputes the velocity from the states.
Eigen::VectorXd OuterStepBraking::integrate(const Eigen::VectorXd& q, const Eigen::VectorXd& v) const {
  Eigen::VectorXd next = robot_.integrate(q, v, settings_.dt);
  if (settings_.position_limits_enabled)
    clamp_configuration_to_limits(next, settings_.lower_limits, settings_.upper_limits,
                                  settings_.velocity_to_config, robot_.nv());
  return next;
}

// Narrows each joint's interval in turn by acceleration, velocity limit and position limit. With
// center 0.5, a = 2, dt = 0.1 and a velocity limit of 0.6, [0.3, 0.7] becomes [0.3, 0.6].
void OuterStepBraking::velocity_box(const Eigen::VectorXd& center, const Eigen::VectorXd& q,
                                    Eigen::VectorXd& lower, Eigen::VectorXd& upper) const {
  const int nv = robot_.nv();
  const double dt = settings_.dt;
  const double tol = settings_.constraint_tolerance;
  const Eigen::VectorXd& vl = settings_.velocity_limits;
  const Eigen::VectorXd& ql = settings_.lower_limits;
  const Eigen::VectorXd& qu = settings_.upper_limits;
  const std::vector<int>& cache = settings_.velocity_to_config;
  lower = Eigen::VectorXd::Constant(nv, -kFiniteBackendBound);
  upper = Eigen::VectorXd::Constant(nv, kFiniteBackendBound);
  for (int k = 0; k < nv; ++k) {
    const double a = settings_.acceleration_limits[k];
    // Exactly the caller's limit: a wider band would let the call's motion exceed it.
    const double s = a * dt;
    lower[k] = center[k] - s;
    upper[k] = center[k] + s;
    const bool limited = k < vl.size() && std::isfinite(vl[k]) && vl[k] > 0.0;
    if (limited) {
      lower[k] = std::max(-vl[k], lower[k]);
      upper[k] = std::min(vl[k], upper[k]);
    }
    if (settings_.position_limits_enabled && settings_.limit_interval &&
        k < static_cast<int>(cache.size())) {
      const int j = cache[static_cast<std::size_t>(k)];
      if (j >= 0 && j < q.size() && j < ql.size() && j < qu.size() && std::isfinite(ql[j]) &&
          std::isfinite(qu[j])) {
        const double w = limited ? vl[k] : 1e10;
        const auto [lo, hi] =
            settings_.limit_interval(q[j] - ql[j] - 1e-4, qu[j] - q[j] - 1e-4, w, a, dt);
        // If the box is [0.3, 0.7] and the position interval [-0.5, 0.2], the joined ends are 0.3
        // and 0.2; a gap of 0.1 beyond tol means [-0.5, 0.2] replaces the box.
        const double joined_lower = std::max(lo, lower[k]);
        const double joined_upper = std::min(hi, upper[k]);
        // The position interval wins when it does not meet the acceleration interval.
        if (tol + joined_upper >= joined_lower) {
          lower[k] = joined_lower;
          upper[k] = joined_upper;
        } else {
          lower[k] = lo;
          upper[k] = hi;
        }
      }
    }
  }
  // Runs last so that a zeroed joint overrides whatever the limits produced; indices out of range
  // are ignored.
  for (const int k : settings_.zero_velocity_indices)
    if (k >= 0 && k < nv) lower[k] = upper[k] = 0.0;
}

void OuterStepBraking::capture_reference(const Eigen::VectorXd& current_q) {
  robot_.update_configuration(current_q);
  reference_.margins = collision_.margins(current_q);
  reference_.distance = collision_.distance_from_current_results();
  reference_.min_distance = collision_.min_distance();
}

// Requires margins no worse than the reference, then a distance rule that is skipped when either
// distance is missing or not finite. Leaves robot_ at q.
bool OuterStepBraking::acceptable(const Eigen::VectorXd& q, double floor) {
  robot_.update_configuration(q);
  const std::vector<double> margins_after = collision_.margins(q);
  const std::optional<double> distance_after = collision_.distance_from_current_results();
  if (!recovery_margins_non_worsening(reference_.margins, margins_after, floor)) return false;
  if (reference_.distance && std::isfinite(*reference_.distance) && distance_after &&
      std::isfinite(*distance_after)) {
    // With min_distance 0.02, a reference of 0.03 demands at least 0.0199 afterwards, while a
    // reference of 0.01, already too close, may shrink only to 0.0095.
    const double d = reference_.min_distance - 1e-4;
    if (*reference_.distance >= d) return *distance_after >= d;
    return *distance_after >= *reference_.distance - 5e-4;
  }
  return true;
}

double OuterStepBraking::braking_step(int k) const {
  return settings_.acceleration_limits[k] * settings_.dt;
}

bool OuterStepBraking::can_brake(const Eigen::VectorXd& v) const {
  const double tol = settings_.constraint_tolerance;
  for (int k = 0; k < v.size(); ++k)
    if (braking_step(k) <= tol && std::abs(v[k]) > tol) return false;
  return true;
}

// Stops at zero instead of crossing it: with b = 0.1, a velocity of 0.25 goes to 0.15, 0.05 and
// then 0.
Eigen::VectorXd OuterStepBraking::brake(const Eigen::VectorXd& v) const {
  Eigen::VectorXd out(v.size());
  for (int k = 0; k < v.size(); ++k) {
    const double b = braking_step(k);
    out[k] = v[k] > b ? v[k] - b : (v[k] < -b ? v[k] + b : 0.0);
  }
  return out;
}

// Takes the largest count because the joints brake together: 3 and 5 steps give 5. An empty result
// means some moving joint has no usable braking step, which differs from 0, already at rest.
std::optional<int> OuterStepBraking::braking_step_count(const Eigen::VectorXd& v) const {
  if (!can_brake(v)) return std::nullopt;
  const double tol = settings_.constraint_tolerance;
  long long n = 0;
  for (int k = 0; k < v.size(); ++k) {
    const double b = braking_step(k);
    if (b > tol) n = std::max(n, steps_to_rest(v[k], b));
  }
  return static_cast<int>(n);
}

// The velocity is reduced before each integration, so the first new state already moves at the
// braked velocity; q itself is not tested. The first state is written before its test and so is
// set even when that test fails.
bool OuterStepBraking::roll_out(const Eigen::VectorXd& q, const Eigen::VectorXd& v, int n,
                                double floor, Eigen::VectorXd* first_q, Eigen::VectorXd* first_v) {
  Eigen::VectorXd qc = q;
  Eigen::VectorXd vc = v;
  for (int i = 0; i < n; ++i) {
    vc = brake(vc);
    qc = integrate(qc, vc);
    if (i == 0) {
      if (first_q) *first_q = qc;
      if (first_v) *first_v = vc;
    }
    if (!acceptable(qc, floor)) return false;
  }
  return true;
}

bool OuterStepBraking::certify(const Eigen::VectorXd& q, const Eigen::VectorXd& v, double floor) {
  const std::optional<int> n = braking_step_count(v);
  if (!n) return search(q, v, nullptr, nullptr, floor);
  if (*n == 0) return true;
  if (roll_out(q, v, *n, floor, nullptr, nullptr)) return true;
  return search(q, v, nullptr, nullptr, floor);
}

// The return value tells whether rest was reached. The outputs receive the first accepted step
// even on false, so a caller must not read them as proof.
bool OuterStepBraking::search(const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                              Eigen::VectorXd* out_q, Eigen::VectorXd* out_v, double floor) {
  const int nv = robot_.nv();
  const double tol = settings_.constraint_tolerance;
  const double slack = 10.0 * tol;
  if (!can_brake(v)) return false;
  // The budget sums the joints' counts instead of taking the largest: 3 and 5 steps allow 8
  // repetitions, leaving room for joints that cannot all brake at once.
  long long budget = 0;
  for (int k = 0; k < v.size(); ++k) {
    const double b = braking_step(k);
    if (b > tol) budget += steps_to_rest(v[k], b);
  }
  const auto write = [&](const Eigen::VectorXd& wq, const Eigen::VectorXd& wv) {
    if (out_q) *out_q = wq;
    if (out_v) *out_v = wv;
  };
  if (budget == 0 || nv == 0) {
    write(q, v);
    return true;
  }

  const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(nv, nv);
  Eigen::VectorXd qc = q;
  Eigen::VectorXd vc = v;
  std::optional<std::pair<Eigen::VectorXd, Eigen::VectorXd>> first;
  Eigen::VectorXd lower, upper, s;
  // The realised velocity of a solution stays inside the box, and the new state passes the
  // collision test.
  const auto realised = [&](const Eigen::VectorXd& solution, Eigen::VectorXd& qn,
                            Eigen::VectorXd& vr) {
    // Checks the velocity left after clamping, not the solver's own, because that is what the next
    // repetition starts from.
    qn = integrate(qc, solution);
    vr = robot_.difference(qc, qn) / settings_.dt;
    for (int k = 0; k < nv; ++k)
      if (!(vr[k] >= lower[k] - slack && vr[k] <= upper[k] + slack)) return false;
    return acceptable(qn, floor);
  };
  for (long long repetition = 0; repetition < budget; ++repetition) {
    velocity_box(vc, qc, lower, upper);
    // A rejected trial leaves robot_ at its own state, so it is put back to qc before rows are
    // requested.
    robot_.update_configuration(qc);
    const std::optional<CollisionConstraintRows> rows = collision_.rows();
    if (!rows || rows->C.rows() == 0 || rows->C.cols() != nv) break;
    const Eigen::Index m = rows->C.rows();
    Eigen::MatrixXd Ch(nv + m, nv);
    Ch << identity, rows->C;
    Eigen::VectorXd lower_h(nv + m), upper_h(nv + m);
    lower_h << lower, rows->lower;
    upper_h << upper, rows->upper;
    // Attempt A: no pair may approach.
    Eigen::VectorXd lower_s = lower_h;
    for (Eigen::Index r = nv; r < nv + m; ++r) lower_s[r] = std::max(lower_s[r], 0.0);

    Eigen::VectorXd qn, vr;
    const SolverResult a = solve_outer_step_velocity(brake(vc), Ch, lower_s, upper_h, settings_.backend);
    bool accepted = outer_step_row_solution(a, Ch, lower_s, upper_h, slack, s) && realised(s, qn, vr);
    if (accepted) {
      // Rows are linear at qc, so the step is checked again with the rows at qn: the realised
      // velocity must not approach there either.
      robot_.update_configuration(qn);
      const std::optional<CollisionConstraintRows> next_rows = collision_.rows();
      if (next_rows && next_rows->C.rows() > 0 && next_rows->C.cols() == nv)
        accepted = (next_rows->C * vr).minCoeff() >= -slack;
    }
    if (accepted) {
      qc = qn;
      vc = vr;
      if (!first) first.emplace(qc, vc);
      if (vc.norm() <= slack) {
        write(first->first, first->second);
        return true;
      }
      continue;
    }
    // Attempt B: toward rest within the rows' own bounds.
    const SolverResult b =
        solve_outer_step_velocity(Eigen::VectorXd::Zero(nv), Ch, lower_h, upper_h, settings_.backend);
    if (!(outer_step_row_solution(b, Ch, lower_h, upper_h, slack, s) && realised(s, qn, vr))) break;
    qc = qn;
    vc = vr;
    if (!first) first.emplace(qc, vc);
  }
  if (first) write(first->first, first->second);
  return false;
}

}  // namespace soravel::detail
