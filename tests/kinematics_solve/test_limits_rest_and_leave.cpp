// Joints resting on a limit do not freeze a level they barely move, and a joint on or just inside
// a limit leaves it when its task pulls it inward.
#include <algorithm>
#include <cmath>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

const std::string kBipedGrippers =
    std::string(SORAVEL_TEST_DATA_DIR) + "/kinematics/sora_biped_grippers.urdf";

std::shared_ptr<RobotModel> make_biped_grippers() {
  return std::make_shared<RobotModel>(kBipedGrippers, true);
}

// The gripper joints (all named *_1_joint .. *_2_joint under the hands).
std::vector<std::string> gripper_joints(const RobotModel& robot) {
  std::vector<std::string> out;
  for (const std::string& name : robot.get_joint_names())
    if (name.find("index") != std::string::npos || name.find("middle") != std::string::npos ||
        name.find("ring") != std::string::npos || name.find("thumb") != std::string::npos)
      out.push_back(name);
  return out;
}

// Knees bent a little, so that the legs can lower the centre of mass; grippers at `gripper`, and
// with grippers at 0 the elbows on their upper limits too (as the neutral configuration has them).
Eigen::VectorXd crouch(const RobotModel& robot, double gripper) {
  const double knee = 0.5;
  Eigen::VectorXd q = robot.neutral_configuration();
  for (const char* side : {"l", "r"}) {
    const std::string s(side);
    q[robot.get_joint_config_index(s + "_hip_pitch")] = -knee / 2;
    q[robot.get_joint_config_index(s + "_knee")] = knee;
    q[robot.get_joint_config_index(s + "_ankle_pitch")] = -knee / 2;
    q[robot.get_joint_config_index(s + "_elbow")] = gripper == 0.0 ? 0.0 : -0.4;
  }
  for (const std::string& name : gripper_joints(robot)) q[robot.get_joint_config_index(name)] = gripper;
  return q;
}

struct BipedRun {
  double com_error = 0.0;
  double com_goal = 0.0;
  double last_scale = 0.0;
  double min_scale = 1.0;
  // Largest distance of the reported scale from the share of the goal the rate achieves
  // (central differences of the model's centre of mass), over the cycles whose goal is well
  // above the rows' tolerance.
  double scale_miss = 0.0;
  int successes = 0;
  double sole_drift = 0.0;
  double overshoot = 0.0;  // largest step past any joint limit
};

