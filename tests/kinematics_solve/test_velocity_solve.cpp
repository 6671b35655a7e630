// The velocity solve: refusals, status resolution, strict priority, limits over a run and
// convergence to a reachable target.
#include <cmath>
#include <limits>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using M = TaskSolveMode;

TEST(ResolveVelocityStatus, Table) {
  struct Case {
    const char* name;
    SolverStatus status;
    std::vector<double> scales;
    std::vector<M> modes;
    std::vector<bool> fallback;
    double demand;
    SolverStatus expected;
  };
  const Case cases[] = {
      {"collapse", SolverStatus::SUCCESS, {0.0}, {M::SCALE}, {false}, 0.5, SolverStatus::INFEASIBLE},
      {"no demand", SolverStatus::SUCCESS, {0.0}, {M::SCALE}, {false}, 0.0, SolverStatus::SUCCESS},
      {"demand at threshold", SolverStatus::SUCCESS, {0.0}, {M::SCALE}, {false}, 1e-9,
       SolverStatus::SUCCESS},
      {"scale at threshold", SolverStatus::SUCCESS, {1e-9}, {M::SCALE}, {false}, 1.0,
       SolverStatus::INFEASIBLE},
      {"scale above", SolverStatus::SUCCESS, {1e-8}, {M::SCALE}, {false}, 1.0, SolverStatus::SUCCESS},
      {"min error exempt", SolverStatus::SUCCESS, {0.0}, {M::MIN_ERROR}, {false}, 0.5,
       SolverStatus::SUCCESS},
      {"fallback exempt", SolverStatus::SUCCESS, {0.0}, {M::SCALE}, {true}, 0.5, SolverStatus::SUCCESS},
      {"no scales", SolverStatus::SUCCESS, {}, {}, {}, 0.5, SolverStatus::SUCCESS},
      {"backend failure kept", SolverStatus::NO_PROGRESS, {0.0}, {M::SCALE}, {false}, 0.5,
       SolverStatus::NO_PROGRESS},
  };
  for (const auto& c : cases) {
    const auto [status, message] =
        resolve_velocity_status(c.status, "backend says", c.scales, c.modes, c.fallback, c.demand);
    EXPECT_EQ(status, c.expected) << c.name;
    if (status == SolverStatus::INFEASIBLE && c.status == SolverStatus::SUCCESS) {
      EXPECT_EQ(message, "primary task scale collapsed to zero under active constraints") << c.name;
    } else {
      EXPECT_EQ(message, "backend says") << c.name;
    }
  }
}

class VelocitySolve : public ::testing::Test {
 protected:
  void SetUp() override {
    robot = make_arm();
    solver = std::make_unique<KinematicsSolver>(robot);
    nv = robot->nv();
    nq = robot->nq();
  }
  void add(const std::shared_ptr<Task>& task) {
    Access::tasks_(*solver).push_back(task);
    Access::task_map(*solver).emplace(task->name, task);
  }
  std::shared_ptr<ScriptedTask> row_task(const std::string& name, int priority, int column,
                                         double goal) {
    Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(1, nv);
    jacobian(0, column) = 1.0;
    auto task = std::make_shared<ScriptedTask>(name, priority, Eigen::VectorXd::Constant(1, goal),
                                               jacobian);
    add(task);
    return task;
  }
  void install_overrides() {
    Access::one_solve_locked_indices(*solver) = {1};
    Access::one_solve_flag(*solver) = true;
    Access::one_solve_current_dq(*solver) = Eigen::VectorXd::Zero(nv);
  }
  void expect_overrides_cleared(const char* name) {
    EXPECT_TRUE(Access::one_solve_locked_indices(*solver).empty()) << name;
    EXPECT_FALSE(Access::one_solve_flag(*solver)) << name;
    EXPECT_FALSE(Access::one_solve_current_dq(*solver).has_value()) << name;
  }
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
  int nv = 0;
  int nq = 0;
};

