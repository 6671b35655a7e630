/*
 * Checks a constant-acceleration step against scalar geometric limits by sampling the coordinates
 * along the path instead of trusting a linear model. The step is cut into segments short enough
 * for a trust step, and at each segment end a caller's evaluator supplies the coordinates, which
 * are tested against bounds, rates and accelerations, with braking room tested only at the
 * endpoint. An optional guard then judges the segment between the last two samples; the SO(3)
 * guard here is one such check, for rotation-log coordinates. Two sample slots are swapped as the
 * path advances, so a guard sees the previous sample as start and the new one as end. The first
 * failure ends the walk and is left in the result.
 */
#include "detail/constraints/scalar_geometric_path.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "detail/constraints/scalar_geometric_steps.hpp"
#include "soravel/differential.hpp"
#include "soravel/rigid_body/lie.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

using geometric_steps::ok;
using geometric_steps::result;
using geometric_steps::tol;

// The speed r toward a bound at distance d must stay within sqrt(2 b d), and within the envelope
// of the bound moved out by the band, which the next preparation brings back from.
bool braking_viable(double d, double r, double braking) {
  // The allowance past the bound is in effect 1e-8: the relative term overtakes it only for |d|
  // near 1e4, where a negative d is refused either way.
  if (d < -std::max((std::abs(d) + 1.0) * 1e-12, 1e-8)) return false;
  const double envelope = 2.0 * braking * d;
  // Squares are compared, so the sign of r does not matter and no root of a negative d is taken.
  // With braking 2 and d 0.25 the envelope is 1, so speeds up to 1 pass, give or take the
  // tolerance.
  if (r * r > envelope + tol(envelope, r * r)) return false;
  const double relaxed = 2.0 * braking * (d + kGeometricOutsideBand);
  return !(r * r > relaxed + (std::max(relaxed, r * r) + 1.0) * 1e-12);
}

// Declared ahead because the public sample check comes before the definition.
void accept_checked_sample(const ScalarGeometricConstraintSpecification& s,
                           const ScalarGeometricCoordinateSample& sample, bool endpoint,
                           ScalarGeometricConstraintResult& out);

ScalarGeometricConstraintResult guard_failure(const char* message) {
  return result(SolverStatus::NUMERICAL_ERROR, message);
}

}  // namespace

// Returns how many equal segments the path needs, or 0 with the reason in out. Success is at least
// 1, since min_segments must be positive, so 0 is unambiguous; out is not written on success. The
// record check runs here, and the path walk relies on it for its later samples.
int scalar_geometric_path_segment_count(const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                        double dt,
                                        const ScalarGeometricConstraintSpecification& specification,
                                        const ScalarGeometricPathValidationOptions& options,
                                        ScalarGeometricConstraintResult* out) {
  if (out == nullptr) return 0;
  ScalarGeometricConstraintResult check = validate_state_bounds_and_axes(specification);
  if (!ok(check)) {
    *out = std::move(check);
    return 0;
  }
  // A lambda, so the label string is built only when a check fails.
  const auto a_prefix = [&] { return format_accepted_constraint_label(specification); };
  if (dq.size() < 1 || ddq.size() != dq.size()) {
    *out = result(SolverStatus::SHAPE_MISMATCH,
                  a_prefix() + " nonlinear path state dimensions are inconsistent");
    return 0;
  }
  if (!dq.allFinite() || !ddq.allFinite() || !std::isfinite(dt) || !(dt > 0.0)) {
    *out = result(SolverStatus::INVALID_INPUT, a_prefix() + " nonlinear path state inputs are invalid");
    return 0;
  }
  if (options.min_segments <= 0 || options.max_segments < options.min_segments ||
      !std::isfinite(options.trust_step) || !(options.trust_step > 0.0)) {
    *out = result(SolverStatus::INVALID_INPUT, "scalar geometric path options are invalid");
    return 0;
  }
  // Velocity is linear in time over the step, so each component's largest magnitude lies at one of
  // the two ends; no interior time need be examined.
  double vmax = 0.0;
  for (Eigen::Index i = 0; i < dq.size(); ++i) {
    const double end_velocity = dq[i] + dt * ddq[i];
    // Finite inputs can still overflow in the sum.
    if (!std::isfinite(end_velocity)) {
      *out = result(SolverStatus::NUMERICAL_ERROR,
                    a_prefix() + " nonlinear path velocity was non-finite");
      return 0;
    }
    vmax = std::max({vmax, std::abs(dq[i]), std::abs(end_velocity)});
  }
  // Compared as a double: a huge count must not reach the int conversion.
  const double m = std::ceil(dt * vmax / options.trust_step);
  if (!std::isfinite(m) || m > static_cast<double>(options.max_segments)) {
    *out = result(SolverStatus::NUMERICAL_ERROR,
                  a_prefix() + " nonlinear path exceeded validation trust step");
    return 0;
  }
  // With dt 0.01, vmax 2 and trust step 0.006 the ratio 3.33 rounds up to 4 segments, so no
  // component moves more than 0.005 in one. A step at rest gives m = 0 and falls back to
  // min_segments.
  return std::max(static_cast<int>(m), options.min_segments);
}

