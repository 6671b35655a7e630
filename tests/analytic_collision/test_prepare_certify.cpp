// Preparation of the native collision rows and the certificate of a step: regimes, activity,
// authority and recovery, the path proof, the refusal tables, and closed loops of prepared and
// certified steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "detail/collision/analytic_collision.hpp"
#include "soravel/model.hpp"

namespace sd = soravel::detail;
using soravel::AccelerationCollisionRegime;
using soravel::CollisionConstraintAccelerationPolicy;
using soravel::CollisionConstraintDefinition;
using soravel::CollisionConstraintOutsidePolicy;
using soravel::RobotModel;

namespace {

const std::string kSliders = std::string(SORAVEL_TEST_DATA_DIR) + "/model/four_sliders.urdf";

Eigen::VectorXd box(double a) { return Eigen::VectorXd::Constant(4, a); }

struct Native {
  RobotModel robot{kSliders};
  sd::CollisionDifferentialScratch scratch{robot};
  CollisionConstraintAccelerationPolicy policy;
  sd::CompiledAnalyticCollisionConstraint compiled;

  explicit Native(CollisionConstraintDefinition def = {}) { compile(def); }
  void compile(const CollisionConstraintDefinition& def) {
    compiled = sd::compile_analytic_collision_constraint(robot, def, policy);
    EXPECT_EQ(compiled.status, 0) << compiled.message;
  }
  sd::PreparedAnalyticCollisionConstraint prepare(const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                                  double dt = 0.01, double a = 100.0,
                                                  const std::string& label = "current-state") {
    return sd::prepare_analytic_collision_constraint(robot, scratch, compiled, policy, q, dq, dt, box(-a),
                                                     box(a), label);
  }
  sd::AnalyticCollisionStepCertificate certify(const sd::PreparedAnalyticCollisionConstraint& current,
                                               const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                               const Eigen::VectorXd& ddq, double dt = 0.01,
                                               double a = 100.0) {
    const Eigen::VectorXd q_next = q + dt * dq + 0.5 * dt * dt * ddq;
    const Eigen::VectorXd dq_next = dq + dt * ddq;
    return sd::certify_analytic_collision_step(robot, scratch, compiled, policy, current, q, dq, ddq, dt,
                                               q_next, dq_next, box(-a), box(a));
  }
};

CollisionConstraintDefinition only(const std::string& a, const std::string& b, double m = 0.05) {
  CollisionConstraintDefinition def;
  def.min_distance = m;
  def.include_pairs = {{a, b}};
  return def;
}

// post_a_0|s1_0: distance 0.0501 - q1 left of post_a, q1 - 0.2501 right of it.
Eigen::VectorXd at(double q1, double q2 = 0.5, double q3 = 0.5, double q4 = 0.5) {
  return Eigen::Vector4d(q1, q2, q3, q4);
}

TEST(PrepareNativeCollision, RegimesFloorsAndRecovery) {
  Native n(only("post_a_0", "s1_0"));
  const Eigen::VectorXd rest = Eigen::VectorXd::Zero(4);
  // Exactly at the floor and 1e-11 below it: the floor regime, a row on the current distance.
  for (const double below : {0.0, 1e-11}) {
    const double q1 = 0.0501 - 0.05 + below;
    const auto p = n.prepare(at(q1), rest);
    ASSERT_EQ(p.status, 0) << p.message;
    ASSERT_EQ(p.diagnostics.size(), 1u);
    EXPECT_EQ(p.diagnostics[0].regime, AccelerationCollisionRegime::EXACT_FLOOR);
    EXPECT_TRUE(p.diagnostics[0].state_rate_shaping_active);
    ASSERT_EQ(p.rows.coefficient_matrix.rows(), 1);
    EXPECT_EQ(p.rows.source_id, "native_collision:current-state");
    EXPECT_EQ(p.braking_witness_rows.size(), 1u);
    EXPECT_TRUE(std::isnan(p.diagnostics[0].endpoint_signed_distance_lower_bound));
    EXPECT_GE(p.rows.lower_bounds[0], -1e-9);  // may not get closer than it is
  }
  // 2 mm below: recovery, never asked faster than the maximum recovery rate.
  auto p = n.prepare(at(0.0021), rest, 0.01, 100.0);
  ASSERT_EQ(p.status, 0) << p.message;
  EXPECT_EQ(p.diagnostics[0].regime, AccelerationCollisionRegime::BELOW_LIMIT_RECOVERY);
  // ddd >= lower: from rest, the rate after the step is dt * lower, at most the recovery rate.
  EXPECT_GT(p.rows.lower_bounds[0], 0.0);
  EXPECT_LE(0.01 * p.rows.lower_bounds[0], 0.15 + 1e-12);
  const auto deep = n.prepare(at(0.0501 - 0.05 + 0.04), rest, 0.01, 1e4);
  ASSERT_EQ(deep.status, 0) << deep.message;
  EXPECT_LE(0.01 * deep.rows.lower_bounds[0], 0.15 + 1e-12);
  // REJECT refuses it, with its diagnostics entry.
  n.policy.outside_policy = CollisionConstraintOutsidePolicy::REJECT;
  p = n.prepare(at(0.0021), rest);
  EXPECT_EQ(p.status, 9);
  EXPECT_EQ(p.message, "current-state native collision pair 'post_a_0|s1_0' is below its configured minimum distance");
  EXPECT_EQ(p.diagnostics.size(), 1u);
  EXPECT_TRUE(p.pairs.empty());
  EXPECT_TRUE(p.rows.coefficient_matrix.size() == 0);
}

TEST(PrepareNativeCollision, ActivityOfFarPairs) {
  Native n;
  // Everything far and at rest or moving apart, with a box that cannot bring a pair beyond its
  // braking envelope in one step: no rows, every pair reported.
  const auto p = n.prepare(at(0.6, 0.6, 0.6, 0.6), Eigen::Vector4d(0.2, 0, 0, 0), 0.01, 1.0);
  ASSERT_EQ(p.status, 0) << p.message;
  EXPECT_EQ(p.rows.coefficient_matrix.rows(), 0);
  EXPECT_TRUE(p.braking_witness_rows.empty());
  EXPECT_EQ(p.diagnostics.size(), 14u);
  EXPECT_EQ(p.pairs.size(), 14u);
  EXPECT_EQ(p.pair_evaluations, 14u);
  for (const auto& d : p.diagnostics) {
    EXPECT_EQ(d.regime, AccelerationCollisionRegime::STRICT_INTERIOR);
    EXPECT_FALSE(d.state_rate_shaping_active);
    EXPECT_FALSE(d.braking_witness_required);
  }
  // A box of 100 could: the pairs it can drive toward each other get guard rows, which ask for
  // no braking witness.
  const auto guarded = n.prepare(at(0.6, 0.6, 0.6, 0.6), Eigen::Vector4d(0.2, 0, 0, 0), 0.01, 100.0);
  ASSERT_EQ(guarded.status, 0) << guarded.message;
  EXPECT_GT(guarded.rows.coefficient_matrix.rows(), 0);
  EXPECT_TRUE(guarded.braking_witness_rows.empty());
  // Without proximity activation the pairs that can be pushed apart get rows; s1|s2 and the like,
  // whose normal is across the sliders, cannot be and are refused.
  Native m(only("post_a_0", "s1_0"));
  m.policy.proximity_activation_enabled = false;
  const auto all = m.prepare(at(0.6), Eigen::Vector4d(0.2, 0, 0, 0));
  ASSERT_EQ(all.status, 0) << all.message;
  EXPECT_EQ(all.rows.coefficient_matrix.rows(), 1);
}

TEST(PrepareNativeCollision, PairsThatCannotCollideNeedNoAuthority) {
  // s1|s2 are 0.4 m apart across the slider axes: their distance has no Jacobian, so no joint
  // acceleration pushes them apart; with nothing near they need no braking either.
  Native n;
  auto p = n.prepare(at(0.5, 0.5, 0.5, 0.5), Eigen::VectorXd::Zero(4));
  EXPECT_EQ(p.status, 0) << p.message;
  // slider_1 at its upper limit (box upper 0): post_a|s1 0.75 m away needs no authority either.
  Eigen::VectorXd lo = box(-100), up = box(100);
  up[0] = 0.0;
  p = sd::prepare_analytic_collision_constraint(n.robot, n.scratch, n.compiled, n.policy, at(1.0, 0.5, 0.3, 0.7),
                                                Eigen::VectorXd::Zero(4), 0.01, lo, up, "current-state");
  EXPECT_EQ(p.status, 0) << p.message;
  // s3 braking at full box for its lower limit pins its side of the box: s2|s3, passing 0.81 m
  // apart at 0.23 m/s, gets a guard row braking with what the joints give at their limits, not
  // with the little this box leaves (which its approach already exceeds).
  lo = box(-10);
  up = box(10);
  lo[2] = 10.0;
  p = sd::prepare_analytic_collision_constraint(n.robot, n.scratch, n.compiled, n.policy, at(0.3, 0.77, 0.0001, 0.34),
                                                Eigen::Vector4d(0, -0.29, -0.014, 0.72), 0.01, lo, up, "current-state");
  EXPECT_EQ(p.status, 0) << p.message;
  // A pair that does need a row and cannot be pushed apart is still refused.
  Native near(only("post_a_0", "s1_0"));
  lo = box(-100);
  up = box(100);
  lo[0] = 0.0;  // s1 left of post_a separates by moving toward -x
  up[0] = 0.0;
  p = sd::prepare_analytic_collision_constraint(near.robot, near.scratch, near.compiled, near.policy, at(0.0001),
                                                Eigen::VectorXd::Zero(4), 0.01, lo, up, "current-state");
  EXPECT_EQ(p.status, 9);
  EXPECT_EQ(p.message, "current-state native collision pair 'post_a_0|s1_0' lacks outward braking authority");
  EXPECT_EQ(p.diagnostics.size(), 1u);
}

// A task pulls s1 toward x = 0 against post_a: each step takes the pull clipped to the rows and
// the box, and the certificate must accept it. Returns the number of accepted steps; stops at the
// first refusal (its message in *refusal).
int pull_against_post(Native& n, Eigen::VectorXd q, Eigen::VectorXd dq, int steps, std::string* refusal,
                      Eigen::VectorXd* q_end = nullptr) {
  const double dt = 0.01;
  int accepted = 0;
  for (int step = 0; step < steps; ++step) {
    const auto p = n.prepare(q, dq, dt);
    if (p.status != 0) {
      *refusal = p.message;
      break;
    }
    Eigen::VectorXd ddq = Eigen::VectorXd::Zero(4);
    ddq[0] = std::clamp(-50.0 * q[0] - 10.0 * dq[0], -100.0, 100.0);
    if (p.rows.coefficient_matrix.rows() == 1) {
      const double j = p.rows.coefficient_matrix(0, 0);  // +1: s1 right of post_a
      EXPECT_GT(j, 0.0);
      ddq[0] = std::min(std::max(ddq[0], (p.rows.lower_bounds[0] - p.rows.affine_bias[0]) / j), 100.0);
    }
    const auto c = n.certify(p, q, dq, ddq, dt);
    if (c.status != 0) {
      *refusal = c.message;
      break;
    }
    EXPECT_TRUE(c.step_certified && c.endpoint_validated);
    EXPECT_GE(c.diagnostics[0].lowest_path_signed_distance_lower_bound, 0.05 - 1e-9);
    q += dt * dq + 0.5 * dt * dt * ddq;
    dq += dt * ddq;
    ++accepted;
  }
  if (q_end) *q_end = q;
  return accepted;
}

TEST(PrepareNativeCollision, ApproachIsActivatedBeforeItsBrakingEnvelope) {
  Native n(only("post_a_0", "s1_0"));
  // 0.3 m/s toward the floor 0.1 m away is beyond the braking envelope sqrt(2 0.1 0.1): that
  // start is refused at once instead of after a run of accepted steps.
  std::string refusal;
  EXPECT_EQ(pull_against_post(n, at(0.40), Eigen::Vector4d(-0.3, 0, 0, 0), 50, &refusal), 0);
  EXPECT_EQ(refusal, "current-state native collision state box: linearized state-box "
                     "'native_collision:current-state' row 0: lower-bound braking envelope is already violated");
  // From rest the pull gets a guard row while still far beyond the margin, and is held to its
  // envelope; every accepted step stays above the floor.
  refusal.clear();
  Eigen::VectorXd q_end;
  EXPECT_GE(pull_against_post(n, at(0.6), Eigen::Vector4d::Zero(), 150, &refusal, &q_end), 150) << refusal;
  const auto first = n.prepare(at(0.6), Eigen::Vector4d::Zero());
  ASSERT_EQ(first.status, 0) << first.message;
  EXPECT_EQ(first.rows.coefficient_matrix.rows(), 1);
  EXPECT_TRUE(first.braking_witness_rows.empty());
  EXPECT_GT(q_end[0] - 0.2501 - 0.05, 0.05);
}

TEST(CertifyNativeCollision, FarPairIsCertifiedByItsRootInterval) {
  Native n(only("post_a_0", "s1_0"));
  const Eigen::VectorXd q = at(0.8), dq = Eigen::Vector4d(0.3, 0, 0, 0), ddq = Eigen::Vector4d(1, 0, 0, 0);
  const auto p = n.prepare(q, dq);
  ASSERT_EQ(p.status, 0) << p.message;
  const auto c = n.certify(p, q, dq, ddq);
  ASSERT_EQ(c.status, 0) << c.message;
  EXPECT_TRUE(c.endpoint_validated && c.step_certified);
  EXPECT_EQ(c.path_visited_nodes, 1u);
  EXPECT_EQ(c.certified_intervals, 1u);
  EXPECT_EQ(c.pair_evaluations, 2u);
  ASSERT_EQ(c.diagnostics.size(), 1u);
  EXPECT_TRUE(c.diagnostics[0].step_certified);
  const double end = 0.8 + 0.01 * 0.3 + 0.5e-4 - 0.2501;
  EXPECT_NEAR(c.diagnostics[0].endpoint_signed_distance_lower_bound, end, 1e-12);
  EXPECT_GE(c.diagnostics[0].lowest_path_signed_distance_lower_bound, 0.05);
  EXPECT_LE(c.diagnostics[0].lowest_path_signed_distance_lower_bound, 0.8 - 0.2501);
}

TEST(CertifyNativeCollision, TangentialMotionAtTheFloorIsCertifiedShallowly) {
  // post_a|s2 with its minimum distance at its current distance: s2 passes post_a sideways, its
  // distance f + 0.25 t^2 along the step. The triangle bound alone needs depth beyond 24 here.
  CollisionConstraintDefinition def = only("post_a_0", "s2_0");
  def.pair_minimum_distances = {{{"post_a_0", "s2_0"}, 0.4}};
  Native n(def);
  const Eigen::VectorXd q = at(0.5, 0.1501), dq = Eigen::Vector4d(0, 0.5, 0, 0);
  const auto p = n.prepare(q, dq);
  ASSERT_EQ(p.status, 0) << p.message;
  EXPECT_EQ(p.diagnostics[0].regime, AccelerationCollisionRegime::EXACT_FLOOR);
  const auto c = n.certify(p, q, dq, Eigen::VectorXd::Zero(4));
  ASSERT_EQ(c.status, 0) << c.message;
  EXPECT_LE(c.path_visited_nodes, 4u);
}

TEST(CertifyNativeCollision, ExactFloorIsCertifiedAgainstItsCurrentDistance) {
  Native n(only("post_a_0", "s1_0"));
  // 2 mm below its minimum distance, recovering: the floor is the current distance.
  const Eigen::VectorXd q = at(0.0021), dq = Eigen::Vector4d(-0.01, 0, 0, 0), ddq = Eigen::Vector4d(-4, 0, 0, 0);
  const auto p = n.prepare(q, dq);
  ASSERT_EQ(p.status, 0) << p.message;
  const auto c = n.certify(p, q, dq, ddq);
  ASSERT_EQ(c.status, 0) << c.message;
  EXPECT_GE(c.diagnostics[0].lowest_path_signed_distance_lower_bound, 0.0501 - 0.0021 - 1e-12);
  EXPECT_LT(c.diagnostics[0].lowest_path_signed_distance_lower_bound, 0.05);
}

TEST(CertifyNativeCollision, PredictedJointBoxIsNotBlamedOnCollision) {
  // slider_1 reaches its velocity limit at the end of the step: the next box forbids any further
  // acceleration, which is the box's business, not a collision's.
  Native n;
  const Eigen::VectorXd q = at(0.5, 0.1, 0.1, 0.1), dq = Eigen::Vector4d(0.99, 0, 0, 0), ddq = Eigen::Vector4d(1, 0, 0, 0);
  const auto p = n.prepare(q, dq);
  ASSERT_EQ(p.status, 0) << p.message;
  Eigen::VectorXd lo = box(-100), up = box(100);
  up[0] = 0.0;
  const auto c = sd::certify_analytic_collision_step(n.robot, n.scratch, n.compiled, n.policy, p, q, dq, ddq, 0.01,
                                                     q + 0.01 * dq + 0.5e-4 * ddq, dq + 0.01 * ddq, lo, up);
  EXPECT_EQ(c.status, 0) << c.message;
}

TEST(CertifyNativeCollision, RefusalTable) {
  Native n(only("post_a_0", "s2_0", 0.05));
  const Eigen::VectorXd q = at(0.5, 0.1501 - 0.005), dq = Eigen::Vector4d(0, 1.0, 0, 0);
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(4);
  const auto good = n.prepare(q, dq);
  ASSERT_EQ(good.status, 0) << good.message;
  const double dt = 0.01;
  auto q_next = [&](const Eigen::VectorXd& ddq) { return Eigen::VectorXd(q + dt * dq + 0.5 * dt * dt * ddq); };
  auto dq_next = [&](const Eigen::VectorXd& ddq) { return Eigen::VectorXd(dq + dt * ddq); };
  sd::PreparedAnalyticCollisionConstraint failed = good;
  failed.status = 9;

  // A pair passing sideways whose minimum distance lies just above its distance of closest approach.
  CollisionConstraintDefinition crossing = only("post_a_0", "s2_0");
  crossing.pair_minimum_distances = {{{"post_a_0", "s2_0"}, 0.4000001}};
  Native x(crossing);
  const Eigen::VectorXd qx = at(0.5, 0.1501 - 0.0005), dqx = Eigen::Vector4d(0, 0.1, 0, 0);
  const auto xp = x.prepare(qx, dqx);
  ASSERT_EQ(xp.status, 0) << xp.message;
  ASSERT_EQ(xp.diagnostics[0].regime, AccelerationCollisionRegime::STRICT_INTERIOR);

  // At its floor at rest: a slightly inward acceleration ends 5e-8 m below it, still moving in.
  Native f(only("post_a_0", "s1_0"));
  const Eigen::VectorXd qf = at(0.0001);
  const auto fp = f.prepare(qf, zero);
  ASSERT_EQ(fp.status, 0) << fp.message;

  struct Case {
    const char* label;
    std::function<sd::AnalyticCollisionStepCertificate()> run;
    int status;
    std::string message;
  };
  const Eigen::VectorXd inward = Eigen::Vector4d(1e-3, 0, 0, 0);  // s1 left of post_a moves +x inward
  const std::vector<Case> cases = {
      {"prepared constraint failed",
       [&] { return sd::certify_analytic_collision_step(n.robot, n.scratch, n.compiled, n.policy, failed, q, dq, zero,
                                                        dt, q_next(zero), dq_next(zero), box(-100), box(100)); },
       1, "native collision step certificate inputs are invalid"},
      {"nan acceleration",
       [&] { return n.certify(good, q, dq, Eigen::Vector4d(0, std::nan(""), 0, 0)); }, 1,
       "native collision step certificate inputs are invalid"},
      {"predicted state malformed",
       [&] { return sd::certify_analytic_collision_step(n.robot, n.scratch, n.compiled, n.policy, good, q, dq, zero,
                                                        dt, Eigen::Vector3d::Zero(), dq_next(zero), box(-100), box(100)); },
       1, "predicted-state native collision differential: collision differential state dimensions are inconsistent"},
      {"predicted state refused", [&] { return f.certify(fp, qf, zero, inward); }, 9,
       "predicted-state native collision state box: linearized state-box 'native_collision:predicted-state' "
       "row 0: outward lower-bound rate at the boundary"},
      {"model mismatch",
       [&] { return sd::certify_analytic_collision_step(n.robot, n.scratch, n.compiled, n.policy, good, q, dq, zero,
                                                        dt, q_next(Eigen::Vector4d(0, 5, 0, 0)), dq_next(zero), box(-100),
                                                        box(100)); },
       8, "native collision pair 'post_a_0|s2_0' did not satisfy the constant-acceleration sphere-center model"},
      {"crossing", [&] { return x.certify(xp, qx, dqx, zero); }, 9,
       "native collision path for 'post_a_0|s2_0' crosses its certified distance floor"},
  };
  for (const Case& c : cases) {
    const auto r = c.run();
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.message;
    EXPECT_EQ(r.message, c.message) << c.label;
    EXPECT_FALSE(r.endpoint_validated) << c.label;
    EXPECT_FALSE(r.step_certified) << c.label;
  }
  // Only the path failures keep the diagnostics and counters.
  const auto crossed = x.certify(xp, qx, dqx, zero);
  EXPECT_EQ(crossed.diagnostics.size(), 1u);
  EXPECT_EQ(crossed.path_visited_nodes, 1u);
  const auto bare = f.certify(fp, qf, zero, inward);
  EXPECT_TRUE(bare.diagnostics.empty());
  EXPECT_EQ(bare.pair_evaluations, 0u);
}

}  // namespace