TEST_F(VelocitySolve, RefusalsTableAndOverridesCleared) {
  row_task("a", 0, 0, 0.1);
  const Eigen::VectorXd q = robot->neutral_configuration();
  Eigen::VectorXd q_nan = q;
  q_nan[2] = kNaN;
  Eigen::VectorXd dq_nan = Eigen::VectorXd::Zero(nv);
  dq_nan[0] = kNaN;
  struct Case {
    const char* name;
    Eigen::VectorXd q;
    std::optional<Eigen::VectorXd> dq;
    SolverStatus status;
    const char* message;
    bool zero_step;
  };
  const Case cases[] = {
      {"q size", Eigen::VectorXd::Zero(nq + 1), std::nullopt, SolverStatus::INVALID_INPUT,
       "current configuration size does not match robot nq in solve_velocity", false},
      {"q NaN", q_nan, std::nullopt, SolverStatus::NON_FINITE_INPUT,
       "current configuration contains non-finite values in solve_velocity", true},
      {"dq size", q, Eigen::VectorXd::Zero(nv + 1), SolverStatus::INVALID_INPUT,
       "current_dq size does not match robot nv in solve_velocity_with_state", true},
      {"dq NaN", q, dq_nan, SolverStatus::NON_FINITE_INPUT,
       "current_dq contains non-finite values in solve_velocity_with_state", true},
  };
  for (const auto& c : cases) {
    install_overrides();
    const Eigen::VectorXd before = robot->get_current_configuration();
    const VelocitySolverResult r =
        c.dq ? solver->solve_velocity_with_state(c.q, *c.dq) : solver->solve_velocity(c.q);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.status_message, c.message) << c.name;
    if (c.zero_step) {
      EXPECT_EQ(r.joint_velocities, Eigen::VectorXd::Zero(nv)) << c.name;
      EXPECT_EQ(r.solution.size(), static_cast<std::size_t>(nv)) << c.name;
    } else {
      EXPECT_TRUE(r.solution.empty()) << c.name;
      EXPECT_EQ(r.joint_velocities.size(), 0) << c.name;
    }
    EXPECT_EQ(robot->get_current_configuration(), before) << c.name;
    expect_overrides_cleared(c.name);
  }

  // No task: a zero step that succeeds.
  solver->clear_tasks();
  install_overrides();
  const VelocitySolverResult r = solver->solve_velocity(q);
  EXPECT_EQ(r.status, SolverStatus::SUCCESS);
  EXPECT_EQ(r.joint_velocities, Eigen::VectorXd::Zero(nv));
  EXPECT_FALSE(r.limits_applied);
  expect_overrides_cleared("no tasks");
}

TEST_F(VelocitySolve, OverridesClearedWhenATaskThrows) {
  auto task = row_task("a", 0, 0, 0.1);
  task->set_dimension(2);  // the stacking refuses a goal/Jacobian mismatch
  install_overrides();
  try {
    solver->solve_velocity(robot->neutral_configuration());
  } catch (const std::exception&) {
  }
  expect_overrides_cleared("exception");
}

TEST_F(VelocitySolve, StrictPriorityBetweenConflictingTasks) {
  row_task("high", 0, 0, 0.3);
  row_task("low", 1, 0, -0.3);
  row_task("free", 1, 2, 0.2);
  // With the limits applied, and next to a joint limit.
  const Eigen::VectorXd neutral = robot->neutral_configuration();
  const auto [lower, upper] = robot->get_joint_limits();
  Eigen::VectorXd near_limit = neutral;
  near_limit[0] = lower[0] + 2e-4;  // the higher task moves joint 0 away from its limit
  near_limit[2] = upper[2] - 2e-4;  // the free task moves joint 2 into its limit
  for (const Eigen::VectorXd& q : {neutral, near_limit}) {
    const VelocitySolverResult r = solver->solve_velocity(q);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
    ASSERT_EQ(r.joint_velocities.size(), nv);
    EXPECT_NEAR(r.joint_velocities[0], 0.3, 1e-6);  // the lower task cannot undo the higher one
    if (q[2] == neutral[2]) {
      EXPECT_NEAR(r.joint_velocities[2], 0.2, 5e-3);  // and acts where it does not conflict (damped)
    } else {
      // except past a limit: joint 2 moves the 2e-4 left to its limit and stops there
      EXPECT_LE(q[2] + solver->dt() * r.joint_velocities[2], upper[2] + 1e-12);
    }
  }
}

