// Frame kinematic differentials at the model's current state or at an explicit state.
#include <algorithm>
#include <stdexcept>

#include "detail/differential/differential_internal.hpp"
#include "rigid_body/jacobian_detail.hpp"
#include "rigid_body/kinematics_detail.hpp"
#include "soravel/rigid_body/jacobians.hpp"
#include "soravel/rigid_body/kinematics.hpp"

namespace soravel::detail {

namespace {

// Produces the placement, world-aligned Jacobian and Jacobian bias of one frame or of a pair,
// along two paths. The current-state functions query the model; the explicit-state ones work in a
// rigid_body::Data workspace. There the name is resolved, q, v and the workspace are checked,
// compute_state fills the workspace as far as the frames need, and a reading step turns its
// contents into the differential. That order matters, since the reading step takes whatever the
// workspace holds. A workspace is overwritten by the next evaluation, so it serves one state at a
// time.
constexpr const char* kMissingFrame = "frame differential requires an existing robot frame";

void require_frame(const RobotModel& robot, const std::string& frame) {
  if (!robot.has_frame(frame)) throw std::invalid_argument(kMissingFrame);
}

// The model's index of a frame name, as its own queries resolve it (the preparation does too),
// in one look-up of the name: the path checks resolve a frame at every sample.
rigid_body::FrameIndex frame_index(const RobotModel& robot, const std::string& frame) {
  const rigid_body::Model& model = robot.model;
  const auto found = robot.frame_map.find(frame);
  // An unknown name takes the value frames.size(), one past the last index, so the single range
  // test below refuses it together with a stored index beyond the model's frames.
  const rigid_body::FrameIndex index =
      found != robot.frame_map.end() ? static_cast<rigid_body::FrameIndex>(found->second)
                                     : static_cast<rigid_body::FrameIndex>(model.frames.size());
  if (index >= model.frames.size()) throw std::invalid_argument(kMissingFrame);
  return index;
}

// The placement of one frame from its joint's, as update_frame_placements forms every frame's.
void place_frame(const rigid_body::Model& model, rigid_body::Data& workspace,
                 rigid_body::FrameIndex index) {
  // Frame 0 is the identity whatever q is, so no joint placement is read for it.
  if (index == 0) {
    workspace.oMf[0].setIdentity();
    return;
  }
  const rigid_body::Frame& f = model.frames[index];
  // Reads oMi of the parent joint, so the forward kinematics of the same state must have run
  // first.
  workspace.oMf[index] = workspace.oMi[f.parent_joint] * f.placement;
}

// Forward kinematics with velocities, joint Jacobians with their time variation and the placement
// of the frames asked for at (q, v), through the later of their joints: a frame reads only its
// joint's ancestors, which come before it. The scratch's other frames and later joints are left
// as they were.
void compute_state(const RobotModel& robot, rigid_body::Data& workspace, const Eigen::VectorXd& q,
                   const Eigen::VectorXd& v, rigid_body::FrameIndex a, rigid_body::FrameIndex b) {
  const rigid_body::Model& model = robot.model;
  rigid_body::detail::check_data(model, workspace, "frame differential");
  // The kinematics below receive q and v as bare pointers, which carry no length, so the sizes
  // have to be settled here.
  rigid_body::detail::check_size(q.size(), model.nq, "q", "frame differential");
  rigid_body::detail::check_size(v.size(), model.nv, "v", "frame differential");
  // One past the last joint needed. Frames on joints 3 and 5 give max(3, 5) + 1 = 6, which covers
  // joints 0 to 5; stopping at the smaller one would leave the other frame's chain at an earlier
  // state.
  const std::size_t end =
      static_cast<std::size_t>(std::max(model.frames[a].parent_joint, model.frames[b].parent_joint)) + 1;
  rigid_body::detail::forward_kinematics_through(model, workspace, q.data(), v.data(), end);
  // The joint Jacobians rest on the placements of the forward pass, and their time variation on
  // its velocities too, so the three calls keep this order and this same end.
  rigid_body::detail::fill_joint_jacobians(model, workspace, end);
  rigid_body::detail::fill_joint_jacobians_time_variation(model, workspace, end);
  place_frame(model, workspace, a);
  // A relative query may name one frame twice; it is then placed once.
  if (b != a) place_frame(model, workspace, b);
}

}  // namespace

// The Jacobian and the bias are asked for in the same reference frame, as they belong to one
// acceleration, J * v_dot + bias. The model's state must not change between the three queries.
FrameKinematicDifferential evaluate_frame_kinematic_differential(const RobotModel& robot,
                                                                 const std::string& frame) {
  require_frame(robot, frame);
  FrameKinematicDifferential out;
  out.placement = robot.get_frame_pose(frame);
  out.jacobian = robot.get_frame_jacobian(frame, ReferenceFrame::LOCAL_WORLD_ALIGNED);
  out.jacobian_bias = robot.get_frame_jacobian_bias(frame, ReferenceFrame::LOCAL_WORLD_ALIGNED);
  return out;
}

// No difference is formed here: both frames stay in world-aligned axes, and the caller combines
// them.
RelativeFrameKinematicDifferential evaluate_relative_frame_kinematic_differential(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b) {
  RelativeFrameKinematicDifferential out;
  out.frame_a = evaluate_frame_kinematic_differential(robot, frame_a);
  out.frame_b = evaluate_frame_kinematic_differential(robot, frame_b);
  return out;
}

// Runs before compute_state, so refused input leaves the workspace as it was. The oMi and oMf
// counts matter because both arrays are then indexed with the model's own joint and frame numbers.
void validate_frame_differential_scratch(const RobotModel& robot,
                                         const rigid_body::Data& workspace,
                                         const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  if (q.size() != robot.model.nq || v.size() != robot.model.nv) {
    throw std::invalid_argument("frame differential state dimensions are inconsistent");
  }
  if (!q.allFinite() || !v.allFinite()) {
    throw std::invalid_argument("frame differential state must contain only finite values");
  }
  if (workspace.oMi.size() != static_cast<std::size_t>(robot.model.njoints) ||
      workspace.oMf.size() != robot.model.frames.size()) {
    throw std::invalid_argument("frame differential scratch data does not match the robot model");
  }
}

namespace {

// The differential of the frame at `index`, found by its name as frame_index does.
void compute_frame_kinematic_differential(const RobotModel& robot, rigid_body::Data& workspace,
                                          rigid_body::FrameIndex index, const Eigen::VectorXd& v,
                                          FrameKinematicDifferential& out, Eigen::MatrixXd& dJ) {
  const rigid_body::Model& model = robot.model;
  // The index has to be one that compute_state was given for this state; another entry of oMf may
  // still hold an earlier placement.
  out.placement = workspace.oMf[index];
  // Sizes and clears in one step, so a column that the call below does not write reads zero and
  // not the value of a previous frame.
  out.jacobian.setZero(6, model.nv);
  rigid_body::frame_jacobian(model, workspace, index, ReferenceFrame::LOCAL_WORLD_ALIGNED,
                             out.jacobian);
  // Without degrees of freedom there are no columns to multiply: the bias is zero and dJ is left
  // untouched.
  if (model.nv == 0) {
    out.jacobian_bias.setZero();
    return;
  }
  dJ.setZero(6, model.nv);
  rigid_body::frame_jacobian_time_variation(model, workspace, index,
                                            ReferenceFrame::LOCAL_WORLD_ALIGNED, dJ);
  // The part of the frame's acceleration that remains at zero joint acceleration. noalias writes
  // straight into the result, which must not share storage with dJ or v.
  out.jacobian_bias.noalias() = dJ * v;
}

}  // namespace

// Runs no kinematics, so v must be the velocity the workspace was filled with; another one would
// mix two velocities in dJ * v.
void compute_frame_kinematic_differential(const RobotModel& robot, rigid_body::Data& workspace,
                                          const std::string& frame, const Eigen::VectorXd& v,
                                          FrameKinematicDifferential& out, Eigen::MatrixXd& dJ) {
  // The frame the model's own queries resolve the name to, as the preparation does.
  compute_frame_kinematic_differential(robot, workspace, frame_index(robot, frame), v, out, dJ);
}

// Allocates the result and dJ on each call; the form above lets a caller keep both.
FrameKinematicDifferential compute_frame_kinematic_differential(const RobotModel& robot,
                                                                rigid_body::Data& workspace,
                                                                const std::string& frame,
                                                                const Eigen::VectorXd& v) {
  FrameKinematicDifferential out;
  Eigen::MatrixXd dJ;
  compute_frame_kinematic_differential(robot, workspace, frame, v, out, dJ);
  return out;
}

// out and dJ stay untouched until the name, the state and the workspace have been accepted, so a
// call refused by those checks leaves the previous result in place.
void evaluate_frame_kinematic_differential_at_state(const RobotModel& robot,
                                                    rigid_body::Data& workspace,
                                                    const std::string& frame,
                                                    const Eigen::VectorXd& q,
                                                    const Eigen::VectorXd& v,
                                                    FrameKinematicDifferential& out,
                                                    Eigen::MatrixXd& dJ) {
  // Looked up once (a missing frame refused first): the path checks evaluate a frame many
  // times per solve.
  const rigid_body::FrameIndex index = frame_index(robot, frame);
  validate_frame_differential_scratch(robot, workspace, q, v);
  // Passing the one frame as both a and b ends the pass at its own joint.
  compute_state(robot, workspace, q, v, index, index);
  compute_frame_kinematic_differential(robot, workspace, index, v, out, dJ);
}

FrameKinematicDifferential evaluate_frame_kinematic_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  require_frame(robot, frame);
  validate_frame_differential_scratch(robot, workspace, q, v);
  const rigid_body::FrameIndex index = frame_index(robot, frame);
  compute_state(robot, workspace, q, v, index, index);
  // Resolves the name a second time, to the same index, since the robot is const and nothing
  // changes its frame map in between.
  return compute_frame_kinematic_differential(robot, workspace, frame, v);
}

