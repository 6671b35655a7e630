"""AccelerationSolveOptions: defaults, field order and docstrings, and per kind of field what a read
returns (a copy, or items that are the stored records) and what a write accepts or refuses."""
import gc

import numpy as np
import pytest

import _soravel_impl as m
from acceleration_record_table import accepted_values, refused_values, snapshot

O = m.AccelerationSolveOptions
LISTS = [
    ("affine_constraints", m.AffineAccelerationConstraint),
    ("frozen_next_velocity_constraints", m.FrozenNextVelocityConstraint),
    ("task_acceleration_bounds", m.TaskAccelerationBounds),
    ("centroidal_momentum_rate_objectives", m.CentroidalMomentumRateObjective),
    ("centroidal_momentum_rate_bounds", m.CentroidalMomentumRateBounds),
    ("contact_acceleration_constraints", m.ContactAccelerationConstraint),
    ("tight_point_constraints", m.TightPointAccelerationConstraint),
    ("tight_frame_pose_constraints", m.TightFramePoseAccelerationConstraint),
    ("relative_pose_constraints", m.RelativePoseAccelerationConstraint),
    ("torso_pose_bound_constraints", m.TorsoPoseBoundAccelerationConstraint),
    ("com_support_polygon_constraints", m.ComSupportPolygonAccelerationConstraint),
    ("capture_point_constraints", m.CapturePointAccelerationConstraint),
    ("zmp_constraints", m.ZmpAccelerationConstraint),
]
INDEX_LISTS = ["zero_acceleration_joint_indices", "zero_next_velocity_joint_indices",
               "fixed_current_position_joint_indices"]
SWITCHES = ["apply_velocity_limits", "apply_position_limits", "allow_state_box_task_fallback",
            "collect_task_diagnostics"]
OPTIONAL_RECORDS = [("generalized_acceleration_allocation", m.GeneralizedAccelerationAllocation),
                    ("effort_constraints", m.EffortConstraintOptions)]
FIELDS = ["acceleration_limits_override"] + SWITCHES + [f for f, _ in OPTIONAL_RECORDS] + \
    [f for f, _ in LISTS] + INDEX_LISTS
NESTED_COPY = "A copy: changing the record read here changes nothing; read it, change it and assign it back."
ITEMS = (" Each read makes a new list whose items are the stored records: a write into an item changes the options, "
         "an append to the list is lost; assign a list to replace them all.")
# The two docstrings the record has always had, whole; the others end with what a read gives.
DOCS = {
    "allow_state_box_task_fallback": "Allow an explicit MIN_ERROR fallback when the compatible state box requires "
                                     "nonzero braking acceleration.",
    "collect_task_diagnostics": "Retain rich per-task acceleration diagnostics. Disable in latency-sensitive loops "
                                "that only require scales and errors.",
}

# (field, kind) for the shared tables of the record tests; two kinds are this record's own.
KINDS = [("acceleration_limits_override", "optvec")] + [(f, "bool") for f in SWITCHES] + \
    [(f, ("optrec", c)) for f, c in OPTIONAL_RECORDS] + [(f, ("items", c)) for f, c in LISTS] + \
    [(f, "ints") for f in INDEX_LISTS]


def refused(kind):
    if kind == "ints":
        return [None, "ab", b"ab", 3, [None], [1.0], [2 ** 31], [-2 ** 31 - 1], [np.float64(1.0)], ["1"], [True, 1.5]]
    if kind[0] == "optrec":
        other = m.EffortConstraintOptions if kind[1] is m.GeneralizedAccelerationAllocation \
            else m.GeneralizedAccelerationAllocation
        return [other(), kind[1].__new__(kind[1]), 1, "x", [kind[1]()], np.zeros(2), O()]
    return refused_values(kind)


def accepted(kind):
    if kind == "ints":
        return [([-1, 0, 2 ** 31 - 1], ("list", (("int", -1), ("int", 0), ("int", 2 ** 31 - 1)))),
                ((3, np.int64(4)), ("list", (("int", 3), ("int", 4)))), ([], ("list", ()))]
    if kind[0] == "optrec":
        r = kind[1]()
        return [(r, snapshot(r)), (None, None)]
    return accepted_values(kind)


def picture(value):
    return snapshot(value) if value is not None else None


