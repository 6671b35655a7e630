// Bounding spheres and boxes of geometry objects, and the pair lower bound built from them.
#include "soravel/sphere_broadphase.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace soravel {

namespace rb = rigid_body;

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

double up(double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()); }

BroadphaseEntry entry_of(const rb::GeometryObject& object) {
  const Matrix3d& Rp = object.placement.rotation();
  const Vector3d& tp = object.placement.translation();
  BroadphaseEntry e;
  e.box_rotation = Rp;
  if (!object.shape) {
    e.sphere_center = tp;
    e.box_center = tp;
    e.reach = up(tp.norm());
    return e;
  }
  const rb::CollisionShape& shape = *object.shape;
  const rb::AABB box = shape.local_aabb();
  const Vector3d c = box.center();
  const Vector3d h = box.half_extents();
  // Our distances subtract a swept radius from meshes too, so every kind carries it here.
  const double s = shape.swept_sphere_radius();
  e.box_center = Rp * c + tp;
  e.box_half_extents = h + Vector3d::Constant(s);

  e.sphere_center = tp;
  switch (shape.node_type()) {
    case rb::NodeType::GEOM_SPHERE: e.sphere_radius = shape.radius() + s; break;
    case rb::NodeType::GEOM_CAPSULE:
      e.sphere_radius = shape.radius() + shape.half_length() + s;
      break;
    case rb::NodeType::GEOM_ELLIPSOID: e.sphere_radius = shape.radii().maxCoeff() + s; break;
    case rb::NodeType::GEOM_BOX: e.sphere_radius = shape.half_sides().norm() + s; break;
    case rb::NodeType::GEOM_CYLINDER:
    case rb::NodeType::GEOM_CONE:
      e.sphere_radius = std::hypot(shape.radius(), shape.half_length()) + s;
      break;
    default: {
      const auto& vertices = shape.vertices();
      if (shape.is_mesh() && !vertices.empty()) {
        Vector3d mean = Vector3d::Zero();
        for (const Vector3d& v : vertices) mean += v;
        mean /= static_cast<double>(vertices.size());
        double r_box = 0.0, r_mean = 0.0;
        for (const Vector3d& v : vertices) {
          r_box = std::max(r_box, (v - c).norm());
          r_mean = std::max(r_mean, (v - mean).norm());
        }
        r_box = up(r_box);
        r_mean = up(r_mean);
        // The tighter of the spheres around the box centre and around the vertex mean.
        if (r_box > r_mean) {
          e.sphere_center = Rp * mean + tp;
          e.sphere_radius = r_mean + s;
        } else {
          e.sphere_center = Rp * c + tp;
          e.sphere_radius = r_box + s;
        }
      } else {
        e.sphere_center = Rp * c + tp;
        e.sphere_radius = h.norm() + s;
      }
      break;
    }
  }
  e.reach = up(e.sphere_center.norm() + e.sphere_radius);
  return e;
}

}  // namespace

void SphereBroadphase::build(const rb::GeometryModel& model) {
  entries.clear();
  entries.reserve(model.objects.size());
  for (const rb::GeometryObject& object : model.objects) entries.push_back(entry_of(object));
}

double SphereBroadphase::compute_pair_lower_bound(std::uint64_t a, std::uint64_t b,
                                                  const Vector3d& t_a, const Matrix3d& R_a,
                                                  const Vector3d& t_b, const Matrix3d& R_b) const {
  const BroadphaseEntry& ea = entries[static_cast<std::size_t>(a)];
  const BroadphaseEntry& eb = entries[static_cast<std::size_t>(b)];
  const double gap = ((R_a * ea.sphere_center + t_a) - (R_b * eb.sphere_center + t_b)).norm() -
                     ea.sphere_radius - eb.sphere_radius;

  const Vector3d D = (R_a * ea.box_center + t_a) - (R_b * eb.box_center + t_b);
  const Matrix3d A = R_a * ea.box_rotation;
  const Matrix3d B = R_b * eb.box_rotation;
  const Vector3d& alpha = ea.box_half_extents;
  const Vector3d& beta = eb.box_half_extents;
  const auto separation = [&](const Vector3d& L) {
    return std::abs(D.dot(L)) - alpha.dot((A.transpose() * L).cwiseAbs()) -
           beta.dot((B.transpose() * L).cwiseAbs());
  };

  // World axes: the gaps of the boxes' world-aligned hulls along x, y and z combine.
  double M = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double s = separation(Vector3d::Unit(k));
    if (s > 0.0) M += s * s;
  }
  M = std::sqrt(M);
  // A NaN separation fails the comparison and never raises M.
  constexpr double kMinAxisSquaredNorm = 2.220446049250313e-16;
  const auto consider = [&](Vector3d L) {
    const double n2 = L.squaredNorm();
    if (!(n2 > kMinAxisSquaredNorm)) return;
    L /= std::sqrt(n2);
    const double s = separation(L);
    if (s > M) M = s;
  };
  for (int i = 0; i < 3; ++i) {
    consider(A.col(i));
    consider(B.col(i));
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) consider(A.col(i).cross(B.col(j)));
  return M > 0.0 ? std::max(gap, M) : gap;
}

}  // namespace soravel
