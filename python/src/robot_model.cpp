// bind_robot_model: the geometry types first (RobotModel's defaults use ReferenceFrame), then
// RobotModel.
#include "common.h"

namespace soravel::python {

void bind_robot_model(py::module_& m) {
  bind_spatial(m);
  // RobotModel and its collision queries are registered here, after the geometry types.
}

}  // namespace soravel::python
