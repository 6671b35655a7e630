// Hard-row families of one acceleration solve between their preparation, stacking and the
// acceptance of the answer. Each begins with status (SolverStatus code, 0 = prepared) and message.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "soravel/acceleration_records.hpp"
#include "soravel/differential.hpp"
#include "rigid_body/kinematics_detail.hpp"
#include "soravel/rigid_body/model.hpp"

namespace soravel::detail {

// The joint acceleration interval of the step with the reason bits of each end (1 acceleration
// limit, 2 velocity limit, 4 to 32 position limit).
struct PreparedJointStateBox {
  int status = 0;
  std::string message;
  bool braking_gave_way = false;  // braked at the acceleration limits (the message says so)
  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
  std::vector<std::uint32_t> lower_reasons;
  std::vector<std::uint32_t> upper_reasons;
  // 1 for a joint past a position limit or its braking envelope, brought back by its row.
  std::vector<std::uint8_t> recovering;
  // What each joint reaches alone within the torque limits, kept for its storage.
  Eigen::VectorXd reach_up, reach_down;
  // What each joint reaches with the contact frames held, and its workings, kept for their storage.
  Eigen::VectorXd coupled_reach, coupled_column, coupled_solved;
  Eigen::MatrixXd coupled_rows, coupled_normal, coupled_jacobian;
};

// -limits <= mass_matrix qdd + bias <= limits, and the holding rows
// holding_lower <= holding_matrix qdd + holding_bias <= holding_upper (one per joint in
// holding_joints, ascending) that keep each joint's torque at zero acceleration where the limits
// hold it.
struct PreparedEffortConstraints {
  int status = 0;
  std::string message;
  Eigen::MatrixXd mass_matrix;
  Eigen::VectorXd row_norms;  // stableNorm of each row of mass_matrix, read by its rows' users
  Eigen::VectorXd bias;
  Eigen::VectorXd limits;
  Eigen::VectorXd zero_acceleration;  // the rnea's argument, kept for its storage
  // The placements crba left at placements_q (set by each preparation in a workspace), so that
  // the accepted step's torques at that state need no forward kinematics.
  std::vector<rigid_body::SE3> placements;
  Eigen::VectorXd placements_q;
  bool placements_kept = false;
  Eigen::MatrixXd holding_matrix;
  Eigen::VectorXd holding_bias;
  Eigen::VectorXd holding_lower;
  Eigen::VectorXd holding_upper;
  std::vector<int> holding_joints;
  Eigen::VectorXd gravity_bound, gravity_bound_scratch;  // kept for their storage
  // What gravity_bound was taken from, byte for byte: it holds in every pose, and is taken
  // again only where the model's tree, inertias or gravity changed.
  struct GravityBoundSource {
    int nv = -1, njoints = -1;
    std::vector<rigid_body::JointModel> joints;
    std::vector<rigid_body::JointIndex> parents;
    std::vector<rigid_body::SE3> placements;
    std::vector<rigid_body::Inertia> inertias;
    rigid_body::Vector6d gravity = rigid_body::Vector6d::Zero();
  } gravity_bound_source;
  // What the holding rows are built from, and their storage while a solve has other rows, kept
  // so that their preparation allocates nothing once its sizes are met.
  struct HoldingScratch {
    // Entry k: storage for k rows (sized for every count at the first preparation that may
    // hold a joint), swapped in as the count of rows changes from solve to solve.
    struct Rows {
      Eigen::MatrixXd matrix;
      Eigen::VectorXd bias, lower, upper;
    };
    std::vector<Rows> spare_rows;
    Eigen::MatrixXd gravity_jacobian;
    Eigen::VectorXd gravity, slope, bend, ahead, behind, displaced, direction, mass_direction;
    // The rows themselves, and the motion's torque at the step's end and its derivative in the
    // velocity.
    Eigen::MatrixXd rows, motion_jacobian;
    Eigen::VectorXd motion, speed;
    std::vector<double> lower, upper;
    std::optional<rigid_body::Data> workspace;
    // The pass each column of the gravity and motion Jacobians moves one joint of, and the
    // joint of each coordinate.
    rigid_body::detail::NewtonEulerRecord record;
    std::vector<rigid_body::JointIndex> joint_of_q, joint_of_v;
    std::vector<char> needed_joints;  // the joints whose columns the holding rows read
    Eigen::VectorXd relaxing_gravity;  // the gravity torques where the rows give way
    // Set where the preparation left workspace's liMi at placed_q (the effort rows' crba there):
    // the holding rows at that very state need no forward kinematics of their own.
    Eigen::VectorXd placed_q;
    bool placed = false;
  } holding_scratch;
};

// Sets the holding rows of `prepared` aside (none left), keeping their storage for the next ones.
void set_aside_holding_rows(PreparedEffortConstraints& prepared);

// matrix qdd = targets, one unit row per locked joint.
struct PreparedAccelerationLocks {
  int status = 0;
  std::string message;
  Eigen::MatrixXd matrix;
  Eigen::VectorXd targets;
  // The joints taken and one list in order while the rows are written, kept for their storage.
  std::vector<bool> taken;
  std::vector<int> sorted;
};

struct PreparedCentroidalMomentumRateObjective {
  std::string source_id;
  Eigen::VectorXd target_momentum;          // 6
  Eigen::VectorXd reference_momentum_rate;  // 6, all axes
  Eigen::VectorXd current_momentum;         // 6
  Eigen::VectorXd bias_momentum_rate;       // 6
  std::vector<bool> selected_axes;          // 6
  long level_index = 0;                     // after the priority reordering
};

struct PreparedCentroidalMomentumRateObjectives {
  int status = 0;
  std::string message;
  std::vector<PreparedCentroidalMomentumRateObjective> objectives;
};

struct PreparedCentroidalMomentumRateBounds {
  int status = 0;
  std::string message;
  std::vector<AffineAccelerationConstraint> rows;  // one per bounds record
  long row_count = 0;
};

struct PreparedContactFamily {
  int status = 0;
  std::string message;
  std::vector<AffineAccelerationConstraint> rows;
  long row_count = 0;
  // A frame's Jacobian and bias while its rows are written, kept for their storage.
  Eigen::MatrixXd jacobian;
  Eigen::VectorXd jacobian_bias;
  // The frames' records and rows; a record after them caps the held chains' speed (see
  // contact_rows.hpp), and the cap it replaced is kept to go back to.
  std::size_t frame_records = 0;
  long frame_row_count = 0;
  AffineAccelerationConstraint previous_cap;
  bool had_cap = false;
  // The held chains' cap over one solve's ladder: its runs under a cap this pass, whether the
  // cap before them is back, the need the last answer leaves (share of the limits), the cap and
  // the fastest held joint it started from.
  struct HeldChainCap {
    int solves = 0;
    bool restored = false;
    double share = 0.0, cap = 0.0, fastest = 0.0;
  } held_chain;
  // The look-ahead at the state a step leaves, kept for its storage.
  std::optional<rigid_body::Data> workspace;
  Eigen::VectorXd next_q, next_v, next_step, next_bias, next_solved, next_need;
  Eigen::MatrixXd next_rows, next_normal, next_jacobian_variation;
  FrameKinematicDifferential next_frame;
};

}  // namespace soravel::detail
