// AccelerationSolver::solve_with_velocity_collision: a kinematics solver's velocity collision rows
// lifted onto the acceleration step, and the step's samples validated by that solver.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "acceleration/give_way_ladder.hpp"
#include "acceleration/joint_queries.hpp"
#include "acceleration/lifted_row_family.hpp"
#include "acceleration/solve_results.hpp"
#include "acceleration/task_levels.hpp"
#include "detail/constraints/state_box_rows.hpp"
#include "kinematics/collision/collision_row_scratch.hpp"
#include "model/frame_jacobians.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/kinematics_solver.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/configuration.hpp"
#include "soravel/rigid_body/jacobians.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel {

// The kinematics solver's row selection and pair scan state: the lift widens the selection for
// its own calls, so it keeps its own copy and swaps it in for the row build only. The pairs'
// cached distances are measurements any scan may use and stay shared.
struct LiftSelectionState {
  std::vector<std::uint64_t> row_pairs, candidates, floor_keep_pairs, capped_pairs;
  std::unordered_map<std::uint64_t, int> stuck_counts;
  std::unordered_map<std::uint64_t, double> stuck_last_distance;
  bool cache_valid = false;
  int steps_since_full_scan = 0;
  std::size_t pairs_considered = 0, exact_queries = 0, bound_culled = 0, sphere_culled = 0;
  bool budget_exhausted = false;
  double min_distance = std::numeric_limits<double>::infinity();
  double min_floor_margin = std::numeric_limits<double>::infinity();
  bool scan_was_full = false;
  std::optional<CollisionConstraintRows> rows;
  double rows_dt = std::numeric_limits<double>::quiet_NaN();
  Eigen::VectorXd rows_configuration, scan_configuration;
  std::uint64_t rows_revision = 0;
  std::optional<KinematicsSolver::CollisionDebugInfo> debug;
  std::vector<KinematicsSolver::CollisionDebugInfo> debug_list;
  std::vector<int> locked;
};

// The lifted rows' drifts and bounds, one entry per row.
struct LiftedRowShaping {
  Eigen::VectorXd drift;       // distance acceleration at zero joint acceleration
  Eigen::VectorXd next_lower;  // on the rate at the end of the step
  Eigen::VectorXd mean_lower;  // on the step's mean rate
  Eigen::VectorXd next_upper;
  Eigen::VectorXd mean_upper;
  // The most a lower bound may ask of the step (what the joint box reaches, a share held back).
  Eigen::VectorXd next_cap;
  Eigen::VectorXd mean_cap;
  // next_lower without the braking envelope: the rows' own bound within the box's reach.
  Eigen::VectorXd next_plain;
  // Rows drawn once more where the step ends coasting (1): their next rate is
  // coast_rows (dq + dt ddq), their mean rate half that plus dt coast_bias.
  std::vector<unsigned char> coasted;
  Eigen::MatrixXd coast_rows;
  Eigen::VectorXd coast_bias;
  Eigen::VectorXd coast_secant;  // a coasted row's drift on the mean rate
};

// A placement of the robot kept for measuring pairs at it: its joint and geometry placements
// (the latter made for one geometry model at one revision) and the configuration they are at.
struct KeptPlacement {
  std::optional<rigid_body::Data> data;
  std::optional<rigid_body::GeometryData> geometry;
  const rigid_body::GeometryModel* model = nullptr;
  std::uint64_t revision = 0;
  Eigen::VectorXd q;

  // Places the robot at q0 (+) step, its storage made anew where it was made for another model,
  // geometry model or revision.
  void place(const rigid_body::Model& m, const rigid_body::GeometryModel& g, std::uint64_t rev,
             const Eigen::VectorXd& q0, const Eigen::VectorXd& step) {
    if (!data || data->oMi.size() != m.joints.size()) data.emplace(m);
    if (model != &g || revision != rev || !geometry || geometry->distance_results.size() != g.collision_pairs.size() ||
        geometry->oMg.size() != g.objects.size()) {
      geometry.emplace(g);
      model = &g;
      revision = rev;
    }
    q.resize(m.nq);
    rigid_body::integrate(m, q0, step, q);
    rigid_body::forward_kinematics(m, *data, q);
    rigid_body::update_geometry_placements(m, *data, g, *geometry);
  }
};

struct VelocityCollisionLiftWorkspace {
  // Whose selection `lift` holds: the solver, its collision configuration and its pair count.
  const KinematicsSolver* owner = nullptr;
  std::uint64_t owner_revision = 0;
  std::size_t owner_pairs = 0;
  LiftSelectionState lift;
  // The selection scoped to this solver, its configuration and pair count: a fresh one where
  // `lift` was another's.
  void scope_to(const KinematicsSolver& solver, std::uint64_t revision, std::size_t pairs) {
    if (owner != &solver || owner_revision != revision || owner_pairs != pairs) {
      lift = LiftSelectionState{};
      owner = &solver;
      owner_pairs = pairs;
    }
  }
  // The braking look-ahead's placements and per-geometry travel, and the pairs it leaves to the
  // row build (1) or shows clear of every floor over the braking (0).
  const rigid_body::Model* model = nullptr;
  std::optional<rigid_body::Data> braking_data;
  Eigen::VectorXd speed, braking, shift, placement;
  std::vector<std::vector<rigid_body::SE3>> samples;  // joint placements along the braking
  std::vector<double> step_travel;                    // per joint on each geometry's chain
  std::vector<std::size_t> step_begin;                // each geometry's first entry there
  std::vector<std::size_t> depth;                     // joints on each joint's chain, itself included
  // Each joint's turn (chord) and shift along the braking, per sample, and each geometry's whole
  // step travel: a cheap bound on a pair's look-ahead travel.
  std::vector<double> joint_chord, joint_shift, chain_travel;
  // The Jacobian and bias of each frame the rows' pairs are on, worked out once a call (the
  // first frame_terms of them are this call's).
  std::vector<std::size_t> term_frames;
  std::vector<Eigen::MatrixXd> frame_jacobians;
  std::vector<Eigen::VectorXd> frame_biases;
  std::size_t frame_terms = 0;
  std::vector<bool> needs_row;
  // Per joint: how much more it can speed up the way that opens the pair being shaped.
  Eigen::VectorXd headroom;
  // Each pair's travel over the step and the braking (infinite where not measured).
  std::vector<double> pair_travel;
  // The pairs' activity as the caller left it, while the row build sees only needs_row.
  std::vector<bool> active_pairs;
  // The coasting placement q (+) dt dq where near pairs are measured once more.
  KeptPlacement coast;
  bool coast_ready = false;
  // A near pair's own placement q (+) probe where the step ends braking it.
  KeptPlacement probed;
  Eigen::VectorXd probe;
  // Whether coast.data holds the joint Jacobians at the coasting placement; a coasted row's
  // frame and point Jacobians there; the row being shaped.
  bool coast_jacobians = false;
  Eigen::MatrixXd coast_frame, coast_point_a, coast_point_b;
  Eigen::RowVectorXd coast_row, shaped_row;
  // The step's validated samples and the displacement of the one being placed.
  std::vector<Eigen::VectorXd> sample_configurations;
  Eigen::VectorXd sample_step;
  // The lifted rows' shaping, kept for its storage.
  LiftedRowShaping shaping;
  // Placements while every joint brakes from where an accepted step ends.
  KeptPlacement stop;
  Eigen::VectorXd stop_shift, stop_coast;
};

namespace {

using Clock = detail::RoadClock;
using detail::kEnvelopeReleaseStages;

void copy_validation_counts(AccelerationSolverResult& r, const CollisionSampleValidationResult& v) {
  r.collision_validation_samples = v.samples;
  r.collision_validation_allowed_pairs = v.allowed_pairs;
  r.collision_validation_pairs_checked = v.pairs_checked;
  r.collision_validation_exact_queries = v.exact_queries;
  r.collision_validation_initial_exact_queries = v.initial_exact_queries;
  r.collision_validation_sample_exact_queries = v.sample_exact_queries;
  r.collision_validation_conservative_checks = v.conservative_checks;
  r.collision_validation_conservative_certified_pairs = v.conservative_certified_pairs;
  r.collision_validation_kinematics_updates = v.kinematics_updates;
  r.collision_validation_geometry_updates = v.geometry_updates;
  r.collision_validation_initial_certificate_reused = v.initial_certificate_reused;
}

void clear_validation_counts(AccelerationSolverResult& r) {
  copy_validation_counts(r, CollisionSampleValidationResult{});
}

bool valid_rows(const LinearizedCollisionConstraint& rows, Eigen::Index nv) {
  return rows.C.rows() > 0 && rows.C.cols() == nv && rows.lower.size() == rows.C.rows() &&
         rows.upper.size() == rows.C.rows() && rows.C.allFinite() && rows.lower.allFinite() &&
         rows.upper.allFinite();
}

// One lifted row's pair: its distance, effective floor and the rows' margin above it where the
// rows were built, and the witness points (world) on the frames that carry its geometries.
struct LiftedPair {
  double distance = 0.0;
  double floor = 0.0;
  double margin = 0.0;  // the rows' bound margin above the floor
  Eigen::Vector3d point_a = Eigen::Vector3d::Zero();
  Eigen::Vector3d point_b = Eigen::Vector3d::Zero();
  std::size_t frame_a = 0;
  std::size_t frame_b = 0;
  std::size_t pair_index = 0;
  // How far the look-ahead lets the pair come closer while the step runs and every joint then
  // brakes (infinite when not known).
  double travel = std::numeric_limits<double>::infinity();
};

// Share of the joints' outward reach a pair is assumed to brake with: the reach is drawn at the
// joints' acceleration limits for this pair alone, while the step, the other pairs and the
// effort limits share them, and the pair's Jacobian turns while it brakes.
constexpr double kBrakingShare = 0.5;
// Share of the braking a step leaves in reserve when it aims at a pair's envelope.
constexpr double kBrakingReserve = 0.25;
// Widest raise of a pair's aim above its floor for the speed its surfaces slide past each
// other that the look-ahead counts into the floor, in metres: a pair it shows clear of that
// over the braking is clear of its raised aim (all its features are in the look-ahead's bound).
constexpr double kSlideRaise = 0.005;
// How much faster inward than the surfaces slide past each other the rate of a mesh pair may
// turn when other features come in (rate jumps within a step of up to about 1.7 times that
// speed on the panda's link meshes), and the widest raise of the aim this asks, in metres.
constexpr double kFeatureJump = 2.0;
constexpr double kWidestFeatureRaise = 0.05;
// Share of the box's outward reach a lower bound may ask of one step, as the recovery of the
// native rows: the kinematics solver's bounds are velocities, with no acceleration limit.
constexpr double kAuthorityShare = 0.9;
// Widest look-ahead of the pair scan, in metres: beyond it the scan would measure every pair of
// a robot whose whole body is in reach anyway.
constexpr double kMaximumLookAhead = 1.0;
// Placements along the braking motion at which the geometries' travel is measured.
constexpr int kBrakingSamples = 4;

// The kinematics solver's last exact distance of each pair with its frames' distance and
// relative turn then (as its pair scan keeps them).
struct ScanMeasurements {
  const std::vector<unsigned char>& cached;
  const std::vector<double>& distance;
  const std::vector<double>& frame_distance;
  const std::vector<Eigen::Matrix3d>& relative_rotation;
};

// The joints' placements along the braking into w.samples: each joint, at the speed this step
// may give it, stops with the braking share the lifted rows assume.
void place_braking_samples(VelocityCollisionLiftWorkspace& w, const RobotModel& model,
                           const Eigen::VectorXd& dq, const Eigen::VectorXd& limits, double dt) {
  const rigid_body::Model& m = model.model;
  if (w.model != &m || !w.braking_data || w.braking_data->oMi.size() != m.joints.size()) {
    w.braking_data.emplace(m);
    w.model = &m;
  }
  rigid_body::Data& work = *w.braking_data;
  w.speed.resize(m.nv);
  w.braking.resize(m.nv);
  w.shift.resize(m.nv);
  w.placement.resize(m.nq);
  double horizon = 0.0;
  for (Eigen::Index k = 0; k < m.nv; ++k) {
    w.speed[k] = std::abs(dq[k]) + limits[k] * dt;
    w.braking[k] = kBrakingShare * limits[k];
    horizon = std::max(horizon, w.speed[k] / w.braking[k]);
  }
  const Eigen::VectorXd& q = model.get_current_configuration();
  w.samples.resize(kBrakingSamples);
  for (int sample = 1; sample <= kBrakingSamples; ++sample) {
    const double t = horizon * sample / kBrakingSamples;
    for (Eigen::Index k = 0; k < m.nv; ++k) {
      const double tau = std::min(t, w.speed[k] / w.braking[k]);
      w.shift[k] = (dq[k] < 0.0 ? -1.0 : 1.0) * (w.speed[k] * tau - 0.5 * w.braking[k] * tau * tau);
    }
    rigid_body::integrate(m, q, w.shift, w.placement);
    rigid_body::forward_kinematics(m, work, w.placement);
    w.samples[static_cast<std::size_t>(sample - 1)] = work.oMi;
  }
}

// A joint may also be driven against its motion in this step and then braked: its travel
// toward that side (half a step at the limit, then the braking), per joint on each geometry's
// chain (w.step_travel from w.step_begin), and each geometry's whole step travel
// (w.chain_travel).
void measure_step_travel(VelocityCollisionLiftWorkspace& w, const RobotModel& model,
                         const SphereBroadphase& broadphase, const Eigen::VectorXd& limits, double dt) {
  const rigid_body::Model& m = model.model;
  const rigid_body::GeometryModel* geometry = model.collision_model.get();
  w.step_travel.clear();
  w.step_begin.assign(geometry->objects.size() + 1, 0);
  for (std::size_t g = 0; g < geometry->objects.size(); ++g) {
    w.step_begin[g] = w.step_travel.size();
    const std::size_t parent = geometry->objects[g].parent_joint;
    if (parent >= m.joints.size()) continue;
    const Eigen::Vector3d origin = model.data.oMi[parent].translation();
    for (std::size_t j = parent; j > 0 && j < m.joints.size(); j = m.parents[j]) {
      const rigid_body::JointModel& joint = m.joints[j];
      double term = 0.0;
      if (joint.nv == 1) {
        const bool slide = joint.kind == rigid_body::JointKind::PX || joint.kind == rigid_body::JointKind::PY ||
                           joint.kind == rigid_body::JointKind::PZ ||
                           joint.kind == rigid_body::JointKind::PrismaticUnaligned;
        const double lever =
            slide ? 1.0 : (origin - model.data.oMi[j].translation()).norm() + broadphase.entries[g].reach;
        term = lever * limits[joint.idx_v] * dt * dt * (0.5 + 0.5 / kBrakingShare);
      }
      w.step_travel.push_back(term);  // one entry per joint of the chain, leaf first
    }
  }
  w.step_begin[geometry->objects.size()] = w.step_travel.size();
  w.chain_travel.assign(geometry->objects.size(), 0.0);
  for (std::size_t g = 0; g < geometry->objects.size(); ++g)
    for (std::size_t e = w.step_begin[g]; e < w.step_begin[g + 1]; ++e) w.chain_travel[g] += w.step_travel[e];
}

// How far the geometries of a pair may come toward each other over the step and the braking,
// on the placements and step travel above (w's).
struct BrakingTravel {
  VelocityCollisionLiftWorkspace& w;
  const RobotModel& model;
  const rigid_body::Model& m;
  const SphereBroadphase& broadphase;
  std::size_t joints;

