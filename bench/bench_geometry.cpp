// Collision distances: every pair of anymal_b (boxes, cylinders, spheres) and of panda
// (meshes, boxes), forward kinematics and placements included; mesh pairs near contact and
// crossing, each measured from scratch and from its last answer; single primitive queries.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <utility>
#include <string>
#include <vector>

#include "soravel/rigid_body/geometry.hpp"
#include "soravel/rigid_body/rigid_body.hpp"

namespace rb = soravel::rigid_body;

namespace {

// One iteration places the geometry for one configuration and then queries every pair, so the
// reported time is that of a whole sweep; dividing it by the pairs counter gives the mean cost of
// a pair.
void AllPairs(benchmark::State& state, const std::string& robot, bool floating_base) {
  const std::string path =
      std::string(SORAVEL_REFERENCE_DIR) + "/robots/" + robot + "/" + robot + ".urdf";
  if (!std::ifstream(path)) {
    state.SkipWithError((robot + ": URDF not found").c_str());
    return;
  }
  const rb::Model model = rb::build_model_from_urdf(path, floating_base);
  rb::Data data(model);
  // The last argument is the URDF's own directory, used to find mesh files: a path ending in
  // /panda/panda.urdf is cut to the part ending in /panda.
  rb::GeometryModel gm = rb::build_geometry_from_urdf(model, path, rb::GeometryType::COLLISION,
                                                      path.substr(0, path.find_last_of('/')));
  gm.add_all_collision_pairs();
  // Constructed from gm, so the pair list is settled first.
  rb::GeometryData gd(gm);

  // A few configurations within the limits, cycled.
  std::vector<Eigen::VectorXd> qs;
  // The fixed seed gives the same configurations on every run, which keeps timings comparable.
  rb::RandomGenerator rng(3);
  // Limits are cut to [-1, 1]: a range of [-3, -0.1] is sampled in [-1, -0.1], and an unbounded
  // coordinate such as the base position in [-1, 1]. A range lying wholly outside [-1, 1] would
  // leave lower above upper.
  const Eigen::VectorXd lower = model.lower_position_limit.cwiseMax(-1.0);
  const Eigen::VectorXd upper = model.upper_position_limit.cwiseMin(1.0);
  for (int i = 0; i < 8; ++i) qs.push_back(rb::random_configuration(model, lower, upper, rng));

  std::size_t i = 0, penetrating = 0, queries = 0;
  for (auto _ : state) {
    rb::update_geometry_placements(model, data, gm, gd, qs[i++ % qs.size()]);
    for (rb::PairIndex k = 0; k < gm.npairs(); ++k) {
      const double d = rb::compute_distance(gm, gd, k).min_distance;
      // Adds one for a negative distance, meaning overlap; exact touching at zero is not counted.
      // Using d here also keeps the query from being optimized away.
      penetrating += d < 0.0;
    }
    queries += gm.npairs();
    benchmark::ClobberMemory();
  }
  state.counters["pairs"] = static_cast<double>(gm.npairs());
  // A share over all queries of all iterations: 30 overlaps in 1000 queries give 0.03. The test
  // avoids dividing by zero.
  state.counters["penetrating_share"] =
      queries ? static_cast<double>(penetrating) / static_cast<double>(queries) : 0.0;
}
void AllPairsAnymal(benchmark::State& state) { AllPairs(state, "anymal_b", true); }
BENCHMARK(AllPairsAnymal)->Unit(benchmark::kMicrosecond);

// Nine meshes and eight boxes.
void AllPairsPanda(benchmark::State& state) { AllPairs(state, "panda", false); }
BENCHMARK(AllPairsPanda)->Unit(benchmark::kMicrosecond);

// Mesh-mesh pairs of a robot at random configurations, those within `reach` (crossing ones
// included), one query per iteration: from scratch (`warm` false: no last answer) or from the
// pair's answer at the previous configuration of a small motion (the control-loop case).
void NearMeshPairs(benchmark::State& state, const std::string& path, double reach, bool warm) {
  if (!std::ifstream(path)) {
    state.SkipWithError(("URDF not found: " + path).c_str());
    return;
  }
  const rb::Model model = rb::build_model_from_urdf(path, false);
  rb::Data data(model);
  rb::GeometryModel gm = rb::build_geometry_from_urdf(model, path, rb::GeometryType::COLLISION,
                                                      path.substr(0, path.find_last_of('/')));
  gm.add_all_collision_pairs();
  // Pairs on one joint or on neighbouring joints touch by design.
  gm.remove_collision_pairs_if([&](const rb::CollisionPair& p) {
    // Null shapes are tested first, so is_mesh is never called on one. The parent test runs both
    // ways because either object of the pair may sit on the child joint.
    const rb::GeometryObject& a = gm.objects[p.first];
    const rb::GeometryObject& b = gm.objects[p.second];
    return !a.shape || !b.shape || !a.shape->is_mesh() || !b.shape->is_mesh() ||
           a.parent_joint == b.parent_joint || model.parents[a.parent_joint] == b.parent_joint ||
           model.parents[b.parent_joint] == a.parent_joint;
  });
  rb::GeometryData gd(gm);
  // Placements are held by value, since gd.oMg is overwritten at each new configuration.
  struct Case {
    rb::PairIndex pair;
    rb::SE3 Ma0, Mb0, Ma, Mb;  // the previous configuration's placements, then this one's
  };
  std::vector<Case> cases;
  rb::RandomGenerator rng(7);
  // The case count is checked only between configurations, so the list can pass 300: with 299
  // cases and five more near pairs it ends at 304.
  for (int k = 0; k < 200 && cases.size() < 300; ++k) {
    const Eigen::VectorXd q = rb::random_configuration(model, model.lower_position_limit, model.upper_position_limit, rng);
    Eigen::VectorXd q0 = q;
    // The factor cycles through -1, 0 and 1, so q0 is q + 0.005, q and q - 0.005 for joints 0, 1
    // and 2. Plain subtraction suits this fixed-base model, and q0 may fall slightly outside the
    // limits.
    for (int i = 0; i < q0.size(); ++i) q0[i] -= 0.005 * ((i % 3) - 1.0);  // a step of the loop before
    rb::update_geometry_placements(model, data, gm, gd, q0);
    // A copy, because the next update rewrites gd.oMg.
    const std::vector<rb::SE3> before = gd.oMg;
    rb::update_geometry_placements(model, data, gm, gd, q);
    for (rb::PairIndex i = 0; i < gm.npairs(); ++i) {
      // Written as a negated comparison so that a NaN distance is dropped as well.
      if (!(rb::compute_distance(gm, gd, i).min_distance < reach)) continue;
      const rb::CollisionPair& p = gm.collision_pairs[i];
      cases.push_back({i, before[p.first], before[p.second], gd.oMg[p.first], gd.oMg[p.second]});
    }
  }
  if (cases.empty()) {
    state.SkipWithError("no pair near contact");
    return;
  }
  std::vector<rb::DistanceResult> last(cases.size());
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const rb::CollisionPair& p = gm.collision_pairs[cases[c].pair];
    // Untimed; fills the answer each warm query starts from.
    rb::shape_distance(*gm.objects[p.first].shape, cases[c].Ma0, *gm.objects[p.second].shape, cases[c].Mb0,
                       rb::DistanceRequest(), last[c]);
  }
  std::size_t c = 0;
  rb::DistanceResult result;
  for (auto _ : state) {
    const Case& x = cases[c];
    const rb::CollisionPair& p = gm.collision_pairs[x.pair];
    // The starting answer is restored every time, because the query writes into result. Otherwise
    // a case would start from the answer of the case before it.
    result = warm ? last[c] : rb::DistanceResult();
    rb::shape_distance(*gm.objects[p.first].shape, x.Ma, *gm.objects[p.second].shape, x.Mb,
                       rb::DistanceRequest(), result);
    benchmark::DoNotOptimize(result.min_distance);
    c = (c + 1) % cases.size();
  }
  state.counters["cases"] = static_cast<double>(cases.size());
}
const std::string kPandaUrdf = std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/panda.urdf";
const std::string kMeshArmsUrdf =
    std::string(SORAVEL_SOURCE_DIR) + "/tests/data/collision/dual_mesh_arms/dual_mesh_arms.urdf";
