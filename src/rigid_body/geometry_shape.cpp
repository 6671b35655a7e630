// Collision shapes: sizes, bounding boxes and the collision-library objects behind them.
#include <algorithm>
#include <array>
#include <map>
#include <utility>
#include <cmath>
#include <vector>
#include <stdexcept>
#include <string>

#include <Eigen/Eigenvalues>
#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/geometry/shape/box.h>
#include <fcl/geometry/shape/capsule.h>
#include <fcl/geometry/shape/cone.h>
#include <fcl/geometry/shape/cylinder.h>
#include <fcl/geometry/shape/ellipsoid.h>
#include <fcl/geometry/shape/sphere.h>
#include <fcl/math/bv/OBBRSS.h>

#include "rigid_body/mesh_hierarchy.hpp"
#include "soravel/rigid_body/geometry.hpp"

namespace soravel::rigid_body {

// Hull points split at the median of their widest box side until each cluster holds about the
// square root of their number: a support query then looks at every cluster's sphere and at the
// points of the few whose sphere reaches past the best point found.
void detail::build_hull_clusters(const std::vector<Eigen::Vector3d>& points, std::vector<HullCluster>& clusters,
                                 std::vector<int>& order) {
  // Cleared before the size test, so a small point set leaves both lists empty and not with old
  // contents.
  clusters.clear();
  order.clear();
  const int n = static_cast<int>(points.size());
  if (n < 32) return;
  // For 1000 points the limit is 32: halving gives 500, 250, 125, 62 or 63, then 31 or 32, which
  // makes 32 clusters.
  const int leaf = std::max(4, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n)))));
  order.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  // Here k is a position in order, not a point index. The points themselves never move.
  const auto point = [&](int k) -> const Eigen::Vector3d& {
    return points[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
  };
  // Half-open ranges of order still to be handled, kept as a stack in place of recursion.
  std::vector<std::pair<int, int>> pending = {{0, n}};
  while (!pending.empty()) {
    const auto [begin, end] = pending.back();
    pending.pop_back();
    Eigen::Vector3d lo = point(begin), hi = lo;
    for (int k = begin; k < end; ++k) {
      lo = lo.cwiseMin(point(k));
      hi = hi.cwiseMax(point(k));
    }
    if (end - begin > leaf) {
      int axis = 0;
      (hi - lo).maxCoeff(&axis);
      const int middle = begin + (end - begin) / 2;
      std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end, [&](int a, int b) {
        const double x = points[static_cast<std::size_t>(a)][axis], y = points[static_cast<std::size_t>(b)][axis];
        // Equal coordinates are ordered by index, so the two halves are fully determined even for
        // points in one plane.
        return x < y || (x == y && a < b);
      });
      // The later half is pushed first so that the earlier one is popped next, and clusters come
      // out in ascending order of their ranges.
      pending.emplace_back(middle, end);
      pending.emplace_back(begin, middle);
      continue;
    }
    HullCluster c;
    c.center = 0.5 * (lo + hi);
    double radius = 0.0;
    for (int k = begin; k < end; ++k) radius = std::max(radius, (point(k) - c.center).norm());
    // The margin grows with the coordinates to cover rounding in the centre and the norms. The
    // last term keeps the reach positive even if all points sit at the origin, where the other
    // terms are zero.
    c.reach = radius + 1e-12 * (c.center.norm() + 2.0 * radius) + 1e-300;
    // The range refers to order, so clusters and order only make sense together.
    c.begin = begin;
    c.end = end;
    clusters.push_back(c);
  }
}

