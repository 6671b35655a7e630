// First include of every file of the extension module: the compatibility layer, then the
// casters of the core's own types (every file must see all of them), then the registration steps.
#pragma once

#include "compat/compat.h"

#include "soravel/types.hpp"

SORAVEL_PY_ENUM(soravel::SolverStatus, "SolverStatus")
SORAVEL_PY_ENUM(soravel::CollisionTuningMode, "CollisionTuningMode")
SORAVEL_PY_ENUM(soravel::TaskLayout, "TaskLayout")
SORAVEL_PY_ENUM(soravel::SolverRecoveryStage, "SolverRecoveryStage")

namespace soravel::python {

namespace py = pybind11;
using pycompat::StrictBool;

}  // namespace soravel::python
