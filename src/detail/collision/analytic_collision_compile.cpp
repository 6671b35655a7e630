// Checks a native collision definition against the robot once, when it is configured, and
// reduces it to the selected sphere-sphere pairs with their minimum distances.
#include <cmath>
#include <map>
#include <utility>

#include "detail/collision/analytic_collision.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

// Turns a collision definition and its policy into parallel lists of catalog indices, minimum
// distances and name pairs, or a refusal with a message. The magnitudes, the joints and the
// include, exclude and override lists are checked first; one pass over the robot's catalog then
// filters the pairs and accepts only spheres. Names are compared with the catalog after that pass,
// once all its keys are known. The preparation step later uses the stored indices and names to
// detect a changed catalog. Refusals marked unsupported_model concern the kind of joint or shape
// rather than bad values.
CompiledAnalyticCollisionConstraint refuse(std::string message, bool unsupported_model = false) {
  CompiledAnalyticCollisionConstraint out;
  out.status = static_cast<int>(SolverStatus::INVALID_INPUT);
  out.message = std::move(message);
  out.unsupported_model = unsupported_model;
  return out;
}

// The isfinite test also rejects NaN and infinity, which a plain sign comparison would not do for
// infinity.
bool finite_nonnegative(double x) { return std::isfinite(x) && x >= 0.0; }
bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

bool is_prismatic(rigid_body::JointKind kind) {
  return kind == rigid_body::JointKind::PX || kind == rigid_body::JointKind::PY ||
         kind == rigid_body::JointKind::PZ || kind == rigid_body::JointKind::PrismaticUnaligned;
}

// The swept radius inflates the sphere, so the sum is what must be valid. The shape must not be
// null; the caller tests that first.
bool sphere_radius_valid(const rigid_body::GeometryObject& object) {
  const double r = object.shape->radius() + object.shape->swept_sphere_radius();
  return finite_nonnegative(r);
}

}  // namespace

// Leaves the key of each accepted pair in keys for the later catalog checks. It stops at the first
// bad entry, so after a failure keys holds only part of the list.
bool validate_exact_pair_list(const std::vector<CollisionGeometryPair>& pairs,
                              const std::string& label, std::set<std::string>& keys,
                              std::string& message) {
  for (const CollisionGeometryPair& pair : pairs) {
    if (pair.geometry_a.empty() || pair.geometry_b.empty() || pair.geometry_a == pair.geometry_b) {
      message = label + " contains an invalid exact geometry pair";
      return false;
    }
    if (!keys.insert(make_unordered_pair_key(pair.geometry_a, pair.geometry_b)).second) {
      message = label + " contains a duplicate exact geometry pair";
      return false;
    }
  }
  return true;
}

