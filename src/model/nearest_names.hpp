// The names a mistyped name most likely meant, for lookup failures.
#pragma once

#include <string>
#include <vector>

namespace soravel::detail {

// " (nearest frame names: a, b)" with up to three of `names` within a few edits of `wanted`
// (case ignored) or containing it or contained in it; empty when none is that close.
std::string nearest_names_hint(const std::vector<std::string>& names, const std::string& wanted,
                               const char* kind);

}  // namespace soravel::detail
