#pragma once

namespace soravel {

// Library version, the same text the Python module reports as __version__.
const char* version();

}  // namespace soravel
