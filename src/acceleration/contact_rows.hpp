// Contact frames held at zero acceleration: J qdd + dJ qd = 0 on the frame's linear rows (point
// contact) or all six rows (rigid contact), LOCAL_WORLD_ALIGNED. The bias is the classical
// acceleration drift of the frame (it carries omega x v), so a held point does not slide.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "detail/constraints/affine_rows.hpp"
#include "acceleration/prepared_records.hpp"
#include "soravel/acceleration_records.hpp"
#include "soravel/model.hpp"

namespace soravel::detail {

// Reads the model's kinematics as last updated (the solve's q and qd).
PreparedContactFamily prepare_contact_acceleration_constraints(
    const RobotModel& model, const std::vector<ContactAccelerationConstraint>& contacts,
    SourceIdRegistry& source_ids);
// The same into `out`, whose records keep their storage.
void prepare_contact_acceleration_constraints(
    PreparedContactFamily& out, const RobotModel& model,
    const std::vector<ContactAccelerationConstraint>& contacts, SourceIdRegistry& source_ids);

}  // namespace soravel::detail
