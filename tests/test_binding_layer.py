"""The shared binding layer: argument conversion messages, type-generic dispatch, errors from teams.

Exercised through the test-only module `_capi_probe`, whose functions have the shapes of the real
ones (one generic type, two generic types, two-dimensional arrays, generic scalars).
"""

import array
import os
import signal
import threading
import traceback

import numpy as np
import pytest


@pytest.fixture
def probe(load):
    return load("_capi_probe")


def good_args():
    return dict(arr=np.zeros(3, np.int32), out=np.zeros(2, np.float32), count=5, offset=-3, big=2**64 - 1,
                wide=-(2**62), ratio=0.5, items=[1, 2], matrix=np.zeros((2, 3)), mask=np.zeros(4, np.bool_))


def test_conversions_accept_good_arguments(probe):
    readonly = np.zeros(3, np.int32)
    readonly.flags.writeable = False
    args = good_args() | {"arr": readonly}
    assert probe.conversions(**args) == (3, 2, 5, -3, 2**64 - 1, -(2**62), 0.5, 2, 2, 3, 4)
    positional = list(good_args().values())
    assert probe.conversions(*positional) == probe.conversions(*positional[:4], **dict(list(good_args().items())[4:]))


@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint8])
def test_masks_take_any_one_byte_type(probe, dtype):
    assert probe.conversions(**(good_args() | {"mask": np.ones(7, dtype)}))[-1] == 7


def noncontiguous(a):
    return a[::2]


