// Internals of the post-step collision evaluation shared with its tests.
#pragma once

#include <Eigen/Core>

#include "soravel/detail/kinematics_solver_state.hpp"
#include "soravel/sphere_broadphase.hpp"

namespace soravel::detail {

// Upper bound of how far any point of a geometry object (broadphase entry `entry`, parent joint
// now at (R, t)) can have moved since the certificate's configuration: the joint's turn times
// the object's reach plus the joint's travel. NaN when the certificate holds no such joint.
double geometry_motion_bound(const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                             const BroadphaseEntry& entry,
                             const PostStepCollisionDistanceCertificate& certificate,
                             std::size_t joint);

}  // namespace soravel::detail
