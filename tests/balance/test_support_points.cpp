// Capture point and velocity ZMP of the velocity solve: configuration and its refusals, rows,
// the blocking row, the explicit-state evaluations, and the rows against independent truth.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "balance/balance_test_support.hpp"
#include "model/model_test_support.hpp"
#include "support/eigen_literals.hpp"
#include "support/solver_access.hpp"

namespace soravel::test {
namespace {

// Checks the capture point and velocity ZMP limits from three sides: the constraint rows, the
// evaluations at a given state, and the answer of a full solve. The first tests use a point mass
// whose centre of mass is q, so rows and slacks can be worked out by hand. The parameterized test
// then rebuilds the rows on a quadruped and a biped from finite differences. The row builders read
// the state last given to the model through update_kinematics, so the tests set that first,
// whereas the evaluations and the solve receive q as an argument.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct PointMassPoints : ::testing::Test {
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kPointMass);
  KinematicsSolver solver{robot};
  const double weight = 2.0 * 9.81;
};

// Puts the mass at (0.3, 0.6), 0.8 m above the unit square, and compares the rows with the limit n
// . (c + dq / omega) <= b. This gives C = n / omega and upper = b - n . c: the edge x <= 1 has 1 -
// 0.3 = 0.7 left and the edge x >= 0 has 0.3.
TEST_F(PointMassPoints, CapturePointRowsAndFrequency) {
  solver.configure_capture_point_constraint(unit_square());
  robot->update_kinematics(vec({0.3, 0.6, 0.8}));
  const auto rows = solver.compute_capture_point_constraint();
  ASSERT_TRUE(rows.has_value());
  const double omega = std::sqrt(9.81 / 0.8);
  EXPECT_NEAR(omega, 3.50178, 1e-5);
  EXPECT_TRUE(rows->C.isApprox(mat(4, 3, {0, -1, 0, 1, 0, 0, 0, 1, 0, -1, 0, 0}) / omega));
  EXPECT_EQ(rows->lower, Eigen::VectorXd::Constant(4, -1e100));
  EXPECT_TRUE(rows->upper.isApprox(vec({0.6, 0.7, 0.4, 0.3})));
  EXPECT_EQ(rows->row_tags, std::vector<int>(4, 0));

  // Here the state is passed in. The slacks must equal upper - C dq, so that the evaluation and
  // the rows describe the same limit.
  const SupportPointEvaluation e =
      solver.evaluate_capture_point_constraint(vec({0.3, 0.6, 0.8}), vec({0.35, -0.7, 0.0}));
  EXPECT_EQ(e.status, SolverStatus::SUCCESS);
  EXPECT_TRUE(e.message.empty());
  EXPECT_TRUE(e.point.isApprox(Eigen::Vector2d(0.3 + 0.35 / omega, 0.6 - 0.7 / omega)));
  EXPECT_TRUE(e.slacks.isApprox(rows->upper - rows->C * vec({0.35, -0.7, 0.0})));
  EXPECT_TRUE(std::isnan(e.force_z));

  // Overrides: omega first, then the height.
  struct Case {
    double height, omega, gravity_z, expected;
  };
  // A positive omega wins, even beside a height of 0, which is refused when omega is -1. With
  // omega at -1 a positive height gives sqrt(9.81 / 0.5), about 4.43. With both at -1 the CoM
  // height of 0.8 is used with the configured gravity: sqrt(1.62 / 0.8) is about 1.42.
  for (const Case& c : {Case{0.0, 3.0, -9.81, 3.0}, Case{0.5, 2.0, -9.81, 2.0},
                        Case{0.5, -1.0, -9.81, std::sqrt(9.81 / 0.5)},
                        Case{-1.0, -1.0, -1.62, std::sqrt(1.62 / 0.8)}}) {
    solver.configure_capture_point_constraint(unit_square(), 0.0, "world", c.height, c.omega,
                                              c.gravity_z);
    const auto r = solver.compute_capture_point_constraint();
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->C(1, 0), 1.0 / c.expected, 1e-12) << c.height << " " << c.omega;
  }
}

