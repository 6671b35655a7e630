// Post-step collision evaluation: may the position solvers keep the configuration a step reached?
// Per-pair margins to the effective floors are measured with as few exact distance queries as
// possible: an evaluated configuration is remembered in a certificate and answers a repeat with
// no query at all, and the nearest certificate plus a bound on how far each geometry has moved
// since lets clearly separated pairs skip the exact query. Bounds never exceed the true distance.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kinematics/collision/post_step_distance.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/rigid_body/configuration.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kMaxCertificates = 16;
// Slack far above the exact query's 5e-10 m search tolerance and the rounding of the placements.
constexpr double kWitnessSlack = 1e-6;

bool same_configuration(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  return a.size() == b.size() && (a.array() == b.array()).all();  // NaN never matches
}

}  // namespace

const std::string& KinematicsSolver::collision_pair_key(std::uint64_t pair_index) {
  const rb::GeometryModel& geometry = *robot_->collision_model;
  if (collision_pair_keys_model != &geometry ||
      collision_pair_keys_revision != robot_->collision_geometry_revision ||
      collision_pair_keys.size() != geometry.collision_pairs.size()) {
    collision_pair_keys.clear();
    collision_pair_keys.reserve(geometry.collision_pairs.size());
    for (const rb::CollisionPair& pair : geometry.collision_pairs)
      collision_pair_keys.push_back(
          canonical_pair_key(geometry.objects[pair.first].name, geometry.objects[pair.second].name));
    collision_pair_keys_model = &geometry;
    collision_pair_keys_revision = robot_->collision_geometry_revision;
  }
  return collision_pair_keys[pair_index];
}

std::pair<double, double> KinematicsSolver::post_step_pair_floor(std::uint64_t pair_index,
                                                                 std::optional<double> insert_value) {
  double required = collision_config->min_distance;
  double floor = required;
  // Runs for every pair of every evaluation: the key is looked up only when a map can hold it.
  if (!collision_pair_min_distance_overrides.empty() || non_worsening_collision_floor_enabled) {
    const std::string& key = collision_pair_key(pair_index);
    const auto active = collision_pair_min_distance_overrides.find(key);
    if (active != collision_pair_min_distance_overrides.end()) required = active->second;
    floor = required;
    if (non_worsening_collision_floor_enabled) {
      auto entry = non_worsening_collision_floors.find(key);
      if (entry == non_worsening_collision_floors.end() && insert_value)
        entry = non_worsening_collision_floors.emplace(key, *insert_value).first;
      if (entry != non_worsening_collision_floors.end()) floor = std::min(required, entry->second);
    }
  }
  if (!acceleration_limits_enabled && position_step_depth > 0 &&
      pair_index < position_step_collision_command_floors.size()) {
    const double command = position_step_collision_command_floors[pair_index];
    if (std::isfinite(command)) floor = std::max(floor, command - 1e-4);
  }
  return {required, floor};
}

void KinematicsSolver::record_collision_pair_witness(std::uint64_t i) {
  const rb::GeometryModel& geometry = *robot_->collision_model;
  const rb::GeometryData& geometry_data = *robot_->collision_data;
  const std::size_t n = geometry.collision_pairs.size();
  if (collision_pair_witness_valid.size() != n ||
      collision_pair_witness_revision != robot_->collision_geometry_revision) {
    collision_pair_witness_a.assign(n, Eigen::Vector3d::Zero());
    collision_pair_witness_b.assign(n, Eigen::Vector3d::Zero());
    collision_pair_witness_valid.assign(n, 0);
    collision_pair_witness_revision = robot_->collision_geometry_revision;
    collision_placed_pair_distances.clear();  // kept by pair index, which the revision renumbers
  }
  if (i >= n || i >= geometry_data.distance_results.size()) return;
  collision_pair_witness_valid[i] = 0;
  const rb::DistanceResult& result = geometry_data.distance_results[i];
  const auto& placements = robot_->data.oMi;
  const rb::CollisionPair& pair = geometry.collision_pairs[i];
  const std::size_t ja = geometry.objects[pair.first].parent_joint;
  const std::size_t jb = geometry.objects[pair.second].parent_joint;
  // Separated pairs only: their nearest points lie on the two bodies.
  if (!(result.min_distance > 0.0) || !std::isfinite(result.min_distance) || ja >= placements.size() ||
      jb >= placements.size() || !result.nearest_points[0].allFinite() || !result.nearest_points[1].allFinite() ||
      !((result.nearest_points[0] - result.nearest_points[1]).norm() >= result.min_distance - kWitnessSlack))
    return;
  const rb::SE3& Ma = placements[ja];
  const rb::SE3& Mb = placements[jb];
  collision_pair_witness_a[i] = Ma.rotation().transpose() * (result.nearest_points[0] - Ma.translation());
  collision_pair_witness_b[i] = Mb.rotation().transpose() * (result.nearest_points[1] - Mb.translation());
  collision_pair_witness_valid[i] = 1;
}

