// COMTask and CentroidalMomentumTask.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <stdexcept>

#include "soravel/tasks.hpp"
#include "tasks/fixtures.hpp"

namespace soravel {
namespace {

// Loads new models on every call, so state changed by one test does not reach another. Fixed and
// floating bases are both present, which checks the Jacobians with and without base columns.
std::vector<std::shared_ptr<RobotModel>> robots() {
  std::vector<std::shared_ptr<RobotModel>> all = {test::load_arm(false), test::load_arm(true),
                                                  test::load_two_arm(false)};
  all.push_back(test::load_anymal());
  return all;
}

TEST(COMTaskTest, ErrorAndJacobianAgreeWithFiniteDifferences) {
  unsigned seed = 1;
  for (const auto& model : robots()) {
    const Eigen::VectorXd q = test::sample_configuration(*model, ++seed);
    COMTask task("com", model, 0, 1.0);
    test::set_state(task, *model, q);
    // The error is target minus current, so with the zero target it is the negated centre of mass.
    EXPECT_TRUE(task.getError().isApprox(-model->get_com_position()));  // target at the origin
    task.setTargetPosition(Eigen::Vector3d(0.1, 0.2, 0.3));
    // The target is constant and drops out of the difference, which leaves d(error)/dq = -J. The
    // bound of 1e-6 leaves room for the truncation and rounding of central differences.
    EXPECT_LT(
        test::max_abs_difference(test::error_derivative(task, *model, q), -task.getJacobian()),
        1e-6);
  }
}

TEST(COMTaskTest, MasksAndTargetCounter) {
  const auto model = test::load_arm();
  model->update_kinematics(test::sample_configuration(*model, 3));
  COMTask task("com", model, 0, 1.0);
  task.update(*model);
  const Eigen::VectorXd error = task.getError();
  const Eigen::MatrixXd Jcom = model->get_com_jacobian();
  // A zero in the mask clears both the error entry and the Jacobian row, but the row stays in
  // place, so the task keeps three rows.
  task.setPositionMask(Eigen::Vector3d(0, 0, 1));
  EXPECT_TRUE(task.getError().head<2>().isZero(0.0));
  EXPECT_TRUE(task.getJacobian().topRows(2).isZero(0.0));
  EXPECT_EQ(task.getJacobian().row(2), Jcom.row(2));
  // A mask entry other than zero scales the error alone. With 2 on z the error doubles, while the
  // Jacobian equals the unmasked one and the reference row scale stays at 1.
  task.setPositionMask(Eigen::Vector3d(1, 1, 2));
  EXPECT_DOUBLE_EQ(task.getError()[2], 2.0 * error[2]);
  EXPECT_EQ(task.getJacobian(), Jcom);
  EXPECT_EQ(task.referenceRowScale(), Eigen::Vector3d(1, 1, 1));
  // The two mask changes are counted once each; building and updating the task added nothing.
  EXPECT_EQ(task.revision, 2u);

  task.setTargetPosition(Eigen::Vector3d::Zero());  // the initial target again
  EXPECT_EQ(task.revision, 2u);
  // The first call changes the target and takes the counter from 2 to 3; the identical second call
  // leaves it there.
  task.setTargetPosition(Eigen::Vector3d(0, 0, 1));
  task.setTargetPosition(Eigen::Vector3d(0, 0, 1));
  EXPECT_EQ(task.revision, 3u);
  // For this task a new target position counts in revision, not in target_revision.
  // CentroidalMomentumTask below counts its targets the other way.
  EXPECT_EQ(task.target_revision, 0u);
}

TEST(CentroidalMomentumTaskTest, ErrorIsLinearInTheVelocityThroughTheMomentumMatrix) {
  unsigned seed = 10;
  for (const auto& model : robots()) {
    const Eigen::VectorXd q = test::sample_configuration(*model, ++seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Eigen::VectorXd v(model->model.nv);
    // The velocity is drawn apart from q, so the momentum is taken at a general state and not at
    // rest.
    for (Eigen::Index i = 0; i < v.size(); ++i) v[i] = uniform(rng);
    CentroidalMomentumTask task("h", model, 0, 1.0);
    task.setTargetMomentum((Vector6d() << 1, 2, 3, 0.1, 0.2, 0.3).finished());
    const double h = 1e-6;
    Eigen::MatrixXd D(6, v.size());
    for (Eigen::Index k = 0; k < v.size(); ++k) {
      // q stays fixed and one velocity component moves by h. The error is target - J(q) v, which
      // is linear in v, so the central difference has no truncation error, just rounding.
      model->update_kinematics(q, v + h * Eigen::VectorXd::Unit(v.size(), k));
      task.update(*model);
      const Eigen::VectorXd plus = task.getError();
      model->update_kinematics(q, v - h * Eigen::VectorXd::Unit(v.size(), k));
      task.update(*model);
      D.col(k) = (plus - task.getError()) / (2.0 * h);
    }
    // The loop ends at v - h e_k for the last k. The state must return to v before the Jacobian
    // and the closed form are compared.
    model->update_kinematics(q, v);
    task.update(*model);
    EXPECT_LT(test::max_abs_difference(D, -task.getJacobian()), 1e-6);
    EXPECT_TRUE(task.getError().isApprox(task.target_momentum - task.getJacobian() * v, 1e-10));
  }
}

TEST(CentroidalMomentumTaskTest, AxisSelectionAndSetters) {
  const auto model = test::load_arm();
  // All joint velocities are one, so the momentum error compared below is not trivially that of a
  // robot at rest.
  model->update_kinematics(test::sample_configuration(*model, 4),
                           Eigen::VectorXd::Ones(model->model.nv));
  CentroidalMomentumTask task("h", model, 0, 1.0);
  task.update(*model);
  const Eigen::VectorXd full_error = task.getError();
  const Eigen::MatrixXd full_J = task.getJacobian();
  // Unlike the centre-of-mass mask, this one removes the unselected rows. Entries 3 to 5 are
  // nonzero, so the dimension drops from 6 to 3, and the 0.5 does not scale its row: the error
  // equals the unmasked tail exactly.
  task.setAxisMask((Vector6d() << 0, 0, 0, 1, 0.5, 1).finished());  // 0.5 selects its axis
  EXPECT_EQ(task.getDimension(), 3);
  EXPECT_EQ(task.getError(), full_error.tail<3>());
  EXPECT_EQ(task.getJacobian(), full_J.bottomRows(3));
  // An empty selection is allowed. The Jacobian becomes 0 x nv and keeps its column count, so it
  // can still be stacked with others.
  task.setAxisMask(Vector6d::Zero());
  EXPECT_EQ(task.getDimension(), 0);
  EXPECT_EQ(task.getError().size(), 0);
  EXPECT_EQ(task.getJacobian().rows(), 0);
  EXPECT_EQ(task.getJacobian().cols(), model->model.nv);
  EXPECT_EQ(task.revision, 2u);
  // Repeating the current mask is not counted.
  task.setAxisMask(Vector6d::Zero());
  EXPECT_EQ(task.revision, 2u);

  const Vector6d target = (Vector6d() << 1, 0, 0, 0, 0, 1).finished();
  task.setTargetMomentum(target);
  task.setTargetMomentum(target);
  EXPECT_EQ(task.target_revision, 1u);
  Vector6d bad = target;
  // The setters have to refuse the value before storing anything: the counters, the target and the
  // mask checked at the end are those from before the two failures.
  bad[2] = std::numeric_limits<double>::infinity();
  test::expect_throw_message<std::invalid_argument>([&] { task.setTargetMomentum(bad); },
                                                    "Target centroidal momentum must be finite");
  bad[2] = std::numeric_limits<double>::quiet_NaN();
  test::expect_throw_message<std::invalid_argument>([&] { task.setAxisMask(bad); },
                                                    "Centroidal momentum axis mask must be finite");
  EXPECT_EQ(task.target_revision, 1u);
  EXPECT_EQ(task.revision, 2u);
  EXPECT_EQ(task.getTargetMomentum(), target);
  EXPECT_EQ(task.getAxisMask(), Vector6d::Zero());
}

}  // namespace
}  // namespace soravel
