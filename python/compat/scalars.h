// Strict scalar conversions: bool takes only True/False, str only str, integers only Python ints
// in range (and __index__ objects when converting), never floats.
#pragma once
#ifndef SORAVEL_PYCOMPAT_H
#error "include compat/compat.h instead"
#endif

#include <limits>
#include <type_traits>

namespace soravel::pycompat {

// pybind11's own bool caster cannot be replaced (it is a full specialisation) and accepts None,
// 1 and numpy.bool_; every bool parameter and setter takes this wrapper instead.
struct StrictBool {
  bool value = false;
  StrictBool() = default;
  // Both conversions are implicit so that a setter taking this wrapper can assign it straight to a
  // bool field, and cast can take a plain bool.
  StrictBool(bool v) : value(v) {}  // NOLINT(google-explicit-constructor)
  operator bool() const { return value; }  // NOLINT(google-explicit-constructor)
};

// Compares identity, which is enough because True and False are singletons. Everything else, a
// null src included, returns false with `out` untouched and no Python error set.
inline bool load_strict_bool(PyObject* src, bool& out) {
  if (src == Py_True) {
    out = true;
    return true;
  }
  if (src == Py_False) {
    out = false;
    return true;
  }
  return false;
}

// Reads a Python int (or, when converting, an object with __index__) that fits T.
template <typename T>
bool load_strict_int(PyObject* src, bool convert, T& out) {
  // The null test comes first because PyFloat_Check reads the object's type. Floats are refused
  // before the __index__ path, so a float subclass that defines __index__ fails too.
  if (src == nullptr || PyFloat_Check(src)) {
    return false;
  }
  PyObject* number = nullptr;
  // Python's bool derives from int, so True and False pass here and load as 1 and 0.
  if (PyLong_Check(src)) {
    number = src;
    // PyNumber_Index returns a new reference, so this branch takes one too; the single Py_DECREF
    // below then fits both paths.
    Py_INCREF(number);
  } else if (convert && PyIndex_Check(src)) {
    number = PyNumber_Index(src);
    if (number == nullptr) {
      // A failed load must leave no exception pending, or it would surface in a later, unrelated
      // call while pybind11 tries the next overload.
      PyErr_Clear();
      return false;
    }
  } else {
    return false;
  }
  bool ok = false;
  if constexpr (std::is_signed_v<T>) {
    int overflow = 0;
    // Values outside long long set `overflow`, not an exception. -1 is both a valid result and the
    // error marker, so PyErr_Occurred decides. With a 32-bit int, 2147483648 converts without
    // overflow but fails the upper range test.
    const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred()) &&
        v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
        v <= static_cast<long long>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(v);
      ok = true;
    }
  } else {
    // Negative or too large ints raise OverflowError and return the largest unsigned value, which
    // is also a legal input; only the pending error tells them apart.
    const unsigned long long v = PyLong_AsUnsignedLongLong(number);
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) &&
        v <= static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(v);
      ok = true;
    }
  }
  if (!ok) {
    PyErr_Clear();
  }
  Py_DECREF(number);
  return ok;
}

}  // namespace soravel::pycompat

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

template <>
class type_caster<soravel::pycompat::StrictBool> {
 public:
  PYBIND11_TYPE_CASTER(soravel::pycompat::StrictBool, const_name("bool"));
  bool load(handle src, bool /*convert*/) { return soravel::pycompat::load_strict_bool(src.ptr(), value.value); }
  static handle cast(soravel::pycompat::StrictBool src, return_value_policy, handle) {
    return handle(src.value ? Py_True : Py_False).inc_ref();
  }
};

template <>
class type_caster<std::vector<bool>, void> {
 public:
  PYBIND11_TYPE_CASTER(std::vector<bool>, const_name("List[bool]"));
  bool load(handle src, bool /*convert*/) {
    // str and bytes are sequences too. Without this test an empty one would run the loop zero
    // times and load as an empty list.
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src)) {
      return false;
    }
    auto seq = reinterpret_borrow<sequence>(src);
    // Filled locally and moved at the end, so a bad element leaves `value` as it was.
    std::vector<bool> items;
    items.reserve(seq.size());
    for (const auto& item : seq) {
      bool b = false;
      if (!soravel::pycompat::load_strict_bool(item.ptr(), b)) {
        return false;
      }
      items.push_back(b);
    }
    value = std::move(items);
    return true;
  }
  static handle cast(const std::vector<bool>& src, return_value_policy, handle) {
    list out(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
      // PyList_SET_ITEM steals a reference and fills a slot that is still null, hence the inc_ref
      // on the shared singleton.
      PyList_SET_ITEM(out.ptr(), static_cast<ssize_t>(i), handle(src[i] ? Py_True : Py_False).inc_ref().ptr());
    }
    return out.release();
  }
};

template <>
class type_caster<std::string, void> {
 public:
  PYBIND11_TYPE_CASTER(std::string, const_name("str"));
  bool load(handle src, bool /*convert*/) {
    if (!src || !PyUnicode_Check(src.ptr())) {
      return false;
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so it is copied below. The explicit size keeps
    // embedded null characters.
    const char* data = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
    if (data == nullptr) {  // e.g. lone surrogates
      PyErr_Clear();
      return false;
    }
    value.assign(data, static_cast<std::size_t>(size));
    return true;
  }
  static handle cast(const std::string& src, return_value_policy, handle) {
    // The null error handler means strict decoding: bytes that are not valid UTF-8 raise
    // UnicodeDecodeError.
    PyObject* s = PyUnicode_DecodeUTF8(src.data(), static_cast<Py_ssize_t>(src.size()), nullptr);
    if (s == nullptr) {
      throw error_already_set();
    }
    return s;
  }
};

template <typename T>
class strict_int_caster {
 public:
  PYBIND11_TYPE_CASTER(T, const_name("int"));
  bool load(handle src, bool convert) { return soravel::pycompat::load_strict_int<T>(src.ptr(), convert, value); }
  static handle cast(T src, return_value_policy, handle) {
    if constexpr (std::is_signed_v<T>) {
      return PyLong_FromLongLong(static_cast<long long>(src));
    } else {
      return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(src));
    }
  }
};

// long and long long are distinct types even where they have the same width, so each needs its own
// specialisation.
template <> class type_caster<int, void> : public strict_int_caster<int> {};
template <> class type_caster<unsigned int, void> : public strict_int_caster<unsigned int> {};
template <> class type_caster<long, void> : public strict_int_caster<long> {};
template <> class type_caster<unsigned long, void> : public strict_int_caster<unsigned long> {};
template <> class type_caster<long long, void> : public strict_int_caster<long long> {};
template <> class type_caster<unsigned long long, void> : public strict_int_caster<unsigned long long> {};

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)
