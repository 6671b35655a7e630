// Module whose body throws a C++ exception: the import must fail with ImportError(what()).
#include "compat/compat.h"

#include <stdexcept>

namespace {
void init(pybind11::module_& /*m*/) { throw std::runtime_error("boom"); }
}  // namespace

SORAVEL_PY_MODULE(_init_fail_cpp, init)