TEST_F(VelocitySolve, OverlargeDemandIsClampedAndReportedSaturated) {
  row_task("fast", 0, 0, 100.0);
  const Eigen::VectorXd vmax = robot->get_velocity_limits();
  const VelocitySolverResult r = solver->solve_velocity(robot->neutral_configuration());
  ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
  EXPECT_TRUE(r.limits_applied);
  EXPECT_LE(r.joint_velocities[0], vmax[0] + 1e-9);
  EXPECT_NEAR(r.joint_velocities[0], vmax[0], 1e-6);
  ASSERT_FALSE(r.saturated_joints.empty());
  EXPECT_EQ(r.saturated_joints.front(), 0);
  EXPECT_EQ(r.solver_computation_time_ms, r.computation_time_ms);

  const VelocitySolverResult free = solver->solve_velocity(robot->neutral_configuration(), false);
  EXPECT_GT(free.joint_velocities[0], vmax[0]);
  EXPECT_TRUE(free.saturated_joints.empty());
}

// Without limits the identity rows are open, except for per-joint overrides and locked joints.
TEST_F(VelocitySolve, UnlimitedSolveKeepsOverridesAndLockedJoints) {
  row_task("j0", 0, 0, 5.0);
  row_task("j1", 0, 1, 5.0);
  row_task("j2", 1, 2, 5.0);  // own level: the first one's scaling does not reach it
  solver->set_joint_velocity_limit(0, 0.1);
  Access::one_solve_locked_indices(*solver) = {1};
  const VelocitySolverResult r = solver->solve_velocity(robot->neutral_configuration(), false);
  ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
  EXPECT_NEAR(r.joint_velocities[0], 0.1, 1e-9);
  EXPECT_EQ(r.joint_velocities[1], 0.0);
  EXPECT_GT(r.joint_velocities[2], robot->get_velocity_limits()[2]);
}

// The previous velocity and the acceleration limit bound the next one: 0.5 -/+ 2 * 0.01, not a
// hair more.
TEST_F(VelocitySolve, InterTickAccelerationBound) {
  row_task("j0", 0, 0, 1.5);
  solver->dt(0.01);
  solver->set_acceleration_limits(Eigen::VectorXd::Constant(nv, 2.0));
  solver->enable_acceleration_limits(true);
  Eigen::VectorXd previous = Eigen::VectorXd::Zero(nv);
  previous[0] = 0.5;
  solver->set_previous_joint_velocities(previous);
  const VelocitySolverResult r = solver->solve_velocity(robot->neutral_configuration());
  ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
  EXPECT_NEAR(r.joint_velocities[0], 0.52, 1e-12);
  EXPECT_EQ(solver->get_previous_joint_velocities(), r.joint_velocities);
}

