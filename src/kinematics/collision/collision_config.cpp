// Folder collision/: collision avoidance of the velocity solve (configuration, scans, broadphase,
// rows, bounds, post-step evaluation, debug records). It calls the model's geometry queries and
// the shared solver state; it never runs a solve itself.
//
// Collision constraint configuration: switching avoidance on and off, pair filters, per-pair
// minimum distances with their activate-when-clear latch, proximity gating, the candidate pair
// cache, the time budget, the broadphase switch and the tuning presets.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "soravel/detail/refusal.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace {

// Keeps the settings that collision avoidance runs on and makes whatever is derived from them
// follow each change. Configuring turns the name filters into a mask with one entry per collision
// pair, sizes the distance requests and results to match, and drops what earlier scans left
// behind. Per-pair floors are given by link name but are resolved at once to keys of geometry
// pairs, held in one map for floors in force and another for pending ones. The gating and
// multiplier setters may run before the first configure, because they create a disabled
// configuration that it later fills in. The tuning presets work through the same public setters,
// so a later single call overrides its part of a preset.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The configuration a gating or multiplier setter creates before any configure: disabled
// until configure_collision_constraint runs, which keeps its gating flag and multiplier.
detail::CollisionConstraintConfig disabled_collision_config(bool gating) {
  detail::CollisionConstraintConfig c;
  c.enabled = false;
  c.min_distance = 0.05;
  c.upper_bound_distance = 10.0;
  c.bound_margin = 1e-4;
  c.proximity_gated_activation_enabled = gating;
  // The margin stays 0 here although the multiplier is 5; the multiplier setter or
  // configure_collision_constraint computes it once a floor is known.
  c.activation_margin = 0.0;
  c.activation_multiplier = 5.0;
  c.nearest_points_all_pairs = true;
  c.max_constraints = 1;
  return c;
}

// Indices of the geometry objects whose parent frame's name contains link.
std::vector<bool> objects_on_link(const rb::Model& model, const rb::GeometryModel& geometry,
                                  const std::string& link) {
  // One flag per geometry object, indexed as in geometry.objects, so a collision pair's two
  // indices can look themselves up directly.
  std::vector<bool> on(geometry.objects.size(), false);
  for (std::size_t g = 0; g < geometry.objects.size(); ++g) {
    const rb::FrameIndex f = geometry.objects[g].parent_frame;
    // An object whose frame index is out of range counts as no match instead of reading past the
    // frames. The match is by substring, so "arm_1" also selects objects on "arm_10".
    on[g] = f < model.frames.size() && model.frames[f].name.find(link) != std::string::npos;
  }
  return on;
}

// The collision pairs with one object on link_a and the other on link_b.
std::vector<rb::CollisionPair> pairs_between(const rb::Model& model,
                                             const rb::GeometryModel& geometry,
                                             const std::string& link_a, const std::string& link_b) {
  const std::vector<bool> in_a = objects_on_link(model, geometry, link_a);
  const std::vector<bool> in_b = objects_on_link(model, geometry, link_b);
  std::vector<rb::CollisionPair> pairs;
  for (const rb::CollisionPair& pair : geometry.collision_pairs) {
    // The order of the two objects in a pair is fixed by the geometry model, so both assignments
    // of the links are tried. A pair that fits both ways is still taken once, and giving the same
    // link twice selects the pairs within that link.
    if ((in_a[pair.first] && in_b[pair.second]) || (in_b[pair.first] && in_a[pair.second]))
      pairs.push_back(pair);
  }
  return pairs;
}

