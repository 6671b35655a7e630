// Collision distances: every pair of anymal_b (boxes, cylinders, spheres) and of panda
// (meshes, boxes), forward kinematics and placements included; single primitive queries.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "soravel/rigid_body/geometry.hpp"
#include "soravel/rigid_body/rigid_body.hpp"

namespace rb = soravel::rigid_body;

namespace {

void AllPairs(benchmark::State& state, const std::string& robot, bool floating_base) {
  const std::string path =
      std::string(SORAVEL_REFERENCE_DIR) + "/robots/" + robot + "/" + robot + ".urdf";
  if (!std::ifstream(path)) {
    state.SkipWithError((robot + ": URDF not found").c_str());
    return;
  }
  const rb::Model model = rb::build_model_from_urdf(path, floating_base);
  rb::Data data(model);
  rb::GeometryModel gm = rb::build_geometry_from_urdf(model, path, rb::GeometryType::COLLISION,
                                                      path.substr(0, path.find_last_of('/')));
  gm.add_all_collision_pairs();
  rb::GeometryData gd(gm);

  // A few configurations within the limits, cycled.
  std::vector<Eigen::VectorXd> qs;
  rb::RandomGenerator rng(3);
  const Eigen::VectorXd lower = model.lower_position_limit.cwiseMax(-1.0);
  const Eigen::VectorXd upper = model.upper_position_limit.cwiseMin(1.0);
  for (int i = 0; i < 8; ++i) qs.push_back(rb::random_configuration(model, lower, upper, rng));

  std::size_t i = 0, penetrating = 0, queries = 0;
  for (auto _ : state) {
    rb::update_geometry_placements(model, data, gm, gd, qs[i++ % qs.size()]);
    for (rb::PairIndex k = 0; k < gm.npairs(); ++k) {
      const double d = rb::compute_distance(gm, gd, k).min_distance;
      penetrating += d < 0.0;
    }
    queries += gm.npairs();
    benchmark::ClobberMemory();
  }
  state.counters["pairs"] = static_cast<double>(gm.npairs());
  state.counters["penetrating_share"] =
      queries ? static_cast<double>(penetrating) / static_cast<double>(queries) : 0.0;
}
void AllPairsAnymal(benchmark::State& state) { AllPairs(state, "anymal_b", true); }
BENCHMARK(AllPairsAnymal)->Unit(benchmark::kMicrosecond);

// Nine meshes and eight boxes.
void AllPairsPanda(benchmark::State& state) { AllPairs(state, "panda", false); }
BENCHMARK(AllPairsPanda)->Unit(benchmark::kMicrosecond);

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
