"""Shared ownership of models, identity of shared-pointer results, uninitialised instances."""
import gc
import subprocess
import sys
import textwrap
import weakref

import pytest

import _compat_probe as p


def test_model_lives_while_a_holder_keeps_it():
    model = p.Model()
    ref = weakref.ref(model)
    holder = p.Holder(model)
    assert holder.model is model
    del model
    gc.collect()
    assert ref() is not None and holder.model.m() == 1
    del holder
    gc.collect()
    assert ref() is None


def uninitialised_model():
    return p.Model.__new__(p.Model)


@pytest.mark.parametrize("call", [
    lambda: p.Holder(None),
    lambda: p.Holder(uninitialised_model()),
    lambda: p.Holder(object()),
    lambda: uninitialised_model().m(),
    lambda: p.Record.__new__(p.Record).v,
    lambda: p.Record.__new__(p.Record).on,
], ids=["None", "uninitialised model", "other type", "method on uninitialised", "view property",
        "plain property"])
def test_uninitialised_or_wrong_instances_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_shared_results_reuse_live_wrappers_of_the_most_derived_class():
    reg = p.Registry()
    first = reg.add()
    assert type(first) is p.DerivedItem
    assert reg.get(0) is first
    assert first.kind() == "derived"


def test_exit_with_holders_in_globals_is_clean():
    code = textwrap.dedent("""
        import _compat_probe as p
        model = p.Model()
        holders = [p.Holder(model) for _ in range(3)]
        del model
        cycle = []
        cycle.append(cycle)
        cycle.append(p.Holder(holders[0].model))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0
    assert done.stderr == ""
