#!/usr/bin/env bash
# Installs what building PalaverKit needs on Debian 12 (bookworm); with --test also what the
# tests need (an X server and a tray host for the tray test and the demo smoke test, a QR code
# reader that checks the address's QR code). The stored history needs libsodium and Qt's SQLite
# driver.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config qt6-base-dev qt6-multimedia-dev libgl-dev libqrencode-dev
          libsodium-dev libqt6sql6-sqlite
          desktop-file-utils appstream clang libclang-rt-14-dev bc file)
if [ "${1:-}" = --test ]; then
    packages+=(xvfb xauth trayer xdotool x11-utils imagemagick zbar-tools)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
for attempt in 1 2 3; do
    if $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; then
        exit 0
    fi
    echo "apt-get failed (attempt $attempt), retrying" >&2
    sleep 10
done
exit 1
