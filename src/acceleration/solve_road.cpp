// AccelerationSolver::solve up to the backend's answer: input checks, limits, the joint state box,
// every hard-row family in its fixed order, the objective levels, the row stack and the backend.
// The acceptance of the answer and the report follow in acceptance.cpp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "acceleration/joint_queries.hpp"
#include "acceleration/solve_results.hpp"
#include "acceleration/solve_road.hpp"
#include "acceleration/solver_options.hpp"
#include "backend/feasibility.hpp"
#include "backend/prioritized.hpp"
#include "soravel/acceleration_solver.hpp"
#include "soravel/backend.hpp"
#include "soravel/model.hpp"
#include "soravel/tasks.hpp"

namespace soravel {

namespace detail {

bool AccelerationSolveRoad::fail_fresh(SolverStatus status, std::string message) {
  unmade_words = UnmadeWords::NONE;
  reset_acceleration_result(out, false, false, &levels.failed_result_storage);
  clear_failed_acceleration_result(out, &levels.failed_result_storage);
  out.status = status;
  out.status_message = std::move(message);
  out.status_reason = StatusReason::NONE;
  return false;
}

bool AccelerationSolveRoad::fail_fresh_copy(SolverStatus status, const std::string& message) {
  unmade_words = UnmadeWords::NONE;
  reset_acceleration_result(out, false, false, &levels.failed_result_storage);
  clear_failed_acceleration_result(out, &levels.failed_result_storage);
  out.status = status;
  out.status_message.assign(message);
  out.status_reason = StatusReason::NONE;
  return false;
}

bool AccelerationSolveRoad::fail_working(SolverStatus status, std::string message,
                                         StatusReason reason) {
  unmade_words = UnmadeWords::NONE;
  working.status = status;
  working.status_message = std::move(message);
  working.status_reason = reason;
  clear_failed_acceleration_result(working, &levels.failed_result_storage);
  return false;
}

void AccelerationSolveRoad::finish() {
  const RoadClock::time_point now = RoadClock::now();
  const auto ms = [](RoadClock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) /
           1e6;
  };
  out.computation_time_ms = ms(now - t0);
  if (backend_ran) {
    // Before the first run, and outside the runs after it.
    out.preprocessing_time_ms = ms(backend_runs.first_call - backend_runs.call_start);
    out.postprocessing_time_ms = ms(now - backend_runs.first_call - backend_runs.inside);
  }
  if (!backend_runs.nested && backend_run_observer) backend_run_observer(backend_runs, out);
}

BackendRunObserver backend_run_observer = nullptr;

}  // namespace detail

namespace {

using detail::AccelerationSolveRoad;
using detail::RowFamilySlot;

// Steps 2 and 3.
bool check_inputs_and_limits(AccelerationSolveRoad& road) {
  const RobotModel& model = road.model;
  if (road.q.size() != model.nq() || road.dq.size() != model.nv()) {
    return road.fail_fresh(SolverStatus::SHAPE_MISMATCH, "q and dq must match robot nq/nv");
  }
  // isfinite also catches a NaN dt, which a magnitude test lets through.
  if (!road.q.allFinite() || !road.dq.allFinite() || !std::isfinite(road.dt)) {
    return road.fail_fresh(SolverStatus::NON_FINITE_INPUT, "q, dq, and dt must be finite");
  }
  if (road.dt <= 0.0) return road.fail_fresh(SolverStatus::INVALID_INPUT, "dt must be positive");

  if (road.options.acceleration_limits_override) {
    road.acceleration_limits = *road.options.acceleration_limits_override;
  } else if (model.has_custom_acceleration_limits()) {
    road.acceleration_limits = model.custom_acceleration_limits_view();
  } else {
    return road.fail_fresh(SolverStatus::INVALID_INPUT,
                           "AccelerationSolver requires explicit acceleration limits; pass an "
                           "override or call RobotModel::set_acceleration_limits()");
  }
  if (road.acceleration_limits.size() != model.nv() ||
      !detail::all_finite_and_positive(road.acceleration_limits)) {
    return road.fail_fresh(SolverStatus::INVALID_INPUT,
                           "acceleration limits must have size nv and be finite and positive");
  }
  return true;
}

// Steps 4 to 6: the state, and the families prepared with it.
bool prepare_state(AccelerationSolveRoad& road) {
  // Where the caller prepared this state, the model may still be at it, bit for bit.
  const auto same_bits = [](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
  };
  try {
    if (!road.state_prepared || !road.model.kinematics_updated ||
        !same_bits(road.model.get_current_configuration(), road.q) ||
        !same_bits(road.model.get_current_velocity(), road.dq)) {
      road.model.update_kinematics(road.q, road.dq);
    }
  } catch (const std::exception& e) {
    return road.fail_fresh(SolverStatus::NUMERICAL_ERROR,
                           std::string("acceleration kinematics update failed: ") + e.what());
  }
  return detail::prepare_families(road, detail::kStateFamilies);
}

// Steps 7 to 10: the allocation, then the families after it up to the task levels.
bool prepare_caller_families(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& options = road.options;
  const Eigen::Index nv = road.model.nv();
  if (options.generalized_acceleration_allocation) {
    const GeneralizedAccelerationAllocation& a = *options.generalized_acceleration_allocation;
    road.allocation = detail::prepare_acceleration_allocation_transform(a.metric_diagonal,
                                                                        a.reference_acceleration, nv);
    if (road.allocation->status != 0) {
      return road.fail_fresh(static_cast<SolverStatus>(road.allocation->status),
                             road.allocation->message);
    }
  }
  // The families of row records (the caller's affine and frozen rows, the lift's rows) are all
  // checked, in one registry of source ids, before any is prepared; a family that has no
  // records checks and prepares nothing.
  return detail::prepare_families(road, detail::kAfterAllocationFamilies) &&
         detail::prepare_families(road, detail::kRowRecordFamilies) &&
         detail::prepare_families(road, detail::kBeforeLevelFamilies);
}

// Step 11.
bool assemble_task_levels(AccelerationSolveRoad& road,
                          const std::vector<std::shared_ptr<Task>>& tasks,
                          std::vector<std::shared_ptr<Task>>& active_tasks,
                          const std::unordered_map<std::string, AccelerationTaskReference>& references) {
  const AccelerationSolveOptions& options = road.options;
  bool retain = options.collect_task_diagnostics || !options.task_acceleration_bounds.empty();
  for (std::size_t i = 0; !retain && i < tasks.size(); ++i) {
    const Task* t = tasks[i].get();
    retain = t && t->active && !t->excluded_joint_indices.empty();
  }
  road.retain_differentials = retain;
  try {
    assemble_acceleration_task_levels(road.levels, tasks, active_tasks, references, road.model,
                                      road.dq, retain);
  } catch (const std::exception& e) {
    return road.fail_fresh(SolverStatus::NUMERICAL_ERROR,
                           std::string("acceleration task assembly failed: ") + e.what());
  }
  if (road.levels.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(road.levels.status), road.levels.message);
  }
  return true;
}

