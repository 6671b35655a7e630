/*
 * Holds the coordinates of a geometric quantity within value, rate and acceleration limits by
 * turning the active axes into a linearized state box. Preparation validates the specification and
 * differential, fills and shapes one row per active axis, then checks that the joint box can brake
 * each axis toward both bounds. Filling and support check take their braking from
 * supported_geometric_braking. Acceptance later applies the prepared rows to the chosen ddq and
 * compares the result with the full limits.
 */
#include "detail/constraints/scalar_geometric_constraint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "detail/constraints/scalar_geometric_steps.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

// An axis the joints cannot brake, often one the link cannot move along at all.
const char* const kNoBrakingHint =
    ": no acceleration within the joint box brakes it (axis_mask can leave the axis out)";


using geometric_steps::ok;
using geometric_steps::result;
using geometric_steps::tol;

// The label "relative pose constraint" with source_id "arm" gives "relative pose constraint
// 'arm'", the start shared by the messages about one constraint.
std::string prefix(const std::string& label, const std::string& source_id) {
  return label + " '" + source_id + "'";
}

// The interval of axis k's acceleration over the joint box [lo, hi].
void axis_reach(const ScalarGeometricDifferential& d, int k, const Eigen::VectorXd& lo,
                const Eigen::VectorXd& hi, double* amin, double* amax) {
  *amin = d.drift[k];
  *amax = d.drift[k];
  // A linear function over a box has its extremes at corners, so each joint adds the end that its
  // coefficient's sign calls for. With drift 1, coefficients 2 and -1 and both joints in [-3, 3],
  // the interval is 1 - 6 - 3 = -8 to 1 + 6 + 3 = 10.
  for (Eigen::Index j = 0; j < d.jacobian.cols(); ++j) {
    const double c = d.jacobian(k, j);
    if (c >= 0.0) {
      *amin += c * lo[j];
      *amax += c * hi[j];
    } else {
      *amin += c * hi[j];
      *amax += c * lo[j];
    }
  }
}

// The braking that stops a motion at `approach` toward a bound `distance` away; 0 when the
// coordinate moves away from it.
double needed_braking(double distance, double approach) {
  // The negated test also sends a NaN approach here, not just a resting or receding motion.
  if (!(approach > 0.0)) return 0.0;
  // At or past the bound and still moving toward it, no finite braking stops in time. The infinity
  // is cut back to the reach or the policy in supported_geometric_braking.
  if (!(distance > 0.0)) return std::numeric_limits<double>::infinity();
  // Stopping from speed v within distance d takes v^2 / (2 d): an approach of 0.4 with 0.2 left
  // needs 0.16 / 0.4 = 0.4. The tiny factor keeps rounding from leaving the braking just short.
  return (1.0 + 1e-9) * approach * approach / (2.0 * distance);
}

PreparationResult<PreparedScalarGeometricConstraint> prepare_scalar(
    const ScalarGeometricConstraintSpecification& s,
    ScalarGeometricConstraintSpecification* consumable, const ScalarGeometricDifferential& d,
    double dt, std::int64_t nv, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);
void fill_state_box_input(const ScalarGeometricConstraintSpecification& s,
                          const ScalarGeometricDifferential& d, const Eigen::VectorXd& lower,
                          const Eigen::VectorXd& upper, LinearizedStateBoxInput& box);
std::string state_box_failure_message(const ScalarGeometricConstraintSpecification& s,
                                      const PreparedLinearizedStateBox& box);

// The support check once the constraint record has passed its check.
ScalarGeometricConstraintResult support_after_record_check(
    const ScalarGeometricConstraintSpecification& s, const ScalarGeometricDifferential& d,
    const Eigen::VectorXd& lo, const Eigen::VectorXd& hi, const char* context);

}  // namespace

