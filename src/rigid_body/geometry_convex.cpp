// Closed-form distances between points, segments, triangles, boxes and cylinders, and the
// support-function bound used where no closed form exists.
#include "rigid_body/geometry_convex.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <cmath>
#include <cstddef>

namespace soravel::rigid_body::detail {

using Eigen::Matrix3d;
using Eigen::Vector3d;

namespace {

// Witness from two points and the sign of the distance (p2 - p1 = d n).
Witness from_points(const Vector3d& p1, const Vector3d& p2, const Vector3d& fallback_normal) {
  Witness w;
  w.p1 = p1;
  w.p2 = p2;
  const Vector3d diff = p2 - p1;
  w.d = diff.norm();
  w.n = w.d > 0.0 ? Vector3d(diff / w.d) : fallback_normal;
  return w;
}

double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

}  // namespace

Vector3d any_perpendicular(const Vector3d& u) {
  const double n = u.norm();
  if (!(n > 0.0)) return Vector3d::UnitX();
  const Vector3d a = u / n;
  // The world axis least aligned with u, made orthogonal to it.
  int k = 0;
  if (std::abs(a.y()) < std::abs(a[k])) k = 1;
  if (std::abs(a.z()) < std::abs(a[k])) k = 2;
  Vector3d e = Vector3d::Zero();
  e[k] = 1.0;
  return (e - e.dot(a) * a).normalized();
}

Witness point_point(const Vector3d& a, const Vector3d& b) {
  return from_points(a, b, Vector3d::UnitX());
}

Witness point_segment(const Vector3d& c, const Vector3d& a, const Vector3d& b) {
  const Vector3d ab = b - a;
  const double L2 = ab.squaredNorm();
  const double s = L2 > 0.0 ? clamp01((c - a).dot(ab) / L2) : 0.0;
  return from_points(c, a + s * ab, any_perpendicular(ab));
}

Witness segment_segment(const Vector3d& a0, const Vector3d& a1, const Vector3d& b0,
                        const Vector3d& b1) {
  const Vector3d d1 = a1 - a0;
  const Vector3d d2 = b1 - b0;
  const Vector3d r = a0 - b0;
  const double a = d1.squaredNorm();
  const double e = d2.squaredNorm();
  const double f = d2.dot(r);
  double s = 0.0;
  double t = 0.0;
  if (a <= 0.0 && e <= 0.0) {
    // two points
  } else if (a <= 0.0) {
    t = clamp01(f / e);
  } else {
    const double c = d1.dot(r);
    if (e <= 0.0) {
      s = clamp01(-c / a);
    } else {
      const double b = d1.dot(d2);
      const double denom = a * e - b * b;
      if (denom > 1e-14 * a * e) {
        s = clamp01((b * f - c * e) / denom);
      } else {
        // Parallel: the middle of the overlap of the two projections, else the nearer end.
        const double s0 = (b0 - a0).dot(d1) / a;
        const double s1 = (b1 - a0).dot(d1) / a;
        const double lo = std::max(0.0, std::min(s0, s1));
        const double hi = std::min(1.0, std::max(s0, s1));
        s = lo <= hi ? 0.5 * (lo + hi) : (std::max(s0, s1) < 0.0 ? 0.0 : 1.0);
      }
      t = (b * s + f) / e;
      if (t < 0.0) {
        t = 0.0;
        s = clamp01(-c / a);
      } else if (t > 1.0) {
        t = 1.0;
        s = clamp01((b - c) / a);
      }
    }
  }
  const Vector3d cross = d1.cross(d2);
  const Vector3d fallback =
      cross.squaredNorm() > 1e-24 * a * e ? Vector3d(cross.normalized()) : any_perpendicular(d1.squaredNorm() > 0 ? d1 : d2);
  return from_points(a0 + s * d1, b0 + t * d2, fallback);
}

Witness point_triangle(const Vector3d& p, const Vector3d& a, const Vector3d& b, const Vector3d& c) {
  const Vector3d ab = b - a;
  const Vector3d ac = c - a;
  const Vector3d normal = ab.cross(ac);
  const double scale = std::max({ab.squaredNorm(), ac.squaredNorm(), (c - b).squaredNorm()});
  if (!(normal.squaredNorm() > 1e-24 * scale * scale)) {
    // Degenerate triangle: the nearest of its edges.
    Witness best = point_segment(p, a, b);
    Witness w = point_segment(p, b, c);
    if (w.d < best.d) best = w;
    w = point_segment(p, c, a);
    if (w.d < best.d) best = w;
    return best;
  }
  // Voronoi regions of the triangle (vertices, edges, face).
  Vector3d q;
  const Vector3d ap = p - a;
  const double d1 = ab.dot(ap);
  const double d2 = ac.dot(ap);
  const Vector3d bp = p - b;
  const double d3 = ab.dot(bp);
  const double d4 = ac.dot(bp);
  const Vector3d cp = p - c;
  const double d5 = ab.dot(cp);
  const double d6 = ac.dot(cp);
  const double vc = d1 * d4 - d3 * d2;
  const double vb = d5 * d2 - d1 * d6;
  const double va = d3 * d6 - d5 * d4;
  if (d1 <= 0.0 && d2 <= 0.0) {
    q = a;
  } else if (d3 >= 0.0 && d4 <= d3) {
    q = b;
  } else if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
    q = a + (d1 / (d1 - d3)) * ab;
  } else if (d6 >= 0.0 && d5 <= d6) {
    q = c;
  } else if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
    q = a + (d2 / (d2 - d6)) * ac;
  } else if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
    q = b + ((d4 - d3) / ((d4 - d3) + (d5 - d6))) * (c - b);
  } else {
    const double denom = 1.0 / (va + vb + vc);
    q = a + ab * (vb * denom) + ac * (vc * denom);
  }
  const Vector3d unit_normal = normal.normalized();
  return from_points(p, q, unit_normal.dot(a - p) >= 0.0 ? unit_normal : Vector3d(-unit_normal));
}

