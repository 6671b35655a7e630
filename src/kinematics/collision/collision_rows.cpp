// Velocity collision rows: one row per selected pair, the rate of that pair's distance, bounded
// so that the pair stops at its floor or separates back to it. Rows go to the nearest pairs up
// to the row budget, to every pair that must keep one (inside or just above its floor) and,
// with hysteresis, to the pairs of the last call. A call at the configuration of the last one
// answers with the last rows; a robot far from everything skips the scan.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "kinematics/collision/collision_debug_record.hpp"
#include "kinematics/collision/collision_row_scratch.hpp"
#include "model/frame_jacobians.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The share of a pair's fastest parting (every unlocked joint at its velocity limit, each in
// the direction that parts it) that a recovery may ask for.
constexpr double kRecoveryShareOfReach = 0.1;
// A pair this close above its floor keeps its row (and bounds the hysteresis cutoff).
constexpr double kKeepBand = detail::kRowKeepBand;
// A pair that cut a step (its distance would have ended below its floor) keeps a row while it
// stays this close above its floor, whatever the row budget.
constexpr double kCutKeepBand = detail::kRowCutKeepBand;
// How far below its floor a pair may end a step (the floor hold's tolerance).
constexpr double kNamedBelowFloor = 1e-4;

// A row's fastest parting: every unlocked joint at its velocity limit, each in the direction
// that parts the pair; 0 for a row no joint moves (up to rounding).
double parting_reach(const Eigen::Ref<const Eigen::RowVectorXd>& row, const Eigen::VectorXd& velocity_limits,
                     const std::vector<int>& locked) {
  double reach = 0.0;
  for (Eigen::Index j = 0; j < row.size(); ++j) {
    if (std::find(locked.begin(), locked.end(), static_cast<int>(j)) != locked.end()) continue;
    const double limit = j < velocity_limits.size() && velocity_limits[j] > 0.0 ? velocity_limits[j] : kInfinity;
    reach += std::abs(row[j]) * limit;
  }
  return reach >= 1e-9 ? reach : 0.0;
}

// True when some unlocked velocity index moves a joint on the support chain of a or b.
bool pair_movable(const rb::Model& model, const rb::GeometryObject& a, const rb::GeometryObject& b,
                  const std::vector<int>& locked) {
  if (locked.empty()) return true;
  for (const rb::JointIndex start : {a.parent_joint, b.parent_joint}) {
    for (rb::JointIndex j = start; j > 0 && j < model.joints.size(); j = model.parents[j]) {
      const int first = model.joints[j].idx_v;
      for (int k = first; k < first + model.joints[j].nv; ++k)
        if (std::find(locked.begin(), locked.end(), k) == locked.end()) return true;
    }
  }
  return false;
}

// The distance rate of a pair from its witness points. The geometry reports p_b - p_a = d n
// with n from a to b, so the separation direction (p_a - p_b) / |p_a - p_b| turns over once
// the pair penetrates; d's rate is n . (v_b - v_a) on both sides.
Eigen::Vector3d separation_normal(const rb::DistanceResult& result) {
  const Eigen::Vector3d diff = result.nearest_points[0] - result.nearest_points[1];
  const double length = diff.norm();
  if (length > 1e-9 && std::isfinite(length))
    return result.min_distance < 0.0 ? Eigen::Vector3d(-diff / length) : Eigen::Vector3d(diff / length);
  // Touching: the witness points coincide; the reported normal (a to b) still orients the pair.
  if (result.normal.allFinite() && result.normal.norm() > 1e-9)
    return -result.normal.normalized();
  return Eigen::Vector3d::UnitX();
}

}  // namespace

namespace detail {

RobotModel::FrameIndex CollisionRowScratch::resolved_frame(const RobotModel& robot, RobotModel::FrameIndex frame) {
  const std::size_t frames = robot.model.frames.size();
  if (frame >= frames) return robot.get_frame_id(robot.model.frames.at(frame).name);
  if (resolved_frames.size() != frames) {
    resolved_frames.assign(frames, 0);
    resolved.assign(frames, 0);
  }
  if (!resolved[frame]) {
    resolved_frames[frame] = robot.get_frame_id(robot.model.frames[frame].name);
    resolved[frame] = 1;
  }
  return resolved_frames[frame];
}

const Eigen::MatrixXd& CollisionRowScratch::frame_jacobian(const RobotModel& robot, RobotModel::FrameIndex id) {
  for (std::size_t k = 0; k < jacobian_count; ++k)
    if (jacobian_frames[k] == id) return jacobians[k];
  const std::size_t k = jacobian_count;
  if (jacobians.size() <= k) {
    jacobians.resize(k + 1);
    jacobian_frames.resize(k + 1);
  }
  frame_jacobian_at(robot, id, ReferenceFrame::LOCAL_WORLD_ALIGNED, jacobians[k]);
  jacobian_frames[k] = id;
  ++jacobian_count;
  return jacobians[k];
}

}  // namespace detail

