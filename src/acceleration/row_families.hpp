// The hard-row families of the acceleration solve whose rows are row records: their slots in the
// stacking order and their one registration, which says how messages name each family and how
// the road stacks and accepts its rows.
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "soravel/acceleration_records.hpp"

namespace soravel::detail {

struct AccelerationSolveRoad;

// Families keep their place in this order whether present or not.
enum RowFamilySlotIndex : std::size_t {
  kAffineSlot,
  kFrozenNextVelocitySlot,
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
  // Rows stacked in a block of their own narrowed to the backend's tolerance; otherwise they go
  // straight into the stack.
  bool narrowed_block;
  // Whether the answer ddq meets the family's rows.
  bool (*accepts)(const AccelerationSolveRoad& road,
                  const std::vector<AffineAccelerationConstraint>& rows, const Eigen::VectorXd& ddq);
  // The axes the rows of request `id` stand for, one per row, from its mask; null where the
  // family's rows are named by their index.
  bool (*masked_axes)(const AccelerationSolveOptions& options, const std::string& id,
                      std::vector<int>& axes);
};

// The registration of every row-record family, in slot order.
extern const std::array<RowFamilyEntry, kRowFamilySlotCount> kRowFamilies;

}  // namespace soravel::detail
