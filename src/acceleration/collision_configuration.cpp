/*
 * Runs the analytic sphere-sphere compilation for the acceleration solver and decides whether its
 * result may be stored, turning a refused one into a single message.
 */
#include "acceleration/collision_configuration.hpp"

#include "detail/collision/analytic_collision.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

CompiledAnalyticCollisionConstraint compile_native_collision_constraint(
    const RobotModel& model, const CollisionConstraintDefinition& definition,
    const CollisionConstraintAccelerationPolicy& policy) {
  return compile_analytic_collision_constraint(model, definition, policy);
}

std::optional<std::string> collision_compilation_failure(
    const CompiledAnalyticCollisionConstraint& compiled) {
  const bool equal_lengths = compiled.pairs.size() == compiled.pair_indices.size() &&
                             compiled.pairs.size() == compiled.minimum_distances.size();
  if (compiled.status == 0 && !compiled.pairs.empty() && equal_lengths) return std::nullopt;
  // The compilation's own message wins, even with status 0; the two fixed texts below serve only
  // where it left none.
  if (!compiled.message.empty()) return compiled.message;
  // A compilation that selected nothing may say so without a message.
  if (compiled.status == 0 && compiled.pairs.empty()) {
    return "native collision filtering selected no sphere-sphere pairs";
  }
  // Reached with a non-zero status or with lists of unequal length, for example 3 pairs but 2
  // minimum distances.
  return "native collision compilation returned an inconsistent pair selection";
}

}  // namespace soravel::detail
