// Joint Jacobians, one frame Jacobian (LOCAL_WORLD_ALIGNED) from computed joint Jacobians, the
// centre of mass with its Jacobian, and the centroidal map, on the reference robots and the
// bundled arm. The reference robots come from tests/data/reference.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "soravel/rigid_body/rigid_body.hpp"

namespace rb = soravel::rigid_body;

namespace {

struct Robot {
  std::string path;
  bool floating_base;
  const char* name;
  const char* tip;  // frame of the frame-Jacobian benchmark
};

Robot robot(int which) {
  switch (which) {
    case 0:
      return {std::string(SORAVEL_REFERENCE_DIR) + "/robots/panda/panda.urdf", false, "panda",
              "panda_hand"};
    case 1:
      return {std::string(SORAVEL_REFERENCE_DIR) + "/robots/anymal_b/anymal_b.urdf", true,
              "anymal_b", "RH_FOOT"};
    default:
      return {std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf", false,
              "sora_arm7", ""};
  }
}

struct Setup {
  rb::Model model;
  Eigen::VectorXd q;
  rb::FrameIndex tip = 0;
};

bool load(benchmark::State& state, Setup& s) {
  const Robot r = robot(static_cast<int>(state.range(0)));
  if (!std::ifstream(r.path)) {
    state.SkipWithError((std::string(r.name) + ": URDF not found").c_str());
    return false;
  }
  s.model = rb::build_model_from_urdf(r.path, r.floating_base);
  rb::RandomGenerator rng(1);
  s.q = rb::random_configuration(s.model, s.model.lower_position_limit.cwiseMax(-1.0),
                                 s.model.upper_position_limit.cwiseMin(1.0), rng);
  // The named tip, else the last frame (the end of the arm's chain).
  s.tip = static_cast<rb::FrameIndex>(s.model.nframes - 1);
  if (*r.tip != '\0' && s.model.exists_frame(r.tip, rb::BODY)) s.tip = s.model.find_frame(r.tip, rb::BODY);
  state.SetLabel(r.name);
  return true;
}

void BM_JointJacobians(benchmark::State& state) {
  Setup s;
  if (!load(state, s)) return;
  rb::Data data(s.model);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rb::compute_joint_jacobians(s.model, data, s.q).data());
    benchmark::ClobberMemory();
  }
}

void BM_FrameJacobianLocalWorldAligned(benchmark::State& state) {
  Setup s;
  if (!load(state, s)) return;
  rb::Data data(s.model);
  rb::compute_joint_jacobians(s.model, data, s.q);
  Eigen::MatrixXd J(6, s.model.nv);
  for (auto _ : state) {
    rb::frame_jacobian(s.model, data, s.tip, rb::ReferenceFrame::LOCAL_WORLD_ALIGNED, J);
    benchmark::DoNotOptimize(J.data());
    benchmark::ClobberMemory();
  }
}

// com_jacobian computes the centre of mass and its Jacobian in one pass.
void BM_ComAndComJacobian(benchmark::State& state) {
  Setup s;
  if (!load(state, s)) return;
  rb::Data data(s.model);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rb::com_jacobian(s.model, data, s.q).data());
    benchmark::DoNotOptimize(data.com.data());
    benchmark::ClobberMemory();
  }
}

void BM_CentroidalMap(benchmark::State& state) {
  Setup s;
  if (!load(state, s)) return;
  rb::Data data(s.model);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rb::centroidal_map(s.model, data, s.q).data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_JointJacobians)->DenseRange(0, 2);
BENCHMARK(BM_FrameJacobianLocalWorldAligned)->DenseRange(0, 2);
BENCHMARK(BM_ComAndComJacobian)->DenseRange(0, 2);
BENCHMARK(BM_CentroidalMap)->DenseRange(0, 2);
