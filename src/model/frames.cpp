// RobotModel frame lookups and poses.
#include <stdexcept>
#include <string>

#include "model/nearest_names.hpp"
#include "soravel/model.hpp"

namespace soravel {

namespace {
constexpr const char* kNeedsConfigurationUpdate =
    "Kinematics not updated. Call update_configuration() first.";
}  // namespace

bool RobotModel::has_frame(const std::string& name) const { return frame_map.count(name) != 0; }

// Throws for an unknown name instead of returning a sentinel, so a returned index always comes
// from frame_map. The full name list for the hint is built only on that failure path.
RobotModel::FrameIndex RobotModel::get_frame_id(const std::string& name) const {
  const auto it = frame_map.find(name);
  if (it == frame_map.end()) {
    throw std::runtime_error("Frame not found: " + name +
                             detail::nearest_names_hint(get_frame_names(), name, "frame"));
  }
  return it->second;
}

// Names follow the order of model.frames, not the order of frame_map.
std::vector<std::string> RobotModel::get_frame_names() const {
  std::vector<std::string> names;
  names.reserve(model.frames.size());
  for (const rigid_body::Frame& frame : model.frames) names.push_back(frame.name);
  return names;
}

// The kinematics test comes first, so before an update even an unknown name reports the missing
// update. The pose is returned by value and does not follow later configuration changes.
SE3 RobotModel::get_frame_pose(const std::string& name) const {
  if (!kinematics_updated) throw std::runtime_error(kNeedsConfigurationUpdate);
  return data.oMf[get_frame_id(name)];
}

double RobotModel::get_total_mass() const { return rigid_body::total_mass(model); }

}  // namespace soravel
