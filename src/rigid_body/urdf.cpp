/*
 * Turns a URDF, read from a file or a string, into a Model in three stages: a guarded parse that
 * converts urdfdom's logged errors into exceptions, a check of the joints and links, and a
 * depth-first build. When the full text fails to parse, the elements the caller does not need are
 * removed and the parse is tried once more. Fixed joints become frames only, and the inertia they
 * carry is added to the nearest moving joint above, or to the universe. Siblings are visited in
 * order of joint name, which fixes the joint and frame indices.
 */
#include "soravel/rigid_body/urdf.hpp"

#include <algorithm>
#include <cmath>
#include <console_bridge/console.h>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <optional>
#include <stdexcept>
#include <tinyxml.h>
#include <urdf_parser/urdf_parser.h>

#include "rigid_body/urdf_detail.hpp"

namespace soravel {
namespace detail {
namespace {

// urdfdom reports many malformed inputs only through console_bridge. This handler, installed
// for the duration of a parse, collects error messages; other messages go to the handler that
// was installed before. It lives for the whole process because console_bridge keeps a pointer
// to it as its "previous" handler after we restore the original.
class CollectingHandler : public console_bridge::OutputHandler {
 public:
  // If this handler is still the installed one, keeping it as its own predecessor would make log
  // call itself without end.
  void begin(console_bridge::OutputHandler* previous) {
    if (previous != this) previous_ = previous;
    collecting_ = true;
    errors_.clear();
  }
  // The list is moved out, which leaves its contents unspecified; begin clears it before the next
  // parse.
  std::vector<std::string> end() {
    collecting_ = false;
    return std::move(errors_);
  }
  void log(const std::string& text, console_bridge::LogLevel level, const char* filename,
           int line) override {
    // Collected errors are not forwarded, since they reach the caller in the exception's text.
    if (collecting_ && level >= console_bridge::CONSOLE_BRIDGE_LOG_ERROR) {
      errors_.push_back(text);
    } else if (previous_ != nullptr) {
      previous_->log(text, level, filename, line);
    }
  }

 private:
  console_bridge::OutputHandler* previous_ = nullptr;
  bool collecting_ = false;
  std::vector<std::string> errors_;
};

// Returns a non-null model or throws. A model that urdfdom did return is still refused if an error
// was logged on the way, because it may lack the part the error was about.
urdf::ModelInterfaceSharedPtr parse_guarded(const std::string& what, const std::string& xml) {
  // console_bridge's handler is process-wide: serialise parses that swap it.
  static std::mutex mutex;
  static CollectingHandler handler;
  std::lock_guard<std::mutex> lock(mutex);

  // The handler and the level are read before either is changed, so that both can be put back
  // after the parse.
  console_bridge::OutputHandler* previous = console_bridge::getOutputHandler();
  const console_bridge::LogLevel level = console_bridge::getLogLevel();
  handler.begin(previous);
  console_bridge::useOutputHandler(&handler);
  // console_bridge drops messages below its level before they reach a handler. A level that
  // silences errors would hide the failure, so it is lowered for the parse; a more talkative level
  // is left alone.
  if (level > console_bridge::CONSOLE_BRIDGE_LOG_ERROR) {
    console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_ERROR);
  }
  urdf::ModelInterfaceSharedPtr model;
  std::string exception_text;
  // Catching here lets the handler and level be restored below before the failure is reported.
  try {
    model = urdf::parseURDF(xml);
  } catch (const std::exception& e) {
    exception_text = e.what();
  }
  console_bridge::restorePreviousOutputHandler();
  console_bridge::setLogLevel(level);
  std::vector<std::string> errors = handler.end();
  if (!exception_text.empty()) errors.push_back(exception_text);

