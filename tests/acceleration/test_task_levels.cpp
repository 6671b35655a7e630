// Objective levels of the acceleration solve from the registered tasks.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "acceleration/acceleration_test_support.hpp"
#include "acceleration/task_levels.hpp"

using namespace soravel;

namespace {

// One levels object and one active list are reused by each assemble() call in a test, so a second
// assembly also shows whether results of the first are cleared. Tasks are built on this same
// robot.
struct LevelsFixture {
  std::shared_ptr<RobotModel> robot = soravel::test::acceleration_arm();
  std::vector<std::shared_ptr<Task>> tasks;
  std::vector<std::shared_ptr<Task>> active;
  std::unordered_map<std::string, AccelerationTaskReference> references;
  AccelerationTaskLevels levels;
  Eigen::VectorXd q;
  Eigen::VectorXd dq;

  // q is sized by nv, which works only because this arm has as many coordinates as velocities. The
  // kinematics must be set here, since assemble() hands over dq but not q: a changed q reaches the
  // assembly only through update_kinematics.
  LevelsFixture() {
    const int nv = robot->nv();
    q = Eigen::VectorXd::LinSpaced(nv, -0.6, 0.9);
    dq = Eigen::VectorXd::LinSpaced(nv, 0.8, -0.5);
    robot->update_kinematics(q, dq);
  }
  // With retain set, the per-task differentials stay readable in level_differentials afterwards;
  // without it that list is left empty.
  void assemble(bool retain = false) {
    assemble_acceleration_task_levels(levels, tasks, active, references, *robot, dq, retain);
  }
};

}  // namespace

TEST(AccelerationTaskLevels, NoActiveTaskGivesThePlaceholderLevel) {
  LevelsFixture f;
  auto com = std::make_shared<COMTask>("com", f.robot);
  com->active = false;
  com->solve_mode = TaskSolveMode::SCALE_ELASTIC;  // inactive: never looked at
  // A null entry is skipped like an inactive task, so this list counts as having no task at all.
  f.tasks = {nullptr, com};
  f.assemble();
  ASSERT_EQ(f.levels.status, 0) << f.levels.message;
  EXPECT_TRUE(f.levels.placeholder_level);
  ASSERT_EQ(f.levels.jacobians.size(), 1u);
  // Identity rows with a zero goal and zero bias ask for zero joint acceleration, which gives the
  // solve one well-defined level of nv rows.
  EXPECT_TRUE(f.levels.jacobians[0].isIdentity());
  EXPECT_EQ(f.levels.jacobians[0].rows(), f.robot->nv());
  EXPECT_TRUE(f.levels.goals[0].isZero() && f.levels.affine_biases[0].isZero());
  EXPECT_EQ(f.levels.configs[0].mode, TaskSolveMode::MIN_ERROR);
  EXPECT_TRUE(f.levels.configs[0].allow_min_error_fallback);
  EXPECT_EQ(f.levels.configs[0].priority, 0);
  EXPECT_TRUE(f.levels.level_tasks[0].empty());

  // The same task, now active, has its mode examined, and the status of the reused levels must
  // turn from 0 to 1.
  com->active = true;
  f.assemble();
  EXPECT_EQ(f.levels.status, 1);
  EXPECT_EQ(f.levels.message, "AccelerationSolver does not support SCALE_ELASTIC tasks");
}

TEST(AccelerationTaskLevels, PrioritiesMakeLevelsAndOneLevelSharesItsMode) {
  LevelsFixture f;
  auto a = std::make_shared<JointTask>("a", f.robot, "joint1", 0.1, 2);
  auto b = std::make_shared<COMTask>("b", f.robot, 0);
  auto c = std::make_shared<FrameTask>("c", f.robot, "tool", TaskType::FRAME_POSITION, 2);
  auto d = std::make_shared<PostureTask>("d", f.robot, 1);
  // The priorities arrive as 2, 0, 2, 1 and must come out as three levels 0, 1, 2, with a and c
  // stacked in the last one.
  f.tasks = {a, b, c, d};
  f.assemble();
  ASSERT_EQ(f.levels.status, 0) << f.levels.message;
  ASSERT_EQ(f.levels.configs.size(), 3u);
  EXPECT_EQ(f.levels.configs[0].priority, 0);
  EXPECT_EQ(f.levels.configs[1].priority, 1);
  EXPECT_EQ(f.levels.configs[2].priority, 2);
  ASSERT_EQ(f.levels.level_tasks[2].size(), 2u);
  EXPECT_EQ(f.levels.level_tasks[2][0], a);  // registration order within a priority
  // One row for the joint plus three for the frame position.
  EXPECT_EQ(f.levels.jacobians[2].rows(), 4);
  EXPECT_EQ(f.levels.goals[2].size(), 4);
  // The active list is in priority order too: b was registered second but comes first.
  EXPECT_EQ(f.active.front(), b);
  EXPECT_TRUE(f.levels.level_differentials[2].empty());  // not retained

  // Fewer levels than the last assembly: the extra ones go.
  f.tasks = {b};
  f.assemble();
  ASSERT_EQ(f.levels.status, 0);
  EXPECT_EQ(f.levels.jacobians.size(), 1u);
  EXPECT_EQ(f.levels.level_references.size(), 1u);

  // Task a keeps its defaults in both checks below and c alone is altered, so the conflict comes
  // from c's settings.
  f.tasks = {a, c};
  c->solve_mode = TaskSolveMode::MIN_ERROR;
  f.assemble();
  EXPECT_EQ(f.levels.status, 1);
  EXPECT_EQ(f.levels.message,
            "same-priority acceleration tasks must share solve mode and fallback settings");
  c->solve_mode = TaskSolveMode::SCALE;
  c->allow_min_error_fallback = true;
  f.assemble();
  EXPECT_EQ(f.levels.status, 1);
}

