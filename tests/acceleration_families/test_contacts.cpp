// Contact rows: validation table and the held frame's acceleration at motion.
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
    const auto p = detail::prepare_contact_acceleration_constraints(*arm, {c.entry}, ids);
    EXPECT_EQ(p.status, 1) << c.message;
    EXPECT_EQ(p.message, c.message);
  }
}

TEST(ContactRows, HeldFrameDoesNotAccelerateAtMotion) {
  const auto arm = test::acceleration_arm();
  const int nv = arm->nv();
  const Eigen::VectorXd q = Eigen::VectorXd::LinSpaced(arm->nq(), 0.4, -0.3);
  const Eigen::VectorXd dq = Eigen::VectorXd::LinSpaced(nv, 0.8, -0.6);
  arm->update_kinematics(q, dq);
  soravel::detail::SourceIdRegistry ids;
  ContactAccelerationConstraint rigid;
  rigid.source_id = "grip";
  rigid.frame_name = "tool";
  const auto p = detail::prepare_contact_acceleration_constraints(
      *arm, {contact("point", "tool", 0), rigid, contact("again", "tool", 0)}, ids);
  ASSERT_EQ(p.status, 0) << p.message;
  ASSERT_EQ(p.rows.size(), 3u);
  EXPECT_EQ(p.row_count, 12);
  EXPECT_EQ(p.rows[1].coefficient_matrix.rows(), 6);  // default type is rigid
  EXPECT_TRUE(p.rows[1].lower_bound_active.empty());
  const Eigen::VectorXd bias6 = arm->get_frame_jacobian_bias("tool");
  ASSERT_GT(bias6.norm(), 1e-3);

  for (const std::size_t k : {std::size_t{0}, std::size_t{1}}) {
    const AffineAccelerationConstraint& rows = p.rows[k];
    const Eigen::Index c = rows.coefficient_matrix.rows();
    // The least-norm acceleration meeting the rows.
    const Eigen::VectorXd ddq =
        rows.coefficient_matrix.completeOrthogonalDecomposition().solve(-rows.affine_bias);
    EXPECT_LE((rows.coefficient_matrix * ddq + bias6.head(c)).norm(), 1e-8);
    // Along q(t) = q + t dq + t^2 ddq / 2 the frame's world-aligned velocity stays put.
    const auto velocity = [&](double t) {
      const Eigen::VectorXd qt = q + t * dq + 0.5 * t * t * ddq;
      const Eigen::VectorXd vt = dq + t * ddq;
      RobotModel& m = *arm;
      m.update_kinematics(qt, vt);
      return Eigen::VectorXd(m.get_frame_jacobian("tool") * vt);
    };
    const double h = 1e-5;
    const Eigen::VectorXd rate = (velocity(h) - velocity(-h)) / (2 * h);
    EXPECT_LE(rate.head(c).norm(), 1e-6) << rate.transpose();
    arm->update_kinematics(q, dq);
  }
}

}  // namespace
}  // namespace soravel
