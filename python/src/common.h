// First include of every file of the extension module: the compatibility layer, then the
// casters of the core's own types (every file must see all of them), then the registration steps.
#pragma once

#include "compat/compat.h"

#include "soravel/rigid_body/model.hpp"
#include "soravel/rigid_body/spatial.hpp"
#include "soravel/types.hpp"

SORAVEL_PY_ENUM(soravel::SolverStatus, "SolverStatus")
SORAVEL_PY_ENUM(soravel::CollisionTuningMode, "CollisionTuningMode")
SORAVEL_PY_ENUM(soravel::TaskLayout, "TaskLayout")
SORAVEL_PY_ENUM(soravel::SolverRecoveryStage, "SolverRecoveryStage")
SORAVEL_PY_ENUM(soravel::rigid_body::ReferenceFrame, "ReferenceFrame")

SORAVEL_GUARD_UNINITIALISED(soravel::rigid_body::SE3)

namespace soravel::python {

namespace py = pybind11;
using pycompat::StrictBool;

// Registration steps of module_init, in their order.
void bind_robot_model(py::module_& m);  // ReferenceFrame, SE3, rotation functions, RobotModel

// Parts of bind_robot_model.
void bind_spatial(py::module_& m);  // ReferenceFrame, SE3 and the rotation functions

}  // namespace soravel::python
