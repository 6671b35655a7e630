// Geometry models built from URDF: names, parents, placements, mesh paths, pairs, placements
// and pair distances.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "soravel/rigid_body/geometry.hpp"
#include "soravel/rigid_body/kinematics.hpp"
#include "soravel/rigid_body/urdf.hpp"
#include "support/allocation_counter.hpp"

// Stands at global scope, outside both namespaces; the AllocationCounter in
// DistancesAllocateNothing, the last test here, relies on it.
SORAVEL_TEST_DEFINE_ALLOCATION_COUNTER()

namespace rb = soravel::rigid_body;
using Eigen::Matrix3d;
using Eigen::Vector3d;

namespace {

const std::string kData = SORAVEL_TEST_DATA_DIR;
// Used as a mesh name without a scheme. The path table expects it back unchanged, which needs
// SORAVEL_TEST_DATA_DIR to be an absolute path.
const std::string kCube = kData + "/meshes/cube.stl";

// One sliding joint along x, mounted at x = 1, carries the arm; the tool is welded 0.3 above it.
// The argument is spliced into the tool's collision mesh only, so a bad name breaks the COLLISION
// build and leaves the VISUAL one intact. Many expected numbers below come from these dimensions,
// so change them together.
std::string robot(const std::string& tool_mesh) {
  return R"(<robot name="geo">
  <link name="base">
    <collision><origin xyz="0 0 0.1"/><geometry><box size="0.2 0.4 0.6"/></geometry></collision>
    <collision><origin xyz="0 0 0.5" rpy="0 1.5707963267948966 0"/>
      <geometry><cylinder radius="0.05" length="0.3"/></geometry></collision>
    <visual><geometry><mesh filename="meshes/cube.stl" scale="0.1 0.2 0.3"/></geometry></visual>
  </link>
  <joint name="slide" type="prismatic"><parent link="base"/><child link="arm"/>
    <origin xyz="1 0 0"/><axis xyz="1 0 0"/><limit lower="-1" upper="1" effort="1" velocity="1"/>
  </joint>
  <link name="arm"><collision><geometry><sphere radius="0.1"/></geometry></collision></link>
  <joint name="weld" type="fixed"><parent link="arm"/><child link="tool"/><origin xyz="0 0 0.3"/></joint>
  <link name="tool"><collision><origin xyz="0.05 0 0"/>
    <geometry><mesh filename=")" + tool_mesh + R"(" scale="0.1 0.1 0.1"/></geometry></collision></link>
</robot>)";
}

// The false asks for a fixed base, which leaves the slide as the only degree of freedom: q has one
// entry in the tests below.
rb::Model model_of(const std::string& xml) { return rb::build_model_from_urdf_string(xml, false); }

}  // namespace

