// Post-step collision acceptance and recovery motion of the position step. The velocity solve
// keeps pairs apart only to first order, so every integrated step is measured again: kept when
// it stays clear (or does not make an existing violation worse), shortened along its own
// displacement when it does not, undone when no shorter step passes. A robot stuck at or inside
// its margins gets a small push that separates the closest pair.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kinematics/collision/post_step_distance.hpp"
#include "kinematics/position_step/position_step_recovery.hpp"
#include "soravel/position_ik.hpp"
#include "soravel/rigid_body/geometry.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kBacktrackFractions[] = {0.5, 0.25, 0.1, 0.05};

double finite_or_inf(const std::optional<double>& d) {
  return d && std::isfinite(*d) ? *d : kInf;
}

// Clamps configuration entries one to one into the limit vectors.
void clamp_entries(Eigen::VectorXd& q, const Eigen::VectorXd& lower, const Eigen::VectorXd& upper) {
  const Eigen::Index n = std::min({q.size(), lower.size(), upper.size()});
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isfinite(lower[i]) && q[i] < lower[i]) q[i] = lower[i];
    if (std::isfinite(upper[i]) && q[i] > upper[i]) q[i] = upper[i];
  }
}

// Names the pair with the most negative margin, and how far below its floor it is.
std::string deepest_pair_below_floor(const RobotModel& robot, const std::vector<double>& margins) {
  std::size_t worst = margins.size();
  for (std::size_t i = 0; i < margins.size(); ++i)
    if (std::isfinite(margins[i]) && margins[i] < 0.0 && (worst == margins.size() || margins[i] < margins[worst]))
      worst = i;
  if (worst == margins.size() || !robot.collision_model || worst >= robot.collision_model->collision_pairs.size())
    return {};
  const auto& geometry = *robot.collision_model;
  const auto& pair = geometry.collision_pairs[worst];
  char depth[64];
  std::snprintf(depth, sizeof depth, " would end %.3g m below its floor", -margins[worst]);
  return "collision pair '" + geometry.objects[pair.first].name + "' / '" + geometry.objects[pair.second].name +
         "'" + depth;
}

// A pair's nearest points, fixed on the joints that carry them, from an exact query that found
// the pair above its floor at the step's end no more. Any two points of the two bodies are at
// least their distance apart, so at a shorter step these points bound the pair's distance from
// above: below `limit` there, the shorter step fails the margin test for certain.
struct PairWitness {
  std::size_t pair = 0, joint_a = 0, joint_b = 0;
  Eigen::Vector3d a = Eigen::Vector3d::Zero(), b = Eigen::Vector3d::Zero();
  double limit = 0.0;  // the least distance the margin test accepts
};

// Slack far above the exact query's 5e-10 m search tolerance and the rounding of the placements.
constexpr double kWitnessSlack = 1e-6;

double step_speed(const detail::PositionStepMotion& motion,
                  const detail::PositionStepRecoveryState& state) {
  if (state.rejected_this_step || motion.velocity.size() == 0) return 0.0;
  return motion.velocity.norm();
}

}  // namespace

