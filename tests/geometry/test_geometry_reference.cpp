// Collision geometry and pair distances of panda (meshes and boxes) and anymal_b (boxes,
// cylinders, spheres) against the reference vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "soravel/rigid_body/geometry.hpp"
#include "soravel/rigid_body/kinematics.hpp"
#include "soravel/rigid_body/urdf.hpp"
#include "support/reference.hpp"

namespace rb = soravel::rigid_body;
using Eigen::Vector3d;
using soravel::test::Json;
using soravel::test::scaled_error;

namespace {

bool is_mesh(const rb::GeometryObject& o) { return o.shape->is_mesh(); }
bool is_type(const rb::GeometryObject& o, rb::NodeType t) { return o.shape->node_type() == t; }

class ReferenceGeometry : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    soravel::test::ReferenceRobot ref = soravel::test::load_reference_robot(GetParam());
    lines_ = std::move(ref.lines);
    const std::string& urdf = ref.urdf;
    model_ = rb::build_model_from_urdf(urdf, ref.floating_base);
    geom_ = rb::build_geometry_from_urdf(model_, urdf, rb::GeometryType::COLLISION,
                                         urdf.substr(0, urdf.find_last_of("/\\")));
    geom_.add_all_collision_pairs();
  }
  const Json& model_line() const { return lines_[0]; }

  std::vector<Json> lines_;
  rb::Model model_;
  rb::GeometryModel geom_;
  std::shared_ptr<rb::CollisionShape> point_ = rb::CollisionShape::sphere(0.0);
};

Vector3d vec3(const Json& j) { return j.as_vector(); }

}  // namespace

TEST_P(ReferenceGeometry, ObjectsAndPairs) {
  const Json& m = model_line();
  ASSERT_TRUE(m["geometry_ok"].boolean);
  const Json& geoms = m["geometries"];
  ASSERT_EQ(geom_.ngeoms(), geoms.size());
  for (std::size_t g = 0; g < geoms.size(); ++g) {
    const Json& r = geoms[g];
    const rb::GeometryObject& o = geom_.objects[g];
    EXPECT_EQ(o.name, r["name"].as_string());
    EXPECT_EQ(o.parent_joint, static_cast<std::size_t>(r["parentJoint"].as_int())) << o.name;
    EXPECT_EQ(o.parent_frame, static_cast<std::size_t>(r["parentFrame"].as_int())) << o.name;
    EXPECT_LE(scaled_error(o.placement.toHomogeneousMatrix(), r["placement"].as_matrix()), 1e-9)
        << o.name;
    EXPECT_STREQ(o.shape->type_name(), r["node_type"].as_string().c_str()) << o.name;
    const std::string path = r["meshPath"].as_string();
    EXPECT_EQ(o.mesh_path, is_mesh(o) ? soravel::test::reference_path(path) : path) << o.name;
    EXPECT_EQ(o.mesh_scale, vec3(r["meshScale"])) << o.name;
  }
  const Json& pairs = m["pairs"];
  ASSERT_EQ(geom_.npairs(), pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    EXPECT_EQ(geom_.collision_pairs[k].first, static_cast<std::size_t>(pairs[k][0].as_int()));
    EXPECT_EQ(geom_.collision_pairs[k].second, static_cast<std::size_t>(pairs[k][1].as_int()));
  }
}

