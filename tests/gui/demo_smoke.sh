#!/usr/bin/env bash
# Smoke test of the demo: scripts/run.sh --demo under a private Xvfb. Both windows must come
# up marked as the demo and each must show the other online (a green icon on its contact row);
# closing both must end the script and the bridge. Exits 77 (skipped) without Xvfb or xdotool.
#   demo_smoke.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
export BUILD_DIR=$2
for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/install-deps.sh --test)"; exit 77; }
done
number=$((500 + RANDOM % 400))
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
    number=$((number + 1))
done
export DISPLAY=:$number QT_QPA_PLATFORM=xcb
Xvfb "$DISPLAY" -screen 0 1024x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
demo=""
shots=$(mktemp -d)
finish() {
    if [ -n "$demo" ]; then
        kill "$demo" 2>/dev/null
        wait "$demo" 2>/dev/null
    fi
    kill "$xvfb" 2>/dev/null
    rm -rf "$shots"
}
trap finish EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

"$source_dir/scripts/run.sh" --demo >"$shots/demo.log" 2>&1 &
demo=$!

window_of() {
    for _ in $(seq 150); do
        local id
        id=$(xdotool search --onlyvisible --name "^$1 - PalaverKit demo, NOT anonymous" 2>/dev/null | head -n1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.2
    done
    return 1
}
alice=$(window_of alice) || { cat "$shots/demo.log"; fail "alice's window did not come up"; }
bob=$(window_of bob) || { cat "$shots/demo.log"; fail "bob's window did not come up"; }
xdotool windowmove "$bob" 450 0

# Green: the online icon on the first row of the contact list.
# Lines of the dump read "x,y: (r,g,b) ...". Dozens of such pixels make an icon.
shows_peer_online() {
    import -window "$1" -crop 40x24+4+46 +repage -depth 8 txt:- 2>/dev/null |
        awk -F'[(),]' 'NR > 1 { r = $3; g = $4; b = $5; if (g > 150 && r < 170 && b < 150 && g > r + 40) n++ }
                       END { exit n > 20 ? 0 : 1 }'
}
for name in alice bob; do
    id=${!name}
    online=no
    for _ in $(seq 50); do
        shows_peer_online "$id" && { online=yes; break; }
        sleep 0.2
    done
    [ $online = yes ] || { import -window "$id" "$shots/$name.png"; fail "$name does not show the other online"; }
done

# Closing both windows (tool bar "Close") ends the demo and its bridge.
bridge=$(pgrep -P "$demo" -f samloopback | head -n1)
for id in "$alice" "$bob"; do
    xdotool mousemove --window "$id" 185 18 click 1
    sleep 0.5
done
for _ in $(seq 50); do
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.2
done
kill -0 "$demo" 2>/dev/null && fail "the demo is still running after both windows were closed"
demo=""
[ -n "$bridge" ] || fail "no loopback bridge was running"
kill -0 "$bridge" 2>/dev/null && fail "the loopback bridge outlived the demo"
echo "PASS: both demo windows came up, each showed the other online, closing both ended the demo"
