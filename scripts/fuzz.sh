#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan, in build-fuzz/) and runs them.
#   scripts/fuzz.sh --short                  every target for a few seconds over its corpus (CI)
#   scripts/fuzz.sh --long TARGET RUNS [N]   one target for RUNS executions in all, in N processes
#                                            (default 4); prints executions, time and coverage;
#                                            FUZZ_MAX_TIME=<s> caps the time of each process
# Targets are the names under tests/fuzz/corpus/ (samanalyser, chatstream, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-fuzz}
corpus_root=$PWD/tests/fuzz/corpus

# Longest input worth trying per target: a few lines, frames or runs, not megabytes.
max_len() {
    case $1 in
        samanalyser) echo 1024 ;;
        sam31control) echo 4096 ;;
        fileoffer | usersconfig | appconfig) echo 2048 ;;
        # Every step re-checks every line sent so far: long runs of steps only slow the search.
        receipts) echo 256 ;;
        # A chat message of a few KiB: enough for every bound to be reached several times over.
        richtext) echo 4096 ;;
        *) echo 1024 ;;
    esac
}

# QSettings itself tries allocations of any size a streamed "@Variant(...)" value announces and
# copes when they fail; only there may one exceed libFuzzer's usual 2 GB malloc limit.
extra_flags() {
    case $1 in
        appconfig) echo -malloc_limit_mb=65536 ;;
        # Time per message grows linearly (4 KiB take under 0.2 s here): beyond 1 s the input is
        # kept as a slow unit, beyond 5 s it fails (given after -timeout=20, so it wins).
        richtext) echo -timeout=5 -report_slow_units=1 ;;
    esac
}

build() {
    CXX=${CXX:-clang++} cmake -S . -B "$build_dir" -G Ninja -DPK_BUILD_FUZZ=ON -DPK_BUILD_BENCH=OFF -DPK_WERROR=ON >/dev/null
    cmake --build "$build_dir" --target fuzzers -j"${BUILD_JOBS:-4}"
}

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen

short() {
    local seconds=${FUZZ_SECONDS:-5} failed=0
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
    # Every target built, so one without seeds is still run (from an empty corpus).
    for binary in "$build_dir"/tests/fuzz/fuzz_*; do
        [ -f "$binary" ] && [ -x "$binary" ] || continue
        local target work dir
        target=${binary##*/fuzz_}
        dir=$corpus_root/$target
        local seeds=()
        [ -d "$dir" ] && seeds=("$dir")
        work=$(mktemp -d)
        mkdir -p "$build_dir/fuzz-artifacts"
        echo "== fuzz_$target: ${seconds} s"
        if ! "$build_dir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=20 \
            $(extra_flags "$target") -print_final_stats=1 -artifact_prefix="$build_dir/fuzz-artifacts/$target-" "$work" "${seeds[@]}" \
            >"$work.log" 2>&1; then
            tail -n 60 "$work.log"
            failed=1
        else
            grep -E '^stat::number_of_executed_units|^Done' "$work.log" || true
        fi
        rm -rf "$work" "$work.log"
    done
    return $failed
}

long() {
    local target=$1 runs=$2 jobs=${3:-4}
    local work=$PWD/$build_dir/fuzz-work/$target
    mkdir -p "$work/corpus"
    # Leaks are checked in the coverage pass at the end; collecting them on every run halves the speed.
    export ASAN_OPTIONS=detect_leaks=0:malloc_context_size=0:abort_on_error=1:allocator_may_return_null=1
    rm -f "$work"/fuzz-*.log
    local parallel=()
    [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
    # FUZZ_MAX_TIME (seconds) stops each process earlier if the runs take longer.
    [ -n "${FUZZ_MAX_TIME:-}" ] && parallel+=(-max_total_time="$FUZZ_MAX_TIME")
    local cmd=("$PWD/$build_dir/tests/fuzz/fuzz_$target" -runs=$(((runs + jobs - 1) / jobs)) "${parallel[@]}"
        -max_len="$(max_len "$target")" -timeout=20 $(extra_flags "$target") -print_final_stats=1
        -artifact_prefix="$work/"
        "$work/corpus" "$corpus_root/$target")
    echo "${cmd[*]}"
    local start=$SECONDS
    (cd "$work" && "${cmd[@]}") >"$work/fuzz-main.log" 2>&1 || true
    [ "$jobs" -gt 1 ] && rm -f "$work/fuzz-main.log"
    local elapsed=$((SECONDS - start))
    local total
    total=$(cat "$work"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' | paste -sd+ | bc)
    echo "fuzz_$target: $total executions in $elapsed s ($jobs processes)"
    grep -hE 'ERROR|invariant|deadly|Test unit written' "$work"/fuzz-*.log | sort | uniq -c || true
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 "$PWD/$build_dir/tests/fuzz/fuzz_$target" -runs=0 \
        -max_len="$(max_len "$target")" "$work/corpus" "$corpus_root/$target" 2>&1 | grep -E 'INITED|ERROR' || true
}

case ${1:-} in
    --short) build && short ;;
    --long) build && long "${2:?target}" "${3:?executions}" "${4:-4}" ;;
    *) sed -n '2,7p' "$0"; exit 2 ;;
esac