double KinematicsSolver::collision_pair_witness_distance(std::uint64_t i) const {
  const rb::GeometryModel& geometry = *robot_->collision_model;
  if (i >= collision_pair_witness_valid.size() || !collision_pair_witness_valid[i] ||
      collision_pair_witness_valid.size() != geometry.collision_pairs.size() ||
      collision_pair_witness_revision != robot_->collision_geometry_revision)
    return std::numeric_limits<double>::infinity();
  const auto& placements = robot_->data.oMi;
  const rb::CollisionPair& pair = geometry.collision_pairs[i];
  const rb::SE3& Ma = placements[geometry.objects[pair.first].parent_joint];
  const rb::SE3& Mb = placements[geometry.objects[pair.second].parent_joint];
  return ((Ma.rotation() * collision_pair_witness_a[i] + Ma.translation()) -
          (Mb.rotation() * collision_pair_witness_b[i] + Mb.translation()))
      .norm();
}

std::vector<double> KinematicsSolver::evaluate_post_step_collision_recovery_margins(
    const Eigen::VectorXd& q_in) {
  if (!collision_configured()) return {};
  const Eigen::VectorXd q = q_in.size() == 0 ? robot_->get_current_configuration() : q_in;
  if (q.size() != robot_->model.nq)
    throw std::runtime_error("Invalid configuration size for collision recovery evaluation.");
  if (!robot_->has_collision_geometry()) return {};
  const rb::Model& model = robot_->model;
  const rb::GeometryModel& geometry = *robot_->collision_model;
  rb::GeometryData& geometry_data = *robot_->collision_data;
  robot_->update_kinematics(q);
  const rb::Data& data = robot_->data;
  rb::update_geometry_placements(model, data, geometry, geometry_data);

  const std::size_t n = geometry.collision_pairs.size();
  // The pairs measured: active (an empty list is all) and allowed (pairs past the mask's end are).
  const std::vector<bool>& active = geometry_data.active_collision_pairs;
  // Lengths and storage read once: the loops' stores could alias them for the compiler.
  std::vector<unsigned char> mask(n, active.empty() ? 1 : 0);
  if (!active.empty()) {
    const std::size_t listed = std::min(n, active.size());
    auto bit = active.begin();
    for (std::size_t i = 0; i < listed; ++i, ++bit) mask[i] = *bit;
  }
  {
    const std::size_t listed = std::min(n, collision_pair_allowed_mask.size());
    const unsigned char* allowed = collision_pair_allowed_mask.data();
    for (std::size_t i = 0; i < listed; ++i)
      if (allowed[i] == 0) mask[i] = 0;
  }

  // Without overrides or non-worsening floors every pair's floor is the global distance, raised
  // by the call's command floor: the same sums as post_step_pair_floor, without a call per pair.
  const bool plain_floors =
      collision_pair_min_distance_overrides.empty() && !non_worsening_collision_floor_enabled;
  const bool command_floors = !acceleration_limits_enabled && position_step_depth > 0;
  const double global_floor = collision_config->min_distance;
  const std::size_t command_count = command_floors ? position_step_collision_command_floors.size() : 0;
  const double* command_floor = position_step_collision_command_floors.data();
  const auto pair_floor = [&](std::size_t i, std::optional<double> insert) -> std::pair<double, double> {
    if (!plain_floors) return post_step_pair_floor(i, insert);
    double floor = global_floor;
    if (i < command_count) {
      const double command = command_floor[i];
      if (std::isfinite(command)) floor = std::max(floor, command - 1e-4);
    }
    return {global_floor, floor};
  };

  std::vector<double> distances;
  bool answered = false;
  if (n > 0) {
    for (const auto& certificate : post_step_collision_certificates) {
      if (same_configuration(certificate->configuration, q) && certificate->pair_mask == mask &&
          certificate->pair_distances.size() == n) {
        distances = certificate->pair_distances;
        answered = true;
        break;
      }
    }
  }

  if (!answered) {
    const PostStepCollisionDistanceCertificate* reference = nullptr;
    double best = std::numeric_limits<double>::infinity();
    for (const auto& certificate : post_step_collision_certificates) {
      if (certificate->pair_mask != mask || certificate->pair_distances.size() != n ||
          certificate->joint_translations.size() != data.oMi.size() ||
          certificate->joint_rotations.size() != data.oMi.size() ||
          certificate->configuration.size() != q.size())
        continue;
      const Eigen::VectorXd delta = rb::difference(model, certificate->configuration, q);
      if (!delta.allFinite()) continue;
      const double squared = delta.squaredNorm();
      if (squared < best) {
        best = squared;
        reference = certificate.get();
      }
    }

    const bool broadphase_ready = sphere_broadphase_enabled_ && !sphere_broadphase.entries.empty();
    const double global = collision_config->min_distance;
    // How far the geometries on each joint can have moved since the reference: one chord and
    // one shift per joint, so a pair's motion bound costs two products.
    std::vector<double> chord, shift;
    if (broadphase_ready && reference) {
      chord.resize(data.oMi.size());
      shift.resize(data.oMi.size());
      for (std::size_t j = 0; j < data.oMi.size(); ++j) {
        const double c = std::clamp(((reference->joint_rotations[j].transpose() * data.oMi[j].rotation()).trace() - 1.0) * 0.5,
                                    -1.0, 1.0);
        chord[j] = std::sqrt(std::max(0.0, 2.0 * (1.0 - c)));
        shift[j] = (data.oMi[j].translation() - reference->joint_translations[j]).norm();
      }
    }
    // An exact answer, taken from the step's tries when they queried the pair at these very
    // placements already.
    const auto exact_distance = [&](std::size_t i) __attribute__((noinline)) {
      const rb::CollisionPair& pair = geometry.collision_pairs[i];
      const PlacedPairDistance* placed = nullptr;
      const bool placed_current = collision_pair_witness_revision == robot_->collision_geometry_revision;
      for (const PlacedPairDistance& entry : collision_placed_pair_distances)
        if (placed_current && entry.pair == i && entry.placement_a == geometry_data.oMg[pair.first] &&
            entry.placement_b == geometry_data.oMg[pair.second])
          placed = &entry;
      double d;
      if (placed) {
        geometry_data.distance_results[i] = placed->result;
        d = placed->result.min_distance;
      } else {
        ++last_post_step_collision_exact_distance_queries;
        d = rb::compute_distance(geometry, geometry_data, i).min_distance;
      }
      record_collision_pair_witness(i);
      return d;
    };
    distances.assign(n, kNaN);
    // The exact answers at this configuration are kept: the next scan at the configuration a
    // step keeps takes them instead of querying again, as it does after a velocity step's floor
    // hold.
    const bool record = geometry_data.distance_results.size() == n;
    if (record) {
      if (!collision_floor_geometry || collision_floor_geometry_revision != robot_->collision_geometry_revision ||
          collision_floor_geometry->distance_results.size() != n) {
        collision_floor_geometry.emplace(geometry_data);
        collision_floor_geometry_revision = robot_->collision_geometry_revision;
      }
      collision_floor_exact.assign(n, 0);
      collision_floor_configuration = q;
    }
    // Read once: the stores of the loop below could alias them for the compiler.
    const BroadphaseEntry* entries = sphere_broadphase.entries.data();
    const std::size_t entry_count = sphere_broadphase.entries.size();
    const double* chords = chord.data();
    const double* shifts = shift.data();
    double* measured = distances.data();
    const std::size_t joints = data.oMi.size();
    const double deadband = collision_repulsion_deadband;
    const double broadphase_margin = sphere_broadphase.margin;
    const double* previous = reference ? reference->pair_distances.data() : nullptr;
    // Per object, worked out once rather than once per pair it is in: whether its pairs take the
    // bounds below, and its term of a pair's motion bound (the same sums).
    const std::size_t object_count = geometry.objects.size();
    std::vector<unsigned char> bounded(object_count, 0);
    std::vector<double> moved(object_count, kNaN);
    if (broadphase_ready) {
      for (std::size_t g = 0; g < object_count; ++g) {
        const std::size_t joint = geometry.objects[g].parent_joint;
        if (joint >= joints || g >= entry_count) continue;
        bounded[g] = 1;
        if (previous) moved[g] = chords[joint] * entries[g].reach + shifts[joint];
      }
    }
    std::uint64_t culled = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!mask[i]) continue;
      const rb::CollisionPair& pair = geometry.collision_pairs[i];
      const auto [required, floor] = pair_floor(i, std::nullopt);
      bool from_bound = false;
      double d = kNaN;
      if (broadphase_ready && bounded[pair.first] && bounded[pair.second]) {
        const double T = std::max(floor + 1e-4, std::max(required + deadband, global)) + broadphase_margin;
        const double prev = previous ? previous[i] : kNaN;
        double bound = kNaN;
        if (std::isfinite(prev)) bound = prev - moved[pair.first] - moved[pair.second];
        // The motion bound is far cheaper than the broadphase bound: a pair it keeps clear is done.
        if (std::isfinite(bound) && bound > T) {
          d = bound;
          from_bound = true;
          ++culled;
        } else {
          const rb::GeometryObject& a = geometry.objects[pair.first];
          const rb::GeometryObject& b = geometry.objects[pair.second];
          const rb::SE3& Ma = data.oMi[a.parent_joint];
          const rb::SE3& Mb = data.oMi[b.parent_joint];
          const double LB = sphere_broadphase.compute_pair_lower_bound(
              pair.first, pair.second, Ma.translation(), Ma.rotation(), Mb.translation(), Mb.rotation());
          if (std::isfinite(LB) && LB > T) {
            d = std::isnan(bound) ? LB : std::max(LB, bound);
            from_bound = true;
          } else if (a.shape && b.shape && (a.shape->is_mesh() || b.shape->is_mesh()) &&
                     !(collision_pair_witness_distance(i) < T - kWitnessSlack)) {
            // A mesh pair's own bound: its hulls, else a search for a triangle within T. A pair
            // its last nearest points keep within T cannot have a bound above T.
            const double MB = rb::compute_distance_lower_bound(geometry, geometry_data, i, T);
            if (std::isfinite(MB) && MB > T) {
              d = std::isnan(bound) ? MB : std::max(MB, bound);
              from_bound = true;
            }
          }
        }
      }
      if (!from_bound) {
        d = exact_distance(i);
        if (record) {
          collision_floor_geometry->distance_results[i] = geometry_data.distance_results[i];
          collision_floor_exact[i] = 1;
        }
      } else if (non_worsening_collision_floor_enabled) {
        post_step_pair_floor(i, required);
      }
      measured[i] = d;
    }
    last_post_step_collision_motion_bound_culled_pairs += culled;

    // The oldest record's storage takes the new one when nothing else holds it.
    std::shared_ptr<PostStepCollisionDistanceCertificate> certificate;
    if (post_step_collision_certificates.size() >= kMaxCertificates) {
      if (post_step_collision_certificates.front().use_count() == 1)
        certificate = std::move(post_step_collision_certificates.front());
      post_step_collision_certificates.erase(post_step_collision_certificates.begin());
    }
    if (!certificate) certificate = std::make_shared<PostStepCollisionDistanceCertificate>();
    certificate->configuration = q;
    certificate->pair_mask = mask;
    certificate->pair_distances = distances;
    certificate->joint_translations.resize(data.oMi.size());
    certificate->joint_rotations.resize(data.oMi.size());
    for (std::size_t j = 0; j < data.oMi.size(); ++j) {
      certificate->joint_translations[j] = data.oMi[j].translation();
      certificate->joint_rotations[j] = data.oMi[j].rotation();
    }
    post_step_collision_certificates.push_back(std::move(certificate));
  }

  // Only the distance goes back into the pair's result: a bound or a remembered value comes
  // without witness points, so the row build queries such a pair again before using it.
  std::vector<double> margins(n, kNaN);
  rb::DistanceResult* results = geometry_data.distance_results.data();
  for (std::size_t i = 0; i < n; ++i) {
    if (!mask[i] || !std::isfinite(distances[i])) continue;
    const double d = distances[i];
    results[i].min_distance = d;
    if (plain_floors) {
      margins[i] = d - pair_floor(i, std::nullopt).second;
      continue;
    }
    // Without overrides every pair's required distance is the global one: no key to look up.
    const double required = collision_pair_min_distance_overrides.empty()
                                ? collision_config->min_distance
                                : post_step_pair_floor(i, std::nullopt).first;
    const double insert = d < required ? std::min(collision_structural_floor, required) : required;
    margins[i] = d - post_step_pair_floor(i, insert).second;
  }
  return margins;
}

