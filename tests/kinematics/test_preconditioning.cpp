// Preconditioning of objective levels against one-sided row families: levels are left alone,
// repaired in their null space or replaced by their projection off the violated rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "soravel/kinematics_solver.hpp"
#include "support/eigen_literals.hpp"
#include "support/honest_scale.hpp"
#include "support/tracking_scenes.hpp"

namespace soravel {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

using test::expect_honest;
using test::mat;
using test::vec;

struct Family {
  MatrixXd C;
  VectorXd lower;
  std::vector<bool> repairable;
};

bool precondition(std::vector<VectorXd>& goals, std::vector<MatrixXd>& jacobians,
                  const Family& family, double epsilon = 1e-6, double limit = 0.0,
                  bool project_goal = true, std::vector<bool> selection = {},
                  std::vector<VectorXd>* goal_copies = nullptr,
                  std::vector<MatrixXd>* jacobian_copies = nullptr) {
  if (selection.empty()) selection.assign(goals.size(), true);
  return KinematicsSolver::precondition_constraint_family(
      goals, jacobians, selection, family.C, family.lower, family.repairable, epsilon, limit,
      project_goal, goal_copies, jacobian_copies);
}

// Cases that leave every level exactly as it was and report no projection.
TEST(Preconditioning, LevelsLeftUnchanged) {
  struct Case {
    const char* name;
    MatrixXd J;
    VectorXd g;
    Family family;
    double epsilon;
    double limit;
    std::vector<bool> selection;
  };
  // J = e1 asks for x = e1; the row x2 >= 0.5 is violated but can be met along e2.
  const MatrixXd J1 = mat(1, 3, {1, 0, 0});
  const VectorXd g1 = vec({1});
  const Case cases[] = {
      {"lower of another length", J1, g1, {mat(1, 3, {-1, 0, 0}), vec({0, 0}), {}}, 1e-6, 0.0, {}},
      {"own velocity satisfies the rows", J1, g1, {mat(2, 3, {1, 0, 0, 0, 0, 1}), vec({0.5, -1}), {}},
       1e-6, 0.1, {}},
      {"violation within epsilon", J1, g1, {mat(1, 3, {-1, 0, 0}), vec({-1 + 5e-7}), {}}, 1e-6, 0.0,
       {}},
      {"epsilon 0 acts as 1e-10", J1, g1, {mat(1, 3, {-1, 0, 0}), vec({-1 + 5e-11}), {}}, 0.0, 0.0,
       {}},
      {"repairable in the null space", J1, g1, {mat(1, 3, {0, 1, 0}), vec({0.5}), {true}}, 1e-6, 0.0,
       {}},
      {"level not selected", J1, g1, {mat(1, 3, {-1, 0, 0}), vec({0}), {}}, 1e-6, 0.0, {false}},
      {"Jacobian of another column count", mat(1, 2, {1, 0}), g1, {mat(1, 3, {-1, 0, 0}), vec({0}), {}},
       1e-6, 0.0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VectorXd> goals{c.g};
    std::vector<MatrixXd> jacobians{c.J};
    EXPECT_FALSE(precondition(goals, jacobians, c.family, c.epsilon, c.limit, true, c.selection));
    EXPECT_EQ(goals[0], c.g);
    EXPECT_EQ(jacobians[0], c.J);
  }
}

TEST(Preconditioning, EpsilonZeroStillCatchesViolationsAboveTheFloor) {
  std::vector<VectorXd> goals{vec({1})};
  std::vector<MatrixXd> jacobians{mat(1, 3, {1, 0, 0})};
  EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 3, {-1, 0, 0}), vec({-1 + 2e-10}), {}}, 0.0));
}

TEST(Preconditioning, OneRowPushingIntoTheRowKeepsItsEntriesWhenNothingRemains) {
  // x1 <= 0 against a level that only moves x1: nothing of the level survives the projection.
  const MatrixXd J = mat(1, 3, {1, 0, 0});
  std::vector<VectorXd> goals{vec({1})};
  std::vector<MatrixXd> jacobians{J};
  EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 3, {-1, 0, 0}), vec({0}), {}}));
  EXPECT_EQ(jacobians[0], J);
  EXPECT_EQ(goals[0], vec({1}));
}

