// Structure rules of the URDF builder on small fixture robots.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "soravel/rigid_body/geometry.hpp"
#include "soravel/rigid_body/rigid_body.hpp"

namespace rb = soravel::rigid_body;
using rb::JointKind;
using rb::Vector3d;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A mass of exactly 0 yields a link without an inertial element. Other values, negative ones
// included, are written with a fixed diagonal inertia. std::to_string keeps six decimals, so a
// mass such as 1e-7 would turn into zero in the text.
std::string link(const std::string& name, double mass = 0.0, const std::string& com = "0 0 0") {
  if (mass == 0.0) return "<link name=\"" + name + "\"/>";
  return "<link name=\"" + name + "\"><inertial><origin xyz=\"" + com + "\"/><mass value=\"" +
         std::to_string(mass) +
         "\"/><inertia ixx=\"0.1\" ixy=\"0\" ixz=\"0\" iyy=\"0.2\" iyz=\"0\" izz=\"0.3\"/>"
         "</inertial></link>";
}

// Revolute and prismatic joints get a default limit of -1 to 2 with effort 10 and velocity 3. The
// default origin lies 0.1 up z, so offsets along a chain show in the placements.
std::string joint(const std::string& name, const std::string& type, const std::string& parent,
                  const std::string& child, const std::string& extra = "",
                  const std::string& xyz = "0 0 0.1") {
  std::string limit;
  if (type == "revolute" || type == "prismatic") {
    limit = "<limit lower=\"-1\" upper=\"2\" effort=\"10\" velocity=\"3\"/>";
  }
  // A limit supplied in extra replaces the default, so the joint does not end up with two limit
  // elements.
  if (extra.find("<limit") != std::string::npos) limit.clear();
  return "<joint name=\"" + name + "\" type=\"" + type + "\"><parent link=\"" + parent +
         "\"/><child link=\"" + child + "\"/><origin xyz=\"" + xyz + "\"/>" + limit + extra +
         "</joint>";
}

// Parts are joined in the order given, which lets a test control file order; one part may hold
// several elements.
std::string robot(const std::vector<std::string>& parts) {
  std::string s = "<?xml version=\"1.0\"?><robot name=\"fixture\">";
  for (const std::string& p : parts) s += p;
  return s + "</robot>";
}

// Skips entry 0, the universe, so the result lists just the joints that came from the description
// or the floating base.
std::vector<std::string> joint_names(const rb::Model& m) {
  return std::vector<std::string>(m.names.begin() + 1, m.names.end());
}

std::vector<std::string> frame_names(const rb::Model& m) {
  std::vector<std::string> out;
  for (const rb::Frame& f : m.frames) out.push_back(f.name);
  return out;
}

}  // namespace

TEST(UrdfStructure, SiblingsInByteOrderDepthFirstThroughFixedJoints) {
  // File order is irrelevant: siblings "zz", "a_", "Ab" come as Ab < a_ < zz; the walk passes
  // through the fixed joint "mid" at its place.
  const std::string urdf = robot({link("base"), link("l_zz"), link("l_a"),
                                  link("m"), link("tip"),
                                  joint("zz", "revolute", "base", "l_zz"),
                                  joint("a_", "revolute", "base", "l_a"),
                                  joint("Ab", "fixed", "base", "m"),
                                  joint("tip_joint", "revolute", "m", "tip")});
  const rb::Model m = rb::build_model_from_urdf_string(urdf, false);
  // The fixed joint "Ab" has no entry here, but its subtree is walked first, which puts tip_joint
  // ahead of a_.
  EXPECT_EQ(joint_names(m), (std::vector<std::string>{"tip_joint", "a_", "zz"}));
  // A joint contributes its own frame and then the body frame of its child link, before the walk
  // goes deeper. This yields the indices used below: Ab is 2, m is 3 and tip_joint is 4.
  EXPECT_EQ(frame_names(m), (std::vector<std::string>{"universe", "base", "Ab", "m", "tip_joint",
                                                      "tip", "a_", "l_a", "zz", "l_zz"}));
  EXPECT_EQ(m.frames[2].type, rb::FIXED_JOINT);
  EXPECT_EQ(m.frames[4].parent_frame, 3u);  // tip_joint hangs on m's BODY frame
  // tip_joint's placement includes the fixed joint's origin.
  EXPECT_TRUE(m.joint_placements[1].translation().isApprox(Vector3d(0, 0, 0.2)));
  // All three moving joints hang on the universe, tip_joint too, because a fixed joint does not
  // count as a parent.
  EXPECT_EQ(m.parents, (std::vector<std::size_t>{0, 0, 0, 0}));
  EXPECT_EQ(m.children[0], (std::vector<std::size_t>{1, 2, 3}));
}

