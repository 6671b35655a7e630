// Tasks of the task library in acceleration form: Jacobian rows, error and drift per kind.
#include <Eigen/Geometry>
#include <stdexcept>
#include <typeinfo>

#include "detail/differential/differential_internal.hpp"
#include "soravel/tasks.hpp"

namespace soravel::detail {

namespace {

using Adapter = TaskAccelerationDifferentialAdapter;

// Builds the acceleration-level record of a task: physical and control Jacobians, error, drift and
// row scale, with a status of 0 for success, 1 for an unsupported kind and 2 for a failed
// evaluation. The by-value entry picks an evaluator by task type through dispatch. The in-place
// entry first tries to refill the caller's record and falls back to the by-value road for the
// kinds or shapes it declines. Outside the control-only road, a successful record passes through
// finish_success, which derives the control Jacobian and checks sizes and finiteness. Both entries
// turn the standard exceptions they catch into status 2.
constexpr const char* kManipulability = "manipulability acceleration rows are not implemented";
constexpr const char* kJointLimits = "joint-limit avoidance acceleration rows are not implemented";
constexpr const char* kCustom = "custom task type";
constexpr const char* kFrameType = "invalid frame task type";

// Status 1 means that the task's kind or type has no acceleration form, as opposed to a numerical
// or size failure. The record starts fresh, so nothing from an earlier evaluation survives in it.
AccelerationTaskDifferential fail(const Task& task, const std::string& reason) {
  AccelerationTaskDifferential out;
  out.status = 1;
  out.message = "task '" + task.name + "' does not support acceleration differential: " + reason;
  return out;
}

// Status 2 marks a supported task whose evaluation threw; text carries the exception's message.
AccelerationTaskDifferential fail_evaluation(const Task& task, const std::string& text) {
  AccelerationTaskDifferential out;
  out.status = 2;
  out.message = "task '" + task.name + "' acceleration differential failed: " + text;
  return out;
}

// The reason a task kind has no acceleration rows, or null for the supported kinds.
const char* unsupported_reason(const Task& task) {
  // dynamic_cast also accepts classes derived from these kinds, so a subclass of a supported task
  // counts as supported.
  if (dynamic_cast<const FrameTask*>(&task) || dynamic_cast<const COMTask*>(&task) ||
      dynamic_cast<const PostureTask*>(&task) || dynamic_cast<const JointTask*>(&task) ||
      dynamic_cast<const MultiJointTask*>(&task) || dynamic_cast<const RelativeFrameTask*>(&task) ||
      dynamic_cast<const AbsoluteFrameTask*>(&task)) {
    return nullptr;
  }
  if (dynamic_cast<const ManipulabilityTask*>(&task)) return kManipulability;
  if (dynamic_cast<const JointLimitAvoidanceTask*>(&task)) return kJointLimits;
  return kCustom;
}

// bias[i] *= scale[i] (and row i of J when given) for every i the scale covers.
void scale_rows(Eigen::VectorXd& bias, const Eigen::VectorXd& scale,
                Eigen::MatrixXd* jacobian = nullptr) {
  // Rows beyond the shorter operand are skipped instead of read out of bounds: a scale of 6 on a
  // bias of 3 touches three entries. The size mismatch itself is reported later by finish_success,
  // which the callers run after scaling.
  for (Eigen::Index i = 0; i < scale.size(); ++i) {
    if (i < bias.size()) bias[i] *= scale[i];
    if (jacobian && i < jacobian->rows()) jacobian->row(i) *= scale[i];
  }
}

AccelerationTaskDifferential dispatch(const Task& task, const RobotModel& robot,
                                      bool control_only) {
  // Tested before the task kind, because the control-only evaluator does its own type selection
  // and needs no robot.
  if (control_only) return Adapter::evaluate_control_only_zero_velocity(task);
  if (const auto* t = dynamic_cast<const FrameTask*>(&task)) {
    return Adapter::evaluate_frame_task(*t, robot);
  }
  if (const auto* t = dynamic_cast<const COMTask*>(&task)) {
    return Adapter::evaluate_com_task(*t, robot);
  }
  if (const auto* t = dynamic_cast<const PostureTask*>(&task)) {
    return Adapter::evaluate_posture_task(*t, robot);
  }
  if (const auto* t = dynamic_cast<const JointTask*>(&task)) {
    return Adapter::evaluate_joint_task(*t);
  }
  if (const auto* t = dynamic_cast<const MultiJointTask*>(&task)) {
    return Adapter::evaluate_multi_joint_task(*t);
  }
  if (const auto* t = dynamic_cast<const RelativeFrameTask*>(&task)) {
    return Adapter::evaluate_relative_frame_task(*t, robot);
  }
  if (const auto* t = dynamic_cast<const AbsoluteFrameTask*>(&task)) {
    return Adapter::evaluate_absolute_frame_task(*t, robot);
  }
  // Each supported kind has returned by now, so the reason is not null here. A kind added to
  // unsupported_reason's supported list needs a branch above as well, since fail builds a
  // std::string from this pointer.
  return fail(task, unsupported_reason(task));
}

}  // namespace

AccelerationTaskDifferential Adapter::evaluate(const Task& task, const RobotModel& robot,
                                               bool control_only) {
  // invalid_argument and domain_error derive from logic_error, not runtime_error, so they need
  // their own handlers. Other exceptions, such as bad_alloc, pass through to the caller.
  try {
    return dispatch(task, robot, control_only);
  } catch (const std::invalid_argument& e) {
    return fail_evaluation(task, e.what());
  } catch (const std::domain_error& e) {
    return fail_evaluation(task, e.what());
  } catch (const std::runtime_error& e) {
    return fail_evaluation(task, e.what());
  }
}

AccelerationTaskDifferential evaluate_acceleration_task_differential(const Task& task,
                                                                     const RobotModel& robot,
                                                                     bool control_only) {
  return Adapter::evaluate(task, robot, control_only);
}

namespace {

// evaluate_frame_task, evaluate_com_task and evaluate_posture_task into out's storage; false
// for the other kinds.
// The frame bias of evaluate_in_place, one per thread.
Eigen::VectorXd& frame_bias_scratch() {
  // Keeps its allocation between calls, and each thread has its own, so concurrent evaluations do
  // not share it. The next frame task on the same thread overwrites the contents, so they must be
  // consumed before then.
  thread_local Eigen::VectorXd B;
  return B;
}

bool evaluate_in_place(const Task& task, const RobotModel& robot,
                       AccelerationTaskDifferential& out) {
  if (const auto* t = dynamic_cast<const FrameTask*>(&task)) {
    Eigen::VectorXd& B = frame_bias_scratch();
    // The bias holds the linear part in its first three entries and the angular part in its last
    // three, which the switch below relies on.
    robot.frame_jacobian_bias_into(t->frame_name, ReferenceFrame::LOCAL_WORLD_ALIGNED, B);
    t->writePhysicalJacobian(out.physical_jacobian);
    t->writeReferenceRowScale(out.row_scale);
    switch (t->task_type) {
      case TaskType::FRAME_POSITION:
        out.jacobian_bias = B.head(3);
        break;
      case TaskType::FRAME_ORIENTATION:
        out.jacobian_bias = B.tail(3);
        break;
      case TaskType::FRAME_POSE:
        out.jacobian_bias = B;
        break;
      default:
        // Replaces the partly written record and returns true: the failure is the final answer, so
        // the caller must not go on to the by-value road.
        out = fail(task, kFrameType);
        return true;
    }
    // Only the drift is scaled here; the Jacobian stays as the task wrote it.
    scale_rows(out.jacobian_bias, out.row_scale);
    t->writeError(out.error);
    Adapter::finish_success(task, out);
    return true;
  }
  if (const auto* t = dynamic_cast<const COMTask*>(&task)) {
    t->writePhysicalJacobian(out.physical_jacobian);
    t->writeError(out.error);
    out.jacobian_bias = robot.get_com_jacobian_bias();
    t->writeReferenceRowScale(out.row_scale);
    scale_rows(out.jacobian_bias, out.row_scale);
    Adapter::finish_success(task, out);
    return true;
  }
  if (const auto* t = dynamic_cast<const PostureTask*>(&task)) {
    // Floating-base posture rows take the by-value road with their base drift.
    if (t->robot && t->robot->is_floating_base) return false;
    t->writeError(out.error);
    t->writePhysicalJacobian(out.physical_jacobian);
    t->writeReferenceRowScale(out.row_scale);
    // Without a floating base the posture rows are constant, so they have no drift.
    out.jacobian_bias.setZero(out.physical_jacobian.rows());
    Adapter::finish_success(task, out);
    return true;
  }
  return false;
}

// evaluate_control_only_zero_velocity for the frame, CoM and posture tasks into out's storage
// (their Jacobian through writeLevelRows, the rows getJacobian gives); false for the other
// kinds or shapes. The physical Jacobian, which the control-only rows leave out, is not read.
template <typename TaskT>
bool control_only_in_place(const TaskT& task, const RobotModel& robot,
                           AccelerationTaskDifferential& out) {
  const Eigen::Index d = task.getDimension();
  // Grows to the largest dimension seen on this thread and never shrinks; head(d) below hands over
  // just the part this task needs.
  thread_local Eigen::VectorXd velocity;  // writeLevelRows' rate, not read
  if (velocity.size() < d) velocity.resize(d);
  // Sized before the call because writeLevelRows fills existing storage. If it returns false, out
  // is left half written, and the caller's fallback assigns the whole record anew.
  out.control_jacobian.resize(d, robot.nv());
  if (!task.writeLevelRows(velocity.head(d), out.control_jacobian)) return false;
  task.writeError(out.error);
  // At zero velocity the drift, which is quadratic in the velocity, vanishes.
  out.jacobian_bias.setZero(d);
  task.writeReferenceRowScale(out.row_scale);
  // The same conditions as in evaluate_control_only_zero_velocity, so both roads reject the same
  // records. The throw becomes a status 2 record in the calling entry.
  if (out.error.size() != d || out.row_scale.size() != d || !out.control_jacobian.allFinite() ||
      !out.error.allFinite() || !out.row_scale.allFinite()) {
    throw std::invalid_argument("control-only acceleration task differential is inconsistent");
  }
  // What the moving state's rows will need, sized while the robot is at rest.
  if (out.physical_jacobian.size() == 0) out.physical_jacobian.resize(d, robot.nv());
  if (frame_bias_scratch().size() == 0) frame_bias_scratch().resize(6);
  out.status = 0;
  out.message.clear();
  return true;
}

bool evaluate_control_only_in_place(const Task& task, const RobotModel& robot,
                                    AccelerationTaskDifferential& out) {
  // Compares exact types, unlike the dynamic_cast chains. A class derived from one of these tasks
  // gets false and takes the by-value road through getJacobian, and the exact match is what makes
  // the static_cast valid.
  if (typeid(task) == typeid(FrameTask)) {
    return control_only_in_place(static_cast<const FrameTask&>(task), robot, out);
  }
  if (typeid(task) == typeid(COMTask)) {
    return control_only_in_place(static_cast<const COMTask&>(task), robot, out);
  }
  if (typeid(task) == typeid(PostureTask)) {
    return control_only_in_place(static_cast<const PostureTask&>(task), robot, out);
  }
  return false;
}

}  // namespace

void evaluate_acceleration_task_differential(const Task& task, const RobotModel& robot,
                                             bool control_only, AccelerationTaskDifferential& out) {
  try {
    // A false result means that this road does not cover the task, not that it failed; failures
    // arrive as exceptions or as a status already stored in out.
    const bool filled = control_only ? evaluate_control_only_in_place(task, robot, out)
                                     : evaluate_in_place(task, robot, out);
    if (filled) return;
  } catch (const std::invalid_argument& e) {
    // Assigning a whole new record discards whatever the interrupted evaluation had already
    // written.
    out = fail_evaluation(task, e.what());
    return;
  } catch (const std::domain_error& e) {
    out = fail_evaluation(task, e.what());
    return;
  } catch (const std::runtime_error& e) {
    out = fail_evaluation(task, e.what());
    return;
  }
  // Covers the declined cases: the remaining task kinds, floating-base posture tasks, and
  // unsupported kinds, which come back with status 1.
  out = Adapter::evaluate(task, robot, control_only);
}

// The by-value forms fill a fresh record through the in-place road, so both give the same bits.
AccelerationTaskDifferential Adapter::evaluate_frame_task(const FrameTask& task,
                                                          const RobotModel& robot) {
  AccelerationTaskDifferential out;
  // The returned flag can be ignored: for a FrameTask the in-place road returns true or throws.
  evaluate_in_place(task, robot, out);
  return out;
}

AccelerationTaskDifferential Adapter::evaluate_com_task(const COMTask& task,
                                                        const RobotModel& robot) {
  AccelerationTaskDifferential out;
  evaluate_in_place(task, robot, out);
  return out;
}

AccelerationTaskDifferential Adapter::evaluate_posture_task(const PostureTask& task,
                                                            const RobotModel& robot) {
  AccelerationTaskDifferential out;
  out.error = task.getError();
  out.physical_jacobian = task.buildPhysicalJacobian();
  out.row_scale = task.referenceRowScale();
  out.jacobian_bias = Eigen::VectorXd::Zero(out.physical_jacobian.rows());
  // The base position rows read the base rotation R (world position rate R v_lin), which turns
  // with the base: their drift is R (omega x v_lin), the rest of the rows are constant.
  const Eigen::VectorXd& v = robot.get_current_velocity();
  const Eigen::VectorXd& q = task.current_configuration;
  // The base drift needs at least a six-entry base velocity and a seven-entry base pose; with
  // shorter vectors the bias stays zero.
  if (task.robot && task.robot->is_floating_base && v.size() >= 6 && q.size() >= 7) {
    const Eigen::Matrix3d R =
        Eigen::Quaterniond(q[6], q[3], q[4], q[5]).normalized().toRotationMatrix();
    // Entries 0 to 2 of v are linear and 3 to 5 angular. With R the identity, v_lin = (1, 0, 0)
    // and omega = (0, 0, 2), the drift is (0, 2, 0).
    const Eigen::Vector3d base_drift = R * v.segment<3>(3).cross(v.head<3>());
    const std::vector<int>& controlled = task.controlled_joint_indices;
    for (Eigen::Index i = 0; i < out.jacobian_bias.size(); ++i) {
      // Maps row i to its velocity index: i itself when no joints are listed, else the listed
      // index, or -1 past the end of the list. With the list {1, 7} and the drift (0, 2, 0), row 0
      // gets 2 and row 1 stays zero.
      const int index = controlled.empty() ? static_cast<int>(i)
                                           : (static_cast<std::size_t>(i) < controlled.size()
                                                  ? controlled[static_cast<std::size_t>(i)]
                                                  : -1);
      if (index >= 0 && index < 3) out.jacobian_bias[i] = base_drift[index];
    }
    scale_rows(out.jacobian_bias, out.row_scale);
  }
  finish_success(task, out);
  return out;
}

AccelerationTaskDifferential Adapter::evaluate_joint_task(const JointTask& task) {
  AccelerationTaskDifferential out;
  out.physical_jacobian = task.buildPhysicalJacobian();
  out.error = task.getError();
  // A joint task is one constant row, hence no drift and unit scale. finish_success throws if the
  // task's Jacobian or error does not have exactly one row.
  out.jacobian_bias = Eigen::VectorXd::Zero(1);
  out.row_scale = Eigen::VectorXd::Ones(1);
  finish_success(task, out);
  return out;
}

AccelerationTaskDifferential Adapter::evaluate_multi_joint_task(const MultiJointTask& task) {
  AccelerationTaskDifferential out;
  out.physical_jacobian = task.buildPhysicalJacobian();
  out.error = task.getError();
  // The rows select joints and do not change with the configuration, so their drift is zero.
  out.jacobian_bias = Eigen::VectorXd::Zero(out.physical_jacobian.rows());
  out.row_scale = task.referenceRowScale();
  finish_success(task, out);
  return out;
}

AccelerationTaskDifferential Adapter::evaluate_relative_frame_task(const RelativeFrameTask& task,
                                                                   const RobotModel& robot) {
  AccelerationTaskDifferential out;
  const EctsFrameDifferential d =
      evaluate_relative_ects_task_differential(robot, task.frame_a, task.frame_b);
  out.row_scale = task.referenceRowScale();
  out.physical_jacobian = d.jacobian;
  out.jacobian_bias = d.jacobian_bias;
  // This Jacobian comes from the kinematic differential and not from the task's own builder, so
  // the row scale has to be applied to it here together with the drift.
  scale_rows(out.jacobian_bias, out.row_scale, &out.physical_jacobian);
  out.error = task.getError();
  finish_success(task, out);
  return out;
}

AccelerationTaskDifferential Adapter::evaluate_absolute_frame_task(const AbsoluteFrameTask& task,
                                                                   const RobotModel& robot) {
  AccelerationTaskDifferential out;
  out.physical_jacobian = task.buildPhysicalJacobian();
  // The task's position rows follow the tool points, so their drift carries the lever arms too.
  const Eigen::VectorXd& v = robot.get_current_velocity();
  // Each frame gets its own tool offset before the two are blended, because the offsets differ and
  // their drift depends on each frame's motion.
  const FrameKinematicDifferential b = apply_fixed_tcp_offset(
      evaluate_frame_kinematic_differential(robot, task.frame_b), task.tcp_offset_b, v);
  const FrameKinematicDifferential a = apply_fixed_tcp_offset(
      evaluate_frame_kinematic_differential(robot, task.frame_a), task.tcp_offset_a, v);
  // The weight alpha belongs to frame a. With alpha = 0.25, a bias of 4 on a and 8 on b give 1 + 6
  // = 7. It must match the blend in the task's Jacobian, or rows and drift would describe
  // different points.
  out.jacobian_bias = task.alpha * a.jacobian_bias + (1.0 - task.alpha) * b.jacobian_bias;
  out.row_scale = task.referenceRowScale();
  scale_rows(out.jacobian_bias, out.row_scale);
  out.error = task.getError();
  finish_success(task, out);
  return out;
}

// Used when the robot is at rest: the drift is zero and the control Jacobian is the task's own
// getJacobian. The physical Jacobian is left unfilled, so finish_success, which copies from it,
// cannot be used and the checks are repeated here.
AccelerationTaskDifferential Adapter::evaluate_control_only_zero_velocity(const Task& task) {
  AccelerationTaskDifferential out;
  out.error = task.getError();
  out.control_jacobian = task.getJacobian();
  out.jacobian_bias = Eigen::VectorXd::Zero(out.control_jacobian.rows());
  if (const auto* t = dynamic_cast<const FrameTask*>(&task)) {
    out.row_scale = t->referenceRowScale();
  } else if (const auto* t = dynamic_cast<const COMTask*>(&task)) {
    out.row_scale = t->referenceRowScale();
  } else if (const auto* t = dynamic_cast<const PostureTask*>(&task)) {
    out.row_scale = t->referenceRowScale();
  } else if (dynamic_cast<const JointTask*>(&task)) {
    out.row_scale = Eigen::VectorXd::Ones(out.control_jacobian.rows());
  } else if (const auto* t = dynamic_cast<const MultiJointTask*>(&task)) {
    out.row_scale = t->referenceRowScale();
  } else if (const auto* t = dynamic_cast<const RelativeFrameTask*>(&task)) {
    out.row_scale = t->referenceRowScale();
  } else if (const auto* t = dynamic_cast<const AbsoluteFrameTask*>(&task)) {
    out.row_scale = t->referenceRowScale();
  } else {
    // Reached by unsupported kinds only, so the reason is not null. The error and Jacobian
    // gathered above are dropped with out.
    return fail(task, unsupported_reason(task));
  }
  const Eigen::Index rows = out.control_jacobian.rows();
  if (out.error.size() != rows || out.jacobian_bias.size() != rows ||
      out.row_scale.size() != rows || !out.control_jacobian.allFinite() || !out.error.allFinite() ||
      !out.jacobian_bias.allFinite() || !out.row_scale.allFinite()) {
    throw std::invalid_argument("control-only acceleration task differential is inconsistent");
  }
  out.status = 0;
  out.message.clear();
  return out;
}

// Has to run last, once error, drift, scale and physical Jacobian are in place. It throws on a
// mismatch, which the public entries turn into status 2.
void Adapter::finish_success(const Task& task, AccelerationTaskDifferential& record) {
  record.control_jacobian = record.physical_jacobian;
  const Eigen::Index columns = record.control_jacobian.cols();
  for (const int index : task.excluded_joint_indices) {
    // Excluded joints are zeroed in the control Jacobian only, so the physical one still describes
    // the full motion. Indices outside the matrix are ignored: with 7 columns and {2, 9} excluded,
    // only column 2 is cleared.
    if (index >= 0 && index < columns) record.control_jacobian.col(index).setZero();
  }
  const Eigen::Index rows = record.physical_jacobian.rows();
  if (record.error.size() != rows || record.jacobian_bias.size() != rows ||
      record.row_scale.size() != rows) {
    throw std::invalid_argument("acceleration task differential has inconsistent dimensions");
  }
  if (!record.physical_jacobian.allFinite() || !record.control_jacobian.allFinite() ||
      !record.error.allFinite() || !record.jacobian_bias.allFinite() ||
      !record.row_scale.allFinite()) {
    throw std::invalid_argument("acceleration task differential contains non-finite values");
  }
  record.status = 0;
  // A reused record may still carry the message of an earlier failure.
  record.message.clear();
}

}  // namespace soravel::detail
