// Outer acceleration limit of the position step: the velocity a candidate configuration implies
// may differ from the previous cycle's velocity by one acceleration step at most, and with
// collision avoidance the new state must still be able to brake without losing distance; where
// no state is, a robot that cannot stop at once brakes at its limits.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kinematics/position_step/position_step_single.hpp"
#include "kinematics/position_step/position_step_support.hpp"
#include "soravel/position_ik.hpp"

namespace soravel {

namespace detail {

// Clamps the implied velocity into the acceleration box, fits it to the collision rows, shortens
// it to the step cap and then tests it; only a failed test leads to the braking search.
// candidate_q is overwritten on every path and the robot model is left there. CERTIFIED also
// covers a braking step or a blend with it, not just the nominal step.
OuterStepEnd limit_outer_step_candidate(OuterStepBraking& braking, const Eigen::VectorXd& current_q,
                                        const Eigen::VectorXd& previous_velocity,
                                        double max_configuration_step_norm, Eigen::VectorXd& candidate_q) {
  RobotModel& robot = braking.robot();
  OuterStepCollision& collision = braking.collision();
  const OuterStepSettings& settings = braking.settings();
  const int nv = robot.nv();
  const double dt = settings.dt;
  const double slack = 10.0 * settings.constraint_tolerance;

  const Eigen::VectorXd candidate_velocity = robot.difference(current_q, candidate_q) / dt;
  Eigen::VectorXd lower, upper;
  braking.velocity_box(previous_velocity, current_q, lower, upper);
  // Zero moved into the box: bounds of 0.8 and 1.2 give 0.8, bounds of -0.2 and 0.2 give 0. The
  // copy in v_stop is needed because v_rest may be replaced below by a solution that also obeys
  // the collision rows.
  Eigen::VectorXd v_rest = Eigen::VectorXd::Zero(nv).cwiseMax(lower).cwiseMin(upper);
  // The box's velocity nearest rest: the hardest braking the acceleration limits allow.
  const Eigen::VectorXd v_stop = v_rest;
  OuterStepEnd end = OuterStepEnd::CERTIFIED;
  Eigen::VectorXd v(nv);
  for (int k = 0; k < nv; ++k) {
    // A joint whose candidate velocity is not a number gets the stop reference, never a box edge.
    const double c = candidate_velocity[k];
    // Without the finite test a NaN would slip through as the lower bound, because std::max(lower,
    // NaN) returns its first argument.
    v[k] = std::isfinite(c) ? std::min(upper[k], std::max(lower[k], c)) : v_rest[k];
  }
  bool rest_valid = true;
  // Turns the step cap into a speed: 0.05 with dt 0.01 gives 5. Without a positive cap the value
  // is infinite and the norm tests below never fire.
  const double v_max = max_configuration_step_norm > 0.0 ? max_configuration_step_norm / dt
                                                         : std::numeric_limits<double>::infinity();

  if (collision.active()) {
    // The rows depend on the state of the robot model, so it has to stand at current_q before they
    // are computed.
    robot.update_configuration(current_q);
    const std::optional<CollisionConstraintRows> rows = collision.rows();
    if (rows && rows->C.rows() > 0 && rows->C.cols() == nv) {
      const Eigen::Index m = rows->C.rows();
      Eigen::MatrixXd Ch(nv + m, nv);
      // The first nv rows are the velocity box and the rest the collision rows, so one solve has
      // to respect both.
      Ch << Eigen::MatrixXd::Identity(nv, nv), rows->C;
      Eigen::VectorXd lower_h(nv + m), upper_h(nv + m);
      lower_h << lower, rows->lower;
      upper_h << upper, rows->upper;
      Eigen::VectorXd s;
      // The unclamped velocity is the goal, as the box is already among the rows; the clamped v
      // replaces it if any entry is not finite. When the solution fails its row check, v stays at
      // the clamped value and the collision test further down decides.
      const Eigen::VectorXd goal = candidate_velocity.allFinite() ? candidate_velocity : v;
      const SolverResult a = solve_outer_step_velocity(goal, Ch, lower_h, upper_h, settings.backend);
      if (outer_step_row_solution(a, Ch, lower_h, upper_h, slack, s)) v = s;
      if (v.norm() > v_max + slack) {
        // Aiming at zero looks for a slow velocity that still keeps the box and the rows. Without
        // one, the shortening below has no valid end to move toward and is skipped.
        const SolverResult b = solve_outer_step_velocity(Eigen::VectorXd::Zero(nv), Ch, lower_h,
                                                         upper_h, settings.backend);
        if (outer_step_row_solution(b, Ch, lower_h, upper_h, slack, s))
          v_rest = s;
        else
          rest_valid = false;
      }
    }
  }

  if (v.norm() > v_max + slack && rest_valid) {
    if (v_rest.norm() <= v_max + slack) {
      // Bisects for the largest share of v that keeps the speed cap. Box and rows bound linear
      // functions of the velocity, so if both ends obey them, each blend does too; scaling v
      // toward zero could leave the box. With v_rest zero, a norm of 10 and v_max 5, lo approaches
      // 0.5.
      double lo = 0.0;
      double hi = 1.0;
      for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) * 0.5;
        if ((v_rest + mid * (v - v_rest)).norm() <= v_max)
          lo = mid;
        else
          hi = mid;
      }
      v = v_rest + lo * (v - v_rest);
    } else {
      // Even the slow reference exceeds the cap, so the box and the rows win over the step cap.
      v = v_rest;
    }
  }

