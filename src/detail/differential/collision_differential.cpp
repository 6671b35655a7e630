// This folder owns the first-order differentials of the task and constraint quantities: frame,
// pose and SO(3) log rates, CoM and tool-point differentials, ECTS differentials, the sphere pair
// distance differential and the task acceleration adapter. It calls only the public headers and
// the rigid-body layer, never the constraint families, the collision constraint or the solvers.
//
// Sphere-sphere distance differentials in a private rigid-body and geometry workspace.
#include "detail/differential/collision_differential.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "soravel/rigid_body/jacobians.hpp"
#include "soravel/rigid_body/kinematics.hpp"
#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

// Computes signed distance, rate, Jacobian and drift for sphere pairs at a given (q, v), without
// writing to the robot's own kinematic data. The evaluate functions run in a fixed order: validate
// the scratch against the robot, update its workspace, then differentiate pairs from the
// placements, velocities and Jacobians left there. A scratch is therefore tied to one robot
// object, and its contents describe the last state it was updated with. Failures travel back as a
// status and message, and a list stops at its first failing pair. The active-pair mask is copied
// from the robot on each update, so mask changes take effect at the next evaluation.
constexpr int kInvalid = static_cast<int>(SolverStatus::INVALID_INPUT);
constexpr int kNumerical = static_cast<int>(SolverStatus::NUMERICAL_ERROR);
constexpr int kNonFinite = static_cast<int>(SolverStatus::NON_FINITE_INPUT);

constexpr const char* kNeedsGeometry = "collision differential requires collision geometry";

// The differential stays disengaged, which keeps the rule that it is present exactly on status 0.
BoundedCollisionPairDifferentialResult pair_failure(int status, std::string message) {
  BoundedCollisionPairDifferentialResult out;
  out.status = status;
  out.message = std::move(message);
  return out;
}

// Builds a fresh list, so pairs computed before the failure are dropped; the two counters still
// show how far the evaluation got.
BoundedCollisionPairDifferentialList list_failure(int status, std::string message,
                                                  std::size_t evaluations, std::size_t requested) {
  BoundedCollisionPairDifferentialList out;
  out.status = status;
  out.message = std::move(message);
  out.pair_evaluations = evaluations;
  out.requested_pairs = requested;
  return out;
}

// An object without a shape counts as not a sphere. This test must come before effective_radius,
// which dereferences the shape unchecked.
bool is_sphere(const rigid_body::GeometryObject& object) {
  return object.shape && object.shape->node_type() == rigid_body::NodeType::GEOM_SPHERE;
}

// Effective radius (radius plus swept-sphere radius); false when either part is not finite or
// negative.
bool effective_radius(const rigid_body::GeometryObject& object, double& radius) {
  const double r = object.shape->radius();
  const double swept = object.shape->swept_sphere_radius();
  // A zero radius is accepted, so a point with a swept radius is a valid sphere.
  if (!std::isfinite(r) || !std::isfinite(swept) || r < 0.0 || swept < 0.0) return false;
  radius = r + swept;
  // Two finite parts can still overflow when added, hence the second check on the sum.
  return std::isfinite(radius);
}

// Acceleration of the center (placement translation r in joint j) at zero joint acceleration:
// the joint's bias spatial acceleration at r plus the centripetal term omega x velocity.
Eigen::Vector3d center_drift(const rigid_body::Data& data, rigid_body::JointIndex joint,
                             const Eigen::Vector3d& r) {
  // Joint 0 is the universe: its points do not move, so their drift is zero.
  if (joint == 0) return Eigen::Vector3d::Zero();
  const Eigen::Matrix3d& R = data.oMi[joint].rotation();
  const rigid_body::Vector6d& vel = data.v[joint];
  const rigid_body::Vector6d& acc = data.a[joint];
  // Spatial vectors here hold the linear part in the first three entries and the angular part in
  // the last three, both in joint axes; r is in the same axes, so the cross products need no
  // rotation.
  const Eigen::Vector3d omega = vel.tail<3>();
  const Eigen::Vector3d u = vel.head<3>() + omega.cross(r);
  const Eigen::Vector3d a_point = acc.head<3>() + acc.tail<3>().cross(r);
  // The spatial acceleration alone is not the acceleration of a material point. The omega x
  // velocity term completes it, and both parts are rotated to world axes here.
  return R * a_point + (R * omega).cross(R * u);
}

