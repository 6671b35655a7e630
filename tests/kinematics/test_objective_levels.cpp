// Objective levels: stacking of equal-priority tasks, the velocity-to-configuration cache and the
// Jacobian clamp near joint position limits.
#include <cmath>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

using Levels = KinematicsSolver::ObjectiveLevels;
// Column count of the scripted Jacobians. The same value has to be passed to flush_priority_level,
// which stacks them.
constexpr int kNv = 3;

// Builds a task whose numbers tell where a stacked row came from: the goal counts up from the seed
// and the Jacobian is filled with it. Two rows with seed 1 give the goal (1, 2), three rows with
// seed 10 give (10, 11, 12).
std::shared_ptr<ScriptedTask> scripted(const std::string& name, int rows, double seed,
                                       TaskSolveMode mode, bool fallback = false, bool gradient = false) {
  Eigen::VectorXd goal = Eigen::VectorXd::LinSpaced(rows, seed, seed + rows - 1);
  Eigen::MatrixXd jacobian = Eigen::MatrixXd::Constant(rows, kNv, seed);
  return std::make_shared<ScriptedTask>(name, 4, goal, jacobian, mode, fallback, gradient);
}

// Fills the pending group by hand and flushes it once. The priority of 4 matches the one
// scripted() gives its tasks, and it is the value expected later in the merged config. Flushing
// has to empty the group, or the next level would contain these tasks again.
Levels flush(const std::vector<std::shared_ptr<ScriptedTask>>& group) {
  Levels levels;
  levels.current_priority = 4;
  for (const auto& task : group) levels.priority_group.push_back(task);
  levels.flush_priority_level(kNv);
  EXPECT_TRUE(levels.priority_group.empty());
  return levels;
}

