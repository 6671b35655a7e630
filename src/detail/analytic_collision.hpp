// The acceleration solver's native collision constraint on sphere-sphere pairs of an
// all-prismatic fixed-base robot: compiled once from its definition, prepared into rows at every
// state, and certified over a whole accepted step. No function here throws for bad input.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "detail/collision_differential.hpp"
#include "soravel/collision_records.hpp"

namespace soravel::detail {

// Status 0 with the selected pairs, or 1 with the reason and empty lists.
CompiledAnalyticCollisionConstraint compile_analytic_collision_constraint(
    const RobotModel& robot, const CollisionConstraintDefinition& definition,
    const CollisionConstraintAccelerationPolicy& policy);

// Every pair has two different non-empty names and a key not yet in keys (which it is added
// to); else false with label + " contains an invalid exact geometry pair" (or "... a duplicate
// exact geometry pair") in message.
bool validate_exact_pair_list(const std::vector<CollisionGeometryPair>& pairs,
                              const std::string& label, std::set<std::string>& keys,
                              std::string& message);

}  // namespace soravel::detail
