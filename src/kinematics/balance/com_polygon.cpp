// CoM support polygon of the velocity solve: one row per polygon edge on the speed of the centre
// of mass toward that edge.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "detail/constraints/support_polygon.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {
// An edge the centre of mass lies beyond by more than this demands motion back inward.
constexpr double kComOutsideSlack = 1e-4;
}  // namespace

void KinematicsSolver::configure_com_constraint(const Eigen::MatrixXd& support_polygon,
                                                double margin, const std::string& frame_name,
                                                double com_vel_max, double com_acc_max,
                                                bool use_acceleration_limits,
                                                double proximity_fraction) {
  const RobotModel& robot = *robot_;
  if (frame_name != "world" && !robot.has_frame(frame_name))
    throw std::runtime_error("configure_com_constraint: frame '" + frame_name +
                             "' not found in robot model.");
  if (!detail::is_structurally_fixed_support_frame(robot, frame_name))
    throw std::invalid_argument(
        "configure_com_constraint: support frame must be world or structurally root-fixed; "
        "moving frames are unsupported.");
  ComSupportPolygonConstraintDefinition definition;
  definition.support_polygon = support_polygon;
  definition.margin = margin;
  definition.proximity_fraction = proximity_fraction;
  detail::SupportPolygonGeometryResult prepared =
      detail::prepare_support_polygon_geometry(definition, "CoM support-polygon", "ik");
  if (prepared.status != 0)
    throw std::invalid_argument("configure_com_constraint: " + prepared.message);
  // A NaN or negative limit would become a NaN or crossed bound, which the solve's sanitation
  // turns into an open edge or a forced speed.
  if (!(std::isfinite(com_vel_max) && com_vel_max >= 0.0 && std::isfinite(com_acc_max) &&
        com_acc_max >= 0.0))
    throw std::invalid_argument(
        "configure_com_constraint: com_vel_max and com_acc_max must be finite and non-negative");

  ComConstraintConfig config;
  config.enabled = true;
  config.support_polygon = support_polygon;
  config.margin = margin;
  config.frame_name = frame_name;
  config.com_vel_max = com_vel_max;
  config.com_acc_max = com_acc_max;
  config.use_acceleration_limits = use_acceleration_limits;
  config.proximity_threshold = prepared.geometry.proximity_threshold;
  config.normals = std::move(prepared.geometry.normals);
  config.offsets = std::move(prepared.geometry.offsets);
  com_constraint = std::move(config);
}

void KinematicsSolver::clear_com_constraint() { com_constraint.reset(); }

double KinematicsSolver::get_com_proximity_threshold() const {
  return com_constraint && com_constraint->enabled ? com_constraint->proximity_threshold : 0.0;
}

std::optional<VelocityConstraintRows> KinematicsSolver::compute_com_constraint() {
  return compute_com_constraint(dt_);
}

std::optional<VelocityConstraintRows> KinematicsSolver::compute_com_constraint(double step) {
  if (!(com_constraint && com_constraint->enabled)) return std::nullopt;
  const ComConstraintConfig& config = *com_constraint;
  const RobotModel& robot = *robot_;
  const Eigen::Vector3d c = robot.get_com_position();
  const Eigen::MatrixXd J = robot.get_com_jacobian();

  Eigen::MatrixXd N = config.normals;
  Eigen::VectorXd b = config.offsets;
  if (config.frame_name != "world") {
    // The half-planes into world x-y; exact for a support frame whose z axis is vertical.
    const SE3 support = robot.get_frame_pose(config.frame_name);
    N = N * support.rotation().topLeftCorner<2, 2>().transpose();
    b += N * support.translation().head<2>();
  }
  const Eigen::Index n = N.rows();
  VelocityConstraintRows rows;
  rows.C = N * J.topRows(2);
  rows.lower = Eigen::VectorXd::Constant(n, -config.com_vel_max);
  rows.upper.resize(n);
  rows.row_tags.assign(static_cast<std::size_t>(n), 0);

  // Rows bound a motion held over the solve's step: the position solves integrate over their
  // own step, which may be longer than the control period.
  const double u = std::isfinite(step) ? std::max(1e-6, step) : std::max(1e-6, dt_);
  const double v = config.com_vel_max;
  const double a = config.com_acc_max;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double s = b[i] - N.row(i).dot(c.head<2>());
    double bound;
    if (s < -kComOutsideSlack) {
      rows.row_tags[static_cast<std::size_t>(i)] = 1;
      bound = -std::min(std::max(0.01, 0.2 * (-s - kComOutsideSlack) / u), v);
    } else {
      const double slack = std::max(s, 0.0);
      bound = config.use_acceleration_limits ? std::min(std::sqrt(2.0 * a * slack), v) : v;
      // The one-step reach applies to every edge: it binds only where a step at the other
      // limits would cross the edge, however far the proximity threshold puts that edge.
      bound = std::min(bound, slack / u);
    }
    rows.upper[i] = bound;
  }
  return rows;
}

}  // namespace soravel