  // Each joint's turn and shift worked out for the joints the pairs ask about (NaN until then);
  // each joint's depth.
  BrakingTravel(VelocityCollisionLiftWorkspace& workspace, const RobotModel& robot,
                const SphereBroadphase& spheres)
      : w(workspace), model(robot), m(robot.model), broadphase(spheres), joints(robot.model.joints.size()) {
    w.joint_chord.assign(kBrakingSamples * joints, std::numeric_limits<double>::quiet_NaN());
    w.joint_shift.resize(kBrakingSamples * joints);
    w.depth.assign(m.joints.size(), 0);
    for (std::size_t j = 1; j < m.joints.size(); ++j)
      w.depth[j] = m.parents[j] < j ? w.depth[m.parents[j]] + 1 : 0;
  }

  std::size_t joint_motion(std::size_t s, std::size_t j) const {
    const std::size_t k = s * joints + j;
    if (std::isnan(w.joint_chord[k])) {
      const rigid_body::SE3& now = model.data.oMi[j];
      const rigid_body::SE3& then = w.samples[s][j];
      w.joint_chord[k] = std::sqrt(0.5 * (then.rotation() - now.rotation()).squaredNorm());
      w.joint_shift[k] = (then.translation() - now.translation()).norm();
    }
    return k;
  }

  // At least the travel pair_travel gives: the pair's relative turn is at most the sum of its
  // joints' turns, and its relative shift at most their shifts plus the one's turn times their
  // distance; every step term of both chains counted; held back from rounding.
  double travel_bound(std::size_t ga, std::size_t gb, std::size_t ja, std::size_t jb) const {
    const double apart = (model.data.oMi[jb].translation() - model.data.oMi[ja].translation()).norm();
    double most = 0.0;
    for (std::size_t s = 0; s < static_cast<std::size_t>(kBrakingSamples); ++s) {
      const std::size_t ka = joint_motion(s, ja), kb = joint_motion(s, jb);
      const double ca = w.joint_chord[ka], cb = w.joint_chord[kb];
      const double shift = w.joint_shift[ka] + w.joint_shift[kb];
      most = std::max(most, std::min((ca + cb) * broadphase.entries[gb].reach + shift + ca * apart,
                                     (ca + cb) * broadphase.entries[ga].reach + shift + cb * apart));
    }
    return (most + w.chain_travel[ga] + w.chain_travel[gb]) * (1.0 + 1e-9) + 1e-7;
  }

  // The joints of one chain that are not on the other's are those below their deepest common
  // joint: how many of them lead each chain.
  std::pair<std::size_t, std::size_t> own_joints(std::size_t ja, std::size_t jb) const {
    std::size_t a = ja, b = jb;
    while (w.depth[a] > w.depth[b]) a = m.parents[a];
    while (w.depth[b] > w.depth[a]) b = m.parents[b];
    while (a != b && w.depth[a] > 0) {
      a = m.parents[a];
      b = m.parents[b];
    }
    return std::make_pair(w.depth[ja] - w.depth[a], w.depth[jb] - w.depth[b]);
  }

