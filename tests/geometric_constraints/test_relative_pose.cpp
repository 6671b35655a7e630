// Relative pose constraint between two moving frames of the dual-arm robot.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "detail/constraints/relative_pose_constraint.hpp"
#include "geometric_constraints/fixtures.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {
namespace {

constexpr double kDt = 0.01;

// Results carry their status as a plain int, so the enumerators are converted before they are
// compared.
int code(SolverStatus s) { return static_cast<int>(s); }

struct DualState {
  // Loaded by the member initializer, before the constructor body runs, which is why the body can
  // already ask for nv.
  std::shared_ptr<RobotModel> robot = test::load_dual();
  Eigen::VectorXd q;
  Eigen::VectorXd dq;
  Eigen::VectorXd box;
  DualState() {
    const int nv = robot->nv();
    // Evenly spaced values give each joint a different position, and dq runs the other way from
    // 0.1 to -0.1. Swapped joints or signs would therefore change the results.
    q = Eigen::VectorXd::LinSpaced(nv, -0.4, 0.5);
    dq = 0.1 * Eigen::VectorXd::LinSpaced(nv, 1.0, -1.0);
    box = test::joint_box(nv, 50.0);
    // Preparation takes no q or dq and works from the state stored in the model, so the model has
    // to be brought to the same state as the members.
    robot->update_kinematics(q, dq);
  }
  // Takes the configuration as an argument, so the finite differences can evaluate it along a path
  // and not just at the stored q.
  Eigen::VectorXd coordinate(const Eigen::VectorXd& at) const {
    return test::relative_pose_coordinate(test::frame_pose_at(*robot, "l_tcp", at),
                                          test::frame_pose_at(*robot, "r_tcp", at));
  }
};

// Bounds around the current relative pose.
RelativePoseAccelerationConstraint relative(const DualState& dual, double position_band,
                                            double rotation_band) {
  RelativePoseAccelerationConstraint c;
  c.source_id = "hands";
  c.definition.frame_a = "l_tcp";
  c.definition.frame_b = "r_tcp";
  // The bounds are centred on the current value, so the constraint starts feasible with the full
  // band on both sides. The axis mask stays at its default, and the test of both roads relies on
  // that default including rotation.
  const Eigen::VectorXd now = dual.coordinate(dual.q);
  Eigen::Matrix<double, 6, 1> band;
  band << Eigen::Vector3d::Constant(position_band), Eigen::Vector3d::Constant(rotation_band);
  c.definition.lower_bounds = now - band;
  c.definition.upper_bounds = now + band;
  // The arguments are the rate, acceleration and braking limits, in this order, repeated for the 6
  // axes.
  c.policy = test::uniform_policy(6, 5.0, 50.0, 5.0);
  return c;
}

TEST(RelativePose, SupportMaskOnTheDualArm) {
  DualState dual;
  const Eigen::VectorXd mask = relative_pose_angular_path_support_mask(*dual.robot, "l_tcp", "r_tcp");
  ASSERT_EQ(mask.size(), dual.robot->nv());
  const int torso = dual.robot->get_joint_velocity_index("torso_yaw");
  // Turning the torso carries both hands along and leaves their relative pose unchanged, so its
  // entry is 0. The joints of both arms move one frame against the other and get 1.
  for (int i = 0; i < mask.size(); ++i) EXPECT_EQ(mask[i], i == torso ? 0.0 : 1.0) << i;
  // Two frames of one body, and a frame the model lacks.
  EXPECT_TRUE(relative_pose_angular_path_support_mask(*dual.robot, "l_hand", "l_tcp").isZero(0.0));
  // An unknown frame yields a mask of zeros, not an error; the refusal of unknown names is left to
  // the preparation.
  EXPECT_TRUE(relative_pose_angular_path_support_mask(*dual.robot, "l_tcp", "nope").isZero(0.0));
  // One arm against the torso: that arm's joints only.
  const Eigen::VectorXd left = relative_pose_angular_path_support_mask(*dual.robot, "torso", "l_tcp");
  // The full mask counts the joints of both arms, this one the 7 between the torso and the left
  // hand.
  EXPECT_EQ(left.sum(), 7.0);
  EXPECT_EQ(left[dual.robot->get_joint_velocity_index("l_elbow")], 1.0);
  EXPECT_EQ(left[dual.robot->get_joint_velocity_index("r_elbow")], 0.0);
}

TEST(RelativePose, PreparationFailureTable) {
  DualState dual;
  const std::string r = "relative pose constraint 'hands'";
  struct Case {
    const char* name;
    void (*edit)(RelativePoseAccelerationConstraint&);
    SolverStatus status;
    std::string message;
  };
  // Cases that break more than one rule fix the order of the checks: two equal unknown names are
  // reported as not distinct, so that comparison comes before the lookup in the model. The last
  // case relies on a default policy having vectors of size 3, where a relative pose needs 6.
  const Case cases[] = {
      {"empty id", [](RelativePoseAccelerationConstraint& c) { c.source_id.clear(); },
       SolverStatus::INVALID_INPUT, "relative pose constraint source_id must not be empty"},
      {"empty frame", [](RelativePoseAccelerationConstraint& c) { c.definition.frame_b.clear(); },
       SolverStatus::INVALID_INPUT, r + " frame_a and frame_b must not be empty"},
      {"same unknown frame twice",
       [](RelativePoseAccelerationConstraint& c) { c.definition.frame_a = c.definition.frame_b = "nope"; },
       SolverStatus::INVALID_INPUT, r + " frame_a and frame_b must be distinct"},
      {"unknown frame", [](RelativePoseAccelerationConstraint& c) { c.definition.frame_a = "nope"; },
       SolverStatus::INVALID_INPUT, r + " frame_a and frame_b must identify robot frames"},
      {"NaN bound",
       [](RelativePoseAccelerationConstraint& c) {
         // One bad entry among the rotation bounds is enough; the remaining entries stay finite
         // and correctly ordered.
         c.definition.upper_bounds[3] = std::numeric_limits<double>::quiet_NaN();
       },
       SolverStatus::NON_FINITE_INPUT, r + " bounds must contain only finite values"},
      {"swapped bounds",
       [](RelativePoseAccelerationConstraint& c) {
         // The band of 0.1 on each side turns into lower bounds 0.2 above the upper ones on all
         // six axes.
         std::swap(c.definition.lower_bounds, c.definition.upper_bounds);
       },
       SolverStatus::INVALID_INPUT, r + " lower bounds exceed upper bounds"},
      {"3-vector policy",
       [](RelativePoseAccelerationConstraint& c) { c.policy = GeometricConstraintAccelerationPolicy(); },
       SolverStatus::SHAPE_MISMATCH,
       "relative pose constraint 'hands' geometric policy vectors must all have size 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelativePoseAccelerationConstraint constraint = relative(dual, 0.1, 0.1);
    c.edit(constraint);
    const auto out = prepare_relative_pose_constraint(constraint, *dual.robot, kDt, -dual.box, dual.box);
    EXPECT_EQ(out.status, code(c.status));
    EXPECT_EQ(out.message, c.message);
    // Callers may test the optional alone: a failed preparation leaves it empty.
    EXPECT_FALSE(out.prepared.has_value());
  }
  // Equal bounds on an axis are allowed.
  RelativePoseAccelerationConstraint pinned = relative(dual, 0.1, 0.1);
  pinned.definition.lower_bounds[2] = pinned.definition.upper_bounds[2] = dual.coordinate(dual.q)[2];
  pinned.policy.rate_limits[2] = 50.0;  // the pinned axis is moving; let it brake
  // The axis gets no row, so this call shows that equal bounds pass the validation, and not that a
  // moving coordinate can be held at a single value.
  pinned.definition.axis_mask[2] = 0.0;
  EXPECT_EQ(prepare_relative_pose_constraint(pinned, *dual.robot, kDt, -dual.box, dual.box).status, 0);
}

TEST(RelativePose, RowsMatchFiniteDifferencesOnBothRoads) {
  DualState dual;
  const Eigen::VectorXd ddq = Eigen::VectorXd::LinSpaced(dual.robot->nv(), 1.5, -0.8);
  // Differentiates the true coordinate numerically along the path; the first result is compared
  // with the rates and the second with the accelerations. It depends on the coordinate function
  // alone and not on the analytic rows.
  const auto truth = test::path_differences(*dual.robot, dual.q, dual.dq, ddq,
                                            [&](const Eigen::VectorXd& q) { return dual.coordinate(q); });
  for (const bool rotational : {false, true}) {
    SCOPED_TRACE(rotational ? "full road" : "translation road");
    RelativePoseAccelerationConstraint c = relative(dual, 0.5, 0.5);
    // Turning off the three rotation axes selects the road without angular terms; the prepared
    // flag and the support mask below confirm which road was taken.
    if (!rotational) c.definition.axis_mask << 1, 1, 1, 0, 0, 0;
    const auto out = prepare_relative_pose_constraint(c, *dual.robot, kDt, -dual.box, dual.box);
    ASSERT_EQ(out.status, 0) << out.message;
    EXPECT_EQ(out.prepared->angular_axes_active, rotational);
    // With rotation active the mask counts the 7 joints of each arm, without it the mask is all
    // zero.
    EXPECT_EQ(out.prepared->angular_path_support_mask.sum(), rotational ? 14.0 : 0.0);
    const PreparedLinearizedStateBox& box = out.prepared->scalar_constraint.state_box;
    // A row stands for the coordinate's second derivative as coefficients * ddq + bias. Evaluating
    // it at the ddq of the path tests the Jacobian and the drift together.
    const Eigen::VectorXd rows = box.constraint.coefficient_matrix * ddq + box.constraint.affine_bias;
    const std::vector<int>& axes = out.prepared->scalar_constraint.specification.active_axes;
    for (std::size_t i = 0; i < axes.size(); ++i) {
      SCOPED_TRACE(axes[i]);
      // Two indices are at work: i counts the rows, axes[i] names the coordinate behind a row. The
      // value is computed directly and must agree to 1e-12, while rate and acceleration are held
      // to 1e-6 because the reference is a finite difference.
      EXPECT_TRUE(test::near_relative(box.input_rows[i].value, dual.coordinate(dual.q)[axes[i]], 1e-12));
      EXPECT_TRUE(test::near_relative(box.input_rows[i].rate, truth.first[axes[i]], 1e-6));
      EXPECT_TRUE(test::near_relative(rows[i], truth.second[axes[i]], 1e-6));
    }
  }
}

TEST(RelativePose, AcceptanceReportsEveryFailureAsAStatus) {
  DualState dual;
  const auto out = prepare_relative_pose_constraint(relative(dual, 0.1, 0.1), *dual.robot, kDt,
                                                    -dual.box, dual.box);
  ASSERT_EQ(out.status, 0) << out.message;
  const Eigen::VectorXd ddq = Eigen::VectorXd::Zero(dual.robot->nv());
  const ScalarGeometricConstraintResult accepted = validate_relative_pose_constraint_acceptance(
      *out.prepared, *dual.robot, dual.q, dual.dq, ddq, kDt, -dual.box, dual.box);
  EXPECT_EQ(accepted.status, 0) << accepted.message;
  // The model's own state is untouched by the acceptance.
  EXPECT_EQ(dual.robot->get_current_configuration(), dual.q);

  // A configuration of the wrong length makes the path integration throw. The acceptance turns the
  // exception into a status, so callers need no try block.
  const ScalarGeometricConstraintResult thrown = validate_relative_pose_constraint_acceptance(
      *out.prepared, *dual.robot, Eigen::VectorXd::Zero(2), dual.dq, ddq, kDt, -dual.box, dual.box);
  EXPECT_EQ(thrown.status, code(SolverStatus::NUMERICAL_ERROR));
  // Only the start of the message is compared, since the text of the caught exception follows it.
  // Searching backwards from position 0 finds a match only at the very beginning.
  EXPECT_EQ(thrown.message.rfind("accepted relative pose constraint 'hands' nonlinear path integration failed: ", 0),
            0u)
      << thrown.message;
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(dual.robot->nv());
  // Zero joint accelerations lie within a box of zero width, so ddq itself is no reason to refuse.
  // What is missing is the means to brake at the end of the step, as the message shows. The shared
  // support check returns INFEASIBLE when called directly, whereas here the status is
  // NUMERICAL_ERROR.
  const ScalarGeometricConstraintResult unsupported = validate_relative_pose_constraint_acceptance(
      *out.prepared, *dual.robot, dual.q, dual.dq, ddq, kDt, zero, zero);
  EXPECT_EQ(unsupported.status, code(SolverStatus::NUMERICAL_ERROR));
  EXPECT_NE(unsupported.message.find("predicted next-state axis"), std::string::npos)
      << unsupported.message;
}

}  // namespace
}  // namespace soravel::detail