const char* node_type_name(NodeType type) {
  switch (type) {
    case NodeType::BV_UNKNOWN: return "BV_UNKNOWN";
    case NodeType::BV_AABB: return "BV_AABB";
    case NodeType::BV_OBB: return "BV_OBB";
    case NodeType::BV_RSS: return "BV_RSS";
    case NodeType::BV_kIOS: return "BV_kIOS";
    case NodeType::BV_OBBRSS: return "BV_OBBRSS";
    case NodeType::BV_KDOP16: return "BV_KDOP16";
    case NodeType::BV_KDOP18: return "BV_KDOP18";
    case NodeType::BV_KDOP24: return "BV_KDOP24";
    case NodeType::GEOM_BOX: return "GEOM_BOX";
    case NodeType::GEOM_SPHERE: return "GEOM_SPHERE";
    case NodeType::GEOM_CAPSULE: return "GEOM_CAPSULE";
    case NodeType::GEOM_CONE: return "GEOM_CONE";
    case NodeType::GEOM_CYLINDER: return "GEOM_CYLINDER";
    case NodeType::GEOM_CONVEX: return "GEOM_CONVEX";
    case NodeType::GEOM_PLANE: return "GEOM_PLANE";
    case NodeType::GEOM_HALFSPACE: return "GEOM_HALFSPACE";
    case NodeType::GEOM_TRIANGLE: return "GEOM_TRIANGLE";
    case NodeType::GEOM_OCTREE: return "GEOM_OCTREE";
    case NodeType::GEOM_ELLIPSOID: return "GEOM_ELLIPSOID";
  }
  // Reached for a value outside the enumeration. The switch has no default, which lets the
  // compiler warn about a new enumerator without a name.
  return "BV_UNKNOWN";
}

