// Test module: reads KinematicsSolver settings that have no Python getter, so the tests can see
// what the module's setters stored.
#include "common.h"

#include <map>

namespace py = pybind11;

namespace soravel {

// Keeps no state of its own: settings copies values out of the solver it is given, while
// cache_certificate changes that solver.
struct KinematicsSolverTestAccess {
  // Builds a fresh dict on each call, keyed by the member names. It is a snapshot, so a test must
  // call it again after using a setter.
  static py::dict settings(const KinematicsSolver& s) {
    py::dict d;
    d["tolerance"] = s.tolerance;
    d["constraint_tolerance"] = s.constraint_tolerance;
    d["max_iterations"] = s.max_iterations;
    d["damping"] = s.damping;
    d["limit_recovery_gain"] = s.limit_recovery_gain;
    d["limit_recovery_enter_epsilon"] = s.limit_recovery_enter_epsilon;
    d["limit_recovery_exit_epsilon"] = s.limit_recovery_exit_epsilon;
    d["limit_exit_release_margin"] = s.limit_exit_release_margin;
    d["saturation_exit_behavior"] = s.saturation_exit_behavior;
    d["velocity_limits_enabled"] = s.velocity_limits_enabled;
    d["position_limits_enabled"] = s.position_limits_enabled;
    d["timing_breakdown_enabled"] = s.timing_breakdown_enabled;
    d["acceleration_limits_enabled"] = s.acceleration_limits_enabled;
    d["position_ik_debug"] = s.position_ik_debug;
    // Copying through iterators into a std::map gives pybind11 a type it turns into a dict of int
    // to float.
    d["joint_velocity_limit_overrides"] =
        std::map<int, double>(s.joint_velocity_limit_overrides.begin(), s.joint_velocity_limit_overrides.end());
    // The explicit VectorXd makes a separate copy, so the array does not refer to the solver's
    // storage.
    d["joint_metric_weights"] = Eigen::VectorXd(s.joint_metric_weights);
    d["acceleration_limits"] = Eigen::VectorXd(s.acceleration_limits);
    d["advisor_position_weight_scale_current"] = s.advisor_position_weight_scale_current;
    d["collision_configuration_revision"] = s.collision_configuration_revision;
    // Reports only whether a certificate is held, not what is in it; after cache_certificate this
    // reads True.
    d["has_validation_certificate"] = s.collision_validation_state_certificate.has_value();
    return d;
  }
  // Stands in for a collision validation that cached its certificate.
  static void cache_certificate(KinematicsSolver& s) {
    s.collision_validation_state_certificate.emplace();
  }
};

}  // namespace soravel

namespace {

// The solver is taken by reference, so a certificate stored by cache_certificate stays in the
// caller's object.
void probe_init(py::module_& m) {
  m.def("settings", &soravel::KinematicsSolverTestAccess::settings, py::arg("solver"));
  m.def("cache_certificate", &soravel::KinematicsSolverTestAccess::cache_certificate, py::arg("solver"));
}

}  // namespace

SORAVEL_PY_MODULE(_solver_probe, probe_init)
