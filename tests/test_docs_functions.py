"""docs/functions.md is generated from the modules' binding tables; these tests keep it from going stale."""

import importlib
import importlib.util
import os
import pathlib

import pytest

import olmar

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _generator():
    spec = importlib.util.spec_from_file_location("make_functions", ROOT / "docs" / "make_functions.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


make_functions = _generator()
LEVELS = olmar.supported_levels()


def _require_all_modules(level):
    missing = sorted(set(make_functions.MODULES) - make_functions.built_modules(level))
    if missing:
        # A developer's narrow build lacks modules; CI builds them all and must check the file.
        if os.environ.get("CI"):
            pytest.fail(f"modules {missing} are not built at {level}")
        pytest.skip(f"modules {missing} are not built at {level}")


@pytest.mark.parametrize("level", LEVELS)
def test_committed_reference_matches_the_build(level):
    _require_all_modules(level)
    text = make_functions.render(level)
    committed = (ROOT / "docs" / "functions.md").read_text()
    assert committed == text, f"docs/functions.md is stale: run `{make_functions.REGENERATE}` and commit it"


def test_every_function_of_every_module_has_an_entry():
    level = LEVELS[0]
    _require_all_modules(level)
    text = (ROOT / "docs" / "functions.md").read_text()
    headings = [line for line in text.splitlines() if line.startswith(("## ", "### "))]
    expected = []
    for name in make_functions.MODULES:
        module = importlib.import_module(f"olmar.{level}.{name}")
        expected.append(f"## {name}")
        expected += [f"### `{fn}(" for fn, _ in make_functions.module_functions(module)]
    assert [h if h.startswith("## ") else h.split("(")[0] + "(" for h in headings] == expected
    # Imported helpers are not the module's functions.
    for helper in ("np", "threading", "socketpair", "set_wakeup_fd", "__pyx_capi__"):
        assert f"### `{helper}(" not in text


@pytest.mark.parametrize("declared,parsed", [
    ("const int[::1]", {"elem": "int", "dims": 1, "written": False, "none": ""}),
    ("unsigned int[::1]", {"elem": "unsigned int", "dims": 1, "written": True, "none": ""}),
    ("const float[:, ::1] or None", {"elem": "float", "dims": 2, "written": False, "none": "accepted"}),
    ("unsigned int[:, ::1] or None (empty)", {"elem": "unsigned int", "dims": 2, "written": True,
                                              "none": "empty array"}),
    ("mask[::1]", {"elem": "mask", "dims": 1, "written": True, "none": ""}),
    ("unsigned long long", {"scalar": "unsigned long long"}),
    ("object", {"scalar": "object"}),
])
def test_declared_types_are_read_as_declared(declared, parsed):
    assert make_functions.parse_type(declared) == parsed


def test_a_returned_object_without_a_description_is_refused(monkeypatch):
    monkeypatch.delitem(make_functions.RETURNS, "krilo.krilo")
    with pytest.raises(KeyError, match="krilo.krilo returns an object"):
        make_functions.returns_text("krilo.krilo", {"object"})
