// Tracking loops on real robots, shared by the tests and the benchmarks: tool frames following
// moving targets at 100 Hz under joint velocity and acceleration limits.
#pragma once

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "soravel/position_ik.hpp"
#include "soravel/rigid_body/geometry.hpp"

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

// The README's pair recipe: the pairs on one moving body (links joined by fixed joints are one
// body), the pairs of two bodies that a joint joins, and the pairs closer than `min_distance` at
// the model's current configuration.
inline KinematicsSolver::CollisionPairNames readme_collision_exclusions(const RobotModel& robot,
                                                                        double min_distance) {
  KinematicsSolver::CollisionPairNames out;
  const auto& geometry = *robot.collision_model;
  const std::vector<double> distances = robot.compute_collision_distances();
  for (std::size_t i = 0; i < geometry.collision_pairs.size() && i < distances.size(); ++i) {
    const auto& a = geometry.objects[geometry.collision_pairs[i].first];
    const auto& b = geometry.objects[geometry.collision_pairs[i].second];
    const auto ja = a.parent_joint;
    const auto jb = b.parent_joint;
    if (ja == jb || robot.model.parents[ja] == jb || robot.model.parents[jb] == ja || distances[i] < min_distance)
      out.emplace_back(a.name, b.name);
  }
  return out;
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
  // With self-collision the random targets are instead the tools' poses along a joint path
  // (path_configuration): a sine per joint of the tools' chains, within the joint limits and
  // under half the velocity and a fifth of the acceleration limits, whose pairs stay
  // kPathClearance apart (or no nearer than they start), so that every target is reachable
  // within every limit and floor: the path is the witness.
  std::vector<Eigen::Vector4d> joint_waves;  // per joint: q index, amplitude, frequency, phase
  std::shared_ptr<RobotModel> path_model;
  static constexpr double kPathClearance = 0.03;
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
      if (seed >= 0) {
        q = clear_start(*robot, q, seed);
        robot->update_configuration(q);
        for (std::size_t i = 0; i < frames.size(); ++i)
          start[i] = robot->get_frame_pose(frames[i]).toHomogeneousMatrix();
      }
      const KinematicsSolver::CollisionPairNames excluded = readme_collision_exclusions(*robot, kCollisionFloor);
      solver->configure_collision_constraint(kCollisionFloor, {}, excluded, true, 8);
      // Excluded pairs are inactive now: their distances read infinite.
      for (const double d : robot->compute_collision_distances()) avoided_pairs.push_back(std::isfinite(d));
      if (seed >= 0) make_joint_path(name, excluded);
      robot->update_configuration(q);
    }
  }

  // A start for a loop with self-collision: q, or where q has pairs within 5 cm that no joint
  // joins, the best of 30 draws about it (each bounded joint moved by up to 20 % of its range)
  // by the count of such pairs, then by the smallest distance among them.
  static Eigen::VectorXd clear_start(RobotModel& model, const Eigen::VectorXd& q_mid, int draw_seed) {
    const auto& geometry = *model.collision_model;
    const auto [lower, upper] = model.get_joint_limits();
    const auto score = [&](const Eigen::VectorXd& q_at) {
      model.update_configuration(q_at);
      const std::vector<double> d = model.compute_collision_distances();
      int close = 0;
      double smallest = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < d.size(); ++i) {
        const auto ja = geometry.objects[geometry.collision_pairs[i].first].parent_joint;
        const auto jb = geometry.objects[geometry.collision_pairs[i].second].parent_joint;
        if (ja == jb || model.model.parents[ja] == jb || model.model.parents[jb] == ja || !(d[i] < 0.05)) continue;
        ++close;
        smallest = std::min(smallest, d[i]);
      }
      return std::make_pair(close, -smallest);
    };
    std::mt19937 rng(static_cast<unsigned>(draw_seed) + 2000u);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Eigen::VectorXd best = q_mid;
    auto best_score = score(q_mid);
    for (int draw = 0; draw < 30 && best_score.first > 0; ++draw) {
      Eigen::VectorXd q_try = q_mid;
      for (const auto& joint : model.model.joints) {
        if (joint.nq != 1) continue;
        const int i = joint.idx_q;
        if (std::isfinite(lower[i]) && std::isfinite(upper[i]) && upper[i] - lower[i] < 20.0)
          q_try[i] = std::clamp(q_try[i] + 0.2 * unit(rng) * (upper[i] - lower[i]), lower[i], upper[i]);
      }
      const auto s_try = score(q_try);
      if (s_try < best_score) {
        best = q_try;
        best_score = s_try;
      }
    }
    return best;
  }

  // q of the joint path at a step (the start configuration at step 0).
  Eigen::VectorXd path_configuration(int step) const {
    Eigen::VectorXd q_path = q_start;
    const double t = step * kDt;
    for (const Eigen::Vector4d& w : joint_waves)
      q_path[static_cast<int>(w[0])] += w[1] * (std::sin(2.0 * M_PI * w[2] * t + w[3]) - std::sin(w[3]));
    return q_path;
  }
  Eigen::VectorXd q_start;

  // Draws joint waves until the path is clear over kPathSteps (checked every 5 steps), halving
  // the amplitudes after every 4 failed draws.
  void make_joint_path(const std::string& name, const KinematicsSolver::CollisionPairNames& excluded) {
    q_start = q;
    path_model = std::make_shared<RobotModel>(robot_file(name), free_base(name));
    // Configuring a solver on it leaves the excluded pairs inactive in its collision data.
    KinematicsSolver(path_model).configure_collision_constraint(kCollisionFloor, {}, excluded, true, 8);
    std::vector<bool> moves(robot->model.joints.size(), false);
    for (const std::string& frame : frames)
      for (auto j = robot->model.frames[robot->get_frame_id(frame)].parent_joint; j > 0; j = robot->model.parents[j])
        moves[j] = true;
    const auto [lower, upper] = robot->get_joint_limits();
    std::mt19937 rng(static_cast<unsigned>(seed) + 1000u);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int draw = 0; draw < 16; ++draw) {
      const double scale = std::pow(0.5, draw / 4);
      joint_waves.clear();
      for (std::size_t j = 1; j < robot->model.joints.size(); ++j) {
        const auto& joint = robot->model.joints[j];
        if (!moves[j] || joint.nq != 1 || joint.nv != 1) continue;
        const int i = joint.idx_q;
        const double range = std::isfinite(lower[i]) && std::isfinite(upper[i]) ? upper[i] - lower[i] : 2.0 * M_PI;
        // Amplitude at most 0.15 of the range from a start at 40-60 % of it; at most 0.25 rad
        // at 0.1-0.3 Hz: 0.47 rad/s and 0.89 rad/s^2 at most.
        const double amplitude = scale * unit(rng) * std::min(0.25, 0.15 * range);
        joint_waves.emplace_back(i, amplitude, 0.1 + 0.2 * unit(rng), 2.0 * M_PI * unit(rng));
      }
      if (path_is_clear()) return;
    }
    joint_waves.clear();
  }

  // A pair that starts nearer than kPathClearance may close half its way to the floor.
  bool path_is_clear() const {
    const std::vector<double> start_distance = avoided_distances(*path_model, q_start, kPathClearance);
    std::vector<double> floors = collision_floors();
    for (std::size_t i = 0; i < floors.size(); ++i)
      if (std::isfinite(floors[i])) floors[i] = std::min(kPathClearance, 0.5 * (kCollisionFloor + start_distance[i]));
    FloorWatch watch(*this, *path_model, floors);
    for (int step = 0; step <= kPathSteps; step += 5)
      if (!watch.keeps(path_configuration(step))) return false;
    return true;
  }
  // The loops' length (the benchmarks start again after it).
  static constexpr int kPathSteps = 3000;

  // The pairs the self-collision constraint keeps apart (empty without it), and its floor.
  std::vector<bool> avoided_pairs;
  static constexpr double kCollisionFloor = 0.02;

  // Distances of the avoided pairs of `model` (a model of this robot) at q, exact where a pair
  // may lie below `threshold`, +inf where the bounding spheres of its two objects (local box
  // centre, half diagonal plus swept radius) lie at least `threshold` apart.
  std::vector<double> avoided_distances(RobotModel& model, const Eigen::VectorXd& q_at, double threshold) const {
    namespace rb = rigid_body;
    const rb::GeometryModel& geometry = *model.collision_model;
    rb::GeometryData& data = *model.collision_data;
    rb::update_geometry_placements(model.model, model.data, geometry, data, q_at);
    std::vector<double> out(avoided_pairs.size(), std::numeric_limits<double>::infinity());
    const auto sphere = [&](std::size_t g, double& radius) {
      const rb::CollisionShape& shape = *geometry.objects[g].shape;
      const rb::AABB box = shape.local_aabb();
      radius = box.half_extents().norm() + shape.swept_sphere_radius();
      return Eigen::Vector3d(data.oMg[g].rotation() * box.center() + data.oMg[g].translation());
    };
    for (std::size_t i = 0; i < avoided_pairs.size() && i < geometry.collision_pairs.size(); ++i) {
      if (!avoided_pairs[i]) continue;
      const rb::CollisionPair& pair = geometry.collision_pairs[i];
      double ra = 0.0, rb_ = 0.0;
      const Eigen::Vector3d ca = sphere(pair.first, ra), cb = sphere(pair.second, rb_);
      if ((ca - cb).norm() - ra - rb_ >= threshold) continue;
      out[i] = rb::compute_distance(geometry, data, i).min_distance;
    }
    return out;
  }

  // Watches the avoided pairs of `model` (a model of this robot) along a motion: whether each
  // keeps its floor at every configuration it is shown. Exact where a pair may lie within 5 mm
  // of its floor, a bound elsewhere: the last exact distance less how far the two objects have
  // moved since (box centre's displacement plus half diagonal times rotation angle).
  struct FloorWatch {
    const StreamScene& scene;
    RobotModel& model;
    std::vector<double> floors;  // per pair; -inf for the pairs not avoided
    std::vector<double> bound;
    std::vector<rigid_body::SE3> last;
    static constexpr double kBand = 0.005;

    FloorWatch(const StreamScene& s, RobotModel& m, std::vector<double> pair_floors)
        : scene(s), model(m), floors(std::move(pair_floors)),
          bound(floors.size(), -std::numeric_limits<double>::infinity()) {}

    // Whether every watched pair is at or above its floor at q.
    bool keeps(const Eigen::VectorXd& q_at) {
      namespace rb = rigid_body;
      const rb::GeometryModel& geometry = *model.collision_model;
      rb::GeometryData& data = *model.collision_data;
      rb::update_geometry_placements(model.model, model.data, geometry, data, q_at);
      std::vector<double> moved(geometry.objects.size(), std::numeric_limits<double>::infinity());
      if (last.size() == geometry.objects.size())
        for (std::size_t g = 0; g < moved.size(); ++g) {
          const rb::CollisionShape& shape = *geometry.objects[g].shape;
          const rb::AABB box = shape.local_aabb();
          const Eigen::Vector3d c1 = data.oMg[g].rotation() * box.center() + data.oMg[g].translation();
          const Eigen::Vector3d c0 = last[g].rotation() * box.center() + last[g].translation();
          const double angle =
              Eigen::AngleAxisd(Eigen::Matrix3d(data.oMg[g].rotation() * last[g].rotation().transpose())).angle();
          moved[g] = (c1 - c0).norm() + box.half_extents().norm() * angle;
        }
      last = data.oMg;
      bool ok = true;
      for (std::size_t i = 0; i < floors.size() && i < geometry.collision_pairs.size(); ++i) {
        if (!std::isfinite(floors[i])) continue;
        const rb::CollisionPair& pair = geometry.collision_pairs[i];
        bound[i] -= moved[pair.first] + moved[pair.second];
        if (bound[i] >= floors[i] + kBand) continue;
        bound[i] = rb::compute_distance(geometry, data, i).min_distance;
        ok = ok && bound[i] >= floors[i];
      }
      return ok;
    }
  };

  // Every avoided pair at the collision floor.
  std::vector<double> collision_floors() const {
    std::vector<double> out(avoided_pairs.size(), -std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < out.size(); ++i)
      if (avoided_pairs[i]) out[i] = kCollisionFloor;
    return out;
  }

  // Whether the step from q_now to q_next keeps every avoided pair at its floor, or no closer
  // than it was where it started below it.
  bool keeps_collision_floor(const Eigen::VectorXd& q_now, const Eigen::VectorXd& q_next) const {
    if (avoided_pairs.empty()) return true;
    const std::vector<double> after = avoided_distances(*robot, q_next, kCollisionFloor);
    bool below = false;
    for (const double d : after) below = below || d < kCollisionFloor;
    if (!below) return true;
    const std::vector<double> before = avoided_distances(*robot, q_now, kCollisionFloor);
    for (std::size_t i = 0; i < after.size(); ++i)
      if (after[i] < std::min(kCollisionFloor, before[i])) return false;
    return true;
  }

  static bool free_base(const std::string& name) {
    return name == "romeo_laas_small" || name == "anymal_c" || name == "hyq";
  }

  Eigen::Matrix4d target(std::size_t i, int step) const {
    const double t = step * kDt;
    if (path_model) {
      path_model->update_configuration(path_configuration(step));
      return path_model->get_frame_pose(frames[i]).toHomogeneousMatrix();
    }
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
  // projected gradient descent on its linearisation over the velocity box, from the previous
  // velocity, the box's middle and (with a joint path) the path's own step, each iterate judged
  // by forward kinematics and, with self-collision, by the pairs' distances where it ends; an
  // iterate that breaks a floor is walked back toward its seed (8 halvings). Returns the best
  // improvement found (<= 0: none).
  double nearer_end(const Eigen::VectorXd& q_now, const Eigen::VectorXd& previous, int step,
                    Eigen::VectorXd* best_velocity = nullptr) const {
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
    const auto judge_one = [&](const Eigen::VectorXd& v) {
      const Eigen::VectorXd q_next = robot->integrate(q_now, v, kDt);
      const double gain = start - target_distance(q_next, step);
      if (!(gain > best)) return true;
      if (!keeps_collision_floor(q_now, q_next)) return false;
      best = gain;
      if (best_velocity) *best_velocity = v;
      return true;
    };
    std::vector<Eigen::VectorXd> seeds{previous, 0.5 * (lower + upper)};
    if (path_model) seeds.push_back(robot->difference(q_now, path_configuration(step)) / kDt);
    for (Eigen::VectorXd seed : seeds) {
      project(seed);
      const auto judge = [&](const Eigen::VectorXd& v) {
        double share = 1.0;
        for (int k = 0; k < 8 && !judge_one(seed + share * (v - seed)); ++k) share *= 0.5;
      };
      judge_one(seed);
      Eigen::VectorXd v = seed, g(nv);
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
