// Start point of a velocity level whose rows exclude zero rate.
#pragma once

#include <Eigen/Core>

#include "soravel/solver_records.hpp"

namespace soravel::detail {

// How far a start point inside the rows carries the level.
enum class LevelStartKind {
  NONE,     // the rows admit no point, or gave no verdict: the level runs as before
  REACHED,  // the point meets the level's full step
  PARTIAL,  // the point meets scale times the full step, for some scale in [0, 1]
  NO_SCALE, // no scale in [0, 1] fits the rows; the point meets the rows only
  ROWS,     // the point meets the rows only; how far the level gets is left to its iteration
};

struct LevelStart {
  LevelStartKind kind = LevelStartKind::NONE;
  Eigen::VectorXd point;
  double scale = 0.0;
  // The rows as they stand were searched, certified infeasible (the Phase I verdict 1 on them,
  // fewer binding rows accepted) and that certificate shows every x to leave them as a solver
  // checks them at the options' tolerance.
  bool rows_excluded = false;
};

// The point of the segment from a to b (b inside lo <= C x <= hi) nearest a that meets every
// row; b itself when roundoff leaves that point outside.
Eigen::VectorXd nearest_on_segment(const Eigen::MatrixXd& C, const Eigen::VectorXd& lo,
                                   const Eigen::VectorXd& hi, double tol, const Eigen::VectorXd& a,
                                   const Eigen::VectorXd& b);

// A point inside lo <= C x <= hi for a level whose rows reach the directions Vr (orthonormal
// columns) and whose unconstrained step from rest is full_step, so that Vr^T x = s Vr^T full_step
// means the level achieves s times its goal. Tried in turn: the full step (s = 1), some s in
// [0, 1] (scaled levels only), the rows alone. Of the points that keep the same scale, the one
// nearest the scaled step is taken (nearest rest for the rows alone). Written into start, whose
// point keeps its storage.
void find_level_start(const Eigen::MatrixXd& C, const Eigen::VectorXd& lo,
                      const Eigen::VectorXd& hi, const Eigen::MatrixXd& Vr,
                      const Eigen::VectorXd& full_step, bool scaled,
                      const PrioritizedSolveOptions& options, LevelStart& start);

// Whether no x within the search's acceptance (100 times the solver tolerance, normalised)
// of every row of lo <= C x <= hi can also meet Vr^T x = reach (Vr orthonormal columns):
// true only when a lower bound on that violation clears it by far, and only where the level's
// rows leave at most one free direction. A Phase I search on the stacked rows then finds no
// point.
bool level_goal_excluded(const Eigen::MatrixXd& C, const Eigen::VectorXd& lo,
                         const Eigen::VectorXd& hi, const Eigen::MatrixXd& Vr,
                         const Eigen::VectorXd& reach, const PrioritizedSolveOptions& options);

// Every buffer a level start on these rows can use, whatever the level's rank, and those of the
// searches it runs.
void reserve_level_start(const Eigen::MatrixXd& C, const Eigen::VectorXd& lo,
                         const Eigen::VectorXd& hi);

}  // namespace soravel::detail
