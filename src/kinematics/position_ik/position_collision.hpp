// The post-step collision rule of the iterative position IK.
#pragma once

#include <optional>
#include <vector>

namespace soravel::detail {

struct PostStepCollisionDecision {
  bool reject = false;  // undo the step
  bool stop = false;    // and end the solve: the configuration before the step was safe
};

// Judges one step from the smallest collision distance before and after it (absent: no active
// pair, read as far away on both sides) and the per-pair margins to the minimum distance. A
// step is rejected when it enters the minimum distance, loses more than 5e-4 of an already
// violated distance, deepens a penetration beyond -0.02 by more than 0.02, or worsens a pair's
// margin.
PostStepCollisionDecision decide_post_step_collision(double min_distance,
                                                     std::optional<double> before,
                                                     std::optional<double> after,
                                                     const std::vector<double>& margins_before,
                                                     const std::vector<double>& margins_after);

}  // namespace soravel::detail
