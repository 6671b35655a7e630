// States that accepted steps and real sensors leave behind: a hair past a bound, moving out at a
// bound, a hair past a braking envelope, a rate between a reserved and a true limit, a centre of
// mass recovering from outside its polygon, a frame name shared by a joint and a link. Each is
// brought back by the next solves.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "acceleration_solve/fixtures.hpp"
#include "detail/constraints/state_box_rows.hpp"
#include "soravel/tasks.hpp"

namespace soravel {
namespace {

std::string robot_path(const std::string& name) {
  return std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/" + name + "/" + name + ".urdf";
}

Eigen::Matrix4d homogeneous(const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = p;
  return T;
}

GeometricConstraintAccelerationPolicy policy(int dimension, double rate, double acceleration,
                                             double braking) {
  GeometricConstraintAccelerationPolicy p;
  p.rate_limits = Eigen::VectorXd::Constant(dimension, rate);
  p.acceleration_limits = Eigen::VectorXd::Constant(dimension, acceleration);
  p.lower_braking_accelerations = Eigen::VectorXd::Constant(dimension, braking);
  p.upper_braking_accelerations = Eigen::VectorXd::Constant(dimension, braking);
  return p;
}

std::shared_ptr<PostureTask> add_posture(AccelerationSolver& solver, const Eigen::VectorXd& target,
                                         double gain) {
  auto posture = solver.add_posture_task("posture", {});
  posture->solve_mode = TaskSolveMode::MIN_ERROR;
  posture->setTargetConfiguration(target);
  AccelerationTaskReference reference;
  reference.proportional_gain = gain;
  reference.derivative_gain = 2.0 * std::sqrt(gain);
  solver.set_task_reference("posture", reference);
  return posture;
}

// Rotation of a frame about the reference's z axis, log(R_ref^T R)_z, for a pure z turn.
double z_turn(RobotModel& robot, const std::string& frame, const Eigen::Matrix3d& R_ref,
              const Eigen::VectorXd& q) {
  robot.update_kinematics(q);
  const Eigen::AngleAxisd turn(R_ref.transpose() * robot.get_frame_pose(frame).rotation());
  return (turn.angle() * turn.axis()).z();
}

// A link held within +-0.1 rad about one axis while the other hand tracks a target, effort and
// joint limits on: a step that ends 1.4e-9 past the bound with a small outward rate (inside what
// the acceptance lets through) is followed by solves that bring the link back inside.
TEST(StatesPastBounds, ATorsoBoundAHairPastWithAnOutwardRateIsBroughtBack) {
  auto robot = std::make_shared<RobotModel>(robot_path("sora_dual"));
  const int n = robot->nv();
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 20.0));
  const auto [lo, hi] = robot->get_joint_limits();
  const Eigen::VectorXd q0 = 0.5 * (lo + hi) + 0.1 * (hi - lo);
  AccelerationSolver solver(robot);
  auto hand = solver.add_frame_task("hand", "r_tcp", TaskType::FRAME_POSITION);
  hand->solve_mode = TaskSolveMode::MIN_ERROR;
  AccelerationTaskReference gains;
  gains.proportional_gain = 100.0;
  gains.derivative_gain = 20.0;
  solver.set_task_reference("hand", gains);
  add_posture(solver, q0, 10.0);
  robot->update_kinematics(q0);
  hand->setTargetPosition(robot->get_frame_pose("r_tcp").translation() + Eigen::Vector3d(0.1, 0.1, 0.0));

