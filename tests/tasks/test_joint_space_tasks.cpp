// PostureTask, JointTask and MultiJointTask.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "soravel/tasks.hpp"
#include "tasks/fixtures.hpp"

namespace soravel {
namespace {

// Checks how the joint-space tasks turn a robot state into error rows and Jacobian rows, on a
// fixed arm, a floating-base arm, a legged robot and a two-arm model with a continuous joint. A
// typical test samples a configuration, hands it to the model, updates the task from the model and
// then compares the getters with hand-built values or with finite differences of the error. The
// order matters: a task takes its default target from the model state at construction, and its
// current values change only on update. Much of the detail concerns the two index spaces, because
// a free base or a continuous joint makes configuration indices run ahead of velocity indices. The
// revision counter is followed throughout: an effective target or weight change raises it, while
// an equal value or a refused call does not.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test::expect_invalid_argument;

// ---------------------------------------------------------------------------------------------
// PostureTask
// ---------------------------------------------------------------------------------------------

TEST(PostureTaskTest, FreshTaskHasZeroErrorAndIdentityJacobian) {
  // The same checks run on both bases because a floating base adds seven configuration entries but
  // only six velocity entries, so nq and nv differ there.
  for (bool floating : {false, true}) {
    const auto model = test::load_arm(floating);
    Eigen::VectorXd q = test::sample_configuration(*model, 1);
    // The base quaternion sits at q[3] to q[6] as x, y, z, w. Setting it to the identity makes the
    // base position rows plain unit rows, which the exact identity comparison below needs.
    if (floating) q.segment<4>(3) << 0, 0, 0, 1;
    // The kinematics must be current before the task is built, since its default target is the
    // configuration the model holds at that moment. That is why the error below is exactly zero
    // rather than merely small.
    model->update_kinematics(q);
    PostureTask task("posture", model, 0, 1.0);
    task.update(*model);
    const int nv = model->model.nv;
    EXPECT_EQ(task.getError(), Eigen::VectorXd::Zero(nv));
    EXPECT_EQ(task.getJacobian(), Eigen::MatrixXd::Identity(nv, nv));
  }
  // A turned base: its position rows are the base rotation, every other row stays a unit row.
  const auto model = test::load_arm(true);
  // The sample is used as drawn this time, with its base quaternion left alone, so the rotation
  // block becomes visible.
  const Eigen::VectorXd q = test::sample_configuration(*model, 1);
  model->update_kinematics(q);
  PostureTask task("posture", model, 0, 1.0);
  task.update(*model);
  Eigen::MatrixXd expected = Eigen::MatrixXd::Identity(model->model.nv, model->model.nv);
  // Eigen's quaternion constructor takes w first while the configuration stores it last, hence
  // q[6] in front. Only the top left block changes, because base velocities are expressed in the
  // base frame and the position error in the world frame.
  expected.topLeftCorner<3, 3>() =
      Eigen::Quaterniond(q[6], q[3], q[4], q[5]).normalized().toRotationMatrix();
  EXPECT_LT(test::max_abs_difference(task.getJacobian(), expected), 1e-15);
}

TEST(PostureTaskTest, ErrorAndJacobianAgreeWithFiniteDifferences) {
  const auto arm = test::load_arm();
  const auto two_arm = test::load_two_arm();  // a continuous joint shifts later coordinates
  // The error is target minus current value, so its derivative along the velocity coordinates is
  // the negated Jacobian. A wrong sign or a wrong index mapping would show up here as a difference
  // near one or two, far above the 1e-6 tolerance.
  for (const auto& model : {arm, two_arm}) {
    const Eigen::VectorXd q = test::sample_configuration(*model, 2);
    PostureTask task("posture", model, 0, 1.0);
    task.setTargetConfiguration(test::sample_configuration(*model, 3));
    Eigen::VectorXd weights = Eigen::VectorXd::Ones(model->model.nq);
    // One weight differs from one so that a weight applied to the error but not to the Jacobian,
    // or the reverse, breaks the agreement.
    weights[1] = 2.0;
    task.setJointWeights(weights);
    // Brings model and task to q together. The derivative helper needs the same starting point as
    // the Jacobian it is compared with.
    test::set_state(task, *model, q);
    EXPECT_LT(
        test::max_abs_difference(test::error_derivative(task, *model, q), -task.getJacobian()),
        1e-6);
  }
  // Floating base, at identity and turned: every row but the base orientation rows (zero error,
  // unit Jacobian rows by design) follows the finite differences, in all-joints and list mode.
  const auto floating = test::load_arm(true);
  // Stored as x, y, z, w: no turn, half a turn about z, and a general orientation.
  const Eigen::Vector4d orientations[] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {0.3, -0.5, 0.1, 0.8}};
  for (const Eigen::Vector4d& orientation : orientations) {
    SCOPED_TRACE(orientation.transpose());
    Eigen::VectorXd q = test::sample_configuration(*floating, 4);
    // The third entry has squared length 0.09 + 0.25 + 0.01 + 0.64 = 0.99, so it has to be
    // normalised before it can stand for a rotation.
    q.segment<4>(3) = orientation.normalized();
    PostureTask task("posture", floating, 0, 1.0);
    task.setTargetConfiguration(test::sample_configuration(*floating, 5));
    Eigen::VectorXd weights = Eigen::VectorXd::Ones(floating->model.nq);
    weights[1] = 2.0;
    task.setJointWeights(weights);
    test::set_state(task, *floating, q);
    // The derivative and the Jacobian are split into three row blocks below: base position in rows
    // 0 to 2, base orientation in rows 3 to 5, joints from row 6 on. Only the middle block is
    // meant to disagree.
    const Eigen::MatrixXd D = test::error_derivative(task, *floating, q);
    const Eigen::MatrixXd J = task.getJacobian();
    EXPECT_LT(test::max_abs_difference(D.topRows(3), -J.topRows(3)), 1e-6);
    EXPECT_LT(test::max_abs_difference(D.bottomRows(J.rows() - 6), -J.bottomRows(J.rows() - 6)),
              1e-6);
    // The orientation error is held at zero whatever the base does, so its numeric derivative is
    // exactly zero even though the Jacobian has unit entries in these rows.
    EXPECT_TRUE(D.middleRows(3, 3).isZero(0.0));
    // With no excluded joints the physical Jacobian and the ordinary one must coincide, the
    // rotated base block included.
    EXPECT_LT(test::max_abs_difference(task.buildPhysicalJacobian(), J), 1e-15);

    // The list is deliberately unsorted and mixes a joint with two base position coordinates.
    // Velocity index 7 reads configuration index 8 here, while 0 and 2 read their own positions.
    PostureTask listed("listed", floating, std::vector<int>{7, 0, 2}, 0, 1.0);
    listed.setTargetConfiguration(test::sample_configuration(*floating, 5));
    test::set_state(listed, *floating, q);
    EXPECT_LT(test::max_abs_difference(test::error_derivative(listed, *floating, q),
                                       -listed.getJacobian()),
              1e-6);
  }
}

TEST(PostureTaskTest, TurnedBaseMovesTowardItsTarget) {
  // Base turned half a turn about z, target 0.1 m further along world x: following J dq = e
  // must move the base toward +x, not away from it.
  const auto floating = test::load_arm(true);
  // Starting from the neutral configuration with the target copied from it leaves the base x
  // coordinate as the only source of error.
  Eigen::VectorXd q = floating->neutral_configuration();
  // The quaternion (0, 0, 1, 0) is half a turn about z, so a step along world +x is a step along
  // the base's own -x. A Jacobian that ignored the rotation would drive the base the wrong way.
  q.segment<4>(3) << 0, 0, 1, 0;
  Eigen::VectorXd target = q;
  target[0] += 0.1;
  PostureTask task("posture", floating, 0, 1.0);
  task.setTargetConfiguration(target);
  const double dt = 0.01;
  for (int step = 0; step < 50; ++step) {
    test::set_state(task, *floating, q);
    // In all-joints mode the Jacobian is square, and its rotation block and unit rows make it
    // invertible, so a plain LU solve gives the one velocity that satisfies J dq = e.
    const Eigen::VectorXd dq =
        task.getJacobian().partialPivLu().solve(task.getError());
    // Each step removes a hundredth of the remaining error, so 50 steps leave 0.1 * 0.99^50, about
    // 0.0605 m. The continuous formula below gives 0.0607 m, and the tolerance of 2e-3 covers that
    // gap.
    q = floating->integrate(q, dq, dt);
  }
  // e(t) = 0.1 exp(-t): 0.5 s of it leaves about 0.061 m to go.
  EXPECT_NEAR(q[0], 0.1 * (1.0 - std::exp(-0.5)), 2e-3);
  // Any sideways drift would mean that the rotation block mixes the axes.
  EXPECT_NEAR(q[1], 0.0, 1e-9);
}

TEST(PostureTaskTest, TargetsReferenceAndTheirCounter) {
  const auto model = test::load_arm();
  const Eigen::VectorXd q0 = test::sample_configuration(*model, 6);
  // Fixes the construction target at q0, so setting q0 again two lines further down is an equal
  // value and must not count.
  model->update_kinematics(q0);
  PostureTask task("posture", model, 0, 1.0);
  task.setTargetConfiguration(q0);  // the construction target: no change
  EXPECT_EQ(task.revision, 0u);
  const Eigen::VectorXd q1 = test::sample_configuration(*model, 7);
  // The reference setter replaces the target the error is measured against but leaves the revision
  // alone, so a caller can move the target without signalling a change.
  task.setReferenceConfiguration(q1);
  task.update(*model);
  EXPECT_EQ(task.revision, 0u);
  // The model still stands at q0, so the error is the new reference minus q0, with unit weights.
  EXPECT_TRUE(task.getError().isApprox(q1 - q0));
  // The first call counts because the reference setter had moved the target to q1. The second
  // finds q0 already in place, so the pair raises the revision by one.
  task.setTargetConfiguration(q0);
  task.setTargetConfiguration(q0);
  EXPECT_EQ(task.revision, 1u);
  // One entry too few here and one too many in the next call. Both are refused before anything is
  // stored, which the target comparison afterwards confirms.
  expect_invalid_argument([&] { task.setTargetConfiguration(q0.head(q0.size() - 1)); },
                          "Target configuration size mismatch");
  expect_invalid_argument([&] { task.setReferenceConfiguration(Eigen::VectorXd(q0.size() + 1)); },
                          "Reference configuration size mismatch");
  EXPECT_EQ(task.getTargetConfiguration(), q0);
  // All-joints mode: only an empty list of controlled values.
  task.setControlledJointTargets(Eigen::VectorXd());
  // An empty vector matches the empty list of controlled joints, so it is accepted and has no
  // effect. A single value has no row to go to and is refused.
  task.setControlledJointWeights(Eigen::VectorXd());
  expect_invalid_argument([&] { task.setControlledJointTargets(Eigen::VectorXd::Zero(1)); },
                          "Target values size must match number of controlled joints");
  expect_invalid_argument([&] { task.setControlledJointWeights(Eigen::VectorXd::Zero(1)); },
                          "Weights size must match number of controlled joints");
  EXPECT_EQ(task.revision, 1u);
}

TEST(PostureTaskTest, ListModeOnFixedAndFloatingBase) {
  const auto model = test::load_arm();
  const Eigen::VectorXd q = test::sample_configuration(*model, 8);
  model->update_kinematics(q);
  // Rows follow the order of the list, not the order of the joints: row 0 is joint 2 and row 1 is
  // joint 0.
  PostureTask task("posture", model, std::vector<int>{2, 0}, 0, 1.0);
  Eigen::VectorXd target = q;
  target[0] += 0.1;
  target[2] -= 0.3;
  task.setTargetConfiguration(target);
  // These weights are given in list order as well, so 2.0 belongs to joint 2 and 1.0 to joint 0.
  task.setControlledJointWeights(Eigen::Vector2d(2.0, 1.0));
  task.update(*model);
  // Row 0 is 2.0 * -0.3 = -0.6 and row 1 is 1.0 * 0.1 = 0.1, so the weight is already part of the
  // reported error.
  EXPECT_TRUE(task.getError().isApprox(Eigen::Vector2d(2.0 * -0.3, 0.1)));
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(2, model->model.nv);
  J(0, 2) = 2.0;
  J(1, 0) = 1.0;
  EXPECT_EQ(task.getJacobian(), J);
  // The row scale reports the same weights, which lets a caller relate the weighted rows back to
  // physical units.
  EXPECT_EQ(task.referenceRowScale(), Eigen::Vector2d(2.0, 1.0));
  // Excluding a joint blanks its column in getJacobian without another update. The physical
  // Jacobian ignores the exclusion and keeps the 2.0 in that column.
  task.set_excluded_joint_indices({2});
  EXPECT_TRUE(task.getJacobian().col(2).isZero(0.0));
  EXPECT_EQ(task.buildPhysicalJacobian(), J);

  // Index nv would read nothing: refused (see the input refusals).
  EXPECT_THROW(PostureTask("outside", model, std::vector<int>{model->model.nv}, 0, 1.0),
               std::invalid_argument);

  const auto floating = test::load_arm(true);
  const Eigen::VectorXd qf = test::sample_configuration(*floating, 9);
  floating->update_kinematics(qf);
  // Velocity index 6 is the first arm joint and index 3 the first base orientation coordinate.
  // Listing them in descending order again checks that rows follow the list.
  PostureTask base_rows("posture", floating, std::vector<int>{6, 3}, 0, 1.0);
  Eigen::VectorXd tf = qf;
  tf[7] += 0.25;  // velocity index 6 reads configuration index 7
  tf[3] += 0.5;   // velocity index 3 reads a quaternion component
  // The target is no longer a unit quaternion after the change to tf[3]. List mode takes a plain
  // difference of components, so the 0.5 comes through unchanged.
  base_rows.setTargetConfiguration(tf);
  Eigen::VectorXd wf = Eigen::VectorXd::Ones(floating->model.nq);
  // The weight vector is indexed by configuration, so the weight for velocity index 6 goes to
  // entry 7. It turns the difference of 0.25 into 0.75.
  wf[7] = 3.0;
  base_rows.setJointWeights(wf);
  base_rows.update(*floating);
  EXPECT_TRUE(base_rows.getError().isApprox(Eigen::Vector2d(0.75, 0.5)));
  // Seven base entries against six base velocities shift the joints by one, while an index inside
  // the base maps to itself.
  EXPECT_EQ(base_rows.configurationIndexForVelocity(6), 7);
  EXPECT_EQ(base_rows.configurationIndexForVelocity(3), 3);

  // All-joints mode on a floating base: base orientation rows read zero.
  PostureTask all("all", floating, 0, 1.0);
  // The same target with its altered quaternion entry, which list mode reported as 0.5, must leave
  // no trace in the orientation rows of this mode.
  all.setTargetConfiguration(tf);
  all.update(*floating);
  EXPECT_TRUE(all.getError().segment<3>(3).isZero(0.0));
  EXPECT_NEAR(all.getError()[6], 0.25, 1e-15);
}

TEST(PostureTaskTest, ControlledIndicesMaskAndWeights) {
  const auto model = test::load_arm();
  PostureTask task("posture", model, std::vector<int>{1}, 0, 1.0);
  // The list equals the one given at construction, so nothing changes and the counter stays at
  // zero.
  task.setControlledJointIndices({1});
  EXPECT_EQ(task.revision, 0u);
  // A new list has to rebuild everything derived from it: the dimension, the projection diagonal
  // and the joint mask. The old joint 1 must drop out of the last two as the new ones enter.
  task.setControlledJointIndices({4, 5});
  EXPECT_EQ(task.revision, 1u);
  EXPECT_EQ(task.getDimension(), 2);
  EXPECT_EQ(task.projection_matrix(4, 4), 1.0);
  EXPECT_EQ(task.projection_matrix(1, 1), 0.0);
  EXPECT_EQ(task.getJointMask()[4], 1.0);
  EXPECT_EQ(task.getJointMask()[1], 0.0);

  // The right length with bad values, so the refusal below comes from the finiteness check and not
  // from the size check.
  const Eigen::VectorXd nan_weights = Eigen::VectorXd::Constant(model->model.nq, kNaN);
  task.setJointWeights(Eigen::VectorXd::Constant(model->model.nq, 2.0));
  expect_invalid_argument([&] { task.setJointWeights(nan_weights); },
                          "Joint weights must be finite");
  // The refused call left the weights of 2.0 in place, and the counter holds one change for the
  // index list and one for the weights.
  EXPECT_EQ(task.getJointWeights()[0], 2.0);
  EXPECT_EQ(task.revision, 2u);
  // Writing the current mask back is an equal value, so it does not count.
  task.setJointMask(task.getJointMask());
  EXPECT_EQ(task.revision, 2u);
  expect_invalid_argument([&] { task.setJointWeights(Eigen::VectorXd::Ones(3)); },
                          "Joint weights size must match configuration size (nq)");
  expect_invalid_argument([&] { task.setJointMask(Eigen::VectorXd()); },
                          "Joint mask size must match configuration size (nq)");
  EXPECT_EQ(task.revision, 2u);
}

TEST(PostureTaskTest, ContinuousJointsReadTheirOwnCoordinates) {
  const auto model = test::load_two_arm();
  // The rest of the test relies on this layout: r_spin has one velocity entry but two
  // configuration entries, so the elbow sits at velocity index 4 and configuration index 5.
  ASSERT_EQ(model->model.nq, 6);
  ASSERT_EQ(model->get_joint_velocity_index("r_spin"), 3);
  ASSERT_EQ(model->get_joint_config_index("r_elbow"), 5);
  Eigen::VectorXd q = model->neutral_configuration();
  // A continuous joint is stored as the cosine and sine of its angle, here -3 rad. Entry 4
  // therefore holds a sine, which a mapping that used the velocity index would take for the elbow
  // angle.
  q.segment<2>(3) << std::cos(-3.0), std::sin(-3.0);
  q[5] = 0.4;
  model->update_kinematics(q);
  PostureTask task("posture", model, std::vector<int>{3, 4}, 0, 1.0);
  // The targets are angles, one per listed joint, even where the configuration spends two entries
  // on a joint. Both values arrive in one call and raise the counter once.
  task.setControlledJointTargets(Eigen::Vector2d(3.0, -0.1));
  EXPECT_EQ(task.revision, 1u);
  task.update(*model);
  // The continuous joint goes the short way from -3 to 3; the elbow reads index 5, not the sine.
  EXPECT_NEAR(task.getError()[0], 6.0 - 2.0 * 3.14159265358979323846, 1e-12);
  // The elbow error is -0.1 - 0.4 = -0.5, which holds only if the current value comes from q[5].
  EXPECT_NEAR(task.getError()[1], -0.5, 1e-15);
  EXPECT_EQ(task.configurationIndexForVelocity(4), 5);
}

// joint_weights holds one weight per configuration coordinate: a joint's weight sits at its
// configuration index, and both modes must put it on that joint's row, also where the
// configuration index runs ahead of the velocity index (free base, continuous joint).
TEST(PostureTaskTest, AJointsWeightLandsOnItsOwnRowInBothModes) {
  // The joints cover the cases of interest: configuration ahead of velocity through a free base,
  // ahead through a continuous joint, and equal on a fixed arm.
  struct Case {
    std::shared_ptr<RobotModel> model;
    std::string joint;
  };
  const Case cases[] = {{test::load_anymal(), "LF_KFE"},
                        {test::load_anymal(), "RH_HAA"},
                        {test::load_two_arm(), "r_elbow"},
                        {test::load_arm(), "joint3"}};
  for (const Case& c : cases) {
    RobotModel& model = *c.model;
    SCOPED_TRACE(c.joint);
    // For r_elbow these are 4 and 5, on the fixed arm both are equal. Targets and weights are
    // written at ci, rows and columns are expected at v.
    const int v = model.get_joint_velocity_index(c.joint);
    const int ci = model.get_joint_config_index(c.joint);
    const int nv = model.model.nv;
    const Eigen::VectorXd q = test::sample_configuration(model, 11);
    Eigen::VectorXd target = q;
    target[ci] += 0.3;
    Eigen::VectorXd weights = Eigen::VectorXd::Ones(model.model.nq);
    weights[ci] = 7.0;
    // The expected scale has nv entries while the weights have nq, so the 7.0 has to move from ci
    // to v.
    Eigen::VectorXd scale = Eigen::VectorXd::Ones(nv);
    scale[v] = 7.0;

    // All-joints mode: every row but the named joint's keeps its unweighted form.
    PostureTask plain("plain", c.model, 0, 1.0);
    // Two tasks that differ only in their weights, so the unweighted one supplies the rows to be
    // scaled, rotated base block included.
    PostureTask all("all", c.model, 0, 1.0);
    for (PostureTask* task : {&plain, &all}) task->setTargetConfiguration(target);
    all.setJointWeights(weights);
    test::set_state(plain, model, q);
    test::set_state(all, model, q);
    EXPECT_EQ(all.referenceRowScale(), scale);
    // Only the named joint is off its target, so its row reads 7 * 0.3 = 2.1 and the remaining
    // rows read zero.
    EXPECT_LT(test::max_abs_difference(all.getError(), 0.3 * scale.cwiseProduct(
                                                                  Eigen::VectorXd::Unit(nv, v))),
              1e-12);
    // Compared exactly: the weight may enter as one multiplication per row and in no other way.
    EXPECT_EQ(all.getJacobian(), scale.asDiagonal() * plain.getJacobian());
    EXPECT_EQ(all.buildPhysicalJacobian(), scale.asDiagonal() * plain.buildPhysicalJacobian());

    // List mode: the per-joint setter writes the same vector, and the row carries the weight.
    const int other = v == nv - 1 ? v - 1 : v + 1;
    PostureTask listed("listed", c.model, std::vector<int>{other, v}, 0, 1.0);
    listed.setTargetConfiguration(target);
    listed.setControlledJointWeights(Eigen::Vector2d(1.0, 7.0));
    // The weight given at list position 1 must land at configuration index ci, with ones
    // everywhere else.
    EXPECT_EQ(listed.getJointWeights(), weights);
    test::set_state(listed, model, q);
    EXPECT_EQ(listed.referenceRowScale(), Eigen::Vector2d(1.0, 7.0));
    EXPECT_LT(test::max_abs_difference(listed.getError(), Eigen::Vector2d(0.0, 2.1)), 1e-12);
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(2, nv);
    J(0, other) = 1.0;
    J(1, v) = 7.0;
    EXPECT_EQ(listed.getJacobian(), J);
    EXPECT_EQ(listed.buildPhysicalJacobian(), J);
  }
}

// ---------------------------------------------------------------------------------------------
// JointTask
// ---------------------------------------------------------------------------------------------

TEST(JointTaskTest, ResolutionByNameAndIndex) {
  const auto fixed = test::load_arm(false);
  const auto floating = test::load_arm(true);
  // Pinocchio keeps the fixed world as joint 0 under the name universe, so joint3 has joint number
  // 3 but velocity index 2. On the floating arm root_joint takes number 1, which moves joint3 to
  // number 4 and its velocity index to 6 + 2 = 8.
  ASSERT_EQ(fixed->model.names[3], "joint3");
  EXPECT_EQ(JointTask("j", fixed, "joint3", 0.0, 0, 1.0).joint_index, 2);
  ASSERT_EQ(floating->model.names[4], "joint3");
  JointTask on_floating("j", floating, "joint3", 0.0, 0, 1.0);
  EXPECT_EQ(on_floating.joint_index, 8);
  const Eigen::VectorXd q = test::sample_configuration(*floating, 10);
  floating->update_kinematics(q);
  on_floating.update(*floating);
  // Velocity index 8 reads configuration index 9, one further on because of the base quaternion.
  EXPECT_EQ(on_floating.current_value, q[9]);

  JointTask base("j", floating, 4, 0.7, 0, 1.0);  // a base coordinate compares with 0
  base.update(*floating);
  EXPECT_EQ(base.getError()[0], 0.7);

  const int nv = fixed->model.nv;
  // The calls are wrapped in functions so that the constructors run, and throw, inside the
  // checking helper rather than while the table is being built.
  struct Failure {
    std::function<void()> call;
    std::string message;
  };
  // Names fail in two ways. A joint that is absent is not found, while one that exists without
  // exactly one velocity coordinate is rejected for that: universe has none and root_joint has
  // six. On the fixed arm root_joint does not exist, so the first message applies.
  const Failure failures[] = {
      {[&] { JointTask("j", fixed, nv, 0.0, 0, 1.0); }, "Joint index out of bounds"},
      {[&] { JointTask("j", fixed, -1, 0.0, 0, 1.0); }, "Joint index out of bounds"},
      {[&] { JointTask("j", fixed, "nope", 0.0, 0, 1.0); },
       "Joint 'nope' not found in robot model"},
      {[&] { JointTask("j", fixed, "universe", 0.0, 0, 1.0); },
       "Joint 'universe' does not have a single velocity coordinate"},
      {[&] { JointTask("j", floating, "universe", 0.0, 0, 1.0); },
       "Joint 'universe' does not have a single velocity coordinate"},
      {[&] { JointTask("j", floating, "root_joint", 0.0, 0, 1.0); },
       "Joint 'root_joint' does not have a single velocity coordinate"},
      {[&] { JointTask("j", fixed, "root_joint", 0.0, 0, 1.0); },
       "Joint 'root_joint' not found in robot model"},
  };
  for (const Failure& f : failures) expect_invalid_argument(f.call, f.message);
}

TEST(JointTaskTest, ErrorJacobianAndTargetCounter) {
  for (const auto& model :
       {test::load_arm(false), test::load_arm(true), test::load_two_arm(false)}) {
    const Eigen::VectorXd q = test::sample_configuration(*model, 11);
    // Goes through each velocity index, so base coordinates, ordinary joints and the continuous
    // joint all take their turn.
    for (int v = 0; v < model->model.nv; ++v) {
      JointTask task("j", model, v, 0.3, 0, 1.0);
      test::set_state(task, *model, q);
      const Eigen::MatrixXd D = test::error_derivative(task, *model, q);
      // A base coordinate reads as the constant 0, so the numeric derivative is zero there,
      // although the Jacobian still holds its unit entry, as checked at the end of the loop.
      const bool base = model->is_floating_base && v < 6;  // base coordinates read 0
      EXPECT_LT(test::max_abs_difference(D, base ? Eigen::MatrixXd::Zero(1, D.cols())
                                                 : Eigen::MatrixXd(-task.getJacobian())),
                1e-6)
          << v;
      EXPECT_EQ(task.getJacobian()(0, v), 1.0);
    }
  }
  const auto model = test::load_arm();
  JointTask task("j", model, 1, -0.0, 0, 1.0);
  task.setTargetValue(0.0);  // +0.0 equals -0.0
  EXPECT_EQ(task.revision, 0u);
  // NaN never compares equal to itself, so without this refusal it would count as a change each
  // time it was set.
  expect_invalid_argument([&] { task.setTargetValue(kNaN); }, "Target value must be finite");
  EXPECT_EQ(task.revision, 0u);
  task.setTargetValue(0.25);
  task.setTargetValue(0.25);
  EXPECT_EQ(task.revision, 1u);
}

TEST(JointTaskTest, ContinuousJointReadsItsAngleTheShortWay) {
  const auto model = test::load_two_arm();
  Eigen::VectorXd q = model->neutral_configuration();
  q.segment<2>(3) << std::cos(-3.0), std::sin(-3.0);
  model->update_kinematics(q);
  JointTask spin("spin", model, "r_spin", 3.0, 0, 1.0);
  spin.update(*model);
  // The angle is recovered from the stored cosine and sine, so it comes back as -3 and not as the
  // cosine at q[3].
  EXPECT_NEAR(spin.current_value, -3.0, 1e-15);
  EXPECT_NEAR(spin.getError()[0], 6.0 - 2.0 * 3.14159265358979323846, 1e-12);
  q[5] = 0.4;
  model->update_kinematics(q);
  // The elbow follows the two entries of the continuous joint, so its velocity index is 4 while
  // its value comes from q[5].
  JointTask elbow("elbow", model, "r_elbow", 0.0, 0, 1.0);
  elbow.update(*model);
  EXPECT_EQ(elbow.joint_index, 4);
  EXPECT_EQ(elbow.current_value, 0.4);
}

// ---------------------------------------------------------------------------------------------
// MultiJointTask
// ---------------------------------------------------------------------------------------------

TEST(MultiJointTaskTest, TargetsWeightsAndDerivatives) {
  const auto model = test::load_arm();
  const Eigen::VectorXd q = test::sample_configuration(*model, 12);
  model->update_kinematics(q);
  // An empty target vector asks for the current joint values as targets, so the model needs valid
  // kinematics first.
  MultiJointTask task("m", model, std::vector<int>{1, 3}, Eigen::VectorXd(), 0, 1.0);
  EXPECT_EQ(task.getTargetValues(), Eigen::Vector2d(q[1], q[3]));
  EXPECT_TRUE(task.getError().isApprox(Eigen::Vector2d(q[1], q[3])));  // current still zero
  task.update(*model);
  EXPECT_TRUE(task.getError().isZero(0.0));

  // One change for the weights and one for the targets make the counter 2.
  task.setJointWeights(Eigen::Vector2d(2.0, 0.5));
  task.setTargetValues(Eigen::Vector2d(q[1] + 0.1, q[3] + 0.1));
  EXPECT_EQ(task.revision, 2u);
  // No update has run since the setters, so the error is formed on demand from the stored current
  // values: 2.0 * 0.1 = 0.2 and 0.5 * 0.1 = 0.05.
  EXPECT_TRUE(task.getError().isApprox(Eigen::Vector2d(0.2, 0.05)));
  EXPECT_EQ(task.referenceRowScale(), Eigen::Vector2d(2.0, 0.5));
  EXPECT_EQ(task.getJacobian()(0, 1), 2.0);
  EXPECT_EQ(task.getJacobian()(1, 3), 0.5);
  EXPECT_LT(test::max_abs_difference(test::error_derivative(task, *model, q), -task.getJacobian()),
            1e-6);
  task.set_excluded_joint_indices({1});  // the joint tasks keep their selector rows
  EXPECT_EQ(task.getJacobian()(0, 1), 2.0);

  // The setter for a single joint follows the same rules: its own value again is no change, and
  // NaN is refused without touching the counter.
  task.setTargetValue(0, task.getTargetValues()[0]);
  EXPECT_EQ(task.revision, 2u);
  expect_invalid_argument([&] { task.setTargetValue(1, kNaN); }, "Target value must be finite");
  EXPECT_EQ(task.revision, 2u);

  // A repeated name is accepted and gives two equal rows, so the Jacobian loses rank. A solver
  // must be able to cope with dependent rows here.
  MultiJointTask twice("m2", model, std::vector<std::string>{"joint2", "joint2"}, Eigen::VectorXd(),
                       0, 1.0);
  twice.update(*model);
  EXPECT_EQ(twice.getJacobian().row(0), twice.getJacobian().row(1));
  EXPECT_EQ(twice.getJointIndices(), (std::vector<int>{1, 1}));
}

TEST(MultiJointTaskTest, FloatingBaseAndContinuousJoints) {
  const auto floating = test::load_arm(true);
  const Eigen::VectorXd q = test::sample_configuration(*floating, 13);
  floating->update_kinematics(q);
  MultiJointTask task("m", floating, std::vector<std::string>{"joint1", "joint7"},
                      Eigen::VectorXd(), 0, 1.0);
  // Joint 1 starts right after the six base velocities, so joint 7 ends at 12. Their values sit
  // one further on, at q[7] and q[13].
  EXPECT_EQ(task.getJointIndices(), (std::vector<int>{6, 12}));
  EXPECT_EQ(task.getTargetValues(), Eigen::Vector2d(q[7], q[13]));
  // Index 2 is a base coordinate. Its default target is 0 because the base also reads as 0, which
  // makes the starting error zero.
  MultiJointTask base("b", floating, std::vector<int>{2, 6}, Eigen::VectorXd(), 0, 1.0);
  EXPECT_EQ(base.getTargetValues(), Eigen::Vector2d(0.0, q[7]));  // base targets 0

  const auto two_arm = test::load_two_arm();
  Eigen::VectorXd q2 = two_arm->neutral_configuration();
  q2.segment<2>(3) << std::cos(2.0), std::sin(2.0);
  q2[5] = -0.7;
  two_arm->update_kinematics(q2);
  // The default targets must again be read through the mapping: an angle rebuilt from cosine and
  // sine for the first joint, and q2[5] for the second.
  MultiJointTask arms("a", two_arm, std::vector<std::string>{"r_spin", "r_elbow"},
                      Eigen::VectorXd(), 0, 1.0);
  EXPECT_NEAR(arms.getTargetValues()[0], 2.0, 1e-15);
  EXPECT_EQ(arms.getTargetValues()[1], -0.7);
  EXPECT_LT(
      test::max_abs_difference(test::error_derivative(arms, *two_arm, q2), -arms.getJacobian()),
      1e-6);
}

TEST(MultiJointTaskTest, FailureTable) {
  const auto fixed = test::load_arm();
  const auto floating = test::load_arm(true);
  const int nv = fixed->model.nv;
  // One valid task shared by the setter cases at the end of the table. Because they use the same
  // object, a refused call that still changed something would show in its counter.
  MultiJointTask task("m", fixed, std::vector<int>{0, 1}, Eigen::VectorXd(), 0, 1.0);
  struct Failure {
    std::function<void()> call;
    std::string message;
  };
  // The size message depends on the constructor used, indices or names. The setter cases include
  // index 2, just past the two joints, as well as a negative one.
  const Failure failures[] = {
      {[&] {
         MultiJointTask("m", fixed, std::vector<int>{0, nv}, Eigen::VectorXd(), 0, 1.0);
       },
       "Joint index " + std::to_string(nv) + " out of bounds"},
      {[&] { MultiJointTask("m", fixed, std::vector<int>{-1}, Eigen::VectorXd(), 0, 1.0); },
       "Joint index -1 out of bounds"},
      {[&] { MultiJointTask("m", fixed, std::vector<int>{0}, Eigen::Vector2d(0, 0), 0, 1.0); },
       "Target values size must match number of joint indices"},
      {[&] {
         MultiJointTask("m", fixed, std::vector<std::string>{"joint1"}, Eigen::Vector2d(0, 0), 0,
                        1.0);
       },
       "Target values size must match number of joint names"},
      {[&] {
         MultiJointTask("m", fixed, std::vector<std::string>{"joint1", "nope"}, Eigen::VectorXd(),
                        0, 1.0);
       },
       "Joint 'nope' not found in robot model"},
      {[&] {
         MultiJointTask("m", fixed, std::vector<std::string>{"universe"}, Eigen::VectorXd(), 0,
                        1.0);
       },
       "Joint 'universe' does not have a single velocity coordinate"},
      {[&] {
         MultiJointTask("m", floating, std::vector<std::string>{"universe"}, Eigen::VectorXd(), 0,
                        1.0);
       },
       "Joint 'universe' does not have a single velocity coordinate"},
      {[&] { task.setTargetValue(2, 0.0); }, "Index out of bounds for controlled joints"},
      {[&] { task.setTargetValue(-1, 0.0); }, "Index out of bounds for controlled joints"},
      {[&] { task.setTargetValues(Eigen::VectorXd::Zero(3)); },
       "Target values size must match number of controlled joints"},
      {[&] { task.setJointWeights(Eigen::VectorXd::Zero(1)); },
       "Weights size must match number of controlled joints"},
  };
  for (const Failure& f : failures) expect_invalid_argument(f.call, f.message);
  // None of the refused setters may have counted as a change.
  EXPECT_EQ(task.revision, 0u);
}

}  // namespace
}  // namespace soravel
