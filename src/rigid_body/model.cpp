/*
 * Holds the joint tree and the frames attached to it: joints are appended one at a time and given
 * offsets into the shared configuration and velocity vectors, and frames are looked up by name and
 * type. Because add_joint accepts only a parent that already exists, a parent's index is lower
 * than its child's, and sweeps can run in index order. The per-joint lists grow together and start
 * with the universe at index 0. Data sizes its buffers from the model's counts when constructed,
 * so it belongs after the last joint and frame are added.
 */
#include "soravel/rigid_body/model.hpp"

#include <stdexcept>

namespace soravel::rigid_body {

// The position is the numeric value of a JointKind. Aligned kinds come in runs of three, and the
// offset within the run picks the axis letter: 15 gives kAxes[1], hence "JointModelRUBY".
std::string short_name(int position) {
  static const char* const kAxes[] = {"X", "Y", "Z"};
  switch (position) {
    case 0:
    case 1:
    case 2:
      return std::string("JointModelR") + kAxes[position];
    case 3:
      return "JointModelFreeFlyer";
    case 4:
      return "JointModelPlanar";
    case 5:
      return "JointModelRevoluteUnaligned";
    case 6:
      return "JointModelSpherical";
    case 7:
      return "JointModelSphericalZYX";
    case 8:
      return "JointModelEllipsoid";
    case 9:
    case 10:
    case 11:
      return std::string("JointModelP") + kAxes[position - 9];
    case 12:
      return "JointModelPrismaticUnaligned";
    case 13:
      return "JointModelTranslation";
    case 14:
    case 15:
    case 16:
      return std::string("JointModelRUB") + kAxes[position - 14];
    case 17:
      return "JointModelRevoluteUnboundedUnaligned";
    case 18:
    case 19:
    case 20:
      return std::string("JointModelH") + kAxes[position - 18];
    case 21:
      return "JointModelHelicalUnaligned";
    case 22:
      return "JointModelUniversal";
    case 24:
      return "JointModelMimic";
    default:
      // 23 has no case of its own and lands here, as does a value outside the table.
      return "JointModelComposite";
  }
}

const char* frame_type_name(FrameType type) {
  switch (type) {
    case OP_FRAME: return "OP_FRAME";
    case JOINT: return "JOINT";
    case FIXED_JOINT: return "FIXED_JOINT";
    case BODY: return "BODY";
    case SENSOR: return "SENSOR";
  }
  return "";
}

std::string short_name(JointKind kind) { return short_name(static_cast<int>(kind)); }

// Rows 0 to 2 are linear and rows 3 to 5 angular, the same layout as exp6; column i is the motion
// at unit rate of the joint's velocity entry i.
MotionSubspace motion_subspace(const JointModel& joint) {
  MotionSubspace S(6, joint.nv);
  S.setZero();
  switch (joint.kind) {
    case JointKind::FreeFlyer:
      S.setIdentity();
      break;
    case JointKind::Planar:
      S(0, 0) = 1.0;
      S(1, 1) = 1.0;
      // The third planar velocity is a turn about z, so it goes to the last angular row.
      S(5, 2) = 1.0;
      break;
    case JointKind::PX:
    case JointKind::PY:
    case JointKind::PZ:
    case JointKind::PrismaticUnaligned:
      S.block<3, 1>(0, 0) = joint.axis;
      break;
    default:
      // Revolute kinds, bounded or not, arrive here and put their axis in the angular rows.
      if (joint.nv == 1) S.block<3, 1>(3, 0) = joint.axis;
      break;
  }
  return S;
}

Model::Model() {
  // Joint 0: the universe placeholder; frames are added by the builder.
  joints.push_back(JointModel{});
  names.push_back("universe");
  // The universe is its own parent, so index 0 ends a walk up the tree.
  parents.push_back(0);
  joint_placements.push_back(SE3::Identity());
  inertias.push_back(Inertia::Zero());
  children.emplace_back();
}

// Gives the path from the universe down to the joint, both included. The first loop counts, the
// second fills from the back: with parents 3 -> 1 -> 0, joint 3 has depth 3 and yields {0, 1, 3}.
std::vector<JointIndex> SupportChains::operator[](JointIndex joint) const {
  if (joint >= parents_.size()) throw std::out_of_range("supports: no joint of that index");
  std::size_t depth = 1;
  for (JointIndex j = joint; j != 0; j = parents_[j]) ++depth;
  std::vector<JointIndex> chain(depth);
  // Stopping on depth instead of on j != 0 lets the universe be written too.
  for (JointIndex j = joint; depth > 0; j = parents_[j]) chain[--depth] = j;
  return chain;
}

namespace {

// The NUL keeps the name apart from the type digits; without it "a1" with type 2 and "a" with type
// 12 would share the key "a12".
std::string frame_key(const std::string& name, unsigned type) {
  std::string key = name;
  key.push_back('\0');
  key += std::to_string(type);
  return key;
}

}  // namespace

// A missing name gives njoints, one past the last index; of repeated names the lowest index wins.
JointIndex Model::find_joint(const std::string& joint_name) const {
  for (std::size_t j = 0; j < names.size(); ++j) {
    if (names[j] == joint_name) return j;
  }
  return static_cast<JointIndex>(njoints);
}

bool Model::exists_joint(const std::string& joint_name) const {
  return find_joint(joint_name) < static_cast<JointIndex>(njoints);
}

// Returns nframes when nothing matches. Frames of different types may share a name, so a mask that
// covers two of them throws instead of picking one.
FrameIndex Model::find_frame(const std::string& frame_name, unsigned mask) const {
  FrameIndex found = static_cast<FrameIndex>(nframes);
  const auto take = [&](FrameIndex f) {
    if (found != static_cast<FrameIndex>(nframes)) {
      throw std::invalid_argument("several frames are named '" + frame_name +
                                  "'; give a frame type to choose one");
    }
    found = f;
  };
  // A key holds the exact type, so one key is probed for each bit of the mask. A frame whose type
  // combines bits would be missed this way; the scan below tests for overlap and finds it.
  if (frame_keys_usable()) {
    for (unsigned bit = 1; bit <= SENSOR; bit <<= 1) {
      if ((mask & bit) == 0) continue;
      const auto it = frame_keys_.find(frame_key(frame_name, bit));
      if (it != frame_keys_.end()) take(it->second);
    }
    return found;
  }
  for (std::size_t f = 0; f < frames.size(); ++f) {
    if ((frames[f].type & mask) && frames[f].name == frame_name) take(f);
  }
  return found;
}

// Stops at the first match, so a name that is ambiguous for find_frame simply counts as existing
// here.
bool Model::exists_frame(const std::string& frame_name, unsigned mask) const {
  if (frame_keys_usable()) {
    for (unsigned bit = 1; bit <= SENSOR; bit <<= 1) {
      if ((mask & bit) != 0 && frame_keys_.count(frame_key(frame_name, bit)) != 0) return true;
    }
    return false;
  }
  for (const Frame& frame : frames) {
    if ((frame.type & mask) && frame.name == frame_name) return true;
  }
  return false;
}

namespace {
// Clearing the lowest set bit leaves zero only for a power of two: 4 & 3 is 0, but 6 & 5 is 4.
bool single_bit(unsigned type) { return type != 0 && (type & (type - 1)) == 0; }
}  // namespace

// A frame whose name and type are already present is not stored: the index of the existing one
// comes back, and the new placement and inertia are dropped.
FrameIndex Model::add_frame(const Frame& frame) {
  if (!frame_keys_current()) {
    frame_keys_.clear();
    composite_frame_type_ = false;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      // emplace keeps the first entry of a repeated key, so the lowest index stays the one found.
      frame_keys_.emplace(frame_key(frames[f].name, frames[f].type), f);
      composite_frame_type_ = composite_frame_type_ || !single_bit(frames[f].type);
    }
  }
  const auto [it, inserted] = frame_keys_.emplace(frame_key(frame.name, frame.type), frames.size());
  if (!inserted) return it->second;
  composite_frame_type_ = composite_frame_type_ || !single_bit(frame.type);
  frames.push_back(frame);
  nframes = static_cast<int>(frames.size());
  return frames.size() - 1;
}

