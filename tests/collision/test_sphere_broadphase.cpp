// Sphere broadphase: bounding volumes per shape kind, and the pair bound never above the exact
// distance.
#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "collision/collision_test_support.hpp"

namespace soravel::test {
namespace {

namespace rb = rigid_body;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using Shape = rb::CollisionShape;

// Takes over the shape by move and accepts null. No joint is set here, so the placement is
// relative to whichever joint pose a test later passes to the bound or to shape_distance.
rb::GeometryObject object_of(std::shared_ptr<Shape> shape, const rb::SE3& placement = rb::SE3()) {
  rb::GeometryObject o;
  o.name = "object";
  o.shape = std::move(shape);
  o.placement = placement;
  return o;
}

TEST(SphereBroadphase, VolumesPerShapeKind) {
  rb::GeometryModel model;
  model.add_object(object_of(Shape::sphere(0.1), rb::SE3(Matrix3d::Identity(), Vector3d(0, 0, 0.5))));
  model.add_object(object_of(Shape::capsule(0.05, 0.4)));
  // The half diagonal gives the expected radius: sides 0.6 and 0.8 have halves 0.3 and 0.4, hence
  // 0.5. The zero side adds nothing. The cylinder and cone below, radius 0.3 and half height 0.4,
  // reach 0.5 at the rim by the same triangle.
  model.add_object(object_of(Shape::box(0.6, 0.8, 0.0)));
  model.add_object(object_of(Shape::cylinder(0.3, 0.8)));
  model.add_object(object_of(Shape::cone(0.3, 0.8)));
  model.add_object(object_of(Shape::ellipsoid(0.1, 0.4, 0.2)));
  model.add_object(object_of(nullptr, rb::SE3(Matrix3d::Identity(), Vector3d(0.3, 0.0, 0.4))));
  SphereBroadphase broadphase;
  // This margin is not taken off the pair bound: two unit spheres with centres 3 apart, in the
  // next test, are expected to give 1.0, not 0.99.
  EXPECT_EQ(broadphase.margin, 0.01);
  broadphase.build(model);
  ASSERT_EQ(broadphase.entries.size(), 7u);
  const auto& e = broadphase.entries;
  EXPECT_EQ(e[0].sphere_center, Vector3d(0, 0, 0.5));
  EXPECT_DOUBLE_EQ(e[0].sphere_radius, 0.1);
  EXPECT_EQ(e[0].box_half_extents, Vector3d::Constant(0.1));
  // The farthest point of the sphere from the joint origin is 0.5 + 0.1 = 0.6 away. Reach must lie
  // strictly above that, by less than 1e-15, so that rounding can't make it an underestimate.
  EXPECT_GT(e[0].reach, 0.6);
  EXPECT_LT(e[0].reach, 0.6 + 1e-15);
  EXPECT_DOUBLE_EQ(e[1].sphere_radius, 0.25);
  EXPECT_DOUBLE_EQ(e[2].sphere_radius, 0.5);
  EXPECT_DOUBLE_EQ(e[3].sphere_radius, 0.5);
  EXPECT_DOUBLE_EQ(e[4].sphere_radius, 0.5);
  EXPECT_DOUBLE_EQ(e[5].sphere_radius, 0.4);
  // An object without a shape still gets an entry, which keeps entry indices equal to object
  // indices. It is a point at its placement, so its reach is at least the norm of (0.3, 0, 0.4),
  // 0.5.
  EXPECT_EQ(e[6].sphere_radius, 0.0);
  EXPECT_EQ(e[6].sphere_center, Vector3d(0.3, 0.0, 0.4));
  EXPECT_EQ(e[6].box_half_extents, Vector3d::Zero());
  EXPECT_GE(e[6].reach, 0.5);
}

TEST(SphereBroadphase, SpheresApartAndOverlapping) {
  rb::GeometryModel model;
  model.add_object(object_of(Shape::sphere(1.0)));
  model.add_object(object_of(Shape::sphere(1.0)));
  SphereBroadphase broadphase;
  broadphase.build(model);
  const Matrix3d I = Matrix3d::Identity();
  EXPECT_NEAR(broadphase.compute_pair_lower_bound(0, 1, Vector3d::Zero(), I, Vector3d(3, 0, 0), I),
              1.0, 1e-15);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int k = 0; k < 200; ++k) {
    const Vector3d t(u(rng), u(rng), u(rng));  // centres at most sqrt(3) < 2 apart
    const Matrix3d R = Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized().toRotationMatrix();
    // The unit spheres share a point at these distances, and their boxes contain them, so no
    // direction separates the volumes. A positive bound here would rule out a pair in contact,
    // whatever the turn.
    EXPECT_LE(broadphase.compute_pair_lower_bound(0, 1, Vector3d::Zero(), I, t, R), 0.0) << k;
  }
}

// Two long thin boxes crossing one above the other: the box separation proves far more than
// the spheres around them.
TEST(SphereBroadphase, BoxesBeatTheSphereGap) {
  rb::GeometryModel model;
  model.add_object(object_of(Shape::box(2.0, 0.02, 0.02)));
  model.add_object(object_of(Shape::box(0.02, 2.0, 0.02)));
  SphereBroadphase broadphase;
  broadphase.build(model);
  const Matrix3d I = Matrix3d::Identity();
  const Vector3d above(0.0, 0.0, 0.1);
  const double bound = broadphase.compute_pair_lower_bound(0, 1, Vector3d::Zero(), I, above, I);
  // One radius serves for both, as the boxes have the same sides in another order. It is about
  // 1.0001, so the sphere gap is about -1.9, while the boxes are 0.1 - 0.01 - 0.01 = 0.08 apart
  // along z.
  const double gap = 0.1 - 2.0 * broadphase.entries[0].sphere_radius;
  EXPECT_GT(bound, gap);
  EXPECT_NEAR(bound, 0.08, 1e-12);
  // Turned about a horizontal axis, the crossing directions still separate them.
  const Matrix3d R = Eigen::AngleAxisd(0.3, Vector3d(1, 1, 0).normalized()).toRotationMatrix();
  // The tilt lowers one end of the upper box by about 0.21, hence the larger height of 0.5.
  const double turned = broadphase.compute_pair_lower_bound(0, 1, Vector3d::Zero(), I, Vector3d(0, 0, 0.5), R);
  EXPECT_GT(turned, 0.5 - 2.0 * broadphase.entries[0].sphere_radius);
}

// The bound holds for every kind against every kind, placed off their joints and turned.
TEST(SphereBroadphase, BoundNeverExceedsTheExactDistance) {
  const auto cube = rb::load_mesh(std::string(SORAVEL_TEST_DATA_DIR) + "/meshes/cube.stl",
                                  Vector3d(0.2, 0.1, 0.3));
  const std::shared_ptr<Shape> shapes[] = {
      Shape::sphere(0.1),          Shape::capsule(0.05, 0.3), Shape::box(0.2, 0.1, 0.3),
      Shape::cylinder(0.08, 0.25), Shape::cone(0.1, 0.2),     Shape::ellipsoid(0.05, 0.1, 0.15),
      cube};
  // The fixed seed repeats the same poses on each run of one build. Another compiler or standard
  // library may draw others, since argument evaluation order and the distribution's algorithm are
  // not fixed by the standard.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const auto pose = [&](double spread) {
    const Eigen::Quaterniond q = Eigen::Quaterniond(u(rng), u(rng), u(rng), u(rng)).normalized();
    return rb::SE3(q.toRotationMatrix(), spread * Vector3d(u(rng), u(rng), u(rng)));
  };
  rb::GeometryModel model;
  for (const auto& s : shapes) model.add_object(object_of(s, pose(0.2)));
  SphereBroadphase broadphase;
  broadphase.build(model);
  int positive = 0;
  for (int k = 0; k < 150; ++k) {
    const rb::SE3 Ja = pose(0.3), Jb = pose(0.8);
    for (std::size_t a = 0; a < model.ngeoms(); ++a) {
      // Both orders of a pair are tried, and a == b too, which sets one shape against itself under
      // two joint poses: 49 combinations for each k.
      for (std::size_t b = 0; b < model.ngeoms(); ++b) {
        const rb::GeometryObject& oa = model.objects[a];
        const rb::GeometryObject& ob = model.objects[b];
        // The exact query needs the placement multiplied in. The bound below gets bare joint
        // poses, because build already stored each volume in its joint's frame.
        const double exact =
            rb::shape_distance(*oa.shape, Ja * oa.placement, *ob.shape, Jb * ob.placement).min_distance;
        const double bound = broadphase.compute_pair_lower_bound(
            a, b, Ja.translation(), Ja.rotation(), Jb.translation(), Jb.rotation());
        // Meshes are hollow: inside one, the surface distance is positive while the volumes
        // overlap, which the bound may not exceed either.
        EXPECT_LE(bound, exact + 1e-9) << a << " " << b << " pose " << k;
        // Counts the combinations, out of 150 * 49 = 7350, where the bound alone proves the pair
        // apart.
        positive += bound > 0.0;
      }
    }
  }
  EXPECT_GT(positive, 1000);  // the bound is not trivially negative
}

}  // namespace
}  // namespace soravel::test
