// A pose task that starts with a joint a little past its position limit: the recovery brings the
// joint back while the task moves toward its target, and each cycle is a success that says how
// much of the asked rate got through.
#include <algorithm>
#include <cmath>

#include "kinematics/solver_test_support.hpp"
#include "support/tracking_scenes.hpp"  // mid_range_configuration, robot_file
#include <limits>
#include <string>
#include <vector>

namespace soravel::test {
namespace {

// Cycles the recovery needs from `excess` past the limit: each cycle takes back the gain's share
// of the excess read 1e-4 further out, at most the velocity limit's worth.
int recovery_cycles(double excess, double gain, double vmax, double dt) {
  int n = 0;
  for (; excess > 0.0; ++n) excess -= std::min(vmax * dt, gain * (excess + 1e-4));
  return n;
}

// joint6 of the bundled arm from 1e-3 and 0.05 rad past its limit, the tool held where it starts
// or asked onto or just inside the limit while the other joints move, as SCALE and as MIN_ERROR
// over a posture, position and velocity limits on. Every cycle is SUCCESS; the joint never goes
// further out, is back inside within the cycles the recovery gain gives and keeps every limit
// from then on; a SCALE task reports a scale in (0, 1]; the tool rate is the one the task alone
// gets (the posture below changes nothing). Before, the recovery row excluded zero velocity, a
// SCALE level measured from zero had no answer, and from 0.05 rad past the first 3 cycles were
// INFEASIBLE.
TEST(PastLimitRecovery, APoseTaskFromPastALimitSucceedsWhileTheJointComesBack) {
  constexpr int joint = 5;
  for (const double offset : {1e-3, 0.05}) {
    for (const double aim : {offset, 0.0, -0.01}) {
      for (const TaskSolveMode mode : {TaskSolveMode::SCALE, TaskSolveMode::MIN_ERROR}) {
        SCOPED_TRACE(std::to_string(offset) + " past, aim " + std::to_string(aim) +
                     (mode == TaskSolveMode::SCALE ? ", SCALE" : ", MIN_ERROR"));
        auto robot = make_arm();
        auto lone_robot = make_arm();
        KinematicsSolver solver(robot);
        KinematicsSolver lone(lone_robot);  // the same pose task without the posture
        const auto [lower, upper] = robot->get_joint_limits();
        const Eigen::VectorXd vmax = robot->get_velocity_limits();
        Eigen::VectorXd q = mid_range_configuration(*robot);
        Eigen::VectorXd goal = q;
        if (aim != offset) goal.array() += 0.02;
        goal[joint] = upper[joint] + aim;
        robot->update_kinematics(goal);
        const SE3 target = robot->get_frame_pose("tool");
        for (KinematicsSolver* s : {&solver, &lone}) {
          s->dt(0.01);
          auto tool = s->add_frame_task("tool", "tool", TaskType::FRAME_POSE);
          tool->setTargetPose(target.translation(), target.rotation());
          tool->setWeight(10.0);
          tool->setSolveMode(mode);
        }
        solver.add_posture_task("posture", {})->setPriority(1);
        q[joint] = upper[joint] + offset;
        const int back_by = recovery_cycles(offset, 0.5, vmax[joint], 0.01);
        double excess = offset;
        for (int k = 0; k < 100; ++k) {
          const VelocitySolverResult r = solver.solve_velocity(q);
          ASSERT_EQ(r.joint_velocities.size(), robot->nv()) << r.status_message;
          EXPECT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << k << ": " << r.status_message;
          if (mode == TaskSolveMode::SCALE) {
            EXPECT_GT(r.task_scales[0], 0.0) << "cycle " << k;
            EXPECT_LE(r.task_scales[0], 1.0) << "cycle " << k;
          }
          const VelocitySolverResult alone = lone.solve_velocity(q);
          ASSERT_EQ(alone.joint_velocities.size(), robot->nv()) << alone.status_message;
          const Eigen::MatrixXd J = robot->get_frame_jacobian("tool");
          EXPECT_LT((J * (r.joint_velocities - alone.joint_velocities)).norm(), 1e-6) << "cycle " << k;
          for (int i = 0; i < robot->nv(); ++i)
            EXPECT_LE(std::abs(r.joint_velocities[i]), vmax[i] * (1.0 + 1e-9)) << "cycle " << k;
          q = robot->integrate(q, r.joint_velocities, solver.dt());
          const double now = q[joint] - upper[joint];
          EXPECT_LE(now, std::max(excess, 1e-12)) << "cycle " << k;
          excess = std::max(now, 0.0);
          if (k + 1 >= back_by) {
            EXPECT_LE((q - upper).maxCoeff(), 1e-12) << "cycle " << k;
            EXPECT_LE((lower - q).maxCoeff(), 1e-12) << "cycle " << k;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

// Half the squared pose error of `frame` against `target`: metres and the rotation angle's
// vector, read from the model's forward kinematics.
double pose_error(RobotModel& robot, const Eigen::VectorXd& q, const std::string& frame,
                  const SE3& target) {
  robot.update_kinematics(q);
  const SE3 pose = robot.get_frame_pose(frame);
  const Eigen::AngleAxisd turn(Eigen::Matrix3d(target.rotation() * pose.rotation().transpose()));
  return 0.5 * ((target.translation() - pose.translation()).squaredNorm() +
                (turn.angle() * turn.axis()).squaredNorm());
}

// The first-order decrease rate of that error along the joint velocities dq (central
// differences).
double decrease_along(RobotModel& probe, const Eigen::VectorXd& q, const std::string& frame,
                      const SE3& target, const Eigen::VectorXd& dq) {
  constexpr double h = 1e-6;
  return (pose_error(probe, probe.integrate(q, -dq, h), frame, target) -
          pose_error(probe, probe.integrate(q, dq, h), frame, target)) /
         (2.0 * h);
}

// The largest first-order decrease rate of that error over the box of joint velocities the
// limits leave: each joint within its velocity limit and, where it has position limits, ending
// the step within them; the joint `past` its limit (side +1: upper, -1: lower) moving back by at
// least `recovery`. The box is separable, so the largest rate takes each joint to the end of its
// interval its slope (central differences) favours.
double best_decrease(RobotModel& probe, const Eigen::VectorXd& q, const std::string& frame,
                     const SE3& target, const std::vector<int>& config_of, double dt, int past,
                     int side, double recovery) {
  const auto [lower, upper] = probe.get_joint_limits();
  const Eigen::VectorXd vmax = probe.get_velocity_limits();
  double best = 0.0;
  for (int i = 0; i < probe.nv(); ++i) {
    double lo = -vmax[i], hi = vmax[i];
    const int c = config_of[static_cast<std::size_t>(i)];
    if (c >= 0) {
      lo = std::max(lo, (lower[c] - q[c]) / dt);
      hi = std::min(hi, (upper[c] - q[c]) / dt);
    }
    if (i == past && recovery > 0.0) {
      if (side > 0) hi = std::min(hi, -recovery);
      else lo = std::max(lo, recovery);
    }
    if (!(lo <= hi)) return -std::numeric_limits<double>::infinity();
    Eigen::VectorXd v = Eigen::VectorXd::Zero(probe.nv());
    v[i] = 1e-6;
    const double slope = (pose_error(probe, probe.integrate(q, v, 1.0), frame, target) -
                          pose_error(probe, probe.integrate(q, -v, 1.0), frame, target)) / 2e-6;
    best += std::max(-slope * lo, -slope * hi);
  }
  return best;
}

struct PastLimitScene {
  std::string robot;
  std::string frame;
  std::string joint;
  int side;  // +1: past the upper limit, -1: past the lower one
};

// The SCALE pose task of `frame` at `target` on both solvers, a posture below it on `solver`
// only: `lone` gives the rate the task gets alone.
void add_pose_over_posture(KinematicsSolver& solver, KinematicsSolver& lone,
                           const std::string& frame, const SE3& target, double dt) {
  for (KinematicsSolver* s : {&solver, &lone}) {
    s->dt(dt);
    auto tool = s->add_frame_task("tool", frame, TaskType::FRAME_POSE);
    tool->setTargetPose(target.translation(), target.rotation());
    tool->setWeight(10.0);
  }
  solver.add_posture_task("posture", {})->setPriority(1);
}

// A joint of the arm a pose task drives (ur10's wrist1, whose angle the 6-DoF pose fixes; the
// elbows of pr2, of the bundled arm and of a humanoid's right arm, the one joint that sets the
// distance from shoulder to wrist) starts 1e-3 or 0.05 rad past a limit, the tool held at its
// start pose, asked onto the limit or 0.01 inside it, a SCALE pose task over a posture, position
// and velocity limits on, 30 cycles.
// Before, the recovery (or, once back, the limit) left the pose task only scale 0 and most cycles
// were refused although the tool could move toward its target; the bundled arm's elbow 0.05 rad
// past with the tool held was refused on 9 cycles, 5 with a motion toward; pr2's elbow reported
// scales up to 0.87 on cycles that moved the tool away from its target. Now: every answer keeps
// every velocity and position limit and brings the joint back at least at its recovery rate; a
// success reports a scale in (0, 1], and while the joint comes back never more than the share of
// the goal its rate achieves (from the pose error's decrease, goal = 10 x error); the tool rate is the one of the task alone;
// each refusal is checked against an independent search for a motion toward the target; the
// joint ends inside.
TEST(PastLimitRecovery, AJointThePoseFixesComesBackAndEveryRefusalHasNoMotionToward) {
  const PastLimitScene scenes[] = {
      {"ur10", "tool0", "wrist_1_joint", +1},
      {"ur10", "tool0", "wrist_1_joint", -1},
      {"pr2", "r_gripper_tool_frame", "r_elbow_flex_joint", -1},
      {"sora_arm7", "tool", "joint4", +1},
      {"sora_arm7", "tool", "joint4", -1},
      {"romeo_laas_small", "RArm_effector", "RElbowRoll_joint", +1},
      {"romeo_laas_small", "RArm_effector", "RElbowRoll_joint", -1},
  };
  constexpr double dt = 0.01, gain = 0.5;
  for (const PastLimitScene& scene : scenes) {
    RobotModel probe(robot_file(scene.robot));
    std::vector<int> config_of(static_cast<std::size_t>(probe.nv()), -1);
    for (const std::string& name : probe.get_joint_names())
      if (probe.get_joint_config_size(name) == 1 && probe.get_joint_velocity_size(name) == 1)
        config_of[static_cast<std::size_t>(probe.get_joint_velocity_index(name))] =
            probe.get_joint_config_index(name);
    auto robot = std::make_shared<RobotModel>(robot_file(scene.robot));
    auto lone_robot = std::make_shared<RobotModel>(robot_file(scene.robot));
    const int joint = probe.get_joint_velocity_index(scene.joint);
    const int cj = probe.get_joint_config_index(scene.joint);
    for (const double offset : {1e-3, 0.05}) {
      for (const double aim : {offset, 0.0, -0.01}) {
        const std::string where = aim == offset ? "held" : aim == 0.0 ? "onto the limit" : "inside";
        SCOPED_TRACE(scene.robot + " " + scene.joint + (scene.side > 0 ? " upper" : " lower") +
                     ", " + std::to_string(offset) + " past, tool " + where);
        KinematicsSolver solver(robot);
        KinematicsSolver lone(lone_robot);  // the same pose task without the posture
        const auto [lower, upper] = robot->get_joint_limits();
        const Eigen::VectorXd vmax = robot->get_velocity_limits();
        const double limit = scene.side > 0 ? upper[cj] : lower[cj];
        Eigen::VectorXd q = mid_range_configuration(*robot);
        Eigen::VectorXd goal = q;
        if (aim != offset)
          for (const int c : config_of)
            if (c >= 0) goal[c] += 0.02;
        goal[cj] = limit + scene.side * aim;
        robot->update_kinematics(goal);
        const SE3 target = robot->get_frame_pose(scene.frame);
        add_pose_over_posture(solver, lone, scene.frame, target, dt);
        q[cj] = limit + scene.side * offset;
        for (int k = 0; k < 30; ++k) {
          const double excess = std::max(scene.side * (q[cj] - limit), 0.0);
          const double recovery = std::min(vmax[joint], gain * excess / dt);
          const double error = pose_error(probe, q, scene.frame, target);
          const VelocitySolverResult r = solver.solve_velocity(q);
          ASSERT_EQ(r.joint_velocities.size(), robot->nv()) << r.status_message;
          const Eigen::VectorXd& dq = r.joint_velocities;
          if (r.status == SolverStatus::SUCCESS && error > 1e-20) {
            EXPECT_GT(r.task_scales[0], 0.0) << "cycle " << k;
            EXPECT_LE(r.task_scales[0], 1.0) << "cycle " << k;
            // While the joint is brought back: the goal is 10 x the error, its share the
            // decrease over 20 x the half square (to within the error's own linearisation).
            const double share = decrease_along(probe, q, scene.frame, target, dq) / (20.0 * error);
            if (excess > 0.0) {
              EXPECT_LE(r.task_scales[0], share + 0.05) << "cycle " << k;
            }
          } else if (r.status != SolverStatus::SUCCESS) {
            const double best = best_decrease(probe, q, scene.frame, target, config_of, dt, joint,
                                              scene.side, recovery);
            EXPECT_LE(best, 1e-9) << "cycle " << k << " refused with a motion toward the target: "
                                  << r.status_message;
          }
          const VelocitySolverResult alone = lone.solve_velocity(q);
          robot->update_kinematics(q);
          const Eigen::MatrixXd J = robot->get_frame_jacobian(scene.frame);
          if (r.status == SolverStatus::SUCCESS && alone.status == SolverStatus::SUCCESS) {
            EXPECT_LT((J * (dq - alone.joint_velocities)).norm(), 1e-6) << "cycle " << k;
          }
          for (int i = 0; i < robot->nv(); ++i) {
            EXPECT_LE(std::abs(dq[i]), vmax[i] * (1.0 + 1e-9)) << "cycle " << k << " joint " << i;
            const int c = config_of[static_cast<std::size_t>(i)];
            if (c < 0 || c == cj) continue;
            EXPECT_LE(q[c] + dt * dq[i], upper[c] + 1e-9) << "cycle " << k << " joint " << i;
            EXPECT_GE(q[c] + dt * dq[i], lower[c] - 1e-9) << "cycle " << k << " joint " << i;
          }
          if (excess > 0.0)
            EXPECT_LE(scene.side * dq[joint], -recovery + 1e-9) << "cycle " << k;
          else
            EXPECT_LE(scene.side * (q[cj] + dt * dq[joint] - limit), 1e-9) << "cycle " << k;
          q = robot->integrate(q, dq, dt);
        }
        EXPECT_LE(scene.side * (q[cj] - limit), 1e-12);
      }
    }
  }
}

// The same start, the tool held (its error 0), where the joint's recovery asks more than its
// velocity limit: the prioritized solve finds no answer and the weighted one is taken. Before,
// the weighted answer traded the tool's rate for the posture below it (the bundled arm's elbow
// 0.05 rad past: 0.108 apart) under SUCCESS. Now a success moves the tool as the task alone does.
TEST(PastLimitRecovery, APostureBelowTheHeldPoseLeavesItsRateWhereTheJointComesBack) {
  const PastLimitScene scenes[] = {
      {"sora_arm7", "tool", "joint4", +1},
      {"sora_arm7", "tool", "joint4", -1},
      {"ur10", "tool0", "wrist_1_joint", +1},
  };
  constexpr double dt = 0.01;
  for (const PastLimitScene& scene : scenes) {
    SCOPED_TRACE(scene.robot + " " + scene.joint + (scene.side > 0 ? " upper" : " lower"));
    auto robot = std::make_shared<RobotModel>(robot_file(scene.robot));
    auto lone_robot = std::make_shared<RobotModel>(robot_file(scene.robot));
    const int cj = robot->get_joint_config_index(scene.joint);
    const auto [lower, upper] = robot->get_joint_limits();
    const double limit = scene.side > 0 ? upper[cj] : lower[cj];
    Eigen::VectorXd q = mid_range_configuration(*robot);
    q[cj] = limit + scene.side * 0.05;
    robot->update_kinematics(q);
    const SE3 target = robot->get_frame_pose(scene.frame);
    KinematicsSolver solver(robot);
    KinematicsSolver lone(lone_robot);  // the same pose task without the posture
    add_pose_over_posture(solver, lone, scene.frame, target, dt);
    int compared = 0;
    for (int k = 0; k < 10; ++k) {
      const VelocitySolverResult r = solver.solve_velocity(q);
      const VelocitySolverResult alone = lone.solve_velocity(q);
      ASSERT_EQ(r.joint_velocities.size(), robot->nv()) << r.status_message;
      robot->update_kinematics(q);
      const Eigen::MatrixXd J = robot->get_frame_jacobian(scene.frame);
      if (r.status == SolverStatus::SUCCESS && alone.status == SolverStatus::SUCCESS) {
        ++compared;
        EXPECT_LT((J * (r.joint_velocities - alone.joint_velocities)).norm(), 1e-6)
            << "cycle " << k << ": " << r.status_message;
      }
      q = robot->integrate(q, r.joint_velocities, dt);
    }
    EXPECT_GT(compared, 0);
  }
}

}  // namespace
}  // namespace soravel::test
