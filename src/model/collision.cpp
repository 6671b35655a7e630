// RobotModel collision queries and collision pair exclusions.
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "soravel/model.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace {

// NaN fails every ordered comparison and infinity exceeds DBL_MAX, so both give false. Taking fabs
// keeps negative finite distances valid while still rejecting minus infinity.
bool distance_is_finite(double d) { return std::fabs(d) <= DBL_MAX; }

// Puts the smaller name first so that the order of the arguments does not matter: ("b", "a") and
// ("a", "b") both give "a|b".
std::string collision_pair_key(const std::string& a, const std::string& b) {
  return a < b ? a + "|" + b : b + "|" + a;
}

}  // namespace

// Callers test has_collision_geometry() first, because both collision pointers are dereferenced
// here. Distances must be computed after this call, since it brings the geometry placements in
// line with the joint state in data.
void RobotModel::prepare_collision_query() const {
  if (!kinematics_updated) {
    throw std::runtime_error("Kinematics not updated. Call update_configuration() first.");
  }
  rb::update_geometry_placements(model, data, *collision_model, *collision_data);
}

// Stops at the first active pair that is close enough, so a true result says nothing about the
// remaining pairs.
bool RobotModel::check_collision(double min_distance) const {
  if (!has_collision_geometry()) return false;
  prepare_collision_query();
  for (std::size_t k = 0; k < collision_model->collision_pairs.size(); ++k) {
    if (!collision_data->pair_active(k)) continue;
    const double d = rb::compute_distance(*collision_model, *collision_data, k).min_distance;
    // The threshold is inclusive: with min_distance 0.02, a pair at exactly 0.02 counts as a
    // collision. Non-finite distances never do.
    if (distance_is_finite(d) && min_distance >= d) return true;
  }
  return false;
}

double RobotModel::compute_min_collision_distance() const {
  // Infinity is also the result when there is no geometry, no active pair or no finite distance,
  // so callers must be ready for it.
  double best = std::numeric_limits<double>::infinity();
  if (!has_collision_geometry()) return best;
  prepare_collision_query();
  for (std::size_t k = 0; k < collision_model->collision_pairs.size(); ++k) {
    if (!collision_data->pair_active(k)) continue;
    const double d = rb::compute_distance(*collision_model, *collision_data, k).min_distance;
    if (distance_is_finite(d) && d < best) best = d;
  }
  return best;
}

std::vector<double> RobotModel::compute_collision_distances() const {
  std::vector<double> out;
  if (!has_collision_geometry()) return out;
  prepare_collision_query();
  out.reserve(collision_model->collision_pairs.size());
  for (std::size_t k = 0; k < collision_model->collision_pairs.size(); ++k) {
    if (!collision_data->pair_active(k)) {
      // An inactive pair still takes a slot, which keeps out[k] lined up with collision_pairs[k]
      // and with entry k of get_collision_pair_names().
      out.push_back(std::numeric_limits<double>::infinity());
      continue;
    }
    // Stored unfiltered, unlike in the minimum query, so an entry can be non-finite for an active
    // pair too.
    out.push_back(rb::compute_distance(*collision_model, *collision_data, k).min_distance);
  }
  return out;
}

// Needs no updated kinematics and lists inactive pairs as well.
std::vector<std::pair<std::string, std::string>> RobotModel::get_collision_pair_names() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!collision_model) return out;
  out.reserve(collision_model->collision_pairs.size());
  for (const rb::CollisionPair& pair : collision_model->collision_pairs) {
    out.emplace_back(collision_model->objects[pair.first].name,
                     collision_model->objects[pair.second].name);
  }
  return out;
}

std::vector<std::string> RobotModel::get_collision_geometry_names() const {
  std::vector<std::string> out;
  if (!collision_model) return out;
  out.reserve(collision_model->objects.size());
  for (const rb::GeometryObject& object : collision_model->objects) out.push_back(object.name);
  return out;
}

void RobotModel::apply_collision_exclusions(
    const std::vector<std::pair<std::string, std::string>>& collision_pairs) {
  if (!collision_model || collision_pairs.empty()) return;
  std::unordered_set<std::string> excluded;
  // Duplicates and reversed pairs collapse into one key. A name that matches no geometry has no
  // effect and raises no error.
  for (const auto& pair : collision_pairs) excluded.insert(collision_pair_key(pair.first, pair.second));

  const std::size_t before = collision_model->collision_pairs.size();
  const auto& objects = collision_model->objects;
  collision_model->remove_collision_pairs_if([&](const rb::CollisionPair& pair) {
    return excluded.count(collision_pair_key(objects[pair.first].name, objects[pair.second].name)) != 0;
  });
  // Rebuilt because pair_active(k) goes by pair position, and removing pairs shifts the positions
  // of those that follow.
  collision_data = std::make_unique<rb::GeometryData>(*collision_model);
  // Pair indices changed: caches keyed on the revision must not reuse them.
  if (collision_model->collision_pairs.size() != before) ++collision_geometry_revision;
}

}  // namespace soravel
