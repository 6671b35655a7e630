// Tracking loops on real robots, shared by the tests and the benchmarks: tool frames following
// moving targets at 100 Hz under joint velocity and acceleration limits.
#pragma once

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "soravel/position_ik.hpp"

namespace soravel::test {

inline std::string robot_file(const std::string& name) {
  if (name == "sora_dual") return std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_dual/sora_dual.urdf";
  if (name == "sora_arm7") return std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf";
  return std::string(SORAVEL_SOURCE_DIR) + "/tests/data/robots/" + name + "/" + name + ".urdf";
}

// Tool frames of the robots the loops run on.
inline std::vector<std::string> tool_frames(const std::string& name) {
  if (name == "sora_dual") return {"l_tcp", "r_tcp"};
  if (name == "romeo_laas_small") return {"LArm_effector", "RArm_effector"};
  if (name == "anymal_c") return {"LF_FOOT", "RF_FOOT", "LH_FOOT", "RH_FOOT"};
  if (name == "pr2") return {"l_gripper_tool_frame", "r_gripper_tool_frame"};
  if (name == "ur10") return {"tool0"};
  if (name == "sora_arm7") return {"tool"};
  return {};
}

// A start away from the limits and from the straight-arm singularities: every bounded joint
// somewhere between 40 % and 60 % of its range, unbounded ones at their neutral value.
inline Eigen::VectorXd mid_range_configuration(const RobotModel& robot) {
  Eigen::VectorXd q = robot.neutral_configuration();
  const auto [lower, upper] = robot.get_joint_limits();
  for (const auto& joint : robot.model.joints) {
    if (joint.nq != 1) continue;  // free flyers and (cos, sin) pairs stay neutral
    const int i = joint.idx_q;
    if (std::isfinite(lower[i]) && std::isfinite(upper[i]) && upper[i] - lower[i] < 20.0)
      q[i] = lower[i] + (0.5 + 0.1 * std::sin(1.7 * i)) * (upper[i] - lower[i]);
  }
  return q;
}

// Self-collision at 0.02 m with `rows` rows; pairs closer than 5 cm at the model's current
// configuration (neighbours, shapes on one body) are left out, as an allowed-collision list made
// at a nominal pose would.
inline void leave_out_touching_and_avoid(const RobotModel& robot, KinematicsSolver& solver, int rows,
                                         bool every_pair = false) {
  KinematicsSolver::CollisionPairNames touching;
  const auto pairs = robot.get_collision_pair_names();
  const std::vector<double> distances = robot.compute_collision_distances();
  for (std::size_t i = 0; i < pairs.size() && i < distances.size(); ++i)
    if (!every_pair && distances[i] < 0.05) touching.push_back(pairs[i]);
  solver.configure_collision_constraint(0.02, {}, touching, true, rows);
}

// The stream: each tool on a 10 cm circle in the y-z plane (4 s a turn, the two hands mirrored),
// a 0.15 m jump up and back every 5 s and a +-0.4 rad roll about the tool's z axis (3 s period);
// gains 20, dt 0.01, damping 1e-3, velocity limit 1 rad/s and acceleration limit `acceleration`
// on every joint.
struct StreamScene {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
  std::vector<std::string> frames;
  std::vector<Eigen::Matrix4d> start;
  Eigen::VectorXd q;
  PositionStepOptions options;
  double velocity_limit = 1.0;
  double acceleration_limit = 5.0;
  static constexpr double kDt = 0.01;

  // Random targets (seed >= 0): per tool and axis a sine of amplitude 2-8 cm (0.05-0.3 rad
  // about the axes) and frequency 0.1-0.4 Hz about its start pose, instead of the circles.
  int seed = -1;
  std::vector<Eigen::Matrix<double, 6, 3>> waves;  // columns: amplitude, frequency, phase
  // A quadruped's three-joint legs place their feet, not orient them.
  TaskType type = TaskType::FRAME_POSE;