std::optional<CollisionConstraintRows> KinematicsSolver::compute_collision_constraint() {
  return compute_collision_constraint(std::max(1e-6, dt_));
}

std::optional<LinearizedCollisionConstraint> KinematicsSolver::linearize_collision_velocity_constraint(
    double row_dt) {
  std::optional<CollisionConstraintRows> rows = compute_collision_constraint(row_dt);
  if (!rows) return std::nullopt;
  LinearizedCollisionConstraint out;
  out.C = std::move(rows->C);
  out.lower = std::move(rows->lower);
  out.upper = std::move(rows->upper);
  out.row_dt = row_dt;
  out.closest_distance = rows->closest_distance;
  out.object_a = std::move(rows->object_a);
  out.object_b = std::move(rows->object_b);
  out.point_a_world = rows->point_a_world;
  out.point_b_world = rows->point_b_world;
  return out;
}

std::optional<CollisionConstraintRows> KinematicsSolver::compute_collision_constraint(double row_dt) {
  if (!(row_dt > 0.0) || !std::isfinite(row_dt))
    throw std::invalid_argument("collision constraint row_dt must be finite and positive");
  const bool configured = collision_configured();
  const rb::Model& model = robot_->model;
  const Eigen::Index nv = model.nv;
  const Eigen::VectorXd& q = robot_->get_current_configuration();
  const std::vector<int>& locked = collision_locked_indices();

  const bool predictive = acceleration_limits_enabled && position_step_depth > 0 &&
                          previous_joint_velocities.size() == nv && acceleration_limits.size() == nv &&
                          previous_joint_velocities.allFinite() && acceleration_limits.allFinite() &&
                          nv > 0 && previous_joint_velocities.cwiseAbs().maxCoeff() > constraint_tolerance;

  // Reuse: the same configuration, time step, locked joints and collision configuration. Only
  // the very same configuration: the bounds hold the distance they were built at, so rows
  // reused a millimetre away would let the pair cross its floor by that much.
  if (configured && collision_pair_cache_enabled && !predictive && last_collision_rows &&
      last_collision_rows_dt == row_dt && last_collision_rows_configuration.size() == q.size() &&
      last_collision_rows_revision == collision_configuration_revision &&
      std::isfinite(last_collision_min_distance) && !collision_budget_exhausted &&
      locked == collision_rows_locked_indices &&
      collision_pair_cache_steps_since_full_scan < collision_pair_cache_full_refresh_interval &&
      (q.array() == last_collision_rows_configuration.array()).all() &&
      last_collision_min_distance > 0.00499) {
    ++collision_pair_cache_steps_since_full_scan;
    collision_pairs_considered = 0;
    collision_exact_distance_queries = 0;
    collision_bound_culled_pairs = 0;
    collision_sphere_culled_pairs = 0;
    return last_collision_rows;
  }

  collision_bound_culled_pairs = 0;
  collision_sphere_culled_pairs = 0;
  collision_pairs_considered = 0;
  collision_exact_distance_queries = 0;
  collision_budget_exhausted = false;
  last_collision_min_floor_margin = kInfinity;
  last_collision_debug.reset();
  last_collision_debug_list.clear();
  collision_capped_pairs.clear();
  if (!robot_->has_collision_geometry()) return std::nullopt;
  const CollisionConstraintConfig* config = configured ? &*collision_config : nullptr;
  const bool gating = config && config->proximity_gated_activation_enabled && config->activation_margin > 0.0;

  // Gated skip: nothing was near the last time and the robot has hardly moved since.
  if (configured && gating && collision_pair_cache_enabled && !predictive && collision_pair_cache_valid &&
      !collision_budget_exhausted && last_collision_rows_configuration.size() == q.size() &&
      (q - last_collision_rows_configuration).squaredNorm() <= 0.01 &&
      std::isfinite(last_collision_min_distance) &&
      config->activation_margin + config->min_distance < last_collision_min_distance &&
      collision_pair_cache_steps_since_full_scan < collision_pair_cache_full_refresh_interval) {
    ++collision_pair_cache_steps_since_full_scan;
    return std::nullopt;
  }

  const rb::GeometryModel& geometry = *robot_->collision_model;
  rb::GeometryData& geometry_data = *robot_->collision_data;
  rb::update_geometry_placements(model, robot_->data, geometry, geometry_data);
  const std::size_t pair_count = geometry.collision_pairs.size();

  const CollisionPairScan scan = scan_collision_pairs(row_dt, predictive);
  last_collision_scan_configuration = q;

  // The scan's exact answers; every other pair's stored result may be old or a bound.
  std::vector<char> exact(pair_count, 0);
  for (const auto& entry : scan.evaluated) exact[entry.second] = 1;
  if (scan.closest && *scan.closest < pair_count) exact[*scan.closest] = 1;
  const auto exact_result = [&](std::uint64_t i) -> const rb::DistanceResult& {
    if (!exact[i]) {
      ++collision_exact_distance_queries;
      rb::compute_distance(geometry, geometry_data, i);
      exact[i] = 1;
    }
    return geometry_data.distance_results[i];
  };
  const auto movable = [&](std::uint64_t i) {
    const rb::CollisionPair& pair = geometry.collision_pairs[i];
    return pair_movable(model, geometry.objects[pair.first], geometry.objects[pair.second], locked);
  };

  std::vector<std::uint64_t> selected_pairs;
  if (configured) {
    std::vector<std::pair<double, std::uint64_t>> L = scan.evaluated;
    std::sort(L.begin(), L.end());
    std::vector<std::pair<double, std::uint64_t>> L2;
    L2.reserve(L.size());
    for (const auto& entry : L)
      if (movable(entry.second)) L2.push_back(entry);

    std::unordered_set<std::uint64_t> must_keep;
    std::size_t cut_kept = 0;
    const bool command_floors = !acceleration_limits_enabled && position_step_depth > 0;
    for (const auto& [d, i] : L2) {
      const double effective = resolve_collision_recovery_distances(i, d).second;
      const bool near_floor = d <= effective + kKeepBand;
      bool keep;
      if (command_floors && i < position_step_collision_command_floors.size() &&
          std::isfinite(position_step_collision_command_floors[i]))
        keep = near_floor;
      else if (gating)
        keep = non_worsening_collision_floor_enabled && near_floor;
      else
        keep = d < effective || (non_worsening_collision_floor_enabled && near_floor);
      if (!keep && d <= effective + kCutKeepBand &&
          std::find(collision_floor_keep_pairs.begin(), collision_floor_keep_pairs.end(), i) !=
              collision_floor_keep_pairs.end()) {
        keep = true;
        ++cut_kept;  // on top of the row budget, not out of it
      }
      if (keep) must_keep.insert(i);
    }
    // Pairs that cut a step and moved away (or left the scan's list) give up their claim.
    collision_floor_keep_pairs.erase(
        std::remove_if(collision_floor_keep_pairs.begin(), collision_floor_keep_pairs.end(),
                       [&](std::uint64_t i) { return !must_keep.count(i); }),
        collision_floor_keep_pairs.end());

    const std::size_t max_rows = static_cast<std::size_t>(std::max(1, config->max_constraints));
    const std::size_t k = std::min(max_rows, L2.size());
    const double cutoff = L2.empty() ? kInfinity : L2[k - 1].first + kKeepBand;
    std::vector<std::uint64_t> chosen;
    std::unordered_set<std::uint64_t> in_set;
    for (std::size_t r = 0; r < k; ++r) {
      chosen.push_back(L2[r].second);
      in_set.insert(L2[r].second);
    }
    for (const std::uint64_t p : collision_row_pair_indices) {
      if (chosen.size() >= max_rows) break;
      if (p >= pair_count || in_set.count(p) || !movable(p) || !geometry_data.pair_active(p)) continue;
      if (collision_pair_allowed_mask.size() >= p + 1 && collision_pair_allowed_mask[p] == 0) continue;
      const double d = geometry_data.distance_results[p].min_distance;
      if (!std::isfinite(d) || !(d <= cutoff)) continue;
      chosen.push_back(p);
      in_set.insert(p);
    }
    for (const auto& [d, i] : L2) {
      if (must_keep.count(i) && !in_set.count(i)) {
        chosen.push_back(i);
        in_set.insert(i);
      }
    }

    // Hysteresis pairs were not queried by this scan: their rows need exact results too.
    std::vector<std::pair<double, std::uint64_t>> R;
    R.reserve(chosen.size());
    for (const std::uint64_t i : chosen) R.emplace_back(exact_result(i).min_distance, i);
    std::sort(R.begin(), R.end());
    const std::size_t cap = std::max(must_keep.size(), max_rows + cut_kept);
    if (R.size() > cap) {
      std::vector<std::pair<double, std::uint64_t>> kept;
      for (const auto& entry : R)
        if (must_keep.count(entry.second)) kept.push_back(entry);
      for (const auto& entry : R) {
        if (kept.size() >= cap) break;
        if (!must_keep.count(entry.second)) kept.push_back(entry);
      }
      std::sort(kept.begin(), kept.end());
      R = std::move(kept);
    }
    if (gating) {
      const double reach = config->activation_margin + config->min_distance;
      R.erase(std::remove_if(R.begin(), R.end(),
                             [&](const std::pair<double, std::uint64_t>& entry) {
                               return !must_keep.count(entry.second) && entry.first > reach;
                             }),
              R.end());
    }
    collision_row_pair_indices.clear();
    for (const auto& entry : R) {
      collision_row_pair_indices.push_back(entry.second);
      selected_pairs.push_back(entry.second);
    }
  }

  update_collision_candidates(scan);
  for (auto it = collision_stuck_counts.begin(); it != collision_stuck_counts.end();) {
    if (std::find(collision_row_pair_indices.begin(), collision_row_pair_indices.end(), it->first) ==
        collision_row_pair_indices.end())
      it = collision_stuck_counts.erase(it);
    else
      ++it;
  }
  for (auto it = collision_stuck_last_distance.begin(); it != collision_stuck_last_distance.end();) {
    if (std::find(collision_row_pair_indices.begin(), collision_row_pair_indices.end(), it->first) ==
        collision_row_pair_indices.end())
      it = collision_stuck_last_distance.erase(it);
    else
      ++it;
  }

  const auto debug_record = [&](std::uint64_t i) {
    return detail::collision_debug_record(geometry, static_cast<std::size_t>(i), exact_result(i));
  };
  if (scan.closest && *scan.closest < pair_count) last_collision_debug = debug_record(*scan.closest);

  if (!configured || selected_pairs.empty()) return std::nullopt;

  CollisionConstraintRows rows;
  const Eigen::Index n = static_cast<Eigen::Index>(selected_pairs.size());
  const Eigen::VectorXd velocity_limits = robot_->get_velocity_limits();
  rows.C.resize(n, nv);
  rows.lower.resize(n);
  rows.upper.resize(n);
  last_collision_debug_list.reserve(selected_pairs.size());
  if (!collision_row_scratch) collision_row_scratch = std::make_shared<detail::CollisionRowScratch>();
  detail::CollisionRowScratch& scratch = *collision_row_scratch;
  scratch.jacobian_count = 0;
  // The world velocity Jacobian of a point given in a frame's coordinates, as
  // RobotModel::get_point_jacobian works it out by the frame's name, into kept storage.
  const auto point_jacobian = [&](rb::FrameIndex frame, const Eigen::Vector3d& local, Eigen::MatrixXd& P) {
    const rb::FrameIndex id = scratch.resolved_frame(*robot_, frame);
    const Eigen::MatrixXd& J = scratch.frame_jacobian(*robot_, id);
    // The frame Jacobian refreshed the frame's placement from its parent joint.
    const Eigen::Vector3d arm = robot_->data.oMf[id].rotation() * local;
    P = J.topRows<3>() - rb::skew(arm) * J.bottomRows<3>();
  };
  for (Eigen::Index r = 0; r < n; ++r) {
    const std::uint64_t i = selected_pairs[static_cast<std::size_t>(r)];
    const rb::DistanceResult& result = exact_result(i);
    const rb::CollisionPair& pair = geometry.collision_pairs[i];
    const rb::GeometryObject& a = geometry.objects[pair.first];
    const rb::GeometryObject& b = geometry.objects[pair.second];
    const double d = result.min_distance;
    const Eigen::Vector3d normal = separation_normal(result);
    const rb::SE3& Fa = robot_->data.oMf[a.parent_frame];
    const rb::SE3& Fb = robot_->data.oMf[b.parent_frame];
    const Eigen::Vector3d local_a = Fa.rotation().transpose() * (result.nearest_points[0] - Fa.translation());
    const Eigen::Vector3d local_b = Fb.rotation().transpose() * (result.nearest_points[1] - Fb.translation());
    point_jacobian(a.parent_frame, local_a, scratch.point_a);
    point_jacobian(b.parent_frame, local_b, scratch.point_b);
    const Eigen::MatrixXd& Ja = scratch.point_a;
    const Eigen::MatrixXd& Jb = scratch.point_b;
    rows.C.row(r) = normal.transpose() * (Ja - Jb);
    double margin = kInfinity;
    auto [lower, upper] = compute_collision_row_bounds(i, d, row_dt, &margin);
    if (lower > 0.0) {
      // A pair inside its floor is asked to part no faster than a tenth of what its joints can
      // give within their velocity limits: a demand beyond that has no answer (two geometries
      // overlapping about one joint's axis part at no speed at all), and the least-violating
      // answer drives every joint the row touches at full speed.
      const double reach = parting_reach(rows.C.row(r), velocity_limits, locked);
      if (kRecoveryShareOfReach * reach < lower) {
        lower = kRecoveryShareOfReach * reach;
        collision_capped_pairs.push_back(i);
      }
    }
    rows.lower[r] = apply_collision_braking_bound(lower, margin, rows.C.row(r), locked, row_dt);
    rows.upper[r] = upper;
    if (std::isfinite(margin)) last_collision_min_floor_margin = std::min(last_collision_min_floor_margin, margin);
    last_collision_debug_list.push_back(debug_record(i));
    if (r == 0) {
      const CollisionDebugInfo& info = last_collision_debug_list.back();
      rows.closest_distance = info.distance;
      rows.object_a = info.object_a;
      rows.object_b = info.object_b;
      rows.point_a_world = info.point_a_world;
      rows.point_b_world = info.point_b_world;
    }
  }

  last_collision_rows = rows;
  last_collision_rows_dt = row_dt;
  last_collision_rows_configuration = q;
  last_collision_rows_revision = collision_configuration_revision;
  collision_rows_locked_indices = locked;
  return rows;
}

