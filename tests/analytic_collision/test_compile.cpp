// Compilation of native collision definitions: the selection and its minimum distances, and the
// refusal table in the order the checks run.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "detail/collision/analytic_collision.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/geometry.hpp"

namespace sd = soravel::detail;
using soravel::CollisionConstraintAccelerationPolicy;
using soravel::CollisionConstraintDefinition;
using soravel::CollisionGeometryPair;
using soravel::CollisionPairMinimumDistance;
using soravel::RobotModel;

namespace {

std::string model_path(const std::string& name) {
  return std::string(SORAVEL_TEST_DATA_DIR) + "/model/" + name;
}

std::vector<std::string> keys(const RobotModel& robot, const sd::CompiledAnalyticCollisionConstraint& c) {
  std::vector<std::string> out;
  for (const auto& p : c.pairs) out.push_back(sd::make_unordered_pair_key(p.geometry_a, p.geometry_b));
  (void)robot;
  return out;
}

TEST(CompileAnalyticCollision, SelectsEverySpherePairByDefault) {
  RobotModel robot(model_path("four_sliders.urdf"));
  const auto c = sd::compile_analytic_collision_constraint(robot, {}, {});
  ASSERT_EQ(c.status, 0) << c.message;
  EXPECT_TRUE(c.message.empty());
  const std::size_t n = robot.collision_model->npairs();
  ASSERT_EQ(n, 14u);
  ASSERT_EQ(c.pair_indices.size(), n);
  ASSERT_EQ(c.minimum_distances.size(), n);
  ASSERT_EQ(c.pairs.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(c.pair_indices[i], i);
    EXPECT_EQ(c.minimum_distances[i], 0.05);
    const auto& p = robot.collision_model->collision_pairs[i];
    EXPECT_EQ(c.pairs[i].geometry_a, robot.collision_model->objects[p.first].name);
    EXPECT_EQ(c.pairs[i].geometry_b, robot.collision_model->objects[p.second].name);
  }
  // The active-pair mask plays no part.
  robot.collision_data->active_collision_pairs.assign(n, false);
  EXPECT_EQ(sd::compile_analytic_collision_constraint(robot, {}, {}).pair_indices.size(), n);

  // Sixteen sliders, one along an unaligned axis.
  RobotModel sixteen(model_path("sixteen_sliders.urdf"));
  const auto c16 = sd::compile_analytic_collision_constraint(sixteen, {}, {});
  ASSERT_EQ(c16.status, 0) << c16.message;
  EXPECT_EQ(c16.pair_indices.size(), 152u);
}

TEST(CompileAnalyticCollision, IncludeExcludeAndOverrides) {
  RobotModel robot(model_path("four_sliders.urdf"));
  CollisionConstraintDefinition def;
  def.min_distance = 0.0;  // accepted
  def.include_pairs = {{"s1_0", "post_a_0"}, {"s2_0", "s1_0"}, {"post_b_0", "s4_0"}};
  def.exclude_pairs = {};
  def.pair_minimum_distances = {{{"s1_0", "s2_0"}, 0.3}};
  auto c = sd::compile_analytic_collision_constraint(robot, def, {});
  ASSERT_EQ(c.status, 0) << c.message;
  ASSERT_EQ(c.pairs.size(), 3u);
  // Catalog order and the catalog's own name order.
  EXPECT_EQ(keys(robot, c), (std::vector<std::string>{"post_a_0|s1_0", "post_b_0|s4_0", "s1_0|s2_0"}));
  EXPECT_EQ(c.pairs[0].geometry_a, "post_a_0");
  EXPECT_EQ(c.minimum_distances, (std::vector<double>{0.0, 0.0, 0.3}));
  EXPECT_LT(c.pair_indices[0], c.pair_indices[1]);
  EXPECT_LT(c.pair_indices[1], c.pair_indices[2]);

  def = {};
  def.exclude_pairs = {{"s1_0", "post_a_0"}};
  c = sd::compile_analytic_collision_constraint(robot, def, {});
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.pairs.size(), 13u);
}