  explicit StreamScene(const std::string& name, double acceleration = 5.0, int random_seed = -1,
                       bool self_collision = false)
      : robot(std::make_shared<RobotModel>(robot_file(name), free_base(name))),
        solver(std::make_unique<KinematicsSolver>(robot)),
        frames(tool_frames(name)),
        acceleration_limit(acceleration),
        type(name == "anymal_c" ? TaskType::FRAME_POSITION : TaskType::FRAME_POSE) {
    solver->dt(kDt);
    solver->set_damping(1e-3);
    const int nv = robot->nv();
    for (int i = 0; i < nv; ++i) solver->set_joint_velocity_limit(i, velocity_limit);
    solver->enable_acceleration_limits(true);
    solver->set_acceleration_limits(Eigen::VectorXd::Constant(nv, acceleration_limit));
    q = mid_range_configuration(*robot);
    robot->update_configuration(q);
    for (const std::string& frame : frames) {
      start.push_back(robot->get_frame_pose(frame).toHomogeneousMatrix());
      solver->add_frame_task(frame, frame, type)->setPriority(0);
    }
    options.dt = kDt;
    options.position_gain = 20.0;
    options.orientation_gain = 20.0;
    seed = random_seed;
    if (seed >= 0) {
      std::mt19937 rng(static_cast<unsigned>(seed));
      std::uniform_real_distribution<double> unit(0.0, 1.0);
      for (std::size_t i = 0; i < frames.size(); ++i) {
        Eigen::Matrix<double, 6, 3> w;
        for (int a = 0; a < 6; ++a) {
          w(a, 0) = a < 3 ? 0.02 + 0.06 * unit(rng) : 0.05 + 0.25 * unit(rng);
          w(a, 1) = 0.1 + 0.3 * unit(rng);
          w(a, 2) = 2.0 * M_PI * unit(rng);
        }
        waves.push_back(w);
      }
    }
    if (self_collision) {
      leave_out_touching_and_avoid(*robot, *solver, 8);
      for (const double d : robot->compute_collision_distances()) avoided_pairs.push_back(d >= 0.05);
    }
  }

  // The pairs the self-collision constraint keeps apart (empty without it), and its floor.
  std::vector<bool> avoided_pairs;
  static constexpr double kCollisionFloor = 0.02;

  // Whether the step from q_now to q_next keeps every avoided pair at its floor, or no closer
  // than it was where it started below it.
  bool keeps_collision_floor(const Eigen::VectorXd& q_now, const Eigen::VectorXd& q_next) const {
    if (avoided_pairs.empty()) return true;
    robot->update_configuration(q_now);
    const std::vector<double> before = robot->compute_collision_distances();
    robot->update_configuration(q_next);
    const std::vector<double> after = robot->compute_collision_distances();
    for (std::size_t i = 0; i < avoided_pairs.size() && i < before.size() && i < after.size(); ++i)
      if (avoided_pairs[i] && after[i] < std::min(kCollisionFloor, before[i])) return false;
    return true;
  }

  static bool free_base(const std::string& name) {
    return name == "romeo_laas_small" || name == "anymal_c" || name == "hyq";
  }

  Eigen::Matrix4d target(std::size_t i, int step) const {
    const double t = step * kDt;
    if (seed >= 0) {
      const Eigen::Matrix<double, 6, 3>& w = waves[i];
      Eigen::Matrix<double, 6, 1> offset;
      for (int a = 0; a < 6; ++a) offset[a] = w(a, 0) * (std::sin(2.0 * M_PI * w(a, 1) * t + w(a, 2)) - std::sin(w(a, 2)));
      Eigen::Matrix4d T = start[i];
      T.block<3, 1>(0, 3) += offset.head<3>();
      const Eigen::Vector3d turn = offset.tail<3>();
      if (turn.norm() > 0.0)
        T.block<3, 3>(0, 0) = Eigen::AngleAxisd(turn.norm(), turn.normalized()).toRotationMatrix() *
                              start[i].block<3, 3>(0, 0);
      return T;
    }
    const double phase = 2.0 * M_PI * t / 4.0;
    const bool up = static_cast<int>(std::floor(t / 5.0)) % 2 == 1;
    Eigen::Matrix4d T = start[i];
    T(1, 3) += 0.1 * std::sin(phase) * (i == 0 ? 1.0 : -1.0);
    T(2, 3) += 0.1 * (1.0 - std::cos(phase)) - 0.05 + (up ? 0.15 : 0.0);
    const double roll = 0.4 * std::sin(2.0 * M_PI * t / 3.0);
    T.block<3, 3>(0, 0) =
        start[i].block<3, 3>(0, 0) * Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    return T;
  }

