"""The acceleration records as data: every class with its docstring and its fields in order, each
field with its kind and default, plus per kind the values a setter must refuse. Shared by the
record tests and the fuzz."""
import decimal
import enum

import numpy as np

import _soravel_impl as m

NAN = float("nan")


def zeros(*shape):
    return np.zeros(shape)


def ones(n):
    return np.ones(n)


class Default:
    """A nested default: a default-constructed record of `cls`, or what `make` returns."""

    def __init__(self, cls, make=None):
        self.cls = cls
        self.make = make or cls


def six_axis_policy():
    """The policy a pose constraint starts with: 1.0 on all six coordinates."""
    policy = m.GeometricConstraintAccelerationPolicy()
    for field in ("rate_limits", "acceleration_limits", "lower_braking_accelerations", "upper_braking_accelerations"):
        setattr(policy, field, np.ones(6))
    return policy


C = m
# (class, docstring or None, [(field, kind, default)]); kinds name what the field converts from.
RECORDS = [
    (C.CollisionGeometryPair, None, [("geometry_a", "str", ""), ("geometry_b", "str", "")]),
    (C.CollisionPairMinimumDistance, None, [("pair", ("rec", C.CollisionGeometryPair), Default(C.CollisionGeometryPair)),
                                            ("min_distance", "float", 0.0)]),
    (C.CollisionConstraintDefinition, None, [
        ("min_distance", "float", 0.05),
        ("include_pairs", ("items", C.CollisionGeometryPair), []),
        ("exclude_pairs", ("items", C.CollisionGeometryPair), []),
        ("pair_minimum_distances", ("items", C.CollisionPairMinimumDistance), [])]),
    (C.ComSupportPolygonConstraintDefinition, None, [
        ("support_polygon", "mat", zeros(0, 0)), ("margin", "float", 0.0), ("frame_name", "str", "world"),
        ("proximity_fraction", "float", 0.0)]),
    (C.RelativePoseConstraintDefinition, None, [
        ("frame_a", "str", ""), ("frame_b", "str", ""), ("lower_bounds", "vec6", zeros(6)),
        ("upper_bounds", "vec6", zeros(6)), ("axis_mask", "vec6", ones(6))]),
    (C.TightPointConstraintDefinition, None, [
        ("frame_name", "str", ""), ("target_point", "vec3", zeros(3)), ("position_epsilon", "float", 1e-5),
        ("axis_mask", "vec3", ones(3))]),
    (C.TightFramePoseConstraintDefinition, None, [
        ("frame_name", "str", ""), ("target_pose", "pose", np.eye(4)), ("position_epsilon", "float", 1e-5),
        ("orientation_epsilon", "float", 1e-4), ("axis_mask", "vec6", ones(6))]),
    (C.TorsoPoseBoundDefinition, None, [
        ("frame_name", "str", ""), ("reference_pose", "optpose", None), ("lower_bounds", "vec6", zeros(6)),
        ("upper_bounds", "vec6", zeros(6)), ("axis_mask", "vec6", ones(6))]),
]
AFFINE_FIELDS = [
    ("source_id", "str", ""), ("coefficient_matrix", "mat", zeros(0, 0)), ("affine_bias", "vec", zeros(0)),
    ("lower_bounds", "vec", zeros(0)), ("upper_bounds", "vec", zeros(0)), ("lower_bound_active", "flags", []),
    ("upper_bound_active", "flags", [])]
RECORDS += [
    (C.AffineAccelerationConstraint, None, AFFINE_FIELDS),
    (C.FrozenNextVelocityConstraint, None, AFFINE_FIELDS),
    (C.TaskAccelerationBounds, None, [
        ("source_id", "str", ""), ("task_name", "str", ""), ("lower_bounds", "vec", zeros(0)),
        ("upper_bounds", "vec", zeros(0)), ("lower_bound_active", "flags", []), ("upper_bound_active", "flags", [])]),
    (C.CentroidalMomentumRateObjective, "Fixed-base physical hdot objective: Ag*ddq + dAg*dq.", [
        ("source_id", "str", ""), ("h_target", "vec", zeros(0)), ("hdot_feedforward", "vec", zeros(6)),
        ("proportional_gain", "float", 0.0), ("axis_mask", "flags", []), ("priority", "int", 0),
        ("solve_mode", ("enum", C.TaskSolveMode), C.TaskSolveMode.SCALE),
        ("allow_min_error_fallback", "bool", False)]),
    (C.CentroidalMomentumRateBounds, "Selected-axis hard bounds on physical centroidal momentum rate.", [
        ("source_id", "str", ""), ("lower_bounds", "vec", zeros(0)), ("upper_bounds", "vec", zeros(0)),
        ("axis_mask", "flags", []), ("lower_bound_active", "flags", []), ("upper_bound_active", "flags", [])]),
    (C.GeneralizedAccelerationAllocation, None, [
        ("metric_diagonal", "vec", zeros(0)), ("reference_acceleration", "vec", zeros(0))]),
    (C.EffortConstraintOptions, None, [("limits_override", "optvec", None), ("margin_fraction", "float", 0.0)]),
    (C.ContactAccelerationConstraint, None, [
        ("source_id", "str", ""), ("frame_name", "str", ""),
        ("type", ("enum", C.ContactType), C.ContactType.RIGID_CONTACT)]),
    (C.GeometricConstraintAccelerationPolicy, None, [
        ("rate_limits", "vec", ones(3)), ("acceleration_limits", "vec", ones(3)),
        ("lower_braking_accelerations", "vec", ones(3)), ("upper_braking_accelerations", "vec", ones(3))]),
    (C.ComSupportPolygonAccelerationPolicy, None, [
        ("rate_limit", "float", 0.4), ("acceleration_limit", "float", 0.1), ("braking_acceleration", "float", 0.1),
        ("boundary_epsilon", "float", 1e-4), ("outside_recovery_scale", "float", 0.2),
        ("outside_min_recovery_speed", "float", 0.01),
        ("outside_policy", ("enum", C.ComSupportPolygonOutsidePolicy),
         C.ComSupportPolygonOutsidePolicy.RECOVER_NON_WORSENING)]),
]