TEST(AccelerationTaskLevels, ReferencesAndGainsAreChecked) {
  LevelsFixture f;
  auto pose = std::make_shared<FrameTask>("pose", f.robot, "tool", TaskType::FRAME_POSE);
  f.tasks = {pose};
  AccelerationTaskReference r;
  // A pose task has six rows, so seven entries are a size mismatch. The next case has the right
  // size but holds NaN, and both get the same message.
  r.desired_velocity = Eigen::VectorXd::Zero(7);
  f.references["pose"] = r;
  f.assemble();
  EXPECT_EQ(f.levels.status, 1);
  EXPECT_EQ(f.levels.message, "pose: acceleration reference is inconsistent");
  r.desired_velocity = Eigen::VectorXd::Constant(6, std::nan(""));
  f.references["pose"] = r;
  f.assemble();
  EXPECT_EQ(f.levels.message, "pose: acceleration reference is inconsistent");
  // Starting from a fresh reference drops the NaN velocity, which would otherwise still be there
  // beside the infinite gain. The map holds its own copy, so each edit of r has to be stored again
  // before assembling.
  r = AccelerationTaskReference{};
  r.derivative_gain = INFINITY;
  f.references["pose"] = r;
  f.assemble();
  EXPECT_EQ(f.levels.message, "pose: acceleration gains invalid");

  // Zero gains leave the row-scaled desired acceleration alone.
  r = AccelerationTaskReference{};
  r.proportional_gain = r.derivative_gain = 0.0;
  r.desired_acceleration = Eigen::VectorXd::LinSpaced(6, 1.0, 6.0);
  // A nonzero desired velocity shows that the zero derivative gain really removes its term: row i
  // of the goal must stay (i + 1) times its row scale.
  r.desired_velocity = Eigen::VectorXd::Ones(6);
  f.references["pose"] = r;
  // Retention is needed here because the row scale is read back from the level's differential.
  f.assemble(true);
  ASSERT_EQ(f.levels.status, 0) << f.levels.message;
  const Eigen::VectorXd& s = f.levels.level_differentials[0][0].row_scale;
  EXPECT_TRUE(f.levels.goals[0].isApprox(r.desired_acceleration.cwiseProduct(s), 1e-15));
  EXPECT_EQ(f.levels.level_references[0][0], f.levels.goals[0]);

  // An unsupported task kind fails with the differential's own message.
  auto manipulability =
      std::make_shared<ManipulabilityTask>("m", f.robot, "tool", TaskType::FRAME_POSITION);
  f.tasks = {manipulability};
  f.assemble();
  EXPECT_EQ(f.levels.status, 1);
  // The quotes belong to the search, since a bare m would match almost any message.
  EXPECT_NE(f.levels.message.find("'m'"), std::string::npos) << f.levels.message;
}

TEST(AccelerationTaskLevels, ZeroVelocityWithoutRetentionSkipsTheDamping) {
  LevelsFixture f;
  auto com = std::make_shared<COMTask>("com", f.robot);
  f.tasks = {com};
  AccelerationTaskReference r;
  r.derivative_gain = 1e200;  // makes the damping of a 1e-300 velocity visible
  f.references["com"] = r;
  f.dq = Eigen::VectorXd::Zero(f.robot->nv());
  f.robot->update_kinematics(f.q, f.dq);
  // The model's first CoM and the one it caches with the CoM Jacobian differ in the last bit:
  // read the cached one, which the assembly's update reads too.
  com->update(*f.robot);
  com->update(*f.robot);
  com->setTargetPosition(com->getCurrentPosition());  // zero error: the goal is the damping

  f.assemble();
  ASSERT_EQ(f.levels.status, 0);
  // A tolerance of zero accepts exact zeros only, so even a last-bit position error would fail.
  EXPECT_TRUE(f.levels.goals[0].isZero(0.0)) << f.levels.goals[0].transpose();

  // dq goes straight to the assembly, so no kinematics update is needed; q and the Jacobian stay
  // as they were.
  f.dq(0) = 1e-300;
  f.assemble();
  ASSERT_EQ(f.levels.status, 0);
  // With zero error only the damping is left, about 1e200 * 1e-300 = 1e-100 times a Jacobian
  // entry. isApprox compares squared norms: 1e-200 is still representable, while the square of
  // 1e-300 would underflow to zero.
  const Eigen::VectorXd expected = -1e200 * (com->getJacobian() * f.dq);
  // Guards against a vacuous match of two zero vectors.
  EXPECT_GT(expected.cwiseAbs().maxCoeff(), 1e-110);
  EXPECT_TRUE(f.levels.goals[0].isApprox(expected, 1e-12)) << f.levels.goals[0].transpose();
}