bool separated_triangles(const Vector3d* a, const Vector3d* b, Witness& w) {
  // Apart, two triangles are nearest at a vertex of one against the other's face or at an edge
  // of each; the candidate is the answer once the two lie that far apart along its direction.
  Witness best = point_triangle(a[0], b[0], b[1], b[2]);
  for (int i = 1; i < 3; ++i) {
    const Witness c = point_triangle(a[i], b[0], b[1], b[2]);
    if (c.d < best.d) best = c;
  }
  for (int i = 0; i < 3; ++i) {
    const Witness c = point_triangle(b[i], a[0], a[1], a[2]);
    if (c.d < best.d) best = swapped(c);
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const Witness c = segment_segment(a[i], a[(i + 1) % 3], b[j], b[(j + 1) % 3]);
      if (c.d < best.d) best = c;
    }
  }
  double scale = 0.0;
  for (int i = 0; i < 3; ++i) scale = std::max({scale, a[i].cwiseAbs().maxCoeff(), b[i].cwiseAbs().maxCoeff()});
  const double rounding = 1e-12 * std::max(scale, 1e-300);
  if (!(best.d > 16.0 * rounding)) return false;
  const Vector3d u = (best.p2 - best.p1) / best.d;
  const double top_a = std::max({u.dot(a[0]), u.dot(a[1]), u.dot(a[2])});
  const double bottom_b = std::min({u.dot(b[0]), u.dot(b[1]), u.dot(b[2])});
  if (!(bottom_b - top_a >= best.d - rounding)) return false;
  best.n = u;
  w = best;
  return true;
}

Witness point_box(const Vector3d& p, const Matrix3d& R, const Vector3d& t, const Vector3d& h) {
  const Vector3d x = R.transpose() * (p - t);
  bool inside = true;
  for (int i = 0; i < 3; ++i) inside = inside && std::abs(x[i]) <= h[i];
  Witness w;
  if (!inside) {
    const Vector3d q = x.cwiseMax(-h).cwiseMin(h);
    const Vector3d diff = q - x;
    w.d = diff.norm();
    w.n = R * (diff / w.d);
    w.p1 = p;
    w.p2 = R * q + t;
    return w;
  }
  // Inside: leave through the nearest face.
  int k = 0;
  double depth = h[0] - std::abs(x[0]);
  for (int i = 1; i < 3; ++i) {
    const double di = h[i] - std::abs(x[i]);
    if (di < depth) {
      depth = di;
      k = i;
    }
  }
  const double s = x[k] < 0.0 ? -1.0 : 1.0;
  Vector3d q = x;
  q[k] = s * h[k];
  w.d = -depth;
  w.n = -s * R.col(k);
  w.p1 = p;
  w.p2 = R * q + t;
  return w;
}

Witness point_cylinder(const Vector3d& p, const Matrix3d& R, const Vector3d& t, double r,
                       double h) {
  const Vector3d x = R.transpose() * (p - t);
  const double rho = std::sqrt(x.x() * x.x() + x.y() * x.y());
  const Vector3d er = rho > 0.0 ? Vector3d(x.x() / rho, x.y() / rho, 0.0) : Vector3d::UnitX();
  Witness w;
  w.p1 = p;
  if (rho <= r && std::abs(x.z()) <= h) {
    const double dr = r - rho;
    const double dz = h - std::abs(x.z());
    Vector3d q = x;
    if (dr <= dz) {
      q.head<2>() = r * er.head<2>();
      w.d = -dr;
      w.n = -(R * er);
    } else {
      const double s = x.z() < 0.0 ? -1.0 : 1.0;
      q.z() = s * h;
      w.d = -dz;
      w.n = -s * R.col(2);
    }
    w.p2 = R * q + t;
    return w;
  }
  Vector3d q(0.0, 0.0, std::clamp(x.z(), -h, h));
  q.head<2>() = std::min(rho, r) * er.head<2>();
  const Vector3d diff = q - x;
  w.d = diff.norm();
  w.n = R * (diff / w.d);
  w.p2 = R * q + t;
  return w;
}

