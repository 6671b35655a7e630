/*
 * Counts the live Python views of each field address and parks replaced storage until the last of
 * them goes. make_view_token returns a capsule that stands for one count and one reference to the
 * owner; release_token gives both back when the capsule dies. retire_storage adds to the same
 * registry entry, so storage is kept only if a token exists at the time of the call.
 */
#include "compat/compat.h"

#include <unordered_map>

namespace py = pybind11;

namespace soravel::pycompat {
namespace {

struct FieldEntry {
  std::size_t tokens = 0;
  std::vector<std::shared_ptr<void>> retired;
};

struct Token {
  PyObject* owner;
  const void* field;
};

// Touched only with the interpreter lock held (getters, setters and capsule destructors).
std::unordered_map<const void*, FieldEntry>& registry() {
  static auto* fields = new std::unordered_map<const void*, FieldEntry>();  // outlives shutdown
  return *fields;
}

std::size_t g_total_tokens = 0;

void release_token(void* p) {
  auto* token = static_cast<Token*>(p);
  auto& fields = registry();
  auto it = fields.find(token->field);
  std::vector<std::shared_ptr<void>> retired;
  // With two tokens, the first release leaves the count at 1 and the storage in place; the second
  // reaches 0, takes the storage out and drops the entry.
  if (it != fields.end() && --it->second.tokens == 0) {
    retired = std::move(it->second.retired);
    fields.erase(it);
  }
  --g_total_tokens;
  retired.clear();  // before the owner, which may own the field itself
  PyObject* owner = token->owner;
  delete token;
  Py_XDECREF(owner);
}

}  // namespace

py::capsule make_view_token(py::handle owner, const void* field) {
  auto* token = new Token{owner.inc_ref().ptr(), field};
  py::capsule capsule;
  try {
    // If this throws, no capsule exists to run release_token, so the handler gives back the
    // owner's reference and the token itself.
    capsule = py::capsule(token, release_token);
  } catch (...) {
    Py_XDECREF(token->owner);
    delete token;
    throw;
  }
  ++registry()[field].tokens;
  ++g_total_tokens;
  return capsule;
}

std::size_t view_token_count(const void* field) {
  const auto& fields = registry();
  auto it = fields.find(field);
  return it == fields.end() ? 0 : it->second.tokens;
}

std::size_t total_view_tokens() { return g_total_tokens; }

void retire_storage(const void* field, std::shared_ptr<void> storage) {
  auto& fields = registry();
  auto it = fields.find(field);
  if (it == fields.end() || it->second.tokens == 0) {
    return;  // nothing views it: `storage` is freed here
  }
  it->second.retired.push_back(std::move(storage));
}

std::size_t retired_storage_count() {
  std::size_t n = 0;
  for (const auto& [field, entry] : registry()) {
    n += entry.retired.size();
  }
  return n;
}

py::array float64_view(double* data, int ndim, Eigen::Index rows, Eigen::Index cols, py::handle token) {
  if (data == nullptr) {  // empty field: nothing to share
    return py::reinterpret_steal<py::array>(new_float64_array(nullptr, ndim, rows, cols));
  }
  return py::reinterpret_steal<py::array>(float64_array_over(data, ndim, rows, cols, token));
}

}  // namespace soravel::pycompat
