"""Importing olmar sets the OpenMP runtime's idle spin for its own load only."""
import subprocess
import sys
import textwrap

import pytest


def run(code, env):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


CODE = """
    import os
    import olmar
    gomp = any("libgomp" in line for line in open("/proc/self/maps"))
    print(gomp, os.environ.get("GOMP_SPINCOUNT", "-"), os.environ.get("OMP_WAIT_POLICY", "-"))
"""


@pytest.mark.parametrize("given, expected", [
    ({}, ["True", "-", "-"]),                                   # set while loading, then removed
    ({"GOMP_SPINCOUNT": "5"}, [None, "5", "-"]),                # a user's setting is left alone
    ({"OMP_WAIT_POLICY": "active"}, [None, "-", "active"]),
])
def test_import_leaves_the_environment_as_it_was(given, expected):
    import os
    env = {k: v for k, v in os.environ.items() if k not in ("GOMP_SPINCOUNT", "OMP_WAIT_POLICY")}
    env.update(given)
    got = run(CODE, env)
    if expected[0] is None:  # the runtime then loads with the first module, as usual
        got[0] = None
    assert got == expected


TEAM = """
    import os, sys
    import numpy as np
    import olmar
    probe = olmar.load("_capi_probe", sys.argv[1])
    print(len(os.sched_getaffinity(0)), *(probe.team_size(np.zeros(n, np.uint8), 8) for n in (0, 1000, 1 << 20, 64 << 20)))
"""


@pytest.mark.parametrize("full_teams", [False, True])
def test_small_calls_get_small_teams(level, full_teams):
    # One thread per 256 KiB of array arguments, at most the shares and the cores; the test seam
    # keeps full teams.
    import os
    env = {k: v for k, v in os.environ.items() if k != "OLMAR_TEST_FULL_TEAMS"}
    if full_teams:
        env["OLMAR_TEST_FULL_TEAMS"] = "1"
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(TEAM), level], capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    cores, *teams = map(int, proc.stdout.split())
    full = min(8, cores)
    expected = [full] * 4 if full_teams else [1, 1, min(4, full), full]
    assert teams == expected