def test_defaults_order_and_docstrings():
    assert O.__doc__ is None and O.__module__ == "_soravel_impl"
    assert [name for name in vars(O) if not name.startswith("_")] == FIELDS
    for name in FIELDS:
        assert isinstance(vars(O)[name], property) and vars(O)[name].fset is not None
        doc = vars(O)[name].__doc__
        if name in DOCS:
            assert doc == DOCS[name], name
        else:
            ending = NESTED_COPY if name in dict(OPTIONAL_RECORDS) else ITEMS if name in dict(LISTS) else \
                "A read is a new list." if name in INDEX_LISTS else "."
            assert doc and doc.endswith(ending), name
    o = O()
    assert o.acceleration_limits_override is None
    assert all(getattr(o, f) is True for f in SWITCHES)
    assert o.generalized_acceleration_allocation is None and o.effort_constraints is None
    assert all(getattr(o, f) == [] for f, _ in LISTS) and all(getattr(o, f) == [] for f in INDEX_LISTS)
    with pytest.raises(TypeError):
        O(1)
    with pytest.raises(TypeError):
        O(apply_velocity_limits=False)
    with pytest.raises(AttributeError):
        o.not_a_field = 1


@pytest.mark.parametrize("field,kind", KINDS, ids=[f for f, _ in KINDS])
def test_writes_accept_their_kind_and_refuse_the_rest_keeping_the_field(field, kind):
    o = O()
    for value, want in accepted(kind):
        setattr(o, field, value)
        assert picture(getattr(o, field)) == want, repr(value)
    value, want = accepted(kind)[0]
    setattr(o, field, value)
    for bad in refused(kind):
        with pytest.raises(TypeError):
            setattr(o, field, bad)
        assert picture(getattr(o, field)) == want, repr(bad)


def test_optional_array_reads_a_new_copy():
    o = O()
    o.acceleration_limits_override = np.array([1, 2, 3])
    a, b = o.acceleration_limits_override, o.acceleration_limits_override
    assert a.dtype == np.float64 and a.tolist() == [1.0, 2.0, 3.0] and a is not b
    a[0] = 9.0
    assert o.acceleration_limits_override[0] == 1.0
    with pytest.raises(TypeError):
        o.acceleration_limits_override = np.zeros((3, 1))
    o.acceleration_limits_override = None
    assert o.acceleration_limits_override is None


@pytest.mark.parametrize("field,cls", OPTIONAL_RECORDS)
def test_optional_records_are_copied_both_ways(field, cls):
    o = O()
    r = cls()
    first = "metric_diagonal" if cls is m.GeneralizedAccelerationAllocation else "margin_fraction"
    value = np.ones(2) if cls is m.GeneralizedAccelerationAllocation else 0.25
    setattr(r, first, value)
    setattr(o, field, r)
    setattr(r, first, 2 * value)  # the caller's object is not the stored one
    got = getattr(o, field)
    assert snapshot(getattr(got, first)) == snapshot(value)
    setattr(got, first, 3 * value)  # nor is a read
    assert snapshot(getattr(getattr(o, field), first)) == snapshot(value)
    assert getattr(o, field) is not getattr(o, field)
    setattr(o, field, None)
    assert getattr(o, field) is None


@pytest.mark.parametrize("field,cls", LISTS, ids=[f for f, _ in LISTS])
def test_list_items_are_the_stored_records(field, cls):
    o = O()
    r = cls()
    r.source_id = "a"
    setattr(o, field, [r])
    r.source_id = "changed later"  # the list holds a copy of the assigned record
    items = getattr(o, field)
    assert items[0].source_id == "a"
    items[0].source_id = "b"  # an item is the stored record
    assert getattr(o, field)[0].source_id == "b"
    items.append(cls())
    items.reverse()  # the read list is the caller's own
    assert len(getattr(o, field)) == 1
    setattr(o, field, ())
    assert getattr(o, field) == []


def test_an_item_keeps_its_options_alive():
    o = O()
    o.affine_constraints = [m.AffineAccelerationConstraint()]
    item = o.affine_constraints[0]
    del o
    gc.collect()
    item.source_id = "still here"
    assert item.source_id == "still here"


def test_index_lists_read_new_lists_and_are_not_range_checked():
    o = O()
    o.zero_acceleration_joint_indices = [-1, 7, 7]
    got = o.zero_acceleration_joint_indices
    got.append(3)
    assert o.zero_acceleration_joint_indices == [-1, 7, 7]


def test_an_optional_record_is_changed_by_assigning_it_back():
    o = m.AccelerationSolveOptions()
    o.effort_constraints = m.EffortConstraintOptions()
    o.effort_constraints.margin_fraction = 0.5  # a copy: nothing changes
    assert o.effort_constraints.margin_fraction == 0.0
    effort = o.effort_constraints
    effort.margin_fraction = 0.5
    o.effort_constraints = effort
    assert o.effort_constraints.margin_fraction == 0.5