// With the CoM on or below the support plane, sqrt(g / height) has no usable value. The row
// builder then returns a single row that no velocity can meet, while the evaluation reports the
// same condition through its status and message.
TEST_F(PointMassPoints, BlockingRowWhenTheFrequencyCannotBeDerived) {
  solver.configure_capture_point_constraint(unit_square());
  for (const double z : {0.0, -0.3}) {
    robot->update_kinematics(vec({0.5, 0.5, z}));
    const auto rows = solver.compute_capture_point_constraint();
    ASSERT_TRUE(rows.has_value());
    // The row asks for 1 <= 0 . dq <= 0, which is false for any dq, so a solve cannot carry on as
    // if the limit were absent.
    EXPECT_EQ(rows->C, Eigen::MatrixXd::Zero(1, 3));
    EXPECT_EQ(rows->lower, vec({1.0}));
    EXPECT_EQ(rows->upper, vec({0.0}));
    EXPECT_EQ(rows->row_tags, std::vector<int>{1});
    const SupportPointEvaluation e =
        solver.evaluate_capture_point_constraint(vec({0.5, 0.5, z}), Eigen::Vector3d::Zero());
    EXPECT_EQ(e.status, SolverStatus::INVALID_INPUT);
    EXPECT_EQ(e.message, "capture-point omega cannot be derived from support-frame CoM height");
  }
}

