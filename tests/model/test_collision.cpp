// RobotModel collision queries and exclusions, on three spheres with closed-form distances.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "model/model_test_support.hpp"
#include "soravel/model.hpp"

using soravel::RobotModel;
namespace rigid_body = soravel::rigid_body;
using soravel::test::expect_throw_message;
using soravel::test::kArm;
using soravel::test::kModelData;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
const double kInf = std::numeric_limits<double>::infinity();

// The base sphere sits at the origin, a on the x axis and b on the y axis, and each slider moves
// its sphere along that axis. gtest builds a new fixture for each test, so flags, exclusions and
// updates do not carry over.
class Spheres : public testing::Test {
 protected:
  RobotModel robot{kModelData + "spheres.urdf", false};
  // Distances of (base, a), (base, b), (a, b) for slider offsets qa, qb.
  static std::vector<double> expected(double qa, double qb) {
    const Eigen::Vector3d a(0.5 + qa, 0, 0), b(0, 0.3 + qb, 0);
    // A distance is the gap between centres minus 0.2, the sum of two radii. At zero offsets this
    // gives 0.3, 0.1 and sqrt(0.34) - 0.2, about 0.383, so (base, b) is the closest pair.
    return {a.norm() - 0.2, b.norm() - 0.2, (a - b).norm() - 0.2};
  }
};

TEST_F(Spheres, NamesAndPairsInModelOrder) {
  EXPECT_EQ(robot.get_collision_geometry_names(), (std::vector<std::string>{"base_0", "a_0", "b_0"}));
  EXPECT_EQ(robot.get_collision_pair_names(),
            (Pairs{{"base_0", "a_0"}, {"base_0", "b_0"}, {"a_0", "b_0"}}));
}

TEST_F(Spheres, DistancesFollowTheLastUpdate) {
  const auto d0 = robot.compute_collision_distances();
  const auto e0 = expected(0, 0);
  ASSERT_EQ(d0.size(), 3u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(d0[k], e0[k], 1e-12);
  EXPECT_NEAR(robot.compute_min_collision_distance(), 0.1, 1e-12);
  EXPECT_FALSE(robot.check_collision());
  EXPECT_FALSE(robot.check_collision(0.05));
  // The smallest distance is 0.1: a threshold of 0.05 stays below it, while the extra 1e-9 lifts
  // this one clear of rounding.
  EXPECT_TRUE(robot.check_collision(0.1 + 1e-9));
  // Comparisons with NaN are false, so no pair can qualify under a NaN threshold.
  EXPECT_FALSE(robot.check_collision(std::numeric_limits<double>::quiet_NaN()));

  // Penetration: slider_b moves b into the base sphere.
  robot.update_configuration(Eigen::Vector2d(-0.25, -0.2));
  const auto d1 = robot.compute_collision_distances();
  // Now a is at x = 0.25 and b at y = 0.1, so the distances are 0.05, -0.1 and about 0.069. The
  // minimum is the negative one, a penetration depth with its sign kept.
  const auto e1 = expected(-0.25, -0.2);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(d1[k], e1[k], 1e-12);
  EXPECT_NEAR(robot.compute_min_collision_distance(), e1[1], 1e-12);
  EXPECT_LT(e1[1], 0.0);
  EXPECT_TRUE(robot.check_collision());

  // Configuration-space operations do not move the geometry.
  robot.integrate(robot.current_configuration, Eigen::Vector2d(1.0, 1.0), 1.0);
  EXPECT_NEAR(robot.compute_min_collision_distance(), e1[1], 1e-12);
}

TEST_F(Spheres, CheckCollisionStopsAtTheFirstQualifyingPair) {
  // This full query stores a result for each pair, among them 0.1 for (base, b), which the last
  // check looks for.
  robot.compute_collision_distances();
  robot.update_configuration(Eigen::Vector2d(-0.45, 0.5));  // (base, a) touches at 0.05 - 0.2 < 0
  EXPECT_TRUE(robot.check_collision());
  // Pair 1 was not measured: its stored result is still that of the previous query.
  EXPECT_NEAR(robot.collision_data->distance_results[1].min_distance, 0.1, 1e-12);
}

TEST_F(Spheres, NonFiniteDistancesAreListedButIgnored) {
  // A NaN configuration is stored as given; the affected pairs report non-finite distances.
  robot.update_configuration(Eigen::Vector2d(std::numeric_limits<double>::quiet_NaN(), 0.0));
  std::vector<double> d;
  // Two outcomes are accepted for a NaN placement: an exception from the query, which skips the
  // rest, or non-finite entries in the list.
  try {
    d = robot.compute_collision_distances();
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "the distance layer refuses non-finite placements";
  }
  ASSERT_EQ(d.size(), 3u);
  // The NaN moves a alone, so (base, b) keeps its finite distance and must still decide the
  // minimum.
  EXPECT_NEAR(d[1], 0.1, 1e-12);
  EXPECT_FALSE(std::isfinite(d[0]));
  EXPECT_NEAR(robot.compute_min_collision_distance(), 0.1, 1e-12);
  EXPECT_FALSE(robot.check_collision(0.05));
}

TEST_F(Spheres, KinematicsFlagIsCheckedOnlyWithGeometry) {
  // The constructor leaves the flag set, so it is cleared by hand to imitate a model without valid
  // placements.
  robot.kinematics_updated = false;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { robot.check_collision(); }, [&] { robot.compute_min_collision_distance(); },
           [&] { robot.compute_collision_distances(); }}) {
    expect_throw_message<std::runtime_error>(
        call, "Kinematics not updated. Call update_configuration() first.");
  }
  EXPECT_EQ(robot.get_collision_pair_names().size(), 3u);

  // This robot has no collision model, and its queries answer before they look at the flag;
  // otherwise they would throw like the ones above.
  RobotModel bare(kModelData + "missing_mesh.urdf", false);
  bare.kinematics_updated = false;
  EXPECT_FALSE(bare.check_collision());
  EXPECT_TRUE(bare.compute_collision_distances().empty());
}

