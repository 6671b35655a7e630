// Signed distances between primitive shapes: closed-form cases, conventions for every shape
// pair, bounds for penetrating curved shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "soravel/rigid_body/geometry.hpp"

namespace rb = soravel::rigid_body;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using rb::CollisionShape;
using rb::SE3;
using ShapePtr = std::shared_ptr<CollisionShape>;

namespace {

// Marks a value as absent: not-unique witness points, or a half length the sphere row leaves out.
// The invalid-input test also feeds it in as a real box side and a real coordinate.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SE3 at(double x, double y, double z) { return SE3(Matrix3d::Identity(), Vector3d(x, y, z)); }
// Maps a point q to R q + p, so the shape turns about its own origin before it is moved to p. The
// axis is normalised here because AngleAxis needs a unit axis and callers pass vectors such as (1,
// 2, 3).
SE3 rot(const Vector3d& axis, double angle, const Vector3d& p) {
  return SE3(Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix(), p);
}

// Four uniform draws become a rotation only after normalisation, since toRotationMatrix expects a
// unit quaternion. Each translation component stays within spread of zero, so spread sets how
// often two random shapes overlap.
SE3 random_pose(std::mt19937& rng, double spread) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::Quaterniond q(u(rng), u(rng), u(rng), u(rng));
  q.normalize();
  return SE3(q.toRotationMatrix(), spread * Vector3d(u(rng), u(rng), u(rng)));
}

// p2 - p1 = d n, |n| = 1.
void expect_convention(const rb::DistanceResult& r, const std::string& what) {
  EXPECT_NEAR(r.normal.norm(), 1.0, 1e-12) << what;
  // With d negative the points run against the normal. Two spheres of radius 0.5 with centres 0.6
  // apart give p1 = (0.5, 0, 0), p2 = (0.1, 0, 0) and d = -0.4, so p2 - p1 = -0.4 n while n still
  // points along +x.
  EXPECT_LE((r.nearest_points[1] - r.nearest_points[0] - r.min_distance * r.normal).norm(), 1e-12)
      << what;
  EXPECT_NEAR((r.nearest_points[1] - r.nearest_points[0]).norm(), std::abs(r.min_distance), 1e-12)
      << what;
}

// One query with its expected answer for the order (a, b): Ma and Mb place the shapes, p1 belongs
// to a and p2 to b, all in the same frame. The test derives the reversed order by swapping the
// points.
struct Case {
  std::string name;
  ShapePtr a;
  SE3 Ma;
  ShapePtr b;
  SE3 Mb;
  // Signed: negative when the shapes overlap.
  double d;
  Vector3d p1;  // NaN when the witness points are not unique
  Vector3d p2;
};

Vector3d v(double x, double y, double z) { return Vector3d(x, y, z); }
// Goes into both points of a case. The test looks only at p1 to decide whether to compare witness
// points, so a p2 given beside this marker would go unchecked.
const Vector3d kAny = Vector3d::Constant(kNaN);

