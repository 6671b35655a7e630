// Triangle meshes: file formats, node transforms and scale, distances to primitives and to
// other meshes.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "rigid_body/geometry_convex.hpp"
#include "soravel/rigid_body/geometry.hpp"
#include "support/allocation_counter.hpp"

namespace rb = soravel::rigid_body;
using Eigen::Matrix3d;
using Eigen::Vector3d;
using rb::CollisionShape;
using rb::SE3;

namespace {

const std::string kMeshes = std::string(SORAVEL_TEST_DATA_DIR) + "/meshes/";

SE3 at(double x, double y, double z) { return SE3(Matrix3d::Identity(), Vector3d(x, y, z)); }

void expect_convention(const rb::DistanceResult& r, const std::string& what) {
  EXPECT_NEAR(r.normal.norm(), 1.0, 1e-12) << what;
  EXPECT_LE((r.nearest_points[1] - r.nearest_points[0] - r.min_distance * r.normal).norm(), 1e-12)
      << what;
}

// The unit cube mesh placed off the origin and turned, so local-frame mistakes show.
const SE3 kMeshPose(Eigen::AngleAxisd(0.7, Vector3d(1, 2, 3).normalized()).toRotationMatrix(),
                    Vector3d(0.3, -0.2, 1.1));
SE3 beside(const Vector3d& local) { return kMeshPose * at(local.x(), local.y(), local.z()); }

}  // namespace

TEST(GeometryMesh, FormatsNodeTransformsAndScale) {
  for (const char* file : {"cube.stl", "cube.obj"}) {
    const auto m = rb::load_mesh(kMeshes + file);
    EXPECT_EQ(m->node_type(), rb::NodeType::BV_OBBRSS) << file;
    EXPECT_EQ(m->triangles().size(), 12u) << file;  // OBJ quads triangulated, its line dropped
    EXPECT_TRUE(m->local_aabb().min.isApprox(Vector3d::Constant(-0.5))) << file;
    EXPECT_TRUE(m->local_aabb().max.isApprox(Vector3d::Constant(0.5))) << file;
  }
  // Nested nodes (assimp keeps single precision): translate (0, 0, 1), then rotate 90 degrees about z and scale x by 2. The
  // file is Z_UP and keeps its axes.
  const auto dae = rb::load_mesh(kMeshes + "cube_nodes.dae");
  EXPECT_EQ(dae->triangles().size(), 12u);
  EXPECT_TRUE(dae->local_aabb().min.isApprox(Vector3d(-0.5, -1.0, 0.5), 1e-6));
  EXPECT_TRUE(dae->local_aabb().max.isApprox(Vector3d(0.5, 1.0, 1.5), 1e-6));

  const auto scaled = rb::load_mesh(kMeshes + "cube_nodes.dae", Vector3d(2.0, -1.0, 0.5));
  EXPECT_TRUE(scaled->local_aabb().min.isApprox(Vector3d(-1.0, -1.0, 0.25), 1e-6));
  EXPECT_TRUE(scaled->local_aabb().max.isApprox(Vector3d(1.0, 1.0, 0.75), 1e-6));

  EXPECT_THROW(rb::load_mesh(kMeshes + "no_such_mesh.stl"), std::invalid_argument);
  EXPECT_THROW(rb::load_mesh(std::string(SORAVEL_TEST_DATA_DIR)), std::invalid_argument);
  EXPECT_THROW(CollisionShape::mesh({Vector3d::Zero()}, {{0, 0, 1}}), std::invalid_argument);
}

