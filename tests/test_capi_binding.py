"""Two-pass binding of an exported C-function table, as every importing module does it."""

import sys
import types

import pytest

SIG = "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )"
DECL = "get_thread_offset[const int[::1]]"
POS = "__pyx_fuse_0get_thread_offset"


@pytest.fixture
def fake_exporter(load, level):
    """A module named like an exporter whose table the test arranges from quotrel's capsules."""
    real = load("quotrel").__pyx_capi__
    name = f"olmar_test_fake_{level}"
    mod = types.ModuleType(name)
    mod.__pyx_capi__ = {}
    sys.modules[name] = mod
    yield name, mod.__pyx_capi__, real
    del sys.modules[name]


def test_only_position_key_binds_in_second_pass(load, fake_exporter):
    name, table, real = fake_exporter
    table[POS] = real[POS]
    assert load("_capi_probe").bind_one(name, DECL, POS, SIG) != 0


def test_only_declared_key_needs_no_second_pass(load, fake_exporter):
    name, table, real = fake_exporter
    table[DECL] = real[DECL]
    assert load("_capi_probe").bind_one(name, DECL, POS, SIG) != 0


def test_missing_both_keys_gives_import_error(load, fake_exporter):
    name, table, real = fake_exporter
    with pytest.raises(ImportError) as e:
        load("_capi_probe").bind_one(name, DECL, POS, SIG)
    assert str(e.value) == f"{name} does not export expected C function {POS}"


@pytest.mark.parametrize("wrong_key", [DECL, POS])
def test_wrong_signature_fails_at_once_even_if_other_key_fits(load, fake_exporter, wrong_key):
    name, table, real = fake_exporter
    other = "void (__Pyx_memviewslice, unsigned int *, unsigned int const )"
    table[DECL] = real["__pyx_fuse_0get_thread_offsets"] if wrong_key == DECL else real[DECL]
    table[POS] = real["__pyx_fuse_0get_thread_offsets"] if wrong_key == POS else real[POS]
    if wrong_key == POS:
        del table[DECL]  # otherwise the first pass binds and the position key is never read
    with pytest.raises(TypeError) as e:
        load("_capi_probe").bind_one(name, DECL, POS, SIG)
    assert str(e.value) == f"C function {name}.{wrong_key} has wrong signature (expected {SIG}, got {other})"


def test_plain_function_key_must_be_present(load, fake_exporter):
    name, table, real = fake_exporter
    with pytest.raises(ImportError, match=f"^{name} does not export expected C function norm$"):
        load("_capi_probe").bind_one(name, None, "norm", "float (__Pyx_memviewslice)")
