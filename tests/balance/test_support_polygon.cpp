// Support polygon geometry: hull, margin, half-planes, the failures in their order, containment
// and the support-frame rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "balance/balance_test_support.hpp"
#include "detail/constraints/support_polygon.hpp"
#include "support/eigen_literals.hpp"

namespace soravel::test {
namespace {

using detail::prepare_support_polygon_geometry;
using detail::SupportPolygonGeometry;

// Checks how a list of points becomes the half-planes n . p <= b of a support polygon. The two
// helpers below fill a definition and run the preparation with a success check, while the failure
// cases call the preparation directly to see its status, message and emptied geometry. Many
// expected values come from a unit square, where offsets and inradius can be read off. The last
// tests cover the containment tolerance, the hull functions and the question of which frames may
// carry a polygon.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ComSupportPolygonConstraintDefinition definition(const Eigen::MatrixXd& polygon,
                                                 double margin = 0.0,
                                                 double proximity_fraction = 0.0) {
  ComSupportPolygonConstraintDefinition d;
  d.support_polygon = polygon;
  d.margin = margin;
  d.proximity_fraction = proximity_fraction;
  return d;
}

// For polygons that are expected to be valid. A failure is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value.
SupportPolygonGeometry prepared(const Eigen::MatrixXd& polygon, double margin = 0.0,
                                double proximity_fraction = 0.0) {
  const auto r = prepare_support_polygon_geometry(definition(polygon, margin, proximity_fraction),
                                                  "test", "id");
  EXPECT_EQ(r.status, 0) << r.message;
  return r.geometry;
}

// The hull comes out counter-clockwise from (0, 0) although the input runs clockwise. Row i
// belongs to the edge from vertex i to the next: the first runs along (1, 0), so its outward
// normal is (0, -1) and its offset 0. The repeated corner and the centre must not add an edge.
TEST(SupportPolygonGeometry, UnitSquareFromClockwiseVerticesWithRepeatAndInteriorPoint) {
  const Eigen::MatrixXd polygon =
      mat(6, 2, {0, 1, 1, 1, 1, 0, 1, 0, 0.5, 0.5, 0, 0});  // clockwise, (1,0) twice, centre
  const SupportPolygonGeometry g = prepared(polygon);
  ASSERT_EQ(g.vertices.size(), 4u);
  const std::vector<Eigen::Vector2d> corners{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(g.vertices[i], corners[i]) << i;
  EXPECT_TRUE(g.normals.isApprox(mat(4, 2, {0, -1, 1, 0, 0, 1, -1, 0}))) << g.normals;
  EXPECT_LT((g.offsets - vec({0, 1, 1, 0})).norm(), 1e-15) << g.offsets.transpose();
  EXPECT_NEAR(g.characteristic_size, std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(g.inradius, 0.5, 1e-15);
  // A proximity fraction of 0 gives an infinite threshold, so no edge counts as too far away.
  EXPECT_EQ(g.proximity_threshold, std::numeric_limits<double>::infinity());
}

// Points may come with a third column. It has no effect on the half-planes, yet a NaN in it still
// fails the whole definition.
TEST(SupportPolygonGeometry, ExtraColumnsAreIgnoredExceptForFiniteness) {
  const Eigen::MatrixXd flat = mat(4, 2, {0, 0, 2, 0, 2, 1, 0, 1});
  Eigen::MatrixXd with_z(4, 3);
  with_z << flat, vec({0.3, -0.2, 7.0, 0.0});
  const SupportPolygonGeometry a = prepared(flat);
  const SupportPolygonGeometry b = prepared(with_z);
  EXPECT_EQ(a.normals, b.normals);
  EXPECT_EQ(a.offsets, b.offsets);
  EXPECT_EQ(a.inradius, b.inradius);
  with_z(2, 2) = kNaN;
  const auto r = prepare_support_polygon_geometry(definition(with_z), "test", "id");
  EXPECT_EQ(r.status, static_cast<int>(SolverStatus::NON_FINITE_INPUT));
}

TEST(SupportPolygonGeometry, MarginAndProximityThreshold) {
  const Eigen::MatrixXd square = mat(4, 2, {0, 0, 1, 0, 1, 1, 0, 1});
  EXPECT_EQ(prepared(square, 0.0).offsets, prepared(square).offsets);
  // Each corner moves sqrt(2)/4 toward the centre: the square [0.25, 0.75]^2.
  const SupportPolygonGeometry half = prepared(square, 0.5, 0.5);
  ASSERT_EQ(half.vertices.size(), 4u);
  EXPECT_TRUE(half.vertices[0].isApprox(Eigen::Vector2d(0.25, 0.25)));
  EXPECT_TRUE(half.vertices[2].isApprox(Eigen::Vector2d(0.75, 0.75)));
  // The edge y >= 0.25 is stored as -y <= -0.25, so an offset can be negative.
  EXPECT_NEAR(half.offsets[0], -0.25, 1e-15);
  EXPECT_NEAR(half.offsets[1], 0.75, 1e-15);
  EXPECT_NEAR(half.characteristic_size, std::sqrt(0.5), 1e-15);  // before the margin
  EXPECT_NEAR(half.inradius, 0.25, 1e-15);
  // The threshold is the fraction times the inradius after the margin: 0.5 * 0.25 = 0.125, against
  // 0.5 * 0.5 = 0.25 without a margin.
  EXPECT_NEAR(half.proximity_threshold, 0.125, 1e-15);
  EXPECT_NEAR(prepared(square, 0.0, 0.5).proximity_threshold, 0.25, 1e-15);
}

TEST(SupportPolygonGeometry, FailuresInTableOrderWithTheirPrefix) {
  const Eigen::MatrixXd square = mat(4, 2, {0, 0, 1, 0, 1, 1, 0, 1});
  struct Case {
    const char* name;
    ComSupportPolygonConstraintDefinition d;
    SolverStatus status;
    const char* text;
  };
  // Cases with two faults fix the order of the checks: shape, finite values, ranges, hull, then
  // collapse by the margin. A margin of 1 is within its range but draws the corners into the
  // centre, so it fails at the last step, after a collinear hull would have been reported.
  const std::vector<Case> cases{
      {"two vertices", definition(mat(2, 2, {0, 0, 1, 0})), SolverStatus::INVALID_INPUT,
       "support_polygon must have at least 3 rows and 2 columns"},
      {"one column", definition(Eigen::MatrixXd::Zero(4, 1)), SolverStatus::INVALID_INPUT,
       "support_polygon must have at least 3 rows and 2 columns"},
      {"two vertices and a NaN margin", definition(mat(2, 2, {0, 0, 1, 0}), kNaN),
       SolverStatus::INVALID_INPUT, "support_polygon must have at least 3 rows and 2 columns"},
      {"NaN vertex", definition(mat(3, 2, {0, 0, kNaN, 0, 0, 1})), SolverStatus::NON_FINITE_INPUT,
       "geometry definition must contain only finite values"},
      {"infinite margin", definition(square, std::numeric_limits<double>::infinity()),
       SolverStatus::NON_FINITE_INPUT, "geometry definition must contain only finite values"},
      {"NaN fraction with a bad margin", definition(square, 2.0, kNaN),
       SolverStatus::NON_FINITE_INPUT, "geometry definition must contain only finite values"},
      {"margin above 1", definition(square, 1.5), SolverStatus::INVALID_INPUT,
       "margin must be in [0, 1] and proximity_fraction must be non-negative"},
      {"negative margin", definition(square, -0.1), SolverStatus::INVALID_INPUT,
       "margin must be in [0, 1] and proximity_fraction must be non-negative"},
      {"negative fraction", definition(square, 0.0, -0.5), SolverStatus::INVALID_INPUT,
       "margin must be in [0, 1] and proximity_fraction must be non-negative"},
      {"collinear", definition(mat(3, 2, {0, 0, 1, 1, 2, 2})), SolverStatus::INVALID_INPUT,
       "convex hull is degenerate or collinear"},
      {"one point repeated", definition(mat(3, 2, {1, 1, 1, 1, 1, 1})), SolverStatus::INVALID_INPUT,
       "convex hull is degenerate or collinear"},
      {"collinear with a bad margin", definition(mat(3, 2, {0, 0, 1, 0, 2, 0}), 1.0),
       SolverStatus::INVALID_INPUT, "convex hull is degenerate or collinear"},
      {"margin 1 on a square", definition(square, 1.0), SolverStatus::INVALID_INPUT,
       "margin collapses the support polygon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = prepare_support_polygon_geometry(c.d, "CoM support-polygon constraint", "left");
    EXPECT_EQ(r.status, static_cast<int>(c.status));
    EXPECT_EQ(r.message, std::string("CoM support-polygon constraint 'left' ") + c.text);
    // A failure leaves no half-made geometry behind. The threshold is 0 here, not the infinity
    // that a fraction of 0 gives on success.
    EXPECT_TRUE(r.geometry.vertices.empty());
    EXPECT_EQ(r.geometry.normals.size(), 0);
    EXPECT_EQ(r.geometry.offsets.size(), 0);
    EXPECT_EQ(r.geometry.inradius, 0.0);
    EXPECT_EQ(r.geometry.proximity_threshold, 0.0);
  }
}

TEST(SupportPolygonGeometry, ContainmentTolerance) {
  const SupportPolygonGeometry g = prepared(mat(4, 2, {0, 0, 1, 0, 1, 1, 0, 1}));
  struct Case {
    Eigen::Vector2d p;
    bool inside;
  };
  // The tolerance lies between 5e-9 and 2e-8, so a point on an edge or corner stays inside despite
  // rounding. NaN must count as outside, although any comparison with it is false.
  const std::vector<Case> cases{{{0.5, 0.5}, true},         {{1.0 + 5e-9, 0.5}, true},
                                {{1.0 + 2e-8, 0.5}, false}, {{0.5, -5e-9}, true},
                                {{0.5, -2e-8}, false},      {{kNaN, 0.5}, false},
                                {{1.0, 1.0}, true},         {{-3.0, 0.5}, false}};
  for (const Case& c : cases) EXPECT_EQ(g.contains(c.p), c.inside) << c.p.transpose();
  // With no half-planes nothing can be violated, so the empty geometry needs a refusal of its own.
  EXPECT_FALSE(SupportPolygonGeometry().contains({0.0, 0.0}));
}

TEST(SupportPolygonGeometry, HullHelpers) {
  EXPECT_TRUE(detail::is_same_2d_point({1, 1}, {1 + 1e-13, 1}).first);
  const auto apart = detail::is_same_2d_point({0, 0}, {3e-12, 4e-12});
  EXPECT_FALSE(apart.first);
  EXPECT_NEAR(apart.second, 5e-12, 1e-24);
  // Points near an edge in the cross-product sense are dropped, as are the collinear ones.
  const auto hull = detail::compute_convex_hull_2d(
      {{0, 0}, {0.5, 1e-13}, {1, 0}, {1, 1}, {0.5, 1.0}, {0, 1}, {0, 0}});
  ASSERT_EQ(hull.size(), 4u);
  EXPECT_EQ(hull[1], Eigen::Vector2d(1, 0));
  // Two points come back as two: the helper does not judge the hull, and refusing a flat one is
  // left to the preparation.
  EXPECT_EQ(detail::compute_convex_hull_2d({{2, 0}, {1, 0}}).size(), 2u);
  EXPECT_EQ(detail::format_name_suffix("label", "id"), "label 'id'");
}

// "world" is accepted even where the model has no frame of that name, while an empty or unknown
// name is not. The biped's "ground" is fixed with a fixed base but not once the base floats, so
// the answer depends on the model as well as the name.
TEST(SupportPolygonGeometry, StructurallyFixedSupportFrames) {
  const auto free_biped = std::make_shared<RobotModel>(kBiped, true);
  const auto fixed_biped = std::make_shared<RobotModel>(kBiped, false);
  const auto sliders = std::make_shared<RobotModel>(kPointMass);
  ASSERT_FALSE(sliders->has_frame("world"));
  struct Case {
    const RobotModel* model;
    const char* frame;
    bool fixed;
  };
  const std::vector<Case> cases{
      {sliders.get(), "world", true},       {sliders.get(), "stand", true},
      {sliders.get(), "turned", true},      {sliders.get(), "carriage", false},
      {sliders.get(), "body", false},       {sliders.get(), "", false},
      {sliders.get(), "nope", false},       {fixed_biped.get(), "ground", true},
      {fixed_biped.get(), "pelvis", true},  {fixed_biped.get(), "torso", false},
      {fixed_biped.get(), "l_sole", false}, {free_biped.get(), "ground", false},
      {free_biped.get(), "world", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::is_structurally_fixed_support_frame(*c.model, c.frame), c.fixed) << c.frame;
}

}  // namespace
}  // namespace soravel::test
