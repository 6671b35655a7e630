// Contact frames held still: J qdd + dJ qd = a on the frame's linear rows (point contact) or all
// six rows (rigid contact), LOCAL_WORLD_ALIGNED. The bias is the classical acceleration drift of
// the frame (it carries omega x v), so a held point does not slide. A frame at rest gets a = 0. A
// step integrated along a = 0 still leaves the frame moving by O(dt^2), and a = 0 keeps that
// velocity, so the drift would add up step after step until the arm could not follow the frame;
// a frame that moves (v = J qd) is therefore asked a = -v / dt, which brings it to rest within the
// step as the solve integrates (qd + dt qdd). Where that leaves no acceleration within the other
// rows, the step is solved again with each moving axis asked for no more than to keep its
// velocity and no less than to come to rest, a between 0 and -v / dt (see widen_moving_contact_rows).
// Near a singular pose of the chain that holds a frame, a step that leaves the chain too fast
// for holding the frame at its end is solved again with the chain's speed capped (see
// predicted_holding_share).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/prepared_records.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

struct AccelerationSolveRoad;

// Reads the model's kinematics as last updated (the solve's q and `dq`); `dt` > 0 is the step.
PreparedContactFamily prepare_contact_acceleration_constraints(
    const RobotModel& model, const std::vector<ContactAccelerationConstraint>& contacts,
    const Eigen::VectorXd& dq, double dt, SourceIdRegistry& source_ids);
// The same into `out`, whose records keep their storage.
void prepare_contact_acceleration_constraints(
    PreparedContactFamily& out, const RobotModel& model,
    const std::vector<ContactAccelerationConstraint>& contacts, const Eigen::VectorXd& dq,
    double dt, SourceIdRegistry& source_ids);

// Whether some row brings a moving frame to rest (an equality row away from zero).
bool has_moving_contact_rows(const PreparedContactFamily& contacts);
// Each such row widened to lie between 0 (the frame keeps its velocity) and -v / dt (it comes to
// rest within the step): the next velocity along the axis is between 0 and v. A departure from
// holding the frame at rest, only for a step the exact rows leave without an answer: a long step
// (dt 0.05) brought a frame moving at 0.27 m/s near the arm's singular pose to rest at 5.5 m/s^2,
// which took 56 rad/s^2 of joints limited to 30 (the least-norm answer; keeping its velocity
// took 44), while the widened rows have an answer. Returns whether a row was widened.
bool widen_moving_contact_rows(PreparedContactFamily& contacts);

// Near a singular pose of a chain holding a frame, the acceleration that keeps the frame held
// grows as the chain's speed squared over the least singular value of the frames' rows: the
// dual arm's holding arm at 0.009 to 0.023 with its joints at 2 rad/s needed 34 to 41 rad/s^2
// against a 30 limit for the frame's velocity products alone, and the next solve found no
// answer. predicted_holding_share is that need at the state a step with `ddq` leaves (the
// least-norm acceleration holding every frame there, J'+ dJ' v', as a share of each joint's
// acceleration limit; 0 where it cannot be evaluated, which the next solve then reports), kept
// with its next velocity and rows in `contacts`.
double predicted_holding_share(PreparedContactFamily& contacts, const RobotModel& model,
                               const std::vector<ContactAccelerationConstraint>& list,
                               const Eigen::VectorXd& q, const Eigen::VectorXd& dq,
                               const Eigen::VectorXd& ddq, double dt,
                               const Eigen::VectorXd& acceleration_limits);
// The fastest joint the frames' rows move at the end of the step predicted_holding_share read.
double held_chain_fastest(const PreparedContactFamily& contacts);
// Keeps the cap in force (if any) to go back to.
void keep_held_chain_speed_cap(PreparedContactFamily& contacts);
// After predicted_holding_share: a record after the frames' caps the speed at the step's end of
// each joint the frames' rows move at `cap` (sqrt(aim / share) times the fastest of them brings
// the velocity products down to about `aim`); a joint faster than that brakes toward it with at
// most what the joint box [lower, upper] gives, so the cap always meets the box. Returns whether
// a cap was written.
bool cap_held_chain_speed(PreparedContactFamily& contacts, const Eigen::VectorXd& dq,
                          const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, double dt,
                          double cap);
// Back to the cap keep_held_chain_speed_cap kept (none if there was none).
void restore_held_chain_speed_cap(PreparedContactFamily& contacts);

// The family's rows of the road's solve into its slot (see RowFamilyEntry::prepare).
bool prepare_contact_rows(AccelerationSolveRoad& road);

}  // namespace soravel::detail