// Stores a frame, omega and fz_min that the refused calls do not use, runs the refusals, then
// reads the settings back. A refused call that had been partly applied would show up as a changed
// value.
TEST_F(PointMassPoints, SupportPointConfigureRefusals) {
  solver.configure_capture_point_constraint(unit_square(), 0.0, "turned", -1.0, 2.0);
  solver.configure_velocity_zmp_constraint(unit_square(), 0.0, "turned", 3.0);
  const Eigen::MatrixXd collinear = mat(3, 2, {0, 0, 1, 1, 2, 2});
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const auto cp = [&](Eigen::MatrixXd p, std::string frame, double h, double w, double g) {
    return [=, this] { solver.configure_capture_point_constraint(p, 0.0, frame, h, w, g); };
  };
  const auto zmp = [&](Eigen::MatrixXd p, std::string frame, double f, double g) {
    return [=, this] { solver.configure_velocity_zmp_constraint(p, 0.0, frame, f, g); };
  };
  const Eigen::MatrixXd sq = unit_square();
  // Two of the cases hold two faults, which pins the order of the checks. The capture point
  // reports a collinear polygon before the upward gravity, while the ZMP reports fz_min = 0 before
  // the collinear polygon.
  const std::vector<Case> cases{
      {"cp unknown frame", cp(sq, "nope", -1, -1, -9.81),
       "unknown capture-point support frame: nope"},
      {"cp moving frame", cp(sq, "carriage", -1, -1, -9.81),
       "capture-point support frame must be world or structurally root-fixed"},
      {"cp collinear", cp(collinear, "world", -1, -1, -9.81),
       "capture-point 'ik' convex hull is degenerate or collinear"},
      {"cp collinear before gravity", cp(collinear, "world", -1, -1, 9.81),
       "capture-point 'ik' convex hull is degenerate or collinear"},
      {"cp zero gravity", cp(sq, "world", -1, -1, 0.0),
       "capture-point omega and height must be finite and gravity_z must be finite and negative"},
      {"cp upward gravity", cp(sq, "world", -1, -1, 9.81),
       "capture-point omega and height must be finite and gravity_z must be finite and negative"},
      {"cp NaN omega", cp(sq, "world", -1, kNaN, -9.81),
       "capture-point omega and height must be finite and gravity_z must be finite and negative"},
      {"cp zero height", cp(sq, "world", 0.0, -1, -9.81),
       "capture-point height must be positive when provided as an override"},
      {"zmp unknown frame", zmp(sq, "nope", 1, -9.81), "unknown velocity-ZMP support frame: nope"},
      {"zmp moving frame", zmp(sq, "body", 1, -9.81),
       "velocity-ZMP support frame must be world or structurally root-fixed"},
      {"zmp zero fz_min before the polygon", zmp(collinear, "world", 0.0, -9.81),
       "velocity-ZMP fz_min must be positive and gravity_z must be finite and negative"},
      {"zmp NaN gravity", zmp(sq, "world", 1.0, kNaN),
       "velocity-ZMP fz_min must be positive and gravity_z must be finite and negative"},
      {"zmp collinear", zmp(collinear, "world", 1.0, -9.81),
       "velocity-ZMP 'ik' convex hull is degenerate or collinear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_throw_message<std::invalid_argument>(c.call, c.message);
  }
  // The earlier configurations stand.
  ASSERT_TRUE(Access::capture_point_constraint(solver).has_value());
  EXPECT_EQ(Access::capture_point_constraint(solver)->frame_name, "turned");
  EXPECT_EQ(Access::capture_point_constraint(solver)->omega, 2.0);
  ASSERT_TRUE(Access::velocity_zmp_constraint(solver).has_value());
  EXPECT_EQ(Access::velocity_zmp_constraint(solver)->fz_min, 3.0);
  EXPECT_EQ(Access::velocity_zmp_constraint(solver)->height, -1.0);

  solver.clear_capture_point_constraint();
  solver.clear_capture_point_constraint();
  solver.clear_velocity_zmp_constraint();
  EXPECT_FALSE(solver.compute_capture_point_constraint().has_value());
  EXPECT_FALSE(solver.compute_velocity_zmp_constraint(Eigen::Vector3d::Zero()).has_value());
  EXPECT_FALSE(solver.has_active_velocity_centroidal_hard_constraints());
}

// Nothing is configured at all here, so a fault in the input must win over the missing
// configuration. The order is sizes, then finite values, then configuration, and the outcome is a
// status, not an exception.
TEST_F(PointMassPoints, EvaluationRefusals) {
  const Eigen::VectorXd q = vec({0.5, 0.5, 0.8});
  const Eigen::VectorXd z3 = Eigen::VectorXd::Zero(3);
  // Sizes come before the configuration.
  auto e = solver.evaluate_capture_point_constraint(vec({0.5, 0.5}), z3);
  EXPECT_EQ(e.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(e.message, "q/dq size mismatch");
  e = solver.evaluate_capture_point_constraint(q, vec({0, kNaN, 0}));
  EXPECT_EQ(e.status, SolverStatus::NON_FINITE_INPUT);
  EXPECT_EQ(e.message, "q/dq contains non-finite values");
  e = solver.evaluate_capture_point_constraint(q, z3);
  EXPECT_EQ(e.message, "capture-point constraint is not configured");
  e = solver.evaluate_velocity_zmp_constraint(q, z3, vec({0.0}));
  EXPECT_EQ(e.message, "q/current_dq/dq_command size mismatch");
  e = solver.evaluate_velocity_zmp_constraint(q, vec({kNaN, 0, 0}), z3);
  EXPECT_EQ(e.status, SolverStatus::NON_FINITE_INPUT);
  EXPECT_EQ(e.message, "q/current_dq/dq_command contains non-finite values");
  e = solver.evaluate_velocity_zmp_constraint(q, z3, z3);
  EXPECT_EQ(e.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(e.message, "velocity-ZMP constraint is not configured");
  EXPECT_TRUE(std::isnan(e.force_z));
}

// The square gives five rows: four half-planes, multiplied by the vertical force to stay linear in
// dq, and one that keeps this force at or above fz_min. The evaluation is then taken through rest,
// an acceleration, a fall and both kinds of violation.
TEST_F(PointMassPoints, ZmpRowsAndEvaluation) {
  solver.configure_velocity_zmp_constraint(unit_square());
  const Eigen::VectorXd q = vec({0.3, 0.6, 0.8});
  const Eigen::VectorXd rest = Eigen::VectorXd::Zero(3);
  robot->update_kinematics(q);
  const auto rows = solver.compute_velocity_zmp_constraint(rest);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->C.rows(), 5);
  EXPECT_EQ(rows->lower.head(4), Eigen::VectorXd::Constant(4, -1e100));
  EXPECT_EQ(rows->upper[4], 1e100);
  EXPECT_EQ(rows->row_tags, std::vector<int>(5, 0));
  // At rest every half-plane row holds as the CoM projection lies inside, the force row as the
  // weight exceeds fz_min: dq = 0 satisfies all, with the slacks times the weight. Each row keeps
  // the backend's tolerance at its norm inside.
  const Eigen::VectorXd inset = 1e-6 * rows->C.rowwise().norm();
  EXPECT_TRUE((rows->upper.head(4) + inset.head(4)).isApprox(weight * vec({0.6, 0.7, 0.4, 0.3})));
  EXPECT_NEAR(rows->lower[4] - inset[4], 1.0 - weight, 1e-12);
  EXPECT_GT(inset.minCoeff(), 0.0);
  EXPECT_LT(inset.maxCoeff(), 1e-3);

  // At rest the ZMP is the CoM's ground projection and the force the weight.
  SupportPointEvaluation e = solver.evaluate_velocity_zmp_constraint(q, rest, rest);
  EXPECT_EQ(e.status, SolverStatus::SUCCESS);
  EXPECT_TRUE(e.point.isApprox(Eigen::Vector2d(0.3, 0.6)));
  EXPECT_NEAR(e.force_z, weight, 1e-12);
  EXPECT_TRUE(e.slacks.isApprox(vec({0.6, 0.7, 0.4, 0.3})));

  // Accelerating +x at 1 m/s^2 puts the ZMP behind the CoM by c_z a / g.
  const Eigen::VectorXd forward = vec({0.01, 0.0, 0.0});
  e = solver.evaluate_velocity_zmp_constraint(q, rest, forward);
  EXPECT_EQ(e.status, SolverStatus::SUCCESS);
  EXPECT_NEAR(e.point.x(), 0.3 - 0.8 / 9.81, 1e-12);
  // The row is in newton metres and the slack in metres, so the inset is taken back out and the
  // rest divided by the force: (5.886 - 1.6) / 19.62 = 0.2185.
  EXPECT_NEAR(e.slacks[3], (rows->upper[3] + inset[3] - rows->C.row(3).dot(forward)) / e.force_z,
              1e-12);

  // Falling: no support force at all.
  const Eigen::VectorXd falling = vec({0.0, 0.0, -1.0});
  // The command needs -100 m/s^2, so the force is -200 + 19.62 = -180.38 N. Dividing by a negative
  // force would turn the half-plane tests around, so the evaluation gives a zero point and no
  // slacks, but still reports the force.
  e = solver.evaluate_velocity_zmp_constraint(q, rest, falling);
  EXPECT_EQ(e.status, SolverStatus::INFEASIBLE);
  EXPECT_EQ(e.message, "velocity-ZMP force denominator is not positive finite");
  EXPECT_NEAR(e.force_z, 2.0 * -1.0 / 0.01 + weight, 1e-9);
  EXPECT_EQ(e.point, Eigen::Vector2d::Zero());
  EXPECT_EQ(e.slacks.size(), 0);

  // Just outside by less than the constraint tolerance passes with a negative slack.
  for (const auto& [x, status] : std::vector<std::pair<double, SolverStatus>>{
           {-5e-7, SolverStatus::SUCCESS}, {-2e-6, SolverStatus::INFEASIBLE}}) {
    // The mass rests at x, so the slack of the edge x >= 0 is x itself. This violation gives
    // INFEASIBLE with an empty message, unlike the fall above.
    e = solver.evaluate_velocity_zmp_constraint(vec({x, 0.5, 0.8}), rest, rest);
    EXPECT_EQ(e.status, status) << x;
    EXPECT_TRUE(e.message.empty());
    EXPECT_NEAR(e.slacks[3], x, 1e-15);
  }
  // fz_min above the weight.
  solver.configure_velocity_zmp_constraint(unit_square(), 0.0, "world", weight + 1.0);
  // The point is well inside the polygon, so the force limit alone decides: 19.62 is less than the
  // required 20.62.
  e = solver.evaluate_velocity_zmp_constraint(q, rest, rest);
  EXPECT_EQ(e.status, SolverStatus::INFEASIBLE);
  EXPECT_TRUE(e.message.empty());
  EXPECT_NEAR(e.force_z, weight, 1e-12);
}

// A root-fixed support frame on a model whose kinematics were never computed: the evaluation
// reads the frame at q itself and reports a status.
TEST_F(PointMassPoints, ZmpEvaluationNeedsNoModelKinematics) {
  solver.configure_velocity_zmp_constraint(unit_square(), 0.0, "turned");
  const Eigen::VectorXd rest = Eigen::VectorXd::Zero(3);
  SupportPointEvaluation e;
  EXPECT_NO_THROW(e = solver.evaluate_velocity_zmp_constraint(vec({0.0, 0.5, 0.8}), rest, rest));
  EXPECT_EQ(e.status, SolverStatus::SUCCESS) << e.message;
  EXPECT_TRUE(e.point.isApprox(Eigen::Vector2d(0.4, 0.2)));  // (0, 0.5) in the turned frame
  EXPECT_NEAR(e.force_z, weight, 1e-12);
}

// Rows against independent truth on the free-base robots: the capture point rows against
// central differences of the CoM along random dq, the ZMP rows against the wrench of a momentum
// rate whose bias comes from differencing A along dq0.
struct RowTruth {
  const char* name;
  bool biped;
};

class BalanceRowTruth : public ::testing::TestWithParam<RowTruth> {};

// Compares row values, not feasibility, at five random states, so the random velocities are free
// to break the limits. The fixed seed makes a failure repeatable.
TEST_P(BalanceRowTruth, CapturePointAndZmpRows) {
  const RowTruth& p = GetParam();
  auto robot =
      std::make_shared<RobotModel>(p.biped ? kBiped : reference_robot_urdf("anymal_b"), true);
  KinematicsSolver solver(robot);
  const Eigen::VectorXd stance = p.biped ? biped_stance(*robot) : quadruped_stance(*robot);
  robot->update_kinematics(stance);
  const Eigen::MatrixXd polygon =
      p.biped ? biped_feet_polygon(*robot) : quadruped_feet_polygon(*robot);
  solver.configure_capture_point_constraint(polygon, 0.1);
  solver.configure_velocity_zmp_constraint(polygon, 0.1, "world", 5.0);
  const int nv = robot->nv();
  const double mass = robot->get_total_mass();
  std::mt19937 rng(7);
  std::normal_distribution<double> normal(0.0, 0.3);
  const auto random_vector = [&](int n) {
    Eigen::VectorXd v(n);
    for (int i = 0; i < n; ++i) v[i] = normal(rng);
    return v;
  };
  // Moves the shared model to q as a side effect, which is why the loop sets the state again
  // before asking for rows.
  const auto com_at = [&](const Eigen::VectorXd& q) {
    robot->update_kinematics(q);
    return Eigen::Vector3d(robot->get_com_position());
  };
  const auto cmm_at = [&](const Eigen::VectorXd& q) {
    robot->update_kinematics(q);
    return Eigen::MatrixXd(robot->get_centroidal_momentum_matrix());
  };
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    const Eigen::VectorXd q = robot->integrate(stance, 0.2 * random_vector(nv), 1.0);
    const Eigen::VectorXd dq = random_vector(nv);
    const Eigen::VectorXd dq0 = random_vector(nv);
    const double h = 1e-6;
    const Eigen::Vector3d c_dot =
        (com_at(robot->integrate(q, dq, h)) - com_at(robot->integrate(q, dq, -h))) / (2.0 * h);
    const Eigen::Vector3d c = com_at(q);
    const double omega = std::sqrt(9.81 / c.z());

    robot->update_kinematics(q);
    const auto cp = solver.compute_capture_point_constraint();
    ASSERT_TRUE(cp.has_value());
    const Eigen::MatrixXd& N = Access::capture_point_constraint(solver)->normals;
    const Eigen::VectorXd& b = Access::capture_point_constraint(solver)->offsets;
    // Row value = n . (c + c_dot / omega) - b + upper.
    const Eigen::VectorXd expected = N * (c_dot.head<2>() / omega);
    EXPECT_LT((cp->C * dq - expected).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((cp->upper - (b - N * c.head<2>())).cwiseAbs().maxCoeff(), 1e-12);

    // Bias of the momentum rate: dA/dt dq0 by central differences of A along dq0.
    const Eigen::VectorXd bias =
        (cmm_at(robot->integrate(q, dq0, h)) - cmm_at(robot->integrate(q, dq0, -h))) / (2.0 * h) *
        dq0;
    const Eigen::MatrixXd A = cmm_at(q);
    const double dt = solver.dt();
    // The momentum A dq changes by A (dq - dq0) / dt plus the bias. Entries 0 to 2 are the force
    // and 3 to 5 the moment about the CoM. The ground must also carry the weight, hence the term
    // added to entry 2.
    Eigen::VectorXd wrench = A * (dq - dq0) / dt + bias;
    wrench[2] += mass * 9.81;
    robot->update_kinematics(q);
    const auto zmp = solver.compute_velocity_zmp_constraint(dq0);
    ASSERT_TRUE(zmp.has_value());
    const Eigen::MatrixXd& Nz = Access::velocity_zmp_constraint(solver)->normals;
    const Eigen::VectorXd& bz = Access::velocity_zmp_constraint(solver)->offsets;
    const Eigen::Index m = Nz.rows();
    const double scale = wrench.head<3>().norm() * (1.0 + c.norm());
    for (Eigen::Index i = 0; i < m; ++i) {
      const double nx = Nz(i, 0), ny = Nz(i, 1);
      const Eigen::Vector3d F = wrench.head<3>(), T = wrench.tail<3>();
      // The ZMP p obeys p_x F_z = c_x F_z - T_y - c_z F_x and p_y F_z = c_y F_z + T_x - c_z F_y.
      // Taking n . p - b times F_z avoids a division and keeps the row linear in dq. A positive
      // phi means outside as long as F_z is positive, which the force row demands.
      const double phi = nx * (c.x() * F.z() - T.y() - c.z() * F.x()) +
                         ny * (c.y() * F.z() + T.x() - c.z() * F.y()) - bz[i] * F.z();
      const double inset = 1e-6 * zmp->C.row(i).norm();
      EXPECT_NEAR(zmp->C.row(i).dot(dq) - zmp->upper[i] - inset, phi, 1e-6 * scale) << i;
    }
    const double inset = 1e-6 * zmp->C.row(m).norm();
    // On a lower bound the inset has the opposite sign. Adding back fz_min = 5 leaves the vertical
    // force itself.
    EXPECT_NEAR(zmp->C.row(m).dot(dq) - zmp->lower[m] + inset + 5.0, wrench[2], 1e-6 * scale);

    // The evaluation of the same state agrees with the rows.
    const SupportPointEvaluation e = solver.evaluate_velocity_zmp_constraint(q, dq0, dq);
    EXPECT_NEAR(e.force_z, wrench[2], 1e-6 * scale);
  }
}

INSTANTIATE_TEST_SUITE_P(Robots, BalanceRowTruth,
                         ::testing::Values(RowTruth{"quadruped", false}, RowTruth{"biped", true}),
                         [](const ::testing::TestParamInfo<RowTruth>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

// The quadruped's base 1 m below the support plane: no pendulum frequency, so the capture point
// blocks the solve, also when the weighted fallback may step in.
TEST(CapturePointBlockingRow, CentreOfMassBelowTheSupportPlane) {
  auto robot = std::make_shared<RobotModel>(reference_robot_urdf("anymal_b"), true);
  Eigen::VectorXd q = quadruped_stance(*robot);
  robot->update_kinematics(q);
  // The polygon is read from the feet of the standing model, so it is taken before the base is
  // lowered.
  const Eigen::MatrixXd polygon = quadruped_feet_polygon(*robot);
  q[2] = -1.0;
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback);
    KinematicsSolver solver(robot);
    SolverRuntimeConfig config = solver.runtime_config();
    config.weighted_fallback_enabled = fallback;
    solver.configure_runtime(config);
    auto com = solver.add_com_task("com");
    // Gives the solve a motion to aim for, so that zero velocity shows the refusal and not the
    // natural answer.
    com->setTargetVelocity(Eigen::Vector3d(0.1, 0.0, 0.0));
    solver.configure_capture_point_constraint(polygon, 0.1);
    const VelocitySolverResult r = solver.solve_velocity(q);
    EXPECT_NE(r.status, SolverStatus::SUCCESS);
    EXPECT_FALSE(r.status_message.empty());
    EXPECT_FALSE(r.weighted_fallback_used);
    ASSERT_EQ(r.joint_velocities.size(), robot->nv());
    EXPECT_EQ(r.joint_velocities, Eigen::VectorXd::Zero(robot->nv()));
  }
}

}  // namespace
}  // namespace soravel::test