// Sizes are full side lengths for boxes, radius and full length for capsules, cylinders and cones,
// and semi-axes for ellipsoids. Shapes are centred on their origin with the long axis along z. A
// capsule's length leaves out its caps, so capsule(0.1, 1.0) ends at z = 0.6, while the cone's
// apex is at z = 0.5.
std::vector<Case> closed_form_cases() {
  const auto sphere = [](double r) { return CollisionShape::sphere(r); };
  const auto box = CollisionShape::box(1.0, 2.0, 3.0);
  const auto cube = CollisionShape::box(1.0, 1.0, 1.0);
  const auto capsule = CollisionShape::capsule(0.1, 1.0);
  const auto cyl = CollisionShape::cylinder(0.2, 1.0);
  const auto long_cyl = CollisionShape::cylinder(0.2, 2.0);
  const auto fat_cyl = CollisionShape::cylinder(0.5, 1.0);
  const auto cone = CollisionShape::cone(0.2, 1.0);
  const auto ell = CollisionShape::ellipsoid(0.3, 0.2, 0.1);
  const Vector3d x = Vector3d::UnitX();
  const SE3 I;
  // A quarter turn about y takes the z axis onto x. The crossing cases borrow only its rotation
  // and supply their own offset.
  const SE3 along_x = rot(Vector3d::UnitY(), M_PI / 2, Vector3d::Zero());
  const double r3 = std::sqrt(3.0);
  // Some expected values worked out. Crossing capsules: axes 0.15 apart less radii 0.1 + 0.1 gives
  // -0.05. Cylinder rim: from (0.2, 0, 0.5) to the centre (1, 0, 1.5) is sqrt(0.8² + 1²) =
  // sqrt(1.64), less the radius 0.1. Near the cap: the centre is 0.05 below it, so 0.05 + 0.1 =
  // 0.15 frees the sphere, against 0.6 radially. Rotated corner: the turned unit cube reaches
  // sqrt(0.5) towards the other.
  return {
      {"sphere-sphere apart", sphere(0.1), I, sphere(0.2), at(1, 0, 0), 0.7, v(0.1, 0, 0), v(0.8, 0, 0)},
      {"sphere-sphere penetrating", sphere(0.5), I, sphere(0.5), at(0.6, 0, 0), -0.4, v(0.5, 0, 0), v(0.1, 0, 0)},
      {"capsule-sphere side", capsule, I, sphere(0.2), at(1, 0, 0.3), 0.7, v(0.1, 0, 0.3), v(0.8, 0, 0.3)},
      {"capsule-sphere beyond the cap", capsule, I, sphere(0.2), at(0, 0, 1.5), 0.7, v(0, 0, 0.6), v(0, 0, 1.3)},
      {"capsule-capsule crossing", capsule, I, capsule, SE3(along_x.rotation(), v(0, 0.15, 0)), -0.05, v(0, 0.1, 0), v(0, 0.05, 0)},
      {"capsule-capsule parallel", capsule, I, capsule, at(0.5, 0, 0.2), 0.3, kAny, kAny},
      {"box-sphere face", box, I, sphere(0.1), at(1, 0, 0), 0.4, v(0.5, 0, 0), v(0.9, 0, 0)},
      {"box-sphere corner", box, I, sphere(0.1), at(1.5, 2, 2.5), r3 - 0.1, v(0.5, 1, 1.5),
       v(0.5, 1, 1.5) + (1 - 0.1 / r3) * Vector3d::Ones()},
      {"sphere-box centre inside", sphere(0.1), at(0.4, 0, 0), box, I, -0.2, v(0.3, 0, 0), v(0.5, 0, 0)},
      {"cylinder-sphere side", cyl, I, sphere(0.1), at(1, 0, 0.2), 0.7, v(0.2, 0, 0.2), v(0.9, 0, 0.2)},
      {"cylinder-sphere rim", cyl, I, sphere(0.1), at(1, 0, 1.5), std::sqrt(1.64) - 0.1, v(0.2, 0, 0.5),
       v(0.2, 0, 0.5) + (1 - 0.1 / std::sqrt(1.64)) * v(0.8, 0, 1)},
      // The shortest way out is through the cap, not radial.
      {"cylinder-sphere inside near the cap", fat_cyl, I, sphere(0.1), at(0, 0, 0.45), -0.15, v(0, 0, 0.5), v(0, 0, 0.35)},
      {"box-box parallel faces", cube, I, cube, at(1.3, 0.2, 0.1), 0.3, kAny, kAny},
      {"box-box penetrating", cube, I, cube, at(0.9, 0, 0), -0.1, kAny, kAny},
      {"box-box rotated corner", cube, I, cube, rot(v(0, 0, 1), M_PI / 4, v(1.5, 0, 0)),
       1.5 - 0.5 - std::sqrt(0.5), kAny, kAny},
      {"cylinder-cylinder side by side", long_cyl, I, long_cyl, at(0.3, 0, 0), -0.1, kAny, kAny},
      {"cylinder-cylinder stacked", long_cyl, I, long_cyl, at(0, 0, 2.5), 0.5, kAny, kAny},
      {"cylinder-cylinder crossing", long_cyl, I, long_cyl, SE3(along_x.rotation(), v(0, 0.3, 0)), -0.1, kAny, kAny},
      {"cylinder-box side", cyl, I, cube, at(1, 0, 0), 0.3, kAny, kAny},
      {"cylinder-box end into a face", cyl, I, CollisionShape::box(4, 4, 1), at(0, 0, 0.95), -0.05, kAny, kAny},
      {"capsule-box penetrating", capsule, I, cube, at(0.55, 0, 0), -0.05, kAny, kAny},
      {"cone apex-sphere", cone, I, sphere(0.1), at(0, 0, 1), 0.4, v(0, 0, 0.5), v(0, 0, 0.9)},
      {"cone apex into a box", cone, I, CollisionShape::box(4, 4, 1), at(0, 0, 0.95), -0.05, v(0, 0, 0.5), v(0, 0, 0.45)},
      {"ellipsoid-sphere", ell, I, sphere(0.1), at(1, 0, 0), 0.6, v(0.3, 0, 0), v(0.9, 0, 0)},
      {"ellipsoid into a box", ell, I, CollisionShape::box(4, 4, 1), at(0, 0, 0.58), -0.02, v(0, 0, 0.1), v(0, 0, 0.08)},
      {"sphere-sphere along a rotated frame", sphere(0.1), rot(v(1, 2, 3), 1.0, v(1, 1, 1)), sphere(0.1),
       rot(v(3, 2, 1), 2.0, v(1, 1, 2)), 0.8, v(1, 1, 1.1), v(1, 1, 1.9)},
      {"cylinder along x-sphere", long_cyl, along_x, sphere(0.1), at(1.5, 0, 0), 0.4, v(1, 0, 0), v(1.4, 0, 0)},
  };
  (void)x;
}

}  // namespace