// Step 12: the list-driven families after the task levels, in their fixed order.
bool prepare_level_families(AccelerationSolveRoad& road) {
  const AccelerationSolveOptions& options = road.options;
  if (options.centroidal_momentum_rate_objectives.empty()) {
    road.centroidal_objectives.objectives.clear();
  } else {
    detail::assemble_centroidal_momentum_rate_objectives(
        road.levels, options.centroidal_momentum_rate_objectives, road.model, road.source_ids);
    if (road.centroidal_objectives.status != 0) {
      return road.fail_fresh(static_cast<SolverStatus>(road.centroidal_objectives.status),
                             std::move(road.centroidal_objectives.message));
    }
  }
  return detail::prepare_families(road, detail::kAfterLevelFamilies);
}

// Whether some stacked hard row excludes q̈ = 0 by more than the acceptance band at unit row norm.
bool hard_rows_exclude_zero(const detail::HardRowAssembly& rows) {
  for (Eigen::Index k = 0; k < rows.rows; ++k) {
    const double norm = rows.matrix.row(k).norm();
    const double scale = norm > 0.0 ? norm : 1.0;
    if (rows.lower(k) > detail::kAcceptanceBand * scale ||
        rows.upper(k) < -detail::kAcceptanceBand * scale) {
      return true;
    }
  }
  return false;
}

// Step 13, after the rows are stacked: braking that any hard row forces (the joint box, native
// collision, balance or any other family) lets the tasks fall back to their least error, since
// no scale of their goal can hold at a state that rest does not satisfy.
void apply_state_box_task_fallback(AccelerationSolveRoad& road) {
  // A second solve on tightened rows only adds to what the first applied.
  const bool braking =
      road.options.allow_state_box_task_fallback &&
      (detail::joint_box_excludes_rest(road) ||
       (road.hard_rows && hard_rows_exclude_zero(*road.hard_rows)));
  if (!braking) return;
  road.state_box_task_fallback_applied = true;
  for (ObjectiveSolveConfig& config : road.levels.configs) config.allow_min_error_fallback = true;
}

