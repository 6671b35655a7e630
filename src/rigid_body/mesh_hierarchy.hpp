// A mesh's collision-library hierarchy together with the clusters of its hull points (internal):
// the shape's public layout stays as it is, and the distance queries reach the clusters through
// the hierarchy the shape already holds.
#pragma once

#include <vector>

#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/math/bv/OBBRSS.h>

#include "rigid_body/geometry_convex.hpp"

namespace soravel::rigid_body::detail {

class MeshHierarchy : public fcl::BVHModel<fcl::OBBRSSd> {
 public:
  // Cluster k holds the hull points hull_cluster_order[begin, end); none for small point sets.
  std::vector<HullCluster> hull_clusters;
  std::vector<int> hull_cluster_order;
};

}  // namespace soravel::rigid_body::detail
