// rnea, M and g against the reference vectors of panda (fixed base) and anymal_b (free base).
#include <gtest/gtest.h>

#include <string>

#include "soravel/rigid_body/rigid_body.hpp"
#include "support/reference.hpp"

namespace rb = soravel::rigid_body;
using soravel::test::Json;
using soravel::test::scaled_error;

namespace {

// Holds no state of its own; the parameter is the file name of the reference data, from which the
// test loads robot and samples.
class DynamicsReference : public testing::TestWithParam<const char*> {};

TEST_P(DynamicsReference, RneaMassMatrixAndGravityMatch) {
  const soravel::test::ReferenceRobot ref = soravel::test::load_reference_robot(GetParam());
  const std::vector<Json>& lines = ref.lines;
  const Json& m = ref.model();
  const rb::Model model = rb::build_model_from_urdf(ref.urdf, ref.floating_base);
  // An ASSERT, because under a different gravity the torques of all samples would differ and bury
  // the cause.
  ASSERT_EQ(model.gravity, Eigen::VectorXd(m["gravity"].as_vector()));
  rb::Data data(model);
  // Starts at 1, as the first line is not a sample.
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const Json& s = lines[k];
    SCOPED_TRACE(testing::Message() << "sample " << s["k"].as_int());
    const Eigen::VectorXd q = s["q"].as_vector();
    // One Data serves all samples and all three functions, so nothing may carry over from one
    // sample to the next.
    EXPECT_LE(scaled_error(rb::rnea(model, data, q, s["v"].as_vector(), s["a"].as_vector()),
                           s["rnea"].as_vector()),
              1e-8);
    EXPECT_LE(scaled_error(rb::crba(model, data, q), s["M"].as_matrix()), 1e-8);
    EXPECT_LE(scaled_error(rb::generalized_gravity(model, data, q), s["g"].as_vector()), 1e-8);
  }
}

INSTANTIATE_TEST_SUITE_P(Robots, DynamicsReference,
                         testing::Values("panda.jsonl", "anymal_b.jsonl"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Test names may not contain a dot, so the extension is cut off:
                           // "anymal_b.jsonl" gives "anymal_b".
                           const std::string file(info.param);
                           return file.substr(0, file.find('.'));
                         });

}  // namespace
