// The CoM support polygon at the acceleration level: validation, the edge rows of a state, the
// acceptance of an accepted step, and closed loops of the solver on the point mass.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "detail/constraints/com_support_polygon_constraint.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/rigid_body/model.hpp"
#include "support.hpp"

using namespace soravel;
using namespace soravel::detail;

namespace {

constexpr double kDt = 0.01;

ComSupportPolygonAccelerationConstraint square_constraint() {
  ComSupportPolygonAccelerationConstraint c;
  c.source_id = "c";
  c.definition.support_polygon = test::unit_square();
  return c;
}

struct PointMassState {
  std::shared_ptr<RobotModel> robot = test::point_mass();
  Eigen::VectorXd lower = Eigen::VectorXd::Constant(3, -10.0);
  Eigen::VectorXd upper = Eigen::VectorXd::Constant(3, 10.0);

  PreparationResult<PreparedComSupportPolygonConstraint> prepare(
      const ComSupportPolygonAccelerationConstraint& c, const Eigen::Vector3d& q,
      const Eigen::Vector3d& dq, double dt = kDt) {
    robot->update_kinematics(q, dq);
    return prepare_com_support_polygon_constraint(c, *robot, dt, lower, upper);
  }
};

const std::string kL = "CoM support-polygon constraint 'c'";

}  // namespace

TEST(ComPolygonAcceleration, ValidationTable) {
  auto robot = test::point_mass();
  struct Case {
    const char* name;
    std::function<void(ComSupportPolygonAccelerationConstraint&)> edit;
    int status;
    std::string message;
  };
  const std::string bad_policy = kL + " policy magnitudes or outside policy are invalid";
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, 0, ""},
      {"empty id", [](auto& c) { c.source_id.clear(); }, 1,
       "CoM support-polygon constraint source_id must not be empty"},
      {"unknown frame", [](auto& c) { c.definition.frame_name = "nowhere"; }, 1,
       kL + " frame_name must identify world or a robot frame"},
      {"moving frame", [](auto& c) { c.definition.frame_name = "carriage"; }, 1,
       kL + " support frame must be world or structurally root-fixed; moving frames are unsupported"},
      {"fixed frame", [](auto& c) { c.definition.frame_name = "turned"; }, 0, ""},
      {"NaN policy", [](auto& c) { c.policy.rate_limit = std::nan(""); }, 6,
       kL + " policy must contain only finite values"},
      {"a below a_b", [](auto& c) { c.policy.braking_acceleration = 0.2; }, 1, bad_policy},
      {"a equal a_b", [](auto& c) { c.policy.acceleration_limit = c.policy.braking_acceleration; }, 0, ""},
      {"v equal min speed", [](auto& c) { c.policy.rate_limit = c.policy.outside_min_recovery_speed; }, 0, ""},
      {"v below min speed", [](auto& c) { c.policy.rate_limit = 0.005; }, 1, bad_policy},
      {"negative epsilon", [](auto& c) { c.policy.boundary_epsilon = -1e-9; }, 1, bad_policy},
      {"policy 2", [](auto& c) { c.policy.outside_policy = static_cast<ComSupportPolygonOutsidePolicy>(2); }, 1, bad_policy},
      {"policy -1", [](auto& c) { c.policy.outside_policy = static_cast<ComSupportPolygonOutsidePolicy>(-1); }, 1, bad_policy},
  };
  for (const Case& k : cases) {
    ComSupportPolygonAccelerationConstraint c = square_constraint();
    k.edit(c);
    const ScalarGeometricConstraintResult r = validate_com_support_polygon_constraint(c, *robot);
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.message, k.message) << k.name;
  }
}

