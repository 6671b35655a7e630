/*
 * Returns the library version as a string literal with static storage.
 */
#include "soravel/version.hpp"

namespace soravel {

const char* version() { return "0.22.0"; }

}  // namespace soravel
