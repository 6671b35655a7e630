// The weighted advisor beside the prioritized velocity solve, the adaptation of its position
// scale, and the checks that let its velocity replace a failed prioritized answer.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "kinematics/velocity/pose_errors.hpp"
#include "kinematics/velocity/weighted_advisor.hpp"
#include "soravel/backend.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

using Eigen::VectorXd;

// Solves the objective levels of a velocity step as one weighted problem and decides whether that
// velocity may stand in for a prioritized answer. run_weighted_advisor turns task weights and two
// scales into level and row weights, solves, measures the residuals and, with adaptation on, moves
// the position scale that the solver keeps for the next call. accept_weighted_fallback tests a
// candidate against the rows and one integrated step; apply_weighted_fallback writes a velocity
// into the answer. The model's kinematics must already be at the checked configuration, because
// the violation helpers read the model's current state.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Zero passes, so a task can be switched off by its weight; negative, infinite and NaN weights
// fail and the callers put 1.0 in their place or leave them out of a mean.
bool usable_weight(double w) { return std::isfinite(w) && w >= 0.0; }

// Active tasks of one priority, in the order of the solver's task list: the members of a
// merged level.
std::vector<const Task*> tasks_of_priority(const std::vector<std::shared_ptr<Task>>& tasks,
                                           int priority) {
  std::vector<const Task*> members;
  for (const auto& task : tasks)
    if (task && task->active && task->priority == priority) members.push_back(task.get());
  return members;
}

// The members of level j: its own task, or the tasks of its priority when it merges several.
std::vector<const Task*> level_members(const std::vector<std::shared_ptr<Task>>& tasks,
                                       const std::vector<ObjectiveSolveConfig>& configs,
                                       const std::vector<std::shared_ptr<Task>>& level_tasks,
                                       std::size_t j, bool& single) {
  // A null entry in level_tasks marks a merged level just as a missing entry does. When single is
  // true the returned list holds exactly one task, which lets callers use front() without a check.
  single = j < level_tasks.size() && level_tasks[j];
  if (single) return {level_tasks[j].get()};
  // A level with neither a task nor a config has no members, which later gives it weight 1.0 and
  // an empty row-weight vector.
  if (j >= configs.size()) return {};
  return tasks_of_priority(tasks, configs[j].priority);
}

// Appends one weight per task row, so calling it in member order reproduces the row order of a
// merged level whose tasks are stacked in that same order.
void append_task_row_weights(const Task& task, const detail::AdvisorScales& scales,
                             std::vector<double>& rows) {
  const int dimension = std::max(task.getDimension(), 0);
  const double w = usable_weight(task.weight) ? task.weight : 1.0;
  const TaskType type = task.getType();
  for (int r = 0; r < dimension; ++r) {
    double factor = 1.0;
    if (type == TaskType::FRAME_POSITION) factor = scales.position;
    if (type == TaskType::FRAME_ORIENTATION) factor = scales.orientation;
    // A six-row pose splits into three position rows and three orientation rows. With weight 2,
    // position scale 4 and orientation scale 1 the rows become 8, 8, 8, 2, 2, 2. A pose of another
    // dimension keeps factor 1.0, since its split is not known here.
    if (type == TaskType::FRAME_POSE && dimension == 6)
      factor = r < 3 ? scales.position : scales.orientation;
    rows.push_back(w * factor);
  }
}

// Which frame task types occur among a level's members; several flags can be set at once, and none
// is set when the level holds other task types.
struct MemberKinds {
  bool position = false;
  bool orientation = false;
  bool pose = false;
};

MemberKinds kinds_of(const std::vector<const Task*>& members) {
  MemberKinds kinds;
  for (const Task* task : members) {
    const TaskType type = task->getType();
    kinds.position = kinds.position || type == TaskType::FRAME_POSITION;
    kinds.orientation = kinds.orientation || type == TaskType::FRAME_ORIENTATION;
    kinds.pose = kinds.pose || type == TaskType::FRAME_POSE;
  }
  return kinds;
}