// Step 14. With no family rows the joint box alone bounds the backend and nothing is stacked.
bool stack_hard_rows(AccelerationSolveRoad& road) {
  const Eigen::Index nv = road.model.nv();
  road.family_rows = 0;
  for (std::size_t s = detail::kJointBoxSlot + 1; s < detail::kRowFamilySlotCount; ++s) {
    const detail::RowFamilyEntry& family = detail::kRowFamilies[s];
    if (family.own) {
      road.family_rows += family.own->row_count(road);
    } else if (road.row_families[s].rows) {
      road.family_rows += road.row_families[s].row_count;
    }
  }
  if (road.family_rows == 0) return true;

  // The assembly and its blocks keep their storage between solves: emptied as a
  // new assembly starts, and filled through the same appends. The assembly keeps room for a
  // holding row of every joint, so that holding rows coming in allocate nothing.
  detail::HardRowAssembly& assembly = road.kept.stack.assembly;
  const Eigen::Index rows = road.family_rows + nv;
  assembly.restart(nv, rows, detail::hard_row_room(road, rows));
  road.hard_rows = &assembly;
  std::vector<detail::HardRowBlock>& blocks = road.kept.stack.blocks;
  blocks.resize(detail::kRowFamilySlotCount);
  for (std::size_t s = 0; s < road.row_families.size(); ++s) {
    const detail::RowFamilyEntry& family = detail::kRowFamilies[s];
    bool appended = true;
    if (family.own) {
      appended = family.own->stack(road, blocks[s], assembly);
    } else {
      const RowFamilySlot& slot = road.row_families[s];
      if (!slot.rows || slot.row_count == 0) continue;
      // The rows go straight into the stack, whose storage keeps the most rows met, so that a
      // family whose count changes (path rows of a re-solve) allocates nothing.
      if (family.narrowed_block) {
        detail::HardRowBlock& block = blocks[s];
        detail::fill_row_family_block(*slot.rows, nv, slot.row_count, block);
        detail::narrow_rows_to_backend_tolerance(block);
        appended = assembly.append(block);
      } else {
        appended = detail::append_row_family_rows(*slot.rows, nv, slot.row_count, assembly);
      }
    }
    if (!appended) return road.fail_fresh(SolverStatus::NUMERICAL_ERROR, family.assembly_failure);
  }
  if (assembly.filled != assembly.rows || !assembly.is_consistent()) {
    return road.fail_fresh(SolverStatus::NUMERICAL_ERROR,
                           "failed to assemble acceleration constraints");
  }
  return true;
}

using detail::ConflictLabel;
using detail::ConflictUnit;

// The labels of the hard rows (the joint box alone where nothing is stacked), in the stacking
// order of stack_hard_rows; false where they do not match the stack.
bool hard_row_labels(const AccelerationSolveRoad& road, std::vector<ConflictLabel>& labels) {
  labels.clear();
  detail::kRowFamilies[detail::kJointBoxSlot].own->label(road, labels);
  if (!road.hard_rows) return true;
  const AccelerationSolveOptions& o = road.options;
  std::vector<int> axes;
  for (std::size_t s = detail::kJointBoxSlot + 1; s < road.row_families.size(); ++s) {
    const detail::RowFamilyEntry& family = detail::kRowFamilies[s];
    if (family.own) {
      family.own->label(road, labels);
      continue;
    }
    const detail::RowFamilySlot& slot = road.row_families[s];
    if (!slot.rows || slot.row_count == 0) continue;
    for (const AffineAccelerationConstraint& c : *slot.rows) {
      axes.clear();
      const bool by_axis = family.masked_axes && family.masked_axes(o, c.source_id, axes);
      const Eigen::Index m = c.coefficient_matrix.rows();
      // A family may stack more than one row per axis, each set in the axes' order.
      const Eigen::Index per = static_cast<Eigen::Index>(axes.size());
      const bool axes_fit = by_axis && per > 0 && m % per == 0;
      const std::string* source = family.named_by_family ? nullptr : &c.source_id;
      for (Eigen::Index k = 0; k < m; ++k) {
        labels.push_back({family.name, source, axes_fit ? ConflictUnit::AXES : ConflictUnit::ROWS,
                          axes_fit ? axes[static_cast<std::size_t>(k % per)] : static_cast<int>(k)});
      }
    }
  }
  return static_cast<Eigen::Index>(labels.size()) == road.hard_rows->rows;
}

// The words of a label's request: "<request>" or "<request> '<source>'".
std::size_t request_length(const ConflictLabel& label) {
  return std::strlen(label.request) + (label.source ? label.source->size() + 3 : 0);
}

void append_request(std::string& out, const ConflictLabel& label) {
  out += label.request;
  if (label.source) {
    out += " '";
    out += *label.source;
    out += '\'';
  }
}

// Whether two labels' requests are the same words.
bool same_request(const ConflictLabel& a, const ConflictLabel& b) {
  if (a.source == b.source && std::strcmp(a.request, b.request) == 0) return true;
  if (request_length(a) != request_length(b)) return false;
  thread_local std::string words_a, words_b;
  words_a.clear();
  words_b.clear();
  append_request(words_a, a);
  append_request(words_b, b);
  return words_a == words_b;
}

// A row the certificate names: the first label of its request, its place in the certificate,
// its label and its index.
struct NamedRow {
  std::size_t first, at, label;
  int index;
};

