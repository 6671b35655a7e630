"""The acceleration records and enums: classes, field order, defaults and docstrings, their place in
the module, copy semantics by kind of field, and the conversions their setters accept or refuse."""
import enum

import numpy as np
import pytest

import _soravel_impl as m
from acceleration_record_table import ENUMS, FIELDS, RECORDS, accepted_values, expected, refused_values, snapshot

# Registration order in the module (the solve options come between the geometric records and the
# collision policy, the diagnostics after the task reference).
MODULE_ORDER = [
    "CollisionGeometryPair", "CollisionPairMinimumDistance", "CollisionConstraintDefinition",
    "ComSupportPolygonConstraintDefinition", "RelativePoseConstraintDefinition", "TightPointConstraintDefinition",
    "TightFramePoseConstraintDefinition", "TorsoPoseBoundDefinition",
    "ComSupportPolygonOutsidePolicy", "CollisionConstraintOutsidePolicy", "AccelerationCollisionRegime",
    "AffineAccelerationConstraint", "FrozenNextVelocityConstraint", "TaskAccelerationBounds",
    "CentroidalMomentumRateObjective", "CentroidalMomentumRateBounds", "GeneralizedAccelerationAllocation",
    "EffortConstraintOptions", "ContactAccelerationConstraint",
    "GeometricConstraintAccelerationPolicy", "ComSupportPolygonAccelerationPolicy",
    "ComSupportPolygonAccelerationConstraint", "CapturePointAccelerationConstraint", "ZmpAccelerationConstraint",
    "TightPointAccelerationConstraint", "TightFramePoseAccelerationConstraint", "RelativePoseAccelerationConstraint",
    "TorsoPoseBoundAccelerationConstraint",
    "CollisionConstraintAccelerationPolicy", "AccelerationTaskReference",
]
FIELD_CASES = [(cls, field, kind, default) for cls, _, fields in RECORDS for field, kind, default in fields]


def field_id(case):
    return f"{case[0].__name__}.{case[1]}"


def test_names_follow_the_kinematics_solver_in_registration_order():
    names = list(vars(m))
    positions = [names.index(name) for name in MODULE_ORDER]
    assert positions == sorted(positions)
    assert names.index("KinematicsSolver") < positions[0]
    assert [cls.__name__ for cls, _, _ in RECORDS] == [n for n in MODULE_ORDER if not n.endswith(
        ("OutsidePolicy", "Regime"))]


@pytest.mark.parametrize("cls,doc,fields", RECORDS, ids=[r[0].__name__ for r in RECORDS])
def test_record_class_fields_defaults_and_docstring(cls, doc, fields):
    assert cls.__module__ == "_soravel_impl" and cls.__doc__ == doc
    public = [name for name in vars(cls) if not name.startswith("_")]
    assert public == [name for name, _, _ in fields]
    assert all(isinstance(vars(cls)[name], property) and vars(cls)[name].fset is not None for name in public)
    r = cls()
    for name, _, default in fields:
        assert snapshot(getattr(r, name)) == expected(default), name
        if isinstance(default, np.ndarray):
            assert getattr(r, name).dtype == np.float64
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(source_id="x")
    with pytest.raises(AttributeError):
        r.not_a_field = 1


def test_table_defaults_named_by_the_parts():
    d = m.CollisionConstraintDefinition()
    assert (d.min_distance, d.include_pairs, d.exclude_pairs, d.pair_minimum_distances) == (0.05, [], [], [])
    p = m.ComSupportPolygonConstraintDefinition()
    assert (p.support_polygon.shape, p.frame_name, p.margin) == ((0, 0), "world", 0.0)
    c = m.ComSupportPolygonAccelerationPolicy()
    assert [c.rate_limit, c.acceleration_limit, c.braking_acceleration, c.boundary_epsilon, c.outside_recovery_scale,
            c.outside_min_recovery_speed] == [0.4, 0.1, 0.1, 1e-4, 0.2, 0.01]
    assert c.outside_policy is m.ComSupportPolygonOutsidePolicy.RECOVER_NON_WORSENING
    k = m.CollisionConstraintAccelerationPolicy()
    assert [k.proximity_activation_enabled, k.activation_margin, k.maximum_approach_rate,
            k.maximum_inward_acceleration, k.minimum_braking_acceleration, k.recovery_scale,
            k.minimum_recovery_rate, k.maximum_recovery_rate] == [True, 0.05, 0.4, 0.1, 0.1, 0.2, 0.01, 0.15]
    assert k.outside_policy is m.CollisionConstraintOutsidePolicy.RECOVER_NON_WORSENING
    np.testing.assert_array_equal(m.CentroidalMomentumRateObjective().hdot_feedforward, np.zeros(6))
    assert m.ContactAccelerationConstraint().type is m.ContactType.RIGID_CONTACT
    ref = m.AccelerationTaskReference()
    assert (ref.proportional_gain, ref.derivative_gain) == (1.0, 1.0)
    assert m.EffortConstraintOptions().limits_override is None
    assert m.ZmpAccelerationConstraint().definition.frame_name == "world"
    assert m.CapturePointAccelerationConstraint().omega is None
    assert m.TorsoPoseBoundAccelerationConstraint().definition.reference_pose is None