TEST(UrdfStructure, FixedLinksMergeIntoTheirJointAndTheWorld) {
  const std::string urdf =
      robot({link("base", 2.0), link("welded", 1.0, "0 0 0.05"), link("arm", 3.0, "0.1 0 0"),
             link("tool", 1.0, "0 0 0.1"),
             joint("weld", "fixed", "base", "welded"), joint("j1", "revolute", "welded", "arm"),
             joint("tool_mount", "fixed", "arm", "tool", "", "0.4 0 0")});
  const rb::Model m = rb::build_model_from_urdf_string(urdf, false);
  // Two entries: the universe and j1. Both fixed joints have been absorbed.
  ASSERT_EQ(m.njoints, 2);
  EXPECT_NEAR(m.inertias[0].mass(), 3.0, 1e-15);  // base + welded on the universe
  // The welded link sits 0.1 up with its centre another 0.05 up, giving 0.15. Base has its centre
  // at 0, so the merged height is 0.15 / 3 = 0.05.
  EXPECT_NEAR(m.inertias[0].lever().z(), (1.0 * 0.15) / 3.0, 1e-15);
  EXPECT_NEAR(m.inertias[1].mass(), 4.0, 1e-15);
  // In x the sum is (0.3 + 0.4) / 4 = 0.175. In z only the tool contributes, 0.1 / 4 = 0.025.
  EXPECT_TRUE(m.inertias[1].lever().isApprox(Vector3d((3.0 * 0.1 + 1.0 * 0.4) / 4.0, 0, 0.025)));
  // Parallel-axis theorem: the rotational inertia about the merged CoM.
  const rb::Inertia expected = rb::Inertia(3.0, Vector3d(0.1, 0, 0), Eigen::Vector3d(0.1, 0.2, 0.3).asDiagonal()) +
                               rb::Inertia(1.0, Vector3d(0.4, 0, 0.1), Eigen::Vector3d(0.1, 0.2, 0.3).asDiagonal());
  EXPECT_TRUE(m.inertias[1].matrix().isApprox(expected.matrix(), 1e-14));
  // The total includes the 3 carried by the universe as well as the 4 on j1.
  EXPECT_NEAR(rb::total_mass(m), 7.0, 1e-14);
  const std::size_t tool = m.find_frame("tool", rb::BODY);
  // The body frame of a merged link remains, attached to the nearest moving joint and placed
  // relative to it.
  EXPECT_EQ(m.frames[tool].parent_joint, 1u);
  EXPECT_TRUE(m.frames[tool].placement.translation().isApprox(Vector3d(0.4, 0, 0)));
  // The fixed joint's frame keeps the link's mass although inertias[1] already includes it. Adding
  // frame inertias to joint inertias would therefore count it twice.
  EXPECT_EQ(m.frames[m.find_frame("tool_mount")].inertia.mass(), 1.0);
}