// kIndexed takes the caller's indices and fails on an inactive one, kSelected takes them whatever
// the mask says, and kAllActive ignores the caller and collects the indices from the mask.
enum class ListKind { kIndexed, kSelected, kAllActive };

// Shared body of the three list evaluations. The kinematics are updated once for the whole list,
// and each pair then reads the same workspace. A null pair_indices is allowed only with
// kAllActive, which points it at its own list before the first use.
BoundedCollisionPairDifferentialList evaluate_list(const RobotModel& robot,
                                                   CollisionDifferentialScratch& scratch,
                                                   const std::vector<std::size_t>* pair_indices,
                                                   const Eigen::VectorXd& q,
                                                   const Eigen::VectorXd& v, ListKind kind) {
  std::string message;
  int status = validate_collision_differential_scratch(robot, scratch, q, v, message);
  if (status == 0) status = update_collision_differential_scratch(robot, scratch, q, v, message);
  if (status != 0) return list_failure(status, std::move(message), 0, 0);

  // Status 0 from the validation implies a non-null workspace, so this dereference relies on the
  // return above.
  CollisionDifferentialWorkspace& ws = *scratch.workspace();
  std::vector<std::size_t> active;
  if (kind == ListKind::kAllActive) {
    if (!robot.collision_model || !ws.geometry_data) return list_failure(kInvalid, kNeedsGeometry, 0, 0);
    // This is the workspace copy of the mask, refreshed by the update above, so it matches the
    // robot's mask at the time of this call.
    const std::vector<bool>& mask = ws.geometry_data->active_collision_pairs;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (mask[i]) active.push_back(i);
    }
    pair_indices = &active;
  }

  BoundedCollisionPairDifferentialList out;
  out.requested_pairs = pair_indices->size();
  out.differentials.reserve(pair_indices->size());
  const bool require_active = kind != ListKind::kSelected;
  for (const std::size_t index : *pair_indices) {
    // Counted before the evaluation so that a failing pair is included. For indices {4, 7, 9} with
    // pair 7 inactive, kIndexed returns kInvalid with 2 evaluations out of 3 requested and no
    // differentials.
    ++out.pair_evaluations;
    BoundedCollisionPairDifferentialResult one =
        compute_sphere_sphere_pair_differential(robot, ws, index, v, require_active);
    if (one.status != 0) {
      return list_failure(one.status, std::move(one.message), out.pair_evaluations,
                          out.requested_pairs);
    }
    out.differentials.push_back(std::move(*one.differential));
  }
  // Reached with an empty list only when nothing was requested or active, since a failing pair
  // returns earlier. An empty selection is reported as invalid input, not as an empty success.
  if (out.differentials.empty()) {
    const char* none = kind == ListKind::kIndexed    ? "collision differential selected no active pairs"
                       : kind == ListKind::kSelected ? "collision differential selected no catalog pairs"
                                                     : "collision differential found no active pairs";
    return list_failure(kInvalid, none, out.pair_evaluations, out.requested_pairs);
  }
  return out;
}

}  // namespace

