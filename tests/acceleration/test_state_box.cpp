// State-box row shaping: ends and reasons of chosen rows, independent checks of the ends of
// random rows, and a closed loop that feeds the shaped ends back as the next state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "detail/constraints/state_box_rows.hpp"

using soravel::detail::compute_reachable_recovery_rate;
using soravel::detail::shape_state_box_row;
using soravel::detail::ShapedStateBoxRow;
using soravel::detail::StateBoxRowInput;

namespace {

double tie(double a, double b) { return (std::max(std::abs(a), std::abs(b)) + 1.0) * 1e-12; }

// Joint-like row: bounds [lo, hi], rates +-vmax, accelerations +-amax, braking b on both sides.
StateBoxRowInput joint_row(double p, double v, double lo, double hi, double vmax, double amax,
                           double b) {
  StateBoxRowInput r;
  r.value = p;
  r.rate = v;
  r.lower = lo;
  r.upper = hi;
  r.has_lower = r.has_upper = true;
  r.rate_lower = -vmax;
  r.rate_upper = vmax;
  r.has_rate_lower = r.has_rate_upper = true;
  r.acceleration_lower = -amax;
  r.acceleration_upper = amax;
  r.has_acceleration_lower = r.has_acceleration_upper = true;
  r.lower_braking = r.upper_braking = b;
  return r;
}

StateBoxRowInput acceleration_only(double aL, double aU) {
  StateBoxRowInput r;
  r.acceleration_lower = aL;
  r.acceleration_upper = aU;
  r.has_acceleration_lower = r.has_acceleration_upper = true;
  return r;
}

// Lower end aL = 1 against an upper rate bound whose candidate is 1 - gap.
StateBoxRowInput crossing_row(double dt, double gap) {
  StateBoxRowInput r;
  r.acceleration_lower = 1.0;
  r.has_acceleration_lower = true;
  r.rate_upper = (1.0 - gap) * dt;
  r.has_rate_upper = true;
  return r;
}

// Position and speed after one step of constant acceleration a.
struct Step {
  double p;
  double v;
};
// The two usual roundings of the same step: both must be accepted next cycle.
Step integrate(double p, double v, double a, double dt, bool midpoint = false) {
  if (midpoint) return {p + dt * (v + 0.5 * dt * a), v + dt * a};
  return {p + dt * v + 0.5 * dt * dt * a, v + dt * a};
}

// Independent check of one end: the bounds hold at the end of the step and at any turning point
// inside it, the rate bounds hold after it, and braking with b can still stop before the bounds.
::testing::AssertionResult end_is_safe(const StateBoxRowInput& r, double a, double dt) {
  const Step s = integrate(r.value, r.rate, a, dt);
  const double slack = 1e-9 * (1.0 + std::abs(r.lower) + std::abs(r.upper));
  if (a < r.acceleration_lower - 1e-9 || a > r.acceleration_upper + 1e-9) {
    return ::testing::AssertionFailure() << "acceleration " << a << " outside its bounds";
  }
  if (s.v < r.rate_lower - 1e-9 || s.v > r.rate_upper + 1e-9) {
    return ::testing::AssertionFailure() << "next rate " << s.v << " outside its bounds";
  }
  double lowest = std::min(r.value, s.p);
  double highest = std::max(r.value, s.p);
  if (a != 0.0) {
    const double t = -r.rate / a;  // turning point of the parabola
    if (t > 0.0 && t < dt) {
      const double turn = r.value + r.rate * t + 0.5 * a * t * t;
      lowest = std::min(lowest, turn);
      highest = std::max(highest, turn);
    }
  }
  if (lowest < r.lower - slack || highest > r.upper + slack) {
    return ::testing::AssertionFailure() << "value leaves [" << r.lower << ", " << r.upper
                                         << "] during the step: " << lowest << ", " << highest;
  }
  const double to_lower = std::max(s.p - r.lower, 0.0);
  const double to_upper = std::max(r.upper - s.p, 0.0);
  if (s.v < 0.0 && s.v * s.v > 2.0 * r.lower_braking * to_lower + 1e-8) {
    return ::testing::AssertionFailure() << "cannot brake before the lower bound";
  }
  if (s.v > 0.0 && s.v * s.v > 2.0 * r.upper_braking * to_upper + 1e-8) {
    return ::testing::AssertionFailure() << "cannot brake before the upper bound";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(StateBoxRow, ChosenRowsGiveTheirEndsAndReasons) {
  struct Case {
    std::string name;
    StateBoxRowInput row;
    double lower;
    double upper;
    unsigned lower_bits;
    unsigned upper_bits;
  };
  const double dt = 0.01;
  // At p = L with v = 0 every position candidate of the lower side is 0; the rate bound
  // candidate (-1 - 0)/dt = -100 and aL = -10 lie below it.
  StateBoxRowInput at_lower = joint_row(-1.0, 0.0, -1.0, 1.0, 1.0, 10.0, 10.0);
  // Crossing within the gap: aL = 1 against a rate bound that allows 5e-11 less collapses to
  // the midpoint, each side carrying both bits.
  const StateBoxRowInput small_cross = crossing_row(dt, 5e-11);
  const double upper_small = (small_cross.rate_upper - small_cross.rate) / dt;
  const std::vector<Case> cases = {
      {"acceleration bounds only", acceleration_only(-3.0, 4.0), -3.0, 4.0, 1, 1},
      {"at the lower bound at rest", at_lower, 0.0, 10.0, 4 | 8 | 16 | 32, 1},
      {"crossing inside the gap", small_cross, 0.5 * (1.0 + upper_small),
       0.5 * (1.0 + upper_small), 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShapedStateBoxRow out = shape_state_box_row(c.row, dt);
    ASSERT_EQ(out.status, 0) << out.message;
    EXPECT_TRUE(out.has_lower && out.has_upper);
    EXPECT_NEAR(out.lower_acceleration, c.lower, 1e-12);
    EXPECT_NEAR(out.upper_acceleration, c.upper, 1e-12);
    EXPECT_EQ(out.lower_reasons, c.lower_bits);
    EXPECT_EQ(out.upper_reasons, c.upper_bits);
  }
  // Only acceleration bounds: the ends are the bounds themselves, exactly.
  const ShapedStateBoxRow plain = shape_state_box_row(acceleration_only(-3.0, 4.0), dt);
  EXPECT_EQ(plain.lower_acceleration, -3.0);
  EXPECT_EQ(plain.upper_acceleration, 4.0);
}

TEST(StateBoxRow, FailuresCarryTheirStatusReasonAndText) {
  struct Case {
    std::string name;
    StateBoxRowInput row;
    double dt;
    int status;
    int reason;
    std::string message;
  };
  StateBoxRowInput nan_inactive = acceleration_only(-1.0, 1.0);
  nan_inactive.rate_lower = std::nan("");
  StateBoxRowInput braking_above = joint_row(0.0, 0.0, -1.0, 1.0, 1.0, 10.0, 10.0);
  braking_above.lower_braking = 10.0 + 1e-9;
  StateBoxRowInput braking_equal = joint_row(0.0, 0.0, -1.0, 1.0, 1.0, 10.0, 10.0);
  StateBoxRowInput one_sided;
  one_sided.lower = -1.0;
  one_sided.has_lower = true;
  one_sided.lower_braking = 1.0;
  const StateBoxRowInput wide_cross = crossing_row(0.01, 1e-9);
  // bL just above aU: refused; equal is accepted (checked below).
  const std::vector<Case> cases = {
      {"NaN in an inactive field", nan_inactive, 0.01, 6, 1, "state-box input must be finite"},
      {"zero step", acceleration_only(-1.0, 1.0), 0.0, 1, 1,
       "state-box bounds, dt, or braking authority are invalid"},
      {"braking above the opposite bound", braking_above, 0.01, 1, 1,
       "state-box bounds, dt, or braking authority are invalid"},
      {"below the lower bound", joint_row(-1.0 - 1e-9, 0.0, -1.0, 1.0, 1.0, 10.0, 10.0), 0.01, 7,
       2, "current state is below its lower bound"},
      {"above the upper bound", joint_row(1.0 + 1e-9, 0.0, -1.0, 1.0, 1.0, 10.0, 10.0), 0.01, 7,
       2, "current state is above its upper bound"},
      {"outward at the lower bound", joint_row(-1.0, -0.1, -1.0, 1.0, 1.0, 10.0, 10.0), 0.01, 7, 3,
       "outward lower-bound rate at the boundary"},
      {"outward at the upper bound", joint_row(1.0, 0.1, -1.0, 1.0, 1.0, 10.0, 10.0), 0.01, 7, 3,
       "outward upper-bound rate at the boundary"},
      {"lower envelope broken", joint_row(-0.99, -0.5, -1.0, 1.0, 1.0, 10.0, 10.0), 0.01, 7, 4,
       "lower-bound braking envelope is already violated"},
      {"upper envelope broken", joint_row(0.99, 0.5, -1.0, 1.0, 1.0, 10.0, 10.0), 0.01, 7, 4,
       "upper-bound braking envelope is already violated"},
      {"one side only", one_sided, 0.01, 1, 1, "state-box row must produce both acceleration sides"},
      {"crossing beyond the gap", wide_cross, 0.01, 7, 6, "state-box acceleration interval is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShapedStateBoxRow out = shape_state_box_row(c.row, c.dt);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.failure_reason, c.reason);
    EXPECT_EQ(out.message, c.message);
    EXPECT_FALSE(out.has_lower || out.has_upper);
    EXPECT_EQ(out.lower_acceleration, 0.0);
    EXPECT_EQ(out.upper_acceleration, 0.0);
    EXPECT_EQ(out.lower_reasons | out.upper_reasons, 0u);
  }
  EXPECT_EQ(shape_state_box_row(braking_equal, 0.01).status, 0);
  // Below the bound by less than the tie tolerance counts as on it.
  EXPECT_EQ(shape_state_box_row(joint_row(-1.0 - 1e-13, 0.0, -1.0, 1.0, 1.0, 10.0, 10.0), 0.01).status,
            0);
}

// A braking reserve shapes the step toward the envelope of the reduced braking, while a start
// state is refused only outside the full envelope: a state a reserved step left a hair past
// the reduced envelope is braked back inside it, never refused.
TEST(StateBoxRow, BrakingReserveAimsInsideAndRefusesOnlyOutsideTheFullEnvelope) {
  const double dt = 0.01, b = 2.0, d = 0.05, reserve = 0.01;
  const double full = std::sqrt(2.0 * b * d);  // envelope speed at distance d
  struct Case {
    const char* name;
    double speed_fraction;  // speed toward the lower bound over the full envelope speed
    double acceleration_limit;
  };
  const Case cases[] = {{"inside both envelopes", 0.9, 20.0},
                        {"between the envelopes", 0.998, 20.0},
                        {"between, braking at the acceleration limit", 0.998, b}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateBoxRowInput row = joint_row(-1.0 + d, -c.speed_fraction * full, -1.0, 1.0, 10.0,
                                     (1.0 - reserve) * c.acceleration_limit, b);
    row.braking_reserve = reserve;
    const ShapedStateBoxRow out = shape_state_box_row(row, dt);
    ASSERT_EQ(out.status, 0) << out.message;
    EXPECT_LE(out.lower_acceleration, out.upper_acceleration);
    // The least braking the row allows ends inside the reduced envelope, unless it is the full
    // braking or the acceleration bound, which the cap holds it to.
    const double a = out.lower_acceleration;
    const Step end = integrate(row.value, row.rate, a, dt);
    const double reduced = 2.0 * (1.0 - reserve) * b * (end.p + 1.0);
    if (a < std::min(b, row.acceleration_upper) - 1e-12) {
      EXPECT_LE(end.v * end.v, reduced * (1.0 + 1e-9));
    }
    // Without the reserve the same state is inside its envelope: the rows allow less braking.
    row.braking_reserve = 0.0;
    if (c.acceleration_limit > b) {
      const ShapedStateBoxRow plain = shape_state_box_row(row, dt);
      ASSERT_EQ(plain.status, 0) << plain.message;
      EXPECT_LT(plain.lower_acceleration, a);
    }
  }
  // Outside the full envelope the state is refused as before.
  StateBoxRowInput outside = joint_row(-1.0 + d, -1.001 * full, -1.0, 1.0, 10.0, 19.8, b);
  outside.braking_reserve = reserve;
  EXPECT_EQ(shape_state_box_row(outside, dt).message,
            "lower-bound braking envelope is already violated");
  // The reserve is a fraction in [0, 1).
  for (const double bad : {-0.01, 1.0}) {
    StateBoxRowInput r = joint_row(0.0, 0.0, -1.0, 1.0, 1.0, 10.0, 1.0);
    r.braking_reserve = bad;
    EXPECT_EQ(shape_state_box_row(r, dt).message,
              "state-box bounds, dt, or braking authority are invalid") << bad;
  }
  StateBoxRowInput nan_reserve = joint_row(0.0, 0.0, -1.0, 1.0, 1.0, 10.0, 1.0);
  nan_reserve.braking_reserve = std::nan("");
  EXPECT_EQ(shape_state_box_row(nan_reserve, dt).status, 6);
}

TEST(StateBoxRow, FarBoundsLeaveTheAccelerationBounds) {
  // 2 b d and d / dt overflow for bounds at +-1e307: those candidates bind nothing.
  const ShapedStateBoxRow out =
      shape_state_box_row(joint_row(0.0, 0.0, -1e307, 1e307, 1e300, 10.0, 10.0), 0.01);
  ASSERT_EQ(out.status, 0) << out.message;
  EXPECT_EQ(out.lower_acceleration, -10.0);
  EXPECT_EQ(out.upper_acceleration, 10.0);
  EXPECT_EQ(out.lower_reasons, 1u);
  EXPECT_EQ(out.upper_reasons, 1u);
  StateBoxRowInput no_rate = joint_row(0.5e307, -1e150, -1e307, 1e307, 0.0, 10.0, 10.0);
  no_rate.has_rate_lower = no_rate.has_rate_upper = false;
  const ShapedStateBoxRow moving = shape_state_box_row(no_rate, 0.01);
  ASSERT_EQ(moving.status, 0) << moving.message;
  EXPECT_EQ(moving.lower_acceleration, -10.0);
  EXPECT_EQ(moving.upper_acceleration, 10.0);
}

TEST(StateBoxRow, StatesTheSolverMadeAreAcceptedNextCycle) {
  const double dt = 0.01;
  for (bool midpoint : {false, true}) {
    SCOPED_TRACE(midpoint ? "midpoint rounding" : "plain rounding");
    // Riding the upper end into the bound from rest: the rate left at the bound is rounding.
    Step s{0.5, 0.0};
    for (int k = 0; k < 200; ++k) {
      const ShapedStateBoxRow out =
          shape_state_box_row(joint_row(s.p, s.v, -1.0, 1.0, 2.0, 10.0, 10.0), dt);
      ASSERT_EQ(out.status, 0) << "step " << k << ": " << out.message;
      s = integrate(s.p, s.v, out.upper_acceleration, dt, midpoint);
    }
    EXPECT_NEAR(s.p, 1.0, 1e-12);
    // Braking along the envelope toward the bound with bU = aU = 8: the braking need comes out
    // a rounding beyond 8.
    s = {0.9, 1.0};
    for (int k = 0; k < 200; ++k) {
      const ShapedStateBoxRow out =
          shape_state_box_row(joint_row(s.p, s.v, -1.0, 1.0, 2.0, 8.0, 8.0), dt);
      ASSERT_EQ(out.status, 0) << "step " << k << ": " << out.message;
      s = integrate(s.p, s.v, out.upper_acceleration, dt, midpoint);
    }
    EXPECT_LE(s.p, 1.0 + 1e-12);
  }
  // A real outward rate at the bound still fails.
  EXPECT_EQ(shape_state_box_row(joint_row(-1.0, -0.1, -1.0, 1.0, 2.0, 10.0, 10.0), dt).failure_reason, 3);
}

TEST(StateBoxRow, EndsOfRandomRowsAreSafeOnTheirOwn) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int shaped = 0;
  for (int n = 0; n < 20000; ++n) {
    const double dt = 0.001 + 0.02 * unit(rng);
    const double amax = 0.5 + 20.0 * unit(rng);
    const double vmax = std::max(2.0 * amax * dt, 0.1 + 3.0 * unit(rng));
    const double lo = -0.1 - 2.0 * unit(rng);
    const double hi = 0.1 + 2.0 * unit(rng);
    const double b = amax * (0.2 + 0.8 * unit(rng));
    const double p = lo + (hi - lo) * unit(rng);
    // A rate within the rate bounds and the braking envelope of both bounds.
    const double vlo = -std::min(vmax, std::sqrt(2.0 * b * (p - lo)));
    const double vhi = std::min(vmax, std::sqrt(2.0 * b * (hi - p)));
    const double v = vlo + (vhi - vlo) * unit(rng);
    const StateBoxRowInput row = joint_row(p, v, lo, hi, vmax, amax, b);
    const ShapedStateBoxRow out = shape_state_box_row(row, dt);
    ASSERT_EQ(out.status, 0) << out.message << " p=" << p << " v=" << v;
    ASSERT_LE(out.lower_acceleration, out.upper_acceleration);
    ASSERT_TRUE(end_is_safe(row, out.lower_acceleration, dt)) << "lower end, p=" << p << " v=" << v;
    ASSERT_TRUE(end_is_safe(row, out.upper_acceleration, dt)) << "upper end, p=" << p << " v=" << v;
    ++shaped;
  }
  EXPECT_EQ(shaped, 20000);
}

TEST(StateBoxRow, ClosedLoopNeverLeavesItsBoundsOrEnvelope) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int n = 0; n < 10000; ++n) {
    const double dt = 0.001 + 0.02 * unit(rng);
    const double vmax = 0.05 + 3.0 * unit(rng);
    const double amax = std::max(0.01, 0.5 * vmax / dt * unit(rng));  // a dt <= vmax / 2
    const double lo = -0.01 - 2.0 * unit(rng);
    const double hi = 0.01 + 2.0 * unit(rng);
    const double b = amax * (unit(rng) < 0.3 ? 1.0 : 0.2 + 0.8 * unit(rng));
    Step s{lo + (hi - lo) * unit(rng), 0.0};
    for (int k = 0; k < 100; ++k) {
      const StateBoxRowInput row = joint_row(s.p, s.v, lo, hi, vmax, amax, b);
      const ShapedStateBoxRow out = shape_state_box_row(row, dt);
      ASSERT_EQ(out.status, 0) << "row " << n << " step " << k << ": " << out.message
                               << " p=" << s.p << " v=" << s.v;
      const double pick = unit(rng);
      double a = out.lower_acceleration + (out.upper_acceleration - out.lower_acceleration) * unit(rng);
      if (pick < 0.4) a = out.upper_acceleration;
      if (pick >= 0.4 && pick < 0.8) a = out.lower_acceleration;
      s = integrate(s.p, s.v, a, dt, (n & 1) != 0);
      ASSERT_GE(s.p, lo - tie(s.p, lo)) << "row " << n << " step " << k;
      ASSERT_LE(s.p, hi + tie(s.p, hi)) << "row " << n << " step " << k;
      const double to_lower = std::max(s.p - lo, 0.0);
      const double to_upper = std::max(hi - s.p, 0.0);
      if (s.v < 0.0) {
        ASSERT_LE(s.v * s.v, 2.0 * b * to_lower + tie(2.0 * b * to_lower, s.v * s.v));
      }
      if (s.v > 0.0) {
        ASSERT_LE(s.v * s.v, 2.0 * b * to_upper + tie(2.0 * b * to_upper, s.v * s.v));
      }
    }
  }
}

TEST(RecoveryRate, IsCappedByWhatOneStepReaches) {
  for (double violation : {0.0, 1e-6, 0.01, 1.0, 100.0}) {
    const auto out = compute_reachable_recovery_rate(violation, 0.0, 0.01, 0.2, 0.01, 0.15, 0.1,
                                                     1e-4, 0.9);
    ASSERT_EQ(out.status, 0) << out.message;
    EXPECT_LE(out.rate, 0.0009 + 1e-15);
    EXPECT_NEAR(out.rate, 0.0009, 1e-15);  // even the minimum rate 0.01 is out of reach
  }
  // Ample authority: the wanted rate, within its band.
  EXPECT_DOUBLE_EQ(compute_reachable_recovery_rate(0.1, 0.0, 0.01, 0.2, 0.01, 5.0, 1e4, 0.0, 0.9).rate,
                   2.0);
  EXPECT_DOUBLE_EQ(compute_reachable_recovery_rate(10.0, 0.0, 0.01, 0.2, 0.01, 0.15, 1e4, 0.0, 0.9).rate,
                   0.15);
  EXPECT_DOUBLE_EQ(compute_reachable_recovery_rate(0.0, 0.0, 0.01, 0.2, 0.01, 0.15, 1e4, 0.0, 0.9).rate,
                   0.01);
  const auto bad = compute_reachable_recovery_rate(0.1, 0.0, 0.01, 0.2, 0.01, 0.15, 0.1, 0.0, 1.0);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.message, "recovery-rate bounds or authority are invalid");
  const auto nan = compute_reachable_recovery_rate(0.1, std::nan(""), 0.01, 0.2, 0.01, 0.15, 0.1, 0.0, 0.9);
  EXPECT_EQ(nan.status, 6);
  EXPECT_EQ(nan.message, "recovery-rate inputs must be finite");
  EXPECT_EQ(nan.rate, 0.0);
}
