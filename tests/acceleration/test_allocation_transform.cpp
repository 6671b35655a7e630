// The allocation transform qdd = a0 + S y: preparation, the identities of its operations and
// the refusals of each.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "acceleration/allocation_transform.hpp"

using soravel::detail::prepare_acceleration_allocation_transform;
using soravel::detail::PreparedAccelerationAllocationTransform;

namespace {

// Draws the entries in index order from the caller's generator and advances it, so adding or
// reordering calls changes the later draws of a test with a fixed seed.
Eigen::VectorXd random_vector(std::mt19937& rng, Eigen::Index n, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  Eigen::VectorXd x(n);
  for (Eigen::Index i = 0; i < n; ++i) x(i) = u(rng);
  return x;
}

}  // namespace

// The scale of entry i is sqrt(g / metric(i)) with g the geometric mean of the metric, so a common
// factor in the metric cancels out.
TEST(AllocationTransform, PreparationScalesByTheCentredMetric) {
  const auto equal = prepare_acceleration_allocation_transform(Eigen::Vector3d::Constant(4.0),
                                                               Eigen::Vector3d(1, 2, 3), 3);
  ASSERT_EQ(equal.status, 0) << equal.message;
  // Here g = 4 and each scale is sqrt(4 / 4) = 1. The comparison is exact, so rounding left over
  // from a logarithm or root would fail it.
  EXPECT_EQ(equal.scale, Eigen::Vector3d::Ones());  // exactly
  EXPECT_EQ(equal.inverse_scale, Eigen::Vector3d::Ones());

  const auto two = prepare_acceleration_allocation_transform(Eigen::Vector2d(1.0, 4.0),
                                                             Eigen::Vector2d::Zero(), 2);
  ASSERT_TRUE(two.is_valid());
  // For the metric (1, 4), g = sqrt(1 * 4) = 2, which gives sqrt(2 / 1) and sqrt(2 / 4). The
  // larger metric entry gets the smaller scale.
  EXPECT_NEAR(two.scale(0), std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(two.scale(1), 1.0 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(two.inverse_scale(1), std::sqrt(2.0), 1e-15);

  // The geometric mean is 1 although the entries lie 400 decades apart. The scales are about 1e100
  // and 1e-100, which still counts as a valid transform.
  const auto wide = prepare_acceleration_allocation_transform(Eigen::Vector2d(1e-200, 1e200),
                                                              Eigen::Vector2d::Zero(), 2);
  EXPECT_EQ(wide.status, 0) << wide.message;
  EXPECT_TRUE(wide.is_valid());

  struct Case {
    Eigen::VectorXd metric;
    Eigen::VectorXd reference;
    long nv;
    int status;
    std::string message;
  };
  const std::string ill = "acceleration allocation metric is too ill-conditioned for the diagonal transform";
  // The first metric would give scales of about 1e150 and 1e-150, which are finite doubles, yet
  // its spread is refused. The NaN entry expects status 6 and not 1, so finiteness has to be
  // decided before positivity, a test that NaN fails as well. Empty vectors match nv = 0 in size
  // and are refused all the same.
  const std::vector<Case> refusals = {
      {Eigen::Vector2d(1e-300, 1e300), Eigen::Vector2d::Zero(), 2, 1, ill},
      {Eigen::Vector2d(1.0, 0.0), Eigen::Vector2d::Zero(), 2, 1,
       "acceleration allocation metric diagonal must be positive"},
      {Eigen::Vector2d(1.0, -2.0), Eigen::Vector2d::Zero(), 2, 1,
       "acceleration allocation metric diagonal must be positive"},
      {Eigen::Vector2d(1.0, NAN), Eigen::Vector2d::Zero(), 2, 6,
       "acceleration allocation metric and reference must be finite"},
      {Eigen::Vector2d(1.0, 1.0), Eigen::VectorXd::Zero(1), 2, 3,
       "acceleration allocation metric and reference must have size nv"},
      {Eigen::VectorXd(), Eigen::VectorXd(), 0, 3,
       "acceleration allocation metric and reference must have size nv"},
  };
  for (const Case& c : refusals) {
    const auto t = prepare_acceleration_allocation_transform(c.metric, c.reference, c.nv);
    EXPECT_EQ(t.status, c.status) << c.message;
    EXPECT_EQ(t.message, c.message);
    EXPECT_FALSE(t.is_valid());
    // The sizes are not negative, so a sum of 0 proves that all four vectors are empty and a
    // refused transform carries no partial data.
    EXPECT_EQ(t.scale.size() + t.inverse_scale.size() + t.metric_diagonal.size() +
                  t.reference_acceleration.size(),
              0);
    // Every operation repeats the preparation's refusal.
    const auto m = t.transform_objective_matrix(Eigen::MatrixXd::Ones(1, 2));
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.message, c.message);
    EXPECT_EQ(m.matrix.size(), 0);
  }
  PreparedAccelerationAllocationTransform blank;
  // Just the status is set here, with no message to repeat, so the operation has to supply a text
  // of its own.
  blank.status = 2;
  EXPECT_EQ(blank.reconstruct_physical_acceleration(Eigen::VectorXd()).message,
            "acceleration allocation transform is not prepared");
  PreparedAccelerationAllocationTransform hand_made;  // status 0 but no vectors
  // Status 0 alone must not be enough to run an operation, otherwise this call would report
  // success for an empty result.
  const auto r = hand_made.reconstruct_physical_acceleration(Eigen::VectorXd());
  EXPECT_NE(r.status, 0);
}

// Checks the identities on random problems with a fixed seed. The sizes run through n = 1..9 and k
// = 1..5 with coprime periods, so 200 trials cover all 45 pairs; trial 10, for example, has n = 2
// and k = 1.
TEST(AllocationTransform, RowsAndObjectivesMeanTheSameInBothCoordinates) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    const Eigen::Index n = 1 + trial % 9;
    const Eigen::Index k = 1 + trial % 5;
    // The exponential of a value in [-6, 6] keeps the metric positive, from about 0.0025 to 403,
    // so preparation may not refuse it.
    const Eigen::VectorXd metric = random_vector(rng, n, -6.0, 6.0).array().exp().matrix();
    const Eigen::VectorXd a0 = random_vector(rng, n, -3.0, 3.0);
    const auto t = prepare_acceleration_allocation_transform(metric, a0, n);
    ASSERT_TRUE(t.is_valid());
    EXPECT_NEAR(t.scale.array().log().sum(), 0.0, 1e-12);  // geometric mean 1

    // Storing the expression in a MatrixXd evaluates it once. Kept as an expression with auto, J
    // would draw new random numbers each time it is read.
    const Eigen::MatrixXd J = Eigen::MatrixXd::NullaryExpr(
        k, n, [&]() { return std::uniform_real_distribution<double>(-2.0, 2.0)(rng); });
    const Eigen::VectorXd bias = random_vector(rng, k, -1.0, 1.0);
    const Eigen::VectorXd y = random_vector(rng, n, -2.0, 2.0);
    const auto JS = t.transform_objective_matrix(J);
    // The bias needs the original J and not J S, because its shift is J a0 in physical
    // coordinates.
    const auto shifted = t.transform_objective_bias(J, bias);
    const auto qdd = t.reconstruct_physical_acceleration(y);
    ASSERT_EQ(JS.status + shifted.status + qdd.status, 0);
    // (J S) y + (bias + J a0) = J qdd + bias
    const Eigen::VectorXd lhs = JS.matrix * y + shifted.values;
    const Eigen::VectorXd rhs = J * qdd.values + bias;
    // The error is measured relative to the largest entry of the right side, but at least to 1, so
    // values near zero do not inflate it.
    EXPECT_LT((lhs - rhs).cwiseAbs().maxCoeff() / std::max(1.0, rhs.cwiseAbs().maxCoeff()), 1e-12);

    // A hard row holds at qdd exactly when its transform holds at y.
    const Eigen::VectorXd lower = J * qdd.values - Eigen::VectorXd::Constant(k, 0.5);
    // Both bounds lie 0.5 away from J qdd. Since J S y = J qdd - J a0, the transformed bounds must
    // move by the same J a0, and both slacks stay 0.5 up to rounding.
    const Eigen::VectorXd upper = J * qdd.values + Eigen::VectorXd::Constant(k, 0.5);
    const auto rows = t.transform_backend_hard_rows(J, lower, upper);
    ASSERT_EQ(rows.status, 0);
    const Eigen::VectorXd value = rows.matrix * y;
    EXPECT_TRUE(((value - rows.lower).array() > 0.5 - 1e-9).all());
    EXPECT_TRUE(((rows.upper - value).array() > 0.5 - 1e-9).all());

    // Undoes the reconstruction: qdd - a0 = S y, so the inverse scale gives y back. The caller
    // subtracts a0 itself.
    const auto back = t.inverse_scale_physical_residual(qdd.values - a0);
    ASSERT_EQ(back.status, 0);
    EXPECT_LT((back.values - y).cwiseAbs().maxCoeff(), 1e-12 * std::max(1.0, y.cwiseAbs().maxCoeff()));
  }
  const auto t = prepare_acceleration_allocation_transform(Eigen::Vector2d(1.0, 2.0),
                                                           Eigen::Vector2d(0.5, -0.5), 2);
  EXPECT_EQ(t.reconstruct_physical_acceleration(Eigen::Vector2d::Zero()).values,
            Eigen::Vector2d(0.5, -0.5));
  // A problem without hard rows is valid input. The result keeps its two columns, so its shape
  // still agrees with nv.
  const auto none = t.transform_backend_hard_rows(Eigen::MatrixXd(0, 2), Eigen::VectorXd(),
                                                  Eigen::VectorXd());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.matrix.rows(), 0);
  EXPECT_EQ(none.matrix.cols(), 2);
}

