"""SE3 value semantics, operations, text form, and ReferenceFrame."""
import enum
import math

import numpy as np
import pytest

import _soravel_impl as m


def rot_z(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


R0 = rot_z(0.3) @ np.array([[1.0, 0.0, 0.0], [0.0, 0.0, -1.0], [0.0, 1.0, 0.0]])
T0 = np.array([0.1, -0.25, 1.5])


def test_reference_frame():
    assert issubclass(m.ReferenceFrame, enum.Enum) and not issubclass(m.ReferenceFrame, int)
    assert [(f.name, f.value) for f in m.ReferenceFrame] == [
        ("WORLD", 0), ("LOCAL", 1), ("LOCAL_WORLD_ALIGNED", 2)]
    assert m.ReferenceFrame.__module__ == "_soravel_impl"
    for name in ["WORLD", "LOCAL", "LOCAL_WORLD_ALIGNED"]:
        assert not hasattr(m, name)


@pytest.mark.parametrize("order", ["C", "F"])
def test_rotation_kept_element_by_element_whatever_the_memory_order(order):
    M = m.SE3(np.array(R0, order=order), T0)
    np.testing.assert_array_equal(M.rotation, R0)
    assert M.rotation.flags.f_contiguous
    np.testing.assert_array_equal(M.translation, T0)


def test_rt_equals_constructor_and_keywords_work():
    assert m.SE3.Rt(R0, T0) == m.SE3(R0, T0)
    assert m.SE3.Rt(R=R0, t=T0) == m.SE3(rotation=R0, translation=T0)


def test_default_is_identity():
    M = m.SE3()
    np.testing.assert_array_equal(M.homogeneous(), np.eye(4))


@pytest.mark.parametrize("getter", [
    lambda M: M.rotation, lambda M: M.R, lambda M: M.translation, lambda M: M.t,
    lambda M: M.homogeneous(), lambda M: M.A,
], ids=["rotation", "R", "translation", "t", "homogeneous", "A"])
def test_getters_return_copies(getter):
    M = m.SE3(R0, T0)
    a = getter(M)
    assert a.flags.writeable
    a[...] = 7.0
    assert M == m.SE3(R0, T0)


def test_setters_copy_into_the_value():
    M = m.SE3()
    R = R0.copy()
    M.rotation = R
    M.translation = T0
    R[0, 0] = 9.0
    assert M == m.SE3(R0, T0)
    for name in ["R", "t", "A"]:
        with pytest.raises(AttributeError):
            setattr(M, name, getattr(M, name))


def test_homogeneous_layout():
    H = m.SE3(R0, T0).homogeneous()
    assert H.shape == (4, 4) and H.flags.f_contiguous
    np.testing.assert_array_equal(H[:3, :3], R0)
    np.testing.assert_array_equal(H[:3, 3], T0)
    np.testing.assert_array_equal(H[3], [0.0, 0.0, 0.0, 1.0])
    np.testing.assert_array_equal(m.SE3(R0, T0).A, H)


def test_composition_inverse_and_points():
    A = m.SE3(R0, T0)
    B = m.SE3(rot_z(-1.1), np.array([2.0, 0.5, -0.3]))
    p = np.array([0.3, -0.7, 0.2])
    np.testing.assert_allclose((A * B).homogeneous(), A.homogeneous() @ B.homogeneous(), atol=1e-15)
    np.testing.assert_allclose((A * B).act(p), A.act(B.act(p)), atol=1e-15)
    np.testing.assert_allclose(A.act(p), R0 @ p + T0, atol=1e-15)
    np.testing.assert_allclose(A.actInv(A.act(p)), p, atol=1e-15)
    np.testing.assert_allclose(A.inverse().homogeneous(), np.linalg.inv(A.homogeneous()), atol=1e-15)
    np.testing.assert_allclose((A * A.inverse()).homogeneous(), np.eye(4), atol=1e-15)


def test_results_are_new_objects():
    A = m.SE3(R0, T0)
    assert A.inverse() is not A
    product = A * m.SE3()
    product.translation = np.zeros(3)
    np.testing.assert_array_equal(A.translation, T0)


def test_inverse_uses_the_transpose_even_for_a_non_rotation():
    S = np.array([[2.0, 1.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 3.0]])
    inv = m.SE3(S, T0).inverse()
    np.testing.assert_array_equal(inv.rotation, S.T)
    np.testing.assert_array_equal(inv.translation, -(S.T @ T0))


def test_zero_rotation_is_accepted():
    Z = m.SE3(np.zeros((3, 3)), T0)
    inv = Z.inverse()
    np.testing.assert_array_equal(inv.rotation, np.zeros((3, 3)))
    np.testing.assert_array_equal(inv.translation, np.zeros(3))
    np.testing.assert_array_equal(Z.actInv(np.array([1.0, 2.0, 3.0])), np.zeros(3))


def test_equality_is_exact():
    A = m.SE3(R0, T0)
    assert A == m.SE3(R0.copy(), T0.copy()) and not (A != m.SE3(R0, T0))
    assert m.SE3(np.eye(3), np.zeros(3)) == m.SE3(np.eye(3), -np.zeros(3))
    nudged = T0.copy()
    nudged[2] = np.nextafter(nudged[2], 2.0)
    assert A != m.SE3(R0, nudged)
    nan = m.SE3(np.eye(3), np.array([0.0, math.nan, 0.0]))
    assert not (nan == nan) and nan != nan


def test_other_operands_fall_back_to_python():
    A = m.SE3()
    assert (A == 5) is False and (A != 5) is True
    with pytest.raises(TypeError):
        A * 5
    with pytest.raises(TypeError):
        A.act(np.zeros(4))
    with pytest.raises(TypeError):
        m.SE3([[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]], [0.0, 0.0, 0.0])


def test_non_finite_values_are_kept():
    M = m.SE3(np.full((3, 3), math.inf), np.array([math.nan, 0.0, 0.0]))
    assert np.isinf(M.rotation).all() and math.isnan(M.translation[0])


REPRS = [
    ((0.1, -0.25, 1.5), "SE3(translation=  0.1 -0.25   1.5, rotation=<3x3 matrix>)"),
    ((0.0, 0.0, 0.0), "SE3(translation=0 0 0, rotation=<3x3 matrix>)"),
    ((1234567.0, 1.0, 2.0), "SE3(translation=1.23457e+06           1           2, rotation=<3x3 matrix>)"),
    ((1e-05, -3.0, 100.0), "SE3(translation=1e-05    -3   100, rotation=<3x3 matrix>)"),
    ((0.5, 1.0 / 3.0, -2.0), "SE3(translation=     0.5 0.333333       -2, rotation=<3x3 matrix>)"),
]


@pytest.mark.parametrize("t,text", REPRS, ids=[r[1] for r in REPRS])
def test_text_form(t, text):
    M = m.SE3(R0, np.array(t))
    assert repr(M) == text
    assert str(M) == text
