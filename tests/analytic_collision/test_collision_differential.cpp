// Sphere-sphere pair differentials against central differences of the model's own distances,
// the failure table of the evaluations, and the scratch's ownership rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "detail/differential/collision_differential.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/geometry.hpp"

namespace sd = soravel::detail;
using soravel::RobotModel;

namespace {

// The data directory is a macro that must be defined when this test is compiled; the name is
// appended to it with its extension.
std::string model_path(const std::string& name) {
  return std::string(SORAVEL_TEST_DATA_DIR) + "/model/" + name;
}

// q + t v + t^2 a / 2 (every joint here is scalar).
Eigen::VectorXd along(const Eigen::VectorXd& q, const Eigen::VectorXd& v, const Eigen::VectorXd& a,
                      double t) {
  // At t = 0 this curve has velocity v and acceleration a, so differences over samples at +h and
  // -h estimate the first and second time derivatives of a distance at the state (q, v).
  return q + t * v + 0.5 * t * t * a;
}

// Distance of pair k at q by the model's own collision query.
double model_distance(RobotModel& robot, std::size_t k, const Eigen::VectorXd& q) {
  // Moves the robot itself to q and leaves it there. Callers hand q and v to the differential
  // evaluations explicitly, so they do not depend on the configuration left behind here.
  robot.update_configuration(q);
  return robot.compute_collision_distances()[k];
}

// Returns indices into collision_pairs in ascending order, the same numbering that model_distance
// and the evaluations use. Pairs with another shape are left out because the evaluations refuse
// them, and one such pair would fail a whole list.
std::vector<std::size_t> sphere_pairs(const RobotModel& robot) {
  std::vector<std::size_t> out;
  const auto& g = *robot.collision_model;
  for (std::size_t k = 0; k < g.npairs(); ++k) {
    const auto& p = g.collision_pairs[k];
    if (g.objects[p.first].shape->node_type() == soravel::rigid_body::NodeType::GEOM_SPHERE &&
        g.objects[p.second].shape->node_type() == soravel::rigid_body::NodeType::GEOM_SPHERE)
      out.push_back(k);
  }
  return out;
}

// Looks a pair up by object names, so the tests do not depend on where the pair stands in the
// collision_pairs of a model file.
std::size_t pair_of(const RobotModel& robot, const std::string& a, const std::string& b) {
  const auto& g = *robot.collision_model;
  return g.find_collision_pair({g.find_object(a), g.find_object(b)});
}

// Both bounds need one entry per velocity coordinate of the robot in the file, since the sampling
// loop indexes them up to nv: three for sphere_arm, four for four_sliders.
struct Fixture {
  std::string file;
  Eigen::VectorXd q_lo;
  Eigen::VectorXd q_hi;
};

class PairDifferentialTruth : public ::testing::TestWithParam<Fixture> {};

// Compares the analytic values with differences of distances from the model's own query, which
// works from configurations alone. An error in the Jacobian, rate or drift therefore cannot cancel
// against itself.
TEST_P(PairDifferentialTruth, JacobianRateAndDriftMatchCentralDifferences) {
  const Fixture& f = GetParam();
  RobotModel robot(model_path(f.file));
  sd::CollisionDifferentialScratch scratch(robot);
  const std::vector<std::size_t> pairs = sphere_pairs(robot);
  // Guards against a vacuous pass: with no sphere pairs the loops below would check nothing.
  ASSERT_GE(pairs.size(), 5u);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_real_distribution<double> s(-1.0, 1.0);
  const int n = robot.nv();
  int checked = 0;
  for (int trial = 0; trial < 6; ++trial) {
    Eigen::VectorXd q(n), v(n), a(n);
    for (int i = 0; i < n; ++i) {
      q[i] = f.q_lo[i] + u(rng) * (f.q_hi[i] - f.q_lo[i]);
      v[i] = s(rng);
      a[i] = 3.0 * s(rng);
    }
    // All pairs are evaluated before model_distance moves the robot. Entry j of the result belongs
    // to pairs[j], which the pair_index check below confirms.
    const auto list = sd::evaluate_selected_bounded_collision_pair_differentials_at_state(robot, scratch, pairs, q, v);
    ASSERT_EQ(list.status, 0) << list.message;
    ASSERT_EQ(list.differentials.size(), pairs.size());
    EXPECT_EQ(list.pair_evaluations, pairs.size());
    EXPECT_EQ(list.requested_pairs, pairs.size());
    for (std::size_t j = 0; j < pairs.size(); ++j) {
      const sd::BoundedCollisionPairDifferential& d = list.differentials[j];
      const std::size_t k = pairs[j];
      ASSERT_EQ(d.pair_index, k);
      const double d0 = model_distance(robot, k, q);
      EXPECT_NEAR(d.signed_distance, d0, 1e-12);
      // For two spheres the distance and its rate are exact, so the conservative bounds must equal
      // them bit for bit, without a tolerance.
      EXPECT_EQ(d.signed_distance_lower_bound, d.signed_distance);
      EXPECT_EQ(d.rate_upper_bound, d.rate);
      // J = dd/dq, coordinate by coordinate.
      for (int i = 0; i < n; ++i) {
        // Dividing by 2h = 2e-6 turns a rounding error near 1e-16 in the distances into about
        // 1e-10, well below the tolerance of 1e-7.
        const double h = 1e-6;
        Eigen::VectorXd qp = q, qm = q;
        qp[i] += h;
        qm[i] -= h;
        const double g = (model_distance(robot, k, qp) - model_distance(robot, k, qm)) / (2 * h);
        EXPECT_NEAR(d.jacobian(0, i), g, 1e-7) << f.file << " pair " << k << " column " << i;
      }
      // Rate and d2d/dt2 = J a + drift along q(t).
      const double h = 1e-3;
      // The step is larger here because the second difference divides by h squared. With h = 1e-3,
      // rounding near 1e-16 grows to about 1e-10; with the 1e-6 used for the Jacobian it would
      // grow to about 1e-4 and swamp the tolerance of 1e-5.
      const double dp = model_distance(robot, k, along(q, v, a, h));
      const double dm = model_distance(robot, k, along(q, v, a, -h));
      // The acceleration term of the curve is the same at +h and -h, so to leading order it
      // cancels and the velocity's share remains.
      EXPECT_NEAR(d.rate, (dp - dm) / (2 * h), 1e-5);
      const double second = (dp - 2 * d0 + dm) / (h * h);
      // The Jacobian is a single row, so the product with a has one entry. The drift is the part
      // of the second derivative that remains when the acceleration is zero.
      EXPECT_NEAR((d.jacobian * a)(0) + d.drift, second, 1e-5) << f.file << " pair " << k;
      // The relative center model: its velocity and acceleration.
      EXPECT_NEAR(d.normal.norm(), 1.0, 1e-14);
      // The absolute value covers overlapping spheres, whose signed distance is negative while the
      // gap between the witness points is a positive length.
      EXPECT_NEAR((d.witness_point_b - d.witness_point_a).norm(), std::abs(d.signed_distance), 1e-12);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 6 * static_cast<int>(pairs.size()));
}

// The last argument names each instance after its file up to the dot, for example sphere_arm,
// because GoogleTest accepts no dots in parameter names.
INSTANTIATE_TEST_SUITE_P(
    Robots, PairDifferentialTruth,
    ::testing::Values(Fixture{"sphere_arm.urdf", Eigen::Vector3d(-2.5, -2.5, -2.5), Eigen::Vector3d(2.5, 2.5, 2.5)},
                      Fixture{"four_sliders.urdf", Eigen::Vector4d(0.3, 0.0, 0.2, 0.1), Eigen::Vector4d(1.0, 1.0, 1.0, 1.0)}),
    [](const auto& info) { return info.param.file.substr(0, info.param.file.find('.')); });

TEST(PairDifferential, SpecialMotions) {
  RobotModel robot(model_path("sphere_arm.urdf"));
  sd::CollisionDifferentialScratch scratch(robot);
  const Eigen::VectorXd q = Eigen::Vector3d(0.3, -0.4, 0.7);
  const Eigen::VectorXd v = Eigen::Vector3d(0.5, 0.2, -0.9);
  // A sphere on the universe has no Jacobian and no drift: the pair's relative quantities are
  // those of the moving sphere alone.
  const std::size_t world = pair_of(robot, "base_0", "link_2_0");
  const auto r = sd::evaluate_bounded_collision_pair_differential_at_state(robot, scratch, world, q, v);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.differential->object_a, "base_0");
  EXPECT_EQ(r.differential->pair_key, "base_0|link_2_0");
  Eigen::MatrixXd jb;
  // Joint 0 is the universe, which no coordinate moves, so the columns are exactly zero whatever
  // point is passed in.
  sd::compute_sphere_center_jacobian(robot.model, *scratch.workspace(), 0, Eigen::Vector3d(1, 2, 3), jb);
  EXPECT_EQ(jb.norm(), 0.0);
  // Sideways relative velocity adds |v_t|^2 / |dc| to n . relative drift.
  const auto& d = *r.differential;
  // The rate is the normal component of the relative velocity, so subtracting its square leaves
  // the squared sideways speed. With velocity (3, 4), the normal along x and centers 2 apart, that
  // is 25 - 9 = 16, which adds 16 / 2 = 8 to the drift.
  const double tangential = d.relative_center_velocity.squaredNorm() - d.rate * d.rate;
  EXPECT_NEAR(d.drift, d.normal.dot(d.relative_center_drift) + tangential / (d.center_b - d.center_a).norm(), 1e-14);

  // All prismatic: two centers moving apart along the normal have no tangential term, and a
  // zero acceleration leaves a zero drift.
  RobotModel sliders(model_path("four_sliders.urdf"));
  sd::CollisionDifferentialScratch ss(sliders);
  const std::size_t k = pair_of(sliders, "post_a_0", "s1_0");
  const auto r2 = sd::evaluate_bounded_collision_pair_differential_at_state(
      sliders, ss, k, Eigen::Vector4d(0.5, 0, 0, 0), Eigen::Vector4d(0.7, 0, 0, 0));
  ASSERT_EQ(r2.status, 0) << r2.message;
  // The centers coincide when the first slider stands at 0.1501, so at 0.5 they are 0.3499 apart.
  // Subtracting the two radii, 0.1 together, leaves 0.2499.
  EXPECT_NEAR(r2.differential->signed_distance, 0.5 - 0.1501 - 0.1, 1e-15);
  EXPECT_NEAR(r2.differential->rate, 0.7, 1e-15);
  EXPECT_EQ(r2.differential->drift, 0.0);
}

TEST(PairDifferential, SweptSphereRadiusAddsToTheRadius) {
  RobotModel robot(model_path("four_sliders.urdf"));
  const std::size_t k = pair_of(robot, "post_a_0", "s1_0");
  const Eigen::VectorXd q = Eigen::Vector4d(0.5, 0, 0, 0);
  const Eigen::VectorXd v = Eigen::Vector4d::Zero();
  auto& obj = robot.collision_model->objects[robot.collision_model->find_object("s1_0")];
  // Replaces the whole shape, so the swept radius has to be set afterwards, on the new one. obj is
  // a reference into the robot's collision model, and the scratch is built once both edits are
  // done.
  obj.shape = soravel::rigid_body::CollisionShape::sphere(0.05);
  obj.shape->set_swept_sphere_radius(0.01);
  sd::CollisionDifferentialScratch scratch(robot);
  const auto r = sd::evaluate_bounded_collision_pair_differential_at_state(robot, scratch, k, q, v);
  ASSERT_EQ(r.status, 0) << r.message;
  // The radii now add up to 0.11: 0.05 for the post, 0.05 for the new sphere and 0.01 swept around
  // it. The distance is 0.2399 instead of 0.2499.
  EXPECT_NEAR(r.differential->signed_distance, 0.5 - 0.1501 - 0.11, 1e-15);
}

TEST(PairDifferential, FailureTable) {
  RobotModel robot(model_path("sphere_arm.urdf"));
  const Eigen::VectorXd q = Eigen::Vector3d(0.1, 0.2, 0.3);
  const Eigen::VectorXd v = Eigen::Vector3d::Zero();
  const std::size_t box = pair_of(robot, "base_0", "link_1_1");
  const std::size_t s1 = pair_of(robot, "base_0", "link_1_0");
  const std::size_t s2 = pair_of(robot, "base_0", "link_2_0");
  const std::size_t npairs = robot.collision_model->npairs();
  RobotModel floating(model_path("sphere_arm.urdf"), true);
  RobotModel other(model_path("sphere_arm.urdf"));

  // Each case holds a deferred call. The lambdas capture the locals of this test by reference, so
  // they must run while those are in scope, as the loop below does.
  struct Case {
    const char* label;
    int status;
    std::string message;
    std::function<sd::BoundedCollisionPairDifferentialResult()> run;
  };
  // A fresh scratch per call keeps one refused case from influencing the next. The vectors are
  // dynamic, so a state of the wrong length can be passed as well.
  auto single = [&](RobotModel& r, std::size_t k, Eigen::VectorXd qq, Eigen::VectorXd vv) {
    sd::CollisionDifferentialScratch s(r);
    return sd::evaluate_bounded_collision_pair_differential_at_state(r, s, k, qq, vv);
  };
  const double nan = std::nan("");
  std::vector<Case> cases = {
      {"short q", 1, "collision differential state dimensions are inconsistent",
       [&] { return single(robot, s1, Eigen::Vector2d(0, 0), v); }},
      {"nan v", 6, "collision differential state must be finite",
       [&] { return single(robot, s1, q, Eigen::Vector3d(0, nan, 0)); }},
      {"floating base", 1, "collision differential currently requires a fixed-base model",
       [&] {
         // State vectors sized for the floating model keep the dimension check from firing first.
         // Both refusals have status 1, so the message is what tells them apart.
         Eigen::VectorXd qf = floating.neutral_configuration();
         return single(floating, s1, qf, Eigen::VectorXd::Zero(floating.nv()));
       }},
      {"other robot", 1, "collision differential scratch belongs to another robot",
       [&] {
         // other is loaded from the same file as robot, so the refusal shows that a scratch is
         // tied to one robot object and not to an equal model.
         sd::CollisionDifferentialScratch s(other);
         return sd::evaluate_bounded_collision_pair_differential_at_state(robot, s, s1, q, v);
       }},
      {"index out of range", 1, "collision pair index is out of range",
       [&] { return single(robot, npairs, q, v); }},
      {"box", 1, "bounded collision differential currently supports only sphere-sphere pairs",
       [&] { return single(robot, box, q, v); }},
      {"inactive", 1, "collision pair is inactive",
       [&] {
         // The cases share this robot, so the mask entry is switched back on before returning; the
         // result is already stored by then.
         robot.collision_data->active_collision_pairs[s2] = false;
         auto r = single(robot, s2, q, v);
         robot.collision_data->active_collision_pairs[s2] = true;
         return r;
       }},
  };
  for (const Case& c : cases) {
    const auto r = c.run();
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.message, c.message) << c.label;
    // A refusal carries no differential, so callers must check the status before dereferencing it.
    EXPECT_FALSE(r.differential.has_value()) << c.label;
  }

