// Caller linear velocity rows, tight point and tight frame pose rows and relative pose rows of the
// velocity solve: refusals, row layout and bounds, and rows checked against finite differences of
// the constrained coordinates on the bundled arm.
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Cholesky>

#include "kinematics/solver_test_support.hpp"
#include "soravel/rigid_body/lie.hpp"
#include "support/eigen_literals.hpp"

namespace soravel::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;

// Minimum-norm dq with J dq = target, for J of full row rank.
Eigen::VectorXd min_norm_solve(const Eigen::MatrixXd& J, const Eigen::VectorXd& target) {
  // The result has the form J^T y, so it has no part in the null space of J. J J^T can only be
  // inverted if the rows of J are independent, and then J times the result gives the target
  // exactly.
  return J.transpose() * (J * J.transpose()).ldlt().solve(target);
}

// A bent pose away from singularities. The tests that call min_norm_solve need Jacobian rows of
// full rank here.
Eigen::VectorXd arm_configuration() { return vec({0.3, -0.7, 0.5, 1.1, -0.4, 0.8, 0.2}); }

// The solver shares the robot with the fixture, so each kinematics update made on the robot is
// what the solver's next row computation sees. The rows are therefore valid only for the
// configuration that was set last.
class PoseConstraints : public ::testing::Test {
 protected:
  PoseConstraints() : robot(make_arm()), solver(robot) { set_q(arm_configuration()); }

  // Keeps the configuration as well as applying it, because rate() steps away from q0 and has to
  // find its way back.
  void set_q(const Eigen::VectorXd& q) {
    q0 = q;
    robot->update_kinematics(q0);
  }

  // Central difference of f along dq at q0; restores the kinematics at q0.
  Eigen::VectorXd rate(const std::function<Eigen::VectorXd()>& f, const Eigen::VectorXd& dq) {
    // With this step the truncation error is of order 1e-12 and the rounding error about 1e-10,
    // both well below the tolerances used on the result. Adding h * dq directly is valid because
    // each arm joint has one configuration entry per velocity.
    const double h = 1e-6;
    robot->update_kinematics(q0 + h * dq);
    const Eigen::VectorXd plus = f();
    robot->update_kinematics(q0 - h * dq);
    const Eigen::VectorXd minus = f();
    // Without this the rows computed after a call to rate() would belong to the configuration
    // shifted by -h * dq.
    robot->update_kinematics(q0);
    return (plus - minus) / (2.0 * h);
  }

  // The robot must be declared before the solver: members are initialised in this order, and the
  // solver is built from it.
  std::shared_ptr<RobotModel> robot;
  KinematicsSolver solver;
  Eigen::VectorXd q0;
};

void expect_rate(const Eigen::VectorXd& rows_times_dq, const Eigen::VectorXd& truth) {
  // The bound is absolute for small rates and relative for large ones, so one tolerance serves
  // both metres and radians per second.
  EXPECT_LE((rows_times_dq - truth).norm(), 1e-7 * (1.0 + truth.norm()))
      << rows_times_dq.transpose() << "\n" << truth.transpose();
}

// Some generic joint velocities.
std::vector<Eigen::VectorXd> probe_velocities() {
  // Two single joints isolate one column each, and the mixed velocity catches errors that would
  // cancel or vanish in a single column.
  return {vec({1, 0, 0, 0, 0, 0, 0}), vec({0, 0, 0, 1, 0, 0, 0}),
          vec({0.3, -0.8, 0.5, 0.2, -0.6, 0.9, -0.4})};
}

// ---------------------------------------------------------------------------------------------
// Linear velocity rows
// ---------------------------------------------------------------------------------------------

