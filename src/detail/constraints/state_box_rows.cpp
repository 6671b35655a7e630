#include "detail/constraints/state_box_rows.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "soravel/types.hpp"

namespace soravel::detail {
namespace {

inline double tie_tolerance(double a, double b) {
  return (std::max(std::abs(a), std::abs(b)) + 1.0) * 1e-12;
}

struct CandidateTracker {
  bool present = false;
  double value = 0.0;
  std::uint32_t bits = 0;
};

// Lower side keeps the largest candidate, upper side the smallest; a candidate within the tie
// band of the held value merges its bit.
template <bool kUpper>
[[gnu::always_inline]] inline bool track_state_box_candidate(std::uint32_t bit, CandidateTracker* tracker, double x) {
  if (!std::isfinite(x)) return false;
  if (!tracker->present) {
    *tracker = {true, x, bit};
    return true;
  }
  const double c = tracker->value;
  const double t = (1.0 + std::max(std::abs(c), std::abs(x))) * 1e-12;
  const bool tighter = kUpper ? (x < c) : (x > c);
  if (tighter) {
    const bool tie = kUpper ? (x >= c - t) : (x <= c + t);
    tracker->bits = tie ? (tracker->bits | bit) : bit;
    tracker->value = x;
  } else if (std::abs(x - c) <= t) {
    tracker->bits |= bit;
  }
  return true;
}

// Offers a candidate; an overflow toward the side's open direction binds nothing and is dropped,
// any other non-finite candidate marks the row.
template <bool kUpper>
[[gnu::always_inline]] inline void offer(std::uint32_t bit, CandidateTracker* tracker, double x, bool* non_finite) {
  if (std::isinf(x) && ((x > 0) == kUpper)) return;
  if (!track_state_box_candidate<kUpper>(bit, tracker, x)) *non_finite = true;
}

enum class RootOutcome { kValue, kUnbounded, kFailed };

// inv_dt and inv_A are 1 / dt and 1 / dt^2: the shaping calls this twice per row and divisions
// dominate its cost.
template <typename T>
RootOutcome stable_quadratic_root(T D, T w, T beta, T dt, T inv_dt, T inv_A, T* out) {
  const T A = dt * dt;
  const T B = T(2) * w * dt + beta * A;
  const T C = T(2) * beta * w * dt + w * w - T(2) * beta * D;
  const T f = -w * inv_dt;
  using std::abs;
  using std::isfinite;
  using std::sqrt;
  if (!isfinite(B) || !isfinite(C) || !isfinite(f)) return RootOutcome::kFailed;
  T disc = B * B - T(4) * A * C;
  if (!isfinite(disc)) return RootOutcome::kFailed;
  if (disc < -((std::max(abs(T(4) * A * C), B * B) + T(1)) * T(1e-12))) {
    return RootOutcome::kFailed;
  }
  disc = std::max(disc, T(0));
  const T root_disc = sqrt(disc);
  T m;
  if (root_disc > T(0) || B != T(0)) {
    const T q = T(-0.5) * (B + (std::signbit(B) ? -root_disc : root_disc));
    m = q * inv_A;
    if (q != T(0)) m = std::max(m, C / q);
  } else {
    m = T(-0.5) * B * inv_A;
  }
  if (!isfinite(m)) return RootOutcome::kFailed;
  *out = std::max(m, f);
  return RootOutcome::kValue;
}

// Largest acceleration toward a bound at distance D, approached at rate w, that still lets the
// coordinate brake to rest with beta after the step. Far bounds overflow the double products;
// those are redone in the wider type, and a root beyond the double range binds nothing.
RootOutcome solve_stable_quadratic_root(double D, double w, double beta, double dt, double inv_dt,
                                        double inv_A, double* out) {
  const RootOutcome outcome = stable_quadratic_root<double>(D, w, beta, dt, inv_dt, inv_A, out);
  if (outcome == RootOutcome::kValue) return outcome;
  long double wide = 0.0L;
  const long double wide_dt = dt;
  if (stable_quadratic_root<long double>(D, w, beta, wide_dt, 1.0L / wide_dt,
                                         1.0L / (wide_dt * wide_dt), &wide) != RootOutcome::kValue) {
    return RootOutcome::kFailed;
  }
  if (wide > static_cast<long double>(DBL_MAX)) return RootOutcome::kUnbounded;
  if (wide < -static_cast<long double>(DBL_MAX)) return RootOutcome::kFailed;
  *out = static_cast<double>(wide);
  return RootOutcome::kValue;
}

// The root toward the envelope of the reduced braking. A state beyond that envelope (within
// the full one, which the refusals hold) that no step can bring back inside it has no such
// root; the full braking's root then bounds the step.
RootOutcome braking_root(double D, double w, double reduced, double full, double dt,
                         double inv_dt, double inv_A, double* out) {
  const RootOutcome outcome = solve_stable_quadratic_root(D, w, reduced, dt, inv_dt, inv_A, out);
  if (outcome != RootOutcome::kFailed || reduced == full) return outcome;
  return solve_stable_quadratic_root(D, w, full, dt, inv_dt, inv_A, out);
}

// sqrt(2 b d) without the overflow of 2 b d.
[[gnu::always_inline]] inline double envelope_speed(double s, double b, double d) {
  return std::isfinite(s) ? std::sqrt(s) : std::sqrt(2.0) * std::sqrt(b) * std::sqrt(d);
}

// Speed toward a bound beyond the braking envelope, v^2 > 2 b d within the tie tolerance.
[[gnu::always_inline]] inline bool envelope_violated(double speed, double s, double b, double d) {
  const double v2 = speed * speed;
  if (std::isfinite(s) && std::isfinite(v2)) return v2 > s + tie_tolerance(s, v2);
  if (!std::isfinite(s)) return speed > envelope_speed(s, b, d) * (1.0 + 1e-12);
  return true;  // v^2 overflowed while 2 b d did not
}

ShapedStateBoxRow failure(SolverStatus status, int reason, const char* message) {
  ShapedStateBoxRow out;
  out.status = static_cast<int>(status);
  out.failure_reason = reason;
  out.message = message;
  return out;
}

}  // namespace

namespace {

ShapedStateBoxRow shape_recovering_row(const StateBoxRowInput& row, double dt, bool far);

// kFar: the envelope speed without its one-step distance cap (see shape_state_box_row).
// kRecover: a side past its bound or envelope within the band may be brought back; without it
// such a side hands the row to the recovering form, so that the rows of the common case carry
// none of its work.
template <bool kFar, bool kRecover>
[[gnu::always_inline]] inline ShapedStateBoxRow shape_row(const StateBoxRowInput& row, double dt) {
  constexpr bool far = kFar;
  const double p = row.value;
  const double v = row.rate;
  const double L = row.lower;
  const double U = row.upper;
  const double aL = row.acceleration_lower;
  const double aU = row.acceleration_upper;
  const double bL = row.lower_braking;
  const double bU = row.upper_braking;
  if (!std::isfinite(p) || !std::isfinite(v) || !std::isfinite(dt) || !std::isfinite(L) ||
      !std::isfinite(U) || !std::isfinite(row.rate_lower) || !std::isfinite(row.rate_upper) ||
      !std::isfinite(aL) || !std::isfinite(aU) || !std::isfinite(bL) || !std::isfinite(bU) ||
      !std::isfinite(row.braking_reserve) || !std::isfinite(row.outside_band) ||
      !std::isfinite(row.rate_reserve)) {
    return failure(SolverStatus::NON_FINITE_INPUT, 1, "state-box input must be finite");
  }
  // The step is shaped toward the envelopes of the reduced brakings; refusals and the caps of a
  // braking need take the full ones.
  const double keep = 1.0 - row.braking_reserve;
  const double bL_step = keep * bL;
  const double bU_step = keep * bU;
  if (dt <= 0.0 || !(row.braking_reserve >= 0.0 && row.braking_reserve < 1.0) ||
      !(row.outside_band >= 0.0) || !(row.rate_reserve >= 0.0 && row.rate_reserve < 1.0) ||
      (row.has_lower && row.has_upper && U < L) ||
      (row.has_rate_lower && row.has_rate_upper && row.rate_upper < row.rate_lower) ||
      (row.has_acceleration_lower && row.has_acceleration_upper && aU < aL) ||
      (row.has_lower && bL <= 0.0) ||
      (row.has_lower && row.has_acceleration_upper &&
       bL_step > aU + tie_tolerance(bL_step, aU)) ||
      (row.has_upper && bU <= 0.0) ||
      (row.has_upper && row.has_acceleration_lower &&
       bU_step > -aL + tie_tolerance(bU_step, aL))) {
    return failure(SolverStatus::INVALID_INPUT, 1,
                   "state-box bounds, dt, or braking authority are invalid");
  }

  CandidateTracker lo;
  CandidateTracker hi;
  bool non_finite = false;
  if (row.has_acceleration_lower) lo = {true, aL, kStateBoxAccelerationBound};
  if (row.has_acceleration_upper) hi = {true, aU, kStateBoxAccelerationBound};
  const double inv_dt = 1.0 / dt;
  const double inv_dt2 = 1.0 / (dt * dt);
  // A rate past a reduced bound but within the true limit asks no more than the opposite
  // acceleration bound: it is brought back, not refused.
  if (row.has_rate_lower) {
    double x = (row.rate_lower - v) * inv_dt;
    if (row.rate_reserve > 0.0 && row.has_acceleration_upper && x > aU) {
      const double limit = row.rate_lower / (1.0 - row.rate_reserve);
      if (v >= limit - tie_tolerance(v, limit)) x = aU;
    }
    offer<false>(kStateBoxRateBound, &lo, x, &non_finite);
  }
  if (row.has_rate_upper) {
    double x = (row.rate_upper - v) * inv_dt;
    if (row.rate_reserve > 0.0 && row.has_acceleration_lower && x < aL) {
      const double limit = row.rate_upper / (1.0 - row.rate_reserve);
      if (v <= limit + tie_tolerance(v, limit)) x = aL;
    }
    offer<true>(kStateBoxRateBound, &hi, x, &non_finite);
  }

  double pc = p;
  if (row.has_lower) pc = std::max(pc, L);
  if (row.has_upper) pc = std::min(pc, U);

  // Refusals and recovery per side. A state past a bound within the band, at it moving out, or
  // beyond its braking envelope, is shaped against the bound moved out by the band, and asks to
  // end the step back on the bound (applied once both sides are known).
  const double band = row.outside_band;
  bool lower_recovery = false;
  bool upper_recovery = false;
  double lower_recovery_target = 0.0;
  double upper_recovery_target = 0.0;

  if (row.has_lower) {
    double Lb = L;
    double pb = pc;
    if (band > 0.0) {
      const double d0 = pc - L;
      const bool troubled = p < L - tie_tolerance(p, L) ||
                            (d0 <= 0.0 && v < -tie_tolerance(v, 0.0) &&
                             !(v * v <= 2.0 * bL * tie_tolerance(p, L))) ||
                            (d0 > 0.0 && v < 0.0 && envelope_violated(-v, 2.0 * bL * d0, bL, d0));
      if constexpr (!kRecover) {
        if (troubled) return shape_recovering_row(row, dt, far);
      }
      lower_recovery = kRecover && troubled;
      if (lower_recovery) {
        Lb = L - band;
        pb = std::max(p, Lb);
        if (row.has_upper) pb = std::min(pb, U);
      }
    }
    if (p < Lb - tie_tolerance(p, Lb)) {
      return failure(SolverStatus::INFEASIBLE, 2, "current state is below its lower bound");
    }
    const double d = pb - Lb;
    // At the bound a rate that rounds to outward within the tie band is the rest a braking step
    // left behind, not a violation; so is one whose stopping distance lies inside the position's
    // tie band, where rounding the position onto the bound put it.
    if (d <= 0.0 && v < -tie_tolerance(v, 0.0) && !(v * v <= 2.0 * bL * tie_tolerance(p, Lb))) {
      return failure(SolverStatus::INFEASIBLE, 3, "outward lower-bound rate at the boundary");
    }
    const double s = 2.0 * bL * d;
    if (d > 0.0 && v < 0.0 && envelope_violated(-v, s, bL, d)) {
      return failure(SolverStatus::INFEASIBLE, 4,
                     "lower-bound braking envelope is already violated");
    }
    // The envelope holds, so braking with bL is always possible: a braking need beyond it is
    // rounding (or the way back inside the reduced envelope) and is capped there, or at the
    // acceleration bound when the reserve puts that below bL.
    const double cap = (row.braking_reserve > 0.0 && row.has_acceleration_upper) ? std::min(bL, aU) : bL;
    const auto capped = [&](double x) { return lower_recovery ? std::min(x, cap) : x; };
    const double s_step = 2.0 * bL_step * d;
    const double vmin = far ? -envelope_speed(s_step, bL_step, d)
                             : std::max(-envelope_speed(s_step, bL_step, d), (Lb - pb) * inv_dt);
    offer<false>(kStateBoxEnvelopeSpeed, &lo, capped((vmin - v) * inv_dt), &non_finite);
    offer<false>(kStateBoxValueAtStepEnd, &lo, capped(2.0 * ((Lb - pb) - dt * v) * inv_dt2),
                 &non_finite);

    const double q = 2.0 * (dt * v + d) * inv_dt2;
    double turning = -q;
    if (d > 0.0 && v < 0.0 && 2.0 * d < -dt * v) {
      const double r = -0.5 * v * (v / d);
      turning = -std::min(q, r);
    }
    if (std::isnan(turning)) {
      non_finite = true;
    } else {
      offer<false>(kStateBoxValueDuringStep, &lo, std::min(turning, cap), &non_finite);
    }
    double root = 0.0;
    switch (braking_root(d, -v, bL_step, bL, dt, inv_dt, inv_dt2, &root)) {
      case RootOutcome::kValue:
        offer<false>(kStateBoxBrakingAfterStep, &lo, std::min(-root, cap), &non_finite);
        break;
      case RootOutcome::kUnbounded:
        break;
      case RootOutcome::kFailed:
        if (lower_recovery) {
          offer<false>(kStateBoxBrakingAfterStep, &lo, cap, &non_finite);
        } else {
          non_finite = true;
        }
        break;
    }
    if (lower_recovery) lower_recovery_target = std::min(2.0 * ((L - p) - dt * v) * inv_dt2, cap);
  }

  if (row.has_upper) {
    double Ub = U;
    double pb = pc;
    if (band > 0.0) {
      const double u0 = U - pc;
      const bool troubled = p > U + tie_tolerance(U, p) ||
                            (u0 <= 0.0 && v > tie_tolerance(v, 0.0) &&
                             !(v * v <= 2.0 * bU * tie_tolerance(U, p))) ||
                            (u0 > 0.0 && v > 0.0 && envelope_violated(v, 2.0 * bU * u0, bU, u0));
      if constexpr (!kRecover) {
        if (troubled) return shape_recovering_row(row, dt, far);
      }
      upper_recovery = kRecover && troubled;
      if (upper_recovery) {
        Ub = U + band;
        pb = std::min(p, Ub);
        if (row.has_lower) pb = std::max(pb, L);
      }
    }
    if (p > Ub + tie_tolerance(Ub, p)) {
      return failure(SolverStatus::INFEASIBLE, 2, "current state is above its upper bound");
    }
    const double u = Ub - pb;
    if (u <= 0.0 && v > tie_tolerance(v, 0.0) && !(v * v <= 2.0 * bU * tie_tolerance(Ub, p))) {
      return failure(SolverStatus::INFEASIBLE, 3, "outward upper-bound rate at the boundary");
    }
    const double s = 2.0 * bU * u;
    if (u > 0.0 && v > 0.0 && envelope_violated(v, s, bU, u)) {
      return failure(SolverStatus::INFEASIBLE, 4,
                     "upper-bound braking envelope is already violated");
    }
    const double cap = (row.braking_reserve > 0.0 && row.has_acceleration_lower) ? std::min(bU, -aL) : bU;
    const auto capped = [&](double x) { return upper_recovery ? std::max(x, -cap) : x; };
    const double s_step = 2.0 * bU_step * u;
    const double vmax = far ? envelope_speed(s_step, bU_step, u)
                             : std::min(envelope_speed(s_step, bU_step, u), u * inv_dt);
    offer<true>(kStateBoxEnvelopeSpeed, &hi, capped((vmax - v) * inv_dt), &non_finite);
    const double o = 2.0 * (u - dt * v) * inv_dt2;
    offer<true>(kStateBoxValueAtStepEnd, &hi, capped(o), &non_finite);

    double turning = o;
    if (u > 0.0 && v > 0.0 && 2.0 * u < dt * v) turning = std::min(o, -0.5 * v * (v / u));
    if (std::isnan(turning)) {
      non_finite = true;
    } else {
      offer<true>(kStateBoxValueDuringStep, &hi, std::max(turning, -cap), &non_finite);
    }
    double root = 0.0;
    switch (braking_root(u, v, bU_step, bU, dt, inv_dt, inv_dt2, &root)) {
      case RootOutcome::kValue:
        offer<true>(kStateBoxBrakingAfterStep, &hi, std::max(root, -cap), &non_finite);
        break;
      case RootOutcome::kUnbounded:
        break;
      case RootOutcome::kFailed:
        if (upper_recovery) {
          offer<true>(kStateBoxBrakingAfterStep, &hi, -cap, &non_finite);
        } else {
          non_finite = true;
        }
        break;
    }
    if (upper_recovery) upper_recovery_target = std::max(2.0 * ((U - p) - dt * v) * inv_dt2, -cap);
  }

  // The way back onto a bound, as far as the other side leaves room for it.
  if (lower_recovery && hi.present && std::isfinite(lower_recovery_target)) {
    offer<false>(kStateBoxValueAtStepEnd, &lo, std::min(lower_recovery_target, hi.value), &non_finite);
  }
  if (upper_recovery && lo.present && std::isfinite(upper_recovery_target)) {
    offer<true>(kStateBoxValueAtStepEnd, &hi, std::max(upper_recovery_target, lo.value), &non_finite);
  }

  if (non_finite) {
    return failure(SolverStatus::NUMERICAL_ERROR, 5,
                   "state-box derived acceleration bound was non-finite");
  }
  if (!lo.present || !hi.present) {
    return failure(SolverStatus::INVALID_INPUT, 1,
                   "state-box row must produce both acceleration sides");
  }
  if (hi.value < lo.value) {
    const double gap =
        std::max((std::max(std::abs(hi.value), std::abs(lo.value)) + 1.0) * 1e-12, 1e-10);
    if (lo.value - hi.value > gap) {
      return failure(SolverStatus::INFEASIBLE, 6, "state-box acceleration interval is empty");
    }
    const double mid = 0.5 * (lo.value + hi.value);
    lo.value = hi.value = mid;
    lo.bits = hi.bits = lo.bits | hi.bits;
  }
  ShapedStateBoxRow out;
  out.lower_acceleration = lo.value;
  out.upper_acceleration = hi.value;
  out.has_lower = true;
  out.has_upper = true;
  out.lower_reasons = lo.bits;
  out.upper_reasons = hi.bits;
  return out;
}

[[gnu::noinline]] ShapedStateBoxRow shape_row_far(const StateBoxRowInput& row, double dt) {
  return shape_row<true, false>(row, dt);
}

[[gnu::noinline]] ShapedStateBoxRow shape_recovering_row(const StateBoxRowInput& row, double dt,
                                                         bool far) {
  return far ? shape_row<true, true>(row, dt) : shape_row<false, true>(row, dt);
}

}  // namespace

// The envelope speed is capped by the rate that covers the remaining distance in one step. That
// cap is no braking need: a state near both bounds of a narrow band at a long step may find no
// interval under it, and is shaped once more without it.
ShapedStateBoxRow shape_state_box_row(const StateBoxRowInput& row, double dt) {
  ShapedStateBoxRow out = shape_row<false, false>(row, dt);
  if (out.failure_reason == 6) {
    ShapedStateBoxRow far = shape_row_far(row, dt);
    if (far.status == 0) out = std::move(far);
  }
  return out;
}

RecoveryRateResult compute_reachable_recovery_rate(double violation, double current_rate,
                                                   double dt, double recovery_scale,
                                                   double min_rate, double max_rate,
                                                   double recovery_acceleration,
                                                   double tolerance, double authority_fraction) {
  RecoveryRateResult out;
  for (double x : {violation, current_rate, dt, recovery_scale, min_rate, max_rate,
                   recovery_acceleration, tolerance, authority_fraction}) {
    if (!std::isfinite(x)) {
      out.status = static_cast<int>(SolverStatus::NON_FINITE_INPUT);
      out.message = "recovery-rate inputs must be finite";
      return out;
    }
  }
  if (violation < 0.0 || dt <= 0.0 || recovery_scale <= 0.0 || min_rate <= 0.0 ||
      min_rate > max_rate || recovery_acceleration <= 0.0 || tolerance < 0.0 ||
      authority_fraction <= 0.0 || authority_fraction >= 1.0) {
    out.status = static_cast<int>(SolverStatus::INVALID_INPUT);
    out.message = "recovery-rate bounds or authority are invalid";
    return out;
  }
  const double reachable =
      std::max(0.0, current_rate + recovery_acceleration * authority_fraction * dt);
  const double wanted = std::min(
      std::max(std::max(violation - tolerance, 0.0) * recovery_scale / dt, min_rate), max_rate);
  const double rate = std::min(reachable, wanted);
  if (!std::isfinite(reachable) || !std::isfinite(rate)) {
    out.status = static_cast<int>(SolverStatus::NUMERICAL_ERROR);
    out.message = "recovery-rate construction was non-finite";
    return out;
  }
  out.rate = rate;
  return out;
}

}  // namespace soravel::detail
