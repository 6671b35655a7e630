// Joint torque limits of one acceleration step: rows on qdd frozen at the current state, and the
// check of the accepted acceleration by full inverse dynamics.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>
#include <vector>

#include "acceleration/prepared_records.hpp"
#include "detail/constraints/hard_row_assembly.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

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
  // The state mass_matrix and bias were taken at (set by each preparation in a workspace): the
  // accepted step's torques there are mass_matrix ddq + bias, with no inverse dynamics again.
  Eigen::VectorXd terms_q, terms_dq;
  bool terms_kept = false;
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
    // The joints whose gravity bound reaches their limit: the only rows of gravity_jacobian and
    // motion_jacobian a holding row reads (the passes leave the others' entries 0).
    std::vector<char> holding_candidates;
    Eigen::VectorXd relaxing_gravity;  // the gravity torques where the rows give way
    // Set where the preparation left workspace's liMi at placed_q (the effort rows' crba there):
    // the holding rows at that very state need no forward kinematics of their own.
    Eigen::VectorXd placed_q;
    bool placed = false;
  } holding_scratch;
};

// Sets the holding rows of `prepared` aside (none left), keeping their storage for the next ones.
void set_aside_holding_rows(PreparedEffortConstraints& prepared);

struct AcceptedEffortEvaluation {
  int status = 0;
  std::string message;
  Eigen::VectorXd torques;  // nv; empty on failure
};

// M (symmetrised), h = rnea(q, qd, 0) and the limits scaled by (1 - margin).
PreparedEffortConstraints prepare_effort_constraints(const RobotModel& model,
                                                     const Eigen::VectorXd& q,
                                                     const Eigen::VectorXd& dq,
                                                     const EffortConstraintOptions& options);
// The same into `out`, whose storage is reused; the dynamics run in `data` when given (a
// workspace of the model's rigid-body model), in the model's own otherwise.
void prepare_effort_constraints(PreparedEffortConstraints& out, const RobotModel& model,
                                const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                                const EffortConstraintOptions& options, rigid_body::Data* data);

// Per joint, the largest acceleration it reaches alone toward + (positive) and toward -
// (negative, as a magnitude) within the prepared torque limits, the other joints unaccelerated:
// min over the rows j of (limit_j -+ h_j) / |M_ji| on the side the joint pushes row j. Both 0
// for every joint where holding the state (zero acceleration) already breaks a limit.
void single_joint_effort_reach(const PreparedEffortConstraints& prepared, Eigen::VectorXd& positive,
                               Eigen::VectorXd& negative);

// Rate (1/s) at which a gravity torque may close on its limit: kHoldingRate times its distance
// from it at least, faster where the braking left allows (below). It slows as it nears the
// limit and never reaches it, as the torque left to brake it shrinks to nothing there.
inline constexpr double kHoldingRate = 0.5;
// Share of the braking a holding row may ask for (from the joint box and the torque limits) that
// closing on the limit at its rate k needs (k^2 times the distance), so that the arm uses the
// torque it has with room to spare.
inline constexpr double kHoldingBrakingRoom = 0.5;
// Share of a step's reciprocal that a closing rate may reach: one step closes at most that share
// of the distance left, so that the braking the step after needs stays what this step measured
// (steps of 5 ms closing 1 % of it ended past holding while fast joints coupled into the
// shoulder). From 5 ms up the rate is kHoldingRate.
inline constexpr double kHoldingStepShare = 0.0025;
// Share of the braking one direction of acceleration gives within the torque limits that a
// holding row may ask for to slow a gravity torque already closing faster than that.
inline constexpr double kHoldingBrakingShare = 0.5;
// Share of the joint box's range of g_j'' that a holding row always leaves on each side.
inline constexpr double kHoldingBoxShare = 0.1;

// Per joint (velocity index), a bound on its gravity torque over every pose: |g| times the mass
// of each body it carries times the longest lever the chain can give it (joint offsets and the
// body's centre of mass in a straight line; the mass alone for a prismatic joint). Infinite for
// a joint of another kind.
Eigen::VectorXd gravity_torque_bound(const RobotModel& model);
// The same into bound, with reach (two entries per joint of the tree) as its workspace.
void gravity_torque_bound(const RobotModel& model, Eigen::VectorXd& bound, Eigen::VectorXd& reach);