// Exact distances and witness points, in both orders and under a common rigid motion of the
// world (the answer moves with it).
TEST(GeometryDistance, ClosedFormCasesInBothOrders) {
  std::mt19937 rng(7);
  for (const Case& c : closed_form_cases()) {
    for (int trial = 0; trial < 3; ++trial) {
      // Trial 0 keeps the frame the cases are written in, so a failure there is the easiest to
      // follow. Later trials put the same W in front of both poses, which leaves the relative pose
      // and hence the distance unchanged.
      const SE3 W = trial == 0 ? SE3() : random_pose(rng, 2.0);
      const std::string what = c.name + " (world " + std::to_string(trial) + ")";
      const rb::DistanceResult ab = rb::shape_distance(*c.a, W * c.Ma, *c.b, W * c.Mb);
      const rb::DistanceResult ba = rb::shape_distance(*c.b, W * c.Mb, *c.a, W * c.Ma);
      EXPECT_NEAR(ab.min_distance, c.d, 1e-9) << what;
      EXPECT_NEAR(ba.min_distance, c.d, 1e-9) << what;
      expect_convention(ab, what);
      expect_convention(ba, what + " reversed");
      if (c.p1.allFinite()) {
        EXPECT_LE((ab.nearest_points[0] - W.act(c.p1)).norm(), 1e-9) << what;
        EXPECT_LE((ab.nearest_points[1] - W.act(c.p2)).norm(), 1e-9) << what;
        // Reversing the arguments swaps the roles: the first point now lies on b, so it is
        // compared with p2.
        EXPECT_LE((ba.nearest_points[0] - W.act(c.p2)).norm(), 1e-9) << what;
        EXPECT_LE((ba.nearest_points[1] - W.act(c.p1)).norm(), 1e-9) << what;
      }
      // Never above the true signed distance (the penetrating curved pairs take a bound).
      EXPECT_LE(ab.min_distance, c.d + 1e-12) << what;
    }
  }
}