// A point contact on the tool: the answer never moves the tool, and the projected answer still
// lies inside the velocity limits (it is scaled as a whole, not clamped joint by joint, which
// would move the contact).
TEST_F(VelocitySolve, ContactFrameStaysStillWithinLimits) {
  const auto [lower, upper] = robot->get_joint_limits();
  const Eigen::VectorXd q = lower + 0.35 * (upper - lower);
  solver->add_contact_frame("tool", ContactType::POINT_CONTACT);
  // Slow joints beside a fast one: keeping the tool still needs them to move along.
  Eigen::VectorXd vmax = robot->get_velocity_limits();
  for (int i = 1; i < nv; ++i) {
    vmax[i] = 0.2;
    solver->set_joint_velocity_limit(i, vmax[i]);
  }
  struct Case {
    const char* name;
    double goal;
  };
  for (const Case& c : {Case{"moderate", 0.5}, Case{"overlarge", 100.0}}) {
    solver->clear_tasks();
    row_task("j0", 0, 0, c.goal);
    row_task("j3", 1, 3, -c.goal);
    const VelocitySolverResult r = solver->solve_velocity(q);
    ASSERT_EQ(r.joint_velocities.size(), nv) << c.name << ": " << r.status_message;
    EXPECT_EQ(r.status, SolverStatus::SUCCESS) << c.name << ": " << r.status_message;
    robot->update_kinematics(q);
    const Eigen::MatrixXd J = robot->get_frame_jacobian("tool").topRows(3);
    EXPECT_GT(r.joint_velocities.norm(), 1e-3) << c.name;
    EXPECT_LT((J * r.joint_velocities).norm(), 1e-9 * (1.0 + r.joint_velocities.norm())) << c.name;
    for (int i = 0; i < nv; ++i)
      EXPECT_LE(std::abs(r.joint_velocities[i]), vmax[i] + 1e-9) << c.name << " joint " << i;
  }
}

// The solve switches on what its inputs ask for: the stall handler on stall_recovery (minimum
// distance 0 without a collision constraint), the elastic band for an elastic task, once.
TEST_F(VelocitySolve, StallRecoveryAndElasticTasksSwitchTheirHelpersOn) {
  auto task = row_task("a", 0, 0, 0.1);
  const Eigen::VectorXd q = robot->neutral_configuration();
  solver->solve_velocity(q);
  EXPECT_FALSE(solver->stall_handler_enabled());
  EXPECT_FALSE(solver->elastic_band_enabled());

  solver->solve_velocity(q, true, true);
  EXPECT_TRUE(solver->stall_handler_enabled());
  EXPECT_EQ(solver->stall_handler_current_min_distance(), 0.0);

  task->setSolveMode(TaskSolveMode::SCALE_ELASTIC);
  solver->solve_velocity(q);
  ASSERT_TRUE(solver->elastic_band_enabled());
  EXPECT_EQ(Access::elastic_band(*solver).delta_max, 0.05);
  solver->configure_elastic_band(0.02, 0.01, 0.2, 3, true);
  solver->solve_velocity(q);
  EXPECT_EQ(Access::elastic_band(*solver).delta_max, 0.02);  // already on: left alone
}

// Hard-row families hold while a task pulls against them: a tight point keeps the tool in its
// box, a relative pose keeps the tool fixed to link4, a linear row caps joint 0's speed.
TEST_F(VelocitySolve, HardRowFamiliesHoldOverARun) {
  const auto [lower, upper] = robot->get_joint_limits();
  const Eigen::VectorXd q0 = lower + 0.4 * (upper - lower);
  robot->update_kinematics(q0);
  const SE3 tool0 = robot->get_frame_pose("tool");
  const SE3 relative0 = robot->get_frame_pose("link4").inverse() * tool0;
  enum Family { TIGHT_POINT, RELATIVE_POSE, LINEAR_ROW };
  for (const Family family : {TIGHT_POINT, RELATIVE_POSE, LINEAR_ROW}) {
    solver = std::make_unique<KinematicsSolver>(robot);
    row_task("spin", 0, 0, 0.8);
    row_task("bend", 1, 5, -0.5);  // joint6 moves the tool relative to link4
    switch (family) {
      case TIGHT_POINT:
        solver->add_tight_point_constraint("tool", tool0.translation(), 1e-3, Eigen::Vector3d::Ones());
        break;
      case RELATIVE_POSE: {
        Eigen::VectorXd lo(6), hi(6);
        lo << relative0.translation().array() - 1e-3, -1e-3, -1e-3, -1e-3;
        hi << relative0.translation().array() + 1e-3, 1e-3, 1e-3, 1e-3;
        solver->configure_relative_pose_constraint("link4", "tool", lo, hi);
        break;
      }
      case LINEAR_ROW: {
        Eigen::MatrixXd C = Eigen::MatrixXd::Zero(1, nv);
        C(0, 0) = 1.0;
        solver->set_linear_velocity_constraints(C, Eigen::VectorXd::Constant(1, -0.1),
                                                Eigen::VectorXd::Constant(1, 0.1));
        break;
      }
    }
    Eigen::VectorXd q = q0;
    double moved = 0.0;
    for (int step = 0; step < 100; ++step) {
      const VelocitySolverResult r = solver->solve_velocity(q);
      ASSERT_EQ(r.joint_velocities.size(), nv) << family << ": " << r.status_message;
      moved += r.joint_velocities.norm() * 0.01;
      if (family == LINEAR_ROW) {
        ASSERT_LE(std::abs(r.joint_velocities[0]), 0.1 + 1e-9);
      }
      q = robot->integrate(q, r.joint_velocities, 0.01);
      robot->update_kinematics(q);
      const SE3 tool = robot->get_frame_pose("tool");
      if (family == TIGHT_POINT) {
        ASSERT_LE((tool.translation() - tool0.translation()).cwiseAbs().maxCoeff(), 1e-3 + 3e-4)
            << "step " << step;
      }
      if (family == RELATIVE_POSE) {
        const SE3 relative = robot->get_frame_pose("link4").inverse() * tool;
        ASSERT_LE((relative.translation() - relative0.translation()).cwiseAbs().maxCoeff(), 1e-3 + 3e-4)
            << "step " << step;
      }
    }
    EXPECT_GT(moved, 0.05) << family;  // the tasks still move the arm inside the rows
  }
}