// Sizes the workspace for this robot and records the addresses and counts that validation later
// compares. Without a collision model the scratch is still built, but geometry_data stays null and
// evaluations return kInvalid.
CollisionDifferentialScratch::CollisionDifferentialScratch(const RobotModel& robot)
    : workspace_(std::make_unique<CollisionDifferentialWorkspace>()) {
  CollisionDifferentialWorkspace& ws = *workspace_;
  ws.data = rigid_body::Data(robot.model);
  if (robot.collision_model) {
    ws.geometry_data = std::make_unique<rigid_body::GeometryData>(*robot.collision_model);
    ws.geometry_model = robot.collision_model.get();
    ws.geometry_count = robot.collision_model->ngeoms();
    ws.collision_pair_count = robot.collision_model->npairs();
  }
  // Kept as an identity mark: a robot copied or moved to another address has a different model
  // address and no longer matches this scratch.
  ws.model = &robot.model;
  ws.nq = robot.model.nq;
  ws.nv = robot.model.nv;
  ws.zero_acceleration = Eigen::VectorXd::Zero(robot.model.nv);
  ws.joint_jacobian = Eigen::MatrixXd::Zero(6, robot.model.nv);
}

// Leaves the source without a workspace. Using it afterwards gives a dimension error status from
// validation, not a null dereference.
CollisionDifferentialScratch::CollisionDifferentialScratch(CollisionDifferentialScratch&& other) noexcept
    : workspace_(std::move(other.workspace_)) {}

CollisionDifferentialScratch& CollisionDifferentialScratch::operator=(
    CollisionDifferentialScratch&& other) noexcept {
  if (this != &other) workspace_ = std::move(other.workspace_);
  return *this;
}

CollisionDifferentialScratch::~CollisionDifferentialScratch() = default;

int validate_collision_differential_model(const RobotModel& robot, std::string* message) {
  if (message) message->clear();
  // Sets the text only when the caller asked for one and returns the code, so that each refusal is
  // a single return statement.
  auto refuse = [&](const char* text) {
    if (message) *message = text;
    return kInvalid;
  };
  if (robot.is_floating_base) return refuse("collision differential currently requires a fixed-base model");
  // Starts at 1 because joint 0 is the universe.
  for (int j = 1; j < robot.model.njoints; ++j) {
    const rigid_body::JointModel& joint = robot.model.joints[static_cast<std::size_t>(j)];
    // Joints without velocity coordinates are fixed and add no column, so they are allowed.
    if (joint.nv <= 0) continue;
    // Both sizes are tested because they can differ: a revolute joint stored as cosine and sine
    // has nq 2 and nv 1, and is refused.
    if (joint.nq != 1 || joint.nv != 1)
      return refuse("collision differential currently requires scalar moving joints");
  }
  return 0;
}

std::string make_unordered_pair_key(const std::string& a, const std::string& b) {
  // Ordering the names first makes the key independent of the pair's direction: ("wrist", "base")
  // and ("base", "wrist") both give "base|wrist".
  const bool a_first = a.compare(b) <= 0;
  const std::string& lo = a_first ? a : b;
  const std::string& hi = a_first ? b : a;
  std::string key;
  key.reserve(lo.size() + hi.size() + 1);
  key.append(lo).push_back('|');
  key.append(hi);
  return key;
}

// Checks run from the cheapest to the most specific, and the first failure decides the status.
// Nothing in the workspace changes, so a refused call leaves the last evaluated state in place.
int validate_collision_differential_scratch(const RobotModel& robot,
                                            const CollisionDifferentialScratch& scratch,
                                            const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                            std::string& message) {
  const CollisionDifferentialWorkspace* ws = scratch.workspace();
  if (ws == nullptr || q.size() != robot.model.nq || v.size() != robot.model.nv) {
    message = "collision differential state dimensions are inconsistent";
    return kInvalid;
  }
  if (!q.allFinite() || !v.allFinite()) {
    message = "collision differential state must be finite";
    return kNonFinite;
  }
  const int model_status = validate_collision_differential_model(robot, &message);
  if (model_status != 0) return model_status;
  // Compares addresses as well as sizes: two robots of equal dimensions would pass a size check
  // yet have different kinematics.
  if (ws->model != &robot.model || ws->geometry_model != robot.collision_model.get() ||
      ws->nq != robot.model.nq || ws->nv != robot.model.nv) {
    message = "collision differential scratch belongs to another robot";
    return kInvalid;
  }
  if (!robot.collision_model) {
    message = kNeedsGeometry;
    return kInvalid;
  }
  // The geometry model can keep its address while objects or pairs are added or removed. The
  // recorded counts catch that, since geometry_data was sized for the old topology.
  if (robot.collision_model->ngeoms() != ws->geometry_count ||
      robot.collision_model->npairs() != ws->collision_pair_count) {
    message = "collision differential geometry topology changed";
    return kInvalid;
  }
  if (!ws->geometry_data) {
    message = kNeedsGeometry;
    return kInvalid;
  }
  return 0;
}

