#include "model/xacro.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace soravel::detail {

namespace {

constexpr const char* kPrefix = "/tmp/soravel_temp_";
constexpr const char* kSuffix = ".urdf";

// Creates the file exclusively (never reuses an existing one); returns its descriptor, or -1.
int create_temporary(std::string& path) {
  std::random_device device;
  std::uniform_int_distribution<unsigned long long> digits;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = std::string(kPrefix) + std::to_string(digits(device)) + kSuffix;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  path.clear();
  return -1;
}

// Runs xacro with stdout on fd and stderr on /dev/null; true when it ran and exited with 0.
// missing is set when no xacro command is on the search path.
bool run_xacro(const std::string& argument, int fd, bool& missing) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  bool ok = posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO) == 0 &&
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
  pid_t pid = -1;
  if (ok) {
    std::string program = "xacro";
    std::string arg = argument;
    char* argv[] = {program.data(), arg.data(), nullptr};
    const int spawned = posix_spawnp(&pid, "xacro", &actions, nullptr, argv, environ);
    missing = spawned == ENOENT;
    ok = spawned == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (!ok) return false;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0 && errno == ECHILD) {
    // The host ignores SIGCHLD: the system reaped the child after it ended and its status is
    // gone. Its output tells: an expansion that wrote nothing failed.
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_size > 0;
  }
  return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string xacro_path_argument(const std::string& xacro_path) {
  if (!xacro_path.empty() && xacro_path[0] == '-') return "./" + xacro_path;
  return xacro_path;
}

ExpandedXacro::ExpandedXacro(const std::string& xacro_path) {
  const int fd = create_temporary(path_);
  bool ok = fd >= 0;
  bool missing = false;
  if (ok) {
    ok = run_xacro(xacro_path_argument(xacro_path), fd, missing);
    ::close(fd);
  }
  if (!ok) {
    if (!path_.empty()) ::unlink(path_.c_str());
    throw std::runtime_error(
        "Failed to process XACRO file: " + xacro_path +
        (missing ? " (the xacro command is not on the search path: install xacro, or expand the "
                   "file to a URDF and load that)"
                 : ""));
  }
}

ExpandedXacro::~ExpandedXacro() { ::unlink(path_.c_str()); }

}  // namespace soravel::detail
