// Closed-form distances and a support-function bound for convex bodies (internal).
//
// Every function returns a Witness for the ordered pair (A, B): d signed, p1 on A, p2 on B,
// n from A to B, p2 - p1 = d n.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <vector>

namespace soravel::rigid_body::detail {

struct Witness {
  double d = 0.0;
  Eigen::Vector3d p1 = Eigen::Vector3d::Zero();
  Eigen::Vector3d p2 = Eigen::Vector3d::Zero();
  Eigen::Vector3d n = Eigen::Vector3d::UnitX();
};

// The same result for the pair (B, A).
inline Witness swapped(const Witness& w) {
  Witness s;
  s.d = w.d;
  s.p1 = w.p2;
  s.p2 = w.p1;
  s.n = -w.n;
  return s;
}

// Grows A by ra and B by rb (spheres around cores, swept-sphere radii).
inline void inflate(Witness& w, double ra, double rb) {
  w.d -= ra + rb;
  w.p1 += ra * w.n;
  w.p2 -= rb * w.n;
}

// A unit vector perpendicular to u (u need not be unit; zero u gives x).
Eigen::Vector3d any_perpendicular(const Eigen::Vector3d& u);

// Closest-point pairs between cores; the distance is never negative for these.
Witness point_point(const Eigen::Vector3d& a, const Eigen::Vector3d& b);
Witness point_segment(const Eigen::Vector3d& c, const Eigen::Vector3d& a, const Eigen::Vector3d& b);
Witness segment_segment(const Eigen::Vector3d& a0, const Eigen::Vector3d& a1,
                        const Eigen::Vector3d& b0, const Eigen::Vector3d& b1);
Witness point_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                       const Eigen::Vector3d& c);

// Distance of two triangles (vertices a[3], b[3]) while they are apart: the nearest of their
// vertex-face and edge-edge pairs. False, with w unchanged, when that pair is not proven
// nearest (the triangles touch or cross): the caller then needs the general convex distance.
bool separated_triangles(const Eigen::Vector3d* a, const Eigen::Vector3d* b, Witness& w);

// Signed distance from a point to a solid box (half sides h) or cylinder (radius r, half length
// h, along local z) at pose (R, t).
Witness point_box(const Eigen::Vector3d& p, const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                  const Eigen::Vector3d& h);
Witness point_cylinder(const Eigen::Vector3d& p, const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                       double r, double h);

// Points of a hull in a sphere: a support query skips a cluster whose sphere stays below the
// best point found.
struct HullCluster {
  Eigen::Vector3d center;
  // Per unit of the direction's length: how far past the centre's dot a point's dot may lie,
  // its points' distance from the centre and a margin far above the dot products' rounding.
  double reach;
  int begin, end;
};

// Splits hull points into clusters of about the square root of their number (none for fewer
// than 32 points); order lists the points cluster by cluster.
void build_hull_clusters(const std::vector<Eigen::Vector3d>& points, std::vector<HullCluster>& clusters,
                         std::vector<int>& order);

// A convex body given by its support function.
struct Convex {
  enum Kind { POINT, SEGMENT, TRIANGLE, BOX, CYLINDER, CONE, ELLIPSOID, HULL };
  Kind kind = POINT;
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();  // BOX, CYLINDER, CONE, ELLIPSOID
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
  Eigen::Vector3d size = Eigen::Vector3d::Zero();   // half sides; (r, h); radii
  Eigen::Vector3d v[3];                              // POINT, SEGMENT, TRIANGLE vertices (world);
                                                     // HULL: v[0] a point inside (world)
  const Eigen::Vector3d* points = nullptr;           // HULL: vertices in its frame (R, t)
  int npoints = 0;
  // HULL: the points' clusters (none: every point is looked at).
  const HullCluster* clusters = nullptr;
  const int* cluster_order = nullptr;
  int nclusters = 0;

  // Farthest point along u, and the centre of the set of farthest points.
  Eigen::Vector3d support(const Eigen::Vector3d& u) const;
  Eigen::Vector3d support_center(const Eigen::Vector3d& u) const;
  double support_value(const Eigen::Vector3d& u) const { return u.dot(support(u)); }
  Eigen::Vector3d center() const;
  bool curved() const { return kind == CYLINDER || kind == CONE || kind == ELLIPSOID; }
  // Face normals and edge directions, the separating-axis candidates.
  int face_normals(Eigen::Vector3d out[3]) const;
  int edge_directions(Eigen::Vector3d out[3]) const;
};

// Distance of two convex bodies by GJK with a duality-gap stop. False when they touch or
// overlap, or when no separation was proven within the iteration budget. `start`, a direction
// from A toward B (a pair's last answer), only speeds it up; zero: from the centres.
bool gjk_distance(const Convex& A, const Convex& B, Witness& w,
                  const Eigen::Vector3d& start = Eigen::Vector3d::Zero());

// Signed distance of two convex bodies: GJK when they are apart; otherwise the best
// separating direction among face normals, edge-edge cross products and the expanding
// polytope's answer, so the value never exceeds the true signed distance (exact for
// overlapping polytopes). Bounded: never loops.
Witness convex_distance(const Convex& A, const Convex& B);

}  // namespace soravel::rigid_body::detail