// The cold and warm versions of a robot must keep the same path and reach, or their times would no
// longer compare the same cases.
void NearMeshPairsPanda(benchmark::State& s) { NearMeshPairs(s, kPandaUrdf, 0.15, false); }
void NearMeshPairsPandaWarm(benchmark::State& s) { NearMeshPairs(s, kPandaUrdf, 0.15, true); }
void NearMeshPairsMeshArms(benchmark::State& s) { NearMeshPairs(s, kMeshArmsUrdf, 0.08, false); }
void NearMeshPairsMeshArmsWarm(benchmark::State& s) { NearMeshPairs(s, kMeshArmsUrdf, 0.08, true); }
BENCHMARK(NearMeshPairsPanda)->Unit(benchmark::kMicrosecond);
BENCHMARK(NearMeshPairsPandaWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(NearMeshPairsMeshArms)->Unit(benchmark::kMicrosecond);
BENCHMARK(NearMeshPairsMeshArmsWarm)->Unit(benchmark::kMicrosecond);

// Both placements are fixed and result lives outside the loop, so from the second iteration on
// each query is handed the previous answer to the same problem.
void Pair(benchmark::State& state, const std::shared_ptr<rb::CollisionShape>& a,
          const std::shared_ptr<rb::CollisionShape>& b) {
  const rb::SE3 Ma(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix(),
                   Eigen::Vector3d(0.1, 0.2, 0.3));
  const rb::SE3 Mb(Eigen::AngleAxisd(1.1, Eigen::Vector3d(3, 1, 2).normalized()).toRotationMatrix(),
                   Eigen::Vector3d(0.6, 0.1, 0.5));
  const rb::DistanceRequest request;
  rb::DistanceResult result;
  for (auto _ : state) {
    rb::shape_distance(*a, Ma, *b, Mb, request, result);
    benchmark::DoNotOptimize(result.min_distance);
  }
}

// The centres differ by (0.5, -0.1, 0.2), a distance of 0.548; less the radii 0.1 and 0.2, the gap
// is about 0.248, so this measures the separated case.
void SphereSphere(benchmark::State& state) {
  Pair(state, rb::CollisionShape::sphere(0.1), rb::CollisionShape::sphere(0.2));
}
BENCHMARK(SphereSphere);

void CapsuleCapsule(benchmark::State& state) {
  Pair(state, rb::CollisionShape::capsule(0.05, 0.4), rb::CollisionShape::capsule(0.08, 0.3));
}
BENCHMARK(CapsuleCapsule);

void BoxCylinder(benchmark::State& state) {
  Pair(state, rb::CollisionShape::box(0.2, 0.3, 0.1), rb::CollisionShape::cylinder(0.05, 0.3));
}
BENCHMARK(BoxCylinder);

// The centres are about 0.245 apart while each cylinder contains a ball of radius 0.2 about its
// centre, so the two overlap whatever the rotation.
void CylinderCylinderPenetrating(benchmark::State& state) {
  const auto c = rb::CollisionShape::cylinder(0.2, 0.6);
  const rb::SE3 Mb(Eigen::AngleAxisd(1.1, Eigen::Vector3d(3, 1, 2).normalized()).toRotationMatrix(),
                   Eigen::Vector3d(0.2, 0.1, 0.1));
  rb::DistanceResult result;
  for (auto _ : state) {
    rb::shape_distance(*c, rb::SE3(), *c, Mb, rb::DistanceRequest(), result);
    benchmark::DoNotOptimize(result.min_distance);
  }
}
BENCHMARK(CylinderCylinderPenetrating);

}  // namespace