  // How far one geometry of a pair may come toward the other: the relative motion of their
  // joints alone (what moves both alike leaves their distance), the farther geometry's turn
  // about the nearer joint's frame times its reach plus the shift, and the step's own travel
  // of the joints on one chain and not the other.
  double pair_travel(std::size_t ga, std::size_t gb, std::size_t ja, std::size_t jb) const {
    const rigid_body::SE3& A0 = model.data.oMi[ja];
    const rigid_body::SE3& B0 = model.data.oMi[jb];
    const Eigen::Matrix3d R0 = A0.rotation().transpose() * B0.rotation();
    const Eigen::Vector3d ab0 = A0.rotation().transpose() * (B0.translation() - A0.translation());
    const Eigen::Vector3d ba0 = B0.rotation().transpose() * (A0.translation() - B0.translation());
    double travel = 0.0;
    for (const std::vector<rigid_body::SE3>& placed : w.samples) {
      const rigid_body::SE3& A = placed[ja];
      const rigid_body::SE3& B = placed[jb];
      const Eigen::Matrix3d R = A.rotation().transpose() * B.rotation();
      const double c = std::clamp(((R0.transpose() * R).trace() - 1.0) * 0.5, -1.0, 1.0);
      const double chord = std::sqrt(std::max(0.0, 2.0 * (1.0 - c)));
      const Eigen::Vector3d ab = A.rotation().transpose() * (B.translation() - A.translation());
      const Eigen::Vector3d ba = B.rotation().transpose() * (A.translation() - B.translation());
      travel = std::max(travel, std::min(chord * broadphase.entries[gb].reach + (ab - ab0).norm(),
                                         chord * broadphase.entries[ga].reach + (ba - ba0).norm()));
    }
    const auto [own_a, own_b] = own_joints(ja, jb);
    for (std::size_t e = w.step_begin[ga]; e < w.step_begin[ga] + own_a; ++e) travel += w.step_travel[e];
    for (std::size_t e = w.step_begin[gb]; e < w.step_begin[gb] + own_b; ++e) travel += w.step_travel[e];
    return travel;
  }
};

// The pair's last exact distance less what its frames' distance and relative turn since
// allow, as the pair scan bounds it: far tighter than a box around a whole link. NaN where the
// scan keeps no distance of the pair.
double last_distance_bound(const RobotModel& model, const ScanMeasurements& measured, std::size_t i) {
  const rigid_body::GeometryModel* geometry = model.collision_model.get();
  const rigid_body::CollisionPair& pair = geometry->collision_pairs[i];
  if (i < measured.cached.size() && measured.cached[i] && i < measured.distance.size() &&
      i < measured.frame_distance.size() && i < measured.relative_rotation.size()) {
    const std::size_t fa = geometry->objects[pair.first].parent_frame;
    const std::size_t fb = geometry->objects[pair.second].parent_frame;
    if (fa < model.data.oMf.size() && fb < model.data.oMf.size()) {
      const rigid_body::SE3& Fa = model.data.oMf[fa];
      const rigid_body::SE3& Fb = model.data.oMf[fb];
      const double c = std::clamp(
          ((measured.relative_rotation[i].transpose() * (Fa.rotation().transpose() * Fb.rotation())).trace() - 1.0) *
              0.5,
          -1.0, 1.0);
      return measured.distance[i] -
             std::abs((Fa.translation() - Fb.translation()).norm() - measured.frame_distance[i]) -
             std::sqrt(4.5 * std::max(0.0, 1.0 - c)) - 0.005;
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// What the look-ahead finds of one pair: clear of the highest floor over the braking, within
// reach of it (a row needed), or on a joint the robot's placements lack.
enum class PairLook : unsigned char { CLEAR, NEEDS_ROW, UNPLACED };

// Pair i's verdict, the bounds it measured kept for the row build's scan (stamp) and its
// travel in w.pair_travel where measured; `reach` is that travel where a row is needed.
PairLook look_at_pair(const BrakingTravel& travel, std::size_t i, const std::vector<unsigned char>& allowed,
                      const ScanMeasurements& measured, double highest_floor,
                      detail::CollisionRowScratch& scan_bounds, std::uint64_t stamp, double& reach) {
  const RobotModel& model = travel.model;
  const SphereBroadphase& broadphase = travel.broadphase;
  const rigid_body::GeometryModel* geometry = model.collision_model.get();
  const rigid_body::GeometryData* geometry_data = model.collision_data.get();
  // A pair the rows never admit needs no row (an inactive one stays inactive).
  if ((i < allowed.size() && allowed[i] == 0) ||
      (!geometry_data->active_collision_pairs.empty() && !geometry_data->pair_active(i))) {
    return PairLook::CLEAR;
  }
  const rigid_body::CollisionPair& pair = geometry->collision_pairs[i];
  const std::size_t ja = geometry->objects[pair.first].parent_joint;
  const std::size_t jb = geometry->objects[pair.second].parent_joint;
  if (ja >= model.data.oMi.size() || jb >= model.data.oMi.size()) return PairLook::UNPLACED;
  const BroadphaseEntry& ea = broadphase.entries[pair.first];
  const BroadphaseEntry& eb = broadphase.entries[pair.second];
  const rigid_body::SE3& Ma = model.data.oMi[ja];
  const rigid_body::SE3& Mb = model.data.oMi[jb];
  const double gap = ((Ma.rotation() * ea.sphere_center + Ma.translation()) -
                      (Mb.rotation() * eb.sphere_center + Mb.translation())).norm() -
                     ea.sphere_radius - eb.sphere_radius;
  // A pair clear by its sphere gap even over the cheap bound of its travel is clear over the
  // travel itself: the same verdict for a fraction of the cost.
  if (gap - travel.travel_bound(pair.first, pair.second, ja, jb) > highest_floor) return PairLook::CLEAR;
  reach = travel.pair_travel(pair.first, pair.second, ja, jb);
  travel.w.pair_travel[i] = reach;
  if (gap - reach > highest_floor) return PairLook::CLEAR;
  const double bound = broadphase.compute_pair_lower_bound(pair.first, pair.second, Ma.translation(),
                                                            Ma.rotation(), Mb.translation(), Mb.rotation());
  // The row build's pair scan asks for the same bound at the same placements.
  scan_bounds.box_bounds[i] = bound;
  scan_bounds.box_bound_stamps[i] = stamp;
  if (std::isfinite(bound) && bound - reach > highest_floor) return PairLook::CLEAR;
  const double last = last_distance_bound(model, measured, i);
  if (std::isfinite(last) && last - reach > highest_floor) return PairLook::CLEAR;
  return PairLook::NEEDS_ROW;
}

// The candidate distance the row build needs for this motion: how far the geometries of each
// pair may come toward each other while this step runs and every joint then brakes with the
// share of its acceleration limit the lifted rows may ask for. A pair whose sphere or box bound,
// or its last exact distance as the pair scan keeps it, stays farther than that travel above
// the highest floor is safe without a row (w.needs_row false). Every other pair must have its
// row when its distance is within that travel of the floor: the
// candidate distance (counted from the global minimum distance) reaches that far, so that the
// row build measures it. Returns 0 when no pair needs a look-ahead; the storage is w's.
double braking_look_ahead(VelocityCollisionLiftWorkspace& w, const RobotModel& model,
                          const SphereBroadphase& broadphase, const std::vector<unsigned char>& allowed,
                          const ScanMeasurements& measured, double min_distance, double highest_floor,
                          const Eigen::VectorXd& dq, const Eigen::VectorXd& limits, double dt,
                          detail::CollisionRowScratch& scan_bounds) {
  const rigid_body::Model& m = model.model;
  const rigid_body::GeometryModel* geometry = model.collision_model.get();
  const rigid_body::GeometryData* geometry_data = model.collision_data.get();
  w.needs_row.assign(geometry ? geometry->collision_pairs.size() : 0, true);
  w.pair_travel.assign(w.needs_row.size(), std::numeric_limits<double>::infinity());
  if (!geometry || !geometry_data || broadphase.entries.size() != geometry->objects.size() ||
      dq.size() != m.nv || limits.size() != m.nv) {
    return 0.0;
  }
  // The limits are refused unless positive before the lift gets here; a joint that cannot
  // brake leaves no pair clear.
  for (Eigen::Index k = 0; k < m.nv; ++k)
    if (!(limits[k] > 0.0) || !std::isfinite(limits[k])) return kMaximumLookAhead;
  place_braking_samples(w, model, dq, limits, dt);
  measure_step_travel(w, model, broadphase, limits, dt);
  const BrakingTravel travel(w, model, broadphase);
  const std::uint64_t stamp = scan_bounds.next_scan_stamp(geometry->collision_pairs.size());
  double look = 0.0;
  for (std::size_t i = 0; i < geometry->collision_pairs.size(); ++i) {
    double reach = 0.0;
    const PairLook verdict = look_at_pair(travel, i, allowed, measured, highest_floor, scan_bounds, stamp, reach);
    if (verdict == PairLook::UNPLACED) {
      w.needs_row.assign(w.needs_row.size(), true);
      return kMaximumLookAhead;
    }
    if (verdict == PairLook::CLEAR) {
      w.needs_row[i] = false;
      continue;
    }
    look = std::max(look, reach + highest_floor - min_distance);
  }
  if (!std::isfinite(look)) {
    w.needs_row.assign(w.needs_row.size(), true);
    return kMaximumLookAhead;
  }
  return look;
}

// The solve's acceleration limits, or an empty vector when it has none usable (it then refuses).
Eigen::VectorXd acceleration_limits_of(const RobotModel& model, const AccelerationSolveOptions& options) {
  Eigen::VectorXd limits;
  if (options.acceleration_limits_override) {
    limits = *options.acceleration_limits_override;
  } else if (model.has_custom_acceleration_limits()) {
    limits = model.get_acceleration_limits();
  }
  if (limits.size() != model.nv() || !detail::all_finite_and_positive(limits)) return Eigen::VectorXd();
  return limits;
}

// The entry of w's frame terms holding the frame's Jacobian and bias at the model's state,
// worked out on the frame's first use in this call: the frame its name resolves to as the row
// build resolved it, and its Jacobian as the row build worked it out for this state.
std::size_t frame_terms(const RobotModel& model, VelocityCollisionLiftWorkspace& w,
                        detail::CollisionRowScratch& rows, std::size_t frame) {
  for (std::size_t k = 0; k < w.frame_terms; ++k)
    if (w.term_frames[k] == frame) return k;
  const std::size_t k = w.frame_terms;
  if (w.term_frames.size() <= k) {
    w.term_frames.resize(k + 1);
    w.frame_jacobians.resize(k + 1);
    w.frame_biases.resize(k + 1);
  }
  if (!model.kinematics_updated) throw std::runtime_error("Kinematics not updated. Call update_kinematics() first.");
  const RobotModel::FrameIndex id = rows.resolved_frame(model, frame);
  detail::frame_jacobian_bias_at(model, id, ReferenceFrame::LOCAL_WORLD_ALIGNED, w.frame_biases[k]);
  w.frame_jacobians[k] = rows.frame_jacobian(model, id);
  w.term_frames[k] = frame;
  ++w.frame_terms;
  return k;
}

// Acceleration of a point (world position p) fixed on a frame at zero joint acceleration, from
// the frame's Jacobian J and bias.
Eigen::Vector3d point_drift(const RobotModel& model, std::size_t frame, const Eigen::Vector3d& p,
                            const Eigen::VectorXd& dq, const Eigen::MatrixXd& J, const Eigen::VectorXd& bias) {
  const Eigen::Vector3d omega = J.bottomRows<3>() * dq;
  const Eigen::Vector3d arm = p - model.data.oMf[frame].translation();
  return bias.head<3>() + bias.tail<3>().cross(arm) + omega.cross(omega.cross(arm));
}

// Velocity of a point (world position p) fixed on a frame with Jacobian J.
Eigen::Vector3d point_velocity(const RobotModel& model, std::size_t frame, const Eigen::Vector3d& p,
                               const Eigen::VectorXd& dq, const Eigen::MatrixXd& J) {
  const Eigen::Vector3d arm = p - model.data.oMf[frame].translation();
  return J.topRows<3>() * dq + (J.bottomRows<3>() * dq).cross(arm);
}

// False for a pair of spheres or ellipsoids, whose nearest points move on continuously: no
// other features come in with another rate.
bool has_features(const RobotModel& model, std::size_t pair_index) {
  const rigid_body::GeometryModel* geometry = model.collision_model.get();
  if (!geometry || pair_index >= geometry->collision_pairs.size()) return true;
  const rigid_body::CollisionPair& pair = geometry->collision_pairs[pair_index];
  for (const std::size_t g : {pair.first, pair.second}) {
    if (g >= geometry->objects.size() || !geometry->objects[g].shape) return true;
    const rigid_body::NodeType kind = geometry->objects[g].shape->node_type();
    if (kind != rigid_body::NodeType::GEOM_SPHERE && kind != rigid_body::NodeType::GEOM_ELLIPSOID) return true;
  }
  return false;
}

// Whether a lifted pair is shown clear of its floor over the step and every joint's braking.
bool clear_over_braking(const LiftedPair& p) {
  return std::isfinite(p.travel) && p.distance - p.travel > p.floor + p.margin + kSlideRaise;
}

// Near pairs measured where the step ends coasting, or at q (+) a given step, and a pair's row
// where the step ends coasting, in w's storage (w.coast_ready and w.coast_jacobians false as a
// call's shaping starts).
struct CoastMeasures {
  RobotModel& model;
  VelocityCollisionLiftWorkspace& w;
  detail::CollisionRowScratch& scratch;
  const Eigen::VectorXd& q;
  const Eigen::VectorXd& dq;
  double dt;

  // Pair k's distance where the step ends coasting (no step given), or at q (+) step; NaN where
  // it cannot be measured.
  double distance(std::size_t k, const Eigen::VectorXd* step) {
    const rigid_body::GeometryModel* geometry = model.collision_model.get();
    const std::size_t pair_count = geometry ? geometry->collision_pairs.size() : 0;
    const rigid_body::GeometryData* source = model.collision_data.get();
    if (!geometry || !source || k >= pair_count) return std::numeric_limits<double>::quiet_NaN();
    try {
      KeptPlacement& at = step ? w.probed : w.coast;
      if (step) {
        at.place(model.model, *geometry, model.collision_geometry_revision, q, *step);
      } else if (!w.coast_ready) {
        w.shift.resize(model.nv());
        w.shift.noalias() = dt * dq;
        at.place(model.model, *geometry, model.collision_geometry_revision, q, w.shift);
        w.coast_ready = true;
      }
      rigid_body::GeometryData& placed = *at.geometry;
      if (k < source->distance_requests.size()) placed.distance_requests[k] = source->distance_requests[k];
      // The search starts from the row build's nearest features at q, not from this
      // workspace's last query: a mesh pair's witness points (and the row drawn from them)
      // are then the state's alone, as the rows of a solve with other tasks must be.
      if (k < source->distance_results.size())
        placed.distance_results[k].triangles = source->distance_results[k].triangles;
      return rigid_body::compute_distance(*geometry, placed, k).min_distance;
    } catch (const std::exception&) {
      return std::numeric_limits<double>::quiet_NaN();  // the witness drift stands
    }
  }

  // Pair k's row where the step ends coasting, from the witness points distance() found there,
  // as the row build draws it at q; false where there is none.
  bool row(std::size_t k, Eigen::RowVectorXd& row) {
    const rigid_body::GeometryModel* geometry = model.collision_model.get();
    const std::size_t pair_count = geometry ? geometry->collision_pairs.size() : 0;
    if (!geometry || k >= pair_count || !w.coast_ready || !w.coast.data || !w.coast.geometry) {
      return false;
    }
    try {
      const rigid_body::Model& m = model.model;
      rigid_body::Data& data = *w.coast.data;
      if (!w.coast_jacobians) {
        rigid_body::compute_joint_jacobians(m, data);
        w.coast_jacobians = true;
      }
      const rigid_body::DistanceResult& result = w.coast.geometry->distance_results[k];
      const Eigen::Vector3d diff = result.nearest_points[0] - result.nearest_points[1];
      const double length = diff.norm();
      if (!(length > 1e-9) || !std::isfinite(length)) return false;  // no normal of its own
      const Eigen::Vector3d normal = result.min_distance < 0.0 ? Eigen::Vector3d(-diff / length)
                                                                : Eigen::Vector3d(diff / length);
      const auto point_jacobian = [&](std::size_t frame, const Eigen::Vector3d& at, Eigen::MatrixXd& P) {
        const rigid_body::SE3& placed = rigid_body::frame_placement(m, data, frame);
        const Eigen::Vector3d local = placed.rotation().transpose() * (at - placed.translation());
        const RobotModel::FrameIndex id = scratch.resolved_frame(model, frame);
        w.coast_frame.resize(6, m.nv);
        rigid_body::frame_jacobian(m, data, id, rigid_body::ReferenceFrame::LOCAL_WORLD_ALIGNED,
                                   w.coast_frame);
        const Eigen::Vector3d arm = data.oMf[id].rotation() * local;
        P = w.coast_frame.topRows<3>() - rigid_body::skew(arm) * w.coast_frame.bottomRows<3>();
      };
      const rigid_body::CollisionPair& pair = geometry->collision_pairs[k];
      point_jacobian(geometry->objects[pair.first].parent_frame, result.nearest_points[0],
                     w.coast_point_a);
      point_jacobian(geometry->objects[pair.second].parent_frame, result.nearest_points[1],
                     w.coast_point_b);
      row.noalias() = normal.transpose() * (w.coast_point_a - w.coast_point_b);
      return true;
    } catch (const std::exception&) {
      return false;  // the rows as built stand
    }
  }
};

// A lifted pair's drift at its witness points (its distance acceleration at zero joint
// acceleration) and the points' speed along the surfaces (`slide`); both 0 where the frames
// give none, the drift also where it is not finite.
void witness_drift(const RobotModel& model, VelocityCollisionLiftWorkspace& w,
                   detail::CollisionRowScratch& row_scratch, const LiftedPair& p,
                   const Eigen::VectorXd& dq, Eigen::Index nv, double& drift, double& slide) {
  // The rows' normal: the rate is n . (v_a - v_b), n from b to a, turned over inside.
  const Eigen::Vector3d diff = p.point_a - p.point_b;
  drift = 0.0;
  slide = 0.0;
  if (diff.norm() > 1e-9 && dq.size() == nv && (dq.array() != 0.0).any()) {
    const Eigen::Vector3d n = (p.distance < 0.0 ? -diff : diff).normalized();
    try {
      const std::size_t ta = frame_terms(model, w, row_scratch, p.frame_a);
      const std::size_t tb = frame_terms(model, w, row_scratch, p.frame_b);
      const Eigen::MatrixXd& Ja = w.frame_jacobians[ta];
      const Eigen::MatrixXd& Jb = w.frame_jacobians[tb];
      const Eigen::Vector3d drift_a = point_drift(model, p.frame_a, p.point_a, dq, Ja, w.frame_biases[ta]);
      const Eigen::Vector3d velocity_a = point_velocity(model, p.frame_a, p.point_a, dq, Ja);
      const Eigen::Vector3d drift_b = point_drift(model, p.frame_b, p.point_b, dq, Jb, w.frame_biases[tb]);
      const Eigen::Vector3d velocity_b = point_velocity(model, p.frame_b, p.point_b, dq, Jb);
      drift = n.dot(drift_a - drift_b);
      const Eigen::Vector3d relative = velocity_a - velocity_b;
      slide = (relative - n * n.dot(relative)).norm();
    } catch (const std::exception&) {
      drift = 0.0;  // the rows were built on these frames; this is not the place to refuse
    }
  }
  if (!std::isfinite(drift)) drift = 0.0;
}

// What the shaping of every lifted row reads (see shape_lifted_rows): the call's inputs, the
// velocity and position limits the box keeps (for how long a joint can go on braking a pair),
// and the shaping it writes.
struct LiftedRowInputs {
  RobotModel& model;
  VelocityCollisionLiftWorkspace& w;
  detail::CollisionRowScratch& row_scratch;
  const LinearizedCollisionConstraint& rows;
  const Eigen::VectorXd& q;
  const Eigen::VectorXd& dq;
  double dt;
  const Eigen::VectorXd& limits;
  const detail::JointAccelerationInterval& box;
  CoastMeasures& coast;
  Eigen::Index nv;
  const Eigen::VectorXd& velocity_limits;
  const Eigen::VectorXd& position_lower;
  const Eigen::VectorXd& position_upper;
  bool velocity_bound;
  bool position_bound;
  Eigen::VectorXd& headroom;
  LiftedRowShaping& out;
};

// Row i of pair p shaped in turn: the box's reach on its row, the row measured again where the
// step ends coasting, the widest reach, the braking envelope's bound, the bounds written.
struct ShapedLiftedRow : LiftedRowInputs {
  const LiftedPair& p;
  Eigen::Index i;
  // The row the next rate is shaped on (the built row, or the coasted one below).
  Eigen::RowVectorXd& c;
  double drift = 0.0;
  double slide = 0.0;  // the witness points' speed along the surfaces
  double rate = 0.0;
  double a_min = 0.0, a_max = 0.0, reach = 0.0;
  double shortfall = 0.0;  // what the step's higher orders take from the next rate
  bool coasted_row = false;
  double mean_min = 0.0, mean_max = 0.0;  // the box's reach on a coasted row's mean rate
  double wide_min = 0.0, wide_max = 0.0;
  double below = 0.0, above = 0.0;  // just beyond the widest reach on either side

  ShapedLiftedRow(const LiftedRowInputs& inputs, const LiftedPair& pair, Eigen::Index row)
      : LiftedRowInputs(inputs), p(pair), i(row), c(inputs.w.shaped_row) {}

  // The row's drift and rate, and what the box reaches on it; false where that is not finite
  // (the row stays as built).
  bool measure_reach() {
    c = rows.C.row(i);
    witness_drift(model, w, row_scratch, p, dq, nv, drift, slide);
    out.drift[i] = drift;
    rate = c.dot(dq);
    a_min = drift;
    a_max = drift;
    reach = 0.0;
    for (Eigen::Index k = 0; k < nv; ++k) {
      const double x = c[k] * box.lower[k];
      const double y = c[k] * box.upper[k];
      a_min += std::min(x, y);
      a_max += std::max(x, y);
      reach += std::abs(c[k]) * limits[k];
    }
    return std::isfinite(a_min) && std::isfinite(a_max) && std::isfinite(reach) && reach > 0.0;
  }

  // The rows are linear in the step and drawn where it starts, but at speed the pair's row
  // turns over the step: the acceleration acts on the next rate through the row as it is
  // along the step (a dt^2 |dq| |ddq| term of the next rate, up to 0.3 m/s on the dual
  // arm at dt 0.05, which left the pair past its envelope), and the coasting step's own
  // end rate is the row there times dq. So the pair's row is drawn once more where the
  // step ends coasting, from its witness points there: the next rate is that row times
  // the next velocity, the mean rate the coasting secant plus half the acceleration's
  // share through that row (both exact while coasting, the state alone deciding them).
  // `coasted`: the pair's distance there; `secant`: the mean acceleration along that step.
  void draw_coasted_row(double coasted, double secant) {
    if (std::isfinite(secant) && coast.row(p.pair_index, w.coast_row) && w.coast_row.allFinite()) {
      const double coast_rate = w.coast_row.dot(dq);
      const double next_drift = (coast_rate - rate) / dt;
      double next_min = next_drift, next_max = next_drift, next_reach = 0.0;
      mean_min = secant;
      mean_max = secant;
      for (Eigen::Index k = 0; k < nv; ++k) {
        const double x = w.coast_row[k] * box.lower[k];
        const double y = w.coast_row[k] * box.upper[k];
        next_min += std::min(x, y);
        next_max += std::max(x, y);
        mean_min += std::min(x, y);
        mean_max += std::max(x, y);
        next_reach += std::abs(w.coast_row[k]) * limits[k];
      }
      if (std::isfinite(next_min) && std::isfinite(next_max) && std::isfinite(mean_min) &&
          std::isfinite(mean_max) && std::isfinite(next_drift) && next_reach > 0.0 &&
          std::isfinite(next_reach)) {
        coasted_row = true;
        c = w.coast_row;
        drift = next_drift;
        a_min = next_min;
        a_max = next_max;
        reach = next_reach;
        out.drift[i] = drift;
        out.coasted[static_cast<std::size_t>(i)] = 1;
        out.coast_rows.row(i) = c;
        out.coast_bias[i] = ((coasted - p.distance) / dt - 0.5 * coast_rate) / dt;
        out.coast_secant[i] = secant;
      }
    }
  }

  // Beyond that, the acceleration's own higher orders: the pair is measured once more
  // where the step ends braking it with every joint it moves, which the state alone
  // decides; the distance that falls short of the rows' prediction there, e ~ dt^3, is
  // asked back of the next rate as the rate it leaves out, 3 e / dt.
  void measure_shortfall(double coasted) {
    w.probe.resize(nv);
    double opened = 0.0;
    for (Eigen::Index k = 0; k < nv; ++k) {
      const double u = (c[k] < 0.0 ? -1.0 : (c[k] > 0.0 ? 1.0 : 0.0)) * kBrakingShare * limits[k];
      w.probe[k] = dt * dq[k] + 0.5 * dt * dt * u;
      opened += c[k] * u;
    }
    const double probed = coast.distance(p.pair_index, &w.probe);
    const double missed = coasted_row ? coasted + 0.5 * dt * dt * opened - probed
                                      : p.distance + dt * rate + 0.5 * dt * dt * (drift + opened) - probed;
    if (std::isfinite(missed) && missed > 0.0) shortfall = 3.0 * missed / dt;
  }

  void measure_coasting() {
    // The drift of the witness points misses how the pair's nearest features turn and slide (a
    // mesh pair's normal turns with its face, and the features change): a pair that may reach
    // its floor within its braking is measured once more where the step would end coasting,
    // and the distance's mean acceleration along that step stands for the drift when lower.
    if (p.distance > p.floor && std::isfinite(p.distance) && std::isfinite(p.floor)) {
      const double v = std::max(0.0, -rate) + dt * reach;
      if (p.distance - p.floor - p.margin < v * dt + v * v / (kBrakingShare * reach)) {
        const double coasted = coast.distance(p.pair_index, nullptr);
        const double secant = 2.0 * (coasted - p.distance - dt * rate) / (dt * dt);
        if (std::isfinite(secant) && secant < drift) {
          a_min += secant - drift;
          a_max += secant - drift;
          drift = secant;
          out.drift[i] = drift;
        }
        draw_coasted_row(coasted, secant);
        measure_shortfall(coasted);
      }
    }
  }

  void measure_widest_reach() {
    // Beyond the box's reach on either side (see the bounds below). The solve's rungs may widen
    // the box to the acceleration limits (its braking gives way there): a bound drawn beyond the
    // box's reach must lie beyond that reach too, or it keeps the braking the box gave up.
    wide_min = 0.0;
    wide_max = 0.0;
    for (Eigen::Index k = 0; k < nv; ++k) {
      const double x = c[k] * std::min(box.lower[k], -limits[k]);
      const double y = c[k] * std::max(box.upper[k], limits[k]);
      wide_min += std::min(x, y);
      wide_max += std::max(x, y);
    }
    const double widest_below = std::min(a_min, drift + wide_min);
    const double widest_above = std::max(a_max, drift + wide_max);
    below = widest_below - std::max(1.0, std::abs(widest_below));
    above = widest_above + std::max(1.0, std::abs(widest_above));
  }

  // Each joint's headroom, how much more it can speed up the way that opens the pair over the
  // whole braking, whatever this step leaves it at: its velocity limit, and the speed it may
  // have that near its position limit, less what this step may spend first.
  void measure_headroom() {
    for (Eigen::Index k = 0; k < nv; ++k) {
      const double s = c[k] < 0.0 ? -1.0 : 1.0;  // the joint's way that opens the pair
      double top = std::numeric_limits<double>::infinity();
      if (velocity_bound) top = velocity_limits[k];
      if (position_bound) {
        const double room = s > 0.0 ? position_upper[k] - q[k] : q[k] - position_lower[k];
        const double stop = detail::joint_limit_braking(velocity_bound ? velocity_limits[k] : 0.0, limits[k],
                                                        velocity_bound, dt);
        top = std::min(top, std::sqrt(2.0 * stop * std::max(room, 0.0)));
      }
      // This step may spend up to a step of acceleration of the joint's headroom first.
      headroom[k] = std::max(0.0, top - s * dq[k] - dt * limits[k]);
    }
  }

  // The pair's braking that the joints' headroom sustains over `duration`.
  double braking_over(double duration) const {
    double sustained = 0.0;
    for (Eigen::Index k = 0; k < nv; ++k) {
      const double weight = std::abs(c[k]);
      if (weight == 0.0) continue;
      sustained += weight * std::min(limits[k], headroom[k] / duration);
    }
    return std::max(kBrakingShare * sustained + std::min(drift, 0.0), 0.1 * kBrakingShare * reach);
  }

  // The braking over the braking's own duration from `height` above the aim (a few fixed-point
  // rounds from above; the duration grows as the braking falls).
  double braking_from(double height) const {
    double braking = std::max(kBrakingShare * reach + std::min(drift, 0.0), 0.1 * kBrakingShare * reach);
    for (int round = 0; round < 4; ++round) {
      const double duration = std::max({dt, std::sqrt(2.0 * height / braking), std::max(0.0, -rate) / braking});
      braking = std::min(braking, braking_over(duration));
      if (!(braking > 0.0)) break;
    }
    if (!(braking > 0.0) || !std::isfinite(braking)) braking = 0.1 * kBrakingShare * reach;
    return braking;
  }

  // The rows hold the nearest features. Those of smooth shapes move on as the surfaces slide
  // past each other: the aim is raised by what stops an approach at that speed, with the
  // pair's braking or by stopping every joint it moves, whichever is less. Other features
  // of a pair with corners may come in with a rate up to the jump more inward at any time,
  // and the envelope must stop that rate too: from an approach v, (v + jump)^2 <= 2 b h asks
  // (2 v jump + jump^2) / 2b more height than v^2 <= 2 b h (jump^2 / 2b alone left a panda
  // pair closing at 0.3 m/s 10 mm short of it); or what stopping every joint asks. `full`:
  // the braking the step aims with.
  double raised_aim(double aim, double full) const {
    if (std::isfinite(slide) && slide > 0.0) {
      double stop = dt;
      for (Eigen::Index k = 0; k < nv; ++k)
        if (c[k] != 0.0) stop = std::max(stop, (std::abs(dq[k]) + dt * limits[k]) / (kBrakingShare * limits[k]));
      double buffer = std::min({slide * slide / (2.0 * full), 0.5 * slide * stop, kSlideRaise});
      if (has_features(model, p.pair_index)) {
        const double jump = kFeatureJump * slide;
        const double in = std::max(0.0, -rate);
        buffer = std::min({(2.0 * in * jump + jump * jump) / (2.0 * full), 0.5 * (in + jump) * stop,
                           kWidestFeatureRaise});
      }
      aim = std::min(aim + buffer, p.distance);
    }
    return aim;
  }

  // The acceleration the envelope of `braking` (aimed with `full`) asks on the next rate, for
  // the pair `height` above its aim.
  double envelope_acceleration(double aim, double height, double braking, double full) const {
    detail::StateBoxRowInput row;
    row.value = p.distance;
    row.rate = rate;
    // Aimed the rows' own margin above the floor, as their bounds are: the rows are linear in
    // a distance whose witness points and normal turn over the step.
    row.lower = aim;
    row.has_lower = true;
    row.acceleration_lower = below;
    row.has_acceleration_lower = true;
    row.acceleration_upper = std::max(a_max, braking);
    row.has_acceleration_upper = true;
    row.lower_braking = full;
    row.upper_braking = full;
    row.braking_reserve = kBrakingReserve;
    const detail::ShapedStateBoxRow shaped = detail::shape_state_box_row(row, dt);
    // Past even that envelope: brake with what stops the pair at its aim, within the box
    // (asking the whole box of one pair leaves nothing to the others). A pair at its aim (the
    // raise may take all its height) stops its approach within the step: asking it the whole
    // box, at rest there too, left no answer while it stayed, and the easing that followed
    // let every other pair on at its speed.
    double envelope = shaped.lower_acceleration;
    if (shaped.status != 0) {
      const double need = height > 0.0 && rate < 0.0 ? rate * rate / (2.0 * height) : a_max;
      envelope = height > 0.0 ? std::min(std::max(need, full), a_max) : std::min(-rate / dt, a_max);
    }
    return envelope;
  }

  // The lower bound on the next rate: the rows' own, or the braking envelope's where the pair
  // needs one.
  double envelope_bound() {
    double next = rows.lower[i];
    // A pair that stays above its floor, and the aim's widest raise, while every joint brakes
    // after this step needs no envelope: the robot can always stop clear of it. (Its own
    // braking may be all but nil where the drift outweighs what the joints reach along its
    // normal, which would ask the whole box of a pair a hand's breadth away.)
    const bool clear = clear_over_braking(p);
    if (!clear && p.distance > p.floor && std::isfinite(p.distance) && std::isfinite(p.floor)) {
      // An inward drift takes from the braking (an outward one fades as the pair slows). A
      // joint brakes the pair only as long as it can keep speeding up the way that helps (see
      // measure_headroom), so the braking is drawn over the braking's own duration.
      double aim = std::min(p.floor + p.margin, p.distance);
      double height = p.distance - aim;
      measure_headroom();
      const double braking = braking_from(height);
      // The step aims at the envelope of that braking; a state a little past it (the braking
      // falls as the pair's Jacobian turns) is brought back with up to a third more.
      const double full = braking / (1.0 - kBrakingReserve);
      aim = raised_aim(aim, full);
      height = p.distance - aim;
      next = std::max(next, rate + dt * envelope_acceleration(aim, height, braking, full) + shortfall);
    }
    return next;
  }

  void write_bounds(double next) {
    // What the box gives with a share held back (an inward drift may leave it below zero).
    const double authority = a_max - (1.0 - kAuthorityShare) * std::abs(a_max);
    out.next_cap[i] = rate + dt * authority;
    out.mean_cap[i] = rate + 0.5 * dt * authority;
    // A coasted row's mean rate reaches as far as its own drift and row let it.
    double mean_below = below, mean_above = above;
    if (coasted_row) {
      out.mean_cap[i] = rate + 0.5 * dt * (mean_max - (1.0 - kAuthorityShare) * std::abs(mean_max));
      const double mean_widest_below = std::min(mean_min, out.coast_secant[i] + wide_min);
      const double mean_widest_above = std::max(mean_max, out.coast_secant[i] + wide_max);
      mean_below = mean_widest_below - std::max(1.0, std::abs(mean_widest_below));
      mean_above = mean_widest_above + std::max(1.0, std::abs(mean_widest_above));
    }
    out.next_lower[i] = std::min(next, out.next_cap[i]);
    // The mean rate is half way to the next one, so the envelope binds it through that row.
    out.mean_lower[i] = std::min(rows.lower[i], out.mean_cap[i]);
    // A bound beyond every rate the box reaches binds nothing; it is drawn in just beyond that
    // reach, so that a far pair's bound (the rows allow its whole distance in one step) does
    // not carry magnitudes of 1 / dt into the solve.
    out.next_lower[i] = std::max(out.next_lower[i], rate + dt * below);
    out.next_plain[i] = std::min(out.next_lower[i], std::max(std::min(rows.lower[i], out.next_cap[i]), rate + dt * below));
    out.mean_lower[i] = std::max(out.mean_lower[i], rate + 0.5 * dt * mean_below);
    out.next_upper[i] = std::max(std::min(rows.upper[i], rate + dt * above), out.next_lower[i]);
    out.mean_upper[i] = std::max(std::min(rows.upper[i], rate + 0.5 * dt * mean_above), out.mean_lower[i]);
  }
};

// The lifted rows' drifts and lower bounds. A pair above its floor may approach no faster at the
// end of the step than it can still brake before the floor (the state-box envelope of the native
// collision rows, braking with a share of what the joints' acceleration limits give outward); a
// lower bound is never more than the joint box reaches in one step, so that a pair at or below
// its floor, at rest or not, gets the recovery the rows ask for as fast as the joints give it
// instead of an infeasible step. Without acceleration limits or pair data the rows stay as built.
// Written into w.shaping; `box` is the solve's joint box at (q, dq) under `limits`;
// `coast` measures pairs where the step ends coasting or at q (+) a given step.
void shape_lifted_rows(RobotModel& model, VelocityCollisionLiftWorkspace& w,
                       detail::CollisionRowScratch& row_scratch, const std::vector<LiftedPair>& pairs,
                       const LinearizedCollisionConstraint& rows, const Eigen::VectorXd& q,
                       const Eigen::VectorXd& dq, double dt, const AccelerationSolveOptions& options,
                       const Eigen::VectorXd& limits,
                       const std::optional<detail::JointAccelerationInterval>& box,
                       CoastMeasures& coast) {
  const Eigen::Index r = rows.C.rows();
  const Eigen::Index nv = rows.C.cols();
  LiftedRowShaping& out = w.shaping;
  out.drift.setZero(r);
  out.next_lower = rows.lower;
  out.mean_lower = rows.lower;
  out.next_upper = rows.upper;
  out.mean_upper = rows.upper;
  out.next_cap.setConstant(r, std::numeric_limits<double>::infinity());
  out.mean_cap.setConstant(r, std::numeric_limits<double>::infinity());
  out.next_plain = rows.lower;
  out.coasted.assign(static_cast<std::size_t>(r), 0);
  out.coast_rows.resize(r, nv);
  out.coast_bias.setZero(r);
  out.coast_secant.setZero(r);
  if (pairs.size() != static_cast<std::size_t>(r)) return;
  if (limits.size() != nv) return;
  // The solve refuses a state whose box fails; its own message says why.
  if (!box) return;

  // Velocity and position limits the box keeps, for how long a joint can go on braking a pair.
  const bool same_size = model.nq() == nv;
  const Eigen::VectorXd& velocity_limits = model.velocity_limits();
  const Eigen::VectorXd& position_lower = model.lower_joint_limits();
  const Eigen::VectorXd& position_upper = model.upper_joint_limits();
  const bool velocity_bound = options.apply_velocity_limits && same_size && velocity_limits.size() == nv;
  const bool position_bound = options.apply_position_limits && same_size && position_lower.size() == nv &&
                              position_upper.size() == nv;
  Eigen::VectorXd& headroom = w.headroom;
  headroom.resize(nv);
  w.frame_terms = 0;
  const LiftedRowInputs inputs{model,           w,              row_scratch,    rows,
                               q,               dq,             dt,             limits,
                               *box,            coast,          nv,             velocity_limits,
                               position_lower,  position_upper, velocity_bound, position_bound,
                               headroom,        out};
  for (Eigen::Index i = 0; i < r; ++i) {
    ShapedLiftedRow row(inputs, pairs[static_cast<std::size_t>(i)], i);
    if (!row.measure_reach()) continue;
    row.measure_coasting();
    row.measure_widest_reach();
    row.write_bounds(row.envelope_bound());
  }
}

// Placements along the braking from a step's end at which the lifted pairs are measured.
constexpr int kStopSamples = 12;

// Whether the lifted pairs stay above their floors while every joint, from (q1, dq1), brakes with
// `share` of its acceleration limit until it stops; pairs that start at or below their floor, or
// that the look-ahead shows clear, are left out. A pair whose distance bound at a placement is
// above its floor is not measured there.
bool brakes_clear(const RobotModel& model, VelocityCollisionLiftWorkspace& w, const std::vector<LiftedPair>& pairs,
                       const Eigen::VectorXd& q1, const Eigen::VectorXd& dq1, const Eigen::VectorXd& limits,
                       double share) {
  const rigid_body::GeometryModel* geometry = model.collision_model.get();
  const rigid_body::GeometryData* source = model.collision_data.get();
  if (!geometry || !source || dq1.size() != model.nv() || limits.size() != model.nv()) return true;
  bool any = false;
  for (const LiftedPair& p : pairs) any = any || (p.distance > p.floor && !clear_over_braking(p));
  if (!any) return true;
  const rigid_body::Model& m = model.model;
  double horizon = 0.0;
  for (Eigen::Index k = 0; k < m.nv; ++k) horizon = std::max(horizon, std::abs(dq1[k]) / (share * limits[k]));
  w.stop_shift.resize(m.nv);
  for (int sample = 1; sample <= kStopSamples; ++sample) {
    const double t = horizon * sample / kStopSamples;
    for (Eigen::Index k = 0; k < m.nv; ++k) {
      const double b = share * limits[k];
      const double tau = std::min(t, std::abs(dq1[k]) / b);
      w.stop_shift[k] = (dq1[k] < 0.0 ? -1.0 : 1.0) * (std::abs(dq1[k]) * tau - 0.5 * b * tau * tau);
    }
    w.stop.place(m, *geometry, model.collision_geometry_revision, q1, w.stop_shift);
    rigid_body::GeometryData& placed = *w.stop.geometry;
    for (const LiftedPair& p : pairs) {
      if (!(p.distance > p.floor) || clear_over_braking(p) || p.pair_index >= geometry->collision_pairs.size()) continue;
      if (p.pair_index < source->distance_requests.size())
        placed.distance_requests[p.pair_index] = source->distance_requests[p.pair_index];
      // The thresholded bound searches from the pair's nearest features at the last placement.
      const double bound = rigid_body::compute_distance_lower_bound(*geometry, placed, p.pair_index, p.floor);
      if (std::isfinite(bound) && bound > p.floor) continue;
      if (!(rigid_body::compute_distance(*geometry, placed, p.pair_index).min_distance >= p.floor))
        return false;
    }
  }
  return true;
}

// A value of the kinematics solver's collision configuration raised for the row build of one
// call, and given back as the build ends.
template <typename T>
struct Widened {
  T* value;
  T kept;
  Widened(T* v, T at_least) : value(v), kept(v ? *v : T{}) {
    if (value) *value = std::max(*value, at_least);
  }
  ~Widened() {
    if (value) *value = kept;
  }
  Widened(const Widened&) = delete;
  Widened& operator=(const Widened&) = delete;
};

struct Scope {
  std::function<void()> leave;
  ~Scope() { leave(); }
};

// The lifted rows' pairs from the row build's debug records (one per row) and pair indices;
// none where they do not match the rows.
template <typename FloorOf>
void lifted_pairs(const rigid_body::GeometryModel* geometry,
                  const std::vector<KinematicsSolver::CollisionDebugInfo>& debug,
                  const std::vector<std::uint64_t>& indices, Eigen::Index rows, double margin,
                  const std::vector<double>& pair_travel, const FloorOf& floor_of,
                  std::vector<LiftedPair>& pairs) {
  if (!geometry || debug.size() != static_cast<std::size_t>(rows) || indices.size() != debug.size()) {
    return;
  }
  pairs.reserve(debug.size());
  for (std::size_t i = 0; i < debug.size(); ++i) {
    if (indices[i] >= geometry->collision_pairs.size()) {
      pairs.clear();
      break;
    }
    const rigid_body::CollisionPair& pair = geometry->collision_pairs[indices[i]];
    LiftedPair p;
    p.distance = debug[i].distance;
    p.floor = floor_of(indices[i], p.distance);
    p.margin = margin;
    p.point_a = debug[i].point_a_world;
    p.point_b = debug[i].point_b_world;
    p.frame_a = geometry->objects[pair.first].parent_frame;
    p.frame_b = geometry->objects[pair.second].parent_frame;
    p.pair_index = indices[i];
    if (indices[i] < pair_travel.size()) p.travel = pair_travel[indices[i]];
    pairs.push_back(p);
  }
}

// Why the lift refuses its inputs before any work (SUCCESS where it does not), `message` set.
SolverStatus lift_input_refusal(const KinematicsSolver& collision_solver, const RobotModel& model,
                                const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt,
                                const VelocityCollisionLiftOptions& lift_options,
                                const char*& message) {
  if (lift_options.validation_substeps < 1 ||
      lift_options.validation_substeps > kVelocityCollisionLiftMaxSubsteps) {
    message = "velocity collision lift validation_substeps must be in [1, 1024]";
    return SolverStatus::INVALID_INPUT;
  }
  if (collision_solver.robot().get() != &model) {
    message = "velocity collision lift requires a KinematicsSolver sharing the same RobotModel";
    return SolverStatus::INVALID_INPUT;
  }
  if (q.size() != model.nq() || dq.size() != model.nv()) {
    message = "q and dq must match robot nq/nv";
    return SolverStatus::SHAPE_MISMATCH;
  }
  if (!q.allFinite() || !dq.allFinite() || !std::isfinite(dt)) {
    message = "q, dq, and dt must be finite";
    return SolverStatus::NON_FINITE_INPUT;
  }
  if (dt <= 0.0) {
    message = "dt must be positive";
    return SolverStatus::INVALID_INPUT;
  }
  if (collision_solver.get_collision_min_distance() < 0.0) {
    message = "velocity collision lift requires a configured collision constraint";
    return SolverStatus::INVALID_INPUT;
  }
  return SolverStatus::SUCCESS;
}

// The lifted rows as one frozen next-velocity record: lower <= C (dq + dt ddq) + dt drift <=
// upper, the rows as the kinematics solver built them on the pair's rate at the end of the step.
// Rows for a velocity kept over dt, applied to the next velocity alone, leave the step's end up
// to dt^2 ddq / 2 short of what they allow, so the record also bounds the step's mean rate
// C (dq + dt ddq / 2) + dt drift / 2 (whose dt multiple is the displacement), written on the
// next velocity: (C / 2)(dq + dt ddq) + dt (C dq / 2dt + drift / 2).
FrozenNextVelocityConstraint lifted_rows_record(const LinearizedCollisionConstraint& rows,
                                                const LiftedRowShaping& shaping,
                                                const Eigen::VectorXd& dq, double dt) {
  const Eigen::Index r = rows.C.rows();
  FrozenNextVelocityConstraint block;
  block.source_id = "velocity_collision_lift";
  block.coefficient_matrix.resize(2 * r, rows.C.cols());
  block.coefficient_matrix.topRows(r) = rows.C;
  block.coefficient_matrix.bottomRows(r) = 0.5 * rows.C;
  block.affine_bias.resize(2 * r);
  block.affine_bias.head(r) = shaping.drift;
  block.affine_bias.tail(r).noalias() = rows.C * dq;
  block.affine_bias.tail(r) /= 2.0 * dt;
  block.affine_bias.tail(r) += 0.5 * shaping.drift;
  block.lower_bounds.resize(2 * r);
  block.lower_bounds << shaping.next_lower, shaping.mean_lower;
  block.upper_bounds.resize(2 * r);
  block.upper_bounds << shaping.next_upper, shaping.mean_upper;
  for (Eigen::Index i = 0; i < r && static_cast<std::size_t>(i) < shaping.coasted.size(); ++i) {
    if (!shaping.coasted[static_cast<std::size_t>(i)]) continue;
    block.coefficient_matrix.row(i) = shaping.coast_rows.row(i);
    block.coefficient_matrix.row(r + i) = 0.5 * shaping.coast_rows.row(i);
    block.affine_bias[i] = 0.0;
    block.affine_bias[r + i] = shaping.coast_bias[i];
  }
  return block;
}

// An accepted step must end where the near pairs can still be braked clear of their floors: at
// speed their inward drift (growing as the joints' speed squared) may outweigh all the joints
// give along their normals, which the envelopes do not see. Where every joint braking after a
// coasting step would take such a pair below its floor, the speeds of the joints that move it
// are capped at what they are less a quarter of a step of their limits. The state alone
// decides this, so that no task changes the rows a task above it is solved under. No rows where
// the pairs brake clear.
FrozenNextVelocityConstraint stopping_caps(const RobotModel& model, VelocityCollisionLiftWorkspace& w,
                                           const std::vector<LiftedPair>& pairs,
                                           const LinearizedCollisionConstraint& rows,
                                           const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                           double dt, const Eigen::VectorXd& limits) {
  FrozenNextVelocityConstraint caps;
  w.stop_coast.resize(model.nq());
  w.stop_shift.resize(model.nv());
  w.stop_shift.noalias() = dt * dq;
  rigid_body::integrate(model.model, q, w.stop_shift, w.stop_coast);
  if (brakes_clear(model, w, pairs, w.stop_coast, dq, limits, kBrakingShare)) return caps;
  caps.source_id = "velocity_collision_lift_stopping";
  std::vector<Eigen::Index> joints;
  for (Eigen::Index k = 0; k < model.nv(); ++k) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i].distance > pairs[i].floor && !clear_over_braking(pairs[i]) &&
          rows.C(static_cast<Eigen::Index>(i), k) != 0.0) {
        joints.push_back(k);
        break;
      }
    }
  }
  const Eigen::Index m = static_cast<Eigen::Index>(joints.size());
  caps.coefficient_matrix = Eigen::MatrixXd::Zero(m, model.nv());
  caps.affine_bias = Eigen::VectorXd::Zero(m);
  caps.lower_bounds.resize(m);
  caps.upper_bounds.resize(m);
  for (Eigen::Index j = 0; j < m; ++j) {
    const Eigen::Index k = joints[static_cast<std::size_t>(j)];
    caps.coefficient_matrix(j, k) = 1.0;
    caps.upper_bounds[j] = std::max(0.0, std::abs(dq[k]) - 0.25 * dt * limits[k]);
    caps.lower_bounds[j] = -caps.upper_bounds[j];
  }
  return caps;
}

