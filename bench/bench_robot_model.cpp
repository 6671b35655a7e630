// Robot model costs a control loop pays: the per-cycle update of a task (state update, a frame
// Jacobian and the centre-of-mass Jacobian), and loading long chains (building must stay
// linear in the number of links).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "soravel/model.hpp"
#include "soravel/rigid_body/urdf.hpp"

namespace {

const std::string kArm = std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf";

void BM_TaskUpdateCycle(benchmark::State& state) {
  soravel::RobotModel robot(kArm, false);
  Eigen::VectorXd q = Eigen::VectorXd::LinSpaced(robot.nq(), -0.6, 0.8);
  for (auto _ : state) {
    q[0] += 1e-9;  // a new configuration every cycle
    robot.update_configuration(q);
    const Eigen::MatrixXd J = robot.get_frame_jacobian("tool");
    const Eigen::MatrixXd Jcom = robot.get_com_jacobian();
    benchmark::DoNotOptimize(J.data());
    benchmark::DoNotOptimize(Jcom.data());
  }
}

std::string chain(int links) {
  std::string text = "<robot name=\"chain\">\n";
  for (int i = 0; i < links; ++i) text += "<link name=\"l" + std::to_string(i) + "\"/>\n";
  for (int i = 1; i < links; ++i) {
    text += "<joint name=\"j" + std::to_string(i) + "\" type=\"revolute\"><parent link=\"l" +
            std::to_string(i - 1) + "\"/><child link=\"l" + std::to_string(i) +
            "\"/><origin xyz=\"0 0 0.01\"/><axis xyz=\"1 0 0\"/>"
            "<limit lower=\"-1\" upper=\"1\" effort=\"1\" velocity=\"1\"/></joint>\n";
  }
  return text + "</robot>\n";
}

// The whole robot model: parse, tree, frames, geometry, frame map, first update.
void BM_LoadChain(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("soravel_bench_chain_" + std::to_string(getpid()) + ".urdf");
  std::ofstream(path) << chain(links);
  for (auto _ : state) {
    soravel::RobotModel robot(path.string(), false);
    benchmark::DoNotOptimize(robot.nq());
  }
  std::filesystem::remove(path);
  state.SetComplexityN(links);
}

// The kinematic tree alone, from text.
void BM_BuildChainModel(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const std::string text = chain(links);
  for (auto _ : state) {
    const soravel::rigid_body::Model model = soravel::rigid_body::build_model_from_urdf_string(text, false);
    benchmark::DoNotOptimize(model.nq);
  }
  state.SetComplexityN(links);
}

}  // namespace

BENCHMARK(BM_TaskUpdateCycle);
BENCHMARK(BM_LoadChain)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_BuildChainModel)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->Complexity();