// Edges of the unit square in hull order: 0 bottom, 1 right (x = 1), 2 top, 3 left.
TEST(ComPolygonAcceleration, EdgeRowsOfAState) {
  PointMassState s;
  const double eps = 1e-4;
  {  // On the right edge line at rest: value 0, bound 0, no braking.
    auto r = s.prepare(square_constraint(), {1.0, 0.5, 0.5}, Eigen::Vector3d::Zero());
    ASSERT_EQ(r.status, 0) << r.message;
    const StateBoxRowInput& row = r.prepared->box.input_rows[1];
    EXPECT_EQ(row.value, 0.0);
    EXPECT_TRUE(row.has_upper);
    EXPECT_EQ(row.upper, 0.0);
    EXPECT_TRUE(r.prepared->braking_edges.empty());
    EXPECT_TRUE(r.prepared->outside_edges.empty());
  }
  {  // Half an epsilon outside counts as on the line.
    auto r = s.prepare(square_constraint(), {1.0 + 0.5 * eps, 0.5, 0.5}, Eigen::Vector3d::Zero());
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.prepared->box.input_rows[1].value, 0.0);
    EXPECT_TRUE(r.prepared->outside_edges.empty());
  }
  {  // Two epsilons outside under REJECT.
    auto c = square_constraint();
    c.policy.outside_policy = ComSupportPolygonOutsidePolicy::REJECT;
    auto r = s.prepare(c, {1.0 + 2 * eps, 0.5, 0.5}, Eigen::Vector3d::Zero());
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.message, kL + " current-state edge 1 is outside the support polygon");
    EXPECT_FALSE(r.prepared);
  }
  {  // Recovery: wanted 0.01, but one step at 0.9 a reaches 0.0009.
    auto r = s.prepare(square_constraint(), {1.0 + 2 * eps, 0.5, 0.5}, Eigen::Vector3d::Zero());
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.prepared->outside_edges, std::vector<int>{1});
    EXPECT_NEAR(r.prepared->recovery_rates[1], 0.0009, 1e-15);
    EXPECT_EQ(r.prepared->recovery_rates[0], 0.0);
    EXPECT_NEAR(r.prepared->box.input_rows[1].upper, 2 * eps, 1e-15);
  }
  {  // Outside and moving out.
    auto r = s.prepare(square_constraint(), {1.01, 0.5, 0.5}, {1e-6, 0.0, 0.0});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.message, kL + " current-state edge 1 is outside with an outward rate");
  }
  {  // An outward rate inside the rest band is rest: the recovery row is built.
    auto r = s.prepare(square_constraint(), {1.01, 0.5, 0.5}, {5e-9, 0.0, 0.0});
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.prepared->outside_edges, std::vector<int>{1});
    EXPECT_GT(r.prepared->recovery_rates[1], 0.0);
  }
  {  // A joint box with crossed sides is refused before any edge.
    PointMassState t;
    t.lower[1] = 1.0;
    t.upper[1] = 0.0;
    auto r = t.prepare(square_constraint(), {5.0, 0.5, 0.5}, Eigen::Vector3d::Zero());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.message, kL + " current-state joint acceleration box is invalid");
  }
  {  // Without a proximity threshold every edge keeps its bound; with one the deep edges lose it.
    auto r = s.prepare(square_constraint(), {0.5, 0.5, 0.5}, Eigen::Vector3d::Zero());
    ASSERT_EQ(r.status, 0) << r.message;
    for (const StateBoxRowInput& row : r.prepared->box.input_rows) EXPECT_TRUE(row.has_upper);
    auto c = square_constraint();
    c.definition.proximity_fraction = 0.1;
    r = s.prepare(c, {0.5, 0.5, 0.5}, Eigen::Vector3d::Zero());
    ASSERT_EQ(r.status, 0) << r.message;
    for (const StateBoxRowInput& row : r.prepared->box.input_rows) EXPECT_FALSE(row.has_upper);
  }
  {  // Far by the proximity test (p = 0.05), moving out at 0.18 m/s: a braking candidate keeps
     // its bound, and so does an edge that one step at full acceleration makes one.
    auto c = square_constraint();
    c.definition.proximity_fraction = 0.1;
    auto r = s.prepare(c, {0.8363, 0.5, 0.5}, {0.18, 0.0, 0.0});
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_TRUE(r.prepared->box.input_rows[1].has_upper);
    EXPECT_EQ(r.prepared->braking_edges, std::vector<int>{1});
    EXPECT_FALSE(r.prepared->box.input_rows[3].has_upper);
    r = s.prepare(c, {0.8345, 0.5, 0.5}, {0.18, 0.0, 0.0});
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_TRUE(r.prepared->braking_edges.empty());
    EXPECT_TRUE(r.prepared->box.input_rows[1].has_upper);
    r = s.prepare(c, {0.8, 0.5, 0.5}, {0.18, 0.0, 0.0});
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_FALSE(r.prepared->box.input_rows[1].has_upper);
  }
}