TEST_F(PoseConstraints, LinearVelocityRefusalsKeepStoredRows) {
  const Eigen::MatrixXd stored_C = Eigen::MatrixXd::Ones(1, 7);
  // A valid row is stored first, so that a refused call which cleared or overwrote it would be
  // noticed.
  solver.set_linear_velocity_constraints(stored_C, vec({-1}), vec({1}));
  struct Case {
    const char* label;
    Eigen::MatrixXd C;
    Eigen::VectorXd lower, upper;
    std::string message;
  };
  Eigen::MatrixXd nan_C = Eigen::MatrixXd::Zero(2, 7);
  // The NaN is in the second row, so a check of the first row only would miss it.
  nan_C(1, 4) = kNaN;
  // Each case has one defect and passes the checks on the others. In the second, the lower bounds
  // fit the two rows and only the upper ones do not. In the last, row 0 is in order and the
  // message has to name row 1, where 2 > 1.
  const std::vector<Case> cases = {
      {"columns", Eigen::MatrixXd::Zero(1, 8), vec({0}), vec({1}),
       "linear constraint matrix C must have 7 columns (nv); got 8"},
      {"bound sizes", Eigen::MatrixXd::Zero(2, 7), vec({0, 0}), vec({1, 1, 1}),
       "linear constraint bounds must match C rows; got C.rows=2, lower.size=2, upper.size=3"},
      {"NaN in C", nan_C, vec({0, 0}), vec({1, 1}),
       "linear constraints require finite C/lower_bounds/upper_bounds"},
      {"infinite bound", Eigen::MatrixXd::Zero(2, 7), vec({-kInf, 0}), vec({1, 1}),
       "linear constraints require finite C/lower_bounds/upper_bounds"},
      {"crossed", Eigen::MatrixXd::Zero(2, 7), vec({0, 2}), vec({1, 1}),
       "linear constraint lower_bounds[1] > upper_bounds[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_throw_message<std::invalid_argument>(
        [&] { solver.set_linear_velocity_constraints(c.C, c.lower, c.upper); }, c.message);
    expect_throw_message<std::invalid_argument>(
        [&] { solver.append_linear_velocity_constraints(c.C, c.lower, c.upper); }, c.message);
    std::string message;
    // The free function reports the same text without throwing. The message pointer is optional,
    // so a null one must be accepted on the failing path too.
    EXPECT_FALSE(validate_linear_velocity_constraints(c.C, c.lower, c.upper, 7, &message));
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(validate_linear_velocity_constraints(c.C, c.lower, c.upper, 7, nullptr));
    EXPECT_EQ(solver.get_linear_velocity_constraint_rows(), 1);
    EXPECT_EQ(Access::linear_velocity_constraint(solver)->C, stored_C);
  }
  // An equality row is valid.
  EXPECT_TRUE(validate_linear_velocity_constraints(stored_C, vec({0.5}), vec({0.5}), 7, nullptr));
}

TEST_F(PoseConstraints, LinearVelocitySetAppendClear) {
  EXPECT_EQ(solver.get_linear_velocity_constraint_rows(), 0);
  EXPECT_FALSE(solver.compute_linear_velocity_constraints());

  // Random coefficients make the rows distinct, so a swapped or repeated block would not compare
  // equal.
  const Eigen::MatrixXd C_set = Eigen::MatrixXd::Random(2, 7);
  const Eigen::MatrixXd C_more = Eigen::MatrixXd::Random(3, 7);
  solver.set_linear_velocity_constraints(C_set, vec({-1, -2}), vec({1, 2}));
  // Append keeps the stored rows first and adds the new ones below, bounds included, which the
  // order of the numbers 1 to 5 shows.
  solver.append_linear_velocity_constraints(C_more, vec({-3, -4, -5}), vec({3, 4, 5}));
  EXPECT_EQ(solver.get_linear_velocity_constraint_rows(), 5);
  const auto block = solver.compute_linear_velocity_constraints();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->C.topRows(2), C_set);
  EXPECT_EQ(block->C.bottomRows(3), C_more);
  EXPECT_EQ(block->lower, vec({-1, -2, -3, -4, -5}));
  EXPECT_EQ(block->upper, vec({1, 2, 3, 4, 5}));
  EXPECT_EQ(block->row_tags, std::vector<int>(5, 0));

  // Zero rows are stored but yield no block; appending to them, or to nothing, is a set.
  solver.set_linear_velocity_constraints(Eigen::MatrixXd(0, 7), Eigen::VectorXd(),
                                         Eigen::VectorXd());
  // An empty set is stored, so has_value() alone does not tell whether there are rows to enforce.
  // The row count and the missing block do.
  EXPECT_TRUE(Access::linear_velocity_constraint(solver).has_value());
  EXPECT_EQ(solver.get_linear_velocity_constraint_rows(), 0);
  EXPECT_FALSE(solver.compute_linear_velocity_constraints());
  solver.append_linear_velocity_constraints(C_more, vec({-3, -4, -5}), vec({3, 4, 5}));
  // Equality with C_more alone proves that nothing was put in front of it.
  EXPECT_EQ(Access::linear_velocity_constraint(solver)->C, C_more);
  solver.clear_linear_velocity_constraints();
  EXPECT_FALSE(Access::linear_velocity_constraint(solver).has_value());
  solver.clear_linear_velocity_constraints();
  solver.append_linear_velocity_constraints(C_set, vec({-1, -2}), vec({1, 2}));
  EXPECT_EQ(Access::linear_velocity_constraint(solver)->C, C_set);
  // A disabled store counts no rows and is replaced by the next append.
  Access::linear_velocity_constraint(solver)->enabled = false;
  EXPECT_EQ(solver.get_linear_velocity_constraint_rows(), 0);
  EXPECT_FALSE(solver.compute_linear_velocity_constraints());
  solver.append_linear_velocity_constraints(C_more, vec({-3, -4, -5}), vec({3, 4, 5}));
  // The count is 3 and not 5: the two disabled rows are dropped, not revived by the append.
  EXPECT_EQ(solver.get_linear_velocity_constraint_rows(), 3);
}

