// Distance differentials of sphere-sphere collision pairs at any state (q, v), computed in a
// private workspace so that the robot's own kinematic state is never touched.
//
// For a pair with signed distance d(q): d, its rate J v, the Jacobian J = dd/dq (nv columns) and
// the drift b with d2d/dt2 = J qdd + b. Sphere pairs are exact, so both bounds of the distance and
// of the rate equal the value. No function here throws for bad input: every failure is a status
// (a SolverStatus code) and a message.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "soravel/model.hpp"

namespace soravel::detail {

// One per scratch, built for one robot.
struct CollisionDifferentialWorkspace {
  rigid_body::Data data;
  std::unique_ptr<rigid_body::GeometryData> geometry_data;  // null without a collision model
  const rigid_body::Model* model = nullptr;
  const rigid_body::GeometryModel* geometry_model = nullptr;
  int nq = 0;
  int nv = 0;
  std::size_t geometry_count = 0;
  std::size_t collision_pair_count = 0;
  Eigen::VectorXd zero_acceleration;  // nv zeros
  Eigen::MatrixXd joint_jacobian;     // 6 x nv, per-pair buffer
};

// Move-only owner of a workspace; empty once moved from.
class CollisionDifferentialScratch {
 public:
  explicit CollisionDifferentialScratch(const RobotModel& robot);
  CollisionDifferentialScratch(CollisionDifferentialScratch&& other) noexcept;
  CollisionDifferentialScratch& operator=(CollisionDifferentialScratch&& other) noexcept;
  CollisionDifferentialScratch(const CollisionDifferentialScratch&) = delete;
  CollisionDifferentialScratch& operator=(const CollisionDifferentialScratch&) = delete;
  ~CollisionDifferentialScratch();

  CollisionDifferentialWorkspace* workspace() { return workspace_.get(); }
  const CollisionDifferentialWorkspace* workspace() const { return workspace_.get(); }

 private:
  std::unique_ptr<CollisionDifferentialWorkspace> workspace_;
};

struct BoundedCollisionPairDifferential {
  std::size_t pair_index = 0;
  std::string pair_key;
  std::string object_a;
  std::string object_b;
  Eigen::Vector3d center_a = Eigen::Vector3d::Zero();
  Eigen::Vector3d center_b = Eigen::Vector3d::Zero();
  Eigen::Vector3d witness_point_a = Eigen::Vector3d::Zero();  // center_a + rA normal
  Eigen::Vector3d witness_point_b = Eigen::Vector3d::Zero();  // center_b - rB normal
  Eigen::Vector3d normal = Eigen::Vector3d::UnitX();          // from center_a to center_b
  Eigen::MatrixXd relative_center_jacobian;                   // 3 x nv, JB - JA
  Eigen::Vector3d relative_center_velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d relative_center_drift = Eigen::Vector3d::Zero();
  double signed_distance = 0.0;
  Eigen::MatrixXd jacobian;  // 1 x nv
  double rate = 0.0;
  double drift = 0.0;
  double signed_distance_lower_bound = -std::numeric_limits<double>::infinity();
  double signed_distance_upper_bound = std::numeric_limits<double>::infinity();
  double rate_lower_bound = -std::numeric_limits<double>::infinity();
  double rate_upper_bound = std::numeric_limits<double>::infinity();
};

struct BoundedCollisionPairDifferentialResult {
  int status = 0;
  std::string message;
  std::optional<BoundedCollisionPairDifferential> differential;  // engaged exactly on status 0
};

struct BoundedCollisionPairDifferentialList {
  int status = 0;
  std::string message;
  std::vector<BoundedCollisionPairDifferential> differentials;  // empty unless status 0
  std::size_t pair_evaluations = 0;  // started, the failing one included
  std::size_t requested_pairs = 0;
};

// 0 for a fixed-base robot whose moving joints have one coordinate each, else 1 with the reason
// in *message (when given).
int validate_collision_differential_model(const RobotModel& robot, std::string* message);

// Smaller name, "|", larger name (byte-wise order).
std::string make_unordered_pair_key(const std::string& a, const std::string& b);

// --- steps of an evaluation, reached by the tests ---
int validate_collision_differential_scratch(const RobotModel& robot,
                                            const CollisionDifferentialScratch& scratch,
                                            const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                            std::string& message);
// Kinematics (bias accelerations included), joint Jacobians and geometry placements of (q, v),
// and the robot's active-pair mask, into the workspace.
int update_collision_differential_scratch(const RobotModel& robot,
                                          CollisionDifferentialScratch& scratch,
                                          const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                          std::string& message);
// 3 x nv world velocity Jacobian of a point p fixed to joint j (zero on the universe).
void compute_sphere_center_jacobian(const rigid_body::Model& model,
                                    CollisionDifferentialWorkspace& workspace,
                                    rigid_body::JointIndex joint, const Eigen::Vector3d& p,
                                    Eigen::MatrixXd& out);
// Pair differential from a workspace already updated at (q, v).
BoundedCollisionPairDifferentialResult compute_sphere_sphere_pair_differential(
    const RobotModel& robot, CollisionDifferentialWorkspace& workspace, std::size_t pair_index,
    const Eigen::VectorXd& v, bool require_active);

// --- evaluations (the pair must be active in the robot's mask, except in the selected form) ---
BoundedCollisionPairDifferentialResult evaluate_bounded_collision_pair_differential_at_state(
    const RobotModel& robot, CollisionDifferentialScratch& scratch, std::size_t pair_index,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v);
BoundedCollisionPairDifferentialList evaluate_bounded_collision_pair_differentials_at_state(
    const RobotModel& robot, CollisionDifferentialScratch& scratch,
    const std::vector<std::size_t>& pair_indices, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v);
BoundedCollisionPairDifferentialList evaluate_selected_bounded_collision_pair_differentials_at_state(
    const RobotModel& robot, CollisionDifferentialScratch& scratch,
    const std::vector<std::size_t>& pair_indices, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v);
BoundedCollisionPairDifferentialList evaluate_all_active_bounded_collision_pair_differentials_at_state(
    const RobotModel& robot, CollisionDifferentialScratch& scratch, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v);

}  // namespace soravel::detail