// Repeats the null checks because it can be called without the validation step. State sizes and
// finiteness are not rechecked here.
int update_collision_differential_scratch(const RobotModel& robot,
                                          CollisionDifferentialScratch& scratch,
                                          const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                          std::string& message) {
  CollisionDifferentialWorkspace* ws = scratch.workspace();
  if (ws == nullptr || !robot.collision_model || !ws->geometry_data) {
    message = kNeedsGeometry;
    return kInvalid;
  }
  const std::size_t pairs = robot.collision_model->npairs();
  if (ws->geometry_data->active_collision_pairs.size() != pairs) {
    message = "collision differential active-pair topology is inconsistent";
    return kInvalid;
  }
  if (!robot.collision_data || robot.collision_data->active_collision_pairs.size() != pairs) {
    message = "collision differential robot active-pair topology is inconsistent";
    return kInvalid;
  }
  // Copied before the kinematics so that the mask and the placements belong to the same update.
  // The size checks above ensure one flag per pair on both sides.
  ws->geometry_data->active_collision_pairs = robot.collision_data->active_collision_pairs;
  try {
    if (ws->zero_acceleration.size() != robot.model.nv) ws->zero_acceleration = Eigen::VectorXd::Zero(robot.model.nv);
    // Zero joint acceleration makes the resulting joint accelerations pure velocity terms, which
    // center_drift needs. This call comes first because the Jacobians and geometry placements are
    // built from the joint placements it writes.
    rigid_body::forward_kinematics(robot.model, ws->data, q, v, ws->zero_acceleration);
    rigid_body::compute_joint_jacobians(robot.model, ws->data);
    rigid_body::update_geometry_placements(robot.model, ws->data, *robot.collision_model,
                                           *ws->geometry_data);
  } catch (const std::exception& e) {
    // An exception may leave the workspace partly updated. The next evaluation starts again from
    // the forward kinematics, so nothing stale is carried over.
    message = std::string("collision differential kinematics update failed: ") + e.what();
    return kNumerical;
  }
  return 0;
}

// Shifts the joint's 6 x nv Jacobian from the joint origin to p. The workspace must already hold
// joint Jacobians for the current q, and out must not be workspace.joint_jacobian, because both
// are resized and written here.
void compute_sphere_center_jacobian(const rigid_body::Model& model,
                                    CollisionDifferentialWorkspace& workspace,
                                    rigid_body::JointIndex joint, const Eigen::Vector3d& p,
                                    Eigen::MatrixXd& out) {
  out.setZero(3, model.nv);
  if (joint == 0) return;
  Eigen::MatrixXd& J = workspace.joint_jacobian;
  if (J.rows() != 6 || J.cols() != model.nv) J.resize(6, model.nv);
  rigid_body::joint_jacobian(model, workspace.data, joint, rigid_body::ReferenceFrame::LOCAL_WORLD_ALIGNED, J);
  // World-axes vector from the joint origin to p; p must therefore be a world position, unlike the
  // joint-frame offset taken by center_drift.
  const Eigen::Vector3d lever = p - workspace.data.oMi[joint].translation();
  for (Eigen::Index k = 0; k < model.nv; ++k) {
    const Eigen::Vector3d angular = J.block<3, 1>(3, k);
    // Velocity of a rigidly attached point, column by column. For a joint turning about z with a
    // lever of (2, 0, 0), the angular part (0, 0, 1) adds (0, 2, 0).
    out.col(k) = J.block<3, 1>(0, k) + angular.cross(lever);
  }
}