  if (!model || !errors.empty()) {
    std::string message = what + ": failed to parse URDF";
    // Two errors on arm.urdf read "arm.urdf: failed to parse URDF: first; second".
    for (std::size_t i = 0; i < errors.size(); ++i) message += (i == 0 ? ": " : "; ") + errors[i];
    throw std::invalid_argument(message);
  }
  return model;
}

// The text without the link children named in `drop` (and the robot's own materials when
// asked); nothing when the text is not a <robot> document.
std::optional<std::string> without_elements(const std::string& xml,
                                            const std::vector<const char*>& drop,
                                            bool drop_materials) {
  TiXmlDocument doc;
  doc.Parse(xml.c_str());
  if (doc.Error()) return std::nullopt;
  TiXmlElement* robot = doc.FirstChildElement("robot");
  if (robot == nullptr) return std::nullopt;
  const auto remove_children = [](TiXmlElement* parent, const char* name) {
    TiXmlElement* child = parent->FirstChildElement(name);
    while (child != nullptr) {
      // The next sibling is fetched first because RemoveChild deletes the child.
      TiXmlElement* next = child->NextSiblingElement(name);
      parent->RemoveChild(child);
      child = next;
    }
  };
  if (drop_materials) remove_children(robot, "material");
  for (TiXmlElement* link = robot->FirstChildElement("link"); link != nullptr;
       link = link->NextSiblingElement("link")) {
    for (const char* name : drop) remove_children(link, name);
  }
  TiXmlPrinter printer;
  doc.Accept(&printer);
  return std::string(printer.CStr());
}

// The full text is tried first, so the removal costs nothing for a file that parses. ALL has no
// fallback, as nothing in it may be dropped.
urdf::ModelInterfaceSharedPtr parse_for(const std::string& what, const std::string& xml,
                                        UrdfUse use) {
  if (use == UrdfUse::ALL) return parse_guarded(what, xml);
  try {
    return parse_guarded(what, xml);
  } catch (const std::invalid_argument&) {
    std::optional<std::string> reduced;
    switch (use) {
      case UrdfUse::KINEMATICS: reduced = without_elements(xml, {"visual", "collision"}, true); break;
      case UrdfUse::COLLISION: reduced = without_elements(xml, {"visual"}, true); break;
      // Visuals can refer to the robot's materials by name, so these stay in for this use.
      case UrdfUse::VISUAL: reduced = without_elements(xml, {"collision"}, false); break;
      case UrdfUse::ALL: break;
    }
    // Text that TinyXML cannot read, or that has no <robot> element, leaves nothing to retry: the
    // first parse's error is thrown on.
    if (!reduced) throw;
    // A failure here is one of the part the caller needs: it is reported.
    return parse_guarded(what, *reduced);
  }
}

}  // namespace

urdf::ModelInterfaceSharedPtr parse_urdf_file(const std::string& path, UrdfUse use) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument(path + ": cannot open URDF file");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::invalid_argument(path + ": cannot read URDF file");
  return parse_for(path, text.str(), use);
}

urdf::ModelInterfaceSharedPtr parse_urdf_string(const std::string& xml, UrdfUse use) {
  return parse_for("<string>", xml, use);
}

// Sorts a copy and leaves the link unchanged. Names compare character by character, so "j10" comes
// before "j2".
std::vector<urdf::JointSharedPtr> ordered_child_joints(const urdf::Link& link) {
  std::vector<urdf::JointSharedPtr> joints = link.child_joints;
  std::sort(joints.begin(), joints.end(),
            [](const urdf::JointSharedPtr& a, const urdf::JointSharedPtr& b) {
              return a->name < b->name;
            });
  return joints;
}

