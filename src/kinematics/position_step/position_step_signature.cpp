// The target signature of the position step: what the last top-level step was asked to do, the
// per-target motion since then, and the rule that tells a continuing command from a new one.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

// Bounds the translation distance and the rotation angle separately.
constexpr double kSamePose = 1e-9;
constexpr double kSameValue = 1e-12;
// Marks the second key of a task; it is cut off below so that both targets share the task's motion
// record.
const std::string kSecondarySuffix = "#secondary";

double translation_change(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  return (a.block<3, 1>(0, 3) - b.block<3, 1>(0, 3)).norm();
}

// Angle of the rotation from a to b, taken from the logarithm of the relative rotation. Non-finite
// input gives NaN, which same_pose treats as different and the motion record as infinite.
double rotation_change(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  const Eigen::Matrix3d relative = a.block<3, 3>(0, 0).transpose() * b.block<3, 3>(0, 0);
  if (!relative.allFinite()) return std::numeric_limits<double>::quiet_NaN();
  return rotation_log_vector(relative).norm();
}

bool same_pose(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  const double t = translation_change(a, b);
  const double r = rotation_change(a, b);
  return std::isfinite(t) && std::isfinite(r) && t <= kSamePose && r <= kSamePose;
}

bool same_poses(const std::vector<Eigen::Matrix4d>& a, const std::vector<Eigen::Matrix4d>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_pose(a[i], b[i])) return false;
  return true;
}

bool all_finite(const std::vector<Eigen::Matrix4d>& poses) {
  return std::all_of(poses.begin(), poses.end(),
                     [](const Eigen::Matrix4d& pose) { return pose.allFinite(); });
}

bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  // The negated comparison also makes a NaN count as different.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::abs(a[i] - b[i]) <= kSameValue)) return false;
  return true;
}

}  // namespace

// Expresses the target in the continuity frame, so a motion shared by frame and target is no
// change. With an unrotated frame at x = 1 and a target at x = 1.5 the result is 0.5, and it stays
// 0.5 when both shift by 0.2.
Eigen::Matrix4d KinematicsSolver::canonicalize_position_step_signature_pose(
    const std::string& task_name, const Eigen::Matrix4d& target_pose,
    const std::optional<SE3>& continuity_frame_pose) const {
  if (!continuity_frame_pose) return target_pose;
  // A relative frame task's target is already relative.
  const std::shared_ptr<Task> task = get_task(task_name);
  if (task && std::dynamic_pointer_cast<RelativeFrameTask>(task)) return target_pose;
  const Eigen::Matrix3d Rf = continuity_frame_pose->rotation();
  const Eigen::Vector3d tf = continuity_frame_pose->translation();
  Eigen::Matrix4d out = Eigen::Matrix4d::Identity();
  out.block<3, 3>(0, 0) = Rf.transpose() * target_pose.block<3, 3>(0, 0);
  out.block<3, 1>(0, 3) = Rf.transpose() * (target_pose.block<3, 1>(0, 3) - tf);
  return out;
}

// Records how far each target moved since the stored signature, for the projection's weight. It
// must run before update_position_step_target_signature replaces that signature, or the changes
// would all be measured as zero. With no stored signature or different keys the record stays
// empty, and the projection falls back to the task error.
void KinematicsSolver::update_position_step_target_motion_blocks(
    const PositionStepTargetSignature& signature) {
  position_step_target_motion.clear();
  if (!position_step_target_signature) return;
  const PositionStepTargetSignature& stored = *position_step_target_signature;
  if (signature.keys != stored.keys) return;
  // Canonical poses are used only if both signatures have the same number of them; otherwise the
  // plain targets are compared.
  const bool canonical = !stored.canonical_poses.empty() &&
                         signature.canonical_poses.size() == stored.canonical_poses.size();
  const std::vector<Eigen::Matrix4d>& before =
      canonical ? stored.canonical_poses : stored.target_poses;
  const std::vector<Eigen::Matrix4d>& after =
      canonical ? signature.canonical_poses : signature.target_poses;
  if (before.size() != after.size()) return;
  if (signature.keys.size() < after.size()) return;
  // Keeps the larger change of targets sharing a key: 0.001 and then 0.004 gives 0.004. A
  // non-finite change becomes infinity, because a NaN could be lost in the maximum.
  const auto larger = [](double held, double change) {
    return std::isfinite(change) ? std::max(held, change) : std::numeric_limits<double>::infinity();
  };
  for (std::size_t i = 0; i < after.size(); ++i) {
    std::string key = signature.keys[i];
    if (key.size() >= kSecondarySuffix.size() &&
        key.compare(key.size() - kSecondarySuffix.size(), kSecondarySuffix.size(),
                    kSecondarySuffix) == 0)
      key.erase(key.size() - kSecondarySuffix.size());
    PositionStepTargetMotion& motion = position_step_target_motion[key];
    motion.translation_change =
        larger(motion.translation_change, translation_change(before[i], after[i]));
    motion.rotation_change = larger(motion.rotation_change, rotation_change(before[i], after[i]));
  }
}