  Eigen::VectorXd q_next = braking.integrate(current_q, v);
  if (collision.active()) {
    braking.capture_reference(current_q);
    if (!(braking.acceptable(q_next, 0.0) && braking.certify(q_next, v, 0.0))) {
      // Fallback: a braking step from the previous velocity, moved back toward the nominal one.
      Eigen::VectorXd q_b, v_b;
      // The outputs themselves tell whether a search succeeded: both start empty and must come
      // back with the right sizes and finite entries.
      const auto usable = [&]() {
        return q_b.size() == robot.nq() && v_b.size() == nv && q_b.allFinite() && v_b.allFinite();
      };
      const auto search = [&]() {
        braking.search(current_q, previous_velocity, &q_b, &v_b, 0.0);
        return usable();
      };
      bool have_brake = false;
      const std::optional<int> n = braking.braking_step_count(previous_velocity);
      if (!n) {
        have_brake = search();
      } else if (*n == 0) {
        // Zero braking steps need no roll-out: holding current_q serves as the braking state.
        q_b = current_q;
        v_b = previous_velocity;
        have_brake = true;
      } else if (braking.roll_out(current_q, previous_velocity, *n, 0.0, &q_b, &v_b)) {
        have_brake = true;
      } else {
        // Emptied so that nothing a failed roll-out left behind can pass usable().
        q_b.resize(0);
        v_b.resize(0);
        have_brake = search();
      }
      if (have_brake && braking.acceptable(q_b, 0.0)) {
        Eigen::VectorXd best_q = q_b;
        Eigen::VectorXd best_v = v_b;
        double lo = 0.0;
        double hi = 1.0;
        // Moves from the braking velocity (s = 0) toward the refused nominal one (s = 1). If 0.5
        // passes, 0.75 fails and 0.625 passes, the step uses 0.625. Three trials reach 0.875 at
        // most, and best_q changes only to a state that passed both tests, so the braking state
        // remains if every trial fails.
        for (int i = 0; i < 3; ++i) {
          const double s = (lo + hi) * 0.5;
          const Eigen::VectorXd v_s = v_b + s * (v - v_b);
          const Eigen::VectorXd q_s = braking.integrate(current_q, v_s);
          if (braking.acceptable(q_s, 0.0) && braking.certify(q_s, v_s, 0.0)) {
            best_q = q_s;
            best_v = v_s;
            lo = s;
          } else {
            hi = s;
          }
        }
        q_next = best_q;
        v = best_v;
      } else if (v_stop.isZero(0.0)) {
        // The box contains zero for every joint, so stopping within this cycle respects the
        // acceleration limits.
        q_next = current_q;
        v.setZero();
        end = OuterStepEnd::AT_REST;
      } else {
        // No state is shown to brake without losing collision distance, and rest lies outside
        // the acceleration window: the robot cannot stop at once, it brakes at its limits.
        q_next = braking.integrate(current_q, v_stop);
        v = v_stop;
        end = OuterStepEnd::AT_LIMITS;
      }
    }
  }
  candidate_q = q_next;
  robot.update_configuration(candidate_q);
  return end;
}

}  // namespace detail