// The step's n samples into w.sample_configurations, each q moved by t dq + t^2 ddq / 2 at
// t = k dt / n. 0 where all are placed, else the number of the sample that failed, with why.
int place_samples(const RobotModel& model, VelocityCollisionLiftWorkspace& w,
                  const Eigen::VectorXd& q, const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq,
                  double dt, int n, std::string& message) {
  std::vector<Eigen::VectorXd>& samples = w.sample_configurations;
  samples.resize(static_cast<std::size_t>(n));
  w.sample_step.resize(model.nv());
  for (int k = 1; k <= n; ++k) {
    const double t = (static_cast<double>(k) * dt) / static_cast<double>(n);
    w.sample_step = t * dq + (0.5 * t * t) * ddq;
    Eigen::VectorXd& sample = samples[static_cast<std::size_t>(k - 1)];
    sample.resize(model.nq());
    try {
      rigid_body::integrate(model.model, q, w.sample_step, sample);
    } catch (const std::exception& e) {
      message = std::string("velocity collision lift sample integration failed: ") + e.what();
      return k;
    }
    if (!sample.allFinite()) {
      message = "velocity collision lift generated a non-finite sample";
      return k;
    }
  }
  return 0;
}

// The lifted rows' easing for the lift's rungs of the call's ladder (give_way_ladder.hpp), on
// the records of the lifted row family: the stopping caps (where set), then the lifted rows.
struct LiftEasing final : detail::LiftedRowEasing {
  detail::LiftedRowFamily& lifted;
  const std::optional<LinearizedCollisionConstraint>& linearized;
  const LiftedRowShaping& shaping;
  const std::vector<LiftedPair>& pairs;
  const std::vector<std::uint64_t>& row_pair_indices;
  const Eigen::VectorXd& dq;
  double dt;
  int n;  // samples of the step