  // Robots whose collision model is missing, or whose pair list changed after the scratch.
  RobotModel bare(model_path("sphere_arm.urdf"));
  // Built while the pair list is still complete. The geometry data is then rebuilt to fit the
  // shortened list, which leaves the scratch as the one part that disagrees with the model.
  sd::CollisionDifferentialScratch before(bare);
  bare.collision_model->remove_collision_pair(bare.collision_model->collision_pairs[0]);
  bare.collision_data = std::make_unique<soravel::rigid_body::GeometryData>(*bare.collision_model);
  auto r = sd::evaluate_bounded_collision_pair_differential_at_state(bare, before, 0, q, v);
  EXPECT_EQ(r.message, "collision differential geometry topology changed");
  bare.collision_model.reset();
  bare.collision_data.reset();
  // A scratch can be constructed for a robot without collision geometry; the refusal comes at
  // evaluation.
  sd::CollisionDifferentialScratch none(bare);
  r = sd::evaluate_bounded_collision_pair_differential_at_state(bare, none, 0, q, v);
  EXPECT_EQ(r.message, "collision differential requires collision geometry");

  // A robot mask of the wrong length.
  RobotModel masked(model_path("sphere_arm.urdf"));
  sd::CollisionDifferentialScratch ms(masked);
  // Shortens the mask alone. The pair list still matches the scratch, so this reaches a different
  // check from the changed topology above.
  masked.collision_data->active_collision_pairs.pop_back();
  r = sd::evaluate_bounded_collision_pair_differential_at_state(masked, ms, s1, q, v);
  EXPECT_EQ(r.message, "collision differential robot active-pair topology is inconsistent");
}

