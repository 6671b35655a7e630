// A set of scalar coordinates, each linear in the joint accelerations, shaped row by row into one
// bounded acceleration constraint for a step of length dt.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

#include "detail/constraints/state_box_rows.hpp"
#include "soravel/acceleration_records.hpp"

namespace soravel::detail {

struct LinearizedStateBoxInput {
  std::string source_id;
  Eigen::MatrixXd matrix;  // m x nv: the coordinates' Jacobian rows
  Eigen::VectorXd bias;    // m: their drifts (acceleration at zero joint acceleration)
  std::vector<StateBoxRowInput> rows;  // m: value, rate, bounds and braking of each coordinate
};

struct PreparedLinearizedStateBox {
  int status = 0;
  std::string message;
  // When one row failed: its index and its own message (the part of `message` after "row N: "),
  // so a caller can name the row its own way without reading the text.
  Eigen::Index failed_row = -1;
  std::string failed_row_message;
  AffineAccelerationConstraint constraint;  // bounds from the shaped intervals
  std::vector<StateBoxRowInput> input_rows;
  std::vector<ShapedStateBoxRow> shaped_rows;
};

// Never throws for bad input. On failure only status and message are set. A row whose matrix
// row is exactly zero is refused when its bias lies outside the shaped interval, since no joint
// acceleration can move it.
PreparedLinearizedStateBox prepare_linearized_state_box(const LinearizedStateBoxInput& input,
                                                        double dt, std::int64_t nv);
// The same, taking over the input's storage instead of copying it.
PreparedLinearizedStateBox prepare_linearized_state_box(LinearizedStateBoxInput&& input, double dt,
                                                        std::int64_t nv);
// The same into a box kept by the caller, whose storage it reuses; on failure status and message
// are set and the rest is unspecified.
void prepare_linearized_state_box(const LinearizedStateBoxInput& input, double dt,
                                  std::int64_t nv, PreparedLinearizedStateBox& out);

}  // namespace soravel::detail