TEST(GeometryModel, CollisionGeometryFromUrdf) {
  const std::string xml = robot("package://meshes/cube.stl");
  const rb::Model model = model_of(xml);
  const rb::GeometryModel gm =
      rb::build_geometry_from_urdf_string(model, xml, rb::GeometryType::COLLISION, kData);
  ASSERT_EQ(gm.ngeoms(), 4u);
  EXPECT_EQ(gm.npairs(), 0u);  // building adds no pair
  // A name is the link name plus an index that counts within one link and one geometry kind. The
  // visual model below therefore starts again at base_0.
  const char* names[] = {"base_0", "base_1", "arm_0", "tool_0"};
  // The fixed joint makes no joint of its own, so tool_0 shares joint 1 with the arm, while its
  // parent frame is still the tool's.
  const rb::JointIndex joints[] = {0, 0, 1, 1};
  const char* paths[] = {"BOX", "CYLINDER", "SPHERE", ""};
  const char* links[] = {"base", "base", "arm", "tool"};
  for (std::size_t g = 0; g < 4; ++g) {
    const rb::GeometryObject& o = gm.objects[g];
    EXPECT_EQ(o.name, names[g]);
    EXPECT_EQ(o.parent_joint, joints[g]) << o.name;
    EXPECT_EQ(model.frames[o.parent_frame].type, rb::BODY) << o.name;
    EXPECT_EQ(model.frames[o.parent_frame].name, links[g]) << o.name;
    ASSERT_TRUE(o.shape) << o.name;
    // The mesh path depends on the data directory, so object 3 is checked separately below.
    if (g < 3) {
      EXPECT_EQ(o.mesh_path, paths[g]);
    }
  }
  EXPECT_EQ(gm.objects[0].shape->half_sides(), Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(gm.objects[0].placement.translation(), Vector3d(0, 0, 0.1));
  EXPECT_DOUBLE_EQ(gm.objects[1].shape->half_length(), 0.15);
  // A pitch of pi/2 turns the cylinder's z axis onto x. The cosine of the rounded angle is not
  // exactly zero, hence a tolerance instead of equality.
  EXPECT_TRUE(gm.objects[1].placement.rotation().col(2).isApprox(Vector3d(1, 0, 0), 1e-15));
  EXPECT_DOUBLE_EQ(gm.objects[2].shape->radius(), 0.1);
  // The tool hangs on the arm's joint through the fixed joint.
  EXPECT_EQ(model.frames[gm.objects[3].parent_frame].name, "tool");
  // The weld's 0.3 in z and the collision origin's 0.05 in x add up, since neither has a rotation.
  EXPECT_TRUE(gm.objects[3].placement.translation().isApprox(Vector3d(0.05, 0, 0.3), 1e-15));
  EXPECT_EQ(gm.objects[3].mesh_path, kData + "/meshes/cube.stl");
  EXPECT_EQ(gm.objects[3].mesh_scale, Vector3d(0.1, 0.1, 0.1));
  // The scale is already applied to the shape: a half side of 0.5 in the file times 0.1 gives
  // 0.05.
  EXPECT_TRUE(gm.objects[3].shape->local_aabb().max.isApprox(Vector3d::Constant(0.05), 1e-7));

  const rb::GeometryModel visual =
      rb::build_geometry_from_urdf_string(model, xml, rb::GeometryType::VISUAL, kData);
  ASSERT_EQ(visual.ngeoms(), 1u);
  EXPECT_EQ(visual.objects[0].name, "base_0");
  EXPECT_EQ(visual.objects[0].mesh_scale, Vector3d(0.1, 0.2, 0.3));
  // A different scale on each axis shows that none are swapped: 0.5 times (0.1, 0.2, 0.3).
  EXPECT_TRUE(visual.objects[0].shape->local_aabb().max.isApprox(Vector3d(0.05, 0.1, 0.15), 1e-7));
}

// Relative names, with or without a package or model scheme, are joined to the directory and must
// exist there. Absolute paths and file URLs pass through unchecked.
TEST(GeometryModel, MeshPathTable) {
  const std::string D = kData;
  struct Row {
    std::string filename;
    std::string resolved;  // empty: std::invalid_argument
  };
  const Row rows[] = {
      {"package://meshes/cube.stl", D + "/meshes/cube.stl"},
      {"model://meshes/cube.obj", D + "/meshes/cube.obj"},
      {"package://pkg/meshes/cube.stl", ""},  // the package name is kept, so not found
      {"file:///no/check/here.stl", "/no/check/here.stl"},
      {"http://example.org/cube.stl", ""},
      {"meshes/cube.stl", D + "/meshes/cube.stl"},
      {"meshes/missing.stl", ""},
      {kCube, kCube},
      {"/absolute/missing.stl", "/absolute/missing.stl"},  // as is; loading reports it
      {"", ""},
  };
  for (const Row& r : rows) {
    if (r.resolved.empty()) {
      EXPECT_THROW(rb::resolve_mesh_path(r.filename, D), std::invalid_argument) << r.filename;
    } else {
      EXPECT_EQ(rb::resolve_mesh_path(r.filename, D), r.resolved) << r.filename;
    }
  }
  // "package:///abs" resolves to D + "//abs".
  EXPECT_EQ(rb::resolve_mesh_path("package:///meshes/cube.stl", D), D + "//meshes/cube.stl");
}

TEST(GeometryModel, MissingMeshFailsTheBuilder) {
  const std::string xml = robot("package://meshes/not_there.stl");
  const rb::Model model = model_of(xml);
  // A plain try block, because the message is read too: it must give both the object's name and
  // the filename as written in the URDF.
  try {
    rb::build_geometry_from_urdf_string(model, xml, rb::GeometryType::COLLISION, kData);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("tool_0"), std::string::npos) << what;
    EXPECT_NE(what.find("package://meshes/not_there.stl"), std::string::npos) << what;
  }
  // The visual kind of the same file still loads.
  EXPECT_EQ(rb::build_geometry_from_urdf_string(model, xml, rb::GeometryType::VISUAL, kData).ngeoms(),
            1u);
  // A mesh that exists but is no mesh file.
  const std::string bad = robot(kData);
  // kData is a directory, so its path gets through resolution and fails only at loading. That must
  // surface as the same exception type.
  EXPECT_THROW(rb::build_geometry_from_urdf_string(model_of(bad), bad, rb::GeometryType::COLLISION, kData),
               std::invalid_argument);
}

