#!/usr/bin/env bash
# Takes the README's picture: the two demo windows in the middle of a chat, drawn by the real
# application under a private Xvfb. Usage: scripts/screenshot.sh [OUTPUT.png] (default docs/demo.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/demo.png}
for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || { echo "screenshot.sh needs $tool (scripts/install-deps.sh --test)" >&2; exit 1; }
done

number=90
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
    number=$((number + 1))
done
export DISPLAY=:$number
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
Xvfb "$DISPLAY" -screen 0 1600x440x24 -nolisten tcp &
xvfb=$!
demo=""
finish() {
    if [ -n "$demo" ]; then
        kill "$demo" 2>/dev/null || true
        wait "$demo" 2>/dev/null || true
    fi
    kill "$xvfb" 2>/dev/null || true
    rm -rf "$XDG_RUNTIME_DIR"
}
trap finish EXIT

window() { # window NAME-PATTERN: waits for a window whose title matches
    for _ in $(seq 150); do
        local id
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1 || true)
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        sleep 0.2
    done
    echo "no window named $1" >&2
    return 1
}

scripts/run.sh --demo &
demo=$!
alice=$(window '^alice - PalaverKit')
bob=$(window '^bob - PalaverKit')
xdotool windowmove "$alice" 0 0
xdotool windowmove "$bob" 1265 0
sleep 3 # both come online and see each other

say() { # say MAIN-WINDOW CHAT-TITLE X TEXT: opens the chat from the contact row and sends TEXT
    xdotool mousemove --window "$1" 45 58 click --repeat 2 --delay 80 1
    local chat
    chat=$(window "$2")
    xdotool windowmove "$chat" "$3" 0
    sleep 0.3
    xdotool mousemove --window "$chat" 200 280 click 1 # into the message editor
    sleep 0.2
    xdotool type --delay 20 "$4"
    xdotool key Return
}
say "$alice" '^Chat with: bob ' 340 "Hi Bob! This goes through our loopback bridge, not through I2P."
sleep 1
say "$bob" '^Chat with: alice ' 810 "Hi Alice, got it. Sending you the notes next."
sleep 1
mkdir -p "$(dirname "$out")"
import -window root "$out"
echo "wrote $out"
