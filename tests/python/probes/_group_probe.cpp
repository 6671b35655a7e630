// Test module: pose task groups come only from the kinematics solver, whose bindings are not
// part of these tests; this makes them through the C++ solver and hands them over.
#include "common.h"

namespace {

namespace py = pybind11;

std::shared_ptr<soravel::PoseTaskGroup> make_group(std::shared_ptr<soravel::RobotModel> model, const std::string& name,
                                                   const std::string& tcp_frame, int base_priority,
                                                   int rotation_priority_offset, soravel::pycompat::StrictBool merged,
                                                   soravel::pycompat::StrictBool auto_switch) {
  soravel::KinematicsSolver solver(std::move(model));
  return solver.add_pose_task_group(name, tcp_frame, base_priority, rotation_priority_offset, merged, auto_switch);
}

// What the solver's layout switching writes (TaskLayout as its integer value).
void switch_layout(soravel::PoseTaskGroup& group, int layout) {
  group.auto_layout = static_cast<soravel::TaskLayout>(layout);
}

void probe_init(py::module_& m) {
  m.def("make_group", &make_group, py::arg("model"), py::arg("name"), py::arg("tcp_frame"), py::arg("base_priority"),
        py::arg("rotation_priority_offset"), py::arg("merged_pose"), py::arg("auto_switch"));
  m.def("switch_layout", &switch_layout, py::arg("group"), py::arg("layout"));
}

}  // namespace

SORAVEL_PY_MODULE(_group_probe, probe_init)
