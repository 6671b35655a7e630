// Scope guard of a solver member that a call changes for its own duration.
#pragma once

#include <optional>
#include <utility>

namespace soravel::detail {

// Puts a member back to the value it held when the guard was made, on every exit (exceptions
// included): a nested call must hand the outer call its own state back.
template <typename T>
class RestoreOnExit {
 public:
  explicit RestoreOnExit(T& slot) : slot_(slot), saved_(slot) {}
  ~RestoreOnExit() { slot_ = std::move(saved_); }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  T& slot_;
  T saved_;
};

// An optional is saved as a flag and a value: moving a saved optional of an Eigen vector back
// draws a false maybe-uninitialized warning from GCC 12, which loses track of its engaged flag.
template <typename T>
class RestoreOnExit<std::optional<T>> {
 public:
  explicit RestoreOnExit(std::optional<T>& slot)
      : slot_(slot), engaged_(slot.has_value()), saved_(engaged_ ? *slot : T()) {}
  ~RestoreOnExit() {
    if (engaged_)
      slot_ = std::move(saved_);
    else
      slot_.reset();
  }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  std::optional<T>& slot_;
  bool engaged_;
  T saved_;
};

}  // namespace soravel::detail