TEST(AllocationTransform, OperationsRefuseWhatDoesNotFit) {
  const auto t = prepare_acceleration_allocation_transform(Eigen::Vector2d(1.0, 2.0),
                                                           Eigen::Vector2d::Zero(), 2);
  EXPECT_EQ(t.transform_objective_matrix(Eigen::MatrixXd::Ones(1, 3)).message,
            "acceleration allocation objective matrix must have nv columns");
  EXPECT_EQ(t.transform_objective_matrix(Eigen::MatrixXd::Constant(1, 2, NAN)).status, 6);
  // The input is finite but the product is not. With the metric (1, 2) the first scale is 2^(1/4),
  // about 1.19, and 1.7e308 * 1.19 exceeds the largest double, about 1.8e308. The result therefore
  // has to be checked as well as the input.
  EXPECT_EQ(t.transform_objective_matrix(Eigen::MatrixXd::Constant(1, 2, 1.7e308)).message,
            "acceleration allocation objective matrix transform is not finite");
  EXPECT_EQ(t.transform_objective_bias(Eigen::MatrixXd::Ones(2, 2), Eigen::VectorXd::Ones(1)).message,
            "acceleration allocation objective bias dimensions are inconsistent");
  // An infinite bound is refused even on one side, so a row that is open there has to carry a
  // large finite number instead.
  EXPECT_EQ(t.transform_backend_hard_rows(Eigen::MatrixXd::Ones(1, 2), Eigen::VectorXd::Zero(1),
                                          Eigen::VectorXd::Constant(1, INFINITY))
                .message,
            "acceleration allocation hard-row inputs must be finite");
  EXPECT_EQ(t.reconstruct_physical_acceleration(Eigen::VectorXd::Ones(3)).status, 3);
  EXPECT_EQ(t.reconstruct_physical_acceleration(Eigen::Vector2d(NAN, 0.0)).message,
            "acceleration allocation solver variable must be finite");
  EXPECT_EQ(t.inverse_scale_physical_residual(Eigen::VectorXd::Ones(1)).message,
            "acceleration allocation physical residual must have size nv");
}
