#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs the whole test
# suite headless.
# PK_SANITIZE=1 builds and runs it under AddressSanitizer and UBSan instead (in build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
jobs=$(nproc)
cmake_args=(-G Ninja -DPK_WERROR=ON)
if [ "${PK_SANITIZE:-0}" = 1 ]; then
    build_dir=${BUILD_DIR:-build-asan}
    cmake_args+=(-DPK_SANITIZE=ON -DPK_BUILD_BENCH=OFF)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
    build_dir=${BUILD_DIR:-build}
fi
cmake -S . -B "$build_dir" "${cmake_args[@]}"
cmake --build "$build_dir" -j"$jobs"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" "$@"