  // Independent test of a step that is no success: the largest first-order rate of error
  // decrease, sum over the tools of e . J dq with e the pose error (position, angle-axis), over
  // every joint velocity that keeps the velocity limits, the acceleration limits from `previous`
  // and the position limits at the end of the step. <= 0: no motion toward the targets fits.
  double best_approach(const Eigen::VectorXd& q_now, const Eigen::VectorXd& previous, int step) const {
    robot->update_configuration(q_now);
    const int nv = robot->nv();
    Eigen::VectorXd lower = Eigen::VectorXd::Constant(nv, -velocity_limit);
    Eigen::VectorXd upper = Eigen::VectorXd::Constant(nv, velocity_limit);
    lower = lower.cwiseMax((previous.array() - acceleration_limit * kDt).matrix());
    upper = upper.cwiseMin((previous.array() + acceleration_limit * kDt).matrix());
    const auto [q_lower, q_upper] = robot->get_joint_limits();
    for (const auto& joint : robot->model.joints) {
      if (joint.nq != 1 || joint.nv != 1) continue;
      lower[joint.idx_v] = std::max(lower[joint.idx_v], (q_lower[joint.idx_q] - q_now[joint.idx_q]) / kDt);
      upper[joint.idx_v] = std::min(upper[joint.idx_v], (q_upper[joint.idx_q] - q_now[joint.idx_q]) / kDt);
    }
    Eigen::VectorXd gradient = Eigen::VectorXd::Zero(nv);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const SE3 pose = robot->get_frame_pose(frames[i]);
      const Eigen::Matrix4d T = target(i, step);
      Eigen::Matrix<double, 6, 1> e;
      e.head<3>() = T.block<3, 1>(0, 3) - pose.translation();
      const Eigen::AngleAxisd turn(Eigen::Matrix3d(T.block<3, 3>(0, 0) * pose.rotation().transpose()));
      e.tail<3>() = type == TaskType::FRAME_POSITION ? Eigen::Vector3d::Zero() : Eigen::Vector3d(turn.angle() * turn.axis());
      gradient += robot->get_frame_jacobian(frames[i], ReferenceFrame::LOCAL_WORLD_ALIGNED).transpose() * e;
    }
    double best = 0.0;
    for (int j = 0; j < nv; ++j) best += std::max(gradient[j] * lower[j], gradient[j] * upper[j]);
    return best;
  }

  // The box of joint velocities best_approach searches: velocity limits, acceleration limits
  // from `previous`, position limits at the end of the step.
  void velocity_box(const Eigen::VectorXd& q_now, const Eigen::VectorXd& previous, Eigen::VectorXd& lower,
                    Eigen::VectorXd& upper) const {
    const int nv = robot->nv();
    lower = Eigen::VectorXd::Constant(nv, -velocity_limit).cwiseMax((previous.array() - acceleration_limit * kDt).matrix());
    upper = Eigen::VectorXd::Constant(nv, velocity_limit).cwiseMin((previous.array() + acceleration_limit * kDt).matrix());
    const auto [q_lower, q_upper] = robot->get_joint_limits();
    for (const auto& joint : robot->model.joints) {
      if (joint.nq != 1 || joint.nv != 1) continue;
      lower[joint.idx_v] = std::max(lower[joint.idx_v], (q_lower[joint.idx_q] - q_now[joint.idx_q]) / kDt);
      upper[joint.idx_v] = std::min(upper[joint.idx_v], (q_upper[joint.idx_q] - q_now[joint.idx_q]) / kDt);
    }
  }

  // The step's own measure of its distance to the targets at q: over the tools, the position
  // error's norm plus the rotation error's angle (the position alone for position tasks).
  double target_distance(const Eigen::VectorXd& q_at, int step) const {
    robot->update_configuration(q_at);
    double sum = 0.0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const SE3 pose = robot->get_frame_pose(frames[i]);
      const Eigen::Matrix4d T = target(i, step);
      sum += (T.block<3, 1>(0, 3) - pose.translation()).norm();
      if (type != TaskType::FRAME_POSITION)
        sum += Eigen::AngleAxisd(Eigen::Matrix3d(T.block<3, 3>(0, 0) * pose.rotation().transpose())).angle();
    }
    return sum;
  }

  // Independent search for a step that ends nearer the targets than q_now by that measure: a
  // projected gradient descent on its linearisation over the velocity box, each iterate judged
  // by forward kinematics (and, with self-collision, by the pairs' distances where it ends).
  // Returns the best improvement found (<= 0: none).
  double nearer_end(const Eigen::VectorXd& q_now, const Eigen::VectorXd& previous, int step) const {
    const int nv = robot->nv();
    Eigen::VectorXd lower, upper;
    velocity_box(q_now, previous, lower, upper);
    if ((lower.array() > upper.array()).any()) return 0.0;
    const double start = target_distance(q_now, step);
    robot->update_configuration(q_now);
    std::vector<Eigen::MatrixXd> jacobians;
    std::vector<Eigen::VectorXd> errors;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const SE3 pose = robot->get_frame_pose(frames[i]);
      const Eigen::Matrix4d T = target(i, step);
      const Eigen::MatrixXd J = robot->get_frame_jacobian(frames[i], ReferenceFrame::LOCAL_WORLD_ALIGNED);
      jacobians.push_back(J.topRows<3>());
      errors.push_back(T.block<3, 1>(0, 3) - pose.translation());
      if (type != TaskType::FRAME_POSITION) {
        const Eigen::AngleAxisd turn(Eigen::Matrix3d(T.block<3, 3>(0, 0) * pose.rotation().transpose()));
        jacobians.push_back(J.bottomRows<3>());
        errors.push_back(turn.angle() * turn.axis());
      }
    }
    // Linearised measure: sum of |e_k - dt J_k v| (smoothed at zero).
    const auto measure = [&](const Eigen::VectorXd& v, Eigen::VectorXd* gradient) {
      double f = 0.0;
      if (gradient) gradient->setZero(nv);
      for (std::size_t k = 0; k < errors.size(); ++k) {
        const Eigen::VectorXd r = errors[k] - kDt * jacobians[k] * v;
        const double n = std::sqrt(r.squaredNorm() + 1e-16);
        f += n;
        if (gradient) *gradient -= kDt * jacobians[k].transpose() * (r / n);
      }
      return f;
    };
    const auto project = [&](Eigen::VectorXd& v) { v = v.cwiseMax(lower).cwiseMin(upper); };
    double best = 0.0;
    const auto judge = [&](const Eigen::VectorXd& v) {
      const Eigen::VectorXd q_next = robot->integrate(q_now, v, kDt);
      const double gain = start - target_distance(q_next, step);
      if (gain > best && keeps_collision_floor(q_now, q_next)) best = gain;
    };
    for (const Eigen::VectorXd& seed : {Eigen::VectorXd(previous), Eigen::VectorXd(0.5 * (lower + upper))}) {
      Eigen::VectorXd v = seed, g(nv);
      project(v);
      double f = measure(v, &g), rate = 1.0;
      for (int it = 0; it < 300; ++it) {
        Eigen::VectorXd trial = v - rate * g;
        project(trial);
        const double ft = measure(trial, nullptr);
        if (ft < f) {
          v = trial;
          f = measure(v, &g);
          rate *= 1.5;
        } else {
          rate *= 0.5;
          if (rate < 1e-12) break;
        }
        if (it % 100 == 99) judge(v);
      }
      judge(v);
    }
    return best;
  }

  std::vector<TaskTarget> targets(int step) const {
    std::vector<TaskTarget> out;
    for (std::size_t i = 0; i < frames.size(); ++i)
      out.emplace_back(frames[i], target(i, step), options.position_gain, options.orientation_gain);
    return out;
  }
};