CompiledAnalyticCollisionConstraint compile_analytic_collision_constraint(
    const RobotModel& robot, const CollisionConstraintDefinition& definition,
    const CollisionConstraintAccelerationPolicy& policy) {
  if (!finite_nonnegative(definition.min_distance))
    return refuse("native collision minimum distance must be finite and nonnegative");
  // The activation margin may be zero, which activates a pair only at its minimum distance. The
  // rates and accelerations must be positive, and equal recovery limits are allowed.
  if (!finite_nonnegative(policy.activation_margin) ||
      !finite_positive(policy.maximum_approach_rate) ||
      !finite_positive(policy.maximum_inward_acceleration) ||
      !finite_positive(policy.minimum_braking_acceleration) ||
      !finite_positive(policy.recovery_scale) || !finite_positive(policy.minimum_recovery_rate) ||
      !finite_positive(policy.maximum_recovery_rate) ||
      policy.minimum_recovery_rate > policy.maximum_recovery_rate) {
    return refuse("native collision acceleration policy contains invalid magnitudes");
  }
  if (policy.outside_policy != CollisionConstraintOutsidePolicy::REJECT &&
      policy.outside_policy != CollisionConstraintOutsidePolicy::RECOVER_NON_WORSENING) {
    return refuse("native collision outside policy is invalid");
  }

  // Sliding joints move the sphere centers linearly in q, so a constant joint acceleration gives
  // the parabola that the step certificate relies on. A rotating joint would bend that path.
  bool prismatic = !robot.is_floating_base && robot.model.nq == robot.model.nv;
  for (int j = 1; prismatic && j < robot.model.njoints; ++j) {
    const rigid_body::JointModel& joint = robot.model.joints[static_cast<std::size_t>(j)];
    // Joints without a degree of freedom do not move anything and may be of another kind.
    if (joint.nv <= 0) continue;
    prismatic = joint.nq == 1 && joint.nv == 1 && is_prismatic(joint.kind);
  }
  if (!prismatic) {
    return refuse("native collision certification requires fixed-base all-prismatic scalar joints",
                  true);
  }

  if (!robot.collision_model || robot.collision_model->npairs() == 0 || !robot.collision_data)
    return refuse("native collision certification requires collision pairs");
  const rigid_body::GeometryModel& geometry = *robot.collision_model;

  std::string message;
  std::set<std::string> include_keys;
  std::set<std::string> exclude_keys;
  if (!validate_exact_pair_list(definition.include_pairs, "include_pairs", include_keys, message) ||
      !validate_exact_pair_list(definition.exclude_pairs, "exclude_pairs", exclude_keys, message)) {
    return refuse(std::move(message));
  }
  // Checked by key, so the conflict is found even if neither entry is in the catalog.
  for (const std::string& key : include_keys) {
    if (exclude_keys.count(key) != 0) return refuse("native collision pair cannot be both included and excluded");
  }

  std::map<std::string, double> overrides;
  for (const CollisionPairMinimumDistance& entry : definition.pair_minimum_distances) {
    if (!finite_nonnegative(entry.min_distance) || entry.pair.geometry_a.empty() ||
        entry.pair.geometry_b.empty() || entry.pair.geometry_a == entry.pair.geometry_b) {
      return refuse("native collision pair minimum distance is invalid");
    }
    // emplace keeps the first value and reports the second, so two distances for one pair are
    // refused instead of one winning silently.
    if (!overrides.emplace(make_unordered_pair_key(entry.pair.geometry_a, entry.pair.geometry_b),
                           entry.min_distance)
             .second) {
      return refuse("native collision pair minimum distance is duplicated");
    }
  }

  CompiledAnalyticCollisionConstraint out;
  std::set<std::string> catalog_keys;
  std::set<std::string> selected_keys;
  const std::size_t pair_count = geometry.npairs();
  out.pair_indices.reserve(pair_count);
  out.minimum_distances.reserve(pair_count);
  out.pairs.reserve(pair_count);
  // Walks in catalog order, so the selected indices increase and entry i of the three output lists
  // describes the same pair.
  for (std::size_t i = 0; i < pair_count; ++i) {
    const rigid_body::CollisionPair& pair = geometry.collision_pairs[i];
    if (pair.first >= geometry.ngeoms() || pair.second >= geometry.ngeoms())
      return refuse("native collision catalog contains an invalid geometry index");
    const rigid_body::GeometryObject& a = geometry.objects[pair.first];
    const rigid_body::GeometryObject& b = geometry.objects[pair.second];
    std::string key = make_unordered_pair_key(a.name, b.name);
    const auto inserted = catalog_keys.insert(key);
    // Tested before filtering, so a repeated pair is refused even when it would have been
    // excluded. Otherwise one key could stand for two catalog entries.
    if (!inserted.second) return refuse("native collision catalog contains a duplicate unordered pair");
    // An empty include list selects the whole catalog. With pairs A-B and A-C, including only A-B
    // skips A-C, and so does an empty include list with A-C excluded.
    if ((!include_keys.empty() && include_keys.count(key) == 0) || exclude_keys.count(key) != 0) continue;
    selected_keys.insert(key);
    const bool spheres = a.shape && b.shape && a.shape->node_type() == rigid_body::NodeType::GEOM_SPHERE &&
                         b.shape->node_type() == rigid_body::NodeType::GEOM_SPHERE;
    // Only selected pairs reach this test, so other shapes may stay in the catalog if they are
    // filtered out.
    if (!spheres) {
      return refuse("native collision certification supports only sphere-sphere pairs", true);
    }
    if (!sphere_radius_valid(a) || !sphere_radius_valid(b))
      return refuse("native collision catalog contains an invalid sphere radius");
    const auto override_entry = overrides.find(key);
    out.pair_indices.push_back(i);
    // An override replaces the common minimum distance, even with a smaller value or zero.
    out.minimum_distances.push_back(override_entry != overrides.end() ? override_entry->second
                                                                       : definition.min_distance);
    out.pairs.push_back(CollisionGeometryPair{a.name, b.name});
  }

  // A misspelled name would otherwise match nothing and silently drop a pair the definition asked
  // for; the exclude list below is checked for the same reason.
  for (const std::string& key : include_keys) {
    if (catalog_keys.count(key) == 0) return refuse("native collision include pair is not in the collision catalog");
  }
  for (const std::string& key : exclude_keys) {
    if (catalog_keys.count(key) == 0) return refuse("native collision exclude pair is not in the collision catalog");
  }
  // An override must name a pair that survived the filter, since a distance for an excluded pair
  // would have no effect.
  for (const auto& entry : overrides) {
    if (catalog_keys.count(entry.first) == 0) return refuse("native collision distance override pair is not in the catalog");
    if (selected_keys.count(entry.first) == 0) return refuse("native collision distance override pair is not selected");
  }
  // The preparation and the certificate both reject an empty selection, so it is refused here, at
  // configuration.
  if (out.pair_indices.empty()) return refuse("native collision filtering selected no sphere-sphere pairs");
  return out;
}

}  // namespace soravel::detail