// ---------------------------------------------------------------------------------------------
// Support functions.

namespace {

constexpr double kFlat = 1e-9;  // direction components below this count as zero (face supports)

double sgn(double x) { return x < 0.0 ? -1.0 : 1.0; }

}  // namespace

Vector3d Convex::support(const Vector3d& u) const {
  switch (kind) {
    case POINT: return v[0];
    case SEGMENT: return u.dot(v[1] - v[0]) > 0.0 ? v[1] : v[0];
    case TRIANGLE: {
      const double a = u.dot(v[0]), b = u.dot(v[1]), c = u.dot(v[2]);
      if (a >= b && a >= c) return v[0];
      return b >= c ? v[1] : v[2];
    }
    case BOX: {
      const Vector3d ul = R.transpose() * u;
      return R * Vector3d(sgn(ul.x()) * size.x(), sgn(ul.y()) * size.y(), sgn(ul.z()) * size.z()) + t;
    }
    case CYLINDER: {
      const Vector3d ul = R.transpose() * u;
      const double rho = std::sqrt(ul.x() * ul.x() + ul.y() * ul.y());
      Vector3d x(0.0, 0.0, sgn(ul.z()) * size[1]);
      if (rho > 0.0) x.head<2>() = (size[0] / rho) * ul.head<2>();
      return R * x + t;
    }
    case CONE: {
      const Vector3d ul = R.transpose() * u;
      const double rho = std::sqrt(ul.x() * ul.x() + ul.y() * ul.y());
      const Vector3d apex(0.0, 0.0, size[1]);
      Vector3d rim(0.0, 0.0, -size[1]);
      if (rho > 0.0) rim.head<2>() = (size[0] / rho) * ul.head<2>();
      return R * (ul.dot(apex) >= ul.dot(rim) ? apex : rim) + t;
    }
    case HULL: {
      const Vector3d ul = R.transpose() * u;
      int best = 0;
      double best_dot = -INFINITY;
      const double length = ul.norm();
      if (nclusters > 0 && std::isfinite(length) && length > 0.0) {
        // The first point of greatest dot, as the plain scan below finds it: a cluster whose
        // sphere (with a margin far above the dot products' rounding) stays below the best dot
        // found holds no point that reaches it. The cluster of the highest sphere goes first.
        const auto reach = [&](const HullCluster& c) { return ul.dot(c.center) + length * c.reach; };
        constexpr int kKept = 64;
        double reaches[kKept];
        int top = 0;
        double highest = -INFINITY;
        for (int k = 0; k < nclusters; ++k) {
          const double r = reach(clusters[k]);
          if (k < kKept) reaches[k] = r;
          if (r > highest) highest = r, top = k;
        }
        best = -1;
        const auto scan = [&](const HullCluster& c) {
          for (int j = c.begin; j < c.end; ++j) {
            const int i = cluster_order[j];
            const double dot = ul.dot(points[i]);
            if (dot > best_dot || (dot == best_dot && i < best)) best_dot = dot, best = i;
          }
        };
        scan(clusters[top]);
        for (int k = 0; k < nclusters; ++k)
          if (k != top && !((k < kKept ? reaches[k] : reach(clusters[k])) < best_dot)) scan(clusters[k]);
        if (best >= 0) return Vector3d(R * points[best] + t);
        best = 0;
        best_dot = -INFINITY;
      }
      for (int i = 0; i < npoints; ++i) {
        const double dot = ul.dot(points[i]);
        if (dot > best_dot) best_dot = dot, best = i;
      }
      return npoints > 0 ? Vector3d(R * points[best] + t) : t;
    }
    case ELLIPSOID: {
      const Vector3d ul = R.transpose() * u;
      const Vector3d d2 = size.cwiseProduct(size);
      const Vector3d w = d2.cwiseProduct(ul);
      const double s = std::sqrt(w.dot(ul));
      return s > 0.0 ? Vector3d(R * (w / s) + t) : t;
    }
  }
  return t;
}

