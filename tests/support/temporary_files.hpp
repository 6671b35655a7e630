// Files and folders of a test's own in the system temporary folder: each has a name no other
// run (of this user or another) can hold, every write is checked (a failure throws, so the test
// fails instead of reading something else), and each is removed when its owner goes out of
// scope, on every exit.
#pragma once

#include <string>

namespace soravel::test {

class TemporaryFile {
 public:
  // A new file named soravel_<stem>_XXXXXX<suffix> holding text.
  TemporaryFile(const std::string& stem, const std::string& suffix, const std::string& text);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class TemporaryDirectory {
 public:
  // A new, empty folder named soravel_<stem>_XXXXXX, removed with its contents.
  explicit TemporaryDirectory(const std::string& stem);
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }
  // Writes text to path() / name (checked); returns the file's path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// Writes text to path, replacing the file; throws std::runtime_error when any part fails.
void write_file(const std::string& path, const std::string& text);

}  // namespace soravel::test
