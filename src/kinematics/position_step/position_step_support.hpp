// Routines of the position step that take their inputs explicitly, so that the single- and the
// multi-target step share them: error norms and caps, the signature encoders, the progress test
// of the continuity hold, and the braking certificate and search of the outer acceleration limit.
#pragma once

#include <Eigen/Core>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "soravel/kinematics_solver.hpp"

namespace soravel::detail {

// --- error norms, caps and encoders ---

// (position part, orientation part) of a pose error, each 0 when its gain is not positive. A
// 3-entry error is the orientation part for FRAME_ORIENTATION, else the position part; 6 or more
// entries hold the position first and the rotation last. Other sizes give (NaN, NaN).
std::pair<double, double> gated_pose_error_norms(const Eigen::VectorXd& error, TaskType type,
                                                 double position_gain, double orientation_gain);
// Whether a step's commanded error grew from entry to end by more than rounding (1e-6 plus a
// relative 1e-6) to more than the satisfied level of the holds (0.002); a NaN end counts as
// grown.
bool position_step_moved_away(double entry, double end);
// "solve_position_step ended farther from its target than it started (commanded error E -> F)".
std::string position_step_moved_away_message(double entry, double end);
// What the least-error step replaced: a scaled step that ended farther from its target, the
// velocity solve's refusal of a first level no scale fits, a continuity hold that stood still.
enum class LeastErrorCause { ENDED_FARTHER, COLLAPSED, HELD };
// "solve_position_step took the least-error step within the limits (S of the commanded rate):
// the scaled step ended farther from its target", S the first of scales; the other causes end
// "the scaled step's first level collapsed to scale 0" and "the nominal steps stopped reducing
// the commanded error".
std::string least_error_step_message(const std::vector<double>& scales,
                                     LeastErrorCause cause = LeastErrorCause::ENDED_FARTHER);
// Whether a result is the velocity solve's refusal of a first level that no scale fits
// (INFEASIBLE, PRIMARY_SCALE_COLLAPSED) that holds a configuration.
bool primary_scale_refusal(const PositionIKResult& result);
// NO_PROGRESS, "solve_position_step braked at the acceleration limits because no step from it is
// shown to brake without losing collision distance": the outer limit could not stop the robot
// at once within its acceleration limits nor certify a braking state.
void report_uncertified_brake(VelocitySolverResult& result);
// Whether the commanded parts of the error are non-zero; a 6-entry error needs both parts.
bool has_commanded_pose_error(const Eigen::VectorXd& error, TaskType type, double position_gain,
                              double orientation_gain);
// Caps the linear (first three) and angular (last three) parts of a 6-vector; a limit <= 0 caps
// nothing.
void clamp_pose_velocity_command(Eigen::VectorXd& velocity, double max_linear_speed,
                                 double max_angular_speed);
// Pulls q back along its tangent to max_norm from q_seed; true when q changed.
bool clamp_configuration_step_norm(const RobotModel& robot, const Eigen::VectorXd& q_seed,
                                   Eigen::VectorXd& q, double max_norm);
// joint_velocities and solution = difference(current_q, q_solution) / max(dt, 1e-9).
void set_position_step_velocities_from_displacement(PositionIKResult& result,
                                                    const RobotModel& robot,
                                                    const Eigen::VectorXd& current_q, double dt);
// Locked and excluded joints, sorted, without duplicates.
std::vector<int> position_step_locked_joint_indices(const PositionStepOptions& options);
// A primary SCALE task whose scale collapsed while the joints only moved in its null space and
// the error barely fell: the step is stuck short of a large residual.
bool primary_scale_task_soft_infeasible(const PositionIKResult& result,
                                        const Eigen::VectorXd& current_q, double entry_error,
                                        double final_error, double final_position_error,
                                        double final_orientation_error, bool collision_violated,
                                        bool inside_collision_margin);

// The gated error norms of one target task at trial configurations. Moves the model.
struct CommandedPoseErrorProbe {
  RobotModel& robot;
  Task& task;
  double position_gain = 1.0;
  double orientation_gain = 1.0;

