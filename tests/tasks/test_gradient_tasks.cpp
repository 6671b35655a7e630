// JointLimitAvoidanceTask, ManipulabilityTask and the joint-limit and manipulability metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "soravel/metrics.hpp"
#include "soravel/tasks.hpp"
#include "tasks/fixtures.hpp"

namespace soravel {
namespace {

// Checks the joint-limit and manipulability metrics, and the two tasks that steer by such
// quantities, against hand-worked numbers and central differences. The metrics are plain functions
// of a configuration or matrix, while a task reads a shared RobotModel, so the helpers move the
// model, update the task and then read the result. Refused setter calls must leave values and the
// revision counter alone, and repeating the current value must not raise that counter. The
// manipulability tests undo the error's normalisation with raw_gradient before comparing it with
// score_derivative, which ends by bringing model and task back to the configuration under test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using test::expect_invalid_argument;

// ---------------------------------------------------------------------------------------------
// Joint-limit metrics
// ---------------------------------------------------------------------------------------------

TEST(JointLimitMetrics, WorkedValues) {
  // The three ranges have midpoints 0, 2 and 2.5 and widths 2, 4 and 1, so a value that depended
  // on absolute position or width would show up here.
  const Eigen::Vector3d lower(-1, 0, 2), upper(1, 4, 3);
  const auto middle = joint_limit_distance(Eigen::Vector3d(0, 2, 2.5), lower, upper, 0.04);
  EXPECT_TRUE(middle.first.isZero(0.0));
  EXPECT_EQ(middle.second, 0.0);
  EXPECT_TRUE(
      joint_limit_distance_gradient(Eigen::Vector3d(0, 2, 2.5), lower, upper, 0.04).isZero(0.0));

  // Joint 0 sits on its lower limit and joint 1 on its upper one. Both give 1 / (0.04 * 2.04),
  // about 12.25, although their ranges are 2 and 4 wide. The epsilon 0.04 keeps the value finite
  // on the limit itself, and the middle joint adds nothing to the sum in second.
  const double at_limit = 1.0 / (0.04 * 2.04);
  const auto limits = joint_limit_distance(Eigen::Vector3d(-1, 4, 2.5), lower, upper, 0.04);
  EXPECT_NEAR(limits.first[0], at_limit, 1e-12);
  EXPECT_NEAR(limits.first[1], at_limit, 1e-12);
  EXPECT_NEAR(limits.second, 2.0 * at_limit, 1e-12);

  // Each entry of below lies under its joint's midpoint and each entry of above lies over it. The
  // gradient's sign therefore points back to the middle: positive below, negative above.
  const Eigen::Vector3d below(-0.5, 1.0, 2.1), above(0.5, 3.0, 2.9);
  const Eigen::VectorXd g_below = joint_limit_distance_gradient(below, lower, upper, 0.04);
  const Eigen::VectorXd g_above = joint_limit_distance_gradient(above, lower, upper, 0.04);
  EXPECT_TRUE((g_below.array() > 0.0).all());
  EXPECT_TRUE((g_above.array() < 0.0).all());
  // The gradient is the negative derivative of the values.
  const double h = 1e-7;
  for (int i = 0; i < 3; ++i) {
    const Eigen::Vector3d step = Eigen::Vector3d::Unit(i) * h;
    // A central difference of the summed value isolates joint i, because the other joints
    // contribute the same amount to both terms. The tolerance grows with the slope, since values
    // get steep near a limit.
    const double fd = (joint_limit_distance(below + step, lower, upper, 0.04).second -
                       joint_limit_distance(below - step, lower, upper, 0.04).second) /
                      (2 * h);
    EXPECT_NEAR(g_below[i], -fd, 1e-5 * std::max(1.0, std::abs(fd)));
  }

  // Degenerate ranges, missing bounds and the "no limit" magnitude give 0.
  const double big = std::numeric_limits<double>::max();
  // One case per joint: a range only 1e-7 wide, an infinite lower bound, a NaN lower bound, and
  // bounds whose difference overflows to infinity. Joint 1 stands at 0.99 under an upper limit of
  // 1 and still gives 0, so this metric needs both bounds, unlike the avoidance task below, which
  // repels from a single one.
  const Eigen::Vector4d lo(0.0, -kInf, kNaN, -big), hi(1e-7, 1.0, 1.0, big);
  const Eigen::Vector4d q(0.0, 0.99, 0.5, 0.0);
  EXPECT_TRUE(joint_limit_distance(q, lo, hi, 0.04).first.isZero(0.0));
  EXPECT_TRUE(joint_limit_distance_gradient(q, lo, hi, 0.04).isZero(0.0));
  // Limit vectors shorter than q count as missing bounds.
  EXPECT_EQ(joint_limit_distance(Eigen::Vector3d(-1, 0, 0), Eigen::Vector2d(-1, -1),
                                 Eigen::Vector2d(1, 1), 0.04)
                .first[2],
            0.0);
}

TEST(ManipulabilityMetrics, WorkedValues) {
  // With no rows, J * J^T is an empty matrix with determinant 1, hence 1. The case further down
  // with rows but no columns gives 0, because nothing can move the three rows.
  EXPECT_EQ(velocity_manipulability(Eigen::MatrixXd(0, 4)), 1.0);
  EXPECT_DOUBLE_EQ(velocity_manipulability(Eigen::MatrixXd::Identity(3, 3)), 1.0);
  EXPECT_DOUBLE_EQ(velocity_manipulability(Eigen::Vector2d(2, 3).asDiagonal().toDenseMatrix()),
                   6.0);
  // Here J * J^T is [[14, 14], [14, 14]], whose determinant is 0. The square root magnifies
  // rounding in that determinant, so the comparison allows 1e-7.
  Eigen::MatrixXd equal_rows(2, 3);
  equal_rows << 1, 2, 3, 1, 2, 3;
  EXPECT_NEAR(velocity_manipulability(equal_rows), 0.0, 1e-7);
  EXPECT_EQ(velocity_manipulability(Eigen::MatrixXd(3, 0)), 0.0);

  // J * J^T is [[1.25, 0.5], [0.5, 5]] with determinant 6, so w is sqrt(6), about 2.449. At
  // mid-range the joint-limit term vanishes and the combined metric is w itself.
  Eigen::MatrixXd J(2, 3);
  J << 1, 0.5, 0, 0, 1, 2;
  const double w = velocity_manipulability(J);
  const Eigen::Vector3d lower(-1, -1, -1), upper(1, 1, 1);
  EXPECT_DOUBLE_EQ(singularity_joint_limit_metric(Eigen::Vector3d::Zero(), J, lower, upper, 0.04),
                   w);
  // Only joint 0 is at a limit, with a distance value s of about 12.25. The divisor is 1 + s * s,
  // about 151, so the metric falls from 2.449 to about 0.016.
  const double s = 1.0 / (0.04 * 2.04);
  EXPECT_NEAR(singularity_joint_limit_metric(Eigen::Vector3d(1, 0, 0), J, lower, upper, 0.04),
              w / (1.0 + s * s), 1e-14);
}

// ---------------------------------------------------------------------------------------------
// JointLimitAvoidanceTask
// ---------------------------------------------------------------------------------------------

class JointLimitTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = test::load_two_arm();  // torso_yaw: velocity 0, configuration 0, limits (-1, 1)
    // The worked values below hold only for these limits, so a changed fixture stops the test here
    // instead of producing puzzling mismatches later.
    ASSERT_EQ(model->get_joint_limits().first[0], -1.0);
    ASSERT_EQ(model->get_joint_limits().second[0], 1.0);
  }
  // Starts from the neutral configuration on each call, so earlier calls leave no trace in the
  // other joints. The model must be moved before the task's update, which reads it. The returned
  // entry is row 0, which belongs to joint 0 in the tests that use this.
  double repulsion_at(JointLimitAvoidanceTask& task, double q0) {
    Eigen::VectorXd q = model->neutral_configuration();
    q[0] = q0;
    model->update_configuration(q);
    task.update(*model);
    return task.getError()[0];
  }
  std::shared_ptr<RobotModel> model;
};

