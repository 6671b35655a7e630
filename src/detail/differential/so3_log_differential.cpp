// Differential of SO(3) logarithm coordinates through the inverse right Jacobian.
#include <cmath>
#include <stdexcept>

#include "detail/differential/differential_internal.hpp"
#include "soravel/rigid_body/lie.hpp"

namespace soravel::detail {

namespace {
// Turns a rotation matrix and a right angular Jacobian into the value, rate, Jacobian and drift of
// the rotation's logarithm coordinates. The by-value form forwards to the in-place one, which
// checks its inputs, takes the logarithm, refuses angles close to pi and then builds the inverse
// right Jacobian M from c1. Rate and Jacobian are M applied to the inputs, while the drift also
// needs dM/dt and so c2.
constexpr double kPi = 3.141592653589793;
constexpr double kPiGuard = 1e-3;
constexpr double kSeriesBelow = 0.1;
constexpr double kRotationTolerance = 1e-8;
}  // namespace

bool is_valid_so3_rotation(const Eigen::Matrix3d& R) {
  if (!R.allFinite()) return false;
  const double orthonormality = (R.transpose() * R - Eigen::Matrix3d::Identity()).norm();
  // Written as a negated <= so that a NaN norm is rejected too.
  if (!(orthonormality <= kRotationTolerance)) return false;
  // Orthonormality alone lets reflections through: diag(1, 1, -1) passes the test above but has
  // determinant -1.
  return std::abs(R.determinant() - 1.0) <= kRotationTolerance;
}

So3LogCoefficients so3_log_coefficients(double theta) {
  const double t = theta * theta;
  So3LogCoefficients c;
  if (theta < kSeriesBelow) {
    // The closed forms cancel catastrophically near 0.
    c.c1 = 1.0 / 12.0 + t / 720.0 + t * t / 30240.0 + t * t * t / 1209600.0 +
           t * t * t * t / 47900160.0;
    // Term by term this is (1/theta) dc1/dtheta: t / 720 gives 1/360 and t * t / 30240 gives t /
    // 7560. A change to the c1 series has to be carried over here.
    c.c2 = 1.0 / 360.0 + t / 7560.0 + t * t / 201600.0 + t * t * t / 5987520.0;
    return c;
  }
  const double s = std::sin(theta);
  const double co = std::cos(theta);
  c.c1 = 1.0 / t - (1.0 + co) / (2.0 * theta * s);
  // At theta = 0.1 the middle term is 20000 while the result is near 0.0028, which is why the
  // series takes over below that angle.
  c.c2 = 1.0 / (2.0 * t * (1.0 - co)) - 2.0 / (t * t) + (1.0 + co) / (2.0 * theta * t * s);
  return c;
}

So3LogDifferential evaluate_so3_log_differential(const Eigen::Matrix3d& R,
                                                 const Eigen::MatrixXd& right_jacobian,
                                                 const Eigen::Vector3d& right_drift,
                                                 const Eigen::VectorXd& v) {
  So3LogDifferential out;
  Eigen::Matrix<double, 3, Eigen::Dynamic> product;
  evaluate_so3_log_differential(R, right_jacobian, right_drift, v, out, product);
  return out;
}

void evaluate_so3_log_differential(const Eigen::Matrix3d& R, const Eigen::MatrixXd& right_jacobian,
                                   const Eigen::Vector3d& right_drift, const Eigen::VectorXd& v,
                                   So3LogDifferential& out,
                                   Eigen::Matrix<double, 3, Eigen::Dynamic>& product) {
  if (!R.allFinite() || !right_jacobian.allFinite() || !right_drift.allFinite() ||
      !v.allFinite()) {
    throw std::invalid_argument("SO(3) log differential inputs must contain only finite values");
  }
  if (right_jacobian.rows() != 3 || v.size() != right_jacobian.cols()) {
    throw std::invalid_argument("SO(3) right angular Jacobian dimensions are inconsistent");
  }
  if (!is_valid_so3_rotation(R)) {
    throw std::invalid_argument("SO(3) log differential requires a valid rotation matrix");
  }

  const Eigen::Vector3d phi = rigid_body::log3(R);
  const double theta = std::sqrt(phi.squaredNorm());
  // Value, angle and margin are stored before the guard throws, so a caller of the in-place form
  // still finds them in out.
  out.value = phi;
  out.angle = theta;
  out.pi_margin = kPi - theta;
  // sin(theta) in the closed-form denominators goes to zero at pi, so angles within 1e-3 of it are
  // refused.
  if (!std::isfinite(theta) || kPi - theta <= kPiGuard) {
    throw std::domain_error("SO(3) log differential is inside the near-pi branch guard");
  }

  const So3LogCoefficients c = so3_log_coefficients(theta);
  const Eigen::Matrix3d S = rigid_body::skew(phi);
  const Eigen::Matrix3d M = Eigen::Matrix3d::Identity() + 0.5 * S + c.c1 * S * S;

  const Eigen::Vector3d x = right_jacobian * v;
  const Eigen::Vector3d phi_dot = M * x;
  out.rate = phi_dot;
  // Through a 3-row matrix: the product's own type, whose evaluation order the results keep.
  product.noalias() = M * right_jacobian;
  out.jacobian = product;
  // M a plus dM/dt applied to x.
  const Eigen::Vector3d phi_x = phi.cross(x);
  // Product rule on M: the 0.5 * S term gives the first cross product, S * S gives the c1 pair,
  // and dc1/dt = c2 * phi.dot(phi_dot) gives the last term.
  out.drift = M * right_drift + 0.5 * phi_dot.cross(x) +
              c.c1 * (phi_dot.cross(phi_x) + phi.cross(phi_dot.cross(x))) +
              c.c2 * phi.dot(phi_dot) * phi.cross(phi_x);
}

}  // namespace soravel::detail
