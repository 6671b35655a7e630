// PoseTaskGroup: made by the kinematics solver, shared with the caller.
#include "common.h"

#include <memory>

namespace soravel::python {

void bind_pose_task_group(py::module_& m) {
  using G = PoseTaskGroup;
  // The shared_ptr holder lets C++ and Python own one group together, so a group that Python still
  // refers to survives the release of the C++ side's pointer.
  py::class_<G, std::shared_ptr<G>> cls(m, "PoseTaskGroup",
                                        "Adapter around split position/orientation or merged pose frame tasks");
  // Python gets a group only from a call that returns one, since it has no constructor to use.
  pycompat::no_ctor(cls);
  // The getter lambdas have deduced return types, which drop references: Python receives a value
  // such as its own copy of the name, not a reference into the group.
  cls.def_property_readonly("name", [](const G& g) { return g.name; })
      .def_property_readonly("tcp_frame", [](const G& g) { return g.tcp_frame; })
      .def_property_readonly("base_priority", [](const G& g) { return g.base_priority; })
      .def_property_readonly("rotation_priority_offset", [](const G& g) { return g.rotation_priority_offset; })
      .def_property_readonly("merged_pose", [](const G& g) { return g.merged_pose; })
      .def_property_readonly("auto_switch", [](const G& g) { return g.auto_switch; })
      .def_property_readonly("current_layout", &G::current_layout)
      .def_property_readonly("position_task", [](const G& g) { return g.position_task; })
      .def_property_readonly("orientation_task", [](const G& g) { return g.orientation_task; })
      .def_property_readonly("merged_task", [](const G& g) { return g.merged_task; })
      // Read-only: a write into the view would change the target without target_set.
      .def_property_readonly("last_target",
                             [](const py::object& self) {
                               // The getter takes the Python object, not a G&, because the view
                               // needs that object as its owner to keep the storage alive.
                               // Clearing the flag affects this array alone; set_target can still
                               // write the member. Since the array is a view, it can change under
                               // a caller who keeps it, so code that compares an old target with a
                               // new one must copy it first.
                               py::array view = pycompat::field_view(self, pycompat::checked_self<G>(self).last_target);
                               view.attr("flags").attr("writeable") = false;
                               return view;
                             })
      .def_property_readonly("last_position_gain", [](const G& g) { return g.last_position_gain; })
      .def_property_readonly("last_rotation_gain", [](const G& g) { return g.last_rotation_gain; })
      .def_property_readonly("target_set", [](const G& g) { return g.target_set; })
      .def(
          "set_active", [](G& g, StrictBool active) { g.set_active(active); }, py::arg("active"),
          "Set active on all underlying tasks")
      .def("set_solve_mode", &G::set_solve_mode, py::arg("mode"), "Set solve mode on all underlying tasks")
      .def(
          "set_allow_min_error_fallback", [](G& g, StrictBool allow) { g.set_allow_min_error_fallback(allow); },
          py::arg("allow"), "Set min-error fallback allowance on all underlying tasks")
      .def("set_target", &G::set_target, py::arg("target_pose"), py::arg("position_gain"), py::arg("rotation_gain"),
           "Store the target pose and gains for task_targets()")
      .def("task_targets", &G::task_targets, "Return TaskTarget descriptors for solve_position_step()");
}

}  // namespace soravel::python
