// Inverse dynamics and the joint-space inertia matrix:
//   tau = M(q) a + C(q, v) v + g(q), with the model's gravity.
//
// Every function checks the sizes of q, v, a (std::invalid_argument) and that the Data was made
// for the model, then runs without heap allocation. Each writes liMi and oMi of the Data (as
// forward_kinematics(q) does) and its own result buffer, which it returns.
#pragma once

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body {

// Recursive Newton-Euler: the base moves with acceleration -gravity, so gravity appears as
// g(q). Writes data.v (local joint velocities), data.a_gf (accelerations with gravity), data.f
// (joint forces, local) and data.tau. With a free-flyer root, tau's first six entries are the
// wrench [force; torque] the base needs, in base axes at the base origin.
const VectorXd& rnea(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q,
                     const Eigen::Ref<const VectorXd>& v, const Eigen::Ref<const VectorXd>& a);

// Composite rigid body algorithm: data.M, both triangles filled, exactly symmetric. Writes
// data.J (the joint Jacobians at q, as compute_joint_jacobians) and data.Ycrb (subtree
// inertias in world axes about the world origin).
const MatrixXd& crba(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q);

// g(q) = rnea(q, 0, 0), into data.g.
const VectorXd& generalized_gravity(const Model& model, Data& data,
                                    const Eigen::Ref<const VectorXd>& q);

// C(q, v) v = rnea(q, v, 0) - g(q), into data.Cv; computed as one pass without gravity.
const VectorXd& coriolis_times_velocity(const Model& model, Data& data,
                                        const Eigen::Ref<const VectorXd>& q,
                                        const Eigen::Ref<const VectorXd>& v);

// Sets the linear part of model.gravity (m/s^2, world axes); the angular part stays.
void set_gravity(Model& model, const Vector3d& linear);

}  // namespace soravel::rigid_body
