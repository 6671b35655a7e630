// Joint and frame Jacobians, their time variation and the kinematic Hessians.
//
// The joint Jacobians are computed once per state into Data::J (6 x nv): column c holds
// Ad(oMi[k]) S_k for the joint k owning dof c (world axes, at the world origin). Frame and joint
// Jacobians are then read from it in any ReferenceFrame: 6 x nv, linear rows first, zero outside
// the columns of the dofs that move the frame (supports of its parent joint).
//   WORLD:               spatial velocity at the world origin, world axes.
//   LOCAL_WORLD_ALIGNED: velocity of the frame origin and angular velocity, world axes.
//   LOCAL:               the same two in the frame's own axes.
//
// Time variations are the exact derivatives d/dt J along q(t) = q (+) t v, so that
// dJ_LWA v is the classical acceleration of the frame origin (and the angular acceleration) at
// zero joint acceleration.
//
// Sizes of q, v and of the output matrices are checked (std::invalid_argument), as is the Data
// against the model; indices out of range give std::out_of_range. No heap allocation.
#pragma once

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body {

// Forward kinematics at q (liMi, oMi) and Data::J. Returns Data::J.
const MatrixXd& compute_joint_jacobians(const Model& model, Data& data,
                                        const Eigen::Ref<const VectorXd>& q);
// Data::J from the oMi already in data (no forward kinematics).
const MatrixXd& compute_joint_jacobians(const Model& model, Data& data);

// Forward kinematics at (q, v) (adds v, ov), Data::J and Data::dJ (d/dt J in WORLD). Returns
// Data::dJ.
const MatrixXd& compute_joint_jacobians_time_variation(const Model& model, Data& data,
                                                       const Eigen::Ref<const VectorXd>& q,
                                                       const Eigen::Ref<const VectorXd>& v);

// Data::J and Data::dJ from the oMi and ov already in data (no forward kinematics).
const MatrixXd& compute_joint_jacobians_time_variation(const Model& model, Data& data);

// Jacobian of joint j (that of its JOINT frame) from Data::J, into J (6 x nv).
void joint_jacobian(const Model& model, const Data& data, JointIndex joint, ReferenceFrame rf,
                    Eigen::Ref<MatrixXd> J);
// Jacobian of a frame from Data::J, into J (6 x nv). Also refreshes data.oMf[frame].
void frame_jacobian(const Model& model, Data& data, FrameIndex frame, ReferenceFrame rf,
                    Eigen::Ref<MatrixXd> J);

// Time variations from Data::J, Data::dJ and Data::ov (compute_joint_jacobians_time_variation).
void joint_jacobian_time_variation(const Model& model, const Data& data, JointIndex joint,
                                   ReferenceFrame rf, Eigen::Ref<MatrixXd> dJ);
// Also refreshes data.oMf[frame].
void frame_jacobian_time_variation(const Model& model, Data& data, FrameIndex frame,
                                   ReferenceFrame rf, Eigen::Ref<MatrixXd> dJ);

// Kinematic Hessians: H has 6 rows and nv * nv columns, nv slices of 6 x nv side by side; slice
// k (columns k nv .. k nv + nv - 1) is H_k = dJ/dq_k, the derivative along q (+) eps e_k, at the
// state of the joint Jacobians in data. The slices derive from Data::J alone: this computes
// forward kinematics and the joint Jacobians at q.
void kinematic_hessians(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q);

// Hessian of joint j's (frame's) Jacobian in rf (LOCAL is what the manipulability measures use;
// WORLD and LOCAL_WORLD_ALIGNED are the derivatives of those Jacobians). Frames and joints on
// the universe have zero slices.
void joint_kinematic_hessian(const Model& model, Data& data, JointIndex joint, ReferenceFrame rf,
                             Eigen::Ref<MatrixXd> H);
// Also refreshes data.oMf[frame].
void frame_kinematic_hessian(const Model& model, Data& data, FrameIndex frame, ReferenceFrame rf,
                             Eigen::Ref<MatrixXd> H);

}  // namespace soravel::rigid_body
