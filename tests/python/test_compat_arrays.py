"""Array conversion rules of the binding layer, on the probe's identity functions."""
import array

import numpy as np
import pytest

import _compat_probe as p


class DLPackOnly:
    """Exports its memory through DLPack only (no buffer protocol)."""

    def __init__(self, a):
        self._a = a

    def __dlpack__(self, stream=None):
        return self._a.__dlpack__()

    def __dlpack_device__(self):
        return self._a.__dlpack_device__()


def read_only(a):
    a = np.array(a, dtype=np.float64)
    a.flags.writeable = False
    return a


REFUSED = [
    ("list for vec", p.vec, [1.0, 2.0, 3.0]),
    ("tuple for vec", p.vec, (1.0, 2.0, 3.0)),
    ("bytes for vec", p.vec, b"abcdefgh"),
    ("bytearray for vec", p.vec, bytearray(8)),
    ("str for vec", p.vec, "1 2 3"),
    ("None for vec", p.vec, None),
    ("float for vec", p.vec, 1.0),
    ("numpy scalar for vec", p.vec, np.float64(1.0)),
    ("(3, 1) for vec", p.vec, np.zeros((3, 1))),
    ("1-D for mat", p.mat, np.zeros(3)),
    ("3-D for mat", p.mat, np.zeros((2, 2, 2))),
    ("length 4 for vec3", p.vec3, np.zeros(4)),
    ("length 2 for vec3", p.vec3, np.zeros(2)),
    ("list for vec3", p.vec3, [0.0, 0.0, 0.0]),
    ("(3, 4) for mat3", p.mat3, np.zeros((3, 4))),
    ("(4, 2) for rows3", p.rows3, np.zeros((4, 2))),
    ("non-numeric strings for vec", p.vec, np.array(["a", "b"])),
    ("numeric strings for vec", p.vec, np.array(["1.5", "2", "3"])),
    ("bytes strings for vec", p.vec, np.array([b"1", b"2", b"3"])),
    ("complex for vec", p.vec, np.array([1.0 + 2.0j, 3.0, 4.0])),
    ("complex with zero imaginary parts for vec", p.vec, np.zeros(3, dtype=complex)),
    ("objects for vec", p.vec, np.array([1.0, 2.0, 3.0], dtype=object)),
    ("complex for mat", p.mat, np.zeros((2, 2), dtype=np.complex64)),
]


@pytest.mark.parametrize("label,fn,arg", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_arguments_raise_type_error(label, fn, arg):
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        fn(arg)


ACCEPTED = [
    ("float64", np.array([1.0, 2.0, 3.0])),
    ("int64 copy", np.array([1, 2, 3], dtype=np.int64)),
    ("float32 copy", np.array([1, 2, 3], dtype=np.float32)),
    ("big-endian copy", np.array([1, 2, 3], dtype=">f8")),
    ("strided copy", np.array([1.0, 9.0, 2.0, 9.0, 3.0, 9.0])[::2]),
    ("read-only", read_only([1, 2, 3])),
    ("array.array", array.array("d", [1.0, 2.0, 3.0])),
    ("DLPack only", DLPackOnly(np.array([1.0, 2.0, 3.0]))),
]


@pytest.mark.parametrize("label,arg", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_accepted_vectors_convert_to_float64_copies(label, arg):
    before = np.array(arg, copy=True) if isinstance(arg, np.ndarray) else None
    out = p.vec(arg)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [1.0, 2.0, 3.0])
    if before is not None:
        assert arg.dtype == before.dtype
        np.testing.assert_array_equal(arg, before)


def test_result_is_independent_of_argument():
    a = np.array([1.0, 2.0, 3.0])
    out = p.vec(a)
    out[0] = 42.0
    assert a[0] == 1.0


def test_empty_shapes():
    assert p.vec(np.zeros(0)).shape == (0,)
    assert p.mat(np.zeros((0, 0))).shape == (0, 0)
    assert p.mat(np.zeros((0, 3))).shape == (0, 3)


@pytest.mark.parametrize("order", ["C", "F"])
def test_matrix_keeps_elements_whatever_the_memory_order(order):
    a = np.array(np.arange(6.0).reshape(2, 3), order=order)
    assert p.element(a, 0, 2) == 2.0
    assert p.element(a, 1, 0) == 3.0
    out = p.mat(a)
    np.testing.assert_array_equal(out, a)
    assert out.flags.f_contiguous


def test_list_accepted_where_a_list_is_expected():
    assert p.vectors([np.zeros(2), np.zeros(3)]) == 2
    assert p.vectors((np.zeros(1),)) == 1
    assert p.vectors([]) == 0
    with pytest.raises(TypeError):
        p.vectors([[1.0, 2.0]])  # the items are arrays: inner lists are refused


def test_none_only_for_optional():
    assert p.opt_vec(None) is False
    assert p.opt_vec(np.zeros(2)) is True
    with pytest.raises(TypeError):
        p.vec(None)


@pytest.mark.parametrize("n", [3, 200])
def test_results_are_writable_and_own_their_data(n):
    out = p.ones(n)
    assert out.shape == (n,) and out.dtype == np.float64
    assert out.flags.writeable and out.flags.c_contiguous
    assert out.base is None or type(out.base).__name__ == "PyCapsule"
    out[:] = -1.0
    np.testing.assert_array_equal(p.ones(n), np.arange(n, dtype=np.float64))


@pytest.mark.parametrize("shape", [(2, 3), (20, 10)])
def test_matrix_results_are_fortran_ordered(shape):
    out = p.ones_mat(*shape)
    assert out.shape == shape and out.flags.f_contiguous and out.flags.writeable


def test_reference_results_are_copies():
    first = p.stored()
    first[0] = 0.0
    assert p.stored()[0] == 2.0
    assert p.fixed_result().flags.writeable


def test_overloads_prefer_exact_float64():
    assert p.f(np.zeros(2)) == 1
    assert p.f(np.zeros(2, dtype=np.int64)) == 2  # the no-convert pass picks the object overload


SIGNATURES = [
    (p.vec, "numpy.ndarray[dtype=float64, shape=(*), order='C']"),
    (p.vec3, "numpy.ndarray[dtype=float64, shape=(3), order='C']"),
    (p.vec6, "numpy.ndarray[dtype=float64, shape=(6), order='C']"),
    (p.mat, "numpy.ndarray[dtype=float64, shape=(*, *), order='F']"),
    (p.mat3, "numpy.ndarray[dtype=float64, shape=(3, 3), order='F']"),
    (p.mat4, "numpy.ndarray[dtype=float64, shape=(4, 4), order='F']"),
    (p.rows3, "numpy.ndarray[dtype=float64, shape=(3, *), order='F']"),
    (p.rows6, "numpy.ndarray[dtype=float64, shape=(6, *), order='F']"),
]


@pytest.mark.parametrize("fn,text", SIGNATURES, ids=[s[1] for s in SIGNATURES])
def test_signature_texts(fn, text):
    assert text in fn.__doc__