TEST(UrdfStructure, JointKindsAxesAndLimits) {
  // One row per joint description. An empty axis or limit leaves that element out, and axis_out is
  // the axis the model should store.
  struct Case {
    std::string type;
    std::string axis;  // empty: no <axis>
    std::string limit;
    JointKind kind;
    Vector3d axis_out;
    int nq;
    int nv;
  };
  const double s2 = std::sqrt(0.5);
  // The rows fix how an axis selects the kind. A missing axis means x, and a positive unit axis
  // gives the aligned kind. A reversed or unnormalised one such as "0 0 2" becomes unaligned, even
  // though it normalises to z. An offset of 1e-13 still counts as aligned.
  const std::vector<Case> cases = {
      {"revolute", "", "", JointKind::RX, Vector3d::UnitX(), 1, 1},
      {"revolute", "0 1 0", "", JointKind::RY, Vector3d::UnitY(), 1, 1},
      {"revolute", "0 0 1", "", JointKind::RZ, Vector3d::UnitZ(), 1, 1},
      {"revolute", "0 -1 0", "", JointKind::RevoluteUnaligned, -Vector3d::UnitY(), 1, 1},
      {"revolute", "0 0 2", "", JointKind::RevoluteUnaligned, Vector3d::UnitZ(), 1, 1},
      {"revolute", "1 1 0", "", JointKind::RevoluteUnaligned, Vector3d(s2, s2, 0), 1, 1},
      {"revolute", "1e-13 1 0", "", JointKind::RY, Vector3d::UnitY(), 1, 1},
      {"prismatic", "0 0 1", "", JointKind::PZ, Vector3d::UnitZ(), 1, 1},
      {"prismatic", "0 1 1", "", JointKind::PrismaticUnaligned, Vector3d(0, s2, s2), 1, 1},
      {"continuous", "1 0 0", "", JointKind::RUBX, Vector3d::UnitX(), 2, 1},
      {"continuous", "0 0 1", "<limit effort=\"5\" velocity=\"7\"/>", JointKind::RUBZ,
       Vector3d::UnitZ(), 2, 1},
      {"continuous", "0 0 -1", "", JointKind::RevoluteUnboundedUnaligned, -Vector3d::UnitZ(), 2, 1},
      {"planar", "0 0 1", "", JointKind::Planar, Vector3d::UnitZ(), 4, 3},
      {"floating", "", "", JointKind::FreeFlyer, Vector3d::UnitX(), 7, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " axis '" + c.axis + "'");
    // The limit travels in the same string as the axis, where joint() looks for it before adding
    // its default.
    const std::string extra = (c.axis.empty() ? "" : "<axis xyz=\"" + c.axis + "\"/>") + c.limit;
    const rb::Model m = rb::build_model_from_urdf_string(
        robot({link("base"), link("child", 1.0), joint("j", c.type, "base", "child", extra)}), false);
    ASSERT_EQ(m.njoints, 2);
    const rb::JointModel& jm = m.joints[1];
    EXPECT_EQ(jm.kind, c.kind);
    // nq and nv differ where a rotation is stored redundantly: 2 against 1 for an unbounded joint,
    // 4 against 3 for planar, 7 against 6 for a free flyer.
    EXPECT_EQ(jm.nq, c.nq);
    EXPECT_EQ(jm.nv, c.nv);
    EXPECT_EQ(m.nq, c.nq);
    // For these two kinds the axis_out column is filler and is not compared.
    if (c.kind != JointKind::FreeFlyer && c.kind != JointKind::Planar) {
      EXPECT_LE((jm.axis - c.axis_out).norm(), 1e-15);
    }
    const Eigen::VectorXd lo = m.lower_position_limit, hi = m.upper_position_limit;
    switch (c.kind) {
      case JointKind::RUBX:
      case JointKind::RUBZ:
      case JointKind::RevoluteUnboundedUnaligned:
        // Both entries of an unbounded joint are bounded by 1.01 in magnitude, so a unit pair with
        // a component of exactly 1 lies inside the range.
        EXPECT_EQ(lo, Eigen::VectorXd::Constant(2, -1.01));
        EXPECT_EQ(hi, Eigen::VectorXd::Constant(2, 1.01));
        // Without a limit element, velocity and effort are unbounded; the one row that has a limit
        // expects its 7 and 5.
        EXPECT_EQ(m.velocity_limit(0), c.limit.empty() ? kInf : 7.0);
        EXPECT_EQ(m.effort_limit(0), c.limit.empty() ? kInf : 5.0);
        break;
      case JointKind::Planar:
        // The two translations are unbounded, while the two rotation entries get the 1.01 bound.
        EXPECT_EQ(lo, (Eigen::VectorXd(4) << -kInf, -kInf, -1.01, -1.01).finished());
        EXPECT_EQ(m.velocity_limit, Eigen::VectorXd::Constant(3, kInf));
        break;
      case JointKind::FreeFlyer:
        EXPECT_EQ(hi, (Eigen::VectorXd(7) << kInf, kInf, kInf, 1.01, 1.01, 1.01, 1.01).finished());
        EXPECT_EQ(m.effort_limit, Eigen::VectorXd::Constant(6, kInf));
        break;
      default:
        // These are the defaults that joint() writes, since no row reaching this branch supplies
        // its own limit.
        EXPECT_EQ(lo(0), -1.0);
        EXPECT_EQ(hi(0), 2.0);
        EXPECT_EQ(m.velocity_limit(0), 3.0);
        EXPECT_EQ(m.effort_limit(0), 10.0);
    }
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(rb::short_name(jm.kind).rfind("JointModel", 0), 0u);
  }
  // Absent lower/upper read as 0.
  const rb::Model m = rb::build_model_from_urdf_string(
      robot({link("base"), link("c"),
             joint("j", "revolute", "base", "c", "<limit effort=\"1\" velocity=\"1\"/>")}),
      false);
  // Lower and upper are then both 0. Equal bounds are accepted, whereas a lower bound above the
  // upper one is refused.
  EXPECT_EQ(m.lower_position_limit(0), 0.0);
  EXPECT_EQ(m.upper_position_limit(0), 0.0);
}