// ---------------------------------------------------------------------------------------------
// Tight point and tight frame pose rows
// ---------------------------------------------------------------------------------------------

TEST_F(PoseConstraints, TightRefusals) {
  // All selected axes, so that a refused call cannot be explained by an empty mask.
  const Eigen::Vector3d ones = Eigen::Vector3d::Ones();
  const Eigen::Vector3d p = robot->get_frame_pose("tool").translation();
  const Eigen::Matrix4d T = robot->get_frame_pose("tool").toHomogeneousMatrix();
  Eigen::Matrix4d T_nan = T;
  T_nan(1, 3) = kNaN;
  Eigen::Matrix4d T_odd_bottom = T;
  T_odd_bottom(3, 0) = kNaN;  // the bottom row is ignored
  struct Case {
    const char* label;
    std::function<void()> add;
    std::string message;
  };
  // The two cases named "frame first" also pass a NaN target and zero epsilons, yet expect the
  // message about the frame. They fix the order of the checks: the frame is looked up before the
  // numbers are examined.
  const std::vector<Case> cases = {
      {"point frame first", [&] { solver.add_tight_point_constraint("nope", Eigen::Vector3d::Constant(kNaN), 0.0, ones); },
       "unknown frame for tight point constraint: nope"},
      {"point target", [&] { solver.add_tight_point_constraint("tool", Eigen::Vector3d(0, kInf, 0), 1e-3, ones); },
       "tight point constraint target must be finite"},
      {"point epsilon 0", [&] { solver.add_tight_point_constraint("tool", p, 0.0, ones); },
       "tight point constraint position_epsilon must be finite and > 0"},
      {"point epsilon NaN", [&] { solver.add_tight_point_constraint("tool", p, kNaN, ones); },
       "tight point constraint position_epsilon must be finite and > 0"},
      {"point mask", [&] { solver.add_tight_point_constraint("tool", p, 1e-3, Eigen::Vector3d(1, kNaN, 1)); },
       "tight point constraint axis_mask must be finite"},
      {"pose frame first", [&] { solver.add_tight_frame_pose_constraint("nope", T_nan, 0.0, 0.0, vec({1})); },
       "unknown frame for tight pose constraint: nope"},
      {"pose position epsilon", [&] { solver.add_tight_frame_pose_constraint("tool", T, -1.0, 1e-3); },
       "tight pose constraint epsilons must be finite and > 0"},
      {"pose orientation epsilon", [&] { solver.add_tight_frame_pose_constraint("tool", T, 1e-3, kInf); },
       "tight pose constraint epsilons must be finite and > 0"},
      {"pose mask of 5", [&] { solver.add_tight_frame_pose_constraint("tool", T, 1e-3, 1e-3, vec({1, 1, 1, 1, 1})); },
       "tight pose constraint axis_mask must be empty or finite 6D"},
      {"pose mask NaN", [&] { solver.add_tight_frame_pose_constraint("tool", T, 1e-3, 1e-3, vec({1, 1, 1, 1, 1, kNaN})); },
       "tight pose constraint axis_mask must be empty or finite 6D"},
      {"pose target", [&] { solver.add_tight_frame_pose_constraint("tool", T_nan, 1e-3, 1e-3); },
       "tight pose constraint target_pose must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_throw_message<std::invalid_argument>(c.add, c.message);
  }
  // A refused call must leave no partly filled entry behind, since a stored one would take part in
  // later row computations.
  EXPECT_TRUE(Access::tight_point_constraints(solver).empty());
  EXPECT_TRUE(Access::tight_frame_pose_constraints(solver).empty());
  solver.add_tight_frame_pose_constraint("tool", T_odd_bottom, 1e-3, 1e-3);
  ASSERT_EQ(Access::tight_frame_pose_constraints(solver).size(), 1u);
  // A mask that was left out is stored as six ones and not as an empty vector.
  EXPECT_EQ(Access::tight_frame_pose_constraints(solver)[0].axis_mask, Eigen::VectorXd::Ones(6));
}

TEST_F(PoseConstraints, TightPointRowsHoldThePoint) {
  const Eigen::Vector3d p = robot->get_frame_pose("tool").translation();
  const double eps = 1e-5;
  // This constraint selects x and z and gives two rows. The next one selects nothing and gives
  // none, so rows 0 and 1 belong to this one and row 2 to the third.
  solver.add_tight_point_constraint("tool", p, eps, Eigen::Vector3d(1, 0, 1));
  solver.add_tight_point_constraint("link5", Eigen::Vector3d::Zero(), eps, Eigen::Vector3d::Zero());
  // 0.5 does not select; the target lies 1e-3 beyond the box on y.
  solver.add_tight_point_constraint("tool", p - Eigen::Vector3d(0, eps + 1e-3, 0), eps,
                                    Eigen::Vector3d(0.5, 1, 0));
  const auto block = solver.compute_tight_point_constraints();
  ASSERT_TRUE(block);
  ASSERT_EQ(block->C.rows(), 3);
  // A tag of 1 marks a row whose coordinate is outside its box now. Only the third constraint
  // starts there.
  EXPECT_EQ(block->row_tags, (std::vector<int>{0, 0, 1}));
  EXPECT_FALSE(solver.compute_tight_frame_pose_constraints());

  // Each row is the rate of its world axis of the frame's origin.
  const auto origin = [&] { return Eigen::VectorXd(robot->get_frame_pose("tool").translation()); };
  // World axis of each row: constraints in the order they were added, and within one constraint
  // the selected axes in x, y, z order.
  const int axes[] = {0, 2, 1};
  for (const Eigen::VectorXd& dq : probe_velocities()) {
    const Eigen::VectorXd truth = rate(origin, dq);
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(block->C.row(r).dot(dq), truth[axes[r]], 1e-8);
  }

  // On target: a symmetric interval that a velocity keeping the frame still satisfies and one
  // pushing the frame along the axis at 0.1 m/s violates.
  EXPECT_DOUBLE_EQ(block->lower[0], -block->upper[0]);
  EXPECT_GT(block->upper[0], 0.0);
  const Eigen::MatrixXd J_lin = robot->get_frame_jacobian("tool").topRows(3);
  const Eigen::VectorXd any = probe_velocities().back();
  // Removes from the generic velocity the part that moves the tool's origin. What is left
  // satisfies J_lin * still = 0 but still turns the joints.
  const Eigen::VectorXd still = any - min_norm_solve(J_lin, J_lin * any);
  // Guards the check below, which a zero velocity would pass without proving anything.
  ASSERT_GT(still.norm(), 0.1);
  // Moves the origin along world x at 0.1 and not along y or z, so row 0 evaluates to 0.1.
  const Eigen::VectorXd push = min_norm_solve(J_lin, Eigen::Vector3d(0.1, 0, 0));
  for (int r = 0; r < 2; ++r) {
    EXPECT_NEAR(block->C.row(r).dot(still), 0.0, 1e-12);
    EXPECT_LE(block->lower[r], 0.0);
    EXPECT_GE(block->upper[r], 0.0);
  }
  EXPECT_GT(block->C.row(0).dot(push), block->upper[0]);
  // Outside the box the row demands motion back toward it.
  EXPECT_LT(block->upper[2], 0.0);
  // The tool is 1e-3 above its box on y, so the whole interval is negative. It must still be in
  // order, or the solve would be given a row that no velocity can meet.
  EXPECT_LE(block->lower[2], block->upper[2]);

  // All-zero masks give no block; clearing the points leaves the frame poses.
  solver.add_tight_frame_pose_constraint("tool", Eigen::Matrix4d::Identity(), 1e-3, 1e-3);
  // The two kinds of tight constraint are kept in separate lists, so clearing one must not touch
  // the other.
  solver.clear_tight_point_constraints();
  EXPECT_FALSE(solver.compute_tight_point_constraints());
  EXPECT_TRUE(solver.compute_tight_frame_pose_constraints());
  // Neither 0.5 nor a negative entry selects an axis, so this constraint is stored but gives no
  // rows.
  solver.add_tight_point_constraint("tool", p, eps, Eigen::Vector3d(0.5, 0, -1));
  EXPECT_FALSE(solver.compute_tight_point_constraints());
}

TEST_F(PoseConstraints, TightFramePoseRowsAreThePoseErrorRates) {
  const SE3 T = robot->get_frame_pose("link6");
  // Targets with a rotation far from the world axes: the rotation error lives in the target's
  // axes, and an error of 0.3 rad makes the logarithm's derivative matter.
  const Eigen::Matrix3d offset = rigid_body::exp3(Eigen::Vector3d(0.1, -0.25, 0.12));
  // With this target, target^T * R reduces to the offset itself, so the rotation error starts at
  // (0.1, -0.25, 0.12), a vector of length 0.295.
  const Eigen::Matrix3d target_rotation = T.rotation() * offset.transpose();
  Eigen::Matrix4d target = Eigen::Matrix4d::Identity();
  target.topLeftCorner<3, 3>() = target_rotation;
  target.topRightCorner<3, 1>() = T.translation() + Eigen::Vector3d(0.01, -0.02, 0.005);
  solver.add_tight_frame_pose_constraint("link6", target, 1e-3, 1e-3);
  const auto block = solver.compute_tight_frame_pose_constraints();
  ASSERT_TRUE(block);
  ASSERT_EQ(block->C.rows(), 6);
  // Each of the six errors is larger than the epsilon of 1e-3, the smallest being 0.005 on z, so
  // each row is tagged.
  EXPECT_EQ(block->row_tags, std::vector<int>(6, 1));

  // The same error computed without the solver: position as current minus target in world axes,
  // rotation as the logarithm of target^T * current.
  const auto error = [&] {
    const SE3 M = robot->get_frame_pose("link6");
    Eigen::VectorXd e(6);
    e.head<3>() = M.translation() - target.topRightCorner<3, 1>();
    e.tail<3>() = rigid_body::log3(target_rotation.transpose() * M.rotation());
    return e;
  };
  // rate() moves the robot and puts it back, so the error read after this loop is again the one at
  // q0.
  for (const Eigen::VectorXd& dq : probe_velocities())
    expect_rate(block->C * dq, rate(error, dq));
  // Every row pushes its error back toward the box.
  const Eigen::VectorXd e = error();
  // The error is (-0.01, 0.02, -0.005, 0.1, -0.25, 0.12), so both branches are taken: rows 1, 3
  // and 5 must have a negative upper bound, rows 0, 2 and 4 a positive lower one.
  for (int r = 0; r < 6; ++r) {
    SCOPED_TRACE(r);
    if (e[r] > 0) EXPECT_LT(block->upper[r], 0.0);
    else EXPECT_GT(block->lower[r], 0.0);
  }

  // On target with a selection of axes: symmetric intervals, no tags, rows in mask order.
  solver.clear_tight_frame_pose_constraints();
  // Selects world y and the target's y and z rotation axes. The entry 0.7 counts as selected, so a
  // mask value need not be exactly 1.
  solver.add_tight_frame_pose_constraint("link6", T.toHomogeneousMatrix(), 1e-5, 1e-5,
                                         vec({0, 1, 0, 0, 0.7, 1}));
  const auto on_target = solver.compute_tight_frame_pose_constraints();
  ASSERT_TRUE(on_target);
  ASSERT_EQ(on_target->C.rows(), 3);
  EXPECT_EQ(on_target->row_tags, std::vector<int>(3, 0));
  const Eigen::MatrixXd J = robot->get_frame_jacobian("link6");
  const Eigen::Matrix3d R = T.rotation();
  // Position rows are plain rows of the frame Jacobian, here the one for y.
  EXPECT_TRUE(on_target->C.row(0).isApprox(J.row(1), 1e-12));
  // Rotation rows are the angular Jacobian turned into the target's axes. At zero error the
  // derivative of the logarithm is the identity, so no other factor appears. The last two rows of
  // the product are y and z, as the mask selects.
  EXPECT_TRUE(on_target->C.bottomRows(2).isApprox((R.transpose() * J.bottomRows(3)).bottomRows(2), 1e-9));
  for (int r = 0; r < 3; ++r) {
    EXPECT_DOUBLE_EQ(on_target->lower[r], -on_target->upper[r]);
    EXPECT_GT(on_target->upper[r], 0.0);
  }
}

// ---------------------------------------------------------------------------------------------
// Relative pose rows
// ---------------------------------------------------------------------------------------------

TEST_F(PoseConstraints, RelativePoseRefusalsKeepTheConfiguration) {
  const Eigen::VectorXd lo = Eigen::VectorXd::Constant(6, -1), hi = Eigen::VectorXd::Constant(6, 1);
  // A valid constraint without a mask is the state that each refusal below has to preserve.
  solver.configure_relative_pose_constraint("link2", "tool", lo, hi);
  struct Case {
    const char* label;
    Eigen::VectorXd lower, upper, mask;
    std::string message;
  };
  // The bound sizes, the mask size and NaN are refused. Infinite bounds are not in this list,
  // because an axis may be left open on one side.
  const std::vector<Case> cases = {
      {"lower of 5", Eigen::VectorXd::Zero(5), hi, Eigen::VectorXd(),
       "lower_bounds and upper_bounds must be 6D (pos xyz + ori xyz)"},
      {"upper of 7", lo, Eigen::VectorXd::Zero(7), Eigen::VectorXd(),
       "lower_bounds and upper_bounds must be 6D (pos xyz + ori xyz)"},
      {"mask of 3", lo, hi, Eigen::VectorXd::Ones(3), "axis_mask must be empty or 6D"},
      {"NaN bound", lo, vec({1, 1, 1, kNaN, 1, 1}), Eigen::VectorXd(),
       "lower_bounds and upper_bounds must not contain NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_throw_message<std::invalid_argument>(
        [&] { solver.configure_relative_pose_constraint("link3", "link7", c.lower, c.upper, c.mask); },
        c.message);
    // The refused calls name link3 and link7. Finding link2 and the full mask afterwards shows
    // that nothing was stored before the checks had passed.
    const auto& stored = Access::relative_pose_constraint(solver);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->frame_a, "link2");
    EXPECT_EQ(stored->axis_mask, Eigen::VectorXd::Ones(6));
  }
  // Unknown frames are refused when set, so no later solve can throw over them.
  const struct {
    const char* a;
    const char* b;
    const char* message;
  } frames[] = {{"nope", "tool", "relative pose frame 'nope' not found in robot model"},
                {"link3", "gone", "relative pose frame 'gone' not found in robot model"}};
  // In the second case the first frame exists and only the other is unknown. Both must be looked
  // up before either is stored, or frame_a would now be link3.
  for (const auto& f : frames) {
    expect_throw_message<std::invalid_argument>(
        [&] { solver.configure_relative_pose_constraint(f.a, f.b, lo, hi); }, f.message);
    EXPECT_EQ(Access::relative_pose_constraint(solver)->frame_a, "link2");
  }
  // A full solve with the constraint that was kept must not report a missing frame.
  EXPECT_EQ(solver.solve_velocity(robot->neutral_configuration()).status_message.find("not found"),
            std::string::npos);
}

