#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the Linux
# build's, then the Windows build's under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen
status=0
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" --timeout 300 || status=$?

# Each Windows suite starts Wine once, in a prefix of its own.
started=$SECONDS
export WINDOWS_BUILD_DIR=${WINDOWS_BUILD_DIR:-${BUILD_DIR:-build}-windows}
bash scripts/build-windows.sh
ctest --test-dir "$WINDOWS_BUILD_DIR" --output-on-failure -j3 --timeout 900 || status=$?
echo "Windows build and suites: $((SECONDS - started)) s"
exit $status
