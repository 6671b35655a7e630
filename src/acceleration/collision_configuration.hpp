// Compilation of the native collision constraint as the acceleration solver configures it.
#pragma once

#include <optional>
#include <string>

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

}  // namespace soravel::detail