namespace {

// Zero passes, so flat or point-like shapes count as valid; NaN, infinity and negative sizes do
// not.
bool size_ok(double x) { return std::isfinite(x) && x >= 0.0; }

// Never returns, which is why the accessors below can end in it without a return value.
[[noreturn]] void wrong_kind(const char* accessor, NodeType type) {
  throw std::logic_error(std::string("CollisionShape::") + accessor + " is not defined for " +
                         node_type_name(type));
}

using Node = CollisionShape::BoundNode;

// Box of the node's vertices along the given axes (columns): centre, half extents, and the
// area of half its surface, the measure by which two candidate boxes are compared.
struct NodeBox {
  // The columns are unit vectors. The centre is given in mesh coordinates, while the half extents
  // are measured along these columns.
  Eigen::Matrix3d axes;
  Eigen::Vector3d center;
  Eigen::Vector3d half;
  // The sum of the products of half extents: halves of 1, 2 and 3 give 2 + 6 + 3 = 11, against a
  // full surface of 88. Only the comparison between boxes matters, so the factor has no effect.
  double area;
};

NodeBox box_along(const Eigen::Matrix3d& axes, const std::vector<Eigen::Vector3d>& V,
                  const std::vector<CollisionShape::Triangle>& T, const std::vector<int>& order,
                  int begin, int end) {
  // Starts inverted so that the first vertex sets both ends. The range must hold at least one
  // triangle, or the box stays infinite.
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(INFINITY), hi = -lo;
  for (int i = begin; i < end; ++i) {
    for (int k : T[order[i]]) {
      const Eigen::Vector3d x = axes.transpose() * V[k];
      lo = lo.cwiseMin(x);
      hi = hi.cwiseMax(x);
    }
  }
  NodeBox b;
  b.axes = axes;
  b.half = 0.5 * (hi - lo);
  // The middle was found in box coordinates and is turned back into mesh coordinates here.
  b.center = axes * (0.5 * (lo + hi));
  b.area = b.half.x() * b.half.y() + b.half.y() * b.half.z() + b.half.z() * b.half.x();
  return b;
}

// Top-down: split at the median triangle centroid along the longest side of the node's box,
// down to leaves of at most two triangles. Spheres and boxes enclose every vertex of their node.
int build_node(const std::vector<Eigen::Vector3d>& V, const std::vector<CollisionShape::Triangle>& T,
               const std::vector<Eigen::Vector3d>& centroids, std::vector<int>& order, int begin,
               int end, std::vector<Node>& tree) {
  // The mean runs over triangle corners, so a vertex shared by several triangles counts once for
  // each of them. An empty range would divide by zero below.
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  int count = 0;
  for (int i = begin; i < end; ++i)
    for (int k : T[order[i]]) mean += V[k], ++count;
  mean /= static_cast<double>(count);
  // Not divided by the count, as a common factor leaves the eigenvectors unchanged.
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
  for (int i = begin; i < end; ++i)
    for (int k : T[order[i]]) cov.noalias() += (V[k] - mean) * (V[k] - mean).transpose();
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(cov);
  Eigen::Matrix3d principal = eig.eigenvectors();
  // Flipping one column turns a mirrored frame into a proper rotation; the box it spans stays the
  // same.
  if (principal.determinant() < 0.0) principal.col(0) = -principal.col(0);
  // The box along the mesh axes is the fallback if the eigenvalue solver fails, and it also wins
  // ties.
  NodeBox box = box_along(Eigen::Matrix3d::Identity(), V, T, order, begin, end);
  if (eig.info() == Eigen::Success && principal.allFinite()) {
    const NodeBox oriented = box_along(principal, V, T, order, begin, end);
    if (oriented.area < box.area) box = oriented;
  }
  Node node;
  node.axes = box.axes;
  node.center = box.center;
  node.half_extents = box.half;
  double r2 = 0.0;
  for (int i = begin; i < end; ++i)
    for (int k : T[order[i]]) r2 = std::max(r2, (V[k] - node.center).squaredNorm());
  // One step up, since the rounded square root could fall just short of the farthest vertex.
  node.radius = std::nextafter(std::sqrt(r2), INFINITY);
  // Rounding in the projections must not leave a vertex outside the box.
  for (int k = 0; k < 3; ++k)
    node.half_extents[k] = std::nextafter(node.half_extents[k] * (1.0 + 1e-12) + 1e-15, INFINITY);
  node.begin = begin;
  node.end = end;
  node.left = node.right = -1;
  // The node goes in before its children, so the root is at index 0 and each parent has a lower
  // index than its children.
  const int index = static_cast<int>(tree.size());
  tree.push_back(node);
  // A leaf keeps -1 for both children.
  if (end - begin <= 2) return index;
  int axis = 0;
  if (box.half[1] > box.half[axis]) axis = 1;
  if (box.half[2] > box.half[axis]) axis = 2;
  const Eigen::Vector3d direction = box.axes.col(axis);
  // Splitting by count and not by position keeps both sides filled even if all centroids coincide.
  // Five triangles split into 2 and 3, and the 3 into 1 and 2.
  const int mid = begin + (end - begin) / 2;
  // Only this node's range is reordered, so the ranges already stored in its ancestors still cover
  // the same triangles.
  std::nth_element(order.begin() + begin, order.begin() + mid, order.begin() + end, [&](int a, int b) {
    return centroids[a].dot(direction) < centroids[b].dot(direction);
  });
  const int left = build_node(V, T, centroids, order, begin, mid, tree);
  const int right = build_node(V, T, centroids, order, mid, end, tree);
  // Written through the index, because the recursive calls may have reallocated the tree and the
  // local node is only a copy.
  tree[index].left = left;
  tree[index].right = right;
  return index;
}

// Expects at least one triangle and valid indices, which mesh() checks beforehand. Node ranges
// refer to order, and order gives the triangle indices.
void build_bound_tree(const std::vector<Eigen::Vector3d>& V,
                       const std::vector<CollisionShape::Triangle>& T, std::vector<Node>& tree,
                       std::vector<int>& order) {
  std::vector<Eigen::Vector3d> centroids;
  centroids.reserve(T.size());
  for (const auto& t : T) centroids.push_back((V[t[0]] + V[t[1]] + V[t[2]]) / 3.0);
  order.resize(T.size());
  for (std::size_t i = 0; i < T.size(); ++i) order[i] = static_cast<int>(i);
  tree.clear();
  // An estimate and not a limit: six triangles split into 3 + 3 and each of those into 1 + 2,
  // seven nodes for a reserve of six.
  tree.reserve(2 * T.size() / 3 + 2);
  build_node(V, T, centroids, order, 0, static_cast<int>(T.size()), tree);
}

// Closed: every edge (vertices identified by position) borders exactly two triangles. Convex:
// no vertex lies in front of a triangle's plane by more than 1e-6 of the mesh's size.
bool closed_and_convex(const std::vector<Eigen::Vector3d>& V,
                       const std::vector<CollisionShape::Triangle>& T, double size) {
  // The convexity test costs triangles times vertices. Above the limit the answer is false without
  // a test, so false does not prove that a mesh is open or concave. Example: 4000 by 2002 is
  // tested, 5000 by 2502 is not.
  if (static_cast<double>(T.size()) * static_cast<double>(V.size()) > 1e7) return false;
  std::map<std::array<double, 3>, int> ids;
  std::vector<int> id(V.size());
  for (std::size_t i = 0; i < V.size(); ++i) {
    // emplace leaves an existing entry alone, so equal positions get the id of the first. A cube
    // stored with 24 vertices, four per face, comes down to 8 ids.
    id[i] = ids.emplace(std::array<double, 3>{V[i].x(), V[i].y(), V[i].z()},
                        static_cast<int>(ids.size()))
                .first->second;
  }
  std::map<std::pair<int, int>, int> edges;
  for (const auto& t : T) {
    for (int e = 0; e < 3; ++e) {
      const int a = id[t[e]], b = id[t[(e + 1) % 3]];
      // Two corners in the same place make an edge without length, and the mesh is taken as not
      // closed.
      if (a == b) return false;
      // The smaller id goes first, so both directions count as one edge and the winding plays no
      // part. A cube of 12 triangles makes 36 visits to 18 edges.
      ++edges[{std::min(a, b), std::max(a, b)}];
    }
  }
  for (const auto& e : edges) {
    // One visit means the border of a hole, three or more mean surfaces that meet along a line.
    if (e.second != 2) return false;
  }
  // The mean of the vertices lies inside a convex mesh and so tells the inner side of each plane.
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const auto& v : V) centroid += v;
  centroid /= static_cast<double>(V.size());
  const double eps = 1e-6 * size;
  for (const auto& t : T) {
    const Eigen::Vector3d& a = V[t[0]];
    Eigen::Vector3d n = (V[t[1]] - a).cross(V[t[2]] - a);
    const double len = n.norm();
    if (!(len > 0.0)) continue;  // a sliver says nothing about the sides
    n /= len;
    // The direction comes from the centroid, not from the triangle's winding, so mixed windings or
    // a mirrored mesh do not matter.
    if (n.dot(centroid - a) > 0.0) n = -n;  // outward
    for (const auto& v : V) {
      if (n.dot(v - a) > eps) return false;
    }
  }
  return true;
}

}  // namespace

