/*
 * Turns a set of scalar coordinates, each with its own limits and a row linear in ddq, into one
 * bounded affine acceleration constraint. shape_rows checks the input and shapes each row into an
 * acceleration interval; matrix, bias and source rows are added once that succeeded. The three
 * public overloads share this path and differ in storage: one copies the input, one moves from it,
 * one refills a box the caller keeps.
 */
#include "detail/constraints/linearized_state_box.hpp"

#include <algorithm>
#include <cmath>

#include "soravel/types.hpp"

namespace soravel::detail {

namespace {

// Only the failure's fields of a box shape_rows refused.
PreparedLinearizedStateBox failure(PreparedLinearizedStateBox&& refused) {
  // Starting from a fresh record keeps bounds and shaped rows filled before the refusal from
  // reaching the caller.
  PreparedLinearizedStateBox out;
  out.status = refused.status;
  out.message = std::move(refused.message);
  out.failed_row = refused.failed_row;
  out.failed_row_message = std::move(refused.failed_row_message);
  return out;
}

// Scales with the larger magnitude, with a floor for values near zero: a bound of 3 and a bias of
// -5 give 6e-12, two zeros give 1e-12.
double zero_row_tolerance(double bound, double bias) {
  return (std::max(std::abs(bound), std::abs(bias)) + 1.0) * 1e-12;
}

// The shaped rows into out's bounds and shaped rows; false with out's status and message set.
bool shape_rows(const LinearizedStateBoxInput& input, double dt, std::int64_t nv,
                PreparedLinearizedStateBox& out) {
  const auto fail = [&](SolverStatus status, std::string message) {
    out.status = static_cast<int>(status);
    out.message = std::move(message);
    return false;
  };
  // out may be a box kept from an earlier call, so an old failure is cleared before any check can
  // return.
  out.status = 0;
  out.message.clear();
  out.failed_row = -1;
  out.failed_row_message.clear();
  if (input.source_id.empty()) {
    return fail(SolverStatus::INVALID_INPUT, "linearized state-box source_id must not be empty");
  }
  const Eigen::Index m = input.matrix.rows();
  if (m <= 0 || input.matrix.cols() != nv || input.bias.size() != m ||
      static_cast<Eigen::Index>(input.rows.size()) != m) {
    return fail(SolverStatus::SHAPE_MISMATCH, "linearized state-box dimensions are inconsistent");
  }
  if (!input.matrix.allFinite() || !input.bias.allFinite()) {
    return fail(SolverStatus::NON_FINITE_INPUT,
                "linearized state-box matrix and bias must be finite");
  }

  AffineAccelerationConstraint& constraint = out.constraint;
  constraint.lower_bounds.resize(m);
  constraint.upper_bounds.resize(m);
  constraint.lower_bound_active.assign(static_cast<std::size_t>(m), false);
  constraint.upper_bound_active.assign(static_cast<std::size_t>(m), false);
  // clear keeps the capacity, so a reused box with enough room shapes its rows without growing
  // this vector again.
  out.shaped_rows.clear();
  out.shaped_rows.reserve(static_cast<std::size_t>(m));

  for (Eigen::Index i = 0; i < m; ++i) {
    ShapedStateBoxRow shaped = shape_state_box_row(input.rows[static_cast<std::size_t>(i)], dt);
    if (shaped.status != static_cast<int>(SolverStatus::SUCCESS)) {
      out.status = shaped.status;
      // Set just for a row that shape_state_box_row refused. The zero-row refusal below leaves -1,
      // which tells the caller to use the whole message.
      out.failed_row = i;
      out.failed_row_message = std::move(shaped.message);
      out.message = "linearized state-box '" + input.source_id + "' row " + std::to_string(i) +
                    ": " + out.failed_row_message;
      return false;
    }
    constraint.lower_bounds[i] = shaped.lower_acceleration;
    constraint.upper_bounds[i] = shaped.upper_acceleration;
    constraint.lower_bound_active[static_cast<std::size_t>(i)] = shaped.has_lower;
    constraint.upper_bound_active[static_cast<std::size_t>(i)] = shaped.has_upper;

    // Exactly zero: the coordinate accelerates at its bias whatever ddq is.
    if (input.matrix.row(i).norm() == 0.0) {
      // With an upper limit of 2 the tolerance is about 3e-12, so a bias of 2.1 is refused while
      // one 1e-12 above the limit passes. A side without a limit is skipped.
      const double b = input.bias[i];
      const bool below = shaped.has_lower &&
                         b < shaped.lower_acceleration -
                                 zero_row_tolerance(shaped.lower_acceleration, b);
      const bool above = shaped.has_upper &&
                         b > shaped.upper_acceleration +
                                 zero_row_tolerance(shaped.upper_acceleration, b);
      if (below || above) {
        return fail(SolverStatus::INFEASIBLE, "linearized state-box '" + input.source_id +
                                                  "' has an infeasible zero acceleration row");
      }
    }
    out.shaped_rows.push_back(std::move(shaped));
  }
  return true;
}

// With consumable set (the caller's input itself), the success moves its storage out.
PreparedLinearizedStateBox prepare(const LinearizedStateBoxInput& input,
                                   LinearizedStateBoxInput* consumable, double dt,
                                   std::int64_t nv) {
  PreparedLinearizedStateBox out;
  if (!shape_rows(input, dt, nv, out)) {
    return failure(std::move(out));
  }
  AffineAccelerationConstraint& constraint = out.constraint;
  if (consumable != nullptr) {
    // input and *consumable are the same object, so its storage may be moved out only after
    // shape_rows has read it. A refused input therefore keeps its contents.
    constraint.source_id = std::move(consumable->source_id);
    constraint.coefficient_matrix = std::move(consumable->matrix);
    constraint.affine_bias = std::move(consumable->bias);
    out.input_rows = std::move(consumable->rows);
  } else {
    constraint.source_id = input.source_id;
    constraint.coefficient_matrix = input.matrix;
    constraint.affine_bias = input.bias;
    out.input_rows = input.rows;
  }
  return out;
}

}  // namespace

PreparedLinearizedStateBox prepare_linearized_state_box(const LinearizedStateBoxInput& input,
                                                        double dt, std::int64_t nv) {
  return prepare(input, nullptr, dt, nv);
}

PreparedLinearizedStateBox prepare_linearized_state_box(LinearizedStateBoxInput&& input, double dt,
                                                        std::int64_t nv) {
  // The named parameter binds as a const reference for reading, and its address gives prepare the
  // right to move from it.
  return prepare(input, &input, dt, nv);
}

void prepare_linearized_state_box(const LinearizedStateBoxInput& input, double dt,
                                  std::int64_t nv, PreparedLinearizedStateBox& out) {
  // Returning here leaves the matrix, bias and input rows of the previous use in out, so the
  // status must be read before anything else.
  if (!shape_rows(input, dt, nv, out)) return;
  AffineAccelerationConstraint& constraint = out.constraint;
  constraint.source_id = input.source_id;
  constraint.coefficient_matrix = input.matrix;
  constraint.affine_bias = input.bias;
  out.input_rows = input.rows;
}

}  // namespace soravel::detail
