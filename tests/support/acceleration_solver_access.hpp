// Reads and writes AccelerationSolver state that has no public accessor, for the tests.
#pragma once

#include "soravel/acceleration_solver.hpp"

namespace soravel {

// The accessors return references into the solver passed in, so a test's write changes that solver
// in place and the reference must not outlive it.
struct AccelerationSolverTestAccess {
// The argument names both the accessor and the member it returns: model expands to a function
// model(s) returning s.model. A member renamed in the solver therefore stops compiling here.
#define SORAVEL_ACCELERATION_MEMBER(member) \
  static auto& member(AccelerationSolver& s) { return s.member; }
  SORAVEL_ACCELERATION_MEMBER(model)
  SORAVEL_ACCELERATION_MEMBER(tasks)
  SORAVEL_ACCELERATION_MEMBER(active_tasks)
  SORAVEL_ACCELERATION_MEMBER(task_levels)
  SORAVEL_ACCELERATION_MEMBER(task_index)
  SORAVEL_ACCELERATION_MEMBER(references)
  SORAVEL_ACCELERATION_MEMBER(collision_pairs)
  SORAVEL_ACCELERATION_MEMBER(collision_pair_indices)
  SORAVEL_ACCELERATION_MEMBER(collision_pair_min_distances)
#undef SORAVEL_ACCELERATION_MEMBER
  static void install_collision_constraint(AccelerationSolver& s,
                                           detail::CompiledAnalyticCollisionConstraint compiled,
                                           const CollisionConstraintDefinition& definition,
                                           const CollisionConstraintAccelerationPolicy& policy) {
    // The compiled constraint is taken by value and moved on, so a caller can hand over its own
    // with std::move.
    s.install_collision_constraint(std::move(compiled), definition, policy);
  }
};

}  // namespace soravel
