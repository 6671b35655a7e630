// Collision read-outs at a given configuration with the model's own geometry data, apart from
// the collision rows: the closest pair with witness points, minimum distances over all or some
// pairs, and the worst violation of the per-pair minimum distances.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kinematics/collision/collision_debug_record.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace detail {

// Answers distance questions at a configuration the caller chooses, by moving the shared model
// there, placing its geometry and measuring pairs exactly. The closest-pair and minimum-distance
// queries hold a guard that returns the model to its earlier state, while the targeted query
// leaves it at the requested configuration. Results land in the model's shared collision data, so
// each query copies out its answer before the guard acts. The override check runs the targeted
// query once per pair that has a floor in force.
KinematicsSolver::CollisionDebugInfo collision_debug_record(const rb::GeometryModel& geometry,
                                                            std::size_t pair_index,
                                                            const rb::DistanceResult& result) {
  const rb::CollisionPair& pair = geometry.collision_pairs[pair_index];
  KinematicsSolver::CollisionDebugInfo info;
  info.object_a = geometry.objects[pair.first].name;
  info.object_b = geometry.objects[pair.second].name;
  info.point_a_world = result.nearest_points[0];
  info.point_b_world = result.nearest_points[1];
  info.distance = result.min_distance;
  return info;
}

}  // namespace detail

namespace {

// Puts the model's configuration and velocity back however the query ends.
class KinematicsRestoreGuard {
 public:
  // Copies the configuration and velocity, so later updates of the model cannot change what is put
  // back. It has to be constructed before the model is moved.
  explicit KinematicsRestoreGuard(RobotModel& robot)
      : robot_(robot),
        q_(robot.get_current_configuration()),
        v_(robot.get_current_velocity()),
        updated_(robot.kinematics_updated) {}
  ~KinematicsRestoreGuard() {
    // If the kinematics were not up to date at the start, there is no computed state to return to
    // and the model stays where the query left it.
    if (!updated_ || q_.size() != robot_.model.nq) return;
    // A destructor is noexcept by default, so an exception leaving it would end the program, even
    // when the query itself is already throwing.
    try {
      // A stored velocity of the wrong length is replaced by an empty vector instead of being
      // passed on.
      robot_.update_kinematics(q_, v_.size() == robot_.model.nv ? v_ : Eigen::VectorXd());
    } catch (...) {
      // Restoring a state the model held before cannot fail; never throw from here.
    }
  }
  KinematicsRestoreGuard(const KinematicsRestoreGuard&) = delete;
  KinematicsRestoreGuard& operator=(const KinematicsRestoreGuard&) = delete;

