// Reduced models: some joints locked at a reference configuration.
#pragma once

#include <vector>

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body {

// The model with the joints locked_joints welded at their values in q_ref (size nq). Kept
// joints keep their order, names, kinds and limits; each hangs on its nearest kept ancestor,
// with the locked chain in between folded into its placement, so every frame stays where it was
// at q_ref. A locked joint's JOINT frame becomes a FIXED_JOINT frame of the same name, and its
// inertia (with the links merged into it) is added to the nearest kept ancestor's. Frames keep
// the full model's order; name and gravity are copied.
// locked_joints is a set: order and repeats do not matter. Throws std::invalid_argument for
// joint 0, an index out of range, a q_ref of the wrong size, or a non-finite q_ref entry of a
// locked joint.
Model build_reduced_model(const Model& model, const std::vector<JointIndex>& locked_joints,
                          const Eigen::Ref<const VectorXd>& q_ref);

}  // namespace soravel::rigid_body
