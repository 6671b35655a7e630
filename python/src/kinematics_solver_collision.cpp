// Collision avoidance members of KinematicsSolver, the stall handler, the elastic band and the
// collision debugging members, with the record they return (CollisionDebugInfo).
#include "kinematics_solver.h"

#include <optional>
#include <string>
#include <vector>

namespace soravel::python {
namespace {

using S = KinematicsSolver;
using Info = KinematicsSolver::CollisionDebugInfo;
using Pairs = KinematicsSolver::CollisionPairNames;

// Adjacent literals join with nothing between them, so each piece carries its own trailing space
// or newline; losing one runs two words together in Python's help(). The stated default of 1 for
// max_constraints repeats the py::arg default in bind_solver_collision, and nothing ties the two,
// so a change to one needs the same edit in the other.
const char* const kConfigureCollisionDoc =
    "Enable collision avoidance with optional include/exclude geometry pair filters.\n\nArgs:\n  min_distance: "
    "Minimum separation distance to enforce (metres).\n  include_pairs: List of (geom_a, geom_b) tuples to consider "
    "(empty = all).\n  exclude_pairs: List of (geom_a, geom_b) tuples to ignore.\n  The names are collision "
    "geometry object names (a link's geometries are named <link>_0, <link>_1, ...; "
    "RobotModel.get_collision_geometry_names() lists them); a name that is none raises ValueError.\n  nearest_points_all_pairs: If "
    "False, compute nearest points only for the selected pair.\n  max_constraints: Nominal QP collision-row budget. "
    "Each row protects one of the closest pairs independently. Penetrating pairs and pairs at a non-worsening "
    "recovery floor remain active even when that exceeds the budget. Defaults to 1. Values of 3-5 are recommended "
    "for complex robots with multiple tight-clearance regions (e.g. base/leg and arm/torso simultaneously).\n\n"
    "These rows serve this solver's solves and AccelerationSolver.solve_with_velocity_collision, on any robot; "
    "AccelerationSolver.configure_collision_constraint is another constraint (native sphere rows for fixed-base "
    "all-prismatic robots only).";

// By this text, a pair now 0.02 m apart with a requested 0.05 m keeps its old minimum under the
// default mode until a solve first finds it at 0.05 m or more, and then the override stays on.
// With activate_when_clear=False the 0.05 m applies at once, which is why that mode asks for a
// pair already beyond the threshold.
const char* const kPairMinDistanceDoc =
    "Set a custom minimum distance for all collision geometry pairs whose\nparent frame name contains link_a and "
    "link_b respectively (a name that matches no geometry raises ValueError).\n\nactivate_when_clear=True (default): the override is pending until the\npair first "
    "achieves the desired clearance during a solve, then latches\non permanently. Safe to call from any starting "
    "configuration.\n\nactivate_when_clear=False: override takes effect immediately (use when\nthe robot is already "
    "above the threshold and you need instant effect).\n\nCall after configure_collision_constraint().";

// Worked case for this text: with min_distance 0.05 m and two links resting 0.02 m apart, the
// floor holds them near 0.02 m, where full recovery would demand 0.03 m of separation the robot
// may be unable to reach. The member bound as set_collision_structural_floor gives the clearance
// used along with this floor.
const char* const kNonWorseningFloorDoc =
    "Enable the per-pair non-worsening (ratcheting) collision recovery floor.  When enabled, links that rest closer "
    "than min_distance are maintained at their achievable distance instead of triggering an infeasible recovery.  "
    "Off by default on a new solver; the bimanual teleop app opts in.";

// The text leaves out the defaults, which sit in the py::arg list of enable_collision_pair_cache:
// 20 steps, 0.03 m and 128 pairs. With a min_distance of 0.05 m, the margin described here retains
// pairs out to 0.08 m. A pair outside the cache waits for the next full scan, so a longer interval
// or a smaller margin suits slower motion.
const char* const kPairCacheDoc =
    "Enable conservative collision pair candidate caching.\n\nWhen enabled, collision distance queries are evaluated "
    "on cached\nactive/near-active candidate pairs between periodic full scans.\nThis is intended for teleop loops "
    "where active pairs evolve\nsmoothly over time.\n\nArgs:\n  enable: Enable/disable candidate caching.\n  "
    "full_refresh_interval: Steps between mandatory full pair scans.\n  candidate_distance_margin: Extra margin (m) "
    "above min_distance\n    for retaining near-active pairs in the candidate cache.\n  max_cached_candidates: Cap "
    "on cached pair indices.";

// The three names here describe values of the mode argument of set_collision_tuning_mode. That
// argument has no default in the binding, so a caller has to choose one. A preset added to the
// core needs its line here too, since this text is where Python users read what a mode trades
// away.
const char* const kTuningModeDoc =
    "Apply high-level collision tuning preset.\n\nModes:\n  PRECISE  - full exact checks (highest accuracy, highest "
    "cost)\n  BALANCED - conservative cache cadence without time budget\n  SPEED    - fastest teleop-oriented path";

// Culling by spheres relies on each sphere enclosing its geometry, which makes the gap between
// spheres a lower bound on the real distance. With centres 1.0 m apart and radii 0.2 and 0.3 m,
// the gap is 0.5 m, so the shapes are at least 0.5 m apart and an exact query could not bring the
// pair under a 0.05 m minimum. A sphere smaller than its shape would break that bound.
const char* const kSphereBroadphaseDoc =
    "Enable sphere-based broadphase culling for collision queries.\n\nWhen enabled, cheap sphere-sphere distance "
    "bounds skip expensive\nGJK/EPA calls for pairs whose bounding spheres are far apart.\nSpheres are auto-computed "
    "from collision geometry AABBs.";

// Shown for enable_stall_handler, whose nominal_min_distance has no default. The count, relaxation
// and floor the text alludes to are tuned through configure_stall_handler and read back through
// the stall_handler_ getters, so new wording here should agree with their docstrings.
const char* const kStallHandlerDoc =
    "Enable the automatic stall handler. Detects consecutive stalled velocity solves (non-success with near-zero "
    "||dq||) and applies collision margin relaxation/restoration to break out of stalls.";

}  // namespace

// Registers the record type that the debug members in bind_solver_collision_debug hand to Python.
// It should run before them: pybind11 writes signatures when a member is defined, and a type still
// unknown then appears under its C++ name. Returning a record of an unregistered type raises
// TypeError at the call.
void bind_collision_debug_info(py::module_& m) {
  // Registering the same C++ type twice in a module makes pybind11 throw during import, so this
  // function is to be called once. The class is held in a named variable because it is needed
  // twice, by no_ctor and by the chain of properties.
  py::class_<Info> cls(m, "CollisionDebugInfo");
  // No py::init is given, so Python gets its records from solver members that return them. Those
  // returns build the Python object from a C++ value and need no Python-level constructor. The
  // properties have no setters either, so a record keeps the values it was made with.
  pycompat::no_ctor(cls);
  // Every read is a new object: the points are copied into new arrays.
  cls.def_property_readonly("object_a", [](const Info& i) { return i.object_a; })
      .def_property_readonly("object_b", [](const Info& i) { return i.object_b; })
      .def_property_readonly("point_a_world", [](const Info& i) { return Eigen::Vector3d(i.point_a_world); })
      .def_property_readonly("point_b_world", [](const Info& i) { return Eigen::Vector3d(i.point_b_world); })
      .def_property_readonly("distance", [](const Info& i) { return i.distance; });
}

// Two forms of binding alternate in this chain. A plain member pointer is used where pybind11's
// own argument conversion will do. A lambda stands in where a bool is taken, so that the argument
// can be declared StrictBool; pybind11's bool conversion would otherwise accept None, 1 or other
// objects with a truth value. A new member with a bool parameter should follow the lambda form.
void bind_solver_collision(SolverClass& cls) {
  // Configuration comes first in the call order: by their docstrings, set_collision_min_distance
  // returns False and get_collision_min_distance gives -1 while no constraint exists, so a caller
  // has to test for -1 before using the number as a distance. The activation margin is documented
  // as multiplier * min_distance: a multiplier of 2 with 0.05 m gives 0.1 m, and raising
  // min_distance to 0.08 m gives 0.16 m.
  cls.def(
         "configure_collision_constraint",
         [](S& s, double min_distance, const Pairs& include_pairs, const Pairs& exclude_pairs,
            StrictBool nearest_points_all_pairs, int max_constraints) {
           // Both pair lists have the same C++ type, so swapping them here would still compile and
           // would turn the ignored pairs into the considered ones. Keep the order include, then
           // exclude, in step with the py::arg names below, which pybind11 matches to the lambda's
           // parameters by position.
           s.configure_collision_constraint(min_distance, include_pairs, exclude_pairs, nearest_points_all_pairs,
                                            max_constraints);
         },
         py::arg("min_distance"), py::arg("include_pairs") = Pairs{}, py::arg("exclude_pairs") = Pairs{},
         py::arg("nearest_points_all_pairs") = StrictBool(true), py::arg("max_constraints") = 1,
         kConfigureCollisionDoc)
      .def("add_collision_constraint", &S::add_collision_constraint, py::arg("link_pairs"),
           py::arg("min_distance") = 0.05,
           "Convenience helper to enable collision avoidance for a specific set of collision geometry pairs "
           "(geometry object names such as '<link>_0', as RobotModel.get_collision_geometry_names() lists them, "
           "not link names; a name that is none raises ValueError).")
      .def("set_collision_min_distance", &S::set_collision_min_distance, py::arg("min_distance"),
           "Update only the min_distance of an already-configured collision constraint without rebuilding pair "
           "masks. Returns True if updated, False if no constraint exists.")
      .def("get_collision_min_distance", &S::get_collision_min_distance,
           "Read the current collision min_distance. Returns -1 if no collision constraint is active.")
      .def(
          "set_proximity_gated_collision_activation_enabled",
          [](S& s, StrictBool enabled) { s.set_proximity_gated_collision_activation_enabled(enabled); },
          py::arg("enabled"),
          "Enable/disable proximity-gated collision-row activation without changing multiplier or margin values.")
      .def("get_proximity_gated_collision_activation_enabled", &S::get_proximity_gated_collision_activation_enabled,
           "Get whether proximity-gated collision-row activation is enabled.")
      .def("set_collision_constraint_activation_multiplier", &S::set_collision_constraint_activation_multiplier,
           py::arg("multiplier"),
           "Set proximity-gated collision-row activation multiplier.\n\nEffective activation margin is multiplier * "
           "min_distance.\nValues <= 0 disable gating and preserve legacy row-emission behavior.")
      .def("get_collision_constraint_activation_multiplier", &S::get_collision_constraint_activation_multiplier,
           "Get collision-row activation multiplier.")
      .def("get_collision_constraint_activation_margin", &S::get_collision_constraint_activation_margin,
           "Get effective collision-row activation margin in meters.")
      .def("clear_collision_constraint", &S::clear_collision_constraint, "Disable collision avoidance constraint.")
      .def(
          "set_collision_pair_min_distance",
          [](S& s, const std::string& link_a, const std::string& link_b, double min_distance,
             StrictBool activate_when_clear) {
            // The two link names are passed on in the order given, and
            // clear_collision_pair_min_distance takes them in the same order. This layer neither
            // sorts nor compares them, so any treatment of (a, b) and (b, a) as one pair is up to
            // the core.
            s.set_collision_pair_min_distance(link_a, link_b, min_distance, activate_when_clear);
          },
          py::arg("link_a"), py::arg("link_b"), py::arg("min_distance"),
          py::arg("activate_when_clear") = StrictBool(true), kPairMinDistanceDoc)
      .def("clear_collision_pair_min_distance", &S::clear_collision_pair_min_distance, py::arg("link_a"),
           py::arg("link_b"),
           "Remove per-pair min_distance overrides for link_a/link_b geometry pairs.\nAffected pairs revert to the "
           "global min_distance.")
      .def("get_collision_pair_min_distance_overrides", &S::get_collision_pair_min_distance_overrides,
           "Return list of (pair_key, min_distance) tuples for all active per-pair overrides.")
      .def("set_collision_repulsion_deadband", &S::set_collision_repulsion_deadband, py::arg("metres"),
           "Width (m) of the no-braking zone above min_distance. Defaults to 0, which keeps the velocity bound "
           "continuous at the boundary.")
      .def("get_collision_repulsion_deadband", &S::get_collision_repulsion_deadband)
      .def("set_collision_recovery_scale", &S::set_collision_recovery_scale, py::arg("scale"),
           "Fraction of desired recovery velocity applied inside min_distance.  Default 0.2.")
      .def("get_collision_recovery_scale", &S::get_collision_recovery_scale)
      .def(
          "set_non_worsening_collision_floor_enabled",
          [](S& s, StrictBool enable) { s.set_non_worsening_collision_floor_enabled(enable); }, py::arg("enable"),
          kNonWorseningFloorDoc)
      .def("get_non_worsening_collision_floor_enabled", &S::get_non_worsening_collision_floor_enabled)
      .def("set_collision_structural_floor", &S::set_collision_structural_floor, py::arg("metres"),
           "Minimum clearance (m) maintained for structurally-close pairs when the non-worsening floor is enabled. "
           "Default 0.005 m.")
      .def("get_collision_structural_floor", &S::get_collision_structural_floor,
           "Return the structural collision recovery floor distance (m).")
      .def("set_collision_max_separation_speed_nonpenetrating",
           &S::set_collision_max_separation_speed_nonpenetrating, py::arg("mps"),
           "Max separation speed (m/s) for non-penetrating recovery.  Default 0.15 m/s.")
      .def("get_collision_max_separation_speed_nonpenetrating",
           &S::get_collision_max_separation_speed_nonpenetrating)
      .def(
          "enable_collision_pair_cache",
          [](S& s, StrictBool enable, int full_refresh_interval, double candidate_distance_margin,
             int max_cached_candidates) {
            // The numeric parameters are int, double, int, and C++ converts between them silently.
            // Exchanging the first two would turn a margin of 0.03 into an interval of 0 and an
            // interval of 20 into a margin of 20 m without a compile error. Calling with just
            // enable=False still passes 20, 0.03 and 128.
            s.enable_collision_pair_cache(enable, full_refresh_interval, candidate_distance_margin,
                                          max_cached_candidates);
          },
          py::arg("enable"), py::arg("full_refresh_interval") = 20, py::arg("candidate_distance_margin") = 0.03,
          py::arg("max_cached_candidates") = 128, kPairCacheDoc)
      .def("set_collision_refinement_time_budget_us", &S::set_collision_refinement_time_budget_us,
           py::arg("budget_us"),
           "Set optional exact collision refinement budget per solve in microseconds. Values <= 0 disable budgeting.")
      .def("get_collision_refinement_time_budget_us", &S::get_collision_refinement_time_budget_us,
           "Get exact collision refinement budget per solve (microseconds).")
      .def("set_collision_tuning_mode", &S::set_collision_tuning_mode, py::arg("mode"), kTuningModeDoc)
      .def("get_collision_tuning_mode", &S::get_collision_tuning_mode,
           "Get the active high-level collision tuning preset.")
      .def(
          "enable_sphere_broadphase", [](S& s, StrictBool enable) { s.enable_sphere_broadphase(enable); },
          py::arg("enable"), kSphereBroadphaseDoc)
      .def("sphere_broadphase_enabled", &S::sphere_broadphase_enabled, "Whether sphere broadphase culling is enabled.");
}

// Groups two separate helpers for stalled solves. By their docstrings, the stall handler works on
// the collision margin and the elastic band on the joint limit margins, and each has its own
// enable, disable, configure and getter members. Their thresholds are separate as well: the
// defaults are 5 for the handler and 3 for the band.
void bind_solver_stall_and_band(SolverClass& cls) {
  // configure_stall_handler passes all three values on each call, and an omitted one is the
  // default written here, not the value set earlier. After
  // configure_stall_handler(stall_threshold=10, restore_rate=0.01), a later call with just
  // floor_fraction=0.5 sends 5, 0.005 and 0.5. To change one value, read the others through the
  // getters and pass them back.
  cls.def("enable_stall_handler", &S::enable_stall_handler, py::arg("nominal_min_distance"), kStallHandlerDoc)
      .def("disable_stall_handler", &S::disable_stall_handler,
           "Disable the stall handler and restore nominal parameters.")
      .def("stall_handler_enabled", &S::stall_handler_enabled, "Return True if the stall handler is enabled.")
      .def("configure_stall_handler", &S::configure_stall_handler, py::arg("stall_threshold") = 5,
           py::arg("restore_rate") = 0.005, py::arg("floor_fraction") = 0.3, "Configure stall handler tuning parameters.")
      .def("stall_handler_is_relaxed", &S::stall_handler_is_relaxed,
           "Return True if collision margin is currently relaxed.")
      .def("stall_handler_current_min_distance", &S::stall_handler_current_min_distance,
           "Return the current effective collision min_distance.")
      .def("stall_handler_consecutive_stall_steps", &S::stall_handler_consecutive_stall_steps,
           "Return the number of consecutive stall steps.")
      .def("stall_handler_threshold", &S::stall_handler_threshold, "Return the current stall threshold.")
      .def("stall_handler_restore_rate", &S::stall_handler_restore_rate,
           "Return the current stall-handler restore rate.")
      .def("stall_handler_floor_fraction", &S::stall_handler_floor_fraction,
           "Return the current stall-handler floor fraction.")
      .def("enable_elastic_band", &S::enable_elastic_band, py::arg("delta_max") = 0.05,
           "Enable elastic band joint limit expansion for limit-dominated stalls. Temporarily expands joint limit "
           "margins to keep more DOFs active in the SNS solver.")
      .def("disable_elastic_band", &S::disable_elastic_band, "Disable elastic band and reset expansion state.")
      .def("elastic_band_enabled", &S::elastic_band_enabled, "Return True if elastic band is enabled.")
      .def(
          "configure_elastic_band",
          [](S& s, double delta_max, double expand_rate, double decay_rate, int stall_threshold,
             StrictBool expand_only_saturated) {
            // Omitted arguments arrive as the defaults below, so
            // configure_elastic_band(expand_rate=0.02) sends a delta_max of 0.05 even after
            // enable_elastic_band(0.1). The 0.05 is written in both bindings and has to be changed
            // in both. The first three parameters are all doubles, so a swap among them would go
            // unnoticed by the compiler.
            s.configure_elastic_band(delta_max, expand_rate, decay_rate, stall_threshold, expand_only_saturated);
          },
          py::arg("delta_max") = 0.05, py::arg("expand_rate") = 0.01, py::arg("decay_rate") = 0.2,
          py::arg("stall_threshold") = 3, py::arg("expand_only_saturated") = StrictBool(true),
          "Configure elastic band tuning parameters.")
      .def("elastic_band_max_delta", &S::elastic_band_max_delta,
           "Return the maximum delta currently active across all joints.")
      .def("elastic_band_deltas", &S::elastic_band_deltas, "Return per-joint delta vector (size == nv).")
      .def("elastic_band_is_expanded", &S::elastic_band_is_expanded, "Return True if any joint has nonzero expansion.");
}

// An empty optional becomes None in Python, while an empty vector becomes an empty list, so
// callers test the single record with "is None" and the list by its length. The readers named
// get_last_ report on an earlier solve or step; the evaluate_ members take a configuration. Where
// current_q has a default, it is an empty array, displayed in the signature as numpy.empty(0).
void bind_solver_collision_debug(SolverClass& cls) {
  // Copies of the stored record and list: Python never shares them with the solver.
  cls.def(
         "get_last_collision_debug",
         [](const S& s) { return std::optional<Info>(s.get_last_collision_debug()); },
         "Retrieve debug information for the closest active collision pair after the last solve, if available. When "
         "max_constraints > 1, use get_last_collision_debug_list() for all active pairs.")
      .def(
          "get_last_collision_debug_list",
          [](const S& s) { return std::vector<Info>(s.get_last_collision_debug_list()); },
          "Retrieve debug information for all active collision constraint pairs after the last solve (one entry per "
          "constraint row). Safety-critical rows can exceed the nominal max_constraints budget. Returns an empty list "
          "when no collision constraint is configured or no solve has been performed.")
      .def("evaluate_collision_debug", &S::evaluate_collision_debug,
           py::arg_v("current_q", Eigen::VectorXd(), "numpy.empty(0)"),
           "Evaluate collisions at the provided configuration and return debug info (side-effect free).")
      .def("evaluate_post_step_collision_distance", &S::evaluate_post_step_collision_distance, py::arg("current_q"),
           "Evaluate the scalar collision distance used by post-step safety checks. Prefers cached / targeted "
           "collision data before falling back to a global scan.")
      .def("get_last_post_step_collision_exact_distance_queries",
           &S::get_last_post_step_collision_exact_distance_queries,
           "Return exact post-step collision queries from the latest outer position step.")
      .def("get_last_post_step_collision_motion_bound_culled_pairs",
           &S::get_last_post_step_collision_motion_bound_culled_pairs,
           "Return post-step pair checks certified by cached rigid-body motion bounds in the latest outer position "
           "step.")
      .def("evaluate_min_collision_distance", &S::evaluate_min_collision_distance,
           py::arg_v("current_q", Eigen::VectorXd(), "numpy.empty(0)"),
           "Evaluate minimum collision distance at the given configuration. If current_q is empty, uses the current "
           "configuration.")
      .def("get_active_collision_pairs", &S::get_active_collision_pairs,
           "Return the list of collision pairs currently considered by the solver.");
}

}  // namespace soravel::python
