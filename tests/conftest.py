"""Runs every test at each micro-architecture level this CPU supports, and says which it skips."""

import importlib
import os

import pytest

# Small fixtures would otherwise get one-thread teams (a module's team grows with its input), and
# the parallel paths would no longer run concurrently in the tests. Read when a module is imported.
os.environ.setdefault("OLMAR_TEST_FULL_TEAMS", "1")

LEVELS = ("x86_64_v2", "x86_64_v3", "x86_64_v4")


def _probe_levels():
    supported, unsupported = [], {}
    for level in LEVELS:
        try:
            importlib.import_module(f"olmar.{level}.quotrel")
        except ImportError as exc:  # the build refuses a CPU without its level
            unsupported[level] = str(exc)
        else:
            supported.append(level)
    return supported, unsupported


SUPPORTED, UNSUPPORTED = _probe_levels()


def _levels_lines():
    lines = [f"olmar levels tested: {', '.join(SUPPORTED) or 'none'}"]
    lines += [f"olmar level skipped: {lvl} ({why})" for lvl, why in UNSUPPORTED.items()]
    return lines


def pytest_report_header(config):
    return _levels_lines()


def pytest_terminal_summary(terminalreporter):
    # Again at the end, where a long log is read (and under -q, which drops the header): a level
    # this CPU lacks was not tested at all.
    terminalreporter.write_sep("-", "olmar levels")
    for line in _levels_lines():
        terminalreporter.write_line(line)


@pytest.fixture(params=LEVELS)
def level(request):
    """Name of one micro-architecture level; tests at unsupported levels are skipped."""
    if request.param in UNSUPPORTED:
        pytest.skip(f"{request.param} not supported by this CPU: {UNSUPPORTED[request.param]}")
    return request.param


@pytest.fixture
def load(level):
    """load("quotrel") imports that module at the current level."""

    def _load(name):
        return importlib.import_module(f"olmar.{level}.{name}")

    return _load


@pytest.fixture
def load_probe(load):
    """load_probe("_embed_probe") imports a test-only extension at the current level (they are built
    with OLMAR_TESTING=ON, as CI builds); without it the test is skipped."""

    def _load(name):
        try:
            return load(name)
        except ImportError:
            pytest.skip(f"test-only extension {name} not built")

    return _load
