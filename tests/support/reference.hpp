// Reading the reference robots and vectors of tests/data/reference (see its README). A missing
// file throws, so a test that needs it fails instead of passing without it.
#pragma once

#include <Eigen/Core>
#include <map>
#include <string>
#include <vector>

#include "soravel/rigid_body/spatial.hpp"

namespace soravel::test {

// A parsed JSON value; null reads as NaN where a number is asked for.
struct Json {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0.0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  static Json parse(const std::string& text);

  const Json& operator[](const std::string& key) const;  // throws when absent
  const Json& operator[](std::size_t i) const;
  bool has(const std::string& key) const { return object.count(key) != 0; }
  std::size_t size() const { return array.size(); }

  double as_double() const;
  int as_int() const;
  const std::string& as_string() const;
  Eigen::VectorXd as_vector() const;  // [n]
  Eigen::MatrixXd as_matrix() const;  // [rows][cols]
  rigid_body::SE3 as_se3() const;     // 4 x 4 homogeneous
};

// One value per line; throws when the file cannot be read.
std::vector<Json> read_jsonl(const std::string& path);

// Path of a file in the reference folder; throws when it is missing.
std::string reference_path(const std::string& relative);
// URDF of a reference robot ("panda", "anymal_b"); throws when it is missing.
std::string reference_robot_urdf(const std::string& robot);

// A reference robot file: its model line, its samples and the robot's URDF path.
struct ReferenceRobot {
  std::vector<Json> lines;  // model line first, then the samples
  std::string urdf;         // absolute path of the robot's URDF
  bool floating_base = false;
  const Json& model() const { return lines[0]; }
};

// Loads a reference robot file ("panda.jsonl"); throws when it or its URDF is missing.
ReferenceRobot load_reference_robot(const std::string& file);

// |a - b| <= tol * max(1, max |b|) over the whole array (the reference folder's rule).
double scaled_error(const Eigen::MatrixXd& ours, const Eigen::MatrixXd& ref);

}  // namespace soravel::test