// Pair filters name geometry objects exactly: a name that is none (a link name, a typo) would
// select nothing, or exclude nothing, without a word.
void require_geometry_names(const rb::GeometryModel& geometry,
                            const KinematicsSolver::CollisionPairNames& pairs, const char* list) {
  for (const auto& pair : pairs) {
    for (const std::string* name : {&pair.first, &pair.second}) {
      // The first unknown name ends the check. The caller runs this before it changes any setting,
      // so a refused list leaves the previous configuration in force.
      if (geometry.exists_object(*name)) continue;
      throw std::invalid_argument(std::string(list) + " names '" + *name +
                                  "', which is no collision geometry object (geometry names are "
                                  "the link's name and an index, e.g. '<link>_0'; "
                                  "RobotModel::get_collision_geometry_names lists them)");
    }
  }
}

// The link-name filters match geometry by substring of the parent frame's name ("" matches
// all); a name that matches no object would change nothing without a word.
void require_link_match(const rb::Model& model, const rb::GeometryModel& geometry,
                        const std::string& link, const char* argument) {
  const std::vector<bool> on = objects_on_link(model, geometry, link);
  if (std::find(on.begin(), on.end(), true) != on.end()) return;
  throw std::invalid_argument(std::string(argument) + " '" + link +
                              "' matches no collision geometry (no geometry object's link name "
                              "contains it)");
}

}  // namespace

void KinematicsSolver::invalidate_collision_validation_state_certificates() {
  // Drops the certificate alone. Changing a pair's floor needs no more than this, while changes to
  // the pair set or its masks go through invalidate_collision_validation_cache, which ends by
  // calling this.
  collision_validation_state_certificate.reset();
}

void KinematicsSolver::reset_collision_scan_state() {
  // Forgets results of scans and steps but leaves the per-pair cache arrays alone; configure and
  // clear therefore call reset_collision_pair_cache as well.
  collision_pair_cache_valid = false;
  collision_pair_cache_steps_since_full_scan = 0;
  collision_pairs_considered = 0;
  collision_exact_distance_queries = 0;
  collision_bound_culled_pairs = 0;
  collision_sphere_culled_pairs = 0;
  collision_budget_exhausted = false;
  last_collision_scan_was_full = false;
  // Infinity is the neutral start for a minimum: any finite distance measured later replaces it.
  last_collision_min_distance = kInfinity;
  last_collision_min_floor_margin = kInfinity;
  last_collision_rows.reset();
  // NaN compares unequal to every time step, so no later step can match the rows dropped here by
  // their dt.
  last_collision_rows_dt = std::numeric_limits<double>::quiet_NaN();
  last_collision_rows_configuration.resize(0);
  collision_stuck_counts.clear();
  collision_stuck_last_distance.clear();
  non_worsening_collision_floors.clear();
  post_step_collision_certificates.clear();
  collision_rows_locked_indices.clear();
  collision_floor_keep_pairs.clear();
  collision_floor_configuration.resize(0);
  collision_floor_exact.clear();
}

void KinematicsSolver::reset_collision_pair_cache(std::size_t n) {
  // The arrays are indexed by collision pair, so n must be the model's pair count, or 0 to empty
  // them. The cache's valid flag is not touched here; each caller clears it itself or through
  // reset_collision_scan_state.
  collision_candidate_pair_indices.clear();
  collision_pair_cached.assign(n, 0);
  collision_pair_cached_distance.assign(n, kInfinity);
  collision_pair_cached_frame_distance.assign(n, 0.0);
  collision_pair_cached_relative_rotation.assign(n, Eigen::Matrix3d::Identity());
}