// If the root has joints a and b, and a's link has a child joint c, the order is root, link of a,
// link of c, link of b. Builder::visit walks the tree in the same order.
std::vector<urdf::LinkConstSharedPtr> links_in_tree_order(const urdf::ModelInterface& model) {
  std::vector<urdf::LinkConstSharedPtr> order;
  if (!model.getRoot()) return order;
  // An explicit stack: a long chain would overflow the call stack. Children are pushed in
  // reverse so that the first pops first (pre-order).
  std::vector<urdf::LinkConstSharedPtr> stack{model.getRoot()};
  while (!stack.empty()) {
    urdf::LinkConstSharedPtr link = std::move(stack.back());
    stack.pop_back();
    // getLink gives null for a name it does not know; such a child is left out here, whereas
    // Builder fails on it.
    if (!link) continue;
    const std::vector<urdf::JointSharedPtr> joints = ordered_child_joints(*link);
    for (auto it = joints.rbegin(); it != joints.rend(); ++it) {
      stack.push_back(model.getLink((*it)->child_link_name));
    }
    order.push_back(std::move(link));
  }
  return order;
}

}  // namespace detail

namespace rigid_body {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The floating base's root joint gets these finite limits; kInf serves the joints described in the
// URDF.
constexpr double kMax = std::numeric_limits<double>::max();

SE3 to_se3(const urdf::Pose& pose) {
  const urdf::Rotation& r = pose.rotation;
  // Eigen's constructor takes w first, although its coefficients are stored as x, y, z, w.
  const Eigen::Quaterniond q(r.w, r.x, r.y, r.z);
  return SE3(q.toRotationMatrix(), Vector3d(pose.position.x, pose.position.y, pose.position.z));
}

bool finite_pose(const urdf::Pose& pose) {
  const urdf::Vector3& p = pose.position;
  const urdf::Rotation& r = pose.rotation;
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(r.x) &&
         std::isfinite(r.y) && std::isfinite(r.z) && std::isfinite(r.w);
}

// The tensor is given in the axes of the inertial origin, so it is turned into the link's axes as
// R I R^T; it stays about the centre of mass, which is passed as the origin's translation. A link
// without <inertial> weighs nothing.
Inertia link_inertia(const urdf::Link& link) {
  if (!link.inertial) return Inertia::Zero();
  const urdf::Inertial& in = *link.inertial;
  Matrix3d I;
  I << in.ixx, in.ixy, in.ixz, in.ixy, in.iyy, in.iyz, in.ixz, in.iyz, in.izz;
  const SE3 origin = to_se3(in.origin);
  return Inertia(in.mass, origin.translation(),
                 origin.rotation() * I * origin.rotation().transpose());
}

// a ~ e iff |a - e|^2 <= (1e-12)^2 min(|a|^2, 1).
bool is_along(const Vector3d& a, const Vector3d& e) {
  return (a - e).squaredNorm() <= 1e-24 * std::min(a.squaredNorm(), 1.0);
}

// Index 0, 1, 2 of the aligned axis, or -1.
int aligned_axis(const Vector3d& a) {
  // Only the positive unit vectors match: (0, 0, 1) gives 2, while (0, 0, -1) and (0, 0, 2) give
  // -1 and are treated as unaligned.
  for (int k = 0; k < 3; ++k) {
    if (is_along(a, Vector3d::Unit(k))) return k;
  }
  return -1;
}

// Serves for one build: the finished model is moved out of it. It holds the URDF by reference, so
// the parsed document must outlive it.
class Builder {
 public:
  Builder(const urdf::ModelInterface& urdf, bool floating_base, const std::string& root_name,
          const std::string& what)
      : urdf_(urdf), floating_(floating_base), root_name_(root_name), what_(what) {}

  Model build() {
    // The steps after this rely on finite poses and on axes that can be normalised.
    validate();
    model_.name = urdf_.getName();
    const urdf::LinkConstSharedPtr root = urdf_.getRoot();
    if (!root) fail("no root link");

    // This must be the first frame, since the root frames below name frame 0 as their parent.
    model_.add_frame(Frame{"universe", FIXED_JOINT, 0, 0, SE3::Identity(), Inertia::Zero()});
    FrameIndex root_body;
    if (floating_) {
      JointModel ff;
      ff.kind = JointKind::FreeFlyer;
      ff.nq = 7;
      ff.nv = 6;
      const JointIndex j = model_.add_joint(0, ff, SE3::Identity(), root_name_,
                                            VectorXd::Constant(7, -kMax),
                                            VectorXd::Constant(7, kMax), VectorXd::Constant(6, kMax),
                                            VectorXd::Constant(6, kMax));
      const FrameIndex jf =
          model_.add_frame(Frame{root_name_, JOINT, j, 0, SE3::Identity(), Inertia::Zero()});
      root_body = model_.add_frame(Frame{root->name, BODY, j, jf, SE3::Identity(), Inertia::Zero()});
      // With a floating base the root link moves with joint j and its inertia belongs there. With
      // a fixed base it goes to the universe's entry, and the body frame records it as well, as no
      // fixed-joint frame exists to do so.
      model_.inertias[j] += link_inertia(*root);
    } else {
      const Inertia Y = link_inertia(*root);
      root_body = model_.add_frame(Frame{root->name, BODY, 0, 0, SE3::Identity(), Y});
      model_.inertias[0] += Y;
    }
    visit(*root, root_body);
    // model_ is a member, so a plain return would copy it.
    return std::move(model_);
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    throw std::invalid_argument(what_ + ": " + reason);
  }

  void validate() const {
    for (const auto& [name, joint] : urdf_.joints_) {
      const std::string where = "joint '" + name + "'";
      // add_frame merges joint frames of the same name, so this joint would end up sharing the
      // root joint's frame.
      if (floating_ && name == root_name_) {
        fail(where + " has the name of the floating base's root joint");
      }
      if (!finite_pose(joint->parent_to_joint_origin_transform)) {
        fail(where + " has a non-finite origin");
      }
      switch (joint->type) {
        case urdf::Joint::REVOLUTE:
        case urdf::Joint::CONTINUOUS:
        // Only these three types use the axis from the file; planar and floating joints are given
        // a set one in add_moving_joint.
        case urdf::Joint::PRISMATIC: {
          const Vector3d a(joint->axis.x, joint->axis.y, joint->axis.z);
          if (!a.allFinite()) fail(where + " has a non-finite axis");
          if (a.squaredNorm() == 0.0) fail(where + " has a zero axis");
          break;
        }
        case urdf::Joint::FIXED:
        case urdf::Joint::FLOATING:
        case urdf::Joint::PLANAR:
          break;
        default:
          fail(where + " has an unknown type");
      }
      if (joint->limits) {
        const urdf::JointLimits& l = *joint->limits;
        // Infinite limits are accepted, but NaN has to be refused on its own: it makes lower >
        // upper false and would slip past the test below.
        if (std::isnan(l.lower) || std::isnan(l.upper) || std::isnan(l.velocity) ||
            std::isnan(l.effort)) {
          fail(where + " has a NaN limit");
        }
        // The position limits of the other types are not used, so their order does not matter.
        // Equal limits pass.
        const bool bounded =
            joint->type == urdf::Joint::REVOLUTE || joint->type == urdf::Joint::PRISMATIC;
        if (bounded && l.lower > l.upper) fail(where + " has lower limit > upper limit");
      }
    }
    for (const auto& [name, link] : urdf_.links_) {
      if (!link->inertial) continue;
      const urdf::Inertial& in = *link->inertial;
      const std::string where = "link '" + name + "'";
      // NaN fails no comparison with zero, hence the separate finiteness test. A mass of zero is
      // allowed.
      if (!std::isfinite(in.mass) || in.mass < 0.0) fail(where + " has an invalid mass");
      for (double x : {in.ixx, in.ixy, in.ixz, in.iyy, in.iyz, in.izz}) {
        if (!std::isfinite(x)) fail(where + " has a non-finite inertia");
      }
      if (!finite_pose(in.origin)) fail(where + " has a non-finite inertial origin");
    }
  }

  // Depth-first pre-order over the tree below `root`, with an explicit stack (a long chain would
  // overflow the call stack).
  void visit(const urdf::Link& root, FrameIndex root_body) {
    // One link whose children are being visited; next remembers where to resume once a child's
    // whole subtree is done.
    struct Pending {
      FrameIndex body;
      std::vector<urdf::JointSharedPtr> joints;
      std::size_t next = 0;
    };
    std::vector<Pending> stack;
    stack.push_back(Pending{root_body, detail::ordered_child_joints(root)});
    while (!stack.empty()) {
      Pending& top = stack.back();
      if (top.next == top.joints.size()) {
        stack.pop_back();
        continue;
      }
      // The joint and the body index are copied out of top because the push below may reallocate
      // the stack.
      const urdf::JointSharedPtr joint = top.joints[top.next++];
      const FrameIndex body = top.body;
      const urdf::LinkConstSharedPtr child = urdf_.getLink(joint->child_link_name);
      if (!child) fail("joint '" + joint->name + "' has no child link");
      const FrameIndex child_body = add_joint_frames(*joint, *child, body);
      stack.push_back(Pending{child_body, detail::ordered_child_joints(*child)});  // `top` dies here
    }
  }

  // The joint (or fixed-joint frame) of `joint` below the body frame `body`, and the child's body
  // frame, whose index is returned.
  FrameIndex add_joint_frames(const urdf::Joint& joint, const urdf::Link& child, FrameIndex body) {
    // Read the parent body frame by value: add_frame may reallocate the frame list.
    const Frame parent = model_.frames[body];
    // The body frame's placement is relative to its moving joint, so a run of fixed joints adds
    // up: a body 0.1 along x with a joint origin 0.2 further along x, unrotated, gives 0.3.
    const SE3 placement = parent.placement * to_se3(joint.parent_to_joint_origin_transform);
    const Inertia Y = link_inertia(child);
    if (joint.type == urdf::Joint::FIXED) {
      // The fixed joint's frame keeps the link's inertia on record, while the joint above receives
      // it moved by the placement. The body frame gets zero, so the inertia appears in one frame
      // only.
      const FrameIndex f = model_.add_frame(
          Frame{joint.name, FIXED_JOINT, parent.parent_joint, body, placement, Y});
      model_.inertias[parent.parent_joint] += Y.se3_action(placement);
      return model_.add_frame(
          Frame{child.name, BODY, parent.parent_joint, f, placement, Inertia::Zero()});
    }
    const JointIndex j = add_moving_joint(joint, parent.parent_joint, placement);
    // The joint's own placement has absorbed the origin, so the joint and body frames coincide
    // with it, and the link's inertia is added without a transform.
    const FrameIndex f =
        model_.add_frame(Frame{joint.name, JOINT, j, body, SE3::Identity(), Inertia::Zero()});
    model_.inertias[j] += Y;
    return model_.add_frame(Frame{child.name, BODY, j, f, SE3::Identity(), Inertia::Zero()});
  }

  JointIndex add_moving_joint(const urdf::Joint& joint, JointIndex parent, const SE3& placement) {
    const Vector3d a(joint.axis.x, joint.axis.y, joint.axis.z);
    const int k = aligned_axis(a);
    JointModel jm;
    // An axis within tolerance is replaced by the exact unit vector, which keeps rounding from the
    // file out of the model; other axes are normalised.
    jm.axis = k >= 0 ? Vector3d(Vector3d::Unit(k)) : Vector3d(a.normalized());
    VectorXd lower, upper, velocity, effort;
    // Uses jm.nv, so it may only be called once that is set. The fallback applies when the joint
    // has no <limit>.
    auto vel_eff = [&](double fallback) {
      velocity = VectorXd::Constant(jm.nv, joint.limits ? joint.limits->velocity : fallback);
      effort = VectorXd::Constant(jm.nv, joint.limits ? joint.limits->effort : fallback);
    };
    switch (joint.type) {
      case urdf::Joint::REVOLUTE:
      case urdf::Joint::PRISMATIC: {
        const bool revolute = joint.type == urdf::Joint::REVOLUTE;
        if (k >= 0) {
          // The sums follow the numbering short_name uses: a prismatic joint along y gives 9 + 1 =
          // 10, which is PY.
          jm.kind = static_cast<JointKind>((revolute ? 0 : 9) + k);
        } else {
          jm.kind = revolute ? JointKind::RevoluteUnaligned : JointKind::PrismaticUnaligned;
        }
        jm.nq = jm.nv = 1;
        // urdfdom refuses these two types without <limit>; absent lower/upper read as 0.
        lower = VectorXd::Constant(1, joint.limits ? joint.limits->lower : 0.0);
        upper = VectorXd::Constant(1, joint.limits ? joint.limits->upper : 0.0);
        vel_eff(kInf);
        break;
      }
      case urdf::Joint::CONTINUOUS:
        // The unbounded kinds start at 14, so a continuous joint about z becomes 16.
        jm.kind = k >= 0 ? static_cast<JointKind>(14 + k) : JointKind::RevoluteUnboundedUnaligned;
        jm.nq = 2;
        jm.nv = 1;
        // There are two coordinates for one velocity, so an angle limit would not fit them; from
        // <limit> only velocity and effort are taken.
        lower = VectorXd::Constant(2, -1.01);
        upper = VectorXd::Constant(2, 1.01);
        vel_eff(kInf);
        break;
      case urdf::Joint::FLOATING:
        jm.kind = JointKind::FreeFlyer;
        // This replaces the axis computed above, which has no meaning for a free joint. The limits
        // in the file are not read for this type.
        jm.axis = Vector3d::UnitX();
        jm.nq = 7;
        jm.nv = 6;
        lower.resize(7);
        upper.resize(7);
        lower << -kInf, -kInf, -kInf, -1.01, -1.01, -1.01, -1.01;
        upper << kInf, kInf, kInf, 1.01, 1.01, 1.01, 1.01;
        velocity = effort = VectorXd::Constant(6, kInf);
        break;
      case urdf::Joint::PLANAR:
        jm.kind = JointKind::Planar;
        // Planar motion is along the joint frame's x and y with a turn about z, as in
        // motion_subspace, so the axis is set to z here.
        jm.axis = Vector3d::UnitZ();
        jm.nq = 4;
        jm.nv = 3;
        lower.resize(4);
        upper.resize(4);
        lower << -kInf, -kInf, -1.01, -1.01;
        upper << kInf, kInf, 1.01, 1.01;
        velocity = effort = VectorXd::Constant(3, kInf);
        break;
      default:
        // validate has already refused other types; failing here keeps unset limit vectors from
        // reaching add_joint.
        fail("joint '" + joint.name + "' has an unknown type");
    }
    return model_.add_joint(parent, jm, placement, joint.name, lower, upper, velocity, effort);
  }

  const urdf::ModelInterface& urdf_;
  bool floating_;
  std::string root_name_;
  std::string what_;
  Model model_;
};

}  // namespace

Model build_model_from_urdf(const std::string& path, bool floating_base,
                            const std::string& root_name) {
  // The shared pointer stays in scope while Builder uses its reference. Asking for KINEMATICS
  // means that a fault confined to a visual or collision element does not stop the build.
  const urdf::ModelInterfaceSharedPtr urdf = detail::parse_urdf_file(path, detail::UrdfUse::KINEMATICS);
  return Builder(*urdf, floating_base, root_name, path).build();
}

Model build_model_from_urdf_string(const std::string& xml, bool floating_base,
                                   const std::string& root_name) {
  const urdf::ModelInterfaceSharedPtr urdf =
      detail::parse_urdf_string(xml, detail::UrdfUse::KINEMATICS);
  // "<string>" takes the place of the path in error messages.
  return Builder(*urdf, floating_base, root_name, "<string>").build();
}

}  // namespace rigid_body
}  // namespace soravel