// Both soles held (pose tasks at priority 0, or contact frames), the centre of mass at priority 1
// (0 with contacts, weight 10) moved 5 cm to the side and 3 cm down; damping 1e-3, dt 0.01, 300
// cycles.
BipedRun run_biped(double gripper, bool contacts) {
  auto robot = make_biped_grippers();
  KinematicsSolver solver(robot);
  solver.set_damping(1e-3);
  solver.dt(0.01);
  Eigen::VectorXd q = crouch(*robot, gripper);
  q[2] = 0.0;
  robot->update_kinematics(q);
  const auto [lower, upper] = robot->get_joint_limits();
  std::vector<Eigen::Matrix4d> soles;
  for (const char* sole : {"l_sole", "r_sole"}) {
    soles.push_back(robot->get_frame_pose(sole).toHomogeneousMatrix());
    if (contacts) {
      solver.add_contact_frame(sole, ContactType::RIGID_CONTACT);
    } else {
      auto task = solver.add_frame_task(sole, sole, TaskType::FRAME_POSE);
      task->setTargetPose(soles.back().topRightCorner<3, 1>(), soles.back().topLeftCorner<3, 3>());
    }
  }
  auto com = solver.add_com_task("com");
  com->setPriority(contacts ? 0 : 1);
  const Eigen::Vector3d goal = robot->get_com_position() + Eigen::Vector3d(0.0, 0.05, -0.03);
  com->setTargetPosition(goal);
  com->setWeight(10.0);
  BipedRun run;
  run.com_goal = std::hypot(0.05, 0.03);
  for (int k = 0; k < 300; ++k) {
    const VelocitySolverResult r = solver.solve_velocity(q);
    if (r.joint_velocities.size() != robot->nv()) {
      ADD_FAILURE() << r.status_message;
      return run;
    }
    run.successes += r.status == SolverStatus::SUCCESS ? 1 : 0;
    run.last_scale = r.task_scales.back();
    if (const Eigen::Vector3d g = com->getVelocity(); g.norm() > 1e-3) {
      constexpr double h = 1e-6;
      robot->update_kinematics(robot->integrate(q, r.joint_velocities, h));
      const Eigen::Vector3d ahead = robot->get_com_position();
      robot->update_kinematics(robot->integrate(q, r.joint_velocities, -h));
      const Eigen::Vector3d rate = (ahead - robot->get_com_position()) / (2.0 * h);
      const double share = std::clamp(rate.dot(g) / g.squaredNorm(), 0.0, 1.0);
      run.scale_miss = std::max(run.scale_miss, std::abs(run.last_scale - share));
    }
    run.min_scale = std::min(run.min_scale, r.task_scales.back());
    q = robot->integrate(q, r.joint_velocities, solver.dt());
    robot->update_kinematics(q);
    for (int c = 7; c < q.size(); ++c)
      run.overshoot = std::max({run.overshoot, q[c] - upper[c], lower[c] - q[c]});
    for (std::size_t i = 0; i < 2; ++i)
      run.sole_drift = std::max(run.sole_drift,
                                (robot->get_frame_pose(i == 0 ? "l_sole" : "r_sole").translation() -
                                 soles[i].topRightCorner<3, 1>())
                                    .norm());
  }
  run.com_error = (robot->get_com_position() - goal).norm();
  return run;
}

// The free-base biped on its soles (pose tasks or contact frames) lowers its centre of mass
// while its fourteen gripper joints and both elbows rest on a limit, and gets as close as with
// them mid-range. Before, with pose tasks, the level pinned the resting rows one seek at a time,
// ran out of seeks and ended at the tiny scale the next one allowed: 0.0226 m of 0.058 m left
// against 1.2e-6 m mid-range, every cycle SUCCESS.
TEST(LimitsRestAndLeave, GrippersOnTheirLimitsDoNotFreezeTheCentreOfMass) {
  for (const bool contacts : {false, true}) {
    SCOPED_TRACE(contacts ? "contact frames" : "sole pose tasks");
    const BipedRun mid = run_biped(0.6, contacts);
    const BipedRun rest = run_biped(0.0, contacts);
    EXPECT_EQ(rest.successes, 300);
    EXPECT_LT(mid.com_error, 1e-4);
    EXPECT_LE(rest.com_error, mid.com_error + 1e-4 * rest.com_goal);
    EXPECT_LE(rest.overshoot, 1e-9);
    EXPECT_LT(rest.sole_drift, 1e-3);
    // The same tracking reports the same scale (it was 0.31 against 1 on contact frames), the
    // share of its goal the rate achieves: on contact frames the damped inverse of the centre of
    // mass level lets about 0.31 of the goal through at the end, 0.3136 and 0.3112 in the two
    // runs (their elbows differ).
    EXPECT_NEAR(rest.last_scale, mid.last_scale, 0.01);
    EXPECT_LT(rest.scale_miss, 0.01);
    EXPECT_LT(mid.scale_miss, 0.01);
  }
}

}  // namespace
}  // namespace soravel::test