// Chooses the braking a side may assume: a share of what the joints reach, raised to what the
// motion needs, then capped by reach and policy. With a policy of 5, a reach of 3 above the floor
// and a shared part of 1.5, a need of 2 gives 2, while a need of 4 is cut to 3.
double supported_geometric_braking(double policy, double reach, double distance, double approach,
                                   double share) {
  // A reach below the floor, or a NaN one, returns the full policy value. That value exceeds the
  // reach, which is how the support check recognizes the axis and refuses it.
  if (!(reach >= kGeometricBrakingFloor * policy)) return policy;
  const double b =
      std::max(kGeometricBrakingShare * share * reach, needed_braking(distance, approach));
  return std::min({b, reach, policy});
}

std::string format_constraint_label(const ScalarGeometricConstraintSpecification& specification) {
  return prefix(specification.label, specification.source_id);
}

std::string format_accepted_constraint_label(
    const ScalarGeometricConstraintSpecification& specification) {
  return "accepted " + format_constraint_label(specification);
}

ScalarGeometricConstraintResult validate_geometric_constraint_policy(
    const std::string& label, const std::string& source_id,
    const GeometricConstraintAccelerationPolicy& policy, std::int64_t dimension) {
  const auto q = [&] { return prefix(label, source_id) + " geometric policy"; };
  const Eigen::VectorXd* vectors[] = {&policy.rate_limits, &policy.acceleration_limits,
                                      &policy.lower_braking_accelerations,
                                      &policy.upper_braking_accelerations};
  // Starts false for a dimension of zero or less, so empty vectors are refused too. Sizes are
  // settled first because the elementwise comparison of braking and acceleration limits further
  // down needs equal lengths.
  bool sizes = dimension > 0;
  for (const Eigen::VectorXd* v : vectors) sizes = sizes && v->size() == dimension;
  if (!sizes) {
    return result(SolverStatus::SHAPE_MISMATCH,
                  q() + " vectors must all have size " + std::to_string(dimension));
  }
  for (const Eigen::VectorXd* v : vectors) {
    if (!v->allFinite()) {
      return result(SolverStatus::NON_FINITE_INPUT, q() + " must contain only finite values");
    }
  }
  for (const Eigen::VectorXd* v : vectors) {
    if ((v->array() <= 0.0).any()) {
      return result(SolverStatus::INVALID_INPUT, q() + " magnitudes must be positive");
    }
  }
  // Equality is allowed: with an acceleration limit of 2, a braking of 2 passes and 2.5 is
  // refused. fill_state_box_input relies on this order when it scales the limits down by the
  // reserve.
  if ((policy.lower_braking_accelerations.array() > policy.acceleration_limits.array()).any() ||
      (policy.upper_braking_accelerations.array() > policy.acceleration_limits.array()).any()) {
    return result(SolverStatus::INVALID_INPUT,
                  q() + " braking magnitudes cannot exceed acceleration limits");
  }
  return {};
}

// Writes into a selection the caller may reuse; clearing keeps the capacity of the axes. The
// indices come out ascending, so a mask of (1, 0, 1) gives axes 0 and 2. On failure the axes are
// empty and the status is set.
void validate_geometric_constraint_axis_mask(const std::string& label,
                                             const std::string& source_id,
                                             const Eigen::Ref<const Eigen::VectorXd>& mask,
                                             std::int64_t dimension, AxisSelection& out) {
  const auto m = [&] { return prefix(label, source_id) + " axis_mask"; };
  out.status = 0;
  out.message.clear();
  out.axes.clear();
  if (dimension <= 0 || mask.size() != dimension) {
    out.status = static_cast<int>(SolverStatus::SHAPE_MISMATCH);
    out.message = m() + " must have size " + std::to_string(dimension);
    return;
  }
  if (!mask.allFinite()) {
    out.status = static_cast<int>(SolverStatus::NON_FINITE_INPUT);
    out.message = m() + " must contain only finite values";
    return;
  }
  out.axes.reserve(static_cast<std::size_t>(dimension));
  for (Eigen::Index j = 0; j < mask.size(); ++j) {
    // Entries within 1e-8 of 0 or 1 count as that value, so 1e-9 is off, while 0.5 is refused as
    // not binary.
    if (std::abs(mask[j]) <= 1e-8) continue;
    if (std::abs(mask[j] - 1.0) <= 1e-8) {
      out.axes.push_back(static_cast<int>(j));
      continue;
    }
    // Axes collected before the bad entry are dropped, so a refused mask does not leave a partial
    // selection behind.
    out.axes.clear();
    out.status = static_cast<int>(SolverStatus::INVALID_INPUT);
    out.message = m() + " must be binary";
    return;
  }
  if (out.axes.empty()) {
    out.status = static_cast<int>(SolverStatus::INVALID_INPUT);
    out.message = m() + " must activate at least one axis";
  }
}