TEST(Preconditioning, ProjectedGoalKeepsWhatTheProjectedLevelCanProduce) {
  // J = (1 1 0), g = 2: x = (1, 1, 0) breaks x1 <= 0. Projected off e1 the level is (0 1 0); it
  // can still produce the whole goal (2), while its own velocity gives only 1.
  for (const bool project_goal : {true, false}) {
    SCOPED_TRACE(project_goal);
    std::vector<VectorXd> goals{vec({2})};
    std::vector<MatrixXd> jacobians{mat(1, 3, {1, 1, 0})};
    EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 3, {-1, 0, 0}), vec({0}), {}}, 1e-6, 0.0,
                             project_goal));
    ASSERT_EQ(jacobians[0].rows(), 1);
    // The row's sign is the decomposition's choice; J^T J and J^T g are not.
    EXPECT_TRUE((jacobians[0].transpose() * jacobians[0]).isApprox(mat(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 0})));
    const double expected = project_goal ? 2.0 : 1.0;
    EXPECT_TRUE((jacobians[0].transpose() * goals[0]).isApprox(vec({0, expected, 0})));
  }
}

// The collision form (goal not projected): a row's negative lower bound is the fastest approach
// its pair may take, and a level's own velocity x meets every violated row from the scale
// min lower_k / C_k x down. The level is left whole where motion in its null space meets the
// rows, or where that scale loses less of J x than projecting the rows' normals out (which holds
// the pairs at rate zero and replaces the goal); a pair at its floor (bound 0) or a goal mostly
// along the floor is projected.
TEST(Preconditioning, CollisionRowsLeaveALevelWholeWhereItsScaleLosesLess) {
  struct Case {
    const char* name;
    MatrixXd J;
    VectorXd g;
    Family family;
    bool projected;
    MatrixXd JtJ;  // of the projected level
    VectorXd Jtg;
  };
  const Case cases[] = {
      // x = e1 against x1 <= 0.5: scale 0.5 keeps half, the projection nothing.
      {"an approach at half the asked rate", mat(1, 3, {1, 0, 0}), vec({1}), {mat(1, 3, {-1, 0, 0}), vec({-0.5}), {}},
       false, {}, {}},
      // x = (1, 1, 0) against x1 <= 0.5: (0.5, 1.5, 0) meets the row and the whole goal.
      {"the goal met along the null space", mat(1, 3, {1, 1, 0}), vec({2}), {mat(1, 3, {-1, 0, 0}), vec({-0.5}), {}},
       false, {}, {}},
      // Two rows: 0.8 of x meets both; the projection off both normals keeps nothing of x.
      {"two rows, the nearer bound decides", mat(2, 3, {1, 0, 0, 0, 1, 0}), vec({1, 1}),
       {mat(2, 3, {-1, 0, 0, 0, -1, 0}), vec({-0.9, -0.8}), {}}, false, {}, {}},
      // x = (1, 0.2, 0) against x2 <= 0.1: scale 0.5 loses 0.51, the projection 0.2.
      {"a goal mostly along the floor", MatrixXd::Identity(3, 3), vec({1, 0.2, 0}),
       {mat(1, 3, {0, -1, 0}), vec({-0.1}), {}}, true, mat(3, 3, {1, 0, 0, 0, 0, 0, 0, 0, 1}), vec({1, 0, 0})},
      // One of the rows allows no approach: no scale above 0 meets it.
      {"a pair at its floor", MatrixXd::Identity(3, 3), vec({1, 1, 1}),
       {mat(2, 3, {-1, 0, 0, 0, -1, 0}), vec({-0.9, 0}), {}}, true, mat(3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 1}),
       vec({0, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VectorXd> goals{c.g};
    std::vector<MatrixXd> jacobians{c.J};
    EXPECT_EQ(precondition(goals, jacobians, c.family, 1e-6, 0.0, false), c.projected);
    if (!c.projected) {
      EXPECT_EQ(goals[0], c.g);
      EXPECT_EQ(jacobians[0], c.J);
      continue;
    }
    EXPECT_TRUE((jacobians[0].transpose() * jacobians[0]).isApprox(c.JtJ));
    EXPECT_TRUE((jacobians[0].transpose() * goals[0]).isApprox(c.Jtg));
  }
}

TEST(Preconditioning, ConditioningLimitRepairsIllConditionedLevelsFirst) {
  // Two rows, diag(1, s) on (x1, x2); the level's velocity e1 breaks x3 >= x1, which x3 (in the
  // null space) can mend, but the row is not flagged repairable.
  const Family family{mat(1, 3, {-1, 0, 1}), vec({0}), {false}};
  struct Case {
    double s;
    double limit;
    bool projected;
  };
  const Case cases[] = {{0.5, 0.1, true}, {0.05, 0.1, false}, {0.05, 0.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "s " << c.s << " limit " << c.limit);
    const MatrixXd J = mat(2, 3, {1, 0, 0, 0, c.s, 0});
    std::vector<VectorXd> goals{vec({1, 0})};
    std::vector<MatrixXd> jacobians{J};
    EXPECT_EQ(precondition(goals, jacobians, family, 1e-6, c.limit), c.projected);
    if (!c.projected) {
      EXPECT_EQ(jacobians[0], J);
      continue;
    }
    // J P with P removing (-1, 0, 1)/sqrt(2): rows (0.5, 0, 0.5) and (0, s, 0); full rank, so the
    // goal stays (1, 0).
    const MatrixXd JP = mat(2, 3, {0.5, 0, 0.5, 0, c.s, 0});
    ASSERT_EQ(jacobians[0].rows(), 2);
    EXPECT_LT((jacobians[0] * family.C.transpose()).norm(), 1e-12);
    EXPECT_TRUE((jacobians[0].transpose() * jacobians[0]).isApprox(JP.transpose() * JP));
    EXPECT_TRUE((jacobians[0].transpose() * goals[0]).isApprox(JP.transpose() * vec({1, 0})));
  }
}

TEST(Preconditioning, IllConditionedLevelWithoutNullSpaceIsProjected) {
  std::vector<VectorXd> goals{vec({1, 0})};
  std::vector<MatrixXd> jacobians{mat(2, 2, {1, 0, 0, 0.05})};
  EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 2, {-1, 0}), vec({0}), {false}}, 1e-6, 0.1));
  ASSERT_EQ(jacobians[0].rows(), 1);
  EXPECT_NEAR(std::abs(jacobians[0](0, 1)), 0.05, 1e-12);
  EXPECT_NEAR(jacobians[0](0, 0), 0.0, 1e-12);
}

