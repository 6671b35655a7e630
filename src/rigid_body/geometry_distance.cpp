// Signed distance between two placed shapes.
//
// Closed forms for sphere and capsule pairs and for sphere-box and sphere-cylinder; our own GJK
// and separating-direction bound for other convex pairs; meshes triangle by triangle over
// bounding-volume trees. The collision library is not queried: its GJK stops early on boxes,
// its libccd solver is wrong on parallel faces, its penetration solvers are slow, can loop on
// concentric spheres and assert, its mesh-sphere witness points come back in local frames,
// swapped, and uninitialised when they touch, and its mesh-mesh distance is slow (about 0.2 ms
// for two 300-triangle meshes).
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <array>
#include <string>


#include "rigid_body/geometry_convex.hpp"
#include "rigid_body/mesh_hierarchy.hpp"
#include "soravel/rigid_body/geometry.hpp"

namespace soravel::rigid_body {

namespace {

using detail::Convex;
using detail::Witness;
using Eigen::Matrix3d;
using Eigen::Vector3d;

struct Pose {
  Matrix3d R;
  Vector3d t;
};

Pose pose_of(const SE3& M) { return {M.rotation(), M.translation()}; }

// Pose of b relative to a.
Pose relative(const Pose& a, const Pose& b) {
  return {a.R.transpose() * b.R, a.R.transpose() * (b.t - a.t)};
}

Witness to_world(const Pose& frame, const Witness& w) {
  Witness o;
  o.d = w.d;
  o.p1 = frame.R * w.p1 + frame.t;
  o.p2 = frame.R * w.p2 + frame.t;
  o.n = frame.R * w.n;
  return o;
}

// The convex core of a primitive and the radius around it: a sphere is a point, a capsule a
// segment; other primitives are their own core with radius 0.
Convex core_of(const CollisionShape& s, const Pose& P, double& radius) {
  Convex c;
  c.R = P.R;
  c.t = P.t;
  radius = 0.0;
  switch (s.node_type()) {
    case NodeType::GEOM_SPHERE:
      c.kind = Convex::POINT;
      c.v[0] = P.t;
      radius = s.radius();
      break;
    case NodeType::GEOM_CAPSULE: {
      c.kind = Convex::SEGMENT;
      const Vector3d half = s.half_length() * P.R.col(2);
      c.v[0] = P.t - half;
      c.v[1] = P.t + half;
      radius = s.radius();
      break;
    }
    case NodeType::GEOM_BOX:
      c.kind = Convex::BOX;
      c.size = s.half_sides();
      break;
    case NodeType::GEOM_CYLINDER:
      c.kind = Convex::CYLINDER;
      c.size = Vector3d(s.radius(), s.half_length(), 0.0);
      break;
    case NodeType::GEOM_CONE:
      c.kind = Convex::CONE;
      c.size = Vector3d(s.radius(), s.half_length(), 0.0);
      break;
    case NodeType::GEOM_ELLIPSOID:
      c.kind = Convex::ELLIPSOID;
      c.size = s.radii();
      break;
    default:
      throw std::runtime_error(std::string("unsupported shape ") + s.type_name());
  }
  radius += s.swept_sphere_radius();
  return c;
}

// Closed forms between cores; false when the pair has none.
bool closed_form(const Convex& a, const Convex& b, Witness& w) {
  using K = Convex;
  if (a.kind == K::POINT) {
    switch (b.kind) {
      case K::POINT: w = detail::point_point(a.v[0], b.v[0]); return true;
      case K::SEGMENT: w = detail::point_segment(a.v[0], b.v[0], b.v[1]); return true;
      case K::BOX: w = detail::point_box(a.v[0], b.R, b.t, b.size); return true;
      case K::CYLINDER:
        w = detail::point_cylinder(a.v[0], b.R, b.t, b.size[0], b.size[1]);
        return true;
      default: return false;
    }
  }
  if (a.kind == K::SEGMENT && b.kind == K::SEGMENT) {
    w = detail::segment_segment(a.v[0], a.v[1], b.v[0], b.v[1]);
    return true;
  }
  if (b.kind == K::POINT) {
    if (closed_form(b, a, w)) {
      w = detail::swapped(w);
      return true;
    }
  }
  return false;
}

Witness primitive_pair(const CollisionShape& a, const Pose& Pa, const CollisionShape& b,
                       const Pose& Pb) {
  double ra = 0.0, rb = 0.0;
  const Convex ca = core_of(a, Pa, ra);
  const Convex cb = core_of(b, Pb, rb);
  Witness w;
  if (closed_form(ca, cb, w)) {
    detail::inflate(w, ra, rb);
    return w;
  }
  w = detail::convex_distance(ca, cb);
  detail::inflate(w, ra, rb);
  return w;
}

Convex triangle_of(const CollisionShape& mesh, std::size_t k) {
  Convex c;
  c.kind = Convex::TRIANGLE;
  const auto& t = mesh.triangles()[k];
  for (int i = 0; i < 3; ++i) c.v[i] = mesh.vertices()[t[i]];
  return c;
}

using Node = CollisionShape::BoundNode;
constexpr int kStack = 128;  // the median split keeps trees about log2(triangles) deep

// Triangles of a mesh near a convex body whose points all lie within `reach` of `center` (mesh
// frame): branch and bound over the bounding-volume tree, nearer child first. A node is opened only
// while its bound comes closer than the best triangle so far (which may be negative); each bound
// is computed once, when its node is pushed. The search ends early once the best triangle is at
// or below stop_at, a value known to lie at most a rounding error below the answer.
//
// `ceiling`: only triangles nearer than it count (INFINITY: all). When none is, the result's
// distance is the ceiling itself and `triangle` is -1. `seed`, a likely answer (-1 for none), is
// tried right after the last answer's triangle.
//
// `slab`, when given: a unit axis (mesh frame) and the body's lowest value along it; a triangle or
// node can come no nearer than the gap between its top along the axis and that value.
struct Slab {
  Vector3d axis;
  double low;
};

template <typename Evaluate>
Witness nearest_triangle(const CollisionShape& mesh, const Vector3d& center, double reach,
                         double stop_at, double ceiling, int& triangle, const Evaluate& evaluate,
                         int seed = -1, const Slab* slab = nullptr) {
  const auto& tree = mesh.bound_tree();
  const auto& order = mesh.bound_tree_order();
  // Sphere and box of the node against the sphere around the body, and the slab's gap.
  const auto bound = [&](const Node& n) {
    const Vector3d d = center - n.center;
    const Vector3d q = (n.axes.transpose() * d).cwiseAbs() - n.half_extents;
    const double near = std::max(d.norm() - n.radius, q.cwiseMax(0.0).norm()) - reach;
    if (!slab) return near;
    const double top = slab->axis.dot(n.center) + n.half_extents.dot((n.axes.transpose() * slab->axis).cwiseAbs());
    return std::max(near, slab->low - top);
  };
  const auto slab_skips = [&](std::size_t k, double below) {
    if (!slab) return false;
    const auto& t = mesh.triangles()[k];
    const auto& V = mesh.vertices();
    const double top = std::max({slab->axis.dot(V[t[0]]), slab->axis.dot(V[t[1]]), slab->axis.dot(V[t[2]])});
    return !(slab->low - top < below);
  };
  Witness best;
  best.d = ceiling;
  // The last answer's triangle first: its distance prunes most of the tree at once.
  const int hint = triangle;
  triangle = -1;
  if (hint >= 0 && static_cast<std::size_t>(hint) < mesh.triangles().size()) {
    const Witness w = evaluate(static_cast<std::size_t>(hint));
    if (w.d < best.d || !(ceiling < INFINITY)) best = w, triangle = hint;
  }
  if (best.d <= stop_at) return best;
  if (seed == hint || seed < 0 || static_cast<std::size_t>(seed) >= mesh.triangles().size()) seed = -1;
  if (seed >= 0) {
    const Witness w = evaluate(static_cast<std::size_t>(seed));
    if (w.d < best.d) best = w, triangle = seed;
    if (best.d <= stop_at) return best;
  }
  struct Entry {
    int node;
    double bound;
  };
  Entry stack[kStack];
  int top = 0;
  stack[top++] = {0, bound(tree[0])};
  while (top > 0) {
    const Entry e = stack[--top];
    if (!(e.bound < best.d)) continue;
    const Node& n = tree[e.node];
    if (n.left < 0 || top + 2 > kStack) {
      for (int i = n.begin; i < n.end; ++i) {
        if (order[i] == hint || order[i] == seed) continue;
        if (slab_skips(static_cast<std::size_t>(order[i]), best.d)) continue;
        const Witness w = evaluate(static_cast<std::size_t>(order[i]));
        if (w.d < best.d) best = w, triangle = order[i];
      }
      if (best.d <= stop_at) break;
      continue;
    }
    Entry l{n.left, bound(tree[n.left])}, r{n.right, bound(tree[n.right])};
    if (r.bound < l.bound) std::swap(l, r);
    stack[top++] = r;
    stack[top++] = l;
  }
  return best;
}

// The triangle of a mesh nearest to point p (mesh frame), found once one lies within `within`.
int triangle_near(const CollisionShape& mesh, const Vector3d& p, double within) {
  int triangle = -1;
  nearest_triangle(mesh, p, 0.0, within, INFINITY, triangle, [&](std::size_t k) {
    const Convex tri = triangle_of(mesh, k);
    return detail::point_triangle(p, tri.v[0], tri.v[1], tri.v[2]);
  });
  return triangle;
}

// A point of the hull's surface lies on a triangle where the mesh is convex: the triangle
// under the hulls' witness point is where the surfaces' nearest pair most likely is.
double on_surface(const CollisionShape& mesh) {
  return 1e-9 * std::max(mesh.local_aabb().half_extents().norm(), 1e-300);
}

// The vertex hull of a closed convex mesh at pose P.
Convex hull_of(const CollisionShape& mesh, const Pose& P) {
  Convex c;
  c.kind = Convex::HULL;
  c.R = P.R;
  c.t = P.t;
  c.points = mesh.hull_points().data();
  c.npoints = static_cast<int>(mesh.hull_points().size());
  const auto* hierarchy = dynamic_cast<const detail::MeshHierarchy*>(mesh.fcl_geometry().get());
  if (hierarchy && hierarchy->hull_cluster_order.size() == mesh.hull_points().size()) {
    c.clusters = hierarchy->hull_clusters.data();
    c.cluster_order = hierarchy->hull_cluster_order.data();
    c.nclusters = static_cast<int>(hierarchy->hull_clusters.size());
  }
  c.v[0] = P.R * mesh.local_aabb().center() + P.t;
  return c;
}

// Where a lower bound from the vertex hulls lets a tree search stop: the surfaces lie inside
// their hulls, so no triangle pair comes closer than the hulls' distance, which GJK brackets to
// a relative 1e-10. A triangle pair within 1e-9 relative or half a nanometre of it is the
// answer to that accuracy (vertices stored in single precision leave a hull's face off its
// triangles by about that much where the mesh is convex). -infinity when the hulls touch.
double stop_above_hull_distance(bool separated, double hull_distance) {
  if (!separated || !(hull_distance > 0.0)) return -INFINITY;
  return hull_distance * (1.0 + 1e-9) + 5e-10;
}

// Mesh first, primitive second, in the mesh frame: each triangle is a convex body, so the
// distance to the surface is the smallest triangle distance (signed when they cross). While
// apart from a closed convex mesh, the distance is that of its vertex hull.
//
// With a finite `ceiling`, only whether some triangle comes nearer than it: the search ends at
// the first that does, and the result is the ceiling when none does (see nearest_triangle).
Witness mesh_primitive_local(const CollisionShape& mesh, const CollisionShape& prim,
                             const Pose& Pp, int& triangle, double ceiling = INFINITY,
                             const Vector3d& start = Vector3d::Zero()) {
  double rp = 0.0;
  const Convex cp = core_of(prim, Pp, rp);
  double stop_at = std::nextafter(ceiling, -INFINITY);
  int seed = -1;
  Witness hull;
  const bool hull_apart =
      detail::gjk_distance(hull_of(mesh, Pose{Eigen::Matrix3d::Identity(), Vector3d::Zero()}), cp, hull, start);
  if (!(ceiling < INFINITY)) {
    const bool separated = hull_apart && hull.d > rp;
    if (separated && mesh.closed_convex()) {
      detail::inflate(hull, 0.0, rp);
      triangle = -1;
      return hull;
    }
    stop_at = stop_above_hull_distance(separated, hull.d - rp);
    if (separated) seed = triangle_near(mesh, hull.p1, on_surface(mesh));
  }
  // The hulls' separating direction: every triangle lies below the hull's top along it.
  Slab slab{hull.n, -cp.support_value(-hull.n) - rp};
  const Slab* along = hull_apart ? &slab : nullptr;
  if (cp.kind == Convex::POINT) {
    return nearest_triangle(mesh, Pp.t, rp, stop_at, ceiling, triangle, [&](std::size_t k) {
      const Convex tri = triangle_of(mesh, k);
      Witness w = detail::swapped(detail::point_triangle(cp.v[0], tri.v[0], tri.v[1], tri.v[2]));
      detail::inflate(w, 0.0, rp);
      return w;
    }, seed, along);
  }
  const double reach = prim.local_aabb().half_extents().norm() + prim.swept_sphere_radius();
  return nearest_triangle(mesh, Pp.t, reach, stop_at, ceiling, triangle, [&](std::size_t k) {
    Witness w = detail::convex_distance(triangle_of(mesh, k), cp);
    detail::inflate(w, 0.0, rp);
    return w;
  }, seed, along);
}

// Mesh first, primitive second.
Witness mesh_primitive(const CollisionShape& mesh, const Pose& Pm, const CollisionShape& prim,
                       const Pose& Pp, int& triangle, const Vector3d& start) {
  Witness w = to_world(Pm, mesh_primitive_local(mesh, prim, relative(Pm, Pp), triangle, INFINITY,
                                                Pm.R.transpose() * start));
  detail::inflate(w, mesh.swept_sphere_radius(), 0.0);
  return w;
}

// Separation of two triangles along the lead's axis (when given), the line between their
// centroids and their normals: a lower bound of their distance, much cheaper than the distance
// itself. Returns as soon as one reaches `enough`.
double triangle_gap(const Convex& a, const Convex& b, const Vector3d* axis, double enough) {
  const auto gap = [&](const Vector3d& u) {
    const double a0 = u.dot(a.v[0]), a1 = u.dot(a.v[1]), a2 = u.dot(a.v[2]);
    const double b0 = u.dot(b.v[0]), b1 = u.dot(b.v[1]), b2 = u.dot(b.v[2]);
    const double amin = std::min({a0, a1, a2}), amax = std::max({a0, a1, a2});
    const double bmin = std::min({b0, b1, b2}), bmax = std::max({b0, b1, b2});
    return std::max(bmin - amax, amin - bmax);
  };
  double best = axis ? gap(*axis) : -INFINITY;
  if (!(best < enough)) return best;
  const Vector3d axes[3] = {Vector3d(b.v[0] + b.v[1] + b.v[2] - a.v[0] - a.v[1] - a.v[2]),
                            Vector3d((a.v[1] - a.v[0]).cross(a.v[2] - a.v[0])),
                            Vector3d((b.v[1] - b.v[0]).cross(b.v[2] - b.v[0]))};
  for (const Vector3d& u : axes) {
    const double n = u.norm();
    if (n > 0.0) best = std::max(best, gap(u / n));
    if (!(best < enough)) return best;
  }
  return best;
}

// Two meshes, in a's frame (rel: b's pose there): the smallest triangle-pair distance, by
// branch and bound over both bounding-volume trees. Crossing triangles give their signed distance, so
// meshes in contact report minus the deepest pair's penetration. Ends early once the best pair
// is at or below stop_at; only pairs nearer than `ceiling` count (see nearest_triangle).
//
// `lead`, from the vertex hulls while they are apart: the triangles under their witness points
// (a point of a's surface in a's frame, one of b's in b's) are tried right after the last
// answer's pair, and their separating direction (a's frame, a to b) bounds every node pair and
// triangle pair by its gap along it.
struct Lead {
  Vector3d point_a, point_b, axis;
};

Witness mesh_mesh_local(const CollisionShape& a, const CollisionShape& b, const Pose& rel,
                        double stop_at, std::array<int, 2>& triangles, double ceiling = INFINITY,
                        const Lead* lead = nullptr) {
  const auto& ta = a.bound_tree();
  const auto& tb = b.bound_tree();
  const auto& oa = a.bound_tree_order();
  const auto& ob = b.bound_tree_order();
  Witness best;
  best.d = ceiling;
  const auto moved_triangle = [&](int k) {
    Convex tri = triangle_of(b, static_cast<std::size_t>(k));
    for (Vector3d& v : tri.v) v = rel.R * v + rel.t;
    return tri;
  };
  const auto pair_distance = [](const Convex& ta_, const Convex& tb_) {
    Witness w;
    if (detail::separated_triangles(ta_.v, tb_.v, w)) return w;
    return detail::convex_distance(ta_, tb_);
  };
  // The last answer's triangle pair first: its distance prunes most node pairs at once.
  const std::array<int, 2> hint = triangles;
  triangles = {-1, -1};
  if (hint[0] >= 0 && hint[1] >= 0 && static_cast<std::size_t>(hint[0]) < a.triangles().size() &&
      static_cast<std::size_t>(hint[1]) < b.triangles().size()) {
    const Witness w = pair_distance(triangle_of(a, static_cast<std::size_t>(hint[0])), moved_triangle(hint[1]));
    if (w.d < best.d || !(ceiling < INFINITY)) best = w, triangles = hint;
  }
  if (best.d <= stop_at) return best;
  std::array<int, 2> seeded{-1, -1};
  if (lead) {
    seeded = {triangle_near(a, lead->point_a, on_surface(a)), triangle_near(b, lead->point_b, on_surface(b))};
    if (seeded[0] < 0 || seeded[1] < 0 || seeded == hint) {
      seeded = {-1, -1};
    } else {
      const Witness w = pair_distance(triangle_of(a, static_cast<std::size_t>(seeded[0])), moved_triangle(seeded[1]));
      if (w.d < best.d) best = w, triangles = seeded;
      if (best.d <= stop_at) return best;
    }
  }
  const Vector3d* axis = lead ? &lead->axis : nullptr;
  const Vector3d axis_b = lead ? Vector3d(rel.R.transpose() * lead->axis) : Vector3d::Zero();
  const double axis_t = lead ? lead->axis.dot(rel.t) : 0.0;
  // Lower bound of two nodes' distance, from cheap to dear: the spheres' gap, the boxes' gap
  // along the lead's axis, their separation along the centre line, then along the six box
  // axes. Stops as soon as a term reaches the best distance so far (the pair is pruned either
  // way).
  const auto bound = [&](const Node& na, const Node& nb) {
    const Vector3d D = rel.R * nb.center + rel.t - na.center;
    const double dn = D.norm();
    double lower = dn - na.radius - nb.radius;
    if (!(lower < best.d)) return lower;
    if (axis) {
      const double top_a = axis->dot(na.center) + na.half_extents.dot((na.axes.transpose() * *axis).cwiseAbs());
      const double low_b = axis_b.dot(nb.center) + axis_t - nb.half_extents.dot((nb.axes.transpose() * axis_b).cwiseAbs());
      lower = std::max(lower, low_b - top_a);
      if (!(lower < best.d)) return lower;
    }
    const Matrix3d Bb = rel.R * nb.axes;  // b's box axes in a's frame
    if (dn > 0.0) {
      const Vector3d u = D / dn;
      const double along = dn - na.half_extents.dot((na.axes.transpose() * u).cwiseAbs()) -
                           nb.half_extents.dot((Bb.transpose() * u).cwiseAbs());
      lower = std::max(lower, along);
      if (!(lower < best.d)) return lower;
    }
    // Boxes the cheap terms show apart are rarely shown farther apart by their own axes, which
    // cost more than the nodes they would prune; boxes that may touch are worth them.
    if (lower > 0.0) return lower;
    const Matrix3d C = na.axes.transpose() * Bb;  // b's box axes in a's box frame
    const Matrix3d absC = C.cwiseAbs();
    const Vector3d Da = na.axes.transpose() * D;
    const Vector3d sa = Da.cwiseAbs() - na.half_extents - absC * nb.half_extents;
    const Vector3d sb = (C.transpose() * Da).cwiseAbs() - absC.transpose() * na.half_extents -
                        nb.half_extents;
    return std::max({lower, sa.maxCoeff(), sb.maxCoeff()});
  };
  const auto leaf_pairs = [&](const Node& na, const Node& nb) {
    Convex tri_b[2];
    const int count_b = std::min(nb.end - nb.begin, 2);
    const bool cached = nb.end - nb.begin <= 2;
    if (cached) {
      for (int j = 0; j < count_b; ++j) tri_b[j] = moved_triangle(ob[nb.begin + j]);
    }
    for (int i = na.begin; i < na.end; ++i) {
      const Convex tri_a = triangle_of(a, static_cast<std::size_t>(oa[i]));
      for (int j = nb.begin; j < nb.end; ++j) {
        if ((oa[i] == hint[0] && ob[j] == hint[1]) || (oa[i] == seeded[0] && ob[j] == seeded[1])) continue;
        Convex moved;
        if (!cached) moved = moved_triangle(ob[j]);
        const Convex& tri = cached ? tri_b[j - nb.begin] : moved;
        if (!(triangle_gap(tri_a, tri, axis, best.d) < best.d)) continue;
        const Witness w = pair_distance(tri_a, tri);
        if (w.d < best.d) best = w, triangles = {oa[i], ob[j]};
      }
    }
  };
  struct Entry {
    int a, b;
    double bound;
  };
  Entry stack[kStack];
  int top = 0;
  stack[top++] = {0, 0, bound(ta[0], tb[0])};
  while (top > 0) {
    const Entry e = stack[--top];
    if (!(e.bound < best.d)) continue;
    const Node& na = ta[e.a];
    const Node& nb = tb[e.b];
    const bool a_leaf = na.left < 0, b_leaf = nb.left < 0;
    if ((a_leaf && b_leaf) || top + 2 > kStack) {  // leaves, or settle the subtrees directly
      leaf_pairs(na, nb);
      if (best.d <= stop_at) break;
      continue;
    }
    // Open the larger node (or the only inner one); nearer child first.
    const bool split_a = !a_leaf && (b_leaf || na.radius >= nb.radius);
    Entry c1 = split_a ? Entry{na.left, e.b, 0.0} : Entry{e.a, nb.left, 0.0};
    Entry c2 = split_a ? Entry{na.right, e.b, 0.0} : Entry{e.a, nb.right, 0.0};
    c1.bound = bound(ta[c1.a], tb[c1.b]);
    c2.bound = bound(ta[c2.a], tb[c2.b]);
    if (c1.bound > c2.bound) std::swap(c1, c2);
    if (c2.bound < best.d) stack[top++] = c2;
    if (c1.bound < best.d) stack[top++] = c1;
  }
  return best;
}

Witness mesh_mesh(const CollisionShape& a, const Pose& Pa, const CollisionShape& b,
                  const Pose& Pb, std::array<int, 2>& triangles, const Vector3d& start) {
  Witness w;
  const bool separated = detail::gjk_distance(hull_of(a, Pa), hull_of(b, Pb), w, start);
  if (separated && a.closed_convex() && b.closed_convex()) {
    detail::inflate(w, a.swept_sphere_radius(), b.swept_sphere_radius());
    triangles = {-1, -1};
    return w;
  }
  const double stop_at = stop_above_hull_distance(separated, w.d);
  const Lead lead{Pa.R.transpose() * (w.p1 - Pa.t), Pb.R.transpose() * (w.p2 - Pb.t), Pa.R.transpose() * w.n};
  w = to_world(Pa, mesh_mesh_local(a, b, relative(Pa, Pb), stop_at, triangles, INFINITY,
                                   separated ? &lead : nullptr));
  detail::inflate(w, a.swept_sphere_radius(), b.swept_sphere_radius());
  return w;
}

// triangles: in, the last answer's triangles (a search starts there); out, this answer's.
// start: the last answer's normal (a to b), where the hulls' GJK begins.
Witness compute(const CollisionShape& a, const Pose& Pa, const CollisionShape& b, const Pose& Pb,
                std::array<int, 2>& triangles, const Vector3d& start) {
  if (!a.is_mesh() && !b.is_mesh()) {
    triangles = {-1, -1};
    return primitive_pair(a, Pa, b, Pb);
  }
  if (a.is_mesh() && b.is_mesh()) return mesh_mesh(a, Pa, b, Pb, triangles, start);
  if (a.is_mesh()) {
    triangles[1] = -1;
    return mesh_primitive(a, Pa, b, Pb, triangles[0], start);
  }
  triangles[0] = -1;
  return detail::swapped(mesh_primitive(b, Pb, a, Pa, triangles[1], Vector3d(-start)));
}

void check_shape(const CollisionShape& s) {
  const double sr = s.swept_sphere_radius();
  if (!s.valid() || !std::isfinite(sr) || sr < 0.0) {
    throw std::runtime_error(std::string("distance query on a ") + s.type_name() +
                             " with a negative or non-finite size");
  }
}

}  // namespace

const DistanceResult& shape_distance(const CollisionShape& a, const SE3& Ma, const CollisionShape& b,
                                     const SE3& Mb, const DistanceRequest& request,
                                     DistanceResult& result) {
  std::array<int, 2> triangles = result.triangles;
  const Vector3d last_normal = result.normal;
  result.clear();
  result.triangles = {-1, -1};
  check_shape(a);
  check_shape(b);
  if (!Ma.rotation().allFinite() || !Ma.translation().allFinite() ||
      !Mb.rotation().allFinite() || !Mb.translation().allFinite()) {
    // A non-finite state has no distance; report NaN rather than feed it to the solvers.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    result.min_distance = nan;
    result.nearest_points[0].setConstant(nan);
    result.nearest_points[1].setConstant(nan);
    result.normal.setConstant(nan);
    return result;
  }
  Witness w;
  try {
    w = compute(a, pose_of(Ma), b, pose_of(Mb), triangles, last_normal);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("distance between a ") + a.type_name() + " and a " +
                             b.type_name() + " failed: " + e.what());
  }
  if (!request.enable_signed_distance && w.d < 0.0) {
    w.p1 = w.p2 = 0.5 * (w.p1 + w.p2);
    w.d = 0.0;
  }
  result.min_distance = w.d;
  result.triangles = triangles;
  result.nearest_points[0] = w.p1;
  result.nearest_points[1] = w.p2;
  result.normal = w.n;
  return result;
}