// The certificate's labelled rows into `named`, by request (in label order), index and place.
void name_certificate_rows(const detail::FarkasCertificate& certificate,
                           const std::vector<ConflictLabel>& labels, std::vector<NamedRow>& named) {
  named.clear();
  for (std::size_t at = 0; at < certificate.rows.size(); ++at) {
    const Eigen::Index row = certificate.rows[at];
    if (row < 0 || row >= static_cast<Eigen::Index>(labels.size())) continue;
    const std::size_t label = static_cast<std::size_t>(row);
    std::size_t first = 0;
    while (!same_request(labels[first], labels[label])) ++first;
    named.push_back({first, at, label, labels[label].index});
  }
  if (named.empty()) return;
  std::sort(named.begin(), named.end(), [](const NamedRow& a, const NamedRow& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.index != b.index) return a.index < b.index;
    return a.at < b.at;
  });
}

// Appends the indices of one request's rows named[g, end), each once, with a joint's name and
// what holding the state needs where it breaks a limit.
void append_indices(std::string& out, const std::vector<ConflictLabel>& labels,
                    const std::vector<NamedRow>& named, std::size_t g, std::size_t end) {
  for (std::size_t k = g; k < end; ++k) {
    if (k > g && named[k].index == named[k - 1].index) continue;  // the first one's words
    const ConflictLabel& label = labels[named[k].label];
    char number[96];
    std::snprintf(number, sizeof number, "%s%d", k > g ? ", " : " ", named[k].index);
    out += number;
    if (label.joint && !label.joint->empty()) {
      out += " '";
      out += *label.joint;
      out += '\'';
    }
    if (label.holding_breaks) {
      std::snprintf(number, sizeof number,
                    " (holding the state needs %.4g against its limit %.4g)", label.need,
                    label.limit);
      out += number;
    }
  }
}

// Appends "joint state box joints 1 'a', 3 'b'; tight frame pose constraint 'hand' axes 0, 5":
// the requests of the certificate's rows, in label order (each request where its words first
// label a row), each request's indices in order, each index once. False, with nothing appended,
// where no certificate names a labelled row. The words are written from the labels' texts, so
// that only what is named costs.
bool describe_conflict(const Eigen::Ref<const Eigen::MatrixXd>& C,
                       const Eigen::Ref<const Eigen::VectorXd>& lower,
                       const Eigen::Ref<const Eigen::VectorXd>& upper,
                       const std::vector<ConflictLabel>& labels, std::string& out) {
  if (static_cast<Eigen::Index>(labels.size()) != C.rows()) return false;
  const PrioritizedSolveOptions options = detail::acceleration_backend_options();
  thread_local Eigen::VectorXd point;
  thread_local detail::FarkasCertificate certificate;
  if (detail::certify_hard_constraint_feasibility(C, lower, upper, options, point, &certificate,
                                                  true) != 1) {
    return false;
  }
  thread_local std::vector<NamedRow> named;
  name_certificate_rows(certificate, labels, named);
  if (named.empty()) return false;
  // Each unit's words, many and one.
  static constexpr const char* kWords[][2] = {{"joints", "joint"}, {"rows", "row"},
                                              {"axes", "axis"}};
  for (std::size_t g = 0; g < named.size();) {
    std::size_t end = g;
    std::size_t earliest = g;  // the request's unit is its first row's in the certificate
    std::size_t indices = 0;
    for (; end < named.size() && named[end].first == named[g].first; ++end) {
      if (named[end].at < named[earliest].at) earliest = end;
      if (end == g || named[end].index != named[end - 1].index) ++indices;
    }
    if (g > 0) out += "; ";
    append_request(out, labels[named[g].label]);
    out += ' ';
    out += kWords[static_cast<int>(labels[named[earliest].label].unit)][indices == 1 ? 1 : 0];
    append_indices(out, labels, named, g, end);
    g = end;
  }
  return true;
}

// Appends the requests whose hard rows the Phase I certificate combines into a contradiction;
// false where none are named.
bool conflicting_requests(const AccelerationSolveRoad& road, std::string& out) {
  if (!road.hard_rows) return false;
  thread_local std::vector<ConflictLabel> labels;
  if (!hard_row_labels(road, labels)) return false;
  const detail::HardRowAssembly& rows = *road.hard_rows;
  return describe_conflict(rows.stacked_matrix(), rows.stacked_lower(), rows.stacked_upper(),
                           labels, out);
}

// The first SCALE level whose rows the answer x leaves off the scaled goal; past the levels where
// none.
std::size_t first_level_without_scale(const AccelerationSolveRoad& road,
                                      const Eigen::Map<const Eigen::VectorXd>& x) {
  const AccelerationSolverResult& w = road.working;
  const AccelerationTaskLevels& levels = road.levels;
  const std::size_t L = std::min({levels.jacobians.size(), levels.goals.size(),
                                  levels.affine_biases.size(), w.task_scales.size(),
                                  w.task_modes_effective.size()});
  std::size_t failing = L;
  for (std::size_t k = 0; k < L && failing == L; ++k) {
    if (w.task_modes_effective[k] != TaskSolveMode::SCALE) continue;
    const Eigen::VectorXd target = w.task_scales[k] * levels.goals[k] - levels.affine_biases[k];
    const double residual = (levels.jacobians[k] * x - target).norm();
    if (residual > std::max(1.0, target.norm()) * 1e-8) failing = k;
  }
  return failing == L ? std::numeric_limits<std::size_t>::max() : failing;
}