// Bounds of the adapted position scale.
std::pair<double, double> scale_bounds(const SolverRuntimeConfig& config) {
  // Non-finite settings fall back to 0.25 and 8.0, one by one, so a valid partner is kept.
  const double m = std::isfinite(config.advisor_scale_min) ? config.advisor_scale_min : 0.25;
  const double M = std::isfinite(config.advisor_scale_max) ? config.advisor_scale_max : 8.0;
  // Taking the smaller of the two first makes swapped settings work: a minimum of 8 and a maximum
  // of 0.5 give the range 0.5 to 8. Negative values are cut at zero, so the pair satisfies 0 <= lo
  // <= hi.
  const double lo = std::max(0.0, std::min(m, M));
  return {lo, std::max({m, M, lo})};
}

// The argument order matters for NaN: std::max(lo, NaN) returns lo, so a NaN value comes out as
// the lower bound instead of spreading.
double clamp_scale(double value, double lo, double hi) { return std::min(hi, std::max(lo, value)); }

// Advisory position and orientation error norms, each from the first level that supplies it.
std::pair<double, double> advisory_error_norms(
    const std::vector<std::shared_ptr<Task>>& tasks,
    const KinematicsSolver::WeightedAdvisorInputs& in, const std::vector<double>& residuals,
    const VectorXd& v) {
  // NaN stands for "not supplied yet". It is also what the caller receives when no level yields
  // that error, and it then skips the adaptation.
  double e_pos = kNaN;
  double e_ori = kNaN;
  // The first number wins. A NaN residual from a mismatched level leaves the slot open, so a later
  // level can still fill it.
  const auto set_once = [](double& e, double value) {
    if (std::isnan(e)) e = value;
  };
  // residuals was filled up to the shorter of goals and jacobians, so indexing both with j stays
  // in range.
  for (std::size_t j = 0; j < residuals.size(); ++j) {
    bool single = false;
    const auto members = level_members(tasks, in.objective_configs, in.level_tasks, j, single);
    const MemberKinds kinds = kinds_of(members);
    // When a level holds position tasks but no orientation or pose task, its whole residual norm
    // counts as the position error; the next line mirrors this for orientation. A level mixing the
    // two without a pose task supplies neither.
    if (kinds.position && !kinds.orientation && !kinds.pose) set_once(e_pos, residuals[j]);
    if (kinds.orientation && !kinds.position && !kinds.pose) set_once(e_ori, residuals[j]);
    if (!kinds.pose) continue;
    const Eigen::MatrixXd& J = in.jacobians[j];
    const VectorXd& goal = in.goals[j];
    // The residual is recomputed below and cut into blocks of three, which needs at least six rows
    // and matching sizes; otherwise the level is passed over.
    if (!(goal.size() > 5 && J.rows() > 5 && J.cols() == v.size() && J.rows() == goal.size()))
      continue;
    const VectorXd r = J * v - goal;
    if (single) {
      set_once(e_pos, r.head(3).norm());
      set_once(e_ori, r.segment(3, 3).norm());
      continue;
    }
    // offset tracks where each member's rows begin, relying on the level being stacked in member
    // order. For a three-row position task followed by a pose, the pose's position part is read at
    // rows 3 to 5 and its orientation part at rows 6 to 8.
    Eigen::Index offset = 0;
    for (const Task* task : members) {
      const Eigen::Index dimension = std::max(task->getDimension(), 0);
      // Stops before a segment would run past the residual when the members claim more rows than
      // the level has.
      if (offset + dimension > r.size()) break;
      const TaskType type = task->getType();
      if (type == TaskType::FRAME_POSITION) set_once(e_pos, r.segment(offset, dimension).norm());
      if (type == TaskType::FRAME_ORIENTATION) set_once(e_ori, r.segment(offset, dimension).norm());
      if (type == TaskType::FRAME_POSE && dimension > 5) {
        set_once(e_pos, r.segment(offset, 3).norm());
        set_once(e_ori, r.segment(offset + dimension - 3, 3).norm());
      }
      offset += dimension;
    }
  }
  return {e_pos, e_ori};
}

// Puts the model's kinematics back at q however the look-ahead ends.
class KinematicsRestore {
 public:
  // Both arguments are held by reference, so q must outlive this object and keep its value until
  // the destructor runs.
  KinematicsRestore(RobotModel& robot, const VectorXd& q) : robot_(robot), q_(q) {}
  // Being in a destructor, the restore also happens when the look-ahead leaves its block by an
  // exception.
  ~KinematicsRestore() { robot_.update_kinematics(q_); }
  KinematicsRestore(const KinematicsRestore&) = delete;
  KinematicsRestore& operator=(const KinematicsRestore&) = delete;

