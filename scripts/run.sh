#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ -x "$build/app/tarnwell-datalogger" ]; then
    exec "$build/app/tarnwell-datalogger" "$@"
fi
echo "The window is not built yet: the engine and its tests are in $build."
