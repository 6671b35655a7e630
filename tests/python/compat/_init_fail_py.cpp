// Module whose body raises a Python error (a missing import): the import must fail with
// ImportError, the original error as its cause.
#include "compat/compat.h"

namespace {
void init(pybind11::module_& m) {
  m.attr("before") = 1;
  pybind11::module_::import("soravel_probe_missing_module");
}
}  // namespace

SORAVEL_PY_MODULE(_init_fail_py, init)
