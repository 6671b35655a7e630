// Nonlinear path validation: segment count, sample acceptance, the sampled path and the SO(3)
// segment guard, and a path whose endpoints hide a violation.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "detail/constraints/scalar_geometric_path.hpp"
#include "detail/constraints/tight_point_constraint.hpp"
#include "geometric_constraints/fixtures.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {
namespace {

// Checks how a joint step is walked sample by sample, judging results by message, status or both.
// A segment count is first derived from joint velocity and acceleration; an evaluator then fills
// in coordinates for successive samples, which are tested against their bounds, while a guard
// looks at neighbouring pairs. The tests take these stages apart with hand-made samples and
// segments, then run the walk on a one-joint swing. The helpers supply a shared specification and
// message prefix, so changing either shifts several expectations.
constexpr double kDt = 0.01;

// Sizes the vectors to the given dimension but activates axis 0 alone. Bounds of -1 and 1 and
// policy limits of 1 keep the table arithmetic short; a test that needs another axis overwrites
// active_axes afterwards.
ScalarGeometricConstraintSpecification specification(int dimension) {
  ScalarGeometricConstraintSpecification s;
  s.label = "relative pose constraint";
  s.source_id = "r";
  s.dimension = dimension;
  s.active_axes = {0};
  s.lower_bounds = Eigen::VectorXd::Constant(dimension, -1.0);
  s.upper_bounds = Eigen::VectorXd::Constant(dimension, 1.0);
  s.policy = test::uniform_policy(dimension, 1.0, 1.0, 1.0);
  return s;
}

// The text repeats the label and source_id set in specification(), so it has to follow any change
// there.
const std::string kAccepted = "accepted relative pose constraint 'r'";

// Moves one joint of two at constant speed. The minus sign makes the count depend on the size of
// the velocity: a signed maximum would see 0 and give the 16-segment floor throughout.
int segments(double vmax, ScalarGeometricConstraintResult* failure) {
  Eigen::VectorXd dq = Eigen::VectorXd::Zero(2);
  dq[1] = -vmax;
  return scalar_geometric_path_segment_count(dq, Eigen::VectorXd::Zero(2), kDt, specification(3),
                                             ScalarGeometricPathValidationOptions{}, failure);
}

TEST(ScalarGeometricPath, SegmentCountTable) {
  struct Case {
    double vmax;
    int segments;
  };
  // The counts fit one segment per 0.002 of joint travel, rounded up and held to at least 16. At
  // 3.2 the travel is 0.032, exactly 16 segments; 3.3 gives 16.5, hence 17; 102.4 gives 512, the
  // largest count accepted here.
  for (const Case c : {Case{0.0, 16}, Case{3.2, 16}, Case{3.3, 17}, Case{102.4, 512}}) {
    SCOPED_TRACE(c.vmax);
    ScalarGeometricConstraintResult failure;
    EXPECT_EQ(segments(c.vmax, &failure), c.segments);
    EXPECT_EQ(failure.status, 0);
  }
  // 515 segments, and a finite speed whose count no int can hold.
  for (const double vmax : {103.0, 1e300}) {
    SCOPED_TRACE(vmax);
    ScalarGeometricConstraintResult failure;
    // A count of 0 signals failure and the reason goes through the pointer. 1e300 has to be
    // refused while still a double, because converting an out-of-range double to int is undefined.
    EXPECT_EQ(segments(vmax, &failure), 0);
    EXPECT_EQ(failure.status, static_cast<int>(SolverStatus::NUMERICAL_ERROR));
    EXPECT_EQ(failure.message, kAccepted + " nonlinear path exceeded validation trust step");
  }
  // A speed of 1.0 would otherwise yield 16, so this 0 comes from the null result pointer.
  EXPECT_EQ(segments(1.0, nullptr), 0);

  ScalarGeometricConstraintResult failure;
  // Both inputs are finite, but the velocity at the end of the step is not: 1.79e308 + 0.01 *
  // 1e308 is 1.80e308, above the largest double of about 1.798e308.
  const Eigen::VectorXd dq = Eigen::VectorXd::Constant(2, 1.79e308);
  EXPECT_EQ(scalar_geometric_path_segment_count(dq, Eigen::VectorXd::Constant(2, 1e308), kDt,
                                                specification(3), {}, &failure),
            0);
  EXPECT_EQ(failure.message, kAccepted + " nonlinear path velocity was non-finite");
  ScalarGeometricPathValidationOptions bad;
  // A cap of 8 contradicts the floor of 16. The end velocity overflows in this call too, so the
  // expected message shows that options are examined before velocities.
  bad.max_segments = 8;
  EXPECT_EQ(scalar_geometric_path_segment_count(dq, dq, kDt, specification(3), bad, &failure), 0);
  EXPECT_EQ(failure.message, "scalar geometric path options are invalid");
  EXPECT_EQ(scalar_geometric_path_segment_count(dq, Eigen::VectorXd::Zero(3), kDt,
                                                specification(3), {}, &failure),
            0);
  EXPECT_EQ(failure.message, kAccepted + " nonlinear path state dimensions are inconsistent");
}

TEST(ScalarGeometricPath, RestingStepRunsTheEvaluatorSeventeenTimes) {
  std::vector<double> times;
  const PathPointEvaluator evaluator = [&](const ScalarGeometricPathPoint& point,
                                           ScalarGeometricCoordinateSample* sample) {
    times.push_back(point.time);
    EXPECT_EQ(point.segment_count, 16);
    sample->values = Eigen::Vector3d::Zero();
    sample->rates = Eigen::Vector3d::Zero();
    sample->accelerations = Eigen::Vector3d::Zero();
    return ScalarGeometricConstraintResult{};
  };
  int guard_calls = 0;
  // The guard works on segments, not samples, so 17 samples give 16 calls, each joining sample i
  // to sample i + 1.
  const SegmentGuard guard = [&](const ScalarGeometricPathSegment& segment) {
    EXPECT_EQ(segment.end.point.index, segment.start.point.index + 1);
    ++guard_calls;
    return ScalarGeometricConstraintResult{};
  };
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(2);
  const ScalarGeometricConstraintResult out =
      validate_scalar_geometric_path(specification(3), zero, zero, kDt, {}, evaluator, guard);
  EXPECT_EQ(out.status, 0) << out.message;
  // Asserted rather than expected, because the loop below indexes times up to 16.
  ASSERT_EQ(times.size(), 17u);
  for (int i = 0; i <= 16; ++i) EXPECT_DOUBLE_EQ(times[i], i * kDt / 16);
  EXPECT_EQ(guard_calls, 16);

  // No evaluator: status 1 before the (failing) segment count.
  const ScalarGeometricConstraintResult missing = validate_scalar_geometric_path(
      specification(3), Eigen::VectorXd(), zero, kDt, {}, PathPointEvaluator(), guard);
  EXPECT_EQ(missing.status, static_cast<int>(SolverStatus::INVALID_INPUT));
  EXPECT_EQ(missing.message, kAccepted + " nonlinear path evaluator is missing");

  // A throwing evaluator is a status, not an exception.
  const PathPointEvaluator throwing = [](const ScalarGeometricPathPoint&,
                                         ScalarGeometricCoordinateSample*)
      -> ScalarGeometricConstraintResult { throw std::runtime_error("boom"); };
  const ScalarGeometricConstraintResult thrown =
      validate_scalar_geometric_path(specification(3), zero, zero, kDt, {}, throwing, guard);
  EXPECT_EQ(thrown.status, static_cast<int>(SolverStatus::NUMERICAL_ERROR));
  // The exception's own text follows the prefix, so the cause still reaches the caller.
  EXPECT_EQ(thrown.message, kAccepted + " nonlinear path evaluation failed: boom");
}

TEST(ScalarGeometricPath, SampleAcceptanceTable) {
  ScalarGeometricConstraintSpecification s = specification(3);
  // Messages must name the coordinate's own index, 2; its position within active_axes would be 0.
  s.active_axes = {2};
  // The endpoint flag switches on the braking test: value -0.6 with rate -0.95 passes inside the
  // path and fails at its end. An empty suffix means acceptance. The rows at 1.0 + 5e-9 and 1.0 +
  // 2e-8 place the state tolerance between those two excesses.
  struct Case {
    double value, rate, acceleration;
    bool endpoint;
    std::string suffix;
  };
  // Toward the lower bound at distance 0.4 with braking 1: sqrt(0.8) = 0.894 is the envelope.
  const Case cases[] = {
      {0.5, 0.5, 0.5, true, ""},
      {1.0 + 5e-9, 0.0, 0.0, false, ""},
      {1.0 + 2e-8, 0.0, 0.0, false, " nonlinear path violated axis 2 state bound"},
      {0.0, -1.1, 0.0, false, " nonlinear path violated axis 2 rate bound"},
      {0.0, 0.0, 1.1, false, " nonlinear path violated axis 2 acceleration bound"},
      {-0.6, -0.95, 0.0, false, ""},
      {-0.6, -0.95, 0.0, true, " endpoint failed axis 2 lower braking viability"},
      {0.6, 0.95, 0.0, true, " endpoint failed axis 2 upper braking viability"},
      {0.6, -0.95, 0.0, true, ""},
  };
  // The last row moves away from the near bound. It has 1.6 of room below, an envelope of
  // sqrt(3.2) = 1.79, so a rate of -0.95 passes even at the endpoint.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix + (c.endpoint ? " (endpoint)" : ""));
    ScalarGeometricCoordinateSample sample;
    sample.values = Eigen::Vector3d(5.0, 5.0, c.value);  // axes 0 and 1 are not bounded
    sample.rates = Eigen::Vector3d(0.0, 0.0, c.rate);
    sample.accelerations = Eigen::Vector3d(0.0, 0.0, c.acceleration);
    const ScalarGeometricConstraintResult out =
        validate_scalar_geometric_sample_acceptance(s, sample, c.endpoint);
    EXPECT_EQ(out.message, c.suffix.empty() ? "" : kAccepted + c.suffix);
  }
}

