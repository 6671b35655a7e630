// Internal: the Rodrigues form shared by exp3 and the revolute joints.
#pragma once

#include "soravel/rigid_body/spatial.hpp"

namespace soravel::detail {

// c I + a [w]x + b w w^T (exp3 of t w/|w| with c = cos t, a = sin t / t, b = (1 - cos t) / t^2,
// or, for a unit axis w, c = cos t, a = sin t, b = 1 - cos t).
inline rigid_body::Matrix3d rodrigues(const rigid_body::Vector3d& w, double c, double a,
                                      double b) {
  rigid_body::Matrix3d R = b * (w * w.transpose());
  R.diagonal().array() += c;
  R(0, 1) -= a * w.z();
  R(1, 0) += a * w.z();
  R(0, 2) += a * w.y();
  R(2, 0) -= a * w.y();
  R(1, 2) -= a * w.x();
  R(2, 1) += a * w.x();
  return R;
}

}  // namespace soravel::detail