// With both centres at one point there is no centre line to take a normal from. Both spheres are
// rotated to show that the fallback is the world x axis and not an axis of either body.
TEST(GeometryDistance, CoincidentSphereCentresUseWorldX) {
  const auto a = CollisionShape::sphere(0.3);
  const auto b = CollisionShape::sphere(0.1);
  const SE3 Ma = rot(Vector3d(1, 1, 0), 0.7, Vector3d(0.2, -0.1, 0.4));
  const SE3 Mb = rot(Vector3d(0, 1, 1), -1.1, Vector3d(0.2, -0.1, 0.4));
  const rb::DistanceResult r = rb::shape_distance(*a, Ma, *b, Mb);
  // The depth is the sum of the radii, 0.3 + 0.1. From the shared centre x = 0.2, p1 is at 0.2 +
  // 0.3 = 0.5 and p2 at 0.2 - 0.1 = 0.1.
  EXPECT_DOUBLE_EQ(r.min_distance, -0.4);
  EXPECT_EQ(r.normal, Vector3d::UnitX());
  EXPECT_LE((r.nearest_points[0] - Vector3d(0.5, -0.1, 0.4)).norm(), 1e-15);
  EXPECT_LE((r.nearest_points[1] - Vector3d(0.1, -0.1, 0.4)).norm(), 1e-15);
  const rb::DistanceResult s = rb::shape_distance(*b, Mb, *a, Ma);
  // The fallback normal does not flip with the order, unlike an ordinary normal. The first point
  // is therefore on the small sphere's +x side, at 0.2 + 0.1 = 0.3.
  EXPECT_EQ(s.normal, Vector3d::UnitX());
  EXPECT_LE((s.nearest_points[0] - Vector3d(0.3, -0.1, 0.4)).norm(), 1e-15);
}

// Every pair of shape kinds, both orders, random placements: the conventions hold, the two
// orders agree, and separated witness points lie on their own objects.
TEST(GeometryDistance, ConventionsForEveryShapePair) {
  const std::vector<ShapePtr> shapes = {
      CollisionShape::sphere(0.2),           CollisionShape::box(0.3, 0.4, 0.5),
      CollisionShape::capsule(0.1, 0.4),     CollisionShape::cylinder(0.15, 0.5),
      CollisionShape::cone(0.2, 0.4),        CollisionShape::ellipsoid(0.1, 0.2, 0.3)};
  // A sphere of radius zero acts as a point probe: its distance to a shape is that of the point
  // itself.
  const auto point = CollisionShape::sphere(0.0);
  std::mt19937 rng(11);
  for (const auto& a : shapes) {
    for (const auto& b : shapes) {
      int separated = 0, penetrating = 0;
      for (int k = 0; k < 300; ++k) {
        // A spread of 0.4 is close to the shapes' own sizes, so both separated and overlapping
        // placements turn up. Changing it or the sizes can starve one branch and trip the counts
        // below.
        const SE3 Ma = random_pose(rng, 0.4);
        const SE3 Mb = random_pose(rng, 0.4);
        const std::string what = std::string(a->type_name()) + "-" + b->type_name() + " #" +
                                 std::to_string(k);
        const rb::DistanceResult ab = rb::shape_distance(*a, Ma, *b, Mb);
        const rb::DistanceResult ba = rb::shape_distance(*b, Mb, *a, Ma);
        expect_convention(ab, what);
        // Penetration depths of curved pairs are bounds within 1e-4 relative.
        ASSERT_NEAR(ab.min_distance, ba.min_distance, 1e-12 + 1e-4 * std::abs(ab.min_distance))
            << what;
        if (ab.min_distance > 0.0) {
          ++separated;
          // Point 0 of one order and point 1 of the other both lie on a. This is compared only
          // while apart, as overlapping shapes are held to agree on depth alone.
          EXPECT_LE((ab.nearest_points[0] - ba.nearest_points[1]).norm(), 1e-5) << what;
          // The witness points are on the surfaces, with n normal to both: a point eps
          // beyond p1 along n is eps from A, and eps before p2 is eps from B.
          const double eps = 1e-3;
          const SE3 Q1(Matrix3d::Identity(), ab.nearest_points[0] + eps * ab.normal);
          const SE3 Q2(Matrix3d::Identity(), ab.nearest_points[1] - eps * ab.normal);
          // Each probe is measured against its own shape only, so the check also holds when the
          // gap between a and b is smaller than eps.
          EXPECT_NEAR(rb::shape_distance(*a, Ma, *point, Q1).min_distance, eps, 1e-8) << what;
          EXPECT_NEAR(rb::shape_distance(*b, Mb, *point, Q2).min_distance, eps, 1e-8) << what;
        } else {
          ++penetrating;
        }
      }
      // Guards against a vacuous pass: each ordered pair needs at least 21 of its 300 placements
      // on either side of contact.
      EXPECT_GT(separated, 20) << a->type_name() << "-" << b->type_name();
      EXPECT_GT(penetrating, 20) << a->type_name() << "-" << b->type_name();
    }
  }
}

