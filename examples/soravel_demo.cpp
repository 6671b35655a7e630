// Main example: drives the bundled 7-DoF arm's tool frame with the velocity solver at 100 Hz,
// first to a reachable pose, then toward a point outside the workspace that its joint limits
// keep out of reach, then, with self-collision avoidance on, toward a point beside its own base
// that would fold the tool into the base.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "soravel/version.hpp"

namespace {

const char* status_name(soravel::SolverStatus status) {
  using S = soravel::SolverStatus;
  switch (status) {
    case S::SUCCESS: return "SUCCESS";
    case S::INVALID_INPUT: return "INVALID_INPUT";
    case S::NUMERICAL_ERROR: return "NUMERICAL_ERROR";
    case S::SHAPE_MISMATCH: return "SHAPE_MISMATCH";
    case S::EMPTY_PROBLEM: return "EMPTY_PROBLEM";
    case S::CONSTRAINT_BOUNDS_MISMATCH: return "CONSTRAINT_BOUNDS_MISMATCH";
    case S::NON_FINITE_INPUT: return "NON_FINITE_INPUT";
    case S::INFEASIBLE: return "INFEASIBLE";
    case S::NO_PROGRESS: return "NO_PROGRESS";
    case S::COLLISION_VIOLATED: return "COLLISION_VIOLATED";
  }
  return "?";
}

// Runs the solver at 100 Hz for at most max_steps, stopping once the tool is within 1e-4 m and
// 1e-4 rad of the target; returns the configuration reached.
Eigen::VectorXd run(soravel::RobotModel& robot, soravel::KinematicsSolver& solver,
                    Eigen::VectorXd q, const soravel::rigid_body::SE3& target, bool use_rotation,
                    int max_steps) {
  const double dt = solver.dt();
  soravel::VelocitySolverResult result;
  double position_error = 0.0, orientation_error = 0.0, total_ms = 0.0;
  int step = 0;
  for (; step < max_steps; ++step) {
    const auto start = std::chrono::steady_clock::now();
    result = solver.solve_velocity(q);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    if (result.joint_velocities.size() != robot.nv()) break;
    q = robot.integrate(q, result.joint_velocities, dt);
    robot.update_kinematics(q);
    const auto pose = robot.get_frame_pose("tool");
    position_error = (pose.translation() - target.translation()).norm();
    const Eigen::AngleAxisd delta(pose.rotation().transpose() * target.rotation());
    orientation_error = use_rotation ? std::abs(delta.angle()) : 0.0;
    if (step % 100 == 0)
      std::printf("  t %5.2f s  position error %.5f m  orientation error %.5f rad  |dq| %.4f  %s\n",
                  step * dt, position_error, orientation_error, result.joint_velocities.norm(),
                  status_name(result.status));
    if (position_error < 1e-4 && orientation_error < 1e-4) {
      ++step;
      break;
    }
  }
  const auto [lower, upper] = robot.get_joint_limits();
  std::printf("  done: %d steps, position error %.6f m, orientation error %.6f rad, status %s%s%s\n",
              step, position_error, orientation_error, status_name(result.status),
              result.status_message.empty() ? "" : ": ", result.status_message.c_str());
  std::printf("        mean solve %.1f us, |dq| %.5f\n", step > 0 ? 1000.0 * total_ms / step : 0.0,
              result.joint_velocities.norm());
  std::string at_limit;
  for (int i = 0; i < robot.nq(); ++i) {
    if (std::min(q[i] - lower[i], upper[i] - q[i]) > 1e-3) continue;
    char entry[96];
    std::snprintf(entry, sizeof entry, " joint%d = %.4f (limit %.2f)", i + 1, q[i],
                  q[i] - lower[i] < upper[i] - q[i] ? lower[i] : upper[i]);
    at_limit += entry;
  }
  std::printf("        joints at a limit:%s\n", at_limit.empty() ? " none" : at_limit.c_str());
  // Whether the limits hold the task back: the share of its demand achieved, what is left of
  // it, and the joints pressed against a bound.
  std::string saturated;
  for (int i : result.saturated_joints) saturated += " joint" + std::to_string(i + 1);
  std::printf("        top task: scale %.4f, unmet rate %.4f, saturated joints:%s\n",
              result.task_scales.empty() ? 1.0 : result.task_scales.front(),
              result.task_errors.empty() ? 0.0 : result.task_errors.front(),
              saturated.empty() ? " none" : saturated.c_str());
  return q;
}

// Pairs of geometry objects that lie within `reach` of each other at every one of a few sampled
// configurations (neighbouring links sharing a joint): they can never be kept apart.
std::vector<std::pair<std::string, std::string>> always_touching_pairs(soravel::RobotModel& robot,
                                                                       double reach) {
  const auto names = robot.get_collision_pair_names();
  std::vector<bool> touching(names.size(), true);
  std::srand(7);
  for (int k = 0; k < 20; ++k) {
    robot.update_kinematics(k == 0 ? robot.neutral_configuration() : robot.random_configuration());
    const std::vector<double> d = robot.compute_collision_distances();
    for (std::size_t i = 0; i < d.size(); ++i) touching[i] = touching[i] && d[i] <= reach;
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (touching[i]) out.push_back(names[i]);
  return out;
}

// Drives the tool toward `target` for `steps` cycles with the collision constraint on and
// reports the smallest pair distance met on the way.
void run_avoiding(soravel::RobotModel& robot, soravel::KinematicsSolver& solver, Eigen::VectorXd q,
                  const Eigen::Vector3d& target, int steps, double min_distance) {
  double smallest = std::numeric_limits<double>::infinity();
  soravel::VelocitySolverResult result;
  for (int step = 0; step < steps; ++step) {
    result = solver.solve_velocity(q);
    if (result.joint_velocities.size() != robot.nv()) break;
    q = robot.integrate(q, result.joint_velocities, solver.dt());
    robot.update_kinematics(q);
    const std::optional<double> d = solver.evaluate_min_collision_distance();
    if (d) smallest = std::min(smallest, *d);
    if (step % 100 == 0) {
      const auto debug = solver.evaluate_collision_debug();
      std::printf("  t %5.2f s  tool error %.4f m  closest pair %s / %s at %.4f m  %s\n",
                  step * solver.dt(), (robot.get_frame_pose("tool").translation() - target).norm(),
                  debug ? debug->object_a.c_str() : "-", debug ? debug->object_b.c_str() : "-",
                  debug ? debug->distance : 0.0, status_name(result.status));
    }
  }
  std::printf("  done: tool error %.4f m, status %s, top task scale %.4f\n",
              (robot.get_frame_pose("tool").translation() - target).norm(),
              status_name(result.status), result.task_scales.empty() ? 1.0 : result.task_scales.front());
  std::printf("  smallest pair distance over the run %.4f m, minimum distance %.4f m: %s\n", smallest,
              min_distance, smallest >= min_distance - 1e-6 ? "never crossed" : "CROSSED");
}

}  // namespace

int main() {
  std::printf("soravel %s\n", soravel::version());
  const std::string path = std::string(SORAVEL_EXAMPLES_DIR) + "/robots/sora_arm7/sora_arm7.urdf";
  try {
    auto robot = std::make_shared<soravel::RobotModel>(path);
    soravel::KinematicsSolver solver(robot);
    solver.dt(0.01);
    solver.set_damping(1e-3);
    const auto [lower, upper] = robot->get_joint_limits();
    std::printf("robot %s: nq %d, nv %d\n", path.c_str(), robot->nq(), robot->nv());

    Eigen::VectorXd q_goal(robot->nq());
    q_goal << 0.4, -0.6, 0.3, 1.2, -0.5, 0.8, 0.2;
    q_goal = q_goal.cwiseMax(lower).cwiseMin(upper);
    robot->update_kinematics(q_goal);
    const auto target = robot->get_frame_pose("tool");
    Eigen::VectorXd q = robot->neutral_configuration();
    robot->update_kinematics(q);

    auto pose = solver.add_frame_task("tool_pose", "tool", soravel::TaskType::FRAME_POSE);
    pose->setTargetPose(target.translation(), target.rotation());
    std::printf("\nreachable target p = (%.3f, %.3f, %.3f):\n", target.translation().x(),
                target.translation().y(), target.translation().z());
    q = run(*robot, solver, q, target, true, 1500);

    // Below and beside the base: the shoulder runs into its limit and the arm stops there.
    solver.remove_task("tool_pose");
    const soravel::rigid_body::SE3 far(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.5, 0.0, -0.6));
    auto point = solver.add_frame_task("tool_point", "tool", soravel::TaskType::FRAME_POSITION);
    point->setTargetPosition(far.translation());
    std::printf("\ntarget outside the workspace p = (0.5, 0, -0.6), 5 s:\n");
    q = run(*robot, solver, q, far, false, 500);

    // Beside the base at its own height: reaching it would fold the tool into the base and the
    // lower links. Neighbouring links always touch, so their pairs are left out.
    const double min_distance = 0.03;
    const auto excluded = always_touching_pairs(*robot, min_distance);
    robot->apply_collision_exclusions(excluded);
    std::printf("\nself-collision avoidance, minimum distance %.2f m (%zu pairs, %zu neighbouring "
                "pairs left out), target p = (0.12, 0, 0.08), 4 s:\n",
                min_distance, robot->get_collision_pair_names().size(), excluded.size());
    q = robot->neutral_configuration();
    q[1] = 0.6;
    q[3] = 1.2;
    robot->update_kinematics(q);
    solver.configure_collision_constraint(min_distance, {}, {}, true, 8);
    const Eigen::Vector3d beside_base(0.12, 0.0, 0.08);
    point->setTargetPosition(beside_base);
    run_avoiding(*robot, solver, q, beside_base, 400, min_distance);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soravel_demo: %s\n", e.what());
    return 1;
  }
  return 0;
}
