"""SO(3) logarithm and exponential, and the quaternion conversions in both component orders."""
import math

import numpy as np
import pytest

import _soravel_impl as m


def rot_x(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])


def rot_axis(axis, angle):
    axis = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    K = np.array([[0.0, -axis[2], axis[1]], [axis[2], 0.0, -axis[0]], [-axis[1], axis[0], 0.0]])
    return np.eye(3) + math.sin(angle) * K + (1.0 - math.cos(angle)) * K @ K


S2 = math.sqrt(0.5)
WXYZ = [
    ("identity", np.eye(3), (1.0, 0.0, 0.0, 0.0)),
    ("half turn about x", np.diag([1.0, -1.0, -1.0]), (0.0, 1.0, 0.0, 0.0)),
    ("-90 deg about z", np.array([[0.0, 1.0, 0.0], [-1.0, 0.0, 0.0], [0.0, 0.0, 1.0]]), (S2, 0.0, 0.0, -S2)),
    ("-150 deg about x keeps w < 0", rot_x(math.radians(-150.0)),
     (-math.sin(math.radians(15.0)), math.cos(math.radians(15.0)), 0.0, 0.0)),
    ("zero matrix", np.zeros((3, 3)), (0.0, 1.0, 0.0, 0.0)),
    ("twice the identity", 2.0 * np.eye(3), (1.0, 0.0, 0.0, 0.0)),
]


@pytest.mark.parametrize("label,R,q", WXYZ, ids=[w[0] for w in WXYZ])
def test_matrix_to_quaternion(label, R, q):
    wxyz = m.matrix_to_quaternion_wxyz(R)
    assert type(wxyz) is tuple and len(wxyz) == 4 and all(type(c) is float for c in wxyz)
    np.testing.assert_allclose(wxyz, q, atol=1e-12)
    xyzw = m.matrix_to_quaternion_xyzw(rotation=R)
    assert isinstance(xyzw, np.ndarray) and xyzw.shape == (4,) and xyzw.dtype == np.float64
    np.testing.assert_array_equal(xyzw, [wxyz[1], wxyz[2], wxyz[3], wxyz[0]])


def test_identity_exact():
    assert m.matrix_to_quaternion_wxyz(np.eye(3)) == (1.0, 0.0, 0.0, 0.0)
    np.testing.assert_array_equal(m.matrix_to_quaternion_xyzw(np.eye(3)), [0.0, 0.0, 0.0, 1.0])


@pytest.mark.parametrize("wxyz", [(2.0, 0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 0.0)], ids=["scaled", "zero"])
def test_quaternion_to_matrix_normalises_but_leaves_zero(wxyz):
    np.testing.assert_array_equal(m.quaternion_wxyz_to_matrix(*wxyz), np.eye(3))


def test_quaternion_to_matrix_formula_and_orders():
    w, x, y, z = 0.3, -0.5, 0.7, 0.2
    n = math.sqrt(w * w + x * x + y * y + z * z)
    w, x, y, z = w / n, x / n, y / n, z / n
    expected = np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])
    R = m.quaternion_wxyz_to_matrix(0.3, -0.5, 0.7, 0.2)
    assert R.shape == (3, 3) and R.flags.f_contiguous
    np.testing.assert_allclose(R, expected, atol=1e-15)
    np.testing.assert_array_equal(m.quaternion_xyzw_to_matrix(-0.5, 0.7, 0.2, 0.3), R)
    np.testing.assert_array_equal(m.quaternion_xyzw_to_matrix(x=-0.5, y=0.7, z=0.2, w=0.3), R)
    np.testing.assert_array_equal(m.quaternion_wxyz_to_matrix(1, 0, 0, 0), np.eye(3))  # ints convert


ROTATIONS = [rot_axis([1.0, 2.0, -0.5], a) for a in (1e-9, 0.4, 2.0, 3.0, math.pi - 1e-6)] + [rot_x(math.pi)]


@pytest.mark.parametrize("R", ROTATIONS)
def test_round_trips(R):
    np.testing.assert_allclose(m.quaternion_wxyz_to_matrix(*m.matrix_to_quaternion_wxyz(R)), R, atol=1e-14)
    np.testing.assert_allclose(m.quaternion_xyzw_to_matrix(*m.matrix_to_quaternion_xyzw(R)), R, atol=1e-14)
    w = m.log3(R)
    assert 0.0 <= np.linalg.norm(w) <= math.pi + 1e-12
    np.testing.assert_allclose(m.exp3(w), R, atol=1e-12)


def test_log_exp_known_values():
    np.testing.assert_array_equal(m.exp3(np.zeros(3)), np.eye(3))
    np.testing.assert_array_equal(m.log3(np.eye(3)), np.zeros(3))
    omega = np.array([0.2, -0.4, 0.9])
    np.testing.assert_allclose(m.exp3(omega=omega), rot_axis(omega, np.linalg.norm(omega)), atol=1e-15)
    np.testing.assert_allclose(m.log3(rotation=m.exp3(omega)), omega, atol=1e-14)
    assert m.exp3(omega).flags.f_contiguous and m.log3(np.eye(3)).shape == (3,)


@pytest.mark.parametrize("call", [
    lambda: m.log3(np.eye(4)),
    lambda: m.log3([[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]]),
    lambda: m.exp3(np.zeros(4)),
    lambda: m.exp3([0.0, 0.0, 0.0]),
    lambda: m.matrix_to_quaternion_wxyz(np.eye(3)[:2]),
    lambda: m.quaternion_wxyz_to_matrix(1.0, 0.0, 0.0),
    lambda: m.quaternion_wxyz_to_matrix(1.0, 0.0, 0.0, "0"),
], ids=["log3 4x4", "log3 list", "exp3 length 4", "exp3 list", "2x3 matrix", "three floats", "str"])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_non_finite_values_propagate():
    q = m.matrix_to_quaternion_wxyz(np.full((3, 3), math.nan))
    assert any(math.isnan(c) for c in q)
    assert np.isnan(m.quaternion_wxyz_to_matrix(math.nan, 0.0, 0.0, 0.0)).any()
    assert np.isnan(m.exp3(np.array([math.nan, 0.0, 0.0]))).any()


def test_docstrings_name_the_arguments():
    assert "rotation" in m.log3.__doc__ and "axis-angle" in m.log3.__doc__
    assert "omega" in m.exp3.__doc__
    for fn in [m.matrix_to_quaternion_wxyz, m.matrix_to_quaternion_xyzw]:
        assert "rotation: numpy.ndarray[dtype=float64, shape=(3, 3), order='F']" in fn.__doc__
