// What a velocity answer claims: the limits the caller set hold under SUCCESS, a step that
// breaks one says which, a task held back by limits says so, and bad settings are refused where
// they are set instead of failing in a later solve.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kinematics/solver_test_support.hpp"
#include "support/reference.hpp"

namespace soravel::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The free-base reference robot; a missing file fails the test.
std::shared_ptr<RobotModel> load_free_base_robot() {
  const std::string path = reference_path("robots/anymal_b/anymal_b.urdf");
  if (!std::ifstream(path).good()) {
    ADD_FAILURE() << "missing robot " << path;
    return nullptr;
  }
  return std::make_shared<RobotModel>(path, true);
}

// Where the acceleration limits come from in one run.
enum class LimitSource { SOLVER, MODEL, BOTH_SOLVER_TIGHTER, BOTH_MODEL_TIGHTER };

const char* label(LimitSource source) {
  switch (source) {
    case LimitSource::SOLVER: return "solver only";
    case LimitSource::MODEL: return "model only";
    case LimitSource::BOTH_SOLVER_TIGHTER: return "both, solver tighter";
    case LimitSource::BOTH_MODEL_TIGHTER: return "both, model tighter";
  }
  return "?";
}

struct LimitRun {
  int steps = 0;
  int breaking = 0;  // steps whose answer breaks some limit (each said so in its status)
};

// Random reachable and unreachable targets for one frame, acceleration limits from source,
// fallback on or off. Checks every answer against the limits the caller set: none may be broken
// under SUCCESS, and a step that breaks one must name a broken limit in its message.
LimitRun run_limits(const std::function<std::shared_ptr<RobotModel>()>& make_robot,
                    const std::string& frame, LimitSource source, bool fallback, int steps,
                    unsigned seed) {
  LimitRun out;
  const auto robot = make_robot();
  if (!robot) return out;
  const int nq = robot->nq(), nv = robot->nv();
  const double dt = 0.01, tight = 5.0, loose = 8.0;
  KinematicsSolver solver(robot);
  solver.dt(dt);
  Eigen::VectorXd caller_limits = Eigen::VectorXd::Constant(nv, tight);
  if (source != LimitSource::SOLVER)
    robot->set_acceleration_limits(Eigen::VectorXd::Constant(
        nv, source == LimitSource::BOTH_SOLVER_TIGHTER ? loose : tight));
  if (source != LimitSource::MODEL)
    solver.set_acceleration_limits(Eigen::VectorXd::Constant(
        nv, source == LimitSource::BOTH_MODEL_TIGHTER ? loose : tight));
  solver.enable_acceleration_limits(true);
  SolverRuntimeConfig config = solver.runtime_config();
  config.weighted_fallback_enabled = fallback;
  solver.configure_runtime(config);
  auto task = solver.add_frame_task("frame", frame, TaskType::FRAME_POSITION);
  solver.add_posture_task("posture")->setWeight(0.1);  // a lower level, in the base's priority

  const auto [lower, upper] = robot->get_joint_limits();
  const Eigen::VectorXd vmax = robot->get_velocity_limits();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // A configuration inside the finite limits (the base near the origin).
  const auto sample = [&] {
    Eigen::VectorXd q = robot->neutral_configuration();
    for (int c = robot->is_floating_base ? 7 : 0; c < nq; ++c)
      if (std::isfinite(lower[c]) && std::isfinite(upper[c]))
        q[c] = lower[c] + (upper[c] - lower[c]) * (0.05 + 0.9 * unit(rng));
    return q;
  };
  Eigen::VectorXd q = robot->neutral_configuration();
  Eigen::VectorXd previous = Eigen::VectorXd::Zero(nv);
  for (int step = 0; step < steps; ++step) {
    if (step % 150 == 0) {
      robot->update_kinematics(sample());
      Eigen::Vector3d target = robot->get_frame_pose(frame).translation();
      if (unit(rng) < 0.4) target += Eigen::Vector3d(2.0 * unit(rng) - 1, 2.0 * unit(rng) - 1, -1.5);
      task->setTargetPosition(target);
    }
    const VelocitySolverResult r = solver.solve_velocity(q);
    EXPECT_EQ(r.joint_velocities.size(), nv) << r.status_message;
    if (r.joint_velocities.size() != nv || !r.joint_velocities.allFinite()) return out;
    const Eigen::VectorXd& dq = r.joint_velocities;
    const Eigen::VectorXd next = robot->integrate(q, dq, dt);
    std::string broken;
    for (int i = 0; i < nv && broken.empty(); ++i) {
      if (vmax[i] < 1e10 && std::abs(dq[i]) > vmax[i] + 1e-6) broken = "velocity";
      if (std::abs(dq[i] - previous[i]) > caller_limits[i] * dt * (1.0 + 1e-9) + 1e-12) broken = "acceleration";
    }
    for (int c = robot->is_floating_base ? 7 : 0; c < nq && broken.empty(); ++c) {
      if (!(std::abs(lower[c]) < 1e10 && std::abs(upper[c]) < 1e10)) continue;
      // Moving further out of a limit, or from inside to outside, breaks it.
      if ((next[c] < lower[c] - 1e-9 && next[c] < q[c]) || (next[c] > upper[c] + 1e-9 && next[c] > q[c]))
        broken = "position";
    }
    if (!broken.empty()) {
      ++out.breaking;
      EXPECT_NE(r.status, SolverStatus::SUCCESS)
          << broken << " limit broken under SUCCESS at step " << step << " (" << label(source)
          << ", fallback " << fallback << ")";
      EXPECT_NE(r.status_message.find("limit broken"), std::string::npos)
          << broken << " limit broken at step " << step << " (" << label(source) << ", fallback "
          << fallback << ") without saying so: " << r.status_message;
      if (::testing::Test::HasFailure()) return out;
    }
    previous = dq;
    q = next;
    ++out.steps;
  }
  return out;
}