ERROR_CASES = [
    # (change to the good arguments, exception type, exact message)
    ({"count": -1}, OverflowError, "can't convert negative value to unsigned int"),
    ({"big": -1}, OverflowError, "can't convert negative value to unsigned PY_LONG_LONG"),
    ({"count": 2**32}, OverflowError, "value too large to convert to unsigned int"),
    ({"offset": 2**31}, OverflowError, "value too large to convert to int"),
    ({"arr": np.zeros(3, np.float64)}, ValueError, "Buffer dtype mismatch, expected 'int' but got 'double'"),
    ({"arr": np.zeros(3, np.int64)}, ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
    ({"arr": np.zeros(3, np.uint32)}, ValueError, "Buffer dtype mismatch, expected 'int' but got 'unsigned int'"),
    ({"mask": np.zeros(3, np.int16)}, ValueError, "Buffer dtype mismatch, expected 'unsigned char' but got 'short'"),
    ({"arr": np.zeros((3, 1), np.int32)}, ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ({"matrix": np.zeros(3)}, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ({"arr": noncontiguous(np.zeros(6, np.int32))}, ValueError, "Buffer not C contiguous."),
    ({"matrix": np.zeros((3, 2)).T}, ValueError, "Buffer not C contiguous."),
    ({"items": (1, 2)}, TypeError, "Argument 'items' has incorrect type (expected list, got tuple)"),
    ({"items": None}, TypeError, "Argument 'items' has incorrect type (expected list, got NoneType)"),
    ({"arr": None}, TypeError, "Argument 'arr' must not be None"),
    ({"out": None}, TypeError, "Argument 'out' must not be None"),
    ({"ratio": "x"}, TypeError, "must be real number, not str"),
]


@pytest.mark.parametrize("change,exc,message", ERROR_CASES)
def test_conversion_errors(probe, change, exc, message):
    with pytest.raises(exc) as e:
        probe.conversions(**(good_args() | change))
    assert str(e.value) == message


def test_read_only_output_is_refused_with_numpys_error(probe):
    out = np.zeros(2, np.float32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        probe.conversions(**(good_args() | {"out": out}))


@pytest.mark.parametrize("call,message", [
    (lambda p: p.conversions(1), "conversions() takes exactly 10 positional arguments (1 given)"),
    (lambda p: p.conversions(*range(11)), "conversions() takes exactly 10 positional arguments (11 given)"),
    (lambda p: p.conversions(*list(good_args().values())[:9]),
     "conversions() takes exactly 10 positional arguments (9 given)"),
    (lambda p: p.conversions(**(good_args() | {"bogus": 1})), "conversions() got an unexpected keyword argument 'bogus'"),
    (lambda p: p.conversions(np.zeros(3, np.int32), **good_args()),
     "conversions() got multiple values for keyword argument 'arr'"),
    (lambda p: p.raise_in_team("x"), "raise_in_team() takes exactly 2 positional arguments (1 given)"),
])
def test_argument_count_and_keyword_errors(probe, call, message):
    with pytest.raises(TypeError) as e:
        call(probe)
    assert str(e.value) == message


# ---- dispatch ---------------------------------------------------------------------------------

COUNTS = np.zeros(4, np.uint32)


@pytest.mark.parametrize("arr,key", [
    (np.zeros(3, np.int32), "int"),
    (np.zeros(3, np.uint32), "unsigned int"),
    (np.zeros(3, np.int64), "long long"),
    (np.zeros(3, np.uint64), "unsigned long long"),
    (array.array("i", [1, 2]), "int"),  # a buffer without a NumPy dtype
    (array.array("Q", [1, 2]), "unsigned long long"),
    (np.zeros(3, np.int32).view(np.ndarray), "int"),
])
def test_one_generic_type_picks_variant(probe, arr, key):
    assert probe.one(arr, COUNTS, 1) == key
    assert probe.one(arr=arr, counts=COUNTS, num_threads=1) == key
    assert probe.one(arr, counts=COUNTS, num_threads=1) == key


@pytest.mark.parametrize("arr", [
    np.zeros(3, np.int16), np.zeros(3, np.float32), np.zeros(3, np.bool_), [1, 2, 3],
    np.zeros((2, 2), np.int32), object(),
])
def test_one_generic_type_without_name_has_no_signature(probe, arr):
    with pytest.raises(TypeError, match="^No matching signature found$"):
        probe.one(arr, COUNTS, 1)


def test_noncontiguous_array_is_named_then_refused_by_conversion(probe):
    with pytest.raises(ValueError, match="^Buffer not C contiguous.$"):
        probe.one(np.zeros(6, np.int32)[::2], COUNTS, 1)


def test_none_is_named_by_first_candidate_then_refused(probe):
    with pytest.raises(TypeError, match="^Argument 'arr' must not be None$"):
        probe.one(None, COUNTS, 1)


@pytest.mark.parametrize("call,message", [
    (lambda p: p.one(counts=COUNTS, num_threads=1), "Expected at least 3 arguments, got 0"),
    (lambda p: p.two_d(), "Expected at least 1 argument, got 0"),
    (lambda p: p.two(np.zeros(2)), "Expected at least 5 arguments, got 1"),
])
def test_missing_deciding_argument(probe, call, message):
    with pytest.raises(TypeError) as e:
        call(probe)
    assert str(e.value) == message


OUT = np.zeros(1, np.uint8)


@pytest.mark.parametrize("data,indptr,expected", [
    (np.zeros(2, np.float64), np.zeros(2, np.int64), "double|long long"),
    (np.zeros(2, np.uint32), np.zeros(2, np.int32), "unsigned int|int"),
    (np.zeros(2, np.float32), np.zeros(2, np.int32), "float|int"),
    (np.zeros(2, np.float16), np.zeros(2, np.int32), TypeError("Function call with ambiguous argument types")),
    (np.zeros(2, np.float64), np.zeros(2, np.uint32), TypeError("Function call with ambiguous argument types")),
])
def test_two_generic_types(probe, data, indptr, expected):
    if isinstance(expected, Exception):
        with pytest.raises(TypeError) as e:
            probe.two(data, indptr, 0.5, OUT, 1)
        assert str(e.value) == str(expected)
    else:
        assert probe.two(data, indptr, 0.5, OUT, 1) == expected
        assert probe.two(data, indptr, 0.5, OUT, 1) == expected  # served from the match cache


def test_value_word_refuses_signed_data_as_ambiguous(probe):
    with pytest.raises(TypeError, match="^Function call with ambiguous argument types$"):
        probe.word([], np.zeros(2, np.int32), np.zeros(2, np.int32), np.zeros(2, np.int32), np.zeros(2, np.int32), 1, 1)
    assert probe.word([], np.zeros(2, np.int64), np.zeros(2, np.float64).view(np.uint64),
                      np.zeros(2, np.int64), np.zeros(2, np.int64), 1, 1) == "long long|unsigned long long"


def test_two_dimensional_generic(probe):
    assert probe.two_d(np.zeros((2, 2), np.float32)) == "float"
    with pytest.raises(TypeError, match="^No matching signature found$"):
        probe.two_d(np.zeros(4, np.float32))


def test_signature_tables_in_product_order_with_variant_names(probe):
    keys = list(probe.two.__signatures__)
    assert keys[:3] == ["int|int", "int|long long", "unsigned int|int"] and len(keys) == 12
    assert keys[-1] == "double|long long"
    word = probe.word.__signatures__
    assert list(word) == ["int|unsigned int", "int|unsigned long long", "long long|unsigned int",
                          "long long|unsigned long long"]
    assert word["int|unsigned int"].__name__ == "word[const int[::1],unsigned int[::1],int[::1],int[::1]]"
    assert probe.one.__signatures__["int"].__name__ == "one[const int[::1]]"
    assert probe.scalar.__signatures__["long long"].__name__ == "scalar[long long[::1],long long]"
    assert probe.two_d.__signatures__["float"].__name__ == "two_d[const float[:, ::1]]"
    assert probe.one.__name__ == "one"


def test_generic_scalar_is_converted_with_the_variant_type(probe):
    assert probe.scalar(np.zeros(2, np.int64), 2**40, 1) == 2**40
    with pytest.raises(OverflowError):
        probe.scalar(np.zeros(2, np.int32), 2**40, 1)


# ---- exceptions from a thread team -----------------------------------------------------------

@pytest.mark.parametrize("kind,exc,message", [
    ("bad_alloc", MemoryError, "std::bad_alloc"),
    ("invalid_argument", ValueError, "bad value"),
    ("out_of_range", IndexError, "too far"),
    ("overflow_error", OverflowError, "too big"),
    ("range_error", ArithmeticError, "out of range"),
    ("runtime_error", RuntimeError, "plain failure"),
    ("value_error", ValueError, "value 7"),
    ("other", RuntimeError, "Unknown exception"),
])
@pytest.mark.parametrize("num_threads", [1, 3, 64])
def test_team_exception_reaches_caller(probe, level, kind, exc, message, num_threads):
    with pytest.raises(exc) as e:
        probe.raise_in_team(kind, num_threads)
    assert str(e.value) == message
    assert f"olmar.{level}._capi_probe.raise_in_team" in "".join(traceback.format_tb(e.tb))


def test_ctrl_c_stops_a_team_and_raises_after_the_join(probe):
    # Started in the background, a shell ignores SIGINT; install Python's handler explicitly.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            probe.spin_until_signal(10**15, 4)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)


def test_team_runs_every_item_without_signal(probe):
    assert probe.spin_until_signal(100_000, 7) == 100_000
