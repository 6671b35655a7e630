"""Array views on record fields: writes persist, owners stay alive, resizes never free viewed memory.

Also run under valgrind by CTest: every case here must leave no invalid read behind.
"""
import gc
import weakref

import numpy as np
import pytest

import _compat_probe as p


@pytest.fixture(autouse=True)
def no_tokens_left():
    yield
    gc.collect()
    assert p.view_tokens() == 0
    assert p.retired_storages() == 0


def test_view_writes_persist_and_keep_the_record_alive():
    r = p.Record()
    ref = weakref.ref(r)
    v = r.v
    v[0] = 5.0
    assert r.v[0] == 5.0
    m = r.m
    m[1, 2] = 3.0
    assert r.m[1, 2] == 3.0 and m.flags.f_contiguous
    del r
    gc.collect()
    assert ref() is not None
    v[1] = 1.0
    del v, m
    gc.collect()
    assert ref() is None


def test_read_only_property_gives_a_writable_view():
    r = p.Record()
    v = r.v_ro
    assert v.flags.writeable
    v[2] = 7.0
    assert r.v[2] == 7.0
    with pytest.raises(AttributeError):
        r.v_ro = np.zeros(3)


def test_old_views_follow_same_size_and_survive_resizes():
    r = p.Record()
    v = r.v
    r.v = np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(v, [1.0, 2.0, 3.0])
    r.v = np.arange(5.0)
    assert p.retired_storages() == 1
    np.testing.assert_array_equal(v, [1.0, 2.0, 3.0])  # detached, still readable
    v[0] = -1.0
    np.testing.assert_array_equal(r.v, np.arange(5.0))
    m = r.m
    r.m = np.ones((4, 4))
    np.testing.assert_array_equal(m, np.zeros((2, 3)))
    del v, m


def test_fixed_size_fields_assign_in_place():
    r = p.Record()
    f = r.fixed
    r.fixed = np.eye(3)
    np.testing.assert_array_equal(f, np.eye(3))
    with pytest.raises(TypeError):
        r.fixed = np.eye(4)


def test_optional_fields_read_none_then_copies():
    r = p.Record()
    assert r.opt_any is None and r.opt_typed is None
    r.opt_any = np.ones(2)
    copy = r.opt_any
    copy[0] = 9.0
    np.testing.assert_array_equal(r.opt_any, [1.0, 1.0])
    with pytest.raises(RuntimeError):
        r.opt_any = [1.0, 2.0]
    np.testing.assert_array_equal(r.opt_any, [1.0, 1.0])
    r.opt_typed = np.zeros(3)
    with pytest.raises(TypeError):
        r.opt_typed = [1.0]
    np.testing.assert_array_equal(r.opt_typed, np.zeros(3))
    r.opt_any = None
    r.opt_typed = None
    assert r.opt_any is None and r.opt_typed is None


def test_nested_record_writes_reach_the_owner():
    r = p.Record()
    n = r.nested
    n.k = 2.0
    n.w[1] = 3.0
    assert r.nested.k == 2.0 and r.nested.w[1] == 3.0
    other = p.Nested()
    other.k = 5.0
    other.w = np.ones(4)
    w = r.nested.w
    r.nested = other
    assert r.nested.k == 5.0 and r.nested.w.shape == (4,)
    np.testing.assert_array_equal(w, [0.0, 3.0])
    ref = weakref.ref(r)
    del r, other
    gc.collect()
    assert ref() is not None  # n and w keep it
    del n, w


def test_items_survive_reassignment_of_their_list():
    r = p.Record()
    entries = r.entries
    assert len(entries) == 2
    entries[0].x[0] = 7.0
    assert r.entries[0].x[0] == 7.0
    old_x = entries[1].x
    r.entries = [p.Entry()]
    assert len(r.entries) == 1
    assert entries[0].x[0] == 7.0
    old_x[1] = 4.0
    assert r.entries[0].x[1] == 0.0
    del entries, old_x