std::vector<std::uint64_t> KinematicsSolver::get_post_step_rejection_pair_indices() const {
  std::vector<std::uint64_t> out = collision_row_pair_indices;
  for (const std::uint64_t i : collision_candidate_pair_indices)
    if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  return out;
}

std::optional<double> KinematicsSolver::evaluate_post_step_collision_distance_from_current_results() {
  if (!robot_->has_collision_geometry()) return std::nullopt;
  const rb::GeometryModel& geometry = *robot_->collision_model;
  const rb::GeometryData& geometry_data = *robot_->collision_data;
  const std::size_t n = geometry.collision_pairs.size();
  const std::vector<std::uint64_t> candidates = get_post_step_rejection_pair_indices();
  std::optional<double> best;
  if (!candidates.empty()) {
    for (const std::uint64_t i : candidates) {
      if (i >= n || i >= geometry_data.distance_results.size() || !geometry_data.pair_active(i)) continue;
      const double d = geometry_data.distance_results[i].min_distance;
      if (std::isfinite(d) && (!best || d < *best)) best = d;
    }
    return best;
  }
  // Every active pair in order, the active list read bit by bit rather than looked up per pair.
  const rb::DistanceResult* results = geometry_data.distance_results.data();
  const std::size_t measured = std::min(n, geometry_data.distance_results.size());
  const std::vector<bool>& active = geometry_data.active_collision_pairs;
  double nearest = 0.0;
  bool found = false;
  const auto take = [&](std::size_t i) {
    const double d = results[i].min_distance;
    if (std::isfinite(d) && (!found || d < nearest)) {
      nearest = d;
      found = true;
    }
  };
  if (active.empty()) {
    for (std::size_t i = 0; i < measured; ++i) take(i);
  } else {
    const std::size_t listed = std::min(measured, active.size());
    auto bit = active.begin();
    for (std::size_t i = 0; i < listed; ++i, ++bit)
      if (*bit) take(i);
  }
  if (found) best = nearest;
  return best;
}

