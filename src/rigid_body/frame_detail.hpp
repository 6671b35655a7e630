// Internal: the in-place frame placement shared by the frame queries.
#pragma once

#include <stdexcept>
#include <string>

#include "soravel/rigid_body/model.hpp"

namespace soravel::rigid_body::detail {

// Refreshes and returns data.oMf[frame] from the current oMi, in place (this sits in every frame
// query); std::out_of_range, naming `function`, for a bad index.
inline const SE3& refresh_frame_placement(const Model& model, Data& data, FrameIndex frame,
                                          const char* function) {
  if (frame >= static_cast<FrameIndex>(model.nframes) || frame >= data.oMf.size()) {
    throw std::out_of_range(std::string(function) + ": frame index " + std::to_string(frame) +
                            " out of range");
  }
  SE3& oMf = data.oMf[frame];
  if (frame == 0) {
    oMf.setIdentity();
    return oMf;
  }
  const Frame& f = model.frames[frame];
  const SE3& oMi = data.oMi[f.parent_joint];
  oMf.rotation().noalias() = oMi.rotation() * f.placement.rotation();
  oMf.translation().noalias() = oMi.rotation() * f.placement.translation();
  oMf.translation() += oMi.translation();
  return oMf;
}

}  // namespace soravel::rigid_body::detail