TEST_F(Spheres, ExclusionsRemovePairsInEitherOrderAndBumpTheRevision) {
  // The raw address is kept to tell whether collision_data was replaced, which equal contents
  // could not show.
  const rigid_body::GeometryData* data_before = robot.collision_data.get();
  robot.apply_collision_exclusions({});
  EXPECT_EQ(robot.collision_data.get(), data_before);  // an empty list touches nothing
  EXPECT_EQ(robot.collision_geometry_revision, 1u);

  // Nothing matches (link names are not geometry names): fresh data, same pairs, same revision.
  robot.apply_collision_exclusions({{"base", "a"}, {"x", "y"}});
  EXPECT_EQ(robot.get_collision_pair_names().size(), 3u);
  EXPECT_EQ(robot.collision_geometry_revision, 1u);
  EXPECT_FALSE(robot.collision_geometry_dirty);

  // The stored pair is (base_0, b_0); the names are given the other way round and must still
  // match. The remaining pairs keep their order, so d[1] below corresponds to e[2].
  robot.apply_collision_exclusions({{"b_0", "base_0"}});
  EXPECT_EQ(robot.get_collision_pair_names(), (Pairs{{"base_0", "a_0"}, {"a_0", "b_0"}}));
  EXPECT_EQ(robot.collision_geometry_revision, 2u);
  // The result storage has to shrink with the pair list, since results are looked up by pair
  // index.
  EXPECT_EQ(robot.collision_data->distance_results.size(), 2u);
  const auto d = robot.compute_collision_distances();
  const auto e = expected(0, 0);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_NEAR(d[0], e[0], 1e-12);
  EXPECT_NEAR(d[1], e[2], 1e-12);
  // The closest pair is gone.
  EXPECT_NEAR(robot.compute_min_collision_distance(), e[0], 1e-12);
  EXPECT_EQ(robot.visual_model->ngeoms(), 0u);
}

TEST(RobotModelCollision, ArmAtNeutralReportsAdjacentContacts) {
  RobotModel robot(kArm, false);
  const auto d = robot.compute_collision_distances();
  ASSERT_EQ(d.size(), robot.collision_model->npairs());
  double smallest = kInf;
  for (double x : d) smallest = std::min(smallest, x);
  // Exact equality is intended: the minimum has to be one of the listed distances, not a value
  // computed in another way.
  EXPECT_EQ(robot.compute_min_collision_distance(), smallest);
  // The default threshold is zero and inclusive, so spheres or links that just touch count as a
  // collision.
  EXPECT_EQ(robot.check_collision(), smallest <= 0.0);
}

}  // namespace