  const std::string link = "l_elbow_link";
  const double bound = 0.1;
  for (const double past : {1.4e-9, 5e-9, 1e-6}) {
    SCOPED_TRACE(past);
    robot->update_kinematics(q0);
    const SE3 pose = robot->get_frame_pose(link);
    // The reference turned so that the link sits `past` beyond the lower bound of its z turn.
    const Eigen::Matrix3d R_ref =
        pose.rotation() * Eigen::AngleAxisd(bound + past, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    ASSERT_NEAR(z_turn(*robot, link, R_ref, q0), -bound - past, 1e-15);
    // Moving out at 6.8e-6 rad/s about the link's own z axis.
    robot->update_kinematics(q0);
    const Eigen::VectorXd Jz = robot->get_frame_jacobian(link, ReferenceFrame::LOCAL).row(5).transpose();
    const Eigen::VectorXd dq0 = -6.8e-6 * Jz / Jz.squaredNorm();

    AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    options.effort_constraints = EffortConstraintOptions{};
    TorsoPoseBoundAccelerationConstraint c;
    c.source_id = "torso";
    c.definition.frame_name = link;
    c.definition.reference_pose = homogeneous(R_ref, pose.translation());
    c.definition.axis_mask << 0, 0, 0, 0, 0, 1;
    c.definition.lower_bounds(5) = -bound;
    c.definition.upper_bounds(5) = bound;
    c.policy = policy(6, 1.0, 20.0, 5.0);
    options.torso_pose_bound_constraints = {c};

    Eigen::VectorXd q = q0, dq = dq0;
    AccelerationSolverResult r = solver.solve(q, dq, 0.005, options);
    if (past > 1e-8) {
      // Clearly past the bound: still refused.
      EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
      EXPECT_NE(r.status_message.find("current state is below its lower bound"), std::string::npos)
          << r.status_message;
      continue;
    }
    for (int k = 0; k < 20; ++k) {
      if (k > 0) r = solver.solve(q, dq, 0.005, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "step " << k << ": " << r.status_message;
      const double turn = z_turn(*robot, link, R_ref, r.q_solution);
      EXPECT_GE(turn, -bound - past - 1e-12) << "step " << k;  // never further out
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
    EXPECT_GE(z_turn(*robot, link, R_ref, q), -bound - 1e-12);  // back inside
  }
}

// A measured configuration past a position limit by any amount, or past its braking envelope,
// is brought back: each step ends no further out than coasting would take it (braking at the
// box's full rate), and the joints end inside their limits.
TEST(StatesPastBounds, AJointAnyWayPastItsLimitOrEnvelopeIsBroughtBack) {
  auto robot = test::limited_arm(10.0);
  const int n = robot->nv();
  const auto [lo, hi] = robot->get_joint_limits();
  const Eigen::VectorXd vmax = robot->get_velocity_limits();
  AccelerationSolver solver(robot);
  Eigen::VectorXd target = test::arm_home();
  target[2] = hi[2] + 0.5;  // pulls joint 2 further out
  target[3] = lo[3] - 0.5;
  add_posture(solver, target, 100.0);
  const double dt = 0.005;
  const double braking = std::min(10.0, vmax[4] / dt);
  struct Case {
    const char* name;
    std::function<void(Eigen::VectorXd&, Eigen::VectorXd&)> place;
  };
  const Case cases[] = {
      {"1e-9 past both limits",
       [&](Eigen::VectorXd& q, Eigen::VectorXd&) {
         q[2] = hi[2] + 1e-9;
         q[3] = lo[3] - 1e-9;
       }},
      {"at the limit moving out", [&](Eigen::VectorXd& q, Eigen::VectorXd& dq) {
         q[2] = hi[2];
         dq[2] = 1e-5;
       }},
      {"a hair past the envelope", [&](Eigen::VectorXd& q, Eigen::VectorXd& dq) {
         q[4] = hi[4] - 1e-3;
         dq[4] = std::sqrt(2.0 * braking * 1e-3) * (1.0 + 1e-7);
       }},
      {"1e-6 past a limit", [&](Eigen::VectorXd& q, Eigen::VectorXd&) { q[2] = hi[2] + 1e-6; }},
      {"1e-3 past both limits", [&](Eigen::VectorXd& q, Eigen::VectorXd&) {
         q[2] = hi[2] + 1e-3;
         q[3] = lo[3] - 1e-3;
       }},
      {"0.05 past a limit moving out", [&](Eigen::VectorXd& q, Eigen::VectorXd& dq) {
         q[2] = hi[2] + 0.05;
         dq[2] = 0.3;
       }},
      {"clearly past the envelope", [&](Eigen::VectorXd& q, Eigen::VectorXd& dq) {
         q[4] = hi[4] - 1e-3;
         dq[4] = std::sqrt(2.0 * braking * 1e-3) * 1.5;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::VectorXd q = test::arm_home(), dq = Eigen::VectorXd::Zero(n);
    c.place(q, dq);
    for (int k = 0; k < 200; ++k) {
      const AccelerationSolverResult r = solver.solve(q, dq, dt, AccelerationSolveOptions{});
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "step " << k << ": " << r.status_message;
      for (int i = 0; i < n; ++i) {
        EXPECT_LE(r.q_solution[i], std::max(hi[i], q[i] + dt * std::max(dq[i], 0.0)) + 1e-12)
            << "step " << k << " joint " << i;
        EXPECT_GE(r.q_solution[i], std::min(lo[i], q[i] + dt * std::min(dq[i], 0.0)) - 1e-12)
            << "step " << k << " joint " << i;
        EXPECT_LE(std::abs(r.joint_velocities_next[i]), vmax[i] + 1e-9);
      }
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(q[i], hi[i] + 1e-12) << i;
      EXPECT_GE(q[i], lo[i] - 1e-12) << i;
    }
  }
}

// The re-solve after a failed path check: a tight point and a relative pose pulled by a
// posture at a long step, where the linearized rows alone let the true path out.
TEST(StatesPastBounds, TightPointAndRelativePoseGetTheReSolve) {
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative pose" : "tight point");
    auto robot = test::limited_arm(20.0);
    AccelerationSolver solver(robot);
    const Eigen::VectorXd q0 = test::arm_home();
    Eigen::VectorXd pull = q0;
    pull.head(4) += Eigen::Vector4d(0.8, -0.6, 0.7, 0.8);
    add_posture(solver, pull, 100.0);
    robot->update_kinematics(q0);
    AccelerationSolveOptions options;
    if (relative) {
      const SE3 a = robot->get_frame_pose("link3");
      const SE3 b = robot->get_frame_pose("tool");
      const Eigen::Vector3d p = a.rotation().transpose() * (b.translation() - a.translation());
      RelativePoseAccelerationConstraint c;
      c.source_id = "pair";
      c.definition.frame_a = "link3";
      c.definition.frame_b = "tool";
      c.definition.axis_mask << 1, 1, 1, 0, 0, 0;
      c.definition.lower_bounds.head<3>() = p - Eigen::Vector3d::Constant(0.01);
      c.definition.upper_bounds.head<3>() = p + Eigen::Vector3d::Constant(0.01);
      c.policy = policy(6, 0.5, 10.0, 1.0);
      options.relative_pose_constraints = {c};
    } else {
      TightPointAccelerationConstraint c;
      c.source_id = "tip";
      c.definition.frame_name = "tool";
      c.definition.target_point = robot->get_frame_pose("tool").translation();
      c.definition.position_epsilon = 1e-3;
      c.policy = policy(3, 0.2, 5.0, 2.0);
      options.tight_point_constraints = {c};
    }
    Eigen::VectorXd q = q0, dq = Eigen::VectorXd::Zero(robot->nv());
    for (int k = 0; k < 200; ++k) {
      const AccelerationSolverResult r = solver.solve(q, dq, 0.05, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "step " << k << ": " << r.status_message;
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
  }
}

// Saved states of closed loops at dt 0.05 whose first re-solve was not enough: a tight frame
// pose whose re-solved answer carried the curvature from axis 0 onto axis 1, and the biped's ZMP
// whose gap to the tightened half-plane grew under the re-solved answer. The tightenings of a
// second round add to the first.
TEST(StatesPastBounds, ASecondReSolveRoundTakesWhatTheFirstMovedElsewhere) {
  const double dt = 0.05;
  {
    SCOPED_TRACE("tight frame pose");
    auto robot = test::limited_arm(20.0);
    AccelerationSolver solver(robot);
    Eigen::VectorXd target(7), q(7), dq(7);
    target << 0.31205180546954769, 1.1465965324659899, -0.041331999316799151, 0.85461820822135115,
        -0.37584407556817834, 1.2855256405342281, 0.73854282825360462;
    q << 0.16203096108926218, 0.61383728510442193, -0.085785364956044552, 1.1637292590640669,
        -0.15835145429863862, 0.78951283758560931, 0.29270896098232202;
    dq << -0.02752304165704772, 0.061303634512285946, 0.042470281600767171, 0.08443043950757162,
        -0.030207522547055499, -0.098061471152748964, 0.24276301782417306;
    add_posture(solver, target, 100.0);
    TightFramePoseAccelerationConstraint c;
    c.source_id = "hold";
    c.definition.frame_name = "tool";
    c.definition.target_pose << -0.79753554432864016, 0.033159189641697756, 0.60235996187887975,
        0.70355754037553986, 0.00066437801965962828, 0.99853592191829976, -0.054088549995523059,
        0.034605526696390609, -0.60327159234814509, -0.042737346444031016, -0.79638992025555932,
        0.34643835136773782, 0, 0, 0, 1;
    c.definition.position_epsilon = 5e-3;
    c.definition.orientation_epsilon = 5e-2;
    c.definition.axis_mask << 1, 1, 1, 1, 1, 0;
    c.policy = policy(6, 0.3, 5.0, 2.0);
    AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    options.tight_frame_pose_constraints = {c};
    const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    robot->update_kinematics(r.q_solution);
    const Eigen::Vector3d e =
        robot->get_frame_pose("tool").translation() - c.definition.target_pose.topRightCorner<3, 1>();
    EXPECT_LE(e.cwiseAbs().maxCoeff(), 5e-3 + 1e-8);
  }
  {
    SCOPED_TRACE("ZMP");
    auto robot = std::make_shared<RobotModel>(robot_path("sora_biped"));
    const int n = robot->nv();
    ASSERT_EQ(n, 17);
    robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 10.0));
    AccelerationSolver solver(robot);
    Eigen::VectorXd target(n), q(n), dq(n);
    target << -0.16115325415591647, 0.18504164269207543, 0.1476768238592856, 1.3534516871510163,
        -0.2910672739043057, -0.20740196675638542, 0.098970615208551785, 0.24987530447880504,
        0.11193816054533035, 0.95643046251580133, 0.39257060559758666, -0.12666639950817807,
        0.19056751068004504, -0.6324273621631924, -1.74377959294269, -1.0416790008277967,
        -0.63359030441519093;
    q << -0.15654767377217041, 0.16623099581025122, -0.063641190176845594, 1.2745060761095413,
        -0.25938957708541543, -0.17949965941891446, 0.077621757790121496, 0.1998037986228369,
        -0.147426409100051, 0.96290323970867309, 0.30837380232871903, -0.10022547977842905,
        0.17117408618249194, -0.49217471685316144, -1.6512984239355599, -0.80629829335922942,
        -0.73495584327657792;
    dq << -0.0026902304651124, -0.00031878250688215396, 0.052283259993614266, 0.02047520986248438,
        -0.01218594487319522, -0.010336304270754125, 0.0058906735318467228, 0.0042621551906175618,
        0.069277136262190842, -0.010684511078736626, 0.02989569931190985, -0.009929301120814844,
        0.0084275784796217623, -0.050254659231579575, -0.033870803256008469, -0.086236975986754297,
        0.03623914715809242;
    add_posture(solver, target, 50.0);
    ZmpAccelerationConstraint c;
    c.source_id = "zmp";
    c.definition.support_polygon.resize(4, 2);
    c.definition.support_polygon << 0.038478171348157585, 0.032596148911716222,
        -0.021521828651842413, 0.032596148911716222, -0.021521828651842413, -0.017403851088283784,
        0.038478171348157585, -0.017403851088283784;
    AccelerationSolveOptions options;
    options.collect_task_diagnostics = false;
    options.zmp_constraints = {c};
    const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    ASSERT_EQ(r.zmp_diagnostics.size(), 1u);
    EXPECT_GE(r.zmp_diagnostics[0].min_slack, 0.0);
  }
}

// A relative pose axis that the arm's joints, within their box, accelerate by about 3 m/s^2 at
// most, under a policy asking for a braking of 5: the rows brake with what the box reaches
// instead of refusing the axis, and a posture pulling the arm across the band keeps every step
// inside it, at every step length.
TEST(StatesPastBounds, ARelativePoseAxisBrakesWithWhatTheJointsReach) {
  for (const double dt : {0.001, 0.005, 0.05}) {
    SCOPED_TRACE(dt);
    auto robot = test::limited_arm(20.0);
    AccelerationSolver solver(robot);
    const Eigen::VectorXd q0 = test::arm_home();
    Eigen::VectorXd pull = q0;
    pull.segment(3, 3) += Eigen::Vector3d(0.6, -0.8, 0.7);
    add_posture(solver, pull, 100.0);
    robot->update_kinematics(q0);
    const auto relative = [&](const Eigen::VectorXd& q) {
      robot->update_kinematics(q);
      const SE3 a = robot->get_frame_pose("link3");
      const SE3 b = robot->get_frame_pose("tool");
      return Eigen::Vector3d(a.rotation().transpose() * (b.translation() - a.translation()));
    };
    const Eigen::Vector3d p0 = relative(q0);
    RelativePoseAccelerationConstraint c;
    c.source_id = "pair";
    c.definition.frame_a = "link3";
    c.definition.frame_b = "tool";
    c.definition.axis_mask << 0, 1, 0, 0, 0, 0;
    c.definition.lower_bounds.head<3>() = p0 - Eigen::Vector3d::Constant(0.01);
    c.definition.upper_bounds.head<3>() = p0 + Eigen::Vector3d::Constant(0.01);
    c.policy = policy(6, 0.5, 10.0, 5.0);
    AccelerationSolveOptions options;
    options.relative_pose_constraints = {c};
    Eigen::VectorXd q = q0, dq = Eigen::VectorXd::Zero(robot->nv());
    double closest = 1.0;
    for (int k = 0; k < static_cast<int>(1.0 / dt); ++k) {
      const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "step " << k << ": " << r.status_message;
      q = r.q_solution;
      dq = r.joint_velocities_next;
      const double y = relative(q)[1];
      EXPECT_GE(y, c.definition.lower_bounds[1] - 1e-8) << "step " << k;
      EXPECT_LE(y, c.definition.upper_bounds[1] + 1e-8) << "step " << k;
      closest = std::min({closest, y - c.definition.lower_bounds[1], c.definition.upper_bounds[1] - y});
    }
    // The pull took the axis to its band's edge.
    EXPECT_LT(closest, 1e-3);
  }
}

// The arm's CoM over a square of half side 5 cm that it starts 1 cm or 5 cm outside of, the
// posture holding it still: the recovering rows stay shapeable and the CoM comes back toward
// the square, never moving further out.
TEST(StatesPastBounds, ACentreOfMassOutsideItsPolygonRecovers) {
  for (const double outside : {0.01, 0.05}) {
    for (const double dt : {0.001, 0.005}) {
      SCOPED_TRACE(std::to_string(outside) + " m outside, dt " + std::to_string(dt));
      auto robot = test::limited_arm(20.0);
      AccelerationSolver solver(robot);
      const Eigen::VectorXd q0 = test::arm_home();
      add_posture(solver, q0, 100.0);
      robot->update_kinematics(q0);
      const Eigen::Vector2d com = robot->get_com_position().head<2>();
      const double edge = com.x() - outside;  // the square's +x edge
      Eigen::MatrixXd square(4, 2);
      square << edge, 0.05, edge - 0.1, 0.05, edge - 0.1, -0.05, edge, -0.05;
      square.col(1).array() += com.y();
      ComSupportPolygonAccelerationConstraint c;
      c.source_id = "polygon";
      c.definition.support_polygon = square;
      AccelerationSolveOptions options;
      options.com_support_polygon_constraints = {c};
      Eigen::VectorXd q = q0, dq = Eigen::VectorXd::Zero(robot->nv());
      double distance = outside;
      for (int k = 0; k < 300; ++k) {
        const AccelerationSolverResult r = solver.solve(q, dq, dt, options);
        ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "step " << k << ": " << r.status_message;
        q = r.q_solution;
        dq = r.joint_velocities_next;
        robot->update_kinematics(q);
        const double now = robot->get_com_position().x() - edge;
        if (distance > 0.0) {
          EXPECT_LE(now, distance + 1e-12) << "step " << k;
        }
        distance = now;
      }
      EXPECT_LT(distance, outside - 1e-4);
    }
  }
}

// The rows keep 1 % of a rate limit in reserve; a rate between the reserved and the true limit
// (a step accepted under the full limit can end there) is brought back, not refused.
TEST(StatesPastBounds, ARateInTheReserveBandIsBroughtBack) {
  // The row alone: rate limit 0.4 reserved to 0.396, acceleration 0.099, dt 0.005.
  detail::StateBoxRowInput row;
  row.rate = 0.398;
  row.rate_lower = -0.396;
  row.rate_upper = 0.396;
  row.has_rate_lower = row.has_rate_upper = true;
  row.acceleration_lower = -0.099;
  row.acceleration_upper = 0.099;
  row.has_acceleration_lower = row.has_acceleration_upper = true;
  EXPECT_EQ(detail::shape_state_box_row(row, 0.005).failure_reason, 6);  // without the reserve known
  row.rate_reserve = 0.01;
  detail::ShapedStateBoxRow shaped = detail::shape_state_box_row(row, 0.005);
  ASSERT_EQ(shaped.status, 0) << shaped.message;
  EXPECT_EQ(shaped.upper_acceleration, -0.099);  // back down as fast as the rows allow
  row.rate = 0.4 * (1.0 + 1e-6);                  // past the true limit: refused as before
  EXPECT_EQ(detail::shape_state_box_row(row, 0.005).failure_reason, 6);

  // In a solve: a tight-point axis moving at 0.99995 of its rate limit.
  auto robot = test::limited_arm(20.0);
  AccelerationSolver solver(robot);
  const Eigen::VectorXd q0 = test::arm_home();
  add_posture(solver, q0, 10.0);
  robot->update_kinematics(q0);
  const Eigen::MatrixXd J = robot->get_frame_jacobian("tool").topRows(3);
  const Eigen::VectorXd dq0 =
      J.transpose() * (J * J.transpose()).ldlt().solve(Eigen::Vector3d(0.99995 * 0.2, 0.0, 0.0));
  TightPointAccelerationConstraint c;
  c.source_id = "tip";
  c.definition.frame_name = "tool";
  c.definition.target_point = robot->get_frame_pose("tool").translation();
  c.definition.position_epsilon = 0.05;
  // One step of the reserved acceleration, 0.99 * 0.5 * 0.001, is below the reserved 1 % of the
  // rate limit: rates between 0.1985 and 0.2 were refused.
  c.policy = policy(3, 0.2, 0.5, 0.5);
  AccelerationSolveOptions options;
  options.tight_point_constraints = {c};
  const AccelerationSolverResult r = solver.solve(q0, dq0, 0.001, options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  robot->update_kinematics(r.q_solution);
  const Eigen::Vector3d v_next = robot->get_frame_jacobian("tool").topRows(3) * r.joint_velocities_next;
  EXPECT_LT(v_next.x(), 0.99995 * 0.2);
}

// A fixed joint and its link named alike ("pad", "tip"): the checks of an accepted step resolve
// the name to the frame the preparation used, so the loop runs on.
TEST(StatesPastBounds, AFrameNameSharedByAJointAndItsLinkIsTheSameFrameThroughout) {
  const std::string urdf = std::string(SORAVEL_TEST_DATA_DIR) + "/acceleration_families/shared_frame_names.urdf";
  auto robot = std::make_shared<RobotModel>(urdf);
  ASSERT_TRUE(robot->has_frame("pad"));
  ASSERT_TRUE(robot->has_frame("tip"));
  EXPECT_THROW(robot->model.find_frame("pad"), std::invalid_argument);  // the name is shared
  const int n = robot->nv();
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(n, 10.0));
  Eigen::VectorXd q0(n);
  q0 << 0.2, 0.3, -0.4;
  Eigen::MatrixXd square(4, 2);
  square << 0.3, 0.3, -0.3, 0.3, -0.3, -0.3, 0.3, -0.3;
  ComSupportPolygonConstraintDefinition pad;
  pad.support_polygon = square;
  pad.frame_name = "pad";
  struct Case {
    const char* name;
    std::function<void(AccelerationSolveOptions&, RobotModel&)> add;
  };
  const Case cases[] = {
      {"CoM polygon", [&](AccelerationSolveOptions& o, RobotModel&) {
         ComSupportPolygonAccelerationConstraint c;
         c.source_id = "polygon";
         c.definition = pad;
         o.com_support_polygon_constraints = {c};
       }},
      {"capture point", [&](AccelerationSolveOptions& o, RobotModel&) {
         CapturePointAccelerationConstraint c;
         c.source_id = "capture";
         c.definition = pad;
         o.capture_point_constraints = {c};
       }},
      {"ZMP", [&](AccelerationSolveOptions& o, RobotModel&) {
         ZmpAccelerationConstraint c;
         c.source_id = "zmp";
         c.definition = pad;
         o.zmp_constraints = {c};
       }},
      {"tight point", [&](AccelerationSolveOptions& o, RobotModel& model) {
         model.update_kinematics(q0);
         TightPointAccelerationConstraint c;
         c.source_id = "tip";
         c.definition.frame_name = "tip";
         c.definition.target_point = model.get_frame_pose("tip").translation();
         c.definition.position_epsilon = 0.02;
         c.policy = policy(3, 0.5, 5.0, 0.5);
         o.tight_point_constraints = {c};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccelerationSolver solver(robot);
    Eigen::VectorXd pull = q0;
    pull[1] += 0.3;
    add_posture(solver, pull, 20.0);
    AccelerationSolveOptions options;
    c.add(options, *robot);
    Eigen::VectorXd q = q0, dq = Eigen::VectorXd::Zero(n);
    for (int k = 0; k < 50; ++k) {
      const AccelerationSolverResult r = solver.solve(q, dq, 0.01, options);
      ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "step " << k << ": " << r.status_message;
      q = r.q_solution;
      dq = r.joint_velocities_next;
    }
  }
}

}  // namespace
}  // namespace soravel