 private:
  RobotModel& robot_;
  const VectorXd& q_;
};

}  // namespace

namespace detail {

void weighted_advisor_level_weights(const std::vector<std::shared_ptr<Task>>& tasks,
                                    const std::vector<ObjectiveSolveConfig>& objective_configs,
                                    const std::vector<std::shared_ptr<Task>>& level_tasks,
                                    std::size_t level_count, const AdvisorScales& scales,
                                    std::vector<double>& objective_weights,
                                    std::vector<VectorXd>& row_weights) {
  objective_weights.clear();
  // Sized up front because the loop assigns by index, while objective_weights grows by push_back;
  // both end with level_count entries.
  row_weights.assign(level_count, VectorXd());
  std::vector<double> rows;
  for (std::size_t j = 0; j < level_count; ++j) {
    bool single = false;
    const auto members = level_members(tasks, objective_configs, level_tasks, j, single);
    rows.clear();
    for (const Task* task : members) append_task_row_weights(*task, scales, rows);
    double weight = 1.0;
    // Stays empty for a merged level that mixes position and orientation without a pose, or that
    // has neither. Such a level, like a pose level, gets its scales through the row weights and
    // not through the objective weight.
    std::optional<TaskType> kind;
    if (single) {
      weight = members.front()->weight;
      kind = members.front()->getType();
    } else {
      double sum = 0.0;
      int count = 0;
      for (const Task* task : members) {
        if (!usable_weight(task->weight)) continue;
        sum += task->weight;
        ++count;
      }
      // The mean covers usable weights: members of 2, NaN and 4 give 3, though the NaN member's
      // own rows are weighted as 1.0. With no usable member the level weighs 1.0.
      weight = count > 0 ? sum / count : 1.0;
      const MemberKinds kinds = kinds_of(members);
      if (kinds.pose)
        kind = TaskType::FRAME_POSE;
      else if (kinds.position && !kinds.orientation)
        kind = TaskType::FRAME_POSITION;
      else if (kinds.orientation && !kinds.position)
        kind = TaskType::FRAME_ORIENTATION;
    }
    // Needed for a single-task level, whose weight was taken unchecked; it has to precede the
    // scaling so that the scale multiplies the replacement value.
    if (!usable_weight(weight)) weight = 1.0;
    if (kind == TaskType::FRAME_POSITION) weight *= scales.position;
    if (kind == TaskType::FRAME_ORIENTATION) weight *= scales.orientation;
    objective_weights.push_back(weight);
    // The map is copied into the vector here, which is required because rows is cleared and
    // refilled for the next level.
    row_weights[j] = Eigen::Map<const VectorXd>(rows.data(), static_cast<Eigen::Index>(rows.size()));
  }
}

bool weighted_advisor_answer(const std::vector<std::shared_ptr<Task>>& tasks,
                             const WeightedAdvisorInputs& in, const AdvisorScales& scales,
                             std::size_t level_count, const VectorXd* held_rate, VectorXd& answer) {
  // Cutting the count to what both lists hold keeps the iterator ranges below valid.
  level_count = std::min({level_count, in.goals.size(), in.jacobians.size()});
  if (level_count == 0) return false;
  const std::vector<VectorXd> goals(in.goals.begin(), in.goals.begin() + level_count);
  const std::vector<Eigen::MatrixXd> jacobians(in.jacobians.begin(),
                                               in.jacobians.begin() + level_count);
  std::vector<double> objective_weights;
  std::vector<VectorXd> row_weights;
  weighted_advisor_level_weights(tasks, in.objective_configs, in.level_tasks, level_count, scales,
                                 objective_weights, row_weights);
  SolverResult solved;
  if (held_rate) {
    const Eigen::MatrixXd& J = jacobians.front();
    if (J.cols() != in.C.cols() || J.rows() != held_rate->size()) return false;
    // The held rate becomes extra rows of the first level's Jacobian with equal lower and upper
    // bounds, forcing J * v = held_rate. The matrix and both bound vectors must append it in the
    // same place, after the existing rows.
    Eigen::MatrixXd C(in.C.rows() + J.rows(), J.cols());
    C << in.C, J;
    VectorXd lower(C.rows()), upper(C.rows());
    lower << in.lower, *held_rate;
    upper << in.upper, *held_rate;
    solved = computeConstrainedWeightedVelocitySolutionEigen(goals, jacobians, C, lower, upper,
                                                             objective_weights, in.options,
                                                             row_weights);
  } else {
    solved = computeConstrainedWeightedVelocitySolutionEigen(
        goals, jacobians, in.C, in.lower, in.upper, objective_weights, in.options, row_weights);
  }
  if (solved.status != SolverStatus::SUCCESS) return false;
  answer = Eigen::Map<const VectorXd>(solved.solution.data(),
                                      static_cast<Eigen::Index>(solved.solution.size()));
  // answer has been overwritten by this point even if the result is false, so callers must go by
  // the return value.
  return answer.allFinite();
}

}  // namespace detail

