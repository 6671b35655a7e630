"""Strict bool, int and str conversions of the binding layer."""
from decimal import Decimal

import numpy as np
import pytest

import _compat_probe as p


def set_on(value):
    p.Record().on = value


def set_flag_item(value):
    p.flags([True, value])


REFUSED = [
    ("bool arg 1", p.flag, 1),
    ("bool arg 0", p.flag, 0),
    ("bool arg None", p.flag, None),
    ("bool arg numpy.bool_", p.flag, np.bool_(True)),
    ("bool arg 2.5", p.flag, 2.5),
    ("bool setter 1", set_on, 1),
    ("bool setter None", set_on, None),
    ("bool setter numpy.bool_", set_on, np.bool_(False)),
    ("bool item 1", set_flag_item, 1),
    ("bool item numpy.bool_", set_flag_item, np.bool_(True)),
    ("int 2**31", p.int_arg, 2**31),
    ("int -2**31-1", p.int_arg, -(2**31) - 1),
    ("int 2.0", p.int_arg, 2.0),
    ("int numpy.float32", p.int_arg, np.float32(2.5)),
    ("int Decimal", p.int_arg, Decimal("3")),
    ("int str", p.int_arg, "3"),
    ("unsigned -1", p.unsigned_arg, -1),
    ("size 2**64", p.size_arg, 2**64),
    ("str bytes", p.str_arg, b"x"),
    ("str None", p.str_arg, None),
]


@pytest.mark.parametrize("label,fn,arg", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_scalars_raise_type_error(label, fn, arg):
    with pytest.raises(TypeError):
        fn(arg)


def test_accepted_scalars():
    assert p.flag(True) is True and p.flag(False) is False
    assert p.flags([True, False]) == [True, False]
    assert p.flags(()) == []
    assert p.int_arg(np.int64(3)) == 3 and type(p.int_arg(np.int64(3))) is int
    assert p.int_arg(2**31 - 1) == 2**31 - 1
    assert p.size_arg(2**64 - 1) == 2**64 - 1
    assert p.float_arg(2) == 2.0 and p.float_arg(np.float32(0.5)) == 0.5
    assert p.str_arg("é") == "é"
    r = p.Record()
    r.on = True
    assert r.on is True
