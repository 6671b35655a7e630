// Contact frames held still: J qdd + dJ qd = a on the frame's linear rows (point contact) or all
// six rows (rigid contact), LOCAL_WORLD_ALIGNED. The bias is the classical acceleration drift of
// the frame (it carries omega x v), so a held point does not slide. A frame at rest gets a = 0. A
// step integrated along a = 0 still leaves the frame moving by O(dt^2), and a = 0 keeps that
// velocity, so the drift would add up step after step until the arm could not follow the frame;
// a frame that moves (v = J qd) is therefore asked a = -v / dt, which brings it to rest within the
// step as the solve integrates (qd + dt qdd). Where that leaves no acceleration within the other
// rows, the step is solved again with each moving axis asked for no more than to keep its
// velocity and no less than to come to rest, a between 0 and -v / dt (see widen_moving_contact_rows).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/prepared_records.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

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

}  // namespace soravel::detail
