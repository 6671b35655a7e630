// Capture point and ZMP rows of the acceleration solve: preparation tables, rows against finite
// differences of independently computed quantities, and the next-state checks.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "detail/constraints/capture_point_zmp_constraints.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/tasks.hpp"
#include "support.hpp"

using namespace soravel;
using namespace soravel::detail;

namespace {

constexpr double kDt = 0.01;
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

CapturePointAccelerationConstraint capture(const std::string& id = "cp") {
  CapturePointAccelerationConstraint c;
  c.source_id = id;
  c.definition.support_polygon = test::unit_square();
  return c;
}

ZmpAccelerationConstraint zmp(const std::string& id = "zmp") {
  ZmpAccelerationConstraint c;
  c.source_id = id;
  c.definition.support_polygon = test::unit_square();
  return c;
}

// The biped's polygon: a 0.4 m square around the ground frame's origin.
ComSupportPolygonConstraintDefinition ground_square() {
  ComSupportPolygonConstraintDefinition d;
  d.support_polygon = 0.4 * test::unit_square();
  d.support_polygon.array() -= 0.2;
  d.frame_name = "ground";
  return d;
}

// The mass behind the CoM and the centroidal momentum, from the linear momentum m c' at a velocity.
double com_mass(RobotModel& robot, const Eigen::VectorXd& q) {
  const Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(robot.nv(), 0.5, 1.0);
  robot.update_kinematics(q, v);
  return robot.compute_centroidal_momentum(q, v).head<3>().norm() / robot.get_com_velocity().norm();
}

}  // namespace

TEST(CapturePointAcceleration, PreparationTable) {
  auto robot = test::point_mass();
  robot->update_kinematics(Eigen::Vector3d(0.5, 0.5, 0.981), Eigen::Vector3d::Zero());
  {  // h = 0.981 under the default gravity: omega = sqrt(10).
    SourceIdRegistry ids;
    const PreparedCapturePointConstraints p = prepare_capture_point_constraints(*robot, {capture()}, ids, kDt);
    ASSERT_EQ(p.status, 0) << p.message;
    ASSERT_EQ(p.constraints.size(), 1u);
    EXPECT_NEAR(p.constraints[0].frozen_omega, std::sqrt(10.0), 1e-12);
    const AffineAccelerationConstraint& rows = p.rows[0];
    EXPECT_EQ(p.row_count, 4u);
    EXPECT_EQ(rows.coefficient_matrix.rows(), 4);
    EXPECT_EQ(rows.lower_bound_active, std::vector<bool>(4, false));
    EXPECT_TRUE(rows.upper_bound_active.empty());
    // Row 1 (x = 1 edge) is k x'' with k = dt^2/2 + dt / omega.
    EXPECT_NEAR(rows.coefficient_matrix(1, 0), 0.00005 + 0.01 / std::sqrt(10.0), 1e-15);
    EXPECT_NEAR(rows.coefficient_matrix(1, 0), 0.0032123, 1e-7);
    EXPECT_EQ(ids.count("cp"), 1u);
    // At rest the bias is N c_xy for every dt.
    for (const double dt : {0.001, 0.01, 0.1}) {
      SourceIdRegistry fresh;
      const auto q = prepare_capture_point_constraints(*robot, {capture()}, fresh, dt);
      ASSERT_EQ(q.status, 0);
      const Eigen::VectorXd expected =
          q.constraints[0].geometry.normals * Eigen::Vector2d(0.5, 0.5);
      EXPECT_LT((q.rows[0].affine_bias - expected).norm(), 1e-15) << dt;
    }
  }
  const std::string L = "capture-point acceleration constraint 'cp'";
  struct Case {
    const char* name;
    CapturePointAccelerationConstraint c;
    int status;
    std::string message;
  };
  std::vector<Case> cases;
  for (const double omega : {0.0, -1.0, kNaN, kInf}) {
    Case k{"bad omega", capture(), 1, L + " omega must be positive when provided"};
    k.c.omega = omega;
    cases.push_back(k);
  }
  cases.push_back({"empty id", capture(""), 1,
                   "capture-point acceleration constraint source_id must not be empty"});
  {
    Case k{"moving frame", capture(), 1,
           L + " support frame must be world or structurally root-fixed; moving frames are unsupported"};
    k.c.definition.frame_name = "saddle";
    cases.push_back(k);
  }
  for (const Case& k : cases) {
    SourceIdRegistry ids;
    const auto p = prepare_capture_point_constraints(*robot, {k.c}, ids, kDt);
    EXPECT_EQ(p.status, k.status) << k.name;
    EXPECT_EQ(p.message, k.message) << k.name;
    EXPECT_TRUE(p.rows.empty() && p.constraints.empty() && p.row_count == 0) << k.name;
    // Refused before the duplicate check: the identifier is not taken.
    EXPECT_EQ(ids.count("cp"), 0u) << k.name;
  }
  {
    SourceIdRegistry ids{"cp"};
    const auto p = prepare_capture_point_constraints(*robot, {capture()}, ids, kDt);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.message, "duplicate acceleration constraint source_id 'cp'");
  }
  {  // A CoM on the support plane gives no omega.
    robot->update_kinematics(Eigen::Vector3d(0.5, 0.5, 0.0), Eigen::Vector3d::Zero());
    SourceIdRegistry ids;
    const auto p = prepare_capture_point_constraints(*robot, {capture()}, ids, kDt);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.message, L + " cannot derive omega from nonpositive support-frame CoM height or "
                             "non-downward gravity");
  }
}

