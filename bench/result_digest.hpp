// Result digests of the benches' solves, so that a change can be shown bit for bit: with
// SORAVEL_BENCH_DIGEST_FILE set, a bench appends one line per solve to that file, the digest
// hashing every number of the result bit by bit.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace soravel_bench {

// FNV-1a over the bytes of what a result carries.
struct Digest {
  std::uint64_t h = 14695981039346656037ull;
  void bytes(const void* p, std::size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 1099511628211ull;
  }
  template <typename T>
  void value(const T& v) { bytes(&v, sizeof v); }
  void numbers(const double* p, std::size_t n) { bytes(p, n * sizeof(double)); }
  void vector(const Eigen::VectorXd& v) { numbers(v.data(), static_cast<std::size_t>(v.size())); }
  template <typename T>
  void list(const std::vector<T>& v) { bytes(v.data(), v.size() * sizeof(T)); }
};

// The file SORAVEL_BENCH_DIGEST_FILE names, opened for appending once per program.
class DigestFile {
 public:
  static DigestFile& instance() {
    static DigestFile file;
    return file;
  }
  bool enabled() const { return file_ != nullptr; }
  // One line: the label's fields, then the digest in hex.
  template <typename... Fields>
  void line(const char* label_format, std::uint64_t digest, Fields... fields) {
    if (!file_) return;
    std::fprintf(file_, label_format, fields...);
    std::fprintf(file_, " %016llx\n", static_cast<unsigned long long>(digest));
  }
  DigestFile(const DigestFile&) = delete;
  DigestFile& operator=(const DigestFile&) = delete;

 private:
  DigestFile() {
    const char* path = std::getenv("SORAVEL_BENCH_DIGEST_FILE");
    if (path != nullptr && *path != '\0') file_ = std::fopen(path, "a");
  }
  ~DigestFile() {
    if (file_) std::fclose(file_);
  }
  std::FILE* file_ = nullptr;
};

}  // namespace soravel_bench
