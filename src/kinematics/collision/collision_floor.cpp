// The collision floor at the end of a velocity step. The rows bound each row pair's distance
// rate, but a row is linear in the step and the rows are capped in number: a pair's distance
// curves over a step (and a mesh pair's nearest triangles change), and a pair without a row may
// approach unchecked. So the pairs that can reach their floor are measured where the step lands;
// when one would end more than 1e-4 below it, the step is scaled back until none does, and the
// pair keeps a row in the next cycles while it stays near its floor.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kinematics/collision/collision_row_scratch.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/rigid_body/configuration.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace {

// How far below its floor a pair may end a step (the rows' own margin is 1e-4 above it).
constexpr double kFloorTolerance = 1e-4;
// Noise of the exact distance query: a pair that did not move may measure this much closer.
constexpr double kQueryNoise = 1e-9;
// Halvings of the step scale: the kept step is within 1/256 of the largest that holds.
constexpr int kBisections = 8;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Upper bound of how far any point of a geometry with the given reach can move when its joint
// goes from (R0, t0) to (R, t): the chord of the turn times the reach, plus the translation.
double motion_bound(const rb::SE3& from, const rb::SE3& to, double reach) {
  const double c =
      std::clamp(((from.rotation().transpose() * to.rotation()).trace() - 1.0) * 0.5, -1.0, 1.0);
  return std::sqrt(std::max(0.0, 2.0 * (1.0 - c))) * reach + (to.translation() - from.translation()).norm();
}

}  // namespace