Vector3d Convex::support_center(const Vector3d& u) const {
  switch (kind) {
    case POINT: return v[0];
    case SEGMENT: {
      const Vector3d d = v[1] - v[0];
      const double c = u.dot(d);
      if (std::abs(c) <= kFlat * d.norm()) return 0.5 * (v[0] + v[1]);
      return c > 0.0 ? v[1] : v[0];
    }
    case TRIANGLE: {
      const double a = u.dot(v[0]), b = u.dot(v[1]), c = u.dot(v[2]);
      const double m = std::max({a, b, c});
      const double tol = kFlat * std::max({(v[1] - v[0]).norm(), (v[2] - v[0]).norm(), 1e-300});
      Vector3d sum = Vector3d::Zero();
      int count = 0;
      if (a >= m - tol) sum += v[0], ++count;
      if (b >= m - tol) sum += v[1], ++count;
      if (c >= m - tol) sum += v[2], ++count;
      return sum / count;
    }
    case BOX: {
      const Vector3d ul = R.transpose() * u;
      Vector3d x;
      for (int i = 0; i < 3; ++i) x[i] = std::abs(ul[i]) <= kFlat ? 0.0 : sgn(ul[i]) * size[i];
      return R * x + t;
    }
    case CYLINDER: {
      const Vector3d ul = R.transpose() * u;
      const double rho = std::sqrt(ul.x() * ul.x() + ul.y() * ul.y());
      Vector3d x(0.0, 0.0, std::abs(ul.z()) <= kFlat ? 0.0 : sgn(ul.z()) * size[1]);
      if (rho > kFlat) x.head<2>() = (size[0] / rho) * ul.head<2>();
      return R * x + t;
    }
    case CONE: {
      const Vector3d ul = R.transpose() * u;
      const double rho = std::sqrt(ul.x() * ul.x() + ul.y() * ul.y());
      if (rho <= kFlat && ul.z() < 0.0) return R * Vector3d(0.0, 0.0, -size[1]) + t;
      return support(u);
    }
    case ELLIPSOID:
    case HULL: return support(u);
  }
  return t;
}

Vector3d Convex::center() const {
  switch (kind) {
    case POINT: return v[0];
    case SEGMENT: return 0.5 * (v[0] + v[1]);
    case TRIANGLE: return (v[0] + v[1] + v[2]) / 3.0;
    case HULL: return v[0];
    default: return t;
  }
}

int Convex::face_normals(Vector3d out[3]) const {
  switch (kind) {
    case TRIANGLE: out[0] = (v[1] - v[0]).cross(v[2] - v[0]); return 1;
    case BOX:
    case ELLIPSOID:
      for (int i = 0; i < 3; ++i) out[i] = R.col(i);
      return 3;
    case CYLINDER:
    case CONE: out[0] = R.col(2); return 1;
    default: return 0;
  }
}

int Convex::edge_directions(Vector3d out[3]) const {
  switch (kind) {
    case SEGMENT: out[0] = v[1] - v[0]; return 1;
    case TRIANGLE:
      out[0] = v[1] - v[0];
      out[1] = v[2] - v[1];
      out[2] = v[0] - v[2];
      return 3;
    case BOX:
      for (int i = 0; i < 3; ++i) out[i] = R.col(i);
      return 3;
    case CYLINDER:
    case CONE: out[0] = R.col(2); return 1;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// GJK on A - B, with witness points tracked through barycentric weights.

namespace {

struct SimplexPoint {
  Vector3d w;  // a - b
  Vector3d a;
  Vector3d b;
};

struct Simplex {
  SimplexPoint p[4];
  double lambda[4];
  int n = 0;
};

SimplexPoint support_point(const Convex& A, const Convex& B, const Vector3d& u) {
  SimplexPoint p;
  p.a = A.support(u);
  p.b = B.support(-u);
  p.w = p.a - p.b;
  return p;
}

// Keeps the vertices with a positive weight.
void reduce(Simplex& s, const double* lambda) {
  int k = 0;
  for (int i = 0; i < s.n; ++i) {
    if (lambda[i] > 0.0) {
      s.p[k] = s.p[i];
      s.lambda[k] = lambda[i];
      ++k;
    }
  }
  s.n = k;
}

// Barycentric weights of the point of triangle abc nearest the origin.
void triangle_weights(const Vector3d& a, const Vector3d& b, const Vector3d& c, double* l) {
  const Vector3d ab = b - a, ac = c - a;
  const double d1 = -ab.dot(a), d2 = -ac.dot(a);
  l[0] = l[1] = l[2] = 0.0;
  if (d1 <= 0.0 && d2 <= 0.0) {
    l[0] = 1.0;
    return;
  }
  const double d3 = -ab.dot(b), d4 = -ac.dot(b);
  if (d3 >= 0.0 && d4 <= d3) {
    l[1] = 1.0;
    return;
  }
  const double vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) {
    const double v = d1 / (d1 - d3);
    l[0] = 1.0 - v;
    l[1] = v;
    return;
  }
  const double d5 = -ab.dot(c), d6 = -ac.dot(c);
  if (d6 >= 0.0 && d5 <= d6) {
    l[2] = 1.0;
    return;
  }
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) {
    const double w = d2 / (d2 - d6);
    l[0] = 1.0 - w;
    l[2] = w;
    return;
  }
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    l[1] = 1.0 - w;
    l[2] = w;
    return;
  }
  const double denom = va + vb + vc;
  if (!(denom > 0.0)) {  // degenerate: the nearest vertex
    const double na = a.squaredNorm(), nb = b.squaredNorm(), nc = c.squaredNorm();
    l[na <= nb && na <= nc ? 0 : (nb <= nc ? 1 : 2)] = 1.0;
    return;
  }
  l[1] = vb / denom;
  l[2] = vc / denom;
  l[0] = 1.0 - l[1] - l[2];
}

