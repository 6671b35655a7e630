// Records of the acceleration solver's native collision constraint: which sphere-sphere pairs
// of the robot's collision model to keep apart, how far, and how the rows behave.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "soravel/types.hpp"

namespace soravel {

// Names of two collision geometry objects; the pair is unordered.
struct CollisionGeometryPair {
  std::string geometry_a;
  std::string geometry_b;
};

struct CollisionPairMinimumDistance {
  CollisionGeometryPair pair;
  double min_distance = 0.0;  // metres
};

struct CollisionConstraintDefinition {
  double min_distance = 0.05;                        // metres, for pairs without their own entry
  std::vector<CollisionGeometryPair> include_pairs;  // empty: every catalogued sphere-sphere pair
  std::vector<CollisionGeometryPair> exclude_pairs;
  std::vector<CollisionPairMinimumDistance> pair_minimum_distances;
};

struct CollisionConstraintAccelerationPolicy {
  bool proximity_activation_enabled = true;
  double activation_margin = 0.05;
  double maximum_approach_rate = 0.4;
  double maximum_inward_acceleration = 0.1;
  double minimum_braking_acceleration = 0.1;
  CollisionConstraintOutsidePolicy outside_policy = CollisionConstraintOutsidePolicy::RECOVER_NON_WORSENING;
  double recovery_scale = 0.2;
  double minimum_recovery_rate = 0.01;
  double maximum_recovery_rate = 0.15;
};

namespace detail {

// A definition checked against the robot: the selected pairs, ascending by their index in the
// collision model's pair list. On success (status 0) the three lists are non-empty and of equal
// length; on refusal they are empty and message says why.
struct CompiledAnalyticCollisionConstraint {
  int status = 0;
  std::string message;
  // A refusal because the robot's joints or shapes are none the native rows take (another road
  // may take them).
  bool unsupported_model = false;
  std::vector<std::size_t> pair_indices;
  std::vector<double> minimum_distances;
  std::vector<CollisionGeometryPair> pairs;
};

}  // namespace detail
}  // namespace soravel