double shape_distance_lower_bound(const CollisionShape& a, const SE3& Ma, const CollisionShape& b,
                                  const SE3& Mb) {
  if (!a.is_mesh() && !b.is_mesh()) return -INFINITY;
  if (!a.valid() || !b.valid() || !Ma.rotation().allFinite() || !Ma.translation().allFinite() ||
      !Mb.rotation().allFinite() || !Mb.translation().allFinite())
    return -INFINITY;
  const Pose Pa = pose_of(Ma), Pb = pose_of(Mb);
  double ra = 0.0, rb = 0.0;
  const Convex ca = a.is_mesh() ? hull_of(a, Pa) : core_of(a, Pa, ra);
  const Convex cb = b.is_mesh() ? hull_of(b, Pb) : core_of(b, Pb, rb);
  ra += a.is_mesh() ? a.swept_sphere_radius() : 0.0;
  rb += b.is_mesh() ? b.swept_sphere_radius() : 0.0;
  Witness w;
  if (!detail::gjk_distance(ca, cb, w)) return -INFINITY;
  // GJK brackets the hulls' distance to 1e-10 relative; step below the bracket.
  return w.d * (1.0 - 1e-9) - ra - rb;
}

double shape_distance_lower_bound(const CollisionShape& a, const SE3& Ma, const CollisionShape& b,
                                  const SE3& Mb, double threshold, const std::array<int, 2>& hint,
                                  const Vector3d& last_normal) {
  if (!std::isfinite(threshold)) return shape_distance_lower_bound(a, Ma, b, Mb);
  if (!a.is_mesh() && !b.is_mesh()) return -INFINITY;
  if (!a.valid() || !b.valid() || !Ma.rotation().allFinite() || !Ma.translation().allFinite() ||
      !Mb.rotation().allFinite() || !Mb.translation().allFinite())
    return -INFINITY;
  const double sa = a.swept_sphere_radius(), sb = b.swept_sphere_radius();
  if (!std::isfinite(sa) || sa < 0.0 || !std::isfinite(sb) || sb < 0.0) return -INFINITY;
  const Pose Pa = pose_of(Ma), Pb = pose_of(Mb);
  // The last answer's triangles first: most pairs asked about lie within the threshold, and
  // one triangle pair there shows it for the price of its own distance.
  const auto hinted = [&](const CollisionShape& m, int k) {
    return k >= 0 && static_cast<std::size_t>(k) < m.triangles().size();
  };
  if ((!a.is_mesh() || hinted(a, hint[0])) && (!b.is_mesh() || hinted(b, hint[1]))) {
    double ra = 0.0, rb = 0.0;
    const Convex ca = a.is_mesh() ? triangle_of(a, static_cast<std::size_t>(hint[0])) : core_of(a, Pa, ra);
    const Convex cb = b.is_mesh() ? triangle_of(b, static_cast<std::size_t>(hint[1])) : core_of(b, Pb, rb);
    const auto placed = [](Convex c, const Pose& P) {
      for (Vector3d& v : c.v) v = P.R * v + P.t;
      return c;
    };
    const Convex pa = a.is_mesh() ? placed(ca, Pa) : ca, pb = b.is_mesh() ? placed(cb, Pb) : cb;
    Witness w;
    if (!(a.is_mesh() && b.is_mesh() && detail::separated_triangles(pa.v, pb.v, w)))
      w = detail::convex_distance(pa, pb);
    if (w.d - ra - rb - (a.is_mesh() ? sa : 0.0) - (b.is_mesh() ? sb : 0.0) < threshold) return -INFINITY;
  }
  double ra = 0.0, rb = 0.0;
  const Convex ca = a.is_mesh() ? hull_of(a, Pa) : core_of(a, Pa, ra);
  const Convex cb = b.is_mesh() ? hull_of(b, Pb) : core_of(b, Pb, rb);
  ra += a.is_mesh() ? sa : 0.0;
  rb += b.is_mesh() ? sb : 0.0;
  Witness hw;
  const bool apart = detail::gjk_distance(ca, cb, hw, last_normal);
  // GJK brackets the hulls' distance to 1e-10 relative; step below the bracket.
  const double hull = apart ? hw.d * (1.0 - 1e-9) - ra - rb : -INFINITY;
  if (hull > threshold) return hull;
  // A triangle pair found nearer than the ceiling settles nothing; none means every pair lies
  // at or beyond it, up to a rounding far below the guard.
  const double guard = 1e-9 * std::max(1.0, std::abs(threshold));
  const double ceiling = threshold + guard + sa + sb;
  double nearest;
  if (a.is_mesh() && b.is_mesh()) {
    std::array<int, 2> triangles = hint;
    const Lead lead{Pa.R.transpose() * (hw.p1 - Pa.t), Pb.R.transpose() * (hw.p2 - Pb.t), Pa.R.transpose() * hw.n};
    nearest = mesh_mesh_local(a, b, relative(Pa, Pb), std::nextafter(ceiling, -INFINITY), triangles,
                              ceiling, apart ? &lead : nullptr).d;
  } else if (a.is_mesh()) {  // the primitive's radii are inside the triangle distances
    int triangle = hint[0];
    nearest = mesh_primitive_local(a, b, relative(Pa, Pb), triangle, ceiling - sb, Pa.R.transpose() * last_normal).d + sb;
  } else {
    int triangle = hint[1];
    nearest = mesh_primitive_local(b, a, relative(Pb, Pa), triangle, ceiling - sa, -(Pb.R.transpose() * last_normal)).d + sa;
  }
  return nearest < ceiling ? hull : threshold + 0.5 * guard;
}

DistanceResult shape_distance(const CollisionShape& a, const SE3& Ma, const CollisionShape& b,
                              const SE3& Mb, const DistanceRequest& request) {
  DistanceResult r;
  shape_distance(a, Ma, b, Mb, request, r);
  return r;
}

}  // namespace soravel::rigid_body
