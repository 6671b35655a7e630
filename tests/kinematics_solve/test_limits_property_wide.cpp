// The limits property over more shapes: several joints (up to a third) resting exactly on a limit,
// or one joint 1e-6 to 1e-3 inside a limit with its target pulling it inward, on the bundled arm,
// the dual arm, the free-base quadruped and the free-base biped with grippers, feet held by pose
// tasks or by contact frames. Each level ends no worse, by more than 1e-4 of its start, than the
// same closed loop with those joints locked at their values (give or take what a 1e-4 rad rest
// short of the limit moves it, and the solver tolerance), and no limit is broken. Configurations
// where the tasks lose rank without the pressed joints are left out.
#include <Eigen/SVD>

#include <cmath>
#include <random>

#include "kinematics/solver_test_support.hpp"
#include "support/reference.hpp"

namespace soravel::test {
namespace {

using Access = KinematicsSolverTestAccess;

struct WideRobot {
  std::string name;
  std::string urdf;
  bool floating_base;
  std::vector<std::string> feet;  // held by pose tasks at priority 0, or contact frames
  TaskType foot_type;
  // Frame tasks per level below the feet: (frame, type); "com" is the centre of mass.
  std::vector<std::vector<std::pair<std::string, TaskType>>> levels;
  Eigen::VectorXd (*home)(const RobotModel&);
};

Eigen::VectorXd neutral(const RobotModel& robot) { return robot.neutral_configuration(); }

Eigen::VectorXd quadruped_stance(const RobotModel& robot) {
  Eigen::VectorXd q = robot.neutral_configuration();
  q[2] = 0.5;
  for (const char* leg : {"LF", "RF", "LH", "RH"}) {
    const double front = leg[1] == 'F' ? 1.0 : -1.0;
    q[robot.get_joint_config_index(std::string(leg) + "_HFE")] = 0.4 * front;
    q[robot.get_joint_config_index(std::string(leg) + "_KFE")] = -0.8 * front;
  }
  return q;
}

Eigen::VectorXd biped_crouch(const RobotModel& robot) {
  Eigen::VectorXd q = robot.neutral_configuration();
  for (const char* side : {"l", "r"}) {
    const std::string s(side);
    q[robot.get_joint_config_index(s + "_hip_pitch")] = -0.25;
    q[robot.get_joint_config_index(s + "_knee")] = 0.5;
    q[robot.get_joint_config_index(s + "_ankle_pitch")] = -0.25;
    q[robot.get_joint_config_index(s + "_elbow")] = -0.4;
  }
  for (const std::string& name : robot.get_joint_names())
    if (name.find("_1_joint") != std::string::npos || name.find("_2_joint") != std::string::npos)
      q[robot.get_joint_config_index(name)] = 0.6;
  return q;
}

struct Pressed {
  std::string joint;
  int side = -1;        // -1 its lower limit, +1 its upper limit
  double inside = 0.0;  // the limit this far beyond the joint's value
};

struct WideTrial {
  std::vector<Pressed> pressed;
  Eigen::VectorXd q0, qt;
  bool contacts = false;
};

struct WideRun {
  std::vector<double> start, end;
  // Per level at the start: how far its error can move when the pressed joints move 1e-4 (the
  // box stops a joint 1e-4 short of its limit, so one that leaves its limit may come to rest
  // there, 1e-4 from where the locked joint stays).
  std::vector<double> reserve;
  std::string breach;
};

WideRun run_wide(const WideRobot& wr, const WideTrial& trial, bool locked) {
  auto robot = std::make_shared<RobotModel>(wr.urdf, wr.floating_base);
  KinematicsSolver solver(robot);
  solver.set_damping(1e-3);
  solver.enable_acceleration_limits(true);
  std::vector<int> lock;
  {
    auto [lower, upper] = robot->get_joint_limits();
    for (const Pressed& p : trial.pressed) {
      const int c = robot->get_joint_config_index(p.joint);
      lock.push_back(robot->get_joint_velocity_index(p.joint));
      if (locked) continue;
      if (p.side > 0)
        upper[c] = trial.q0[c] + p.inside;
      else
        lower[c] = trial.q0[c] - p.inside;
    }
    robot->set_joint_limits(lower, upper);
  }
  const auto [lower, upper] = robot->get_joint_limits();
  const Eigen::VectorXd vmax = robot->get_velocity_limits();
  robot->update_kinematics(trial.qt);
  std::vector<std::shared_ptr<Task>> tasks;
  std::vector<std::size_t> level_of;
  const auto add = [&](std::shared_ptr<Task> task, std::size_t level) {
    task->setPriority(static_cast<int>(level));
    task->setWeight(10.0);
    if (locked && !trial.contacts) task->set_excluded_joint_indices(lock);
    tasks.push_back(task);
    level_of.push_back(level);
  };
  const std::size_t below = trial.contacts ? 0 : 1;
  std::vector<Eigen::Matrix4d> feet;
  for (const std::string& foot : wr.feet) feet.push_back(robot->get_frame_pose(foot).toHomogeneousMatrix());
  for (std::size_t l = 0; l < wr.levels.size(); ++l) {
    for (const auto& [frame, type] : wr.levels[l]) {
      if (frame == "com") {
        auto com = solver.add_com_task("com");
        com->setTargetPosition(robot->get_com_position());
        add(com, l + (wr.feet.empty() ? 0 : below));
        continue;
      }
      auto task = solver.add_frame_task(frame + std::to_string(l), frame, type);
      const Eigen::Matrix4d T = robot->get_frame_pose(frame).toHomogeneousMatrix();
      if (type == TaskType::FRAME_POSITION)
        task->setTargetPosition(T.topRightCorner<3, 1>());
      else
        task->setTargetOrientation(T.topLeftCorner<3, 3>());
      add(task, l + (wr.feet.empty() ? 0 : below));
    }
  }
  robot->update_kinematics(trial.q0);
  // The feet stay where they stand at q0.
  for (const std::string& foot : wr.feet) {
    const Eigen::Matrix4d T = robot->get_frame_pose(foot).toHomogeneousMatrix();
    if (trial.contacts) {
      solver.add_contact_frame(foot, wr.foot_type == TaskType::FRAME_POSE ? ContactType::RIGID_CONTACT
                                                                         : ContactType::POINT_CONTACT);
      continue;
    }
    auto task = solver.add_frame_task(foot, foot, wr.foot_type);
    if (wr.foot_type == TaskType::FRAME_POSE)
      task->setTargetPose(T.topRightCorner<3, 1>(), T.topLeftCorner<3, 3>());
    else
      task->setTargetPosition(T.topRightCorner<3, 1>());
    add(task, 0);
  }
  const std::size_t levels = 1 + *std::max_element(level_of.begin(), level_of.end());
  const auto level_errors = [&] {
    std::vector<double> e(levels, 0.0);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      tasks[i]->update(*robot);
      e[level_of[i]] += tasks[i]->getError().squaredNorm();
    }
    for (double& x : e) x = std::sqrt(x);
    return e;
  };
  WideRun run;
  Eigen::VectorXd q = trial.q0;
  run.start = level_errors();
  run.reserve.assign(levels, 0.0);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const Eigen::MatrixXd J = tasks[i]->getJacobian();
    for (const Pressed& p : trial.pressed)
      run.reserve[level_of[i]] += 1e-4 * J.col(robot->get_joint_velocity_index(p.joint)).norm();
  }
  const int first = wr.floating_base ? 6 : 0;
  const int cfirst = wr.floating_base ? 7 : 0;
  for (int k = 0; k < 400 && run.breach.empty(); ++k) {
    if (locked && trial.contacts) Access::one_solve_locked_indices(solver) = lock;
    const VelocitySolverResult r = solver.solve_velocity(q);
    if (r.joint_velocities.size() != robot->nv() ||
        r.status_message.find("limit broken") != std::string::npos) {
      run.breach = "cycle " + std::to_string(k) + ": " + r.status_message;
      break;
    }
    for (int i = first; i < robot->nv(); ++i)
      if (std::abs(r.joint_velocities[i]) > vmax[i] * (1.0 + 1e-9))
        run.breach = "velocity of index " + std::to_string(i) + " at cycle " + std::to_string(k);
    q = robot->integrate(q, r.joint_velocities, solver.dt());
    robot->update_kinematics(q);
    for (int c = cfirst; c < q.size(); ++c)
      if (q[c] < lower[c] - 1e-9 || q[c] > upper[c] + 1e-9)
        run.breach = "position of config index " + std::to_string(c) + " at cycle " + std::to_string(k);
  }
  run.end = level_errors();
  return run;
}

