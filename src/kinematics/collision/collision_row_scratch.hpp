// Kept storage of the collision row build, so that a build in a steady loop neither looks frames
// up by name nor allocates a matrix per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "soravel/model.hpp"

namespace soravel::detail {

// A pair this close above its floor keeps its row (and bounds the hysteresis cutoff above the
// nearest pairs' distance).
constexpr double kRowKeepBand = 0.002;
// A pair that cut a step keeps a row while it stays this close above its floor.
constexpr double kRowCutKeepBand = 0.01;

struct CollisionRowScratch {
  // The frame a model frame's name resolves to.
  RobotModel::FrameIndex resolved_frame(const RobotModel& robot, RobotModel::FrameIndex frame);
  // The Jacobian of frame id at the model's state, worked out on its first use since
  // jacobian_count was last set to 0.
  const Eigen::MatrixXd& frame_jacobian(const RobotModel& robot, RobotModel::FrameIndex id);

  // Per model frame: the frame its name resolves to (the model's frame map lets a later frame of
  // the same name win), looked up on first use.
  std::vector<RobotModel::FrameIndex> resolved_frames;
  std::vector<unsigned char> resolved;
  // The Jacobians (LOCAL_WORLD_ALIGNED) of the frames this build used, each worked out once: the
  // first jacobian_count entries of jacobians are those of jacobian_frames.
  std::vector<RobotModel::FrameIndex> jacobian_frames;
  std::vector<Eigen::MatrixXd> jacobians;
  std::size_t jacobian_count = 0;
  // The two witness points' Jacobians of the row being built.
  Eigen::MatrixXd point_a, point_b;
  // Each pair's broadphase box bound at the model's current placements, worked out once a scan:
  // an entry holds while its stamp is the scan's. A caller that has worked some out at the state
  // the next scan sees stamps them with next_scan_stamp().
  std::vector<double> box_bounds;
  // Each object's broadphase sphere centre at the model's current placements, worked out at
  // the start of each scan.
  std::vector<Eigen::Vector3d> sphere_centers;
  std::vector<std::uint64_t> box_bound_stamps;
  std::uint64_t stamp = 0;
  bool stamp_taken = false;
  // Pairs the last scan did not measure because a proven lower bound (bounded_distances) kept
  // them beyond every distance the rows read; the next scan takes them up again.
  std::vector<std::uint64_t> bounded_pairs;
  std::vector<double> bounded_distances;
  // The scan's deferred pairs (lower bound, index, checks pending) and the nearest measured
  // distances (a heap).
  std::vector<std::tuple<double, std::uint64_t, bool>> deferred;
  std::vector<double> nearest;
  // Per pair, the last distance a scan measured or bounded from below (NaN: none) and where its
  // second geometry's joint then lay in its first one's: that less how far either geometry has
  // since moved relative to the other bounds the distance from below. For the geometry
  // revision below.
  std::vector<double> measured_distance;
  std::vector<Eigen::Matrix3d> measured_rotation;
  std::vector<Eigen::Vector3d> measured_translation;
  std::uint64_t measured_revision = 0;
  std::uint64_t next_scan_stamp(std::size_t pairs) {
    if (box_bounds.size() != pairs) {
      box_bounds.assign(pairs, 0.0);
      box_bound_stamps.assign(pairs, 0);
    }
    if (!stamp_taken) ++stamp;
    stamp_taken = true;
    return stamp;
  }
  // The stamp of a scan starting now.
  std::uint64_t scan_stamp(std::size_t pairs) {
    const std::uint64_t s = next_scan_stamp(pairs);
    stamp_taken = false;
    return s;
  }
};

}  // namespace soravel::detail