TEST_P(ReferenceGeometry, PairDistances) {
  rb::Data data(model_);
  rb::GeometryData gd(geom_);
  const bool free = model_line()["base"].as_string() == "free";
  int known_cases = 0;
  for (std::size_t s = 1; s < lines_.size(); ++s) {
    const Json& sample = lines_[s];
    rb::update_geometry_placements(model_, data, geom_, gd, sample["q"].as_vector());
    const Json& dist = sample["distances"];
    ASSERT_EQ(dist.size(), geom_.npairs());
    for (std::size_t k = 0; k < geom_.npairs(); ++k) {
      const rb::GeometryObject& a = geom_.objects[geom_.collision_pairs[k].first];
      const rb::GeometryObject& b = geom_.objects[geom_.collision_pairs[k].second];
      const std::string what = std::string(GetParam()) + " sample " + std::to_string(s) + " " +
                               a.name + "-" + b.name;
      const rb::DistanceResult& r = rb::compute_distance(geom_, gd, k);
      const double d = r.min_distance;
      const double ref = dist[k]["d"].as_double();
      const Vector3d p1 = vec3(dist[k]["p1"]), p2 = vec3(dist[k]["p2"]);
      EXPECT_LE((r.nearest_points[1] - r.nearest_points[0] - d * r.normal).norm(), 1e-12) << what;

      const bool sphere = is_type(a, rb::NodeType::GEOM_SPHERE) || is_type(b, rb::NodeType::GEOM_SPHERE);
      if (is_mesh(a) && is_mesh(b)) {
        // The reference reports exactly 0 for touching meshes; only contact is comparable.
        if (ref == 0.0) {
          EXPECT_LE(d, 0.0) << what;
        } else {
          EXPECT_NEAR(d, ref, 1e-6) << what;
        }
      } else if (ref > 1e-6) {
        // Separated. Sphere pairs have closed forms on both sides. For the others the
        // reference's iterative solver stops early, 1e-6 to 4e-6 relative above the distance
        // (it reports the gap between two surface points, an upper bound); ours converges to
        // 1e-12 and its witness points lie on the surfaces, so it is at most the reference.
        if (sphere) {
          EXPECT_NEAR(d, ref, 1e-9) << what;
        } else if (is_mesh(a) || is_mesh(b)) {
          EXPECT_NEAR(d, ref, 1e-6) << what;  // triangle sets: both sides iterate per triangle
        } else {
          EXPECT_LE(d, ref + 1e-9) << what;
          EXPECT_GE(d, ref - 5e-6 * std::max(1.0, ref)) << what;
          const rb::GeomIndex ia = geom_.collision_pairs[k].first, ib = geom_.collision_pairs[k].second;
          const rb::SE3 P1(Eigen::Matrix3d::Identity(), r.nearest_points[0]);
          const rb::SE3 P2(Eigen::Matrix3d::Identity(), r.nearest_points[1]);
          {
            EXPECT_NEAR(rb::shape_distance(*a.shape, gd.oMg[ia], *point_, P1).min_distance, 0.0, 1e-9) << what;
          }
          {
            EXPECT_NEAR(rb::shape_distance(*b.shape, gd.oMg[ib], *point_, P2).min_distance, 0.0, 1e-9) << what;
          }
        }
        if (sphere) {
          EXPECT_LE((r.nearest_points[0] - p1).norm(), 1e-9) << what;
          EXPECT_LE((r.nearest_points[1] - p2).norm(), 1e-9) << what;
        }
      } else if (ref < -1e-6) {
        EXPECT_LT(d, 0.0) << what;
        if (is_type(a, rb::NodeType::GEOM_SPHERE) && is_type(b, rb::NodeType::GEOM_SPHERE)) {
          EXPECT_NEAR(d, ref, 1e-9) << what;
        }
        // Where the reference measures a sphere-cylinder depth radially, ours is the minimal
        // one: never deeper than the reference's.
        if (sphere && (is_type(a, rb::NodeType::GEOM_CYLINDER) || is_type(b, rb::NodeType::GEOM_CYLINDER))) {
          EXPECT_GE(d, ref - 1e-12) << what;
        }
        // The known case: LH_THIGH_1 against RH_FOOT_0 in anymal_b's sample 1, -0.0634
        // radially where leaving through the end cap takes 0.0333.
        if (s == 2 && a.name == "LH_THIGH_1" && b.name == "RH_FOOT_0") {
          EXPECT_NEAR(ref, -0.0634, 1e-4);
          EXPECT_NEAR(d, -0.0333, 1e-4);
          ++known_cases;
        }
      }
    }
    if (free) {  // anymal_b: primitives only, so the smallest pair is comparable
      EXPECT_EQ(static_cast<int>(rb::compute_distances(geom_, gd)), sample["dist_min_index"].as_int());
    }
  }
  EXPECT_EQ(known_cases, free ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Robots, ReferenceGeometry, testing::Values("panda.jsonl", "anymal_b.jsonl"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });
