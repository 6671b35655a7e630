// Kinematic tree (Model, immutable once built) and its per-use workspace (Data).
//
// Joint 0 is the "universe" placeholder (nq = nv = 0). Joints follow in depth-first order from the
// root link; q and v are laid out joint by joint (idx_q, idx_v). Every joint frame is placed in its
// parent joint's frame by joint_placements[j] * X_j(q_j).
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "soravel/rigid_body/spatial.hpp"

namespace soravel::rigid_body {

using JointIndex = std::size_t;
using FrameIndex = std::size_t;

// Reference frame of Jacobians and velocities: WORLD (world axes, at the world origin),
// LOCAL (frame axes, at the frame origin), LOCAL_WORLD_ALIGNED (world axes, at the frame origin).
enum class ReferenceFrame { WORLD = 0, LOCAL = 1, LOCAL_WORLD_ALIGNED = 2 };

// Joint kinds; the values are stable (they index short_name's table).
enum class JointKind : int {
  RX = 0,
  RY = 1,
  RZ = 2,
  FreeFlyer = 3,
  Planar = 4,
  RevoluteUnaligned = 5,
  PX = 9,
  PY = 10,
  PZ = 11,
  PrismaticUnaligned = 12,
  RUBX = 14,
  RUBY = 15,
  RUBZ = 16,
  RevoluteUnboundedUnaligned = 17,
};

// "JointModelRX", "JointModelFreeFlyer", ... for the kind's position.
std::string short_name(JointKind kind);
// Same table for a raw position (positions without a kind of ours still have their names).
std::string short_name(int position);

// Bit flags; a mask is their bitwise or.
enum FrameType : unsigned {
  OP_FRAME = 1,
  JOINT = 2,
  FIXED_JOINT = 4,
  BODY = 8,
  SENSOR = 16,
};
inline constexpr unsigned kAllFrameTypes = OP_FRAME | JOINT | FIXED_JOINT | BODY | SENSOR;

// "OP_FRAME", "JOINT", "FIXED_JOINT", "BODY", "SENSOR"; "" for a combination of bits.
const char* frame_type_name(FrameType type);

struct Frame {
  std::string name;
  FrameType type = OP_FRAME;
  JointIndex parent_joint = 0;  // nearest moving joint
  FrameIndex parent_frame = 0;
  SE3 placement;  // in parent_joint's frame
  // Inertia of the link folded into parent_joint through this frame (fixed joints, and the
  // fixed-base root link's BODY frame), in the link's own frame; zero elsewhere. Informational.
  Inertia inertia;
};

struct JointModel {
  JointKind kind = JointKind::RX;
  // Unit axis for revolute, continuous and prismatic kinds (e for the aligned ones); unused by
  // the free flyer and the planar joint.
  Vector3d axis = Vector3d::UnitX();
  int idx_q = 0;
  int idx_v = 0;
  int nq = 0;
  int nv = 0;
};

// Motion subspace S of a joint in its own frame (6 x nv, constant for every kind here).
using MotionSubspace = Eigen::Matrix<double, 6, Eigen::Dynamic, Eigen::ColMajor, 6, 6>;
MotionSubspace motion_subspace(const JointModel& joint);

// The joint chains from the universe to each joint, read off the parent list on demand:
// supports[j] is universe ... j. (Stored chains would hold n^2 / 2 entries on a chain of n.)
class SupportChains {
 public:
  std::vector<JointIndex> operator[](JointIndex joint) const;
  std::size_t size() const { return parents_.size(); }

 private:
  friend struct Model;
  std::vector<JointIndex> parents_{0};
};

struct Model {
  std::string name;
  int nq = 0;
  int nv = 0;
  int njoints = 1;
  int nframes = 0;

  std::vector<JointModel> joints;
  std::vector<std::string> names;  // joint names, "universe" first
  std::vector<JointIndex> parents;
  std::vector<SE3> joint_placements;
  std::vector<Inertia> inertias;                   // in each joint's frame
  SupportChains supports;                          // universe ... j
  std::vector<std::vector<JointIndex>> children;   // child joints in joint order
  std::vector<Frame> frames;

  VectorXd lower_position_limit;  // nq
  VectorXd upper_position_limit;  // nq
  VectorXd velocity_limit;        // nv
  VectorXd effort_limit;          // nv

  Vector6d gravity = (Vector6d() << 0.0, 0.0, -9.81, 0.0, 0.0, 0.0).finished();

  Model();

  // Index of the first joint of that name, njoints when there is none.
  JointIndex find_joint(const std::string& name) const;
  bool exists_joint(const std::string& name) const;
  // Index of the only frame of that name whose type is in mask; nframes when there is none;
  // std::invalid_argument when several match.
  FrameIndex find_frame(const std::string& name, unsigned mask = kAllFrameTypes) const;
  bool exists_frame(const std::string& name, unsigned mask = kAllFrameTypes) const;

  // Appends a frame unless one of the same name and type exists; returns the frame's index.
  FrameIndex add_frame(const Frame& frame);
  // Appends a joint under parent, placed at placement; updates sizes, supports, children and
  // the limit vectors (limits of sizes nq and nv of the joint). Returns the new joint's index.
  JointIndex add_joint(JointIndex parent, const JointModel& joint, const SE3& placement,
                       const std::string& name, const VectorXd& lower, const VectorXd& upper,
                       const VectorXd& velocity, const VectorXd& effort);

 private:
  // (name, type) of every frame to its index, so that adding and finding frames stay O(1). Out
  // of step (frames appended behind add_frame's back) it is rebuilt by add_frame and bypassed by
  // the const lookups.
  // They are also bypassed once a frame has a type of several bits, which no single key finds.
  std::unordered_map<std::string, FrameIndex> frame_keys_;
  bool composite_frame_type_ = false;
  bool frame_keys_current() const { return frame_keys_.size() == frames.size(); }
  bool frame_keys_usable() const { return frame_keys_current() && !composite_frame_type_; }
};

// Sum of all joint inertias' masses, the universe's (links welded to the world) included.
double total_mass(const Model& model);

// Per-model workspace, sized at construction; algorithms write into it and never resize it.
// Copyable; any number of Data per Model. Algorithms of later areas add their buffers here.
struct Data {
  Data() = default;
  explicit Data(const Model& model);

  std::vector<SE3> liMi;  // parent joint frame to joint frame
  std::vector<SE3> oMi;   // world to joint frame
  std::vector<SE3> oMf;   // world to frame
  std::vector<Vector6d> v;   // joint velocities, local
  std::vector<Vector6d> a;   // joint accelerations, local (bias acceleration when qddot = 0)
  std::vector<Vector6d> ov;  // joint velocities, world axes at the world origin
  std::vector<Vector6d> oa;  // joint accelerations, world axes at the world origin

  // Dynamics (rnea, crba, generalized_gravity, coriolis_times_velocity).
  std::vector<Vector6d> a_gf;      // joint accelerations with gravity (a_0 = -gravity), local
  std::vector<Vector6d> f;         // joint forces, local; f[0] sums what the root joints transmit
  // Inertia of a joint's subtree (crba: in world axes about the world origin): mass m, first
  // moment m c, rotational inertia Ic - m [c]x^2 (sums need no division in this form).
  struct CompositeInertia {
    double mass = 0.0;
    Vector3d first_moment = Vector3d::Zero();
    Matrix3d rotational = Matrix3d::Zero();
  };
  std::vector<CompositeInertia> Ycrb;  // crba
  VectorXd tau;                    // nv, rnea
  VectorXd g;                      // nv, generalized gravity
  VectorXd Cv;                     // nv, Coriolis and centrifugal torques C(q, v) v
  MatrixXd M;                      // nv x nv, joint-space inertia (both triangles)

  // --- Jacobians, centre of mass, centroidal momentum (jacobians.hpp, com.hpp, centroidal.hpp)
  MatrixXd J;   // 6 x nv: world column Ad(oMi[k]) S_k of each dof (k its joint)
  MatrixXd dJ;  // 6 x nv: d/dt J along v
  MatrixXd jacobian_scratch;  // 6 x nv, scratch of the Hessian queries and of frame Jacobian bias queries
  double mass = 0.0;          // of joints 1.. (the universe left out)
  Vector3d com = Vector3d::Zero();
  Vector3d vcom = Vector3d::Zero();
  Vector3d acom = Vector3d::Zero();
  Eigen::Matrix3Xd Jcom;                // 3 x nv
  MatrixXd Ag;                          // 6 x nv
  MatrixXd dAg;                         // 6 x nv
  Vector6d hg = Vector6d::Zero();       // [linear; angular about the CoM]
  std::vector<Vector4d> com_subtree;    // per joint subtree: (sum m c, sum m), world
  std::vector<Matrix6d> oYcrb;          // per joint subtree: spatial inertia at the world origin
  std::vector<Matrix6d> doYcrb;         // its time derivative along v
  // --- end of Jacobians, centre of mass, centroidal momentum
};

}  // namespace soravel::rigid_body
