// Compatibility layer over pybind11 2.10: makes the extension follow the module's binding rules
// (strict arrays, scalars and enums, ownership, views, constructor and import behaviour).
//
// This must be the first include of every binding file. The full caster specialisations below are
// declared before pybind11 itself is read, so no translation unit can instantiate pybind11's own
// caster for these types first; every file must see every specialisation (one definition rule).
#pragma once
#define SORAVEL_PYCOMPAT_H

#include <pybind11/detail/common.h>

#include <string>
#include <vector>

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)
template <typename type, typename SFINAE> class type_caster;
template <> class type_caster<std::string, void>;
template <> class type_caster<std::vector<bool>, void>;
template <> class type_caster<int, void>;
template <> class type_caster<unsigned int, void>;
template <> class type_caster<long, void>;
template <> class type_caster<unsigned long, void>;
template <> class type_caster<long long, void>;
template <> class type_caster<unsigned long long, void>;
PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "compat/scalars.h"
#include "compat/eigen_array.h"
#include "compat/py_enum.h"
#include "compat/instance_guard.h"
#include "compat/shared_from_python.h"
#include "compat/views.h"
#include "compat/no_ctor.h"
#include "compat/module_def.h"
