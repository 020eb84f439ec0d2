#!/usr/bin/env bash
# Fuzzes every exported function of the built modules (not part of CI). One command per mode:
#   bash tests/fuzz/run_fuzz.sh [options of fuzz_calls.py]           # plain: the olmar of $PYTHON (default python)
#   bash tests/fuzz/run_fuzz.sh --asan [options of fuzz_calls.py]    # AddressSanitizer + UBSan build
# The sanitizer build goes into its own venv, build/fuzz-asan/venv (it sees the machine's NumPy/SciPy/h5py),
# built once at one level for the modules named by OLMAR_FUZZ_MODULES; --rebuild forces a new build.
# Options: --seconds N, --seed S, --modules a,b, --functions f,g, --jobs J, --level L, --out DIR (see --help).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
asan=0 rebuild=0 args=()
for a in "$@"; do
    case "$a" in
        --asan) asan=1 ;;
        --rebuild) rebuild=1 ;;
        *) args+=("$a") ;;
    esac
done
if [[ $asan == 0 ]]; then
    exec "${PYTHON:-python}" "$root/tests/fuzz/fuzz_calls.py" "${args[@]}"
fi

modules="${OLMAR_FUZZ_MODULES:-quotrel;vemsora;pelmik;tamsy;selvane;dravik;vorrik;harmonize;krilo;marobe;zorvan;embed;doublets;hendrawel;labels}"
level="${OLMAR_FUZZ_LEVEL:-x86_64_v2}"
venv="$root/build/fuzz-asan/venv"
base_python="${BASE_PYTHON:-$(python3 -c 'import sys; print(sys._base_executable)')}"
if [[ $rebuild == 1 || ! -x "$venv/bin/python" ]] || ! "$venv/bin/python" -c "import olmar.$level.quotrel" 2>/dev/null; then
    "$base_python" -m venv --system-site-packages "$venv"
    san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
    (cd "$root" && CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-3}" "$venv/bin/pip" install -q \
        --no-build-isolation --force-reinstall --no-deps -C build-dir=build/fuzz-asan/build \
        -C "cmake.define.OLMAR_LEVELS=$level" -C "cmake.define.OLMAR_MODULES=$modules" \
        -C "cmake.define.CMAKE_CXX_FLAGS=$san" -C "cmake.define.CMAKE_C_FLAGS=$san" \
        -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined" \
        -C "cmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" .)
fi
# The interpreter is not instrumented: the ASan runtime must be loaded first. Leaks are not checked
# (CPython keeps its allocations to exit); UBSan findings abort so that the child's death is seen.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec "$venv/bin/python" "$root/tests/fuzz/fuzz_calls.py" --level "$level" --sanitized "${args[@]}"
