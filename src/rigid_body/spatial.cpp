/*
 * Prints a placement at full precision, the rotation row by row and then the translation as one
 * row.
 */
#include "soravel/rigid_body/spatial.hpp"

#include <ostream>

namespace soravel::rigid_body {

std::ostream& operator<<(std::ostream& os, const SE3& M) {
  const Eigen::IOFormat fmt(Eigen::FullPrecision, 0, " ", "\n", "  ", "");
  os << "R =\n" << M.rotation().format(fmt) << "\np = " << M.translation().transpose().format(fmt);
  return os;
}

}  // namespace soravel::rigid_body
