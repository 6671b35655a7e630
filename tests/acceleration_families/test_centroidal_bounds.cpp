// Centroidal momentum-rate bound rows: validation table and the momentum rate they bound.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_set>

#include "acceleration/acceleration_test_support.hpp"
#include "acceleration/centroidal_bounds.hpp"

namespace soravel {
namespace {

// Checks how centroidal momentum-rate entries become acceleration rows, first by the entries that
// must be refused and then by the numbers in the rows. The helper builds a six-axis entry bounded
// by -5 and 5, and each test spoils or narrows copies of it. Both tests update the arm's
// kinematics before preparing, because the rows depend on that state.
CentroidalMomentumRateBounds bounds(const std::string& id) {
  CentroidalMomentumRateBounds b;
  b.source_id = id;
  b.lower_bounds = Eigen::VectorXd::Constant(6, -5.0);
  b.upper_bounds = Eigen::VectorXd::Constant(6, 5.0);
  return b;
}

TEST(CentroidalBounds, ValidationTable) {
  const auto arm = test::acceleration_arm();
  arm->update_kinematics(Eigen::VectorXd::Zero(arm->nq()), Eigen::VectorXd::Zero(arm->nv()));
  struct Case {
    CentroidalMomentumRateBounds entry;
    int status;
    std::string message;
  };
  CentroidalMomentumRateBounds no_side = bounds("torso");
  // Axis 2 is both the only selected axis and the only one with its two sides off, so the message
  // must name it.
  no_side.axis_mask = {false, false, true, false, false, false};
  no_side.lower_bound_active = {true, true, false, true, true, true};
  no_side.upper_bound_active = {true, true, false, true, true, true};
  CentroidalMomentumRateBounds infinite = bounds("torso");
  infinite.upper_bounds[1] = std::numeric_limits<double>::infinity();
  // The infinite value sits on a side that is switched off, yet the entry is still refused:
  // finiteness does not depend on the active flags.
  infinite.upper_bound_active = {true, false, true, true, true, true};
  CentroidalMomentumRateBounds short_bounds = bounds("torso");
  short_bounds.lower_bounds.resize(5);
  CentroidalMomentumRateBounds empty_mask = bounds("torso");
  empty_mask.axis_mask = std::vector<bool>(6, false);
  CentroidalMomentumRateBounds crossed = bounds("torso");
  crossed.lower_bounds[4] = 6.0;
  const Case cases[] = {
      {bounds(""), 1, "centroidal momentum-rate bounds source_id must not be empty"},
      {bounds("seen"), 1, "duplicate acceleration constraint source_id 'seen'"},
      {no_side, 1, "centroidal momentum-rate bounds 'torso' axis 2 has no active bound side"},
      {infinite, 6, "centroidal momentum-rate bounds 'torso' must contain only finite bounds"},
      {short_bounds, 5, "centroidal momentum-rate bounds 'torso' bounds must have size 6"},
      {empty_mask, 1, "centroidal momentum-rate bounds 'torso' must select at least one axis"},
      {crossed, 1, "centroidal momentum-rate bounds 'torso' lower bound exceeds upper bound"},
  };
  for (const Case& c : cases) {
    // Built anew for each case because several reuse "torso"; an id left from an earlier case
    // could be reported as a duplicate.
    soravel::detail::SourceIdRegistry ids = {"seen"};
    const auto p = detail::prepare_centroidal_momentum_rate_bounds(*arm, {c.entry}, ids);
    EXPECT_EQ(p.status, c.status) << c.message;
    EXPECT_EQ(p.message, c.message);
  }
}

TEST(CentroidalBounds, RowsAreTheMomentumRateAtMotion) {
  const auto arm = test::acceleration_arm();
  const Eigen::VectorXd q = Eigen::VectorXd::LinSpaced(arm->nq(), 0.4, -0.3);
  const Eigen::VectorXd dq = Eigen::VectorXd::LinSpaced(arm->nv(), 0.8, -0.6);
  arm->update_kinematics(q, dq);
  CentroidalMomentumRateBounds one = bounds("vertical");
  one.axis_mask = {false, false, true, false, false, false};
  CentroidalMomentumRateBounds lower_only = bounds("all");
  // Axes 1, 3 and 5 lose their lower side but keep the upper one, so all six still give rows: 1 +
  // 6 = 7 below.
  lower_only.lower_bound_active = {true, false, true, false, true, false};
  soravel::detail::SourceIdRegistry ids;
  const auto p = detail::prepare_centroidal_momentum_rate_bounds(*arm, {one, lower_only}, ids);
  ASSERT_EQ(p.status, 0) << p.message;
  EXPECT_EQ(p.row_count, 7);
  const Eigen::MatrixXd ag = arm->get_centroidal_momentum_matrix();
  EXPECT_EQ(p.rows[0].coefficient_matrix, ag.row(2));
  EXPECT_EQ(p.rows[1].lower_bound_active, lower_only.lower_bound_active);
  EXPECT_TRUE(p.rows[1].upper_bound_active.empty());

  const Eigen::VectorXd ddq = Eigen::VectorXd::LinSpaced(arm->nv(), -0.5, 0.9);
  // The velocity passed is the exact time derivative of the position, so the slope at t = 0
  // includes both the ddq term and the velocity-dependent bias.
  const auto momentum = [&](double t) {
    return arm->compute_centroidal_momentum(q + t * dq + 0.5 * t * t * ddq, dq + t * ddq);
  };
  const double h = 1e-5;
  const Eigen::VectorXd rate = (momentum(h) - momentum(-h)) / (2 * h);
  const AffineAccelerationConstraint& all = p.rows[1];
  const Eigen::VectorXd rows = all.coefficient_matrix * ddq + all.affine_bias;
  // Keeps the comparison meaningful: a norm above 1e-3 over six entries means one exceeds 4e-4, so
  // dropping the bias would break the 1e-6 tolerance.
  ASSERT_GT(all.affine_bias.norm(), 1e-3);
  EXPECT_LE((rows - rate).cwiseAbs().maxCoeff(), 1e-6) << (rows - rate).transpose();
}

}  // namespace
}  // namespace soravel
