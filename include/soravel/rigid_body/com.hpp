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

// The same quantities from what forward kinematics left in data, without running it: POSITION
// reads oMi (Data::com, Data::mass), VELOCITY also v (Data::vcom), ACCELERATION also a
// (Data::acom; bias_accelerations gives the drift). Returns Data::com.
enum class KinematicLevel { POSITION = 0, VELOCITY = 1, ACCELERATION = 2 };
const Vector3d& center_of_mass(const Model& model, Data& data, KinematicLevel level);

// Forward kinematics at q, Data::J (the joint Jacobians), Data::com, Data::mass and
// Data::Jcom (3 x nv, cdot = Jcom v). Returns Data::Jcom.
const Eigen::Matrix3Xd& com_jacobian(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q);
// Data::com, Data::mass and Data::Jcom from the oMi and the joint Jacobians Data::J already in
// data (compute_joint_jacobians). Returns Data::Jcom.
const Eigen::Matrix3Xd& com_jacobian(const Model& model, Data& data);

}  // namespace soravel::rigid_body