TEST_F(JointLimitTaskTest, WorkedRepulsionValues) {
  JointLimitAvoidanceTask task("limits", model, {0}, 10, 0.01);
  EXPECT_EQ(task.revision, 1u);  // the constructor's list counts
  EXPECT_EQ(task.getActivationMargin(), 0.05);
  struct Case {
    double q, repulsion;
  };
  // With margin 0.05, let x be 1 - distance / 0.05, clamped to [0, 1]; the size is 3x^2 - 2x^3. At
  // 0.99 the distance is 0.01, so x = 0.8 and the size is 1.92 - 1.024 = 0.896, negative because
  // it pushes down from the upper limit. Beyond the limit, at -1.2, it stays at 1.
  const Case cases[] = {{-0.975, 0.5}, {-1.0, 1.0}, {-1.2, 1.0}, {0.0, 0.0}, {0.99, -0.896}};
  for (const Case& c : cases) {
    EXPECT_NEAR(repulsion_at(task, c.q), c.repulsion, 1e-12) << c.q;
    // The row is a unit row only while the joint is repelled. Outside the margin it is zero, so
    // the task asks nothing of that joint.
    EXPECT_EQ(task.getJacobian()(0, 0), c.repulsion != 0.0 ? 1.0 : 0.0) << c.q;
  }
  // Weight as gain: a positive velocity near the lower limit.
  repulsion_at(task, -0.99);
  EXPECT_GT(task.getVelocity()[0], 0.0);

  // Excluding the joint zeroes its row at once, and its repulsion from the next update on.
  task.set_excluded_joint_indices({0});
  EXPECT_TRUE(task.getJacobian().isZero(0.0));
  EXPECT_EQ(repulsion_at(task, -0.99), 0.0);
  task.clear_excluded_joint_indices();
  EXPECT_GT(repulsion_at(task, -0.99), 0.0);
}

