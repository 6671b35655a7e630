"""The acceleration solver's output records: classes without a constructor, read-only fields in
order, copies on read (a new array, list or allocation record each time) and diagnostics items
that refer into the result and keep it alive; the capabilities; a failed solve's empty motion."""
import gc

import numpy as np
import pytest

import _soravel_impl as m

BASE = ["solution", "status", "computation_time_ms", "iterations", "final_error", "task_scales", "task_errors",
        "task_modes_effective", "task_used_fallback", "status_message", "condition_number"]
OWN = [
    "preprocessing_time_ms", "backend_computation_time_ms", "postprocessing_time_ms",
    "joint_accelerations", "joint_velocities_next", "q_solution",
    "acceleration_limits_applied", "state_box_task_fallback_applied", "saturated_acceleration_indices",
    "saturated_velocity_indices", "saturated_position_indices",
    "predicted_torques", "effort_limits_applied", "saturated_effort_indices",
    "task_diagnostics", "allocation_diagnostics", "centroidal_momentum_rate_diagnostics",
    "capture_point_diagnostics", "zmp_diagnostics",
    "velocity_collision_lift_applied", "collision_endpoint_validated", "collision_step_certified",
    "collision_validation_samples", "collision_validation_allowed_pairs", "collision_validation_pairs_checked",
    "collision_validation_exact_queries", "collision_validation_initial_exact_queries",
    "collision_validation_sample_exact_queries", "collision_validation_conservative_checks",
    "collision_validation_conservative_certified_pairs", "collision_validation_kinematics_updates",
    "collision_validation_geometry_updates", "collision_validation_initial_certificate_reused",
    "collision_lift_pairs_considered", "collision_lift_row_pairs", "collision_lift_row_exact_queries",
    "native_collision_constraint_applied", "native_collision_diagnostics", "native_collision_pair_evaluations",
    "native_collision_path_visited_nodes", "native_collision_certified_intervals",
]
POINT = ["source_id", "predicted_point_xy", "half_plane_slacks", "min_slack"]
RECORDS = [
    (m.AccelerationTaskDiagnostics, ["task_name", "reference_acceleration", "jacobian_bias", "achieved_acceleration",
                                     "residual", "scale", "effective_mode", "used_min_error_fallback"]),
    (m.AccelerationAllocationDiagnostics, ["applied", "physical_metric_diagonal", "reference_acceleration",
                                           "weighted_physical_residual", "objective_value"]),
    (m.CentroidalMomentumRateDiagnostics, [
        "source_id", "target_momentum", "reference_momentum_rate", "current_momentum", "bias_momentum_rate",
        "achieved_momentum_rate", "residual", "selected_axes", "scale", "effective_mode", "used_min_error_fallback"]),
    (m.CapturePointAccelerationDiagnostics, POINT + ["frozen_omega", "postvalidated"]),
    (m.ZmpAccelerationDiagnostics, POINT + ["force_z", "postvalidated"]),
    (m.AccelerationAnalyticCollisionPairDiagnostics, [
        "pair_index", "pair_key", "object_a", "object_b", "regime", "minimum_distance", "current_signed_distance",
        "current_signed_distance_lower_bound", "current_signed_distance_upper_bound", "current_rate_lower_bound",
        "current_rate_upper_bound", "endpoint_signed_distance_lower_bound",
        "lowest_path_signed_distance_lower_bound", "state_rate_shaping_active", "braking_witness_required",
        "step_certified"]),
    (m.AccelerationSolverResult, OWN),
]
CAPABILITIES = [
    ("supports_fixed_base_scalar_joints", True), ("supports_floating_base", False),
    ("supports_scale_elastic", False), ("supports_collision_constraints", True),
    ("supports_analytic_sphere_collision_constraints", True), ("supports_effort_constraints", True),
    ("supports_fixed_base_contact_kinematics", True), ("supports_tight_point_constraints", True),
    ("supports_tight_frame_pose_constraints", True), ("supports_relative_pose_constraints", True),
    ("supports_torso_pose_bound_constraints", True), ("supports_com_support_polygon_constraints", True),
    ("supports_fixed_base_capture_point_constraints", True), ("supports_fixed_base_zmp_constraints", True),
    ("supports_fixed_base_centroidal_momentum_rate_objective", True),
    ("supports_fixed_base_centroidal_momentum_rate_bounds", True),
    ("supports_floating_base_centroidal_momentum_rate", False), ("supports_velocity_collision_lift", True),
    ("supports_dynamic_contact", False), ("supports_dynamic_balance", False),
]
ALL = RECORDS + [(m.AccelerationSolverCapabilities, [name for name, _ in CAPABILITIES])]
MODULE_ORDER = [cls.__name__ for cls, _ in ALL]


def own_properties(cls):
    return [name for name, v in vars(cls).items() if isinstance(v, property)]


@pytest.fixture
def solver(arm):
    arm.set_acceleration_limits(np.full(arm.nv, 5.0))
    s = m.AccelerationSolver(arm)
    s.add_frame_task("tool", "tool")
    s.add_posture_task("posture")
    return s


@pytest.fixture
def solved(solver, arm):
    r = solver.solve(np.full(arm.nq, 0.2), np.full(arm.nv, 0.1), 0.01)
    assert r.status == m.SolverStatus.SUCCESS, r.status_message
    return r