// Base bounds are on world coordinates while the base velocity is the base's own: on a base
// turned a quarter about z and tilted, a tool pulled along x must still leave the base inside
// its position and orientation boxes.
TEST(VelocitySolveFloatingBase, BaseBoundsHoldOnATurnedBase) {
  auto robot = std::make_shared<RobotModel>(kArm, true);
  KinematicsSolver solver(robot);
  Eigen::VectorXd q = robot->neutral_configuration();
  const Eigen::Quaterniond turn = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()) *
                                  Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX());
  q.segment<4>(3) << turn.x(), turn.y(), turn.z(), turn.w();
  robot->update_kinematics(q);
  const auto task = solver.add_frame_task("reach", "tool", TaskType::FRAME_POSITION);
  task->update(*robot);
  task->setTargetPosition(task->getCurrentPosition() + Eigen::Vector3d(0.3, 0.0, 0.0));
  const Eigen::Vector3d p0 = q.head<3>(), v0 = q.segment<3>(3);
  const Eigen::Vector3d p_lower = p0 - Eigen::Vector3d(0.5, 0.01, 0.01);
  const Eigen::Vector3d p_upper = p0 + Eigen::Vector3d(0.01, 0.01, 0.01);
  const Eigen::Vector3d o_lower = v0 - Eigen::Vector3d::Constant(0.02);
  const Eigen::Vector3d o_upper = v0 + Eigen::Vector3d::Constant(0.02);
  solver.set_base_position_bounds(p_lower, p_upper);
  solver.set_base_orientation_bounds(o_lower, o_upper);
  for (int step = 0; step < 100; ++step) {
    const VelocitySolverResult r = solver.solve_velocity(q);
    ASSERT_EQ(r.joint_velocities.size(), robot->nv()) << r.status_message;
    q = robot->integrate(q, r.joint_velocities, 0.01);
    for (int k = 0; k < 3; ++k) {
      ASSERT_GE(q[k], p_lower[k] - 1e-6) << "position " << k << " step " << step;
      ASSERT_LE(q[k], p_upper[k] + 1e-6) << "position " << k << " step " << step;
      ASSERT_GE(q[3 + k], o_lower[k] - 1e-6) << "orientation " << k << " step " << step;
      ASSERT_LE(q[3 + k], o_upper[k] + 1e-6) << "orientation " << k << " step " << step;
    }
  }
  robot->update_kinematics(q);
  task->update(*robot);
  EXPECT_LT(task->getError().norm(), 0.3 - 0.05);  // the arm still reached toward the target
}

