// Effort, locks, contacts and centroidal bounds inside the acceleration solve: each refusal comes
// through unchanged, and every accepted answer meets its family by an independent computation.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <string>

#include "acceleration_solve/fixtures.hpp"
#include "soravel/tasks.hpp"

namespace soravel {
namespace {

// The lock and contact checks divide by this step, so it sets the accelerations they demand:
// stopping a joint that turns at 0.2 rad/s within one step takes 0.2 / 0.01 = 20 rad/s^2.
constexpr double kDt = 0.01;

// The arm at motion with its tool pulled hard toward a point it cannot reach in one step.
struct PulledArm {
  std::shared_ptr<RobotModel> robot = test::limited_arm(200.0);
  // Built from the robot member above. Members initialise in declaration order, so robot has to
  // stay declared before solver.
  AccelerationSolver solver{robot};
  Eigen::VectorXd q = test::arm_home();
  Eigen::VectorXd dq;

  explicit PulledArm(double gain = 100.0) {
    // The speeds fall evenly from 0.3 at the first joint to -0.25 at the last. Joint 0 at 0.3
    // rad/s is the number behind the 60 rad/s^2 in the lock test, so a change here changes that
    // test too.
    dq = Eigen::VectorXd::LinSpaced(robot->nv(), 0.3, -0.25);
    auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
    tool->solve_mode = TaskSolveMode::MIN_ERROR;
    // The target below is an offset from the tool's pose at this state, so the kinematics must be
    // updated before that pose is read.
    robot->update_kinematics(q, dq);
    // The offset is about 0.58 m long, and covering it in one 0.01 s step would take a mean speed
    // near 58 m/s. The pull therefore stays strong enough for the tests to see their limits bind.
    tool->setTargetPosition(robot->get_frame_pose("tool").translation() +
                            Eigen::Vector3d(0.4, -0.3, 0.3));
    AccelerationTaskReference reference;
    reference.proportional_gain = gain;
    solver.set_task_reference("tool", reference);
    auto posture = solver.add_posture_task("posture", {});
    // The posture target is the starting configuration itself, so this task brings no position
    // error of its own to compete with the tool's pull.
    posture->setTargetConfiguration(q);
  }
  // Each call starts from the same q and dq, so two answers from one arm differ through the
  // options, or through a change made to the robot in between.
  AccelerationSolverResult solve(const AccelerationSolveOptions& options) {
    return solver.solve(q, dq, kDt, options);
  }
};

// A pose constraint made with its defaults, given only what it cannot guess (an id, the frames,
// the pose to hold and bounds around where the arm is), solves with the default tasks.
TEST(SolveFamilies, DefaultMadePoseConstraintsSolve) {
  auto robot = std::make_shared<RobotModel>(std::string(SORAVEL_SOURCE_DIR) +
                                            "/examples/robots/sora_dual/sora_dual.urdf");
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(robot->nv(), 10.0));
  AccelerationSolver solver(robot);
  auto tool = solver.add_frame_task("tool", "l_tcp", TaskType::FRAME_POSE);
  solver.add_posture_task("posture", {});
  const auto [lo, hi] = robot->get_joint_limits();
  // The middle of each joint's range leaves equal room to both position limits.
  const Eigen::VectorXd q = 0.5 * (lo + hi);
  robot->update_kinematics(q);
  const SE3 left = robot->get_frame_pose("l_tcp");
  // The left tool gets a 2 cm move, while the tight pose and elbow constraints below act on frames
  // of the right arm.
  tool->setTargetPose(left.translation() + Eigen::Vector3d(0.02, 0.0, 0.0), left.rotation());
  // The constraint definitions take poses as 4x4 homogeneous matrices, so rotation and translation
  // are copied into an identity. Both poses are the current ones, which means the arm at rest
  // already meets them.
  Eigen::Matrix4d right = Eigen::Matrix4d::Identity();
  right.topLeftCorner<3, 3>() = robot->get_frame_pose("r_tcp").rotation();
  right.topRightCorner<3, 1>() = robot->get_frame_pose("r_tcp").translation();
  Eigen::Matrix4d elbow = Eigen::Matrix4d::Identity();
  elbow.topLeftCorner<3, 3>() = robot->get_frame_pose("r_elbow_link").rotation();
  elbow.topRightCorner<3, 1>() = robot->get_frame_pose("r_elbow_link").translation();