TEST_F(JointLimitTaskTest, OneSidedMissingAndUnmappedLimits) {
  auto [lower, upper] = model->get_joint_limits();
  // Removing only the lower limit shows that each side works alone: -5.0 gives no repulsion, while
  // 0.99 still gives the two-sided value.
  lower[0] = -kInf;
  model->set_joint_limits(lower, upper);
  JointLimitAvoidanceTask task("limits", model, {}, 10, 0.01);
  // An empty list means every velocity index and does not count as a change, so the revision stays
  // 0 and the dimension is nv.
  EXPECT_EQ(task.revision, 0u);
  EXPECT_EQ(task.getDimension(), model->model.nv);
  EXPECT_EQ(repulsion_at(task, -5.0), 0.0);
  EXPECT_NEAR(repulsion_at(task, 0.99), -0.896, 1e-12);
  upper[0] = kInf;
  // The existing task must follow limits changed on the model after its construction, without
  // being rebuilt.
  model->set_joint_limits(lower, upper);
  EXPECT_EQ(repulsion_at(task, 0.99), 0.0);

  // The continuous joint (velocity 3) has no single coordinate and is never repelled.
  EXPECT_EQ(task.velocity_to_config_index[3], -1);
  // The continuous joint takes two configuration coordinates for one velocity, so indices after it
  // shift by one: velocity 4 maps to coordinate 5.
  EXPECT_EQ(task.velocity_to_config_index[4], 5);

  // Floating-base root coordinates never repel.
  const auto floating = test::load_arm(true);
  JointLimitAvoidanceTask base("limits", floating, {}, 10, 0.01);
  Eigen::VectorXd q = floating->neutral_configuration();
  q.head<3>() << 1e308, -1e308, 0.0;
  floating->update_configuration(q);
  base.update(*floating);
  EXPECT_TRUE(base.getError().head<6>().isZero(0.0));
}

