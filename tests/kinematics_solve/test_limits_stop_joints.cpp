// A joint limit stops the joint it binds, not the task: a level whose step a limit stops goes on
// in the freedom the other joints leave, as far as the same level on a robot with that joint
// locked gets.
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "kinematics/solver_test_support.hpp"
#include "support/reference.hpp"

namespace soravel::test {
namespace {

using Access = KinematicsSolverTestAccess;

const char* const kFeet[] = {"LF_FOOT", "RF_FOOT", "LH_FOOT", "RH_FOOT"};

std::shared_ptr<RobotModel> make_quadruped() {
  return std::make_shared<RobotModel>(reference_path("robots/anymal_b/anymal_b.urdf"), true);
}

// Base 0.5 m up, knees bent (front HFE +, hind HFE -), as in examples/free_base_com.py.
Eigen::VectorXd stance(const RobotModel& robot) {
  Eigen::VectorXd q = robot.neutral_configuration();
  q[2] = 0.5;
  for (const char* leg : {"LF", "RF", "LH", "RH"}) {
    const double front = leg[1] == 'F' ? 1.0 : -1.0;
    q[robot.get_joint_config_index(std::string(leg) + "_HFE")] = 0.4 * front;
    q[robot.get_joint_config_index(std::string(leg) + "_KFE")] = -0.8 * front;
  }
  return q;
}

// Moves one joint's upper (side > 0) or lower limit to offset beyond its value in q.
void move_limit(RobotModel& robot, const std::string& joint, const Eigen::VectorXd& q, int side,
                double offset) {
  auto [lower, upper] = robot.get_joint_limits();
  const int c = robot.get_joint_config_index(joint);
  if (side > 0)
    upper[c] = q[c] + offset;
  else
    lower[c] = q[c] - offset;
  robot.set_joint_limits(lower, upper);
}

// One closed loop of the quadruped: the feet held by position tasks (priority 0) and the centre
// of mass moved by com_offset (priority 1), or, with contacts, the feet as contact frames and the
// centre of mass alone. locked: every task excludes the joint (without contacts) or the joint is
// locked in every solve (with contacts, where excluding a column would not stop the projected
// motion).
struct QuadrupedRun {
  double com_error = 0.0;       // at the end
  double last_com_scale = 0.0;  // reported scale of the centre-of-mass level, last cycle
  double last_com_share = 0.0;  // share of its goal the last rate achieves, by finite differences
  int successes = 0;
  double joint_travel = 0.0;  // largest |q_j - q_j(start)| over the run
  double joint_overshoot = 0.0;  // largest step past the joint's limits
  double first_motion = 0.0;  // |dq| of the first cycle
  double foot_drift = 0.0;
};

// The share of `goal` the centre of mass's rate under dq achieves along it, measured by central
// differences of the model's centre of mass (independent of any Jacobian).
double com_share(RobotModel& robot, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                 const Eigen::Vector3d& goal) {
  constexpr double h = 1e-6;
  robot.update_kinematics(robot.integrate(q, dq, h));
  const Eigen::Vector3d ahead = robot.get_com_position();
  robot.update_kinematics(robot.integrate(q, dq, -h));
  const Eigen::Vector3d behind = robot.get_com_position();
  robot.update_kinematics(q);
  const Eigen::Vector3d rate = (ahead - behind) / (2.0 * h);
  return std::clamp(rate.dot(goal) / goal.squaredNorm(), 0.0, 1.0);
}

QuadrupedRun run_quadruped(const std::string& joint, int side, double offset, bool limit,
                           bool locked, bool contacts, const Eigen::Vector3d& com_offset,
                           int cycles) {
  auto robot = make_quadruped();
  KinematicsSolver solver(robot);
  solver.set_damping(1e-3);
  Eigen::VectorXd q = stance(*robot);
  const Eigen::VectorXd start = q;
  if (limit) move_limit(*robot, joint, q, side, offset);
  const auto [lower, upper] = robot->get_joint_limits();
  const int c = robot->get_joint_config_index(joint);
  const int v = robot->get_joint_velocity_index(joint);
  robot->update_kinematics(q);
  std::vector<Eigen::Vector3d> feet;
  for (const char* foot : kFeet) feet.push_back(robot->get_frame_pose(foot).translation());
  if (contacts) {
    for (const char* foot : kFeet) solver.add_contact_frame(foot, ContactType::POINT_CONTACT);
  } else {
    for (std::size_t i = 0; i < 4; ++i) {
      auto task = solver.add_frame_task(kFeet[i], kFeet[i], TaskType::FRAME_POSITION);
      task->setTargetPosition(feet[i]);
      if (locked) task->set_excluded_joint_indices({v});
    }
  }
  auto com = solver.add_com_task("com");
  com->setPriority(contacts ? 0 : 1);
  const Eigen::Vector3d goal = robot->get_com_position() + com_offset;
  com->setTargetPosition(goal);
  if (locked && !contacts) com->set_excluded_joint_indices({v});

  QuadrupedRun run;
  for (int k = 0; k < cycles; ++k) {
    if (locked && contacts) Access::one_solve_locked_indices(solver) = {v};
    const VelocitySolverResult r = solver.solve_velocity(q);
    if (r.joint_velocities.size() != robot->nv()) {
      ADD_FAILURE() << r.status_message;
      return run;
    }
    run.successes += r.status == SolverStatus::SUCCESS ? 1 : 0;
    run.last_com_scale = r.task_scales.back();
    run.last_com_share = com_share(*robot, q, r.joint_velocities, com->getVelocity());
    if (k == 0) run.first_motion = r.joint_velocities.norm();
    q = robot->integrate(q, r.joint_velocities, solver.dt());
    robot->update_kinematics(q);
    run.joint_travel = std::max(run.joint_travel, std::abs(q[c] - start[c]));
    run.joint_overshoot =
        std::max({run.joint_overshoot, q[c] - upper[c], lower[c] - q[c]});
    for (std::size_t i = 0; i < 4; ++i)
      run.foot_drift =
          std::max(run.foot_drift, (robot->get_frame_pose(kFeet[i]).translation() - feet[i]).norm());
  }
  run.com_error = (robot->get_com_position() - goal).norm();
  return run;
}

// The quadruped holds its feet and moves its centre of mass 3 cm to the side while LF_HFE's
// upper limit lies 0.01 above it (it runs into the limit), or at it. The hip stops there and the
// other eleven leg joints and the base carry the centre of mass on. Before, the centre-of-mass
// level reported scale 0.0 every cycle once the hip met its limit and ended 21.4 mm (29.8 mm with
// the limit at the hip) of 30 mm away, all SUCCESS.
TEST(LimitsStopJoints, CentreOfMassGoesOnWhenAHipMeetsItsLimit) {
  const Eigen::Vector3d side(0.0, 0.03, 0.0);
  const QuadrupedRun free = run_quadruped("LF_HFE", 1, 0.0, false, false, false, side, 600);
  EXPECT_LT(free.com_error, 1e-3);
  for (const double margin : {0.01, 0.0}) {
    SCOPED_TRACE(margin);
    const QuadrupedRun run = run_quadruped("LF_HFE", 1, margin, true, false, false, side, 600);
    EXPECT_EQ(run.successes, 600);
    EXPECT_LT(run.com_error, 3e-3);
    // The last part of the way the unpinned step would take through the hip: the scale says how
    // much of that rate the level keeps without it (it was 0 every cycle), as measured on the
    // centre of mass itself (0.17 and 0.14 here, where the backend's share of its own reduced
    // goal said more than 0.2).
    EXPECT_GT(run.last_com_scale, 0.1);
    EXPECT_NEAR(run.last_com_scale, run.last_com_share, 0.01);
    EXPECT_LE(run.joint_overshoot, 1e-9);
    EXPECT_LT(run.foot_drift, 1e-4);
  }
  // With the limit at the hip the run matches the one with the hip locked.
  const QuadrupedRun at_limit = run_quadruped("LF_HFE", 1, 0.0, true, false, false, side, 600);
  const QuadrupedRun locked = run_quadruped("LF_HFE", 1, 0.0, false, true, false, side, 600);
  EXPECT_LE(at_limit.com_error, locked.com_error + 1e-4 * side.norm());
  // And so does the share it reports.
  EXPECT_NEAR(at_limit.last_com_scale, locked.last_com_scale, 0.01);
  EXPECT_NEAR(free.last_com_scale, free.last_com_share, 0.01);
}

// The four feet as contact frames, the centre of mass 2 cm forward and one joint exactly at the
// limit that motion pushes it into. Before, the velocity solve answered zero motion with
// INFEASIBLE "primary task scale collapsed to zero under active constraints" on every cycle:
// a joint resting on a zero bound stopped the whole projected answer for a rounding error.
TEST(LimitsStopJoints, ContactFramesAndAJointAtItsLimit) {
  const Eigen::Vector3d forward(0.02, 0.0, 0.0);
  const struct {
    const char* joint;
    int side;
  } cases[] = {{"LF_HFE", 1}, {"LF_KFE", 1}, {"LF_HAA", -1}, {"RH_KFE", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joint);
    const QuadrupedRun run = run_quadruped(c.joint, c.side, 0.0, true, false, true, forward, 600);
    const QuadrupedRun locked = run_quadruped(c.joint, c.side, 0.0, false, true, true, forward, 600);
    EXPECT_EQ(run.successes, 600);
    EXPECT_GT(run.first_motion, 1e-3);
    EXPECT_LE(run.joint_overshoot, 1e-9);
    EXPECT_LT(run.foot_drift, 1e-4);
    // The Jacobian clamp acts on the projected columns, which costs a little against the lock.
    EXPECT_LE(run.com_error, 1.2 * locked.com_error + 1e-5) << "locked " << locked.com_error;
    EXPECT_LT(run.com_error, 0.3 * forward.norm());
  }
}

// Strict priority in that state: a posture task below the centre of mass, at perturbed targets,
// never changes the rate the centre-of-mass level achieves nor its status. Before, the lower
// target decided whether the centre of mass got scale 0 or 0.62.
TEST(LimitsStopJoints, LowerTaskDoesNotDecideTheContactLevelAtALimit) {
  auto robot = make_quadruped();
  const Eigen::VectorXd q = stance(*robot);
  move_limit(*robot, "LF_HFE", q, 1, 0.0);
  std::mt19937 rng(46);
  std::normal_distribution<double> gauss;
  Eigen::Vector3d rate_alone = Eigen::Vector3d::Zero();
  for (int trial = -1; trial < 40; ++trial) {
    KinematicsSolver solver(robot);
    solver.set_damping(1e-3);
    robot->update_kinematics(q);
    for (const char* foot : kFeet) solver.add_contact_frame(foot, ContactType::POINT_CONTACT);
    auto com = solver.add_com_task("com");
    com->setTargetPosition(robot->get_com_position() + Eigen::Vector3d(0.02, 0.0, 0.0));
    if (trial >= 0) {
      Eigen::VectorXd target = q;
      for (int i = 7; i < q.size(); ++i) target[i] += 0.3 * gauss(rng);
      auto posture = solver.add_posture_task("posture");
      posture->setPriority(1);
      posture->setTargetConfiguration(target);
    }
    const VelocitySolverResult r = solver.solve_velocity(q);
    ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "trial " << trial << ": " << r.status_message;
    const Eigen::Vector3d rate = com->getJacobian() * r.joint_velocities;
    if (trial < 0) {
      rate_alone = rate;
      EXPECT_GT(rate.norm(), 1e-3);
    } else {
      EXPECT_LT((rate - rate_alone).norm(), 1e-6 * rate_alone.norm()) << "trial " << trial;
    }
  }
}

// The arm with joint 0 exactly at its upper limit and a tool position target 5 cm away in each
// axis direction: the loop gets as close as with joint 0 locked, and joint 0 never passes its
// limit.
TEST(LimitsStopJoints, ArmJointExactlyAtItsLimit) {
  const Eigen::Vector3d directions[] = {Eigen::Vector3d::UnitX(),  -Eigen::Vector3d::UnitX(),
                                        Eigen::Vector3d::UnitY(),  -Eigen::Vector3d::UnitY(),
                                        Eigen::Vector3d::UnitZ(),  -Eigen::Vector3d::UnitZ()};
  for (const Eigen::Vector3d& direction : directions) {
    SCOPED_TRACE(direction.transpose());
    double errors[2] = {0.0, 0.0};
    for (const bool locked : {false, true}) {
      auto robot = make_arm();
      KinematicsSolver solver(robot);
      const double upper = robot->get_joint_limits().second[0];
      Eigen::VectorXd q(7);
      q << upper, -0.6, 0.3, -1.2, 0.5, 0.9, -0.3;
      robot->update_kinematics(q);
      const Eigen::Vector3d goal = robot->get_frame_pose("tool").translation() + 0.05 * direction;
      auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
      tool->setTargetPosition(goal);
      if (locked) tool->set_excluded_joint_indices({0});
      for (int k = 0; k < 600; ++k) {
        const VelocitySolverResult r = solver.solve_velocity(q);
        ASSERT_EQ(r.status, SolverStatus::SUCCESS) << "cycle " << k << ": " << r.status_message;
        q = robot->integrate(q, r.joint_velocities, solver.dt());
        robot->update_kinematics(q);
        ASSERT_LE(q[0], upper + 1e-9);
      }
      errors[locked ? 1 : 0] = (robot->get_frame_pose("tool").translation() - goal).norm();
    }
    EXPECT_LE(errors[0], errors[1] + 1e-4 * 0.05);
    EXPECT_LT(errors[0], 1e-3);
  }
}

// The property: the bundled arm, the dual arm and the free-base quadruped at random
// configurations and reachable random targets, one joint pressed at a position limit (the limit
// 1e-4 beyond it, where the joint box stops it) or held to a velocity limit of 1e-3 of its own,
// closed loops of 300 cycles with position, velocity and acceleration limits on. Each level's
// final error is no worse, by more than 1e-4 of its start, than in the same loop with that joint
// locked (every task excludes it), and no limit is broken. Configurations where the tasks lose
// rank without the joint are left out: there the two loops part for reasons of their own.
struct PropertyRobot {
  std::string name;
  std::string urdf;
  bool floating_base;
  // Frame tasks per priority level; "com" is the centre of mass.
  std::vector<std::vector<std::pair<std::string, TaskType>>> levels;
};

struct LoopRun {
  std::vector<double> start, end;  // each level's error
  std::string breach;              // the first broken limit, "" when none
};

struct Trial {
  std::string joint;  // the pressed joint
  int side = 0;       // +1 its upper limit, -1 its lower limit, 0 its velocity limit
  Eigen::VectorXd q0;
  std::vector<std::vector<Eigen::Matrix4d>> targets;
  Eigen::Vector3d com_target = Eigen::Vector3d::Zero();
};

LoopRun run_property_loop(const PropertyRobot& pr, const Trial& trial, bool locked) {
  auto robot = std::make_shared<RobotModel>(pr.urdf, pr.floating_base);
  KinematicsSolver solver(robot);
  solver.set_damping(1e-3);
  solver.enable_acceleration_limits(true);
  Eigen::VectorXd q = trial.q0;
  const int c = robot->get_joint_config_index(trial.joint);
  const int v = robot->get_joint_velocity_index(trial.joint);
  Eigen::VectorXd velocity_limits = robot->get_velocity_limits();
  if (!locked) {
    if (trial.side != 0) {
      move_limit(*robot, trial.joint, q, trial.side, 1e-4);
    } else {
      velocity_limits[v] *= 1e-3;
      solver.set_joint_velocity_limit(v, velocity_limits[v]);
    }
  }
  const auto [lower, upper] = robot->get_joint_limits();
  robot->update_kinematics(q);
  std::vector<std::shared_ptr<Task>> tasks;
  std::vector<std::size_t> level_of;
  for (std::size_t l = 0; l < pr.levels.size(); ++l) {
    for (std::size_t t = 0; t < pr.levels[l].size(); ++t) {
      const auto& [frame, type] = pr.levels[l][t];
      std::shared_ptr<Task> task;
      if (frame == "com") {
        auto com = solver.add_com_task("com");
        com->setTargetPosition(trial.com_target);
        task = com;
      } else {
        auto frame_task = solver.add_frame_task(frame + std::to_string(l), frame, type);
        const Eigen::Matrix4d& T = trial.targets[l][t];
        if (type == TaskType::FRAME_POSITION)
          frame_task->setTargetPosition(T.topRightCorner<3, 1>());
        else
          frame_task->setTargetOrientation(T.topLeftCorner<3, 3>());
        task = frame_task;
      }
      task->setPriority(static_cast<int>(l));
      task->setWeight(10.0);
      if (locked) task->set_excluded_joint_indices({v});
      tasks.push_back(task);
      level_of.push_back(l);
    }
  }
  const auto level_errors = [&] {
    std::vector<double> e(pr.levels.size(), 0.0);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      tasks[i]->update(*robot);
      e[level_of[i]] += tasks[i]->getError().squaredNorm();
    }
    for (double& x : e) x = std::sqrt(x);
    return e;
  };
  LoopRun run;
  run.start = level_errors();
  const int first = pr.floating_base ? 6 : 0;
  for (int k = 0; k < 300 && run.breach.empty(); ++k) {
    const VelocitySolverResult r = solver.solve_velocity(q);
    if (r.joint_velocities.size() != robot->nv() ||
        r.status_message.find("limit broken") != std::string::npos) {
      run.breach = "cycle " + std::to_string(k) + ": " + r.status_message;
      break;
    }
    const Eigen::VectorXd& dq = r.joint_velocities;
    for (int i = first; i < dq.size(); ++i)
      if (std::abs(dq[i]) > velocity_limits[i] * (1.0 + 1e-9))
        run.breach = "velocity of index " + std::to_string(i) + " at cycle " + std::to_string(k);
    q = robot->integrate(q, dq, solver.dt());
    robot->update_kinematics(q);
    if (q[c] < lower[c] - 1e-9 || q[c] > upper[c] + 1e-9)
      run.breach = "position of " + trial.joint + " at cycle " + std::to_string(k);
  }
  run.end = level_errors();
  return run;
}

// Smallest singular value of the stacked task Jacobians without the joint's column.
double conditioning_without(RobotModel& robot, const PropertyRobot& pr, const Eigen::VectorXd& q,
                            int v) {
  robot.update_kinematics(q);
  Eigen::MatrixXd stacked(0, robot.nv());
  for (const auto& level : pr.levels) {
    for (const auto& [frame, type] : level) {
      Eigen::MatrixXd J = frame == "com"
                              ? robot.get_com_jacobian()
                              : robot.get_frame_jacobian(frame, ReferenceFrame::LOCAL_WORLD_ALIGNED);
      if (type == TaskType::FRAME_POSITION) J = Eigen::MatrixXd(J.topRows(3));
      if (type == TaskType::FRAME_ORIENTATION) J = Eigen::MatrixXd(J.bottomRows(3));
      Eigen::MatrixXd grown(stacked.rows() + J.rows(), stacked.cols());
      grown << stacked, J;
      stacked.swap(grown);
    }
  }
  stacked.col(v).setZero();
  return Eigen::JacobiSVD<Eigen::MatrixXd>(stacked).singularValues().tail(1)(0);
}

TEST(LimitsStopJoints, PropertyNoWorseThanWithTheJointLocked) {
  const PropertyRobot robots[] = {
      {"arm", kArm, false,
       {{{"tool", TaskType::FRAME_POSITION}}, {{"tool", TaskType::FRAME_ORIENTATION}}}},
      {"dual arm", std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf",
       false,
       {{{"l_tcp", TaskType::FRAME_POSITION}, {"r_tcp", TaskType::FRAME_POSITION}},
        {{"l_tcp", TaskType::FRAME_ORIENTATION}, {"r_tcp", TaskType::FRAME_ORIENTATION}}}},
      {"quadruped", reference_path("robots/anymal_b/anymal_b.urdf"), true,
       {{{"LF_FOOT", TaskType::FRAME_POSITION},
         {"RF_FOOT", TaskType::FRAME_POSITION},
         {"LH_FOOT", TaskType::FRAME_POSITION},
         {"RH_FOOT", TaskType::FRAME_POSITION}},
        {{"com", TaskType::COM}}}},
  };
  std::mt19937 rng(46);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> gauss;
  int compared = 0;
  for (const PropertyRobot& pr : robots) {
    auto robot = std::make_shared<RobotModel>(pr.urdf, pr.floating_base);
    const auto [lower, upper] = robot->get_joint_limits();
    std::vector<std::string> joints;
    for (const std::string& name : robot->get_joint_names())
      if (robot->get_joint_config_index(name) >= (pr.floating_base ? 7 : 0) &&
          robot->get_joint_config_size(name) == 1 && robot->get_joint_velocity_size(name) == 1)
        joints.push_back(name);
    ASSERT_FALSE(joints.empty());
    const Eigen::VectorXd home = pr.floating_base ? stance(*robot) : robot->neutral_configuration();
    for (int t = 0; t < 100; ++t) {
      Trial trial;
      trial.joint = joints[static_cast<std::size_t>(unit(rng) * joints.size()) % joints.size()];
      trial.side = t % 3 == 2 ? 0 : (unit(rng) < 0.5 ? 1 : -1);
      // A start inside the limits and a target configuration near it with the pressed joint
      // where it starts (so the locked robot can reach the targets too).
      trial.q0 = home;
      Eigen::VectorXd qt = home;
      for (const std::string& name : joints) {
        const int c = robot->get_joint_config_index(name);
        const double inside_lower = lower[c] + 0.05 * (upper[c] - lower[c]);
        const double inside_upper = upper[c] - 0.05 * (upper[c] - lower[c]);
        double value = pr.floating_base ? home[c] + 0.2 * gauss(rng)
                                        : lower[c] + (0.15 + 0.7 * unit(rng)) * (upper[c] - lower[c]);
        value = std::clamp(value, inside_lower, inside_upper);
        trial.q0[c] = value;
        qt[c] = name == trial.joint
                    ? value
                    : std::clamp(value + (pr.floating_base ? 0.15 : 0.3) * gauss(rng),
                                 inside_lower, inside_upper);
      }
      if (pr.floating_base) {
        qt.head<3>() += 0.02 * Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng));
        const Eigen::Vector3d axis(gauss(rng), gauss(rng), gauss(rng));
        qt.segment<4>(3) = (Eigen::Quaterniond(qt.segment<4>(3)) *
                            Eigen::Quaterniond(Eigen::AngleAxisd(0.05, axis.normalized())))
                               .coeffs();
      }
      const int v = robot->get_joint_velocity_index(trial.joint);
      if (std::min(conditioning_without(*robot, pr, trial.q0, v),
                   conditioning_without(*robot, pr, qt, v)) < 0.05)
        continue;
      robot->update_kinematics(qt);
      for (const auto& level : pr.levels) {
        trial.targets.emplace_back();
        for (const auto& entry : level)
          trial.targets.back().push_back(entry.first == "com"
                                             ? Eigen::Matrix4d::Identity()
                                             : robot->get_frame_pose(entry.first).toHomogeneousMatrix());
      }
      trial.com_target = robot->get_com_position();

      const LoopRun pressed = run_property_loop(pr, trial, false);
      const LoopRun locked = run_property_loop(pr, trial, true);
      SCOPED_TRACE(pr.name + " trial " + std::to_string(t) + ", " + trial.joint +
                   (trial.side > 0 ? " at its upper limit" : trial.side < 0 ? " at its lower limit"
                                                                            : " at 1e-3 of its speed"));
      EXPECT_EQ(pressed.breach, "");
      ASSERT_EQ(locked.breach, "");
      for (std::size_t l = 0; l < pressed.end.size(); ++l)
        EXPECT_LE(pressed.end[l], locked.end[l] + 1e-4 * locked.start[l])
            << "level " << l << ", start " << locked.start[l];
      ++compared;
    }
  }
  EXPECT_GE(compared, 60);
}

}  // namespace
}  // namespace soravel::test
