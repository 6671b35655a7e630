// Signed distance between two placed shapes.
//
// Closed forms for sphere and capsule pairs and for sphere-box and sphere-cylinder; our own
// GJK and separating-direction bound for other convex pairs (the collision library's GJK stops
// early on boxes, its libccd solver is wrong on parallel faces, and its penetration solvers are
// slow, can loop on concentric spheres and assert); spheres against meshes triangle by
// triangle; the library's hierarchy for other shapes against meshes while apart, per-triangle
// signed distances once they touch; contact depths for two crossing meshes. The library's
// outputs are checked before use: for a mesh and a sphere its witness points are in local
// frames and may be uninitialised when they touch.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <fcl/geometry/bvh/BVH_model.h>
#include <fcl/math/bv/OBBRSS.h>
#include <fcl/narrowphase/collision.h>
#include <fcl/narrowphase/distance.h>

#include "rigid_body/geometry_convex.hpp"
#include "soravel/rigid_body/geometry.hpp"

namespace soravel::rigid_body {

namespace {

using detail::Convex;
using detail::Witness;
using Eigen::Matrix3d;
using Eigen::Vector3d;

constexpr double kGjkTolerance = 1e-12;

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

fcl::Transform3d to_fcl(const Pose& p) {
  fcl::Transform3d T = fcl::Transform3d::Identity();
  T.linear() = p.R;
  T.translation() = p.t;
  return T;
}

Witness from_points(const Vector3d& p1, const Vector3d& p2) {
  Witness w;
  w.p1 = p1;
  w.p2 = p2;
  w.d = (p2 - p1).norm();
  w.n = w.d > 0.0 ? Vector3d((p2 - p1) / w.d) : Vector3d::UnitX();
  return w;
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

// A sphere against every triangle, exactly, in the mesh frame.
Witness mesh_sphere_local(const CollisionShape& mesh, const Vector3d& c, double r) {
  Witness best;
  best.d = INFINITY;
  const auto& bounds = mesh.triangle_bounds();
  for (std::size_t k = 0; k < bounds.size(); ++k) {
    if ((c - bounds[k].center).norm() - bounds[k].radius - r >= best.d) continue;
    const Convex tri = triangle_of(mesh, k);
    Witness w = detail::point_triangle(c, tri.v[0], tri.v[1], tri.v[2]);
    w = detail::swapped(w);  // mesh first
    detail::inflate(w, 0.0, r);
    if (w.d < best.d) best = w;
  }
  return best;
}

// A primitive (not a sphere) against every triangle near it, in the mesh frame. Each triangle
// gives a lower bound of its signed distance; triangles whose bounding spheres are farther than
// the best so far cannot go lower.
Witness mesh_primitive_bound_local(const CollisionShape& mesh, const CollisionShape& prim,
                                   const Pose& Pp) {
  double rp = 0.0;
  const Convex cp = core_of(prim, Pp, rp);
  const double reach = prim.local_aabb().half_extents().norm() + prim.swept_sphere_radius();
  Witness best;
  best.d = INFINITY;
  const auto& bounds = mesh.triangle_bounds();
  for (std::size_t k = 0; k < bounds.size(); ++k) {
    if ((Pp.t - bounds[k].center).norm() - bounds[k].radius - reach >= best.d) continue;
    Witness w = detail::convex_distance(triangle_of(mesh, k), cp);
    detail::inflate(w, 0.0, rp);
    if (w.d < best.d) best = w;
  }
  return best;
}

fcl::DistanceRequestd library_request() {
  fcl::DistanceRequestd req;
  req.enable_nearest_points = true;
  req.enable_signed_distance = false;  // its signed path for meshes asserts
  req.rel_err = 0.0;
  req.abs_err = 0.0;
  req.distance_tolerance = kGjkTolerance;
  req.gjk_solver_type = fcl::GST_INDEP;
  return req;
}

// The library's mesh distance, kept only when it is positive and self-consistent.
bool library_separated(const CollisionShape& a, const Pose& Pa, const CollisionShape& b,
                       const Pose& Pb, Witness& w) {
  fcl::DistanceResultd res;
  res.clear();
  fcl::distance(a.fcl_geometry().get(), to_fcl(Pa), b.fcl_geometry().get(), to_fcl(Pb),
                library_request(), res);
  const double d = res.min_distance;
  if (!(d > 0.0) || !std::isfinite(d)) return false;
  w = from_points(res.nearest_points[0], res.nearest_points[1]);
  if (!w.p1.allFinite() || !w.p2.allFinite()) return false;
  return std::abs(w.d - d) <= 1e-6 * std::max(1.0, d) && w.d > 0.0;
}

// Mesh first, primitive second.
Witness mesh_primitive(const CollisionShape& mesh, const Pose& Pm, const CollisionShape& prim,
                       const Pose& Pp) {
  const Pose rel = relative(Pm, Pp);
  if (prim.node_type() == NodeType::GEOM_SPHERE) {
    return to_world(Pm, mesh_sphere_local(mesh, rel.t,
                                          prim.radius() + prim.swept_sphere_radius()));
  }
  Witness w;
  if (library_separated(mesh, Pm, prim, Pp, w)) {
    detail::inflate(w, 0.0, prim.swept_sphere_radius());
    return w;
  }
  return to_world(Pm, mesh_primitive_bound_local(mesh, prim, rel));
}

Witness mesh_mesh(const CollisionShape& a, const Pose& Pa, const CollisionShape& b,
                  const Pose& Pb, bool want_depth) {
  Witness w;
  if (library_separated(a, Pa, b, Pb, w)) {
    detail::inflate(w, a.swept_sphere_radius(), b.swept_sphere_radius());
    return w;
  }
  // In contact. The depth is the deepest triangle-pair contact, never positive.
  const Vector3d mid = 0.5 * ((Pa.R * a.local_aabb().center() + Pa.t) +
                              (Pb.R * b.local_aabb().center() + Pb.t));
  w = Witness();
  w.d = 0.0;
  w.p1 = w.p2 = mid;
  w.n = (Pb.t - Pa.t).squaredNorm() > 0.0 ? Vector3d((Pb.t - Pa.t).normalized())
                                           : Vector3d::UnitX();
  if (want_depth) {
    // The depth is the deepest crossing triangle pair's signed distance (exact for two
    // triangles); the library only finds the pairs.
    fcl::CollisionRequestd req;
    req.num_max_contacts = std::numeric_limits<std::size_t>::max();
    req.enable_contact = true;
    req.gjk_solver_type = fcl::GST_INDEP;
    fcl::CollisionResultd res;
    fcl::collide(a.fcl_geometry().get(), to_fcl(Pa), b.fcl_geometry().get(), to_fcl(Pb), req, res);
    for (std::size_t i = 0; i < res.numContacts(); ++i) {
      const auto& c = res.getContact(i);
      if (c.b1 < 0 || c.b2 < 0 || static_cast<std::size_t>(c.b1) >= a.triangles().size() ||
          static_cast<std::size_t>(c.b2) >= b.triangles().size()) {
        continue;
      }
      Convex ta = triangle_of(a, static_cast<std::size_t>(c.b1));
      Convex tb = triangle_of(b, static_cast<std::size_t>(c.b2));
      for (int k = 0; k < 3; ++k) {
        ta.v[k] = Pa.R * ta.v[k] + Pa.t;
        tb.v[k] = Pb.R * tb.v[k] + Pb.t;
      }
      const Witness t = detail::convex_distance(ta, tb);
      if (t.d < w.d) w = t;
    }
  }
  detail::inflate(w, a.swept_sphere_radius(), b.swept_sphere_radius());
  return w;
}

Witness compute(const CollisionShape& a, const Pose& Pa, const CollisionShape& b, const Pose& Pb,
                bool want_depth) {
  if (!a.is_mesh() && !b.is_mesh()) return primitive_pair(a, Pa, b, Pb);
  if (a.is_mesh() && b.is_mesh()) return mesh_mesh(a, Pa, b, Pb, want_depth);
  if (a.is_mesh()) return mesh_primitive(a, Pa, b, Pb);
  return detail::swapped(mesh_primitive(b, Pb, a, Pa));
}

void check_shape(const CollisionShape& s) {
  const double sr = s.swept_sphere_radius();
  if (!s.valid() || !s.fcl_geometry() || !std::isfinite(sr) || sr < 0.0) {
    throw std::runtime_error(std::string("distance query on a ") + s.type_name() +
                             " with a negative or non-finite size");
  }
}

}  // namespace

const DistanceResult& shape_distance(const CollisionShape& a, const SE3& Ma, const CollisionShape& b,
                                     const SE3& Mb, const DistanceRequest& request,
                                     DistanceResult& result) {
  result.clear();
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
    w = compute(a, pose_of(Ma), b, pose_of(Mb), request.enable_signed_distance);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("distance between a ") + a.type_name() + " and a " +
                             b.type_name() + " failed: " + e.what());
  }
  if (!request.enable_signed_distance && w.d < 0.0) {
    w.p1 = w.p2 = 0.5 * (w.p1 + w.p2);
    w.d = 0.0;
  }
  result.min_distance = w.d;
  result.nearest_points[0] = w.p1;
  result.nearest_points[1] = w.p2;
  result.normal = w.n;
  return result;
}

DistanceResult shape_distance(const CollisionShape& a, const SE3& Ma, const CollisionShape& b,
                              const SE3& Mb, const DistanceRequest& request) {
  DistanceResult r;
  shape_distance(a, Ma, b, Mb, request, r);
  return r;
}

}  // namespace soravel::rigid_body