TEST_F(PoseConstraints, RelativePoseRowsAreTheRelativePoseRates) {
  // Pose of the tool seen from link1, as translation in link1's axes followed by the rotation
  // vector. Both frames may move, so the rows have to account for the motion of each.
  const auto relative = [&] {
    const SE3 T_rel = robot->get_frame_pose("link1").inverse() * robot->get_frame_pose("tool");
    Eigen::VectorXd x(6);
    x << T_rel.translation(), rigid_body::log3(T_rel.rotation());
    return x;
  };
  const Eigen::VectorXd x = relative();
  // At more than 1 rad the derivative of the logarithm is far from the identity, so rows that used
  // the bare relative angular velocity would fail the rate check.
  ASSERT_GT(x.tail<3>().norm(), 1.0);  // a large relative rotation
  // The margins differ between the two sides, 0.1 below and 0.3 above on x, so swapped bounds or a
  // wrong sign would be seen. The last axis has no upper limit.
  const Eigen::VectorXd lower = x - vec({0.1, 0.2, 0.3, 0.1, 0.2, 0.3});
  const Eigen::VectorXd upper = x + vec({0.3, 0.2, 0.1, 0.3, 0.2, kInf});
  solver.dt(0.01);
  solver.configure_relative_pose_constraint("link1", "tool", lower, upper);
  const auto block = solver.compute_relative_pose_constraint();
  ASSERT_TRUE(block);
  ASSERT_EQ(block->C.rows(), 6);
  for (const Eigen::VectorXd& dq : probe_velocities())
    expect_rate(block->C * dq, rate(relative, dq));
  // A velocity bound is the remaining margin divided by the time step. On x the lower one is -0.1
  // / 0.01 = -10 and the upper one 0.3 / 0.01 = 30.
  EXPECT_TRUE(block->lower.isApprox(-(x - lower) / 0.01, 1e-9));
  EXPECT_TRUE(block->upper.head<5>().isApprox((upper - x).head<5>() / 0.01, 1e-9));
  // The infinite limit must reach the solve as a finite number, so this row is compared apart from
  // the five above.
  EXPECT_EQ(block->upper[5], kFiniteBackendBound);
  EXPECT_EQ(block->row_tags, std::vector<int>(6, 0));
  EXPECT_EQ(solver.relative_pose_bound_violation(), 0.0);

  // Standing still satisfies every row; a velocity that would cross the upper x bound within the
  // period violates it.
  const Eigen::VectorXd across = min_norm_solve(block->C, vec({0.5 / 0.01, 0, 0, 0, 0, 0}));
  EXPECT_GT(block->C.row(0).dot(across), block->upper[0]);
  EXPECT_TRUE((block->lower.array() <= 0.0).all() && (block->upper.array() >= 0.0).all());
}