AxisSelection validate_geometric_constraint_axis_mask(const std::string& label,
                                                      const std::string& source_id,
                                                      const Eigen::Ref<const Eigen::VectorXd>& mask,
                                                      std::int64_t dimension) {
  AxisSelection out;
  validate_geometric_constraint_axis_mask(label, source_id, mask, dimension, out);
  return out;
}

// Checks the specification alone, without a differential. Later code indexes bounds and policy by
// the active axes without further range checks, so it must run before any of that; the
// preparations reach it through the differential check.
ScalarGeometricConstraintResult validate_state_bounds_and_axes(
    const ScalarGeometricConstraintSpecification& s) {
  // The identity comes first because the later messages are built from the label and source_id.
  if (s.label.empty() || s.source_id.empty() || s.dimension <= 0) {
    return result(SolverStatus::INVALID_INPUT, "scalar geometric constraint identity is invalid");
  }
  const auto p = [&] { return format_constraint_label(s); };
  if (s.lower_bounds.size() != s.dimension || s.upper_bounds.size() != s.dimension) {
    return result(SolverStatus::SHAPE_MISMATCH, p() + " state bounds have inconsistent dimensions");
  }
  if (!s.lower_bounds.allFinite() || !s.upper_bounds.allFinite()) {
    return result(SolverStatus::NON_FINITE_INPUT,
                  p() + " state bounds must contain only finite values");
  }
  if ((s.lower_bounds.array() > s.upper_bounds.array()).any()) {
    return result(SolverStatus::INVALID_INPUT, p() + " state lower bounds exceed upper bounds");
  }
  if (s.active_axes.empty()) {
    return result(SolverStatus::INVALID_INPUT, p() + " must activate at least one axis");
  }
  // Pose and point coordinates have at most six entries: a bit set serves; larger ones hash.
  std::uint64_t seen_bits = 0;
  std::unordered_set<int> seen;
  for (const int axis : s.active_axes) {
    // The range check must come before the shift below, which is defined only for an axis from 0
    // to 63.
    if (axis < 0 || axis >= s.dimension) {
      return result(SolverStatus::SHAPE_MISMATCH, p() + " active axes are inconsistent");
    }
    bool repeated = false;
    if (s.dimension <= 64) {
      // Axes 0, 2, 0 set bit 1, then make the set 5, and the third finds bit 1 already there. A
      // repeated axis would otherwise get two identical rows in the state box.
      const std::uint64_t bit = std::uint64_t{1} << axis;
      repeated = (seen_bits & bit) != 0;
      seen_bits |= bit;
    } else {
      repeated = !seen.insert(axis).second;
    }
    if (repeated) {
      return result(SolverStatus::INVALID_INPUT, p() + " active axes must not contain duplicates");
    }
  }
  return validate_geometric_constraint_policy(s.label, s.source_id, s.policy, s.dimension);
}

