// The geometric and balance families inside AccelerationSolver::solve: order, identifiers,
// diagnostics, and randomized closed loops of the biped and the quadruped (fixed bases) whose
// every accepted step is checked by independently computed next-state quantities.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>

#include "detail/constraints/support_polygon.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/tasks.hpp"
#include "support.hpp"

using namespace soravel;

namespace {

// Runs AccelerationSolver with support-polygon, capture-point and ZMP constraints and judges its
// answers against values recomputed from the robot model. The point mass, standing in the unit
// square, serves the checks of ids, order and diagnostics. The loop tests feed q_solution and
// joint_velocities_next into the next solve and hand each accepted step to measure(), whose points
// min_slack() compares with the polygon edges. Solver and checks share one RobotModel, and frame
// poses belong to its last update_kinematics call, so each check updates the model before it reads
// them.
constexpr double kDt = 0.01;

// Sets the polygon alone and leaves frame and margin at their defaults. The three constraint types
// take the same definition type, so one helper serves them all.
ComSupportPolygonConstraintDefinition square() {
  ComSupportPolygonConstraintDefinition d;
  d.support_polygon = test::unit_square();
  return d;
}

}  // namespace

TEST(BalanceInTheSolve, IdentifiersAndOrder) {
  auto robot = test::point_mass();
  AccelerationSolver solver(robot);
  // The point mass's configuration is its CoM, so this state rests at the middle of the unit
  // square, 0.981 above its plane.
  const Eigen::Vector3d q(0.5, 0.5, 0.981), dq = Eigen::Vector3d::Zero();
  ComSupportPolygonAccelerationConstraint polygon;
  polygon.source_id = "x";
  polygon.definition = square();
  CapturePointAccelerationConstraint capture;
  capture.source_id = "x";
  capture.definition = square();
  ZmpAccelerationConstraint zmp;
  zmp.source_id = "x";
  zmp.definition = square();
  {  // The family prepared later reports the duplicate.
    AccelerationSolveOptions o;
    o.com_support_polygon_constraints = {polygon};
    o.capture_point_constraints = {capture};
    const auto r = solver.solve(q, dq, kDt, o);
    EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
    EXPECT_EQ(r.status_message, "duplicate acceleration constraint source_id 'x'");
    // Only the polygon list is emptied: the capture point stays in the options, so the next solve
    // pairs it with the ZMP constraint.
    o.com_support_polygon_constraints.clear();
    o.zmp_constraints = {zmp};
    EXPECT_EQ(solver.solve(q, dq, kDt, o).status_message,
              "duplicate acceleration constraint source_id 'x'");
    AffineAccelerationConstraint affine;
    affine.source_id = "x";
    // A zero row with bounds -1 and 1 holds for every acceleration, which leaves the shared id as
    // the row's only conflict.
    affine.coefficient_matrix = Eigen::MatrixXd::Zero(1, 3);
    affine.affine_bias = Eigen::VectorXd::Zero(1);
    affine.lower_bounds = Eigen::VectorXd::Constant(1, -1.0);
    affine.upper_bounds = Eigen::VectorXd::Constant(1, 1.0);
    // Fresh options drop the capture-point and ZMP constraints, so the duplicate can only lie
    // between the affine row and the polygon.
    o = AccelerationSolveOptions{};
    o.affine_constraints = {affine};
    o.com_support_polygon_constraints = {polygon};
    EXPECT_EQ(solver.solve(q, dq, kDt, o).status_message,
              "duplicate acceleration constraint source_id 'x'");
  }
  {  // The first failing family in the solve's order speaks.
    AccelerationSolveOptions o;
    // Both ids are now empty, so either family would be refused. The capture point is put into the
    // options first, yet the polygon's message is expected: the solve's order decides, not the
    // order of assignment.
    polygon.source_id.clear();
    capture.source_id.clear();
    o.capture_point_constraints = {capture};
    o.com_support_polygon_constraints = {polygon};
    const auto r = solver.solve(q, dq, kDt, o);
    EXPECT_EQ(r.status_message, "CoM support-polygon constraint source_id must not be empty");
    EXPECT_TRUE(r.capture_point_diagnostics.empty());
  }
  {  // A centre of mass outside under REJECT: the family's status and message, unchanged.
    AccelerationSolveOptions o;
    polygon.source_id = "p";
    polygon.policy.outside_policy = ComSupportPolygonOutsidePolicy::REJECT;
    o.com_support_polygon_constraints = {polygon};
    // With the corners (0,0), (1,0), (1,1), (0,1), edge 1 counted from zero is the line x = 1, and
    // x = 1.5 lies 0.5 beyond it.
    const auto r = solver.solve(Eigen::Vector3d(1.5, 0.5, 0.981), dq, kDt, o);
    EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
    EXPECT_EQ(r.status_message,
              "CoM support-polygon constraint 'p' current-state edge 1 is outside the support polygon");
  }
}

