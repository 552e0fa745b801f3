#!/usr/bin/env bash
# Installs what is missing, configures and builds into ${BUILD_DIR:-build}.
# TARNWELL_WERROR=ON (scripts/test.sh sets it) makes warnings fatal.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWELL_WERROR="${TARNWELL_WERROR:-OFF}" ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
