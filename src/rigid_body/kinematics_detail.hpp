// Internal: forward kinematics fused with the joint Jacobian columns, for the algorithms that
// need both (one sweep over the joints instead of two).
#pragma once

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body::detail {

// liMi, oMi and Data::J at q (q has the model's nq entries; sizes are the caller's to check).
void forward_kinematics_with_jacobians(const Model& model, Data& data, const double* q);

}  // namespace soravel::rigid_body::detail