  LiftEasing(detail::LiftedRowFamily& lifted_rows,
             const std::optional<LinearizedCollisionConstraint>& rows, const LiftedRowShaping& shaped,
             const std::vector<LiftedPair>& lifted_pairs, const std::vector<std::uint64_t>& indices,
             std::uint64_t pairs_with_rows, const Eigen::VectorXd& velocity, double step, int samples)
      : lifted(lifted_rows),
        linearized(rows),
        shaping(shaped),
        pairs(lifted_pairs),
        row_pair_indices(indices),
        dq(velocity),
        dt(step),
        n(samples) {
    row_pairs = pairs_with_rows;
  }

  // Each braking envelope is within what the joint box reaches for its pair alone, but pairs
  // past their envelopes may ask for braking the box cannot give them together: the step is
  // solved once more with those envelopes eased step by step (the mean-rate rows still hold
  // every pair above its floor through the step, as the samples then show), so that the
  // controller brakes as far as the rows allow instead of getting no answer. The pair nearest
  // its floor keeps its envelope while the others ease first: easing every row at once gave
  // up the one pair that needed it for the sake of a far pair's demand. The others still brake
  // with the least that stops them where the rows hold them (what asks more than the joints
  // give is mostly their aims' raises for features that may come in): let on at their speed
  // while the nearest pair held the box, finger tips closing at their joints' velocity limits
  // came to where no braking stopped them. Then the nearest pair brakes with that least, the
  // others no faster than now: let on at its speed, the nearest came to where no braking stops
  // it and the next solve had no answer. False where no stage eases a row.
  bool ease_envelopes() override {
    FrozenNextVelocityConstraint& block = lifted.lifted_rows();
    const Eigen::Index r = static_cast<Eigen::Index>(row_pairs);
    if (block.lower_bounds.size() == 2 * r &&
        shaping.next_plain.size() == r && shaping.drift.size() == r && linearized && linearized->C.rows() == r) {
      const bool paired = pairs.size() == static_cast<std::size_t>(r);
      Eigen::Index nearest = -1;
      if (paired) {
        for (Eigen::Index i = 0; i < r; ++i) {
          const LiftedPair& p = pairs[static_cast<std::size_t>(i)];
          const LiftedPair* best = nearest < 0 ? nullptr : &pairs[static_cast<std::size_t>(nearest)];
          if (!best || p.distance - p.floor < best->distance - best->floor) nearest = i;
        }
      }
      // The next rate of the least braking that stops row i's approach where the rows hold it,
      // v^2 / 2h with h its height above the rows' margin over the floor (where their mean rate
      // holds it), or within that margin above the floor; `otherwise` where it approaches not
      // or is not above its floor.
      const auto stopping = [&](Eigen::Index i, double rate, double otherwise) {
        if (!paired) return otherwise;
        const LiftedPair& p = pairs[static_cast<std::size_t>(i)];
        const double above = p.distance - p.floor;
        const double height = above > p.margin ? above - p.margin : above;
        return rate < 0.0 && height > 0.0 ? rate + dt * rate * rate / (2.0 * height) : otherwise;
      };
      bool eased = false;
      while (!eased && release_stage < kEnvelopeReleaseStages) {
        ++release_stage;
        for (Eigen::Index i = 0; i < r; ++i) {
          if (release_stage == 1 && i == nearest) continue;
          const double kept = block.lower_bounds[i];
          const double rate = linearized->C.row(i).dot(dq);
          // The others braked with the least that stops them, then no faster an approach than
          // now (the nearest pair braked with that least); then no joint acceleration toward
          // the floor (the drift alone, which zero acceleration meets); then the rows' own
          // bound.
          double eased_to = release_stage == 1   ? stopping(i, rate, rate)
                            : release_stage <= 3 ? rate
                            : release_stage == 4 ? rate + dt * std::min(shaping.drift[i], 0.0)
                                                 : -std::numeric_limits<double>::infinity();
          if (release_stage == 2 && i == nearest) eased_to = stopping(i, rate, kept);
          block.lower_bounds[i] = std::max(shaping.next_plain[i], std::min(kept, eased_to));
          eased = eased || block.lower_bounds[i] < kept;
        }
      }
      if (eased) return true;
    }
    release_stage = kEnvelopeReleaseStages;
    return false;
  }