@pytest.mark.parametrize("cls,members", ENUMS, ids=[e[0].__name__ for e in ENUMS])
def test_enums_are_plain_and_not_exported(cls, members):
    assert issubclass(cls, enum.Enum) and not issubclass(cls, int)
    assert [(e.name, e.value) for e in cls] == members
    assert cls.__module__ == "_soravel_impl"
    for name, value in members:
        assert cls[name] != value and cls(value) is cls[name]
        assert name not in vars(m) or vars(m)[name] is not cls[name]


@pytest.mark.parametrize("case", FIELD_CASES, ids=field_id)
def test_setters_refuse_other_kinds_and_keep_the_field(case):
    cls, field, kind, _ = case
    r = cls()
    value, picture = accepted_values(kind)[0]
    setattr(r, field, value)
    for bad in refused_values(kind):
        with pytest.raises(TypeError):
            setattr(r, field, bad)
        assert snapshot(getattr(r, field)) == picture, repr(bad)


@pytest.mark.parametrize("case", FIELD_CASES, ids=field_id)
def test_setters_convert_what_they_accept(case):
    cls, field, kind, _ = case
    r = cls()
    for value, picture in accepted_values(kind):
        setattr(r, field, value)
        assert snapshot(getattr(r, field)) == picture, repr(value)


COPIED = [c for c in FIELD_CASES if c[2] not in ("str", "float", "int", "bool", "optfloat") and c[2][0] != "enum"]


@pytest.mark.parametrize("case", COPIED, ids=field_id)
def test_reads_are_copies_except_list_items(case):
    cls, field, kind, _ = case
    r = cls()
    value, picture = accepted_values(kind)[0]
    setattr(r, field, value)
    got = getattr(r, field)
    if isinstance(got, np.ndarray):  # arrays: new, writable, not the assigned one
        assert got.flags.writeable and got is not value
        got[...] = -7.0
        value[...] = 3
    elif isinstance(got, list):  # lists: new; their record items are the stored ones (below)
        got.append(got[0])
        got.reverse()
    else:  # a nested record: a copy
        first, first_kind, _ = FIELDS[type(got)][0]
        setattr(got, first, accepted_values(first_kind)[0][0])
        setattr(value, first, accepted_values(first_kind)[0][0])
    assert snapshot(getattr(r, field)) == picture


def test_list_items_refer_to_the_stored_elements():
    d = m.CollisionConstraintDefinition()
    pair = m.CollisionGeometryPair()
    pair.geometry_a, pair.geometry_b = "a", "b"
    d.include_pairs = [pair]
    pair.geometry_a = "changed later"
    assert d.include_pairs[0].geometry_a == "a"  # the list holds a copy of the assigned pair
    items = d.include_pairs
    items[0].geometry_b = "c"
    assert d.include_pairs[0].geometry_b == "c"  # an item is the stored element
    assert d.include_pairs[0] is items[0]  # while alive, the same object comes back
    items.append(m.CollisionGeometryPair())
    assert len(d.include_pairs) == 1
    d.pair_minimum_distances = (m.CollisionPairMinimumDistance(),)
    entry = d.pair_minimum_distances[0]
    entry.min_distance = 0.02
    entry.pair.geometry_a = "copy"  # pair is a nested copy, even on an item
    assert d.pair_minimum_distances[0].min_distance == 0.02 and d.pair_minimum_distances[0].pair.geometry_a == ""


def test_nested_records_are_copied_both_ways():
    c = m.TightPointAccelerationConstraint()
    c.policy.rate_limits = np.array([2.0, 3.0])
    np.testing.assert_array_equal(c.policy.rate_limits, np.ones(3))
    policy = c.policy
    policy.rate_limits = np.array([2.0, 3.0])
    c.policy = policy
    policy.rate_limits = np.array([9.0])
    np.testing.assert_array_equal(c.policy.rate_limits, [2.0, 3.0])
    with pytest.raises(TypeError):
        c.policy = m.ComSupportPolygonAccelerationPolicy()
    with pytest.raises(TypeError):
        m.CapturePointAccelerationConstraint().definition = m.TightPointConstraintDefinition()
    assert type(m.ZmpAccelerationConstraint().definition) is m.ComSupportPolygonConstraintDefinition
    mdist = m.CollisionPairMinimumDistance()
    pair = mdist.pair
    pair.geometry_a = "x"
    assert mdist.pair.geometry_a == ""
    mdist.pair = pair
    pair.geometry_a = "y"
    assert mdist.pair.geometry_a == "x"


