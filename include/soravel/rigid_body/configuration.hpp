// Configuration space: q lives on a product of vector spaces, circles (continuous joints as
// (cos, sin)), SE(3) (free flyer: position, quaternion (x, y, z, w)) and SE(2) (planar joint:
// x, y, cos, sin); v is its tangent.
//
// Every function checks the sizes of its vectors (std::invalid_argument).
#pragma once

#include <random>

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body {

using RandomGenerator = std::mt19937_64;

// Zero angles and offsets, (1, 0) circles, identity free-flyer and planar poses.
VectorXd neutral(const Model& model);

// q (+) v: vector joints q + v; circles rotated by v; free flyer M exp6(v) with v in base axes
// (the quaternion kept in the hemisphere of the input and renormalised to first order).
VectorXd integrate(const Model& model, const Eigen::Ref<const VectorXd>& q,
                   const Eigen::Ref<const VectorXd>& v);
// Same into out (size nq; may not alias q).
void integrate(const Model& model, const Eigen::Ref<const VectorXd>& q,
               const Eigen::Ref<const VectorXd>& v, Eigen::Ref<VectorXd> out);

// The tangent d with q0 (+) d = q1 (circle differences in (-pi, pi], free flyer log6).
VectorXd difference(const Model& model, const Eigen::Ref<const VectorXd>& q0,
                    const Eigen::Ref<const VectorXd>& q1);

// Divides quaternions and (cos, sin) pairs by their norms; other entries stay.
void normalize(const Model& model, Eigen::Ref<VectorXd> q);

// A configuration drawn with u uniform in [0, 1] per coordinate as lower (1 - u) + upper u,
// which never overflows: with the free flyer's default +-DBL_MAX bounds the position is finite
// and within the bounds but spread over the whole double range, so set finite free-flyer bounds
// (the overload below) for useful samples. Continuous and planar angles are uniform on the
// circle and free-flyer rotations uniform on SO(3); their bounds are not read.
// An infinite or NaN bound on a sampled coordinate: std::range_error.
VectorXd random_configuration(const Model& model, RandomGenerator& rng);
VectorXd random_configuration(const Model& model, const Eigen::Ref<const VectorXd>& lower,
                              const Eigen::Ref<const VectorXd>& upper, RandomGenerator& rng);

}  // namespace soravel::rigid_body
