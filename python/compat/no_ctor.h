// Classes that only the core creates: calling them raises TypeError
// "<module>.<Name>: no constructor defined!". Instances the core returns are unaffected.
#pragma once
#ifndef SORAVEL_PYCOMPAT_H
#error "include compat/compat.h instead"
#endif

#include <string>

namespace soravel::pycompat {

// Call on every class without a constructor, subclasses included (each names itself).
template <typename Class>
Class& no_ctor(Class& cls) {
  using T = typename Class::type;
  const std::string message = pybind11::str(cls.attr("__module__")).cast<std::string>() + "." +
                              pybind11::str(cls.attr("__qualname__")).cast<std::string>() +
                              ": no constructor defined!";
  // A factory-style __init__: a plain method named __init__ draws a FutureWarning from pybind11.
  cls.def(pybind11::init([message](const pybind11::args&, const pybind11::kwargs&) -> T* {
    throw pybind11::type_error(message);
  }));
  return cls;
}

}  // namespace soravel::pycompat