double KinematicsSolver::hold_collision_floor(const Eigen::VectorXd& q, double step,
                                              Eigen::Ref<Eigen::VectorXd> v,
                                              VelocitySolverResult& result) {
  // Position steps measure and accept their own steps.
  if (!collision_configured() || position_step_depth > 0 || !robot_->has_collision_geometry())
    return 1.0;
  const rb::Model& model = robot_->model;
  if (v.size() != model.nv || q.size() != model.nq || !(step > 0.0) || !std::isfinite(step) ||
      !v.allFinite() || !q.allFinite())
    return 1.0;
  const rb::GeometryModel& geometry = *robot_->collision_model;
  const rb::GeometryData& now = *robot_->collision_data;
  const rb::Data& data = robot_->data;
  const std::size_t n = geometry.collision_pairs.size();
  if (n == 0 || now.distance_results.size() != n || now.distance_requests.size() != n) return 1.0;
  if (!collision_floor_kinematics || !collision_floor_geometry ||
      collision_floor_geometry_revision != robot_->collision_geometry_revision ||
      collision_floor_geometry->distance_results.size() != n) {
    collision_floor_kinematics.emplace(model);
    collision_floor_geometry.emplace(now);
    collision_floor_geometry_revision = robot_->collision_geometry_revision;
  }
  rb::Data& work = *collision_floor_kinematics;
  rb::GeometryData& end = *collision_floor_geometry;
  end.active_collision_pairs = now.active_collision_pairs;
  end.distance_requests = now.distance_requests;
  collision_floor_exact.assign(n, 0);
  collision_floor_configuration.resize(0);

  const auto admitted = [&](std::size_t i) {
    return now.pair_active(i) &&
           (collision_pair_allowed_mask.size() <= i || collision_pair_allowed_mask[i] != 0);
  };
  // The pairs the scan left near (rows, candidates and the pairs that cut earlier steps) are
  // measured at the step's end; every other pair lay beyond the candidate distance at the scan
  // and is measured only when its geometries may move far enough to reach its floor.
  std::vector<unsigned char> near(n, 0);
  for (const std::vector<std::uint64_t>* list :
       {&collision_row_pair_indices, &collision_candidate_pair_indices, &collision_floor_keep_pairs})
    for (const std::uint64_t i : *list)
      if (i < n) near[i] = 1;
  const double scanned_beyond =
      collision_config->min_distance + collision_pair_cache_candidate_distance_margin;
  const bool reach_known = sphere_broadphase.entries.size() == geometry.objects.size();
  const bool scan_current = last_collision_scan_configuration.size() == q.size() &&
                            (last_collision_scan_configuration.array() == q.array()).all();
  // Where the scan left a pair unmeasured, the lower bound it proved instead (NaN elsewhere).
  std::vector<double> bounded_at_scan;
  if (scan_current && collision_row_scratch && !collision_row_scratch->bounded_pairs.empty()) {
    const detail::CollisionRowScratch& scratch = *collision_row_scratch;
    bounded_at_scan.assign(n, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t k = 0; k < scratch.bounded_pairs.size(); ++k)
      if (scratch.bounded_pairs[k] < n) bounded_at_scan[scratch.bounded_pairs[k]] = scratch.bounded_distances[k];
  }

  const auto joints_known = [&](const rb::GeometryObject& a, const rb::GeometryObject& b) {
    return a.parent_joint < data.oMi.size() && b.parent_joint < data.oMi.size();
  };
  // Sphere gap first (the full bound is never below it), then the box separation.
  const auto broadphase_bound = [&](const rb::CollisionPair& pair, const rb::SE3& Ma, const rb::SE3& Mb,
                                    double threshold) {
    const BroadphaseEntry& ea = sphere_broadphase.entries[pair.first];
    const BroadphaseEntry& eb = sphere_broadphase.entries[pair.second];
    const double gap = ((Ma.rotation() * ea.sphere_center + Ma.translation()) -
                        (Mb.rotation() * eb.sphere_center + Mb.translation()))
                           .norm() - ea.sphere_radius - eb.sphere_radius;
    if (gap > threshold) return gap;
    return sphere_broadphase.compute_pair_lower_bound(pair.first, pair.second, Ma.translation(),
                                                      Ma.rotation(), Mb.translation(), Mb.rotation());
  };

  // No floor lies above the largest required distance (non-worsening floors only lower it).
  double highest_floor = collision_config->min_distance;
  for (const auto& entry : collision_pair_min_distance_overrides)
    highest_floor = std::max(highest_floor, entry.second);

  std::vector<std::uint64_t> checked;
  std::vector<double> floors, before, moved_by;
  std::uint64_t queries = 0;
  Eigen::VectorXd q_end;
  // True when every checked pair holds its floor with the step scaled by s.
  const auto holds = [&](double s, bool choose) {
    // The very step a caller integrating v over `step` takes, so that the next scan at that
    // configuration can reuse these distances.
    q_end = rb::integrate(model, q, v * (s * step));
    rb::forward_kinematics(model, work, q_end);
    rb::update_geometry_placements(model, static_cast<const rb::Data&>(work), geometry, end);
    if (choose) {
      // How far each geometry can move over the step, once for all of its pairs.
      if (reach_known && scan_current) {
        moved_by.assign(geometry.objects.size(), kInfinity);
        for (std::size_t g = 0; g < geometry.objects.size(); ++g) {
          const rb::JointIndex joint = geometry.objects[g].parent_joint;
          if (joint < data.oMi.size())
            moved_by[g] = motion_bound(data.oMi[joint], work.oMi[joint], sphere_broadphase.entries[g].reach);
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (!admitted(i)) continue;
        const rb::CollisionPair& pair = geometry.collision_pairs[i];
        // A near pair measured at this cycle's scan holds while its geometries cannot close
        // its gap down to the floor.
        if (near[i] && scan_current && reach_known && joints_known(geometry.objects[pair.first], geometry.objects[pair.second]) &&
            now.distance_results[i].min_distance - moved_by[pair.first] - moved_by[pair.second] >
                highest_floor + kFloorTolerance)
          continue;
        if (!near[i] || !scan_current) {
          const rb::GeometryObject& a = geometry.objects[pair.first];
          const rb::GeometryObject& b = geometry.objects[pair.second];
          const double clear = highest_floor + kFloorTolerance;
          if (reach_known && joints_known(a, b)) {
            // Beyond the candidate distance at this cycle's scan (or the bound the scan proved
            // for a pair it left unmeasured): safe while its geometries cannot close the gap
            // down to the floor; else safe when the broadphase keeps it clear where the step
            // ends.
            const double beyond =
                bounded_at_scan.empty() || std::isnan(bounded_at_scan[i]) ? scanned_beyond : bounded_at_scan[i];
            if (scan_current && !near[i] && beyond - moved_by[pair.first] - moved_by[pair.second] > clear)
              continue;
            if (broadphase_bound(pair, work.oMi[a.parent_joint], work.oMi[b.parent_joint], clear) > clear)
              continue;
          }
        }
        const double floor = post_step_pair_floor(i, std::nullopt).second;
        const double d0 = now.distance_results[i].min_distance;
        checked.push_back(i);
        floors.push_back(floor);
        before.push_back(near[i] && scan_current && std::isfinite(d0) ? d0 : kInfinity);
      }
    }
    bool ok = true;
    for (std::size_t k = 0; k < checked.size(); ++k) {
      const std::uint64_t i = checked[k];
      ++queries;
      const double d = rb::compute_distance(geometry, end, i).min_distance;
      collision_floor_exact[i] = 1;
      if (!std::isfinite(d)) continue;
      // A pair may end at most the tolerance below its floor. One that started deeper than that
      // may not get worse at all: with the tolerance again from where it started, a pair on its
      // floor would sink by the tolerance every cycle.
      const double allowed = before[k] >= floors[k] - kFloorTolerance ? floors[k] - kFloorTolerance
                                                                      : before[k] - kQueryNoise;
      if (d < allowed) {
        ok = false;
        if (std::find(collision_floor_keep_pairs.begin(), collision_floor_keep_pairs.end(), i) ==
            collision_floor_keep_pairs.end())
          collision_floor_keep_pairs.push_back(i);
      }
    }
    return ok;
  };

  double scale = 1.0;
  if (!holds(1.0, true)) {
    double lo = 0.0, hi = 1.0;
    for (int k = 0; k < kBisections; ++k) {
      const double mid = 0.5 * (lo + hi);
      (holds(mid, false) ? lo : hi) = mid;
    }
    scale = lo;
    v *= scale;
    // The workspace holds the last trial; the kept step's end is measured again below.
    std::fill(collision_floor_exact.begin(), collision_floor_exact.end(), 0);
    if (scale > 0.0) holds(scale, false);
  }
  if (scale > 0.0) collision_floor_configuration = q_end;
  result.collision_exact_distance_queries += queries;
  return scale;
}

}  // namespace soravel