// Parameters are stored as half sizes and radii, with zero in the slots a shape does not use. An
// invalid shape comes back without a collision-library object.
std::shared_ptr<CollisionShape> CollisionShape::make_primitive(NodeType type,
                                                               const Eigen::Vector3d& p) {
  std::shared_ptr<CollisionShape> s(new CollisionShape());
  s->type_ = type;
  s->params_ = p;
  if (!s->valid()) return s;  // kept for inspection; queries refuse it
  std::shared_ptr<fcl::CollisionGeometry<double>> g;
  switch (type) {
    case NodeType::GEOM_SPHERE: g = std::make_shared<fcl::Sphered>(p[0]); break;
    case NodeType::GEOM_BOX:
      // The library takes full lengths, so the stored halves are doubled again; the same holds for
      // the lengths of capsule, cylinder and cone.
      g = std::make_shared<fcl::Boxd>(2.0 * p[0], 2.0 * p[1], 2.0 * p[2]);
      break;
    case NodeType::GEOM_CAPSULE: g = std::make_shared<fcl::Capsuled>(p[0], 2.0 * p[1]); break;
    case NodeType::GEOM_CYLINDER: g = std::make_shared<fcl::Cylinderd>(p[0], 2.0 * p[1]); break;
    case NodeType::GEOM_CONE: g = std::make_shared<fcl::Coned>(p[0], 2.0 * p[1]); break;
    case NodeType::GEOM_ELLIPSOID:
      g = std::make_shared<fcl::Ellipsoidd>(p[0], p[1], p[2]);
      break;
    default: throw std::logic_error("unsupported primitive shape");
  }
  // The library keeps this box in the geometry and does not fill it in the constructor, so it is
  // computed before the shape is handed out.
  g->computeLocalAABB();
  s->fcl_ = std::move(g);
  return s;
}

