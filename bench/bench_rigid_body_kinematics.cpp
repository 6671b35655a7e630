// Forward kinematics (position level) and FK + frame placements on the reference robots and the
// bundled arm. The reference robots come from tests/data/reference.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "soravel/rigid_body/rigid_body.hpp"

namespace rb = soravel::rigid_body;

namespace {

struct Robot {
  std::string path;
  bool floating_base;
};

Robot robot(int which) {
  switch (which) {
    case 0:
      return {std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/panda.urdf", false};
    case 1:
      return {std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf", true};
    default:
      return {std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf", false};
  }
}

// Indexed by the same argument as robot(), so the order must match its cases. Unlike that switch
// there is no default here: an index above 2 would read past the end.
const char* const kNames[] = {"panda", "anymal_b", "sora_arm7"};

// A configuration within limits, with finite sampling bounds for a free flyer.
Eigen::VectorXd sample(const rb::Model& model) {
  rb::RandomGenerator rng(1);
  const Eigen::VectorXd lower = model.lower_position_limit.cwiseMax(-1.0);
  // With the line above, keeps the sampling box finite: an unbounded coordinate is drawn from [-1,
  // 1], while limits of -0.5 and 2 give [-0.5, 1].
  const Eigen::VectorXd upper = model.upper_position_limit.cwiseMin(1.0);
  return rb::random_configuration(model, lower, upper, rng);
}

// Shared body of both benchmarks; frames adds the frame placements to each timed iteration, so the
// difference between the two times is the cost of that step.
void run(benchmark::State& state, bool frames) {
  const int which = static_cast<int>(state.range(0));
  const Robot r = robot(which);
  if (!std::ifstream(r.path)) {
    state.SkipWithError((std::string(kNames[which]) + ": URDF not found").c_str());
    return;
  }
  const rb::Model model = rb::build_model_from_urdf(r.path, r.floating_base);
  rb::Data data(model);
  const Eigen::VectorXd q = sample(model);
  for (auto _ : state) {
    rb::forward_kinematics(model, data, q);
    // Takes no q and works from what data holds, so it has to come after forward_kinematics in the
    // same iteration.
    if (frames) rb::update_frame_placements(model, data);
    benchmark::DoNotOptimize(data.oMi.back());
    // Consumed with or without frames, which leaves the branch above as the only difference
    // between the two loops.
    benchmark::DoNotOptimize(data.oMf.back());
    benchmark::ClobberMemory();
  }
  state.SetLabel(kNames[which]);
}

void BM_ForwardKinematics(benchmark::State& state) { run(state, false); }
void BM_ForwardKinematicsFramePlacements(benchmark::State& state) { run(state, true); }

}  // namespace

// DenseRange includes both ends, giving one run each for 0, 1 and 2.
BENCHMARK(BM_ForwardKinematics)->DenseRange(0, 2);
BENCHMARK(BM_ForwardKinematicsFramePlacements)->DenseRange(0, 2);