// For a single sample outside a path walk: it checks the record first, because the sample tests
// index by its axes and limits without checking them. The passed check doubles as the result.
ScalarGeometricConstraintResult validate_scalar_geometric_sample_acceptance(
    const ScalarGeometricConstraintSpecification& s, const ScalarGeometricCoordinateSample& sample,
    bool endpoint) {
  ScalarGeometricConstraintResult check = validate_state_bounds_and_axes(s);
  if (!ok(check)) return check;
  accept_checked_sample(s, sample, endpoint, check);
  return check;
}

namespace {

// "accepted <label> '<source id>'<what>", with " <axis><tail>" when an axis is named, written
// over out's message in its own storage.
void fail_sample(ScalarGeometricConstraintResult& out, SolverStatus status,
                 const ScalarGeometricConstraintSpecification& s, const char* what, int axis = -1,
                 const char* tail = "") {
  out.status = static_cast<int>(status);
  std::string& m = out.message;
  m.assign("accepted ");
  m.append(s.label).append(" '").append(s.source_id).append("'").append(what);
  if (axis < 0) return;
  // Room for the space, the longest 32-bit int with its sign (11 characters) and the terminator.
  char digits[16];
  const int length = std::snprintf(digits, sizeof digits, " %d", axis);
  m.append(digits, static_cast<std::size_t>(length)).append(tail);
}

// The sample tests once the constraint record has passed its check; out is left as it was when the
// sample passes.
void accept_checked_sample(const ScalarGeometricConstraintSpecification& s,
                           const ScalarGeometricCoordinateSample& sample, bool endpoint,
                           ScalarGeometricConstraintResult& out) {
  if (sample.values.size() != s.dimension || sample.rates.size() != s.dimension ||
      sample.accelerations.size() != s.dimension) {
    return fail_sample(out, SolverStatus::SHAPE_MISMATCH, s,
                       " nonlinear sample dimensions are inconsistent");
  }
  // Comparisons with NaN are false, so a NaN would slip through each limit test below; it has to
  // be stopped here.
  if (!sample.values.allFinite() || !sample.rates.allFinite() ||
      !sample.accelerations.allFinite()) {
    return fail_sample(out, SolverStatus::NUMERICAL_ERROR, s, " nonlinear sample was non-finite");
  }
  for (const int k : s.active_axes) {
    const double w = sample.values[k];
    const double r = sample.rates[k];
    const double a = sample.accelerations[k];
    const double lower = s.lower_bounds[k];
    const double upper = s.upper_bounds[k];
    if (w < lower - tol(lower, w) || w > upper + tol(upper, w)) {
      return fail_sample(out, SolverStatus::NUMERICAL_ERROR, s, " nonlinear path violated axis", k,
                         " state bound");
    }
    const double rate_limit = s.policy.rate_limits[k];
    if (std::abs(r) > rate_limit + tol(rate_limit, std::abs(r))) {
      return fail_sample(out, SolverStatus::NUMERICAL_ERROR, s, " nonlinear path violated axis", k,
                         " rate bound");
    }
    const double acceleration_limit = s.policy.acceleration_limits[k];
    if (std::abs(a) > acceleration_limit + tol(acceleration_limit, std::abs(a))) {
      return fail_sample(out, SolverStatus::NUMERICAL_ERROR, s, " nonlinear path violated axis", k,
                         " acceleration bound");
    }
    // Interior samples need only keep the limits. The endpoint is where the next step starts, so
    // it must also leave room to stop.
    if (!endpoint) continue;
    // Only the bound being approached is tested, against that side's full policy braking; at zero
    // rate neither test runs. For example, 0.02 above the lower bound with braking 4 the envelope
    // is 0.16, so a rate of -0.4 is about the limit.
    if (r < 0.0 && !braking_viable(w - lower, r, s.policy.lower_braking_accelerations[k])) {
      return fail_sample(out, SolverStatus::NUMERICAL_ERROR, s, " endpoint failed axis", k,
                         " lower braking viability");
    }
    if (r > 0.0 && !braking_viable(upper - w, r, s.policy.upper_braking_accelerations[k])) {
      return fail_sample(out, SolverStatus::NUMERICAL_ERROR, s, " endpoint failed axis", k,
                         " upper braking viability");
    }
  }
}

}  // namespace