  TightFramePoseAccelerationConstraint tight;
  tight.source_id = "right hand";
  tight.definition.frame_name = "r_tcp";
  tight.definition.target_pose = right;
  TorsoPoseBoundAccelerationConstraint torso;
  torso.source_id = "elbow";
  torso.definition.frame_name = "r_elbow_link";
  torso.definition.reference_pose = elbow;
  // The reference is the elbow's present pose, so the start lies in the middle of this band on
  // every component.
  torso.definition.lower_bounds.setConstant(-0.1);
  torso.definition.upper_bounds.setConstant(0.1);
  RelativePoseAccelerationConstraint relative;
  relative.source_id = "hands";
  relative.definition.frame_a = "r_tcp";
  relative.definition.frame_b = "l_tcp";
  robot->update_kinematics(q);
  const SE3 a = robot->get_frame_pose("r_tcp");
  const SE3 b = robot->get_frame_pose("l_tcp");
  // This is the origin of frame_b seen from frame_a, R_a^T (p_b - p_a), less 0.1. The upper bound
  // adds 0.2, which centres the band on the present offset: a component of 0.5 gives bounds of 0.4
  // and 0.6.
  relative.definition.lower_bounds.head<3>() =
      a.rotation().transpose() * (b.translation() - a.translation()) - Eigen::Vector3d::Constant(0.1);
  relative.definition.upper_bounds.head<3>() =
      relative.definition.lower_bounds.head<3>() + Eigen::Vector3d::Constant(0.2);
  // The first three components are selected, the same three that received bounds above. The other
  // three keep their default bounds and are masked out.
  relative.definition.axis_mask << 1, 1, 1, 0, 0, 0;
  // The policies were never touched above, so these sizes check that the defaults already carry
  // one entry for each of the six pose components.
  EXPECT_EQ(tight.policy.rate_limits.size(), 6);
  EXPECT_EQ(torso.policy.acceleration_limits.size(), 6);
  EXPECT_EQ(relative.policy.upper_braking_accelerations.size(), 6);

  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, which is why the constraints
    // are handed in as arguments.
    void (*set)(AccelerationSolveOptions&, const TightFramePoseAccelerationConstraint&,
                const TorsoPoseBoundAccelerationConstraint&, const RelativePoseAccelerationConstraint&);
  };
  const Case cases[] = {
      {"tight frame pose", [](auto& o, auto& t, auto&, auto&) { o.tight_frame_pose_constraints = {t}; }},
      {"torso pose bound", [](auto& o, auto&, auto& b, auto&) { o.torso_pose_bound_constraints = {b}; }},
      {"relative pose", [](auto& o, auto&, auto&, auto& r) { o.relative_pose_constraints = {r}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case keep one constraint family active at a time, although the solver
    // is shared.
    AccelerationSolveOptions options;
    c.set(options, tight, torso, relative);
    const AccelerationSolverResult r = solver.solve(q, Eigen::VectorXd::Zero(robot->nv()), kDt, options);
    EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  }
}

TEST(SolveFamilies, EffortRowsHoldTheInverseDynamicsTorques) {
  PulledArm arm;
  const int nv = arm.robot->nv();
  AccelerationSolveOptions options;
  auto r = arm.solve(options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_FALSE(r.effort_limits_applied);
  EXPECT_EQ(r.predicted_torques.size(), 0);
  // The torques are recomputed by inverse dynamics from the returned accelerations, so the limits
  // below are derived without relying on the solver's own torque report.
  const Eigen::VectorXd free_torques = arm.robot->rnea(arm.q, arm.dq, r.joint_accelerations);

  // Limits just below the unconstrained torques of the first three joints.
  EffortConstraintOptions effort;
  effort.limits_override = Eigen::VectorXd::Constant(nv, 500.0);
  // With the 10% margin the effective limit is 0.72 |t| + 0.9, which lies below the free torque
  // once |t| exceeds about 3.2. A free torque of 50 gives a limit of 41, or 36.9 after the margin.
  // The added 1.0 keeps the limit positive when the free torque is near zero.
  for (int i = 0; i < 3; ++i) (*effort.limits_override)[i] = 0.8 * std::abs(free_torques[i]) + 1.0;
  effort.margin_fraction = 0.1;
  options.effort_constraints = effort;
  r = arm.solve(options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_TRUE(r.effort_limits_applied);
  const Eigen::VectorXd torques = arm.robot->rnea(arm.q, arm.dq, r.joint_accelerations);
  ASSERT_EQ(r.predicted_torques.size(), nv);
  EXPECT_LE((r.predicted_torques - torques).norm(), 1e-9);
  // The margin of 0.1 takes a tenth off each override, so the answer is held to this reduced limit
  // and not to the override itself.
  const Eigen::VectorXd limits = 0.9 * *effort.limits_override;
  // Torque depends on acceleration through the mass matrix, so a small acceleration error e moves
  // torque i by at most e times the norm of row i. The window below scales with that norm: a row
  // of norm 5 gives 1e-8 + 1.5e-7.
  const Eigen::MatrixXd M = arm.robot->compute_mass_matrix(arm.q);
  std::vector<int> at_limit;
  for (int i = 0; i < nv; ++i) {
    EXPECT_LE(std::abs(torques[i]), limits[i] + 1e-8) << i;
    // Held within the backend's tolerance in row units below the limit.
    if (limits[i] - std::abs(torques[i]) <= 1e-8 + 3e-8 * M.row(i).norm()) at_limit.push_back(i);
  }
  // At least one limit has to bind, otherwise the bounds above would hold without the effort rows
  // doing anything.
  EXPECT_FALSE(at_limit.empty());
  // The vectors are compared element by element, so the reported indices must also come in
  // ascending order, as the loop collects them.
  EXPECT_EQ(r.saturated_effort_indices, at_limit);

  // A refusal of the preparation is the solve's, unchanged; a backend refusal keeps the flag.
  options.effort_constraints->margin_fraction = 1.0;
  // The accepted range is half open: a margin of exactly 1 would leave no torque at all and is
  // refused before any effort limit is applied, hence the false flag below.
  r = arm.solve(options);
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(r.status_message, "effort margin fraction must be in [0, 1)");
  EXPECT_FALSE(r.effort_limits_applied);
  // Limits of 1e-3 N m leave the arm its free fall, well inside the box of 200: rest breaks the
  // effort rows, the answer does not.
  options.effort_constraints->margin_fraction = 0.0;
  options.effort_constraints->limits_override = Eigen::VectorXd::Constant(nv, 1e-3);
  r = arm.solve(options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_LE(arm.robot->rnea(arm.q, arm.dq, r.joint_accelerations).cwiseAbs().maxCoeff(),
            1e-3 + 1e-8);
  EXPECT_LE(r.joint_accelerations.cwiseAbs().maxCoeff(), 200.0);
  // With the shoulder's acceleration locked gravity needs more than that there: no acceleration
  // meets the limits.
  options.zero_acceleration_joint_indices = {1};
  r = arm.solve(options);
  EXPECT_NE(r.status, SolverStatus::SUCCESS);
  // The limits were valid and entered the problem before it failed, so the flag stays true here,
  // unlike after the refused margin. There is no answer, so no torques are predicted.
  EXPECT_TRUE(r.effort_limits_applied);
  EXPECT_EQ(r.predicted_torques.size(), 0);
}

TEST(SolveFamilies, LocksHoldTheirJointsOverTheStep) {
  PulledArm arm;
  AccelerationSolveOptions options;
  // The three policies name disjoint joints, which the solve requires. The unsorted pair {5, 1}
  // shows that order within a list does not matter.
  options.zero_acceleration_joint_indices = {2};
  options.zero_next_velocity_joint_indices = {5, 1};
  options.fixed_current_position_joint_indices = {0};
  const auto r = arm.solve(options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  EXPECT_LE(std::abs(r.joint_accelerations[2]), 1e-8);
  for (const int i : {5, 1}) EXPECT_LE(std::abs(r.joint_velocities_next[i]), 1e-8) << i;
  // Back at its position, moving the other way.
  EXPECT_NEAR(r.q_solution[0], arm.q[0], 1e-10);
  // Returning to the start means dq dt + a dt^2 / 2 = 0, so a = -2 dq / dt. For joint 0 that is
  // -60 rad/s^2, and its next velocity is 0.3 - 0.6 = -0.3.
  EXPECT_NEAR(r.joint_velocities_next[0], -arm.dq[0], 1e-8);
  // The other joints still serve the task.
  EXPECT_GT(r.joint_accelerations.cwiseAbs().maxCoeff(), 1.0);

  struct Case {
    void (*edit)(AccelerationSolveOptions&);
    SolverStatus status;
    std::string message;
  };
  const Case cases[] = {
      {[](AccelerationSolveOptions& o) { o.zero_acceleration_joint_indices = {3, 3}; },
       SolverStatus::INVALID_INPUT, "zero_acceleration_joint_indices contains duplicate joint index"},
      {[](AccelerationSolveOptions& o) { o.zero_next_velocity_joint_indices = {7}; },
       SolverStatus::INVALID_INPUT,
       "zero_next_velocity_joint_indices contains out-of-range joint index"},
      {[](AccelerationSolveOptions& o) { o.fixed_current_position_joint_indices = {2}; },
       SolverStatus::INVALID_INPUT, "acceleration lock joint indices overlap across policies"},
  };
  for (const Case& c : cases) {
    // Each edit replaces one list in a copy of the valid locks and leaves the others in place.
    // That is how the last case overlaps: joint 2 is already in the zero-acceleration list.
    AccelerationSolveOptions o = options;
    c.edit(o);
    const auto failed = arm.solve(o);
    EXPECT_EQ(failed.status, c.status) << c.message;
    EXPECT_EQ(failed.status_message, c.message);
    EXPECT_EQ(failed.joint_accelerations.size(), 0);
  }

  // Returning joint 0 needs 2 |dq| / dt = 60 rad/s^2, beyond its limit of 50: never a success.
  arm.robot->set_acceleration_limits(Eigen::VectorXd::Constant(arm.robot->nv(), 50.0));
  // Fresh options leave joint 0's lock as the only one, so the refusal comes from the lowered
  // limit. The limit change stays on the robot, so solves that count on 200 must come before it.
  AccelerationSolveOptions fixed;
  fixed.fixed_current_position_joint_indices = {0};
  const auto refused = arm.solve(fixed);
  EXPECT_NE(refused.status, SolverStatus::SUCCESS);
  EXPECT_EQ(refused.q_solution.size(), 0);
}

TEST(SolveFamilies, ContactFrameStaysHeldAtMotion) {
  PulledArm arm;
  for (const ContactType type : {ContactType::POINT_CONTACT, ContactType::RIGID_CONTACT}) {
    AccelerationSolveOptions options;
    ContactAccelerationConstraint contact;
    // The identifier is only a label for messages and uniqueness; the constrained frame is chosen
    // by frame_name.
    contact.source_id = "elbow";
    contact.frame_name = "tool";
    contact.type = type;
    options.contact_acceleration_constraints = {contact};
    const auto r = arm.solve(options);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    // A point contact holds the first three rows of the frame's motion, a rigid contact all six.
    const Eigen::Index c = type == ContactType::POINT_CONTACT ? 3 : 6;
    // The bias depends on the joint velocities as well as the configuration, so both are passed
    // before the Jacobian and bias are read.
    arm.robot->update_kinematics(arm.q, arm.dq);
    const Eigen::MatrixXd J =
        arm.robot->get_frame_jacobian("tool", ReferenceFrame::LOCAL_WORLD_ALIGNED);
    const Eigen::VectorXd bias =
        arm.robot->get_frame_jacobian_bias("tool", ReferenceFrame::LOCAL_WORLD_ALIGNED);
    // A bias clearly away from zero makes the check below able to notice if the solve left that
    // term out.
    ASSERT_GT(bias.head(c).norm(), 1e-3);
    // The frame moves at this state: the rows bring it to rest within the step.
    const Eigen::VectorXd v = J.topRows(c) * arm.dq;
    // Rest after the step means v + (J a + bias) dt = 0, so the frame's acceleration must equal -v
    // / dt. A component moving at 0.05 m/s needs -5 m/s^2.
    EXPECT_LE((J.topRows(c) * r.joint_accelerations + bias.head(c) + v / kDt).norm(), 1e-8);
  }
  AccelerationSolveOptions options;
  ContactAccelerationConstraint contact;
  contact.source_id = "foot";
  contact.frame_name = "toe";
  options.contact_acceleration_constraints = {contact};
  const auto r = arm.solve(options);
  EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(r.status_message, "contact acceleration constraint 'foot' references an unknown frame 'toe'");
}

TEST(SolveFamilies, CentroidalBoundsHoldTheMomentumRate) {
  PulledArm arm;
  AccelerationSolveOptions options;
  arm.robot->update_kinematics(arm.q, arm.dq);
  const Eigen::MatrixXd Ag = arm.robot->get_centroidal_momentum_matrix();
  const Eigen::VectorXd bias = arm.robot->get_centroidal_momentum_matrix_bias();
  const auto free = arm.solve(options);
  ASSERT_EQ(free.status, SolverStatus::SUCCESS) << free.status_message;
  // The momentum rate is the matrix times the accelerations plus the velocity-dependent bias. Both
  // were taken at the state every solve starts from, so they serve the bounded answer below as
  // well.
  const Eigen::VectorXd free_rate = Ag * free.joint_accelerations + bias;

  // Bound the two linear axes the task drives hardest to a third of their free rate.
  CentroidalMomentumRateBounds bounds;
  bounds.source_id = "momentum";
  bounds.lower_bounds = Eigen::VectorXd::Constant(6, -1e3);
  bounds.upper_bounds = Eigen::VectorXd::Constant(6, 1e3);
  bounds.axis_mask = {true, true, true, false, false, false};
  for (int i = 0; i < 3; ++i) {
    // The bounds are symmetric about zero: a free rate of 30 or -30 gives -10 to 10, so the free
    // answer breaks them whenever its rate is not zero.
    const double third = std::abs(free_rate[i]) / 3.0;
    bounds.lower_bounds[i] = -third;
    bounds.upper_bounds[i] = third;
  }
  options.centroidal_momentum_rate_bounds = {bounds};
  const auto r = arm.solve(options);
  ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  const Eigen::VectorXd rate = Ag * r.joint_accelerations + bias;
  // One axis resting on a bound is enough to show that the bounds shaped the answer. Comparing
  // |rate| with the upper bound covers both sides because the bounds are symmetric.
  bool touches = false;
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(rate[i], bounds.lower_bounds[i] - 1e-7) << i;
    EXPECT_LE(rate[i], bounds.upper_bounds[i] + 1e-7) << i;
    touches = touches || std::abs(std::abs(rate[i]) - bounds.upper_bounds[i]) <= 1e-6;
  }
  EXPECT_TRUE(touches) << rate.transpose();

  // Axis 2 is the only one selected, and the next two lines switch off both of its sides. A
  // selected axis with nothing to enforce is refused as an input error; the finite bound values do
  // not rescue it.
  options.centroidal_momentum_rate_bounds[0].axis_mask = {false, false, true, false, false, false};
  options.centroidal_momentum_rate_bounds[0].upper_bound_active = {true, true, false, true, true, true};
  options.centroidal_momentum_rate_bounds[0].lower_bound_active = {true, true, false, true, true, true};
  options.centroidal_momentum_rate_bounds[0].source_id = "torso";
  const auto refused = arm.solve(options);
  EXPECT_EQ(refused.status, SolverStatus::INVALID_INPUT);
  EXPECT_EQ(refused.status_message,
            "centroidal momentum-rate bounds 'torso' axis 2 has no active bound side");
}

// The registry is shared by every family of one solve; the later user of an identifier is refused.
TEST(SolveFamilies, SourceIdIsUniqueAcrossFamilies) {
  PulledArm arm;
  const int nv = arm.robot->nv();
  AffineAccelerationConstraint affine;
  affine.source_id = "shared";
  // A one-row identity is [1 0 0 ...], so this constraint limits joint 0's acceleration to between
  // -100 and 100.
  affine.coefficient_matrix = Eigen::MatrixXd::Identity(1, nv);
  affine.affine_bias = Eigen::VectorXd::Zero(1);
  affine.lower_bounds = Eigen::VectorXd::Constant(1, -100.0);
  affine.upper_bounds = Eigen::VectorXd::Constant(1, 100.0);
  CentroidalMomentumRateBounds bounds;
  bounds.source_id = "shared";
  bounds.lower_bounds = Eigen::VectorXd::Constant(6, -1e3);
  bounds.upper_bounds = Eigen::VectorXd::Constant(6, 1e3);
  ContactAccelerationConstraint contact;
  contact.source_id = "shared";
  contact.frame_name = "tool";
  TaskAccelerationBounds task_bounds;
  task_bounds.source_id = "shared";
  // The bounds find their task by name and need three entries, matching the position task that
  // PulledArm registers as "tool".
  task_bounds.task_name = "tool";
  task_bounds.lower_bounds = Eigen::Vector3d::Constant(-100.0);
  task_bounds.upper_bounds = Eigen::Vector3d::Constant(100.0);

  struct Case {
    const char* name;
    bool affine, task_bounds, centroidal, contact;
  };
  // Every case switches on exactly two families, both carrying the identifier "shared", so the
  // duplicate is the reason for refusal.
  const Case cases[] = {
      {"affine then centroidal", true, false, true, false},
      {"task bounds then centroidal", false, true, true, false},
      {"centroidal then contact", false, false, true, true},
      {"affine then contact", true, false, false, true},
  };
  for (const Case& c : cases) {
    AccelerationSolveOptions options;
    if (c.affine) options.affine_constraints = {affine};
    if (c.task_bounds) options.task_acceleration_bounds = {task_bounds};
    if (c.centroidal) options.centroidal_momentum_rate_bounds = {bounds};
    if (c.contact) options.contact_acceleration_constraints = {contact};
    const auto r = arm.solve(options);
    EXPECT_EQ(r.status, SolverStatus::INVALID_INPUT) << c.name;
    EXPECT_EQ(r.status_message, "duplicate acceleration constraint source_id 'shared'") << c.name;
    // Each alone is accepted.
    AccelerationSolveOptions alone;
    // The contact is tried alone where the case has one, otherwise the centroidal bounds. Success
    // on the same solver, right after the refusal, also shows that identifiers do not carry over
    // from one solve to the next.
    if (c.contact) alone.contact_acceleration_constraints = {contact};
    else alone.centroidal_momentum_rate_bounds = {bounds};
    EXPECT_EQ(arm.solve(alone).status, SolverStatus::SUCCESS) << c.name;
  }
}

}  // namespace
}  // namespace soravel