// The cube mesh against spheres and boxes, both orders: exact values and world witness points.
TEST(GeometryMesh, MeshAgainstPrimitives) {
  const auto cube = rb::load_mesh(kMeshes + "cube.stl");
  const auto sphere = CollisionShape::sphere(0.2);
  const auto box = CollisionShape::box(0.4, 0.4, 0.4);
  const auto cyl = CollisionShape::cylinder(0.1, 0.4);
  struct Row {
    const char* name;
    std::shared_ptr<CollisionShape> shape;
    SE3 local;  // the primitive's pose in the mesh frame
    double d;
    Vector3d p_mesh, p_shape;  // mesh frame; NaN when not unique
  };
  const Vector3d any = Vector3d::Constant(NAN);
  const Row rows[] = {
      {"sphere apart", sphere, at(1.0, 0.1, 0.0), 0.3, Vector3d(0.5, 0.1, 0.0), Vector3d(0.8, 0.1, 0.0)},
      {"sphere across a face", sphere, at(0.6, 0.0, 0.1), -0.1, Vector3d(0.5, 0.0, 0.1), Vector3d(0.4, 0.0, 0.1)},
      // The surface is hollow: inside, the sphere is apart from it.
      {"sphere inside", sphere, at(0.1, 0.0, 0.0), 0.2, Vector3d(0.5, 0.0, 0.0), Vector3d(0.3, 0.0, 0.0)},
      {"box apart", box, at(1.0, 0.0, 0.0), 0.3, any, any},
      {"box across a face", box, at(0.65, 0.0, 0.0), -0.05, any, any},
      {"cylinder across a face", cyl, at(0.0, 0.0, 0.65), -0.05, any, any},
  };
  for (const Row& r : rows) {
    const SE3 Ms = kMeshPose * r.local;
    const rb::DistanceResult ms = rb::shape_distance(*cube, kMeshPose, *r.shape, Ms);
    const rb::DistanceResult sm = rb::shape_distance(*r.shape, Ms, *cube, kMeshPose);
    const double tol = r.d < 0.0 && r.shape == cyl ? 1e-4 * std::abs(r.d) : 1e-9;
    EXPECT_NEAR(ms.min_distance, r.d, tol) << r.name;
    EXPECT_NEAR(sm.min_distance, r.d, tol) << r.name;
    EXPECT_LE(ms.min_distance, r.d + 1e-12) << r.name;  // a bound, never above
    expect_convention(ms, r.name);
    expect_convention(sm, r.name);
    if (r.p_mesh.allFinite()) {
      EXPECT_LE((ms.nearest_points[0] - kMeshPose.act(r.p_mesh)).norm(), 1e-9) << r.name;
      EXPECT_LE((ms.nearest_points[1] - kMeshPose.act(r.p_shape)).norm(), 1e-9) << r.name;
      EXPECT_LE((sm.nearest_points[0] - kMeshPose.act(r.p_shape)).norm(), 1e-9) << r.name;
      EXPECT_LE((sm.nearest_points[1] - kMeshPose.act(r.p_mesh)).norm(), 1e-9) << r.name;
    }
  }
}

TEST(GeometryMesh, MeshAgainstMesh) {
  const auto cube = rb::load_mesh(kMeshes + "cube.stl");
  const auto other = rb::load_mesh(kMeshes + "cube.obj");
  rb::DistanceResult r = rb::shape_distance(*cube, kMeshPose, *other, beside(Vector3d(1.4, 0, 0)));
  EXPECT_NEAR(r.min_distance, 0.4, 1e-9);
  expect_convention(r, "apart");
  EXPECT_NEAR(kMeshPose.act_inv(r.nearest_points[0]).x(), 0.5, 1e-9);
  EXPECT_NEAR(kMeshPose.act_inv(r.nearest_points[1]).x(), 0.9, 1e-9);

  // Crossing surfaces are in contact: never a positive distance.
  rb::shape_distance(*cube, kMeshPose, *other, beside(Vector3d(0.9, 0.1, 0)), rb::DistanceRequest(), r);
  EXPECT_LE(r.min_distance, 0.0);
  EXPECT_GE(r.min_distance, -0.2);
  expect_convention(r, "crossing");

  // A far query after the contact reports the far value.
  rb::shape_distance(*cube, kMeshPose, *other, beside(Vector3d(11.0, 0, 0)), rb::DistanceRequest(), r);
  EXPECT_NEAR(r.min_distance, 10.0, 1e-9);
}

// While apart, a mesh cube measures like the box it bounds, whether the query takes the closed
// convex hull or the triangle tree (an extra copy of one triangle makes the mesh not closed).
TEST(GeometryMesh, HullAndTriangleTreeAgreeWithTheBox) {
  const auto hull_cube = rb::load_mesh(kMeshes + "cube.obj");
  ASSERT_TRUE(hull_cube->closed_convex());
  auto triangles = hull_cube->triangles();
  triangles.push_back(triangles.front());
  const auto tree_cube = CollisionShape::mesh(hull_cube->vertices(), triangles);
  ASSERT_FALSE(tree_cube->closed_convex());
  const auto box = CollisionShape::box(1.0, 1.0, 1.0);
  const std::shared_ptr<CollisionShape> others[] = {
      CollisionShape::sphere(0.2), CollisionShape::box(0.3, 0.2, 0.5),
      CollisionShape::cylinder(0.1, 0.4), CollisionShape::capsule(0.1, 0.3)};
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const auto pose = [&](double spread) {
    Eigen::Quaterniond q(u(rng), u(rng), u(rng), u(rng));
    q.normalize();
    return SE3(q.toRotationMatrix(), spread * Vector3d(u(rng), u(rng), u(rng)));
  };
  int checked = 0;
  for (int k = 0; k < 200; ++k) {
    const SE3 Mc = pose(0.5);
    const SE3 Mo = pose(1.5);
    for (const auto& other : others) {
      const double exact = rb::shape_distance(*box, Mc, *other, Mo).min_distance;
      if (exact <= 1e-3) continue;  // the surfaces are hollow only when they cross
      EXPECT_NEAR(rb::shape_distance(*hull_cube, Mc, *other, Mo).min_distance, exact, 1e-6);
      EXPECT_NEAR(rb::shape_distance(*other, Mo, *tree_cube, Mc).min_distance, exact, 1e-6);
      ++checked;
    }
    const double exact = rb::shape_distance(*box, Mc, *box, Mo).min_distance;
    if (exact > 1e-3) {
      EXPECT_NEAR(rb::shape_distance(*hull_cube, Mc, *tree_cube, Mo).min_distance, exact, 1e-6);
      EXPECT_NEAR(rb::shape_distance(*tree_cube, Mc, *tree_cube, Mo).min_distance, exact, 1e-6);
    }
  }
  EXPECT_GT(checked, 300);

  // Crossing and apart, through the tree: no heap allocation.
  soravel::test::AllocationCounter counter;
  rb::DistanceResult r;
  for (double x : {0.5, 0.9, 3.0}) {
    rb::shape_distance(*tree_cube, SE3(), *tree_cube, SE3(Matrix3d::Identity(), Vector3d(x, 0.1, 0)),
                       rb::DistanceRequest(), r);
    rb::shape_distance(*tree_cube, SE3(), *others[2], SE3(Matrix3d::Identity(), Vector3d(x, 0, 0)),
                       rb::DistanceRequest(), r);
  }
  EXPECT_EQ(counter.count(), 0);
}