// An unsuccessful solve returns early with its status in out and leaves the advisory fields of
// result untouched; those are written once a finite velocity exists. The scale used for this solve
// is read before the adaptation at the end, so an adapted scale first acts on the next call.
void KinematicsSolver::run_weighted_advisor(WeightedAdvisoryResult& out,
                                            const WeightedAdvisorInputs& in,
                                            VelocitySolverResult& result) {
  const SolverRuntimeConfig& config = runtime_config_;
  const auto [lo, hi] = scale_bounds(config);
  double s_p = 1.0;
  // With adaptation off the configured scale is used without the bounds; with it on, the scale
  // stored by the previous call is continued inside them.
  if (!config.enable_advisor_scale_adapt) {
    const double s = config.advisor_position_weight_scale;
    s_p = usable_weight(s) ? s : 1.0;
  } else {
    s_p = clamp_scale(advisor_position_weight_scale_current, lo, hi);
  }
  // Stored in both cases, so adaptation that is switched on later starts from the scale last in
  // use.
  advisor_position_weight_scale_current = s_p;
  const double s_o =
      usable_weight(config.advisor_orientation_weight_scale) ? config.advisor_orientation_weight_scale : 1.0;

  std::vector<double> objective_weights;
  std::vector<VectorXd> row_weights;
  detail::weighted_advisor_level_weights(tasks_, in.objective_configs, in.level_tasks,
                                         in.goals.size(), {s_p, s_o}, objective_weights,
                                         row_weights);

  out = WeightedAdvisoryResult();
  const SolverResult solved = computeConstrainedWeightedVelocitySolutionEigen(
      in.goals, in.jacobians, in.C, in.lower, in.upper, objective_weights, in.options, row_weights);
  out.status = solved.status;
  out.message = solved.status_message;
  out.condition_number = solved.condition_number;
  if (solved.status != SolverStatus::SUCCESS) return;
  out.velocity = Eigen::Map<const VectorXd>(solved.solution.data(),
                                            static_cast<Eigen::Index>(solved.solution.size()));
  if (!out.velocity.allFinite()) {
    out.status = SolverStatus::NON_FINITE_INPUT;
    out.message = "constrained weighted solution contains non-finite entries";
    return;
  }
  out.available = true;
  out.v_norm = out.velocity.norm();
  out.objective_residual_norms.reserve(in.goals.size());
  for (std::size_t j = 0; j < in.goals.size() && j < in.jacobians.size(); ++j) {
    const Eigen::MatrixXd& J = in.jacobians[j];
    const VectorXd& goal = in.goals[j];
    // One entry is pushed per level even when there is nothing to measure: 0.0 for an empty level
    // and NaN for a size mismatch. This keeps the index equal to the level index, which
    // advisory_error_norms relies on.
    if (J.rows() == 0 || goal.size() == 0) {
      out.objective_residual_norms.push_back(0.0);
    } else if (J.cols() != out.velocity.size() || J.rows() != goal.size()) {
      out.objective_residual_norms.push_back(kNaN);
    } else {
      out.objective_residual_norms.push_back((J * out.velocity - goal).norm());
    }
  }

  result.weighted_advisory_available = true;
  result.weighted_advisory_v_norm = out.v_norm;
  result.weighted_advisory_condition_number = out.condition_number;
  result.advisor_scale_adapt_active = false;
  result.advisor_position_weight_scale_current = s_p;
  if (in.goals.empty()) {
    result.weighted_advisory_pos_task_error_norm = kNaN;
    result.weighted_advisory_ori_task_error_norm = kNaN;
    return;
  }
  const auto [e_pos, e_ori] =
      advisory_error_norms(tasks_, in, out.objective_residual_norms, out.velocity);
  result.weighted_advisory_pos_task_error_norm = e_pos;
  result.weighted_advisory_ori_task_error_norm = e_ori;

  if (!config.enable_advisor_scale_adapt || !std::isfinite(e_pos) || !std::isfinite(e_ori)) return;
  // Skips samples where both errors are practically zero, since their ratio would be a division by
  // almost nothing.
  if (e_pos + e_ori > 1e-12) {
    ++advisor_sample_count;
    // The floor makes the epoch advance even with a zero or negative time step.
    advisor_epoch_elapsed_s += std::max(1e-9, dt_);
    // Share of the position error: norms of 0.03 and 0.01 give 0.75. Metres and radians are summed
    // as plain numbers.
    advisor_ratio_sum += e_pos / (e_pos + e_ori);
  }
  const double epoch =
      std::isfinite(config.advisor_scale_epoch_s) && config.advisor_scale_epoch_s > 0.0
          ? config.advisor_scale_epoch_s
          : 0.1;
  // Until the epoch is full the samples keep accumulating across calls. With a step of 0.01 and an
  // epoch of 0.1 that takes about ten samples.
  if (!(advisor_epoch_elapsed_s >= epoch && advisor_sample_count > 0)) return;
  const double k = std::isfinite(config.advisor_scale_adapt_ki) ? config.advisor_scale_adapt_ki : 0.0;
  const double target = std::clamp(config.advisor_scale_adapt_target_ratio, 0.0, 1.0);
  // A positive value means position error exceeds its target share, which raises the position
  // scale when the gain is positive. A mean of 0.75, target 0.5 and gain 2 give u = 0.5,
  // multiplying the scale by about 1.65.
  double u = (advisor_ratio_sum / advisor_sample_count - target) * k;
  // A NaN target ratio leaves the scale where it is rather than collapsing it to the minimum.
  u = std::isfinite(u) ? std::clamp(u, -1.0, 1.0) : 0.0;
  const double scale = clamp_scale(std::exp(u) * advisor_position_weight_scale_current, lo, hi);
  // The next epoch starts from nothing, so its mean reflects samples solved with the new scale.
  advisor_ratio_sum = 0.0;
  advisor_epoch_elapsed_s = 0.0;
  advisor_sample_count = 0;
  advisor_position_weight_scale_current = scale;
  result.advisor_position_weight_scale_current = scale;
  result.advisor_scale_adapt_active = true;
}