void KinematicsSolver::configure_collision_constraint(double min_distance,
                                                      const CollisionPairNames& include_pairs,
                                                      const CollisionPairNames& exclude_pairs,
                                                      bool nearest_points_all_pairs,
                                                      int max_constraints) {
  // This must come first, since the name checks below dereference the collision model. All checks
  // run before the first assignment, so a throw leaves the old configuration as it was.
  if (!robot_->has_collision_geometry())
    throw std::runtime_error(
        "Collision geometry is not available for this robot model. Check has_collision_geometry() "
        "right after loading: a URDF without <collision> elements, a collision mesh file that is "
        "missing (relative and package://<package>/ paths resolve under the URDF's own folder) or "
        "an unexpanded xacro value leaves the model without any collision geometry.");
  require_geometry_names(*robot_->collision_model, include_pairs, "include_pairs");
  require_geometry_names(*robot_->collision_model, exclude_pairs, "exclude_pairs");
  // A NaN or negative floor was read as 0 without a word.
  detail::require_finite_non_negative(min_distance, "min_distance");
  const double d = min_distance;
  // Zero or negative row limits become 1, so an enabled constraint has room for at least one row.
  const int m = std::max(1, max_constraints);
  if (collision_config) {
    CollisionConstraintConfig& c = *collision_config;
    c.enabled = true;
    c.min_distance = d;
    // The multiplier kept from earlier setters decides the margin: a floor of 0.02 with a
    // multiplier of 3 gives 0.06, and a multiplier of 0 gives no margin.
    c.activation_margin = c.activation_multiplier > 0.0 ? d * c.activation_multiplier : 0.0;
    c.nearest_points_all_pairs = nearest_points_all_pairs;
    c.max_constraints = m;
    c.upper_bound_distance = 10.0;
    c.bound_margin = 1e-4;
  } else {
    CollisionConstraintConfig c = disabled_collision_config(true);
    c.enabled = true;
    c.min_distance = d;
    // Uses the same factor of 5 that disabled_collision_config stores as the multiplier, so a
    // floor of 0.02 gives a margin of 0.1. Changing one without the other would make the first
    // configure differ from a repeated one.
    c.activation_margin = 5.0 * d;
    c.nearest_points_all_pairs = nearest_points_all_pairs;
    c.max_constraints = m;
    collision_config = std::move(c);
  }
  CollisionConstraintConfig& c = *collision_config;
  // Each call replaces the filters of the previous one; nothing is merged. The names must pass
  // through canonical_pair_key, because the mask loop below looks pairs up by that key.
  c.include_pairs.clear();
  c.exclude_pairs.clear();
  for (const auto& p : include_pairs) c.include_pairs.insert(canonical_pair_key(p.first, p.second));
  for (const auto& p : exclude_pairs) c.exclude_pairs.insert(canonical_pair_key(p.first, p.second));

  const rb::GeometryModel& geometry = *robot_->collision_model;
  rb::GeometryData& data = *robot_->collision_data;
  const std::size_t n = geometry.collision_pairs.size();
  // Requests and results are addressed by pair index, so both need one entry per collision pair
  // before any distance is computed.
  data.distance_requests.resize(n);
  data.distance_results.resize(n);
  for (rb::DistanceRequest& request : data.distance_requests) {
    request.enable_nearest_points = nearest_points_all_pairs;
    // Signed distances let an overlapping pair report a value below zero, so the depth of an
    // overlap can be compared with its floor.
    request.enable_signed_distance = true;
  }
  data.active_collision_pairs.assign(n, true);
  collision_pair_allowed_mask.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const rb::CollisionPair& pair = geometry.collision_pairs[i];
    const std::string key =
        canonical_pair_key(geometry.objects[pair.first].name, geometry.objects[pair.second].name);
    // An empty include list admits every pair, and an exclusion wins over an inclusion: a pair
    // named in both lists is rejected. collision_pair_allowed repeats this rule by name, so the
    // two must be changed together. The outcome is written to both the geometry data's active
    // flags and the allowed mask.
    const bool rejected = (!c.include_pairs.empty() && c.include_pairs.count(key) == 0) ||
                          c.exclude_pairs.count(key) != 0;
    if (rejected)
      data.active_collision_pairs[i] = false;
    else
      collision_pair_allowed_mask[i] = 1;
  }

  // Row indices, cached distances and scan results all refer to the former filters and floor, so
  // they go once the new mask is in place.
  collision_row_pair_indices.clear();
  reset_collision_pair_cache(n);
  reset_collision_scan_state();
  ++collision_configuration_revision;
  invalidate_collision_validation_cache();
  // The spheres depend on the geometry and not on the filters or the floor, so entries that
  // already exist are kept.
  if (sphere_broadphase_enabled_ && sphere_broadphase.entries.empty())
    sphere_broadphase.build(geometry);
  // These are defaults for a stall handler nobody has set up; one marked as configured keeps its
  // own values.
  if (!stall_handler.configured) {
    stall_handler.stall_threshold = 3;
    stall_handler.restore_rate = 0.2;
    stall_handler.floor_fraction = 0.0;
  }
}