// The holding rows of a fixed-base model: a pose whose gravity torque exceeds a limit cannot be
// held, and an arm driven there falls until no acceleration keeps its velocity limits. Each
// joint's gravity torque g_j(q) is kept within +-limit_j by g_j' <= k (limit_j - g_j) at the
// end of the step (and alike below), k from the braking left on the side g_j moves to (see
// kHoldingBrakingRoom, kHoldingStepShare), on g_j'' = G_j qdd + qd' H_j qd from finite
// differences of the gravity torques. While the robot moves, g_j in the distance to the limit
// is the whole torque at zero acceleration at the step's end, the motion's torque C(q, v) v
// there first order in qdd, and with position_limits a joint moving toward its position limit
// keeps free on the side its braking takes the torque that stopping there at a constant rate
// needs. A side never asks for more braking than kHoldingBrakingShare of what the acceleration
// along -G_j (or +G_j) reaches within the torque and acceleration limits; a row that cannot bind
// within the joint box [box_lower, box_upper] is left out. At a pose already past holding the
// rows stay, asking no more than that the torque not move outward ever faster. Fills the holding
// fields of prepared (emptied first).
void prepare_effort_holding_rows(const RobotModel& model, const Eigen::VectorXd& q,
                                 const Eigen::VectorXd& dq,
                                 const Eigen::VectorXd& acceleration_limits,
                                 const Eigen::VectorXd& box_lower, const Eigen::VectorXd& box_upper,
                                 double dt, bool position_limits,
                                 PreparedEffortConstraints& prepared);

// Where the holding rows together leave no acceleration within the other rows: keeps only the
// row of the joint whose gravity torque at q is the largest share of its limit, and returns
// true; with one row or none, removes them all and returns false.
bool relax_effort_holding_rows(const RobotModel& model, const Eigen::VectorXd& q,
                               PreparedEffortConstraints& prepared);

// -limits <= M qdd + h <= limits, then the holding rows. Each side is pulled in by twice the
// backend's tolerance in the units of the normalised row (2e-8 |row|) where the interval is wide
// enough, so that an answer the backend accepts at the edge still passes the torque check, whose
// tolerance is far tighter.
HardRowBlock make_effort_row_block(const PreparedEffortConstraints& prepared, Eigen::Index nv);
// Rows of that block: nv, then the holding rows.
inline Eigen::Index effort_row_count(const PreparedEffortConstraints& prepared, Eigen::Index nv) {
  return nv + (prepared.holding_matrix.cols() == nv ? prepared.holding_matrix.rows() : 0);
}
// The same rows written into block, reusing its storage.
void fill_effort_row_block(const PreparedEffortConstraints& prepared, Eigen::Index nv,
                           HardRowBlock& block);
// The same rows written at the assembly's cursor, with no block between (the holding rows'
// count changes from solve to solve, a block's storage with it). False, with the assembly
// unchanged, where they do not fit; none are written for a prepared record of another size.
bool append_effort_rows(const PreparedEffortConstraints& prepared, Eigen::Index nv,
                        HardRowAssembly& assembly);

AcceptedEffortEvaluation evaluate_accepted_effort(const RobotModel& model,
                                                  const Eigen::VectorXd& q,
                                                  const Eigen::VectorXd& dq,
                                                  const Eigen::VectorXd& ddq);
// The same into `out`, whose storage is reused; the dynamics run in `data` when given. Where
// `prepared` holds M and h at this very q and dq, the torques are M ddq + h (the same inverse
// dynamics, rounded as a product and a sum).
void evaluate_accepted_effort(AcceptedEffortEvaluation& out, const RobotModel& model,
                              const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                              const Eigen::VectorXd& ddq, rigid_body::Data* data,
                              const PreparedEffortConstraints* prepared = nullptr);

struct EffortAcceptance {
  int status = 0;
  std::string message;
};

// Each |torque| against its limit with tol = acceptance_band(max(limit, |row of M| |ddq|));
// the joints within tol + 3e-8 |row of M| below their limit (the band the narrowed backend rows
// leave) are written to `saturated` (ascending).
EffortAcceptance check_accepted_effort(const PreparedEffortConstraints& prepared,
                                       const Eigen::VectorXd& torques, const Eigen::VectorXd& ddq,
                                       std::vector<int>& saturated);

// Writes to message (empty before; left so where none binds) the joints whose holding row the
// accepted acceleration meets at a side, where holding the arm up held the step back:
// "gravity torque holding held the step back at joints 1 'shoulder', 3 'elbow'".
void report_held_joints(const RobotModel& model, const PreparedEffortConstraints& prepared,
                        const Eigen::VectorXd& ddq, std::string& message);

}  // namespace soravel::detail