// Cheap checks come first: size, rows and contacts at the present configuration. The look-ahead by
// one step runs only if a collision, centre-of-mass or relative-pose constraint is enabled.
bool KinematicsSolver::accept_weighted_fallback(const VectorXd& candidate,
                                                const WeightedFallbackCheck& check) {
  const int nv = robot_->nv();
  if (candidate.size() != nv || !candidate.allFinite()) return false;
  const double allowance = std::max(1e-8, 10.0 * constraint_tolerance);
  if (check.C.rows() > 0) {
    if (check.C.cols() != nv || check.lower.size() != check.C.rows() ||
        check.upper.size() != check.C.rows())
      return false;
    const VectorXd values = check.C * candidate;
    for (Eigen::Index i = 0; i < values.size(); ++i)
      if (!(values[i] >= check.lower[i] - allowance && values[i] <= check.upper[i] + allowance))
        return false;
  }
  if (check.with_contacts) {
    double largest = 0.0;
    for (const ContactFrame& contact : contact_frames) {
      const VectorXd twist =
          robot_->get_frame_jacobian(contact.frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED) *
          candidate;
      // A rigid contact must hold the full twist near zero; for other contact types the three
      // linear components count and rotation is left free.
      const double speed = contact.contact_type == ContactType::RIGID_CONTACT ? twist.norm()
                                                                               : twist.head(3).norm();
      largest = std::max(largest, speed);
    }
    if (!(largest <= allowance)) return false;
  }

  const bool collision_active = collision_config && collision_config->enabled;
  const bool com_active = com_constraint && com_constraint->enabled;
  const bool relative_active = relative_pose_constraint && relative_pose_constraint->enabled;
  if (!collision_active && !com_active && !relative_active) return true;

  // The baselines have to be taken before update_kinematics(q1) moves the model, because both
  // helpers measure the model as it stands.
  const double c0 = com_support_violation();
  const double p0 = relative_pose_bound_violation();
  std::vector<double> m0;
  if (collision_active) m0 = evaluate_post_step_collision_recovery_margins(check.q);
  const VectorXd q1 = robot_->integrate(check.q, candidate, check.step);
  double c1 = 0.0;
  double p1 = 0.0;
  std::vector<double> m1;
  {
    // The inner block ends the restore object's life before the comparisons, so the model is back
    // at check.q on either outcome.
    KinematicsRestore restore(*robot_, check.q);
    robot_->update_kinematics(q1);
    c1 = com_support_violation();
    p1 = relative_pose_bound_violation();
    if (collision_active) m1 = evaluate_post_step_collision_recovery_margins(q1);
  }
  // An existing violation is tolerated as long as the step does not increase it: going from 0.02
  // to 0.015 passes, 0.02 to 0.03 does not. The negated form also rejects NaN.
  if (!(c1 <= c0 + 1e-9) || !(p1 <= p0 + 1e-9)) return false;
  return !collision_active || recovery_margins_non_worsening(m0, m1, 0.0);
}