// Every family at once on a floating base held by a contact: projection, preconditioning, the
// advisor, the fallback and all row blocks must fit together, and the answers stay usable.
TEST(VelocitySolveFloatingBase, EveryFamilyAtOnce) {
  auto robot = std::make_shared<RobotModel>(kArm, true);
  const int nv = robot->nv();
  KinematicsSolver solver(robot);
  Eigen::VectorXd q = robot->neutral_configuration();
  q.tail(7) << 0.3, 0.5, -0.2, 0.9, 0.1, -0.4, 0.2;
  robot->update_kinematics(q);
  solver.add_contact_frame("tool", ContactType::POINT_CONTACT);
  auto com = solver.add_com_task("com");
  com->setTargetPosition(robot->get_com_position() + Eigen::Vector3d(0.05, 0.0, 0.0));
  auto reach = solver.add_frame_task("elbow", "link4", TaskType::FRAME_POSITION);
  reach->priority = 1;
  reach->setTargetPosition(robot->get_frame_pose("link4").translation() + Eigen::Vector3d(0.0, 0.1, 0.0));
  solver.add_posture_task("posture", {});
  solver.add_tight_point_constraint("link2", robot->get_frame_pose("link2").translation(), 0.05,
                                    Eigen::Vector3d::Ones());
  const SE3 relative = robot->get_frame_pose("link2").inverse() * robot->get_frame_pose("link6");
  Eigen::VectorXd lo(6), hi(6);
  lo << relative.translation().array() - 0.2, -0.5, -0.5, -0.5;
  hi << relative.translation().array() + 0.2, 0.5, 0.5, 0.5;
  solver.configure_relative_pose_constraint("link2", "link6", lo, hi);
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(1, nv);
  C(0, nv - 1) = 1.0;
  solver.set_linear_velocity_constraints(C, Eigen::VectorXd::Constant(1, -0.3),
                                         Eigen::VectorXd::Constant(1, 0.3));
  solver.set_base_position_bounds(q.head<3>() - Eigen::Vector3d::Constant(0.2),
                                  q.head<3>() + Eigen::Vector3d::Constant(0.2));
  solver.set_acceleration_limits(Eigen::VectorXd::Constant(nv, 20.0));
  solver.enable_acceleration_limits(true);
  SolverRuntimeConfig config = solver.runtime_config();
  config.joint_limit_non_worsening_enabled = true;
  config.weighted_advisor_enabled = true;
  solver.configure_runtime(config);
  const auto [lower, upper] = robot->get_joint_limits();
  int successes = 0;
  for (int step = 0; step < 60; ++step) {
    TorsoPoseConstraintOptions torso;
    torso.enabled = true;
    torso.frame_name = "link1";
    torso.pose_lower_bounds = Eigen::VectorXd::Constant(6, -0.3);
    torso.pose_upper_bounds = Eigen::VectorXd::Constant(6, 0.3);
    Access::one_solve_torso_constraint(solver) = torso;
    // Tolerances above the task's error, as a position step leaves them: its error may not grow.
    Access::one_solve_priority_specs(solver) = {{reach, 0.15, 0.3, 0.01}};
    const VelocitySolverResult r = solver.solve_velocity(q);
    ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
    ASSERT_TRUE(r.joint_velocities.allFinite()) << "step " << step;
    robot->update_kinematics(q);
    const Eigen::MatrixXd Jc = robot->get_frame_jacobian("tool").topRows(3);
    if (r.status == SolverStatus::SUCCESS) {
      ++successes;
      EXPECT_LT((Jc * r.joint_velocities).norm(), 1e-6) << "step " << step;
    }
    q = robot->integrate(q, r.joint_velocities, solver.dt());
    for (int c = 7; c < robot->nq(); ++c) {
      ASSERT_GE(q[c], lower[c] - 1e-9);
      ASSERT_LE(q[c], upper[c] + 1e-9);
    }
  }
  EXPECT_GT(successes, 30);
}