TEST(BalanceInTheSolve, OneDiagnosticsRecordPerValidatedConstraint) {
  auto robot = test::point_mass();
  AccelerationSolver solver(robot);
  auto com = solver.add_com_task("com");
  com->solve_mode = TaskSolveMode::MIN_ERROR;
  // The target keeps the height of the start and lies inside the square, 0.2 away in x and 0.1 in
  // y.
  com->setTargetPosition(Eigen::Vector3d(0.7, 0.4, 0.981));
  AccelerationSolveOptions o;
  for (const char* id : {"a", "b"}) {
    CapturePointAccelerationConstraint c;
    c.source_id = id;
    c.definition = square();
    o.capture_point_constraints.push_back(c);
  }
  ZmpAccelerationConstraint z;
  z.source_id = "z";
  z.definition = square();
  o.zmp_constraints = {z};
  Eigen::VectorXd q(3), dq = Eigen::VectorXd::Zero(3);
  q << 0.5, 0.5, 0.981;
  const auto r = solver.solve(q, dq, kDt, o);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  // Two constraints of one family give two records, in the order they were added, and not one
  // record for the family.
  ASSERT_EQ(r.capture_point_diagnostics.size(), 2u);
  EXPECT_EQ(r.capture_point_diagnostics[0].source_id, "a");
  EXPECT_EQ(r.capture_point_diagnostics[1].source_id, "b");
  EXPECT_TRUE(r.capture_point_diagnostics[1].postvalidated);
  // No omega is set, so it comes from gravity over the CoM height: sqrt(9.81 / 0.981) = sqrt(10).
  EXPECT_NEAR(r.capture_point_diagnostics[0].frozen_omega, std::sqrt(10.0), 1e-12);
  ASSERT_EQ(r.zmp_diagnostics.size(), 1u);
  EXPECT_TRUE(r.zmp_diagnostics[0].postvalidated);
  EXPECT_GT(r.zmp_diagnostics[0].force_z, 1.0);
}

