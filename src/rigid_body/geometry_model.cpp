// Geometry model and data: objects, collision pairs, placements and pair distances.
#include <cmath>
#include <stdexcept>
#include <string>

#include "soravel/rigid_body/geometry.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel::rigid_body {

// Holds the geometry objects and collision pairs of a model and computes where the objects are and
// how far apart the pairs lie. GeometryData is sized from a finished GeometryModel;
// update_geometry_placements then fills oMg from the joint placements, and the distance functions
// read oMg and, for exact distances, store the outcome per pair. Placements must therefore be
// updated after each change of configuration and before distances are asked for. Objects and pairs
// are named by their position in the model's lists.
GeomIndex GeometryModel::add_object(const GeometryObject& object) {
  objects.push_back(object);
  return objects.size() - 1;
}

// Linear search in which the first of several equal names wins. An unknown name gives the number
// of objects, one past the last index, so compare the result before using it.
GeomIndex GeometryModel::find_object(const std::string& name) const {
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].name == name) return i;
  }
  return objects.size();
}

// Pairs are checked on entry, so objects must be added before the pairs that name them. A pair
// already in the list is skipped without an error.
void GeometryModel::add_collision_pair(const CollisionPair& pair) {
  if (pair.first >= ngeoms() || pair.second >= ngeoms()) {
    throw std::invalid_argument("collision pair (" + std::to_string(pair.first) + ", " +
                                std::to_string(pair.second) + ") refers to a geometry beyond " +
                                std::to_string(ngeoms()));
  }
  if (pair.first == pair.second) {
    throw std::invalid_argument("collision pair of geometry " + std::to_string(pair.first) +
                                " with itself");
  }
  if (find_collision_pair(pair) == npairs()) collision_pairs.push_back(pair);
}

// Replaces the whole list, including pairs added by hand. Objects on the same joint cannot move
// against each other and are left out: parent joints 1, 1, 2 give the pairs (0, 2) and (1, 2).
void GeometryModel::add_all_collision_pairs() {
  collision_pairs.clear();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    for (std::size_t j = i + 1; j < objects.size(); ++j) {
      if (objects[i].parent_joint != objects[j].parent_joint) collision_pairs.emplace_back(i, j);
    }
  }
}

// Returns the number of pairs when nothing matches; add_collision_pair relies on this to detect a
// new pair.
PairIndex GeometryModel::find_collision_pair(const CollisionPair& pair) const {
  for (std::size_t k = 0; k < collision_pairs.size(); ++k) {
    if (collision_pairs[k] == pair) return k;
  }
  return collision_pairs.size();
}

// Uses the same equality as find_collision_pair, so both agree on which pairs are the same.
void GeometryModel::remove_collision_pair(const CollisionPair& pair) {
  remove_collision_pairs_if([&](const CollisionPair& p) { return p == pair; });
}

// The sizes are those of the model at this moment, and every pair starts active. Objects added to
// the model later make update_geometry_placements throw, and later pairs have no request or result
// for compute_distance.
GeometryData::GeometryData(const GeometryModel& model)
    : oMg(model.ngeoms()),
      active_collision_pairs(model.npairs(), true),
      distance_requests(model.npairs()),
      distance_results(model.npairs()) {}

// Uses the joint placements already in data and does not run the kinematics itself.
void update_geometry_placements(const Model& model, const Data& data,
                                const GeometryModel& geom_model, GeometryData& geom_data) {
  if (geom_data.oMg.size() != geom_model.ngeoms()) {
    throw std::invalid_argument("geometry data holds " + std::to_string(geom_data.oMg.size()) +
                                " placements for " + std::to_string(geom_model.ngeoms()) +
                                " geometry objects");
  }
  // The smaller of the two counts, so that data built for a smaller model is not read past its
  // end.
  const std::size_t njoints = std::min<std::size_t>(model.njoints, data.oMi.size());
  for (std::size_t g = 0; g < geom_model.ngeoms(); ++g) {
    const GeometryObject& obj = geom_model.objects[g];
    // Thrown in the middle of the loop: objects before this one already have their new placement,
    // the rest keep the old one.
    if (obj.parent_joint >= njoints) {
      throw std::invalid_argument("geometry '" + obj.name + "' hangs on joint " +
                                  std::to_string(obj.parent_joint) + " of a model with " +
                                  std::to_string(njoints) + " joints");
    }
    // Joint in the world, then object on the joint. An unrotated joint at (1, 0, 0) with an object
    // at (0, 0, 0.5) puts the object at (1, 0, 0.5).
    geom_data.oMg[g] = data.oMi[obj.parent_joint] * obj.placement;
  }
}

void update_geometry_placements(const Model& model, Data& data, const GeometryModel& geom_model,
                                GeometryData& geom_data, const Eigen::Ref<const VectorXd>& q) {
  // Has to come first, since the overload called next reads data.oMi.
  forward_kinematics(model, data, q);
  update_geometry_placements(model, static_cast<const Data&>(data), geom_model, geom_data);
}