// Results are cleared before each query: a far query after a near one reports the far value.
TEST(GeometryDistance, FarQueryAfterNearQuery) {
  const auto a = CollisionShape::box(1, 1, 1);
  const auto b = CollisionShape::cylinder(0.2, 1.0);
  rb::DistanceResult r;
  // The cylinder's side is at 0.6 - 0.2 = 0.4, inside the box face at 0.5. The same r then goes
  // into the next query, where a minimum carried over from here would hide the far value 100.7 -
  // 0.2 - 0.5 = 100.
  rb::shape_distance(*a, SE3(), *b, at(0.6, 0, 0), rb::DistanceRequest(), r);
  EXPECT_LT(r.min_distance, 0.0);
  rb::shape_distance(*a, SE3(), *b, at(100.7, 0, 0), rb::DistanceRequest(), r);
  EXPECT_NEAR(r.min_distance, 100.0, 1e-9);
  EXPECT_NEAR(r.nearest_points[1].x(), 100.5, 1e-9);
}

TEST(GeometryDistance, SweptSphereRadiusAndUnsignedRequests) {
  auto a = CollisionShape::sphere(0.1);
  auto b = CollisionShape::box(1, 1, 1);
  // The swept radius inflates the shape, and the witness point moves with it: the face goes from
  // 0.5 to 0.55, and the sphere's near side at 0.9 leaves 0.35.
  b->set_swept_sphere_radius(0.05);
  rb::DistanceResult r = rb::shape_distance(*a, at(1, 0, 0), *b, SE3());
  EXPECT_NEAR(r.min_distance, 0.35, 1e-12);
  EXPECT_NEAR(r.nearest_points[1].x(), 0.55, 1e-12);

  rb::DistanceRequest unsigned_request;
  // Without signed distance an overlap is reported as exactly zero with one shared point. Here the
  // sphere reaches in to 0.4 past the inflated face at 0.55, so the shapes do overlap.
  unsigned_request.enable_signed_distance = false;
  r = rb::shape_distance(*a, at(0.5, 0, 0), *b, SE3(), unsigned_request);
  EXPECT_EQ(r.min_distance, 0.0);
  EXPECT_EQ(r.nearest_points[0], r.nearest_points[1]);
}

// Factories accept bad sizes without throwing; the error comes when the shape is used in a
// distance query, whichever argument it is.
TEST(GeometryDistance, InvalidShapesAndStates) {
  const auto bad = CollisionShape::sphere(-1.0);
  const auto nan_box = CollisionShape::box(1.0, kNaN, 1.0);
  const auto good = CollisionShape::sphere(1.0);
  EXPECT_FALSE(bad->valid());
  EXPECT_DOUBLE_EQ(bad->radius(), -1.0);  // kept for inspection
  EXPECT_THROW(rb::shape_distance(*bad, SE3(), *good, at(3, 0, 0)), std::runtime_error);
  EXPECT_THROW(rb::shape_distance(*good, SE3(), *nan_box, at(3, 0, 0)), std::runtime_error);
  auto swept = CollisionShape::sphere(1.0);
  // The sphere's own radius is fine; the negative swept radius alone is enough to make the query
  // throw.
  swept->set_swept_sphere_radius(-0.1);
  EXPECT_THROW(rb::shape_distance(*swept, SE3(), *good, at(3, 0, 0)), std::runtime_error);

  // A non-finite placement has no distance: NaN, no exception.
  const rb::DistanceResult r = rb::shape_distance(*good, at(kNaN, 0, 0), *good, at(3, 0, 0));
  EXPECT_TRUE(std::isnan(r.min_distance));
}

