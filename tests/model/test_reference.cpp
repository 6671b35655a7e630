// Every numeric query of RobotModel against the reference vectors of panda (fixed base, meshes)
// and anymal_b (free base, primitives).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "soravel/model.hpp"
#include "support/reference.hpp"

using soravel::ReferenceFrame;
using soravel::RobotModel;
using soravel::test::Json;
using soravel::test::scaled_error;

namespace {

constexpr double kKinematics = 1e-9;
// Ten times looser than kKinematics. It covers results that involve inertias or the time variation
// of a Jacobian, while poses, Jacobians and centre-of-mass values must meet the tighter bound.
constexpr double kDynamics = 1e-8;

// The parameter is the reference file's name. GoogleTest builds a new fixture for each test and
// parameter, so a state stored in robot_ by one test can't reach another.
class ReferenceModel : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    soravel::test::ReferenceRobot ref = soravel::test::load_reference_robot(GetParam());
    // Only the lines member is moved out, so ref.urdf and ref.floating_base can still be read on
    // the next line.
    lines_ = std::move(ref.lines);
    robot_ = std::make_unique<RobotModel>(ref.urdf, ref.floating_base);
  }
  // Has no bounds check of its own, so it relies on SetUp having loaded at least one line.
  const Json& model_line() const { return lines_[0]; }
  std::vector<Json> lines_;
  std::unique_ptr<RobotModel> robot_;
};

// Quaternions of a free-flyer root compared up to sign.
Eigen::VectorXd canonical(const RobotModel& robot, Eigen::VectorXd q) {
  // q and -q describe the same rotation, so the sign is fixed by making the last quaternion entry
  // non-negative. Entries 3 to 6 hold the quaternion: (0.6, 0, 0, -0.8) becomes (-0.6, 0, 0, 0.8).
  // The base flag is tested first because on a fixed base q(6) is an ordinary joint value.
  if (robot.is_floating_base && q(6) < 0.0) q.segment<4>(3) *= -1.0;
  return q;
}

TEST_P(ReferenceModel, ModelSummary) {
  const Json& m = model_line();
  EXPECT_EQ(robot_->model.nq, m["nq"].as_int());
  EXPECT_EQ(robot_->model.nv, m["nv"].as_int());
  // Limits and gravity are compared exactly, with no tolerance, so even a rounding step between
  // the URDF and these getters would fail here.
  EXPECT_EQ(robot_->get_joint_limits().first, m["lower"].as_vector());
  EXPECT_EQ(robot_->get_joint_limits().second, m["upper"].as_vector());
  EXPECT_EQ(robot_->get_velocity_limits(), m["velocity_limit"].as_vector());
  EXPECT_EQ(robot_->get_effort_limits(), m["effort_limit"].as_vector());
  EXPECT_EQ(robot_->get_gravity(), Eigen::VectorXd(m["gravity"].as_vector()).head<3>());
  // Total mass: every joint's inertia, links welded to the world included.
  double mass = 0.0;
  for (std::size_t j = 0; j < m["joints"].size(); ++j) mass += m["joints"][j]["mass"].as_double();
  EXPECT_NEAR(robot_->get_total_mass(), mass, 1e-12);
  const auto joint_names = robot_->get_joint_names();
  // The reference also lists joint 0, which get_joint_names leaves out. That explains the + 1
  // here, the loop start at 1 and the j - 1 below. The assertion stops the test before a wrong
  // size could lead to reads past the end.
  ASSERT_EQ(joint_names.size() + 1, m["joints"].size());
  for (std::size_t j = 1; j < m["joints"].size(); ++j) {
    const Json& rj = m["joints"][j];
    const std::string name = rj["name"].as_string();
    EXPECT_EQ(joint_names[j - 1], name);
    EXPECT_EQ(robot_->get_joint_config_index(name), rj["idx_q"].as_int());
    EXPECT_EQ(robot_->get_joint_velocity_index(name), rj["idx_v"].as_int());
    EXPECT_EQ(robot_->get_joint_config_size(name), rj["nq"].as_int());
    EXPECT_EQ(robot_->get_joint_velocity_size(name), rj["nv"].as_int());
  }
  const auto frame_names = robot_->get_frame_names();
  ASSERT_EQ(frame_names.size(), m["frames"].size());
  for (std::size_t f = 0; f < frame_names.size(); ++f) {
    EXPECT_EQ(frame_names[f], m["frames"][f]["name"].as_string());
  }
  // Collision geometry loads and lists the reference's objects and pairs.
  ASSERT_TRUE(robot_->collision_model && robot_->collision_data);
  const auto geometry_names = robot_->get_collision_geometry_names();
  ASSERT_EQ(geometry_names.size(), m["geometries"].size());
  for (std::size_t g = 0; g < geometry_names.size(); ++g) {
    EXPECT_EQ(geometry_names[g], m["geometries"][g]["name"].as_string());
  }
  const auto pair_names = robot_->get_collision_pair_names();
  ASSERT_EQ(pair_names.size(), m["pairs"].size());
  for (std::size_t k = 0; k < pair_names.size(); ++k) {
    // The reference stores a pair as two indices into the geometry list, so they are turned into
    // names first. The order within a pair counts too: [0, 3] doesn't match a pair listed as 3, 0.
    EXPECT_EQ(pair_names[k].first, geometry_names[m["pairs"][k][0].as_int()]);
    EXPECT_EQ(pair_names[k].second, geometry_names[m["pairs"][k][1].as_int()]);
  }
}

