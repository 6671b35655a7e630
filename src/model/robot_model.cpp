// RobotModel construction, geometry loading, frame map and state updates.
#include <fstream>
#include <stdexcept>
#include <string>

#include "model/argument_checks.hpp"
#include "model/package_directory.hpp"
#include "model/xacro.hpp"
#include "soravel/model.hpp"
#include "soravel/rigid_body/configuration.hpp"
#include "soravel/rigid_body/kinematics.hpp"
#include "soravel/rigid_body/reduced.hpp"
#include "soravel/rigid_body/urdf.hpp"

namespace soravel {

namespace rb = rigid_body;

namespace {

void require_readable(const std::string& path, const char* what) {
  std::ifstream file(path);
  if (!file.is_open()) throw std::runtime_error(std::string(what) + " file not found: " + path);
}

std::random_device::result_type seed_from_device() {
  std::random_device device;
  return device();
}

}  // namespace

RobotModel::RobotModel(const std::string& path, bool floating_base)
    : is_floating_base(floating_base), urdf_path(path), rng_(seed_from_device()) {
  require_readable(urdf_path, "URDF");
  load_full(floating_base, detail::package_directory(urdf_path));
}

RobotModel::RobotModel(const std::string& path, const std::vector<std::string>& actuated_joint_names,
                       bool floating_base)
    : is_floating_base(floating_base), urdf_path(path), rng_(seed_from_device()) {
  require_readable(urdf_path, "URDF");
  const rb::Model full = rb::build_model_from_urdf(urdf_path, floating_base);
  std::vector<bool> actuated(full.njoints, false);
  for (const std::string& name : actuated_joint_names) {
    const rb::JointIndex id = full.find_joint(name);
    if (id >= static_cast<rb::JointIndex>(full.njoints)) {
      throw std::runtime_error("Actuated joint '" + name + "' not found in model.");
    }
    actuated[id] = true;
  }
  // The universe and a floating base's root joint always stay.
  std::vector<rb::JointIndex> locked;
  for (rb::JointIndex j = floating_base ? 2 : 1; j < static_cast<rb::JointIndex>(full.njoints); ++j) {
    if (!actuated[j]) locked.push_back(j);
  }
  model = rb::build_reduced_model(full, locked, rb::neutral(full));
  finish_construction(detail::package_directory(urdf_path));
}

RobotModel::RobotModel(const std::string& path, const char* actuated_joint_name, bool floating_base)
    : RobotModel(path,
                 std::vector<std::string>{actuated_joint_name != nullptr
                                              ? std::string(actuated_joint_name)
                                              : throw std::invalid_argument("Actuated joint name is null")},
                 floating_base) {}

RobotModel::RobotModel(XacroTag, const std::string& path, bool floating_base,
                       const std::string& package_dir)
    : is_floating_base(floating_base), urdf_path(path), rng_(seed_from_device()) {
  require_readable(urdf_path, "URDF");
  load_full(floating_base, package_dir);
}

RobotModel::RobotModel(RobotModel&&) noexcept = default;
RobotModel& RobotModel::operator=(RobotModel&&) noexcept = default;
RobotModel::~RobotModel() = default;

void RobotModel::load_full(bool floating_base, const std::string& package_dir) {
  model = rb::build_model_from_urdf(urdf_path, floating_base);
  finish_construction(package_dir);
}

void RobotModel::finish_construction(const std::string& package_dir) {
  data = rb::Data(model);
  work_data_ = rb::Data(model);
  load_geometry(package_dir);
  current_configuration = rb::neutral(model);
  current_velocity = Eigen::VectorXd::Zero(model.nv);
  build_frame_map();
  update_configuration(current_configuration);
}

void RobotModel::load_geometry(const std::string& package_dir) {
  // Each kind is present or absent as a whole; a kind that fails to load is silently absent.
  const auto load = [&](rb::GeometryType type, std::unique_ptr<rb::GeometryModel>& geom_model,
                        std::unique_ptr<rb::GeometryData>& geom_data) {
    try {
      geom_model = std::make_unique<rb::GeometryModel>();
      *geom_model = rb::build_geometry_from_urdf(model, urdf_path, type, package_dir);
      if (type == rb::GeometryType::COLLISION && geom_model->collision_pairs.empty()) {
        geom_model->add_all_collision_pairs();
      }
      geom_data = std::make_unique<rb::GeometryData>(*geom_model);
    } catch (const std::exception&) {
      geom_model.reset();
      geom_data.reset();
    }
  };
  load(rb::GeometryType::VISUAL, visual_model, visual_data);
  load(rb::GeometryType::COLLISION, collision_model, collision_data);
}

void RobotModel::build_frame_map() {
  frame_map.clear();
  for (std::size_t i = 0; i < model.frames.size(); ++i) {
    frame_map[model.frames[i].name] = static_cast<FrameIndex>(i);  // the later frame wins
  }
}

std::unique_ptr<RobotModel> RobotModel::from_xacro(const std::string& xacro_path, bool floating_base) {
  require_readable(xacro_path, "XACRO");
  const detail::ExpandedXacro expanded(xacro_path);
  // Meshes resolve against the xacro file's own folder, never the shared temporary folder.
  return std::unique_ptr<RobotModel>(
      new RobotModel(XacroTag{}, expanded.path(), floating_base, detail::package_directory(xacro_path)));
}

void RobotModel::update_configuration(const Eigen::VectorXd& q) {
  update_kinematics(q, Eigen::VectorXd());
}

void RobotModel::update_kinematics(const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  if (q.size() != model.nq) {
    throw std::runtime_error(detail::size_mismatch_message("Configuration", model.nq, q.size()));
  }
  if (v.size() != 0 && v.size() != model.nv) {
    throw std::runtime_error(detail::size_mismatch_message("Velocity", model.nv, v.size()));
  }
  current_configuration = q;
  if (v.size() == 0) {
    current_velocity.setZero(model.nv);
    rb::forward_kinematics(model, data, current_configuration);
  } else {
    current_velocity = v;
    rb::forward_kinematics(model, data, current_configuration, current_velocity);
  }
  rb::update_frame_placements(model, data);
  kinematics_updated = true;
  jacobians_computed = false;
  com_computed = false;
  jacobian_time_variation_computed = false;
  com_jacobian_bias_computed = false;
}

}  // namespace soravel