// Two tasks of one priority share a level when their fallback flags agree and their modes are
// compatible, where SCALE and SCALE_ELASTIC count as compatible. Otherwise each task gets a level
// of its own, in the order in which they were added. A merged MIN_ERROR level reports no fallback
// even if both tasks ask for it.
TEST(ObjectiveLevels, EqualPriorityStackingTable) {
  using M = TaskSolveMode;
  struct Case {
    const char* name;
    M first;
    M second;
    bool fallback_first;
    bool fallback_second;
    std::size_t levels;
    M merged_mode;
    bool merged_fallback;
    bool is_scale;
    bool is_elastic;
  };
  const Case cases[] = {
      {"scale+scale", M::SCALE, M::SCALE, true, true, 1, M::SCALE, true, true, false},
      {"scale+elastic", M::SCALE, M::SCALE_ELASTIC, false, false, 1, M::SCALE, false, false, true},
      {"min_error+min_error", M::MIN_ERROR, M::MIN_ERROR, true, true, 1, M::MIN_ERROR, false, false, false},
      {"scale+min_error", M::SCALE, M::MIN_ERROR, false, false, 2, M::SCALE, false, false, false},
      {"scale, different fallback", M::SCALE, M::SCALE, true, false, 2, M::SCALE, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = scripted("a", 2, 1.0, c.first, c.fallback_first);
    const auto b = scripted("b", 3, 10.0, c.second, c.fallback_second);
    const Levels levels = flush({a, b});
    ASSERT_EQ(levels.goals.size(), c.levels);
    ASSERT_EQ(levels.jacobians.size(), c.levels);
    ASSERT_EQ(levels.objective_configs.size(), c.levels);
    ASSERT_EQ(levels.level_tasks.size(), c.levels);
    if (c.levels == 1) {
      EXPECT_EQ(levels.goals[0], (Eigen::VectorXd(5) << 1, 2, 10, 11, 12).finished());
      EXPECT_EQ(levels.jacobians[0].topRows(2), a->getJacobian());
      EXPECT_EQ(levels.jacobians[0].bottomRows(3), b->getJacobian());
      EXPECT_EQ(levels.objective_configs[0].priority, 4);
      EXPECT_EQ(levels.objective_configs[0].mode, c.merged_mode);
      EXPECT_EQ(levels.objective_configs[0].allow_min_error_fallback, c.merged_fallback);
      // A merged level belongs to no single task, so its task entry is null and has to be checked
      // before use. The separate levels below keep their task.
      EXPECT_EQ(levels.level_tasks[0], nullptr);
      EXPECT_EQ(levels.level_is_scale[0], c.is_scale);
      EXPECT_EQ(levels.level_is_elastic[0], c.is_elastic);
    } else {
      EXPECT_EQ(levels.level_tasks[0], a);
      EXPECT_EQ(levels.level_tasks[1], b);
      EXPECT_EQ(levels.goals[1], b->getVelocity());
      EXPECT_EQ(levels.objective_configs[1].mode, c.second);
      EXPECT_EQ(levels.objective_configs[1].allow_min_error_fallback, c.fallback_second);
    }
  }
}

// The elastic mode does not reach the solve config, which says SCALE. Only the level_is_elastic
// flag tells such a level from a plain scale level, for which level_is_scale is set instead.
TEST(ObjectiveLevels, PerTaskLevelsMapElasticToScale) {
  const auto elastic = scripted("e", 1, 1.0, TaskSolveMode::SCALE_ELASTIC, true);
  const auto min_error = scripted("m", 1, 2.0, TaskSolveMode::MIN_ERROR, false, true);
  const Levels levels = flush({elastic, min_error});
  ASSERT_EQ(levels.goals.size(), 2u);
  EXPECT_EQ(levels.objective_configs[0].mode, TaskSolveMode::SCALE);
  EXPECT_TRUE(levels.level_is_elastic[0]);
  EXPECT_FALSE(levels.level_is_scale[0]);
  EXPECT_TRUE(levels.objective_configs[1].gradient_objective);
  EXPECT_FALSE(levels.objective_configs[0].gradient_objective);
}

TEST(ObjectiveLevels, MergedLevelRowsAndGradientFlag) {
  // An empty velocity still counts its dimension: trailing zero rows.
  const auto empty = std::make_shared<ScriptedTask>("empty", 4, Eigen::VectorXd(), Eigen::MatrixXd(0, kNv));
  // The merged level is sized by the dimensions, 1 + 2 = 3 rows, and not by the length of the
  // velocities. The two rows without data must be zero, not uninitialised.
  empty->set_dimension(2);
  const auto gradient = scripted("g", 1, 3.0, TaskSolveMode::SCALE, false, true);
  const Levels levels = flush({gradient, empty});
  ASSERT_EQ(levels.goals.size(), 1u);
  EXPECT_EQ(levels.goals[0], Eigen::Vector3d(3.0, 0.0, 0.0));
  EXPECT_EQ(levels.jacobians[0].rows(), 3);
  EXPECT_TRUE(levels.jacobians[0].bottomRows(2).isZero());
  // One gradient task of the two is enough to mark the whole merged level.
  EXPECT_TRUE(levels.objective_configs[0].gradient_objective);

  // A goal larger than the task's dimension cannot be merged without writing past the level.
  const auto oversized = scripted("big", 4, 5.0, TaskSolveMode::SCALE);
  // By dimension the merged level would have 2 + 1 = 3 rows, but the goals need 2 + 4 = 6. The
  // tasks therefore stay apart, and the second level keeps all four of its goal entries.
  oversized->set_dimension(1);
  const Levels split = flush({scripted("a", 2, 1.0, TaskSolveMode::SCALE), oversized});
  ASSERT_EQ(split.goals.size(), 2u);
  EXPECT_EQ(split.goals[1].size(), 4);

  Levels none;
  // Flushing an empty group must not add an empty level.
  none.flush_priority_level(kNv);
  EXPECT_TRUE(none.goals.empty());
}

TEST(VelocityToConfigCache, FixedAndFloatingBase) {
  KinematicsSolver arm(make_arm());
  const std::vector<int> identity = {0, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(arm.velocity_to_config_index_cache(), identity);

  KinematicsSolver wheel(std::make_shared<RobotModel>(kWheelBase, true));
  ASSERT_EQ(wheel.robot()->model.nv, 9);
  // The six base velocities map to entries 0 to 5, but the floating base has seven configuration
  // entries, so the first joint sits at 7. The next joint takes two entries, 8 and 9, and has no
  // single one to map to. The last joint follows at 10.
  const std::vector<int> expected = {0, 1, 2, 3, 4, 5, 7, KinematicsSolver::kVelocityToConfigUnmapped, 10};
  EXPECT_EQ(wheel.velocity_to_config_index_cache(), expected);
  // Equal addresses show that the second call returns the stored vector and not a new one.
  EXPECT_EQ(&wheel.velocity_to_config_index_cache(), &wheel.velocity_to_config_index_cache());
}

class ClampNearLimits : public ::testing::Test {
 protected:
  // Joint 0 of the arm 2e-4 inside its lower limit, joint 1 2e-4 inside its upper limit, joint 2
  // exactly at its lower limit, joint 3 1e-3 beyond its upper limit, the rest in the middle.
  void SetUp() override {
    robot = make_arm();
    solver = std::make_unique<KinematicsSolver>(robot);
    const auto [lower, upper] = robot->get_joint_limits();
    Eigen::VectorXd q = Eigen::VectorXd::Zero(7);
    q[0] = lower[0] + 2e-4;
    q[1] = upper[1] - 2e-4;
    q[2] = lower[2];
    q[3] = upper[3] + 1e-3;
    // The configuration is assigned directly, with no kinematics update in these tests, so the
    // clamp has to work from it and the joint limits alone.
    robot->current_configuration = q;
  }

  std::shared_ptr<RobotModel> robot;
  std::unique_ptr<KinematicsSolver> solver;
};

// A task level's columns stay as they are near, at and beyond a limit: the joint box stops the
// joint on the side it binds. Cutting the entries of one sign hid the inward motion a task
// needed (a joint 2e-4 inside its limit never left it).
TEST_F(ClampNearLimits, TaskLevelsKeepTheirColumns) {
  // The rows have opposite signs in each column, so a cut of either sign at any of the four joints
  // near a limit would show up in one of them.
  Eigen::MatrixXd J(2, 7);
  J << -1, -1, -1, 1, 1, 1, 1,
        1,  1,  1, -1, -1, -1, -1;
  std::vector<Eigen::MatrixXd> jacobians = {J};
  const std::vector<Eigen::VectorXd> goals = {Eigen::Vector2d(1.0, 1.0)};
  const std::vector<ObjectiveSolveConfig> configs(1);
  solver->clamp_jacobians_near_joint_limits(jacobians, goals, configs, solver->velocity_to_config_index_cache());
  EXPECT_EQ(jacobians[0], J);
}

// The direction is judged by Jacobian entry times goal, not by the entry alone. In level 0, -1 * 1
// moves both joints down: joint 0 heads into its lower limit and loses its entry, joint 1 leaves
// its upper limit and keeps it. In level 1, -1 * -1 moves both up, and the outcome is swapped.
TEST_F(ClampNearLimits, GradientLevelKeepsColumnUnlessItsMotionHeadsIn) {
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(1, 7);
  J(0, 0) = -1.0;  // near lower
  J(0, 1) = -1.0;  // near upper
  std::vector<Eigen::MatrixXd> jacobians = {J, J};
  // Level 0 moves joint 0 down (into its limit); level 1 moves it up.
  const std::vector<Eigen::VectorXd> goals = {Eigen::VectorXd::Constant(1, 1.0), Eigen::VectorXd::Constant(1, -1.0)};
  std::vector<ObjectiveSolveConfig> configs(2);
  configs[0].gradient_objective = true;
  configs[1].gradient_objective = true;
  solver->clamp_jacobians_near_joint_limits(jacobians, goals, configs, solver->velocity_to_config_index_cache());
  EXPECT_EQ(jacobians[0](0, 0), 0.0);
  EXPECT_EQ(jacobians[0](0, 1), -1.0);
  EXPECT_EQ(jacobians[1](0, 0), -1.0);
  EXPECT_EQ(jacobians[1](0, 1), 0.0);
}

TEST_F(ClampNearLimits, ElasticBandAndMismatchedLevelsAreSkipped) {
  auto& band = Access::elastic_band(*solver);
  band.enabled = true;
  band.deltas = Eigen::VectorXd::Zero(7);
  // The band moves joint 0's lower limit out by 0.01, so the joint is 0.0102 away from it instead
  // of 2e-4 and no longer counts as near. Joint 2 has a delta of 0 and is still cut.
  band.deltas[0] = 0.01;
  // Gradient levels whose motion (-1 per joint) heads into joint 0's lower limit.
  Eigen::MatrixXd J = Eigen::MatrixXd::Constant(1, 7, -1.0);
  // The second level has five columns where the robot has seven, and the third has no rows
  // although its goal has an entry. Both must be passed over without reading outside the matrices.
  std::vector<Eigen::MatrixXd> jacobians = {J, Eigen::MatrixXd::Constant(1, 5, -1.0), Eigen::MatrixXd(0, 7)};
  const std::vector<Eigen::VectorXd> goals(3, Eigen::VectorXd::Constant(1, 1.0));
  std::vector<ObjectiveSolveConfig> configs(3);
  for (auto& config : configs) config.gradient_objective = true;
  solver->clamp_jacobians_near_joint_limits(jacobians, goals, configs, solver->velocity_to_config_index_cache());
  EXPECT_EQ(jacobians[0](0, 0), -1.0) << "limits widened by the band";
  EXPECT_EQ(jacobians[0](0, 1), -1.0) << "motion away from an upper limit stays";
  EXPECT_EQ(jacobians[0](0, 2), 0.0) << "motion into a lower limit is cut";
  EXPECT_TRUE((jacobians[1].array() == -1.0).all());
}

}  // namespace
}  // namespace soravel::test
