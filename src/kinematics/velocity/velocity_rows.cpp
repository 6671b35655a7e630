// The velocity solve, second stage: the per-joint velocity box from the position, velocity and
// acceleration limits, and the one bounded row block the backend receives.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kinematics/velocity/solver_rows.hpp"
#include "kinematics/velocity/velocity_frame.hpp"

namespace soravel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Distance from a limit as the joint box reads it. A joint inside may travel all of it, so a task
// that needs the joint on its limit gets it there (a margin kept it 1e-4 short). One past it by
// more than the rounding a step onto the limit leaves is read 1e-4 further past, so that the
// recovery threshold (1e-4 by default) brings it back onto the limit as before.
double limit_margin(double distance) {
  constexpr double kOnLimit = 1e-12;
  return distance < -kOnLimit ? distance - 1e-4 : distance;
}

// Rate of the base position (world axes) and of the quaternion's vector part per unit of the
// base's own linear and angular velocity.
void base_rate_maps(const Eigen::VectorXd& q, Eigen::Matrix3d& position, Eigen::Matrix3d& orientation) {
  Eigen::Quaterniond rotation(q[6], q[3], q[4], q[5]);
  rotation.normalize();
  position = rotation.toRotationMatrix();
  const Eigen::Vector3d v = rotation.vec();
  orientation << rotation.w(), -v.z(), v.y(), v.z(), rotation.w(), -v.x(), -v.y(), v.x(), rotation.w();
  orientation *= 0.5;
}

// Largest value row r of C reaches over the identity rows' box, entries [0, C.cols()) of the
// bounds.
double row_maximum_in_box(const Eigen::MatrixXd& C, Eigen::Index r, const Eigen::VectorXd& lower,
                          const Eigen::VectorXd& upper) {
  double s = 0.0;
  for (Eigen::Index j = 0; j < C.cols(); ++j) s += C(r, j) * (C(r, j) >= 0.0 ? upper[j] : lower[j]);
  return s;
}

}  // namespace

