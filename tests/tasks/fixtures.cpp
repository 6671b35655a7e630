/*
 * Loads the robot models and supplies the numeric helpers shared by the task tests. Every state
 * change goes through set_state, which moves the model first and then lets the task read from it.
 * error_derivative repeats that step for each perturbed configuration, so both arguments are
 * modified while it runs.
 */
#include "tasks/fixtures.hpp"

#include "support/reference.hpp"

#include <limits>
#include <random>

namespace soravel::test {

std::shared_ptr<RobotModel> load_arm(bool floating_base) {
  return std::make_shared<RobotModel>(
      std::string(SORAVEL_SOURCE_DIR) + "/examples/robots/sora_arm7/sora_arm7.urdf", floating_base);
}

std::shared_ptr<RobotModel> load_two_arm(bool floating_base) {
  return std::make_shared<RobotModel>(
      std::string(SORAVEL_TEST_DATA_DIR) + "/tasks/two_arm_mixed.urdf", floating_base);
}

std::shared_ptr<RobotModel> load_anymal() {
  return std::make_shared<RobotModel>(reference_robot_urdf("anymal_b"), true);
}

Eigen::VectorXd sample_configuration(const RobotModel& model, unsigned seed, double scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uniform(-scale, scale);
  Eigen::VectorXd v(model.model.nv);
  // The standard fixes the engine's output but not the distribution's algorithm, so a seed repeats
  // on one standard library and may give other values on another.
  for (Eigen::Index i = 0; i < v.size(); ++i) v[i] = uniform(rng);
  return model.integrate(model.neutral_configuration(), v, 1.0);
}

void set_state(Task& task, RobotModel& model, const Eigen::VectorXd& q) {
  model.update_kinematics(q);
  task.update(model);
}

Eigen::MatrixXd error_derivative(Task& task, RobotModel& model, const Eigen::VectorXd& q,
                                 double h) {
  const int nv = model.model.nv;
  Eigen::MatrixXd D(task.getDimension(), nv);
  for (int k = 0; k < nv; ++k) {
    // The step is a tangent vector applied with integrate, not added to q, because a configuration
    // may have more entries than nv.
    const Eigen::VectorXd step = Eigen::VectorXd::Unit(nv, k) * h;
    set_state(task, model, model.integrate(q, step, 1.0));
    const Eigen::VectorXd plus = task.getError();
    set_state(task, model, model.integrate(q, -step, 1.0));
    const Eigen::VectorXd minus = task.getError();
    D.col(k) = (plus - minus) / (2.0 * h);
  }
  set_state(task, model, q);
  return D;
}

double max_abs_difference(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  // Infinity makes an EXPECT_LT on the result fail for mismatched shapes, before Eigen sees the
  // subtraction.
  if (a.rows() != b.rows() || a.cols() != b.cols()) return std::numeric_limits<double>::infinity();
  if (a.size() == 0) return 0.0;
  return (a - b).cwiseAbs().maxCoeff();
}

}  // namespace soravel::test