void KinematicsSolver::apply_weighted_fallback(const WeightedAdvisoryResult& advisory,
                                               const VectorXd& candidate,
                                               const std::string& previous_message,
                                               SolverResult& answer, VelocitySolverResult& result) {
  answer.solution.assign(candidate.data(), candidate.data() + candidate.size());
  answer.status = SolverStatus::SUCCESS;
  answer.status_message =
      "constrained weighted fallback accepted after prioritized solver: " + previous_message;
  answer.final_error =
      advisory.objective_residual_norms.empty() ? 0.0 : advisory.objective_residual_norms.front();
  // One entry describes the combined solve, whereas task_errors holds one entry per level. The
  // value -1 together with MIN_ERROR keeps resolve_velocity_status from reading this answer as a
  // collapsed primary scale.
  answer.task_scales = {-1.0};
  answer.task_errors = advisory.objective_residual_norms;
  answer.task_modes_effective = {TaskSolveMode::MIN_ERROR};
  answer.task_used_fallback = {false};
  answer.condition_number = advisory.condition_number;
  result.weighted_fallback_used = true;
  result.recovery_stage = SolverRecoveryStage::WEIGHTED_FALLBACK;
}

// Returns the largest amount by which the centre of mass exceeds an edge row normal · point <=
// offset, or zero when it is inside or the constraint is off.
double KinematicsSolver::com_support_violation() const {
  if (!(com_constraint && com_constraint->enabled)) return 0.0;
  const ComConstraintConfig& config = *com_constraint;
  // The rows are read as two-dimensional edges, so another column count is treated as no
  // constraint.
  if (config.normals.cols() != 2) return 0.0;
  const Eigen::Vector3d com = robot_->get_com_position();
  Eigen::Vector2d point = com.head<2>();
  if (config.frame_name != "world") {
    // The edge rows live in the support frame: measure the centre of mass there.
    const SE3 support = robot_->get_frame_pose(config.frame_name);
    point = (support.rotation().transpose() * (com - support.translation())).head<2>();
  }
  double violation = 0.0;
  const Eigen::Index rows = std::min<Eigen::Index>(config.normals.rows(), config.offsets.size());
  for (Eigen::Index k = 0; k < rows; ++k) {
    const double excess = config.normals.row(k).dot(point) - config.offsets[k];
    if (excess > violation) violation = excess;
  }
  return violation;
}

double KinematicsSolver::relative_pose_bound_violation() const {
  if (!(relative_pose_constraint && relative_pose_constraint->enabled)) return 0.0;
  const RelativePoseConstraintConfig& config = *relative_pose_constraint;
  const rigid_body::Vector6d x = detail::relative_pose_coordinates(
      robot_->get_frame_pose(config.frame_a), robot_->get_frame_pose(config.frame_b));
  double violation = 0.0;
  for (Eigen::Index j = 0; j < 6; ++j) {
    if (j >= config.axis_mask.size() || j >= config.lower_bounds.size() ||
        j >= config.upper_bounds.size() || !detail::axis_selected(config.axis_mask[j]))
      continue;
    // Positive when the coordinate lies outside its interval: bounds of -0.1 and 0.1 with x = 0.13
    // give 0.03. Inside the interval both terms are negative or zero and the maximum so far
    // stands.
    const double excess = std::max(config.lower_bounds[j] - x[j], x[j] - config.upper_bounds[j]);
    if (excess > violation) violation = excess;
  }
  return violation;
}

}  // namespace soravel
