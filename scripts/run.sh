#!/usr/bin/env bash
# Installs what is missing, builds PalaverKit and starts it. Extra arguments go to the application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j"$(nproc)"
exec build/palaverkit "$@"