void KinematicsSolver::add_collision_constraint(const CollisionPairNames& link_pairs,
                                                double min_distance) {
  // The pairs become the include list, so despite the parameter's name each entry must be an exact
  // geometry object name or the call throws. It replaces any earlier configuration, with nearest
  // points on and a single row.
  configure_collision_constraint(min_distance, link_pairs, {}, true, 1);
}

void KinematicsSolver::clear_collision_constraint() {
  // The configuration object stays, so its gating flag and multiplier carry over to the next
  // configure. The per-pair floors in the two override maps are not touched either.
  if (collision_config) collision_config->enabled = false;
  collision_pair_allowed_mask.clear();
  collision_row_pair_indices.clear();
  reset_collision_pair_cache(0);
  reset_collision_scan_state();
  ++collision_configuration_revision;
  invalidate_collision_validation_cache();
}

void KinematicsSolver::set_collision_pair_min_distance(const std::string& link_a,
                                                       const std::string& link_b,
                                                       double min_distance,
                                                       bool activate_when_clear) {
  // A pair's own floor may lie below 0 (a pair allowed to overlap), but NaN is no floor.
  detail::refuse_unless(!std::isnan(min_distance), "min_distance", "a number", min_distance);
  // A model without collision geometry makes this a silent no-op, ahead of the link checks, which
  // would otherwise refuse every name.
  if (!robot_->has_collision_geometry()) return;
  const rb::GeometryModel& geometry = *robot_->collision_model;
  require_link_match(robot_->model, geometry, link_a, "link_a");
  require_link_match(robot_->model, geometry, link_b, "link_b");
  for (const rb::CollisionPair& pair : pairs_between(robot_->model, geometry, link_a, link_b)) {
    const std::string key =
        canonical_pair_key(geometry.objects[pair.first].name, geometry.objects[pair.second].name);
    // A key lives in one of the two maps at a time and the latest call wins: setting a pair to
    // 0.03 at once and then to 0.05 with activate_when_clear leaves just the pending 0.05. Without
    // the erase, the old floor would stay in force beside the new one.
    if (activate_when_clear) {
      pending_collision_pair_min_distance_overrides[key] = min_distance;
      collision_pair_min_distance_overrides.erase(key);
    } else {
      collision_pair_min_distance_overrides[key] = min_distance;
      pending_collision_pair_min_distance_overrides.erase(key);
    }
  }
  // Certificates from earlier steps were established against the old floors. The allowed mask and
  // the pair cache stay, since a floor does not change which pairs are admitted.
  post_step_collision_certificates.clear();
  ++collision_configuration_revision;
  invalidate_collision_validation_state_certificates();
}

void KinematicsSolver::clear_collision_pair_min_distance(const std::string& link_a,
                                                         const std::string& link_b) {
  if (!robot_->has_collision_geometry()) return;
  const rb::GeometryModel& geometry = *robot_->collision_model;
  require_link_match(robot_->model, geometry, link_a, "link_a");
  require_link_match(robot_->model, geometry, link_b, "link_b");
  for (const rb::CollisionPair& pair : pairs_between(robot_->model, geometry, link_a, link_b)) {
    const std::string key =
        canonical_pair_key(geometry.objects[pair.first].name, geometry.objects[pair.second].name);
    // Both maps are cleared of the key, so a floor still waiting to take effect is withdrawn as
    // well. Erasing an absent key does nothing.
    collision_pair_min_distance_overrides.erase(key);
    pending_collision_pair_min_distance_overrides.erase(key);
  }
  post_step_collision_certificates.clear();
  ++collision_configuration_revision;
  invalidate_collision_validation_state_certificates();
}

