// Objective levels of the velocity solve: stacking equal-priority tasks, the velocity-to-
// configuration index cache and the Jacobian clamp near joint position limits.
#include <algorithm>
#include <cmath>

#include "soravel/kinematics_solver.hpp"

namespace soravel {

void detail::ObjectiveLevels::clear() {
  // Last level on top, so a loop of same-sized levels gets each one's storage back; what the
  // last solve left unused goes, so the spares never outgrow one solve's levels.
  spare_goals.clear();
  spare_jacobians.clear();
  for (auto it = goals.rbegin(); it != goals.rend(); ++it) spare_goals.push_back(std::move(*it));
  for (auto it = jacobians.rbegin(); it != jacobians.rend(); ++it)
    spare_jacobians.push_back(std::move(*it));
  goals.clear();
  jacobians.clear();
  objective_configs.clear();
  level_tasks.clear();
  level_is_scale.clear();
  level_is_elastic.clear();
  priority_group.clear();
  current_priority = std::numeric_limits<int>::min();
}

namespace {

// Stacks the group into one level; false (nothing appended) when a task's goal and Jacobian do
// not fit the rows its dimension reserves, which would write outside the level.
bool build_merged_level(const std::vector<std::shared_ptr<Task>>& group, int nv,
                        Eigen::VectorXd& goal, Eigen::MatrixXd& jacobian) {
  Eigen::Index m = 0;
  for (const auto& task : group) m += std::max(0, task->getDimension());
  goal.setZero(m);
  jacobian.setZero(m, nv);
  Eigen::Index offset = 0;
  for (const auto& task : group) {
    // Straight into the level's rows where the task can write them there.
    const Eigen::Index d = std::max(0, task->getDimension());
    if (d > 0 && offset + d <= m &&
        task->writeLevelRows(goal.segment(offset, d), jacobian.middleRows(offset, d))) {
      offset += d;
      continue;
    }
    const Eigen::VectorXd v = task->getVelocity();
    const Eigen::MatrixXd J = task->getJacobian();
    const Eigen::Index k = v.size();
    if (k <= 0) continue;
    if (offset + k > m || J.rows() != k || J.cols() != nv) return false;
    goal.segment(offset, k) = v;
    jacobian.middleRows(offset, k) = J;
    offset += k;
  }
  return true;
}

}  // namespace

void detail::ObjectiveLevels::flush_priority_level(int nv) {
  if (priority_group.empty()) return;

  bool all_scale_like = true;
  bool all_scale = true;
  bool all_min_error = true;
  bool same_fallback = true;
  bool any_gradient = false;
  const bool first_fallback = priority_group.front()->allow_min_error_fallback;
  for (const auto& task : priority_group) {
    const TaskSolveMode mode = task->solve_mode;
    all_scale_like = all_scale_like && (mode == TaskSolveMode::SCALE || mode == TaskSolveMode::SCALE_ELASTIC);
    all_scale = all_scale && mode == TaskSolveMode::SCALE;
    all_min_error = all_min_error && mode == TaskSolveMode::MIN_ERROR;
    same_fallback = same_fallback && task->allow_min_error_fallback == first_fallback;
    if (!any_gradient) any_gradient = task->isGradientObjective();
  }

  bool merged = same_fallback && (all_scale_like || all_min_error);
  if (merged) {
    Eigen::VectorXd goal;
    Eigen::MatrixXd jacobian;
    if (!spare_goals.empty()) {
      goal.swap(spare_goals.back());
      spare_goals.pop_back();
    }
    if (!spare_jacobians.empty()) {
      jacobian.swap(spare_jacobians.back());
      spare_jacobians.pop_back();
    }
    // A task whose goal does not match its Jacobian gets a level of its own instead, where the
    // backend reports the shape mismatch.
    merged = build_merged_level(priority_group, nv, goal, jacobian);
    if (merged) {
      goals.push_back(std::move(goal));
      jacobians.push_back(std::move(jacobian));
      ObjectiveSolveConfig config;
      config.priority = current_priority;
      config.mode = all_min_error ? TaskSolveMode::MIN_ERROR : TaskSolveMode::SCALE;
      config.allow_min_error_fallback = all_min_error ? false : first_fallback;
      config.gradient_objective = any_gradient;
      objective_configs.push_back(config);
      level_tasks.emplace_back();
      level_is_scale.push_back(all_scale);
      level_is_elastic.push_back(all_scale_like && !all_scale);
    }
  }
  if (!merged) {
    for (const auto& task : priority_group) {
      goals.push_back(task->getVelocity());
      jacobians.push_back(task->getJacobian());
      ObjectiveSolveConfig config;
      config.priority = task->priority;
      config.mode = task->solve_mode == TaskSolveMode::SCALE_ELASTIC ? TaskSolveMode::SCALE
                                                                      : task->solve_mode;
      config.allow_min_error_fallback = task->allow_min_error_fallback;
      config.gradient_objective = task->isGradientObjective();
      objective_configs.push_back(config);
      level_tasks.push_back(task);
      level_is_scale.push_back(task->solve_mode == TaskSolveMode::SCALE);
      level_is_elastic.push_back(task->solve_mode == TaskSolveMode::SCALE_ELASTIC);
    }
  }
  priority_group.clear();
}

const std::vector<int>& KinematicsSolver::velocity_to_config_index_cache() {
  const int nv = robot_->model.nv;
  if (velocity_to_config_cache_robot == robot_.get() && velocity_to_config_cache_nv == nv &&
      static_cast<int>(velocity_to_config_cache.size()) == nv)
    return velocity_to_config_cache;

  const int nq = robot_->model.nq;
  velocity_to_config_cache.assign(static_cast<std::size_t>(nv), kVelocityToConfigUnmapped);
  for (const std::string& name : robot_->get_joint_names()) {
    const int vi = robot_->get_joint_velocity_index(name);
    const int vs = robot_->get_joint_velocity_size(name);
    const int ci = robot_->get_joint_config_index(name);
    const int cs = robot_->get_joint_config_size(name);
    // One velocity over several configuration coordinates (an unbounded revolute joint) has no
    // scalar position to compare with limits.
    if (vs <= 0 || vi < 0 || ci < 0 || (vs == 1 && cs != 1)) continue;
    for (int j = 0; j < std::min(vs, cs); ++j)
      if (vi + j < nv && ci + j < nq)
        velocity_to_config_cache[static_cast<std::size_t>(vi + j)] = ci + j;
  }
  velocity_to_config_cache_robot = robot_.get();
  velocity_to_config_cache_nv = nv;
  return velocity_to_config_cache;
}

void KinematicsSolver::clamp_jacobians_near_joint_limits(
    std::vector<Eigen::MatrixXd>& jacobians, const std::vector<Eigen::VectorXd>& goals,
    const std::vector<ObjectiveSolveConfig>& objective_configs,
    const std::vector<int>& velocity_to_config) const {
  constexpr double kNear = 5e-4;
  const int nv = robot_->model.nv;
  const Eigen::VectorXd& lower = robot_->lower_joint_limits();
  const Eigen::VectorXd& upper = robot_->upper_joint_limits();
  const Eigen::VectorXd& q = robot_->current_configuration;
  const int first = robot_->is_floating_base ? 6 : 0;

  for (int i = first; i < nv; ++i) {
    if (i >= static_cast<int>(velocity_to_config.size())) continue;
    const int c = velocity_to_config[static_cast<std::size_t>(i)];
    if (c < 0 || c >= q.size() || c >= lower.size() || c >= upper.size()) continue;
    if (!std::isfinite(lower[c]) || !std::isfinite(upper[c])) continue;
    // Limits being widened by the elastic band are not limits here.
    if (elastic_band.enabled && i < elastic_band.deltas.size() && elastic_band.deltas[i] > kNear)
      continue;

    // A joint at or beyond a limit is near it too: the joint box stops joints right there.
    const double dl = q[c] - lower[c];
    const double du = upper[c] - q[c];
    const bool near_lower = dl < kNear;
    const bool near_upper = du < kNear;
    if (!near_lower && !near_upper) continue;

    for (std::size_t j = 0; j < jacobians.size(); ++j) {
      Eigen::MatrixXd& J = jacobians[j];
      if (J.cols() != nv || J.rows() == 0) continue;
      auto column = J.col(i);
      const bool gradient = j < objective_configs.size() && objective_configs[j].gradient_objective;
      // A task level keeps the column as it is: the joint box stops the joint on the side the
      // limit binds, and the level goes on in the freedom left. Cutting entries of one sign would
      // describe a motion the joint does not make, and hide the inward motion the task needs.
      if (!gradient) continue;
      // A gradient level keeps its column unless its own motion heads into the limit.
      if (j < goals.size() && goals[j].size() == J.rows()) {
        const double s = column.dot(goals[j]);
        if ((near_lower && s < 0.0) || (near_upper && s > 0.0)) column.setZero();
      }
    }
  }
}

}  // namespace soravel
