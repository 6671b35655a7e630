#include "model/nearest_names.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <utility>

namespace soravel::detail {

namespace {

std::string lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string nearest_names_hint(const std::vector<std::string>& names, const std::string& wanted,
                               const char* kind) {
  const std::string key = lower(wanted);
  // A third of the name's length in edits: a typo or a suffix, not an unrelated name.
  const std::size_t reach = std::max<std::size_t>(1, key.size() / 3);
  std::vector<std::pair<std::size_t, std::string>> near;
  for (const std::string& name : names) {
    const std::string candidate = lower(name);
    const std::size_t d = edit_distance(key, candidate);
    const bool contains = key.size() >= 3 && candidate.size() >= 3 &&
                          (candidate.find(key) != std::string::npos ||
                           key.find(candidate) != std::string::npos);
    if (d <= reach || contains) near.emplace_back(d, name);
  }
  if (near.empty()) return {};
  std::sort(near.begin(), near.end());
  near.erase(std::unique(near.begin(), near.end()), near.end());
  std::string hint = std::string(" (nearest ") + kind + " names: ";
  for (std::size_t i = 0; i < near.size() && i < 3; ++i) {
    if (i > 0) hint += ", ";
    hint += near[i].second;
  }
  return hint + ")";
}

}  // namespace soravel::detail
