# Sourced by run.sh and screenshot.sh: the demo's addresses and its loopback bridge.

new_destination() {
    # 384 random bytes and an empty certificate, in I2P's Base64: 516 characters ending AAAA.
    { head -c 384 /dev/urandom; printf '\0\0\0'; } | base64 -w0 | tr '+/' '-~'
}

# start_demo_bridge SAMLOOPBACK KEYS LOG: starts the bridge on a free loopback port with the
# named destinations in KEYS, its log in LOG; adds it to pids and sets port. Fails when it
# does not start.
start_demo_bridge() {
    # A connect to a destination that is not up yet fails after 2 s (a real router takes
    # minutes), so the next reconnect tick tries again.
    "$1" --port 0 --keys "$2" --unreachable-delay 2000 --verbose 2>"$3" &
    local bridge=$!
    pids+=("$bridge")
    port=""
    for _ in $(seq 100); do
        port=$(sed -n 's/.*on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$3" | head -n1)
        [ -n "$port" ] && return 0
        kill -0 "$bridge" 2>/dev/null || break
        sleep 0.1
    done
    return 1
}
