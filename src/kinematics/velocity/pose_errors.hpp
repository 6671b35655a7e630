// Axis masks, pose errors and rotation-vector rates shared by the pose bound rows.
#pragma once

#include <Eigen/Core>

#include "soravel/rigid_body/lie.hpp"
#include "soravel/rigid_body/spatial.hpp"

namespace soravel::detail {

inline bool axis_selected(double mask_entry) { return mask_entry > 0.5; }

template <typename Derived>
int selected_axis_count(const Eigen::DenseBase<Derived>& mask) {
  int count = 0;
  for (Eigen::Index j = 0; j < mask.size(); ++j)
    if (axis_selected(mask[j])) ++count;
  return count;
}

// (p - p_ref, log(R_ref^T R)): the position error in world axes, the rotation error in the
// reference's axes.
inline rigid_body::Vector6d pose_error(const rigid_body::SE3& pose,
                                       const Eigen::Matrix3d& reference_rotation,
                                       const Eigen::Vector3d& reference_translation) {
  rigid_body::Vector6d e;
  e.head<3>() = pose.translation() - reference_translation;
  e.tail<3>() = rigid_body::log3(reference_rotation.transpose() * pose.rotation());
  return e;
}

// (position, rotation vector) of T_a^-1 T_b.
inline rigid_body::Vector6d relative_pose_coordinates(const rigid_body::SE3& T_a,
                                                      const rigid_body::SE3& T_b) {
  const rigid_body::SE3 relative = T_a.inverse() * T_b;
  rigid_body::Vector6d x;
  x << relative.translation(), rigid_body::log3(relative.rotation());
  return x;
}

}  // namespace soravel::detail
