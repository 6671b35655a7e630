// Vectors and matrices written out entry by entry in the tests.
#pragma once

#include <Eigen/Core>

#include <initializer_list>
#include <stdexcept>

namespace soravel::test {

inline Eigen::VectorXd vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (const double x : values) v[i++] = x;
  return v;
}

// Entries row by row; a count that does not fill the matrix is a fault of the test.
inline Eigen::MatrixXd mat(Eigen::Index rows, Eigen::Index cols, std::initializer_list<double> values) {
  if (static_cast<Eigen::Index>(values.size()) != rows * cols)
    throw std::invalid_argument("mat: the entries do not fill the matrix");
  Eigen::MatrixXd m(rows, cols);
  Eigen::Index i = 0;
  for (const double x : values) {
    m(i / cols, i % cols) = x;
    ++i;
  }
  return m;
}

}  // namespace soravel::test
