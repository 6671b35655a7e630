// Every SUCCESS of the velocity solve keeps what the caller set, checked outside the solver on
// random states: the velocity, acceleration and position limits, a caller's linear row and the
// collision floor measured on the geometry where the step lands. The states press the solve
// from every side (previous velocities near the limits, joints on and just past their ranges,
// tight acceleration limits that make the prioritized levels collapse and call the weighted
// fallback), so the roads that end in SUCCESS are all taken.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kinematics/solver_test_support.hpp"
#include "support/reference.hpp"

namespace soravel::test {
namespace {

struct RobotCase {
  const char* name;
  std::string urdf;
  bool floating;
  std::vector<std::string> frames;
  int states;
};

// Pairs that touch at the neutral configuration (neighbouring links) are no pairs to avoid.
void exclude_touching_pairs(RobotModel& robot, double clearance) {
  robot.update_kinematics(robot.neutral_configuration());
  const auto names = robot.get_collision_pair_names();
  const std::vector<double> distances = robot.compute_collision_distances();
  std::vector<std::pair<std::string, std::string>> touching;
  for (std::size_t i = 0; i < names.size() && i < distances.size(); ++i)
    if (!(distances[i] > clearance)) touching.push_back(names[i]);
  robot.apply_collision_exclusions(touching);
}

struct Tally {
  int successes = 0;
  int fallbacks = 0;
  int states = 0;
};

Tally check_random_states(const RobotCase& rc, double acceleration_limit, unsigned seed) {
  Tally tally;
  if (!std::ifstream(rc.urdf).good()) {
    ADD_FAILURE() << "missing robot " << rc.urdf;
    return tally;
  }
  auto robot = std::make_shared<RobotModel>(rc.urdf, rc.floating);
  constexpr double kFloor = 0.02, dt = 0.01;
  exclude_touching_pairs(*robot, kFloor + 0.01);
  const int nq = robot->nq(), nv = robot->nv();
  KinematicsSolver solver(robot);
  solver.dt(dt);
  solver.set_damping(1e-3);
  solver.set_acceleration_limits(Eigen::VectorXd::Constant(nv, acceleration_limit));
  solver.enable_acceleration_limits(true);
  solver.configure_collision_constraint(kFloor, {}, {}, true, 8);
  std::vector<std::shared_ptr<FrameTask>> tasks;
  for (std::size_t k = 0; k < rc.frames.size(); ++k) {
    tasks.push_back(solver.add_frame_task("frame" + std::to_string(k), rc.frames[k],
                                          k == 0 ? TaskType::FRAME_POSE : TaskType::FRAME_POSITION));
    tasks.back()->setPriority(static_cast<int>(k));
  }
  solver.add_posture_task("posture")->setWeight(0.1);

  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // A caller's row: some direction of the joint velocities stays within 0.3 of its value at the
  // previous velocity (so that the acceleration limits leave room for it).
  Eigen::MatrixXd C = Eigen::MatrixXd::Zero(1, nv);
  for (int i = rc.floating ? 6 : 0; i < nv; ++i) C(0, i) = unit(rng);
  C /= C.norm();
  Eigen::VectorXd row_lower(1), row_upper(1);

  const auto [lower, upper] = robot->get_joint_limits();
  const Eigen::VectorXd vmax = robot->get_velocity_limits();
  const int first = rc.floating ? 7 : 0;
  for (int s = 0; s < rc.states; ++s) {
    // A state with no pair inside its floor on the free base (its feet and base rows, brought
    // back from inside, ask more than tight acceleration limits give) and none in penetration on
    // the arms; some joints on a limit or just past one.
    Eigen::VectorXd q = robot->neutral_configuration();
    for (int attempt = 0; attempt < 50; ++attempt) {
      q = robot->neutral_configuration();
      for (int c = first; c < nq; ++c) {
        if (!(std::isfinite(lower[c]) && std::isfinite(upper[c]))) continue;
        q[c] = lower[c] + (upper[c] - lower[c]) * (0.5 + 0.5 * unit(rng));
        const double r = 0.5 + 0.5 * unit(rng);
        if (r < 0.05) q[c] = lower[c];
        else if (r < 0.08) q[c] = upper[c] + 1e-3;
      }
      robot->update_kinematics(q);
      if (robot->compute_min_collision_distance() > (rc.floating ? kFloor : 0.0)) break;
    }
    Eigen::VectorXd previous = Eigen::VectorXd::Zero(nv);
    for (int i = 0; i < nv; ++i)
      previous[i] = 0.5 * acceleration_limit * dt * unit(rng);
    solver.set_previous_joint_velocities(previous);
    const double row_centre = (C * previous)[0];
    row_lower[0] = row_centre - 0.3;
    row_upper[0] = row_centre + 0.3;
    solver.set_linear_velocity_constraints(C, row_lower, row_upper);
    robot->update_kinematics(q);
    for (const auto& task : tasks) {
      const SE3 pose = robot->get_frame_pose(task->getFrameName());
      const Eigen::Vector3d offset(unit(rng), unit(rng), unit(rng));
      const Eigen::Matrix3d turn =
          Eigen::AngleAxisd(0.5 * unit(rng), Eigen::Vector3d(unit(rng), unit(rng), 1.0).normalized())
              .toRotationMatrix();
      task->setTargetPose(pose.translation() + 0.2 * offset, turn * pose.rotation());
    }
    const std::vector<double> before = robot->compute_collision_distances();
    const VelocitySolverResult r = solver.solve_velocity(q);
    ++tally.states;
    if (r.status != SolverStatus::SUCCESS) continue;
    ++tally.successes;
    tally.fallbacks += r.weighted_fallback_used ? 1 : 0;
    const Eigen::VectorXd& v = r.joint_velocities;
    SCOPED_TRACE(std::string(rc.name) + " state " + std::to_string(s) + ": " + r.status_message);
    EXPECT_EQ(v.size(), nv);
    if (v.size() != nv) return tally;
    for (int i = 0; i < nv; ++i) {
      if (vmax[i] < 1e10) { EXPECT_LE(std::abs(v[i]), vmax[i] + 1e-6) << "velocity " << i; }
      EXPECT_LE(std::abs(v[i] - previous[i]), acceleration_limit * dt * (1.0 + 1e-9) + 1e-12)
          << "acceleration " << i;
    }
    const Eigen::VectorXd next = robot->integrate(q, v, dt);
    for (int c = first; c < nq; ++c) {
      if (!(std::isfinite(lower[c]) && std::isfinite(upper[c]))) continue;
      // Inside stays inside; outside does not move further out.
      EXPECT_GE(next[c], std::min(lower[c], q[c]) - 1e-9) << "position " << c;
      EXPECT_LE(next[c], std::max(upper[c], q[c]) + 1e-9) << "position " << c;
    }
    const double row = (C * v)[0];
    EXPECT_GE(row, row_lower[0] - 1e-6);
    EXPECT_LE(row, row_upper[0] + 1e-6);
    robot->update_kinematics(next);
    const std::vector<double> after = robot->compute_collision_distances();
    EXPECT_EQ(after.size(), before.size());
    if (after.size() != before.size()) return tally;
    for (std::size_t p = 0; p < after.size(); ++p) {
      if (!std::isfinite(before[p]) || !std::isfinite(after[p])) continue;
      // At or above the floor stays there; below it may not sink further (the acceptance's
      // allowance for a pair already inside).
      if (before[p] >= kFloor)
        EXPECT_GE(after[p], kFloor - 1e-4) << "pair " << p << " from " << before[p];
      else
        EXPECT_GE(after[p], before[p] - 5e-4) << "pair " << p << " from " << before[p];
    }
    if (::testing::Test::HasFailure()) return tally;
  }
  return tally;
}

TEST(SuccessKeepsLimits, RandomStatesOnThreeRobots) {
  const std::string dual = std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf";
  const RobotCase robots[] = {
      {"arm", kArm, false, {"tool"}, 300},
      {"dual arm", dual, false, {"l_tcp", "r_tcp"}, 200},
      {"free-base quadruped", reference_path("robots/anymal_b/anymal_b.urdf"), true,
       {"LF_FOOT", "RH_FOOT"}, 150},
  };
  for (const RobotCase& rc : robots) {
    for (const double acceleration_limit : {5.0, 0.5}) {
      SCOPED_TRACE(std::string(rc.name) + ", acceleration limit " + std::to_string(acceleration_limit));
      const Tally tally = check_random_states(rc, acceleration_limit, 23);
      EXPECT_EQ(tally.states, rc.states);
      // The property means something only when the solve succeeds on a good share of states.
      EXPECT_GT(tally.successes, rc.states / 10);
      std::printf("%s, acceleration limit %g: %d of %d SUCCESS, %d through the fallback\n", rc.name,
                  acceleration_limit, tally.successes, tally.states, tally.fallbacks);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace soravel::test
