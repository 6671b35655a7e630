// Contact frames held still: J qdd + dJ qd = a on the frame's linear rows (point contact) or all
// six rows (rigid contact), LOCAL_WORLD_ALIGNED. The bias is the classical acceleration drift of
// the frame (it carries omega x v), so a held point does not slide. A frame at rest gets a = 0. A
// step integrated along a = 0 still leaves the frame moving by O(dt^2), and a = 0 keeps that
// velocity, so the drift would add up step after step until the arm could not follow the frame;
// a frame that moves (v = J qd) is therefore asked a = -v / dt, which brings it to rest within the
// step as the solve integrates (qd + dt qdd).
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

}  // namespace soravel::detail