std::string KinematicsSolver::collision_floor_note(bool failed) {
  if (!collision_configured() || !robot_->collision_model) return {};
  const rb::GeometryModel& geometry = *robot_->collision_model;
  std::string note;
  int named = 0;
  for (std::size_t r = 0; r < last_collision_debug_list.size() && r < collision_row_pair_indices.size(); ++r) {
    const std::uint64_t i = collision_row_pair_indices[r];
    if (i >= geometry.collision_pairs.size()) continue;
    const bool capped =
        std::find(collision_capped_pairs.begin(), collision_capped_pairs.end(), i) != collision_capped_pairs.end();
    const CollisionDebugInfo& info = last_collision_debug_list[r];
    const double floor = post_step_pair_floor(i, std::nullopt).second;
    if (!(info.distance < floor)) continue;
    // A success names a pair its rows are recovering: one whose demand was cut, or one that
    // lies further below its floor than a step may end.
    if (!failed && !capped && !(info.distance < floor - kNamedBelowFloor)) continue;
    if (++named > 3) {
      note += "; and more";
      break;
    }
    // The distance is the one the rows were built at: where the solve started.
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, " was at %.4g m where the solve started, below its floor %.4g m",
                  info.distance, floor);
    if (!note.empty()) note += "; ";
    note += "collision pair '" + info.object_a + "' / '" + info.object_b + "'" + numbers;
    if (capped) {
      const bool parted = last_collision_rows && static_cast<Eigen::Index>(r) < last_collision_rows->C.rows() &&
                          parting_reach(last_collision_rows->C.row(static_cast<Eigen::Index>(r)),
                                        robot_->get_velocity_limits(), collision_rows_locked_indices) > 0.0;
      note += parted ? ", and is asked to part no faster than a tenth of what its joints can give"
                     : ", and no joint parts it";
    }
  }
  return note;
}

}  // namespace soravel
