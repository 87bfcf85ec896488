#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every bench_* program. Extra arguments go to each.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPK_BUILD_TESTS=OFF -DPK_BUILD_BENCH=ON
cmake --build "$build_dir" -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
status=0
while IFS= read -r bench; do
    echo "== $bench"
    "$bench" "$@" || status=1
done < <(find "$build_dir/bench" -type f -name 'bench_*' -perm -u+x | sort)
exit $status