TEST(UrdfStructure, FloatingBaseAndNameSharing) {
  // A link and a joint both named "x".
  const std::string urdf = robot({link("base", 5.0), link("x", 1.0), link("y"),
                                  joint("x", "revolute", "base", "x"),
                                  joint("y", "fixed", "x", "y")});
  const rb::Model m = rb::build_model_from_urdf_string(urdf, true);
  ASSERT_EQ(m.njoints, 3);
  EXPECT_EQ(m.names[1], "root_joint");
  EXPECT_EQ(m.joints[1].kind, JointKind::FreeFlyer);
  // The root joint brings 7 coordinates and 6 velocities, and the revolute joint adds one of each.
  // This is also why the latter starts at idx_q 7 and idx_v 6.
  EXPECT_EQ(m.nq, 8);
  EXPECT_EQ(m.nv, 7);
  EXPECT_EQ(m.joints[2].idx_q, 7);
  EXPECT_EQ(m.joints[2].idx_v, 6);
  // Both frames called "x" are kept, the joint at 3 and the body at 4, so the name alone does not
  // identify a frame.
  EXPECT_EQ(frame_names(m), (std::vector<std::string>{"universe", "root_joint", "base", "x", "x",
                                                      "y", "y"}));
  EXPECT_EQ(m.frames[2].parent_joint, 1u);
  EXPECT_EQ(m.frames[2].parent_frame, 1u);
  // With a floating base the base link's mass belongs to the root joint; with a fixed base it
  // would go to the universe.
  EXPECT_EQ(m.inertias[1].mass(), 5.0);
  EXPECT_EQ(m.inertias[0].mass(), 0.0);
  const double big = std::numeric_limits<double>::max();
  // The added root joint uses the largest finite double for all seven coordinates, quaternion
  // included. A "floating" joint written in the URDF gets infinities and 1.01 instead.
  EXPECT_EQ(m.lower_position_limit.head<7>(), Eigen::VectorXd::Constant(7, -big));
  EXPECT_EQ(m.upper_position_limit.head<7>(), Eigen::VectorXd::Constant(7, big));
  EXPECT_EQ(m.velocity_limit.head<6>(), Eigen::VectorXd::Constant(6, big));
  EXPECT_EQ(m.effort_limit.head<6>(), Eigen::VectorXd::Constant(6, big));

  // An ambiguous name throws, while an unknown one returns nframes. Callers must compare the
  // result with nframes before indexing. exists_frame, in contrast, accepts the ambiguous name.
  EXPECT_THROW(m.find_frame("x"), std::invalid_argument);
  EXPECT_EQ(m.find_frame("x", rb::BODY), 4u);
  EXPECT_EQ(m.find_frame("x", rb::JOINT), 3u);
  EXPECT_EQ(m.find_frame("x", rb::FIXED_JOINT), static_cast<std::size_t>(m.nframes));
  EXPECT_EQ(m.find_frame("nope"), static_cast<std::size_t>(m.nframes));
  EXPECT_TRUE(m.exists_frame("x"));
  EXPECT_FALSE(m.exists_frame("x", rb::SENSOR));
  EXPECT_EQ(m.find_joint("x"), 2u);
  // "y" is a fixed joint, so it has a frame but no joint entry, and the lookup returns njoints as
  // its not-found value.
  EXPECT_EQ(m.find_joint("y"), static_cast<std::size_t>(m.njoints));
  // A custom root name, and a URDF joint that already has it.
  EXPECT_EQ(rb::build_model_from_urdf_string(urdf, true, "base_free").names[1], "base_free");
  // The root joint's name must not clash with a joint in the URDF. With a fixed base no root joint
  // is added, so the next line accepts the same name.
  EXPECT_THROW(rb::build_model_from_urdf_string(urdf, true, "x"), std::invalid_argument);
  EXPECT_NO_THROW(rb::build_model_from_urdf_string(urdf, false, "x"));
}