TEST(PairDifferential, CoincidentCentersAndOverlap) {
  RobotModel robot(model_path("four_sliders.urdf"));
  sd::CollisionDifferentialScratch scratch(robot);
  const std::size_t k = pair_of(robot, "post_a_0", "s1_0");
  const Eigen::VectorXd v = Eigen::Vector4d::Zero();
  // At 0.1501 the centers coincide and the normal has no direction. The next call, 1e-13 further
  // on, must be refused too, so the check needs a threshold and not a comparison with zero.
  auto r = sd::evaluate_bounded_collision_pair_differential_at_state(robot, scratch, k,
                                                                    Eigen::Vector4d(0.1501, 0, 0, 0), v);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.message, "sphere-sphere distance has coincident or numerically indistinguishable centers");
  r = sd::evaluate_bounded_collision_pair_differential_at_state(robot, scratch, k,
                                                               Eigen::Vector4d(0.1501 + 1e-13, 0, 0, 0), v);
  EXPECT_EQ(r.status, 2);
  // Overlap is an ordinary result: the centers are 0.0501 apart and the radii add up to 0.1,
  // giving -0.0499.
  r = sd::evaluate_bounded_collision_pair_differential_at_state(robot, scratch, k,
                                                               Eigen::Vector4d(0.1, 0, 0, 0), v);
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_NEAR(r.differential->signed_distance, 0.0501 - 0.1, 1e-15);
}