// Pulls the tool below and beside the base for 2 s: the shoulder runs into its limit and every
// answer must respect all three limits, whether the weighted fallback may step in or not.
TEST_F(VelocitySolve, LimitsHoldOnARunPastTheWorkspace) {
  const double dt = 0.01;
  const Eigen::VectorXd acc = Eigen::VectorXd::Constant(nv, 5.0);
  const auto [lower, upper] = robot->get_joint_limits();
  const Eigen::VectorXd vmax = robot->get_velocity_limits();
  for (const bool fallback : {true, false}) {
    solver = std::make_unique<KinematicsSolver>(robot);
    auto tool = solver->add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
    tool->setTargetPosition(Eigen::Vector3d(0.5, 0.0, -0.6));
    solver->dt(dt);
    solver->set_acceleration_limits(acc);
    solver->enable_acceleration_limits(true);
    SolverRuntimeConfig config = solver->runtime_config();
    config.joint_limit_non_worsening_enabled = true;
    config.weighted_fallback_enabled = fallback;
    solver->configure_runtime(config);
    Eigen::VectorXd q = robot->neutral_configuration();
    q[1] = 1.2;  // the shoulder leans toward the target, whose reach needs more than its limit
    Eigen::VectorXd previous = Eigen::VectorXd::Zero(nv);
    for (int step = 0; step < 200; ++step) {
      const VelocitySolverResult r = solver->solve_velocity(q);
      ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
      ASSERT_TRUE(r.joint_velocities.allFinite());
      for (int i = 0; i < nv; ++i) {
        ASSERT_LE(std::abs(r.joint_velocities[i]), vmax[i] + 1e-9) << "joint " << i;
        ASSERT_LE(std::abs(r.joint_velocities[i] - previous[i]), acc[i] * dt * (1.0 + 1e-9))
            << "joint " << i << " step " << step << " fallback " << fallback;
      }
      previous = r.joint_velocities;
      q = robot->integrate(q, r.joint_velocities, dt);
      for (int c = 0; c < nq; ++c) {
        ASSERT_GE(q[c], lower[c] - 1e-9) << "coordinate " << c << " step " << step;
        ASSERT_LE(q[c], upper[c] + 1e-9) << "coordinate " << c << " step " << step;
      }
    }
    // With the default fallback the run presses a joint against its limit; without it the
    // direction-keeping levels stop where the acceleration bound turns the task's direction away.
    const double closest = std::min((q - lower).minCoeff(), (upper - q).minCoeff());
    if (fallback) {
      EXPECT_LT(closest, 0.05);
    }
  }
}

TEST_F(VelocitySolve, ReachableFrameTargetConverges) {
  const auto [lower, upper] = robot->get_joint_limits();
  const Eigen::VectorXd q_goal = lower + 0.6 * (upper - lower);
  robot->update_kinematics(q_goal);
  const SE3 goal = robot->get_frame_pose("tool");
  auto tool = solver->add_frame_task("tool", "tool", TaskType::FRAME_POSE);
  tool->setTargetPose(goal.translation(), goal.rotation());
  const double dt = 0.01;
  solver->dt(dt);
  solver->set_damping(1e-3);  // light damping: the tail converges at the task's own rate
  Eigen::VectorXd q = lower + 0.45 * (upper - lower);
  VelocitySolverResult r;
  for (int step = 0; step < 1500; ++step) {
    r = solver->solve_velocity(q);
    ASSERT_EQ(r.joint_velocities.size(), nv) << r.status_message;
    q = robot->integrate(q, r.joint_velocities, dt);
  }
  EXPECT_EQ(r.status, SolverStatus::SUCCESS) << r.status_message;
  robot->update_kinematics(q);
  const SE3 reached = robot->get_frame_pose("tool");
  EXPECT_LT((reached.translation() - goal.translation()).norm(), 1e-3);
  EXPECT_LT((reached.rotation() - goal.rotation()).norm(), 1e-3);
}

}  // namespace
}  // namespace soravel::test
