// The native collision constraint's compilation as the acceleration solver configures it, and
// its checks before its rows on the acceleration solve road (the road's steps with it are
// declared in solve_road.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "soravel/acceleration_records.hpp"
#include "soravel/collision_records.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

// The analytic sphere-sphere compilation of the definition against the model's collision catalog.
CompiledAnalyticCollisionConstraint compile_native_collision_constraint(
    const RobotModel& model, const CollisionConstraintDefinition& definition,
    const CollisionConstraintAccelerationPolicy& policy);

// None when the compilation can be stored: status 0 and three non-empty lists of equal length.
// Otherwise the message to refuse it with.
std::optional<std::string> collision_compilation_failure(
    const CompiledAnalyticCollisionConstraint& compiled);

// Native collision certification combines only with the joint box, an allocation and soft
// objectives; otherwise false, with the reason in *message when given. `added_rows`: the solver
// adds hard rows of its own to the caller's options (see KeptRowFamilies::adds_rows).
bool native_collision_certification_supported(const AccelerationSolveOptions& options,
                                              std::string* message, bool added_rows = false);

// A per-solve copy of the solver's stored native collision selection (status 0).
CompiledAnalyticCollisionConstraint snapshot_native_collision_configuration(
    const std::vector<CollisionGeometryPair>& pairs, const std::vector<double>& minimum_distances,
    const std::vector<std::size_t>& pair_indices);

}  // namespace soravel::detail