TEST(PairDifferentialList, CountsAndRefusals) {
  RobotModel robot(model_path("sphere_arm.urdf"));
  sd::CollisionDifferentialScratch scratch(robot);
  const Eigen::VectorXd q = Eigen::Vector3d(0.1, 0.2, 0.3);
  const Eigen::VectorXd v = Eigen::Vector3d(0.1, 0, 0);
  const std::size_t box = pair_of(robot, "base_0", "link_1_1");
  const std::size_t s1 = pair_of(robot, "base_0", "link_1_0");
  const std::size_t s2 = pair_of(robot, "base_0", "link_2_0");
  const std::size_t s3 = pair_of(robot, "base_0", "link_3_0");

  // An empty request is refused, not answered with an empty success. The two list forms word it
  // differently, as pairs must be active in one and merely in the catalog in the other.
  auto list = sd::evaluate_bounded_collision_pair_differentials_at_state(robot, scratch, {}, q, v);
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.message, "collision differential selected no active pairs");
  EXPECT_EQ(list.pair_evaluations, 0u);
  EXPECT_EQ(list.requested_pairs, 0u);
  list = sd::evaluate_selected_bounded_collision_pair_differentials_at_state(robot, scratch, {}, q, v);
  EXPECT_EQ(list.message, "collision differential selected no catalog pairs");

  list = sd::evaluate_bounded_collision_pair_differentials_at_state(robot, scratch, {s1, s2, box, s3}, q, v);
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.message, "bounded collision differential currently supports only sphere-sphere pairs");
  EXPECT_TRUE(list.differentials.empty());
  // Pairs are taken in the given order and the first refusal ends the list. The box pair is third,
  // so its attempt counts, s3 is not reached, and the two results already computed are dropped.
  EXPECT_EQ(list.pair_evaluations, 3u);
  EXPECT_EQ(list.requested_pairs, 4u);

  // Inactive pairs: refused by index, evaluated when selected, skipped by the all-active form.
  auto& mask = robot.collision_data->active_collision_pairs;
  // mask refers to the robot's own flags. Only s1 and s3 are switched back on, which leaves s2 and
  // the box pair inactive.
  std::fill(mask.begin(), mask.end(), false);
  mask[s1] = true;
  mask[s3] = true;
  list = sd::evaluate_bounded_collision_pair_differentials_at_state(robot, scratch, {s1, s2}, q, v);
  EXPECT_EQ(list.message, "collision pair is inactive");
  list = sd::evaluate_selected_bounded_collision_pair_differentials_at_state(robot, scratch, {s1, s2}, q, v);
  EXPECT_EQ(list.status, 0) << list.message;
  // Succeeds because the box pair is masked out; an active one would have refused the list.
  // Results follow the catalog order, so s1 comes before s3.
  list = sd::evaluate_all_active_bounded_collision_pair_differentials_at_state(robot, scratch, q, v);
  ASSERT_EQ(list.status, 0) << list.message;
  ASSERT_EQ(list.differentials.size(), 2u);
  EXPECT_EQ(list.differentials[0].pair_index, s1);
  EXPECT_EQ(list.differentials[1].pair_index, s3);
  std::fill(mask.begin(), mask.end(), false);
  list = sd::evaluate_all_active_bounded_collision_pair_differentials_at_state(robot, scratch, q, v);
  EXPECT_EQ(list.message, "collision differential found no active pairs");
}

