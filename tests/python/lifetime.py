"""Watching the lifetime of module objects in tests.

The module's classes refuse weak references; a Python subclass of one takes them, so a test makes
the object it watches from such a subclass.
"""
import functools


@functools.lru_cache(maxsize=None)
def tracked(cls):
    """A subclass of `cls` whose instances take weak references and behave as `cls` otherwise."""
    return type("Tracked" + cls.__name__, (cls,), {})