// The rows of the SCALE levels up to `failing` after the first r of C, lower and upper: those
// above held at their scale, the failing one's at scale 0, each row labelled. The failing
// level's tasks, "'a', 'b'".
std::string stack_scale_levels(const AccelerationSolveRoad& road, std::size_t failing,
                               Eigen::Index r, Eigen::MatrixXd& C, Eigen::VectorXd& lower,
                               Eigen::VectorXd& upper, std::vector<ConflictLabel>& labels) {
  const AccelerationSolverResult& w = road.working;
  const AccelerationTaskLevels& levels = road.levels;
  std::string failing_tasks;
  for (std::size_t k = 0; k <= failing; ++k) {
    if (w.task_modes_effective[k] != TaskSolveMode::SCALE) continue;
    const double scale = k == failing ? 0.0 : w.task_scales[k];
    const Eigen::Index m = levels.jacobians[k].rows();
    C.middleRows(r, m) = levels.jacobians[k];
    lower.segment(r, m) = scale * levels.goals[k] - levels.affine_biases[k];
    upper.segment(r, m) = lower.segment(r, m);
    // The level's rows, task by task.
    Eigen::Index row = 0;
    for (const std::shared_ptr<Task>& task : levels.level_tasks[k]) {
      const Eigen::Index d = task ? task->getDimension() : 0;
      for (Eigen::Index i = 0; i < d && row < m; ++i, ++row) {
        labels.push_back({"task", &task->name, ConflictUnit::ROWS, static_cast<int>(i)});
      }
      if (k == failing) {
        failing_tasks += (failing_tasks.empty() ? "'" : ", '") + task->name + "'";
      }
    }
    for (; row < m; ++row) {
      labels.push_back({"objective level", nullptr, ConflictUnit::ROWS, static_cast<int>(row)});
    }
    r += m;
  }
  return failing_tasks;
}

// Where a SCALE level found no scale, its task and the rows that leave it none: the hard rows,
// the SCALE levels above held at what they achieved, and the level's own equality at scale 0
// (any scale would do where that one did). Empty where the backend's answer does not show the
// level or no certificate is found. `answer` is the backend's.
std::string task_without_a_scale(const AccelerationSolveRoad& road,
                                 const std::vector<double>& answer) {
  const AccelerationSolverResult& w = road.working;
  const AccelerationTaskLevels& levels = road.levels;
  const Eigen::Index nv = road.model.nv();
  if (road.allocation || static_cast<Eigen::Index>(answer.size()) != nv) return {};
  const Eigen::Map<const Eigen::VectorXd> x(answer.data(), nv);
  const std::size_t failing = first_level_without_scale(road, x);
  if (failing >= levels.level_tasks.size()) return {};
  std::vector<ConflictLabel> labels;
  if (!hard_row_labels(road, labels)) return {};
  Eigen::Index rows = static_cast<Eigen::Index>(labels.size());
  for (std::size_t k = 0; k <= failing; ++k) {
    if (w.task_modes_effective[k] == TaskSolveMode::SCALE) rows += levels.jacobians[k].rows();
  }
  Eigen::MatrixXd C(rows, nv);
  Eigen::VectorXd lower(rows), upper(rows);
  Eigen::Index r = static_cast<Eigen::Index>(labels.size());
  if (road.hard_rows) {
    C.topRows(r) = road.hard_rows->stacked_matrix();
    lower.head(r) = road.hard_rows->stacked_lower();
    upper.head(r) = road.hard_rows->stacked_upper();
  } else {
    C.topRows(r).setIdentity();
    lower.head(r) = road.joint_interval.lower;
    upper.head(r) = road.joint_interval.upper;
  }
  const std::string failing_tasks = stack_scale_levels(road, failing, r, C, lower, upper, labels);
  std::string conflict;
  describe_conflict(C, lower, upper, labels, conflict);
  if (failing_tasks.empty()) return {};
  return "task " + failing_tasks + (conflict.empty() ? "" : " conflicts with " + conflict);
}

