// Fixed frame pose constraints (tight frame pose and torso pose bound) and the tight frame pose
// family of the acceleration solve.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "detail/constraints/fixed_frame_pose_constraint.hpp"
#include "geometric_constraints/fixtures.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {
namespace {

constexpr double kDt = 0.01;
constexpr double kPi = 3.14159265358979323846;

// Results carry their status as a plain int, so the enum is cast before comparing.
int code(SolverStatus s) { return static_cast<int>(s); }

// A seven-joint arm in a generic moving state, with its kinematics already updated. The member
// initializers run before the constructor body, so robot, q and dq are ready when
// update_kinematics reads them. A test that changes q or dq afterwards must call update_kinematics
// again, since the robot does not follow these members; tool() does, as it recomputes from q.
struct ArmState {
  std::shared_ptr<RobotModel> robot = test::load_arm7();
  Eigen::VectorXd q = (Eigen::VectorXd(7) << 0.3, 0.5, -0.2, 1.0, 0.4, -0.6, 0.2).finished();
  Eigen::VectorXd dq = (Eigen::VectorXd(7) << 0.1, -0.2, 0.15, 0.05, -0.1, 0.2, 0.1).finished();
  Eigen::VectorXd box = test::joint_box(7, 50.0);
  ArmState() { robot->update_kinematics(q, dq); }
  SE3 tool() const { return test::frame_pose_at(*robot, "tool", q); }
};

// Builds a bound that is symmetric about the reference, with the position band on axes 0 to 2 and
// the rotation band on axes 3 to 5. The limits are wide enough that tests which do not target them
// stay clear of them.
TorsoPoseBoundAccelerationConstraint torso(const std::string& id, const Eigen::Matrix4d& reference,
                                           double position_band, double rotation_band) {
  TorsoPoseBoundAccelerationConstraint c;
  c.source_id = id;
  c.definition.frame_name = "tool";
  c.definition.reference_pose = reference;
  c.definition.lower_bounds << -position_band, -position_band, -position_band, -rotation_band,
      -rotation_band, -rotation_band;
  c.definition.upper_bounds = -c.definition.lower_bounds;
  c.policy = test::uniform_policy(6, 5.0, 50.0, 5.0);
  return c;
}

// EXPECT is used because ASSERT cannot return from a non-void function; a failed conversion is
// reported and the record is still returned.
FixedFramePoseConstraintRecord torso_record(const TorsoPoseBoundAccelerationConstraint& c) {
  FixedFramePoseConstraintRecord record;
  EXPECT_EQ(make_torso_pose_bound_record(c, &record).status, 0);
  return record;
}

// The epsilons and the axis mask keep their defaults, so a test edits only what it is about.
TightFramePoseAccelerationConstraint tight(const std::string& id, const Eigen::Matrix4d& target) {
  TightFramePoseAccelerationConstraint c;
  c.source_id = id;
  c.definition.frame_name = "tool";
  c.definition.target_pose = target;
  c.policy = test::uniform_policy(6, 1.0, 10.0, 5.0);
  return c;
}

// Starting from the identity gives the bottom row 0 0 0 1, which the reference pose check demands.
Eigen::Matrix4d pose_matrix(const SE3& pose) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = pose.rotation();
  T.topRightCorner<3, 1>() = pose.translation();
  return T;
}

TEST(FixedFramePose, RecordConversion) {
  TightFramePoseAccelerationConstraint c = tight("t", Eigen::Matrix4d::Identity());
  // Zero is accepted here because conversion only copies the epsilons into bounds of -epsilon and
  // +epsilon; refusing them is left to preparation. An equality test could not tell -0.0 from 0.0,
  // hence signbit below.
  c.definition.position_epsilon = 0.0;
  c.definition.orientation_epsilon = 0.25;
  const FixedFramePoseConstraintRecord record = make_tight_frame_pose_record(c);
  EXPECT_EQ(record.label, "tight frame pose constraint");
  EXPECT_TRUE(std::signbit(record.lower_bounds[0]));  // -0.0
  EXPECT_EQ(record.lower_bounds[3], -0.25);
  EXPECT_EQ(record.upper_bounds[5], 0.25);

  TorsoPoseBoundAccelerationConstraint t;
  t.source_id = "torso";
  // The label acts as a marker: it must survive the failed conversion, which shows that the output
  // is not partly written.
  FixedFramePoseConstraintRecord untouched;
  untouched.label = "kept";
  const ScalarGeometricConstraintResult missing = make_torso_pose_bound_record(t, &untouched);
  EXPECT_EQ(missing.status, code(SolverStatus::INVALID_INPUT));
  EXPECT_EQ(missing.message, "torso pose bound constraint 'torso' reference_pose is required");
  EXPECT_EQ(untouched.label, "kept");
  // The reference pose is still missing in this call, so the message also pins down that a null
  // output is reported ahead of it.
  EXPECT_EQ(make_torso_pose_bound_record(t, nullptr).message,
            "torso pose bound constraint output record is missing");
}

