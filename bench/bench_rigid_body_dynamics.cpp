// RNEA and CRBA on the reference robots and the bundled arm. The reference robots come
// from tests/data/reference.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include "soravel/rigid_body/rigid_body.hpp"

namespace rb = soravel::rigid_body;

namespace {

struct Robot {
  const char* name;
  std::string path;
  bool floating_base;
};

// Maps a benchmark argument to a robot: 0 and 1 are the reference robots, and any other value
// falls through to the bundled arm. Only anymal_b is built with a floating base.
Robot robot(int which) {
  switch (which) {
    case 0:
      return {"panda", std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/panda.urdf", false};
    case 1:
      return {"anymal_b", std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf",
              true};
    default:
      return {"sora_arm7",
              std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf", false};
  }
}

struct State {
  Eigen::VectorXd q, v, a;
};

// A configuration within limits (finite bounds for a free flyer), v and a in [-1, 1].
State sample(const rb::Model& model) {
  // The fixed seed gives the same q, v and a on every run, so timings of one robot compare like
  // with like.
  rb::RandomGenerator rng(1);
  // Narrows each range to [-1, 1]: limits of -2.9 and 0.5 become -1 and 0.5, and an infinite bound
  // becomes finite. Each joint's range has to overlap [-1, 1], or lower would end up above upper.
  const Eigen::VectorXd lower = model.lower_position_limit.cwiseMax(-1.0);
  const Eigen::VectorXd upper = model.upper_position_limit.cwiseMin(1.0);
  State s{rb::random_configuration(model, lower, upper, rng), Eigen::VectorXd(model.nv),
          Eigen::VectorXd(model.nv)};
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 0; i < model.nv; ++i) {
    s.v(i) = u(rng);
    s.a(i) = u(rng);
  }
  return s;
}

template <typename Call>
void run(benchmark::State& state, Call call) {
  const Robot r = robot(static_cast<int>(state.range(0)));
  // Checked before the URDF is parsed, so an absent robot is reported as skipped with an error and
  // the other arguments still run.
  if (!std::ifstream(r.path)) {
    state.SkipWithError((std::string(r.name) + ": URDF not found").c_str());
    return;
  }
  const rb::Model model = rb::build_model_from_urdf(r.path, r.floating_base);
  // Built once outside the loop, so the timed part is the call alone, working on reused storage.
  rb::Data data(model);
  const State s = sample(model);
  for (auto _ : state) {
    call(model, data, s);
    // Forces the writes into data to count as observed, so the compiler cannot drop them between
    // iterations.
    benchmark::ClobberMemory();
  }
  state.SetLabel(r.name);
}

void BM_Rnea(benchmark::State& state) {
  run(state, [](const rb::Model& model, rb::Data& data, const State& s) {
    benchmark::DoNotOptimize(rb::rnea(model, data, s.q, s.v, s.a).data());
  });
}

void BM_Crba(benchmark::State& state) {
  run(state, [](const rb::Model& model, rb::Data& data, const State& s) {
    benchmark::DoNotOptimize(rb::crba(model, data, s.q).data());
  });
}

void BM_GeneralizedGravity(benchmark::State& state) {
  run(state, [](const rb::Model& model, rb::Data& data, const State& s) {
    benchmark::DoNotOptimize(rb::generalized_gravity(model, data, s.q).data());
  });
}

}  // namespace

BENCHMARK(BM_Rnea)->DenseRange(0, 2);
BENCHMARK(BM_Crba)->DenseRange(0, 2);
BENCHMARK(BM_GeneralizedGravity)->DenseRange(0, 2);