  // A lifted pair that a sample found below its floor fell short of what its rows predicted
  // there (a mesh pair's nearest features change within the step): its rows ask for that
  // shortfall's rate again, twice over, within what the joints reach. False when the pair has no
  // lifted row. `workspace` is the validation's, which still holds the failing distance.
  bool raise_failing_rows(const CollisionSampleValidationResult& v, const Eigen::VectorXd& ddq,
                          const rigid_body::GeometryData* workspace) override {
    const std::vector<std::uint64_t>& indices = row_pair_indices;
    if (!linearized || row_pairs == 0 || pairs.size() != indices.size() ||
        shaping.next_cap.size() != static_cast<Eigen::Index>(pairs.size()) || workspace == nullptr ||
        v.failing_collision_pair >= workspace->distance_results.size() || v.failing_sample == 0 ||
        v.failing_sample > static_cast<std::uint64_t>(n)) {
      return false;
    }
    const auto row = std::find(indices.begin(), indices.end(), v.failing_collision_pair);
    if (row == indices.end()) return false;
    const Eigen::Index i = row - indices.begin();
    const Eigen::Index r = static_cast<Eigen::Index>(pairs.size());
    FrozenNextVelocityConstraint& block = lifted.lifted_rows();
    if (block.lower_bounds.size() != 2 * r) return false;
    // The failing check measured the pair exactly; the workspace still holds that distance.
    const double measured = workspace->distance_results[v.failing_collision_pair].min_distance;
    const LiftedPair& p = pairs[static_cast<std::size_t>(i)];
    const double t = (static_cast<double>(v.failing_sample) * dt) / static_cast<double>(n);
    const bool coasted =
        static_cast<std::size_t>(i) < shaping.coasted.size() && shaping.coasted[static_cast<std::size_t>(i)];
    const double predicted =
        p.distance + t * linearized->C.row(i).dot(dq) +
        0.5 * t * t *
            (coasted ? shaping.coast_rows.row(i).dot(ddq) + shaping.coast_secant[i]
                     : linearized->C.row(i).dot(ddq) + shaping.drift[i]);
    const double below = std::max(0.0, p.floor + p.margin - measured);
    const double shortfall = (std::max(0.0, predicted - measured) + below) / t;
    if (!std::isfinite(shortfall) || shortfall <= 0.0) return false;
    block.lower_bounds[i] = std::min(block.lower_bounds[i] + 2.0 * shortfall,
                                     std::max(block.lower_bounds[i], shaping.next_cap[i]));
    block.lower_bounds[r + i] = std::min(block.lower_bounds[r + i] + 2.0 * shortfall,
                                         std::max(block.lower_bounds[r + i], shaping.mean_cap[i]));
    block.upper_bounds[i] = std::max(block.upper_bounds[i], block.lower_bounds[i]);
    block.upper_bounds[r + i] = std::max(block.upper_bounds[r + i], block.lower_bounds[r + i]);
    raised = true;
    return true;
  }
};

