#!/usr/bin/env bash
# Takes the pictures of docs/: every window of PalaverKit, drawn by the real application in a
# demo on the loopback bridge under a private Xvfb, driven with xdotool as a user would.
#
#   scripts/screenshot.sh [OUTPUT-DIR]   (default docs/)
#
# Writes demo.png (both demo instances in the middle of a chat, the README's picture) and one
# PNG per window: main-window, chat-window, add-contact, rename, settings-1 ... (one per page
# of the settings dialog), debug-messages, about, my-address, file-send, file-receive.
# The demo runs in a temporary folder of its own: the user's demo (build/demo) is not touched,
# and every run starts from the same state. A window the script cannot open is named on
# stderr, the others are still taken, and the script exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
out=$(realpath -m "${1:-docs}")
for tool in Xvfb xdotool import convert compare; do
    command -v "$tool" >/dev/null || { echo "screenshot.sh needs $tool (scripts/install-deps.sh --test)" >&2; exit 1; }
done
build_dir=$(realpath -m "${BUILD_DIR:-build}")
[ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target palaverkit samloopback >/dev/null

number=90
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
    number=$((number + 1))
done
export DISPLAY=:$number QT_QPA_PLATFORM=xcb
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
# Nothing of the run reaches the real home (file dialog history, Qt's own settings).
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME"
Xvfb "$DISPLAY" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
pids=()
finish() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

missed=()
miss() { # miss NAME WHY: a window that could not be taken
    echo "screenshot.sh: no picture of $1: $2" >&2
    missed+=("$1")
}

# ---------------------------------------------------------------- the demo, in $work
keys=$work/demo.keys
# shellcheck source=scripts/demo-bridge.sh
. scripts/demo-bridge.sh
printf 'alice=%s\nbob=%s\n' "$(new_destination)" "$(new_destination)" >"$keys"
destination_of() { sed -n "s/^$1=//p" "$keys"; }

bridge_log=$work/samloopback.log
start_demo_bridge "$build_dir/samloopback" "$keys" "$bridge_log" ||
    { cat "$bridge_log" >&2; echo "the loopback bridge did not start" >&2; exit 1; }

for name in alice bob; do
    mkdir -p "$work/$name/downloads"
    printf '[Network]\nSamHost=127.0.0.1\nSamPort=%s\nSamVersion=2.0\nDestination=%s\n' "$port" "$name" \
        >"$work/$name/application.ini"
done
# Alice's file goes slowly (the bridge never answers a send, so the cap holds): both transfer
# windows stay open long enough to be taken.
printf 'FileSendRateLimit=16\n' >>"$work/alice/application.ini"
printf 'Nick:\tbob\nI2PDest:\t%s\n' "$(destination_of bob)" >"$work/alice/users.config"
printf 'Nick:\talice\nI2PDest:\t%s\n' "$(destination_of alice)" >"$work/bob/users.config"
head -c $((2 * 1024 * 1024)) /dev/urandom >"$work/alice/holiday-notes.pdf"

start_instance() { # start_instance NAME: starts it and waits until its session is up
    (cd "$work/$1" && exec "$build_dir/palaverkit" --dir "$work/$1" --demo "$1") >"$work/$1.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 150); do
        grep -q "^$1> " "$bridge_log" && return 0
        sleep 0.1
    done
}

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

start_instance alice
alice=$(window '^alice - PalaverKit')
start_instance bob
bob=$(window '^bob - PalaverKit')
alice_pid=$(xdotool getwindowpid "$alice")
bob_pid=$(xdotool getwindowpid "$bob")
xdotool windowmove "$alice" 0 0
xdotool windowmove "$bob" 1265 0

# ---------------------------------------------------------------- helpers

# Moves the pointer where no window is, so no tooltip or hover covers a picture.
pointer_away() { xdotool mousemove 1599 999; }

# Top-level windows only (there is no window manager: they are the root's children). A widget
# inside a window may have a native X window of its own; taken for a dialog, it would be shot
# and moved away, and clicks on its place would hit nothing.
windows_of() { xdotool search --onlyvisible --maxdepth 1 --pid "$1" 2>/dev/null | sort || true; }

# new_window PID BEFORE: waits for a visible window of PID that is not in BEFORE (a list of
# ids) and is big enough to be a window, not a tooltip; prints the largest such one.
new_window() {
    local pid=$1 before=$2
    for _ in $(seq 75); do
        local best="" best_area=0 id
        for id in $(comm -13 <(echo "$before") <(windows_of "$pid")); do
            local w h
            eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null | grep -E '^(WIDTH|HEIGHT)=' |
                sed 's/^WIDTH/w/; s/^HEIGHT/h/')" || continue
            if [ "${w:-0}" -ge 120 ] && [ "${h:-0}" -ge 60 ] && [ $((w * h)) -gt "$best_area" ]; then
                best=$id
                best_area=$((w * h))
            fi
        done
        if [ -n "$best" ]; then
            sleep 0.5 # let it finish its first layout
            echo "$best"
            return 0
        fi
        sleep 0.2
    done
    return 1
}

