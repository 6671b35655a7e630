"""Exception translation and classes without constructors."""
import pytest

import _compat_probe as p

TRANSLATION = [
    (0, MemoryError, "std::bad_alloc"),
    (1, ValueError, "m1"),
    (2, ValueError, "m2"),
    (3, ValueError, "m3"),
    (4, IndexError, "m4"),
    (5, ValueError, "m5"),
    (6, OverflowError, "m6"),
    (7, RuntimeError, "m7"),
    (8, RuntimeError, "m8"),
    (9, TypeError, "m9"),
    (10, RuntimeError, "m10"),
    (11, RuntimeError, "Caught an unknown exception!"),
]


@pytest.mark.parametrize("kind,exc,message", TRANSLATION, ids=[f"{t[0]}-{t[1].__name__}" for t in TRANSLATION])
def test_exception_translation(kind, exc, message):
    with pytest.raises(exc) as info:
        p.throw_kind(kind)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_pending_python_error_becomes_the_cause():
    with pytest.raises(RuntimeError, match="^m12$") as info:
        p.throw_kind(12)
    assert isinstance(info.value.__cause__, KeyError)


def test_unconvertible_result():
    with pytest.raises(TypeError) as info:
        p.unregistered()
    assert str(info.value).startswith(
        "Unable to convert function return value to a Python type! The signature was")


@pytest.mark.parametrize("cls", [p.Result, p.DerivedResult])
@pytest.mark.parametrize("args,kwargs", [((), {}), ((1,), {"x": 2})])
def test_no_constructor_text(cls, args, kwargs):
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == f"_compat_probe.{cls.__name__}: no constructor defined!"


def test_core_returned_instances_work():
    assert p.make_result().value == 4.0
    derived = p.make_derived()
    assert type(derived) is p.DerivedResult and derived.value == 4.0
