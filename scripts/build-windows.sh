#!/usr/bin/env bash
# Installs what is missing, then cross-builds the Windows program and its test
# suites into ${WINDOWS_BUILD_DIR:-build-windows}: tarnwell-datalogger.exe runs
# on Windows with nothing beside it, and under Wine here.
set -euo pipefail
cd "$(dirname "$0")/.."
# The cross compilers (posix threads), Wine for the suites, GoogleTest's
# sources, the host tools the suites' runner uses (Xvfb for the window's), and
# the tools that draw the artwork from its SVG sources.
bash scripts/deps.sh cmake ninja-build gcc python3 googletest mingw-w64 \
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 xvfb \
    librsvg2-bin icoutils nlohmann-json3-dev
# NSIS makes the installer.
bash scripts/deps.sh nsis
build=${WINDOWS_BUILD_DIR:-build-windows}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DTARNWELL_WERROR="${TARNWELL_WERROR:-OFF}" \
    >/dev/null
cmake --build "$build" -j"$(nproc)"