// Smallest singular value of the stacked task Jacobians (feet included) without the pressed
// joints' columns: where the tasks lose rank without them the two loops part for reasons of their
// own, and the trial is left out.
double conditioning_without(RobotModel& robot, const WideRobot& wr, const Eigen::VectorXd& q,
                            const std::vector<Pressed>& pressed) {
  robot.update_kinematics(q);
  std::vector<Eigen::MatrixXd> blocks;
  const auto frame_rows = [&](const std::string& frame, TaskType type) {
    Eigen::MatrixXd J = robot.get_frame_jacobian(frame, ReferenceFrame::LOCAL_WORLD_ALIGNED);
    if (type == TaskType::FRAME_POSITION) return Eigen::MatrixXd(J.topRows(3));
    if (type == TaskType::FRAME_ORIENTATION) return Eigen::MatrixXd(J.bottomRows(3));
    return J;
  };
  for (const std::string& foot : wr.feet) blocks.push_back(frame_rows(foot, wr.foot_type));
  for (const auto& level : wr.levels)
    for (const auto& [frame, type] : level)
      blocks.push_back(frame == "com" ? robot.get_com_jacobian() : frame_rows(frame, type));
  Eigen::Index rows = 0;
  for (const auto& b : blocks) rows += b.rows();
  Eigen::MatrixXd stacked(rows, robot.nv());
  rows = 0;
  for (const auto& b : blocks) {
    stacked.middleRows(rows, b.rows()) = b;
    rows += b.rows();
  }
  for (const Pressed& p : pressed) stacked.col(robot.get_joint_velocity_index(p.joint)).setZero();
  return Eigen::JacobiSVD<Eigen::MatrixXd>(stacked).singularValues().tail(1)(0);
}

