// Forward kinematics and frame placements.
//
// All functions check the sizes of q, v, a against the model (std::invalid_argument) and the
// Data against the model, then run without heap allocation.
#pragma once

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body {

// X_j(q): the joint's own motion, for the joint's slice of q (q_joint has the joint's nq entries).
SE3 joint_transform(const JointModel& joint, const double* q_joint);

// liMi, oMi.
void forward_kinematics(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q);
// Also the joint velocities: v (local) and ov (world axes, world origin).
void forward_kinematics(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q,
                        const Eigen::Ref<const VectorXd>& v);
// Also the joint accelerations a (local; the bias acceleration when a = 0) and oa.
void forward_kinematics(const Model& model, Data& data, const Eigen::Ref<const VectorXd>& q,
                        const Eigen::Ref<const VectorXd>& v, const Eigen::Ref<const VectorXd>& a);

// Data::a and Data::oa at zero joint acceleration (the bias accelerations), from the liMi, oMi
// and v that forward kinematics with velocities left in data.
void bias_accelerations(const Model& model, Data& data);

// oMf of every frame from the current oMi (frame 0 stays identity).
void update_frame_placements(const Model& model, Data& data);
// oMf of one frame from the current oMi; std::out_of_range for a bad index.
const SE3& frame_placement(const Model& model, Data& data, FrameIndex frame);

}  // namespace soravel::rigid_body
