/*
 * Turns JSON text into a tree of Json values, converts nodes to numbers, Eigen arrays and poses,
 * and builds the reference file loaders on top. Text goes through Parser, which keeps a single
 * offset into the string and builds the tree by recursion. read_jsonl parses line by line, and
 * load_reference_robot then takes the URDF path and the base type from the first line. Malformed
 * text, ragged matrices and absent files end in std::runtime_error, while scaled_error reports a
 * shape mismatch as infinity.
 */
#include "support/reference.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>

namespace soravel::test {
namespace {

// value() and str() start at i_ and leave it just past what they read. Only a reference to the
// text is held, so the string must outlive the parser. Reading s_[i_] at the very end gives '\0',
// which matches no expected character, so a cut-off object or array reaches fail().
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  // One value must fill the text: "1 2" fails at offset 2, after the blank is skipped.
  Json document() {
    Json v = value();
    skip();
    if (i_ != s_.size()) fail("trailing characters");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(i_));
  }
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  // Moves i_ only on a match. Near the end of the text compare() sees fewer characters than the
  // word has, so it reports a mismatch instead of reading past the end.
  bool consume(const char* word) {
    const std::size_t n = std::char_traits<char>::length(word);
    if (s_.compare(i_, n, word) == 0) {
      i_ += n;
      return true;
    }
    return false;
  }
  std::string str() {
    ++i_;  // opening quote
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) fail("bad escape");
        const char e = s_[i_++];
        switch (e) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          // The four digits are skipped unread and one '?' stands for them. If that jumps past the
          // end, the loop stops and the check below it throws.
          case 'u': c = '?'; i_ += 4; break;  // not needed by the reference files
          default: c = e; break;
        }
      }
      out.push_back(c);
    }
    if (i_ >= s_.size()) fail("unterminated string");
    ++i_;
    return out;
  }
  Json value() {
    skip();
    if (i_ >= s_.size()) fail("unexpected end");
    Json v;
    const char c = s_[i_];
    if (c == '{') {
      v.type = Json::Type::Object;
      ++i_;
      skip();
      if (s_[i_] == '}') {
        ++i_;
        return v;
      }
      while (true) {
        skip();
        if (s_[i_] != '"') fail("expected key");
        std::string key = str();
        skip();
        if (s_[i_++] != ':') fail("expected ':'");
        // A repeated key overwrites the earlier value, so the last one wins.
        v.object[key] = value();
        skip();
        if (s_[i_] == ',') {
          ++i_;
        } else if (s_[i_] == '}') {
          ++i_;
          return v;
        } else {
          fail("expected ',' or '}'");
        }
      }
    }
    if (c == '[') {
      v.type = Json::Type::Array;
      ++i_;
      skip();
      if (s_[i_] == ']') {
        ++i_;
        return v;
      }
      while (true) {
        // After a comma another element must follow: "[1,]" comes back here at ']' and fails as a
        // bad value.
        v.array.push_back(value());
        skip();
        if (s_[i_] == ',') {
          ++i_;
        } else if (s_[i_] == ']') {
          ++i_;
          return v;
        } else {
          fail("expected ',' or ']'");
        }
      }
    }
    if (c == '"') {
      v.type = Json::Type::String;
      v.string = str();
      return v;
    }
    // A default Json already has type Null, so nothing needs setting.
    if (consume("null")) return v;
    if (consume("true")) {
      v.type = Json::Type::Bool;
      v.boolean = true;
      return v;
    }
    if (consume("false")) {
      v.type = Json::Type::Bool;
      return v;
    }
    // strtod finds the end of the number itself; end == begin means it read nothing, which also
    // catches unknown words.
    const char* begin = s_.c_str() + i_;
    char* end = nullptr;
    v.type = Json::Type::Number;
    v.number = std::strtod(begin, &end);
    if (end == begin) fail("bad value");
    i_ += static_cast<std::size_t>(end - begin);
    return v;
  }

  const std::string& s_;
  std::size_t i_ = 0;
};

}  // namespace