// The predicted capture point of the rows against c + c'/omega at the end of the step, with c'
// from central differences of the model's CoM along the step: their gap is the step's O(dt^2)
// curvature, a fourth per halving. (The momentum would not do here: the fixed pelvis's mass is
// in the total mass but not in the CoM of the moving bodies, so h_lin / M is 25.2 / 31.2 of c'.)
TEST(CapturePointAcceleration, RowsMatchTheCapturePointOfTheStep) {
  auto robot = test::fixed_biped();
  const int nv = robot->nv();
  std::mt19937 rng(8);
  for (int trial = 0; trial < 3; ++trial) {
    const Eigen::VectorXd q = test::biped_stance(*robot) + test::random_vector(rng, nv, -0.2, 0.2);
    const Eigen::VectorXd dq = test::random_vector(rng, nv, -1.0, 1.0);
    const Eigen::VectorXd ddq = test::random_vector(rng, nv, -5.0, 5.0);
    CapturePointAccelerationConstraint c = capture();
    c.definition = ground_square();
    c.omega = 3.0;
    double previous = 0.0;
    for (const double dt : {0.02, 0.01, 0.005}) {
      robot->update_kinematics(q, dq);
      const SE3 ground = robot->get_frame_pose("ground");
      SourceIdRegistry ids;
      const auto p = prepare_capture_point_constraints(*robot, {c}, ids, dt);
      ASSERT_EQ(p.status, 0) << p.message;
      const Eigen::VectorXd predicted = p.rows[0].coefficient_matrix * ddq + p.rows[0].affine_bias;
      const auto com_at = [&](double t) {
        robot->update_kinematics(q + t * dq + 0.5 * t * t * ddq);
        return Eigen::Vector3d(ground.act_inv(robot->get_com_position()));
      };
      const Eigen::Vector3d com = com_at(dt);
      const double e = 1e-6;
      const Eigen::Vector3d com_rate = (com_at(dt + e) - com_at(dt - e)) / (2 * e);
      const Eigen::Vector2d xi = com.head<2>() + com_rate.head<2>() / 3.0;
      const Eigen::VectorXd exact = p.constraints[0].geometry.normals * xi;
      const double error = (predicted - exact).cwiseAbs().maxCoeff();
      if (previous > 0.0) {
        EXPECT_GT(previous / error, 3.3) << "dt " << dt;
        EXPECT_LT(previous / error, 4.7) << "dt " << dt;
      }
      previous = error;
    }
  }
}