// The joint's own idx_q and idx_v are overwritten with the totals so far: after a free flyer (nq
// 7, nv 6) the next joint starts at 7 and 6. Its inertia starts at zero for the caller to add to.
JointIndex Model::add_joint(JointIndex parent, const JointModel& joint, const SE3& placement,
                            const std::string& joint_name, const VectorXd& lower,
                            const VectorXd& upper, const VectorXd& velocity,
                            const VectorXd& effort) {
  // Both checks come before the first change, so a refused joint leaves the model as it was.
  if (parent >= joints.size()) throw std::invalid_argument("add_joint: no such parent joint");
  if (lower.size() != joint.nq || upper.size() != joint.nq || velocity.size() != joint.nv ||
      effort.size() != joint.nv) {
    throw std::invalid_argument("add_joint: limit sizes do not match the joint");
  }
  const JointIndex j = joints.size();
  JointModel jm = joint;
  jm.idx_q = nq;
  jm.idx_v = nv;
  joints.push_back(jm);
  names.push_back(joint_name);
  parents.push_back(parent);
  joint_placements.push_back(placement);
  inertias.push_back(Inertia::Zero());
  supports.parents_.push_back(parent);
  children.emplace_back();
  children[parent].push_back(j);

  // conservativeResize keeps the limits of earlier joints, which a plain resize would not.
  auto append = [](VectorXd& dst, const VectorXd& src) {
    const Eigen::Index n = dst.size();
    dst.conservativeResize(n + src.size());
    dst.tail(src.size()) = src;
  };
  append(lower_position_limit, lower);
  append(upper_position_limit, upper);
  append(velocity_limit, velocity);
  append(effort_limit, effort);
  nq += jm.nq;
  nv += jm.nv;
  njoints = static_cast<int>(joints.size());
  return j;
}

