"""Module-level functions: pose_error_norm, the two backend entries and the metric functions."""
import math

import numpy as np
import pytest

import _soravel_impl as m


@pytest.mark.parametrize("current,target,expected", [
    ([0.0, 0.0], [3.0, 4.0], 5.0),
    ((0, 0), (3, 4), 5.0),
    (np.array([0.0, 0.0]), np.array([3.0, 4.0]), 5.0),
    ([], [], math.inf),
    ([1.0, 2.0], [1.0], math.inf),
])
def test_pose_error_norm(current, target, expected):
    assert m.pose_error_norm(current, target) == expected


def test_pose_error_norm_propagates_nan_and_refuses_non_numbers():
    assert math.isnan(m.pose_error_norm([math.nan], [0.0]))
    with pytest.raises(TypeError):
        m.pose_error_norm("ab", "cd")
    with pytest.raises(TypeError):
        m.pose_error_norm([None], [1.0])


def box(n, lo=-1.0, hi=1.0):
    return np.eye(n), np.full(n, lo), np.full(n, hi)


BACKENDS = [m.computeMultiObjectiveVelocitySolutionEigen, m.computeConstrainedWeightedVelocitySolutionEigen]

# (goals, jacobians, C, lower, upper) -> (status, message); the backends' own checks in their order.
FAILURES = [
    ("goals without jacobians", [np.ones(1), np.ones(1)], [np.eye(1)], *box(1),
     m.SolverStatus.SHAPE_MISMATCH, "goals/jacobians size mismatch in Eigen input"),
    ("empty constraint matrix", [np.ones(1)], [np.eye(1)], np.zeros((0, 1)), np.zeros(0), np.zeros(0),
     m.SolverStatus.EMPTY_PROBLEM, "empty constraint matrix"),
    ("no objectives", [], [], *box(2), m.SolverStatus.EMPTY_PROBLEM, "no objectives provided"),
    ("crossed bounds", [np.ones(2)], [np.eye(2)], np.eye(2), np.array([0.0, 1.0]), np.array([1.0, 0.0]),
     m.SolverStatus.INVALID_INPUT, "constraint lower bounds must not exceed upper bounds"),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_prioritized_backend_reports_input_faults_in_the_result(case):
    _, goals, jacobians, C, lower, upper, status, message = case
    r = m.computeMultiObjectiveVelocitySolutionEigen(goals, jacobians, C, lower, upper)
    assert type(r) is m.SolverResult
    assert (r.status, r.status_message) == (status, message)


def test_prioritized_backend_solves_two_levels_by_keyword():
    # Level 1 asks x0 + x1 = 1, level 2 x0 - x1 = 0: both met at (0.5, 0.5).
    C, lower, upper = box(2, -5.0, 5.0)
    r = m.computeMultiObjectiveVelocitySolutionEigen(
        goals=[np.array([1.0]), np.array([0.0])],
        jacobians=[np.array([[1.0, 1.0]]), np.array([[1.0, -1.0]], order="C")],
        C=C, lower_limits=lower, upper_limits=upper, max_iters=50)
    assert r.status == m.SolverStatus.SUCCESS, r.status_message
    np.testing.assert_allclose(r.solution, [0.5, 0.5], atol=1e-6)
    assert isinstance(r.solution, list) and len(r.task_scales) == 2
    assert r.task_modes_effective == [m.TaskSolveMode.SCALE, m.TaskSolveMode.SCALE]
    assert r.task_used_fallback == [False, False]
    assert r.iterations >= 0


@pytest.mark.parametrize("backend", BACKENDS, ids=["prioritized", "weighted"])
@pytest.mark.parametrize("bad", [dict(goals=[[1.0]]), dict(C=[[1.0]]), dict(lower_limits=None),
                                 dict(jacobians=[np.ones(1)]), dict(max_iters=2.0)])
def test_backends_refuse_arguments_that_do_not_convert(backend, bad):
    C, lower, upper = box(1)
    args = dict(goals=[np.ones(1)], jacobians=[np.eye(1)], C=C, lower_limits=lower, upper_limits=upper)
    args.update(bad)
    with pytest.raises(TypeError):
        backend(**args)


@pytest.mark.parametrize("backend", BACKENDS, ids=["prioritized", "weighted"])
@pytest.mark.parametrize("name", ["max_iters", "max_zero_scale_iters"])
def test_negative_iteration_counts_are_refused_in_the_status(backend, name):
    C, lower, upper = box(1)
    r = backend([np.ones(1)], [np.eye(1)], C, lower, upper, **{name: -1})
    assert r.status == m.SolverStatus.INVALID_INPUT
    assert r.status_message == name + " must be >= 0"
    with pytest.raises(TypeError):
        backend([np.ones(1)], [np.eye(1)], C, lower, upper, **{name: 2**31})


def test_weighted_backend_weights():
    # Two conflicting levels on one variable: x = 1 and x = 3.
    goals = [np.array([1.0]), np.array([3.0])]
    jacobians = [np.eye(1), np.eye(1)]
    C, lower, upper = box(1, -10.0, 10.0)
    even = m.computeConstrainedWeightedVelocitySolutionEigen(goals, jacobians, C, lower, upper)
    assert even.status == m.SolverStatus.SUCCESS, even.status_message
    assert even.solution[0] == pytest.approx(2.0, abs=1e-3)
    # A negative weight counts as 0: only the second level pulls.
    second = m.computeConstrainedWeightedVelocitySolutionEigen(goals, jacobians, C, lower, upper,
                                                               objective_weights=[-1.0])
    assert second.solution[0] == pytest.approx(3.0, abs=1e-3)
    assert second.task_modes_effective == [m.TaskSolveMode.MIN_ERROR]


def test_weighted_backend_reports_shape_faults_in_the_result():
    r = m.computeConstrainedWeightedVelocitySolutionEigen([np.ones(2)], [np.eye(2)], np.eye(3), np.zeros(3),
                                                          np.ones(3))
    assert r.status != m.SolverStatus.SUCCESS and r.status_message


def test_function_docs_and_parameter_names():
    assert ("\n          Compute L2 norm between two pose vectors.\n          Returns inf for invalid inputs.\n"
            "          ") in m.pose_error_norm.__doc__
    assert "Full multi-task velocity IK using Eigen types. Preferred API." in \
        m.computeMultiObjectiveVelocitySolutionEigen.__doc__
    weighted = m.computeConstrainedWeightedVelocitySolutionEigen.__doc__
    assert ("\n          Constrained weighted velocity IK. Stacks all objectives with\n"
            "          sqrt(weight) row scaling and solves one hard-constrained MIN_ERROR\n"
            "          objective against C/lower/upper.\n          ") in weighted
    for name in ["goals", "jacobians", "C", "lower_limits", "upper_limits", "objective_weights",
                 "solver_tolerance", "solver_tight_tolerance", "max_iters", "norm_threshold",
                 "max_zero_scale_iters", "sr_tolerance", "sr_damping"]:
        assert name + ":" in weighted
    assert "numpy.ndarray[dtype=float64, shape=(*, *), order='F']" in weighted
    for fn, doc in [(m.joint_limit_distance, "Per-joint and aggregate joint-limit distance metric."),
                    (m.joint_limit_distance_gradient,
                     "Analytical gradient of joint-limit distance (descent direction)."),
                    (m.velocity_manipulability, "Velocity manipulability: sqrt(det(J * J^T))."),
                    (m.singularity_joint_limit_metric, "Combined singularity + joint-limit metric.")]:
        assert doc in fn.__doc__


def limit_metric(q, lo, hi, eps):
    d = 2.0 * (q - lo) / (hi - lo) - 1.0
    return d * d / ((1.0 + eps - d) * (1.0 + eps + d))


def test_joint_limit_distance_matches_its_formula_and_finite_differences():
    q, lo, hi = np.array([0.1, -0.7, 1.9]), np.array([-1.0, -1.0, 0.0]), np.array([1.0, 0.5, 2.0])
    values, total = m.joint_limit_distance(q, lo, hi)  # epsilon 0.04 by default
    np.testing.assert_allclose(values, limit_metric(q, lo, hi, 0.04), rtol=1e-12)
    assert type(values) is np.ndarray and total == pytest.approx(values.sum())
    values_eps, _ = m.joint_limit_distance(q, lo, hi, epsilon=0.1)
    np.testing.assert_allclose(values_eps, limit_metric(q, lo, hi, 0.1), rtol=1e-12)
    grad = m.joint_limit_distance_gradient(q, lo, hi)
    h = 1e-6
    numeric = [(limit_metric(q[i] + h, lo[i], hi[i], 0.04) - limit_metric(q[i] - h, lo[i], hi[i], 0.04)) / (2 * h)
               for i in range(3)]
    np.testing.assert_allclose(grad, -np.array(numeric), rtol=1e-5)


def test_manipulability_metrics():
    J = np.array([[1.0, 2.0, 0.5], [0.0, 1.0, 3.0]])
    assert m.velocity_manipulability(J) == pytest.approx(math.sqrt(np.linalg.det(J @ J.T)))
    q, lo, hi = np.array([0.5, 0.0]), np.array([-1.0, -1.0]), np.array([1.0, 1.0])
    s = m.joint_limit_distance(q, lo, hi)[1]
    # The number of Jacobian columns is not tied to the length of q.
    assert m.singularity_joint_limit_metric(q, J, lo, hi) == pytest.approx(
        m.velocity_manipulability(J) / (1.0 + s * s))


@pytest.mark.parametrize("fn", ["joint_limit_distance", "joint_limit_distance_gradient",
                                "singularity_joint_limit_metric"])
@pytest.mark.parametrize("lengths", [(3, 2, 3), (3, 3, 2), (2, 3, 3)])
def test_metric_functions_refuse_unequal_lengths(fn, lengths):
    q, lo, hi = (np.linspace(-0.5, 0.5, n) for n in lengths)
    lo, hi = lo - 1.0, hi + 1.0
    args = (q, np.eye(2), lo, hi) if fn == "singularity_joint_limit_metric" else (q, lo, hi)
    with pytest.raises(ValueError, match="same length"):
        getattr(m, fn)(*args)