// The returned reference points into geom_data, so the next call for the same pair overwrites it.
// Placements are taken as they stand.
const DistanceResult& compute_distance(const GeometryModel& geom_model, GeometryData& geom_data,
                                       PairIndex k) {
  if (k >= geom_model.npairs()) {
    throw std::out_of_range("collision pair " + std::to_string(k) + " out of range (" +
                            std::to_string(geom_model.npairs()) + " pairs)");
  }
  if (geom_data.distance_results.size() <= k || geom_data.distance_requests.size() <= k) {
    throw std::out_of_range("geometry data has no distance request or result for pair " +
                            std::to_string(k));
  }
  const CollisionPair& pair = geom_model.collision_pairs[k];
  DistanceResult& result = geom_data.distance_results[k];
  // Cleared ahead of the remaining checks, so that a throw from here on does not leave the
  // previous query's result to be read as current.
  result.clear();
  if (pair.first >= geom_model.ngeoms() || pair.second >= geom_model.ngeoms() ||
      pair.first >= geom_data.oMg.size() || pair.second >= geom_data.oMg.size()) {
    throw std::out_of_range("collision pair " + std::to_string(k) +
                            " refers to a geometry beyond the model");
  }
  const GeometryObject& a = geom_model.objects[pair.first];
  const GeometryObject& b = geom_model.objects[pair.second];
  if (!a.shape || !b.shape) {
    throw std::runtime_error("collision pair " + std::to_string(k) + ": geometry '" +
                             (a.shape ? b.name : a.name) + "' has no shape");
  }
  try {
    shape_distance(*a.shape, geom_data.oMg[pair.first], *b.shape, geom_data.oMg[pair.second],
                   geom_data.distance_requests[k], result);
  } catch (const std::runtime_error& e) {
    // Adds the object names; only runtime errors are caught, other exceptions pass through
    // unchanged.
    throw std::runtime_error("distance of '" + a.name + "' and '" + b.name + "': " + e.what());
  }
  return result;
}

namespace {

// The pair k, refused when it or its geometries lie beyond the model or the placements.
const CollisionPair& placed_pair(const GeometryModel& geom_model, const GeometryData& geom_data,
                                 PairIndex k) {
  if (k >= geom_model.npairs()) {
    throw std::out_of_range("collision pair " + std::to_string(k) + " out of range (" +
                            std::to_string(geom_model.npairs()) + " pairs)");
  }
  const CollisionPair& pair = geom_model.collision_pairs[k];
  if (pair.first >= geom_model.ngeoms() || pair.second >= geom_model.ngeoms() ||
      pair.first >= geom_data.oMg.size() || pair.second >= geom_data.oMg.size()) {
    throw std::out_of_range("collision pair " + std::to_string(k) +
                            " refers to a geometry beyond the model");
  }
  return pair;
}

}  // namespace

// Where compute_distance throws for a missing shape, this returns minus infinity, a bound that
// holds for whatever distance and so never rules the pair out.
double compute_distance_lower_bound(const GeometryModel& geom_model, const GeometryData& geom_data,
                                    PairIndex k) {
  const CollisionPair& pair = placed_pair(geom_model, geom_data, k);
  const GeometryObject& a = geom_model.objects[pair.first];
  const GeometryObject& b = geom_model.objects[pair.second];
  if (!a.shape || !b.shape || !a.shape->valid() || !b.shape->valid()) return -INFINITY;
  return shape_distance_lower_bound(*a.shape, geom_data.oMg[pair.first], *b.shape,
                                    geom_data.oMg[pair.second]);
}

// Starts from the triangles and normal of the pair's last stored result, which helps when the
// objects moved little since. Nothing is written back, so geom_data stays constant.
double compute_distance_lower_bound(const GeometryModel& geom_model, const GeometryData& geom_data,
                                    PairIndex k, double threshold) {
  const CollisionPair& pair = placed_pair(geom_model, geom_data, k);
  const GeometryObject& a = geom_model.objects[pair.first];
  const GeometryObject& b = geom_model.objects[pair.second];
  if (!a.shape || !b.shape || !a.shape->valid() || !b.shape->valid()) return -INFINITY;
  // Without a stored result the hint is -1, -1 with a zero normal.
  const bool stored = k < geom_data.distance_results.size();
  const std::array<int, 2> hint = stored ? geom_data.distance_results[k].triangles : std::array<int, 2>{-1, -1};
  const Eigen::Vector3d normal = stored ? geom_data.distance_results[k].normal : Eigen::Vector3d::Zero();
  return shape_distance_lower_bound(*a.shape, geom_data.oMg[pair.first], *b.shape,
                                    geom_data.oMg[pair.second], threshold, hint, normal);
}

// Refreshes the result of every active pair and returns the index of the nearest one. Inactive
// pairs keep their old results, and an exception from one pair ends the loop.
PairIndex compute_distances(const GeometryModel& geom_model, GeometryData& geom_data) {
  // Stays at the number of pairs when no active pair has a finite distance, so the caller must
  // test for it.
  PairIndex best = geom_model.npairs();
  double best_d = INFINITY;
  for (PairIndex k = 0; k < geom_model.npairs(); ++k) {
    if (!geom_data.pair_active(k)) continue;
    const double d = compute_distance(geom_model, geom_data, k).min_distance;
    // Strictly less, so the first of equal pairs wins: 0.4, 0.1, 0.1 returns index 1.
    if (std::isfinite(d) && d < best_d) {
      best_d = d;
      best = k;
    }
  }
  return best;
}

}  // namespace soravel::rigid_body