TEST_F(PoseConstraints, RelativePoseOutsideItsBoundsAndEdgeCases) {
  const SE3 T_rel = robot->get_frame_pose("link2").inverse() * robot->get_frame_pose("tool");
  const double px = T_rel.translation().x();
  const Eigen::VectorXd x_only = vec({1, 0, 0, 0, 0, 0});
  // The other five axes have wide limits and are masked out, so only the x limits set below can
  // produce a row.
  Eigen::VectorXd lower = Eigen::VectorXd::Constant(6, -5), upper = Eigen::VectorXd::Constant(6, 5);
  lower[0] = px - 0.5;
  upper[0] = px - 0.02;
  solver.dt(0.01);
  solver.configure_relative_pose_constraint("link2", "tool", lower, upper, x_only);
  auto block = solver.compute_relative_pose_constraint();
  ASSERT_TRUE(block);
  ASSERT_EQ(block->C.rows(), 1);
  // The x coordinate is 0.02 above its limit, and the plain margin would give -0.02 / 0.01 = -2.
  // The bound is held at 0 instead: the frames may stand still or move back, but not further out.
  // This differs from the tight rows, which demand a return.
  EXPECT_EQ(block->upper[0], 0.0);
  // The lower side keeps its full margin, (px - 0.5 - px) / 0.01 = -50, so moving back in is
  // allowed at once.
  EXPECT_NEAR(block->lower[0], -0.5 / 0.01, 1e-9);
  EXPECT_EQ(block->row_tags, std::vector<int>{1});
  // The violation is given in the units of the pose, not divided by the time step.
  EXPECT_NEAR(solver.relative_pose_bound_violation(), 0.02, 1e-12);

  // A time step below 1e-6 scales the rows by 1e6 (a zero one is refused when set).
  solver.dt(1e-9);
  // Dividing by 1e-9 would give -5e8. The step is held at 1e-6 from below, so the result is -5e5.
  // The block is computed anew and picks up the changed time step.
  block = solver.compute_relative_pose_constraint();
  EXPECT_NEAR(block->lower[0], -0.5 * 1e6, 1e-3);

  // No axis selected, or nothing configured: no rows and no violation.
  solver.configure_relative_pose_constraint("link2", "tool", lower, upper, Eigen::VectorXd::Zero(6));
  // A constraint with an empty selection is accepted and stored, but counts as absent for both
  // queries, although x is still outside its limits.
  EXPECT_FALSE(solver.compute_relative_pose_constraint());
  EXPECT_EQ(solver.relative_pose_bound_violation(), 0.0);
  solver.configure_relative_pose_constraint("link2", "tool", lower, upper, x_only);
  // The constraint is set with a violated axis just before, so the zero below comes from the
  // clearing and not from a satisfied bound.
  solver.clear_relative_pose_constraint();
  EXPECT_FALSE(solver.compute_relative_pose_constraint());
  EXPECT_EQ(solver.relative_pose_bound_violation(), 0.0);
}