// The collision-aware velocity solve in a closed loop: the hands on 10 cm circles (4 s a turn,
// mirrored) over a posture, self-collision kept at 0.02 m with `rows` rows; on a free-base robot
// both feet are contacts and the centre of mass follows a 2 cm circle above them, first. Pairs
// closer than 5 cm at the start are left out unless `every_pair`.
struct CollisionScene {
  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
  std::vector<std::string> hands;
  std::vector<std::shared_ptr<FrameTask>> hand_tasks;
  std::vector<Eigen::Vector3d> hand_start;
  std::shared_ptr<COMTask> com;
  Eigen::Vector3d com_start = Eigen::Vector3d::Zero();
  Eigen::VectorXd q;
  static constexpr double kDt = 0.01;

  CollisionScene(const std::string& name, int rows, bool every_pair = false)
      : robot(std::make_shared<RobotModel>(robot_file(name), name == "romeo_laas_small")),
        solver(std::make_unique<KinematicsSolver>(robot)) {
    solver->dt(kDt);
    solver->set_damping(1e-3);
    q = mid_range_configuration(*robot);
    robot->update_configuration(q);
    int level = 0;
    if (robot->is_floating_base) {
      hands = {"LArm_effector", "RArm_effector"};
      for (const char* foot : {"LLeg_effector", "RLeg_effector"}) solver->add_contact_frame(foot);
      com = solver->add_com_task("com");
      com->setPriority(level++);
      com->setWeight(5.0);
      com_start = robot->get_com_position();
    } else {
      hands = tool_frames(name);
    }
    for (const std::string& hand : hands) {
      hand_tasks.push_back(solver->add_frame_task(hand, hand, TaskType::FRAME_POSITION));
      hand_tasks.back()->setPriority(level);
      hand_tasks.back()->setWeight(5.0);
      hand_start.push_back(robot->get_frame_pose(hand).translation());
    }
    solver->add_posture_task("posture")->setPriority(level + 1);
    leave_out_touching_and_avoid(*robot, *solver, rows, every_pair);
  }

  VelocitySolverResult step(int k) {
    const double phase = 2.0 * M_PI * k * kDt / 4.0;
    for (std::size_t i = 0; i < hands.size(); ++i)
      hand_tasks[i]->setTargetPosition(
          hand_start[i] + Eigen::Vector3d(0.0, 0.1 * std::sin(phase) * (i == 0 ? 1.0 : -1.0),
                                          0.1 * (1.0 - std::cos(phase))));
    if (com)
      com->setTargetPosition(com_start + Eigen::Vector3d(0.02 * std::sin(phase), 0.02 * (1.0 - std::cos(phase)), 0.0));
    VelocitySolverResult r = solver->solve_velocity(q);
    if (r.joint_velocities.size() == robot->nv()) q = robot->integrate(q, r.joint_velocities, kDt);
    return r;
  }
};

}  // namespace soravel::test
