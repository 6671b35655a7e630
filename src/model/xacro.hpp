// Expansion of a xacro file into a temporary URDF file with the external `xacro` command.
#pragma once

#include <string>

namespace soravel::detail {

// Runs `xacro` (found on the search path, no shell) on xacro_path with its standard output in a
// new, exclusively created "/tmp/soravel_temp_<digits>.urdf" and its standard error discarded.
// The file is removed when this object goes away, and at once when the expansion fails, which
// throws std::runtime_error "Failed to process XACRO file: " + xacro_path.
class ExpandedXacro {
 public:
  explicit ExpandedXacro(const std::string& xacro_path);
  ~ExpandedXacro();
  ExpandedXacro(const ExpandedXacro&) = delete;
  ExpandedXacro& operator=(const ExpandedXacro&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The argument handed to xacro: a path beginning with '-' gets "./" in front so that it cannot
// be read as an option.
std::string xacro_path_argument(const std::string& xacro_path);

}  // namespace soravel::detail
