"""KinematicsSolver collision members: configuration and pair selection, tuning scalars and presets,
the recovery floors, stall handler and elastic band settings, and the debug records."""
import numpy as np
import pytest

import _soravel_impl as m
import _solver_probe as probe
from conftest import DATA


@pytest.fixture
def solver(arm):
    return m.KinematicsSolver(arm)


def test_new_solver_reports(solver, arm):
    assert solver.get_collision_min_distance() == -1.0
    assert solver.get_collision_tuning_mode() is m.CollisionTuningMode.BALANCED
    assert solver.sphere_broadphase_enabled() is True
    assert solver.get_proximity_gated_collision_activation_enabled() is False
    assert (solver.get_collision_constraint_activation_multiplier(),
            solver.get_collision_constraint_activation_margin()) == (0.0, 0.0)
    assert solver.get_collision_refinement_time_budget_us() == 0
    assert (solver.get_collision_recovery_scale(), solver.get_collision_repulsion_deadband(),
            solver.get_collision_max_separation_speed_nonpenetrating(),
            solver.get_collision_structural_floor()) == (0.2, 0.0, 0.15, 0.005)
    assert solver.get_non_worsening_collision_floor_enabled() is False
    assert solver.get_last_collision_debug() is None and solver.get_last_collision_debug_list() == []
    assert solver.get_last_post_step_collision_exact_distance_queries() == 0
    assert solver.get_last_post_step_collision_motion_bound_culled_pairs() == 0
    assert solver.get_collision_pair_min_distance_overrides() == [] and solver.get_active_collision_pairs() == []
    assert (solver.stall_handler_enabled(), solver.stall_handler_threshold(), solver.stall_handler_restore_rate(),
            solver.stall_handler_floor_fraction(), solver.stall_handler_current_min_distance(),
            solver.stall_handler_consecutive_stall_steps(), solver.stall_handler_is_relaxed()) == \
        (False, 5, 0.005, 0.3, 0.0, 0, False)
    assert (solver.elastic_band_enabled(), solver.elastic_band_max_delta(), solver.elastic_band_is_expanded()) == \
        (False, 0.0, False)
    np.testing.assert_array_equal(solver.elastic_band_deltas(), np.zeros(arm.nv))


# (setter, argument, getter, value read back)
SCALARS = [
    ("set_collision_recovery_scale", 0.0, "get_collision_recovery_scale", 0.01),
    ("set_collision_recovery_scale", 5.0, "get_collision_recovery_scale", 2.0),
    ("set_collision_recovery_scale", 1.0, "get_collision_recovery_scale", 1.0),
    ("set_collision_repulsion_deadband", -0.1, "get_collision_repulsion_deadband", 0.0),
    ("set_collision_repulsion_deadband", float("nan"), "get_collision_repulsion_deadband", 0.0),
    ("set_collision_repulsion_deadband", 0.02, "get_collision_repulsion_deadband", 0.02),
    ("set_collision_max_separation_speed_nonpenetrating", -1.0, "get_collision_max_separation_speed_nonpenetrating",
     0.0),
    ("set_collision_max_separation_speed_nonpenetrating", 0.3, "get_collision_max_separation_speed_nonpenetrating",
     0.3),
    ("set_collision_structural_floor", -1.0, "get_collision_structural_floor", 0.0),
    ("set_collision_refinement_time_budget_us", -5, "get_collision_refinement_time_budget_us", 0),
    ("set_collision_refinement_time_budget_us", 250, "get_collision_refinement_time_budget_us", 250),
]


@pytest.mark.parametrize("setter,value,getter,expected", SCALARS, ids=[f"{s[0]}({s[1]})" for s in SCALARS])
def test_tuning_scalars_clamp(solver, setter, value, getter, expected):
    getattr(solver, setter)(value)
    assert getattr(solver, getter)() == expected


def test_floor_setters_step_the_revision_only_on_change(solver):
    def state():
        s = probe.settings(solver)
        return s["collision_configuration_revision"], s["has_validation_certificate"]

    start, _ = state()
    probe.cache_certificate(solver)
    solver.set_collision_structural_floor(0.005)
    solver.set_non_worsening_collision_floor_enabled(False)
    assert state() == (start, True)
    solver.set_collision_structural_floor(0.01)
    assert state() == (start + 1, False) and solver.get_collision_structural_floor() == 0.01
    probe.cache_certificate(solver)
    solver.set_non_worsening_collision_floor_enabled(True)
    assert state() == (start + 2, False) and solver.get_non_worsening_collision_floor_enabled() is True
    with pytest.raises(TypeError):
        solver.set_non_worsening_collision_floor_enabled(1)


