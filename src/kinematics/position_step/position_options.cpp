// Validation of the position step's option record.
#include <algorithm>
#include <cmath>
#include <string>

#include "soravel/position_ik.hpp"
#include "soravel/detail/refusal.hpp"

namespace soravel {

namespace {

// Every step is a full velocity solve: the cap bounds the length of one call.
constexpr int kMaxSteps = 1000;

// The constant false lets a check report and refuse in one return statement; a null message just
// drops the text.
bool fail(std::string* message, const std::string& text) {
  if (message) *message = text;
  return false;
}

}  // namespace

// Stops at the first index outside [0, nv), so message describes that one alone. An empty list
// passes, duplicates are accepted, and with nv = 0 every entry is refused.
bool validate_nv_index_list(const std::vector<int>& indices, int nv, const std::string& list_name,
                            std::string* message) {
  for (const int index : indices) {
    if (index >= 0 && index < nv) continue;
    // Leaves before the text below is built when nobody will read it.
    if (!message) return false;
    return fail(message, list_name + " must list valid nv indices in [0, " +
                             std::to_string(std::max(nv - 1, 0)) + "]; got " +
                             std::to_string(index));
  }
  return true;
}

// Checks run in a fixed order and the first failure returns, so a record with several bad fields
// reports one of them. On success message is left as it was, so callers must go by the return
// value.
bool validate_position_step_options(const PositionStepOptions& options, int nv,
                                    std::string* message) {
  // The short-circuit keeps the message of the first bad list from being overwritten by a later
  // one.
  if (!validate_nv_index_list(options.excluded_joint_indices, nv, "excluded_joint_indices", message) ||
      !validate_nv_index_list(options.locked_joint_indices, nv, "locked_joint_indices", message) ||
      !validate_nv_index_list(options.integration_zero_velocity_indices, nv,
                              "integration_zero_velocity_indices", message) ||
      !validate_nv_index_list(options.preferred_locked_joint_indices, nv,
                              "preferred_locked_joint_indices", message))
    return false;
  const auto finite = [](double v) { return std::isfinite(v); };
  // Zero passes here; NaN and infinity are refused by the finite test before the sign is looked
  // at.
  if (!(finite(options.max_configuration_step_norm) && options.max_configuration_step_norm >= 0.0))
    return fail(message, "max_configuration_step_norm must be finite and >= 0");
  if (!(finite(options.preferred_lock_tracking_tolerance) &&
        options.preferred_lock_tracking_tolerance >= 0.0))
    return fail(message, "preferred_lock_tracking_tolerance must be finite and >= 0");
  // Unlike the tracking tolerance above, only finiteness is required, so zero and negative values
  // pass; the same holds for preferred_lock_max_step_norm.
  if (!finite(options.preferred_lock_orientation_tolerance))
    return fail(message, "preferred_lock_orientation_tolerance must be finite");
  if (!finite(options.preferred_lock_max_step_norm))
    return fail(message, "preferred_lock_max_step_norm must be finite");
  // There is no upper bound, so a ratio above 1 is accepted.
  if (!(finite(options.preferred_lock_min_error_reduction_ratio) &&
        options.preferred_lock_min_error_reduction_ratio >= 0.0))
    return fail(message, "preferred_lock_min_error_reduction_ratio must be finite and >= 0");
  // A NaN or infinite step would pass for "use the solver's dt" or integrate to infinity.
  if (std::isnan(options.dt) || std::isinf(options.dt))
    return fail(message, "dt must be finite (<= 0 uses the solver's dt); got " +
                             detail::value_text(options.dt));
  // The gains multiply the pose error: a negative one drives the frame away.
  if (!(finite(options.position_gain) && options.position_gain >= 0.0))
    return fail(message, "position_gain must be finite and >= 0; got " +
                             detail::value_text(options.position_gain));
  // Zero is accepted, which removes the orientation error's contribution where the gain multiplies
  // it.
  if (!(finite(options.orientation_gain) && options.orientation_gain >= 0.0))
    return fail(message, "orientation_gain must be finite and >= 0; got " +
                             detail::value_text(options.orientation_gain));
  // Only the upper end is checked: 1000 passes and 1001 is refused, while zero and negative counts
  // go through to the code that uses them.
  if (options.max_steps > kMaxSteps)
    return fail(message, "max_steps must be <= " + std::to_string(kMaxSteps) +
                             "; got " + std::to_string(options.max_steps));
  return true;
}

}  // namespace soravel
