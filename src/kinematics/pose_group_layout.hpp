// Moving a pose task group between its merged and split layouts, shared by the solve-boundary
// switch and the position-step restore.
#pragma once

#include "soravel/kinematics_solver.hpp"

namespace soravel::detail {

// Moves a switching group to layout: the pose task runs in MERGED, the split pair in SPLIT. A
// group the caller switched off (no task active) only records the layout, so that a switch never
// turns its tool back on; a later set_active(true) follows the recorded layout.
void apply_group_layout(PoseTaskGroup& group, TaskLayout layout);

}  // namespace soravel::detail