// Covers the specification as well, so a caller that passed this can go straight to
// support_after_record_check. Entries of inactive axes must be finite too, since the whole
// differential is tested.
ScalarGeometricConstraintResult validate_scalar_geometric_differential(
    const ScalarGeometricConstraintSpecification& s, const ScalarGeometricDifferential& d,
    std::int64_t nv) {
  ScalarGeometricConstraintResult check = validate_state_bounds_and_axes(s);
  if (!ok(check)) return check;
  const std::int64_t n = s.dimension;
  if (nv <= 0 || d.jacobian.rows() != n || d.jacobian.cols() != nv || d.drift.size() != n ||
      d.value.size() != n || d.rate.size() != n || d.acceleration.size() != n) {
    return result(SolverStatus::SHAPE_MISMATCH,
                  format_constraint_label(s) + " differential dimensions are inconsistent");
  }
  if (!d.jacobian.allFinite() || !d.drift.allFinite() || !d.value.allFinite() ||
      !d.rate.allFinite() || !d.acceleration.allFinite()) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  format_constraint_label(s) + " differential must contain only finite values");
  }
  return {};
}

// Entry for callers whose specification has not been checked yet. The preparations skip it, having
// done the same check through the differential.
ScalarGeometricConstraintResult validate_scalar_geometric_joint_box_support(
    const ScalarGeometricConstraintSpecification& s, const ScalarGeometricDifferential& d,
    const Eigen::VectorXd& lo, const Eigen::VectorXd& hi, const char* context) {
  ScalarGeometricConstraintResult check = validate_state_bounds_and_axes(s);
  if (!ok(check)) return check;
  return support_after_record_check(s, d, lo, hi, context);
}

namespace {

// The flag tells a lack of braking apart from other INFEASIBLE results, such as a state box whose
// shaping failed.
ScalarGeometricConstraintResult lacking_support(std::string message) {
  ScalarGeometricConstraintResult r = result(SolverStatus::INFEASIBLE, std::move(message));
  r.lacks_braking_support = true;
  return r;
}

// Expects a specification that has already passed validate_state_bounds_and_axes, as it indexes by
// active axis without checking. The differential's acceleration is not used and so not tested
// here.
ScalarGeometricConstraintResult support_after_record_check(
    const ScalarGeometricConstraintSpecification& s, const ScalarGeometricDifferential& d,
    const Eigen::VectorXd& lo, const Eigen::VectorXd& hi, const char* context) {
  const auto p = [&] { return format_constraint_label(s); };
  if (d.jacobian.rows() != s.dimension || d.drift.size() != s.dimension ||
      d.value.size() != s.dimension || d.rate.size() != s.dimension ||
      lo.size() != d.jacobian.cols() || hi.size() != lo.size()) {
    return result(SolverStatus::SHAPE_MISMATCH, p() + " support-check dimensions are inconsistent");
  }
  if (!d.jacobian.allFinite() || !d.drift.allFinite() || !d.value.allFinite() ||
      !d.rate.allFinite()) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  p() + " " + context + " support differential was non-finite");
  }
  if (!lo.allFinite() || !hi.allFinite() || (lo.array() > hi.array()).any()) {
    return result(SolverStatus::INVALID_INPUT,
                  p() + " " + context + " joint acceleration support box is invalid");
  }
  // The braking a side assumes must be within reach, and must stop the motion toward its bound
  // within the band past it, as the next preparation brings a state back from.
  const auto unsupported = [&](double reach, double braking, double distance, double approach) {
    // supported_geometric_braking caps its result at the reach except where it returns the whole
    // policy value for too small a reach, so this test catches that case.
    if (reach < braking - tol(braking, reach)) return true;
    // The band is added to the distance, so a state past its bound by half the band still has half
    // a band to stop in, instead of an infinite need.
    const double need = needed_braking(distance + kGeometricOutsideBand, approach);
    return need > braking + tol(braking, need);
  };
  for (const int k : s.active_axes) {
    double amin = 0.0;
    double amax = 0.0;
    axis_reach(d, k, lo, hi, &amin, &amax);
    // Finite inputs can still overflow in the products and sums of axis_reach, so the interval is
    // tested again.
    if (!std::isfinite(amin) || !std::isfinite(amax)) {
      return result(SolverStatus::NUMERICAL_ERROR,
                    p() + " " + context + " joint-box support was non-finite");
    }
    // Stopping before the lower bound takes upward acceleration, so the reach is amax and the
    // approach speed is -rate. At value 0.3 with a lower bound of 0.1 and a rate of -0.2, the
    // distance and approach are both 0.2 and the need is 0.04 / 0.4 = 0.1.
    const double to_lower = d.value[k] - s.lower_bounds[k];
    const double b_lower = supported_geometric_braking(s.policy.lower_braking_accelerations[k],
                                                       amax, to_lower, -d.rate[k]);
    if (unsupported(amax, b_lower, to_lower, -d.rate[k])) {
      return lacking_support(p() + " " + context + " axis " + std::to_string(k) +
                             " lacks lower-side braking support" + kNoBrakingHint);
    }
    // The mirror case: braking is downward, so an amin of -4 is a reach of 4. A positive amin
    // means the axis cannot be accelerated downward at all; its reach is negative and the axis is
    // refused.
    const double to_upper = s.upper_bounds[k] - d.value[k];
    const double b_upper = supported_geometric_braking(s.policy.upper_braking_accelerations[k],
                                                       -amin, to_upper, d.rate[k]);
    if (unsupported(-amin, b_upper, to_upper, d.rate[k])) {
      return lacking_support(p() + " " + context + " axis " + std::to_string(k) +
                             " lacks upper-side braking support" + kNoBrakingHint);
    }
  }
  return {};
}

}  // namespace