TEST(Preconditioning, CopiesHoldOriginalGoalsAndProjectedJacobiansAcrossFamilies) {
  // Level 0 is compatible; level 1 = I3 with goal (1, 1, 1) breaks x1 <= 0, then (second family)
  // x2 <= 0.
  const MatrixXd J0 = mat(1, 3, {0, 0, 1});
  const VectorXd g0 = vec({-1});
  const VectorXd g1 = vec({1, 1, 1});
  std::vector<VectorXd> goals{g0, g1};
  std::vector<MatrixXd> jacobians{J0, MatrixXd::Identity(3, 3)};
  std::vector<VectorXd> goal_copies;
  std::vector<MatrixXd> jacobian_copies;
  EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 3, {-1, 0, 0}), vec({0}), {}}, 1e-6, 0.0, true,
                           {}, &goal_copies, &jacobian_copies));
  ASSERT_EQ(goal_copies.size(), 2u);
  ASSERT_EQ(jacobian_copies.size(), 2u);
  EXPECT_EQ(goal_copies[0], g0);
  EXPECT_EQ(goal_copies[1], g1);
  EXPECT_EQ(jacobian_copies[0], J0);
  EXPECT_TRUE(jacobian_copies[1].isApprox(mat(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 1})));
  EXPECT_EQ(jacobians[1].rows(), 2);

  // The reduced level is projected again; its copy stays paired with the three-row goal copy.
  EXPECT_TRUE(precondition(goals, jacobians, {mat(1, 3, {0, -1, 0}), vec({0}), {}}, 1e-6, 0.0, true,
                           {}, &goal_copies, &jacobian_copies));
  EXPECT_EQ(goal_copies[1], g1);
  ASSERT_EQ(jacobian_copies[1].rows(), 3);
  EXPECT_TRUE(jacobian_copies[1].isApprox(mat(3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 1})));
  ASSERT_EQ(jacobians[1].rows(), 1);
  EXPECT_TRUE((jacobians[1].transpose() * goals[1]).isApprox(vec({0, 0, 1})));

  // Without goal copies the empty Jacobian copies are not filled.
  std::vector<MatrixXd> lone_copies;
  std::vector<VectorXd> goals2{g1};
  std::vector<MatrixXd> jacobians2{MatrixXd::Identity(3, 3)};
  EXPECT_TRUE(precondition(goals2, jacobians2, {mat(1, 3, {-1, 0, 0}), vec({0}), {}}, 1e-6, 0.0,
                           true, {}, nullptr, &lone_copies));
  EXPECT_TRUE(lone_copies.empty());
}

