// Cheap conservative distance bounds between the geometry objects of a collision model.
//
// Every object gets a bounding sphere and an oriented bounding box, both fixed in the frame of
// its parent joint. From the two joints' world placements, compute_pair_lower_bound returns a
// number that never exceeds the exact distance of the two objects, so a caller may skip the
// exact query of a pair whose bound already clears its threshold.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "soravel/rigid_body/geometry.hpp"

namespace soravel {

// Bounding volumes of one geometry object, in its parent joint's frame.
struct BroadphaseEntry {
  Eigen::Vector3d sphere_center = Eigen::Vector3d::Zero();
  double sphere_radius = 0.0;
  Eigen::Vector3d box_center = Eigen::Vector3d::Zero();
  // Orientation of the box: the rotation of the object's placement in its parent joint.
  Eigen::Matrix3d box_rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d box_half_extents = Eigen::Vector3d::Zero();
  // No point of the object lies farther than this from the joint origin.
  double reach = 0.0;
};

class SphereBroadphase {
 public:
  // Extra distance the users of the bound add to their thresholds; the class never reads it.
  double margin = 0.01;
  // One entry per geometry object, in the model's object order.
  std::vector<BroadphaseEntry> entries;

  // Replaces the entries with those of every object of the model. An object without a shape
  // gets a zero-size sphere and box at its placement.
  void build(const rigid_body::GeometryModel& model);

  // Lower bound of the distance between objects a and b (both must have entries) with their
  // parent joints at the given world placements; negative when the volumes overlap. The best of
  // the sphere gap and the box separation over world axes, box axes and edge-pair axes.
  double compute_pair_lower_bound(std::uint64_t a, std::uint64_t b, const Eigen::Vector3d& t_a,
                                  const Eigen::Matrix3d& R_a, const Eigen::Vector3d& t_b,
                                  const Eigen::Matrix3d& R_b) const;
};

}  // namespace soravel