// Sets log vectors, rotations and joint travel independently; the log need not belong to the
// rotation. The joints travel step and -step, so a signed sum would cancel to 0 while the
// magnitudes add up to 2 * step.
ScalarGeometricPathSegment rotation_segment(double log_norm, const Eigen::Matrix3d& R_start,
                                            const Eigen::Matrix3d& R_end, double step) {
  ScalarGeometricPathSegment segment;
  segment.start.point.displacement = Eigen::Vector2d(0.0, 0.0);
  segment.end.point.displacement = Eigen::Vector2d(step, -step);
  segment.start.sample.values = Eigen::Vector3d(0.0, 0.0, log_norm);
  segment.end.sample.values = Eigen::Vector3d(0.0, 0.0, log_norm);
  segment.start.sample.rotation = R_start;
  segment.end.sample.rotation = R_end;
  return segment;
}

TEST(ScalarGeometricPath, So3SegmentGuardTable) {
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  // The turn of 0.01 separates the cases: 2 * 0.006 = 0.012 of travel covers it, 2 * 0.004 = 0.008
  // does not. Masking out the second joint leaves 0.006, which is too little again.
  const Eigen::Matrix3d turned = Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitX()).toRotationMatrix();
  struct Case {
    const char* name;
    ScalarGeometricPathSegment segment;
    std::optional<Eigen::VectorXd> mask;
    std::string message;
  };
  ScalarGeometricPathSegment missing = rotation_segment(0.0, I, I, 0.0);
  // Clearing only the end sample shows that a rotation at the start is not enough.
  missing.end.sample.rotation.reset();
  ScalarGeometricPathSegment short_values = rotation_segment(0.0, I, I, 0.0);
  short_values.end.sample.values = Eigen::Vector2d::Zero();
  const Case cases[] = {
      {"identical rotations below the guard", rotation_segment(kScalarGeometricChartGuardAngle - 1e-4, I, I, 0.0), {}, ""},
      {"exactly at pi - 0.001", rotation_segment(kScalarGeometricChartGuardAngle, I, I, 0.0), {},
       "SO(3) path segment can enter the near-pi chart guard"},
      {"excursion reaches the guard", rotation_segment(kScalarGeometricChartGuardAngle - 1e-4, I, I, 0.0001), {},
       "SO(3) path segment can enter the near-pi chart guard"},
      {"rotation covered by the excursion", rotation_segment(0.1, I, turned, 0.006), {}, ""},
      {"rotation larger than the excursion", rotation_segment(0.1, I, turned, 0.004), {},
       "SO(3) endpoint geodesic exceeds generalized tangent excursion"},
      {"masked joint moves nothing", rotation_segment(0.1, I, turned, 0.006),
       Eigen::VectorXd(Eigen::Vector2d(1.0, 0.0)),
       "SO(3) endpoint geodesic exceeds generalized tangent excursion"},
      {"mask of 0.5", rotation_segment(0.1, I, I, 0.0), Eigen::VectorXd(Eigen::Vector2d(0.5, 1.0)),
       "SO(3) segment guard support mask must be binary"},
      {"mask of the wrong size", rotation_segment(0.1, I, I, 0.0),
       Eigen::VectorXd(Eigen::Vector3d::Ones()), "SO(3) segment guard support mask dimensions are invalid"},
      {"missing rotation", missing, {}, "SO(3) segment guard metadata is missing"},
      {"two values", short_values, {}, "SO(3) segment guard coordinate dimensions are invalid"},
      {"invalid rotation", rotation_segment(0.1, 2.0 * I, I, 0.0), {},
       "SO(3) segment guard rotations are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScalarGeometricConstraintResult out =
        c.mask ? validate_so3_log_rotation_segment(c.segment, *c.mask)
               : validate_so3_log_rotation_segment(c.segment);
    EXPECT_EQ(out.message, c.message);
    // Malformed metadata gives the same status as a refused rotation, so the message alone tells
    // them apart.
    EXPECT_EQ(out.status, c.message.empty() ? 0 : static_cast<int>(SolverStatus::NUMERICAL_ERROR));
  }
}