namespace soravel::test {
namespace {

struct LeaveRun {
  double error = 0.0;       // tool position error at the end
  double first_rate = 0.0;  // the joint's first rate
  double travel = 0.0;      // how far the joint got from its limit
  double overshoot = 0.0;
  int successes = 0;
};

// The arm at q0 with joint j's lower limit `inside` below it, and a tool position target where
// the tool is with joint j turned 0.4 rad inward; damping 1e-3, 500 cycles. far: the limit 1 rad
// away instead.
LeaveRun run_leave(int j, const Eigen::VectorXd& q0, double inside, bool far) {
  auto robot = make_arm();
  KinematicsSolver solver(robot);
  solver.set_damping(1e-3);
  auto [lower, upper] = robot->get_joint_limits();
  lower[j] = q0[j] - (far ? 1.0 : inside);
  robot->set_joint_limits(lower, upper);
  Eigen::VectorXd qt = q0;
  qt[j] += 0.4;
  robot->update_kinematics(qt);
  const Eigen::Vector3d goal = robot->get_frame_pose("tool").translation();
  auto tool = solver.add_frame_task("tool", "tool", TaskType::FRAME_POSITION);
  tool->setTargetPosition(goal);
  Eigen::VectorXd q = q0;
  robot->update_kinematics(q);
  LeaveRun run;
  for (int k = 0; k < 500; ++k) {
    const VelocitySolverResult r = solver.solve_velocity(q);
    if (r.joint_velocities.size() != robot->nv()) {
      ADD_FAILURE() << r.status_message;
      return run;
    }
    if (k == 0) run.first_rate = r.joint_velocities[j];
    run.successes += r.status == SolverStatus::SUCCESS ? 1 : 0;
    q = robot->integrate(q, r.joint_velocities, solver.dt());
    robot->update_kinematics(q);
    run.travel = std::max(run.travel, q[j] - lower[j]);
    for (int i = 0; i < q.size(); ++i)
      run.overshoot = std::max({run.overshoot, q[i] - upper[i], lower[i] - q[i]});
  }
  run.error = (robot->get_frame_pose("tool").translation() - goal).norm();
  return run;
}

// The arm at states where the tool's target needs one joint turned inward from its lower limit,
// the joint on the limit or 1e-6 to 1e-3 inside it: the joint leaves the limit inward and the
// tool gets as close as with the limit 1 rad away. Before, the near-limit clamp cut the column
// entries of one sign: the joint's first rate was 0 (or outward, onto 1e-4 of the limit), it
// never left, and the tool stalled (0.126 m against 0.002 m at the first state).
TEST(LimitsRestAndLeave, JointOnOrJustInsideItsLimitLeavesItInward) {
  const struct {
    int joint;
    double q[7];
  } states[] = {
      {1, {-1.4168604486704564, 1.2879903936551393, 0.18811886188211946, 1.0529653116500253,
           -0.21255729445465232, 0.63249335757696379, 1.0960967285203642}},
      {3, {-0.69291529652277162, 0.88466919271354483, -1.3211303576320055, -0.48039956745953938,
           0.20430828684726254, 0.46517218784428671, -0.011563854551780439}},
      {5, {-1.1254878893364308, 0.67072481450129207, -0.87666261671540868, -0.41262217660349942,
           1.3342762918600419, 0.72671375947307926, -0.21698827351596606}},
  };
  for (const auto& state : states) {
    const Eigen::VectorXd q0 = Eigen::Map<const Eigen::VectorXd>(state.q, 7);
    const LeaveRun far = run_leave(state.joint, q0, 0.0, true);
    for (const double inside : {0.0, 1e-6, 1e-4, 2e-4, 1e-3}) {
      SCOPED_TRACE("joint " + std::to_string(state.joint) + ", " + std::to_string(inside) +
                   " inside");
      const LeaveRun run = run_leave(state.joint, q0, inside, false);
      EXPECT_EQ(run.successes, 500);
      EXPECT_GT(run.first_rate, 0.0);
      EXPECT_GT(run.travel, 0.05);
      EXPECT_LE(run.overshoot, 1e-9);
      EXPECT_LE(run.error, far.error + 1e-4 * 0.1);
    }
  }
}

}  // namespace
}  // namespace soravel::test