std::shared_ptr<CollisionShape> CollisionShape::sphere(double radius) {
  return make_primitive(NodeType::GEOM_SPHERE, Eigen::Vector3d(radius, 0.0, 0.0));
}
// Takes full side lengths: a box of 1 by 2 by 4 is stored as (0.5, 1, 2).
std::shared_ptr<CollisionShape> CollisionShape::box(double x, double y, double z) {
  return make_primitive(NodeType::GEOM_BOX, Eigen::Vector3d(0.5 * x, 0.5 * y, 0.5 * z));
}
// The length is that of the straight part, without the round ends. Radius 0.1 and length 0.4 reach
// 0.3 from the centre along z.
std::shared_ptr<CollisionShape> CollisionShape::capsule(double radius, double length) {
  return make_primitive(NodeType::GEOM_CAPSULE, Eigen::Vector3d(radius, 0.5 * length, 0.0));
}
std::shared_ptr<CollisionShape> CollisionShape::cylinder(double radius, double length) {
  return make_primitive(NodeType::GEOM_CYLINDER, Eigen::Vector3d(radius, 0.5 * length, 0.0));
}
std::shared_ptr<CollisionShape> CollisionShape::cone(double radius, double length) {
  return make_primitive(NodeType::GEOM_CONE, Eigen::Vector3d(radius, 0.5 * length, 0.0));
}
std::shared_ptr<CollisionShape> CollisionShape::ellipsoid(double rx, double ry, double rz) {
  return make_primitive(NodeType::GEOM_ELLIPSOID, Eigen::Vector3d(rx, ry, rz));
}

// Everything that can be wrong with the input is checked first, since the steps after it index the
// vertices without further tests. The arguments are taken by value and moved into the shape at the
// end.
std::shared_ptr<CollisionShape> CollisionShape::mesh(std::vector<Eigen::Vector3d> vertices,
                                                     std::vector<Triangle> triangles) {
  if (triangles.empty()) throw std::invalid_argument("mesh has no triangle");
  const long nv = static_cast<long>(vertices.size());
  for (const auto& v : vertices) {
    if (!v.allFinite()) throw std::invalid_argument("mesh has a non-finite vertex");
  }
  for (const auto& t : triangles) {
    for (int i : t) {
      if (i < 0 || i >= nv) throw std::invalid_argument("mesh triangle index out of range");
    }
  }

  std::shared_ptr<CollisionShape> s(new CollisionShape());
  s->type_ = NodeType::BV_OBBRSS;

  std::vector<fcl::Vector3d> fv(vertices.begin(), vertices.end());
  std::vector<fcl::Triangle> ft;
  ft.reserve(triangles.size());
  for (const auto& t : triangles) {
    ft.emplace_back(static_cast<std::size_t>(t[0]), static_cast<std::size_t>(t[1]),
                    static_cast<std::size_t>(t[2]));
  }
  build_bound_tree(vertices, triangles, s->tree_, s->tree_order_);

  auto bvh = std::make_shared<detail::MeshHierarchy>();
  try {
    if (bvh->beginModel(static_cast<int>(ft.size()), static_cast<int>(fv.size())) != fcl::BVH_OK ||
        bvh->addSubModel(fv, ft) != fcl::BVH_OK || bvh->endModel() != fcl::BVH_OK) {
      throw std::invalid_argument("could not build the mesh hierarchy");
    }
    bvh->computeLocalAABB();
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("could not build the mesh hierarchy: ") + e.what());
  }
  // Kept before the move because fcl_ does not expose the mesh hierarchy's own members. The shape
  // keeps the object alive, so the pointer is good for filling the clusters below.
  detail::MeshHierarchy* const bvh_clusters = bvh.get();
  s->fcl_ = std::move(bvh);

  AABB box;
  box.min = box.max = vertices.empty() ? Eigen::Vector3d::Zero() : vertices.front();
  for (const auto& v : vertices) {
    box.min = box.min.cwiseMin(v);
    box.max = box.max.cwiseMax(v);
  }
  s->mesh_aabb_ = box;
  // The diagonal of the bounding box serves as the mesh size, which makes the convexity tolerance
  // relative: 2e-6 for a diagonal of 2.
  s->closed_convex_ = closed_and_convex(vertices, triangles, (box.max - box.min).norm());
  // All distinct vertices, with no hull computed: the farthest point in a given direction is the
  // same for them as for their hull.
  std::vector<Eigen::Vector3d> distinct = vertices;
  const auto lexical = [](const Eigen::Vector3d& x, const Eigen::Vector3d& y) {
    return std::lexicographical_compare(x.data(), x.data() + 3, y.data(), y.data() + 3);
  };
  // Sorting brings equal points together, which unique needs. The order is well defined because
  // non-finite vertices were refused.
  std::sort(distinct.begin(), distinct.end(), lexical);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  s->hull_points_ = std::move(distinct);
  // Clusters store indices into hull_points_, so they are built from its final order and would be
  // wrong after a later change to it.
  detail::build_hull_clusters(s->hull_points_, bvh_clusters->hull_clusters, bvh_clusters->hull_cluster_order);
  // Moved last, as the trees, the box and the convexity test above still read both lists.
  s->vertices_ = std::move(vertices);
  s->triangles_ = std::move(triangles);
  return s;
}