TEST_F(PoseConstraints, RelativeRotationVectorAtTinyAnglesAndHalfTurns) {
  // link5 turns about link2's z axis by joint3 + joint5 while joint4 is 0.
  solver.dt(0.01);
  const Eigen::VectorXd rz_only = vec({0, 0, 0, 0, 0, 1});
  // Limits of 3 rad lie just inside a half turn, so a rotation of pi is outside by about 0.14 on
  // either side.
  const Eigen::VectorXd wide_lower = Eigen::VectorXd::Constant(6, -3.0);
  const Eigen::VectorXd wide_upper = Eigen::VectorXd::Constant(6, 3.0);

  // 1e-7 rad: the first-order vector; read back through the upper bound (3 - x) / dt.
  set_q(vec({0.3, -0.7, 0.4, 0.0, -0.4 + 1e-7, 0.8, 0.2}));
  // The two joints add up to 0.4 + (-0.4 + 1e-7) = 1e-7, which is the whole rotation about z.
  solver.configure_relative_pose_constraint("link2", "link5", wide_lower, wide_upper, rz_only);
  auto block = solver.compute_relative_pose_constraint();
  ASSERT_TRUE(block);
  // Solves the bound (3 - x) / dt for x. The tolerance is far below 1e-7, so an angle rounded to
  // zero would not pass.
  EXPECT_NEAR(3.0 - block->upper[0] * 0.01, 1e-7, 1e-12);

  // A half turn: |rz| = pi lies outside [-3, 3] whichever sign comes back.
  set_q(vec({0.3, -0.7, 1.6, 0.0, kPi - 1.6, 0.8, 0.2}));
  // The constraint is still the one from above. The new configuration makes the joints add up to
  // 1.6 + (pi - 1.6) = pi, and the block must follow it.
  block = solver.compute_relative_pose_constraint();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->row_tags, std::vector<int>{1});
  // At a half turn the axis comes from a rotation matrix whose antisymmetric part vanishes, so a
  // careless division there would give NaN or infinity in the row.
  EXPECT_TRUE(block->C.allFinite());
  // Whether rz is read as pi or -pi, it is past the nearer limit by pi - 3, about 0.1416, so the
  // test does not depend on the sign.
  EXPECT_NEAR(solver.relative_pose_bound_violation(), kPi - 3.0, 1e-6);
}

}  // namespace
}  // namespace soravel::test