std::optional<double> KinematicsSolver::evaluate_post_step_collision_distance_mutating(
    const Eigen::VectorXd& q_in) {
  const Eigen::VectorXd q = q_in.size() == 0 ? robot_->get_current_configuration() : q_in;
  // The last scan's closest distance answers only for the configuration it was measured at.
  if (detail::scan_distance_answers(q, last_collision_min_distance, collision_budget_exhausted,
                                    last_collision_scan_configuration))
    return last_collision_min_distance;
  const std::vector<double> margins = evaluate_post_step_collision_recovery_margins(q);
  if (!margins.empty()) {
    const std::optional<double> current = evaluate_post_step_collision_distance_from_current_results();
    if (current) return current;
  }
  const std::vector<std::uint64_t> indices = get_post_step_rejection_pair_indices();
  if (indices.empty()) return evaluate_min_collision_distance(q);
  return evaluate_min_collision_distance_targeted(q, indices);
}

std::optional<double> KinematicsSolver::evaluate_post_step_collision_distance(const Eigen::VectorXd& q) {
  // Everything the state-changing evaluation may touch, put back on every exit.
  struct Saved {
    KinematicsSolver& solver;
    Eigen::VectorXd q, v;
    bool kinematics;
    std::optional<rb::GeometryData> geometry_data;
    std::vector<std::shared_ptr<PostStepCollisionDistanceCertificate>> certificates;
    std::unordered_map<std::string, double> floors;
    std::optional<rb::GeometryData> floor_geometry;
    Eigen::VectorXd floor_configuration;
    std::vector<unsigned char> floor_exact;
    std::uint64_t floor_revision;
    std::uint64_t exact, culled;
    explicit Saved(KinematicsSolver& s)
        : solver(s),
          q(s.robot_->get_current_configuration()),
          v(s.robot_->get_current_velocity()),
          kinematics(s.robot_->kinematics_updated),
          certificates(s.post_step_collision_certificates),
          floors(s.non_worsening_collision_floors),
          floor_geometry(s.collision_floor_geometry),
          floor_configuration(s.collision_floor_configuration),
          floor_exact(s.collision_floor_exact),
          floor_revision(s.collision_floor_geometry_revision),
          exact(s.last_post_step_collision_exact_distance_queries),
          culled(s.last_post_step_collision_motion_bound_culled_pairs) {
      if (s.robot_->collision_data) geometry_data = *s.robot_->collision_data;
    }
    ~Saved() {
      RobotModel& robot = *solver.robot_;
      if (kinematics && q.size() == robot.model.nq) {
        try {
          robot.update_kinematics(q, v.size() == robot.model.nv ? v : Eigen::VectorXd());
        } catch (...) {
          // The saved state was valid when taken; nothing sensible is left to do here.
        }
      }
      if (geometry_data && robot.collision_data) *robot.collision_data = std::move(*geometry_data);
      solver.post_step_collision_certificates = std::move(certificates);
      solver.non_worsening_collision_floors = std::move(floors);
      solver.collision_floor_geometry = std::move(floor_geometry);
      solver.collision_floor_configuration = std::move(floor_configuration);
      solver.collision_floor_exact = std::move(floor_exact);
      solver.collision_floor_geometry_revision = floor_revision;
      solver.last_post_step_collision_exact_distance_queries = exact;
      solver.last_post_step_collision_motion_bound_culled_pairs = culled;
    }
  } saved(*this);
  return evaluate_post_step_collision_distance_mutating(q);
}