// A refused solve's task diagnostics: each task's reference and bias, and the level's scale and
// mode as the backend left them; no achieved acceleration, since none was accepted.
void keep_failed_task_diagnostics(AccelerationSolveRoad& road) {
  AccelerationSolverResult& w = road.working;
  const AccelerationTaskLevels& levels = road.levels;
  w.task_diagnostics.clear();
  if (!road.options.collect_task_diagnostics || !road.retain_differentials) return;
  for (std::size_t k = 0; k < levels.level_tasks.size(); ++k) {
    if (k >= levels.level_differentials.size() || k >= levels.level_references.size()) break;
    const auto& tasks = levels.level_tasks[k];
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (!tasks[i] || i >= levels.level_differentials[k].size() ||
          i >= levels.level_references[k].size()) {
        continue;
      }
      AccelerationTaskDiagnostics t;
      t.task_name = tasks[i]->name;
      t.reference_acceleration = levels.level_references[k][i];
      t.jacobian_bias = levels.level_differentials[k][i].jacobian_bias;
      if (k < w.task_scales.size()) t.scale = w.task_scales[k];
      if (k < w.task_modes_effective.size()) t.effective_mode = w.task_modes_effective[k];
      if (k < w.task_used_fallback.size()) t.used_min_error_fallback = w.task_used_fallback[k];
      w.task_diagnostics.push_back(std::move(t));
    }
  }
}

// The words of the backend failure the climb ended on, where its run left them unmade.
void make_failure_words(AccelerationSolveRoad& road) {
  using Words = AccelerationSolveRoad::UnmadeWords;
  const Words words = road.unmade_words;
  road.unmade_words = Words::NONE;
  std::string& message = road.working.status_message;
  if (words == Words::CONFLICTING_REQUESTS) {
    // Say which requests contradict each other, not only that the rows do; written into kept
    // storage, which the message's own takes over.
    thread_local std::string said;
    said.assign("no acceleration meets the hard rows together: ");
    if (conflicting_requests(road, said)) {
      said += " (";
      said += message;
      said += ')';
      message.swap(said);
    }
  } else if (words == Words::TASK_WITHOUT_A_SCALE) {
    // Which task found no scale, and what leaves it none.
    const std::string task = task_without_a_scale(road, road.levels.failed_result_storage.answer);
    if (!task.empty()) message += ": " + task;
  }
}

// The allocation's objective and hard rows, transformed on copies so that the levels keep their
// physical rows for the report. False when a transform fails, with the road failed.
bool transform_for_allocation(AccelerationSolveRoad& road,
                              const Eigen::Ref<const Eigen::MatrixXd>& C,
                              const Eigen::Ref<const Eigen::VectorXd>& lower,
                              const Eigen::Ref<const Eigen::VectorXd>& upper,
                              std::vector<Eigen::MatrixXd>& jacobians,
                              std::vector<Eigen::VectorXd>& biases,
                              detail::TransformedHardRows& rows) {
  AccelerationTaskLevels& levels = road.levels;
  const detail::PreparedAccelerationAllocationTransform& a = *road.allocation;
  const std::size_t L = levels.jacobians.size();
  jacobians.resize(L);
  biases.resize(L);
  for (std::size_t k = 0; k < L; ++k) {
    if (levels.placeholder_level && k == 0) {
      // Least scaled deviation from the allocation's reference acceleration.
      jacobians[k] = levels.jacobians[k];
      biases[k] = levels.affine_biases[k];
      continue;
    }
    detail::TransformedMatrix J = a.transform_objective_matrix(levels.jacobians[k]);
    if (J.status != 0) return road.fail_fresh(static_cast<SolverStatus>(J.status), J.message);
    detail::TransformedVector b =
        a.transform_objective_bias(levels.jacobians[k], levels.affine_biases[k]);
    if (b.status != 0) return road.fail_fresh(static_cast<SolverStatus>(b.status), b.message);
    jacobians[k] = std::move(J.matrix);
    biases[k] = std::move(b.values);
  }
  // On copies of the exact size (the transform allocates its rows anyway).
  rows = a.transform_backend_hard_rows(Eigen::MatrixXd(C), Eigen::VectorXd(lower),
                                       Eigen::VectorXd(upper));
  if (rows.status != 0) {
    return road.fail_fresh(static_cast<SolverStatus>(rows.status), rows.message);
  }
  return true;
}