TEST(GeometryShapes, SizesTypesAndBoxes) {
  const auto box = CollisionShape::box(1.0, 2.0, 3.0);
  EXPECT_EQ(box->node_type(), rb::NodeType::GEOM_BOX);
  // Pins the numeric value as well as the name, so reordering or inserting enumerators shows up
  // here.
  EXPECT_EQ(static_cast<int>(box->node_type()), 9);
  EXPECT_EQ(box->half_sides(), Vector3d(0.5, 1.0, 1.5));
  EXPECT_EQ(box->local_aabb().max, Vector3d(0.5, 1.0, 1.5));
  EXPECT_EQ(box->local_aabb().min, Vector3d(-0.5, -1.0, -1.5));
  // Asking a box for a size it does not have is a logic_error, not a default value.
  EXPECT_THROW(box->radius(), std::logic_error);

  // Expected properties of one shape. Only the upper box corner is stored, because these shapes
  // are symmetric about their origin and the lower corner is its negative.
  struct Row {
    ShapePtr s;
    rb::NodeType type;
    int number;
    const char* name;
    double radius, half_length;
    Vector3d aabb_max;
  };
  // Only the capsule adds its radius to the z extent: 0.4 / 2 + 0.1 = 0.3. The cone and cylinder
  // stop at half their length, 0.8 / 2 = 0.4.
  const std::vector<Row> rows = {
      {CollisionShape::sphere(0.3), rb::NodeType::GEOM_SPHERE, 10, "GEOM_SPHERE", 0.3, kNaN, v(0.3, 0.3, 0.3)},
      {CollisionShape::capsule(0.1, 0.4), rb::NodeType::GEOM_CAPSULE, 11, "GEOM_CAPSULE", 0.1, 0.2, v(0.1, 0.1, 0.3)},
      {CollisionShape::cone(0.3, 0.8), rb::NodeType::GEOM_CONE, 12, "GEOM_CONE", 0.3, 0.4, v(0.3, 0.3, 0.4)},
      {CollisionShape::cylinder(0.3, 0.8), rb::NodeType::GEOM_CYLINDER, 13, "GEOM_CYLINDER", 0.3, 0.4, v(0.3, 0.3, 0.4)},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.s->node_type(), r.type) << r.name;
    EXPECT_EQ(static_cast<int>(r.s->node_type()), r.number) << r.name;
    EXPECT_STREQ(r.s->type_name(), r.name);
    EXPECT_DOUBLE_EQ(r.s->radius(), r.radius) << r.name;
    // Skips the sphere, whose row has no half length.
    if (std::isfinite(r.half_length)) {
      EXPECT_DOUBLE_EQ(r.s->half_length(), r.half_length) << r.name;
    }
    EXPECT_TRUE(r.s->local_aabb().max.isApprox(r.aabb_max, 1e-15)) << r.name;
    EXPECT_TRUE(r.s->local_aabb().min.isApprox(-r.aabb_max, 1e-15)) << r.name;
    EXPECT_EQ(r.s->swept_sphere_radius(), 0.0);
    EXPECT_TRUE(r.s->vertices().empty());
  }
  const auto ell = CollisionShape::ellipsoid(0.1, 0.2, 0.3);
  // The ellipsoid's number does not follow on from the 9 to 13 of the other primitives.
  EXPECT_EQ(static_cast<int>(ell->node_type()), 19);
  EXPECT_EQ(ell->radii(), v(0.1, 0.2, 0.3));
  // The name lookup also works from a bare enumerator, with no shape of that type built.
  EXPECT_STREQ(rb::node_type_name(rb::NodeType::BV_OBBRSS), "BV_OBBRSS");
}
