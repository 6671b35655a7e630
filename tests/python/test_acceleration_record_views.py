"""Items read from the list fields of CollisionConstraintDefinition refer to the stored elements and
keep the definition alive; reassigning the list never frees an element an item still refers to.

Also run under valgrind by CTest: every case must leave no invalid read or write behind.
"""
import gc
import weakref

import pytest

import _soravel_impl as m
from lifetime import tracked

LISTS = [("include_pairs", m.CollisionGeometryPair), ("exclude_pairs", m.CollisionGeometryPair),
         ("pair_minimum_distances", m.CollisionPairMinimumDistance)]


def named_pair(a, b):
    p = m.CollisionGeometryPair()
    p.geometry_a, p.geometry_b = a, b
    return p


def entry(a, b, distance):
    e = m.CollisionPairMinimumDistance()
    e.pair, e.min_distance = named_pair(a, b), distance
    return e


def make(cls, i):
    return named_pair(f"a{i}", f"b{i}") if cls is m.CollisionGeometryPair else entry(f"a{i}", f"b{i}", 0.01 * i)


def name_of(item):
    return item.geometry_a if isinstance(item, m.CollisionGeometryPair) else item.pair.geometry_a


def rename(item, name):
    if isinstance(item, m.CollisionGeometryPair):
        item.geometry_a = name
    else:
        item.pair = named_pair(name, item.pair.geometry_b)


@pytest.mark.parametrize("field,cls", LISTS)
def test_items_outlive_a_reassignment_without_touching_the_new_list(field, cls):
    d = m.CollisionConstraintDefinition()
    setattr(d, field, [make(cls, 0), make(cls, 1)])
    items = getattr(d, field)
    setattr(d, field, [make(cls, 7)])
    rename(items[0], "x")  # writes into the detached old element
    rename(items[1], "y" * 100)  # a long name: a heap write into the old element's string
    assert [name_of(i) for i in getattr(d, field)] == ["a7"]
    assert [name_of(i) for i in items] == ["x", "y" * 100]
    # Several generations of old items, freed in any order.
    older = getattr(d, field)
    setattr(d, field, [])
    setattr(d, field, [make(cls, 3)] * 3)
    del items
    gc.collect()
    assert name_of(older[0]) == "a7"
    del d
    gc.collect()
    rename(older[0], "z")
    assert name_of(older[0]) == "z"


@pytest.mark.parametrize("field,cls", LISTS)
def test_items_keep_the_definition_alive(field, cls):
    d = tracked(m.CollisionConstraintDefinition)()
    setattr(d, field, [make(cls, 0)])
    alive = weakref.ref(d)
    item = getattr(d, field)[0]
    del d
    gc.collect()
    assert alive() is not None
    rename(item, "still here")
    assert name_of(getattr(alive(), field)[0]) == "still here"
    del item
    gc.collect()
    assert alive() is None


def test_the_same_item_object_comes_back_for_the_same_element():
    d = m.CollisionConstraintDefinition()
    d.include_pairs = [named_pair("a", "b"), named_pair("c", "d")]
    first = d.include_pairs[0]
    assert d.include_pairs[0] is first and d.include_pairs[1] is not first
    d.include_pairs = d.include_pairs  # copies of the items: the old elements go to the old items
    assert d.include_pairs[0] is not first
    first.geometry_a = "old"
    assert [p.geometry_a for p in d.include_pairs] == ["a", "c"]


def test_refused_list_assignment_keeps_the_elements_and_their_items():
    d = m.CollisionConstraintDefinition()
    d.include_pairs = [named_pair("a", "b")]
    item = d.include_pairs[0]
    for bad in ([named_pair("c", "d"), None], [m.CollisionPairMinimumDistance()], "ab", None):
        with pytest.raises(TypeError):
            d.include_pairs = bad
    item.geometry_b = "e"
    assert [(p.geometry_a, p.geometry_b) for p in d.include_pairs] == [("a", "e")]


def test_many_items_across_many_reassignments():
    d = m.CollisionConstraintDefinition()
    kept = []
    for n in range(40):
        d.pair_minimum_distances = [entry(f"g{n}", f"h{k}", 0.001 * k) for k in range(n % 7)]
        kept.extend(d.pair_minimum_distances)
        if n % 5 == 0:
            kept = kept[len(kept) // 2:]
            gc.collect()
    for e in kept:
        e.min_distance = 1.0
        e.pair = named_pair("p", "q")
    assert all(e.min_distance == 1.0 for e in d.pair_minimum_distances) or not d.pair_minimum_distances