// Mirrored shoulders cancel the CoM rate to rounding; the rate check must not call that
// inconsistent.
TEST(ComPolygonAcceleration, CancellingRateIsConsistent) {
  auto robot = test::fixed_biped();
  Eigen::VectorXd q = test::biped_stance(*robot);
  // The sign that mirrors the right shoulder depends on how its axis is written.
  Eigen::VectorXd dq;
  for (const double sign : {1.0, -1.0}) {
    Eigen::VectorXd d = Eigen::VectorXd::Zero(robot->nv());
    d[robot->get_joint_velocity_index("l_shoulder_pitch")] = 1.0;
    d[robot->get_joint_velocity_index("r_shoulder_pitch")] = sign;
    robot->update_kinematics(q, d);
    if (robot->get_com_velocity().norm() < 1e-12) dq = d;
  }
  ASSERT_EQ(dq.size(), robot->nv()) << "no mirrored shoulder motion cancels the CoM rate";
  robot->update_kinematics(q, dq);
  const Eigen::Vector3d rate = robot->get_com_velocity();
  ComSupportPolygonAccelerationConstraint c = square_constraint();
  c.definition.support_polygon *= 0.4;
  c.definition.support_polygon.array() -= 0.2;
  c.definition.frame_name = "ground";
  const Eigen::VectorXd box = Eigen::VectorXd::Constant(robot->nv(), 20.0);
  auto r = prepare_com_support_polygon_constraint(c, *robot, kDt, -box, box);
  EXPECT_EQ(r.status, 0) << r.message << " CoM rate " << rate.transpose();
}

// g, g' and g'' of each edge against central differences of the model's CoM along
// q(t) = q + t dq + t^2/2 ddq, on the biped in its "ground" frame.
TEST(ComPolygonAcceleration, EdgeRowsMatchFiniteDifferences) {
  auto robot = test::fixed_biped();
  std::mt19937 rng(5);
  const int nv = robot->nv();
  const Eigen::VectorXd box = Eigen::VectorXd::Constant(nv, 20.0);
  ComSupportPolygonAccelerationConstraint c = square_constraint();
  c.definition.support_polygon.col(0).array() -= 0.5;
  c.definition.support_polygon.col(1).array() -= 0.5;
  c.definition.frame_name = "ground";
  c.policy.rate_limit = 10.0;
  c.policy.acceleration_limit = 100.0;
  for (int trial = 0; trial < 4; ++trial) {
    const Eigen::VectorXd q = test::biped_stance(*robot) + test::random_vector(rng, nv, -0.2, 0.2);
    const Eigen::VectorXd dq = test::random_vector(rng, nv, -0.5, 0.5);
    const Eigen::VectorXd ddq = test::random_vector(rng, nv, -2.0, 2.0);
    robot->update_kinematics(q, dq);
    auto r = prepare_com_support_polygon_constraint(c, *robot, kDt, -box, box);
    ASSERT_EQ(r.status, 0) << r.message;
    const PreparedComSupportPolygonConstraint& p = *r.prepared;
    const SE3 ground = robot->get_frame_pose("ground");
    const auto g = [&](double t) {
      const Eigen::VectorXd qt = q + t * dq + 0.5 * t * t * ddq;
      robot->update_kinematics(qt);
      const Eigen::Vector3d local = ground.act_inv(robot->get_com_position());
      return Eigen::VectorXd(p.geometry.normals * local.head<2>() - p.geometry.offsets);
    };
    const double h = 1e-4;
    const Eigen::VectorXd g0 = g(0.0), gp = g(h), gm = g(-h);
    const Eigen::VectorXd y = p.box.constraint.coefficient_matrix * ddq + p.box.constraint.affine_bias;
    for (Eigen::Index i = 0; i < g0.size(); ++i) {
      EXPECT_NEAR(p.edge_values[i], g0[i], 1e-12);
      EXPECT_NEAR(p.box.input_rows[static_cast<std::size_t>(i)].rate, (gp[i] - gm[i]) / (2 * h), 1e-8);
      EXPECT_NEAR(y[i], (gp[i] - 2 * g0[i] + gm[i]) / (h * h), 2e-5);
    }
  }
}

