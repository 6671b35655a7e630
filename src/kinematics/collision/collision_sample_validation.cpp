// Validation of sampled configurations of a motion against the collision floors, in a private
// workspace of the solver so that the model's own kinematic state and geometry data stay as
// they are. The pair list, the workspace and the seed distances are kept between calls.
//
// Exact distances are the cost, so a pair is measured only where its verdict needs it: where no
// bound (the seed's distance less how far each geometry moved, the sphere gap, the pair's last
// bound less how far its geometries moved relative to each other since, the broadphase box, a
// mesh's vertex hull, cheapest first) clears what the verdict asks. At the seed
// a pair whose bound lies at or above every floor it may have resolves the same floor and the
// same verdict as its exact distance would, so the bound stands for it there (and in the
// certificate).
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "soravel/kinematics_solver.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace {

constexpr double kFloorSlack = 1e-8;
// Held back from a distance carried over a pair's travel: the exact queries' own tolerance.
constexpr double kTravelSlack = 1e-9;

CollisionSampleValidationResult& fail(CollisionSampleValidationResult& result, SolverStatus status,
                                      std::string message) {
  result.status = status;
  result.message = std::move(message);
  result.valid = false;
  return result;
}

bool same_seed(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  if (a.size() != b.size()) return false;
  for (Eigen::Index i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

CollisionSampleValidationResult KinematicsSolver::validate_collision_samples(
    const Eigen::VectorXd& seed, const std::vector<Eigen::VectorXd>& samples) {
  CollisionSampleValidationResult result;
  const RobotModel& robot = *robot_;
  if (samples.empty())
    return fail(result, SolverStatus::INVALID_INPUT, "collision sample sequence must not be empty");
  if (seed.size() != robot.model.nq)
    return fail(result, SolverStatus::SHAPE_MISMATCH, "collision sample seed must have size nq");
  if (!seed.allFinite())
    return fail(result, SolverStatus::NON_FINITE_INPUT, "collision sample seed must be finite");
  if (!collision_configured())
    return fail(result, SolverStatus::INVALID_INPUT,
                "collision sample validation requires configured collision pairs");
  if (!robot.collision_model || !robot.collision_data)
    return fail(result, SolverStatus::INVALID_INPUT, "collision sample validation requires collision geometry");
  const rb::GeometryModel& geometry = *robot.collision_model;
  const std::size_t pair_count = geometry.npairs();
  if (pair_count == 0 || collision_pair_allowed_mask.size() != pair_count ||
      robot.collision_data->active_collision_pairs.size() != pair_count) {
    return fail(result, SolverStatus::INVALID_INPUT,
                "collision sample validation topology or masks are inconsistent");
  }

  // The pair list and the workspace belong to one geometry model, object count, pair count and
  // allowed-active mask.
  std::vector<unsigned char> mask(pair_count, 0);
  for (std::size_t i = 0; i < pair_count; ++i)
    mask[i] = collision_pair_allowed_mask[i] != 0 && robot.collision_data->active_collision_pairs[i] ? 1 : 0;
  if (collision_validation_geometry_model != &geometry ||
      collision_validation_geometry_object_count != geometry.ngeoms() ||
      collision_validation_pair_count != pair_count || collision_validation_mask != mask) {
    invalidate_collision_validation_cache();
  }
  if (collision_validation_pairs.empty()) {
    collision_validation_geometry_model = &geometry;
    collision_validation_geometry_object_count = geometry.ngeoms();
    collision_validation_pair_count = pair_count;
    collision_validation_mask = mask;
    for (std::size_t i = 0; i < pair_count; ++i) {
      if (!mask[i]) continue;
      const rb::CollisionPair& pair = geometry.collision_pairs[i];
      collision_validation_pairs.push_back(
          {i, pair.first, pair.second,
           canonical_pair_key(geometry.objects[pair.first].name, geometry.objects[pair.second].name)});
    }
    if (collision_validation_pairs.empty())
      return fail(result, SolverStatus::INVALID_INPUT, "collision sample validation found no allowed active pairs");
  }
  const std::size_t n = collision_validation_pairs.size();
  result.allowed_pairs = n;

  if (!collision_validation_data) collision_validation_data = std::make_unique<rb::Data>(robot.model);
  if (!collision_validation_geometry_data)
    collision_validation_geometry_data = std::make_unique<rb::GeometryData>(geometry);
  rb::Data& data = *collision_validation_data;
  rb::GeometryData& gdata = *collision_validation_geometry_data;
  if (gdata.distance_requests.size() != pair_count || gdata.distance_results.size() != pair_count ||
      gdata.oMg.size() != geometry.ngeoms()) {
    return fail(result, SolverStatus::INVALID_INPUT,
                "collision sample validation workspace topology is inconsistent");
  }
  for (rb::DistanceRequest& request : gdata.distance_requests) {
    request.enable_signed_distance = true;
    request.enable_nearest_points = false;
  }

  auto update_workspace = [&](const Eigen::VectorXd& q, std::string& message) {
    try {
      rb::forward_kinematics(robot.model, data, q);
      ++result.kinematics_updates;
      rb::update_geometry_placements(robot.model, data, geometry, gdata);
      ++result.geometry_updates;
    } catch (const std::exception& e) {
      message = std::string("collision sample geometry update failed: ") + e.what();
      return false;
    }
    return true;
  };
  auto distance_evidence = [&](const detail::CollisionValidationPair& pair, bool initial, double& d,
                               std::string& message) {
    const std::size_t k = static_cast<std::size_t>(pair.pair_index);
    if (k >= pair_count || collision_pair_allowed_mask[k] == 0 || !gdata.pair_active(k)) {
      message = "collision pair mask changed during sample validation";
      return false;
    }
    try {
      d = rb::compute_distance(geometry, gdata, k).min_distance;
    } catch (const std::exception& e) {
      message = std::string("collision distance query failed: ") + e.what();
      return false;
    }
    ++result.exact_queries;
    ++(initial ? result.initial_exact_queries : result.sample_exact_queries);
    if (!std::isfinite(d)) {
      message = "collision distance evidence was non-finite";
      return false;
    }
    return true;
  };

  // Seed distances: from the certificate of the same seed under the same keys, else measured.
  std::vector<double> d0(n, std::numeric_limits<double>::quiet_NaN());
  const std::uint64_t geometry_revision = robot.collision_geometry_revision;
  const CollisionValidationStateCertificate* cert =
      collision_validation_state_certificate ? &*collision_validation_state_certificate : nullptr;
  // A position-step command floor may raise a floor above its required distance; the seed is
  // measured exactly then (a bound at the required distance would not settle the verdict), and a
  // certificate whose distances may be such bounds is not taken.
  const bool command_floors = !acceleration_limits_enabled && position_step_depth > 0;
  const bool from_certificate =
      !robot.collision_geometry_dirty && !command_floors && cert != nullptr &&
      cert->geometry_model == &geometry && cert->geometry_revision == geometry_revision &&
      cert->cache_revision == collision_validation_cache_revision &&
      cert->configuration_revision == collision_configuration_revision && same_seed(cert->seed, seed) &&
      cert->distances.size() == n;
  std::string message;
  // The joints' placements at the seed and at every sample: a pair's distance where it was last
  // measured or bounded, less how far its geometries may have moved toward each other since,
  // bounds it at a later sample for a few products instead of a hull's GJK.
  constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();
  const std::size_t joints = robot.model.joints.size();
  std::vector<Eigen::Matrix3d> rotations((samples.size() + 1) * joints);
  std::vector<Eigen::Vector3d> translations(rotations.size());
  bool seed_placed = false;
  // The joints that carry the pairs' geometries: the samples keep only theirs.
  std::vector<std::size_t> carrying;
  {
    std::vector<unsigned char> seen(joints, 0);
    for (const detail::CollisionValidationPair& pair : collision_validation_pairs) {
      for (const std::uint64_t g : {pair.geometry_a, pair.geometry_b}) {
        const std::size_t j = g < geometry.objects.size() ? geometry.objects[g].parent_joint : joints;
        if (j < joints && !seen[j]) {
          seen[j] = 1;
          carrying.push_back(j);
        }
      }
    }
  }
  const auto keep_placement = [&](std::size_t slot, std::size_t j) {
    rotations[slot * joints + j] = data.oMi[j].rotation();
    translations[slot * joints + j] = data.oMi[j].translation();
  };
  if (from_certificate) {
    d0 = cert->distances;
    result.initial_certificate_reused = true;
    if (cert->joint_rotations.size() == joints && cert->joint_translations.size() == joints) {
      std::copy(cert->joint_rotations.begin(), cert->joint_rotations.end(), rotations.begin());
      std::copy(cert->joint_translations.begin(), cert->joint_translations.end(), translations.begin());
      seed_placed = true;
    }
  } else if (!update_workspace(seed, message)) {
    return fail(result, SolverStatus::NUMERICAL_ERROR, std::move(message));
  } else if (data.oMi.size() == joints) {
    for (std::size_t j = 0; j < joints; ++j) keep_placement(0, j);  // every joint, for the certificate
    seed_placed = true;
  }

  // With the broadphase off every pair is measured exactly, as the bounds' reference.
  const bool broadphase = sphere_broadphase_enabled_ && !sphere_broadphase.entries.empty();
  // A lower bound of the pair's distance in the workspace that clears `threshold`, trying the
  // cheapest first; false when none does.
  // `carried` gives a lower bound from an earlier placement (or -inf), tried after the sphere gap.
  const auto bound_clears = [&](const detail::CollisionValidationPair& pair, double threshold, double& bound,
                                const auto& carried) {
    if (!broadphase || pair.geometry_a >= sphere_broadphase.entries.size() ||
        pair.geometry_b >= sphere_broadphase.entries.size()) {
      return false;
    }
    const std::size_t ja = geometry.objects[pair.geometry_a].parent_joint;
    const std::size_t jb = geometry.objects[pair.geometry_b].parent_joint;
    if (ja >= data.oMi.size() || jb >= data.oMi.size()) return false;
    const rb::SE3& Ma = data.oMi[ja];
    const rb::SE3& Mb = data.oMi[jb];
    const BroadphaseEntry& ea = sphere_broadphase.entries[pair.geometry_a];
    const BroadphaseEntry& eb = sphere_broadphase.entries[pair.geometry_b];
    bound = ((Ma.rotation() * ea.sphere_center + Ma.translation()) -
             (Mb.rotation() * eb.sphere_center + Mb.translation()))
                .norm() - ea.sphere_radius - eb.sphere_radius;
    if (std::isfinite(bound) && bound >= threshold) return true;
    const double kept = carried(ja, jb);
    if (std::isfinite(kept) && kept >= threshold) {
      bound = kept;
      return true;
    }
    bound = sphere_broadphase.compute_pair_lower_bound(pair.geometry_a, pair.geometry_b, Ma.translation(),
                                                       Ma.rotation(), Mb.translation(), Mb.rotation());
    if (std::isfinite(bound) && bound >= threshold) return true;
    const rb::GeometryObject& a = geometry.objects[pair.geometry_a];
    const rb::GeometryObject& b = geometry.objects[pair.geometry_b];
    if (a.shape && b.shape && (a.shape->is_mesh() || b.shape->is_mesh())) {
      try {
        bound = rb::compute_distance_lower_bound(geometry, gdata, static_cast<std::size_t>(pair.pair_index),
                                                 threshold);
      } catch (const std::exception&) {
        return false;  // the exact query says what is wrong
      }
      if (std::isfinite(bound) && bound >= threshold) return true;
    }
    return false;
  };
  // Every floor a pair may resolve at the seed lies at or below this: the global minimum
  // distance, the pair's override and its pending one (non-worsening floors only lower it).
  const auto highest_floor = [&](const std::string& key) {
    double h = collision_config->min_distance;
    const auto active = collision_pair_min_distance_overrides.find(key);
    if (active != collision_pair_min_distance_overrides.end()) h = std::max(h, active->second);
    const auto pending = pending_collision_pair_min_distance_overrides.find(key);
    if (pending != pending_collision_pair_min_distance_overrides.end()) h = std::max(h, pending->second);
    return h;
  };

  std::vector<double> floor(n, 0.0);
  for (std::size_t u = 0; u < n; ++u) {
    const detail::CollisionValidationPair& pair = collision_validation_pairs[u];
    // A bound at or above the highest floor resolves what the distance would: the latch opens
    // and a first-sight floor is fixed alike, and the pair is not initially violated.
    bool measured = from_certificate;
    if (!measured && !command_floors)
      measured = bound_clears(pair, highest_floor(pair.key), d0[u], [](std::size_t, std::size_t) {
        return -std::numeric_limits<double>::infinity();
      });
    if (!measured && !distance_evidence(pair, true, d0[u], message))
      return fail(result, SolverStatus::NUMERICAL_ERROR, std::move(message));
    const std::uint64_t revision = collision_configuration_revision;
    floor[u] = resolve_collision_recovery_distances(pair.pair_index, d0[u]).second;
    if (collision_configuration_revision != revision) result.initial_certificate_reused = false;
    if (!std::isfinite(floor[u]))
      return fail(result, SolverStatus::NUMERICAL_ERROR, "collision effective floor was non-finite");
  }

  if (robot.collision_geometry_dirty) {
    invalidate_collision_validation_state_certificates();
  } else if (!result.initial_certificate_reused) {
    CollisionValidationStateCertificate fresh;
    fresh.seed = seed;
    fresh.distances = d0;
    if (seed_placed) {
      fresh.joint_rotations.assign(rotations.begin(), rotations.begin() + static_cast<std::ptrdiff_t>(joints));
      fresh.joint_translations.assign(translations.begin(),
                                      translations.begin() + static_cast<std::ptrdiff_t>(joints));
    }
    fresh.geometry_model = &geometry;
    fresh.geometry_revision = geometry_revision;
    fresh.cache_revision = collision_validation_cache_revision;
    fresh.configuration_revision = collision_configuration_revision;
    collision_validation_state_certificate = std::move(fresh);
  }

  // Per pair: its lower bound `known` where it was last set (the seed's distances to begin
  // with), and the one geometry's joint placement in the other's there, once worked out.
  std::vector<double> known = d0;
  std::vector<std::size_t> known_slot(n, seed_placed ? 0 : kNoSlot);
  std::vector<unsigned char> relative_ready(n, 0);
  std::vector<Eigen::Matrix3d> relative_rotation(n);  // b's joint frame in a's
  std::vector<Eigen::Vector3d> a_in_b(n), b_in_a(n);  // each joint origin in the other's frame
  // How far any point of pair u's geometries may have come toward the other since its reference:
  // the one's travel in the other's joint frame, its turn times its reach plus its origin's
  // shift. The turn's chord comes from the entries of the rotations' difference (no cancellation
  // for small turns).
  const auto carried_bound = [&](std::size_t u, std::size_t ja, std::size_t jb) {
    const std::size_t slot = known_slot[u];
    if (slot == kNoSlot || ja >= joints || jb >= joints) return -std::numeric_limits<double>::infinity();
    const detail::CollisionValidationPair& pair = collision_validation_pairs[u];
    if (!relative_ready[u]) {
      const Eigen::Matrix3d& Ra = rotations[slot * joints + ja];
      const Eigen::Matrix3d& Rb = rotations[slot * joints + jb];
      const Eigen::Vector3d shift = translations[slot * joints + ja] - translations[slot * joints + jb];
      relative_rotation[u].noalias() = Ra.transpose() * Rb;
      a_in_b[u].noalias() = Rb.transpose() * shift;
      b_in_a[u].noalias() = -(Ra.transpose() * shift);
      relative_ready[u] = 1;
    }
    const rb::SE3& A = data.oMi[ja];
    const rb::SE3& B = data.oMi[jb];
    const Eigen::Vector3d shift = A.translation() - B.translation();
    Eigen::Matrix3d relative;
    relative.noalias() = A.rotation().transpose() * B.rotation();
    const double chord = std::sqrt(0.5 * (relative - relative_rotation[u]).squaredNorm());
    Eigen::Vector3d a_now, b_now;
    a_now.noalias() = B.rotation().transpose() * shift;
    b_now.noalias() = -(A.rotation().transpose() * shift);
    return known[u] - std::min(chord * sphere_broadphase.entries[pair.geometry_a].reach + (a_now - a_in_b[u]).norm(),
                               chord * sphere_broadphase.entries[pair.geometry_b].reach + (b_now - b_in_a[u]).norm()) -
           kTravelSlack;
  };

  // Cheapest of all: the seed's distance less how far each geometry may have moved in the world
  // since (its joint's turn times its reach plus the joint's shift), from each joint's motion
  // worked out once per sample.
  std::vector<double> joint_turn(joints, 0.0), joint_shift(joints, 0.0);
  std::vector<std::size_t> joint_a(n, joints), joint_b(n, joints);
  if (broadphase && seed_placed) {
    for (std::size_t u = 0; u < n; ++u) {
      const detail::CollisionValidationPair& pair = collision_validation_pairs[u];
      if (pair.geometry_a >= sphere_broadphase.entries.size() || pair.geometry_b >= sphere_broadphase.entries.size())
        continue;
      joint_a[u] = geometry.objects[pair.geometry_a].parent_joint;
      joint_b[u] = geometry.objects[pair.geometry_b].parent_joint;
    }
  }
  const auto moved_bound = [&](std::size_t u) {
    const std::size_t ja = joint_a[u], jb = joint_b[u];
    if (ja >= joints || jb >= joints) return -std::numeric_limits<double>::infinity();
    const detail::CollisionValidationPair& pair = collision_validation_pairs[u];
    return d0[u] - (joint_turn[ja] * sphere_broadphase.entries[pair.geometry_a].reach + joint_shift[ja]) -
           (joint_turn[jb] * sphere_broadphase.entries[pair.geometry_b].reach + joint_shift[jb]) - kTravelSlack;
  };

  for (std::size_t k = 0; k < samples.size(); ++k) {
    const Eigen::VectorXd& q = samples[k];
    if (q.size() != robot.model.nq) {
      result.failing_sample = k + 1;
      return fail(result, SolverStatus::SHAPE_MISMATCH, "collision samples must have size nq");
    }
    if (!q.allFinite()) {
      result.failing_sample = k + 1;
      return fail(result, SolverStatus::NON_FINITE_INPUT, "collision samples must be finite");
    }
    if (!update_workspace(q, message)) return fail(result, SolverStatus::NUMERICAL_ERROR, std::move(message));
    ++result.samples;
    const std::size_t slot = k + 1;
    const bool placed = data.oMi.size() == joints;
    if (placed) {
      for (const std::size_t j : carrying) {
        keep_placement(slot, j);
        if (seed_placed) {
          joint_turn[j] = std::sqrt(0.5 * (data.oMi[j].rotation() - rotations[j]).squaredNorm());
          joint_shift[j] = (data.oMi[j].translation() - translations[j]).norm();
        }
      }
    }
    for (std::size_t u = 0; u < n; ++u) {
      const detail::CollisionValidationPair& pair = collision_validation_pairs[u];
      ++result.pairs_checked;
      ++result.conservative_checks;
      const bool violated_at_seed = d0[u] < floor[u] - kFloorSlack;
      const double required = violated_at_seed ? d0[u] - kFloorSlack : floor[u] - kFloorSlack;
      double d = std::numeric_limits<double>::quiet_NaN();
      double carried = -std::numeric_limits<double>::infinity();
      bool settled = false, moved = false;
      if (placed) {
        const double bound = moved_bound(u);
        if (std::isfinite(bound) && bound >= required) {
          d = bound;
          settled = moved = true;
        }
      }
      if (!settled)
        settled = bound_clears(pair, required, d, [&](std::size_t ja, std::size_t jb) {
          return carried = carried_bound(u, ja, jb);
        });
      if (settled) ++result.conservative_certified_pairs;
      if (!settled && !distance_evidence(pair, false, d, message))
        return fail(result, SolverStatus::NUMERICAL_ERROR, std::move(message));
      // A bound or distance tighter than the one carried here becomes the pair's reference.
      if (placed && !moved && std::isfinite(d) && d > carried) {
        known[u] = d;
        known_slot[u] = slot;
        relative_ready[u] = 0;
      }
      const bool failed = violated_at_seed ? d < d0[u] - kFloorSlack : d < floor[u] - kFloorSlack;
      if (failed) {
        result.failing_sample = k + 1;
        result.failing_pair = u;
        result.failing_collision_pair = pair.pair_index;
        result.failing_pair_key = pair.key;
        return fail(result, SolverStatus::COLLISION_VIOLATED,
                    violated_at_seed ? "collision sample worsened an initially violated pair"
                                     : "collision sample violated an effective collision floor");
      }
    }
  }
  result.status = SolverStatus::SUCCESS;
  result.message.clear();
  result.valid = true;
  return result;
}

}  // namespace soravel
