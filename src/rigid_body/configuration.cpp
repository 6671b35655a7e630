/*
 * Moves between configuration vectors, whose rotations may be stored as (cos, sin) pairs or
 * quaternions, and velocity-sized steps, which hold plain angles and displacements. Every public
 * function walks the joints from index 1, since 0 is the universe, and branches on the joint kind
 * to reach that joint's slices at idx_q and idx_v. integrate applies a step expressed in the
 * joint's starting frame and difference recovers it, so the two undo each other, up to rounding,
 * while turns stay within half a revolution. Random sampling starts from the neutral configuration
 * and overwrites it joint by joint.
 */
#include "soravel/rigid_body/configuration.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "soravel/rigid_body/lie.hpp"

namespace soravel::rigid_body {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Below this angle the closed forms would divide by a value near or at zero, so truncated series
// are used. Their first dropped term is of order angle^6, at most about 1e-18, which is under
// double rounding.
constexpr double kSeriesAngle = 1e-3;

void check_size(const char* fn, const char* what, Eigen::Index size, int expected) {
  if (size != expected) {
    throw std::invalid_argument(std::string(fn) + ": " + what + " has size " +
                                std::to_string(size) + ", expected " + std::to_string(expected));
  }
}

// Joints whose single q entry adds plainly to their single v entry. A kind in neither this list
// nor is_circle_kind needs a branch of its own in integrate and difference, which have no fallback
// that writes its entries.
bool is_vector_kind(JointKind kind) {
  switch (kind) {
    case JointKind::RX:
    case JointKind::RY:
    case JointKind::RZ:
    case JointKind::RevoluteUnaligned:
    case JointKind::PX:
    case JointKind::PY:
    case JointKind::PZ:
    case JointKind::PrismaticUnaligned:
      return true;
    default:
      return false;
  }
}

bool is_circle_kind(JointKind kind) {
  return kind == JointKind::RUBX || kind == JointKind::RUBY || kind == JointKind::RUBZ ||
         kind == JointKind::RevoluteUnboundedUnaligned;
}

// Quaternion (x, y, z, w) stored at q[0..3].
Eigen::Quaterniond read_quaternion(const double* q) {
  // Eigen's constructor takes w first, although coeffs() is ordered x, y, z, w like q.
  return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
}

// exp3(w) as a quaternion.
Eigen::Quaterniond quaternion_exp(const Vector3d& w) {
  const double t2 = w.squaredNorm();
  const double t = std::sqrt(t2);
  double k;  // sin(t/2) / t
  // Also covers w = 0, where k is 0.5 and the result is the identity instead of 0/0.
  if (t < kSeriesAngle) {
    k = 0.5 - t2 / 48.0 * (1.0 - t2 / 80.0);
  } else {
    k = std::sin(0.5 * t) / t;
  }
  return Eigen::Quaterniond(std::cos(0.5 * t), k * w.x(), k * w.y(), k * w.z());
}

// (sin w / w, (1 - cos w) / w), the coefficients of the SE(2) exponential's V.
void se2_coefficients(double w, double& a, double& b) {
  const double w2 = w * w;
  if (std::abs(w) < kSeriesAngle) {
    a = 1.0 - w2 / 6.0 * (1.0 - w2 / 20.0);
    b = 0.5 * w * (1.0 - w2 / 12.0 * (1.0 - w2 / 30.0));
  } else {
    a = std::sin(w) / w;
    b = (1.0 - std::cos(w)) / w;
  }
}

// Signed angle from the first (cos, sin) pair to the second, from their cross and dot products.
// Going from 350 to 10 degrees gives +20, not -340.
double wrap_angle(double c0, double s0, double c1, double s1) {
  const double d = std::atan2(c0 * s1 - s0 * c1, c0 * c1 + s0 * s1);
  // atan2 can return exactly -pi for a half turn, so both signs of it are folded onto +pi.
  return d == -kPi ? kPi : d;  // (-pi, pi]
}

}  // namespace

VectorXd neutral(const Model& model) {
  VectorXd q = VectorXd::Zero(model.nq);
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    const JointModel& joint = model.joints[j];
    if (is_circle_kind(joint.kind)) {
      q(joint.idx_q) = 1.0;
    } else if (joint.kind == JointKind::FreeFlyer) {
      // The quaternion follows the three position entries, so its w sits at offset 6.
      q(joint.idx_q + 6) = 1.0;
    } else if (joint.kind == JointKind::Planar) {
      q(joint.idx_q + 2) = 1.0;
    }
  }
  return q;
}