// The workspace is built from robot.model and so fits it, but it is constructed anew for each
// call; a caller sampling many states should keep one and use the form above.
FrameKinematicDifferential evaluate_frame_kinematic_differential_at_state(
    const RobotModel& robot, const std::string& frame, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v) {
  rigid_body::Data workspace(robot.model);
  return evaluate_frame_kinematic_differential_at_state(robot, workspace, frame, q, v);
}

// One kinematic pass, up to the later of the two joints, serves both frames. Both are read right
// after it, before anything else can overwrite the workspace, so they describe the same state.
RelativeFrameKinematicDifferential evaluate_relative_frame_kinematic_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame_a,
    const std::string& frame_b, const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  require_frame(robot, frame_a);
  require_frame(robot, frame_b);
  validate_frame_differential_scratch(robot, workspace, q, v);
  compute_state(robot, workspace, q, v, frame_index(robot, frame_a), frame_index(robot, frame_b));
  RelativeFrameKinematicDifferential out;
  out.frame_a = compute_frame_kinematic_differential(robot, workspace, frame_a, v);
  out.frame_b = compute_frame_kinematic_differential(robot, workspace, frame_b, v);
  return out;
}

// As for a single frame, the temporary workspace lives for this call only; the result holds none
// of its storage.
RelativeFrameKinematicDifferential evaluate_relative_frame_kinematic_differential_at_state(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  rigid_body::Data workspace(robot.model);
  return evaluate_relative_frame_kinematic_differential_at_state(robot, workspace, frame_a,
                                                                 frame_b, q, v);
}

}  // namespace soravel::detail