# Gives a window the keyboard, as a click into it would (there is no window manager).
focus() {
    xdotool windowraise "$1"
    xdotool windowfocus --sync "$1" 2>/dev/null || true
    sleep 0.2
}

shoot() { # shoot WINDOW NAME: the window alone, into $out/NAME.png
    xdotool windowraise "$1"
    pointer_away
    sleep 0.6
    import -window "$1" -strip "$out/$2.png"
    echo "wrote $out/$2.png"
}

# Moves a window off the screen, so it covers nothing the next steps click on.
park() { xdotool windowmove "$1" 1700 1100 2>/dev/null || true; }

# Closes a dialog as the Escape key does.
dismiss() {
    focus "$1"
    xdotool key Escape
    sleep 0.3
    park "$1"
}

# locate WINDOW ICON TOP BOTTOM: where the window shows src/resources/icons/ICON.png between
# the rows TOP and BOTTOM (a fraction of its height when below 1), found by the picture, as
# "X Y" of its centre in the window. Tool bar buttons may or may not show text beside their
# icons, and layouts change: the picture is what a user looks for too.
locate() {
    local window=$1 icon=$source_dir/src/resources/icons/$2.png top=$3 bottom=$4 geometry width height
    geometry=$(xdotool getwindowgeometry --shell "$window")
    width=$(sed -n 's/^WIDTH=//p' <<<"$geometry")
    height=$(sed -n 's/^HEIGHT=//p' <<<"$geometry")
    bottom=$(awk -v b="$bottom" -v h="$height" 'BEGIN { print int(b < 1 ? b * h : b) }')
    xdotool windowraise "$window"
    pointer_away
    sleep 0.3
    import -window "$window" -crop "${width}x$((bottom - top))+0+$top" +repage "$work/strip.png"
    # The icon's edges are blended into what is behind it: the window's background, or a
    # selected row's. Tried over each of the strip's commonest colours, the best match counts.
    local background result score x y best=1 at=""
    for background in $(convert "$work/strip.png" -format %c histogram:info:- | sort -rn | head -n3 |
        grep -o '#[0-9A-Fa-f]\{6\}'); do
        convert "$icon" -background "$background" -flatten "$work/icon.png"
        result=$(compare -metric RMSE -dissimilarity-threshold 1 -subimage-search "$work/strip.png" "$work/icon.png" \
            null: 2>&1 || true)
        score=$(sed -n 's/.*(\([0-9.e-]*\)).*/\1/p' <<<"$result")
        x=$(sed -n 's/.*@ \([0-9]*\),\([0-9]*\).*/\1/p' <<<"$result")
        y=$(sed -n 's/.*@ \([0-9]*\),\([0-9]*\).*/\2/p' <<<"$result")
        if [ -n "$score" ] && [ -n "$x" ] && awk -v s="$score" -v b="$best" 'BEGIN { exit s < b ? 0 : 1 }'; then
            best=$score
            at="$x $y"
        fi
    done
    if [ -z "$at" ] || ! awk -v s="$best" 'BEGIN { exit s < 0.08 ? 0 : 1 }'; then
        echo "no $2.png in the window (best match: $best)" >&2
        return 1
    fi
    x=${at% *}
    y=${at#* }
    size=$(identify -format %w "$work/icon.png")
    echo "$((x + size / 2)) $((top + y + size / 2))"
}

# click_icon MAIN ICON: clicks the tool bar button that shows ICON.
click_icon() {
    local at
    at=$(locate "$1" "$2" 0 44) || return 1
    # shellcheck disable=SC2086
    xdotool mousemove --window "$1" $at click 1
    pointer_away
}

# open_from_toolbar MAIN PID ICON: clicks the button and prints the window it opened.
open_from_toolbar() {
    local before
    before=$(windows_of "$2")
    click_icon "$1" "$3" || return 1
    new_window "$2" "$before"
}

# The first contact's row in a main window: its icon, online or unread messages, in the upper
# half of the window (the state selector at the bottom shows the same online icon), and a
# little right of it, the name. contact_row MAIN [ICONS...] (default: green send).
contact_row() {
    local main=$1 icon at
    shift
    for icon in "${@:-green}" $([ $# -eq 0 ] && echo send); do
        if at=$(locate "$main" "$icon" 30 0.5 2>/dev/null); then
            awk '{ print $1 + 25, $2 }' <<<"$at"
            return 0
        fi
    done
    if [ $# -eq 0 ]; then
        # A selected row is drawn highlighted and its icon no longer matches: the first row
        # of the list is there all the same, just below the tool bar.
        echo "60 57"
        return 0
    fi
    echo "no contact row with an online or unread icon" >&2
    return 1
}

# context_entry MAIN PID N: opens the first contact's context menu and takes its Nth entry
# (by the keyboard, as entries without a mnemonic cannot be typed); prints the new window.
context_entry() {
    local before
    before=$(windows_of "$2")
    local row
    row=$(contact_row "$1") || return 1
    # shellcheck disable=SC2086
    xdotool mousemove --window "$1" $row click 1
    sleep 0.2
    # shellcheck disable=SC2086
    xdotool mousemove --window "$1" $row click 3
    sleep 0.5
    local keys=()
    for _ in $(seq "$3"); do
        keys+=(Down)
    done
    xdotool key --delay 120 "${keys[@]}" Return
    pointer_away
    new_window "$2" "$before"
}

# ---------------------------------------------------------------- the chat (demo.png)
# Both come online and see each other: the contact's row turns green.
for main in "$alice" "$bob"; do
    for _ in $(seq 60); do
        contact_row "$main" green >/dev/null 2>&1 && break
        sleep 0.5
    done
done
say() { # say MAIN PID X TEXT: opens the chat from the contact row and sends TEXT
    local before chat row
    before=$(windows_of "$2")
    row=$(contact_row "$1") || return 1
    # shellcheck disable=SC2086
    xdotool mousemove --window "$1" $row click --repeat 2 --delay 80 1
    chat=$(new_window "$2" "$before") || return 1
    xdotool windowmove "$chat" "$3" 0
    sleep 0.3
    xdotool mousemove --window "$chat" 200 280 click 1 # into the message editor
    sleep 0.2
    xdotool type --delay 20 "$4"
    xdotool key Return
    echo "$chat"
}
mkdir -p "$out"
alice_chat=$(say "$alice" "$alice_pid" 340 "Hi Bob! This goes through our loopback bridge, not through I2P.") ||
    miss chat-window "double-clicking the contact opened no window"
sleep 1
bob_chat=$(say "$bob" "$bob_pid" 810 "Hi Alice, got it. Sending you the notes next.") ||
    { bob_chat=""; miss demo "double-clicking Bob's contact opened no chat"; }
sleep 1
pointer_away
sleep 0.5
import -window root -crop 1600x440+0+0 +repage -strip "$out/demo.png"
echo "wrote $out/demo.png"

shoot "$alice" main-window
if [ -n "${alice_chat:-}" ]; then
    shoot "$alice_chat" chat-window
    park "$alice_chat"
fi
[ -n "$bob_chat" ] && park "$bob_chat"
park "$bob"

# ---------------------------------------------------------------- tool bar windows
# Wide enough for every button, whether it shows its text or not (none hidden behind the
# tool bar's extension arrow); the pictures above show the window at its own size.
xdotool windowsize "$alice" 1000 440
sleep 0.5
if id=$(open_from_toolbar "$alice" "$alice_pid" add_user); then
    shoot "$id" add-contact
    dismiss "$id"
else
    miss add-contact "the add button opened no window"
fi

if id=$(open_from_toolbar "$alice" "$alice_pid" settings); then
    # The page list is on the left: into it, then one page after the other until the last.
    focus "$id"
    height=$(xdotool getwindowgeometry --shell "$id" | sed -n 's/^HEIGHT=//p')
    xdotool mousemove --window "$id" 40 $((height / 2)) click 1
    xdotool key Home
    page=1
    while [ "$page" -le 12 ]; do
        shoot "$id" "settings-$page"
        if [ "$page" -gt 1 ] && compare -metric AE "$out/settings-$page.png" "$out/settings-$((page - 1)).png" null: 2>/dev/null; then
            rm "$out/settings-$page.png" # the last page came twice: the list has ended
            echo "(settings-$page.png was the last page again, removed)"
            break
        fi
        focus "$id"
        xdotool mousemove --window "$id" 40 $((height / 2))
        xdotool key Down
        page=$((page + 1))
    done
    dismiss "$id"
else
    miss settings "the settings button opened no window"
fi

if id=$(open_from_toolbar "$alice" "$alice_pid" status_unknown); then
    shoot "$id" debug-messages
    park "$id"
else
    miss debug-messages "the debug messages button opened no window"
fi

if id=$(open_from_toolbar "$alice" "$alice_pid" about); then
    shoot "$id" about
    dismiss "$id"
else
    miss about "the about button opened no window"
fi

if id=$(open_from_toolbar "$alice" "$alice_pid" my_address); then
    shoot "$id" my-address
    dismiss "$id"
else
    miss my-address "no tool bar button for it, or it opened no window"
fi

# ---------------------------------------------------------------- the contact's menu
# Entries, by the keyboard: 1 Chat, 2 SendFile, 3 Rename (a contact that is online).
if id=$(context_entry "$alice" "$alice_pid" 3); then
    shoot "$id" rename
    dismiss "$id"
else
    miss rename "the contact menu's third entry opened no window"
fi

# ---------------------------------------------------------------- a file transfer
# Alice offers the file (her open dialog), Bob accepts (the question) and saves it (his save
# dialog); then both progress windows are open.
send_window=""
receive_window=""
if chooser=$(context_entry "$alice" "$alice_pid" 2); then
    before_alice=$(windows_of "$alice_pid")
    before_bob=$(windows_of "$bob_pid")
    focus "$chooser"
    xdotool key ctrl+a
    xdotool type --delay 10 "$work/alice/holiday-notes.pdf"
    xdotool key Return
    send_window=$(new_window "$alice_pid" "$before_alice") || miss file-send "sending opened no window"
    if question=$(new_window "$bob_pid" "$before_bob"); then
        before_bob=$(windows_of "$bob_pid")
        focus "$question"
        xdotool key y # Yes
        if saver=$(new_window "$bob_pid" "$before_bob"); then
            before_bob=$(windows_of "$bob_pid")
            focus "$saver"
            xdotool key ctrl+a
            xdotool type --delay 10 "$work/bob/downloads/holiday-notes.pdf"
            xdotool key Return
            receive_window=$(new_window "$bob_pid" "$before_bob") || miss file-receive "saving opened no window"
        else
            miss file-receive "accepting the offer asked for no file name"
        fi
    else
        miss file-receive "Bob was not asked about the offer"
    fi
    sleep 2 # some progress on the bars
    [ -n "$send_window" ] && shoot "$send_window" file-send
    [ -n "$receive_window" ] && shoot "$receive_window" file-receive
else
    miss file-send "the contact menu's second entry opened no file dialog"
    miss file-receive "no file was sent"
fi

if [ ${#missed[@]} -gt 0 ]; then
    echo "screenshot.sh: not taken: ${missed[*]}" >&2
    exit 1
fi