  std::pair<double, double> at(const Eigen::VectorXd& q) const;
  // Neither part grows (beyond 1e-9) and their sum falls by more than 1e-9.
  bool reduces(const Eigen::VectorXd& q, const std::pair<double, double>& reference) const;
};

// Appends the numbers of the options that a signature compares (not the continuity frame, the
// revision or the current joint velocity).
void encode_position_step_option_values(std::vector<double>& values,
                                        const PositionStepOptions& options);
// Appends a task's type, priority, weight, flags, mode, revisions and excluded joints. A target
// task is encoded without its target revision (the step sets its target every call).
void encode_position_step_task_policy(std::vector<double>& values, const Task& task,
                                      bool not_a_target);

// Whether before - after reaches max(scale * ratio, floor) (with a rounding floor); false unless
// before, after and scale are finite and scale > 1e-12.
bool progress_exceeds(double before, double after, double scale, double ratio, double floor);

// --- outer acceleration limit: braking certificate and search ---

// What the outer step reads of the collision avoidance. The solver's own post-step evaluation
// serves it; tests put a scripted one in its place.
class OuterStepCollision {
 public:
  virtual ~OuterStepCollision() = default;
  virtual bool active() const = 0;
  virtual double min_distance() const = 0;
  // Per-pair recovery margins at q; leaves the model at q.
  virtual std::vector<double> margins(const Eigen::VectorXd& q) = 0;
  // Smallest distance of the post-step candidate pairs in the current results.
  virtual std::optional<double> distance_from_current_results() = 0;
  // Collision rows at the model's current configuration.
  virtual std::optional<CollisionConstraintRows> rows() = 0;
};

// Inputs of one outer-limit call.
struct OuterStepSettings {
  double dt = 1e-9;  // effective step time, > 0
  Eigen::VectorXd acceleration_limits;
  double constraint_tolerance = 1e-6;
  PrioritizedSolveOptions backend;
  bool position_limits_enabled = false;
  Eigen::VectorXd velocity_limits;
  Eigen::VectorXd lower_limits;
  Eigen::VectorXd upper_limits;
  std::vector<int> velocity_to_config;
  // Velocity indices held at zero (the excluded, locked and integration-zero lists).
  std::vector<int> zero_velocity_indices;
  // The joint box rule (margins to the limits, velocity limit, acceleration limit, dt).
  std::function<std::pair<double, double>(double, double, double, double, double)> limit_interval;
};

// The collision acceptance reference, taken at the start configuration.
struct OuterStepReference {
  std::vector<double> margins;
  std::optional<double> distance;
  double min_distance = 0.0;
};

// Prioritized backend call of the outer step: no affine biases, no softening, velocity level.
SolverResult run_position_step_outer_backend(const std::vector<Eigen::VectorXd>& goals,
                                             const std::vector<Eigen::MatrixXd>& jacobians,
                                             const Eigen::MatrixXd& C, const Eigen::VectorXd& lower,
                                             const Eigen::VectorXd& upper,
                                             const PrioritizedSolveOptions& options,
                                             const std::vector<ObjectiveSolveConfig>& configs);

// One MIN_ERROR level with Jacobian I (nv columns) toward goal under lower <= C s <= upper, whose
// first nv rows are the velocity box. The velocity-level backend starts from zero velocity and
// fails on a box that excludes it (the box of a moving robot), so the problem is solved about the
// box point nearest rest and shifted back.
SolverResult solve_outer_step_velocity(const Eigen::VectorXd& goal, const Eigen::MatrixXd& C,
                                       const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                                       const PrioritizedSolveOptions& options);
// The solution s of an answer when it has C.cols() finite entries and meets every row within slack.
bool outer_step_row_solution(const SolverResult& answer, const Eigen::MatrixXd& C,
                             const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                             double slack, Eigen::VectorXd& s);

// The braking building blocks of one outer-limit call. Every trial moves the model.
class OuterStepBraking {
 public:
  OuterStepBraking(RobotModel& robot, const OuterStepSettings& settings,
                   OuterStepCollision& collision)
      : robot_(robot), settings_(settings), collision_(collision) {}

  const OuterStepSettings& settings() const { return settings_; }
  OuterStepCollision& collision() { return collision_; }
  RobotModel& robot() { return robot_; }

  // q moved with v for dt, clamped into the joint limits when position limits are on.
  Eigen::VectorXd integrate(const Eigen::VectorXd& q, const Eigen::VectorXd& v) const;
  // The velocity box of one step around center at q: one braking step either way, the velocity
  // limits, the position-limit interval (which wins when the two do not overlap) and the zeroed
  // indices.
  void velocity_box(const Eigen::VectorXd& center, const Eigen::VectorXd& q, Eigen::VectorXd& lower,
                    Eigen::VectorXd& upper) const;
  void capture_reference(const Eigen::VectorXd& current_q);
  const OuterStepReference& reference() const { return reference_; }
  // Margins not worse than the reference's (with floor), and the scalar distance kept above the
  // minimum distance or, below it, within 5e-4 of where it started.
  bool acceptable(const Eigen::VectorXd& q, double floor);
  // 1.01 a_k dt.
  double braking_step(int k) const;
  bool can_brake(const Eigen::VectorXd& v) const;
  Eigen::VectorXd brake(const Eigen::VectorXd& v) const;
  // Steps to rest; none when some joint cannot brake.
  std::optional<int> braking_step_count(const Eigen::VectorXd& v) const;
  // n braking steps from (q, v); false at the first unacceptable state. The first state is
  // written when n > 0.
  bool roll_out(const Eigen::VectorXd& q, const Eigen::VectorXd& v, int n, double floor,
                Eigen::VectorXd* first_q, Eigen::VectorXd* first_v);
  bool certify(const Eigen::VectorXd& q, const Eigen::VectorXd& v, double floor);
  // A braking sequence step by step through the backend and the collision rows; the outputs
  // receive its first step (or (q, v) when no step is needed), also on some failures.
  bool search(const Eigen::VectorXd& q, const Eigen::VectorXd& v, Eigen::VectorXd* out_q,
              Eigen::VectorXd* out_v, double floor);

 private:
  RobotModel& robot_;
  const OuterStepSettings& settings_;
  OuterStepCollision& collision_;
  OuterStepReference reference_;
};

// How the outer limit ended: at a state shown to brake without losing collision distance (or
// without collision avoidance), or, with no such state, at rest where the acceleration window
// holds rest, else one step of the hardest braking the box allows.
enum class OuterStepEnd { CERTIFIED, AT_REST, AT_LIMITS };

// The outer acceleration limit of a candidate (preconditions checked by the caller): box, clamp,
// collision re-solves, configuration step limit, integration and the braking fallback. Leaves
// candidate_q and the model at the limited configuration.
OuterStepEnd limit_outer_step_candidate(OuterStepBraking& braking, const Eigen::VectorXd& current_q,
                                        const Eigen::VectorXd& previous_velocity,
                                        double max_configuration_step_norm, Eigen::VectorXd& candidate_q);

}  // namespace soravel::detail