Json Json::parse(const std::string& text) { return Parser(text).document(); }

const Json& Json::operator[](const std::string& key) const {
  const auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error("JSON: no key '" + key + "'");
  return it->second;
}

const Json& Json::operator[](std::size_t i) const {
  if (i >= array.size()) throw std::runtime_error("JSON: index out of range");
  return array[i];
}

double Json::as_double() const {
  if (type == Type::Null) return std::numeric_limits<double>::quiet_NaN();
  if (type != Type::Number) throw std::runtime_error("JSON: not a number");
  return number;
}

// Rounds to the nearest integer rather than truncating, so 2.9999 gives 3.
int Json::as_int() const { return static_cast<int>(std::lround(as_double())); }

const std::string& Json::as_string() const {
  if (type != Type::String) throw std::runtime_error("JSON: not a string");
  return string;
}

// Does not check the type: a value that is no array has an empty `array` and gives a vector of
// size 0.
Eigen::VectorXd Json::as_vector() const {
  Eigen::VectorXd v(static_cast<Eigen::Index>(array.size()));
  for (std::size_t i = 0; i < array.size(); ++i) v(static_cast<Eigen::Index>(i)) = array[i].as_double();
  return v;
}

Eigen::MatrixXd Json::as_matrix() const {
  const std::size_t rows = array.size();
  // The first row sets the width, and [] gives 0 x 0. [[1, 2], [3]] throws at the second row.
  const std::size_t cols = rows ? array[0].array.size() : 0;
  Eigen::MatrixXd M(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  for (std::size_t r = 0; r < rows; ++r) {
    if (array[r].array.size() != cols) throw std::runtime_error("JSON: ragged matrix");
    for (std::size_t c = 0; c < cols; ++c) {
      M(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = array[r].array[c].as_double();
    }
  }
  return M;
}

rigid_body::SE3 Json::as_se3() const {
  const Eigen::MatrixXd H = as_matrix();
  if (H.rows() != 4 || H.cols() != 4) throw std::runtime_error("JSON: not a 4 x 4 pose");
  return rigid_body::SE3(Eigen::Matrix4d(H));
}

std::vector<Json> read_jsonl(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Json> out;
  std::string line;
  while (std::getline(in, line)) {
    // Only truly empty lines are skipped; one holding just blanks reaches the parser and throws.
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

std::string reference_path(const std::string& relative) {
  const std::string path = std::string(SORAVEL_REFERENCE_DIR) + "/" + relative;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw std::runtime_error("reference file missing: " + path);
  return path;
}

std::string reference_robot_urdf(const std::string& robot) {
  return reference_path("robots/" + robot + "/" + robot + ".urdf");
}

ReferenceRobot load_reference_robot(const std::string& file) {
  ReferenceRobot out;
  out.lines = read_jsonl(reference_path(file));
  // Must come before model(), which reads lines[0] unchecked.
  if (out.lines.size() < 2) throw std::runtime_error("reference file without samples: " + file);
  out.urdf = reference_path(out.model()["urdf"].as_string());
  out.floating_base = out.model()["base"].as_string() == "free";
  return out;
}

double scaled_error(const Eigen::MatrixXd& ours, const Eigen::MatrixXd& ref) {
  if (ours.rows() != ref.rows() || ours.cols() != ref.cols()) {
    return std::numeric_limits<double>::infinity();
  }
  if (ref.size() == 0) return 0.0;
  // Below 1 the error is absolute, above it relative: a difference of 0.02 gives 1e-4 when the
  // largest reference entry is 200, but stays 0.02 when it is 0.5.
  const double scale = std::max(1.0, ref.cwiseAbs().maxCoeff());
  return (ours - ref).cwiseAbs().maxCoeff() / scale;
}

}  // namespace soravel::test