// The backend's run on the rows as stacked (or transformed), timed, and the applied-limit flags of
// its result.
void solve_levels(AccelerationSolveRoad& road, const Eigen::Ref<const Eigen::MatrixXd>& C,
                  const Eigen::Ref<const Eigen::VectorXd>& lower,
                  const Eigen::Ref<const Eigen::VectorXd>& upper,
                  const std::vector<Eigen::MatrixXd>& jacobians,
                  const std::vector<Eigen::VectorXd>& biases,
                  const detail::TransformedHardRows& rows,
                  std::vector<Eigen::VectorXd>* level_answers) {
  AccelerationTaskLevels& levels = road.levels;
  const PrioritizedSolveOptions backend_options = detail::acceleration_backend_options();
  // A problem bounded only by the joint box is neither normalised nor Phase I certified.
  const bool box_only = !road.allocation && road.family_rows == 0;

  AccelerationSolverResult& w = road.working;
  const detail::RoadClock::time_point before = detail::RoadClock::now();
  detail::PhaseOneVerdictWait* verdict = &road.phase_one_verdict;
  if (road.allocation) {
    detail::normalize_hard_rows_and_solve_into(w, levels.goals, biases, jacobians, rows.matrix,
                                               rows.lower, rows.upper, backend_options,
                                               levels.configs, false, false, level_answers,
                                               verdict);
  } else if (box_only) {
    detail::normalize_hard_rows_and_solve_into(w, levels.goals, levels.affine_biases,
                                               levels.jacobians, levels.identity_cache,
                                               road.joint_interval.lower,
                                               road.joint_interval.upper, backend_options,
                                               levels.configs, true, true, level_answers, verdict);
  } else {
    detail::normalize_hard_rows_and_solve_into(w, levels.goals, levels.affine_biases,
                                               levels.jacobians, C, lower, upper, backend_options,
                                               levels.configs, level_answers, verdict);
  }
  road.backend_runs.record(before, detail::RoadClock::now(), w.computation_time_ms);
  road.backend_ran = true;

  w.backend_computation_time_ms = road.backend_runs.backend_ms;
  w.acceleration_limits_applied = true;
  w.state_box_task_fallback_applied = road.state_box_task_fallback_applied;
  detail::report_families_in_force(road);
}

// The road failed with the backend's status; which words the climb's end makes for it.
bool fail_with_backend_status(AccelerationSolveRoad& road, bool name_conflicts) {
  AccelerationSolverResult& w = road.working;
  const SolverStatus status = w.status;
  const StatusReason reason = w.status_reason;
  using Words = AccelerationSolveRoad::UnmadeWords;
  Words words = Words::NONE;
  if (name_conflicts && status == SolverStatus::INFEASIBLE && reason == StatusReason::PHASE_ONE) {
    words = Words::CONFLICTING_REQUESTS;
  } else if (status == SolverStatus::NO_PROGRESS && reason != StatusReason::PHASE_ONE) {
    words = Words::TASK_WITHOUT_A_SCALE;
    // The failed result drops the answer; the words read it.
    road.levels.failed_result_storage.answer.assign(w.solution.begin(), w.solution.end());
  }
  std::string message = std::move(w.status_message);
  road.fail_working(status, std::move(message), reason);
  road.unmade_words = words;
  return false;
}

// The allocation's answer (and the levels' answers) back in physical accelerations, with its
// diagnostics. False when that fails, with the road failed.
bool reconstruct_physical_answers(AccelerationSolveRoad& road,
                                  std::vector<Eigen::VectorXd>* level_answers) {
  AccelerationSolverResult& w = road.working;
  detail::TransformedVector physical =
      road.allocation->reconstruct_physical_acceleration(road.ddq);
  if (physical.status != 0) {
    return road.fail_working(static_cast<SolverStatus>(physical.status),
                             std::move(physical.message));
  }
  road.ddq = std::move(physical.values);
  w.solution.assign(road.ddq.data(), road.ddq.data() + road.ddq.size());
  for (std::size_t k = 0; level_answers && k < level_answers->size(); ++k) {
    Eigen::VectorXd& answer = (*level_answers)[k];
    detail::TransformedVector level = road.allocation->reconstruct_physical_acceleration(answer);
    if (level.status != 0) {
      level_answers->clear();
      break;
    }
    answer = std::move(level.values);
  }
  if (!detail::fill_allocation_diagnostics(w.allocation_diagnostics, *road.allocation,
                                           road.ddq)) {
    return road.fail_working(SolverStatus::NUMERICAL_ERROR,
                             "acceleration allocation diagnostics are not finite");
  }
  return true;
}

