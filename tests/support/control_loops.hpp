// Closed control loops of acceleration solves, shared by the tests and the benchmarks: the
// usual set-up (a robot with acceleration limits, a frame task pulled at PD gains) and a driver
// that runs episodes from drawn starts, feeding every accepted step back.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "soravel/acceleration_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"

namespace soravel::test {

// The robot of `urdf` with every joint's acceleration limit at `acceleration`.
inline std::shared_ptr<RobotModel> robot_with_acceleration_limits(const std::string& urdf,
                                                                  double acceleration) {
  auto robot = std::make_shared<RobotModel>(urdf);
  robot->set_acceleration_limits(Eigen::VectorXd::Constant(robot->nv(), acceleration));
  return robot;
}

// A frame task solved for least error, pulled toward its target at gains kp and kd.
inline std::shared_ptr<FrameTask> add_pulled_frame_task(AccelerationSolver& solver,
                                                        const std::string& name,
                                                        const std::string& frame, TaskType type,
                                                        double kp, double kd) {
  auto task = solver.add_frame_task(name, frame, type);
  task->solve_mode = TaskSolveMode::MIN_ERROR;
  AccelerationTaskReference reference;
  reference.proportional_gain = kp;
  reference.derivative_gain = kd;
  solver.set_task_reference(name, reference);
  return task;
}

struct LoopRun {
  int solves = 0;
  int successes = 0;
  std::map<std::string, int> refusals;  // message -> count
  int unholdable_states = 0;            // accepted steps ending where gravity alone exceeds a limit
  double fastest_held_frame = 0.0;      // speed of a held frame after an accepted step
};

inline int refusals(const LoopRun& run) { return run.solves - run.successes; }

inline std::string summary(const LoopRun& run) {
  std::ostringstream out;
  out << run.successes << " of " << run.solves << " succeeded";
  for (const auto& [m, c] : run.refusals) out << "; " << c << " x " << m;
  return out.str();
}

// Episodes of 5 s (at most 1,000 cycles).
inline int episode_length(double dt) {
  return std::min(1000, static_cast<int>(std::lround(5.0 / dt)));
}

// Where an episode starts (its targets other than the tool's set by whoever drew it) and the
// circle the tool tracks from there.
struct Episode {
  Eigen::VectorXd q, dq;
  Eigen::Vector3d centre;
  double radius = 0.0, omega = 0.0;
};

// One accepted step: the state it was solved at and its result.
struct LoopStep {
  int cycle;  // within the episode
  const Eigen::VectorXd& q;
  const Eigen::VectorXd& dq;
  const AccelerationSolverResult& result;
};

struct EpisodeLoop {
  std::function<Episode()> start;                       // draws the next episode
  std::function<void(const LoopStep&, LoopRun&)> check;  // every success
  // A refused state (the episode ends there: the controller would have to stop).
  std::function<void(const Eigen::VectorXd& q, const Eigen::VectorXd& dq, LoopRun&)> refused;
};

// Episodes until `cycles` solves, the tool on its circle, each success integrated and fed back.
inline LoopRun run_episodes(AccelerationSolver& solver, FrameTask& tool,
                            const AccelerationSolveOptions& options, double dt, int cycles,
                            const EpisodeLoop& loop) {
  LoopRun run;
  while (run.solves < cycles) {
    Episode e = loop.start();
    Eigen::VectorXd q = std::move(e.q), dq = std::move(e.dq);
    const int length = std::min(episode_length(dt), cycles - run.solves);
    for (int k = 0; k < length; ++k) {
      const double t = k * dt;
      const double phase = e.omega * t;
      tool.setTargetPosition(e.centre + e.radius * Eigen::Vector3d(std::cos(phase) - 1.0,
                                                                   std::sin(phase),
                                                                   0.3 * std::sin(2.0 * phase)));
      ++run.solves;
      const AccelerationSolverResult res = solver.solve(q, dq, dt, options);
      if (res.status != SolverStatus::SUCCESS) {
        ++run.refusals[res.status_message];
        if (loop.refused) loop.refused(q, dq, run);
        break;
      }
      ++run.successes;
      if (loop.check) loop.check(LoopStep{k, q, dq, res}, run);
      q = res.q_solution;
      dq = res.joint_velocities_next;
    }
  }
  return run;
}

// The biped example's stance: knees bent, elbows in.
inline Eigen::VectorXd biped_example_stance(const RobotModel& robot) {
  Eigen::VectorXd q = robot.neutral_configuration();
  for (const std::string side : {"l", "r"}) {
    q[robot.get_joint_config_index(side + "_hip_pitch")] = -0.35;
    q[robot.get_joint_config_index(side + "_knee")] = 0.7;
    q[robot.get_joint_config_index(side + "_ankle_pitch")] = -0.35;
    q[robot.get_joint_config_index(side + "_elbow")] = -0.4;
  }
  return q;
}

// A support polygon around both soles (`left` and `right` in the ground frame) with a 0.1 m
// margin and a capture point over the same polygon, under the default policies.
inline void add_biped_feet_polygon(const Eigen::Vector3d& left, const Eigen::Vector3d& right,
                                   AccelerationSolveOptions& options) {
  Eigen::MatrixXd feet(4, 2);
  feet << left.x() - 0.08, right.y() - 0.05, left.x() + 0.14, right.y() - 0.05, left.x() + 0.14,
      left.y() + 0.05, left.x() - 0.08, left.y() + 0.05;
  ComSupportPolygonAccelerationConstraint polygon;
  polygon.source_id = "feet";
  polygon.definition.support_polygon = feet;
  polygon.definition.frame_name = "ground";
  polygon.definition.margin = 0.1;
  CapturePointAccelerationConstraint capture;
  capture.source_id = "capture";
  capture.definition = polygon.definition;
  options.com_support_polygon_constraints = {polygon};
  options.capture_point_constraints = {capture};
}

// The biped's balance: that polygon and capture point, the polygon under a gentler policy.
inline void add_biped_feet_balance(const Eigen::Vector3d& left, const Eigen::Vector3d& right,
                                   AccelerationSolveOptions& options) {
  add_biped_feet_polygon(left, right, options);
  ComSupportPolygonAccelerationPolicy& policy = options.com_support_polygon_constraints[0].policy;
  policy.rate_limit = 0.3;
  policy.acceleration_limit = 5.0;
  policy.braking_acceleration = 0.5;
}

// The quadruped's balance: a support polygon through its four feet (as they stand now, in the
// world frame) with a 0.1 m margin, only `with_polygon`, and a capture point over it.
inline void add_quadruped_feet_balance(const RobotModel& robot, bool with_polygon,
                                       AccelerationSolveOptions& options) {
  Eigen::MatrixXd feet(4, 2);
  int row = 0;
  for (const char* foot : {"LF_FOOT", "RF_FOOT", "RH_FOOT", "LH_FOOT"}) {
    feet.row(row++) = robot.get_frame_pose(foot).translation().head<2>().transpose();
  }
  ComSupportPolygonAccelerationConstraint polygon;
  polygon.source_id = "feet";
  polygon.definition.support_polygon = feet;
  polygon.definition.margin = 0.1;
  CapturePointAccelerationConstraint capture;
  capture.source_id = "capture";
  capture.definition = polygon.definition;
  capture.omega = 5.0;  // the CoM sits at the world origin's height
  if (with_polygon) options.com_support_polygon_constraints = {polygon};
  options.capture_point_constraints = {capture};
}

// The arm's link4 held within a box about its pose now (5 cm, 0.2 rad each way).
inline TorsoPoseBoundAccelerationConstraint arm_link4_box(const RobotModel& robot) {
  TorsoPoseBoundAccelerationConstraint torso;
  torso.source_id = "link4";
  torso.definition.frame_name = "link4";
  torso.definition.reference_pose = robot.get_frame_pose("link4").toHomogeneousMatrix();
  torso.definition.lower_bounds << -0.05, -0.05, -0.05, -0.2, -0.2, -0.2;
  torso.definition.upper_bounds = -torso.definition.lower_bounds;
  torso.policy.rate_limits = Eigen::VectorXd::Constant(6, 1.0);
  torso.policy.acceleration_limits = Eigen::VectorXd::Constant(6, 20.0);
  torso.policy.lower_braking_accelerations = Eigen::VectorXd::Constant(6, 0.5);
  torso.policy.upper_braking_accelerations = Eigen::VectorXd::Constant(6, 0.5);
  return torso;
}

// The arm's CoM polygon "polygon": the rectangle from `low` to `high` in x and y, its rates
// and accelerations those a swinging arm's CoM reaches.
inline ComSupportPolygonAccelerationConstraint arm_rectangle_polygon(const Eigen::Vector2d& low,
                                                                     const Eigen::Vector2d& high) {
  Eigen::MatrixXd square(4, 2);
  square << low.x(), low.y(), high.x(), low.y(), high.x(), high.y(), low.x(), high.y();
  ComSupportPolygonAccelerationConstraint polygon;
  polygon.source_id = "polygon";
  polygon.definition.support_polygon = square;
  polygon.policy.rate_limit = 0.5;
  polygon.policy.acceleration_limit = 5.0;
  polygon.policy.braking_acceleration = 1.0;
  return polygon;
}

// The arm's balance: a 0.4 m square about its CoM now, only `with_polygon`, and a capture point
// over it.
inline void add_arm_square_balance(const RobotModel& robot, bool with_polygon,
                                   AccelerationSolveOptions& options) {
  const Eigen::Vector2d c = robot.get_com_position().head<2>();
  const ComSupportPolygonAccelerationConstraint polygon =
      arm_rectangle_polygon(c - Eigen::Vector2d(0.2, 0.2), c + Eigen::Vector2d(0.2, 0.2));
  CapturePointAccelerationConstraint capture;
  capture.source_id = "capture";
  capture.definition = polygon.definition;
  if (with_polygon) options.com_support_polygon_constraints = {polygon};
  options.capture_point_constraints = {capture};
}

}  // namespace soravel::test