namespace {

// What one robot needs for the randomized loop. The polygon is measured at the stance, before any
// margin is applied, and the robot is the same object the solver will hold.
struct Scenario {
  std::string name;
  std::shared_ptr<RobotModel> robot;
  Eigen::VectorXd stance;
  std::string frame;
  Eigen::MatrixXd polygon;        // in the frame's x-y plane
  std::optional<double> omega;    // given when the CoM height gives none
  std::string bounded_frame;      // held by a torso pose bound near its stance position
  Eigen::Vector3d bounded_axes;   // the world axes it is held along
};

Scenario biped_scenario() {
  Scenario s;
  s.name = "biped";
  s.robot = test::fixed_biped(20.0);
  s.stance = test::biped_stance(*s.robot);
  s.frame = "ground";
  s.bounded_frame = "l_sole";
  s.bounded_axes << 1, 1, 1;
  // The frame poses below are those of the stance only because the kinematics are updated first.
  s.robot->update_kinematics(s.stance);
  const SE3 ground = s.robot->get_frame_pose("ground");
  s.polygon.resize(8, 2);
  int row = 0;
  for (const char* sole : {"l_sole", "r_sole"}) {
    const SE3 pose = s.robot->get_frame_pose(sole);
    // Each sole corner goes from sole to world to ground coordinates and loses its height. Two
    // soles with two x and two y values fill the eight rows exactly, in loop order and not around
    // an outline.
    for (const double x : {-0.08, 0.14})
      for (const double y : {-0.05, 0.05})
        s.polygon.row(row++) =
            ground.act_inv(pose.rotation() * Eigen::Vector3d(x, y, 0) + pose.translation()).head<2>().transpose();
  }
  return s;
}

Scenario quadruped_scenario() {
  Scenario s;
  s.name = "quadruped";
  s.robot = test::fixed_quadruped(20.0);
  s.stance = test::quadruped_stance();
  s.frame = "world";
  s.bounded_frame = "LF_FOOT";
  s.bounded_axes << 1, 1, 1;
  s.robot->update_kinematics(s.stance);
  s.polygon.resize(4, 2);
  int row = 0;
  // The feet's polygon shrunk about the CoM to a third: the hanging legs can carry the CoM
  // only a few centimetres.
  const Eigen::Vector2d c = s.robot->get_com_position().head<2>();
  // The feet are named in order around the body, so the rows trace the outline. A foot 0.3 m from
  // the CoM gives a corner 0.1 m from it, in the same direction.
  for (const char* foot : {"LF_FOOT", "RF_FOOT", "RH_FOOT", "LH_FOOT"})
    s.polygon.row(row++) =
        (c + (s.robot->get_frame_pose(foot).translation().head<2>() - c) / 3.0).transpose();
  // At this omega a CoM rate of 0.2 m/s puts the capture point 0.05 m ahead of the CoM.
  s.omega = 4.0;
  return s;
}

// CoM, capture point and ZMP of the next state, each computed from the model directly: the CoM
// rate and the wrench from central differences of the CoM and of the momentum along the
// continued step.
struct NextStateBalance {
  // The points are in the x-y plane of the frame given to measure(). The vertical force fz is kept
  // beside them because the ZMP is a quotient by it, and callers require it to be positive.
  Eigen::Vector2d com, capture, zmp;
  double fz = 0.0;
};

// Takes the state at the end of a step and the acceleration that led there, continued a little
// beyond it. The frame is read once at q1 and held for all the differences, so it must not move
// with the joints. The call leaves the robot at some other configuration than q1: update the
// kinematics again before reading poses.
NextStateBalance measure(RobotModel& robot, const std::string& frame, double omega,
                         const Eigen::VectorXd& q1, const Eigen::VectorXd& v1,
                         const Eigen::VectorXd& ddq) {
  const double M = robot.get_total_mass();
  robot.update_kinematics(q1);
  const SE3 F = frame == "world" ? SE3::Identity() : robot.get_frame_pose(frame);
  const Eigen::Matrix3d Rt = F.rotation().transpose();
  const Eigen::Vector3d c = F.act_inv(robot.get_com_position());
  const double e = 1e-5;
  // The displacement already contains the time t, hence the 1.0 given to integrate.
  const auto com_at = [&](double t) {
    robot.update_kinematics(robot.integrate(q1, t * v1 + 0.5 * t * t * ddq, 1.0));
    return Eigen::Vector3d(F.act_inv(robot.get_com_position()));
  };
  // The acceleration term is the same at e and -e and cancels, so the difference gives the rate at
  // q1 itself, with an error that falls with the square of e.
  const Eigen::Vector3d cd = (com_at(e) - com_at(-e)) / (2 * e);
  // Velocity and configuration advance together, so the derivative holds both the effect of ddq
  // and the terms that come from the motion. With v1 alone the effect of ddq on the momentum would
  // be lost.
  const auto h = [&](double t) {
    return Eigen::VectorXd(robot.compute_centroidal_momentum(
        robot.integrate(q1, t * v1 + 0.5 * t * t * ddq, 1.0), v1 + t * ddq));
  };
  const Eigen::VectorXd hd = (h(e) - h(-e)) / (2 * e);
  // Newton's law solved for the support force. At rest the momentum rate is zero and the force is
  // the weight, pointing up.
  const Eigen::Vector3d f = Rt * (hd.head<3>() - M * robot.get_gravity());
  const Eigen::Vector3d kd = Rt * hd.tail<3>();
  NextStateBalance out;
  out.com = c.head<2>();
  out.capture = c.head<2>() + cd.head<2>() / omega;
  // The point of the plane z = 0 where the horizontal moments of the support force vanish. At rest
  // it lies below the CoM. With c.z = 1, f.x / f.z = 0.1 and no angular momentum rate it falls 0.1
  // behind the CoM in x.
  out.zmp = Eigen::Vector2d(c.x() - (c.z() * f.x() + kd.y()) / f.z(),
                            c.y() + (kd.x() - c.z() * f.y()) / f.z());
  out.fz = f.z();
  return out;
}

// Positive inside all edges, zero on one, negative once any edge is crossed. The geometry needs at
// least one edge, since minCoeff has no value on an empty vector; the tests assert the
// preparation's status before they come here.
double min_slack(const detail::SupportPolygonGeometry& g, const Eigen::Vector2d& p) {
  return (g.offsets - g.normals * p).minCoeff();
}

}  // namespace