// Sizes are checked before anything is written. Each branch reads a joint's entries before
// overwriting them, so out may be q itself.
void integrate(const Model& model, const Eigen::Ref<const VectorXd>& q,
               const Eigen::Ref<const VectorXd>& v, Eigen::Ref<VectorXd> out) {
  check_size("integrate", "q", q.size(), model.nq);
  check_size("integrate", "v", v.size(), model.nv);
  check_size("integrate", "the result", out.size(), model.nq);
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    const JointModel& joint = model.joints[j];
    const int iq = joint.idx_q;
    const int iv = joint.idx_v;
    if (is_vector_kind(joint.kind)) {
      out(iq) = q(iq) + v(iv);
    } else if (is_circle_kind(joint.kind)) {
      const double c = q(iq), s = q(iq + 1);
      const double cv = std::cos(v(iv)), sv = std::sin(v(iv));
      const double c1 = c * cv - s * sv;
      const double s1 = s * cv + c * sv;
      // One Newton step towards 1/sqrt(n) around n = 1 stops rounding drift without a square root:
      // n = 1.0002 gives scale 0.9999 and a new squared norm of about 0.99999997. It relies on
      // nearly unit input; at n = 3 the scale would be zero.
      const double scale = 0.5 * (3.0 - (c1 * c1 + s1 * s1));
      out(iq) = scale * c1;
      out(iq + 1) = scale * s1;
    } else if (joint.kind == JointKind::FreeFlyer) {
      const Eigen::Quaterniond quat = read_quaternion(q.data() + iq + 3);
      const Vector6d nu = v.segment<6>(iv);
      const SE3 step = exp6(nu);
      // The step's translation is in the joint's old frame, so it is turned by the starting
      // orientation, not the updated one.
      out.segment<3>(iq) = q.segment<3>(iq) + quat.toRotationMatrix() * step.translation();
      Eigen::Quaterniond next = quat * quaternion_exp(nu.tail<3>());
      // q and -q are the same rotation; choosing the sign nearer the input keeps the stored values
      // from jumping. A turn of 3 pi / 2 has cos(t/2) of about -0.71 and is flipped here.
      if (next.dot(quat) < 0.0) next.coeffs() = -next.coeffs();
      next.coeffs() *= 0.5 * (3.0 - next.squaredNorm());
      out.segment<4>(iq + 3) = next.coeffs();
    } else if (joint.kind == JointKind::Planar) {
      const double x = q(iq), y = q(iq + 1), c = q(iq + 2), s = q(iq + 3);
      const double vx = v(iv), vy = v(iv + 1), w = v(iv + 2);
      double a, b;
      se2_coefficients(w, a, b);
      // Constant velocity while turning follows an arc, not a straight line. With vx = 1, vy = 0,
      // w = pi/2, a and b are both about 0.637, so the joint ends at (0.637, 0.637) in its
      // starting frame.
      const double tx = a * vx - b * vy;
      const double ty = b * vx + a * vy;
      out(iq) = x + c * tx - s * ty;
      out(iq + 1) = y + s * tx + c * ty;
      const double cw = std::cos(w), sw = std::sin(w);
      const double c1 = c * cw - s * sw;
      const double s1 = s * cw + c * sw;
      const double scale = 0.5 * (3.0 - (c1 * c1 + s1 * s1));
      out(iq + 2) = scale * c1;
      out(iq + 3) = scale * s1;
    }
  }
}

VectorXd integrate(const Model& model, const Eigen::Ref<const VectorXd>& q,
                   const Eigen::Ref<const VectorXd>& v) {
  VectorXd out(model.nq);
  integrate(model, q, v, out);
  return out;
}

VectorXd difference(const Model& model, const Eigen::Ref<const VectorXd>& q0,
                    const Eigen::Ref<const VectorXd>& q1) {
  check_size("difference", "q0", q0.size(), model.nq);
  check_size("difference", "q1", q1.size(), model.nq);
  VectorXd d(model.nv);
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    const JointModel& joint = model.joints[j];
    const int iq = joint.idx_q;
    const int iv = joint.idx_v;
    if (is_vector_kind(joint.kind)) {
      d(iv) = q1(iq) - q0(iq);
    } else if (is_circle_kind(joint.kind)) {
      d(iv) = wrap_angle(q0(iq), q0(iq + 1), q1(iq), q1(iq + 1));
    } else if (joint.kind == JointKind::FreeFlyer) {
      const Matrix3d R0 = read_quaternion(q0.data() + iq + 3).toRotationMatrix();
      const Matrix3d R1 = read_quaternion(q1.data() + iq + 3).toRotationMatrix();
      // The second placement seen from the first. Going through rotation matrices makes the
      // quaternions' signs irrelevant, but both must be unit length.
      const SE3 rel(R0.transpose() * R1,
                    R0.transpose() * (q1.segment<3>(iq) - q0.segment<3>(iq)));
      d.segment<6>(iv) = log6(rel);
    } else if (joint.kind == JointKind::Planar) {
      const double c0 = q0(iq + 2), s0 = q0(iq + 3);
      const double dx = q1(iq) - q0(iq), dy = q1(iq + 1) - q0(iq + 1);
      const double theta = wrap_angle(c0, s0, q1(iq + 2), q1(iq + 3));
      const double px = c0 * dx + s0 * dy;
      const double py = -s0 * dx + c0 * dy;
      const double h = 0.5 * theta;
      double k;  // h cot h
      if (std::abs(theta) < kSeriesAngle) {
        k = 1.0 - theta * theta / 12.0 * (1.0 + theta * theta / 60.0);
      } else {
        // theta lies in (-pi, pi], so sin(h) is not zero here; at theta = pi, k simply falls to
        // about zero.
        k = h * std::cos(h) / std::sin(h);
      }
      // Inverts the arc in integrate: theta = pi/2 and p = (0.637, 0.637) give k = h = 0.785,
      // hence the velocity (1, 0).
      d(iv) = k * px + h * py;
      d(iv + 1) = -h * px + k * py;
      d(iv + 2) = theta;
    }
  }
  return d;
}

