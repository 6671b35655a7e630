// The native collision constraint's compilation as the acceleration solver configures it, its
// checks before its rows, the storage of its rows for one solve, and its steps on the
// acceleration solve road (the solver's members that configure and lend it are defined with
// them).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "detail/collision/analytic_collision.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/collision_records.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

struct AccelerationSolveRoad;
struct JointAccelerationInterval;

// The solver's stored native collision selection, where one is configured.
struct NativeCollisionSelection {
  const std::vector<CollisionGeometryPair>* pairs;
  const std::vector<double>* minimum_distances;
  const std::vector<std::size_t>* pair_indices;
  const CollisionConstraintAccelerationPolicy* policy;
};

// The native collision rows of one solve: the solver's selection as it stood when the solve
// began, its policy, the scratch shared by preparation and certification, the rows of the
// current state (also as a one-element list for stacking and acceptance). Made fresh as every
// solve starts (restart): none of it is kept between solves.
struct NativeCollisionFamily {
  bool in_force = false;
  std::optional<NativeCollisionSelection> selection;  // none: no native rows
  CompiledAnalyticCollisionConstraint snapshot;
  CollisionConstraintAccelerationPolicy policy;
  std::optional<CollisionDifferentialScratch> scratch;
  PreparedAnalyticCollisionConstraint prepared;
  std::vector<AffineAccelerationConstraint> rows;

  void restart() { *this = NativeCollisionFamily{}; }
};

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

// Step 6: the native rows at (q, dq) from the solver's selection, where one is configured.
bool prepare_native_collision_rows(AccelerationSolveRoad& road);
// Step 22.3: certifies the accepted step, next_box being the next state's joint box.
bool certify_native_collision(AccelerationSolveRoad& road,
                              const JointAccelerationInterval& next_box);

// A native collision step certificate counts only with status 0 and both flags set. A status 0
// that leaves a flag false is turned into a numerical error instead of a success without motion.
void native_certification_outcome(int status, const std::string& message, bool endpoint_validated,
                                  bool step_certified, SolverStatus& out_status,
                                  std::string& out_message);

}  // namespace soravel::detail
