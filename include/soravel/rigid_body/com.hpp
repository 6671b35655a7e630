// Centre of mass of the robot and its Jacobian.
//
// What is summed: every joint's inertia except the universe's (links welded to the world count
// in total_mass but not here). Data::mass is that mass; with a zero mass the centre of mass is
// NaN. All quantities are in world axes. Sizes are checked (std::invalid_argument), as is the
// Data against the model. No heap allocation.
#pragma once

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body {

// Forward kinematics at q, Data::com and Data::mass. Returns Data::com.
const Vector3d& center_of_mass(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q);
// Also Data::vcom = Jcom v.
const Vector3d& center_of_mass(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q,
                               const Eigen::Ref<const VectorXd>& v);
// Also Data::acom = Jcom a + (d/dt Jcom) v; with a = 0 it is the drift (d/dt Jcom) v.
const Vector3d& center_of_mass(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q,
                               const Eigen::Ref<const VectorXd>& v,
                               const Eigen::Ref<const VectorXd>& a);

// Forward kinematics at q, Data::J (the joint Jacobians), Data::com, Data::mass and
// Data::Jcom (3 x nv, cdot = Jcom v). Returns Data::Jcom.
const Eigen::Matrix3Xd& com_jacobian(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q);

}  // namespace soravel::rigid_body