TEST(AccelerationTaskLevels, ReferenceAndBiasMatchNumericalDerivatives) {
  LevelsFixture f;
  auto pose = std::make_shared<FrameTask>("pose", f.robot, "tool", TaskType::FRAME_POSE);
  auto com = std::make_shared<COMTask>("com", f.robot, 1);
  auto posture = std::make_shared<PostureTask>("posture", f.robot, 10, 0.1);
  f.robot->update_kinematics(f.q, f.dq);
  pose->update(*f.robot);
  // Targets near the current state, where the orientation error moves with the frame.
  const SE3 tool = f.robot->get_frame_pose("tool");
  pose->setTargetPose(tool.translation() + Eigen::Vector3d(0.05, -0.02, 0.03), tool.rotation());
  com->setTargetPosition(Eigen::Vector3d(0.1, 0.0, 0.4));
  posture->setTargetConfiguration(Eigen::VectorXd::LinSpaced(f.robot->nq(), 0.2, -0.3));
  f.tasks = {pose, com, posture};
  f.assemble();
  ASSERT_EQ(f.levels.status, 0) << f.levels.message;
  ASSERT_EQ(f.levels.jacobians.size(), 3u);

  // For central differences this step leaves a truncation error of order h^2 = 1e-10 and a
  // rounding error near 1e-16 / h = 1e-11, both well below the 1e-6 tolerances.
  const double h = 1e-5;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::shared_ptr<Task>& task = f.levels.level_tasks[k][0];
    SCOPED_TRACE(task->name);
    // Error and rate along q + dq t.
    const auto error_at = [&](double t) {
      f.robot->update_kinematics(f.q + t * f.dq, f.dq);
      task->update(*f.robot);
      return Eigen::VectorXd(task->getError());
    };
    // dq is held constant along the path, so the joint acceleration is zero and the derivative of
    // J dq is the bias term alone. These calls move the shared robot, but the levels were
    // assembled before the loop and keep their values for t = 0.
    const auto rate_at = [&](double t) {
      f.robot->update_kinematics(f.q + t * f.dq, f.dq);
      task->update(*f.robot);
      // Building a VectorXd evaluates the product now; a returned Eigen expression would still
      // refer to its operands after the next update changed them.
      return Eigen::VectorXd(task->getJacobian() * f.dq);
    };
    // No references are registered, so the default gains apply: for the posture with weight 0.1
    // the goal must be 0.1 * e0 + error_rate.
    const Eigen::VectorXd e0 = error_at(0.0);
    const Eigen::VectorXd error_rate = (error_at(h) - error_at(-h)) / (2 * h);
    const Eigen::VectorXd drift = (rate_at(h) - rate_at(-h)) / (2 * h);
    // a_ref = w e - J dq, and the error falls at the rate the task rises.
    EXPECT_TRUE(f.levels.goals[k].isApprox(task->weight * e0 + error_rate, 1e-6))
        << f.levels.goals[k].transpose() << "\n vs " << (task->weight * e0 + error_rate).transpose();
    // The floor of 1 makes this an absolute check when the drift is close to zero, where a
    // relative comparison would only measure rounding.
    EXPECT_LT((f.levels.affine_biases[k] - drift).cwiseAbs().maxCoeff(),
              1e-6 * std::max(1.0, drift.cwiseAbs().maxCoeff()))
        << f.levels.affine_biases[k].transpose() << "\n vs " << drift.transpose();
  }
}

TEST(AccelerationTaskLevels, RowCountsTheTaskDidNotPromiseFail) {
  // A task whose rows differ from its declared dimension is named, not written past its level.
  class Liar : public JointTask {
   public:
    Liar(std::shared_ptr<RobotModel> robot, int dimension)
        : JointTask("liar", std::move(robot), "joint1", 0.0), dimension(dimension) {}
    // Only the declared count is changed; the error and Jacobian still come from JointTask with
    // one row.
    int getDimension() const override { return dimension; }
    int dimension;
  };
  // The true count is 1, so 0 declares too few rows and 2 too many.
  for (int dimension : {0, 2}) {
    LevelsFixture f;
    f.tasks = {std::make_shared<COMTask>("com", f.robot), std::make_shared<Liar>(f.robot, dimension)};
    f.assemble();
    EXPECT_EQ(f.levels.status, 1) << dimension;
    EXPECT_EQ(f.levels.message, "liar: acceleration task rows do not match the task dimension");
  }
}