PreparationResult<PreparedScalarGeometricConstraint> prepare_scalar_geometric_constraint(
    const ScalarGeometricConstraintSpecification& s, const ScalarGeometricDifferential& d,
    double dt, std::int64_t nv, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  return prepare_scalar(s, nullptr, d, dt, nv, lower, upper);
}

PreparationResult<PreparedScalarGeometricConstraint> prepare_scalar_geometric_constraint(
    ScalarGeometricConstraintSpecification&& s, const ScalarGeometricDifferential& d, double dt,
    std::int64_t nv, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  // s is read as a const reference and also passed as the record to move from. The move comes
  // after the last check, so a refused constraint leaves the caller's record intact.
  return prepare_scalar(s, &s, d, dt, nv, lower, upper);
}

// The variant for repeated calls: box and out.state_box keep their storage between them. out may
// be partly rewritten when a check fails, so it is to be used only after a successful result.
ScalarGeometricConstraintResult prepare_scalar_geometric_constraint(
    const ScalarGeometricConstraintSpecification& s, const ScalarGeometricDifferential& d,
    double dt, std::int64_t nv, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
    LinearizedStateBoxInput& box, PreparedScalarGeometricConstraint& out) {
  ScalarGeometricConstraintResult check = validate_scalar_geometric_differential(s, d, nv);
  if (!ok(check)) return check;
  fill_state_box_input(s, d, lower, upper, box);
  // box is passed as a const input and copied from, not moved, which leaves its storage in place
  // for the next call.
  prepare_linearized_state_box(box, dt, nv, out.state_box);
  if (out.state_box.status != static_cast<int>(SolverStatus::SUCCESS)) {
    return result(static_cast<SolverStatus>(out.state_box.status),
                  state_box_failure_message(s, out.state_box));
  }
  // The differential check has passed the constraint record.
  check = support_after_record_check(s, d, lower, upper, "current-state");
  if (!ok(check)) return check;
  out.specification = s;
  return {};
}