TEST(CapturePointAcceleration, NextStateCheckAndDiagnostics) {
  auto robot = test::point_mass();
  robot->update_kinematics(Eigen::Vector3d(0.5, 0.5, 0.981), Eigen::Vector3d::Zero());
  SourceIdRegistry ids;
  const auto p = prepare_capture_point_constraints(*robot, {capture()}, ids, kDt);
  ASSERT_EQ(p.status, 0);
  const PreparedCapturePointConstraint& prepared = p.constraints[0];
  CapturePointAccelerationDiagnostics d;
  // Inside: xi = 0.9 + 0.1 sqrt(10) / sqrt(10).
  auto r = validate_capture_point_constraint_acceptance(prepared, *robot, Eigen::Vector3d(0.9, 0.5, 0.981),
                                                        Eigen::Vector3d(0.1 * std::sqrt(10.0) - 0.1, 0, 0), &d);
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_TRUE(d.postvalidated);
  EXPECT_EQ(d.source_id, "cp");
  EXPECT_NEAR(d.predicted_point_xy.x(), 0.9 + 0.1 - 0.1 / std::sqrt(10.0), 1e-12);
  EXPECT_NEAR(d.frozen_omega, std::sqrt(10.0), 1e-12);
  EXPECT_EQ(d.half_plane_slacks.size(), 4);
  // The same position moving out faster leaves the polygon: filled, not postvalidated.
  r = validate_capture_point_constraint_acceptance(prepared, *robot, Eigen::Vector3d(0.9, 0.5, 0.981),
                                                   Eigen::Vector3d(1.0, 0, 0), &d);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.message, "capture-point acceleration constraint 'cp' accepted capture point violates support polygon");
  EXPECT_FALSE(d.postvalidated);
  EXPECT_LT(d.min_slack, 0.0);
  // An evaluation that raises leaves the record as it was.
  CapturePointAccelerationDiagnostics untouched;
  r = validate_capture_point_constraint_acceptance(prepared, *robot, Eigen::Vector2d::Zero(),
                                                   Eigen::Vector3d::Zero(), &untouched);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.message.rfind("capture-point acceleration constraint 'cp' accepted capture-point evaluation failed: ", 0), 0u) << r.message;
  EXPECT_TRUE(untouched.source_id.empty());
  EXPECT_TRUE(std::isnan(untouched.predicted_point_xy.x()));
}

// A CoM support polygon caps the CoM acceleration toward an edge at b = 0.099 (its rows' share
// of the default 0.1): a capture point at an edge with the CoM still moving toward it faster than
// b / omega leaves it whatever the next step does. The rows hold the step's end where braking at
// b keeps the capture point inside for good (its farthest point, closed form, from the constant
// acceleration step), and a state past that asks no more than b. Without a polygon, or with one
// in another frame, the rows are the plain ones.
TEST(CapturePointAcceleration, HeldWhereThePolygonsCapCanStopIt) {
  auto robot = test::point_mass();
  const double omega = std::sqrt(10.0), b = 0.099;
  ComSupportPolygonAccelerationConstraint polygon;
  polygon.source_id = "polygon";
  polygon.definition.support_polygon = test::unit_square();
  ComSupportPolygonAccelerationConstraint elsewhere = polygon;
  elsewhere.definition.frame_name = "saddle";
  const std::vector<ComSupportPolygonAccelerationConstraint> with = {polygon}, other = {elsewhere};
  // (x, x'): far, on the envelope's way in, at the edge moving out, and past every envelope.
  const double states[][2] = {{0.5, 0.05}, {0.9, 0.05}, {0.95, 0.02}, {0.985, 0.04}, {0.99, 0.0}, {0.98, 0.06}};
  int tightened = 0;
  for (const double dt : {0.001, 0.005, 0.05}) {
    for (const auto& [x, v] : states) {
      SCOPED_TRACE("dt " + std::to_string(dt) + " x " + std::to_string(x) + " v " + std::to_string(v));
      robot->update_kinematics(Eigen::Vector3d(x, 0.5, 0.981), Eigen::Vector3d(v, 0.0, 0.0));
      const auto prepare = [&](const std::vector<ComSupportPolygonAccelerationConstraint>* polygons) {
        SourceIdRegistry ids;
        PreparedCapturePointConstraints out;
        CapturePointPreparationScratch scratch;
        prepare_capture_point_constraints(*robot, {capture()}, ids, dt, out, scratch, polygons);
        EXPECT_EQ(out.status, 0) << out.message;
        return out;
      };
      const PreparedCapturePointConstraints plain = prepare(nullptr), held = prepare(&with);
      for (const auto* polygons : {&other, static_cast<const decltype(other)*>(nullptr)}) {
        const PreparedCapturePointConstraints p = prepare(polygons);
        EXPECT_EQ(p.rows[0].upper_bounds, plain.rows[0].upper_bounds);
      }
      EXPECT_EQ(held.rows[0].coefficient_matrix, plain.rows[0].coefficient_matrix);
      EXPECT_EQ(held.rows[0].affine_bias, plain.rows[0].affine_bias);
      EXPECT_TRUE((held.rows[0].upper_bounds.array() <= plain.rows[0].upper_bounds.array()).all());
      // The x = 1 edge: the largest x'' its row leaves, and the step's end under it.
      const Eigen::MatrixXd& N = held.constraints[0].geometry.normals;
      Eigen::Index e = 0;
      (N.col(0)).maxCoeff(&e);
      const AffineAccelerationConstraint& rows = held.rows[0];
      const double a = (rows.upper_bounds[e] - rows.affine_bias[e]) / rows.coefficient_matrix(e, 0);
      const auto farthest = [&](double accel) {
        const double x1 = x + dt * v + 0.5 * dt * dt * accel, v1 = v + dt * accel;
        return x1 + v1 / omega + std::pow(std::max(v1 - b / omega, 0.0), 2) / (2.0 * b);
      };
      const double plain_a =
          (plain.rows[0].upper_bounds[e] - plain.rows[0].affine_bias[e]) / plain.rows[0].coefficient_matrix(e, 0);
      tightened += a < plain_a;
      // A step braking at 0.9 b that keeps the capture point inside for good: the rows' step too.
      if (farthest(-0.9 * b) <= 1.0) {
        EXPECT_LE(farthest(a), 1.0 + 1e-12) << "a " << a;
      }
      EXPECT_GE(a, std::min(plain_a, -b));  // never more braking than the cap, but the plain row's
      EXPECT_LE(a, plain_a + 1e-12);
    }
  }
  EXPECT_GE(tightened, 6);
}