double CollisionShape::radius() const {
  switch (type_) {
    case NodeType::GEOM_SPHERE:
    case NodeType::GEOM_CAPSULE:
    case NodeType::GEOM_CYLINDER:
    case NodeType::GEOM_CONE: return params_[0];
    default: wrong_kind("radius", type_);
  }
}

// For a capsule this leaves out the round ends, which add the radius on either side.
double CollisionShape::half_length() const {
  switch (type_) {
    case NodeType::GEOM_CAPSULE:
    case NodeType::GEOM_CYLINDER:
    case NodeType::GEOM_CONE: return params_[1];
    default: wrong_kind("half_length", type_);
  }
}

Eigen::Vector3d CollisionShape::half_sides() const {
  if (type_ != NodeType::GEOM_BOX) wrong_kind("half_sides", type_);
  return params_;
}

Eigen::Vector3d CollisionShape::radii() const {
  if (type_ != NodeType::GEOM_ELLIPSOID) wrong_kind("radii", type_);
  return params_;
}

bool CollisionShape::valid() const {
  // mesh() has already refused bad vertices and indices, and a mesh does not use the size
  // parameters.
  if (is_mesh()) return true;
  return size_ok(params_[0]) && size_ok(params_[1]) && size_ok(params_[2]);
}

// Primitives are centred on the origin, so the cases set only the upper corner and the lower one
// is its mirror image.
AABB CollisionShape::local_aabb() const {
  AABB b;
  const double r = params_[0];
  const double h = params_[1];
  switch (type_) {
    case NodeType::GEOM_SPHERE: b.max = Eigen::Vector3d(r, r, r); break;
    case NodeType::GEOM_BOX: b.max = params_; break;
    case NodeType::GEOM_CAPSULE: b.max = Eigen::Vector3d(r, r, h + r); break;
    case NodeType::GEOM_CYLINDER:
    case NodeType::GEOM_CONE: b.max = Eigen::Vector3d(r, r, h); break;
    case NodeType::GEOM_ELLIPSOID: b.max = params_; break;
    // Returned directly, because a mesh may lie anywhere and its lower corner is not the mirrored
    // upper one.
    case NodeType::BV_OBBRSS: return mesh_aabb_;
    default: return b;
  }
  b.min = -b.max;
  return b;
}

}  // namespace soravel::rigid_body
