// Differentials of geometric coordinates for the acceleration-level code.
//
// For a coordinate y(q) at a state (q, v) a differential holds y, the rate dy/dt = J v, the
// Jacobian J (nv columns) and the drift b with d2y/dt2 = J qdd + b; for a frame the drift is
// dJ v. Frame Jacobians are in LOCAL_WORLD_ALIGNED: rows 0-2 the velocity of the frame origin,
// rows 3-5 the angular velocity, both in world axes.
#pragma once

#include <Eigen/Core>

#include <optional>
#include <string>

#include "soravel/model.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/rigid_body/spatial.hpp"

namespace soravel {
class Task;
class FrameTask;
class COMTask;
class PostureTask;
class JointTask;
class MultiJointTask;
class RelativeFrameTask;
class AbsoluteFrameTask;
}  // namespace soravel

namespace soravel::detail {

struct FrameKinematicDifferential {
  SE3 placement;                      // world placement of the frame
  Eigen::MatrixXd jacobian;           // 6 x nv, LOCAL_WORLD_ALIGNED
  Eigen::Matrix<double, 6, 1> jacobian_bias = Eigen::Matrix<double, 6, 1>::Zero();  // dJ v
};

// Two frames evaluated at one and the same state.
struct RelativeFrameKinematicDifferential {
  FrameKinematicDifferential frame_a;
  FrameKinematicDifferential frame_b;
};

// Differential of a coordinate of dimension d (3 for points and the centre of mass, 6 for poses:
// translation rows first, then SO(3) logarithm coordinates).
struct GeometricCoordinateDifferential {
  Eigen::VectorXd value;
  Eigen::VectorXd rate;
  Eigen::MatrixXd jacobian;  // d x nv
  Eigen::VectorXd drift;
  std::optional<Eigen::Matrix3d> rotation;  // set only by the pose differentials
};

// Differential of phi = log(R) for a rotation moving as dR/dt = R [J_r v]x.
struct So3LogDifferential {
  Eigen::Vector3d value = Eigen::Vector3d::Zero();
  Eigen::Vector3d rate = Eigen::Vector3d::Zero();
  Eigen::MatrixXd jacobian;  // 3 x nv
  Eigen::Vector3d drift = Eigen::Vector3d::Zero();
  double angle = 0.0;
  double pi_margin = 0.0;  // pi - angle
};

// --- frames at the model's current state (set by RobotModel::update_kinematics) ---
// std::invalid_argument for an unknown frame; the model's getters' errors pass through.
FrameKinematicDifferential evaluate_frame_kinematic_differential(const RobotModel& robot,
                                                                 const std::string& frame);
RelativeFrameKinematicDifferential evaluate_relative_frame_kinematic_differential(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b);

// --- frames at an explicit state (q, v), computed in a workspace of robot.model ---
// The workspace is left holding the kinematics of (q, v). std::invalid_argument for an unknown
// frame, wrong sizes, non-finite entries or a workspace of another model. The overloads without
// a workspace allocate one per call.
FrameKinematicDifferential evaluate_frame_kinematic_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v);
FrameKinematicDifferential evaluate_frame_kinematic_differential_at_state(
    const RobotModel& robot, const std::string& frame, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v);
RelativeFrameKinematicDifferential evaluate_relative_frame_kinematic_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame_a,
    const std::string& frame_b, const Eigen::VectorXd& q, const Eigen::VectorXd& v);
RelativeFrameKinematicDifferential evaluate_relative_frame_kinematic_differential_at_state(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v);

// --- SO(3) logarithm ---
// Finite, ||R^T R - I||_F <= 1e-8 and |det R - 1| <= 1e-8. Never throws.
bool is_valid_so3_rotation(const Eigen::Matrix3d& R);

// R, the right (body) angular Jacobian J_r (3 x nv) with drift a (d omega/dt = J_r qdd + a), and v.
// std::invalid_argument for non-finite input, inconsistent sizes or an invalid rotation;
// std::domain_error within 0.001 rad of pi, where the logarithm has its branch cut.
So3LogDifferential evaluate_so3_log_differential(const Eigen::Matrix3d& R,
                                                 const Eigen::MatrixXd& right_jacobian,
                                                 const Eigen::Vector3d& right_drift,
                                                 const Eigen::VectorXd& v);