// Differentiates the distance between the centers, then subtracts the radii, which are constant
// and so affect only the distance itself. The workspace must have been updated with the same v
// that is passed here, because the drift reads its stored velocities.
BoundedCollisionPairDifferentialResult compute_sphere_sphere_pair_differential(
    const RobotModel& robot, CollisionDifferentialWorkspace& workspace, std::size_t pair_index,
    const Eigen::VectorXd& v, bool require_active) {
  if (!robot.collision_model || !workspace.geometry_data ||
      pair_index >= robot.collision_model->npairs()) {
    return pair_failure(kInvalid, "collision pair index is out of range");
  }
  const rigid_body::GeometryModel& geometry = *robot.collision_model;
  const rigid_body::GeometryData& gdata = *workspace.geometry_data;
  // The mask is consulted only when require_active is set; the selected list form passes false to
  // reach disabled pairs.
  if (require_active && !(pair_index < gdata.active_collision_pairs.size() &&
                          gdata.active_collision_pairs[pair_index])) {
    return pair_failure(kInvalid, "collision pair is inactive");
  }
  const rigid_body::CollisionPair& pair = geometry.collision_pairs[pair_index];
  if (pair.first >= geometry.ngeoms() || pair.second >= geometry.ngeoms() ||
      pair.first >= gdata.oMg.size() || pair.second >= gdata.oMg.size()) {
    return pair_failure(kInvalid, "collision pair geometry index was invalid");
  }
  const rigid_body::GeometryObject& a = geometry.objects[pair.first];
  const rigid_body::GeometryObject& b = geometry.objects[pair.second];
  if (!is_sphere(a) || !is_sphere(b)) {
    return pair_failure(kInvalid, "bounded collision differential currently supports only sphere-sphere pairs");
  }
  double ra = 0.0;
  double rb = 0.0;
  if (!effective_radius(a, ra) || !effective_radius(b, rb)) {
    return pair_failure(kInvalid, "sphere collision geometry was invalid");
  }

  const Eigen::Vector3d ca = gdata.oMg[pair.first].translation();
  const Eigen::Vector3d cb = gdata.oMg[pair.second].translation();
  const Eigen::Vector3d dc = cb - ca;
  const double separation = dc.norm();
  // Makes the coincidence test relative for distant centers and absolute near the origin. With
  // centers at norm 1000 the limit is 1e-9; within the unit ball it is 1e-12. Below it the normal,
  // a division by separation, would be mostly rounding noise.
  const double scale = std::max({1.0, ca.norm(), cb.norm()});
  if (!ca.allFinite() || !cb.allFinite() || !dc.allFinite() || !std::isfinite(separation) ||
      separation <= 1e-12 * scale) {
    return pair_failure(kNumerical, "sphere-sphere distance has coincident or numerically indistinguishable centers");
  }

  BoundedCollisionPairDifferential d;
  d.normal = dc / separation;
  Eigen::MatrixXd jb;
  compute_sphere_center_jacobian(robot.model, workspace, b.parent_joint, cb, jb);
  // The output field first serves as the buffer for sphere a, then becomes b minus a on the next
  // line. The subtraction works entry by entry, so reading and writing the same matrix is fine.
  compute_sphere_center_jacobian(robot.model, workspace, a.parent_joint, ca, d.relative_center_jacobian);
  d.relative_center_jacobian = jb - d.relative_center_jacobian;
  d.relative_center_velocity.noalias() = d.relative_center_jacobian * v;
  d.relative_center_drift = center_drift(workspace.data, b.parent_joint, b.placement.translation()) -
                            center_drift(workspace.data, a.parent_joint, a.placement.translation());

  // Negative when the spheres overlap: centers 0.25 apart with radii 0.2 and 0.1 give -0.05. The
  // normal and derivatives stay defined as long as the centers differ.
  d.signed_distance = separation - ra - rb;
  d.rate = d.normal.dot(d.relative_center_velocity);
  d.jacobian.noalias() = d.normal.transpose() * d.relative_center_jacobian;
  // Squared speed across the normal. Rounding can make the difference slightly negative when the
  // motion is along the normal, so it is clamped at zero.
  const double tangential = std::max(0.0, d.relative_center_velocity.squaredNorm() - d.rate * d.rate);
  // The second term comes from the normal turning as the centers move sideways. With normal x,
  // relative velocity (3, 4, 0) and separation 2, the rate is 3, the tangential part is 25 - 9 =
  // 16, and the drift gains 8.
  d.drift = d.normal.dot(d.relative_center_drift) + tangential / separation;

  if (!d.normal.allFinite() || !d.relative_center_jacobian.allFinite() ||
      !d.relative_center_velocity.allFinite() || !d.relative_center_drift.allFinite() ||
      !std::isfinite(ra) || !std::isfinite(rb) || !std::isfinite(d.signed_distance) ||
      !std::isfinite(d.rate) || !std::isfinite(d.drift) || !d.jacobian.allFinite()) {
    return pair_failure(kNumerical, "sphere-sphere differential was non-finite");
  }

  d.pair_index = pair_index;
  d.pair_key = make_unordered_pair_key(a.name, b.name);
  d.object_a = a.name;
  d.object_b = b.name;
  d.center_a = ca;
  d.center_b = cb;
  // The step from witness a to witness b equals signed_distance times the normal, so on overlap
  // the two points have passed each other and the step points backwards.
  d.witness_point_a = ca + ra * d.normal;
  d.witness_point_b = cb - rb * d.normal;
  d.signed_distance_lower_bound = d.signed_distance;
  d.signed_distance_upper_bound = d.signed_distance;
  d.rate_lower_bound = d.rate;
  d.rate_upper_bound = d.rate;

  BoundedCollisionPairDifferentialResult out;
  out.differential = std::move(d);
  return out;
}

