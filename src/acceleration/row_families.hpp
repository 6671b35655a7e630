// The hard-row families of the acceleration solve: their slots in the stacking order and their
// one registration, which says how messages name each family and how the road stacks, labels and
// accepts its rows.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "acceleration/give_way_ladder.hpp"
#include "detail/constraints/hard_row_assembly.hpp"
#include "soravel/acceleration_records.hpp"

namespace soravel::detail {

struct AccelerationSolveRoad;

// The joint acceleration interval of a state (the ends of its joint box), as the families that
// shape or check their rows within it read it.
struct JointAccelerationInterval {
  const Eigen::VectorXd& lower;
  const Eigen::VectorXd& upper;
};

// The state's dynamics under the solve's torque limits (mass matrix, bias torques, limits), as
// the families whose braking the torque limits bound read them; all null where the solve has no
// torque limits or their preparation failed.
struct StateTorqueDynamics {
  const Eigen::MatrixXd* mass_matrix = nullptr;
  const Eigen::VectorXd* bias = nullptr;
  const Eigen::VectorXd* limits = nullptr;
};

// Families keep their place in this order whether present or not.
enum RowFamilySlotIndex : std::size_t {
  kJointBoxSlot,
  kNativeCollisionSlot,
  kEffortSlot,
  kAffineSlot,
  kFrozenNextVelocitySlot,
  kLiftedRowsSlot,  // the velocity collision lift's, for the solves of its call
  kLockSlot,
  kTaskBoundsSlot,
  kCentroidalBoundsSlot,
  kContactSlot,
  kTightPointSlot,
  kTightFramePoseSlot,
  kTorsoPoseBoundSlot,
  kRelativePoseSlot,
  kComSupportPolygonSlot,
  kCapturePointSlot,
  kZmpSlot,
  kRowFamilySlotCount,
};

// A run of slots the road prepares together, in slot order.
struct SlotRun {
  std::size_t first, end;
};
// The runs in the road's order: the families of the state (before the allocation), those after
// the allocation, the families of row records, the rest before the task levels, and those after
// the task levels.
inline constexpr SlotRun kStateFamilies{kJointBoxSlot, kEffortSlot};
inline constexpr SlotRun kAfterAllocationFamilies{kEffortSlot, kAffineSlot};
inline constexpr SlotRun kRowRecordFamilies{kAffineSlot, kLockSlot};
inline constexpr SlotRun kBeforeLevelFamilies{kLockSlot, kTaskBoundsSlot};
inline constexpr SlotRun kAfterLevelFamilies{kTaskBoundsSlot, kRowFamilySlotCount};

// A stacked row's request and index, as a contradiction names it, and what a message adds to
// the index (a joint's name, and where holding the state breaks its torque limit, the torque
// that needs). The texts are the road's own, read only where a message is written.
// What a contradiction counts a family's rows in.
enum class ConflictUnit : unsigned char { JOINTS, ROWS, AXES };
struct ConflictLabel {
  const char* request;         // the family's name; with `source`, "<request> '<source>'"
  const std::string* source;
  ConflictUnit unit;
  int index;
  const std::string* joint = nullptr;  // a name not empty follows the index as " '<joint>'"
  // Holding the state needs `need` against the joint's limit `limit`, which it breaks.
  bool holding_breaks = false;
  double need = 0.0, limit = 0.0;
};

// The rows of a family that are no row records (the joint box, the effort and holding rows, the
// locks): the family stacks, labels and accepts them itself.
struct OwnRowFamily {
  Eigen::Index (*row_count)(const AccelerationSolveRoad& road);
  // Into `block`, the family's kept block, and onto the assembly; true where there is nothing
  // to stack.
  bool (*stack)(AccelerationSolveRoad& road, HardRowBlock& block, HardRowAssembly& assembly);
  void (*label)(const AccelerationSolveRoad& road, std::vector<ConflictLabel>& labels);
  // True where the answer meets the rows (and is left on them); false after the road's failure.
  // Null where the answer is not checked against them (the locks' rows are, by their request).
  bool (*accept)(AccelerationSolveRoad& road, Eigen::VectorXd& ddq);
  // Accepted after every other family (the effort rows, by the answer's torques).
  bool accepted_last;
};

// How a family gives way one rung of the ladder (give_way_ladder.hpp) for a reason.
struct GiveWayHook {
  // Whether the family has rows that may give way for `reason`, at the road as it stands.
  bool (*may)(const AccelerationSolveRoad& road, GiveWayReason reason);
  // Its rows eased for `reason` (the road stacks them again); FAILED after the road's failure.
  GiveWayOutcome (*give_way)(AccelerationSolveRoad& road, GiveWayReason reason);
  // No rows give way for the reason after this family's: a failure names the contradiction.
  bool last;
  // After a solved run, the reason the family's own check of the answer gives to climb (NONE:
  // the answer holds for it); `pass_starts`: the run is the pass's first solved one, so the
  // count of the family's own rungs starts again. Null where the family checks none. The last
  // family's check runs first, then the others back to the first of kGiveWayOrder.
  GiveWayReason (*check_answer)(AccelerationSolveRoad& road, bool pass_starts);
};

// The rows a family prepared for this solve.
struct RowFamilySlot {
  const std::vector<AffineAccelerationConstraint>* rows = nullptr;  // null: family absent
  Eigen::Index row_count = 0;
};

// One family as the road sees it.
struct RowFamilyEntry {
  const char* name;                // as a contradiction names the family's requests
  const char* assembly_failure;    // where its rows do not stack
  const char* acceptance_failure;  // where the answer leaves its rows
  // Prepares the family's rows at the road's (q, dq, dt) into its slot; true, leaving the family
  // absent, where the solve asks for none; false after the road's fresh failure.
  bool (*prepare)(AccelerationSolveRoad& road);
  // Checks the family's records, with those of the other families of row records (the affine,
  // frozen and lifted rows) and before any of them is prepared; false after the road's fresh
  // failure. Null where its preparation checks its requests.
  bool (*validate)(AccelerationSolveRoad& road);
  // Rows stacked in a block of their own narrowed to the backend's tolerance; otherwise they go
  // straight into the stack.
  bool narrowed_block;
  // Whether the answer ddq meets the family's rows.
  bool (*accepts)(const AccelerationSolveRoad& road,
                  const std::vector<AffineAccelerationConstraint>& rows, const Eigen::VectorXd& ddq);
  // True where the accepted step's integrated next state meets the family, next_box being that
  // state's joint acceleration interval; false after the road's failure (its rows tightened
  // where a re-solve may meet the check). Null where the family checks no next state.
  bool (*accepts_next_state)(AccelerationSolveRoad& road,
                             const JointAccelerationInterval& next_box);
  // The axes the rows of request `id` stand for, one per row, from its mask; null where the
  // family's rows are named by their index.
  bool (*masked_axes)(const AccelerationSolveOptions& options, const std::string& id,
                      std::vector<int>& axes);
  // Rows named by the family alone, not by the request's identifier.
  bool named_by_family;
  // A refused answer keeps the working result (what the backend reported) instead of a fresh
  // one.
  bool refused_on_working;
  // Non-null for a family whose rows are no row records; its rows then have no slot.
  const OwnRowFamily* own;
  // Non-null for a family whose rows may give way (kGiveWayOrder).
  const GiveWayHook* give_way;
};

// The registration of every row-record family, in slot order.
extern const std::array<RowFamilyEntry, kRowFamilySlotCount> kRowFamilies;

// The families asked in turn to give way where no acceleration meets the hard rows: the frame
// pose families' stop rows are set aside (one hook for both, on the torso pose bound's entry),
// a held frame's rows that bring it to rest widen, then the holding rows relax, then the joint
// box brakes at the acceleration limits.
inline constexpr std::array<RowFamilySlotIndex, 4> kGiveWayOrder = {
    kTorsoPoseBoundSlot, kContactSlot, kEffortSlot, kJointBoxSlot};

// The order the accepted step's next state is checked in: the pose and balance families, the
// native collision certificate, all within the next state's joint box, then the joint box's own
// velocity and position limits (which read no next box).
inline constexpr std::array<RowFamilySlotIndex, 9> kNextStateCheckOrder = {
    kTightPointSlot,       kTightFramePoseSlot, kTorsoPoseBoundSlot,
    kRelativePoseSlot,     kComSupportPolygonSlot, kCapturePointSlot,
    kZmpSlot,              kNativeCollisionSlot,   kJointBoxSlot};

// The families of a run prepared in slot order, all of them checked first (those with a check: the
// families of row records, in one registry of source ids) so that none is prepared before every
// record passed; false after the road's fresh failure.
bool prepare_families(AccelerationSolveRoad& road, SlotRun run);

// The accepted step's integrated next state checked by every family present there (in
// kNextStateCheckOrder); false after the road's failure.
bool accept_next_state(AccelerationSolveRoad& road);

// Zero acceleration lies outside the state's joint box by more than the acceptance band:
// braking is unavoidable.
bool joint_box_excludes_rest(const AccelerationSolveRoad& road);

// The rows the hard-row assembly keeps room for, `rows` stacked: a holding row of every joint
// besides, so that holding rows coming in allocate nothing.
Eigen::Index hard_row_room(const AccelerationSolveRoad& road, Eigen::Index rows);

// A family in force checks the answer after each level (its re-solve starts from the first
// level's answer that fails it): the backend keeps those answers.
bool families_read_level_answers(const AccelerationSolveRoad& road);

// The state's torque dynamics, prepared with the joint box.
StateTorqueDynamics state_torque_dynamics(const AccelerationSolveRoad& road);

// The working result's record of the families in force after a backend run: the effort rows,
// the native rows and their diagnostics.
void report_families_in_force(AccelerationSolveRoad& road);

// The result's saturation lists: the joints whose answer stands on an end of the joint box, by
// that end's reasons.
void list_saturated_joints(AccelerationSolveRoad& road);

}  // namespace soravel::detail