namespace {

// The share of the box's `reach` on axis k that the torque limits were found to give too (1
// where not known), never below the floor share of the policy's braking.
double torque_share(const Eigen::VectorXd& torque_reach, int k, double reach, double policy) {
  // An absent entry or a non-finite one counts as not known. The test on reach also keeps the
  // division below away from zero.
  if (torque_reach.size() <= k || !(reach > 0.0) || !std::isfinite(torque_reach[k])) return 1.0;
  const double kept = std::max(torque_reach[k], kGeometricBrakingFloor * policy);
  // Multiplied by the reach, the result gives back the kept part: a box reach of 4 with a torque
  // reach of 1 above the floor gives 0.25. A torque reach beyond the box's is cut to 1, so it
  // never raises the braking.
  return std::min(1.0, kept / reach);
}

// One state-box row per active axis, written into box.
void fill_state_box_input(const ScalarGeometricConstraintSpecification& s,
                          const ScalarGeometricDifferential& d, const Eigen::VectorXd& lower,
                          const Eigen::VectorXd& upper, LinearizedStateBoxInput& box) {
  // Row i belongs to active_axes[i]. state_box_failure_message and the acceptance check depend on
  // this order to get from a row back to its axis.
  const Eigen::Index m = static_cast<Eigen::Index>(s.active_axes.size());
  box.source_id = s.source_id;
  box.matrix.resize(m, d.jacobian.cols());
  box.bias.resize(m);
  box.rows.resize(static_cast<std::size_t>(m));
  // Rate and acceleration limits are shaped slightly smaller than the policy's, leaving room
  // between what the rows allow and what acceptance refuses. Were the reserve 0.1, a limit of 2
  // would be shaped as 1.8.
  constexpr double keep = 1.0 - kShapedRateAccelerationReserve;
  // An invalid box is the support check's to report.
  const bool box_valid = lower.size() == d.jacobian.cols() && upper.size() == lower.size() &&
                         lower.allFinite() && upper.allFinite() &&
                         (lower.array() <= upper.array()).all();
  // The axes moving toward a bound, which share the reach where `axes_share_braking` is set.
  int approaching = 0;
  // Without axes_share_braking the loop does not run, the count stays 0 and the share below is 1.
  for (Eigen::Index i = 0; s.axes_share_braking && i < m; ++i) {
    const int k = s.active_axes[static_cast<std::size_t>(i)];
    const double v = d.rate[k];
    // Just the bound ahead of the motion matters, so the sign of the rate picks both the distance
    // and the policy braking to compare with. An axis at rest has a need of 0.
    const double need = v > 0.0 ? needed_braking(s.upper_bounds[k] - d.value[k], v)
                                : needed_braking(d.value[k] - s.lower_bounds[k], -v);
    const double b = v > 0.0 ? s.policy.upper_braking_accelerations[k]
                             : s.policy.lower_braking_accelerations[k];
    if (need >= kSharedBrakingApproach * b) ++approaching;
  }
  // Three approaching axes get a third of the reach each; one or none leaves it whole, and the max
  // avoids dividing by zero.
  const double share = 1.0 / std::max(1, approaching);
  for (Eigen::Index i = 0; i < m; ++i) {
    const int k = s.active_axes[static_cast<std::size_t>(i)];
    box.matrix.row(i) = d.jacobian.row(k);
    box.bias[i] = d.drift[k];
    const double rate_limit = keep * s.policy.rate_limits[k];
    const double acceleration_limit = keep * s.policy.acceleration_limits[k];
    StateBoxRowInput& row = box.rows[static_cast<std::size_t>(i)];
    row.lower = s.lower_bounds[k];
    row.upper = s.upper_bounds[k];
    // A state the acceptance of the previous step let through, past a bound or its braking
    // envelope by no more than its tolerance, is brought back instead of refused.
    row.value = d.value[k];
    row.outside_band = kGeometricOutsideBand;
    row.rate_reserve = kShapedRateAccelerationReserve;
    row.rate = d.rate[k];
    row.has_lower = row.has_upper = true;
    row.rate_lower = -rate_limit;
    row.rate_upper = rate_limit;
    row.has_rate_lower = row.has_rate_upper = true;
    row.acceleration_lower = -acceleration_limit;
    row.acceleration_upper = acceleration_limit;
    row.has_acceleration_lower = row.has_acceleration_upper = true;
    // The braking the joint box reaches at this state, never more than the policy's, which
    // keeps it within the full acceleration limit (so the reduced braking lies within the
    // reduced limit). A reach the support check refuses leaves the policy's braking.
    double amin = 0.0;
    double amax = 0.0;
    // An invalid box leaves both ends at 0, so vectors of the wrong length are not read here.
    if (box_valid) axis_reach(d, k, lower, upper, &amin, &amax);
    row.lower_braking = s.policy.lower_braking_accelerations[k];
    row.upper_braking = s.policy.upper_braking_accelerations[k];
    if (std::isfinite(amin) && std::isfinite(amax)) {
      // The two shares multiply: two approaching axes and a torque share of 0.25 give 0.125. They
      // lower just the preferred part of the braking; what the motion needs to stop still wins, up
      // to the reach and the policy.
      row.lower_braking = supported_geometric_braking(
          row.lower_braking, amax, row.value - row.lower, -row.rate,
          share * torque_share(s.torque_reach_up, k, amax, row.lower_braking));
      row.upper_braking = supported_geometric_braking(
          row.upper_braking, -amin, row.upper - row.value, row.rate,
          share * torque_share(s.torque_reach_down, k, -amin, row.upper_braking));
    }
    row.braking_reserve = kShapedRateAccelerationReserve;
  }
}

// A failure of the box, its row named by the axis: "... row 2: x" becomes "axis 5: x".
std::string state_box_failure_message(const ScalarGeometricConstraintSpecification& s,
                                      const PreparedLinearizedStateBox& box) {
  const std::size_t row = static_cast<std::size_t>(box.failed_row);
  // A failure that belongs to no single shaped row, such as a zero row with its bias out of range,
  // has failed_row -1 and falls through to the box's whole message.
  if (box.failed_row >= 0 && row < s.active_axes.size()) {
    return format_constraint_label(s) + ": axis " + std::to_string(s.active_axes[row]) + ": " +
           box.failed_row_message;
  }
  return format_constraint_label(s) + ": " + box.message;
}

// With consumable set (the constraint record itself), a success moves it into the prepared record.
PreparationResult<PreparedScalarGeometricConstraint> prepare_scalar(
    const ScalarGeometricConstraintSpecification& s,
    ScalarGeometricConstraintSpecification* consumable, const ScalarGeometricDifferential& d,
    double dt, std::int64_t nv, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  PreparationResult<PreparedScalarGeometricConstraint> out;
  // The steps run in a fixed order: the differential check makes the indexing in the fill valid,
  // and the shaping is done before the support check, so its failure is the one reported when both
  // would refuse.
  ScalarGeometricConstraintResult check = validate_scalar_geometric_differential(s, d, nv);
  if (!ok(check)) {
    out.status = check.status;
    out.message = std::move(check.message);
    return out;
  }

  LinearizedStateBoxInput box;
  fill_state_box_input(s, d, lower, upper, box);

  // box gives up its storage here and must not be read afterwards. s is still needed for messages
  // and the support check, so it is not moved yet.
  PreparedLinearizedStateBox state_box = prepare_linearized_state_box(std::move(box), dt, nv);
  if (state_box.status != static_cast<int>(SolverStatus::SUCCESS)) {
    out.status = state_box.status;
    // The box names its row; the caller knows the axis.
    out.message = state_box_failure_message(s, state_box);
    return out;
  }
  // The differential check has passed the constraint record.
  check = support_after_record_check(s, d, lower, upper, "current-state");
  if (!ok(check)) {
    out.status = check.status;
    out.message = std::move(check.message);
    return out;
  }
  out.prepared.emplace();
  if (consumable != nullptr) {
    // s refers to the same object as *consumable, so nothing may read s after this move.
    out.prepared->specification = std::move(*consumable);
  } else {
    out.prepared->specification = s;
  }
  out.prepared->state_box = std::move(state_box);
  return out;
}

}  // namespace

