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
