"""olmar: native compute kernels for single-cell RNA-seq analysis.

Every module is built three times, for the x86-64 micro-architecture levels v2, v3 and v4, and
lives in ``olmar.x86_64_v2``, ``olmar.x86_64_v3`` and ``olmar.x86_64_v4``. Import a module from
the level your CPU supports; :func:`best_level` names the highest one.
"""

import ctypes
import importlib
import os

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


def _short_spin_waits():
    # The modules run many short parallel regions back to back. OpenMP's default keeps an idle
    # team thread spinning for a long time (about 0.1-1 ms) before it sleeps; on a machine with
    # other work, spinning threads take the cores the team's own late threads need, and every
    # region then costs milliseconds (tens of times the work, far slower than one thread). A spin
    # about as long as a sleep and wake-up keeps back-to-back regions fast on an idle machine and
    # removes that cliff. The OpenMP runtime reads its settings once, when it loads, so they are
    # set for that moment only: a user's own setting wins, and libraries loaded later (other
    # OpenMP copies, child processes) see the environment as it was.
    if any(name in os.environ for name in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")):
        return
    os.environ["GOMP_SPINCOUNT"] = "1000"
    try:
        ctypes.CDLL("libgomp.so.1")
    except OSError:
        pass  # no runtime of that name here: the modules load theirs with its defaults
    finally:
        del os.environ["GOMP_SPINCOUNT"]


_short_spin_waits()