// Checks the chosen ddq against the prepared rows alone, without evaluating kinematics. When
// acceleration is given, it receives the row accelerations, in the order of the active axes, even
// if a limit check then fails.
ScalarGeometricConstraintResult validate_scalar_geometric_linearized_acceptance(
    const PreparedScalarGeometricConstraint& prepared, const Eigen::VectorXd& ddq, double dt,
    Eigen::VectorXd* acceleration) {
  const ScalarGeometricConstraintSpecification& s = prepared.specification;
  ScalarGeometricConstraintResult check = validate_state_bounds_and_axes(s);
  if (!ok(check)) return check;
  const auto a_prefix = [&] { return format_accepted_constraint_label(s); };
  // Written as a negation so that a NaN dt is refused along with zero and negative ones.
  if (!(dt > 0.0) || !std::isfinite(dt) || !ddq.allFinite()) {
    return result(SolverStatus::INVALID_INPUT, a_prefix() + " validation inputs are invalid");
  }
  const AffineAccelerationConstraint& rows = prepared.state_box.constraint;
  if (ddq.size() != rows.coefficient_matrix.cols() ||
      rows.affine_bias.size() != rows.coefficient_matrix.rows()) {
    return result(SolverStatus::SHAPE_MISMATCH, a_prefix() + " validation dimensions are inconsistent");
  }
  Eigen::VectorXd own;
  Eigen::VectorXd& a = acceleration != nullptr ? *acceleration : own;
  // noalias writes the product straight into a, so the caller's acceleration vector must not be
  // the same object as ddq.
  a.noalias() = rows.coefficient_matrix * ddq;
  a += rows.affine_bias;
  if (!a.allFinite()) {
    return result(SolverStatus::NUMERICAL_ERROR,
                  a_prefix() + " produced non-finite physical acceleration");
  }
  const std::vector<StateBoxRowInput>& inputs = prepared.state_box.input_rows;
  // The loop below pairs a[i], inputs[i] and active_axes[i], so the three lengths must agree
  // before it starts.
  if (a.size() != static_cast<Eigen::Index>(inputs.size()) ||
      inputs.size() != s.active_axes.size()) {
    return result(SolverStatus::SHAPE_MISMATCH, a_prefix() + " validation dimensions are inconsistent");
  }
  // The rows were shaped inside a reserve; the linearized step is held to the full limits.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const StateBoxRowInput& r = inputs[i];
    const int k = s.active_axes[i];
    const double ai = a[static_cast<Eigen::Index>(i)];
    const double c = s.policy.acceleration_limits[k];
    if (ai < -c - tol(c, ai)) {
      return result(SolverStatus::NUMERICAL_ERROR,
                    a_prefix() + " violated linearized acceleration lower bound");
    }
    if (ai > c + tol(c, ai)) {
      return result(SolverStatus::NUMERICAL_ERROR,
                    a_prefix() + " violated linearized acceleration upper bound");
    }
    const double rate_limit = s.policy.rate_limits[k];
    // The acceleration is held constant over the step: a rate of 0.5 with dt 0.1 and ai -2 ends at
    // 0.5 - 0.2 = 0.3.
    const double v_next = r.rate + dt * ai;
    if (v_next < -rate_limit - tol(rate_limit, v_next)) {
      return result(SolverStatus::NUMERICAL_ERROR, a_prefix() + " violated linearized rate lower bound");
    }
    if (v_next > rate_limit + tol(rate_limit, v_next)) {
      return result(SolverStatus::NUMERICAL_ERROR, a_prefix() + " violated linearized rate upper bound");
    }
    // Tests the value at the end of the step: from 1 with rate 0.5, dt 0.1 and ai -2 it is 1 +
    // 0.05 - 0.01 = 1.04. What happens between the ends, and the curvature the linear rows leave
    // out, belongs to the nonlinear path check.
    const double p_next = r.value + r.rate * dt + 0.5 * dt * dt * ai;
    if (p_next < r.lower - tol(r.lower, p_next)) {
      return result(SolverStatus::NUMERICAL_ERROR,
                    a_prefix() + " violated linearized state lower bound");
    }
    if (p_next > r.upper + tol(r.upper, p_next)) {
      return result(SolverStatus::NUMERICAL_ERROR,
                    a_prefix() + " violated linearized state upper bound");
    }
  }
  return {};
}

}  // namespace soravel::detail
