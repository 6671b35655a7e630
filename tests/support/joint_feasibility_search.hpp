// An independent search for an acceleration that meets a robot's own limits at a state, used to
// check that a refusal means no answer exists: projected gradient over the acceleration box on
// the largest violation of the next position and velocity, every torque, and the whole-step
// stopping distance v^2 + a dt v <= 2 a d toward each position limit. A caller adds rows of its
// own (a bound's axes, collision distances) through `extra_rows`.
#pragma once

#include <Eigen/Dense>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "soravel/model.hpp"

namespace soravel::test {

// The largest violation met, each in its own scale, and the gradient of 0.5 sum of squared
// scaled violations where one is asked for.
class ViolationTally {
 public:
  ViolationTally(Eigen::Index n, Eigen::VectorXd* grad) : grad_(grad) {
    if (grad_) grad_->setZero(n);
  }
  template <typename Direction>
  void add(double excess, double scale, const Direction& direction) {
    if (excess <= 0.0) return;
    worst_ = std::max(worst_, excess / scale);
    if (grad_) *grad_ += (excess / (scale * scale)) * direction;
  }
  double worst() const { return worst_; }

 private:
  Eigen::VectorXd* grad_;
  double worst_ = 0.0;
};

struct JointFeasibility {
  Eigen::VectorXd q, dq, lo, hi, v, a, tau;
  Eigen::MatrixXd M;
  Eigen::VectorXd h;  // the torques at zero acceleration
  double dt = 0.0;
  // Rows beyond the robot's limits, added at acceleration x after them.
  std::function<void(const Eigen::VectorXd& x, ViolationTally& tally)> extra_rows = {};

  double violations(const Eigen::VectorXd& x, Eigen::VectorXd* grad) const {
    const Eigen::Index n = x.size();
    ViolationTally tally(n, grad);
    const Eigen::VectorXd torque = M * x + h;
    for (Eigen::Index i = 0; i < n; ++i) {
      const Eigen::VectorXd e = Eigen::VectorXd::Unit(n, i);
      const double p = q[i] + dt * dq[i] + 0.5 * dt * dt * x[i];
      const double w = dq[i] + dt * x[i];
      const double range = hi[i] - lo[i];
      tally.add(p - hi[i], range, (0.5 * dt * dt) * e);
      tally.add(lo[i] - p, range, (-0.5 * dt * dt) * e);
      tally.add(w - v[i], v[i], dt * e);
      tally.add(-v[i] - w, v[i], -dt * e);
      // Stopping short of each limit: for the upper one, f = w^2 + a dt w - 2 a (hi - p) <= 0
      // once w > 0; its scale is the velocity squared the limit allows.
      const double s = 2.0 * a[i] * range;
      if (w > 0.0) {
        tally.add(w * w + a[i] * dt * w - 2.0 * a[i] * (hi[i] - p), s,
                  ((2.0 * w + a[i] * dt) * dt + a[i] * dt * dt) * e);
      } else if (w < 0.0) {
        tally.add(w * w - a[i] * dt * w - 2.0 * a[i] * (p - lo[i]), s,
                  ((2.0 * w - a[i] * dt) * dt - a[i] * dt * dt) * e);
      }
      tally.add(torque[i] - tau[i], tau[i], M.row(i).transpose().eval());
      tally.add(-tau[i] - torque[i], tau[i], (-M.row(i).transpose()).eval());
    }
    if (extra_rows) extra_rows(x, tally);
    return tally.worst();
  }

  // Projected gradient with backtracking from rest, from full braking of each joint's velocity
  // and from holding gravity (M x = -h, clipped to the box); the least worst violation met, and
  // where given the acceleration that met it.
  double least_violation(Eigen::VectorXd* found = nullptr) const {
    const Eigen::Index n = q.size();
    const auto project = [&](Eigen::VectorXd& x) { x = x.cwiseMax(-a).cwiseMin(a); };
    double best = std::numeric_limits<double>::infinity();
    const std::vector<Eigen::VectorXd> starts = {Eigen::VectorXd::Zero(n),
                                                 (-dq / dt).cwiseMax(-a).cwiseMin(a),
                                                 M.ldlt().solve(-h).cwiseMax(-a).cwiseMin(a)};
    for (Eigen::VectorXd x : starts) {
      Eigen::VectorXd g(n), trial(n), tg(n);
      double worst = violations(x, &g);
      double step = 1.0;
      for (int it = 0; it < 4000 && worst > 0.0; ++it) {
        const double f0 = g.squaredNorm();
        bool moved = false;
        for (int k = 0; k < 60; ++k) {
          trial = x - step * g;
          project(trial);
          const double w = violations(trial, &tg);
          if (w < worst || tg.squaredNorm() < f0) {
            x = trial;
            g = tg;
            worst = w;
            step *= 2.0;
            moved = true;
            break;
          }
          step *= 0.5;
        }
        if (!moved) break;
      }
      if (worst < best && found) *found = x;
      best = std::min(best, worst);
      if (best == 0.0) break;
    }
    return best;
  }
};

// The joints of `urdf` with one configuration coordinate (pr2's continuous joints have two, which
// the acceleration solver does not take).
inline std::vector<std::string> single_coordinate_joints(const std::string& urdf) {
  RobotModel full(urdf);
  std::vector<std::string> names;
  for (const std::string& name : full.get_joint_names()) {
    if (full.get_joint_config_size(name) == 1) names.push_back(name);
  }
  return names;
}

}  // namespace soravel::test