TEST(GeometryModel, PairsLookupAndRemoval) {
  const std::string xml = robot(kCube);
  const rb::Model model = model_of(xml);
  rb::GeometryModel gm = rb::build_geometry_from_urdf_string(model, xml, rb::GeometryType::COLLISION, kData);
  // Four objects give six unordered pairs; {0, 1} and {2, 3} drop out because both members ride on
  // the same joint.
  gm.add_all_collision_pairs();
  // Objects 0, 1 on joint 0 and 2, 3 on joint 1: only the cross pairs, by i then j.
  ASSERT_EQ(gm.npairs(), 4u);
  const rb::CollisionPair expected[] = {{0, 2}, {0, 3}, {1, 2}, {1, 3}};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(gm.collision_pairs[k].first, expected[k].first);
    EXPECT_EQ(gm.collision_pairs[k].second, expected[k].second);
  }
  EXPECT_EQ(gm.find_object("arm_0"), 2u);
  // Not found is reported as ngeoms(), one past the last index, so callers must compare before
  // indexing.
  EXPECT_EQ(gm.find_object("nothing"), gm.ngeoms());
  // Order within a pair does not matter: {3, 0} finds the stored {0, 3}. Removal and the duplicate
  // check below follow the same rule.
  EXPECT_EQ(gm.find_collision_pair({3, 0}), 1u);

  gm.remove_collision_pair({2, 0});
  ASSERT_EQ(gm.npairs(), 3u);
  EXPECT_EQ(gm.collision_pairs[0].second, 3u);  // order kept
  EXPECT_EQ(gm.collision_pairs[1].first, 1u);
  gm.add_collision_pair({0, 2});
  EXPECT_EQ(gm.npairs(), 4u);
  gm.add_collision_pair({2, 0});  // already listed
  EXPECT_EQ(gm.npairs(), 4u);
  EXPECT_THROW(gm.add_collision_pair({1, 1}), std::invalid_argument);
  EXPECT_THROW(gm.add_collision_pair({0, 9}), std::invalid_argument);
  // Calling the add-all rule again replaces the list.
  gm.add_all_collision_pairs();
  // The count would be 4 even if the call did nothing, so the first entry is checked as well.
  EXPECT_EQ(gm.npairs(), 4u);
  EXPECT_EQ(gm.collision_pairs[0], rb::CollisionPair(0, 2));

  // The per-pair vectors are sized from the model here, so the pairs have to be added before this
  // is constructed.
  const rb::GeometryData gd(gm);
  EXPECT_EQ(gd.oMg.size(), 4u);
  ASSERT_EQ(gd.active_collision_pairs.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_TRUE(gd.active_collision_pairs[k]);
    EXPECT_TRUE(gd.distance_requests[k].enable_nearest_points);
    EXPECT_TRUE(gd.distance_requests[k].enable_signed_distance);
    // DBL_MAX stands for a distance not computed yet.
    EXPECT_EQ(gd.distance_results[k].min_distance, DBL_MAX);
  }
}

