"""Core enums bound as enum.Enum classes, on the probe's Color."""
import enum

import pytest

import _compat_probe as p


def test_enum_class_shape():
    assert issubclass(p.Color, enum.Enum) and not issubclass(p.Color, int)
    assert [c.name for c in p.Color] == ["RED", "GREEN", "BLUE"]
    assert [c.value for c in p.Color] == [0, 1, 2]
    assert p.Color(1) is p.Color.GREEN
    assert p.Color.RED != 0
    assert p.Color.__doc__ == "Probe colours"
    assert p.Color.__module__ == "_compat_probe"
    assert p.Color.__qualname__ == "Color"
    assert not hasattr(p, "RED")


def test_members_and_ints_convert():
    assert p.e(p.Color.BLUE) is p.Color.BLUE
    assert p.e(1) is p.Color.GREEN
    assert p.color_default() is p.Color.BLUE


@pytest.mark.parametrize("bad", [5, -1, True, "RED", 0.0, None, 2**70])
def test_other_values_are_refused(bad):
    with pytest.raises(TypeError):
        p.e(bad)


def test_overloads_prefer_exact_int():
    assert p.e2(1) == "int"
    assert p.e2(p.Color.RED) == "enum"


def test_unknown_result_value_raises_return_conversion_error():
    with pytest.raises(TypeError, match="^Unable to convert function return value to a Python type! "
                                        "The signature was"):
        p.bad_color()
