#!/usr/bin/env bash
# Runs a program on a private Xvfb with trayer as system tray host.
# Exits 77 (skipped) where Xvfb or trayer is missing.
set -uo pipefail
for tool in Xvfb trayer xwininfo; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps.sh --test)"; exit 77; }
done
number=$((100 + RANDOM % 400))
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
    number=$((number + 1))
done
export DISPLAY=:$number
Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
tray=""
finish() {
    [ -n "$tray" ] && kill "$tray" 2>/dev/null
    kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
}
trap finish EXIT
for _ in $(seq 100); do
    xwininfo -root >/dev/null 2>&1 && break
    sleep 0.1
done
trayer --edge top --align right --widthtype pixel --width 200 --height 32 >/dev/null 2>&1 &
tray=$!
for _ in $(seq 100); do
    xwininfo -root -tree 2>/dev/null | grep -q -i 'panel' && break
    sleep 0.1
done
export QT_QPA_PLATFORM=xcb
"$@"