TEST(ComPolygonAcceleration, AcceptanceOfAStep) {
  PointMassState s;
  const Eigen::Vector3d q(0.5, 0.5, 0.5), dq = Eigen::Vector3d::Zero();
  auto r = s.prepare(square_constraint(), q, dq);
  ASSERT_EQ(r.status, 0) << r.message;
  const PreparedComSupportPolygonConstraint& p = *r.prepared;
  const auto accept = [&](const Eigen::VectorXd& ddq) {
    s.robot->update_kinematics(q, dq);
    return validate_com_support_polygon_constraint_acceptance(p, *s.robot, q, dq, ddq, kDt, s.lower, s.upper);
  };
  auto bad = accept(Eigen::Vector2d::Zero());
  EXPECT_EQ(bad.status, 3);
  EXPECT_EQ(bad.message, "accepted CoM support-polygon validation dimensions are inconsistent");
  // Edge 1's acceleration is x'': at the limit passes, beyond it fails.
  EXPECT_EQ(accept(Eigen::Vector3d(0.1, 0.0, 0.0)).status, 0);
  bad = accept(Eigen::Vector3d(0.1 + 1e-6, 0.0, 0.0));
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.message, "accepted CoM support-polygon violated acceleration bounds");
  // The vertical slider moves nothing the polygon sees.
  EXPECT_EQ(accept(Eigen::Vector3d(0.0, 0.0, 50.0)).status, 0);
}

TEST(ComPolygonAcceleration, AcceptanceFollowsThePathAndTheNextState) {
  PointMassState s;
  {  // On the edge line at rest, pushed out within the acceleration limit.
    const Eigen::Vector3d q(1.0, 0.5, 0.5), dq = Eigen::Vector3d::Zero();
    auto r = s.prepare(square_constraint(), q, dq);
    ASSERT_EQ(r.status, 0) << r.message;
    const Eigen::Vector3d ddq(0.05, 0.0, 0.0);
    auto a = validate_com_support_polygon_constraint_acceptance(*r.prepared, *s.robot, q, dq, ddq,
                                                                kDt, s.lower, s.upper);
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.message, "accepted CoM support-polygon violated endpoint bounds");
  }
  {  // Recovery: rate target and improvement at the endpoint.
    const Eigen::Vector3d q(1.0002, 0.5, 0.5), dq = Eigen::Vector3d::Zero();
    auto r = s.prepare(square_constraint(), q, dq);
    ASSERT_EQ(r.status, 0) << r.message;
    const auto accept = [&](double x) {
      return validate_com_support_polygon_constraint_acceptance(
          *r.prepared, *s.robot, q, dq, Eigen::Vector3d(x, 0, 0), kDt, s.lower, s.upper);
    };
    EXPECT_EQ(accept(-0.095).status, 0);
    auto a = accept(-0.05);
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.message, "accepted CoM support-polygon violated rate bounds");
  }
  {  // A next state the preparation refuses: the predicted failure wording, status 2.
    PointMassState t;
    const Eigen::Vector3d q(0.5, 0.5, 0.5), dq = Eigen::Vector3d::Zero();
    auto r = t.prepare(square_constraint(), q, dq);
    ASSERT_EQ(r.status, 0) << r.message;
    Eigen::VectorXd lo = t.lower, hi = t.upper;
    lo[2] = 1.0;
    hi[2] = 0.0;
    auto a = validate_com_support_polygon_constraint_acceptance(*r.prepared, *t.robot, q, dq,
                                                                Eigen::Vector3d::Zero(), kDt, lo, hi);
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.message, "accepted CoM support-polygon predicted support failed: " + kL +
                             " predicted next-state joint acceleration box is invalid");
  }
}

