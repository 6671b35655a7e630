// Property helpers: array views on record fields, safe reassignment of viewed fields, item lists
// and optional fields.
//
// A view's base is a token that keeps the owning Python object alive and is counted per field
// address. A viewed dynamic field that takes a new size while tokens exist keeps its old storage
// until the last token goes, so old views stay valid (detached) instead of reading freed memory.
#pragma once
#ifndef SORAVEL_PYCOMPAT_H
#error "include compat/compat.h instead"
#endif

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace soravel::pycompat {

// A capsule that holds a reference to `owner` and counts one token for `field`.
pybind11::capsule make_view_token(pybind11::handle owner, const void* field);
// Live tokens for `field`, and for all fields (the latter for tests).
std::size_t view_token_count(const void* field);
std::size_t total_view_tokens();
// Keeps `storage` alive until the last token of `field` is gone (freed at once if none is live).
void retire_storage(const void* field, std::shared_ptr<void> storage);
// Retired storages still kept (for tests).
std::size_t retired_storage_count();

pybind11::array float64_view(double* data, int ndim, Eigen::Index rows, Eigen::Index cols,
                             pybind11::handle token);

// A writable array on `field` whose base keeps `self` (the getter's owner) alive.
template <int R, int C, int O, int MR, int MC>
pybind11::array field_view(pybind11::handle self, Eigen::Matrix<double, R, C, O, MR, MC>& field) {
  static_assert((O & Eigen::RowMajor) == 0 || C == 1, "viewed matrices are column-major");
  pybind11::capsule token = make_view_token(self, &field);
  return float64_view(field.data(), C == 1 ? 1 : 2, field.rows(), field.cols(), token);
}

// The native object of a property's `self`; TypeError when it is not an initialised T.
template <typename T>
T& checked_self(pybind11::handle self) {
  pybind11::detail::make_caster<T> caster;
  if (!caster.load(self, false)) {
    throw pybind11::type_error("incompatible self argument");
  }
  return pybind11::detail::cast_op<T&>(caster);
}

// A property getter giving a view on member `field` of T.
template <typename T, typename M>
auto view_getter(M T::*field) {
  return [field](const pybind11::object& self) { return field_view(self, checked_self<T>(self).*field); };
}

// The only way binding code writes a viewed field: same shape in place (views see the values),
// a new shape retires the old storage while views of it exist.
template <int R, int C, int O, int MR, int MC>
void assign_viewed(Eigen::Matrix<double, R, C, O, MR, MC>& field,
                   const Eigen::Matrix<double, R, C, O, MR, MC>& value) {
  using M = Eigen::Matrix<double, R, C, O, MR, MC>;
  if constexpr (R != Eigen::Dynamic && C != Eigen::Dynamic) {
    field = value;  // fixed-size fields live inside their record
  } else {
    if (field.rows() == value.rows() && field.cols() == value.cols()) {
      field = value;
      return;
    }
    if (view_token_count(&field) > 0) {
      M next = value;  // value may alias field
      retire_storage(&field, std::make_shared<M>(std::move(field)));
      field = std::move(next);
      return;
    }
    field = value;
  }
}

// A new list of reference wrappers on the items of `field`, each keeping `self` alive.
template <typename Item>
pybind11::list item_views(pybind11::handle self, std::vector<Item>& field) {
  pybind11::list out;
  for (Item& item : field) {
    pybind11::object wrapper = pybind11::cast(&item, pybind11::return_value_policy::reference);
    pybind11::capsule token = make_view_token(self, &field);
    pybind11::detail::keep_alive_impl(wrapper, token);
    out.append(wrapper);
  }
  return out;
}

// Replaces an item list whose items may be viewed: old items stay valid for their wrappers.
template <typename Item>
void assign_items(std::vector<Item>& field, std::vector<Item> value) {
  if (view_token_count(&field) > 0) {
    retire_storage(&field, std::make_shared<std::vector<Item>>(std::move(field)));
  }
  field = std::move(value);
}

// Optional fields read as None or a copy.
template <typename T>
pybind11::object optional_copy(const std::optional<T>& field) {
  if (!field) {
    return pybind11::none();
  }
  return pybind11::cast(*field);
}

// Setter that takes any object: None clears; anything else is converted here, and a failure
// raises pybind11's cast error (RuntimeError) with the field unchanged.
template <typename T>
void assign_optional_from_object(std::optional<T>& field, pybind11::handle value) {
  if (value.is_none()) {
    field.reset();
    return;
  }
  T converted = pybind11::cast<T>(value);
  field = std::move(converted);
}

}  // namespace soravel::pycompat