// Index 0 is included, so links fixed to the universe count towards the mass.
double total_mass(const Model& model) {
  double m = 0.0;
  for (const Inertia& Y : model.inertias) m += Y.mass();
  return m;
}

Data::Data(const Model& model)
    : liMi(model.njoints),
      oMi(model.njoints),
      oMf(model.nframes),
      v(model.njoints, Vector6d::Zero()),
      a(model.njoints, Vector6d::Zero()),
      ov(model.njoints, Vector6d::Zero()),
      oa(model.njoints, Vector6d::Zero()),
      // Dynamics.
      a_gf(model.njoints, Vector6d::Zero()),
      f(model.njoints, Vector6d::Zero()),
      Ycrb(model.njoints),
      tau(VectorXd::Zero(model.nv)),
      g(VectorXd::Zero(model.nv)),
      Cv(VectorXd::Zero(model.nv)),
      M(MatrixXd::Zero(model.nv, model.nv)),
      // Jacobians, centre of mass, centroidal momentum.
      J(MatrixXd::Zero(6, model.nv)),
      dJ(MatrixXd::Zero(6, model.nv)),
      jacobian_scratch(MatrixXd::Zero(6, model.nv)),
      Jcom(Eigen::Matrix3Xd::Zero(3, model.nv)),
      Ag(MatrixXd::Zero(6, model.nv)),
      dAg(MatrixXd::Zero(6, model.nv)),
      com_subtree(model.njoints, Vector4d::Zero()),
      oYcrb(model.njoints, Matrix6d::Zero()),
      doYcrb(model.njoints, Matrix6d::Zero()) {}

}  // namespace soravel::rigid_body