void normalize(const Model& model, Eigen::Ref<VectorXd> q) {
  check_size("normalize", "q", q.size(), model.nq);
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    const JointModel& joint = model.joints[j];
    if (is_circle_kind(joint.kind)) {
      // Eigen leaves a zero vector unchanged, so an all-zero pair does not become a valid angle.
      q.segment<2>(joint.idx_q).normalize();
    } else if (joint.kind == JointKind::Planar) {
      q.segment<2>(joint.idx_q + 2).normalize();
    } else if (joint.kind == JointKind::FreeFlyer) {
      q.segment<4>(joint.idx_q + 3).normalize();
    }
  }
}

VectorXd random_configuration(const Model& model, const Eigen::Ref<const VectorXd>& lower,
                              const Eigen::Ref<const VectorXd>& upper, RandomGenerator& rng) {
  check_size("random_configuration", "lower", lower.size(), model.nq);
  check_size("random_configuration", "upper", upper.size(), model.nq);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  VectorXd q = neutral(model);
  auto sample = [&](std::size_t j, int i) {
    const double lo = lower(i);
    const double hi = upper(i);
    // Only sampled entries are checked, so bounds on angle and quaternion entries are ignored and
    // may be infinite.
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
      throw std::range_error("random_configuration: joint '" + model.names[j] +
                             "' has a non-finite bound on configuration index " +
                             std::to_string(i) + "; give it finite bounds to sample it");
    }
    const double u = unit(rng);
    // Never lower + u (upper - lower): that overflows for bounds near +-DBL_MAX.
    const double x = lo * (1.0 - u) + hi * u;
    // Rounding may carry x just past a bound. std::clamp needs ordered limits, hence min and max
    // in case lo exceeds hi.
    q(i) = std::clamp(x, std::min(lo, hi), std::max(lo, hi));
  };
  auto angle = [&]() { return kPi * (2.0 * unit(rng) - 1.0); };
  for (std::size_t j = 1; j < model.joints.size(); ++j) {
    const JointModel& joint = model.joints[j];
    const int iq = joint.idx_q;
    if (is_vector_kind(joint.kind)) {
      sample(j, iq);
    } else if (is_circle_kind(joint.kind)) {
      const double t = angle();
      q(iq) = std::cos(t);
      q(iq + 1) = std::sin(t);
    } else if (joint.kind == JointKind::FreeFlyer) {
      for (int k = 0; k < 3; ++k) sample(j, iq + k);
      // Uniform on SO(3) (Shoemake's subgroup algorithm).
      const double u1 = unit(rng), u2 = 2.0 * kPi * unit(rng), u3 = 2.0 * kPi * unit(rng);
      // r1^2 + r2^2 = 1, so the quaternion is unit length by construction.
      const double r1 = std::sqrt(1.0 - u1), r2 = std::sqrt(u1);
      q.segment<4>(iq + 3) << r1 * std::sin(u2), r1 * std::cos(u2), r2 * std::sin(u3),
          r2 * std::cos(u3);
    } else if (joint.kind == JointKind::Planar) {
      for (int k = 0; k < 2; ++k) sample(j, iq + k);
      const double t = angle();
      q(iq + 2) = std::cos(t);
      q(iq + 3) = std::sin(t);
    }
  }
  return q;
}

VectorXd random_configuration(const Model& model, RandomGenerator& rng) {
  // Throws if a joint with sampled entries has an infinite position limit in the model.
  return random_configuration(model, model.lower_position_limit, model.upper_position_limit, rng);
}

}  // namespace soravel::rigid_body