TEST(CompileAnalyticCollision, ExcludingTheOnlyBoxPairLetsItCompile) {
  RobotModel robot(model_path("four_sliders.urdf"));
  auto& g = *robot.collision_model;
  g.objects[g.find_object("post_b_0")].shape = soravel::rigid_body::CollisionShape::box(0.1, 0.1, 0.1);
  auto c = sd::compile_analytic_collision_constraint(robot, {}, {});
  EXPECT_EQ(c.message, "native collision certification supports only sphere-sphere pairs");
  EXPECT_TRUE(c.pairs.empty() && c.pair_indices.empty() && c.minimum_distances.empty());
  CollisionConstraintDefinition def;
  for (int k = 1; k <= 4; ++k) def.exclude_pairs.push_back({"post_b_0", "s" + std::to_string(k) + "_0"});
  c = sd::compile_analytic_collision_constraint(robot, def, {});
  ASSERT_EQ(c.status, 0) << c.message;
  EXPECT_EQ(c.pairs.size(), 10u);
  // An include list that picks only box pairs fails on the first of them.
  def = {};
  def.include_pairs = {{"post_b_0", "s2_0"}};
  EXPECT_EQ(sd::compile_analytic_collision_constraint(robot, def, {}).message,
            "native collision certification supports only sphere-sphere pairs");
}

