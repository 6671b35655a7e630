// The mesh distance searches (hull witness seeds, the last answer's triangles, the thresholded
// bound) against a plain reference: the least distance over every triangle of each mesh, each
// triangle measured on its own. Convex, nearly convex and non-convex meshes, open and closed,
// against each other and against primitives, apart and crossing, cold and warm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "soravel/rigid_body/geometry.hpp"

namespace rb = soravel::rigid_body;
using rb::CollisionShape;
using rb::SE3;
using Eigen::Vector3d;

namespace {

const std::string kArms = std::string(SORAVEL_TEST_DATA_DIR) + "/collision/dual_mesh_arms/meshes/";
const std::string kPanda = std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/meshes/collision/";

struct Shape {
  std::string name;
  std::shared_ptr<CollisionShape> shape;
  double size = 0.0;  // half diagonal of its box
  // A mesh's triangles one by one, each a mesh of its own, with their bounding spheres.
  std::vector<std::shared_ptr<CollisionShape>> triangles;
  std::vector<Vector3d> centers;
  std::vector<double> radii;
};

Shape make(const std::string& name, std::shared_ptr<CollisionShape> shape) {
  Shape s;
  s.name = name;
  s.shape = std::move(shape);
  s.size = s.shape->local_aabb().half_extents().norm() + s.shape->swept_sphere_radius();
  if (!s.shape->is_mesh()) return s;
  for (const auto& t : s.shape->triangles()) {
    std::vector<Vector3d> v{s.shape->vertices()[t[0]], s.shape->vertices()[t[1]], s.shape->vertices()[t[2]]};
    const Vector3d c = (v[0] + v[1] + v[2]) / 3.0;
    double r = 0.0;
    for (const Vector3d& x : v) r = std::max(r, (x - c).norm());
    auto tri = CollisionShape::mesh(v, {{0, 1, 2}});
    tri->set_swept_sphere_radius(s.shape->swept_sphere_radius());
    s.triangles.push_back(std::move(tri));
    s.centers.push_back(c);
    s.radii.push_back(r + s.shape->swept_sphere_radius() + 1e-12);
  }
  return s;
}

// One side's pieces: its triangles, or the primitive itself.
struct Piece {
  const CollisionShape* shape;
  Vector3d center;  // world
  double radius;
};

std::vector<Piece> pieces(const Shape& s, const SE3& M) {
  std::vector<Piece> out;
  if (!s.shape->is_mesh()) {
    out.push_back({s.shape.get(), M.translation(), s.size});
    return out;
  }
  for (std::size_t k = 0; k < s.triangles.size(); ++k)
    out.push_back({s.triangles[k].get(), M.act(s.centers[k]), s.radii[k]});
  return out;
}

// The least distance over every pair of pieces; a pair whose spheres lie farther apart than
// the best so far cannot come nearer (a sphere gap never exceeds the signed distance).
double reference_distance(const Shape& a, const SE3& Ma, const Shape& b, const SE3& Mb) {
  const std::vector<Piece> pa = pieces(a, Ma), pb = pieces(b, Mb);
  double best = INFINITY;
  for (const Piece& x : pa) {
    for (const Piece& y : pb) {
      if ((x.center - y.center).norm() - x.radius - y.radius >= best) continue;
      best = std::min(best, rb::shape_distance(*x.shape, Ma, *y.shape, Mb).min_distance);
    }
  }
  return best;
}

SE3 random_pose(std::mt19937& rng, double spread) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::Quaterniond q(u(rng), u(rng), u(rng), u(rng));
  q.normalize();
  return SE3(q.toRotationMatrix(), spread * Vector3d(u(rng), u(rng), u(rng)));
}

}  // namespace