void KinematicsSolver::accept_position_step_collision(const detail::PositionStepMotion& motion,
                                                      const PositionStepOptions& options,
                                                      Eigen::VectorXd& q,
                                                      detail::PositionStepRecoveryState& state,
                                                      const detail::PositionStepCandidateFilter& filter) {
  const Eigen::VectorXd& q_before = motion.q_before;
  if (!collision_configured() || q_before.size() != q.size() || q.size() != robot_->nq()) return;
  if ((q - q_before).squaredNorm() <= 1e-12) return;
  const double d_min = collision_config->min_distance;
  collision_placed_pair_distances.clear();

  // The distance and the per-pair margins of a configuration. The distance takes the margin walk
  // where the post-step evaluation would (the last scan's distance where that answers), and the
  // margins are that walk's: walking again at the same configuration answers the same.
  // An adaptive step longer than the call's dt is measured over every pair.
  const bool full_margins = motion.dt_step > 1.01 * motion.dt;
  const auto measure = [&](const Eigen::VectorXd& x, bool full) {
    std::pair<std::optional<double>, std::vector<double>> out;
    auto& [d, margins] = out;
    if (!full && detail::scan_distance_answers(x, last_collision_min_distance, collision_budget_exhausted,
                                               last_collision_scan_configuration)) {
      d = last_collision_min_distance;
      margins = evaluate_post_step_collision_recovery_margins(x);
    } else {
      margins = evaluate_post_step_collision_recovery_margins(x);
      if (!margins.empty() || full) d = evaluate_post_step_collision_distance_from_current_results();
      if (!full && !d) {
        // No pair measured: the evaluation's own fallbacks, then the margins after them.
        d = evaluate_post_step_collision_distance_mutating(x);
        margins = evaluate_post_step_collision_recovery_margins(x);
      }
    }
    return out;
  };
  const auto step_measure = [&](const Eigen::VectorXd& x) {
    auto out = measure(x, full_margins);
    if (out.first && !std::isfinite(*out.first)) out.first.reset();
    return out;
  };

  const auto [D0_measured, M0] = measure(q_before, false);
  const double D0 = finite_or_inf(D0_measured);
  const auto [D1_measured, M1] = step_measure(q);
  const double D1 = finite_or_inf(D1_measured);
  const bool W = !recovery_margins_non_worsening(M0, M1, 0.0);

  bool any_finite = false, any_below = false;
  for (const double m : M0) {
    if (!std::isfinite(m)) continue;
    any_finite = true;
    if (m < 0.0) any_below = true;
  }
  const bool C0 = any_finite && !any_below;

  if (D1 >= d_min && !W) return;

  // A pair the step takes below what the margin test accepts keeps a row in the next solves
  // while it stays near its floor, as a pair that cuts a velocity step does: a row budget spent
  // on nearer pairs would otherwise let every solve drive it into its floor again.
  for (std::size_t i = 0; i < M1.size(); ++i) {
    if (!std::isfinite(M1[i])) continue;
    const bool below = i < M0.size() && std::isfinite(M0[i]) && M0[i] < 0.0;
    if (M1[i] >= (below ? M0[i] - 5e-4 : 0.0)) continue;  // as recovery_margins_non_worsening
    if (std::find(collision_floor_keep_pairs.begin(), collision_floor_keep_pairs.end(), i) ==
        collision_floor_keep_pairs.end())
      collision_floor_keep_pairs.push_back(i);
  }

  const bool A = (D0 >= d_min) || (D1 < D0 - 5e-4);
  const bool B = std::isfinite(D0) && (D1 < -0.02) && (D1 < D0 - 0.02);
  const bool E = D0 >= d_min;
  bool P = true;
  if (options.excluded_joint_indices.empty() && options.integration_zero_velocity_indices.empty() &&
      motion.step_result && !motion.step_result->task_modes_effective.empty()) {
    const auto& fallback = motion.step_result->task_used_fallback;
    const bool min_error_by_choice =
        motion.step_result->task_modes_effective[0] == TaskSolveMode::MIN_ERROR &&
        (fallback.empty() || !fallback[0]);
    P = !min_error_by_choice;
  }

  double F = d_min;
  bool shallow = D1 >= -1e-5 || !P;
  if (!shallow) {
    if (!std::isfinite(D0) || D0 >= -1e-5) {
      if (!A || D0 < F) F = -1e-5;
    } else if (D1 >= D0 - 1e-4) {
      shallow = true;
    } else if (!A || D0 < F) {
      F = D0 - 1e-4;
    }
  }
  if (shallow) {
    if (A) {
      if (D0 < d_min) F = B ? -1e-5 : D0 - 5e-4;
    } else if (B) {
      if (D0 < F) F = -1e-5;
    } else {
      if (!W) return;
      if (D0 < F) F = D0 - 5e-4;
    }
  }

  // The pairs a measured configuration x takes below what the margin test accepts, with their
  // nearest points when the walk at x queried them exactly (the model is still at x). Witnesses
  // of every measured configuration stay valid bounds.
  std::vector<PairWitness> witnesses;
  const auto collect_witnesses = [&](const Eigen::VectorXd& x, const std::vector<double>& margins) {
    const rb::GeometryModel* geometry = robot_->collision_model.get();
    if (!geometry || !collision_floor_geometry || collision_floor_exact.size() != margins.size() ||
        collision_floor_geometry->distance_results.size() != margins.size() ||
        robot_->collision_data->distance_results.size() != margins.size() ||
        collision_floor_configuration.size() != x.size() || robot_->get_current_configuration().size() != x.size() ||
        !(collision_floor_configuration.array() == x.array()).all() ||
        !(robot_->get_current_configuration().array() == x.array()).all())
      return;
    const auto& placements = robot_->data.oMi;
    for (std::size_t i = 0; i < margins.size(); ++i) {
      if (!collision_floor_exact[i] || !std::isfinite(margins[i])) continue;
      const bool below = i < M0.size() && std::isfinite(M0[i]) && M0[i] < 0.0;
      const double threshold = below ? M0[i] - 5e-4 : 0.0;  // as recovery_margins_non_worsening
      if (margins[i] >= threshold) continue;
      const rb::DistanceResult& result = collision_floor_geometry->distance_results[i];
      const double d = robot_->collision_data->distance_results[i].min_distance;
      // Separated pairs only: their nearest points lie on the two bodies.
      if (!(result.min_distance > 0.0) || result.min_distance != d || !result.nearest_points[0].allFinite() ||
          !result.nearest_points[1].allFinite())
        continue;
      const rb::CollisionPair& pair = geometry->collision_pairs[i];
      PairWitness w;
      w.pair = i;
      w.joint_a = geometry->objects[pair.first].parent_joint;
      w.joint_b = geometry->objects[pair.second].parent_joint;
      if (w.joint_a >= placements.size() || w.joint_b >= placements.size()) continue;
      const rb::SE3& Ma = placements[w.joint_a];
      const rb::SE3& Mb = placements[w.joint_b];
      w.a = Ma.rotation().transpose() * (result.nearest_points[0] - Ma.translation());
      w.b = Mb.rotation().transpose() * (result.nearest_points[1] - Mb.translation());
      w.limit = d - margins[i] + threshold;  // the pair's floor plus the allowed drop
      if (!((result.nearest_points[0] - result.nearest_points[1]).norm() >= d - kWitnessSlack)) continue;
      witnesses.push_back(w);
    }
  };
  // Whether a pair that failed before is below its limit at the model's configuration for
  // certain: by its witnesses, else by its own exact distance, which the walk would measure
  // again (a failing pair is mostly the only one that fails, and one query costs far less than
  // the walk). A query there differs from the walk's by at most the search tolerance.
  const auto fails_for_certain = [&]() {
    const auto& placements = robot_->data.oMi;
    for (const PairWitness& w : witnesses) {
      const rb::SE3& Ma = placements[w.joint_a];
      const rb::SE3& Mb = placements[w.joint_b];
      const double upper = ((Ma.rotation() * w.a + Ma.translation()) - (Mb.rotation() * w.b + Mb.translation())).norm();
      if (upper < w.limit - kWitnessSlack) return true;
    }
    if (witnesses.empty()) return false;
    const rb::GeometryModel& geometry = *robot_->collision_model;
    rb::GeometryData& geometry_data = *robot_->collision_data;
    rb::update_geometry_placements(robot_->model, robot_->data, geometry, geometry_data);
    std::vector<std::size_t> queried;
    for (std::size_t k = 0; k < witnesses.size(); ++k) {
      const PairWitness w = witnesses[k];
      if (std::find(queried.begin(), queried.end(), w.pair) != queried.end()) continue;
      queried.push_back(w.pair);
      ++last_post_step_collision_exact_distance_queries;
      const rb::DistanceResult& result = rb::compute_distance(geometry, geometry_data, w.pair);
      // The walk at this try, when it comes, takes this answer instead of querying again (the
      // witness record first: a new pair numbering clears the list).
      record_collision_pair_witness(w.pair);
      const rb::CollisionPair& queried_pair = geometry.collision_pairs[w.pair];
      collision_placed_pair_distances.push_back(
          {w.pair, geometry_data.oMg[queried_pair.first], geometry_data.oMg[queried_pair.second], result});
      if (!(result.min_distance < w.limit - kWitnessSlack)) continue;
      // Failed: its nearest points here bound the next, shorter try more tightly.
      if (result.min_distance > 0.0 && result.nearest_points[0].allFinite() && result.nearest_points[1].allFinite()) {
        PairWitness nearer = w;
        const rb::SE3& Ma = placements[w.joint_a];
        const rb::SE3& Mb = placements[w.joint_b];
        nearer.a = Ma.rotation().transpose() * (result.nearest_points[0] - Ma.translation());
        nearer.b = Mb.rotation().transpose() * (result.nearest_points[1] - Mb.translation());
        witnesses.push_back(nearer);
      }
      return true;
    }
    return false;
  };
  collect_witnesses(q, M1);

  // Shorter steps along the displacement actually made; one that a witness fails is not walked.
  Eigen::VectorXd delta = motion.displacement;
  if (delta.size() != robot_->nv()) delta = robot_->difference(q_before, q);
  for (const double f : kBacktrackFractions) {
    const Eigen::VectorXd q_try = robot_->integrate(q_before, delta, f);
    robot_->update_configuration(q_try);
    if (fails_for_certain()) continue;
    const auto [D_try, M_try] = step_measure(q_try);
    if (!D_try || *D_try < F || !recovery_margins_non_worsening(M0, M_try, 0.0)) {
      collect_witnesses(q_try, M_try);  // nearer to the next try: a tighter bound there
      continue;
    }
    if (filter) {
      const bool passes = filter(q_before, q_try);
      robot_->update_configuration(q_try);
      if (!passes) continue;
    }
    q = q_try;
    return;
  }

  q = q_before;
  robot_->update_configuration(q);
  ++state.collision_rejection_count;
  state.rejected_this_step = true;
  // A step that started acceptable and cannot be kept in any shortened form ends the call.
  if (C0 || E) {
    state.collision_violated = true;
    state.violated_pair = deepest_pair_below_floor(*robot_, M1);
  }
}

