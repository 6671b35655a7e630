// Property helpers and the registration steps of the module's records.
#pragma once

#include "common.h"

#include <type_traits>

namespace soravel::python {

// A read/write property on a plain field: bools take True or False only, everything else the
// field's own conversion (lists are new on every read, strings and numbers copied).
template <typename Cls, typename C, typename F>
void rw(Cls& cls, const char* name, F C::*field, const char* doc = nullptr) {
  if constexpr (std::is_same_v<F, bool>) {
    cls.def_property(
        name, [field](const C& r) { return r.*field; }, [field](C& r, StrictBool v) { r.*field = v; }, doc);
  } else {
    cls.def_property(
        name, [field](const C& r) -> const F& { return r.*field; }, [field](C& r, const F& v) { r.*field = v; },
        doc);
  }
}

template <typename Cls, typename C, typename F>
void ro(Cls& cls, const char* name, F C::*field, const char* doc = nullptr) {
  cls.def_property_readonly(name, [field](const C& r) -> const F& { return r.*field; }, doc);
}

// Copies torso options field by field: viewed vectors change only through assign_viewed, so
// views into `dst` never read freed storage.
void assign_torso_options(TorsoPoseConstraintOptions& dst, const TorsoPoseConstraintOptions& src);

// Steps of bind_records, each registering the named classes in this order.
void bind_config_records(py::module_& m);      // BasicSolverConfig, JointConfiguration
void bind_base_results(py::module_& m);        // SolverResult, VelocitySolverResult
void bind_torso_options(py::module_& m);       // VelocityBoxHeadroomPolicy, TorsoPoseConstraintOptions
void bind_position_options(py::module_& m);    // PositionIKOptions, PositionStepOptions
void bind_task_target(py::module_& m);         // TaskTarget
void bind_solve_diagnostics(py::module_& m);   // SolveDiagnostics
void bind_runtime_config(py::module_& m);      // SolverRuntimeConfig
void bind_position_result(py::module_& m);     // PositionIKResult

}  // namespace soravel::python