Vector3d weighted_point(const Simplex& s, const double* l) {
  Vector3d v = Vector3d::Zero();
  for (int i = 0; i < s.n; ++i) v += l[i] * s.p[i].w;
  return v;
}

// Replaces the simplex by its face nearest the origin; false when the tetrahedron encloses
// the origin.
bool closest_face(Simplex& s) {
  double l[4] = {0.0, 0.0, 0.0, 0.0};
  switch (s.n) {
    case 1: l[0] = 1.0; break;
    case 2: {
      const Vector3d d = s.p[1].w - s.p[0].w;
      const double L2 = d.squaredNorm();
      const double t = L2 > 0.0 ? clamp01(-s.p[0].w.dot(d) / L2) : 0.0;
      l[0] = 1.0 - t;
      l[1] = t;
      break;
    }
    case 3: triangle_weights(s.p[0].w, s.p[1].w, s.p[2].w, l); break;
    case 4: {
      static const int faces[4][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 3, 1}, {1, 2, 3, 0}};
      // A flat tetrahedron encloses nothing: take its nearest face.
      const Vector3d e1 = s.p[1].w - s.p[0].w, e2 = s.p[2].w - s.p[0].w, e3 = s.p[3].w - s.p[0].w;
      const double edge = std::max({e1.norm(), e2.norm(), e3.norm()});
      const bool flat = !(std::abs(e1.dot(e2.cross(e3))) > 1e-10 * edge * edge * edge);
      double best = INFINITY;
      bool outside = false;
      for (const auto& f : faces) {
        const Vector3d& a = s.p[f[0]].w;
        const Vector3d nrm = (s.p[f[1]].w - a).cross(s.p[f[2]].w - a);
        const double side_origin = -nrm.dot(a);
        const double side_other = nrm.dot(s.p[f[3]].w - a);
        if (!flat && side_origin * side_other >= 0.0) continue;
        outside = true;
        double fl[3];
        triangle_weights(a, s.p[f[1]].w, s.p[f[2]].w, fl);
        double cand[4] = {0.0, 0.0, 0.0, 0.0};
        cand[f[0]] = fl[0];
        cand[f[1]] = fl[1];
        cand[f[2]] = fl[2];
        const double d2 = weighted_point(s, cand).squaredNorm();
        if (d2 < best) {
          best = d2;
          for (int i = 0; i < 4; ++i) l[i] = cand[i];
        }
      }
      if (!outside) return false;
      break;
    }
    default: return false;
  }
  reduce(s, l);
  return s.n > 0;
}

enum class GjkStatus { SEPARATED, ENCLOSED, TOUCHING, UNPROVEN };

// Stops on a relative duality gap of 1e-10 (distances to 1e-10 relative, well inside
// what any caller resolves): |v| (the distance between two actual points)
// against the separation proven along v.
// `start`: a direction from A toward B to begin with (the pair's last answer), else the centres'.
GjkStatus run_gjk(const Convex& A, const Convex& B, Witness& out, Simplex& s,
                  const Vector3d& start = Vector3d::Zero()) {
  constexpr int kMaxIterations = 128;
  constexpr double kRelativeGap = 1e-10;
  Vector3d dir = start.allFinite() && start.squaredNorm() > 0.0 ? start : Vector3d(B.center() - A.center());
  if (!(dir.squaredNorm() > 0.0)) dir = Vector3d::UnitX();
  s.n = 1;
  s.p[0] = support_point(A, B, dir);
  s.lambda[0] = 1.0;
  Vector3d v = s.p[0].w;
  double lower = 0.0;
  const double scale = std::max(1.0, v.norm());
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    const double vn = v.norm();
    if (!(vn > 1e-14 * scale)) return GjkStatus::TOUCHING;
    const SimplexPoint cand = support_point(A, B, -v);
    lower = std::max(lower, v.dot(cand.w) / vn);
    if (vn - lower <= kRelativeGap * vn + 1e-15 * scale) break;
    bool duplicate = false;
    for (int i = 0; i < s.n; ++i) duplicate = duplicate || s.p[i].w == cand.w;
    if (duplicate || s.n == 4) break;
    const Simplex previous = s;
    s.p[s.n++] = cand;
    if (!closest_face(s)) {
      if (lower > 0.0) {  // separation is proven: the enclosure is rounding
        s = previous;
        break;
      }
      return GjkStatus::ENCLOSED;
    }
    const Vector3d next = weighted_point(s, s.lambda);
    if (next.squaredNorm() >= v.squaredNorm()) {
      s = previous;  // no progress (rounding): keep the previous estimate
      break;
    }
    v = next;
  }
  if (!(lower > 0.0)) return GjkStatus::UNPROVEN;
  Vector3d a = Vector3d::Zero(), b = Vector3d::Zero();
  for (int i = 0; i < s.n; ++i) {
    a += s.lambda[i] * s.p[i].a;
    b += s.lambda[i] * s.p[i].b;
  }
  out.p1 = a;
  out.p2 = b;
  out.d = (b - a).norm();
  if (!(out.d > 0.0)) return GjkStatus::TOUCHING;
  out.n = (b - a) / out.d;
  return GjkStatus::SEPARATED;
}