void KinematicsSolver::apply_position_step_recovery_motion(const detail::PositionStepMotion& motion,
                                                           Eigen::VectorXd& q,
                                                           detail::PositionStepRecoveryState& state) {
  if (q.size() != robot_->nq()) return;
  const bool active = collision_configured();
  const bool rejected = state.rejected_this_step;
  const double threshold = stall_handler.stall_dq_threshold;
  const double s = step_speed(motion, state);
  const double D_last = last_collision_min_distance;
  const bool budget = collision_budget_exhausted;

  bool push = false;
  if (!rejected || threshold > 0.0) {
    if (!rejected && !(threshold > 0.0 && s < threshold)) return;
    if (std::isfinite(D_last)) {
      if (budget || D_last < 0.00999) collision_pair_cache_valid = false;
      push = active && (budget || D_last < collision_config->min_distance + 0.01);
    } else {
      collision_pair_cache_valid = false;
      push = active;
    }
  } else {
    if (!active) return;
    push = !std::isfinite(D_last) || budget || D_last < collision_config->min_distance + 0.01;
  }
  if (!push) return;

  const double d_min = collision_config->min_distance;
  const double target = rejected ? 0.0 : std::max(d_min, 0.0);
  const auto push_length = [&](double d_star) {
    double len = std::min(std::abs(d_star), 0.015);
    if (rejected && len < 1e-4) len = 1e-4;
    return len;
  };
  const auto [lower, upper] = robot_->get_joint_limits();
  // Keeps a push only when the measured distance grows past d_star.
  const auto try_push = [&](const Eigen::VectorXd& tangent, double d_star) {
    Eigen::VectorXd q_push = robot_->integrate(q, tangent, 1.0);
    clamp_entries(q_push, lower, upper);
    robot_->update_configuration(q_push);
    const std::optional<double> D = evaluate_post_step_collision_distance_mutating(q_push);
    if (D && std::isfinite(*D) && *D > d_star) {
      q = q_push;
      ++state.stall_escape_count;
      return true;
    }
    robot_->update_configuration(q);
    return false;
  };

  // The closest recorded row pair.
  std::optional<std::size_t> closest;
  double d_star = kInf;
  for (std::size_t i = 0; i < last_collision_debug_list.size(); ++i) {
    const double d = last_collision_debug_list[i].distance;
    if (d < d_star) {
      d_star = d;
      closest = i;
    }
  }

  robot_->update_configuration(q);
  if (closest && d_star < target) {
    const std::optional<CollisionConstraintRows> rows = compute_collision_constraint();
    if (!rows || static_cast<Eigen::Index>(*closest) >= rows->C.rows() || rows->C.cols() != robot_->nv())
      return;
    const Eigen::VectorXd g = rows->C.row(static_cast<Eigen::Index>(*closest)).transpose();
    if (g.squaredNorm() <= 1e-12) return;
    const Eigen::VectorXd step = push_length(d_star) * g / g.norm();
    if (!try_push(step, d_star)) try_push(-step, d_star);
    return;
  }

  // Frame push along the contact normal of the closest pair.
  CollisionDebugInfo info;
  bool found = false;
  if (!std::isfinite(D_last) || budget) {
    if (const std::optional<CollisionDebugInfo> fresh = evaluate_collision_debug_below(q, target)) {
      info = *fresh;
      found = std::isfinite(info.distance) && info.distance < target;
    }
  } else if (D_last < target && last_collision_debug && std::isfinite(last_collision_debug->distance)) {
    info = *last_collision_debug;
    found = true;
  }
  if (!found) return;
  d_star = info.distance;
  Eigen::Vector3d n = info.point_b_world - info.point_a_world;
  n = n.norm() > 1e-12 ? Eigen::Vector3d(n.normalized()) : Eigen::Vector3d::UnitZ();

  const auto geometry_frame = [&](const std::string& object) -> std::string {
    if (!robot_->collision_model) return {};
    for (const auto& g : robot_->collision_model->objects)
      if (g.name == object)
        return g.parent_frame < robot_->model.frames.size() ? robot_->model.frames[g.parent_frame].name
                                                             : std::string();
    return {};
  };
  // n points from the first object toward the second: the second object's frame moves along
  // it, the first object's frame against it (along n it would close the gap).
  const auto try_frame = [&](const std::string& frame, double sign) {
    if (frame.empty() || !robot_->has_frame(frame)) return false;
    robot_->update_configuration(q);
    const Eigen::MatrixXd J = robot_->get_frame_jacobian(frame, ReferenceFrame::LOCAL_WORLD_ALIGNED);
    const Eigen::VectorXd g = sign * (n.transpose() * J.topRows(3)).transpose();
    const double norm = g.norm();
    if (!(norm >= 1e-12)) return false;
    return try_push(push_length(d_star) / norm * g, d_star);
  };
  if (!try_frame(geometry_frame(info.object_b), 1.0)) try_frame(geometry_frame(info.object_a), -1.0);
}

}  // namespace soravel
