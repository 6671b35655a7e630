// Records of the position step that live in KinematicsSolver's scope: the snapshot of the solver
// and model state a position step changes, so that a candidate computation can be
// taken back. Included by kinematics_solver.hpp.
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "soravel/kinematics_solver.hpp"

namespace soravel {

// The four mode fields of one task at capture time. The task is borrowed: the solver's task list
// keeps it alive while the snapshot is in use.
struct KinematicsSolver::PositionStepTaskModeRecord {
  Task* task = nullptr;
  TaskSolveMode solve_mode = TaskSolveMode::SCALE;
  bool allow_min_error_fallback = false;
  TaskSolveMode last_effective_mode = TaskSolveMode::SCALE;
  bool used_min_error_fallback = false;
};

// A default snapshot holds the defaults of a fresh solver; capture overwrites every field.
struct KinematicsSolver::PositionStepMutableStateSnapshot {
  struct TaskLayoutState {
    TaskLayout active_layout = TaskLayout::MERGED;
    int cooldown_count = 0;
    bool feedback_pending = false;
    double binding_score = 0.0;
  };
  struct AdvisorScaleState {
    double position_weight_scale = 1.0;
    double ratio_sum = 0.0;
    double epoch_elapsed_s = 0.0;
    int sample_count = 0;
  };
  using MeritWindow = PositionStepMeritWindow;
  struct CollisionPairCacheEntries {
    std::vector<unsigned char> cached;
    std::vector<double> distances;
    std::vector<double> frame_distances;
    std::vector<Eigen::Matrix3d> relative_rotations;
  };
  struct CollisionPairCacheState {
    bool valid = false;
    int steps_since_full_scan = 0;
    std::size_t pairs_considered = 0;
    std::size_t exact_distance_queries = 0;
    std::size_t bound_culled_pairs = 0;
    bool budget_exhausted = false;
    double closest_distance = std::numeric_limits<double>::infinity();
    double min_floor_margin = std::numeric_limits<double>::infinity();
    bool last_scan_was_full = false;
  };
  struct PostStepCollisionCounters {
    std::uint64_t exact_distance_queries = 0;
    std::uint64_t motion_bound_culled_pairs = 0;
  };
  struct CollisionActivity {
    std::size_t sphere_culled_pairs = 0;
    double last_joint_velocity_norm = 0.0;
  };

  Eigen::VectorXd configuration;
  std::vector<PositionStepTaskModeRecord> task_modes;
  TaskLayoutState task_layout_state;
  AdvisorScaleState advisor_scale_state;
  Eigen::VectorXd previous_joint_velocities;
  MeritWindow merit_window;
  StallHandlerState stall_handler;
  ElasticBandState elastic_band;
  std::optional<CollisionConstraintConfig> collision_constraint;
  std::unordered_map<std::string, double> collision_pair_overrides;
  std::unordered_map<std::string, double> pending_collision_pair_overrides;
  std::unordered_map<std::string, double> non_worsening_collision_floors;
  std::vector<double> position_step_collision_command_floors;
  std::vector<int> collision_rows_locked_indices;
  std::optional<CollisionDebugInfo> last_collision_debug;
  std::vector<CollisionDebugInfo> last_collision_debug_list;
  std::vector<std::uint64_t> collision_row_pair_indices;
  std::vector<std::uint64_t> collision_capped_pairs;
  std::vector<std::uint64_t> collision_candidate_pair_indices;
  CollisionPairCacheEntries collision_pair_cache_entries;
  CollisionPairCacheState collision_pair_cache_state;
  std::optional<CollisionConstraintRows> last_collision_rows;
  double last_collision_rows_dt = std::numeric_limits<double>::quiet_NaN();
  Eigen::VectorXd last_collision_rows_configuration;
  // Shared with the solver's cache, never copied.
  std::vector<std::shared_ptr<PostStepCollisionDistanceCertificate>> post_step_collision_certificates;
  PostStepCollisionCounters post_step_collision_counters;
  CollisionActivity collision_activity;
  std::unordered_map<std::uint64_t, int> collision_stuck_counts;
  std::unordered_map<std::uint64_t, double> collision_stuck_last_distance;
};

}  // namespace soravel