// A tool at its nearest pair with a body of another chain, on one of four robots (humanoid and
// quadruped on contacts, dual arm, dual arm with mesh links), driven at a commanded rate with the
// pair's floor `gap` below its distance: solves with and without the collision rows, and the
// tool's rate by finite differences on a second model.
struct PairScene {
  static constexpr double kDt = 0.01;
  std::shared_ptr<RobotModel> robot;
  RobotModel meter;
  std::vector<const char*> contacts;
  Eigen::VectorXd q;
  std::size_t pair = 0;
  std::string tool;
  double floor = 0.0;
  Eigen::Vector3d toward = Eigen::Vector3d::Zero();  // the tool's way into the pair

  static std::string file(const std::string& name) {
    return name == "dual_mesh_arms" ? std::string(SORAVEL_TEST_DATA_DIR) + "/collision/dual_mesh_arms/dual_mesh_arms.urdf"
                                    : test::robot_file(name);
  }

  PairScene(const std::string& name, std::vector<const char*> contact_frames, double gap)
      : robot(std::make_shared<RobotModel>(file(name), test::StreamScene::free_base(name))),
        meter(file(name), test::StreamScene::free_base(name)),
        contacts(std::move(contact_frames)),
        q(test::mid_range_configuration(*robot)) {
    const bool meshes = name == "dual_mesh_arms";
    const std::vector<std::string> tools = meshes ? std::vector<std::string>{"l_tcp", "r_tcp"} : test::tool_frames(name);
    if (meshes) {  // the hands 2 cm apart
      q << 0.0387, -1.1408, -0.2366, -0.1447, 1.2610, -0.0242, 0.2351, -0.0071, 0.3417, -0.1617, 0.0986, -1.2902,
          -0.0127, -0.2527, 0.0;
    }
    robot->update_configuration(q);
    meter.update_configuration(q);

    // The nearest pair of a tool's body and a body of another chain.
    const rigid_body::Model& model = robot->model;
    const auto& geometry = *robot->collision_model;
    const auto on_chain = [&](std::size_t joint, std::size_t of) {
      for (; of > 0; of = model.parents[of])
        if (of == joint) return true;
      return joint == 0;
    };
    const std::vector<double> distances = meter.compute_collision_distances();
    pair = geometry.collision_pairs.size();
    for (std::size_t i = 0; i < geometry.collision_pairs.size(); ++i) {
      const std::size_t ja = geometry.objects[geometry.collision_pairs[i].first].parent_joint;
      const std::size_t jb = geometry.objects[geometry.collision_pairs[i].second].parent_joint;
      for (const std::string& t : tools) {
        const std::size_t jt = model.frames[model.find_frame(t)].parent_joint;
        if ((ja != jt && jb != jt) || on_chain(ja, jb) || on_chain(jb, ja)) continue;
        if (pair == geometry.collision_pairs.size() || distances[i] < distances[pair]) {
          pair = i;
          tool = t;
        }
      }
    }
    if (pair == geometry.collision_pairs.size()) return;
    floor = distances[pair] - gap;
    const auto& result = meter.collision_data->distance_results[pair];
    const bool tool_first =
        geometry.objects[geometry.collision_pairs[pair].first].parent_joint == model.frames[model.find_frame(tool)].parent_joint;
    toward = (tool_first ? 1.0 : -1.0) * (result.nearest_points[1] - result.nearest_points[0]).normalized();
  }

  bool found() const { return !tool.empty(); }

  VelocitySolverResult solve(const Eigen::Vector3d& command, bool rows) const {
    KinematicsSolver solver(robot);
    solver.dt(kDt);
    solver.set_damping(1e-3);
    for (const char* contact : contacts) solver.add_contact_frame(contact);
    solver.add_frame_task("tool", tool, TaskType::FRAME_POSITION)->setTargetPositionVelocity(command);
    solver.add_posture_task("posture")->setPriority(1);
    if (rows) solver.configure_collision_constraint(floor, {}, test::readme_collision_exclusions(*robot, floor), true, 8);
    return solver.solve_velocity(q);
  }