def test_enum_members_of_another_enum_are_refused_even_with_a_valid_value():
    p = m.ComSupportPolygonAccelerationPolicy()
    p.outside_policy = m.ComSupportPolygonOutsidePolicy.REJECT
    for other in (m.CollisionConstraintOutsidePolicy.RECOVER_NON_WORSENING, m.CollisionConstraintOutsidePolicy.REJECT,
                  True, 2):
        with pytest.raises(TypeError):
            p.outside_policy = other
        assert p.outside_policy is m.ComSupportPolygonOutsidePolicy.REJECT
    p.outside_policy = 1  # an int equal to a value converts
    assert p.outside_policy is m.ComSupportPolygonOutsidePolicy.RECOVER_NON_WORSENING
    k = m.CollisionConstraintAccelerationPolicy()
    with pytest.raises(TypeError):
        k.outside_policy = m.ComSupportPolygonOutsidePolicy.REJECT
    assert k.outside_policy is m.CollisionConstraintOutsidePolicy.RECOVER_NON_WORSENING


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("dtype", [np.float64, np.int32, np.float32])
def test_matrices_keep_rows_and_columns(order, dtype):
    a = np.array([[1, 2], [3, 4], [5, 6]], dtype=dtype, order=order)
    for record, field in [(m.ComSupportPolygonConstraintDefinition(), "support_polygon"),
                          (m.AffineAccelerationConstraint(), "coefficient_matrix"),
                          (m.FrozenNextVelocityConstraint(), "coefficient_matrix")]:
        setattr(record, field, a)
        got = getattr(record, field)
        assert got.shape == (3, 2) and got.dtype == np.float64
        assert [[got[i][j] for j in range(2)] for i in range(3)] == [[1, 2], [3, 4], [5, 6]]
        setattr(record, field, a.T)
        np.testing.assert_array_equal(getattr(record, field), [[1, 3, 5], [2, 4, 6]])
    pose = np.arange(16, dtype=dtype).reshape(4, 4).copy(order=order)
    t = m.TightFramePoseConstraintDefinition()
    t.target_pose = pose
    np.testing.assert_array_equal(t.target_pose, pose)
    b = m.TorsoPoseBoundDefinition()
    b.reference_pose = pose
    np.testing.assert_array_equal(b.reference_pose, pose)
    b.reference_pose = None
    assert b.reference_pose is None


def test_flag_lists_take_exact_booleans_only():
    o = m.CentroidalMomentumRateObjective()
    o.axis_mask = (True, False)
    assert o.axis_mask == [True, False] and type(o.axis_mask) is list
    for bad in ([1], [None], np.array([True]), [np.bool_(False)], [True, 0]):
        with pytest.raises(TypeError):
            o.axis_mask = bad
        assert o.axis_mask == [True, False]


def test_values_are_stored_unchecked():
    o = m.CentroidalMomentumRateObjective()
    o.priority = -1
    o.solve_mode = m.TaskSolveMode.SCALE_ELASTIC
    o.proportional_gain = -3
    o.h_target = np.array([np.nan, 1.0])
    assert (o.priority, o.solve_mode, o.proportional_gain) == (-1, m.TaskSolveMode.SCALE_ELASTIC, -3.0)
    assert np.isnan(o.h_target[0])
    o.solve_mode = 1
    assert o.solve_mode is m.TaskSolveMode.MIN_ERROR
    e = m.EffortConstraintOptions()
    e.margin_fraction = 1.5
    e.limits_override = np.array([1, 2])
    np.testing.assert_array_equal(e.limits_override, [1.0, 2.0])
    e.limits_override = None
    assert e.limits_override is None and e.margin_fraction == 1.5
    c = m.CapturePointAccelerationConstraint()
    c.omega = 2.5
    assert c.omega == 2.5
    c.omega = None
    assert c.omega is None
    d = m.CollisionConstraintDefinition()
    d.min_distance = 1
    assert d.min_distance == 1.0 and type(d.min_distance) is float
    d.min_distance = -1.0
    assert d.min_distance == -1.0
    p = m.ComSupportPolygonConstraintDefinition()
    p.support_polygon = np.zeros((2, 3))
    assert p.support_polygon.shape == (2, 3)
    s = m.ContactAccelerationConstraint()
    s.source_id = "fuß_ø"
    assert s.source_id == "fuß_ø"
