// Internal: forward kinematics fused with the joint Jacobian columns, for the algorithms that
// need both (one sweep over the joints instead of two), and the sweep that centre-of-mass paths
// need.
#pragma once

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body::detail {

// liMi, oMi and Data::J at q (q has the model's nq entries; sizes are the caller's to check).
void forward_kinematics_with_jacobians(const Model& model, Data& data, const double* q);

// forward_kinematics(q, v, a) without the world-axes motions: liMi, oMi and the local v and a,
// all that center_of_mass(ACCELERATION) reads; ov and oa are left as they were. Sizes checked.
void forward_kinematics_local_motions(const Model& model, Data& data,
                                      const Eigen::Ref<const VectorXd>& q,
                                      const Eigen::Ref<const VectorXd>& v,
                                      const Eigen::Ref<const VectorXd>& a);

// forward_kinematics(q, v) for the joints before `end` only: a joint's placement and motion
// depend on its ancestors alone, which come before it. Sizes are the caller's to check.
void forward_kinematics_through(const Model& model, Data& data, const double* q, const double* v,
                                std::size_t end);

// Data::liMi at q from liMi placed at `placed` (both with the model's nq entries): only the
// joints whose coordinates differ bit for bit are placed again; oMi are left as they were.
void replace_moved_joints(const Model& model, Data& data, const double* q, const double* placed);

// generalized_gravity on the liMi as they stand (sizes are the caller's to check).
const VectorXd& gravity_on_placements(const Model& model, Data& data);

// coriolis_times_velocity at velocity v (the model's nv entries) on the liMi as they stand.
const VectorXd& coriolis_on_placements(const Model& model, Data& data, const double* v);

}  // namespace soravel::rigid_body::detail
