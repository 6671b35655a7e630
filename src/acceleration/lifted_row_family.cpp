/*
 * Passes the records kept in the solve's lifted family to the frozen next-velocity code for
 * validation, row preparation and acceptance; the first two succeed at once while the family is
 * out of force.
 */
#include "acceleration/lifted_row_family.hpp"

#include "acceleration/solve_road.hpp"

namespace soravel::detail {

bool validate_lifted_rows(AccelerationSolveRoad& road) {
  const LiftedRowFamily& lifted = road.kept.lifted;
  return !lifted.in_force || validate_frozen_next_velocity_records(road, lifted.records);
}

bool prepare_lifted_rows(AccelerationSolveRoad& road) {
  LiftedRowFamily& lifted = road.kept.lifted;
  return !lifted.in_force || prepare_frozen_next_velocity_records(road, lifted.records,
                                                                  lifted.prepared, kLiftedRowsSlot);
}

// Judges the answer on the records themselves, so the stacked rows passed in go unused.
bool lifted_rows_accept(const AccelerationSolveRoad& road,
                        const std::vector<AffineAccelerationConstraint>&,
                        const Eigen::VectorXd& ddq) {
  return accepted_frozen_next_velocity_satisfied(road.kept.lifted.records, road.dq, ddq, road.dt);
}

}  // namespace soravel::detail