// Steps 15 to 19. A Phase I failure names the contradicting requests when name_conflicts says
// that the failure stands; the words wait for the climb's end (make_failure_words).
bool run_backend(AccelerationSolveRoad& road, bool name_conflicts) {
  const Eigen::Index nv = road.model.nv();
  AccelerationTaskLevels& levels = road.levels;
  road.unmade_words = AccelerationSolveRoad::UnmadeWords::NONE;

  if (!road.hard_rows &&
      (levels.identity_cache.rows() != nv || levels.identity_cache.cols() != nv)) {
    levels.identity_cache = Eigen::MatrixXd::Identity(nv, nv);
  }
  // The stacked rows are the first rows of the assembly's kept storage.
  using MatrixRef = Eigen::Ref<const Eigen::MatrixXd>;
  using VectorRef = Eigen::Ref<const Eigen::VectorXd>;
  const detail::HardRowAssembly* stacked = road.hard_rows;
  const MatrixRef C = stacked ? MatrixRef(stacked->stacked_matrix())
                              : MatrixRef(levels.identity_cache);
  const VectorRef lower = stacked ? VectorRef(stacked->stacked_lower())
                                  : VectorRef(road.joint_interval.lower);
  const VectorRef upper = stacked ? VectorRef(stacked->stacked_upper())
                                  : VectorRef(road.joint_interval.upper);

  // The allocation works on copies, so that the levels keep their physical rows for the report.
  std::vector<Eigen::MatrixXd> jacobians;
  std::vector<Eigen::VectorXd> biases;
  detail::TransformedHardRows rows;
  if (road.allocation &&
      !transform_for_allocation(road, C, lower, upper, jacobians, biases, rows)) {
    return false;
  }

  AccelerationSolverResult& w = road.working;
  std::vector<Eigen::VectorXd>* level_answers =
      detail::families_read_level_answers(road) && levels.goals.size() > 1
          ? &levels.level_answers
          : nullptr;
  // A Phase I refusal whose conflicts go unnamed is climbed past, or settled as the climb ends.
  road.phase_one_verdict.allowed = !name_conflicts;
  solve_levels(road, C, lower, upper, jacobians, biases, rows, level_answers);
  if (w.status != SolverStatus::SUCCESS) return fail_with_backend_status(road, name_conflicts);

  road.ddq = Eigen::Map<const Eigen::VectorXd>(w.solution.data(),
                                                static_cast<Eigen::Index>(w.solution.size()));
  if (road.allocation && !reconstruct_physical_answers(road, level_answers)) return false;
  w.joint_accelerations = road.ddq;
  return true;
}

}  // namespace

bool detail::restack_hard_rows(AccelerationSolveRoad& road) {
  road.unmade_words = AccelerationSolveRoad::UnmadeWords::NONE;
  road.hard_rows = nullptr;
  detail::reset_acceleration_result(road.working, road.options.effort_constraints.has_value(),
                                    road.options.generalized_acceleration_allocation.has_value(),
                                    &road.levels.failed_result_storage);
  if (!stack_hard_rows(road)) return false;
  apply_state_box_task_fallback(road);
  return true;
}

namespace {

using detail::LadderEnd;

// The backend runs of one solve, from the rows as stacked: each outcome's reason picks a rung of
// the call's ladder, within the call's budget.
LadderEnd climb_give_way_ladder(AccelerationSolveRoad& road) {
  detail::GiveWayLadder& ladder = road.levels.give_way;
  ladder.start_solve(road);
  for (;;) {
    const detail::GiveWayReason reason =
        ladder.reason_after_run(run_backend(road, ladder.names_conflicts()));
    if (!ladder.climb(reason)) break;
  }
  detail::settle_phase_one_verdict(road.phase_one_verdict, road.working);
  ladder.end_solve();
  make_failure_words(road);
  return ladder.end();
}

}  // namespace

AccelerationSolverResult AccelerationSolver::solve(const Eigen::VectorXd& q,
                                                   const Eigen::VectorXd& dq, double dt,
                                                   const AccelerationSolveOptions& options) {
  AccelerationSolverResult result;
  solve(q, dq, dt, options, result);
  return result;
}

void AccelerationSolver::solve(const Eigen::VectorXd& q_in, const Eigen::VectorXd& dq_in,
                               double dt, const AccelerationSolveOptions& options,
                               AccelerationSolverResult& result) {
  // The state is copied first: the caller may pass the result's own next state.
  task_levels->input_q = q_in;
  task_levels->input_dq = dq_in;
  const Eigen::VectorXd& q = task_levels->input_q;
  const Eigen::VectorXd& dq = task_levels->input_dq;
  detail::set_aside(result.task_diagnostics, task_levels->spare_task_diagnostics);
  detail::set_aside(result.centroidal_momentum_rate_diagnostics,
                    task_levels->spare_centroidal_diagnostics);
  detail::set_aside(result.capture_point_diagnostics, task_levels->spare_capture_point_diagnostics);
  detail::reset_acceleration_result(result, options.effort_constraints.has_value(),
                                    options.generalized_acceleration_allocation.has_value(),
                                    &task_levels->failed_result_storage);
  AccelerationSolveRoad road(*model, q, dq, dt, options, *task_levels, result);
  if (!road.backend_runs.nested) road.backend_runs.start(road.t0, detail::kBackendSolveBudget);
  road.state_prepared = road.kept.state_prepared_for_next_solve;
  road.kept.state_prepared_for_next_solve = false;
  lend_collision_constraint(*task_levels);
  const auto run = [&]() {
    if (!check_inputs_and_limits(road) || !prepare_state(road) ||
        !prepare_caller_families(road) ||
        !assemble_task_levels(road, tasks, active_tasks, references) ||
        !prepare_level_families(road)) {
      return;
    }
    if (!stack_hard_rows(road)) return;
    apply_state_box_task_fallback(road);
    // A refusal keeps the tasks' diagnostics the levels have.
    if (climb_give_way_ladder(road) == LadderEnd::REFUSED && road.backend_ran) {
      keep_failed_task_diagnostics(road);
    }
  };
  run();
  road.finish();
}

}  // namespace soravel
