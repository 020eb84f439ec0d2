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
