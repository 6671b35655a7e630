// Contact rows: validation table and the held frame's acceleration at motion and at rest.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <string>
#include <unordered_set>

#include "acceleration/acceleration_test_support.hpp"
#include "acceleration/contact_rows.hpp"

namespace soravel {
namespace {

ContactAccelerationConstraint contact(const std::string& id, const std::string& frame, int type) {
  ContactAccelerationConstraint c;
  c.source_id = id;
  c.frame_name = frame;
  c.type = static_cast<ContactType>(type);
  return c;
}

TEST(ContactRows, ValidationTable) {
  const auto arm = test::acceleration_arm();
  arm->update_kinematics(Eigen::VectorXd::Zero(arm->nq()), Eigen::VectorXd::Zero(arm->nv()));
  struct Case {
    ContactAccelerationConstraint entry;
    std::string message;
  };
  const Case cases[] = {
      {contact("", "tool", 0), "contact acceleration constraint source_id must not be empty"},
      {contact("seen", "tool", 0), "duplicate acceleration constraint source_id 'seen'"},
      {contact("foot", "", 7), "contact acceleration constraint 'foot' frame_name must not be empty"},
      {contact("foot", "tool", 2), "contact acceleration constraint 'foot' has an unsupported contact type"},
      {contact("foot", "tool", -1), "contact acceleration constraint 'foot' has an unsupported contact type"},
      {contact("foot", "toe", 0), "contact acceleration constraint 'foot' references an unknown frame 'toe'"},
  };
  for (const Case& c : cases) {
    soravel::detail::SourceIdRegistry ids = {"seen"};
    const auto p = detail::prepare_contact_acceleration_constraints(
        *arm, {c.entry}, Eigen::VectorXd::Zero(arm->nv()), 0.01, ids);
    EXPECT_EQ(p.status, 1) << c.message;
    EXPECT_EQ(p.message, c.message);
  }
}

TEST(ContactRows, HeldFrameComesToRestWithinTheStep) {
  // The joints move in every case; in the first the frame moves with them, in the second only
  // along the null space of its rows, so it is at rest. Against the frame's velocity along
  // q(t) = q + t dq + t^2 ddq / 2, dq(t) = dq + t ddq, ddq the least-norm acceleration meeting the
  // rows: its rate is -v / dt (0 at rest), and one step of dt brings a moving frame to rest.
  const auto arm = test::acceleration_arm();
  const int nv = arm->nv();
  const double dt = 1e-3;
  const Eigen::VectorXd q = Eigen::VectorXd::LinSpaced(arm->nq(), 0.4, -0.3);
  const Eigen::VectorXd moving = Eigen::VectorXd::LinSpaced(nv, 0.8, -0.6);
  arm->update_kinematics(q, moving);
  const Eigen::MatrixXd J0 = arm->get_frame_jacobian("tool");
  const auto velocity = [&](const Eigen::VectorXd& dq, const Eigen::VectorXd& ddq, double t) {
    const Eigen::VectorXd vt = dq + t * ddq;
    arm->update_kinematics(q + t * dq + 0.5 * t * t * ddq, vt);
    return Eigen::VectorXd(arm->get_frame_jacobian("tool") * vt);
  };
  for (const int type : {0, 1}) {
    const Eigen::Index c = type == 0 ? 3 : 6;
    // The frame at rest while the joints move.
    const Eigen::MatrixXd basis = J0.topRows(c).fullPivLu().kernel();
    ASSERT_GE(basis.cols(), 1);
    const Eigen::VectorXd still = basis * Eigen::VectorXd::Ones(basis.cols());
    for (const bool at_rest : {false, true}) {
      SCOPED_TRACE(std::string(type == 0 ? "point" : "rigid") + (at_rest ? " at rest" : " moving"));
      const Eigen::VectorXd dq = at_rest ? still : moving;
      arm->update_kinematics(q, dq);
      soravel::detail::SourceIdRegistry ids;
      const auto p = detail::prepare_contact_acceleration_constraints(
          *arm, {contact("grip", "tool", type)}, dq, dt, ids);
      ASSERT_EQ(p.status, 0) << p.message;
      ASSERT_EQ(p.rows.size(), 1u);
      const AffineAccelerationConstraint& rows = p.rows[0];
      ASSERT_EQ(rows.coefficient_matrix.rows(), c);
      EXPECT_EQ(p.row_count, c);
      EXPECT_TRUE(rows.lower_bound_active.empty());
      EXPECT_EQ(rows.lower_bounds, rows.upper_bounds);
      const Eigen::VectorXd v = J0.topRows(c) * dq;
      ASSERT_GT(at_rest ? 1.0 : v.norm(), 0.1);
      EXPECT_LE(at_rest ? v.norm() : 0.0, 1e-12);
      const Eigen::VectorXd ddq = rows.coefficient_matrix.completeOrthogonalDecomposition().solve(
          rows.lower_bounds - rows.affine_bias);
      const double h = 1e-6;
      const Eigen::VectorXd rate = (velocity(dq, ddq, h) - velocity(dq, ddq, -h)) / (2 * h);
      EXPECT_LE((rate.head(c) + v / dt).norm(), 1e-5 * (1.0 + v.norm() / dt)) << rate.transpose();
      // Left moving, the frame would keep v; what remains is the step's O(dt^2).
      const Eigen::VectorXd next = velocity(dq, ddq, dt).head(c);
      if (!at_rest) {
        EXPECT_LE(next.norm(), 1e-2 * v.norm()) << next.transpose();
      }
    }
  }
  // A frame exactly at rest (the joints too) has the plain equality rows.
  arm->update_kinematics(q, Eigen::VectorXd::Zero(nv));
  soravel::detail::SourceIdRegistry ids;
  const auto p = detail::prepare_contact_acceleration_constraints(
      *arm, {contact("grip", "tool", 1)}, Eigen::VectorXd::Zero(nv), dt, ids);
  ASSERT_EQ(p.status, 0) << p.message;
  EXPECT_EQ(p.rows[0].lower_bounds, Eigen::VectorXd::Zero(6));
  EXPECT_EQ(p.rows[0].upper_bounds, Eigen::VectorXd::Zero(6));
}

}  // namespace
}  // namespace soravel