std::vector<std::pair<std::string, double>>
KinematicsSolver::get_collision_pair_min_distance_overrides() const {
  std::vector<std::pair<std::string, double>> out;
  // Floors in force come first, then the pending ones, with nothing in the entries to tell them
  // apart. The setter keeps a key in one map, so it adds no pair twice.
  out.reserve(collision_pair_min_distance_overrides.size() +
              pending_collision_pair_min_distance_overrides.size());
  for (const auto& entry : collision_pair_min_distance_overrides) out.push_back(entry);
  for (const auto& entry : pending_collision_pair_min_distance_overrides) out.push_back(entry);
  return out;
}

bool KinematicsSolver::collision_pair_allowed(const std::string& a, const std::string& b) const {
  if (!collision_configured()) return false;
  const std::string key = canonical_pair_key(a, b);
  const CollisionConstraintConfig& c = *collision_config;
  return (c.include_pairs.empty() || c.include_pairs.count(key) != 0) &&
         c.exclude_pairs.count(key) == 0;
}

KinematicsSolver::CollisionPairNames KinematicsSolver::get_active_collision_pairs() const {
  CollisionPairNames out;
  if (!collision_configured() || !robot_->has_collision_geometry()) return out;
  const rb::GeometryModel& geometry = *robot_->collision_model;
  // The mask is used when it has one entry per current pair. Otherwise, for example when it is
  // empty, the filters are evaluated by name for each pair.
  const bool masked = collision_pair_allowed_mask.size() == geometry.collision_pairs.size();
  for (std::size_t i = 0; i < geometry.collision_pairs.size(); ++i) {
    const rb::CollisionPair& pair = geometry.collision_pairs[i];
    const std::string& a = geometry.objects[pair.first].name;
    const std::string& b = geometry.objects[pair.second].name;
    if (masked ? collision_pair_allowed_mask[i] != 0 : collision_pair_allowed(a, b))
      out.emplace_back(a, b);
  }
  return out;
}

void KinematicsSolver::enable_collision_pair_cache(bool enable, int full_refresh_interval,
                                                   double candidate_distance_margin,
                                                   int max_cached_candidates) {
  collision_pair_cache_enabled = enable;
  // The interval and the candidate limit are raised to at least 1. A negative or NaN margin
  // becomes 0, because the comparison with 0 fails for both.
  collision_pair_cache_full_refresh_interval = full_refresh_interval > 0 ? full_refresh_interval : 1;
  collision_pair_cache_candidate_distance_margin =
      candidate_distance_margin > 0.0 ? candidate_distance_margin : 0.0;
  collision_pair_cache_max_cached_candidates = max_cached_candidates > 0 ? max_cached_candidates : 1;
  collision_pair_cache_valid = false;
  collision_pair_cache_steps_since_full_scan = 0;
  // The arrays keep their length, as the set of pairs is unchanged; just their contents go back to
  // the uncached state, so candidates picked with the old margin are not reused.
  reset_collision_pair_cache(collision_pair_cached.size());
  collision_pairs_considered = 0;
  collision_exact_distance_queries = 0;
  collision_bound_culled_pairs = 0;
  collision_sphere_culled_pairs = 0;
  collision_budget_exhausted = false;
}

void KinematicsSolver::set_collision_refinement_time_budget_us(int budget_us) {
  collision_refinement_time_budget_us = budget_us > 0 ? budget_us : 0;
}

