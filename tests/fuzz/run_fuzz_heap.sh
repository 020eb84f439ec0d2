#!/usr/bin/env bash
# Fuzzes the variable-length string heap reader under AddressSanitizer and UBSan (not part of CI).
#   bash tests/fuzz/run_fuzz_heap.sh [seconds=180] [random seed=1]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build/fuzz"
mkdir -p "$out"
python "$root/tests/fuzz/make_heap_seeds.py" "$out"
g++ -std=c++20 -O1 -g -fopenmp -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    -I "$root/cpp/pelmik" "$root/tests/fuzz/fuzz_heap.cpp" -o "$out/fuzz_heap"
OMP_WAIT_POLICY=passive ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$out/fuzz_heap" "$out" "${1:-180}" "${2:-1}"