TEST_F(JointLimitTaskTest, SetterFailuresChangeNothing) {
  JointLimitAvoidanceTask task("limits", model, {0, 2}, 10, 0.01);
  const int nv = model->model.nv;
  expect_invalid_argument(
      [&] {
        task.setControlledJointIndices({1, 1});
      },
      "Controlled joint indices must be unique");
  expect_invalid_argument([&] { task.setControlledJointIndices({nv}); },
                          "Controlled joint index out of bounds");
  expect_invalid_argument([&] { task.setControlledJointIndices({-1}); },
                          "Controlled joint index out of bounds");
  expect_invalid_argument(
      [&] {
        JointLimitAvoidanceTask("t", model, {0, 0}, 10, 0.01);
      },
      "Controlled joint indices must be unique");
  // NaN fails every ordered comparison and infinity passes a plain "> 0", so both are listed
  // beside zero and the negative margin.
  for (double margin : {0.0, -0.1, kNaN, kInf}) {
    expect_invalid_argument([&] { task.setActivationMargin(margin); },
                            "Joint-limit activation margin must be > 0");
  }
  EXPECT_EQ(task.getControlledJointIndices(), (std::vector<int>{0, 2}));
  EXPECT_EQ(task.getActivationMargin(), 0.05);
  EXPECT_EQ(task.revision, 1u);
  // Starting from revision 1, only the first call changes anything. The repeated margin and the
  // identical joint list leave it at 2.
  task.setActivationMargin(0.1);
  task.setActivationMargin(0.1);
  task.setControlledJointIndices({0, 2});
  EXPECT_EQ(task.revision, 2u);
  EXPECT_EQ(task.taskVelocityIndices(), (std::vector<int>{0, 2}));
}

// ---------------------------------------------------------------------------------------------
// ManipulabilityTask
// ---------------------------------------------------------------------------------------------

// The raw gradient s behind the normalised error g = s / sqrt(|s|^2 + 1).
Eigen::VectorXd raw_gradient(const Eigen::VectorXd& g) {
  // From |g|^2 = |s|^2 / (|s|^2 + 1) follows 1 - |g|^2 = 1 / (|s|^2 + 1), so dividing by its root
  // gives s back. For example s = 0.75 becomes g = 0.6, and 0.6 / 0.8 = 0.75. This needs |g| < 1.
  return g / std::sqrt(1.0 - g.squaredNorm());
}

// Leaves both model and task at q, so getError read afterwards belongs to the last configuration
// passed in.
double score_at(ManipulabilityTask& task, RobotModel& model, const Eigen::VectorXd& q) {
  model.update_kinematics(q);
  task.update(model);
  return task.getScore();
}

// Finite differences of the score along each task velocity index.
Eigen::VectorXd score_derivative(ManipulabilityTask& task, RobotModel& model,
                                 const Eigen::VectorXd& q) {
  const std::vector<int> rows = task.taskVelocityIndices();
  Eigen::VectorXd D(static_cast<Eigen::Index>(rows.size()));
  const double h = 1e-6;
  for (std::size_t b = 0; b < rows.size(); ++b) {
    // The step lives in velocity space and is applied with integrate, because with a floating base
    // the configuration has more entries than nv and cannot simply be added to.
    const Eigen::VectorXd step = Eigen::VectorXd::Unit(model.model.nv, rows[b]) * h;
    D[b] = (score_at(task, model, model.integrate(q, step, 1.0)) -
            score_at(task, model, model.integrate(q, -step, 1.0))) /
           (2 * h);
  }
  // The loop ends at a displaced configuration. This call restores q, and callers rely on it when
  // they read getError or getScore next.
  score_at(task, model, q);
  return D;
}

TEST(ManipulabilityTaskTest, GradientMatchesFiniteDifferencesOfTheScore) {
  for (bool floating : {false, true}) {
    const auto model = test::load_arm(floating);
    const Eigen::VectorXd q = test::sample_configuration(*model, 21);
    for (TaskType type :
         {TaskType::FRAME_POSITION, TaskType::FRAME_ORIENTATION, TaskType::FRAME_POSE}) {
      ManipulabilityTask task("m", model, "tool", type, 10, 1.0);
      task.setRegularization(1e-3);
      const Eigen::VectorXd D = score_derivative(task, *model, q);
      const Eigen::VectorXd s = raw_gradient(task.getError());
      EXPECT_LT((s - D).cwiseAbs().maxCoeff(), 1e-5 * std::max(1.0, D.cwiseAbs().maxCoeff()))
          << "floating " << floating << " type " << static_cast<int>(type);
      EXPECT_LT(task.getError().norm(), 1.0);
    }
  }
}