def test_configure_and_clear(solver, arm):
    assert solver.set_collision_min_distance(0.1) is False
    assert solver.configure_collision_constraint(0.05) is None
    assert solver.get_collision_min_distance() == 0.05
    assert solver.get_proximity_gated_collision_activation_enabled() is True
    assert solver.get_collision_constraint_activation_margin() == pytest.approx(0.25)
    assert (solver.stall_handler_threshold(), solver.stall_handler_restore_rate(),
            solver.stall_handler_floor_fraction()) == (3, 0.2, 0.0)
    pairs = solver.get_active_collision_pairs()
    assert pairs and all(type(p) is tuple and len(p) == 2 and all(type(n) is str for n in p) for p in pairs)
    assert set(pairs) <= set(arm.get_collision_pair_names())
    assert solver.set_collision_min_distance(0.1) is True and solver.get_collision_min_distance() == 0.1
    solver.clear_collision_constraint()
    assert solver.get_collision_min_distance() == -1.0 and solver.get_active_collision_pairs() == []
    assert solver.get_proximity_gated_collision_activation_enabled() is True

    solver.configure_collision_constraint(0.0, max_constraints=0)
    assert solver.get_collision_min_distance() == 0.0
    first = pairs[0]
    solver.configure_collision_constraint(0.05, include_pairs=[first])
    assert solver.get_active_collision_pairs() == [first]
    solver.configure_collision_constraint(0.05, [], [first], True, 2)
    assert first not in solver.get_active_collision_pairs()
    solver.add_collision_constraint([(first[1], first[0])])
    assert solver.get_active_collision_pairs() == [first] and solver.get_collision_min_distance() == 0.05
    with pytest.raises(TypeError):
        solver.configure_collision_constraint(0.05, [("a", 1)])
    with pytest.raises(TypeError):
        solver.configure_collision_constraint(0.05, nearest_points_all_pairs=0)


def test_stall_handler_settings_survive_a_later_configure(solver):
    solver.configure_stall_handler()
    solver.configure_collision_constraint(0.05)
    assert (solver.stall_handler_threshold(), solver.stall_handler_restore_rate(),
            solver.stall_handler_floor_fraction()) == (5, 0.005, 0.3)
    solver.configure_stall_handler(0, -1.0, 2.0)
    assert (solver.stall_handler_threshold(), solver.stall_handler_restore_rate(),
            solver.stall_handler_floor_fraction()) == (1, 0.0, 1.0)
    solver.enable_stall_handler(-1.0)
    assert solver.stall_handler_enabled() and solver.stall_handler_current_min_distance() == 0.0
    solver.disable_stall_handler()
    assert not solver.stall_handler_enabled()


def test_no_collision_geometry():
    # Its only collision mesh is missing, so the model has no collision geometry.
    model = m.RobotModel(str(DATA / "model" / "missing_mesh.urdf"))
    assert not model.has_collision_geometry()
    solver = m.KinematicsSolver(model)
    for call in (lambda: solver.configure_collision_constraint(0.05), lambda: solver.add_collision_constraint([])):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value).startswith("Collision geometry is not available for this robot model. Check "
                                          "has_collision_geometry() right after loading")
    assert solver.get_collision_min_distance() == -1.0
    solver.set_collision_pair_min_distance("a", "b", 0.1)
    solver.clear_collision_pair_min_distance("a", "b")
    assert solver.get_collision_pair_min_distance_overrides() == []


def test_activation_gating(solver):
    solver.set_collision_constraint_activation_multiplier(-3.0)
    assert solver.get_collision_constraint_activation_multiplier() == 0.0
    assert solver.get_proximity_gated_collision_activation_enabled() is True
    assert solver.get_collision_min_distance() == -1.0
    other = m.KinematicsSolver(solver.robot)
    other.set_proximity_gated_collision_activation_enabled(False)
    assert (other.get_collision_constraint_activation_multiplier(),
            other.get_collision_constraint_activation_margin()) == (5.0, 0.0)


@pytest.mark.parametrize("mode,budget,gated,multiplier,broadphase", [
    (m.CollisionTuningMode.SPEED, 300, True, 3.0, True),
    (2, 300, True, 3.0, True),
    (m.CollisionTuningMode.PRECISE, 0, False, 0.0, False),
    (m.CollisionTuningMode.BALANCED, 0, True, 5.0, True),
])
def test_tuning_presets(solver, mode, budget, gated, multiplier, broadphase):
    solver.set_collision_tuning_mode(mode)
    assert solver.get_collision_tuning_mode() is m.CollisionTuningMode(mode if isinstance(mode, int) else mode.value)
    assert solver.get_collision_refinement_time_budget_us() == budget
    assert solver.get_proximity_gated_collision_activation_enabled() is gated
    assert solver.get_collision_constraint_activation_multiplier() == multiplier
    assert solver.sphere_broadphase_enabled() is broadphase
    solver.enable_sphere_broadphase(not broadphase)
    assert solver.sphere_broadphase_enabled() is (not broadphase)
    solver.enable_collision_pair_cache(False)
    solver.enable_collision_pair_cache(True, 1, 0.0, 1)


