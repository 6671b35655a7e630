/*
 * Moves double data between numpy arrays and the column-major storage that the Eigen casters use.
 * Loading is a chain of filters (object type, ndarray conversion, dimensions, extents, then dtype
 * and memory layout), and the first one that fails yields a null object rather than an exception.
 * In the other direction one helper sets shape and strides for both result functions, which differ
 * in whether numpy or a base object owns the memory.
 */
#include "compat/compat.h"

namespace py = pybind11;

namespace soravel::pycompat {
namespace {

py::handle numpy_module() {
  // Kept for the life of the process: released handles outlive interpreter shutdown safely.
  static py::handle numpy = py::module_::import("numpy").release();
  return numpy;
}

bool is_native_float64(const py::dtype& dt) {
  if (dt.kind() != 'f' || dt.itemsize() != 8) {
    return false;
  }
  // On a little-endian host '<' passes and '>' fails, so byte-swapped doubles are not read in
  // place but go through astype.
  const char order = dt.byteorder();
  constexpr char kNativeExplicit = (PY_LITTLE_ENDIAN != 0) ? '<' : '>';
  return order == '=' || order == '|' || order == kNativeExplicit;
}

// Takes the new reference `result`; null (and no error left) unless it is an ndarray.
py::object array_or_null(PyObject* result) {
  if (result == nullptr) {
    PyErr_Clear();
    return {};
  }
  auto obj = py::reinterpret_steal<py::object>(result);
  if (!py::isinstance<py::array>(obj)) {
    return {};
  }
  return obj;
}

// numpy.asarray for buffer exporters, numpy.from_dlpack for DLPack producers, else null.
py::object as_ndarray(py::handle src) {
  PyObject* o = src.ptr();
  if (py::isinstance<py::array>(src)) {
    return py::reinterpret_borrow<py::object>(src);
  }
  const char* fn = nullptr;
  // The buffer protocol is tried first, so an object that offers both protocols goes through
  // asarray.
  if (PyObject_CheckBuffer(o) != 0) {
    fn = "asarray";
  } else if (PyObject_HasAttrString(o, "__dlpack__") != 0) {
    fn = "from_dlpack";
  } else {
    return {};
  }
  return array_or_null(PyObject_CallMethod(numpy_module().ptr(), fn, "O", o));
}

py::array make_array(int ndim, Eigen::Index rows, Eigen::Index cols, const double* data, py::handle base) {
  constexpr auto kItem = static_cast<py::ssize_t>(sizeof(double));
  if (ndim == 1) {
    return py::array(py::dtype::of<double>(), std::vector<py::ssize_t>{rows}, std::vector<py::ssize_t>{kItem},
                     data, base);
  }
  // Strides are in bytes and column-major: a 3x4 matrix gets {8, 24}, so stepping one column skips
  // three doubles.
  return py::array(py::dtype::of<double>(), std::vector<py::ssize_t>{rows, cols},
                   std::vector<py::ssize_t>{kItem, kItem * rows}, data, base);
}

}  // namespace

py::object load_float64_array(py::handle src, bool convert, int ndim, Eigen::Index rows, Eigen::Index cols) {
  PyObject* o = src.ptr();
  // bytes and bytearray export buffers, so without this test they would reach asarray.
  if (o == nullptr || o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) ||
      PyList_Check(o) || PyTuple_Check(o)) {
    return {};
  }
  py::object obj = as_ndarray(src);
  if (!obj) {
    return {};
  }
  auto a = py::reinterpret_borrow<py::array>(obj);
  // The match is exact, with no squeezing: shape (3, 1) is refused where a vector of 3 is wanted.
  if (a.ndim() != ndim) {
    return {};
  }
  if (rows != Eigen::Dynamic && a.shape(0) != rows) {
    return {};
  }
  if (ndim == 2 && cols != Eigen::Dynamic && a.shape(1) != cols) {
    return {};
  }
  // The caster reads the data as one dense block, so a strided slice such as a[::2] of a
  // six-element vector (stride 16, not 8) fails this flag and has to be copied by astype.
  const int order_flag = (ndim == 1) ? py::array::c_style : py::array::f_style;
  const int flags = a.flags();
  if (is_native_float64(a.dtype()) && (flags & order_flag) != 0 &&
      (flags & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0) {
    return std::move(a);
  }
  // When a function has overloads, pybind11 first tries them without conversion; refusing here
  // lets an exact float64 overload win over one that needs a cast.
  if (!convert) {
    return {};
  }
  // Only real numbers convert: astype would drop an imaginary part or parse strings as numbers.
  const char kind = a.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    return {};
  }
  return array_or_null(PyObject_CallMethod(a.ptr(), "astype", "ss", "float64", ndim == 1 ? "C" : "F"));
}

py::handle new_float64_array(const double* data, int ndim, Eigen::Index rows, Eigen::Index cols) {
  // With null data numpy allocates the memory itself, uninitialised, and the copy below fills it.
  py::array out = make_array(ndim, rows, cols, nullptr, py::handle());
  const auto n = static_cast<std::size_t>(rows * (ndim == 1 ? 1 : cols));
  // An empty matrix may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n > 0) {
    std::memcpy(out.mutable_data(), data, n * sizeof(double));
  }
  return out.release();
}

// Nothing is copied, so `data` must stay valid until `base` is destroyed. A null `base` would make
// pybind11 copy the data instead.
py::handle float64_array_over(double* data, int ndim, Eigen::Index rows, Eigen::Index cols, py::handle base) {
  return make_array(ndim, rows, cols, data, base).release();
}

}  // namespace soravel::pycompat