// Expanding polytope from GJK's enclosing tetrahedron: the normal of the face nearest the
// origin approximates the direction of least penetration (depth to 1e-6 relative plus 1e-10,
// the caller evaluates the exact gap along it). Bounded in iterations and size, no allocation.
bool expanding_polytope(const Convex& A, const Convex& B, const Simplex& tetra, Vector3d& best_u) {
  constexpr int kMaxIterations = 64;
  constexpr int kMaxVertices = 68;
  constexpr int kMaxFaces = 256;
  constexpr int kMaxEdges = 64;
  struct Face {
    int v[3];
    Vector3d n;
    double dist;
    bool alive;
  };
  std::array<Vector3d, kMaxVertices> verts;
  int nverts = 0;
  std::array<Face, kMaxFaces> faces;
  int nfaces = 0;
  std::array<std::pair<int, int>, kMaxEdges> edges;
  int nedges = 0;

  auto make_face = [&](int a, int b, int c, Face& f) {
    const Vector3d n = (verts[b] - verts[a]).cross(verts[c] - verts[a]);
    const double len = n.norm();
    const double scale = std::max({(verts[b] - verts[a]).squaredNorm(),
                                   (verts[c] - verts[a]).squaredNorm(), 1e-300});
    if (!(len > 1e-12 * scale)) return false;
    f.v[0] = a, f.v[1] = b, f.v[2] = c;
    f.n = n / len;
    f.dist = f.n.dot(verts[a]);
    f.alive = true;
    return true;
  };

  for (int i = 0; i < 4; ++i) verts[nverts++] = tetra.p[i].w;
  static const int start[4][4] = {{0, 1, 2, 3}, {0, 3, 1, 2}, {0, 2, 3, 1}, {1, 3, 2, 0}};
  for (const auto& t : start) {
    Face f;
    if (!make_face(t[0], t[1], t[2], f)) return false;
    if (f.n.dot(verts[t[3]] - verts[t[0]]) > 0.0) {  // face the opposite vertex away
      std::swap(f.v[1], f.v[2]);
      f.n = -f.n;
      f.dist = -f.dist;
    }
    f.dist = std::max(f.dist, 0.0);
    faces[nfaces++] = f;
  }

  double best_h = INFINITY;
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    int k = -1;
    for (int i = 0; i < nfaces; ++i)
      if (faces[i].alive && (k < 0 || faces[i].dist < faces[k].dist)) k = i;
    if (k < 0) break;
    const Vector3d n = faces[k].n;
    const Vector3d w = support_point(A, B, n).w;
    const double h = n.dot(w);
    if (h < best_h) best_h = h, best_u = n;
    if (h - faces[k].dist <= 1e-6 * h + 1e-10 || nverts == kMaxVertices) break;
    // Remove the faces that see w and close the hole with a fan from w.
    const int iw = nverts;
    verts[nverts++] = w;
    nedges = 0;
    bool overflow = false;
    for (int i = 0; i < nfaces && !overflow; ++i) {
      Face& f = faces[i];
      if (!f.alive || f.n.dot(w - verts[f.v[0]]) <= 1e-14 * std::max(1.0, h)) continue;
      f.alive = false;
      for (int e = 0; e < 3; ++e) {
        const int a = f.v[e], b = f.v[(e + 1) % 3];
        int rev = -1;
        for (int j = 0; j < nedges && rev < 0; ++j)
          if (edges[j].first == b && edges[j].second == a) rev = j;
        if (rev >= 0) {
          edges[rev] = edges[--nedges];
        } else if (nedges < kMaxEdges) {
          edges[nedges++] = {a, b};
        } else {
          overflow = true;
        }
      }
    }
    if (overflow || nedges == 0 || nfaces + nedges > kMaxFaces) break;
    for (int j = 0; j < nedges; ++j) {
      Face f;
      if (!make_face(edges[j].first, edges[j].second, iw, f)) continue;
      f.dist = std::max(f.dist, 0.0);
      faces[nfaces++] = f;
    }
  }
  return best_h < INFINITY;
}