TEST_P(ReferenceModel, CurrentStateQueries) {
  RobotModel& robot = *robot_;
  const auto frame_names = robot.get_frame_names();
  for (std::size_t s = 1; s < lines_.size(); ++s) {
    const Json& sample = lines_[s];
    SCOPED_TRACE(std::string(GetParam()) + " sample " + std::to_string(s));
    const Eigen::VectorXd q = sample["q"].as_vector(), v = sample["v"].as_vector();
    // One update serves all the getters below. A value cached for one sample and not renewed by
    // this call would show up as an error in the next sample.
    robot.update_kinematics(q, v);
    for (std::size_t f = 0; f < frame_names.size(); ++f) {
      const std::string& name = frame_names[f];
      // The getters below look frames up by name, so for a repeated name they would answer for the
      // frame that get_frame_id picks, while the reference entry at f belongs to another one.
      if (robot.get_frame_id(name) != f) continue;  // a later frame of the same name
      SCOPED_TRACE(name);
      EXPECT_LE(scaled_error(robot.get_frame_pose(name).toHomogeneousMatrix(),
                             sample["oMf"][f].as_matrix()), kKinematics);
      const Eigen::MatrixXd J_lwa = sample["J_lwa"][f].as_matrix();
      EXPECT_LE(scaled_error(robot.get_frame_jacobian(name, ReferenceFrame::WORLD),
                             sample["J_world"][f].as_matrix()), kKinematics);
      EXPECT_LE(scaled_error(robot.get_frame_jacobian(name, ReferenceFrame::LOCAL),
                             sample["J_local"][f].as_matrix()), kKinematics);
      EXPECT_LE(scaled_error(robot.get_frame_jacobian(name, ReferenceFrame::LOCAL_WORLD_ALIGNED), J_lwa),
                kKinematics);
      // The reference holds the Jacobian's time derivative, while the getter returns its product
      // with v, so the product is formed here.
      const Eigen::VectorXd bias = sample["dJ_lwa"][f].as_matrix() * v;
      EXPECT_LE(scaled_error(robot.get_frame_jacobian_bias(name, ReferenceFrame::LOCAL_WORLD_ALIGNED),
                             bias), kDynamics);
      // A point fixed in the frame: v_point = v + w x (R r).
      const Eigen::Vector3d r(0.05, -0.02, 0.1);
      const Eigen::Matrix3d R = sample["oMf"][f].as_matrix().topLeftCorner<3, 3>();
      Eigen::MatrixXd Jp = J_lwa.topRows(3);
      const Eigen::Vector3d Rr = R * r;
      for (Eigen::Index c = 0; c < Jp.cols(); ++c) {
        // The top three rows are linear and the bottom three angular, both in world axes, which is
        // why r is rotated by R first. With R the identity and an angular column (0, 0, 1), the
        // term added is (0, 0, 1) x (0.05, -0.02, 0.1) = (0.02, 0.05, 0).
        Jp.col(c) += Eigen::Vector3d(J_lwa.col(c).tail<3>()).cross(Rr);
      }
      EXPECT_LE(scaled_error(robot.get_point_jacobian(name, r), Jp), kKinematics);
    }
    const Eigen::MatrixXd Jcom = sample["Jcom"].as_matrix();
    EXPECT_LE(scaled_error(robot.get_com_position(), sample["com"].as_vector()), kKinematics);
    EXPECT_LE(scaled_error(robot.get_com_jacobian(), Jcom), kKinematics);
    // The expected velocity is derived from the reference Jacobian, which is compared on its own
    // just above.
    EXPECT_LE(scaled_error(robot.get_com_velocity(), Jcom * v), kKinematics);
    // The centroidal quantities at the current state.
    EXPECT_LE(scaled_error(robot.get_centroidal_momentum(), sample["hg"].as_vector()), kDynamics);
    EXPECT_LE(scaled_error(robot.get_centroidal_momentum_matrix(), sample["Ag"].as_matrix()), kDynamics);
    EXPECT_LE(scaled_error(robot.get_centroidal_momentum_matrix_time_variation(),
                           sample["dAg"].as_matrix()), kDynamics);
    EXPECT_LE(scaled_error(robot.get_centroidal_momentum_matrix_bias(), sample["dAg"].as_matrix() * v),
              kDynamics);
  }
}