// A hull's support point found through its point clusters is the plain scan's, bit for bit (the
// first point of greatest dot): on the panda's link meshes and on a cube whose faces carry a grid
// of points, where directions along the axes tie whole faces; directions of every length.
TEST(GeometryMesh, ClusteredHullSupportIsThePlainScans) {
  std::vector<std::shared_ptr<const CollisionShape>> meshes;
  for (const char* link : {"link0", "link1", "link2", "link3", "link4", "link5", "link6", "link7", "hand"})
    meshes.push_back(rb::load_mesh(std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/meshes/collision/" + link + ".stl"));
  std::vector<Vector3d> grid;
  std::vector<CollisionShape::Triangle> cells;
  constexpr int kSide = 9;
  for (int axis = 0; axis < 3; ++axis) {
    for (const double side : {-0.05, 0.05}) {
      const int first = static_cast<int>(grid.size());
      for (int i = 0; i < kSide; ++i) {
        for (int j = 0; j < kSide; ++j) {
          Vector3d p;
          p[axis] = side;
          p[(axis + 1) % 3] = -0.05 + 0.1 * i / (kSide - 1);
          p[(axis + 2) % 3] = -0.05 + 0.1 * j / (kSide - 1);
          grid.push_back(p);
        }
      }
      for (int i = 0; i + 1 < kSide; ++i) {
        for (int j = 0; j + 1 < kSide; ++j) {
          const int a = first + i * kSide + j;
          cells.push_back({a, a + kSide, a + 1});
          cells.push_back({a + 1, a + kSide, a + kSide + 1});
        }
      }
    }
  }
  meshes.push_back(CollisionShape::mesh(grid, cells));
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> exponent(-8.0, 8.0);
  int compared = 0;
  for (const auto& mesh : meshes) {
    const std::vector<Vector3d>& points = mesh->hull_points();
    ASSERT_GE(points.size(), 32u);
    std::vector<rb::detail::HullCluster> clusters;
    std::vector<int> order;
    rb::detail::build_hull_clusters(points, clusters, order);
    ASSERT_EQ(order.size(), points.size());
    ASSERT_GT(clusters.size(), 1u);
    // At rest (axis directions tie exactly) and turned.
    for (const SE3& pose : {SE3(), kMeshPose}) {
      rb::detail::Convex plain;
      plain.kind = rb::detail::Convex::HULL;
      plain.R = pose.rotation();
      plain.t = pose.translation();
      plain.points = points.data();
      plain.npoints = static_cast<int>(points.size());
      rb::detail::Convex clustered = plain;
      clustered.clusters = clusters.data();
      clustered.cluster_order = order.data();
      clustered.nclusters = static_cast<int>(clusters.size());
      std::vector<Vector3d> directions;
      for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b)
          for (int c = -1; c <= 1; ++c) directions.push_back(plain.R * Vector3d(a, b, c));
      for (const Vector3d& p : points) directions.push_back(plain.R * p);
      for (int k = 0; k < 2000; ++k)
        directions.push_back(std::pow(10.0, exponent(rng)) * Vector3d(normal(rng), normal(rng), normal(rng)));
      for (const Vector3d& u : directions) {
        const Vector3d expected = plain.support(u);
        const Vector3d found = clustered.support(u);
        ASSERT_TRUE((found.array() == expected.array()).all()) << "direction " << u.transpose();
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 30000);
}