TEST(CompileAnalyticCollision, RefusalTable) {
  RobotModel sliders(model_path("four_sliders.urdf"));
  RobotModel arm(model_path("sphere_arm.urdf"));
  RobotModel no_geometry(model_path("four_sliders.urdf"));
  no_geometry.collision_model->remove_all_collision_pairs();
  struct Case {
    const char* label;
    std::function<void(CollisionConstraintDefinition&, CollisionConstraintAccelerationPolicy&)> edit;
    RobotModel* robot;
    std::string message;
  };
  using D = CollisionConstraintDefinition;
  using P = CollisionConstraintAccelerationPolicy;
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"negative min", [](D& d, P&) { d.min_distance = -0.01; }, &sliders,
       "native collision minimum distance must be finite and nonnegative"},
      {"nan min", [](D& d, P&) { d.min_distance = std::nan(""); }, &sliders,
       "native collision minimum distance must be finite and nonnegative"},
      {"negative margin", [](D&, P& p) { p.activation_margin = -1e-3; }, &sliders,
       "native collision acceleration policy contains invalid magnitudes"},
      {"zero approach", [](D&, P& p) { p.maximum_approach_rate = 0.0; }, &sliders,
       "native collision acceleration policy contains invalid magnitudes"},
      {"zero inward", [](D&, P& p) { p.maximum_inward_acceleration = 0.0; }, &sliders,
       "native collision acceleration policy contains invalid magnitudes"},
      {"zero braking", [](D&, P& p) { p.minimum_braking_acceleration = 0.0; }, &sliders,
       "native collision acceleration policy contains invalid magnitudes"},
      {"zero scale", [](D&, P& p) { p.recovery_scale = 0.0; }, &sliders,
       "native collision acceleration policy contains invalid magnitudes"},
      {"zero min rate", [](D&, P& p) { p.minimum_recovery_rate = 0.0; }, &sliders,
       "native collision acceleration policy contains invalid magnitudes"},
      {"inf max rate", [inf](D&, P& p) { p.maximum_recovery_rate = inf; }, &sliders,
       "native collision acceleration policy contains invalid magnitudes"},
      {"min above max", [](D&, P& p) { p.minimum_recovery_rate = 0.2; }, &sliders,
       "native collision acceleration policy contains invalid magnitudes"},
      {"bad outside policy", [](D&, P& p) { p.outside_policy = static_cast<soravel::CollisionConstraintOutsidePolicy>(2); },
       &sliders, "native collision outside policy is invalid"},
      {"revolute", [](D&, P&) {}, &arm, "native collision certification requires fixed-base all-prismatic scalar joints"},
      {"no geometry", [](D&, P&) {}, &no_geometry, "native collision certification requires collision pairs"},
      {"include empty name", [](D& d, P&) { d.include_pairs = {{"", "s1_0"}}; }, &sliders,
       "include_pairs contains an invalid exact geometry pair"},
      {"include same", [](D& d, P&) { d.include_pairs = {{"s1_0", "s1_0"}}; }, &sliders,
       "include_pairs contains an invalid exact geometry pair"},
      {"include duplicate", [](D& d, P&) { d.include_pairs = {{"s1_0", "s2_0"}, {"s2_0", "s1_0"}}; }, &sliders,
       "include_pairs contains a duplicate exact geometry pair"},
      {"exclude duplicate", [](D& d, P&) { d.exclude_pairs = {{"s1_0", "s2_0"}, {"s1_0", "s2_0"}}; }, &sliders,
       "exclude_pairs contains a duplicate exact geometry pair"},
      {"both", [](D& d, P&) { d.include_pairs = {{"s1_0", "s2_0"}}; d.exclude_pairs = {{"s2_0", "s1_0"}}; },
       &sliders, "native collision pair cannot be both included and excluded"},
      {"override negative", [](D& d, P&) { d.pair_minimum_distances = {{{"s1_0", "s2_0"}, -1.0}}; }, &sliders,
       "native collision pair minimum distance is invalid"},
      {"override empty", [](D& d, P&) { d.pair_minimum_distances = {{{"s1_0", ""}, 0.1}}; }, &sliders,
       "native collision pair minimum distance is invalid"},
      {"override duplicate", [](D& d, P&) { d.pair_minimum_distances = {{{"s1_0", "s2_0"}, 0.1}, {{"s2_0", "s1_0"}, 0.2}}; },
       &sliders, "native collision pair minimum distance is duplicated"},
      {"include unknown", [](D& d, P&) { d.include_pairs = {{"s1_0", "ghost"}}; }, &sliders,
       "native collision include pair is not in the collision catalog"},
      {"exclude unknown", [](D& d, P&) { d.exclude_pairs = {{"s1_0", "ghost"}}; }, &sliders,
       "native collision exclude pair is not in the collision catalog"},
      {"override unknown", [](D& d, P&) { d.pair_minimum_distances = {{{"s1_0", "ghost"}, 0.1}}; }, &sliders,
       "native collision distance override pair is not in the catalog"},
      {"override excluded", [](D& d, P&) { d.exclude_pairs = {{"s1_0", "s2_0"}}; d.pair_minimum_distances = {{{"s1_0", "s2_0"}, 0.1}}; },
       &sliders, "native collision distance override pair is not selected"},
  };
  for (const Case& c : cases) {
    D def;
    P policy;
    c.edit(def, policy);
    const auto out = sd::compile_analytic_collision_constraint(*c.robot, def, policy);
    EXPECT_EQ(out.status, 1) << c.label;
    EXPECT_EQ(out.message, c.message) << c.label;
    EXPECT_TRUE(out.pair_indices.empty() && out.pairs.empty() && out.minimum_distances.empty()) << c.label;
  }

  // Accepted edges of the policy.
  P policy;
  policy.minimum_recovery_rate = policy.maximum_recovery_rate;
  policy.activation_margin = 0.0;
  EXPECT_EQ(sd::compile_analytic_collision_constraint(sliders, {}, policy).status, 0);

  // Catalog faults: a pair listed twice in either order, an index past the objects.
  RobotModel twice(model_path("four_sliders.urdf"));
  twice.collision_model->collision_pairs.push_back({twice.collision_model->collision_pairs[3].second,
                                                   twice.collision_model->collision_pairs[3].first});
  EXPECT_EQ(sd::compile_analytic_collision_constraint(twice, {}, {}).message,
            "native collision catalog contains a duplicate unordered pair");
  twice.collision_model->collision_pairs.back() = {0, 99};
  EXPECT_EQ(sd::compile_analytic_collision_constraint(twice, {}, {}).message,
            "native collision catalog contains an invalid geometry index");
  // A negative sphere radius in a selected pair.
  RobotModel bad_radius(model_path("four_sliders.urdf"));
  auto& g = *bad_radius.collision_model;
  g.objects[g.find_object("s3_0")].shape = soravel::rigid_body::CollisionShape::sphere(-0.1);
  EXPECT_EQ(sd::compile_analytic_collision_constraint(bad_radius, {}, {}).message,
            "native collision catalog contains an invalid sphere radius");
  // An include list whose only pair is absent fails before "selected no pairs".
  D def;
  def.include_pairs = {{"post_a_0", "post_b_0"}};  // both on the world: not a collision pair
  EXPECT_EQ(sd::compile_analytic_collision_constraint(sliders, def, {}).message,
            "native collision include pair is not in the collision catalog");
  // Excluding everything selects nothing.
  def = {};
  for (const auto& p : sliders.collision_model->collision_pairs)
    def.exclude_pairs.push_back({sliders.collision_model->objects[p.first].name,
                                 sliders.collision_model->objects[p.second].name});
  EXPECT_EQ(sd::compile_analytic_collision_constraint(sliders, def, {}).message,
            "native collision filtering selected no sphere-sphere pairs");
}