namespace {

// The solver's own collision avoidance as the outer step sees it.
class SolverOuterStepCollision final : public detail::OuterStepCollision {
 public:
  // Holds only a reference, so the adapter must not outlive the solver.
  explicit SolverOuterStepCollision(KinematicsSolver& solver) : solver_(solver) {}
  bool active() const override { return solver_.get_collision_min_distance() >= 0.0; }
  double min_distance() const override { return solver_.get_collision_min_distance(); }
  std::vector<double> margins(const Eigen::VectorXd& q) override {
    return solver_.evaluate_post_step_collision_recovery_margins(q);
  }
  std::optional<double> distance_from_current_results() override {
    return solver_.evaluate_post_step_collision_distance_from_current_results();
  }
  std::optional<CollisionConstraintRows> rows() override {
    return solver_.compute_collision_constraint();
  }

 private:
  KinematicsSolver& solver_;
};

}  // namespace

// False means the limit did not apply and candidate_q is untouched. True only says that it ran;
// whether the step ended certified, at rest or at the limits is dropped here.
bool KinematicsSolver::apply_position_step_outer_acceleration_limit(
    const Eigen::VectorXd& current_q, const Eigen::VectorXd& previous_velocity,
    const PositionStepOptions& options, double dt, Eigen::VectorXd& candidate_q) {
  return PositionStepSingleCall::limit_outer_step(*this, current_q, previous_velocity, options, dt, candidate_q)
      .has_value();
}

// Returns nullopt, with candidate_q unchanged, when acceleration limits are off or a vector does
// not fit the model. The sizes are checked first because the code behind indexes by joint without
// further tests.
std::optional<detail::OuterStepEnd> KinematicsSolver::PositionStepSingleCall::limit_outer_step(
    KinematicsSolver& s, const Eigen::VectorXd& current_q, const Eigen::VectorXd& previous_velocity,
    const PositionStepOptions& options, double dt, Eigen::VectorXd& candidate_q) {
  RobotModel& robot = *s.robot_;
  const int nq = robot.nq();
  const int nv = robot.nv();
  if (!s.acceleration_limits_enabled || candidate_q.size() != nq || current_q.size() != nq ||
      previous_velocity.size() != nv || s.acceleration_limits.size() != nv)
    return std::nullopt;
  const detail::OuterStepSettings settings = outer_step_settings(s, options, dt);
  SolverOuterStepCollision collision(s);
  detail::OuterStepBraking braking(robot, settings, collision);
  return detail::limit_outer_step_candidate(braking, current_q, previous_velocity,
                                            options.max_configuration_step_norm, candidate_q);
}

// Built from the same settings as limit_outer_step, so for equal arguments the bounds are the ones
// that limit clamps to. On false, lower and upper are not written.
bool KinematicsSolver::PositionStepSingleCall::outer_step_box(KinematicsSolver& s, const Eigen::VectorXd& current_q,
                                                              const Eigen::VectorXd& previous_velocity,
                                                              const PositionStepOptions& options, double dt,
                                                              Eigen::VectorXd& lower, Eigen::VectorXd& upper) {
  RobotModel& robot = *s.robot_;
  const int nv = robot.nv();
  if (!s.acceleration_limits_enabled || current_q.size() != robot.nq() || previous_velocity.size() != nv ||
      s.acceleration_limits.size() != nv)
    return false;
  const detail::OuterStepSettings settings = outer_step_settings(s, options, dt);
  SolverOuterStepCollision collision(s);
  detail::OuterStepBraking braking(robot, settings, collision);
  braking.velocity_box(previous_velocity, current_q, lower, upper);
  return true;
}

