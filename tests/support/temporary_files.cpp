/*
 * Creates uniquely named files and folders in the system temporary folder and removes them when
 * their owner objects are destroyed. Both constructors fill a name template, let the system call
 * replace its X's, and keep the resulting path for the destructor. Failures to create or write
 * throw with the errno text, while failures to remove are ignored.
 */
#include "support/temporary_files.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace soravel::test {

namespace fs = std::filesystem;

namespace {

std::string template_path(const std::string& stem, const std::string& suffix) {
  // Stem "log" and suffix ".txt" end in soravel_log_XXXXXX.txt; the suffix length, 4, tells
  // mkstemps where the X's stop.
  return (fs::temp_directory_path() / ("soravel_" + stem + "_XXXXXX" + suffix)).string();
}

[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail("cannot open", path);
  out << text;
  // Closing flushes the buffered text, so the check after it also catches errors that appear only
  // then.
  out.close();
  if (!out) fail("cannot write", path);
}

TemporaryFile::TemporaryFile(const std::string& stem, const std::string& suffix,
                             const std::string& text) {
  std::string name = template_path(stem, suffix);
  // The call overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // mkstemps creates the file (mode 0600) under a name that did not exist: no other user's file
  // can stand in for it.
  const int fd = mkstemps(buffer.data(), static_cast<int>(suffix.size()));
  if (fd < 0) fail("cannot create", name);
  path_ = buffer.data();
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take only part of the text, so the loop resumes at the first unwritten byte.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      // A throwing constructor never runs the destructor, so the file is removed here.
      std::remove(path_.c_str());
      fail("cannot write", path_);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    std::remove(path_.c_str());
    fail("cannot close", path_);
  }
}

TemporaryFile::~TemporaryFile() { std::remove(path_.c_str()); }

TemporaryDirectory::TemporaryDirectory(const std::string& stem) {
  // mkdtemp needs the X's at the very end, hence the empty suffix.
  std::string name = template_path(stem, "");
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) fail("cannot create", name);
  path_ = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() {
  // The error_code overload reports failures without throwing a filesystem error out of the
  // destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TemporaryDirectory::write(const std::string& name, const std::string& text) const {
  const std::string path = (fs::path(path_) / name).string();
  write_file(path, text);
  return path;
}

}  // namespace soravel::test
