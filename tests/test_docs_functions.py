"""docs/functions.md is generated from the modules' binding tables; these tests keep it from going stale."""

import importlib
import importlib.util
import os
import pathlib

import numpy as np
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
    ("mask[:, ::1] or None (empty)", {"elem": "mask", "dims": 2, "written": True, "none": "empty array"}),
    ("unsigned long long", {"scalar": "unsigned long long"}),
    ("object", {"scalar": "object"}),
])
def test_declared_types_are_read_as_declared(declared, parsed):
    assert make_functions.parse_type(declared) == parsed


def test_a_returned_object_without_a_description_is_refused(monkeypatch):
    monkeypatch.delitem(make_functions.RETURNS, "krilo.krilo")
    with pytest.raises(KeyError, match="krilo.krilo returns an object"):
        make_functions.returns_text("krilo.krilo", {"object"})


ELEMENT_TYPES = {"int": np.int32, "unsigned int": np.uint32, "long long": np.int64, "unsigned long long": np.uint64,
                 "float": np.float32, "double": np.float64, "mask": np.uint8, "unsigned char": np.uint8,
                 "signed char": np.int8, "short": np.int16, "unsigned short": np.uint16}


def _valid_argument(declared):
    """A value that the declared type converts without complaint (its content is never used)."""
    parsed = make_functions.parse_type(declared)
    if "scalar" not in parsed:
        return np.zeros((2,) * parsed["dims"], ELEMENT_TYPES[parsed["elem"]])
    kind = parsed["scalar"]
    return {"float": 0.0, "double": 0.0, "bint": False, "object": None, "list": [], "str": ""}.get(kind, 0)


@pytest.mark.parametrize("level", LEVELS)
def test_declared_dimensions_are_those_the_call_requires(level):
    """Every array argument's declared layout, masks included, names the number of dimensions
    its conversion asks for: an array of one dimension more is refused with that number."""
    _require_all_modules(level)
    checked = 0
    for module_name in make_functions.MODULES:
        module = importlib.import_module(f"olmar.{level}.{module_name}")
        for name, function in make_functions.module_functions(module):
            signatures = getattr(function, "__signatures__", None)
            for variant in (signatures.values() if signatures else [function]):
                arguments = getattr(variant, "__arguments__", None)
                if arguments is None:
                    continue
                for position, (argument, declared) in enumerate(arguments):
                    parsed = make_functions.parse_type(declared)
                    if "scalar" in parsed:
                        continue
                    args = [_valid_argument(d) for _, d in arguments]
                    args[position] = np.zeros((2,) * (parsed["dims"] + 1), ELEMENT_TYPES[parsed["elem"]])
                    with pytest.raises(ValueError, match=r"^Buffer has wrong number of dimensions") as info:
                        variant(*args)
                    assert str(info.value) == (f"Buffer has wrong number of dimensions (expected {parsed['dims']}, "
                                               f"got {parsed['dims'] + 1})"), (module_name, name, argument)
                    checked += 1
    assert checked > 0