// --- points and poses built from frames ---
// Rows 0-2 translation, rows 3-5 SO(3) logarithm coordinates. The current-state entry points use
// the velocity stored in the robot; failures of the frame and logarithm differentials pass
// through (std::domain_error near pi for the rotation rows).

// 3 rows to 6 with zero rotation rows; std::invalid_argument unless d3 has 3 rows and nv columns.
GeometricCoordinateDifferential promote_translation_to_pose_differential(
    const GeometricCoordinateDifferential& d3, int nv);

// Pose of a frame against a fixed reference: world translation difference, log(R_ref^T R).
// `rotation` holds the frame's world rotation. std::invalid_argument for a non-finite reference.
GeometricCoordinateDifferential evaluate_fixed_frame_pose_differential(const RobotModel& robot,
                                                                       const std::string& frame,
                                                                       const SE3& reference);
GeometricCoordinateDifferential evaluate_fixed_frame_pose_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame,
    const SE3& reference, const Eigen::VectorXd& q, const Eigen::VectorXd& v);
GeometricCoordinateDifferential evaluate_fixed_frame_pose_differential_at_state(
    const RobotModel& robot, const std::string& frame, const SE3& reference,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v);

// Pose of frame_b seen from frame_a: translation in frame_a axes, log(R_a^T R_b). `rotation`
// holds R_a^T R_b.
GeometricCoordinateDifferential evaluate_relative_pose_differential(const RobotModel& robot,
                                                                    const std::string& frame_a,
                                                                    const std::string& frame_b);
GeometricCoordinateDifferential evaluate_relative_pose_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame_a,
    const std::string& frame_b, const Eigen::VectorXd& q, const Eigen::VectorXd& v);
GeometricCoordinateDifferential evaluate_relative_pose_differential_at_state(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v);

// Origin of frame_b in frame_a coordinates (3 rows); no logarithm, so no branch guard.
GeometricCoordinateDifferential evaluate_relative_pose_translation_differential(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b);
GeometricCoordinateDifferential evaluate_relative_pose_translation_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame_a,
    const std::string& frame_b, const Eigen::VectorXd& q, const Eigen::VectorXd& v);
GeometricCoordinateDifferential evaluate_relative_pose_translation_differential_at_state(
    const RobotModel& robot, const std::string& frame_a, const std::string& frame_b,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v);

// --- centre of mass in a support frame, tool points ---
// The support frame ("world" exactly, or a robot frame) is taken as fixed in the world.
// std::invalid_argument for wrong sizes or non-finite entries.
GeometricCoordinateDifferential compose_com_in_frame_differential(
    const Eigen::Vector3d& com, const Eigen::Vector3d& com_velocity,
    const Eigen::MatrixXd& com_jacobian, const Eigen::Vector3d& com_drift,
    const SE3& support_frame, int nv);
// Current state; an unknown frame raises the model's std::runtime_error.
GeometricCoordinateDifferential evaluate_com_in_frame_differential(const RobotModel& robot,
                                                                   const std::string& frame);
// Explicit state in a workspace of robot.model; std::invalid_argument for a bad state or an
// unknown frame.
GeometricCoordinateDifferential evaluate_com_in_frame_differential_at_state(
    const RobotModel& robot, rigid_body::Data& workspace, const std::string& frame,
    const Eigen::VectorXd& q, const Eigen::VectorXd& v);
GeometricCoordinateDifferential evaluate_com_in_frame_differential_at_state(
    const RobotModel& robot, const std::string& frame, const Eigen::VectorXd& q,
    const Eigen::VectorXd& v);

// The differential of a tool point placed at `offset` in the frame of F, moving with velocity v.
// std::invalid_argument when v does not fit F or the offset is not finite.
FrameKinematicDifferential apply_fixed_tcp_offset(const FrameKinematicDifferential& frame,
                                                  const SE3& offset, const Eigen::VectorXd& v);