TEST_P(ReferenceModel, ExplicitStateQueries) {
  // The const reference restricts this test to const queries, and with no update made, the answers
  // must follow from the arguments.
  const RobotModel& robot = *robot_;
  for (std::size_t s = 1; s < lines_.size(); ++s) {
    const Json& sample = lines_[s];
    SCOPED_TRACE(std::string(GetParam()) + " sample " + std::to_string(s));
    const Eigen::VectorXd q = sample["q"].as_vector(), v = sample["v"].as_vector(),
                          a = sample["a"].as_vector(), q1 = sample["q1"].as_vector();
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(robot.model.nv);
    EXPECT_LE(scaled_error(robot.rnea(q, v, a), sample["rnea"].as_vector()), kDynamics);
    EXPECT_LE(scaled_error(robot.compute_mass_matrix(q), sample["M"].as_matrix()), kDynamics);
    EXPECT_LE(scaled_error(robot.compute_generalized_gravity(q), sample["g"].as_vector()), kDynamics);
    // The expected value comes from the robot itself: rnea with zero acceleration gives the
    // Coriolis and gravity terms together, and taking gravity away leaves the first. Both parts
    // are tied to the reference by the checks above.
    EXPECT_LE(scaled_error(robot.compute_coriolis(q, v),
                           robot.rnea(q, v, zero) - robot.compute_generalized_gravity(q)), kDynamics);
    EXPECT_LE(scaled_error(robot.compute_centroidal_momentum(q, v), sample["hg"].as_vector()), kDynamics);
    EXPECT_LE(scaled_error(robot.compute_centroidal_momentum_matrix(q, v), sample["Ag"].as_matrix()),
              kDynamics);
    EXPECT_LE(scaled_error(robot.compute_centroidal_momentum_matrix_time_variation(q, v),
                           sample["dAg"].as_matrix()), kDynamics);
    EXPECT_LE(scaled_error(robot.compute_centroidal_momentum_matrix_bias(q, v),
                           sample["dAg"].as_matrix() * v), kDynamics);
    EXPECT_LE(scaled_error(canonical(robot, robot.integrate(q, v, 1.0)),
                           canonical(robot, sample["integrate_q_v"].as_vector())), kKinematics);
    EXPECT_LE(scaled_error(robot.difference(q, q1), sample["difference_q_q1"].as_vector()), kKinematics);
  }
}

TEST_P(ReferenceModel, CollisionDistances) {
  RobotModel& robot = *robot_;
  for (std::size_t s = 1; s < lines_.size(); ++s) {
    const Json& sample = lines_[s];
    SCOPED_TRACE(std::string(GetParam()) + " sample " + std::to_string(s));
    robot.update_configuration(sample["q"].as_vector());
    const std::vector<double> d = robot.compute_collision_distances();
    const Json& ref = sample["distances"];
    ASSERT_EQ(d.size(), ref.size());
    // With no pairs this stays infinite, so the minimum distance is then expected to be infinite
    // and check_collision to be false.
    double smallest = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < d.size(); ++k) {
      const double r = ref[k]["d"].as_double();
      smallest = std::min(smallest, d[k]);
      // Separated pairs are unique; for penetration only the sign is shared (see the README).
      if (r > 1e-6) {
        EXPECT_NEAR(d[k], r, 5e-6 * std::max(1.0, r)) << "pair " << k;
      } else if (r < -1e-6) {
        EXPECT_LT(d[k], 0.0) << "pair " << k;
      } else if (r == 0.0) {
        EXPECT_LE(d[k], 1e-9) << "pair " << k;
      }
    }
    // Exact equality holds because the minimum must be one of the distances already returned. A
    // distance of exactly zero counts as a collision.
    EXPECT_EQ(robot.compute_min_collision_distance(), smallest);
    EXPECT_EQ(robot.check_collision(), smallest <= 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Robots, ReferenceModel, testing::Values("panda.jsonl", "anymal_b.jsonl"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Cuts the name at the first dot, so "panda.jsonl" gives "panda".
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names.
                           return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

}  // namespace
