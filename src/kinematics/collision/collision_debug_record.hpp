// The debug record of one collision pair from its distance result.
#pragma once

#include <cstddef>

#include "soravel/kinematics_solver.hpp"

namespace soravel::detail {

KinematicsSolver::CollisionDebugInfo collision_debug_record(
    const rigid_body::GeometryModel& geometry, std::size_t pair_index,
    const rigid_body::DistanceResult& result);

}  // namespace soravel::detail
