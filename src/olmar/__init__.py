"""olmar: native compute kernels for single-cell RNA-seq analysis.

Every module is built three times, for the x86-64 micro-architecture levels v2, v3 and v4, and
lives in ``olmar.x86_64_v2``, ``olmar.x86_64_v3`` and ``olmar.x86_64_v4``. Import a module from
the level your CPU supports; :func:`best_level` names the highest one.
"""

import importlib

LEVELS = ("x86_64_v2", "x86_64_v3", "x86_64_v4")

__all__ = ["LEVELS", "supported_levels", "best_level", "load"]


def supported_levels():
    """The levels whose builds import on this CPU, lowest first."""
    levels = []
    for level in LEVELS:
        try:
            importlib.import_module(f"olmar.{level}.quotrel")
        except ImportError:
            continue
        levels.append(level)
    return levels


def best_level():
    """The highest level this CPU supports."""
    levels = supported_levels()
    if not levels:
        raise ImportError("olmar: no build of olmar imports on this machine")
    return levels[-1]


def load(module, level=None):
    """Imports ``olmar.<level>.<module>``, at the best level by default."""
    return importlib.import_module(f"olmar.{level or best_level()}.{module}")
