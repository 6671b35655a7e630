// The pair scan of a collision row computation. Exact distance queries are the cost of the
// collision constraint, so the scan skips every pair that a conservative bound keeps far
// enough away: the pair's last measurement moved by its frames' motion since (between full
// scans) or the sphere broadphase. While the robot moves under acceleration limits a skip must
// also hold over the braking horizon. A velocity solve's scan measures a near pair only when no
// proven bound keeps it beyond the distances its rows read.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

#include "kinematics/collision/collision_row_scratch.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/rigid_body/configuration.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Longest braking horizon checked sample by sample; a longer one refuses every skip instead of
// running forward kinematics that many times inside one solve.
constexpr int kMaxBrakingSamples = 200;
// Slack far above the exact query's 5e-10 m search tolerance and the rounding of the placements.
constexpr double kWitnessSlack = 1e-6;

double cached_distance_key(const std::vector<double>& distances, std::uint64_t i) {
  const double d = i < distances.size() ? distances[i] : kInfinity;
  return std::isnan(d) ? kInfinity : d;  // keeps the sort's ordering strict
}

}  // namespace

bool KinematicsSolver::collision_pair_less(std::uint64_t i, std::uint64_t j) const {
  const bool ci = i < collision_pair_cached.size() && collision_pair_cached[i] != 0;
  const bool cj = j < collision_pair_cached.size() && collision_pair_cached[j] != 0;
  if (ci != cj) return ci;
  const double di = cached_distance_key(collision_pair_cached_distance, i);
  const double dj = cached_distance_key(collision_pair_cached_distance, j);
  if (di != dj) return di < dj;
  return i < j;
}