void KinematicsSolver::assemble_velocity_rows(VelocitySolveFrame& frame) {
  RobotModel& robot = *robot_;
  const int nv = robot.nv();
  const Eigen::VectorXd& q = frame.q;
  const std::vector<int>& velocity_to_config = *frame.velocity_to_config;
  const bool projection = frame.projector.has_value();
  const bool limits_on = frame.apply_limits && position_limits_enabled;
  const auto setup_start = BackendClock::now();

  frame.box_lower.setConstant(nv, kInf);
  frame.box_upper.setConstant(nv, -kInf);
  Eigen::VectorXd& identity_lower = frame.identity_lower;
  Eigen::VectorXd& identity_upper = frame.identity_upper;
  Eigen::VectorXd& near_lower = frame.near_lower;
  Eigen::VectorXd& near_upper = frame.near_upper;
  identity_lower.setConstant(nv, kInf);
  identity_upper.setConstant(nv, -kInf);
  near_lower.setConstant(nv, -kFiniteBackendBound);
  near_upper.setConstant(nv, kFiniteBackendBound);
  // Without projection each non-worsening row bounds one joint and folds into its box.
  if (frame.near_limit_rows && !projection) {
    const auto& rows = *frame.near_limit_rows;
    for (Eigen::Index r = 0; r < rows.C.rows(); ++r) {
      for (Eigen::Index j = 0; j < rows.C.cols(); ++j) {
        const double c = rows.C(r, j);
        if (std::abs(c) <= 0.5) continue;
        if (c > 0.5) near_lower[j] = std::max(near_lower[j], rows.lower[r] / c);
        else near_upper[j] = std::min(near_upper[j], rows.lower[r] / c);
        break;
      }
    }
  }

  using BoxRow = VelocitySolveFrame::BoxRow;
  std::vector<BoxRow>& box_rows = frame.box_rows;
  box_rows.clear();
  std::vector<bool>& locked = frame.locked;
  locked.assign(static_cast<std::size_t>(nv), false);
  for (int index : one_solve_locked_indices)
    if (index >= 0 && index < nv) locked[static_cast<std::size_t>(index)] = true;
  const Eigen::VectorXd& velocity_limits = robot.velocity_limits();
  if (limits_on) {
    Eigen::VectorXd& position_lower = frame.position_lower;
    Eigen::VectorXd& position_upper = frame.position_upper;
    position_lower = robot.lower_joint_limits();
    position_upper = robot.upper_joint_limits();
    const Eigen::VectorXd& model_q = robot.get_current_configuration();
    // The elastic band widens the limits of this solve only.
    if (elastic_band.enabled && elastic_band.deltas.size() == nv && nv > 0) {
      for (int i = 0; i < nv && i < static_cast<int>(velocity_to_config.size()); ++i) {
        const int c = velocity_to_config[static_cast<std::size_t>(i)];
        if (c == kVelocityToConfigUnmapped || c < 0 || c >= position_lower.size() ||
            c >= position_upper.size() || !std::isfinite(position_lower[c]) ||
            !std::isfinite(position_upper[c]))
          continue;
        position_lower[c] -= elastic_band.deltas[i];
        position_upper[c] += elastic_band.deltas[i];
      }
    }
    const double dt_eff = std::max(1e-6, frame.step);
    const int base = robot.is_floating_base ? 6 : 0;
    frame.joint_position.setZero(nv);
    frame.joint_lower.setConstant(nv, -kInf);
    frame.joint_upper.setConstant(nv, kInf);
    frame.position_limited.assign(static_cast<std::size_t>(nv), false);
    Eigen::Matrix3d base_position_rate, base_orientation_rate;
    if (base > 0 && q.size() >= 7) base_rate_maps(q, base_position_rate, base_orientation_rate);
    for (int i = 0; i < nv; ++i) {
      double vmax = i < velocity_limits.size() ? velocity_limits[i] : kFiniteBackendBound;
      // An override replaces the model limit here too: braking and recovery must respect it.
      if (const auto it = joint_velocity_limit_overrides.find(i);
          it != joint_velocity_limit_overrides.end() && !std::isnan(it->second))
        vmax = it->second;
      const double amax = frame.acceleration_limits[i];
      const bool is_locked = locked[static_cast<std::size_t>(i)];
      auto box = [&](double da, double db) {
        return calculate_velocity_box_constraint(da, db, vmax, amax, frame.step, -1.0, 0.01);
      };
      auto binding = [&](const std::pair<double, double>& p) {
        return p.first > 0.001 * vmax - vmax || p.second < vmax - 0.001 * vmax;
      };
      auto write_box = [&](double lo, double hi) {
        box_rows.push_back({i, lo, hi});
        frame.box_lower[i] = lo;
        frame.box_upper[i] = hi;
      };
      if (i < base) {
        const auto& lower_b = i < 3 ? base_position_lower : base_orientation_lower;
        const auto& upper_b = i < 3 ? base_position_upper : base_orientation_upper;
        if (lower_b && upper_b) {
          const double da = limit_margin(q[i] - (*lower_b)[i % 3]);
          const double db = limit_margin((*upper_b)[i % 3] - q[i]);
          if (is_locked) {
            write_box(0.0, 0.0);
          } else if (const auto p = box(da, db); binding(p) && q.size() >= 7) {
            // The bounds are on world coordinates, the velocity is the base's own: bound the
            // coordinate's rate, not the velocity entry.
            BoxRow row{i, p.first, p.second, true, i < 3 ? 0 : 3, Eigen::RowVector3d::Zero()};
            row.coefficients = (i < 3 ? base_position_rate : base_orientation_rate).row(i % 3);
            box_rows.push_back(row);
          }
        } else if (is_locked) {
          write_box(0.0, 0.0);
        }
        continue;
      }
      const int c = i < static_cast<int>(velocity_to_config.size())
                        ? velocity_to_config[static_cast<std::size_t>(i)]
                        : kVelocityToConfigUnmapped;
      const bool usable = c != kVelocityToConfigUnmapped && c >= 0 && c < model_q.size() &&
                          c < position_lower.size() && c < position_upper.size() &&
                          std::isfinite(position_lower[c]) && std::isfinite(position_upper[c]);
      if (!usable) {
        if (is_locked) write_box(0.0, 0.0);
        continue;
      }
      frame.joint_position[i] = model_q[c];
      frame.joint_lower[i] = position_lower[c];
      frame.joint_upper[i] = position_upper[c];
      frame.position_limited[static_cast<std::size_t>(i)] = true;
      const double da = limit_margin(model_q[c] - position_lower[c]);
      const double db = limit_margin(position_upper[c] - model_q[c]);
      const bool near = near_lower[i] > -kFiniteBackendBound || near_upper[i] < kFiniteBackendBound;
      if (!near && !is_locked) {
        // The velocity limit alone can neither reach a limit in one step nor outrun braking.
        bool safe = vmax <= da / dt_eff && vmax <= db / dt_eff;
        if (std::isfinite(amax) && amax > 0.0)
          safe = safe && vmax <= std::sqrt(2.0 * amax * std::max(da, 0.0)) &&
                 vmax <= std::sqrt(2.0 * amax * std::max(db, 0.0));
        if (safe) continue;
      }
      auto p = box(da, db);
      p.first = std::max(near_lower[i], p.first);
      p.second = std::min(near_upper[i], p.second);
      if (is_locked) p = {0.0, 0.0};
      if (near) {
        write_box(p.first, p.second);
        identity_lower[i] = p.first;
        identity_upper[i] = p.second;
      } else if (binding(p) || is_locked) {
        write_box(p.first, p.second);
      }
    }
  }

  // Identity rows, box rows, then the families in a fixed order.
  const auto rows_of = [](const auto& block) -> Eigen::Index { return block ? block->C.rows() : 0; };
  const Eigen::Index n = nv + (limits_on ? static_cast<Eigen::Index>(box_rows.size()) : 0) +
                         (projection ? rows_of(frame.near_limit_rows) : 0) +
                         rows_of(frame.collision_rows) + rows_of(frame.com_rows) +
                         rows_of(frame.momentum_rows) + rows_of(frame.capture_rows) +
                         rows_of(frame.zmp_rows) + rows_of(frame.relative_rows) +
                         rows_of(frame.torso_rows) + rows_of(frame.priority_rows) +
                         rows_of(frame.linear_rows) + rows_of(frame.tight_frame_rows) +
                         rows_of(frame.tight_point_rows);
  Eigen::MatrixXd& C = frame.C;
  Eigen::VectorXd& lower = frame.lower;
  Eigen::VectorXd& upper = frame.upper;
  C.setZero(n, nv);
  lower.setZero(n);
  upper.setZero(n);
  for (int j = 0; j < nv; ++j) C(j, j) = 1.0;  // identity rows (the rest is zero already)
  const bool velocity_on = frame.apply_limits && velocity_limits_enabled;
  for (int j = 0; j < nv; ++j) {
    const double l = velocity_on && j < velocity_limits.size() ? velocity_limits[j] : kFiniteBackendBound;
    lower[j] = -l;
    upper[j] = l;
  }
  for (const auto& [j, l] : joint_velocity_limit_overrides) {
    // A NaN override would open the joint completely once sanitised; the model limit stays.
    if (j < 0 || j >= nv || std::isnan(l)) continue;
    lower[j] = -l;
    upper[j] = l;
  }
  // The velocity limits themselves, before the position and acceleration limits narrow them.
  frame.velocity_limits = upper.head(nv);
  for (int j = 0; j < nv; ++j)
    if (!(frame.velocity_limits[j] < kFiniteBackendBound)) frame.velocity_limits[j] = kInf;
  for (int j = 0; j < nv; ++j) {
    if (std::isfinite(identity_lower[j])) lower[j] = std::max(lower[j], identity_lower[j]);
    if (std::isfinite(identity_upper[j])) upper[j] = std::min(upper[j], identity_upper[j]);
    if (locked[static_cast<std::size_t>(j)]) lower[j] = upper[j] = 0.0;
  }
  int offset = nv;
  if (limits_on) {
    for (const auto& row : box_rows) {
      if (row.world_rate)
        C.block<1, 3>(offset, row.first) = row.coefficients;
      else
        C(offset, row.index) = 1.0;
      lower[offset] = row.lower;
      upper[offset] = row.upper;
      ++offset;
    }
  }
  // Under contact projection the answer is P x: the joint rows bound that, like every family
  // does, so that a row the backend pins stops the joint in the motion the contacts allow
  // rather than in a part of x that P removes.
  if (projection) C.topRows(offset) = C.topRows(offset) * *frame.projector;
  const auto append = [&](const auto& block) {
    if (block)
      offset = detail::append_constraint_block(C, lower, upper, offset, nv, block->C, block->lower,
                                               block->upper);
  };
  if (projection) append(frame.near_limit_rows);
  append(frame.collision_rows);
  append(frame.com_rows);
  append(frame.momentum_rows);
  append(frame.capture_rows);
  append(frame.zmp_rows);
  append(frame.relative_rows);
  append(frame.torso_rows);
  append(frame.priority_rows);
  append(frame.linear_rows);
  // Tight boxes (the last rows) may be widened when they cannot hold inside the joint box.
  const int tight_start = offset;
  append(frame.tight_frame_rows);
  append(frame.tight_point_rows);
  const int tight_rows = offset - tight_start;
  if (frame.timing) frame.constraint_setup_time_ms = elapsed_ms_since(setup_start);

  // Inter-tick acceleration bound on the identity rows.
  if (frame.inter_tick) {
    Eigen::VectorXd& saved_lower = frame.saved_lower;
    Eigen::VectorXd& saved_upper = frame.saved_upper;
    saved_lower = lower.head(nv);
    saved_upper = upper.head(nv);
    for (int j = 0; j < nv; ++j) {
      const double a = dt_ * frame.acceleration_limits[j];
      const double p = previous_joint_velocities[j];
      lower[j] = std::max(lower[j], p - a);
      upper[j] = std::min(upper[j], p + a);
    }
    if (frame.near_limit_rows && projection) {
      // A non-worsening row that the tightened box can no longer satisfy gets its joints back.
      const Eigen::Index first = nv + (limits_on ? static_cast<Eigen::Index>(box_rows.size()) : 0);
      for (Eigen::Index r = first; r < first + frame.near_limit_rows->C.rows(); ++r) {
        if (lower[r] - constraint_tolerance <= row_maximum_in_box(C, r, lower, upper)) continue;
        for (int j = 0; j < nv; ++j) {
          if (std::abs(C(r, j)) <= 1e-12) continue;
          lower[j] = saved_lower[j];
          upper[j] = saved_upper[j];
        }
      }
    } else if (frame.near_limit_rows) {
      // Where the acceleration bound and the near-limit box cross, hold the joint at the
      // velocity of the box closest to the previous one.
      for (int j = 0; j < nv; ++j) {
        if (!(std::isfinite(identity_lower[j]) && std::isfinite(identity_upper[j]))) continue;
        if (upper[j] >= lower[j]) continue;
        const double v =
            std::min(identity_upper[j], std::max(identity_lower[j], previous_joint_velocities[j]));
        lower[j] = upper[j] = v;
      }
    }
    // Where the acceleration window lies wholly outside a joint's velocity box (a previous
    // velocity above a lowered limit, a step that is not positive), the box wins: hold the
    // joint at the box velocity closest to the previous one instead of the crossed midpoint.
    for (int j = 0; j < nv; ++j) {
      if (upper[j] >= lower[j] || !(saved_lower[j] <= saved_upper[j])) continue;
      lower[j] = upper[j] =
          std::min(saved_upper[j], std::max(saved_lower[j], previous_joint_velocities[j]));
    }
  }
  detail::sanitize_backend_problem(objective_levels.goals, objective_levels.jacobians, C, lower,
                                   upper);
  frame.max_zero_scale_iters = static_cast<std::uint32_t>(std::max(max_zero_scale_iters, 0));
  if (tight_rows > 0) {
    constexpr double kTightSoftening = 4.0;
    Eigen::VectorXd softening = Eigen::VectorXd::Ones(n);
    softening.tail(tight_rows).setConstant(kTightSoftening);
    if (!detail::hard_rows_box_consistent(C, lower, upper, lower.head(nv), upper.head(nv),
                                          constraint_tolerance))
      detail::apply_bound_softening(lower, upper, softening, kTightSoftening);
    frame.max_zero_scale_iters = std::max<std::uint32_t>(5, frame.max_zero_scale_iters);
    frame.softening = std::move(softening);
  }
}

}  // namespace soravel