TEST(ManipulabilityTaskTest, ScoreControlledJointsAndExclusions) {
  const auto model = test::load_arm();
  const Eigen::VectorXd q = test::sample_configuration(*model, 22);
  model->update_kinematics(q);
  const Eigen::MatrixXd J_before =
      model->get_frame_jacobian("tool", ReferenceFrame::LOCAL_WORLD_ALIGNED);
  ManipulabilityTask task("m", model, "tool", TaskType::FRAME_POSE, 10, 1.0);
  task.update(*model);
  const Eigen::MatrixXd J = model->get_frame_jacobian("tool", ReferenceFrame::LOCAL);
  // The regularisation enters squared: the default 1e-6 adds 1e-12 to the diagonal.
  const double expected =
      0.5 * std::log((J * J.transpose() + 1e-12 * Eigen::MatrixXd::Identity(6, 6)).determinant());
  EXPECT_NEAR(task.getScore(), expected, 1e-9);
  // The task works in data of its own: the model still answers for its state.
  EXPECT_EQ(model->get_frame_jacobian("tool", ReferenceFrame::LOCAL_WORLD_ALIGNED), J_before);

  // Unlike the avoidance task, this one accepts a repeated index: joint 5 gets two equal rows and
  // stays twice among the metric columns.
  task.setControlledJointIndices({0, 2, 3, 5, 5});
  task.setRegularization(0.1);  // fewer metric columns than rows: keep A well conditioned
  EXPECT_EQ(task.getDimension(), 5);
  EXPECT_EQ(task.getJacobian().row(3), task.getJacobian().row(4));
  task.set_excluded_joint_indices({3});
  EXPECT_TRUE(task.getJacobian().col(3).isZero(0.0));
  EXPECT_EQ(task.metricVelocityIndices(), (std::vector<int>{0, 2, 5, 5}));
  const Eigen::VectorXd D = score_derivative(task, *model, q);
  const Eigen::VectorXd s = raw_gradient(task.getError());
  EXPECT_EQ(s[2], 0.0);  // the excluded row
  for (int b : {0, 1}) EXPECT_NEAR(s[b], D[b], 1e-5 * std::max(1.0, std::abs(D[b])));

  // With no metric columns left the score is defined as 0, not the log of the regularisation
  // alone, which for 0.1 and six rows would be 3 * ln(0.01), about -13.8.
  task.set_excluded_joint_indices({0, 2, 3, 5});
  task.update(*model);
  EXPECT_TRUE(task.getError().isZero(0.0));
  EXPECT_EQ(task.getScore(), 0.0);
  EXPECT_TRUE(task.getJacobian().isZero(0.0));
}

TEST(ManipulabilityTaskTest, SingularConfigurationStaysFinite) {
  const auto model = test::load_arm();
  Eigen::VectorXd q = model->neutral_configuration();  // stretched straight up
  ManipulabilityTask task("m", model, "tool", TaskType::FRAME_POSITION, 10, 1.0);
  score_at(task, *model, q);
  EXPECT_TRUE(std::isfinite(task.getScore()));
  EXPECT_TRUE(task.getError().allFinite());
  EXPECT_LT(task.getError().norm(), 1.0);
  // Close to the singularity the gradient points away from it: a small step raises the score.
  q[1] = 0.02;
  q[3] = 0.03;
  const double before = score_at(task, *model, q);
  // Copied before score_at runs again, since that updates the error. The task has a row for each
  // velocity index here, so its error serves directly as a step, and its norm below 1 keeps the
  // step under 1e-3.
  const Eigen::VectorXd step = task.getError() * 1e-3;
  EXPECT_GT(task.getError().norm(), 0.5);
  EXPECT_GT(score_at(task, *model, model->integrate(q, step, 1.0)), before);
}