// The point mass pulled past an edge under the polygon's default policy and a capture point on
// the same square: the capture point reaches the edge and every next solve finds an answer
// (before, the capture point came to the edge with the CoM moving at omega x' = 0.2 > 0.1).
TEST(CapturePointAcceleration, PulledToAnEdgeUnderThePolygonsCap) {
  for (const double dt : {0.001, 0.005, 0.05}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    auto robot = test::point_mass();
    AccelerationSolver solver(robot);
    auto com = solver.add_com_task("com");
    com->solve_mode = TaskSolveMode::MIN_ERROR;
    com->setTargetPosition(Eigen::Vector3d(3.0, 0.7, 0.981));
    AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    ComSupportPolygonAccelerationConstraint polygon;
    polygon.source_id = "polygon";
    polygon.definition.support_polygon = test::unit_square();
    options.com_support_polygon_constraints = {polygon};
    options.capture_point_constraints = {capture()};
    Eigen::VectorXd q(3), dq = Eigen::VectorXd::Zero(3);
    q << 0.7, 0.5, 0.981;
    double closest = 1.0;
    for (int k = 0; k < static_cast<int>(8.0 / dt); ++k) {
      const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << k << ": " << r.status_message;
      const CapturePointAccelerationDiagnostics& d = r.capture_point_diagnostics.at(0);
      // The exact capture point of the next state.
      const double xi = r.q_solution[0] + r.joint_velocities_next[0] / d.frozen_omega;
      ASSERT_LE(xi, 1.0 + 1e-9) << "cycle " << k;
      closest = std::min(closest, 1.0 - xi);
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
    EXPECT_LT(closest, 1e-3);
  }
}

TEST(ZmpAcceleration, AtRestTheZmpIsTheCom) {
  auto robot = test::point_mass();
  const Eigen::Vector3d q(0.3, 0.6, 0.8);
  const double M = com_mass(*robot, q);
  robot->update_kinematics(q, Eigen::Vector3d::Zero());
  SourceIdRegistry ids;
  const auto p = prepare_zmp_constraints(*robot, {zmp()}, ids);
  ASSERT_EQ(p.status, 0) << p.message;
  EXPECT_EQ(p.row_count, 5u);
  const AffineAccelerationConstraint& rows = p.rows[0];
  EXPECT_EQ(rows.lower_bound_active, (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(rows.upper_bound_active, (std::vector<bool>{false, true, true, true, true}));
  EXPECT_NEAR(rows.affine_bias[0], 9.81 * M, 1e-12);  // the force gate at ddq = 0
  ZmpAccelerationDiagnostics d;
  auto r = validate_zmp_constraint_acceptance(p.constraints[0], *robot, q, Eigen::Vector3d::Zero(),
                                              Eigen::Vector3d::Zero(), &d);
  EXPECT_EQ(r.status, 0) << r.message;
  EXPECT_NEAR(d.force_z, 9.81 * M, 1e-12);
  EXPECT_LT((d.predicted_point_xy - q.head<2>()).norm(), 1e-12);
  EXPECT_TRUE(d.postvalidated);
  // The force gate within its tolerance: 5e-9 short passes, 2e-8 short fails.
  for (const auto& [shortfall, status] : {std::pair{5e-9, 0}, std::pair{2e-8, 2}}) {
    ZmpAccelerationConstraint c = zmp();
    c.fz_min = 9.81 * M + shortfall;
    SourceIdRegistry fresh;
    const auto g = prepare_zmp_constraints(*robot, {c}, fresh);
    ASSERT_EQ(g.status, 0);
    ZmpAccelerationDiagnostics gd;
    r = validate_zmp_constraint_acceptance(g.constraints[0], *robot, q, Eigen::Vector3d::Zero(),
                                           Eigen::Vector3d::Zero(), &gd);
    EXPECT_EQ(r.status, status) << shortfall;
    if (status != 0) {
      EXPECT_EQ(r.message, "ZMP acceleration constraint 'zmp' accepted ZMP vertical force is below fz_min");
      EXPECT_FALSE(gd.postvalidated);
    }
  }
  // Falling freely there is no vertical force.
  r = validate_zmp_constraint_acceptance(p.constraints[0], *robot, q, Eigen::Vector3d::Zero(),
                                         Eigen::Vector3d(0, 0, -9.81), &d);
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(d.postvalidated);
  for (const double fz : {0.0, -1.0, kNaN, kInf}) {
    ZmpAccelerationConstraint c = zmp();
    c.fz_min = fz;
    SourceIdRegistry fresh;
    const auto f = prepare_zmp_constraints(*robot, {c}, fresh);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.message, "ZMP acceleration constraint 'zmp' fz_min must be positive");
    EXPECT_EQ(fresh.count("zmp"), 0u);
  }
}

// With a step length the rows after the first m + 1 are those of the step's end. Against the
// wrench at t = dt of the same path the force gate errs by O(dt^2) (a quarter when dt halves);
// the half-planes, whose moment takes the velocity change's share only as the force does, still
// err far less than the start's rows, which miss by the whole change over the step.
TEST(ZmpAcceleration, StepEndRowsMatchTheWrenchAtTheStepsEnd) {
  auto robot = test::fixed_biped();
  const int nv = robot->nv();
  const double M = com_mass(*robot, test::biped_stance(*robot));
  std::mt19937 rng(5);
  ZmpAccelerationConstraint c = zmp();
  c.definition = ground_square();
  for (int trial = 0; trial < 3; ++trial) {
    const Eigen::VectorXd q = test::biped_stance(*robot) + test::random_vector(rng, nv, -0.2, 0.2);
    const Eigen::VectorXd dq = test::random_vector(rng, nv, -3.0, 3.0);
    const Eigen::VectorXd ddq = test::random_vector(rng, nv, -10.0, 10.0);
    // The largest error of the end rows and of the start rows against the truth at t = dt.
    const auto errors = [&](double dt) {
      robot->update_kinematics(q, dq);
      SourceIdRegistry ids;
      const auto p = prepare_zmp_constraints(*robot, {c}, ids, dt);
      EXPECT_EQ(p.status, 0) << p.message;
      const SupportPolygonGeometry& G = p.constraints[0].geometry;
      const Eigen::Index k = G.normals.rows() + 1;
      EXPECT_EQ(p.row_count, static_cast<std::size_t>(2 * k));
      const Eigen::VectorXd rows = p.rows[0].coefficient_matrix * ddq + p.rows[0].affine_bias;
      const auto h = [&](double t) {
        return Eigen::VectorXd(robot->compute_centroidal_momentum(q + t * dq + 0.5 * t * t * ddq, dq + t * ddq));
      };
      const double e = 1e-5;
      const Eigen::VectorXd hd = (h(dt + e) - h(dt - e)) / (2 * e);
      const Eigen::VectorXd q_end = q + dt * dq + 0.5 * dt * dt * ddq;
      robot->update_kinematics(q_end, dq + dt * ddq);
      const SE3 ground = robot->get_frame_pose("ground");
      const Eigen::Matrix3d Rt = ground.rotation().transpose();
      const Eigen::Vector3d com = ground.act_inv(robot->get_com_position());
      const Eigen::Vector3d f = Rt * (hd.head<3>() - M * robot->get_gravity());
      const Eigen::Vector3d kd = Rt * hd.tail<3>();
      const Eigen::Vector2d point(com.x() - (com.z() * f.x() + kd.y()) / f.z(),
                                  com.y() + (kd.x() - com.z() * f.y()) / f.z());
      Eigen::VectorXd truth(k);
      truth[0] = f.z();
      for (Eigen::Index i = 0; i + 1 < k; ++i) truth[i + 1] = (G.normals.row(i).dot(point) - G.offsets[i]) * f.z();
      return std::array<double, 3>{std::abs(rows[k] - truth[0]), (rows.tail(k) - truth).cwiseAbs().maxCoeff(),
                                   (rows.head(k) - truth).cwiseAbs().maxCoeff()};
    };
    const auto [gate_long, end_long, start_long] = errors(2e-3);
    const auto [gate_short, end_short, start_short] = errors(1e-3);
    EXPECT_LT(end_long, 0.1 * start_long) << "trial " << trial;
    EXPECT_LT(gate_short, 0.35 * gate_long) << "trial " << trial;
    EXPECT_GT(start_short, 0.4 * start_long) << "trial " << trial;
  }
}

// Row i against (n . p - d) f_z with the contact wrench from central differences of the
// centroidal momentum along q(t) = q + t dq + t^2/2 ddq, in the ground frame's axes.
TEST(ZmpAcceleration, RowsMatchTheWrenchOfTheStep) {
  auto robot = test::fixed_biped();
  const int nv = robot->nv();
  // The pelvis hangs from the world: it is in the total mass, not in the CoM or the momentum.
  const double M = com_mass(*robot, test::biped_stance(*robot));
  EXPECT_GT(robot->get_total_mass() - M, 1.0);
  std::mt19937 rng(12);
  ZmpAccelerationConstraint c = zmp();
  c.definition = ground_square();
  for (int trial = 0; trial < 3; ++trial) {
    const Eigen::VectorXd q = test::biped_stance(*robot) + test::random_vector(rng, nv, -0.2, 0.2);
    const Eigen::VectorXd dq = test::random_vector(rng, nv, -1.0, 1.0);
    const Eigen::VectorXd ddq = test::random_vector(rng, nv, -5.0, 5.0);
    robot->update_kinematics(q, dq);
    const SE3 ground = robot->get_frame_pose("ground");
    const Eigen::Matrix3d Rt = ground.rotation().transpose();
    const Eigen::Vector3d com = ground.act_inv(robot->get_com_position());
    SourceIdRegistry ids;
    const auto p = prepare_zmp_constraints(*robot, {c}, ids);
    ASSERT_EQ(p.status, 0) << p.message;
    const Eigen::VectorXd rows = p.rows[0].coefficient_matrix * ddq + p.rows[0].affine_bias;
    const auto h = [&](double t) {
      return Eigen::VectorXd(robot->compute_centroidal_momentum(q + t * dq + 0.5 * t * t * ddq, dq + t * ddq));
    };
    const double e = 1e-5;
    const Eigen::VectorXd hd = (h(e) - h(-e)) / (2 * e);
    const Eigen::Vector3d f = Rt * (hd.head<3>() - M * robot->get_gravity());
    const Eigen::Vector3d kd = Rt * hd.tail<3>();
    const Eigen::Vector2d zmp_point(com.x() - (com.z() * f.x() + kd.y()) / f.z(),
                                    com.y() + (kd.x() - com.z() * f.y()) / f.z());
    const SupportPolygonGeometry& G = p.constraints[0].geometry;
    const double scale = 1e-6 * (1.0 + std::abs(f.z()));
    EXPECT_NEAR(rows[0], f.z(), scale);
    for (Eigen::Index i = 0; i < G.normals.rows(); ++i) {
      const double expected = (G.normals.row(i).dot(zmp_point) - G.offsets[i]) * f.z();
      EXPECT_NEAR(rows[i + 1], expected, scale) << "half-plane " << i;
    }
  }
}
