"""Import behaviour shared by every module: levels, re-import, the exported table, init errors."""

import importlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import olmar


def test_import_twice_returns_same_module(load, level):
    q = load("quotrel")
    assert importlib.import_module(f"olmar.{level}.quotrel") is q
    assert q.__name__ == f"olmar.{level}.quotrel"
    assert q.__test__ == {}
    assert sys.modules[f"olmar.{level}.quotrel"] is q


MODULES = ["quotrel", "vemsora", "pelmik", "tamsy", "selvane", "dravik", "vorrik", "harmonize", "krilo", "marobe",
           "zorvan", "embed", "doublets", "hendrawel", "labels"]


@pytest.mark.parametrize("module", MODULES)
def test_module_dictionary_and_function_names(load, level, module):
    import builtins

    m = load(module)
    assert m.__dict__["__builtins__"] is builtins
    for name, f in vars(m).items():
        variants = getattr(f, "__signatures__", None)
        if variants is None:
            continue
        assert f.__qualname__ == f.__name__ == name
        for v in variants.values():
            assert v.__qualname__ == v.__name__ and v.__name__.startswith(name + "[")
            assert v.__module__ == f"olmar.{level}.{module}"


def test_quotrel_binds_python_names(load):
    import numpy as np
    import signal
    import socket
    import threading

    q = load("quotrel")
    assert q.np is np and q.threading is threading
    assert q.set_wakeup_fd is signal.set_wakeup_fd and q.socketpair is socket.socketpair


def test_thread_partition_keys_share_one_capsule(load, level):
    table = load("quotrel").__pyx_capi__
    sig = "std::pair<unsigned int,unsigned int>  (__Pyx_memviewslice, unsigned int const , unsigned int const )"
    for pos, decl in [("__pyx_fuse_0get_thread_offset", "get_thread_offset[const int[::1]]"),
                      ("__pyx_fuse_1get_thread_offset", "get_thread_offset[const long long[::1]]")]:
        assert f'"{sig}"' in repr(table[pos]) and f'"{sig}"' in repr(table[decl])
    probe = load("_capi_probe")
    name = f"olmar.{level}.quotrel"
    a = probe.bind_one(name, "get_thread_offset[const int[::1]]", "__pyx_fuse_0get_thread_offset", sig)
    b = probe.bind_one(name, None, "__pyx_fuse_0get_thread_offset", sig)
    assert a == b != 0


def run_isolated(code):
    """Runs code in a fresh interpreter; returns (returncode, stderr)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    return proc.returncode, proc.stdout + proc.stderr


def test_reinitialisation_into_another_module_object_is_refused(level):
    # Two module objects created before either runs: the second exec must refuse.
    code = f"""
    import importlib.util
    spec = importlib.util.find_spec("olmar.{level}.quotrel")
    first = importlib.util.module_from_spec(spec)
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(first)
    spec.loader.exec_module(first)  # the same object again is fine
    try:
        spec.loader.exec_module(other)
    except RuntimeError as e:
        print("ERR", e)
    """
    rc, out = run_isolated(code)
    assert rc == 0, out
    assert "ERR Module 'quotrel' has already been imported. Re-initialisation is not supported." in out


def test_missing_blas_capsule_fails_import_with_exact_message(level):
    code = f"""
    import scipy.linalg.cython_blas as blas
    del blas.__pyx_capi__["sgemv"]
    try:
        import olmar.{level}.quotrel
    except ImportError as e:
        print("ERR", e)
        tb = e.__traceback__
        names = []
        while tb:
            names.append(tb.tb_frame.f_code.co_name); tb = tb.tb_next
        print("TB", names)
    """
    rc, out = run_isolated(code)
    assert "ERR scipy.linalg.cython_blas does not export expected C function sgemv" in out, out
    assert f"init olmar.{level}.quotrel" in out


def test_wrong_blas_signature_fails_import_with_exact_message(level):
    code = f"""
    import scipy.linalg.cython_blas as blas
    blas.__pyx_capi__["sgemm"] = blas.__pyx_capi__["dgemm"]
    try:
        import olmar.{level}.quotrel
    except TypeError as e:
        print("ERR", e)
    """
    rc, out = run_isolated(code)
    assert "ERR C function scipy.linalg.cython_blas.sgemm has wrong signature (expected void (char *, char *, int *" in out, out
    assert "got void (char *, char *, int *, int *, int *, __pyx_t_5scipy_6linalg_11cython_blas_d *" in out


def test_level_helpers_agree_with_conftest(level):
    assert level in olmar.supported_levels()
    assert olmar.best_level() == olmar.supported_levels()[-1]
    assert olmar.load("quotrel", level).__name__ == f"olmar.{level}.quotrel"


def test_missing_scipy_blas_module_fails_import(level):
    code = f"""
    import sys
    sys.modules["scipy.linalg.cython_blas"] = None
    try:
        import olmar.{level}.quotrel
    except ImportError as e:
        print("ERR", type(e).__name__, e)
    """
    rc, out = run_isolated(code)
    assert "ERR ModuleNotFoundError import of scipy.linalg.cython_blas halted" in out, out


@pytest.mark.skipif(shutil.which("qemu-x86_64") is None, reason="needs qemu-x86_64 (Debian package qemu-user)")
@pytest.mark.parametrize("cpu,importable", [
    ("qemu64", ()),  # no SSE4.2/POPCNT: below every level
    ("Nehalem", ("x86_64_v2",)),
    ("Haswell", ("x86_64_v2", "x86_64_v3")),
])
def test_build_on_cpu_without_its_level_raises_import_error(cpu, importable):
    code = textwrap.dedent("""
    import importlib
    for lvl in ("x86_64_v2", "x86_64_v3", "x86_64_v4"):
        try:
            importlib.import_module(f"olmar.{lvl}.quotrel")
            print(lvl, "ok")
        except ImportError as e:
            print(lvl, "ImportError:", e)
    """)
    proc = subprocess.run(["qemu-x86_64", "-cpu", cpu, sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    for lvl in ("x86_64_v2", "x86_64_v3", "x86_64_v4"):
        if lvl in importable:
            assert lines[lvl] == "ok", proc.stdout + proc.stderr
        else:
            assert lines[lvl] == (f"ImportError: olmar.{lvl}.quotrel was built for {lvl}, "
                                  "which this CPU does not support"), proc.stdout + proc.stderr