// theta from -0.01 to +0.01 in one step at radius 1: x = cos(theta) peaks at the midpoint,
// 5e-5 above both endpoints, so a band of +-1e-5 around cos(0.01) holds both ends but not the
// path.
TEST(ScalarGeometricPath, PathCatchesWhatTheEndpointsHide) {
  const auto robot = test::load_swing_point();
  const Eigen::VectorXd q = Eigen::VectorXd::Constant(1, -0.01);
  // At 2 rad/s the joint travels 0.02 in the step. That would be 10 segments of 0.002, so the
  // floor of 16 applies.
  const Eigen::VectorXd dq = Eigen::VectorXd::Constant(1, 2.0);
  const Eigen::VectorXd ddq = Eigen::VectorXd::Zero(1);

  TightPointAccelerationConstraint constraint;
  constraint.source_id = "swing";
  constraint.definition.frame_name = "tip";
  constraint.definition.target_point = Eigen::Vector3d(std::cos(0.01), 0.0, 0.0);
  constraint.definition.axis_mask = Eigen::Vector3d(1.0, 0.0, 0.0);
  constraint.policy = test::uniform_policy(3, 10.0, 10.0, 10.0);

  ScalarGeometricConstraintSpecification s;
  s.label = kTightPointLabel;
  s.source_id = "swing";
  s.dimension = 3;
  s.active_axes = {0};
  s.lower_bounds = Eigen::Vector3d::Constant(-1e-5);
  s.upper_bounds = Eigen::Vector3d::Constant(1e-5);
  s.policy = constraint.policy;

  // Both endpoints lie inside the band.
  for (const double theta : {-0.01, 0.01}) {
    const double x = test::frame_pose_at(*robot, "tip", Eigen::VectorXd::Constant(1, theta)).translation()[0];
    EXPECT_NEAR(x - std::cos(0.01), 0.0, 1e-12);
  }
  // At theta 0 the tip is at x = 1, and 1 - cos(0.01) is about 5e-5, which lies 4e-5 above the
  // band's upper edge.
  EXPECT_NEAR(test::frame_pose_at(*robot, "tip", Eigen::VectorXd::Zero(1)).translation()[0] -
                  std::cos(0.01) - 1e-5,
              4e-5, 1e-7);

  rigid_body::Data workspace(robot->model);
  int calls = 0;
  const PathPointEvaluator tight_point =
      make_tight_point_path_point(constraint, *robot, q, ddq, workspace);
  const PathPointEvaluator counted = [&](const ScalarGeometricPathPoint& point,
                                         ScalarGeometricCoordinateSample* sample) {
    ++calls;
    return tight_point(point, sample);
  };
  const ScalarGeometricConstraintResult path =
      validate_scalar_geometric_path(s, dq, ddq, kDt, {}, counted, SegmentGuard());
  EXPECT_EQ(path.status, static_cast<int>(SolverStatus::NUMERICAL_ERROR));
  EXPECT_EQ(path.message, "accepted tight point constraint 'swing' nonlinear path violated axis 0 state bound");
  // Sample 1 is at theta = -0.01 + 0.02 / 16 = -0.00875, where x is about 1.17e-5 above cos(0.01).
  // That is already outside the band, so the walk stops there instead of visiting 17 samples.
  EXPECT_EQ(calls, 2);  // samples 0 and 1

  // The linearized step from the same start lands inside the band.
  robot->update_kinematics(q, dq);
  const FrameKinematicDifferential frame = evaluate_frame_kinematic_differential(*robot, "tip");
  const ScalarGeometricDifferential d = tight_point_differential(constraint, frame, dq, ddq);
  PreparedScalarGeometricConstraint linear;
  linear.specification = s;
  linear.state_box.constraint.source_id = "swing";
  // With axis 0 alone active, the three-row differential is cut to its first row to match the
  // single input row.
  linear.state_box.constraint.coefficient_matrix = d.jacobian.topRows(1);
  linear.state_box.constraint.affine_bias = d.drift.head(1);
  StateBoxRowInput row;
  row.value = d.value[0];
  row.rate = d.rate[0];
  row.lower = -1e-5;
  row.upper = 1e-5;
  linear.state_box.input_rows = {row};
  const ScalarGeometricConstraintResult linearized =
      validate_scalar_geometric_linearized_acceptance(linear, ddq, kDt);
  // The rate contributes 0.01 * 0.02 = 2e-4 and the drift 0.5 * 0.01 * 0.01 * -4 = -2e-4. They
  // nearly cancel, so the linear check sees an end value near 0 and cannot notice the peak
  // between.
  EXPECT_EQ(linearized.status, 0) << linearized.message;
}

}  // namespace
}  // namespace soravel::detail