TEST(ExactPairList, FillsKeys) {
  std::set<std::string> k;
  std::string message;
  EXPECT_TRUE(sd::validate_exact_pair_list({}, "include_pairs", k, message));
  EXPECT_TRUE(sd::validate_exact_pair_list({{"b", "a"}, {"a", "c"}}, "include_pairs", k, message));
  EXPECT_EQ(k, (std::set<std::string>{"a|b", "a|c"}));
  EXPECT_FALSE(sd::validate_exact_pair_list({{"c", "a"}}, "x", k, message));
  EXPECT_EQ(message, "x contains a duplicate exact geometry pair");
}

}  // namespace

#include "soravel/acceleration_solver.hpp"

namespace {

TEST(AccelerationSolverNativeCollision, ConfigureCompilesAndAFailureKeepsTheLastOne) {
  auto robot = std::make_shared<RobotModel>(model_path("four_sliders.urdf"));
  soravel::AccelerationSolver solver(robot);
  CollisionConstraintDefinition def;
  def.min_distance = 0.04;
  def.include_pairs = {{"s1_0", "post_a_0"}, {"s2_0", "s3_0"}};
  solver.configure_collision_constraint(def, {});
  ASSERT_TRUE(solver.has_collision_constraint());
  EXPECT_EQ(solver.get_collision_min_distance(), 0.04);
  ASSERT_EQ(solver.get_active_collision_pairs().size(), 2u);
  EXPECT_EQ(solver.get_active_collision_pairs()[0].geometry_a, "post_a_0");

  struct Case {
    const char* label;
    CollisionConstraintDefinition def;
    CollisionConstraintAccelerationPolicy policy;
    std::string message;
  };
  CollisionConstraintDefinition unknown;
  unknown.include_pairs = {{"s1_0", "ghost"}};
  CollisionConstraintDefinition negative;
  negative.min_distance = -1.0;
  CollisionConstraintAccelerationPolicy slow;
  slow.maximum_approach_rate = 0.0;
  const std::vector<Case> cases = {
      {"unknown pair", unknown, {}, "native collision include pair is not in the collision catalog"},
      {"negative distance", negative, {}, "native collision minimum distance must be finite and nonnegative"},
      {"policy", {}, slow, "native collision acceleration policy contains invalid magnitudes"},
  };
  for (const Case& c : cases) {
    try {
      solver.configure_collision_constraint(c.def, c.policy);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.label;
    }
    EXPECT_EQ(solver.get_collision_min_distance(), 0.04) << c.label;
    EXPECT_EQ(solver.get_active_collision_pairs().size(), 2u) << c.label;
  }
  solver.clear_collision_constraint();
  EXPECT_FALSE(solver.has_collision_constraint());
}

}  // namespace