// Compares without storing anything. If both signatures have canonical poses these alone decide,
// so a target carried along by its frame is unchanged even though its plain pose differs.
bool KinematicsSolver::position_step_target_geometry_changed(
    const PositionStepTargetSignature& signature) const {
  if (!position_step_target_signature) return true;
  const PositionStepTargetSignature& stored = *position_step_target_signature;
  if (signature.keys != stored.keys) return true;
  if (!stored.canonical_poses.empty() && !signature.canonical_poses.empty())
    return !same_poses(stored.canonical_poses, signature.canonical_poses);
  if (stored.target_poses.size() != signature.target_poses.size()) return true;
  if (stored.target_poses.empty()) return false;
  return !same_poses(stored.target_poses, signature.target_poses);
}

// Returns true only when a new command replaces a stored one. The first signature and non-finite
// input return false too, so false does not prove that a command continues.
bool KinematicsSolver::update_position_step_target_signature(PositionStepTargetSignature signature) {
  const bool finite_values = std::all_of(signature.values.begin(), signature.values.end(),
                                         [](double v) { return std::isfinite(v); });
  // A non-finite signature is not stored, since nothing could be compared with it; the continuity
  // state is reset instead.
  if (!all_finite(signature.target_poses) || !all_finite(signature.canonical_poses) ||
      !finite_values) {
    reset_position_step_continuity_state();
    return false;
  }
  if (!position_step_target_signature) {
    reset_position_step_merit_window();
    merit_window.baseline_errors.reset();
    position_step_collision_command_floors.clear();
    position_step_target_signature = std::move(signature);
    return false;
  }
  const PositionStepTargetSignature& stored = *position_step_target_signature;
  const std::int64_t r_new = signature.continuity_command_revision;
  const std::int64_t r_old = stored.continuity_command_revision;
  const bool same_targets = same_poses(signature.target_poses, stored.target_poses);
  // A different set of targets is a new command whatever the revisions say.
  bool new_command = signature.keys != stored.keys ||
                     signature.target_poses.size() != stored.target_poses.size() ||
                     signature.canonical_poses.size() != stored.canonical_poses.size();
  // Once a revision is stored, it decides over the poses: 4 followed by 4 continues even if the
  // target moved, while 5 or a negative value starts a new command even if it did not.
  if (r_old >= 0) new_command = new_command || r_new != r_old || r_new < 0;
  if (r_old < 0 && r_new >= 0) new_command = true;
  // Without revisions the poses decide. A moved target still continues the command if its
  // canonical poses are present and unchanged.
  if (r_old < 0 && r_new < 0 && !same_targets &&
      (signature.canonical_poses.empty() ||
       !same_poses(signature.canonical_poses, stored.canonical_poses)))
    new_command = true;
  if (new_command) {
    reset_position_step_merit_window();
    merit_window.baseline_errors.reset();
    position_step_target_signature = std::move(signature);
    return true;
  }
  // Changed values restart the merit window, because its errors were gathered under the old ones,
  // but the command itself continues.
  if (!same_values(signature.values, stored.values)) {
    reset_position_step_merit_window();
    merit_window.baseline_errors.reset();
  }
  // Without revisions the canonical reference stays where the command began.
  if (r_old < 0 && r_new < 0 && same_targets) signature.canonical_poses = stored.canonical_poses;
  // stored refers to this same object, so it must not be read for old values after the move.
  position_step_target_signature = std::move(signature);
  return false;
}

}  // namespace soravel