  Eigen::Vector3d tool_rate(const Eigen::VectorXd& v) {
    constexpr double h = 1e-6;
    meter.update_configuration(q);
    const Eigen::Vector3d p = meter.get_frame_pose(tool).translation();
    meter.update_configuration(meter.integrate(q, v, h));
    return Eigen::Vector3d((meter.get_frame_pose(tool).translation() - p) / h);
  }

  // That model's exact distance of the pair after a step of v.
  double distance_after(const Eigen::VectorXd& v) {
    meter.update_configuration(meter.integrate(q, v, kDt));
    return meter.compute_collision_distances()[pair];
  }
};

struct PairCase {
  const char* robot;
  std::vector<const char*> contacts;
};
const PairCase kPairCases[] = {{"romeo_laas_small", {"LLeg_effector", "RLeg_effector"}},
                               {"anymal_c", {"LF_FOOT", "RF_FOOT", "LH_FOOT"}},
                               {"pr2", {}},
                               {"dual_mesh_arms", {}}};

// A tool driven at 1 m/s straight at its nearest pair with another chain, the pair's floor 4 mm
// below it: its row lets the pair approach at 0.39 m/s. Projected off the rows, the level held
// the pair at rate zero and the solve reported SUCCESS at scale 1.0 while the tool's rate missed
// its rate without the rows by 0.27 (mesh arms) to 1.65 m/s (anymal_c). The solve now meets it
// (the other body gives way) or reports the share the rows let through: the reported scale is
// the share of the command the tool's rate (finite differences on a second model) achieves, that
// rate is a part of its rate in the same solve without collision rows, and the pair ends the step
// above its floor (that model's exact distance).
TEST(Preconditioning, ACollisionAwareSolveReportsTheShareItsRowsLetThrough) {
  for (const PairCase& c : kPairCases) {
    SCOPED_TRACE(c.robot);
    PairScene scene(c.robot, c.contacts, 0.004);
    ASSERT_TRUE(scene.found());
    const Eigen::Vector3d command = 1.0 * scene.toward;
    const VelocitySolverResult free = scene.solve(command, false);
    const VelocitySolverResult held = scene.solve(command, true);
    ASSERT_EQ(held.status, SolverStatus::SUCCESS) << held.status_message;
    ASSERT_FALSE(held.task_scales.empty());
    const double scale = held.task_scales[0];
    const Eigen::Vector3d free_rate = scene.tool_rate(free.joint_velocities);
    const Eigen::Vector3d rate = scene.tool_rate(held.joint_velocities);
    // The scale is the share of the command; the solve without rows may reach less than all of
    // it too (anymal_c's damped leg: 0.77), and the rows let through a part of that rate.
    expect_honest(held, rate, command);
    const double free_share = std::clamp(free_rate.dot(command) / command.squaredNorm(), 0.0, 1.0);
    ASSERT_GT(free_share, 0.5);
    EXPECT_LT((rate - scale / free_share * free_rate).norm(), 0.02 * free_rate.norm())
        << "scale " << scale << ", rate " << rate.transpose() << ", without rows " << free_rate.transpose();
    EXPECT_GE(scene.distance_after(held.joint_velocities), scene.floor - 1e-4);
  }
}

// The same pairs at their floor, the tool commanded at 0.3-1 m/s half into the pair and half
// along it: the level is projected off the pair's row, and its scale was measured against the
// projected goal (SUCCESS at scale 1.0 with the rate off the command by more than its size in
// pr2's hands-on-circles loop). The scale and error now describe the rate against the command.
TEST(Preconditioning, APairAtItsFloorReportsTheShareOfTheCommand) {
  for (const PairCase& c : kPairCases) {
    SCOPED_TRACE(c.robot);
    PairScene scene(c.robot, c.contacts, 0.0);
    ASSERT_TRUE(scene.found());
    const Eigen::Vector3d side = scene.toward.unitOrthogonal();
    for (const double speed : {0.3, 1.0}) {
      SCOPED_TRACE(speed);
      const Eigen::Vector3d command = speed * (scene.toward + side).normalized();
      const VelocitySolverResult held = scene.solve(command, true);
      ASSERT_EQ(held.joint_velocities.size(), scene.robot->nv()) << held.status_message;
      if (held.status == SolverStatus::SUCCESS) expect_honest(held, scene.tool_rate(held.joint_velocities), command);
      EXPECT_GE(scene.distance_after(held.joint_velocities), scene.floor - 1e-4);
    }
  }
}

}  // namespace
}  // namespace soravel
