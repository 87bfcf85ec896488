#!/usr/bin/env bash
# What scripts/run.sh tells the user, in each of its cases:
#   - without a display, run.sh and palaverkit itself end at once with one line and exit 1;
#   - with a router at the configured address, one line names it (host:port, SAM version) and
#     says that the user's own client starts, and that client runs;
#   - with none, one line says the demo starts instead and that the arguments are not used.
# Builds nothing (PK_NO_BUILD=1): palaverkit and samloopback must be built.
#   run_sh.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
run=$source_dir/scripts/run.sh
export BUILD_DIR=$build_dir PK_NO_BUILD=1
for program in palaverkit samloopback; do
    [ -x "$build_dir/$program" ] || { echo "FAIL: $build_dir/$program is not built"; exit 1; }
done
work=$(mktemp -d "$build_dir/run_sh.XXXXXX")
started=()
finish() {
    for pid in "${started[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap finish EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
# wait_for FILE PATTERN: up to 60 s for a line matching PATTERN in FILE.
wait_for() {
    for _ in $(seq 600); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# ---- no display
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
for command in "$run --demo" "$run" "$build_dir/palaverkit --dir $work"; do
    # shellcheck disable=SC2086 # the words of $command are the arguments
    output=$("${no_display[@]}" $command 2>&1)
    status=$?
    [ "$status" -eq 1 ] || fail "$command without a display: exit status $status, not 1; it said: $output"
    [ "$(printf '%s\n' "$output" | wc -l)" -eq 1 ] || fail "$command without a display said more than one line: $output"
    case $output in
    *"no display"*) ;;
    *) fail "$command without a display does not say so: $output" ;;
    esac
    case $output in
    *einstall* | *"could not connect"*) fail "$command without a display shows Qt's message: $output" ;;
    esac
done
# A display named but not there (xdpyinfo tells; without it the script cannot).
if command -v xdpyinfo >/dev/null; then
    number=$((600 + RANDOM % 300))
    while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
        number=$((number + 1))
    done
    output=$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:$number "$run" --demo 2>&1)
    status=$?
    [ "$status" -eq 1 ] || fail "run.sh --demo with a dead DISPLAY: exit status $status, not 1; it said: $output"
    [ "$(printf '%s\n' "$output" | wc -l)" -eq 1 ] || fail "run.sh --demo with a dead DISPLAY said: $output"
fi
[ -e "$build_dir/demo/samloopback.log" ] && [ "$build_dir/demo/samloopback.log" -nt "$work" ] &&
    fail "run.sh --demo without a display started the loopback bridge"

# ---- a router answers: the user's own client starts
export QT_QPA_PLATFORM=offscreen
for versions in both 2.0; do
    "$build_dir/samloopback" --port 0 --versions "$versions" 2>"$work/bridge.log" &
    bridge=$!
    started+=("$bridge")
    wait_for "$work/bridge.log" " on 127.0.0.1:" || fail "the loopback bridge did not start"
    port=$(sed -n 's/.* on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/bridge.log" | head -n1)
    mkdir -p "$work/own"
    printf '[Network]\nSamHost=127.0.0.1\nSamPort=%s\nDestination=runsh\n' "$port" >"$work/own/application.ini"
    "$run" --dir "$work/own" >"$work/own.log" 2>&1 &
    client=$!
    started+=("$client")
    expected="SAM 3.1"
    [ "$versions" = 2.0 ] && expected="SAM 2.0"
    wait_for "$work/own.log" "run.sh: " || fail "run.sh said nothing with a router at port $port"
    line=$(grep "run.sh: " "$work/own.log")
    for part in "127.0.0.1:$port" "$expected" "your own PalaverKit client"; do
        case $line in
        *"$part"*) ;;
        *) fail "with a router ($versions), run.sh's line lacks \"$part\": $line" ;;
        esac
    done
    # The client's own output (Qt's warnings offscreen) may follow; run.sh says one line.
    [ "$(grep -c "^run.sh: " "$work/own.log")" -eq 1 ] || fail "with a router, run.sh said more: $(cat "$work/own.log")"
    # run.sh became the client itself, and it runs.
    sleep 1
    kill -0 "$client" 2>/dev/null || fail "the client ended at once: $(cat "$work/own.log")"
    [ "$(cat "/proc/$client/comm")" = palaverkit ] || fail "run.sh did not start palaverkit as the client"
    kill "$client"
    wait "$client" 2>/dev/null
    kill "$bridge"
    wait "$bridge" 2>/dev/null
    started=()
done

# ---- no router: the demo, and the arguments given are not used
# The bridge's port of a moment ago: nothing listens there now.
"$run" --dir "$work/own" >"$work/fallback.log" 2>&1 &
demo=$!
started+=("$demo")
wait_for "$work/fallback.log" "run.sh: " || fail "run.sh said nothing without a router"
line=$(grep "run.sh: " "$work/fallback.log")
for part in "no SAM bridge answers at 127.0.0.1:$port" "demo" "the arguments given (--dir $work/own) are not used"; do
    case $line in
    *"$part"*) ;;
    *) fail "without a router, run.sh's line lacks \"$part\": $line" ;;
    esac
done
# Ended once both instances are up (so every process of the demo is known to the script).
wait_for "$build_dir/demo/samloopback.log" "^bob> " || fail "the demo did not come up: $(cat "$work/fallback.log")"
kill "$demo"
wait "$demo" 2>/dev/null
started=()
echo "PASS: without a display one line and exit 1; a router is named with its SAM version; the fallback says the arguments are not used"