ScalarGeometricConstraintResult validate_scalar_geometric_path(
    const ScalarGeometricConstraintSpecification& s, const Eigen::VectorXd& dq,
    const Eigen::VectorXd& ddq, double dt, const ScalarGeometricPathValidationOptions& options,
    const PathPointEvaluator& evaluator, const SegmentGuard& guard) {
  ScalarGeometricPathSegment segment;
  return validate_scalar_geometric_path(s, dq, ddq, dt, options, evaluator, guard, segment);
}

ScalarGeometricConstraintResult validate_scalar_geometric_path(
    const ScalarGeometricConstraintSpecification& s, const Eigen::VectorXd& dq,
    const Eigen::VectorXd& ddq, double dt, const ScalarGeometricPathValidationOptions& options,
    const PathPointEvaluator& evaluator, const SegmentGuard& guard,
    ScalarGeometricPathSegment& segment) {
  ScalarGeometricConstraintResult out;
  validate_scalar_geometric_path(s, dq, ddq, dt, options, evaluator, guard, segment, out);
  return out;
}

// The walk behind the other overloads, which only supply storage. The caller's segment and out are
// reused, and what they held before does not affect the status.
void validate_scalar_geometric_path(const ScalarGeometricConstraintSpecification& s,
                                    const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                                    double dt, const ScalarGeometricPathValidationOptions& options,
                                    const PathPointEvaluator& evaluator, const SegmentGuard& guard,
                                    ScalarGeometricPathSegment& segment,
                                    ScalarGeometricConstraintResult& out) {
  // Cleared first because a passing sample leaves out untouched: an old failure would otherwise be
  // read as this path's.
  out.status = 0;
  out.message.clear();
  if (!evaluator) {
    out = result(SolverStatus::INVALID_INPUT,
                 format_accepted_constraint_label(s) + " nonlinear path evaluator is missing");
    return;
  }
  const int n = scalar_geometric_path_segment_count(dq, ddq, dt, s, options, &out);
  if (n == 0) return;

  // start holds the previous sample and end the current one; they trade places after each
  // sample, so the vectors are allocated once per segment storage.
  segment.start.point.displacement.resize(dq.size());
  segment.start.point.velocity.resize(dq.size());
  segment.end.point.displacement.resize(dq.size());
  segment.end.point.velocity.resize(dq.size());
  // Runs to n inclusive: n segments have n + 1 samples, the first at the start state.
  for (int i = 0; i <= n; ++i) {
    ScalarGeometricPathPoint& point = segment.end.point;
    // Computed from the index rather than summed, so rounding does not build up along the path.
    const double t = static_cast<double>(i) * dt / static_cast<double>(n);
    point.index = i;
    point.segment_count = n;
    point.time = t;
    // Displacement from the start state under constant ddq, not from the previous sample; a guard
    // takes differences between the two ends.
    point.displacement = t * dq + (0.5 * t * t) * ddq;
    point.velocity = dq + t * ddq;
    ScalarGeometricCoordinateSample& sample = segment.end.sample;
    // After the swaps this slot holds an older sample, whose rotation and guarded flag must not
    // pass for the new one's. The value, rate and acceleration vectors are not cleared, so the
    // evaluator must write them at each point.
    sample.rotation.reset();
    sample.guarded = false;

    try {
      ScalarGeometricConstraintResult step = evaluator(point, &sample);
      if (!ok(step)) {
        out = std::move(step);
        return;
      }
      // The segment count has checked the constraint record.
      accept_checked_sample(s, sample, i == n, out);
      if (!ok(out)) return;
      // The first sample has no segment behind it, and start is not yet filled.
      if (i > 0 && guard) {
        step = guard(segment);
        if (!ok(step)) {
          out = std::move(step);
          return;
        }
        // Travels with the sample when it becomes the next start, telling the guard that this end
        // was already examined.
        sample.guarded = true;
      }
    } catch (const std::exception& e) {
      // Exceptions derived from std::exception, whether from the evaluator or the guard, become a
      // failed status instead of leaving the walk.
      out = result(SolverStatus::NUMERICAL_ERROR, format_accepted_constraint_label(s) +
                                                      " nonlinear path evaluation failed: " +
                                                      e.what());
      return;
    }
    // This also runs after the last sample, so on success the endpoint is found in segment.start.
    std::swap(segment.start, segment.end);
  }
}