TEST(UrdfStructure, RefusedDescriptions) {
  // Two links without inertia and no joint between them; the rows add whatever makes the
  // description invalid.
  const std::string base = link("base") + link("c");
  struct Case {
    const char* what;
    std::string urdf;
  };
  const std::vector<Case> cases = {
      {"revolute without limit",
       robot({base, "<joint name=\"j\" type=\"revolute\"><parent link=\"base\"/><child "
                    "link=\"c\"/></joint>"})},
      {"limit without velocity",
       robot({base, joint("j", "revolute", "base", "c", "<limit effort=\"1\"/>")})},
      {"zero axis", robot({base, joint("j", "revolute", "base", "c", "<axis xyz=\"0 0 0\"/>")})},
      {"zero axis, continuous",
       robot({base, joint("j", "continuous", "base", "c", "<axis xyz=\"0 0 0\"/>")})},
      {"unknown joint type", robot({base, joint("j", "screw", "base", "c")})},
      {"negative mass", robot({link("base"), link("c", -1.0), joint("j", "fixed", "base", "c")})},
      {"lower above upper",
       robot({base, joint("j", "prismatic", "base", "c",
                          "<limit lower=\"1\" upper=\"0\" effort=\"1\" velocity=\"1\"/>")})},
      {"duplicate link", robot({base, link("c"), joint("j", "fixed", "base", "c")})},
      {"duplicate joint",
       robot({base, link("d"), joint("j", "fixed", "base", "c"), joint("j", "fixed", "base", "d")})},
      {"two roots", robot({base, link("d")})},
      {"not xml", "<robot name=\"x\"><link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One exception type covers both malformed XML and well-formed but inconsistent robots, so a
    // caller needs a single catch.
    EXPECT_THROW(rb::build_model_from_urdf_string(c.urdf, false), std::invalid_argument);
  }
  // A bad geometry element is refused by the geometry of its kind, not by the kinematic model.
  const std::string bad_collision =
      robot({"<link name=\"base\"><collision><geometry><box/></geometry></collision></link>"});
  // The box has no size, yet building the kinematic model succeeds because it does not depend on
  // collision shapes.
  const rb::Model model = rb::build_model_from_urdf_string(bad_collision, false);
  EXPECT_THROW(rb::build_geometry_from_urdf_string(model, bad_collision, rb::GeometryType::COLLISION, ""),
               std::invalid_argument);
  // The same text yields zero visual geometries without throwing, since the link has no visual
  // element.
  EXPECT_EQ(rb::build_geometry_from_urdf_string(model, bad_collision, rb::GeometryType::VISUAL, "")
                .ngeoms(),
            0u);
  try {
    rb::build_model_from_urdf("/nonexistent/robot.urdf", false);
    // Reached only if nothing was thrown. An exception of another type would bypass the catch and
    // fail the test as well.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The message must contain the path, so that a user can tell which file could not be read.
    EXPECT_NE(std::string(e.what()).find("/nonexistent/robot.urdf"), std::string::npos);
  }
  // Mimic tags are ignored: the mimic joint is an ordinary joint.
  const rb::Model m = rb::build_model_from_urdf_string(
      robot({base, link("d"), joint("j", "revolute", "base", "c"),
             joint("k", "revolute", "base", "d", "<mimic joint=\"j\" multiplier=\"2\"/>")}),
      false);
  // Both revolute joints keep a coordinate of their own; if the mimic tag were applied, k would
  // follow j and the count would be 1.
  EXPECT_EQ(m.nq, 2);
}

TEST(UrdfStructure, BundledArm) {
  const rb::Model m = rb::build_model_from_urdf(
      std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf", false);
  EXPECT_EQ(m.nq, 7);
  EXPECT_EQ(m.nv, 7);
  // Universe and root link make 2 frames, and nine joints add a joint frame and a body frame each,
  // 20 in total.
  EXPECT_EQ(m.nframes, 2 + 2 * 9);
  // Neutral pose: a straight arm along z; the tool frame sits 1.3 m up.
  rb::Data data(m);
  rb::forward_kinematics(m, data, rb::neutral(m));
  // update_frame_placements is not called here, so frame_placement has to derive the pose from the
  // joint placements that forward_kinematics stored.
  const rb::SE3& tool = rb::frame_placement(m, data, m.find_frame("tool", rb::BODY));
  // A tolerance of 0.0 demands an exact identity: at the neutral pose no rounding may enter the
  // rotation.
  EXPECT_TRUE(tool.rotation().isIdentity(0.0));
  EXPECT_LE((tool.translation() - Vector3d(0, 0, 1.3)).norm(), 1e-15);
  EXPECT_GT(rb::total_mass(m), 10.0);
  EXPECT_TRUE((m.lower_position_limit.array() < m.upper_position_limit.array()).all());
}
