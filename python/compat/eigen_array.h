// numpy <-> Eigen conversion for double vectors and matrices (never pybind11/eigen.h).
//
// Arguments: buffer-protocol or DLPack objects with the exact number of dimensions and every fixed
// extent; a float64 array in the required order is taken as it is, anything else only in the
// converting pass through numpy's astype. Values are always copied into the caster's own matrix.
// Results: new writable float64 arrays (vectors C order, matrices F order) that own their data.
#pragma once
#ifndef SORAVEL_PYCOMPAT_H
#error "include compat/compat.h instead"
#endif

#include <Eigen/Core>

#include <cstring>
#include <type_traits>
#include <utility>

namespace soravel::pycompat {

// Returns (as an object, null when refused: a default py::array is a real empty array) a native,
// aligned float64 array of `ndim` dimensions (C-contiguous for vectors,
// F-contiguous for matrices) whose fixed extents (-1 = any) match, or a null object when `src`
// does not convert in this pass. Never leaves a Python error set.
pybind11::object load_float64_array(pybind11::handle src, bool convert, int ndim, Eigen::Index rows,
                                   Eigen::Index cols);

// A new float64 array of the given shape holding a copy of column-major `data`.
pybind11::handle new_float64_array(const double* data, int ndim, Eigen::Index rows, Eigen::Index cols);

// A float64 array over `data`, kept alive by `base` (a capsule that frees it).
pybind11::handle float64_array_over(double* data, int ndim, Eigen::Index rows, Eigen::Index cols,
                                    pybind11::handle base);

// Results at or above this many entries are moved to the heap instead of copied.
inline constexpr Eigen::Index kMoveResultEntries = 128;

template <int N>
struct extent_text {
  static constexpr auto text = pybind11::detail::const_name<static_cast<std::size_t>(N)>();
};
template <>
struct extent_text<Eigen::Dynamic> {
  static constexpr auto text = pybind11::detail::const_name("*");
};

// The signature text, e.g. "numpy.ndarray[dtype=float64, shape=(3, *), order='F']".
template <int R, int C>
constexpr auto eigen_array_name() {
  using pybind11::detail::const_name;
  if constexpr (C == 1) {
    return const_name("numpy.ndarray[dtype=float64, shape=(") + extent_text<R>::text + const_name("), order='C']");
  } else {
    return const_name("numpy.ndarray[dtype=float64, shape=(") + extent_text<R>::text + const_name(", ") +
           extent_text<C>::text + const_name("), order='F']");
  }
}

template <typename T>
struct dependent_false : std::false_type {};

}  // namespace soravel::pycompat

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

template <typename S, int R, int C, int O, int MR, int MC>
class type_caster<Eigen::Matrix<S, R, C, O, MR, MC>, void> {
  static_assert(soravel::pycompat::dependent_false<S>::value, "only double vectors and matrices are bound");
};

template <int R, int C, int O, int MR, int MC>
class type_caster<Eigen::Matrix<double, R, C, O, MR, MC>, void> {
  using Type = Eigen::Matrix<double, R, C, O, MR, MC>;
  static_assert(!(R == 1 && C != 1), "row vectors are not bound: use a column vector");
  static constexpr bool kVector = (C == 1);
  static constexpr int kNdim = kVector ? 1 : 2;

 public:
  PYBIND11_TYPE_CASTER(Type, (soravel::pycompat::eigen_array_name<R, C>()));

  bool load(handle src, bool convert) {
    object loaded = soravel::pycompat::load_float64_array(src, convert, kNdim, R, kVector ? 1 : C);
    if (!loaded) {
      return false;
    }
    auto a = reinterpret_borrow<array>(loaded);
    const Eigen::Index rows = a.shape(0);
    const Eigen::Index cols = kVector ? 1 : a.shape(1);
    if constexpr (MR != Eigen::Dynamic || MC != Eigen::Dynamic) {
      if ((MR != Eigen::Dynamic && rows > MR) || (MC != Eigen::Dynamic && cols > MC)) {
        return false;
      }
    }
    value.resize(rows, cols);
    if (rows * cols > 0) {
      value = Eigen::Map<const Eigen::MatrixXd>(static_cast<const double*>(a.data()), rows, cols);
    }
    return true;
  }

  static handle cast(const Type& src, return_value_policy, handle) {
    if constexpr ((O & Eigen::RowMajor) != 0 && !kVector) {
      const Eigen::Matrix<double, R, C, Eigen::ColMajor, MR, MC> col = src;
      return soravel::pycompat::new_float64_array(col.data(), kNdim, col.rows(), col.cols());
    } else {
      return soravel::pycompat::new_float64_array(src.data(), kNdim, src.rows(), src.cols());
    }
  }

  static handle cast(Type&& src, return_value_policy policy, handle parent) {
    constexpr bool kFixed = (R != Eigen::Dynamic && C != Eigen::Dynamic);
    if constexpr (kFixed || (O & Eigen::RowMajor) != 0) {
      return cast(static_cast<const Type&>(src), policy, parent);
    } else {
      if (src.size() < soravel::pycompat::kMoveResultEntries) {
        return cast(static_cast<const Type&>(src), policy, parent);
      }
      auto* heap = new Type(std::move(src));
      capsule base(heap, [](void* p) { delete static_cast<Type*>(p); });
      return soravel::pycompat::float64_array_over(heap->data(), kNdim, heap->rows(), heap->cols(), base);
    }
  }
};

// Views of foreign memory would alias Python buffers: refused, take `const Eigen::X&` instead.
template <typename T, int O, typename St>
class type_caster<Eigen::Ref<T, O, St>, void> {
  static_assert(soravel::pycompat::dependent_false<T>::value, "Eigen::Ref is not bound: take const T&");
};
template <typename T, int O, typename St>
class type_caster<Eigen::Map<T, O, St>, void> {
  static_assert(soravel::pycompat::dependent_false<T>::value, "Eigen::Map is not bound: take const T&");
};

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)