BoundedCollisionPairDifferentialResult evaluate_bounded_collision_pair_differential_at_state(
    const RobotModel& robot, CollisionDifferentialScratch& scratch, std::size_t pair_index,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  std::string message;
  int status = validate_collision_differential_scratch(robot, scratch, q, v, message);
  if (status == 0) status = update_collision_differential_scratch(robot, scratch, q, v, message);
  if (status != 0) return pair_failure(status, std::move(message));
  // Passes true, so a pair disabled in the robot's mask is refused here; the selected list form is
  // the way to evaluate such a pair.
  return compute_sphere_sphere_pair_differential(robot, *scratch.workspace(), pair_index, v, true);
}

BoundedCollisionPairDifferentialList evaluate_bounded_collision_pair_differentials_at_state(
    const RobotModel& robot, CollisionDifferentialScratch& scratch,
    const std::vector<std::size_t>& pair_indices, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v) {
  return evaluate_list(robot, scratch, &pair_indices, q, v, ListKind::kIndexed);
}

BoundedCollisionPairDifferentialList evaluate_selected_bounded_collision_pair_differentials_at_state(
    const RobotModel& robot, CollisionDifferentialScratch& scratch,
    const std::vector<std::size_t>& pair_indices, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v) {
  return evaluate_list(robot, scratch, &pair_indices, q, v, ListKind::kSelected);
}

BoundedCollisionPairDifferentialList evaluate_all_active_bounded_collision_pair_differentials_at_state(
    const RobotModel& robot, CollisionDifferentialScratch& scratch, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v) {
  return evaluate_list(robot, scratch, nullptr, q, v, ListKind::kAllActive);
}

}  // namespace soravel::detail