// --- dual-arm frames at the current state ---
struct EctsFrameDifferential {
  SE3 placement;
  Eigen::MatrixXd jacobian;  // 6 x nv, rows 0-2 linear, rows 3-5 angular
  Eigen::Matrix<double, 6, 1> velocity = Eigen::Matrix<double, 6, 1>::Zero();       // J v
  Eigen::Matrix<double, 6, 1> jacobian_bias = Eigen::Matrix<double, 6, 1>::Zero();  // dJ v
};

// Blend of the two tool points' origins, alpha on the first; identity rotation, zero angular
// rows. std::invalid_argument unless alpha is finite and in [0, 1].
EctsFrameDifferential evaluate_absolute_ects_translation_differential(
    const RobotModel& robot, const std::string& frame_1, const std::string& frame_2,
    const SE3& offset_1, const SE3& offset_2, double alpha);
// The absolute frame of compute_absolute_frame over the two tool points; world-aligned rows.
// std::domain_error when 0 < alpha < 1 and the tool rotations differ by nearly pi.
EctsFrameDifferential evaluate_absolute_ects_task_differential(
    const RobotModel& robot, const std::string& frame_1, const std::string& frame_2,
    const SE3& offset_1, const SE3& offset_2, double alpha);
// Frame 2 seen from frame 1: rows in frame 1's axes, angular rows the relative angular velocity.
EctsFrameDifferential evaluate_relative_ects_task_differential(const RobotModel& robot,
                                                               const std::string& frame_1,
                                                               const std::string& frame_2);

// --- tasks at the acceleration level ---
// One task with rows y: d2y/dt2 = physical_jacobian qdd + jacobian_bias at the model's state.
struct AccelerationTaskDifferential {
  int status = 2;  // SolverStatus: 0 success, 1 unsupported task kind, 2 evaluation failed
  std::string message;
  Eigen::MatrixXd physical_jacobian;  // rows scaled by row_scale
  Eigen::MatrixXd control_jacobian;   // excluded joint columns zeroed
  Eigen::VectorXd error;
  Eigen::VectorXd jacobian_bias;  // scaled by row_scale
  Eigen::VectorXd row_scale;
};

// Reads tasks already updated against the robot's current state; never throws for a task kind
// or an evaluation failure, which come back as status 1 and 2.
class TaskAccelerationDifferentialAdapter {
 public:
  static AccelerationTaskDifferential evaluate(const Task& task, const RobotModel& robot,
                                               bool control_only);
  static AccelerationTaskDifferential evaluate_frame_task(const FrameTask& task,
                                                          const RobotModel& robot);
  static AccelerationTaskDifferential evaluate_com_task(const COMTask& task,
                                                        const RobotModel& robot);
  // The robot gives the base velocity of the floating-base position rows.
  static AccelerationTaskDifferential evaluate_posture_task(const PostureTask& task,
                                                            const RobotModel& robot);
  static AccelerationTaskDifferential evaluate_joint_task(const JointTask& task);
  static AccelerationTaskDifferential evaluate_multi_joint_task(const MultiJointTask& task);
  static AccelerationTaskDifferential evaluate_relative_frame_task(const RelativeFrameTask& task,
                                                                   const RobotModel& robot);
  static AccelerationTaskDifferential evaluate_absolute_frame_task(const AbsoluteFrameTask& task,
                                                                   const RobotModel& robot);
  // The task's own Jacobian with zero drifts: exact only at zero joint velocity.
  static AccelerationTaskDifferential evaluate_control_only_zero_velocity(const Task& task);
  // Fills control_jacobian and checks sizes and finiteness (std::invalid_argument).
  static void finish_success(const Task& task, AccelerationTaskDifferential& record);
};

AccelerationTaskDifferential evaluate_acceleration_task_differential(const Task& task,
                                                                     const RobotModel& robot,
                                                                     bool control_only);
// The same record written into out: frame, CoM and posture tasks reuse its storage, so that a
// caller keeping out between cycles allocates nothing for them.
void evaluate_acceleration_task_differential(const Task& task, const RobotModel& robot,
                                             bool control_only, AccelerationTaskDifferential& out);

}  // namespace soravel::detail