// A CoM task pulls the point mass out of the square; the constraint must stop it with status
// SUCCESS on every cycle, far-edge rows included.
TEST(ComPolygonAcceleration, ClosedLoopHoldsThePolygon) {
  for (const double proximity : {0.0, 0.1}) {
    auto robot = test::point_mass();
    AccelerationSolver solver(robot);
    auto com = solver.add_com_task("com");
    // A scaled task cannot brake: every scale of a pull outward is refused once the rows bind.
    com->solve_mode = TaskSolveMode::MIN_ERROR;
    com->setTargetPosition(Eigen::Vector3d(2.0, 0.5, 0.5));
    AccelerationSolveOptions options;
    auto c = square_constraint();
    c.definition.proximity_fraction = proximity;
    options.com_support_polygon_constraints = {c};
    Eigen::VectorXd q(3), dq(3);
    q << 0.8, 0.5, 0.5;
    dq << 0.18, 0.0, 0.0;
    double x_max = 0.0;
    for (int k = 0; k < 300; ++k) {
      const AccelerationSolverResult r = solver.solve(q, dq, kDt, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "proximity " << proximity << " cycle " << k
                                                 << ": " << r.status_message;
      q = r.q_solution;
      dq = r.joint_velocities_next;
      x_max = std::max(x_max, q[0]);
    }
    EXPECT_LE(x_max, 1.0 + 1e-4);
    EXPECT_GT(x_max, 0.95);
    EXPECT_LT(std::abs(dq[0]), 1e-3);
  }
}

// contains against an independent test: inside a counter-clockwise convex polygon every edge
// sees the point on its left. The two may differ only within 1e-8 of an edge line.
TEST(ComPolygonAcceleration, ContainsMatchesAnIndependentTest) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  int compared = 0, inside = 0;
  for (int cloud = 0; cloud < 50; ++cloud) {
    ComSupportPolygonConstraintDefinition d;
    d.support_polygon.resize(8, 2);
    for (int i = 0; i < 8; ++i) d.support_polygon.row(i) << u(rng), u(rng);
    const SupportPolygonGeometryResult g = prepare_support_polygon_geometry(d, "test", "cloud");
    if (g.status != 0) continue;
    const std::vector<SupportPoint2>& V = g.geometry.vertices;
    for (int k = 0; k < 200; ++k) {
      const SupportPoint2 p(u(rng), u(rng));
      bool left_of_all = true;
      double nearest = 1e300;
      for (std::size_t i = 0; i < V.size(); ++i) {
        const SupportPoint2 a = V[i], b = V[(i + 1) % V.size()];
        const SupportPoint2 e = b - a;
        const double signed_distance = (e.x() * (p - a).y() - e.y() * (p - a).x()) / e.norm();
        left_of_all = left_of_all && signed_distance >= 0.0;
        nearest = std::min(nearest, std::abs(signed_distance));
      }
      if (nearest <= 1e-8) continue;
      EXPECT_EQ(g.geometry.contains(p), left_of_all) << p.transpose();
      ++compared;
      inside += left_of_all;
    }
  }
  EXPECT_GT(compared, 5000);
  EXPECT_GT(inside, 500);
  EXPECT_FALSE(SupportPolygonGeometry().contains(SupportPoint2::Zero()));
}