// One call of the lift: its clock; its backend runs, its solves' among them; the lifted rows, in
// force for its solves alone; and its own result fields as far as they are set, which every
// failure carries.
struct LiftCall {
  Clock::time_point t0;
  detail::BackendRunLog& runs;
  detail::LiftedRowFamily& lifted;
  detail::GiveWayLadder& ladder;
  AccelerationSolverResult lift;

  LiftCall(Clock::time_point start, AccelerationTaskLevels& levels)
      : t0(start), runs(levels.backend_runs), lifted(levels.kept_families.lifted), ladder(levels.give_way) {
    runs.start(t0, detail::kLiftBackendSolveBudget);
    runs.nested = true;
  }
  ~LiftCall() {
    ladder.end_lift();
    // Neither the call's rows nor its caps hold for a later call (a cap left set made a call
    // that built no rows solve once more to drop it).
    lifted.in_force = false;
    lifted.capped = false;
    runs.nested = false;
  }
  LiftCall(const LiftCall&) = delete;
  LiftCall& operator=(const LiftCall&) = delete;

  static double ms(Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           1e6;
  }
  // A solve's result passed on has the timings of every backend run of the call.
  AccelerationSolverResult stamp(AccelerationSolverResult r, bool solved = false) const {
    const Clock::time_point now = Clock::now();
    r.computation_time_ms = ms(now - t0);
    if (solved && runs.runs > 0) {
      r.preprocessing_time_ms = ms(runs.first_call - t0);
      r.postprocessing_time_ms = ms(now - runs.first_call - runs.inside);
    }
    if (detail::backend_run_observer) detail::backend_run_observer(runs, r);
    return r;
  }
  AccelerationSolverResult fail(SolverStatus status, const std::string& message) const {
    return stamp(detail::make_failed_acceleration_result(status, message, lift));
  }
  // A solve's result with the lift's counts of the row build.
  void carry_lift_counts(AccelerationSolverResult& r) const {
    r.velocity_collision_lift_applied = true;
    r.collision_lift_pairs_considered = lift.collision_lift_pairs_considered;
    r.collision_lift_row_pairs = lift.collision_lift_row_pairs;
    r.collision_lift_row_exact_queries = lift.collision_lift_row_exact_queries;
  }
};

// The lifted rows of a call that built rows, in force for its solves: the joint box (and the
// effort preparation it reads) as the solve prepares them, in the solve's own storage (the solve
// takes them as they are instead of preparing them again), the rows shaped on that box into
// w.shaping, and before them the stopping caps where the pairs do not brake clear.
void lift_rows(RobotModel& model, VelocityCollisionLiftWorkspace& w,
               detail::CollisionRowScratch& row_scratch, detail::KeptRowFamilies& kept,
               const std::vector<LiftedPair>& pairs, const LinearizedCollisionConstraint& rows,
               const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt,
               const AccelerationSolveOptions& options, const Eigen::VectorXd& limits) {
  w.coast_ready = false;
  w.coast_jacobians = false;
  CoastMeasures coast{model, w, row_scratch, q, dq, dt};
  detail::prepare_state_box(kept, model, q, dq, limits, options, dt, true);
  shape_lifted_rows(model, w, row_scratch, pairs, rows, q, dq, dt, options, limits,
                    kept.state_interval(), coast);
  kept.state_prepared_for_next_solve = true;
  kept.lifted.start(lifted_rows_record(rows, w.shaping, dq, dt));
  if (!pairs.empty()) {
    FrozenNextVelocityConstraint caps = stopping_caps(model, w, pairs, rows, q, dq, dt, limits);
    if (caps.coefficient_matrix.rows() > 0) kept.lifted.cap(std::move(caps));
  }
}

// The call's solves, `solve` solving the step as the rows stand, until one is accepted and its
// samples validated, or the call refuses: each outcome's reason takes the ladder's rung for one
// more solve within the call's budget. A raise reads the distance the failing check left in the
// validation's workspace.
template <typename Solve>
AccelerationSolverResult solve_and_validate(
    const Solve& solve, LiftCall& call, detail::GiveWayLadder& ladder, int n, const RobotModel& model,
    VelocityCollisionLiftWorkspace& w, KinematicsSolver& collision_solver,
    const std::unique_ptr<rigid_body::GeometryData>& validation_workspace, const Eigen::VectorXd& q,
    const Eigen::VectorXd& dq, double dt) {
  AccelerationSolverResult& lift = call.lift;
  for (;;) {
    AccelerationSolverResult solved = solve();
    if (ladder.climb(ladder.reason_after_solve(solved))) continue;
    if (solved.status != SolverStatus::SUCCESS) {
      call.carry_lift_counts(solved);
      solved.collision_endpoint_validated = false;
      solved.collision_step_certified = false;
      clear_validation_counts(solved);
      return call.stamp(std::move(solved), true);
    }

    const Eigen::VectorXd& ddq = solved.joint_accelerations;
    std::string sample_failure;
    const int failed_sample = place_samples(model, w, q, dq, ddq, dt, n, sample_failure);
    if (failed_sample > 0) {
      clear_validation_counts(lift);
      lift.collision_validation_samples = static_cast<std::uint64_t>(failed_sample);
      return call.fail(SolverStatus::NUMERICAL_ERROR, sample_failure);
    }
    const CollisionSampleValidationResult validation =
        collision_solver.validate_collision_samples(q, w.sample_configurations);
    copy_validation_counts(lift, validation);
    if (validation.status == SolverStatus::SUCCESS && validation.valid) {
      call.carry_lift_counts(solved);
      copy_validation_counts(solved, validation);
      solved.collision_endpoint_validated = true;
      solved.collision_step_certified = false;
      return call.stamp(std::move(solved), true);
    }
    if (ladder.climb(ladder.reason_after_samples(validation, ddq, validation_workspace.get()))) {
      continue;
    }
    lift.collision_endpoint_validated = false;
    // A refusal is never reported as a success, whatever the validation's status says.
    const SolverStatus status = validation.status != SolverStatus::SUCCESS
                                    ? validation.status
                                    : SolverStatus::NUMERICAL_ERROR;
    return call.fail(status, validation.message.empty() ? "collision sample validation failed"
                                                        : validation.message);
  }
}


// The lift's refusal of its inputs, or of the solve's acceleration limits (before the row build
// is paid for), or its failure to place the robot at (q, dq); none where the call goes on, the
// limits then in `limits`.
std::optional<AccelerationSolverResult> refuse_lift_inputs(
    LiftCall& call, const KinematicsSolver& collision_solver, RobotModel& model,
    const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt, const AccelerationSolveOptions& options,
    const VelocityCollisionLiftOptions& lift_options, Eigen::VectorXd& limits) {
  AccelerationSolverResult& lift = call.lift;
  const char* refusal = nullptr;
  const SolverStatus refused =
      lift_input_refusal(collision_solver, model, q, dq, dt, lift_options, refusal);
  if (refused != SolverStatus::SUCCESS) return call.fail(refused, refusal);
  lift.velocity_collision_lift_applied = true;
  limits = acceleration_limits_of(model, options);
  if (limits.size() != model.nv()) {
    // The solve's own refusal, before the row build is paid for.
    return call.fail(SolverStatus::INVALID_INPUT,
                     options.acceleration_limits_override || model.has_custom_acceleration_limits()
                         ? "acceleration limits must have size nv and be finite and positive"
                         : "AccelerationSolver requires explicit acceleration limits; pass an override or "
                           "call RobotModel::set_acceleration_limits()");
  }

  try {
    model.update_kinematics(q, dq);
  } catch (const std::exception& e) {
    return call.fail(SolverStatus::NUMERICAL_ERROR,
                     std::string("velocity collision lift kinematics update failed: ") + e.what());
  }
  return std::nullopt;
}

// The highest floor of any pair: the collision constraint's distance or a pair's own, set or
// pending.
template <typename Overrides>
double highest_floor_of(double min_distance, const Overrides& overrides, const Overrides& pending) {
  double highest_floor = min_distance;
  for (const auto& entry : overrides) highest_floor = std::max(highest_floor, entry.second);
  for (const auto& entry : pending) highest_floor = std::max(highest_floor, entry.second);
  return highest_floor;
}

int rows_needed(const std::vector<bool>& needs_row) {
  int needed = 0;
  for (std::size_t i = 0; i < needs_row.size(); ++i) needed += needs_row[i] ? 1 : 0;
  return needed;
}