TEST(CollisionDifferentialScratch, MovedFromAndStateUntouched) {
  RobotModel robot(model_path("sphere_arm.urdf"));
  robot.update_kinematics(Eigen::Vector3d(0.4, 0.5, 0.6), Eigen::Vector3d(1, 1, 1));
  // The configuration and placements are copied here, so the comparisons at the end are against
  // values from before the evaluations.
  const Eigen::VectorXd q0 = robot.get_current_configuration();
  const auto oMi0 = robot.data.oMi;
  const auto placements0 = robot.collision_data->oMg;
  sd::CollisionDifferentialScratch a(robot);
  sd::CollisionDifferentialScratch b(std::move(a));
  EXPECT_EQ(a.workspace(), nullptr);
  // The state has the right length for this robot, so the refusal comes from the emptied scratch,
  // which must be reported without using its null workspace.
  const auto r = sd::evaluate_bounded_collision_pair_differential_at_state(
      robot, a, 0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
  EXPECT_EQ(r.message, "collision differential state dimensions are inconsistent");
  sd::CollisionDifferentialScratch c(robot);
  // c already owns a workspace, so this covers move assignment over a live scratch as well as a
  // second transfer of the first one.
  c = std::move(b);
  // The state differs from the one set on the robot, so an evaluation that wrote into the robot's
  // own data would show up in the exact comparisons below.
  const auto ok = sd::evaluate_all_active_bounded_collision_pair_differentials_at_state(
      robot, c, Eigen::Vector3d(-1, 2, 0.5), Eigen::Vector3d(0.3, 0.1, 0.2));
  EXPECT_EQ(ok.status, 1);  // the box pair
  EXPECT_EQ(robot.get_current_configuration(), q0);
  for (std::size_t j = 0; j < oMi0.size(); ++j)
    EXPECT_EQ(robot.data.oMi[j].translation(), oMi0[j].translation());
  for (std::size_t g = 0; g < placements0.size(); ++g)
    EXPECT_EQ(robot.collision_data->oMg[g].translation(), placements0[g].translation());
}

// The smaller name comes first, so both argument orders give one key. A prefix sorts before the
// longer name, and two equal names are both kept.
TEST(PairKey, OrderAndPrefixes) {
  EXPECT_EQ(sd::make_unordered_pair_key("b", "a"), "a|b");
  EXPECT_EQ(sd::make_unordered_pair_key("a", "b"), "a|b");
  EXPECT_EQ(sd::make_unordered_pair_key("ab", "a"), "a|ab");
  EXPECT_EQ(sd::make_unordered_pair_key("x", "x"), "x|x");
}

}  // namespace
