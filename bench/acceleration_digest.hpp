// The digest of an acceleration result the benches write (see result_digest.hpp): its status,
// message and every number it reports.
#pragma once

#include <cstdint>

#include "result_digest.hpp"
#include "soravel/acceleration_records.hpp"

namespace soravel_bench {

// Folds an acceleration result into one 64-bit value by feeding its fields, in a fixed order, to a
// single running Digest. Reordering, adding or dropping a field changes the value even for equal
// results, so digests compare only between builds that share this sequence.
inline std::uint64_t digest(const soravel::AccelerationSolverResult& r) {
  soravel_bench::Digest d;
  const int status = static_cast<int>(r.status);
  d.bytes(&status, sizeof status);
  d.bytes(r.status_message.data(), r.status_message.size());
  d.numbers(r.solution.data(), r.solution.size());
  d.numbers(r.task_scales.data(), r.task_scales.size());
  d.numbers(r.task_errors.data(), r.task_errors.size());
  d.bytes(&r.iterations, sizeof r.iterations);
  d.bytes(&r.final_error, sizeof r.final_error);
  d.bytes(&r.condition_number, sizeof r.condition_number);
  d.vector(r.joint_accelerations);
  d.vector(r.joint_velocities_next);
  d.vector(r.q_solution);
  d.vector(r.predicted_torques);
  d.list(r.saturated_acceleration_indices);
  d.list(r.saturated_velocity_indices);
  d.list(r.saturated_position_indices);
  d.list(r.saturated_effort_indices);
  // Diagnostics enter in stored order, each as its two point coordinates followed by its slacks,
  // so the same entries in another order need not give the same digest.
  for (const soravel::CapturePointAccelerationDiagnostics& c : r.capture_point_diagnostics) {
    d.numbers(c.predicted_point_xy.data(), 2);
    d.vector(c.half_plane_slacks);
  }
  return d.h;
}

}  // namespace soravel_bench
