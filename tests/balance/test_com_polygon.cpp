// CoM support polygon of the velocity solve: configuration, its refusals, the edge rows and what
// the solves do with them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "balance/balance_test_support.hpp"
#include "model/model_test_support.hpp"
#include "support/eigen_literals.hpp"
#include "support/solver_access.hpp"

namespace soravel::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The point mass: its centre of mass is q, its CoM Jacobian the identity.
struct PointMass : ::testing::Test {
  std::shared_ptr<RobotModel> robot = std::make_shared<RobotModel>(kPointMass);
  KinematicsSolver solver{robot};
  void place(double x, double y, double z = 0.8) { robot->update_kinematics(vec({x, y, z})); }
  VelocityConstraintRows rows() {
    auto r = solver.compute_com_constraint();
    EXPECT_TRUE(r.has_value());
    return r ? *r : VelocityConstraintRows();
  }
};

TEST_F(PointMass, ComEdgeRows) {
  const Eigen::MatrixXd square = unit_square();
  // Edges of the unit square: y >= 0, x <= 1, y <= 1, x >= 0.
  struct Case {
    const char* name;
    Eigen::Vector2d com;
    bool acceleration_limits;
    double proximity_fraction;
    int edge;
    double upper;
    int tag;
  };
  const std::vector<Case> cases{
      {"centre", {0.5, 0.5}, true, 0.0, 0, std::sqrt(0.1), 0},
      {"centre, no braking", {0.5, 0.5}, false, 0.0, 1, 0.4, 0},
      {"1 mm outside", {-0.001, 0.5}, true, 0.0, 3, -0.018, 1},
      {"5e-5 outside is on the edge", {-5e-5, 0.5}, true, 0.0, 3, 0.0, 0},
      {"slack above the threshold", {0.3, 0.5}, true, 0.5, 3, std::sqrt(0.06), 0},
      // The one-step reach caps every edge, also one farther than the proximity threshold:
      // 3 mm at 0.4 m/s would cross it within the period.
      {"3 mm inside, tiny threshold", {0.003, 0.5}, false, 0.001, 3, 0.3, 0},
      {"far outside recovers at most the speed limit", {-1.0, 0.5}, true, 0.0, 3, -0.4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    solver.configure_com_constraint(square, 0.0, "world", 0.4, 0.1, c.acceleration_limits,
                                    c.proximity_fraction);
    place(c.com.x(), c.com.y());
    const VelocityConstraintRows r = rows();
    ASSERT_EQ(r.C.rows(), 4);
    ASSERT_EQ(r.C.cols(), 3);
    // Row i is the CoM speed along edge i's outward normal.
    EXPECT_TRUE(r.C.leftCols(2).isApprox(mat(4, 2, {0, -1, 1, 0, 0, 1, -1, 0})));
    EXPECT_TRUE(r.C.col(2).isZero());
    EXPECT_EQ(r.lower, Eigen::VectorXd::Constant(4, -0.4));
    EXPECT_NEAR(r.upper[c.edge], c.upper, 1e-12);
    EXPECT_EQ(r.row_tags[static_cast<std::size_t>(c.edge)], c.tag);
  }
}

TEST_F(PointMass, ComRowsOfARotatedSupportFrame) {
  // "turned" sits at (0.2, 0.1), rotated 90 degrees about z: its x axis is the world's y axis.
  solver.configure_com_constraint(unit_square(), 0.0, "turned");
  place(0.0, 0.5);  // (0.4, 0.2) in the turned frame
  const VelocityConstraintRows r = rows();
  // Turned-frame normals (0, -1), (1, 0), (0, 1), (-1, 0) in world axes.
  EXPECT_TRUE(r.C.leftCols(2).isApprox(mat(4, 2, {1, 0, 0, 1, -1, 0, 0, -1}), 1e-12)) << r.C;
  const Eigen::Vector4d slack(0.2, 0.6, 0.8, 0.4);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(r.upper[i], std::min(std::sqrt(0.2 * slack[i]), 0.4), 1e-12) << i;
}

TEST_F(PointMass, ComConfigureRefusalsKeepTheEarlierConfiguration) {
  EXPECT_EQ(solver.get_com_proximity_threshold(), 0.0);
  solver.configure_com_constraint(unit_square(), 0.0, "world", 0.3, 0.2, true, 0.5);
  EXPECT_NEAR(solver.get_com_proximity_threshold(), 0.25, 1e-15);
  expect_throw_message<std::runtime_error>(
      [&] { solver.configure_com_constraint(unit_square(), 0.0, "nope"); },
      "configure_com_constraint: frame 'nope' not found in robot model.");
  expect_throw_message<std::runtime_error>(
      [&] { solver.configure_com_constraint(unit_square(), 0.0, ""); },
      "configure_com_constraint: frame '' not found in robot model.");
  expect_throw_message<std::invalid_argument>(
      [&] { solver.configure_com_constraint(unit_square(), 0.0, "carriage"); },
      "configure_com_constraint: support frame must be world or structurally root-fixed; moving "
      "frames are unsupported.");
  expect_throw_message<std::invalid_argument>(
      [&] {
        solver.configure_com_constraint(mat(2, 2, {0, 0, 1, 0}));
      },
      "configure_com_constraint: CoM support-polygon 'ik' support_polygon must have at least 3 "
      "rows and 2 columns");
  expect_throw_message<std::invalid_argument>(
      [&] { solver.configure_com_constraint(unit_square(), 1.0); },
      "configure_com_constraint: CoM support-polygon 'ik' margin collapses the support polygon");
  for (const auto& [v, a] : std::vector<std::pair<double, double>>{
           {kNaN, 0.1}, {-0.1, 0.1}, {0.4, -0.1}, {0.4, kInf}, {kInf, 0.1}})
    expect_throw_message<std::invalid_argument>(
        [&] { solver.configure_com_constraint(unit_square(), 0.0, "world", v, a); },
        "configure_com_constraint: com_vel_max and com_acc_max must be finite and non-negative");
  const auto& stored = Access::com_constraint(solver);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->com_vel_max, 0.3);
  EXPECT_EQ(stored->com_acc_max, 0.2);
  EXPECT_NEAR(solver.get_com_proximity_threshold(), 0.25, 1e-15);

  solver.configure_com_constraint(unit_square());
  EXPECT_EQ(solver.get_com_proximity_threshold(), kInf);
  solver.clear_com_constraint();
  EXPECT_EQ(solver.get_com_proximity_threshold(), 0.0);
  EXPECT_FALSE(solver.compute_com_constraint().has_value());
  solver.clear_com_constraint();
}