TEST(ManipulabilityTaskTest, JointLimitPenalty) {
  const auto model = test::load_arm();
  Eigen::VectorXd q = test::sample_configuration(*model, 23);
  q[1] = 1.85;  // joint2, limits (-1.9, 1.9)
  ManipulabilityTask plain("m", model, "tool", TaskType::FRAME_POSE, 10, 1.0);
  score_at(plain, *model, q);
  const Eigen::VectorXd s0 = raw_gradient(plain.getError());

  ManipulabilityTask penalised("m", model, "tool", TaskType::FRAME_POSE, 10, 1.0);
  penalised.setJointLimitPenalty(0.1, 0.04);
  const auto limits = model->get_joint_limits();
  const Eigen::VectorXd l = joint_limit_distance_gradient(q, limits.first, limits.second, 0.04);
  // The penalised score's slope is the manipulability slope plus penalty times the push away
  // from the limits.
  const Eigen::VectorXd D = score_derivative(penalised, *model, q);
  EXPECT_LT((D - (s0 + 0.1 * l)).cwiseAbs().maxCoeff(),
            1e-4 * std::max(1.0, D.cwiseAbs().maxCoeff()));
  EXPECT_NEAR(
      penalised.getScore(),
      plain.getScore() - 0.1 * joint_limit_distance(q, limits.first, limits.second, 0.04).second,
      1e-12);
  // The task's direction: the ascent component opposing the limit push removed, then the push.
  Eigen::VectorXd expected = s0;
  // A negative u means that climbing manipulability would drive towards a limit. With l = (-2, 0)
  // and s0 = (3, 1), u is -6 and the projection leaves (0, 1); the push then gives (-0.2, 1). In
  // that case the direction differs from the score's slope D checked above.
  const double u = l.dot(s0);
  if (u < 0.0) expected -= (u / l.squaredNorm()) * l;
  expected += 0.1 * l;
  EXPECT_TRUE(raw_gradient(penalised.getError()).isApprox(expected, 1e-8));
}

TEST(ManipulabilityTaskTest, FailureTableAndCounters) {
  const auto model = test::load_arm();
  const int nv = model->model.nv;
  ManipulabilityTask task("m", model, "tool", TaskType::FRAME_POSE, 10, 1.0);
  EXPECT_EQ(task.getRegularization(), 1e-6);
  EXPECT_EQ(task.getJointLimitPenalty(), 0.0);
  EXPECT_EQ(task.getJointLimitEpsilon(), 0.04);
  EXPECT_EQ(task.getScore(), 0.0);
  struct Failure {
    std::function<void()> call;
    std::string message;
  };
  // The second entry pairs an unknown frame with a wrong type and expects the type message, so the
  // type is checked before the frame is looked up.
  const Failure failures[] = {
      {[&] { ManipulabilityTask("m", model, "tool", TaskType::COM, 10, 1.0); },
       "Invalid frame task type for ManipulabilityTask"},
      {[&] { ManipulabilityTask("m", model, "nope", TaskType::POSTURE, 10, 1.0); },
       "Invalid frame task type for ManipulabilityTask"},
      {[&] { ManipulabilityTask("m", model, "nope", TaskType::FRAME_POSE, 10, 1.0); },
       "Frame 'nope' not found in robot model"},
      {[&] { task.setRegularization(0.0); }, "Manipulability regularization must be > 0"},
      {[&] { task.setRegularization(kNaN); }, "Manipulability regularization must be > 0"},
      {[&] { task.setRegularization(kInf); }, "Manipulability regularization must be > 0"},
      {[&] { task.setJointLimitPenalty(-1.0, 0.04); },
       "Joint-limit penalty must be finite and >= 0"},
      {[&] { task.setJointLimitPenalty(kNaN, 0.04); },
       "Joint-limit penalty must be finite and >= 0"},
      {[&] { task.setJointLimitPenalty(0.1, 0.0); }, "Joint-limit epsilon must be finite and > 0"},
      {[&] { task.setJointLimitPenalty(0.1, kInf); }, "Joint-limit epsilon must be finite and > 0"},
      {[&] {
         task.setControlledJointIndices({0, nv});
       },
       "Controlled joint index out of bounds"},
  };
  for (const Failure& f : failures) expect_invalid_argument(f.call, f.message);
  EXPECT_EQ(task.revision, 0u);
  EXPECT_EQ(task.getJointLimitPenalty(), 0.0);
  // Each setter is called twice with the same arguments, and only the first call of each pair
  // counts, giving 3.
  task.setJointLimitPenalty(0.1, 0.05);
  task.setJointLimitPenalty(0.1, 0.05);
  task.setRegularization(1e-4);
  task.setRegularization(1e-4);
  task.setControlledJointIndices({1});
  task.setControlledJointIndices({1});
  EXPECT_EQ(task.revision, 3u);
}

}  // namespace
}  // namespace soravel