TEST(GeometrySearch, MeshDistancesEqualThePlainLeastOverTriangles) {
  std::vector<Shape> meshes;
  meshes.push_back(make("link body (open at its poles, nearly convex)", rb::load_mesh(kArms + "link_body.stl")));
  meshes.push_back(make("flange ring (non-convex)", rb::load_mesh(kArms + "flange.stl")));
  meshes.push_back(make("bracket (non-convex)", rb::load_mesh(kArms + "bracket.stl")));
  meshes.push_back(make("panda link0 (closed, non-convex)", rb::load_mesh(kPanda + "link0.stl")));
  meshes.push_back(make("panda hand (closed, non-convex)", rb::load_mesh(kPanda + "hand.stl")));
  meshes.push_back(make("cube (closed convex)", rb::load_mesh(std::string(SORAVEL_TEST_DATA_DIR) + "/meshes/cube.obj",
                                                              Vector3d::Constant(0.1))));
  {
    auto swept = rb::load_mesh(kArms + "flange.stl");
    swept->set_swept_sphere_radius(0.004);
    meshes.push_back(make("flange ring with a swept radius", swept));
  }
  std::vector<Shape> primitives;
  primitives.push_back(make("sphere", CollisionShape::sphere(0.03)));
  primitives.push_back(make("box", CollisionShape::box(0.08, 0.03, 0.05)));
  primitives.push_back(make("capsule", CollisionShape::capsule(0.02, 0.1)));
  primitives.push_back(make("cylinder", CollisionShape::cylinder(0.03, 0.08)));

  std::mt19937 rng(17);
  int apart = 0, crossing = 0, proven = 0;
  const auto check = [&](const Shape& a, const Shape& b, int trials) {
    // The same pair at nearby poses carries its last answer forward, as a control loop does.
    rb::DistanceResult warm;
    SE3 Ma = random_pose(rng, 0.0), Mb = random_pose(rng, 0.0);
    for (int t = 0; t < trials; ++t) {
      if (t % 3 == 0) {
        Ma = random_pose(rng, 0.05);
        Mb = random_pose(rng, 1.2 * (a.size + b.size));
      } else {  // a small step from the last pose
        Mb = SE3(Eigen::AngleAxisd(0.05, Vector3d(1, 2, 0).normalized()).toRotationMatrix() * Mb.rotation(),
                 Mb.translation() + Vector3d(0.004, -0.003, 0.002));
      }
      const std::string what = a.name + " / " + b.name + ", trial " + std::to_string(t);
      const double plain = reference_distance(a, Ma, b, Mb);
      ASSERT_TRUE(std::isfinite(plain)) << what;
      const double tolerance = 1e-9 * std::max(1.0, std::abs(plain)) + 1e-12;
      const rb::DistanceResult cold = rb::shape_distance(*a.shape, Ma, *b.shape, Mb);
      rb::shape_distance(*a.shape, Ma, *b.shape, Mb, rb::DistanceRequest(), warm);
      if (a.shape->closed_convex() && b.shape->closed_convex() && plain > 0.0) {
        // Two convex hulls apart: GJK's answer, to its own bracket.
        EXPECT_NEAR(cold.min_distance, plain, 1e-9) << what;
      } else {
        EXPECT_NEAR(cold.min_distance, plain, tolerance) << what;
      }
      EXPECT_NEAR(warm.min_distance, cold.min_distance, 2.0 * tolerance) << what;
      for (const rb::DistanceResult* r : {&cold, static_cast<const rb::DistanceResult*>(&warm)}) {
        const Vector3d gap = r->nearest_points[1] - r->nearest_points[0];
        EXPECT_NEAR(gap.norm(), std::abs(r->min_distance), 1e-9) << what;
        EXPECT_NEAR(gap.dot(r->normal), r->min_distance, 1e-9) << what;
      }
      (plain > 0.0 ? apart : crossing) += 1;

      // The thresholded bound never exceeds the distance and settles every threshold the
      // distance clears by more than its guard.
      for (const double threshold : {plain - 0.02, plain - 1e-6, plain + 1e-6, plain + 0.02}) {
        const double bound = rb::shape_distance_lower_bound(*a.shape, Ma, *b.shape, Mb, threshold, warm.triangles);
        EXPECT_LE(bound, plain + tolerance) << what << ", threshold " << threshold;
        if (plain > threshold + 1e-8 && (a.shape->is_mesh() || b.shape->is_mesh())) {
          EXPECT_GT(bound, threshold) << what << ", threshold " << threshold;
          ++proven;
        }
      }
    }
  };
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    for (std::size_t j = i; j < meshes.size(); ++j) check(meshes[i], meshes[j], 6);
    for (const Shape& p : primitives) {
      check(meshes[i], p, 6);
      check(p, meshes[i], 3);
    }
  }
  EXPECT_GT(apart, 60);
  EXPECT_GT(crossing, 30);
  EXPECT_GT(proven, 200);
}

// A mesh's swept-sphere radius comes off every distance, against a primitive as against a mesh.
TEST(GeometrySearch, MeshSweptRadiusComesOffAgainstPrimitives) {
  auto plain = rb::load_mesh(kArms + "bracket.stl");
  auto swept = rb::load_mesh(kArms + "bracket.stl");
  swept->set_swept_sphere_radius(0.01);
  const auto sphere = CollisionShape::sphere(0.02);
  const auto box = CollisionShape::box(0.05, 0.05, 0.05);
  std::mt19937 rng(3);
  for (int k = 0; k < 20; ++k) {
    const SE3 Mm = random_pose(rng, 0.0);
    const SE3 Mp = SE3(Eigen::Matrix3d::Identity(), Vector3d(0.3, 0.0, 0.0)) * random_pose(rng, 0.02);
    for (const auto& prim : {sphere, box}) {
      const double d0 = rb::shape_distance(*plain, Mm, *prim, Mp).min_distance;
      ASSERT_GT(d0, 0.05);
      EXPECT_NEAR(rb::shape_distance(*swept, Mm, *prim, Mp).min_distance, d0 - 0.01, 1e-9);
      EXPECT_NEAR(rb::shape_distance(*prim, Mp, *swept, Mm).min_distance, d0 - 0.01, 1e-9);
    }
  }
}