// A CoM task pulls the mass out through the edge x >= 0 from 3 mm inside; the next CoM stays
// inside whatever the threshold and whatever step the solve integrates over.
TEST_F(PointMass, SolvesKeepTheComInsideOverTheirOwnStep) {
  auto com = solver.add_com_task("com");
  com->setTargetPosition(Eigen::Vector3d(-1.0, 0.5, 0.8));
  struct Case {
    const char* name;
    double proximity_fraction;
  };
  for (const Case& c : {Case{"threshold off", 0.0}, Case{"tiny threshold", 0.001}}) {
    SCOPED_TRACE(c.name);
    solver.configure_com_constraint(unit_square(), 0.0, "world", 0.4, 0.1, false,
                                    c.proximity_fraction);
    const Eigen::VectorXd q = vec({0.003, 0.5, 0.8});
    const VelocitySolverResult r = solver.solve_velocity(q);
    ASSERT_EQ(r.joint_velocities.size(), 3);
    const double next_x = q[0] + solver.dt() * r.joint_velocities[0];
    EXPECT_GE(next_x, -1e-9) << r.status_message;
    EXPECT_NEAR(next_x, 0.0, 1e-6);  // it does move up to the edge
  }

  // solve_position integrates over its own dt (0.05 here, five control periods).
  solver.clear_tasks();
  solver.configure_com_constraint(unit_square(), 0.0, "world", 0.4, 0.1, false);
  PositionIKOptions options;
  options.dt = 0.05;
  options.max_iterations = 1;
  SE3 target = SE3::Identity();
  target.translation() = Eigen::Vector3d(-0.5, 0.5, 0.8);
  const PositionIKResult p =
      solver.solve_position(vec({0.003, 0.5, 0.8}), target.toHomogeneousMatrix(), "body", options);
  ASSERT_EQ(p.q_solution.size(), 3);
  EXPECT_GE(p.q_solution[0], -1e-4) << p.status_message;
}

}  // namespace
}  // namespace soravel::test