 private:
  RobotModel& robot_;
  Eigen::VectorXd q_;
  Eigen::VectorXd v_;
  bool updated_;
};

// Moves the model to q (empty: its current configuration) with zero velocity, after the checks
// of the restoring queries.
void move_checked(RobotModel& robot, const Eigen::VectorXd& q) {
  if (q.size() == 0) {
    // The local copy keeps the argument separate from the model's own state while the update
    // rewrites it.
    const Eigen::VectorXd current = robot.get_current_configuration();
    robot.update_kinematics(current);
  } else {
    if (q.size() != robot.model.nq)
      throw std::runtime_error("Invalid configuration size for collision evaluation.");
    if (!q.allFinite()) throw std::runtime_error("Collision evaluation configuration must be finite.");
    robot.update_kinematics(q);
  }
  // Distances are computed from the geometry placements, so these must follow the joints before
  // any pair is measured.
  rb::update_geometry_placements(robot.model, robot.data, *robot.collision_model, *robot.collision_data);
}

// Exact distances of every active pair; the index of the smallest finite one (first on ties).
// With a broadphase, pairs whose lower bound is at or beyond `below` are skipped.
std::optional<std::size_t> closest_active_pair(RobotModel& robot, const SphereBroadphase* broadphase = nullptr,
                                               double below = std::numeric_limits<double>::infinity()) {
  const rb::GeometryModel& geometry = *robot.collision_model;
  rb::GeometryData& data = *robot.collision_data;
  std::optional<std::size_t> best;
  double best_distance = 0.0;
  for (std::size_t i = 0; i < geometry.collision_pairs.size(); ++i) {
    if (!data.pair_active(i)) continue;
    if (broadphase) {
      const rb::CollisionPair& pair = geometry.collision_pairs[i];
      const std::size_t ja = geometry.objects[pair.first].parent_joint;
      const std::size_t jb = geometry.objects[pair.second].parent_joint;
      // The bound needs a sphere entry for both objects and a known pose for both joints. A pair
      // lacking any of these is measured exactly instead of being skipped.
      if (pair.first < broadphase->entries.size() && pair.second < broadphase->entries.size() &&
          ja < robot.data.oMi.size() && jb < robot.data.oMi.size()) {
        const rb::SE3& Ma = robot.data.oMi[ja];
        const rb::SE3& Mb = robot.data.oMi[jb];
        const double bound = broadphase->compute_pair_lower_bound(pair.first, pair.second, Ma.translation(),
                                                                  Ma.rotation(), Mb.translation(), Mb.rotation());
        // A skipped pair keeps whatever result an earlier query left, so callers read just the
        // returned index. The bound alone is tested: with `below` at 0.05, a pair with bound 0.04
        // and exact distance 0.07 is measured and may be returned, so the answer can lie beyond
        // `below`.
        if (bound >= below) continue;
      }
    }
    const double d = rb::compute_distance(geometry, data, i).min_distance;
    // NaN and infinite distances are passed over, so the result is empty when no pair gives a
    // finite one. The strict comparison keeps the lower index on equal distances.
    if (std::isfinite(d) && (!best || d < best_distance)) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

// The closest pair's record at q (see closest_active_pair), with its nearest points.
std::optional<KinematicsSolver::CollisionDebugInfo> closest_pair_record(RobotModel& robot, const Eigen::VectorXd& q,
                                                                       const SphereBroadphase* broadphase,
                                                                       double below) {
  if (!robot.has_collision_geometry()) return std::nullopt;
  // Stands before the move so that a configuration refused by move_checked, or a failure while
  // measuring, also ends with the model restored.
  KinematicsRestoreGuard guard(robot);
  move_checked(robot, q);
  const std::optional<std::size_t> best = closest_active_pair(robot, broadphase, below);
  if (!best) return std::nullopt;
  const rb::GeometryModel& geometry = *robot.collision_model;
  rb::GeometryData& data = *robot.collision_data;
  rb::DistanceRequest& request = data.distance_requests[*best];
  // Configuring may have switched nearest points off for speed in every request. The winning pair
  // alone is then measured again with them on, and its flag is put back so that later scans see
  // the request unchanged.
  if (!request.enable_nearest_points) {
    request.enable_nearest_points = true;
    rb::compute_distance(geometry, data, *best);
    request.enable_nearest_points = false;
  }
  return detail::collision_debug_record(geometry, *best, data.distance_results[*best]);
}

}  // namespace

std::optional<KinematicsSolver::CollisionDebugInfo> KinematicsSolver::evaluate_collision_debug(
    const Eigen::VectorXd& q) {
  return closest_pair_record(*robot_, q, nullptr, std::numeric_limits<double>::infinity());
}

std::optional<KinematicsSolver::CollisionDebugInfo> KinematicsSolver::evaluate_collision_debug_below(
    const Eigen::VectorXd& q, double below) {
  // Without built spheres the query falls back to measuring every active pair, and `below` then
  // has no effect.
  const bool broadphase = sphere_broadphase_enabled_ && !sphere_broadphase.entries.empty();
  return closest_pair_record(*robot_, q, broadphase ? &sphere_broadphase : nullptr, below);
}

std::optional<double> KinematicsSolver::evaluate_min_collision_distance_below(const Eigen::VectorXd& q,
                                                                             double below) {
  if (!robot_->has_collision_geometry()) return std::nullopt;
  KinematicsRestoreGuard guard(*robot_);
  move_checked(*robot_, q);
  const bool broadphase = sphere_broadphase_enabled_ && !sphere_broadphase.entries.empty();
  const std::optional<std::size_t> best =
      closest_active_pair(*robot_, broadphase ? &sphere_broadphase : nullptr, below);
  if (!best) return std::nullopt;
  // The return value is read before the guard's destructor runs, so it belongs to q and not to the
  // restored state.
  return robot_->collision_data->distance_results[*best].min_distance;
}

std::optional<double> KinematicsSolver::evaluate_min_collision_distance(const Eigen::VectorXd& q) {
  if (!robot_->has_collision_geometry()) return std::nullopt;
  KinematicsRestoreGuard guard(*robot_);
  move_checked(*robot_, q);
  const std::optional<std::size_t> best = closest_active_pair(*robot_);
  if (!best) return std::nullopt;
  return robot_->collision_data->distance_results[*best].min_distance;
}

std::optional<double> KinematicsSolver::evaluate_min_collision_distance_targeted(
    const Eigen::VectorXd& q, const std::vector<std::uint64_t>& pair_indices) {
  // An empty list returns before the model is moved. Past this point no guard is held: the model
  // remains at q, so a caller needing the earlier state must restore it.
  if (!robot_->has_collision_geometry() || pair_indices.empty()) return std::nullopt;
  if (q.size() == 0) {
    const Eigen::VectorXd current = robot_->get_current_configuration();
    robot_->update_kinematics(current);
  } else {
    if (q.size() != robot_->model.nq)
      throw std::runtime_error("Invalid configuration size for collision evaluation.");
    robot_->update_kinematics(q);
  }
  const rb::GeometryModel& geometry = *robot_->collision_model;
  rb::GeometryData& data = *robot_->collision_data;
  rb::update_geometry_placements(robot_->model, robot_->data, geometry, data);
  std::optional<double> best;
  for (const std::uint64_t i : pair_indices) {
    // Indices beyond the pair list and inactive pairs are ignored. A repeated index costs another
    // measurement but cannot change the minimum.
    if (i >= geometry.collision_pairs.size() || !data.pair_active(i)) continue;
    const double d = rb::compute_distance(geometry, data, i).min_distance;
    if (std::isfinite(d) && (!best || d < *best)) best = d;
  }
  return best;
}

std::optional<double> KinematicsSolver::evaluate_per_pair_override_violations(const Eigen::VectorXd& q) {
  // Floors that still wait for their pair to clear are kept in the pending map and do not count
  // here.
  if (collision_pair_min_distance_overrides.empty() || !robot_->collision_model ||
      robot_->collision_model->collision_pairs.empty())
    return std::nullopt;
  const rb::GeometryModel& geometry = *robot_->collision_model;
  std::optional<double> worst;
  for (std::size_t i = 0; i < geometry.collision_pairs.size(); ++i) {
    // Pairs the filters rejected are left out. A mask shorter than the pair list, such as the
    // empty one after clearing the constraint, rejects nothing beyond its end.
    if (i < collision_pair_allowed_mask.size() && collision_pair_allowed_mask[i] == 0) continue;
    const rb::CollisionPair& pair = geometry.collision_pairs[i];
    const auto found = collision_pair_min_distance_overrides.find(
        canonical_pair_key(geometry.objects[pair.first].name, geometry.objects[pair.second].name));
    if (found == collision_pair_min_distance_overrides.end()) continue;
    // Every call updates the kinematics and all placements again, so the cost grows with the
    // number of pairs that have a floor. The model is left at q afterwards.
    const std::optional<double> d = evaluate_min_collision_distance_targeted(q, {i});
    if (!d) continue;
    // Negative means too close: a distance of 0.03 against a floor of 0.05 gives -0.02, and 0.06
    // gives 0.01. The smallest value is returned, so a positive result means that each measured
    // pair clears its floor.
    const double violation = *d - found->second;
    if (!worst || violation < *worst) worst = violation;
  }
  return worst;
}

}  // namespace soravel