ScalarGeometricConstraintResult validate_so3_log_rotation_segment(
    const ScalarGeometricPathSegment& segment) {
  return validate_so3_log_rotation_segment(segment, nullptr);
}

ScalarGeometricConstraintResult validate_so3_log_rotation_segment(
    const ScalarGeometricPathSegment& segment, const Eigen::VectorXd& support_mask) {
  return validate_so3_log_rotation_segment(segment, &support_mask);
}

// Compares the turn between the end rotations with the tangent motion between them, then keeps the
// log coordinates away from the angle pi, where the log is singular. A null mask counts all
// tangent components.
ScalarGeometricConstraintResult validate_so3_log_rotation_segment(
    const ScalarGeometricPathSegment& segment, const Eigen::VectorXd* mask) {
  const Eigen::VectorXd& values_start = segment.start.sample.values;
  const Eigen::VectorXd& values_end = segment.end.sample.values;
  const Eigen::VectorXd& disp_start = segment.start.point.displacement;
  const Eigen::VectorXd& disp_end = segment.end.point.displacement;
  // The last three coordinates are read as the rotation log, so at least three are needed.
  if (values_start.size() <= 2 || values_end.size() <= 2) {
    return guard_failure("SO(3) segment guard coordinate dimensions are invalid");
  }
  if (disp_start.size() < 1 || disp_start.size() != disp_end.size()) {
    return guard_failure("SO(3) segment guard tangent dimensions are invalid");
  }
  if (!values_start.allFinite() || !values_end.allFinite() || !disp_start.allFinite() ||
      !disp_end.allFinite()) {
    return guard_failure("SO(3) segment guard inputs must be finite");
  }
  if (mask != nullptr) {
    if (mask->size() != disp_start.size() || !mask->allFinite()) {
      return guard_failure("SO(3) segment guard support mask dimensions are invalid");
    }
    for (Eigen::Index i = 0; i < mask->size(); ++i) {
      if ((*mask)[i] != 0.0 && (*mask)[i] != 1.0) {
        return guard_failure("SO(3) segment guard support mask must be binary");
      }
    }
  }
  if (!segment.start.sample.rotation || !segment.end.sample.rotation) {
    return guard_failure("SO(3) segment guard metadata is missing");
  }
  const Eigen::Matrix3d& R_start = *segment.start.sample.rotation;
  const Eigen::Matrix3d& R_end = *segment.end.sample.rotation;
  // A guarded start was the end of the previous segment and had its rotation checked then; the end
  // is always checked.
  if ((!segment.start.sample.guarded && !is_valid_so3_rotation(R_start)) ||
      !is_valid_so3_rotation(R_end)) {
    return guard_failure("SO(3) segment guard rotations are invalid");
  }
  double excursion = 0.0;
  for (Eigen::Index i = 0; i < disp_start.size(); ++i) {
    const double step = std::abs(disp_end[i] - disp_start[i]);
    // Sums absolute component steps: 0.02, 0.03 and 0.01 with mask 1, 0, 1 give 0.03. A component
    // masked out adds nothing to the turn allowed.
    excursion += mask != nullptr ? step * (*mask)[i] : step;
  }
  double theta = 0.0;
  // The angle of the relative rotation is the shortest turn joining the two ends.
  rigid_body::log3(R_start.transpose() * R_end, theta);
  if (!std::isfinite(theta) || theta > excursion + (1.0 + excursion) * 1e-12) {
    return guard_failure("SO(3) endpoint geodesic exceeds generalized tangent excursion");
  }
  // The larger end angle plus the excursion: ends at 1.2 and 1.25 with excursion 0.1 give 1.35,
  // which must stay strictly below the guard angle.
  const double reach = std::max(values_start.tail<3>().norm(), values_end.tail<3>().norm()) +
                       excursion;
  if (!std::isfinite(reach) || reach >= kScalarGeometricChartGuardAngle) {
    return guard_failure("SO(3) path segment can enter the near-pi chart guard");
  }
  return {};
}

}  // namespace soravel::detail