// The ZMP alone on the feet of the hung biped, a CoM task pulling past them (the README's
// scene): every step is accepted, at every step length. Its rows at the step's start alone let
// fast limbs end a step where no acceleration within the joint box met them, at dt 0.02 from
// cycle 171 and at dt 0.05 from cycle 26 on.
TEST(BalanceInTheSolve, ZmpAloneKeepsTheLoopGoing) {
  auto robot = test::fixed_biped();
  const int nv = robot->nv();
  Eigen::VectorXd stance = robot->neutral_configuration();
  for (const std::string side : {"l", "r"}) {
    // Hip, knee and ankle pitch sum to zero: -0.35 + 0.7 - 0.35. The arms keep their neutral
    // angles, unlike in biped_stance().
    stance[robot->get_joint_config_index(side + "_hip_pitch")] = -0.35;
    stance[robot->get_joint_config_index(side + "_knee")] = 0.7;
    stance[robot->get_joint_config_index(side + "_ankle_pitch")] = -0.35;
  }
  robot->update_kinematics(stance);
  const SE3 ground = robot->get_frame_pose("ground");
  const Eigen::Vector3d left = ground.act_inv(robot->get_frame_pose("l_sole").translation());
  const Eigen::Vector3d right = ground.act_inv(robot->get_frame_pose("r_sole").translation());
  ZmpAccelerationConstraint zmp;
  zmp.source_id = "zmp";
  zmp.definition.support_polygon.resize(4, 2);
  // One rectangle around both feet, its corners in order around it. It takes both x limits from
  // the left foot and runs in y from the right foot to the left, so the left foot must have the
  // larger y.
  zmp.definition.support_polygon << left.x() - 0.08, right.y() - 0.05, left.x() + 0.14, right.y() - 0.05,
      left.x() + 0.14, left.y() + 0.05, left.x() - 0.08, left.y() + 0.05;
  zmp.definition.frame_name = "ground";
  AccelerationSolveOptions options;
  options.zmp_constraints = {zmp};
  // The 0.15 m are along the ground frame's y axis; the rotation turns them into world axes, in
  // which the CoM position is given.
  const Eigen::Vector3d target = robot->get_com_position() + ground.rotation() * Eigen::Vector3d(0.0, 0.15, 0.0);
  // Prepared from the very definition the solver receives, so the check below uses the same edges.
  const detail::SupportPolygonGeometryResult feet =
      detail::prepare_support_polygon_geometry(zmp.definition, "test", "feet");
  ASSERT_EQ(feet.status, 0) << feet.message;
  for (const double dt : {0.01, 0.02, 0.05}) {
    SCOPED_TRACE("dt " + std::to_string(dt));
    // A new solver for each step length, so that nothing kept from one loop can affect the next.
    AccelerationSolver solver(robot);
    auto com = solver.add_com_task("com");
    com->solve_mode = TaskSolveMode::MIN_ERROR;
    com->setTargetPosition(target);
    AccelerationTaskReference gains;
    // For a gain of 20 critical damping is 2 sqrt(20) = 8.94, so 9 approaches the target
    // practically without overshoot when no constraint is in the way.
    gains.proportional_gain = 20.0;
    gains.derivative_gain = 9.0;
    solver.set_task_reference("com", gains);
    solver.add_posture_task("posture", {})->setTargetConfiguration(stance);
    Eigen::VectorXd q = stance, dq = Eigen::VectorXd::Zero(nv);
    for (int k = 0; k < 200; ++k) {
      const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << k << ": " << r.status_message;
      // The omega of 1.0 only has to be nonzero here: it enters the capture point alone, which
      // this test does not check.
      const NextStateBalance b =
          measure(*robot, "ground", 1.0, r.q_solution, r.joint_velocities_next, r.joint_accelerations);
      EXPECT_GE(min_slack(feet.geometry, b.zmp), -1e-5) << "cycle " << k;
      EXPECT_GT(b.fz, 0.0) << "cycle " << k;
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
  }
}

// 20 seeds of 200 cycles per robot; the CoM target jumps every 40 cycles, half of the targets
// outside the polygon. Under SUCCESS the next state's CoM, capture point and ZMP lie inside the
// shrunk polygon (the ZMP within its finite-difference error).
TEST(BalanceInTheSolve, RandomizedClosedLoops) {
  for (Scenario s : {biped_scenario(), quadruped_scenario()}) {
    // A reference to the robot the solver also holds: measure() and the pose checks move the
    // solver's own model between solves, and each solve is given q and dq anew.
    RobotModel& robot = *s.robot;
    const int nv = robot.nv();
    AccelerationSolver solver(s.robot);
    auto com = solver.add_com_task("com");
    com->solve_mode = TaskSolveMode::MIN_ERROR;
    auto posture = solver.add_posture_task("posture", {});
    posture->setTargetConfiguration(s.stance);
    AccelerationTaskReference gains;
    gains.proportional_gain = 60.0;
    gains.derivative_gain = 15.0;
    solver.set_task_reference("com", gains);

    AccelerationSolveOptions options;
    ComSupportPolygonAccelerationConstraint polygon;
    polygon.source_id = "polygon";
    polygon.definition.support_polygon = s.polygon;
    polygon.definition.frame_name = s.frame;
    // The capture point and the ZMP copy this definition, margin included, so one shrunk polygon
    // can judge all three points.
    polygon.definition.margin = 0.1;
    polygon.policy.rate_limit = 0.5;
    polygon.policy.acceleration_limit = 2.0;
    polygon.policy.braking_acceleration = 1.0;
    CapturePointAccelerationConstraint capture;
    capture.source_id = "capture";
    capture.definition = polygon.definition;
    // Empty for the biped, whose omega then follows from its CoM height, and 4.0 for the
    // quadruped.
    capture.omega = s.omega;
    ZmpAccelerationConstraint zmp;
    zmp.source_id = "zmp";
    zmp.definition = polygon.definition;
    options.com_support_polygon_constraints = {polygon};
    options.capture_point_constraints = {capture};
    options.zmp_constraints = {zmp};
    // One limb may move kReach from its stance position along the bounded world axes.
    constexpr double kReach = 0.2;
    TorsoPoseBoundAccelerationConstraint limb;
    limb.source_id = "limb";
    limb.definition.frame_name = s.bounded_frame;
    robot.update_kinematics(s.stance);
    const Eigen::Vector3d limb0 = robot.get_frame_pose(s.bounded_frame).translation();
    // The pose is optional and must be assigned before its translation is written through the
    // arrow. With the identity rotation the bounds are offsets from the limb's stance position
    // along the world axes.
    limb.definition.reference_pose = Eigen::Matrix4d::Identity();
    limb.definition.reference_pose->topRightCorner<3, 1>() = limb0;
    limb.definition.lower_bounds << -kReach, -kReach, -kReach, 0, 0, 0;
    limb.definition.upper_bounds = -limb.definition.lower_bounds;
    // The last three axes are masked out, so their zero bounds do not hold the limb's orientation.
    // The policy vectors below still need six entries.
    limb.definition.axis_mask << s.bounded_axes, 0, 0, 0;
    limb.policy.rate_limits = Eigen::VectorXd::Constant(6, 0.5);
    limb.policy.acceleration_limits = Eigen::VectorXd::Constant(6, 20.0);
    limb.policy.lower_braking_accelerations = Eigen::VectorXd::Constant(6, 2.0);
    limb.policy.upper_braking_accelerations = Eigen::VectorXd::Constant(6, 2.0);
    options.torso_pose_bound_constraints = {limb};
    const detail::SupportPolygonGeometryResult shrunk =
        detail::prepare_support_polygon_geometry(polygon.definition, "test", "shrunk");
    ASSERT_EQ(shrunk.status, 0) << shrunk.message;

    robot.update_kinematics(s.stance);
    const SE3 F = s.frame == "world" ? SE3::Identity() : robot.get_frame_pose(s.frame);
    const Eigen::Vector3d com0 = robot.get_com_position();
    // The centre of the targets is the stance CoM in the polygon's frame, not the middle of the
    // polygon.
    const Eigen::Vector2d centre = shrunk.geometry.vertices.empty()
                                       ? Eigen::Vector2d::Zero()
                                       : Eigen::Vector2d(F.act_inv(com0).head<2>());
    // Failures are counted by the first 90 characters of their message, so long messages that
    // differ only further on share an entry.
    std::map<std::string, int> failures;
    int successes = 0, cycles = 0, near_edge = 0, limb_at_bound = 0;
    for (int seed = 0; seed < 20; ++seed) {
      std::mt19937 rng(100 + seed);
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      Eigen::VectorXd q = s.stance, dq = Eigen::VectorXd::Zero(nv);
      // Cycles are counted in the loop header, so a failed solve that leaves through continue is
      // counted too.
      for (int k = 0; k < 200; ++k, ++cycles) {
        // True at k = 0, so each seed has its own target before its first solve. Cycles 0, 80 and
        // 160 draw with reach 0.5, cycles 40 and 120 with 2.0.
        if (k % 40 == 0) {
          // Half the targets fall outside: up to twice the polygon's half-extent away.
          const double reach = (k / 40) % 2 == 0 ? 0.5 : 2.0;
          // Half the width of the polygon before the margin: corners from -0.08 to 0.14 give 0.11,
          // so a reach of 2 allows offsets up to 0.22.
          const Eigen::Vector2d extent =
              (s.polygon.colwise().maxCoeff() - s.polygon.colwise().minCoeff()).transpose() / 2;
          const Eigen::Vector3d local(centre.x() + reach * extent.x() * u(rng),
                                      centre.y() + reach * extent.y() * u(rng),
                                      F.act_inv(com0).z());
          com->setTargetPosition(F.act(local));
        }
        // Declared outside the macro, which wraps its statement in a block of its own.
        AccelerationSolverResult r;
        ASSERT_NO_THROW(r = solver.solve(q, dq, kDt, options));
        if (r.status != SolverStatus::SUCCESS) {
          // A failed solve gives no step to follow. The loop goes on from rest at the stance with
          // the same target, and no random number is drawn, so the seed's later targets stay the
          // same.
          ++failures[r.status_message.substr(0, 90)];
          q = s.stance;
          dq.setZero();
          continue;
        }
        ++successes;
        // The capture point is checked with the omega the solver itself used for this step,
        // whether given or derived.
        const double omega = r.capture_point_diagnostics.at(0).frozen_omega;
        const NextStateBalance b =
            measure(robot, s.frame, omega, r.q_solution, r.joint_velocities_next, r.joint_accelerations);
        EXPECT_GE(min_slack(shrunk.geometry, b.com), -1e-8) << s.name << " seed " << seed << " cycle " << k;
        EXPECT_GE(min_slack(shrunk.geometry, b.capture), -1e-8) << s.name << " seed " << seed << " cycle " << k;
        EXPECT_GE(min_slack(shrunk.geometry, b.zmp), -1e-5) << s.name << " seed " << seed << " cycle " << k;
        EXPECT_GT(b.fz, 0.0);
        // Needed because measure() left the model at one of its difference points.
        robot.update_kinematics(r.q_solution);
        // The largest offset along a bounded axis; a zero in bounded_axes would remove that axis
        // here just as it does in the mask.
        const double limb_offset =
            (robot.get_frame_pose(s.bounded_frame).translation() - limb0).cwiseAbs().cwiseProduct(s.bounded_axes).maxCoeff();
        // Within the tolerance the pose bound's acceptance gives the end state.
        EXPECT_LE(limb_offset, kReach + 1e-8) << s.name << " seed " << seed << " cycle " << k;
        limb_at_bound += limb_offset > kReach - 1e-3;
        // The smallest of the three slacks decides, so a step counts once however many of its
        // points are near an edge.
        near_edge += std::min({min_slack(shrunk.geometry, b.com), min_slack(shrunk.geometry, b.capture),
                               min_slack(shrunk.geometry, b.zmp)}) < 0.01;
        q = r.q_solution;
        dq = r.joint_velocities_next;
      }
    }
    std::cout << s.name << ": " << successes << " of " << cycles << " cycles SUCCESS, "
              << near_edge << " within 1 cm of an edge, " << limb_at_bound
              << " with the limb within 1 mm of its bound\n";
    for (const auto& [message, count] : failures) std::cout << "  " << count << " x " << message << "\n";
    // Each robot runs 20 times 200 = 4000 cycles, of which more than 2000 must succeed. The count
    // near an edge keeps the test from passing on loops that never pressed on the constraints.
    EXPECT_GT(successes, cycles / 2) << s.name;
    EXPECT_GT(near_edge, 50) << s.name;
  }
}
