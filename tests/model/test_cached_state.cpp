// The queries of the current state answer for the last update, also after set_joint_limits has
// clamped current_configuration without one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/model_test_support.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/com.hpp"

using soravel::RobotModel;
using soravel::test::kArm;

namespace {

// Every query of the current state, flattened into one matrix per query.
struct Query {
  const char* name;
  // Each lambda yields a dynamic matrix, so vector results become one-column matrices and the test
  // can compare shape and entries the same way for every query.
  std::function<Eigen::MatrixXd(const RobotModel&)> run;
};

Eigen::MatrixXd pose_matrix(const soravel::SE3& M) { return M.toHomogeneousMatrix(); }

std::vector<Query> current_state_queries() {
  using soravel::ReferenceFrame;
  return {
      {"frame jacobian", [](const RobotModel& r) { return r.get_frame_jacobian("link7"); }},
      {"frame jacobian LOCAL",
       [](const RobotModel& r) { return r.get_frame_jacobian("tool", ReferenceFrame::LOCAL); }},
      {"frame jacobian bias",
       [](const RobotModel& r) { return Eigen::MatrixXd(r.get_frame_jacobian_bias("link7")); }},
      {"point jacobian",
       [](const RobotModel& r) { return r.get_point_jacobian("link5", Eigen::Vector3d(0.1, 0, 0)); }},
      {"com position", [](const RobotModel& r) { return Eigen::MatrixXd(r.get_com_position()); }},
      {"com velocity", [](const RobotModel& r) { return Eigen::MatrixXd(r.get_com_velocity()); }},
      {"com jacobian", [](const RobotModel& r) { return r.get_com_jacobian(); }},
      {"com jacobian bias",
       [](const RobotModel& r) { return Eigen::MatrixXd(r.get_com_jacobian_bias()); }},
      {"collision distances",
       [](const RobotModel& r) {
         const std::vector<double> d = r.compute_collision_distances();
         // The conversion to MatrixXd copies the mapped numbers before d is destroyed; handing
         // back the Map itself would leave it pointing at freed memory.
         return Eigen::MatrixXd(Eigen::Map<const Eigen::VectorXd>(d.data(), d.size()));
       }},
  };
}

// Two robots get the same update and one of them is then clamped, so its current_configuration no
// longer matches what its kinematics were computed for. A query that read the clamped
// configuration would differ from the reference.
TEST(RobotModelCachedState, QueriesAfterClampingLimitsAnswerForTheLastUpdate) {
  const Eigen::VectorXd q = Eigen::VectorXd::Constant(7, 0.5);
  const Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(7, -0.6, 0.9);
  for (const bool with_velocity : {false, true}) {
    for (const Query& query : current_state_queries()) {
      SCOPED_TRACE(std::string(query.name) + (with_velocity ? ", with velocity" : ""));
      // Both robots are built anew for each query, because a query may leave computed results
      // behind for the next one to reuse. This way every query is the first one after the
      // clamping.
      RobotModel reference(kArm, false);
      RobotModel clamped(kArm, false);
      for (RobotModel* r : {&reference, &clamped}) {
        if (with_velocity) {
          r->update_kinematics(q, v);
        } else {
          r->update_configuration(q);
        }
      }
      auto [lower, upper] = clamped.get_joint_limits();
      // Entry 1 of the configuration stands at 0.5, so an upper limit of 0.0 pulls the stored
      // value down to 0.0. The assertion below confirms that this happened; without it the
      // comparison would prove nothing.
      upper[1] = 0.0;
      clamped.set_joint_limits(lower, upper);
      ASSERT_EQ(clamped.current_configuration[1], 0.0);

      const Eigen::MatrixXd expected = query.run(reference);
      const Eigen::MatrixXd answer = query.run(clamped);
      ASSERT_EQ(answer.rows(), expected.rows());
      ASSERT_EQ(answer.cols(), expected.cols());
      EXPECT_LE((answer - expected).cwiseAbs().maxCoeff(), 1e-12);
      // The cached placements still describe the update, for the queried frame and its children.
      for (const char* frame : {"link7", "tool"}) {
        // Read after the query has run, so a query that recomputed the placements from the clamped
        // configuration shows up here even if its own result agrees.
        EXPECT_LE((pose_matrix(clamped.get_frame_pose(frame)) -
                   pose_matrix(reference.get_frame_pose(frame)))
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-12)
            << frame;
      }
      const std::vector<double> d_ref = reference.compute_collision_distances();
      const std::vector<double> d = clamped.compute_collision_distances();
      ASSERT_EQ(d.size(), d_ref.size());
      for (std::size_t k = 0; k < d.size(); ++k) EXPECT_NEAR(d[k], d_ref[k], 1e-12) << k;
    }
  }
}

// The centre-of-mass velocity and drift from the cached state agree with the passes that run
// forward kinematics at (q, v, 0) themselves, and the velocity with Jcom v.
TEST(RobotModelCachedState, CentreOfMassRatesFromTheCachedStateMatchAFreshPass) {
  for (const bool floating : {false, true}) {
    SCOPED_TRACE(floating ? "floating base" : "fixed base");
    RobotModel robot(kArm, floating);
    // ArmState writes 3 position, 4 quaternion and 7 joint entries, so it needs the floating model
    // even in the fixed-base round. The fixed arm then takes the last 7 entries of q and v.
    const RobotModel floating_arm(kArm, true);
    const soravel::test::ArmState floating_state(floating_arm);
    Eigen::VectorXd q = floating ? floating_state.q : floating_state.q.tail(7);
    Eigen::VectorXd v = floating ? floating_state.v : floating_state.v.tail(7);
    robot.update_kinematics(q, v);
    // A separate Data keeps this pass independent of anything the robot has cached.
    soravel::rigid_body::Data fresh(robot.model);
    // With zero acceleration the Jcom a term drops out, so acom holds just the drift that
    // get_com_jacobian_bias is compared with.
    soravel::rigid_body::center_of_mass(robot.model, fresh, q, v, Eigen::VectorXd::Zero(robot.nv()));
    EXPECT_LE((robot.get_com_jacobian_bias() - fresh.acom).norm(), 1e-12);
    EXPECT_LE((robot.get_com_velocity() - fresh.vcom).norm(), 1e-12);
    EXPECT_LE((robot.get_com_velocity() - robot.get_com_jacobian() * v).norm(), 1e-12);
    EXPECT_LE((robot.get_com_position() - fresh.com).norm(), 1e-12);
  }
}

}  // namespace
