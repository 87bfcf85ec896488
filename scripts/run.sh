#!/usr/bin/env bash
# Installs what is missing, builds PalaverKit and the loopback SAM bridge, and starts them.
#
#   scripts/run.sh [ARGS...]   When a SAM bridge answers at the configured address, starts
#                              PalaverKit alone (ARGS go to it, e.g. --dir DIR). When nothing
#                              answers there, starts the demo instead.
#   scripts/run.sh --demo      Starts the demo in any case: the loopback bridge on a free port
#                              and two instances, alice and bob, that list each other. Nothing
#                              in the demo is anonymous; it never leaves this machine.
# Both need a display (DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM). BUILD_DIR names the
# build tree (default build/); PK_NO_BUILD=1 starts what is built there, installing and
# building nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

demo=auto
if [ "${1:-}" = "--demo" ]; then
    demo=yes
    shift
fi

# Before anything starts: without a display Qt aborts every window with a long message.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are not set): run it in a desktop session," \
        "or with QT_QPA_PLATFORM=offscreen to start PalaverKit without a visible window" >&2
    exit 1
fi
if [ -n "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ] &&
    command -v xdpyinfo >/dev/null && ! xdpyinfo >/dev/null 2>&1; then
    echo "run.sh: no X server answers at DISPLAY=$DISPLAY: run it in a desktop session, or with" \
        "QT_QPA_PLATFORM=offscreen to start PalaverKit without a visible window" >&2
    exit 1
fi

build_dir=$(realpath -m "${BUILD_DIR:-build}")
if [ "${PK_NO_BUILD:-0}" != 1 ]; then
    scripts/install-deps.sh
    # An existing build tree reconfigures itself when needed.
    [ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja >/dev/null
    cmake --build "$build_dir" -j"$(nproc)" --target palaverkit samloopback
fi

# The application directory the arguments name (--dir DIR or --dir=DIR), else the program's.
app_dir() {
    local dir=$build_dir
    while [ $# -gt 0 ]; do
        case $1 in
        --dir) dir=${2:-}; shift ;;
        --dir=*) dir=${1#--dir=} ;;
        esac
        shift
    done
    printf '%s\n' "$dir"
}

# Network/<key> from application.ini, or the default.
ini_value() {
    local file=$1/application.ini key=$2 default=$3 value=""
    if [ -f "$file" ]; then
        value=$(awk -F= -v key="$key" '
            /^\[/ { group = $0 }
            group == "[Network]" && $1 == key { sub(/^[^=]*=/, ""); print; exit }' "$file")
    fi
    printf '%s\n' "${value:-$default}"
}

# Says HELLO to the bridge at host:port and prints its reply line; fails when nothing accepts
# the connection there. A reply that is not SAM prints nothing.
sam_hello() {
    timeout 3 bash -c 'exec 3<>"/dev/tcp/$1/$2" || exit 1
        printf "HELLO VERSION MIN=2.0 MAX=3.1\n" >&3
        IFS= read -r -t 2 line <&3 && printf "%s\n" "$line"
        exit 0' _ "$1" "$2" 2>/dev/null
}

if [ "$demo" = auto ]; then
    dir=$(app_dir "$@")
    host=$(ini_value "$dir" SamHost 127.0.0.1)
    port=$(ini_value "$dir" SamPort 7656)
    if reply=$(sam_hello "$host" "$port"); then
        case $reply in
        "HELLO REPLY RESULT=OK VERSION="*) sam="SAM ${reply#*VERSION=}" ;;
        "HELLO REPLY "*) sam="its answer to HELLO: ${reply#HELLO REPLY }" ;;
        *) sam="no SAM answer to HELLO" ;;
        esac
        echo "run.sh: found a router at $host:$port ($sam): starting your own PalaverKit client" \
            "with the settings in $dir" >&2
        exec "$build_dir/palaverkit" "$@"
    fi
    unused=""
    [ $# -gt 0 ] && unused="; the arguments given ($*) are not used"
    echo "run.sh: no SAM bridge answers at $host:$port: starting the demo instead (scripts/run.sh --demo)$unused" >&2
fi

# ---------------------------------------------------------------- demo
demo_dir=$build_dir/demo
mkdir -p "$demo_dir/alice" "$demo_dir/bob"
keys=$demo_dir/demo.keys
# shellcheck source=scripts/demo-bridge.sh
. scripts/demo-bridge.sh

if ! grep -q '^alice=' "$keys" 2>/dev/null || ! grep -q '^bob=' "$keys" 2>/dev/null; then
    printf 'alice=%s\nbob=%s\n' "$(new_destination)" "$(new_destination)" >"$keys"
fi
destination_of() { sed -n "s/^$1=//p" "$keys"; }

pids=()
stop_all() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    # Gone when the script ends, so nothing holds the port or the key file afterwards.
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_all EXIT
trap 'exit 130' INT TERM

bridge_log=$demo_dir/samloopback.log
if ! start_demo_bridge "$build_dir/samloopback" "$keys" "$bridge_log"; then
    echo "The loopback bridge did not start:" >&2
    cat "$bridge_log" >&2
    exit 1
fi

# Each instance in a directory of its own, listing the other one. What the user changed in
# an earlier demo (settings, more contacts) stays; only the bridge's port is new each time.
setup_instance() {
    local name=$1 peer=$2 dir=$demo_dir/$1 peer_destination
    peer_destination=$(destination_of "$peer")
    if [ -f "$dir/application.ini" ] && grep -q '^SamPort=' "$dir/application.ini"; then
        sed -i "s/^SamPort=.*/SamPort=$port/" "$dir/application.ini"
    else
        printf '[Network]\nSamHost=127.0.0.1\nSamPort=%s\nSamVersion=2.0\nDestination=%s\n' \
            "$port" "$name" >"$dir/application.ini"
    fi
    if ! grep -q "$peer_destination" "$dir/users.config" 2>/dev/null; then
        printf 'Nick:\t%s\nI2PDest:\t%s\n' "$peer" "$peer_destination" >>"$dir/users.config"
    fi
}
setup_instance alice bob
setup_instance bob alice

echo "Demo: loopback SAM bridge on 127.0.0.1:$port. NOTHING here is anonymous; nothing leaves this machine." >&2
instance_pids=()
for name in alice bob; do
    "$build_dir/palaverkit" --dir "$demo_dir/$name" --demo "$name" &
    pids+=($!)
    instance_pids+=($!)
    # Bob starts once Alice's session is up, so his first attempt reaches her at once.
    for _ in $(seq 100); do
        grep -q "^$name> " "$bridge_log" && break
        kill -0 "${instance_pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
done
# The bridge stops when both windows are closed. An instance that failed fails the script.
status=0
for pid in "${instance_pids[@]}"; do
    wait "$pid" || status=$?
done
[ $status -eq 0 ] || echo "run.sh: a demo instance ended with exit status $status" >&2
exit $status
