/*
 * Freezes chosen joints at a reference configuration and merges what they carry into the nearest
 * kept ancestor. One pass over the joints composes the frozen transforms, folding a locked joint's
 * inertia or adding a kept joint to the new model. Two passes over the frames then re-express them
 * and renumber their parents.
 */
#include "soravel/rigid_body/reduced.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "soravel/rigid_body/kinematics.hpp"

namespace soravel::rigid_body {

Model build_reduced_model(const Model& model, const std::vector<JointIndex>& locked_joints,
                          const Eigen::Ref<const VectorXd>& q_ref) {
  const std::string what = "build_reduced_model: ";
  if (q_ref.size() != model.nq) {
    throw std::invalid_argument(what + "q_ref has size " + std::to_string(q_ref.size()) +
                                ", expected " + std::to_string(model.nq));
  }
  const std::size_t nj = static_cast<std::size_t>(model.njoints);
  std::vector<bool> locked(nj, false);
  for (const JointIndex j : locked_joints) {
    if (j == 0) throw std::invalid_argument(what + "the universe joint cannot be locked");
    if (j >= nj) throw std::invalid_argument(what + "no joint of index " + std::to_string(j));
    // A flag per joint makes repeated entries in locked_joints harmless.
    locked[j] = true;
  }
  // Only the locked joints' entries of q_ref are used, so the others may hold anything.
  for (std::size_t j = 1; j < nj; ++j) {
    if (!locked[j]) continue;
    const JointModel& joint = model.joints[j];
    if (!q_ref.segment(joint.idx_q, joint.nq).allFinite()) {
      throw std::invalid_argument(what + "q_ref of locked joint '" + model.names[j] +
                                  "' is not finite");
    }
  }

  Model reduced;
  reduced.name = model.name;
  reduced.gravity = model.gravity;
  reduced.inertias[0] = model.inertias[0];

  // anchor[j]: nearest kept joint at or above j. offset[j]: j's joint frame (moved to q_ref for
  // a locked joint) in the anchor's frame; identity for a kept joint.
  std::vector<JointIndex> anchor(nj, 0);
  std::vector<SE3> offset(nj);
  std::vector<JointIndex> index(nj, 0);  // reduced index of a kept joint
  // Parents come before children, so the anchor, offset and index of the parent are ready when
  // read.
  for (std::size_t j = 1; j < nj; ++j) {
    const JointModel& joint = model.joints[j];
    const JointIndex parent = model.parents[j];
    // With joint 1 kept, 2 locked and 3 kept in a chain, offset[2] is placement 2 times its
    // transform at q_ref, and joint 3 is added under joint 1 at offset[2] times placement 3.
    const SE3 placement = locked[parent] ? offset[parent] * model.joint_placements[j]
                                         : model.joint_placements[j];
    if (locked[j]) {
      anchor[j] = anchor[parent];
      offset[j] = placement * joint_transform(joint, q_ref.data() + joint.idx_q);
      // The inertia must be expressed in the anchor's frame before it is summed. Under the
      // universe the sum goes to entry 0.
      reduced.inertias[index[anchor[j]]] += model.inertias[j].se3_action(offset[j]);
    } else {
      anchor[j] = j;
      index[j] = reduced.add_joint(
          index[anchor[parent]], joint, placement, model.names[j],
          model.lower_position_limit.segment(joint.idx_q, joint.nq),
          model.upper_position_limit.segment(joint.idx_q, joint.nq),
          model.velocity_limit.segment(joint.idx_v, joint.nv),
          model.effort_limit.segment(joint.idx_v, joint.nv));
      reduced.inertias[index[j]] += model.inertias[j];
    }
  }

  // Frames in the same order; parent frames are mapped once every frame has its new index.
  const std::size_t nf = model.frames.size();
  std::vector<FrameIndex> frame_index(nf, 0);
  std::vector<bool> added(nf, false);
  for (std::size_t f = 0; f < nf; ++f) {
    Frame frame = model.frames[f];
    const JointIndex j = frame.parent_joint;
    if (locked[j]) {
      frame.placement = offset[j] * frame.placement;
      if (frame.type == JOINT) {
        frame.type = FIXED_JOINT;
        frame.inertia = model.inertias[j];  // now folded into the anchor through this frame
      }
    }
    frame.parent_joint = index[anchor[j]];
    // add_frame returns an index whether or not it stored the frame; only the list's growth tells
    // the two apart.
    const std::size_t before = reduced.frames.size();
    frame_index[f] = reduced.add_frame(frame);
    added[f] = reduced.frames.size() > before;
  }
  for (std::size_t f = 0; f < nf; ++f) {
    // A merged frame keeps the parent of the one stored first.
    if (!added[f]) continue;
    const FrameIndex parent = model.frames[f].parent_frame;
    // A parent index out of range falls back to frame 0.
    reduced.frames[frame_index[f]].parent_frame = parent < nf ? frame_index[parent] : 0;
  }
  return reduced;
}

}  // namespace soravel::rigid_body