KinematicsSolver::CollisionPairScan KinematicsSolver::scan_collision_pairs(double dt,
                                                                           bool predictive) {
  CollisionPairScan out;
  if (!robot_->has_collision_geometry()) return out;
  const bool configured = collision_configured();
  const rb::GeometryModel& geometry = *robot_->collision_model;
  rb::GeometryData& geometry_data = *robot_->collision_data;
  const rb::Model& model = robot_->model;
  const rb::Data& data = robot_->data;
  const std::size_t n = geometry.collision_pairs.size();
  const double keep_distance =
      configured ? collision_config->min_distance + collision_pair_cache_candidate_distance_margin
                 : kInfinity;
  const double threshold = configured ? keep_distance + sphere_broadphase.margin : kInfinity;
  const bool broadphase_ready = sphere_broadphase_enabled_ && !sphere_broadphase.entries.empty();
  const std::vector<BroadphaseEntry>& entries = sphere_broadphase.entries;
  const auto has_entries = [&](const rb::CollisionPair& pair) {
    return pair.first < entries.size() && pair.second < entries.size();
  };
  // The bound of a pair against `threshold`: most far pairs are settled by the sphere gap
  // alone (the full bound is never below it), the others pay for the box separation.
  const auto gap_between = [&](const rb::CollisionPair& pair, const Eigen::Vector3d& ca,
                               const Eigen::Vector3d& cb) {
    return (ca - cb).norm() - entries[pair.first].sphere_radius - entries[pair.second].sphere_radius;
  };
  const auto sphere_gap = [&](const rb::CollisionPair& pair, const rb::SE3& Ma, const rb::SE3& Mb) {
    return gap_between(pair, Ma.rotation() * entries[pair.first].sphere_center + Ma.translation(),
                       Mb.rotation() * entries[pair.second].sphere_center + Mb.translation());
  };
  const auto pair_bound = [&](const rb::CollisionPair& pair, const rb::SE3& Ma, const rb::SE3& Mb) {
    const double gap = sphere_gap(pair, Ma, Mb);
    if (gap > threshold) return gap;
    return sphere_broadphase.compute_pair_lower_bound(pair.first, pair.second, Ma.translation(),
                                                      Ma.rotation(), Mb.translation(), Mb.rotation());
  };
  // The same bound at the current placements, its box part worked out once a scan (the
  // candidates' pass and the measuring pass below ask for the same pairs).
  if (!collision_row_scratch) collision_row_scratch = std::make_shared<detail::CollisionRowScratch>();
  detail::CollisionRowScratch& scratch = *collision_row_scratch;
  const std::uint64_t stamp = scratch.scan_stamp(n);
  // The sphere centres at the current placements, once per object rather than once per pair.
  std::vector<Eigen::Vector3d>& centers = scratch.sphere_centers;
  if (broadphase_ready) {
    centers.resize(std::min(geometry.objects.size(), entries.size()));
    for (std::size_t g = 0; g < centers.size(); ++g) {
      const std::size_t joint = geometry.objects[g].parent_joint;
      if (joint >= data.oMi.size()) continue;  // its pairs take no current bound
      const rb::SE3& M = data.oMi[joint];
      centers[g] = M.rotation() * entries[g].sphere_center + M.translation();
    }
  }
  const auto current_bound = [&](std::uint64_t i, const rb::CollisionPair& pair, const rb::SE3& Ma,
                                 const rb::SE3& Mb) {
    const double gap = gap_between(pair, centers[pair.first], centers[pair.second]);
    if (gap > threshold) return gap;
    if (scratch.box_bound_stamps[i] != stamp) {
      scratch.box_bounds[i] = sphere_broadphase.compute_pair_lower_bound(
          pair.first, pair.second, Ma.translation(), Ma.rotation(), Mb.translation(), Mb.rotation());
      scratch.box_bound_stamps[i] = stamp;
    }
    return scratch.box_bounds[i];
  };

  // Joint placements along the braking motion: every joint slows at its acceleration limit.
  std::vector<std::vector<rb::SE3>> samples;
  bool samples_usable = false;
  if (predictive && broadphase_ready) {
    const Eigen::Index nv = model.nv;
    samples_usable = previous_joint_velocities.size() == nv && acceleration_limits.size() == nv;
    Eigen::VectorXd v = previous_joint_velocities;
    Eigen::VectorXd dv(nv);
    int horizon = 0;
    for (Eigen::Index j = 0; j < nv && samples_usable; ++j) {
      const double a = acceleration_limits[j];
      dv[j] = a * dt * 0.01 + a * dt;
      if (dv[j] > constraint_tolerance) {
        const double steps = std::ceil(std::abs(v[j]) / dv[j] - 1e-12);
        if (!(steps <= kMaxBrakingSamples)) samples_usable = false;
        else horizon = std::max(horizon, static_cast<int>(steps));
      } else if (std::abs(v[j]) > constraint_tolerance) {
        samples_usable = false;  // this joint cannot be stopped: no skip is safe
      }
    }
    if (samples_usable && horizon > 0) {
      Eigen::VectorXd q = robot_->get_current_configuration();
      rb::Data work(model);
      samples.reserve(static_cast<std::size_t>(horizon));
      for (int k = 0; k < horizon; ++k) {
        for (Eigen::Index j = 0; j < nv; ++j)
          v[j] = std::abs(v[j]) <= dv[j] ? 0.0 : v[j] - std::copysign(dv[j], v[j]);
        q = rb::integrate(model, q, v * dt);
        rb::forward_kinematics(model, work, q);
        samples.push_back(work.oMi);
      }
    }
  }
  // Asked for nearly every pair: kept inline, so that a scan that is not predictive pays nothing.
  const auto skip_permitted = [&](const rb::GeometryObject& a, rb::GeomIndex ga,
                                  const rb::GeometryObject& b, rb::GeomIndex gb) __attribute__((always_inline)) {
    if (!predictive) return true;
    if (!samples_usable || !broadphase_ready) return false;
    if (!has_entries(rb::CollisionPair(ga, gb))) return false;
    for (const std::vector<rb::SE3>& sample : samples) {
      if (a.parent_joint >= sample.size() || b.parent_joint >= sample.size()) return false;
      const double bound = pair_bound(rb::CollisionPair(ga, gb), sample[a.parent_joint], sample[b.parent_joint]);
      if (!std::isfinite(bound) || !(bound > threshold)) return false;
    }
    return true;
  };

  const bool cache_sized = collision_pair_cached.size() == n &&
                           collision_pair_cached_distance.size() == n &&
                           collision_pair_cached_frame_distance.size() == n &&
                           collision_pair_cached_relative_rotation.size() == n;
  // A velocity solve's rows read exact distances only of the nearest pairs (up to the row budget,
  // plus the hysteresis band) and of the pairs near their floors: a pair a proven lower bound
  // keeps beyond all of those is left unmeasured. Kept to the plain set-up, where the rows'
  // choice reads nothing else of a pair (no latched or non-worsening floors, no locked joints,
  // no time budget, no braking horizon).
  const bool defer = configured && !predictive && position_step_depth == 0 && cache_sized &&
                     collision_refinement_time_budget_us <= 0 &&
                     pending_collision_pair_min_distance_overrides.empty() &&
                     !non_worsening_collision_floor_enabled && collision_locked_indices().empty();
  // The pairs the last scan left unmeasured come back as candidates of a scan that defers, as
  // they would have while within the candidate distance.
  std::vector<std::uint64_t> bounded;
  if (defer) bounded.swap(scratch.bounded_pairs);
  scratch.bounded_pairs.clear();
  scratch.bounded_distances.clear();

  // Candidates: every pair on a full scan, else the cache's candidates and the last row pairs.
  bool full = !(collision_pair_cache_enabled && configured && collision_pair_cache_valid &&
                collision_pair_cache_steps_since_full_scan <
                    collision_pair_cache_full_refresh_interval);
  std::vector<std::uint64_t> candidates;
  if (!full) {
    std::vector<char> taken(n, 0);
    for (const std::vector<std::uint64_t>* list :
         {&collision_candidate_pair_indices, &collision_row_pair_indices, &bounded}) {
      for (std::uint64_t i : *list) {
        if (i < n && !taken[i]) {
          taken[i] = 1;
          candidates.push_back(i);
        }
      }
    }
    // A pair left out of the candidates was far at the last full scan, but a long step can bring
    // it close before the next one: it comes back unless its cached distance less its frames'
    // motion since, or the sphere broadphase, still keeps it clear.
    const bool sized = collision_pair_cached.size() == n && collision_pair_cached_distance.size() == n &&
                       collision_pair_cached_frame_distance.size() == n &&
                       collision_pair_cached_relative_rotation.size() == n;
    const std::size_t listed = candidates.size();
    for (std::uint64_t i = 0; i < n && listed > 0; ++i) {
      // Pairs the scan measures but never admits to the rows cannot bound the step.
      if (taken[i] || (!geometry_data.active_collision_pairs.empty() && !geometry_data.pair_active(i)) ||
          (collision_pair_allowed_mask.size() > i && collision_pair_allowed_mask[i] == 0))
        continue;
      const rb::CollisionPair& pair = geometry.collision_pairs[i];
      const rb::GeometryObject& a = geometry.objects[pair.first];
      const rb::GeometryObject& b = geometry.objects[pair.second];
      bool clear = false;
      if (sized && collision_pair_cached[i]) {
        const rb::SE3& Fa = data.oMf[a.parent_frame];
        const rb::SE3& Fb = data.oMf[b.parent_frame];
        const double c = std::clamp(
            ((collision_pair_cached_relative_rotation[i].transpose() * (Fa.rotation().transpose() * Fb.rotation()))
                 .trace() - 1.0) * 0.5,
            -1.0, 1.0);
        const double bound = collision_pair_cached_distance[i] -
                             std::abs((Fa.translation() - Fb.translation()).norm() -
                                      collision_pair_cached_frame_distance[i]) -
                             std::sqrt(4.5 * std::max(0.0, 1.0 - c)) - 0.005;
        clear = std::isfinite(bound) && bound > keep_distance;
      }
      if (!clear && broadphase_ready && a.parent_joint < data.oMi.size() && b.parent_joint < data.oMi.size() &&
          has_entries(pair)) {
        const double bound = current_bound(i, pair, data.oMi[a.parent_joint], data.oMi[b.parent_joint]);
        clear = std::isfinite(bound) && bound > threshold;
      }
      if (!clear || !skip_permitted(a, pair.first, b, pair.second)) {
        taken[i] = 1;
        candidates.push_back(i);
      }
    }
    const int max_rows = collision_config->max_constraints;
    const bool near_and_settled = std::isfinite(last_collision_min_distance) &&
                                  !collision_budget_exhausted &&
                                  last_collision_min_distance >= 0.00999;
    // Too few candidates to fill the row budget next to a near pair: look at everything.
    if (listed == 0 ||
        (max_rows >= 2 && !collision_row_pair_indices.empty() &&
         listed < static_cast<std::size_t>(max_rows) && !near_and_settled))
      full = true;
  }
  if (full) {
    candidates.resize(n);
    for (std::size_t i = 0; i < n; ++i) candidates[i] = i;
  }
  const bool budgeted = !full && collision_refinement_time_budget_us > 0;
  using Clock = std::chrono::steady_clock;  // monotonic: a wall-clock jump cannot cut a scan
  Clock::time_point start;
  if (budgeted) {
    std::sort(candidates.begin(), candidates.end(),
              [this](std::uint64_t i, std::uint64_t j) { return collision_pair_less(i, j); });
    start = Clock::now();
  }

  // The floor hold of the last velocity solve measured pairs where its step ends; a scan at that
  // very configuration takes those exact distances instead of querying again.
  const bool step_end_measured =
      collision_floor_geometry && collision_floor_exact.size() == n &&
      collision_floor_geometry->distance_results.size() == n &&
      collision_floor_geometry_revision == robot_->collision_geometry_revision &&
      collision_floor_configuration.size() == robot_->model.nq &&
      (collision_floor_configuration.array() == robot_->get_current_configuration().array()).all();
  double closest_distance = kInfinity;
  // Where each pair was last measured, for the bound of a deferred pair.
  if (defer && (scratch.measured_distance.size() != n ||
                scratch.measured_revision != robot_->collision_geometry_revision)) {
    scratch.measured_distance.assign(n, std::numeric_limits<double>::quiet_NaN());
    scratch.measured_rotation.resize(n);
    scratch.measured_translation.resize(n);
    scratch.measured_revision = robot_->collision_geometry_revision;
  }
  const auto joints_placed = [&](const rb::CollisionPair& pair) {
    return broadphase_ready && has_entries(pair) && geometry.objects[pair.first].parent_joint < data.oMi.size() &&
           geometry.objects[pair.second].parent_joint < data.oMi.size();
  };
  // A lower bound of a pair's distance from its last record: no point of either geometry
  // has moved relative to the other by more than the chord of their relative turn times its
  // reach plus the shift of the other's joint origin. -inf without a measurement.
  const auto moved_bound = [&](std::uint64_t i, const rb::CollisionPair& pair) {
    const double d0 = scratch.measured_distance.size() == n ? scratch.measured_distance[i] : kInfinity;
    if (!std::isfinite(d0) || !joints_placed(pair)) return -kInfinity;
    const rb::SE3& Ma = data.oMi[geometry.objects[pair.first].parent_joint];
    const rb::SE3& Mb = data.oMi[geometry.objects[pair.second].parent_joint];
    const Eigen::Matrix3d R = Ma.rotation().transpose() * Mb.rotation();
    const Eigen::Vector3d t = Ma.rotation().transpose() * (Mb.translation() - Ma.translation());
    const Eigen::Matrix3d& R0 = scratch.measured_rotation[i];
    const Eigen::Vector3d& t0 = scratch.measured_translation[i];
    const double c = std::clamp(((R0.transpose() * R).trace() - 1.0) * 0.5, -1.0, 1.0);
    const double chord = std::sqrt(std::max(0.0, 2.0 * (1.0 - c)));
    // b's points seen from a, and a's points seen from b (the shift of a's origin in b's frame).
    const double from_a = chord * entries[pair.second].reach + (t - t0).norm();
    const double from_b = chord * entries[pair.first].reach + (R.transpose() * t - R0.transpose() * t0).norm();
    return d0 - std::min(from_a, from_b) - kWitnessSlack;
  };
  // A lower bound of pair i's distance (or the distance itself) at the current placements.
  const auto note_below = [&](std::uint64_t i, double below) {
    const rb::CollisionPair& pair = geometry.collision_pairs[i];
    if (!defer || !joints_placed(pair)) return;
    const rb::SE3& Ma = data.oMi[geometry.objects[pair.first].parent_joint];
    const rb::SE3& Mb = data.oMi[geometry.objects[pair.second].parent_joint];
    scratch.measured_distance[i] = below;
    scratch.measured_rotation[i] = Ma.rotation().transpose() * Mb.rotation();
    scratch.measured_translation[i] = Ma.rotation().transpose() * (Mb.translation() - Ma.translation());
  };
  // An exact distance taken in: the cache, the closest pair and the scan's answers.
  const auto take = [&](std::uint64_t i, double d) {
    const rb::CollisionPair& pair = geometry.collision_pairs[i];
    const rb::SE3& Fa = data.oMf[geometry.objects[pair.first].parent_frame];
    const rb::SE3& Fb = data.oMf[geometry.objects[pair.second].parent_frame];
    note_below(i, d);
    if (cache_sized) {
      collision_pair_cached[i] = 1;
      collision_pair_cached_distance[i] = d;
      collision_pair_cached_frame_distance[i] = (Fa.translation() - Fb.translation()).norm();
      collision_pair_cached_relative_rotation[i] = Fa.rotation().transpose() * Fb.rotation();
    }
    if (d < closest_distance) {
      closest_distance = d;
      out.closest = i;
    }
    const bool admitted = collision_pair_allowed_mask.size() < i + 1 || collision_pair_allowed_mask[i] != 0;
    if (configured && admitted) out.evaluated.emplace_back(d, i);
  };
  const auto listed_in = [](const std::vector<std::uint64_t>& list, std::uint64_t i) {
    return std::find(list.begin(), list.end(), i) != list.end();
  };
  // The broadphase and mesh hull checks: true when they keep the pair beyond the threshold;
  // box receives the broadphase bound where there is one.
  const auto broad_culled = [&](std::uint64_t i, double& box) {
    const rb::CollisionPair& pair = geometry.collision_pairs[i];
    const rb::GeometryObject& a = geometry.objects[pair.first];
    const rb::GeometryObject& b = geometry.objects[pair.second];
    if (broadphase_ready && configured && a.parent_joint < data.oMi.size() &&
        b.parent_joint < data.oMi.size() && has_entries(pair)) {
      const double bound = current_bound(i, pair, data.oMi[a.parent_joint], data.oMi[b.parent_joint]);
      if (!std::isnan(bound)) box = bound;
      if (std::isfinite(bound) && bound > threshold && skip_permitted(a, pair.first, b, pair.second)) {
        ++collision_sphere_culled_pairs;
        ++collision_bound_culled_pairs;
        return true;
      }
    }
    // A mesh's vertex hull bounds the pair within a millimetre or so at a fraction of the
    // exact query's cost; the broadphase's one box around a whole link is far looser. Where the
    // hulls overlap (a link in a concave one's hull), a search for a triangle within the
    // threshold still settles a far pair for much less than its distance.
    // A pair its last nearest points keep within the threshold cannot have a bound above it.
    if (configured && (a.shape && b.shape) && (a.shape->is_mesh() || b.shape->is_mesh()) &&
        skip_permitted(a, pair.first, b, pair.second) &&
        !(collision_pair_witness_distance(i) < threshold - kWitnessSlack)) {
      const double bound = rb::compute_distance_lower_bound(geometry, geometry_data, i, threshold);
      if (std::isfinite(bound) && bound > threshold) {
        ++collision_bound_culled_pairs;
        return true;
      }
    }
    return false;
  };
  // (lower bound, pair, broadphase checks still to do)
  std::vector<std::tuple<double, std::uint64_t, bool>>& deferred = scratch.deferred;
  deferred.clear();
  for (std::uint64_t i : candidates) {
    if (budgeted) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      if (elapsed >= collision_refinement_time_budget_us) {
        collision_budget_exhausted = true;
        break;
      }
    }
    if (!geometry_data.active_collision_pairs.empty() && !geometry_data.pair_active(i)) continue;
    ++collision_pairs_considered;
    const rb::CollisionPair& pair = geometry.collision_pairs[i];
    const rb::GeometryObject& a = geometry.objects[pair.first];
    const rb::GeometryObject& b = geometry.objects[pair.second];
    const rb::SE3& Fa = data.oMf[a.parent_frame];
    const rb::SE3& Fb = data.oMf[b.parent_frame];
    // Wanted by the cache's bound and by a measured pair only: most pairs of a full scan are
    // settled by the broadphase without them.
    const auto frame_distance = [&]() { return (Fa.translation() - Fb.translation()).norm(); };
    const auto relative_rotation = [&]() -> Eigen::Matrix3d { return Fa.rotation().transpose() * Fb.rotation(); };

    if (!full && cache_sized && collision_pair_cached[i]) {
      // The last measurement, less what the frames' distance and relative turn since allow.
      const double c = std::clamp(
          ((collision_pair_cached_relative_rotation[i].transpose() * relative_rotation()).trace() -
           1.0) * 0.5,
          -1.0, 1.0);
      const double bound = collision_pair_cached_distance[i] -
                           std::abs(frame_distance() - collision_pair_cached_frame_distance[i]) -
                           std::sqrt(4.5 * std::max(0.0, 1.0 - c)) - 0.005;
      if (configured && std::isfinite(bound) && bound > keep_distance &&
          skip_permitted(a, pair.first, b, pair.second)) {
        ++collision_bound_culled_pairs;
        continue;
      }
    }
    const bool reused = step_end_measured && collision_floor_exact[i];
    // The last rows and the pairs that cut a step are read by name: always measured.
    const bool deferrable = defer && !reused && !listed_in(collision_row_pair_indices, i) &&
                            !listed_in(collision_floor_keep_pairs, i);
    // A pair measured before is bounded by its motion since at almost no cost: its broadphase
    // checks wait until that bound falls short.
    if (deferrable) {
      const double moved = moved_bound(i, pair);
      if (std::isfinite(moved)) {
        deferred.emplace_back(moved, i, true);
        continue;
      }
    }
    double box = -kInfinity;
    if (broad_culled(i, box)) continue;
    if (deferrable) {
      deferred.emplace_back(box, i, false);
      continue;
    }
    double d;
    if (reused) {
      geometry_data.distance_results[i] = collision_floor_geometry->distance_results[i];
      d = geometry_data.distance_results[i].min_distance;
    } else {
      ++collision_exact_distance_queries;
      d = rb::compute_distance(geometry, geometry_data, i).min_distance;
    }
    if (!std::isfinite(d)) continue;
    take(i, d);
  }

  if (!deferred.empty()) {
    // The distance beyond which no pair's exact value changes the rows: the row budget's
    // nearest pair plus the hysteresis band, and the floors' keep band. It only falls as more
    // pairs are measured, so a pair found beyond it stays beyond.
    double highest_floor = collision_config->min_distance;
    for (const auto& entry : collision_pair_min_distance_overrides)
      highest_floor = std::max(highest_floor, entry.second);
    const double floor_band = highest_floor + detail::kRowCutKeepBand;
    const std::size_t budget = static_cast<std::size_t>(std::max(1, collision_config->max_constraints));
    std::vector<double>& nearest = scratch.nearest;  // max-heap of the budget's smallest distances
    nearest.clear();
    const auto note = [&](double d) {
      if (nearest.size() < budget) {
        nearest.push_back(d);
        std::push_heap(nearest.begin(), nearest.end());
      } else if (d < nearest.front()) {
        std::pop_heap(nearest.begin(), nearest.end());
        nearest.back() = d;
        std::push_heap(nearest.begin(), nearest.end());
      }
    };
    for (const auto& entry : out.evaluated) note(entry.first);
    const auto reach = [&]() {
      return nearest.size() < budget ? kInfinity : std::max(nearest.front() + detail::kRowKeepBand, floor_band);
    };
    std::sort(deferred.begin(), deferred.end());
    // Left unmeasured: the next scan takes it up again, its heuristic cache no longer current.
    const auto bounded_beyond = [&](std::uint64_t i, double bound) {
      scratch.bounded_pairs.push_back(i);
      scratch.bounded_distances.push_back(bound);
      collision_pair_cached[i] = 0;
    };
    for (const auto& [bound, i, checks_pending] : deferred) {
      // (A thresholded mesh bound this close to the pair's distance costs more than the query.)
      if (bound > reach()) {
        // A bound from the last record stays with that record: restarting it here would add
        // the two motions' bounds, more than the motion from there.
        if (!checks_pending) note_below(i, bound);
        bounded_beyond(i, bound);
        continue;
      }
      if (checks_pending) {
        double box = -kInfinity;
        if (broad_culled(i, box)) continue;
        if (box > reach()) {
          note_below(i, box);
          bounded_beyond(i, box);
          continue;
        }
      }
      ++collision_exact_distance_queries;
      const double d = rb::compute_distance(geometry, geometry_data, i).min_distance;
      if (!std::isfinite(d)) continue;
      take(i, d);
      const bool admitted = collision_pair_allowed_mask.size() < i + 1 || collision_pair_allowed_mask[i] != 0;
      if (admitted) note(d);
    }
  }

  // The exact answers' nearest points, for the next scans' bounds from above (mesh pairs: the
  // only ones with a bound the witness can spare).
  for (const auto& entry : out.evaluated) {
    const rb::CollisionPair& pair = geometry.collision_pairs[entry.second];
    const rb::GeometryObject& a = geometry.objects[pair.first];
    const rb::GeometryObject& b = geometry.objects[pair.second];
    if (a.shape && b.shape && (a.shape->is_mesh() || b.shape->is_mesh())) record_collision_pair_witness(entry.second);
  }
  if (full) {
    collision_pair_cache_valid = true;
    last_collision_scan_was_full = true;
    collision_pair_cache_steps_since_full_scan = 0;
  } else {
    last_collision_scan_was_full = false;
    ++collision_pair_cache_steps_since_full_scan;
  }
  last_collision_min_distance = closest_distance;
  return out;
}

void KinematicsSolver::update_collision_candidates(const CollisionPairScan& scan) {
  collision_candidate_pair_indices.clear();
  if (!collision_configured()) return;
  const std::size_t cap = static_cast<std::size_t>(collision_pair_cache_max_cached_candidates);
  const double keep = collision_config->min_distance + collision_pair_cache_candidate_distance_margin;
  std::vector<std::pair<double, std::uint64_t>> sorted = scan.evaluated;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [d, i] : sorted) {
    if (collision_candidate_pair_indices.size() >= cap || !(d <= keep)) break;
    collision_candidate_pair_indices.push_back(i);
  }
  for (std::uint64_t p : collision_row_pair_indices) {
    if (collision_candidate_pair_indices.size() >= cap) break;
    if (std::find(collision_candidate_pair_indices.begin(), collision_candidate_pair_indices.end(),
                  p) == collision_candidate_pair_indices.end())
      collision_candidate_pair_indices.push_back(p);
  }
}

}  // namespace soravel