TEST(FixedFramePose, ReferencePoseTable) {
  struct Case {
    double bottom;
    double rotation_scale;
    int status;
    std::string suffix;
  };
  // Each row spoils at most one property. A bottom entry off by 1e-12 is within tolerance and one
  // off by 1e-3 is not. Infinity also breaks homogeneity, yet must be reported as non-finite, so
  // that check takes precedence.
  const Case cases[] = {
      {1.0 + 1e-12, 1.0, 0, ""},
      {1.001, 1.0, code(SolverStatus::INVALID_INPUT), " reference pose must be homogeneous"},
      {1.0, 1.001, code(SolverStatus::INVALID_INPUT), " reference pose rotation is invalid"},
      {std::numeric_limits<double>::infinity(), 1.0, code(SolverStatus::NON_FINITE_INPUT),
       " reference pose must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    Eigen::Matrix4d T = test::homogeneous(Eigen::Vector3d::UnitZ(), 0.3, Eigen::Vector3d(1, 2, 3));
    T(3, 3) = c.bottom;
    // Scaling by 1.001 keeps the columns orthogonal but makes their length 1.001, so the block is
    // no longer a rotation.
    T.topLeftCorner<3, 3>() *= c.rotation_scale;
    SE3 out;
    const ScalarGeometricConstraintResult r = validate_reference_pose("fam", "id", T, &out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.suffix.empty() ? "" : "fam 'id'" + c.suffix);
    if (c.status == 0) {
      EXPECT_EQ(out.translation(), Eigen::Vector3d(1, 2, 3));
    }
  }
}

TEST(FixedFramePose, PreparationFailureTable) {
  ArmState arm;
  const Eigen::Matrix4d here = pose_matrix(arm.tool());
  const std::string l = "tight frame pose constraint 't'";
  struct Case {
    const char* name;
    FixedFramePoseConstraintRecord record;
    SolverStatus status;
    std::string message;
  };
  // Starts from a valid constraint at the current tool pose and applies one edit, so each failure
  // can be put down to that edit alone.
  auto with = [&](auto edit) {
    TightFramePoseAccelerationConstraint c = tight("t", here);
    edit(c);
    return make_tight_frame_pose_record(c);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TorsoPoseBoundAccelerationConstraint crossed = torso("b", here, 0.1, 0.1);
  // Lower 0.2 against upper 0.1 on one angular axis; the other five axes remain valid.
  crossed.definition.lower_bounds[4] = 0.2;
  TorsoPoseBoundAccelerationConstraint equal = torso("b", here, 0.1, 0.1);
  // A band of zero width is legal, unlike a crossed one. The current pose is the reference, so the
  // coordinate sits on both bounds at once, which is why the check below first sets the joint
  // velocity to zero.
  equal.definition.lower_bounds[4] = equal.definition.upper_bounds[4] = 0.0;
  const Case cases[] = {
      {"empty id", with([](auto& c) { c.source_id.clear(); }), SolverStatus::INVALID_INPUT,
       "fixed frame pose constraint identity is invalid"},
      {"unknown frame", with([](auto& c) { c.definition.frame_name = "nope"; }),
       SolverStatus::INVALID_INPUT, l + " frame_name must identify a robot frame"},
      {"epsilon 0", with([](auto& c) { c.definition.position_epsilon = 0.0; }),
       SolverStatus::INVALID_INPUT, l + " epsilons must be finite and greater than zero"},
      {"negative epsilon", with([](auto& c) { c.definition.orientation_epsilon = -1e-3; }),
       SolverStatus::INVALID_INPUT, l + " epsilons must be finite and greater than zero"},
      {"NaN epsilon", with([&](auto& c) { c.definition.position_epsilon = nan; }),
       SolverStatus::NON_FINITE_INPUT, l + " bounds must contain only finite values"},
      {"mask of 0.5", with([](auto& c) { c.definition.axis_mask[2] = 0.5; }),
       SolverStatus::INVALID_INPUT, l + " axis_mask must be binary"},
      {"no axis", with([](auto& c) { c.definition.axis_mask.setZero(); }),
       SolverStatus::INVALID_INPUT, l + " axis_mask must activate at least one axis"},
      {"3-vector policy",
       with([](auto& c) { c.policy = GeometricConstraintAccelerationPolicy(); }),
       SolverStatus::SHAPE_MISMATCH, l + " geometric policy vectors must all have size 6"},
      {"crossed torso bounds", torso_record(crossed), SolverStatus::INVALID_INPUT,
       "torso pose bound constraint 'b' lower bounds exceed upper bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = prepare_fixed_frame_pose_constraint(c.record, *arm.robot, kDt, -arm.box, arm.box);
    EXPECT_EQ(out.status, code(c.status));
    EXPECT_EQ(out.message, c.message);
    // A failure must leave no prepared constraint behind that a caller could use by mistake.
    EXPECT_FALSE(out.prepared.has_value());
  }
  // Equal bounds on an axis at rest.
  arm.robot->update_kinematics(arm.q, Eigen::VectorXd::Zero(7));
  const auto accepted = prepare_fixed_frame_pose_constraint(torso_record(equal), *arm.robot, kDt,
                                                            -arm.box, arm.box);
  EXPECT_EQ(accepted.status, 0) << accepted.message;
}

// The rotation logarithm is singular at an angle of pi, so preparation refuses poses close to it.
// That matters only when an angular axis is active; a translation-only mask must still be accepted
// at the same pose.
TEST(FixedFramePose, NearPiOnlyTheRotationalRoadRefuses) {
  ArmState arm;
  const SE3 tool = arm.tool();
  SE3 flipped = tool;
  flipped.rotation() = tool.rotation() * Eigen::AngleAxisd(kPi, Eigen::Vector3d::UnitY()).toRotationMatrix();
  // The rotation band of 4.0 exceeds pi, so the bounds themselves cannot be what refuses the pose.
  TorsoPoseBoundAccelerationConstraint c = torso("b", pose_matrix(flipped), 0.5, 4.0);
  c.definition.axis_mask << 1, 1, 1, 0, 0, 0;
  const auto translation = prepare_fixed_frame_pose_constraint(torso_record(c), *arm.robot, kDt,
                                                               -arm.box, arm.box);
  ASSERT_EQ(translation.status, 0) << translation.message;
  EXPECT_FALSE(translation.prepared->angular_axes_active);
  // One row per active axis.
  EXPECT_EQ(translation.prepared->scalar_constraint.state_box.constraint.coefficient_matrix.rows(), 3);

  // The flip is about the tool's y axis while the mask activates the z component, whose error is
  // near zero. The refusal therefore depends on the total angle and not on the active component.
  c.definition.axis_mask << 1, 1, 1, 0, 0, 1;
  const auto rotational = prepare_fixed_frame_pose_constraint(torso_record(c), *arm.robot, kDt,
                                                              -arm.box, arm.box);
  EXPECT_EQ(rotational.status, code(SolverStatus::INVALID_INPUT));
  // rfind with position 0 tests for a prefix; the detail after the colon is left open.
  EXPECT_EQ(rotational.message.rfind(
                "torso pose bound constraint 'b' is inside the SO(3) near-pi chart guard: ", 0),
            0u)
      << rotational.message;
}

TEST(FixedFramePose, TranslationIsInWorldAxesWhateverTheReferenceRotation) {
  ArmState arm;
  const SE3 tool = arm.tool();
  // The reference lies 0.05 m ahead in world x and is turned by 90 degrees about z. In world axes
  // the error is (-0.05, 0, 0); in the reference's axes it would be (0, 0.05, 0), so a mix-up of
  // frames shows in both rows.
  const Eigen::Matrix4d reference = test::homogeneous(
      Eigen::Vector3d::UnitZ(), kPi / 2, tool.translation() + Eigen::Vector3d(0.05, 0.0, 0.0));
  for (const bool rotational : {false, true}) {
    SCOPED_TRACE(rotational);
    TorsoPoseBoundAccelerationConstraint c = torso("b", reference, 0.5, 3.0);
    // Activating one angular axis switches to the road that also handles rotation, which must give
    // the same translational rows.
    c.definition.axis_mask << 1, 1, 1, 0, 0, rotational ? 1 : 0;
    const auto out =
        prepare_fixed_frame_pose_constraint(torso_record(c), *arm.robot, kDt, -arm.box, arm.box);
    ASSERT_EQ(out.status, 0) << out.message;
    const std::vector<StateBoxRowInput>& rows = out.prepared->scalar_constraint.state_box.input_rows;
    EXPECT_NEAR(rows[0].value, -0.05, 1e-12);  // world x, not the reference's x
    EXPECT_NEAR(rows[1].value, 0.0, 1e-12);
    const Eigen::MatrixXd J = arm.robot->get_frame_jacobian("tool");
    // With world axes the row is the plain linear Jacobian row, without any rotation by the
    // reference.
    EXPECT_TRUE(out.prepared->scalar_constraint.state_box.constraint.coefficient_matrix.row(0).isApprox(
        J.row(0)));
  }
}

// Coordinates straight from the model's frame poses along q(t): their central differences give
// the prepared rates and the rows' values C ddq + bias.
TEST(FixedFramePose, RowsMatchFiniteDifferencesOnBothRoads) {
  ArmState arm;
  const SE3 tool = arm.tool();
  // A reference 0.3 rad and a few centimetres away keeps the error nonzero, so the derivative of
  // the rotation logarithm differs from the identity and its terms are really exercised.
  SE3 reference(tool.rotation() * Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix(),
                tool.translation() + Eigen::Vector3d(0.02, -0.03, 0.01));
  const Eigen::VectorXd ddq = (Eigen::VectorXd(7) << 1.0, -0.5, 0.8, -1.2, 0.3, 0.9, -0.7).finished();
  for (const bool rotational : {false, true}) {
    SCOPED_TRACE(rotational ? "full road" : "translation-only road");
    TorsoPoseBoundAccelerationConstraint c = torso("b", pose_matrix(reference), 0.5, 1.0);
    if (!rotational) c.definition.axis_mask << 1, 1, 1, 0, 0, 0;
    const auto out = prepare_fixed_frame_pose_constraint(torso_record(c), *arm.robot, kDt, -arm.box, arm.box);
    ASSERT_EQ(out.status, 0) << out.message;
    const auto truth = test::path_differences(*arm.robot, arm.q, arm.dq, ddq, [&](const Eigen::VectorXd& q) {
      return test::fixed_pose_coordinate(test::frame_pose_at(*arm.robot, "tool", q), reference);
    });
    const PreparedLinearizedStateBox& box = out.prepared->scalar_constraint.state_box;
    // This is the coordinate acceleration the rows predict for ddq. The bias has to supply the
    // velocity-dependent part, which the second difference contains as well.
    const Eigen::VectorXd row_values = box.constraint.coefficient_matrix * ddq + box.constraint.affine_bias;
    const std::vector<int>& axes = out.prepared->scalar_constraint.specification.active_axes;
    // The truth has all six coordinates but the rows only the active ones, so the loop below looks
    // up the truth through axes[i] and the rows through i.
    ASSERT_EQ(axes.size(), rotational ? 6u : 3u);
    for (std::size_t i = 0; i < axes.size(); ++i) {
      SCOPED_TRACE(axes[i]);
      // With h = 1e-4 the truncation error scales with h^2 = 1e-8, and rounding in the second
      // difference is of similar size, so 1e-6 leaves room for both.
      EXPECT_TRUE(test::near_relative(box.input_rows[i].rate, truth.first[axes[i]], 1e-6));
      EXPECT_TRUE(test::near_relative(row_values[i], truth.second[axes[i]], 1e-6));
    }
  }
}

TEST(FixedFramePose, AcceptanceAtRestAndAFailingPredictedSupport) {
  ArmState arm;
  arm.dq.setZero();
  // The constructor loaded a moving state, so the zero velocity must be pushed to the robot before
  // preparing.
  arm.robot->update_kinematics(arm.q, arm.dq);
  const Eigen::Matrix4d here = pose_matrix(arm.tool());
  const auto out = prepare_fixed_frame_pose_constraint(make_tight_frame_pose_record(tight("t", here)),
                                                       *arm.robot, kDt, -arm.box, arm.box);
  ASSERT_EQ(out.status, 0) << out.message;
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(7);
  // The arguments after the robot are q, dq, ddq and the step, followed by the joint acceleration
  // box assumed at the next state. The later calls reuse the same prepared constraint and vary
  // only these.
  const ScalarGeometricConstraintResult accepted = validate_fixed_frame_pose_constraint_acceptance(
      *out.prepared, *arm.robot, arm.q, zero, zero, kDt, -arm.box, arm.box);
  EXPECT_EQ(accepted.status, 0) << accepted.message;
  // Only zero acceleration at the next state: at rest within its band the frame needs no
  // braking and stands; moving, braking is unsupported, and that INFEASIBLE of the support check
  // is reported as a numerical error of the accepted step.
  const ScalarGeometricConstraintResult resting = validate_fixed_frame_pose_constraint_acceptance(
      *out.prepared, *arm.robot, arm.q, zero, zero, kDt, zero, zero);
  EXPECT_EQ(resting.status, 0) << resting.message;
  // Over one step of 0.01 s each joint moves by only 1e-11 rad, so the band is not the issue: any
  // motion, however slow, needs braking that a zero box cannot give.
  const Eigen::VectorXd creeping = Eigen::VectorXd::Constant(7, 1e-9);
  const ScalarGeometricConstraintResult unsupported = validate_fixed_frame_pose_constraint_acceptance(
      *out.prepared, *arm.robot, arm.q, creeping, zero, kDt, zero, zero);
  EXPECT_EQ(unsupported.status, code(SolverStatus::NUMERICAL_ERROR));
  EXPECT_EQ(unsupported.message,
            "tight frame pose constraint 't' predicted next-state axis 0 lacks lower-side braking support: no acceleration within the joint box brakes it (axis_mask can leave the axis out)");
  // A throwing integration comes back as a status.
  const ScalarGeometricConstraintResult thrown = validate_fixed_frame_pose_constraint_acceptance(
      *out.prepared, *arm.robot, Eigen::VectorXd::Zero(3), zero, zero, kDt, -arm.box, arm.box);
  // A q of size 3 does not fit the seven-joint robot. The exception must not escape, and its text
  // follows the prefix checked below.
  EXPECT_EQ(thrown.status, code(SolverStatus::NUMERICAL_ERROR));
  EXPECT_EQ(thrown.message.rfind(
                "accepted tight frame pose constraint 't' nonlinear path integration failed: ", 0),
            0u)
      << thrown.message;
}

// The rows are linear in the step; the true rate is not. A ddq that puts the linear end rate
// exactly at the limit overshoots it in truth, while one on the shaped rows (which keep a reserve)
// passes the exact check at the full limit.
TEST(FixedFramePose, AStepOnTheShapedRowsPassesItsExactCheck) {
  ArmState arm;
  arm.robot->update_kinematics(arm.q, Eigen::VectorXd::Zero(7));
  // The Jacobian depends on q alone, so J0 stays valid after the velocity is changed below.
  const Eigen::RowVectorXd J0 = arm.robot->get_frame_jacobian("tool").row(0);
  // Toward the lower side, where the residual of this configuration points outward.
  const Eigen::VectorXd dq = -0.04 * J0.transpose() / J0.squaredNorm();
  // The new velocity gives J0 dq = -0.04 m/s exactly. It must be loaded before the bias is read,
  // because the bias depends on velocity.
  arm.robot->update_kinematics(arm.q, dq);
  const double drift = arm.robot->get_frame_jacobian_bias("tool")[0];

  // The reference is the current pose, so the coordinate starts at 0 in a band of 0.5 m. Position
  // is far from its bounds and only the rate limit of 0.05 is in play.
  TorsoPoseBoundAccelerationConstraint c = torso("b", pose_matrix(arm.tool()), 0.5, 1.0);
  c.definition.axis_mask << 1, 0, 0, 0, 0, 0;
  c.policy = test::uniform_policy(6, 0.05, 2.0, 2.0);
  const auto out = prepare_fixed_frame_pose_constraint(torso_record(c), *arm.robot, kDt, -arm.box, arm.box);
  ASSERT_EQ(out.status, 0) << out.message;
  // The lower bound is used below as a coordinate acceleration, bias included.
  const double row_lower = out.prepared->scalar_constraint.state_box.constraint.lower_bounds[0];

  // Along J0: the coordinate acceleration J0 ddq + drift takes the wanted value.
  auto step_to = [&](double coordinate_acceleration) -> Eigen::VectorXd {
    // Substituting into J0 ddq + drift cancels the drift and the squared norm, leaving the
    // requested value.
    return (coordinate_acceleration - drift) * J0.transpose() / J0.squaredNorm();
  };
  // Integrates the joints over the step and evaluates the Jacobian at the end state, so the
  // curvature that the linear rows ignore is included.
  auto exact_end_rate = [&](const Eigen::VectorXd& ddq) {
    const Eigen::VectorXd q1 = test::along(*arm.robot, arm.q, dq, ddq, kDt);
    const Eigen::VectorXd v1 = dq + kDt * ddq;
    return (evaluate_frame_kinematic_differential_at_state(*arm.robot, "tool", q1, v1).jacobian.row(0) * v1)(0);
  };
  // (-0.05 + 0.04) / 0.01 = -1 m/s^2. The linear end rate is then -0.04 + 0.01 * (-1) = -0.05,
  // right at the limit and well inside the acceleration limit of 2.
  const Eigen::VectorXd at_limit = step_to((-0.05 + 0.04) / kDt);
  // Positive when the true end rate is below -0.05. The following check makes sure the example
  // really overshoots, since the rest of the test depends on it.
  const double overshoot = -exact_end_rate(at_limit) - 0.05;
  EXPECT_GT(overshoot, 1e-8);
  const ScalarGeometricConstraintResult over = validate_fixed_frame_pose_constraint_acceptance(
      *out.prepared, *arm.robot, arm.q, dq, at_limit, kDt, -arm.box, arm.box);
  EXPECT_EQ(over.message, "accepted torso pose bound constraint 'b' nonlinear path violated axis 0 rate bound");
  // The measured excess asks the lower side to rise by at least the end rate's overshoot over
  // dt; moved by it, half again, the step passes.
  const RowPathExcess excess =
      measure_fixed_frame_pose_path_excess(*out.prepared, *arm.robot, arm.q, dq, at_limit, kDt);
  // The excess has one entry per active axis, here just axis 0.
  ASSERT_EQ(excess.lower.size(), 1);
  // A rate error divided by dt is the acceleration needed to remove it. The factor just below 1
  // only absorbs rounding.
  EXPECT_GE(excess.lower[0], overshoot / kDt * (1.0 - 1e-9));
  EXPECT_EQ(excess.upper[0], 0.0);
  // The excess is positive, so adding it raises the requested acceleration from -1 towards zero,
  // away from the lower rate limit.
  const ScalarGeometricConstraintResult moved = validate_fixed_frame_pose_constraint_acceptance(
      *out.prepared, *arm.robot, arm.q, dq, step_to((-0.05 + 0.04) / kDt + 1.5 * excess.lower[0]),
      kDt, -arm.box, arm.box);
  EXPECT_EQ(moved.status, 0) << moved.message;

  // Takes the lowest acceleration the shaped row permits, the hardest case on this side.
  const Eigen::VectorXd on_rows = step_to(row_lower);
  EXPECT_GE(exact_end_rate(on_rows), -0.05);
  const ScalarGeometricConstraintResult inside = validate_fixed_frame_pose_constraint_acceptance(
      *out.prepared, *arm.robot, arm.q, dq, on_rows, kDt, -arm.box, arm.box);
  EXPECT_EQ(inside.status, 0) << inside.message;
  const RowPathExcess none =
      measure_fixed_frame_pose_path_excess(*out.prepared, *arm.robot, arm.q, dq, on_rows, kDt);
  // Exact zeros are expected: a step with slack reports no excess, not a negative one.
  EXPECT_EQ(none.lower[0], 0.0);
  EXPECT_EQ(none.upper[0], 0.0);
}

TEST(TightFramePoseFamily, RegistryRowsAndOrder) {
  ArmState arm;
  arm.dq.setZero();
  arm.robot->update_kinematics(arm.q, arm.dq);
  const Eigen::Matrix4d here = pose_matrix(arm.tool());
  std::vector<TightFramePoseAccelerationConstraint> list = {tight("a", here), tight("b", here),
                                                            tight("c", here)};
  // The three entries activate 6, 3 and 3 axes, which makes the row counts below distinguishable.
  list[1].definition.axis_mask << 1, 1, 1, 0, 0, 0;
  list[2].definition.axis_mask << 0, 0, 0, 1, 1, 1;
  // The registry is shared across families and already holds one id, as if another family had been
  // prepared first.
  soravel::detail::SourceIdRegistry ids = {"point"};
  const PreparedFixedFramePoseFamily family =
      prepare_tight_frame_pose_family(*arm.robot, list, -arm.box, arm.box, ids, kDt);
  ASSERT_EQ(family.status, 0) << family.message;
  // Each entry's axis rows, then as many stop rows of the joints braking together.
  EXPECT_EQ(family.row_count, 24);
  // Rows and prepared entries keep the order of the input list.
  ASSERT_EQ(family.rows.size(), 3u);
  ASSERT_EQ(family.prepared.size(), 3u);
  EXPECT_EQ(family.rows[1].source_id, "b");
  // Entry "c" has 3 axis rows and 3 stop rows.
  EXPECT_EQ(family.rows[2].coefficient_matrix.rows(), 6);
  // "point" plus the three ids just registered.
  EXPECT_EQ(ids.size(), 4u);

  // An id of an earlier family, a repeated id, an empty id.
  struct Case {
    std::vector<std::string> ids;
    std::string message;
    std::size_t prepared;
  };
  // The last number counts the entries prepared before the refusal: none when the first id is
  // already taken, one when the second is at fault.
  const Case cases[] = {
      {{"point"}, "duplicate acceleration constraint source_id 'point'", 0},
      {{"x", "x"}, "duplicate acceleration constraint source_id 'x'", 1},
      {{"y", ""}, "tight frame pose constraint source_id must not be empty", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<TightFramePoseAccelerationConstraint> constraints;
    for (const std::string& id : c.ids) constraints.push_back(tight(id, here));
    // A new registry for each case keeps ids registered by one from colliding with the next.
    soravel::detail::SourceIdRegistry registry = {"point"};
    const PreparedFixedFramePoseFamily f =
        prepare_tight_frame_pose_family(*arm.robot, constraints, -arm.box, arm.box, registry, kDt);
    EXPECT_EQ(f.status, code(SolverStatus::INVALID_INPUT));
    EXPECT_EQ(f.message, c.message);
    // Entries finished before the failure stay in the result, so callers must go by the status and
    // not by whether the list is empty.
    EXPECT_EQ(f.prepared.size(), c.prepared);
  }
  // A preparation failure stops the family with its own message.
  std::vector<TightFramePoseAccelerationConstraint> bad = {tight("z", here)};
  bad[0].definition.axis_mask.setZero();
  // An empty registry lets the id pass, so the message can come only from preparing the entry.
  soravel::detail::SourceIdRegistry registry;
  EXPECT_EQ(prepare_tight_frame_pose_family(*arm.robot, bad, -arm.box, arm.box, registry, kDt).message,
            "tight frame pose constraint 'z' axis_mask must activate at least one axis");
}

}  // namespace
}  // namespace soravel::detail
