// RobotModel: a robot loaded from URDF or xacro, with its current state, limits, frame map and
// optional visual and collision geometry, answering kinematic, dynamic and collision queries.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "soravel/rigid_body/geometry.hpp"
#include "soravel/rigid_body/model.hpp"
#include "soravel/rigid_body/spatial.hpp"

namespace soravel {

using SE3 = rigid_body::SE3;
using ReferenceFrame = rigid_body::ReferenceFrame;

// One model serves one caller at a time: even the const queries write the work data and the
// cache flags.
class RobotModel {
 public:
  using FrameIndex = std::uint64_t;

  static constexpr double DEFAULT_ACCELERATION_LIMIT = 100.0;

  // Full model. With floating_base the tree hangs on a free-flyer joint "root_joint".
  RobotModel(const std::string& urdf_path, bool floating_base = false);
  // Every joint not named in actuated_joint_names is locked at its neutral value.
  RobotModel(const std::string& urdf_path, const std::vector<std::string>& actuated_joint_names,
             bool floating_base = false);
  // One actuated joint. Without this overload a name (or {name}) would convert to the bool of
  // the full-model constructor.
  RobotModel(const std::string& urdf_path, const char* actuated_joint_name,
             bool floating_base = false);
  // Expands the file with the `xacro` command found on the search path, then loads the result.
  static std::unique_ptr<RobotModel> from_xacro(const std::string& xacro_path,
                                                bool floating_base = false);

  RobotModel(const RobotModel&) = delete;
  RobotModel& operator=(const RobotModel&) = delete;
  RobotModel(RobotModel&&) noexcept;
  RobotModel& operator=(RobotModel&&) noexcept;
  ~RobotModel();

  void build_frame_map();

  // --- inline accessors (is_floating_base and urdf_path are read as the members themselves) ---
  const Eigen::VectorXd& get_current_configuration() const { return current_configuration; }
  const Eigen::VectorXd& get_current_velocity() const { return current_velocity; }
  int nq() const { return model.nq; }
  int nv() const { return model.nv; }
  // A file without collision elements builds an empty collision model: that is no geometry.
  bool has_collision_geometry() const {
    return collision_model && collision_data && collision_model->ngeoms() > 0;
  }

  // --- state (the two updates clear every derived cache) ---
  void update_configuration(const Eigen::VectorXd& q);
  // An empty v means zero velocity.
  void update_kinematics(const Eigen::VectorXd& q, const Eigen::VectorXd& v = Eigen::VectorXd());

  // --- frames and centre of mass at the current state ---
  bool has_frame(const std::string& name) const;
  FrameIndex get_frame_id(const std::string& name) const;
  std::vector<std::string> get_frame_names() const;
  SE3 get_frame_pose(const std::string& name) const;
  Eigen::MatrixXd get_frame_jacobian(const std::string& name,
                                     ReferenceFrame reference_frame = ReferenceFrame::LOCAL_WORLD_ALIGNED) const;
  // The same Jacobian written into J (resized to 6 x nv), so that a caller that keeps J between
  // cycles allocates nothing.
  void frame_jacobian_into(const std::string& name, ReferenceFrame reference_frame,
                           Eigen::MatrixXd& J) const;
  // dJ v of the frame: its acceleration produced by the current velocity alone.
  Eigen::VectorXd get_frame_jacobian_bias(
      const std::string& name, ReferenceFrame reference_frame = ReferenceFrame::LOCAL_WORLD_ALIGNED) const;
  // The same bias written into bias (resized to 6).
  void frame_jacobian_bias_into(const std::string& name, ReferenceFrame reference_frame,
                                Eigen::VectorXd& bias) const;
  // World velocity Jacobian (3 x nv) of a point fixed in the frame, given in frame coordinates.
  Eigen::MatrixXd get_point_jacobian(const std::string& name, const Eigen::Vector3d& point) const;
  // The centre of mass queries (position, velocity, Jacobian, bias) and the centroidal momentum
  // count the bodies that joints carry. On a fixed base the root link is welded to the world and
  // is left out of them; get_total_mass() counts every body, the root link included, so there it
  // exceeds the mass behind get_com_position() by the root link's mass. On a floating base both
  // count every body.
  Eigen::Vector3d get_com_position() const;
  Eigen::Vector3d get_com_velocity() const;
  Eigen::MatrixXd get_com_jacobian() const;
  Eigen::Vector3d get_com_jacobian_bias() const;
  double get_total_mass() const;

  // --- centroidal momentum (explicit state, or the current state with get_) ---
  Eigen::VectorXd compute_centroidal_momentum(const Eigen::VectorXd& q, const Eigen::VectorXd& v) const;
  // An empty v stands for zero velocity.
  Eigen::MatrixXd compute_centroidal_momentum_matrix(const Eigen::VectorXd& q,
                                                     const Eigen::VectorXd& v = Eigen::VectorXd()) const;
  Eigen::MatrixXd compute_centroidal_momentum_matrix_time_variation(const Eigen::VectorXd& q,
                                                                    const Eigen::VectorXd& v) const;
  Eigen::VectorXd compute_centroidal_momentum_matrix_bias(const Eigen::VectorXd& q,
                                                          const Eigen::VectorXd& v) const;
  Eigen::VectorXd get_centroidal_momentum() const;
  Eigen::MatrixXd get_centroidal_momentum_matrix() const;
  Eigen::MatrixXd get_centroidal_momentum_matrix_time_variation() const;
  Eigen::VectorXd get_centroidal_momentum_matrix_bias() const;

