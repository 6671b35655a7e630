// Contact frames: the list operations and the null-space projector that keeps the contacts still,
// checked against SVD ranks, projector identities and finite differences of the frame poses.
#include <Eigen/SVD>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kinematics/solver_test_support.hpp"

namespace soravel::test {
namespace {

using Contact = KinematicsSolver::ContactFrame;

std::vector<std::string> contact_names(const KinematicsSolver& s) {
  std::vector<std::string> names;
  for (const Contact& c : s.get_contact_frames()) names.push_back(c.frame_name);
  return names;
}

// A bent, non-singular arm configuration.
Eigen::VectorXd bent_arm_q() {
  Eigen::VectorXd q(7);
  q << 0.3, -0.7, 0.5, 1.1, -0.4, 0.8, 0.2;
  return q;
}

int numerical_rank(const Eigen::MatrixXd& M, double threshold) {
  if (M.size() == 0) return 0;
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(M);
  int rank = 0;
  for (Eigen::Index i = 0; i < svd.singularValues().size(); ++i)
    if (svd.singularValues()[i] > threshold) ++rank;
  return rank;
}

// The constrained rows of the contacts, stacked independently of the solver.
Eigen::MatrixXd constrained_rows(const RobotModel& robot, const std::vector<Contact>& contacts) {
  Eigen::MatrixXd J(0, robot.nv());
  for (const Contact& c : contacts) {
    const Eigen::MatrixXd Jf = robot.get_frame_jacobian(c.frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED);
    const Eigen::Index k = c.contact_type == ContactType::POINT_CONTACT ? 3 : 6;
    Eigen::MatrixXd stacked(J.rows() + k, J.cols());
    stacked << J, Jf.topRows(k);
    J = stacked;
  }
  return J;
}

// P is the orthogonal projector onto the null space of J: symmetric, idempotent, of rank
// nv - rank(J), annihilated by J and the identity on J's null space.
void expect_null_space_projector(const Eigen::MatrixXd& P, const Eigen::MatrixXd& J, int expected_rank) {
  const Eigen::Index nv = J.cols();
  ASSERT_EQ(P.rows(), nv);
  ASSERT_EQ(P.cols(), nv);
  EXPECT_LT((P - P.transpose()).norm(), 1e-10) << "symmetric";
  EXPECT_LT((P * P - P).norm(), 1e-10) << "idempotent";
  EXPECT_EQ(numerical_rank(P, 0.5), expected_rank);
  EXPECT_EQ(numerical_rank(J, 1e-8), nv - expected_rank) << "fixture: rank of the contact rows";
  EXPECT_LT((J * P).norm(), 1e-10) << "the contacts do not move";
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(J, Eigen::ComputeFullV);
  const Eigen::MatrixXd null_basis = svd.matrixV().rightCols(expected_rank);
  EXPECT_LT((P * null_basis - null_basis).norm(), 1e-10) << "free motion is left alone";
}

TEST(ContactFrames, ListOperations) {
  KinematicsSolver s(make_arm());
  EXPECT_FALSE(s.has_contact_frames());

  const struct {
    std::string name;
    std::string message;
  } refusals[] = {
      {"", "contact frame name must not be empty"},
      {"no_such_frame", "unknown frame for contact projection: no_such_frame"},
  };
  s.add_contact_frame("link3", ContactType::POINT_CONTACT);
  for (const auto& r : refusals) {
    expect_throw_message<std::invalid_argument>(
        [&] { s.add_contact_frame(r.name, ContactType::POINT_CONTACT); }, r.message);
    EXPECT_EQ(contact_names(s), std::vector<std::string>{"link3"}) << "a refusal changes nothing";
  }

  // Re-adding a frame replaces its type where it stands.
  s.add_contact_frame("tool", ContactType::POINT_CONTACT);
  s.add_contact_frame("link3", ContactType::RIGID_CONTACT);
  EXPECT_EQ(contact_names(s), (std::vector<std::string>{"link3", "tool"}));
  EXPECT_EQ(s.get_contact_frames()[0].contact_type, ContactType::RIGID_CONTACT);
  EXPECT_EQ(s.get_contact_frames()[1].contact_type, ContactType::POINT_CONTACT);

  // A refused name leaves the names before it configured.
  expect_throw_message<std::invalid_argument>(
      [&] { s.configure_contact_frames({"tool", "bogus", "link3"}, ContactType::RIGID_CONTACT); },
      "unknown frame for contact projection: bogus");
  ASSERT_EQ(contact_names(s), std::vector<std::string>{"tool"});
  EXPECT_EQ(s.get_contact_frames()[0].contact_type, ContactType::RIGID_CONTACT);
  EXPECT_TRUE(s.has_contact_frames());

  s.configure_contact_frames({"tool", "link2", "tool"}, ContactType::POINT_CONTACT);
  EXPECT_EQ(contact_names(s), (std::vector<std::string>{"tool", "link2"}));
  s.configure_contact_frames({}, ContactType::POINT_CONTACT);
  EXPECT_FALSE(s.has_contact_frames());
  s.add_contact_frame("tool");
  EXPECT_EQ(s.get_contact_frames()[0].contact_type, ContactType::RIGID_CONTACT) << "default type";
  s.clear_contact_frames();
  EXPECT_FALSE(s.has_contact_frames());
  s.clear_contact_frames();
}

TEST(ContactFrames, ProjectorIsTheNullSpaceProjectorOfTheContactRows) {
  using CT = ContactType;
  const struct Case {
    const char* label;
    std::vector<Contact> contacts;
    int rank;
  } cases[] = {
      {"no contact", {}, 7},
      {"point contact", {{"tool", CT::POINT_CONTACT}}, 4},
      {"rigid contact", {{"tool", CT::RIGID_CONTACT}}, 1},
      {"unknown type value is rigid", {{"tool", static_cast<CT>(7)}}, 1},
      // Two points of one body: six rows of rank five (the spin about the line through them).
      {"two points on one body", {{"tool", CT::POINT_CONTACT}, {"tool_link", CT::POINT_CONTACT}}, 2},
      // The point rows repeat what the rigid rows already hold.
      {"rigid plus a point of the same body", {{"tool", CT::RIGID_CONTACT}, {"tool_link", CT::POINT_CONTACT}}, 1},
      {"two independent points", {{"tool", CT::POINT_CONTACT}, {"link4", CT::POINT_CONTACT}}, 2},
      // The fixed base never moves: its rows are zero and constrain nothing.
      {"the fixed base", {{"base_link", CT::RIGID_CONTACT}}, 7},
  };
  auto robot = make_arm();
  robot->update_kinematics(bent_arm_q());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KinematicsSolver s(robot);
    for (const Contact& contact : c.contacts) s.add_contact_frame(contact.frame_name, contact.contact_type);
    const Eigen::MatrixXd P = s.compute_contact_projector();
    if (c.contacts.empty()) {
      EXPECT_EQ(P, Eigen::MatrixXd::Identity(7, 7));
      continue;
    }
    expect_null_space_projector(P, constrained_rows(*robot, c.contacts), c.rank);
  }
}

// Dependent rows are dropped and the contacts held whatever rank threshold the caller set: zero,
// negative, NaN or infinite.
TEST(ContactFrames, RedundantContactsStayAProjectorAtAnyTolerance) {
  auto robot = make_arm();
  robot->update_kinematics(bent_arm_q());
  const std::vector<Contact> contacts{{"tool", ContactType::RIGID_CONTACT},
                                      {"tool_link", ContactType::POINT_CONTACT}};
  for (const double tolerance : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(tolerance);
    KinematicsSolver s(robot);
    Access::constraint_tolerance(s) = tolerance;
    for (const Contact& c : contacts) s.add_contact_frame(c.frame_name, c.contact_type);
    expect_null_space_projector(s.compute_contact_projector(), constrained_rows(*robot, contacts), 1);
  }
}

// Moving along a projected direction leaves the contact frames where they are (to first order):
// central differences of the frame poses, independent of the frame Jacobians.
TEST(ContactFrames, ProjectedMotionKeepsContactsStillOnAFloatingBase) {
  auto robot = std::make_shared<RobotModel>(kArm, true);
  const ArmState state(*robot);
  robot->update_kinematics(state.q);
  KinematicsSolver s(robot);
  s.add_contact_frame("tool", ContactType::RIGID_CONTACT);
  s.add_contact_frame("link3", ContactType::POINT_CONTACT);
  const Eigen::MatrixXd P = s.compute_contact_projector();
  ASSERT_EQ(P.rows(), 13);
  EXPECT_EQ(numerical_rank(P, 0.5), 13 - 9);

  const Eigen::VectorXd v = state.v;
  const Eigen::VectorXd d = P * v;
  ASSERT_GT(d.norm(), 0.1);
  const double h = 1e-6;
  const auto poses_at = [&](const Eigen::VectorXd& dq) {
    robot->update_kinematics(robot->integrate(state.q, dq, 1.0));
    return std::make_pair(robot->get_frame_pose("tool"), robot->get_frame_pose("link3"));
  };
  const auto plus = poses_at(h * d);
  const auto minus = poses_at(-h * d);
  const Eigen::Vector3d tool_linear = (plus.first.translation() - minus.first.translation()) / (2 * h);
  const Eigen::Matrix3d tool_rotation_rate =
      (plus.first.rotation() - minus.first.rotation()) / (2 * h);
  const Eigen::Vector3d link3_linear = (plus.second.translation() - minus.second.translation()) / (2 * h);
  EXPECT_LT(tool_linear.norm(), 1e-6);
  EXPECT_LT(tool_rotation_rate.norm(), 1e-6);
  EXPECT_LT(link3_linear.norm(), 1e-6);

  // Without projection the same direction moves the tool: the check has teeth.
  const auto free_plus = poses_at(h * v);
  const auto free_minus = poses_at(-h * v);
  EXPECT_GT((free_plus.first.translation() - free_minus.first.translation()).norm() / (2 * h), 0.05);
}

}  // namespace
}  // namespace soravel::test
