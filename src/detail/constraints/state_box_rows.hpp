// One bounded scalar coordinate shaped into the acceleration interval of one step, and the
// recovery rate of a coordinate that lies outside its region.
#pragma once

#include <cstdint>
#include <string>

namespace soravel::detail {

// Every double must be finite, whatever its flag says; an unused field holds 0.
struct StateBoxRowInput {
  double value = 0.0;
  double rate = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  bool has_lower = false;
  bool has_upper = false;
  double rate_lower = 0.0;
  double rate_upper = 0.0;
  bool has_rate_lower = false;
  bool has_rate_upper = false;
  double acceleration_lower = 0.0;
  double acceleration_upper = 0.0;
  bool has_acceleration_lower = false;
  bool has_acceleration_upper = false;
  double lower_braking = 0.0;  // acceleration available to stop a motion toward lower
  double upper_braking = 0.0;  // deceleration available to stop a motion toward upper
  // Fraction in [0, 1) of both brakings held back when the interval is shaped: the step aims
  // at the envelope of the reduced braking, while a start state is refused, and a braking need
  // capped, only at the full braking. A state that a reserved step left a hair beyond the
  // reduced envelope is therefore brought back rather than refused.
  double braking_reserve = 0.0;
  // Width (>= 0) of the band past each value bound within which a state is brought back instead
  // of refused: a value up to this far past a bound, or a rate toward it that full braking stops
  // within the band, shapes the side against the bound moved out by the band and asks, as far as
  // the other side allows, for the step to end back on the bound. 0 keeps the plain refusals.
  double outside_band = 0.0;
  // Fraction in [0, 1) by which the rate bounds were reduced from the coordinate's true rate
  // limits. A rate between a reduced bound and the true limit is brought back at the acceleration
  // bound of the opposite side rather than refused for an empty interval.
  double rate_reserve = 0.0;
};

// Reason bits of a side: the candidates that tie with its final value.
enum StateBoxReason : std::uint32_t {
  kStateBoxAccelerationBound = 1,
  kStateBoxRateBound = 2,
  kStateBoxEnvelopeSpeed = 4,
  kStateBoxValueAtStepEnd = 8,
  kStateBoxValueDuringStep = 16,
  kStateBoxBrakingAfterStep = 32,
};

struct ShapedStateBoxRow {
  int status = 0;          // SolverStatus code
  int failure_reason = 0;  // 0 on success, else 1 to 6
  std::string message;
  double lower_acceleration = 0.0;
  double upper_acceleration = 0.0;
  bool has_lower = false;
  bool has_upper = false;
  std::uint32_t lower_reasons = 0;
  std::uint32_t upper_reasons = 0;
};

// Never throws for bad numbers: every failure is a status. Allocates only for a failure message.
ShapedStateBoxRow shape_state_box_row(const StateBoxRowInput& row, double dt);

struct RecoveryRateResult {
  int status = 0;
  std::string message;
  double rate = 0.0;
};

// Rate at which a coordinate violation is driven back: violation * scale / dt, within
// [min_rate, max_rate], capped by what authority_fraction of the recovery acceleration reaches
// in one step from the current recovery rate.
RecoveryRateResult compute_reachable_recovery_rate(double violation, double current_rate,
                                                   double dt, double recovery_scale,
                                                   double min_rate, double max_rate,
                                                   double recovery_acceleration,
                                                   double tolerance, double authority_fraction);

}  // namespace soravel::detail