TEST(VelocityAnswerLimits, RandomTargetsKeepTheCallersLimitsOrSaySo) {
  const auto arm = [] { return std::make_shared<RobotModel>(kArm); };
  struct Robot {
    const char* name;
    std::function<std::shared_ptr<RobotModel>()> make;
    std::string frame;
    int steps;
  };
  const Robot robots[] = {{"arm", arm, "tool", 1500},
                          {"free base", load_free_base_robot, "LF_FOOT", 600}};
  for (const Robot& robot : robots) {
    for (LimitSource source : {LimitSource::SOLVER, LimitSource::MODEL,
                               LimitSource::BOTH_SOLVER_TIGHTER, LimitSource::BOTH_MODEL_TIGHTER}) {
      for (bool fallback : {true, false}) {
        SCOPED_TRACE(std::string(robot.name) + ", " + label(source) + ", fallback " +
                     (fallback ? "on" : "off"));
        const LimitRun run = run_limits(robot.make, robot.frame, source, fallback, robot.steps, 17);
        EXPECT_EQ(run.steps, robot.steps);
        // The box and the inter-tick rows read the same limits: breaking steps stay rare.
        EXPECT_LE(run.breaking, run.steps / 100);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(VelocityAnswerLimits, ABrokenLimitIsNamedInTheStatus) {
  // A previous velocity far above what the acceleration limit can take back in one step while
  // the joint is about to hit its position limit: the position limit wins and the status says
  // the acceleration limit is broken.
  auto robot = std::make_shared<RobotModel>(kArm);
  const int nv = robot->nv();
  KinematicsSolver solver(robot);
  solver.set_acceleration_limits(Eigen::VectorXd::Constant(nv, 5.0));
  solver.enable_acceleration_limits(true);
  auto task = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
  const auto [lower, upper] = robot->get_joint_limits();
  Eigen::VectorXd q = robot->neutral_configuration();
  q[1] = upper[1] - 0.003;
  robot->update_kinematics(q);
  task->setTargetPosition(robot->get_frame_pose("tool").translation());
  Eigen::VectorXd previous = Eigen::VectorXd::Zero(nv);
  previous[1] = 1.0;
  solver.set_previous_joint_velocities(previous);
  const VelocitySolverResult r = solver.solve_velocity(q);
  ASSERT_EQ(r.joint_velocities.size(), nv);
  EXPECT_LE(q[1] + 0.01 * r.joint_velocities[1], upper[1]);
  EXPECT_NE(r.status, SolverStatus::SUCCESS);
  EXPECT_EQ(r.status_message.rfind("acceleration limit broken at velocity index 1", 0), 0u)
      << r.status_message;
}

TEST(VelocityAnswerLimits, HardRowsThatAdmitNoVelocityAreNeverASuccess) {
  // A caller's row 50 <= dq0 against joint 0's velocity limit of 2: no velocity keeps both.
  // With the weighted fallback on and off, with and without a task, the answer keeps the
  // joint's limit and the status says that the hard rows cannot hold.
  for (const bool fallback : {true, false}) {
    for (const bool with_task : {true, false}) {
      SCOPED_TRACE(std::string(fallback ? "fallback" : "no fallback") +
                   (with_task ? ", tool task" : ", posture only"));
      auto robot = std::make_shared<RobotModel>(kArm);
      const int nv = robot->nv();
      KinematicsSolver solver(robot);
      SolverRuntimeConfig config = solver.runtime_config();
      config.weighted_fallback_enabled = fallback;
      solver.configure_runtime(config);
      solver.set_joint_velocity_limit(0, 2.0);
      Eigen::VectorXd q = robot->neutral_configuration();
      robot->update_kinematics(q);
      if (with_task) {
        auto task = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
        task->setTargetPosition(robot->get_frame_pose("tool").translation() +
                                Eigen::Vector3d(0.02, 0.0, 0.0));
      } else {
        solver.add_posture_task("posture")->setTargetConfiguration(q);
      }
      Eigen::MatrixXd C = Eigen::MatrixXd::Zero(1, nv);
      C(0, 0) = 1.0;
      solver.set_linear_velocity_constraints(C, Eigen::VectorXd::Constant(1, 50.0),
                                             Eigen::VectorXd::Constant(1, 1e10));
      const VelocitySolverResult r = solver.solve_velocity(q);
      ASSERT_EQ(r.joint_velocities.size(), nv);
      EXPECT_EQ(r.status, SolverStatus::INFEASIBLE);
      EXPECT_NE(r.status_message.find("hard constraints certified infeasible"), std::string::npos)
          << r.status_message;
      EXPECT_LE(std::abs(r.joint_velocities[0]), 2.0 + 1e-9);
    }
  }
}

TEST(VelocityAnswerHeldBack, TheTopTaskHeldBackByLimitsSaysSo) {
  // The demo's second target: below and beside the base, out of reach once the shoulder is at
  // its limit. The tool barely moves, and the result must not claim the full rate.
  auto robot = std::make_shared<RobotModel>(kArm);
  KinematicsSolver solver(robot);
  solver.set_damping(1e-3);
  auto point = solver.add_frame_task("tool_point", "tool", TaskType::FRAME_POSITION);
  point->setTargetPosition(Eigen::Vector3d(0.5, 0.0, -0.6));
  Eigen::VectorXd q = robot->neutral_configuration();
  VelocitySolverResult r;
  for (int step = 0; step < 500; ++step) {
    r = solver.solve_velocity(q);
    ASSERT_EQ(r.joint_velocities.size(), robot->nv()) << r.status_message;
    q = robot->integrate(q, r.joint_velocities, 0.01);
  }
  robot->update_kinematics(q);
  const double demand = (Eigen::Vector3d(0.5, 0.0, -0.6) - robot->get_frame_pose("tool").translation()).norm();
  ASSERT_GT(demand, 0.1);
  ASSERT_FALSE(r.task_scales.empty());
  ASSERT_FALSE(r.task_errors.empty());
  EXPECT_LT(r.task_scales[0], 0.1);
  EXPECT_GT(r.task_errors[0], 0.9 * demand);
  EXPECT_NE(std::find(r.saturated_joints.begin(), r.saturated_joints.end(), 1),
            r.saturated_joints.end());
  // A reachable target, no limit in the way and the elbow bent (the neutral arm is straight,
  // singular across its axis): the full scale.
  Eigen::VectorXd bent(robot->nq());
  bent << 0.0, 0.5, 0.0, 1.3, 0.0, 0.6, 0.0;
  robot->update_kinematics(bent);
  point->setTargetPosition(robot->get_frame_pose("tool").translation() + Eigen::Vector3d(0, 0.01, 0.01));
  r = solver.solve_velocity(bent);
  ASSERT_FALSE(r.task_scales.empty());
  EXPECT_EQ(r.task_scales[0], 1.0);
}

TEST(VelocityAnswerRefusals, NothingToAchieveIsRefusedWhereItEnters) {
  auto robot = std::make_shared<RobotModel>(kArm);
  KinematicsSolver solver(robot);
  expect_throw_message<std::invalid_argument>(
      [&] { solver.add_frame_task("world", "universe", TaskType::FRAME_POSE); },
      "Frame 'universe' is fixed to the world; no joint can move it");
  EXPECT_EQ(solver.get_task("world"), nullptr);
  auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
  tool->setTargetPosition(Eigen::Vector3d(0.3, 0.2, 0.5));
  for (double bad : {kNaN, kInf})
    expect_throw_message<std::invalid_argument>(
        [&] { tool->setTargetPosition(Eigen::Vector3d(bad, 0, 0)); }, "Target position must be finite");
  expect_throw_message<std::invalid_argument>([&] { tool->setWeight(kNaN); },
                                              "Task weight must be finite and >= 0; got nan");
  // The weight is the gain: a negative one drives the tool away from its target.
  expect_throw_message<std::invalid_argument>([&] { tool->setWeight(-1.0); },
                                              "Task weight must be finite and >= 0; got -1");
  // The solve still drives the old target, at the old weight.
  const VelocitySolverResult r = solver.solve_velocity(robot->neutral_configuration());
  EXPECT_EQ(r.status, SolverStatus::SUCCESS);
  EXPECT_GT(r.joint_velocities.norm(), 0.1);
}

TEST(VelocityAnswerRefusals, BadSolverSettingsAreRefusedWhenSet) {
  auto robot = std::make_shared<RobotModel>(kArm);
  const int nv = robot->nv();
  KinematicsSolver solver(robot);
  Eigen::VectorXd weights = Eigen::VectorXd::Ones(nv);
  weights[0] = 4.0;
  solver.set_joint_metric_weights(weights);
  const Eigen::VectorXd stored = Access::joint_metric_weights(solver);
  Eigen::VectorXd nan_among_ones = Eigen::VectorXd::Ones(nv);
  nan_among_ones[2] = kNaN;
  const Eigen::VectorXd lo = Eigen::VectorXd::Constant(6, -1), hi = Eigen::VectorXd::Constant(6, 1);
  struct Case {
    const char* label;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"dt 0", [&] { solver.dt(0.0); }, "dt must be finite and > 0"},
      {"dt negative", [&] { solver.dt(-0.01); }, "dt must be finite and > 0"},
      {"dt NaN", [&] { solver.dt(kNaN); }, "dt must be finite and > 0"},
      {"dt inf", [&] { solver.dt(kInf); }, "dt must be finite and > 0"},
      {"metric of nv + 2", [&] { solver.set_joint_metric_weights(Eigen::VectorXd::Ones(nv + 2)); },
       "joint metric weights must have size nv"},
      {"metric NaN among ones", [&] { solver.set_joint_metric_weights(nan_among_ones); },
       "joint metric weights must be finite"},
      {"relative pose frame a",
       [&] { solver.configure_relative_pose_constraint("nope", "tool", lo, hi, Eigen::VectorXd()); },
       "relative pose frame 'nope' not found in robot model"},
      {"relative pose frame b",
       [&] { solver.configure_relative_pose_constraint("tool", "nope", lo, hi, Eigen::VectorXd()); },
       "relative pose frame 'nope' not found in robot model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_throw_message<std::invalid_argument>(c.call, c.message);
    EXPECT_EQ(solver.dt(), 0.01);
    EXPECT_EQ(Access::joint_metric_weights(solver), stored);
    EXPECT_FALSE(Access::relative_pose_constraint(solver).has_value());
  }
  // Nothing was stored that a solve could throw over.
  solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION)
      ->setTargetPosition(Eigen::Vector3d(0.3, 0.2, 0.5));
  EXPECT_NO_THROW(solver.solve_velocity(robot->neutral_configuration()));
}

}  // namespace
}  // namespace soravel::test