TEST(LimitsStopJointsWide, NoWorseThanWithTheJointsLocked) {
  const WideRobot robots[] = {
      {"arm", kArm, false, {}, TaskType::FRAME_POSITION,
       {{{"tool", TaskType::FRAME_POSITION}}, {{"tool", TaskType::FRAME_ORIENTATION}}}, neutral},
      {"dual arm", std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf",
       false, {}, TaskType::FRAME_POSITION,
       {{{"l_tcp", TaskType::FRAME_POSITION}, {"r_tcp", TaskType::FRAME_POSITION}},
        {{"l_tcp", TaskType::FRAME_ORIENTATION}, {"r_tcp", TaskType::FRAME_ORIENTATION}}},
       neutral},
      {"quadruped", reference_path("robots/anymal_b/anymal_b.urdf"), true,
       {"LF_FOOT", "RF_FOOT", "LH_FOOT", "RH_FOOT"}, TaskType::FRAME_POSITION, {{{"com", TaskType::COM}}},
       quadruped_stance},
      {"biped with grippers", std::string(SORAVEL_TEST_DATA_DIR) + "/kinematics/sora_biped_grippers.urdf",
       true, {"l_sole", "r_sole"}, TaskType::FRAME_POSE, {{{"com", TaskType::COM}}}, biped_crouch},
  };
  std::mt19937 rng(54);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> gauss;
  int compared = 0;
  for (const WideRobot& wr : robots) {
    auto robot = std::make_shared<RobotModel>(wr.urdf, wr.floating_base);
    const auto [lower, upper] = robot->get_joint_limits();
    std::vector<std::string> joints;
    for (const std::string& name : robot->get_joint_names())
      if (robot->get_joint_config_index(name) >= (wr.floating_base ? 7 : 0) &&
          robot->get_joint_config_size(name) == 1 && robot->get_joint_velocity_size(name) == 1)
        joints.push_back(name);
    ASSERT_FALSE(joints.empty());
    const Eigen::VectorXd home = wr.home(*robot);
    int per_robot = 0;
    for (int t = 0; t < 64; ++t) {
      WideTrial trial;
      trial.contacts = !wr.feet.empty() && t % 2 == 1;
      const bool several = t % 4 < 2;
      trial.q0 = home;
      trial.qt = home;
      for (const std::string& name : joints) {
        const int c = robot->get_joint_config_index(name);
        const double span = upper[c] - lower[c];
        const double lo = lower[c] + 0.05 * span, hi = upper[c] - 0.05 * span;
        const double value = wr.floating_base ? std::clamp(home[c] + 0.1 * gauss(rng), lo, hi)
                                              : lower[c] + (0.15 + 0.7 * unit(rng)) * span;
        trial.q0[c] = value;
        trial.qt[c] = std::clamp(value + (wr.floating_base ? 0.1 : 0.3) * gauss(rng), lo, hi);
      }
      if (several) {
        // Up to a third of the joints rest exactly on a limit, their targets where they are.
        const std::size_t count = 1 + static_cast<std::size_t>(unit(rng) * (joints.size() / 3));
        std::vector<std::string> pool = joints;
        std::shuffle(pool.begin(), pool.end(), rng);
        for (std::size_t i = 0; i < count && i < pool.size(); ++i) {
          trial.pressed.push_back({pool[i], unit(rng) < 0.5 ? 1 : -1, 0.0});
          const int c = robot->get_joint_config_index(pool[i]);
          trial.qt[c] = trial.q0[c];
        }
      } else {
        // One joint just inside its lower limit, its target 0.3 rad inward.
        const double insides[] = {1e-6, 1e-4, 2e-4, 1e-3};
        const std::string& name = joints[static_cast<std::size_t>(unit(rng) * joints.size()) % joints.size()];
        trial.pressed.push_back({name, -1, insides[(t / 4) % 4]});
        const int c = robot->get_joint_config_index(name);
        trial.qt[c] = std::min(trial.q0[c] + 0.3, upper[c]);
      }
      if (wr.floating_base) {
        trial.qt.head<3>() += 0.01 * Eigen::Vector3d(gauss(rng), gauss(rng), gauss(rng));
      }
      if (std::min(conditioning_without(*robot, wr, trial.q0, trial.pressed),
                   conditioning_without(*robot, wr, trial.qt, trial.pressed)) < 0.01)
        continue;
      const WideRun pressed = run_wide(wr, trial, false);
      const WideRun locked = run_wide(wr, trial, true);
      std::string what = wr.name + " trial " + std::to_string(t) + (trial.contacts ? " (contacts)" : "") + ":";
      for (const Pressed& p : trial.pressed)
        what += " " + p.joint + (p.side > 0 ? " upper " : " lower ") + std::to_string(p.inside);
      SCOPED_TRACE(what);
      EXPECT_EQ(pressed.breach, "");
      if (!locked.breach.empty()) continue;
      ASSERT_EQ(pressed.end.size(), locked.end.size());
      for (std::size_t l = 0; l < pressed.end.size(); ++l)
        EXPECT_LE(pressed.end[l], locked.end[l] + 1e-4 * locked.start[l] + pressed.reserve[l] + 1e-6)
            << "level " << l << ", start " << locked.start[l];
      ++compared;
      ++per_robot;
    }
    EXPECT_GE(per_robot, 4) << wr.name;
  }
  EXPECT_GE(compared, 40);
}

}  // namespace
}  // namespace soravel::test