def test_registration_order_in_the_module():
    names = list(vars(m))
    positions = [names.index(n) for n in MODULE_ORDER]
    assert positions == sorted(positions) and positions[-1] - positions[0] == len(positions) - 1
    assert names.index("AccelerationTaskReference") < positions[0] < positions[-1] < names.index("AccelerationSolver")


@pytest.mark.parametrize("cls,fields", ALL, ids=[c.__name__ for c, _ in ALL])
def test_read_only_fields_in_order_and_no_constructor(cls, fields):
    assert own_properties(cls) == fields
    assert all(vars(cls)[f].fset is None for f in fields)
    # The result says what each of its fields holds; the diagnostics records are read through it.
    if cls is m.AccelerationSolverResult:
        assert cls.__doc__ and all(vars(cls)[f].__doc__ for f in fields)
        inherited = [v for k, v in vars(m.SolverResult).items() if isinstance(v, property)]
        assert len(inherited) == 11 and all(v.__doc__ for v in inherited)
    else:
        assert cls.__doc__ is None and not any(vars(cls)[f].__doc__ for f in fields)
    for args in [(), (1,), ()]:
        with pytest.raises(TypeError, match="no constructor defined"):
            cls(*args)


def test_the_result_extends_solver_result(solved):
    assert m.AccelerationSolverResult.__bases__ == (m.SolverResult,)
    assert isinstance(solved, m.SolverResult)
    assert own_properties(m.SolverResult) == BASE
    assert [type(getattr(solved, f)).__name__ for f in BASE] == [
        "list", "SolverStatus", "float", "int", "float", "list", "list", "list", "list", "str", "float"]
    for f in BASE + OWN:
        with pytest.raises(AttributeError):
            setattr(solved, f, getattr(solved, f))
    with pytest.raises(AttributeError):
        solved.extra = 1


def test_values_and_copies_on_read(solved, arm):
    kinds = {f: type(getattr(solved, f)).__name__ for f in OWN}
    assert {f for f, k in kinds.items() if k == "ndarray"} == {
        "joint_accelerations", "joint_velocities_next", "q_solution", "predicted_torques"}
    assert kinds["collision_validation_samples"] == "int" and kinds["native_collision_constraint_applied"] == "bool"
    assert kinds["preprocessing_time_ms"] == "float" and kinds["saturated_effort_indices"] == "list"
    a, b = solved.joint_accelerations, solved.joint_accelerations
    assert a is not b and np.array_equal(a, b) and a.dtype == np.float64 and a.shape == (arm.nv,)
    a[:] = 99.0
    assert np.array_equal(solved.joint_accelerations, b)
    assert solved.saturated_acceleration_indices is not solved.saturated_acceleration_indices
    alloc = solved.allocation_diagnostics
    assert alloc is not solved.allocation_diagnostics and isinstance(alloc, m.AccelerationAllocationDiagnostics)
    with pytest.raises(AttributeError):
        alloc.applied = True


def test_diagnostics_items_refer_into_the_result_and_keep_it_alive(solved, arm):
    first, second = solved.task_diagnostics, solved.task_diagnostics
    assert first is not second and [d.task_name for d in first] == ["tool", "posture"]
    assert first[0] is second[0]  # while an item lives the same wrapper comes back
    residual = first[1].residual
    assert residual.shape == (arm.nv,) and residual is not first[1].residual
    item = first[1]
    del solved, first, second
    gc.collect()
    assert item.task_name == "posture" and np.array_equal(item.residual, residual)
    assert isinstance(item.effective_mode, m.TaskSolveMode)
    with pytest.raises(AttributeError):
        item.scale = 0.5


def test_a_failed_solve_carries_no_motion(solver, arm):
    o = m.AccelerationSolveOptions()
    o.generalized_acceleration_allocation = m.GeneralizedAccelerationAllocation()
    r = solver.solve(np.zeros(arm.nq + 1), np.zeros(arm.nv), 0.01, o)
    assert r.status == m.SolverStatus.SHAPE_MISMATCH and r.status_message == "q and dq must match robot nq/nv"
    for f in ["joint_accelerations", "joint_velocities_next", "q_solution", "predicted_torques"]:
        assert getattr(r, f).shape == (0,), f
    assert r.saturated_effort_indices == [] and r.solution == []
    alloc = r.allocation_diagnostics
    assert alloc.applied is False and alloc.objective_value == 0.0
    assert [getattr(alloc, f).shape for f in ["physical_metric_diagonal", "reference_acceleration",
                                               "weighted_physical_residual"]] == [(0,)] * 3


def test_capabilities(solver):
    c = m.AccelerationSolver.capabilities()
    assert [(f, getattr(c, f)) for f, _ in CAPABILITIES] == CAPABILITIES
    assert c is not m.AccelerationSolver.capabilities()
    assert solver.capabilities().supports_velocity_collision_lift is True
    # The native sphere constraint's reach is said where the flag is read.
    doc = m.AccelerationSolver.capabilities.__doc__
    assert "fixed-base robot whose joints are all prismatic" in doc and "solve_with_velocity_collision" in doc
    for f in ["supports_floating_base", "supports_velocity_collision_lift"]:
        with pytest.raises(AttributeError):
            setattr(c, f, True)