def test_pair_overrides(solver, arm):
    solver.configure_collision_constraint(0.02)
    solver.set_collision_pair_min_distance("link1", "link7", 0.08, activate_when_clear=False)
    solver.set_collision_pair_min_distance("link2", "tool", 0.06)
    overrides = solver.get_collision_pair_min_distance_overrides()
    assert overrides and all(type(o) is tuple and type(o[0]) is str and type(o[1]) is float for o in overrides)
    assert all("|" in key and key.split("|")[0] <= key.split("|")[1] for key, _ in overrides)
    assert {d for _, d in overrides} == {0.08, 0.06}
    solver.clear_collision_constraint()
    solver.configure_collision_constraint(0.02)
    assert solver.get_collision_pair_min_distance_overrides() == overrides
    solver.clear_collision_pair_min_distance("link1", "link7")
    solver.clear_collision_pair_min_distance("link2", "tool")
    assert solver.get_collision_pair_min_distance_overrides() == []


def test_elastic_band(solver, arm):
    solver.configure_elastic_band(-1.0, -1.0, 2.0, 0, False)
    solver.enable_elastic_band()
    assert solver.elastic_band_enabled()
    deltas = solver.elastic_band_deltas()
    assert deltas.shape == (arm.nv,) and not solver.elastic_band_is_expanded()
    deltas[0] = 1.0
    assert solver.elastic_band_max_delta() == 0.0
    solver.disable_elastic_band()
    assert not solver.elastic_band_enabled()


def test_debug_record_class():
    assert [name for name in vars(m.CollisionDebugInfo) if not name.startswith("_")] == [
        "object_a", "object_b", "point_a_world", "point_b_world", "distance"]
    assert m.CollisionDebugInfo.__doc__ is None
    with pytest.raises(TypeError):
        m.CollisionDebugInfo()


def folded(arm):
    lower, upper = arm.get_joint_limits()
    return np.clip(np.array([0.0, 1.2, 0.0, 2.4, 0.0, 1.5, 0.0]), lower, upper)


def test_debug_records_after_a_solve(solver, arm):
    q = folded(arm)
    arm.update_configuration(q)
    solver.add_posture_task("posture")
    solver.configure_collision_constraint(0.5, max_constraints=3)
    solver.set_proximity_gated_collision_activation_enabled(False)
    result = solver.solve_velocity(q)
    assert result.collision_pairs_considered > 0, result.status_message
    records = solver.get_last_collision_debug_list()
    assert records and all(type(r) is m.CollisionDebugInfo for r in records)
    closest = solver.get_last_collision_debug()
    assert closest.distance == pytest.approx(min(r.distance for r in records))
    pairs = set(arm.get_collision_pair_names())
    assert all((r.object_a, r.object_b) in pairs or (r.object_b, r.object_a) in pairs for r in records)
    again = solver.get_last_collision_debug_list()
    assert again[0] is not records[0]
    point = records[0].point_a_world
    assert point.shape == (3,) and point.dtype == np.float64
    point[:] = 99.0
    assert not np.allclose(records[0].point_a_world, 99.0)
    with pytest.raises(AttributeError):
        closest.distance = 1.0
    # A clear leaves the record of the last solve that computed rows.
    solver.clear_collision_constraint()
    solver.solve_velocity(q)
    assert len(solver.get_last_collision_debug_list()) == len(records)


def test_collision_evaluation(solver, arm):
    q = folded(arm)
    arm.update_configuration(np.zeros(arm.nq))
    here = solver.evaluate_min_collision_distance()
    there = solver.evaluate_min_collision_distance(q)
    assert type(here) is float and type(there) is float and here != there
    np.testing.assert_array_equal(arm.get_current_configuration(), np.zeros(arm.nq))
    debug = solver.evaluate_collision_debug(q)
    assert type(debug) is m.CollisionDebugInfo and debug.distance == pytest.approx(there)
    assert solver.evaluate_collision_debug().distance == pytest.approx(here)
    for bad, message in ((np.zeros(3), "Invalid configuration size for collision evaluation."),
                         (np.full(arm.nq, np.nan), "Collision evaluation configuration must be finite.")):
        for call in (solver.evaluate_collision_debug, solver.evaluate_min_collision_distance):
            with pytest.raises(RuntimeError) as info:
                call(bad)
            assert str(info.value) == message
    solver.configure_collision_constraint(0.05)
    post = solver.evaluate_post_step_collision_distance(q)
    assert post is None or type(post) is float
    with pytest.raises(RuntimeError):
        solver.evaluate_post_step_collision_distance(np.zeros(3))
    np.testing.assert_array_equal(arm.get_current_configuration(), np.zeros(arm.nq))


def test_evaluation_without_geometry():
    solver = m.KinematicsSolver(m.RobotModel(str(DATA / "model" / "missing_mesh.urdf")))
    assert solver.evaluate_collision_debug() is None and solver.evaluate_min_collision_distance() is None
