// Hard bounds on the centroidal momentum the commanded joint velocity produces, and the final
// test of a velocity solve's or position step's answer against every velocity-level centroidal
// constraint.
#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "kinematics/balance/balance_rows.hpp"
#include "soravel/kinematics_solver.hpp"

namespace soravel {

namespace {

// Keeps bounds on centroidal momentum, turns them into velocity constraint rows and tests a
// finished solve against the momentum, capture-point and velocity-ZMP constraints. The
// configuration is checked once when set, and an absent or disabled one contributes no row and no
// test. Row building and the final momentum test both read the momentum matrix from the shared
// balance scratch, which holds one state at a time. The rows are pulled slightly inside the
// bounds, while the final test allows a small tolerance outside them.
template <typename Config>
bool engaged(const std::optional<Config>& config) {
  return config && config->enabled;
}

}  // namespace

void KinematicsSolver::configure_centroidal_momentum_bounds(const Eigen::VectorXd& lower,
                                                            const Eigen::VectorXd& upper,
                                                            const Eigen::VectorXd& axis_mask) {
  const Eigen::VectorXd mask = axis_mask.size() == 0 ? Eigen::VectorXd::Ones(6) : axis_mask;
  if (mask.size() != 6 || !mask.allFinite())
    throw std::invalid_argument("centroidal momentum axis_mask must be empty or finite 6D");
  // A nonzero entry selects its axis; the value itself is not a weight. The bounds are packed in
  // axis order: the mask (0, 0, 1, 0, 0, 1) needs two entries, the first for axis 2 and the second
  // for axis 5.
  const Eigen::Index selected = (mask.array() != 0.0).count();
  if (selected == 0)
    throw std::invalid_argument("centroidal momentum bounds must select at least one axis");
  if (lower.size() != selected || upper.size() != selected)
    throw std::invalid_argument("centroidal momentum bounds size must match selected axis count");
  if (!lower.allFinite() || !upper.allFinite())
    throw std::invalid_argument("centroidal momentum bounds must be finite");
  if ((lower.array() > upper.array()).any())
    throw std::invalid_argument("centroidal momentum lower bound exceeds upper bound");
  // Built after the last check, so a rejected call leaves the previous bounds in force.
  CentroidalMomentumBoundsConfig config;
  config.enabled = true;
  config.lower = lower;
  config.upper = upper;
  config.axis_mask = mask;
  centroidal_momentum_bounds = std::move(config);
}

void KinematicsSolver::clear_centroidal_momentum_bounds() { centroidal_momentum_bounds.reset(); }

// An empty vector means that no bounds are active, as in the two getters below.
Eigen::VectorXd KinematicsSolver::get_centroidal_momentum_bounds_lower() const {
  return engaged(centroidal_momentum_bounds) ? centroidal_momentum_bounds->lower
                                             : Eigen::VectorXd();
}

Eigen::VectorXd KinematicsSolver::get_centroidal_momentum_bounds_upper() const {
  return engaged(centroidal_momentum_bounds) ? centroidal_momentum_bounds->upper
                                             : Eigen::VectorXd();
}

Eigen::VectorXd KinematicsSolver::get_centroidal_momentum_bounds_axis_mask() const {
  return engaged(centroidal_momentum_bounds) ? centroidal_momentum_bounds->axis_mask
                                             : Eigen::VectorXd();
}

std::optional<VelocityConstraintRows>
KinematicsSolver::compute_centroidal_momentum_bounds_constraint() {
  if (!engaged(centroidal_momentum_bounds)) return std::nullopt;
  const CentroidalMomentumBoundsConfig& config = *centroidal_momentum_bounds;
  detail::BalanceScratch& scratch = balance_scratch();
  // No velocity is passed because the rows need only the momentum matrix. A refers into the
  // scratch, so its rows are copied out before another state can be evaluated.
  scratch.evaluate(robot_->model, robot_->get_current_configuration(), nullptr);
  const Eigen::MatrixXd& A = scratch.Ag();
  const Eigen::Index k = config.lower.size();
  VelocityConstraintRows rows;
  rows.C.resize(k, A.cols());
  rows.lower = config.lower;
  rows.upper = config.upper;
  rows.row_tags.assign(static_cast<std::size_t>(k), 0);
  Eigen::Index j = 0;
  // j counts the selected axes and matches the packed order of lower and upper.
  for (Eigen::Index i = 0; i < 6 && j < k; ++i)
    if (config.axis_mask[i] != 0.0) rows.C.row(j++) = A.row(i);
  // The backend meets a row within its tolerance times the row's norm (about the robot's mass
  // here), the final validation within an absolute tolerance: the rows keep that much inside.
  for (j = 0; j < k; ++j) {
    // With a tolerance of 1e-6 and a row norm of 50 the inset is 5e-5, so bounds of -1 and 1
    // become -0.99995 and 0.99995. The cap at half the width keeps lower from passing upper: a
    // narrow interval shrinks to its midpoint at most.
    const double inset = std::min(constraint_tolerance * rows.C.row(j).norm(),
                                  0.5 * (rows.upper[j] - rows.lower[j]));
    // Equal bounds give a zero inset and stay an equality row; the negated test also skips a NaN.
    if (!(inset > 0.0)) continue;
    rows.lower[j] += inset;
    rows.upper[j] -= inset;
  }
  return rows;
}

bool KinematicsSolver::has_active_velocity_centroidal_hard_constraints() const {
  return engaged(centroidal_momentum_bounds) || engaged(capture_point_constraint) ||
         engaged(velocity_zmp_constraint);
}

bool KinematicsSolver::validate_centroidal_velocity_candidate(const Eigen::VectorXd& q,
                                                              const Eigen::VectorXd* current_dq,
                                                              const Eigen::VectorXd& dq,
                                                              std::string* message) {
  return validate_centroidal_velocity_candidate(q, current_dq, dq, message, dt_);
}

// Stops at the first violated constraint, returning false with its text in message, which may be
// null.
bool KinematicsSolver::validate_centroidal_velocity_candidate(const Eigen::VectorXd& q,
                                                              const Eigen::VectorXd* current_dq,
                                                              const Eigen::VectorXd& dq,
                                                              std::string* message, double step) {
  const auto fail = [message](const char* text) {
    if (message != nullptr) *message = text;
    return false;
  };
  if (dq.size() != robot_->nv() || !dq.allFinite())
    return fail("final centroidal validation found non-finite velocity");
  // With a constraint tolerance of 1e-6, tau is 1e-5; the floor of 1e-8 takes over for very small
  // tolerances.
  const double tau = std::max(10.0 * constraint_tolerance, 1e-8);

  if (engaged(centroidal_momentum_bounds)) {
    const CentroidalMomentumBoundsConfig& config = *centroidal_momentum_bounds;
    bool inside = true;
    try {
      detail::BalanceScratch& scratch = balance_scratch();
      scratch.evaluate(robot_->model, q, nullptr);
      const Eigen::Matrix<double, 6, 1> h = scratch.Ag() * dq;
      Eigen::Index j = 0;
      for (Eigen::Index i = 0; i < 6 && j < config.lower.size(); ++i) {
        if (config.axis_mask[i] == 0.0) continue;
        // The negated form makes a NaN momentum count as outside.
        if (!(h[i] >= config.lower[j] - tau && h[i] <= config.upper[j] + tau)) inside = false;
        ++j;
      }
    } catch (const std::exception&) {
      // A momentum evaluation that throws counts as a failed check, so the candidate is refused
      // and the exception goes no further.
      inside = false;
    }
    if (!inside) return fail("final centroidal momentum bound validation failed");
  }

  if (engaged(capture_point_constraint)) {
    const SupportPointEvaluation e = evaluate_capture_point_constraint(q, dq);
    // A slack below zero means a violated side. The empty case is tested first because minCoeff
    // needs at least one entry.
    if (e.status != SolverStatus::SUCCESS || e.slacks.size() == 0 || !e.slacks.allFinite() ||
        e.slacks.minCoeff() < -tau)
      return fail("final capture-point validation failed");
  }

  if (engaged(velocity_zmp_constraint)) {
    // This test compares two velocities over step, so without the current one the candidate is
    // refused, not passed unchecked.
    if (current_dq == nullptr) return fail("final velocity-ZMP validation lacks current_dq");
    const SupportPointEvaluation e = evaluate_velocity_zmp_constraint(q, *current_dq, dq, step);
    // Besides the slacks, the vertical force must reach its configured minimum within tau; the
    // negated comparison also refuses a NaN force.
    if (e.status != SolverStatus::SUCCESS || e.slacks.size() == 0 || !e.slacks.allFinite() ||
        e.slacks.minCoeff() < -tau || !(e.force_z >= velocity_zmp_constraint->fz_min - tau))
      return fail("final velocity-ZMP validation failed");
  }
  return true;
}

}  // namespace soravel
