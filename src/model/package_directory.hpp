// Folder that a URDF's relative mesh paths resolve against.
#pragma once

#include <string>

namespace soravel::detail {

// The text before the last slash or backslash. A bare file name lives in the working directory,
// so its folder is "." (the whole file name would never resolve a mesh); a file at the root
// lives in "/" (the empty text before its slash would send meshes to the working directory).
inline std::string package_directory(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

}  // namespace soravel::detail