// Grows a simplex that touches the origin (GJK stopped on a vertex, edge or triangle through
// it) into a tetrahedron of support points, so the expanding polytope can start from it.
bool blow_up(const Convex& A, const Convex& B, Simplex& s) {
  const double scale = std::max(1e-300, (A.support(Vector3d::UnitX()) - A.center()).norm() +
                                           (B.support(Vector3d::UnitX()) - B.center()).norm());
  const double eps = 1e-10 * scale;
  if (s.n == 1) {
    for (int i = 0; i < 6 && s.n == 1; ++i) {
      Vector3d d = Vector3d::Zero();
      d[i / 2] = (i % 2) ? -1.0 : 1.0;
      const SimplexPoint p = support_point(A, B, d);
      if ((p.w - s.p[0].w).norm() > eps) s.p[s.n++] = p;
    }
  }
  if (s.n == 2) {
    const Vector3d axis = (s.p[1].w - s.p[0].w).normalized();
    const Vector3d t1 = any_perpendicular(axis);
    const Vector3d t2 = axis.cross(t1);
    for (int k = 0; k < 6 && s.n == 2; ++k) {
      const double a = k * M_PI / 3.0;
      const SimplexPoint p = support_point(A, B, std::cos(a) * t1 + std::sin(a) * t2);
      if ((p.w - s.p[0].w).cross(axis).norm() > eps) s.p[s.n++] = p;
    }
  }
  if (s.n == 3) {
    Vector3d nrm = (s.p[1].w - s.p[0].w).cross(s.p[2].w - s.p[0].w);
    if (!(nrm.norm() > 0.0)) return false;
    nrm.normalize();
    for (int k = 0; k < 2 && s.n == 3; ++k) {
      const SimplexPoint p = support_point(A, B, k == 0 ? nrm : Vector3d(-nrm));
      if (std::abs(nrm.dot(p.w - s.p[0].w)) > eps) s.p[s.n++] = p;
    }
  }
  return s.n == 4;
}

// ---------------------------------------------------------------------------------------------
// Separating-direction bound.

struct Gap {
  const Convex& A;
  const Convex& B;
  // Gap along unit u: (min over B of x.u) - (max over A of x.u); never above the signed
  // distance.
  double operator()(const Vector3d& u) const {
    return -B.support_value(-u) - A.support_value(u);
  }
};

void consider(const Gap& gap, const Vector3d& axis, Vector3d& best_u, double& best) {
  const double n2 = axis.squaredNorm();
  if (!(n2 > 1e-24)) return;
  const Vector3d u = axis / std::sqrt(n2);
  const double g1 = gap(u);
  if (g1 > best) best = g1, best_u = u;
  const double g2 = gap(-u);
  if (g2 > best) best = g2, best_u = -u;
}

// Bounded pattern search on the unit sphere, with fixed-point steps toward the nearest point
// of the Minkowski difference.
void refine(const Gap& gap, Vector3d& u, double& best, double step, int max_iter) {
  for (int iter = 0; iter < max_iter && step > 1e-10; ++iter) {
    bool improved = false;
    for (int k = 0; k < 3; ++k) {
      const Vector3d x = gap.A.support(u) - gap.B.support(-u);
      const double xn = x.norm();
      if (!(xn > 0.0)) break;
      const Vector3d cand = (best < 0.0 ? x : Vector3d(-x)) / xn;
      const double g = gap(cand);
      if (!(g > best)) break;
      best = g, u = cand, improved = true;
    }
    const Vector3d t1 = any_perpendicular(u);
    const Vector3d t2 = u.cross(t1);
    const Vector3d dirs[4] = {t1, -t1, t2, -t2};
    for (const Vector3d& d : dirs) {
      const Vector3d cand = (u + step * d).normalized();
      const double g = gap(cand);
      if (g > best) best = g, u = cand, improved = true;
    }
    if (!improved) step *= 0.5;
  }
}

// Separating-axis candidates: face normals, edge-edge cross products and the centre line.
void axis_candidates(const Gap& gap, Vector3d& best_u, double& best) {
  const Convex& A = gap.A;
  const Convex& B = gap.B;
  consider(gap, B.center() - A.center(), best_u, best);
  Vector3d fa[3], fb[3], ea[3], eb[3];
  const int nfa = A.face_normals(fa), nfb = B.face_normals(fb);
  const int nea = A.edge_directions(ea), neb = B.edge_directions(eb);
  for (int i = 0; i < nfa; ++i) consider(gap, fa[i], best_u, best);
  for (int i = 0; i < nfb; ++i) consider(gap, fb[i], best_u, best);
  for (int i = 0; i < nea; ++i)
    for (int j = 0; j < neb; ++j) consider(gap, ea[i].cross(eb[j]), best_u, best);
  if (!(best > -INFINITY)) consider(gap, Vector3d::UnitX(), best_u, best);
}