void KinematicsSolver::set_collision_tuning_mode(CollisionTuningMode mode) {
  collision_tuning_mode = mode;
  // Each preset sets the same five things, so switching modes leaves nothing over from the
  // previous one. With a floor of 0.02, BALANCED gives an activation margin of 0.1 and SPEED 0.06,
  // while PRECISE gives 0. Any preset may be chosen before configure, since the gating setter
  // creates the configuration it needs.
  switch (mode) {
    case CollisionTuningMode::PRECISE:
      enable_collision_pair_cache(false, 20, 0.03, 128);
      set_collision_refinement_time_budget_us(0);
      set_proximity_gated_collision_activation_enabled(false);
      set_collision_constraint_activation_multiplier(0.0);
      enable_sphere_broadphase(false);
      break;
    case CollisionTuningMode::BALANCED:
      enable_collision_pair_cache(true, 5, 0.05, 256);
      set_collision_refinement_time_budget_us(0);
      set_proximity_gated_collision_activation_enabled(true);
      set_collision_constraint_activation_multiplier(5.0);
      enable_sphere_broadphase(true);
      break;
    default:  // SPEED, and any value outside the enum
      enable_collision_pair_cache(true, 100, 0.03, 128);
      set_collision_refinement_time_budget_us(300);
      set_proximity_gated_collision_activation_enabled(true);
      set_collision_constraint_activation_multiplier(3.0);
      enable_sphere_broadphase(true);
      break;
  }
}

void KinematicsSolver::set_proximity_gated_collision_activation_enabled(bool enable) {
  // Creating the configuration does not switch avoidance on; it stays disabled until
  // configure_collision_constraint runs.
  if (!collision_config) collision_config = disabled_collision_config(enable);
  collision_config->proximity_gated_activation_enabled = enable;
}

bool KinematicsSolver::get_proximity_gated_collision_activation_enabled() const {
  return collision_config && collision_config->proximity_gated_activation_enabled;
}

void KinematicsSolver::set_collision_constraint_activation_multiplier(double multiplier) {
  if (!collision_config) collision_config = disabled_collision_config(true);
  CollisionConstraintConfig& c = *collision_config;
  c.activation_multiplier = multiplier > 0.0 ? multiplier : 0.0;  // NaN gives 0
  if (c.activation_multiplier > 0.0) {
    // With the stall handler enabled, the larger of the current and the nominal floor counts, so a
    // floor below nominal does not shrink the margin. A current floor of 0.01, a nominal one of
    // 0.02 and a multiplier of 3 give 0.06, not 0.03.
    const double d = stall_handler.enabled
                         ? std::max(c.min_distance, stall_handler.nominal_min_distance)
                         : c.min_distance;
    c.activation_margin = c.activation_multiplier * d;
  } else {
    c.activation_margin = 0.0;
  }
}

double KinematicsSolver::get_collision_constraint_activation_multiplier() const {
  return collision_config ? collision_config->activation_multiplier : 0.0;
}

double KinematicsSolver::get_collision_constraint_activation_margin() const {
  return collision_config ? collision_config->activation_margin : 0.0;
}

void KinematicsSolver::enable_sphere_broadphase(bool enable) {
  // Repeating the current setting keeps the certificates; an actual switch drops them.
  if (enable != sphere_broadphase_enabled_) post_step_collision_certificates.clear();
  sphere_broadphase_enabled_ = enable;
  // Switching off keeps the entries, so switching on again costs no rebuild. Without geometry the
  // flag is still stored, and a later configure builds the spheres.
  if (enable && sphere_broadphase.entries.empty() && robot_->has_collision_geometry())
    sphere_broadphase.build(*robot_->collision_model);
}

void KinematicsSolver::invalidate_collision_validation_cache() {
  // Clears the pairs and data together with the model pointer and counts stored beside them, so no
  // part of the old cache remains to be paired with a new one. The raised revision lets a holder
  // of the old number see the change.
  collision_validation_pairs.clear();
  collision_validation_mask.clear();
  collision_validation_geometry_model = nullptr;
  collision_validation_geometry_object_count = 0;
  collision_validation_pair_count = 0;
  collision_validation_data.reset();
  collision_validation_geometry_data.reset();
  ++collision_validation_cache_revision;
  invalidate_collision_validation_state_certificates();
}

}  // namespace soravel