TEST(GeometryModel, PlacementsAndPairDistances) {
  const std::string xml = robot(kCube);
  const rb::Model model = model_of(xml);
  rb::Data data(model);
  rb::GeometryModel gm = rb::build_geometry_from_urdf_string(model, xml, rb::GeometryType::COLLISION, kData);
  gm.add_all_collision_pairs();
  rb::GeometryData gd(gm);

  // The arm's sphere sits at x = 1 + q; the base box spans x in [-0.1, 0.1].
  Eigen::VectorXd q(1);
  q << 0.5;
  // This overload takes q and needs no earlier kinematics call. The one without q, used further
  // down, reads the joint placements that forward_kinematics left in data.
  rb::update_geometry_placements(model, data, gm, gd, q);
  EXPECT_TRUE(gd.oMg[2].translation().isApprox(Vector3d(1.5, 0, 0), 1e-15));
  EXPECT_TRUE(gd.oMg[3].translation().isApprox(Vector3d(1.55, 0, 0.3), 1e-15));
  const rb::DistanceResult& r = rb::compute_distance(gm, gd, 0);  // base_0 - arm_0
  // The box spans z from -0.2 to 0.4, so the sphere's centre at z = 0 faces its side and the gap
  // runs along x alone: 1.3.
  EXPECT_NEAR(r.min_distance, 1.5 - 0.1 - 0.1, 1e-12);
  // The result is a reference into gd, so a later computation of the same pair overwrites it.
  EXPECT_EQ(&r, &gd.distance_results[0]);

  // Near, then far: the stored result follows.
  q << -0.85;
  rb::forward_kinematics(model, data, q);
  rb::update_geometry_placements(model, data, gm, gd);
  // The centre is now at x = 0.15, closer than the 0.2 of half side plus radius: overlap shows as
  // a negative distance, -0.05.
  EXPECT_NEAR(rb::compute_distance(gm, gd, 0).min_distance, 0.15 - 0.2, 1e-12);
  q << 0.9;
  rb::update_geometry_placements(model, data, gm, gd, q);
  EXPECT_NEAR(rb::compute_distance(gm, gd, 0).min_distance, 1.9 - 0.2, 1e-12);

  // The smallest of the active pairs; inactive pairs are skipped.
  q << -0.85;
  rb::update_geometry_placements(model, data, gm, gd, q);
  // The return value is the index of the pair, not its distance.
  EXPECT_EQ(rb::compute_distances(gm, gd), 0u);
  gd.active_collision_pairs[0] = false;
  // Pair 0 still overlaps in this pose, so ignoring the flag would return 0 again.
  EXPECT_NE(rb::compute_distances(gm, gd), 0u);

  EXPECT_THROW(rb::compute_distance(gm, gd, 4), std::out_of_range);
  // Object 2 belongs to pair 0. The shape is looked at on each call, not only when gd was built;
  // this comes last because it spoils the model for further distances.
  gm.objects[2].shape.reset();
  EXPECT_THROW(rb::compute_distance(gm, gd, 0), std::runtime_error);
}

// Placements and distances run in a control loop: no heap allocation once the data exist.
TEST(GeometryModel, DistancesAllocateNothing) {
  const std::string xml = robot(kCube);
  const rb::Model model = model_of(xml);
  rb::Data data(model);
  rb::GeometryModel gm = rb::build_geometry_from_urdf_string(model, xml, rb::GeometryType::COLLISION, kData);
  gm.add_all_collision_pairs();
  rb::GeometryData gd(gm);
  Eigen::VectorXd q(1);
  q << -0.85;  // the sphere crosses the base box
  // Created after everything that allocates by design, such as the model, gd and q. No warm-up
  // call comes first, so even the first pass must stay off the heap.
  soravel::test::AllocationCounter counter;
  rb::update_geometry_placements(model, data, gm, gd, q);
  rb::compute_distances(gm, gd);
  EXPECT_EQ(counter.count(), 0);
}