void KinematicsSolver::capture_position_step_collision_command_floor(const Eigen::VectorXd& q) {
  position_step_collision_command_floors.clear();
  if (acceleration_limits_enabled || !collision_configured()) return;
  const std::vector<double> margins = evaluate_post_step_collision_recovery_margins(q);
  if (!robot_->collision_model || margins.empty()) return;
  const rb::GeometryModel& geometry = *robot_->collision_model;
  const std::size_t n = geometry.collision_pairs.size();
  std::vector<double> floors(n, kNaN);
  // Without overrides or non-worsening floors every pair's floor is the global distance.
  const bool plain_floors =
      collision_pair_min_distance_overrides.empty() && !non_worsening_collision_floor_enabled;
  for (std::size_t i = 0; i < n && i < margins.size(); ++i) {
    if (!std::isfinite(margins[i])) continue;
    // The floor the margin was taken against, without any command floor (there is none now).
    const auto [required, floor] =
        plain_floors ? std::pair<double, double>(collision_config->min_distance, collision_config->min_distance)
                     : post_step_pair_floor(i, std::nullopt);
    const double d = margins[i] + floor;
    const double above = d - required;
    if (above >= -1e-4 && above <= 0.003) floors[i] = d;
  }
  position_step_collision_command_floors = std::move(floors);
}

}  // namespace soravel