def polygon_record(cls, doc, third):
    definition = C.ComSupportPolygonConstraintDefinition
    return (cls, doc, [("source_id", "str", ""), ("definition", ("rec", definition), Default(definition)), third])


def geometric_record(cls, definition, make_policy=None):
    policy = C.GeometricConstraintAccelerationPolicy
    return (cls, None, [("source_id", "str", ""), ("definition", ("rec", definition), Default(definition)),
                        ("policy", ("rec", policy), Default(policy, make_policy))])


RECORDS += [
    polygon_record(C.ComSupportPolygonAccelerationConstraint, None,
                   ("policy", ("rec", C.ComSupportPolygonAccelerationPolicy),
                    Default(C.ComSupportPolygonAccelerationPolicy))),
    polygon_record(C.CapturePointAccelerationConstraint,
                   "Predicted capture-point polygon constraint with per-solve frozen omega.",
                   ("omega", "optfloat", None)),
    polygon_record(C.ZmpAccelerationConstraint, "Physical centroidal-rate ZMP polygon rows with a positive Fz gate.",
                   ("fz_min", "float", 1.0)),
    geometric_record(C.TightPointAccelerationConstraint, C.TightPointConstraintDefinition),
    geometric_record(C.TightFramePoseAccelerationConstraint, C.TightFramePoseConstraintDefinition, six_axis_policy),
    geometric_record(C.RelativePoseAccelerationConstraint, C.RelativePoseConstraintDefinition, six_axis_policy),
    geometric_record(C.TorsoPoseBoundAccelerationConstraint, C.TorsoPoseBoundDefinition, six_axis_policy),
    (C.CollisionConstraintAccelerationPolicy, None, [
        ("proximity_activation_enabled", "bool", True), ("activation_margin", "float", 0.05),
        ("maximum_approach_rate", "float", 0.4), ("maximum_inward_acceleration", "float", 0.1),
        ("minimum_braking_acceleration", "float", 0.1),
        ("outside_policy", ("enum", C.CollisionConstraintOutsidePolicy),
         C.CollisionConstraintOutsidePolicy.RECOVER_NON_WORSENING),
        ("recovery_scale", "float", 0.2), ("minimum_recovery_rate", "float", 0.01),
        ("maximum_recovery_rate", "float", 0.15)]),
    (C.AccelerationTaskReference, None, [
        ("desired_velocity", "vec", zeros(0)), ("desired_acceleration", "vec", zeros(0)),
        ("proportional_gain", "float", 1.0), ("derivative_gain", "float", 1.0)]),
]
FIELDS = {cls: fields for cls, _, fields in RECORDS}
ENUMS = [
    (C.ComSupportPolygonOutsidePolicy, [("REJECT", 0), ("RECOVER_NON_WORSENING", 1)]),
    (C.CollisionConstraintOutsidePolicy, [("REJECT", 0), ("RECOVER_NON_WORSENING", 1)]),
    (C.AccelerationCollisionRegime, [("UNKNOWN", 0), ("STRICT_INTERIOR", 1), ("EXACT_FLOOR", 2),
                                     ("BELOW_LIMIT_RECOVERY", 3)]),
]


def snapshot(value):
    """A plain, comparable picture of a field value (NaN equal to NaN, arrays with dtype and shape)."""
    if isinstance(value, np.ndarray):
        return ("array", str(value.dtype), value.shape, tuple(snapshot(float(x)) for x in value.ravel(order="F")))
    if isinstance(value, float):
        return "nan" if value != value else ("float", value)
    if isinstance(value, bool) or isinstance(value, enum.Enum) or value is None:
        return value
    if isinstance(value, (int, str)):
        return (type(value).__name__, value)
    if isinstance(value, list):
        return ("list", tuple(snapshot(v) for v in value))
    if type(value) in FIELDS:
        return (type(value).__name__, tuple(snapshot(getattr(value, f)) for f, _, _ in FIELDS[type(value)]))
    raise AssertionError(f"unexpected field value {value!r}")


def expected(default):
    """The snapshot of a table default."""
    if isinstance(default, Default):
        return snapshot(default.make())
    return snapshot(default)