// Pairs shown clear over the braking are left out of the build: the caller's activity kept in
// w.active_pairs, which the build's end swaps back.
void leave_out_clear_pairs(VelocityCollisionLiftWorkspace& w, rigid_body::GeometryData* geometry_data,
                           std::size_t pair_count) {
  if (geometry_data) {
    std::swap(w.active_pairs, geometry_data->active_collision_pairs);
    geometry_data->active_collision_pairs.resize(pair_count);
    for (std::size_t i = 0; i < pair_count; ++i)
      geometry_data->active_collision_pairs[i] =
          (w.active_pairs.empty() || (i < w.active_pairs.size() && w.active_pairs[i])) &&
          (i >= w.needs_row.size() || w.needs_row[i]);
  }
}

// The kinematics solver's rows for the step, or the call's failure where the build throws.
std::optional<AccelerationSolverResult> linearize_lift_rows(KinematicsSolver& collision_solver, double dt,
                                                            const LiftCall& call,
                                                            std::optional<LinearizedCollisionConstraint>& linearized) {
  try {
    linearized = collision_solver.linearize_collision_velocity_constraint(dt);
  } catch (const std::invalid_argument& e) {
    return call.fail(SolverStatus::INVALID_INPUT,
                     std::string("velocity collision lift row construction failed: ") + e.what());
  } catch (const std::exception& e) {
    return call.fail(SolverStatus::NUMERICAL_ERROR,
                     std::string("velocity collision lift row construction failed: ") + e.what());
  }
  return std::nullopt;
}

// The call's solves on the rows it built (none where `linearized` is empty): the lifted rows and
// their caps in force, the ladder given their easing, each answer's samples validated.
template <typename Solve>
AccelerationSolverResult solve_lifted_step(const Solve& solve, LiftCall& call, RobotModel& model,
                                           VelocityCollisionLiftWorkspace& w, KinematicsSolver& collision_solver,
                                           detail::KeptRowFamilies& kept,
                                           const std::optional<LinearizedCollisionConstraint>& linearized,
                                           const std::vector<LiftedPair>& pairs,
                                           const std::vector<std::uint64_t>& row_pair_indices,
                                           const Eigen::VectorXd& q, const Eigen::VectorXd& dq, double dt,
                                           const AccelerationSolveOptions& options, const Eigen::VectorXd& limits,
                                           const VelocityCollisionLiftOptions& lift_options,
                                           detail::CollisionRowScratch& row_scratch,
                                           const std::unique_ptr<rigid_body::GeometryData>& validation_workspace) {
  AccelerationSolverResult& lift = call.lift;
  if (linearized) {
    lift_rows(model, w, row_scratch, kept, pairs, *linearized, q, dq, dt, options, limits);
    lift.collision_lift_row_pairs = static_cast<std::uint64_t>(linearized->C.rows());
  }
  // Shaped above wherever there are rows; read only then.
  LiftEasing easing(call.lifted, linearized, w.shaping, pairs, row_pair_indices,
                    lift.collision_lift_row_pairs, dq, dt, lift_options.validation_substeps);
  call.ladder.start_lift(easing);
  return solve_and_validate(solve, call, call.ladder, easing.n, model, w, collision_solver,
                            validation_workspace, q, dq, dt);
}

}  // namespace

struct AccelerationSolver::LiftRowBuild {
  // The candidate distance the braking look-ahead asks of the row build, at most
  // kMaximumLookAhead (see braking_look_ahead).
  static double look_ahead(KinematicsSolver& collision_solver, VelocityCollisionLiftWorkspace& w,
                           const RobotModel& model, const Eigen::VectorXd& dq,
                           const Eigen::VectorXd& limits, double dt) {
    const double min_distance = collision_solver.get_collision_min_distance();
    const double highest_floor =
        highest_floor_of(min_distance, collision_solver.collision_pair_min_distance_overrides,
                         collision_solver.pending_collision_pair_min_distance_overrides);
    if (!collision_solver.collision_row_scratch)
      collision_solver.collision_row_scratch = std::make_shared<detail::CollisionRowScratch>();
    detail::CollisionRowScratch& row_scratch = *collision_solver.collision_row_scratch;
    return std::min(braking_look_ahead(w, model, collision_solver.sphere_broadphase,
                                       collision_solver.collision_pair_allowed_mask,
                                       ScanMeasurements{collision_solver.collision_pair_cached,
                                                        collision_solver.collision_pair_cached_distance,
                                                        collision_solver.collision_pair_cached_frame_distance,
                                                        collision_solver.collision_pair_cached_relative_rotation},
                                       min_distance, highest_floor + kSlideRaise, dq, limits, dt, row_scratch),
                    kMaximumLookAhead);
  }

  // The lift's own row selection (hysteresis, candidates, the last rows and scan) in place of
  // the caller's for the build, and the caller's back afterwards, so that the caller's own
  // velocity solves go on as if this call had not been made.
  static void swap_selection(KinematicsSolver& k, LiftSelectionState& state) {
    std::swap(k.collision_row_pair_indices, state.row_pairs);
    std::swap(k.collision_candidate_pair_indices, state.candidates);
    std::swap(k.collision_floor_keep_pairs, state.floor_keep_pairs);
    std::swap(k.collision_capped_pairs, state.capped_pairs);
    std::swap(k.collision_stuck_counts, state.stuck_counts);
    std::swap(k.collision_stuck_last_distance, state.stuck_last_distance);
    std::swap(k.collision_pair_cache_valid, state.cache_valid);
    std::swap(k.collision_pair_cache_steps_since_full_scan, state.steps_since_full_scan);
    std::swap(k.collision_pairs_considered, state.pairs_considered);
    std::swap(k.collision_exact_distance_queries, state.exact_queries);
    std::swap(k.collision_bound_culled_pairs, state.bound_culled);
    std::swap(k.collision_sphere_culled_pairs, state.sphere_culled);
    std::swap(k.collision_budget_exhausted, state.budget_exhausted);
    std::swap(k.last_collision_min_distance, state.min_distance);
    std::swap(k.last_collision_min_floor_margin, state.min_floor_margin);
    std::swap(k.last_collision_scan_was_full, state.scan_was_full);
    std::swap(k.last_collision_rows, state.rows);
    std::swap(k.last_collision_rows_dt, state.rows_dt);
    std::swap(k.last_collision_rows_configuration, state.rows_configuration);
    std::swap(k.last_collision_rows_revision, state.rows_revision);
    std::swap(k.last_collision_scan_configuration, state.scan_configuration);
    std::swap(k.last_collision_debug, state.debug);
    std::swap(k.last_collision_debug_list, state.debug_list);
    std::swap(k.collision_rows_locked_indices, state.locked);
  }

  // The build's counts into the call, and where it built rows, the lifted pairs they are on;
  // the call's failure where the rows are invalid.
  static std::optional<AccelerationSolverResult> take_rows(
      KinematicsSolver& collision_solver, LiftCall& call, const RobotModel& model,
      const rigid_body::GeometryModel* geometry, const VelocityCollisionLiftWorkspace& w,
      const std::optional<LinearizedCollisionConstraint>& linearized, std::vector<LiftedPair>& pairs,
      std::vector<std::uint64_t>& row_pair_indices) {
    AccelerationSolverResult& lift = call.lift;
    lift.collision_lift_pairs_considered = collision_solver.collision_pairs_considered;
    lift.collision_lift_row_exact_queries = collision_solver.collision_exact_distance_queries;
    if (linearized) {
      if (!valid_rows(*linearized, model.nv())) {
        return call.fail(SolverStatus::NUMERICAL_ERROR,
                         "velocity collision lift row construction returned invalid rows");
      }
      row_pair_indices = collision_solver.collision_row_pair_indices;
      // Each pair's floor as the row build resolved it (the same distance resolves the same
      // floor).
      const auto floor_of = [&collision_solver](std::uint64_t pair, double distance) {
        return collision_solver.resolve_collision_recovery_distances(pair, distance).second;
      };
      lifted_pairs(geometry, collision_solver.last_collision_debug_list, row_pair_indices,
                   linearized->C.rows(),
                   collision_solver.collision_config ? collision_solver.collision_config->bound_margin : 0.0,
                   w.pair_travel, floor_of, pairs);
    }
    return std::nullopt;
  }

  // The kinematics solver's rows for the step, with the lifted pairs they are on; the call's
  // failure where the build fails. The row build looks at pairs within its candidate distance
  // and, when gated, gives rows to pairs within its activation margin, up to its row budget;
  // this call widens all three so that every pair the braking look-ahead cannot show clear gets
  // its row before it is past its envelope, and the build sees only those pairs.
  static std::optional<AccelerationSolverResult> build(
      KinematicsSolver& collision_solver, LiftCall& call, RobotModel& model, VelocityCollisionLiftWorkspace& w,
      const rigid_body::GeometryModel* geometry, std::size_t pair_count, const Eigen::VectorXd& dq,
      const Eigen::VectorXd& limits, double dt,
      std::optional<LinearizedCollisionConstraint>& linearized, std::vector<LiftedPair>& pairs,
      std::vector<std::uint64_t>& row_pair_indices) {
    const double look_ahead = LiftRowBuild::look_ahead(collision_solver, w, model, dq, limits, dt);
    detail::CollisionRowScratch& row_scratch = *collision_solver.collision_row_scratch;
    const Widened<double> candidates(&collision_solver.collision_pair_cache_candidate_distance_margin, look_ahead);
    const Widened<double> activation(
        collision_solver.collision_config ? &collision_solver.collision_config->activation_margin : nullptr,
        look_ahead);
    const Widened<int> budget(
        collision_solver.collision_config ? &collision_solver.collision_config->max_constraints : nullptr,
        rows_needed(w.needs_row));

    swap_selection(collision_solver, w.lift);
    // The last rows are never reused, nor the scan skipped: both were made for another motion's
    // look-ahead (a NaN configuration matches none).
    collision_solver.last_collision_rows_configuration.setConstant(model.nq(),
                                                                   std::numeric_limits<double>::quiet_NaN());
    rigid_body::GeometryData* geometry_data = model.collision_data.get();
    leave_out_clear_pairs(w, geometry_data, pair_count);
    const Scope scope{[&]() {
      // Bounds the build's scan did not take are for no later scan.
      row_scratch.stamp_taken = false;
      ++row_scratch.stamp;
      if (geometry_data) std::swap(w.active_pairs, geometry_data->active_collision_pairs);
      swap_selection(collision_solver, w.lift);
      w.owner_revision = collision_solver.collision_configuration_revision;
    }};

    // The build's frame Jacobians serve the row shaping below only when made for this state.
    row_scratch.jacobian_count = 0;
    if (std::optional<AccelerationSolverResult> failed =
            linearize_lift_rows(collision_solver, dt, call, linearized)) {
      return failed;
    }
    return take_rows(collision_solver, call, model, geometry, w, linearized, pairs, row_pair_indices);
  }
};

AccelerationSolverResult AccelerationSolver::solve_with_velocity_collision(
    KinematicsSolver& collision_solver, const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
    double dt, const AccelerationSolveOptions& options,
    const VelocityCollisionLiftOptions& lift_options) {
  LiftCall call(Clock::now(), *task_levels);
  Eigen::VectorXd limits;
  if (std::optional<AccelerationSolverResult> refused = refuse_lift_inputs(
          call, collision_solver, *model, q, dq, dt, options, lift_options, limits)) {
    return std::move(*refused);
  }
  if (!lift_workspace) lift_workspace = std::make_shared<VelocityCollisionLiftWorkspace>();
  VelocityCollisionLiftWorkspace& w = *lift_workspace;
  const rigid_body::GeometryModel* geometry = model->collision_model.get();
  const std::size_t pair_count = geometry ? geometry->collision_pairs.size() : 0;
  w.scope_to(collision_solver, collision_solver.collision_configuration_revision, pair_count);

  std::optional<LinearizedCollisionConstraint> linearized;
  std::vector<LiftedPair> pairs;
  std::vector<std::uint64_t> row_pair_indices;  // the geometry pair of each lifted row
  if (std::optional<AccelerationSolverResult> failed =
          LiftRowBuild::build(collision_solver, call, *model, w, geometry, pair_count, dq, limits, dt,
                              linearized, pairs, row_pair_indices)) {
    return std::move(*failed);
  }
  return solve_lifted_step([&]() { return solve(q, dq, dt, options); }, call, *model, w, collision_solver,
                           task_levels->kept_families, linearized, pairs, row_pair_indices, q, dq, dt, options,
                           limits, lift_options, *collision_solver.collision_row_scratch,
                           collision_solver.collision_validation_geometry_data);
}

}  // namespace soravel