  // --- dynamics at an explicit state ---
  Eigen::VectorXd rnea(const Eigen::VectorXd& q, const Eigen::VectorXd& v, const Eigen::VectorXd& a) const;
  Eigen::MatrixXd compute_mass_matrix(const Eigen::VectorXd& q) const;
  // C(q, v) v.
  Eigen::VectorXd compute_coriolis(const Eigen::VectorXd& q, const Eigen::VectorXd& v) const;
  Eigen::VectorXd compute_generalized_gravity(const Eigen::VectorXd& q) const;
  void set_gravity(const Eigen::Vector3d& gravity);
  Eigen::Vector3d get_gravity() const;

  // --- joints ---
  bool has_joint(const std::string& name) const;
  int get_joint_id(const std::string& name) const;
  int get_joint_config_index(const std::string& name) const;
  int get_joint_config_size(const std::string& name) const;
  int get_joint_velocity_index(const std::string& name) const;
  int get_joint_velocity_size(const std::string& name) const;
  // Joints 1 .. njoints - 1; the universe is left out.
  std::vector<std::string> get_joint_names() const;

  // --- limits ---
  std::pair<Eigen::VectorXd, Eigen::VectorXd> get_joint_limits() const;
  // The limits themselves, without the copies of the getters (for the per-cycle solves).
  const Eigen::VectorXd& lower_joint_limits() const { return model.lower_position_limit; }
  const Eigen::VectorXd& upper_joint_limits() const { return model.upper_position_limit; }
  const Eigen::VectorXd& velocity_limits() const { return model.velocity_limit; }
  // Also clamps current_configuration into the new limits (no kinematics update).
  void set_joint_limits(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper);
  Eigen::VectorXd get_velocity_limits() const;
  Eigen::VectorXd get_effort_limits() const;
  void set_acceleration_limits(const Eigen::VectorXd& limits);
  Eigen::VectorXd get_acceleration_limits() const;
  // The custom limits themselves, without a copy; only while has_custom_acceleration_limits().
  const Eigen::VectorXd& custom_acceleration_limits_view() const {
    return *custom_acceleration_limits;
  }
  bool has_custom_acceleration_limits() const;

  // --- configuration space (pure; the current state is not touched) ---
  Eigen::VectorXd integrate(const Eigen::VectorXd& q, const Eigen::VectorXd& v, double dt) const;
  Eigen::VectorXd difference(const Eigen::VectorXd& q0, const Eigen::VectorXd& q1) const;
  Eigen::VectorXd normalize(const Eigen::VectorXd& q) const;
  Eigen::VectorXd neutral_configuration() const;
  Eigen::VectorXd random_configuration() const;

  // --- collision (current state; no geometry: empty answers, never an error) ---
  bool check_collision(double min_distance = 0.0) const;
  double compute_min_collision_distance() const;
  std::vector<double> compute_collision_distances() const;
  std::vector<std::pair<std::string, std::string>> get_collision_pair_names() const;
  std::vector<std::string> get_collision_geometry_names() const;
  // Removes every collision pair whose two geometry object names form a listed pair (either
  // order). Bumps collision_geometry_revision when the pair list changes.
  void apply_collision_exclusions(const std::vector<std::pair<std::string, std::string>>& collision_pairs);

  // --- data ---
  std::vector<std::string> controlled_joint_names;
  std::unordered_map<std::string, int> controlled_joint_indices;
  rigid_body::Model model;
  mutable rigid_body::Data data;
  Eigen::VectorXd current_configuration;
  Eigen::VectorXd current_velocity;
  std::unordered_map<std::string, FrameIndex> frame_map;
  bool is_floating_base = false;
  std::string urdf_path;
  std::optional<Eigen::VectorXd> custom_acceleration_limits;
  mutable bool kinematics_updated = false;
  mutable bool jacobians_computed = false;
  mutable bool com_computed = false;
  mutable bool jacobian_time_variation_computed = false;
  mutable bool com_jacobian_bias_computed = false;
  std::unique_ptr<rigid_body::GeometryModel> visual_model;
  std::unique_ptr<rigid_body::GeometryModel> collision_model;
  std::uint64_t collision_geometry_revision = 1;
  bool collision_geometry_dirty = false;
  std::unique_ptr<rigid_body::GeometryData> visual_data;
  std::unique_ptr<rigid_body::GeometryData> collision_data;

 private:
  struct XacroTag {};
  // Loads urdf_path, resolving meshes against package_dir (the xacro file's own folder).
  RobotModel(XacroTag, const std::string& urdf_path, bool floating_base,
             const std::string& package_dir);

  void load_full(bool floating_base, const std::string& package_dir);
  void finish_construction(const std::string& package_dir);
  void load_geometry(const std::string& package_dir);
  void prepare_collision_query() const;

  // Explicit-state operations run here, so the caches of the current state in `data` keep
  // answering for the current state.
  mutable rigid_body::Data work_data_;
  mutable std::mt19937_64 rng_;
};

}  // namespace soravel