def other_record(cls):
    """A record of another class than `cls` (and not a subclass of it)."""
    for candidate, _, _ in RECORDS:
        if candidate is not cls and not issubclass(candidate, cls):
            return candidate()
    raise AssertionError


def refused_values(kind):
    """Values the setter of a field of this kind must refuse with TypeError."""
    common = [None, object(), {}]
    if kind == "str":
        return common + [b"x", bytearray(b"x"), 1, 1.5, ["a"], "\ud800"]
    if kind in ("float", "optfloat"):
        out = ["1.0", b"1", [1.0], (1.0,), np.zeros(2), 1j, 10 ** 400, m.TaskSolveMode.SCALE]
        return out if kind == "optfloat" else [None] + out
    if kind == "bool":
        return common + [1, 0, 1.0, np.bool_(True), "True"]
    if kind == "int":
        return common + [2 ** 31, -2 ** 31 - 1, 1.5, np.float64(2.0), "1", decimal.Decimal("3")]
    if kind in ("vec", "vec3", "vec6", "optvec"):
        n = {"vec": 2, "vec3": 3, "vec6": 6, "optvec": 2}[kind]
        out = [[1.0] * n, (1.0,) * n, np.zeros((n, 1)), np.zeros((1, n)), np.zeros(()), "ab", b"\x00" * 8,
               bytearray(8), 1.0, np.array(["a"] * n)]
        if kind in ("vec3", "vec6"):
            out += [np.zeros(n - 1), np.zeros(n + 1)]
        return out if kind == "optvec" else [None] + out
    if kind in ("mat", "pose", "optpose"):
        out = [np.zeros(4), [[1.0] * 4] * 4, np.zeros((4, 4, 1)), "x", 2.0]
        if kind != "mat":
            out += [np.zeros((3, 3)), np.zeros((4, 3)), np.zeros(16)]
        return out if kind == "optpose" else [None] + out
    if kind == "flags":
        return common + [[1], [None], [0.0], np.array([True]), [np.bool_(True)], (True, 1), "TF", b"\x01", 1, True]
    kind, cls = kind
    if kind == "enum":
        others = [e for e in (m.TaskSolveMode, m.ContactType, m.ComSupportPolygonOutsidePolicy,
                              m.CollisionConstraintOutsidePolicy, m.AccelerationCollisionRegime) if e is not cls]
        return common + [5, -1, True, 1.0, "SCALE", cls.__members__.__iter__().__next__()] + \
            [list(e)[min(1, len(e) - 1)] for e in others]
    if kind == "rec":
        return common + [other_record(cls), cls.__new__(cls), 1, "x"]
    if kind == "items":
        return [None, "ab", b"ab", cls(), [None], [cls(), None], [other_record(cls)], [cls.__new__(cls)], 3,
                {cls(): 1}]
    raise AssertionError(kind)


def accepted_values(kind):
    """(value, snapshot it must read back as) pairs for a field of this kind."""
    if kind == "str":
        return [("abc", ("str", "abc")), ("é∂", ("str", "é∂")), ("", ("str", ""))]
    if kind in ("float", "optfloat"):
        out = [(2, ("float", 2.0)), (-1.5, ("float", -1.5)), (NAN, "nan"), (np.float32(0.5), ("float", 0.5))]
        return out + [(None, None)] if kind == "optfloat" else out
    if kind == "bool":
        return [(True, True), (False, False)]
    if kind == "int":
        return [(-1, ("int", -1)), (2 ** 31 - 1, ("int", 2 ** 31 - 1)), (np.int64(3), ("int", 3))]
    if kind in ("vec", "vec3", "vec6", "optvec"):
        n = {"vec": 2, "vec3": 3, "vec6": 6, "optvec": 4}[kind]
        values = np.arange(1, n + 1)
        out = [(values, snapshot(values.astype(float))), (values.astype(np.float32), snapshot(values.astype(float))),
               (np.arange(2 * n, dtype=float)[::2], snapshot(np.arange(0, 2 * n, 2, dtype=float)))]
        if kind in ("vec", "optvec"):
            out.append((np.zeros(0), snapshot(np.zeros(0))))
        return out + [(None, None)] if kind == "optvec" else out
    if kind in ("mat", "pose", "optpose"):
        shape = (2, 3) if kind == "mat" else (4, 4)
        a = np.arange(np.prod(shape), dtype=float).reshape(shape)
        out = [(a, snapshot(a)), (np.asfortranarray(a), snapshot(a)), (a.astype(np.int32), snapshot(a))]
        return out + [(None, None)] if kind == "optpose" else out
    if kind == "flags":
        return [((True, False), ("list", (True, False))), ([], ("list", ())), ([False] * 6, ("list", (False,) * 6))]
    kind, cls = kind
    if kind == "enum":
        return [(member, member) for member in cls] + [(1, list(cls)[1])]
    if kind == "rec":
        return [(cls(), snapshot(cls()))]
    if kind == "items":
        return [([cls(), cls()], ("list", (snapshot(cls()),) * 2)), ((), ("list", ()))]
    raise AssertionError(kind)
