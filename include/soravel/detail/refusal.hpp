// Refusals of bad settings where they enter: std::invalid_argument naming the argument, the rule
// it breaks and the value given, thrown before anything is stored.
#pragma once

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace soravel::detail {

// A value as the messages show it: -1, 0.25, 1e+09, nan, inf.
inline std::string value_text(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

// std::invalid_argument("<name> must be <rule>; got <value>") unless ok.
inline void refuse_unless(bool ok, const std::string& name, const char* rule, double value) {
  if (!ok) throw std::invalid_argument(name + " must be " + rule + "; got " + value_text(value));
}

// Finite and >= 0 (a gain, a weight, a damping, a tolerance).
inline void require_finite_non_negative(double value, const std::string& name) {
  refuse_unless(std::isfinite(value) && value >= 0.0, name, "finite and >= 0", value);
}

}  // namespace soravel::detail