detail::OuterStepSettings KinematicsSolver::PositionStepSingleCall::outer_step_settings(
    KinematicsSolver& s, const PositionStepOptions& options, double dt) {
  const RobotModel& robot = *s.robot_;
  const int nv = robot.nv();
  detail::OuterStepSettings settings;
  // The floor keeps the later divisions by dt finite when dt is zero or negative.
  settings.dt = std::max(1e-9, dt);
  settings.acceleration_limits = s.acceleration_limits;
  settings.constraint_tolerance = s.constraint_tolerance;
  settings.backend.solver_tolerance = s.constraint_tolerance;
  settings.backend.solver_tight_tolerance = s.tight_tolerance;
  settings.backend.max_iters = s.backend_iteration_limit(2 * static_cast<Eigen::Index>(nv), 2);
  settings.backend.norm_threshold = s.norm_threshold;
  // Clamped at zero before the cast, as a negative count would wrap to a huge unsigned number.
  settings.backend.max_zero_scale_iters = static_cast<std::uint32_t>(std::max(s.max_zero_scale_iters, 0));
  settings.backend.sr_tolerance = s.tolerance;
  settings.backend.sr_damping = s.damping;
  settings.position_limits_enabled = s.position_limits_enabled;
  settings.velocity_limits = position_step_velocity_limits(s);
  std::tie(settings.lower_limits, settings.upper_limits) = robot.get_joint_limits();
  settings.velocity_to_config = s.velocity_to_config_index_cache();
  for (const auto* list : {&options.excluded_joint_indices, &options.locked_joint_indices,
                           &options.integration_zero_velocity_indices})
    settings.zero_velocity_indices.insert(settings.zero_velocity_indices.end(), list->begin(),
                                          list->end());
  // An override of 0 holds its joint still (the box reads a limit of 0 as none).
  for (int k = 0; k < nv; ++k)
    if (settings.velocity_limits[k] == 0.0) settings.zero_velocity_indices.push_back(k);
  // Captures the solver by reference, so the settings must not be used after the solver is gone.
  settings.limit_interval = [&s](double to_lower, double to_upper, double velocity_limit,
                                 double acceleration_limit, double step) {
    return s.calculate_velocity_box_constraint(to_lower, to_upper, velocity_limit, acceleration_limit,
                                               step, 0.0, 0.0);
  };
  return settings;
}

// Model limits that are NaN, infinite, zero or negative become infinite, meaning no limit;
// overrides come second and win, even when larger. A model limit of 0 thus ends as infinity, while
// an override of 0 stays 0, which outer_step_settings reads as a joint to hold still. NaN
// overrides and indices out of range are ignored.
Eigen::VectorXd KinematicsSolver::PositionStepSingleCall::position_step_velocity_limits(const KinematicsSolver& s) {
  Eigen::VectorXd limits = s.robot_->get_velocity_limits();
  for (Eigen::Index j = 0; j < limits.size(); ++j)
    if (!(std::isfinite(limits[j]) && limits[j] > 0.0)) limits[j] = std::numeric_limits<double>::infinity();
  for (const auto& [j, limit] : s.joint_velocity_limit_overrides)
    if (j >= 0 && j < limits.size() && !std::isnan(limit)) limits[j] = limit;
  return limits;
}

// Runs the outer limit on a copy of the candidate, so only the box and the step cap shape the
// result. Returns nullopt when the limit does not apply or its result is not finite.
std::optional<Eigen::VectorXd> KinematicsSolver::estimate_position_step_componentwise_outer_candidate(
    const Eigen::VectorXd& current_q, const Eigen::VectorXd& previous_velocity,
    const PositionStepOptions& options, double dt, const Eigen::VectorXd& candidate_q) {
  if (!acceleration_limits_enabled || candidate_q.size() != robot_->nq()) return std::nullopt;
  // Collision avoidance is off for the estimate; the switch is set again on every path.
  struct CollisionSwitch {
    std::optional<CollisionConstraintConfig>& config;
    // Set only when this call did the switching, so a configuration that was already disabled
    // stays disabled.
    bool cleared = false;
    ~CollisionSwitch() {
      if (cleared && config) config->enabled = true;
    }
  } collision_switch{collision_config};
  if (collision_config && collision_config->enabled) {
    collision_config->enabled = false;
    collision_switch.cleared = true;
  }
  Eigen::VectorXd limited = candidate_q;
  const bool applied =
      apply_position_step_outer_acceleration_limit(current_q, previous_velocity, options, dt, limited);
  // The limit leaves the model at the limited configuration; this puts it at the caller's
  // candidate, whether or not the limit applied.
  robot_->update_configuration(candidate_q);
  if (applied && limited.size() == robot_->nq() && limited.allFinite()) return limited;
  return std::nullopt;
}

}  // namespace soravel