Witness witness_along(const Convex& A, const Convex& B, const Vector3d& u, double d) {
  Witness w;
  w.d = d;
  w.n = u;
  const double ha = A.support_value(u);
  const Vector3d c = 0.5 * (A.support_center(u) + B.support_center(-u));
  w.p1 = c + (ha - c.dot(u)) * u;
  w.p2 = w.p1 + d * u;
  return w;
}

// The same body moved by s.
Convex shifted(const Convex& c, const Vector3d& s) {
  Convex o = c;
  o.t += s;
  for (Vector3d& v : o.v) v += s;
  return o;
}

// Witness points of an overlap whose least separating direction is u, at gap d <= 0: where A
// and B touch once B is moved out by -d along u. They lie on the two bodies' support sets and
// are aligned along u, so that u . (velocity of B at p2 - velocity of A at p1) is the rate of d
// (a point merely on A's support plane, as witness_along gives, is not: the turn of a body
// moves its points along u at different rates). False when GJK cannot find them.
bool overlap_witness(const Convex& A, const Convex& B, const Vector3d& u, double d, Witness& out) {
  out.d = d;
  out.n = u;
  // A body touching with a single point (a polytope's vertex, any point of an ellipsoid, a
  // cylinder's rim point) gives it exactly; the other witness lies on its foot along u. A hull
  // reports a vertex for a whole face. A cylinder's rim point counts only while u is clearly off
  // both its axis and its side (near either, the rim point swings with the direction's last
  // digits, or the side line or cap face touches); a cone's is left to GJK. Otherwise the
  // contact GJK finds is the witness.
  const auto single = [](const Convex& c, const Vector3d& direction, Vector3d& point) {
    if (c.kind == Convex::HULL || c.kind == Convex::CONE) return false;
    if (c.kind == Convex::CYLINDER) {
      const Vector3d ul = c.R.transpose() * direction;
      const double rho = std::sqrt(ul.x() * ul.x() + ul.y() * ul.y());
      if (!(rho > 1e-3 && std::abs(ul.z()) > 1e-3)) return false;
      point = c.support(direction);
      return true;
    }
    point = c.support(direction);
    return (c.support_center(direction) - point).norm() <= 1e-12 * std::max(1.0, point.norm());
  };
  // Against a cylinder or cone the direction comes from the expanding polytope, a little off:
  // the other body's single point is then no witness, the cylinder's own rim point still is.
  const auto rim = [](const Convex& c) { return c.kind == Convex::CYLINDER || c.kind == Convex::CONE; };
  Vector3d point;
  for (int pass = 0; pass < 2; ++pass) {
    const bool first = pass == 0;  // the cylinders' rim points first
    if ((first ? A.kind == Convex::CYLINDER : !rim(B)) && single(A, u, point)) {
      out.p1 = point;
      out.p2 = point + d * u;
      return true;
    }
    if ((first ? B.kind == Convex::CYLINDER : !rim(A)) && single(B, -u, point)) {
      out.p2 = point;
      out.p1 = point - d * u;
      return true;
    }
  }
  const double size = (A.support(u) - A.center()).norm() + (B.support(-u) - B.center()).norm();
  // Far enough apart that GJK's witness is well conditioned (at 1e-7 it was off by millimetres
  // where a cylinder's side touches), near enough that the touching features stay the same.
  const double apart = 1e-5 * std::max(size, 1e-3);
  const Convex moved = shifted(B, (apart - d) * u);
  Simplex s;
  Witness w;
  if (run_gjk(A, moved, w, s) != GjkStatus::SEPARATED) return false;
  out.p1 = w.p1;
  out.p2 = w.p1 + d * u;
  return true;
}

}  // namespace

bool gjk_distance(const Convex& A, const Convex& B, Witness& w, const Vector3d& start) {
  Simplex s;
  return run_gjk(A, B, w, s, start) == GjkStatus::SEPARATED;
}

Witness convex_distance(const Convex& A, const Convex& B) {
  Simplex s;
  Witness w;
  const GjkStatus status = run_gjk(A, B, w, s);
  if (status == GjkStatus::SEPARATED) return w;

  const Gap gap{A, B};
  Vector3d best_u = Vector3d::UnitX();
  double best = -INFINITY;
  axis_candidates(gap, best_u, best);
  // Overlapping polytopes are exact already; curved bodies take the expanding polytope's
  // direction, polished by a short local search.
  if (A.curved() || B.curved() || best > 0.0) {
    Vector3d u = best_u;
    double g = best;
    const bool start = status == GjkStatus::ENCLOSED || blow_up(A, B, s);
    if (start && expanding_polytope(A, B, s, u)) {
      g = gap(u);
    } else {
      refine(gap, u, g, 0.1, 100);
    }
    if (g > best) best = g, best_u = u;
  }
  Witness out;
  if (best <= 0.0 && overlap_witness(A, B, best_u, best, out)) return out;
  return witness_along(A, B, best_u, best);
}

}  // namespace soravel::rigid_body::detail
